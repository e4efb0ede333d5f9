// Semaphores over eventfd: counts, waits, releases past the maximum, handle information and the
// semaphore query.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win/kernel32.h"
#include "platform/win/ntdll.h"

namespace {

// Checks the counting semaphore calls from one thread, between threads and through the native
// query. No test shares a semaphore with another, so the tests can run in any order. Waits with a
// zero timeout serve as probes: they take a count if one is left and otherwise report a timeout,
// which shows the state of the count without blocking.
TEST(Semaphores, EachWaitTakesOneCount) {
  HANDLE semaphore = CreateSemaphoreW(nullptr, 2, 10, nullptr);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), DWORD(WAIT_TIMEOUT));
  LONG previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 3, &previous));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), DWORD(WAIT_TIMEOUT));
  // The count is 0 again and the maximum is 10, so adding 11 is refused.
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 11, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_TOO_MANY_POSTS));
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  CloseHandle(semaphore);
}

TEST(Semaphores, CreationRules) {
  EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 1, u"named"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
  // The initial count 2 lies above the maximum 1. The case after it fails because the maximum
  // itself is 0.
  EXPECT_EQ(CreateSemaphoreW(nullptr, 2, 1, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 0, nullptr), nullptr);
}

TEST(Semaphores, SignalsFromOtherThreadsWakeWaiters) {
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
  ASSERT_NE(semaphore, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  // The count starts at 0, so a waiter can pass only after a release. The lambdas hold the locals
  // by reference, so the threads must be joined before this scope ends.
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(semaphore, INFINITE) == WAIT_OBJECT_0) ++woken;
    });
  }
  // The duplicate is a second handle to the same semaphore, so releases through it must wake
  // threads that wait on the first handle.
  HANDLE duplicate = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), semaphore, GetCurrentProcess(), &duplicate, 0,
                              FALSE, DUPLICATE_SAME_ACCESS));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ReleaseSemaphore(duplicate, 1, nullptr));
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 4);
  // Four releases were used up by four waits, so no count is left.
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), DWORD(WAIT_TIMEOUT));
  CloseHandle(duplicate);
  CloseHandle(semaphore);
}

TEST(Semaphores, HandleInformationAndTheTypeQuery) {
  HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 5, nullptr);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Starts non-zero so that the 0 below proves the call wrote the flags.
  DWORD flags = 7;
  ASSERT_TRUE(GetHandleInformation(semaphore, &flags));
  EXPECT_EQ(flags, 0u);
  auto query = reinterpret_cast<NtQuerySemaphoreFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(u"ntdll.dll"), "NtQuerySemaphore")));
  ASSERT_NE(query, nullptr);
  SEMAPHORE_BASIC_INFORMATION info{};
  ASSERT_EQ(query(semaphore, SemaphoreBasicInformation, &info, sizeof(info), nullptr), 0);
  EXPECT_EQ(info.MaximumCount, 5);
  // The event is a live handle of another kind, so the query reports a type mismatch; the closed
  // semaphore further down gives an invalid handle instead.
  EXPECT_EQ(query(event, SemaphoreBasicInformation, &info, sizeof(info), nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  CloseHandle(semaphore);
  EXPECT_FALSE(GetHandleInformation(semaphore, &flags));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(query(semaphore, SemaphoreBasicInformation, &info, sizeof(info), nullptr),
            STATUS_INVALID_HANDLE);
  CloseHandle(event);
}

}  // namespace
