/*
 * Implements the script-visible Object constructor, its static functions and the methods and
 * accessor of Object.prototype, and hands them to class setup through kObjectClassSpec. Each
 * native wraps its raw arguments in a NativeCall, converts them in an order that script can
 * observe, calls a shared engine operation and stores a result. A false return means failure and
 * is passed straight up. Values that must outlive a call which may run script or collect are held
 * in Rooted slots and re-read from them. The last part builds toSource text by mutual recursion
 * between values and objects, sharing one list of objects in progress.
 */
#include "js/src/builtin/Object.h"

#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "js/src/builtin/Array.h"
#include "js/src/builtin/Eval.h"
#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/ObjectOperations.h"
#include "js/src/gc/Roots.h"
#include "js/src/proxy/Proxy.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/Equality.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/ErrorObject.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/KeyEnumeration.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/NumberStrings.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/PropMap.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/Symbols.h"

namespace js {

namespace {

// The constructor's name is read at 542 + aKey, so the order of those commonNames entries has to
// stay in step with the class keys passed in here.
JSObject* CreateObjectConstructor(JSContext* aCx, uint32_t aKey) {
  JSAtom* name = aCx->runtime()->commonNames[542 + aKey];
  return CreateNativeConstructor(aCx, ObjectConstructorNative, 1, name);
}

// Object.prototype: an ordinary object with a null prototype.
// Object.prototype: null prototype, which can never change.
JSObject* CreateObjectPrototype(JSContext* aCx, uint32_t) {
  JSObject* object = CreateBlankPrototypeWithProto(aCx, &PlainObjectClass, nullptr);
  if (!object) return nullptr;
  // The new object is held in a root while it is made immutable, and the return value is read back
  // from that root instead of from the raw pointer, which a collection in between could leave
  // stale.
  Rooted<JS::Value> proto(aCx->runtime(), RootKind::Value, JS::ObjectValue(object));
  bool succeeded = false;
  if (!MakePrototypeImmutable(aCx, object, &succeeded)) return nullptr;
  return proto.get().ToObjectOrNull();
}

// In these tables the first number is the argument count that script sees as the function's
// length, so hasOwnProperty.length is 1. The entry with a null name ends the table and has to stay
// last.
const JS::FunctionSpec kObjectProtoFunctions[] = {
    {"toSource", ObjectProtoToSource, nullptr, 0, 0, nullptr},
    {"toString", ObjectProtoToString, nullptr, 0, 0, nullptr},
    {"toLocaleString", ObjectProtoToLocaleString, nullptr, 0, 0, nullptr},
    {"valueOf", ObjectProtoValueOf, nullptr, 0, 0, nullptr},
    {"hasOwnProperty", ObjectProtoHasOwnProperty, nullptr, 1, 0, nullptr},
    {"isPrototypeOf", ObjectProtoIsPrototypeOf, nullptr, 1, 0, nullptr},
    {"propertyIsEnumerable", PropertyIsEnumerableNative, nullptr, 1, 0, nullptr},
    {"__defineGetter__", ObjectDefineGetter, nullptr, 2, 0, nullptr},
    {"__defineSetter__", ObjectDefineSetter, nullptr, 2, 0, nullptr},
    {"__lookupGetter__", ObjectLookupGetter, nullptr, 1, 0, nullptr},
    {"__lookupSetter__", ObjectLookupSetter, nullptr, 1, 0, nullptr},
    {nullptr, nullptr, nullptr, 0, 0, nullptr},
};

// The count is the declared number of arguments, not a limit: assign lists 2 but loops over as
// many sources as it is given.
const JS::FunctionSpec kObjectFunctions[] = {
    {"assign", ObjectAssign, nullptr, 2, 0, nullptr},
    {"getPrototypeOf", ObjectGetPrototypeOf, nullptr, 1, 0, nullptr},
    {"setPrototypeOf", ObjectSetPrototypeOf, nullptr, 2, 0, nullptr},
    {"getOwnPropertyDescriptor", ObjectGetOwnPropertyDescriptor, nullptr, 2, 0, nullptr},
    {"getOwnPropertyDescriptors", ObjectGetOwnPropertyDescriptors, nullptr, 1, 0, nullptr},
    {"keys", ObjectKeys, nullptr, 1, 0, nullptr},
    {"values", ObjectValues, nullptr, 1, 0, nullptr},
    {"entries", ObjectEntries, nullptr, 1, 0, nullptr},
    {"is", ObjectIs, nullptr, 2, 0, nullptr},
    {"defineProperty", ObjectDefineProperty, nullptr, 3, 0, nullptr},
    {"defineProperties", ObjectDefineProperties, nullptr, 2, 0, nullptr},
    {"create", ObjectCreate, nullptr, 2, 0, nullptr},
    {"getOwnPropertyNames", ObjectGetOwnPropertyNames, nullptr, 1, 0, nullptr},
    {"getOwnPropertySymbols", ObjectGetOwnPropertySymbols, nullptr, 1, 0, nullptr},
    {"isExtensible", ObjectIsExtensible, nullptr, 1, 0, nullptr},
    {"preventExtensions", ObjectPreventExtensions, nullptr, 1, 0, nullptr},
    {"freeze", ObjectFreeze, nullptr, 1, 0, nullptr},
    {"isFrozen", ObjectIsFrozen, nullptr, 1, 0, nullptr},
    {"seal", ObjectSeal, nullptr, 1, 0, nullptr},
    {"isSealed", ObjectIsSealed, nullptr, 1, 0, nullptr},
    {"fromEntries", ObjectFromEntries, nullptr, 1, 0, nullptr},
    {"hasOwn", ObjectHasOwn, nullptr, 2, 0, nullptr},
    {"groupBy", ObjectGroupBy, nullptr, 2, 0, nullptr},
    {nullptr, nullptr, nullptr, 0, 0, nullptr},
};

// The builtin tag of Object.prototype.toString for an object without Symbol.toStringTag.
const char* BuiltinTag(JSObject* aObject) {
  const JSClass* clasp = aObject->getClass();
  if (clasp == &PlainObjectClass) return "Object";
  if (IsArrayClass(clasp)) return "Array";
  if (IsFunctionObject(aObject)) return "Function";
  static const char* const kTags[] = {"String", "Number", "Boolean", "Date", "RegExp", "Arguments"};
  for (const char* tag : kTags) {
    if (strcmp(clasp->name, tag) == 0) return tag;
  }
  // The error classes sit side by side in one array, so a pointer range test covers them all. It
  // relies on every error class being an element of ErrorObjectClasses.
  if (clasp >= &ErrorObjectClasses[0] && clasp < &ErrorObjectClasses[kErrorClassCount]) {
    return "Error";
  }
  // Reached by callable objects that are not function objects, such as a callable proxy; they
  // still have to report "Function".
  if (IsCallable(aObject)) return "Function";
  return "Object";
}

// Builds the entry for __proto__ as a pair of natives. The attributes are 0, so the accessor does
// not carry the enumerable attribute and stays out of key listings such as
// Object.keys(Object.prototype).
JS::PropertySpec ProtoAccessorSpec() {
  JS::PropertySpec spec{};
  spec.name = "__proto__";
  spec.attributes = 0;
  spec.kind = JS::PropertySpec::NativeAccessorKind;
  spec.u.native.getter = {ObjectProtoGetter, nullptr};
  spec.u.native.setter = {ObjectProtoSetter, nullptr};
  return spec;
}

// The empty second element ends the list, as the null-name entries do in the function tables.
const JS::PropertySpec kObjectProtoProperties[] = {ProtoAccessorSpec(), JS::PropertySpec{}};

// Every global gets its eval with the Object class, and Object.prototype as its prototype.
bool FinishObjectClassInit(JSContext* aCx, JSObject*, JSObject* aPrototype) {
  // Defining eval can allocate, so the prototype is rooted first and read back for the second
  // step. That step is skipped when the first one fails.
  Rooted<JS::Value> proto(aCx->runtime(), RootKind::Value, JS::ObjectValue(aPrototype));
  NativeObject* global = CurrentRealm(aCx)->global;
  return DefineGlobalEval(aCx, global) &&
         SetPrototypeOrReport(aCx, global, proto.get().ToObjectOrNull());
}

}  // namespace

// The fields are positional: the two creators, the constructor's functions and properties, the
// prototype's functions and properties, the finishing hook and the flags. The null stands where
// the constructor's own properties would go, as there are none.
const StandardClassSpec kObjectClassSpec = {CreateObjectConstructor,
                                            CreateObjectPrototype,
                                            kObjectFunctions,
                                            nullptr,
                                            kObjectProtoFunctions,
                                            kObjectProtoProperties,
                                            FinishObjectClassInit,
                                            0};

// Has three outcomes. When a subclass constructs, the argument is ignored and the prototype comes
// from new.target; with null or undefined a fresh plain object is made; any other value is
// converted to an object. Thus Object(5) gives a Number wrapper, while Object(o) gives o itself.
bool ObjectConstructorNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  // A plain "new Object(x)" has new.target equal to the callee, so it skips this branch and treats
  // x just as the call Object(x) does.
  if (call.constructing() && call.newTarget() != call.callee()) {
    JSObject* proto = nullptr;
    if (!GetPrototypeFromConstructor(aCx, call.newTarget(), kProtoKeyObject, &proto)) return false;
    // A null proto here means that new.target supplied no prototype of its own to use, so the
    // realm's ordinary plain object is created; it does not ask for an object without a prototype.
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

// Undefined and null get fixed tags, because converting them to an object would throw. Other
// values are converted and take their tag from Symbol.toStringTag if that is a string, else from
// the class. A plain object whose tag property is 7 therefore still gives "[object Object]".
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
    // Reading the tag below can run a getter, so the object is rooted here and BuiltinTag gets it
    // from the root.
    Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(object));
    // IsArray comes before the tag is read: a revoked proxy throws here.
    bool isArray = false;
    // Native objects skip this test since BuiltinTag recognises a native array by its class. It is
    // needed for a proxy, whose own class says nothing about the array behind it.
    if (!object->isNative() && !JS::IsArrayOrReportRevoked(aCx, object, &isArray)) return false;
    JS::Value tagValue;
    PropertyKey tagKey = PropertyKey::Symbol(
        aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::toStringTag));
    if (!GetPropertyOfObject(aCx, object, tagKey, &tagValue)) return false;
    if (!builder.AppendASCII("[object ")) return false;
    if (tagValue.IsString()) {
      if (!builder.AppendLinearString(tagValue.ToString())) return false;
    } else if (!builder.AppendASCII(isArray ? "Array" : BuiltinTag(root.get().ToObjectOrNull()))) {
      return false;
    }
    if (!builder.Append(char16_t(']'))) return false;
  }
  JSString* text = builder.FinishString();
  if (!text) return false;
  call.setResult(JS::StringValue(text));
  return true;
}

