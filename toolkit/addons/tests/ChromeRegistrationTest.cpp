// Chrome lines registered for add-ons: what reaches the chrome registry, the lines refused as a
// whole, the re-registration after a rebuild and the removal by the handle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/chrome/ChromeRegistry.h"
#include "kelcom/chrome/bqIFileURL.h"
#include "kelcom/components/ManifestParser.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/services/bqObserverService.h"
#include "toolkit/addons/DynamicChromeEntries.h"
#include "toolkit/addons/tests/AddonsTestSupport.h"

namespace halvane::addons {
namespace {

const ::testing::Environment* const kLogging =
    ::testing::AddGlobalTestEnvironment(new testing::LoggingEnvironment());

// A text that does not parse is reported as a test failure, but the test goes on with whatever
// value the parser left.
Json::Value Lines(const char* aJSON) {
  Json::Value value;
  std::string error;
  EXPECT_TRUE(ParseJSONText(std::span<const char>(aJSON, strlen(aJSON)), value, error)) << aJSON;
  return value;
}

class ChromeRegistrationTest : public testing::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // The base TearDown resets the observer service between tests, so the entries must forget
    // their earlier observer as well. Otherwise a rebuild announcement in this test might not
    // reach them, and no registration here would count as the first.
    DynamicChromeEntries::ResetObserverForTesting();
    MakeDirectory("addon");
    mService = AddonStartupService::GetInstance();
    mRegistry = chrome::ChromeRegistryChrome::GetSingleton();
    ASSERT_TRUE(mRegistry);
  }
  void TearDown() override {
    // The fixture's own references are dropped before the registry singleton is released and the
    // last shutdown phase is entered.
    mService = nullptr;
    mRegistry = nullptr;
    chrome::ChromeRegistryChrome::ReleaseSingleton();
    AppShutdown::AdvanceShutdownPhase(ShutdownPhase::KelcomShutdownFinal);
    ScratchTest::TearDown();
  }

  // "file:///C:/.../aName" (with a trailing slash for a directory).
  std::string FileSpec(const std::string& aName, bool aDirectory) const {
    std::string spec = "file:///" + Win(aName);
    for (char& c : spec) c = c == '\\' ? '/' : c;
    return aDirectory ? spec + "/" : spec;
  }
  bqCOMPtr<bqIURI> URI(const std::string& aSpec) const {
    bqCOMPtr<bqIURI> uri;
    EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqCString(aSpec.c_str())), BQ_OK) << aSpec;
    return uri;
  }
  bqCOMPtr<bqIURI> AddonURI() const {
    bqCOMPtr<bqIFileURL> url;
    EXPECT_EQ(BQ_NewFileURL(bqCString(FileSpec("addon", true).c_str()), getter_AddRefs(url)),
              BQ_OK);
    return url;
  }
  bqresult Register(bqIURI* aURI, const char* aLines, bqCOMPtr<bqIJSRAIIHelper>& aHandle) {
    return mService->RegisterChrome(aURI, Lines(aLines), getter_AddRefs(aHandle));
  }
  // The URL text a chrome URL converts to, or "none".
  std::string Convert(const char* aChrome) {
    bqCOMPtr<bqIURI> result;
    if (BQ_FAILED(mRegistry->ConvertChromeURL(URI(aChrome), getter_AddRefs(result)))) {
      return "none";
    }
    bqCString spec;
    EXPECT_EQ(result->GetSpec(spec), BQ_OK);
    return std::string(spec.Data(), spec.Length());
  }
  // Sends the rebuild announcement by hand. The registry's own CheckForNewChrome does not bring
  // the dynamic entries back in these tests, which lets them look at the state in between.
  void NotifyRebuilt() {
    bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
    ASSERT_TRUE(obs);
    EXPECT_EQ(obs->NotifyObservers(nullptr, "chrome-manifests-loaded", nullptr), BQ_OK);
  }

  RefPtr<AddonStartupService> mService;
  RefPtr<chrome::ChromeRegistryChrome> mRegistry;
};

