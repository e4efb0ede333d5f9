/*
 * Holds a profile directory by keeping one exclusive handle on its "parent.lock". Lock notes the
 * file and its old write time, then opens it; Unlock closes the handle, and the destructor and
 * move assignment both go through Unlock. mLocked and mHandle change together, so a handle is
 * closed once. RemoveLockFile works only after Unlock and relies on the file that Lock noted.
 */
#include "toolkit/profiles/ProfileDirectoryLock.h"

#include "kelcom/strings/bqString.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "toolkit/profiles/ProfileUnlocker.h"
#include "toolkit/profiles/bqIProfileLock.h"

namespace halvane {

namespace {
constexpr char16_t kLockFileName[] = u"parent.lock";
}  // namespace

ProfileDirectoryLock::~ProfileDirectoryLock() {
  (void)Unlock();  // always succeeds
  mLockFile = nullptr;
}

ProfileDirectoryLock& ProfileDirectoryLock::operator=(ProfileDirectoryLock&& aOther) {
  if (this == &aOther) {
    return *this;
  }
  (void)Unlock();  // always succeeds
  mLockFile = std::move(aOther.mLockFile);
  aOther.mLockFile = nullptr;
  mLocked = aOther.mLocked;
  mReplacedLockTime = aOther.mReplacedLockTime;
  mHandle = aOther.mHandle;
  // Without these two resets aOther's destructor would close the handle that now belongs to this
  // object.
  aOther.mLocked = false;
  aOther.mHandle = INVALID_HANDLE_VALUE;
  return *this;
}

bqresult ProfileDirectoryLock::Lock(bqIFile* aDirectory, bqIProfileUnlocker** aUnlocker) {
  if (aUnlocker) {
    *aUnlocker = nullptr;
  }
  if (mLocked) {
    return BQ_ERROR_UNEXPECTED;
  }
  bool isDirectory = false;
  BQ_TRY(aDirectory->IsDirectory(&isDirectory));
  if (!isDirectory) {
    return BQ_ERROR_FILE_NOT_DIRECTORY;
  }
  bqCOMPtr<bqIFile> lockFile;
  BQ_TRY(aDirectory->Clone(getter_AddRefs(lockFile)));
  BQ_TRY(lockFile->Append(bqString(kLockFileName)));
  bqCOMPtr<bqIFile> kept;
  BQ_TRY(lockFile->Clone(getter_AddRefs(kept)));
  mLockFile = kept;

  bqString path;
  BQ_TRY(lockFile->GetPath(path));
  int64_t modified = 0;
  // Must be read before the open below, because CREATE_ALWAYS empties an existing file and renews
  // its write time.
  if (BQ_SUCCEEDED(lockFile->GetLastModifiedTime(&modified))) {
    mReplacedLockTime = modified;
  }

  // Share mode 0 makes other opens for reading or writing fail while this handle lives. Windows
  // closes it when the process ends, so a crash leaves the file but not the lock.
  HANDLE handle =
      CreateFileW(path.get(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (aUnlocker) {
      bqCOMPtr<bqIProfileUnlocker> unlocker;
      if (BQ_SUCCEEDED(profiles::CreateProfileUnlocker(path, getter_AddRefs(unlocker)))) {
        *aUnlocker = unlocker.forget();
      }
    }
    return BQ_ERROR_FILE_ACCESS_DENIED;
  }
  mHandle = handle;
  mLocked = true;
  return BQ_OK;
}

bqresult ProfileDirectoryLock::Unlock(bool) {
  if (mLocked) {
    if (mHandle != INVALID_HANDLE_VALUE) {
      (void)CloseHandle(mHandle);  // a handle of ours; closing it cannot be refused
      mHandle = INVALID_HANDLE_VALUE;
    }
    mLocked = false;
  }
  return BQ_OK;
}

bqresult ProfileDirectoryLock::RemoveLockFile() {
  if (mLocked) {
    return BQ_ERROR_FILE_IS_LOCKED;
  }
  if (mLockFile) {
    // If removal fails, mLockFile is kept and the call can be repeated.
    BQ_TRY(mLockFile->Remove(false));
    mLockFile = nullptr;
  }
  return BQ_OK;
}

}  // namespace halvane