// Returns this converted to an object, so a primitive comes back as its wrapper and null or
// undefined fails in the conversion.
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
  // The key is converted before this, and script can tell: a key object's toString runs even when
  // this is null and the call then throws. ObjectHasOwn uses the opposite order.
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
  // A non-object argument answers false before this is looked at, so isPrototypeOf.call(null, 1)
  // returns false instead of throwing.
  if (!value.IsObject()) {
    call.setResult(JS::BooleanValue(false));
    return true;
  }
  // Converting this may allocate a wrapper, so the argument is kept in a root until the chain
  // walk.
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, value);
  JSObject* object = ConvertValueToObject(aCx, call.thisv());
  if (!object) return false;
  bool result = false;
  if (!IsOnPrototypeChain(aCx, object, root.get().ToObjectOrNull(), &result)) return false;
  call.setResult(JS::BooleanValue(result));
  return true;
}

// A primitive is converted first, so Object.getPrototypeOf(1) gives Number.prototype. A null
// pointer from the lookup means the end of the chain and becomes the script value null.
bool ObjectGetPrototypeOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* object = ConvertValueToObject(aCx, call.arg(0));
  if (!object) return false;
  JSObject* proto = nullptr;
  if (!GetPrototypeOfObject(aCx, object, &proto)) return false;
  call.setResult(proto ? JS::ObjectValue(proto) : JS::NullValue());
  return true;
}

// ---- The constructor's functions -----------------------------------------------------------

namespace {

using RootedValue = Rooted<JS::Value>;

// Shared first step of the functions that accept a primitive as their object argument. It returns
// null when the conversion fails, and each caller then returns false.
JSObject* ToObjectArg(JSContext* aCx, NativeCall& aCall, uint32_t aIndex) {
  return ConvertValueToObject(aCx, aCall.arg(aIndex));
}

// "{0}: At least {1} argument{2} required, but only {3} passed".
bool ReportMoreArgsNeeded(JSContext* aCx, const char* aFunction, unsigned aRequired,
                          unsigned aPassed) {
  // Twelve characters are enough for a 32-bit unsigned value: at most ten digits and the
  // terminator. Callers return this function's result directly as their own failure.
  char required[12];
  char passed[12];
  snprintf(required, sizeof required, "%u", aRequired);
  snprintf(passed, sizeof passed, "%u", aPassed);
  return ReportErrorNumberASCII(aCx, JSMSG_MORE_ARGS_NEEDED, aFunction, required,
                                aRequired == 1 ? "" : "s", passed);
}

// Puts the offending value's text into the message, followed by aWhat, such as "not an object or
// null". Making that text can itself fail, in which case the call ends with that failure instead.
bool ReportUnexpectedType(JSContext* aCx, const JS::Value& aValue, const char* aWhat) {
  EngineVector<char, 64> text;
  JS::Value value = aValue;
  if (!ValueMessageText(aCx, value, &text)) return false;
  return ReportErrorNumberASCII(aCx, JSMSG_UNEXPECTED_TYPE, text.begin(), aWhat);
}

enum class ValuesKind { Keys, Values, Entries };

// Object.keys, Object.values and Object.entries: the own enumerable string keys in the
// language's order; a property a getter deleted or made non-enumerable meanwhile is skipped.
bool EnumerableOwnProperties(JSContext* aCx, NativeCall& aCall, ValuesKind aKind) {
  JSObject* object = ToObjectArg(aCx, aCall, 0);
  if (!object) return false;
  RootedValue root(aCx->runtime(), RootKind::Value, JS::ObjectValue(object));
  if (aKind == ValuesKind::Keys) {
    JS::Value result;
    if (!GetOwnPropertyKeysArray(aCx, object, kCollectOwnOnly, &result)) return false;
    aCall.setResult(result);
    return true;
  }
  PropertyKeyVector keys;
  // Hidden keys are collected too, and enumerability is tested only when a key's turn comes. A
  // property that an earlier getter makes enumerable is therefore still reported, which a list
  // filtered up front would miss.
  if (!CollectPropertyKeys(aCx, object, kCollectOwnOnly | kCollectHidden, &keys)) return false;
  RootedValueVector results(aCx);
  for (size_t i = 0; i < keys.Length(); ++i) {
    PropertyKey key = keys[i];
    JSObject* current = root.get().ToObjectOrNull();
    bool enumerable = false;
    if (!IsOwnPropertyEnumerable(aCx, current, key, &enumerable)) return false;
    if (!enumerable) continue;
    JS::Value value;
    if (!ObjectGet(aCx, root.get().ToObjectOrNull(), key, root.get(), &value)) return false;
    if (aKind == ValuesKind::Values) {
      if (!results.append(value)) return false;
      continue;
    }
    // The vector serves only as a root for the value while the key is turned into a script value,
    // which may allocate. The entry itself is built below with the key first, so {a: 1} yields
    // ["a", 1].
    RootedValueVector pair(aCx);
    if (!pair.append(value)) return false;
    JS::Value keyValue;
    if (!PropertyKeyToValue(aCx, key, &keyValue)) return false;
    JS::Value items[2] = {keyValue, pair[0]};
    JSObject* entry = NewArrayFromValues(aCx, items, 2);
    if (!entry || !results.append(JS::ObjectValue(entry))) return false;
  }
  JSObject* array = NewArrayFromValues(aCx, results.begin(), results.length());
  if (!array) return false;
  aCall.setResult(JS::ObjectValue(array));
  return true;
}

// Converts every descriptor of aProperties before defining any of them on aTarget.
bool DefinePropertiesFromValue(JSContext* aCx, JSObject* aTarget, const JS::Value& aProperties) {
  RootedValue target(aCx->runtime(), RootKind::Value, JS::ObjectValue(aTarget));
  JSObject* props = ConvertValueToObject(aCx, aProperties);
  if (!props) return false;
  EngineVector<PropertyKey, 8> keys;
  EngineVector<PropertyDescriptor, 8> descs;
  if (!CollectPropertyDescriptors(aCx, props, CheckAccessors::Yes, &keys, &descs)) return false;
  // Descriptor i occupies three slots: its value at 3i, getter at 3i + 1 and setter at 3i + 2. For
  // i = 2 these are 6, 7 and 8. Each descriptor must append exactly three values, or the reads in
  // the next loop would shift.
  RootedValueVector keep(aCx);
  for (size_t i = 0; i < descs.Length(); ++i) {
    if (!keep.append(descs[i].value)) return false;
    if (!keep.append(descs[i].getter ? JS::ObjectValue(descs[i].getter) : JS::UndefinedValue()) ||
        !keep.append(descs[i].setter ? JS::ObjectValue(descs[i].setter) : JS::UndefinedValue())) {
      return false;
    }
  }
  for (size_t i = 0; i < keys.Length(); ++i) {
    // The copy brings along the flags saying which fields were given, while its pointers are
    // replaced from the rooted slots, since defining earlier properties may have run script or
    // collected. An undefined slot turns back into a null accessor without clearing the flag that
    // it was specified.
    PropertyDescriptor desc = descs[i];
    desc.value = keep[3 * i];
    desc.getter = keep[3 * i + 1].IsObject() ? keep[3 * i + 1].ToObjectOrNull() : nullptr;
    desc.setter = keep[3 * i + 2].IsObject() ? keep[3 * i + 2].ToObjectOrNull() : nullptr;
    if (!DefinePropertyOrReport(aCx, target.get().ToObjectOrNull(), keys[i], desc)) return false;
  }
  return true;
}

}  // namespace

