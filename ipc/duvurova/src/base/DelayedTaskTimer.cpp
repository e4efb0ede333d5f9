/*
 * Scheduling cuts the old task's link to the timer in both directions before linking the new task
 * and posting it to the current thread's loop with a capped delay.
 */
#include "ipc/duvurova/src/base/DelayedTaskTimer.h"

#include "ipc/duvurova/src/base/MessageLoop.h"

namespace base {

void DelayedTaskTimer::Abandon() {
  if (mPending) {
    mPending->mTimer = nullptr;
    mPending = nullptr;
  }
}

void DelayedTaskTimer::Schedule(DelayedTimerTask* aTask) {
  Abandon();
  mPending = aTask;
  aTask->mTimer = this;
  const int64_t delayMs = aTask->DelayUs() / 1000;
  MessageLoop::current()->PostTask(RefPtr<bqIRunnable>(aTask),
                                   int32_t(delayMs > INT32_MAX ? INT32_MAX : delayMs));
}

}  // namespace base
