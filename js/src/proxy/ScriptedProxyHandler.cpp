/*
 * Runs the operations of script-created proxies by calling trap functions found on a handler
 * object, and checks what the traps answer against the real state of the target. A trapped
 * operation gets handler, target and trap from PrepareTrap, goes straight to the target when there
 * is no trap, and otherwise calls the trap and then inspects the target. The target is the proxy's
 * private value; the handler and two capability bits sit in its reserved slots. Creation fills
 * these, and revocation nulls the target and the handler. Broken rules throw, while a trap's plain
 * refusal is recorded in the operation result.
 */
#include "js/src/proxy/ScriptedProxyHandler.h"

#include "js/src/builtin/Array.h"
#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/ObjectOperations.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/ObjectCreation.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

const char ScriptedProxyHandler::family = 0;
// One instance can serve the scripted proxies because what differs between them is stored in the
// proxies themselves.
const ScriptedProxyHandler ScriptedProxyHandler::singleton;

namespace {

using RootedValue = Rooted<JS::Value>;

// Holds the handler object, or null once the proxy is revoked.
constexpr uint32_t kHandlerSlot = 0;
// An int32 worked out once at creation. Revocation leaves it alone, so a revoked proxy still
// answers isCallable and isConstructor as before.
constexpr uint32_t kCallableBitsSlot = 1;
// A target that can be both called and constructed stores 3, one that can only be called stores 1,
// and a plain object stores 0.
constexpr int32_t kTargetCallable = 1 << 0;
constexpr int32_t kTargetConstructor = 1 << 1;
// Limits the arguments of call and construct as well as the length of the list an ownKeys trap
// returns.
constexpr uint32_t kMaxTrapArguments = 500000;

bool ToBoolean(const JS::Value& aValue) {
  if (aValue.IsBoolean()) return aValue.ToBoolean();
  if (aValue.IsInt32()) return aValue.ToInt32() != 0;
  if (aValue.IsNullOrUndefined()) return false;
  if (aValue.IsDouble()) {
    double d = aValue.ToDouble();
    // The self-comparison fails only for NaN, so NaN, 0 and -0 give false while 0.5 gives true.
    return d == d && d != 0;
  }
  if (aValue.IsSymbol()) return true;
  return ConvertValueToBooleanSlow(aValue);
}

JSAtom* Name(JSContext* aCx, uint32_t aIndex) { return aCx->runtime()->commonNames[aIndex]; }

// Callers return the result directly as their own failure. If the key cannot be turned into text,
// the function stops with that failure instead of the requested message.
bool ReportKeyError(JSContext* aCx, unsigned aNumber, PropertyKey aKey,
                    const char* aDetail = nullptr) {
  EngineVector<char, 64> text;
  if (!KeyToMessageText(aCx, aKey, &text)) return false;
  if (aDetail) return ReportErrorNumberUTF8(aCx, aNumber, text.Begin(), aDetail);
  return ReportErrorNumberUTF8(aCx, aNumber, text.Begin());
}

// Steps 1 to 3 shared by the traps: the handler object (revoked: an error), the target and the
// trap (undefined when the handler has none).
bool PrepareTrap(JSContext* aCx, ProxyObject* aProxy, uint32_t aName, JSObject** aHandler,
                 JSObject** aTarget, JS::Value* aTrap) {
  JSObject* handler = ScriptedProxyHandlerObject(aProxy);
  // An empty handler slot is the sign of revocation; RevokeScriptedProxy clears it together with
  // the target.
  if (!handler) return ReportErrorNumberASCII(aCx, JSMSG_PROXY_REVOKED);
  *aHandler = handler;
  *aTarget = aProxy->target();
  // Handler and target are read before this lookup because a getter on the handler can run script
  // and even revoke this proxy; the operation goes on with the pair it started with.
  return FetchProxyTrap(aCx, handler, Name(aCx, aName), aTrap);
}

// Calls the trap with the handler object as its this value. The buffer holds four values, which
// the set trap fills completely (target, key, value, receiver); a trap with more arguments needs a
// larger one.
bool CallTrap(JSContext* aCx, const JS::Value& aTrap, JSObject* aHandler,
              std::initializer_list<JS::Value> aArgs, JS::Value* aResult) {
  JS::Value args[4];
  uint32_t count = 0;
  for (const JS::Value& arg : aArgs) args[count++] = arg;
  return CallObject(aCx, aTrap.ToObjectOrNull(), JS::ObjectValue(aHandler), args, count, aResult);
}

bool KeyValue(JSContext* aCx, PropertyKey aKey, JS::Value* aValue) {
  return PropertyKeyToValue(aCx, aKey, aValue);
}

bool PreventExtensionsOf(JSContext* aCx, JSObject* aObject, ObjectOpResult* aResult) {
  return MakeNonExtensible(aCx, aObject, aResult);
}

}  // namespace

JSObject* ScriptedProxyHandlerObject(ProxyObject* aProxy) {
  return aProxy->reservedSlot(kHandlerSlot).ToObjectOrNull();
}

// Looks the trap up with an ordinary property get, so inherited traps count and getters run. A
// value that is neither missing nor callable is an error, not a missing trap.
bool FetchProxyTrap(JSContext* aCx, JSObject* aHandler, JSAtom* aName, JS::Value* aTrap) {
  JS::Value trap;
  if (!ObjectGet(aCx, aHandler, PropertyKey::NonIntAtom(aName), JS::ObjectValue(aHandler),
                 &trap)) {
    return false;
  }
  // Null is turned into undefined here, so callers need to test for one value only.
  if (trap.IsNullOrUndefined()) {
    *aTrap = JS::UndefinedValue();
    return true;
  }
  if (!IsCallable(trap)) {
    EngineVector<char, 64> text;
    if (!KeyToMessageText(aCx, PropertyKey::NonIntAtom(aName), &text)) return false;
    return ReportErrorNumberUTF8(aCx, JSMSG_BAD_TRAP, text.Begin());
  }
  *aTrap = trap;
  return true;
}

