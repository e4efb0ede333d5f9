// Runtime threads, thread-private data, plain locks and reentrant monitors over POSIX threads.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/wardlock3/detail/KTErrors.h"
#include "platform/wardlock3/kerntime.h"

using wardlock::detail::SetErrorFromErrno;

// One per thread, created by KT_CreateThread or lazily for a thread started elsewhere. It is
// held by the running thread (released when it ends) and, for a joinable thread, by its creator
// until KT_JoinThread.
struct KTThread {
  pthread_t mId;
  KTThreadType mType;
  KTThreadState mState;
  std::atomic<int> mRefCount;
  void (*mStart)(void*);
  void* mArg;

  // Guards the fields below, which other threads read and write.
  pthread_mutex_t mLock;
  pid_t mKernelId;  // 0 until the thread runs
  KTThreadPriority mPriority;
  // Every name the thread ever had, newest first: KT_GetThreadName hands out pointers that must
  // stay valid when the thread renames itself, so old names live as long as the object.
  struct Name {
    Name* mPrevious;
    char mText[1];
  };
  Name* mName;
};

struct KTLock {
  pthread_mutex_t mMutex;
  // The holder, so that a wrong unlock is refused before it reaches the mutex (race detectors
  // treat unlocking a mutex one does not hold as a fault even where the mutex reports it).
  std::atomic<KTThread*> mOwner{nullptr};
};

struct KTMonitor {
  pthread_mutex_t mMutex;
  pthread_cond_t mCondition;
  // Read without the mutex only to compare with the caller's own id, which only the caller
  // itself can have stored.
  std::atomic<pthread_t> mOwner;
  std::atomic<bool> mOwned;
  int32_t mEntryCount;
};

namespace {

thread_local KTThread* tCurrentThread = nullptr;

// The destructor of each thread-private index, for values replaced by KT_SetThreadPrivate
// (the thread library itself only runs them at thread exit).
std::atomic<KTThreadPrivateDTOR> sPrivateDestructors[PTHREAD_KEYS_MAX];

pthread_key_t sThreadKey;
pthread_once_t sThreadKeyOnce = PTHREAD_ONCE_INIT;

void ReleaseThread(KTThread* aThread) {
  if (aThread->mRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  KTThread::Name* name = aThread->mName;
  while (name) {
    KTThread::Name* previous = name->mPrevious;
    free(name);
    name = previous;
  }
  pthread_mutex_destroy(&aThread->mLock);
  delete aThread;
}

// Runs when a thread ends: drops the running thread's reference.
void OnThreadExit(void* aValue) {
  KTThread* thread = static_cast<KTThread*>(aValue);
  if (tCurrentThread == thread) {
    tCurrentThread = nullptr;
  }
  ReleaseThread(thread);
}

void CreateThreadKey() {
  if (pthread_key_create(&sThreadKey, OnThreadExit) != 0) {
    fputs("wardlock3: cannot create the runtime thread key\n", stderr);
    abort();
  }
}

KTThread* NewThreadObject(KTThreadType aType, KTThreadState aState, int aRefCount) {
  KTThread* thread = new (std::nothrow) KTThread;
  if (!thread) {
    return nullptr;
  }
  thread->mId = pthread_t();
  thread->mType = aType;
  thread->mState = aState;
  thread->mRefCount.store(aRefCount, std::memory_order_relaxed);
  thread->mStart = nullptr;
  thread->mArg = nullptr;
  pthread_mutex_init(&thread->mLock, nullptr);
  thread->mKernelId = 0;
  thread->mPriority = KT_PRIORITY_NORMAL;
  thread->mName = nullptr;
  return thread;
}

// Makes aThread the calling thread's object, released when the thread ends.
void AdoptCurrentThread(KTThread* aThread) {
  pthread_once(&sThreadKeyOnce, CreateThreadKey);
  tCurrentThread = aThread;
  pthread_setspecific(sThreadKey, aThread);
}

// Priorities are relative to the process's own, as Windows thread priorities are relative to the
// priority class: a process started under "nice" keeps its low threads below its normal ones.
int NiceValueFor(KTThreadPriority aPriority) {
  int offset = 0;
  switch (aPriority) {
    case KT_PRIORITY_LOW:
      offset = 10;
      break;
    case KT_PRIORITY_HIGH:
      offset = -5;
      break;
    case KT_PRIORITY_URGENT:
      offset = -10;
      break;
    case KT_PRIORITY_NORMAL:
    default:
      break;
  }
  errno = 0;
  int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (base == -1 && errno != 0) {
    base = 0;
  }
  const int nice = base + offset;
  return nice < -20 ? -20 : (nice > 19 ? 19 : nice);
}

bool ValidPriority(int aPriority) {
  return aPriority >= KT_PRIORITY_LOW && aPriority <= KT_PRIORITY_URGENT;
}

// Called with aThread->mLock held and the kernel id known.
KTStatus ApplyPriority(KTThread* aThread, KTThreadPriority aPriority) {
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(aThread->mKernelId), NiceValueFor(aPriority)) !=
      0) {
    SetErrorFromErrno(errno);
    return KT_FAILURE;
  }
  aThread->mPriority = aPriority;
  return KT_SUCCESS;
}

