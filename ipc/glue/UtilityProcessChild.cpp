/*
 * Brings up a utility process, serves its parent's requests and ends it when the channel goes.
 * UtilityProcessEntry::Init reads the arguments, loads modules, starts the sandbox, loads the
 * preferences and then opens the channel through the UtilityProcessChild singleton. From there
 * messages start the individual services, whose actors are mostly held in members of the child, or
 * answer queries about memory and telemetry. The event loop spins until the child can no longer
 * send, and ActorDestroy terminates the process without returning. The singleton and the Media
 * Foundation state each have their own lock, and both are let go by entries on the shutdown list.
 */
#include "ipc/glue/UtilityProcessChild.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "ipc/glue/BackgroundImpl.h"
#include "ipc/glue/ChildCrash.h"
#include "ipc/glue/MessagePump.h"
#include "ipc/glue/PrefHandleSerializer.h"
#include "ipc/glue/UtilityMediaServiceParent.h"
#include "ipc/glue/UtilityProcessHooks.h"
#include "ipc/glue/UtilityProcessParent.h"
#include "ipc/glue/UtilityServiceActors.h"
#include "kelcom/build/KelcomInit.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/HlvMemory.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/ProcessTypeNames.h"
#include "platform/win/kernel32.h"
#include "security/sandbox/win/src/SandboxLevels.h"

namespace halvane::ipc {

namespace {

halvane::detail::MutexImpl& ChildLock() {
  static auto* sLock = new halvane::detail::MutexImpl();  // guards sChild
  return *sLock;
}
UtilityProcessChild* sChild = nullptr;  // holds a reference

// Ends the process with exit code 0 and without running static destructors or exit handlers. The
// wait keeps this thread from going on if TerminateProcess returns before the process is gone, and
// the final crash upholds [[noreturn]].
[[noreturn]] void ExitChildProcessNow() {
  HANDLE self = GetCurrentProcess();
  if (!TerminateProcess(self, 0)) HLV_CRASH("TerminateProcess failed.");
  WaitForSingleObject(self, INFINITE);
  HLV_CRASH("TerminateProcess failed.");
}

// Until the JS oracle exists its service only holds the endpoint it was started with.
class PendingJSOracle final : public UtilityServiceActor {
 public:
  bool Start(UntypedEndpoint&& aEndpoint) override {
    // Moved into the member so that the endpoint outlives the message handler that delivered it.
    mEndpoint = std::move(aEndpoint);
    return true;
  }

 private:
  UntypedEndpoint mEndpoint;
};
std::unique_ptr<UtilityServiceActor> MakePendingJSOracle() {
  return std::make_unique<PendingJSOracle>();
}
UtilityProcessChild::ServiceMaker sJSOracleMaker = MakePendingJSOracle;

// Shuts the child down at "KelcomShutdownFinal".
class ChildShutdown final : public ShutdownListEntry {
 public:
  explicit ChildShutdown(uint64_t aKind) : mKind(aKind) {}
  void Shutdown() override {
    UtilityProcessChild* child;
    {
      // The pointer is taken out under the lock but released after it. The release may run the
      // destructor, which must not run while ChildLock() is held.
      halvane::detail::MutexAutoLock lock(ChildLock());
      child = sChild;
      sChild = nullptr;
    }
    if (child) child->Release();
    // Pairs with initScriptEngine() in UtilityProcessChild::Init, which also runs only for kind 0.
    if (mKind == 0) GetUtilityProcessHooks().shutDownScriptEngine();
  }

