// The parent's representation of one child process. The owner of a child makes a host, calls
// AsyncLaunch with its own command-line options and later Destroy (never delete): the channel
// and the child's node are set up on the IPC I/O thread, the process is created on the
// "IPC Launch" thread (ChildProcessLauncher), and the host keeps the child's process handle,
// which comes only from the spawn result. Other threads may wait until the child exists or has
// connected. The memory is freed on the IPC I/O thread once the launch has settled; a child
// still running then is terminated 2,000 ms later unless it exits first.
//
//   auto* host = new OstrelChildProcessHost(PROCESS_TYPE_RORURIUNITTEST);
//   if (host->LaunchAndWaitConnected({}, 0)) { OwnedPort port = host->TakeInitialPort(); ... }
//   host->Destroy();
#ifndef IPC_GLUE_OSTRELCHILDPROCESSHOST_H_
#define IPC_GLUE_OSTRELCHILDPROCESSHOST_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "ipc/glue/NodeController.h"
#include "ipc/glue/PeerChannel.h"
#include "kelcom/containers/bqID.h"
#include "kelcom/tasks/HlvPromise.h"
#include "platform/hlvglue/FileHandleDeleter.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/ProcessTypeNames.h"
#include "platform/hlvglue/TimeStamp.h"

namespace halvane {
class SandboxBroker;
}  // namespace halvane

namespace halvane::ipc {

// A successful launch: the child's process handle (the host makes its own and closes this one)
// and the broker that launched a sandboxed child.
struct LaunchOutcome {
  HANDLE mHandle = nullptr;
  std::shared_ptr<SandboxBroker> mSandboxBroker;
};

using LaunchPromise = HlvPromise<std::shared_ptr<LaunchOutcome>, base::LaunchError, false>;
using ProcessHandlePromise = HlvPromise<HANDLE, base::LaunchError, false>;

class ChildProcessLauncher;

// The owner's part of a child's command line: its options, and the handles that option values
// name (the child inherits them; the parent's copies are closed once the launch has settled).
struct ChildArgs {
  std::vector<std::string> mArgs;
  std::vector<UniqueFileHandle> mFiles;
};

class OstrelChildProcessHost {
 public:
  enum ProcessState : int32_t {
    CREATING_CHANNEL = 0,
    CHANNEL_INITIALIZED = 1,
    PROCESS_CREATED = 2,
    PROCESS_CONNECTED = 3,
    PROCESS_ERROR = 4,
  };

  explicit OstrelChildProcessHost(int32_t aProcessType, bool aIsFileContent = false);
  OstrelChildProcessHost(const OstrelChildProcessHost&) = delete;
  OstrelChildProcessHost& operator=(const OstrelChildProcessHost&) = delete;

  // Owner thread. Starts the launch and returns true at once.
  bool AsyncLaunch(std::vector<std::string> aExtraOpts = {});
  bool AsyncLaunch(ChildArgs aExtraOpts);
  bool LaunchAndWaitConnected(std::vector<std::string> aExtraOpts, int32_t aTimeoutMs);
  // True once the process exists, false when the launch failed.
  bool LaunchAndAwaitProcess(std::vector<std::string> aExtraOpts = {});
  bool AwaitProcessCreated();

  // True when the child connected; false on failure or when aTimeoutMs passed (below 1: no
  // limit).
  virtual bool WaitUntilConnected(int32_t aTimeoutMs = 0);
  // I/O thread: the child's channel connected.
  virtual void NotifyChannelConnected(int32_t aPeerPid);
  virtual bool MayShutDown() { return true; }
  virtual void NotifyLaunchFailed(const base::LaunchError& aError);

  // I/O thread, from the launcher: the invitation of the child's node.
  bool InitializeChannel(IPC::ChannelHandle* aClientHandle);

  // The promise of the child's process handle; null before AsyncLaunch.
  RefPtr<ProcessHandlePromise> GetHandlePromise();
  HANDLE ChildHandle();
  // 0 without a handle.
  int32_t ChildPid();
  void ForgetChildHandle();

