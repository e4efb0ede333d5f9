// The process-model decisions: multiprocess tabs, Splinta, the win32k lockdown and its
// experiment, and the web process count, from the environment and the preferences.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/hlvglue/StartupState.h"
#include "toolkit/vre/ProcessModel.h"
#include "toolkit/vre/ProcessType.h"
#include "toolkit/vre/VreServicesHooks.h"

using namespace halvane;

namespace {

// Sets environment variables and preferences, asks for the process-model decisions and checks each
// answer along with the reason reported for it. Decisions are kept once taken, so a case has to
// put its inputs in place before the first query, and Fresh() has to forget the old decisions
// before the next case. The tables give one row to each way of reaching an answer and thereby also
// fix which input wins. One test sets sChildProcessType to act as a content process. The names
// listed here are the variables the tests set, so a new one belongs in this list to be cleared.
constexpr const char* kVariables[] = {"HLV_FORCE_DISABLE_J6V", "HLV_FORCE_ENABLE_SPLINTA",
                                      "HLV_FORCE_DISABLE_SPLINTA", "HLV_ENABLE_WIN32K"};

// A fresh store and fresh decisions for each case; the environment is cleared afterwards.
class ProcessModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    // Logging is started once per process, while Fresh() below runs for every test and again for
    // table rows.
    static bool sLogging = [] {
      LogModuleManager::Init(0, nullptr);
      return true;
    }();
    (void)sLogging;
    Fresh();
  }
  void TearDown() override {
    for (const char* name : kVariables) unsetenv(name);
    // ChildrenFollowTheParent changes this global; left as it is, later tests would be answered as
    // children.
    startup::sChildProcessType = PROCESS_TYPE_DEFAULT;
    halvane::detail::ResetProcessModelForTesting();
    Preferences::ResetForTesting();
  }
  // Called by SetUp and again at the head of table rows, because a decision taken for one row
  // would otherwise be returned for the next. The store is initialised again right after its
  // reset, so that the row can set its preferences.
  void Fresh() {
    for (const char* name : kVariables) unsetenv(name);
    halvane::detail::ResetProcessModelForTesting();
    Preferences::ResetForTesting();
    ASSERT_TRUE(Preferences::InitStaticMembers());
  }
  // Null leaves the variable unset, while "" sets it to an empty value; the tables need both.
  static void Env(const char* aName, const char* aValue) {
    if (aValue) setenv(aName, aValue, 1);
  }
};

