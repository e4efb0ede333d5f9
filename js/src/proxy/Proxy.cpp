// The handler defaults, the entry points with their recursion and access checks, the proxy class
// and the object model's view of proxies.
#include "js/src/proxy/Proxy.h"

#include <string.h>

#include "js/src/gc/Marking.h"
#include "js/src/gc/Roots.h"
#include "js/src/proxy/CrossCompartmentWrapper.h"
#include "js/src/proxy/DeadObjectProxy.h"
#include "js/src/proxy/Wrapper.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/KeyEnumeration.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/StringCreation.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

using RootedValue = Rooted<JS::Value>;

// The native-stack check of every entry point.
bool CheckRecursion(JSContext* aCx) {
  // A context with no native stack base has nothing to measure against, so it passes without a
  // check.
  if (!aCx->HasNativeStackBase()) return true;
  // The address of this local marks how deep the native stack is now. It is compared with the
  // limit for the stack kind of the current realm.
  int marker;
  if (aCx->IsStackAddressInLimit(uintptr_t(&marker), aCx->StackKindForCurrentRealm())) return true;
  aCx->ReportOverRecursed();
  return false;
}
// Makes the same test as CheckRecursion but reports nothing. ProxyClassName needs this because it
// returns a string and has no way to signal an error.
bool RecursionOk(JSContext* aCx) {
  if (!aCx->HasNativeStackBase()) return true;
  int marker;
  return aCx->IsStackAddressInLimit(uintptr_t(&marker), aCx->StackKindForCurrentRealm());
}

// The access check: true when allowed; when denied, *aFallback holds the entry's answer and a
// report is made when the fallback is false, throwing is allowed and nothing is pending.
bool AccessAllowed(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey, uint32_t aAccess,
                   bool aMayThrow, bool* aFallback) {
  const ProxyHandler* handler = aProxy->handler();
  *aFallback = true;
  // Handlers without a policy skip the virtual call. The callers read *aFallback only after a
  // denial, so its value does not matter on this path.
  if (!handler->hasAccessPolicy()) return true;
  if (handler->checkAccess(aCx, aProxy, aKey, aAccess, aMayThrow, aFallback)) return true;
  // A false fallback makes the entry return false, which callers take as an error, so a report is
  // added here. An exception that checkAccess already left pending is kept instead of being
  // replaced.
  if (!*aFallback && aMayThrow && !aCx->IsExceptionPending()) {
    // A void key means the operation concerns the whole object, as with calls and enumeration, so
    // there is no property name to put in the message.
    if (aKey.isVoid()) {
      ReportAccessDenied(aCx);
    } else {
      EngineVector<char, 64> text;
      // If the key cannot be turned into text, no denial message is added here, and the access
      // still counts as denied.
      if (KeyToMessageText(aCx, aKey, &text)) {
        (void)ReportErrorNumberUTF8(aCx, JSMSG_PROPERTY_ACCESS_DENIED, text.Begin());
      }
    }
  }
  return false;
}

// The prototype of a proxy as the handler defaults and prototype-walking entries see it.
bool ProxyPrototype(JSContext* aCx, ProxyObject* aProxy, JSObject** aProto) {
  // Only a lazy prototype needs the handler. That path can nest deeply through handler code, so it
  // takes the recursion check, while the static path is a plain read. A null *aProto marks the end
  // of the chain.
  if (!aProxy->taggedProto().isLazy()) {
    *aProto = aProxy->staticPrototype();
    return true;
  }
  if (!CheckRecursion(aCx)) return false;
  return aProxy->handler()->getPrototypeOf(aCx, aProxy, aProto);
}

// Continues a lookup on the next object of a prototype chain. A proxy found there goes through its
// full entry point, so its own access check and the recursion check apply at each proxy step.
bool HasOnObject(JSContext* aCx, JSObject* aObject, PropertyKey aKey, bool* aFound) {
  if (!aObject->isNative()) return ProxyHas(aCx, AsProxy(aObject), aKey, aFound);
  return NativeHasProperty(aCx, aObject->asNative(), aKey, aFound);
}
// The receiver is passed along unchanged, so a getter found further up the chain still runs
// against the object on which the read began.
bool GetOnObject(JSContext* aCx, JSObject* aObject, const JS::Value& aReceiver, PropertyKey aKey,
                 JS::Value* aValue) {
  if (!aObject->isNative()) return ProxyGet(aCx, AsProxy(aObject), aReceiver, aKey, aValue);
  return NativeGetProperty(aCx, aObject->asNative(), aReceiver, aKey, aValue);
}
// As with GetOnObject, the original receiver travels with the write, because that object, and not
// the one holding the property, receives a new or changed data property.
bool SetOnObject(JSContext* aCx, JSObject* aObject, PropertyKey aKey, const JS::Value& aValue,
                 const JS::Value& aReceiver, ObjectOpResult* aResult) {
  if (!aObject->isNative()) {
    return ProxySet(aCx, AsProxy(aObject), aKey, aValue, aReceiver, aResult);
  }
  return NativeSetProperty(aCx, aObject->asNative(), aKey, aValue, aReceiver, aResult);
}

JSString* NativeCodeText(JSContext* aCx) {
  static const char kText[] = "function () {\n    [native code]\n}";
  // Subtracting one leaves out the terminating NUL, so the string gets the 33 visible and newline
  // characters of the 34-byte array.
  return NewStringCopyLatin1(aCx, reinterpret_cast<const Latin1Char*>(kText), sizeof(kText) - 1);
}

}  // namespace

// ---- Handler defaults -----------------------------------------------------------------------

bool ProxyHandler::canFinalizeInBackground(const JS::Value&) const { return true; }

// Allows everything. AccessAllowed calls this only when hasAccessPolicy() is true, so a handler
// that claims a policy must override it for the policy to have an effect.
bool ProxyHandler::checkAccess(JSContext*, ProxyObject*, PropertyKey, uint32_t, bool,
                               bool* aFallback) const {
  *aFallback = true;
  return true;
}

