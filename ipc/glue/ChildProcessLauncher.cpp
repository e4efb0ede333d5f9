/*
 * Turns a host's settings into a running child process. PrepareLaunchSettings fills in the host
 * first; the constructor then takes over what the launch needs, so the steps on the launch thread
 * do not touch the host. Launch opens the channel and queues PerformAsyncLaunch, which runs
 * BuildChildCommandLine and then DoLaunch, in that order, since the second uses the command line,
 * handle list and broker that the first leaves behind. The outcome comes back through a promise
 * whose value is mResults. A launcher serves one launch.
 */
#include "ipc/glue/ChildProcessLauncher.h"
#include "ipc/glue/UtilityProcessSandboxing.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ipc/glue/ChildProcessHooks.h"
#include "ipc/glue/IpcIoThread.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"
#include "security/sandbox/win/src/SandboxBroker.h"
#include "security/sandbox/win/src/SandboxLevels.h"

namespace halvane::ipc {

namespace {

// Made on first use and never freed, so it can still be locked late in shutdown, whatever the
// order in which static objects are destroyed.
std::atomic<detail::MutexImpl*> sLaunchThreadMutex{nullptr};
bqIThread* sLaunchThread = nullptr;  // strong, under the mutex

detail::MutexImpl& LaunchThreadMutex() {
  detail::MutexImpl* mutex = sLaunchThreadMutex.load(std::memory_order_acquire);
  if (mutex) return *mutex;
  auto* made = new detail::MutexImpl();
  // Two threads may both find no mutex. The first exchange wins; the loser's exchange loads the
  // winner's pointer into mutex, so it deletes its own object and both return the same one.
  if (sLaunchThreadMutex.compare_exchange_strong(mutex, made, std::memory_order_acq_rel)) {
    return *made;
  }
  delete made;
  return *mutex;
}

// Answers BQ_OK when there is no launch thread, for instance when a second observer hears the
// topic after the first has taken the thread out.
bqresult ShutDownLaunchThread(const char* aTopic) {
  HLV_RELEASE_ASSERT(strcmp(aTopic, "kelcom-shutdown-threads") == 0);
  RefPtr<bqIThread> thread;
  {
    // The lock covers only taking the pointer out. Joining the thread under it would block each
    // GetLaunchThread call until the join ends.
    detail::MutexAutoLock lock(LaunchThreadMutex());
    thread = sLaunchThread;
    if (sLaunchThread) sLaunchThread->Release();
    sLaunchThread = nullptr;
  }
  return thread ? thread->Shutdown() : BQ_OK;
}

class LaunchThreadShutdownObserver final : public bqIObserver {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Observe(bqISupports*, const char* aTopic, const char16_t*) override {
    return ShutDownLaunchThread(aTopic);
  }