void* ThreadTrampoline(void* aArg) {
  KTThread* thread = static_cast<KTThread*>(aArg);
  AdoptCurrentThread(thread);
  pthread_mutex_lock(&thread->mLock);
  thread->mKernelId = static_cast<pid_t>(syscall(SYS_gettid));
  if (thread->mPriority != KT_PRIORITY_NORMAL) {
    // A priority that cannot be had is not worth failing the thread for.
    ApplyPriority(thread, thread->mPriority);
  }
  pthread_mutex_unlock(&thread->mLock);
  thread->mStart(thread->mArg);
  return nullptr;
}

bool AbsoluteDeadline(KTIntervalTime aTicks, struct timespec* aDeadline) {
  if (clock_gettime(CLOCK_MONOTONIC, aDeadline) != 0) {
    return false;
  }
  aDeadline->tv_sec += aTicks / 1000;
  aDeadline->tv_nsec += static_cast<long>(aTicks % 1000) * 1000000;
  if (aDeadline->tv_nsec >= 1000000000) {
    aDeadline->tv_sec += 1;
    aDeadline->tv_nsec -= 1000000000;
  }
  return true;
}

bool OwnsMonitor(const KTMonitor* aMonitor) {
  return aMonitor->mOwned.load(std::memory_order_acquire) &&
         pthread_equal(aMonitor->mOwner.load(std::memory_order_relaxed), pthread_self());
}

void SetOwner(KTMonitor* aMonitor) {
  aMonitor->mOwner.store(pthread_self(), std::memory_order_relaxed);
  aMonitor->mOwned.store(true, std::memory_order_release);
}

// Kernel names hold 15 bytes; cut before a UTF-8 continuation byte rather than inside a
// character.
void SetKernelThreadName(const char* aName) {
  char shortName[16];
  size_t length = strnlen(aName, 15);
  if (length == 15 && (static_cast<unsigned char>(aName[15]) & 0xC0) == 0x80) {
    while (length > 0 && (static_cast<unsigned char>(aName[length]) & 0xC0) == 0x80) {
      --length;
    }
  }
  memcpy(shortName, aName, length);
  shortName[length] = '\0';
  pthread_setname_np(pthread_self(), shortName);
}

}  // namespace

