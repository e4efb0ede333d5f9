// JSContext and JSRuntime: the engine's execution state for one thread and the runtime it owns.
//
// Every thread that runs script owns exactly one context, reached through TlsContext; creating
// a thread's first context creates its runtime, destroying it destroys the runtime. A context is
// used by its own thread only; other threads touch nothing but its interrupt word (and the JIT
// stack limit that doubles as the interrupt flag) and the runtime's hadOutOfMemory flag.
#ifndef JS_SRC_VM_JSCONTEXT_H_
#define JS_SRC_VM_JSCONTEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "js/src/vm/BlockBitmap.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/LifoAlloc.h"
#include "js/src/vm/OffThreadPromise.h"
#include "js/src/vm/RuntimeFuses.h"
#include "js/src/vm/Value.h"

class JSAtom;
class JSObject;
struct JSContext;
struct JSRuntime;

namespace JS {
class Symbol;
struct CodeGenerationHooks;
struct ErrorReport;
class Zone;
}  // namespace JS

namespace js {
class EvalCache;
struct Realm;

class RetrievableSourceHook;
class ScriptCountsList;
// Installs aHook (the embedding's loader of script sources by file name, js/src/vm/ScriptSource.h)
// in the context's runtime, deleting the previous one.
void SetSourceHook(JSContext* aCx, RetrievableSourceHook* aHook);

class InternalMicroTaskQueue;
struct Compartment;

namespace gc {
class GCRuntime;
struct ZoneHeap;
}  // namespace gc

class AtomsTable;
class ShapeZone;
struct StaticStrings;
struct WellKnownSymbols;
struct PermanentAtomsHolder;
class ZoneAtomCache;
class Activation;
namespace jit {
class JitActivation;
}

// The thread's context, or null.
class ThreadLocalContext {
 public:
  JSContext* get() const;
  void set(JSContext* aCx);
};
extern ThreadLocalContext TlsContext;

// Exception status of a context; "throwing" is 2 or more.
enum class ExceptionStatus : uint32_t {
  None = 0,
  NotCatchable = 1,
  Throwing = 2,
  OutOfMemory = 3,
  OverRecursed = 4,
};

// Native stack kinds.
enum class StackKind : uint32_t { SystemCode = 0, TrustedScript = 1, UntrustedScript = 2 };
constexpr size_t kStackKindCount = 3;

// Interrupt reason bits.
enum class InterruptReason : uint32_t {
  MinorGC = 0x01,
  MajorGC = 0x02,
  AttachOffThreadCompilations = 0x04,
  CallbackUrgent = 0x08,
  CallbackCanWait = 0x10,
  OOMStackTrace = 0x20,
};

using InterruptCallback = bool (*)(JSContext* aCx);
// Wakes a context asleep in Atomics.wait so that it services an interrupt requested for it;
// installed by Atomics.
void SetFutexInterruptHook(void (*aHook)(JSContext* aCx));
using OutOfMemoryCallback = void (*)(JSContext* aCx, void* aData);
using WarningReporter = void (*)(JSContext* aCx, JS::ErrorReport* aReport);

// The option word of a new context: the default bits, plus 17 and 18 for the two experimental
// preferences.
constexpr uint32_t kDefaultContextOptions =
    0xFu | (1u << 9) | (1u << 11) | (1u << 16) | (0xFu << 20) | (1u << 24);
constexpr uint32_t kOptionExplicitResourceManagement = 1u << 17;
constexpr uint32_t kOptionSourcePhaseImports = 1u << 18;
uint32_t BuildContextOptions();

constexpr size_t kOOMStackTraceBufferSize = 4096;
constexpr uintptr_t kJitStackLimitAllOnes = ~uintptr_t(0);

}  // namespace js

