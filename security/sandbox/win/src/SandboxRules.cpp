/*
 * Builds the pieces that the per-process policy setters combine: file rules, a size budget for
 * them, font and shader cache access, mitigation flags and the app container. Folder paths are
 * looked up, kept in a static cache and joined with a relative pattern to form a rule. Registered
 * fonts come from a registry walk that spends the budget on those inside the profile before those
 * outside it. The mitigation helpers add to the flags already in the config, so callers set their
 * base flags first. Answers that depend on the Windows build or the program's path are cached.
 */
#include "security/sandbox/win/src/SandboxRules.h"

#include <stdio.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/SHA1.h"
#include "platform/win/kernel32.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_memory.h"
#include "platform/win/ole32.h"
#include "platform/win/shell32.h"
#include "security/sandbox/win/src/SandboxBroker.h"
#include "security/sandbox/win/src/SandboxHooks.h"
#include "security/sandbox/win/src/SandboxLog.h"

namespace halvane {

using sandbox::FileSemantics;
using sandbox::ResultCode;

namespace {

// The table below is indexed by the value of SandboxFolder, so its entries have to stay in the
// order of the enumerators.
struct KnownFolderCache {
  // Null until a lookup succeeds. A failure is not remembered, so the next request tries again.
  std::unique_ptr<std::u16string> mPath;
  const char* mFailureText;
};

// Written and read on the "IPC Launch" thread only (one launch at a time); cleared at shutdown.
KnownFolderCache sKnownFolders[] = {
    {nullptr, "Failed to get Windows Profile folder"},
    {nullptr, "Failed to get Windows Fonts folder"},
    {nullptr, "Failed to get Windows System folder"},
    {nullptr, "Failed to get Windows LocalAppData folder"},
    {nullptr, "Failed to get Windows LocalAppDataLow folder"},
    {nullptr, "Failed to get Windows RoamingAppData folder"},
};
// Filled as a by-product of caching LocalAppDataLow, so it stays null until that lookup has
// succeeded.
std::unique_ptr<std::u16string> sLocalAppDataLowParent;

const KNOWNFOLDERID& FolderId(SandboxFolder aFolder) {
  switch (aFolder) {
    case SandboxFolder::kProfile:
      return FOLDERID_Profile;
    case SandboxFolder::kFonts:
      return FOLDERID_Fonts;
    case SandboxFolder::kSystem:
      return FOLDERID_System;
    case SandboxFolder::kLocalAppData:
      return FOLDERID_LocalAppData;
    case SandboxFolder::kLocalAppDataLow:
      return FOLDERID_LocalAppDataLow;
    case SandboxFolder::kRoamingAppData:
      return FOLDERID_RoamingAppData;
  }
  HLV_CRASH("Unhandled FOLDERID guid.");
}

KnownFolderCache& CacheOf(SandboxFolder aFolder) {
  size_t index = size_t(aFolder);
  // An enum variable can hold a value outside its enumerators; stopping here keeps such a value
  // from indexing past the table.
  if (index >= std::size(sKnownFolders)) HLV_CRASH("Unhandled FOLDERID guid.");
  return sKnownFolders[index];
}

bool StartsWithIgnoringCase(std::u16string_view aText, std::u16string_view aPrefix) {
  if (aText.size() < aPrefix.size()) return false;
  for (size_t i = 0; i < aPrefix.size(); ++i) {
    char16_t a = aText[i], b = aPrefix[i];
    if (a >= u'A' && a <= u'Z') a = char16_t(a - u'A' + u'a');
    if (b >= u'A' && b <= u'Z') b = char16_t(b - u'A' + u'a');
    if (a != b) return false;
  }
  return true;
}

// The pointer lives only as long as the string. Passing a temporary works because it lasts until
// the end of the full expression that contains the call.
const char16_t* W(const std::u16string& aText) { return aText.c_str(); }

// ---- Windows build bounds ----

std::atomic<uint32_t> sHighestKnownReached{0};
// Together with the bound above, this holds what has been learnt about the host: builds up to the
// first are reached, builds from the second on are not. The starting values leave everything
// between 0 and 0xFFFFFFFF open.
std::atomic<uint32_t> sLowestKnownUnreached{0xFFFFFFFFu};

// ---- User fonts ----

constexpr DWORD kFontNameUnits = 1024;
// Room for 2047 whole 16-bit units. A longer value makes the enumeration return an error for that
// entry, and the walk skips it.
constexpr DWORD kFontDataBytes = 4094;

// Hands the result back so that callers can single out SBOX_ERROR_NO_SPACE. The log level is
// tested first, so the UTF-8 text is built only when the line will be written.
ResultCode AddReadRuleLogged(SizeTrackingConfig& aConfig, const std::u16string& aPath,
                             LogLevel aLevel) {
  ResultCode result = aConfig.AllowFileAccess(FileSemantics::kAllowReadonly, W(aPath));
  if (result != sandbox::SBOX_ALL_OK && HLV_LOG_TEST(detail::SandboxBrokerLog(), aLevel)) {
    LogPrintf(detail::SandboxBrokerLog().get(), aLevel,
              "Failed (ResultCode %d) to add read access to: %s", int(result),
              detail::Utf8Of(aPath).get());
  }
  return result;
}

// Handles the values of one key, then calls itself for each subkey. Fonts inside the profile get a
// rule at once; the others are collected in aOutside and compete for the budget only after the
// whole walk. Just an exhausted budget ends the walk early: other rule failures are logged, and
// unreadable entries are skipped.
ResultCode WalkFontKey(HKEY aKey, const std::u16string& aFontDir,
                       const std::u16string& aProfilePrefix, SizeTrackingConfig& aConfig,
                       std::vector<std::u16string>* aOutside) {
  for (DWORD index = 0;; ++index) {
    WCHAR name[kFontNameUnits];
    // The name and data sizes are in-out arguments that RegEnumValueW overwrites, so they are set
    // afresh for each entry.
    DWORD nameUnits = kFontNameUnits;
    alignas(char16_t) BYTE data[kFontDataBytes + sizeof(char16_t)];
    DWORD dataBytes = kFontDataBytes;
    DWORD type = 0;
    LSTATUS status = RegEnumValueW(aKey, index, name, &nameUnits, nullptr, &type, data, &dataBytes);
    if (status == ERROR_NO_MORE_ITEMS) break;
    // Four bytes are one character and its terminator; a shorter value cannot hold a path.
    if (status != ERROR_SUCCESS || type != REG_SZ || dataBytes < 4) continue;
    std::u16string path(reinterpret_cast<const char16_t*>(data), dataBytes / sizeof(char16_t));
    // Registry strings may lack a terminator or hold further nulls. One final null is dropped
    // here, and the next line cuts the text at the first null that is left.
    if (!path.empty() && path.back() == u'\0') path.pop_back();
    if (size_t end = path.find(u'\0'); end != std::u16string::npos) path.resize(end);
    // The path becomes a rule pattern as it stands, so a star would widen the rule beyond one
    // file. Paths that end in a separator or contain forward slashes are passed over as well.
    if (path.empty() || path.back() == u'\\' || path.find(u'*') != std::u16string::npos ||
        path.find(u'/') != std::u16string::npos) {
      continue;
    }
    if (StartsWithIgnoringCase(path, aProfilePrefix)) {
      // The folder pattern that AddUserFontRules adds first already matches this file, so no
      // budget is spent on it.
      if (StartsWithIgnoringCase(path, aFontDir)) continue;
      if (AddReadRuleLogged(aConfig, path, LogLevel::Warning) == sandbox::SBOX_ERROR_NO_SPACE) {
        return sandbox::SBOX_ERROR_NO_SPACE;
      }
    } else {
      aOutside->push_back(std::move(path));
    }
  }
  for (DWORD index = 0;; ++index) {
    WCHAR name[kFontNameUnits];
    DWORD nameUnits = kFontNameUnits;
    LSTATUS status =
        RegEnumKeyExW(aKey, index, name, &nameUnits, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) continue;
    HKEY subKey = nullptr;
    if (RegOpenKeyExW(aKey, name, 0, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &subKey) !=
        ERROR_SUCCESS) {
      continue;
    }
    ResultCode result = WalkFontKey(subKey, aFontDir, aProfilePrefix, aConfig, aOutside);
    // Closed before the result is examined, so the key does not stay open when an exhausted budget
    // ends the walk.
    RegCloseKey(subKey);
    if (result == sandbox::SBOX_ERROR_NO_SPACE) return result;
  }
  return sandbox::SBOX_ALL_OK;
}

void RecordAnnotation(const char* aName, const char* aValue) {
  // Without a crash reporter there is nowhere to keep it; the caller acts on its own result.
  (void)GetSandboxNeighbourHooks().recordAnnotation(aName, aValue);
}

// ---- Code integrity and app containers ----

const std::optional<std::vector<std::u16string>>& CigExceptionModules() {
  // The list is fetched once, and a failed fetch is kept as well. No list and an empty list
  // differ: without a list ApplyCodeIntegrityGuard falls back to its delayed variant, while an
  // empty one still permits the early variant.
  static const std::optional<std::vector<std::u16string>> sModules =
      []() -> std::optional<std::vector<std::u16string>> {
    std::vector<std::u16string> modules;
    if (!GetSandboxNeighbourHooks().codeIntegrityExceptionModules(&modules)) return std::nullopt;
    return modules;
  }();
  return sModules;
}

// Adds the program directory if it is known, then the modules of the exception list if there is
// one. A missing source does not count as failure, but the first rule that the config refuses ends
// the work.
ResultCode AllowCigDlls(sandbox::TargetConfig* aConfig) {
  if (const std::u16string* binDir = detail::SandboxBinDir()) {
    ResultCode result = aConfig->AllowExtraDll(W(*binDir + u"\\*"));
    if (result != sandbox::SBOX_ALL_OK) return result;
  }
  if (const auto& modules = CigExceptionModules()) {
    for (const std::u16string& module : *modules) {
      ResultCode result = aConfig->AllowExtraDll(W(module));
      if (result != sandbox::SBOX_ALL_OK) return result;
    }
  }
  return sandbox::SBOX_ALL_OK;
}

// The index is the capability id used in UtilitySandboxProps, so the order matters. The names
// serve the report only; ApplyLpac passes the numbers on.
const char* const kWellKnownCapabilityNames[] = {
    "InternetClient",
    "InternetClientServer",
    "PrivateNetworkClientServer",
    "PicturesLibrary",
    "VideosLibrary",
    "MusicLibrary",
    "DocumentsLibrary",
    "EnterpriseAuthentication",
    "SharedUserCertificates",
    "RemovableStorage",
    "Appointments",
    "Contacts",
};

// The lower-case hexadecimal SHA-1 of the program's path, or empty.
std::u16string PackageSuffix() {
  WCHAR wide[MAX_PATH];
  DWORD units = GetModuleFileNameW(nullptr, wide, MAX_PATH);
  // A result of MAX_PATH means that the path was cut off. The hash of a cut path could be the same
  // for two programs, so the suffix is left empty instead.
  if (units == 0 || units >= MAX_PATH) return std::u16string();
  char path[261];
  // The hash runs over the path in the ANSI code page and without a terminator, which is why the
  // length is kept. A path that needs more than 260 bytes makes the conversion return 0 and so
  // gives an empty suffix.
  int length = WideCharToMultiByte(CP_ACP, 0, wide, int(units), path, 260, nullptr, nullptr);
  if (length <= 0) return std::u16string();
  SHA1Sum sha;
  sha.update(path, size_t(length));
  SHA1Sum::Hash digest;
  sha.finish(digest);
  static const char kHex[] = "0123456789abcdef";
  std::u16string suffix;
  // Two digits a byte, high half first: 0x3f becomes 3f, and the 20 bytes of the digest become 40
  // digits.
  for (uint8_t byte : digest) {
    suffix.push_back(char16_t(kHex[byte >> 4]));
    suffix.push_back(char16_t(kHex[byte & 15]));
  }
  return suffix;
}

}  // namespace

// ---- Known folders ----

void CacheKnownFolder(SandboxFolder aFolder) {
  KnownFolderCache& cache = CacheOf(aFolder);
  if (cache.mPath) return;
  PWSTR path = nullptr;
  // Windows allocates the path and the caller has to free it, on the failure branch as well as at
  // the end.
  HRESULT hr = SHGetKnownFolderPath(FolderId(aFolder), 0, nullptr, &path);
  if (FAILED(hr) || !path) {
    SANDBOX_LOG(Error, "%s", cache.mFailureText);
    if (path) CoTaskMemFree(path);
    return;
  }
  detail::CopyPathToCache(reinterpret_cast<const char16_t*>(path), &cache.mPath);
  if (aFolder == SandboxFolder::kLocalAppDataLow) {
    // C:\Users\U\AppData\LocalLow gives the parent C:\Users\U\AppData. Without a separator, or
    // with just a leading one, no parent is stored, but the folder itself stays cached.
    std::u16string parent = *cache.mPath;
    size_t separator = parent.rfind(u'\\');
    if (separator == std::u16string::npos || separator == 0) {
      SANDBOX_LOG(Error, "%s parent", cache.mFailureText);
    } else {
      parent.resize(separator);
      detail::CopyPathToCache(parent.c_str(), &sLocalAppDataLowParent);
    }
  }
  CoTaskMemFree(path);
}

// Does no lookup of its own: the result is null until CacheKnownFolder has succeeded for this
// folder. The string belongs to the cache, so the pointer must not be used after
// ClearKnownFolderCaches.
const std::u16string* CachedKnownFolder(SandboxFolder aFolder) {
  return CacheOf(aFolder).mPath.get();
}

const std::u16string* CachedLocalAppDataLowParent() { return sLocalAppDataLowParent.get(); }

// Swapping with an empty pointer frees each string. Pointers handed out earlier become invalid,
// and a later CacheKnownFolder call looks the folder up again.
void ClearKnownFolderCaches() {
  for (KnownFolderCache& cache : sKnownFolders) std::unique_ptr<std::u16string>().swap(cache.mPath);
  std::unique_ptr<std::u16string>().swap(sLocalAppDataLowParent);
}

// The two parts are joined without a separator, so the relative path has to start with a
// backslash, or be empty to name the directory itself. Failures, a spent budget included, are
// logged and not passed to the caller.
void AddCachedDirRule(SizeTrackingConfig& aConfig, FileSemantics aSemantics,
                      const std::u16string* aBaseDir, const char16_t* aRelativePath) {
  if (!aBaseDir) {
    SANDBOX_LOG(Error, "Tried to add rule with null base dir. Relative path: %s, Access: %d",
                detail::Utf8Of(aRelativePath).get(), int(aSemantics));
    return;
  }
  std::u16string path = *aBaseDir + aRelativePath;
  ResultCode result = aConfig.AllowFileAccess(aSemantics, W(path));
  if (result != sandbox::SBOX_ALL_OK) {
    SANDBOX_LOG(Error, "Failed (ResultCode %d) to add %d access to: %s", int(result),
                int(aSemantics), detail::Utf8Of(path).get());
  }
}

// The variant without a budget; it asks for read-only access in all cases.
void AddCachedDirRule(sandbox::TargetConfig* aConfig, const std::u16string* aBaseDir,
                      const char16_t* aRelativePath) {
  if (!aBaseDir) {
    SANDBOX_LOG(Error, "Tried to add rule with null base dir. Relative path: %s, Access: %d",
                detail::Utf8Of(aRelativePath).get(), int(FileSemantics::kAllowReadonly));
    return;
  }
  std::u16string path = *aBaseDir + aRelativePath;
  ResultCode result = aConfig->AllowFileAccess(FileSemantics::kAllowReadonly, W(path));
  if (result != sandbox::SBOX_ALL_OK) {
    SANDBOX_LOG(Error, "Failed (ResultCode %d) to add %d access to: %s", int(result),
                int(FileSemantics::kAllowReadonly), detail::Utf8Of(path).get());
  }
}

void AddKnownFolderRule(sandbox::TargetConfig* aConfig, SandboxFolder aFolder,
                        const char16_t* aRelativePath) {
  // If the lookup fails, the cached pointer is null, and the call below logs that and adds no
  // rule.
  CacheKnownFolder(aFolder);
  AddCachedDirRule(aConfig, CachedKnownFolder(aFolder), aRelativePath);
}

void AddKnownFolderRule(SizeTrackingConfig& aConfig, SandboxFolder aFolder,
                        const char16_t* aRelativePath, FileSemantics aSemantics) {
  CacheKnownFolder(aFolder);
  AddCachedDirRule(aConfig, aSemantics, CachedKnownFolder(aFolder), aRelativePath);
}

// ---- Size tracking ----

ResultCode SizeTrackingConfig::AllowFileAccess(FileSemantics aSemantics, const char16_t* aPattern) {
  // The cost grows with the pattern's length in 16-bit units. The crash pipe pattern has 35 of
  // them, so c is 2 * 35 + 8 = 78, and full access to it costs 5 * 78 + 400 = 790.
  int32_t c = int32_t(2 * std::u16string_view(aPattern).size() + 8);
  int32_t cost;
  switch (aSemantics) {
    case FileSemantics::kAllowAny:
      cost = 5 * c + 400;
      break;
    case FileSemantics::kAllowReadonly:
      cost = 4 * c + 480;
      break;
    case FileSemantics::kAllowQuery:
      cost = 2 * c + 160;
      break;
    default:
      HLV_CRASH("Unknown FileSemantics");
  }
  // Refused without a charge and before the config is asked, so a shorter pattern can still fit
  // afterwards. Using the budget up exactly is allowed. Past this test the charge stands even if
  // the config then refuses the rule.
  if (mRemaining - cost < 0) return sandbox::SBOX_ERROR_NO_SPACE;
  mRemaining -= cost;
  return mConfig->AllowFileAccess(aSemantics, aPattern);
}

// ---- Fonts and shader caches ----

bool AddUserFontRules(const UserFontKeyHolder& aHolder, SizeTrackingConfig& aConfig) {
  const std::u16string userFontPattern = aHolder.mLocalAppData + u"\\Microsoft\\Windows\\Fonts\\*";
  for (const std::u16string& pattern :
       {userFontPattern, aHolder.mRoamingAppData + u"\\ADOBE\\CORESYNC\\PLUGINS\\LIVETYPE\\R\\*",
        aHolder.mRoamingAppData + u"\\ADOBE\\USER OWNED FONTS\\*"}) {
    (void)AddReadRuleLogged(aConfig, pattern, LogLevel::Error);  // logged; the walk goes on
  }
  // Without a key there are no registered fonts to visit; the folder patterns above are all that
  // is tried, and that counts as success.
  if (!aHolder.mKey) return true;
  const std::u16string fontDir = userFontPattern.substr(0, userFontPattern.size() - 1);
  const std::u16string profilePrefix = aHolder.mProfile + u"\\";
  std::vector<std::u16string> outside;
  // Running out inside the profile is the one case reported as false, and the GPU setter answers
  // it with another token level. The collected outside paths are then not tried.
  if (WalkFontKey(aHolder.mKey, fontDir, profilePrefix, aConfig, &outside) ==
      sandbox::SBOX_ERROR_NO_SPACE) {
    RecordAnnotation("UserFontRulesExhausted", "inside");
    return false;
  }
  for (const std::u16string& path : outside) {
    // Exhaustion at this point is recorded, but the function still returns true, so the GPU setter
    // keeps its token level.
    if (AddReadRuleLogged(aConfig, path, LogLevel::Warning) == sandbox::SBOX_ERROR_NO_SPACE) {
      RecordAnnotation("UserFontRulesExhausted", "outside");
      break;
    }
  }
  return true;
}

void AddShaderCacheRules(SizeTrackingConfig& aConfig, int32_t aGpuLevel) {
  if (const std::u16string* profile = detail::SandboxProfileDir()) {
    std::u16string shaderCache = *profile + u"\\shader-cache";
    // Made by this process because the rules below give the child just read access to the folder
    // itself and full access to its contents. A folder that already exists is no error, and after
    // another failure the rules are added all the same.
    if (!CreateDirectoryW(reinterpret_cast<LPCWSTR>(W(shaderCache)), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      SANDBOX_LOG(Warning, "Failed to create shader-cache");
    }
    AddCachedDirRule(aConfig, FileSemantics::kAllowReadonly, profile, u"\\shader-cache");
    AddCachedDirRule(aConfig, FileSemantics::kAllowAny, profile, u"\\shader-cache\\*");
  }
  if (aGpuLevel < 2) return;
  std::u16string vendor;
  // The vendor id is compared as text and has to match exactly; a failed query counts as no match.
  if (!GetSandboxNeighbourHooks().adapterVendorId(&vendor) || vendor != u"0x8086") return;
  // Full access covers the contents of the cache alone; the cache folder and each folder above it,
  // up to the parent of LocalAppDataLow, get query access. This first call also triggers the
  // lookup that fills the cached parent read at the end.
  AddKnownFolderRule(aConfig, SandboxFolder::kLocalAppDataLow, u"\\Intel\\ShaderCache\\*",
                     FileSemantics::kAllowAny);
  AddKnownFolderRule(aConfig, SandboxFolder::kLocalAppDataLow, u"\\Intel\\ShaderCache",
                     FileSemantics::kAllowQuery);
  AddKnownFolderRule(aConfig, SandboxFolder::kLocalAppDataLow, u"\\Intel",
                     FileSemantics::kAllowQuery);
  AddKnownFolderRule(aConfig, SandboxFolder::kLocalAppDataLow, u"", FileSemantics::kAllowQuery);
  if (const std::u16string* parent = CachedLocalAppDataLowParent()) {
    AddCachedDirRule(aConfig, FileSemantics::kAllowQuery, parent, u"");
  }
}

// ---- Mitigations ----

ResultCode ApplyWin32kLockdown(sandbox::TargetConfig* aConfig) {
  // The current flags are read and written back with one more bit, so the caller's own flags have
  // to be set already. The bit stays set if the second call fails.
  ResultCode result = aConfig->SetProcessMitigations(aConfig->GetProcessMitigations() |
                                                     sandbox::MITIGATION_WIN32K_DISABLE);
  if (result != sandbox::SBOX_ALL_OK) return result;
  return aConfig->SetFakeGdiInit();
}

bool IsWindowsBuildOrLater(uint32_t aBuild) {
  // Answers from the bounds where it can: once 16299 is known to be reached, 15063 needs no query,
  // and once 17763 is known not to be, neither does 19041.
  if (aBuild <= sHighestKnownReached.load()) return true;
  if (aBuild >= sLowestKnownUnreached.load()) return false;
  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = 10;
  info.dwMinorVersion = 0;
  info.dwBuildNumber = aBuild;
  DWORDLONG mask = 0;
  for (DWORD type : {DWORD(VER_MAJORVERSION), DWORD(VER_MINORVERSION), DWORD(VER_BUILDNUMBER),
                     DWORD(VER_SERVICEPACKMAJOR), DWORD(VER_SERVICEPACKMINOR)}) {
    mask = VerSetConditionMask(mask, type, VER_GREATER_EQUAL);
  }
  // Only a build between the two bounds gets this far, so storing it narrows the range. Threads
  // that race here may leave a looser bound, which is still true and costs no more than further
  // queries. A failed query counts as not reached.
  bool reached = VerifyVersionInfoW(&info,
                                    VER_MAJORVERSION | VER_MINORVERSION | VER_BUILDNUMBER |
                                        VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR,
                                    mask) != FALSE;
  (reached ? sHighestKnownReached : sLowestKnownUnreached).exchange(aBuild);
  return reached;
}

uint64_t GetDynamicCodeFlags() {
  // Tested from the newer build down, since a host at 15063 also passes the test for 14393. The
  // choice is made once per process.
  static const uint64_t sFlags = IsWindowsBuildOrLater(15063)   ? 0x2000
                                 : IsWindowsBuildOrLater(14393) ? 0x4000
                                                                : 0;
  return sFlags;
}

ResultCode ApplyCodeIntegrityGuard(sandbox::TargetConfig* aConfig, bool aAlsoProgramDirectory) {
  // With the preference on and an exception list present, the signature requirement joins the
  // initial flags, and the DLL exceptions are added whatever aAlsoProgramDirectory says.
  if (StaticPrefMirrors::security_sandbox_cig_prespawn_enabled() && CigExceptionModules()) {
    ResultCode result = aConfig->SetProcessMitigations(aConfig->GetProcessMitigations() |
                                                       sandbox::MITIGATION_FORCE_MS_SIGNED_BINS);
    if (result != sandbox::SBOX_ALL_OK) return result;
    return AllowCigDlls(aConfig);
  }
  // On this route the requirement joins the delayed flags, and aAlsoProgramDirectory decides
  // whether exceptions are added as well.
  ResultCode result = aConfig->SetDelayedProcessMitigations(
      aConfig->GetDelayedProcessMitigations() | sandbox::MITIGATION_FORCE_MS_SIGNED_BINS);
  if (result != sandbox::SBOX_ALL_OK || !aAlsoProgramDirectory) return result;
  return AllowCigDlls(aConfig);
}

ResultCode ApplyLpac(sandbox::TargetConfig* aConfig, const std::u16string& aPrefix,
                     const std::vector<int32_t>& aWellKnownIds,
                     const std::vector<std::u16string>& aNames) {
  if (!IsWindowsBuildOrLater(17763)) return sandbox::SBOX_ERROR_UNSUPPORTED;
  // Runs once per process, so the install files capability is not requested again for later
  // children. An empty suffix is kept too, and each later call then fails with 44.
  static const std::u16string sSuffix = [] {
    // Nothing in userenv is used on this host; a missing library changes nothing here.
    if (HMODULE userenv = LoadLibraryW(u"userenv.dll")) (void)userenv;
    if (const std::u16string* binDir = detail::SandboxBinDir()) {
      EnsureInstallFilesCapability(binDir->c_str());
    }
    return PackageSuffix();
  }();
  if (sSuffix.empty()) return sandbox::ResultCode(44);
  // The suffix is tied to the program's path, so copies run from different folders get different
  // profile names under the same prefix.
  ResultCode result = aConfig->AddAppContainerProfile(W(aPrefix + sSuffix));
  if (result != sandbox::SBOX_ALL_OK) return result;
  // Asked for only after the profile has been added; a null container is treated as failure, since
  // the settings below need it.
  sandbox::AppContainer* container = aConfig->GetAppContainer();
  if (!container) return sandbox::SBOX_ERROR_GENERIC;
  container->SetEnableLowPrivilegeAppContainer(true);
  for (int32_t id : aWellKnownIds) (void)container->AddWellKnownCapability(id);  // recorded only
  for (const std::u16string& name : aNames) (void)container->AddCapability(W(name));
  return sandbox::SBOX_ALL_OK;
}

// ---- The utility report ----

std::string UtilitySandboxReport(const UtilitySandboxProps& aProps) {
  auto yesNo = [](bool aValue) { return aValue ? "yes" : "no"; };
  std::string text;
  // Shared by the formatted lines, each of which is cut at 255 characters. The package prefix is
  // appended to the text directly and so is not bound by that limit.
  char line[256];
  auto add = [&](const char* aFormat, auto... aArgs) {
    snprintf(line, sizeof(line), aFormat, aArgs...);
    text += line;
  };
  text += "Building sandbox for utility process:\n";
  add("\tJob Level: %d\n", aProps.mJobLevel);
  add("\tInitial Token Level: %d\n", aProps.mInitialTokenLevel);
  add("\tDelayed Token Level: %d\n", aProps.mDelayedTokenLevel);
  add("\tInitial Integrity Level: %d\n", aProps.mInitialIntegrityLevel);
  add("\tDelayed Integrity Level: %d\n", aProps.mDelayedIntegrityLevel);
  add("\tDesktop: %d\n", aProps.mDesktop);
  add("\tLockdown Default Dacl: %s\n", yesNo(aProps.mLockdownDefaultDacl));
  add("\tAdd Random Restricting SID: %s\n", yesNo(aProps.mAddRestrictingRandomSid));
  add("\tUse Win32k Lockdown: %s\n", yesNo(aProps.mUseWin32kLockdown));
  add("\tUse CIG: %s\n", yesNo(aProps.mUseCig));
  // The same expression that ApplyUtilitySandboxProps hands to the config, so the report shows the
  // reduced flags; for kind 3 it prints 00000000400d1067.
  add("\tInitial mitigations: %016llx\n",
      static_cast<unsigned long long>(aProps.mInitialMitigations &
                                      ~aProps.mExcludedInitialMitigations));
  add("\tDelayed mitigations: %016llx\n",
      static_cast<unsigned long long>(aProps.mDelayedMitigations));
  if (aProps.mPackagePrefix.empty()) {
    text += "\tNo Low Privileged Application Container\n";
    return text;
  }
  text += "\tLow Privileged Application Container Settings:\n";
  text += "\t\tPackage Name Prefix: ";
  text += detail::Utf8Of(aProps.mPackagePrefix).get();
  text += "\n\t\tWell Known Capabilities:\n";
  for (int32_t id : aProps.mWellKnownCapabilities) {
    // Ids from 0 to 11 have a name; others are printed as a question mark instead of reading past
    // the table.
    bool known = id >= 0 && size_t(id) < std::size(kWellKnownCapabilityNames);
    add("\t\t\t%s\n", known ? kWellKnownCapabilityNames[id] : "?");
  }
  text += "\t\tNamed Capabilities:\n";
  for (const std::u16string& name : aProps.mNamedCapabilities) {
    add("\t\t\t%s\n", detail::Utf8Of(name).get());
  }
  return text;
}

void LogUtilitySandboxReport(const UtilitySandboxProps& aProps) {
  // Tested first so that the report is not put together when the log would drop it.
  if (!HLV_LOG_TEST(detail::SandboxBrokerLog(), LogLevel::Debug)) return;
  SANDBOX_LOG(Debug, "%s", UtilitySandboxReport(aProps).c_str());
}

namespace detail {
// Puts both bounds back to their starting values. GetDynamicCodeFlags keeps its own static result,
// so a value it has already computed survives this reset.
void ResetWindowsBuildCacheForTesting() {
  sHighestKnownReached = 0;
  sLowestKnownUnreached = 0xFFFFFFFFu;
}
}  // namespace detail

}  // namespace halvane
