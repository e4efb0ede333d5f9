// bqUpdateProcessor: the update service's native helper while the browser runs. processUpdate
// stages a downloaded update on the thread "UpdateProcessor" by running the updater without a
// restart; once that updater ends, the main thread asks the update manager to read the status
// again and the staging thread is shut down. The other operations run on the main thread.
#ifndef TOOLKIT_VRE_UPDATEPROCESSOR_H_
#define TOOLKIT_VRE_UPDATEPROCESSOR_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/HandleWatcher.h"
#include "kelcom/threads/bqThread.h"
#include "platform/win/wintypes.h"
#include "toolkit/vre/bqIUpdates.h"

namespace halvane {

class bqUpdateProcessor final : public bqIUpdateProcessor {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqUpdateProcessor() = default;

  bqresult ProcessUpdate() override;
  bqresult GetServiceRegKeyExists(bool* aResult) override;
  bqresult AttemptAutomaticApplicationRestartWithLaunchArgs(const char16_t* const* aArgs,
                                                            uint32_t aCount,
                                                            int32_t* aPid) override;
  bqresult WaitForProcessExit(uint32_t aPid, uint32_t aTimeoutMs) override;

  // Whether a staging thread exists (main thread).
  bool IsStagingForTesting() const { return bool(mProcessorThread); }

 private:
  ~bqUpdateProcessor();
  // On the thread "UpdateProcessor".
  void StartStagedUpdate();
  void ShutdownProcessorThread();

  // What the staging run works on, set on the main thread before the thread starts and not
  // changed while it runs.
  struct StagedUpdateInfo {
    bqCOMPtr<bqIFile> mEngineDir;
    bqCOMPtr<bqIFile> mAppDir;
    bqCOMPtr<bqIFile> mUpdateRoot;
    int mArgc = 0;
    char** mArgv = nullptr;
    bqCString mAppVersion;
  };

  HANDLE mUpdaterProcess = nullptr;
  bqCOMPtr<bqIThread> mProcessorThread;
  HandleWatcherHolder mWatcher;
  StagedUpdateInfo mInfo;
};

namespace vre {
// The registry's constructor of "@halvane/updates/update-processor;1".
bqresult CreateUpdateProcessor(const bqIID& aIID, void** aResult);
}  // namespace vre

}  // namespace halvane

#endif  // TOOLKIT_VRE_UPDATEPROCESSOR_H_
