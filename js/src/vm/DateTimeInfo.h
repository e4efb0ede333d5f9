// The time-zone state behind local time: the offset of local time from UTC at an instant taken
// as UTC or as local time, its daylight-saving part, and the zone's identifier and long display
// names. Three range caches stand in front of the time-zone library, so that nearby times are
// answered without asking it.
//
// One process-wide default instance follows the host zone; every use of it holds its mutex (see
// AutoLockDefaultDateTimeInfo). A realm with a time-zone override has its own instance, used on
// the realm's thread without the lock.
#ifndef JS_SRC_VM_DATETIMEINFO_H_
#define JS_SRC_VM_DATETIMEINFO_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "js/src/vm/CompactLocale.h"
#include "js/src/vm/EngineVector.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::intl {
class TimeZone;
}

namespace js {

// A counted, NUL-terminated string shared between its holders (a realm's overrides).
class SharedCString {
 public:
  // Null when the copy cannot be allocated; the count starts at 1.
  static SharedCString* Create(const char* aChars);
  void AddRef() { mRefCount.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  const char* chars() const { return mChars; }

 private:
  SharedCString() = default;
  std::atomic<uint64_t> mRefCount{1};
  char* mChars = nullptr;
};

// Intervals grow by 30 days at a time, within the time range of dates (in seconds).
inline constexpr int64_t kRangeExpansionSeconds = 2592000;
inline constexpr int64_t kMinTimeSeconds = -8640000000000;
inline constexpr int64_t kMaxTimeSeconds = 8640000000000;

// Two intervals (in seconds) over which an offset is known not to change: the current one and the
// one before it, which serves code that alternates between two distant times.
struct RangeCache {
  // The first lookup of any time after a reset starts a fresh one-point interval.
  void reset();
  // The offset at aSeconds, asking aCompute(seconds) only when the intervals do not know it.
  template <typename Compute>
  int32_t lookup(int64_t aSeconds, Compute&& aCompute);

  int64_t start;
  int64_t end;
  int64_t oldStart;
  int64_t oldEnd;
  int32_t offset;
  int32_t oldOffset;
};

template <typename Compute>
int32_t RangeCache::lookup(int64_t aSeconds, Compute&& aCompute) {
  const int64_t t = aSeconds;
  if (start <= t && t <= end) return offset;
  if (oldStart <= t && t <= oldEnd) return oldOffset;
  oldStart = start;
  oldEnd = end;
  oldOffset = offset;
  if (t < start) {
    int64_t newStart = start - kRangeExpansionSeconds;
    if (newStart < kMinTimeSeconds) newStart = kMinTimeSeconds;
    if (newStart > t) {
      start = end = t;
      offset = aCompute(t);
      return offset;
    }
    int32_t s = aCompute(newStart);
    if (s == offset) {
      start = newStart;
      return offset;
    }
    int32_t o = aCompute(t);
    offset = o;
    if (o == s) {
      start = newStart;
      end = t;
    } else {
      start = t;
    }
    return o;
  }
  // A fresh cache has start and end at the lowest value: every time lands here, as a new point.
  int64_t newEnd = end + kRangeExpansionSeconds;
  if (newEnd > kMaxTimeSeconds) newEnd = kMaxTimeSeconds;
  if (newEnd < t) {
    start = end = t;
    offset = aCompute(t);
    return offset;
  }
  int32_t e = aCompute(newEnd);
  if (e == offset) {
    end = newEnd;
    return offset;
  }
  int32_t o = aCompute(t);
  offset = o;
  if (o == e) {
    start = t;
    end = newEnd;
  } else {
    end = t;
  }
  return o;
}

class DateTimeInfo {
 public:
  enum class Status : uint8_t { Valid = 0, NeedsUpdate = 1, UpdateIfChanged = 2 };
  enum class TimeKind : bool { Utc, Local };

  // The first generation of a per-realm instance's offset key.
  static constexpr int32_t kFirstOverrideKey = 86400;

  // A per-realm instance following aOverride (a reference is taken).
  explicit DateTimeInfo(SharedCString* aOverride);
  ~DateTimeInfo();
  DateTimeInfo(const DateTimeInfo&) = delete;
  DateTimeInfo& operator=(const DateTimeInfo&) = delete;

