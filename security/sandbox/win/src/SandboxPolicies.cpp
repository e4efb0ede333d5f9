// The per-type policies of SandboxBroker: one setter per kind of sandboxed child.
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/advapi32.h"
#include "platform/win/advapi32_security.h"
#include "platform/win/kernel32.h"
#include "platform/win/kernel32_process.h"
#include "security/sandbox/win/src/SandboxBroker.h"
#include "security/sandbox/win/src/SandboxLevels.h"
#include "security/sandbox/win/src/SandboxLog.h"
#include "security/sandbox/win/src/SandboxRules.h"

namespace halvane {

using sandbox::FileSemantics;
using sandbox::ResultCode;

namespace {

// The trailing wildcard admits whatever follows the dot in the pipe name. Each setter in this file
// adds this rule with full access, so children of every kind handled here get a rule for the crash
// server's pipe.
constexpr char16_t kCrashPipePattern[] = u"\\??\\pipe\\ostrel-crash-server-pipe.*";
// One bit of the initial mitigation flags. The utility constant 0x448D1067 already contains it
// (0x40000000 + 0x48D1067), so that setter consults no shadow stack preference; the other setters
// add the bit through ShadowStackIf.
constexpr uint64_t kShadowStack = 0x40000000ULL;

// Gives a mask instead of a bool so that callers can OR it into their constants; false contributes
// no bits.
uint64_t ShadowStackIf(bool aEnabled) { return aEnabled ? kShadowStack : 0; }

// The format must take exactly one int, the ResultCode. A failure ends here as a log line: the
// caller goes on, and the policy lacks that one registry rule.
void LogRegistryFailure(ResultCode aResult, const char* aFormat) {
  if (aResult != sandbox::SBOX_ALL_OK) SANDBOX_LOG(Error, aFormat, int(aResult));
}

// The user's SID as a string; false with the Windows error in *aError.
bool UserSidString(std::u16string* aSid, DWORD* aError) {
  HANDLE token = nullptr;
  // On failure there is no token to close yet, so the function can return at once.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    *aError = GetLastError();
    return false;
  }
  // TOKEN_USER holds a pointer to a SID that Windows places in this same buffer, hence the
  // alignment and the room beyond the struct. The pointer is valid only as long as the buffer, so
  // the SID is turned into text before the function returns.
  alignas(8) BYTE buffer[256];
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size);
  LPWSTR text = nullptr;
  if (ok) ok = ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  // Read before CloseHandle, which could replace the thread's last error. It serves both failures:
  // when the query fails the conversion is not tried, so the error is still the query's own.
  if (!ok) *aError = GetLastError();
  CloseHandle(token);
  if (!ok) return false;
  aSid->assign(reinterpret_cast<const char16_t*>(text));
  // ConvertSidToStringSidW allocates the text and leaves it to the caller to free; by now aSid
  // holds its own copy.
  LocalFree(text);
  return true;
}

// Looks in the calling process, which builds the policy, and not in the child. GetModuleHandleW
// takes no reference, so nothing has to be released.
bool AnyModuleLoaded(std::initializer_list<const char16_t*> aModules) {
  for (const char16_t* module : aModules) {
    if (GetModuleHandleW(module)) return true;
  }
  return false;
}

