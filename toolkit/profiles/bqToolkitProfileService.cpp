/*
 * Keeps the profile list twice in memory, as an INI database and as record objects that point into
 * its numbered sections, and moves it between there and the disk. Init finds the directories,
 * parses the database file, notes this installation's section and then builds the records, so it
 * has to run before the other instance methods are used. Setters change the database first and the
 * object's field after it, and nothing reaches the disk until a flush turns the database into
 * text. A stamp of the file's existence, size and time, taken at reading and after a write, lets a
 * flush refuse when the file has changed in between.
 */
#include "toolkit/profiles/bqToolkitProfileService.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "kelcom/io/bqIFile.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/advapi32.h"
#include "toolkit/profiles/ProfileServiceHooks.h"
#include "vazazar/base/bqFileStreams.h"

namespace {

// A record with this name gets a pointer of its own and is left out of the count of ordinary
// profiles that decides on a first run and on a lone default.
constexpr char kDevEditionName[] = "dev-edition-default";
constexpr char kInstallPrefix[] = "Install";
// The terminating zero is not counted, so adding this to "InstallAB12" leads to "AB12", the form
// used in the installs file.
constexpr size_t kInstallPrefixLength = sizeof(kInstallPrefix) - 1;
constexpr uint32_t kStartupLockTimeoutMs = 5000;

bqCString Utf8(const bqAString& aText) {
  bqCString result;
  (void)AppendUtf16AsUtf8(result, aText.get(), aText.Length(), 0);  // aborts on no memory
  return result;
}

// A missing section, a missing key and any other failure all come back as false; callers treat
// them alike as "not set".
bool GetValue(bqINIParser_internal& aIni, const char* aSection, const char* aKey,
              bqCString& aValue) {
  return BQ_SUCCEEDED(aIni.GetValue(aSection, aKey, aValue));
}

// Whether the known parts of a file changed: existence, size and modification time.
struct Stamp {
  bool mExists = false;
  int64_t mSize = 0;
  int64_t mModified = 0;
};

// Asks a clone, so the queries leave aFile itself alone. A file that does not exist is a success
// with size and time at 0; an error means that its state could not be found out.
bqresult ReadStamp(bqIFile* aFile, Stamp* aStamp) {
  bqCOMPtr<bqIFile> file;
  BQ_TRY(aFile->Clone(getter_AddRefs(file)));
  *aStamp = Stamp();
  BQ_TRY(file->Exists(&aStamp->mExists));
  if (aStamp->mExists) {
    BQ_TRY(file->GetFileSize(&aStamp->mSize));
    BQ_TRY(file->GetLastModifiedTime(&aStamp->mModified));
  }
  return BQ_OK;
}

// Reads pieces of up to 4096 bytes until a read gives 0 bytes, which marks the end of the file. On
// a failure aBytes may hold the part read so far; ParseFileInto reads into a string of its own, so
// its callers do not see such a part.
bqresult ReadFileBytes(bqIFile* aFile, bqACString& aBytes) {
  aBytes.Truncate();
  bqCOMPtr<bqIInputStream> in;
  BQ_TRY(BQ_OpenFileInputStream(getter_AddRefs(in), aFile));
  char buffer[4096];
  for (;;) {
    uint32_t read = 0;
    BQ_TRY(in->Read(buffer, sizeof(buffer), &read));
    if (read == 0) {
      return BQ_OK;
    }
    aBytes.AppendChars(buffer, read);
  }
}

// A failing result means the file could not be read or parsed at all, while aHadErrors tells of
// bad content in a file that was still parsed. InitDatabase depends on the difference: the first
// makes the database read-only, the second does not.
bqresult ParseFileInto(bqIFile* aFile, bqINIParser_internal& aIni, bool* aHadErrors,
                       bqACString* aBytes = nullptr) {
  bqCString bytes;
  BQ_TRY(ReadFileBytes(aFile, bytes));
  BQ_TRY(aIni.ParseText(bytes, aHadErrors));
  if (aBytes) {
    aBytes->AssignString(bytes);
  }
  return BQ_OK;
}

}  // namespace

// ---- Policy flags ----------------------------------------------------------------------------

bool ReadPolicyFlag(const char16_t* aName) {
  // The first hive with a value of a fitting type and size decides, even against the flag: a DWORD
  // 0 in HKLM gives false although HKCU holds 1. A missing key or value, or one of another type,
  // passes the question on to the next hive.
  for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(hive, u"SOFTWARE\\Policies\\Halvane\\Orlest", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
      continue;
    }
    // Eight bytes hold the widest form accepted below. A longer value makes the query fail with a
    // status other than ERROR_SUCCESS and is skipped like a missing one.
    uint8_t data[8] = {};
    DWORD type = 0;
    DWORD size = sizeof(data);
    const LSTATUS status = RegQueryValueExW(key, aName, nullptr, &type, data, &size);
    (void)RegCloseKey(key);  // a key opened for reading only
    if (status != ERROR_SUCCESS) {
      continue;
    }
    // The size is checked with the type because REG_BINARY may have any length; it counts as a
    // number only at exactly 4 or 8 bytes.
    if ((type == REG_DWORD || type == REG_BINARY) && size == 4) {
      uint32_t value;
      memcpy(&value, data, sizeof(value));
      return value == 1;
    }
    if ((type == REG_QWORD || type == REG_BINARY) && size == 8) {
      uint64_t value;
      memcpy(&value, data, sizeof(value));
      return value == 1;
    }
  }
  return false;
}

