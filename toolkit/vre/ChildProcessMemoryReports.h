// The child processes that a memory report covers, as the process managers of the browser know
// them. Of those managers only the utility process manager is in the tree; content, GPU, remote
// data decoding, VR and socket processes come with their managers.
#ifndef TOOLKIT_VRE_CHILDPROCESSMEMORYREPORTS_H_
#define TOOLKIT_VRE_CHILDPROCESSMEMORYREPORTS_H_

#include "kelcom/containers/bqTArray.h"
#include "kelcom/memory/MemoryReportingHooks.h"

namespace halvane::vre {

// Appends the reporting handles of the child processes (unless registration is blocked, the live
// utility processes) to aChildren.
void CollectChildProcessesForMemoryReports(bool aRegistrationBlocked,
                                           bqTArray<RefPtr<ReportingChildProcess>>* aChildren);

// Makes the memory reporter manager ask the child processes, and puts its default back.
void InstallChildProcessMemoryReports();
void RemoveChildProcessMemoryReports();

}  // namespace halvane::vre

#endif  // TOOLKIT_VRE_CHILDPROCESSMEMORYREPORTS_H_