// Turns the settings into calls on the target config and stops at the first checked failure, so a
// false result can leave the config partly filled.
bool ApplyUtilitySandboxProps(sandbox::TargetConfig* aConfig, const UtilitySandboxProps& aProps) {
  // Logged before the first setting is made, so the report shows what was requested even when a
  // later call fails.
  LogUtilitySandboxReport(aProps);
  if (aConfig->SetJobLevel(sandbox::JobLevel(aProps.mJobLevel), 0) != sandbox::SBOX_ALL_OK) {
    return false;
  }
  if (aConfig->SetTokenLevel(sandbox::TokenLevel(aProps.mInitialTokenLevel),
                             sandbox::TokenLevel(aProps.mDelayedTokenLevel)) !=
      sandbox::SBOX_ALL_OK) {
    return false;
  }
  // INTEGRITY_LEVEL_LAST means that the level is left unset, both here and for the delayed level
  // below; kind 2 uses it for both.
  if (aProps.mInitialIntegrityLevel != sandbox::INTEGRITY_LEVEL_LAST &&
      aConfig->SetIntegrityLevel(sandbox::IntegrityLevel(aProps.mInitialIntegrityLevel)) !=
          sandbox::SBOX_ALL_OK) {
    return false;
  }
  if (aProps.mDelayedIntegrityLevel != sandbox::INTEGRITY_LEVEL_LAST) {
    aConfig->SetDelayedIntegrityLevel(sandbox::IntegrityLevel(aProps.mDelayedIntegrityLevel));
  }
  (void)aConfig->SetDesktop(sandbox::Desktop(aProps.mDesktop));  // the kind's choice, not checked
  if (aProps.mLockdownDefaultDacl) aConfig->SetLockdownDefaultDacl();
  if (aProps.mAddRestrictingRandomSid) aConfig->AddRestrictingRandomSid();
  // Excluded bits are taken out of the initial flags only. Kind 3 starts from 0x448D1067 and
  // excludes 0x4800000, which leaves 0x400D1067. Both flag sets have to be in place before the
  // lockdown and code integrity steps below, which read them back and add to them.
  if (aConfig->SetProcessMitigations(aProps.mInitialMitigations &
                                     ~aProps.mExcludedInitialMitigations) != sandbox::SBOX_ALL_OK ||
      aConfig->SetDelayedProcessMitigations(aProps.mDelayedMitigations) != sandbox::SBOX_ALL_OK) {
    return false;
  }
  // On builds before 16299 the lockdown is skipped without failing the setup, whereas a failed
  // call on a later build makes the whole function return false.
  if (aProps.mUseWin32kLockdown && IsWindowsBuildOrLater(16299) &&
      ApplyWin32kLockdown(aConfig) != sandbox::SBOX_ALL_OK) {
    return false;
  }
  // A packaged application would also allow its own directory; this host has none.
  if (aProps.mUseCig && ApplyCodeIntegrityGuard(aConfig, false) != sandbox::SBOX_ALL_OK) {
    return false;
  }
  // An empty prefix means no app container. With a prefix the container is mandatory: ApplyLpac
  // fails on builds before 17763, and that failure is passed on instead of continuing without a
  // container.
  if (!aProps.mPackagePrefix.empty() &&
      ApplyLpac(aConfig, aProps.mPackagePrefix, aProps.mWellKnownCapabilities,
                aProps.mNamedCapabilities) != sandbox::SBOX_ALL_OK) {
    return false;
  }
  return aConfig->AllowFileAccess(FileSemantics::kAllowAny, kCrashPipePattern) ==
         sandbox::SBOX_ALL_OK;
}

}  // namespace

