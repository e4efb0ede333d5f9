// Creating profiles (directories, "times.json", the record), naming them, and removing their
// directories from the disk while holding their lock.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "kelcom/io/bqIFile.h"
#include "kelcom/lifecycle/CStringUtils.h"
#include "kelcom/memory/JSONWriter.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/wardlock3/kerntime.h"
#include "toolkit/profiles/ProfileServiceHooks.h"
#include "toolkit/profiles/bqToolkitProfileService.h"

namespace {

constexpr char kLockFileName[] = "parent.lock";
// FILE_ATTRIBUTE_REPARSE_POINT: links and junctions.
constexpr uint32_t kReparsePoint = 0x400;
// The directory name gets this many random characters in front of the profile name.
constexpr uint32_t kSaltLength = 8;
// With the 5 second background timeout this gives about eleven attempts: one at once and one after
// each of ten pauses.
constexpr uint32_t kLockRetryMs = 500;
// The pause grows by 10 ms a pass, so ten passes wait 10 + 20 + ... + 100 = 550 ms in all.
constexpr uint32_t kRemovalPasses = 10;
constexpr uint32_t kBackgroundRemovalTimeoutSeconds = 5;

// KT_Now counts microseconds, so 1700000000123456 gives 1700000000123.
int64_t NowMs() { return KT_Now() / 1000; }

bqString Utf16(const bqACString& aText) {
  bqString result;
  AssignUtf8AsUtf16(result, std::span<const char>(aText.BeginReading(), aText.Length()));
  return result;
}

bool LeafIs(bqIFile* aFile, const char* aLeaf) {
  bqCString leaf;
  return BQ_SUCCEEDED(aFile->GetNativeLeafName(leaf)) && leaf.EqualsCStr(aLeaf);
}

// Removes aEntry's contents and, unless aKeepSelf, aEntry; what cannot be removed is listed in
// aFailed. A link is removed as a link, never followed.
void RemoveDirectoryTree(bqIFile* aEntry, bool aKeepSelf, bool aSkipLock,
                         std::vector<bqCOMPtr<bqIFile>>& aFailed) {
  bool isLink = false;
  bool isDirectory = false;
  // A failed query does not settle the matter: the raw attributes below can still mark the entry
  // as a link.
  if (BQ_FAILED(aEntry->IsSymlink(&isLink))) {
    isLink = false;
  }
  bqCOMPtr<bqILocalFileWin> local;
  uint32_t attributes = 0;
  if (!isLink && BQ_SUCCEEDED(CallQueryInterface(aEntry, getter_AddRefs(local))) &&
      BQ_SUCCEEDED(local->GetRawAttributes(&attributes))) {
    isLink = attributes & kReparsePoint;
  }
  // For a link isDirectory stays false, so its target is never listed and only the entry itself is
  // removed further down.
  if (!isLink && BQ_SUCCEEDED(aEntry->IsDirectory(&isDirectory)) && isDirectory) {
    bqCOMPtr<bqIDirectoryEnumerator> entries;
    if (BQ_SUCCEEDED(aEntry->GetDirectoryEntries(getter_AddRefs(entries))) && entries) {
      for (;;) {
        bqCOMPtr<bqIFile> child;
        if (BQ_FAILED(entries->GetNextFile(getter_AddRefs(child))) || !child) {
          break;
        }
        if (aSkipLock && LeafIs(child, kLockFileName)) {
          continue;
        }
        // aSkipLock is not passed on: only a "parent.lock" directly inside the starting directory
        // is spared, and one deeper down is deleted like other files.
        RemoveDirectoryTree(child, false, false, aFailed);
      }
      // Every entry was seen; closing a listing reports nothing of use.
      (void)entries->Close();
    }
  }
  if (aKeepSelf) {
    return;
  }
  // An entry that is gone already (a reset's backup removes the local directory first) is no
  // failure; counting it would keep the root and its lock for good.
  const bqresult rv = aEntry->Remove(false);
  // Children are handled before their parent, so a stuck file is listed ahead of the directory it
  // keeps from going. A retry in list order therefore frees the file first and then the directory.
  if (BQ_FAILED(rv) && rv != BQ_ERROR_FILE_NOT_FOUND) {
    aFailed.push_back(aEntry);
  }
}

}  // namespace

