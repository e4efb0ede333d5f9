/*
 * Answers offset and zone-name questions by placing lazily built, cached results in front of the
 * time-zone library. A query clamps its time to seconds, tries a range cache and reaches the
 * library's zone object only on a miss. The default instance sits beside its mutex in one heap
 * block behind an atomic pointer. Resync requests merely mark it stale and clear the published
 * offset key, and the next AutoLockDefaultDateTimeInfo does the actual update while holding the
 * mutex. Instances with an override skip that path and change zone through setTimeZoneOverride.
 */
#include "js/src/vm/DateTimeInfo.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>
#include <string>

#include "intl/components/TimeZone.h"
#include "js/src/vm/EngineMalloc.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

std::atomic<int32_t> CachedLocalOffsetKey{kUnknownOffsetKey};

// The mutex and the default instance, allocated together.
struct DefaultDateTimeState {
  halvane::detail::MutexImpl mutex;
  DateTimeInfo info{DateTimeInfo::DefaultInstance{}};
};

namespace {

// Null before the first initialisation and again after shutdown; whoever swaps a state in or out
// decides who frees it.
std::atomic<DefaultDateTimeState*> gDefaultState{nullptr};

// Division rounding toward negative infinity, so times before 1970 land in the right second: -1 /
// 1000 truncates to 0 with remainder -1 and opposite signs, giving -1, while -2000 / 1000 is exact
// and stays -2.
int64_t FloorDiv(int64_t aNum, int64_t aDen) {
  int64_t q = aNum / aDen;
  return (aNum % aDen != 0 && (aNum < 0) != (aDen < 0)) ? q - 1 : q;
}

char* CopyChars(const char* aChars, size_t aLength) {
  auto* copy = static_cast<char*>(js_malloc(aLength + 1));
  if (!copy) return nullptr;
  memcpy(copy, aChars, aLength);
  copy[aLength] = '\0';
  return copy;
}

const char* OverrideId(const SharedCString* aOverride) {
  return aOverride && aOverride->chars() ? aOverride->chars() : "";
}

// The local standard offset in seconds, from the C runtime: local time now, read back as
// standard time when it is in daylight saving, against the same instant broken down as UTC.
int32_t ComputeLocalStandardOffset() {
  time_t now = time(nullptr);
  if (now == time_t(-1)) return 0;
  tzset();
  struct tm local;
  if (!localtime_r(&now, &local)) return 0;
  time_t standard = now;
  if (local.tm_isdst > 0) {
    local.tm_isdst = 0;
    standard = mktime(&local);
    if (standard == time_t(-1)) return 0;
  }
  struct tm utc;
  if (!gmtime_r(&standard, &utc)) return 0;
  int32_t localSeconds = local.tm_hour * 3600 + local.tm_min * 60;
  int32_t utcSeconds = utc.tm_hour * 3600 + utc.tm_min * 60;
  int32_t offset = localSeconds - utcSeconds;
  // The two clock readings can fall on different calendar days. Local 19:00 against UTC 00:00 of
  // the next day gives 68400 - 0, and subtracting 86400 leaves -18000; local 01:00 against UTC
  // 23:00 of the day before gives 3600 - 82800, and adding 86400 leaves 7200. Only inequality of
  // the days is tested, so a month boundary needs no special case.
  if (local.tm_mday != utc.tm_mday) offset += localSeconds < utcSeconds ? 86400 : -86400;
  return offset;
}

DefaultDateTimeState* DefaultState() {
  DefaultDateTimeState* state = gDefaultState.load(std::memory_order_acquire);
  if (state) return state;
  if (!InitDateTimeState()) CrashOnUnhandlableOOM("InitDateTimeState");
  // Loaded again because another thread may have installed its state first, in which case
  // InitDateTimeState discarded the one made here.
  return gDefaultState.load(std::memory_order_acquire);
}

}  // namespace

// ---- SharedCString ------------------------------------------------------------------------------

SharedCString* SharedCString::Create(const char* aChars) {
  void* memory = js_malloc(sizeof(SharedCString));
  if (!memory) return nullptr;
  auto* string = new (memory) SharedCString();
  string->mChars = CopyChars(aChars, strlen(aChars));
  if (!string->mChars) {
    string->~SharedCString();
    js_free(memory);
    return nullptr;
  }
  return string;
}

