/*
 * Builds global objects and fills them with the standard classes on demand. Each global owns a
 * malloc'd data block, reached through one reserved slot, that caches constructors, prototypes and
 * other per-realm singletons. A name lookup on the global goes through its resolve hook, which
 * finds the class key for the name and initialises that class from its spec; engine code reaches
 * the same path through the get-or-create functions. Object and Function are made eagerly when the
 * global is created, because the two depend on each other and the rest build on them. Allocation
 * can move objects, so code that allocates roots the global and reads it back afterwards.
 * InstallGlobalObjects plugs these functions into the hooks through which other engine code asks
 * for standard objects.
 */
#include "js/src/vm/GlobalObject.h"

#include <math.h>
#include <string.h>

#include <new>

#include "js/src/builtin/Array.h"
#include "js/src/builtin/AtomicsObject.h"
#include "js/src/builtin/BigInt.h"
#include "js/src/builtin/Boolean.h"
#include "js/src/builtin/DataViewObject.h"
#include "js/src/builtin/Date.h"
#include "js/src/builtin/DisposableStack.h"
#include "js/src/builtin/Eval.h"
#include "js/src/builtin/FinalizationRegistry.h"
#include "js/src/builtin/Function.h"
#include "js/src/builtin/JSON.h"
#include "js/src/builtin/MapObject.h"
#include "js/src/builtin/Math.h"
#include "js/src/builtin/Number.h"
#include "js/src/builtin/Object.h"
#include "js/src/builtin/Promise.h"
#include "js/src/builtin/Reflect.h"
#include "js/src/builtin/RegExp.h"
#include "js/src/builtin/String.h"
#include "js/src/builtin/Symbol.h"
#include "js/src/builtin/WeakMapObject.h"
#include "js/src/builtin/WeakRef.h"
#include "js/src/gc/StoreBuffer.h"
#include "js/src/gc/Tracer.h"
#include "js/src/proxy/Proxy.h"
#include "js/src/proxy/ScriptedProxyHandler.h"
#include "js/src/vm/ArgumentsObject.h"
#include "js/src/vm/ArrayBufferObject.h"
#include "js/src/vm/ArrayIteratorObject.h"
#include "js/src/vm/AsyncGeneratorObject.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ErrorObject.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GeneratorObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/Modules.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/RealmFuses.h"
#include "js/src/vm/SelfHosting.h"
#include "js/src/vm/SharedArrayObject.h"
#include "js/src/vm/Symbols.h"
#include "js/src/vm/TypedArrayObject.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// The length of the builtinPrototypes array. The accessors check their index against it, and
// tracing walks the array itself, so a change here needs no second edit in this block's code.
constexpr uint32_t kBuiltinProtoCount = 14;

// What the global keeps behind its data slot. Every value is traced with the global.
struct GlobalData {
  // A constructor or prototype field stays undefined until its class has been made, and reads back
  // as a null object until then. A new value field in this struct must also be added to
  // TraceGlobal, or the collector will neither keep its referent alive nor update the field when
  // the referent moves.
  JS::Value constructors[kStandardClassCount];
  JS::Value prototypes[kStandardClassCount];
  JS::Value builtinPrototypes[kBuiltinProtoCount];
  // Undefined when the global has no window proxy; OuterizeIfWindow then hands out the global
  // itself.
  JS::Value windowProxy;
  JS::Value intrinsicsHolder;
  JS::Value realmKey;
  JS::Value throwTypeError;
  JS::Value evalFunction;
  JS::Value plainObject;
  // The realm's instance of the self-hosted library: its top-level functions by name.
  JS::Value selfHostedLibrary;
  JS::Value iterResultTemplate;
  // The function-text cache: entry 0 is the newest.
  JS::Value textCacheScripts[2];
  // Entry i is the text of the script in textCacheScripts[i], so the two arrays must be shifted
  // and written together.
  JS::Value textCacheStrings[2];
  // A plain pointer back to the owning realm. It is not traced with the values above.
  Realm* realm;
  // Stays true once globalThis has been defined, even if a script deletes the property, so the
  // resolve hook does not bring it back.
  bool globalThisDefined;
  // The classes whose initialisation is running: defining their global binding looks the name
  // up, and the resolve hook must not start them again.
  bool initializing[kStandardClassCount];
};

// aIndex is a position in the runtime's table of common names, such as the cn:: constants.
JSAtom* Name(JSContext* aCx, uint32_t aIndex) { return aCx->runtime()->commonNames[aIndex]; }
PropertyKey NameKey(JSContext* aCx, uint32_t aIndex) {
  return PropertyKey::NonIntAtom(Name(aCx, aIndex));
}
// Class names lie in the common-name table in class-key order, starting at 542: key 1 is entry
// 543. ProtoKeyClassName relies on the same offset, so the table and the keys have to be kept in
// step.
JSAtom* ClassNameAtom(JSContext* aCx, uint32_t aKey) { return Name(aCx, 542 + aKey); }

// The slot holds the bare address of the block as the value's raw bits, not a tagged pointer. Both
// directions must therefore go through raw bits, as AllocateGlobalObject does when it stores the
// address.
GlobalData* DataOf(const JSObject* aGlobal) {
  const JS::Value& slot = const_cast<JSObject*>(aGlobal)->asNative()->getSlot(kGlobalDataSlot);
  return reinterpret_cast<GlobalData*>(uintptr_t(slot.AsRawBits()));
}

// The data lives outside the global's cell, so a young object stored there is remembered by
// tracing the whole global again at the next minor collection.
void StoreDataValue(const JSObject* aGlobal, JS::Value* aField, const JS::Value& aValue) {
  *aField = aValue;
  // Only object values get the barrier here. The store buffer is told about the global's cell
  // rather than the field, since the field is not inside any cell.
  if (aValue.IsObject()) {
    gc::PostBarrierWholeCell(const_cast<JSObject*>(aGlobal), nullptr, aValue.ToObjectOrNull());
  }
}

// Undefined fields are skipped, which covers classes that have not been made yet. The field is
// passed by address so that the tracer can write back the new location of a moved referent.
void TraceValue(Tracer* aTrc, JS::Value* aValue, const char* aName) {
  if (aValue->IsUndefined()) return;
  (void)TraceValueEdgeChecked(aTrc, aValue, aName);  // a dead referent clears the field
}

// Visits the value fields of the data block, which the collector cannot find by itself because the
// block is outside the heap. The realm pointer and the flags hold no values and are left out.
void TraceGlobal(Tracer* aTrc, JSObject* aGlobal) {
  GlobalData* data = DataOf(aGlobal);
  if (!data) return;
  for (uint32_t i = 0; i < kStandardClassCount; ++i) {
    TraceValue(aTrc, &data->constructors[i], "global-builtin-ctor");
    TraceValue(aTrc, &data->prototypes[i], "global-builtin-ctor-proto");
  }
  for (JS::Value& proto : data->builtinPrototypes) TraceValue(aTrc, &proto, "global-builtin-proto");
  TraceValue(aTrc, &data->windowProxy, "global-window-proxy");
  TraceValue(aTrc, &data->intrinsicsHolder, "global-intrinsics-holder");
  TraceValue(aTrc, &data->realmKey, "global-realm-key");
  TraceValue(aTrc, &data->throwTypeError, "global-throw-type-error");
  TraceValue(aTrc, &data->evalFunction, "global-eval");
  TraceValue(aTrc, &data->plainObject, "global-plain-object");
  TraceValue(aTrc, &data->selfHostedLibrary, "global-self-hosted-library");
  TraceValue(aTrc, &data->iterResultTemplate, "global-iter-result-template");
  for (uint32_t i = 0; i < 2; ++i) {
    TraceValue(aTrc, &data->textCacheScripts[i], "global-function-text-script");
    TraceValue(aTrc, &data->textCacheStrings[i], "global-function-text");
  }
}

// The global owns its data block and releases it here. The slot is cleared before the block is
// destroyed, so the dying cell does not keep an address that has been freed.
void FinalizeGlobal(NativeObject* aGlobal) {
  GlobalData* data = DataOf(aGlobal);
  if (!data) return;
  aGlobal->initSlot(kGlobalDataSlot, JS::UndefinedValue());
  data->~GlobalData();
  js_free(data);
}

bool GlobalResolve(JSContext* aCx, NativeObject* aGlobal, PropertyKey aKey, bool* aResolved);
// A cheap first answer that may say yes too often: an atom might name a class or a global
// function, while other kinds of key are never resolved by GlobalResolve.
bool GlobalMayResolve(PropertyKey aKey, JSObject*) { return aKey.isAtom(); }

bool GlobalEnumerate(JSContext* aCx, NativeObject* aGlobal);