bool ObjectKeys(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  return EnumerableOwnProperties(aCx, call, ValuesKind::Keys);
}

bool ObjectValues(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  return EnumerableOwnProperties(aCx, call, ValuesKind::Values);
}

bool ObjectEntries(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  return EnumerableOwnProperties(aCx, call, ValuesKind::Entries);
}

// Differs from Object.keys by the hidden flag alone, which brings in the non-enumerable names.
// Symbols are still left out.
bool ObjectGetOwnPropertyNames(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* object = ToObjectArg(aCx, call, 0);
  if (!object) return false;
  JS::Value result;
  if (!GetOwnPropertyKeysArray(aCx, object, kCollectOwnOnly | kCollectHidden, &result)) {
    return false;
  }
  call.setResult(result);
  return true;
}

bool ObjectGetOwnPropertySymbols(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* object = ToObjectArg(aCx, call, 0);
  if (!object) return false;
  JS::Value result;
  // One flag lets symbols into the collection and the other keeps strings out; hidden symbols
  // count as well.
  uint32_t flags = kCollectOwnOnly | kCollectHidden | kCollectSymbols | kCollectSymbolsOnly;
  if (!GetOwnPropertyKeysArray(aCx, object, flags, &result)) return false;
  call.setResult(result);
  return true;
}

bool ObjectGetOwnPropertyDescriptor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* object = ToObjectArg(aCx, call, 0);
  if (!object) return false;
  // Converting the key may run script, so the object is rooted first and read back for the lookup.
  RootedValue root(aCx->runtime(), RootKind::Value, JS::ObjectValue(object));
  PropertyKey key;
  if (!ToPropertyKey(aCx, call.arg(1), &key)) return false;
  PropertyDescriptor desc;
  bool found = false;
  if (!GetOwnPropertyDescriptorById(aCx, root.get().ToObjectOrNull(), key, &desc, &found)) {
    return false;
  }
  JS::Value result;
  // A missing property is passed on as a null descriptor, which becomes undefined in the result
  // and is not an error.
  if (!FromPropertyDescriptor(aCx, found ? &desc : nullptr, &result)) return false;
  call.setResult(result);
  return true;
}

// Takes a snapshot of all own keys, strings and symbols, hidden ones included, and then fetches
// each descriptor separately. Both the source and the result stay rooted through the loop, as a
// proxy source can run script at each lookup.
bool ObjectGetOwnPropertyDescriptors(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* object = ToObjectArg(aCx, call, 0);
  if (!object) return false;
  RootedValue root(aCx->runtime(), RootKind::Value, JS::ObjectValue(object));
  PropertyKeyVector keys;
  uint32_t flags = kCollectOwnOnly | kCollectHidden | kCollectSymbols;
  if (!CollectPropertyKeys(aCx, object, flags, &keys)) return false;
  NativeObject* result = NewPlainObjectInRealm(aCx);
  if (!result) return false;
  RootedValue resultRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(result));
  for (size_t i = 0; i < keys.Length(); ++i) {
    PropertyDescriptor desc;
    bool found = false;
    if (!GetOwnPropertyDescriptorById(aCx, root.get().ToObjectOrNull(), keys[i], &desc, &found)) {
      return false;
    }
    // A key can be gone by the time it is looked up, for example when a proxy trap deletes it. It
    // is then left out instead of being stored as undefined.
    if (!found) continue;
    JS::Value descObject;
    if (!FromPropertyDescriptor(aCx, &desc, &descObject)) return false;
    // The property is defined and not assigned, so a key such as "__proto__" becomes an own
    // property of the result and does not reach the setter on Object.prototype.
    if (!DefineDataPropertyById(aCx, resultRoot.get().ToObjectOrNull(), keys[i], descObject,
                                AttrEnumerate)) {
      return false;
    }
  }
  call.setResult(resultRoot.get());
  return true;
}

// The checks run in a fixed order: argument count, null or undefined target, type of the
// prototype, and only then a primitive target. So setPrototypeOf(1, null) returns 1 unchanged, but
// setPrototypeOf(1, 5) throws.
bool ObjectSetPrototypeOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (aArgc < 2) return ReportMoreArgsNeeded(aCx, "Object.setPrototypeOf", 2, aArgc);
  JS::Value target = call.arg(0);
  JS::Value proto = call.arg(1);
  if (target.IsNullOrUndefined()) {
    return ReportErrorNumberASCII(aCx, JSMSG_CANT_CONVERT_TO,
                                  target.IsNull() ? "null" : "undefined", "object");
  }
  if (!proto.IsObject() && !proto.IsNull()) {
    return ReportErrorNumberASCII(aCx, JSMSG_NOT_EXPECTED_TYPE, "Object.setPrototypeOf",
                                  "an object or null", DescribeValueType(proto));
  }
  if (!target.IsObject()) {
    call.setResult(target);
    return true;
  }
  // The check above leaves only an object or null here, and null turns into a null pointer, which
  // asks for no prototype.
  if (!SetPrototypeOrReport(aCx, target.ToObjectOrNull(), proto.ToObjectOrNull())) return false;
  // The target is read again from the argument slot instead of from the local copy, because
  // changing a prototype can run a proxy trap.
  call.setResult(call.arg(0));
  return true;
}

bool ObjectIs(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  // Strings and BigInts compare by their contents, not by their cells.
  bool same;
  // This comparison differs from === in two cases: NaN is the same as NaN, and 0 is not the same
  // as -0.
  if (!js::sameValue(aCx, call.arg(0), call.arg(1), &same)) return false;
  call.setResult(JS::BooleanValue(same));
  return true;
}