  // The only way to delete a host. A second call stops the process.
  void Destroy();

  // The telemetry key of a failed launch: "function,0xcode,type", cut to 72 characters.
  static std::string LaunchFailureKey(const base::LaunchError& aError, int32_t aProcessType);

  static void ForEachHost(const std::function<void(OstrelChildProcessHost*)>& aCallback);
  static uint32_t NextUniqueId();

  // The port to the child's first actor; taken once, after InitializeChannel.
  OwnedPort TakeInitialPort();
  int32_t GetProcessType() const { return mProcessType; }
  int32_t GetChildID() const { return mChildID; }
  bool IsFileContent() const { return mIsFileContent; }
  const bqID& GetInitialChannelId() const { return mInitialChannelId; }
  ProcessState GetState();
  const std::u16string& GetGroupId() const { return mGroupId; }
  void SetGroupId(const std::u16string& aGroupId) { mGroupId = aGroupId; }
  int32_t GetSandboxLevel() const { return mSandboxLevel; }
  void SetSandboxLevel(int32_t aLevel) { mSandboxLevel = aLevel; }
  uint64_t GetSandboxingKind() const { return mSandboxingKind; }
  void SetSandboxingKind(uint64_t aKind) { mSandboxingKind = aKind; }
  bool GetSandboxLogging() const { return mSandboxLogging; }
  void SetSandboxLogging(bool aOn) { mSandboxLogging = aOn; }
  std::vector<std::u16string>& AllowedReadPaths() { return mAllowedFilesRead; }
  base::LaunchOptions& LaunchOptionsForOwner() { return *mLaunchOptions; }

  // Terminates the child through the host's own handle (when the handle is known; else as soon
  // as the spawn result gives it): what a protocol error of that child ends in.
  void TerminateForProtocolError();

 protected:
  virtual ~OstrelChildProcessHost();

 private:
  friend class ChildProcessLauncher;
  class Anchor;

  void OnLaunchSucceeded(LaunchOutcome& aOutcome);
  void OnLaunchFailed(const base::LaunchError& aError);
  void SetState(ProcessState aState, bool aOnlyRaise = false);
  std::unique_ptr<base::LaunchOptions> TakeLaunchOptions() { return std::move(mLaunchOptions); }

  std::shared_ptr<Anchor> mAnchor;
  OstrelChildProcessHost* mPrevHost = nullptr;
  OstrelChildProcessHost* mNextHost = nullptr;
  bool mInList = false;
  const int32_t mProcessType;
  int32_t mChildID = 0;
  const bool mIsFileContent;
  detail::MutexImpl mMonitor;
  detail::ConditionVariableImpl mMonitorCondition;
  std::unique_ptr<base::LaunchOptions> mLaunchOptions;
  OwnedPort mInitialPort;
  bqID mInitialChannelId;
  RefPtr<NodeController> mNodeController;
  RefPtr<PeerChannel> mPeerChannel;
  ProcessState mProcessState = CREATING_CHANNEL;
  std::u16string mGroupId = u"-";
  std::shared_ptr<SandboxBroker> mSandboxBroker;
  std::vector<std::u16string> mAllowedFilesRead;
  bool mSandboxLogging = false;
  int32_t mSandboxLevel = 0;
  uint64_t mSandboxingKind = 0;
  // "halvane.ipc.OstrelChildProcessHost.mHandleLock": guards mChildProcessHandle.
  detail::RWLockImpl mHandleLock;
  HANDLE mChildProcessHandle = nullptr;
  bool mTerminateWhenKnown = false;
  // The pid of a hello that came before the spawn result, checked against it then.
  int32_t mHelloPid = 0;
  RefPtr<ProcessHandlePromise> mHandlePromise;
  TimeStamp mLaunchStart;
  std::atomic<int32_t> mDestroying{0};
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_OSTRELCHILDPROCESSHOST_H_