namespace JS {

// Ordinary zones hold content realms, the atoms zone the runtime's atoms and shared symbols, a
// system zone the realms of privileged code.
enum class ZoneKind : uint8_t { Ordinary = 0, Atoms = 1, System = 2 };

// The parts of a zone that the runtime core uses; the collector owns the rest.
class Zone {
 public:
  explicit Zone(ZoneKind aKind) : mKind(aKind) {}
  ~Zone();
  bool IsAtomsZone() const { return mKind == ZoneKind::Atoms; }
  bool IsSystemZone() const { return mKind == ZoneKind::System; }
  ZoneKind Kind() const { return mKind; }
  // The zone's compartments (js/src/vm/Compartment.h); a zone made for a realm goes once it has
  // none and its heap holds nothing.
  uint32_t compartmentCount = 0;
  // Made for a realm: the collection that finds the zone empty destroys it, and the collector
  // frees what is left of it with the heap.
  bool madeForRealm = false;
  // The zone's atom cache, made by the first atomization in the zone; the collector discards it
  // during major collections (PurgeAtomCache).
  js::ZoneAtomCache* atomCache = nullptr;
  void PurgeAtomCache();
  // Which atoms and shared symbols of the atoms zone this zone has used.
  js::BlockBitmap atomRefs;
  // Set while the allocation-metadata builder must not run (over-recursion reports).
  bool suppressAllocationMetadataBuilder = false;
  // The collector's part of the zone (chunks, arena lists, collection state), owned by the heap
  // family (js/src/gc); null until the zone's heap is made.
  js::gc::ZoneHeap* gcHeap = nullptr;
  // The zone's shape tables, made by the object model on first use and freed with its cells.
  js::ShapeZone* shapeZone = nullptr;
  void (*destroyShapeZone)(js::ShapeZone*) = nullptr;
  // The two most-recently-used caches of strings made from embedder characters (short Latin-1
  // inline copies; external and buffer-sharing strings), newest first. They do not keep their
  // strings alive: the collector empties them before it marks (PurgeExternalStringCache).
  JSString* externalInlineCache[4] = {};
  JSString* externalStringCache[4] = {};
  void PurgeExternalStringCache() {
    for (JSString*& s : externalInlineCache) s = nullptr;
    for (JSString*& s : externalStringCache) s = nullptr;
  }
  // The zone-local handles of shared symbols, keyed by the shared symbol (js/src/vm/Symbols.h).
  js::EngineHashMap<JS::Symbol*, JS::Symbol*> symbolHandles;
  // The zone's shared compiled regular expressions (js/src/builtin/RegExp.cpp) and what frees
  // them with the zone.
  void* regExpTable = nullptr;
  void (*destroyRegExpTable)(void*) = nullptr;

 private:
  ZoneKind mKind;
};

}  // namespace JS

namespace js {
// One sample of the embedding's telemetry: a flag, a count or a duration in TimeStamp ticks.
struct MetricSample {
  enum class Kind : uint8_t { Bool = 0, U32 = 1, Duration = 2 };
  Kind kind;
  int64_t value;
  static MetricSample Bool(bool aValue) { return {Kind::Bool, aValue ? 1 : 0}; }
  static MetricSample U32(uint32_t aValue) { return {Kind::U32, int64_t(aValue)}; }
  static MetricSample Duration(int64_t aTicks) { return {Kind::Duration, aTicks}; }
};
using TelemetryCallback = void (*)(uint32_t aMetric, const MetricSample& aSample);
}  // namespace js

struct JSRuntime {
  explicit JSRuntime(JSRuntime* aParent);
  ~JSRuntime();
  JSRuntime(const JSRuntime&) = delete;
  JSRuntime& operator=(const JSRuntime&) = delete;

  // Runtime start-up with its main context: helper threads and the atoms and system zones.
  [[nodiscard]] bool Init(JSContext* aCx, uint32_t aMaxBytes);
  // The destroy step before destruction, in this order: an unfinished incremental collection
  // is finished, the source hook goes, the collector's background work ends and a shutdown
  // collection runs (when the runtime's heap still exists); atoms and the remaining cells go;
  // the heap goes; the cleanup functions run.
  void Destroy();

  bool InitializeAtoms(JSContext* aCx);
  void FinishAtoms();

  bool hasInitializedSelfHosting() const { return selfHostingInitialized; }
  bool IsMainRuntime() const { return parentRuntime == nullptr; }

