/*
 * Collects facts about a loaded module and rates them as a set of flags. ModuleRecord::Create
 * turns an NT path into a record with file, vendor, version and display name, filling in what it
 * can. The ModuleEvaluator constructor gathers what modules are compared with: keyboard layout
 * names, the system and side-by-side directories, and the executable's directory and version.
 * EvaluateTrust then combines the two; a signature settles the answer alone, and location, name
 * and version count only without one. Missing facts lead to fewer flags or to no answer, not to an
 * error.
 */
#include "toolkit/vre/ModuleEvaluator.h"

#include <stdlib.h>

#include <vector>

#include "kelcom/io/WinFileUtils.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/advapi32.h"
#include "platform/win/kernel32.h"
#include "platform/win/ole32.h"
#include "platform/win/shell32.h"
#include "platform/win/version.h"
#include "toolkit/vre/DllServices.h"

namespace halvane {

namespace {

// Changes only A to Z. Layout names and module names both pass through here, so that they compare
// equal whatever their case.
void LowerAscii(bqString& aText) {
  for (uint32_t i = 0; i < aText.Length(); ++i) {
    const char16_t c = aText.BeginReading()[i];
    if (c >= u'A' && c <= u'Z') (void)aText.StoreCharAt(char16_t(c + 32), i);  // in range
  }
}

// aTranslation holds the language in its low half and the code page in its high half, while the
// block's path wants the language first: 0x04B00409 becomes "040904B0".
bool QueryVersionString(const void* aBlock, uint32_t aTranslation, const char16_t* aName,
                        bqString& aValue) {
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "\\StringFileInfo\\%02X%02X%02X%02X\\",
           (aTranslation >> 8) & 0xFF, aTranslation & 0xFF, (aTranslation >> 24) & 0xFF,
           (aTranslation >> 16) & 0xFF);
  std::u16string path(buffer, buffer + strlen(buffer));
  path += aName;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(aBlock, path.c_str(), &value, &length) || !value || length == 0) {
    return false;
  }
  // The reported length counts the terminator, which is dropped here. A string of length 1 is
  // therefore empty but still found, and ends the caller's search.
  aValue.AssignChars(static_cast<const char16_t*>(value), length - 1);
  return true;
}

bqCOMPtr<bqIFile> KnownFolder(const KNOWNFOLDERID& aId) {
  PWSTR path = nullptr;
  bqCOMPtr<bqIFile> file;
  if (SUCCEEDED(SHGetKnownFolderPath(aId, KF_FLAG_DEFAULT, nullptr, &path)) && path) {
    if (BQ_FAILED(BQ_NewLocalFile(bqString(path), getter_AddRefs(file)))) file = nullptr;
  }
  // The shell's path must be released whether or not the call succeeded; CoTaskMemFree accepts
  // null.
  CoTaskMemFree(path);
  return file;
}

// False for a null directory or file and for a failed check, so EvaluateTrust can pass members
// that the constructor left null.
bool Contains(bqIFile* aDirectory, bqIFile* aFile) {
  bool contains = false;
  return aDirectory && aFile && BQ_SUCCEEDED(aDirectory->Contains(aFile, &contains)) && contains;
}

}  // namespace

