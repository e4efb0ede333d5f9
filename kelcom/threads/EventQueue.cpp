#include "kelcom/threads/EventQueue.h"

#include <atomic>

namespace halvane {

namespace detail {

namespace {
std::atomic<bool> sProfilerActive{false};
std::atomic<bool> sProfilerSamplesThreads{false};
}  // namespace

bool ProfilerIsActive() { return sProfilerActive.load(std::memory_order_relaxed); }
bool ProfilerSamplesCurrentThread() {
  return ProfilerIsActive() && sProfilerSamplesThreads.load(std::memory_order_relaxed);
}
void SetProfilerStateForTesting(bool aActive, bool aSamplesCurrentThread) {
  sProfilerActive.store(aActive, std::memory_order_relaxed);
  sProfilerSamplesThreads.store(aSamplesCurrentThread, std::memory_order_relaxed);
}

}  // namespace detail

namespace {

std::atomic<EventQueueTaskForwarder*> sForwarder{nullptr};

// now - aEarlier in ticks, held to the range of a signed 64-bit count.
int64_t SaturatedTicksSince(TimeStamp aEarlier, TimeStamp aNow) {
  const __int128 difference = __int128(aNow.RawTicks()) - __int128(aEarlier.RawTicks());
  if (difference > std::numeric_limits<int64_t>::max()) {
    return std::numeric_limits<int64_t>::max();
  }
  if (difference < std::numeric_limits<int64_t>::min()) {
    return std::numeric_limits<int64_t>::min();
  }
  return int64_t(difference);
}

}  // namespace

void SetEventQueueTaskForwarder(EventQueueTaskForwarder* aForwarder) {
  sForwarder.store(aForwarder, std::memory_order_release);
}

EventQueueTaskForwarder* GetEventQueueTaskForwarder() {
  return sForwarder.load(std::memory_order_acquire);
}

ForwardedTaskManager TaskManagerForPriority(EventQueuePriority aPriority) {
  switch (aPriority) {
    case EventQueuePriority::InputHigh:
      return ForwardedTaskManager::Input;
    case EventQueuePriority::Idle:
    case EventQueuePriority::DeferredTimers:
      return ForwardedTaskManager::Idle;
    case EventQueuePriority::Vsync:
      return ForwardedTaskManager::Vsync;
    default:
      return ForwardedTaskManager::None;
  }
}

template <size_t P>
void EventQueueInternal<P>::PutEvent(RefPtr<bqIRunnable>&& aRunnable, EventQueuePriority aPriority,
                                     const detail::MutexAutoLock&, const int64_t* aDelayTicks) {
  RefPtr<bqIRunnable> event = std::move(aRunnable);

  if (mForwardToTaskController) {
    EventQueueTaskForwarder* forwarder = sForwarder.load(std::memory_order_acquire);
    if (!forwarder) {
      HLV_CRASH("Main-thread event queue has no task controller to forward to");
    }
    forwarder->AddTask(std::move(event), aPriority, TaskManagerForPriority(aPriority));
    return;
  }

  if (detail::ProfilerSamplesCurrentThread()) {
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
  }

  mQueue.Push(std::move(event));
}

template <size_t P>
RefPtr<bqIRunnable> EventQueueInternal<P>::GetEvent(const detail::MutexAutoLock&,
                                                    int64_t* aDelayTicks) {
  if (mQueue.IsEmpty()) {
    if (aDelayTicks) {
      *aDelayTicks = 0;
    }
    return nullptr;
  }

  const bool profilerActive = detail::ProfilerIsActive();
  if (!mDispatchTimes.IsEmpty()) {
    const TimeStamp dispatched = mDispatchTimes.Pop();
    if (profilerActive && aDelayTicks && !dispatched.IsNull()) {
      *aDelayTicks = SaturatedTicksSince(dispatched, TimeStamp::Now());
    }
  } else if (profilerActive && aDelayTicks) {
    *aDelayTicks = 0;
  }

  return mQueue.Pop();
}

template class EventQueueInternal<16>;
template class EventQueueInternal<64>;

}  // namespace halvane