constexpr JSClassOps kGlobalOps = {.resolve = GlobalResolve,
                                   .mayResolve = GlobalMayResolve,
                                   .call = nullptr,
                                   .trace = TraceGlobal,
                                   .weakmapKeyDelegate = nullptr,
                                   .finalize = FinalizeGlobal,
                                   .enumerate = GlobalEnumerate};

// ---- Host functions ------------------------------------------------------------------------

bool CallHostFunction(JSContext* aCx, JSObject* aCallee, const JS::Value& aThis,
                      const JS::Value* aArgs, uint32_t aArgc, JS::Value* aResult) {
  // Slot 0 was filled by NewHostFunction with the raw bits of the native's address. The result is
  // preset to undefined, so a native that succeeds without writing a result returns undefined to
  // the script.
  const JS::Value& slot = aCallee->asNative()->getSlot(0);
  auto native = reinterpret_cast<HostNative>(uintptr_t(slot.AsRawBits()));
  *aResult = JS::UndefinedValue();
  return native(aCx, aThis, aArgs, aArgc, aResult);
}

constexpr JSClassOps kHostFunctionOps = {.resolve = nullptr,
                                         .mayResolve = nullptr,
                                         .call = CallHostFunction,
                                         .trace = nullptr,
                                         .weakmapKeyDelegate = nullptr,
                                         .finalize = nullptr};

bool DefineValue(JSContext* aCx, JSObject* aObject, PropertyKey aKey, const JS::Value& aValue,
                 uint32_t aAttrs) {
  return DefineDataPropertyById(aCx, aObject, aKey, aValue, aAttrs);
}

// The key of a name in a spec list: small numbers stand for the well-known symbols.
bool SpecNameKey(JSContext* aCx, const char* aName, PropertyKey* aKey) {
  // A name pointer whose value is 1 to 15 is not a string and must not be dereferenced. It is one
  // more than the symbol's code, because 0 is the end marker of a spec list: pointer value 3 gives
  // symbol code 2.
  uintptr_t bits = uintptr_t(aName);
  if (bits >= 1 && bits <= 15) {
    *aKey =
        PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode(bits - 1)));
    return true;
  }
  // A real name becomes an atom first and then a key through AtomToPropertyKey, unlike NameKey,
  // which asserts by its choice of function that the atom is not an integer index.
  JSAtom* atom = Atomize(aCx, aName, strlen(aName));
  if (!atom) return false;
  *aKey = AtomToPropertyKey(atom);
  return true;
}

}  // namespace

const JSClass GlobalObjectClass = {
    "global", kClassIsGlobal | ClassReservedSlots(kGlobalReservedSlots), &kGlobalOps};
const JSClass HostFunctionClass = {"Function", ClassReservedSlots(1), &kHostFunctionOps};

// One settings object shared by the whole process. The settings are read while a class is being
// initialised, so a later change does not add or remove members on classes that a global has
// already made.
EngineFeatureSettings& GetEngineFeatureSettings() {
  static EngineFeatureSettings sSettings;
  return sSettings;
}

bool IsGlobalObject(const JSObject* aObject) {
  return aObject->getClass()->isGlobal() && DataOf(aObject);
}

// ---- The class table -------------------------------------------------------------------------

namespace {

struct ClassEntry {
  const JSClass* clasp;
  const StandardClassSpec* spec;
};

// The classes whose Parts exist; a key without an entry has no class here yet.
ClassEntry EntryFor(uint32_t aKey) {
  switch (aKey) {
    case kProtoKeyObject:
      return {&PlainObjectClass, &kObjectClassSpec};
    case kProtoKeyFunction:
      return {&FunctionClass, &kFunctionClassSpec};
    case kProtoKeyArray:
      return {&ArrayObjectClass, &kArrayClassSpec};
    case kProtoKeyBoolean:
      return {&BooleanObjectClass, &kBooleanClassSpec};
    case kProtoKeyJSON:
      return {&JSONObjectClass, &kJSONClassSpec};
    case kProtoKeyDate:
      return {&DateObjectClass, &kDateClassSpec};
    case kProtoKeyMath:
      return {&MathObjectClass, &kMathClassSpec};
    case kProtoKeyNumber:
      return {&NumberObjectClass, &kNumberClassSpec};
    case kProtoKeyString:
      return {&StringObjectClass, &kStringClassSpec};
    case kProtoKeyRegExp:
      return {&RegExpObjectClass, &kRegExpClassSpec};
    case kProtoKeyError + 0:
    case kProtoKeyError + 1:
    case kProtoKeyError + 2:
    case kProtoKeyError + 3:
    case kProtoKeyError + 4:
    case kProtoKeyError + 5:
    case kProtoKeyError + 6:
    case kProtoKeyError + 7:
    case kProtoKeyError + 8:
    case kProtoKeyError + 9:
      // The error classes form an array in key order, so the distance from kProtoKeyError picks
      // the class: key kProtoKeyError + 3 uses ErrorObjectClasses[3]. The first ten share one spec
      // and the next five use the off-global one.
      return {&ErrorObjectClasses[aKey - kProtoKeyError], &kErrorClassSpec};
    case kProtoKeyError + 10:
    case kProtoKeyError + 11:
    case kProtoKeyError + 12:
    case kProtoKeyError + 13:
    case kProtoKeyError + 14:
      return {&ErrorObjectClasses[aKey - kProtoKeyError], &kErrorClassSpecOffGlobal};
    case kProtoKeyArrayBuffer:
      return {&FixedLengthArrayBufferObjectClass, &kArrayBufferClassSpec};
    case kProtoKeySharedArrayBuffer:
      return {&FixedLengthSharedArrayBufferObjectClass, &kSharedArrayBufferClassSpec};
    case kProtoKeyDataView:
      return {&FixedLengthDataViewObjectClass, &kDataViewClassSpec};
    case kProtoKeyAtomics:
      return {&AtomicsObjectClass, &kAtomicsClassSpec};
    case kProtoKeyInt8Array + Scalar::Int8:
    case kProtoKeyInt8Array + Scalar::Uint8:
    case kProtoKeyInt8Array + Scalar::Int16:
    case kProtoKeyInt8Array + Scalar::Uint16:
    case kProtoKeyInt8Array + Scalar::Int32:
    case kProtoKeyInt8Array + Scalar::Uint32:
    case kProtoKeyInt8Array + Scalar::Float32:
    case kProtoKeyInt8Array + Scalar::Float64:
    case kProtoKeyInt8Array + Scalar::Uint8Clamped:
    case kProtoKeyInt8Array + Scalar::BigInt64:
    case kProtoKeyInt8Array + Scalar::BigUint64:
    case kProtoKeyInt8Array + Scalar::Float16:
      // The typed array keys follow the order of the Scalar types, so the distance from
      // kProtoKeyInt8Array is also the Scalar type and the index of the class. Reordering either
      // list would pair keys with the wrong classes.
      return {&TypedArrayClasses[aKey - kProtoKeyInt8Array], &kTypedArrayClassSpec};
    case kProtoKeyTypedArray:
      return {&PlainObjectClass, &kTypedArrayIntrinsicClassSpec};
    case kProtoKeyBigInt:
      return {&BigIntObjectClass, &kBigIntClassSpec};
    case kProtoKeyGeneratorFunction:
      return {&FunctionClass, &kGeneratorFunctionClassSpec};
    case kProtoKeyAsyncFunction:
      return {&FunctionClass, &kAsyncFunctionClassSpec};
    case kProtoKeyAsyncGeneratorFunction:
      return {&FunctionClass, &kAsyncGeneratorFunctionClassSpec};
    case kProtoKeyIterator:
      return {&IteratorClass, &kIteratorClassSpec};
    case kProtoKeyWeakMap:
      return {&WeakMapObjectClass, &kWeakMapClassSpec};
    case kProtoKeyMap:
      return {&MapObjectClass, &kMapClassSpec};
    case kProtoKeySet:
      return {&SetObjectClass, &kSetClassSpec};
    case kProtoKeySymbol:
      return {&SymbolObjectClass, &kSymbolClassSpec};
    case kProtoKeyReflect:
      return {&ReflectObjectClass, &kReflectClassSpec};
    case kProtoKeyProxy:
      return {&DefaultProxyClass, &kProxyClassSpec};
    case kProtoKeyWeakSet:
      return {&WeakSetObjectClass, &kWeakSetClassSpec};
    case kProtoKeyWeakRef:
      return {&WeakRefObjectClass, &kWeakRefClassSpec};
    case kProtoKeyFinalizationRegistry:
      return {&FinalizationRegistryObjectClass, &kFinalizationRegistryClassSpec};
    case kProtoKeyPromise:
      return {&PromiseObjectClass, &kPromiseClassSpec};
    case kProtoKeyDisposableStack:
      return {&DisposableStackObjectClass, &kDisposableStackClassSpec};
    case kProtoKeyAsyncDisposableStack:
      return {&AsyncDisposableStackObjectClass, &kAsyncDisposableStackClassSpec};
    default:
      return {nullptr, nullptr};
  }
}

}  // namespace

