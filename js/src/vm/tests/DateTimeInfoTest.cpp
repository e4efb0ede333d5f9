// The time-zone state: the offset range caches, the default instance's resync and reset, the
// zone TZ selects, and per-realm instances that follow an override.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unicode/timezone.h>

#include <optional>
#include <string>
#include <vector>

#include "js/src/vm/DateTimeInfo.h"
#include "js/src/vm/Realm.h"

namespace js {
namespace {

// In seconds, the unit the range cache works in; the offsets it returns are milliseconds.
constexpr int64_t kDay = 86400;

// A zone whose offset changes once, at aTransition seconds; counts the questions asked.
struct FakeZone {
  int64_t transition;
  int32_t before;
  int32_t after;
  std::vector<int64_t> asked;
  // The new offset already holds at the transition second itself.
  int32_t operator()(int64_t aSeconds) {
    asked.push_back(aSeconds);
    return aSeconds < transition ? before : after;
  }
};

// Lookups need a cache that has been reset, so the tests get theirs from here.
RangeCache FreshCache() {
  RangeCache cache;
  cache.reset();
  return cache;
}

TEST(RangeCache, NearbyLookupGrowsTheIntervalWithOneQuestion) {
  // The change on day 1000 lies far beyond the lookups below, so the offset is the same throughout
  // this test.
  FakeZone zone{1000 * kDay, -18000000, -14400000, {}};
  RangeCache cache = FreshCache();
  // Captures the zone by reference so that the questions are recorded in the object the test
  // inspects.
  auto ask = [&](int64_t aSeconds) { return zone(aSeconds); };

  EXPECT_EQ(cache.lookup(0, ask), -18000000);
  EXPECT_EQ(zone.asked, std::vector<int64_t>({0}));
  // The first answer covers a single second, since nothing is known yet about its neighbours.
  EXPECT_EQ(cache.start, 0);
  EXPECT_EQ(cache.end, 0);

  zone.asked.clear();
  // Day 10 is outside the interval [0, 0] but within the expansion. The far end has the same
  // offset as the cached interval, so everything between is taken to share it and day 10 itself is
  // never asked about.
  EXPECT_EQ(cache.lookup(10 * kDay, ask), -18000000);
  // One question, at the end of the expansion.
  EXPECT_EQ(zone.asked, std::vector<int64_t>({kRangeExpansionSeconds}));
  EXPECT_EQ(cache.start, 0);
  EXPECT_EQ(cache.end, kRangeExpansionSeconds);

  zone.asked.clear();
  EXPECT_EQ(cache.lookup(20 * kDay, ask), -18000000);
  // Day 20 now falls inside the grown interval and costs no question.
  EXPECT_TRUE(zone.asked.empty());
}

TEST(RangeCache, TransitionInsideTheExpansionCutsTheInterval) {
  struct Case {
    const char* name;
    int64_t first;
    int64_t second;
    int64_t expectedStart;
    int64_t expectedEnd;
    int32_t expectedOffset;
  };
  // Offsets -5 h before day 5 and -4 h from it on.
  const Case cases[] = {
      // Forwards: the new offset holds from the looked-up time to the expansion's end.
      {"forwards", 0, 6 * kDay, 6 * kDay, kRangeExpansionSeconds, -14400000},
      // Backwards from day 10: the old offset holds from the expansion's start up to the time.
      {"backwards", 10 * kDay, 3 * kDay, 10 * kDay - kRangeExpansionSeconds, 3 * kDay, -18000000},
  };
  // The first lookup leaves a one-second interval. The second finds another offset across day 5
  // and has to start a new interval on its own side of the change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeZone zone{5 * kDay, -18000000, -14400000, {}};
    RangeCache cache = FreshCache();
    auto ask = [&](int64_t aSeconds) { return zone(aSeconds); };
    cache.lookup(c.first, ask);
    zone.asked.clear();
    EXPECT_EQ(cache.lookup(c.second, ask), c.expectedOffset);
    // One question goes to the end of the expansion and one to the time itself. Forwards from 0,
    // the far end says -4 h, unlike the cached -5 h, so day 6 is asked too; it also says -4 h, and
    // the two points bound the new interval.
    EXPECT_EQ(zone.asked.size(), 2u);
    EXPECT_EQ(cache.start, c.expectedStart);
    EXPECT_EQ(cache.end, c.expectedEnd);
    // The interval before is kept for code that alternates between the two.
    EXPECT_EQ(cache.oldStart, c.first);
    EXPECT_EQ(cache.oldEnd, c.first);
    zone.asked.clear();
    cache.lookup(c.first, ask);
    // Going back to the first time is answered from the kept interval without asking the zone.
    EXPECT_TRUE(zone.asked.empty());
  }
}

TEST(RangeCache, FarLookupAndResetStartFreshPoints) {
  // The offset never changes here, so distance alone explains why the next lookup doesn't extend
  // the interval.
  FakeZone zone{INT64_MAX, 3600000, 3600000, {}};
  RangeCache cache = FreshCache();
  auto ask = [&](int64_t aSeconds) { return zone(aSeconds); };
  cache.lookup(0, ask);
  cache.lookup(400 * kDay, ask);
  EXPECT_EQ(cache.start, 400 * kDay);
  EXPECT_EQ(cache.end, 400 * kDay);
  cache.reset();
  cache.lookup(-7, ask);
  // After a reset nothing of the earlier intervals is left to extend, and the first lookup makes a
  // single point again.
  EXPECT_EQ(cache.start, -7);
  EXPECT_EQ(cache.end, -7);
}

TEST(DateTimeInfo, MillisecondsBecomeClampedFlooredSeconds) {
  // Division rounds down, not towards zero: -1 ms belongs to second -1 and -1001 ms to second -2.
  // A time above the range becomes the last second, but one below it becomes the minimum plus a
  // day, while the minimum itself is kept.
  const struct {
    int64_t ms;
    int64_t seconds;
  } cases[] = {
      {0, 0},
      {999, 0},
      {-1, -1},
      {-1000, -1},
      {-1001, -2},
      {(kMinTimeSeconds - 5) * 1000, kMinTimeSeconds + kDay},
      {kMinTimeSeconds * 1000, kMinTimeSeconds},
      {(kMaxTimeSeconds + 5) * 1000, kMaxTimeSeconds},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateTimeInfo::ToSeconds(c.ms), c.seconds) << c.ms;
  }
}