// Maps the level to job, token, integrity, desktop, mitigations and access rules. Most refused
// settings stop the process through a release assertion, while directory and registry rules that
// fail are logged and left out. The caller has to filter out level 0, since a level below 1 is
// fatal here.
void SandboxBroker::SetSecurityLevelForContentProcess(int32_t aSandboxLevel, bool aIsFileProcess) {
  HLV_RELEASE_ASSERT(mPolicy, "mPolicy must be set before this call.");
  HLV_RELEASE_ASSERT(aSandboxLevel >= 1, "Should not be called with aSandboxLevel < 1");
  sandbox::TargetConfig* config = mPolicy->GetConfig();

  sandbox::JobLevel jobLevel;
  sandbox::TokenLevel lockdown;
  sandbox::IntegrityLevel delayedIntegrity;
  // The branches run from the highest level down, so each one catches the gap below the previous
  // bound: level 12 gets the row for 9, and level 5 the row for 3. The integrity chosen here is
  // the delayed one; the initial integrity is low at all levels.
  if (aSandboxLevel >= 20) {
    jobLevel = sandbox::JOB_LOCKDOWN;
    lockdown = sandbox::USER_LOCKDOWN;
    delayedIntegrity = sandbox::INTEGRITY_LEVEL_UNTRUSTED;
  } else if (aSandboxLevel >= 9) {
    jobLevel = sandbox::JOB_LOCKDOWN;
    lockdown = sandbox::USER_RESTRICTED;
    delayedIntegrity = sandbox::INTEGRITY_LEVEL_UNTRUSTED;
  } else if (aSandboxLevel == 8) {
    jobLevel = sandbox::JOB_LOCKDOWN;
    lockdown = sandbox::USER_LIMITED;
    delayedIntegrity = sandbox::INTEGRITY_LEVEL_UNTRUSTED;
  } else if (aSandboxLevel == 7) {
    jobLevel = sandbox::JOB_LOCKDOWN;
    lockdown = sandbox::USER_RESTRICTED_NON_ADMIN;
    delayedIntegrity = sandbox::INTEGRITY_LEVEL_UNTRUSTED;
  } else if (aSandboxLevel >= 3) {
    jobLevel = sandbox::JOB_LOCKDOWN;
    lockdown = sandbox::USER_RESTRICTED_NON_ADMIN;
    delayedIntegrity = sandbox::INTEGRITY_LEVEL_LOW;
  } else if (aSandboxLevel == 2) {
    jobLevel = sandbox::JOB_LIMITED_USER;
    lockdown = sandbox::USER_INTERACTIVE;
    delayedIntegrity = sandbox::INTEGRITY_LEVEL_LOW;
  } else {
    jobLevel = sandbox::JOB_INTERACTIVE;
    lockdown = sandbox::USER_NON_ADMIN;
    delayedIntegrity = sandbox::INTEGRITY_LEVEL_LOW;
  }
  // A file process keeps the job level that belongs to its sandbox level but replaces the token
  // and integrity choice. At level 9 that gives JOB_LOCKDOWN with USER_NON_ADMIN and low
  // integrity, in place of USER_RESTRICTED and untrusted.
  if (aIsFileProcess) {
    lockdown = sandbox::USER_NON_ADMIN;
    delayedIntegrity = sandbox::INTEGRITY_LEVEL_LOW;
  }

  ResultCode result = config->SetJobLevel(jobLevel, 0);
  HLV_RELEASE_ASSERT(sandbox::SBOX_ALL_OK == result,
                     "Setting job level failed, have you set memory limit when jobLevel == "
                     "JOB_NONE?");
  // Two token levels are given: the first for the child's start-up, the second for the time after
  // SandboxTarget::StartSandbox has lowered its rights.
  result = config->SetTokenLevel(sandbox::USER_RESTRICTED_SAME_ACCESS, lockdown);
  HLV_RELEASE_ASSERT(sandbox::SBOX_ALL_OK == result,
                     "Lockdown level cannot be USER_UNPROTECTED or USER_LAST if initial level was "
                     "USER_RESTRICTED_SAME_ACCESS");
  result = config->SetIntegrityLevel(sandbox::INTEGRITY_LEVEL_LOW);
  HLV_RELEASE_ASSERT(sandbox::SBOX_ALL_OK == result,
                     "SetIntegrityLevel should never fail, what happened?");
  // From level 7 up the delayed integrity is untrusted, one step away from the low level set
  // above; for lower levels and for file processes both values are low.
  config->SetDelayedIntegrityLevel(delayedIntegrity);

  // Level 5 gets only the alternate desktop, level 6 and above also the locked default DACL and
  // the random restricting SID, and levels 1 to 4 none of the three.
  if (aSandboxLevel >= 6) {
    config->SetLockdownDefaultDacl();
    config->AddRestrictingRandomSid();
    (void)config->SetDesktop(sandbox::Desktop::kAlternateDesktop);  // a recorded choice
  } else if (aSandboxLevel == 5) {
    (void)config->SetDesktop(sandbox::Desktop::kAlternateDesktop);
  }

  // The handle is listed for closing only when the preference asks for it and neither module is
  // present in this process; one loaded module is enough to keep it off the list.
  if (StaticPrefMirrors::security_sandbox_content_close_ksecdd_handle() &&
      !AnyModuleLoaded({u"fcagff64.dll", u"fcagff64hc.dll"})) {
    config->AddKernelObjectToClose(sandbox::kKernelHandleKsecDD);
  }

  // With the preference on, the value becomes 0x448C1067. This call has to precede the Win32k
  // step, which reads the flags back and adds one bit; in the other order the value set here would
  // not contain that bit.
  result = config->SetProcessMitigations(
      0x48C1067ULL |
      ShadowStackIf(StaticPrefMirrors::security_sandbox_content_shadow_stack_enabled()));
  HLV_RELEASE_ASSERT(sandbox::SBOX_ALL_OK == result, "Invalid flags for SetProcessMitigations.");

  // The state is computed once and kept, so launches of several content processes log the same
  // state.
  uint8_t win32kState = GetContentWin32kLockdownState();
  SANDBOX_LOG(Warning, "Win32k Lockdown State: '%s'", ContentWin32kLockdownStateText(win32kState));
  if (IsContentWin32kLockedDown()) {
    result = ApplyWin32kLockdown(config);
    HLV_RELEASE_ASSERT(result == sandbox::SBOX_ALL_OK, "Failed to add the win32k lockdown config");
  }

  // The delayed flags are a separate set that ApplyWin32kLockdown does not touch, so this call may
  // follow the lockdown step.
  result = config->SetDelayedProcessMitigations(0x300);
  HLV_RELEASE_ASSERT(sandbox::SBOX_ALL_OK == result,
                     "Invalid flags for SetDelayedProcessMitigations.");

  // Level 1 and file processes may read the whole file system, so single directory rules would add
  // nothing for them. The others get the listed places, and a directory that is not known to this
  // process is logged by AddCachedDirRule and skipped.
  if (aSandboxLevel == 1 || aIsFileProcess) {
    result = config->AllowFileAccess(FileSemantics::kAllowReadonly, u"*");
    HLV_RELEASE_ASSERT(sandbox::SBOX_ALL_OK == result,
                       "With these static arguments AddRule should never fail, what happened?");
  } else {
    AddKnownFolderRule(config, SandboxFolder::kLocalAppData, u"\\Microsoft\\Windows\\Fonts\\*");
    AddCachedDirRule(config, detail::SandboxBinDir(), u"\\*");
    // Of the profile, just the chrome and extensions subfolders get a rule, and each covers the
    // folder's contents.
    AddCachedDirRule(config, detail::SandboxProfileDir(), u"\\chrome\\*");
    AddCachedDirRule(config, detail::SandboxProfileDir(), u"\\extensions\\*");
    AddCachedDirRule(config, detail::SandboxUserSystemExtensionsDir(), u"\\*");
  }

  result = config->AllowFileAccess(FileSemantics::kAllowAny, kCrashPipePattern);
  HLV_RELEASE_ASSERT(sandbox::SBOX_ALL_OK == result,
                     "With these static arguments AddRule should never fail, what happened?");

  // These rules come on top of either branch above, so a file process at level 8 gets them too,
  // although its wildcard rule already covers reading files.
  if (aSandboxLevel >= 8) {
    // Two patterns are needed for this folder: the empty one names the folder itself, while the
    // one below starts with a separator and so matches only what is inside it.
    AddKnownFolderRule(config, SandboxFolder::kFonts, u"");
    AddKnownFolderRule(config, SandboxFolder::kFonts, u"\\*");
    AddKnownFolderRule(config, SandboxFolder::kSystem, u"\\*");
    config->SetFilterEnvironment();
    // The trailing wildcard extends the rule from the key to whatever follows its name. A failure
    // in this group costs only the one rule; the next is still tried.
    LogRegistryFailure(
        config->AllowRegistryRead(u"HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\{e79167d7-1b85-"
                                  u"4d78-b603-798e0e1a4c67}*"),
        "Failed (ResultCode %d) to add rule for MFStartup CLSID.");
    LogRegistryFailure(
        config->AllowRegistryRead(u"HKEY_LOCAL_MACHINE\\Software\\Classes\\MediaFoundation\\*"),
        "Failed (ResultCode %d) to add rule for MFStartup CLSID.");
    LogRegistryFailure(
        config->AllowRegistryRead(u"HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\{6CA50344-051A-"
                                  u"4DED-9779-A43305165E35}*"),
        "Failed (ResultCode %d) to add rule for MF H264 Encoder CLSID.");
  }

  if (aSandboxLevel >= 9) {
    std::u16string sid;
    DWORD error = 0;
    // Without a SID the rule for the user's classes is left out, and the rules after it are still
    // added.
    if (!UserSidString(&sid, &error)) {
      SANDBOX_LOG(Error, "Failed to get user's SID. %lx", static_cast<unsigned long>(error));
    } else {
      // For the SID S-1-5-21-1-2-3-1001 this gives HKEY_USERS\S-1-5-21-1-2-3-1001_Classes. There
      // is no wildcard, so the rule names just that key.
      std::u16string key = u"HKEY_USERS\\" + sid + u"_Classes";
      LogRegistryFailure(config->AllowRegistryRead(key.c_str()),
                         "Failed (ResultCode %d) to add rule for user's Classes.");
    }
    result = config->AllowRegistryRead(u"HKEY_CURRENT_USER");
    // The Geo key is tried only after the rule for its root has succeeded, so the single log call
    // below carries the first failure of the two.
    if (result == sandbox::SBOX_ALL_OK) {
      result = config->AllowRegistryRead(u"HKEY_CURRENT_USER\\Control Panel\\International\\Geo");
    }
    LogRegistryFailure(result, "Failed (ResultCode %d) to add rule for International Geo.");
  }
}