  // Hands a sample to the embedding's telemetry callback; nothing without one.
  void addTelemetry(uint32_t aMetric, const js::MetricSample& aSample) const {
    if (telemetryCallback) telemetryCallback(aMetric, aSample);
  }

  JSRuntime* parentRuntime;
  JSContext* mainContext = nullptr;
  js::TelemetryCallback telemetryCallback = nullptr;
  std::atomic<uint32_t> hadOutOfMemory{0};
  js::OutOfMemoryCallback oomCallback = nullptr;
  void* oomCallbackData = nullptr;
  js::WarningReporter warningReporter = nullptr;
  const void* trustedPrincipals = nullptr;
  bool selfHostingInitialized = false;
  bool initialized = false;
  // The compiled self-hosted library (js/src/vm/SelfHosting.h) and what releases it.
  void* selfHosting = nullptr;
  void (*finishSelfHosting)(JSRuntime* aRuntime) = nullptr;
  // Makes the atoms the compiled library names permanent, during atom set-up.
  bool (*instantiateSelfHostedAtoms)(JSContext* aCx, js::PermanentAtomsHolder* aHolder) = nullptr;

  JS::Zone* atomsZone = nullptr;
  JS::Zone* systemZone = nullptr;
  // The collector (js/src/gc), owned by the heap family; null until the runtime's heap is made.
  js::gc::GCRuntime* gc = nullptr;
  // Runs a requested major collection at an interrupt; set by the collector with its heap.
  bool (*runRequestedGC)(JSRuntime* aRuntime) = nullptr;
  // What the collector does for the runtime, set with its heap: the heap of a zone made for a
  // realm (false on out of memory; the zone then has no heap) and its end, the end of an unfinished
  // incremental collection, the shutdown collection, and the heap's own end.
  bool (*newZoneHeap)(JSRuntime* aRuntime, JS::Zone* aZone) = nullptr;
  void (*destroyZoneHeap)(JSRuntime* aRuntime, JS::Zone* aZone) = nullptr;
  void (*finishIncrementalGCForShutdown)(JSRuntime* aRuntime) = nullptr;
  void (*collectForShutdown)(JSRuntime* aRuntime) = nullptr;
  void (*finishHeap)(JSRuntime* aRuntime) = nullptr;
  // The embedding's hooks told that a zone, a compartment or a realm is about to be destroyed,
  // and how many zones and compartments were destroyed.
  void (*zoneDestroyedCallback)(JSRuntime* aRuntime, JS::Zone* aZone) = nullptr;
  void (*compartmentDestroyedCallback)(JSRuntime* aRuntime, js::Compartment* aCompartment) =
      nullptr;
  void (*realmDestroyedCallback)(JSRuntime* aRuntime, js::Realm* aRealm) = nullptr;
  uint64_t destroyedZoneCount = 0;
  uint64_t destroyedCompartmentCount = 0;
  // The embedding's profiler while it records: an event of the marker type aTag with its name,
  // text and profiling category.
  void (*profilerMarker)(JSRuntime* aRuntime, uint8_t aTag, const char* aName, const char* aText,
                         uint32_t aCategory) = nullptr;
  // Set once by Destroy: the runtime's last collections are running.
  bool beingDestroyed = false;
  // Execution counting: counters attach to scripts as they start while profilingScripts is
  // set; the list of the last counting run waits for its readers (null: none). The diagnostics
  // library frees a list left at shutdown through destroyScriptCountsList.
  bool profilingScripts = false;
  js::ScriptCountsList* scriptCountsList = nullptr;
  void (*destroyScriptCountsList)(JSRuntime* aRuntime) = nullptr;

  // Functions run with their data at the end of Destroy, in the order they were added.
  struct CleanupEntry {
    void (*function)(void* aData);
    void* data;
  };
  js::EngineVector<CleanupEntry, 0> cleanups;
  [[nodiscard]] bool addCleanup(void (*aFunction)(void*), void* aData) {
    return cleanups.Append(CleanupEntry{aFunction, aData});
  }
  // Loads the source text of a script by its file name; owned by the runtime.
  js::RetrievableSourceHook* sourceHook = nullptr;
  // Calls the use-counter callback with the object and the counter's number; nothing without one.
  void setUseCounter(JSObject* aObject, int aCounter) const {
    if (useCounterCallback) useCounterCallback(aObject, aCounter);
  }

