/*
 * Checks how date patterns and skeletons are read and built, then the formatters made from styles,
 * component bags or plain patterns, and finally the locale and time zone data beneath them. The
 * pattern tests are pure string work; the formatter tests go on to format kInstant, so their
 * expected texts describe one moment seen from several zones. A pattern generator is passed where
 * a component bag or another hour cycle needs a new pattern. One zone test replaces ICU's
 * process-wide default zone and depends on a guard object to put it back.
 */
#include "intl/components/DateTimeFormat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <algorithm>

#include <unicode/timezone.h>

namespace halvane::intl {
namespace {

using B = DateTimeComponentsBag;

// Writes each non-ASCII unit as its hex code, which lets an expectation tell the narrow no-break
// space of a pattern ("h:mm<202F>a") from the plain space in formatted text.
std::string Narrow(std::u16string_view aText) {
  std::string out;
  for (char16_t c : aText) {
    if (c < 0x80) {
      out += char(c);
    } else {
      char buf[12];
      snprintf(buf, sizeof buf, "<%04X>", unsigned(c));
      out += buf;
    }
  }
  return out;
}

// 2001-09-09 01:46:40 UTC.
constexpr double kInstant = 1000000000000.0;

// The hour letter alone decides the cycle: "h" counts 1 to 12, "H" 0 to 23, "K" 0 to 11 and "k" 1
// to 24.
TEST(HourCycleTest, PatternRewrites) {
  EXPECT_EQ(HourCycleOfPattern(u"h:mm a"), HourCycle::H12);
  EXPECT_EQ(HourCycleOfPattern(u"'h' HH:mm"), HourCycle::H23) << "quoted letters are text";
  EXPECT_EQ(HourCycleOfPattern(u"K:mm"), HourCycle::H11);
  EXPECT_EQ(HourCycleOfPattern(u"kk"), HourCycle::H24);
  // A pattern without an hour letter has no cycle, which is a normal result and not an error.
  EXPECT_EQ(HourCycleOfPattern(u"d MMM"), std::nullopt);
  // Both "h" and the placeholder "j" outside quotes become "K"; the quoted 'h' and the day period
  // "a" stay as they are.
  std::u16string pattern = u"h:mm 'h' j a";
  ReplaceHourLetters(pattern, HourCycle::H11);
  EXPECT_EQ(pattern, u"K:mm 'h' K a");
  // The doubled apostrophe is a literal one inside the quoted text. The number of letters is kept:
  // "HH" becomes "kk" and the single "H" becomes "k".
  pattern = u"HH 'o''clock' H";
  ReplaceHourLetters(pattern, HourCycle::H24);
  EXPECT_EQ(pattern, u"kk 'o''clock' k");
}

TEST(DateTimeFormatTest, SkeletonsOfComponents) {
  B hourOnly;
  // No hour cycle is set, so the skeleton uses "j", which leaves the choice between 12 and 24
  // hours to the locale; two digits double the letter.
  hourOnly.mHour = B::Numeric::TwoDigit;
  EXPECT_EQ(SkeletonOfComponents(hourOnly), u"jj");
  B all;
  all.mWeekday = B::Text::Long;
  all.mEra = B::Text::Narrow;
  all.mYear = B::Numeric::TwoDigit;
  all.mMonth = B::Month::Short;
  all.mDay = B::Numeric::Numeric;
  all.mHour = B::Numeric::Numeric;
  // H11 gives "h" in the skeleton, not "K": a skeleton picks the 12-hour or 24-hour family here,
  // and the exact letter is a matter for the pattern.
  all.mHourCycle = HourCycle::H11;
  all.mDayPeriod = B::Text::Short;
  all.mMinute = B::Numeric::TwoDigit;
  all.mSecond = B::Numeric::Numeric;
  all.mFractionalSecondDigits = 3;
  all.mTimeZoneName = B::TimeZoneName::ShortOffset;
  EXPECT_EQ(SkeletonOfComponents(all), u"EEEEGGGGGyyMMMdhBmmsSSSO");
  // mHour12 outranks mHourCycle: the bag still says H11, yet the hour letter changes from "h" to
  // "H".
  all.mHour12 = false;
  EXPECT_EQ(SkeletonOfComponents(all), u"EEEEGGGGGyyMMMdHBmmsSSSO");
}

TEST(DateTimeFormatTest, ComponentsOfPatterns) {
  // Five letters are read as the short zone name, so a longer run does not mean a longer form.
  B zone = ComponentsOfPattern(u"zzzzz");
  EXPECT_EQ(zone.mTimeZoneName, B::TimeZoneName::Short);
  EXPECT_EQ(ComponentsOfPattern(u"OOOO").mTimeZoneName, B::TimeZoneName::LongOffset);
  // The stand-alone letters "c" and "L" fill the same fields as "E" and "M", with the width taken
  // from the run: four is long, five is narrow.
  EXPECT_EQ(ComponentsOfPattern(u"cccc").mWeekday, B::Text::Long);
  EXPECT_EQ(ComponentsOfPattern(u"LLLLL").mMonth, B::Month::Narrow);
  // A single "h" fills three fields: the hour's width, the H12 cycle and mHour12. "SS" gives two
  // fractional digits.
  B time = ComponentsOfPattern(u"h:mm:ss.SS 'at' a");
  EXPECT_EQ(time.mHour, B::Numeric::Numeric);
  EXPECT_EQ(time.mHourCycle, HourCycle::H12);
  EXPECT_EQ(time.mHour12, true);
  EXPECT_EQ(time.mMinute, B::Numeric::TwoDigit);
  EXPECT_EQ(time.mFractionalSecondDigits, 2);
  EXPECT_FALSE(time.mDayPeriod.has_value()) << "\"a\" is not a day period of the bag";
  EXPECT_FALSE(time.mDay.has_value()) << "the quoted 'at' is skipped";
}

// Records a failed read without stopping the test; the caller's comparison then runs on whatever
// the string holds.
std::string Pattern(const std::unique_ptr<IntlDateTimeFormat>& aFormat) {
  std::u16string pattern;
  EXPECT_TRUE(aFormat->ReadPattern(pattern).isOk());
  return Narrow(pattern);
}

TEST(DateTimeFormatTest, StylesAndHourCycles) {
  ICUError error;
  std::unique_ptr<IntlPatternGenerator> generator = IntlPatternGenerator::Create("en-US", &error);
  ASSERT_TRUE(generator);
  // Neither style: medium date and medium time.
  std::unique_ptr<IntlDateTimeFormat> medium =
      IntlDateTimeFormat::CreateFromStyle("en-US", {}, nullptr, u"UTC", &error);
  ASSERT_TRUE(medium);
  bqString out;
  ASSERT_TRUE(medium->Format(kInstant, out).isOk());
  EXPECT_EQ(Narrow({out.get(), out.Length()}), "Sep 9, 2001, 1:46:40 AM") << "U+202F became a space";

  // The bag's order is date style, time style, hour cycle, hour12. With no time style there is no
  // hour for hour12 to act on, so a null generator is enough.
  DateTimeStyleBag dateOnly{DateTimeStyle::Short, std::nullopt, std::nullopt, true};
  std::unique_ptr<IntlDateTimeFormat> format =
      IntlDateTimeFormat::CreateFromStyle("en-US", dateOnly, nullptr, u"UTC", &error);
  ASSERT_TRUE(format);
  EXPECT_EQ(Pattern(format), "M/d/yy");

  // The US short time "h:mm a" is already a 12-hour pattern, so swapping "h" for "K" suffices and
  // the space and "a" survive.
  DateTimeStyleBag h11{std::nullopt, DateTimeStyle::Short, HourCycle::H11, std::nullopt};
  format = IntlDateTimeFormat::CreateFromStyle("en-US", h11, generator.get(), u"UTC", &error);
  ASSERT_TRUE(format);
  EXPECT_EQ(Pattern(format), "K:mm<202F>a");
  EXPECT_TRUE(format->StoredSkeleton().empty()) << "same family: only the letters change";

  // Going from 12 to 24 hours needs a new pattern, because swapping the letter alone would leave
  // the "a" behind. The generator builds it from the skeleton, which the format then keeps.
  DateTimeStyleBag h23{std::nullopt, DateTimeStyle::Short, HourCycle::H23, std::nullopt};
  format = IntlDateTimeFormat::CreateFromStyle("en-US", h23, generator.get(), u"UTC", &error);
  ASSERT_TRUE(format);
  EXPECT_EQ(Pattern(format), "HH:mm");
  EXPECT_EQ(format->StoredSkeleton(), u"aHmm") << "ICU's skeleton of \"h:mm a\", hours as \"H\"";

  // The reverse case: German times have 24 hours, so asking for 12 must also bring in a day
  // period. The generator is made for the same locale as the format.
  DateTimeStyleBag hour12{std::nullopt, DateTimeStyle::Short, std::nullopt, true};
  std::unique_ptr<IntlPatternGenerator> german = IntlPatternGenerator::Create("de", &error);
  format = IntlDateTimeFormat::CreateFromStyle("de", hour12, german.get(), u"UTC", &error);
  ASSERT_TRUE(format);
  EXPECT_EQ(Pattern(format), "h:mm<202F>a");
}

TEST(DateTimeFormatTest, ComponentsZonesAndParts) {
  ICUError error;
  std::unique_ptr<IntlPatternGenerator> generator = IntlPatternGenerator::Create("en-US", &error);
  B bag;
  bag.mYear = B::Numeric::Numeric;
  bag.mMonth = B::Month::Long;
  bag.mDay = B::Numeric::Numeric;
  bag.mHour = B::Numeric::TwoDigit;
  bag.mMinute = B::Numeric::TwoDigit;
  bag.mTimeZoneName = B::TimeZoneName::Short;
  std::unique_ptr<IntlDateTimeFormat> format =
      IntlDateTimeFormat::CreateFromComponents("en-US", bag, generator.get(), u"EST5EDT", &error);
  ASSERT_TRUE(format);
  // The stored skeleton holds the request, with "jj" for the two-digit hour, and not the letters
  // of the resolved pattern.
  EXPECT_EQ(format->StoredSkeleton(), u"yMMMMdjjmmz");
  bqString out;
  DateTimePartVector parts;
  ASSERT_TRUE(format->FormatToParts(kInstant, out, parts).isOk());
  // A view into out, which is formatted into again further down, so it must not be read after that
  // point.
  std::u16string_view text(out.get(), out.Length());
  EXPECT_EQ(Narrow(text), "September 8, 2001 at 09:46 PM EDT") << "the legacy zone is New York's";
  // Maps enum value 0 to 'a', 1 to 'b' and so on: literal is 0 and month is 6, hence "ga" at the
  // start. Inserting a part type earlier in the enum would shift these letters.
  std::string kinds;
  for (const DateTimePart& part : parts) kinds += char('a' + int(part.mType));
  // month, literal, day, literal, year, literal, hour, literal, minute, literal, day period,
  // literal, zone name.
  EXPECT_EQ(kinds, "gahadajakaian");
  // End indexes count from the start of the whole text, so the last one must equal its length or a
  // tail would belong to no part.
  EXPECT_EQ(parts.LastElement().mEndIndex, text.size());

  // Components cannot become a pattern without a generator, so null is an error here, unlike in
  // the style cases above that keep the locale's own pattern.
  EXPECT_EQ(IntlDateTimeFormat::CreateFromComponents("en-US", bag, nullptr, u"UTC", &error),
            nullptr);
  EXPECT_EQ(error, ICUError::InternalError);

  // Root has no month names, so "MMM" gives "M09".
  std::unique_ptr<IntlDateTimeFormat> root =
      IntlDateTimeFormat::CreateFromPattern("und", u"y MMM d", u"UTC", &error);
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->Format(kInstant, out).isOk());
  EXPECT_EQ(Narrow({out.get(), out.Length()}), "2001 M09 9");
  // Proleptic Gregorian: the year 1000 is not Julian.
  std::unique_ptr<IntlDateTimeFormat> iso =
      IntlDateTimeFormat::CreateFromPattern("en", u"yyyy-MM-dd", u"UTC", &error);
  ASSERT_TRUE(iso->Format(-30610224000000.0, out).isOk());
  EXPECT_EQ(Narrow({out.get(), out.Length()}), "1000-01-01");