const JSClass* ClassForProtoKey(uint32_t aKey) {
  HLV_RELEASE_ASSERT(aKey < kStandardClassCount, "index out of bounds");
  return EntryFor(aKey).clasp;
}

const StandardClassSpec* ClassSpecForProtoKey(uint32_t aKey) {
  HLV_RELEASE_ASSERT(aKey < kStandardClassCount, "index out of bounds");
  return EntryFor(aKey).spec;
}

// Gives the name used in error messages. The listed keys have a name that differs from their
// common-name entry: key 54 is printed as "54", matches its row and yields "Intl.Locale". A key
// without a row takes its text from the common-name source table at 542 plus the key.
const char* ProtoKeyClassName(uint32_t aKey) {
  static const char* const kSpecial[][2] = {
      {"49", "Intl.Collator"},
      {"50", "Intl.DateTimeFormat"},
      {"51", "Intl.DisplayNames"},
      {"52", "Intl.DurationFormat"},
      {"53", "Intl.ListFormat"},
      {"54", "Intl.Locale"},
      {"55", "Intl.NumberFormat"},
      {"56", "Intl.PluralRules"},
      {"57", "Intl.RelativeTimeFormat"},
      {"58", "Intl.Segmenter"},
      {"61", "TypedArrayPrototype"},
      {"69", "WebAssembly.Module"},
      {"71", "WebAssembly.Instance"},
      {"72", "WebAssembly.Memory"},
      {"73", "WebAssembly.Table"},
      {"74", "WebAssembly.Global"},
      {"75", "WebAssembly.Tag"},
      {"77", "Suspending"},
      {"78", "WebAssembly.Exception"},
      {"87", "Temporal.Duration"},
      {"88", "Temporal.Instant"},
      {"89", "Temporal.PlainDate"},
      {"90", "Temporal.PlainDateTime"},
      {"91", "Temporal.PlainMonthDay"},
      {"92", "Temporal.PlainYearMonth"},
      {"93", "Temporal.PlainTime"},
      {"94", "Temporal.Now"},
      {"95", "Temporal.ZonedDateTime"},
  };
  // Room for three digits and the terminating null, so keys up to 999 are printed whole.
  char number[4];
  snprintf(number, sizeof number, "%u", aKey);
  for (const auto& entry : kSpecial) {
    if (strcmp(entry[0], number) == 0) return entry[1];
  }
  return kCommonNameSources[542 + aKey].text;
}

// True means that the class must not be created. Some answers come from the process-wide settings
// and others from the options of the current realm, so the caller has to be in the realm of the
// global it is asking about; InitStandardClassOnGlobal enters it first.
bool IsStandardClassSwitchedOff(JSContext* aCx, uint32_t aKey) {
  const EngineFeatureSettings& settings = GetEngineFeatureSettings();
  // These keys are not valid questions here and stop the process. GlobalResolve skips the last two
  // in its search for the same reason.
  if (aKey >= kStandardClassCount || aKey == kProtoKeyWasmComponent ||
      aKey == kProtoKeyWasmFunction) {
    HLV_CRASH("unexpected JSProtoKey");
  }
  switch (aKey) {
    case kProtoKeySuppressedError:
    case kProtoKeyDisposableStack:
    case kProtoKeyAsyncDisposableStack:
      return !settings.explicitResourceManagement;
    case kProtoKeySharedArrayBuffer:
    case kProtoKeyAtomics: {
      Realm* realm = CurrentRealm(aCx);
      // Without a current realm there are no options to permit shared memory, so the answer is
      // that the class is off.
      return !realm || !realm->creationOptions.sharedMemoryAndAtomics;
    }
    case kProtoKeyWebAssembly:
      // WebAssembly is not part of this engine's contexts yet.
      return true;
    case kProtoKeyAsyncIterator:
      return true;
    case kProtoKeyAbstractModuleSource:
      return !settings.sourcePhaseImports;
    default:
      // The Temporal classes occupy one unbroken range of keys and share a single switch. A key
      // added inside that range falls under the switch as well.
      if (aKey >= kProtoKeyTemporal && aKey <= kProtoKeyZonedDateTime) return !settings.temporal;
      return false;
  }
}

// ---- Slots -----------------------------------------------------------------------------------

JSObject* GlobalConstructorSlot(const NativeObject* aGlobal, uint32_t aKey) {
  // The key indexes a fixed array in the data block, so it is checked in release builds too. A
  // null result means that the class has not been made, not that an error was reported; this
  // function never starts initialisation.
  HLV_RELEASE_ASSERT(aKey < kStandardClassCount, "index out of bounds");
  return DataOf(aGlobal)->constructors[aKey].ToObjectOrNull();
}

JSObject* GlobalPrototypeSlot(const NativeObject* aGlobal, uint32_t aKey) {
  HLV_RELEASE_ASSERT(aKey < kStandardClassCount, "index out of bounds");
  return DataOf(aGlobal)->prototypes[aKey].ToObjectOrNull();
}

// Passing null puts the field back to undefined, the state in which GetOrCreateConstructor tries
// to make the class.
void SetGlobalConstructorSlot(NativeObject* aGlobal, uint32_t aKey, JSObject* aObject) {
  HLV_RELEASE_ASSERT(aKey < kStandardClassCount, "index out of bounds");
  StoreDataValue(aGlobal, &DataOf(aGlobal)->constructors[aKey],
                 aObject ? JS::ObjectValue(aObject) : JS::UndefinedValue());
}

void SetGlobalPrototypeSlot(NativeObject* aGlobal, uint32_t aKey, JSObject* aObject) {
  HLV_RELEASE_ASSERT(aKey < kStandardClassCount, "index out of bounds");
  StoreDataValue(aGlobal, &DataOf(aGlobal)->prototypes[aKey],
                 aObject ? JS::ObjectValue(aObject) : JS::UndefinedValue());
}

Realm* GlobalRealm(const NativeObject* aGlobal) { return DataOf(aGlobal)->realm; }

JSObject* GlobalWindowProxy(const NativeObject* aGlobal) {
  return DataOf(aGlobal)->windowProxy.ToObjectOrNull();
}
void SetGlobalWindowProxy(NativeObject* aGlobal, JSObject* aWindowProxy) {
  StoreDataValue(aGlobal, &DataOf(aGlobal)->windowProxy,
                 aWindowProxy ? JS::ObjectValue(aWindowProxy) : JS::UndefinedValue());
}

// ---- Building blocks -------------------------------------------------------------------------

NativeObject* CreateBlankPrototypeWithProto(JSContext* aCx, const JSClass* aClass,
                                            JSObject* aProto) {
  if (!aClass || aClass == &PlainObjectClass) {
    return NativeObject::Create(aCx, &PlainObjectClass, aProto, gc::AllocKind::Object4);
  }
  uint32_t reserved = aClass->reservedSlots();
  NativeObject* object = NativeObject::Create(
      aCx, aClass, aProto, NativeObject::AllocKindForSlots(reserved > 16 ? 16 : reserved));
  if (!object) return nullptr;
  for (uint32_t i = 0; i < reserved && i < 16; ++i) object->initSlot(i, JS::UndefinedValue());
  return object;
}

// Uses Object.prototype of aGlobal as the parent, creating it if need be. The blank prototype is
// allocated straight after the lookup, with nothing in between that could move the unrooted
// parent.
NativeObject* CreateBlankPrototype(JSContext* aCx, NativeObject* aGlobal, const JSClass* aClass) {
  JSObject* objectProto = GetOrCreatePrototype(aCx, aGlobal, kProtoKeyObject);
  if (!objectProto) return nullptr;
  return CreateBlankPrototypeWithProto(aCx, aClass, objectProto);
}

NativeObject* CreateNativeConstructor(JSContext* aCx, Native aNative, uint16_t aNargs,
                                      JSAtom* aName) {
  return NewNativeFunction(aCx, aNative, aNargs, aName, fnflags::kConstructor);
}

