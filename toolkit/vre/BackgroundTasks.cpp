#include "toolkit/vre/BackgroundTasks.h"

#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"
#include "toolkit/vre/ProcessType.h"

namespace halvane {

namespace {

LazyLogModuleHandle sBackgroundTasksLog("BackgroundTasks");

BackgroundTasks* sSingleton = nullptr;

}  // namespace

void BackgroundTasks::Init(const std::optional<bqCString>& aTaskName) {
  HLV_RELEASE_ASSERT(VRE_IsParentProcess());
  HLV_RELEASE_ASSERT(!sSingleton, "BackgroundTasks singleton already initialized");
  sSingleton = new BackgroundTasks(aTaskName);
  if (aTaskName) {
    HLV_LOG(sBackgroundTasksLog, LogLevel::Info, "Created background task: %s", aTaskName->get());
  }
}

std::optional<bqCString> BackgroundTasks::GetTaskName() {
  if (!VRE_IsParentProcess() || !sSingleton) return std::nullopt;
  return sSingleton->mTaskName;
}

bool BackgroundTasks::InBackgroundTaskMode() { return GetTaskName().has_value(); }

void BackgroundTasks::Shutdown() {
  HLV_RELEASE_ASSERT(VRE_IsParentProcess());
  HLV_LOG(sBackgroundTasksLog, LogLevel::Info, "Shutdown");
  delete sSingleton;
  sSingleton = nullptr;
}

}  // namespace halvane
