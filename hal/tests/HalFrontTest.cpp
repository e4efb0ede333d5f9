// The front of the layer in a process that does the work itself: observer lists and their
// first-in, last-out requests, the battery and network caches, vibration's activity check,
// priority names, and the stop of a content process that asks to set priorities.
#include <gtest/gtest.h>

#include "hal/HalImpl.h"
#include "hal/HalNeighbours.h"
#include "hal/tests/HalTestSupport.h"
#include "kelcom/ds/bqHashPropertyBag.h"
#include "platform/hlvglue/StartupState.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/user32.h"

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

class HalFront : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mMain.Ok());
    InitHal();
  }
  void TearDown() override {
    ShutdownHal();
    winpal::ClearInjectedFaults();
    winpal::ResetHostSettings();
  }
  MainThreadScope mMain;
};

TEST_F(HalFront, FirstBatteryObserverEnablesAndLastDisables) {
  winpal::SetPowerSupplyRoot(PowerFixture("discharging"));
  BatteryRecorder first, second;
  AddBatteryObserver(&first);
  EXPECT_EQ(GetPowerSettingRegistrationCountForTesting(), 2u);
  // The only observer added again asks for the source again, which keeps its registrations.
  AddBatteryObserver(&first);
  EXPECT_EQ(GetPowerSettingRegistrationCountForTesting(), 2u);
  AddBatteryObserver(&second);
  RemoveBatteryObserver(&first);
  EXPECT_EQ(GetPowerSettingRegistrationCountForTesting(), 2u);
  BatteryRecorder stranger;
  RemoveBatteryObserver(&stranger);  // not registered: nothing changes
  EXPECT_EQ(GetPowerSettingRegistrationCountForTesting(), 2u);
  NotifyBatteryChange(BatteryInformation(false, 0.25, 60));
  EXPECT_TRUE(first.mSeen.empty());
  ASSERT_EQ(second.mSeen.size(), 1u);
  RemoveBatteryObserver(&second);
  EXPECT_EQ(GetPowerSettingRegistrationCountForTesting(), 0u);
}

TEST_F(HalFront, BatteryCacheAnswersWhileObserved) {
  winpal::SetPowerSupplyRoot(PowerFixture("discharging"));
  BatteryInformation info;
  GetCurrentBatteryInformation(&info);
  EXPECT_DOUBLE_EQ(info.chargeLevel(), 0.5);
  // Without observers the second query still answers the first reading.
  winpal::SetPowerSupplyRoot(PowerFixture("charging-charge"));
  GetCurrentBatteryInformation(&info);
  EXPECT_DOUBLE_EQ(info.chargeLevel(), 0.5);

  BatteryRecorder observer;
  AddBatteryObserver(&observer);
  NotifyBatteryChange(BatteryInformation(true, 0.75, 30));
  GetCurrentBatteryInformation(&info);
  EXPECT_TRUE(info == BatteryInformation(true, 0.75, 30));
  RemoveBatteryObserver(&observer);
  // The last observer gone, the next query reads the source again.
  GetCurrentBatteryInformation(&info);
  EXPECT_DOUBLE_EQ(info.chargeLevel(), 0.3);
  EXPECT_TRUE(info.charging());
}

TEST_F(HalFront, NetworkCacheFollowsNotifications) {
  NetworkInformation info;
  GetCurrentNetworkInformation(&info);
  EXPECT_TRUE(info == NetworkInformation(false, 5, 0));
  NetworkRecorder observer;
  AddNetworkObserver(&observer);
  NotifyNetworkChange(NetworkInformation(true, 2, 9));
  ASSERT_EQ(observer.mSeen.size(), 1u);
  GetCurrentNetworkInformation(&info);
  EXPECT_TRUE(info == NetworkInformation(true, 2, 9));
  RemoveNetworkObserver(&observer);
  GetCurrentNetworkInformation(&info);
  EXPECT_TRUE(info == NetworkInformation(false, 5, 0));
}

// Observers that remove themselves or others while a broadcast runs.
class RemovingSensorObserver final : public SensorObserver {
 public:
  void Notify(const SensorData&) override {
    ++mCount;
    for (SensorObserver* victim : mRemove) RemoveSensorObserver(mType, victim);
    if (mAdd) AddSensorObserver(mType, mAdd);
  }
  SensorType mType = SensorType::SENSOR_LIGHT;
  std::vector<SensorObserver*> mRemove;
  SensorObserver* mAdd = nullptr;
  int mCount = 0;
};

