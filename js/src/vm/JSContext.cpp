/*
 * Sets up, runs and tears down the engine state of one thread: a context, reached through a
 * thread-local pointer, and the runtime it works in. CreateContext builds the runtime first, binds
 * the context to the thread, starts the runtime and only then sets stack limits; DestroyContext
 * undoes this with the context deleted before the runtime. In between, errors are recorded as a
 * status plus an exception value on the context. Interrupt requests set reason bits and raise the
 * JIT stack limit, and ServiceInterrupt later consumes both on the context's thread.
 */
#include "js/src/vm/JSContext.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/EngineCellHooks.h"
#include "js/src/vm/EnginePrefs.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/HelperThreads.h"
#include "js/src/vm/OffThreadCompile.h"
#include "js/src/vm/ScriptSource.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32.h"

namespace js {

namespace {

// ThreadLocalContext has no data of its own, so the one global TlsContext gives each thread its
// own pointer through this variable.
thread_local JSContext* tTlsContext = nullptr;
std::atomic<uint32_t> sLiveRuntimes{0};

constexpr size_t kSystemCodeStackQuota = 0x100000;
constexpr size_t kTempLifoAllocChunkSize = 4096;
// The stack text printed when the capture has no script frames to show.
constexpr char kNoScriptFrames[] = "(no script frames)\n";

// The highest address of the calling thread's stack.
uintptr_t CurrentThreadStackBase() {
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  if (!high) {
    // Without the bounds, the current frame is as high as can be told.
    return uintptr_t(__builtin_frame_address(0));
  }
  return uintptr_t(high);
}

}  // namespace

ThreadLocalContext TlsContext;
JSContext* ThreadLocalContext::get() const { return tTlsContext; }
void ThreadLocalContext::set(JSContext* aCx) { tTlsContext = aCx; }

uint32_t LiveRuntimesCount() { return sLiveRuntimes.load(); }

// The default word is 0x1F10A0F; with both experimental preferences on, bits 17 and 18 add 0x60000
// and give 0x1F70A0F. The preferences are read once for each context, so a later change does not
// reach a context that already exists.
uint32_t BuildContextOptions() {
  uint32_t options = kDefaultContextOptions;
  if (GetEnginePrefBool(EnginePref::experimental_explicit_resource_management)) {
    options |= kOptionExplicitResourceManagement;
  }
  if (GetEnginePrefBool(EnginePref::experimental_source_phase_imports)) {
    options |= kOptionSourcePhaseImports;
  }
  return options;
}

void* RuntimeRetryAllocationAfterOOM(JSRuntime*, AllocFunction aKind, arena_id_t aArena,
                                     size_t aBytes, void* aOld, JSContext* aCx) {
  // The collector's memory release after a malloc failure comes with the heap family; the
  // retry itself is the same call again.
  void* p = nullptr;
  switch (aKind) {
    case AllocFunction::Malloc:
      p = js_arena_malloc(aArena, aBytes);
      break;
    case AllocFunction::Calloc:
      p = js_arena_calloc(aArena, aBytes, 1);
      break;
    case AllocFunction::Realloc:
      p = js_arena_realloc(aArena, aOld, aBytes);
      break;
    default:
      HLV_CRASH();
  }
  // Without a context the failure is not reported here, and the null result is all the caller
  // gets.
  if (!p && aCx) {
    aCx->ReportOutOfMemory();
  }
  return p;
}

void CrashOnIllegalValueType(const JS::Value* aValue) {
  halvane::detail::StopWithReason(
      HLV_CrashPrintf("JS::Value has illegal type: 0x%llx",
                      static_cast<unsigned long long>(aValue->AsRawBits())),
      __LINE__);
}

void TempAllocPolicy::ReportAllocOverflow() const {
  if (mCx) {
    mCx->ReportAllocationOverflow();
  }
}

void* TempAllocPolicy::OnOutOfMemory(AllocFunction aKind, size_t aBytes, void* aOld) {
  return RuntimeRetryAllocationAfterOOM(mCx ? mCx->runtime() : nullptr, aKind, MallocArena,
                                        aBytes, aOld, mCx);
}

// Pops the last entry without checking that it is this object, so detectors must be destroyed in
// the reverse order of their Init calls, as nested stack objects are. A detector that found a
// cycle or failed to append never entered and must pop nothing. When the outermost one leaves, the
// vector's storage is released too.
AutoCycleDetector::~AutoCycleDetector() {
  if (!mEntered) {
    return;
  }
  mCx->cycleDetectorVector.PopBack();
  if (mCx->cycleDetectorVector.Empty()) {
    mCx->cycleDetectorVector.ClearAndFree();
  }
}

// Searches the objects being visited from the outermost inwards. For A containing B containing A,
// the vector holds A and B when the third detector runs; it finds A, reports a cycle and adds
// nothing, so A stays listed until the first detector goes.
bool AutoCycleDetector::Init(bool* aCyclic) {
  for (JSObject* object : mCx->cycleDetectorVector) {
    if (object == mObject) {
      *aCyclic = true;
      return true;
    }
  }
  if (!mCx->cycleDetectorVector.Append(mObject)) {
    return false;
  }
  mEntered = true;
  *aCyclic = false;
  return true;
}

}  // namespace js