  DateTimePartVector none;
  UErrorCode status = U_ZERO_ERROR;
  // A new iterator holds no fields and the text length is 0, so not even an empty literal part
  // comes out.
  ASSERT_TRUE(FieldPositionsToParts(ufieldpositer_open(&status), 0, none).isOk());
  EXPECT_TRUE(none.IsEmpty());
}

}  // namespace
}  // namespace halvane::intl

#include "intl/components/LocaleData.h"

namespace halvane::intl {
namespace {

TEST(LocaleDataTest, RegionHourCycles) {
  struct Row {
    const char* mLanguage;
    const char* mRegion;
    // The preferred cycle comes first and repeats are dropped. For the US, "h" gives H12, "hb"
    // gives H12 again, "H" gives H23 and "hB" H12 once more, which leaves two entries. An unknown
    // region succeeds with an empty list.
    std::vector<HourCycle> mCycles;
  } rows[] = {
      // ICU 72's timeData: US prefers "h", allows "h hb H hB".
      {"en", "US", {HourCycle::H12, HourCycle::H23}},
      {"de", "DE", {HourCycle::H23, HourCycle::H12}},
      {"ca", "ES", {HourCycle::H23, HourCycle::H12}},
      {"xx", "QQ", {}},
  };
  for (const Row& row : rows) {
    AutoTArray<HourCycle, 4> cycles;
    ASSERT_TRUE(RegionHourCycles(row.mLanguage, row.mRegion, cycles).isOk()) << row.mRegion;
    EXPECT_EQ(std::vector<HourCycle>(cycles.begin(), cycles.end()), row.mCycles) << row.mRegion;
  }
}

TEST(LocaleDataTest, TimeSeparatorsAndLibrary) {
  std::u16string_view separator;
  ASSERT_TRUE(LocaleTimeSeparator("de", "latn", &separator).isOk());
  EXPECT_EQ(separator, u":");
  ASSERT_TRUE(LocaleTimeSeparator("fi", "latn", &separator).isOk());
  EXPECT_EQ(separator, u".");
  // "deva" reaches root's ":" and is looked up again with "latn": Finnish keeps its ".".
  ASSERT_TRUE(LocaleTimeSeparator("fi", "deva", &separator).isOk());
  EXPECT_EQ(separator, u".");
  ASSERT_TRUE(LocaleTimeSeparator("ar", "arab", &separator).isOk());
  EXPECT_FALSE(separator.empty());
  // An exact version, to be changed together with the expectations taken from ICU 72's data.
  EXPECT_EQ(IcuLibrary::Version(), "72.1");
  EXPECT_TRUE(IcuLibrary::Start().isOk());
}

}  // namespace
}  // namespace halvane::intl