  // Follows another override (per-realm instances only); the caller's reference is consumed.
  void setTimeZoneOverride(SharedCString* aOverride);
  // Re-reads the standard offset and, when needed, resets and re-selects the default zone
  // (default instance, under its lock).
  void updateTimeZone();

  int32_t dstOffsetMilliseconds(int64_t aUtcMilliseconds);
  int32_t offsetMilliseconds(int64_t aMilliseconds, TimeKind aKind);
  [[nodiscard]] bool appendTimeZoneDisplayName(EngineVector<char16_t>& aOut,
                                               int64_t aUtcMilliseconds,
                                               const CompactLocale& aLocale);
  [[nodiscard]] bool appendTimeZoneId(EngineVector<char>& aOut);
  // The zone, made on first use (never null).
  halvane::intl::TimeZone* timeZone();
  void resetState();

  Status status() const { return mTimeZoneStatus; }
  int32_t offsetKey() const { return mOffsetKey; }
  const RangeCache& dstRangeCache() const { return mDstRange; }
  const RangeCache& localRangeCache() const { return mLocalRange; }
  const RangeCache& utcRangeCache() const { return mUtcRange; }

  // The seconds a cache lookup uses for aMilliseconds: floored, then clamped into the range
  // (below it: one day above the smallest time).
  static int64_t ToSeconds(int64_t aMilliseconds);

 private:
  friend bool InitDateTimeState();
  friend struct DefaultDateTimeState;
  friend class AutoLockDefaultDateTimeInfo;
  friend void RequestTimeZoneResync(int aMode);
  friend void ForceTimeZoneReset();
  struct DefaultInstance {};
  explicit DateTimeInfo(DefaultInstance);
  void freeNames();

  Status mTimeZoneStatus = Status::NeedsUpdate;
  int32_t mOffsetKey = 0;
  RangeCache mDstRange;
  RangeCache mLocalRange;
  RangeCache mUtcRange;
  SharedCString* mTimeZoneOverride = nullptr;
  std::unique_ptr<halvane::intl::TimeZone> mTimeZone;
  char* mZoneId = nullptr;
  CompactLocale mNameLocale = CompactLocale::Und();
  char16_t* mStandardName = nullptr;
  char16_t* mDaylightName = nullptr;
};

// Makes the default instance (engine start-up); false when it cannot be allocated.
[[nodiscard]] bool InitDateTimeState();
void ShutdownDateTimeState();
// The host zone may have changed: mode 0 updates at next use only if the standard offset
// changed, mode 1 always.
void RequestTimeZoneResync(int aMode = 0);
// The next use drops every cache and re-selects the default zone.
void ForceTimeZoneReset();
// Makes the library's default zone the one TZ names when it is one of the names the C runtime
// and the library read alike, else the host's detected zone.
void SelectDefaultTimeZone();

// The default instance locked and brought up to date for the scope's lifetime. Starts the state
// on first use when the engine's start-up has not (programs that use dates without an engine).
class AutoLockDefaultDateTimeInfo {
 public:
  AutoLockDefaultDateTimeInfo();
  ~AutoLockDefaultDateTimeInfo();
  AutoLockDefaultDateTimeInfo(const AutoLockDefaultDateTimeInfo&) = delete;
  DateTimeInfo* operator->() const { return mInfo; }
  DateTimeInfo& get() const { return *mInfo; }

 private:
  halvane::detail::MutexImpl* mMutex;
  DateTimeInfo* mInfo;
};

// A copy of the default instance's offset key, read without the lock; kUnknownOffsetKey after a
// resync request.
constexpr int32_t kUnknownOffsetKey = INT32_MIN;
extern std::atomic<int32_t> CachedLocalOffsetKey;
// The offset key, refreshed under the lock when the copy is unknown.
int32_t LocalOffsetKey();

// The default instance's offsets for the Date built-ins (taking its lock).
int32_t LocalOffsetMilliseconds(int64_t aMilliseconds, DateTimeInfo::TimeKind aKind);
// The C runtime's abbreviation of the host zone at a UTC instant ("EST", "+0545" ...).
void LocalZoneAbbreviation(int64_t aUtcMilliseconds, char* aBuffer, size_t aSize);

}  // namespace js

#endif  // JS_SRC_VM_DATETIMEINFO_H_