// True means that the member is to be left out. toSource and uneval depend on a realm option and
// are checked before the table, whatever the class key; other names are disabled only if a row
// matches both key and name and its switch is off. For example, waitAsync under the Atomics key is
// dropped while atomicsWaitAsync is false.
bool IsDisabledFeatureName(JSContext* aCx, uint32_t aClassKey, PropertyKey aKey) {
  if (!aKey.isAtom()) return false;
  std::string name = StringToUtf8(aKey.toAtom());
  const EngineFeatureSettings& settings = GetEngineFeatureSettings();
  if (name == "toSource" || name == "uneval") {
    Realm* realm = CurrentRealm(aCx);
    return !realm || !realm->creationOptions.toSourceEnabled;
  }
  struct Gate {
    uint32_t key;
    const char* name;
    bool on;
  };
  const Gate gates[] = {
      {kProtoKeyFunction, "isError", settings.errorIsError},
      {kProtoKeyFunction, "concat", settings.iteratorSequencing},
      {kProtoKeyFunction, "zip", settings.jointIteration},
      {kProtoKeyFunction, "zipKeyed", settings.jointIteration},
      {kProtoKeyFunction, "captureStackTrace", settings.errorCaptureStackTrace},
      {kProtoKeyFunction, "stackTraceLimit", settings.errorStackTraceLimit},
      {kProtoKeyDate, "toTemporalInstant", settings.temporal},
      {54, "firstDayOfWeek", settings.intlLocaleInfo},
      {54, "getTextInfo", settings.intlLocaleInfo},
      {54, "getNumberingSystems", settings.intlLocaleInfo},
      {54, "getCollations", settings.intlLocaleInfo},
      {54, "getCalendars", settings.intlLocaleInfo},
      {54, "getHourCycles", settings.intlLocaleInfo},
      {54, "getWeekInfo", settings.intlLocaleInfo},
      {54, "getTimeZones", settings.intlLocaleInfo},
      {kProtoKeyAtomics, "pause", settings.atomicsPause},
      {kProtoKeyAtomics, "waitAsync", settings.atomicsWaitAsync},
      {79, "cleanupSome", settings.weakRefsCleanupSome},
  };
  for (const Gate& gate : gates) {
    // The first row that matches decides, so a second row for the same key and name would have no
    // effect.
    if (gate.key == aClassKey && name == gate.name) return !gate.on;
  }
  return false;
}

// Walks the list up to the entry with a null name and defines one function per entry. Creating
// atoms and functions can trigger a collection, so the target is kept in a root and read again for
// every definition. A failure returns at once and leaves the functions defined so far in place.
bool DefineFunctionsFromSpec(JSContext* aCx, JSObject* aObject, const JS::FunctionSpec* aSpecs) {
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(aObject));
  for (const JS::FunctionSpec* spec = aSpecs; spec->name; ++spec) {
    PropertyKey key;
    if (!SpecNameKey(aCx, spec->name, &key)) return false;
    JSObject* object = root.get().ToObjectOrNull();
    // The class key of the target: functions (constructors' static methods) are Function's.
    uint32_t classKey =
        IsFunctionObject(object) ? kProtoKeyFunction : ClassProtoKey(object->getClass());
    // A disabled member is passed over silently, so script sees a property that does not exist
    // instead of one that throws.
    if (IsDisabledFeatureName(aCx, classKey, key)) continue;
    JSAtom* name = PropertyKeyToFunctionName(aCx, key, FunctionPrefixKind::None);
    if (!name) return false;
    JSObject* function;
    // An entry with a self-hosted name ignores its native pointer: the function is fetched from
    // the self-hosted library under that name and given the property's name as its own.
    if (spec->selfHostedName) {
      JSAtom* selfHosted = Atomize(aCx, spec->selfHostedName, strlen(spec->selfHostedName));
      if (!selfHosted) return false;
      function =
          GetFunctionCreationHooks().fetchSelfHostedFunction(aCx, selfHosted, name, spec->argCount);
    } else {
      uint16_t flags = (spec->attributes & JS::kFunConstructor) ? fnflags::kConstructor : 0;
      function = NewNativeFunction(aCx, spec->native, spec->argCount, name, flags);
    }
    if (!function) return false;
    // The attributes field carries more than property attributes, for instance the constructor
    // flag tested above; the mask passes on its low byte only.
    if (!DefineValue(aCx, root.get().ToObjectOrNull(), key, JS::ObjectValue(function),
                     spec->attributes & 0xFF)) {
      return false;
    }
  }
  return true;
}

// Either list may be null, which simply skips that step. The object is read back from the root
// before the functions are defined, since defining the properties may have moved it.
bool DefinePropertiesThenFunctions(JSContext* aCx, JSObject* aObject,
                                   const JS::PropertySpec* aProperties,
                                   const JS::FunctionSpec* aFunctions) {
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(aObject));
  if (aProperties && !JS::DefinePropertiesFromSpecs(aCx, aObject, aProperties)) return false;
  return !aFunctions || DefineFunctionsFromSpec(aCx, root.get().ToObjectOrNull(), aFunctions);
}

bool DefineToStringTagProperty(JSContext* aCx, JSObject* aObject, JSString* aTag) {
  PropertyKey key =
      PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::toStringTag));
  // Read-only but not permanent: assignment cannot change the tag, while redefining or deleting
  // the property still can.
  return DefineValue(aCx, aObject, key, JS::StringValue(aTag), AttrReadOnly);
}

// Links the pair in both directions. Callers pass read-only and permanent for the prototype
// property and 0 for the constructor property, which leaves the latter writable and configurable.
// Both objects are rooted because the first definition may move either one.
bool JoinConstructorAndPrototype(JSContext* aCx, JSObject* aConstructor, JSObject* aPrototype,
                                 uint32_t aProtoAttrs, uint32_t aCtorAttrs) {
  Rooted<JS::Value> ctor(aCx->runtime(), RootKind::Value, JS::ObjectValue(aConstructor));
  Rooted<JS::Value> proto(aCx->runtime(), RootKind::Value, JS::ObjectValue(aPrototype));
  return DefineValue(aCx, aConstructor, NameKey(aCx, cn::prototype), proto.get(), aProtoAttrs) &&
         DefineValue(aCx, proto.get().ToObjectOrNull(), NameKey(aCx, cn::constructor), ctor.get(),
                     aCtorAttrs);
}

// Does nothing unless the realm asks for frozen builtins. The constructor is frozen, but the
// prototype is only sealed: its properties can no longer be added, removed or reconfigured, yet
// writable ones still accept new values. This must follow the definition of all members, as
// neither object accepts new ones afterwards.
bool MaybeFreezeBuiltinConstructor(JSContext* aCx, JSObject* aConstructor, JSObject* aPrototype) {
  Realm* realm = CurrentRealm(aCx);
  if (!realm || !realm->creationOptions.freezeBuiltins) return true;
  Rooted<JS::Value> proto(aCx->runtime(), RootKind::Value,
                          aPrototype ? JS::ObjectValue(aPrototype) : JS::NullValue());
  if (!SetObjectIntegrityLevel(aCx, aConstructor, IntegrityLevel::Frozen)) return false;
  return !aPrototype ||
         SetObjectIntegrityLevel(aCx, proto.get().ToObjectOrNull(), IntegrityLevel::Sealed);
}

// ---- Standard-class initialisation -------------------------------------------------------------

