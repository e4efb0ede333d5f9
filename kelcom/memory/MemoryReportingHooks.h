// The neighbours of memory reporting that are not part of this library: the process managers
// that own the child processes, the script bridge and the window's global object.
#ifndef KELCOM_MEMORY_MEMORYREPORTINGHOOKS_H_
#define KELCOM_MEMORY_MEMORYREPORTINGHOOKS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

class bqIDumpGCAndCCLogsCallback;

namespace halvane {

// The parent's handle of one child process that can report its memory.
class ReportingChildProcess {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  virtual bool IsAlive() = 0;
  // True when the request was sent; the child's reports come back through DeliverChildReport and
  // its end through FinishProcessReport, both with aGeneration.
  virtual bool SendRequestMemoryReport(uint32_t aGeneration, bool aAnonymize, bool aMinimize) = 0;

 protected:
  virtual ~ReportingChildProcess() = default;
};

struct MemoryReportingHooks {
  // Appends the children to ask, in the order they are collected (content processes, GPU,
  // remote data decoding, VR, then, unless registration is blocked, socket and utility
  // processes). Without process managers there are none, and a request covers this process.
  void (*collectChildProcesses)(bool aRegistrationBlocked,
                                bqTArray<RefPtr<ReportingChildProcess>>* aChildren);
  // The name of this content process ("" when it has none, and outside content processes).
  void (*contentProcessName)(bqACString* aName);
  // True when aObject is a script object wrapped for native code.
  bool (*isWrappedScriptObject)(bqISupports* aObject);
  // The global script object of a window; false when aWindow is not a window.
  bool (*windowGlobalScriptObject)(bqISupports* aWindow, void** aGlobal);
  // Asks every live content process to run a logged cycle collection into a new file log sink
  // (with the GC log) named with aIdentifier and that process's id; each process reports to
  // aCallback's OnDump and releases its reference when done. Without process managers there are
  // no content processes.
  void (*dumpContentProcessCollectorLogs)(const bqAString& aIdentifier, bool aDumpAllTraces,
                                          bqIDumpGCAndCCLogsCallback* aCallback);
};

Seam<MemoryReportingHooks>& MemoryReportingSeam();
inline const MemoryReportingHooks& GetMemoryReportingHooks() { return MemoryReportingSeam().Get(); }

}  // namespace halvane

#endif  // KELCOM_MEMORY_MEMORYREPORTINGHOOKS_H_
