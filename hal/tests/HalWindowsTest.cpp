// The Windows back ends over the Windows layer's fixtures: battery readings and the watcher
// window, process priorities, orientation locks, the acceleration sensor, CPU core classes and
// the features without a source.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "hal/HalImpl.h"
#include "hal/HalNeighbours.h"
#include "hal/tests/HalTestSupport.h"
#include "hal/windows/WindowsScreenOrientation.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32.h"
#include "platform/win/posix/ProcShared.h"
#include "platform/win/user32.h"

namespace hal_impl::detail {
// Runs the Windows back ends against fixture directories that stand in for hardware, and compares
// their answers with known values. A test points the platform layer at a power or CPU directory,
// replaces a hook, injects a fault or records calls, then asks either hal_impl directly or the hal
// functions, which add observers and a kept CPU answer. Priority tests act on a forked child, so
// the test process keeps its own priority. Much of this state is process-wide, which is why the
// fixtures reset it after each test.
bool ProcessPriorityInitializedForTesting();
void ResetProcessPriorityForTesting();
bool HoldsAccelerometerForTesting();
}  // namespace hal_impl::detail

namespace hal::testing {
namespace {

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

std::string PowerFixture(const char* aName) {
  return std::string(PLATFORM_WIN_TEST_DATA "/power/") + aName;
}

class HalWindowsBattery : public ::testing::Test {
 protected:
  void TearDown() override {
    winpal::ClearInjectedFaults();
    winpal::ResetHostSettings();
  }
};

TEST_F(HalWindowsBattery, ReadingsFromPowerStatus) {
  // A time of -1 seconds stands for unknown, as when the battery discharges without a known rate.
  const struct {
    const char* mFixture;
    bool mCharging;
    double mLevel;
    double mSeconds;
  } cases[] = {
      // No battery: 255 % and an unknown line status count as charging and full.
      {"none", true, 1.0, 0},
      {"discharging-no-rate", false, 0.03, -1},
      {"discharging", false, 0.5, 9000},
      // Full while charging reads 0 seconds though the full-charge time is known.
      {"charging-full", true, 1.0, 0},
      {"charging-charge", true, 0.3, 7200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mFixture);
    winpal::SetPowerSupplyRoot(PowerFixture(c.mFixture));
    BatteryInformation info;
    hal_impl::GetCurrentBatteryInformation(&info);
    EXPECT_EQ(info.charging(), c.mCharging);
    EXPECT_DOUBLE_EQ(info.chargeLevel(), c.mLevel);
    EXPECT_DOUBLE_EQ(info.secondsRemaining(), c.mSeconds);
  }
  // The fixture itself would give 0.5 and discharging, so the expected charging, full and 0
  // seconds can only be the defaults used when the call fails.
  winpal::SetPowerSupplyRoot(PowerFixture("discharging"));
  winpal::InjectFault("GetSystemPowerStatus", ERROR_NOT_SUPPORTED);
  BatteryInformation failed;
  hal_impl::GetCurrentBatteryInformation(&failed);
  EXPECT_TRUE(failed == BatteryInformation(true, 1.0, 0));
}

void WriteValue(const std::filesystem::path& aPath, const std::string& aText) {
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the caller goes on.
  std::ofstream(aPath) << aText << "\n";
}

// A power-supply change reaches the layer's observers through the watcher window.
TEST_F(HalWindowsBattery, WatcherWindowForwardsPowerChanges) {
  char pattern[] = "/tmp/hal-power-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::path root(pattern);
  // The test writes new values into these files, so it works on a copy and leaves the shared
  // fixture alone.
  std::filesystem::copy(PowerFixture("discharging"), root,
                        std::filesystem::copy_options::recursive);
  winpal::SetPowerSupplyRoot(root.string());
  winpal::SetPowerPollInterval(5);

  BatteryRecorder observer;
  AddBatteryObserver(&observer);
  // The first observer brings up the window and both power-setting registrations; removing the
  // last one must take them down again, as checked at the end.
  EXPECT_NE(FindWindowW(u"HalvaneBatteryClass", u"Battery Watcher"), nullptr);
  EXPECT_EQ(GetPowerSettingRegistrationCountForTesting(), 2u);

  WriteValue(root / "BAT0/capacity", "40");
  // Only the latest reading is compared, so readings sent before the new capacity was seen do not
  // end the wait. The empty check comes first because back() needs an element.
  ASSERT_TRUE(PumpMessagesUntil([&] {
    return !observer.mSeen.empty() && observer.mSeen.back().chargeLevel() == 0.4;
  }));
  EXPECT_FALSE(observer.mSeen.back().charging());
  BatteryInformation cached;
  GetCurrentBatteryInformation(&cached);
  EXPECT_DOUBLE_EQ(cached.chargeLevel(), 0.4);

  WriteValue(root / "AC/online", "1");
  ASSERT_TRUE(PumpMessagesUntil([&] { return observer.mSeen.back().charging(); }));

  // The observer goes before the directory does, so the watcher window is gone when its files are
  // deleted.
  RemoveBatteryObserver(&observer);
  EXPECT_EQ(GetPowerSettingRegistrationCountForTesting(), 0u);
  EXPECT_EQ(FindWindowW(u"HalvaneBatteryClass", u"Battery Watcher"), nullptr);
  std::filesystem::remove_all(root);
}

// A child whose priority the tests may change.
class HalWindowsPriority : public ::testing::Test {
 protected:
  void SetUp() override {
    hal_impl::detail::ResetProcessPriorityForTesting();
    mChild = fork();
    if (mChild == 0) {
      // The child must never return into the test runner. pause() comes back after a handled
      // signal, hence the loop; SIGKILL from TearDown ends it.
      for (;;) pause();
    }
    ASSERT_GT(mChild, 0);
  }
  void TearDown() override {
    StaticPrefMirrors::gStaticMirror_dom_ipc_processPriorityManager_backgroundUsesEcoQoS = false;
    hal_impl::detail::ResetProcessPriorityForTesting();
    kill(mChild, SIGKILL);
    waitpid(mChild, nullptr, 0);
  }
  DWORD ClassOfChild() {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, DWORD(mChild));
    DWORD priorityClass = GetPriorityClass(process);
    CloseHandle(process);
    return priorityClass;
  }
  pid_t mChild = -1;
};

bool MayRaisePriority() {
  struct rlimit limit;
  if (geteuid() == 0) return true;
  // On Linux a process may lower nice values down to 20 minus the RLIMIT_NICE soft limit, so 20 is
  // the least that allows a return to nice 0. Root needs no such limit.
  return getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur >= 20;
}

TEST_F(HalWindowsPriority, BackgroundThenForeground) {
  // With this preference on, the background change also triggers the throttling lookup, which the
  // initialised flag below records.
  StaticPrefMirrors::gStaticMirror_dom_ipc_processPriorityManager_backgroundUsesEcoQoS = true;
  HalLogCapture log;
  const int pid = mChild;
  SetProcessPriority(pid, PROCESS_PRIORITY_BACKGROUND);
  EXPECT_EQ(ClassOfChild(), static_cast<DWORD>(IDLE_PRIORITY_CLASS));
  EXPECT_TRUE(hal_impl::detail::ProcessPriorityInitializedForTesting());
  SetProcessPriority(pid, PROCESS_PRIORITY_FOREGROUND);
  // Taking a process back up needs the privilege a restricted account lacks.
  const bool raised = MayRaisePriority();
  EXPECT_EQ(ClassOfChild(), raised ? static_cast<DWORD>(NORMAL_PRIORITY_CLASS)
                                   : static_cast<DWORD>(IDLE_PRIORITY_CLASS));

  const std::string text = log.Text();
  const std::string id = std::to_string(pid);
  EXPECT_NE(text.find("WindowsProcessPriority - SetProcessPriority(" + id + ", BACKGROUND)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("WindowsProcessPriority - priority set to 0 for pid " + id),
            std::string::npos);
  EXPECT_NE(text.find("WindowsProcessPriority - SetProcessPriority(" + id + ", FOREGROUND)"),
            std::string::npos);
  // The success line is logged only if the change went through, so its presence has to equal the
  // privilege.
  EXPECT_EQ(text.find("WindowsProcessPriority - priority set to 4 for pid " + id) !=
                std::string::npos,
            raised);
  // "SetProcessInformation" is absent from "Kernel32.dll" here: no throttling is asked for.
  EXPECT_EQ(text.find("SetProcessInformation("), std::string::npos);
}

TEST_F(HalWindowsPriority, ParentProcessFirstDoesNotLookUpThrottling) {
  StaticPrefMirrors::gStaticMirror_dom_ipc_processPriorityManager_backgroundUsesEcoQoS = true;
  // The lookup is put off until needed. A parent-process priority with the preference on does not
  // cause it, nor does a background one with it off; the perceivable background with it on does.
  SetProcessPriority(mChild, PROCESS_PRIORITY_PARENT_PROCESS);
  EXPECT_FALSE(hal_impl::detail::ProcessPriorityInitializedForTesting());
  StaticPrefMirrors::gStaticMirror_dom_ipc_processPriorityManager_backgroundUsesEcoQoS = false;
  SetProcessPriority(mChild, PROCESS_PRIORITY_BACKGROUND);
  EXPECT_FALSE(hal_impl::detail::ProcessPriorityInitializedForTesting());
  StaticPrefMirrors::gStaticMirror_dom_ipc_processPriorityManager_backgroundUsesEcoQoS = true;
  SetProcessPriority(mChild, PROCESS_PRIORITY_BACKGROUND_PERCEIVABLE);
  EXPECT_TRUE(hal_impl::detail::ProcessPriorityInitializedForTesting());
}

TEST_F(HalWindowsPriority, UnknownProcessStopsQuietly) {
  HalLogCapture log;
  // The number is above the largest pid limit Linux allows, 4194304, so no such process can exist.
  SetProcessPriority(0x7FFFFFF0, PROCESS_PRIORITY_BACKGROUND);
  EXPECT_EQ(log.Text().find("priority set"), std::string::npos);
}

TEST(HalWindowsOrientation, LockRejectsWithoutAutoRotation) {
  // Await receives the promise's answer through this thread's event loop, so the scope has to be
  // in place before the first lock request.
  MainThreadScope main;
  ASSERT_TRUE(main.Ok());
  for (uint32_t orientation : {1u, 5u, 16u}) {
    PromiseOutcome outcome = Await(LockScreenOrientation(orientation));
    EXPECT_TRUE(outcome.mSettled);
    EXPECT_FALSE(outcome.mResolved);
    EXPECT_EQ(outcome.mRejection, BQ_ERROR_DOM_NOT_SUPPORTED_ERR);
  }
  UnlockScreenOrientation();  // nothing was resolved, so nothing to call
}

uint32_t sScreenType = 4;
uint32_t ScreenType() { return sScreenType; }

TEST(HalWindowsOrientation, PreferenceMapping) {
  HalNeighbourHooks hooks = GetHalNeighbourHooks();
  hooks.primaryScreenOrientationType = ScreenType;
  halvane::AutoSeamOverride guard(HalNeighbourSeam(), hooks);
  // Single bits map 1 to 2, 2 to 8, 4 to 1 and 8 to 4, and a mix is the union: 5 is 1 and 4, so 2
  // and 1 give 3. The value 16 goes by the screen's own type instead: type 4 gives 1 and type 1
  // gives 2, as if asked for directly.
  const struct {
    uint32_t mOrientation;
    uint32_t mScreenType;
    DWORD mPreference;
  } cases[] = {
      {1, 4, 2},  {2, 4, 8},  {4, 4, 1},  {8, 4, 4},   {5, 4, 3},
      {15, 4, 15}, {0, 4, 0}, {16, 4, 1}, {16, 1, 2},
  };
  for (const auto& c : cases) {
    sScreenType = c.mScreenType;
    EXPECT_EQ(hal_impl::OrientationPreferenceFor(c.mOrientation), c.mPreference)
        << c.mOrientation << " on screen type " << c.mScreenType;
  }
}

size_t CountCalls(const std::vector<std::string>& aCalls, const char* aName) {
  size_t count = 0;
  for (const std::string& call : aCalls) count += call == aName;
  return count;
}

// The Sensor API class is not registered here: the acceleration sensor holds nothing.
TEST(HalWindowsSensor, OnlyAccelerationAsksTheSensorApi) {
  winpal::StartRecordingCalls();
  hal_impl::EnableSensorNotifications(SensorType::SENSOR_PROXIMITY);
  EXPECT_EQ(CountCalls(winpal::StopRecordingCalls(), "CoCreateInstance"), 0u);
  winpal::StartRecordingCalls();
  hal_impl::EnableSensorNotifications(SensorType::SENSOR_ACCELERATION);
  EXPECT_EQ(CountCalls(winpal::StopRecordingCalls(), "CoCreateInstance"), 1u);
  // The class was asked for once but could not be created, so nothing is held, and the disable
  // that follows runs in that state.
  EXPECT_FALSE(hal_impl::detail::HoldsAccelerometerForTesting());
  hal_impl::DisableSensorNotifications(SensorType::SENSOR_ACCELERATION);
}

class HalWindowsCpuClasses : public ::testing::Test {
 protected:
  void TearDown() override { winpal::proc::SetSysfsCpuRootForTesting(""); }
};

TEST_F(HalWindowsCpuClasses, ClassesFromCpuSets) {
  // In a mask, bit n is core n: the big mask 0b000011 of the last row holds cores 0 and 1, and the
  // other two masks share cores 2 to 5. With 40 cores the total stays 40 while the mask stops at
  // core 31.
  const struct {
    const char* mFixture;
    CpuCoreClasses mClasses;
  } cases[] = {
      // One class: every core is big, up to 32 of them.
      {"/cpu-uniform-40", {40, 0, 0, 0xFFFFFFFFull}},
      {"/cpu-2core-smt", {4, 0b1100, 0, 0b0011}},
      {"/cpu-capacity", {6, 0b111000, 0b000100, 0b000011}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mFixture);
    winpal::proc::SetSysfsCpuRootForTesting(std::string(PLATFORM_WIN_TEST_DATA) + c.mFixture);
    // Calls the back end, which follows the root set for each row; the hal function would keep its
    // first answer.
    std::optional<CpuCoreClasses> classes = hal_impl::GetCpuCoreClasses();
    ASSERT_TRUE(classes.has_value());
    EXPECT_EQ(classes->mTotalNumCores, c.mClasses.mTotalNumCores);
    EXPECT_EQ(classes->mLittle, c.mClasses.mLittle);
    EXPECT_EQ(classes->mMedium, c.mClasses.mMedium);
    EXPECT_EQ(classes->mBig, c.mClasses.mBig);
  }
}

// The one hook called off the main thread: every thread gets the one computed answer.
TEST_F(HalWindowsCpuClasses, ComputedOnceForAllThreads) {
  winpal::proc::SetSysfsCpuRootForTesting(std::string(PLATFORM_WIN_TEST_DATA) + "/cpu-capacity");
  std::optional<CpuCoreClasses> answers[4];
  std::vector<std::thread> threads;
  // Each thread writes its own array element, so no lock is needed, and the joins come before the
  // answers are read.
  for (auto& answer : answers) threads.emplace_back([&answer] { answer = GetCpuCoreClasses(); });
  for (std::thread& thread : threads) thread.join();
  // The new root describes 4 cores, so the 6 found below can only be the answer kept from before.
  winpal::proc::SetSysfsCpuRootForTesting(std::string(PLATFORM_WIN_TEST_DATA) + "/cpu-2core-smt");
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(*answer == *answers[0]);
  }
  EXPECT_TRUE(GetCpuCoreClasses() == answers[0]);
  EXPECT_EQ(answers[0]->mTotalNumCores, 6u);
}

TEST(HalWindowsNoSource, VibrationAndNetworkAnswerFixedValues) {
  // Starts with values that differ from the expected ones in each field, so an untouched record
  // would fail.
  NetworkInformation info(true, 1, 7);
  hal_impl::GetCurrentNetworkInformation(&info);
  EXPECT_TRUE(info == NetworkInformation(false, 5, 0));
  // These calls have no result to check; the test is that they return.
  hal_impl::EnableNetworkNotifications();
  hal_impl::DisableNetworkNotifications();
  hal_impl::Vibrate({100, 50}, WindowIdChain(std::vector<uint64_t>{1, 2}, nullptr));
  hal_impl::CancelVibrate(WindowIdChain(nullptr));
  EXPECT_TRUE(OpenThreadPerformanceHint({}, 1000) == std::nullopt);
}

}  // namespace
}  // namespace hal::testing
