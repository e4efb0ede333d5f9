/*
 * Turns a value into text that reads like the expression producing it. ValueToSource picks a form
 * by type: it writes undefined, strings, symbols, negative zero and BigInts here, leaves the other
 * primitives to string conversion, and sends objects either to the boxed-primitive form or to
 * their toSource property. The boxed form calls back into ValueToSource for the primitive inside.
 * IdToPrintableUTF8 takes a property key through the same path, or through plain string
 * conversion, and hands out a malloced copy. A failure at any step travels up as null or false.
 */
#include "js/src/vm/ValueToSource.h"

#include <math.h>
#include <string.h>

#include "js/src/builtin/Date.h"
#include "js/src/builtin/Object.h"
#include "js/src/gc/Roots.h"
#include "js/src/proxy/Proxy.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/Printer.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringCompare.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/Symbols.h"

namespace js {

namespace {

// Each byte becomes one Latin-1 character, so a multi-byte UTF-8 sequence passed here would come
// out as several characters.
bool AppendBytes(StringBuilder& aBuilder, const char* aText) {
  return aBuilder.Append(reinterpret_cast<const Latin1Char*>(aText), strlen(aText));
}

// The string in double quotes with the script-string escapes.
bool AppendQuoted(JSContext* aCx, StringBuilder& aBuilder, JSString* aString) {
  JSString* linear = FlattenString(aCx, aString);
  if (!linear) return false;
  char* quoted = QuoteString(aCx, linear, '"');
  if (!quoted) return false;
  // The result is kept in ok so that the malloced quoted copy is freed whether or not the append
  // worked.
  bool ok = AppendBytes(aBuilder, quoted);
  js_free(quoted);
  return ok;
}

JSString* SymbolToSource(JSContext* aCx, JS::Symbol* aSymbol) {
  JSAtom* description = SymbolDescription(aSymbol);
  StringBuilder builder(aCx);
  // A well-known symbol is written as the property of Symbol that holds it.
  if (aSymbol->IsWellKnown() && description) {
    // The description goes in unquoted, because for a well-known symbol it is already the
    // expression, such as Symbol.iterator.
    if (!builder.AppendLinearString(description)) return nullptr;
    return builder.FinishString();
  }
  // A registered symbol with key a gives Symbol.for("a"), an ordinary one Symbol("a"). Without a
  // description nothing goes between the parentheses, giving Symbol().
  bool registered = aSymbol->Code() == JS::Symbol::kRegistryCode;
  if (registered ? !builder.AppendLiteral("Symbol.for(") : !builder.AppendLiteral("Symbol(")) {
    return nullptr;
  }
  if (description && !AppendQuoted(aCx, builder, description)) return nullptr;
  if (!builder.Append(u')')) return nullptr;
  return builder.FinishString();
}

// The unbox operation: wrapper objects and dates give their primitive, proxies ask their
// handler; anything else is undefined.
bool Unbox(JSContext* aCx, JSObject* aObject, JS::Value* aValue) {
  if (IsProxy(aObject)) return ProxyBoxedValueUnbox(aCx, AsProxy(aObject), aValue);
  if (aObject->getClass() == &DateObjectClass) {
    *aValue = aObject->asNative()->getSlot(kDateUtcTimeSlot);
    return true;
  }
  return UnboxWrapperObject(aCx, aObject, aValue);
}

// Classes are compared by address. Null sends the object on to its toSource property, which is
// also where wrappers not listed here end up.
const char* BoxedClassName(const JSClass* aClass) {
  if (aClass == &NumberObjectClass) return "Number";
  if (aClass == &StringObjectClass) return "String";
  if (aClass == &BooleanObjectClass) return "Boolean";
  if (aClass == &DateObjectClass) return "Date";
  return nullptr;
}

}  // namespace

bool CallToSourceMethod(JSContext* aCx, const JS::Value& aFunction, JSObject* aObject,
                        JS::Value* aResult) {
  JS::Value thisv = aObject ? JS::ObjectValue(aObject) : JS::NullValue();
  return CallObject(aCx, aFunction.ToObjectOrNull(), thisv, nullptr, 0, aResult);
}

JSString* BoxedPrimitiveToSource(JSContext* aCx, JSObject* aObject, const char* aClassName) {
  JS::Value primitive;
  if (!Unbox(aCx, aObject, &primitive)) return nullptr;
  // The primitive may be a string on the collected heap, so it is rooted while ValueToSource
  // allocates; the text is rooted below for the same reason while it is flattened.
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, primitive);
  JSString* text = ValueToSource(aCx, root.get());
  if (!text) return nullptr;
  Rooted<JS::Value> textRoot(aCx->runtime(), RootKind::Value, JS::StringValue(text));
  JSString* linear = FlattenString(aCx, text);
  if (!linear) return nullptr;
  StringBuilder builder(aCx);
  // The inner text is already source text, so the number 5 gives new Number(5) and the string a
  // gives new String("a") with its quotes.
  if (!builder.AppendLiteral("new ") || !AppendBytes(builder, aClassName) ||
      !builder.Append(u'(') || !builder.AppendLinearString(linear) || !builder.Append(u')')) {
    return nullptr;
  }
  return builder.FinishString();
}