TEST_F(ProcessModelTest, MultiprocessAndSplintaDecisions) {
  struct Row {
    const char* mName;
    // Takes effect with the exact text "1": "true", "11" and the empty string leave multiprocess
    // tabs on.
    const char* mDisableJ6v;
    // The two Splinta variables go by being non-empty: "yes" works as well as "1", and an empty
    // one counts as unset.
    const char* mEnableSplinta;
    const char* mDisableSplinta;
    // An empty optional leaves the preference alone. User and default values are kept apart
    // because the status tells which of them decided.
    std::optional<bool> mSplintaUser;
    std::optional<bool> mSplintaDefault;
    bool mMultiprocess;
    bool mSplinta;
    // The rows show the order of precedence: multiprocess tabs being off comes first, then the
    // enabling variable, the disabling one, the user value and last the default. In "enable by
    // env", for instance, the variable wins over a user value of false.
    SplintaStatus mStatus;
  } rows[] = {
      {"nothing set", nullptr, nullptr, nullptr, {}, {}, true, false, eSplintaDisabledByDefault},
      {"default on", nullptr, nullptr, nullptr, {}, true, true, true, eSplintaEnabledByDefault},
      {"user on", nullptr, nullptr, nullptr, true, false, true, true, eSplintaEnabledByUserPref},
      {"user off", nullptr, nullptr, nullptr, false, true, true, false, eSplintaDisabledByUserPref},
      {"J6V off by env", "1", "1", nullptr, true, {}, false, false, eSplintaDisabledByJ6vEnv},
      {"J6V env 'true' keeps it on",
       "true",
       nullptr,
       nullptr,
       {},
       {},
       true,
       false,
       eSplintaDisabledByDefault},
      {"J6V env '11' keeps it on",
       "11",
       nullptr,
       nullptr,
       {},
       {},
       true,
       false,
       eSplintaDisabledByDefault},
      {"J6V env empty keeps it on",
       "",
       nullptr,
       nullptr,
       {},
       {},
       true,
       false,
       eSplintaDisabledByDefault},
      {"enable by env", nullptr, "1", nullptr, false, {}, true, true, eSplintaEnabledByEnv},
      {"disable by env", nullptr, nullptr, "yes", true, {}, true, false, eSplintaDisabledByEnv},
      {"both: enabling wins", nullptr, "1", "1", {}, {}, true, true, eSplintaEnabledByEnv},
      {"empty enable is unset", nullptr, "", "1", {}, {}, true, false, eSplintaDisabledByEnv},
  };
  for (const Row& row : rows) {
    Fresh();
    Env("HLV_FORCE_DISABLE_J6V", row.mDisableJ6v);
    Env("HLV_FORCE_ENABLE_SPLINTA", row.mEnableSplinta);
    Env("HLV_FORCE_DISABLE_SPLINTA", row.mDisableSplinta);
    if (row.mSplintaDefault) {
      ASSERT_EQ(Preferences::SetBoolValue("splinta.autostart", *row.mSplintaDefault,
                                          PrefValueKind::Default),
                BQ_OK);
    }
    if (row.mSplintaUser) {
      ASSERT_EQ(Preferences::SetBoolValue("splinta.autostart", *row.mSplintaUser), BQ_OK);
    }
    EXPECT_EQ(MultiprocessTabsAutostart(), row.mMultiprocess) << row.mName;
    // In the parent the two functions agree; ChildrenFollowTheParent shows where they differ.
    EXPECT_EQ(ParentMultiprocessTabsAutostart(), row.mMultiprocess) << row.mName;
    EXPECT_EQ(SplintaAutostart(), row.mSplinta) << row.mName;
    EXPECT_EQ(SplintaDecisionStatus(), row.mStatus) << row.mName;
    // The decision is published, locked, for the children.
    EXPECT_TRUE(Preferences::IsLocked("splinta.autostart.session")) << row.mName;
    // The fallback is the opposite of the expected value, so this holds only if the preference was
    // really published.
    EXPECT_EQ(Preferences::GetBoolOr("splinta.autostart.session", !row.mSplinta), row.mSplinta)
        << row.mName;
  }
  EXPECT_STREQ(SplintaDecisionStatusText(eSplintaDisabledByJ6vEnv), "disabledByJ6vEnv");
  EXPECT_STREQ(SplintaDecisionStatusText(eSplintaDisabledByJ6vOther), "disabledByJ6vOther");
  // The unknown status has no text, so callers get null and not a string.
  EXPECT_EQ(SplintaDecisionStatusText(eSplintaStatusUnknown), nullptr);
}

TEST_F(ProcessModelTest, DecisionsAreTakenOncePerProcess) {
  // These first two calls take the decisions, with nothing set.
  EXPECT_TRUE(MultiprocessTabsAutostart());
  EXPECT_FALSE(SplintaAutostart());
  setenv("HLV_FORCE_DISABLE_J6V", "1", 1);
  setenv("HLV_FORCE_ENABLE_SPLINTA", "1", 1);
  ASSERT_EQ(Preferences::SetBoolValue("splinta.autostart", true), BQ_OK);
  EXPECT_TRUE(MultiprocessTabsAutostart());
  EXPECT_FALSE(SplintaAutostart());
  // The status is the telling check. With the inputs set above, a new decision would give
  // eSplintaDisabledByJ6vEnv, as in the table's "J6V off by env" row, though SplintaAutostart()
  // would be false either way.
  EXPECT_EQ(SplintaDecisionStatus(), eSplintaDisabledByDefault);
}

TEST_F(ProcessModelTest, ChildrenFollowTheParent) {
  setenv("HLV_FORCE_DISABLE_J6V", "1", 1);
  setenv("HLV_FORCE_ENABLE_SPLINTA", "1", 1);
  // Stands in for what the parent publishes; the test has to set it by hand, as no parent process
  // is involved.
  ASSERT_EQ(Preferences::SetBoolValue("splinta.autostart.session", true, PrefValueKind::Default),
            BQ_OK);
  // Has to come before the first query, as the decision is then taken for this process type and
  // kept.
  startup::sChildProcessType = PROCESS_TYPE_CONTENT;
  EXPECT_TRUE(MultiprocessTabsAutostart()) << "children ignore the variable";
  // The parent's form still heeds the variable, so within one process it can differ from the
  // answer above.
  EXPECT_FALSE(ParentMultiprocessTabsAutostart());
  EXPECT_TRUE(SplintaAutostart()) << "from the published preference";
  // The session preference carries a plain yes or no and no reason, so a child cannot tell why.
  EXPECT_EQ(SplintaDecisionStatus(), eSplintaStatusUnknown);
}

