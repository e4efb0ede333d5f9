// Locks that the engine takes directly: a mutex that its owning thread may lock again (it must
// unlock as often as it locked), and a reader-writer lock.
#ifndef KELCOM_THREADS_RECURSIVEMUTEX_H_
#define KELCOM_THREADS_RECURSIVEMUTEX_H_

#include "platform/hlvglue/Locks.h"
#include "platform/win/kernel32.h"

namespace halvane {

class RecursiveMutex {
 public:
  // The name is for diagnostics only and is not kept.
  explicit RecursiveMutex(const char* aName) {
    (void)aName;
    Init();
  }
  ~RecursiveMutex() { Destroy(); }
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() { EnterCriticalSection(&mMutex); }
  void Unlock() { LeaveCriticalSection(&mMutex); }

 private:
  void Init();
  void Destroy() { DeleteCriticalSection(&mMutex); }

  CRITICAL_SECTION mMutex;
};

class RecursiveMutexAutoLock {
 public:
  explicit RecursiveMutexAutoLock(RecursiveMutex& aMutex) : mMutex(aMutex) { mMutex.Lock(); }
  ~RecursiveMutexAutoLock() { mMutex.Unlock(); }
  RecursiveMutexAutoLock(const RecursiveMutexAutoLock&) = delete;
  RecursiveMutexAutoLock& operator=(const RecursiveMutexAutoLock&) = delete;

 private:
  RecursiveMutex& mMutex;
};

class RWLock : public detail::RWLockImpl {
 public:
  // The name is for diagnostics only and is not kept.
  explicit RWLock(const char*) {}
};

}  // namespace halvane

#endif  // KELCOM_THREADS_RECURSIVEMUTEX_H_