// Failed settings stop the process, as in the content setter. File rules, however, go through a
// size budget here, and running out of it while adding user fonts changes the token level chosen
// at the start.
void SandboxBroker::SetSecurityLevelForGPUProcess(int32_t aSandboxLevel) {
  HLV_RELEASE_ASSERT(mPolicy, "mPolicy must be set before this call.");
  HLV_RELEASE_ASSERT(aSandboxLevel >= 1);
  sandbox::TargetConfig* config = mPolicy->GetConfig();

  sandbox::JobLevel jobLevel = sandbox::JOB_LOCKDOWN;
  // All bits of 0xF9 are also in 0x3FF, so turning the preference on only adds exceptions to the
  // job's user interface limits, namely the bits 0x306.
  uint32_t uiExceptions =
      StaticPrefMirrors::security_sandbox_gpu_disable_job_uilimits() ? 0x3FF : 0xF9;
  ResultCode result = config->SetJobLevel(jobLevel, uiExceptions);
  HLV_RELEASE_ASSERT(result == sandbox::SBOX_ALL_OK,
                     "config->SetJobLevel(jobLevel, uiExceptions) failed");

  sandbox::TokenLevel initialTokenLevel = sandbox::USER_RESTRICTED_SAME_ACCESS;
  // Provisional for levels above 1: the font step at the end may set the token levels a second
  // time.
  sandbox::TokenLevel lockdownTokenLevel =
      aSandboxLevel == 1 ? sandbox::USER_NON_ADMIN : sandbox::USER_RESTRICTED_NON_ADMIN;
  result = config->SetTokenLevel(initialTokenLevel, lockdownTokenLevel);
  HLV_RELEASE_ASSERT(result == sandbox::SBOX_ALL_OK,
                     "config->SetTokenLevel(initialTokenLevel, lockdownTokenLevel) failed");

  sandbox::IntegrityLevel initialIntegrityLevel = sandbox::INTEGRITY_LEVEL_LOW;
  result = config->SetIntegrityLevel(initialIntegrityLevel);
  HLV_RELEASE_ASSERT(result == sandbox::SBOX_ALL_OK,
                     "config->SetIntegrityLevel(initialIntegrityLevel) failed");
  // The delayed level equals the initial one, so the later lowering of rights leaves the integrity
  // as it is.
  config->SetDelayedIntegrityLevel(sandbox::INTEGRITY_LEVEL_LOW);

  sandbox::MitigationFlags initialMitigations =
      0x48C1067ULL | ShadowStackIf(StaticPrefMirrors::security_sandbox_gpu_shadow_stack_enabled());
  result = config->SetProcessMitigations(initialMitigations);
  HLV_RELEASE_ASSERT(result == sandbox::SBOX_ALL_OK,
                     "config->SetProcessMitigations(initialMitigations) failed");
  sandbox::MitigationFlags delayedMitigations = 0x300;
  result = config->SetDelayedProcessMitigations(delayedMitigations);
  HLV_RELEASE_ASSERT(result == sandbox::SBOX_ALL_OK,
                     "config->SetDelayedProcessMitigations(delayedMitigations) failed");

  config->SetLockdownDefaultDacl();
  config->AddRestrictingRandomSid();

  // Rules added through this wrapper are charged against its budget in the order in which they
  // arrive. The fixed rules come first and the user fonts, whose number depends on the machine,
  // come last, so a long font list cannot crowd out the crash pipe or the program directory.
  SizeTrackingConfig trackingConfig(config, 20);
  result = trackingConfig.AllowFileAccess(sandbox::FileSemantics::kAllowAny, kCrashPipePattern);
  HLV_RELEASE_ASSERT(result == sandbox::SBOX_ALL_OK,
                     "trackingConfig.AllowFileAccess(sandbox::FileSemantics::kAllowAny, "
                     "L\"\\\\??\\\\pipe\\\\ostrel-crash-server-pipe.*\") failed");
  AddCachedDirRule(trackingConfig, FileSemantics::kAllowReadonly, detail::SandboxBinDir(), u"\\*");
  AddShaderCacheRules(trackingConfig, aSandboxLevel);

  if (aSandboxLevel != 1) {
    // A lookup that fails leaves its cached pointer null, and one missing folder is enough to skip
    // all user font rules; the token level then stays as set above.
    CacheKnownFolder(SandboxFolder::kProfile);
    CacheKnownFolder(SandboxFolder::kLocalAppData);
    CacheKnownFolder(SandboxFolder::kRoamingAppData);
    const std::u16string* profile = CachedKnownFolder(SandboxFolder::kProfile);
    const std::u16string* localAppData = CachedKnownFolder(SandboxFolder::kLocalAppData);
    const std::u16string* roamingAppData = CachedKnownFolder(SandboxFolder::kRoamingAppData);
    if (profile && localAppData && roamingAppData) {
      UserFontKeyHolder holder;
      holder.mProfile = *profile;
      holder.mLocalAppData = *localAppData;
      holder.mRoamingAppData = *roamingAppData;
      // The access asked for covers reading values and listing subkeys, which is what the font
      // walk does. If the key cannot be opened it is set to null, and AddUserFontRules then adds
      // just its fixed folder patterns and reports success.
      if (RegOpenKeyExW(HKEY_CURRENT_USER,
                        u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", 0,
                        KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &holder.mKey) != ERROR_SUCCESS) {
        holder.mKey = nullptr;
      }
      // False means that the budget ran out on fonts inside the profile. The token levels are then
      // set again, with USER_INTERACTIVE as the lockdown level in place of
      // USER_RESTRICTED_NON_ADMIN; the font rules added so far remain.
      if (!AddUserFontRules(holder, trackingConfig)) {
        result = config->SetTokenLevel(initialTokenLevel, sandbox::USER_INTERACTIVE);
        HLV_RELEASE_ASSERT(result == sandbox::SBOX_ALL_OK,
                           "config->SetTokenLevel( initialTokenLevel, sandbox::USER_INTERACTIVE) "
                           "failed");
      }
      // Closed only now because AddUserFontRules walks the key through the holder.
      if (holder.mKey) RegCloseKey(holder.mKey);
    }
  }
}