namespace {

// Date and Reflect keep an ordinary binding even in a realm with frozen builtins, matching the
// exception for these two keys in InitClassInRealm. AttrResolving is set in every case, since
// these definitions can run from inside the resolve hook.
uint32_t GlobalBindingAttrs(JSContext* aCx, uint32_t aKey) {
  Realm* realm = CurrentRealm(aCx);
  bool freeze = realm && realm->creationOptions.freezeBuiltins;
  if (aKey == kProtoKeyDate || aKey == kProtoKeyReflect) return AttrResolving;
  return freeze ? (AttrReadOnly | AttrPermanent | AttrResolving) : AttrResolving;
}

bool ReportDisabled(JSContext* aCx, const char* aName) {
  return ReportErrorNumberASCII(aCx, JSMSG_CONSTRUCTOR_DISABLED, aName);
}

// Makes one class from its spec: prototype, constructor, members, the link between the two, the
// spec's finishing step, freezing, the global binding and last the cached slots. Mode 1 means the
// caller needs the class, so an unavailable one is an error; with mode 0, used by name lookups, it
// succeeds and makes nothing. Callers must therefore look at the slot and not just at the return
// value.
bool InitClassInRealm(JSContext* aCx, NativeObject* aGlobal, uint32_t aKey, int aMode) {
  const JSClass* clasp = ClassForProtoKey(aKey);
  if (!clasp) {
    return aMode == 1 ? ReportDisabled(aCx, "constructor") : true;
  }
  if (IsStandardClassSwitchedOff(aCx, aKey)) {
    return aMode == 1 ? ReportDisabled(aCx, ProtoKeyClassName(aKey)) : true;
  }
  const StandardClassSpec* spec = ClassSpecForProtoKey(aKey);
  if (!spec || !spec->createConstructor) return true;
  Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
  // Reads the global back through its root on every use, because nearly every step below allocates
  // and may move it.
  auto currentGlobal = [&] { return global.get().ToObjectOrNull()->asNative(); };
  // Asked for before Object.prototype exists, Function is left to Object's initialisation. Its
  // running mark has to be cleared first; otherwise the nested request for Function would be taken
  // for a re-entry and return without making anything.
  if (aKey == kProtoKeyFunction && !GlobalPrototypeSlot(aGlobal, kProtoKeyObject)) {
    // Object's initialisation makes Function too.
    DataOf(aGlobal)->initializing[kProtoKeyFunction] = false;
    return InitStandardClassOnGlobal(aCx, aGlobal, kProtoKeyObject, 0);
  }
  Rooted<JS::Value> proto(aCx->runtime(), RootKind::Value, JS::NullValue());
  if (spec->createPrototype) {
    JSObject* created = spec->createPrototype(aCx, aKey);
    if (!created) return false;
    proto.set(JS::ObjectValue(created));
    // These two prototypes are stored at once rather than at the end. Making the Object
    // constructor can ask for Function, whose initialisation checks for Object.prototype; without
    // the early store it would turn back to Object, which is already running, and neither would be
    // completed.
    if (aKey == kProtoKeyObject || aKey == kProtoKeyFunction) {
      SetGlobalPrototypeSlot(currentGlobal(), aKey, created);
    }
  }
  JSObject* createdCtor = spec->createConstructor(aCx, aKey);
  if (!createdCtor) return false;
  Rooted<JS::Value> ctor(aCx->runtime(), RootKind::Value, JS::ObjectValue(createdCtor));
  PropertyKey nameKey = PropertyKey::NonIntAtom(ClassNameAtom(aCx, aKey));
  bool bind = !(spec->flags & kClassSpecDontDefineConstructor);
  // For the same reason the Object and Function constructors are bound and cached before their
  // members are defined: each member is itself a function object, and creating it may ask for
  // these two.
  if (aKey == kProtoKeyObject || aKey == kProtoKeyFunction) {
    if (bind &&
        !DefineValue(aCx, currentGlobal(), nameKey, ctor.get(), GlobalBindingAttrs(aCx, aKey))) {
      return false;
    }
    SetGlobalConstructorSlot(currentGlobal(), aKey, ctor.get().ToObjectOrNull());
  }
  JSObject* protoObject = proto.get().ToObjectOrNull();
  if (protoObject && !DefinePropertiesThenFunctions(aCx, protoObject, spec->prototypeProperties,
                                                    spec->prototypeFunctions)) {
    return false;
  }
  if (!DefinePropertiesThenFunctions(aCx, ctor.get().ToObjectOrNull(), spec->constructorProperties,
                                     spec->constructorFunctions)) {
    return false;
  }
  // Read again from the root, because defining the members may have moved the prototype.
  protoObject = proto.get().ToObjectOrNull();
  // A class without a prototype has nothing to link, and a spec may use one object as both
  // constructor and prototype, in which case linking it to itself is skipped.
  if (protoObject && ctor.get().ToObjectOrNull() != protoObject &&
      !JoinConstructorAndPrototype(aCx, ctor.get().ToObjectOrNull(), protoObject,
                                   AttrReadOnly | AttrPermanent, 0)) {
    return false;
  }
  // Runs with the members and the link in place but before freezing, so this step may still add
  // properties. The prototype argument is null when the spec makes none.
  if (spec->finishInit &&
      !spec->finishInit(aCx, ctor.get().ToObjectOrNull(), proto.get().ToObjectOrNull())) {
    return false;
  }
  if (aKey != kProtoKeyDate && aKey != kProtoKeyReflect &&
      !MaybeFreezeBuiltinConstructor(aCx, ctor.get().ToObjectOrNull(),
                                     proto.get().ToObjectOrNull())) {
    return false;
  }
  if (aKey == kProtoKeyObject || aKey == kProtoKeyFunction) return true;
  Realm* realm = CurrentRealm(aCx);
  // Without the realm option, the SharedArrayBuffer constructor is still made and cached, so
  // engine code can get it from the slot, but it receives no binding on the global.
  if (aKey == kProtoKeySharedArrayBuffer &&
      !(realm && realm->creationOptions.defineSharedArrayBufferConstructor)) {
    bind = false;
  }
  if (bind &&
      !DefineValue(aCx, currentGlobal(), nameKey, ctor.get(), GlobalBindingAttrs(aCx, aKey))) {
    return false;
  }
  // The slots of the other classes are filled last, so a failure on the way leaves them empty and
  // a later request starts over. It also means that a spec's hooks cannot obtain their own class
  // through GetOrCreatePrototype while they run.
  SetGlobalConstructorSlot(currentGlobal(), aKey, ctor.get().ToObjectOrNull());
  if (proto.get().IsObject()) {
    SetGlobalPrototypeSlot(currentGlobal(), aKey, proto.get().ToObjectOrNull());
  }
  return true;
}

// Resolves a standard class's name or "globalThis" on first use.
bool GlobalResolve(JSContext* aCx, NativeObject* aGlobal, PropertyKey aKey, bool* aResolved) {
  *aResolved = false;
  // Returning true with aResolved still false means that there is no such property and no error.
  // False is kept for real failures.
  if (!aKey.isAtom() || !DataOf(aGlobal)) return true;
  JSAtom* atom = aKey.toAtom();
  if (atom == Name(aCx, cn::globalThis)) return DefineGlobalThisOnce(aCx, aGlobal, aResolved);
  // The global parseInt, parseFloat, isNaN and isFinite are made with Number.
  if (atom == Name(aCx, cn::parseInt) || atom == Name(aCx, cn::parseFloat) ||
      atom == Name(aCx, cn::isNaN) || atom == Name(aCx, cn::isFinite)) {
    // Number has been made already, so the function was defined then. If it is missing now, it was
    // removed, and it must not come back.
    if (GlobalConstructorSlot(aGlobal, kProtoKeyNumber)) return true;
    Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
    // Mode 0 keeps the lookup quiet when the class is unavailable. Whether anything was defined is
    // judged afterwards from the constructor slot, read through the root because initialisation
    // may have moved the global.
    if (!InitStandardClassOnGlobal(aCx, aGlobal, kProtoKeyNumber, 0)) return false;
    *aResolved = GlobalConstructorSlot(global.get().ToObjectOrNull()->asNative(),
                                       kProtoKeyNumber) != nullptr;
    return true;
  }
  // The global string functions (escape, the URI functions, ...) are made with String.
  static const uint32_t kStringGlobals[] = {cn::escape,    cn::unescape,           cn::uneval,
                                            cn::decodeURI, cn::decodeURIComponent, cn::encodeURI,
                                            cn::encodeURIComponent};
  for (uint32_t name : kStringGlobals) {
    if (atom != Name(aCx, name)) continue;
    if (GlobalConstructorSlot(aGlobal, kProtoKeyString)) return true;
    Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
    if (!InitStandardClassOnGlobal(aCx, aGlobal, kProtoKeyString, 0)) return false;
    *aResolved = GlobalConstructorSlot(global.get().ToObjectOrNull()->asNative(),
                                       kProtoKeyString) != nullptr;
    return true;
  }
  for (uint32_t key = 1; key < kStandardClassCount; ++key) {
    if (key == kProtoKeyWasmComponent || key == kProtoKeyWasmFunction) continue;
    if (ClassNameAtom(aCx, key) != atom) continue;
    const StandardClassSpec* spec = ClassSpecForProtoKey(key);
    // A class that asks for no constructor binding is invisible by name, so the lookup ends as not
    // found and the class is not created just because a script used the word.
    if (!spec || (spec->flags & kClassSpecDontDefineConstructor)) return true;
    // An existing constructor means that the binding was defined earlier and has since been
    // deleted, which must stay so. A running initialisation means that this lookup comes from the
    // class defining its own name.
    if (GlobalConstructorSlot(aGlobal, key) || DataOf(aGlobal)->initializing[key]) return true;
    Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
    if (!InitStandardClassOnGlobal(aCx, aGlobal, key, 0)) return false;
    *aResolved = GlobalConstructorSlot(global.get().ToObjectOrNull()->asNative(), key) != nullptr;
    return true;
  }
  return true;
}

// globalThis and every standard class the global defines lazily (their globals come with them).
bool GlobalEnumerate(JSContext* aCx, NativeObject* aGlobal) {
  // Enumeration has to show properties that exist only as promises of the resolve hook, so each
  // name is resolved in turn. The flag in resolved is not used; only errors stop the loop. The
  // global is read from its root each time round, since resolving can move it.
  Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
  bool resolved = false;
  if (!GlobalResolve(aCx, aGlobal, PropertyKey::NonIntAtom(Name(aCx, cn::globalThis)), &resolved)) {
    return false;
  }
  for (uint32_t key = 1; key < kStandardClassCount; ++key) {
    JSAtom* name = ClassNameAtom(aCx, key);
    if (!name) continue;
    NativeObject* current = global.get().ToObjectOrNull()->asNative();
    if (!GlobalResolve(aCx, current, PropertyKey::NonIntAtom(name), &resolved)) return false;
  }
  return true;
}

}  // namespace

