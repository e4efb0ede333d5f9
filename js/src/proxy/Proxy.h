// Proxy objects: objects whose every operation goes to a handler. The handler is a static object
// with a table of virtual operations and four descriptive fields; the proxy holds the handler, an
// expando object for private names, a private value (the target for wrappers and scripted
// proxies) and the reserved slots its class declares.
//
// Words of a proxy, in order: shape, handler, expando (or null), private value, reserved slots.
// The entry points (ProxyGet, ProxySet, ...) check the native stack, ask the handler's access
// check when it has an access policy and then call the handler.
#ifndef JS_SRC_PROXY_PROXY_H_
#define JS_SRC_PROXY_PROXY_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/Heap.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSString;

namespace js {

class Tracer;
class ProxyObject;
namespace irregexp {
struct RegExpShared;
}

// A native method called through a proxy: the test its this value must pass, and its body, which
// takes the call's values (aVp[0] the callee and then the result, aVp[1] this, then the
// arguments).
using IsAcceptableThis = bool (*)(const JS::Value& aThis);
using NativeImpl = bool (*)(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

using IdVector = EngineVector<PropertyKey, 8>;
using PropertyOpResult = ObjectOpResult;

// The number of reserved slots of a proxy class that can take part in a swap.
constexpr uint32_t SwappableProxyReservedSlots = 2;
// The most reserved slots a proxy class may declare: the largest object cell holds a proxy's
// four header words and fifteen slots.
constexpr uint32_t kMaxProxyReservedSlots = 15;

// The values passed to a handler's call and construct operations.
struct ProxyCallArgs {
  const JS::Value& thisv;
  const JS::Value* args;
  uint32_t argc;
  // Construct only.
  JS::Value newTarget;
  JS::Value* rval;
};

enum class ESClass : uint8_t { Object = 0, Array = 1, Other = 18 };

// Access kinds a handler's access check is asked about.
enum ProxyAccess : uint32_t {
  AccessGet = 1,
  AccessSet = 2,
  AccessCall = 4,
  AccessEnumerate = 8,
  AccessGetDescriptor = 16,
};

class ProxyHandler {
 public:
  constexpr ProxyHandler(const void* aFamily, bool aHasPrototype = false,
                         bool aHasAccessPolicy = false)
      : mFamily(aFamily), mHasPrototype(aHasPrototype), mHasAccessPolicy(aHasAccessPolicy) {}

  const void* family() const { return mFamily; }
  bool hasPrototype() const { return mHasPrototype; }
  bool hasAccessPolicy() const { return mHasAccessPolicy; }

  virtual bool canFinalizeInBackground(const JS::Value& aPrivate) const;
  virtual bool canAllocateInNursery() const { return true; }
  // Allowed by default; *aFallback is what the entry answers when access is denied.
  virtual bool checkAccess(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                           uint32_t aAccess, bool aMayThrow, bool* aFallback) const;

  virtual bool getOwnPropertyDescriptor(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                                        PropertyDescriptor* aDesc, bool* aFound) const = 0;
  virtual bool defineProperty(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                              const PropertyDescriptor& aDesc,
                              PropertyOpResult* aResult) const = 0;
  virtual bool ownKeys(JSContext* aCx, ProxyObject* aProxy, IdVector* aKeys) const = 0;
  virtual bool deleteProperty(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                              PropertyOpResult* aResult) const = 0;
  virtual bool getPrototypeOf(JSContext* aCx, ProxyObject* aProxy, JSObject** aProto) const;
  virtual bool setPrototypeOf(JSContext* aCx, ProxyObject* aProxy, JSObject* aProto,
                              PropertyOpResult* aResult) const;
  virtual bool getOrdinaryPrototype(JSContext* aCx, ProxyObject* aProxy, bool* aIsOrdinary,
                                    JSObject** aProto) const;
  virtual bool setImmutablePrototype(JSContext* aCx, ProxyObject* aProxy,
                                     bool* aSucceeded) const;
  virtual bool preventExtensions(JSContext* aCx, ProxyObject* aProxy,
                                 PropertyOpResult* aResult) const = 0;
  virtual bool isExtensible(JSContext* aCx, ProxyObject* aProxy, bool* aExtensible) const = 0;
  virtual bool has(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey, bool* aFound) const;
  virtual bool get(JSContext* aCx, ProxyObject* aProxy, const JS::Value& aReceiver,
                   PropertyKey aKey, JS::Value* aValue) const;
  virtual bool set(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey, const JS::Value& aValue,
                   const JS::Value& aReceiver, PropertyOpResult* aResult) const;
  virtual bool usesExpandoForPrivateNames() const { return false; }
  virtual bool refusesPrivateNames() const { return false; }
  virtual bool call(JSContext* aCx, ProxyObject* aProxy, const ProxyCallArgs& aArgs) const;
  virtual bool construct(JSContext* aCx, ProxyObject* aProxy, const ProxyCallArgs& aArgs) const;
  virtual bool enumerate(JSContext* aCx, ProxyObject* aProxy, IdVector* aKeys) const;
  virtual bool hasOwn(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey, bool* aFound) const;
  virtual bool ownEnumerableKeys(JSContext* aCx, ProxyObject* aProxy, IdVector* aKeys) const;
  virtual bool getESClass(JSContext* aCx, ProxyObject* aProxy, ESClass* aClass) const;
  // 0 array, 1 not an array, 2 revoked proxy.
  virtual bool isArray(JSContext* aCx, ProxyObject* aProxy, uint8_t* aAnswer) const;
  virtual const char* className(JSContext* aCx, ProxyObject* aProxy) const;
  virtual JSString* functionToString(JSContext* aCx, ProxyObject* aProxy, bool aToSource) const;
  virtual bool boxedValue_unbox(JSContext* aCx, ProxyObject* aProxy, JS::Value* aValue) const;
  // aVp[1] is the proxy: runs aImpl on what the proxy stands for when it passes aTest.
  virtual bool callNativeMethod(JSContext* aCx, ProxyObject* aProxy, IsAcceptableThis aTest,
                                NativeImpl aImpl, unsigned aArgc, JS::Value* aVp) const;
  // The compiled pattern of the RegExp the proxy stands for; null after reporting.
  virtual irregexp::RegExpShared* regexp_toShared(JSContext* aCx, ProxyObject* aProxy) const;
  virtual void trace(Tracer* aTrc, ProxyObject* aProxy) const;
  virtual void finalize(ProxyObject* aProxy) const;
  virtual size_t onObjectMoved(ProxyObject* aProxy, ProxyObject* aOld) const;
  virtual bool isCallable(ProxyObject* aProxy) const;
  virtual bool isConstructor(ProxyObject* aProxy) const;
  virtual bool isScriptProxy() const { return false; }
  virtual bool mayBeSwapped() const { return false; }

 protected:
  ~ProxyHandler() = default;

 private:
  const void* mFamily;
  bool mHasPrototype;
  bool mHasAccessPolicy;
};

class ProxyObject : public JSObject {
 public:
  // A new proxy; the prototype may be lazy (every prototype question then goes to the handler).
  // Null after reporting.
  static ProxyObject* New(JSContext* aCx, const ProxyHandler* aHandler, const JS::Value& aPrivate,
                          TaggedProto aProto, const JSClass* aClass);

  const ProxyHandler* handler() const { return mHandler; }
  void setHandler(const ProxyHandler* aHandler) { mHandler = aHandler; }
  JSObject* expando() const { return mExpando; }
  const JS::Value& privateValue() const { return mPrivate; }
  JSObject* target() const { return mPrivate.ToObjectOrNull(); }
  JS::Value* reservedSlots() { return reinterpret_cast<JS::Value*>(this + 1); }
  uint32_t numReservedSlots() const { return getClass()->reservedSlots(); }
  const JS::Value& reservedSlot(uint32_t aIndex) {
    HLV_RELEASE_ASSERT(aIndex < numReservedSlots());
    return reservedSlots()[aIndex];
  }
  void setReservedSlot(uint32_t aIndex, const JS::Value& aValue);
  void setPrivate(const JS::Value& aValue);
  void storeExpando(JSObject* aExpando);

  // Gives the proxy another handler and private value; reserved slots become undefined.
  void reinitialize(const ProxyHandler* aHandler, const JS::Value& aPrivate);
  // Makes the proxy a dead proxy (reserved slots keep their values).
  void nuke();
  void traceChildren(Tracer* aTrc);

 private:
  const ProxyHandler* mHandler;
  JSObject* mExpando;
  JS::Value mPrivate;
};
static_assert(sizeof(ProxyObject) == 32, "four header words");

inline bool IsProxy(const JSObject* aObject) { return !aObject->isNative(); }
inline ProxyObject* AsProxy(JSObject* aObject) { return static_cast<ProxyObject*>(aObject); }

// The allocation kind of a proxy of aClass with this handler and private value.
gc::AllocKind ProxyObjectAllocKind(const JSClass* aClass, const ProxyHandler* aHandler,
                                   const JS::Value& aPrivate);
// Exchanges everything two swappable proxies of one compartment hold; the preconditions are
// release assertions.
void ExchangeProxyContents(JSContext* aCx, ProxyObject* aA, ProxyObject* aB);
bool ObjectMayBeSwapped(const JSObject* aObject);

struct ProxyCreationOptions {
  bool lazyProto = false;
  const JSClass* clasp = nullptr;  // null: the class Proxy
};
ProxyObject* NewProxyObject(JSContext* aCx, const ProxyHandler* aHandler,
                            const JS::Value& aPrivate, TaggedProto aProto,
                            const ProxyCreationOptions& aOptions = {});

// The class of scripted proxies and the default class of NewProxyObject.
extern const JSClass DefaultProxyClass;
// The cached-prototype key of the Proxy constructor.
constexpr uint32_t kProtoKeyProxy = 41;

// ---- Entry points ---------------------------------------------------------------------------

bool ProxyGetOwnPropertyDescriptor(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                                   PropertyDescriptor* aDesc, bool* aFound);
bool ProxyDefineProperty(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                         const PropertyDescriptor& aDesc, PropertyOpResult* aResult);
bool ProxyOwnKeys(JSContext* aCx, ProxyObject* aProxy, IdVector* aKeys);
bool ProxyDeleteProperty(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                         PropertyOpResult* aResult);
bool ProxyGetPrototype(JSContext* aCx, ProxyObject* aProxy, JSObject** aProto);
bool ProxySetPrototype(JSContext* aCx, ProxyObject* aProxy, JSObject* aProto,
                       PropertyOpResult* aResult);
bool ProxySetImmutablePrototype(JSContext* aCx, ProxyObject* aProxy, bool* aSucceeded);
bool ProxyPreventExtensions(JSContext* aCx, ProxyObject* aProxy, PropertyOpResult* aResult);
bool ProxyIsExtensible(JSContext* aCx, ProxyObject* aProxy, bool* aExtensible);
bool ProxyHas(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey, bool* aFound);
bool ProxyHasOwn(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey, bool* aFound);
bool ProxyGet(JSContext* aCx, ProxyObject* aProxy, const JS::Value& aReceiver, PropertyKey aKey,
              JS::Value* aValue);
bool ProxySet(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey, const JS::Value& aValue,
              const JS::Value& aReceiver, PropertyOpResult* aResult);
bool ProxyOwnEnumerableKeys(JSContext* aCx, ProxyObject* aProxy, IdVector* aKeys);
bool ProxyEnumerate(JSContext* aCx, ProxyObject* aProxy, IdVector* aKeys);
bool ProxyCall(JSContext* aCx, ProxyObject* aProxy, const ProxyCallArgs& aArgs);
bool ProxyConstruct(JSContext* aCx, ProxyObject* aProxy, const ProxyCallArgs& aArgs);
bool ProxyGetESClass(JSContext* aCx, ProxyObject* aProxy, ESClass* aClass);
bool ProxyIsArray(JSContext* aCx, ProxyObject* aProxy, uint8_t* aAnswer);
const char* ProxyClassName(JSContext* aCx, ProxyObject* aProxy);
JSString* ProxyFunctionToString(JSContext* aCx, ProxyObject* aProxy, bool aToSource);
bool ProxyBoxedValueUnbox(JSContext* aCx, ProxyObject* aProxy, JS::Value* aValue);
bool ProxyCallNativeMethod(JSContext* aCx, ProxyObject* aProxy, IsAcceptableThis aTest,
                           NativeImpl aImpl, unsigned aArgc, JS::Value* aVp);
irregexp::RegExpShared* ProxyRegExpToShared(JSContext* aCx, ProxyObject* aProxy);
// A native method whose this value may be a proxy for an acceptable object: aImpl at once when
// aVp[1] passes aTest, through the proxy's handler when it is a proxy, else the incompatible-
// receiver TypeError.
bool CallNonGenericMethod(JSContext* aCx, IsAcceptableThis aTest, NativeImpl aImpl, unsigned aArgc,
                          JS::Value* aVp);
// "{0} method called on incompatible {2}" for the callee aVp[0] and the this value aVp[1];
// false.
bool ReportWrongThisValue(JSContext* aCx, const JS::Value* aVp);
bool ProxySetWithStrictness(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                            const JS::Value& aValue, bool aStrict);
// Appends to aBase every key of aOthers it lacks, in order.
bool AppendUniqueKeys(JSContext* aCx, IdVector* aBase, const IdVector& aOthers);
// The check before a private field or method operation on an object.
bool CheckProxyPrivateNameAccess(JSContext* aCx, const JS::Value& aValue);
void ReportAccessDenied(JSContext* aCx);

// The [[Set]] step shared by handlers that answer from an own descriptor.
bool SetPropertyFromOwnDescriptor(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                                  const JS::Value& aValue, const JS::Value& aReceiver,
                                  const PropertyDescriptor* aOwnDesc,
                                  PropertyOpResult* aResult);

// The generic object operations (natives and proxies alike).
bool GetPrototypeOfObject(JSContext* aCx, JSObject* aObject, JSObject** aProto);
bool IsExtensibleObject(JSContext* aCx, JSObject* aObject, bool* aExtensible);
bool OwnPropertyKeysOfObject(JSContext* aCx, JSObject* aObject, IdVector* aKeys);

// Installs the proxy operations into the object model; once per process.
void InstallProxyObjects();

}  // namespace js

#endif  // JS_SRC_PROXY_PROXY_H_
