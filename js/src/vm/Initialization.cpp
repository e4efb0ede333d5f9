/*
 * Brings the engine up and down for the whole process and sets up self-hosting per runtime.
 * InitEngineReportingFailure moves the lifecycle from Starting to Running while calling the
 * installed EngineStartupHooks in a fixed order, and stops at the first step that fails. ShutDown
 * undoes the steps through the same hooks and spares shared state that a live runtime may still
 * use. The hooks, the lifecycle and the two switches are process-wide variables, and the switches
 * and the hooks have to be set before the calls that read them.
 */
#include "js/src/vm/Initialization.h"

#include <string.h>
#include <unicode/uclean.h>
#include <unicode/utypes.h>

#include <atomic>

#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/HelperThreads.h"
#include "js/src/vm/JSContext.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/TimeStamp.h"

namespace js {

namespace {

// Atomic, so other threads can read the state while the main thread moves it; the two switches
// below are plain variables and must be settled before threads read them.
std::atomic<uint32_t> sLifecycle{uint32_t(EngineLifecycleState::NotStarted)};
bool sAvxAllowed = true;
bool sJitBackendOff = false;

bool Succeed() { return true; }
void Nothing() {}

bool IcuInitialize() {
  UErrorCode status = U_ZERO_ERROR;
  u_init(&status);
  // U_SUCCESS also accepts ICU's warning codes, which are negative; positive codes are failures.
  return U_SUCCESS(status);
}

EngineStartupHooks sHooks = DefaultEngineStartupHooks();

void SetLifecycle(EngineLifecycleState aState) { sLifecycle.store(uint32_t(aState)); }

}  // namespace

EngineStartupHooks DefaultEngineStartupHooks() {
  // The neighbours' own start-up steps take these slots as they land; until then there is
  // nothing of theirs to set up, so each step succeeds.
  return EngineStartupHooks{
      .wasmInit = Succeed,
      .initializeJit = Succeed,
      .initDateTimeState = Succeed,
      .icuInitialize = IcuInitialize,
      .createHelperThreadsState = CreateHelperThreadsState,
      .futexInitialize = Succeed,
      .gcStatsInitialize = Succeed,
      .initTestingFunctions = Succeed,
      .sharedImmutableStringsInit = Succeed,
      .wellKnownParserAtomsInit = Succeed,
      .clearWellKnownParserAtoms = Nothing,
      .freeSharedImmutableStrings = Nothing,
      .futexDestroy = Nothing,
      .discardHelperThreadsState = DiscardHelperThreadsState,
      .wasmShutDown = Nothing,
      .icuCleanup = u_cleanup,
      .finishDateTimeState = Nothing,
      .jitShutDown = Nothing,
      .obtainSelfHostedCode = [](JSContext*, const uint8_t*, size_t,
                                 void (*)(const uint8_t*, size_t)) { return true; },
      .instantiateSelfHostedCode = [](JSContext*) { return true; },
      .createJitRuntime = [](JSContext*) { return true; },
      .recordProcessCreation = [] { (void)halvane::TimeStamp::Startup(); },
  };
}

const EngineStartupHooks& GetEngineStartupHooks() { return sHooks; }
// Copies the whole table, so the caller's object may go away afterwards, but references from
// GetEngineStartupHooks see the new entries at once.
void SetEngineStartupHooks(const EngineStartupHooks& aHooks) { sHooks = aHooks; }

EngineLifecycleState GetEngineLifecycleState() { return EngineLifecycleState(sLifecycle.load()); }
bool IsAvxAllowed() { return sAvxAllowed; }
bool IsJitBackendOff() { return sJitBackendOff; }

// Leaves the installed hooks as they are; AutoEngineStartupHooks restores those.
void ResetEngineLifecycleForTesting() {
  SetLifecycle(EngineLifecycleState::NotStarted);
  sAvxAllowed = true;
  sJitBackendOff = false;
}

}  // namespace js

