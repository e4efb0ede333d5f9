/*
 * Builds and takes down the main-thread services the monitor needs around each test, and turns
 * what a listener hears into text that tests can compare. SetUp starts threads, timers and
 * preferences before it makes the monitor; TearDown shuts the monitor down first, runs the events
 * left over and only then stops those services. In between, a test drives the main thread through
 * WaitFor, whose event loop delivers the listener calls.
 */
#include "vazazar/wifi/tests/WifiTestSupport.h"

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "platform/hlvglue/TimeStamp.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::wifi::testing {

namespace {
// Logging is started once for the whole test program, not once per test as in the fixture.
class Environment final : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
// Static initialisation registers the environment before the tests run; googletest takes ownership
// of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const sEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment());
}  // namespace

BQ_IMPL_ISUPPORTS(RecordingListener, bqIWifiListener)

bqresult RecordingListener::OnChange(bqIWifiAccessPoint** aPoints, uint32_t aCount) {
  std::string change;
  for (uint32_t i = 0; i < aCount; ++i) {
    bqCString mac;
    bqCString ssid;
    int32_t signal = 0;
    EXPECT_EQ(BQ_OK, aPoints[i]->GetMac(mac));
    EXPECT_EQ(BQ_OK, aPoints[i]->GetRawSSID(ssid));
    EXPECT_EQ(BQ_OK, aPoints[i]->GetSignal(&signal));
    if (i) change += "|";
    change += std::string(mac.Data(), mac.Length()) + " " +
              std::string(ssid.Data(), ssid.Length()) + " " + std::to_string(signal);
  }
  mChanges.push_back(change);
  // The hook runs after the change is recorded, so a call whose hook unregisters listeners is
  // still counted.
  if (mOnChange) mOnChange();
  return BQ_OK;
}

bqresult RecordingListener::OnError(bqresult aError) {
  mErrors.push_back(aError);
  return BQ_OK;
}

void WifiTest::SetUp() {
  MarkCurrentThreadAsMain();
  ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
  ASSERT_EQ(bqTimerImpl::Startup(), BQ_OK);
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
  ASSERT_TRUE(Preferences::InitStaticMembers());
  StaticPrefMirrors::InitDefaults();
  StaticPrefMirrors::RegisterAlwaysMirrors();
  mMonitor = new bqWifiMonitor();
}

void WifiTest::TearDown() {
  mMonitor->Shutdown();
  // Runs what the shutdown left queued without waiting for more. The limit of 1000 keeps events
  // that queue further events from holding the test up forever.
  for (int i = 0; i < 1000 && ProcessNextEventOn(nullptr, false); ++i) {
  }
  mMonitor = nullptr;
  bqTimerImpl::Shutdown();
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
  bqThreadManager& manager = bqThreadManager::get();
  if (manager.MainThread()) {
    manager.Shutdown();
    manager.FinishMainThread();
    manager.DropMainThread();
  }
  manager.ResetForTesting();
  halvane::detail::UnmarkCurrentThreadAsMain();
}

void WifiTest::WaitFor(const std::function<bool()>& aDone) {
  // What is waited for may change on the monitor thread without any event for the main thread
  // (the polling id, the scanner's call count), so the main thread never blocks in its loop: it
  // runs what is queued and looks again. The deadline only catches a hang.
  const TimeStamp deadline =
      TimeStamp::FromRawTicks(TimeStamp::Now().RawTicks() +
                              uint64_t(BaseTimeDurationPlatformUtils::TicksFromMilliseconds(60000)));
  while (!aDone()) {
    // A failed ASSERT leaves only this function: the failure is recorded, but the calling test
    // goes on with its next statement.
    ASSERT_LT(TimeStamp::Now(), deadline) << "gave up waiting";
    // The thread sleeps only when nothing was queued, so a backlog is worked off without pauses.
    if (!ProcessNextEventOn(nullptr, false)) {
      (void)KT_Sleep(KT_MillisecondsToInterval(1));  // always succeeds
    }
  }
}

}  // namespace halvane::wifi::testing