JSString* ValueToSource(JSContext* aCx, const JS::Value& aValue) {
  if (aValue.IsUndefined()) {
    StringBuilder builder(aCx);
    if (!builder.AppendLiteral("(void 0)")) return nullptr;
    return builder.FinishString();
  }
  if (aValue.IsString()) {
    StringBuilder builder(aCx);
    if (!AppendQuoted(aCx, builder, aValue.ToString())) return nullptr;
    return builder.FinishString();
  }
  if (aValue.IsSymbol()) return SymbolToSource(aCx, aValue.ToSymbol());
  // Negative zero compares equal to 0, so only the sign bit tells them apart; ordinary conversion
  // would print it as 0.
  if (aValue.IsDouble() && aValue.ToDouble() == 0 && signbit(aValue.ToDouble())) {
    StringBuilder builder(aCx);
    if (!builder.AppendLiteral("-0")) return nullptr;
    return builder.FinishString();
  }
  if (aValue.IsBigInt()) {
    JSString* digits = ConvertValueToString(aCx, aValue);
    if (!digits) return nullptr;
    StringBuilder builder(aCx);
    if (!builder.AppendLinearString(digits) || !builder.Append(u'n')) return nullptr;
    return builder.FinishString();
  }
  if (!aValue.IsObject()) return ConvertValueToString(aCx, aValue);

  // Looking up and calling toSource can run script and trigger a collection, so later steps read
  // the object from this root and not from obj.
  Rooted<JS::Value> object(aCx->runtime(), RootKind::Value, aValue);
  JSObject* obj = aValue.ToObjectOrNull();
  // This test precedes the property lookup, so a toSource defined on one of these wrappers is not
  // consulted here.
  if (const char* name = BoxedClassName(obj->getClass())) {
    return BoxedPrimitiveToSource(aCx, obj, name);
  }
  JS::Value method;
  if (!GetPropertyOfObject(
          aCx, obj, PropertyKey::NonIntAtom(aCx->runtime()->commonNames[cn::toSource]), &method)) {
    return nullptr;
  }
  if (!IsCallable(method)) return ObjectToSource(aCx, object.get().ToObjectOrNull());
  Rooted<JS::Value> callee(aCx->runtime(), RootKind::Value, method);
  JS::Value result;
  if (!CallToSourceMethod(aCx, callee.get(), object.get().ToObjectOrNull(), &result)) {
    return nullptr;
  }
  // A method may answer anything: its result is turned into a string.
  if (result.IsString()) return result.ToString();
  return ConvertValueToString(aCx, result);
}

char* IdToPrintableUTF8(JSContext* aCx, PropertyKey aKey, IdToPrintableBehavior aBehavior) {
  JS::Value value = JS::UndefinedValue();
  if (aKey.isAtom()) {
    value = JS::StringValue(aKey.toAtom());
  } else if (aKey.isInt()) {
    value = JS::Int32Value(int32_t(aKey.toInt()));
  } else if (aKey.isSymbol()) {
    value = JS::SymbolValue(aKey.toSymbol());
  }
  JSString* text;
  // For the key p the first form gives "p" in quotes and the second gives p; an integer key such
  // as 3 prints as 3 either way.
  if (aBehavior == IdToPrintableBehavior::IdIsPropertyKey) {
    text = ValueToSource(aCx, value);
  } else {
    text = value.IsString() ? value.ToString() : ConvertValueToString(aCx, value);
  }
  if (!text) return nullptr;
  JSString* linear = FlattenString(aCx, text);
  if (!linear) return nullptr;
  // A UTF-16 unit needs at most 3 bytes (a pair 4 for 2 units), a Latin-1 character 2.
  size_t capacity = linear->Length() * 3 + 1;
  auto* bytes = static_cast<char*>(js_malloc(capacity));
  if (!bytes) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  // The encoder is given one byte less than was allocated, which leaves room for the terminator: 5
  // characters allocate 16 bytes and 15 may be written.
  std::optional<EncodeResult> encoded = EncodeStringToUTF8Partial(linear, bytes, capacity - 1);
  if (!encoded) {
    js_free(bytes);
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  bytes[encoded->written] = '\0';
  return bytes;
}

}  // namespace js
