// The embedding's context settings: stack quotas, interrupt callbacks, the job queue and the
// rejection tracker, the default locale, the Atomics.wait hooks, the JIT settings and the
// callbacks the engine consults later. Contexts themselves come from JS::CreateContext and go
// with JS::DeleteContext, on the thread that uses them.
//
// Settings belong to the context's runtime; only the interrupt request and the off-thread
// compilation switches may be touched from other threads.
#ifndef JS_SRC_PUBLIC_CONTEXTAPI_H_
#define JS_SRC_PUBLIC_CONTEXTAPI_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/builtin/Promise.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Value.h"

namespace JS {

// Frees the context's runtime together with every setting made here.
void DeleteContext(JSContext* aCx);
// The runtime to hand to JS::CreateContext for a context of another thread.
inline JSRuntime* GetParentRuntimeOrSelf(JSContext* aCx) {
  JSRuntime* runtime = aCx->runtime();
  return runtime->parentRuntime ? runtime->parentRuntime : runtime;
}
// The embedding's own pointer (the script host keeps a pointer to itself there).
void* ContextPrivate(JSContext* aCx);
void SetContextPrivate(JSContext* aCx, void* aPrivate);
// Stops the process unless aCx is the calling thread's context and its runtime's main one.
void AssertContextOnOwningThread(JSContext* aCx);
// Lets Atomics.wait block the context's thread (workers and worklets).
void AllowAtomicsWait(JSContext* aCx);
// Microseconds since 1970-01-01 00:00 UTC; any thread.
int64_t NowMicroseconds();

// Quotas in bytes below the thread's stack base; 0 takes the previous kind's quota.
inline void SetStackQuotas(JSContext* aCx, size_t aSystem, size_t aTrusted, size_t aUntrusted) {
  aCx->SetNativeStackQuota(aSystem, aTrusted, aUntrusted);
}
// Which of the context's stack limits recursion checks use: trusted script outside every realm
// and in realms of the runtime's trusted principals, untrusted script elsewhere.
js::StackKind CurrentStackKind(JSContext* aCx);

// Callbacks run at every serviced interrupt; one returning false stops the running script
// without a catchable exception.
[[nodiscard]] inline bool AppendInterruptCallback(JSContext* aCx, js::InterruptCallback aCallback) {
  return aCx->AddInterruptCallback(aCallback);
}
// Keeps the callbacks from running (nested event loops); returns what to hand back to Restore.
bool SuspendInterruptCallbacks(JSContext* aCx);
void RestoreInterruptCallbacks(JSContext* aCx, bool aSuspended);
// May be called from any thread; wakes the context when it sleeps in Atomics.wait.
inline void RequestUrgentInterrupt(JSContext* aCx) {
  aCx->RequestInterrupt(js::InterruptReason::CallbackUrgent);
}
inline void RequestInterruptCallback(JSContext* aCx) { RequestUrgentInterrupt(aCx); }
inline bool CheckInterrupt(JSContext* aCx) {
  return aCx->HasPendingInterrupt() ? aCx->ServiceInterrupt() : true;
}

// The embedding's job queue. The engine queues promise jobs on the context's microtask queue
// (js/src/vm/MicroTaskQueue.h); the embedding's object decides when they run and may take the
// queue off the context while a debugger pauses script.
class JobQueue {
 public:
  virtual ~JobQueue() = default;
  // The incumbent global of a job queued now (null: the job's own realm serves).
  virtual JSObject* queryIncumbentGlobal(JSContext* aCx) = 0;
  // Runs every queued job; false when one was stopped without a catchable exception.
  virtual bool runPendingJobs(JSContext* aCx) = 0;
  virtual bool empty() const = 0;
};
void SetJobQueueObject(JSContext* aCx, JobQueue* aQueue);
JobQueue* GetJobQueueObject(JSContext* aCx);
// Set right before the last queued job runs, cleared when another is queued or dispatched.
void SetJobQueueDrainedHint(JSContext* aCx);
void ClearJobQueueDrainedHint(JSContext* aCx);
bool JobQueueDrainedHint(JSContext* aCx);

using PromiseRejectionTracker = PromiseRejectionTrackerCallback;
// Called with Unhandled when a promise is rejected without a handler and with Handled when one
// is added later.
void SetPromiseRejectionTracker(JSContext* aCx, PromiseRejectionTracker aTracker, void* aData);

// Atomics.wait hooks, both or neither; aRequiredMemory is what the embedding keeps on the
// waiting thread between the two (at most 32 bytes).
constexpr size_t kWaitCallbackClientMaxMem = 32;
using BeforeWaitCallback = void* (*)(uint8_t* aMemory);
using AfterWaitCallback = void (*)(void* aCookie);
void SetAtomicsWaitHooks(JSRuntime* aRuntime, BeforeWaitCallback aBeforeWait,
                         AfterWaitCallback aAfterWait, size_t aRequiredMemory);
BeforeWaitCallback GetBeforeWaitHook(JSRuntime* aRuntime);
AfterWaitCallback GetAfterWaitHook(JSRuntime* aRuntime);

// The runtime's default locale: a BCP 47 identifier, canonicalised to language, script and
// region. "und" is kept as "und-Zzzz-ZZ" so that an explicit undetermined locale differs from
// one that is not set; a locale that is not set is taken from the system on first use.
[[nodiscard]] bool SetRuntimeDefaultLocale(JSRuntime* aRuntime, const char* aLocale);
void ResetRuntimeDefaultLocale(JSRuntime* aRuntime);
// The text in an engine-malloc'd string the caller frees with js_free; null after reporting.
char* GetRuntimeDefaultLocale(JSContext* aCx);
// The embedding's locale-aware string operations (not owned).
struct LocaleHooks;
void SetLocaleHooks(JSRuntime* aRuntime, const LocaleHooks* aHooks);
const LocaleHooks* GetLocaleHooks(JSRuntime* aRuntime);

// The JIT settings. The tiers do not exist yet: the setters store and the getters answer.
enum class JitSetting : uint32_t {
  BaselineInterpreterWarmUpTrigger = 0,
  BaselineWarmUpTrigger = 1,
  IcForceMegamorphic = 2,
  OptimizingWarmUpTrigger = 3,
  OptimizingGvnEnable = 4,
  OptimizingForceInlineCaches = 5,
  OptimizingEnable = 6,
  TrustedPrincipalsEnable = 7,
  OptimizingCheckRangeAnalysis = 8,
  OptimizingFrequentBailoutThreshold = 9,
  BaseRegForLocals = 10,
  InliningBytecodeMaxLength = 11,
  BaselineInterpreterEnable = 12,
  BaselineEnable = 13,
  PortableBaselineEnable = 14,
  PortableBaselineWarmUpThreshold = 15,
  OffThreadCompilationEnable = 16,
  FullDebugChecks = 17,
  JumpThreshold = 18,
  NativeRegExpEnable = 19,
  JitHintsEnable = 20,
  SimulatorAlwaysInterrupt = 21,
  SpectreIndexMasking = 22,
  SpectreObjectMitigations = 23,
  SpectreStringMitigations = 24,
  SpectreValueMasking = 25,
  SpectreJitToCxxCalls = 26,
  WriteProtectCode = 27,
  WasmFoldOffsets = 28,
  WasmDelayTier2 = 29,
  WasmBaseline = 30,
  WasmOptimizing = 31,
};
void SetJitSetting(JSContext* aCx, uint32_t aKey, uint32_t aValue);
// False for settings that cannot be read.
[[nodiscard]] bool GetJitSetting(JSContext* aCx, uint32_t aKey, uint32_t* aValue);
void SetBaselineOffThreadCompilation(JSContext* aCx, bool aEnabled);
void SetOptimizingOffThreadCompilation(JSContext* aCx, bool aEnabled);
bool BaselineOffThreadCompilationEnabled(JSRuntime* aRuntime);
bool OptimizingOffThreadCompilationEnabled(JSRuntime* aRuntime);
// Content processes turn the Spectre mitigations off before any script runs; stops the process
// when the thread has no context, another runtime is alive or WebAssembly instances exist.
void ClearSpectreMitigations();
// How often JIT code was thrown away because a setting changed (the tiers' discard hook).
uint64_t JitCodeDiscardCount();

// Callbacks stored for the engine's later use.
using ScriptFilenameValidator = bool (*)(JSContext* aCx, const char* aFileName);
void SetScriptFilenameValidator(ScriptFilenameValidator aValidator);
ScriptFilenameValidator GetScriptFilenameValidator();
// Asked whether a compiled script's file name may run; false after reporting "unsafe filename".
[[nodiscard]] bool ValidateScriptFilename(JSContext* aCx, const char* aFileName);
using LargeAllocationFailureCallback = void (*)();
// Returns the previous callback.
LargeAllocationFailureCallback SetLargeAllocationFailureCallback(
    LargeAllocationFailureCallback aCallback);
LargeAllocationFailureCallback GetLargeAllocationFailureCallback();
void SetOutOfMemoryHook(JSContext* aCx, js::OutOfMemoryCallback aCallback, void* aData);
using CompartmentSizeCallback = size_t (*)(size_t (*aMallocSizeOf)(const void*),
                                           js::Compartment* aCompartment);
void SetCompartmentSizeCallback(JSContext* aCx, CompartmentSizeCallback aCallback);
CompartmentSizeCallback GetCompartmentSizeCallback(JSRuntime* aRuntime);
struct WrappingCallbacks {
  JSObject* (*wrap)(JSContext* aCx, JSObject* aExisting, JSObject* aObject);
  void (*preWrap)(JSContext* aCx, JSObject* aScope, JSObject* aOrigObject, JSObject* aObject,
                  JSObject* aObjectPassedToWrap, JSObject** aResult);
};
void SetWrappingCallbacks(JSContext* aCx, const WrappingCallbacks* aCallbacks);
const WrappingCallbacks* GetWrappingCallbacks(JSRuntime* aRuntime);
using PreserveWrapperCallback = bool (*)(JSContext* aCx, JSObject* aObject);
using HasReleasedWrapperCallback = bool (*)(JSObject* aObject);
void SetWrapperPreservationCallbacks(JSContext* aCx, PreserveWrapperCallback aPreserve,
                                     HasReleasedWrapperCallback aHasReleased);
PreserveWrapperCallback GetPreserveWrapperCallback(JSRuntime* aRuntime);
HasReleasedWrapperCallback GetHasReleasedWrapperCallback(JSRuntime* aRuntime);
struct DOMClassCallbacks {
  bool (*instanceClassHasProtoAtDepth)(const js::JSClass* aClass, uint32_t aProtoID,
                                       uint32_t aDepth);
  bool (*instanceClassIsError)(const js::JSClass* aClass);
  bool (*extractExceptionInfo)(JSContext* aCx, JSObject* aObject, void* aInfo);
};
void SetDOMClassCallbacks(JSContext* aCx, const DOMClassCallbacks* aCallbacks);
const DOMClassCallbacks* GetDOMClassCallbacks(JSRuntime* aRuntime);

// A word the document code keeps while a top-level page loads.
void SetPageLoadHint(JSContext* aCx, uint32_t aHint);
uint32_t GetPageLoadHint(JSContext* aCx);
// Stores aFlag and returns the previous one (binding code around moving buffer data).
uint8_t SwapContextStateFlag(JSContext* aCx, uint8_t aFlag);

}  // namespace JS

#endif  // JS_SRC_PUBLIC_CONTEXTAPI_H_
