// The broker's process-wide state, the object's small operations and the sandboxed launch.
#include "security/sandbox/win/src/SandboxBroker.h"

#include <stdlib.h>

#include <set>

#include "kelcom/build/Omnijar.h"
#include "kelcom/diagnostics/LogState.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_process.h"
#include "security/sandbox/win/src/SandboxHooks.h"
#include "security/sandbox/win/src/SandboxLog.h"
#include "security/sandbox/win/src/SandboxRules.h"
#include "platform/hlvglue/ProcessTypeNames.h"

namespace halvane {

using sandbox::FileSemantics;
using sandbox::ResultCode;

namespace {

// Written on the main thread by Initialize and CacheRulesDirectories before the first launch,
// read by launches on the "IPC Launch" thread afterwards; the thread start orders the two.
sandbox::BrokerServices* sBrokerService = nullptr;
// Stays false while ProcessIsOnNetworkDrive answers false, so the branches for it in the
// constructor and in LaunchApp do not run.
bool sRunningFromNetworkDrive = false;
bool sSandboxEnforceable = false;
std::unique_ptr<std::u16string> sBinDir;
std::unique_ptr<std::u16string> sProfileDir;
std::unique_ptr<std::u16string> sUserSystemExtensionsDir;
// Touched only on the launch thread.
std::unique_ptr<std::set<std::string>> sReportedLaunchFailures;

constexpr char16_t kCrashPipePattern[] = u"\\??\\pipe\\ostrel-crash-server-pipe.*";

// A Windows error as a result code: 0 and negative values stay, others keep their low 16 bits.
int32_t HResultOf(DWORD aError) {
  int32_t value = int32_t(aError);
  // A value with the top bit set, such as 0x80070005, is already a result code and passes
  // unchanged. Plain error 5 becomes 0x80070005.
  if (value <= 0) return value;
  return int32_t(0x80070000u | (aError & 0xFFFFu));
}

// Null input and a failed conversion both give an empty string.
std::u16string Widen(const char* aText) {
  std::u16string wide;
  bqString converted;
  if (aText && AppendUtf8AsUtf16(converted, aText, strlen(aText), 0)) {
    wide.assign(converted.get(), converted.Length());
  }
  return wide;
}

// The result points into aEnvironment, so it must not outlive the map. Null means the variable is
// absent; a variable that is present but empty still gives a pointer.
const std::u16string* Find(const base::EnvironmentMap& aEnvironment, const char16_t* aName) {
  auto entry = aEnvironment.find(aName);
  return entry == aEnvironment.end() ? nullptr : &entry->second;
}

bool ProcessIsOnNetworkDrive() {
  // Paths of this host are local or fail (UNC shares are not mapped), so the program is never on
  // a remote drive.
  return false;
}

// aFormat must hold exactly one int conversion, for the result code. A refused rule is only
// logged: the launch goes on and the child lacks that access.
void LogRuleFailure(ResultCode aResult, const char* aFormat) {
  if (aResult != sandbox::SBOX_ALL_OK) SANDBOX_LOG(Error, aFormat, int(aResult));
}

class CacheClearer final : public ShutdownListEntry {
 public:
  void Shutdown() override { SandboxBroker::ClearBrokerCaches(); }
};

}  // namespace

namespace detail {

LazyLogModuleHandle& SandboxBrokerLog() {
  // Built at first use, so logging does not depend on the order in which static objects are
  // initialised.
  static LazyLogModuleHandle sLog("SandboxBroker");
  return sLog;
}

// Text that cannot be converted comes back empty, not cut off in the middle. A caller that passes
// a bare pointer must pass a terminated, non-null string, since the view measures it.
bqCString Utf8Of(std::u16string_view aText) {
  bqCString text;
  if (!AppendUtf16AsUtf8(text, aText.data(), aText.size(), 0)) text.Truncate();
  return text;
}

// These getters lend pointers into the caches. A pointer dies when ClearBrokerCaches runs or when
// CopyPathToCache replaces that entry.
const std::u16string* SandboxBinDir() { return sBinDir.get(); }
const std::u16string* SandboxProfileDir() { return sProfileDir.get(); }
const std::u16string* SandboxUserSystemExtensionsDir() { return sUserSystemExtensionsDir.get(); }
sandbox::BrokerServices* SandboxBrokerServices() { return sBrokerService; }

void CopyPathToCache(const char16_t* aPath, std::unique_ptr<std::u16string>* aCache) {
  auto copy = std::make_unique<std::u16string>(aPath);
  if (copy->size() >= 2 && (*copy)[0] == u'\\' && (*copy)[1] == u'\\') {
    copy->insert(1, u"??\\UNC");
  }
  *aCache = std::move(copy);
}

// The file name comes from the child's environment, the module list from this process's own
// HLV_LOG, and both must be present. On false, aPattern is left untouched. With a rotate value of
// 10, the name C:\logs\run-%PID gives C:\logs\run-*.hlv_log.? as the pattern.
bool LogFileRulePattern(const base::EnvironmentMap& aEnvironment, std::u16string* aPattern) {
  const std::u16string* logFile = Find(aEnvironment, u"HLV_LOG_FILE");
  if (!logFile) logFile = Find(aEnvironment, u"KERNTIME_LOG_FILE");
  const char* spec = getenv("HLV_LOG");
  if (!logFile || !spec) return false;
  std::u16string pattern = *logFile + u".hlv_log";
  int32_t rotate = 0;
  ParseLogModuleList(
      spec,
      [](const char* aName, size_t aLength, LogLevel, int32_t aRaw, void* aClosure) {
        // The lambda captures nothing, so the value travels through the closure pointer. A later
        // rotate entry overwrites an earlier one.
        if (aLength == 6 && strncmp(aName, "rotate", 6) == 0)
          *static_cast<int32_t*>(aClosure) = aRaw;
      },
      &rotate);
  if (rotate > 0) pattern += u".?";
  size_t pid = pattern.find(u"%PID");
  size_t separator = pattern.find_last_of(u"/\\");
  // The marker becomes a wildcard only in the file name. If its first occurrence lies before the
  // last separator, as in C:\%PID\log, the pattern keeps it literally.
  if (pid != std::u16string::npos && (separator == std::u16string::npos || separator < pid)) {
    pattern.replace(pid, 4, u"*");
  }
  *aPattern = std::move(pattern);
  return true;
}

}  // namespace detail

// ---- Process-wide state ----

void SandboxBroker::Initialize(sandbox::BrokerServices* aBrokerServices, const char16_t* aBinDir) {
  sBrokerService = aBrokerServices;
  sRunningFromNetworkDrive = ProcessIsOnNetworkDrive();
  // A null or empty directory leaves an earlier cached value in place.
  if (aBinDir && *aBinDir) detail::CopyPathToCache(aBinDir, &sBinDir);
  // What the kernel offers decides once whether any policy can be enforced; without, no type
  // claims a sandbox it does not have.
  sSandboxEnforceable = false;
  if (aBrokerServices) {
    sandbox::KernelFeatures features = aBrokerServices->GetKernelFeatures();
    // Both features are required: a kernel with Landlock but without seccomp filters counts as
    // unable to enforce.
    sSandboxEnforceable = features.landlockAbi > 0 && features.seccompFilter;
    if (!sSandboxEnforceable) {
      SANDBOX_LOG(Error,
                  "Sandbox disabled: this kernel cannot enforce sandbox policies (Landlock ABI %d, "
                  "seccomp filters %s); sandboxed process types run unsandboxed",
                  int(features.landlockAbi), features.seccompFilter ? "yes" : "no");
      // Crash reports of this browser say the levels its children really run at.
      const SandboxNeighbourHooks& hooks = GetSandboxNeighbourHooks();
      (void)hooks.recordAnnotation("ContentSandboxLevel", "0");  // no crash reporter: dropped
      (void)hooks.recordAnnotation("GpuSandboxLevel", "0");
    }
  }
  static bool sClearRegistered = false;
  // Initialize can run again, for example after ResetForTesting; the flag keeps a second clearer
  // off the shutdown list.
  if (!sClearRegistered) {
    sClearRegistered = true;
    AddToShutdownPhaseList(new CacheClearer(), ShutdownPhase::KelcomShutdownFinal);
  }
}

void SandboxBroker::CacheRulesDirectories() {
  if (!bqDirectoryService::gService) {
    SANDBOX_LOG(Error, "Failed to get directory service, cannot cache directories for rules.");
    return;
  }
  struct {
    const char* key;
    std::unique_ptr<std::u16string>* cache;
  } const kDirectories[] = {{"ProfD", &sProfileDir}, {"VREUSysExt", &sUserSystemExtensionsDir}};
  for (const auto& entry : kDirectories) {
    bqIFile* file = nullptr;
    bqString path;
    bqresult rv = bqDirectoryService::gService->Get(entry.key, BQ_GET_IID(bqIFile),
                                                    reinterpret_cast<void**>(&file));
    if (BQ_SUCCEEDED(rv) && file) rv = file->GetPath(path);
    if (file) file->Release();
    // Success with a null object counts as failure too. The pointer is only compared with null
    // here, since its reference was given back above. One missing directory does not keep the next
    // from being cached.
    if (BQ_FAILED(rv) || !file) {
      SANDBOX_LOG(Error, "Failed to get directory to cache, key: %s.", entry.key);
      continue;
    }
    std::u16string text(path.get(), path.Length());
    detail::CopyPathToCache(text.c_str(), entry.cache);
  }
}

// Swapping with an empty pointer frees each value and leaves null, which readers take as not
// cached. Nothing here locks, so no launch may be running. The broker services and the enforceable
// flag survive; ResetForTesting drops those.
void SandboxBroker::ClearBrokerCaches() {
  std::unique_ptr<std::set<std::string>>().swap(sReportedLaunchFailures);
  std::unique_ptr<std::u16string>().swap(sBinDir);
  std::unique_ptr<std::u16string>().swap(sProfileDir);
  std::unique_ptr<std::u16string>().swap(sUserSystemExtensionsDir);
  ClearKnownFolderCaches();
}

void SandboxBroker::ResetForTesting() {
  ClearBrokerCaches();
  sBrokerService = nullptr;
  sSandboxEnforceable = false;
}

// Also false when there are no broker services at all. A caller that must tell that case from an
// incapable kernel checks SandboxBrokerServices() first, as HostCannotEnforce does.
bool SandboxBroker::IsSandboxEnforceable() { return sBrokerService && sSandboxEnforceable; }

bool SandboxBroker::ShouldSandboxProcessType(int32_t aProcessType,
                                             uint64_t aUtilitySandboxingKind) {
  const char* disableSwitch;
  switch (aProcessType) {
    case PROCESS_TYPE_CONTENT:
      disableSwitch = "HLV_DISABLE_CONTENT_SANDBOX";
      break;
    case PROCESS_TYPE_QMPLUGIN:
      disableSwitch = "HLV_DISABLE_QMP_SANDBOX";
      break;
    case PROCESS_TYPE_GPU:
      disableSwitch = "HLV_DISABLE_GPU_SANDBOX";
      break;
    case PROCESS_TYPE_RDD:
      disableSwitch = "HLV_DISABLE_RDD_SANDBOX";
      break;
    case PROCESS_TYPE_SOCKET:
      disableSwitch = "HLV_DISABLE_SOCKET_PROCESS_SANDBOX";
      break;
    case PROCESS_TYPE_UTILITY:
      if (aUtilitySandboxingKind == 4) return false;
      disableSwitch = "HLV_DISABLE_UTILITY_SANDBOX";
      break;
    default:
      return false;
  }
  // Only the presence of the variable counts, so setting it to 0 switches the sandbox off as well.
  return !getenv(disableSwitch) && IsSandboxEnforceable();
}

// ---- The object ----

SandboxBroker::SandboxBroker() {
  // The policy is made here and not later: an object built before Initialize stays without one,
  // and its LaunchApp fails with SB::LA::mPolicy.
  if (sBrokerService) {
    mPolicy = sBrokerService->CreatePolicy();
    if (mPolicy && sRunningFromNetworkDrive) mPolicy->GetConfig()->SetDoNotUseRestrictingSIDs();
  }
}

SandboxBroker::~SandboxBroker() = default;

bool SandboxBroker::AllowReadFile(const char16_t* aFile) {
  // There is no policy without broker services or once LaunchApp has handed it over, so read paths
  // must be added before the launch.
  if (!mPolicy) return false;
  ResultCode result = mPolicy->GetConfig()->AllowFileAccess(FileSemantics::kAllowReadonly, aFile);
  if (result != sandbox::SBOX_ALL_OK) {
    SANDBOX_LOG(Error, "Failed (ResultCode %d) to add read access to: %s", int(result),
                detail::Utf8Of(aFile).get());
    return false;
  }
  return true;
}

void SandboxBroker::AddHandleToShare(HANDLE aHandle) {
  // Without a policy the handle is dropped silently, so this too must come before LaunchApp.
  if (mPolicy) mPolicy->AddHandleToShare(aHandle);
}

bool SandboxBroker::IsWin32kLockdownEnabled() {
  // The mitigation stays in the recorded policy, but this host has no Win32k to lock down, so no
  // child is told that it runs locked down (the sockets it may make are the policy's matter).
  constexpr bool kHostHasWin32k = false;
  return kHostHasWin32k && mPolicy &&
         (mPolicy->GetConfig()->GetProcessMitigations() & sandbox::MITIGATION_WIN32K_DISABLE);
}

// Completes the policy with rules that depend on this launch, spawns the child, then runs the DLL
// blocklist hook on it. The per-type setter must have run before, because the token level and
// mitigations it chose are read here. *aProcessHandle is written only on success, and the caller
// then owns that handle.
bool SandboxBroker::LaunchApp(const char16_t* aPath, const char16_t* aArguments,
                              const base::EnvironmentMap& aEnvironment, int32_t aProcessType,
                              bool aEnableLogging, const void* aCachedNtdllThunk,
                              HANDLE* aProcessHandle, base::LaunchError* aError) {
  if (!sBrokerService) {
    *aError = {"SB::LA::sBrokerService", 0};
    return false;
  }
  if (!mPolicy) {
    *aError = {"SB::LA::mPolicy", 0};
    return false;
  }

  (void)mPolicy->SetStdoutHandle(GetStdHandle(STD_OUTPUT_HANDLE));  // recorded, cannot fail
  (void)mPolicy->SetStderrHandle(GetStdHandle(STD_ERROR_HANDLE));
  // Reached through mPolicy, so it must not be used after the policy is moved into SpawnTarget.
  sandbox::TargetConfig* config = mPolicy->GetConfig();

  if (sRunningFromNetworkDrive) {
    sandbox::MitigationFlags mitigations = config->GetProcessMitigations() & ~0xC0000ULL;
    HLV_RELEASE_ASSERT(config->SetProcessMitigations(mitigations) == sandbox::SBOX_ALL_OK,
                       "Setting the reduced set of flags should always succeed");
  }

  sandbox::MitigationFlags delayedMitigations =
      config->GetDelayedProcessMitigations() | 0x100000ULL;
  // Looks only at modules already loaded in this process and loads nothing. When the DLL is there,
  // 0x106000 is reduced to 0x100000.
  if ((delayedMitigations & 0x6000ULL) && GetModuleHandleW(u"MpDetours.dll")) {
    delayedMitigations &= ~0x6000ULL;
  }
  ResultCode result = config->SetDelayedProcessMitigations(delayedMitigations);
  HLV_RELEASE_ASSERT(result == sandbox::SBOX_ALL_OK,
                     "config->SetDelayedProcessMitigations(delayedMitigations) failed");

  // Levels are compared by their order, so USER_LIMITED itself is included.
  if (config->GetLockdownTokenLevel() <= sandbox::USER_LIMITED) {
    LogRuleFailure(config->AllowRegistryRead(
                       u"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Srp\\GP\\"),
                   "Failed (ResultCode %d) to add read access to Srp\\GP");
    AddKnownFolderRule(config, SandboxFolder::kSystem, u"\\AppLocker\\MDM");
    LogRuleFailure(config->AllowFileAccess(FileSemantics::kAllowReadonly, u"\\Device\\SrpDevice"),
                   "Failed (ResultCode %d) to add read access to SrpDevice");
  }

  if (aEnableLogging) {
    (void)config->AllowRegistryRead(u"HKEY_CURRENT_USER\\dummy");  // its result is not needed
  }

  std::u16string logPattern;
  if (detail::LogFileRulePattern(aEnvironment, &logPattern)) {
    ResultCode logResult = config->AllowFileAccess(FileSemantics::kAllowAny, logPattern.c_str());
    // Failure is only a warning: the child still starts, but without this rule for its log files.
    if (logResult != sandbox::SBOX_ALL_OK) {
      SANDBOX_LOG(Warning, "Failed (ResultCode %d) to add rule for HLV_LOG files", int(logResult));
    }
  }

  if (!Omnijar::GetPath(Omnijar::ZRE)) {
    if (const char* repo = getenv("HLV_DEVELOPER_REPO_DIR")) {
      std::u16string pattern = Widen(repo);
      // Rule patterns are written with backslashes, so /home/me/src becomes \home\me\src\* once
      // the wildcard is added.
      for (char16_t& c : pattern) {
        if (c == u'/') c = u'\\';
      }
      pattern += u"\\*";
      LogRuleFailure(config->AllowFileAccess(FileSemantics::kAllowReadonly, pattern.c_str()),
                     "Failed (ResultCode %d) to add read access to developer repo dir");
      LogRuleFailure(
          config->AllowFileAccess(FileSemantics::kAllowReadonly, u"\\??\\MountPointManager"),
          "Failed (ResultCode %d) to add read access to MountPointManager");
    }
  }

  DWORD lastError = 0;
  PROCESS_INFORMATION target = {};
  ResultCode spawned = sBrokerService->SpawnTarget(aPath, aArguments, aEnvironment,
                                                   std::move(mPolicy), &lastError, &target);
  // Makes the policy's departure certain whether or not the spawn worked, so a second LaunchApp
  // stops at the check above instead of reusing it.
  mPolicy = nullptr;
  if (spawned != sandbox::SBOX_ALL_OK) {
    bqCString key(ProcessTypeName(aProcessType));
    key.AppendChars("/0x");
    key.AppendUint32Hex(lastError);
    if (!sReportedLaunchFailures)
      sReportedLaunchFailures = std::make_unique<std::set<std::string>>();
    // insert reports true only for a new key, so repeated failures of one process type with the
    // same error give a single telemetry sample, while each is still logged. The ResultCode is not
    // part of the key.
    if (sReportedLaunchFailures->insert(std::string(key.get(), key.Length())).second) {
      GetSandboxNeighbourHooks().accumulateFailedLaunch(key.get(), uint32_t(spawned));
    }
    SANDBOX_LOG(Error, "Failed (ResultCode %d) to SpawnTarget with last_error=%lu", int(spawned),
                static_cast<unsigned long>(lastError));
    *aError = {"SB::LA::SpawnTarget", uint32_t(HResultOf(lastError))};
    return false;
  }

  // The child is already running: this host cannot create one suspended. The import-directory
  // restore is for Windows images only; a child that is no such image needs none, and the
  // blocklist set-up of the DLL services does nothing for it.
  const SandboxNeighbourHooks& hooks = GetSandboxNeighbourHooks();
  // Defaults for what the hook may leave unset; a null file is logged as a question mark.
  const char* file = nullptr;
  int32_t line = 0;
  HRESULT hr = S_OK;
  if (!hooks.initDllBlocklistOOP(aPath, target.hProcess, aCachedNtdllThunk, aProcessType, &file,
                                 &line, &hr)) {
    hooks.handleLauncherError(hr, ProcessTypeName(aProcessType));
    SANDBOX_LOG(Error, "InitDllBlocklistOOP failed at %s:%d with HRESULT 0x%08lX",
                file ? file : "?", int(line), static_cast<unsigned long>(uint32_t(hr)));
    // The child is already running, so it must be ended before its handle is closed; the caller
    // never receives that handle.
    TerminateProcess(target.hProcess, 1);
    if (target.hThread) CloseHandle(target.hThread);
    CloseHandle(target.hProcess);
    *aError = {"InitDllBlocklistOOP", uint32_t(hr)};
    return false;
  }

  // The caller gets only the process handle, so the thread handle would leak if it were not closed
  // here.
  if (target.hThread) CloseHandle(target.hThread);
  *aProcessHandle = target.hProcess;
  return true;
}

void EnsureInstallFilesCapability(const char16_t* aDirectory) {
  // Without broker services nothing is derived or logged.
  if (!sBrokerService) return;
  unsigned char sid[68];
  if (!sBrokerService->DeriveCapabilitySidFromName(u"lpacQuillfinInstallFiles", sid, sizeof(sid))) {
    SANDBOX_LOG(Error, "Failed to derive Quillfin install files capability SID.");
    return;
  }
  // Files here carry no access-control lists to extend; what the directory's mode allows is what
  // every child already had.
  SANDBOX_LOG(Warning, "Unable to get directory handle for %s", detail::Utf8Of(aDirectory).get());
}

}  // namespace halvane
