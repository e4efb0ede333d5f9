// The "events" trace: one line per dispatch ("DISP") and one pair around every run ("EXEC",
// then "DONE" or "INTERRUPTED"), all at level 1 so that any level of the module shows them.
#ifndef KELCOM_THREADS_EVENTTRACE_H_
#define KELCOM_THREADS_EVENTTRACE_H_

#include "kelcom/threads/bqIRunnable.h"

namespace halvane {

class EventTrace {
 public:
  static void LogDispatch(bqIRunnable* aRunnable);
};

// Brackets one run of a runnable; the scope's address ties its EXEC and DONE lines together.
class EventTraceScope {
 public:
  enum class WillRunAgain { No, Yes };

  EventTraceScope(bqIRunnable* aRunnable, WillRunAgain aWillRunAgain);
  ~EventTraceScope();
  EventTraceScope(const EventTraceScope&) = delete;
  EventTraceScope& operator=(const EventTraceScope&) = delete;

 private:
  const bool mWillRunAgain;
};

}  // namespace halvane

#endif  // KELCOM_THREADS_EVENTTRACE_H_