  // Atoms (shared with child runtimes, except the atoms table).
  js::StaticStrings* staticStrings = nullptr;
  JSAtom** commonNames = nullptr;
  JSAtom* emptyString = nullptr;
  js::PermanentAtomsHolder* permanentAtoms = nullptr;
  js::WellKnownSymbols* wellKnownSymbols = nullptr;
  js::AtomsTable* atomsTable = nullptr;
  // The symbols of Symbol.for, keyed by their description atom (js/src/vm/Symbols.h).
  js::EngineHashMap<JSAtom*, JS::Symbol*> symbolRegistry;

  // Off-thread compilations finished and not yet taken by the main thread.
  std::atomic<uint64_t> finishedOffThreadCompilations{0};

  // Off-thread work that settles promises of this runtime.
  js::OffThreadPromiseRuntimeState offThreadPromiseState;

  // The runtime's compartments (js/src/vm/Compartment.h), newest first; their wrapper maps are
  // traced by one root tracer added with the first.
  js::Compartment* compartments = nullptr;
  bool compartmentTracerAdded = false;

  // The runtime's fuses, and the embedding's use-counter callback (called with a realm's global
  // and the counter's number when a fuse pop is reported).
  js::RuntimeFuses fuses;
  void (*useCounterCallback)(JSObject* aGlobal, int aCounter) = nullptr;

  // The embedding's module loader and import.meta hooks (js/src/vm/Modules.h), as opaque
  // function pointers.
  void* moduleLoadHook = nullptr;
  void* loadImportedModuleHook = nullptr;
  // The embedding's JS::ScriptEnvironmentPreparer (js/src/vm/Modules.h).
  void* scriptEnvironmentPreparer = nullptr;
  void* moduleMetadataHook = nullptr;
  // The next asynchronous evaluation order of a module, and how many modules wait with one.
  uint32_t moduleAsyncEvaluationCount = 0;
  uint32_t pendingAsyncModuleCount = 0;

  // The embedding's say over eval and other code made from strings, and the cache of direct
  // eval scripts with what frees it (js/src/builtin/Eval.h).
  const JS::CodeGenerationHooks* codeGenerationHooks = nullptr;
  js::EvalCache* evalCache = nullptr;
  void (*destroyEvalCache)(JSRuntime* aRuntime) = nullptr;

  // What the embedding set through its interface (js/src/public/ContextAPI.h), made on first
  // use, and what frees it with the runtime.
  void* embeddingSettings = nullptr;
  void (*destroyEmbeddingSettings)(JSRuntime* aRuntime) = nullptr;

  // SharedArrayBuffer objects of this runtime made and not yet finalized (main thread only).
  uint64_t liveSABs = 0;
};

struct JSContext {
  JSContext(JSRuntime* aRuntime, uint32_t aOptions);
  ~JSContext();
  JSContext(const JSContext&) = delete;
  JSContext& operator=(const JSContext&) = delete;

  [[nodiscard]] bool InitForThread();

  JSRuntime* runtime() const { return mRuntime; }
  uint32_t Options() const { return mOptions; }
  JS::Zone* Zone() const { return mZone; }
  void SetZone(JS::Zone* aZone) { mZone = aZone; }
  void* Realm() const { return mRealm; }
  void SetRealm(void* aRealm) { mRealm = aRealm; }
  js::LifoAlloc& TempLifoAlloc() { return mTempLifoAlloc; }

  // Whether Atomics.wait may block this context's thread.
  bool futexCanWait = true;
  // The synchronous Atomics waiter this context's thread sleeps in (null when not waiting), and
  // whether the thread is running its interrupt service from inside that wait; both guarded by
  // the process-wide futex lock.
  void* futexWaiter = nullptr;
  bool futexHandlingInterrupt = false;

