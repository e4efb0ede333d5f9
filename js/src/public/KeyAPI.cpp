/*
 * Turns values, strings, indexes, characters and static table names into property keys, and
 * answers language-level questions about values such as typeof, instanceof and ToObject. Text
 * takes one path: it is made an atom first, and AtomToPropertyKey then chooses between an integer
 * key and an atom key. Well-known symbols come from the runtime's table and become symbol keys
 * directly. Nothing is kept here between calls; atoms and symbols belong to the runtime.
 */
#include "js/src/public/KeyAPI.h"

#include <string.h>

#include "js/src/builtin/String.h"
#include "js/src/frontend/Tokenizer.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/Equality.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCompare.h"
#include "js/src/vm/StringConcat.h"

namespace JS {

bool ValueToPropertyKey(JSContext* aCx, const Value& aValue, js::PropertyKey* aKey) {
  return js::ToPropertyKey(aCx, aValue, aKey);
}

bool StringToPropertyKey(JSContext* aCx, JSString* aString, js::PropertyKey* aKey) {
  // A string that is already an atom is used as it is, which saves a lookup and cannot fail.
  JSAtom* atom = aString->IsAtom() ? static_cast<JSAtom*>(aString) : js::AtomizeString(aCx, aString);
  if (!atom) return false;
  *aKey = js::AtomToPropertyKey(atom);
  return true;
}

Value PropertyKeyToValue(JSContext*, js::PropertyKey aKey) {
  if (aKey.isInt()) return Int32Value(int32_t(aKey.toInt()));
  if (aKey.isAtom()) return StringValue(aKey.toAtom());
  if (aKey.isSymbol()) return SymbolValue(aKey.toSymbol());
  // What is left is the void key, which has no value of its own.
  return UndefinedValue();
}

bool IndexToPropertyKey(JSContext* aCx, uint32_t aIndex, js::PropertyKey* aKey) {
  return js::IndexToKey(aCx, aIndex, aKey);
}

bool CharsToPropertyKey(JSContext* aCx, const char16_t* aChars, size_t aLength,
                        js::PropertyKey* aKey) {
  JSAtom* atom = js::AtomizeTwoByteChars(aCx, aChars, aLength);
  if (!atom) return false;
  *aKey = js::AtomToPropertyKey(atom);
  return true;
}

Symbol* GetWellKnownSymbol(JSContext* aCx, SymbolCode aCode) {
  return aCx->runtime()->wellKnownSymbols->Get(aCode);
}

js::PropertyKey GetWellKnownSymbolKey(JSContext* aCx, SymbolCode aCode) {
  return js::PropertyKey::Symbol(GetWellKnownSymbol(aCx, aCode));
}

namespace {

JSAtom* SpecNameAtom(JSContext* aCx, PropertySpecName aName) {
  // The name must be a real string here: strlen on a symbol name would read from an address
  // between 1 and 15. Callers test isSymbol first.
  return js::AtomizeLatin1Chars(aCx, reinterpret_cast<const Latin1Char*>(aName.string),
                                strlen(aName.string));
}

}  // namespace

bool PropertySpecNameToKey(JSContext* aCx, PropertySpecName aName, js::PropertyKey* aKey) {
  if (aName.isSymbol()) {
    *aKey = GetWellKnownSymbolKey(aCx, aName.symbol());
    return true;
  }
  JSAtom* atom = SpecNameAtom(aCx, aName);
  if (!atom) return false;
  *aKey = js::AtomToPropertyKey(atom);
  return true;
}

bool PropertySpecNameToPermanentKey(JSContext* aCx, PropertySpecName aName,
                                    js::PropertyKey* aKey) {
  if (!PropertySpecNameToKey(aCx, aName, aKey)) return false;
  // Only atoms need pinning. A symbol key, or a name such as "7" that became an integer key,
  // succeeds without it.
  return !aKey->isAtom() || js::PinAtom(aCx, aKey->toAtom());
}

bool PropertySpecNameEqualsKey(PropertySpecName aName, js::PropertyKey aKey) {
  if (aName.isSymbol()) {
    // Compares symbol codes, so no context or runtime table is needed.
    return aKey.isSymbol() && aKey.toSymbol()->Code() == uint32_t(aName.symbol());
  }
  return aKey.isAtom() && js::StringEqualsAscii(aKey.toAtom(), aName.string);
}

bool IsIdentifierChars(const char16_t* aChars, size_t aLength) {
  if (!aLength) return false;
  bool first = true;
  // The body advances i by one unit, or by two for a surrogate pair; first is cleared after the
  // first code point, not the first unit.
  for (size_t i = 0; i < aLength; first = false) {
    uint32_t c = aChars[i++];
    if (c >= 0xD800 && c <= 0xDFFF) {
      // A pair must begin with a high surrogate and go on with a low one. The end of the text is
      // tested before the next unit is read.
      if (c > 0xDBFF || i == aLength || aChars[i] < 0xDC00 || aChars[i] > 0xDFFF) return false;
      // For example D842 DFB7 gives 0x10000 + (0x42 << 10) + 0x3B7 = 0x20BB7.
      c = 0x10000 + ((c - 0xD800) << 10) + (aChars[i++] - 0xDC00);
    }
    if (first ? !js::frontend::IsIdentifierStartCodePoint(c)
              : !js::frontend::IsIdentifierPartCodePoint(c)) {
      return false;
    }
  }
  return true;
}

JSString* ValueToSourceString(JSContext* aCx, const Value& aValue) {
  // Laid out as a native call's frame: callee, this, then the one argument. The native leaves its
  // result in vp[0], over the callee.
  Value vp[3] = {UndefinedValue(), UndefinedValue(), aValue};
  if (!js::StringUneval(aCx, 1, vp)) return nullptr;
  return vp[0].ToString();
}

bool ObjectHasInstance(JSContext* aCx, JSObject* aObject, const Value& aValue, bool* aResult) {
  Value hasInstance;
  if (!js::GetPropertyOfObject(aCx, aObject,
                               GetWellKnownSymbolKey(aCx, SymbolCode::hasInstance),
                               &hasInstance)) {
    return false;
  }
  // Ordinary functions inherit a Symbol.hasInstance method from Function.prototype, so they take
  // this branch as well. The fallback below is for objects where the lookup finds undefined or
  // null.
  if (!hasInstance.IsNullOrUndefined()) {
    if (!js::IsCallable(hasInstance)) {
      js::ReportValueError(aCx, JSMSG_NOT_FUNCTION, hasInstance);
      return false;
    }
    Value result;
    // The method may return any value; its truthiness is the answer, so 1 counts as true and "" as
    // false.
    if (!js::CallObject(aCx, hasInstance.ToObjectOrNull(), ObjectValue(aObject), &aValue, 1,
                        &result)) {
      return false;
    }
    *aResult = js::ConvertValueToBoolean(result);
    return true;
  }
  if (!js::IsCallable(aObject)) {
    js::ReportValueError(aCx, JSMSG_NOT_FUNCTION, ObjectValue(aObject));
    return false;
  }
  return js::OrdinaryHasInstance(aCx, aObject, aValue, aResult);
}

bool ValueToObjectOrNull(JSContext* aCx, const Value& aValue, JSObject** aObject) {
  if (aValue.IsNullOrUndefined()) {
    *aObject = nullptr;
    return true;
  }
  // On failure *aObject keeps its old value; only the return value tells null input from an error.
  JSObject* object = js::ConvertValueToObject(aCx, aValue);
  if (!object) return false;
  *aObject = object;
  return true;
}

JSType TypeOfValue(JSContext*, const Value& aValue) {
  if (aValue.IsNumber()) return JSType::Number;
  if (aValue.IsBoolean()) return JSType::Boolean;
  if (aValue.IsUndefined()) return JSType::Undefined;
  // typeof null is "object". Null has to be handled before ToObjectOrNull, since the code below
  // needs a real object.
  if (aValue.IsNull()) return JSType::Object;
  if (aValue.IsString()) return JSType::String;
  if (aValue.IsSymbol()) return JSType::Symbol;
  if (aValue.IsBigInt()) return JSType::BigInt;
  JSObject* object = aValue.ToObjectOrNull();
  // Tested before callability, because an object such as document.all can be callable and still
  // has to answer "undefined".
  if (js::EmulatesUndefined(object)) return JSType::Undefined;
  return js::IsCallable(object) ? JSType::Function : JSType::Object;
}

}  // namespace JS
