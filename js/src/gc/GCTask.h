// Work the collector runs on the engine's helper threads, or inline on the calling thread when
// extra threads may not be used: GCParallelTask (state machine, start, join, cancel) and the
// background chunk allocation that keeps the empty-chunk pool stocked. Tasks are started and
// joined on the main thread; their bodies run without the helper-thread lock.
#ifndef JS_SRC_GC_GCTASK_H_
#define JS_SRC_GC_GCTASK_H_

#include <stdint.h>

#include <atomic>

#include "js/src/vm/HelperThreads.h"
#include "platform/hlvglue/Locks.h"

namespace js::gc {

class GCRuntime;

class GCParallelTask : public HelperTask {
 public:
  enum class State : uint32_t { Idle = 0, Dispatched = 1, Handed = 2, Running = 3, Finished = 4 };
  static constexpr uint8_t kNoPhase = 66;

  explicit GCParallelTask(GCRuntime* aGC, uint8_t aPhase = kNoPhase) : mGC(aGC), mPhase(aPhase) {}
  ~GCParallelTask() override;

  // Queues the task on a helper thread, or runs it here when no helper thread can take it.
  void start();
  // Waits until the task has run (running it here when it was never handed to a thread).
  void join();
  void runFromCurrentThread();
  bool isIdle() const;
  bool isRunning() const;
  State state() const;
  int64_t durationTicks() const { return mDuration; }

  // HelperTask.
  void runHelperThreadTask(AutoLockHelperThreadState& aLock) override;
  HelperTaskKind kind() const override { return HelperTaskKind::GCParallel; }
  const char* name() const override { return "GCParallelTask"; }

 protected:
  virtual void run() = 0;
  GCRuntime* gc() const { return mGC; }

 private:
  void runTask();

  GCRuntime* mGC;
  uint8_t mPhase;
  // Guarded by the helper-thread lock.
  State mState = State::Idle;
  int64_t mDuration = 0;
  halvane::detail::ConditionVariableImpl mDone;
};

class BackgroundChunkAllocTask : public GCParallelTask {
 public:
  explicit BackgroundChunkAllocTask(GCRuntime* aGC) : GCParallelTask(aGC) {}
  void cancelAndJoin();

 protected:
  void run() override;

 private:
  std::atomic<bool> mCancel{false};
};

}  // namespace js::gc

#endif  // JS_SRC_GC_GCTASK_H_
