// Serial event targets layered on another target. A ThrottledQueue lets one of its runnables run
// per turn of its base target (normally the main thread), so that however many it holds, the
// base target's other events keep running between them; it can be paused. A
// BufferingEventTarget holds runnables, in order, until its owner attaches the real target, then
// forwards.
#ifndef KELCOM_TASKS_THROTTLEDQUEUE_H_
#define KELCOM_TASKS_THROTTLEDQUEUE_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"

namespace halvane {

class ThrottledQueueState;

class ThrottledQueue final : public bqISerialEventTarget {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x8f3cf7dc, 0xfc14, 0x4ad5, {0x9f, 0xd5, 0xdb, 0x79, 0xbc, 0xe6, 0xd5, 0x08}})

  // aName is not copied; aPriority is the runner's bqIRunnablePriority value.
  static RefPtr<ThrottledQueue> Create(bqIEventTarget* aBaseTarget, const char* aName,
                                       uint32_t aPriority);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  using bqIEventTarget::IsOnCurrentThread;
  bqresult IsOnCurrentThread(bool* aResult) override;
  bool IsOnCurrentThreadInfallible() override;
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) override;
  bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) override;
  bqresult DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs) override;
  bqresult RegisterShutdownTask(ShutdownTask* aTask) override;
  bqresult UnregisterShutdownTask(ShutdownTask* aTask) override;
  uint32_t GetFeatures() override;

  bool IsEmpty();
  uint32_t Length();
  // Removes the oldest waiting runnable, bypassing the runner; null when there is none.
  RefPtr<bqIRunnable> GetEvent();
  // Blocks while a runner is out or the queue is paused; not on the base target's thread.
  void AwaitIdle();
  bqresult SetPaused(bool aPaused);
  bool IsPaused();

 private:
  explicit ThrottledQueue(RefPtr<ThrottledQueueState>&& aState);
  ~ThrottledQueue();

  RefPtr<ThrottledQueueState> mState;
  std::atomic<uint64_t> mRefCnt{0};
};

class BufferingEventTarget final : public bqIEventTarget {
 public:
  BufferingEventTarget() = default;

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  using bqIEventTarget::IsOnCurrentThread;
  bqresult IsOnCurrentThread(bool* aResult) override;
  bool IsOnCurrentThreadInfallible() override;
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) override;
  bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) override;
  bqresult DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs) override;
  bqresult RegisterShutdownTask(ShutdownTask* aTask) override;
  bqresult UnregisterShutdownTask(ShutdownTask* aTask) override;
  uint32_t GetFeatures() override;

  // Flushes the held runnables to aTarget in order and forwards from then on. Once only.
  bqresult SetTarget(bqIEventTarget* aTarget);

 private:
  struct Pending {
    RefPtr<bqIRunnable> mRunnable;
    uint32_t mFlags = 0;
  };
  ~BufferingEventTarget();

  std::atomic<uint64_t> mRefCnt{0};
  detail::MutexImpl mLock;  // guards mTarget and mPending
  RefPtr<bqIEventTarget> mTarget;
  bqTArray<Pending> mPending;
};

}  // namespace halvane

#endif  // KELCOM_TASKS_THROTTLEDQUEUE_H_