// The shared body of Object.defineProperty (strict: a refusal throws).
bool ObjectDefineProperty(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Value target = call.arg(0);
  // Unlike the functions built on ToObjectArg, this one does not wrap primitives: a property
  // defined on a temporary wrapper would be lost at once.
  if (!target.IsObject()) {
    ReportValueError(aCx, JSMSG_OBJECT_REQUIRED, target);
    return false;
  }
  RootedValue root(aCx->runtime(), RootKind::Value, target);
  PropertyKey key;
  // Key first, then descriptor: both steps can run script, so their order is observable, and the
  // target is kept rooted across both.
  if (!ToPropertyKey(aCx, call.arg(1), &key)) return false;
  PropertyDescriptor desc;
  if (!ToPropertyDescriptor(aCx, call.arg(2), CheckAccessors::Yes, &desc)) return false;
  if (!DefinePropertyOrReport(aCx, root.get().ToObjectOrNull(), key, desc)) return false;
  call.setResult(root.get());
  return true;
}

// The argument count is checked in two stages around the type check. A call with only the argument
// 1 therefore reports that it is not an object, and not that the second argument is missing.
bool ObjectDefineProperties(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (aArgc < 1) return ReportMoreArgsNeeded(aCx, "Object.defineProperties", 1, aArgc);
  JS::Value target = call.arg(0);
  if (!target.IsObject()) return ReportUnexpectedType(aCx, target, "not an object");
  if (aArgc < 2) return ReportMoreArgsNeeded(aCx, "Object.defineProperties", 2, aArgc);
  if (!DefinePropertiesFromValue(aCx, target.ToObjectOrNull(), call.arg(1))) return false;
  call.setResult(call.arg(0));
  return true;
}

// Accepts an object or null as prototype. Undefined is refused, although a call with no arguments
// gets the more precise message about the argument count.
bool ObjectCreate(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (aArgc < 1) return ReportMoreArgsNeeded(aCx, "Object.create", 1, aArgc);
  JS::Value proto = call.arg(0);
  if (!proto.IsObject() && !proto.IsNull()) {
    return ReportUnexpectedType(aCx, proto, "not an object or null");
  }
  NativeObject* object = NewPlainObjectWithProto(aCx, proto.ToObjectOrNull());
  if (!object) return false;
  RootedValue root(aCx->runtime(), RootKind::Value, JS::ObjectValue(object));
  // An undefined second argument counts as absent. Null does not: it goes on to the conversion to
  // an object and fails there.
  if (call.hasDefined(1) && !DefinePropertiesFromValue(aCx, object, call.arg(1))) return false;
  // Reading the property descriptors may have run script, so the new object is taken from its root
  // and not from the pointer made above.
  call.setResult(root.get());
  return true;
}

bool ObjectIsExtensible(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Value value = call.arg(0);
  // The default is also the answer for a primitive, which has no properties to add:
  // isExtensible(1) is false without any lookup.
  bool extensible = false;
  if (value.IsObject() && !IsExtensibleObject(aCx, value.ToObjectOrNull(), &extensible)) {
    return false;
  }
  call.setResult(JS::BooleanValue(extensible));
  return true;
}

bool ObjectPreventExtensions(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Value value = call.arg(0);
  // A primitive passes through untouched. For an object, a refusal is reported as an error, so
  // script sees a throw and not a false result.
  if (value.IsObject() && !MakeNonExtensibleOrReport(aCx, value.ToObjectOrNull())) return false;
  call.setResult(value);
  return true;
}

namespace {

// Common body of freeze and seal, which differ only in the level passed. Primitives skip the work,
// and the argument itself is the result, so calls can be chained.
bool SetIntegrity(JSContext* aCx, unsigned aArgc, JS::Value* aVp, IntegrityLevel aLevel) {
  NativeCall call{aArgc, aVp};
  JS::Value value = call.arg(0);
  if (value.IsObject() && !SetObjectIntegrityLevel(aCx, value.ToObjectOrNull(), aLevel)) {
    return false;
  }
  call.setResult(value);
  return true;
}

bool TestIntegrity(JSContext* aCx, unsigned aArgc, JS::Value* aVp, IntegrityLevel aLevel) {
  NativeCall call{aArgc, aVp};
  JS::Value value = call.arg(0);
  // Starts as true because a primitive has nothing that could change: isFrozen(1) and isSealed(1)
  // are both true, the opposite of the default in ObjectIsExtensible.
  bool result = true;
  if (value.IsObject() && !TestIntegrityLevel(aCx, value.ToObjectOrNull(), aLevel, &result)) {
    return false;
  }
  call.setResult(JS::BooleanValue(result));
  return true;
}

}  // namespace

bool ObjectFreeze(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return SetIntegrity(aCx, aArgc, aVp, IntegrityLevel::Frozen);
}
bool ObjectSeal(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return SetIntegrity(aCx, aArgc, aVp, IntegrityLevel::Sealed);
}
bool ObjectIsFrozen(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return TestIntegrity(aCx, aArgc, aVp, IntegrityLevel::Frozen);
}
bool ObjectIsSealed(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return TestIntegrity(aCx, aArgc, aVp, IntegrityLevel::Sealed);
}

// The static form converts the object before the key, so a null first argument throws without
// running the key's toString.
bool ObjectHasOwn(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* object = ToObjectArg(aCx, call, 0);
  if (!object) return false;
  RootedValue root(aCx->runtime(), RootKind::Value, JS::ObjectValue(object));
  PropertyKey key;
  if (!ToPropertyKey(aCx, call.arg(1), &key)) return false;
  bool found = false;
  if (!HasOwnProperty(aCx, root.get().ToObjectOrNull(), key, &found)) return false;
  call.setResult(JS::BooleanValue(found));
  return true;
}

// Walks an iterable of key and value pairs and defines each one on a new plain object. The walk is
// done by IterateValues, which calls addEntry for each item; null and undefined are refused before
// any object is made.
bool ObjectFromEntries(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Value iterable = call.arg(0);
  if (iterable.IsNullOrUndefined()) {
    ReportValueError(aCx, JSMSG_NOT_ITERABLE, iterable);
    return false;
  }
  NativeObject* result = NewPlainObjectInRealm(aCx);
  if (!result) return false;
  RootedValue root(aCx->runtime(), RootKind::Value, JS::ObjectValue(result));
  // The callback captures nothing and gets the result's root through the data pointer. That root
  // lives in this frame, so it must outlast the whole iteration, which it does because
  // IterateValues returns first.
  auto addEntry = [](JSContext* aCx2, const JS::Value& aItem, void* aData) -> bool {
    auto* target = static_cast<RootedValue*>(aData);
    // Each item must be an object, so a two-character string such as "ab" is refused even though
    // it can be indexed.
    if (!aItem.IsObject()) {
      ReportValueError(aCx2, JSMSG_INVALID_MAP_ITERABLE, aItem);
      return false;
    }
    RootedValue item(aCx2->runtime(), RootKind::Value, aItem);
    JS::Value key;
    if (!ObjectGet(aCx2, item.get().ToObjectOrNull(), PropertyKey::Int(0), item.get(), &key)) {
      return false;
    }
    // Reading element 1 may run a getter, so the key read from element 0 is rooted first.
    // Conversion of the key waits until both elements are read, an order that script can observe.
    RootedValue keyRoot(aCx2->runtime(), RootKind::Value, key);
    JS::Value value;
    if (!ObjectGet(aCx2, item.get().ToObjectOrNull(), PropertyKey::Int(1), item.get(), &value)) {
      return false;
    }
    RootedValue valueRoot(aCx2->runtime(), RootKind::Value, value);
    PropertyKey propertyKey;
    if (!ToPropertyKey(aCx2, keyRoot.get(), &propertyKey)) return false;
    // Defining replaces an earlier property of the same key, so the last duplicate wins: [["a",
    // 1], ["b", 2], ["a", 3]] gives a = 3 and b = 2. Setters on Object.prototype are not run.
    return DefineDataPropertyById(aCx2, target->get().ToObjectOrNull(), propertyKey,
                                  valueRoot.get(), AttrEnumerate);
  };
  if (!IterateValues(aCx, iterable, addEntry, &root)) return false;
  call.setResult(root.get());
  return true;
}