// Evaluates the call once and leaves the enclosing function on failure, so it fits only functions
// that return bool. Settings made before the failing call remain in the config. The do/while form
// makes a use with its semicolon one statement, even under an if without braces.
#define SANDBOX_SUCCEED_OR_RETURN_FALSE(call) \
  do {                                        \
    if ((call) != sandbox::SBOX_ALL_OK) {     \
      return false;                           \
    }                                         \
  } while (0)

// Unlike the content and GPU setters, this one answers a missing policy or a refused setting with
// false, so the caller decides what becomes of the launch.
bool SandboxBroker::SetSecurityLevelForRDDProcess() {
  if (!mPolicy) return false;
  sandbox::TargetConfig* config = mPolicy->GetConfig();
  SANDBOX_SUCCEED_OR_RETURN_FALSE(config->SetJobLevel(sandbox::JOB_LOCKDOWN, 0));
  SANDBOX_SUCCEED_OR_RETURN_FALSE(config->SetTokenLevel(sandbox::USER_RESTRICTED_SAME_ACCESS,
                                                        sandbox::USER_RESTRICTED_NON_ADMIN));
  (void)config->SetDesktop(sandbox::Desktop::kAlternateDesktop);  // a recorded choice
  SANDBOX_SUCCEED_OR_RETURN_FALSE(config->SetIntegrityLevel(sandbox::INTEGRITY_LEVEL_LOW));
  config->SetDelayedIntegrityLevel(sandbox::INTEGRITY_LEVEL_LOW);
  config->SetLockdownDefaultDacl();
  config->AddRestrictingRandomSid();
  // The constant differs from the content and GPU value 0x48C1067 in one bit, 0x10000.
  SANDBOX_SUCCEED_OR_RETURN_FALSE(config->SetProcessMitigations(
      0x48D1067ULL |
      ShadowStackIf(StaticPrefMirrors::security_sandbox_rdd_shadow_stack_enabled())));
  // The result depends on the host: with the preference on, 0x300 becomes 0x2300 from build 15063,
  // 0x4300 from build 14393, and stays 0x300 on older ones.
  uint64_t delayed = 0x300;
  if (StaticPrefMirrors::security_sandbox_rdd_acg_enabled()) delayed |= GetDynamicCodeFlags();
  SANDBOX_SUCCEED_OR_RETURN_FALSE(config->SetDelayedProcessMitigations(delayed));
  // Has to follow both mitigation calls, because it reads one of the two flag sets back and adds
  // its bit. Passing false means that no DLL exceptions are added when the guard is a delayed one.
  SANDBOX_SUCCEED_OR_RETURN_FALSE(ApplyCodeIntegrityGuard(config, false));
  return config->AllowFileAccess(FileSemantics::kAllowAny, kCrashPipePattern) ==
         sandbox::SBOX_ALL_OK;
}