 private:
  uint64_t mKind;
};

// Media Foundation's start in this process.
halvane::detail::MutexImpl& MFLock() {
  static auto* sLock = new halvane::detail::MutexImpl();  // guards the two below
  return *sLock;
}
std::optional<bool> sMFStarted;
bool sMFTornDown = false;

// Calls mfShutdown() only after a start that succeeded. Resetting sMFStarted makes a second run
// skip that call, while sMFTornDown stays true for MediaFoundationTornDown().
void MFCleanUp() {
  halvane::detail::MutexAutoLock lock(MFLock());
  if (sMFStarted && *sMFStarted) GetUtilityProcessHooks().mfShutdown();
  sMFStarted.reset();
  sMFTornDown = true;
}

class MFShutdownEntry final : public ShutdownListEntry {
 public:
  void Shutdown() override { MFCleanUp(); }
};

}  // namespace

void UtilityProcessChild::SetJSOracleMakerForTesting(ServiceMaker aMaker) {
  // A null maker restores the default, so sJSOracleMaker can be called without a check.
  sJSOracleMaker = aMaker ? aMaker : MakePendingJSOracle;
}

RefPtr<UtilityProcessChild> UtilityProcessChild::GetSingleton() {
  // From the final phase on no child is created, so the one that ChildShutdown lets go is not
  // replaced by a late caller. Callers must handle the null result.
  if (AppShutdown::HasReachedPhase(ShutdownPhase::KelcomShutdownFinal)) return nullptr;
  halvane::detail::MutexAutoLock lock(ChildLock());
  if (!sChild) {
    sChild = new UtilityProcessChild();
    // This is the reference that sChild itself owns, given back in ChildShutdown; the returned
    // RefPtr holds a further one.
    sChild->AddRef();
  }
  return RefPtr<UtilityProcessChild>(sChild);
}

// Unlike GetSingleton() this never creates the child, so the result is null before the first
// creation and after ChildShutdown has run.
RefPtr<UtilityProcessChild> UtilityProcessChild::Get() {
  halvane::detail::MutexAutoLock lock(ChildLock());
  return RefPtr<UtilityProcessChild>(sChild);
}

UtilityProcessChild::UtilityProcessChild() : mCreationTime(TimeStamp::Now()) {}

UtilityProcessChild::~UtilityProcessChild() {
  mWindowsUtilsChild = nullptr;
  mJSOracle = nullptr;
  mMediaService = nullptr;
}

// Opens the channel and announces the process in a fixed order: build check, crash agent, minimal
// Kelcom, script engine, and only then InitCompleted. A false return means that the parent was not
// told of completion.
bool UtilityProcessChild::Init(UntypedEndpoint&& aEndpoint, const std::string& aParentBuildID,
                               uint64_t aSandboxingKind) {
  if (BQ_FAILED(bqThreadManager::get().Init())) return false;
  if (!Open(std::move(aEndpoint.mChannelPort), aEndpoint.mChannelId, aEndpoint.mOtherProcInfo)) {
    return false;
  }
  // Builds that differ (or a process model that names no build yet) send no confirmation; only a
  // parent that is already gone ends the process here.
  if (!Channel()->SendBuildIdsMatch(aParentBuildID.c_str()) && !CanSend()) ExitChildProcessNow();
  // The agent is set up before its thread id is sent to the parent on the next line.
  ChildCrashAgent::InitSingleton();
  (void)SendInitMayday(MaydayInitArgs{ChildCrashAgent::CurrentThreadId()});  // result ignored
  if (BQ_FAILED(BQ_InitMinimalKelcom())) return false;
  // The media service reads this value through CurrentUtilitySandboxingKind() when it is
  // constructed, and the memory report puts it in the process name.
  mSandbox = aSandboxingKind;
  // A result that tests true from initScriptEngine() means failure. Other kinds do not start the
  // engine at all.
  if (aSandboxingKind == 0 && GetUtilityProcessHooks().initScriptEngine()) return false;
  (void)SendInitCompleted();  // a closed channel ends the process through ActorDestroy
  AddToShutdownPhaseList(new ChildShutdown(aSandboxingKind), ShutdownPhase::KelcomShutdownFinal);
  return true;
}

UtilityProcessChild::IPCResult UtilityProcessChild::RecvInit(std::optional<FileDescriptor>&&,
                                                             const bool&, const bool&) {
  // Module-event processing starts with the process-wide DLL services, which follow later.
  return IPCResult::Ok();
}

UtilityProcessChild::IPCResult UtilityProcessChild::RecvInitProfiler(UntypedEndpoint&&) {
  // No profiler controller exists in utility processes yet; the endpoint is dropped.
  return IPCResult::Ok();
}

namespace {

// Sends each report of this process's reporters to the parent, under the process's name.
class ChildReportSender final : public bqIHandleReportCallback {
  BQ_DECL_ISUPPORTS
 public:
  ChildReportSender(uint32_t aGeneration, bqCString aProcess)
      : mGeneration(aGeneration), mProcess(std::move(aProcess)) {}
  // The process name passed by the reporter is ignored in favour of mProcess, and the generation
  // goes with each report so that it can be matched to its request. BQ_OK is returned even when
  // nothing could be sent, so a lost channel is not reported as a reporter's error.
  bqresult Callback(const bqACString&, const bqACString& aPath, int32_t aKind, int32_t aUnits,
                    int64_t aAmount, const bqACString& aDescription, bqISupports*) override {
    if (RefPtr<UtilityProcessChild> child = UtilityProcessChild::GetSingleton()) {
      // A closed channel drops the report; the request ends through the channel's loss.
      (void)child->SendAddMemoryReport(MemoryReport(mProcess, bqCString(aPath), aKind, aUnits,
                                                    aAmount, mGeneration, bqCString(aDescription)));
    }
    return BQ_OK;
  }

