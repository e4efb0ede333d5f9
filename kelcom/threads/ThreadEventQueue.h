// The locked, waitable event queue of a thread: any thread posts into it through its
// SinkEventTarget, the owning thread takes events out, blocking while there are none. It keeps
// a stack of nested queues for private nested loops, an observer told about every post, and
// the shutdown tasks that the thread runs when it exits.
#ifndef KELCOM_THREADS_THREADEVENTQUEUE_H_
#define KELCOM_THREADS_THREADEVENTQUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/threads/EventQueue.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"

class bqIThread;

namespace halvane {

using MallocSizeOfFn = size_t (*)(const void*);

// Told, on the posting thread and outside the queue's lock, about every event posted.
class ThreadEventObserver : public bqISupports {
 public:
  virtual bqresult OnDispatchedEvent() = 0;
  // Told by the owning thread around every turn of its loop.
  virtual bqresult WillProcessEvent(bqIThread* aThread, bool aMayWait) {
    (void)aThread;
    (void)aMayWait;
    return BQ_OK;
  }
  virtual bqresult DidProcessEvent(bqIThread* aThread, bool aEventWasProcessed) {
    (void)aThread;
    (void)aEventWasProcessed;
    return BQ_OK;
  }

 protected:
  ~ThreadEventObserver() = default;
};

// Something runnables can be posted into. Counted by a non-virtual atomic count; the last
// release deletes it.
class EventSink {
 public:
  void AddRef() { mRefCnt.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (mRefCnt.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }

  // True when the sink took the runnable; on false aRunnable still holds it.
  virtual bool PutEvent(RefPtr<bqIRunnable>&& aRunnable, EventQueuePriority aPriority) = 0;
  virtual void Disconnect(const detail::MutexAutoLock& aProofOfLock) = 0;
  virtual bqresult RegisterShutdownTask(ShutdownTask* aTask) = 0;
  virtual bqresult UnregisterShutdownTask(ShutdownTask* aTask) = 0;
  virtual size_t SizeOfExcludingThis(MallocSizeOfFn aMallocSizeOf) = 0;

 protected:
  EventSink() = default;
  virtual ~EventSink() = default;

 private:
  std::atomic<uint64_t> mRefCnt{0};
};

class SinkEventTarget;

// The owning thread's side of a thread's queue.
class BlockingEventQueue : public EventSink {
 public:
  // The oldest event of the top queue, or null; with aMayWait it blocks until there is one.
  virtual RefPtr<bqIRunnable> GetEvent(bool aMayWait, int64_t* aDelayTicks = nullptr) = 0;
  virtual bool HasPendingEvent() = 0;
  // Refuses every later post when nothing is queued and no nested queue exists.
  virtual bool ShutdownIfEmpty() = 0;
  virtual RefPtr<ThreadEventObserver> GetObserver() = 0;
  // For the owning thread only: read without the lock.
  virtual RefPtr<ThreadEventObserver> GetObserverUnlocked() = 0;
  virtual void SetObserver(ThreadEventObserver* aObserver) = 0;
  virtual RefPtr<SinkEventTarget> PushNestedQueue() = 0;
  virtual void PopNestedQueue(bqIEventTarget* aTarget) = 0;
  virtual void RunTargetShutdownTasks() = 0;
  // Whether the next turn is the task controller's rather than a queued event.
  virtual bool IsForwardingTurn() { return false; }
};

class ThreadEventQueue final : public BlockingEventQueue {
 public:
  enum class ForMainThread { No, Yes };

  ThreadEventQueue(ThreadEventQueueStore* aBaseQueue, ForMainThread aForMainThread);

  bool PutEvent(RefPtr<bqIRunnable>&& aRunnable, EventQueuePriority aPriority) override;
  void Disconnect(const detail::MutexAutoLock&) override {}
  bqresult RegisterShutdownTask(ShutdownTask* aTask) override;
  bqresult UnregisterShutdownTask(ShutdownTask* aTask) override;
  size_t SizeOfExcludingThis(MallocSizeOfFn aMallocSizeOf) override;

