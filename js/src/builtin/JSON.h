// The JSON object: JSON.parse (our own parser over Latin-1 or two-byte text, with the reviver
// walk and the source text of each primitive in the reviver's context argument),
// JSON.stringify, JSON.rawJSON and JSON.isRawJSON.
#ifndef JS_SRC_BUILTIN_JSON_H_
#define JS_SRC_BUILTIN_JSON_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;
class JSString;

namespace js {

struct JSClass;
struct StandardClassSpec;
class StringBuilder;

enum class JsonStringifyMode : int32_t { Normal = 0, NoUserCode = 1, FastOnly = 2, SlowOnly = 3, Compare = 4 };

extern const JSClass JSONObjectClass;
extern const StandardClassSpec kJSONClassSpec;

// Parses the text; with a callable reviver the reviver walk runs. False after reporting.
template <typename CharT>
[[nodiscard]] bool JsonParseWithReviver(JSContext* aCx, const CharT* aChars, size_t aLength,
                                        const JS::Value& aReviver, JS::Value* aValue);
// The eval shortcut: the value of JSON text, or true with *aValue undefined when the text is not
// JSON (nothing reported). False after reporting a failure that is not about the syntax.
template <typename CharT>
[[nodiscard]] bool JsonParseForEval(JSContext* aCx, const CharT* aChars, size_t aLength,
                                    JS::Value* aValue);
// Appends the JSON text of *aValue to aOut (nothing for an undefined result).
// JSON.parse of a string without a reviver.
[[nodiscard]] bool JsonParseString(JSContext* aCx, JSString* aText, JS::Value* aValue);
[[nodiscard]] bool JsonStringify(JSContext* aCx, JS::Value* aValue, JSObject* aReplacer,
                                 const JS::Value& aSpace, StringBuilder& aOut,
                                 JsonStringifyMode aMode);
// Appends the quoted JSON form of a string.
[[nodiscard]] bool JsonQuote(JSContext* aCx, StringBuilder& aOut, JSString* aString);

bool JsonParseNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool JsonStringifyNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

}  // namespace js

#endif  // JS_SRC_BUILTIN_JSON_H_
