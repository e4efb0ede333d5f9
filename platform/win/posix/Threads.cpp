// Threads of the current process: ids, stack limits, priorities, one-time initialisation,
// pointer encoding and critical sections.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

#include "platform/win/core/HostSettings.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/kernel32_threads.h"
#include "platform/win/posix/ProcShared.h"

using namespace winpal;
using namespace winpal::proc;

namespace {

// Maps Win32 thread, one-time initialisation and local-memory calls onto pthreads, Linux thread
// ids and nice values. Calls that change a thread work on the caller alone: IsCurrentThread
// decides whether a handle means it, and other threads get an error. Background mode and the ideal
// processor live in thread-local variables and need no lock. INIT_ONCE packs state and context
// into one word, with one lock and condition shared by all such words. A critical section must be
// initialised before it is entered, since its storage holds the mutex itself.
HANDLE const kCurrentThreadPseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

bool IsCurrentThread(HANDLE aThread) {
  if (aThread == kCurrentThreadPseudo) return true;
  auto thread = LookupHandleOf<ThreadObject>(aThread, HandleKind::kThread);
  return thread && thread->Tid() == gettid();
}

// The nice value a thread had before it entered background mode; kNotInBackground otherwise.
constexpr int kNotInBackground = 100;
// The marker 100 lies outside the nice range of -20 to 19, so it cannot be mistaken for a saved
// value.
thread_local int tNiceBeforeBackground = kNotInBackground;
thread_local DWORD tIdealProcessor = 0;

// Whether this process may set its nice value back down to aNice.
bool CanLowerNiceTo(int aNice) {
  if (geteuid() == 0) return true;
  rlimit limit;
  // RLIMIT_NICE is expressed as 20 minus the nice value, so returning to nice 0 takes a limit of
  // at least 20.
  return getrlimit(RLIMIT_NICE, &limit) == 0 &&
         (limit.rlim_cur == RLIM_INFINITY || static_cast<rlim_t>(20 - aNice) <= limit.rlim_cur);
}

bool SetNice(int aNice) {
  // On Linux, PRIO_PROCESS with a thread id changes that one thread, not the whole process.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), aNice) != 0) {
    SetError(errno == EPERM || errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// Drawn once per process, on first use. Zero is refused because XOR with it would leave pointers
// unchanged.
uintptr_t PointerCookie() {
  static const uintptr_t sCookie = [] {
    uintptr_t cookie = 0;
    while (cookie == 0) {
      if (getrandom(&cookie, sizeof(cookie), 0) != sizeof(cookie)) {
        cookie = reinterpret_cast<uintptr_t>(&cookie) ^ static_cast<uintptr_t>(getpid());
      }
    }
    return cookie;
  }();
  return sCookie;
}

// INIT_ONCE states in the low bits of its word; the context lives in the rest.
constexpr uintptr_t kOnceRunning = 1;
// A finished word is the context with this bit set: 0x1000 is stored as 0x1002, and masking the
// low two bits gives 0x1000 back.
constexpr uintptr_t kOnceDone = 2;
constexpr uintptr_t kOnceStateMask = 3;
std::mutex sOnceLock;
std::condition_variable sOnceChanged;

pthread_mutex_t* MutexOf(LPCRITICAL_SECTION aSection) {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::mStorage),
                "a pthread mutex fits in a critical section");
  return reinterpret_cast<pthread_mutex_t*>(aSection->mStorage);
}

}  // namespace

extern "C" {

HANDLE GetCurrentThread() { return kCurrentThreadPseudo; }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }

// The stack's base address is the low limit. If the attributes cannot be read, both limits come
// back as 0.
void GetCurrentThreadStackLimits(PULONG_PTR aLowLimit, PULONG_PTR aHighLimit) {
  pthread_attr_t attributes;
  void* base = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstack(&attributes, &base, &size);
    pthread_attr_destroy(&attributes);
  }
  *aLowLimit = reinterpret_cast<ULONG_PTR>(base);
  *aHighLimit = reinterpret_cast<ULONG_PTR>(base) + size;
}

HRESULT SetThreadDescription(HANDLE aThread, PCWSTR aDescription) {
  if (!aDescription) return E_INVALIDARG;
  if (!IsCurrentThread(aThread)) return E_NOTIMPL;
  // The host keeps 15 bytes and a terminator; a cut never splits a UTF-8 sequence.
  std::string name = Utf16ToHost(WideView(aDescription));
  size_t length = name.size() < 15 ? name.size() : 15;
  // A continuation byte at the cut moves it back to the start of that character: in a 16-byte name
  // ending in a two-byte character, the length drops from 15 to 14.
  while (length > 0 && length < name.size() && (uint8_t(name[length]) & 0xC0) == 0x80) {
    --length;
  }
  name.resize(length);
  return pthread_setname_np(pthread_self(), name.c_str()) == 0 ? S_OK : E_INVALIDARG;
}