// One call carries all the accepted kinds of line, and their relative paths are resolved against
// the add-on's directory: "web/" plus "b.css" ends up as ".../addon/web/b.css".
TEST_F(ChromeRegistrationTest, LinesReachTheRegistry) {
  bqCOMPtr<bqIJSRAIIHelper> handle;
  ASSERT_EQ(Register(AddonURI(), R"([
      ["locale", "addonpkg", "fr", "locale/fr/"],
      ["content", "addonpkg", "content/"],
      ["content", "webpkg", "web/", "contentaccessible=yes"],
      ["override", "chrome://global/content/old.js", "new.js"]
    ])",
                     handle),
            BQ_OK);
  ASSERT_TRUE(handle);
  EXPECT_EQ(Convert("chrome://addonpkg/content/a.js"), FileSpec("addon", true) + "content/a.js");
  EXPECT_EQ(Convert("chrome://webpkg/content/b.css"), FileSpec("addon", true) + "web/b.css");
  EXPECT_EQ(Convert("chrome://global/content/old.js"), FileSpec("addon", true) + "new.js");
  // Starts at a value that neither check expects, so the 0 for "addonpkg" must have been written
  // by the call.
  uint32_t flags = 99;
  EXPECT_EQ(mRegistry->GetFlagsFromPackage(bqCString("addonpkg"), &flags), BQ_OK);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(mRegistry->GetFlagsFromPackage(bqCString("webpkg"), &flags), BQ_OK);
  EXPECT_EQ(flags, uint32_t(components::kContentAccessible));
  bqTArray<bqCString> locales;
  EXPECT_EQ(mRegistry->GetLocalesForPackage(bqCString("addonpkg"), locales), BQ_OK);
  ASSERT_EQ(locales.Length(), 1u);
  EXPECT_TRUE(locales[0].EqualsLiteral("fr"));
}

// No "a.xpi" is ever written: registering and converting work on the URL text alone. The directory
// inside the archive serves as the base, so "!/sub/" with "c/" and "a.js" gives "!/sub/c/a.js".
TEST_F(ChromeRegistrationTest, ArchiveDirectoryAsManifest) {
  bqCOMPtr<bqIJSRAIIHelper> root;
  bqCOMPtr<bqIJSRAIIHelper> sub;
  const std::string archive = FileSpec("a.xpi", false);
  ASSERT_EQ(Register(URI("jar:" + archive + "!/"), R"([["content", "rootpkg", "content/"]])", root),
            BQ_OK);
  ASSERT_EQ(Register(URI("jar:" + archive + "!/sub/"), R"([["content", "subpkg", "c/"]])", sub),
            BQ_OK);
  EXPECT_EQ(Convert("chrome://rootpkg/content/a.js"), "jar:" + archive + "!/content/a.js");
  EXPECT_EQ(Convert("chrome://subpkg/content/a.js"), "jar:" + archive + "!/sub/c/a.js");
}

// The cases put a valid line for "refused" next to what is wrong. If lines were applied one after
// another, that package would already be registered when the bad line is met, so "none" shows that
// the whole call is checked before anything is applied.
TEST_F(ChromeRegistrationTest, RefusedCallsRegisterNothing) {
  struct Case {
    const char* mName;
    const char* mLines;
  } cases[] = {
      {"content with another third argument",
       R"([["content", "refused", "c/"], ["content", "x", "c/", "contentaccessible=no"]])"},
      {"locale with two arguments", R"([["content", "refused", "c/"], ["locale", "x", "l/"]])"},
      {"directive with a capital", R"([["content", "refused", "c/"], ["Override", "a", "b"]])"},
      {"directive outside the table", R"([["content", "refused", "c/"], ["skin", "x", "y", "z"]])"},
      {"override with three arguments",
       R"([["content", "refused", "c/"], ["override", "a", "b", "c"]])"},
      {"empty line", R"([["content", "refused", "c/"], []])"},
      {"line that is not an array", R"([["content", "refused", "c/"], "content"])"},
      {"entries that are not an array", R"({"0": ["content", "refused", "c/"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mName);
    bqCOMPtr<bqIJSRAIIHelper> handle;
    EXPECT_EQ(Register(AddonURI(), c.mLines, handle), BQ_ERROR_INVALID_ARG);
    EXPECT_FALSE(handle);
    EXPECT_EQ(Convert("chrome://refused/content/a.js"), "none");
  }
  bqCOMPtr<bqIJSRAIIHelper> handle;
  EXPECT_EQ(Register(nullptr, R"([["content", "refused", "c/"]])", handle), BQ_ERROR_INVALID_ARG);
  // A URI that exists but is of an unsupported kind has its own error code, distinct from the one
  // for a null URI or a malformed line.
  EXPECT_EQ(
      Register(URI("https://example.com/addon/"), R"([["content", "refused", "c/"]])", handle),
      BQ_NOINTERFACE);
  EXPECT_EQ(Convert("chrome://refused/content/a.js"), "none");
}

// Arguments need not be strings, so each kind of JSON value has a fixed spelling. Arrays and
// objects both become "[Object]". The last number is 2^64 - 1, which a double cannot hold exactly,
// so integers must not take a detour through one.
TEST_F(ChromeRegistrationTest, ArgumentsBecomeText) {
  struct Case {
    const char* mJSON;
    const char* mText;
  } cases[] = {
      {"\"fr\"", "fr"},
      {"42", "42"},
      {"-7", "-7"},
      {"1.5", "1.5"},
      {"1e21", "1e+21"},
      {"0.1", "0.1"},
      {"true", "true"},
      {"null", "null"},
      {"{\"a\": 1}", "[Object]"},
      {"[1, 2]", "[Object]"},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChromeArgumentText(Lines(c.mJSON)), c.mText) << c.mJSON;
  }
  // The same conversion seen from outside: the number 42 in a locale line becomes a locale named
  // "42".
  bqCOMPtr<bqIJSRAIIHelper> handle;
  ASSERT_EQ(Register(AddonURI(), R"([["locale", "numpkg", 42, "l/"]])", handle), BQ_OK);
  bqTArray<bqCString> locales;
  EXPECT_EQ(mRegistry->GetLocalesForPackage(bqCString("numpkg"), locales), BQ_OK);
  ASSERT_EQ(locales.Length(), 1u);
  EXPECT_TRUE(locales[0].EqualsLiteral("42"));
}

