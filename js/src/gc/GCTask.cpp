/*
 * Runs a collector task either on a helper thread or on the calling thread and tracks it through
 * one state word guarded by the helper-thread lock. A started task goes from Dispatched to Running
 * to Finished, and join() brings it back to Idle. The lock is dropped while the body runs, so
 * bodies may take other locks. The chunk allocation task adds a cancel flag that its body polls.
 */
#include "js/src/gc/GCTask.h"

#include "js/src/gc/Heap.h"
#include "platform/hlvglue/TimeStamp.h"

namespace js::gc {

GCParallelTask::~GCParallelTask() {
  // A task is never destroyed while a helper thread may still run it.
  AutoLockHelperThreadState lock;
  HLV_RELEASE_ASSERT(mState == State::Idle || mState == State::Finished);
}

GCParallelTask::State GCParallelTask::state() const {
  AutoLockHelperThreadState lock;
  return mState;
}

bool GCParallelTask::isIdle() const { return state() == State::Idle; }

bool GCParallelTask::isRunning() const {
  State s = state();
  return s == State::Running || s == State::Handed;
}

// Dispatched is set before submitTask() because a queued task must already show that state to
// join(). When the submission fails, the state is overwritten with Running and the body runs here.
void GCParallelTask::start() {
  AutoLockHelperThreadState lock;
  HLV_RELEASE_ASSERT(mState == State::Idle || mState == State::Finished);
  HelperThreadState* helpers = HelperThreadStateOrNull();
  if (helpers && helpers->isReady() && !helpers->isTerminating()) {
    mState = State::Dispatched;
    if (helpers->submitTask(this, lock)) {
      return;
    }
  }
  // No helper thread can take it: the body runs here, as when extra threads may not be used.
  mState = State::Running;
  {
    HelperLockRelease unlocked(lock);
    runTask();
  }
  mState = State::Finished;
  mDone.notify_all();
}

void GCParallelTask::runTask() {
  halvane::TimeStamp begin = halvane::TimeStamp::Now();
  run();
  int64_t elapsed = halvane::TimeStamp::Now() - begin;
  mDuration = elapsed < 0 ? 0 : elapsed;
}

void GCParallelTask::runHelperThreadTask(AutoLockHelperThreadState& aLock) {
  mState = State::Running;
  {
    HelperLockRelease unlocked(aLock);
    runTask();
  }
  mState = State::Finished;
  mDone.notify_all();
}

// A task found in the queue is erased from it, so no helper can pick it up, and then runs here.
// One that a helper already holds is waited for instead. Both ways end in Idle.
void GCParallelTask::join() {
  AutoLockHelperThreadState lock;
  if (mState == State::Dispatched) {
    // Still queued: take it back and run it here rather than wait for a free thread.
    HelperThreadState* helpers = HelperThreadStateOrNull();
    auto& list = helpers->worklist(HelperTaskKind::GCParallel);
    for (size_t i = 0; i < list.Length(); ++i) {
      if (list[i] == this) {
        list.Erase(i);
        mState = State::Running;
        {
          HelperLockRelease unlocked(lock);
          runTask();
        }
        mState = State::Finished;
        break;
      }
    }
  }
  while (mState != State::Idle && mState != State::Finished) {
    mDone.wait(HelperThreadLock());
  }
  mState = State::Idle;
}

// Leaves the task Idle rather than Finished, so no join() is needed afterwards.
void GCParallelTask::runFromCurrentThread() {
  {
    AutoLockHelperThreadState lock;
    HLV_RELEASE_ASSERT(mState == State::Idle || mState == State::Finished);
    mState = State::Running;
  }
  runTask();
  AutoLockHelperThreadState lock;
  mState = State::Idle;
}

void BackgroundChunkAllocTask::cancelAndJoin() {
  mCancel.store(true, std::memory_order_relaxed);
  join();
  // Cleared only after the join; otherwise the next start would see the old cancel request and
  // allocate nothing.
  mCancel.store(false, std::memory_order_relaxed);
}

void BackgroundChunkAllocTask::run() { gc()->allocateBackgroundChunks(mCancel); }

}  // namespace js::gc