TEST_F(ProcessModelTest, Win32kLockdownStates) {
  using S = Win32kLockdownState;
  struct Row {
    const char* mName;
    const char* mEnableWin32k;
    const char* mDisableJ6v;
    bool mDecodersRemote;
    // The preference says whether win32k is disabled, whereas the states speak of the lockdown.
    // The senses are therefore reversed: true gives EnabledByUserPref and false gives
    // DisabledByUserPref.
    std::optional<bool> mDisableUser;
    bool mDisableDefault;
    // 0 is not enrolled, 1 the control group and 2 the treatment group. Other numbers, such as 7
    // and -2 here, count as disqualified.
    int32_t mStartupEnrollment;
    // The variable and missing multiprocess tabs win over a user value of true. A valid enrollment
    // wins over the default in both directions: control turns a default of true off, treatment
    // turns a default of false on. A user value or local decoders end the enrollment, and the
    // state then names that cause.
    S mState;
    ExperimentStatus mStatus;
  } rows[] = {
      {"default off",
       nullptr,
       nullptr,
       true,
       {},
       false,
       0,
       S::DisabledByDefault,
       eExperimentStatusUnenrolled},
      {"default on",
       nullptr,
       nullptr,
       true,
       {},
       true,
       0,
       S::EnabledByDefault,
       eExperimentStatusUnenrolled},
      {"env", "1", nullptr, true, true, true, 0, S::DisabledByEnvVar, eExperimentStatusUnenrolled},
      {"empty env is unset",
       "",
       nullptr,
       true,
       {},
       true,
       0,
       S::EnabledByDefault,
       eExperimentStatusUnenrolled},
      {"no multiprocess", nullptr, "1", true, true, true, 0, S::DisabledByJ6V,
       eExperimentStatusUnenrolled},
      {"user on", nullptr, nullptr, true, true, false, 0, S::EnabledByUserPref,
       eExperimentStatusUnenrolled},
      {"user off", nullptr, nullptr, true, false, true, 0, S::DisabledByUserPref,
       eExperimentStatusUnenrolled},
      {"control group",
       nullptr,
       nullptr,
       true,
       {},
       true,
       1,
       S::DisabledByControlGroup,
       eExperimentStatusControl},
      {"treatment group",
       nullptr,
       nullptr,
       true,
       {},
       false,
       2,
       S::EnabledByTreatmentGroup,
       eExperimentStatusTreatment},
      {"treatment with a user value: disqualified", nullptr, nullptr, true, false, true, 2,
       S::DisabledByUserPref, eExperimentStatusDisqualified},
      {"treatment with local decoders: disqualified",
       nullptr,
       nullptr,
       false,
       {},
       false,
       2,
       S::DecodersArentRemote,
       eExperimentStatusDisqualified},
      {"unknown enrollment 7 counts as disqualified",
       nullptr,
       nullptr,
       true,
       {},
       true,
       7,
       S::EnabledByDefault,
       eExperimentStatusDisqualified},
      {"negative enrollment",
       nullptr,
       nullptr,
       true,
       {},
       false,
       -2,
       S::DisabledByDefault,
       eExperimentStatusDisqualified},
  };
  for (const Row& row : rows) {
    Fresh();
    Env("HLV_ENABLE_WIN32K", row.mEnableWin32k);
    Env("HLV_FORCE_DISABLE_J6V", row.mDisableJ6v);
    // Starts from the hooks in force and replaces one of them, so the others keep working as
    // before.
    vre::VreServicesHooks hooks = vre::GetVreServicesHooks();
    // The plus signs turn both lambdas into plain function pointers. Without them the two branches
    // would have different closure types with no common type for the conditional.
    hooks.allMediaDecodersRemote =
        row.mDecodersRemote ? +[] { return true; } : +[] { return false; };
    // Lives until the end of the loop body, so the override is gone before the next row reads the
    // hooks.
    AutoSeamOverride guard(vre::VreServicesSeam(), hooks);
    const char* disable = "security.sandbox.content.win32k-disable";
    ASSERT_EQ(Preferences::SetBoolValue(disable, row.mDisableDefault, PrefValueKind::Default),
              BQ_OK);
    if (row.mDisableUser) {
      ASSERT_EQ(Preferences::SetBoolValue(disable, *row.mDisableUser), BQ_OK);
    }
    ASSERT_EQ(Preferences::SetIntValue(
                  "security.sandbox.content.win32k-experiment.startupEnrollmentStatus",
                  row.mStartupEnrollment),
              BQ_OK);
    EXPECT_EQ(GetWin32kLockdownState(), row.mState) << row.mName;
    // The live form has to agree with the kept one as long as no input has changed since the
    // decision.
    EXPECT_EQ(GetLiveWin32kLockdownState(), row.mState) << row.mName;
    EXPECT_EQ(GetWin32kExperimentStatus(), row.mStatus) << row.mName;
  }
}