namespace JS {

namespace detail {

constexpr uint64_t CanonicalizedNaNBits = 0x7FF8000000000000ull;

const char* InitEngineReportingFailure(bool aIsDebugBuild, FrontendOnly aFrontendOnly) {
  using namespace js;
  bool isDebugBuild = aIsDebugBuild;
  // The caller has to pass false; true stops the process before the lifecycle changes.
  HLV_RELEASE_ASSERT(!isDebugBuild);
  const EngineStartupHooks& hooks = GetEngineStartupHooks();
  bool full = aFrontendOnly == FrontendOnly::No;
  // An early return below leaves the state at Starting, and the steps that had succeeded are not
  // undone here.
  SetLifecycle(EngineLifecycleState::Starting);
  if (full) {
    hooks.recordProcessCreation();
  }
  // Volatile keeps the subtraction from being folded by the compiler, so the NaN comes from the
  // processor itself.
  volatile double infinity = __builtin_inf();
  double nan = infinity - infinity;
  uint64_t hardwareNaNBits;
  memcpy(&hardwareNaNBits, &nan, sizeof(nan));
  // The sign is ignored: a processor producing 0xFFF8000000000000 still matches the canonical
  // 0x7FF8000000000000.
  hardwareNaNBits &= ~(uint64_t(1) << 63);
  HLV_RELEASE_ASSERT(hardwareNaNBits == JS::detail::CanonicalizedNaNBits,
                     "Unexpected default hardware NaN value");
  InitMallocAllocator();
  // The collector reads the page size and allocation granularity itself when it maps chunks.
  if (!hooks.wasmInit()) {
    return "js::wasm::Init() failed";
  }
  if (full && !hooks.initializeJit()) {
    return "js::jit::InitializeJit() failed";
  }
  if (!hooks.initDateTimeState()) {
    return "js::InitDateTimeState() failed";
  }
  if (!hooks.icuInitialize()) {
    return "ICU4CLibrary::Initialize() failed";
  }
  if (full) {
    if (!hooks.createHelperThreadsState()) {
      return "js::CreateHelperThreadsState() failed";
    }
    if (!hooks.futexInitialize()) {
      return "FutexThread::initialize() failed";
    }
    if (!hooks.gcStatsInitialize()) {
      return "js::gcstats::Statistics::initialize() failed";
    }
    if (!hooks.initTestingFunctions()) {
      return "js::InitTestingFunctions() failed";
    }
  }
  if (!hooks.sharedImmutableStringsInit()) {
    return "js::SharedImmutableStringsCache::initSingleton() failed";
  }
  if (!hooks.wellKnownParserAtomsInit()) {
    return "js::frontend::WellKnownParserAtoms::initSingleton() failed";
  }
  SetLifecycle(EngineLifecycleState::Running);
  return nullptr;
}

}  // namespace detail

namespace {

// Clearing parser atoms, ICU and date-time state happens in either mode, whether or not runtimes
// live. aFull must match the mode used at start-up, since the futex lock and helper threads are
// set up in full mode alone.
void ShutDown(bool aFull) {
  using namespace js;
  const EngineStartupHooks& hooks = GetEngineStartupHooks();
  bool runtimesAlive = LiveRuntimesCount() != 0;
  hooks.clearWellKnownParserAtoms();
  if (!runtimesAlive) {
    hooks.freeSharedImmutableStrings();
  }
  if (aFull) {
    hooks.futexDestroy();
    hooks.discardHelperThreadsState();
  }
  if (!runtimesAlive) {
    hooks.wasmShutDown();
  }
  hooks.icuCleanup();
  hooks.finishDateTimeState();
  // The JIT is shut down only when it was started, was not turned off, and no runtime can still
  // hold its code.
  if (aFull && !IsJitBackendOff() && !runtimesAlive) {
    hooks.jitShutDown();
  }
  SetLifecycle(EngineLifecycleState::ShutDown);
}

}  // namespace

void ShutDownEngine() { ShutDown(true); }
void ShutDownFrontendOnlyEngine() { ShutDown(false); }

// Atoms are created between obtaining the self-hosted code and instantiating it; a false return
// leaves the later steps undone.
bool InitSelfHostedCode(JSContext* aCx, const uint8_t* aCache, size_t aCacheLength,
                        void (*aWriter)(const uint8_t*, size_t)) {
  JSContext* cx = aCx;
  HLV_RELEASE_ASSERT(!cx->runtime()->hasInitializedSelfHosting(),
                     "JS::InitSelfHostedCode() called more than once");
  const js::EngineStartupHooks& hooks = js::GetEngineStartupHooks();
  if (!hooks.obtainSelfHostedCode(cx, aCache, aCacheLength, aWriter)) {
    return false;
  }
  if (!cx->runtime()->InitializeAtoms(cx)) {
    return false;
  }
  if (!hooks.instantiateSelfHostedCode(cx)) {
    return false;
  }
  // The flag is already set when createJitRuntime runs, and a failure there does not clear it.
  cx->runtime()->selfHostingInitialized = true;
  if (!js::IsJitBackendOff() && !hooks.createJitRuntime(cx)) {
    return false;
  }
  return true;
}

void SetAvxAllowed(bool aAllowed) { js::sAvxAllowed = aAllowed; }
void TurnOffJitBackend() { js::sJitBackendOff = true; }

bool SetICUAllocationHooks(IcuAllocFn aAlloc, IcuReallocFn aRealloc, IcuFreeFn aFree) {
  UErrorCode status = U_ZERO_ERROR;
  u_setMemoryFunctions(nullptr, aAlloc, aRealloc, aFree, &status);
  // Zero and ICU's negative warning codes count as acceptance.
  return status <= U_ZERO_ERROR;
}

}  // namespace JS