// Turns "work" into something like "x7Kq2mPa.work", so that a new profile is unlikely to land in a
// directory left by an earlier one of the same name. The array has one place more than the salt
// for the null that ends it, which the string constructor needs.
bqCString bqToolkitProfileService::SaltProfileName(const bqACString& aName) {
  char salt[kSaltLength + 1];
  halvane::MakeRandomAlphanumericString(salt, kSaltLength);
  bqCString salted(salt);
  salted.AppendChar('.');
  salted.AppendString(aName);
  return salted;
}

// Accepts a directory that is already there and creates a missing one, open to its owner only.
// Anything else at that path is an error, so callers can put files inside after success.
bqresult bqToolkitProfileService::EnsureDirectory(bqIFile* aDir) {
  bool exists = false;
  BQ_TRY(aDir->Exists(&exists));
  if (!exists) {
    return aDir->Create(bqIFile::DIRECTORY_TYPE, 0700, false);
  }
  bool isDirectory = false;
  BQ_TRY(aDir->IsDirectory(&isDirectory));
  return isDirectory ? BQ_OK : BQ_ERROR_FILE_NOT_DIRECTORY;
}

// Leaves an existing "times.json" untouched, so a profile made over an old directory keeps its
// first creation time. Failing to create the file is returned to the caller; failing to fill it is
// not.
bqresult bqToolkitProfileService::CreateTimesFile(bqIFile* aProfileDir, const bqACString& aSource) {
  bqCOMPtr<bqIFile> times;
  BQ_TRY(aProfileDir->Clone(getter_AddRefs(times)));
  BQ_TRY(times->Append(bqString(u"times.json")));
  bool exists = false;
  BQ_TRY(times->Exists(&exists));
  if (exists) {
    return BQ_OK;
  }
  BQ_TRY(times->Create(bqIFile::NORMAL_FILE_TYPE, 0700, false));
  bqCString text;
  halvane::JSONWriter writer(std::make_unique<halvane::JSONStringWriteSink>(&text));
  writer.Start();
  writer.IntProperty("created", NowMs());
  writer.NullProperty("firstUse");
  writer.StringProperty("source", aSource.IsEmpty()
                                      ? std::string_view("unknown")
                                      : std::string_view(aSource.BeginReading(), aSource.Length()));
  writer.End();
  // A profile without its times still works; the next start writes none over an empty file.
  (void)WriteFileContents(times, text);
  return BQ_OK;
}

// Returns the existing profile when the name is taken; aRootDir and aSource are then ignored.
// Otherwise the directories and "times.json" come first and the record last, so a failure on disk
// adds no record. Directories already created by then are left behind.
bqresult bqToolkitProfileService::CreateProfile(bqIFile* aRootDir, const bqACString& aName,
                                                const bqACString& aSource,
                                                bqToolkitProfile** aResult) {
  *aResult = nullptr;
  if (bqToolkitProfile* existing = FindProfileByName(aName)) {
    RefPtr<bqToolkitProfile> found = existing;
    *aResult = found.forget();
    return BQ_OK;
  }
  bqCOMPtr<bqIFile> rootDir = aRootDir;
  // Only a root taken from the hook gets the salted name appended; a directory given by the caller
  // is used exactly as it is.
  if (!rootDir) {
    BQ_TRY(halvane::GetProfileServiceHooks().profilesRootDirectory(getter_AddRefs(rootDir)));
    BQ_TRY(rootDir->Append(Utf16(SaltProfileName(aName))));
  }
  bqCOMPtr<bqIFile> localDir;
  BQ_TRY(GetLocalDirFromRootDir(rootDir, getter_AddRefs(localDir)));
  BQ_TRY(EnsureDirectory(rootDir));
  BQ_TRY(EnsureDirectory(localDir));
  BQ_TRY(CreateTimesFile(rootDir, aSource));
  // The store identifier is passed as void, which bqCString keeps apart from an empty string.
  bqCString noStore;
  noStore.SetVoid(true);
  return AddProfile(aName, rootDir, localDir, noStore, false, aResult);
}

