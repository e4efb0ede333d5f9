/*
 * Holds the process-wide state behind the event queues, namely two profiler flags and a task
 * forwarder pointer, maps queue priorities to forwarding managers, and instantiates the queue
 * template for two sizes.
 */
#include "kelcom/threads/EventQueue.h"

#include <atomic>

#include "kelcom/threads/EventQueueInlines.h"

namespace halvane {

namespace detail {

std::atomic<bool> gProfilerActive{false};
std::atomic<bool> gProfilerSamplesThreads{false};

bool ProfilerIsActive() { return ProfilerIsActiveInline(); }
bool ProfilerSamplesCurrentThread() { return ProfilerSamplesCurrentThreadInline(); }
void SetProfilerStateForTesting(bool aActive, bool aSamplesCurrentThread) {
  // The two relaxed stores are independent, so a concurrent reader can see one flag updated and
  // the other still old.
  gProfilerActive.store(aActive, std::memory_order_relaxed);
  gProfilerSamplesThreads.store(aSamplesCurrentThread, std::memory_order_relaxed);
}

}  // namespace detail

namespace {

std::atomic<EventQueueTaskForwarder*> sForwarder{nullptr};

}  // namespace

void SetEventQueueTaskForwarder(EventQueueTaskForwarder* aForwarder) {
  // Pairs with the acquire load in the getter: a thread that sees the pointer also sees writes
  // made to the forwarder before this call. Only the raw pointer is kept, so no ownership is
  // taken.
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

template class EventQueueInternal<16>;
template class EventQueueInternal<64>;

}  // namespace halvane
