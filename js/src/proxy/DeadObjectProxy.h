// Dead proxies: what a wrapper becomes when it is cut from its target. Every operation throws
// "can't access dead object"; the private value keeps the callable, constructor and
// background-finalized bits of the proxy that was nuked.
#ifndef JS_SRC_PROXY_DEADOBJECTPROXY_H_
#define JS_SRC_PROXY_DEADOBJECTPROXY_H_

#include "js/src/proxy/Proxy.h"

namespace js {

// Independent bits, joined with | into the int32 private value; 3 stands for a callable
// constructor that is not background-finalized. A further flag would need a bit of its own, the
// next being 1 << 3.
constexpr int32_t kDeadProxyIsCallable = 1 << 0;
constexpr int32_t kDeadProxyIsConstructor = 1 << 1;
constexpr int32_t kDeadProxyIsBackgroundFinalized = 1 << 2;

// Keeps nothing per proxy: what differs between dead proxies sits in each one's private slot, and
// the methods read it from the proxy or value passed in. A dead proxy must use the singleton,
// since IsDeadProxyObject compares handler addresses and would not recognize another instance.
class DeadObjectProxy final : public ProxyHandler {
 public:
  // Its address is what matters: the constructor hands it to the base class as the tag of this
  // handler family.
  static const char family;
  static const DeadObjectProxy singleton;
  constexpr DeadObjectProxy() : ProxyHandler(&family) {}

  // Gets the private value instead of the proxy, and answers false for anything but an int32.
  bool canFinalizeInBackground(const JS::Value& aPrivate) const override;
  bool getOwnPropertyDescriptor(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                                PropertyDescriptor* aDesc, bool* aFound) const override;
  bool defineProperty(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                      const PropertyDescriptor& aDesc, PropertyOpResult* aResult) const override;
  bool ownKeys(JSContext* aCx, ProxyObject* aProxy, IdVector* aKeys) const override;
  bool deleteProperty(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                      PropertyOpResult* aResult) const override;
  bool getPrototypeOf(JSContext* aCx, ProxyObject* aProxy, JSObject** aProto) const override;
  bool setPrototypeOf(JSContext* aCx, ProxyObject* aProxy, JSObject* aProto,
                      PropertyOpResult* aResult) const override;
  bool setImmutablePrototype(JSContext* aCx, ProxyObject* aProxy,
                             bool* aSucceeded) const override;
  bool preventExtensions(JSContext* aCx, ProxyObject* aProxy,
                         PropertyOpResult* aResult) const override;
  bool isExtensible(JSContext* aCx, ProxyObject* aProxy, bool* aExtensible) const override;
  bool has(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey, bool* aFound) const override;
  bool get(JSContext* aCx, ProxyObject* aProxy, const JS::Value& aReceiver, PropertyKey aKey,
           JS::Value* aValue) const override;
  bool set(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey, const JS::Value& aValue,
           const JS::Value& aReceiver, PropertyOpResult* aResult) const override;
  // Throws even when isCallable answers true: the bit records what the nuked proxy was, not what
  // can still be done with it.
  bool call(JSContext* aCx, ProxyObject* aProxy, const ProxyCallArgs& aArgs) const override;
  bool construct(JSContext* aCx, ProxyObject* aProxy, const ProxyCallArgs& aArgs) const override;
  bool callNativeMethod(JSContext* aCx, ProxyObject* aProxy, IsAcceptableThis aTest,
                        NativeImpl aImpl, unsigned aArgc, JS::Value* aVp) const override;
  irregexp::RegExpShared* regexp_toShared(JSContext* aCx, ProxyObject* aProxy) const override;
  bool enumerate(JSContext* aCx, ProxyObject* aProxy, IdVector* aKeys) const override;
  bool getESClass(JSContext* aCx, ProxyObject* aProxy, ESClass* aClass) const override;
  bool isArray(JSContext* aCx, ProxyObject* aProxy, uint8_t* aAnswer) const override;
  // Returns a fixed string without raising, so a dead proxy can still be named, whereas getESClass
  // and isArray fail.
  const char* className(JSContext* aCx, ProxyObject* aProxy) const override;
  JSString* functionToString(JSContext* aCx, ProxyObject* aProxy, bool aToSource) const override;
  // Has no context to report through, so it answers from the private slot and cannot throw.
  bool isCallable(ProxyObject* aProxy) const override;
  bool isConstructor(ProxyObject* aProxy) const override;
  bool mayBeSwapped() const override { return true; }
};

// The flags a nuked proxy keeps in its private slot.
int32_t DeadProxyFlagsFor(ProxyObject* aProxy);
// True for any object whose handler is the singleton, whatever its flags. aObject must not be
// null, as it is dereferenced at once.
bool IsDeadProxyObject(const JSObject* aObject);
// A new dead proxy standing for aOrigin (its callable and constructor bits); null after
// reporting.
JSObject* NewDeadProxyObject(JSContext* aCx, JSObject* aOrigin);
// Lets a bool handler finish in one return statement; handlers that yield a pointer discard the
// result and return null.
bool ReportDeadObject(JSContext* aCx);

}  // namespace js

#endif  // JS_SRC_PROXY_DEADOBJECTPROXY_H_