extern "C" {

KTThread* KT_CreateThread(KTThreadType aType, void (*aStart)(void*), void* aArg,
                          KTThreadPriority aPriority, KTThreadScope aScope, KTThreadState aState,
                          uint32_t aStackSize) {
  if (!aStart || (aType != KT_USER_THREAD && aType != KT_SYSTEM_THREAD) ||
      !ValidPriority(aPriority) || aScope < KT_LOCAL_THREAD || aScope > KT_GLOBAL_BOUND_THREAD ||
      (aState != KT_JOINABLE_THREAD && aState != KT_UNJOINABLE_THREAD)) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, 0);
    return nullptr;
  }
  bool joinable = aState == KT_JOINABLE_THREAD;
  KTThread* thread = NewThreadObject(aType, aState, joinable ? 2 : 1);
  if (!thread) {
    KT_SetError(KT_OUT_OF_MEMORY_ERROR, ENOMEM);
    return nullptr;
  }
  thread->mStart = aStart;
  thread->mArg = aArg;
  thread->mPriority = aPriority;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
  int rv = 0;
  if (aStackSize != 0) {
    uint64_t page = static_cast<uint64_t>(KT_GetPageSize() > 0 ? KT_GetPageSize() : 4096);
    uint64_t size = (static_cast<uint64_t>(aStackSize) + page - 1) / page * page;
    if (size < static_cast<uint64_t>(PTHREAD_STACK_MIN)) {
      size = static_cast<uint64_t>(PTHREAD_STACK_MIN);
    }
    rv = pthread_attr_setstacksize(&attr, static_cast<size_t>(size));
  }
  pthread_t id;
  if (rv == 0) {
    rv = pthread_create(&id, &attr, ThreadTrampoline, thread);
  }
  pthread_attr_destroy(&attr);
  if (rv != 0) {
    KT_SetError(
        rv == EAGAIN ? KT_INSUFFICIENT_RESOURCES_ERROR : wardlock::detail::ErrorFromErrno(rv), rv);
    pthread_mutex_destroy(&thread->mLock);
    delete thread;
    return nullptr;
  }
  if (joinable) {
    thread->mId = id;
  }
  // An unjoinable thread may already be gone: its object is not the caller's to use after this.
  return thread;
}

KTStatus KT_JoinThread(KTThread* aThread) {
  if (!aThread || aThread->mState != KT_JOINABLE_THREAD || aThread == tCurrentThread) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, 0);
    return KT_FAILURE;
  }
  int rv = pthread_join(aThread->mId, nullptr);
  if (rv != 0) {
    SetErrorFromErrno(rv);
    return KT_FAILURE;
  }
  ReleaseThread(aThread);
  return KT_SUCCESS;
}

KTThread* KT_GetCurrentThread(void) {
  if (KTThread* current = tCurrentThread) {
    return current;
  }
  KTThread* thread = NewThreadObject(KT_USER_THREAD, KT_UNJOINABLE_THREAD, 1);
  if (!thread) {
    fputs("wardlock3: out of memory for the current thread's object\n", stderr);
    abort();
  }
  thread->mId = pthread_self();
  thread->mKernelId = static_cast<pid_t>(syscall(SYS_gettid));
  AdoptCurrentThread(thread);
  return thread;
}

const char* KT_GetThreadName(const KTThread* aThread) {
  if (!aThread) {
    return nullptr;
  }
  KTThread* thread = const_cast<KTThread*>(aThread);
  pthread_mutex_lock(&thread->mLock);
  const char* name = thread->mName ? thread->mName->mText : nullptr;
  pthread_mutex_unlock(&thread->mLock);
  return name;
}

KTStatus KT_SetCurrentThreadName(const char* aName) {
  if (!aName) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, 0);
    return KT_FAILURE;
  }
  KTThread* thread = KT_GetCurrentThread();
  size_t length = strlen(aName);
  auto* name = static_cast<KTThread::Name*>(malloc(sizeof(KTThread::Name) + length));
  if (!name) {
    KT_SetError(KT_OUT_OF_MEMORY_ERROR, ENOMEM);
    return KT_FAILURE;
  }
  memcpy(name->mText, aName, length + 1);
  pthread_mutex_lock(&thread->mLock);
  name->mPrevious = thread->mName;
  thread->mName = name;
  pthread_mutex_unlock(&thread->mLock);
  SetKernelThreadName(aName);
  return KT_SUCCESS;
}