void SharedCString::Release() {
  // fetch_sub returns the count before the decrement, so 1 means this was the last holder. The
  // acquire-release order makes the other holders' accesses happen before the memory is freed.
  if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  js_free(mChars);
  this->~SharedCString();
  js_free(this);
}

// ---- RangeCache ---------------------------------------------------------------------------------

void RangeCache::reset() {
  // ToSeconds never yields INT64_MIN, so neither interval can match after a reset. Adding one
  // expansion step to it neither overflows nor reaches a real time, which makes the first lookup
  // start a new point instead of extending this one.
  start = end = oldStart = oldEnd = INT64_MIN;
  offset = oldOffset = 0;
}

// ---- DateTimeInfo -------------------------------------------------------------------------------

DateTimeInfo::DateTimeInfo(DefaultInstance) {
  mDstRange.reset();
  mLocalRange.reset();
  mUtcRange.reset();
}

DateTimeInfo::DateTimeInfo(SharedCString* aOverride)
    : mOffsetKey(kFirstOverrideKey), mTimeZoneOverride(aOverride) {
  // Takes this instance's own reference; the destructor or a later change of override gives it
  // back.
  if (mTimeZoneOverride) mTimeZoneOverride->AddRef();
  resetState();
}

DateTimeInfo::~DateTimeInfo() {
  freeNames();
  if (mTimeZoneOverride) mTimeZoneOverride->Release();
}

void DateTimeInfo::freeNames() {
  js_free(mZoneId);
  js_free(mStandardName);
  js_free(mDaylightName);
  mZoneId = nullptr;
  mStandardName = nullptr;
  mDaylightName = nullptr;
}

int64_t DateTimeInfo::ToSeconds(int64_t aMilliseconds) {
  int64_t seconds = FloorDiv(aMilliseconds, 1000);
  if (seconds < kMinTimeSeconds) return kMinTimeSeconds + 86400;
  if (seconds > kMaxTimeSeconds) return kMaxTimeSeconds;
  return seconds;
}

// Drops everything derived from the zone together, since a cached offset or name kept past a zone
// change would describe the old zone. The zone itself is rebuilt by the next timeZone() call.
void DateTimeInfo::resetState() {
  mDstRange.reset();
  mLocalRange.reset();
  mUtcRange.reset();
  mTimeZone.reset();
  freeNames();
}

halvane::intl::TimeZone* DateTimeInfo::timeZone() {
  if (!mTimeZone) {
    halvane::intl::ICUError error;
    if (mTimeZoneOverride) {
      mTimeZone = halvane::intl::TimeZone::TryCreate(
          std::string_view(OverrideId(mTimeZoneOverride)), &error);
    }
    // Reached without an override, or when the library could not create the override's zone;
    // either way the library's current default is used, and only a failure of that stops the
    // process.
    if (!mTimeZone) mTimeZone = halvane::intl::TimeZone::TryCreate(std::nullopt, &error);
    if (!mTimeZone) HLV_STOP_("HLV_RELEASE_ASSERT(timeZone.isOk())");
  }
  return mTimeZone.get();
}

int32_t DateTimeInfo::dstOffsetMilliseconds(int64_t aUtcMilliseconds) {
  return mDstRange.lookup(ToSeconds(aUtcMilliseconds), [this](int64_t aSeconds) {
    int32_t offset = 0;
    // A failed query counts as offset 0, and the range cache stores that 0 like any other answer.
    return timeZone()->GetDSTOffsetMs(aSeconds * 1000, &offset).isOk() ? offset : 0;
  });
}

int32_t DateTimeInfo::offsetMilliseconds(int64_t aMilliseconds, TimeKind aKind) {
  int64_t seconds = ToSeconds(aMilliseconds);
  // Local and UTC times need separate caches, because the same number of seconds names different
  // instants in the two readings.
  if (aKind == TimeKind::Local) {
    return mLocalRange.lookup(seconds, [this](int64_t aSeconds) {
      int32_t offset = 0;
      return timeZone()->GetUTCOffsetMs(aSeconds * 1000, &offset).isOk() ? offset : 0;
    });
  }
  return mUtcRange.lookup(seconds, [this](int64_t aSeconds) {
    int32_t offset = 0;
    return timeZone()->GetOffsetMs(aSeconds * 1000, &offset).isOk() ? offset : 0;
  });
}