 private:
  ~ChildReportSender() = default;
  uint32_t mGeneration;
  bqCString mProcess;
};
BQ_IMPL_ISUPPORTS(ChildReportSender, bqIHandleReportCallback)

// Ends the request: the reply carries the generation.
class ChildReportFinisher final : public bqIFinishReportingCallback {
  BQ_DECL_ISUPPORTS
 public:
  ChildReportFinisher(uint32_t aGeneration,
                      UtilityProcessChild::RequestMemoryReportResolver&& aResolve)
      : mGeneration(aGeneration), mResolve(std::move(aResolve)) {}
  bqresult Callback(bqISupports*) override {
    // The reply may be given only once, yet this can be called both by the manager and directly by
    // RecvRequestMemoryReport when starting the reports fails. The flag turns a second call into a
    // no-op.
    if (!mDone) {
      mDone = true;
      mResolve(mGeneration);
    }
    return BQ_OK;
  }

 private:
  ~ChildReportFinisher() = default;
  uint32_t mGeneration;
  bool mDone = false;
  UtilityProcessChild::RequestMemoryReportResolver mResolve;
};
BQ_IMPL_ISUPPORTS(ChildReportFinisher, bqIFinishReportingCallback)

}  // namespace

// Starts this process's reporters and lets the two callbacks do the rest: the sender forwards each
// entry, and the finisher answers the request. Each path through here leads to the resolver, so
// the parent is not left waiting for a reply when the manager is absent or refuses.
UtilityProcessChild::IPCResult UtilityProcessChild::RecvRequestMemoryReport(
    const uint32_t& aGeneration, const bool& aAnonymize, const bool&,
    std::optional<FileDescriptor>&&, RequestMemoryReportResolver&& aResolve) {
  // The fixed text takes 31 characters and two 64-bit numbers at most 20 each, so 71 characters
  // and the terminator fit. Process 4120 of kind 2 is named "Utility (pid 4120, sandboxingKind
  // 2)".
  char name[96];
  snprintf(name, sizeof(name), "Utility (pid %lu, sandboxingKind %llu)",
           static_cast<unsigned long>(getpid()), static_cast<unsigned long long>(mSandbox));
  bqCOMPtr<bqIMemoryReporterManager> manager;
  if (BQ_FAILED(CallGetServiceByContractID(BQ_MEMORY_REPORTER_MANAGER_CONTRACTID,
                                           bqIMemoryReporterManager::kIID,
                                           reinterpret_cast<void**>(getter_AddRefs(manager)))) ||
      !manager) {
    // Without the memory reporter manager the report has no entries: only its end is sent.
    aResolve(aGeneration);
    return IPCResult::Ok();
  }
  RefPtr<ChildReportSender> sender = new ChildReportSender(aGeneration, bqCString(name));
  // The resolver moves into the finisher here, so from this point the request can be answered only
  // through finisher->Callback().
  RefPtr<ChildReportFinisher> finisher = new ChildReportFinisher(aGeneration, std::move(aResolve));
  if (BQ_FAILED(manager->GetReportsForThisProcess(sender, nullptr, aAnonymize, nullptr, finisher,
                                                  nullptr))) {
    // A report already running in this process: this request ends with no entries.
    (void)finisher->Callback(nullptr);
  }
  return IPCResult::Ok();
}

UtilityProcessChild::IPCResult UtilityProcessChild::RecvPreferenceUpdate(
    const halvane::dom::Pref& aPref) {
  Preferences::ApplyPrefRecord(aPref);
  return IPCResult::Ok();
}

UtilityProcessChild::IPCResult UtilityProcessChild::RecvFlushMurkelData(
    FlushMurkelDataResolver&& aResolve) {
  bqCString data;
  GetUtilityProcessHooks().flushTelemetry(&data);
  ByteBuf buf;
  // The bytes are copied by length, so embedded zeros survive. An empty result is still sent,
  // because the request needs an answer; ActorDestroy, which answers no request, leaves empty data
  // out.
  buf.mData.assign(data.get(), data.get() + data.Length());
  aResolve(std::move(buf));
  return IPCResult::Ok();
}

UtilityProcessChild::IPCResult UtilityProcessChild::RecvTestTriggerMetrics(
    TestTriggerMetricsResolver&& aResolve) {
  GetUtilityProcessHooks().accumulateHistogram(5227, 11);
  aResolve(true);
  return IPCResult::Ok();
}

UtilityProcessChild::IPCResult UtilityProcessChild::RecvTestTelemetryProbes() {
  GetUtilityProcessHooks().accumulateHistogram(272, 42);
  return IPCResult::Ok();
}

UtilityProcessChild::IPCResult UtilityProcessChild::RecvStartUtilityMediaService(
    UntypedEndpoint&& aEndpoint, const std::vector<GfxVarUpdate>& aUpdates) {
  // The message lends a const list while the constructor takes an rvalue, hence the copy.
  std::vector<GfxVarUpdate> updates = aUpdates;
  // Construction applies the graphics variables before Start() evaluates the codecs, so the first
  // report reflects them.
  mMediaService = new UtilityMediaServiceParent(std::move(updates));
  (void)mMediaService->Start(std::move(aEndpoint));  // an endpoint without a port binds nothing
  return IPCResult::Ok();
}

UtilityProcessChild::IPCResult UtilityProcessChild::RecvStartJSOracleService(
    UntypedEndpoint&& aEndpoint) {
  // The maker may return null; that fails the message, and the endpoint is then not handed on.
  mJSOracle = sJSOracleMaker();
  if (!mJSOracle) {
    return IPCResult::FailWithReason(this, "RecvStartJSOracleService",
                                     "Failed to create JSOracleParent");
  }
  (void)mJSOracle->Start(std::move(aEndpoint));  // the oracle reports its own failures
  return IPCResult::Ok();
}

UtilityProcessChild::IPCResult UtilityProcessChild::RecvStartWindowsUtilsService(
    UntypedEndpoint&& aEndpoint) {
  mWindowsUtilsChild = new halvane::dom::WindowsUtilsChild();
  (void)BindEndpoint(std::move(aEndpoint), mWindowsUtilsChild, nullptr);
  return IPCResult::Ok();
}

UtilityProcessChild::IPCResult UtilityProcessChild::RecvStartWinFileDialogService(
    UntypedEndpoint&& aEndpoint) {
  // The bound actor lives through its channel.
  RefPtr<halvane::widget::filedialog::WinFileDialogChild> child =
      new halvane::widget::filedialog::WinFileDialogChild();
  if (!BindEndpoint(std::move(aEndpoint), child, nullptr)) {
    return IPCResult::FailWithReason(this, "RecvStartWinFileDialogService",
                                     "Failed to bind created WinFileDialogChild");
  }
  return IPCResult::Ok();
}

UtilityProcessChild::IPCResult UtilityProcessChild::RecvGetUntrustedModulesData(
    GetUntrustedModulesDataResolver&& aResolve) {
  // An empty optional tells the parent that there is no module data, and the request still
  // completes.
  aResolve(std::nullopt);
  return IPCResult::Ok();
}

UtilityProcessChild::IPCResult UtilityProcessChild::RecvUnblockUntrustedModulesThread() {
  if (bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance()) {
    (void)service->NotifyObservers(nullptr, "unblock-untrusted-modules-thread", nullptr);
  }
  return IPCResult::Ok();
}

void UtilityProcessChild::ActorDestroy(DestroyReason aReason) {
  // After an abnormal shutdown the channel cannot carry a last message, so the telemetry is not
  // collected. In the other cases it is sent here, since the process ends below and nothing later
  // could send it.
  if (aReason != DestroyReason::AbnormalShutdown) {
    bqCString data;
    GetUtilityProcessHooks().flushTelemetry(&data);
    if (!data.IsEmpty()) {
      ByteBuf buf;
      buf.mData.assign(data.get(), data.get() + data.Length());
      (void)SendMurkelData(std::move(buf));  // the channel is going: best effort
    }
  }
  ExitChildProcessNow();
}

// Returns the loaded module or stops the process; callers need no null check.
// ERROR_DLL_INIT_FAILED and ERROR_NOACCESS are retried, up to ten loads in all, with Sleep(0)
// giving other threads a turn in between. Any other error ends the loop at once: a missing file
// fails after a single attempt.
HMODULE PreloadModuleOrCrash(const char16_t* aName) {
  DWORD error = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (HMODULE module = LoadLibraryW(aName)) return module;
    error = GetLastError();
    if (error != ERROR_DLL_INIT_FAILED && error != ERROR_NOACCESS) break;
    Sleep(0);
    if (attempt == 9) break;
  }
  // Must be set before the stop below, which is not expected to return: no return statement
  // follows it.
  if (error == ERROR_COMMITMENT_LIMIT || error == ERROR_MOD_NOT_FOUND) gOOMAllocationSize = 1;
  halvane::detail::StopWithReason(
      HLV_CrashPrintf("Unable to preload module: 0x%lx", (unsigned long)error), __LINE__);
}