// ProxyPrototype and GetPrototypeOfObject ask the handler only when the tagged prototype is lazy.
// A handler whose proxies are created with a lazy prototype therefore has to override this, or the
// process stops here.
bool ProxyHandler::getPrototypeOf(JSContext*, ProxyObject*, JSObject**) const {
  HLV_CRASH("must override getPrototype with dynamic prototype");
}

// Raises an error and leaves aResult untouched, so the refusal reaches the caller as an exception
// and not as a failure code that it could ignore.
bool ProxyHandler::setPrototypeOf(JSContext* aCx, ProxyObject*, JSObject*,
                                  PropertyOpResult*) const {
  return ReportErrorNumberASCII(aCx, JSMSG_CANT_SET_PROTO_OF, "incompatible Proxy");
}

// The prototype parameter is left unwritten when the answer is "not ordinary", so a caller may
// read it only after checking *aIsOrdinary.
bool ProxyHandler::getOrdinaryPrototype(JSContext*, ProxyObject*, bool* aIsOrdinary,
                                        JSObject**) const {
  *aIsOrdinary = false;
  return true;
}

// Refusal is a normal answer here: the call returns true, with *aSucceeded false and no exception.
bool ProxyHandler::setImmutablePrototype(JSContext*, ProxyObject*, bool* aSucceeded) const {
  *aSucceeded = false;
  return true;
}

// Looks at the proxy's own properties first and moves to the prototype only on a miss. The handler
// must supply getOwnPropertyDescriptor or hasOwn for this to work.
bool ProxyHandler::has(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                       bool* aFound) const {
  if (!hasOwn(aCx, aProxy, aKey, aFound)) return false;
  if (*aFound) return true;
  JSObject* proto = nullptr;
  if (!ProxyPrototype(aCx, aProxy, &proto)) return false;
  // *aFound is still false from the hasOwn call, which is the right answer at the end of the
  // chain.
  if (!proto) return true;
  return HasOnObject(aCx, proto, aKey, aFound);
}

// Builds a full read from getOwnPropertyDescriptor: an own data property gives its value, an own
// accessor runs its getter, and a miss continues on the prototype with the same receiver.
bool ProxyHandler::get(JSContext* aCx, ProxyObject* aProxy, const JS::Value& aReceiver,
                       PropertyKey aKey, JS::Value* aValue) const {
  // The descriptor lookup and the prototype query may run other code and trigger a collection, so
  // the receiver stays rooted until the getter call or the chain walk uses it.
  RootedValue receiver(aCx->runtime(), RootKind::Value, aReceiver);
  PropertyDescriptor desc;
  bool found = false;
  if (!getOwnPropertyDescriptor(aCx, aProxy, aKey, &desc, &found)) return false;
  if (found) {
    if (desc.isDataDescriptor()) {
      *aValue = desc.value;
      return true;
    }
    // An own accessor without a getter ends the lookup with undefined. The prototype is not
    // consulted, even if it has a property with the same key.
    if (!desc.getter) {
      *aValue = JS::UndefinedValue();
      return true;
    }
    return CallObject(aCx, desc.getter, receiver.get(), nullptr, 0, aValue);
  }
  JSObject* proto = nullptr;
  if (!ProxyPrototype(aCx, aProxy, &proto)) return false;
  if (!proto) {
    *aValue = JS::UndefinedValue();
    return true;
  }
  return GetOnObject(aCx, proto, receiver.get(), aKey, aValue);
}

bool ProxyHandler::set(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                       const JS::Value& aValue, const JS::Value& aReceiver,
                       PropertyOpResult* aResult) const {
  // Both values are needed after the descriptor lookup, which may collect, so they are rooted
  // before it.
  RootedValue value(aCx->runtime(), RootKind::Value, aValue);
  RootedValue receiver(aCx->runtime(), RootKind::Value, aReceiver);
  PropertyDescriptor desc;
  bool found = false;
  if (!getOwnPropertyDescriptor(aCx, aProxy, aKey, &desc, &found)) return false;
  // A null descriptor tells the shared routine that the proxy has no own property, which sends the
  // write on to the prototype.
  return SetPropertyFromOwnDescriptor(aCx, aProxy, aKey, value.get(), receiver.get(),
                                      found ? &desc : nullptr, aResult);
}

// Finishes an assignment once the proxy's own descriptor is known; ProxyHandler::set and ProxySet
// both end here. A false return means an error was raised, while a refused write returns through
// aResult with a failure code, so the caller can decide whether it throws.
bool SetPropertyFromOwnDescriptor(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                                  const JS::Value& aValue, const JS::Value& aReceiver,
                                  const PropertyDescriptor* aOwnDesc,
                                  PropertyOpResult* aResult) {
  PropertyDescriptor desc;
  if (!aOwnDesc) {
    JSObject* proto = nullptr;
    if (!ProxyPrototype(aCx, aProxy, &proto)) return false;
    // The prototype takes over the whole assignment, so a setter or read-only property found there
    // governs the write.
    if (proto) return SetOnObject(aCx, proto, aKey, aValue, aReceiver, aResult);
    // With no property and no prototype, the key is treated as a data property holding undefined.
    // The data path below then goes on to create the property on the receiver.
    desc = PropertyDescriptor::Data(JS::UndefinedValue());
  } else {
    desc = *aOwnDesc;
  }
  // The second test sends a descriptor that is neither data nor accessor down the data path too,
  // so only true accessors reach the setter code.
  if (desc.isDataDescriptor() || !desc.isAccessorDescriptor()) {
    if (!desc.writable) return aResult->fail(JSMSG_READ_ONLY);
    // A primitive cannot take a property. With a receiver of 5, for example, the write ends with
    // this failure code and nothing is defined.
    if (!aReceiver.IsObject()) return aResult->fail(JSMSG_SET_NON_OBJECT_RECEIVER);
    JSObject* receiver = aReceiver.ToObjectOrNull();
    // The receiver may differ from the proxy, for example when the proxy is a prototype of the
    // object being written. Its own property has to be looked up separately, because aOwnDesc says
    // nothing about it.
    PropertyDescriptor existing;
    bool found = false;
    if (!GetOwnPropertyDescriptorById(aCx, receiver, aKey, &existing, &found)) return false;
    if (found) {
      if (existing.isAccessorDescriptor()) return aResult->fail(JSMSG_OVERWRITING_ACCESSOR);
      if (!existing.writable) return aResult->fail(JSMSG_READ_ONLY);
      // Only the value is marked present, so the redefinition changes the value and leaves the
      // property's other attributes as they are.
      PropertyDescriptor valueOnly;
      valueOnly.hasValue = true;
      valueOnly.value = aValue;
      return DefinePropertyWithResult(aCx, receiver, aKey, valueOnly, aResult);
    }
    // The receiver has no such property yet, so one is created there with the default data
    // attributes. The object further up the chain is not changed.
    return DefinePropertyWithResult(aCx, receiver, aKey, PropertyDescriptor::Data(aValue),
                                    aResult);
  }
  if (!desc.setter) return aResult->fail(JSMSG_GETTER_ONLY);
  JS::Value ignored;
  // The setter runs with the receiver as this and the new value as its single argument. Its return
  // value is dropped, since an assignment has no use for it.
  if (!CallObject(aCx, desc.setter, aReceiver, &aValue, 1, &ignored)) return false;
  return aResult->succeed();
}

