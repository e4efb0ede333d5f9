// Mirrors across threads: always mirrors read on workers while the main thread changes them,
// and the first once read from two workers at once, which loads once through the main thread.
#include <atomic>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"

namespace {

using halvane::testing::TestThread;

class MirrorThreadsTest : public halvane::testing::ThreadSystemTest {
 protected:
  void SetUp() override {
    ThreadSystemTest::SetUp();
    static bool sLoggingReady = [] {
      halvane::LogModuleManager::Init(0, nullptr);
      return true;
    }();
    (void)sLoggingReady;
    Preferences::ResetForTesting();
    StaticPrefMirrors::ResetForTesting();
    ASSERT_TRUE(Preferences::InitStaticMembers());
    StaticPrefMirrors::InitDefaults();
    StaticPrefMirrors::RegisterAlwaysMirrors();
  }
  void TearDown() override {
    Preferences::ResetForTesting();
    StaticPrefMirrors::ResetForTesting();
    ThreadSystemTest::TearDown();
  }
};

TEST_F(MirrorThreadsTest, WorkersReadAlwaysMirrorsWhileTheMainThreadChangesThem) {
  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0};
  auto reader = [&] {
    while (!stop.load()) {
      const int32_t size = StaticPrefMirrors::layout_css_vestry_work_unit_size();
      if (size != 16 && size != 64) {
        ++badReads;
      }
      (void)StaticPrefMirrors::apz_max_zoom();
      (void)StaticPrefMirrors::dom_quotaManager_testing();
      (void)StaticPrefMirrors::accessibility_monoaudio_enable();
      bqCString text;
      StaticPrefMirrors::network_generic_ntlm_auth_workstation(text);
    }
  };
  TestThread a(reader);
  TestThread b(reader);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(Preferences::SetIntValue("layout.css.vestry-work-unit-size", i % 2 ? 64 : 16), BQ_OK);
    ASSERT_EQ(
        Preferences::SetCStringValue("apz.max_zoom", bqDependentCString(i % 2 ? "2.0" : "3.0")),
        BQ_OK);
    ASSERT_EQ(Preferences::SetBoolValue("dom.quotaManager.testing", i % 2), BQ_OK);
    ASSERT_EQ(Preferences::SetBoolValue("accessibility.monoaudio.enable", i % 2), BQ_OK);
    ASSERT_EQ(Preferences::SetCStringValue("network.generic-ntlm-auth.workstation",
                                           bqDependentCString(i % 2 ? "A" : "BB")),
              BQ_OK);
  }
  stop = true;
  a.Join();
  b.Join();
  EXPECT_EQ(badReads.load(), 0);
}

TEST_F(MirrorThreadsTest, FirstOnceReadsFromTwoWorkersLoadOnceOnTheMainThread) {
  ASSERT_EQ(Preferences::SetIntValue("gfx.device-reset.threshold-ms", 250), BQ_OK);
  std::atomic<int> finished{0};
  std::atomic<int32_t> seen[2] = {0, 0};
  auto worker = [&](int aIndex) {
    seen[aIndex] = StaticPrefMirrors::gfx_device_reset_threshold_ms();
    ++finished;
    // Wakes the main thread's loop so that it sees the count.
    EXPECT_EQ(halvane::DispatchToMainThread(new halvane::testing::FunctionRunnable([] {})), BQ_OK);
  };
  TestThread a([&] { worker(0); });
  TestThread b([&] { worker(1); });
  // The workers wait for the main thread, which runs their loads here.
  EXPECT_TRUE(halvane::SpinEventLoopUntil("once load", [&] { return finished.load() == 2; }));
  a.Join();
  b.Join();
  EXPECT_EQ(seen[0].load(), 250);
  EXPECT_EQ(seen[1].load(), 250);
  EXPECT_EQ(StaticPrefMirrors::sOnceValuesLoaded.load(), 1u);
  // Loaded once: a later change does not reach the frozen value.
  ASSERT_EQ(Preferences::SetIntValue("gfx.device-reset.threshold-ms", 500), BQ_OK);
  EXPECT_EQ(StaticPrefMirrors::gfx_device_reset_threshold_ms(), 250);
}

// Without a main thread to run the load, a worker's once read keeps the table default and a
// later call may still load.
TEST(MirrorThreadsWithoutMainThread, OnceReadOffTheMainThreadLoadsNothing) {
  StaticPrefMirrors::ResetForTesting();
  int32_t seen = 0;
  TestThread worker([&] { seen = StaticPrefMirrors::gfx_device_reset_threshold_ms(); });
  worker.Join();
  EXPECT_EQ(seen, -1);
  EXPECT_EQ(StaticPrefMirrors::sOnceValuesLoaded.load(), 0u);
}

}  // namespace
