#include "js/src/public/KeyAPI.h"

#include "js/src/vm/Conversions.h"
#include "js/src/vm/Equality.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringConcat.h"

namespace JS {

bool ValueToPropertyKey(JSContext* aCx, const Value& aValue, js::PropertyKey* aKey) {
  return js::ToPropertyKey(aCx, aValue, aKey);
}

bool StringToPropertyKey(JSContext* aCx, JSString* aString, js::PropertyKey* aKey) {
  JSAtom* atom = aString->IsAtom() ? static_cast<JSAtom*>(aString) : js::AtomizeString(aCx, aString);
  if (!atom) return false;
  *aKey = js::AtomToPropertyKey(atom);
  return true;
}

Value PropertyKeyToValue(JSContext*, js::PropertyKey aKey) {
  if (aKey.isInt()) return Int32Value(int32_t(aKey.toInt()));
  if (aKey.isAtom()) return StringValue(aKey.toAtom());
  if (aKey.isSymbol()) return SymbolValue(aKey.toSymbol());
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

bool ValueToObjectOrNull(JSContext* aCx, const Value& aValue, JSObject** aObject) {
  if (aValue.IsNullOrUndefined()) {
    *aObject = nullptr;
    return true;
  }
  JSObject* object = js::ConvertValueToObject(aCx, aValue);
  if (!object) return false;
  *aObject = object;
  return true;
}

JSType TypeOfValue(JSContext*, const Value& aValue) {
  if (aValue.IsNumber()) return JSType::Number;
  if (aValue.IsBoolean()) return JSType::Boolean;
  if (aValue.IsUndefined()) return JSType::Undefined;
  if (aValue.IsNull()) return JSType::Object;
  if (aValue.IsString()) return JSType::String;
  if (aValue.IsSymbol()) return JSType::Symbol;
  if (aValue.IsBigInt()) return JSType::BigInt;
  JSObject* object = aValue.ToObjectOrNull();
  if (js::EmulatesUndefined(object)) return JSType::Undefined;
  return js::IsCallable(object) ? JSType::Function : JSType::Object;
}

}  // namespace JS
