#include "js/src/vm/DateTimeInfo.h"

#include <string.h>
#include <time.h>

namespace js {

std::atomic<int32_t> gProcessStandardOffset{kOffsetNotComputed};

namespace {

constexpr int64_t kMsPerDay = 86400000;

int64_t FloorDiv(int64_t aNum, int64_t aDen) {
  int64_t q = aNum / aDen;
  return (aNum % aDen != 0 && (aNum < 0) != (aDen < 0)) ? q - 1 : q;
}

bool LocalTm(int64_t aUtcMs, struct tm* aOut) {
  time_t seconds = time_t(FloorDiv(aUtcMs, 1000));
  return localtime_r(&seconds, aOut) != nullptr;
}

}  // namespace

DateTimeInfo& DateTimeInfo::Process() {
  static DateTimeInfo sInstance;
  return sInstance;
}

int64_t DateTimeInfo::rawOffsetFromUtcMs(int64_t aUtcMs) const {
  struct tm fields;
  if (!LocalTm(aUtcMs, &fields)) return 0;
  return int64_t(fields.tm_gmtoff) * 1000;
}

void DateTimeInfo::updateIfNeeded() {
  if (mStatus == Status::Valid) return;
  // The C library reads TZ only when asked to.
  tzset();
  // The standard offset: of this year's January and July instants, the one not in daylight
  // saving (the smaller offset where both claim it, as in zones with negative saving).
  time_t now = time(nullptr);
  struct tm fields;
  localtime_r(&now, &fields);
  int year = fields.tm_year;
  int32_t best = 0;
  bool found = false;
  for (int month : {0, 6}) {
    struct tm probe = {};
    probe.tm_year = year;
    probe.tm_mon = month;
    probe.tm_mday = 1;
    probe.tm_hour = 12;
    time_t t = timegm(&probe);
    struct tm local;
    if (!localtime_r(&t, &local)) continue;
    if (!local.tm_isdst && (!found || int32_t(local.tm_gmtoff) < best)) {
      best = int32_t(local.tm_gmtoff);
      found = true;
    }
  }
  if (!found) best = int32_t(fields.tm_gmtoff);
  mStandardOffsetSeconds = best;
  mStatus = Status::Valid;
}

int64_t DateTimeInfo::offsetFromUtcMs(int64_t aUtcMs) {
  halvane::detail::MutexAutoLock lock(mMutex);
  updateIfNeeded();
  return rawOffsetFromUtcMs(aUtcMs);
}

int64_t DateTimeInfo::offsetFromLocalMs(int64_t aLocalMs) {
  halvane::detail::MutexAutoLock lock(mMutex);
  updateIfNeeded();
  // The offsets a day either side bracket any one transition; the earlier one is the offset
  // in effect before it.
  int64_t before = rawOffsetFromUtcMs(aLocalMs - kMsPerDay);
  int64_t after = rawOffsetFromUtcMs(aLocalMs + kMsPerDay);
  if (rawOffsetFromUtcMs(aLocalMs - before) == before) return before;
  if (rawOffsetFromUtcMs(aLocalMs - after) == after) return after;
  int64_t here = rawOffsetFromUtcMs(aLocalMs);
  if (rawOffsetFromUtcMs(aLocalMs - here) == here) return here;
  // Skipped local time: read it with the earlier offset, which lands after the gap.
  return before;
}

int32_t DateTimeInfo::standardOffsetSeconds() {
  halvane::detail::MutexAutoLock lock(mMutex);
  updateIfNeeded();
  return mStandardOffsetSeconds;
}

void DateTimeInfo::zoneName(int64_t aUtcMs, char* aBuffer, size_t aSize) {
  halvane::detail::MutexAutoLock lock(mMutex);
  updateIfNeeded();
  struct tm fields;
  if (aSize == 0) return;
  aBuffer[0] = '\0';
  if (LocalTm(aUtcMs, &fields) && fields.tm_zone) {
    strncpy(aBuffer, fields.tm_zone, aSize - 1);
    aBuffer[aSize - 1] = '\0';
  }
}

void DateTimeInfo::resetTimeZone(ResetMode aMode) {
  halvane::detail::MutexAutoLock lock(mMutex);
  if (mStatus != Status::NeedsUpdate) {
    mStatus =
        aMode == ResetMode::ResetEvenIfUnchanged ? Status::NeedsUpdate : Status::UpdateIfChanged;
  }
  gProcessStandardOffset.store(kOffsetNotComputed, std::memory_order_relaxed);
}

int32_t ProcessStandardOffsetSeconds() {
  int32_t word = gProcessStandardOffset.load(std::memory_order_relaxed);
  if (word != kOffsetNotComputed) return word;
  word = DateTimeInfo::Process().standardOffsetSeconds();
  gProcessStandardOffset.store(word, std::memory_order_relaxed);
  return word;
}

void ResetTimeZone(DateTimeInfo::ResetMode aMode) { DateTimeInfo::Process().resetTimeZone(aMode); }

}  // namespace js
