/*
 * Extends the wrapping 32-bit timer to 64-bit ticks, and makes wall-clock time from a saved pair
 * of tick and system readings plus the ticks elapsed since. Time::Now calls TimeTicks::Now while
 * holding its own lock, so the wall-clock lock is taken before the tick lock.
 */
#include "ipc/duvurova/src/base/Time.h"

#include <mutex>

#include "platform/win/kernel32_files.h"
#include "platform/win/winmm.h"

namespace base {

int64_t TimeDelta::InMillisecondsRoundedUp() const {
  const int64_t ms = mUs / 1000;
  // Division already rounds a negative value up, so just a positive remainder adds one: 1001 gives
  // 2, -1500 gives -1.
  return (mUs % 1000 > 0) ? ms + 1 : ms;
}

namespace {

constexpr int64_t kRolloverUs = 4294967296000LL;  // 2^32 ms

struct TickState {
  std::mutex mLock;
  DWORD mLast = 0;      // guarded by mLock
  int64_t mRollover = 0;  // guarded by mLock
};

TickState& Ticks() {
  static TickState sState;
  return sState;
}

}  // namespace

TimeTicks TimeTicks::Now() {
  TickState& state = Ticks();
  std::lock_guard<std::mutex> guard(state.mLock);
  // Read under the lock: a reading taken before it could be older than mLast and pass for a wrap.
  const DWORD now = timeGetTime();
  if (now < state.mLast) {
    state.mRollover += kRolloverUs;
  }
  state.mLast = now;
  return TimeTicks(state.mRollover + int64_t(now) * 1000);
}

namespace {

struct WallClock {
  std::mutex mLock;
  bool mInitialised = false;  // guarded by mLock
  TimeTicks mTicks;           // guarded by mLock
  int64_t mSystemUs = 0;      // guarded by mLock
};

int64_t SystemTimeUs() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // FILETIME counts units of 100 ns, ten to a microsecond.
  return int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10;
}

}  // namespace

Time Time::Now() {
  static WallClock sClock;
  std::lock_guard<std::mutex> guard(sClock.mLock);
  if (!sClock.mInitialised) {
    sClock.mTicks = TimeTicks::Now();
    sClock.mSystemUs = SystemTimeUs();
    sClock.mInitialised = true;
  }
  TimeDelta elapsed = TimeTicks::Now() - sClock.mTicks;
  if (elapsed > TimeDelta::FromMilliseconds(60000)) {
    sClock.mTicks = TimeTicks::Now();
    sClock.mSystemUs = SystemTimeUs();
    elapsed = TimeTicks::Now() - sClock.mTicks;
  }
  return Time(sClock.mSystemUs + elapsed.InMicroseconds());
}

double Time::ToUnixSecondsDouble() const {
  if (is_null()) {
    return 0.0;
  }
  return double(mUs - kUnixEpochUs) / 1000000.0;
}

}  // namespace base
