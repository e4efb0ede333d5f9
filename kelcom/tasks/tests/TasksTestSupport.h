// Shared fixture of the scheduling tests: the thread system and the timer thread started on the
// test's thread as the main thread, and a bounded way to run its events.
#ifndef KELCOM_TASKS_TESTS_TASKSTESTSUPPORT_H_
#define KELCOM_TASKS_TESTS_TASKSTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/hlvglue/TimeStamp.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::testing {

void SleepMs(uint32_t aMilliseconds);
double MsBetween(TimeStamp aFrom, TimeStamp aTo);
int64_t Ms(double aMilliseconds);

// Runs the calling thread's events until aDone holds or aLimitMs have passed; false on time-out.
bool RunEventsUntil(const std::function<bool()>& aDone, uint32_t aLimitMs = 5000);
// Runs the calling thread's events for aMs.
void RunEventsFor(uint32_t aMs);

// A joinable runtime thread running aBody, outside the thread system.
class TestThread {
 public:
  explicit TestThread(std::function<void()> aBody) : mBody(std::move(aBody)) {
    mThread = KT_CreateThread(KT_USER_THREAD, &TestThread::Start, this, KT_PRIORITY_NORMAL,
                              KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0);
  }
  ~TestThread() { Join(); }
  void Join() {
    if (mThread) {
      KT_JoinThread(mThread);
      mThread = nullptr;
    }
  }

 private:
  static void Start(void* aSelf) { static_cast<TestThread*>(aSelf)->mBody(); }
  std::function<void()> mBody;
  KTThread* mThread = nullptr;
};

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace halvane::testing

#endif  // KELCOM_TASKS_TESTS_TASKSTESTSUPPORT_H_
