// The background-task interfaces: bqIBackgroundTasks ("@halvane/backgroundtasks;1") answers
// whether this process runs a task; bqIBackgroundTasksRunner ("@halvane/backgroundtasksrunner;1")
// starts detached task processes of this program; bqIBackgroundTasksManager
// ("@halvane/backgroundtasksmanager;1") runs a task by name. Main thread only.
#ifndef TOOLKIT_COMPONENTS_BACKGROUNDTASKS_BQIBACKGROUNDTASKS_H_
#define TOOLKIT_COMPONENTS_BACKGROUNDTASKS_BQIBACKGROUNDTASKS_H_

#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"
#include "toolkit/vre/bqICommandLine.h"

class bqIBackgroundTasks : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x353dccb8, 0xa863, 0x49e4, {0x94, 0x1b, 0x00, 0x73, 0x82, 0xea, 0xc1, 0x68}})
  virtual bqresult GetIsBackgroundTaskMode(bool* aResult) = 0;
  // The task name, each byte one unit; void without a task.
  virtual bqresult GetBackgroundTaskName(bqAString& aName) = 0;
  // A void name clears the task; any other replaces it, each unit narrowed to one byte.
  virtual bqresult OverrideBackgroundTaskNameForTesting(const bqAString& aName) = 0;

 protected:
  ~bqIBackgroundTasks() = default;
};

class bqIBackgroundTasksRunner : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x8cd92fce, 0x1ec3, 0x470a, {0xad, 0x09, 0xc0, 0xde, 0x9d, 0x98, 0x49, 0x7e}})
  // Starts "<this program> --backgroundtask <aTaskName> <aArgs...>" and does not wait for it.
  virtual bqresult RunInDetachedProcess(const bqACString& aTaskName,
                                        const bqTArray<bqCString>& aArgs) = 0;
  // The "removeDirectory" task with its four arguments; aMetricsId may be empty.
  virtual bqresult RemoveDirectoryInDetachedProcess(const bqACString& aParentDirPath,
                                                    const bqACString& aChildDirName,
                                                    const bqACString& aSecondsToWait,
                                                    const bqACString& aOtherFoldersSuffix,
                                                    const bqACString& aMetricsId) = 0;

 protected:
  ~bqIBackgroundTasksRunner() = default;
};

class bqIBackgroundTasksManager : public bqICommandLineHandler {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x4d48c536, 0xe16f, 0x4699, {0x8f, 0x9c, 0xad, 0xd4, 0xf2, 0x8f, 0x92, 0xf0}})
  virtual bqresult RunBackgroundTaskNamed(const bqAString& aTaskName,
                                          bqICommandLine* aCommandLine) = 0;

 protected:
  ~bqIBackgroundTasksManager() = default;
};

#endif  // TOOLKIT_COMPONENTS_BACKGROUNDTASKS_BQIBACKGROUNDTASKS_H_
