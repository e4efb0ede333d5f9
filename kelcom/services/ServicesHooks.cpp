#include "kelcom/services/ServicesHooks.h"

#include <deque>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqIRunnable.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/ProcessTypeNames.h"

namespace halvane {

namespace {

// Until the thread manager installs its own, the main thread's queue is a plain list that the
// main thread drains when it is asked to run its pending events.
struct FallbackMainQueue {
  detail::MutexImpl mLock;  // guards mEvents
  std::deque<RefPtr<bqIRunnable>> mEvents;
};

FallbackMainQueue& MainQueue() {
  static FallbackMainQueue* sQueue = new FallbackMainQueue();  // outlives every static user
  return *sQueue;
}

bool FallbackDispatch(bqIRunnable* aRunnable) {
  FallbackMainQueue& queue = MainQueue();
  detail::MutexAutoLock lock(queue.mLock);
  queue.mEvents.emplace_back(aRunnable);
  return true;
}

bool FallbackProcessNextEvent(bool) {
  if (!BQ_IsMainThread()) {
    return false;
  }
  FallbackMainQueue& queue = MainQueue();
  RefPtr<bqIRunnable> event;
  {
    halvane::detail::MutexAutoLock lock(queue.mLock);
    if (queue.mEvents.empty()) {
      return false;
    }
    event = std::move(queue.mEvents.front());
    queue.mEvents.pop_front();
  }
  // An event's failure is its own; the caller goes on with the next.
  (void)event->Run();
  return true;
}

void FallbackProcessPendingEvents() {
  while (FallbackProcessNextEvent(false)) {
  }
}

bool FallbackHasCurrentThread() { return BQ_IsMainThread(); }

// The type the launcher recorded for this process in the support library.
uint32_t RecordedProcessType() { return uint32_t(VRE_CurrentProcessType()); }
bool AlwaysSafeToRunScript() { return true; }
void RunScriptRunnerNow(bqIRunnable* aRunnable) {
  RefPtr<bqIRunnable> runnable(aRunnable);
  // An event's failure is its own; the caller goes on with the next.
  (void)runnable->Run();
}
void NoGrayMarks(bqISupports*) {}

void LogWarningAsPlainMessage(const char* aMessage, const char*) {
  bqCOMPtr<bqIConsoleService> console = services::GetConsoleService();
  if (!console) {
    return;
  }
  bqString text;
  text.AssignNarrowText(aMessage);
  // A message the console refuses has nowhere else to go.
  (void)console->LogStringMessage(text.get());
}

bqresult NoContentProcesses(bqIScriptError*) { return BQ_ERROR_NOT_AVAILABLE; }
bqresult NoMemoryReporterManager(bqIMemoryReporter*) { return BQ_ERROR_NOT_AVAILABLE; }

constinit Seam<MainThreadEventHooks> sMainThreadEventSeam({
    .dispatchToMainThread = FallbackDispatch,
    .hasCurrentThread = FallbackHasCurrentThread,
    .processPendingEvents = FallbackProcessPendingEvents,
    .processNextEvent = FallbackProcessNextEvent,
});

constinit Seam<ServicesHooks> sServicesSeam({
    .currentProcessType = RecordedProcessType,
    .isSafeToRunScript = AlwaysSafeToRunScript,
    .addScriptRunner = RunScriptRunnerNow,
    .unmarkGrayWrapper = NoGrayMarks,
    .logScriptWarning = LogWarningAsPlainMessage,
    .forwardScriptErrorToContent = NoContentProcesses,
    .addWeakMemoryReporter = NoMemoryReporterManager,
    .removeWeakMemoryReporter = NoMemoryReporterManager,
    .addStrongMemoryReporter = NoMemoryReporterManager,
});

}  // namespace

Seam<MainThreadEventHooks>& MainThreadEventSeam() { return sMainThreadEventSeam; }
Seam<ServicesHooks>& ServicesSeam() { return sServicesSeam; }

bool DispatchToMainThreadQueue(bqIRunnable* aRunnable) {
  return GetMainThreadEventHooks().dispatchToMainThread(aRunnable);
}

void ProcessPendingMainThreadEvents() { GetMainThreadEventHooks().processPendingEvents(); }

}  // namespace halvane
