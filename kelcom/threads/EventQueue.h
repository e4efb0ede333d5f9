// The unlocked first-in-first-out store of runnables behind a thread's event queue and the pools'
// shared queue, and the paged FIFO it is built on. Every operation runs with the owner's mutex
// held; a MutexAutoLock argument proves it.
#ifndef KELCOM_THREADS_EVENTQUEUE_H_
#define KELCOM_THREADS_EVENTQUEUE_H_

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <limits>
#include <new>
#include <utility>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/bqIRunnable.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/TimeStamp.h"

namespace halvane {

// A FIFO of word-sized values in pages of P words: word 0 links the next page, the other P-1
// are slots. A single page works as a ring, so a short queue never allocates after its first
// page; a page is given up when the head page empties while a later one exists. Up to
// kSparePages given-up pages are kept for the next pages the tail needs, so that a queue that
// keeps moving does not go to the heap (under its owner's lock) for every page. A growing queue
// says so through WantsPage(); its producers then allocate a page with AllocatePage() before
// they take the lock and hand it over with OfferPage(), which joins it to the same kept pages.
template <class T, size_t P>
class SegmentedQueue {
  static_assert(sizeof(T) == sizeof(void*), "slots are one word");
  static_assert(P >= 2 && P - 1 <= std::numeric_limits<uint16_t>::max());
  static constexpr uint32_t kSlots = P - 1;
  static constexpr uint32_t kSparePages = 4;

  struct Page {
    Page* mNext;
    T mSlots[kSlots];
  };
  static_assert(sizeof(Page) == P * sizeof(void*));

 public:
  SegmentedQueue() = default;
  SegmentedQueue(const SegmentedQueue&) = delete;
  SegmentedQueue& operator=(const SegmentedQueue&) = delete;
  ~SegmentedQueue() {
    while (!IsEmpty()) {
      Pop();
    }
    FreePage(mHead);
    while (mSpare) {
      Page* next = mSpare->mNext;
      FreePage(mSpare);
      mSpare = next;
    }
  }

  bool IsEmpty() const { return mCount == 0; }
  uint32_t Count() const { return mCount; }

  T* Push(T&& aValue) {
    HLV_RELEASE_ASSERT(mCount < std::numeric_limits<uint32_t>::max());
    T* slot;
    if (!mHead) {
      mHead = mTail = NewPage();
      slot = &mHead->mSlots[0];
      mCount = 1;
      mHeadOffset = 0;
      mHeadFill = 1;
    } else if (mHead == mTail && mCount < kSlots) {
      slot = &mHead->mSlots[(mCount + mHeadOffset) % kSlots];
      ++mCount;
      ++mHeadFill;
    } else {
      const uint32_t tailFill = (mCount - mHeadFill) % kSlots;
      if (tailFill == 0) {
        Page* page = TakePage();
        mTail->mNext = page;
        mTail = page;
      }
      slot = &mTail->mSlots[tailFill];
      ++mCount;
    }
    // A fresh page's slots hold no value yet, a reused slot only an empty one.
    new (slot) T(std::move(aValue));
    return slot;
  }

  T Pop() {
    HLV_RELEASE_ASSERT(!IsEmpty());
    T result = std::move(mHead->mSlots[mHeadOffset]);
    mHead->mSlots[mHeadOffset] = T();
    mHeadOffset = uint16_t((mHeadOffset + 1) % kSlots);
    --mCount;
    --mHeadFill;
    if (mHeadFill == 0 && mHead != mTail) {
      Page* old = mHead;
      mHead = old->mNext;
      GiveUpPage(old);
      mHeadOffset = 0;
      mHeadFill = uint16_t(mCount < kSlots ? mCount : kSlots);
    }
    return result;
  }

  const T& Front() const {
    HLV_RELEASE_ASSERT(!IsEmpty());
    return mHead->mSlots[mHeadOffset];
  }

  // Whether a page handed over now would be used soon: no page is kept and the values no longer
  // fit in the one ring page (or are about to fill it).
  bool WantsPage() const { return mSpareCount == 0 && mCount + 1 >= kSlots; }
  // A page for OfferPage, taken from the heap without the owner's lock; null when the heap has
  // none (the queue then allocates under the lock as it needs).
  static void* AllocatePage() { return malloc(sizeof(Page)); }
  static void FreeOfferedPage(void* aPage) { free(aPage); }
  // Keeps a page from AllocatePage for the tail; returns it back (to be freed by the caller,
  // after the lock) when kSparePages are kept already.
  void* OfferPage(void* aPage) {
    if (!aPage || mSpareCount == kSparePages) {
      return aPage;
    }
    Page* page = static_cast<Page*>(aPage);
    page->mNext = mSpare;
    mSpare = page;
    ++mSpareCount;
    return nullptr;
  }
  uint32_t SparePageCountForTesting() const { return mSpareCount; }

  // Bytes of every page, kept ones included, for memory reports.
  size_t PagesSize() const { return (PageCountForTesting() + mSpareCount) * sizeof(Page); }

  uint16_t HeadOffsetForTesting() const { return mHeadOffset; }
  uint16_t HeadFillForTesting() const { return mHeadFill; }
  // Pages that hold the queue's values.
  size_t PageCountForTesting() const {
    size_t pages = 0;
    for (Page* page = mHead; page; page = page->mNext) {
      ++pages;
    }
    return pages;
  }