bool InitStandardClassOnGlobal(JSContext* aCx, NativeObject* aGlobal, uint32_t aKey, int aMode) {
  HLV_RELEASE_ASSERT(aKey < kStandardClassCount, "index out of bounds");
  GlobalData* data = DataOf(aGlobal);
  // A class already under way reports success to the nested request, even though its slots may
  // still be empty. This breaks the cycle between a class and the definition of its own global
  // binding.
  if (data->initializing[aKey]) return true;
  // The specs' creation functions receive only the context, and the feature checks read the
  // current realm, so the global's realm must be entered before the class is built.
  AutoRealm enter(aCx, GlobalRealm(aGlobal));
  data->initializing[aKey] = true;
  bool ok = InitClassInRealm(aCx, aGlobal, aKey, aMode);
  // The data block stays where it is: the global may have moved, its block has not.
  data->initializing[aKey] = false;
  return ok;
}

// The quick path returns the cached constructor. Otherwise the class is initialised in mode 1, so
// that an unavailable class raises an error, and the slot is read from the rooted global because
// aGlobal may be stale by then.
JSObject* GetOrCreateConstructor(JSContext* aCx, NativeObject* aGlobal, uint32_t aKey) {
  if (JSObject* ctor = GlobalConstructorSlot(aGlobal, aKey)) return ctor;
  Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
  if (!InitStandardClassOnGlobal(aCx, aGlobal, aKey, 1)) return nullptr;
  return GlobalConstructorSlot(global.get().ToObjectOrNull()->asNative(), aKey);
}

JSObject* GetOrCreatePrototype(JSContext* aCx, NativeObject* aGlobal, uint32_t aKey) {
  if (JSObject* proto = GlobalPrototypeSlot(aGlobal, aKey)) return proto;
  Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
  if (!InitStandardClassOnGlobal(aCx, aGlobal, aKey, 1)) return nullptr;
  JSObject* proto = GlobalPrototypeSlot(global.get().ToObjectOrNull()->asNative(), aKey);
  // Initialisation can succeed without leaving a prototype, for example when the spec creates none
  // or when the class is still being initialised further up the stack. Callers take null as a
  // failure with an error pending, so one is reported here.
  if (!proto) (void)ReportDisabled(aCx, ProtoKeyClassName(aKey));
  return proto;
}

// aResolved is written only when the property is defined by this call; the caller sets it to false
// beforehand. The value is the window proxy if there is one at this moment, so a proxy set later
// does not by itself change the property.
bool DefineGlobalThisOnce(JSContext* aCx, NativeObject* aGlobal, bool* aResolved) {
  GlobalData* data = DataOf(aGlobal);
  if (data->globalThisDefined) return true;
  Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
  JS::Value value = JS::ObjectValue(OuterizeIfWindow(aGlobal));
  if (!DefineValue(aCx, aGlobal, NameKey(aCx, cn::globalThis), value, AttrResolving)) return false;
  DataOf(global.get().ToObjectOrNull())->globalThisDefined = true;
  *aResolved = true;
  return true;
}

// Code that hands the global to script uses this, so that script holds the window proxy and not
// the bare global behind it. A global without a proxy is returned unchanged.
JSObject* OuterizeIfWindow(JSObject* aGlobal) {
  JSObject* proxy = GlobalWindowProxy(aGlobal->asNative());
  return proxy ? proxy : aGlobal;
}

bool GlobalHasWindowProxy(JSObject* aGlobal) {
  return GlobalWindowProxy(aGlobal->asNative()) != nullptr;
}

// Makes the realm's single ThrowTypeError function, which script must not be able to alter. Native
// functions are created through the context alone, so the caller should already be in aGlobal's
// realm.
JSObject* GetOrCreateThrowTypeErrorFunction(JSContext* aCx, NativeObject* aGlobal) {
  if (JSObject* cached = DataOf(aGlobal)->throwTypeError.ToObjectOrNull()) return cached;
  Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
  NativeObject* function = NewNativeFunction(aCx, ThrowTypeErrorNative, 0, nullptr);
  if (!function) return nullptr;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(function));
  // "length" and "name" are resolved before the function stops being extensible.
  for (uint32_t name : {cn::length, cn::name}) {
    JS::Value ignored;
    if (!GetPropertyOfObject(aCx, root.get().ToObjectOrNull(), NameKey(aCx, name), &ignored)) {
      return nullptr;
    }
  }
  if (!MakeNonExtensibleOrReport(aCx, root.get().ToObjectOrNull())) return nullptr;
  for (uint32_t name : {cn::length, cn::name}) {
    // The descriptor names only the configurable attribute. The value and the other attributes of
    // length and name are thus left as they are.
    PropertyDescriptor desc;
    desc.hasConfigurable = true;
    desc.configurable = false;
    if (!DefinePropertyOrReport(aCx, root.get().ToObjectOrNull(), NameKey(aCx, name), desc)) {
      return nullptr;
    }
  }
  // Cached only after every step has succeeded, so a failure half way does not leave an unfinished
  // function for the next caller.
  StoreDataValue(global.get().ToObjectOrNull(),
                 &DataOf(global.get().ToObjectOrNull())->throwTypeError, root.get());
  return root.get().ToObjectOrNull();
}

// An empty object made once per global and then always the same one, so its identity can stand for
// the realm.
JSObject* GetOrCreateRealmKeyObject(JSContext* aCx, NativeObject* aGlobal) {
  if (JSObject* cached = DataOf(aGlobal)->realmKey.ToObjectOrNull()) return cached;
  Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
  NativeObject* key = NewPlainObjectInRealm(aCx);
  if (!key) return nullptr;
  StoreDataValue(global.get().ToObjectOrNull(), &DataOf(global.get().ToObjectOrNull())->realmKey,
                 JS::ObjectValue(key));
  return key;
}

JSObject* BuiltinPrototypeSlot(const NativeObject* aGlobal, uint32_t aIndex) {
  HLV_RELEASE_ASSERT(aIndex < kBuiltinProtoCount, "index out of bounds");
  return DataOf(aGlobal)->builtinPrototypes[aIndex].ToObjectOrNull();
}

void StoreBuiltinPrototype(NativeObject* aGlobal, uint32_t aIndex, JSObject* aPrototype) {
  HLV_RELEASE_ASSERT(aIndex < kBuiltinProtoCount, "index out of bounds");
  StoreDataValue(aGlobal, &DataOf(aGlobal)->builtinPrototypes[aIndex],
                 aPrototype ? JS::ObjectValue(aPrototype) : JS::UndefinedValue());
}

// aInit runs only when the slot is empty, and must itself store the prototype with
// StoreBuiltinPrototype. The return value is whatever the slot holds afterwards, read through the
// root because aInit may have moved the global.
JSObject* EnsureBuiltinPrototype(JSContext* aCx, NativeObject* aGlobal, uint32_t aIndex,
                                 BuiltinPrototypeInit aInit, void* aArg) {
  HLV_RELEASE_ASSERT(aIndex < kBuiltinProtoCount, "index out of bounds");
  Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
  if (!BuiltinPrototypeSlot(aGlobal, aIndex) && !aInit(aCx, aGlobal, aArg)) return nullptr;
  return BuiltinPrototypeSlot(global.get().ToObjectOrNull()->asNative(), aIndex);
}

// Compares object identity. While no eval function has been set the field is undefined and no
// value matches.
bool IsGlobalEvalFunction(const NativeObject* aGlobal, const JS::Value& aValue) {
  const JS::Value& eval = DataOf(aGlobal)->evalFunction;
  return eval.IsObject() && aValue.IsObject() && eval.ToObjectOrNull() == aValue.ToObjectOrNull();
}

void SetGlobalEvalFunction(NativeObject* aGlobal, JSObject* aEval) {
  StoreDataValue(aGlobal, &DataOf(aGlobal)->evalFunction,
                 aEval ? JS::ObjectValue(aEval) : JS::UndefinedValue());
}

JSObject* GlobalIterResultTemplate(const NativeObject* aGlobal) {
  return DataOf(aGlobal)->iterResultTemplate.ToObjectOrNull();
}

// Unlike the neighbouring setters this one has no path for null: aTemplate must be an object.
void SetGlobalIterResultTemplate(NativeObject* aGlobal, JSObject* aTemplate) {
  StoreDataValue(aGlobal, &DataOf(aGlobal)->iterResultTemplate, JS::ObjectValue(aTemplate));
}

