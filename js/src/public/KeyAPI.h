// The embedding's property keys and value conversions: keys from values, strings, indexes and
// characters (text spelling an array index below 2^31 becomes an integer key), the well-known
// symbols, and the typeof and ToObject of a value.
//
// Context thread only; false or null means an exception is pending.
#ifndef JS_SRC_PUBLIC_KEYAPI_H_
#define JS_SRC_PUBLIC_KEYAPI_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/Atoms.h"
#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;
class JSString;

namespace JS {

using SymbolCode = js::WellKnownSymbolCode;

[[nodiscard]] bool ValueToPropertyKey(JSContext* aCx, const Value& aValue, js::PropertyKey* aKey);
[[nodiscard]] bool StringToPropertyKey(JSContext* aCx, JSString* aString, js::PropertyKey* aKey);
// Integer keys give int32 values, void keys undefined.
Value PropertyKeyToValue(JSContext* aCx, js::PropertyKey aKey);
// Indexes of 2^31 and above become the atoms of their digits.
[[nodiscard]] bool IndexToPropertyKey(JSContext* aCx, uint32_t aIndex, js::PropertyKey* aKey);
[[nodiscard]] bool CharsToPropertyKey(JSContext* aCx, const char16_t* aChars, size_t aLength,
                                      js::PropertyKey* aKey);
Symbol* GetWellKnownSymbol(JSContext* aCx, SymbolCode aCode);
js::PropertyKey GetWellKnownSymbolKey(JSContext* aCx, SymbolCode aCode);

// Undefined and null give null, objects themselves, other primitives their wrapper object.
[[nodiscard]] bool ValueToObjectOrNull(JSContext* aCx, const Value& aValue, JSObject** aObject);

enum class JSType : uint8_t {
  Undefined = 0,
  Object = 1,
  Function = 2,
  String = 3,
  Number = 4,
  Boolean = 5,
  Symbol = 6,
  BigInt = 7,
};
JSType TypeOfValue(JSContext* aCx, const Value& aValue);

}  // namespace JS

#endif  // JS_SRC_PUBLIC_KEYAPI_H_
