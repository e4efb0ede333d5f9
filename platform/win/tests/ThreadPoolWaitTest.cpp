// Thread-pool waits: CreateThreadpoolWait and RegisterWaitForSingleObject.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/win/core/Handles.h"
#include "platform/win/kernel32.h"

namespace {

using namespace std::chrono_literals;

// Polls a condition for up to two seconds.
template <class F>
bool Eventually(F aCondition) {
  // 400 rounds of 5 ms make the two seconds. The condition is tried once more after the last
  // sleep, so a change during that sleep still counts.
  for (int i = 0; i < 400; ++i) {
    if (aCondition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return aCondition();
}

// Shared between a test and the pool thread running its callback, hence the atomics. mSleepMs is a
// plain int and must be set before the wait is armed. The object lives on the test's stack, so a
// test has to drain its callbacks before returning.
struct PoolState {
  std::atomic<int> mCalls{0};
  std::atomic<int> mTimeouts{0};
  std::atomic<bool> mInside{false};
  std::atomic<bool> mFinished{false};
  int mSleepMs = 0;
};

void CALLBACK CountingCallback(PTP_CALLBACK_INSTANCE, PVOID aContext, PTP_WAIT,
                               TP_WAIT_RESULT aResult) {
  auto* state = static_cast<PoolState*>(aContext);
  state->mInside = true;
  if (state->mSleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(state->mSleepMs));
  // The order of these writes matters: timeouts are counted before calls, so a test that has seen
  // mCalls change can rely on mTimeouts. mFinished comes last and marks the end of the work.
  if (aResult == WAIT_TIMEOUT) ++state->mTimeouts;
  ++state->mCalls;
  state->mFinished = true;
}

TEST(WinpalThreadpoolWait, SignalledHandleDispatchesOncePerArming) {
  PoolState state;
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  PTP_WAIT wait = CreateThreadpoolWait(CountingCallback, &state, nullptr);
  ASSERT_NE(wait, nullptr);
  // Arming covers a single dispatch. The event was created signalled, so the callback is queued
  // without any SetEvent.
  SetThreadpoolWait(wait, event, nullptr);
  EXPECT_TRUE(Eventually([&] { return state.mCalls == 1; }));
  // The wait consumed the auto-reset event; a new signal without re-arming runs nothing.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  SetEvent(event);
  // Nothing can signal that a callback did not happen, so the test leaves 50 ms in which a wrong
  // one would show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state.mCalls, 1);
  // The event is still signalled from the SetEvent above, so arming again is enough to run the
  // second callback.
  SetThreadpoolWait(wait, event, nullptr);
  EXPECT_TRUE(Eventually([&] { return state.mCalls == 2; }));
  // Drops callbacks that have not started and waits for a running one. This has to come before the
  // wait is closed and before state goes out of scope.
  WaitForThreadpoolWaitCallbacks(wait, TRUE);
  CloseThreadpoolWait(wait);
  CloseHandle(event);
}

TEST(WinpalThreadpoolWait, StopAndWaitReturnsOnlyAfterARunningCallbackEnds) {
  PoolState state;
  state.mSleepMs = 150;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  PTP_WAIT wait = CreateThreadpoolWait(CountingCallback, &state, nullptr);
  SetThreadpoolWait(wait, event, nullptr);
  SetEvent(event);
  // Makes sure the callback has begun before the wait is disarmed. It then sleeps for 150 ms, so
  // the calls below normally meet it halfway, and mFinished being set shows that the drain did not
  // return early.
  ASSERT_TRUE(Eventually([&] { return state.mInside.load(); }));
  SetThreadpoolWait(wait, nullptr, nullptr);
  WaitForThreadpoolWaitCallbacks(wait, TRUE);
  EXPECT_TRUE(state.mFinished);
  CloseThreadpoolWait(wait);
  CloseHandle(event);
}

TEST(WinpalThreadpoolWait, DisarmedWaitRunsNothing) {
  PoolState state;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  PTP_WAIT wait = CreateThreadpoolWait(CountingCallback, &state, nullptr);
  SetThreadpoolWait(wait, event, nullptr);
  // A null handle disarms the wait. The event is manual-reset and stays signalled once set, so a
  // wait that was still armed would be certain to see it.
  SetThreadpoolWait(wait, nullptr, nullptr);
  SetEvent(event);
  std::this_thread::sleep_for(50ms);
  WaitForThreadpoolWaitCallbacks(wait, TRUE);
  EXPECT_EQ(state.mCalls, 0);
  CloseThreadpoolWait(wait);
  CloseHandle(event);
}

TEST(WinpalThreadpoolWait, TimeoutGivesWaitTimeout) {
  PoolState state;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  PTP_WAIT wait = CreateThreadpoolWait(CountingCallback, &state, nullptr);
  FILETIME timeout;
  int64_t relative = -10 * 1000 * 30;  // 30 ms
  // As with timers, a negative value is relative: 30 ms is -300000 units. Split into halves this
  // is 0xFFFB6C20 low and 0xFFFFFFFF high; losing the high half would turn it into a positive,
  // absolute time.
  timeout.dwLowDateTime = static_cast<DWORD>(relative);
  timeout.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(relative) >> 32);
  SetThreadpoolWait(wait, event, &timeout);
  EXPECT_TRUE(Eventually([&] { return state.mCalls == 1; }));
  EXPECT_EQ(state.mTimeouts, 1);
  WaitForThreadpoolWaitCallbacks(wait, TRUE);
  CloseThreadpoolWait(wait);
  CloseHandle(event);
}

TEST(WinpalThreadpoolWait, ProcessHandleSignalsWhenTheChildEnds) {
  PoolState state;
  std::u16string line = u"helper exit 0";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  std::string helper = WINPAL_PROCESS_HELPER;
  std::u16string application = u"C:";
  // Turns the POSIX path of the helper into a Windows one by adding a drive and swapping the
  // slashes: /a/b becomes C:\\a\\b.
  for (char c : helper) application.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  ASSERT_TRUE(CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &info));
  PTP_WAIT wait = CreateThreadpoolWait(CountingCallback, &state, nullptr);
  // It does not matter if the child has already ended by now, since a process handle stays
  // signalled after exit.
  SetThreadpoolWait(wait, info.hProcess, nullptr);
  EXPECT_TRUE(Eventually([&] { return state.mCalls == 1; }));
  EXPECT_EQ(state.mTimeouts, 0);
  WaitForThreadpoolWaitCallbacks(wait, TRUE);
  CloseThreadpoolWait(wait);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

// Used by one registration at a time. mWait is filled in by the registration and read by the
// callback, and mUnregisterInside must be chosen before registering, as neither is atomic.
struct RegisteredState {
  HANDLE mWait = nullptr;
  std::atomic<int> mCalls{0};
  std::atomic<int> mTimeouts{0};
  std::atomic<bool> mUnregisterFailedPending{false};
  bool mUnregisterInside = false;
};

void CALLBACK RegisteredCallback(PVOID aContext, BOOLEAN aTimedOut) {
  auto* state = static_cast<RegisteredState*>(aContext);
  if (aTimedOut) ++state->mTimeouts;
  if (state->mUnregisterInside) {
    // As the memory watcher does: unregister from inside the callback, without blocking.
    BOOL ok = UnregisterWait(state->mWait);
    // The last error is read straight after the failed call, before anything else can change it.
    // The result is stored before mCalls goes up, so a test that waits for the call count sees it.
    state->mUnregisterFailedPending = !ok && GetLastError() == ERROR_IO_PENDING;
  }
  ++state->mCalls;
}

TEST(WinpalRegisterWait, OnceRunsTheCallbackOnceAndUnregisterInsideGivesIoPending) {
  RegisteredState state;
  state.mUnregisterInside = true;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(RegisterWaitForSingleObject(&state.mWait, event, RegisteredCallback, &state, INFINITE,
                                          WT_EXECUTEONLYONCE));
  // Signalled only after the registration has returned, so mWait is already filled in when the
  // callback reads it. Unregistering there reports ERROR_IO_PENDING because the callback making
  // the call is itself still running.
  SetEvent(event);
  EXPECT_TRUE(Eventually([&] { return state.mCalls == 1; }));
  EXPECT_TRUE(state.mUnregisterFailedPending);
  EXPECT_EQ(state.mTimeouts, 0);
  // The event is signalled again to show that a once-only registration does not run a second time.
  SetEvent(event);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state.mCalls, 1);
  // The registration is gone: a second unregistration names nothing.
  EXPECT_FALSE(UnregisterWait(state.mWait));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(event);
}

TEST(WinpalRegisterWait, RepeatingRegistrationReportsTimeoutsUntilUnregistered) {
  RegisteredState state;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(RegisterWaitForSingleObject(&state.mWait, event, RegisteredCallback, &state, 10,
                                          WT_EXECUTEDEFAULT));
  // The event is never set, so the callbacks come from the 10 ms timeout alone. Seeing at least
  // two shows that the registration rearms itself.
  EXPECT_TRUE(Eventually([&] { return state.mTimeouts >= 2; }));
  // INVALID_HANDLE_VALUE makes the call block until running callbacks have ended. The count read
  // next is therefore final, and state can safely go out of scope.
  EXPECT_TRUE(UnregisterWaitEx(state.mWait, INVALID_HANDLE_VALUE));
  int calls = state.mCalls;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state.mCalls, calls);
  CloseHandle(event);
}

TEST(WinpalRegisterWait, UnregisteringLeavesNoHandleBehind) {
  // Taken before any handle is made, so the comparison at the end covers the registration as well
  // as both events.
  size_t before = winpal::LiveHandleCount();
  RegisteredState state;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(RegisterWaitForSingleObject(&state.mWait, event, RegisteredCallback, &state, INFINITE,
                                          WT_EXECUTEONLYONCE));
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The given event is signalled once the registration is finished with. No callback is running
  // here, so that has already happened when the call returns and a poll is enough.
  EXPECT_TRUE(UnregisterWaitEx(state.mWait, done));
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
  CloseHandle(done);
  CloseHandle(event);
  EXPECT_EQ(winpal::LiveHandleCount(), before);
}

TEST(WinpalRegisterWait, InvalidHandleIsRefused) {
  RegisteredState state;
  HANDLE wait = nullptr;
  EXPECT_FALSE(RegisterWaitForSingleObject(&wait, reinterpret_cast<HANDLE>(0x7770),
                                           RegisteredCallback, &state, INFINITE,
                                           WT_EXECUTEONLYONCE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
