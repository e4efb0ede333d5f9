// The effective levels, the Win32k state, the child-side start, and what the broker reports when
// the kernel cannot enforce a policy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "security/sandbox/win/src/SandboxBroker.h"
#include "security/sandbox/win/src/SandboxHooks.h"
#include "security/sandbox/win/src/SandboxLevels.h"
#include "security/sandbox/win/src/SandboxSettings.h"
#include "security/sandbox/win/src/tests/SandboxTestSupport.h"
#include "platform/hlvglue/ProcessTypeNames.h"

namespace halvane::test {
namespace {

// Checks how preferences, an environment variable, neighbour hooks and the library's kernel
// features combine into effective sandbox levels, and how the child side starts its sandbox. The
// fixture rebuilds the preference store for each test and takes HLV_DISABLE_CONTENT_SANDBOX out of
// the environment, so a setting of the host cannot change a result. Tests alter some of these
// inputs and then read the level functions; after a change of mLibrary.features they call
// SandboxBroker::Initialize first. The Win32k state and SandboxTarget outlive a test and have to
// be reset.
class SandboxLevelsTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    Preferences::ResetForTesting();
    StaticPrefMirrors::ResetForTesting();
    ASSERT_TRUE(Preferences::InitStaticMembers());
    StaticPrefMirrors::InitDefaults();
    StaticPrefMirrors::RegisterAlwaysMirrors();
    // The value is copied before unsetenv, since the pointer from getenv may not outlive the
    // change.
    if (const char* old = getenv("HLV_DISABLE_CONTENT_SANDBOX")) mOldDisable = old;
    unsetenv("HLV_DISABLE_CONTENT_SANDBOX");
  }
  void TearDown() override {
    if (mOldDisable) setenv("HLV_DISABLE_CONTENT_SANDBOX", mOldDisable->c_str(), 1);
    Preferences::ResetForTesting();
    StaticPrefMirrors::ResetForTesting();
    detail::ResetContentWin32kLockdownStateForTesting();
    SandboxTest::TearDown();
  }

  std::optional<std::string> mOldDisable;
};

// The preference is raised to at least 6 and capped at 7 unless both media preferences are on: 3
// gives 6, 9 with one of them off gives 7, and 9 with both on stays 9.
TEST_F(SandboxLevelsTest, EffectiveContentLevel) {
  struct Row {
    int32_t pref;
    bool mtransport;
    bool wav;
    int32_t effective;
  } const kRows[] = {
      {0, false, true, 6}, {3, false, true, 6}, {7, false, true, 7}, {8, false, true, 7},
      {9, false, true, 7}, {9, true, false, 7}, {9, true, true, 9},  {20, true, true, 20},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(testing::Message() << row.pref << " " << row.mtransport << " " << row.wav);
    ASSERT_EQ(Preferences::SetIntValue("security.sandbox.content.level", row.pref), BQ_OK);
    ASSERT_EQ(Preferences::SetBoolValue("media.peerconnection.mtransport_process", row.mtransport),
              BQ_OK);
    ASSERT_EQ(Preferences::SetBoolValue("media.rdd-wav.enabled", row.wav), BQ_OK);
    EXPECT_EQ(GetEffectiveContentSandboxLevel(), row.effective);
  }
  // The last row left the level at 20, so a 0 here shows that the variable beats the preferences.
  setenv("HLV_DISABLE_CONTENT_SANDBOX", "", 1);
  EXPECT_EQ(GetEffectiveContentSandboxLevel(), 0);
  EXPECT_FALSE(IsContentSandboxEnabled());
  EXPECT_FALSE(SandboxBroker::ShouldSandboxProcessType(PROCESS_TYPE_CONTENT));
}

// Locked down is no simple threshold: 13 and 15 count as locked down, 14 between them does not.
TEST_F(SandboxLevelsTest, Win32kStates) {
  struct Row {
    uint8_t state;
    bool lockedDown;
  } const kRows[] = {{1, false}, {3, false}, {11, true}, {13, true}, {14, false}, {15, true}};
  // The hook lambda captures nothing, so it reaches the current row through a static.
  static uint8_t sState;
  SandboxNeighbourHooks hooks = GetSandboxNeighbourHooks();
  hooks.contentWin32kLockdownState = [] { return sState; };
  AutoSeamOverride guard(SandboxNeighbourSeam(), hooks);
  for (const Row& row : kRows) {
    sState = row.state;
    // Without the reset, the state found for an earlier row could be answered again.
    detail::ResetContentWin32kLockdownStateForTesting();
    EXPECT_EQ(GetContentWin32kLockdownState(), row.state);
    EXPECT_EQ(IsContentWin32kLockedDown(), row.lockedDown) << int(row.state);
  }
  // 5 has no text, and the function stops the process instead of returning. The parentheses are
  // escaped because the expectation is a regular expression.
  EXPECT_DEATH((void)ContentWin32kLockdownStateText(5), "HLV_CRASH\\(Should never reach here\\)");
}

TEST_F(SandboxLevelsTest, ThisHostReportsNoWin32kLockdown) {
  EXPECT_EQ(GetContentWin32kLockdownState(), 3);
  EXPECT_STREQ(ContentWin32kLockdownStateText(GetContentWin32kLockdownState()),
               "Win32k Lockdown disabled -- Operating system not supported");
  SandboxBroker::Initialize(&mLibrary, u"C:\\opt\\app");
  SandboxBroker broker;
  broker.SetSecurityLevelForContentProcess(8, false);
  EXPECT_FALSE(broker.IsWin32kLockdownEnabled());
}