// False only when the version block cannot be read. After true, fields the block does not supply
// keep what aInfo held before.
bool ReadVersionInfo(const bqString& aPath, VersionResourceInfo& aInfo) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(aPath.get(), &handle);
  if (size == 0) return false;
  std::vector<uint8_t> block(size);
  if (!GetFileVersionInfoW(aPath.get(), handle, size, block.data())) return false;
  void* fixed = nullptr;
  UINT fixedLength = 0;
  if (VerQueryValueW(block.data(), u"\\", &fixed, &fixedLength) && fixed && fixedLength >= 52) {
    const uint32_t* words = static_cast<const uint32_t*>(fixed);
    aInfo.mFileVersion = uint64_t(words[2]) << 32 | words[3];
    aInfo.mProductVersion = uint64_t(words[4]) << 32 | words[5];
  }
  void* translations = nullptr;
  UINT translationsLength = 0;
  // Without a translation table no strings are looked up, not even the US English ones, but the
  // version numbers above still count.
  if (!VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &translations,
                      &translationsLength) ||
      !translations) {
    return true;
  }
  const uint32_t* list = static_cast<const uint32_t*>(translations);
  const size_t count = translationsLength / 4;
  constexpr uint32_t kUsEnglishUnicode = 0x04B00409;
  struct Field {
    const char16_t* mName;
    bqString* mValue;
  } fields[] = {{u"CompanyName", &aInfo.mCompanyName},
                {u"ProductName", &aInfo.mProductName},
                {u"LegalCopyright", &aInfo.mLegalCopyright},
                {u"FileDescription", &aInfo.mFileDescription}};
  for (const Field& field : fields) {
    // US English is tried first for each field, then the file's own translations in order, so
    // fields may come from different languages.
    if (QueryVersionString(block.data(), kUsEnglishUnicode, field.mName, *field.mValue)) continue;
    for (size_t i = 0; i < count; ++i) {
      if (QueryVersionString(block.data(), list[i], field.mName, *field.mValue)) break;
    }
  }
  return true;
}

// The result is never null: when a step fails, the record is returned with what is known so far.
// An empty name gives a record with nothing but that name.
RefPtr<ModuleRecord> ModuleRecord::Create(const bqString& aResolvedNtName) {
  RefPtr<ModuleRecord> record = new ModuleRecord(aResolvedNtName);
  if (aResolvedNtName.IsEmpty()) return record;
  bqString dosPath;
  if (!NtPathToDosPath(aResolvedNtName, dosPath) || dosPath.IsEmpty()) return record;
  if (BQ_FAILED(BQ_NewLocalFile(dosPath, getter_AddRefs(record->mResolvedDosFile)))) {
    record->mResolvedDosFile = nullptr;
    return record;
  }
  if (BQ_FAILED(record->mResolvedDosFile->GetLeafName(record->mFileLeafName))) {
    record->mFileLeafName.Truncate();
  }
  // The signer is looked up before the version resource, because a signature takes precedence and
  // the company name is used only when no signer was found.
  if (DllServices* services = DllServices::Get()) {
    char16_t* organization = nullptr;
    services->GetSignerOrganization(&organization, dosPath.get(), nullptr, 1);
    if (organization) {
      record->mVendorInfo = VendorInfo{VendorSource::kSignature, bqString(organization), false};
      free(organization);
    }
  }
  VersionResourceInfo version;
  if (ReadVersionInfo(dosPath, version)) {
    // A zero version is not recorded, so it cannot match an executable whose version also read as
    // zero.
    if (version.mFileVersion != 0) record->mVersion = version.mFileVersion;
    if (!record->mVendorInfo && !version.mCompanyName.IsEmpty()) {
      record->mVendorInfo = VendorInfo{VendorSource::kVersionInfo, version.mCompanyName, false};
    }
  }
  bqString sanitized;
  if (GetDllServicesHooks().sanitizeModulePath(dosPath, sanitized)) {
    record->mSanitizedDllName = sanitized;
  }
  return record;
}

