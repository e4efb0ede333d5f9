/*
 * Carries the embedding's JSON calls to the engine's parser and serialiser. The parsing calls meet
 * in JsonParseWithReviver, where a null reviver stands for none. The serialising calls meet in
 * Stringify, which builds the full text in memory and then hands it to the callback in one call,
 * so a failed serialisation delivers no partial text.
 */
#include "js/src/public/JSONAPI.h"

#include "js/src/builtin/JSON.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCompare.h"

namespace JS {

namespace {

enum class EmptyResult : bool { Null, Skip };

bool Stringify(JSContext* aCx, Value* aValue, JSObject* aReplacer, const Value& aSpace,
               js::JsonStringifyMode aMode, EmptyResult aEmpty, JSONWriteCallback aCallback,
               void* aData, size_t aLengthHint) {
  // A hint above the longest possible string fails at once, before the serialisation can run any
  // script.
  if (aLengthHint > JSString::kMaxLength) {
    aCx->ReportAllocationOverflow();
    return false;
  }
  js::StringBuilder out(aCx);
  // The callback takes 16-bit characters, so the builder is widened while still empty;
  // TwoByteChars below relies on it.
  if (!out.WidenToTwoByte()) return false;
  if (!js::JsonStringify(aCx, aValue, aReplacer, aSpace, out, aMode)) return false;
  // Undefined or a function serialises to nothing and leaves the builder empty. Null mode then
  // delivers the text null, while Skip succeeds without calling the callback, so a caller has to
  // notice by itself that no text came.
  if (out.Length() == 0) {
    if (aEmpty == EmptyResult::Skip) return true;
    if (!out.AppendLiteral("null")) return false;
  }
  return aCallback(out.TwoByteChars(), uint32_t(out.Length()), aData);
}

}  // namespace

bool ParseJSONText(JSContext* aCx, const char16_t* aChars, uint32_t aLength, Value* aValue) {
  return js::JsonParseWithReviver(aCx, aChars, aLength, NullValue(), aValue);
}

bool ParseJSONString(JSContext* aCx, JSString* aString, Value* aValue) {
  return ParseJSONStringWithReviver(aCx, aString, NullValue(), aValue);
}

bool ParseJSONStringWithReviver(JSContext* aCx, JSString* aString, const Value& aReviver,
                                Value* aValue) {
  // Keeps the string alive while its characters are in use, since parsing allocates and a reviver
  // runs script.
  js::Rooted<JSString*> root(aCx->runtime(), js::RootKind::String, aString);
  js::AutoStableStringChars chars;
  if (!chars.init(aCx, aString)) return false;
  if (chars.isLatin1()) {
    return js::JsonParseWithReviver(aCx, chars.latin1Chars(), chars.length(), aReviver, aValue);
  }
  return js::JsonParseWithReviver(aCx, chars.twoByteChars(), chars.length(), aReviver, aValue);
}

bool StringifyToCallback(JSContext* aCx, Value* aValue, JSObject* aReplacer, const Value& aSpace,
                         JSONWriteCallback aCallback, void* aData) {
  return StringifyToCallbackWithLengthHint(aCx, aValue, aReplacer, aSpace, aCallback, aData, 0);
}

bool StringifyToCallbackWithLengthHint(JSContext* aCx, Value* aValue, JSObject* aReplacer,
                                       const Value& aSpace, JSONWriteCallback aCallback,
                                       void* aData, size_t aLengthHint) {
  return Stringify(aCx, aValue, aReplacer, aSpace, js::JsonStringifyMode::Normal,
                   EmptyResult::Null, aCallback, aData, aLengthHint);
}

bool StringifyValueToCallback(JSContext* aCx, Value* aValue, JSObject* aReplacer,
                              const Value& aSpace, JSONWriteCallback aCallback, void* aData) {
  return Stringify(aCx, aValue, aReplacer, aSpace, js::JsonStringifyMode::Normal,
                   EmptyResult::Skip, aCallback, aData, 0);
}

bool StringifyObjectRestricted(JSContext* aCx, JSObject* aObject, JSONWriteCallback aCallback,
                               void* aData) {
  Value value = ObjectValue(aObject);
  js::Rooted<Value> root(aCx->runtime(), js::RootKind::Value, value);
  // No replacer and an undefined space: the text comes out unfiltered and without indentation.
  return Stringify(aCx, &value, nullptr, UndefinedValue(), js::JsonStringifyMode::NoUserCode,
                   EmptyResult::Null, aCallback, aData, 0);
}

}  // namespace JS
