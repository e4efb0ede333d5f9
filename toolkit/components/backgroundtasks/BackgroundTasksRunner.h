// Starts background tasks of this program in processes of their own, which nobody waits for:
// "@halvane/backgroundtasksrunner;1". Stateless; called on the main thread.
#ifndef TOOLKIT_COMPONENTS_BACKGROUNDTASKS_BACKGROUNDTASKSRUNNER_H_
#define TOOLKIT_COMPONENTS_BACKGROUNDTASKS_BACKGROUNDTASKSRUNNER_H_

#include "kelcom/containers/bqISupportsImpl.h"
#include "toolkit/components/backgroundtasks/bqIBackgroundTasks.h"

namespace halvane {

class BackgroundTasksRunner final : public bqIBackgroundTasksRunner {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  static bqresult Create(const bqIID& aIID, void** aResult);

  bqresult RunInDetachedProcess(const bqACString& aTaskName,
                                const bqTArray<bqCString>& aArgs) override;
  bqresult RemoveDirectoryInDetachedProcess(const bqACString& aParentDirPath,
                                            const bqACString& aChildDirName,
                                            const bqACString& aSecondsToWait,
                                            const bqACString& aOtherFoldersSuffix,
                                            const bqACString& aMetricsId) override;

  // The arguments of the "removeDirectory" task after its name.
  static bqTArray<bqCString> RemoveDirectoryArguments(const bqACString& aParentDirPath,
                                                      const bqACString& aChildDirName,
                                                      const bqACString& aSecondsToWait,
                                                      const bqACString& aOtherFoldersSuffix,
                                                      const bqACString& aMetricsId);
  // "<aProgram> --backgroundtask <aTaskName> <aArgs...>" as one Windows command line;
  // BQ_ERROR_FAILURE when it cannot be built.
  static bqresult DetachedCommandLine(const bqACString& aProgram, const bqACString& aTaskName,
                                      const bqTArray<bqCString>& aArgs, bqString& aLine);

 private:
  ~BackgroundTasksRunner() = default;
};

}  // namespace halvane

#endif  // TOOLKIT_COMPONENTS_BACKGROUNDTASKS_BACKGROUNDTASKSRUNNER_H_
