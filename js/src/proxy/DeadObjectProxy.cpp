/*
 * Answers for proxies that have lost their target: nearly every trap raises the dead-object error,
 * while the prototype, the class name and the callable, constructor and finalization questions
 * still get a reply. Those last three replies come from bits that DeadProxyFlagsFor collects from
 * a proxy's handler and that are kept as an int32 in the private slot. NewDeadProxyObject makes a
 * fresh dead proxy carrying such bits, and IsDeadProxyObject knows one by its handler.
 */
#include "js/src/proxy/DeadObjectProxy.h"

#include "js/src/proxy/Wrapper.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/ErrorReporting.h"

namespace js {

const char DeadObjectProxy::family = 0;
const DeadObjectProxy DeadObjectProxy::singleton;

// The handlers return this result directly and leave their out parameters unwritten, so a caller
// must not read aFound, aDesc and the like after a failure.
bool ReportDeadObject(JSContext* aCx) { return ReportErrorNumberASCII(aCx, JSMSG_DEAD_OBJECT); }

namespace {
int32_t DeadFlags(ProxyObject* aProxy) {
  // A private value that is not an int32 reads as no flags: neither callable nor constructor.
  const JS::Value& flags = aProxy->privateValue();
  return flags.IsInt32() ? flags.ToInt32() : 0;
}
}  // namespace

// Asks the current handler, so it must run before aProxy's handler or private value is replaced. A
// callable proxy that is no constructor and may be finalized in the background gives 1 | 4 = 5. A
// proxy that is already dead gives its own bits back.
int32_t DeadProxyFlagsFor(ProxyObject* aProxy) {
  const ProxyHandler* handler = aProxy->handler();
  int32_t flags = 0;
  if (handler->isCallable(aProxy)) flags |= kDeadProxyIsCallable;
  if (handler->isConstructor(aProxy)) flags |= kDeadProxyIsConstructor;
  if (handler->canFinalizeInBackground(aProxy->privateValue())) {
    flags |= kDeadProxyIsBackgroundFinalized;
  }
  return flags;
}

bool IsDeadProxyObject(const JSObject* aObject) {
  // The native test has to come first, because the cast holds only for proxies; any non-native
  // object is taken to be one.
  return !aObject->isNative() &&
         static_cast<const ProxyObject*>(aObject)->handler() == &DeadObjectProxy::singleton;
}

JSObject* NewDeadProxyObject(JSContext* aCx, JSObject* aOrigin) {
  int32_t flags = 0;
  // A proxy origin passes on all three bits, the finalization one included; a null origin leaves
  // the flags at 0.
  if (aOrigin && !aOrigin->isNative()) {
    flags = DeadProxyFlagsFor(AsProxy(aOrigin));
  } else if (aOrigin && IsCallable(aOrigin)) {
    flags = kDeadProxyIsCallable;
  }
  // The private value is a plain integer, so the new proxy keeps no reference to aOrigin.
  return NewProxyObject(aCx, &DeadObjectProxy::singleton, JS::Int32Value(flags), TaggedProto());
}

bool DeadObjectProxy::canFinalizeInBackground(const JS::Value& aPrivate) const {
  return aPrivate.IsInt32() && (aPrivate.ToInt32() & kDeadProxyIsBackgroundFinalized);
}
bool DeadObjectProxy::getOwnPropertyDescriptor(JSContext* aCx, ProxyObject*, PropertyKey,
                                               PropertyDescriptor*, bool*) const {
  return ReportDeadObject(aCx);
}
bool DeadObjectProxy::defineProperty(JSContext* aCx, ProxyObject*, PropertyKey,
                                     const PropertyDescriptor&, PropertyOpResult*) const {
  return ReportDeadObject(aCx);
}
bool DeadObjectProxy::ownKeys(JSContext* aCx, ProxyObject*, IdVector*) const {
  return ReportDeadObject(aCx);
}
bool DeadObjectProxy::deleteProperty(JSContext* aCx, ProxyObject*, PropertyKey,
                                     PropertyOpResult*) const {
  return ReportDeadObject(aCx);
}
// Succeeds with null and raises nothing, so a walk up the prototype chain ends here. Setting the
// prototype throws, even to null.
bool DeadObjectProxy::getPrototypeOf(JSContext*, ProxyObject*, JSObject** aProto) const {
  *aProto = nullptr;
  return true;
}
bool DeadObjectProxy::setPrototypeOf(JSContext* aCx, ProxyObject*, JSObject*,
                                     PropertyOpResult*) const {
  return ReportDeadObject(aCx);
}
bool DeadObjectProxy::setImmutablePrototype(JSContext* aCx, ProxyObject*, bool*) const {
  return ReportDeadObject(aCx);
}
bool DeadObjectProxy::preventExtensions(JSContext* aCx, ProxyObject*, PropertyOpResult*) const {
  return ReportDeadObject(aCx);
}
bool DeadObjectProxy::isExtensible(JSContext* aCx, ProxyObject*, bool*) const {
  return ReportDeadObject(aCx);
}
bool DeadObjectProxy::has(JSContext* aCx, ProxyObject*, PropertyKey, bool*) const {
  return ReportDeadObject(aCx);
}
bool DeadObjectProxy::get(JSContext* aCx, ProxyObject*, const JS::Value&, PropertyKey,
                          JS::Value*) const {
  return ReportDeadObject(aCx);
}
bool DeadObjectProxy::set(JSContext* aCx, ProxyObject*, PropertyKey, const JS::Value&,
                          const JS::Value&, PropertyOpResult*) const {
  return ReportDeadObject(aCx);
}
bool DeadObjectProxy::call(JSContext* aCx, ProxyObject*, const ProxyCallArgs&) const {
  return ReportDeadObject(aCx);
}
bool DeadObjectProxy::callNativeMethod(JSContext* aCx, ProxyObject*, IsAcceptableThis, NativeImpl,
                                       unsigned, JS::Value*) const {
  return ReportDeadObject(aCx);
}
irregexp::RegExpShared* DeadObjectProxy::regexp_toShared(JSContext* aCx, ProxyObject*) const {
  (void)ReportDeadObject(aCx);
  return nullptr;
}
bool DeadObjectProxy::construct(JSContext* aCx, ProxyObject*, const ProxyCallArgs&) const {
  return ReportDeadObject(aCx);
}
bool DeadObjectProxy::enumerate(JSContext* aCx, ProxyObject*, IdVector*) const {
  return ReportDeadObject(aCx);
}
bool DeadObjectProxy::getESClass(JSContext* aCx, ProxyObject*, ESClass*) const {
  return ReportDeadObject(aCx);
}
bool DeadObjectProxy::isArray(JSContext* aCx, ProxyObject*, uint8_t*) const {
  return ReportDeadObject(aCx);
}
const char* DeadObjectProxy::className(JSContext*, ProxyObject*) const { return "DeadObject"; }
JSString* DeadObjectProxy::functionToString(JSContext* aCx, ProxyObject*, bool) const {
  (void)ReportDeadObject(aCx);
  return nullptr;
}
// With flags 5, 5 & 1 is nonzero and this answers true, while 5 & 2 is 0 and isConstructor answers
// false.
bool DeadObjectProxy::isCallable(ProxyObject* aProxy) const {
  return DeadFlags(aProxy) & kDeadProxyIsCallable;
}
bool DeadObjectProxy::isConstructor(ProxyObject* aProxy) const {
  return DeadFlags(aProxy) & kDeadProxyIsConstructor;
}

}  // namespace js
