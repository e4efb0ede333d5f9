// One launch of a child process for an OstrelChildProcessHost: made on the owner's thread by
// AsyncLaunch, it sets up the channel on the IPC I/O thread and builds the environment and the
// command line and creates the process on the "IPC Launch" thread (256 KiB stack, ended at
// "kelcom-shutdown-threads" and made again by a later launch). A child does not depend on that
// thread: it is ended by its host and the process watcher, never with the thread that spawned it.
//
// The child's command line, in order: the program; "-contentproc" (same program only); the
// owner's options; "-ipcHandle" N; "-initialChannelId" {uuid}; "-parentPid" P; the
// crash-reporting arguments; "-win32kLockedDown" (sandboxed and locked down only); "-appDir" D;
// the group id; the child id; the process type name. The child reads the last three by position.
#ifndef IPC_GLUE_CHILDPROCESSLAUNCHER_H_
#define IPC_GLUE_CHILDPROCESSLAUNCHER_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/duvurova/src/base/CommandLine.h"
#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "ipc/glue/OstrelChildProcessHost.h"
#include "kelcom/threads/bqThread.h"
#include "platform/hlvglue/FileHandleDeleter.h"

namespace halvane::ipc {

class ChildProcessLauncher {
 public:
  ChildProcessLauncher(OstrelChildProcessHost* aHost, ChildArgs aExtraOpts);

  uint32_t AddRef() { return uint32_t(++mRefCnt); }
  uint32_t Release();

  // IPC I/O thread.
  RefPtr<LaunchPromise> Launch(OstrelChildProcessHost* aHost);
  // "IPC Launch" thread.
  RefPtr<LaunchPromise> PerformAsyncLaunch();
  std::optional<base::LaunchError> BuildChildCommandLine();
  RefPtr<LaunchPromise> DoLaunch();

  // Owner thread, before the launcher exists: the sandbox level, logging and read paths of a
  // content process, and sandbox logging from "HLV_SANDBOX_LOGGING" for every type.
  static void PrepareLaunchSettings(OstrelChildProcessHost* aHost);
  // The program of a child of the type; true when that is the separate child program.
  static bool ChooseChildProgram(std::u16string* aPath, int32_t aProcessType);
  // A per-child log file name: absolute, without ".hlv_log", with ".child-<id>" appended.
  void MakeChildLogName(const char* aGivenName, std::string* aName) const;
  static RefPtr<bqIThread> GetLaunchThread();

  // What the launch built, for tests: the command line and the environment changes.
  const base::CommandLine* GetCommandLine() const { return mCmdLine ? &*mCmdLine : nullptr; }
  const base::LaunchOptions& GetLaunchOptions() const { return *mLaunchOptions; }
  bool UsesSandbox() const { return mUseSandbox; }
  void AddChildArgForTesting(std::string aArg) { mChildArgs.push_back(std::move(aArg)); }

 private:
  ~ChildProcessLauncher();

  std::atomic<uint32_t> mRefCnt{0};
  RefPtr<bqIThread> mLaunchThread;
  const int32_t mProcessType;
  std::unique_ptr<base::LaunchOptions> mLaunchOptions;
  std::vector<std::string> mChildArgs;
  std::vector<UniqueFileHandle> mChildHandles;
  std::u16string mGroupId;
  uint64_t mSandboxingKind;
  std::vector<std::u16string> mAllowedFilesRead;
  int32_t mSandboxLevel;
  bool mIsFileContent;
  bool mEnableSandboxLogging;
  std::shared_ptr<LaunchOutcome> mResults;
  std::string mChannelId;
  int32_t mChildId;
  std::string mChildIDString;
  std::optional<std::u16string> mAppDir;
  std::optional<base::CommandLine> mCmdLine;
  bool mUseSandbox = false;
};

namespace detail_launcher {
// What the "kelcom-shutdown-threads" observer does: takes the "IPC Launch" thread out and joins
// it. Another topic stops the process.
bqresult ObserveShutdownThreads(const char* aTopic);
}  // namespace detail_launcher

}  // namespace halvane::ipc

#endif  // IPC_GLUE_CHILDPROCESSLAUNCHER_H_
