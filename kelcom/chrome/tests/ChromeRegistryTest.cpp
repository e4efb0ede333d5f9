/*
 * Drives the chrome registry from manifest text to converted URLs, together with the URI, Canonify
 * and ProviderArray code beneath it. The fixture installs hooks, feeds chrome.manifest from the
 * test data directory to ParseManifest, and keeps the registry that exists once parsing is done.
 * Tests steer the hooks through function-local statics and check the URLs, locales, flags and
 * notifications that come back. Hooks, singleton, shutdown phase and observer service outlive a
 * single test, so TearDown has to undo them. Expected values mirror the manifest's contents, so
 * the two must change together.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelcom/chrome/ChromeRegistry.h"
#include "kelcom/components/ManifestParser.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace halvane::chrome {
namespace {

// Copies by length rather than up to a NUL, so the result owns its bytes and an embedded NUL would
// show up in a comparison.
std::string Narrow(const bqACString& aText) { return std::string(aText.Data(), aText.Length()); }

// The hook lambdas capture nothing, so a test changes the locale they report by assigning to this
// static. The value survives from test to test until SetUp sets it back to en-US.
std::string& RequestedLocale() {
  static std::string sLocale = "en-US";
  return sLocale;
}
// Filled while SetUp parses the manifest, so it must be cleared before the parse and not after it.
std::vector<std::string>& Substitutions() {
  static std::vector<std::string> sCalls;
  return sCalls;
}

// Starts from the default hooks, so a hook not replaced here keeps its default behaviour.
ChromeRegistryHooks TestHooks() {
  ChromeRegistryHooks hooks = DefaultChromeRegistryHooks();
  hooks.requestedLocale = [](bqACString& aLocale) {
    aLocale.AssignChars(RequestedLocale().c_str());
  };
  hooks.isLocaleRTL = [](const bqACString& aLocale) { return aLocale.EqualsLiteral("ar"); };
  hooks.getStringPref = [](const char* aName, bqACString& aValue) {
    // Only the preference for the package "alias" is answered, sending its locale lookup to
    // "browser". For other names the hook returns false and leaves aValue untouched.
    if (!strcmp(aName, "chrome.override_package.alias")) {
      aValue.AssignLiteral("browser");
      return true;
    }
    return false;
  };
  hooks.setResourceSubstitution = [](const bqACString& aHost, bqIURI* aBase, uint32_t aFlags) {
    bqCString spec;
    EXPECT_EQ(aBase->GetSpec(spec), BQ_OK);
    // Host, flags and base are joined with single spaces, so one string comparison checks all
    // three arguments.
    Substitutions().push_back(Narrow(aHost) + " " + std::to_string(aFlags) + " " + Narrow(spec));
    return BQ_OK;
  };
  return hooks;
}

// A parse failure is recorded without ending the test, and the caller goes on with whatever the
// pointer then holds; aSpec is added to the message to identify the row.
bqCOMPtr<bqIURI> URI(const char* aSpec) {
  bqCOMPtr<bqIURI> uri;
  EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqDependentCString(aSpec)), BQ_OK) << aSpec;
  return uri;
}

// A null URI gives an empty string, so a missing result appears as a failed comparison and not as
// a crash.
std::string Spec(bqIURI* aURI) {
  bqCString spec;
  if (aURI) {
    EXPECT_EQ(aURI->GetSpec(spec), BQ_OK);
  }
  return Narrow(spec);
}

class ChromeRegistryTest : public ::testing::Test {
 public:
  // The order matters: both sets of hooks must be in place before ParseManifest, because the
  // directives reach the registry through chromeRegistryDirective while the text is being parsed.
  void SetUp() override {
    MarkCurrentThreadAsMain();
    LogModuleManager::Init(0, nullptr);
    RequestedLocale() = "en-US";
    Substitutions().clear();
    SetChromeRegistryHooks(TestHooks());
    // Works on a copy of the current hooks, so the ones not assigned here are passed back
    // unchanged.
    components::ComponentsHooks hooks = components::GetComponentsHooks();
    hooks.chromeRegistryAvailable = [] { return bool(ChromeRegistryChrome::GetSingleton()); };
    hooks.chromeRegistryDirective = DispatchManifestDirective;
    components::SetComponentsHooks(hooks);

    mDir = std::string("C:") + VORNIX_TEST_DATA_DIR;
    for (char& c : mDir) {
      c = c == '/' ? '\\' : c;
    }
    mDataURL = "file:///C:" + std::string(VORNIX_TEST_DATA_DIR) + "/";
    std::ifstream in(std::string(VORNIX_TEST_DATA_DIR) + "/chrome.manifest");
    std::stringstream text;
    text << in.rdbuf();
    std::string buffer = text.str();
    components::FileLocation location;
    const std::string path = mDir + "\\chrome.manifest";
    for (char c : path) {
      // The cast to unsigned char stops a byte above 0x7F from being sign-extended: 0xE9 becomes
      // 0x00E9 and not 0xFFE9.
      location.mPath.AppendChar(char16_t(static_cast<unsigned char>(c)));
    }
    components::ParseManifest(components::EngineManifestSink(),
                              components::ManifestLocationType::Application, location,
                              buffer.data(), false);
    // Existing() is used here so that the check below tests what parsing left behind. A fatal
    // failure in SetUp skips the test body, but TearDown still runs.
    mRegistry = ChromeRegistryChrome::Existing();
    ASSERT_TRUE(mRegistry);
  }
  // The fixture gives up its own reference before the singleton is released, so it does not keep
  // the registry alive past that point. The shutdown phase is reset because one test advances it.
  void TearDown() override {
    mRegistry = nullptr;
    ChromeRegistryChrome::ReleaseSingleton();
    EXPECT_EQ(ChromeRegistryChrome::Existing(), nullptr);
    components::SetComponentsHooks(components::DefaultComponentsHooks());
    SetChromeRegistryHooks(DefaultChromeRegistryHooks());
    halvane::detail::ResetAppShutdownForTesting();
    services::detail::ResetObserverServiceForTesting();
  }

  // The converted spec, or the error's hexadecimal value.
  std::string Convert(const char* aChrome) {
    bqCOMPtr<bqIURI> result;
    const bqresult rv = mRegistry->ConvertChromeURL(URI(aChrome), getter_AddRefs(result));
    if (BQ_FAILED(rv)) {
      // "0x", eight digits and the terminator need 11 bytes, so 16 are enough.
      char text[16];
      snprintf(text, sizeof(text), "0x%08X", unsigned(rv));
      return text;
    }
    return Spec(result);
  }

  std::string mDir;
  std::string mDataURL;
  RefPtr<ChromeRegistryChrome> mRegistry;
};

TEST_F(ChromeRegistryTest, ConvertsChromeURLs) {
  const struct {
    const char* mChrome;
    std::string mExpected;  // below the data directory, or an error code
    bool mIsError;
  } kCases[] = {
      {"chrome://global/content/a/b.js", "global/content/a/b.js", false},
      {"chrome://global/content/a.js?x#y", "global/content/a.js?x#y", false},
      // The application locale is en-US.
      {"chrome://global/locale/g.dtd", "global/locale/en-US/g.dtd", false},
      // The skin named classic/1.0 wins whatever the order; otherwise the first registered.
      {"chrome://global/skin/g.css", "global/skin/classic/g.css", false},
      {"chrome://browser/skin/b.css", "browser/skin/alpha/b.css", false},
      // Package names are lower-cased when registered; the host of a URI is too.
      {"chrome://UPPER/content/u.js", "upper/content/u.js", false},
      // An override maps one URL to another.
      {"chrome://global/content/old.js", "chrome://browser/content/new.js", false},
      // A non-local replacement is refused, so the package's own file is used.
      {"chrome://global/content/web.js", "global/content/web.js", false},
      // Unknown packages, non-local content bases and unknown providers.
      {"chrome://nothing/content/a.js", "0x80520012", true},
      {"chrome://remote/content/a.js", "0x80520012", true},
      {"chrome://global/other/a.js", "0x80520012", true},
      {"chrome://solo/content/a.js", "0x80520012", true},
  };
  for (const auto& c : kCases) {
    // rfind with position 0 is a starts-with test. "global/content/a/b.js" gets the data URL in
    // front, while an error code or a "chrome:" result is compared as it stands; an override
    // yields the replacement chrome URL itself, not the file behind it.
    const std::string expected =
        c.mIsError || c.mExpected.rfind("chrome:", 0) == 0 ? c.mExpected : mDataURL + c.mExpected;
    EXPECT_EQ(Convert(c.mChrome), expected) << c.mChrome;
  }
  EXPECT_EQ(mRegistry->ConvertChromeURL(nullptr, nullptr), BQ_ERROR_ILLEGAL_VALUE);
}

TEST_F(ChromeRegistryTest, ChoosesLocales) {
  const struct {
    const char* mPackage;
    const char* mRequested;
    const char* mExpected;
  } kCases[] = {
      {"browser", "fr", "en-US"},     // no match: en-US
      {"browser", "en-AU", "en-GB"},  // language match, lowest registration wins
      {"browser", "de", "de"},       {"solo", "fr", "de"},  // neither: the first registered
      {"alias", "en-AU", "en-GB"},                          // the package override preference
  };
  for (const auto& c : kCases) {
    // The locale changes after the manifest was parsed, so each row also shows that the choice is
    // made at lookup and not fixed at registration.
    RequestedLocale() = c.mRequested;
    bqCString locale;
    EXPECT_EQ(mRegistry->GetSelectedLocale(bqDependentCString(c.mPackage), locale), BQ_OK);
    EXPECT_EQ(Narrow(locale), c.mExpected) << c.mPackage << " " << c.mRequested;
  }
  bqCString locale;
  EXPECT_EQ(mRegistry->GetSelectedLocale(bqDependentCString("nothing"), locale),
            BQ_ERROR_FILE_NOT_FOUND);
  // "upper" is registered, since its content URL converts, but no locale can be selected for it.
  // That error differs from the one for an unknown package.
  EXPECT_EQ(mRegistry->GetSelectedLocale(bqDependentCString("upper"), locale), BQ_ERROR_FAILURE);

  bqTArray<bqCString> locales;
  ASSERT_EQ(mRegistry->GetLocalesForPackage(bqDependentCString("browser"), locales), BQ_OK);
  // Fatal on purpose: the indexes 0 and 2 below are valid only if the length is 3.
  ASSERT_EQ(locales.Length(), 3u);
  EXPECT_EQ(Narrow(locales[0]), "en-US");
  EXPECT_EQ(Narrow(locales[2]), "de");
  // The array still holds the three names from the previous call, so a length of 0 proves that the
  // call empties it.
  ASSERT_EQ(mRegistry->GetLocalesForPackage(bqDependentCString("nothing"), locales), BQ_OK);
  EXPECT_EQ(locales.Length(), 0u);

  // Starts as true so that the false below must have been written by the call. "browser" has no
  // "fr" and falls back to en-US, which the hook does not count as right-to-left.
  bool rtl = true;
  RequestedLocale() = "fr";
  EXPECT_EQ(mRegistry->IsLocaleRTL(bqDependentCString("browser"), &rtl), BQ_OK);
  EXPECT_FALSE(rtl);
}

// Needs no fixture, as it works on a bare array. LOCALE falls back step by step: "fr" against de
// and en-US gives en-US, and against de and it gives de, the first entry. EXACT has no fallback,
// and ANY takes the first entry when the name is absent.
TEST(ProviderArray, LocaleMatching) {
  const struct {
    std::vector<const char*> mNames;
    const char* mPreferred;
    ProviderArray::Mode mMode;
    const char* mExpected;  // null: none
  } kCases[] = {
      {{"de", "en-US"}, "fr", ProviderArray::LOCALE, "en-US"},
      {{"de", "en-GB", "en-US"}, "en-AU", ProviderArray::LOCALE, "en-GB"},
      {{"de", "it"}, "fr", ProviderArray::LOCALE, "de"},
      {{"en", "de"}, "en-AU", ProviderArray::LOCALE, "en"},
      {{"x", "de"}, "x-AU", ProviderArray::LOCALE, "x"},  // one-letter names never match
      {{"de", "it"}, "fr", ProviderArray::EXACT, nullptr},
      {{"de", "it"}, "fr", ProviderArray::ANY, "de"},
      {{"de", "it"}, "it", ProviderArray::EXACT, "it"},
      {{}, "de", ProviderArray::ANY, nullptr},
  };
  for (const auto& c : kCases) {
    ProviderArray array;
    for (const char* name : c.mNames) {
      // Matching looks at names, so a null base will do. The order of these calls is the
      // registration order that decides ties.
      array.SetBase(bqDependentCString(name), nullptr);
    }
    const ProviderArray::Entry* entry =
        array.GetProvider(bqDependentCString(c.mPreferred), c.mMode);
    if (!c.mExpected) {
      EXPECT_EQ(entry, nullptr) << c.mPreferred;
    } else {
      // Must be fatal, because the next line dereferences entry.
      ASSERT_NE(entry, nullptr) << c.mPreferred;
      EXPECT_EQ(Narrow(entry->mName), c.mExpected) << c.mPreferred;
    }
  }
}

// One escaped dot passes but two in a row are refused, as is "%252E", which still holds an escape
// after one round of decoding. The colon after "?" and the dots after "#" are accepted, so these
// checks concern the path alone.
TEST(Canonify, CompletesAndRefuses) {
  const struct {
    const char* mSpec;
    bqresult mResult;
    const char* mCanonical;  // null: unchanged
  } kCases[] = {
      {"chrome://pkg/content/", BQ_OK, "chrome://pkg/content/pkg.vornix"},
      {"chrome://pkg/locale/", BQ_OK, "chrome://pkg/locale/pkg.dtd"},
      {"chrome://pkg/skin", BQ_OK, "chrome://pkg/skin/pkg.css"},
      {"chrome://pkg/foo/", BQ_ERROR_ILLEGAL_VALUE, nullptr},
      {"chrome://pkg/content/a%2E%2Eb", BQ_ERROR_DOM_BAD_URI, nullptr},
      {"chrome://pkg/content/a%252Eb", BQ_ERROR_DOM_BAD_URI, nullptr},
      {"chrome://pkg/content/x:y", BQ_ERROR_DOM_BAD_URI, nullptr},
      {"chrome://pkg/content//x", BQ_ERROR_DOM_BAD_URI, nullptr},
      {"chrome://pkg/content/_x", BQ_ERROR_DOM_BAD_URI, nullptr},
      {"chrome://pkg//", BQ_ERROR_FAILURE, nullptr},
      {"chrome://pkg/", BQ_ERROR_FAILURE, nullptr},
      {"chrome://pkg/content/a.js?x:y", BQ_OK, nullptr},
      {"chrome://pkg/content/a%2Eb", BQ_OK, nullptr},
      {"chrome://pkg/content/a/b.js#..", BQ_OK, nullptr},
  };
  for (const auto& c : kCases) {
    bqCOMPtr<bqIURI> uri = URI(c.mSpec);
    // Canonify edits the URI in place. The spec is saved first so that rows without a canonical
    // form, refused ones included, can be checked for having been left alone.
    const std::string before = Spec(uri);
    EXPECT_EQ(Canonify(uri), c.mResult) << c.mSpec;
    EXPECT_EQ(Spec(uri), c.mCanonical ? std::string(c.mCanonical) : before) << c.mSpec;
  }
}

TEST_F(ChromeRegistryTest, FlagsAndPermissions) {
  const struct {
    const char* mSpec;
    bool mContentAccess;
    bool mScripts;
  } kCases[] = {
      {"chrome://global/content/a.js", true, true},
      {"chrome://global/skin/a.css", true, false},
      {"chrome://browser/content/a.js", false, true},
      {"chrome://nothing/content/a.js", false, true},
  };
  for (const auto& c : kCases) {
    // Both results start as the opposite of what is expected, so a call that returns BQ_OK without
    // writing its result fails the row.
    bool access = !c.mContentAccess;
    bool scripts = !c.mScripts;
    EXPECT_EQ(mRegistry->AllowContentToAccess(URI(c.mSpec), &access), BQ_OK);
    EXPECT_EQ(mRegistry->AllowScriptsForPackage(URI(c.mSpec), &scripts), BQ_OK);
    EXPECT_EQ(access, c.mContentAccess) << c.mSpec;
    EXPECT_EQ(scripts, c.mScripts) << c.mSpec;
  }
  uint32_t flags = 0;
  EXPECT_EQ(mRegistry->GetFlagsFromPackage(bqDependentCString("nothing"), &flags),
            BQ_ERROR_FILE_NOT_FOUND);
}

TEST_F(ChromeRegistryTest, ResourceDirectivesSetSubstitutions) {
  // The non-local one is refused before the handler is asked.
  ASSERT_EQ(Substitutions().size(), 1u);
  // The 1 is the flags argument in decimal, and the base lies below the directory of the manifest.
  EXPECT_EQ(Substitutions()[0], "gre-resources 1 " + mDataURL + "res/");
}

// Keeps every topic it is sent, in order, so a test can detect both a missing and a repeated
// notification.
class FlushRecorder final : public bqIObserver {
  BQ_DECL_ISUPPORTS

 public:
  bqresult Observe(bqISupports*, const char* aTopic, const char16_t*) override {
    mTopics.push_back(aTopic);
    return BQ_OK;
  }
  std::vector<std::string> mTopics;

 private:
  // Private, so the object cannot live on the stack or be deleted from outside; its lifetime is
  // left to the reference count.
  ~FlushRecorder() = default;
};
BQ_IMPL_ISUPPORTS(FlushRecorder, bqIObserver)

TEST_F(ChromeRegistryTest, LocaleChangesFlushCachesOnlyOnceTheProfileIsLoaded) {
  bqCOMPtr<bqIObserverService> obs = services::GetObserverServiceInstance();
  ASSERT_TRUE(obs);
  RefPtr<FlushRecorder> recorder = new FlushRecorder();
  ASSERT_EQ(obs->AddObserver(recorder, "chrome-flush-caches", false), BQ_OK);

  EXPECT_EQ(obs->NotifyObservers(nullptr, "intl:app-locales-changed", nullptr), BQ_OK);
  // The same notification is sent before and after "profile-initial-state"; the first must pass
  // silently. Comparing the whole list afterwards also rules out a second flush.
  EXPECT_TRUE(recorder->mTopics.empty());
  EXPECT_EQ(obs->NotifyObservers(nullptr, "profile-initial-state", nullptr), BQ_OK);
  EXPECT_EQ(obs->NotifyObservers(nullptr, "intl:app-locales-changed", nullptr), BQ_OK);
  EXPECT_EQ(recorder->mTopics, std::vector<std::string>{"chrome-flush-caches"});
  EXPECT_EQ(obs->RemoveObserver(recorder, "chrome-flush-caches"), BQ_OK);
}

TEST_F(ChromeRegistryTest, CheckForNewChromeAfterQuitKeepsTheTables) {
  // The phase is process-wide and stays advanced until TearDown resets it.
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::AppShutdownConfirmed);
  EXPECT_EQ(mRegistry->CheckForNewChrome(), BQ_ERROR_UNEXPECTED);
  // A package lookup and an override lookup are both repeated, because a refused reload must leave
  // either table filled.
  EXPECT_EQ(Convert("chrome://global/content/a.js"), mDataURL + "global/content/a.js");
  EXPECT_EQ(Convert("chrome://global/content/old.js"), "chrome://browser/content/new.js");
}

// A relative spec replaces what follows the base's last slash: "../x.js" on
// "/C:/a/b/chrome.manifest" drops the file name, then "b", giving "/C:/a/x.js". "/y" starts at the
// root and loses the drive too. In a jar URL the steps apply to the path after "!/", and a spec
// with its own scheme ignores the base.
TEST(SimpleURI, ParsesAndResolves) {
  const struct {
    const char* mBase;
    const char* mRelative;
    const char* mExpected;
  } kCases[] = {
      {"file:///C:/a/b/chrome.manifest", "c/", "file:///C:/a/b/c/"},
      {"file:///C:/a/b/chrome.manifest", "../x.js", "file:///C:/a/x.js"},
      {"file:///C:/a/b/chrome.manifest", "/y", "file:///y"},
      {"jar:file:///C:/o.ja!/chrome/m.manifest", "content/",
       "jar:file:///C:/o.ja!/chrome/content/"},
      {"jar:file:///C:/o.ja!/chrome/m.manifest", "../top.js", "jar:file:///C:/o.ja!/top.js"},
      {"chrome://pkg/content/a/b.js", "c.js?q", "chrome://pkg/content/a/c.js?q"},
      {"chrome://pkg/content/a/b.js", "http://h/x", "http://h/x"},
  };
  for (const auto& c : kCases) {
    bqCOMPtr<bqIURI> result;
    ASSERT_EQ(BQ_NewURI(getter_AddRefs(result), bqDependentCString(c.mRelative), URI(c.mBase)),
              BQ_OK)
        << c.mRelative;
    EXPECT_EQ(Spec(result), c.mExpected) << c.mBase << " + " << c.mRelative;
  }
  bqCOMPtr<bqIURI> none;
  // With neither a scheme nor a base there is nothing to resolve against.
  EXPECT_EQ(BQ_NewURI(getter_AddRefs(none), bqDependentCString("relative/only")),
            BQ_ERROR_MALFORMED_URI);
  // A jar URL is as local as the URL inside it: file counts as local, http does not.
  EXPECT_TRUE(URI("jar:file:///C:/o.ja!/x")->IsLocalResource());
  EXPECT_FALSE(URI("jar:http://h/o.ja!/x")->IsLocalResource());
  EXPECT_FALSE(URI("https://h/")->IsLocalResource());
  bqCString hostPort;
  EXPECT_EQ(URI("chrome://Pkg:5/content/")->GetHostPort(hostPort), BQ_OK);
  // The host is lower-cased and the port is kept.
  EXPECT_EQ(Narrow(hostPort), "pkg:5");
}

}  // namespace
}  // namespace halvane::chrome
