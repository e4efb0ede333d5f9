// Free functions around the thread objects that the rest of the engine calls: finding the current
// and the main thread, creating named threads, dispatching (to the main thread, the current thread,
// a queue priority), processing pending events, spinning a nested event loop until a condition
// holds, naming the calling thread and releasing an object on the thread that owns it.
//
//   RefPtr<bqIThread> thread;
//   BQ_NewNamedThread("Worker"_ns, getter_AddRefs(thread), NewRunnableFunction("Start", [] {}));
//   SpinEventLoopUntil("Wait for worker", [&] { return done; });
#ifndef KELCOM_THREADS_BQTHREADUTILS_H_
#define KELCOM_THREADS_BQTHREADUTILS_H_

#include <stdint.h>

#include <atomic>
#include <type_traits>
#include <utility>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "kelcom/threads/bqThread.h"
#include "platform/hlvglue/TimeStamp.h"

// Asked by a nested event loop before each turn whether it may stop.
class bqINestedEventLoopCondition : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xb8d5a8b8, 0x5a2f, 0x4e73, {0x9c, 0x0c, 0x3c, 0x2e, 0x61, 0x9b, 0x6d, 0x21}})
  virtual bqresult IsDone(bool* aDone) = 0;
};

// The calling thread's object, without a reference; see bqThreadManager::GetCurrentThread.
halvane::bqThread* BQ_GetCurrentThread();

namespace halvane {

// Options of BQ_NewNamedThread.
struct ThreadCreationOptions {
  uint32_t stackSize = 256 * 1024;
  bool blockDispatch = false;
  bool isUiThread = false;
};

}  // namespace halvane

// Creates and starts a thread; the first runnable, when given, runs before anything else, even on
// a thread that blocks ordinary dispatch. Consumes aInitialEvent also on failure.
bqresult BQ_NewNamedThread(const bqACString& aName, bqIThread** aResult,
                           RefPtr<bqIRunnable>&& aInitialEvent = nullptr,
                           halvane::ThreadCreationOptions aOptions = {});
bqresult BQ_NewNamedThread(const bqACString& aName, bqIThread** aResult, bqIRunnable* aInitialEvent,
                           halvane::ThreadCreationOptions aOptions = {});

namespace halvane {

// The main thread's object without a reference; null before start-up and after the end.
bqThread* MainThreadObject();

// Dispatch helpers. Those taking RefPtr&& consume the runnable, also on failure, unless the
// comment says otherwise.
// Without a main thread the runnable is released only with DISPATCH_FALLIBLE.
bqresult DispatchToMainThreadQueue(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags);
// DispatchToMainThreadQueue with DISPATCH_FALLIBLE: the runnable never leaks.
bqresult DispatchToMainThread(RefPtr<bqIRunnable>&& aRunnable,
                              uint32_t aFlags = bqIEventTarget::DISPATCH_NORMAL);
bqresult DispatchToCurrentThreadQueue(RefPtr<bqIRunnable>&& aRunnable);
bqresult DelayedDispatchToCurrentThread(RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs);
bqresult DispatchToCurrentThreadPriorityQueue(RefPtr<bqIRunnable>&& aRunnable,
                                              EventQueuePriority aPriority);
bqresult DispatchToMainThreadPriorityQueue(RefPtr<bqIRunnable>&& aRunnable,
                                           EventQueuePriority aPriority);
bqresult DispatchToThreadPriorityQueue(RefPtr<bqIRunnable>&& aRunnable, bqIThread* aThread,
                                       EventQueuePriority aPriority);

bqresult GetCurrentThreadInto(bqIThread** aResult);
bqresult GetMainThreadInto(bqIThread** aResult);
// Never creates an object for a foreign thread; null also for threads without an event queue.
bqThread* GetCurrentThreadIfRegistered();
bool MainThreadHasPendingHighPriorityEvents();

// aBase, " #" and the counter after an atomic increment.
bqCString NumberedThreadName(std::atomic<uint32_t>& aCounter, const char* aBase);
// Names the calling thread for the host and, when it has an event queue, its thread object.
void NameCallingThread(const char* aName);
uint32_t DefaultThreadStackSize();
int32_t ProcessorCount();
[[noreturn]] void NotAnEventTargetCrash();

// A null thread means the calling thread's object; explicit threads must be the caller's own.
bool ProcessNextEventOn(bqIThread* aThread, bool aMayWait);
bool HasPendingEventsOn(bqIThread* aThread);
// Runs events without waiting for at most aMaxTicks of the interval clock (0xFFFFFFFF: no
// limit), but always at least one when one is pending.
bqresult ProcessPendingEventsFor(bqIThread* aThread, uint32_t aMaxTicks);

// Keeps the crash annotation "KelcomSpinEventLoopStack" naming the nested event loops that are
// active on the main thread, outermost first, joined by "|". Every spinning site makes one for
// its lifetime; on other threads it does nothing. The stack of the innermost one can be read
// from any thread under the same lock (CopyCurrentStack).
class AutoNestedLoopAnnotation {
 public:
  explicit AutoNestedLoopAnnotation(const bqACString& aEntry);
  ~AutoNestedLoopAnnotation();
  AutoNestedLoopAnnotation(const AutoNestedLoopAnnotation&) = delete;
  AutoNestedLoopAnnotation& operator=(const AutoNestedLoopAnnotation&) = delete;

