// Runs a task on the current MessageLoop after a delay, at most one pending at a time: a new
// Schedule orphans the previous task, which still runs when its time comes but finds no timer
// (DelayedTimerTask::Timer() is null) and should then do nothing. Owning thread only.
#ifndef IPC_DUVUROVA_SRC_BASE_DELAYEDTASKTIMER_H_
#define IPC_DUVUROVA_SRC_BASE_DELAYEDTASKTIMER_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/RunnableBase.h"

namespace base {

class DelayedTaskTimer;

class DelayedTimerTask : public halvane::RunnableBase {
 public:
  explicit DelayedTimerTask(int64_t aDelayUs) : mDelayUs(aDelayUs) {}

  DelayedTaskTimer* Timer() const { return mTimer; }
  int64_t DelayUs() const { return mDelayUs; }

 protected:
  ~DelayedTimerTask() override = default;

 private:
  friend class DelayedTaskTimer;
  DelayedTaskTimer* mTimer = nullptr;
  const int64_t mDelayUs;
};

class DelayedTaskTimer {
 public:
  DelayedTaskTimer() = default;
  ~DelayedTaskTimer() { Abandon(); }
  DelayedTaskTimer(const DelayedTaskTimer&) = delete;
  DelayedTaskTimer& operator=(const DelayedTaskTimer&) = delete;

  // Posts the task with its delay truncated to whole milliseconds.
  void Schedule(DelayedTimerTask* aTask);
  void Abandon();
  DelayedTimerTask* Pending() const { return mPending.get(); }

 private:
  RefPtr<DelayedTimerTask> mPending;
};

}  // namespace base

#endif  // IPC_DUVUROVA_SRC_BASE_DELAYEDTASKTIMER_H_