KTStatus KT_SetThreadPriority(KTThread* aThread, KTThreadPriority aPriority) {
  if (!aThread || !ValidPriority(aPriority)) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, 0);
    return KT_FAILURE;
  }
  pthread_mutex_lock(&aThread->mLock);
  KTStatus status = KT_SUCCESS;
  if (aThread->mKernelId == 0) {
    // Not running yet: the thread applies it when it starts.
    aThread->mPriority = aPriority;
  } else {
    status = ApplyPriority(aThread, aPriority);
  }
  pthread_mutex_unlock(&aThread->mLock);
  return status;
}

// ---- Thread-private data ----

KTStatus KT_NewThreadPrivateIndex(uint32_t* aIndex, KTThreadPrivateDTOR aDestructor) {
  if (!aIndex) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, 0);
    return KT_FAILURE;
  }
  pthread_key_t key;
  int rv = pthread_key_create(&key, aDestructor);
  if (rv != 0) {
    *aIndex = 0xffffffffu;
    KT_SetError(KT_INSUFFICIENT_RESOURCES_ERROR, rv);
    return KT_FAILURE;
  }
  if (key >= PTHREAD_KEYS_MAX) {
    pthread_key_delete(key);
    *aIndex = 0xffffffffu;
    KT_SetError(KT_INSUFFICIENT_RESOURCES_ERROR, 0);
    return KT_FAILURE;
  }
  sPrivateDestructors[key].store(aDestructor, std::memory_order_release);
  *aIndex = static_cast<uint32_t>(key);
  return KT_SUCCESS;
}

KTStatus KT_SetThreadPrivate(uint32_t aIndex, void* aValue) {
  if (aIndex >= PTHREAD_KEYS_MAX) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, 0);
    return KT_FAILURE;
  }
  pthread_key_t key = static_cast<pthread_key_t>(aIndex);
  void* previous = pthread_getspecific(key);
  int rv = pthread_setspecific(key, aValue);
  if (rv != 0) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, rv);
    return KT_FAILURE;
  }
  // The slot owns what it holds: a replaced value is released like one left at thread exit.
  KTThreadPrivateDTOR destructor = sPrivateDestructors[aIndex].load(std::memory_order_acquire);
  if (previous && previous != aValue && destructor) {
    destructor(previous);
  }
  return KT_SUCCESS;
}

void* KT_GetThreadPrivate(uint32_t aIndex) {
  if (aIndex >= PTHREAD_KEYS_MAX) {
    return nullptr;
  }
  return pthread_getspecific(static_cast<pthread_key_t>(aIndex));
}

// ---- Locks ----

KTLock* KT_NewLock(void) {
  KTLock* lock = new (std::nothrow) KTLock;
  if (!lock) {
    KT_SetError(KT_OUT_OF_MEMORY_ERROR, ENOMEM);
    return nullptr;
  }
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&lock->mMutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return lock;
}

void KT_DestroyLock(KTLock* aLock) {
  if (!aLock) {
    return;
  }
  pthread_mutex_destroy(&aLock->mMutex);
  delete aLock;
}

void KT_Lock(KTLock* aLock) {
  int rv = pthread_mutex_lock(&aLock->mMutex);
  if (rv == EDEADLK) {
    fputs("wardlock3: KT_Lock on a lock this thread already holds\n", stderr);
    abort();
  }
  aLock->mOwner.store(KT_GetCurrentThread(), std::memory_order_relaxed);
}

KTStatus KT_Unlock(KTLock* aLock) {
  if (!aLock || aLock->mOwner.load(std::memory_order_relaxed) != KT_GetCurrentThread()) {
    KT_SetError(KT_INVALID_STATE_ERROR, 0);
    return KT_FAILURE;
  }
  aLock->mOwner.store(nullptr, std::memory_order_relaxed);
  if (pthread_mutex_unlock(&aLock->mMutex) != 0) {
    KT_SetError(KT_INVALID_STATE_ERROR, 0);
    return KT_FAILURE;
  }
  return KT_SUCCESS;
}