BOOL SetThreadPriority(HANDLE aThread, int aPriority) {
  if (!IsCurrentThread(aThread)) {
    SetError(aThread == kCurrentThreadPseudo || LookupHandle(aThread) ? ERROR_ACCESS_DENIED
                                                                      : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (aPriority == THREAD_MODE_BACKGROUND_BEGIN) {
    if (tNiceBeforeBackground != kNotInBackground) {
      SetError(ERROR_THREAD_MODE_ALREADY_BACKGROUND);
      return FALSE;
    }
    // An unprivileged thread may raise its nice value but not lower it, so the way back is checked
    // first; otherwise the thread would be stuck in background mode.
    if (!CanLowerNiceTo(nice)) {
      SetError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (!SetNice(19)) return FALSE;
    tNiceBeforeBackground = nice;
    return TRUE;
  }
  if (aPriority == THREAD_MODE_BACKGROUND_END) {
    if (tNiceBeforeBackground == kNotInBackground) {
      SetError(ERROR_THREAD_MODE_NOT_BACKGROUND);
      return FALSE;
    }
    if (!SetNice(tNiceBeforeBackground)) return FALSE;
    tNiceBeforeBackground = kNotInBackground;
    return TRUE;
  }
  if (aPriority < -2 || aPriority > 2) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Nice values run the other way: priority 2 becomes nice -4, and -2 becomes 4.
  return SetNice(-2 * aPriority) ? TRUE : FALSE;
}

// Records the choice for the next call to return; no affinity is set. An unavailable processor
// count is taken as 1, which leaves index 0 alone valid.
DWORD SetThreadIdealProcessor(HANDLE aThread, DWORD aIdealProcessor) {
  long processors = sysconf(_SC_NPROCESSORS_CONF);
  if (!IsCurrentThread(aThread) ||
      aIdealProcessor >= static_cast<DWORD>(processors > 0 ? processors : 1)) {
    SetError(IsCurrentThread(aThread) ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
    return static_cast<DWORD>(-1);
  }
  DWORD previous = tIdealProcessor;
  tIdealProcessor = aIdealProcessor;
  return previous;
}

// One caller moves the word from 0 to running and calls aInitFn without holding sOnceLock, while
// others sleep. Failure puts the word back to 0, so a waiter or later caller tries again. aInitFn
// must not execute the same INIT_ONCE, as it would wait for itself.
BOOL InitOnceExecuteOnce(PINIT_ONCE aInitOnce, PINIT_ONCE_FN aInitFn, PVOID aParameter,
                         LPVOID* aContext) {
  auto* word = reinterpret_cast<std::atomic<uintptr_t>*>(&aInitOnce->Ptr);
  for (;;) {
    uintptr_t state = word->load(std::memory_order_acquire);
    if ((state & kOnceStateMask) == kOnceDone) {
      if (aContext) *aContext = reinterpret_cast<LPVOID>(state & ~kOnceStateMask);
      return TRUE;
    }
    if (state == 0 && word->compare_exchange_strong(state, kOnceRunning)) {
      PVOID context = nullptr;
      BOOL ok = aInitFn(aInitOnce, aParameter, &context);
      uintptr_t bits = reinterpret_cast<uintptr_t>(context);
      {
        // Storing under the lock keeps a waiter from testing the old state and then missing the
        // notification before it sleeps.
        std::lock_guard<std::mutex> lock(sOnceLock);
        // The state occupies the low two bits, so a context that uses them counts as a failure.
        if (ok && !(bits & kOnceStateMask)) {
          word->store(bits | kOnceDone, std::memory_order_release);
        } else {
          word->store(0, std::memory_order_release);
        }
      }
      sOnceChanged.notify_all();
      if (!ok || (bits & kOnceStateMask)) {
        if (ok) SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      if (aContext) *aContext = context;
      return TRUE;
    }
    std::unique_lock<std::mutex> lock(sOnceLock);
    sOnceChanged.wait(lock, [&] {
      return (word->load(std::memory_order_acquire) & kOnceStateMask) != kOnceRunning;
    });
  }
}

// XOR with the same cookie undoes itself, which is why DecodePointer encodes again.
PVOID EncodePointer(PVOID aPointer) {
  return reinterpret_cast<PVOID>(reinterpret_cast<uintptr_t>(aPointer) ^ PointerCookie());
}

PVOID DecodePointer(PVOID aPointer) { return EncodePointer(aPointer); }

// The mutex is recursive because the owner of a critical section may enter it again; each entry
// then needs its own leave.
BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION aSection, DWORD, DWORD) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  int error = pthread_mutex_init(new (aSection->mStorage) pthread_mutex_t, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (error != 0) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION aSection) {
  InitializeCriticalSectionEx(aSection, 0, 0);
}

void EnterCriticalSection(LPCRITICAL_SECTION aSection) { pthread_mutex_lock(MutexOf(aSection)); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION aSection) {
  return pthread_mutex_trylock(MutexOf(aSection)) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION aSection) { pthread_mutex_unlock(MutexOf(aSection)); }

void DeleteCriticalSection(LPCRITICAL_SECTION aSection) {
  pthread_mutex_destroy(MutexOf(aSection));
}

// A request for 0 bytes allocates 1, so null is returned for failures alone.
HLOCAL LocalAlloc(UINT aFlags, SIZE_T aBytes) {
  if (aFlags & ~LMEM_ZEROINIT) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* memory =
      (aFlags & LMEM_ZEROINIT) ? calloc(1, aBytes ? aBytes : 1) : malloc(aBytes ? aBytes : 1);
  if (!memory) SetError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

HLOCAL LocalFree(HLOCAL aMemory) {
  free(aMemory);
  return nullptr;
}

// The count keeps the low 32 bits and wraps after 2^32 ms, about 49.7 days.
DWORD GetTickCount() {
  const uint64_t ms = uint64_t(winpal::MonotonicNanoseconds() / 1000000);
  return DWORD(ms + winpal::GetMultimediaTimerOffset());
}

}  // extern "C"
