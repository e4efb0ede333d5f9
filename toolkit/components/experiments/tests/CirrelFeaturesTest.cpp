// Experiment features over a scratch preference store: which preference answers a variable, the
// enrollment's members, and the exposure events with their once rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "toolkit/components/experiments/CirrelFeatures.h"

namespace halvane {
namespace {

// The list lives in a function-local static because the telemetry hook is a plain function pointer
// and cannot capture the fixture. It outlasts a single test, so SetUp empties it.
std::vector<std::string>& Events() {
  static std::vector<std::string> sEvents;
  return sEvents;
}

// Flattens an event to its name plus " key=value" for each extra, in the order received, so a
// string comparison also checks the order of the extras.
void RecordEvent(const char* aName, const CirrelEventExtra* aExtras, size_t aCount) {
  std::string event = aName;
  for (size_t i = 0; i < aCount; ++i) {
    event += std::string(" ") + aExtras[i].mKey + "=" + aExtras[i].mValue;
  }
  Events().push_back(event);
}

// Every test starts with a reset preference store, no feature marked as exposed and an empty event
// list.
class CirrelFeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    LogModuleManager::Init(0, nullptr);
    Preferences::ResetForTesting();
    // A fatal failure here makes gtest skip the test body, so no test runs against a store that
    // did not initialize.
    ASSERT_TRUE(Preferences::InitStaticMembers());
    CirrelFeatures::ResetExposuresForTesting();
    Events().clear();
  }
  void TearDown() override {
    Preferences::ResetForTesting();
    // The exposed set belongs to the process, not the fixture; a feature left in it would make a
    // later once-only exposure abort.
    CirrelFeatures::ResetExposuresForTesting();
  }
  // ASSERT_EQ leaves only this helper when it fails; the calling test is marked failed but goes
  // on.
  static void SetBool(const char* aName, bool aValue, PrefValueKind aKind) {
    ASSERT_EQ(Preferences::SetBoolValue(aName, aValue, aKind), BQ_OK) << aName;
  }
  static void SetText(const char* aName, const char* aValue) {
    ASSERT_EQ(Preferences::SetCStringValue(aName, bqCString(aValue)), BQ_OK) << aName;
  }
  // Only the default varies between calls, so a result that follows the argument shows that no
  // preference answered.
  static bool Welcome(bool aDefault) {
    return CirrelFeatures::GetBool(bqCString("aboutwelcome"), bqCString("enabled"), aDefault);
  }

  // Built before SetUp and destroyed after TearDown, so the recording hook is in place for the
  // whole test.
  AutoSeamOverride<CirrelTelemetryHooks> mTelemetry{CirrelTelemetrySeam(),
                                                    {.recordEvent = RecordEvent}};
};

TEST_F(CirrelFeaturesTest, PreferenceNames) {
  bqCString name;
  CirrelFeatures::GetPrefName("cirrel.syncdatastore.", bqCString("aboutwelcome"),
                              bqCString("enabled"), name);
  EXPECT_STREQ(name.get(), "cirrel.syncdatastore.aboutwelcome.enabled");
  CirrelFeatures::GetPrefName("cirrel.syncdatastore.", bqCString("aboutwelcome"), bqCString(),
                              name);
  EXPECT_STREQ(name.get(), "cirrel.syncdatastore.aboutwelcome");
  EXPECT_STREQ(
      *CirrelFeatures::GetFallbackPrefName(bqCString("upgradeDialog"), bqCString("enabled")),
      "browser.startup.upgradeDialog.enabled");
  // Differs from the row found above only in the case of one letter: the lookup is case-sensitive.
  EXPECT_FALSE(
      CirrelFeatures::GetFallbackPrefName(bqCString("upgradedialog"), bqCString("enabled")));
}

TEST_F(CirrelFeaturesTest, SyncedDefaultsWinOverADefaultOnlyDataValue) {
  SetBool("cirrel.syncdatastore.aboutwelcome.enabled", true, PrefValueKind::Default);
  SetBool("cirrel.syncdefaultsstore.aboutwelcome.enabled", false, PrefValueKind::User);
  // The default-only data value and the argument are both true, so false can only come from the
  // synced defaults.
  EXPECT_FALSE(Welcome(true));
  // A user value in the synced data answers first (the store keeps a user value only when it
  // differs from the default).
  SetBool("cirrel.syncdatastore.aboutwelcome.enabled", false, PrefValueKind::Default);
  SetBool("cirrel.syncdatastore.aboutwelcome.enabled", true, PrefValueKind::User);
  // The synced defaults still hold false and the argument is false, so true can only come from the
  // synced data.
  EXPECT_TRUE(Welcome(false));
}