// Object.groupBy(items, callback): a null-prototype object from each callback result (as a
// property key) to an array of the items that gave it, groups in order of first appearance.
bool ObjectGroupBy(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Value items = call.arg(0);
  if (items.IsNullOrUndefined()) {
    ReportValueError(aCx, JSMSG_NOT_ITERABLE, items);
    return false;
  }
  JS::Value callback = call.arg(1);
  // The callback is checked before iteration starts, so a bad callback fails even for an empty
  // iterable, and no iterator is opened.
  if (!IsCallable(callback)) {
    ReportValueError(aCx, JSMSG_NOT_FUNCTION, callback);
    return false;
  }
  NativeObject* groups = NewPlainObjectWithProto(aCx, nullptr);
  if (!groups) return false;
  RootedValue groupsRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(groups));
  RootedValue callbackRoot(aCx->runtime(), RootKind::Value, callback);
  // Everything the step needs from this frame travels in here, since the lambda captures nothing.
  // The roots are referred to by pointer, so the step reads their current contents at each use.
  struct State {
    RootedValue* groups;
    RootedValue* callback;
    // A double keeps counting exactly far beyond the 32-bit range, so the index handed to the
    // callback does not wrap on a very long iteration.
    double index;
  } state{&groupsRoot, &callbackRoot, 0};
  // Runs once per item: call the callback, turn its result into a key, find or create the group,
  // append. With items 1, 2, 3 and a callback giving "odd" or "even", 1 creates odd, 2 creates
  // even, and 3 finds odd with length 1 and lands at index 1, leaving odd = [1, 3].
  auto step = [](JSContext* aCx2, const JS::Value& aItem, void* aData) -> bool {
    auto* s = static_cast<State*>(aData);
    // The callback and the key conversion can both run script, and the item is needed after them
    // for the append, so it is rooted before either.
    RootedValue item(aCx2->runtime(), RootKind::Value, aItem);
    JS::Value args[2] = {aItem, NumberValue(s->index)};
    s->index += 1;
    JS::Value keyValue;
    if (!CallObject(aCx2, s->callback->get().ToObjectOrNull(), JS::UndefinedValue(), args, 2,
                    &keyValue)) {
      return false;
    }
    PropertyKey key;
    if (!ToPropertyKey(aCx2, keyValue, &key)) return false;
    // Fetched only after the callback and key conversion, which may collect. After the array is
    // created below, the root is read once more for the same reason.
    JSObject* target = s->groups->get().ToObjectOrNull();
    JS::Value list;
    bool found = false;
    if (!GetOwnPropertyWithoutEffects(aCx2, target, key, &list, &found)) found = false;
    if (!found) {
      JSObject* array = NewArrayFromValues(aCx2, nullptr, 0);
      if (!array) return false;
      list = JS::ObjectValue(array);
      if (!DefineDataPropertyById(aCx2, s->groups->get().ToObjectOrNull(), key, list,
                                  AttrEnumerate)) {
        return false;
      }
    }
    NativeObject* array = list.ToObjectOrNull()->asNative();
    // The array's current length is the next free index, so items keep the order in which they
    // were iterated.
    return DefineDataElement(aCx2, array, ArrayLength(array), item.get(), AttrEnumerate);
  };
  if (!IterateValues(aCx, items, step, &state)) return false;
  call.setResult(groupsRoot.get());
  return true;
}

// ---- Object.assign ---------------------------------------------------------------------------

namespace {

// Whether a source may be copied by reading its own shape: a native object of the plain class
// whose properties are all plain data properties and that has no indexed properties.
bool IsPlainDataSource(JSObject* aSource) {
  if (!aSource->isNative() || aSource->getClass() != &PlainObjectClass) return false;
  NativeObject* source = aSource->asNative();
  if (source->getDenseInitializedLength() != 0) return false;
  return !source->shape()->hasObjectFlag(kObjectFlagIndexed) &&
         !source->shape()->hasObjectFlag(kObjectFlagHasNonWritableOrAccessor);
}

// The generic path: [[OwnPropertyKeys]], then [[GetOwnProperty]], [[Get]] and [[Set]] per key.
bool AssignGeneric(JSContext* aCx, RootedValue& aTarget, JSObject* aSource) {
  RootedValue source(aCx->runtime(), RootKind::Value, JS::ObjectValue(aSource));
  PropertyKeyVector keys;
  // Hidden keys are listed too, because a getter or setter run for an earlier key may change which
  // properties are enumerable by the time their turn comes.
  uint32_t flags = kCollectOwnOnly | kCollectHidden | kCollectSymbols;
  if (!CollectPropertyKeys(aCx, aSource, flags, &keys)) return false;
  for (size_t i = 0; i < keys.Length(); ++i) {
    bool enumerable = false;
    if (!IsOwnPropertyEnumerable(aCx, source.get().ToObjectOrNull(), keys[i], &enumerable)) {
      return false;
    }
    if (!enumerable) continue;
    JS::Value value;
    if (!ObjectGet(aCx, source.get().ToObjectOrNull(), keys[i], source.get(), &value)) {
      return false;
    }
    ObjectOpResult result;
    // The target is also the receiver, so its setters run with it as this. This is an assignment,
    // in contrast to ObjectFromEntries, which defines.
    if (!ObjectSet(aCx, aTarget.get().ToObjectOrNull(), keys[i], value, aTarget.get(), &result)) {
      return false;
    }
    // The write can be refused without an exception, for instance on a frozen target.
    // Object.assign must throw then, so the refusal is turned into an error here.
    if (!result.ok()) {
      return ReportPropertyOpFailure(aCx, aTarget.get().ToObjectOrNull(), keys[i],
                                     result.failureCode());
    }
  }
  return true;
}

// The shape path for a plain data source: the keys and values are read from the source's own
// properties without running code; each is then written with [[Set]] (the target may run
// setters, so the values are snapshotted first).
bool AssignFromPlainSource(JSContext* aCx, RootedValue& aTarget, JSObject* aSource) {
  RootedValue source(aCx->runtime(), RootKind::Value, JS::ObjectValue(aSource));
  PropertyKeyVector keys;
  // Without the hidden flag only enumerable keys are listed, so this path needs no check per key.
  uint32_t flags = kCollectOwnOnly | kCollectSymbols;
  if (!CollectPropertyKeys(aCx, aSource, flags, &keys)) return false;
  RootedValueVector values(aCx);
  for (size_t i = 0; i < keys.Length(); ++i) {
    JS::Value value;
    if (!NativeGetPropertyNoGC(source.get().ToObjectOrNull()->asNative(), keys[i], &value)) {
      // Falling back is possible here because nothing has been written yet: all reads finish
      // before the first write. The generic path then starts over with its own key list, so no
      // property is copied twice.
      return AssignGeneric(aCx, aTarget, source.get().ToObjectOrNull());
    }
    if (!values.append(value)) return false;
  }
  for (size_t i = 0; i < keys.Length(); ++i) {
    ObjectOpResult result;
    if (!ObjectSet(aCx, aTarget.get().ToObjectOrNull(), keys[i], values[i], aTarget.get(),
                   &result)) {
      return false;
    }
    if (!result.ok()) {
      return ReportPropertyOpFailure(aCx, aTarget.get().ToObjectOrNull(), keys[i],
                                     result.failureCode());
    }
  }
  return true;
}

}  // namespace

// Chooses between the two copy paths; AssignTier::Generic forces the slow one whatever the source
// looks like. The target is rooted once here and passed by reference, so both paths see its
// current address through setters and collections.
bool AssignProperties(JSContext* aCx, JSObject* aTarget, JSObject* aSource, AssignTier aTier) {
  RootedValue target(aCx->runtime(), RootKind::Value, JS::ObjectValue(aTarget));
  if (aTier != AssignTier::Generic && IsPlainDataSource(aSource)) {
    return AssignFromPlainSource(aCx, target, aSource);
  }
  return AssignGeneric(aCx, target, aSource);
}