#include "intl/components/TimeZone.h"

namespace halvane::intl {
namespace {

// Puts ICU's default zone back at the end of a test.
class DefaultZoneGuard {
 public:
  DefaultZoneGuard() : mSaved(icu::TimeZone::createDefault()) {}
  // adoptDefault() takes ownership of the zone, so the guard must not delete it as well.
  ~DefaultZoneGuard() { icu::TimeZone::adoptDefault(mSaved); }

 private:
  // Owned by the guard from createDefault() until the destructor hands it to ICU.
  icu::TimeZone* mSaved;
};

TEST(TimeZoneTest, LegacyNamesAndDefaults) {
  ICUError error;
  std::unique_ptr<TimeZone> zone = TimeZone::TryCreate("EST5EDT", &error);
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->Id(), u"America/New_York");
  // Without the mapping the result may be null or some other zone; both are accepted, just not New
  // York.
  zone = TimeZone::TryCreate("est5edt", &error);
  EXPECT_FALSE(zone && zone->Id() == u"America/New_York") << "the comparison is exact";
  EXPECT_EQ(TimeZone::TryCreate("Mars/Olympus", &error), nullptr);
  EXPECT_EQ(error, ICUError::InternalError);
  EXPECT_FALSE(TimeZone::SetDefaultTimeZone("Mars/Olympus"));