// Starts Media Foundation at most once and remembers the outcome. True and false are the recorded
// result of mfStartup(), and a failure is remembered too, so later calls return false without
// trying again. An empty result means that shutdown had already begun or that the clean-up has
// since run.
std::optional<bool> EnsureMediaFoundationStarted() {
  {
    halvane::detail::MutexAutoLock lock(MFLock());
    if (sMFStarted) return sMFStarted;
    if (AppShutdown::CurrentPhase() != ShutdownPhase::NotInShutdown) {
      // Recording the teardown lets callers that ask MediaFoundationTornDown() first skip a start
      // that would be refused.
      sMFTornDown = true;
      return std::nullopt;
    }
    if (sMFStarted && *sMFStarted) GetUtilityProcessHooks().mfShutdown();
    // Success codes are zero or positive, as with an HRESULT, so 0 and 1 both count as started.
    sMFStarted = GetUtilityProcessHooks().mfStartup() >= 0;
  }
  if (!BQ_IsMainThread()) {
    (void)DispatchToMainThread(NewRunnableFunction("EnsureMediaFoundationStarted", [] {
      AddToShutdownPhaseList(new MFShutdownEntry(), ShutdownPhase::KelcomShutdown);
    }));  // without a main thread the static clean-up at exit remains
  } else {
    AddToShutdownPhaseList(new MFShutdownEntry(), ShutdownPhase::KelcomShutdown);
  }
  // The lock was dropped while the clean-up was registered, because MFCleanUp() takes the same
  // lock. The value is therefore read again instead of being remembered from above.
  halvane::detail::MutexAutoLock lock(MFLock());
  return sMFStarted;
}

