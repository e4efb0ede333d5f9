// The time base of the message loop and its pumps. TimeTicks counts microseconds of a monotonic
// clock built on the 32-bit multimedia timer with a roll-over total, so it keeps increasing across
// the timer's wrap as long as it is read at least once per wrap period (about 49.7 days); 0 means
// "none". Time counts microseconds since 1 January 1601. Both are plain values, usable anywhere.
#ifndef IPC_DUVUROVA_SRC_BASE_TIME_H_
#define IPC_DUVUROVA_SRC_BASE_TIME_H_

#include <stdint.h>

namespace base {

// A difference of two times, in microseconds.
class TimeDelta {
 public:
  constexpr TimeDelta() = default;
  static constexpr TimeDelta FromMicroseconds(int64_t aUs) { return TimeDelta(aUs); }
  static constexpr TimeDelta FromMilliseconds(int64_t aMs) { return TimeDelta(aMs * 1000); }

  constexpr int64_t InMicroseconds() const { return mUs; }
  // Truncated towards zero.
  constexpr int64_t InMilliseconds() const { return mUs / 1000; }
  constexpr double InMillisecondsF() const { return double(mUs) / 1000.0; }
  // Rounded up, so that a wait never ends before the time it waits for.
  int64_t InMillisecondsRoundedUp() const;

  constexpr bool operator<(TimeDelta aOther) const { return mUs < aOther.mUs; }
  constexpr bool operator<=(TimeDelta aOther) const { return mUs <= aOther.mUs; }
  constexpr bool operator>(TimeDelta aOther) const { return mUs > aOther.mUs; }
  constexpr bool operator==(const TimeDelta&) const = default;

 private:
  constexpr explicit TimeDelta(int64_t aUs) : mUs(aUs) {}
  int64_t mUs = 0;
};

class TimeTicks {
 public:
  constexpr TimeTicks() = default;
  static constexpr TimeTicks FromMicroseconds(int64_t aUs) { return TimeTicks(aUs); }
  // Under a process-wide lock: the multimedia timer plus 2^32 ms for every wrap seen.
  static TimeTicks Now();

  constexpr bool is_null() const { return mUs == 0; }
  constexpr int64_t ToMicroseconds() const { return mUs; }

  constexpr TimeDelta operator-(TimeTicks aOther) const {
    return TimeDelta::FromMicroseconds(mUs - aOther.mUs);
  }
  constexpr TimeTicks operator+(TimeDelta aDelta) const {
    return TimeTicks(mUs + aDelta.InMicroseconds());
  }
  constexpr bool operator<(TimeTicks aOther) const { return mUs < aOther.mUs; }
  constexpr bool operator<=(TimeTicks aOther) const { return mUs <= aOther.mUs; }
  constexpr bool operator>(TimeTicks aOther) const { return mUs > aOther.mUs; }
  constexpr bool operator>=(TimeTicks aOther) const { return mUs >= aOther.mUs; }
  constexpr bool operator==(const TimeTicks&) const = default;

 private:
  constexpr explicit TimeTicks(int64_t aUs) : mUs(aUs) {}
  int64_t mUs = 0;
};

class Time {
 public:
  static constexpr int64_t kUnixEpochUs = 11644473600000000LL;  // 1970 in 1601-based µs

  constexpr Time() = default;
  static constexpr Time FromMicroseconds(int64_t aUs) { return Time(aUs); }
  // The system time, advanced by TimeTicks between re-syncs (at most a minute apart).
  static Time Now();

  constexpr bool is_null() const { return mUs == 0; }
  constexpr int64_t ToMicroseconds() const { return mUs; }
  // Seconds since 1 January 1970; a null time gives 0.
  double ToUnixSecondsDouble() const;

 private:
  constexpr explicit Time(int64_t aUs) : mUs(aUs) {}
  int64_t mUs = 0;
};

}  // namespace base

#endif  // IPC_DUVUROVA_SRC_BASE_TIME_H_