// Decides whether a property described by aDesc could stand for, or be applied to, the current
// one. The verdict is not the return value, which is true on every path, but *aDetail: null means
// compatible, otherwise it is the explanation for the error message. Callers must test both.
bool CheckCompatibleDescriptor(JSContext*, bool aExtensible, const PropertyDescriptor& aDesc,
                               const PropertyDescriptor* aCurrent, const char** aDetail) {
  *aDetail = nullptr;
  // Without a current property the description amounts to a new one, which only an extensible
  // target could gain.
  if (!aCurrent) {
    if (!aExtensible) *aDetail = "proxy can't report an extensible object as non-extensible";
    return true;
  }
  const PropertyDescriptor& current = *aCurrent;
  // A description with no fields asks for nothing, so it fits whatever is there.
  if (!aDesc.hasValue && !aDesc.hasWritable && !aDesc.hasGetter && !aDesc.hasSetter &&
      !aDesc.hasEnumerable && !aDesc.hasConfigurable) {
    return true;
  }
  if (!current.configurable) {
    if (aDesc.hasConfigurable && aDesc.configurable) {
      *aDetail = "proxy can't report an existing non-configurable property as configurable";
      return true;
    }
    if (aDesc.hasEnumerable && aDesc.enumerable != current.enumerable) {
      *aDetail =
          "proxy can't report a different 'enumerable' from target when target is not "
          "configurable";
      return true;
    }
  }
  // With neither data nor accessor fields, only enumerable and configurable could conflict, and
  // those have been checked.
  if (!aDesc.isDataDescriptor() && !aDesc.isAccessorDescriptor()) return true;
  // Changing between data and accessor property is possible only while the property is
  // configurable.
  if (aDesc.isDataDescriptor() != current.isDataDescriptor()) {
    if (!current.configurable) {
      *aDetail = "proxy can't report a different descriptor type when target is not configurable";
    }
    return true;
  }
  if (aDesc.isDataDescriptor()) {
    // Only a property that is both non-configurable and non-writable has a fixed value. If it
    // holds 1, a description with value 2 is refused and one with value 1 passes. A property that
    // is still writable may take a new value or become non-writable.
    if (!current.configurable && !current.writable) {
      if (aDesc.hasWritable && aDesc.writable) {
        *aDetail = "proxy can't report a non-configurable, non-writable property as writable";
        return true;
      }
      // SameValue treats NaN as equal to NaN but tells 0 from -0.
      if (aDesc.hasValue && !SameValue(aDesc.value, current.value)) {
        *aDetail =
            "proxy must report the same value for the non-writable, non-configurable property";
      }
    }
    return true;
  }
  // An accessor function the description leaves out is not compared. When both differ, the
  // setter's message is the one reported.
  if (!current.configurable) {
    if (aDesc.hasSetter && aDesc.setter != current.setter) {
      *aDetail = "proxy can't report different setters for a currently non-configurable property";
    } else if (aDesc.hasGetter && aDesc.getter != current.getter) {
      *aDetail = "proxy can't report different getters for a currently non-configurable property";
    }
  }
  return true;
}

bool ScriptedProxyHandler::getOwnPropertyDescriptor(JSContext* aCx, ProxyObject* aProxy,
                                                    PropertyKey aKey, PropertyDescriptor* aDesc,
                                                    bool* aFound) const {
  JSObject* handler;
  JSObject* target;
  JS::Value trapValue;
  if (!PrepareTrap(aCx, aProxy, cn::getOwnPropertyDescriptor, &handler, &target, &trapValue)) {
    return false;
  }
  if (trapValue.IsUndefined()) return GetOwnPropertyDescriptorById(aCx, target, aKey, aDesc, aFound);
  RootedValue trap(aCx->runtime(), RootKind::Value, trapValue);
  // The trap can revoke the proxy and so drop its reference to the target; this root keeps the
  // target alive for the checks after the call.
  RootedValue targetRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(target));
  JS::Value key;
  if (!KeyValue(aCx, aKey, &key)) return false;
  JS::Value resultValue;
  if (!CallTrap(aCx, trap.get(), handler, {targetRoot.get(), key}, &resultValue)) return false;
  RootedValue result(aCx->runtime(), RootKind::Value, resultValue);
  // Null is refused too: undefined is the one way for the trap to say that the property does not
  // exist.
  if (!result.get().IsObject() && !result.get().IsUndefined()) {
    return ReportKeyError(aCx, JSMSG_PROXY_GETOWN_OBJORUNDEF, aKey);
  }
  PropertyDescriptor targetDesc;
  bool targetFound = false;
  // The target is read after the trap has run, so changes the trap made to it count in the checks.
  if (!GetOwnPropertyDescriptorById(aCx, target, aKey, &targetDesc, &targetFound)) return false;
  // The steps below can run script that removes the property, so its value is kept reachable for
  // the later comparison.
  RootedValue targetDescValue(aCx->runtime(), RootKind::Value, targetDesc.value);
  if (result.get().IsUndefined()) {
    *aFound = false;
    // A property may be reported as missing if the target lacks it, or if it is configurable and
    // the target is extensible. Otherwise the answer would contradict a guarantee the target
    // gives.
    if (!targetFound) return true;
    if (!targetDesc.configurable) return ReportKeyError(aCx, JSMSG_CANT_REPORT_NC_AS_NE, aKey);
    bool extensible = false;
    if (!IsExtensibleObject(aCx, target, &extensible)) return false;
    if (!extensible) return ReportKeyError(aCx, JSMSG_CANT_REPORT_E_AS_NE, aKey);
    return true;
  }
  bool extensible = false;
  // Asked before the result is converted, because both steps can run script: the target may be a
  // proxy, and the result object may have getters. The order is therefore visible to scripts.
  if (!IsExtensibleObject(aCx, target, &extensible)) return false;
  PropertyDescriptor resultDesc;
  if (!ToPropertyDescriptor(aCx, result.get(), CheckAccessors::Yes, &resultDesc)) return false;
  // Absent fields get their defaults before the comparison, so a trap answer of {value: 1} counts
  // as non-writable, non-enumerable and non-configurable. For an ordinary configurable property of
  // the target it then fails below as a configurable property reported as non-configurable.
  CompletePropertyDescriptor(&resultDesc);
  const char* detail = nullptr;
  if (!CheckCompatibleDescriptor(aCx, extensible, resultDesc, targetFound ? &targetDesc : nullptr,
                                 &detail)) {
    return false;
  }
  if (detail) return ReportKeyError(aCx, JSMSG_CANT_REPORT_INVALID, aKey, detail);
  // The compatibility check accepts a stricter description, since a property can be tightened. A
  // report of non-configurable must already be true, though, so the target needs the property and
  // it must be non-configurable there.
  if (!resultDesc.configurable) {
    if (!targetFound) return ReportKeyError(aCx, JSMSG_CANT_REPORT_NE_AS_NC, aKey);
    if (targetDesc.configurable) return ReportKeyError(aCx, JSMSG_CANT_REPORT_C_AS_NC, aKey);
    // Non-configurable and non-writable together promise a value that cannot change, which a
    // target property that is still writable does not keep.
    if (resultDesc.hasWritable && !resultDesc.writable && targetDesc.writable) {
      return ReportKeyError(aCx, JSMSG_CANT_REPORT_W_AS_NW, aKey);
    }
  }
  *aDesc = resultDesc;
  *aFound = true;
  return true;
}