  // Has to exist before the first successful replacement below. Its destructor also runs when an
  // ASSERT leaves the test early, so later tests do not inherit Los Angeles or Paris.
  DefaultZoneGuard guard;
  ASSERT_TRUE(TimeZone::SetDefaultTimeZone("PST8PDT"));
  zone = TimeZone::TryCreate(std::nullopt, &error);
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->Id(), u"America/Los_Angeles");
  EXPECT_EQ(ResolveTimeZoneOverride(std::nullopt), std::u16string(u"America/Los_Angeles"));
  // A date format made without a zone follows the replaced default.
  std::unique_ptr<IntlDateTimeFormat> format =
      IntlDateTimeFormat::CreateFromPattern("en", u"HH:mm zzzz", u"", &error);
  ASSERT_TRUE(format);
  bqString out;
  ASSERT_TRUE(format->Format(kInstant, out).isOk());
  // 01:46 UTC less seven hours of summer time is 18:46 on the previous day.
  EXPECT_EQ(Narrow({out.get(), out.Length()}), "18:46 Pacific Daylight Time");
  ASSERT_TRUE(TimeZone::SetDefaultTimeZone("Europe/Paris"));
  // The Los Angeles override from the earlier call must be gone: a default that needs no mapping
  // gives no override.
  EXPECT_EQ(ResolveTimeZoneOverride(std::nullopt), std::nullopt);
  EXPECT_EQ(ResolveTimeZoneOverride(std::u16string_view(u"MST7MDT")),
            std::u16string(u"America/Denver"));
}

