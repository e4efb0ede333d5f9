// Background-task mode: the task classes, the profile prefix and directories, the purge of stale
// throw-away profiles left by earlier runs, the service face, the hand-over to the manager and the
// runner's command lines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelcom/build/KelcomInit.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "toolkit/components/backgroundtasks/BackgroundTasks.h"
#include "toolkit/components/backgroundtasks/BackgroundTasksRunner.h"
#include "toolkit/profiles/ProfileDirectoryLock.h"
#include "toolkit/vre/bqCommandLine.h"

namespace {

namespace fs = std::filesystem;
using halvane::BackgroundTasks;

// Runs before the first test of the program: the code under test belongs to the main thread and
// writes to the log, so the thread is marked and the log modules are set up first.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
  }
};
// The initialiser of this constant does the registration, before main starts the tests. The test
// framework takes ownership of the environment and deletes it.
const auto* const kLogging = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

// Gives each test a scratch directory and the default stale age. The variable is cleared before
// the test, against a value inherited from the shell, and after it, against one the test has set.
class BackgroundTasksTest : public halvane::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    unsetenv("HLV_BACKGROUNDTASKS_PURGE_STALE_PROFILES");
  }
  void TearDown() override {
    unsetenv("HLV_BACKGROUNDTASKS_PURGE_STALE_PROFILES");
    ScratchDirTest::TearDown();
  }
  // A profile directory whose last change lies aAgeSeconds back.
  void MakeProfile(const std::string& aName, int aAgeSeconds) {
    const std::string path = Root() + "/" + aName;
    fs::create_directories(path);
    // The time is set last, because creating the directory stamps it with the present.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(aAgeSeconds));
  }
  int Count(const std::string& aPrefix) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(Root())) {
      // A match at position 0 is the only one rfind may find here, which makes this a test for the
      // prefix.
      if (entry.path().filename().string().rfind(aPrefix, 0) == 0) ++count;
    }
    return count;
  }
  // Purges for one install hash and one task. The prefix has no trailing dot, while the profiles
  // made by the tests add a dot and a suffix.
  bqresult Purge() {
    return BackgroundTasks::RemoveStaleEphemeralProfileDirectories(
        halvane::testing::FileFor(Root()), bqCString("OrlestBackgroundTask-AB-task"));
  }
};

// Follows one ephemeral task from its name through the prefix and the directory to the shutdown,
// after checking how names are classed.
TEST_F(BackgroundTasksTest, TaskClassesAndTheProfilePrefix) {
  for (const char* name : {"backgroundupdate", "defwatch", "message", "not_ephemeral_profile"}) {
    EXPECT_FALSE(BackgroundTasks::IsEphemeralTaskName(bqCString(name))) << name;
  }
  // "Message" differs from "message" above only in case and is ephemeral, so names are compared
  // with case. The empty name falls into the ephemeral class like any name that is not listed.
  for (const char* name : {"removeDirectory", "test-exit", "Message", ""}) {
    EXPECT_TRUE(BackgroundTasks::IsEphemeralTaskName(bqCString(name))) << name;
  }
  EXPECT_TRUE(BackgroundTasks::IsUpdatingTask(bqCString("backgroundupdate")));
  EXPECT_TRUE(BackgroundTasks::IsUpdatingTask(bqCString("shouldprocessupdates")));
  EXPECT_FALSE(BackgroundTasks::IsUpdatingTask(bqCString("message")));

  // The prefix contains the task name, so the singleton must exist with a task before the prefix
  // is asked for.
  BackgroundTasks::Init(bqCString("removeDirectory"));
  EXPECT_EQ(halvane::testing::Narrow(BackgroundTasks::ProfileDirectoryPrefix(bqCString("12AB"))),
            "OrlestBackgroundTask-12AB-removeDirectory");
  // One throw-away directory per process, purged of nothing younger than a minute.
  MakeProfile("OrlestBackgroundTask-12AB-removeDirectory.fresh", 0);
  // Both calls pass the same root and prefix; the second has to return the directory of the first
  // instead of making another.
  bqCOMPtr<bqIFile> first, second;
  ASSERT_EQ(BackgroundTasks::CreateEphemeralProfileDirectory(
                halvane::testing::FileFor(Root()),
                bqCString("OrlestBackgroundTask-12AB-removeDirectory"), getter_AddRefs(first)),
            BQ_OK);
  ASSERT_EQ(BackgroundTasks::CreateEphemeralProfileDirectory(
                halvane::testing::FileFor(Root()),
                bqCString("OrlestBackgroundTask-12AB-removeDirectory"), getter_AddRefs(second)),
            BQ_OK);
  bool same = false;
  EXPECT_EQ(first->Equals(second, &same), BQ_OK);
  EXPECT_TRUE(same);
  // The fresh profile made by hand and the one of this process; a second creation would have made
  // it three.
  EXPECT_EQ(Count("OrlestBackgroundTask-12AB-removeDirectory"), 2);
  // Shutdown removes it, and only it.
  BackgroundTasks::Shutdown();
  EXPECT_EQ(Count("OrlestBackgroundTask-12AB-removeDirectory"), 1);
}