bool ScriptedProxyHandler::defineProperty(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                                          const PropertyDescriptor& aDesc,
                                          PropertyOpResult* aResult) const {
  JSObject* handler;
  JSObject* target;
  JS::Value trapValue;
  if (!PrepareTrap(aCx, aProxy, cn::defineProperty, &handler, &target, &trapValue)) return false;
  if (trapValue.IsUndefined()) return DefinePropertyWithResult(aCx, target, aKey, aDesc, aResult);
  RootedValue trap(aCx->runtime(), RootKind::Value, trapValue);
  RootedValue targetRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(target));
  RootedValue descValue(aCx->runtime(), RootKind::Value, aDesc.value);
  JS::Value descObject;
  // The trap receives a new object built from the descriptor. The checks below use aDesc, so
  // changes the trap makes to its object have no effect on them.
  if (!FromPropertyDescriptor(aCx, &aDesc, &descObject)) return false;
  RootedValue descRoot(aCx->runtime(), RootKind::Value, descObject);
  JS::Value key;
  if (!KeyValue(aCx, aKey, &key)) return false;
  RootedValue keyRoot(aCx->runtime(), RootKind::Value, key);
  JS::Value result;
  if (!CallTrap(aCx, trap.get(), handler, {targetRoot.get(), keyRoot.get(), descRoot.get()},
                &result)) {
    return false;
  }
  // A false answer is a refusal, not an exception; it is recorded in the result for the caller to
  // act on.
  if (!ToBoolean(result)) return aResult->fail(JSMSG_PROXY_DEFINE_RETURNED_FALSE);
  PropertyDescriptor targetDesc;
  bool targetFound = false;
  if (!GetOwnPropertyDescriptorById(aCx, target, aKey, &targetDesc, &targetFound)) return false;
  bool extensible = false;
  if (!IsExtensibleObject(aCx, target, &extensible)) return false;
  // An absent field is not the same as false: a definition with just {value: 1} makes no claim to
  // be non-configurable.
  bool settingConfigFalse = aDesc.hasConfigurable && !aDesc.configurable;
  // The trap claims success although the target has no such property. That is tolerated only if
  // the target could still gain it and the definition did not ask for a non-configurable one.
  if (!targetFound) {
    if (!extensible) return ReportKeyError(aCx, JSMSG_CANT_DEFINE_NEW, aKey);
    if (settingConfigFalse) return ReportKeyError(aCx, JSMSG_CANT_DEFINE_NE_AS_NC, aKey);
    return aResult->succeed();
  }
  const char* detail = nullptr;
  // Unlike in getOwnPropertyDescriptor, the descriptor is not completed first, so fields the
  // caller left out are not compared.
  if (!CheckCompatibleDescriptor(aCx, extensible, aDesc, &targetDesc, &detail)) return false;
  if (detail) return ReportKeyError(aCx, JSMSG_CANT_DEFINE_INVALID, aKey, detail);
  // The compatibility check lets a definition tighten a property, but the trap must then really
  // have done it. The target was read after the trap, so a property that is still configurable
  // here shows that it was not.
  if (settingConfigFalse && targetDesc.configurable) {
    return ReportKeyError(aCx, JSMSG_CANT_DEFINE_INVALID, aKey,
                          "proxy can't define an existing configurable property as "
                          "non-configurable");
  }
  // The same rule for writable: if the target's property is non-configurable but still writable, a
  // definition with writable false passes the compatibility check and is refused here.
  if (targetDesc.isDataDescriptor() && !targetDesc.configurable && targetDesc.writable &&
      aDesc.hasWritable && !aDesc.writable) {
    return ReportKeyError(aCx, JSMSG_CANT_DEFINE_INVALID, aKey,
                          "proxy can't define an existing non-configurable writable property as "
                          "non-writable");
  }
  return aResult->succeed();
}

namespace {

struct KeyHasher {
  using Lookup = PropertyKey;
  static HashNumber Hash(PropertyKey aKey) { return aKey.hash(); }
  static bool Match(PropertyKey aA, PropertyKey aB) { return aA == aB; }
};

// Converts an element of the trap's result to a key: strings and symbols only.
bool TrapResultElementToKey(JSContext* aCx, const JS::Value& aValue, PropertyKey* aKey) {
  // Conversion gives strings the key form that the target's own keys have, which the set lookups
  // in ownKeys depend on.
  if (aValue.IsString()) return ToPropertyKey(aCx, aValue, aKey);
  if (aValue.IsSymbol()) {
    *aKey = PropertyKey::Symbol(aValue.ToSymbol());
    return true;
  }
  // Numbers are not converted: a trap must list "0", not 0.
  return ReportErrorNumberASCII(aCx, JSMSG_OWNKEYS_STR_SYM);
}

}  // namespace