 private:
  ~LaunchThreadShutdownObserver() = default;
};
BQ_IMPL_ISUPPORTS(LaunchThreadShutdownObserver, bqIObserver)

void RegisterLaunchThreadObserver() {
  bqCOMPtr<bqIObserverService> observers = services::GetObserverService();
  if (!observers) return;  // no component model: nothing announces thread shutdown either
  RefPtr<LaunchThreadShutdownObserver> observer = new LaunchThreadShutdownObserver();
  // Without the registration the thread is joined by the thread manager's own shutdown.
  (void)observers->AddObserver(observer, "kelcom-shutdown-threads", false);
}

// Maps each byte to one UTF-16 unit of the same value and decodes nothing, so a two-byte UTF-8
// character becomes two units. The unsigned char matters: as a signed char, byte 0xE9 would turn
// into 0xFFE9 instead of 0x00E9.
std::u16string Widen(const std::string& aText) {
  std::u16string wide;
  wide.reserve(aText.size());
  for (unsigned char c : aText) wide.push_back(char16_t(c));
  return wide;
}

bool HasEnvironmentVariable(const char* aName) { return getenv(aName) != nullptr; }

std::u16string DirectoryOf(const std::u16string& aPath) {
  size_t slash = aPath.find_last_of(u"\\/");
  return slash == std::u16string::npos ? std::u16string() : aPath.substr(0, slash);
}

std::u16string ProgramPath() {
  WCHAR path[MAX_PATH + 1];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A result equal to the given size means the path was cut off, so it counts as a failure just
  // like 0; callers see an empty string in both cases.
  if (length == 0 || length >= MAX_PATH) return std::u16string();
  return std::u16string(path, length);
}

}  // namespace

void ChildProcessLauncher::PrepareLaunchSettings(OstrelChildProcessHost* aHost) {
  if (aHost->GetProcessType() == PROCESS_TYPE_CONTENT) {
    // This host has no Win32k, so there is no lockdown state to compute before the launch.
    aHost->SetSandboxLevel(GetEffectiveContentSandboxLevel());
    aHost->SetSandboxLogging(Preferences::GetBoolOr("security.sandbox.logging.enabled", false));
    bqCString readPaths;
    if (BQ_SUCCEEDED(Preferences::GetCStringInto("security.sandbox.content.read_path_whitelist",
                                                 readPaths))) {
      std::string list(readPaths.get(), readPaths.Length());
      size_t start = 0;
      // Splits at commas and trims spaces, so "C:\a\, ,D:\b" yields C:\a\* and D:\b. After a
      // trailing comma start equals list.size(), a position substr accepts; it gives an empty
      // entry and the loop ends.
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string entry =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t first = entry.find_first_not_of(' ');
        size_t last = entry.find_last_not_of(' ');
        entry = first == std::string::npos ? std::string() : entry.substr(first, last - first + 1);
        // An entry that is empty after trimming names nothing to read.
        if (!entry.empty()) {
          if (entry.back() == '\\') entry.push_back('*');
          aHost->AllowedReadPaths().push_back(winpal::HostToUtf16(entry));
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  }
  // The variable can only switch logging on. A content process has its preference read above, and
  // a true value from there stands.
  if (!aHost->GetSandboxLogging() && HasEnvironmentVariable("HLV_SANDBOX_LOGGING")) {
    aHost->SetSandboxLogging(true);
  }
}

// Returns null when the thread cannot be made, which Launch turns into a rejected promise. The
// lock is held over the creation so that two first callers cannot each start a thread.
RefPtr<bqIThread> ChildProcessLauncher::GetLaunchThread() {
  detail::MutexAutoLock lock(LaunchThreadMutex());
  if (sLaunchThread) return RefPtr<bqIThread>(sLaunchThread);
  RefPtr<bqIThread> thread;
  ThreadCreationOptions options;
  options.stackSize = 256 * 1024;
  if (BQ_FAILED(BQ_NewNamedThread(bqCString("IPC Launch"), getter_AddRefs(thread), nullptr, options))) {
    return nullptr;
  }
  if (BQ_IsMainThread()) {
    RegisterLaunchThreadObserver();
  } else {
    // Without a main thread the registration is dropped, and so is the announcement it waits for.
    (void)DispatchToMainThread(
        NewRunnableFunction("ChildProcessLauncher::RegisterObserver", RegisterLaunchThreadObserver));
  }
  // The static is a raw pointer, so its reference is taken by hand here and given back by hand in
  // ShutDownLaunchThread.
  thread->AddRef();
  sLaunchThread = thread.get();
  return thread;
}

namespace detail_launcher {
bqresult ObserveShutdownThreads(const char* aTopic) { return ShutDownLaunchThread(aTopic); }
}  // namespace detail_launcher

ChildProcessLauncher::ChildProcessLauncher(OstrelChildProcessHost* aHost, ChildArgs aExtraOpts)
    : mLaunchThread(GetLaunchThread()),
      mProcessType(aHost->GetProcessType()),
      mLaunchOptions(aHost->TakeLaunchOptions()),
      mChildArgs(std::move(aExtraOpts.mArgs)),
      mChildHandles(std::move(aExtraOpts.mFiles)),
      mGroupId(aHost->GetGroupId()),
      mSandboxingKind(aHost->GetSandboxingKind()),
      mAllowedFilesRead(aHost->AllowedReadPaths()),
      mSandboxLevel(aHost->GetSandboxLevel()),
      mIsFileContent(aHost->IsFileContent()),
      mEnableSandboxLogging(aHost->GetSandboxLogging()),
      mResults(std::make_shared<LaunchOutcome>()),
      mChildId(aHost->GetChildID()) {
  // The build and launch steps dereference this pointer without a test, so a host that gave no
  // options gets an empty set.
  if (!mLaunchOptions) mLaunchOptions = std::make_unique<base::LaunchOptions>();
  bqID::BracedBuffer braced;
  aHost->GetInitialChannelId().FormatBraced(braced);
  mChannelId = braced;
  // The longest int32_t text, -2147483648, takes 11 characters and a terminator, so 16 bytes hold
  // any id.
  char idText[16];
  snprintf(idText, sizeof(idText), "%d", mChildId);
  mChildIDString = idText;
  // When the program path is unknown mAppDir stays unset, and the "-appDir" pair is left off the
  // command line.
  if (VRE_IsParentProcess()) {
    std::u16string program = ProgramPath();
    if (!program.empty()) mAppDir = DirectoryOf(program);
  }
}

ChildProcessLauncher::~ChildProcessLauncher() = default;

uint32_t ChildProcessLauncher::Release() {
  uint32_t count = uint32_t(--mRefCnt);
  if (count == 0) delete this;
  return count;
}

RefPtr<LaunchPromise> ChildProcessLauncher::Launch(OstrelChildProcessHost* aHost) {
  IPC::ChannelHandle client;
  if (!aHost->InitializeChannel(&client)) {
    return LaunchPromise::CreateAndReject(base::LaunchError{"InitializeChannel", 0}, __func__);
  }
  if (!client) {
    return LaunchPromise::CreateAndReject(base::LaunchError{"BadPipeType", 0}, __func__);
  }
  mChildArgs.push_back("-ipcHandle");
  // The child receives the client end as a number, which is of use there only if the handle itself
  // is inherited. So the handle joins mChildHandles, which also keeps it open here until the
  // launch is over. Windows handle values fit in 32 bits, so the narrowing loses nothing.
  mChildArgs.push_back(std::to_string(uint32_t(reinterpret_cast<uintptr_t>(client.get()))));
  mChildHandles.push_back(std::move(client));
  if (!mLaunchThread) {
    // No "IPC Launch" thread could be made: the launch fails as a launch step would.
    return LaunchPromise::CreateAndReject(base::LaunchError{"PerformAsyncLaunch", 0}, __func__);
  }
  // Captured by the task, so the launcher outlives this call even if the caller drops its
  // reference.
  RefPtr<ChildProcessLauncher> self(this);
  RefPtr<LaunchPromise::Private> result = new LaunchPromise::Private("Launch");
  bqresult rv = mLaunchThread->Dispatch(
      NewRunnableFunction("ChildProcessLauncher::PerformAsyncLaunch",
                          [self, result] {
                            self->PerformAsyncLaunch()->ChainTo(
                                RefPtr<LaunchPromise::Private>(result), "Launch");
                          }),
      // The launch thread may have ended since this launcher took it (shutdown reached it
      // while the host's launch step waited); the launch is then rejected and its step dropped.
      bqIEventTarget::DISPATCH_FALLIBLE);
  // A refused task does not run and so cannot settle the promise; without this rejection the
  // caller would wait for ever.
  if (BQ_FAILED(rv)) {
    result->Reject(base::LaunchError{"PerformAsyncLaunch", 0}, __func__);
  }
  return RefPtr<LaunchPromise>(result.get());
}

RefPtr<LaunchPromise> ChildProcessLauncher::PerformAsyncLaunch() {
  if (std::optional<base::LaunchError> error = BuildChildCommandLine()) {
    return LaunchPromise::CreateAndReject(*error, "PerformAsyncLaunch");
  }
  RefPtr<ChildProcessLauncher> self(this);
  IpcIoThread* io = IpcIoThread::Get();
  RefPtr<LaunchPromise> launched = DoLaunch();
  // With no I/O thread the result is passed on as it is, and the arguments and handles are
  // released with the launcher instead.
  if (!io) return launched;
  return launched
      ->Then(io->GetEventTarget(), __func__,
             [self](LaunchPromise::ResolveOrRejectValue&& aValue) {
               // Runs after success and failure alike. Closing the parent's copies matters: a
               // client pipe end still open here would keep the pipe from breaking when the child
               // exits.
               self->mChildArgs.clear();
               self->mChildHandles.clear();
               return aValue.IsResolve()
                          ? LaunchPromise::CreateAndResolve(aValue.ResolveValue(), __func__)
                          : LaunchPromise::CreateAndReject(aValue.RejectValue(), __func__);
             })
      .Promise();
}

// With id 3, "/tmp/a.hlv_log" becomes "/tmp/a.child-3", and "a" in the directory /work becomes
// "/work/a.child-3". An absolute name still holds if the child runs in another directory; if
// realpath fails, the name stays relative.
void ChildProcessLauncher::MakeChildLogName(const char* aGivenName, std::string* aName) const {
  char absolute[PATH_MAX];
  std::string name = aGivenName;
  if (aGivenName[0] != '/' && realpath(".", absolute)) {
    name = std::string(absolute) + "/" + aGivenName;
  }
  static constexpr char kSuffix[] = ".hlv_log";
  constexpr size_t kSuffixLength = sizeof(kSuffix) - 1;
  if (name.size() >= kSuffixLength &&
      name.compare(name.size() - kSuffixLength, kSuffixLength, kSuffix) == 0) {
    name.resize(name.size() - kSuffixLength);
  }
  name += ".child-";
  name += mChildIDString;
  *aName = name;
}

bool ChildProcessLauncher::ChooseChildProgram(std::u16string* aPath, int32_t aProcessType) {
  bool separate = GetChildProcessHooks().childUsesSeparateExecutable(aProcessType);
  std::u16string program = ProgramPath();
  if (!separate) {
    if (program.empty()) HLV_CRASH("GetModuleFileNameW failed (FIXME)");
    *aPath = program;
    return false;
  }
  *aPath = DirectoryOf(program) + u"\\Childhost";
  return true;
}

std::optional<base::LaunchError> ChildProcessLauncher::BuildChildCommandLine() {
  base::EnvironmentMap& env = mLaunchOptions->mEnvironment;
  if (mProcessType == PROCESS_TYPE_CONTENT) {
    const char* malloc = getenv("MALLOC_OPTIONS");
    // Added at the end so that the parent's own options are kept: "ab" reaches the child as "abr",
    // an unset variable as "r".
    env[u"MALLOC_OPTIONS"] = Widen(std::string(malloc ? malloc : "") + "r");
  }
  // Each child gets log names of its own; with the inherited names several processes would write
  // to one file.
  for (const char* variable : {"KERNTIME_LOG_FILE", "HLV_LOG_FILE"}) {
    const char* value = getenv(variable);
    if (!value) continue;
    std::string childName;
    MakeChildLogName(value, &childName);
    env[Widen(variable)] = winpal::HostToUtf16(childName);
  }
  if (const char* filter = getenv("KERNTIME_LOG_MODULES_CHILD"); filter && *filter) {
    env[u"KERNTIME_LOG_MODULES"] = winpal::HostToUtf16(filter);
  }

  mChildArgs.push_back("-initialChannelId");
  mChildArgs.push_back(mChannelId);
  mChildArgs.push_back("-parentPid");
  mChildArgs.push_back(std::to_string(GetCurrentProcessId()));

  // Has to come before the command line is assembled, since the arguments land in mChildArgs, and
  // before handles are shared with the broker, since the inherited ones must be in
  // mHandlesToInherit by then.
  if (GetChildProcessHooks().isCrashReportingOn()) {
    std::vector<HANDLE> inherited;
    (void)GetChildProcessHooks().addCrashReportingArgs(mChildArgs, uint32_t(mChildId),
                                                        inherited);  // partial is logged there
    for (HANDLE handle : inherited) mLaunchOptions->mHandlesToInherit.push_back(handle);
  }

  std::u16string program;
  bool separate = ChooseChildProgram(&program, mProcessType);
  // A second build would push the options above into mChildArgs again, so a launcher may build its
  // command line only once.
  HLV_RELEASE_ASSERT(!mCmdLine.has_value(), "!isSome()");
  mCmdLine.emplace(program);
  if (!separate) mCmdLine->AppendLooseValue(u"-contentproc");
  for (const std::string& arg : mChildArgs) mCmdLine->AppendLooseValue(Widen(arg));

  // Made for an unsandboxed child too; DoLaunch drops it when mUseSandbox stayed false.
  mResults->mSandboxBroker = std::make_shared<SandboxBroker>();
  SandboxBroker& broker = *mResults->mSandboxBroker;
  auto has = [this](const char* aPart) {
    for (const std::string& arg : mChildArgs) {
      if (arg.find(aPart) != std::string::npos) return true;
    }
    return false;
  };
  // Each case sets mUseSandbox once its policy is applied, or leaves the child unsandboxed because
  // of its level, a variable or its type. Where a policy call reports failure the launch is given
  // up, so that child does not start without its sandbox. A new process type needs a case here, or
  // launching it stops this process.
  switch (mProcessType) {
    case PROCESS_TYPE_CONTENT:
      if (mSandboxLevel > 0) {
        broker.SetSecurityLevelForContentProcess(mSandboxLevel, mIsFileContent);
        mUseSandbox = true;
      }
      break;
    case PROCESS_TYPE_RORURIUNITTEST:
    case PROCESS_TYPE_VR:
      break;
    case PROCESS_TYPE_QMPLUGIN:
      if (!HasEnvironmentVariable("HLV_DISABLE_QMP_SANDBOX")) {
        // The name may stand anywhere inside an argument, and the first test that hits decides:
        // arguments naming both widevinecdm and clearkey give kind 1. No hit gives 0.
        int32_t kind = has("qmp-widevinecdm") ? 1 : has("qmp-clearkey") ? 2 : has("qmp-fake") ? 3 : 0;
        if (!broker.SetSecurityLevelForQMPlugin(kind)) {
          return base::LaunchError{"SetSecurityLevelForQMPlugin", 0};
        }
        mUseSandbox = true;
      }
      break;
    case PROCESS_TYPE_GPU:
      if (mSandboxLevel > 0 && !HasEnvironmentVariable("HLV_DISABLE_GPU_SANDBOX")) {
        broker.SetSecurityLevelForGPUProcess(mSandboxLevel);
        mUseSandbox = true;
      }
      break;
    case PROCESS_TYPE_RDD:
      if (!HasEnvironmentVariable("HLV_DISABLE_RDD_SANDBOX")) {
        if (!broker.SetSecurityLevelForRDDProcess()) {
          return base::LaunchError{"SetSecurityLevelForRDDProcess", 0};
        }
        mUseSandbox = true;
      }
      break;
    case PROCESS_TYPE_SOCKET:
      if (!HasEnvironmentVariable("HLV_DISABLE_SOCKET_PROCESS_SANDBOX")) {
        if (!broker.SetSecurityLevelForSocketProcess()) {
          return base::LaunchError{"SetSecurityLevelForSocketProcess", 0};
        }
        mUseSandbox = true;
      }
      break;
    case PROCESS_TYPE_UTILITY:
      if (UtilitySandboxWanted(mSandboxingKind) && SandboxBroker::IsSandboxEnforceable()) {
        if (!broker.SetSecurityLevelForUtilityProcess(mSandboxingKind)) {
          return base::LaunchError{"SetSecurityLevelForUtilityProcess", 0};
        }
        mUseSandbox = true;
      }
      break;
    default:
      HLV_CRASH("Bad process type in OstrelChildProcessHost");
  }

  if (mUseSandbox) {
    for (const std::u16string& path : mAllowedFilesRead) {
      (void)broker.AllowReadFile(path.c_str());  // a refused rule is logged by the broker
    }
    if (broker.IsWin32kLockdownEnabled()) mCmdLine->AppendLooseValue(u"-win32kLockedDown");
  }
  if (mAppDir) {
    mCmdLine->AppendLooseValue(u"-appDir");
    mCmdLine->AppendLooseValue(*mAppDir);
  }
  mCmdLine->AppendLooseValue(mGroupId);
  mCmdLine->AppendLooseValue(Widen(mChildIDString));
  mCmdLine->AppendLooseValue(Widen(ProcessTypeName(mProcessType)));

  // The inherit list only borrows the raw handles. mChildHandles stays their owner and may be
  // cleared only after the launch.
  for (const UniqueFileHandle& handle : mChildHandles) {
    mLaunchOptions->mHandlesToInherit.push_back(handle.get());
  }
  // Has to follow both sources of handles, the crash reporter's and the channel's; one added later
  // would not be shared with a sandboxed child.
  if (mUseSandbox) {
    for (HANDLE handle : mLaunchOptions->mHandlesToInherit) broker.AddHandleToShare(handle);
  }
  return std::nullopt;
}

RefPtr<LaunchPromise> ChildProcessLauncher::DoLaunch() {
  HANDLE child = nullptr;
  base::LaunchError error;
  if (!mUseSandbox) {
    if (!base::LaunchProcess(mCmdLine->GetCommandLineString(), *mLaunchOptions, &child, &error)) {
      return LaunchPromise::CreateAndReject(error, "DoLaunch");
    }
    // Only a sandboxed launch passes its broker on with the outcome.
    mResults->mSandboxBroker = nullptr;
    (void)GetChildProcessHooks().registerChildWithCrashHelper(
        uint32_t(mChildId), uint32_t(base::GetProcessIdOf(child)), child);  // optional helper
  } else {
    if (!mResults->mSandboxBroker->LaunchApp(
            mCmdLine->GetProgram().c_str(), mCmdLine->GetCommandLineString().c_str(),
            mLaunchOptions->mEnvironment, mProcessType, mEnableSandboxLogging, nullptr, &child,
            &error)) {
      return LaunchPromise::CreateAndReject(error, "DoLaunch");
    }
    base::ProcessLogPrint("==> process %d launched child process %d (%S)\n",
                          int(GetCurrentProcessId()), int(base::GetProcessIdOf(child)),
                          mCmdLine->GetCommandLineString().c_str());
    // Registration is tried in any case; the message appears only if it failed while crash
    // reporting is on, since otherwise there is no helper to miss.
    if (!GetChildProcessHooks().registerChildWithCrashHelper(
            uint32_t(mChildId), uint32_t(base::GetProcessIdOf(child)), child) &&
        GetChildProcessHooks().isCrashReportingOn()) {
      base::ProcessLogPrint("==> process %d could not rendez-vous with the crash helper\n",
                            int(base::GetProcessIdOf(child)));
    }
  }
  mResults->mHandle = child;
  return LaunchPromise::CreateAndResolve(mResults, "DoLaunch");
}

}  // namespace halvane::ipc
