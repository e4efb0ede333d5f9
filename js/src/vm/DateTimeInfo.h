// The time-zone state behind local time: offsets from UTC for an instant taken as UTC or as
// local time, the standard (non-daylight) offset, and the reset when the system zone changes.
// One process-wide instance answers under its mutex; the offsets come from the C library's
// zone rules (the system tzdata for the zone named by TZ).
#ifndef JS_SRC_VM_DATETIMEINFO_H_
#define JS_SRC_VM_DATETIMEINFO_H_

#include <stdint.h>

#include <atomic>

#include "platform/hlvglue/Locks.h"

namespace js {

class DateTimeInfo {
 public:
  enum class Status : uint8_t { Valid = 0, NeedsUpdate = 1, UpdateIfChanged = 2 };
  enum class ResetMode { ResetEvenIfUnchanged, ResetIfStandardOffsetChanged };

  // The process-wide instance.
  static DateTimeInfo& Process();

  // Milliseconds to add to a UTC instant to get local time there (daylight saving included).
  int64_t offsetFromUtcMs(int64_t aUtcMs);
  // Milliseconds to subtract from a local time to get UTC. A local time that a transition skips
  // or repeats is read with the offset in effect before the transition.
  int64_t offsetFromLocalMs(int64_t aLocalMs);
  // The standard offset in seconds (the zone's offset without daylight saving, now).
  int32_t standardOffsetSeconds();
  // The zone's abbreviation at a UTC instant ("EST", "+0545" ...).
  void zoneName(int64_t aUtcMs, char* aBuffer, size_t aSize);

  // The system zone may have changed: the next query reads the zone again.
  void resetTimeZone(ResetMode aMode);

  Status status() const { return mStatus; }

 private:
  void updateIfNeeded();
  int64_t rawOffsetFromUtcMs(int64_t aUtcMs) const;

  halvane::detail::MutexImpl mMutex;
  Status mStatus = Status::NeedsUpdate;
  int32_t mStandardOffsetSeconds = 0;
};

// A copy of the process-wide standard offset in seconds, or kOffsetNotComputed after a reset;
// read without the lock by the local-field caches, written only under it.
constexpr int32_t kOffsetNotComputed = INT32_MIN;
extern std::atomic<int32_t> gProcessStandardOffset;

// The process-wide standard offset, refreshing the copy when a reset cleared it.
int32_t ProcessStandardOffsetSeconds();

// Tells the engine that the system time zone changed.
void ResetTimeZone(
    DateTimeInfo::ResetMode aMode = DateTimeInfo::ResetMode::ResetIfStandardOffsetChanged);

}  // namespace js

#endif  // JS_SRC_VM_DATETIMEINFO_H_
