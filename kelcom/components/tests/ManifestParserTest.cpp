/*
 * Feeds chrome manifests to the parser, either test data files through the component manager or
 * in-memory text through ParseManifest, and checks what comes out: category entries, recorded
 * chrome registry calls, console messages, or the lines a sink receives. The fixture fills in the
 * application values that modifiers are compared with. Tests then change the shared environment
 * behind Env(), such as the process type or the background task flag, before the parse that should
 * see it. Results pile up there for the length of a test, so a later check also sees what an
 * earlier parse left.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/components/ManifestParser.h"
#include "kelcom/components/bqCategoryManager.h"
#include "kelcom/components/tests/ComponentsTestSupport.h"
#include "kelcom/services/bqIObserverService.h"

namespace halvane::testing {
namespace {

using components::FileLocation;
using components::ManifestLocationType;

// Counts the notifications it receives, whatever their topic, and reports success each time. The
// test registers it for one topic, so the count says how often that topic was announced.
class Counter final : public bqIObserver {
  BQ_DECL_ISUPPORTS

 public:
  bqresult Observe(bqISupports*, const char*, const char16_t*) override {
    ++mCalls;
    return BQ_OK;
  }
  int mCalls = 0;

 private:
  // Private, so the object can't live on the stack or be deleted from outside. It goes away
  // through its reference count, which is why the test holds it in a RefPtr.
  ~Counter() = default;
};

BQ_IMPL_ISUPPORTS(Counter, bqIObserver)

class ManifestParserTest : public ComponentsTest {
 protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    // Modifiers are matched against these values. The abi modifier is compared with OS and ABI
    // joined by an underscore, ignoring case: WINNT and x86_64-MSVC accept
    // "abi=winnt_x86_64-msvc".
    components::ManifestValues& values = Env().mValues;
    values.mAppID.AssignLiteral("app@halvane.test");
    values.mAppVersion.AssignLiteral("115.0.2");
    values.mPlatformVersion.AssignLiteral("115.0");
    values.mOS.AssignLiteral("WINNT");
    values.mKelcomABI.AssignLiteral("x86_64-MSVC");
    values.mOSVersion.AssignLiteral("10.0");
  }

  static FileLocation Location(const char* aName) {
    FileLocation location;
    const std::u16string path = TestDataPath(aName);
    location.mPath.AssignChars(path.data(), path.size());
    return location;
  }

  // Spells a test path the way console messages do, so expected texts can be built wherever the
  // test data lies.
  static std::string URI(const char* aName) {
    bqCString uri;
    Location(aName).GetURIString(uri);
    return uri.get();
  }

  // Parses one in-memory manifest.
  void Parse(const char* aText, bool aChromeOnly = false) {
    // The parser takes a writable buffer, so the text goes in through a string object instead of
    // the const pointer itself.
    bqCString buffer(aText);
    components::ParseManifest(components::EngineManifestSink(), ManifestLocationType::Application,
                              Location("memory.manifest"), buffer.BeginWriting(), aChromeOnly);
  }

  // Judges by the result code alone: the value is fetched because the call needs somewhere to put
  // it, then dropped.
  static bool HasEntry(const char* aCategory, const char* aEntry) {
    bqCString value;
    return BQ_SUCCEEDED(bqCategoryManager::GetSingleton()->GetCategoryEntry(
        bqDependentCString(aCategory), bqDependentCString(aEntry), value));
  }
};

TEST_F(ManifestParserTest, FixtureWithEveryDirectiveAndModifier) {
  InitManager();
  Manager()->DoRegisterManifest(ManifestLocationType::Application, Location("chrome.manifest"),
                                false);

  EXPECT_EQ((std::vector<std::string>{
                "content 2 nested chrome/nested/ flags=0",
                "content 16 branding chrome/branding/ flags=4",
                "content 17 plain chrome/plain/ flags=0",
                "locale 18 global en-US chrome/locale/ flags=0",
                "skin 19 global classic/1.0 chrome/skin/ flags=0",
                "override 20 chrome://global/content/a.xhtml chrome://branding/content/a.xhtml "
                "flags=0",
                "resource 21 gre-resources res/ flags=4",
                "content 22 legacy chrome/legacy/ flags=0",
            }),
            Env().mChromeCalls);

  struct Expectation {
    const char* mCategory;
    bool mPresent;
  };
  const Expectation categories[] = {
      {"app-startup", true},   {"by-app", true},           {"by-other-app", false},
      {"not-other-app", true}, {"by-version", true},       {"too-old", false},
      {"by-os-version", true}, {"by-abi", true},           {"in-main", true},
      {"in-content", false},   {"background-only", false}, {"background-never", true},
      {"after-blank", true},
  };
  for (const Expectation& e : categories) {
    // One category uses a different entry name. The std::string makes this a comparison of text;
    // two const char pointers would be compared by address.
    EXPECT_EQ(
        e.mPresent,
        HasEntry(e.mCategory, e.mCategory == std::string("app-startup") ? "StartupThing" : "Entry"))
        << e.mCategory;
  }
  EXPECT_TRUE(HasEntry("nested-category", "NestedEntry"));

  const std::string at = "Warning: in '" + URI("chrome.manifest") + "', line ";
  // The unreadable manifest is reported without the "Warning: in" prefix and line number that the
  // parse warnings carry. Comparing the whole vector also catches extra or reordered messages.
  EXPECT_EQ((std::vector<std::string>{
                "Could not read chrome manifest '" + URI("missing.manifest") + "'.",
                at + "22: Ignoring obsolete chrome registration modifier 'kbrnativewrappers=yes'.",
                at + "23: Unrecognized chrome manifest modifier 'contentaccessible=yes'.",
                at + "24: Unrecognized chrome manifest modifier 'os'.",
                at + "25: Ignoring unrecognized chrome manifest directive '#'.",
                at + "26: Ignoring unrecognized chrome manifest directive 'bogus-directive'.",
                at + "27: Not enough arguments for chrome manifest directive 'category', "
                     "expected 3.",
                at + "28: Not enough arguments for chrome manifest directive 'content', "
                     "expected 2.",
            }),
            ConsoleMessages());
}

TEST_F(ManifestParserTest, ModifiersDecideWhetherALineCounts) {
  InitManager();
  struct Case {
    const char* mModifiers;
    // The row's process state, which a backgroundtask modifier has to agree with. A bare
    // "backgroundtask" counts as yes and an empty value as no, so "backgroundtask=" is accepted
    // outside a background task.
    bool mBackgroundTask;
    bool mAccepted;
  };
  // Versions are ordered part by part as numbers, not as text: "osversion<6.1" fails for 10.0
  // because 10 is greater than 6, though "10.0" sorts first as text. "appversion>=115.0a1" holds
  // for 115.0.2, since a part 0 without a string is newer than 0a1. A modifier that lacks its
  // value, such as a bare "os" or "appversion=", drops the line.
  const Case cases[] = {
      {"", false, true},
      {"", true, false},  // category lines stay out of background tasks unless they say so
      {"backgroundtask", true, true},
      {"backgroundtask", false, false},
      {"backgroundtask=1", true, true},
      {"backgroundtask=no", true, false},
      {"backgroundtask=", false, true},
      {"backgroundtask=0 backgroundtask=1", true, true},  // the last one counts
      {"application=app@halvane.test", false, true},
      {"APPLICATION=APP@HALVANE.TEST", false, true},
      {"application=other application=app@halvane.test", false, true},
      {"application=app@halvane.test application=other", false, true},  // ok stays ok
      {"application!=app@halvane.test", false, false},
      {"os=WINNT", false, true},
      {"os=linux", false, false},
      {"abi=winnt_x86_64-msvc", false, true},
      {"abi=winnt_x86-msvc", false, false},
      {"process=main", false, true},
      {"appversion=115.0.2", false, true},
      {"appversion>115.0.2", false, false},
      {"appversion<115.1", false, true},
      {"appversion<=115.0.2", false, true},
      {"appversion>=115.0a1", false, true},
      {"platformversion>=116", false, false},
      {"osversion>=10.0", false, true},
      {"osversion<6.1", false, false},
      {"kbrnativewrappers", false, true},
      {"contentaccessible", false, false},  // not a modifier of "category"
      {"os", false, false},
      {"application", false, false},
      {"appversion=", false, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    Env().mBackgroundTask = c.mBackgroundTask;
    // Rows share one category, and accepted entries stay in it. A fresh entry name per row keeps
    // an earlier success from answering a later lookup.
    const std::string entry = "case" + std::to_string(index++);
    const std::string line = "category modifier-table " + entry + " value " + c.mModifiers;
    Parse(line.c_str());
    EXPECT_EQ(c.mAccepted, HasEntry("modifier-table", entry.c_str()))
        << "'" << c.mModifiers << "' background task " << c.mBackgroundTask;
  }
}

TEST_F(ManifestParserTest, EmptyApplicationInformationDropsRestrictedLines) {
  InitManager();
  // Replaces the fixture's values with empty ones. This works after InitManager because the
  // modifiers are checked while each line is parsed.
  Env().mValues = components::ManifestValues();
  Parse(
      "category empty-info a v appversion>=1\n"
      "category empty-info b v application=app@halvane.test\n"
      "category empty-info c v application!=app@halvane.test\n"
      "category empty-info d v abi=_\n");
  EXPECT_FALSE(HasEntry("empty-info", "a"));
  EXPECT_FALSE(HasEntry("empty-info", "b"));
  // An empty application ID differs from the one named, so the "!=" form still holds while the "="
  // form of entry b does not.
  EXPECT_TRUE(HasEntry("empty-info", "c"));
  // Joining an empty OS and an empty ABI would give "_", exactly what the line asks for. The
  // lookup must fail all the same.
  EXPECT_FALSE(HasEntry("empty-info", "d")) << "no ABI without an OS";
}

TEST_F(ManifestParserTest, LinesEndingInCRLFAreNumberedTwiceAsFast) {
  InitManager();
  // Carriage return and line feed each end a line. "first" is on 1, its two terminators move
  // "second" to 3, and the four after that move "third" to 7. The lone carriage return adds one,
  // giving 8. The empty lines in between are counted but cause no message.
  Parse("first\r\nsecond\r\n\r\nthird\rfourth");
  const std::string at = "Warning: in '" + URI("memory.manifest") + "', line ";
  EXPECT_EQ((std::vector<std::string>{
                at + "1: Ignoring unrecognized chrome manifest directive 'first'.",
                at + "3: Ignoring unrecognized chrome manifest directive 'second'.",
                at + "7: Ignoring unrecognized chrome manifest directive 'third'.",
                at + "8: Ignoring unrecognized chrome manifest directive 'fourth'.",
            }),
            ConsoleMessages());
}

TEST_F(ManifestParserTest, ChromeRegistryDirectivesOnlyRunInTheParentWithARegistry) {
  InitManager();
  Env().mChromeRegistry = false;
  Parse("content pkg chrome/pkg/\n");
  EXPECT_TRUE(Env().mChromeCalls.empty());
  ASSERT_EQ(1u, ConsoleMessages().size());
  EXPECT_NE(std::string::npos, ConsoleMessages()[0].find("Chrome registry isn't available yet."));

  // In a content process the line is parsed and its modifiers checked, but nothing registered.
  Env().mChromeRegistry = true;
  Env().mProcessType = 2;
  // The registry is back, so the process type is what stops both registrations. The first line is
  // well formed and stays quiet; the second has an unknown modifier.
  Parse("content pkg chrome/pkg/ process=content\ncontent pkg2 chrome/pkg/ bogus\n");
  EXPECT_TRUE(Env().mChromeCalls.empty());
  // Two in total: the message from the parse without a registry is still in the list, and this
  // parse adds one.
  EXPECT_EQ(2u, ConsoleMessages().size()) << "the unknown modifier is still reported";
}

// Records what the parser hands on, with no manager and no category manager involved.
class RecordingSink final : public components::ManifestSink {
 public:
  // Notes the location and doesn't open it, so the manifests named in the text need not exist.
  void RegisterManifest(ManifestLocationType aType, const components::FileLocation& aLocation,
                        bool aChromeOnly) override {
    bqCString uri;
    aLocation.GetURIString(uri);
    mLines.push_back("manifest " + std::to_string(uint32_t(aType)) + " " + uri.get() +
                     (aChromeOnly ? " chrome-only" : ""));
  }
  void AddCategoryEntry(const char* aCategory, const char* aEntry, const char* aValue) override {
    mLines.push_back(std::string("category ") + aCategory + " " + aEntry + " " + aValue);
  }
  std::vector<std::string> mLines;
};

TEST_F(ManifestParserTest, AcceptedLinesGoToTheSinkAlone) {
  // Two of the five lines should get through. The third names another application, the fourth
  // wants Darwin while the fixture says WINNT, and the last gives one of the three arguments a
  // category needs.
  const char* const kText =
      "manifest other.manifest\n"
      "category cat-a entry-a value-a\n"
      "category cat-b entry-b value-b application=someone@else.test\n"
      "manifest skipped.manifest os=Darwin\n"
      "category cat-c\n";
  RecordingSink sink;
  bqCString buffer(kText);
  components::ParseManifest(sink, ManifestLocationType::Extension, Location("memory.manifest"),
                            buffer.BeginWriting(), false);
  // The 1 is the Extension type given to ParseManifest, passed on unchanged with the nested
  // manifest.
  EXPECT_EQ((std::vector<std::string>{"manifest 1 " + URI("other.manifest"),
                                      "category cat-a entry-a value-a"}),
            sink.mLines);
  EXPECT_FALSE(HasEntry("cat-a", "entry-a")) << "only the sink sees the entry";

  RecordingSink chromeOnly;
  // A new buffer for the second parse, because the first one was handed over for writing and may
  // no longer hold the original text.
  bqCString again(kText);
  components::ParseManifest(chromeOnly, ManifestLocationType::Application,
                            Location("memory.manifest"), again.BeginWriting(), true);
  EXPECT_EQ((std::vector<std::string>{"manifest 0 " + URI("other.manifest") + " chrome-only"}),
            chromeOnly.mLines);
}

TEST_F(ManifestParserTest, ChromeOnlyReadingFollowsManifestsButIgnoresCategories) {
  InitManager();
  Manager()->DoRegisterManifest(ManifestLocationType::Application, Location("chrome.manifest"),
                                true);
  EXPECT_FALSE(HasEntry("app-startup", "StartupThing"));
  EXPECT_FALSE(HasEntry("nested-category", "NestedEntry"));
  // Stops the test on an empty list, since the next check reads element 0. That element comes from
  // the nested manifest, which shows that it was followed.
  ASSERT_FALSE(Env().mChromeCalls.empty());
  EXPECT_EQ("content 2 nested chrome/nested/ flags=0", Env().mChromeCalls[0]);
}

TEST_F(ManifestParserTest, AManifestNamingItselfIsReadOnce) {
  InitManager();
  Manager()->DoRegisterManifest(ManifestLocationType::Application, Location("loop.manifest"),
                                false);
  EXPECT_TRUE(HasEntry("loop-category", "Entry"));
  // The same text is expected twice, one for each refused attempt to read the manifest again. The
  // outer reading carries on and its category entry is registered.
  const std::string refused =
      "Ignoring chrome manifest '" + URI("loop.manifest") + "', which is being read already.";
  EXPECT_EQ((std::vector<std::string>{refused, refused}), ConsoleMessages());
}

TEST_F(ManifestParserTest, InitReadsTheEngineManifestAndAnnouncesIt) {
  struct Run {
    uint32_t mProcessType;
    bool mRead;
  };
  // Process type 0, the parent, reads the manifest and announces it. Type 5 must do neither.
  for (const Run run : {Run{0, true}, Run{5, false}}) {
    RefPtr<Counter> counter = new Counter();
    bqCOMPtr<bqIObserverService> obs = services::GetObserverServiceInstance();
    // Registered before InitManager, because the announcement is made during that call and would
    // be missed afterwards.
    EXPECT_EQ(obs->AddObserver(counter, "chrome-manifests-loaded", false), BQ_OK);
    std::u16string dir = TestDataPath("");
    // Drops the separator left at the end of the path, so the engine directory is given without
    // it.
    dir.pop_back();
    Env().mEngineDir.assign(dir.begin(), dir.end());
    Env().mProcessType = run.mProcessType;
    InitManager();
    EXPECT_EQ(run.mRead, HasEntry("app-startup", "StartupThing")) << run.mProcessType;
    EXPECT_EQ(run.mRead ? 1 : 0, counter->mCalls) << run.mProcessType;
    EXPECT_EQ(obs->RemoveObserver(counter, "chrome-manifests-loaded"), BQ_OK);
    // Both the manager and the category manager must go between runs. Entries left by the first
    // run would otherwise make the second find "app-startup", where it expects nothing.
    ShutdownManager();
    bqCategoryManager::Destroy();
  }
}

}  // namespace
}  // namespace halvane::testing
