// A named thread that exists only while it has work: the first dispatch starts it, and once
// every dispatched task has reported back and the thread has then been idle for the timeout it
// is shut down; the next dispatch starts a fresh one. Used on one thread (the one that
// dispatches and receives the completions, the main thread for the extension archive opener);
// the idle timeout runs on that thread's timers.
#ifndef VAZAZAR_PROTOCOL_RESOURCE_IDLESHUTDOWNTHREAD_H_
#define VAZAZAR_PROTOCOL_RESOURCE_IDLESHUTDOWNTHREAD_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/bqIRunnable.h"
#include "kelcom/threads/bqThread.h"

namespace halvane::net {

class IdleShutdownThread final {
 public:
  IdleShutdownThread(const char* aName, uint32_t aIdleTimeoutMs)
      : mName(aName), mIdleTimeoutMs(aIdleTimeoutMs) {}

  void AddRef() { ++mRefCnt; }
  void Release() {
    if (--mRefCnt == 0) {
      delete this;
    }
  }

  // Runs aTask on the thread, starting it when needed. Every successful dispatch is matched by
  // one TaskDone once the task's answer is back on the owning thread.
  bqresult Dispatch(RefPtr<bqIRunnable>&& aTask);
  void TaskDone();
  // Ends the thread now (teardown); later dispatches start a new one.
  void Shutdown();

  bool IsRunning() const { return bool(mThread); }

 private:
  ~IdleShutdownThread() { Shutdown(); }
  void ShutdownIfStillIdle(uint64_t aGeneration);

  // Atomic: a completion that never made it back may drop its reference on the thread.
  std::atomic<uint32_t> mRefCnt{0};
  const bqCString mName;
  const uint32_t mIdleTimeoutMs;
  RefPtr<bqIThread> mThread;
  uint32_t mTasksInFlight = 0;
  // Bumped by every dispatch, so an idle check armed before it finds the thread busy again.
  uint64_t mGeneration = 0;
};

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_RESOURCE_IDLESHUTDOWNTHREAD_H_