void DateTimeInfo::setTimeZoneOverride(SharedCString* aOverride) {
  if (!mTimeZoneOverride) {
    HLV_STOP_("HLV_RELEASE_ASSERT(timeZoneOverride_) (can't change default instance)");
  }
  if (strcmp(OverrideId(aOverride), OverrideId(mTimeZoneOverride)) != 0) {
    if (aOverride) aOverride->AddRef();
    mTimeZoneOverride->Release();
    mTimeZoneOverride = aOverride;
    // The key acts as a generation number here, so a holder of the old key can tell that the zone
    // changed. Counting starts at 86400, above any offset ComputeLocalStandardOffset returns, so
    // these keys stay distinct from the default instance's.
    ++mOffsetKey;
    resetState();
  }
  // Consumes the caller's reference on both paths; when the override was adopted, the AddRef above
  // keeps it alive.
  if (aOverride) aOverride->Release();
}

void DateTimeInfo::updateTimeZone() {
  Status previous = mTimeZoneStatus;
  mTimeZoneStatus = Status::Valid;
  int32_t offset = ComputeLocalStandardOffset();
  // NeedsUpdate forces the reset even for an equal offset, as on first use. UpdateIfChanged keeps
  // the caches and the selected zone when the offset matches the stored key.
  if (previous != Status::UpdateIfChanged || offset != mOffsetKey) {
    mOffsetKey = offset;
    resetState();
    // Must happen before the next timeZone() call, which builds the zone from the library's
    // default.
    SelectDefaultTimeZone();
  }
}

bool DateTimeInfo::appendTimeZoneDisplayName(EngineVector<char16_t>& aOut, int64_t aUtcMilliseconds,
                                             const CompactLocale& aLocale) {
  // Both cached names belong to a single locale, so a different one discards the pair.
  if (!(aLocale == mNameLocale)) {
    js_free(mStandardName);
    js_free(mDaylightName);
    mStandardName = nullptr;
    mDaylightName = nullptr;
    mNameLocale = aLocale;
  }
  bool daylight = dstOffsetMilliseconds(aUtcMilliseconds) != 0;
  // A reference to the member itself, so the assignment below fills the cache. On failure it stays
  // null and the next call tries again.
  char16_t*& cached = daylight ? mDaylightName : mStandardName;
  if (!cached) {
    // Builds a language tag from the parts present: "zh", "Hant" and "TW" become "zh-Hant-TW", and
    // an empty script gives "zh-TW".
    std::string tag(mNameLocale.Language());
    if (!mNameLocale.Script().empty()) tag.append("-").append(mNameLocale.Script());
    if (!mNameLocale.Region().empty()) tag.append("-").append(mNameLocale.Region());
    std::u16string name;
    auto kind = daylight ? halvane::intl::TimeZone::DaylightSavings::Yes
                         : halvane::intl::TimeZone::DaylightSavings::No;
    if (timeZone()->GetDisplayName(tag.c_str(), kind, &name).isErr()) return false;
    auto* copy = static_cast<char16_t*>(js_malloc((name.size() + 1) * sizeof(char16_t)));
    if (!copy) return false;
    memcpy(copy, name.data(), name.size() * sizeof(char16_t));
    copy[name.size()] = u'\0';
    cached = copy;
  }
  size_t length = 0;
  while (cached[length]) ++length;
  return aOut.Append(cached, length);
}

bool DateTimeInfo::appendTimeZoneId(EngineVector<char>& aOut) {
  if (!mZoneId) {
    std::u16string id = timeZone()->Id();
    auto* copy = static_cast<char*>(js_malloc(id.size() + 1));
    if (!copy) return false;
    for (size_t i = 0; i < id.size(); ++i) copy[i] = char(id[i] & 0xFF);
    copy[id.size()] = '\0';
    mZoneId = copy;
  }
  return aOut.Append(mZoneId, strlen(mZoneId));
}

// ---- Process-wide state -------------------------------------------------------------------------

bool InitDateTimeState() {
  void* memory = js_malloc(sizeof(DefaultDateTimeState));
  if (!memory) return false;
  auto* state = new (memory) DefaultDateTimeState();
  DefaultDateTimeState* expected = nullptr;
  // A program that used dates before starting the engine already made one.
  if (!gDefaultState.compare_exchange_strong(expected, state, std::memory_order_acq_rel)) {
    state->~DefaultDateTimeState();
    js_free(memory);
  }
  return true;
}

