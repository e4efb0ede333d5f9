// Process-wide engine start-up and shutdown, the per-runtime self-hosting set-up, and the
// switches the embedder sets before start-up.
//
// Start-up runs once on the main thread before any runtime exists and reports its first failure
// as a text (the caller decides; the bridge stops the process with it). Steps that belong to
// other families (WebAssembly tables, the JIT, date-time state, ICU, the helper threads, the
// futex lock, collector statistics, the shared strings cache, parser atoms, self-hosted code)
// are reached through EngineStartupHooks, whose defaults do what this family can do alone.
#ifndef JS_SRC_VM_INITIALIZATION_H_
#define JS_SRC_VM_INITIALIZATION_H_

#include <stddef.h>
#include <stdint.h>

struct JSContext;

namespace js {

// 0 not started, 1 starting (and after a failed start-up), 2 running, 3 shut down.
enum class EngineLifecycleState : uint32_t {
  NotStarted = 0,
  Starting = 1,
  Running = 2,
  ShutDown = 3,
};
EngineLifecycleState GetEngineLifecycleState();

// The start-up, shutdown and per-runtime steps of neighbours. Each init answers false on failure.
struct EngineStartupHooks {
  bool (*wasmInit)();
  bool (*initializeJit)();
  bool (*initDateTimeState)();
  bool (*icuInitialize)();
  bool (*createHelperThreadsState)();
  bool (*futexInitialize)();
  bool (*gcStatsInitialize)();
  bool (*initTestingFunctions)();
  bool (*sharedImmutableStringsInit)();
  bool (*wellKnownParserAtomsInit)();
  void (*clearWellKnownParserAtoms)();
  void (*freeSharedImmutableStrings)();
  void (*futexDestroy)();
  void (*discardHelperThreadsState)();
  void (*wasmShutDown)();
  void (*icuCleanup)();
  void (*finishDateTimeState)();
  void (*jitShutDown)();
  // Self-hosting: decode (or compile and hand back through aWriter) the self-hosted code, then
  // instantiate it into the context's runtime; create the runtime's JIT runtime.
  bool (*obtainSelfHostedCode)(JSContext* aCx, const uint8_t* aCache, size_t aCacheLength,
                               void (*aWriter)(const uint8_t*, size_t));
  bool (*instantiateSelfHostedCode)(JSContext* aCx);
  bool (*createJitRuntime)(JSContext* aCx);
  // The process creation time stamp (full mode).
  void (*recordProcessCreation)();
};

EngineStartupHooks DefaultEngineStartupHooks();
const EngineStartupHooks& GetEngineStartupHooks();
void SetEngineStartupHooks(const EngineStartupHooks& aHooks);

class AutoEngineStartupHooks {
 public:
  explicit AutoEngineStartupHooks(const EngineStartupHooks& aHooks)
      : mSaved(GetEngineStartupHooks()) {
    SetEngineStartupHooks(aHooks);
  }
  ~AutoEngineStartupHooks() { SetEngineStartupHooks(mSaved); }
  AutoEngineStartupHooks(const AutoEngineStartupHooks&) = delete;
  AutoEngineStartupHooks& operator=(const AutoEngineStartupHooks&) = delete;

 private:
  EngineStartupHooks mSaved;
};

bool IsAvxAllowed();
bool IsJitBackendOff();

// Tests only: back to "not started", as a fresh process.
void ResetEngineLifecycleForTesting();

}  // namespace js

namespace JS {

namespace detail {
enum class FrontendOnly : bool { No = false, Yes = true };
// Null on success, else the text of the first failing step.
const char* InitEngineReportingFailure(bool aIsDebugBuild, FrontendOnly aFrontendOnly);
}  // namespace detail

void ShutDownEngine();
void ShutDownFrontendOnlyEngine();
bool InitSelfHostedCode(JSContext* aCx, const uint8_t* aCache, size_t aCacheLength,
                        void (*aWriter)(const uint8_t*, size_t));
void SetAvxAllowed(bool aAllowed);
void TurnOffJitBackend();

using IcuAllocFn = void* (*)(const void* aContext, size_t aSize);
using IcuReallocFn = void* (*)(const void* aContext, void* aPtr, size_t aSize);
using IcuFreeFn = void (*)(const void* aContext, void* aPtr);
// Hands the three functions to ICU; false when ICU refuses them.
bool SetICUAllocationHooks(IcuAllocFn aAlloc, IcuReallocFn aRealloc, IcuFreeFn aFree);

}  // namespace JS

#endif  // JS_SRC_VM_INITIALIZATION_H_
