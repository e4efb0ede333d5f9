/*
 * Checks how RefreshPHCState turns prefs, process kind and physical memory into PHC's state,
 * delays and size. The memory size is passed in, so results do not depend on the machine, and they
 * are read back through phc::GetPHCSettings(). Those settings outlive a test, so the fixture saves
 * and restores them.
 */
#include <gtest/gtest.h>

#include "kelcom/lifecycle/PHCSettings.h"
#include "platform/hlvglue/HlvMemory.h"

namespace halvane {
namespace {

constexpr uint64_t kMiB = 1ull << 20;

class PHCSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mSaved = phc::GetPHCSettings();
    // Cleared so that a set flag can only come from the test itself.
    detail::ResetPHCEnabledForTesting();
  }
  void TearDown() override {
    phc::SetPHCProbabilities(mSaved.mAvgDelayFirst, mSaved.mAvgDelayNormal,
                             mSaved.mAvgDelayPageReuse);
    phc::SetPHCSize(mSaved.mSize);
    // The state is restored last, once the saved delays and size are back in place.
    phc::SetPHCState(mSaved.mState);
    detail::ResetPHCEnabledForTesting();
  }
  phc::PHCSettings mSaved;
};

TEST_F(PHCSettingsTest, SwitchedOnOnlyWithEnoughMemoryAndWhenEnabled) {
  struct Case {
    bool mEnabled;
    uint64_t mPhysical;
    // False expects OnlyFree. The last case shows that plenty of memory does not outweigh a
    // disabled pref.
    bool mOn;
  } cases[] = {
      {true, 7999 * kMiB, false},
      // Part of a MiB short of the minimum is a whole MiB short.
      {true, 8000 * kMiB - 1, false},
      {true, 8000 * kMiB, true},
      {false, 64000 * kMiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mPhysical);
    PHCPrefValues prefs;
    prefs.mEnabled = c.mEnabled;
    RefreshPHCState(prefs, false, c.mPhysical);
    EXPECT_EQ(phc::GetPHCSettings().mState, c.mOn ? phc::Enabled : phc::OnlyFree);
  }
  // The third case set the flag; the fourth switched PHC off.
  EXPECT_TRUE(IsPHCEnabledInProcess()) << "switching off again leaves the process flag set";
}

TEST_F(PHCSettingsTest, ProcessKindPicksTheDelaysAndAChangeIsApplied) {
  PHCPrefValues prefs;
  RefreshPHCState(prefs, false, 16000 * kMiB);
  phc::PHCSettings parent = phc::GetPHCSettings();
  EXPECT_EQ(parent.mAvgDelayFirst, 65536);
  EXPECT_EQ(parent.mAvgDelayNormal, 16384);
  EXPECT_EQ(parent.mAvgDelayPageReuse, 262144);
  EXPECT_EQ(parent.mSize, 1152u * 1024);

  // Refreshing without a reset in between shows that new delays replace old ones; both are a
  // quarter of the parent's, as in 65536 / 4 = 16384.
  RefreshPHCState(prefs, true, 16000 * kMiB);
  phc::PHCSettings content = phc::GetPHCSettings();
  EXPECT_EQ(content.mAvgDelayFirst, 16384);
  EXPECT_EQ(content.mAvgDelayNormal, 4096);

  prefs.mSizeKiB = 2048;
  prefs.mMinRamMiB = 32000;
  RefreshPHCState(prefs, false, 16000 * kMiB);
  EXPECT_EQ(phc::GetPHCSettings().mState, phc::OnlyFree) << "the raised minimum is applied";
  prefs.mMinRamMiB = 8000;
  RefreshPHCState(prefs, false, 16000 * kMiB);
  EXPECT_EQ(phc::GetPHCSettings().mSize, 2048u * 1024);
  EXPECT_EQ(phc::GetPHCSettings().mState, phc::Enabled);
}

}  // namespace
}  // namespace halvane