  // Exceptions.
  js::ExceptionStatus Status() const { return mStatus; }
  bool IsExceptionPending() const { return uint32_t(mStatus) >= 2; }
  bool isThrowingOutOfMemory() const { return mStatus == js::ExceptionStatus::OutOfMemory; }
  bool isThrowingOverRecursed() const { return mStatus == js::ExceptionStatus::OverRecursed; }
  void SetPendingExceptionAndStack(const JS::Value& aValue, JSObject* aStack);
  // The pending exception, made usable in the current compartment; false after reporting.
  bool GetPendingException(JS::Value* aOut);
  const JS::Value& UnwrappedException() const { return mExceptionValue; }
  JSObject* UnwrappedExceptionStack() const { return mExceptionStack; }
  void ClearExceptionIfThrowing();
  void ResetPendingException();
  // Where a script last let an exception out of an instruction: the exception's bits, the
  // script source (a reference held through aRelease), line and column. The printer of uncaught
  // exceptions reads the source line there; a new site replaces the old one.
  struct ThrowSite {
    uint64_t exceptionBits = 0;
    void* source = nullptr;
    void (*release)(void*) = nullptr;
    uint32_t line = 0;
    uint32_t column = 0;
  };
  void SetThrowSite(uint64_t aExceptionBits, void* aSource, void (*aRelease)(void*),
                    uint32_t aLine, uint32_t aColumn);
  const ThrowSite& LastThrowSite() const { return mThrowSite; }
  void ClearThrowSite();
  // Sets the status directly (uncatchable termination uses NotCatchable).
  void SetStatus(js::ExceptionStatus aStatus) { mStatus = aStatus; }

  void ReportOutOfMemory();
  void ReportOverRecursed();
  void ReportAllocationOverflow();
  static void AlreadyReportedError(uint32_t* aWord) { *aWord = 2; }
  static void AlreadyReportedOOM(uint32_t* aWord) { *aWord = 4; }

  // Garbage-collection suppression.
  void EnterGCSuppression() { ++mSuppressGC; }
  void LeaveGCSuppression() { --mSuppressGC; }
  uint32_t GCSuppression() const { return mSuppressGC; }

  // Native stack.
  js::StackKind StackKindForCurrentRealm() const;
  uintptr_t StackLimit(js::StackKind aKind) const { return mNativeStackLimit[size_t(aKind)]; }
  uintptr_t StackLimitForCurrentRealm() const { return StackLimit(StackKindForCurrentRealm()); }
  bool IsStackAddressInLimit(uintptr_t aAddress, js::StackKind aKind) const;
  bool HasNativeStackBase() const { return mHasNativeStackBase; }
  uintptr_t NativeStackBase() const;
  // Quotas in bytes below the stack base; 0 takes the previous kind's quota.
  void SetNativeStackQuota(size_t aSystem, size_t aTrusted, size_t aUntrusted);
  void ResetJitStackLimit();
  void InitJitStackLimit() { ResetJitStackLimit(); }
  uintptr_t JitStackLimit() const { return mJitStackLimit.load(std::memory_order_relaxed); }

  // Interrupts.
  void RequestInterrupt(js::InterruptReason aReason);
  uint32_t InterruptBits() const { return mInterruptBits.load(std::memory_order_relaxed); }
  bool HasPendingInterrupt() const {
    return InterruptBits() != 0 || JitStackLimit() == js::kJitStackLimitAllOnes;
  }
  [[nodiscard]] bool ServiceInterrupt();
  [[nodiscard]] bool RunInterruptWork(bool aRunCallbacks, bool aCaptureStack);
  [[nodiscard]] bool AddInterruptCallback(js::InterruptCallback aCallback) {
    return mInterruptCallbacks.Append(aCallback);
  }
  void SetInterruptCallbacksDisabled(bool aDisabled) { mInterruptCallbacksDisabled = aDisabled; }

  // Out-of-memory stack text (with the capture preference on).
  void CaptureOOMStackTrace();
  const char* OOMStackTrace() const { return mOOMStackTraceValid ? mOOMStackTrace : nullptr; }
  bool HasOOMStackTrace() const { return mOOMStackTraceValid; }
  void ClearOOMStackTrace() { mOOMStackTraceValid = false; }
  bool HasOOMStackTraceBuffer() const { return mOOMStackTrace != nullptr; }