TEST_F(BackgroundTasksTest, StaleProfilesArePurgedFiveAtATime) {
  // Seven profiles an hour old are two more than one purge may remove, so the limit of five shows.
  for (int i = 0; i < 7; ++i)
    MakeProfile("OrlestBackgroundTask-AB-task." + std::to_string(i), 3600);
  MakeProfile("OrlestBackgroundTask-AB-task.young", 0);
  // Old enough to be purged, but it belongs to another task of the same install, so only the
  // prefix protects it.
  MakeProfile("OrlestBackgroundTask-AB-other.old", 3600);
  MakeProfile("unrelated", 3600);
  EXPECT_EQ(Purge(), BQ_OK);
  EXPECT_EQ(Count("OrlestBackgroundTask-AB-task."), 3);  // two of the seven and the young one
  EXPECT_TRUE(fs::exists(Root() + "/OrlestBackgroundTask-AB-task.young"));
  EXPECT_TRUE(fs::exists(Root() + "/OrlestBackgroundTask-AB-other.old"));
  EXPECT_TRUE(fs::exists(Root() + "/unrelated"));
}

// The lock plays the part of a running instance. The free profile next to it shows that the purge
// did run and passed over only the held one.
TEST_F(BackgroundTasksTest, AHeldProfileStays) {
  MakeProfile("OrlestBackgroundTask-AB-task.held", 3600);
  MakeProfile("OrlestBackgroundTask-AB-task.free", 3600);
  // Must stay locked across the purge, so it is declared in the test's own scope and unlocked only
  // after the checks.
  halvane::ProfileDirectoryLock lock;
  ASSERT_EQ(
      lock.Lock(halvane::testing::FileFor(Root() + "/OrlestBackgroundTask-AB-task.held"), nullptr),
      BQ_OK);
  EXPECT_EQ(Purge(), BQ_OK);
  EXPECT_TRUE(fs::exists(Root() + "/OrlestBackgroundTask-AB-task.held"));
  EXPECT_FALSE(fs::exists(Root() + "/OrlestBackgroundTask-AB-task.free"));
  EXPECT_EQ(lock.Unlock(), BQ_OK);
}

TEST_F(BackgroundTasksTest, TheEnvironmentSetsTheStaleAge) {
  struct Case {
    const char* mValue;
    int mLeftOfThree;  // three profiles: 0 s, 30 s and 120 s old
  };
  // The ages keep well clear of the limits, so a slow run does not change a result: with the
  // default of 60 s the profiles of 0 s and 30 s stay and the one of 120 s goes, which leaves two.
  // Three profiles are also fewer than the five a purge may remove, so the cap plays no part.
  const Case kCases[] = {
      {"0", 0},       // every one is stale
      {"never", 3},   // nothing is purged
      {"always", 0},  // regardless of age
      {"-1", 2},      // the default minute, with a warning
      {"soon", 2},    // likewise
      {"", 2},        // empty: the default
      {"100000", 2},  // 100 s: only the oldest
      {"200000", 3},  // 200 s: none
  };
  for (const Case& c : kCases) {
    // Each round starts from an empty directory, because the purge before it has removed some
    // profiles and the others have aged.
    fs::remove_all(Root());
    fs::create_directories(Root());
    MakeProfile("OrlestBackgroundTask-AB-task.now", 0);
    MakeProfile("OrlestBackgroundTask-AB-task.half", 30);
    MakeProfile("OrlestBackgroundTask-AB-task.old", 120);
    // The last argument lets the value replace that of the round before; TearDown clears the final
    // one.
    setenv("HLV_BACKGROUNDTASKS_PURGE_STALE_PROFILES", c.mValue, 1);
    EXPECT_EQ(Purge(), BQ_OK) << c.mValue;
    EXPECT_EQ(Count("OrlestBackgroundTask-AB-task."), c.mLeftOfThree) << '"' << c.mValue << '"';
  }
}