void ShutdownDateTimeState() {
  DefaultDateTimeState* state = gDefaultState.exchange(nullptr, std::memory_order_acq_rel);
  if (!state) return;
  state->~DefaultDateTimeState();
  js_free(state);
}

void RequestTimeZoneResync(int aMode) {
  DefaultDateTimeState* state = DefaultState();
  halvane::detail::MutexAutoLock lock(state->mutex);
  // A pending NeedsUpdate is the stronger request and must not be weakened to UpdateIfChanged.
  // Otherwise 2 - aMode maps mode 0 to UpdateIfChanged (2) and mode 1 to NeedsUpdate (1).
  if (state->info.mTimeZoneStatus != DateTimeInfo::Status::NeedsUpdate) {
    state->info.mTimeZoneStatus = DateTimeInfo::Status(2 - aMode);
  }
  CachedLocalOffsetKey.store(kUnknownOffsetKey, std::memory_order_relaxed);
}

void ForceTimeZoneReset() {
  DefaultDateTimeState* state = DefaultState();
  halvane::detail::MutexAutoLock lock(state->mutex);
  state->info.mTimeZoneStatus = DateTimeInfo::Status::NeedsUpdate;
  CachedLocalOffsetKey.store(kUnknownOffsetKey, std::memory_order_relaxed);
}

void SelectDefaultTimeZone() {
  static constexpr const char* kNamesReadAlike[] = {
      "UTC", "UCT", "GMT", "GMT0", "GMT+0", "GMT-0", "EST5EDT", "CST6CDT", "MST7MDT", "PST8PDT"};
  if (const char* tz = getenv("TZ")) {
    for (const char* name : kNamesReadAlike) {
      if (strcmp(tz, name) == 0) {
        // If the library refuses the name, the host's detected zone is used instead.
        if (halvane::intl::TimeZone::SetDefaultTimeZone(name)) return;
        break;
      }
    }
  }
  halvane::intl::TimeZone::SetDefaultTimeZoneFromHostTimeZone();
}

AutoLockDefaultDateTimeInfo::AutoLockDefaultDateTimeInfo() {
  DefaultDateTimeState* state = DefaultState();
  mMutex = &state->mutex;
  mInfo = &state->info;
  mMutex->lock();
  // Checked only after locking, since resync requests write the status under the same mutex.
  if (mInfo->mTimeZoneStatus != DateTimeInfo::Status::Valid) mInfo->updateTimeZone();
}

AutoLockDefaultDateTimeInfo::~AutoLockDefaultDateTimeInfo() { mMutex->unlock(); }

int32_t LocalOffsetKey() {
  int32_t key = CachedLocalOffsetKey.load(std::memory_order_relaxed);
  if (key != kUnknownOffsetKey) return key;
  AutoLockDefaultDateTimeInfo info;
  key = info->offsetKey();
  // Stored while the lock is still held, so a resync on another thread cannot have its cleared key
  // overwritten by this older value.
  CachedLocalOffsetKey.store(key, std::memory_order_relaxed);
  return key;
}

int32_t LocalOffsetMilliseconds(int64_t aMilliseconds, DateTimeInfo::TimeKind aKind) {
  AutoLockDefaultDateTimeInfo info;
  return info->offsetMilliseconds(aMilliseconds, aKind);
}

void LocalZoneAbbreviation(int64_t aUtcMilliseconds, char* aBuffer, size_t aSize) {
  if (aSize == 0) return;
  aBuffer[0] = '\0';
  // Under the lock: the C runtime's zone state is re-read when the default instance updates.
  AutoLockDefaultDateTimeInfo info;
  time_t seconds = time_t(FloorDiv(aUtcMilliseconds, 1000));
  struct tm fields;
  if (localtime_r(&seconds, &fields) && fields.tm_zone) {
    strncpy(aBuffer, fields.tm_zone, aSize - 1);
    // strncpy writes no terminator when the abbreviation fills the space, so a longer one is cut
    // to aSize - 1 characters and terminated here.
    aBuffer[aSize - 1] = '\0';
  }
}

}  // namespace js
