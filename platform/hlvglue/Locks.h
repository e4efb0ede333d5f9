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
