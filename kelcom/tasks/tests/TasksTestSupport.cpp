/*
 * Brings up the thread system around a test and pumps the test thread's events within a time
 * limit. TasksTest::SetUp marks the thread as main before the thread manager and then the timer
 * thread start, and TearDown goes the other way. RunEventsUntil polls rather than blocks, so it
 * also notices a condition that another thread sets without posting an event here.
 */
#include "kelcom/tasks/tests/TasksTestSupport.h"

#include <stdlib.h>
#include <time.h>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::testing {

namespace {

class LoggingEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    unsetenv("HLV_LOG");
    unsetenv("HLV_LOG_FILE");
    LogModuleManager::Init(0, nullptr);
  }
};

// googletest owns the environment and runs its SetUp before the first test.
[[maybe_unused]] ::testing::Environment* const sEnvironment =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment());

}  // namespace

void SleepMs(uint32_t aMilliseconds) {
  // nanosleep wants the nanoseconds below one billion: 1500 becomes 1 s and 500000000 ns.
  struct timespec delay = {time_t(aMilliseconds / 1000), long(aMilliseconds % 1000) * 1000000L};
  nanosleep(&delay, nullptr);
}

double MsBetween(TimeStamp aFrom, TimeStamp aTo) {
  return BaseTimeDurationPlatformUtils::ToSeconds(aTo - aFrom) * 1000.0;
}

int64_t Ms(double aMilliseconds) {
  return BaseTimeDurationPlatformUtils::TicksFromMilliseconds(aMilliseconds);
}

bool RunEventsUntil(const std::function<bool()>& aDone, uint32_t aLimitMs) {
  const TimeStamp start = TimeStamp::Now();
  while (!aDone()) {
    if (MsBetween(start, TimeStamp::Now()) > aLimitMs) {
      return false;
    }
    if (!ProcessNextEventOn(nullptr, false)) {
      SleepMs(1);
    }
  }
  return true;
}

void RunEventsFor(uint32_t aMs) {
  const TimeStamp start = TimeStamp::Now();
  RunEventsUntil([&] { return MsBetween(start, TimeStamp::Now()) >= aMs; }, aMs + 1000);
}

void TasksTest::SetUp() {
  MarkCurrentThreadAsMain();
  ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
  EXPECT_EQ(bqTimerImpl::Startup(), BQ_OK);
}

void TasksTest::TearDown() {
  bqTimerImpl::Shutdown();
  bqThreadManager& manager = bqThreadManager::get();
  // TearDown also runs after a failed ASSERT in SetUp, when there may be no main thread.
  if (manager.MainThread()) {
    manager.Shutdown();
    manager.FinishMainThread();
    manager.DropMainThread();
  }
  manager.ResetForTesting();
  detail::UnmarkCurrentThreadAsMain();
}

}  // namespace halvane::testing
