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
  return ChildNeedsSeparateExecutable(aProcessType, !getenv("HLV_SEPARATE_CHILD_PROCESS"), false);
}
void NoLaunchTimeMetric(uint64_t) { HLV_NOTE_MISSING_NEIGHBOUR("the child launch time metric"); }
void NoLaunchFailureMetric(const char*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the child launch failure metric");
}
void NoLaunchErrorMetric(const char*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the child launch error metric");
}

constinit halvane::Seam<ChildProcessHooks> sChildProcessSeam({
    .isCrashReportingOn = NoCrashReporting,
    .addCrashReportingArgs = NoCrashReportingArgs,
    .registerChildWithCrashHelper = NoCrashHelper,
    .childUsesSeparateExecutable = SeparateExecutableFromEnvironment,
    .recordLaunchTime = NoLaunchTimeMetric,
    .addLaunchFailure = NoLaunchFailureMetric,
    .addLaunchErrorKey = NoLaunchErrorMetric,
});

}  // namespace

halvane::Seam<ChildProcessHooks>& ChildProcessSeam() { return sChildProcessSeam; }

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
