/*
 * Ties a directory lock to the profile record it was taken for. LockProfile and LockDirectories
 * fill in the directories only after the lock is obtained, so a set mDirectory means that the lock
 * is held, and the getters, Unlock and the destructor go by it. Forget undoes everything in one
 * place, whether reached by Unlock or by the object's end.
 */
#include "toolkit/profiles/bqProfileLock.h"

#include "toolkit/profiles/bqToolkitProfileService.h"

BQ_IMPL_ISUPPORTS(bqProfileLockObject, bqIProfileLock)

bqProfileLockObject::~bqProfileLockObject() {
  if (mDirectory) {
    Forget();
  }
}

bqresult bqProfileLockObject::LockProfile(bqToolkitProfile* aProfile,
                                          bqIProfileUnlocker** aUnlocker,
                                          bqProfileLockObject** aResult) {
  *aResult = nullptr;
  if (aUnlocker) {
    *aUnlocker = nullptr;
  }
  // One record has one lock object. Its callers share it, so an Unlock by one of them ends the
  // lock for the others too.
  if (aProfile->mLock) {
    RefPtr<bqProfileLockObject> held = aProfile->mLock;
    *aResult = held.forget();
    return BQ_OK;
  }
  RefPtr<bqProfileLockObject> lock = new bqProfileLockObject();
  // On failure the new object goes away with mDirectory still null, so its destructor releases
  // nothing and the record stays unlinked.
  BQ_TRY(lock->mDirectoryLock.Lock(aProfile->RootDir(), aUnlocker));
  lock->mProfile = aProfile;
  lock->mDirectory = aProfile->RootDir();
  lock->mLocalDirectory = aProfile->LocalDir();
  aProfile->mLock = lock;
  *aResult = lock.forget();
  return BQ_OK;
}

bqresult bqProfileLockObject::LockDirectories(bqIFile* aRootDir, bqIFile* aLocalDir,
                                              bqIProfileUnlocker** aUnlocker,
                                              bqProfileLockObject** aResult) {
  *aResult = nullptr;
  RefPtr<bqProfileLockObject> lock = new bqProfileLockObject();
  BQ_TRY(lock->mDirectoryLock.Lock(aRootDir, aUnlocker));
  lock->mDirectory = aRootDir;
  lock->mLocalDirectory = aLocalDir;
  *aResult = lock.forget();
  return BQ_OK;
}

bqresult bqProfileLockObject::GetDirectory(bqIFile** aDirectory) {
  *aDirectory = nullptr;
  if (!mDirectory) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  bqCOMPtr<bqIFile> directory = mDirectory;
  *aDirectory = directory.forget();
  return BQ_OK;
}

bqresult bqProfileLockObject::GetLocalDirectory(bqIFile** aDirectory) {
  *aDirectory = nullptr;
  if (!mDirectory) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  bqCOMPtr<bqIFile> directory = mLocalDirectory;
  *aDirectory = directory.forget();
  return BQ_OK;
}

bqresult bqProfileLockObject::GetReplacedLockTime(int64_t* aTime) {
  *aTime = mDirectoryLock.ReplacedLockTime();
  return BQ_OK;
}

bqresult bqProfileLockObject::Unlock() {
  // A second Unlock is refused, since Forget has already cleared mDirectory.
  if (!mDirectory) {
    return BQ_ERROR_UNEXPECTED;
  }
  Forget();
  return BQ_OK;
}

void bqProfileLockObject::Forget() {
  (void)mDirectoryLock.Unlock();  // always succeeds
  if (mProfile) {
    // The record's link has to be cleared while mProfile still refers to the record; otherwise it
    // would keep pointing at this object after its end.
    mProfile->mLock = nullptr;
    mProfile = nullptr;
  }
  mDirectory = nullptr;
  mLocalDirectory = nullptr;
}

bqresult LockProfileDirectories(bqIFile* aRootDir, bqIFile* aLocalDir,
                                bqIProfileUnlocker** aUnlocker, bqIProfileLock** aResult) {
  RefPtr<bqProfileLockObject> lock;
  BQ_TRY(
      bqProfileLockObject::LockDirectories(aRootDir, aLocalDir, aUnlocker, getter_AddRefs(lock)));
  *aResult = lock.forget();
  return BQ_OK;
}
