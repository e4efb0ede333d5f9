/*
 * Starts a named thread for the first task and ends it again after an idle timeout. Dispatch
 * counts a task once it is queued; TaskDone counts it back, and at zero arms a timer that carries
 * the current generation. When the timer fires, the thread ends only if no dispatch has come
 * since, so a task sent meanwhile keeps it alive.
 */
#include "vazazar/protocol/resource/IdleShutdownThread.h"

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::net {
namespace {
halvane::LazyLogModuleHandle sIdleThreadLog("IdleShutdownThread");
}  // namespace

bqresult IdleShutdownThread::Dispatch(RefPtr<bqIRunnable>&& aTask) {
  if (!mThread) {
    BQ_TRY(BQ_NewNamedThread(mName, getter_AddRefs(mThread)));
  }
  ++mGeneration;
  const bqresult rv = mThread->Dispatch(std::move(aTask), 0);
  if (BQ_SUCCEEDED(rv)) {
    ++mTasksInFlight;
  }
  return rv;
}

void IdleShutdownThread::TaskDone() {
  if (mTasksInFlight == 0 || --mTasksInFlight > 0) {
    return;
  }
  RefPtr<IdleShutdownThread> self(this);
  const uint64_t generation = mGeneration;
  if (BQ_FAILED(DelayedDispatchToCurrentThread(
          NewRunnableFunction("IdleShutdownThread::ShutdownIfStillIdle",
                              [self, generation] { self->ShutdownIfStillIdle(generation); }),
          mIdleTimeoutMs))) {
    // Without timers the thread stays until teardown; it costs a parked thread, nothing more.
    HLV_LOG(sIdleThreadLog, halvane::LogLevel::Debug, "%s: no idle timer, the thread stays",
            mName.get());
  }
}

void IdleShutdownThread::ShutdownIfStillIdle(uint64_t aGeneration) {
  if (aGeneration == mGeneration && mTasksInFlight == 0) {
    Shutdown();
  }
}

void IdleShutdownThread::Shutdown() {
  // Emptying mThread first makes IsRunning false at once and lets a Dispatch made during the
  // shutdown start a new thread.
  if (RefPtr<bqIThread> thread = std::move(mThread)) {
    (void)thread->Shutdown();  // an idle thread; one already gone is fine
  }
}

}  // namespace halvane::net