// Reads the trap's list into keys, sorts the target's keys by whether they are configurable, and
// compares the two. Nothing is added to aKeys until the checks have passed.
bool ScriptedProxyHandler::ownKeys(JSContext* aCx, ProxyObject* aProxy, IdVector* aKeys) const {
  JSObject* handler;
  JSObject* target;
  JS::Value trapValue;
  if (!PrepareTrap(aCx, aProxy, cn::ownKeys, &handler, &target, &trapValue)) return false;
  if (trapValue.IsUndefined()) return OwnPropertyKeysOfObject(aCx, target, aKeys);
  RootedValue trap(aCx->runtime(), RootKind::Value, trapValue);
  RootedValue targetRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(target));
  JS::Value resultValue;
  if (!CallTrap(aCx, trap.get(), handler, {targetRoot.get()}, &resultValue)) return false;
  RootedValue result(aCx->runtime(), RootKind::Value, resultValue);
  if (!result.get().IsObject()) {
    ReportValueError(aCx, JSMSG_OBJECT_REQUIRED_RET_OWNKEYS, result.get());
    return false;
  }
  JSObject* list = result.get().ToObjectOrNull();
  JS::Value lengthValue;
  if (!ObjectGet(aCx, list, PropertyKey::NonIntAtom(Name(aCx, cn::length)), result.get(),
                 &lengthValue)) {
    return false;
  }
  double length = 0;
  if (!ConvertValueToNumber(aCx, lengthValue, &length)) return false;
  // Written as a negated comparison so that NaN becomes 0 along with negative lengths.
  if (!(length > 0)) length = 0;
  // Must come before the cast to uint32_t, which is undefined for infinity or other values out of
  // range. A fraction is cut off by the cast, so a length of 2.7 reads two elements.
  if (length > kMaxTrapArguments) return ReportErrorNumberASCII(aCx, JSMSG_TOO_MANY_ARGUMENTS);
  // The keys' atoms stay reachable through the values kept here.
  RootedValueVector keyValues(aCx);
  IdVector trapResult;
  // First finds duplicates; later, keys matched with the target are removed, so that what remains
  // are keys the target does not have.
  EngineHashSet<PropertyKey, KeyHasher> seen;
  for (uint32_t i = 0; i < uint32_t(length); ++i) {
    JS::Value element;
    if (!ObjectGet(aCx, list, PropertyKey::Int(i), result.get(), &element)) return false;
    if (!keyValues.append(element)) return false;
    PropertyKey key;
    if (!TrapResultElementToKey(aCx, element, &key)) return false;
    if (seen.Has(key)) return ReportKeyError(aCx, JSMSG_OWNKEYS_DUPLICATE, key);
    if (!seen.Put(key) || !trapResult.Append(key)) {
      aCx->ReportOutOfMemory();
      return false;
    }
  }
  bool extensible = false;
  if (!IsExtensibleObject(aCx, target, &extensible)) return false;
  IdVector targetKeys;
  if (!OwnPropertyKeysOfObject(aCx, target, &targetKeys)) return false;
  IdVector configurable;
  IdVector nonConfigurable;
  for (size_t i = 0; i < targetKeys.Length(); ++i) {
    PropertyDescriptor desc;
    bool found = false;
    if (!GetOwnPropertyDescriptorById(aCx, target, targetKeys[i], &desc, &found)) return false;
    // A key the target lists but then has no descriptor for, which is possible when the target is
    // a proxy or changes meanwhile, is put with the configurable ones.
    IdVector& list2 = found && !desc.configurable ? nonConfigurable : configurable;
    if (!list2.Append(targetKeys[i])) {
      aCx->ReportOutOfMemory();
      return false;
    }
  }
  auto append = [&]() {
    for (size_t i = 0; i < trapResult.Length(); ++i) {
      if (!aKeys->Append(trapResult[i])) {
        aCx->ReportOutOfMemory();
        return false;
      }
    }
    return true;
  };
  // An extensible target without non-configurable properties places no further demands on the
  // list.
  if (extensible && nonConfigurable.Length() == 0) return append();
  // Non-configurable properties can never be left out, whether or not the target is extensible.
  for (size_t i = 0; i < nonConfigurable.Length(); ++i) {
    if (!seen.Has(nonConfigurable[i])) {
      return ReportKeyError(aCx, JSMSG_CANT_SKIP_NC, nonConfigurable[i]);
    }
    seen.Remove(nonConfigurable[i]);
  }
  // An extensible target allows extra keys as well as missing configurable ones.
  if (extensible) return append();
  // A non-extensible target needs an exact match. With target keys a and b, the list a, b, c
  // leaves c in the set and is refused by the last loop, while the list a alone fails here on b.
  for (size_t i = 0; i < configurable.Length(); ++i) {
    if (!seen.Has(configurable[i])) {
      return ReportKeyError(aCx, JSMSG_CANT_REPORT_E_AS_NE, configurable[i]);
    }
    seen.Remove(configurable[i]);
  }
  for (size_t i = 0; i < trapResult.Length(); ++i) {
    if (seen.Has(trapResult[i])) return ReportKeyError(aCx, JSMSG_CANT_REPORT_NEW, trapResult[i]);
  }
  return append();
}

