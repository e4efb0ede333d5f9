/*
 * Wraps the Win32 calls for thread-local slots, threads and events. A new thread gets the
 * delegate's address as its parameter and runs ThreadMain on it, so the delegate must outlive the
 * thread's use of it. Joining a thread also closes its handle, so a handle can be joined only
 * once. Failing to get a slot or an event is logged as fatal, since the later calls rely on it.
 */
#include "ipc/duvurova/src/base/ThreadPrimitives.h"

#include "ipc/duvurova/src/base/BaseLogMessage.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/kernel32_sync.h"
#include "platform/win/kernel32_threads.h"

namespace base {

void ThreadLocalSlot::AllocateSlot() {
  mIndex = TlsAlloc();
  if (mIndex == TLS_OUT_OF_INDEXES) {
    DUVUROVA_LOG(kFatal);
  }
}

void ThreadLocalSlot::FreeSlot() {
  if (!TlsFree(mIndex)) {
    DUVUROVA_LOG(kError) << "Failed to deallocate tls slot with TlsFree().";
  }
}

// Null on a thread that has not set a value yet.
void* ThreadLocalSlot::GetValue() const { return TlsGetValue(mIndex); }

void ThreadLocalSlot::SetValue(void* aValue) {
  if (!TlsSetValue(mIndex, aValue)) {
    DUVUROVA_LOG(kFatal) << "Failed to TlsSetValue().";
  }
}

namespace {

DWORD ThreadFunc(LPVOID aParameter) {
  static_cast<PlatformThread::Delegate*>(aParameter)->ThreadMain();
  return 0;
}

}  // namespace

DWORD PlatformThread::CurrentId() { return GetCurrentThreadId(); }

bool PlatformThread::Create(size_t aStackSize, Delegate* aDelegate, HANDLE* aOutHandle) {
  // With the flag the size is the reserved address space; without it, it would be the amount
  // committed at the start.
  const DWORD flags = aStackSize ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
  HANDLE handle = CreateThread(nullptr, aStackSize, ThreadFunc, aDelegate, flags, nullptr);
  *aOutHandle = handle;
  return handle != nullptr;
}

void PlatformThread::Join(HANDLE aHandle) {
  (void)WaitForSingleObject(aHandle, INFINITE);  // an infinite wait on a thread only ends with it
  CloseHandle(aHandle);
}

void PlatformThread::SetName(const char* aName) { halvane::NameCallingThread(aName); }

WaitableEvent::WaitableEvent(ResetPolicy aReset, InitialState aInitial)
    : mEvent(CreateEventW(nullptr, aReset == ResetPolicy::kManual,
                          aInitial == InitialState::kSignaled, nullptr)) {
  if (!mEvent) {
    DUVUROVA_LOG(kFatal);
  }
}

WaitableEvent::~WaitableEvent() { CloseHandle(mEvent); }

void WaitableEvent::Signal() { SetEvent(mEvent); }

bool WaitableEvent::Wait() { return WaitForSingleObject(mEvent, INFINITE) == WAIT_OBJECT_0; }

bool WaitableEvent::TimedWait(TimeDelta aDelta) {
  const int64_t ms = aDelta.InMillisecondsRoundedUp();
  // INFINITE is 0xFFFFFFFF, so 4294967295 ms or more is cut to 4294967294 and a long timeout does
  // not turn into an endless wait; zero or less only polls.
  const DWORD timeout = ms <= 0 ? 0 : (ms >= int64_t(INFINITE) ? INFINITE - 1 : DWORD(ms));
  const DWORD result = WaitForSingleObject(mEvent, timeout);
  switch (result) {
    case WAIT_OBJECT_0:
      // On an automatic event the successful wait has also reset it.
      return true;
    case WAIT_TIMEOUT:
      return false;
    default:
      DUVUROVA_LOG(kError) << "WaitForSingleObject failed";
      return false;
  }
}

}  // namespace base