bool SandboxBroker::SetSecurityLevelForSocketProcess() {
  if (!mPolicy) return false;
  sandbox::TargetConfig* config = mPolicy->GetConfig();
  SANDBOX_SUCCEED_OR_RETURN_FALSE(config->SetJobLevel(sandbox::JOB_LOCKDOWN, 0));
  SANDBOX_SUCCEED_OR_RETURN_FALSE(config->SetTokenLevel(sandbox::USER_RESTRICTED_SAME_ACCESS,
                                                        sandbox::USER_RESTRICTED_NON_ADMIN));
  (void)config->SetDesktop(sandbox::Desktop::kAlternateDesktop);  // a recorded choice
  SANDBOX_SUCCEED_OR_RETURN_FALSE(config->SetIntegrityLevel(sandbox::INTEGRITY_LEVEL_LOW));
  // Untrusted, where the RDD setter stays at low, so this child's integrity still drops when its
  // rights are lowered.
  config->SetDelayedIntegrityLevel(sandbox::INTEGRITY_LEVEL_UNTRUSTED);
  config->SetLockdownDefaultDacl();
  config->AddRestrictingRandomSid();
  // The one child that talks to the network itself.
  config->AllowNetworkAccess();
  SANDBOX_SUCCEED_OR_RETURN_FALSE(config->SetProcessMitigations(
      0x48D1067ULL |
      ShadowStackIf(StaticPrefMirrors::security_sandbox_socket_shadow_stack_enabled())));
  // Placed after the initial flags because the lockdown adds to what is already set. With the
  // preference on, a failed lockdown fails the whole setup; there is no second attempt without it.
  if (StaticPrefMirrors::security_sandbox_socket_win32k_disable()) {
    SANDBOX_SUCCEED_OR_RETURN_FALSE(ApplyWin32kLockdown(config));
  }
  // The value that the RDD setter reaches on build 15063 and later (0x300 | 0x2000), but fixed
  // here, without a preference or a build test.
  SANDBOX_SUCCEED_OR_RETURN_FALSE(config->SetDelayedProcessMitigations(0x2300));
  SANDBOX_SUCCEED_OR_RETURN_FALSE(ApplyCodeIntegrityGuard(config, false));
  return config->AllowFileAccess(FileSemantics::kAllowAny, kCrashPipePattern) ==
         sandbox::SBOX_ALL_OK;
}

