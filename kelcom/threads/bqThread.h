// The engine's thread object: one per thread that takes part in the component model. It owns the
// thread's event queue, is the thread's event target, and runs one turn of the thread's loop at a
// time (ProcessNextEvent). Threads are made by bqThreadManager::NewThread and shut down from
// another thread with Shutdown, AsyncShutdown or BeginShutdown.
#ifndef KELCOM_THREADS_BQTHREAD_H_
#define KELCOM_THREADS_BQTHREAD_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/LongTaskState.h"
#include "kelcom/threads/ThreadEventQueue.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/TimeStamp.h"

// The handle of one shutdown: lets the joining thread learn of completion, or stop waiting and
// leave the thread running.
class bqIThreadShutdown : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x70a43748, 0x6130, 0x4ea6, {0xa4, 0x40, 0x7c, 0x74, 0xe1, 0xb7, 0xdd, 0x7c}})
  virtual bqresult OnCompletion(bqIRunnable* aEvent) = 0;
  virtual bqresult GetCompleted(bool* aCompleted) = 0;
  virtual bqresult StopWaitingAndLeakThread() = 0;
};

class bqISupportsPriority : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xaa578b44, 0xabd5, 0x4c19, {0x8b, 0x14, 0x36, 0xd4, 0xde, 0x6f, 0xdc, 0x36}})
  static constexpr int32_t PRIORITY_HIGHEST = -20;
  static constexpr int32_t PRIORITY_HIGH = -10;
  static constexpr int32_t PRIORITY_NORMAL = 0;
  static constexpr int32_t PRIORITY_LOW = 10;
  static constexpr int32_t PRIORITY_LOWEST = 20;
  virtual bqresult GetPriority(int32_t* aPriority) = 0;
  virtual bqresult SetPriority(int32_t aPriority) = 0;
  virtual bqresult AdjustPriority(int32_t aDelta) = 0;
};

class bqIThread : public bqISerialEventTarget {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5801d193, 0x29d1, 0x4964, {0xa6, 0xb7, 0x70, 0xeb, 0x69, 0x7d, 0xdf, 0x2b}})
  static constexpr uint32_t QOS_PRIORITY_NORMAL = 0;
  static constexpr uint32_t QOS_PRIORITY_LOW = 1;

  virtual bqresult GetPortableThread(KTThread** aThread) = 0;
  virtual bqresult GetScriptCapable(bool* aResult) = 0;
  virtual bqresult SetScriptCapable(bool aValue) = 0;
  virtual bqresult Shutdown() = 0;
  virtual bqresult HasPendingEvents(bool* aResult) = 0;
  virtual bqresult HasPendingHighPriorityEvents(bool* aResult) = 0;
  virtual bqresult ProcessNextEvent(bool aMayWait, bool* aEventWasProcessed) = 0;
  virtual bqresult AsyncShutdown() = 0;
  virtual bqresult BeginShutdown(bqIThreadShutdown** aShutdown) = 0;
  virtual bqresult DispatchWithPriority(RefPtr<bqIRunnable>&& aRunnable,
                                        halvane::EventQueuePriority aPriority) = 0;
  virtual bqresult GetLongTaskEndTime(halvane::TimeStamp* aTime) = 0;
  virtual bqresult GetNonIdleLongTaskEndTime(halvane::TimeStamp* aTime) = 0;
  virtual bqresult GetCurrentEventDelay(int64_t* aDelayTicks, halvane::TimeStamp* aStart) = 0;
  virtual bqresult SetCurrentEventDelay(int64_t aDelayTicks, halvane::TimeStamp aStart) = 0;
  virtual bqresult SetQoSPriority(uint32_t aPriority) = 0;

  // bqIThreadHooks: the queue's single observer and its list of observers.
  virtual bqresult GetObserver(halvane::ThreadEventObserver** aObserver) = 0;
  virtual bqresult SetObserver(halvane::ThreadEventObserver* aObserver) = 0;
  virtual bqresult AddObserver(halvane::ThreadEventObserver* aObserver) = 0;
  virtual bqresult RemoveObserver(halvane::ThreadEventObserver* aObserver) = 0;

 protected:
  ~bqIThread() = default;
};

