// The routines the per-type policies and the launch share: cached known folders, rules relative to
// cached directories, a configuration wrapper that keeps the library's fixed-size policy buffer
// from overflowing, the user-font and shader-cache rules, the Win32k, dynamic-code and
// code-integrity mitigations, the app container and the utility policy's debug report. All run
// on the "IPC Launch" thread while one policy is being configured.
#ifndef SECURITY_SANDBOX_WIN_SRC_SANDBOXRULES_H_
#define SECURITY_SANDBOX_WIN_SRC_SANDBOXRULES_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/duvurova/sandbox.h"
#include "platform/win/advapi32.h"
#include "platform/win/wintypes.h"

namespace halvane {

// Library enumerations as the policies' numbers; every other value passes through unchanged.
struct UtilitySandboxProps {
  int32_t mJobLevel = 0;
  int32_t mInitialTokenLevel = 6;
  int32_t mDelayedTokenLevel = 0;
  int32_t mInitialIntegrityLevel = 4;
  int32_t mDelayedIntegrityLevel = 6;
  int32_t mDesktop = 2;
  bool mLockdownDefaultDacl = true;
  bool mAddRestrictingRandomSid = true;
  bool mUseWin32kLockdown = true;
  bool mUseCig = true;
  uint64_t mInitialMitigations = 0;
  uint64_t mExcludedInitialMitigations = 0;
  uint64_t mDelayedMitigations = 0;
  std::u16string mPackagePrefix;
  std::vector<int32_t> mWellKnownCapabilities;
  std::vector<std::u16string> mNamedCapabilities;
};

// The known folders the rules use.
enum class SandboxFolder {
  kProfile,
  kFonts,
  kSystem,
  kLocalAppData,
  kLocalAppDataLow,
  kRoamingAppData
};

// Keeps the library's policy buffer from overflowing: each rule's cost is reserved from a fixed
// number of 4096-byte pages before it is added.
class SizeTrackingConfig {
 public:
  SizeTrackingConfig(sandbox::TargetConfig* aConfig, int32_t aPages)
      : mConfig(aConfig), mRemaining(aPages * 4096) {}

  sandbox::ResultCode AllowFileAccess(sandbox::FileSemantics aSemantics, const char16_t* aPattern);
  int32_t Remaining() const { return mRemaining; }
  sandbox::TargetConfig* Config() const { return mConfig; }

 private:
  sandbox::TargetConfig* mConfig;
  int32_t mRemaining;
};

// Fills the folder's cache (and the parent's for LocalAppDataLow) once.
void CacheKnownFolder(SandboxFolder aFolder);
// The cached path of the folder, or null.
const std::u16string* CachedKnownFolder(SandboxFolder aFolder);
const std::u16string* CachedLocalAppDataLowParent();
void ClearKnownFolderCaches();

void AddKnownFolderRule(sandbox::TargetConfig* aConfig, SandboxFolder aFolder,
                        const char16_t* aRelativePath);
void AddKnownFolderRule(SizeTrackingConfig& aConfig, SandboxFolder aFolder,
                        const char16_t* aRelativePath, sandbox::FileSemantics aSemantics);
void AddCachedDirRule(SizeTrackingConfig& aConfig, sandbox::FileSemantics aSemantics,
                      const std::u16string* aBaseDir, const char16_t* aRelativePath);
// Always read-only.
void AddCachedDirRule(sandbox::TargetConfig* aConfig, const std::u16string* aBaseDir,
                      const char16_t* aRelativePath);

// The user's font key and the cached folders the font rules need.
struct UserFontKeyHolder {
  std::u16string mProfile;
  std::u16string mLocalAppData;
  std::u16string mRoamingAppData;
  HKEY mKey = nullptr;  // "Software\Microsoft\Windows NT\CurrentVersion\Fonts", or null
};
// False when the registry walk ran out of policy space.
bool AddUserFontRules(const UserFontKeyHolder& aHolder, SizeTrackingConfig& aConfig);
void AddShaderCacheRules(SizeTrackingConfig& aConfig, int32_t aGpuLevel);

sandbox::ResultCode ApplyWin32kLockdown(sandbox::TargetConfig* aConfig);
uint64_t GetDynamicCodeFlags();
bool IsWindowsBuildOrLater(uint32_t aBuild);
sandbox::ResultCode ApplyCodeIntegrityGuard(sandbox::TargetConfig* aConfig,
                                            bool aAlsoProgramDirectory);
sandbox::ResultCode ApplyLpac(sandbox::TargetConfig* aConfig, const std::u16string& aPrefix,
                              const std::vector<int32_t>& aWellKnownIds,
                              const std::vector<std::u16string>& aNames);
// The report text (empty unless the module logs at debug level), and its log line.
std::string UtilitySandboxReport(const UtilitySandboxProps& aProps);
void LogUtilitySandboxReport(const UtilitySandboxProps& aProps);

namespace detail {
// Resets the build bounds and the once-computed values (tests only).
void ResetWindowsBuildCacheForTesting();
}  // namespace detail

}  // namespace halvane

#endif  // SECURITY_SANDBOX_WIN_SRC_SANDBOXRULES_H_