// isCallable is false by default. A handler that answers true must also override this, because a
// call that reaches the default stops the process.
bool ProxyHandler::call(JSContext*, ProxyObject*, const ProxyCallArgs&) const {
  HLV_CRASH("callable proxies should implement call trap");
}

bool ProxyHandler::construct(JSContext*, ProxyObject*, const ProxyCallArgs&) const {
  HLV_CRASH("callable proxies should implement construct trap");
}

// None of the collection flags are set, in contrast to OwnPropertyKeysOfObject, so the result is
// not limited to own keys and leaves out hidden and symbol keys.
bool ProxyHandler::enumerate(JSContext* aCx, ProxyObject* aProxy, IdVector* aKeys) const {
  return CollectPropertyKeys(aCx, aProxy, 0, aKeys);
}

// Fetches the whole descriptor and discards it, keeping only whether it was found. Handlers with a
// cheaper membership test can override this.
bool ProxyHandler::hasOwn(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                          bool* aFound) const {
  PropertyDescriptor desc;
  return getOwnPropertyDescriptor(aCx, aProxy, aKey, &desc, aFound);
}

// Filters the ownKeys result in place. With keys a, a symbol, b and c, where b is not enumerable,
// a goes to index 0 and c to index 1, and ShrinkTo(2) leaves a and c in order.
bool ProxyHandler::ownEnumerableKeys(JSContext* aCx, ProxyObject* aProxy, IdVector* aKeys) const {
  if (!ownKeys(aCx, aProxy, aKeys)) return false;
  // kept never runs ahead of i, so a write at kept cannot overwrite a key that has not been
  // examined yet.
  size_t kept = 0;
  for (size_t i = 0; i < aKeys->Length(); ++i) {
    PropertyKey key = (*aKeys)[i];
    if (key.isSymbol()) continue;
    PropertyDescriptor desc;
    bool found = false;
    if (!getOwnPropertyDescriptor(aCx, aProxy, key, &desc, &found)) return false;
    // A key that ownKeys listed but whose descriptor is no longer found is dropped as well, not
    // treated as an error.
    if (found && desc.enumerable) (*aKeys)[kept++] = key;
  }
  aKeys->ShrinkTo(kept);
  return true;
}

bool ProxyHandler::getESClass(JSContext*, ProxyObject*, ESClass* aClass) const {
  *aClass = ESClass::Other;
  return true;
}

bool ProxyHandler::isArray(JSContext*, ProxyObject*, uint8_t* aAnswer) const {
  *aAnswer = 1;
  return true;
}

const char* ProxyHandler::className(JSContext*, ProxyObject* aProxy) const {
  return isCallable(aProxy) ? "Function" : "Object";
}

// A callable proxy gets a generic native-code text that reveals nothing about what it stands for.
// Other proxies raise the incompatible-this error, and null tells the caller that an exception is
// pending.
JSString* ProxyHandler::functionToString(JSContext* aCx, ProxyObject* aProxy, bool) const {
  if (isCallable(aProxy)) return NativeCodeText(aCx);
  (void)ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "Function", "toString", "object");
  return nullptr;
}

// Undefined means there is no boxed primitive; it is an answer, not a failure.
bool ProxyHandler::boxedValue_unbox(JSContext*, ProxyObject*, JS::Value* aValue) const {
  *aValue = JS::UndefinedValue();
  return true;
}

// The caller's this test has already rejected the proxy, and the default handler knows of no other
// object to try, so the call ends in the wrong-this error.
bool ProxyHandler::callNativeMethod(JSContext* aCx, ProxyObject*, IsAcceptableThis, NativeImpl,
                                    unsigned, JS::Value* aVp) const {
  return ReportWrongThisValue(aCx, aVp);
}

irregexp::RegExpShared* ProxyHandler::regexp_toShared(JSContext*, ProxyObject*) const {
  HLV_CRASH("This should have been a wrapped regexp");
}

// The lifecycle hooks default to nothing, so a handler that keeps extra references or resources
// for its proxies has to override the ones it needs.
void ProxyHandler::trace(Tracer*, ProxyObject*) const {}
void ProxyHandler::finalize(ProxyObject*) const {}
size_t ProxyHandler::onObjectMoved(ProxyObject*, ProxyObject*) const { return 0; }
bool ProxyHandler::isCallable(ProxyObject*) const { return false; }
bool ProxyHandler::isConstructor(ProxyObject*) const { return false; }

// ---- Creation -------------------------------------------------------------------------------

namespace {
// Adapts the class call hook to ProxyCall, so a call made through the class meets the same
// recursion and access checks. The undefined new target marks it as a plain call.
bool ProxyClassCall(JSContext* aCx, JSObject* aCallee, const JS::Value& aThis,
                    const JS::Value* aArgs, uint32_t aArgc, JS::Value* aResult) {
  ProxyCallArgs args{aThis, aArgs, aArgc, JS::UndefinedValue(), aResult};
  return ProxyCall(aCx, AsProxy(aCallee), args);
}
const JSClassOps kProxyClassOps = {nullptr, nullptr, ProxyClassCall, nullptr, nullptr, nullptr};
}  // namespace