// Copies the sources from left to right, so a later one overwrites an earlier one. If a source
// fails, what was copied before it stays on the target.
bool ObjectAssign(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* target = ToObjectArg(aCx, call, 0);
  if (!target) return false;
  RootedValue root(aCx->runtime(), RootKind::Value, JS::ObjectValue(target));
  for (unsigned i = 1; i < aArgc; ++i) {
    JS::Value sourceValue = call.arg(i);
    // Null and undefined sources are skipped, not refused. Other primitives are wrapped, so a
    // source "ab" contributes the properties 0 and 1.
    if (sourceValue.IsNullOrUndefined()) continue;
    JSObject* source = ConvertValueToObject(aCx, sourceValue);
    if (!source) return false;
    if (!AssignProperties(aCx, root.get().ToObjectOrNull(), source, AssignTier::Fast)) {
      return false;
    }
  }
  call.setResult(root.get());
  return true;
}

// ---- Object.prototype ------------------------------------------------------------------------

bool PropertyIsEnumerableNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Value thisv = call.thisv();
  JS::Value keyValue = call.arg(0);
  if (thisv.IsObject() && !keyValue.IsObject() && thisv.ToObjectOrNull()->isNative()) {
    PropertyKey key;
    bool converted = false;
    // Only non-negative integers become integer keys here. A negative one such as -1 has to be a
    // string key, which is left to the general conversion.
    if (keyValue.IsInt32() && keyValue.ToInt32() >= 0) {
      key = PropertyKey::Int(uint32_t(keyValue.ToInt32()));
      converted = true;
    } else if (keyValue.IsSymbol()) {
      key = PropertyKey::Symbol(keyValue.ToSymbol());
      converted = true;
    } else if (keyValue.IsString()) {
      JSAtom* atom = AtomizeString(aCx, keyValue.ToString());
      if (atom) {
        key = PropertyKey::FromAtom(atom);
        converted = true;
      } else {
        // The general path below converts the key again and reports any failure itself, so the
        // exception left by this attempt is cleared; otherwise it would still be pending during a
        // call that may succeed.
        aCx->ClearExceptionIfThrowing();
      }
    }
    if (converted) {
      PropertyResult prop;
      // A true return means that the lookup gave a definite answer, which includes absence: none
      // of the kinds below then match and the result is false. If it could not decide, control
      // goes on to the general path.
      if (NativeLookupOwnPropertyPure(aCx, thisv.ToObjectOrNull()->asNative(), key, &prop)) {
        bool enumerable = false;
        // Elements stored this way carry no attributes of their own and count as enumerable; only
        // a named property has its flag consulted.
        if (prop.kind == PropertyResult::Kind::Dense ||
            prop.kind == PropertyResult::Kind::IndexedElement) {
          enumerable = true;
        } else if (prop.kind == PropertyResult::Kind::NativeProperty) {
          enumerable = prop.info.enumerable();
        }
        call.setResult(JS::BooleanValue(enumerable));
        return true;
      }
    }
  }
  PropertyKey key;
  // As in ObjectProtoHasOwnProperty, the key is converted before this, so the key's toString runs
  // even if this turns out to be null.
  if (!ToPropertyKey(aCx, keyValue, &key)) return false;
  JSObject* object = ConvertValueToObject(aCx, call.thisv());
  if (!object) return false;
  bool enumerable = false;
  if (!IsOwnPropertyEnumerable(aCx, object, key, &enumerable)) return false;
  call.setResult(JS::BooleanValue(enumerable));
  return true;
}

bool ObjectProtoToLocaleString(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Value thisv = call.thisv();
  // The object is used only to look up toString. The call below passes the original this, so a
  // strict toString on a number's prototype receives the number and not a wrapper.
  JSObject* object = ConvertValueToObject(aCx, thisv);
  if (!object) return false;
  JS::Value method;
  PropertyKey key = PropertyKey::NonIntAtom(aCx->runtime()->commonNames[cn::toString]);
  if (!GetPropertyOfObject(aCx, object, key, &method)) return false;
  if (!IsCallable(method)) {
    ReportValueError(aCx, JSMSG_NOT_FUNCTION, method);
    return false;
  }
  JS::Value result;
  if (!CallObject(aCx, method.ToObjectOrNull(), thisv, nullptr, 0, &result)) return false;
  call.setResult(result);
  return true;
}

namespace {

// Shared body of __defineGetter__ and __defineSetter__. The function is checked before the key is
// converted, so a bad accessor fails without running the key's toString.
bool DefineLegacyAccessor(JSContext* aCx, unsigned aArgc, JS::Value* aVp, bool aGetter) {
  NativeCall call{aArgc, aVp};
  JSObject* object = ConvertValueToObject(aCx, call.thisv());
  if (!object) return false;
  RootedValue root(aCx->runtime(), RootKind::Value, JS::ObjectValue(object));
  JS::Value function = call.arg(1);
  if (!IsCallable(function)) {
    return ReportErrorNumberASCII(aCx, JSMSG_BAD_GET_SET_FIELD, aGetter ? "getter" : "setter");
  }
  PropertyKey key;
  if (!ToPropertyKey(aCx, call.arg(0), &key)) return false;
  PropertyDescriptor desc;
  // Only one accessor half is marked as given, so defining a setter on a key that already has a
  // getter keeps that getter. The property ends up enumerable and configurable in either case.
  desc.hasEnumerable = desc.enumerable = true;
  desc.hasConfigurable = desc.configurable = true;
  if (aGetter) {
    desc.hasGetter = true;
    desc.getter = function.ToObjectOrNull();
  } else {
    desc.hasSetter = true;
    desc.setter = function.ToObjectOrNull();
  }
  if (!DefinePropertyOrReport(aCx, root.get().ToObjectOrNull(), key, desc)) return false;
  call.setResult(JS::UndefinedValue());
  return true;
}

// Walks from this up the prototype chain and stops at the first object that owns the key. The
// nearest property decides even if it is no accessor: an own data property x hides an inherited
// getter x, and the result is undefined.
bool LookupLegacyAccessor(JSContext* aCx, unsigned aArgc, JS::Value* aVp, bool aGetter) {
  NativeCall call{aArgc, aVp};
  JSObject* object = ConvertValueToObject(aCx, call.thisv());
  if (!object) return false;
  RootedValue root(aCx->runtime(), RootKind::Value, JS::ObjectValue(object));
  PropertyKey key;
  if (!ToPropertyKey(aCx, call.arg(0), &key)) return false;
  JSObject* current = root.get().ToObjectOrNull();
  // The cursor is a root because each step may run a proxy trap. It becomes null after the last
  // object, which ends the loop.
  RootedValue cursor(aCx->runtime(), RootKind::Value, JS::ObjectValue(current));
  while (cursor.get().IsObject()) {
    PropertyDescriptor desc;
    bool found = false;
    if (!GetOwnPropertyDescriptorById(aCx, cursor.get().ToObjectOrNull(), key, &desc, &found)) {
      return false;
    }
    if (found) {
      JSObject* accessor = nullptr;
      // Only the half asked for is returned. If the property has just a setter, __lookupGetter__
      // gives undefined and does not search further up.
      if (desc.isAccessorDescriptor()) accessor = aGetter ? desc.getter : desc.setter;
      call.setResult(accessor ? JS::ObjectValue(accessor) : JS::UndefinedValue());
      return true;
    }
    JSObject* proto = nullptr;
    if (!GetPrototypeOfObject(aCx, cursor.get().ToObjectOrNull(), &proto)) return false;
    cursor.set(proto ? JS::ObjectValue(proto) : JS::NullValue());
  }
  call.setResult(JS::UndefinedValue());
  return true;
}

}  // namespace

