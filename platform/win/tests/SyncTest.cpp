// Events, waitable timers and waits.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/kernel32.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the wall clock during a test cannot distort the measured
// delay. The cast cuts off fractions: 59.9 ms comes back as 59, which is one reason the tests
// compare against a bound a little below the requested delay.
int64_t ElapsedMs(Clock::time_point aStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - aStart).count();
}

// Waitable timers count in units of 100 ns, and a negative due time means "from now". One
// millisecond is 10 * 1000 units, so 60 ms becomes -600000. A positive value would be read as an
// absolute time instead.
LARGE_INTEGER RelativeDue(int64_t aMilliseconds) {
  LARGE_INTEGER due;
  due.QuadPart = -10 * 1000 * aMilliseconds;
  return due;
}

// An auto-reset event holds one signal and no count. The two SetEvent calls therefore satisfy one
// wait, and the 20 ms wait afterwards shows that the second call left nothing behind.
TEST(WinpalEvent, AutoResetReleasesOneWaitHoweverOftenSet) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(event));
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 20), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(event));
}

// Created signalled, so the first two polls succeed without any SetEvent. The second poll is the
// one that matters: it would time out if a wait consumed a manual-reset event. Only ResetEvent
// ends the signal.
TEST(WinpalEvent, ManualResetStaysSignalledUntilReset) {
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST(WinpalEvent, SetFromAnotherThreadWakesAnInfiniteWait) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // The 30 ms delay gives the main thread time to block first, so the test exercises waking a
  // sleeper and not just finding a signal already there. The handle is captured by value and must
  // stay open until the join.
  std::thread setter([event] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SetEvent(event);
  });
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  setter.join();
  CloseHandle(event);
}

TEST(WinpalEvent, NamedEventsAndInjectedFailuresFailAsWindowsDoes) {
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Global\\x"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  // The fault fails one call with the given code and is then used up: the next create returns null
  // with ERROR_NOT_ENOUGH_MEMORY, and the one after it succeeds with the same arguments.
  winpal::InjectFault("CreateEventW", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_NE(event, nullptr);
  CloseHandle(event);
}

TEST(WinpalEvent, ANamedEventOfThisProcessIsOpenedAgainUntilItsLastHandleCloses) {
  HANDLE first = CreateEventA(nullptr, TRUE, FALSE, "WinpalNamedEvent");
  ASSERT_NE(first, nullptr);
  // Creating a named event succeeds whether or not the name exists, so the last error is the only
  // way to tell the cases apart: ERROR_SUCCESS for a new event, ERROR_ALREADY_EXISTS for an opened
  // one. It has to be read before another call can overwrite it.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  // The second create keeps the first one's mode and state and shares its signal.
  HANDLE second = CreateEventA(nullptr, FALSE, TRUE, "WinpalNamedEvent");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_NE(first, second);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(first));
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);  // manual reset, as first made
  // A different name must give a separate event. The first one is still signalled here, so a poll
  // that times out proves that the two do not share state.
  HANDLE other = CreateEventA(nullptr, TRUE, FALSE, "WinpalOtherEvent");
  EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT);
  CloseHandle(other);
  CloseHandle(first);
  CloseHandle(second);
  // Once every handle is closed the name makes a new event.
  HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, "WinpalNamedEvent");
  // The old event was manual-reset and was left signalled. A clean last error together with an
  // unsignalled state shows that this is a new object and not the old one found again.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  CloseHandle(fresh);
  HANDLE unnamed = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(unnamed, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(unnamed, 0), WAIT_TIMEOUT);
  CloseHandle(unnamed);
}

TEST(WinpalTimer, RelativeDueTimeSignalsAfterItAndAutoResetConsumes) {
  // Without the manual-reset flag this call makes a synchronization timer, which behaves like an
  // auto-reset event: one wait takes the signal.
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                        TIMER_ALL_ACCESS);
  ASSERT_NE(timer, nullptr);
  LARGE_INTEGER due = RelativeDue(60);
  // The clock is read before the timer is set, so the measured span covers the whole delay. The
  // check allows 5 ms below the requested 60 and sets no upper limit, because a busy machine may
  // wake the waiter late.
  auto start = Clock::now();
  ASSERT_TRUE(SetWaitableTimerEx(timer, &due, 0, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(timer, 5000), WAIT_OBJECT_0);
  EXPECT_GE(ElapsedMs(start), 55);
  // A synchronization timer is consumed by the wait it satisfied.
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
  CloseHandle(timer);
}

TEST(WinpalTimer, ManualResetTimerStaysSignalledAcrossCancel) {
  HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  ASSERT_NE(timer, nullptr);
  LARGE_INTEGER due = RelativeDue(1);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
  // Cancelling stops a pending due time but leaves the signal state as it is. Here the timer has
  // already expired, so it stays signalled after the cancel.
  ASSERT_TRUE(CancelWaitableTimer(timer));
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
  // Setting it again unsignals it until the new due time.
  due = RelativeDue(10000);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
  // The other side of the same rule: this time the timer is cancelled well before its 10 seconds
  // are up, so it was unsignalled and remains so.
  ASSERT_TRUE(CancelWaitableTimer(timer));
  EXPECT_EQ(WaitForSingleObject(timer, 20), WAIT_TIMEOUT);
  CloseHandle(timer);
}