// Uses the object only through its interface, with no Init before, so the singleton starts without
// a task and gets its name from the override.
TEST_F(BackgroundTasksTest, TheServiceFaceWidensAndNarrowsTheName) {
  // GetSingleton returns a reference that the caller owns; dont_AddRef takes it over without
  // counting it a second time.
  bqCOMPtr<bqISupports> service =
      bqCOMPtr<bqISupports>::dont_AddRef(BackgroundTasks::GetSingleton());
  bqCOMPtr<bqIBackgroundTasks> tasks;
  ASSERT_EQ(service->QueryInterface(bqIBackgroundTasks::kIID,
                                    reinterpret_cast<void**>(getter_AddRefs(tasks))),
            BQ_OK);
  // Starts as true so that the check below proves the call wrote false.
  bool mode = true;
  bqString name;
  EXPECT_EQ(tasks->GetIsBackgroundTaskMode(&mode), BQ_OK);
  EXPECT_FALSE(mode);
  EXPECT_EQ(tasks->GetBackgroundTaskName(name), BQ_OK);
  EXPECT_TRUE(name.IsVoid());

  // Each unit becomes one byte and back (Latin-1), so the name survives the round trip.
  EXPECT_EQ(tasks->OverrideBackgroundTaskNameForTesting(bqString(u"t\u00e2che")), BQ_OK);
  EXPECT_TRUE(BackgroundTasks::InBackgroundTaskMode());
  // The literal is split because "c" is a hexadecimal digit: in one piece the escape would read on
  // past "\xe2". U+00E2 fits in one byte, so the narrowed name holds exactly 0xE2 there.
  EXPECT_EQ(halvane::testing::Narrow(*BackgroundTasks::GetTaskName()),
            "t\xe2"
            "che");
  EXPECT_EQ(tasks->GetBackgroundTaskName(name), BQ_OK);
  EXPECT_TRUE(name.EqualsString(bqString(u"t\u00e2che")));

  // Void and empty are different names: only a void one clears the task.
  bqString cleared;
  cleared.SetVoid(true);
  EXPECT_EQ(tasks->OverrideBackgroundTaskNameForTesting(cleared), BQ_OK);
  EXPECT_FALSE(BackgroundTasks::InBackgroundTaskMode());
  // The test's references go first, so that Shutdown is left with the singleton's own.
  tasks = nullptr;
  service = nullptr;
  BackgroundTasks::Shutdown();
}

// The statement runs in a child process, so neither the singleton it makes nor the stop reaches
// the other tests. Release gives back only the caller's reference; the singleton itself stays, and
// that is what Init objects to.
TEST(BackgroundTasksDeathTest, InitAfterTheServiceWasMadeStops) {
  EXPECT_DEATH(
      {
        BackgroundTasks::GetSingleton()->Release();
        BackgroundTasks::Init(bqCString("message"));
      },
      "BackgroundTasks singleton already initialized");
}

// The test framework runs suites whose names end in "DeathTest" ahead of the others, so the
// component model of the suite further down has not been started yet and there is no manager to
// find.
TEST(BackgroundTasksDeathTest, ATaskWithoutAManagerStops) {
  EXPECT_DEATH(
      {
        BackgroundTasks::Init(bqCString("removeDirectory"));
        (void)BackgroundTasks::RunBackgroundTask(nullptr);
      },
      "Could not get background tasks manager service");
}

