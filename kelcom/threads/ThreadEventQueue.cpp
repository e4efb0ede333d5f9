#include "kelcom/threads/ThreadEventQueue.h"

#include <utility>

#include "kelcom/threads/EventQueueInlines.h"
#include "kelcom/threads/EventTrace.h"
#include "kelcom/threads/RunnableBase.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane {

// Feeds one nested queue; disconnected (queue pointer null) once the queue is popped.
class ThreadEventQueue::NestedSink final : public EventSink {
 public:
  NestedSink(ThreadEventQueueStore* aQueue, ThreadEventQueue* aOwner)
      : mQueue(aQueue), mOwner(aOwner) {}

  bool PutEvent(RefPtr<bqIRunnable>&& aRunnable, EventQueuePriority aPriority) override {
    return mOwner->PutEventInternal(std::move(aRunnable), aPriority, this);
  }
  void Disconnect(const detail::MutexAutoLock&) override { mQueue = nullptr; }
  bqresult RegisterShutdownTask(ShutdownTask*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult UnregisterShutdownTask(ShutdownTask*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  size_t SizeOfExcludingThis(MallocSizeOfFn aMallocSizeOf) override {
    if (!mQueue) {
      return 0;
    }
    return aMallocSizeOf(mQueue) + mQueue->SizeOfExcludingThis();
  }

  // Read and written with the owner's lock held.
  ThreadEventQueueStore* mQueue;

 private:
  ~NestedSink() override = default;

  RefPtr<ThreadEventQueue> mOwner;
};

namespace {

// Priorities that a main-thread runnable may choose for itself: 0, 1, 2, 5, 6, 7, 9 and 10.
constexpr uint32_t kSelectablePriorities = 0x6E7;

void Unlink(ShutdownTask* aTask) {
  aTask->mPrev->mNext = aTask->mNext;
  aTask->mNext->mPrev = aTask->mPrev;
  aTask->mNext = aTask;
  aTask->mPrev = aTask;
}

}  // namespace

ThreadEventQueue::ThreadEventQueue(ThreadEventQueueStore* aBaseQueue, ForMainThread aForMainThread)
    : mBaseQueue(aBaseQueue), mForMainThread(aForMainThread == ForMainThread::Yes) {}

ThreadEventQueue::~ThreadEventQueue() {
  while (mShutdownTaskList.mNext != &mShutdownTaskList) {
    ShutdownTask* task = mShutdownTaskList.mNext;
    Unlink(task);
    task->Release();
  }
  mObserver = nullptr;
  for (NestedQueueItem& item : mNestedQueues) {
    delete item.mQueue;
  }
  mNestedQueues.Clear();
  delete mBaseQueue;
}

inline void ThreadEventQueue::UpdatePageWanted(const detail::MutexAutoLock& aProofOfLock) {
  const bool wanted = mBaseQueue->WantsPage(aProofOfLock);
  // Stored only on a change, so that a steady queue does not write the shared line each time.
  if (mPageWanted.load(std::memory_order_relaxed) != wanted) {
    mPageWanted.store(wanted, std::memory_order_relaxed);
  }
}

inline ThreadEventQueueStore* ThreadEventQueue::TopQueue() {
  return mNestedQueues.IsEmpty() ? mBaseQueue : mNestedQueues.LastElement().mQueue;
}

bool ThreadEventQueue::PutEvent(RefPtr<bqIRunnable>&& aRunnable, EventQueuePriority aPriority) {
  return PutEventInternal(std::move(aRunnable), aPriority, nullptr);
}

bool ThreadEventQueue::PutEventInternal(RefPtr<bqIRunnable>&& aRunnable,
                                        EventQueuePriority aPriority, NestedSink* aSink) {
  // Asked before the lock so that a runnable's priority getter never runs under it.
  if (mForMainThread) {
    bqIRunnablePriority* withPriority = nullptr;
    if (BQ_SUCCEEDED(CallQueryInterface(aRunnable.get(), &withPriority)) && withPriority) {
      uint32_t priority = bqIRunnablePriority::PRIORITY_NORMAL;
      // A runnable that cannot say keeps the normal priority.
      (void)withPriority->GetPriority(&priority);
      withPriority->Release();
      if (priority < 11 && (kSelectablePriorities & (1u << priority))) {
        aPriority = EventQueuePriority(priority);
      }
    }
  }

  // A growing queue's next page comes from the heap here rather than under the lock.
  void* page = mPageWanted.load(std::memory_order_relaxed) ? ThreadEventQueueStore::AllocatePage()
                                                           : nullptr;
  RefPtr<ThreadEventObserver> observer;
  {
    detail::MutexAutoLock lock(mLock);
    if (mRefusingEvents) {
      ThreadEventQueueStore::FreeOfferedPage(page);
      return false;
    }
    ThreadEventQueueStore* queue = mBaseQueue;
    if (aSink) {
      if (!aSink->mQueue) {
        ThreadEventQueueStore::FreeOfferedPage(page);
        return false;
      }
      queue = aSink->mQueue;
    }
    if (page) {
      page = queue->OfferPage(page, lock);
    }
    queue->PutEvent(std::move(aRunnable), aPriority, lock);
    UpdatePageWanted(lock);
    observer = mObserver;
  }
  // A page the queue did not keep (it keeps a few at most) is freed outside the lock.
  if (page) {
    ThreadEventQueueStore::FreeOfferedPage(page);
  }
  // Signalled after the unlock, so that a woken consumer does not at once block on the mutex the
  // producer still holds. The caller's reference keeps the queue alive until then.
  mQueueChanged.notify_one();
  if (observer) {
    // A callback's failure is its own; the caller has nothing to undo.
    (void)observer->OnDispatchedEvent();
  }
  return true;
}

EventQueueTaskForwarder* ThreadEventQueue::ForwarderForTurn() {
  // Fixed at construction: other threads' queues take no extra lock per turn.
  if (!mForMainThread || !mBaseQueue->IsForwarding()) {
    return nullptr;
  }
  detail::MutexAutoLock lock(mLock);
  if (!mNestedQueues.IsEmpty()) {
    return nullptr;
  }
  EventQueueTaskForwarder* forwarder = GetEventQueueTaskForwarder();
  if (!forwarder) {
    HLV_CRASH("Main-thread event queue has no task controller to forward to");
  }
  return forwarder;
}

RefPtr<bqIRunnable> ThreadEventQueue::GetEvent(bool aMayWait, int64_t* aDelayTicks) {
  // The main thread's events are the task controller's: a turn is its run-one runnable. A
  // private nested queue still serves its own events.
  if (EventQueueTaskForwarder* forwarder = ForwarderForTurn()) {
    if (aDelayTicks) {
      *aDelayTicks = 0;
    }
    return RefPtr<bqIRunnable>(forwarder->GetRunnableForMTTask(aMayWait));
  }
  detail::MutexAutoLock lock(mLock);
  for (;;) {
    // Re-read on every pass: a nested queue may have been pushed or popped meanwhile.
    RefPtr<bqIRunnable> event = TopQueue()->GetEvent(lock, aDelayTicks);
    if (event) {
      UpdatePageWanted(lock);
    }
    if (event || !aMayWait) {
      return event;
    }
    mQueueChanged.wait(mLock);
  }
}

bool ThreadEventQueue::HasPendingEvent() {
  if (EventQueueTaskForwarder* forwarder = ForwarderForTurn()) {
    return forwarder->HasPendingMainThreadWork();
  }
  detail::MutexAutoLock lock(mLock);
  return TopQueue()->HasReadyEvent(lock);
}

bool ThreadEventQueue::ShutdownIfEmpty() {
  // Tasks held back (idle work without idle time) do not keep the queue open.
  EventQueueTaskForwarder* forwarder = ForwarderForTurn();
  if (forwarder && forwarder->HasPendingMainThreadWork()) {
    return false;
  }
  detail::MutexAutoLock lock(mLock);
  if (mNestedQueues.IsEmpty() && !mBaseQueue->HasReadyEvent(lock)) {
    mRefusingEvents = true;
    return true;
  }
  return false;
}

RefPtr<ThreadEventObserver> ThreadEventQueue::GetObserver() {
  detail::MutexAutoLock lock(mLock);
  return mObserver;
}

RefPtr<ThreadEventObserver> ThreadEventQueue::GetObserverUnlocked() { return mObserver; }

void ThreadEventQueue::SetObserver(ThreadEventObserver* aObserver) {
  RefPtr<ThreadEventObserver> observer = aObserver;
  {
    detail::MutexAutoLock lock(mLock);
    std::swap(observer, mObserver);
  }
  // The old observer is released outside the lock.
}

RefPtr<SinkEventTarget> ThreadEventQueue::PushNestedQueue() {
  auto* queue = new ThreadEventQueueStore(ThreadEventQueueStore::Mode::Store);
  RefPtr<EventSink> sink = new NestedSink(queue, this);
  RefPtr<SinkEventTarget> target =
      new SinkEventTarget(sink, KT_GetCurrentThread(), SinkEventTarget::BlockDispatch::No);
  detail::MutexAutoLock lock(mLock);
  mNestedQueues.AppendElement(NestedQueueItem{queue, target});
  return target;
}

void ThreadEventQueue::PopNestedQueue(bqIEventTarget*) {
  RefPtr<SinkEventTarget> poppedTarget;
  detail::MutexAutoLock lock(mLock);
  if (mNestedQueues.IsEmpty()) {
    detail::InvalidArrayIndex_CRASH(0, 0);
  }
  NestedQueueItem& item = mNestedQueues.LastElement();
  item.mEventTarget->Sink()->Disconnect(lock);

  ThreadEventQueueStore* destination =
      mNestedQueues.Length() == 1 ? mBaseQueue : mNestedQueues[mNestedQueues.Length() - 2].mQueue;
  // Each event keeps the time at which it was first posted.
  while (item.mQueue->HasReadyEvent(lock)) {
    int64_t delay = 0;
    RefPtr<bqIRunnable> event = item.mQueue->GetEvent(lock, &delay);
    destination->PutEvent(std::move(event), EventQueuePriority::Normal, lock, &delay);
  }
  delete item.mQueue;
  // The target may be the last reference to the sink, which holds this queue: drop it after
  // the lock is released.
  poppedTarget = std::move(item.mEventTarget);
  mNestedQueues.RemoveLastElement();
}

bqresult ThreadEventQueue::RegisterShutdownTask(ShutdownTask* aTask) {
  if (!aTask) {
    return BQ_ERROR_INVALID_ARG;
  }
  detail::MutexAutoLock lock(mLock);
  if (mRefusingEvents || mShutdownTasksDone || aTask->IsInList()) {
    return BQ_ERROR_UNEXPECTED;
  }
  aTask->AddRef();
  aTask->mPrev = mShutdownTaskList.mPrev;
  aTask->mNext = &mShutdownTaskList;
  mShutdownTaskList.mPrev->mNext = aTask;
  mShutdownTaskList.mPrev = aTask;
  ++mShutdownTaskCount;
  return BQ_OK;
}

bqresult ThreadEventQueue::UnregisterShutdownTask(ShutdownTask* aTask) {
  if (!aTask) {
    return BQ_ERROR_INVALID_ARG;
  }
  {
    detail::MutexAutoLock lock(mLock);
    if (mRefusingEvents || mShutdownTasksDone || !aTask->IsInList()) {
      return BQ_ERROR_UNEXPECTED;
    }
    // A task in another target's list is not ours to unlink.
    bool found = false;
    for (ShutdownTask* task = mShutdownTaskList.mNext; task != &mShutdownTaskList;
         task = task->mNext) {
      if (task == aTask) {
        found = true;
        break;
      }
    }
    if (!found) {
      return BQ_ERROR_UNEXPECTED;
    }
    Unlink(aTask);
    --mShutdownTaskCount;
  }
  aTask->Release();
  return BQ_OK;
}

void ThreadEventQueue::RunTargetShutdownTasks() {
  bqTArray<ShutdownTask*> tasks;
  {
    detail::MutexAutoLock lock(mLock);
    tasks.SetCapacity(mShutdownTaskCount > 8 ? mShutdownTaskCount : 8);
    while (mShutdownTaskList.mNext != &mShutdownTaskList) {
      ShutdownTask* task = mShutdownTaskList.mNext;
      Unlink(task);
      tasks.AppendElement(std::move(task));
    }
    mShutdownTaskCount = 0;
    mShutdownTasksDone = true;
  }
  for (ShutdownTask* task : tasks) {
    task->TargetShutdown();
  }
  for (ShutdownTask* task : tasks) {
    task->Release();
  }
}

uint32_t ThreadEventQueue::ShutdownTaskCountForTesting() {
  detail::MutexAutoLock lock(mLock);
  return mShutdownTaskCount;
}

size_t ThreadEventQueue::SizeOfExcludingThis(MallocSizeOfFn aMallocSizeOf) {
  detail::MutexAutoLock lock(mLock);
  size_t size = aMallocSizeOf(mBaseQueue) + mBaseQueue->SizeOfExcludingThis();
  for (NestedQueueItem& item : mNestedQueues) {
    size += aMallocSizeOf(item.mEventTarget.get()) + aMallocSizeOf(item.mEventTarget->Sink());
    size += item.mEventTarget->Sink()->SizeOfExcludingThis(aMallocSizeOf);
  }
  return size;
}

// ---- SinkEventTarget ------------------------------------------------------------------------

SinkEventTarget::SinkEventTarget(EventSink* aSink, KTThread* aThread, BlockDispatch aBlockDispatch)
    : mSink(aSink), mBlockDispatch(aBlockDispatch == BlockDispatch::Yes) {
  mThread.store(aThread, std::memory_order_relaxed);
}

SinkEventTarget::~SinkEventTarget() = default;

bqresult SinkEventTarget::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIEventTarget::kIID) || aIID.Equals(bqISerialEventTarget::kIID) ||
      aIID.Equals(bqISupports::kIID)) {
    AddRef();
    *aResult = static_cast<bqISerialEventTarget*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t SinkEventTarget::AddRef() {
  return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}

uint32_t SinkEventTarget::Release() {
  const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    delete this;
  }
  return uint32_t(count);
}

