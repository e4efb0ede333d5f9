/*
 * Writes pointer-only trace lines for runnables: the start of a run logs runnable and scope
 * together, its end the scope alone.
 */
#include "kelcom/threads/EventTrace.h"

#include "kelcom/diagnostics/Logging.h"

namespace halvane {

namespace {
LazyLogModuleHandle sEventsLog("events");
constexpr LogLevel kTraceLevel = LogLevel::Error;
}  // namespace

void EventTrace::LogDispatch(bqIRunnable* aRunnable) {
  HLV_LOG(sEventsLog, kTraceLevel, "DISP %p", static_cast<void*>(aRunnable));
}

EventTraceScope::EventTraceScope(bqIRunnable* aRunnable, WillRunAgain aWillRunAgain)
    : mWillRunAgain(aWillRunAgain == WillRunAgain::Yes) {
  HLV_LOG(sEventsLog, kTraceLevel, "EXEC %p %p", static_cast<void*>(aRunnable),
          static_cast<void*>(this));
}

// The scope keeps no pointer to the runnable, which may be gone by now. Scope addresses get
// reused, so an end line belongs to the nearest earlier EXEC with its address.
EventTraceScope::~EventTraceScope() {
  if (mWillRunAgain) {
    HLV_LOG(sEventsLog, kTraceLevel, "INTERRUPTED %p", static_cast<void*>(this));
  } else {
    HLV_LOG(sEventsLog, kTraceLevel, "DONE %p", static_cast<void*>(this));
  }
}

}  // namespace halvane
