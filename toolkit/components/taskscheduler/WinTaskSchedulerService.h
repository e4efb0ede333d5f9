// The Windows Task Scheduler service ("@halvane/win-task-scheduler-service;1"): stateless, it
// connects to the Task Scheduler afresh on every call, on the calling thread (which must have
// COM initialised).
#ifndef TOOLKIT_COMPONENTS_TASKSCHEDULER_WINTASKSCHEDULERSERVICE_H_
#define TOOLKIT_COMPONENTS_TASKSCHEDULER_WINTASKSCHEDULERSERVICE_H_

#include "kelcom/containers/bqISupportsImpl.h"
#include "toolkit/components/taskscheduler/bqIWinTaskSchedulerService.h"

namespace halvane {

class WinTaskSchedulerService final : public bqIWinTaskSchedulerService {
 public:
  BQ_DECL_ISUPPORTS

  // The component constructor of the static table.
  static bqresult Create(const bqIID& aIID, void** aResult);

  bqresult RegisterTask(const bqAString& aFolderPath, const bqAString& aTaskName,
                        const bqAString& aDefinitionXml, bool aUpdateExisting) override;
  bqresult ValidateTaskDefinition(const bqAString& aDefinitionXml, int32_t* aResult) override;
  bqresult GetTaskXML(const bqAString& aFolderPath, const bqAString& aTaskName,
                      bqAString& aXml) override;
  bqresult GetCurrentUserSid(bqAString& aSid) override;
  bqresult DeleteTask(const bqAString& aFolderPath, const bqAString& aTaskName) override;
  bqresult GetFolderTasks(const bqAString& aFolderPath, bqTArray<bqString>& aNames) override;
  bqresult CreateFolder(const bqAString& aParentPath, const bqAString& aName) override;
  bqresult DeleteFolder(const bqAString& aParentPath, const bqAString& aName) override;

 private:
  ~WinTaskSchedulerService() = default;
};

}  // namespace halvane

#endif  // TOOLKIT_COMPONENTS_TASKSCHEDULER_WINTASKSCHEDULERSERVICE_H_
