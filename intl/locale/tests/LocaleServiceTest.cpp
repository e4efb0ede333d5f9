/*
 * Follows LocaleService from its inputs to its answers. Files in the engine directory, preferences
 * and the simulated system locale feed the requested and available lists, which are negotiated
 * into the app locales, and changes are announced through observer topics. The service and the
 * system preferences are singletons that cache what they read, so tests reset both when inputs
 * must be read afresh. Further tests cover the regional and web-exposed lists, per-locale defaults
 * and the restricted role in a child process.
 */
#include "intl/locale/LocaleService.h"

#include <gtest/gtest.h>

#include "intl/locale/OSLocalePreferences.h"
#include "intl/locale/tests/LocaleTestSupport.h"
#include "kelcom/services/bqIObserverService.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/win/core/HostSettings.h"

namespace halvane::intl::testing {
namespace {

// Observer topics, compared with what TakeTopics returns; the order in the list is the order of
// sending.
constexpr char kRequested[] = "intl:requested-locales-changed";
constexpr char kApp[] = "intl:app-locales-changed";

class LocaleServiceTest : public LocaleTest {
 protected:
  // Asks for the instance each time instead of keeping a pointer, because tests replace the
  // service in mid-run with ResetForTesting.
  static LocaleService* Service() { return LocaleService::GetInstance(); }
  static Strings App() {
    bqTArray<bqCString> list;
    EXPECT_EQ(Service()->GetAppLocalesAsBCP47(list), BQ_OK);
    return ToStrings(list);
  }
  static Strings Requested() {
    bqTArray<bqCString> list;
    EXPECT_EQ(Service()->GetRequestedLocales(list), BQ_OK);
    return ToStrings(list);
  }
  // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
  static void SetAvailable(const Strings& aList) {
    ASSERT_EQ(Service()->SetAvailableLocales(ToArray(aList)), BQ_OK);
  }
};

// The default is trimmed and put into canonical case, " de-at" becoming "de-AT". In the packaged
// list, " it" is dropped for its leading space, the second "de-AT" as a duplicate and "12" as no
// valid tag.
TEST_F(LocaleServiceTest, DefaultAndPackagedLocalesComeFromTheEngineDirectory) {
  Write("gre/default.locale", " de-at\n");
  Write("gre/res/multilocale.txt", "fr,de-AT, it,de-AT,12\n");
  bqCString locale;
  EXPECT_EQ(Service()->GetDefaultLocale(locale), BQ_OK);
  EXPECT_EQ(Str(locale), "de-AT");
  bqTArray<bqCString> packaged;
  EXPECT_EQ(Service()->GetPackagedLocales(packaged), BQ_OK);
  EXPECT_EQ(ToStrings(packaged), (Strings{"fr", "de-AT"}));
  bqTArray<bqCString> available;
  // Nothing has set the available locales yet, so the packaged ones are the answer.
  EXPECT_EQ(Service()->GetAvailableLocales(available), BQ_OK);
  EXPECT_EQ(ToStrings(available), (Strings{"fr", "de-AT"}));
  EXPECT_EQ(Service()->GetLastFallbackLocale(locale), BQ_OK);
  EXPECT_EQ(Str(locale), "en-US");
}

TEST_F(LocaleServiceTest, MissingFilesGiveEnUs) {
  bqCString locale;
  EXPECT_EQ(Service()->GetDefaultLocale(locale), BQ_OK);
  EXPECT_EQ(Str(locale), "en-US");
  bqTArray<bqCString> packaged;
  EXPECT_EQ(Service()->GetPackagedLocales(packaged), BQ_OK);
  EXPECT_EQ(ToStrings(packaged), (Strings{"en-US"}));
  // Unset preference, no package identity: the default locale.
  EXPECT_EQ(Requested(), (Strings{"en-US"}));
  EXPECT_EQ(App(), (Strings{"en-US"}));
}

// List entries are not trimmed: in "de, fr" the second one starts with a space and is dropped.
// Duplicates go, case is corrected, and "ja-JP-mac" is left out because "mac" is too short for a
// variant subtag.
TEST_F(LocaleServiceTest, RequestedLocalesFromThePreference) {
  struct Row {
    const char* mValue;
    Strings mRequested;
  } rows[] = {
      {"de, fr", {"de"}},
      {"de,de-DE,de", {"de", "de-DE"}},
      {"EN-gb,ja-JP-mac", {"en-GB"}},
      {"", {"pt-BR"}},  // the operating system's languages
  };
  for (const Row& row : rows) {
    // Both caches are dropped for each row, or the first row's lists would answer for the rest.
    LocaleService::ResetForTesting();
    OSLocalePreferences::ResetForTesting();
    winpal::SetLocaleEnvironment({"", "", "", "", "pt_BR.UTF-8"});
    SetUserString("intl.locale.requested", row.mValue);
    EXPECT_EQ(Requested(), row.mRequested) << row.mValue;
  }
}

TEST_F(LocaleServiceTest, AppLocalesAreNegotiatedAndEndWithEnUs) {
  SetUserString("intl.locale.requested", "de-AT");
  SetAvailable({"de", "de-DE", "en-US"});
  // "de-AT" is not available itself but brings in both German locales; "en-US" closes the list as
  // last fallback.
  EXPECT_EQ(App(), (Strings{"de", "de-DE", "en-US"}));
  LocaleService::ResetForTesting();
  SetAvailable({"fr", "it"});
  // Nothing available matches the request, leaving the default and the last fallback. Both are
  // "en-US", which is listed once.
  EXPECT_EQ(App(), (Strings{"en-US"})) << "the default and the last fallback coincide";
  bqCString first;
  EXPECT_EQ(Service()->GetAppLocaleAsBCP47(first), BQ_OK);
  EXPECT_EQ(Str(first), "en-US");
}

TEST_F(LocaleServiceTest, ChangesNotifyOncePerChange) {
  SetUserString("intl.locale.requested", "fr");
  SetAvailable({"fr", "de", "en-US"});
  EXPECT_EQ(App(), (Strings{"fr", "en-US"}));
  // Discards the topics recorded during the preparation, so the next check sees only those of the
  // setter.
  TakeTopics();

  // The setter stores the list in the preference, joined with commas and no spaces, a form in
  // which each entry is read back.
  ASSERT_EQ(Service()->SetRequestedLocales(ToArray({"de", "fr"})), BQ_OK);
  bqCString value;
  ASSERT_EQ(Preferences::GetCStringInto("intl.locale.requested", value), BQ_OK);
  EXPECT_EQ(Str(value), "de,fr");
  // The requested list changes first, and the app list is negotiated from it, hence this order.
  EXPECT_EQ(TakeTopics(), (Strings{kRequested, kApp}));
  EXPECT_EQ(App(), (Strings{"de", "fr", "en-US"}));

  SetAvailable({"fr", "de", "en-US"});
  EXPECT_EQ(TakeTopics(), Strings{}) << "the same list again";

  // The pseudo-locale setting leaves the requested list alone but changes what the app shows, so
  // only the app topic is sent. "bidi" forces right-to-left although the first locale is "de".
  SetUserString("intl.l10n.pseudo", "bidi");
  EXPECT_EQ(TakeTopics(), Strings{kApp});
  bool rtl = false;
  EXPECT_EQ(Service()->GetIsAppLocaleRTL(&rtl), BQ_OK);
  EXPECT_TRUE(rtl);
  SetUserString("intl.l10n.pseudo", "accented");
  EXPECT_FALSE(Service()->IsAppLocaleRTL());
}

TEST_F(LocaleServiceTest, BadTagsInTheSettersChangeNothing) {
  SetUserString("intl.locale.requested", "fr");
  // One bad tag rejects the whole call before anything is stored; the valid "de" does not get
  // through either.
  EXPECT_EQ(Service()->SetRequestedLocales(ToArray({"de", "not a tag"})), BQ_ERROR_INVALID_ARG);
  bqCString value;
  ASSERT_EQ(Preferences::GetCStringInto("intl.locale.requested", value), BQ_OK);
  EXPECT_EQ(Str(value), "fr");
  EXPECT_EQ(Service()->SetAvailableLocales(ToArray({"de", "_"})), BQ_ERROR_INVALID_ARG);
  bqTArray<bqCString> result;
  // The strategies run from 0 to 2, so 3 is refused.
  EXPECT_EQ(Service()->NegotiateLanguages(ToArray({"de"}), ToArray({"de"}), bqCString(), 3, result),
            BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(Service()->NegotiateLanguages(ToArray({"de-DE"}), ToArray({"de", "de-AT", "en"}),
                                          bqCString(), 0, result),
            BQ_OK);
  // Filtering keeps each available locale that fits "de-DE", not only the best one; "en" does not
  // fit.
  EXPECT_EQ(ToStrings(result), (Strings{"de", "de-AT"}));
}

TEST_F(LocaleServiceTest, LangTagsAndDirection) {
  // Assigns the app list directly, without negotiation, so the test does not depend on available
  // or requested locales.
  Service()->AssignAppLocales(ToArray({"ja-JP-macos", "ar", "en-US"}));
  bqTArray<bqCString> tags;
  EXPECT_EQ(Service()->GetAppLocalesAsLangTags(tags), BQ_OK);
  EXPECT_EQ(ToStrings(tags), (Strings{"ja-JP-mac", "ar", "en-US"}));
  bqCString tag;
  EXPECT_EQ(Service()->GetAppLocaleAsLangTag(tag), BQ_OK);
  EXPECT_EQ(Str(tag), "ja-JP-mac");
  // Only the first app locale decides the direction; Arabic in second place has no effect.
  EXPECT_FALSE(Service()->IsAppLocaleRTL());
  EXPECT_TRUE(LocaleService::IsLocaleRTL(bqCString("ar")));
  EXPECT_TRUE(LocaleService::IsLocaleRTL(bqCString("he-IL")));
  EXPECT_FALSE(LocaleService::IsLocaleRTL(bqCString("en")));
}

// Without the preference, the system's regional locale counts only if its language equals the
// app's: "en-GB" passes with an "en-US" app, while "de-DE" gives way to the app locale. With the
// preference set, the system's locale is taken regardless.
TEST_F(LocaleServiceTest, RegionalPreferences) {
  struct Row {
    const char* mName;
    bool mUseOs;
    const char* mRegional;
    Strings mExpected;
  } rows[] = {
      {"same language", false, "en_GB.UTF-8", {"en-GB"}},
      {"other language", false, "de_DE.UTF-8", {"en-US"}},
      {"operating system asked for", true, "de_DE.UTF-8", {"de-DE"}},
  };
  for (const Row& row : rows) {
    LocaleService::ResetForTesting();
    OSLocalePreferences::ResetForTesting();
    winpal::SetLocaleEnvironment({"", "", "", row.mRegional, "en_US.UTF-8"});
    ASSERT_EQ(Preferences::SetBoolValue("intl.regional_prefs.use_os_locales", row.mUseOs), BQ_OK);
    bqTArray<bqCString> list;
    EXPECT_EQ(Service()->GetRegionalPrefsLocales(list), BQ_OK);
    EXPECT_EQ(ToStrings(list), row.mExpected) << row.mName;
  }
}

TEST_F(LocaleServiceTest, WebExposedLocales) {
  winpal::SetLocaleEnvironment({"", "", "", "en_GB.UTF-8", "en_US.UTF-8"});
  bqTArray<bqCString> list;
  EXPECT_EQ(Service()->GetWebExposedLocales(list), BQ_OK);
  EXPECT_EQ(ToStrings(list), (Strings{"en-GB"})) << "empty: the regional preferences";
  SetUserString("intl.locale.privacy.web_exposed", "fr, de,it,it");
  // Emptied between calls so that the check sees only what the next call delivers.
  list.Clear();
  EXPECT_EQ(Service()->GetWebExposedLocales(list), BQ_OK);
  // " de" is dropped for its leading space and the second "it" as a duplicate.
  EXPECT_EQ(ToStrings(list), (Strings{"fr", "it"}));
  EXPECT_EQ(TakeTopics(), Strings{});

  // Set before the service exists: read at creation.
  LocaleService::ResetForTesting();
  list.Clear();
  EXPECT_EQ(Service()->GetWebExposedLocales(list), BQ_OK);
  EXPECT_EQ(ToStrings(list), (Strings{"fr", "it"}));
}

// Each default is looked up in the preferences first, but a value there counts only if the user
// set it or it is locked. Otherwise it follows the app locales: "de-AT" and "en-US" expand to
// "de-AT, de, en-US, en".
TEST_F(LocaleServiceTest, LocaleDefaultsNeedAUserValueOrALock) {
  Service()->AssignAppLocales(ToArray({"de-AT", "en-US"}));
  SetDefaultString("intl.accept_languages", "xx");
  bqCString value;
  EXPECT_EQ(Service()->GetAcceptLanguages(value), BQ_OK);
  EXPECT_EQ(Str(value), "de-AT, de, en-US, en") << "a default value alone does not count";
  // The lock makes the same default value "xx" count, with no user value present.
  ASSERT_EQ(Preferences::Lock("intl.accept_languages"), BQ_OK);
  EXPECT_EQ(Service()->GetAcceptLanguages(value), BQ_OK);
  EXPECT_EQ(Str(value), "xx");
  SetUserString("font.language.group", "x-cyrillic");
  EXPECT_EQ(Service()->GetFontLanguageGroup(value), BQ_OK);
  EXPECT_EQ(Str(value), "x-cyrillic");
  EXPECT_EQ(Service()->GetUrlFixupSuffix(value), BQ_OK);
  EXPECT_EQ(Str(value), ".com");
  bqString ellipsis;
  EXPECT_EQ(Service()->GetEllipsis(ellipsis), BQ_OK);
  EXPECT_EQ(std::u16string(ellipsis.get(), ellipsis.Length()), u"\u2026");
  EXPECT_FALSE(Service()->AlwaysAppendAccesskeys());
  EXPECT_TRUE(Service()->InsertSeparatorBeforeAccesskeys());
}

TEST_F(LocaleServiceTest, SystemLocaleChangeRereadsTheRequestedLocales) {
  // An empty preference hands the choice to the operating system's interface languages.
  SetUserString("intl.locale.requested", "");
  winpal::SetLocaleEnvironment({"", "", "", "", "fr_FR.UTF-8"});
  EXPECT_EQ(Requested(), (Strings{"fr-FR"}));
  OSLocalePreferences::ResetForTesting();  // the system list is cached for the object's life
  winpal::SetLocaleEnvironment({"", "", "", "", "it_IT.UTF-8"});
  bqCOMPtr<bqIObserverService> obs = services::GetObserverServiceInstance();
  // The service rereads the requested locales on this notification; the changed environment alone
  // would leave the cached "fr-FR" in place.
  ASSERT_EQ(obs->NotifyObservers(nullptr, "intl:system-locales-changed", nullptr), BQ_OK);
  EXPECT_EQ(Requested(), (Strings{"it-IT"}));
  EXPECT_EQ(TakeTopics(), Strings{kRequested});
  // After "kelcom-shutdown" the service no longer listens.
  ASSERT_EQ(obs->NotifyObservers(nullptr, "kelcom-shutdown", nullptr), BQ_OK);
  SetUserString("intl.locale.requested", "de");
  // The new preference value goes unnoticed, and the last list read remains the answer.
  EXPECT_EQ(Requested(), (Strings{"it-IT"}));
}

TEST_F(LocaleServiceTest, ContentProcessIsAClient) {
  // Comes before the first use of the service in this test, so that the instance is asked for in
  // the child role.
  BecomeChildProcess();
  EXPECT_FALSE(Service()->IsServer());
  EXPECT_EQ(App(), (Strings{"en-US"})) << "before the parent sent anything";
  bqTArray<bqCString> list;
  // Available locales and both setters belong to the server side; a client refuses them with
  // BQ_ERROR_UNEXPECTED.
  EXPECT_EQ(Service()->GetAvailableLocales(list), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(Service()->SetAvailableLocales(ToArray({"de"})), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(Service()->SetRequestedLocales(ToArray({"de"})), BQ_ERROR_UNEXPECTED);
  TakeTopics();
  // A client gets its lists through the two Assign methods. Each sends its own topic, so the order
  // here follows the calls.
  Service()->AssignAppLocales(ToArray({"de-DE", "en-US"}));
  Service()->AssignRequestedLocales(ToArray({"de-DE"}));
  EXPECT_EQ(TakeTopics(), (Strings{kApp, kRequested}));
  EXPECT_EQ(App(), (Strings{"de-DE", "en-US"}));
  EXPECT_EQ(Requested(), (Strings{"de-DE"}));
}

// Script and region are ignored, so "sr-Latn" matches "sr-Cyrl". The old code "iw" is mapped to
// "he" before comparing, and a text that is no valid tag matches nothing here.
TEST_F(LocaleServiceTest, LanguagesMatchComparesLanguageSubtags) {
  EXPECT_TRUE(LocaleService::LanguagesMatch(bqCString("en-US"), bqCString("en-GB")));
  EXPECT_TRUE(LocaleService::LanguagesMatch(bqCString("sr-Latn"), bqCString("sr-Cyrl")));
  EXPECT_TRUE(LocaleService::LanguagesMatch(bqCString("iw"), bqCString("he-IL")));
  EXPECT_FALSE(LocaleService::LanguagesMatch(bqCString("en"), bqCString("de")));
  EXPECT_FALSE(LocaleService::LanguagesMatch(bqCString("en"), bqCString("??")));
}

}  // namespace
}  // namespace halvane::intl::testing
