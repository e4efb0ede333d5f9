// SandboxBroker: the engine's driver of the sandbox library's broker side, which the launcher
// hands over at start. One object per sandboxed child launch: made on the "IPC Launch" thread,
// given the per-type policy by one setter, extra read paths and shared handles, then LaunchApp
// spawns the child with it; the object then stays with the child's host for the child's life.
// The process-wide state (the broker services, the cached directories) is written on the main
// thread by Initialize and CacheRulesDirectories before any launch and read by launches after.
//
//   SandboxBroker::Initialize(brokerServices, binDir);   // main thread, once
//   SandboxBroker broker;
//   broker.SetSecurityLevelForContentProcess(GetEffectiveContentSandboxLevel(), false);
//   if (!broker.LaunchApp(path, args, env, PROCESS_TYPE_CONTENT, false, nullptr, &child, &error))
#ifndef SECURITY_SANDBOX_WIN_SRC_SANDBOXBROKER_H_
#define SECURITY_SANDBOX_WIN_SRC_SANDBOXBROKER_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "platform/duvurova/sandbox.h"
#include "platform/win/wintypes.h"

namespace halvane {

class SandboxBroker {
 public:
  // The library's broker services (not owned) and the engine's program directory.
  static void Initialize(sandbox::BrokerServices* aBrokerServices, const char16_t* aBinDir);
  // Caches the profile and the user's system-extension directories for the rules.
  static void CacheRulesDirectories();
  // Frees the caches (shutdown phase "KelcomShutdownFinal"; tests).
  static void ClearBrokerCaches();
  // Forgets the broker services too (tests only).
  static void ResetForTesting();

  // Whether this host's kernel can enforce the sandbox policies (Landlock and seccomp filters).
  // Without, every type runs as if its sandbox were switched off, and says so.
  static bool IsSandboxEnforceable();
  // Whether a child of the type is to be sandboxed: its "HLV_DISABLE_*_SANDBOX" switch is
  // absent and the host can enforce a policy. Types without a sandbox answer false, and so does
  // the utility process's file-dialog kind (4).
  static bool ShouldSandboxProcessType(int32_t aProcessType, uint64_t aUtilitySandboxingKind = 0);

  SandboxBroker();
  ~SandboxBroker();
  SandboxBroker(const SandboxBroker&) = delete;
  SandboxBroker& operator=(const SandboxBroker&) = delete;

  // The per-type policies.
  void SetSecurityLevelForContentProcess(int32_t aSandboxLevel, bool aIsFileProcess);
  void SetSecurityLevelForGPUProcess(int32_t aSandboxLevel);
  bool SetSecurityLevelForRDDProcess();
  bool SetSecurityLevelForSocketProcess();
  // 1 widevine, 2 clear key, 3 fake, 0 any other plug-in.
  bool SetSecurityLevelForQMPlugin(int32_t aPluginKind);
  bool SetSecurityLevelForUtilityProcess(uint64_t aSandboxingKind);

  bool AllowReadFile(const char16_t* aFile);
  void AddHandleToShare(HANDLE aHandle);
  // Always false here: this host has no Win32k, whatever mitigation the policy records.
  bool IsWin32kLockdownEnabled();

  // Spawns the child with the policy (which goes to the library: a second launch fails). False
  // with *aError set on failure; a child that was started is terminated first.
  [[nodiscard]] bool LaunchApp(const char16_t* aPath, const char16_t* aArguments,
                               const base::EnvironmentMap& aEnvironment, int32_t aProcessType,
                               bool aEnableLogging, const void* aCachedNtdllThunk,
                               HANDLE* aProcessHandle, base::LaunchError* aError);

  // The policy's configuration, null once launched (tests).
  sandbox::TargetConfig* ConfigForTesting() { return mPolicy ? mPolicy->GetConfig() : nullptr; }

 private:
  std::unique_ptr<sandbox::TargetPolicy> mPolicy;
};

// Grants the install-files capability on a directory where this host has access lists; here it
// derives the capability and finds no access list to change (logged).
void EnsureInstallFilesCapability(const char16_t* aDirectory);

namespace detail {
// The broker's process-wide state as the rules read it; null entries are not cached.
const std::u16string* SandboxBinDir();
const std::u16string* SandboxProfileDir();
const std::u16string* SandboxUserSystemExtensionsDir();
sandbox::BrokerServices* SandboxBrokerServices();
// Replaces the cached string by aPath, with "\\server" becoming "\??\UNC\server".
void CopyPathToCache(const char16_t* aPath, std::unique_ptr<std::u16string>* aCache);
// The pattern of the log-file rule for a child's environment, or false when there is none.
bool LogFileRulePattern(const base::EnvironmentMap& aEnvironment, std::u16string* aPattern);
}  // namespace detail

}  // namespace halvane

#endif  // SECURITY_SANDBOX_WIN_SRC_SANDBOXBROKER_H_