const JSClass DefaultProxyClass = {
    "Proxy", ClassReservedSlots(2) | 0x2 | 0xC0000 | (kProtoKeyProxy << 25), &kProxyClassOps};

ProxyObject* NewProxyObject(JSContext* aCx, const ProxyHandler* aHandler,
                            const JS::Value& aPrivate, TaggedProto aProto,
                            const ProxyCreationOptions& aOptions) {
  // The lazy option wins over aProto, which is then ignored. Such a proxy gets its prototype from
  // the handler at each query, so the handler must implement getPrototypeOf.
  TaggedProto proto = aOptions.lazyProto ? TaggedProto::Lazy() : aProto;
  const JSClass* clasp = aOptions.clasp ? aOptions.clasp : &DefaultProxyClass;
  return ProxyObject::New(aCx, aHandler, aPrivate, proto, clasp);
}

// ---- Entry points ---------------------------------------------------------------------------

bool ProxyGetOwnPropertyDescriptor(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                                   PropertyDescriptor* aDesc, bool* aFound) {
  if (!CheckRecursion(aCx)) return false;
  *aFound = false;
  bool fallback;
  // Returning the fallback gives two outcomes: true means success with the property reported
  // absent, since *aFound was cleared above, and false means failure with an exception.
  if (!AccessAllowed(aCx, aProxy, aKey, AccessGetDescriptor, true, &fallback)) return fallback;
  const ProxyHandler* handler = aProxy->handler();
  // When the handler opts in, private names are kept on the proxy's expando object and the
  // handler's own trap is not asked about them.
  if (aKey.isPrivateName() && handler->usesExpandoForPrivateNames()) {
    JSObject* expando = aProxy->expando();
    // The expando is created by the first private definition, so its absence means that no private
    // name has been stored.
    if (!expando) return true;
    return GetOwnPropertyDescriptorById(aCx, expando, aKey, aDesc, aFound);
  }
  return handler->getOwnPropertyDescriptor(aCx, aProxy, aKey, aDesc, aFound);
}

bool ProxyDefineProperty(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                         const PropertyDescriptor& aDesc, PropertyOpResult* aResult) {
  if (!CheckRecursion(aCx)) return false;
  bool fallback;
  if (!AccessAllowed(aCx, aProxy, aKey, AccessSet, true, &fallback)) {
    // A denial with a true fallback is presented as a successful definition: nothing is defined
    // and the caller sees no error.
    return fallback ? aResult->succeed() : false;
  }
  const ProxyHandler* handler = aProxy->handler();
  if (aKey.isPrivateName() && handler->usesExpandoForPrivateNames()) {
    JSObject* expando = aProxy->expando();
    if (!expando) {
      // The expando is made on demand with a null prototype, so it inherits no properties.
      expando = NewPlainObjectWithProto(aCx, nullptr);
      if (!expando) return false;
      // The expando is attached before the definition runs, so it stays with the proxy even if
      // that definition fails.
      aProxy->storeExpando(expando);
    }
    return DefinePropertyWithResult(aCx, expando, aKey, aDesc, aResult);
  }
  return handler->defineProperty(aCx, aProxy, aKey, aDesc, aResult);
}

bool ProxyOwnKeys(JSContext* aCx, ProxyObject* aProxy, IdVector* aKeys) {
  if (!CheckRecursion(aCx)) return false;
  bool fallback;
  // Key listing concerns the object as a whole, so the policy is asked with a void key. When it
  // denies with a true fallback, aKeys is left as the caller passed it.
  if (!AccessAllowed(aCx, aProxy, PropertyKey::Void(), AccessEnumerate, true, &fallback)) {
    return fallback;
  }
  return aProxy->handler()->ownKeys(aCx, aProxy, aKeys);
}

bool ProxyDeleteProperty(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                         PropertyOpResult* aResult) {
  if (!CheckRecursion(aCx)) return false;
  bool fallback;
  // Deletion needs the same AccessSet right as a write, and a quiet denial is likewise reported as
  // success without touching the property.
  if (!AccessAllowed(aCx, aProxy, aKey, AccessSet, true, &fallback)) {
    return fallback ? aResult->succeed() : false;
  }
  return aProxy->handler()->deleteProperty(aCx, aProxy, aKey, aResult);
}

// Asks the handler even when the proxy has a static prototype. GetPrototypeOfObject is the route
// that answers a static prototype without a handler call.
bool ProxyGetPrototype(JSContext* aCx, ProxyObject* aProxy, JSObject** aProto) {
  if (!CheckRecursion(aCx)) return false;
  return aProxy->handler()->getPrototypeOf(aCx, aProxy, aProto);
}

bool ProxySetPrototype(JSContext* aCx, ProxyObject* aProxy, JSObject* aProto,
                       PropertyOpResult* aResult) {
  if (!CheckRecursion(aCx)) return false;
  return aProxy->handler()->setPrototypeOf(aCx, aProxy, aProto, aResult);
}

bool ProxySetImmutablePrototype(JSContext* aCx, ProxyObject* aProxy, bool* aSucceeded) {
  if (!CheckRecursion(aCx)) return false;
  return aProxy->handler()->setImmutablePrototype(aCx, aProxy, aSucceeded);
}

// The return value reports only errors; a handler's refusal to become non-extensible travels in
// aResult.
bool ProxyPreventExtensions(JSContext* aCx, ProxyObject* aProxy, PropertyOpResult* aResult) {
  if (!CheckRecursion(aCx)) return false;
  return aProxy->handler()->preventExtensions(aCx, aProxy, aResult);
}

bool ProxyIsExtensible(JSContext* aCx, ProxyObject* aProxy, bool* aExtensible) {
  if (!CheckRecursion(aCx)) return false;
  return aProxy->handler()->isExtensible(aCx, aProxy, aExtensible);
}