using js::ExceptionStatus;

JSRuntime::JSRuntime(JSRuntime* aParent) : parentRuntime(aParent) {
  // Runtimes of worker threads come and go concurrently.
  js::sLiveRuntimes.fetch_add(1);
}

// Runs for runtimes whose Init failed as well, so the hooks and zones may be null. The hooks get
// the runtime while its zones still exist.
JSRuntime::~JSRuntime() {
  js::sLiveRuntimes.fetch_sub(1);
  if (destroyEmbeddingSettings) destroyEmbeddingSettings(this);
  if (destroyEvalCache) destroyEvalCache(this);
  if (finishSelfHosting) finishSelfHosting(this);
  delete sourceHook;
  delete atomsZone;
  delete systemZone;
}

bool JSRuntime::Init(JSContext* aCx, uint32_t) {
  // Once the engine has its helper-thread state, the first runtime makes it ready.
  if (js::HelperThreadStateOrNull() && !js::EnsureHelperThreadsReady()) {
    return false;
  }
  // A failure from here on leaves whatever was made in the runtime; CreateContext then calls
  // Destroy and the destructor deletes the zones.
  mainContext = aCx;
  atomsZone = new (std::nothrow) JS::Zone(JS::ZoneKind::Atoms);
  systemZone = new (std::nothrow) JS::Zone(JS::ZoneKind::System);
  if (!atomsZone || !systemZone) {
    return false;
  }
  aCx->SetZone(systemZone);
  initialized = true;
  return true;
}

void JSRuntime::Destroy() {
  if (gc) {
    if (finishIncrementalGCForShutdown) finishIncrementalGCForShutdown(this);
    // A hook's destructor may still remove roots.
    delete sourceHook;
    // Cleared because the destructor deletes sourceHook again. A runtime without a collector skips
    // this block and loses its hook there.
    sourceHook = nullptr;
    beingDestroyed = true;
    profilingScripts = false;
    if (destroyScriptCountsList) destroyScriptCountsList(this);
    if (collectForShutdown) collectForShutdown(this);
  }
  FinishAtoms();
  js::GetEngineCellHooks().finishRuntimeCells(this);
  if (gc && finishHeap) finishHeap(this);
  // Runs last, when atoms, cells and heap are gone, so a cleanup function cannot rely on any of
  // them.
  for (const CleanupEntry& entry : cleanups) entry.function(entry.data);
  cleanups.Clear();
}

namespace js {
// The runtime owns aHook from here on. The new hook is in place before the old one is deleted, so
// code run by the old destructor does not find a dying hook in the runtime.
void SetSourceHook(JSContext* aCx, RetrievableSourceHook* aHook) {
  JSRuntime* rt = aCx->runtime();
  RetrievableSourceHook* previous = rt->sourceHook;
  rt->sourceHook = aHook;
  delete previous;
}
}  // namespace js

JSContext::JSContext(JSRuntime* aRuntime, uint32_t aOptions)
    : mRuntime(aRuntime), mOptions(aOptions), mTempLifoAlloc(js::kTempLifoAllocChunkSize) {
  if (js::GetEnginePrefBool(js::EnginePref::experimental_capture_oom_stack_trace)) {
    // A failed allocation is tolerated: the pointer stays null and CaptureOOMStackTrace then
    // records nothing.
    mOOMStackTrace = static_cast<char*>(js_calloc(js::kOOMStackTraceBufferSize));
  }
}

