// Delayed dispatch for event targets: the runnable is wrapped and dispatched at once, and runs
// when the wrapper finds its delay elapsed or when its one-shot timer fires, whichever comes
// first; if the target shuts down first it never runs.
#ifndef KELCOM_THREADS_DELAYEDRUNNABLE_H_
#define KELCOM_THREADS_DELAYEDRUNNABLE_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/TimerHooks.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/TimeStamp.h"

namespace halvane {

class DelayedRunnable final : public RunnableBase, public bqITimerCallback, public ShutdownTask {
 public:
  DelayedRunnable(bqIEventTarget* aTarget, RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return RunnableBase::AddRef(); }
  uint32_t Release() override { return RunnableBase::Release(); }

  // Registers with the target and arms the timer.
  bqresult Init();
  bqresult Run() override;
  bqresult Notify(bqITimer* aTimer) override;
  void TargetShutdown() override;

  // The generic delayed dispatch of event targets: wrap, Init, dispatch to aTarget.
  static bqresult DispatchDelayed(bqIEventTarget* aTarget, RefPtr<bqIRunnable>&& aRunnable,
                                  uint32_t aDelayMs);

 private:
  ~DelayedRunnable() override = default;

  const RefPtr<bqIEventTarget> mTarget;
  const TimeStamp mDelayedFrom;
  const uint32_t mDelay;
  detail::MutexImpl mLock;  // guards mWrapped and mTimer
  RefPtr<bqIRunnable> mWrapped;
  RefPtr<bqITimer> mTimer;
};

}  // namespace halvane

#endif  // KELCOM_THREADS_DELAYEDRUNNABLE_H_