bool ScriptedProxyHandler::deleteProperty(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                                          PropertyOpResult* aResult) const {
  JSObject* handler;
  JSObject* target;
  JS::Value trapValue;
  if (!PrepareTrap(aCx, aProxy, cn::deleteProperty, &handler, &target, &trapValue)) return false;
  if (trapValue.IsUndefined()) return ObjectDelete(aCx, target, aKey, aResult);
  RootedValue trap(aCx->runtime(), RootKind::Value, trapValue);
  RootedValue targetRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(target));
  JS::Value key;
  if (!KeyValue(aCx, aKey, &key)) return false;
  JS::Value result;
  if (!CallTrap(aCx, trap.get(), handler, {targetRoot.get(), key}, &result)) return false;
  // As in defineProperty, a refusal is recorded and the target is not consulted.
  if (!ToBoolean(result)) return aResult->fail(JSMSG_PROXY_DELETE_RETURNED_FALSE);
  PropertyDescriptor targetDesc;
  bool found = false;
  if (!GetOwnPropertyDescriptorById(aCx, target, aKey, &targetDesc, &found)) return false;
  // From here on the target still has the property that the trap claims to have deleted. This is
  // accepted only when the property is configurable and the target extensible.
  if (!found) return aResult->succeed();
  if (!targetDesc.configurable) return ReportKeyError(aCx, JSMSG_CANT_DELETE, aKey);
  bool extensible = false;
  if (!IsExtensibleObject(aCx, target, &extensible)) return false;
  if (!extensible) return ReportKeyError(aCx, JSMSG_CANT_DELETE_NON_EXTENSIBLE, aKey);
  return aResult->succeed();
}

bool ScriptedProxyHandler::getPrototypeOf(JSContext* aCx, ProxyObject* aProxy,
                                          JSObject** aProto) const {
  JSObject* handler;
  JSObject* target;
  JS::Value trapValue;
  if (!PrepareTrap(aCx, aProxy, cn::getPrototypeOf, &handler, &target, &trapValue)) return false;
  if (trapValue.IsUndefined()) return GetPrototypeOfObject(aCx, target, aProto);
  RootedValue trap(aCx->runtime(), RootKind::Value, trapValue);
  RootedValue targetRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(target));
  JS::Value result;
  if (!CallTrap(aCx, trap.get(), handler, {targetRoot.get()}, &result)) return false;
  // Null is a proper answer, meaning no prototype; undefined is an error.
  if (!result.IsObject() && !result.IsNull()) {
    return ReportErrorNumberASCII(aCx, JSMSG_BAD_GETPROTOTYPEOF_TRAP_RETURN);
  }
  // Asking the target can run script, and at this point nothing else may hold the returned object.
  RootedValue resultRoot(aCx->runtime(), RootKind::Value, result);
  bool extensible = false;
  if (!IsExtensibleObject(aCx, target, &extensible)) return false;
  // An extensible target lets the trap name whatever prototype it likes; a non-extensible one has
  // a fixed prototype, which the trap must report.
  if (!extensible) {
    JSObject* targetProto = nullptr;
    if (!GetPrototypeOfObject(aCx, target, &targetProto)) return false;
    if (targetProto != resultRoot.get().ToObjectOrNull()) {
      return ReportErrorNumberASCII(aCx, JSMSG_INCONSISTENT_GETPROTOTYPEOF_TRAP);
    }
  }
  *aProto = resultRoot.get().ToObjectOrNull();
  return true;
}

bool ScriptedProxyHandler::setPrototypeOf(JSContext* aCx, ProxyObject* aProxy, JSObject* aProto,
                                          PropertyOpResult* aResult) const {
  JSObject* handler;
  JSObject* target;
  JS::Value trapValue;
  // Rooted before the trap is looked up, since the lookup can already run script.
  RootedValue protoRoot(aCx->runtime(), RootKind::Value,
                        aProto ? JS::ObjectValue(aProto) : JS::NullValue());
  if (!PrepareTrap(aCx, aProxy, cn::setPrototypeOf, &handler, &target, &trapValue)) return false;
  if (trapValue.IsUndefined()) return SetPrototypeWithResult(aCx, target, aProto, aResult);
  RootedValue trap(aCx->runtime(), RootKind::Value, trapValue);
  RootedValue targetRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(target));
  JS::Value result;
  if (!CallTrap(aCx, trap.get(), handler, {targetRoot.get(), protoRoot.get()}, &result)) {
    return false;
  }
  if (!ToBoolean(result)) return aResult->fail(JSMSG_PROXY_SETPROTOTYPEOF_RETURNED_FALSE);
  bool extensible = false;
  if (!IsExtensibleObject(aCx, target, &extensible)) return false;
  // The prototype of an extensible target may still change, so the trap's claim is accepted
  // without looking at the actual one.
  if (extensible) return aResult->succeed();
  JSObject* targetProto = nullptr;
  if (!GetPrototypeOfObject(aCx, target, &targetProto)) return false;
  // A non-extensible target cannot change its prototype, so success is believable only if the
  // requested one is already in place.
  if (targetProto != aProto) {
    return ReportErrorNumberASCII(aCx, JSMSG_INCONSISTENT_SETPROTOTYPEOF_TRAP);
  }
  return aResult->succeed();
}

// There is no trap for this operation; it passes to the target, and through a chain of proxies
// until one handles it or a native object is reached. As PrepareTrap is not used, revocation is
// recognized by the null target.
bool ScriptedProxyHandler::setImmutablePrototype(JSContext* aCx, ProxyObject* aProxy,
                                                 bool* aSucceeded) const {
  JSObject* target = aProxy->target();
  if (!target) return ReportErrorNumberASCII(aCx, JSMSG_PROXY_REVOKED);
  if (!target->isNative()) return ProxySetImmutablePrototype(aCx, AsProxy(target), aSucceeded);
  return MakePrototypeImmutable(aCx, target, aSucceeded);
}

bool ScriptedProxyHandler::preventExtensions(JSContext* aCx, ProxyObject* aProxy,
                                             PropertyOpResult* aResult) const {
  JSObject* handler;
  JSObject* target;
  JS::Value trapValue;
  if (!PrepareTrap(aCx, aProxy, cn::preventExtensions, &handler, &target, &trapValue)) {
    return false;
  }
  if (trapValue.IsUndefined()) return PreventExtensionsOf(aCx, target, aResult);
  RootedValue trap(aCx->runtime(), RootKind::Value, trapValue);
  RootedValue targetRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(target));
  JS::Value result;
  if (!CallTrap(aCx, trap.get(), handler, {targetRoot.get()}, &result)) return false;
  if (!ToBoolean(result)) return aResult->fail(JSMSG_PROXY_PREVENTEXTENSIONS_RETURNED_FALSE);
  bool extensible = false;
  if (!IsExtensibleObject(aCx, target, &extensible)) return false;
  // The trap cannot merely claim success; the target must really be non-extensible by the time it
  // returns.
  if (extensible) return ReportErrorNumberASCII(aCx, JSMSG_CANT_REPORT_AS_NON_EXTENSIBLE);
  return aResult->succeed();
}