JSContext::~JSContext() {
  if (destroyMicroTaskQueue) destroyMicroTaskQueue(this);
  ClearThrowSite();
  js_free(mOOMStackTrace);
  // Clears the thread's pointer only if it names this context, so that CreateContext can run again
  // on this thread.
  if (js::TlsContext.get() == this) {
    js::TlsContext.set(nullptr);
  }
  mTempLifoAlloc.ReleaseAllChunks();
}

// Must run on the thread that will use the context, because both the thread-local pointer and the
// stack base are taken from the caller. A second call on the same context stops the process.
bool JSContext::InitForThread() {
  js::TlsContext.set(this);
  if (mHasNativeStackBase) {
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(!isSome())", __LINE__);
  }
  mNativeStackBase = js::CurrentThreadStackBase();
  mHasNativeStackBase = true;
  return true;
}

uintptr_t JSContext::NativeStackBase() const {
  if (!mHasNativeStackBase) {
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(isSome())", __LINE__);
  }
  return mNativeStackBase;
}

// Turns quotas into lowest usable addresses, since the stack grows down from its base. With base
// 0x7000000 and quotas 0x100000, 0, 0, the zeros inherit the first quota and all three limits
// become 0x6F00000. A zero first quota, or one not smaller than the base, gives limit 0, which no
// real stack address falls below. Needs InitForThread first, as NativeStackBase stops the process
// without a base.
void JSContext::SetNativeStackQuota(size_t aSystem, size_t aTrusted, size_t aUntrusted) {
  size_t quotas[js::kStackKindCount] = {aSystem, aTrusted, aUntrusted};
  uintptr_t base = NativeStackBase();
  size_t previous = 0;
  for (size_t kind = 0; kind < js::kStackKindCount; ++kind) {
    size_t quota = quotas[kind] ? quotas[kind] : previous;
    mNativeStackLimit[kind] = quota == 0 ? 0 : (quota < base ? base - quota : 0);
    previous = quota;
  }
  InitJitStackLimit();
}

js::StackKind JSContext::StackKindForCurrentRealm() const {
  // Realms carry their principals once the global objects exist; with none, code is trusted.
  if (!mRealm) {
    return js::StackKind::TrustedScript;
  }
  return js::StackKind::UntrustedScript;
}

bool JSContext::IsStackAddressInLimit(uintptr_t aAddress, js::StackKind aKind) const {
  uintptr_t base = NativeStackBase();
  // The base itself is accepted while the limit is not: with base 0x7000000 and limit 0x6F00000,
  // the lowest accepted address is 0x6F00001.
  return aAddress <= base && aAddress > StackLimit(aKind);
}

void JSContext::ResetJitStackLimit() {
  uintptr_t limit = StackLimit(js::StackKind::UntrustedScript);
  mJitStackLimit.store(limit, std::memory_order_relaxed);
  mJitStackLimitNoInterrupt.store(limit, std::memory_order_relaxed);
}

namespace js {
namespace {
std::atomic<void (*)(JSContext*)> sFutexInterruptHook{nullptr};
}  // namespace

// The release store pairs with the acquire load in RequestInterrupt, so a thread that sees the
// hook also sees what was written before it was installed.
void SetFutexInterruptHook(void (*aHook)(JSContext* aCx)) {
  sFutexInterruptHook.store(aHook, std::memory_order_release);
}
}  // namespace js

// May be called from another thread. The bit says why, and the all-ones limit makes a stack check
// in JIT code fail at its next test, as every stack address lies below it.
// mJitStackLimitNoInterrupt keeps the real limit, so a true overflow can still be told from an
// interrupt.
void JSContext::RequestInterrupt(js::InterruptReason aReason) {
  mInterruptBits.fetch_or(uint32_t(aReason), std::memory_order_relaxed);
  mJitStackLimit.store(js::kJitStackLimitAllOnes, std::memory_order_relaxed);
  // A thread asleep in Atomics.wait wakes to run its interrupt callbacks.
  if (aReason == js::InterruptReason::CallbackUrgent ||
      aReason == js::InterruptReason::CallbackCanWait) {
    if (auto hook = js::sFutexInterruptHook.load(std::memory_order_acquire)) hook(this);
  }
}

