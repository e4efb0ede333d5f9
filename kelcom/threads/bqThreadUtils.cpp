/*
 * Implements thread creation, dispatch, event pumping and nested event loops as thin layers over
 * the single bqThreadManager, which supplies the current and main thread objects. The dispatch
 * helpers find a target, hand it the runnable and clear the caller's pointer on most early
 * failures. The spinning functions pump one thread a turn at a time. On the main thread, a spin
 * that opens a bracket also links itself into a list guarded by one mutex, so other threads can
 * read which loops are active.
 */
#include "kelcom/threads/bqThreadUtils.h"

#include <string.h>

#include "ipc/glue/IPCProfilerHooks.h"
#include "kelcom/diagnostics/bqTraceRefcnt.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/ThreadsHooks.h"
#include "kelcom/threads/bqThreadManager.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32_memory.h"

using halvane::bqThread;
using halvane::bqThreadManager;

bqThread* BQ_GetCurrentThread() { return bqThreadManager::get().GetCurrentThread(); }

// aInitialEvent is a reference to the caller's own pointer, so a failed creation has to clear it
// here to release the runnable. aResult is written only when both creation and the first dispatch
// succeed.
bqresult BQ_NewNamedThread(const bqACString& aName, bqIThread** aResult,
                           RefPtr<bqIRunnable>&& aInitialEvent,
                           halvane::ThreadCreationOptions aOptions) {
  halvane::ThreadOptions options;
  options.stackSize = aOptions.stackSize;
  options.blockDispatch = aOptions.blockDispatch;
  options.uiMessageLoop = aOptions.isUiThread;
  RefPtr<bqIThread> thread;
  bqresult rv = bqThreadManager::get().NewThread(aName, options, getter_AddRefs(thread));
  if (BQ_FAILED(rv)) {
    aInitialEvent = nullptr;
    return rv;
  }
  if (aInitialEvent) {
    // The first flag lets this event through on a thread created with blockDispatch, which refuses
    // ordinary dispatches.
    rv = thread->Dispatch(std::move(aInitialEvent), bqIEventTarget::DISPATCH_IGNORE_BLOCK_DISPATCH |
                                                        bqIEventTarget::DISPATCH_FALLIBLE);
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  *aResult = thread.forget();
  return BQ_OK;
}

bqresult BQ_NewNamedThread(const bqACString& aName, bqIThread** aResult, bqIRunnable* aInitialEvent,
                           halvane::ThreadCreationOptions aOptions) {
  // The temporary RefPtr holds its own reference, so the caller's raw pointer stays valid for the
  // caller. A null pointer becomes an empty RefPtr, and no first event is sent.
  return BQ_NewNamedThread(aName, aResult, RefPtr<bqIRunnable>(aInitialEvent), aOptions);
}

namespace halvane {

bqThread* MainThreadObject() { return bqThreadManager::get().MainThread(); }

bqresult DispatchToMainThreadQueue(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) {
  // The strong reference keeps the thread object alive through Dispatch even if the manager drops
  // its own.
  RefPtr<bqThread> main = MainThreadObject();
  if (!main) {
    // Without the fallible flag, forget() detaches the pointer without releasing it, so the
    // runnable is not destroyed on the calling thread.
    if (aFlags & bqIEventTarget::DISPATCH_FALLIBLE) {
      aRunnable = nullptr;
    } else {
      (void)aRunnable.forget();
    }
    return BQ_ERROR_NOT_INITIALIZED;
  }
  return main->Dispatch(std::move(aRunnable), aFlags);
}

bqresult DispatchToMainThread(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) {
  return DispatchToMainThreadQueue(std::move(aRunnable),
                                   aFlags | bqIEventTarget::DISPATCH_FALLIBLE);
}

bqresult DispatchToCurrentThreadQueue(RefPtr<bqIRunnable>&& aRunnable) {
  bqThread* current = BQ_GetCurrentThread();
  if (!current) {
    aRunnable = nullptr;
    return BQ_ERROR_UNEXPECTED;
  }
  return current->Dispatch(std::move(aRunnable), bqIEventTarget::DISPATCH_FALLIBLE);
}

bqresult DelayedDispatchToCurrentThread(RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs) {
  bqThread* current = BQ_GetCurrentThread();
  if (!current) {
    aRunnable = nullptr;
    return BQ_ERROR_UNEXPECTED;
  }
  bqresult rv = current->DelayedDispatch(std::move(aRunnable), aDelayMs);
  // Releases the runnable if DelayedDispatch left it in the caller's pointer; if it was moved out,
  // this does nothing.
  aRunnable = nullptr;
  return rv;
}

bqresult DispatchToThreadPriorityQueue(RefPtr<bqIRunnable>&& aRunnable, bqIThread* aThread,
                                       EventQueuePriority aPriority) {
  if (!aRunnable) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (!aThread) {
    aRunnable = nullptr;
    return BQ_ERROR_UNEXPECTED;
  }
  return aThread->DispatchWithPriority(std::move(aRunnable), aPriority);
}

bqresult DispatchToCurrentThreadPriorityQueue(RefPtr<bqIRunnable>&& aRunnable,
                                              EventQueuePriority aPriority) {
  // Tested before BQ_GetCurrentThread, which could otherwise make an object for a foreign thread
  // just to reject a null runnable.
  if (!aRunnable) {
    return BQ_ERROR_INVALID_ARG;
  }
  return DispatchToThreadPriorityQueue(std::move(aRunnable), BQ_GetCurrentThread(), aPriority);
}

bqresult DispatchToMainThreadPriorityQueue(RefPtr<bqIRunnable>&& aRunnable,
                                           EventQueuePriority aPriority) {
  bqThread* main = MainThreadObject();
  // The thread is tested before the runnable, so a null runnable without a main thread gives
  // BQ_ERROR_NOT_INITIALIZED, not BQ_ERROR_INVALID_ARG.
  if (!main) {
    aRunnable = nullptr;
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (!aRunnable) {
    return BQ_ERROR_INVALID_ARG;
  }
  return main->DispatchWithPriority(std::move(aRunnable), aPriority);
}

bqresult GetCurrentThreadInto(bqIThread** aResult) {
  return bqThreadManager::get().GetCurrentThread(aResult);
}

bqresult GetMainThreadInto(bqIThread** aResult) {
  return bqThreadManager::get().GetMainThread(aResult);
}

bqThread* GetCurrentThreadIfRegistered() {
  bqThreadManager& manager = bqThreadManager::get();
  if (!manager.IsInitialized()) {
    return nullptr;
  }
  // The slot is read as bqIThread* and only then cast down to bqThread*. A direct cast from void*
  // would skip any pointer adjustment between the two types.
  auto* thread = static_cast<bqIThread*>(KT_GetThreadPrivate(manager.ThreadPrivateIndex()));
  bqThread* object = static_cast<bqThread*>(thread);
  return object && object->HasEventQueue() ? object : nullptr;
}

bool MainThreadHasPendingHighPriorityEvents() {
  bqThread* main = MainThreadObject();
  bool result = false;
  if (!main || BQ_FAILED(main->HasPendingHighPriorityEvents(&result))) {
    return false;
  }
  return result;
}

bqCString NumberedThreadName(std::atomic<uint32_t>& aCounter, const char* aBase) {
  bqCString name;
  // fetch_add returns the value before the increment, hence the + 1: a counter at 0 with base
  // "Worker" gives "Worker #1" and leaves the counter at 1.
  AppendPrintfText(name, "%s #%u", aBase, aCounter.fetch_add(1) + 1);
  return name;
}

void NameCallingThread(const char* aName) {
  KT_SetCurrentThreadName(aName);
  if (!bqThreadManager::get().IsInitialized()) {
    return;
  }
  // This lookup is used instead of BQ_GetCurrentThread because naming a foreign thread must not
  // create an object for it.
  bqThread* current = GetCurrentThreadIfRegistered();
  if (current) {
    current->SetNameLocked(aName);
  }
}

uint32_t DefaultThreadStackSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  // Two MiB less two pages: with 4096-byte pages, 2097152 - 8192 = 2088960 bytes.
  return 0x200000u - 2 * info.dwPageSize;
}

int32_t ProcessorCount() { return KT_GetNumberOfProcessors(); }

void NotAnEventTargetCrash() { HLV_CRASH("Not an event target!"); }

// False covers a missing thread, a failed turn and a turn without an event alike;
// SpinEventLoopUntil stops on any of them.
bool ProcessNextEventOn(bqIThread* aThread, bool aMayWait) {
  bqIThread* thread = aThread ? aThread : BQ_GetCurrentThread();
  if (!thread) {
    return false;
  }
  bool processed = false;
  if (BQ_FAILED(thread->ProcessNextEvent(aMayWait, &processed))) {
    return false;
  }
  return processed;
}

bool HasPendingEventsOn(bqIThread* aThread) {
  bqIThread* thread = aThread ? aThread : BQ_GetCurrentThread();
  if (!thread) {
    return false;
  }
  bool pending = false;
  if (BQ_FAILED(thread->HasPendingEvents(&pending))) {
    return false;
  }
  return pending;
}

bqresult ProcessPendingEventsFor(bqIThread* aThread, uint32_t aMaxTicks) {
  bqIThread* thread = aThread ? aThread : BQ_GetCurrentThread();
  if (!thread) {
    return BQ_ERROR_UNEXPECTED;
  }
  const KTIntervalTime start = KT_IntervalNow();
  for (;;) {
    bool processed = false;
    bqresult rv = thread->ProcessNextEvent(false, &processed);
    if (BQ_FAILED(rv) || !processed) {
      return rv;
    }
    // The limit is tested after an event has run, so one long event can overshoot it. The unsigned
    // difference survives a wrap of the clock: from 0xFFFFFFF0 to 0x10 is 0x20 ticks. The
    // comparison is strict, so with a limit of 5 the loop goes on at 5 and stops at 6.
    if (aMaxTicks != 0xFFFFFFFFu && uint32_t(KT_IntervalNow() - start) > aMaxTicks) {
      return rv;
    }
  }
}

namespace {

// Guards sCurrentLoop and every annotation's stack. Made on first use without a lock: the thread
// that loses the race to install its mutex destroys it and uses the winner's.
std::atomic<detail::MutexImpl*> sStackMutex{nullptr};
// Innermost active annotation, the head of a list linked through mPrevious. Only the main thread
// changes it; the lock is there for readers on other threads.
AutoNestedLoopAnnotation* sCurrentLoop = nullptr;

detail::MutexImpl& StackMutex() {
  detail::MutexImpl* mutex = sStackMutex.load(std::memory_order_acquire);
  if (mutex) {
    return *mutex;
  }
  detail::MutexImpl* fresh = new detail::MutexImpl();
  // On failure the exchange stores the winner's pointer in mutex, which is what the last line
  // returns.
  if (sStackMutex.compare_exchange_strong(mutex, fresh, std::memory_order_acq_rel)) {
    return *fresh;
  }
  delete fresh;
  return *mutex;
}

constexpr uint32_t kGeneralCategoryPair = 1;
constexpr uint32_t kLabelFrameFlag = 1;
constexpr uint32_t kNonSensitiveFlag = 512;

}  // namespace

// Each annotation stores the whole joined text, so a reader needs only the innermost one: entry
// "B" opened inside "A" stores "A|B".
AutoNestedLoopAnnotation::AutoNestedLoopAnnotation(const bqACString& aEntry) {
  if (!BQ_IsMainThread()) {
    return;
  }
  detail::MutexAutoLock lock(StackMutex());
  mPrevious = sCurrentLoop;
  sCurrentLoop = this;
  if (mPrevious) {
    mStack.AssignString(mPrevious->mStack);
    mStack.AppendChar('|');
  }
  mStack.AppendString(aEntry);
  RecordNestedLoopAnnotation(mStack);
}

AutoNestedLoopAnnotation::~AutoNestedLoopAnnotation() {
  if (!BQ_IsMainThread()) {
    return;
  }
  detail::MutexAutoLock lock(StackMutex());
  // Unlinking under the lock means no other thread can still be reading mStack when it is
  // destroyed. Annotations must end in the reverse order of their creation, or the list would
  // point at a dead one.
  sCurrentLoop = mPrevious;
  RecordNestedLoopAnnotation(mPrevious ? static_cast<const bqACString&>(mPrevious->mStack)
                                       : static_cast<const bqACString&>(bqCString()));
}

bool AutoNestedLoopAnnotation::CopyCurrentStack(bqACString& aStack) {
  detail::MutexAutoLock lock(StackMutex());
  if (!sCurrentLoop) {
    aStack.Truncate();
    return false;
  }
  // Copied while the lock is held, so the caller's text stays valid after the loop ends.
  aStack.AssignString(sCurrentLoop->mStack);
  return true;
}

void AutoNestedLoopAnnotation::AppendStackForHangReport(bqACString& aReport) {
  bqCString stack;
  if (!CopyCurrentStack(stack)) {
    aReport.AppendChars("(no nested event loop active)");
    return;
  }
  aReport.AppendString(stack);
}

namespace detail {

SpinEventLoopBracket::SpinEventLoopBracket(const char* aLabel)
    : mAnnotation(bqDependentCString(aLabel)) {
  const IPC::IpcProfilerHooks& profiler = IPC::GetIpcProfilerHooks();
  // The state is read once, and what was opened is kept in flags. The destructor goes by those
  // flags, so a profiler started or stopped during the spin cannot unbalance the label push and
  // pop.
  const uint32_t state = profiler.stateWord();
  if (IPC::ProfilerStateIsActive(state)) {
    mReason.AssignChars(aLabel);
    mLabelPushed =
        profiler.pushLabel("SpinEventLoopUntil", mReason.get(), this,
                           (kGeneralCategoryPair << 16) | kNonSensitiveFlag | kLabelFrameFlag);
  }
  // A paused profiler still gets the label frame, but no marker.
  if (IPC::ProfilerStateIsActiveAndUnpaused(state)) {
    mMarkerOpen = true;
    mMarkerText = aLabel;
    mMarkerStart = TimeStamp::Now();
  }
  if (BQ_IsMainThread()) {
    mActivityScope = true;
    // The swap returns the earlier value for the destructor to restore. A nested bracket saves and
    // restores false, and only the outermost brings back the original flag.
    mPreviousActivity = ThreadsScriptSeam().Get().swapContextActivity(false);
  }
}

// Members are destroyed after this body, so mReason outlives popLabel and the annotation, declared
// first, closes last.
SpinEventLoopBracket::~SpinEventLoopBracket() {
  if (mActivityScope) {
    (void)ThreadsScriptSeam().Get().swapContextActivity(mPreviousActivity);  // the flag set last
  }
  const IPC::IpcProfilerHooks& profiler = IPC::GetIpcProfilerHooks();
  if (mMarkerOpen) {
    profiler.addTextMarker("SpinEventLoop", kGeneralCategoryPair, mMarkerStart, TimeStamp::Now(),
                           mMarkerText, strlen(mMarkerText), /* aCaptureStack */ true);
  }
  if (mLabelPushed) {
    profiler.popLabel();
  }
}

}  // namespace detail

namespace {

uint32_t CurrentShutdownPhase() { return GetThreadsServiceHooks().currentShutdownPhase(); }

}  // namespace

bqresult SpinUntilCondition(const char* aLabel, bqINestedEventLoopCondition* aCondition,
                            uint32_t aQuitPhase) {
  // Keeps the condition alive while the events run below, since one of them may drop the caller's
  // reference.
  RefPtr<bqINestedEventLoopCondition> condition(aCondition);
  detail::SpinEventLoopBracket bracket(aLabel);
  bqThread* thread = BQ_GetCurrentThread();
  // With the quit phase already reached, the loop succeeds without asking the condition or running
  // an event. An aQuitPhase of 0 turns this test off.
  if (aQuitPhase >= 1 && CurrentShutdownPhase() >= aQuitPhase) {
    return BQ_OK;
  }
  for (;;) {
    bool done = false;
    bqresult rv = condition->IsDone(&done);
    if (BQ_FAILED(rv) || done) {
      return rv;
    }
    bqThread* current = thread ? thread : BQ_GetCurrentThread();
    if (!current) {
      return BQ_ERROR_UNEXPECTED;
    }
    bool processed = false;
    // The turn may wait, so coming back without an event means the thread cannot go on, and it is
    // treated as a failure.
    if (BQ_FAILED(current->ProcessNextEvent(true, &processed)) || !processed) {
      return BQ_ERROR_UNEXPECTED;
    }
    // Tested again after each turn, because the event just run may have advanced shutdown; the
    // result is then success although the condition may not hold.
    if (aQuitPhase >= 1 && CurrentShutdownPhase() >= aQuitPhase) {
      return rv;
    }
  }
}

// Never waits for an event, but events that post more events prolong the loop. A missing thread or
// a failed pending check also ends it with BQ_OK. It opens no bracket, so it does not appear in
// the nested-loop annotation.
bqresult SpinEventLoopUntilEmpty() {
  bqThread* thread = BQ_GetCurrentThread();
  for (;;) {
    bqThread* current = thread ? thread : BQ_GetCurrentThread();
    if (!current) {
      return BQ_OK;
    }
    bool pending = false;
    if (BQ_FAILED(current->HasPendingEvents(&pending)) || !pending) {
      return BQ_OK;
    }
    bool processed = false;
    // A turn that fails is followed by the next one.
    (void)current->ProcessNextEvent(false, &processed);
  }
}

void RecordNestedLoopAnnotation(const bqACString& aLoopStack) {
  auto annotate = GetThreadsServiceHooks().annotateCrashReport;
  // An empty stack means the outermost loop has ended, and null is passed in place of a text.
  // Otherwise the process type goes in front, as in "type: A|B".
  if (aLoopStack.IsEmpty()) {
    annotate("KelcomSpinEventLoopStack", nullptr);
    return;
  }
  bqCString text(GetTraceRefcntHooks().processTypeName());
  text.AppendChars(": ");
  text.AppendString(aLoopStack);
  annotate("KelcomSpinEventLoopStack", text.get());
}

}  // namespace halvane
