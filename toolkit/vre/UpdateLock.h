// Whether another copy of this installation runs, and who may work on the update directory.
// Every browser process of an installation holds a shared lock on byte 0 of a lock file common to
// all users; one that can take the byte exclusively knows it runs alone (bqUpdateSyncManager,
// main thread). The update mutex pairs a process-wide mutex with a lock file in the update root,
// so one thread of one process at a time holds it.
#ifndef TOOLKIT_VRE_UPDATELOCK_H_
#define TOOLKIT_VRE_UPDATELOCK_H_

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqString.h"
#include "platform/win/wintypes.h"
#include "toolkit/vre/bqIUpdates.h"

namespace halvane {

// The lock file of aLockName for the installation at aInstallPath: the base directory of its
// update directory, "\\", the name, "-" and the installation hash. False when it cannot be formed.
bool InstanceLockPath(const char* aLockName, const bqAString& aInstallPath, bqACString& aPath);
// The shared lock of this process, or INVALID_HANDLE_VALUE.
HANDLE AcquireInstanceLock(const char* aLockName, const bqAString& aInstallPath);
void DropInstanceLock(HANDLE aLock);
// *aOthers tells whether another process holds the lock; false when the test could not be made
// (blocks for up to about 40 ms). The shared lock is held again afterwards.
bool TestOtherInstances(HANDLE aLock, bool* aOthers);
// A copy of aAppFile (or of the running program) with links resolved; null on failure.
bqCOMPtr<bqIFile> ResolvedAppFile(bqIFile* aAppFile);

class bqUpdateSyncManager final : public bqIUpdateSyncManager, public bqIObserver {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  // Becomes the process-wide instance and takes the lock for aAppFile (may be null).
  explicit bqUpdateSyncManager(bqIFile* aAppFile);
  // The process-wide instance with a reference, made without an application file when missing.
  static RefPtr<bqUpdateSyncManager> GetSingleton();

  bqresult IsOtherInstanceRunning(bool* aResult) override;
  bqresult ResetLock(bqIFile* aAppFile) override;
  bqresult GetUpdateLockFilePath(bqAString& aPath) override;
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

 private:
  ~bqUpdateSyncManager();
  bqresult OpenLock(bqIFile* aAppFile);
  void ReleaseLock();

  HANDLE mLock = INVALID_HANDLE_VALUE;
  bqCString mLockFilePath;
};

class bqUpdateMutex final : public bqIUpdateMutex {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqUpdateMutex() = default;

  bqresult IsLocked(bool* aResult) override;
  bqresult TryLock(bool* aResult) override;
  bqresult Unlock() override;

 private:
  ~bqUpdateMutex();

  // The lock file "parent.lock" in the update root while held.
  HANDLE mDirectoryLock = INVALID_HANDLE_VALUE;
  bqCOMPtr<bqIFile> mLockedDirectory;
  std::atomic<bool> mHeld{false};
};

namespace vre {
// The registry's getter of "@halvane/updates/update-sync-manager;1".
bqISupports* GetUpdateSyncManagerForRegistry();
// The registry's constructor of "@halvane/updates/update-mutex;1".
bqresult CreateUpdateMutex(const bqIID& aIID, void** aResult);
}  // namespace vre

}  // namespace halvane

#endif  // TOOLKIT_VRE_UPDATELOCK_H_