TEST(TimeZoneTest, OffsetsAndTransitions) {
  ICUError error;
  std::unique_ptr<TimeZone> berlin = TimeZone::TryCreate("Europe/Berlin", &error);
  ASSERT_TRUE(berlin);
  // The raw offset leaves out summer time: 3600000 ms is one hour, while the full offset at
  // kSpring below is two.
  EXPECT_EQ(berlin->GetRawOffsetMs(), 3600000);
  // 2021-03-28 01:00 UTC: summer time starts (02:00 local becomes 03:00).
  constexpr int64_t kSpring = 1616893200000;
  int32_t offset = 0;
  ASSERT_TRUE(berlin->GetOffsetMs(kSpring, &offset).isOk());
  EXPECT_EQ(offset, 7200000);
  // One millisecond before the change the summer time share is still 0; the change takes effect
  // exactly at kSpring.
  ASSERT_TRUE(berlin->GetDSTOffsetMs(kSpring - 1, &offset).isOk());
  EXPECT_EQ(offset, 0);
  // 02:30 local on that day does not exist.
  constexpr int64_t kGapLocal = kSpring + 3600000 + 1800000;
  using L = TimeZone::LocalOption;
  // Local time is counted as if the wall clock ran in UTC, so 01:00 plus 1.5 hours means 02:30.
  // For a skipped time the first option decides: Former takes the offset before the change (one
  // hour), Latter the one after it (two hours).
  ASSERT_TRUE(berlin->GetUTCOffsetMs(kGapLocal, L::Former, L::Former, &offset).isOk());
  EXPECT_EQ(offset, 3600000);
  ASSERT_TRUE(berlin->GetUTCOffsetMs(kGapLocal, L::Latter, L::Former, &offset).isOk());
  EXPECT_EQ(offset, 7200000);
  // The overload without options treats the skipped time as Former.
  ASSERT_TRUE(berlin->GetUTCOffsetMs(kGapLocal, &offset).isOk());
  EXPECT_EQ(offset, 3600000);
  EXPECT_EQ(berlin->GetNextTransition(kSpring - 1000), kSpring);
  // As the search excludes its starting point, a caller can pass each result back in and still
  // move forward.
  std::optional<int64_t> next = berlin->GetNextTransition(kSpring);
  ASSERT_TRUE(next);
  EXPECT_GT(*next, kSpring) << "not inclusive";
  EXPECT_EQ(berlin->GetPreviousTransition(kSpring + 1000), kSpring);
  std::unique_ptr<TimeZone> utc = TimeZone::TryCreate("UTC", &error);
  EXPECT_EQ(utc->GetNextTransition(0), std::nullopt);
}

TEST(TimeZoneTest, ListsRegionsAndVersions) {
  ICUError error;
  RegionSubtag de;
  de.Set("DE");
  UEnumeration* zones = TimeZone::GetAvailableTimeZones(de, &error);
  ASSERT_NE(zones, nullptr);
  UErrorCode status = U_ZERO_ERROR;
  std::vector<std::string> ids;
  while (const char* id = uenum_next(zones, nullptr, &status)) ids.push_back(id);
  // The identifiers were copied into strings first, since uenum_next() returns memory that belongs
  // to the enumeration.
  uenum_close(zones);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "Europe/Berlin"), ids.end());

  struct Row {
    const char* mCode;
    bool mKnown;
    // Known and canonical are separate questions: "UK" is an alias of GB and "150" is a continent,
    // so both are found without being canonical territories. "QQ" succeeds but yields no region,
    // so its value here goes unchecked.
    bool mCanonical;
  } rows[] = {{"DE", true, true}, {"UK", true, false}, {"150", true, false}, {"QQ", false, false}};
  for (const Row& row : rows) {
    RegionSubtag subtag;
    subtag.Set(row.mCode);
    std::optional<RegionRecord> region;
    ASSERT_TRUE(TryCreateRegion(subtag, &region).isOk()) << row.mCode;
    EXPECT_EQ(region.has_value(), row.mKnown) << row.mCode;
    if (region) {
      EXPECT_EQ(IsCanonicalTerritory(*region), row.mCanonical) << row.mCode;
    }
  }
  // Tied to the bundled data: updating the zone rules or Unicode means changing these strings too.
  EXPECT_EQ(TimeZone::GetTZDataVersion(), "2022e");
  EXPECT_EQ(TimeZone::GetUnicodeVersion(), "15.0");
}

}  // namespace
}  // namespace halvane::intl
