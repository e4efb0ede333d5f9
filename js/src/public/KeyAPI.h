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

// A name in the static property tables of bindings and built-ins: a null-terminated Latin-1
// string, or a small integer n from 1 to 15 naming the well-known symbol with code n - 1.
struct PropertySpecName {
  const char* string;
  bool isSymbol() const { return uintptr_t(string) - 1 < kSymbolCodeLimit; }
  SymbolCode symbol() const { return SymbolCode(uintptr_t(string) - 1); }
  static constexpr uintptr_t kSymbolCodeLimit = 15;
};
inline PropertySpecName SymbolSpecName(SymbolCode aCode) {
  return PropertySpecName{reinterpret_cast<const char*>(uintptr_t(aCode) + 1)};
}
[[nodiscard]] bool PropertySpecNameToKey(JSContext* aCx, PropertySpecName aName,
                                         js::PropertyKey* aKey);
// The same, with the name's atom pinned for the runtime's life.
[[nodiscard]] bool PropertySpecNameToPermanentKey(JSContext* aCx, PropertySpecName aName,
                                                  js::PropertyKey* aKey);
bool PropertySpecNameEqualsKey(PropertySpecName aName, js::PropertyKey aKey);

// Whether the text is a non-empty IdentifierName (surrogate pairs decoded; a lone surrogate
// fails).
bool IsIdentifierChars(const char16_t* aChars, size_t aLength);

// The source-text form of a value, as uneval gives it; null after reporting.
JSString* ValueToSourceString(JSContext* aCx, const Value& aValue);

// value instanceof object: Symbol.hasInstance when the object has one, the ordinary test for a
// callable object, else "{0} is not a function" for the object.
[[nodiscard]] bool ObjectHasInstance(JSContext* aCx, JSObject* aObject, const Value& aValue,
                                     bool* aResult);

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