// ---- Monitors ----

KTMonitor* KT_NewMonitor(void) {
  KTMonitor* monitor = new (std::nothrow) KTMonitor;
  if (!monitor) {
    KT_SetError(KT_OUT_OF_MEMORY_ERROR, ENOMEM);
    return nullptr;
  }
  pthread_mutex_init(&monitor->mMutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&monitor->mCondition, &attr);
  pthread_condattr_destroy(&attr);
  monitor->mOwner.store(pthread_t(), std::memory_order_relaxed);
  monitor->mOwned.store(false, std::memory_order_relaxed);
  monitor->mEntryCount = 0;
  return monitor;
}

void KT_DestroyMonitor(KTMonitor* aMonitor) {
  if (!aMonitor) {
    return;
  }
  pthread_cond_destroy(&aMonitor->mCondition);
  pthread_mutex_destroy(&aMonitor->mMutex);
  delete aMonitor;
}

void KT_EnterMonitor(KTMonitor* aMonitor) {
  if (OwnsMonitor(aMonitor)) {
    ++aMonitor->mEntryCount;
    return;
  }
  pthread_mutex_lock(&aMonitor->mMutex);
  SetOwner(aMonitor);
  aMonitor->mEntryCount = 1;
}

KTStatus KT_ExitMonitor(KTMonitor* aMonitor) {
  if (!aMonitor || !OwnsMonitor(aMonitor)) {
    KT_SetError(KT_INVALID_STATE_ERROR, 0);
    return KT_FAILURE;
  }
  if (--aMonitor->mEntryCount == 0) {
    aMonitor->mOwned.store(false, std::memory_order_release);
    pthread_mutex_unlock(&aMonitor->mMutex);
  }
  return KT_SUCCESS;
}

KTStatus KT_Wait(KTMonitor* aMonitor, KTIntervalTime aTicks) {
  if (!aMonitor || !OwnsMonitor(aMonitor)) {
    KT_SetError(KT_INVALID_STATE_ERROR, 0);
    return KT_FAILURE;
  }
  int32_t entries = aMonitor->mEntryCount;
  aMonitor->mEntryCount = 0;
  aMonitor->mOwned.store(false, std::memory_order_release);
  int rv = 0;
  if (aTicks == KT_INTERVAL_NO_TIMEOUT) {
    rv = pthread_cond_wait(&aMonitor->mCondition, &aMonitor->mMutex);
  } else {
    struct timespec deadline;
    if (AbsoluteDeadline(aTicks, &deadline)) {
      rv = pthread_cond_timedwait(&aMonitor->mCondition, &aMonitor->mMutex, &deadline);
    }
  }
  SetOwner(aMonitor);
  aMonitor->mEntryCount = entries;
  if (rv != 0 && rv != ETIMEDOUT) {
    SetErrorFromErrno(rv);
    return KT_FAILURE;
  }
  return KT_SUCCESS;
}

KTStatus KT_Notify(KTMonitor* aMonitor) {
  if (!aMonitor || !OwnsMonitor(aMonitor)) {
    KT_SetError(KT_INVALID_STATE_ERROR, 0);
    return KT_FAILURE;
  }
  pthread_cond_signal(&aMonitor->mCondition);
  return KT_SUCCESS;
}

KTStatus KT_NotifyAll(KTMonitor* aMonitor) {
  if (!aMonitor || !OwnsMonitor(aMonitor)) {
    KT_SetError(KT_INVALID_STATE_ERROR, 0);
    return KT_FAILURE;
  }
  pthread_cond_broadcast(&aMonitor->mCondition);
  return KT_SUCCESS;
}

}  // extern "C"
