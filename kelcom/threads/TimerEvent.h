// The runnable through which a due timer reaches its target thread: the timer thread posts a
// TimerEvent, and the timer's callback runs when the target gets to it. The event carries the
// timer's arming generation, so a timer cancelled or re-armed in between ignores it. Events come
// from a recycling allocator shared by the timer thread and every live event.
#ifndef KELCOM_THREADS_TIMEREVENT_H_
#define KELCOM_THREADS_TIMEREVENT_H_

#include <stddef.h>
#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/RunnableBase.h"
#include "platform/hlvglue/TimeStamp.h"

namespace halvane {

// What a TimerEvent needs of its timer; the timer implementation derives from it.
class TimerEventTimer : public bqISupports {
 public:
  // Runs the callback unless the timer's generation has moved past aGeneration.
  virtual void Fire(uint64_t aGeneration) = 0;
  virtual bqresult Cancel() = 0;

 protected:
  ~TimerEventTimer() = default;
};

// Blocks for timer events: carved from 4096-byte chunks and recycled through a free list, never
// returned to the heap while the allocator lives.
class TimerEventAllocator {
 public:
  // Null when the heap refuses a new chunk or there is no allocator.
  static void* Alloc(size_t aSize);
  static void Free(void* aBlock);
};

// The allocator lives while it has users: the timer thread from its Init to its Shutdown, and
// each live event. The first acquire creates it, the last release destroys it.
void TimerEventUsersAcquire();
void TimerEventUsersRelease();

class TimerEvent final : public CancelableRunnableBase {
 public:
  // Constructed in a block from TimerEventAllocator::Alloc.
  TimerEvent(RefPtr<TimerEventTimer>&& aTimer, uint64_t aGeneration,
             uint32_t aTimerThreadProfilerId);
  static void* operator new(size_t, void* aBlock) { return aBlock; }
  static void operator delete(void* aBlock) { TimerEventAllocator::Free(aBlock); }

  bqresult Run() override;
  bqresult Cancel() override;

 private:
  ~TimerEvent() override;

  TimeStamp mPostTime;
  RefPtr<TimerEventTimer> mTimer;
  const uint64_t mGeneration;
  const uint32_t mTimerThreadProfilerId;
};

}  // namespace halvane

#endif  // KELCOM_THREADS_TIMEREVENT_H_