// A manager that records the tasks it is asked to run.
class RecordingManager final : public bqIBackgroundTasksManager, public bqIFactory {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Handle(bqICommandLine*) override { return BQ_OK; }
  bqresult GetHelpInfo(bqACString& aHelp) override {
    aHelp.Truncate();
    return BQ_OK;
  }
  bqresult RunBackgroundTaskNamed(const bqAString& aTaskName,
                                  bqICommandLine* aCommandLine) override {
    // Copies the text with its length, since the string passed in need not outlive the call.
    mNames.emplace_back(aTaskName.get(), aTaskName.Length());
    mCommandLine = aCommandLine;
    return BQ_OK;
  }
  // Serves as its own factory and hands out this very object, so the test can read what was
  // recorded through the pointer it already holds.
  bqresult CreateInstance(const bqIID& aIID, void** aResult) override {
    return static_cast<bqIBackgroundTasksManager*>(this)->QueryInterface(aIID, aResult);
  }
  std::vector<std::u16string> mNames;
  bqCOMPtr<bqICommandLine> mCommandLine;

 private:
  ~RecordingManager() = default;
};
BQ_IMPL_ISUPPORTS(RecordingManager, bqIBackgroundTasksManager, bqICommandLineHandler, bqIFactory)

// One component model for the suite: the preference service starts once per process.
class BackgroundTasksKelcomTest : public BackgroundTasksTest {
 protected:
  // Runs once for the whole suite, not for each test, so services and registered factories carry
  // over from one test to the next.
  static void SetUpTestSuite() {
    ASSERT_EQ(BQ_InitKelcom(nullptr, halvane::testing::FileFor(::testing::TempDir()), nullptr),
              BQ_OK);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
    halvane::detail::ResetKelcomForTesting();
  }
};

// Covers the hand-over from RunBackgroundTask to the manager: nothing happens during the call,
// then the name and the command line arrive together.
TEST_F(BackgroundTasksKelcomTest, TheManagerRunsTheTaskOnALaterTurn) {
  RefPtr<RecordingManager> manager = new RecordingManager();
  const bqCID cid = {0x1d7e42a0, 0x5b3c, 0x4f18, {0x9a, 0x61, 0x0c, 0x2e, 0x83, 0xd7, 0x45, 0xb9}};
  // Has to come before RunBackgroundTask, which stops the process when it finds no manager under
  // this contract.
  ASSERT_EQ(bqComponentManager::gComponentManager->RegisterFactory(
                cid, nullptr, "@halvane/backgroundtasksmanager;1", manager),
            BQ_OK);
  const char* const argv[] = {"orlest", "--backgroundtask", "some-task"};
  RefPtr<bqCommandLine> commandLine = new bqCommandLine();
  ASSERT_EQ(commandLine->Init(3, argv, nullptr, bqICommandLine::STATE_INITIAL_LAUNCH), BQ_OK);

  BackgroundTasks::Init(bqCString("some-task"));
  ASSERT_EQ(BackgroundTasks::RunBackgroundTask(commandLine), BQ_OK);
  EXPECT_TRUE(manager->mNames.empty());  // not before the event loop turns
  // Turns the event loop until the name has been recorded, which takes at least the 100 ms of the
  // hand-over's delay.
  ASSERT_TRUE(halvane::SpinEventLoopUntil("task", [&] { return !manager->mNames.empty(); }));
  EXPECT_EQ(manager->mNames, std::vector<std::u16string>{u"some-task"});
  // Compares through the same interface type, so equal pointers mean that the very object was
  // passed on and not a copy.
  EXPECT_EQ(manager->mCommandLine.get(), static_cast<bqICommandLine*>(commandLine.get()));
  BackgroundTasks::Shutdown();
  // Without a task there is nothing to hand over.
  BackgroundTasks::Init(std::nullopt);
  // Init without a name still makes a singleton, which is why another Shutdown follows.
  EXPECT_EQ(BackgroundTasks::RunBackgroundTask(commandLine), BQ_ERROR_NOT_AVAILABLE);
  BackgroundTasks::Shutdown();
  // Lets go of the command line here, so that its life does not depend on how long the registry
  // keeps the factory.
  manager->mCommandLine = nullptr;
}

// The name given to Init comes back through the service, which shows that the registry returns the
// existing singleton and not a second object.
TEST_F(BackgroundTasksKelcomTest, TheRegistryHandsOutTheSingletonAndTheRunner) {
  BackgroundTasks::Init(bqCString("backgroundupdate"));
  bqCOMPtr<bqIBackgroundTasks> tasks;
  ASSERT_EQ(CallGetService("@halvane/backgroundtasks;1", getter_AddRefs(tasks)), BQ_OK);
  bqString name;
  EXPECT_EQ(tasks->GetBackgroundTaskName(name), BQ_OK);
  EXPECT_TRUE(name.EqualsString(bqString(u"backgroundupdate")));
  bqCOMPtr<bqIBackgroundTasksRunner> runner;
  EXPECT_EQ(CallGetService("@halvane/backgroundtasksrunner;1", getter_AddRefs(runner)), BQ_OK);
  EXPECT_TRUE(runner);
  // Released before Shutdown, so that no reference of the test outlives the singleton's own.
  tasks = nullptr;
  BackgroundTasks::Shutdown();
}

