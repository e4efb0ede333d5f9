// The definitions of EventQueueInternal's put and take, inline so that an owner's critical
// section runs them without a call. Every file that calls PutEvent or GetEvent on the store
// includes this one; EventQueue.cpp also instantiates them for every page size.
#ifndef KELCOM_THREADS_EVENTQUEUEINLINES_H_
#define KELCOM_THREADS_EVENTQUEUEINLINES_H_

#include <atomic>
#include <limits>
#include <utility>

#include "kelcom/threads/EventQueue.h"

namespace halvane {

namespace detail {

// The profiler state behind ProfilerIsActive and ProfilerSamplesCurrentThread.
extern std::atomic<bool> gProfilerActive;
extern std::atomic<bool> gProfilerSamplesThreads;

inline bool ProfilerIsActiveInline() { return gProfilerActive.load(std::memory_order_relaxed); }
inline bool ProfilerSamplesCurrentThreadInline() {
  return ProfilerIsActiveInline() && gProfilerSamplesThreads.load(std::memory_order_relaxed);
}

// now - aEarlier in ticks, held to the range of a signed 64-bit count.
inline int64_t SaturatedTicksSince(TimeStamp aEarlier, TimeStamp aNow) {
  const __int128 difference = __int128(aNow.RawTicks()) - __int128(aEarlier.RawTicks());
  if (difference > std::numeric_limits<int64_t>::max()) {
    return std::numeric_limits<int64_t>::max();
  }
  if (difference < std::numeric_limits<int64_t>::min()) {
    return std::numeric_limits<int64_t>::min();
  }
  return int64_t(difference);
}

}  // namespace detail

template <size_t P>
inline void EventQueueInternal<P>::PutEvent(RefPtr<bqIRunnable>&& aRunnable,
                                            EventQueuePriority aPriority,
                                            const detail::MutexAutoLock&,
                                            const int64_t* aDelayTicks) {
  if (!mForwardToTaskController && !detail::ProfilerSamplesCurrentThreadInline()) [[likely]] {
    mQueue.Push(std::move(aRunnable));
    return;
  }
  // Forwarding and recording dispatch times stay out of line, so that the common path above
  // inlines into the owner's critical section.
  [&]() __attribute__((noinline)) {
    RefPtr<bqIRunnable> event = std::move(aRunnable);
    if (mForwardToTaskController) {
      EventQueueTaskForwarder* forwarder = GetEventQueueTaskForwarder();
      if (!forwarder) {
        HLV_CRASH("Main-thread event queue has no task controller to forward to");
      }
      forwarder->AddTask(std::move(event), aPriority, TaskManagerForPriority(aPriority));
      return;
    }
    // Pad so that the time pushed next pairs with the event pushed next.
    while (mDispatchTimes.Count() < mQueue.Count()) {
      mDispatchTimes.Push(TimeStamp());
    }
    const TimeStamp now = TimeStamp::Now();
    TimeStamp dispatched = now;
    if (aDelayTicks) {
      const int64_t delay = *aDelayTicks;
      if (delay > 0 && uint64_t(delay) > now.RawTicks()) {
        dispatched = TimeStamp();
      } else {
        dispatched = TimeStamp::FromRawTicks(now.RawTicks() - uint64_t(delay));
      }
    }
    mDispatchTimes.Push(std::move(dispatched));
    mQueue.Push(std::move(event));
  }
  ();
}

template <size_t P>
inline RefPtr<bqIRunnable> EventQueueInternal<P>::GetEvent(const detail::MutexAutoLock&,
                                                           int64_t* aDelayTicks) {
  if (mQueue.IsEmpty()) {
    if (aDelayTicks) {
      *aDelayTicks = 0;
    }
    return nullptr;
  }

  const bool profilerActive = detail::ProfilerIsActiveInline();
  if (!mDispatchTimes.IsEmpty()) {
    const TimeStamp dispatched = mDispatchTimes.Pop();
    if (profilerActive && aDelayTicks && !dispatched.IsNull()) {
      *aDelayTicks = detail::SaturatedTicksSince(dispatched, TimeStamp::Now());
    }
  } else if (profilerActive && aDelayTicks) {
    *aDelayTicks = 0;
  }

  return mQueue.Pop();
}

}  // namespace halvane

#endif  // KELCOM_THREADS_EVENTQUEUEINLINES_H_
