// The profile lock's interfaces: bqIProfileLock, a held lock of a profile's directories, and
// bqIProfileUnlocker, handed out beside a refused lock to end the other instance holding it.
// Both are for the thread that took the lock.
#ifndef TOOLKIT_PROFILES_BQIPROFILELOCK_H_
#define TOOLKIT_PROFILES_BQIPROFILELOCK_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/io/bqIFile.h"

class bqIProfileLock : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x7c58c703, 0xd245, 0x4864, {0x8d, 0x75, 0x9e, 0x31, 0x77, 0x5b, 0x28, 0x52}})
  // BQ_ERROR_NOT_INITIALIZED after unlock.
  virtual bqresult GetDirectory(bqIFile** aDirectory) = 0;
  virtual bqresult GetLocalDirectory(bqIFile** aDirectory) = 0;
  // When the lock file found on locking was last written (ms since 1970); 0 for none.
  virtual bqresult GetReplacedLockTime(int64_t* aTime) = 0;
  // BQ_ERROR_UNEXPECTED when already unlocked.
  virtual bqresult Unlock() = 0;

 protected:
  ~bqIProfileLock() = default;
};

class bqIProfileUnlocker : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x08923af1, 0xe7a3, 0x4fae, {0xba, 0x02, 0x12, 0x8c, 0x6e, 0x9b, 0x5a, 0x3d}})
  static constexpr uint32_t ATTEMPT_QUIT = 0;
  static constexpr uint32_t FORCE_QUIT = 1;
  virtual bqresult Unlock(uint32_t aSeverity) = 0;

 protected:
  ~bqIProfileUnlocker() = default;
};

#endif  // TOOLKIT_PROFILES_BQIPROFILELOCK_H_