  RefPtr<bqIRunnable> GetEvent(bool aMayWait, int64_t* aDelayTicks = nullptr) override;
  bool HasPendingEvent() override;
  bool ShutdownIfEmpty() override;
  RefPtr<ThreadEventObserver> GetObserver() override;
  RefPtr<ThreadEventObserver> GetObserverUnlocked() override;
  void SetObserver(ThreadEventObserver* aObserver) override;
  RefPtr<SinkEventTarget> PushNestedQueue() override;
  void PopNestedQueue(bqIEventTarget* aTarget) override;
  void RunTargetShutdownTasks() override;
  bool IsForwardingTurn() override { return ForwarderForTurn() != nullptr; }

  uint32_t ShutdownTaskCountForTesting();

 private:
  class NestedSink;
  friend class NestedSink;

  // Marks both ends of the shutdown-task list; never run.
  class ListSentinel final : public ShutdownTask {
   public:
    ListSentinel() { mIsSentinel = true; }
    bqresult QueryInterface(const bqIID&, void** aResult) override {
      *aResult = nullptr;
      return BQ_NOINTERFACE;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    void TargetShutdown() override {}
  };

  struct NestedQueueItem {
    ThreadEventQueueStore* mQueue;
    RefPtr<SinkEventTarget> mEventTarget;
  };

  ~ThreadEventQueue() override;

  bool PutEventInternal(RefPtr<bqIRunnable>&& aRunnable, EventQueuePriority aPriority,
                        NestedSink* aSink);
  ThreadEventQueueStore* TopQueue();
  void UpdatePageWanted(const detail::MutexAutoLock& aProofOfLock);
  // The task controller when the base queue forwards to it and no nested queue is pushed.
  EventQueueTaskForwarder* ForwarderForTurn();

  ThreadEventQueueStore* mBaseQueue;
  bqTArray<NestedQueueItem> mNestedQueues;
  // Guards the queues above (mBaseQueue's contents, mNestedQueues) and every field below.
  detail::MutexImpl mLock;
  detail::ConditionVariableImpl mQueueChanged;
  bool mRefusingEvents = false;
  // Written under the lock, read without it: whether the base queue would take a page that a
  // producer allocates before locking (see SegmentedQueue::WantsPage).
  std::atomic<bool> mPageWanted{false};
  RefPtr<ThreadEventObserver> mObserver;
  ListSentinel mShutdownTaskList;
  uint32_t mShutdownTaskCount = 0;
  bool mShutdownTasksDone = false;
  const bool mForMainThread;
};

// The event target of a sink: posts at normal priority, refusing as the dispatch flags say.
class SinkEventTarget final : public bqISerialEventTarget {
 public:
  enum class BlockDispatch { No, Yes };

  SinkEventTarget(EventSink* aSink, KTThread* aThread, BlockDispatch aBlockDispatch);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult IsOnCurrentThread(bool* aResult) override;
  bool IsOnCurrentThreadInfallible() override { return false; }
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) override;
  bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) override;
  bqresult DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs) override;
  bqresult RegisterShutdownTask(ShutdownTask* aTask) override;
  bqresult UnregisterShutdownTask(ShutdownTask* aTask) override;
  uint32_t GetFeatures() override { return SUPPORTS_SHUTDOWN_TASKS; }

  using bqIEventTarget::IsOnCurrentThread;

  // The serving thread sets this when it starts and clears it when it leaves its loop.
  void SetThread(KTThread* aThread) { mThread.store(aThread, std::memory_order_relaxed); }
  EventSink* Sink() const { return mSink; }

 private:
  ~SinkEventTarget();

  std::atomic<uint64_t> mRefCnt{0};
  RefPtr<EventSink> mSink;
  const bool mBlockDispatch;
};

}  // namespace halvane

#endif  // KELCOM_THREADS_THREADEVENTQUEUE_H_
