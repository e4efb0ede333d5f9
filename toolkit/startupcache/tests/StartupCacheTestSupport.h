// The doubles the start-up cache tests share: a timer fired by hand, a background pool that runs
// tasks at once on the calling thread (or keeps them for later), and builders of cache files.
#ifndef TOOLKIT_STARTUPCACHE_TESTS_STARTUPCACHETESTSUPPORT_H_
#define TOOLKIT_STARTUPCACHE_TESTS_STARTUPCACHETESTSUPPORT_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "kelcom/threads/tests/TimerDouble.h"
#include "toolkit/startupcache/StartupCache.h"

namespace halvane::testing {

class ManualTimer final : public TimerDouble {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqresult Cancel() override {
    mArmed = false;
    ++mCancels;
    return BQ_OK;
  }
  bqresult InitWithNamedFuncCallback(bqTimerCallbackFunc aFunc, void* aClosure, uint32_t aDelayMs,
                                     uint32_t aType, const char* aName) override {
    mFunc = aFunc;
    mClosure = aClosure;
    mDelayMs = aDelayMs;
    mType = aType;
    mName = aName;
    mArmed = true;
    ++mArms;
    return BQ_OK;
  }
  // Runs the callback as the timer thread would when the delay is over.
  void Fire() {
    ASSERT_TRUE(mArmed);
    mArmed = false;
    mFunc(this, mClosure);
  }

  bqTimerCallbackFunc mFunc = nullptr;
  void* mClosure = nullptr;
  uint32_t mDelayMs = 0;
  uint32_t mType = 99;
  std::string mName;
  bool mArmed = false;
  int mArms = 0;
  int mCancels = 0;

 private:
  ~ManualTimer() = default;
};

struct FileEntry {
  std::string mKey;
  std::string mBlob;
};

// One LZ4 frame of aBlob as the cache writes it, made with the library directly.
std::string ExpectedFrame(const std::string& aBlob);
// A whole cache file holding aEntries in this order.
std::string BuildCacheFile(const std::vector<FileEntry>& aEntries);
// Header and index of a file, with frames given by the caller.
std::string BuildRawCacheFile(const std::vector<FileEntry>& aFramedEntries,
                              const std::vector<uint32_t>& aSizes);

std::string ReadWholeFile(const std::string& aPath);
bool FileExists(const std::string& aPath);

}  // namespace halvane::testing

#endif  // TOOLKIT_STARTUPCACHE_TESTS_STARTUPCACHETESTSUPPORT_H_
