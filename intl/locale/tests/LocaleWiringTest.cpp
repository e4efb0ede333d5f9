// The locale service behind its neighbours: the chrome registry selects the locale that the
// service negotiated, and the component model's shutdown runs the language atom service's.
#include <gtest/gtest.h>

#include "intl/locale/LanguageAtomService.h"
#include "intl/locale/LocaleService.h"
#include "intl/locale/tests/LocaleTestSupport.h"
#include "kelcom/build/KelcomStartupHooks.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/chrome/ChromeRegistry.h"
#include "kelcom/components/ComponentsHooks.h"
#include "kelcom/components/ManifestParser.h"

namespace halvane::intl::testing {
namespace {

// Keeps the three hook tables from before the wiring and puts them back afterwards, so the
// neighbours wired for one test don't leak into the next.
class LocaleWiringTest : public LocaleTest {
 protected:
  void SetUp() override {
    LocaleTest::SetUp();
    // All three tables must be copied before WireComponentManagerNeighbours runs, or TearDown
    // would restore the wired ones.
    mSavedChrome = chrome::GetChromeRegistryHooks();
    mSavedComponents = components::GetComponentsHooks();
    mSavedStartup = GetKelcomStartupHooks();
    WireComponentManagerNeighbours();
  }
  void TearDown() override {
    // The registry singleton goes first, while the hooks that it was created under are still
    // installed; the base fixture is taken down last.
    chrome::ChromeRegistryChrome::ReleaseSingleton();
    chrome::SetChromeRegistryHooks(mSavedChrome);
    components::SetComponentsHooks(mSavedComponents);
    SetKelcomStartupHooks(mSavedStartup);
    LocaleTest::TearDown();
  }

  // Registers the locales of the package "browser" through a chrome manifest.
  RefPtr<chrome::ChromeRegistryChrome> RegistryWithLocales() {
    // The same text is written to disk and handed to the parser: the file gives the manifest its
    // location, while the lines are parsed from memory.
    std::string manifest =
        "locale browser en-US browser/en-US/\nlocale browser de browser/de/\n"
        "locale browser ar browser/ar/\n";
    std::string path = Write("chrome.manifest", manifest);
    components::FileLocation location;
    std::u16string windows = halvane::testing::WindowsPath(path);
    location.mPath.AssignChars(windows.data(), windows.size());
    components::ParseManifest(components::EngineManifestSink(),
                              components::ManifestLocationType::Application, location,
                              manifest.data(), false);
    // Existing() takes up the registry that handling the manifest's lines brought into being; the
    // caller asserts that it isn't null.
    return chrome::ChromeRegistryChrome::Existing();
  }

  chrome::ChromeRegistryHooks mSavedChrome;
  components::ComponentsHooks mSavedComponents;
  KelcomStartupHooks mSavedStartup;
};

// "de-AT" isn't among the available locales, so negotiation settles on "de", and the registry must
// select that instead of the raw request. Changing the preference to "ar" must then reach the same
// registry object without a new manifest or an explicit refresh.
TEST_F(LocaleWiringTest, ChromeRegistryPicksTheNegotiatedLocale) {
  SetUserString("intl.locale.requested", "de-AT");
  ASSERT_EQ(LocaleService::GetInstance()->SetAvailableLocales(ToArray({"de", "ar", "en-US"})),
            BQ_OK);
  RefPtr<chrome::ChromeRegistryChrome> registry = RegistryWithLocales();
  ASSERT_TRUE(registry);
  bqCString locale;
  EXPECT_EQ(registry->GetSelectedLocale(bqCString("browser"), locale), BQ_OK);
  EXPECT_EQ(Str(locale), "de") << "the requested locale, as the service canonicalised it";
  // Starts as the opposite of the expected answer, so a call that succeeds without writing the
  // result fails the test.
  bool rtl = true;
  EXPECT_EQ(registry->IsLocaleRTL(bqCString("browser"), &rtl), BQ_OK);
  EXPECT_FALSE(rtl);

  SetUserString("intl.locale.requested", "ar");
  EXPECT_EQ(registry->GetSelectedLocale(bqCString("browser"), locale), BQ_OK);
  EXPECT_EQ(Str(locale), "ar");
  EXPECT_EQ(registry->IsLocaleRTL(bqCString("browser"), &rtl), BQ_OK);
  EXPECT_TRUE(rtl) << "the direction comes from the service";

  bqCString appLocale;
  // Both hooks are called directly to show that the wiring serves the application locale in either
  // form; for "ar" the two forms are equal.
  chrome::GetChromeRegistryHooks().appLocaleAsBCP47(appLocale);
  EXPECT_EQ(Str(appLocale), "ar");
  chrome::GetChromeRegistryHooks().appLocaleAsLangTag(appLocale);
  EXPECT_EQ(Str(appLocale), "ar");
}

// Filling the cache first makes the two states distinguishable: one cached language group before
// the shutdown hook runs, none afterwards.
TEST_F(LocaleWiringTest, ShutdownDestroysTheLanguageAtomService) {
  LanguageAtomService* first = LanguageAtomService::GetService();
  ASSERT_NE(first, nullptr);
  RefPtr<InternedAtom> language = AtomizeUTF8("de");
  (void)first->GetLanguageGroup(language);
  EXPECT_EQ(first->CachedCountForTesting(), 1u);
  // Goes through the startup hook rather than calling the service's Shutdown directly, because the
  // wiring is what is tested here.
  GetKelcomStartupHooks().languageAtomServiceShutdown();
  // The service is fetched anew because the pointer in first is no longer valid after the
  // shutdown.
  EXPECT_EQ(LanguageAtomService::GetService()->CachedCountForTesting(), 0u)
      << "a fresh service after shutdown";
}

}  // namespace
}  // namespace halvane::intl::testing
