// Registering, reading and removing scheduled tasks through the Windows Task Scheduler, for
// script code of the application. Folder paths are Task Scheduler paths such as "\".
#ifndef TOOLKIT_COMPONENTS_TASKSCHEDULER_BQIWINTASKSCHEDULERSERVICE_H_
#define TOOLKIT_COMPONENTS_TASKSCHEDULER_BQIWINTASKSCHEDULERSERVICE_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

class bqIWinTaskSchedulerService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa8d36901, 0x0b6a, 0x4d5e, {0x8c, 0x41, 0x2f, 0x7e, 0x93, 0x1d, 0x5c, 0x28}})

  // Void strings stand for missing arguments and give BQ_ERROR_INVALID_ARG.
  virtual bqresult RegisterTask(const bqAString& aFolderPath, const bqAString& aTaskName,
                                const bqAString& aDefinitionXml, bool aUpdateExisting) = 0;
  // The call succeeds whenever the root folder opens; *aResult is the Task Scheduler's verdict.
  virtual bqresult ValidateTaskDefinition(const bqAString& aDefinitionXml, int32_t* aResult) = 0;
  virtual bqresult GetTaskXML(const bqAString& aFolderPath, const bqAString& aTaskName,
                              bqAString& aXml) = 0;
  virtual bqresult GetCurrentUserSid(bqAString& aSid) = 0;
  virtual bqresult DeleteTask(const bqAString& aFolderPath, const bqAString& aTaskName) = 0;
  virtual bqresult GetFolderTasks(const bqAString& aFolderPath, bqTArray<bqString>& aNames) = 0;
  virtual bqresult CreateFolder(const bqAString& aParentPath, const bqAString& aName) = 0;
  virtual bqresult DeleteFolder(const bqAString& aParentPath, const bqAString& aName) = 0;

 protected:
  ~bqIWinTaskSchedulerService() = default;
};

#define BQ_WINTASKSCHEDULERSERVICE_CONTRACTID "@halvane/win-task-scheduler-service;1"

#endif  // TOOLKIT_COMPONENTS_TASKSCHEDULER_BQIWINTASKSCHEDULERSERVICE_H_
