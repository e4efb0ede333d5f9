// The property protocol of native objects: own-property lookup (dense elements, the shape's
// maps, the class's resolve hook), [[Get]], [[HasProperty]], [[GetOwnProperty]], [[Set]],
// [[DefineOwnProperty]] and [[Delete]] by the ECMAScript algorithms, and the chain lookups with
// and without side effects.
//
// Operations that may be refused return true and carry the refusal in an ObjectOpResult (the
// number of the message that explains it); false always means an exception is pending.
#ifndef JS_SRC_VM_NATIVEOPS_H_
#define JS_SRC_VM_NATIVEOPS_H_

#include <stdint.h>

#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/Value.h"

struct JSContext;

namespace js {

class Tracer;

// 0 for success, else the refusal's message number.
class ObjectOpResult {
 public:
  static constexpr uint32_t kOkCode = 0;
  static constexpr uint32_t kUninitialized = UINT32_MAX;
  bool succeed() {
    mCode = kOkCode;
    return true;
  }
  bool fail(uint32_t aCode) {
    mCode = aCode;
    return true;
  }
  bool ok() const { return mCode == kOkCode; }
  uint32_t failureCode() const { return mCode; }

 private:
  uint32_t mCode = kUninitialized;
};

struct PropertyDescriptor {
  bool hasValue = false;
  bool hasWritable = false;
  bool hasGetter = false;
  bool hasSetter = false;
  bool hasEnumerable = false;
  bool hasConfigurable = false;
  bool writable = false;
  bool enumerable = false;
  bool configurable = false;
  JS::Value value;
  JSObject* getter = nullptr;
  JSObject* setter = nullptr;