JSObject* GetOrCreateGlobalPlainObject(JSContext* aCx, NativeObject* aGlobal) {
  if (JSObject* cached = DataOf(aGlobal)->plainObject.ToObjectOrNull()) return cached;
  Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
  NativeObject* object = NewPlainObjectInRealm(aCx);
  if (!object) return nullptr;
  StoreDataValue(global.get().ToObjectOrNull(), &DataOf(global.get().ToObjectOrNull())->plainObject,
                 JS::ObjectValue(object));
  return object;
}

// Attribute 0 leaves the value writable and configurable on the holder. The holder is created
// along with the global, so it is there before any name is added.
bool AddIntrinsicValue(JSContext* aCx, NativeObject* aGlobal, JSAtom* aName,
                       const JS::Value& aValue) {
  JSObject* holder = DataOf(aGlobal)->intrinsicsHolder.ToObjectOrNull();
  return DefineValue(aCx, holder, AtomToPropertyKey(aName), aValue, 0);
}

bool GetIntrinsicValue(JSContext* aCx, NativeObject* aGlobal, JSAtom* aName, JS::Value* aValue) {
  NativeObject* holder = DataOf(aGlobal)->intrinsicsHolder.ToObjectOrNull()->asNative();
  PropertyKey key = AtomToPropertyKey(aName);
  bool found = false;
  // The separate existence check tells a stored undefined from a name that is not there yet. The
  // holder has no prototype, so nothing inherited can answer in its place; a missing name goes on
  // to the slow lookup.
  if (!HasOwnProperty(aCx, holder, key, &found)) return false;
  if (found) return NativeGetProperty(aCx, holder, JS::ObjectValue(holder), key, aValue);
  return GetIntrinsicValueSlow(aCx, aGlobal, aName, aValue);
}

NativeObject* GlobalIntrinsicsHolder(const NativeObject* aGlobal) {
  return DataOf(aGlobal)->intrinsicsHolder.ToObjectOrNull()->asNative();
}

JSObject* GlobalSelfHostedLibrary(const NativeObject* aGlobal) {
  return DataOf(aGlobal)->selfHostedLibrary.ToObjectOrNull();
}

void SetGlobalSelfHostedLibrary(NativeObject* aGlobal, JSObject* aLibrary) {
  StoreDataValue(aGlobal, &DataOf(aGlobal)->selfHostedLibrary,
                 aLibrary ? JS::ObjectValue(aLibrary) : JS::UndefinedValue());
}

// Compares by script identity over the two entries. A hit does not change their order, so entries
// leave the cache by age and not by use. Null means not cached, or no current global, and is not
// an error.
JSString* LookupFunctionTextCache(JSContext* aCx, BaseScript* aScript) {
  NativeObject* global = CurrentGlobal(aCx);
  if (!global) return nullptr;
  GlobalData* data = DataOf(global);
  for (uint32_t i = 0; i < 2; ++i) {
    const JS::Value& script = data->textCacheScripts[i];
    if (script.IsPrivateGCThing() && script.ToPrivateGCThing() == aScript) {
      return data->textCacheStrings[i].ToString();
    }
  }
  return nullptr;
}

void AddToFunctionTextCache(JSContext* aCx, BaseScript* aScript, JSString* aText) {
  NativeObject* global = CurrentGlobal(aCx);
  if (!global) return;
  GlobalData* data = DataOf(global);
  // The older entry is overwritten before the newest slot is reused; in the opposite order both
  // entries would end up the same. After adding A, B and C in turn, the cache holds C and B.
  data->textCacheScripts[1] = data->textCacheScripts[0];
  data->textCacheStrings[1] = data->textCacheStrings[0];
  data->textCacheScripts[0] = JS::PrivateGCThingValue(aScript);
  data->textCacheStrings[0] = JS::StringValue(aText);
}

// Builds a class outside the standard table and defines it by name on aTarget. Without aNative
// there is no constructor: the prototype itself is bound under the name and returned through
// aConstructor, and the static lists are ignored. The return value is the prototype in both cases.
JSObject* InitClassFromSpecs(JSContext* aCx, JSObject* aTarget, const JSClass* aClass,
                             JSObject* aProtoProto, const char* aName, Native aNative,
                             uint16_t aNargs, const JS::PropertySpec* aProtoProperties,
                             const JS::FunctionSpec* aProtoFunctions,
                             const JS::PropertySpec* aStaticProperties,
                             const JS::FunctionSpec* aStaticFunctions, JSObject** aConstructor) {
  Rooted<JS::Value> target(aCx->runtime(), RootKind::Value, JS::ObjectValue(aTarget));
  JSAtom* atom = Atomize(aCx, aName, strlen(aName));
  if (!atom) return nullptr;
  JSObject* protoProto = aProtoProto;
  // With no parent given, the parent is Object.prototype of the context's current global, obtained
  // through the hook that InstallGlobalObjects sets.
  if (!protoProto) {
    protoProto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyObject);
    if (!protoProto) return nullptr;
  }
  NativeObject* created = CreateBlankPrototypeWithProto(aCx, aClass, protoProto);
  if (!created) return nullptr;
  Rooted<JS::Value> proto(aCx->runtime(), RootKind::Value, JS::ObjectValue(created));
  // The constructor root starts out as the prototype, which is what makes the case without a
  // native work in the steps below.
  Rooted<JS::Value> ctor(aCx->runtime(), RootKind::Value, proto.get());
  if (aNative) {
    NativeObject* function = CreateNativeConstructor(aCx, aNative, aNargs, atom);
    if (!function) return nullptr;
    ctor.set(JS::ObjectValue(function));
    if (!JoinConstructorAndPrototype(aCx, function, proto.get().ToObjectOrNull(),
                                     AttrReadOnly | AttrPermanent, 0)) {
      return nullptr;
    }
  }
  if (!DefinePropertiesThenFunctions(aCx, proto.get().ToObjectOrNull(), aProtoProperties,
                                     aProtoFunctions)) {
    return nullptr;
  }
  if (aNative && !DefinePropertiesThenFunctions(aCx, ctor.get().ToObjectOrNull(), aStaticProperties,
                                                aStaticFunctions)) {
    return nullptr;
  }
  if (!DefineValue(aCx, target.get().ToObjectOrNull(), AtomToPropertyKey(atom), ctor.get(), 0)) {
    return nullptr;
  }
  if (aConstructor) *aConstructor = ctor.get().ToObjectOrNull();
  return proto.get().ToObjectOrNull();
}

// ---- Globals
// -------------------------------------------------------------------------------------

namespace {

NativeObject* AllocateGlobalObject(JSContext* aCx, const JSClass* aClass, Realm* aRealm) {
  NativeObject* global = NativeObject::Create(aCx, aClass, nullptr, gc::AllocKind::Object16);
  if (!global) return nullptr;
  // The slots are given proper values before anything else happens, so that the cell can be traced
  // from here on.
  for (uint32_t i = 0; i < kGlobalReservedSlots; ++i) global->initSlot(i, JS::UndefinedValue());
  void* memory = js_calloc(sizeof(GlobalData));
  if (!memory) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  auto* data = new (memory) GlobalData();
  data->realm = aRealm;
  // The block must be in its slot before the next allocation on the engine's heap, because a
  // collection there would trace the global and follow this address. From now on the global owns
  // the block and frees it in FinalizeGlobal.
  global->initSlot(kGlobalDataSlot, JS::Value::FromRawBits(uint64_t(uintptr_t(data))));
  aRealm->global = global;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(global));
  // Creating the holder may move the global, which is why it is rooted just above and read back
  // below. The holder gets a null prototype so that intrinsic lookups see only what was added to
  // it.
  NativeObject* holder =
      NativeObject::Create(aCx, &PlainObjectClass, nullptr, gc::AllocKind::Object4);
  if (!holder) return nullptr;
  global = root.get().ToObjectOrNull()->asNative();
  StoreDataValue(global, &DataOf(global)->intrinsicsHolder, JS::ObjectValue(holder));
  return global;
}

}  // namespace

