#include <gtest/gtest.h>

#include <atomic>

#include "kelcom/threads/ReentrantMonitor.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"

namespace halvane {
namespace {

using testing::TestThread;

TEST(ReentrantMonitorTest, OwnerEntersAgainAndOthersWaitForTheLastExit) {
  ReentrantMonitor monitor("ReentrantMonitorTest");
  std::atomic<bool> entered{false};
  monitor.Enter();
  monitor.Enter();
  TestThread other([&] {
    ReentrantMonitorAutoEnter enter(monitor);
    entered = true;
  });
  monitor.Exit();
  // Still held once: the other thread cannot be inside.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(entered.load());
  }
  monitor.Exit();
  other.Join();
  EXPECT_TRUE(entered.load());
}

TEST(ReentrantMonitorTest, WaitGivesUpEveryLevelUntilNotified) {
  ReentrantMonitor monitor("ReentrantMonitorTest");
  bool ready = false;  // guarded by the monitor
  std::atomic<bool> notified{false};
  ReentrantMonitorAutoEnter outer(monitor);
  ReentrantMonitorAutoEnter inner(monitor);
  TestThread notifier([&] {
    ReentrantMonitorAutoEnter enter(monitor);
    ready = true;
    notified = true;
    enter.NotifyAll();
  });
  while (!ready) {
    inner.Wait();
  }
  EXPECT_TRUE(notified.load());
  // Both levels are back: exits of the scopes must balance without failing.
}

}  // namespace
}  // namespace halvane