TEST_F(ProcessModelTest, EnrollmentChangesAreKeptForTheNextStart) {
  const char* enrollment = "security.sandbox.content.win32k-experiment.enrollmentStatus";
  const char* startupEnrollment =
      "security.sandbox.content.win32k-experiment.startupEnrollmentStatus";
  ASSERT_EQ(Preferences::SetIntValue(startupEnrollment, 1), BQ_OK);
  // This first query settles the state for the process, with the control group as the enrollment
  // in force.
  EXPECT_EQ(GetWin32kLockdownState(), Win32kLockdownState::DisabledByControlGroup);
  ASSERT_EQ(Preferences::SetIntValue(enrollment, 2), BQ_OK);
  // No function of the process model is called in between: the new enrollment is copied to the
  // startup preference while SetIntValue runs.
  EXPECT_EQ(Preferences::GetIntOr(startupEnrollment, -1), 2);
  ASSERT_EQ(Preferences::SetIntValue(enrollment, 9), BQ_OK);
  // 9 lies outside the known statuses and arrives as 3, the same number a disqualification gives
  // below.
  EXPECT_EQ(Preferences::GetIntOr(startupEnrollment, -1), 3) << "clamped";
  // A user value set while in the experiment disqualifies the next start, not this one.
  ASSERT_EQ(Preferences::SetIntValue(enrollment, 1), BQ_OK);
  ASSERT_EQ(Preferences::SetBoolValue("security.sandbox.content.win32k-disable", true), BQ_OK);
  EXPECT_EQ(Preferences::GetIntOr(enrollment, -1), 3);
  EXPECT_EQ(Preferences::GetIntOr(startupEnrollment, -1), 3);
  // The running process keeps the status and state it settled at its first query, although both
  // preferences now hold 3.
  EXPECT_EQ(GetWin32kExperimentStatus(), eExperimentStatusControl);
  EXPECT_EQ(GetWin32kLockdownState(), Win32kLockdownState::DisabledByControlGroup);
}

TEST_F(ProcessModelTest, MaxWebProcessCount) {
  // An opt-out above 0 forces a single process, so {1, 8} and {2, 8} give 1, while 0 and -1 leave
  // the count in force, as {-1, 3} giving 3 shows. A count of 0 is raised to 1, and 1 is also the
  // answer when neither preference is set.
  struct Row {
    std::optional<int32_t> mOptOut;
    std::optional<int32_t> mCount;
    uint32_t mExpected;
  } rows[] = {
      {{}, {}, 1}, {{}, 0, 1}, {{}, 4, 4}, {1, 8, 1}, {2, 8, 1}, {0, 8, 8}, {-1, 3, 3},
  };
  for (const Row& row : rows) {
    Fresh();
    if (row.mOptOut) {
      ASSERT_EQ(Preferences::SetIntValue("dom.ipc.multiOptOut", *row.mOptOut), BQ_OK);
    }
    if (row.mCount) {
      ASSERT_EQ(Preferences::SetIntValue("dom.ipc.processCount", *row.mCount), BQ_OK);
    }
    EXPECT_EQ(GetMaxWebProcessCount(), row.mExpected);
  }
}

TEST_F(ProcessModelTest, WindowsBuildCheckOfThisHost) {
  // This host reports Windows 10 build 19045: never "OperatingSystemNotSupported".
  EXPECT_TRUE(IsWin10Fall2017OrLater());
  EXPECT_TRUE(IsWin10Fall2017OrLater()) << "from the cache";
  // With nothing set, the table above expects DisabledByDefault; here just the operating system is
  // ruled out as the reason.
  EXPECT_NE(GetLiveWin32kLockdownState(), Win32kLockdownState::OperatingSystemNotSupported);
}

}  // namespace