// The kind selects three things: kind 1 gets USER_LIMITED and no dynamic code flags, kind 0 alone
// can get the Win32k lockdown, and kind 2 takes its dynamic code flags from the Windows build.
// Other values are not refused; they are treated like kind 0 without the lockdown.
bool SandboxBroker::SetSecurityLevelForQMPlugin(int32_t aPluginKind) {
  if (!mPolicy) return false;
  sandbox::TargetConfig* config = mPolicy->GetConfig();
  SANDBOX_SUCCEED_OR_RETURN_FALSE(config->SetJobLevel(sandbox::JOB_LOCKDOWN, 0));
  SANDBOX_SUCCEED_OR_RETURN_FALSE(
      config->SetTokenLevel(sandbox::USER_RESTRICTED_SAME_ACCESS,
                            aPluginKind == 1 ? sandbox::USER_LIMITED : sandbox::USER_LOCKDOWN));
  (void)config->SetDesktop(sandbox::Desktop::kAlternateDesktop);  // a recorded choice
  (void)config->SetIntegrityLevel(sandbox::INTEGRITY_LEVEL_LOW);  // its result is not needed
  config->SetDelayedIntegrityLevel(sandbox::INTEGRITY_LEVEL_UNTRUSTED);
  config->SetLockdownDefaultDacl();
  config->AddRestrictingRandomSid();
  SANDBOX_SUCCEED_OR_RETURN_FALSE(config->SetProcessMitigations(
      0x48D1067ULL |
      ShadowStackIf(StaticPrefMirrors::security_sandbox_qmp_shadow_stack_enabled())));
  if (aPluginKind == 0 && StaticPrefMirrors::security_sandbox_qmp_win32k_disable()) {
    SANDBOX_SUCCEED_OR_RETURN_FALSE(ApplyWin32kLockdown(config));
  }
  uint64_t delayed = 0x300;
  // With the preference on, kind 2 gets 0x4300 on build 14393, while kind 0 gets 0x2300 whatever
  // the build. For kind 1, or with the preference off, 0x300 remains.
  if (aPluginKind != 1 && StaticPrefMirrors::security_sandbox_qmp_acg_enabled()) {
    delayed = aPluginKind == 2 ? 0x300 | GetDynamicCodeFlags() : 0x2300;
  }
  SANDBOX_SUCCEED_OR_RETURN_FALSE(config->SetDelayedProcessMitigations(delayed));
  SANDBOX_SUCCEED_OR_RETURN_FALSE(
      config->AllowFileAccess(FileSemantics::kAllowAny, kCrashPipePattern));
  // The keys carry no wildcard, so a parent key and the keys below it are listed one by one.
  static const char16_t* const kRegistryReads[] = {
      u"HKEY_CURRENT_USER",
      u"HKEY_CURRENT_USER\\Control Panel\\Desktop",
      u"HKEY_CURRENT_USER\\Control Panel\\Desktop\\LanguageConfiguration",
      u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SideBySide",
      u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\MUI\\Settings",
      u"HKEY_CURRENT_USER\\Software\\Policies\\Microsoft\\Control Panel\\Desktop",
      u"HKEY_CURRENT_USER\\Control Panel\\Desktop\\PreferredUILanguages",
      u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SideBySide\\"
      u"PreferExternalManifest",
  };
  // One refused key fails the whole setup, in contrast to the content setter, which logs such a
  // failure and goes on.
  for (const char16_t* key : kRegistryReads) {
    SANDBOX_SUCCEED_OR_RETURN_FALSE(config->AllowRegistryRead(key));
  }
  return true;
}