bool ObjectDefineGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return DefineLegacyAccessor(aCx, aArgc, aVp, true);
}
bool ObjectDefineSetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return DefineLegacyAccessor(aCx, aArgc, aVp, false);
}
bool ObjectLookupGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return LookupLegacyAccessor(aCx, aArgc, aVp, true);
}
bool ObjectLookupSetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return LookupLegacyAccessor(aCx, aArgc, aVp, false);
}

// The read side of __proto__, with the same result as Object.getPrototypeOf but applied to this.
bool ObjectProtoGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* object = ConvertValueToObject(aCx, call.thisv());
  if (!object) return false;
  JSObject* proto = nullptr;
  if (!GetPrototypeOfObject(aCx, object, &proto)) return false;
  call.setResult(proto ? JS::ObjectValue(proto) : JS::NullValue());
  return true;
}

// The write side of __proto__ is more lenient than Object.setPrototypeOf: a value that is neither
// object nor null is silently ignored, so o.__proto__ = 5 changes nothing. Only a null or
// undefined this, or a refused change, gives an error.
bool ObjectProtoSetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Value thisv = call.thisv();
  if (thisv.IsNullOrUndefined()) return ReportIncompatibleMethod(aCx, aVp);
  call.setResult(JS::UndefinedValue());
  JS::Value proto = call.arg(0);
  if (!thisv.IsObject() || (!proto.IsObject() && !proto.IsNull())) return true;
  return SetPrototypeOrReport(aCx, thisv.ToObjectOrNull(), proto.ToObjectOrNull());
}

}  // namespace js

// ---- Object source text --------------------------------------------------------------------

