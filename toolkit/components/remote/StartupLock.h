// The start-up lock: "parent.lock" held exclusively in a directory named after the program in
// the system's temporary directory, so that one process at a time starts (or rewrites the
// profile lists). Its last holder, on any thread, gives it up and deletes the file and the
// directory when empty.
#ifndef TOOLKIT_COMPONENTS_REMOTE_STARTUPLOCK_H_
#define TOOLKIT_COMPONENTS_REMOTE_STARTUPLOCK_H_

#include <stdint.h>

#include <atomic>
#include <limits>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/Locks.h"
#include "toolkit/profiles/ProfileDirectoryLock.h"

namespace halvane {

class StartupLockSlot;

class StartupLock final {
 public:
  uint32_t AddRef() { return uint32_t(++mRefCnt); }
  uint32_t Release();

  bqIFile* Directory() const { return mDirectory; }

 private:
  friend class StartupLockSlot;
  StartupLock(bqIFile* aDirectory, ProfileDirectoryLock&& aLock, StartupLockSlot* aSlot);
  ~StartupLock();
  // A new reference unless the last one is already going.
  bool TryAddRef();

  std::atomic<uint64_t> mRefCnt{0};
  bqCOMPtr<bqIFile> mDirectory;
  ProfileDirectoryLock mLock;
  RefPtr<StartupLockSlot> mSlot;
};

// Waits for the lock of aDirectory (created 0700 when missing), trying every 100 ms until
// aTimeoutMs have passed (an infinite time-out never gives up; 0 or less tries once).
// BQ_ERROR_FAILURE after the time-out; a failure to create the directory is returned as it is.
bqresult AcquireDirectoryLock(bqIFile* aDirectory, double aTimeoutMs, ProfileDirectoryLock& aLock);

// What a remote-instance service shares with other threads: the program name and the start-up
// lock it last handed out (a weak reference). Thread-safe.
class StartupLockSlot final {
 public:
  StartupLockSlot() = default;
  uint32_t AddRef() { return uint32_t(++mRefCnt); }
  uint32_t Release();

  // The slot of the process's own service, which the profile service's start-up lock uses.
  static StartupLockSlot* ForProcess();

  // Stores the name with ASCII letters lower-cased.
  void SetProgramName(const bqACString& aName);
  bqCString ProgramName();
  // "<temporary directory>/<program name>".
  bqresult LockDirectory(bqIFile** aResult);

  // The living lock this slot designates, or null.
  RefPtr<StartupLock> Current();
  // Points the slot at aLock.
  void Designate(StartupLock* aLock);
  // A new lock holding aLock of aDirectory, released through this slot; not designated yet.
  RefPtr<StartupLock> Wrap(bqIFile* aDirectory, ProfileDirectoryLock&& aLock);
  // The living lock, else one waited for on this thread for at most aTimeoutMs.
  bqresult Acquire(double aTimeoutMs, RefPtr<StartupLock>* aResult);

 private:
  friend class StartupLock;
  ~StartupLockSlot() = default;
  void Forget(StartupLock* aLock);

  std::atomic<uint64_t> mRefCnt{0};
  detail::MutexImpl mMutex;
  bqCString mProgramName{"halvane"};  // guarded by mMutex
  StartupLock* mLock = nullptr;       // weak, guarded by mMutex
};

}  // namespace halvane

#endif  // TOOLKIT_COMPONENTS_REMOTE_STARTUPLOCK_H_