// ---- Per-realm instances ------------------------------------------------------------------------

class OverrideInstance : public testing::Test {
 protected:
  static SharedCString* Zone(const char* aId) {
    SharedCString* zone = SharedCString::Create(aId);
    EXPECT_NE(zone, nullptr);
    return zone;
  }
};

constexpr int64_t kJan2020 = 1578830400000;  // 2020-01-12T12:00Z
constexpr int64_t kJul2020 = 1594555200000;  // 2020-07-12T12:00Z

TEST_F(OverrideInstance, FollowsItsZone) {
  SharedCString* zone = Zone("America/New_York");
  DateTimeInfo info(zone);
  // The instance goes on using the zone after this release, so it holds a reference of its own.
  zone->Release();
  EXPECT_EQ(info.offsetMilliseconds(kJan2020, DateTimeInfo::TimeKind::Utc), -18000000);
  EXPECT_EQ(info.offsetMilliseconds(kJul2020, DateTimeInfo::TimeKind::Utc), -14400000);
  EXPECT_EQ(info.dstOffsetMilliseconds(kJan2020), 0);
  // Offset and daylight saving are reported separately: New York in July is -5 h + 1 h = -4 h, and
  // this is the 1 h.
  EXPECT_EQ(info.dstOffsetMilliseconds(kJul2020), 3600000);
  // 2020-03-08T02:30 local does not exist; it is read with the offset before the change.
  EXPECT_EQ(info.offsetMilliseconds(1583634600000, DateTimeInfo::TimeKind::Local), -18000000);
  EngineVector<char> id;
  ASSERT_TRUE(info.appendTimeZoneId(id));
  EXPECT_EQ(std::string(id.begin(), id.end()), "America/New_York");
}

