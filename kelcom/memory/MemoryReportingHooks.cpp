/*
 * Holds the table of hooks that memory reporting calls for its neighbours, and the defaults it
 * starts with. The defaults answer as if no neighbour existed: no children, an empty process name,
 * and false for both script questions.
 */
#include "kelcom/memory/MemoryReportingHooks.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane {

namespace {

void NoChildProcesses(bool, bqTArray<RefPtr<ReportingChildProcess>>*) {
  HLV_NOTE_MISSING_NEIGHBOUR("child-process memory reports (the process managers)");
}
void NoContentProcessName(bqACString* aName) { aName->Truncate(); }
bool NoScriptBridge(bqISupports*) { return false; }
// The global is left unwritten, so a caller may read it only after true.
bool NoWindows(bqISupports*, void**) { return false; }
void NoContentProcessLogs(const bqAString&, bool, bqIDumpGCAndCCLogsCallback*) {
  HLV_NOTE_MISSING_NEIGHBOUR("content-process collector logs (the process managers)");
}

constinit Seam<MemoryReportingHooks> sMemoryReportingSeam({
    .collectChildProcesses = NoChildProcesses,
    .contentProcessName = NoContentProcessName,
    .isWrappedScriptObject = NoScriptBridge,
    .windowGlobalScriptObject = NoWindows,
    .dumpContentProcessCollectorLogs = NoContentProcessLogs,
});

}  // namespace

Seam<MemoryReportingHooks>& MemoryReportingSeam() { return sMemoryReportingSeam; }

}  // namespace halvane
