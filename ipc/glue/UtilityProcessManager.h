// The parent process's keeper of utility processes: at most one per sandboxing kind, launched
// on first use through a UtilityProcessHost, with the kind's connected UtilityProcessParent.
// It forwards preference changes to every process, binds service actors into a process and
// destroys processes on request, after an unexpected exit and at kelcom shutdown. Main thread
// of the parent process only.
//
//   RefPtr<UtilityProcessManager> upm = UtilityProcessManager::GetSingleton();
//   upm->LaunchProcess(SandboxingKind::GENERIC)->Then(target, __func__, ...);
#ifndef IPC_GLUE_UTILITYPROCESSMANAGER_H_
#define IPC_GLUE_UTILITYPROCESSMANAGER_H_

#include <stdint.h>

#include <atomic>
#include <optional>
#include <vector>

#include "ipc/glue/Endpoint.h"
#include "ipc/glue/UtilityActorName.h"
#include "ipc/glue/UtilityProcessHost.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/tasks/HlvPromise.h"
#include "modules/libpref/store/PrefsHandOver.h"

namespace halvane::dom {
class JSOracleParent;
class WindowsUtilsParent;
}  // namespace halvane::dom
namespace halvane::widget::filedialog {
class ProcessProxy;
}  // namespace halvane::widget::filedialog

namespace halvane::ipc {

class UtilityProcessParent;
class UtilityProcessMemoryReporter;

enum SandboxingKind : uint64_t {
  GENERIC = 0,
  WMF_DECODING = 1,
  MEDIA_ENGINE_CDM = 2,
  WINDOWS_UTILITIES = 3,
  WINDOWS_FILE_DIALOG = 4,
  COUNT = 5,
};

using ProcessLaunchPromise = HlvPromise<bool, base::LaunchError, false>;
using UtilityStartPromise = HlvPromise<bool, base::LaunchError, false>;
// The content process's end of a new remote media manager channel.
using RemoteDecodingStartPromise = HlvPromise<UntypedEndpoint, base::LaunchError, true>;
using OracleStartPromise = HlvPromise<bool, bqresult, false>;
using WindowsUtilsPromise =
    HlvPromise<RefPtr<halvane::dom::WindowsUtilsParent>, base::LaunchError, true>;

// What StartUtility needs of a service actor.
class UtilityBindableActor {
 public:
  virtual bool CanSend() const = 0;
  virtual bqresult BindToUtilityProcess(UtilityProcessParent* aParent) = 0;
  virtual UtilityActorName GetActorName() const = 0;
  virtual void AddRef() = 0;
  virtual void Release() = 0;

 protected:
  virtual ~UtilityBindableActor() = default;
};

// A top-level actor of this process's side of Protocol that StartUtility can bind.
template <typename Protocol>
class UtilityBindable : public Protocol, public UtilityBindableActor {
 public:
  bool CanSend() const override { return IProtocol::CanSend(); }
  void AddRef() override { IProtocol::AddRef(); }
  void Release() override { IProtocol::Release(); }
};

class UtilityProcessManager final : public UtilityProcessHost::Listener {
 public:
  // One kind's process.
  struct ProcessEntry {
    RefPtr<ProcessLaunchPromise> mLaunchResult;
    uint32_t mNumProcessAttempts = 0;
    uint32_t mUnexpectedShutdowns = 0;
    UtilityProcessHost* mProcessHost = nullptr;  // owned; ended through its Shutdown
    RefPtr<UtilityProcessParent> mParentActor;
    std::vector<halvane::dom::Pref> mPendingPrefs;
    std::vector<UtilityActorName> mActorNames;
    SandboxingKind mKind;

    explicit ProcessEntry(SandboxingKind aKind) : mKind(aKind) {}
    void AddRef() { mRefCnt.fetch_add(1); }
    void Release() {
      if (mRefCnt.fetch_sub(1) == 1) delete this;
    }

   private:
    std::atomic<uint64_t> mRefCnt{0};
  };

  static RefPtr<UtilityProcessManager> GetSingleton();
  static RefPtr<UtilityProcessManager> GetIfExists();
  static bool IsShutdown();

  RefPtr<ProcessLaunchPromise> LaunchProcess(SandboxingKind aKind);
  RefPtr<UtilityStartPromise> StartUtility(RefPtr<UtilityBindableActor> aActor,
                                           SandboxingKind aKind);

  using WinFileDialogPromise =
      HlvPromise<halvane::widget::filedialog::ProcessProxy, base::LaunchError, true>;

  // The services: remote media decoding in a media kind's process for the content process
  // aChildId at aOther, the JS oracle, the one Windows utilities actor and a new file dialog.
  RefPtr<RemoteDecodingStartPromise> StartProcessForRemoteMediaDecoding(EndpointProcInfo aOther,
                                                                        uint64_t aChildId,
                                                                        SandboxingKind aKind);
  RefPtr<OracleStartPromise> StartJSOracle(RefPtr<halvane::dom::JSOracleParent> aParent);
  RefPtr<WindowsUtilsPromise> GetWindowsUtilsPromise();
  void ReleaseWindowsUtils();
  RefPtr<WinFileDialogPromise> CreateWinFileDialogActor();

  void DestroyProcess(SandboxingKind aKind);
  void CleanShutdown(SandboxingKind aKind);
  void CleanShutdownAllProcesses();

  RefPtr<ProcessEntry> GetProcess(SandboxingKind aKind);
  RefPtr<UtilityProcessParent> GetProcessParent(SandboxingKind aKind);
  void RecordActorName(UtilityProcessParent* aParent, UtilityActorName aName);
  bool IsProcessLaunching(SandboxingKind aKind);
  bool IsProcessDestroyed(SandboxingKind aKind);
  uint32_t LiveProcessCount();
  std::optional<int32_t> ProcessIdOfKind(SandboxingKind aKind);
  std::vector<RefPtr<UtilityProcessParent>> AllParentActors();
  static RefPtr<UtilityProcessMemoryReporter> MemoryReporterFor(
      RefPtr<UtilityProcessParent> aParent);

  void OnProcessUnexpectedShutdown(UtilityProcessHost* aHost) override;

  void AddRef() { mRefCnt.fetch_add(1); }
  void Release() {
    if (mRefCnt.fetch_sub(1) == 1) delete this;
  }

  // Tests: forget the singleton and the shutdown flag.
  static void ResetForTesting();

 private:
  class Observer;
  UtilityProcessManager();
  ~UtilityProcessManager() override;
  void Init();
  void OnKelcomShutdown();
  void OnPreferenceChange(const char16_t* aName);
  // The kind's slot; stops the process for a kind of 5 or more.
  RefPtr<ProcessEntry>& Slot(SandboxingKind aKind);

  std::atomic<uint64_t> mRefCnt{0};
  bqCOMPtr<bqIObserver> mObserver;
  RefPtr<ProcessEntry> mProcesses[SandboxingKind::COUNT];
  RefPtr<halvane::dom::WindowsUtilsParent> mWindowsUtils;
};

// Hands content processes' requests for a remote media decoding bridge (made on the background
// thread) to the manager, and takes them back at shutdown.
void InstallRemoteMediaDecodingBridge();
void RemoveRemoteMediaDecodingBridge();

}  // namespace halvane::ipc

#endif  // IPC_GLUE_UTILITYPROCESSMANAGER_H_
