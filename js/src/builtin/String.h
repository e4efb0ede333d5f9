// The String standard class and the string kernels behind it: literal search (forward, backward
// and inside ropes), substrings, replacement with "$" patterns, splitting, case mapping,
// trimming, and the one-unit and one-code-point strings. Natives follow the convention of
// builtin/NativeCall.h; kernels return null or false with the error pending on the context.
#ifndef JS_SRC_BUILTIN_STRING_H_
#define JS_SRC_BUILTIN_STRING_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/StringCells.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;

namespace js {

class NativeObject;
class StringBuilder;
struct StandardClassSpec;

// ---- Receivers and small strings ----

// The receiver of a String.prototype method as a string: strings as they are, plain String
// objects without a touched toString or Symbol.toPrimitive by their primitive, anything else by
// ToString; null and undefined report "String.prototype.<aMethod> called on incompatible ...".
JSString* CoerceStringMethodThis(JSContext* aCx, const JS::Value& aThis, const char* aMethod);
// The string of one UTF-16 unit (a static string below 256).
JSString* NewStringFromCharCode(JSContext* aCx, char16_t aUnit);
// The string of one code point: a surrogate pair from 0x10000 to 0x10FFFF, else the unit of its
// low 16 bits.
JSString* NewStringFromCodePoint(JSContext* aCx, uint32_t aCodePoint);
// The one-unit string at aIndex (in range); a rope is descended one level.
JSString* OneUnitStringAt(JSContext* aCx, JSString* aString, uint32_t aIndex);
// The unit at aIndex (in range) without flattening more than the child that holds it; false
// after reporting.
[[nodiscard]] bool StringUnitAt(JSContext* aCx, JSString* aString, uint32_t aIndex,
                                char16_t* aUnit);
// ToIntegerOrInfinity of an index argument: int32 as is, strings with a cached index value.
[[nodiscard]] bool ToIntegerOrInfinityIndex(JSContext* aCx, const JS::Value& aValue,
                                            double* aOut);
// A new empty array with room for aCapacity elements; null after reporting.
JSObject* NewStringArray(JSContext* aCx, uint32_t aCapacity);
// A dense array of one string; null after reporting.
JSObject* NewSingleStringArray(JSContext* aCx, JSString* aString);

// ---- Search ----

// The first occurrence of aPattern in aText at or after aStart (both linear), or -1.
int32_t StringMatch(const JSString* aText, const JSString* aPattern, uint32_t aStart = 0);
// The first occurrence in a rope or linear text, searching the leaves in place when they are
// few and of one width; false only after reporting.
[[nodiscard]] bool MatchInRope(JSContext* aCx, JSString* aText, JSString* aPattern,
                               int32_t* aResult);
// The last occurrence at or before aStart (aPattern non-empty and no longer than aText).
int32_t LastIndexOfInLinearString(const JSString* aText, const JSString* aPattern,
                                  uint32_t aStart);

// ---- Substrings, replacement, split ----

// aLength units of aString from aBegin (in range): the rope itself, a substring of one child, a
// short copy across the children, or a substring of the flattened string.
JSString* SubstringKernel(JSContext* aCx, JSString* aString, int32_t aBegin, int32_t aLength);
JSString* ReplaceFirstOccurrence(JSContext* aCx, JSString* aString, JSString* aPattern,
                                 JSString* aReplacement);
JSString* ReplaceAllOccurrences(JSContext* aCx, JSString* aString, JSString* aPattern,
                                JSString* aReplacement);
// Split then join: no "$" expansion, the empty pattern goes between units only.
JSString* ReplaceAllAsSplitJoin(JSContext* aCx, JSString* aString, JSString* aPattern,
                                JSString* aReplacement);
// Appends aRepl with "$$", "$&", "$`" and "$'" expanded for the match [aMatchStart, aMatchEnd)
// of aString (linear); aFirstDollar is the index of aRepl's first "$".
[[nodiscard]] bool AppendExpandedReplacement(StringBuilder& aOut, size_t aFirstDollar,
                                             size_t aMatchStart, size_t aMatchEnd,
                                             const JSString* aString, const JSString* aRepl);
JSObject* SplitStringBySeparator(JSContext* aCx, JSString* aString, JSString* aSeparator,
                                 uint32_t aLimit);

// ---- Case mapping and trimming ----

// The input itself when nothing changes.
JSString* StringToLowerCase(JSContext* aCx, JSString* aString);
JSString* StringToUpperCase(JSContext* aCx, JSString* aString);
JSString* TrimString(JSContext* aCx, JSString* aString, bool aTrimStart, bool aTrimEnd);
// False for the languages with their own case rules: "lt", "tr" and "az" (and their aliases).
bool LanguageUsesLocaleIndependentCasing(const char* aLanguage);
// Whether a unit is white space for trimming.
bool IsTrimmableSpace(char16_t aUnit);

// ---- The class ----

extern const StandardClassSpec kStringClassSpec;

[[nodiscard]] bool StringConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool StringToStringNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

// The global functions escape, unescape, uneval and the URI functions.
[[nodiscard]] bool StringEscape(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool StringUnescape(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool StringUneval(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool EncodeURINative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool EncodeURIComponentNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool DecodeURINative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool DecodeURIComponentNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
// encodeURI's encoding of Latin-1 characters; null after reporting.
JSString* EncodeURIChars(JSContext* aCx, const Latin1Char* aChars, size_t aLength);

// Normalization form codes shared with the normalizer.
enum class NormalizationForm : int32_t { NFC = 0, NFKC = 1, NFD = 2, NFKD = 3 };
// The string in the form: the input itself when already normal; null after reporting.
JSString* NormalizeStringForm(JSContext* aCx, NormalizationForm aForm, JSString* aLinear);

}  // namespace js

#endif  // JS_SRC_BUILTIN_STRING_H_