bool ProxyHas(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey, bool* aFound) {
  if (!CheckRecursion(aCx)) return false;
  *aFound = false;
  bool fallback;
  if (!AccessAllowed(aCx, aProxy, aKey, AccessGet, true, &fallback)) return fallback;
  const ProxyHandler* handler = aProxy->handler();
  // Handlers with hasPrototype() answer only for own properties, and the chain walk is done here.
  // Other handlers answer for the whole lookup in their has trap.
  if (handler->hasPrototype()) {
    if (!handler->hasOwn(aCx, aProxy, aKey, aFound)) return false;
    if (*aFound) return true;
    JSObject* proto = nullptr;
    if (!ProxyPrototype(aCx, aProxy, &proto)) return false;
    if (!proto) return true;
    return HasOnObject(aCx, proto, aKey, aFound);
  }
  return handler->has(aCx, aProxy, aKey, aFound);
}

bool ProxyHasOwn(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey, bool* aFound) {
  if (!CheckRecursion(aCx)) return false;
  *aFound = false;
  const ProxyHandler* handler = aProxy->handler();
  // This test comes before the access check, so a handler that refuses private names gets the
  // answer "absent" without its policy being asked.
  if (aKey.isPrivateName() && handler->refusesPrivateNames()) return true;
  bool fallback;
  if (!AccessAllowed(aCx, aProxy, aKey, AccessGet, true, &fallback)) return fallback;
  if (aKey.isPrivateName() && handler->usesExpandoForPrivateNames()) {
    JSObject* expando = aProxy->expando();
    if (!expando) return true;
    return HasOwnProperty(aCx, expando, aKey, aFound);
  }
  return handler->hasOwn(aCx, aProxy, aKey, aFound);
}

namespace {
// Private names are not inherited, so a miss is an error here, where an ordinary property read
// would move to the prototype or give undefined.
bool ReadPrivateNameFromExpando(JSContext* aCx, ProxyObject* aProxy, const JS::Value& aReceiver,
                                PropertyKey aKey, JS::Value* aValue) {
  JSObject* expando = aProxy->expando();
  PropertyDescriptor desc;
  bool found = false;
  // Without an expando the lookup is skipped and found stays false, so a proxy that never received
  // private names gives the same missing-name error.
  if (expando && !GetOwnPropertyDescriptorById(aCx, expando, aKey, &desc, &found)) return false;
  if (!found) return ReportErrorNumberASCII(aCx, JSMSG_GET_MISSING_PRIVATE);
  if (desc.isAccessorDescriptor()) {
    if (!desc.getter) {
      *aValue = JS::UndefinedValue();
      return true;
    }
    return CallObject(aCx, desc.getter, aReceiver, nullptr, 0, aValue);
  }
  *aValue = desc.value;
  return true;
}

// Changes an existing private name but does not create one; new names come in through
// ProxyDefineProperty. Missing names raise an error, while read-only and getter-only ones are
// recorded in aResult.
bool WritePrivateNameToExpando(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                               const JS::Value& aValue, const JS::Value& aReceiver,
                               PropertyOpResult* aResult) {
  JSObject* expando = aProxy->expando();
  PropertyDescriptor desc;
  bool found = false;
  if (expando && !GetOwnPropertyDescriptorById(aCx, expando, aKey, &desc, &found)) return false;
  if (!found) return ReportErrorNumberASCII(aCx, JSMSG_SET_MISSING_PRIVATE);
  if (desc.isAccessorDescriptor()) {
    if (!desc.setter) return aResult->fail(JSMSG_GETTER_ONLY);
    JS::Value ignored;
    if (!CallObject(aCx, desc.setter, aReceiver, &aValue, 1, &ignored)) return false;
    return aResult->succeed();
  }
  if (!desc.writable) return aResult->fail(JSMSG_READ_ONLY);
  PropertyDescriptor valueOnly;
  valueOnly.hasValue = true;
  valueOnly.value = aValue;
  // expando cannot be null at this point, because found becomes true only through a lookup on an
  // existing expando.
  return DefinePropertyWithResult(aCx, expando, aKey, valueOnly, aResult);
}

// A global receiver stands for its window proxy.
JS::Value OuterizeReceiver(ProxyObject* aProxy, const JS::Value& aReceiver) {
  if (!aReceiver.IsObject()) return aReceiver;
  JSObject* receiver = aReceiver.ToObjectOrNull();
  // The proxy itself is returned at once without a class query, and only a receiver whose class is
  // global is exchanged for its outer object.
  if (receiver == aProxy || !receiver->getClass()->isGlobal()) return aReceiver;
  return JS::ObjectValue(OuterizeIfWindow(receiver));
}
}  // namespace

bool ProxyGet(JSContext* aCx, ProxyObject* aProxy, const JS::Value& aReceiver, PropertyKey aKey,
              JS::Value* aValue) {
  // The receiver is exchanged and rooted first, so that the private-name read, the chain walk and
  // the get trap below all see the same outer object.
  RootedValue receiver(aCx->runtime(), RootKind::Value, OuterizeReceiver(aProxy, aReceiver));
  if (!CheckRecursion(aCx)) return false;
  *aValue = JS::UndefinedValue();
  bool fallback;
  // *aValue was set to undefined above, so a denial with a true fallback reads as undefined
  // without an error.
  if (!AccessAllowed(aCx, aProxy, aKey, AccessGet, true, &fallback)) return fallback;
  const ProxyHandler* handler = aProxy->handler();
  if (aKey.isPrivateName() && handler->usesExpandoForPrivateNames()) {
    return ReadPrivateNameFromExpando(aCx, aProxy, receiver.get(), aKey, aValue);
  }
  if (handler->hasPrototype()) {
    bool own = false;
    // The own test decides who answers: on a miss the prototype is read directly, and on a hit
    // control falls through to the handler's get trap.
    if (!handler->hasOwn(aCx, aProxy, aKey, &own)) return false;
    if (!own) {
      JSObject* proto = nullptr;
      if (!ProxyPrototype(aCx, aProxy, &proto)) return false;
      if (!proto) return true;
      return GetOnObject(aCx, proto, receiver.get(), aKey, aValue);
    }
  }
  return handler->get(aCx, aProxy, receiver.get(), aKey, aValue);
}