bqresult bqToolkitProfileService::CreateUniqueProfile(bqIFile* aRootDir, const bqACString& aName,
                                                      const bqACString& aSource,
                                                      bqToolkitProfile** aResult) {
  bqCString name(aName);
  // Tries the plain name first, then "work-1", "work-2" and so on. Each round starts again from
  // aName, so suffixes do not pile up as "work-1-2". Ending on a free name matters, because
  // CreateProfile would hand back the existing profile instead of a new one.
  for (uint32_t i = 1; FindProfileByName(name); ++i) {
    char suffix[16];
    snprintf(suffix, sizeof(suffix), "-%u", i);
    name.AssignString(aName);
    name.AppendChars(suffix);
  }
  return CreateProfile(aRootDir, name, aSource, aResult);
}

bqresult bqToolkitProfileService::CreateDefaultProfile(const bqACString& aSource,
                                                       RefPtr<bqToolkitProfile>* aSlot) {
  bqCString name("default");
  if (mUseDedicatedProfile) {
    name.AppendChar('-');
    name.AppendString(mUpdateChannel);
  }
  RefPtr<bqToolkitProfile> profile;
  // The null root asks for a fresh salted directory. *aSlot is written only after the profile has
  // also become the default, so on failure the caller's slot keeps its old value.
  BQ_TRY(CreateUniqueProfile(nullptr, name, aSource, getter_AddRefs(profile)));
  if (mUseDedicatedProfile) {
    BQ_TRY(SetDefaultProfile(profile));
  } else {
    SetNormalDefault(profile);
  }
  *aSlot = std::move(profile);
  return BQ_OK;
}

// Makes the profile that a reset moves to and makes it current. Its name is temporary: "work"
// becomes "work-1700000000000", and a nameless profile gives "default-1700000000000".
// ApplyResetProfile later gives it the old profile's name.
bqresult bqToolkitProfileService::CreateResetProfile(bqToolkitProfile** aResult) {
  *aResult = nullptr;
  if (!mCurrent) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqCString name(mCurrent->Name());
  name.AppendChars(name.IsEmpty() ? "default-" : "-");
  char ms[24];
  snprintf(ms, sizeof(ms), "%lld", static_cast<long long>(mNowMs ? mNowMs() : NowMs()));
  name.AppendChars(ms);
  RefPtr<bqToolkitProfile> profile;
  BQ_TRY(CreateProfile(nullptr, name, bqCString("reset"), getter_AddRefs(profile)));
  mCurrent = profile;
  *aResult = profile.forget();
  return BQ_OK;
}