TEST_F(HalFront, BroadcastSurvivesRemovalsAndAdditions) {
  RemovingSensorObserver a, b, c, d, late;
  a.mRemove = {&a};       // itself: b must still be visited
  b.mRemove = {&a, &c};   // one already gone and one still ahead
  b.mAdd = &late;         // added during the broadcast: visited too
  const SensorType type = SensorType::SENSOR_LIGHT;
  for (RemovingSensorObserver* observer : {&a, &b, &c, &d}) AddSensorObserver(type, observer);
  SensorData data;
  data.sensor() = type;
  NotifySensorChange(data);
  EXPECT_EQ(a.mCount, 1);
  EXPECT_EQ(b.mCount, 1);
  EXPECT_EQ(c.mCount, 0);
  EXPECT_EQ(d.mCount, 1);
  EXPECT_EQ(late.mCount, 1);
  // Another sensor type's list is separate.
  data.sensor() = SensorType::SENSOR_GYROSCOPE;
  NotifySensorChange(data);
  EXPECT_EQ(d.mCount, 1);
}

size_t CountCalls(const std::vector<std::string>& aCalls, const char* aName) {
  size_t count = 0;
  for (const std::string& call : aCalls) count += call == aName;
  return count;
}

TEST_F(HalFront, SensorSourceFollowsFirstAndLastObserver) {
  SensorRecorder first, second;
  winpal::StartRecordingCalls();
  AddSensorObserver(SensorType::SENSOR_ACCELERATION, &first);
  AddSensorObserver(SensorType::SENSOR_ACCELERATION, &second);
  RemoveSensorObserver(SensorType::SENSOR_ACCELERATION, &first);
  RemoveSensorObserver(SensorType::SENSOR_ACCELERATION, &second);
  AddSensorObserver(SensorType::SENSOR_ACCELERATION, &first);
  RemoveSensorObserver(SensorType::SENSOR_ACCELERATION, &first);
  // Each first observer asks the Sensor API once; the class is not registered here.
  EXPECT_EQ(CountCalls(winpal::StopRecordingCalls(), "CoCreateInstance"), 2u);
}

TEST(HalFrontNames, ProcessPriorityNames) {
  const struct {
    int32_t mPriority;
    const char* mName;
  } cases[] = {{-1, "UNKNOWN"},     {0, "BACKGROUND"},         {1, "BACKGROUND_PERCEIVABLE"},
               {2, "FOREGROUND_KEYBOARD"}, {3, "PREALLOC"},   {4, "FOREGROUND"},
               {5, "FOREGROUND_HIGH"},     {6, "PARENT_PROCESS"}, {7, "???"},
               {-2, "???"}};
  for (const auto& c : cases) EXPECT_STREQ(ProcessPriorityName(c.mPriority), c.mName);
}

bqISupports* AsWindow(const RefPtr<bqHashPropertyBag>& aBag) {
  return static_cast<bqIWritablePropertyBag*>(aBag.get());
}

bool sVisible = false;
bool WindowVisible(bqISupports*) { return sVisible; }
uint64_t WindowId(bqISupports*) { return 42; }

TEST_F(HalFront, VibrationNeedsAVisibleWindowUnlessForwarded) {
  HalNeighbourHooks hooks = GetHalNeighbourHooks();
  hooks.windowIsVisible = WindowVisible;
  hooks.windowId = WindowId;
  halvane::AutoSeamOverride guard(HalNeighbourSeam(), hooks);
  // Any object stands for the window; the seam answers for it.
  RefPtr<bqHashPropertyBag> window = new bqHashPropertyBag();
  const struct {
    bool mVisible;
    bool mWithWindow;
    std::vector<uint64_t> mForwardedIds;
    bool mDropped;
  } cases[] = {
      {false, true, {}, true},
      {true, false, {}, true},
      {true, true, {}, false},
      {false, false, {7, 8}, false},  // came through IPC: not checked
  };
  for (const auto& c : cases) {
    HalLogCapture log;
    sVisible = c.mVisible;
    bqISupports* target = c.mWithWindow ? AsWindow(window) : nullptr;
    WindowIdChain chain = c.mForwardedIds.empty() ? WindowIdChain(target)
                                                  : WindowIdChain(c.mForwardedIds, target);
    Vibrate({200}, chain);
    EXPECT_EQ(log.Text().find("Vibrate: Window is inactive, dropping vibrate.") !=
                  std::string::npos,
              c.mDropped)
        << c.mVisible << c.mWithWindow << c.mForwardedIds.size();
  }
  WindowIdChain chain(std::vector<uint64_t>{7, 8}, nullptr);
  EXPECT_EQ(chain.Ids(), (std::vector<uint64_t>{7, 8, WindowIdChain::kNoWindow}));
  EXPECT_EQ(WindowIdChain(AsWindow(window)).Ids(), std::vector<uint64_t>{42});
}

using HalFrontDeathTest = HalFront;

TEST_F(HalFrontDeathTest, ContentProcessMayNotSetPriorities) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        halvane::startup::sChildProcessType = 2;
        SetProcessPriority(1, PROCESS_PRIORITY_FOREGROUND);
      },
      "HLV_CRASH\\(Only the main process may set processes' priorities\\.\\)");
}

}  // namespace
}  // namespace hal::testing