bool MediaFoundationTornDown() {
  halvane::detail::MutexAutoLock lock(MFLock());
  return sMFTornDown;
}

// ---- The argument reader ----------------------------------------------------------------------

namespace {

// Closes the gap left by aCount arguments starting at aAt and keeps the list null-terminated. The
// caller makes sure that aAt + aCount does not exceed *aArgc.
void RemoveArguments(int* aArgc, char* aArgv[], int aAt, int aCount) {
  for (int i = aAt; i + aCount < *aArgc; ++i) aArgv[i] = aArgv[i + aCount];
  *aArgc -= aCount;
  aArgv[*aArgc] = nullptr;
}

}  // namespace

// Finds a flag written as --flag, -flag or /flag in any letter case, with its value after "=" or
// in the next argument, and removes what it used. With "prog -sandboxingKind 2 -parentBuildID x"
// and the flag sandboxingKind, *aValue becomes "2" and *aArgc falls from 5 to 3. False means that
// the flag is absent or has no value, and *aValue is then unchanged.
bool TakeUtilityArgument(int* aArgc, char* aArgv[], const char* aFlag, std::string* aValue) {
  const size_t flagLength = strlen(aFlag);
  // Starts at 1 because the first argument is the program's name.
  for (int i = 1; i < *aArgc; ++i) {
    const char* arg = aArgv[i];
    if (!arg) continue;
    if (arg[0] == '-' && arg[1] == '-') {
      arg += 2;
    } else if (arg[0] == '-' || arg[0] == '/') {
      arg += 1;
    } else {
      continue;
    }
    // Only the prefix is compared here; the character after it decides. For the flag pluginPath,
    // "-pluginPathX" passes this test but is skipped below, as neither "=" nor the end follows.
    if (strncasecmp(arg, aFlag, flagLength) != 0) continue;
    const char* rest = arg + flagLength;
    if (*rest == '=') {
      *aValue = rest + 1;
      RemoveArguments(aArgc, aArgv, i, 1);
      return true;
    }
    if (*rest != '\0') continue;
    const char* next = i + 1 < *aArgc ? aArgv[i + 1] : nullptr;
    // A next argument that starts with "-" or "/" counts as another flag, so only this one is
    // removed. A value that begins with either character must be given in the "=" form.
    if (!next || next[0] == '-' || next[0] == '/') {
      RemoveArguments(aArgc, aArgv, i, 1);
      return false;
    }
    *aValue = next;
    RemoveArguments(aArgc, aArgv, i, 2);
    return true;
  }
  return false;
}