 private:
  // A page whose link is null; its slots are filled by Push as it reaches them.
  static Page* NewPage() {
    void* memory = malloc(sizeof(Page));
    if (!memory) {
      AbortOnOutOfMemory(sizeof(Page));
    }
    Page* page = static_cast<Page*>(memory);
    page->mNext = nullptr;
    return page;
  }
  static void FreePage(Page* aPage) { free(aPage); }

  Page* TakePage() {
    if (!mSpare) {
      return NewPage();
    }
    Page* page = mSpare;
    mSpare = page->mNext;
    --mSpareCount;
    page->mNext = nullptr;
    return page;
  }
  // An emptied page: its slots hold only empty values.
  void GiveUpPage(Page* aPage) {
    if (mSpareCount == kSparePages) {
      FreePage(aPage);
      return;
    }
    aPage->mNext = mSpare;
    mSpare = aPage;
    ++mSpareCount;
  }

  Page* mSpare = nullptr;
  uint32_t mSpareCount = 0;
  Page* mHead = nullptr;
  Page* mTail = nullptr;
  uint32_t mCount = 0;
  uint16_t mHeadOffset = 0;
  uint16_t mHeadFill = 0;
};

namespace detail {

// The sampling profiler's view that the queue's dispatch times depend on; off until the
// profiler reports otherwise.
bool ProfilerIsActive();
bool ProfilerSamplesCurrentThread();
void SetProfilerStateForTesting(bool aActive, bool aSamplesCurrentThread);

}  // namespace detail

class LongTaskState;

// The task-manager choice of a forwarded event.
enum class ForwardedTaskManager { None, Input, Idle, Vsync };

// Where the main thread's queue forwards its events: the task controller. The main thread then
// takes its turns from it as well.
class EventQueueTaskForwarder {
 public:
  virtual void AddTask(RefPtr<bqIRunnable>&& aRunnable, EventQueuePriority aPriority,
                       ForwardedTaskManager aManager) = 0;
  // Main thread: the runnable that runs one turn (blocking until a task ran with aReallyWait),
  // without a reference; null when nothing is queued and aReallyWait is false.
  virtual bqIRunnable* GetRunnableForMTTask(bool aReallyWait) {
    (void)aReallyWait;
    return nullptr;
  }
  // Main thread: whether a task may run now.
  virtual bool HasPendingMainThreadWork() { return false; }
  // Main thread: whether the last turn ran a task.
  virtual bool LastTurnRan() { return false; }
  // Main thread: after each event.
  virtual void AfterMainThreadEvent() {}
  // The main thread object's long-task state, which the forwarder's turns account to; cleared
  // (only if it is still aState) when that thread object goes.
  virtual void SetPerfCounter(LongTaskState* aState) { (void)aState; }
  virtual void ClearPerfCounter(LongTaskState* aState) { (void)aState; }

 protected:
  ~EventQueueTaskForwarder() = default;
};

// Installs (or, with null, removes) the task controller's forwarder.
void SetEventQueueTaskForwarder(EventQueueTaskForwarder* aForwarder);
EventQueueTaskForwarder* GetEventQueueTaskForwarder();

// The task manager a forwarded event of that priority goes to.
ForwardedTaskManager TaskManagerForPriority(EventQueuePriority aPriority);

template <size_t P>
class EventQueueInternal {
 public:
  enum class Mode { Store, ForwardToTaskController };

  explicit EventQueueInternal(Mode aMode = Mode::Store)
      : mForwardToTaskController(aMode == Mode::ForwardToTaskController) {}

  // Takes the runnable out of aRunnable. aDelayTicks, when given, says how long ago the event
  // was logically dispatched.
  void PutEvent(RefPtr<bqIRunnable>&& aRunnable, EventQueuePriority aPriority,
                const detail::MutexAutoLock& aProofOfLock, const int64_t* aDelayTicks = nullptr);

  // The oldest event, or null. *aDelayTicks (when given) receives how long it waited, as far as
  // the profiler recorded it.
  RefPtr<bqIRunnable> GetEvent(const detail::MutexAutoLock& aProofOfLock,
                               int64_t* aDelayTicks = nullptr);

  bool HasReadyEvent(const detail::MutexAutoLock&) const { return !mQueue.IsEmpty(); }
  size_t Count(const detail::MutexAutoLock&) const { return mQueue.Count(); }
  bool IsForwarding() const { return mForwardToTaskController; }

  size_t SizeOfExcludingThis() const { return mQueue.PagesSize() + mDispatchTimes.PagesSize(); }

  // Pages for the runnables allocated outside the lock (see SegmentedQueue::WantsPage).
  bool WantsPage(const detail::MutexAutoLock&) const {
    return !mForwardToTaskController && mQueue.WantsPage();
  }
  static void* AllocatePage() { return SegmentedQueue<RefPtr<bqIRunnable>, P>::AllocatePage(); }
  static void FreeOfferedPage(void* aPage) {
    SegmentedQueue<RefPtr<bqIRunnable>, P>::FreeOfferedPage(aPage);
  }
  // Null when the page was kept; otherwise the caller frees it after the lock.
  void* OfferPage(void* aPage, const detail::MutexAutoLock&) {
    return mForwardToTaskController ? aPage : mQueue.OfferPage(aPage);
  }

 private:
  SegmentedQueue<RefPtr<bqIRunnable>, P> mQueue;
  SegmentedQueue<TimeStamp, P> mDispatchTimes;
  const bool mForwardToTaskController;
};

using ThreadEventQueueStore = EventQueueInternal<16>;

}  // namespace halvane

#endif  // KELCOM_THREADS_EVENTQUEUE_H_