bool ScriptedProxyHandler::isExtensible(JSContext* aCx, ProxyObject* aProxy,
                                        bool* aExtensible) const {
  JSObject* handler;
  JSObject* target;
  JS::Value trapValue;
  if (!PrepareTrap(aCx, aProxy, cn::isExtensible, &handler, &target, &trapValue)) return false;
  if (trapValue.IsUndefined()) return IsExtensibleObject(aCx, target, aExtensible);
  RootedValue trap(aCx->runtime(), RootKind::Value, trapValue);
  RootedValue targetRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(target));
  JS::Value result;
  if (!CallTrap(aCx, trap.get(), handler, {targetRoot.get()}, &result)) return false;
  bool answer = ToBoolean(result);
  bool targetAnswer = false;
  if (!IsExtensibleObject(aCx, target, &targetAnswer)) return false;
  // No deviation is allowed in either direction, so the trap can observe the question but not
  // change the answer.
  if (answer != targetAnswer) return ReportErrorNumberASCII(aCx, JSMSG_PROXY_EXTENSIBILITY);
  *aExtensible = answer;
  return true;
}

bool ScriptedProxyHandler::has(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                               bool* aFound) const {
  JSObject* handler;
  JSObject* target;
  JS::Value trapValue;
  if (!PrepareTrap(aCx, aProxy, cn::has, &handler, &target, &trapValue)) return false;
  if (trapValue.IsUndefined()) return ObjectHas(aCx, target, aKey, aFound);
  RootedValue trap(aCx->runtime(), RootKind::Value, trapValue);
  RootedValue targetRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(target));
  JS::Value key;
  if (!KeyValue(aCx, aKey, &key)) return false;
  JS::Value result;
  if (!CallTrap(aCx, trap.get(), handler, {targetRoot.get(), key}, &result)) return false;
  // A positive answer is accepted unchecked, even if the target lacks the property; the checks
  // below are for denials.
  if (ToBoolean(result)) {
    *aFound = true;
    return true;
  }
  PropertyDescriptor targetDesc;
  bool found = false;
  // Only the target's own properties limit a denial, so the trap may hide inherited ones.
  if (!GetOwnPropertyDescriptorById(aCx, target, aKey, &targetDesc, &found)) return false;
  if (found) {
    if (!targetDesc.configurable) return ReportKeyError(aCx, JSMSG_CANT_REPORT_NC_AS_NE, aKey);
    bool extensible = false;
    if (!IsExtensibleObject(aCx, target, &extensible)) return false;
    if (!extensible) return ReportKeyError(aCx, JSMSG_CANT_REPORT_E_AS_NE, aKey);
  }
  *aFound = false;
  return true;
}

// Checks a get trap's answer against the target's own property. Returns 0 when it is acceptable, 1
// when a fixed value was misreported, 2 when undefined was required, and 3 when reading the target
// failed.
int VerifyGetTrapResult(JSContext* aCx, JSObject* aTarget, PropertyKey aKey,
                        const JS::Value& aResult) {
  PropertyDescriptor desc;
  bool found = false;
  if (!GetOwnPropertyDescriptorById(aCx, aTarget, aKey, &desc, &found)) return 3;
  if (!found) return 0;
  // For a non-configurable, non-writable property holding 1, an answer of 2 gives code 1. If the
  // property is writable or configurable, the trap may answer as it likes.
  if (desc.isDataDescriptor() && !desc.configurable && !desc.writable &&
      !SameValue(desc.value, aResult)) {
    return 1;
  }
  // A non-configurable accessor without a getter can only read as undefined, so another answer
  // gives code 2.
  if (desc.isAccessorDescriptor() && !desc.configurable && !desc.getter &&
      !aResult.IsUndefined()) {
    return 2;
  }
  return 0;
}

// Turns a code of VerifyGetTrapResult into an exception. Callers must handle 0 themselves, since
// it ends in the crash below.
void ReportGetTrapResultError(JSContext* aCx, PropertyKey aKey, int aCode) {
  switch (aCode) {
    case 1:
      (void)ReportKeyError(aCx, JSMSG_MUST_REPORT_SAME_VALUE, aKey);
      return;
    case 2:
      (void)ReportKeyError(aCx, JSMSG_MUST_REPORT_UNDEFINED, aKey);
      return;
    case 3:
      // The failed read of the target has its own error, which a second report would replace.
      return;
    default:
      HLV_CRASH("unreachable");
  }
}

bool ScriptedProxyHandler::get(JSContext* aCx, ProxyObject* aProxy, const JS::Value& aReceiver,
                               PropertyKey aKey, JS::Value* aValue) const {
  // Finding the trap can run script, so the receiver is rooted before PrepareTrap.
  RootedValue receiver(aCx->runtime(), RootKind::Value, aReceiver);
  JSObject* handler;
  JSObject* target;
  JS::Value trapValue;
  if (!PrepareTrap(aCx, aProxy, cn::get, &handler, &target, &trapValue)) return false;
  // The original receiver is passed on, so a getter on the target sees the object the access began
  // with and not the target.
  if (trapValue.IsUndefined()) return ObjectGet(aCx, target, aKey, receiver.get(), aValue);
  RootedValue trap(aCx->runtime(), RootKind::Value, trapValue);
  RootedValue targetRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(target));
  JS::Value key;
  if (!KeyValue(aCx, aKey, &key)) return false;
  JS::Value resultValue;
  if (!CallTrap(aCx, trap.get(), handler, {targetRoot.get(), key, receiver.get()},
                &resultValue)) {
    return false;
  }
  RootedValue result(aCx->runtime(), RootKind::Value, resultValue);
  int code = VerifyGetTrapResult(aCx, target, aKey, result.get());
  if (code != 0) {
    ReportGetTrapResultError(aCx, aKey, code);
    return false;
  }
  *aValue = result.get();
  return true;
}