TEST_F(CirrelFeaturesTest, FallbackPreferenceAndDefault) {
  EXPECT_TRUE(Welcome(true));
  EXPECT_FALSE(Welcome(false));
  // A default value is enough for the older preference, while the two synced stores need a user
  // value.
  SetBool("browser.aboutwelcome.enabled", false, PrefValueKind::Default);
  EXPECT_FALSE(Welcome(true));
  // Not a bool: the default.
  SetText("cirrel.syncdatastore.aboutwelcome.enabled", "yes");
  // The older preference still holds false here, so true shows that a synced value of the wrong
  // type ends the search instead of passing it on.
  EXPECT_TRUE(Welcome(true));
  // No fallback row: the default.
  SetBool("browser.other.enabled", false, PrefValueKind::User);
  // The older name comes from a table and is not built from the feature, so
  // "browser.other.enabled" is not consulted.
  EXPECT_TRUE(CirrelFeatures::GetBool(bqCString("other"), bqCString("enabled"), true));
}

TEST_F(CirrelFeaturesTest, ExposureEvents) {
  SetText("cirrel.syncdatastore.aboutwelcome", R"({"slug":"welcome-test","branch":"treatment"})");
  EXPECT_EQ(CirrelFeatures::RecordExposureEvent(bqCString("aboutwelcome"), true), BQ_OK);
  // Fatal, because the next checks index both entries.
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[0],
            "vellmark.exposeCirrelExperiment branchSlug=treatment featureId=aboutwelcome "
            "value=welcome-test");
  EXPECT_EQ(Events()[1],
            "cirrelEvents.exposure branch=treatment experiment=welcome-test "
            "feature_id=aboutwelcome");
  EXPECT_EQ(CirrelFeatures::RecordExposureEvent(bqCString("aboutwelcome"), true), BQ_ERROR_ABORT);
  // Still two: the refused call added neither event.
  EXPECT_EQ(Events().size(), 2u);
  // Without once, every call records.
  EXPECT_EQ(CirrelFeatures::RecordExposureEvent(bqCString("aboutwelcome"), false), BQ_OK);
  EXPECT_EQ(CirrelFeatures::RecordExposureEvent(bqCString("aboutwelcome"), false), BQ_OK);
  // Two from the first call plus two for each of the two later calls; the earlier once-only
  // exposure does not hold these back.
  EXPECT_EQ(Events().size(), 6u);
}

TEST_F(CirrelFeaturesTest, EnrollmentShapes) {
  struct Case {
    const char* mName;
    const char* mValue;  // null: no preference
    bqresult mResult;
    const char* mSlug;
    const char* mBranch;
  } cases[] = {
      {"no enrollment", nullptr, BQ_ERROR_UNEXPECTED, "", ""},
      {"empty", "", BQ_ERROR_UNEXPECTED, "", ""},
      {"no branch", R"({"slug":"s"})", BQ_ERROR_UNEXPECTED, "", ""},
      {"not an object", R"(["s","b"])", BQ_ERROR_UNEXPECTED, "", ""},
      {"not JSON", R"({"slug":"s",)", BQ_ERROR_UNEXPECTED, "", ""},
      {"both", R"({"slug":"s","branch":"b","extra":1})", BQ_OK, "s", "b"},
      {"number as text", R"({"slug":"s","branch":7})", BQ_OK, "s", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mName);
    ASSERT_EQ(Preferences::ClearUser("cirrel.syncdatastore.feat"), BQ_OK);
    if (c.mValue) SetText("cirrel.syncdatastore.feat", c.mValue);
    // Both outputs start with old text, so the empty strings expected after a failure prove that
    // they are cleared.
    bqCString slug("stale");
    bqCString branch("stale");
    const bqresult rv = CirrelFeatures::GetEnrollmentMetadata(bqCString("feat"), slug, branch);
    if (c.mValue) {
      EXPECT_EQ(rv, c.mResult);
    } else {
      // Without a preference the code is whatever the read returned, so only failure is checked
      // and the row's mResult is not used.
      EXPECT_TRUE(BQ_FAILED(rv));
    }
    EXPECT_STREQ(slug.get(), c.mSlug);
    EXPECT_STREQ(branch.get(), c.mBranch);
  }
  // A failed enrollment records nothing, but the feature counts as exposed.
  SetText("cirrel.syncdatastore.feat", R"({"slug":"s"})");
  EXPECT_EQ(CirrelFeatures::RecordExposureEvent(bqCString("feat"), true), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(CirrelFeatures::RecordExposureEvent(bqCString("feat"), true), BQ_ERROR_ABORT);
  // An empty slug is refused even though both members are present. Passing false skips the once
  // check, which would otherwise give BQ_ERROR_ABORT for this already exposed feature.
  SetText("cirrel.syncdatastore.feat", R"({"slug":"","branch":"b"})");
  EXPECT_EQ(CirrelFeatures::RecordExposureEvent(bqCString("feat"), false), BQ_ERROR_UNEXPECTED);
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace halvane
