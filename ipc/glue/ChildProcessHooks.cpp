/*
 * Defines the seam's default hooks, which answer as a process without crash reporter, telemetry or
 * crash service would: questions get false and notifications have no effect beyond, for some, a
 * note that the neighbour is missing. The choice of child program is the exception, computed by
 * ChildNeedsSeparateExecutable from the environment.
 */
#include "ipc/glue/ChildProcessHooks.h"

#include <stdlib.h>

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane::ipc {

namespace {

bool NoCrashReporting() { return false; }
bool NoCrashReportingArgs(std::vector<std::string>&, uint32_t, std::vector<HANDLE>&) {
  return false;
}
bool NoCrashHelper(uint32_t, uint32_t, HANDLE) { return false; }
bool SeparateExecutableFromEnvironment(int32_t aProcessType) {
  // The pointer is tested, not the text, so HLV_SEPARATE_CHILD_PROCESS=0 also turns
  // same-executable mode off.
  return ChildNeedsSeparateExecutable(aProcessType, !getenv("HLV_SEPARATE_CHILD_PROCESS"), false);
}
void NoLaunchTimeMetric(uint64_t) { HLV_NOTE_MISSING_NEIGHBOUR("the child launch time metric"); }
void NoLaunchFailureMetric(const char*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the child launch failure metric");
}
void NoLaunchErrorMetric(const char*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the child launch error metric");
}

bool NoChildMinidump(uint32_t, std::u16string*, std::vector<std::string>*) { return false; }
void NoExtraFile(const std::u16string&, const std::vector<std::string>&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the crash reporter's extra files");
}
bool NoOrphanedMinidump(uint32_t, int32_t, std::u16string*) { return false; }
void NoDumpFiles(const std::u16string&) {}
void NoChildCrashMetric(const char*) { HLV_NOTE_MISSING_NEIGHBOUR("the child crash metric"); }
bool NoCrashService(int32_t, int32_t, const std::u16string&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the crash service");
  return false;
}

// constinit has the table built before any dynamic initialiser runs, so static constructors
// elsewhere can already use it.
constinit halvane::Seam<ChildProcessHooks> sChildProcessSeam({
    .isCrashReportingOn = NoCrashReporting,
    .addCrashReportingArgs = NoCrashReportingArgs,
    .registerChildWithCrashHelper = NoCrashHelper,
    .childUsesSeparateExecutable = SeparateExecutableFromEnvironment,
    .recordLaunchTime = NoLaunchTimeMetric,
    .addLaunchFailure = NoLaunchFailureMetric,
    .addLaunchErrorKey = NoLaunchErrorMetric,
    .takeChildMinidump = NoChildMinidump,
    .finalizeOrphanedMinidump = NoOrphanedMinidump,
    .writeExtraFile = NoExtraFile,
    .deleteDumpFiles = NoDumpFiles,
    .addChildCrash = NoChildCrashMetric,
    .crashServiceAddCrash = NoCrashService,
});

}  // namespace

halvane::Seam<ChildProcessHooks>& ChildProcessSeam() { return sChildProcessSeam; }

// The tests run in order of strength. With the mode off the answer is true even if
// aAlwaysUseParentBinary is set; with it on, that flag overrides the type, so type 4 gives false
// with the flag and true without.
bool ChildNeedsSeparateExecutable(int32_t aProcessType, bool aSameExecutableMode,
                                  bool aAlwaysUseParentBinary) {
  if (!aSameExecutableMode) return true;
  if (aAlwaysUseParentBinary) return false;
  switch (aProcessType) {
    case 1:
    case 4:
    case 9:
      return true;
    default:
      return aProcessType < 0 || aProcessType > 11;
  }
}

}  // namespace halvane::ipc
