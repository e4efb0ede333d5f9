/*
 * Checks the text that AppDateTimeFormatter produces and the contents of its format cache. The
 * fixture pins the Windows locale and its date and time pictures, turns a millisecond instant into
 * exploded time with chosen offsets, and compares the formatted string. Style bags go through the
 * operating system's pictures and leave a cache entry, while component bags are formatted without
 * one. The cache is shared by the whole process, so it is cleared before and after each test.
 */
#include "intl/locale/AppDateTimeFormatter.h"

#include <gtest/gtest.h>

#include "intl/locale/LocaleService.h"
#include "intl/locale/OSLocalePreferences.h"
#include "intl/locale/tests/LocaleTestSupport.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/winnls.h"

namespace halvane::intl::testing {
namespace {

using Style = DateTimeStyle;

// The date style stays unset, which is the leading 0 in the cache keys checked below; the 4 after
// it stands for the Short time style.
DateTimeStyleBag TimeOnly(Style aStyle) {
  DateTimeStyleBag bag;
  bag.mTime = aStyle;
  return bag;
}
DateTimeStyleBag DateOnly(Style aStyle) {
  DateTimeStyleBag bag;
  bag.mDate = aStyle;
  return bag;
}

class AppDateTimeFormatterTest : public LocaleTest {
 protected:
  void SetUp() override {
    LocaleTest::SetUp();
    AppDateTimeFormatter::ClearLocaleCache();
    // The fourth entry sets the regional settings and the fifth the interface languages. Both are
    // American English here, so the formatter looks up the "en-US" pictures overridden below.
    winpal::SetLocaleEnvironment({"", "", "", "en_US.UTF-8", "en_US.UTF-8"});
    // Fixed pictures make the expected texts independent of the built-in ones. Short and long time
    // differ only in the seconds.
    winpal::SetLocaleInfoOverride("en-US", LOCALE_SSHORTTIME, u"HH:mm");
    winpal::SetLocaleInfoOverride("en-US", LOCALE_STIMEFORMAT, u"HH:mm:ss");
    winpal::SetLocaleInfoOverride("en-US", LOCALE_SSHORTDATE, u"yyyy-MM-dd");
    winpal::SetLocaleInfoOverride("en-US", LOCALE_SLONGDATE, u"dddd, MMMM d, yyyy");
  }
  void TearDown() override {
    // Entries built from this test's pictures would otherwise answer for the next test, which may
    // override them differently.
    AppDateTimeFormatter::ClearLocaleCache();
    LocaleTest::TearDown();
  }
  // The exploded time of an instant in the zone of aParams.
  static KTExplodedTime Explode(double aMs, KTTimeParameters aParams) {
    // KTTime counts microseconds, hence the factor of 1000. The instant is split in GMT and the
    // offsets are then added to the seconds alone, so the fields are not normalised yet: kInstant
    // at an offset of 19800 has sec 40 + 19800 = 19840, which carries over to 07:16:40.
    KTExplodedTime time;
    KT_ExplodeTime(KTTime(aMs) * 1000, KT_GMTParameters, &time);
    time.sec += aParams.gmtOffset + aParams.dstOffset;  // carried over by KT_ImplodeTime
    time.params = aParams;
    return time;
  }
  // Covers the exploded-time overload, whose cache keys include both offsets. A failure status is
  // reported but does not end the test.
  static std::u16string Format(DateTimeStyleBag aBag, double aMs, KTTimeParameters aParams) {
    bqString out;
    EXPECT_EQ(AppDateTimeFormatter::Format(aBag, Explode(aMs, aParams), out), BQ_OK);
    return std::u16string(out.get(), out.Length());
  }
};

// 2001-09-09 01:46:40 UTC, a Sunday.
constexpr double kInstant = 1000000000000.0;

// Full and Long dates both come from the long date picture, Medium and Short both from the short
// one, so two pictures serve four styles.
TEST_F(AppDateTimeFormatterTest, StylesUseTheOperatingSystemsPatterns) {
  EXPECT_EQ(Format(TimeOnly(Style::Short), kInstant, {0, 0}), u"01:46");
  EXPECT_TRUE(AppDateTimeFormatter::HasCachedFormatForTesting("0:4:0:0"));
  EXPECT_EQ(Format(DateOnly(Style::Full), kInstant, {0, 0}), u"Sunday, September 9, 2001");
  EXPECT_EQ(Format(DateOnly(Style::Long), kInstant, {0, 0}), u"Sunday, September 9, 2001");
  EXPECT_EQ(Format(DateOnly(Style::Medium), kInstant, {0, 0}), u"2001-09-09");
  EXPECT_EQ(Format(DateOnly(Style::Short), kInstant, {0, 0}), u"2001-09-09");
  bqString out(u"x");
  // A bag with neither style is not an error: the call succeeds and replaces the old "x" with an
  // empty string.
  EXPECT_EQ(AppDateTimeFormatter::Format({}, KTTime(0), out), BQ_OK);
  EXPECT_TRUE(out.IsEmpty());
  // Microseconds: a floating-point division keeps fractions of a millisecond.
  EXPECT_EQ(AppDateTimeFormatter::Format(TimeOnly(Style::Short), KTTime(kInstant * 1000), out),
            BQ_OK);
  // The overload that takes a KTTime has no offsets to fix a zone, so its key ends after the two
  // styles.
  EXPECT_TRUE(AppDateTimeFormatter::HasCachedFormatForTesting("0:4"));
}

// The zone name is built from the sum of both offsets in whole minutes: 3600 + 3600 is 7200
// seconds, thus GMT+02:00, and 01:46 becomes 03:46. An offset of -30 seconds gives no full minute
// and stays plain GMT. With -10800 the time falls on the previous day, at 22:46.
TEST_F(AppDateTimeFormatterTest, TimeParametersFixTheZone) {
  struct Row {
    KTTimeParameters mParams;
    const char16_t* mZone;
    const char16_t* mTime;
  } rows[] = {
      {{3600, 3600}, u"GMT+02:00", u"03:46"},
      {{-30, 0}, u"GMT", u"01:46"},
      {{19800, 0}, u"GMT+05:30", u"07:16"},
      {{-10800, 0}, u"GMT-03:00", u"22:46"},
  };
  for (const Row& row : rows) {
    bqString zone;
    AppDateTimeFormatter::TimeZoneForParameters(row.mParams, zone);
    EXPECT_EQ(std::u16string(zone.get(), zone.Length()), row.mZone);
    EXPECT_EQ(Format(TimeOnly(Style::Short), kInstant, row.mParams), row.mTime);
  }
  // The key keeps the two offsets apart instead of adding them, so equal sums made of different
  // parts get separate entries.
  EXPECT_TRUE(AppDateTimeFormatter::HasCachedFormatForTesting("0:4:3600:3600"));
}

// The picture has U+202F between the minutes and the day period; the expected text has an ordinary
// space there.
TEST_F(AppDateTimeFormatterTest, NarrowSpacesBecomePlainSpaces) {
  winpal::SetLocaleInfoOverride("en-US", LOCALE_SSHORTTIME, u"h:mm\u202Ftt");
  EXPECT_EQ(Format(TimeOnly(Style::Short), kInstant, {0, 0}), u"1:46 AM");
}

TEST_F(AppDateTimeFormatterTest, TheCacheIsDiscardedWholeAtItsLimit) {
  // Offsets from 0 to 840 seconds give fifteen different keys, which all fit.
  for (int32_t i = 0; i < 15; ++i) Format(TimeOnly(Style::Short), kInstant, {i * 60, 0});
  EXPECT_EQ(AppDateTimeFormatter::CachedFormatCountForTesting(), 15u);
  // The daylight part makes this a sixteenth key. Adding it empties the cache first, so only the
  // new entry is left.
  Format(TimeOnly(Style::Short), kInstant, {0, 3600});
  EXPECT_EQ(AppDateTimeFormatter::CachedFormatCountForTesting(), 1u);
  EXPECT_TRUE(AppDateTimeFormatter::HasCachedFormatForTesting("0:4:0:3600"));
}

TEST_F(AppDateTimeFormatterTest, AppLocaleChangeClearsTheCache) {
  winpal::SetLocaleInfoOverride("de-DE", LOCALE_SSHORTTIME, u"H.mm");
  SetUserString("intl.locale.requested", "en-US");
  EXPECT_EQ(Format(TimeOnly(Style::Short), kInstant, {0, 0}), u"01:46");
  // The regional settings are German; they count once the app locale is German too.
  winpal::SetLocaleEnvironment({"", "", "", "de_DE.UTF-8", "en_US.UTF-8"});
  // The system's answers are cached, so the new environment is seen only after this reset.
  OSLocalePreferences::ResetForTesting();
  ASSERT_EQ(LocaleService::GetInstance()->SetAvailableLocales(ToArray({"de", "en-US"})), BQ_OK);
  bqTArray<bqCString> app;
  // The list is not looked at; the call has the app locales negotiated while "en-US" is still
  // requested, so the next line is a real change.
  ASSERT_EQ(LocaleService::GetInstance()->GetAppLocalesAsBCP47(app), BQ_OK);
  SetUserString("intl.locale.requested", "de");
  // The change of app locale empties the cache by itself, before any further formatting.
  EXPECT_EQ(AppDateTimeFormatter::CachedFormatCountForTesting(), 0u);
  // The German picture "H.mm" has a dot and no leading zero, hence "1.46" and not "01:46".
  EXPECT_EQ(Format(TimeOnly(Style::Short), kInstant, {0, 0}), u"1.46");
}

class ResistingDocument final : public DateTimeDocument {
 public:
  explicit ResistingDocument(bool aResists) : mResists(aResists) {}
  bool ShouldResistFingerprintingLocale() override { return mResists; }

