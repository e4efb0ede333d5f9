/*
 * Tests how the operating system's date pictures and locale lists become ICU patterns and language
 * tags. The fixture plants Windows pictures for two locales, and the Pattern helper folds result
 * code and text into one string for comparison. Patterns and system locales are both cached in the
 * service singleton, so several tests check when a cached answer is kept, dropped or never stored.
 * The environment has to be set before the first query of a test, as a successful answer is read
 * once.
 */
#include "intl/locale/OSLocalePreferences.h"

#include <gtest/gtest.h>

#include "intl/locale/tests/LocaleTestSupport.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/winnls.h"

namespace halvane::intl::testing {
namespace {

using OS = hlvIOSPreferences;

class OSLocalePreferencesTest : public LocaleTest {
 protected:
  void SetUp() override {
    LocaleTest::SetUp();
    // Windows-style pictures for the locales the tests ask about.
    winpal::SetLocaleInfoOverride("de-DE", LOCALE_SSHORTDATE, u"ddd dd/MM/yy");
    winpal::SetLocaleInfoOverride("de-DE", LOCALE_SLONGDATE, u"dddd, d MMMM yyyy");
    winpal::SetLocaleInfoOverride("de-DE", LOCALE_SSHORTTIME, u"h:mm tt");
    winpal::SetLocaleInfoOverride("de-DE", LOCALE_STIMEFORMAT, u"HH:mm:ss");
    winpal::SetLocaleInfoOverride("ja-JP", LOCALE_SLONGDATE, u"gg yyyy");
    winpal::SetLocaleInfoOverride("ja-JP", LOCALE_SSHORTTIME, u"H:mm");
  }
  // A style of 0 leaves out that part, so (long, 0) asks for a date alone and (0, short) for a
  // time alone.
  static std::string Pattern(int32_t aDate, int32_t aTime, const char* aLocale,
                             bqresult* aResult = nullptr) {
    // The marker shows whether the call wrote anything at all: it survives a successful call that
    // leaves the output alone.
    bqCString out("<untouched>");
    bqresult rv = OSLocalePreferences::GetInstance()->GetDateTimePattern(
        aDate, aTime, bqDependentCString(aLocale), out);
    if (aResult) *aResult = rv;
    // A failure becomes its code in angle brackets. Both this form and the marker begin with "<",
    // which lets other tests check the first character alone.
    return BQ_SUCCEEDED(rv) ? Str(out) : "<" + std::to_string(uint32_t(rv)) + ">";
  }
};

// The letters that differ between the two notations are rewritten and the rest is kept: "dddd"
// becomes "EEEE", "tt" becomes "a" and "gg" becomes "G". A day number such as "d" or "dd" must
// stay, so "ddd dd/MM/yy" turns into "EEE dd/MM/yy".
TEST_F(OSLocalePreferencesTest, WindowsPicturesBecomeIcuPatterns) {
  struct Row {
    const char* mName;
    int32_t mDate;
    int32_t mTime;
    const char* mLocale;
    const char* mExpected;
  } rows[] = {
      {"long date", OS::dateTimeFormatStyleLong, 0, "de-DE", "EEEE, d MMMM yyyy"},
      {"short date", OS::dateTimeFormatStyleShort, 0, "de-DE", "EEE dd/MM/yy"},
      {"era", OS::dateTimeFormatStyleFull, 0, "ja-JP", "G yyyy"},
      {"12-hour time", 0, OS::dateTimeFormatStyleShort, "de-DE", "h:mm a"},
      {"long time", 0, OS::dateTimeFormatStyleLong, "de-DE", "HH:mm:ss"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Pattern(row.mDate, row.mTime, row.mLocale), row.mExpected) << row.mName;
  }
  std::u16string once = u"ddd dd ddd";
  // Calls the conversion directly, since none of the planted pictures contains two weekday groups.
  OSLocalePreferences::ConvertWindowsDatePicture(once);
  EXPECT_EQ(once, u"EEE dd ddd") << "only the first group is rewritten";
}

TEST_F(OSLocalePreferencesTest, StylesAndConnector) {
  bqresult rv;
  // Asking for neither date nor time succeeds without writing to the output.
  EXPECT_EQ(Pattern(0, 0, ""), "<untouched>");
  // Styles outside the valid range are refused on either side, here 5 as too large and -1 as
  // negative, even when the other style is valid.
  EXPECT_EQ(Pattern(5, 0, "de-DE", &rv), "<" + std::to_string(uint32_t(BQ_ERROR_INVALID_ARG)) + ">");
  EXPECT_EQ(Pattern(-1, 1, "de-DE", &rv), "<" + std::to_string(uint32_t(BQ_ERROR_INVALID_ARG)) + ">");

  // "{1}" is replaced by the date and "{0}" by the time. The pair below is a long date with a
  // short time, and it is the short connector that joins them.
  SetUserString("intl.date_time.pattern_override.connector_short", "{1} 'at' {0}");
  EXPECT_EQ(Pattern(OS::dateTimeFormatStyleLong, OS::dateTimeFormatStyleShort, "de-DE"),
            "EEEE, d MMMM yyyy 'at' h:mm a");
}

// An override replaces the planted Windows picture: "h:mm tt" would give "h:mm a", but the
// preference's "HH:mm" comes back.
TEST_F(OSLocalePreferencesTest, OverridesAndTheirConnector) {
  SetUserString("intl.date_time.pattern_override.time_short", "HH:mm");
  EXPECT_EQ(Pattern(0, OS::dateTimeFormatStyleShort, "de-DE"), "HH:mm");
  // A connector without "{0}" is ignored; ICU's own connector joins the parts.
  SetUserString("intl.date_time.pattern_override.connector_short", "{1} only");
  std::string combined = Pattern(OS::dateTimeFormatStyleLong, OS::dateTimeFormatStyleShort, "de-DE");
  // The joining text comes from ICU's data, so the test looks for the two parts and the absence of
  // "only" instead of comparing the whole string.
  EXPECT_NE(combined.find("EEEE, d MMMM yyyy"), std::string::npos) << combined;
  EXPECT_NE(combined.find("HH:mm"), std::string::npos) << combined;
  EXPECT_EQ(combined.find("only"), std::string::npos) << combined;
}

TEST_F(OSLocalePreferencesTest, IcuAnswersWhenWindowsHasNoPicture) {
  // "fr-FR" has no picture here: the ICU pattern of the style.
  std::string pattern = Pattern(OS::dateTimeFormatStyleShort, 0, "fr-FR");
  EXPECT_EQ(pattern, "dd/MM/y");
}

// Each combination of locale and styles takes one entry. Four date styles for three locales and
// three for the fourth make 15.
TEST_F(OSLocalePreferencesTest, PatternCacheEmptiesAtItsLimitAndOnOverrides) {
  OSLocalePreferences* os = OSLocalePreferences::GetInstance();
  const char* locales[] = {"de-DE", "fr-FR", "en-US", "ja-JP"};
  int stored = 0;
  for (const char* locale : locales) {
    // The count is part of the condition, so the last locale stops after its third style, just
    // below the limit.
    for (int32_t date = 1; date <= 4 && stored < 15; ++date, ++stored) {
      EXPECT_NE(Pattern(date, 0, locale)[0], '<');
    }
  }
  EXPECT_EQ(os->CachedPatternCountForTesting(), 15u);
  // A time-only request hasn't been cached yet. It empties the full cache and is then stored,
  // which leaves exactly one entry.
  EXPECT_NE(Pattern(0, OS::dateTimeFormatStyleFull, "fr-FR")[0], '<');
  EXPECT_EQ(os->CachedPatternCountForTesting(), 1u) << "emptied before the sixteenth";
  // Setting the preference alone must clear the cache; no pattern is requested between this line
  // and the check.
  SetUserString("intl.date_time.pattern_override.date_long", "d MMM");
  EXPECT_EQ(os->CachedPatternCountForTesting(), 0u);
}

// The colon separates languages in order of preference, and underscores become hyphens: "de_AT:fr"
// gives "de-AT" and "fr". The regional list comes from another variable, "en_GB.UTF-8", whose
// encoding suffix is dropped. The last value, "de_DE.UTF-8", appears in neither list because more
// specific ones are set.
TEST_F(OSLocalePreferencesTest, SystemAndRegionalLocales) {
  winpal::SetLocaleEnvironment({"de_AT:fr", "", "", "en_GB.UTF-8", "de_DE.UTF-8"});
  OSLocalePreferences* os = OSLocalePreferences::GetInstance();
  bqTArray<bqCString> locales;
  EXPECT_EQ(os->GetSystemLocales(locales), BQ_OK);
  EXPECT_EQ(ToStrings(locales), (Strings{"de-AT", "fr"}));
  bqCString first;
  EXPECT_EQ(os->GetSystemLocale(first), BQ_OK);
  EXPECT_EQ(Str(first), "de-AT");
  // Emptied before each query, so that the comparison sees just the locales of that call.
  locales.Clear();
  EXPECT_EQ(os->GetRegionalPrefsLocales(locales), BQ_OK);
  EXPECT_EQ(ToStrings(locales), (Strings{"en-GB"}));
  // Read once: a later change of the environment is not seen.
  winpal::SetLocaleEnvironment({"", "", "", "", "ja_JP.UTF-8"});
  locales.Clear();
  EXPECT_EQ(os->GetSystemLocales(locales), BQ_OK);
  EXPECT_EQ(ToStrings(locales), (Strings{"de-AT", "fr"}));
}

// The caller gets a usable "en-US" list along with the failure code, so the code is what tells a
// fallback from a real answer.
TEST_F(OSLocalePreferencesTest, NoOperatingSystemListsAnswerEnUsWithFailure) {
  winpal::SetLocaleEnvironment({});
  OSLocalePreferences* os = OSLocalePreferences::GetInstance();
  bqTArray<bqCString> locales;
  EXPECT_EQ(os->GetSystemLocales(locales), BQ_ERROR_FAILURE);
  EXPECT_EQ(ToStrings(locales), (Strings{"en-US"}));
  locales.Clear();
  EXPECT_EQ(os->GetRegionalPrefsLocales(locales), BQ_ERROR_FAILURE);
  EXPECT_EQ(ToStrings(locales), (Strings{"en-US"}));
  // Not cached: the next call asks again.
  winpal::SetLocaleEnvironment({"", "", "", "", "it_IT.UTF-8"});
  locales.Clear();
  EXPECT_EQ(os->GetSystemLocales(locales), BQ_OK);
  EXPECT_EQ(ToStrings(locales), (Strings{"it-IT"}));
}

// A bare language gains a region, as "ja" becomes "ja-JP". A tag that already has a region or
// script only gets its casing corrected, as "zh-hant" becomes "zh-Hant".
TEST_F(OSLocalePreferencesTest, RuntimeLanguagesGainTheirLikelyRegion) {
  struct Row {
    const char* mLanguage;
    const char* mLocale;
  } rows[] = {{"ja", "ja-JP"}, {"en-US", "en-US"}, {"zh-hant", "zh-Hant"}, {"de", "de-DE"}};
  for (const Row& row : rows) {
    bqCString locale;
    ASSERT_TRUE(OSLocalePreferences::RuntimeLanguageToLocale(row.mLanguage, locale));
    EXPECT_EQ(Str(locale), row.mLocale);
  }
  bqCString bad;
  EXPECT_FALSE(OSLocalePreferences::RuntimeLanguageToLocale("12", bad));
}

// The assigned list must win over the environment from SetUp, which would give an en-US locale.
TEST_F(OSLocalePreferencesTest, ChildProcessKeepsItsParentsSystemLocales) {
  OSLocalePreferences* os = OSLocalePreferences::GetInstance();
  os->AssignSystemLocales(ToArray({"sv-SE"}));
  bqTArray<bqCString> locales;
  EXPECT_EQ(os->GetSystemLocales(locales), BQ_OK);
  EXPECT_EQ(ToStrings(locales), (Strings{"sv-SE"}));
}

}  // namespace
}  // namespace halvane::intl::testing
