#include "js/src/builtin/Object.h"

#include "js/src/builtin/NativeCall.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/Symbols.h"

namespace js {

namespace {

JSObject* CreateObjectConstructor(JSContext* aCx, uint32_t aKey) {
  JSAtom* name = aCx->runtime()->commonNames[542 + aKey];
  return CreateNativeConstructor(aCx, ObjectConstructorNative, 1, name);
}

// Object.prototype: an ordinary object with a null prototype.
JSObject* CreateObjectPrototype(JSContext* aCx, uint32_t) {
  return CreateBlankPrototypeWithProto(aCx, &PlainObjectClass, nullptr);
}

const JS::FunctionSpec kObjectProtoFunctions[] = {
    {"toString", ObjectProtoToString, nullptr, 0, 0, nullptr},
    {"valueOf", ObjectProtoValueOf, nullptr, 0, 0, nullptr},
    {"hasOwnProperty", ObjectProtoHasOwnProperty, nullptr, 1, 0, nullptr},
    {"isPrototypeOf", ObjectProtoIsPrototypeOf, nullptr, 1, 0, nullptr},
    {nullptr, nullptr, nullptr, 0, 0, nullptr},
};

const JS::FunctionSpec kObjectFunctions[] = {
    {"getPrototypeOf", ObjectGetPrototypeOf, nullptr, 1, 0, nullptr},
    {nullptr, nullptr, nullptr, 0, 0, nullptr},
};

// The builtin tag of Object.prototype.toString for an object without Symbol.toStringTag.
const char* BuiltinTag(JSObject* aObject) {
  const char* name = aObject->getClass()->name;
  static const char* const kTags[] = {"Array",  "Function", "Error", "Boolean",
                                      "Number", "String",   "Date",  "RegExp"};
  if (IsCallable(aObject)) return "Function";
  for (const char* tag : kTags) {
    if (strcmp(name, tag) == 0) return tag;
  }
  if (IsArrayClass(aObject->getClass())) return "Array";
  return "Object";
}

}  // namespace

const StandardClassSpec kObjectClassSpec = {CreateObjectConstructor,
                                            CreateObjectPrototype,
                                            kObjectFunctions,
                                            nullptr,
                                            kObjectProtoFunctions,
                                            nullptr,
                                            nullptr,
                                            0};

bool ObjectConstructorNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (call.constructing() && call.newTarget() != call.callee()) {
    JSObject* proto = nullptr;
    if (!GetPrototypeFromConstructor(aCx, call.newTarget(), kProtoKeyObject, &proto)) return false;
    NativeObject* object = proto ? NewPlainObjectWithProto(aCx, proto) : NewPlainObjectInRealm(aCx);
    if (!object) return false;
    call.setResult(JS::ObjectValue(object));
    return true;
  }
  JS::Value value = call.arg(0);
  if (value.IsNullOrUndefined()) {
    NativeObject* object = NewPlainObjectInRealm(aCx);
    if (!object) return false;
    call.setResult(JS::ObjectValue(object));
    return true;
  }
  JSObject* object = ConvertValueToObject(aCx, value);
  if (!object) return false;
  call.setResult(JS::ObjectValue(object));
  return true;
}

bool ObjectProtoToString(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Value thisv = call.thisv();
  const char* tag = nullptr;
  if (thisv.IsUndefined()) tag = "Undefined";
  if (thisv.IsNull()) tag = "Null";
  StringBuilder builder(aCx);
  if (tag) {
    if (!builder.AppendASCII("[object ") || !builder.AppendASCII(tag) ||
        !builder.Append(char16_t(']'))) {
      return false;
    }
  } else {
    JSObject* object = ConvertValueToObject(aCx, thisv);
    if (!object) return false;
    Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(object));
    JS::Value tagValue;
    PropertyKey tagKey = PropertyKey::Symbol(
        aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::toStringTag));
    if (!GetPropertyOfObject(aCx, object, tagKey, &tagValue)) return false;
    if (!builder.AppendASCII("[object ")) return false;
    if (tagValue.IsString()) {
      if (!builder.AppendLinearString(tagValue.ToString())) return false;
    } else if (!builder.AppendASCII(BuiltinTag(root.get().ToObjectOrNull()))) {
      return false;
    }
    if (!builder.Append(char16_t(']'))) return false;
  }
  JSString* text = builder.FinishString();
  if (!text) return false;
  call.setResult(JS::StringValue(text));
  return true;
}

bool ObjectProtoValueOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* object = ConvertValueToObject(aCx, call.thisv());
  if (!object) return false;
  call.setResult(JS::ObjectValue(object));
  return true;
}

bool ObjectProtoHasOwnProperty(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  PropertyKey key;
  if (!ToPropertyKey(aCx, call.arg(0), &key)) return false;
  JSObject* object = ConvertValueToObject(aCx, call.thisv());
  if (!object) return false;
  bool found = false;
  if (!HasOwnProperty(aCx, object, key, &found)) return false;
  call.setResult(JS::BooleanValue(found));
  return true;
}

bool ObjectProtoIsPrototypeOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Value value = call.arg(0);
  if (!value.IsObject()) {
    call.setResult(JS::BooleanValue(false));
    return true;
  }
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, value);
  JSObject* object = ConvertValueToObject(aCx, call.thisv());
  if (!object) return false;
  bool result = false;
  if (!IsOnPrototypeChain(aCx, object, root.get().ToObjectOrNull(), &result)) return false;
  call.setResult(JS::BooleanValue(result));
  return true;
}

bool ObjectGetPrototypeOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* object = ConvertValueToObject(aCx, call.arg(0));
  if (!object) return false;
  JSObject* proto = object->staticPrototype();
  call.setResult(proto ? JS::ObjectValue(proto) : JS::NullValue());
  return true;
}

}  // namespace js