bool JSContext::ServiceInterrupt() {
  if (!HasPendingInterrupt()) {
    return true;
  }
  // Takes all reasons in one atomic step, so a bit set after this point stays for the next service
  // instead of being lost.
  uint32_t bits = mInterruptBits.exchange(0, std::memory_order_relaxed);
  bool runCallbacks = bits & (uint32_t(js::InterruptReason::CallbackUrgent) |
                              uint32_t(js::InterruptReason::CallbackCanWait));
  bool captureStack = bits & uint32_t(js::InterruptReason::OOMStackTrace);
  ResetJitStackLimit();
  if ((bits & uint32_t(js::InterruptReason::MajorGC)) && mRuntime->runRequestedGC) {
    (void)mRuntime->runRequestedGC(mRuntime);  // false: the collection waits for a safe point
  }
  return RunInterruptWork(runCallbacks, captureStack);
}

// Returns false when script must stop. Every callback runs even after one has asked to stop, so
// none misses the interrupt.
bool JSContext::RunInterruptWork(bool aRunCallbacks, bool aCaptureStack) {
  // Finished off-thread compilations are attached here once the JIT exists.
  if (aCaptureStack) {
    CaptureOOMStackTrace();
  }
  if (!aRunCallbacks || mInterruptCallbacksDisabled) {
    return true;
  }
  bool stop = false;
  for (js::InterruptCallback callback : mInterruptCallbacks) {
    if (!callback(this)) {
      stop = true;
    }
  }
  if (!stop) {
    return true;
  }
  // Saved stacks come with the debugger family; until then the stack is not available.
  const char* stackText = "(stack not available)";
  (void)js::ReportWarningNumberASCII(this, JSMSG_TERMINATED, stackText);  // a warning
  // Leaves no exception pending, including one the warning may have raised. The false result
  // without an exception is what makes the termination impossible for script to catch.
  ResetPendingException();
  return false;
}

void JSContext::CaptureOOMStackTrace() {
  // Stays invalid while the buffer is rewritten, so OOMStackTrace returns null rather than old
  // text if there is no buffer.
  mOOMStackTraceValid = false;
  if (!mOOMStackTrace) {
    return;
  }
  memset(mOOMStackTrace, 0, js::kOOMStackTraceBufferSize);
  // Frames are printed "#%zu %14p %c   %s:%u" once frame iteration exists; without script
  // frames the text says so.
  snprintf(mOOMStackTrace, js::kOOMStackTraceBufferSize, "%s", js::kNoScriptFrames);
  mOOMStackTraceValid = true;
}

// Sets the plain Throwing status; a caller that needs OutOfMemory must set it after this call, as
// ReportOutOfMemory does.
void JSContext::SetPendingExceptionAndStack(const JS::Value& aValue, JSObject* aStack) {
  mStatus = ExceptionStatus::Throwing;
  mExceptionValue = aValue;
  mExceptionStack = aStack;
}

void JSContext::SetThrowSite(uint64_t aExceptionBits, void* aSource, void (*aRelease)(void*),
                             uint32_t aLine, uint32_t aColumn) {
  // Releases the reference held by the old site before storing the new one, so aSource must come
  // with a reference of its own, which the context then holds.
  ClearThrowSite();
  mThrowSite = ThrowSite{aExceptionBits, aSource, aRelease, aLine, aColumn};
}

void JSContext::ClearThrowSite() {
  if (mThrowSite.source && mThrowSite.release) mThrowSite.release(mThrowSite.source);
  mThrowSite = ThrowSite{};
}

namespace {
bool (*sExceptionWrapHook)(JSContext* aCx, JS::Value* aValue) = nullptr;
}  // namespace

void js::SetExceptionWrapHook(bool (*aHook)(JSContext* aCx, JS::Value* aValue)) {
  sExceptionWrapHook = aHook;
}

// Wraps only the copy in *aOut. The stored exception and the status stay as they are, so the
// caller must reset them to consume the exception.
bool JSContext::GetPendingException(JS::Value* aOut) {
  *aOut = mExceptionValue;
  return !sExceptionWrapHook || sExceptionWrapHook(this, aOut);
}

// Leaves a NotCatchable status in place, since that value is 1 and pending starts at 2.
void JSContext::ClearExceptionIfThrowing() {
  if (IsExceptionPending()) {
    ResetPendingException();
  }
}

void JSContext::ResetPendingException() {
  mStatus = ExceptionStatus::None;
  mExceptionValue = JS::UndefinedValue();
  mExceptionStack = nullptr;
}

