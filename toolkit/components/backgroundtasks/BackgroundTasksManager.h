// The native background-tasks manager: the tasks this program runs without the script manager of
// the application archive. The start-up registers it under "@halvane/backgroundtasksmanager;1" at
// run time; the registry's script row stays for the manager that replaces it. Main thread only.
//
// Tasks: "removeDirectory", "not_ephemeral_profile" and "test-exit" wait "--test-sleep <ms>" when
// given and then quit with "--exit-code <n>" (0 by default); any other name quits with 2 after a
// line on standard error.
#ifndef TOOLKIT_COMPONENTS_BACKGROUNDTASKS_BACKGROUNDTASKSMANAGER_H_
#define TOOLKIT_COMPONENTS_BACKGROUNDTASKS_BACKGROUNDTASKSMANAGER_H_

#include "kelcom/containers/bqISupportsImpl.h"
#include "toolkit/components/backgroundtasks/bqIBackgroundTasks.h"

namespace halvane {

class BackgroundTasksManager final : public bqIBackgroundTasksManager {
 public:
  BQ_DECL_ISUPPORTS

  static bqresult Create(const bqIID& aIID, void** aResult);
  // Registers the factory under the manager's contract; a refusal leaves the contract to whatever
  // the registry has, which a task then does without.
  static void Register();

  // Tasks start from the run phase, not as a command-line handler.
  bqresult Handle(bqICommandLine* aCommandLine) override;
  bqresult GetHelpInfo(bqACString& aHelp) override;
  bqresult RunBackgroundTaskNamed(const bqAString& aTaskName,
                                  bqICommandLine* aCommandLine) override;

 private:
  ~BackgroundTasksManager() = default;
};

}  // namespace halvane

#endif  // TOOLKIT_COMPONENTS_BACKGROUNDTASKS_BACKGROUNDTASKSMANAGER_H_