  // Re-entry guard of ThrowErrorFromReport.
  bool generatingError = false;

  // Cycle detection (js::AutoCycleDetector).
  js::EngineVector<JSObject*, 8> cycleDetectorVector;

  // The chain of activations: the newest one, the newest JIT activation and the newest one the
  // profiler sees (js/src/jit/JitActivation.h), and the asynchronous stack, cause and explicit
  // flag that the next activation takes over.
  js::Activation* activation = nullptr;
  js::jit::JitActivation* jitActivation = nullptr;
  // The internal microtask queue (js/src/vm/MicroTaskQueue.h), made on first use and freed
  // through its destroy operation with the context; set after the host drained the queue.
  js::InternalMicroTaskQueue* microTaskQueue = nullptr;
  void (*destroyMicroTaskQueue)(JSContext* aCx) = nullptr;
  bool jobQueueKnownEmpty = true;
  js::Activation* profilingActivation = nullptr;
  JSObject* asyncStackForNewActivations = nullptr;
  const char* asyncCauseForNewActivations = nullptr;
  bool asyncCallIsExplicit = false;
  // Set by the debugger for its evaluations: the code-generation hook is not asked.
  bool bypassCodeGenerationCheck = false;

 private:
  JSRuntime* mRuntime;
  uint32_t mOptions;
  JS::Zone* mZone = nullptr;
  void* mRealm = nullptr;
  bool mHasNativeStackBase = false;
  uintptr_t mNativeStackBase = 0;
  uintptr_t mNativeStackLimit[js::kStackKindCount] = {0, 0, 0};
  js::LifoAlloc mTempLifoAlloc;
  js::ExceptionStatus mStatus = js::ExceptionStatus::None;
  JS::Value mExceptionValue;
  JSObject* mExceptionStack = nullptr;
  ThrowSite mThrowSite;
  std::atomic<uint32_t> mInterruptBits{0};
  std::atomic<uintptr_t> mJitStackLimit{js::kJitStackLimitAllOnes};
  std::atomic<uintptr_t> mJitStackLimitNoInterrupt{js::kJitStackLimitAllOnes};
  js::EngineVector<js::InterruptCallback, 2> mInterruptCallbacks;
  bool mInterruptCallbacksDisabled = false;
  char* mOOMStackTrace = nullptr;
  bool mOOMStackTraceValid = false;
  uint32_t mSuppressGC = 0;
};

namespace js {

// Re-entry detection for printing cyclic structures once.
class AutoCycleDetector {
 public:
  AutoCycleDetector(JSContext* aCx, JSObject* aObject) : mCx(aCx), mObject(aObject) {}
  ~AutoCycleDetector();
  // False on out of memory; otherwise *aCyclic says whether the object was being visited.
  [[nodiscard]] bool Init(bool* aCyclic);

 private:
  JSContext* mCx;
  JSObject* mObject;
  bool mEntered = false;
};

// Retries a failed allocation after the collector frees memory; reports out of memory on aCx
// (when given) when that fails too.
void* RuntimeRetryAllocationAfterOOM(JSRuntime* aRuntime, AllocFunction aKind, arena_id_t aArena,
                                     size_t aBytes, void* aOld, JSContext* aCx);

// Stops the process with "JS::Value has illegal type: 0x...".
[[noreturn]] void CrashOnIllegalValueType(const JS::Value* aValue);

// Process-wide count of live runtimes.
uint32_t LiveRuntimesCount();

}  // namespace js

namespace JS {

// Creates the calling thread's context and its runtime; null on failure.
JSContext* CreateContext(uint32_t aMaxBytes, JSRuntime* aParentRuntime);
void DestroyContext(JSContext* aCx);

}  // namespace JS

namespace js {
// Wraps a value for the context's current compartment (installed by the compartments; values
// pass unchanged until then).
void SetExceptionWrapHook(bool (*aHook)(JSContext* aCx, JS::Value* aValue));
}  // namespace js

#endif  // JS_SRC_VM_JSCONTEXT_H_
