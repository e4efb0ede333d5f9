// The start-up cache with the real background pool: the prefetch of the mapping and the write
// run on pool threads while the main thread asks for and stores blobs. Also run under
// ThreadSanitizer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/TimeStamp.h"
#include "toolkit/startupcache/StartupCache.h"
#include "toolkit/startupcache/StartupCacheHooks.h"
#include "toolkit/startupcache/tests/StartupCacheTestSupport.h"

namespace halvane {
namespace {

using testing::BuildCacheFile;
using testing::FileEntry;
using testing::ManualTimer;
using testing::ReadWholeFile;

// gtest leaves TestBody pure virtual; the empty body lets this fixture live as a plain member
// whose SetUp and TearDown are called by hand.
struct Scratch : testing::ScratchDirTest {
  void TestBody() override {}
};

// Counts the pool tasks that have finished, for the main thread to wait on.
struct Completions {
  detail::MutexImpl mLock;
  detail::ConditionVariableImpl mDone;
  int mFinished = 0;
  int mDispatched = 0;
};
// The hook lambdas capture nothing, so they reach the running test's members through these two
// pointers, which SetUp sets anew for each test.
Completions* sCompletions = nullptr;
RefPtr<ManualTimer>* sTimer = nullptr;

class StartupCacheThreadsTest : public testing::ThreadSystemTest {
 protected:
  void SetUp() override {
    ThreadSystemTest::SetUp();
    // A function-local static, so logging is initialised once per process although SetUp runs for
    // each test.
    static bool sLoggingReady = [] {
      LogModuleManager::Init(0, nullptr);
      return true;
    }();
    (void)sLoggingReady;
    mScratch.SetUp();
    ASSERT_EQ(BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
    StartupCache::ResetStaticsForTesting();
    sCompletions = &mCompletions;
    sTimer = &mTimer;
    mPath = mScratch.Root() + "/cache.little";
    bqString path;
    ASSERT_EQ(testing::FileFor(mPath)->GetPath(path), BQ_OK);
    setenv("HLV_STARTUP_CACHE", AutoCStringFromUTF16(path).get(), 1);
    StartupCacheHooks hooks = GetStartupCacheHooks();
    hooks.isParentProcess = [] { return true; };
    hooks.inBackgroundTaskMode = [] { return false; };
    // The timer stays in mTimer as well as being handed out, so the test can fire it; the second
    // reference made here is the one the caller receives.
    hooks.newTimer = [](bqITimer** aResult) {
      *sTimer = new ManualTimer();
      RefPtr<bqITimer> timer(sTimer->get());
      *aResult = timer.forget();
      return BQ_OK;
    };
    hooks.accumulateRequest = [](uint32_t) {};
    hooks.dispatchBackgroundTask = [](RefPtr<bqIRunnable>&& aTask, uint32_t aFlags) {
      {
        // Counted before the task reaches the pool; a later count could let WaitForAllTasks see
        // nothing outstanding while the task was still running.
        detail::MutexAutoLock lock(sCompletions->mLock);
        ++sCompletions->mDispatched;
      }
      RefPtr<bqIRunnable> task = std::move(aTask);
      return BQ_DispatchBackgroundTask(
          NewRunnableFunction("Counted",
                              [task] {
                                (void)task->Run();  // the task reports nothing
                                // Taken after Run returns, so a long task blocks neither
                                // dispatches nor other completions.
                                detail::MutexAutoLock lock(sCompletions->mLock);
                                ++sCompletions->mFinished;
                                sCompletions->mDone.notify_all();
                              }),
          aFlags);
    };
    mOverride.emplace(StartupCacheSeam(), hooks);
  }
  void TearDown() override {
    // The order matters: counted tasks use sCompletions, so they finish first; the cache then
    // shuts down while the hooks are still overridden, and the override goes before the statics
    // are reset.
    WaitForAllTasks();
    StartupCache::Shutdown();
    mOverride.reset();
    StartupCache::ResetStaticsForTesting();
    unsetenv("HLV_STARTUP_CACHE");
    BackgroundEventTarget::ShutdownBackgroundPools();
    mTimer = nullptr;
    mScratch.TearDown();
    ThreadSystemTest::TearDown();
  }
  // A timeout is a fatal failure, but it leaves just this function; the caller carries on.
  void WaitForAllTasks() {
    detail::MutexAutoLock lock(mCompletions.mLock);
    // Looped because a condition variable can wake without cause, and because one finished task
    // need not be the last.
    while (mCompletions.mFinished < mCompletions.mDispatched) {
      // Generous: only a hang trips it.
      ASSERT_EQ(mCompletions.mDone.wait_for(mCompletions.mLock, int64_t(120) * 1000000000),
                detail::CVStatus::NoTimeout);
    }
  }

  Scratch mScratch;
  Completions mCompletions;
  RefPtr<ManualTimer> mTimer;
  std::string mPath;
  std::optional<AutoSeamOverride<StartupCacheHooks>> mOverride;
};

std::vector<FileEntry> ManyEntries(int aCount) {
  std::vector<FileEntry> entries;
  for (int i = 0; i < aCount; ++i) {
    // Blobs differ in length, and neighbours in letter, so a wrong offset or size shows up: entry
    // 27 is 227 times 'b'.
    entries.push_back({"key" + std::to_string(i), std::string(200 + i, char('a' + i % 26))});
  }
  return entries;
}

TEST_F(StartupCacheThreadsTest, RequestsAndStoresRaceThePrefetchAndTheBackgroundWrite) {
  const std::vector<FileEntry> entries = ManyEntries(300);
  (void)mScratch.Write("cache.little", BuildCacheFile(entries));
  StartupCache* cache = StartupCache::Instance();
  ASSERT_TRUE(cache);
  // Requests while the prefetch may still read the mapping.
  for (int i = 0; i < 100; ++i) {
    const char* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(cache->GetBuffer(bqCString(entries[i].mKey.c_str()), &data, &length), BQ_OK);
    ASSERT_EQ(std::string(data, length), entries[i].mBlob);
  }
  ASSERT_TRUE(mTimer);
  // Fire runs the callback on this thread; the stores below then overlap what it sent to the pool.
  mTimer->Fire();
  // Stores race the write on the pool: each is taken or refused, never lost half-way.
  std::set<std::string> taken;
  for (int i = 0; i < 200; ++i) {
    const std::string key = "stored" + std::to_string(i);
    StartupCacheBuffer blob(static_cast<char*>(malloc(8)));
    memcpy(blob.get(), "12345678", 8);
    const bqresult rv = cache->StoreBuffer(bqCString(key.c_str()), blob, 8);
    ASSERT_TRUE(rv == BQ_OK || rv == BQ_ERROR_NOT_AVAILABLE) << unsigned(rv);
    if (rv == BQ_OK) taken.insert(key);
    // Entries of the old file must stay visible throughout the write. i runs to 199, so this also
    // covers entries that were not fetched above.
    EXPECT_TRUE(cache->HasEntry(bqCString(entries[i].mKey.c_str())));
  }
  WaitForAllTasks();
  EXPECT_TRUE(cache->WroteToDiskCache());
  const std::string file = ReadWholeFile(mPath);
  std::vector<StartupCacheIndexEntry> index;
  ASSERT_EQ(ReadStartupCacheIndex(std::span<const uint8_t>(
                                      reinterpret_cast<const uint8_t*>(file.data()), file.size()),
                                  index),
            BQ_OK);
  std::set<std::string> written;
  for (const StartupCacheIndexEntry& entry : index) written.insert(entry.mKey);
  // The new file must keep the fetched entries, key0 to key99. key150 was asked about through
  // HasEntry but not fetched, and that must not be enough to keep it.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(written.count(entries[i].mKey)) << i;
  EXPECT_FALSE(written.count(entries[150].mKey));
  // Checks one direction: a key in the file is either an old one or an accepted store, so a
  // refused store must not turn up. An accepted key that is absent does not fail the test.
  for (const std::string& key : written) {
    EXPECT_TRUE(key.rfind("key", 0) == 0 || taken.count(key)) << key;
  }
}

TEST_F(StartupCacheThreadsTest, InvalidationAndShutdownWaitForTheThreads) {
  (void)mScratch.Write("cache.little", BuildCacheFile(ManyEntries(200)));
  StartupCache* cache = StartupCache::Instance();
  ASSERT_TRUE(cache);
  // A full invalidation right away waits for the prefetch before it unmaps.
  cache->Invalidate(InvalidateScope::kMemoryAndFile);
  // The old entries are gone at once, yet the cache must still take new ones, as the store below
  // checks.
  EXPECT_FALSE(cache->HasEntry(bqCString("key1")));
  StartupCacheBuffer blob(static_cast<char*>(malloc(4)));
  memcpy(blob.get(), "late", 4);
  ASSERT_EQ(cache->StoreBuffer(bqCString("late"), blob, 4), BQ_OK);
  cache->OnShutdownConfirmed();
  // The shutdown write may still run on the pool; finishing waits for it or does it here.
  cache->FinishShutdownWrite();
  EXPECT_TRUE(cache->WroteToDiskCache());
  WaitForAllTasks();
  // Compares whole files: the 200 old entries must have left no trace, and the single new frame
  // must match byte for byte.
  EXPECT_EQ(ReadWholeFile(mPath), BuildCacheFile({{"late", "late"}}));
}

}  // namespace
}  // namespace halvane