TEST(WinpalTimer, AbsoluteDueTimesFollowTheWallClock) {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  // A FILETIME is a 64-bit count of 100 ns units split into two halves. The high half is widened
  // before the shift, since shifting a 32-bit value by 32 would be undefined.
  int64_t ticks = (static_cast<int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const struct {
    int64_t mOffsetMs;
    int64_t mMinimumMs;
  } cases[] = {{60, 50}, {-1000, 0}};
  for (const auto& c : cases) {
    HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = ticks + c.mOffsetMs * 10000;
    auto start = Clock::now();
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(timer, 5000), WAIT_OBJECT_0);
    EXPECT_GE(ElapsedMs(start), c.mMinimumMs);
    CloseHandle(timer);
  }
}

TEST(WinpalTimer, PeriodicTimerSignalsRepeatedly) {
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  LARGE_INTEGER due = RelativeDue(5);
  // The first signal comes after 5 ms and the next ones every 10 ms. The timer is auto-reset, so
  // each of the three waits below needs a signal of its own.
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 10, nullptr, nullptr, FALSE));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(timer, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(CancelWaitableTimer(timer));
  // A period may have ended between the last wait and the cancel, and cancelling does not clear
  // that signal. This poll removes it if it is there, so its result is ignored. The 50 ms wait
  // after it spans five periods and would catch a timer that was still running.
  WaitForSingleObject(timer, 0);
  EXPECT_EQ(WaitForSingleObject(timer, 50), WAIT_TIMEOUT);
  CloseHandle(timer);
}

// A null routine is accepted by the other timer tests; passing a real one must make the call fail
// instead of setting the timer and silently dropping the callback.
TEST(WinpalTimer, CompletionRoutinesAreRefused) {
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  LARGE_INTEGER due = RelativeDue(1);
  auto routine = [](LPVOID, DWORD, DWORD) {};
  EXPECT_FALSE(SetWaitableTimer(timer, &due, 0, routine, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  CloseHandle(timer);
}

TEST(WinpalWait, WaitAnyReturnsTheLowestSignalledIndexAndConsumesOnlyIt) {
  HANDLE events[3];
  for (HANDLE& event : events) event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Set in reverse order on purpose: index 1 is reported first although event 2 was signalled
  // earlier, so position in the array decides and not time. The second wait finds event 2 still
  // signalled, which shows that the first wait consumed only the event it reported.
  SetEvent(events[2]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 10), WAIT_TIMEOUT);
  for (HANDLE event : events) CloseHandle(event);
}

TEST(WinpalWait, TimerAndEventPairAsTheTimerThreadUsesThem) {
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pair[2] = {timer, event};
  LARGE_INTEGER due = RelativeDue(20);
  ASSERT_TRUE(SetWaitableTimerEx(timer, &due, 0, nullptr, nullptr, nullptr, 5));
  // Both waits are infinite, so the index is what is tested. The timer is entry 0 and the event
  // entry 1. Had the first wait not consumed the timer, the second would return index 0 again and
  // not reach the event.
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, INFINITE), WAIT_OBJECT_0);
  SetEvent(event);
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  CloseHandle(timer);
  CloseHandle(event);
}

TEST(WinpalWait, WaitAllNeedsEveryObject) {
  HANDLE events[2];
  for (HANDLE& event : events) event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetEvent(events[0]);
  // A wait for all that times out must not consume the objects that were ready. Event 0 is set
  // only once, so the next wait can succeed only if its signal survived this one. The last poll
  // then shows that success consumed both.
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 30), WAIT_TIMEOUT);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 0), WAIT_TIMEOUT);
  for (HANDLE event : events) CloseHandle(event);
}

TEST(WinpalWait, BadArgumentsFailWithTheWindowsErrors) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(closed);
  // Each row is one call to WaitForMultipleObjects. The last row is a valid wait that runs out of
  // time: a running process does not signal its own handle, and a timeout leaves the last error
  // untouched.
  const struct {
    const char* mName;
    DWORD mCount;
    HANDLE mHandle;
    DWORD mResult;
    DWORD mError;
  } cases[] = {
      {"closed handle", 1, closed, WAIT_FAILED, ERROR_INVALID_HANDLE},
      {"no handles", 0, event, WAIT_FAILED, ERROR_INVALID_PARAMETER},
      {"too many", MAXIMUM_WAIT_OBJECTS + 1, event, WAIT_FAILED, ERROR_INVALID_PARAMETER},
      {"current process never signals", 1, GetCurrentProcess(), WAIT_TIMEOUT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mName);
    // At least one element is kept even for a count of zero, so that the zero count is what gets
    // refused and not a null array. Larger counts repeat the same handle.
    std::vector<HANDLE> handles(c.mCount ? c.mCount : 1, c.mHandle);
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.mCount, handles.data(), FALSE, 10), c.mResult);
    EXPECT_EQ(GetLastError(), c.mError);
  }
  CloseHandle(event);
}

TEST(WinpalMemoryNotification, ReportsTheSameStateAsAWait) {
  HANDLE low = CreateMemoryResourceNotification(LowMemoryResourceNotification);
  ASSERT_NE(low, nullptr);
  BOOL state = TRUE;
  ASSERT_TRUE(QueryMemoryResourceNotification(low, &state));
  EXPECT_EQ(WaitForSingleObject(low, 0), state ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
  // A level, not an event: waiting does not change it.
  BOOL again = !state;
  ASSERT_TRUE(QueryMemoryResourceNotification(low, &again));
  EXPECT_EQ(again, state);
  EXPECT_EQ(CreateMemoryResourceNotification(static_cast<MEMORY_RESOURCE_NOTIFICATION_TYPE>(7)),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(low);
}

}  // namespace
