/*
 * Table-driven checks of the locale negotiation and of the per-locale defaults: accept languages,
 * font group, URL suffix, ellipsis, access keys and script direction. The functions under test
 * take arrays or a pointer with a length and write to an out parameter, so small helpers turn them
 * into calls that return standard strings. Each table row names its input in the failure message,
 * and the expected order of a list is part of the check.
 */
#include <gtest/gtest.h>

#include "intl/locale/LocaleDefaults.h"
#include "intl/locale/LocaleNegotiation.h"
#include "intl/locale/tests/LocaleTestSupport.h"

namespace halvane::intl::testing {
namespace {

// The inputs are converted to the engine's arrays, which live until the call is over. The result
// array starts empty because negotiation appends to it.
Strings Negotiate(const Strings& aRequested, const Strings& aAvailable, const char* aDefault,
                  NegotiationStrategy aStrategy) {
  bqTArray<bqCString> requested = ToArray(aRequested);
  bqTArray<bqCString> available = ToArray(aAvailable);
  bqCString defaultLocale(aDefault);
  bqTArray<bqCString> result;
  negotiate_locale_lists(&requested, &available, &defaultLocale, uint8_t(aStrategy), &result);
  return ToStrings(result);
}

// One request shows how the strategies differ: for "de-DE" against "de", "de-AT" and "en",
// filtering returns both "de" and "de-AT", while matching and lookup stop at "de". With several
// requests, matching returns one locale for each, as "fr-CA" and "en" give "fr" and "en-US". The
// default is added last by filtering and matching, but lookup uses it only when nothing matched.
TEST(NegotiationTest, Strategies) {
  using S = NegotiationStrategy;
  // Results keep the spelling of the available list: a request for "en-US" returns "en-us" as
  // listed, and the default "en-US" is still added because the two strings differ. Exact repeats
  // are dropped, so requesting "de", "de-DE" and "de" again yields each locale once.
  struct Row {
    const char* mName;
    Strings mRequested;
    Strings mAvailable;
    const char* mDefault;
    S mStrategy;
    Strings mExpected;
  } rows[] = {
      {"filtering, range and region removed", {"de-DE"}, {"de", "de-AT", "en"}, "", S::Filtering,
       {"de", "de-AT"}},
      {"matching takes the first", {"de-DE"}, {"de", "de-AT", "en"}, "", S::Matching, {"de"}},
      {"lookup takes one", {"de-DE"}, {"de", "de-AT", "en"}, "", S::Lookup, {"de"}},
      {"matching with likely subtags", {"fr-CA", "en"}, {"en-US", "fr"}, "en-US", S::Matching,
       {"fr", "en-US"}},
      {"lookup without a match", {"ja"}, {"de", "fr"}, "en-US", S::Lookup, {"en-US"}},
      {"lookup with a match adds no default", {"de"}, {"de", "fr"}, "en-US", S::Lookup, {"de"}},
      {"caller strings differ", {"en-US"}, {"en-us"}, "en-US", S::Filtering, {"en-us", "en-US"}},
      {"ja-JP-mac comes back as written", {"ja-JP-macos"}, {"ja-JP-mac", "ja"}, "", S::Filtering,
       {"ja-JP-mac", "ja"}},
      {"unreadable tags are skipped", {"12", "de"}, {"!!", "de"}, "??", S::Filtering, {"de"}},
      {"no requested locales", {}, {"de"}, "en-US", S::Filtering, {"en-US"}},
      {"und only tries exact and range", {"und"}, {"de", "und"}, "", S::Filtering, {"und"}},
      {"requested de-AT", {"de-AT"}, {"de", "de-DE", "en-US"}, "en-US", S::Filtering,
       {"de", "de-DE", "en-US"}},
      {"no duplicates", {"de", "de-DE", "de"}, {"de-DE", "de"}, "de", S::Filtering,
       {"de", "de-DE"}},
      {"dot cuts the tag", {"en-GB.UTF-8"}, {"en-GB"}, "", S::Filtering, {"en-GB"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Negotiate(row.mRequested, row.mAvailable, row.mDefault, row.mStrategy),
              row.mExpected)
        << row.mName;
  }
}

// The caller's "x" must stay in front, which shows that the function extends the array and neither
// clears nor reorders it.
TEST(NegotiationTest, ResultIsAppendedAfterExistingElements) {
  bqTArray<bqCString> requested = ToArray({"fr"});
  bqTArray<bqCString> available = ToArray({"fr"});
  bqCString none;
  bqTArray<bqCString> result = ToArray({"x"});
  negotiate_locale_lists(&requested, &available, &none, 0, &result);
  EXPECT_EQ(ToStrings(result), (Strings{"x", "fr"}));
}

// The length is passed separately from the text, as the function takes a pointer and a byte count;
// the same holds for the two helpers below.
std::string Accept(const char* aLocale) {
  bqCString out;
  localeservice_default_accept_languages(aLocale, uint32_t(strlen(aLocale)), &out);
  return Str(out);
}
std::string Font(const char* aLocale) {
  bqCString out;
  localeservice_default_font_language_group(aLocale, uint32_t(strlen(aLocale)), &out);
  return Str(out);
}
std::string Suffix(const char* aLocale) {
  bqCString out;
  localeservice_default_url_fixup_suffix(aLocale, uint32_t(strlen(aLocale)), &out);
  return Str(out);
}

// "de-AT" expands to the full tag, its language and then the English fallback: "de-AT, de, en-US,
// en". Some locales have lists of their own: "fr-CA" starts with plain "fr", "zh-CN" adds "zh-TW"
// and "zh-HK", and "lt-LT" places "ru, pl" after English. Casing doesn't matter, as "JA-jp-MAC"
// shows, and text from the first dot on is ignored, so "en-US.UTF-8" equals "en-US".
TEST(LocaleDefaultsTest, AcceptLanguages) {
  struct Row {
    const char* mLocale;
    const char* mExpected;
  } rows[] = {
      {"ja-JP-mac", "ja, en-US, en"},     {"JA-jp-MAC", "ja, en-US, en"},
      {"en-US.UTF-8", "en-US, en"},       {".x", "en-US, en"},
      {"", "en-US, en"},                  {"de-AT", "de-AT, de, en-US, en"},
      {"de", "de, en-US, en"},            {"es-419", "es-419, es, en-US, en"},
      {"zh-TW", "zh-TW, zh, en-US, en"},  {"zh-CN", "zh-CN, zh, zh-TW, zh-HK, en-US, en"},
      {"zh-HK", "zh-HK, zh, en-US, en"},  {"ca-ES-valencia", "ca-valencia, ca, en-US, en"},
      {"ca-ES", "ca-ES, ca, en-US, en"},  {"en-AU", "en-US, en"},
      {"en-001", "en-US, en"},            {"en-GB", "en-GB, en"},
      {"en-CA", "en-CA, en-US, en"},      {"en-ZA", "en-ZA, en-GB, en-US, en"},
      {"fr-CA", "fr, fr-FR, en-US, en"},  {"mai", "mai, hi-IN, en, en-US, en"},
      {"crh", "tr-TR, tr, en-US, en"},    {"lt-LT", "lt, en-US, en, ru, pl"},
      {"und", "und, en-US, en"},          {"nb", "nb-NO, nb, no-NO, no, nn-NO, nn, en-US, en"},
  };
  for (const Row& row : rows) EXPECT_EQ(Accept(row.mLocale), row.mExpected) << row.mLocale;
}

// The properties are independent of each other: "zh-HK" shares its font group with "zh-TW", yet
// the two differ in whether access keys are always appended. Script can decide the font group too,
// since "sr" is Cyrillic while "sr-Latn" is Western. "ja-JP-mac" is the row with three full stops
// in place of the single ellipsis character.
TEST(LocaleDefaultsTest, FontGroupSuffixEllipsisAccessKeysDirection) {
  struct Row {
    const char* mLocale;
    const char* mFont;
    const char* mSuffix;
    const char16_t* mEllipsis;
    bool mAlwaysAppend;
    bool mSeparator;
  } rows[] = {
      {"ja-JP-mac", "ja", ".com", u"...", true, false},
      {"", "x-western", ".com", u"\u2026", false, true},
      {".UTF-8", "x-western", ".com", u"\u2026", false, true},
      {"zh-TW", "zh-TW", ".com", u"\u2026", true, true},
      {"zh-CN", "zh-CN", ".com", u"\u2026", false, false},
      {"zh-HK", "zh-TW", ".com", u"\u2026", false, true},
      {"sr-Latn", "x-western", ".com", u"\u2026", false, true},
      {"sr", "x-cyrillic", ".com", u"\u2026", false, true},
      {"und", "x-western", ".com", u"\u2026", false, true},
      {"ko", "ko", ".com", u"\u2026", false, false},
      {"as", "x-beng", ".com", u"\u2026", true, true},
      {"cs", "x-western", ".cz", u"\u2026", false, true},
      {"nn-NO", "x-western", ".no", u"\u2026", false, true},
      {"be", "x-cyrillic", ".by", u"\u2026", false, true},
      {"vi", "x-unicode", ".com", u"\u2026", false, true},
      {"hye", "x-armn", ".com", u"\u2026", false, true},
      {"lo", "th", ".com", u"\u2026", false, true},
  };
  for (const Row& row : rows) {
    uint32_t n = uint32_t(strlen(row.mLocale));
    EXPECT_EQ(Font(row.mLocale), row.mFont) << row.mLocale;
    EXPECT_EQ(Suffix(row.mLocale), row.mSuffix) << row.mLocale;
    // Declared inside the loop so that a row can't pass on the text left by the previous one.
    bqString ellipsis;
    localeservice_ellipsis(row.mLocale, n, &ellipsis);
    EXPECT_EQ(std::u16string(ellipsis.get(), ellipsis.Length()), row.mEllipsis) << row.mLocale;
    EXPECT_EQ(localeservice_always_append_accesskeys(row.mLocale, n), row.mAlwaysAppend)
        << row.mLocale;
    EXPECT_EQ(localeservice_insert_separator_before_accesskeys(row.mLocale, n), row.mSeparator)
        << row.mLocale;
  }
  // In these rows 2 stands for right-to-left scripts, 1 for left-to-right ones and 0 for no known
  // direction. "12" isn't a readable tag and "und-Zyyy" names the common script, so both give 0,
  // while plain "und" gives 1.
  struct Direction {
    const char* mTag;
    uint8_t mDirection;
  } directions[] = {{"ar", 2}, {"he-IL", 2}, {"en", 1}, {"und-Zyyy", 0},
                    {"und", 1}, {"12", 0},   {"syr", 2}, {"ja", 1}};
  for (const Direction& d : directions) {
    EXPECT_EQ(locale_script_direction(d.mTag, strlen(d.mTag)), d.mDirection) << d.mTag;
  }
}

}  // namespace
}  // namespace halvane::intl::testing