// Deletes both directories under the profile lock. Failure is returned only when the lock cannot
// be had in time; files that resist every pass still end in BQ_OK.
bqresult bqToolkitProfileService::RemoveProfileFiles(bqIFile* aRootDir, bqIFile* aLocalDir,
                                                     uint32_t aTimeoutSeconds) {
  const halvane::ProfileServiceHooks& hooks = halvane::GetProfileServiceHooks();
  const KTIntervalTime start = KT_IntervalNow();
  halvane::ProfileDirectoryLockHandle* lock = nullptr;
  for (;;) {
    if (BQ_SUCCEEDED(hooks.lockProfileDirectories(aRootDir, aLocalDir, &lock))) {
      break;
    }
    const uint64_t elapsedMs = KT_IntervalToMicroseconds(KT_IntervalNow() - start) / 1000;
    // The check follows an attempt, so a timeout of 0 means exactly one try and no waiting.
    if (aTimeoutSeconds == 0 || elapsedMs >= uint64_t(aTimeoutSeconds) * 1000) {
      return BQ_ERROR_FAILURE;
    }
    // Another instance still runs on the profile; its lock goes when it ends.
    KT_Sleep(KT_MillisecondsToInterval(kLockRetryMs));
  }

  std::vector<bqCOMPtr<bqIFile>> failed;
  // Starts as true so that a missing local directory, or a comparison that fails, skips the
  // separate removal. If both are one directory, removing it as the local one would also go for
  // the lock file held inside it.
  bool same = true;
  if (!aLocalDir || BQ_FAILED(aRootDir->Equals(aLocalDir, &same))) {
    same = true;
  }
  if (!same) {
    RemoveDirectoryTree(aLocalDir, false, false, failed);
  }
  // The root and its lock file stay for now, since the lock is still held through them.
  RemoveDirectoryTree(aRootDir, true, true, failed);
  for (uint32_t pass = 1; pass <= kRemovalPasses && !failed.empty(); ++pass) {
    // Virus scanners and indexers let go of files after a moment.
    KT_Sleep(KT_MillisecondsToInterval(10 * pass));
    std::vector<bqCOMPtr<bqIFile>> again;
    for (const bqCOMPtr<bqIFile>& entry : failed) {
      // A listed directory is walked again in full, because its contents may have been what held
      // it back.
      RemoveDirectoryTree(entry, false, true, again);
    }
    failed = std::move(again);
  }
  hooks.unlockProfileDirectories(lock);
  // This comes after the unlock because the lock file cannot be deleted while it is held open.
  // With leftovers the root is kept as it is.
  if (failed.empty()) {
    // The root holds only "parent.lock" now; a root that cannot go stays behind.
    (void)aRootDir->Remove(true);
  }
  return BQ_OK;
}

// The task holds its own references to both directories, so the caller may release its own at
// once. The result tells only whether the task was queued.
bqresult bqToolkitProfileService::DispatchBackgroundRemoval(bqIFile* aRootDir, bqIFile* aLocalDir) {
  bqCOMPtr<bqIFile> root = aRootDir;
  bqCOMPtr<bqIFile> local = aLocalDir;
  return BQ_DispatchBackgroundTask(
      halvane::NewRunnableFunction("bqToolkitProfileService::RemoveProfileFiles",
                                   [root, local]() {
                                     // Nobody waits for the outcome of a background removal.
                                     (void)RemoveProfileFiles(root, local,
                                                              kBackgroundRemovalTimeoutSeconds);
                                   }),
      bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK);
}

bqresult bqToolkitProfileService::ApplyResetProfile(bqToolkitProfile* aOldProfile) {
  // Needs CreateResetProfile to have made the new profile current first; the old one must be a
  // different profile.
  if (!mCurrent || !aOldProfile || aOldProfile == mCurrent) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqToolkitProfile> old = aOldProfile;
  // Both defaults are moved off the old profile before its record is removed.
  if (mNormalDefault == old) {
    SetNormalDefault(mCurrent);
  }
  if (mUseDedicatedProfile && mDedicatedProfile == old) {
    bqCString locked;
    // Read before SetDefaultProfile, which writes "Locked" itself and would hide the earlier
    // state.
    const bool wasLocked =
        BQ_SUCCEEDED(mProfileDB.GetValue(mInstallSection.get(), "Locked", locked)) &&
        locked.EqualsCStr("1");
    BQ_TRY(SetDefaultProfile(mCurrent));
    if (!wasLocked) {
      // The reset keeps the default as free as it was.
      (void)mProfileDB.RemoveValue(mInstallSection.get(), "Locked");  // just written
    }
  }
  // Copied before the record goes. The old profile must be removed before the rename, so that two
  // records never carry the same name.
  const bqCString name = old->Name();
  BQ_TRY(RemoveProfile(old, false));
  BQ_TRY(mCurrent->SetName(name));
  // Saved before any file is deleted: if this fails, the function returns with the old directories
  // still on disk.
  BQ_TRY(Flush());
  // The old directories go once no instance uses them any more.
  (void)DispatchBackgroundRemoval(old->RootDir(), old->LocalDir());
  return BQ_OK;
}