TEST_F(OverrideInstance, DisplayNamesFollowTheLocale) {
  SharedCString* zone = Zone("Europe/Berlin");
  DateTimeInfo info(zone);
  zone->Release();
  auto name = [&](const char* aLanguage, int64_t aTime) {
    CompactLocale locale;
    memcpy(locale.language, aLanguage, strlen(aLanguage));
    EngineVector<char16_t> out;
    EXPECT_TRUE(info.appendTimeZoneDisplayName(out, aTime, locale));
    return std::u16string(out.begin(), out.end());
  };
  std::u16string german = name("de", kJan2020);
  std::u16string english = name("en", kJan2020);
  EXPECT_EQ(english, u"Central European Standard Time");
  EXPECT_NE(german, english);
  // Returning to German after English, and then asking once more, shows that a name remembered for
  // one locale isn't given out for another.
  EXPECT_EQ(name("de", kJan2020), german);
  EXPECT_EQ(name("de", kJan2020), german);
  // The time matters as well as the locale: July falls into summer time and has a different name.
  EXPECT_EQ(name("en", kJul2020), u"Central European Summer Time");
}

TEST_F(OverrideInstance, OffsetKeyChangesOnlyWithTheIdentifier) {
  SharedCString* zone = Zone("Asia/Tokyo");
  DateTimeInfo info(zone);
  zone->Release();
  EXPECT_EQ(info.offsetKey(), DateTimeInfo::kFirstOverrideKey);
  EXPECT_EQ(info.offsetMilliseconds(kJan2020, DateTimeInfo::TimeKind::Utc), 32400000);

  info.setTimeZoneOverride(Zone("Asia/Tokyo"));
  // Setting the same identifier again, even as a new string, counts as no change. The key stays,
  // and the range cache below still starts at the January lookup.
  EXPECT_EQ(info.offsetKey(), DateTimeInfo::kFirstOverrideKey);
  EXPECT_EQ(info.utcRangeCache().start, DateTimeInfo::ToSeconds(kJan2020));

  info.setTimeZoneOverride(Zone("Asia/Kolkata"));
  // A new identifier moves the key on, so offsets stored under the old key can be recognised as
  // stale. The range caches are emptied with it, which INT64_MIN as the start shows.
  EXPECT_EQ(info.offsetKey(), DateTimeInfo::kFirstOverrideKey + 1);
  EXPECT_EQ(info.utcRangeCache().start, INT64_MIN);
  EXPECT_EQ(info.offsetMilliseconds(kJan2020, DateTimeInfo::TimeKind::Utc), 19800000);
}

TEST_F(OverrideInstance, UnknownZoneFallsBackToTheDefault) {
  SharedCString* zone = Zone("Not/A_Zone");
  DateTimeInfo info(zone);
  zone->Release();
  // A bad name leaves the instance with a usable zone instead of none, and the identifier it
  // reports is that of the zone really in use.
  ASSERT_NE(info.timeZone(), nullptr);
  EngineVector<char> id;
  ASSERT_TRUE(info.appendTimeZoneId(id));
  icu::UnicodeString expected;
  // createDefault hands over ownership. The zone is freed at the end of this statement, after its
  // identifier has been copied out.
  std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault())->getID(expected);
  std::string text;
  expected.toUTF8String(text);
  EXPECT_EQ(std::string(id.begin(), id.end()), text);
}

TEST(DateTimeInfoDeathTest, DefaultInstanceKeepsItsZone) {
  // The statement runs in a child process, so the lock it takes and the abort don't reach the
  // other tests.
  EXPECT_DEATH(
      {
        AutoLockDefaultDateTimeInfo info;
        info->setTimeZoneOverride(SharedCString::Create("UTC"));
      },
      "HLV_RELEASE_ASSERT\\(timeZoneOverride_\\) \\(can't change default instance\\)");
}

TEST(RealmDateTimeInfo, OnlyRealmsWithAnOverrideHaveOne) {
  Realm realm;
  EXPECT_EQ(realm.GetDateTimeInfo(), nullptr);
  ASSERT_TRUE(realm.SetTimeZoneOverride("Pacific/Auckland"));
  DateTimeInfo* info = realm.GetDateTimeInfo();
  ASSERT_NE(info, nullptr);
  {
    // The realm's instance takes no lock: it answers while the default one is held here.
    AutoLockDefaultDateTimeInfo held;
    EXPECT_EQ(info->offsetMilliseconds(kJul2020, DateTimeInfo::TimeKind::Utc), 43200000);
  }
  int32_t key = info->offsetKey();
  ASSERT_TRUE(realm.SetTimeZoneOverride("Europe/Lisbon"));
  // A second override changes the existing instance in place, so pointers to it stay good; the
  // changed key tells holders of old offsets about it.
  EXPECT_EQ(realm.GetDateTimeInfo(), info);
  EXPECT_EQ(info->offsetKey(), key + 1);
  EXPECT_EQ(info->offsetMilliseconds(kJul2020, DateTimeInfo::TimeKind::Utc), 3600000);
}

