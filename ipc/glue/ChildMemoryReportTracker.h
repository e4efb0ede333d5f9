// The parent's record of one child's part of a memory report: it hands the child's reports of its
// generation to the memory reporter manager and, when destroyed, tells the manager that the
// child's part ended, finished only when Finish was called with its generation. Main thread.
#ifndef IPC_GLUE_CHILDMEMORYREPORTTRACKER_H_
#define IPC_GLUE_CHILDMEMORYREPORTTRACKER_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"

namespace halvane {
class bqMemoryReporterManager;
}

namespace halvane::ipc {

class ChildMemoryReportTracker {
 public:
  explicit ChildMemoryReportTracker(uint32_t aGeneration);
  ~ChildMemoryReportTracker();
  ChildMemoryReportTracker(const ChildMemoryReportTracker&) = delete;
  ChildMemoryReportTracker& operator=(const ChildMemoryReportTracker&) = delete;

  uint32_t Generation() const { return mGeneration; }
  // False (and nothing delivered) for a report of another generation.
  bool Deliver(uint32_t aGeneration, const bqCString& aProcess, const bqCString& aPath,
               int32_t aKind, int32_t aUnits, int64_t aAmount, const bqCString& aDescription);
  void Finish(uint32_t aGeneration);

 private:
  uint32_t mGeneration;
  bool mFinished = false;
  // Null when the process has no memory reporter manager.
  RefPtr<bqMemoryReporterManager> mManager;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_CHILDMEMORYREPORTTRACKER_H_