TEST_F(BackgroundTasksKelcomTest, RemoveDirectoryArguments) {
  using halvane::BackgroundTasksRunner;
  struct Case {
    const char* mWhat;
    int32_t mSleepMs;
    bool mUpload;
    int32_t mPort;
    const char* mMetricsId;
    std::vector<std::string> mTail;  // after the four fixed arguments
  };
  // The preference service is fetched and held before the first preference is set below.
  bqCOMPtr<bqISupports> prefs;
  ASSERT_EQ(CallGetServiceByContractID("@halvane/preferences-service;1", bqISupports::kIID,
                                       reinterpret_cast<void**>(getter_AddRefs(prefs))),
            BQ_OK);
  // The cases without metrics arguments each fail one condition only: upload off, an empty id, or
  // port -1. The case with both options also fixes their order, the sleep before the metrics id.
  const Case kCases[] = {
      {"nothing extra", 0, false, 0, "HttpCache", {}},
      {"test sleep", 250, false, 0, "HttpCache", {"--test-sleep", "250"}},
      {"sleep before metrics",
       250,
       true,
       0,
       "HttpCache",
       {"--test-sleep", "250", "--metrics-id", "HttpCache"}},
      {"empty metrics id", 0, true, 0, "", {}},
      {"port -1 means no metrics", 0, true, -1, "HttpCache", {}},
  };
  // Sets all three preferences in each round, so no value is left over from the case before.
  for (const Case& c : kCases) {
    ASSERT_EQ(Preferences::SetIntValue("toolkit.background_tasks.remove_directory.testing.sleep_ms",
                                       c.mSleepMs),
              BQ_OK);
    ASSERT_EQ(Preferences::SetBoolValue("datareporting.healthreport.uploadEnabled", c.mUpload),
              BQ_OK);
    ASSERT_EQ(Preferences::SetIntValue("telemetry.murkel.test.localhost_port", c.mPort), BQ_OK);
    const bqTArray<bqCString> args = BackgroundTasksRunner::RemoveDirectoryArguments(
        bqCString("C:\\cache"), bqCString("cache2"), bqCString("10"), bqCString(".tmp"),
        bqCString(c.mMetricsId));
    std::vector<std::string> got;
    for (uint32_t i = 0; i < args.Length(); ++i) got.push_back(halvane::testing::Narrow(args[i]));
    std::vector<std::string> want = {"C:\\cache", "cache2", "10", ".tmp"};
    // Whole lists are compared, so a wrong order or an extra argument fails as surely as a missing
    // one.
    want.insert(want.end(), c.mTail.begin(), c.mTail.end());
    EXPECT_EQ(got, want) << c.mWhat;
  }
}

TEST(BackgroundTasksRunnerTest, TheDetachedCommandLineNamesTheTaskFirst) {
  bqTArray<bqCString> args;
  // One argument for each difficulty: a space, which needs quotes; an empty text, which would
  // vanish without them and shift the arguments after it; and UTF-8 beyond ASCII.
  args.AppendElement(bqCString("C:\\My Cache"));
  args.AppendElement(bqCString(""));
  args.AppendElement(bqCString("caf\xc3\xa9"));
  bqString line;
  ASSERT_EQ(
      halvane::BackgroundTasksRunner::DetachedCommandLine(
          bqCString("C:\\Program Files\\orlest.exe"), bqCString("removeDirectory"), args, line),
      BQ_OK);
  // The two paths with spaces are quoted and the plain words are not. The bytes C3 A9 come out as
  // the single unit U+00E9, which shows that the arguments are decoded as UTF-8.
  EXPECT_EQ(std::u16string(line.get(), line.Length()),
            u"\"C:\\Program Files\\orlest.exe\" --backgroundtask removeDirectory "
            u"\"C:\\My Cache\" \"\" caf\u00e9");
}

}  // namespace
