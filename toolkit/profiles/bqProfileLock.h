// bqProfileLockObject: a held lock of a profile's directories, taken through a profile record's
// lock member or through LockProfileDirectories. It is locked from its creation until unlock or
// its end; a record it was taken through points at it meanwhile (and is not removed). Used on
// the thread that made it.
#ifndef TOOLKIT_PROFILES_BQPROFILELOCK_H_
#define TOOLKIT_PROFILES_BQPROFILELOCK_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "toolkit/profiles/ProfileDirectoryLock.h"
#include "toolkit/profiles/bqIProfileLock.h"

class bqToolkitProfile;

class bqProfileLockObject final : public bqIProfileLock {
  BQ_DECL_ISUPPORTS
 public:
  // Locks aProfile's root directory for the record; on success the record's lock link is this
  // object until it is unlocked or goes.
  static bqresult LockProfile(bqToolkitProfile* aProfile, bqIProfileUnlocker** aUnlocker,
                              bqProfileLockObject** aResult);
  // Locks aRootDir for no record; aLocalDir is only remembered.
  static bqresult LockDirectories(bqIFile* aRootDir, bqIFile* aLocalDir,
                                  bqIProfileUnlocker** aUnlocker, bqProfileLockObject** aResult);

  bqresult GetDirectory(bqIFile** aDirectory) override;
  bqresult GetLocalDirectory(bqIFile** aDirectory) override;
  bqresult GetReplacedLockTime(int64_t* aTime) override;
  bqresult Unlock() override;

 private:
  bqProfileLockObject() = default;
  ~bqProfileLockObject();
  // Gives up the lock and forgets the record and the directories.
  void Forget();

  RefPtr<bqToolkitProfile> mProfile;
  bqCOMPtr<bqIFile> mDirectory;
  bqCOMPtr<bqIFile> mLocalDirectory;
  halvane::ProfileDirectoryLock mDirectoryLock;
};

// A lock of aRootDir (with aLocalDir remembered) in *aResult; BQ_ERROR_FILE_ACCESS_DENIED while
// another holds it, with an unlocker in *aUnlocker when asked for and one can be had.
bqresult LockProfileDirectories(bqIFile* aRootDir, bqIFile* aLocalDir,
                                bqIProfileUnlocker** aUnlocker, bqIProfileLock** aResult);

#endif  // TOOLKIT_PROFILES_BQPROFILELOCK_H_
