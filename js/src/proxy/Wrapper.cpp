/*
 * Implements a proxy handler that forwards object operations to the proxy's target, together with
 * the helpers that create, recognise and unwrap such proxies. The property, prototype and call
 * hooks fetch the target from the proxy and hand it to the engine's generic object operations, so
 * a target that is itself a proxy is handled there. NewWrapper ties a target to a handler, falling
 * back on the shared singleton. The unwrap functions walk the chain in the other direction, using
 * the handler family to decide whether another layer remains and the handler's flags or access
 * policy to decide what to record or where to stop.
 */
#include "js/src/proxy/Wrapper.h"

#include <optional>

#include "js/src/builtin/Array.h"
#include "js/src/builtin/ObjectOperations.h"
#include "js/src/builtin/RegExp.h"
#include "js/src/gc/StoreBuffer.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Realm.h"

namespace js {

// Only the address matters: IsWrapper compares pointers to this variable, so its value of 0
// carries no meaning.
const char Wrapper::family = 0;
const Wrapper Wrapper::singleton(0);

// The answer follows the target, not the proxy: a private value that is not an object places no
// constraint, and otherwise the target's allocation kind decides.
bool Wrapper::canFinalizeInBackground(const JS::Value& aPrivate) const {
  if (!aPrivate.IsObject()) return true;
  // Young targets are plain objects and arrays, which have no finalizer (and no arena yet).
  if (gc::IsInsideNursery(aPrivate.ToObjectOrNull())) return true;
  return gc::kBackgroundFinalizedKinds[size_t(aPrivate.ToObjectOrNull()->arena()->allocKind)];
}
bool Wrapper::getOwnPropertyDescriptor(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                                       PropertyDescriptor* aDesc, bool* aFound) const {
  return GetOwnPropertyDescriptorById(aCx, aProxy->target(), aKey, aDesc, aFound);
}
bool Wrapper::defineProperty(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                             const PropertyDescriptor& aDesc, PropertyOpResult* aResult) const {
  return DefinePropertyWithResult(aCx, aProxy->target(), aKey, aDesc, aResult);
}
bool Wrapper::ownKeys(JSContext* aCx, ProxyObject* aProxy, IdVector* aKeys) const {
  return OwnPropertyKeysOfObject(aCx, aProxy->target(), aKeys);
}
bool Wrapper::deleteProperty(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                             PropertyOpResult* aResult) const {
  return ObjectDelete(aCx, aProxy->target(), aKey, aResult);
}
bool Wrapper::getPrototypeOf(JSContext* aCx, ProxyObject* aProxy, JSObject** aProto) const {
  return GetPrototypeOfObject(aCx, aProxy->target(), aProto);
}
bool Wrapper::setPrototypeOf(JSContext* aCx, ProxyObject* aProxy, JSObject* aProto,
                             PropertyOpResult* aResult) const {
  return SetPrototypeWithResult(aCx, aProxy->target(), aProto, aResult);
}
bool Wrapper::preventExtensions(JSContext* aCx, ProxyObject* aProxy,
                                PropertyOpResult* aResult) const {
  return MakeNonExtensible(aCx, aProxy->target(), aResult);
}
bool Wrapper::isExtensible(JSContext* aCx, ProxyObject* aProxy, bool* aExtensible) const {
  return IsExtensibleObject(aCx, aProxy->target(), aExtensible);
}
bool Wrapper::has(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey, bool* aFound) const {
  return ObjectHas(aCx, aProxy->target(), aKey, aFound);
}
bool Wrapper::get(JSContext* aCx, ProxyObject* aProxy, const JS::Value& aReceiver,
                  PropertyKey aKey, JS::Value* aValue) const {
  // The caller's receiver goes through unchanged instead of being replaced by the target. Note
  // that ObjectGet takes the key before the receiver, the reverse of this hook.
  return ObjectGet(aCx, aProxy->target(), aKey, aReceiver, aValue);
}
bool Wrapper::set(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey, const JS::Value& aValue,
                  const JS::Value& aReceiver, PropertyOpResult* aResult) const {
  return ObjectSet(aCx, aProxy->target(), aKey, aValue, aReceiver, aResult);
}
bool Wrapper::call(JSContext* aCx, ProxyObject* aProxy, const ProxyCallArgs& aArgs) const {
  return CallObject(aCx, aProxy->target(), aArgs.thisv, aArgs.args, aArgs.argc, aArgs.rval);
}
bool Wrapper::construct(JSContext* aCx, ProxyObject* aProxy, const ProxyCallArgs& aArgs) const {
  return ConstructFunctionValue(aCx, JS::ObjectValue(aProxy->target()), aArgs.args, aArgs.argc,
                                aArgs.newTarget, aArgs.rval);
}
bool Wrapper::callNativeMethod(JSContext* aCx, ProxyObject* aProxy, IsAcceptableThis aTest,
                               NativeImpl aImpl, unsigned aArgc, JS::Value* aVp) const {
  // The this slot is overwritten before the test, so the test, the error report and the native
  // implementation all see the target in place of the wrapper.
  aVp[1] = JS::ObjectValue(aProxy->target());
  if (!aTest(aVp[1])) return ReportWrongThisValue(aCx, aVp);
  return aImpl(aCx, aArgc, aVp);
}
irregexp::RegExpShared* Wrapper::regexp_toShared(JSContext* aCx, ProxyObject* aProxy) const {
  JSObject* target = aProxy->target();
  if (IsRegExpObject(target)) return RegExpObjectShared(aCx, target);
  // With nested proxies each step peels off one layer until a regexp is reached; a target that is
  // neither a regexp nor a proxy is a caller error and crashes.
  if (IsProxy(target)) return ProxyRegExpToShared(aCx, AsProxy(target));
  HLV_CRASH("This should have been a wrapped regexp");
}
bool Wrapper::isArray(JSContext* aCx, ProxyObject* aProxy, uint8_t* aAnswer) const {
  JS::IsArrayAnswer answer;
  // On failure *aAnswer is left unwritten, so callers must check the return value first.
  if (!JS::IsArrayWithAnswer(aCx, aProxy->target(), &answer)) return false;
  *aAnswer = uint8_t(answer);
  return true;
}
const char* Wrapper::className(JSContext* aCx, ProxyObject* aProxy) const {
  JSObject* target = aProxy->target();
  if (!target->isNative()) return ProxyClassName(aCx, AsProxy(target));
  return target->getClass()->name;
}
bool Wrapper::isCallable(ProxyObject* aProxy) const { return IsCallable(aProxy->target()); }
bool Wrapper::isConstructor(ProxyObject* aProxy) const {
  return GetGlobalObjectHooks().isConstructor(aProxy->target());
}
bool Wrapper::allowsDynamicUnwrap(ProxyObject*, JSContext*) const { return false; }

// aObject must not be null. The native check comes first because only a non-native object may be
// cast to ProxyObject; proxies of another family, such as scripted ones, give false.
bool IsWrapper(const JSObject* aObject) {
  return !aObject->isNative() &&
         static_cast<const ProxyObject*>(aObject)->handler()->family() == &Wrapper::family;
}

bool IsCrossCompartmentWrapper(const JSObject* aObject) {
  if (!IsWrapper(aObject)) return false;
  // The cast to Wrapper is valid only because IsWrapper has just matched the family.
  auto* handler = static_cast<const Wrapper*>(static_cast<const ProxyObject*>(aObject)->handler());
  return handler->flags() & Wrapper::CROSS_COMPARTMENT;
}

JSObject* NewWrapper(JSContext* aCx, JSObject* aTarget, const Wrapper* aHandler,
                     JSObject* aProto) {
  const Wrapper* handler = aHandler ? aHandler : &Wrapper::singleton;
  // A cross-compartment wrapper is made in the realm of its compartment's designated global.
  Realm* realm = nullptr;
  if (handler->flags() & Wrapper::CROSS_COMPARTMENT) {
    if (Realm* current = CurrentRealm(aCx)) {
      if (JSObject* global = current->compartment->GlobalForNewWrappers()) {
        realm = JS::GetObjectRealmOrNull(global);
      }
    }
  }
  // Declared at function scope so that an entered realm stays current until NewProxyObject has
  // run. It remains empty, and the current realm is kept, when no designated global was found.
  std::optional<AutoRealm> entered;
  if (realm) entered.emplace(aCx, realm);
  ProxyCreationOptions options;
  // A null aProto requests a lazy prototype, so it cannot be used here to ask for an object
  // without one.
  options.lazyProto = !aProto;
  return NewProxyObject(aCx, handler, JS::ObjectValue(aTarget), TaggedProto(aProto), options);
}

// Strips wrapper layers without consulting any access policy and ORs together the flags of the
// layers it visits. For A wrapping B wrapping a plain object, it returns the object with the flags
// of A and B.
JSObject* UncheckedUnwrap(JSObject* aObject, bool aStopAtWindowProxy, uint32_t* aFlags) {
  uint32_t flags = 0;
  while (IsWrapper(aObject)) {
    // Tested before the flags are merged, so the layer it stops at adds nothing to *aFlags.
    if (aStopAtWindowProxy && aObject->getClass()->isGlobal()) break;
    auto* proxy = AsProxy(aObject);
    flags |= static_cast<const Wrapper*>(proxy->handler())->flags();
    JSObject* target = proxy->target();
    // A wrapper without a target is returned itself, never null, and its flags have already been
    // counted.
    if (!target) break;
    aObject = target;
  }
  if (aFlags) *aFlags = flags;
  return aObject;
}

JSObject* CheckedUnwrapStatic(JSObject* aObject) {
  while (IsWrapper(aObject)) {
    auto* proxy = AsProxy(aObject);
    // Checked before stepping inward, so one layer with a policy anywhere in the chain makes the
    // whole unwrap return null. A missing target also gives null, unlike in UncheckedUnwrap.
    if (proxy->handler()->hasAccessPolicy()) return nullptr;
    aObject = proxy->target();
    if (!aObject) return nullptr;
  }
  return aObject;
}

}  // namespace js