// Walks two registered sets through a rebuild, the removal of one set and the removal of the
// other. Between a rebuild and its announcement nothing converts, which is how the checks tell
// whether a rebuild took place.
TEST_F(ChromeRegistrationTest, RebuildsReapplyAndDestructRemoves) {
  bqCOMPtr<bqIJSRAIIHelper> first;
  bqCOMPtr<bqIJSRAIIHelper> second;
  ASSERT_EQ(Register(AddonURI(), R"([["content", "firstpkg", "one/"]])", first), BQ_OK);
  // This set holds two kinds of line, so the announcement has to restore the whole set, not just
  // its content packages.
  ASSERT_EQ(Register(AddonURI(), R"([["override", "chrome://global/content/x.js", "x.js"],
                                     ["content", "secondpkg", "two/"]])",
                     second),
            BQ_OK);
  // A rebuild forgets every registration; the announcement brings the sets back.
  ASSERT_EQ(mRegistry->CheckForNewChrome(), BQ_OK);
  EXPECT_EQ(Convert("chrome://firstpkg/content/a.js"), "none");
  NotifyRebuilt();
  EXPECT_EQ(Convert("chrome://firstpkg/content/a.js"), FileSpec("addon", true) + "one/a.js");
  EXPECT_EQ(Convert("chrome://global/content/x.js"), FileSpec("addon", true) + "x.js");

  // Destruct rebuilds the registry; the next announcement applies only what is still listed.
  EXPECT_EQ(first->Destruct(), BQ_OK);
  // The second set was never removed. It is missing only because Destruct rebuilt the registry and
  // no announcement has followed yet.
  EXPECT_EQ(Convert("chrome://secondpkg/content/a.js"), "none");
  NotifyRebuilt();
  EXPECT_EQ(Convert("chrome://firstpkg/content/a.js"), "none");
  EXPECT_EQ(Convert("chrome://secondpkg/content/a.js"), FileSpec("addon", true) + "two/a.js");
  // A second destruct does nothing: no rebuild.
  EXPECT_EQ(first->Destruct(), BQ_OK);
  // Still converts although nothing was announced since, which a rebuild would have made
  // impossible.
  EXPECT_EQ(Convert("chrome://secondpkg/content/a.js"), FileSpec("addon", true) + "two/a.js");

  // Dropping the handle is a destruct.
  second = nullptr;
  // Releasing the last reference rebuilds at once, and the announcement after it must not bring
  // the set back.
  EXPECT_EQ(Convert("chrome://secondpkg/content/a.js"), "none");
  NotifyRebuilt();
  EXPECT_EQ(Convert("chrome://secondpkg/content/a.js"), "none");
  // Other topics are ignored.
  EXPECT_EQ(mService->Observe(nullptr, "chrome-manifests-loaded-not", nullptr), BQ_OK);
}

TEST_F(ChromeRegistrationTest, DestructAfterShutdownConfirmedDoesNotRebuild) {
  bqCOMPtr<bqIJSRAIIHelper> handle;
  ASSERT_EQ(Register(AddonURI(), R"([["content", "latepkg", "late/"]])", handle), BQ_OK);
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::AppShutdownConfirmed);
  // The registry refuses rebuilds from here on; success means none was asked for.
  EXPECT_EQ(handle->Destruct(), BQ_OK);
  // Because the registry was left alone, the package still converts even though its handle has
  // been destructed.
  EXPECT_EQ(Convert("chrome://latepkg/content/a.js"), FileSpec("addon", true) + "late/a.js");
  // An announcement this late must still be tolerated, although the handle was already destructed.
  NotifyRebuilt();
}

// The service has to be gone before the first Register call, because that is when the entries need
// it. The call must fail as a whole: no handle comes back and the line is not left behind in the
// registry.
TEST_F(ChromeRegistrationTest, NoObserverServiceAtTheFirstRegistration) {
  services::ShutdownObserverService();
  bqCOMPtr<bqIJSRAIIHelper> handle;
  EXPECT_EQ(Register(AddonURI(), R"([["content", "orphanpkg", "c/"]])", handle),
            BQ_ERROR_UNEXPECTED);
  EXPECT_FALSE(handle);
  EXPECT_EQ(Convert("chrome://orphanpkg/content/a.js"), "none");
}

}  // namespace
}  // namespace halvane::addons