  bool isAccessorDescriptor() const { return hasGetter || hasSetter; }
  bool isDataDescriptor() const { return hasValue || hasWritable; }
  static PropertyDescriptor Data(const JS::Value& aValue, uint8_t aFlags = kDefaultDataFlags);
  static PropertyDescriptor Accessor(JSObject* aGetter, JSObject* aSetter,
                                     uint8_t aFlags = kConfigurable | kEnumerable);
};

struct PropertyResult {
  // IndexedElement: an element of an integer-indexed object at elementIndex.
  enum class Kind : uint8_t {
    NotFound = 0,
    NativeProperty = 1,
    NonNative = 2,
    Dense = 3,
    IndexedElement = 4
  };
  enum class Stop : uint8_t { None = 0, Resolving = 1, OutOfRange = 2 };
  Kind kind = Kind::NotFound;
  Stop stop = Stop::None;
  PropertyInfo info;
  uint32_t denseIndex = 0;
  uint64_t elementIndex = 0;
  bool found() const { return kind != Kind::NotFound; }
  bool shouldStop() const { return stop != Stop::None; }
};

// False only when a resolve hook failed (exception pending).
[[nodiscard]] bool NativeLookupOwnProperty(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                                           PropertyResult* aResult);
// False when the answer would need a resolve hook; never leaves an exception.
[[nodiscard]] bool NativeLookupOwnPropertyPure(JSContext* aCx, NativeObject* aObject,
                                               PropertyKey aKey, PropertyResult* aResult);

[[nodiscard]] bool NativeGetProperty(JSContext* aCx, NativeObject* aObject,
                                     const JS::Value& aReceiver, PropertyKey aKey,
                                     JS::Value* aValue);
// No getters, hooks or allocation: false sends the caller to the full path.
[[nodiscard]] bool NativeGetPropertyNoGC(NativeObject* aObject, PropertyKey aKey,
                                         JS::Value* aValue);
[[nodiscard]] bool NativeHasProperty(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                                     bool* aFound);
// *aFound false: no own property (aDesc untouched).
[[nodiscard]] bool NativeGetOwnPropertyDescriptor(JSContext* aCx, NativeObject* aObject,
                                                  PropertyKey aKey, PropertyDescriptor* aDesc,
                                                  bool* aFound);
[[nodiscard]] bool NativeSetProperty(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                                     const JS::Value& aValue, const JS::Value& aReceiver,
                                     ObjectOpResult* aResult);
[[nodiscard]] bool NativeDefineProperty(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                                        const PropertyDescriptor& aDesc, ObjectOpResult* aResult);
[[nodiscard]] bool NativeDeleteProperty(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                                        ObjectOpResult* aResult);
// [[DefineOwnProperty]] without the hooks of the object's class (below).
[[nodiscard]] bool NativeDefinePropertyOrdinary(JSContext* aCx, NativeObject* aObject,
                                                PropertyKey aKey, const PropertyDescriptor& aDesc,
                                                ObjectOpResult* aResult);

// The hooks of a class whose custom data properties keep their values outside the property
// slots (arrays keep their length in the elements header and need none). Registered once per
// class at start-up, at most four classes.
struct CustomDataClassHooks {
  const JSClass* clasp;
  // The value of the custom data property aKey.
  bool (*get)(JSContext* aCx, NativeObject* aObject, PropertyKey aKey, JS::Value* aValue);
  // Stores into the writable custom data property aKey of the receiver itself.
  bool (*set)(JSContext* aCx, NativeObject* aObject, PropertyKey aKey, const JS::Value& aValue,
              ObjectOpResult* aResult);
  // Takes the place of [[DefineOwnProperty]]; NativeDefinePropertyOrdinary does the rest.
  bool (*define)(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                 const PropertyDescriptor& aDesc, ObjectOpResult* aResult);
  // Runs before [[Delete]] removes a configurable own property.
  bool (*onDelete)(JSContext* aCx, NativeObject* aObject, PropertyKey aKey);
  // Defines every lazily resolvable own property before own keys are listed.
  bool (*enumerate)(JSContext* aCx, NativeObject* aObject);
};
void RegisterCustomDataClassHooks(const CustomDataClassHooks* aHooks);
const CustomDataClassHooks* CustomDataClassHooksFor(const JSClass* aClass);

// Integer-indexed objects (typed arrays): a key that is a canonical numeric string never reaches
// their properties or prototypes; their class answers it from its elements. The classes are one
// contiguous array registered once at start-up.
struct IndexedElementHooks {
  // Whether aKey is a canonical numeric key; if so *aIndex is its element index when that is a
  // valid integer index of the object now, else -1. Pure: no allocation, no script.
  bool (*classify)(NativeObject* aObject, PropertyKey aKey, int64_t* aIndex);
  // The element at a valid index.
  bool (*get)(JSContext* aCx, NativeObject* aObject, uint64_t aIndex, JS::Value* aValue);
  // Converts aValue to the element type (which may run script), then stores it when aKey is
  // still a valid index; *aResult fails for elements that cannot be written.
  bool (*set)(JSContext* aCx, NativeObject* aObject, PropertyKey aKey, const JS::Value& aValue,
              ObjectOpResult* aResult);
  // The element count own keys list (0 when detached or out of bounds).
  uint64_t (*length)(NativeObject* aObject);
};
void RegisterIndexedElementClasses(const JSClass* aFirst, size_t aCount,
                                   const IndexedElementHooks* aHooks);
const IndexedElementHooks* IndexedElementHooksFor(const JSClass* aClass);

// The operations of objects that are not native (proxies), given by the layer that owns them.
// The property protocol below hands such an object to these instead of reading its storage;
// until that layer installs them, meeting a non-native object stops the process.
struct NonNativeObjectOps {
  bool (*getOwnPropertyDescriptor)(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                   PropertyDescriptor* aDesc, bool* aFound);
  bool (*defineProperty)(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                         const PropertyDescriptor& aDesc, ObjectOpResult* aResult);
  bool (*has)(JSContext* aCx, JSObject* aObject, PropertyKey aKey, bool* aFound);
  bool (*hasOwn)(JSContext* aCx, JSObject* aObject, PropertyKey aKey, bool* aFound);
  bool (*get)(JSContext* aCx, JSObject* aObject, const JS::Value& aReceiver, PropertyKey aKey,
              JS::Value* aValue);
  bool (*set)(JSContext* aCx, JSObject* aObject, PropertyKey aKey, const JS::Value& aValue,
              const JS::Value& aReceiver, ObjectOpResult* aResult);
  bool (*deleteProperty)(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                         ObjectOpResult* aResult);
  // Own keys in order (strings, integers and symbols, enumerable or not).
  bool (*ownKeys)(JSContext* aCx, JSObject* aObject, EngineVector<PropertyKey, 8>* aKeys);
  bool (*getPrototype)(JSContext* aCx, JSObject* aObject, JSObject** aProto);
  bool (*setPrototype)(JSContext* aCx, JSObject* aObject, JSObject* aProto,
                       ObjectOpResult* aResult);
  bool (*preventExtensions)(JSContext* aCx, JSObject* aObject, ObjectOpResult* aResult);
  bool (*isExtensible)(JSContext* aCx, JSObject* aObject, bool* aExtensible);
  bool (*isCallable)(JSObject* aObject);
  bool (*isConstructor)(JSObject* aObject);
  bool (*call)(JSContext* aCx, JSObject* aObject, const JS::Value& aThis, const JS::Value* aArgs,
               uint32_t aArgc, JS::Value* aResult);
  bool (*construct)(JSContext* aCx, JSObject* aObject, const JS::Value* aArgs, uint32_t aArgc,
                    const JS::Value& aNewTarget, JS::Value* aResult);
  // 0 array, 1 not an array, 2 revoked.
  bool (*isArray)(JSContext* aCx, JSObject* aObject, uint8_t* aAnswer);
  const char* (*className)(JSContext* aCx, JSObject* aObject);
  // The text Function.prototype.toString gives (aToSource for toSource); null with an error.
  JSString* (*functionToString)(JSContext* aCx, JSObject* aObject, bool aToSource);
  // The collector's view: tracing the object's words, and its end.
  void (*trace)(Tracer* aTrc, JSObject* aObject);
  void (*finalize)(JSObject* aObject);
};
void SetNonNativeObjectOps(const NonNativeObjectOps* aOps);
// The installed operations; a missing layer stops the process.
const NonNativeObjectOps& NonNativeOps();
bool HasNonNativeObjectOps();

// The prototype-chain lookup: a class's own lookup operation answers for its objects, resolve
// hooks run; the holder (null when absent or stopped) and its result. False only with an
// exception pending.
[[nodiscard]] bool LookupPropertyById(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                      JSObject** aHolder, PropertyResult* aResult);
// The side-effect-free forms: no resolve hook, getter or lookup operation runs (may-resolve
// hooks are asked) and no exception is left; false means the answer needs the full path.
[[nodiscard]] bool LookupPropertyWithoutEffects(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                                JSObject** aHolder, PropertyResult* aResult);
[[nodiscard]] bool LookupOwnPropertyWithoutEffects(JSContext* aCx, JSObject* aObject,
                                                   PropertyKey aKey, PropertyResult* aResult);
[[nodiscard]] bool GetPropertyWithoutEffects(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                             JS::Value* aValue);
[[nodiscard]] bool GetOwnPropertyWithoutEffects(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                                JS::Value* aValue, bool* aFound);
// The getter of an accessor found along the chain when it is a function, else null.
[[nodiscard]] bool GetGetterWithoutEffects(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                           JSObject** aGetter);

// The environment that encloses aEnvironment: reserved slot 0 of the environment classes, none
// for a global object (and, until realms hold their globals, for any other object).
JSObject* EnclosingEnvironment(JSObject* aEnvironment);
// Where a name is bound along an environment chain: the environment, the holder on its
// prototype chain and the result (all empty when unbound). False only with an exception.
[[nodiscard]] bool LookupNameOnEnvironmentChain(JSContext* aCx, PropertyKey aName, JSObject* aChain,
                                                JSObject** aEnvironment, JSObject** aHolder,
                                                PropertyResult* aResult);
// The same without side effects; false (give up) at an environment with its own lookup operation
// or an object with a resolve hook that lacks the name.
[[nodiscard]] bool LookupNameWithoutEffects(JSContext* aCx, PropertyKey aName, JSObject* aChain,
                                            JSObject** aHolder, PropertyResult* aResult);
// The environment a BindName binds on (the global that ends the walk is not searched); null
// with an exception pending, also for a lexical binding not initialised yet (message 101).
JSObject* LookupBindNameEnvironment(JSContext* aCx, PropertyKey aName, JSObject* aChain);
// Whether the found binding is a lexical binding still holding the uninitialized marker.
[[nodiscard]] bool IsUninitializedLexicalBinding(JSContext* aCx, JSObject* aEnvironment,
                                                 PropertyKey aKey, const PropertyResult& aResult,
                                                 bool* aUninitialized);

// ToNumber for assignments to an array's length: the conversions sit above the object model and
// give it when the engine's globals are installed; until then a length that is not a number is
// refused as an invalid array length.
using LengthToNumberHook = bool (*)(JSContext* aCx, const JS::Value& aValue, double* aOut);
void SetLengthToNumberHook(LengthToNumberHook aHook);

// SameValue of two values.
bool SameValue(const JS::Value& aA, const JS::Value& aB);
JS::Value DoubleValue(double aValue);

}  // namespace js

#endif  // JS_SRC_VM_NATIVEOPS_H_
