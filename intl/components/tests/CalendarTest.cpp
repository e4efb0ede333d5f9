/*
 * Checks that calendars, date formats and date ranges made from a locale, a time zone and a
 * pattern or skeleton agree with ICU's data. The calendar tests read week rules and type names
 * straight from a new calendar. The range test goes in two steps: a format call fills a result
 * object and says whether both ends look alike, and the same format then turns that result into
 * text or parts. Instants are milliseconds since 1970 in UTC, and Narrow() makes non-ASCII output
 * readable in the expectations.
 */
#include "intl/components/Calendar.h"

#include <gtest/gtest.h>

#include <string>

#include "intl/components/DateIntervalFormat.h"

namespace halvane::intl {
namespace {

// Works on UTF-16 units, not code points: the en dash U+2013 becomes "<2013>", and a surrogate
// pair would give two groups. The longest group, "<FFFF>" with its terminator, takes 7 of the 12
// bytes.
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

TEST(CalendarTest, WeekRules) {
  struct Row {
    const char* mLocale;
    Weekday mFirstDay;
    // Bit n stands for day n with Monday as 1, so Saturday and Sunday are bits 6 and 7 (64 + 128 =
    // 192), and the Saudi Friday and Saturday are bits 5 and 6 (32 + 64 = 96).
    WeekendDays mWeekend;
  } rows[] = {
      {"en-US", Weekday::Sunday, WeekendDays((1 << 6) | (1 << 7))},
      {"de-DE", Weekday::Monday, WeekendDays((1 << 6) | (1 << 7))},
      {"ar-SA", Weekday::Sunday, WeekendDays((1 << 5) | (1 << 6))},
      {"en_US@fw=mon", Weekday::Monday, WeekendDays((1 << 6) | (1 << 7))},
      {"en-US-u-fw-wed", Weekday::Wednesday, WeekendDays((1 << 6) | (1 << 7))},
  };
  for (const Row& row : rows) {
    ICUError error;
    std::unique_ptr<IntlCalendar> calendar = IntlCalendar::Create(row.mLocale, u"UTC", &error);
    ASSERT_TRUE(calendar) << row.mLocale;
    EXPECT_EQ(calendar->FirstDayOfWeek(), row.mFirstDay) << row.mLocale;
    // Starts from zero for each row, so bits of the previous locale cannot make this one pass.
    WeekendDays weekend = 0;
    ASSERT_TRUE(calendar->GetWeekendDays(&weekend).isOk());
    EXPECT_EQ(weekend, row.mWeekend) << row.mLocale;
  }
  ICUError error;
  std::unique_ptr<IntlCalendar> german = IntlCalendar::Create("de-DE", u"UTC", &error);
  // With four days needed, a 1 January that falls on a Friday leaves three days in that
  // Monday-based week, so the week still counts to the old year.
  EXPECT_EQ(german->MinimalDaysInFirstWeek(), 4);
}

TEST(CalendarTest, TypesAndEnumerations) {
  ICUError error;
  std::unique_ptr<IntlCalendar> thai = IntlCalendar::Create("th_TH@calendar=buddhist", u"", &error);
  ASSERT_TRUE(thai);
  std::string_view type;
  ASSERT_TRUE(thai->Bcp47CalendarType(&type).isOk());
  EXPECT_EQ(type, "buddhist");
  RegionSubtag world;
  world.Set("001");
  std::unique_ptr<IntlCalendar> region = IntlCalendar::CreateForRegion(world, &error);
  ASSERT_TRUE(region);
  ASSERT_TRUE(region->Bcp47CalendarType(&type).isOk());
  EXPECT_EQ(type, "gregory");
  EXPECT_EQ(IntlCalendar::LegacyCalendarToBcp47("gregorian"), "gregory");
  // An unconvertible name gives an empty string instead of being passed through.
  EXPECT_EQ(IntlCalendar::LegacyCalendarToBcp47("no such calendar!"), "");

  UEnumeration* calendars = IntlCalendar::CalendarIdentifiers("ja-JP", true, &error);
  ASSERT_NE(calendars, nullptr);
  // Shared by the loop and the later uenum_count(): ICU calls do no work on a status that already
  // holds a failure, so an error in the loop also fails the count check.
  UErrorCode status = U_ZERO_ERROR;
  std::string all;
  while (const char* id = uenum_next(calendars, nullptr, &status)) all += std::string(id) + " ";
  // The identifiers belong to the enumeration, so it is released after they have been copied into
  // the string.
  IntlCalendar::ReleaseEnumeration(calendars);
  EXPECT_NE(all.find("japanese"), std::string::npos) << all;
  UEnumeration* currencies = IntlCalendar::IsoCurrencyCodes(&error);
  ASSERT_NE(currencies, nullptr);
  EXPECT_GT(uenum_count(currencies, &status), 100);
  IntlCalendar::ReleaseEnumeration(currencies);
}

// The instant lies before the 1582 switch from the Julian calendar. With that switch in force it
// would read 27/12/1542; the proleptic year is 1000 + 543 = 1543.
TEST(CalendarTest, BuddhistDatesBeforeTheReformAreGregorian) {
  ICUError error;
  std::unique_ptr<IntlDateTimeFormat> format =
      IntlDateTimeFormat::CreateFromPattern("th-TH-u-ca-buddhist", u"d/M/y", u"UTC", &error);
  ASSERT_TRUE(format);
  bqString out;
  // 1000-01-01 (proleptic Gregorian) is the Buddhist year 1543.
  ASSERT_TRUE(format->Format(-30610224000000.0, out).isOk());
  EXPECT_EQ(Narrow({out.get(), out.Length()}), "1/1/1543");
}

TEST(DateIntervalFormatTest, RangesPartsAndEquality) {
  ICUError error;
  std::unique_ptr<IntlDateIntervalFormat> format =
      IntlDateIntervalFormat::Create("en-US", u"MMMd", u"UTC", &error);
  ASSERT_TRUE(format);
  // 2001-09-09 and 2001-09-12, UTC.
  constexpr double kDay = 86400000.0;
  constexpr double kStart = 1000000000000.0;
  FormattedDateInterval result;
  bool equal = true;
  ASSERT_TRUE(format->FormatRange(kStart, kStart + 3 * kDay, result, &equal).isOk());
  EXPECT_FALSE(equal);
  EXPECT_EQ(Narrow(format->RangeText(result)), "Sep 9 <2013> 12");
  DateTimePartVector parts;
  ASSERT_TRUE(format->RangeToParts(result, parts).isOk());
  std::string sources;
  // Uses the enum value as an index: 0 gives "S" (shared by both ends), 1 the start and 2 the end.
  // Reordering DateTimePartSource would break this expectation.
  for (const DateTimePart& part : parts) sources += "S12"[int(part.mSource)];
  // month, literal, first day, dash, second day.
  EXPECT_EQ(sources, "SS1S2");

  FormattedDateInterval same;
  // One hour later is still September 9, and the skeleton shows just month and day, so both ends
  // format alike although the instants differ.
  ASSERT_TRUE(format->FormatRange(kStart, kStart + 3600000.0, same, &equal).isOk());
  EXPECT_TRUE(equal);
  // Emptied so that the loop below cannot meet the start and end parts of the first range.
  parts.Clear();
  ASSERT_TRUE(format->RangeToParts(same, parts).isOk());
  for (const DateTimePart& part : parts) EXPECT_EQ(part.mSource, DateTimePartSource::Shared);

  // The legacy zone is four hours behind UTC on this date: 01:46 UTC is 21:46 the evening before,
  // and one hour later is 22:46, so "PM" is written once for both ends.
  std::unique_ptr<IntlDateIntervalFormat> times =
      IntlDateIntervalFormat::Create("en-US", u"hmm", u"EST5EDT", &error);
  ASSERT_TRUE(times);
  FormattedDateInterval evening;
  ASSERT_TRUE(times->FormatRange(kStart, kStart + 3600000.0, evening, &equal).isOk());
  // New York time; ICU's thin spaces around the dash are plain ones.
  EXPECT_EQ(Narrow(times->RangeText(evening)), "9:46 <2013> 10:46 PM");

  // Proleptic: the year 1000 has the Gregorian date of its instant.
  std::unique_ptr<IntlDateIntervalFormat> years =
      IntlDateIntervalFormat::Create("en-US", u"yMMMd", u"UTC", &error);
  FormattedDateInterval old;
  ASSERT_TRUE(years->FormatRange(-30610224000000.0, -30610224000000.0 + kDay, old, &equal).isOk());
  EXPECT_EQ(Narrow(years->RangeText(old)), "Jan 1 <2013> 2, 1000");
}

}  // namespace
}  // namespace halvane::intl