  // The joined stack of the innermost active loop; false (and aStack emptied) when none is.
  static bool CopyCurrentStack(bqACString& aStack);
  // The same for a hang report: "(no nested event loop active)" when no loop is active.
  static void AppendStackForHangReport(bqACString& aReport);

 private:
  AutoNestedLoopAnnotation* mPrevious = nullptr;
  bqCString mStack;
};

namespace detail {

// Opens and closes what surrounds a spinning loop, and closes it in reverse order: the
// nested-loop annotation, the profiler's "SpinEventLoopUntil" label frame and "SpinEventLoop"
// text marker, and on the main thread the script watchdog's activity flag (off, so the spin does
// not count as running script).
class SpinEventLoopBracket {
 public:
  explicit SpinEventLoopBracket(const char* aLabel);
  ~SpinEventLoopBracket();
  SpinEventLoopBracket(const SpinEventLoopBracket&) = delete;
  SpinEventLoopBracket& operator=(const SpinEventLoopBracket&) = delete;

 private:
  AutoNestedLoopAnnotation mAnnotation;
  bqCString mReason;  // the label frame's dynamic text; lives until the frame is popped
  bool mLabelPushed = false;
  bool mMarkerOpen = false;
  bool mActivityScope = false;
  bool mPreviousActivity = false;
  const char* mMarkerText = nullptr;  // the caller's reason, alive for the whole spin
  TimeStamp mMarkerStart;
};

}  // namespace detail

// Processes events on aThread (default: the calling thread) until aPredicate holds. False when
// the loop had to stop first: no thread object, or a turn that failed or found no event.
template <typename Predicate>
bool SpinEventLoopUntil(const char* aLabel, Predicate&& aPredicate, bqIThread* aThread = nullptr) {
  detail::SpinEventLoopBracket bracket(aLabel);
  for (;;) {
    if (aPredicate()) {
      return true;
    }
    if (!ProcessNextEventOn(aThread, true)) {
      return false;
    }
  }
}

// As SpinEventLoopUntil, but a turn that fails does not end the loop.
template <typename Predicate>
void SpinEventLoopUntilIgnoringFailures(const char* aLabel, Predicate&& aPredicate,
                                        bqIThread* aThread) {
  detail::SpinEventLoopBracket bracket(aLabel);
  while (!aPredicate()) {
    bool processed = false;
    // A turn that fails is followed by the next one.
    (void)aThread->ProcessNextEvent(true, &processed);
  }
}

// The thread manager's SpinEventLoopUntil (aQuitPhase 0) and SpinEventLoopUntilOrQuit (1, which
// also stops once application shutdown has been confirmed).
bqresult SpinUntilCondition(const char* aLabel, bqINestedEventLoopCondition* aCondition,
                            uint32_t aQuitPhase);
bqresult SpinEventLoopUntilEmpty();

// Records the stack of nested event loops of the main thread as a crash annotation.
void RecordNestedLoopAnnotation(const bqACString& aLoopStack);

namespace detail {

template <class T>
class ProxyReleaseEvent final : public CancelableRunnableBase {
 public:
  explicit ProxyReleaseEvent(RefPtr<T>&& aObject) : mObject(std::move(aObject)) {}
  bqresult Run() override {
    mObject = nullptr;
    return BQ_OK;
  }
  bqresult Cancel() override { return Run(); }

