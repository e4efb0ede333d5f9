// Event targets: where runnables are posted. Threads, their queues' sinks, task queues and pools
// implement bqIEventTarget; callers test the serving thread with the non-virtual
// IsOnCurrentThread() and hand runnables over with Dispatch().
#ifndef KELCOM_THREADS_BQIEVENTTARGET_H_
#define KELCOM_THREADS_BQIEVENTTARGET_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/threads/bqIRunnable.h"
#include "platform/wardlock3/kerntime.h"

// Told when the target it is registered with shuts down. The list link lets targets keep their
// tasks in intrusive lists; a link that points to itself means the task is in no list.
class ShutdownTask : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xb08647aa, 0xcfb5, 0x4630, {0x8e, 0x26, 0x9a, 0xbe, 0xb3, 0x3f, 0x08, 0x40}})
  virtual void TargetShutdown() = 0;

  bool IsInList() const { return mNext != this; }
  ShutdownTask* mNext = this;
  ShutdownTask* mPrev = this;
  bool mIsSentinel = false;
};

class bqIEventTarget : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa03b8b63, 0xaf8b, 0x4164, {0xb0, 0xe5, 0xc4, 0x1e, 0x8b, 0x2b, 0x7c, 0xfa}})

  static constexpr uint32_t DISPATCH_NORMAL = 0;
  static constexpr uint32_t DISPATCH_AT_END = 2;
  static constexpr uint32_t DISPATCH_EVENT_MAY_BLOCK = 4;
  static constexpr uint32_t DISPATCH_IGNORE_BLOCK_DISPATCH = 8;
  // The caller handles refusal: a refused runnable is released.
  static constexpr uint32_t DISPATCH_FALLIBLE = 16;

  static constexpr uint32_t SUPPORTS_BASE = 0;
  static constexpr uint32_t SUPPORTS_SHUTDOWN_TASKS = 1;
  static constexpr uint32_t SUPPORTS_SHUTDOWN_TASK_DISPATCH = 2;
  static constexpr uint32_t SUPPORTS_PRIORITIZATION = 4;

  virtual bqresult IsOnCurrentThread(bool* aResult) = 0;
  // Asked only when no single thread serves the target.
  virtual bool IsOnCurrentThreadInfallible() = 0;
  // Takes the reference in aRunnable. A refused runnable is released only with
  // DISPATCH_FALLIBLE; otherwise its reference is abandoned and it is never destroyed.
  virtual bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) = 0;
  // The script-facing form: adds a reference, then behaves as Dispatch.
  virtual bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) = 0;
  virtual bqresult DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs) = 0;
  virtual bqresult RegisterShutdownTask(ShutdownTask* aTask) = 0;
  virtual bqresult UnregisterShutdownTask(ShutdownTask* aTask) = 0;
  virtual uint32_t GetFeatures() = 0;

  // The test every caller uses: the serving thread when there is one, else the object's own.
  bool IsOnCurrentThread() {
    KTThread* thread = mThread.load(std::memory_order_relaxed);
    if (thread) {
      return thread == KT_GetCurrentThread();
    }
    return IsOnCurrentThreadInfallible();
  }

  // The thread that serves the target, or null when no single thread does; written once by
  // that thread before others learn of the target.
  std::atomic<KTThread*> mThread{nullptr};

 protected:
  ~bqIEventTarget() = default;
};

// Runnables run one at a time, in dispatch order.
class bqISerialEventTarget : public bqIEventTarget {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x9f982380, 0x24b4, 0x49f3, {0x88, 0xf6, 0x45, 0xe2, 0x95, 0x20, 0x36, 0xc7}})
};

// Runnables queued by the running task of a target, run when that task returns.
class DirectTaskTarget : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xe05bf0fe, 0x94b7, 0x4e28, {0x84, 0x62, 0xa8, 0x36, 0x8d, 0xa9, 0xc1, 0x36}})
  virtual bqresult QueueDirectTask(RefPtr<bqIRunnable>&& aRunnable) = 0;
  virtual bqresult RunDirectTasks() = 0;
  virtual bqresult HasDirectTasks(bool* aResult) = 0;
};

#endif  // KELCOM_THREADS_BQIEVENTTARGET_H_
