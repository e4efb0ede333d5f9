// The embedding's JSON: parsing text or strings (with an optional reviver) into values, and
// serialising values through a callback that receives the whole UTF-16 text at once.
//
// Context thread only; false means an exception is pending (a syntax error is a SyntaxError).
#ifndef JS_SRC_PUBLIC_JSONAPI_H_
#define JS_SRC_PUBLIC_JSONAPI_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;
class JSString;

namespace JS {

// Receives the text; false stops the serialisation as failed.
using JSONWriteCallback = bool (*)(const char16_t* aChars, uint32_t aLength, void* aData);

[[nodiscard]] bool ParseJSONText(JSContext* aCx, const char16_t* aChars, uint32_t aLength,
                                 Value* aValue);
[[nodiscard]] bool ParseJSONString(JSContext* aCx, JSString* aString, Value* aValue);
[[nodiscard]] bool ParseJSONStringWithReviver(JSContext* aCx, JSString* aString,
                                              const Value& aReviver, Value* aValue);

// JSON.stringify(value, replacer, space); a value that serialises to nothing gives "null".
// aLengthHint is the expected length of the text (0: none).
[[nodiscard]] bool StringifyToCallback(JSContext* aCx, Value* aValue, JSObject* aReplacer,
                                       const Value& aSpace, JSONWriteCallback aCallback,
                                       void* aData);
[[nodiscard]] bool StringifyToCallbackWithLengthHint(JSContext* aCx, Value* aValue,
                                                     JSObject* aReplacer, const Value& aSpace,
                                                     JSONWriteCallback aCallback, void* aData,
                                                     size_t aLengthHint);
// As StringifyToCallback, but a value that serialises to nothing calls no callback.
[[nodiscard]] bool StringifyValueToCallback(JSContext* aCx, Value* aValue, JSObject* aReplacer,
                                            const Value& aSpace, JSONWriteCallback aCallback,
                                            void* aData);
// Serialises without running any script (no toJSON, getters or proxies; those fail the call).
[[nodiscard]] bool StringifyObjectRestricted(JSContext* aCx, JSObject* aObject,
                                             JSONWriteCallback aCallback, void* aData);

}  // namespace JS

#endif  // JS_SRC_PUBLIC_JSONAPI_H_