// Collects the settings in a props value first and applies them together afterwards. The cases
// state what differs from the defaults of UtilitySandboxProps, so a change to a default reaches
// each kind that does not override that field.
bool SandboxBroker::SetSecurityLevelForUtilityProcess(uint64_t aSandboxingKind) {
  if (!mPolicy) return false;
  UtilitySandboxProps props;
  props.mInitialMitigations = 0x448D1067ULL;
  switch (aSandboxingKind) {
    case 0:
      props.mDelayedMitigations = 0x2300;
      break;
    case 1:
      props.mDelayedTokenLevel = sandbox::USER_RESTRICTED_NON_ADMIN;
      props.mDelayedMitigations = 0x300;
      // As for RDD, the outcome is 0x2300, 0x4300 or 0x300, depending on the Windows build.
      if (StaticPrefMirrors::security_sandbox_utility_wmf_acg_enabled()) {
        props.mDelayedMitigations |= GetDynamicCodeFlags();
      }
      break;
    case 2:
      props.mJobLevel = sandbox::JOB_LIMITED_USER;
      // Initial and delayed level are the same, so for this kind the token level does not change
      // when the rights are lowered.
      props.mInitialTokenLevel = sandbox::USER_UNPROTECTED;
      props.mDelayedTokenLevel = sandbox::USER_UNPROTECTED;
      props.mInitialIntegrityLevel = sandbox::INTEGRITY_LEVEL_LAST;
      props.mDelayedIntegrityLevel = sandbox::INTEGRITY_LEVEL_LAST;
      props.mDesktop = 0;
      props.mLockdownDefaultDacl = false;
      props.mAddRestrictingRandomSid = false;
      props.mUseWin32kLockdown = false;
      props.mUseCig = false;
      props.mDelayedMitigations = 0x200;
      if (StaticPrefMirrors::security_sandbox_utility_wmf_cdm_lpac_enabled()) {
        // Setting the prefix is what switches the app container on. ApplyLpac appends a 40-digit
        // hash of the program's path, which makes a profile name of 9 + 40 = 49 characters.
        props.mPackagePrefix = u"qf.sb.cdm";
        // These are capability ids; in the report's name table, 2 is PrivateNetworkClientServer
        // and 0 is InternetClient.
        props.mWellKnownCapabilities = {2, 0};
        props.mNamedCapabilities = {u"lpacCom",
                                    u"lpacIdentityServices",
                                    u"lpacMedia",
                                    u"lpacPnPNotifications",
                                    u"lpacServicesManagement",
                                    u"lpacSessionManagement",
                                    u"lpacAppExperience",
                                    u"lpacInstrumentation",
                                    u"lpacCryptoServices",
                                    u"lpacEnterprisePolicyChangeNotifications",
                                    u"mediaFoundationCdmFiles",
                                    u"lpacMediaFoundationCdmData",
                                    u"registryRead",
                                    u"lpacQuillfinInstallFiles",
                                    u"lpacDeviceAccess"};
        // A packaged application would add "packageContents"; this host runs none.
      }
      break;
    case 3:
      props.mJobLevel = sandbox::JOB_LIMITED_USER;
      props.mDelayedTokenLevel = sandbox::USER_RESTRICTED_SAME_ACCESS;
      props.mInitialIntegrityLevel = sandbox::INTEGRITY_LEVEL_MEDIUM;
      props.mDelayedIntegrityLevel = sandbox::INTEGRITY_LEVEL_MEDIUM;
      props.mDesktop = 0;
      props.mUseWin32kLockdown = false;
      props.mUseCig = false;
      // Kept apart from the initial flags, which all kinds share; the bits are removed when the
      // flags are applied and when they are reported.
      props.mExcludedInitialMitigations = 0x4800000ULL;
      props.mDelayedMitigations = 0x300;
      break;
    default:
      // An unknown kind is refused before the config is touched, so the policy is left as it was.
      return false;
  }
  sandbox::TargetConfig* config = mPolicy->GetConfig();
  if (!ApplyUtilitySandboxProps(config, props)) return false;
  if (aSandboxingKind == 2) {
    // Their results are not needed: the decryption module copes without them.
    (void)config->AllowRegistryRead(u"HKEY_LOCAL_MACHINE\\Software\\Classes\\MediaFoundation\\*");
    (void)config->AllowRegistryRead(u"HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\*");
  }
  return true;
}

}  // namespace halvane
