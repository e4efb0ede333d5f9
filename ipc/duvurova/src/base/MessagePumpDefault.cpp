/*
 * Gives immediate, delayed and then idle work a turn each, and sleeps only after a round in which
 * none of them did anything.
 */
#include "ipc/duvurova/src/base/MessagePumpDefault.h"

namespace base {

MessagePumpDefault::MessagePumpDefault()
    : mEvent(WaitableEvent::ResetPolicy::kAutomatic, WaitableEvent::InitialState::kNotSignaled) {}

void MessagePumpDefault::Run(MessagePumpDelegate* aDelegate) {
  for (;;) {
    bool didWork = aDelegate->DoWork();
    if (!mKeepRunning) {
      break;
    }
    didWork |= aDelegate->DoDelayedWork(&mDelayedWorkTime);
    if (!mKeepRunning) {
      break;
    }
    if (didWork) {
      continue;
    }
    didWork = aDelegate->DoIdleWork();
    if (!mKeepRunning) {
      break;
    }
    if (didWork) {
      continue;
    }
    if (mDelayedWorkTime.is_null()) {
      (void)mEvent.Wait();  // either signalled or the event is gone with the pump
    } else {
      // A time already reached is cleared instead of waited for; the next round's DoDelayedWork
      // may fill it in again.
      const TimeDelta delay = mDelayedWorkTime - TimeTicks::Now();
      if (delay > TimeDelta()) {
        (void)mEvent.TimedWait(delay);  // a time-out means the delayed task is due
      } else {
        mDelayedWorkTime = TimeTicks();
      }
    }
  }
  // Nested runs share this one flag: the inner Run uses up the Quit and sets it back, so the outer
  // Run goes on.
  mKeepRunning = true;
}

void MessagePumpDefault::Quit() { mKeepRunning = false; }

void MessagePumpDefault::ScheduleWork() { mEvent.Signal(); }

void MessagePumpDefault::ScheduleDelayedWork(const TimeTicks& aDelayedWorkTime) {
  mDelayedWorkTime = aDelayedWorkTime;
}

}  // namespace base
