// The default time-zone state shared by threads that run script: every use holds its mutex, so
// two threads asking at once see consistent caches.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "js/src/vm/DateTimeInfo.h"

namespace js {
namespace {

TEST(DateTimeMutex, TwoThreadsAskAtOnce) {
  constexpr int64_t kJan2020 = 1578830400000;
  ForceTimeZoneReset();
  int32_t expected = LocalOffsetMilliseconds(kJan2020, DateTimeInfo::TimeKind::Utc);
  std::atomic<int> ready{0};
  std::atomic<int> mismatches{0};
  auto worker = [&](int64_t aStep) {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    for (int i = 0; i < 2000; ++i) {
      // Times far apart keep both threads rewriting the caches.
      int64_t t = kJan2020 + (i % 2 ? 0 : aStep);
      int32_t offset = LocalOffsetMilliseconds(t, DateTimeInfo::TimeKind::Utc);
      if (t == kJan2020 && offset != expected) mismatches.fetch_add(1);
      (void)LocalOffsetMilliseconds(t, DateTimeInfo::TimeKind::Local);
      if (i % 500 == 0) RequestTimeZoneResync();
      (void)LocalOffsetKey();
    }
  };
  std::thread first(worker, int64_t(400) * 86400000);
  std::thread second(worker, int64_t(-900) * 86400000);
  first.join();
  second.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace js