bool ScriptedProxyHandler::set(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                               const JS::Value& aValue, const JS::Value& aReceiver,
                               PropertyOpResult* aResult) const {
  RootedValue value(aCx->runtime(), RootKind::Value, aValue);
  RootedValue receiver(aCx->runtime(), RootKind::Value, aReceiver);
  JSObject* handler;
  JSObject* target;
  JS::Value trapValue;
  if (!PrepareTrap(aCx, aProxy, cn::set, &handler, &target, &trapValue)) return false;
  if (trapValue.IsUndefined()) {
    // With the receiver kept, a set through the proxy can define the property on the receiver and
    // not directly on the target.
    return ObjectSet(aCx, target, aKey, value.get(), receiver.get(), aResult);
  }
  RootedValue trap(aCx->runtime(), RootKind::Value, trapValue);
  RootedValue targetRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(target));
  JS::Value key;
  if (!KeyValue(aCx, aKey, &key)) return false;
  RootedValue keyRoot(aCx->runtime(), RootKind::Value, key);
  JS::Value result;
  if (!CallTrap(aCx, trap.get(), handler,
                {targetRoot.get(), keyRoot.get(), value.get(), receiver.get()}, &result)) {
    return false;
  }
  if (!ToBoolean(result)) return aResult->fail(JSMSG_PROXY_SET_RETURNED_FALSE);
  PropertyDescriptor targetDesc;
  bool found = false;
  if (!GetOwnPropertyDescriptorById(aCx, target, aKey, &targetDesc, &found)) return false;
  // A successful answer is not checked for whether the value was stored. It is refused only where
  // the set could not have worked: a fixed value of 1 and a set to 2 is an error, a set to 1 is
  // not.
  if (found) {
    if (targetDesc.isDataDescriptor() && !targetDesc.configurable && !targetDesc.writable &&
        !SameValue(targetDesc.value, value.get())) {
      return ReportKeyError(aCx, JSMSG_CANT_SET_NW_NC, aKey);
    }
    // A non-configurable accessor without a setter cannot accept a value, whatever the value is.
    if (targetDesc.isAccessorDescriptor() && !targetDesc.configurable && !targetDesc.setter) {
      return ReportKeyError(aCx, JSMSG_CANT_SET_WO_SETTER, aKey);
    }
  }
  return aResult->succeed();
}

bool ScriptedProxyHandler::call(JSContext* aCx, ProxyObject* aProxy,
                                const ProxyCallArgs& aArgs) const {
  JSObject* handler;
  JSObject* target;
  JS::Value trapValue;
  RootedValue thisv(aCx->runtime(), RootKind::Value, aArgs.thisv);
  if (!PrepareTrap(aCx, aProxy, cn::apply, &handler, &target, &trapValue)) return false;
  // Applies with and without a trap. As it follows PrepareTrap, a revoked proxy reports its
  // revocation even when there are too many arguments.
  if (aArgs.argc > kMaxTrapArguments) return ReportErrorNumberASCII(aCx, JSMSG_TOO_MANY_ARGUMENTS);
  if (trapValue.IsUndefined()) {
    return CallObject(aCx, target, thisv.get(), aArgs.args, aArgs.argc, aArgs.rval);
  }
  RootedValue trap(aCx->runtime(), RootKind::Value, trapValue);
  RootedValue targetRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(target));
  // The apply trap gets the arguments as one array, a copy, so changing it does not touch the
  // caller's values.
  JSObject* array = NewArrayFromValues(aCx, aArgs.args, aArgs.argc);
  if (!array) return false;
  RootedValue arrayRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(array));
  // No rule ties a call's result to the target, so the trap's value goes to the caller unchecked.
  return CallTrap(aCx, trap.get(), handler, {targetRoot.get(), thisv.get(), arrayRoot.get()},
                  aArgs.rval);
}

bool ScriptedProxyHandler::construct(JSContext* aCx, ProxyObject* aProxy,
                                     const ProxyCallArgs& aArgs) const {
  JSObject* handler;
  JSObject* target;
  JS::Value trapValue;
  RootedValue newTarget(aCx->runtime(), RootKind::Value, aArgs.newTarget);
  if (!PrepareTrap(aCx, aProxy, cn::construct, &handler, &target, &trapValue)) return false;
  if (aArgs.argc > kMaxTrapArguments) return ReportErrorNumberASCII(aCx, JSMSG_TOO_MANY_ARGUMENTS);
  if (trapValue.IsUndefined()) {
    return ConstructFunctionValue(aCx, JS::ObjectValue(target), aArgs.args, aArgs.argc,
                                  newTarget.get(), aArgs.rval);
  }
  RootedValue trap(aCx->runtime(), RootKind::Value, trapValue);
  RootedValue targetRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(target));
  JSObject* array = NewArrayFromValues(aCx, aArgs.args, aArgs.argc);
  if (!array) return false;
  RootedValue arrayRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(array));
  // The construct trap has no this value to receive; the new target takes the third place instead.
  if (!CallTrap(aCx, trap.get(), handler, {targetRoot.get(), arrayRoot.get(), newTarget.get()},
                aArgs.rval)) {
    return false;
  }
  // A primitive result is an error here, not a reason to fall back on some newly created object.
  if (!aArgs.rval->IsObject()) return ReportErrorNumberASCII(aCx, JSMSG_PROXY_CONSTRUCT_OBJECT);
  return true;
}

bool ScriptedProxyHandler::isArray(JSContext* aCx, ProxyObject* aProxy, uint8_t* aAnswer) const {
  JSObject* target = aProxy->target();
  // Revocation is an answer of its own here, not an exception, and leaves it to the caller how to
  // react.
  if (!target) {
    *aAnswer = 2;
    return true;
  }
  JS::IsArrayAnswer answer;
  if (!JS::IsArrayWithAnswer(aCx, target, &answer)) return false;
  *aAnswer = uint8_t(answer);
  return true;
}

