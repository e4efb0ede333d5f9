/*
 * Supplies the memory reporting hooks with a function that lists the live utility processes.
 * Install and Remove each copy the current hook table, change that one entry and install the copy,
 * so hooks set by others stay in place.
 */
#include "toolkit/vre/ChildProcessMemoryReports.h"

#include "ipc/glue/UtilityProcessManager.h"
#include "ipc/glue/UtilityProcessParent.h"
#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane::vre {

void CollectChildProcessesForMemoryReports(bool aRegistrationBlocked,
                                           bqTArray<RefPtr<ReportingChildProcess>>* aChildren) {
  HLV_NOTE_MISSING_NEIGHBOUR("content, GPU, data-decoding, VR and socket process memory reports");
  if (aRegistrationBlocked) return;
  // GetIfExists avoids starting a manager just for a report; without one, nothing is appended.
  RefPtr<ipc::UtilityProcessManager> upm = ipc::UtilityProcessManager::GetIfExists();
  if (!upm) return;
  for (RefPtr<ipc::UtilityProcessParent>& parent : upm->AllParentActors()) {
    RefPtr<ipc::UtilityProcessMemoryReporter> reporter =
        ipc::UtilityProcessManager::MemoryReporterFor(std::move(parent));
    aChildren->AppendElement(RefPtr<ReportingChildProcess>(reporter.get()));
  }
}

void InstallChildProcessMemoryReports() {
  MemoryReportingHooks hooks = GetMemoryReportingHooks();
  hooks.collectChildProcesses = CollectChildProcessesForMemoryReports;
  MemoryReportingSeam().Install(hooks);
}

void RemoveChildProcessMemoryReports() {
  MemoryReportingHooks hooks = GetMemoryReportingHooks();
  // Restores the seam's default, not whatever hook was there before the install.
  hooks.collectChildProcesses = MemoryReportingSeam().Defaults().collectChildProcesses;
  MemoryReportingSeam().Install(hooks);
}

}  // namespace halvane::vre