bool ProxySet(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey, const JS::Value& aValue,
              const JS::Value& aReceiver, PropertyOpResult* aResult) {
  // Both values outlive calls into the handler that may collect, so they are rooted up front and
  // later code uses only the rooted copies.
  RootedValue receiver(aCx->runtime(), RootKind::Value, OuterizeReceiver(aProxy, aReceiver));
  RootedValue value(aCx->runtime(), RootKind::Value, aValue);
  if (!CheckRecursion(aCx)) return false;
  bool fallback;
  if (!AccessAllowed(aCx, aProxy, aKey, AccessSet, true, &fallback)) {
    // A quiet denial counts as a successful write, so even a strict-mode assignment does not
    // throw, although nothing was stored.
    return fallback ? aResult->succeed() : false;
  }
  const ProxyHandler* handler = aProxy->handler();
  if (aKey.isPrivateName() && handler->usesExpandoForPrivateNames()) {
    return WritePrivateNameToExpando(aCx, aProxy, aKey, value.get(), receiver.get(), aResult);
  }
  // For these handlers the set trap is bypassed. The own descriptor is fetched and the shared
  // assignment routine walks the prototype.
  if (handler->hasPrototype()) {
    PropertyDescriptor desc;
    bool found = false;
    if (!handler->getOwnPropertyDescriptor(aCx, aProxy, aKey, &desc, &found)) return false;
    return SetPropertyFromOwnDescriptor(aCx, aProxy, aKey, value.get(), receiver.get(),
                                        found ? &desc : nullptr, aResult);
  }
  return handler->set(aCx, aProxy, aKey, value.get(), receiver.get(), aResult);
}

// Assigns with the proxy itself as receiver. A refused write throws only when aStrict is set and
// is dropped otherwise, while an exception raised during the write propagates in both modes.
bool ProxySetWithStrictness(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                            const JS::Value& aValue, bool aStrict) {
  PropertyOpResult result;
  if (!ProxySet(aCx, aProxy, aKey, aValue, JS::ObjectValue(aProxy), &result)) return false;
  if (aStrict && !result.ok()) {
    return ReportPropertyOpFailure(aCx, aProxy, aKey, result.failureCode());
  }
  return true;
}

bool ProxyOwnEnumerableKeys(JSContext* aCx, ProxyObject* aProxy, IdVector* aKeys) {
  if (!CheckRecursion(aCx)) return false;
  bool fallback;
  if (!AccessAllowed(aCx, aProxy, PropertyKey::Void(), AccessEnumerate, true, &fallback)) {
    return fallback;
  }
  return aProxy->handler()->ownEnumerableKeys(aCx, aProxy, aKeys);
}

// Handlers without hasPrototype() produce the full list themselves. For the others the list is put
// together here, with own keys first and then the prototype's keys that are not already present.
bool ProxyEnumerate(JSContext* aCx, ProxyObject* aProxy, IdVector* aKeys) {
  const ProxyHandler* handler = aProxy->handler();
  if (!handler->hasPrototype()) {
    if (!CheckRecursion(aCx)) return false;
    bool fallback;
    if (!AccessAllowed(aCx, aProxy, PropertyKey::Void(), AccessEnumerate, true, &fallback)) {
      return fallback;
    }
    return handler->enumerate(aCx, aProxy, aKeys);
  }
  // The recursion and access checks for this path are made inside ProxyOwnEnumerableKeys, so they
  // are not repeated here.
  if (!ProxyOwnEnumerableKeys(aCx, aProxy, aKeys)) return false;
  JSObject* proto = nullptr;
  if (!ProxyPrototype(aCx, aProxy, &proto)) return false;
  if (!proto) return true;
  IdVector protoKeys;
  if (!CollectPropertyKeys(aCx, proto, 0, &protoKeys)) return false;
  return AppendUniqueKeys(aCx, aKeys, protoKeys);
}

// Appends the keys of aOthers that aBase lacks and keeps their order: base a, b with others b, c
// gives a, b, c. The comparison is against aBase alone, and the cost grows with the product of the
// two lengths.
bool AppendUniqueKeys(JSContext* aCx, IdVector* aBase, const IdVector& aOthers) {
  // New keys are gathered separately, so aBase stays unchanged until the comparisons are done, and
  // a failure during gathering leaves it as it was.
  IdVector unique;
  for (size_t i = 0; i < aOthers.Length(); ++i) {
    bool present = false;
    for (size_t j = 0; j < aBase->Length(); ++j) {
      if ((*aBase)[j] == aOthers[i]) {
        present = true;
        break;
      }
    }
    if (!present && !unique.Append(aOthers[i])) {
      aCx->ReportOutOfMemory();
      return false;
    }
  }
  for (size_t i = 0; i < unique.Length(); ++i) {
    // A failure here can leave some of the new keys already appended, so callers must not use
    // aBase after a false return.
    if (!aBase->Append(unique[i])) {
      aCx->ReportOutOfMemory();
      return false;
    }
  }
  return true;
}

bool ProxyCall(JSContext* aCx, ProxyObject* aProxy, const ProxyCallArgs& aArgs) {
  if (!CheckRecursion(aCx)) return false;
  bool fallback;
  // The void key marks a whole-object operation. On denial the result slot is set to undefined, so
  // a true fallback looks like a call that returned nothing.
  if (!AccessAllowed(aCx, aProxy, PropertyKey::Void(), AccessCall, true, &fallback)) {
    *aArgs.rval = JS::UndefinedValue();
    return fallback;
  }
  return aProxy->handler()->call(aCx, aProxy, aArgs);
}

bool ProxyConstruct(JSContext* aCx, ProxyObject* aProxy, const ProxyCallArgs& aArgs) {
  if (!CheckRecursion(aCx)) return false;
  bool fallback;
  // Construction is governed by the same AccessCall right as a plain call.
  if (!AccessAllowed(aCx, aProxy, PropertyKey::Void(), AccessCall, true, &fallback)) {
    *aArgs.rval = JS::UndefinedValue();
    return fallback;
  }
  return aProxy->handler()->construct(aCx, aProxy, aArgs);
}

bool ProxyGetESClass(JSContext* aCx, ProxyObject* aProxy, ESClass* aClass) {
  if (!CheckRecursion(aCx)) return false;
  return aProxy->handler()->getESClass(aCx, aProxy, aClass);
}