// ---- The default instance -----------------------------------------------------------------------

// Runs with TZ set as given and puts the old value back.
class DefaultInstance : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because setenv may invalidate the pointer that getenv returned. An
    // empty mOld means that TZ was not set, and TearDown then removes it again.
    if (const char* old = getenv("TZ")) mOld = old;
  }
  void TearDown() override {
    if (mOld) {
      setenv("TZ", mOld->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library has to read the restored TZ before the default instance is reset, or the next
    // test could start in this one's zone.
    tzset();
    ForceTimeZoneReset();
  }
  static void SetTz(const char* aZone) {
    setenv("TZ", aZone, 1);
    tzset();
    ForceTimeZoneReset();
  }
  static std::string DefaultZoneId() {
    // Taking the lock brings a default instance with a pending reset up to date, so it must happen
    // before ICU is asked for its default zone.
    AutoLockDefaultDateTimeInfo info;
    icu::UnicodeString id;
    std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault())->getID(id);
    std::string text;
    id.toUTF8String(text);
    return text;
  }

 private:
  std::optional<std::string> mOld;
};

TEST_F(DefaultInstance, ResyncKeepsCachesAndResetDropsThem) {
  SetTz("America/Chicago");
  {
    AutoLockDefaultDateTimeInfo info;
    EXPECT_EQ(info->offsetMilliseconds(kJan2020, DateTimeInfo::TimeKind::Utc), -21600000);
    // The default instance's key is its standard offset in seconds, -6 h = -21600, not a counter
    // as with an override.
    EXPECT_EQ(info->offsetKey(), -21600);
  }
  EXPECT_EQ(LocalOffsetKey(), -21600);
  RequestTimeZoneResync();
  // The request drops the cached key at once, so a reader can't go on using it until the zone has
  // been looked at again.
  EXPECT_EQ(CachedLocalOffsetKey.load(), kUnknownOffsetKey);
  {
    AutoLockDefaultDateTimeInfo info;
    // Acquiring the lock carried out the resync. The offset turned out unchanged, so the January
    // range survives it, as the next check shows.
    EXPECT_EQ(info->status(), DateTimeInfo::Status::Valid);
    EXPECT_EQ(info->utcRangeCache().start, DateTimeInfo::ToSeconds(kJan2020));
  }
  ForceTimeZoneReset();
  {
    AutoLockDefaultDateTimeInfo info;
    // A forced reset empties the caches even though the zone is still the same.
    EXPECT_EQ(info->utcRangeCache().start, INT64_MIN);
  }
  // A resync after the standard offset changed resets too.
  setenv("TZ", "Asia/Tokyo", 1);
  // TZ was changed without a call to tzset, so the resync has to pick up the new value itself.
  // Tokyo's 32400 differs from -21600, and that makes it a full reset.
  RequestTimeZoneResync();
  EXPECT_EQ(LocalOffsetKey(), 32400);
  EXPECT_EQ(LocalOffsetMilliseconds(kJan2020, DateTimeInfo::TimeKind::Utc), 32400000);
}

TEST_F(DefaultInstance, TzSelectsTheDefaultZone) {
  // Names such as "GMT+0" must come back as written and not be replaced by an equivalent zone's
  // identifier.
  const struct {
    const char* tz;
    const char* zone;
  } cases[] = {
      {"PST8PDT", "PST8PDT"},
      {"GMT+0", "GMT+0"},
      {"UTC", "UTC"},
      // Other names are left to the host-zone detection, which reads TZ the same way.
      {"America/New_York", "America/New_York"},
  };
  for (const auto& c : cases) {
    SetTz(c.tz);
    EXPECT_EQ(DefaultZoneId(), c.zone) << c.tz;
  }
}

}  // namespace
}  // namespace js
