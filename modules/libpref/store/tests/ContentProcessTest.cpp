// Reads of withheld (sanitized) preferences in a content process: the telemetry event, the
// process stop when enforcement is on, and the callback that keeps the two switches.
#include "modules/libpref/store/PrefTable.h"
#include "modules/libpref/store/tests/PrefsTestSupport.h"

namespace prefs_test {
namespace {

// Runs the store as process type 2 with one sanitized record, secret.pref, and checks what reading
// it leaves behind. SetUp creates the table, marks the record, declares the preferences inited and
// registers the switch callbacks; after that the tests flip a switch by writing its preference.
// With enforcement off, a read fails and adds an event to gEvents. With it on, the process stops
// with a message that names the preference, which the death tests match.
constexpr char kEnforce[] = "splinta.enforceBlocklistedPrefsInSubprocesses";
constexpr char kOmit[] = "splinta.omitBlocklistedPrefsInSubprocesses";

class ContentProcessTest : public PrefsTest {
 protected:
  void SetUp() override {
    gProcessType = 2;
    ASSERT_TRUE(Preferences::InitStaticMembers());
    // As the hand-over leaves a withheld preference: a sanitized record without values.
    PrefRecord* record = pref_LookupOrCreateRecord("secret.pref");
    ASSERT_NE(record, nullptr);
    record->SetIsSanitized(true);
    SetContentProcessPrefsAreInited(true);
    // Without this registration, SetSwitch would change the stored preference and leave the switch
    // itself as it was.
    ASSERT_EQ(RegisterBlocklistSwitchCallbacks(), BQ_OK);
  }

  // The switches follow their preferences through the change callbacks.
  static void SetSwitch(const char* aName, bool aOn) {
    ASSERT_EQ(SetBool(aName, aOn, PrefValueKind::User), BQ_OK);
  }

  // Builds the event expected for aName, so that whole vectors can be compared with gEvents and an
  // extra event fails the test as well as a missing one.
  static RecordedEvent Event(const char* aName) {
    return {kPrefUsageContentProcessMetricId, kPrefUsageContentProcessMetric, aName};
  }
};

TEST_F(ContentProcessTest, SwitchesStartFromTheirDefaults) {
  EXPECT_FALSE(EnforceBlocklistedPrefs());
  EXPECT_TRUE(OmitBlocklistedPrefValues());
  SetSwitch(kOmit, false);
  EXPECT_FALSE(OmitBlocklistedPrefValues());
  SetSwitch(kEnforce, true);
  EXPECT_TRUE(EnforceBlocklistedPrefs());
}

TEST_F(ContentProcessTest, EachReadRecordsOneEventWithEnforcementOff) {
  // Starts as true so that the check after the read shows that a refused read leaves the caller's
  // variable alone.
  bool value = true;
  EXPECT_EQ(Preferences::GetBoolInto("secret.pref", &value), BQ_ERROR_UNEXPECTED);
  EXPECT_TRUE(value);
  EXPECT_EQ(gEvents, (std::vector<RecordedEvent>{Event("secret.pref")}));
  int32_t number = 0;
  EXPECT_EQ(Preferences::GetIntInto("secret.pref", &number), BQ_ERROR_UNEXPECTED);
  // Asking for the type counts as a read too: it brings the total to three, after the bool and the
  // int read.
  EXPECT_EQ(Preferences::GetType("secret.pref"), Preferences::PREF_INVALID);
  EXPECT_EQ(gEvents.size(), 3u);
}

TEST_F(ContentProcessTest, RecordsWithoutTheMarkAreNeverChecked) {
  ASSERT_EQ(SetInt("plain.pref", 1, PrefValueKind::Default), BQ_OK);
  EXPECT_EQ(Preferences::GetIntOr("plain.pref", 0), 1);
  // A name without any record is not a withheld read either; the fallback comes back and no event
  // is added.
  EXPECT_EQ(Preferences::GetIntOr("missing.pref", 0), 0);
  EXPECT_TRUE(gEvents.empty());
}

TEST_F(ContentProcessTest, ValueOfAPlaceholderCountsExceptReadOnceNames) {
  // Placeholders (no type, no mark) hide a name; reading their value by type counts as a
  // withheld read, except for the "$$$" names of read-once values.
  for (const char* name : {"$$$once.pref$$$", "hidden.pref"}) {
    PrefRecord* record = pref_LookupOrCreateRecord(name);
    ASSERT_NE(record, nullptr);
    // The fresh record has no type, so the lookup has to ask for such records explicitly.
    std::optional<FoundPref> found = LookupPref(name, IncludeTypeNone::Yes);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ValueOfKind(PrefValueKind::User).mIntVal, 0);
  }
  EXPECT_EQ(gEvents, (std::vector<RecordedEvent>{Event("hidden.pref")}));
}

TEST_F(ContentProcessTest, DefaultTelemetryKeepsTheEvents) {
  // Emptied first so that the count of one below can only come from the read in this test.
  ClearRecordedPrefTelemetry();
  {
    // Within this scope the default telemetry hooks take the place of the recording ones, so the
    // event goes to the kept list and gEvents stays empty, as the last check shows.
    ScopedPrefsHooks defaults(GetPrefsProfilerHooks(), DefaultPrefsTelemetryHooks());
    EXPECT_EQ(Preferences::GetIntOr("secret.pref", 5), 5);
  }
  const RecordedPrefTelemetry& kept = GetRecordedPrefTelemetry();
  ASSERT_EQ(kept.mEventCount, 1u);
  EXPECT_EQ(kept.mEvents[0].mMetricId, kPrefUsageContentProcessMetricId);
  EXPECT_STREQ(kept.mEvents[0].mValue, "secret.pref");
  ClearRecordedPrefTelemetry();
  EXPECT_TRUE(gEvents.empty());
}

using ContentProcessDeathTest = ContentProcessTest;

TEST_F(ContentProcessDeathTest, ReadStopsWithEnforcementOn) {
  SetSwitch(kEnforce, true);
  EXPECT_DEATH((void)Preferences::GetBoolOr("secret.pref", false),
               "Should not access the preference 'secret.pref' in the Content Processes");
}

TEST_F(ContentProcessDeathTest, TypeQueryStopsWithEnforcementOn) {
  SetSwitch(kEnforce, true);
  EXPECT_DEATH((void)Preferences::GetType("secret.pref"),
               "Should not access the preference 'secret.pref' in the Content Processes");
}

TEST_F(ContentProcessDeathTest, SwitchCallbackRefusesOtherNames) {
  // EXPECT_DEATH takes a regular expression, so the parentheses of the message have to be escaped.
  EXPECT_DEATH(OnBlocklistSwitchChanged("other.pref", nullptr),
               "HLV_CRASH\\(Unknown pref passed to callback\\)");
}

}  // namespace
}  // namespace prefs_test