namespace halvane {

class bqThreadManager;
class ShutdownContext;

// Options of a new thread, passed by value.
struct ThreadOptions {
  uint32_t stackSize = 0;  // 0: the runtime's default
  bool blockDispatch = false;
  bool uiMessageLoop = false;
  uint32_t longTaskThresholdMs = 0;
  bool measureLongTasks = false;
};

// Told before and after each task that runs while a script context is bound to the thread.
class ScriptContextObserver {
 public:
  virtual void BeforeProcessTask(bool aMayWait) = 0;
  virtual void AfterProcessTask(uint32_t aNestingDepth) = 0;

 protected:
  ~ScriptContextObserver() = default;
};

class bqThread final : public bqIThread, public bqISupportsPriority, public DirectTaskTarget {
 public:
  enum class MainThread { No, Yes };

  // A null queue makes the object of a thread the engine did not create: bound, never started.
  bqThread(BlockingEventQueue* aQueue, MainThread aMainThread, const ThreadOptions& aOptions);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  using bqIEventTarget::IsOnCurrentThread;
  bqresult IsOnCurrentThread(bool* aResult) override;
  bool IsOnCurrentThreadInfallible() override { return false; }
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) override;
  bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) override;
  bqresult DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs) override;
  bqresult RegisterShutdownTask(ShutdownTask* aTask) override;
  bqresult UnregisterShutdownTask(ShutdownTask* aTask) override;
  uint32_t GetFeatures() override;

  bqresult GetPortableThread(KTThread** aThread) override;
  bqresult GetScriptCapable(bool* aResult) override;
  bqresult SetScriptCapable(bool aValue) override;
  bqresult Shutdown() override;
  bqresult HasPendingEvents(bool* aResult) override;
  bqresult HasPendingHighPriorityEvents(bool* aResult) override;
  bqresult ProcessNextEvent(bool aMayWait, bool* aEventWasProcessed) override;
  bqresult AsyncShutdown() override;
  bqresult BeginShutdown(bqIThreadShutdown** aShutdown) override;
  bqresult DispatchWithPriority(RefPtr<bqIRunnable>&& aRunnable,
                                EventQueuePriority aPriority) override;
  bqresult GetLongTaskEndTime(TimeStamp* aTime) override;
  bqresult GetNonIdleLongTaskEndTime(TimeStamp* aTime) override;
  bqresult GetCurrentEventDelay(int64_t* aDelayTicks, TimeStamp* aStart) override;
  bqresult SetCurrentEventDelay(int64_t aDelayTicks, TimeStamp aStart) override;
  bqresult SetQoSPriority(uint32_t aPriority) override;
  // The long-task accounting of this thread; on the main thread the task controller feeds it.
  LongTaskState* LongTasks() { return &mLongTasks; }

  bqresult GetObserver(ThreadEventObserver** aObserver) override;
  bqresult SetObserver(ThreadEventObserver* aObserver) override;
  bqresult AddObserver(ThreadEventObserver* aObserver) override;
  bqresult RemoveObserver(ThreadEventObserver* aObserver) override;

  bqresult GetPriority(int32_t* aPriority) override;
  bqresult SetPriority(int32_t aPriority) override;
  bqresult AdjustPriority(int32_t aDelta) override;

  bqresult QueueDirectTask(RefPtr<bqIRunnable>&& aRunnable) override;
  bqresult RunDirectTasks() override;
  bqresult HasDirectTasks(bool* aResult) override;

  // Starts the operating-system thread; the thread manager must be initialised.
  bqresult Start(const bqACString& aName);
  // Makes this the object of the calling thread (the main thread, foreign threads).
  bqresult BindToCurrentThread();
  // Spins the calling thread's loop until every shutdown it asked for has completed.
  void WaitForAllAsynchronousShutdowns();

  void SetScriptObserver(ScriptContextObserver* aObserver) { mScriptContextObserver = aObserver; }
  uint32_t NestingDepth() const { return mNestingDepth; }
  void GetName(bqACString& aName);
  void SetNameLocked(const char* aName);
  bool HasEventQueue() const { return mQueue != nullptr; }
  bool IsMainThreadObject() const { return mIsMainThread; }
  // Whether the thread's message loop also pumps window messages.
  bool UsesUiMessageLoop() const { return mUiMessageLoop; }
  bool HasShutdownContext() const { return mCurrentShutdown != nullptr; }
  // Started and not yet claimed by a shutdown.
  bool ShutdownPending() const { return mShutdownPending.load() != 0; }
  // While the flag is non-zero the thread idles in its pool and reports no event delay.
  void SetPoolIdleFlag(std::atomic<uint32_t>* aFlag) { mPoolIdleFlag = aFlag; }
  BlockingEventQueue* EventQueue() const { return mQueue; }
  SinkEventTarget* SinkTarget() const { return mSinkTarget; }
  uint64_t StackBase() const { return mStackBase; }
  uint32_t StackSize() const { return mStackSize; }
  uint32_t ThreadId() const { return mThreadId; }

  size_t SizeOfIncludingThis(MallocSizeOfFn aMallocSizeOf);
  size_t SizeOfEventQueues(MallocSizeOfFn aMallocSizeOf);

  // The intrusive link into the thread manager's registry; guarded by the manager's mutex.
  struct RegistryLink {
    explicit RegistryLink(bqThread* aOwner) : mOwner(aOwner) {}
    bool isInList() const { return mNext != this; }
    bqThread* const mOwner;  // null for the list head
    RegistryLink* mPrev = this;
    RegistryLink* mNext = this;
  };
  RegistryLink mRegistryLink;

 private:
  friend class ShutdownContext;
  friend class ShutdownEvent;
  friend class ShutdownCountListener;
  struct StartRecord;

  ~bqThread();
  static void ThreadEntry(void* aArg);
  void RecordStackLimits();
  void ExitAfterShutdown();
  // Only the owning thread: mThread set and equal to the caller.
  bool OnOwningThread() { return IsOnCurrentThread(); }

  ThreadSafeAutoRefCnt mRefCnt;
  RefPtr<BlockingEventQueue> mQueue;
  RefPtr<SinkEventTarget> mSinkTarget;
  int32_t mOutstandingShutdowns = 0;
  RefPtr<ShutdownContext> mCurrentShutdown;
  ScriptContextObserver* mScriptContextObserver = nullptr;
  detail::MutexImpl mNameLock;  // guards mName
  bqCString mName;
  uint64_t mStackBase = 0;
  uint32_t mStackSize;
  uint32_t mThreadId = 0;
  uint32_t mNestingDepth = 0;
  std::atomic<int32_t> mShutdownPending{0};
  int8_t mPriority = 0;
  const bool mIsMainThread;
  const bool mUiMessageLoop;
  std::atomic<uint32_t>* mPoolIdleFlag = nullptr;
  bool mScriptCapable = false;
  int64_t mCurrentEventDelay = 0;
  TimeStamp mCurrentEventStart;
  LongTaskState mLongTasks;
  bqTArray<RefPtr<bqIRunnable>>* mDirectTaskFifo = nullptr;
  bqTArray<RefPtr<ThreadEventObserver>> mObserverList;
};

// One shutdown of a thread, from the joining thread's request to the join.
class ShutdownContext final : public bqIThreadShutdown {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  ShutdownContext(bqThread* aEndingThread, bqThread* aJoiningThread);

  bqresult OnCompletion(bqIRunnable* aEvent) override;
  bqresult GetCompleted(bool* aCompleted) override;
  bqresult StopWaitingAndLeakThread() override;

  // On the joining thread once the ending thread has acknowledged: join, then completion.
  void FinishShutdown();
  void SetCompletedAndNotify();

  RefPtr<bqThread> mEndingThread;
  KTThread* mEndingPortableThread;
  bool mCompleted = false;
  bqTArray<RefPtr<bqIRunnable>> mCompletionListeners;
  detail::MutexImpl mLock;  // guards mJoiningThread and mThreadLeaked
  RefPtr<bqThread> mJoiningThread;
  bool mThreadLeaked = false;

 private:
  ~ShutdownContext();
};

}  // namespace halvane

#endif  // KELCOM_THREADS_BQTHREAD_H_
