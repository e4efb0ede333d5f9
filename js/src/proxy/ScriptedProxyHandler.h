// The proxies scripts make with `new Proxy(target, handler)` and `Proxy.revocable`: each internal
// method looks up its trap on the handler object, calls it and checks the answer against the
// target. Reserved slot 0 holds the handler object and slot 1 the callable (bit 0) and
// constructor (bit 1) bits of the target; revoking clears the target and the handler object.
#ifndef JS_SRC_PROXY_SCRIPTEDPROXYHANDLER_H_
#define JS_SRC_PROXY_SCRIPTEDPROXYHANDLER_H_

#include "js/src/proxy/Proxy.h"

namespace js {

struct StandardClassSpec;

class ScriptedProxyHandler final : public ProxyHandler {
 public:
  static const char family;
  static const ScriptedProxyHandler singleton;
  constexpr ScriptedProxyHandler() : ProxyHandler(&family) {}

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
  bool usesExpandoForPrivateNames() const override { return true; }
  bool call(JSContext* aCx, ProxyObject* aProxy, const ProxyCallArgs& aArgs) const override;
  bool construct(JSContext* aCx, ProxyObject* aProxy, const ProxyCallArgs& aArgs) const override;
  bool isArray(JSContext* aCx, ProxyObject* aProxy, uint8_t* aAnswer) const override;
  bool boxedValue_unbox(JSContext* aCx, ProxyObject* aProxy, JS::Value* aValue) const override;
  irregexp::RegExpShared* regexp_toShared(JSContext* aCx, ProxyObject* aProxy) const override;
  bool isCallable(ProxyObject* aProxy) const override;
  bool isConstructor(ProxyObject* aProxy) const override;
  bool isScriptProxy() const override { return true; }
};

// Reads reserved slot 0: the handler object, null once revoked.
JSObject* ScriptedProxyHandlerObject(ProxyObject* aProxy);
// The trap of that name on the handler object: undefined when absent or null.
bool FetchProxyTrap(JSContext* aCx, JSObject* aHandler, JSAtom* aName, JS::Value* aTrap);
// The compatibility check of a reported descriptor with the target's; *aDetail receives the
// reason it fails (null when compatible).
bool CheckCompatibleDescriptor(JSContext* aCx, bool aExtensible, const PropertyDescriptor& aDesc,
                               const PropertyDescriptor* aCurrent, const char** aDetail);
// 0 valid, 1 must report the same value, 2 must report undefined, 3 failed.
int VerifyGetTrapResult(JSContext* aCx, JSObject* aTarget, PropertyKey aKey,
                        const JS::Value& aResult);
void ReportGetTrapResultError(JSContext* aCx, PropertyKey aKey, int aCode);

bool ProxyConstructorNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool ProxyRevocable(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool RevokeScriptedProxy(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

extern const StandardClassSpec kProxyClassSpec;

}  // namespace js

#endif  // JS_SRC_PROXY_SCRIPTEDPROXYHANDLER_H_