 private:
  RefPtr<T> mObject;
};

}  // namespace detail

// Releases aObject on aTarget's thread: here when this is that thread (unless aAlwaysProxy),
// otherwise through a runnable. With a null target the object is released here and the result
// is BQ_ERROR_INVALID_ARG.
template <class T>
bqresult ReleaseOnTargetThread(const char* aLabel, bqIEventTarget* aTarget, RefPtr<T>&& aObject,
                               bool aAlwaysProxy = false) {
  (void)aLabel;
  if (!aTarget || !aObject) {
    aObject = nullptr;
    return BQ_ERROR_INVALID_ARG;
  }
  if (!aAlwaysProxy) {
    bool onTarget = false;
    if (BQ_SUCCEEDED(aTarget->IsOnCurrentThread(&onTarget)) && onTarget) {
      aObject = nullptr;
      return BQ_OK;
    }
  }
  RefPtr<bqIRunnable> event = new detail::ProxyReleaseEvent<T>(std::move(aObject));
  return aTarget->Dispatch(std::move(event), bqIEventTarget::DISPATCH_NORMAL);
}

template <class T>
bqresult ReleaseOnMainThread(const char* aLabel, RefPtr<T>&& aObject, bool aAlwaysProxy = false) {
  return ReleaseOnTargetThread(aLabel, MainThreadObject(), std::move(aObject), aAlwaysProxy);
}

// Owns an object that must die on the main thread, whichever thread drops the holder.
template <class T>
class MainThreadReleasingHolder {
 public:
  explicit MainThreadReleasingHolder(RefPtr<T>&& aObject) : mObject(std::move(aObject)) {}
  ~MainThreadReleasingHolder() {
    if (mObject) {
      // Without a main thread the object is released where it is.
      (void)ReleaseOnMainThread("MainThreadReleasingHolder", std::move(mObject));
    }
  }
  MainThreadReleasingHolder(const MainThreadReleasingHolder&) = delete;
  MainThreadReleasingHolder& operator=(const MainThreadReleasingHolder&) = delete;
  T* get() const { return mObject.get(); }
  T* operator->() const { return mObject.get(); }

 private:
  RefPtr<T> mObject;
};

namespace detail {

template <class F>
class FunctionRunnable final : public RunnableBase {
 public:
  explicit FunctionRunnable(F&& aFunction) : mFunction(std::move(aFunction)) {}
  bqresult Run() override {
    if constexpr (std::is_void_v<decltype(mFunction())>) {
      mFunction();
      return BQ_OK;
    } else {
      return mFunction();
    }
  }

 private:
  F mFunction;
};

}  // namespace detail

// A runnable that calls aFunction (returning void or a bqresult). The name labels the runnable
// in traces once runnables carry names.
template <class F>
RefPtr<bqIRunnable> NewRunnableFunction(const char* aName, F&& aFunction) {
  (void)aName;
  return RefPtr<bqIRunnable>(
      new detail::FunctionRunnable<std::decay_t<F>>(std::decay_t<F>(std::forward<F>(aFunction))));
}

// Runs aFunction on the main thread: at once when called there, else through a dispatch.
template <class F>
bqresult CallOnMainThread(const char* aName, F&& aFunction) {
  if (MainThreadObject() && MainThreadObject()->IsOnCurrentThread()) {
    aFunction();
    return BQ_OK;
  }
  return DispatchToMainThread(NewRunnableFunction(aName, std::forward<F>(aFunction)));
}

// Calls aFunction(aArgument) on aTarget's thread: at once when called there, else through a
// runnable dispatched to it (a refused dispatch drops the call). A null target does nothing; the
// dispatched call is skipped when the argument is null. Callers use it to delete an object on the
// thread that owns it.
template <class T>
void CallOnTargetThread(const char* aName, bqIEventTarget* aTarget, T* aArgument,
                        void (*aFunction)(T*)) {
  if (!aTarget) {
    return;
  }
  if (aTarget->IsOnCurrentThread()) {
    aFunction(aArgument);
    return;
  }
  (void)aTarget->Dispatch(NewRunnableFunction(aName,
                                              [aArgument, aFunction] {
                                                if (aArgument) {
                                                  aFunction(aArgument);
                                                }
                                              }),
                          bqIEventTarget::DISPATCH_NORMAL);  // a refused call is dropped
}

}  // namespace halvane

#endif  // KELCOM_THREADS_BQTHREADUTILS_H_