// ---- bqToolkitProfile ------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqToolkitProfile, bqIToolkitProfile)

bqToolkitProfile::bqToolkitProfile(bqToolkitProfileService* aService, const bqACString& aName,
                                   bqIFile* aRootDir, bqIFile* aLocalDir,
                                   const bqACString& aSection, bool aFromDatabase,
                                   const bqACString& aStoreID, bool aShowSelector)
    : mService(aService),
      mName(aName),
      mRootDir(aRootDir),
      mLocalDir(aLocalDir),
      mStoreID(aStoreID),
      mShowSelector(aShowSelector),
      mSection(aSection) {
  // The section already holds these values, and InitProfiles corrects its path itself where
  // needed.
  if (aFromDatabase) {
    return;
  }
  // A new record is checked by its creator; these writes take valid names and values.
  (void)SetValue("Name", mName);
  bqCString descriptor;
  bool isRelative = false;
  if (BQ_SUCCEEDED(mService->GetProfileDescriptor(mRootDir, descriptor, &isRelative))) {
    (void)SetValue("IsRelative", bqCString(isRelative ? "1" : "0"));
    (void)SetValue("Path", descriptor);
  }
  // "ShowSelector" is written only beside a "StoreID". A store ID that is empty but not void still
  // gets both keys, since the void state alone means "no store group".
  if (!mStoreID.IsVoid()) {
    (void)SetValue("StoreID", mStoreID);
    (void)SetValue("ShowSelector", bqCString(mShowSelector ? "1" : "0"));
  }
}

bqresult bqToolkitProfile::SetValue(const char* aKey, const bqACString& aValue) {
  return mService->mProfileDB.SetValue(mSection.get(), aKey, bqCString(aValue).get());
}