// Collection is suppressed while the callback runs and the exception is set. The stack text is
// only requested here and is captured at the next ServiceInterrupt. Until self-hosting and the
// common names exist there is no message atom, so the status does not change and callers see just
// the failed result.
void JSContext::ReportOutOfMemory() {
  mRuntime->hadOutOfMemory.store(1);
  EnterGCSuppression();
  RequestInterrupt(js::InterruptReason::OOMStackTrace);
  if (mRuntime->oomCallback) {
    mRuntime->oomCallback(this, mRuntime->oomCallbackData);
  }
  if (mRuntime->hasInitializedSelfHosting() && mRuntime->commonNames) {
    JSAtom* text = mRuntime->commonNames[js::cn::out_of_memory];
    SetPendingExceptionAndStack(JS::StringValue(text), nullptr);
    mStatus = ExceptionStatus::OutOfMemory;
  }
  LeaveGCSuppression();
}

void JSContext::ReportOverRecursed() {
  // A pending out-of-memory exception stays: it is the one that must reach the embedder.
  if (isThrowingOutOfMemory()) {
    return;
  }
  bool saved = false;
  if (mZone) {
    // The old value is saved rather than assumed false, so a suppression already in force outlives
    // this report.
    saved = mZone->suppressAllocationMetadataBuilder;
    mZone->suppressAllocationMetadataBuilder = true;
  }
  (void)js::ReportErrorNumberASCII(this, JSMSG_OVER_RECURSED);  // always false: an error
  // Marks the error as over-recursion only if reporting left an exception pending. If building the
  // error ran out of memory instead, that status is kept.
  if (uint32_t(mStatus) >= 2 && mStatus != ExceptionStatus::OutOfMemory) {
    mStatus = ExceptionStatus::OverRecursed;
  }
  if (mZone) {
    mZone->suppressAllocationMetadataBuilder = saved;
  }
}

void JSContext::ReportAllocationOverflow() {
  EnterGCSuppression();
  (void)js::ReportErrorNumberASCII(this, JSMSG_ALLOC_OVERFLOW);  // always false: an error
  LeaveGCSuppression();
}

namespace JS {

// The calling thread must not have a context yet. Each failure frees what was made so far, and
// once Init has been tried the runtime also goes through Destroy before deletion.
JSContext* CreateContext(uint32_t aMaxBytes, JSRuntime* aParentRuntime) {
  if (js::TlsContext.get()) {
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(!TlsContext.get())", __LINE__);
  }
  auto* runtime = new (std::nothrow) JSRuntime(aParentRuntime);
  if (!runtime) {
    return nullptr;
  }
  uint32_t options = js::BuildContextOptions();
  auto* cx = new (std::nothrow) JSContext(runtime, options);
  if (!cx) {
    delete runtime;
    return nullptr;
  }
  if (!cx->InitForThread()) {
    delete cx;
    delete runtime;
    return nullptr;
  }
  if (!runtime->Init(cx, aMaxBytes)) {
    runtime->Destroy();
    delete cx;
    delete runtime;
    return nullptr;
  }
  // Only the system quota is given, so the two script kinds inherit the same 1 MiB. This also
  // replaces the all-ones JIT limit the context started with, which until now counted as a pending
  // interrupt.
  cx->SetNativeStackQuota(js::kSystemCodeStackQuota, 0, 0);
  return cx;
}

void DestroyContext(JSContext* aCx) {
  // Only the thread that owns the context may destroy it, and the context must be the runtime's
  // main one; anything else stops the process.
  if (js::TlsContext.get() != aCx || aCx->runtime()->mainContext != aCx) {
    HLV_CRASH();
  }
  JSRuntime* runtime = aCx->runtime();
  // Compilations of this runtime that can no longer be linked are simply freed.
  auto freeTask = [](js::CompileTask* aTask) { delete aTask; };
  // Compilations and off-thread promise work are ended first because they refer to the runtime
  // that Destroy is about to take apart.
  js::CancelOffThreadZodCompiles(js::CompileTaskSelector::ForRuntime(runtime), freeTask);
  js::CancelOffThreadBaselineCompiles(js::CompileTaskSelector::ForRuntime(runtime), freeTask);
  runtime->offThreadPromiseState.shutdown(aCx);
  runtime->Destroy();
  // Goes before the runtime because the context's destructor calls out through
  // destroyMicroTaskQueue, which may still reach the runtime through the context.
  delete aCx;
  delete runtime;
}

}  // namespace JS
