/*
 * Wraps the pthread mutex, condition variable and read-write lock in classes whose lock operations
 * pass their results to CheckLockResult, which crashes with the call's name and error code. Two
 * results are ordinary answers and are sorted out before that check: EBUSY from a try-lock and
 * ETIMEDOUT from a timed wait. The condition variable works on a MutexImpl's own pthread mutex, so
 * a waiter must already hold that lock.
 */
#include "platform/hlvglue/Locks.h"

#include <errno.h>
#include <time.h>

#include "platform/hlvglue/Assertions.h"

namespace halvane::detail {

namespace {

// pthread calls return their error code rather than setting errno, so the result itself is tested
// and printed.
void CheckLockResult(int aResult, const char* aOperation) {
  if (__builtin_expect(aResult != 0, 0)) {
    HLV_CRASH_UNSAFE_PRINTF("%s failed with error %d", aOperation, aResult);
  }
}

}  // namespace

MutexImpl::MutexImpl() {
  pthread_mutexattr_t attr;
  CheckLockResult(pthread_mutexattr_init(&attr), "pthread_mutexattr_init");
#ifndef NDEBUG
  // Debug builds turn a second lock by the owner (a certain deadlock) into a stop.
  CheckLockResult(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK),
                  "pthread_mutexattr_settype");
#endif
  CheckLockResult(pthread_mutex_init(&mMutex, &attr), "pthread_mutex_init");
  // The initialized mutex does not depend on the attribute object, which can go at once.
  pthread_mutexattr_destroy(&attr);
}

MutexImpl::~MutexImpl() {
  CheckLockResult(pthread_mutex_destroy(&mMutex), "pthread_mutex_destroy");
}

void MutexImpl::lock() { CheckLockResult(pthread_mutex_lock(&mMutex), "pthread_mutex_lock"); }

bool MutexImpl::tryLock() {
  int rv = pthread_mutex_trylock(&mMutex);
  // An error-checking mutex also answers EBUSY when the calling thread is the owner, so that case
  // returns false instead of stopping.
  if (rv == EBUSY) {
    return false;
  }
  CheckLockResult(rv, "pthread_mutex_trylock");
  return true;
}

void MutexImpl::unlock() { CheckLockResult(pthread_mutex_unlock(&mMutex), "pthread_mutex_unlock"); }

ConditionVariableImpl::ConditionVariableImpl() {
  pthread_condattr_t attr;
  CheckLockResult(pthread_condattr_init(&attr), "pthread_condattr_init");
  // Timeouts are measured on the monotonic clock so that a change of the wall clock neither
  // shortens nor stretches them.
  CheckLockResult(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC), "pthread_condattr_setclock");
  CheckLockResult(pthread_cond_init(&mCond, &attr), "pthread_cond_init");
  pthread_condattr_destroy(&attr);
}

ConditionVariableImpl::~ConditionVariableImpl() {
  CheckLockResult(pthread_cond_destroy(&mCond), "pthread_cond_destroy");
}

void ConditionVariableImpl::notify_one() {
  CheckLockResult(pthread_cond_signal(&mCond), "pthread_cond_signal");
}

void ConditionVariableImpl::notify_all() {
  CheckLockResult(pthread_cond_broadcast(&mCond), "pthread_cond_broadcast");
}

void ConditionVariableImpl::wait(MutexImpl& aLock) {
  CheckLockResult(pthread_cond_wait(&mCond, &aLock.mMutex), "pthread_cond_wait");
}

CVStatus ConditionVariableImpl::wait_for(MutexImpl& aLock, int64_t aDurationTicks) {
  constexpr int64_t kNsPerSecond = 1000000000;
  // Zero makes the deadline the present moment and keeps the remainder below from being negative.
  if (aDurationTicks < 0) {
    aDurationTicks = 0;
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t seconds = aDurationTicks / kNsPerSecond;
  // Both parts are under one second, so one carry is enough. At 5.8 s, a wait of 1500000000 ticks
  // gives 1 s and 1300000000 ns, which becomes 2 s and 300000000 ns: a deadline of 7.3 s.
  int64_t nanos = now.tv_nsec + aDurationTicks % kNsPerSecond;
  if (nanos >= kNsPerSecond) {
    nanos -= kNsPerSecond;
    seconds += 1;
  }
  if (seconds > INT64_MAX - int64_t(now.tv_sec)) {
    wait(aLock);
    return CVStatus::NoTimeout;
  }
  struct timespec deadline;
  deadline.tv_sec = now.tv_sec + seconds;
  deadline.tv_nsec = long(nanos);
  // The deadline is absolute and must be on the clock the constructor chose for mCond.
  int rv = pthread_cond_timedwait(&mCond, &aLock.mMutex, &deadline);
  if (rv == ETIMEDOUT) {
    return CVStatus::Timeout;
  }
  CheckLockResult(rv, "pthread_cond_timedwait");
  return CVStatus::NoTimeout;
}

RWLockImpl::RWLockImpl() {
  CheckLockResult(pthread_rwlock_init(&mLock, nullptr), "pthread_rwlock_init");
}

RWLockImpl::~RWLockImpl() {
  CheckLockResult(pthread_rwlock_destroy(&mLock), "pthread_rwlock_destroy");
}

void RWLockImpl::readLock() {
  CheckLockResult(pthread_rwlock_rdlock(&mLock), "pthread_rwlock_rdlock");
}

void RWLockImpl::readUnlock() {
  CheckLockResult(pthread_rwlock_unlock(&mLock), "pthread_rwlock_unlock");
}

void RWLockImpl::writeLock() {
  CheckLockResult(pthread_rwlock_wrlock(&mLock), "pthread_rwlock_wrlock");
}

void RWLockImpl::writeUnlock() {
  CheckLockResult(pthread_rwlock_unlock(&mLock), "pthread_rwlock_unlock");
}

}  // namespace halvane::detail
