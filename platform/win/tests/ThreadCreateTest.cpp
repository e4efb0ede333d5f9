// Threads made by CreateThread: they run, report their exit code, and signal their handle.
#include <gtest/gtest.h>

#include <atomic>

#include <errno.h>
#include <pthread.h>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/kernel32.h"
#include "platform/win/ucrt.h"

namespace {

// The stored 42 shows that the parameter arrived, and the returned 7 becomes the thread's exit
// code. The parameter has to point to a live atomic; the refusal test may pass null only because
// no thread starts there.
DWORD StoreAndReturn(LPVOID aParameter) {
  auto* value = static_cast<std::atomic<int>*>(aParameter);
  value->store(42);
  return 7;
}

TEST(WinpalCreateThread, RunsTheRoutineAndSignalsWhenItReturns) {
  std::atomic<int> value{0};
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, StoreAndReturn, &value, 0, &id);
  ASSERT_NE(thread, nullptr) << GetLastError();
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  // The thread writes to a variable on this stack, so the test has to see it end before going on.
  // Waiting first also makes the exit code final; read earlier, it could still be STILL_ACTIVE.
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(value.load(), 42);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  // A finished thread stays signalled for every waiter.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(thread));
}

// Keeps a thread alive for as long as a test needs it, checking the flag about once a millisecond.
// The flag must outlive the thread.
DWORD WaitForRelease(LPVOID aParameter) {
  auto* release = static_cast<std::atomic<bool>*>(aParameter);
  while (!release->load()) Sleep(1);
  return 0;
}

TEST(WinpalCreateThread, RunningThreadIsStillActiveAndOutlivesItsHandle) {
  std::atomic<bool> release{false};
  HANDLE thread = CreateThread(nullptr, 256 * 1024, WaitForRelease, &release,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(thread, nullptr);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  // While the thread runs, the query succeeds and returns the STILL_ACTIVE placeholder, so success
  // alone does not mean that the thread has ended.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  HANDLE second;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &second, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  // Closing a handle neither stops the thread nor affects the duplicate. The thread is released
  // only after this, so the wait on the second handle proves that the object survived the loss of
  // the first one.
  EXPECT_TRUE(CloseHandle(thread));
  release.store(true);
  EXPECT_EQ(WaitForSingleObject(second, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(second));
}

TEST(WinpalCreateThread, RefusesWhatItCannotDo) {
  EXPECT_EQ(CreateThread(nullptr, 0, StoreAndReturn, nullptr, CREATE_SUSPENDED, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DWORD code;
  // A valid handle of the wrong kind is refused just like a handle that does not exist.
  EXPECT_FALSE(GetExitCodeThread(GetCurrentProcess(), &code));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace

namespace {

unsigned RecordThreadName(void* aParameter) {
  auto* name = static_cast<char*>(aParameter);
  // The name is set from inside the thread and read back through pthreads. Linux keeps 15 bytes
  // and a terminator, so the text is cut after "JS Helper with " including the last space, and the
  // call still reports S_OK.
  EXPECT_EQ(SetThreadDescription(GetCurrentThread(), u"JS Helper with a long name"), S_OK);
  pthread_getname_np(pthread_self(), name, 32);
  return 5;
}

TEST(WinpalBeginThreadEx, StartsARuntimeThreadThatCanNameItself) {
  char name[32] = {};
  unsigned id = 0;
  uintptr_t thread = _beginthreadex(nullptr, 256 * 1024, RecordThreadName, name,
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
  ASSERT_NE(thread, 0u);
  EXPECT_NE(id, 0u);
  HANDLE handle = reinterpret_cast<HANDLE>(thread);
  // The name buffer is on this stack and is filled by the thread, so it may be read only after
  // this wait.
  ASSERT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(handle, &code));
  EXPECT_EQ(code, 5u);
  EXPECT_STREQ(name, "JS Helper with ");
  EXPECT_TRUE(CloseHandle(handle));

  // SetThreadDescription returns its error as an HRESULT, so the checks look at the return value
  // and not at GetLastError.
  EXPECT_EQ(SetThreadDescription(GetCurrentThread(), nullptr), E_INVALIDARG);
  EXPECT_EQ(SetThreadDescription(handle, u"x"), E_NOTIMPL);
}

TEST(WinpalBeginThreadEx, FailuresSetErrno) {
  // A successful call need not clear errno, so it is zeroed before each attempt to make sure the
  // value seen comes from that attempt.
  errno = 0;
  EXPECT_EQ(_beginthreadex(nullptr, 0, RecordThreadName, nullptr, 0x4 /* CREATE_SUSPENDED */,
                           nullptr),
            0u);
  EXPECT_EQ(errno, EINVAL);
  // The fault is registered under CreateThread but hits _beginthreadex, so the runtime call goes
  // through the same creation point. Its Windows error reaches the caller as EAGAIN, while the
  // unsupported flag above gives EINVAL.
  winpal::InjectFault("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
  errno = 0;
  EXPECT_EQ(_beginthreadex(nullptr, 0, RecordThreadName, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
