// Global objects and the standard classes on them. A global is the end of every environment chain
// of the scripts run in its realm and keeps, behind its reserved slot 5, the data the engine caches
// per realm: the constructor and prototype of each standard class, lazily made built-in
// prototypes, the global lexical environment, the WindowProxy, the intrinsics holder and the like.
//
// Standard classes are initialised one at a time and on demand from the class table: Object and
// Function when the global is made, the others on first request (a script naming them, or the
// engine asking for a prototype). A class is described by its StandardClassSpec.
#ifndef JS_SRC_VM_GLOBALOBJECT_H_
#define JS_SRC_VM_GLOBALOBJECT_H_

#include <stdint.h>

#include "js/src/gc/Roots.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;
class JSString;

namespace js {

class BaseScript;
class NativeObject;
struct JSClass;

// Standard-class keys (the class name of key k is common name 542 + k).
constexpr uint32_t kProtoKeyNull = 0;
constexpr uint32_t kProtoKeyObject = 1;
constexpr uint32_t kProtoKeyFunction = 2;
constexpr uint32_t kProtoKeyBoundFunction = 3;
constexpr uint32_t kProtoKeyArray = 4;
constexpr uint32_t kProtoKeyBoolean = 5;
constexpr uint32_t kProtoKeyJSON = 6;
constexpr uint32_t kProtoKeyDate = 7;
constexpr uint32_t kProtoKeyMath = 8;
constexpr uint32_t kProtoKeyNumber = 9;
constexpr uint32_t kProtoKeyString = 10;
constexpr uint32_t kProtoKeyRegExp = 11;
constexpr uint32_t kProtoKeyError = 12;
constexpr uint32_t kProtoKeySuppressedError = 18;
constexpr uint32_t kProtoKeyArrayBuffer = 27;
constexpr uint32_t kProtoKeyBigInt = 40;
constexpr uint32_t kProtoKeyWeakMap = 42;
constexpr uint32_t kProtoKeyMap = 43;
constexpr uint32_t kProtoKeySet = 44;
constexpr uint32_t kProtoKeySymbol = 46;
constexpr uint32_t kProtoKeySharedArrayBuffer = 47;
constexpr uint32_t kProtoKeyReflect = 59;
constexpr uint32_t kProtoKeyWeakSet = 60;
constexpr uint32_t kProtoKeyAtomics = 62;
constexpr uint32_t kProtoKeyAsyncFunction = 65;
constexpr uint32_t kProtoKeyGeneratorFunction = 66;
constexpr uint32_t kProtoKeyAsyncGeneratorFunction = 67;
constexpr uint32_t kProtoKeyWebAssembly = 68;
constexpr uint32_t kProtoKeyWasmComponent = 70;
constexpr uint32_t kProtoKeyWasmFunction = 76;
constexpr uint32_t kProtoKeyFinalizationRegistry = 79;
constexpr uint32_t kProtoKeyWeakRef = 80;
constexpr uint32_t kProtoKeyIterator = 81;
constexpr uint32_t kProtoKeyAsyncIterator = 82;
constexpr uint32_t kProtoKeyAbstractModuleSource = 83;
constexpr uint32_t kProtoKeyDisposableStack = 84;
constexpr uint32_t kProtoKeyAsyncDisposableStack = 85;
constexpr uint32_t kProtoKeyTemporal = 86;
constexpr uint32_t kProtoKeyZonedDateTime = 95;
constexpr uint32_t kStandardClassCount = 96;

// How a standard class is made on a global.
using ClassObjectCreator = JSObject* (*)(JSContext* aCx, uint32_t aKey);
using FinishClassInit = bool (*)(JSContext* aCx, JSObject* aConstructor, JSObject* aPrototype);
struct StandardClassSpec {
  ClassObjectCreator createConstructor;
  ClassObjectCreator createPrototype;
  const JS::FunctionSpec* constructorFunctions;
  const JS::PropertySpec* constructorProperties;
  const JS::FunctionSpec* prototypeFunctions;
  const JS::PropertySpec* prototypeProperties;
  FinishClassInit finishInit;
  uint8_t flags;
};
// The constructor is not bound as a property of the global.
constexpr uint8_t kClassSpecDontDefineConstructor = 0x80;

// The class of a key and its description; null for keys without one.
const JSClass* ClassForProtoKey(uint32_t aKey);
const StandardClassSpec* ClassSpecForProtoKey(uint32_t aKey);
// The name the "{0} is disabled" message gives a class.
const char* ProtoKeyClassName(uint32_t aKey);
// Whether the engine settings or the realm's options switch the class off.
bool IsStandardClassSwitchedOff(JSContext* aCx, uint32_t aKey);

// Process-wide settings that switch standard classes and built-in functions on and off (the
// embedder copies them from its preferences).
struct EngineFeatureSettings {
  bool explicitResourceManagement = true;
  bool sourcePhaseImports = false;
  bool temporal = false;
  bool errorIsError = true;
  bool iteratorSequencing = false;
  bool jointIteration = false;
  bool errorCaptureStackTrace = true;
  bool errorStackTraceLimit = false;
  bool intlLocaleInfo = false;
  bool atomicsPause = false;
  bool atomicsWaitAsync = false;
  bool weakRefsCleanupSome = false;
};
EngineFeatureSettings& GetEngineFeatureSettings();

extern const JSClass GlobalObjectClass;
extern const JSClass HostFunctionClass;
// The reserved slot of the global's data block.
constexpr uint32_t kGlobalDataSlot = 5;
constexpr uint32_t kGlobalReservedSlots = 6;

// A new realm with a new global of aClass (null: the engine's global class) in which Object and
// Function are initialised; the context is left in the realm it was in. Null after reporting.
NativeObject* NewGlobalObject(JSContext* aCx, const JSClass* aClass, const void* aPrincipals,
                              const RealmCreationOptions& aOptions, Realm** aRealm = nullptr);
// A new realm with a new global, entered on aCx; null after reporting. The realm lives until
// DestroyRealm.
Realm* NewRealmWithGlobal(JSContext* aCx, const RealmCreationOptions& aOptions = {});
// The global of the realm aCx is in, or null outside every realm.
NativeObject* CurrentGlobal(JSContext* aCx);
bool IsGlobalObject(const JSObject* aObject);

// Initialises the standard class of aKey on aGlobal. Mode 1 reports a switched-off or classless
// key as JSMSG_CONSTRUCTOR_DISABLED; mode 0 succeeds without making anything.
[[nodiscard]] bool InitStandardClassOnGlobal(JSContext* aCx, NativeObject* aGlobal, uint32_t aKey,
                                             int aMode);
// The constructor and prototype of a standard class on aGlobal, initialising it when missing;
// null after reporting (or when the class has no such object).
JSObject* GetOrCreateConstructor(JSContext* aCx, NativeObject* aGlobal, uint32_t aKey);
JSObject* GetOrCreatePrototype(JSContext* aCx, NativeObject* aGlobal, uint32_t aKey);
// The slots as they are (null when not initialised).
JSObject* GlobalConstructorSlot(const NativeObject* aGlobal, uint32_t aKey);
JSObject* GlobalPrototypeSlot(const NativeObject* aGlobal, uint32_t aKey);
void SetGlobalConstructorSlot(NativeObject* aGlobal, uint32_t aKey, JSObject* aObject);
void SetGlobalPrototypeSlot(NativeObject* aGlobal, uint32_t aKey, JSObject* aObject);

// Defines constructor.prototype (aProtoAttrs) and prototype.constructor (aCtorAttrs).
[[nodiscard]] bool JoinConstructorAndPrototype(JSContext* aCx, JSObject* aConstructor,
                                               JSObject* aPrototype, uint32_t aProtoAttrs,
                                               uint32_t aCtorAttrs);
// Defines "globalThis" once per global; *aResolved tells whether this call defined it.
[[nodiscard]] bool DefineGlobalThisOnce(JSContext* aCx, NativeObject* aGlobal, bool* aResolved);

// Building blocks of the class descriptions.
// An object of aClass (plain when null or the plain class) whose prototype is the global's
// Object.prototype.
NativeObject* CreateBlankPrototype(JSContext* aCx, NativeObject* aGlobal, const JSClass* aClass);
NativeObject* CreateBlankPrototypeWithProto(JSContext* aCx, const JSClass* aClass,
                                            JSObject* aProto);
// A native constructor function (the constructor flag set).
NativeObject* CreateNativeConstructor(JSContext* aCx, Native aNative, uint16_t aNargs,
                                      JSAtom* aName);
[[nodiscard]] bool DefinePropertiesThenFunctions(JSContext* aCx, JSObject* aObject,
                                                 const JS::PropertySpec* aProperties,
                                                 const JS::FunctionSpec* aFunctions);
[[nodiscard]] bool DefineToStringTagProperty(JSContext* aCx, JSObject* aObject, JSString* aTag);

// %ThrowTypeError% of the global, made on first use.
JSObject* GetOrCreateThrowTypeErrorFunction(JSContext* aCx, NativeObject* aGlobal);
// The WindowProxy a window global records (null when none).
JSObject* GlobalWindowProxy(const NativeObject* aGlobal);
void SetGlobalWindowProxy(NativeObject* aGlobal, JSObject* aWindowProxy);
// A plain object kept by the global, made on first use; null after reporting.
JSObject* GetOrCreateGlobalPlainObject(JSContext* aCx, NativeObject* aGlobal);
// The template of iterator result objects ({value, done}); null until made.
JSObject* GlobalIterResultTemplate(const NativeObject* aGlobal);
void SetGlobalIterResultTemplate(NativeObject* aGlobal, JSObject* aTemplate);
// The current global's template, made on first use; null after reporting.
JSObject* GetOrCreateIterResultTemplate(JSContext* aCx);
// A plain object identifying the realm, made on first use; null after reporting.
JSObject* GetOrCreateRealmKeyObject(JSContext* aCx, NativeObject* aGlobal);
// Built-in prototype aIndex (0 to 13) of the global: aInit makes and stores it when missing
// (StoreBuiltinPrototype); null after reporting.
using BuiltinPrototypeInit = bool (*)(JSContext* aCx, NativeObject* aGlobal, void* aArg);
JSObject* EnsureBuiltinPrototype(JSContext* aCx, NativeObject* aGlobal, uint32_t aIndex,
                                 BuiltinPrototypeInit aInit, void* aArg);
JSObject* BuiltinPrototypeSlot(const NativeObject* aGlobal, uint32_t aIndex);
void StoreBuiltinPrototype(NativeObject* aGlobal, uint32_t aIndex, JSObject* aPrototype);
// Whether aValue is the realm's own eval function (none until eval exists).
bool IsGlobalEvalFunction(const NativeObject* aGlobal, const JS::Value& aValue);
void SetGlobalEvalFunction(NativeObject* aGlobal, JSObject* aEval);
// The realm a global belongs to.
Realm* GlobalRealm(const NativeObject* aGlobal);

// Intrinsics: values by name in the global's intrinsics holder.
[[nodiscard]] bool AddIntrinsicValue(JSContext* aCx, NativeObject* aGlobal, JSAtom* aName,
                                     const JS::Value& aValue);
[[nodiscard]] bool GetIntrinsicValue(JSContext* aCx, NativeObject* aGlobal, JSAtom* aName,
                                     JS::Value* aValue);
NativeObject* GlobalIntrinsicsHolder(const NativeObject* aGlobal);
// The realm's instance of the self-hosted library (null until first use).
JSObject* GlobalSelfHostedLibrary(const NativeObject* aGlobal);
void SetGlobalSelfHostedLibrary(NativeObject* aGlobal, JSObject* aLibrary);

// The two-entry cache of function texts of the current global ({script, text}, newest first).
JSString* LookupFunctionTextCache(JSContext* aCx, BaseScript* aScript);
void AddToFunctionTextCache(JSContext* aCx, BaseScript* aScript, JSString* aText);

// Function lists whose functions are withheld when their language feature is off: the name of
// aKey in a list defined on an object of class key aClassKey.
bool IsDisabledFeatureName(JSContext* aCx, uint32_t aClassKey, PropertyKey aKey);
[[nodiscard]] bool DefineFunctionsFromSpec(JSContext* aCx, JSObject* aObject,
                                           const JS::FunctionSpec* aSpecs);
// The embedding's class set-up: a prototype (of aClass, or plain) with aProtoProto (null:
// Object.prototype), a constructor when aNative is given, the four lists, and the constructor
// bound on aTarget under aName. The prototype, or null after reporting.
JSObject* InitClassFromSpecs(JSContext* aCx, JSObject* aTarget, const JSClass* aClass,
                             JSObject* aProtoProto, const char* aName, Native aNative,
                             uint16_t aNargs, const JS::PropertySpec* aProtoProperties,
                             const JS::FunctionSpec* aProtoFunctions,
                             const JS::PropertySpec* aStaticProperties,
                             const JS::FunctionSpec* aStaticFunctions, JSObject** aConstructor);

// A host function: the arguments and the result; false leaves an exception pending (or none,
// for an uncatchable stop).
using HostNative = bool (*)(JSContext* aCx, const JS::Value& aThis, const JS::Value* aArgs,
                            uint32_t aArgc, JS::Value* aResult);
// A function object calling aNative, with "name" and "length" (non-enumerable, read-only,
// configurable); null after reporting.
NativeObject* NewHostFunction(JSContext* aCx, const char* aName, HostNative aNative,
                              uint16_t aLength);
// Defines aName on aObject as a new host function with the attribute flags aFlags.
[[nodiscard]] bool DefineHostFunction(JSContext* aCx, NativeObject* aObject, const char* aName,
                                      HostNative aNative, uint16_t aLength, uint8_t aFlags);

// Installs the realm's globals as the conversions' source of standard constructors and
// prototypes, together with function objects.
void InstallGlobalObjects();

}  // namespace js

namespace JS {
// The engine's implementation name followed by its version number.
const char* GetImplementationVersionText();
}  // namespace JS

#endif  // JS_SRC_VM_GLOBALOBJECT_H_