bool ProxyIsArray(JSContext* aCx, ProxyObject* aProxy, uint8_t* aAnswer) {
  if (!CheckRecursion(aCx)) return false;
  return aProxy->handler()->isArray(aCx, aProxy, aAnswer);
}

const char* ProxyClassName(JSContext* aCx, ProxyObject* aProxy) {
  // The result is a plain string, so excessive depth is shown as text in place of the class name
  // and no exception is raised.
  if (!RecursionOk(aCx)) return "too much recursion";
  bool fallback;
  // Throwing is turned off, so a denial adds no access error. The answer then depends only on
  // whether the proxy is callable, and the className trap is not run.
  if (!AccessAllowed(aCx, aProxy, PropertyKey::Void(), AccessGet, false, &fallback)) {
    return aProxy->handler()->isCallable(aProxy) ? "Function" : "Object";
  }
  return aProxy->handler()->className(aCx, aProxy);
}

JSString* ProxyFunctionToString(JSContext* aCx, ProxyObject* aProxy, bool aToSource) {
  if (!CheckRecursion(aCx)) return nullptr;
  bool fallback;
  // Throwing is turned off here as well, so no access-denied error is added. The denied answer
  // matches the handler default: generic text for callables and the incompatible-this error for
  // the rest.
  if (!AccessAllowed(aCx, aProxy, PropertyKey::Void(), AccessGet, false, &fallback)) {
    if (aProxy->handler()->isCallable(aProxy)) return NativeCodeText(aCx);
    (void)ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "Function", "toString",
                                 "object");
    return nullptr;
  }
  return aProxy->handler()->functionToString(aCx, aProxy, aToSource);
}

bool ProxyBoxedValueUnbox(JSContext* aCx, ProxyObject* aProxy, JS::Value* aValue) {
  if (!CheckRecursion(aCx)) return false;
  return aProxy->handler()->boxedValue_unbox(aCx, aProxy, aValue);
}

// Lets the handler find an acceptable object behind the proxy and run aImpl on it. The handler
// gets both the test and the implementation because it has to repeat the check on whatever it
// finds.
bool ProxyCallNativeMethod(JSContext* aCx, ProxyObject* aProxy, IsAcceptableThis aTest,
                           NativeImpl aImpl, unsigned aArgc, JS::Value* aVp) {
  if (!CheckRecursion(aCx)) return false;
  return aProxy->handler()->callNativeMethod(aCx, aProxy, aTest, aImpl, aArgc, aVp);
}

irregexp::RegExpShared* ProxyRegExpToShared(JSContext* aCx, ProxyObject* aProxy) {
  if (!CheckRecursion(aCx)) return nullptr;
  return aProxy->handler()->regexp_toShared(aCx, aProxy);
}

// Runs a method that accepts only certain kinds of this. aVp[0] holds the callee and aVp[1] the
// this value; a matching this goes straight to aImpl, a proxy is passed to its handler, and
// anything else is an error.
bool CallNonGenericMethod(JSContext* aCx, IsAcceptableThis aTest, NativeImpl aImpl, unsigned aArgc,
                          JS::Value* aVp) {
  const JS::Value& thisv = aVp[1];
  if (aTest(thisv)) return aImpl(aCx, aArgc, aVp);
  if (thisv.IsObject() && IsProxy(thisv.ToObjectOrNull())) {
    return ProxyCallNativeMethod(aCx, AsProxy(thisv.ToObjectOrNull()), aTest, aImpl, aArgc, aVp);
  }
  return ReportWrongThisValue(aCx, aVp);
}

bool ReportWrongThisValue(JSContext* aCx, const JS::Value* aVp) {
  // The name stays empty when the callee slot does not hold a function, and the message is still
  // reported with the type of the this value.
  char name[256] = "";
  if (aVp[0].IsObject() && IsFunctionObject(aVp[0].ToObjectOrNull())) {
    GetFunctionNameBytes(aCx, aVp[0].ToObjectOrNull(), name, sizeof(name));
  }
  (void)ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_METHOD, name, "method",
                               DescribeValueType(aVp[1]));
  // The result is false in every case, so callers can report and fail in a single return
  // statement.
  return false;
}

// Primitives and native objects pass at once. A non-native object is treated as a proxy, and its
// handler decides whether private names may be placed on it.
bool CheckProxyPrivateNameAccess(JSContext* aCx, const JS::Value& aValue) {
  if (!aValue.IsObject() || aValue.ToObjectOrNull()->isNative()) return true;
  if (!AsProxy(aValue.ToObjectOrNull())->handler()->refusesPrivateNames()) return true;
  return ReportErrorNumberASCII(aCx, JSMSG_ILLEGAL_PRIVATE_EXOTIC);
}

void ReportAccessDenied(JSContext* aCx) {
  (void)ReportErrorNumberASCII(aCx, JSMSG_OBJECT_ACCESS_DENIED);
}

// ---- Generic operations ---------------------------------------------------------------------

bool GetPrototypeOfObject(JSContext* aCx, JSObject* aObject, JSObject** aProto) {
  // A static prototype is read without any handler call, so only lazy proxies pay for the trap and
  // its recursion check.
  if (aObject->isNative() || !aObject->taggedProto().isLazy()) {
    *aProto = aObject->staticPrototype();
    return true;
  }
  return ProxyGetPrototype(aCx, AsProxy(aObject), aProto);
}

bool IsExtensibleObject(JSContext* aCx, JSObject* aObject, bool* aExtensible) {
  if (aObject->isNative()) {
    *aExtensible = aObject->nonProxyIsExtensible();
    return true;
  }
  return ProxyIsExtensible(aCx, AsProxy(aObject), aExtensible);
}

// Own keys only, but with hidden and symbol keys included, which the plain enumeration with flags
// 0 leaves out.
bool OwnPropertyKeysOfObject(JSContext* aCx, JSObject* aObject, IdVector* aKeys) {
  return CollectPropertyKeys(aCx, aObject, kCollectOwnOnly | kCollectHidden | kCollectSymbols,
                             aKeys);
}

// ---- The object model's view ----------------------------------------------------------------

