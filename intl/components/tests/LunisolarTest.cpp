/*
 * Checks a Chinese and Dangi lunisolar calendar computation, both directly and through the bridge
 * that presents it as an icu::Calendar. Days are passed around as counts from 1970-01-01; helpers
 * turn such a count into ISO dates, into lunisolar fields, or into milliseconds at noon UTC for
 * ICU. The computation is compared day by day with ICU's own calendars, apart from a fixed list of
 * known differences. The bridge tests then set or read fields, and collect errors from computing
 * the time through TakeError, since that is where the bridge leaves them. The last test compares
 * whole formatted strings.
 */
#include "intl/components/Lunisolar.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <memory>
#include <set>
#include <string>

#include <unicode/calendar.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/udat.h>

#include "intl/components/Calendar.h"
#include "intl/components/CalendarBridge.h"
#include "intl/components/DateTimeFormat.h"

namespace halvane::intl::calendar {
namespace {

// A double, because ICU counts time in double milliseconds and the day counts are multiplied
// straight into that.
constexpr double kDayMs = 86400000.0;

// The form in which both computations are compared: mMonth counts from 0, mLeap is 0 or 1, mDay
// counts from 1. A leap sixth month has mMonth 5 and mLeap 1, so it differs from the plain sixth
// month only in mLeap.
struct Fields {
  int32_t mYear, mMonth, mLeap, mDay;
  bool operator==(const Fields& aOther) const {
    return mYear == aOther.mYear && mMonth == aOther.mMonth && mLeap == aOther.mLeap &&
           mDay == aOther.mDay;
  }
};

// createTimeZone hands ownership to the caller, so the raw pointer goes straight into a
// unique_ptr.
std::unique_ptr<icu::TimeZone> Utc() {
  return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone("UTC"));
}

// The time zone passed to the constructor is a temporary that is destroyed when that statement
// ends. A failed construction is recorded as a test failure, but the calendar is still returned.
std::unique_ptr<ChineseCalendarBridge> Chinese() {
  UErrorCode status = U_ZERO_ERROR;
  auto calendar =
      std::make_unique<ChineseCalendarBridge>(*Utc(), icu::Locale("zh@calendar=chinese"), status);
  EXPECT_TRUE(U_SUCCESS(status));
  return calendar;
}

// The calendar at noon of a Gregorian day (UTC).
void SetIsoDay(icu::Calendar& aCalendar, int32_t aYear, int32_t aMonth, int32_t aDay) {
  UErrorCode status = U_ZERO_ERROR;
  // Noon lies twelve hours from the midnights on both sides, so the day is unambiguous: 1970-01-01
  // becomes 43200000. The ASSERT below leaves only this helper; the calling test goes on.
  aCalendar.setTime(double(EpochDayFromIso(aYear, aMonth, aDay)) * kDayMs + kDayMs / 2, status);
  ASSERT_TRUE(U_SUCCESS(status));
}

// The lunisolar date as "year/month[L]/day".
std::string Describe(icu::Calendar& aCalendar) {
  UErrorCode status = U_ZERO_ERROR;
  char text[64];
  // ICU months count from 0, hence the + 1. Three 32-bit numbers take at most 11 characters each,
  // so with two slashes, the "L" and the terminator the text needs no more than 37 of the 64
  // bytes.
  snprintf(text, sizeof text, "%d/%d%s/%d", aCalendar.get(UCAL_EXTENDED_YEAR, status),
           aCalendar.get(UCAL_MONTH, status) + 1,
           aCalendar.get(UCAL_IS_LEAP_MONTH, status) ? "L" : "", aCalendar.get(UCAL_DATE, status));
  EXPECT_TRUE(U_SUCCESS(status));
  return text;
}

// ICU's own calendar of the type, as the oracle: its extended year counted from its epoch.
Fields IcuFields(UCalendar* aCalendar, int32_t aEpochOffset, int64_t aDay) {
  UErrorCode status = U_ZERO_ERROR;
  ucal_setMillis(aCalendar, double(aDay) * kDayMs + kDayMs / 2, &status);
  // The offset brings ICU's year count onto the related Gregorian year: with 2637, ICU's Chinese
  // year 4661 becomes 2024. The other three fields are taken as ICU gives them.
  Fields fields{ucal_get(aCalendar, UCAL_EXTENDED_YEAR, &status) - aEpochOffset,
                ucal_get(aCalendar, UCAL_MONTH, &status),
                ucal_get(aCalendar, UCAL_IS_LEAP_MONTH, &status),
                ucal_get(aCalendar, UCAL_DATE, &status)};
  // One check is enough for all the calls above, because ICU functions leave a status that already
  // holds a failure as it is.
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  return fields;
}

Fields OurFields(LunisolarCalendar& aCalendar, int64_t aDay) {
  IsoDate iso = IsoFromEpochDay(aDay);
  std::optional<LunisolarDate> date = aCalendar.DateFromIso(iso.mYear, iso.mMonth, iso.mDay);
  EXPECT_TRUE(date);
  // The failure is already recorded; returning zeroed fields avoids reading an empty optional, and
  // day 0 cannot match a real date, so the comparison fails too.
  if (!date) return {};
  int32_t code = date->MonthCodeNumber();
  // Codes above 13 are leap months, stored as the month number plus 13. A leap sixth month is 19:
  // 19 - 13 = 6, then - 1 gives the zero-based 5, with the leap flag 1. A plain sixth month is 6
  // and gives 5 with flag 0.
  return {date->ExtendedYear(), (code > 13 ? code - 13 : code) - 1, code > 13 ? 1 : 0,
          date->DayOfMonth()};
}

TEST(LunisolarTest, IsoConversionsAreExactForNegativeYears) {
  // The rows sit on boundaries. Years are numbered with a year 0, which is a leap year: its 29
  // February is day -719469, directly before 1 March at -719468. Both directions are checked for
  // each row.
  struct Row {
    int32_t mYear, mMonth, mDay;
    int64_t mEpochDay;
  } rows[] = {
      {1970, 1, 1, 0},      {1969, 12, 31, -1},    {2000, 2, 29, 11016}, {1900, 3, 1, -25508},
      {0, 3, 1, -719468},   {0, 2, 29, -719469},   {-1, 12, 31, -719529}, {-400, 1, 1, -865625},
      {-4713, 11, 24, -2440588},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(EpochDayFromIso(row.mYear, row.mMonth, row.mDay), row.mEpochDay) << row.mYear;
    IsoDate back = IsoFromEpochDay(row.mEpochDay);
    EXPECT_EQ(back.mYear, row.mYear);
    EXPECT_EQ(back.mMonth, row.mMonth);
    EXPECT_EQ(back.mDay, row.mDay);
  }
  // A round trip over roughly the years -768 to 4707. The stride of 997 days keeps the loop to
  // about two thousand steps while the sampled dates drift through months and leap years.
  for (int64_t day = -1000000; day <= 1000000; day += 997) {
    IsoDate iso = IsoFromEpochDay(day);
    ASSERT_EQ(EpochDayFromIso(iso.mYear, iso.mMonth, iso.mDay), day);
  }
}

// Every day from 1900 to 2100 against ICU 72's own Chinese and Dangi calendars. The two
// computations put a few new moons on different sides of a midnight; those months are listed
// (related year and the first day that differs), and everything else agrees.
TEST(LunisolarTest, AgreesWithIcuFrom1900To2100) {
  struct Kind {
    int32_t mKind;
    const char* mLocale;
    // What must be subtracted from ICU's extended year to get the related year, as IcuFields does.
    int32_t mEpochOffset;
    // Only the first day of each run of differing days, as a count from 1970-01-01. For example,
    // 20855 is 2027-02-06, the day that FormattersUseOurCalendars looks at again.
    std::set<int64_t> mKnownDifferences;
  } kinds[] = {
      // New moons within 15 minutes of a Beijing midnight, and the leap months of 1922 (the
      // fifth) and 1987 (the sixth), where a major term lies at a month's edge.
      {kChineseCalendarKind,
       "zh@calendar=chinese",
       2637,
       {-20134, -19691, -19277, -17949, -17357, -5811, -5427, 6415, 10608, 15569, 17842, 20855,
        21947, 32047, 36595}},
      // New moons within 5 minutes of a Seoul midnight.
      {kDangiCalendarKind, "ko@calendar=dangi", 2333, {17223, 29802, 29891, 46399}},
  };
  for (Kind& kind : kinds) {
    std::unique_ptr<LunisolarCalendar> ours = LunisolarCalendar::Create(kind.mKind);
    ASSERT_TRUE(ours);
    UErrorCode status = U_ZERO_ERROR;
    // A raw handle, closed by hand at the end of the loop body; a return added in between would
    // leak it.
    UCalendar* icu = ucal_open(u"UTC", -1, kind.mLocale, UCAL_DEFAULT, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    int64_t first = EpochDayFromIso(1900, 1, 1), last = EpochDayFromIso(2100, 12, 31);
    std::set<int64_t> differences;
    bool inDifference = false;
    for (int64_t day = first; day <= last; ++day) {
      Fields a = OurFields(*ours, day), b = IcuFields(icu, kind.mEpochOffset, day);
      // A new moon placed on another day shifts the dates of a whole month, so only the day on
      // which a run begins is recorded. Without inDifference the set would hold some thirty
      // entries for each such month.
      if (!(a == b) && !inDifference) {
        differences.insert(day);
        if (!kind.mKnownDifferences.count(day)) {
          IsoDate iso = IsoFromEpochDay(day);
          ADD_FAILURE() << kind.mLocale << " differs from " << iso.mYear << "-" << iso.mMonth
                        << "-" << iso.mDay << " (day " << day << "): ours " << a.mYear << "/"
                        << a.mMonth + 1 << (a.mLeap ? "L" : "") << "/" << a.mDay << ", ICU's "
                        << b.mYear << "/" << b.mMonth + 1 << (b.mLeap ? "L" : "") << "/" << b.mDay;
        }
      }
      // The run ends on the first day that agrees again. Differing months that follow each other
      // without such a day count as one run.
      inDifference = !(a == b);
    }
    ucal_close(icu);
    // The message above reports only unexpected differences. Comparing the sets also fails when a
    // listed difference no longer occurs, so the list cannot go stale.
    EXPECT_EQ(differences, kind.mKnownDifferences) << kind.mLocale;
  }
}

TEST(LunisolarTest, FieldsOfADay) {
  std::unique_ptr<ChineseCalendarBridge> calendar = Chinese();
  // The Chinese new year of 2024, so month, day and day of the year are all at their first value.
  SetIsoDay(*calendar, 2024, 2, 10);
  UErrorCode status = U_ZERO_ERROR;
  // Era and year are the sixty-year cycle and the place in it: 77 full cycles and 41 years make
  // 4661, which is 2024 + 2637. The bridge's extended year is the related year itself, unlike that
  // of ICU's own calendar.
  EXPECT_EQ(calendar->get(UCAL_ERA, status), 78);
  EXPECT_EQ(calendar->get(UCAL_YEAR, status), 41);
  EXPECT_EQ(calendar->get(UCAL_EXTENDED_YEAR, status), 2024);
  EXPECT_EQ(calendar->get(UCAL_MONTH, status), 0);
  EXPECT_EQ(calendar->get(UCAL_IS_LEAP_MONTH, status), 0);
  EXPECT_EQ(calendar->get(UCAL_DATE, status), 1);
  EXPECT_EQ(calendar->get(UCAL_DAY_OF_YEAR, status), 1);
  EXPECT_EQ(calendar->getRelatedYear(status), 2024);
  EXPECT_EQ(calendar->getOrdinalMonth(status), 0);
  EXPECT_TRUE(U_SUCCESS(status));
  EXPECT_STREQ(calendar->getType(), "chinese");

  // Each leap month of the published calendars from 2020 to 2028, read from its first day.
  struct Row {
    int32_t mYear, mMonth, mDay;
    const char* mCode;
    // Counted from 0 with the leap month included. In 2020 the months M01 to M04 take 0 to 3, so
    // M04L is 4; a leap month's ordinal therefore equals the number in its code.
    int32_t mOrdinal;
  } leaps[] = {
      {2020, 5, 23, "M04L", 4}, {2023, 3, 22, "M02L", 2}, {2025, 7, 25, "M06L", 6},
      {2028, 6, 23, "M05L", 5},
  };
  for (const Row& row : leaps) {
    SetIsoDay(*calendar, row.mYear, row.mMonth, row.mDay);
    EXPECT_STREQ(calendar->getTemporalMonthCode(status), row.mCode) << row.mYear;
    EXPECT_EQ(calendar->get(UCAL_DATE, status), 1) << row.mYear;
    EXPECT_EQ(calendar->getOrdinalMonth(status), row.mOrdinal) << row.mYear;
  }
  EXPECT_TRUE(U_SUCCESS(status));
}

TEST(LunisolarTest, MonthCodes) {
  std::unique_ptr<ChineseCalendarBridge> calendar = Chinese();
  UErrorCode status = U_ZERO_ERROR;
  calendar->clear();
  calendar->set(UCAL_EXTENDED_YEAR, 2028);
  calendar->setTemporalMonthCode("M05L", status);
  calendar->set(UCAL_DATE, 1);
  EXPECT_STREQ(calendar->getTemporalMonthCode(status), "M05L");
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  EXPECT_EQ(calendar->TakeError(), U_ZERO_ERROR);
  // Refused in turn: month 13, plain and leap, a single digit, month 0, a wrong first letter, a
  // wrong suffix, three digits, and no text at all. Each gets a fresh status, so an earlier
  // refusal cannot stand in for a later one.
  for (const char* code : {"M13", "M13L", "M5", "M00", "X05", "M05X", "M123", ""}) {
    UErrorCode refused = U_ZERO_ERROR;
    calendar->setTemporalMonthCode(code, refused);
    EXPECT_EQ(refused, U_ILLEGAL_ARGUMENT_ERROR) << code;
  }
  // Numbers are month plus 13 for leap months, so 13 itself belongs to no month, while 25 is M12L.
  // Acceptance concerns the code alone; whether a given year has that month is a separate
  // question.
  EXPECT_FALSE(calendar->acceptsMonthCode(13));
  EXPECT_TRUE(calendar->acceptsMonthCode(12 + 13));
}

TEST(LunisolarTest, OrdinalMonthsAndLeapYears) {
  std::unique_ptr<ChineseCalendarBridge> calendar = Chinese();
  UErrorCode status = U_ZERO_ERROR;
  // 2023 has a leap second month: its third month is "M02L", its fourth "M03".
  SetIsoDay(*calendar, 2023, 6, 1);
  // The argument counts from 0, so 2 is the third month of the year.
  calendar->setOrdinalMonth(2, status);
  EXPECT_STREQ(calendar->getTemporalMonthCode(status), "M02L");
  calendar->setOrdinalMonth(3, status);
  EXPECT_STREQ(calendar->getTemporalMonthCode(status), "M03");
  EXPECT_TRUE(calendar->inTemporalLeapYear(status));
  // Thirteen lunar months, against the 354 days of the twelve months of 2024 below.
  EXPECT_EQ(calendar->getActualMaximum(UCAL_DAY_OF_YEAR, status), 384);
  // Index 12 is the thirteenth month, which exists only in a leap year. The same call is made for
  // 2024 below and must fail there.
  calendar->setOrdinalMonth(12, status);
  EXPECT_STREQ(calendar->getTemporalMonthCode(status), "M12");
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);

  // 2024 has none: it has no thirteenth month and 354 days.
  SetIsoDay(*calendar, 2024, 6, 1);
  EXPECT_FALSE(calendar->inTemporalLeapYear(status));
  EXPECT_EQ(calendar->getActualMaximum(UCAL_DAY_OF_YEAR, status), 354);
  EXPECT_TRUE(U_SUCCESS(status));
  // A status of its own, because this failure is expected and must not mix with the one checked
  // for success.
  UErrorCode missing = U_ZERO_ERROR;
  calendar->setOrdinalMonth(12, missing);
  EXPECT_EQ(missing, U_INTERNAL_PROGRAM_ERROR);
}

TEST(LunisolarTest, AddingAndRolling) {
  std::unique_ptr<ChineseCalendarBridge> calendar = Chinese();
  SetIsoDay(*calendar, 2024, 2, 10);
  UErrorCode status = U_ZERO_ERROR;
  calendar->add(UCAL_MONTH, 0, status);
  calendar->roll(UCAL_MONTH, 0, status);
  EXPECT_TRUE(U_SUCCESS(status));
  // Months can be neither added nor rolled by the bridge; only the amount 0 passes, as a call
  // without effect.
  for (bool roll : {false, true}) {
    UErrorCode refused = U_ZERO_ERROR;
    roll ? calendar->roll(UCAL_MONTH, 1, refused) : calendar->add(UCAL_MONTH, 1, refused);
    EXPECT_EQ(refused, U_ILLEGAL_ARGUMENT_ERROR);
  }
  // Days go through ICU: thirty days after the new year of 2024 is the first of the second month
  // (the first month has 29 days).
  calendar->add(UCAL_DATE, 29, status);
  EXPECT_EQ(Describe(*calendar), "2024/2/1");
  // Rolling stays inside the month. The second month has 30 days, so 1 + 29 lands on its last day
  // without wrapping round.
  calendar->roll(UCAL_DATE, 29, status);
  EXPECT_EQ(Describe(*calendar), "2024/2/30");
  EXPECT_TRUE(U_SUCCESS(status));
}

TEST(LunisolarTest, MonthStartsAndYearsOnlyAsExtendedYears) {
  std::unique_ptr<ChineseCalendarBridge> calendar = Chinese();
  UErrorCode status = U_ZERO_ERROR;
  // The twelfth month of 1969 begins on 1970-01-08 in Beijing.
  calendar->clear();
  calendar->set(UCAL_EXTENDED_YEAR, 1969);
  calendar->set(UCAL_MONTH, 11);
  calendar->set(UCAL_DATE, 1);
  // No time of day was set after clear(), so the result is midnight UTC: 1970-01-08 is day 7.
  EXPECT_EQ(calendar->getTime(status), 7 * kDayMs);
  EXPECT_EQ(calendar->TakeError(), U_ZERO_ERROR);
  // Far years and negative ones: the first month's first day is where the computation has it.
  std::unique_ptr<LunisolarCalendar> facility = LunisolarCalendar::Create(kChineseCalendarKind);
  for (int32_t year : {-4000, -1000, -1, 0, 1, 1582, 3000, 100000}) {
    std::optional<LunisolarDate> first = facility->DateFromCodes("", year, "M01", 1);
    ASSERT_TRUE(first) << year;
    calendar->clear();
    calendar->set(UCAL_EXTENDED_YEAR, year);
    calendar->set(UCAL_MONTH, 0);
    calendar->set(UCAL_DATE, 1);
    // Comparing doubles exactly is sound here: even the year 100000 is about 3.1e15 milliseconds,
    // below 2^53, so whole milliseconds are represented without rounding.
    EXPECT_EQ(calendar->getTime(status), double(first->EpochDay()) * kDayMs) << year;
    EXPECT_EQ(calendar->TakeError(), U_ZERO_ERROR) << year;
  }
  EXPECT_TRUE(U_SUCCESS(status));

  calendar->clear();
  // 41 is only a place in the sixty-year cycle. The bridge resolves years from UCAL_EXTENDED_YEAR,
  // so a year given this way is refused.
  calendar->set(UCAL_YEAR, 41);
  (void)calendar->getTime(status);
  EXPECT_EQ(calendar->TakeError(), U_UNSUPPORTED_ERROR);
  // A leap month the year lacks.
  calendar->clear();
  calendar->set(UCAL_EXTENDED_YEAR, 2024);
  // Month 3 with the leap flag is M04L, and 2024 has no leap month.
  calendar->set(UCAL_MONTH, 3);
  calendar->set(UCAL_IS_LEAP_MONTH, 1);
  (void)calendar->getTime(status);
  EXPECT_EQ(calendar->TakeError(), U_INTERNAL_PROGRAM_ERROR);
  // Taking the error also clears it, so a second call reports none.
  EXPECT_EQ(calendar->TakeError(), U_ZERO_ERROR);
}

TEST(LunisolarTest, ClonesComputeForThemselves) {
  std::unique_ptr<ChineseCalendarBridge> calendar = Chinese();
  SetIsoDay(*calendar, 2025, 7, 25);
  // clone() returns a raw pointer that the caller owns.
  std::unique_ptr<icu::Calendar> copy(calendar->clone());
  ASSERT_TRUE(copy);
  // The copy is held through the base class; its class ID shows that it is still a bridge and not
  // a plain ICU calendar.
  EXPECT_EQ(copy->getDynamicClassID(), ChineseCalendarBridge::getStaticClassID());
  EXPECT_EQ(Describe(*copy), "2025/6L/1");
  UErrorCode status = U_ZERO_ERROR;
  // The leap sixth month of 2025 has 29 days, so the copy moves to 7/1. The original must keep its
  // date, which shows that the two share no state.
  copy->add(UCAL_DATE, 29, status);
  EXPECT_EQ(Describe(*copy), "2025/7/1");
  EXPECT_EQ(Describe(*calendar), "2025/6L/1");
}

// Formatters for the Chinese and Dangi calendars get the engine's own calendars and write what
// ICU writes with its own, on every day where the two computations agree.
TEST(LunisolarTest, FormattersUseOurCalendars) {
  // The same calendar named in two ways: as a language tag for the engine's formatter and as an
  // ICU locale keyword for the reference.
  struct Row {
    const char* mTag;
    const char* mIcuLocale;
    const char* mType;
  } rows[] = {
      {"zh-u-ca-chinese", "zh@calendar=chinese", "chinese"},
      {"ko-u-ca-dangi", "ko@calendar=dangi", "dangi"},
      {"en-u-ca-chinese", "en@calendar=chinese", "chinese"},
  };
  // U is the name of the year in the sixty-year cycle and r the related Gregorian year, so the
  // text depends on the year, the month with its leap mark, and the day.
  const std::u16string pattern = u"U r MMMM d";
  for (const Row& row : rows) {
    ICUError error;
    std::unique_ptr<IntlDateTimeFormat> ours =
        IntlDateTimeFormat::CreateFromPattern(row.mTag, pattern, u"UTC", &error);
    ASSERT_TRUE(ours) << row.mTag;
    UErrorCode status = U_ZERO_ERROR;
    UDateFormat* icu = udat_open(UDAT_PATTERN, UDAT_PATTERN, row.mIcuLocale, u"UTC", -1,
                                 reinterpret_cast<const UChar*>(pattern.data()),
                                 int32_t(pattern.size()), &status);
    ASSERT_TRUE(U_SUCCESS(status));
    // Makes sure that the reference really runs on the lunisolar calendar; otherwise the
    // comparison would prove little. The calendar still belongs to the formatter and is not closed
    // here.
    EXPECT_STREQ(ucal_getType(udat_getCalendar(icu), &status), row.mType);
    // The range lies between two known differences of the Chinese calendar, 17842 in November 2018
    // and 20855 in February 2027, and includes the leap months of 2020, 2023 and 2025.
    for (int64_t day = EpochDayFromIso(2019, 1, 1); day < EpochDayFromIso(2027, 1, 1); day += 3) {
      double ms = double(day) * kDayMs + kDayMs / 2;
      bqString text;
      ASSERT_TRUE(ours->Format(ms, text).isOk());
      UChar expected[128];
      // Text longer than 128 units would set an overflow status, which the next assertion catches
      // before the buffer is read.
      int32_t length = udat_format(icu, ms, expected, 128, nullptr, &status);
      ASSERT_TRUE(U_SUCCESS(status));
      EXPECT_EQ(std::u16string_view(text.get(), text.Length()),
                std::u16string_view(reinterpret_cast<const char16_t*>(expected), length))
          << row.mTag << " day " << day;
    }
    udat_close(icu);
  }

  // 2027-02-06, where the new moon comes minutes before Beijing's midnight: ICU's own calendar
  // has the last day of the old year, ours the new year.
  ICUError error;
  const std::u16string numeric = u"r-M-d";
  std::unique_ptr<IntlDateTimeFormat> ours =
      IntlDateTimeFormat::CreateFromPattern("en-u-ca-chinese", numeric, u"UTC", &error);
  ASSERT_TRUE(ours);
  bqString text;
  // This is day 20855 from the list of known differences. A result of 2027-1-1 shows that the
  // formatter uses the engine's calendar, since ICU's would still be in the old year.
  ASSERT_TRUE(ours->Format(double(EpochDayFromIso(2027, 2, 6)) * kDayMs + kDayMs / 2, text).isOk());
  EXPECT_EQ(std::u16string_view(text.get(), text.Length()), u"2027-1-1");
}

}  // namespace
}  // namespace halvane::intl::calendar