// Creates a realm together with its global, in this order: the realm, the bare global, Object and
// Function, then the fixed value properties. Any failure destroys the realm and returns null, so a
// caller never receives a half-built one. Self-hosting must have been initialised beforehand.
NativeObject* NewGlobalObject(JSContext* aCx, const JSClass* aClass, const void* aPrincipals,
                              const RealmCreationOptions& aOptions, Realm** aRealm) {
  HLV_RELEASE_ASSERT(aCx->runtime()->hasInitializedSelfHosting(),
                     "Must call JS::InitSelfHostedCode() before creating a global");
  Realm* realm = CreateRealm(aCx, aPrincipals, aOptions);
  if (!realm) return nullptr;
  NativeObject* global = nullptr;
  {
    AutoRealm enter(aCx, realm);
    global = AllocateGlobalObject(aCx, aClass ? aClass : &GlobalObjectClass, realm);
    if (global) {
      // Roots the global for as long as the realm holds it. The value is set before the root is
      // registered, so the collector never meets it empty.
      realm->globalRoot.set(JS::ObjectValue(global));
      realm->globalRoot.init(aCx->runtime(), RootKind::Value);
      // Making Object normally makes Function as well, so each slot is checked before its class is
      // requested. The second request goes through realm->global, as the first may have moved the
      // object and left the local pointer stale.
      if ((!GlobalConstructorSlot(global, kProtoKeyObject) &&
           !InitStandardClassOnGlobal(aCx, global, kProtoKeyObject, 1)) ||
          (!GlobalConstructorSlot(realm->global, kProtoKeyFunction) &&
           !InitStandardClassOnGlobal(aCx, realm->global, kProtoKeyFunction, 1))) {
        global = nullptr;
      }
    }
  }
  if (global) {
    // The global's value properties: read-only and permanent.
    AutoRealm enter(aCx, realm);
    struct {
      uint32_t name;
      JS::Value value;
    } values[] = {{cn::NaN, NumberValue(NAN)},
                  {cn::Infinity, NumberValue(INFINITY)},
                  {cn::undefined, JS::UndefinedValue()}};
    for (const auto& entry : values) {
      if (!DefineValue(aCx, realm->global, NameKey(aCx, entry.name), entry.value,
                       AttrReadOnly | AttrPermanent)) {
        global = nullptr;
        break;
      }
    }
  }
  if (!global) {
    // Reached after the scopes above have left the realm, so the realm being destroyed is no
    // longer the entered one.
    DestroyRealm(aCx, realm);
    return nullptr;
  }
  // Cleared only once the global is complete. The pointer is then returned from the realm and not
  // from the local variable, which may be out of date.
  realm->initializingGlobal = false;
  if (aRealm) *aRealm = realm;
  return realm->global;
}

// Leaves the context inside the new realm, with one entry counted. Nothing here undoes that, so
// the caller is responsible for leaving it again.
Realm* NewRealmWithGlobal(JSContext* aCx, const RealmCreationOptions& aOptions) {
  Realm* realm = nullptr;
  if (!NewGlobalObject(aCx, nullptr, nullptr, aOptions, &realm)) return nullptr;
  aCx->SetRealm(realm);
  ++realm->enterCount;
  return realm;
}

NativeObject* CurrentGlobal(JSContext* aCx) {
  Realm* realm = CurrentRealm(aCx);
  return realm ? realm->global : nullptr;
}

// ---- Host functions
// ------------------------------------------------------------------------------

NativeObject* NewHostFunction(JSContext* aCx, const char* aName, HostNative aNative,
                              uint16_t aLength) {
  JSObject* proto = nullptr;
  // Before any global exists the function gets a null prototype. With a global, Function.prototype
  // is made if necessary, and failing to make it is an error.
  if (NativeObject* global = CurrentGlobal(aCx)) {
    proto = GetOrCreatePrototype(aCx, global, kProtoKeyFunction);
    if (!proto) return nullptr;
  }
  NativeObject* function =
      NativeObject::Create(aCx, &HostFunctionClass, proto, NativeObject::AllocKindForSlots(4));
  if (!function) return nullptr;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(function));
  // A code pointer's bits read as a number, so that the collector never takes it for a cell.
  function->initSlot(0, JS::Value::FromRawBits(uint64_t(uintptr_t(aNative))));
  JSAtom* name = Atomize(aCx, aName, strlen(aName));
  if (!name) return nullptr;
  // Atomizing the name may have moved the function. The same goes for the definition of length, so
  // the definition of name reads the root once more.
  function = root.get().ToObjectOrNull()->asNative();
  if (!DefineValue(aCx, function, NameKey(aCx, cn::length), JS::Int32Value(aLength),
                   AttrReadOnly) ||
      !DefineValue(aCx, root.get().ToObjectOrNull(), NameKey(aCx, cn::name), JS::StringValue(name),
                   AttrReadOnly)) {
    return nullptr;
  }
  return root.get().ToObjectOrNull()->asNative();
}

bool DefineHostFunction(JSContext* aCx, NativeObject* aObject, const char* aName,
                        HostNative aNative, uint16_t aLength, uint8_t aFlags) {
  Rooted<JS::Value> holder(aCx->runtime(), RootKind::Value, JS::ObjectValue(aObject));
  NativeObject* function = NewHostFunction(aCx, aName, aNative, aLength);
  if (!function) return false;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(function));
  PropertyKey key;
  if (!SpecNameKey(aCx, aName, &key)) return false;
  // The attribute flags are those of a descriptor: configurable, enumerable, writable.
  ObjectOpResult result;
  // aFlags grant permissions, so 0 makes a fixed, hidden property; the attributes passed to
  // DefineValue elsewhere mostly take permissions away. A definition can also be refused without
  // the call failing, which is why the recorded result is returned as well.
  if (!NativeDefineProperty(aCx, holder.get().ToObjectOrNull()->asNative(), key,
                            PropertyDescriptor::Data(root.get(), aFlags), &result)) {
    return false;
  }
  return result.ok();
}

// ---- The seam
// ------------------------------------------------------------------------------------

namespace {

JSObject* CurrentStandardPrototype(JSContext* aCx, uint32_t aKey) {
  NativeObject* global = CurrentGlobal(aCx);
  if (!global) {
    HLV_NOTE_MISSING_NEIGHBOUR("a global object for the context (standard prototypes)");
    // Without a global there is no realm in which to create an error object, so the failure is
    // marked as one that script cannot catch.
    aCx->SetStatus(ExceptionStatus::NotCatchable);
    return nullptr;
  }
  return GetOrCreatePrototype(aCx, global, aKey);
}

// Finds the default prototype when a constructor from another realm is used. Success with a null
// aProto means that no substitute is needed and the caller should take the current realm's own:
// this happens when the constructor belongs to the current realm or its realm has no global.
bool FunctionRealmPrototype(JSContext* aCx, JSObject* aConstructor, uint32_t aKey,
                            JSObject** aProto) {
  *aProto = nullptr;
  // A constructor reached through wrappers belongs to its target's realm.
  Realm* realm = JS::GetFunctionRealm(aCx, aConstructor);
  if (!realm) return false;
  Realm* current = CurrentRealm(aCx);
  if (realm == current || !realm->global) return true;
  JSObject* proto;
  {
    AutoRealm entered(aCx, realm);
    // Done inside the constructor's realm, so that the prototype is found or created on that
    // realm's global.
    proto = CurrentStandardPrototype(aCx, aKey);
  }
  // Wrapped after leaving the other realm, for the compartment the caller runs in; an object from
  // another compartment must not be handed over directly.
  if (!proto || !current->compartment->WrapObject(aCx, &proto)) return false;
  *aProto = proto;
  return true;
}

bool ConstructObject(JSContext* aCx, JSObject* aConstructor, const JS::Value* aArgs,
                     uint32_t aArgc, JSObject* aNewTarget, JS::Value* aResult) {
  return ConstructFunctionValue(aCx, JS::ObjectValue(aConstructor), aArgs, aArgc,
                                JS::ObjectValue(aNewTarget), aResult);
}

JSObject* CurrentStandardConstructor(JSContext* aCx, uint32_t aKey) {
  NativeObject* global = CurrentGlobal(aCx);
  if (!global) {
    HLV_NOTE_MISSING_NEIGHBOUR("a global object for the context (standard constructors)");
    aCx->SetStatus(ExceptionStatus::NotCatchable);
    return nullptr;
  }
  return GetOrCreateConstructor(aCx, global, aKey);
}

}  // namespace

// Connects the builtin modules and this code to the engine's hooks. It has to run before the first
// global is created, since filling a class already goes through hooks such as the one that fetches
// self-hosted functions.
void InstallGlobalObjects() {
  InstallFunctionObjects();
  InstallArgumentsObjects();
  InstallSelfHosting();
  InstallPromises();
  InstallTypedArrays();
  InstallArrayIterators();
  InstallAsyncIteration();
  InstallRegExp();
  InstallEval();
  InstallWeakTargetBuiltins();
  InstallModules();
  // Starts from a copy of the hooks in force and replaces five of them, so that hooks set earlier
  // for other purposes survive when the table is installed again.
  GlobalObjectHooks globals = GetGlobalObjectHooks();
  globals.standardPrototype = CurrentStandardPrototype;
  globals.standardConstructor = CurrentStandardConstructor;
  globals.isConstructor = IsConstructorObject;
  globals.construct = ConstructObject;
  globals.functionRealmPrototype = FunctionRealmPrototype;
  GlobalObjectSeam().Install(globals);
  SetLengthToNumberHook(ConvertValueToNumber);
  InstallProxyObjects();
  InstallRealmFuseWatch();
}

}  // namespace js

const char* JS::GetImplementationVersionText() { return "Rookwing153.7.0"; }