// Takes the place of the real target services: it counts the calls and reports success without
// lowering the test process's own rights.
class CountingTarget final : public sandbox::TargetServices {
 public:
  sandbox::ResultCode LowerToken() override {
    ++lowered;
    return sandbox::SBOX_ALL_OK;
  }
  int lowered = 0;
};

TEST_F(SandboxLevelsTest, StartSandboxWaitsForTargetServicesAndRunsCallbacksOnce) {
  SandboxTarget* target = SandboxTarget::Instance();
  // Instance() is shared by the process, so the services are cleared first; the last line clears
  // them again before the local object they point to is destroyed.
  target->SetTargetServices(nullptr);
  std::vector<int> order;
  target->RegisterSandboxStartCallback([&] { order.push_back(1); });
  target->RegisterSandboxStartCallback([&] { order.push_back(2); });
  // A start without services neither runs nor drops the callbacks: the same two run at the next
  // start, in order of registration.
  target->StartSandbox();
  EXPECT_TRUE(order.empty());

  CountingTarget services;
  target->SetTargetServices(&services);
  target->StartSandbox();
  EXPECT_EQ(services.lowered, 1);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  target->StartSandbox();
  EXPECT_EQ(order.size(), 2u);
  target->SetTargetServices(nullptr);
}

TEST_F(SandboxLevelsTest, AKernelWithoutLandlockRunsEveryTypeUnsandboxedAndSaysSo) {
  // With a preference of 2, the later 0 can only come from the kernel's limits; once Landlock is
  // there the level is 2 again.
  ASSERT_EQ(Preferences::SetIntValue("security.sandbox.gpu.level", 2), BQ_OK);
  static std::vector<std::string> sAnnotations;
  sAnnotations.clear();
  SandboxNeighbourHooks hooks = GetSandboxNeighbourHooks();
  hooks.recordAnnotation = [](const char* aName, const char* aValue) -> bqresult {
    sAnnotations.push_back(std::string(aName) + "=" + aValue);
    return BQ_OK;
  };
  AutoSeamOverride guard(SandboxNeighbourSeam(), hooks);
  // Seccomp alone is not enough. The features have to be set, and the log capture created, before
  // Initialize examines them and logs.
  mLibrary.features = {.landlockAbi = 0, .seccompFilter = true};
  SandboxLogCapture log(LogLevel::Error);
  SandboxBroker::Initialize(&mLibrary, u"C:\\opt\\app");
  EXPECT_EQ(SandboxLogCapture::Count(log.Take(), "Sandbox disabled: this kernel cannot enforce"),
            1u);
  EXPECT_EQ(sAnnotations, (std::vector<std::string>{"ContentSandboxLevel=0", "GpuSandboxLevel=0"}));
  EXPECT_FALSE(SandboxBroker::IsSandboxEnforceable());
  EXPECT_EQ(GetEffectiveContentSandboxLevel(), 0);
  EXPECT_EQ(GetEffectiveGpuSandboxLevel(), 0);
  for (int32_t type : {PROCESS_TYPE_CONTENT, PROCESS_TYPE_GPU, PROCESS_TYPE_RDD,
                       PROCESS_TYPE_SOCKET, PROCESS_TYPE_UTILITY, PROCESS_TYPE_QMPLUGIN}) {
    EXPECT_FALSE(SandboxBroker::ShouldSandboxProcessType(type)) << type;
  }

  // The scriptable settings say the same.
  bqCOMPtr<hlvISandboxSettings> settings;
  ASSERT_EQ(CreateSandboxSettings(BQ_GET_IID(hlvISandboxSettings),
                                  reinterpret_cast<void**>(getter_AddRefs(settings))),
            BQ_OK);
  int32_t level = -1;
  ASSERT_EQ(settings->GetEffectiveContentSandboxLevel(&level), BQ_OK);
  EXPECT_EQ(level, 0);

  // The settings object made earlier is reused: its answer moves from 0 to 6, so it reads the
  // current state and not one kept from its creation.
  mLibrary.features = {.landlockAbi = 2, .seccompFilter = true};
  SandboxBroker::Initialize(&mLibrary, u"C:\\opt\\app");
  ASSERT_EQ(settings->GetEffectiveContentSandboxLevel(&level), BQ_OK);
  EXPECT_EQ(level, 6);
  int32_t state = 0;
  ASSERT_EQ(settings->GetContentWin32kLockdownState(&state), BQ_OK);
  EXPECT_EQ(state, 3);
  bqCString text;
  ASSERT_EQ(settings->GetContentWin32kLockdownStateString(text), BQ_OK);
  EXPECT_STREQ(text.get(), "Win32k Lockdown disabled -- Operating system not supported");
  EXPECT_TRUE(SandboxBroker::IsSandboxEnforceable());
  EXPECT_EQ(GetEffectiveContentSandboxLevel(), 6);
  EXPECT_EQ(GetEffectiveGpuSandboxLevel(), 2);
  EXPECT_TRUE(SandboxBroker::ShouldSandboxProcessType(PROCESS_TYPE_CONTENT));
  EXPECT_TRUE(SandboxBroker::ShouldSandboxProcessType(PROCESS_TYPE_UTILITY, 0));
  // SetSecurityLevelForUtilityProcess refuses kind 4 as well, so the two answers have to change
  // together.
  EXPECT_FALSE(SandboxBroker::ShouldSandboxProcessType(PROCESS_TYPE_UTILITY, 4));
  EXPECT_FALSE(SandboxBroker::ShouldSandboxProcessType(PROCESS_TYPE_VR));
}

}  // namespace
}  // namespace halvane::test
