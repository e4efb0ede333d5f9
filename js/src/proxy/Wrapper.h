// Wrappers: proxies whose handler forwards every operation to the target in the private slot.
// All wrapper handlers share one family; bit 0 of their flags marks a cross-compartment wrapper.
#ifndef JS_SRC_PROXY_WRAPPER_H_
#define JS_SRC_PROXY_WRAPPER_H_

#include "js/src/proxy/Proxy.h"

namespace js {

class Wrapper : public ProxyHandler {
 public:
  static const char family;
  static constexpr uint32_t CROSS_COMPARTMENT = 1 << 0;
  static const Wrapper singleton;

  constexpr explicit Wrapper(uint32_t aFlags, bool aHasPrototype = false,
                             bool aHasAccessPolicy = false)
      : ProxyHandler(&family, aHasPrototype, aHasAccessPolicy), mFlags(aFlags) {}
  uint32_t flags() const { return mFlags; }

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
  bool preventExtensions(JSContext* aCx, ProxyObject* aProxy,
                         PropertyOpResult* aResult) const override;
  bool isExtensible(JSContext* aCx, ProxyObject* aProxy, bool* aExtensible) const override;
  bool has(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey, bool* aFound) const override;
  bool get(JSContext* aCx, ProxyObject* aProxy, const JS::Value& aReceiver, PropertyKey aKey,
           JS::Value* aValue) const override;
  bool set(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey, const JS::Value& aValue,
           const JS::Value& aReceiver, PropertyOpResult* aResult) const override;
  bool call(JSContext* aCx, ProxyObject* aProxy, const ProxyCallArgs& aArgs) const override;
  bool construct(JSContext* aCx, ProxyObject* aProxy, const ProxyCallArgs& aArgs) const override;
  bool isArray(JSContext* aCx, ProxyObject* aProxy, uint8_t* aAnswer) const override;
  const char* className(JSContext* aCx, ProxyObject* aProxy) const override;
  bool callNativeMethod(JSContext* aCx, ProxyObject* aProxy, IsAcceptableThis aTest,
                        NativeImpl aImpl, unsigned aArgc, JS::Value* aVp) const override;
  irregexp::RegExpShared* regexp_toShared(JSContext* aCx, ProxyObject* aProxy) const override;
  bool isCallable(ProxyObject* aProxy) const override;
  bool isConstructor(ProxyObject* aProxy) const override;
  bool mayBeSwapped() const override { return true; }
  // Asked only of handlers with an access policy: whether an unchecked unwrap may pass.
  virtual bool allowsDynamicUnwrap(ProxyObject* aProxy, JSContext* aCx) const;

 private:
  uint32_t mFlags;
};

bool IsWrapper(const JSObject* aObject);
bool IsCrossCompartmentWrapper(const JSObject* aObject);
// A new wrapper of aTarget with the handler (the default Wrapper when null); null after
// reporting.
JSObject* NewWrapper(JSContext* aCx, JSObject* aTarget, const Wrapper* aHandler = nullptr,
                     JSObject* aProto = nullptr);
// Follows wrappers to the innermost object (no security checks).
JSObject* UncheckedUnwrap(JSObject* aObject, bool aStopAtWindowProxy = true,
                          uint32_t* aFlags = nullptr);
// Unwraps one level at a time, stopping (null) at a wrapper with an access policy that refuses.
JSObject* CheckedUnwrapStatic(JSObject* aObject);

}  // namespace js

#endif  // JS_SRC_PROXY_WRAPPER_H_
