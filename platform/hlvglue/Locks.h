// The lock primitives under the engine's Mutex, CondVar and RWLock: thin wrappers of the
// operating system's locks. None is recursive; a failing lock operation stops the process.
#ifndef HLVGLUE_LOCKS_H_
#define HLVGLUE_LOCKS_H_

#include <pthread.h>
#include <stdint.h>

#include "platform/hlvglue/HlvglueExport.h"

namespace halvane::detail {

class ConditionVariableImpl;

class HLVGLUE_API MutexImpl {
 public:
  MutexImpl();
  ~MutexImpl();
  MutexImpl(const MutexImpl&) = delete;
  MutexImpl& operator=(const MutexImpl&) = delete;

  void lock();
  // True when the lock was free and is now held.
  bool tryLock();
  void unlock();

 private:
  friend class ConditionVariableImpl;
  pthread_mutex_t mMutex;
};

// Holds a MutexImpl from construction to the end of its scope. Code that must run with the lock
// held may take a reference to one as proof that its caller holds it.
class MutexAutoLock {
 public:
  explicit MutexAutoLock(MutexImpl& aMutex) : mMutex(aMutex) { mMutex.lock(); }
  ~MutexAutoLock() { mMutex.unlock(); }
  MutexAutoLock(const MutexAutoLock&) = delete;
  MutexAutoLock& operator=(const MutexAutoLock&) = delete;
  MutexImpl& Mutex() const { return mMutex; }

 private:
  MutexImpl& mMutex;
};

// Releases a MutexImpl the caller holds for its scope and takes it again at the end: for calls
// out of a locked region (callbacks, releases that may run arbitrary code).
class MutexAutoUnlock {
 public:
  explicit MutexAutoUnlock(MutexImpl& aMutex) : mMutex(aMutex) { mMutex.unlock(); }
  explicit MutexAutoUnlock(const MutexAutoLock& aHeld) : MutexAutoUnlock(aHeld.Mutex()) {}
  ~MutexAutoUnlock() { mMutex.lock(); }
  MutexAutoUnlock(const MutexAutoUnlock&) = delete;
  MutexAutoUnlock& operator=(const MutexAutoUnlock&) = delete;

 private:
  MutexImpl& mMutex;
};

enum class CVStatus { NoTimeout, Timeout };

class HLVGLUE_API ConditionVariableImpl {
 public:
  ConditionVariableImpl();
  ~ConditionVariableImpl();
  ConditionVariableImpl(const ConditionVariableImpl&) = delete;
  ConditionVariableImpl& operator=(const ConditionVariableImpl&) = delete;

  void notify_one();
  void notify_all();
  // aLock is held by the caller and held again on return.
  void wait(MutexImpl& aLock);
  // Waits at most aDurationTicks (TimeStamp ticks, nanoseconds); a duration too large for the
  // clock waits without a limit. Spurious wake-ups report NoTimeout, as on every platform.
  CVStatus wait_for(MutexImpl& aLock, int64_t aDurationTicks);

 private:
  pthread_cond_t mCond;
};

class HLVGLUE_API RWLockImpl {
 public:
  RWLockImpl();
  ~RWLockImpl();
  RWLockImpl(const RWLockImpl&) = delete;
  RWLockImpl& operator=(const RWLockImpl&) = delete;

  void readLock();
  void readUnlock();
  void writeLock();
  void writeUnlock();

 private:
  pthread_rwlock_t mLock;
};

}  // namespace halvane::detail

#endif  // HLVGLUE_LOCKS_H_
