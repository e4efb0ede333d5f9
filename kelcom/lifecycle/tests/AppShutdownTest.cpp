/*
 * Checks the shutdown sequence by recording what it does, in order, and comparing the record with
 * an expected list. The fixture resets the shutdown state, subscribes one recorder to each phase
 * topic and counts the runs of pending events. Later tests also replace the outside services with
 * hooks that write to a shared log, so ending or relaunching the process becomes a line of text.
 * Because phases only move forward, a test that needs a fresh start must reset the state first and
 * install its hooks and preferences before Init.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32_process.h"

namespace halvane {
namespace {

// Shared by the topic recorder and the list entries, so one sequence shows how topics and entries
// interleave.
std::vector<std::string> sEvents;

class TopicRecorder final : public bqIObserver {
  BQ_DECL_ISUPPORTS

 public:
  bqresult Observe(bqISupports*, const char* aTopic, const char16_t* aData) override {
    std::string event = std::string("topic ") + aTopic;
    if (aData) {
      // Narrows each 16-bit unit to a char, which keeps the text intact only for ASCII data such
      // as "restart".
      event += " " + std::string(aData, aData + std::char_traits<char16_t>::length(aData));
    }
    // Read while the topic is being delivered, so the event shows whether the pointer had been
    // emptied by then, not at the end of the test.
    if (mWatched) {
      event += *mWatched ? " (still set)" : " (cleared)";
    }
    sEvents.push_back(event);
    return BQ_OK;
  }
  // The address of a pointer owned by the test, or null when nothing is watched.
  RefPtr<TopicRecorder>* mWatched = nullptr;

 private:
  ~TopicRecorder() = default;
};
BQ_IMPL_ISUPPORTS(TopicRecorder, bqIObserver)

class RecordingEntry final : public ShutdownListEntry {
 public:
  explicit RecordingEntry(std::string aName) : mName(std::move(aName)) {}
  // Runs when the entry's phase list runs, or at once if that phase has passed.
  void Shutdown() override { sEvents.push_back("entry " + mName); }

 private:
  std::string mName;
};

// How often the code under test asked for pending events to be run; the hook only counts, so no
// event really runs.
int sPendingRuns = 0;

class AppShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    LogModuleManager::Init(0, nullptr);
    // State left by an earlier test would make the phases here look already passed, and requests
    // for them would be ignored.
    detail::ResetAppShutdownForTesting();
    services::detail::ResetObserverServiceForTesting();
    sEvents.clear();
    sPendingRuns = 0;
    // Starting from the defaults leaves the other event hooks as they are.
    MainThreadEventHooks events = DefaultMainThreadEventHooks();
    events.processPendingEvents = [] { ++sPendingRuns; };
    SetMainThreadEventHooks(events);
    mObs = services::GetObserverServiceInstance();
    mRecorder = new TopicRecorder();
    // The phases without a topic return null and are skipped, so the recorder hears each topic
    // that exists.
    for (int32_t phase = 0; phase < int32_t(ShutdownPhase::ShutdownPhase_Length); ++phase) {
      if (const char* topic = AppShutdown::GetObserverTopic(ShutdownPhase(phase))) {
        EXPECT_EQ(mObs->AddObserver(mRecorder, topic, false), BQ_OK);
      }
    }
  }
  void TearDown() override {
    // The test's own references go before the observer service is reset.
    mRecorder = nullptr;
    mObs = nullptr;
    services::detail::ResetObserverServiceForTesting();
    SetMainThreadEventHooks(DefaultMainThreadEventHooks());
    detail::ResetAppShutdownForTesting();
  }

  bqCOMPtr<bqIObserverService> mObs;
  RefPtr<TopicRecorder> mRecorder;
};

TEST_F(AppShutdownTest, PhasesAdvanceInOrderAndNotifyTheirTopics) {
  EXPECT_EQ(AppShutdown::CurrentPhase(), ShutdownPhase::NotInShutdown);
  EXPECT_FALSE(AppShutdown::IsShutdownUnderway());
  // Phase 11 is the last real one; at that point phase + 1 is 12, the length marker, which must
  // not count as reached.
  for (int32_t phase = 1; phase <= 11; ++phase) {
    AppShutdown::AdvanceShutdownPhase(ShutdownPhase(phase));
    EXPECT_EQ(AppShutdown::CurrentPhase(), ShutdownPhase(phase));
    EXPECT_TRUE(AppShutdown::HasReachedPhase(ShutdownPhase(phase)));
    EXPECT_FALSE(AppShutdown::HasReachedPhase(ShutdownPhase(phase + 1)));
  }
  EXPECT_TRUE(AppShutdown::IsShutdownUnderway());
  // Eleven phases give nine topics, because KelcomShutdownFinal and CCPostLastCycleCollection have
  // none.
  EXPECT_EQ(sEvents, (std::vector<std::string>{
                         "topic quit-application", "topic profile-change-net-teardown",
                         "topic profile-change-teardown", "topic profile-before-change",
                         "topic profile-before-change-qm", "topic profile-before-change-telemetry",
                         "topic kelcom-will-shutdown", "topic kelcom-shutdown",
                         "topic kelcom-shutdown-threads"}));
}

TEST_F(AppShutdownTest, PhaseTable) {
  struct {
    ShutdownPhase mPhase;
    const char* mName;
    const char* mTopic;
  } rows[] = {
      {ShutdownPhase::NotInShutdown, "NotInShutdown", nullptr},
      {ShutdownPhase::AppShutdownQM, "AppShutdownQM", "profile-before-change-qm"},
      {ShutdownPhase::KelcomShutdownThreads, "KelcomShutdownThreads", "kelcom-shutdown-threads"},
      {ShutdownPhase::KelcomShutdownFinal, "KelcomShutdownFinal", nullptr},
      {ShutdownPhase::CCPostLastCycleCollection, "CCPostLastCycleCollection", nullptr},
  };
  for (const auto& row : rows) {
    EXPECT_STREQ(AppShutdown::GetPhaseName(row.mPhase), row.mName);
    // EXPECT_STREQ accepts two null pointers as equal and fails on null against text, so the rows
    // without a topic are really checked.
    EXPECT_STREQ(AppShutdown::GetObserverTopic(row.mPhase), row.mTopic);
  }
  const char* reasons[] = {"Unknown",      "AppClose",   "AppRestart", "OSForceClose",
                           "OSSessionEnd", "OSShutdown", "Unknown"};
  // Both ends of the table, 0 and 6, read "Unknown"; 9 below lies beyond it and must give the same
  // answer.
  for (int32_t reason = 0; reason <= 6; ++reason) {
    EXPECT_STREQ(AppShutdown::GetShutdownReasonName(reason), reasons[reason]);
  }
  EXPECT_STREQ(AppShutdown::GetShutdownReasonName(9), "Unknown");
}

TEST_F(AppShutdownTest, DataAndSubjectReachTheTopic) {
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::AppShutdownConfirmed, u"restart");
  // The recorder puts the data after the topic with one space between.
  EXPECT_EQ(sEvents, (std::vector<std::string>{"topic quit-application restart"}));
}

TEST_F(AppShutdownTest, EarlierOrRepeatedPhasesAreIgnored) {
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::AppShutdownTelemetry);
  // Queued for phase 8 while the current phase is 6, so it must stay silent through both ignored
  // requests below.
  AddToShutdownPhaseList(new RecordingEntry("8"), ShutdownPhase::KelcomShutdown);
  // Drops the topic of the first advance, so that anything recorded afterwards comes from the
  // ignored requests.
  sEvents.clear();
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::AppShutdown);
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::AppShutdownTelemetry);
  EXPECT_TRUE(sEvents.empty());
  EXPECT_EQ(AppShutdown::CurrentPhase(), ShutdownPhase::AppShutdownTelemetry);
}

TEST_F(AppShutdownTest, ListsRunAtTheirPhaseNewestFirstBeforeTheTopic) {
  // The digit in each name is the number of the phase whose list holds the entry.
  AddToShutdownPhaseList(new RecordingEntry("3a"), ShutdownPhase::AppShutdownTeardown);
  AddToShutdownPhaseList(new RecordingEntry("5"), ShutdownPhase::AppShutdownQM);
  AddToShutdownPhaseList(new RecordingEntry("3b"), ShutdownPhase::AppShutdownTeardown);
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::AppShutdownConfirmed);
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::AppShutdownTeardown);
  // "3b" was added after "3a" and runs before it; "5" is still waiting for its own phase.
  EXPECT_EQ(sEvents, (std::vector<std::string>{"topic quit-application", "entry 3b", "entry 3a",
                                               "topic profile-change-teardown"}));
  sEvents.clear();
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::AppShutdownQM);
  // Going from phase 3 to 5 runs the list of 5 once, and the entries of phase 3 do not run again.
  EXPECT_EQ(sEvents, (std::vector<std::string>{"entry 5", "topic profile-before-change-qm"}));
}

TEST_F(AppShutdownTest, SkippedPhasesStillRunTheirListsButNotTheirTopics) {
  AddToShutdownPhaseList(new RecordingEntry("1"), ShutdownPhase::AppShutdownConfirmed);
  AddToShutdownPhaseList(new RecordingEntry("8"), ShutdownPhase::KelcomShutdown);
  AddToShutdownPhaseList(new RecordingEntry("9"), ShutdownPhase::KelcomShutdownThreads);
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::KelcomShutdown);
  // The jump from 0 to 8 runs the lists of 1 and 8 in phase order but sends only the topic of 8;
  // the entry for phase 9 stays queued.
  EXPECT_EQ(sEvents, (std::vector<std::string>{"entry 1", "entry 8", "topic kelcom-shutdown"}));
}

TEST_F(AppShutdownTest, EntriesForPassedPhasesRunAtOnce) {
  // A silent advance to phase 5 sends no topic but still counts as reaching the phase.
  AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase::AppShutdownQM);
  sEvents.clear();
  AddToShutdownPhaseList(new RecordingEntry("late"), ShutdownPhase::AppShutdownTeardown);
  EXPECT_EQ(sEvents, (std::vector<std::string>{"entry late"}));
  AddToShutdownPhaseList(new RecordingEntry("same"), ShutdownPhase::AppShutdownQM);
  // The current phase counts as passed too: its list has already run, so an entry queued there
  // would wait for ever.
  EXPECT_EQ(sEvents.size(), 2u);
  AddToShutdownPhaseList(new RecordingEntry("later"), ShutdownPhase::AppShutdownTelemetry);
  // Phase 6 is still ahead, so this entry is queued and the count stays at 2.
  EXPECT_EQ(sEvents.size(), 2u);
}

TEST_F(AppShutdownTest, ClearOnShutdownEmptiesThePointerBeforeObserversRun) {
  // Static storage keeps the address handed to ClearOnShutdown valid beyond this function; the
  // object is just something counted to point at and is not registered as an observer.
  static RefPtr<TopicRecorder> sSingleton;
  sSingleton = new TopicRecorder();
  mRecorder->mWatched = &sSingleton;
  ClearOnShutdown(&sSingleton, ShutdownPhase::KelcomShutdown);
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::KelcomWillShutdown);
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::KelcomShutdown);
  // The phase before leaves the pointer alone; at its own phase it is already empty when the topic
  // arrives, so observers cannot reach the object through it.
  EXPECT_EQ(sEvents, (std::vector<std::string>{"topic kelcom-will-shutdown (still set)",
                                               "topic kelcom-shutdown (cleared)"}));
  EXPECT_FALSE(sSingleton);
  mRecorder->mWatched = nullptr;
}

TEST_F(AppShutdownTest, PendingEventsRunAroundEachStepButNotOnTheFirstPhase) {
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::AppShutdownConfirmed);
  EXPECT_EQ(sPendingRuns, 0);
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::AppShutdownNetTeardown);
  EXPECT_EQ(sPendingRuns, 3);  // before the phase, after the lists, after the topic
  AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase::AppShutdownTeardown);
  // A silent advance has no topic step, so it adds two runs instead of three: 3 + 2 = 5.
  EXPECT_EQ(sPendingRuns, 5);
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::KelcomShutdownFinal);  // no topic
  // Again two runs, 5 + 2 = 7, although several phases were skipped: the runs go with the call,
  // not with each phase passed.
  EXPECT_EQ(sPendingRuns, 7);
}

// The neighbours as a test sees them.
struct HookLog {
  // Preferences by name; one that is missing here falls back to the default the caller passes.
  std::map<std::string, int32_t> mPrefs;
  std::vector<std::string> mCalls;
  std::vector<int32_t> mCertCounts;  // answered in turn; empty means no service
  // Counts the requests for the next event, made while certificate writes are outstanding.
  int mEventsWaitedFor = 0;
  // The environment the relaunched program would inherit, as it was when relaunch was called.
  std::string mAppFileAtRelaunch;
  // Wide text, because the profile paths are read through the wide Windows call.
  std::u16string mProfileAtRelaunch;
  std::u16string mLocalProfileAtRelaunch;
};
// Global because the hook lambdas capture nothing and can reach the log in no other way.
HookLog sHooks;

std::u16string EnvW(const char16_t* aName) {
  char16_t buffer[256];
  const DWORD length = GetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(aName),
                                               reinterpret_cast<LPWSTR>(buffer), 256);
  // An unset variable and an empty one both report length 0 and come back as empty text.
  return std::u16string(buffer, length);
}


void InstallRecordingHooks() {
  // Wipes the preferences along with the log, so a test must set its preferences after installing
  // the hooks.
  sHooks = HookLog();
  AppShutdownHooks hooks = DefaultAppShutdownHooks();
  hooks.annotateShutdownReason = [](const char* aReason) {
    sHooks.mCalls.push_back(std::string("reason ") + aReason);
  };
  hooks.hangTerminatorAdvancePhase = [](ShutdownPhase aPhase) {
    sHooks.mCalls.push_back("hang " + std::to_string(int32_t(aPhase)));
  };
  hooks.startLateWriteChecks = [] { sHooks.mCalls.push_back("start late writes"); };
  hooks.endLateWriteChecks = [] { sHooks.mCalls.push_back("end late writes"); };
  hooks.getIntPref = [](const char* aName, int32_t aDefault) {
    auto found = sHooks.mPrefs.find(aName);
    // Passing the caller's default through lets a test see what happens when the preference is not
    // set.
    return found == sHooks.mPrefs.end() ? aDefault : found->second;
  };
  hooks.certStorageRemainingOperationCount = [](int32_t* aCount) {
    if (sHooks.mCertCounts.empty()) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    *aCount = sHooks.mCertCounts.front();
    // Each answer is used up, so what is left in the list shows how often the count was asked for.
    sHooks.mCertCounts.erase(sHooks.mCertCounts.begin());
    return BQ_OK;
  };
  hooks.recordShutdownEndTime = [] { sHooks.mCalls.push_back("shutdown end time"); };
  hooks.profilerShutdown = [] { sHooks.mCalls.push_back("profiler shutdown"); };
  hooks.releaseProfileLock = [] { sHooks.mCalls.push_back("release profile lock"); };
  hooks.notePreSkeletonUIRestarting = [] { sHooks.mCalls.push_back("skeleton restarting"); };
  // The environment is read at the moment of the call, since that is what a new process would
  // inherit.
  hooks.relaunch = [] {
    sHooks.mCalls.push_back("relaunch");
    const char* appFile = KT_GetEnv("VORNIX_APP_FILE");
    sHooks.mAppFileAtRelaunch = appFile ? appFile : "";
    sHooks.mProfileAtRelaunch = EnvW(u"VRE_PROFILE_PATH");
    sHooks.mLocalProfileAtRelaunch = EnvW(u"VRE_PROFILE_LOCAL_PATH");
  };
  hooks.terminate = [](int32_t aExitCode) {
    // Does not end the process, so control goes back to the code under test and the test can look
    // at the log.
    sHooks.mCalls.push_back("terminate " + std::to_string(aExitCode));
  };
  SetAppShutdownHooks(hooks);
  // Taken from the hooks in force, not the defaults, so the counter installed by SetUp stays in
  // place.
  MainThreadEventHooks events = GetMainThreadEventHooks();
  events.processNextEvent = [](bool aMayWait) {
    // The caller must be willing to block; otherwise its wait would be a busy loop.
    EXPECT_TRUE(aMayWait);
    ++sHooks.mEventsWaitedFor;
    return true;
  };
  SetMainThreadEventHooks(events);
}

// The phase at which the process was told to end, or -1.
int32_t TerminatingPhase() {
  for (int32_t phase = 1; phase <= 11; ++phase) {
    // Emptied before each step, so a match below belongs to this phase alone.
    sHooks.mCalls.clear();
    AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase(phase));
    for (const std::string& call : sHooks.mCalls) {
      // Matches only at position 0, so the exit code that follows in the text does not matter.
      if (call.rfind("terminate", 0) == 0) {
        return phase;
      }
    }
  }
  return -1;
}

TEST_F(AppShutdownTest, FastShutdownStageChoosesThePhase) {
  struct {
    int32_t mStage;  // -1: preference not set
    // An unset preference behaves like stage 1 and ends at phase 11; stages 2 and 3 end earlier,
    // at 9 and 8; 0 and 4 do not end the process at all.
    int32_t mPhase;
  } rows[] = {{-1, 11}, {1, 11}, {2, 9}, {3, 8}, {0, -1}, {4, -1}};
  for (const auto& row : rows) {
    // The row before may have walked through to phase 11, and advances to lower phases would then
    // be ignored.
    detail::ResetAppShutdownForTesting();
    InstallRecordingHooks();
    // For -1 nothing is stored, so the hook returns the caller's default.
    if (row.mStage >= 0) {
      sHooks.mPrefs["toolkit.shutdown.fastShutdownStage"] = row.mStage;
    }
    AppShutdown::Init(AppShutdownMode::Normal, 7, AppShutdownReason::AppClose);
    EXPECT_EQ(TerminatingPhase(), row.mPhase) << "stage " << row.mStage;
  }
}

TEST_F(AppShutdownTest, InitRecordsReasonExitCodeAndLateWriteStage) {
  InstallRecordingHooks();
  sHooks.mPrefs["toolkit.shutdown.lateWriteChecksStage"] = 3;
  // Stage 0 turns fast shutdown off, so phase 8 shows the late-write step without an ending
  // process.
  sHooks.mPrefs["toolkit.shutdown.fastShutdownStage"] = 0;
  AppShutdown::Init(AppShutdownMode::Normal, 3, AppShutdownReason(9));
  // The reason 9 has no name of its own and is reported as "Unknown".
  EXPECT_EQ(sHooks.mCalls, (std::vector<std::string>{"reason Unknown"}));
  // Init alone puts shutdown underway, before a phase has been advanced.
  EXPECT_TRUE(AppShutdown::IsShutdownUnderway());
  EXPECT_EQ(AppShutdown::GetExitCode(), 3);
  AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase::KelcomWillShutdown);
  sHooks.mCalls.clear();
  AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase::KelcomShutdown);
  // Late-write stage 3 takes effect at phase 8, the same phase that fast-shutdown stage 3 selects.
  EXPECT_EQ(sHooks.mCalls, (std::vector<std::string>{"hang 8", "start late writes"}));
}

TEST_F(AppShutdownTest, FastShutdownWaitsForCertificateWrites) {
  InstallRecordingHooks();
  sHooks.mPrefs["toolkit.shutdown.fastShutdownStage"] = 3;
  AppShutdown::Init(AppShutdownMode::Normal, 0, AppShutdownReason::AppClose);
  AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase::KelcomWillShutdown);
  // Set just before the deciding phase; the 5 after the 0 is there to reveal one question too
  // many.
  sHooks.mCertCounts = {3, 2, 1, 0, 5};
  AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase::KelcomShutdown);
  // The answers 3, 2 and 1 each cost one wait for an event, and 0 ends the waiting.
  EXPECT_EQ(sHooks.mEventsWaitedFor, 3);
  EXPECT_EQ(sHooks.mCertCounts, (std::vector<int32_t>{5}));  // stopped asking at 0
  // The exit code handed to Init, and the last call: nothing is recorded after the process is told
  // to end.
  EXPECT_EQ(sHooks.mCalls.back(), "terminate 0");
}

TEST_F(AppShutdownTest, ModeAndImpendingFlag) {
  // The flag's earlier value is returned, so the first call gives false and the second true.
  EXPECT_FALSE(AppShutdown::SetShutdownImpending());
  EXPECT_TRUE(AppShutdown::SetShutdownImpending());
  InstallRecordingHooks();
  AppShutdown::Init(AppShutdownMode::Restart, 0, AppShutdownReason::AppRestart);
  // The second call asks for normal mode but does not take back the restart already requested.
  AppShutdown::Init(AppShutdownMode::Normal, 0, AppShutdownReason::AppClose);
  EXPECT_TRUE(AppShutdown::IsRestartRequested());
}

// Recording hooks whose directory service knows both profile directories.
void InstallRestartHooks() {
  InstallRecordingHooks();
  // Read back after the recorders are installed, so that only the directory lookup is replaced and
  // the logging stays.
  AppShutdownHooks hooks = GetAppShutdownHooks();
  hooks.copyDirectoryPath = [](const char* aKey) {
    // A key other than "ProfD" gets the local directory.
    const std::u16string path =
        strcmp(aKey, "ProfD") == 0 ? u"C:\\saved\\prof" : u"C:\\saved\\local";
    auto* copy = static_cast<char16_t*>(malloc((path.size() + 1) * sizeof(char16_t)));
    // The extra unit copies the terminator that c_str supplies.
    memcpy(copy, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    return copy;
  };
  SetAppShutdownHooks(hooks);
}

TEST_F(AppShutdownTest, RestartRestoresTheEnvironmentWithoutOverridingIt) {
  // The exact order expected: the lock is given up before the new program starts, so that it can
  // open the same profile.
  const std::vector<std::string> restartSteps = {"end late writes", "release profile lock",
                                                 "skeleton restarting", "relaunch"};
  struct {
    const char16_t* mProfileBefore;  // null: unset
    const char16_t* mProfileAtRelaunch;
  } rows[] = {{u"C:\\already", u"C:\\already"},
              {u"", u"C:\\saved\\prof"},
              {nullptr, u"C:\\saved\\prof"}};
  for (const auto& row : rows) {
    detail::ResetAppShutdownForTesting();
    InstallRestartHooks();
    // A null value removes the variable on Windows, which is how the third row gets an unset one;
    // an empty value counts as unset for the restore as well.
    SetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(u"VRE_PROFILE_PATH"),
                            reinterpret_cast<LPCWSTR>(row.mProfileBefore));
    // Removed for each row, so the saved local path is expected every time, whatever the row does
    // to the other variable.
    SetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(u"VRE_PROFILE_LOCAL_PATH"), nullptr);
    if (&row == &rows[0]) {
      // Once only: the environment keeps the restored text, and replacing it again would lose it.
      KT_SetEnv("VORNIX_APP_FILE=/opt/app.ini");
      AppShutdown::SaveAppFileForRestart();
      // Changed after saving, so the relaunch check can tell the saved text from the current one.
      KT_SetEnv("VORNIX_APP_FILE=changed");
    }
    AppShutdown::SaveProfilePathsForRestart();

    AppShutdown::RestartIfRequested();  // normal mode: nothing
    EXPECT_TRUE(sHooks.mCalls.empty());

    AppShutdown::Init(AppShutdownMode::Restart, 0, AppShutdownReason::AppRestart);
    // Init logs the shutdown reason; clearing it leaves just the restart steps to compare.
    sHooks.mCalls.clear();
    AppShutdown::RestartIfRequested();
    EXPECT_EQ(sHooks.mCalls, restartSteps);
    // The relaunched program inherits the restored environment.
    EXPECT_EQ(sHooks.mAppFileAtRelaunch, "/opt/app.ini");
    // A path that was already set wins over the saved one, while the empty and unset rows receive
    // "C:\saved\prof".
    EXPECT_EQ(sHooks.mProfileAtRelaunch, std::u16string(row.mProfileAtRelaunch));
    EXPECT_EQ(sHooks.mLocalProfileAtRelaunch, u"C:\\saved\\local");
  }
  // The environment belongs to the whole process, so the paths are removed to keep them out of
  // later tests.
  SetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(u"VRE_PROFILE_PATH"), nullptr);
  SetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(u"VRE_PROFILE_LOCAL_PATH"), nullptr);
}

TEST_F(AppShutdownTest, FastShutdownOfARestartRelaunchesBeforeTheProcessEnds) {
  InstallRestartHooks();
  // Stage 3 makes phase 8 the one that ends the process.
  sHooks.mPrefs["toolkit.shutdown.fastShutdownStage"] = 3;
  AppShutdown::Init(AppShutdownMode::Restart, 4, AppShutdownReason::AppRestart);
  AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase::KelcomWillShutdown);
  sHooks.mCalls.clear();
  AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase::KelcomShutdown);
  // The second "end late writes" opens the four restart steps, which sit whole inside the fast
  // shutdown. They must come before "terminate 4", since nothing can run after it; 4 is the exit
  // code given to Init.
  EXPECT_EQ(sHooks.mCalls,
            (std::vector<std::string>{"hang 8", "end late writes", "shutdown end time",
                                      "end late writes", "release profile lock",
                                      "skeleton restarting", "relaunch", "profiler shutdown",
                                      "terminate 4"}));
}

using AppShutdownDeathTest = AppShutdownTest;

// GoogleTest runs suites whose names end in "DeathTest" before the others, and each EXPECT_DEATH
// statement runs in a child process, so the state here is not changed.
TEST_F(AppShutdownDeathTest, BadListEntriesStopTheProcess) {
  // Phases 0 to 11 make twelve lists, so 12 is the first index out of range. The backslashes are
  // doubled because the text is a regular expression inside a C++ literal.
  EXPECT_DEATH(AddToShutdownPhaseList(new RecordingEntry("x"), ShutdownPhase(12)),
               "ElementAt\\(aIndex = 12, aLength = 12\\)");
  // An entry can sit in one list at a time; adding it again, even for another phase, must stop at
  // the assertion.
  EXPECT_DEATH(
      {
        auto* entry = new RecordingEntry("twice");
        AddToShutdownPhaseList(entry, ShutdownPhase::KelcomShutdown);
        AddToShutdownPhaseList(entry, ShutdownPhase::KelcomShutdownThreads);
      },
      "HLV_RELEASE_ASSERT\\(!listElem->isInList\\(\\)\\)");
}

}  // namespace
}  // namespace halvane
