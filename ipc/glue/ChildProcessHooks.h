// What the child-process host and launcher need of neighbours above the IPC layer: the crash
// reporter (whether it is on, the arguments and handle a child needs to reach the crash helper,
// the registration of a launched child), the telemetry of launches, and the start-up code's
// choice of the program a child starts from. One seam (see kelcom/base/Seam.h); the real
// neighbours are installed by kelcom/build/NeighbourWiring.cpp.
#ifndef IPC_GLUE_CHILDPROCESSHOOKS_H_
#define IPC_GLUE_CHILDPROCESSHOOKS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "platform/win/wintypes.h"

namespace halvane::ipc {

struct ChildProcessHooks {
  // Whether crash reporting is on in this process; false without a crash reporter.
  bool (*isCrashReportingOn)();
  // Appends the crash-reporting arguments of child aChildId to aArgs and the handle the child
  // inherits to aInherited; false (nothing added) without a crash helper.
  bool (*addCrashReportingArgs)(std::vector<std::string>& aArgs, uint32_t aChildId,
                                std::vector<HANDLE>& aInherited);
  // Tells the crash helper of a launched child; false without one.
  bool (*registerChildWithCrashHelper)(uint32_t aChildId, uint32_t aChildPid, HANDLE aProcess);
  // Whether children of the type start from the separate child program rather than this one.
  // Without the start-up code: only when "HLV_SEPARATE_CHILD_PROCESS" exists, or for the types
  // that always need the separate program (1, 4, 9 and those above 11).
  bool (*childUsesSeparateExecutable)(int32_t aProcessType);
  // Telemetry: the time a launch took, in microseconds; one more failed launch of a type; one
  // more failed launch under a failure key. Dropped (noted once) without telemetry.
  void (*recordLaunchTime)(uint64_t aMicroseconds);
  void (*addLaunchFailure)(const char* aProcessTypeName);
  void (*addLaunchErrorKey)(const char* aKey);

  // Crash reports of children. The minidump the crash reporter took of child aChildId, with its
  // annotation table (kChildAnnotationCount entries by annotation number); false when there is
  // none, which is always so without a crash reporter.
  bool (*takeChildMinidump)(uint32_t aChildId, std::u16string* aMinidumpPath,
                            std::vector<std::string>* aAnnotations);
  // A minidump of the ended process aPid that no crash-report holder claimed, completed as a
  // crash of aProcessType; aDumpId receives its id. False when there is none, which is always so
  // without a crash reporter.
  bool (*finalizeOrphanedMinidump)(uint32_t aPid, int32_t aProcessType, std::u16string* aDumpId);
  // Writes the table as the ".extra" data of the dump; deletes a dump's files (the minidump,
  // its extra data and its "browser" companion).
  void (*writeExtraFile)(const std::u16string& aDumpId, const std::vector<std::string>& aTable);
  void (*deleteDumpFiles)(const std::u16string& aDumpId);
  // Telemetry: one more crash of a child under the label of its type.
  void (*addChildCrash)(const char* aLabel);
  // Hands a crash to the crash service ("@halvane/crashservice;1"); false when the service is
  // not available.
  bool (*crashServiceAddCrash)(int32_t aProcessType, int32_t aCrashType,
                               const std::u16string& aDumpId);
};

// The size of a crash annotation table, and the two numbers the child-crash holder fills.
constexpr uint32_t kChildAnnotationCount = 192;
constexpr uint32_t kProcessTypeAnnotation = 133;
constexpr uint32_t kStartupTimeAnnotation = 155;

halvane::Seam<ChildProcessHooks>& ChildProcessSeam();
inline const ChildProcessHooks& GetChildProcessHooks() { return ChildProcessSeam().Get(); }

// The rule of childUsesSeparateExecutable's default with the same-executable mode given: the
// start-up code applies it with its own mode and preference.
bool ChildNeedsSeparateExecutable(int32_t aProcessType, bool aSameExecutableMode,
                                  bool aAlwaysUseParentBinary);

}  // namespace halvane::ipc

#endif  // IPC_GLUE_CHILDPROCESSHOOKS_H_