bqresult bqToolkitProfile::SetName(const bqACString& aName) {
  if (!InList()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  if (mName.EqualsString(aName)) {
    return BQ_OK;
  }
  // The dev-edition slot follows the name: renaming its holder to "work" empties the slot, and a
  // record renamed to the special name takes it below only if it is free.
  if (mName.EqualsCStr(kDevEditionName) && mService->mDevEditionDefault == this) {
    mService->mDevEditionDefault = nullptr;
  }
  BQ_TRY(SetValue("Name", aName));
  mName.AssignString(aName);
  if (mName.EqualsCStr(kDevEditionName) && !mService->mDevEditionDefault) {
    mService->mDevEditionDefault = this;
  }
  return BQ_OK;
}

bqresult bqToolkitProfile::SetRootDir(bqIFile* aRootDir) {
  if (!InList()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // A comparison that fails counts as a different directory, and the change goes ahead.
  bool equal = false;
  if (BQ_SUCCEEDED(mRootDir->Equals(aRootDir, &equal)) && equal) {
    return BQ_OK;
  }
  // Both derived values are worked out before the first write, so a directory without a descriptor
  // or local directory leaves record and database as they were.
  bqCString descriptor;
  bool isRelative = false;
  BQ_TRY(mService->GetProfileDescriptor(aRootDir, descriptor, &isRelative));
  bqCOMPtr<bqIFile> localDir;
  BQ_TRY(mService->GetLocalDirFromRootDir(aRootDir, getter_AddRefs(localDir)));
  BQ_TRY(SetValue("Path", descriptor));
  BQ_TRY(SetValue("IsRelative", bqCString(isRelative ? "1" : "0")));
  // The install section names its default by path, not by section or name. It has to move along,
  // or InitProfiles would find no record with that descriptor at the next start.
  if (mService->mDedicatedProfile == this) {
    BQ_TRY(mService->mProfileDB.SetValue(mService->mInstallSection.get(), "Default",
                                         descriptor.get()));
  }
  mRootDir = aRootDir;
  mLocalDir = localDir;
  return BQ_OK;
}

bqresult bqToolkitProfile::SetStoreID(const bqACString& aStoreID) {
  if (!InList()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // A void and an empty ID can have the same characters but mean different things, so the void
  // state is compared too.
  if (mStoreID.EqualsString(aStoreID) && mStoreID.IsVoid() == aStoreID.IsVoid()) {
    return BQ_OK;
  }
  if (aStoreID.IsVoid()) {
    // Absent keys are what a void store ID leaves; there is nothing else to remove.
    (void)mService->mProfileDB.RemoveValue(mSection.get(), "StoreID");
    // Cleared so that a store ID given later starts with "ShowSelector" at "0" and does not bring
    // back the choice made for the old group.
    mShowSelector = false;
    (void)mService->mProfileDB.RemoveValue(mSection.get(), "ShowSelector");
  } else {
    BQ_TRY(SetValue("StoreID", aStoreID));
    BQ_TRY(SetValue("ShowSelector", bqCString(mShowSelector ? "1" : "0")));
  }
  // The characters and the void state are set separately, as an empty ID must not turn into a void
  // one or the reverse.
  mStoreID.AssignString(aStoreID);
  mStoreID.SetVoid(aStoreID.IsVoid());
  return BQ_OK;
}

bqresult bqToolkitProfile::SetShowSelector(bool aShow) {
  if (!InList()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  if (mStoreID.IsVoid()) {
    return BQ_ERROR_FAILURE;
  }
  if (mShowSelector == aShow) {
    return BQ_OK;
  }
  BQ_TRY(SetValue("ShowSelector", bqCString(aShow ? "1" : "0")));
  // The field is set before the notification, so an observer that asks the record gets the new
  // value.
  mShowSelector = aShow;
  if (bqCOMPtr<bqIObserverService> obs = halvane::services::GetObserverService()) {
    // Observers only learn of the change; none can refuse it.
    (void)obs->NotifyObservers(nullptr, "profile-show-selector-changed", nullptr);
  }
  return BQ_OK;
}

// ---- bqToolkitProfileService: construction and reading ---------------------------------------

BQ_IMPL_QUERY_INTERFACE(bqToolkitProfileService, bqIToolkitProfileService, bqIObserver)
BQ_IMPL_ADDREF(bqToolkitProfileService)
BQ_IMPL_RELEASE(bqToolkitProfileService)

bqToolkitProfileService::bqToolkitProfileService()
    : mDatabaseVersion("0"), mUpdateChannel("default") {
  // Void stands for "nothing wrong", which FileStatus reports as "ok".
  mFileStatus.SetVoid(true);
  // The presence of the variable counts, not its value: HLV_LEGACY_PROFILES=0 also turns dedicated
  // profiles off. The mode is settled here, before Init reads anything.
  mUseDedicatedProfile = !getenv("HLV_LEGACY_PROFILES") && !ReadPolicyFlag(u"LegacyProfiles");
}

bqToolkitProfileService::~bqToolkitProfileService() {
  // A service built directly with new is not the one the process shares, so its end must not clear
  // that pointer.
  if (sInstance == this) {
    sInstance = nullptr;
  }
  mCurrent = nullptr;
  mDedicatedProfile = nullptr;
  mNormalDefault = nullptr;
  mDevEditionDefault = nullptr;
  mProfiles.clear();
}

// Sets the state that IsListOutdated compares with. The fields are assigned only after the whole
// stamp was read, so a failure keeps the earlier one.
bqresult bqToolkitProfileService::RecordDatabaseStamp() {
  Stamp stamp;
  BQ_TRY(ReadStamp(mProfileDBFile, &stamp));
  mProfileDBExists = stamp.mExists;
  mProfileDBFileSize = stamp.mSize;
  mProfileDBModifiedTime = stamp.mModified;
  return BQ_OK;
}

// Says true when in doubt: a file whose state cannot be read counts as changed, so a flush does
// not overwrite it. Absent then and absent now is unchanged; 400 bytes recorded and 420 found is a
// change.
bool bqToolkitProfileService::IsListOutdated() {
  Stamp stamp;
  if (BQ_FAILED(ReadStamp(mProfileDBFile, &stamp))) {
    return true;
  }
  if (stamp.mExists != mProfileDBExists) {
    return true;
  }
  return stamp.mExists &&
         (stamp.mSize != mProfileDBFileSize || stamp.mModified != mProfileDBModifiedTime);
}

// Copies the sections of the installs file into the database under their prefixed names. The file
// is optional, so a failure to read it is a success with nothing imported; a failing write into
// the database is passed on.
bqresult bqToolkitProfileService::ImportInstallsFile() {
  bqINIParser_internal installs;
  if (BQ_FAILED(ParseFileInto(mInstallDBFile, installs, nullptr))) {
    return BQ_OK;  // no file to import
  }
  std::vector<bqCString> sections;
  (void)installs.ForEachSection([&](const char* aSection) {
    sections.emplace_back(aSection);
    return true;
  });
  for (const bqCString& section : sections) {
    // "[AB12]" in the installs file becomes "InstallAB12" in the database, the reverse of what
    // BuildDatabaseTexts does.
    bqCString name(kInstallPrefix);
    name.AppendString(section);
    for (const KeyValue& pair : GetSectionStrings(installs, section.get())) {
      BQ_TRY(mProfileDB.SetValue(name.get(), pair.mKey.get(), pair.mValue.get()));
    }
  }
  return BQ_OK;
}

bqresult bqToolkitProfileService::InitDatabase() {
  // The stamp is taken before the bytes are read. If another process writes between the two steps,
  // the list looks outdated later; in the other order that change would go unnoticed.
  if (BQ_FAILED(RecordDatabaseStamp())) {
    return BQ_ERROR_FILE_ACCESS_DENIED;
  }
  // A new list exists in memory only until the first flush. mDatabaseVersion stays "0" here, which
  // tells "no file" from "1" for a file without a version.
  if (!mProfileDBExists) {
    BQ_TRY(
        mProfileDB.SetValue("General", "StartWithLastProfile", mStartWithLastProfile ? "1" : "0"));
    BQ_TRY(mProfileDB.SetValue("General", "Version", "2"));
    return BQ_OK;
  }
  bool hadErrors = false;
  bqCString bytes;
  if (BQ_FAILED(ParseFileInto(mProfileDBFile, mProfileDB, &hadErrors, &bytes))) {
    return BQ_ERROR_FILE_ACCESS_DENIED;
  }
  // Bad content does not stop the reading. The original bytes are kept because the database text
  // written later is built from what was parsed; KeepMalformedCopy saves them before that write.
  if (hadErrors) {
    SetFileStatus("ini-error");
    mMalformedBytes = std::move(bytes);
  }
  bqCString value;
  if (GetValue(mProfileDB, "General", "StartWithLastProfile", value)) {
    // Any value other than "0" means on, and a missing key leaves the initial true.
    mStartWithLastProfile = !value.EqualsCStr("0");
  }
  if (GetValue(mProfileDB, "General", "Version", value)) {
    mDatabaseVersion = value;
  } else {
    // The field keeps the version that was read, while the database is marked "2" at once. After a
    // flush the next start finds that mark and does not import the installs file again.
    mDatabaseVersion.AssignChars("1");
    BQ_TRY(ImportInstallsFile());
    BQ_TRY(mProfileDB.SetValue("General", "Version", "2"));
  }
  return BQ_OK;
}

bqresult bqToolkitProfileService::Init() {
  const halvane::ProfileServiceHooks& hooks = halvane::GetProfileServiceHooks();
  BQ_TRY(hooks.userDataDirectory(false, getter_AddRefs(mAppData)));
  BQ_TRY(hooks.userDataDirectory(true, getter_AddRefs(mTempData)));
  BQ_TRY(mAppData->Clone(getter_AddRefs(mProfileDBFile)));
  BQ_TRY(mProfileDBFile->Append(bqString(u"profiles.ini")));
  BQ_TRY(mAppData->Clone(getter_AddRefs(mInstallDBFile)));
  BQ_TRY(mInstallDBFile->Append(bqString(u"installs.ini")));

  // Only the access error is turned into a success. That way out skips the steps below, so the
  // install section name stays empty and no records are made.
  bqresult rv = InitDatabase();
  if (rv == BQ_ERROR_FILE_ACCESS_DENIED) {
    // The file cannot be read: work without a list and write nothing over it.
    SetFileStatus("ini-failed");
    mReadOnly = true;
    return BQ_OK;
  }
  BQ_TRY(rv);

  if (mUseDedicatedProfile) {
    bqString hash;
    BQ_TRY(hooks.installHash(hash));
    mInstallSection.AssignChars(kInstallPrefix);
    mInstallSection.AppendString(Utf8(hash));
    bqCString installDefault;
    // Having no "Default" key in its own section is what makes this a first run for the
    // installation, whatever profiles the list holds. The legacy section is worked out only in
    // that case.
    if (!GetValue(mProfileDB, mInstallSection.get(), "Default", installDefault)) {
      mIsFirstRun = true;
      bqString legacy;
      if (hooks.legacyInstallHash(legacy) && !legacy.IsEmpty()) {
        mLegacyInstallSection.AssignChars(kInstallPrefix);
        mLegacyInstallSection.AppendString(Utf8(legacy));
      }
    } else {
      mIsFirstRun = false;
    }
  }
  return InitProfiles();
}

// Builds the records from "Profile0", "Profile1" and so on, and sets the default pointers on the
// way. A bad section is skipped with a file status, of which the last one stays; a failure in
// deriving a local directory or descriptor, or in writing a correction, ends the whole
// initialization.
bqresult bqToolkitProfileService::InitProfiles() {
  bqCString installDefault;
  const bool haveInstallDefault =
      mUseDedicatedProfile &&
      GetValue(mProfileDB, mInstallSection.get(), "Default", installDefault);
  uint32_t ordinaryCount = 0;
  RefPtr<bqToolkitProfile> lastOrdinary;
  // The run ends at the first number without "IsRelative": with sections 0, 1 and 3, section 3 is
  // not read. RemoveProfile therefore fills the place it empties. A section lacking only its path
  // or name does not end the run.
  for (uint32_t n = 0;; ++n) {
    char section[32];
    snprintf(section, sizeof(section), "Profile%u", n);
    bqCString isRelative;
    if (!GetValue(mProfileDB, section, "IsRelative", isRelative)) {
      break;
    }
    bqCString path;
    if (!GetValue(mProfileDB, section, "Path", path)) {
      SetFileStatus("missing-path");
      continue;
    }
    bqCString name;
    if (!GetValue(mProfileDB, section, "Name", name)) {
      SetFileStatus("missing-name");
      continue;
    }
    bqCOMPtr<bqIFile> rootDir;
    bqresult rv = BQ_NewLocalFile(bqString(), getter_AddRefs(rootDir));
    if (BQ_SUCCEEDED(rv)) {
      // A relative path is resolved against the user data directory; anything but "1" means the
      // path is absolute.
      rv = isRelative.EqualsCStr("1") ? rootDir->SetRelativeDescriptor(mAppData, path)
                                      : rootDir->SetPersistentDescriptor(path);
    }
    if (BQ_FAILED(rv)) {
      SetFileStatus("invalid-path");
      continue;
    }
    bqCOMPtr<bqIFile> localDir;
    BQ_TRY(GetLocalDirFromRootDir(rootDir, getter_AddRefs(localDir)));
    bqCString storeID;
    bool showSelector = false;
    if (!GetValue(mProfileDB, section, "StoreID", storeID)) {
      storeID.SetVoid(true);
    } else {
      bqCString show;
      showSelector = GetValue(mProfileDB, section, "ShowSelector", show) && show.EqualsCStr("1");
    }
    // The record keeps the section it came from, so that its setters write there even when an
    // earlier section was skipped.
    RefPtr<bqToolkitProfile> profile = new bqToolkitProfile(
        this, name, rootDir, localDir, bqCString(section), true, storeID, showSelector);
    mProfiles.push_back(profile);

    bqCString descriptor;
    bool relative = false;
    BQ_TRY(GetProfileDescriptor(rootDir, descriptor, &relative));
    // Brings the stored path into the form GetProfileDescriptor would write. An absolute path
    // inside the user data directory, for instance, becomes a relative one with "IsRelative" at
    // "1". The change stays in memory until a flush.
    if (relative != isRelative.EqualsCStr("1") || !descriptor.EqualsString(path)) {
      BQ_TRY(mProfileDB.SetValue(section, "IsRelative", relative ? "1" : "0"));
      BQ_TRY(mProfileDB.SetValue(section, "Path", descriptor.get()));
    }

    bqCString isDefault;
    // If several sections carry the mark, the last one read wins.
    if (GetValue(mProfileDB, section, "Default", isDefault) && isDefault.EqualsCStr("1")) {
      mNormalDefault = profile;
    }
    // Compares with the descriptor just computed, not with the stored path. Here the first match
    // stays, unlike the normal default above.
    if (haveInstallDefault && !mDedicatedProfile && descriptor.EqualsString(installDefault)) {
      mDedicatedProfile = profile;
    }
    if (name.EqualsCStr(kDevEditionName)) {
      mDevEditionDefault = profile;
    } else {
      ++ordinaryCount;
      lastOrdinary = profile;
    }
  }
  // A lone ordinary profile becomes the normal default even without a mark, and even when a
  // dev-edition profile stands beside it. SetNormalDefault writes the mark into the database too.
  if (!mNormalDefault && ordinaryCount == 1) {
    SetNormalDefault(lastOrdinary);
  }
  // Without dedicated profiles a first run means that no ordinary profile was read; in dedicated
  // mode Init has already decided it by the install section.
  if (!mUseDedicatedProfile) {
    mIsFirstRun = ordinaryCount == 0;
  }
  return BQ_OK;
}

// ---- Queries and list operations -------------------------------------------------------------

bqToolkitProfile* bqToolkitProfileService::FindProfileByName(const bqACString& aName) const {
  // The names are compared exactly and the first match in list order is given. AddProfile does not
  // refuse a name that is taken, so a later record of the same name is not reached from here.
  for (const RefPtr<bqToolkitProfile>& profile : mProfiles) {
    if (profile->mName.EqualsString(aName)) {
      return profile;
    }
  }
  return nullptr;
}

bqToolkitProfile* bqToolkitProfileService::FindProfileByDirs(bqIFile* aRootDir,
                                                             bqIFile* aLocalDir) const {
  for (const RefPtr<bqToolkitProfile>& profile : mProfiles) {
    bool equal = false;
    // A comparison that fails counts as no match, so one odd record does not stop the search.
    if (BQ_FAILED(profile->mRootDir->Equals(aRootDir, &equal)) || !equal) {
      continue;
    }
    if (aLocalDir && (BQ_FAILED(profile->mLocalDir->Equals(aLocalDir, &equal)) || !equal)) {
      continue;
    }
    return profile;
  }
  return nullptr;
}

bqresult bqToolkitProfileService::GetProfileDescriptor(bqIFile* aDir, bqACString& aDescriptor,
                                                       bool* aIsRelative) {
  bool contains = false;
  BQ_TRY(mAppData->Contains(aDir, &contains));
  *aIsRelative = contains;
  return contains ? aDir->GetRelativeDescriptor(mAppData, aDescriptor)
                  : aDir->GetPersistentDescriptor(aDescriptor);
}

// Mirrors a root directory inside the user data directory at the same relative place under the
// local one: "Profiles/x" there gives "Profiles/x" here. For a root elsewhere both are the same
// directory, and aLocalDir receives aRootDir itself.
bqresult bqToolkitProfileService::GetLocalDirFromRootDir(bqIFile* aRootDir, bqIFile** aLocalDir) {
  bool contains = false;
  BQ_TRY(mAppData->Contains(aRootDir, &contains));
  bqCOMPtr<bqIFile> localDir;
  if (contains) {
    bqCString relative;
    BQ_TRY(aRootDir->GetRelativeDescriptor(mAppData, relative));
    BQ_TRY(BQ_NewLocalFile(bqString(), getter_AddRefs(localDir)));
    BQ_TRY(localDir->SetRelativeDescriptor(mTempData, relative));
  } else {
    localDir = aRootDir;
  }
  *aLocalDir = localDir.forget();
  return BQ_OK;
}

bqCString bqToolkitProfileService::NextSectionName() {
  // After the highest number any "ProfileN" section has, so that no section of the file, read
  // or skipped, is taken over.
  int64_t highest = -1;
  (void)mProfileDB.ForEachSection([&](const char* aSection) {
    // The digit test keeps out names that merely begin alike, such as "Profiles".
    if (strncmp(aSection, "Profile", 7) == 0 && aSection[7] >= '0' && aSection[7] <= '9') {
      char* end = nullptr;
      const long long n = strtoll(aSection + 7, &end, 10);
      // The number must reach the end of the name. With "Profile0", "Profile1" and "Profile7x" the
      // highest is 1 and the new section is "Profile2"; without any numbered section, -1 + 1 gives
      // "Profile0". The upper bound keeps huge numbers from pushing the next one out of range.
      if (end && *end == '\0' && n > highest && n < INT32_MAX) {
        highest = n;
      }
    }
    return true;
  });
  // The records count as well, so a number in use by one is not given out even if the database has
  // no such section.
  for (const RefPtr<bqToolkitProfile>& profile : mProfiles) {
    const long long n = strtoll(profile->mSection.get() + 7, nullptr, 10);
    if (n > highest) {
      highest = n;
    }
  }
  char section[32];
  snprintf(section, sizeof(section), "Profile%lld", static_cast<long long>(highest + 1));
  return bqCString(section);
}

bqresult bqToolkitProfileService::AddProfile(const bqACString& aName, bqIFile* aRootDir,
                                             bqIFile* aLocalDir, const bqACString& aStoreID,
                                             bool aShowSelector, bqToolkitProfile** aResult) {
  *aResult = nullptr;
  if (!aRootDir) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Checked here so that the record's own writes cannot fail on them.
  for (const char* bad : {"\r", "\n"}) {
    // The database is a text of lines, where a line break inside a value would end it early and
    // start another line.
    if (strstr(bqCString(aName).get(), bad) || strstr(bqCString(aStoreID).get(), bad)) {
      return BQ_ERROR_INVALID_ARG;
    }
  }
  bqCOMPtr<bqIFile> localDir = aLocalDir;
  if (!localDir) {
    BQ_TRY(GetLocalDirFromRootDir(aRootDir, getter_AddRefs(localDir)));
  }
  bqCString descriptor;
  bool isRelative = false;
  // The constructor works out the descriptor again but cannot return an error. Asking here first
  // makes a directory without one fail before a section or record exists.
  BQ_TRY(GetProfileDescriptor(aRootDir, descriptor, &isRelative));
  RefPtr<bqToolkitProfile> profile = new bqToolkitProfile(
      this, aName, aRootDir, localDir, NextSectionName(), false, aStoreID, aShowSelector);
  if (profile->mName.EqualsCStr(kDevEditionName) && !mDevEditionDefault) {
    mDevEditionDefault = profile;
  }
  // The list holds one reference and the caller receives another, so the record outlives its
  // removal for as long as the caller keeps it.
  mProfiles.push_back(profile);
  *aResult = profile.forget();
  return BQ_OK;
}

void bqToolkitProfileService::SetNormalDefault(bqToolkitProfile* aProfile) {
  if (mNormalDefault == aProfile) {
    return;
  }
  // The old mark goes before the new one is set. Two marked sections would let the order of
  // reading decide at the next start.
  if (mNormalDefault) {
    // A key that is already gone is what removing it aims at.
    (void)mProfileDB.RemoveValue(mNormalDefault->mSection.get(), "Default");
  }
  mNormalDefault = aProfile;
  if (aProfile) {
    // The section name was written by this service and is valid.
    (void)mProfileDB.SetValue(aProfile->mSection.get(), "Default", "1");
  }
}

bqresult bqToolkitProfileService::SetStartWithLastProfile(bool aStart) {
  if (mStartWithLastProfile == aStart) {
    return BQ_OK;
  }
  // The database is written first, so a failed write leaves the field in step with it.
  BQ_TRY(mProfileDB.SetValue("General", "StartWithLastProfile", aStart ? "1" : "0"));
  mStartWithLastProfile = aStart;
  return BQ_OK;
}

// Order matters here: files first, while the record's directories are at hand, then the section,
// then the list, then the pointers to the record. A record that is locked or not in the list is
// refused before anything changes.
bqresult bqToolkitProfileService::RemoveProfile(bqToolkitProfile* aProfile, bool aRemoveFiles,
                                                bool aInBackground) {
  if (aProfile->mLock) {
    return BQ_ERROR_FILE_IS_LOCKED;
  }
  auto it = std::find(mProfiles.begin(), mProfiles.end(), aProfile);
  if (it == mProfiles.end()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // Keeps the record alive to the end, since the list and the default pointers may hold the last
  // other references.
  RefPtr<bqToolkitProfile> removed = aProfile;
  if (aRemoveFiles) {
    // The record goes whether or not its files could; what stays on the disk is only space.
    if (aInBackground) {
      (void)DispatchBackgroundRemoval(removed->mRootDir, removed->mLocalDir);
    } else {
      (void)RemoveProfileFiles(removed->mRootDir, removed->mLocalDir, 0);
    }
  }
  // A section that is already gone leaves nothing to delete.
  (void)mProfileDB.RemoveSection(removed->mSection.get());
  // With A, B and C in sections 0, 1 and 2, removing A moves section 2 to 0. The list goes from A,
  // B, C over A, B and A, C, B to C, B, which again matches the section order 0, 1.
  RefPtr<bqToolkitProfile> last = mProfiles.back();
  if (last != removed) {
    // The last record moves into the removed one's place, so the numbering has no new gap.
    if (BQ_SUCCEEDED(mProfileDB.MoveSection(last->mSection.get(), removed->mSection.get()))) {
      last->mSection = removed->mSection;
      mProfiles.pop_back();
      it = std::find(mProfiles.begin(), mProfiles.end(), aProfile);
      it = mProfiles.insert(it + 1, last);
      // Inserting may move the vector's storage and shifts its elements, so the position to erase
      // is looked up afresh.
      it = std::find(mProfiles.begin(), mProfiles.end(), aProfile);
    }
  }
  mProfiles.erase(it);
  if (mCurrent == removed) {
    mCurrent = nullptr;
  }
  // The pointer is cleared directly, not through SetNormalDefault. The mark went with the section,
  // whose name may by now belong to the record that was moved.
  if (mNormalDefault == removed) {
    mNormalDefault = nullptr;
  }
  if (mDevEditionDefault == removed) {
    mDevEditionDefault = nullptr;
  }
  // This default is stored in the install section, which removing the profile's section does not
  // touch, so it has to be written explicitly.
  if (mDedicatedProfile == removed) {
    // Writing the empty default of a valid install section does not fail.
    (void)SetDefaultProfile(nullptr);
  }
  return BQ_OK;
}

std::vector<bqCString> bqToolkitProfileService::GetKnownInstalls() {
  std::vector<bqCString> installs;
  (void)mProfileDB.ForEachSection([&](const char* aSection) {
    if (strncmp(aSection, kInstallPrefix, kInstallPrefixLength) == 0) {
      installs.emplace_back(aSection);
    }
    return true;
  });
  return installs;
}

// Gives copies of the pairs, so the caller can change either database while going through them, as
// the import does. An unknown section gives an empty list.
std::vector<bqToolkitProfileService::KeyValue> bqToolkitProfileService::GetSectionStrings(
    bqINIParser_internal& aIni, const char* aSection) {
  std::vector<KeyValue> pairs;
  (void)aIni.ForEachKey(aSection, [&](const char* aKey, const char* aValue) {
    pairs.push_back({bqCString(aKey), bqCString(aValue)});
    return true;
  });
  return pairs;
}

bqCString bqToolkitProfileService::FindSectionByValue(bqINIParser_internal& aIni, const char* aKey,
                                                      const bqACString& aValue) {
  bqCString found;
  bool twice = false;
  std::vector<bqCString> sections;
  (void)aIni.ForEachSection([&](const char* aSection) {
    sections.emplace_back(aSection);
    return true;
  });
  for (const bqCString& section : sections) {
    bqCString value;
    if (!GetValue(aIni, section.get(), aKey, value) || !value.EqualsString(aValue)) {
      continue;
    }
    // A second match settles that the value is ambiguous, so the search stops and the result is
    // empty: with the same value in two sections neither is preferred.
    if (!found.IsEmpty()) {
      twice = true;
      break;
    }
    found = section;
  }
  return twice ? bqCString() : found;
}

// ---- Writing ---------------------------------------------------------------------------------

bqresult bqToolkitProfileService::WriteFileContents(bqIFile* aFile, const bqACString& aBytes) {
  bqCOMPtr<bqIOutputStream> out;
  BQ_TRY(BQ_OpenSafeFileOutputStream(getter_AddRefs(out), aFile, -1, -1, 0));
  uint32_t written = 0;
  BQ_TRY(out->Write(aBytes.BeginReading(), aBytes.Length(), &written));
  // A short write returns before Finish is reached, so an incomplete text is not completed as the
  // new file.
  if (written != aBytes.Length()) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqCOMPtr<bqISafeOutputStream> safe;
  BQ_TRY(CallQueryInterface(out.get(), getter_AddRefs(safe)));
  return safe->Finish();
}

// Makes both texts from the database without touching the disk, which lets AsyncFlush take its
// snapshot before handing the work to the queue. Outside dedicated mode aInstalls stays empty, and
// the write then leaves the installs file alone.
void bqToolkitProfileService::BuildDatabaseTexts(bqACString& aProfiles, bqACString& aInstalls) {
  aProfiles.Truncate();
  aInstalls.Truncate();
  if (mUseDedicatedProfile) {
    for (const bqCString& install : GetKnownInstalls()) {
      const std::vector<KeyValue> pairs = GetSectionStrings(mProfileDB, install.get());
      if (pairs.empty()) {
        continue;
      }
      // "InstallAB12" with "Default" at "Profiles/x" becomes the lines "[AB12]" and
      // "Default=Profiles/x", then a blank line.
      aInstalls.AppendChar('[');
      aInstalls.AppendChars(install.get() + kInstallPrefixLength);
      aInstalls.AppendChars("]\n");
      for (const KeyValue& pair : pairs) {
        aInstalls.AppendString(pair.mKey);
        aInstalls.AppendChar('=');
        aInstalls.AppendString(pair.mValue);
        aInstalls.AppendChar('\n');
      }
      aInstalls.AppendChar('\n');
    }
  }
  // Writing into a string does not fail.
  (void)mProfileDB.WriteText(aProfiles);
}

// An error here must stop the flush, since the next step overwrites the file these bytes came
// from.
bqresult bqToolkitProfileService::KeepMalformedCopy() {
  if (mMalformedBytes.IsEmpty()) {
    return BQ_OK;
  }
  bqCOMPtr<bqIFile> copy;
  BQ_TRY(mAppData->Clone(getter_AddRefs(copy)));
  bqString leaf;
  AssignUtf8AsUtf16(leaf,
                    std::span<const char>(kMalformedCopyName, sizeof(kMalformedCopyName) - 1));
  BQ_TRY(copy->Append(leaf));
  BQ_TRY(WriteFileContents(copy, mMalformedBytes));
  // Emptied only after the copy was written: a failed attempt is repeated at the next flush, and
  // later flushes do not write the copy again.
  mMalformedBytes.Truncate();
  return BQ_OK;
}

bqresult bqToolkitProfileService::WriteDatabaseTexts(const bqACString& aProfiles,
                                                     const bqACString& aInstalls) {
  return WriteDatabaseTextsTo(mProfileDBFile, mInstallDBFile, aProfiles, aInstalls);
}

bqresult bqToolkitProfileService::WriteDatabaseTextsTo(bqIFile* aProfilesFile,
                                                       bqIFile* aInstallsFile,
                                                       const bqACString& aProfiles,
                                                       const bqACString& aInstalls) {
  // Nothing is written before this check, neither the installs file nor the copy of malformed
  // content.
  if (IsListOutdated()) {
    return BQ_ERROR_DATABASE_CHANGED;
  }
  if (mUseDedicatedProfile) {
    // No install section with content means the file should not exist; finding it gone already is
    // fine. Any other failure returns before the profiles file is touched.
    if (aInstalls.IsEmpty()) {
      bqresult rv = aInstallsFile->Remove(false);
      if (BQ_FAILED(rv) && rv != BQ_ERROR_FILE_NOT_FOUND) {
        return rv;
      }
    } else {
      BQ_TRY(WriteFileContents(aInstallsFile, aInstalls));
    }
  }
  // The malformed lines would be gone with this write; their file is kept beside it first.
  BQ_TRY(KeepMalformedCopy());
  BQ_TRY(WriteFileContents(aProfilesFile, aProfiles));
  // Takes the new file as the state to compare with. Without this the service would see its own
  // write as a change by another process and refuse the next flush.
  return RecordDatabaseStamp();
}

bqresult bqToolkitProfileService::Flush() {
  // The list in memory was not read from the file here, so writing it would replace profiles that
  // were never seen.
  if (mReadOnly) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqCString profiles;
  bqCString installs;
  BuildDatabaseTexts(profiles, installs);
  return WriteDatabaseTexts(profiles, installs);
}

RefPtr<halvane::TaskQueue> bqToolkitProfileService::BackgroundQueue() {
  // Made at the first need and then kept. A failed creation leaves the pointer null, so the next
  // call tries again, and AsyncFlush rejects on it.
  if (!mQueue) {
    mQueue = BQ_CreateBackgroundTaskQueue("bqToolkitProfileService");
  }
  return mQueue;
}

// The texts are built before the dispatch, so changes made to the database after this call are not
// part of this write and need another flush. Failures come as a rejected promise, including those
// found before the dispatch.
RefPtr<bqToolkitProfileService::FlushPromise> bqToolkitProfileService::AsyncFlush() {
  if (mReadOnly) {
    return FlushPromise::CreateAndReject(BQ_ERROR_NOT_AVAILABLE, __func__);
  }
  bqCString profiles;
  bqCString installs;
  BuildDatabaseTexts(profiles, installs);
  RefPtr<halvane::TaskQueue> queue = BackgroundQueue();
  if (!queue) {
    return FlushPromise::CreateAndReject(BQ_ERROR_FAILURE, __func__);
  }
  // The background write has file objects of its own: the main thread's keep their caches.
  bqCOMPtr<bqIFile> profilesFile;
  bqCOMPtr<bqIFile> installsFile;
  if (BQ_FAILED(mProfileDBFile->Clone(getter_AddRefs(profilesFile))) ||
      BQ_FAILED(mInstallDBFile->Clone(getter_AddRefs(installsFile)))) {
    return FlushPromise::CreateAndReject(BQ_ERROR_FAILURE, __func__);
  }
  RefPtr<FlushPromise::Private> promise = new FlushPromise::Private(__func__);
  // The task holds this reference, so the service is still there when the write runs, even if its
  // owner has let it go.
  RefPtr<bqToolkitProfileService> self = this;
  bqresult rv = queue->Dispatch(
      halvane::NewRunnableFunction(
          "bqToolkitProfileService::AsyncFlush",
          [self, promise, profilesFile, installsFile, profiles = std::move(profiles),
           installs = std::move(installs)]() {
            const halvane::ProfileServiceHooks& hooks = halvane::GetProfileServiceHooks();
            halvane::StartupLockHandle* lock = nullptr;
            bqresult rv = hooks.lockStartup(kStartupLockTimeoutMs, &lock);
            if (BQ_FAILED(rv)) {
              promise->Reject(rv, __func__);
              return;
            }
            rv = self->WriteDatabaseTextsTo(profilesFile, installsFile, profiles, installs);
            // The lock is released on success and failure alike, and before the promise is
            // settled, so whoever waits on the promise does not find it still held by this task.
            hooks.unlockStartup(lock);
            if (BQ_FAILED(rv)) {
              promise->Reject(rv, __func__);
            } else {
              promise->Resolve(true, __func__);
            }
          }),
      bqIEventTarget::DISPATCH_NORMAL);
  // A task that was not accepted will not settle the promise; without this its listeners would
  // wait for good.
  if (BQ_FAILED(rv)) {
    promise->Reject(rv, __func__);
  }
  return promise;
}