// Each early return leaves the later members unset, and EvaluateTrust then does not set the flags
// that depend on them. If the system directory is not found, only the keyboard layouts are known.
ModuleEvaluator::ModuleEvaluator(bqIFile* aExecutable) {
  HKEY layouts = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Keyboard Layouts", 0,
                    KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &layouts) == ERROR_SUCCESS) {
    for (DWORD index = 0;; ++index) {
      char16_t name[260];
      // Reset on each pass because the call overwrites it with the length of the name it returned.
      DWORD nameLength = 260;
      if (RegEnumKeyExW(layouts, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
        break;
      }
      char16_t file[260] = {};
      // Holds back one unit of the zeroed buffer, so the text is terminated in any case.
      DWORD bytes = sizeof(file) - sizeof(char16_t);
      if (RegGetValueW(layouts, name, u"Layout File", RRF_RT_REG_SZ, nullptr, file, &bytes) ==
              ERROR_SUCCESS &&
          file[0]) {
        bqString layout(file);
        LowerAscii(layout);
        mKeyboardLayoutDlls.push_back(layout);
      }
    }
    (void)RegCloseKey(layouts);  // read-only key
  }
  mSystemDirectory = KnownFolder(FOLDERID_System);
  if (!mSystemDirectory) return;
  bqCOMPtr<bqIFile> windows = KnownFolder(FOLDERID_Windows);
  if (!windows || BQ_FAILED(windows->Append(bqString(u"WinSxS")))) return;
  mSideBySideDirectory = windows;
  bqCOMPtr<bqIFile> executable(aExecutable);
  if (!executable) {
    char16_t path[4096];
    const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
    // A length of 4096 means that the path was cut, and a cut path would name the wrong directory.
    if (length == 0 || length >= 4096) return;
    if (BQ_FAILED(BQ_NewLocalFile(bqString(path), getter_AddRefs(executable)))) return;
  }
  if (BQ_FAILED(executable->GetParent(getter_AddRefs(mExeDirectory)))) {
    mExeDirectory = nullptr;
    return;
  }
  bqString exePath;
  VersionResourceInfo version;
  if (BQ_SUCCEEDED(executable->GetPath(exePath)) && ReadVersionInfo(exePath, version)) {
    mExeVersion = version.mFileVersion;
  }
}

// Empty means the module cannot be judged, because it has no file or no readable leaf name; 0
// means it was judged and nothing spoke for it.
std::optional<uint32_t> ModuleEvaluator::EvaluateTrust(const ModuleRecord& aModule) const {
  if (aModule.mVendorInfo) {
    const VendorInfo& vendor = *aModule.mVendorInfo;
    if (vendor.mHasOSSignature) return kMicrosoftSigned;
    if (vendor.mSource == VendorSource::kSignature) {
      if (vendor.mVendor.EqualsString(bqString(u"Microsoft Windows")) ||
          vendor.mVendor.EqualsString(bqString(u"Microsoft Corporation"))) {
        return kMicrosoftSigned;
      }
      if (vendor.mVendor.EqualsString(bqString(u"Halvane Corporation"))) return kHalvaneSigned;
      // A signature from anyone else ends the check with 0, even for a file in the system or
      // application directory.
      return 0u;
    }
  }
  if (!aModule.mResolvedDosFile) return std::nullopt;
  bqString leaf;
  if (BQ_FAILED(aModule.mResolvedDosFile->GetLeafName(leaf))) return std::nullopt;
  LowerAscii(leaf);
  // Decided by name and environment variable alone, before the directory checks: without the
  // variable the result is 0 wherever the file lies.
  if (leaf.EqualsString(bqString(u"jitpi.dll"))) {
    return KT_GetEnv("JS_LOAD_VTUNE_LIB") ? kJitProfiler : 0u;
  }
  uint32_t flags = 0;
  if (Contains(mSystemDirectory, aModule.mResolvedDosFile)) flags |= kSystemDirectory;
  if (Contains(mSideBySideDirectory, aModule.mResolvedDosFile)) flags |= kSideBySideDirectory;
  for (const bqString& layout : mKeyboardLayoutDlls) {
    if (layout.EqualsString(leaf)) flags |= kKeyboardLayout;
  }
  // The company name in a version resource is only a claim by the file, so it adds a flag of its
  // own and does not count as a signature.
  if (aModule.mVendorInfo && aModule.mVendorInfo->mSource == VendorSource::kVersionInfo &&
      aModule.mVendorInfo->mVendor.EqualsString(bqString(u"Microsoft Corporation"))) {
    flags |= kMicrosoftVersionInfo;
  }
  if (Contains(mExeDirectory, aModule.mResolvedDosFile)) {
    flags |= kAppDirectory;
    // Adds to kAppDirectory and needs both versions known and equal in all 64 bits.
    if (mExeVersion && aModule.mVersion && *mExeVersion == *aModule.mVersion) {
      flags |= kAppDirectoryAndVersion;
    }
  }
  return flags;
}

}  // namespace halvane