bqresult SinkEventTarget::IsOnCurrentThread(bool* aResult) {
  *aResult = IsOnCurrentThread();
  return BQ_OK;
}

bqresult SinkEventTarget::Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) {
  RefPtr<bqIRunnable> event = std::move(aRunnable);
  if (!event) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqresult rv = BQ_OK;
  if (mBlockDispatch && !(aFlags & DISPATCH_IGNORE_BLOCK_DISPATCH)) {
    rv = BQ_ERROR_NOT_IMPLEMENTED;
  } else {
    EventTrace::LogDispatch(event);
    if (mSink->PutEvent(std::move(event), EventQueuePriority::Normal)) {
      return BQ_OK;
    }
    rv = BQ_ERROR_UNEXPECTED;
  }
  // A caller that did not say it handles refusal keeps no way to learn the runnable's fate, so
  // the runnable is deliberately left alive rather than destroyed under it.
  if (!(aFlags & DISPATCH_FALLIBLE)) {
    (void)event.forget();
  }
  return rv;
}

bqresult SinkEventTarget::DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) {
  return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
}

bqresult SinkEventTarget::DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs) {
  RefPtr<bqIRunnable> event = std::move(aRunnable);
  if (aDelayMs == 0) {
    return BQ_ERROR_UNEXPECTED;
  }
  // Delayed runs need the timer machinery, which sits above this layer.
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult SinkEventTarget::RegisterShutdownTask(ShutdownTask* aTask) {
  return mSink->RegisterShutdownTask(aTask);
}

bqresult SinkEventTarget::UnregisterShutdownTask(ShutdownTask* aTask) {
  return mSink->UnregisterShutdownTask(aTask);
}

}  // namespace halvane
