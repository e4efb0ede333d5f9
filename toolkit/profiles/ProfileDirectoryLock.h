// ProfileDirectoryLock: the lock of one profile directory, held as an open of its "parent.lock"
// that shares with nobody, so that no other process (and no other lock of this one) uses the
// directory meanwhile. Embedded in its owner and used on the thread that made it.
//
//   ProfileDirectoryLock lock;
//   bqCOMPtr<bqIProfileUnlocker> unlocker;
//   bqresult rv = lock.Lock(dir, getter_AddRefs(unlocker));  // unlocker may end the holder
#ifndef TOOLKIT_PROFILES_PROFILEDIRECTORYLOCK_H_
#define TOOLKIT_PROFILES_PROFILEDIRECTORYLOCK_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "platform/win/wintypes.h"

class bqIProfileUnlocker;

namespace halvane {

class ProfileDirectoryLock {
 public:
  ProfileDirectoryLock() = default;
  ~ProfileDirectoryLock();
  ProfileDirectoryLock(const ProfileDirectoryLock&) = delete;
  ProfileDirectoryLock& operator=(const ProfileDirectoryLock&) = delete;
  // Takes over aOther's lock (after giving up this one's); aOther is left unlocked.
  ProfileDirectoryLock& operator=(ProfileDirectoryLock&& aOther);

  // One attempt at locking aDirectory. BQ_ERROR_FILE_ACCESS_DENIED when someone else holds it,
  // with an unlocker in *aUnlocker (when asked for and one can be had) that may end the holder.
  bqresult Lock(bqIFile* aDirectory, bqIProfileUnlocker** aUnlocker);
  // Gives up the lock; "parent.lock" stays.
  bqresult Unlock(bool aFatalSignal = false);
  // Deletes the "parent.lock" this lock last used; BQ_ERROR_FILE_IS_LOCKED while it is held.
  bqresult RemoveLockFile();

  bool IsLocked() const { return mLocked; }
  // When the "parent.lock" found before the lock was taken was last written (milliseconds since
  // 1970): the end of a holder that went without unlocking. 0 when there was none.
  int64_t ReplacedLockTime() const { return mReplacedLockTime; }

 private:
  bool mLocked = false;
  int64_t mReplacedLockTime = 0;
  bqCOMPtr<bqIFile> mLockFile;
  HANDLE mHandle = INVALID_HANDLE_VALUE;
};

}  // namespace halvane

#endif  // TOOLKIT_PROFILES_PROFILEDIRECTORYLOCK_H_
