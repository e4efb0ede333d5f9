// Cross-compartment wrappers: the proxies through which one compartment reaches the objects of
// another. Each operation enters the target's realm, wraps what goes in (keys, descriptors,
// arguments, receivers) into the target's compartment, forwards, leaves the realm and wraps
// what comes out back into the caller's (results; a thrown Error is copied into the caller's
// realm, another thrown value wrapped). The opaque wrapper shows an empty object whatever its
// target holds. Nuking turns wrappers into dead proxies; remapping re-points them after their
// target was transplanted. Main thread of the runtime.
#ifndef JS_SRC_PROXY_CROSSCOMPARTMENTWRAPPER_H_
#define JS_SRC_PROXY_CROSSCOMPARTMENTWRAPPER_H_

#include <optional>

#include "js/src/proxy/Wrapper.h"
#include "js/src/vm/Realm.h"

namespace js {

class CrossCompartmentWrapper : public Wrapper {
 public:
  static const CrossCompartmentWrapper singleton;
  constexpr CrossCompartmentWrapper() : Wrapper(CROSS_COMPARTMENT) {}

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
  bool callNativeMethod(JSContext* aCx, ProxyObject* aProxy, IsAcceptableThis aTest,
                        NativeImpl aImpl, unsigned aArgc, JS::Value* aVp) const override;
  irregexp::RegExpShared* regexp_toShared(JSContext* aCx, ProxyObject* aProxy) const override;
};

// Shows nothing of its target: no properties, a null prototype, and calls that fail; only
// IsCallable and IsConstructor still answer for the target.
class OpaqueCrossCompartmentWrapper final : public CrossCompartmentWrapper {
 public:
  static const OpaqueCrossCompartmentWrapper singleton;
  constexpr OpaqueCrossCompartmentWrapper() = default;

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
  bool getOrdinaryPrototype(JSContext* aCx, ProxyObject* aProxy, bool* aIsOrdinary,
                            JSObject** aProto) const override;
  bool setImmutablePrototype(JSContext* aCx, ProxyObject* aProxy, bool* aSucceeded) const override;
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
  bool getESClass(JSContext* aCx, ProxyObject* aProxy, ESClass* aClass) const override;
  bool isArray(JSContext* aCx, ProxyObject* aProxy, uint8_t* aAnswer) const override;
  const char* className(JSContext* aCx, ProxyObject* aProxy) const override;
  JSString* functionToString(JSContext* aCx, ProxyObject* aProxy, bool aToSource) const override;
};

// The runtime's wrap hook: a new cross-compartment wrapper of aTarget in the current realm
// (aExisting, a dead wrapper offered for reuse, is not reused). Null after reporting.
JSObject* DefaultWrapHook(JSContext* aCx, JSObject* aExisting, JSObject* aTarget);

// Wraps aValue for the context's current compartment (nothing outside every realm).
[[nodiscard]] bool WrapIntoCurrentCompartment(JSContext* aCx, JS::Value* aValue);

// A realm entered for a foreign object, left at the latest when the scope ends.
class EnteredRealm {
 public:
  explicit EnteredRealm(JSContext* aCx) : mCx(aCx), mOrigin(CurrentRealm(aCx)) {}
  void enter(Realm* aRealm) { mEntered.emplace(mCx, aRealm); }
  bool isSome() const { return mEntered.has_value(); }
  Realm* origin() const { return mOrigin; }
  void leave() { mEntered.reset(); }

 private:
  JSContext* mCx;
  Realm* mOrigin;
  std::optional<AutoRealm> mEntered;
};
// Leaves the realm when it is entered.
void LeaveEnteredRealm(EnteredRealm& aEntered);
// Run when a foreign realm entered through aEntered is left: a pending Error object of that
// realm is replaced by a copy made in the realm left to, with the same stack. The realm must
// be entered.
void CopyErrorOnRealmExit(JSContext* aCx, EnteredRealm& aEntered);

// ---- Nuking and remapping ----------------------------------------------------------------------

class CompartmentSelector {
 public:
  virtual bool match(Compartment* aCompartment) const = 0;

 protected:
  ~CompartmentSelector() = default;
};
class AllCompartments final : public CompartmentSelector {
 public:
  bool match(Compartment*) const override { return true; }
};
class SingleCompartment final : public CompartmentSelector {
 public:
  explicit SingleCompartment(Compartment* aCompartment) : mCompartment(aCompartment) {}
  bool match(Compartment* aCompartment) const override { return aCompartment == mCompartment; }

 private:
  Compartment* mCompartment;
};

enum class NukeReferencesToWindow : uint8_t { Nuke = 0, Keep = 1 };
// All: every reference into the target realm, which then refuses new wrappers; Incoming only
// the wrappers of its objects held by the selected compartments.
enum class NukeReferencesFromTarget : uint8_t { All = 0, Incoming = 1 };

// Nukes one proxy that is not a cross-compartment wrapper (its finalizer runs first).
void NukeProxyObject(JSContext* aCx, JSObject* aProxy);
// Removes the wrapper from its compartment's map and makes it a dead proxy.
void NukeCrossCompartmentWrapper(JSContext* aCx, JSObject* aWrapper);
bool NukeCrossCompartmentWrappers(JSContext* aCx, const CompartmentSelector& aSource,
                                  Realm* aTarget, NukeReferencesToWindow aWindows,
                                  NukeReferencesFromTarget aDirection);
bool RealmIncomingWrappersNuked(JSObject* aObject);
// Points a live wrapper at aNewTarget, keeping the wrapper's identity.
void RemapLiveWrapper(JSContext* aCx, JSObject* aWrapper, JSObject* aNewTarget);
// Rewraps a nuked wrapper in place around aNewTarget; out of memory stops the process.
void RemapWrapper(JSContext* aCx, JSObject* aWrapper, JSObject* aNewTarget);
// Remaps every wrapper of aOldTarget in every compartment; false on out of memory before any
// wrapper changed.
[[nodiscard]] bool RemapWrappersOfTarget(JSContext* aCx, JSObject* aOldTarget,
                                         JSObject* aNewTarget);
// Rebuilds the wrappers the selected source compartments hold of the selected targets'.
[[nodiscard]] bool RebuildWrappers(JSContext* aCx, const CompartmentSelector& aSource,
                                   const CompartmentSelector& aTarget);

}  // namespace js

#endif  // JS_SRC_PROXY_CROSSCOMPARTMENTWRAPPER_H_