namespace js {

namespace {

// The objects whose source text is being made, outermost first (a cycle gives "{}").
std::vector<JSObject*>& SourceCycleList() {
  // The list persists between calls and must be empty when no source text is being made:
  // ObjectToSourceText takes an empty list as the sign that it is the outermost call.
  static std::vector<JSObject*> sList;
  return sList;
}

bool AppendChars(StringBuilder& aOut, const std::u16string& aText) {
  return aOut.Append(aText.data(), aText.size());
}

// Copies the string unit by unit using its length, so embedded null characters survive and
// surrogate pairs stay as two units.
std::u16string LinearText(const JSString* aString) {
  std::u16string text;
  for (uint32_t i = 0; i < aString->Length(); ++i) text.push_back(aString->CharAt(i));
  return text;
}

// aText in aQuote quotes, with the escapes of string literals.
std::u16string QuotedText(const std::u16string& aText, char16_t aQuote) {
  static const char kHex[] = "0123456789ABCDEF";
  std::u16string out(1, aQuote);
  for (char16_t c : aText) {
    switch (c) {
      case '\\':
        out += u"\\\\";
        continue;
      case '\n':
        out += u"\\n";
        continue;
      case '\r':
        out += u"\\r";
        continue;
      case '\t':
        out += u"\\t";
        continue;
      case '\b':
        out += u"\\b";
        continue;
      case '\f':
        out += u"\\f";
        continue;
      case '\v':
        out += u"\\v";
        continue;
      default:
        break;
    }
    // Only the quote that surrounds the text is escaped: it's becomes 'it\'s' in single quotes but
    // stays "it's" in double quotes.
    if (c == aQuote) {
      out += u'\\';
      out += c;
    } else if (c < 0x20 || (c >= 0x7F && c < 0x100)) {
      out += u"\\x";
      out += char16_t(kHex[c >> 4]);
      out += char16_t(kHex[c & 15]);
    } else if (c >= 0x100) {
      out += u"\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += char16_t(kHex[(c >> shift) & 15]);
    } else {
      out += c;
    }
  }
  out += aQuote;
  return out;
}

// Tests for ASCII identifiers only. A key that fails, such as the empty string, "1a" or a name
// with an accented letter, is merely quoted by the caller, so a strict answer costs nothing but
// quotes.
bool IsIdentifierText(const std::u16string& aText) {
  if (aText.empty()) return false;
  for (size_t i = 0; i < aText.size(); ++i) {
    char16_t c = aText[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    bool digit = c >= '0' && c <= '9';
    if (!(letter || (i > 0 && digit))) return false;
  }
  return true;
}

bool ObjectToSourceText(JSContext* aCx, JSObject* aObject, std::u16string* aOut);

// The source form of a value, as nested property values show it.
bool ValueToSourceText(JSContext* aCx, const JS::Value& aValue, std::u16string* aOut) {
  if (aValue.IsUndefined()) {
    *aOut = u"(void 0)";
    return true;
  }
  if (aValue.IsString()) {
    *aOut = QuotedText(LinearText(aValue.ToString()), u'"');
    return true;
  }
  if (aValue.IsSymbol()) {
    JSAtom* description = SymbolDescription(aValue.ToSymbol());
    *aOut = u"Symbol(";
    // A symbol without a description gives Symbol(), which differs from one with an empty
    // description, Symbol("").
    if (description) *aOut += QuotedText(LinearText(description), u'"');
    *aOut += u")";
    return true;
  }
  // Needs its own case because ordinary number conversion turns negative zero into "0" and loses
  // the sign.
  if (aValue.IsDouble() && aValue.ToDouble() == 0 && signbit(aValue.ToDouble())) {
    *aOut = u"-0";
    return true;
  }
  if (!aValue.IsObject()) {
    JSString* text = ConvertValueToString(aCx, aValue);
    if (!text) return false;
    *aOut = LinearText(text);
    // String conversion of a BigInt leaves off the suffix, so 5n would come back as the number 5
    // without this.
    if (aValue.IsBigInt()) *aOut += u"n";
    return true;
  }
  JSObject* object = aValue.ToObjectOrNull();
  if (IsFunctionObject(object)) {
    JSString* text = FunctionToSourceText(aCx, object, true);
    if (!text) return false;
    *aOut = LinearText(text);
    return true;
  }
  if (IsArrayClass(object->getClass())) {
    // Reading an element can run a getter, so the array is rooted and read from the root on each
    // turn.
    Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, aValue);
    NativeObject* array = object->asNative();
    uint32_t length = ArrayLength(array);
    *aOut = u"[";
    for (uint32_t i = 0; i < length; ++i) {
      if (i) *aOut += u", ";
      JS::Value element;
      // This is an ordinary property read, so a hole with nothing inherited comes out as
      // undefined: [1, , 2] gives [1, (void 0), 2].
      if (!ObjectGet(aCx, root.get().ToObjectOrNull(), PropertyKey::Int(i), root.get(), &element)) {
        return false;
      }
      std::u16string text;
      if (!ValueToSourceText(aCx, element, &text)) return false;
      *aOut += text;
    }
    *aOut += u"]";
    return true;
  }
  return ObjectToSourceText(aCx, object, aOut);
}

// Tells AppendPropertySource which syntax to use. Normal gives key:value, while the other three
// try the shorthand forms first.
enum class PropertyKind { Getter, Setter, Method, Normal };

// Where the parameter list starts in a function's text (npos when it cannot be found), after
// the optional parentheses, "async", "function" or "get"/"set", "*" and the name.
size_t FindParameterList(std::u16string* aText) {
  std::u16string& t = *aText;
  if (t.empty()) return std::u16string::npos;
  size_t s = 0;
  size_t e = t.size();
  if (t[0] == '(' && t[e - 1] == ')') {
    ++s;
    --e;
  }
  auto startsWith = [&](const char16_t* aWord, size_t aLength) {
    return e - s >= aLength && t.compare(s, aLength, aWord) == 0;
  };
  if (startsWith(u"async", 5)) s += 5;
  while (s < e && t[s] == ' ') ++s;
  if (startsWith(u"function", 8)) {
    s += 8;
  } else if (startsWith(u"get", 3) || startsWith(u"set", 3)) {
    s += 3;
  }
  while (s < e && t[s] == ' ') ++s;
  if (s < e && t[s] == '*') ++s;
  while (s < e && t[s] == ' ') ++s;
  // A computed name may contain parentheses, as in [f()](a), so the search jumps past the closing
  // bracket first. Anything but a parenthesis after it means the text has an unexpected form.
  if (s < e && t[s] == '[') {
    size_t close = t.find(u']', s);
    if (close == std::u16string::npos || close >= e) return std::u16string::npos;
    s = close + 1;
    while (s < e && t[s] == ' ') ++s;
    if (s >= e || t[s] != '(') return std::u16string::npos;
  } else {
    size_t open = t.find(u'(', s);
    if (open == std::u16string::npos || open >= e) return std::u16string::npos;
    s = open;
  }
  // Cuts off the outer closing parenthesis. This comes after every npos return, so a caller that
  // gets npos still has the whole text for its key:value fallback.
  t.resize(e);
  return s;
}

// Adds one property to aOut in one of three forms: the function's text as it stands, a shorthand
// rebuilt around the key, or key:value. aFirst is shared by all calls for one object and decides
// whether a comma is needed.
bool AppendPropertySource(JSContext* aCx, std::u16string* aOut, bool* aFirst, PropertyKey aKey,
                          const JS::Value& aValue, PropertyKind aKind) {
  Rooted<JS::Value> value(aCx->runtime(), RootKind::Value, aValue);
  std::u16string key;
  if (aKey.isSymbol()) {
    if (!ValueToSourceText(aCx, JS::SymbolValue(aKey.toSymbol()), &key)) return false;
  } else if (aKey.isInt()) {
    JSString* text = MakeIndexString(aCx, aKey.toInt());
    if (!text) return false;
    key = LinearText(text);
  } else {
    key = LinearText(aKey.toAtom());
    // Quoting changes key itself, so the comparison with the function's name further down fails
    // for such a key and the shorthand is rebuilt with the quoted form.
    if (!IsIdentifierText(key)) key = QuotedText(key, u'\'');
  }
  std::u16string valueText;
  if (!ValueToSourceText(aCx, value.get(), &valueText)) return false;
  // The separator is added only after the key and value texts were made, so a failure above leaves
  // aOut as it was.
  if (!*aFirst) *aOut += u", ";
  *aFirst = false;
  // A symbol key has to be a computed name, for example [Symbol("d")], as its text alone would not
  // be a valid property name.
  std::u16string keyPart = aKey.isSymbol() ? u"[" + key + u"]" : key;
  if (aKind != PropertyKind::Normal && value.get().IsObject() &&
      IsFunctionObject(value.get().ToObjectOrNull())) {
    JSObject* function = value.get().ToObjectOrNull();
    uint16_t kind = FunctionKind(function);
    uint16_t flags = FunctionFlags(function);
    bool matchingKind = aKind == PropertyKind::Method ||
                        (aKind == PropertyKind::Getter && kind == fnflags::kGetter) ||
                        (aKind == PropertyKind::Setter && kind == fnflags::kSetter);
    JSAtom* name = FunctionAtom(function);
    // The text is used whole only if the function's kind fits the property and its own name equals
    // the key, since it then already contains the right name. A function stored under another key
    // would show the wrong one, so it goes through the rebuild below.
    if (matchingKind && !(aKind != PropertyKind::Method && (flags & 0x400)) && !(flags & 0x1800) &&
        name && LinearText(name) == key) {
      *aOut += valueText;
      return true;
    }
    size_t params = FindParameterList(&valueText);
    if (params != std::u16string::npos) {
      if (aKind == PropertyKind::Getter) *aOut += u"get ";
      if (aKind == PropertyKind::Setter) *aOut += u"set ";
      if (aKind == PropertyKind::Method) {
        BaseScript* script = FunctionScript(function);
        (void)script;
        if (FunctionIsInterpreted(function)) {
          std::u16string whole;
          JSString* text = FunctionToSourceText(aCx, function, true);
          if (!text) return false;
          whole = LinearText(text);
          // FindParameterList drops whatever stands before the parameters, so async and the
          // generator star have to be restored. A star counts only when it comes before the first
          // parenthesis; a later one may belong to a default value or the body.
          if (whole.compare(0, 5, u"async") == 0) *aOut += u"async ";
          size_t star = whole.find(u'*');
          if (star != std::u16string::npos && star < whole.find(u'(')) *aOut += u"*";
        }
      }
      *aOut += keyPart;
      *aOut += valueText.substr(params);
      return true;
    }
  }
  *aOut += keyPart + u":" + valueText;
  return true;
}

// Lists the enumerable own properties, string and symbol keys alike, between braces. For {a: {b:
// 1}} the inner call finds the list non-empty and gives {b:1}, and the outer one adds the key and
// parentheses: ({a:{b:1}}).
bool ObjectToSourceText(JSContext* aCx, JSObject* aObject, std::u16string* aOut) {
  std::vector<JSObject*>& cycle = SourceCycleList();
  // Must be read before aObject is pushed, because afterwards the list is no longer empty for
  // anyone.
  bool outermost = cycle.empty();
  for (JSObject* seen : cycle) {
    if (seen == aObject) {
      *aOut = u"{}";
      return true;
    }
  }
  cycle.push_back(aObject);
  // Removes this object on every way out, including the failing returns in the loop. An entry left
  // behind would make a later call believe it is nested and drop its parentheses.
  struct Leave {
    std::vector<JSObject*>& list;
    ~Leave() { list.pop_back(); }
  } leave{cycle};
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(aObject));
  // The outermost text gets parentheses so that it reads as an expression; a bare brace at the
  // start of a statement would open a block.
  std::u16string out = outermost ? u"({" : u"{";
  PropertyKeyVector keys;
  if (!CollectPropertyKeys(aCx, aObject, kCollectOwnOnly | kCollectSymbols, &keys)) return false;
  bool first = true;
  for (size_t i = 0; i < keys.Length(); ++i) {
    PropertyDescriptor desc;
    bool found = false;
    if (!GetOwnPropertyDescriptorById(aCx, root.get().ToObjectOrNull(), keys[i], &desc, &found)) {
      return false;
    }
    if (!found) continue;
    if (desc.isAccessorDescriptor()) {
      // Writing the getter's text may allocate and collect, so the setter is rooted before that.
      // An accessor pair gives two entries under the same key, first get and then set.
      Rooted<JS::Value> setter(aCx->runtime(), RootKind::Value,
                               desc.setter ? JS::ObjectValue(desc.setter) : JS::NullValue());
      if (desc.getter &&
          !AppendPropertySource(aCx, &out, &first, keys[i], JS::ObjectValue(desc.getter),
                                PropertyKind::Getter)) {
        return false;
      }
      if (setter.get().IsObject() &&
          !AppendPropertySource(aCx, &out, &first, keys[i], setter.get(), PropertyKind::Setter)) {
        return false;
      }
      continue;
    }
    PropertyKind kind = PropertyKind::Normal;
    if (desc.value.IsObject() && IsFunctionObject(desc.value.ToObjectOrNull())) {
      uint16_t fk = FunctionKind(desc.value.ToObjectOrNull());
      // Methods and class constructors ask for the shorthand treatment. Other functions, including
      // ones written as f: function() {}, keep the key:value form.
      if (fk == fnflags::kMethod || fk == fnflags::kClassConstructor) kind = PropertyKind::Method;
    }
    if (!AppendPropertySource(aCx, &out, &first, keys[i], desc.value, kind)) return false;
  }
  out += outermost ? u"})" : u"}";
  *aOut = out;
  return true;
}

}  // namespace

// Builds the text in an ordinary buffer and only then copies it into an engine string. Returns
// null when either step fails.
JSString* ObjectToSource(JSContext* aCx, JSObject* aObject) {
  std::u16string text;
  if (!ObjectToSourceText(aCx, aObject, &text)) return nullptr;
  StringBuilder builder(aCx);
  if (!AppendChars(builder, text)) return nullptr;
  return builder.FinishString();
}

// Converts this first, so calling it on a number describes the wrapper object, and null or
// undefined fails in the conversion.
bool ObjectProtoToSource(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* object = ConvertValueToObject(aCx, call.thisv());
  if (!object) return false;
  JSString* text = ObjectToSource(aCx, object);
  if (!text) return false;
  call.setResult(JS::StringValue(text));
  return true;
}

}  // namespace js