namespace {

// The Ops functions give the proxy entry points the signatures that the object model's table
// requires. Any non-native object is handled as a proxy here, so AsProxy must be given one.
bool OpsGetOwnPropertyDescriptor(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                 PropertyDescriptor* aDesc, bool* aFound) {
  return ProxyGetOwnPropertyDescriptor(aCx, AsProxy(aObject), aKey, aDesc, aFound);
}
bool OpsDefineProperty(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                       const PropertyDescriptor& aDesc, ObjectOpResult* aResult) {
  return ProxyDefineProperty(aCx, AsProxy(aObject), aKey, aDesc, aResult);
}
bool OpsHas(JSContext* aCx, JSObject* aObject, PropertyKey aKey, bool* aFound) {
  return ProxyHas(aCx, AsProxy(aObject), aKey, aFound);
}
bool OpsHasOwn(JSContext* aCx, JSObject* aObject, PropertyKey aKey, bool* aFound) {
  return ProxyHasOwn(aCx, AsProxy(aObject), aKey, aFound);
}
bool OpsGet(JSContext* aCx, JSObject* aObject, const JS::Value& aReceiver, PropertyKey aKey,
            JS::Value* aValue) {
  return ProxyGet(aCx, AsProxy(aObject), aReceiver, aKey, aValue);
}
bool OpsSet(JSContext* aCx, JSObject* aObject, PropertyKey aKey, const JS::Value& aValue,
            const JS::Value& aReceiver, ObjectOpResult* aResult) {
  return ProxySet(aCx, AsProxy(aObject), aKey, aValue, aReceiver, aResult);
}
bool OpsDelete(JSContext* aCx, JSObject* aObject, PropertyKey aKey, ObjectOpResult* aResult) {
  return ProxyDeleteProperty(aCx, AsProxy(aObject), aKey, aResult);
}
bool OpsOwnKeys(JSContext* aCx, JSObject* aObject, EngineVector<PropertyKey, 8>* aKeys) {
  return ProxyOwnKeys(aCx, AsProxy(aObject), aKeys);
}
// Uses GetPrototypeOfObject and not ProxyGetPrototype, so a static prototype is answered without
// reaching the handler, whose default would crash.
bool OpsGetPrototype(JSContext* aCx, JSObject* aObject, JSObject** aProto) {
  return GetPrototypeOfObject(aCx, aObject, aProto);
}
bool OpsSetPrototype(JSContext* aCx, JSObject* aObject, JSObject* aProto,
                     ObjectOpResult* aResult) {
  return ProxySetPrototype(aCx, AsProxy(aObject), aProto, aResult);
}
bool OpsPreventExtensions(JSContext* aCx, JSObject* aObject, ObjectOpResult* aResult) {
  return ProxyPreventExtensions(aCx, AsProxy(aObject), aResult);
}
bool OpsIsExtensible(JSContext* aCx, JSObject* aObject, bool* aExtensible) {
  return ProxyIsExtensible(aCx, AsProxy(aObject), aExtensible);
}
// There is no context to check the stack with or report through, so this question goes directly to
// the handler, which must answer without failing.
bool OpsIsCallable(JSObject* aObject) { return AsProxy(aObject)->handler()->isCallable(AsProxy(aObject)); }
bool OpsIsConstructor(JSObject* aObject) {
  return AsProxy(aObject)->handler()->isConstructor(AsProxy(aObject));
}
bool OpsCall(JSContext* aCx, JSObject* aObject, const JS::Value& aThis, const JS::Value* aArgs,
             uint32_t aArgc, JS::Value* aResult) {
  ProxyCallArgs args{aThis, aArgs, aArgc, JS::UndefinedValue(), aResult};
  return ProxyCall(aCx, AsProxy(aObject), args);
}
bool OpsConstruct(JSContext* aCx, JSObject* aObject, const JS::Value* aArgs, uint32_t aArgc,
                  const JS::Value& aNewTarget, JS::Value* aResult) {
  // No this object exists yet when construction begins, so the slot holds the constructing marker,
  // and the new target is passed alongside it.
  JS::Value thisv = IsConstructingValue();
  ProxyCallArgs args{thisv, aArgs, aArgc, aNewTarget, aResult};
  return ProxyConstruct(aCx, AsProxy(aObject), args);
}
bool OpsIsArray(JSContext* aCx, JSObject* aObject, uint8_t* aAnswer) {
  return ProxyIsArray(aCx, AsProxy(aObject), aAnswer);
}
const char* OpsClassName(JSContext* aCx, JSObject* aObject) {
  return ProxyClassName(aCx, AsProxy(aObject));
}
JSString* OpsFunctionToString(JSContext* aCx, JSObject* aObject, bool aToSource) {
  return ProxyFunctionToString(aCx, AsProxy(aObject), aToSource);
}
// Tracing goes through the proxy object and not straight to the handler's trace hook, while
// finalization below calls the handler directly.
void OpsTrace(Tracer* aTrc, JSObject* aObject) { AsProxy(aObject)->traceChildren(aTrc); }
void OpsFinalize(JSObject* aObject) { AsProxy(aObject)->handler()->finalize(AsProxy(aObject)); }

// The entries are positional and must follow the member order of NonNativeObjectOps. Some
// neighbours share a signature, such as OpsHas and OpsHasOwn, so swapping them would still compile
// and give wrong answers.
const NonNativeObjectOps kProxyOps = {
    OpsGetOwnPropertyDescriptor,
    OpsDefineProperty,
    OpsHas,
    OpsHasOwn,
    OpsGet,
    OpsSet,
    OpsDelete,
    OpsOwnKeys,
    OpsGetPrototype,
    OpsSetPrototype,
    OpsPreventExtensions,
    OpsIsExtensible,
    OpsIsCallable,
    OpsIsConstructor,
    OpsCall,
    OpsConstruct,
    OpsIsArray,
    OpsClassName,
    OpsFunctionToString,
    OpsTrace,
    OpsFinalize,
};

}  // namespace

// Connects proxies to the rest of the engine and has to run before the object model operates on a
// proxy through this table. kProxyOps has static storage, so its address stays valid after this
// returns.
void InstallProxyObjects() {
  SetNonNativeObjectOps(&kProxyOps);
  SetExceptionWrapHook(WrapIntoCurrentCompartment);
}

}  // namespace js