irregexp::RegExpShared* ScriptedProxyHandler::regexp_toShared(JSContext*, ProxyObject*) const {
  // A scripted proxy does not pass for the RegExp or boxed primitive it may wrap, so callers must
  // not bring one to this operation or the next.
  HLV_CRASH("Should not end up in ScriptedProxyHandler::regexp_toShared");
}

bool ScriptedProxyHandler::boxedValue_unbox(JSContext*, ProxyObject*, JS::Value*) const {
  HLV_CRASH("Should not end up in ScriptedProxyHandler::boxedValue_unbox");
}

bool ScriptedProxyHandler::isCallable(ProxyObject* aProxy) const {
  // Reads the stored bits and not the target, which is why it also works after revocation. The
  // slot must hold an int32, so the proxy has to be fully set up first.
  return aProxy->reservedSlot(kCallableBitsSlot).ToInt32() & kTargetCallable;
}

bool ScriptedProxyHandler::isConstructor(ProxyObject* aProxy) const {
  return aProxy->reservedSlot(kCallableBitsSlot).ToInt32() & kTargetConstructor;
}

// ---- The constructor ------------------------------------------------------------------------

namespace {

// Shared by the constructor and Proxy.revocable, with aCallerName for the messages. On success the
// new proxy is the call's result, from where ProxyRevocable picks it up.
bool CreateScriptedProxy(JSContext* aCx, NativeCall& aCall, const char* aCallerName) {
  if (aCall.argc < 2) {
    // Twelve bytes hold the ten digits of the largest 32-bit count and the terminator.
    char count[12];
    snprintf(count, sizeof(count), "%u", aCall.argc);
    return ReportErrorNumberASCII(aCx, JSMSG_MORE_ARGS_NEEDED, aCallerName, "2", "s", count);
  }
  JS::Value target = aCall.arg(0);
  if (!target.IsObject()) {
    ReportNotObjectArg(aCx, "`target`", aCallerName, target);
    return false;
  }
  JS::Value handler = aCall.arg(1);
  if (!handler.IsObject()) {
    ReportNotObjectArg(aCx, "`handler`", aCallerName, handler);
    return false;
  }
  JSObject* targetObject = target.ToObjectOrNull();
  ProxyCreationOptions options;
  // The prototype cannot be fixed in the shape because a getPrototypeOf trap may answer
  // differently from one call to the next.
  options.lazyProto = true;
  ProxyObject* proxy =
      NewProxyObject(aCx, &ScriptedProxyHandler::singleton, target, TaggedProto::Lazy(), options);
  if (!proxy) return false;
  // New reserved slots are undefined, so the proxy is usable only once this slot and the bits
  // below are filled.
  proxy->setReservedSlot(kHandlerSlot, handler);
  // The bits can be stored for good because the proxy is not given another target later, only null
  // on revocation.
  int32_t bits = (IsCallable(targetObject) ? kTargetCallable : 0) |
                 (GetGlobalObjectHooks().isConstructor(targetObject) ? kTargetConstructor : 0);
  proxy->setReservedSlot(kCallableBitsSlot, JS::Int32Value(bits));
  aCall.setResult(JS::ObjectValue(proxy));
  return true;
}

JSObject* CreateProxyConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, ProxyConstructorNative, 2, aKey);
}

const JS::FunctionSpec kProxyStaticFunctions[] = {
    JS_FN_SPEC("revocable", ProxyRevocable, 2),
    JS_FN_SPEC_END,
};

}  // namespace

bool ProxyConstructorNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!call.constructing()) return ReportErrorNumberASCII(aCx, JSMSG_BUILTIN_CTOR_NO_NEW, "Proxy");
  return CreateScriptedProxy(aCx, call, "Proxy");
}

bool ProxyRevocable(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!CreateScriptedProxy(aCx, call, "Proxy.revocable")) return false;
  // The proxy is so far only the call's result, which the final setResult overwrites, so it gets a
  // root of its own.
  RootedValue proxy(aCx->runtime(), RootKind::Value, aVp[0]);
  NativeObject* revoke = NewNativeFunction(aCx, RevokeScriptedProxy, 0, nullptr, fnflags::kExtended);
  if (!revoke) return false;
  // The revoke function finds its proxy through this slot, and keeps it alive until it is called.
  SetFunctionExtendedSlot(revoke, 0, proxy.get());
  RootedValue revokeRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(revoke));
  NativeObject* result = NewPlainObjectInRealm(aCx);
  if (!result) return false;
  RootedValue resultRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(result));
  if (!DefineDataPropertyById(aCx, result, PropertyKey::NonIntAtom(Name(aCx, cn::proxy)),
                              proxy.get(), AttrEnumerate) ||
      !DefineDataPropertyById(aCx, result, PropertyKey::NonIntAtom(Name(aCx, cn::revoke)),
                              revokeRoot.get(), AttrEnumerate)) {
    return false;
  }
  call.setResult(resultRoot.get());
  return true;
}

bool RevokeScriptedProxy(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* callee = call.callee();
  JS::Value slot = FunctionExtendedSlot(callee, 0);
  // After the first call the slot is null, so further calls do nothing and return undefined as
  // well.
  if (slot.IsObject()) {
    SetFunctionExtendedSlot(callee, 0, JS::NullValue());
    ProxyObject* proxy = AsProxy(slot.ToObjectOrNull());
    // Both must be cleared: PrepareTrap recognizes revocation by the handler, isArray and
    // setImmutablePrototype by the target. Dropping them also lets the collector reclaim the two
    // objects if nothing else refers to them.
    proxy->setPrivate(JS::NullValue());
    proxy->setReservedSlot(kHandlerSlot, JS::NullValue());
  }
  call.setResult(JS::UndefinedValue());
  return true;
}

// The entries go by position: the function that makes the constructor is first and the static
// functions are third.
const StandardClassSpec kProxyClassSpec = {CreateProxyConstructor,
                                           nullptr,
                                           kProxyStaticFunctions,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           0};

}  // namespace js