 private:
  bool mResists;
};

TEST_F(AppDateTimeFormatterTest, ComponentsInTheFormatterOrTheSpoofedLocale) {
  winpal::SetLocaleEnvironment({"", "", "", "de_DE.UTF-8", "de_DE.UTF-8"});
  OSLocalePreferences::ResetForTesting();
  SetUserString("intl.locale.requested", "de");
  ASSERT_EQ(LocaleService::GetInstance()->SetAvailableLocales(ToArray({"de", "en-US"})), BQ_OK);
  // Parts are asked for one by one instead of by style, so the locale decides their order and the
  // words between them; H23 keeps the hour at 23 whatever the locale prefers.
  DateTimeComponentsBag bag;
  bag.mMonth = DateTimeComponentsBag::Month::Long;
  bag.mDay = DateTimeComponentsBag::Numeric::Numeric;
  bag.mHour = DateTimeComponentsBag::Numeric::TwoDigit;
  bag.mMinute = DateTimeComponentsBag::Numeric::TwoDigit;
  bag.mHourCycle = HourCycle::H23;
  // The exploded fields are shown as they stand, in the zone their offsets fix.
  KTExplodedTime late = Explode(0, {0, 0});
  // Months count from 0, so 8 is September. The time is 0.4 milliseconds short of midnight:
  // rounding the 999600 microseconds up to a full second would show 10 September at 00:00.
  late.year = 2001, late.month = 8, late.mday = 9, late.hour = 23, late.min = 59, late.sec = 59;
  late.usec = 999600;
  // The same fields under different offsets must give the same text, since the offsets fix the
  // zone and do not shift the fields.
  struct Row {
    DateTimeDocument* mDocument;
    KTTimeParameters mParams;
    const char16_t* mText;
  } rows[] = {
      {nullptr, {0, 0}, u"9. September um 23:59"},
      {nullptr, {19800, 0}, u"9. September um 23:59"},
      {nullptr, {-10800, 3600}, u"9. September um 23:59"},
      {nullptr, {0, 0}, u"9. September um 23:59"},
  };
  ResistingDocument resisting(true), plain(false);
  // The last row gets its document here because the objects are declared after the table. A
  // document that does not resist behaves like no document.
  rows[3].mDocument = &plain;
  for (const Row& row : rows) {
    KTExplodedTime time = late;
    time.params = row.mParams;
    bqString out(u"stale");
    EXPECT_EQ(AppDateTimeFormatter::Format(bag, time, row.mDocument, out), BQ_OK);
    EXPECT_EQ(std::u16string(out.get(), out.Length()), row.mText);
  }
  bqString out;
  // Same bag and fields as above, but the resisting document turns the German text into English,
  // hiding the app's language.
  EXPECT_EQ(AppDateTimeFormatter::Format(bag, late, &resisting, out), BQ_OK);
  EXPECT_EQ(std::u16string(out.get(), out.Length()), u"September 9 at 23:59");
  EXPECT_EQ(AppDateTimeFormatter::CachedFormatCountForTesting(), 0u) << "nothing is cached";
}

TEST_F(AppDateTimeFormatterTest, AppLocaleCollation) {
  SetUserString("intl.locale.requested", "sv");
  ASSERT_EQ(LocaleService::GetInstance()->SetAvailableLocales(ToArray({"sv", "en-US"})), BQ_OK);
  // The collation follows the app locale, so the requested and available lists are set first.
  InitAppLocaleCollation();
  EXPECT_EQ(AppLocaleCompareUtf8("\xC3\xB6", 2, "z", 1), 1) << "Swedish order";
  // Case is not decisive and digits compare as numbers: 9 comes before 10, although the character
  // "1" sorts before "9".
  EXPECT_EQ(AppLocaleCompareUtf16(u"Titel 9", 7, u"titel 10", 8), -1);
}

}  // namespace
}  // namespace halvane::intl::testing