// Accepts decimal digits only, with no sign or spaces, and a value from 0 to 4. "2" and "02" both
// give 2, while "", "-1" and "5" are refused. *aKind is written only on success.
bool ParseSandboxingKind(const std::string& aText, uint64_t* aKind) {
  if (aText.empty()) return false;
  uint64_t value = 0;
  for (char c : aText) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = uint64_t(c - '0');
    // Tests before multiplying so that the value cannot wrap round into the valid range. With
    // 1844674407370955161 read so far, a next digit 5 gives exactly UINT64_MAX and passes, while 6
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (value > 4) return false;
  *aKind = value;
  return true;
}

// ---- The process child -------------------------------------------------------------------------

UtilityProcessEntry::~UtilityProcessEntry() {
  mCom = nullptr;
  mChild = nullptr;
}

// Performs the whole start-up in an order that matters. Modules are loaded before StartSandbox(),
// because a sandboxed process may no longer be able to load them, and the flags are taken out
// before the preferences are read from the remaining arguments. False ends the start-up; what was
// already set up is left to CleanUp() and the destructor.
bool UtilityProcessEntry::Init(int aArgc, char* aArgv[]) {
  if (aArgc <= 1) return false;
  std::string kindText;
  uint64_t kind = 0;
  if (!TakeUtilityArgument(&aArgc, aArgv, "sandboxingKind", &kindText) ||
      !ParseSandboxingKind(kindText, &kind)) {
    return false;
  }
  (void)PreloadModuleOrCrash(u"winmm.dll");  // stops the process on failure
  // Kinds 1 and 2 start Media Foundation and kind 0 loads the codec libraries; kinds 3 and 4 need
  // only the module loaded above.
  if (kind == 1 || kind == 2) {
    if (!MediaFoundationTornDown())
      (void)EnsureMediaFoundationStarted();  // a failed start
                                             // is recorded
  } else if (kind == 0) {
    (void)PreloadModuleOrCrash(u"hlvavcodec.dll");
    (void)PreloadModuleOrCrash(u"hlvavutil.dll");
  }
  SandboxTarget::Instance()->StartSandbox();
  if (kind == 2) {
    std::string pluginPath;
    // Without a path the media engine runs without Widevine L1.
    (void)TakeUtilityArgument(&aArgc, aArgv, "pluginPath", &pluginPath);
  }
  std::string parentBuildID;
  if (!TakeUtilityArgument(&aArgc, aArgv, "parentBuildID", &parentBuildID)) return false;
  if (!LoadPrefsFromCommandLine(aArgc, aArgv)) return false;
  InstallActorLayer();
  MarkCurrentThreadAsMain();
  // The preference service posts its memory reporter's registration to the main thread's queue,
  // which exists once the thread manager is up; the child's Init finds it up already.
  if (BQ_FAILED(bqThreadManager::get().Init())) return false;
  if (!Preferences::CreateService()) return false;
  mCom = std::make_unique<mscom::ProcessRuntime>();
  mChild = UtilityProcessChild::GetSingleton();
  if (!mChild) return false;
  if (!mChild->Init(TakeInitialEndpoint(), parentBuildID, kind)) return false;
  // The current hooks are copied and only runAppShell is replaced, so the others stay as they
  // were.
  EnginePumpHooks hooks = GetEnginePumpHooks();
  hooks.runAppShell = [] {
    // The reference keeps the child alive for the whole loop, even if ChildShutdown lets go of the
    // singleton meanwhile.
    RefPtr<UtilityProcessChild> child = UtilityProcessChild::Get();
    (void)SpinEventLoopUntil("UtilityProcessChild", [&] { return !child->CanSend(); });
    return BQ_OK;
  };
  SetEnginePumpHooks(hooks);
  return true;
}

void UtilityProcessEntry::CleanUp() {
  // mChild is null when Init() stopped early. The channel is closed first, so that events this
  // posts still run before the thread manager shuts down.
  if (mChild) mChild->Close();
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  bqThreadManager::get().Shutdown();
}

}  // namespace halvane::ipc
