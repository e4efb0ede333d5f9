// Threads started by CreateThread, and Sleep.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/Handles.h"
#include "platform/win/kernel32_exceptions.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/kernel32_exceptions.h"
#include "platform/win/kernel32_threads.h"
#include "platform/win/posix/ProcShared.h"

using namespace winpal;
using namespace winpal::proc;

namespace {

// A thread of ours: its handle waits on an eventfd that is signalled once the routine returned.
class CreatedThread : public HandleObject {
 public:
  CreatedThread(int aDoneFd, LPTHREAD_START_ROUTINE aStart, LPVOID aParameter)
      : HandleObject(HandleKind::kOther),
        mDoneFd(aDoneFd),
        mStart(aStart),
        mParameter(aParameter) {}
  ~CreatedThread() override { close(mDoneFd); }

  int WaitFd() const override { return mDoneFd; }
  // Manual reset: every waiter sees a finished thread. The load pairs with the exit code's store
  // after the routine, so a waiter sees all the routine did: the race checker does not know the
  // eventfd as a synchronisation.
  bool ConsumeSignal() override {
    (void)mExitCode.load(std::memory_order_acquire);
    return true;
  }

  void Run() {
    mTid.store(gettid());
    mTid.notify_all();
    mExitCode.store(mStart(mParameter));
    uint64_t one = 1;
    ssize_t written;
    do {
      written = write(mDoneFd, &one, sizeof(one));
    } while (written < 0 && errno == EINTR);
  }
  DWORD ExitCode() const { return mExitCode.load(); }
  // The kernel's id of the thread, once it runs.
  pid_t WaitForTid() {
    mTid.wait(0);
    return mTid.load();
  }

 private:
  int mDoneFd;
  LPTHREAD_START_ROUTINE mStart;
  LPVOID mParameter;
  std::atomic<DWORD> mExitCode{STILL_ACTIVE};
  std::atomic<pid_t> mTid{0};
};

// The thread owns a reference to its object, so the handle may close before it ends.
void* ThreadMain(void* aStart) {
  auto* start = static_cast<std::shared_ptr<CreatedThread>*>(aStart);
  std::shared_ptr<CreatedThread> thread = std::move(*start);
  delete start;
  winpal::EnsureCrashSignalStack();
  thread->Run();
  return nullptr;
}

}  // namespace

extern "C" {

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T aStackSize, LPTHREAD_START_ROUTINE aStart,
                    LPVOID aParameter, DWORD aCreationFlags, LPDWORD aThreadId) {
  if (FailIfInjected("CreateThread")) return nullptr;
  if (aCreationFlags & CREATE_SUSPENDED) {
    SetError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (!aStart || (aCreationFlags & ~STACK_SIZE_PARAM_IS_A_RESERVATION)) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int doneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (doneFd < 0) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto thread = std::make_shared<CreatedThread>(doneFd, aStart, aParameter);
  HANDLE handle = InsertHandle(thread);
  if (!handle) return nullptr;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (aStackSize) {
    size_t minimum = size_t(PTHREAD_STACK_MIN);
    size_t size = aStackSize < minimum ? minimum : aStackSize;
    pthread_attr_setstacksize(&attributes, size);
  }
  auto* start = new std::shared_ptr<CreatedThread>(thread);
  pthread_t id;
  int error = pthread_create(&id, &attributes, ThreadMain, start);
  pthread_attr_destroy(&attributes);
  if (error) {
    delete start;
    CloseHandleEntry(handle);
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (aThreadId) *aThreadId = static_cast<DWORD>(thread->WaitForTid());
  return handle;
}

BOOL GetExitCodeThread(HANDLE aThread, LPDWORD aExitCode) {
  HandleObjectRef object = LookupHandle(aThread);
  auto* thread = dynamic_cast<CreatedThread*>(object.get());
  if (!thread || !aExitCode) {
    SetError(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *aExitCode = thread->ExitCode();
  return TRUE;
}

void Sleep(DWORD aMilliseconds) {
  if (aMilliseconds == 0) {
    sched_yield();
    return;
  }
  if (aMilliseconds == INFINITE) {
    for (;;) pause();
  }
  timespec remaining{time_t(aMilliseconds / 1000), long(aMilliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // extern "C"
