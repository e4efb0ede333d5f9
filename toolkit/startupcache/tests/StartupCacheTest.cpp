// The start-up cache: its file read and written byte for byte, damaged files, the request
// paths, the order and timing of writes, invalidation and the processes without a cache.
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqIRunnable.h"
#include "toolkit/startupcache/StartupCache.h"
#include "toolkit/startupcache/StartupCacheHooks.h"
#include "toolkit/startupcache/StartupCacheInfoService.h"
#include "toolkit/startupcache/StartupCacheUtils.h"
#include "toolkit/startupcache/tests/StartupCacheTestSupport.h"

namespace halvane {
namespace {

using testing::BuildCacheFile;
using testing::BuildRawCacheFile;
using testing::ExpectedFrame;
using testing::FileEntry;
using testing::FileExists;
using testing::ManualTimer;
using testing::ReadWholeFile;

// Runs once before the first test. The cache may be used on the main thread only, so the thread
// that runs the tests has to be marked as that one before a fixture makes a cache.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    LogModuleManager::Init(0, nullptr);
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// The block must come from malloc because StartupCacheBuffer releases it with free. The extra byte
// keeps the request above zero for an empty string; it is not a terminator and stays unset, so the
// length has to travel separately.
StartupCacheBuffer Blob(const std::string& aBytes) {
  StartupCacheBuffer buffer(static_cast<char*>(malloc(aBytes.size() + 1)));
  memcpy(buffer.get(), aBytes.data(), aBytes.size());
  return buffer;
}

// Makes bytes that depend on the arguments only, so a second call yields the value to compare
// with. Runs of 64 bytes alternate: 0 to 63 take the top byte of a linear congruential generator,
// 64 to 127 cycle through 'a' to 'g' (byte 64 is 'b', as 64 % 7 is 1). The unsigned arithmetic
// wraps, which is well defined.
std::string Pattern(size_t aLength, uint32_t aSeed) {
  std::string out(aLength, '\0');
  uint32_t x = aSeed * 2654435761u + 1;
  for (size_t i = 0; i < aLength; ++i) {
    x = x * 1103515245u + 12345u;
    // Half repetitive, half noisy, so that the frames hold compressed and literal runs.
    out[i] = (i / 64) % 2 ? char('a' + i % 7) : char(x >> 24);
  }
  return out;
}

bqCString WindowsPath(const std::string& aHostPath) {
  bqString path;
  EXPECT_EQ(testing::FileFor(aHostPath)->GetPath(path), BQ_OK);
  return bqCString(AutoCStringFromUTF16(path).get());
}

// Gives each test its own cache file and a full set of replaced hooks, so that timers fire and
// tasks run on the test's thread when the test decides. StartupCacheHooks holds plain function
// pointers, so the lambdas cannot capture the fixture and reach it through sCurrent.
class StartupCacheTest : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    sCurrent = this;
    // The flags are process-wide: without this, an ignored disk cache in one test would carry over
    // into the next.
    StartupCache::ResetStaticsForTesting();
    mPath = Root() + "/cache.little";
    // The variable holds a path as the system writes it.
    setenv("HLV_STARTUP_CACHE", WindowsPath(mPath).get(), 1);
    StartupCacheHooks hooks = GetStartupCacheHooks();
    hooks.isParentProcess = [] { return sCurrent->mParent; };
    hooks.inBackgroundTaskMode = [] { return sCurrent->mBackgroundTask; };
    hooks.isNativeTestRun = [] { return false; };
    hooks.localProfileDirectory = [](bqIFile** aResult) {
      RefPtr<bqIFile> file = testing::FileFor(sCurrent->Root() + "/local");
      *aResult = file.forget();
      return BQ_OK;
    };
    hooks.newTimer = [](bqITimer** aResult) {
      // Keeps a second reference, so a test can inspect and fire the timer that the cache holds.
      // mTimer is the newest one handed out; after Restart it is still the old cache's until the
      // new cache asks for its own.
      sCurrent->mTimer = new ManualTimer();
      RefPtr<bqITimer> timer(sCurrent->mTimer.get());
      *aResult = timer.forget();
      return BQ_OK;
    };
    hooks.dispatchBackgroundTask = [](RefPtr<bqIRunnable>&& aTask, uint32_t aFlags) {
      // Prefetches run at once; writes wait when the test holds them.
      if (sCurrent->mHoldWrites && (aFlags & bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK)) {
        // Reports success as a pool does after queueing, and keeps the task alive until the test
        // runs or drops it.
        sCurrent->mHeldWrites.push_back(std::move(aTask));
        return BQ_OK;
      }
      ++sCurrent->mTasksRun;
      return aTask->Run();
    };
    hooks.accumulateRequest = [](uint32_t aLabel) { sCurrent->mLabels.push_back(aLabel); };
    mOverride.emplace(StartupCacheSeam(), hooks);
  }
  void TearDown() override {
    // The order matters: Shutdown can still call the hooks, and their lambdas read sCurrent, so
    // the override and then sCurrent go after it.
    StartupCache::Shutdown();
    mOverride.reset();
    StartupCache::ResetStaticsForTesting();
    unsetenv("HLV_STARTUP_CACHE");
    sCurrent = nullptr;
    ScratchDirTest::TearDown();
  }

  void WriteCacheFile(const std::string& aBytes) { (void)Write("cache.little", aBytes); }
  // A failed request and an empty blob both come back as an empty string; only the check against
  // aExpected tells them apart.
  std::string Get(StartupCache* aCache, const char* aKey, bqresult aExpected = BQ_OK) {
    const char* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(aCache->GetBuffer(bqCString(aKey), &data, &length), aExpected) << aKey;
    return data ? std::string(data, length) : std::string();
  }
  // The blob is a local, so one that StoreBuffer does not take is freed on return. Tests about who
  // keeps the buffer call StoreBuffer themselves.
  bqresult Store(StartupCache* aCache, const char* aKey, const std::string& aBytes) {
    StartupCacheBuffer blob = Blob(aBytes);
    return aCache->StoreBuffer(bqCString(aKey), blob, uint32_t(aBytes.size()));
  }
  // A fresh cache over whatever the file holds now.
  StartupCache* Restart() {
    // Imitates the end of one process and the start of the next: the old singleton must go before
    // Instance can make another, with the flags cleared in between. A file meant for the new cache
    // has to be written before this call, since the cache looks for it when it is made.
    StartupCache::Shutdown();
    StartupCache::ResetStaticsForTesting();
    return StartupCache::Instance();
  }
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
  // on.
  void Notify(const char* aTopic, const char16_t* aData = nullptr) {
    bqCOMPtr<bqIObserverService> observers = services::GetObserverService();
    ASSERT_TRUE(observers);
    ASSERT_EQ(observers->NotifyObservers(nullptr, aTopic, aData), BQ_OK);
  }

  static inline StartupCacheTest* sCurrent = nullptr;
  std::string mPath;
  bool mParent = true;
  bool mBackgroundTask = false;
  bool mHoldWrites = false;
  int mTasksRun = 0;
  std::vector<RefPtr<bqIRunnable>> mHeldWrites;
  RefPtr<ManualTimer> mTimer;
  std::vector<uint32_t> mLabels;
  std::optional<AutoSeamOverride<StartupCacheHooks>> mOverride;
};

// Drops the order on purpose of comparison: several stored records have no fixed order in the
// file.
std::set<std::string> Keys(const std::string& aFile) {
  std::vector<StartupCacheIndexEntry> index;
  EXPECT_EQ(ReadStartupCacheIndex(std::span<const uint8_t>(
                                      reinterpret_cast<const uint8_t*>(aFile.data()), aFile.size()),
                                  index),
            BQ_OK);
  std::set<std::string> keys;
  for (const StartupCacheIndexEntry& entry : index) keys.insert(entry.mKey);
  return keys;
}

constexpr uint32_t kHitMemory = 0, kHitDisk = 1, kMiss = 2;

TEST_F(StartupCacheTest, TheWrittenFileIsTheFormatByteForByteAndReadsBack) {
  StartupCache* cache = StartupCache::Instance();
  ASSERT_TRUE(cache);
  EXPECT_FALSE(StartupCache::FoundDiskCacheOnInit());
  // More than one compression piece, an empty key and an empty blob.
  const std::string big = Pattern(40000, 1);
  ASSERT_EQ(Store(cache, "big", big), BQ_OK);
  ASSERT_EQ(Store(cache, "", "empty key"), BQ_OK);
  ASSERT_EQ(Store(cache, "nothing", ""), BQ_OK);
  // The dispatch hook runs the write at once, so the file can be read as soon as this returns.
  cache->OnShutdownConfirmed();
  EXPECT_TRUE(cache->WroteToDiskCache());

  // Stored records share touch order 0, so their order among themselves is free: read it from
  // the file and check every byte against the format for that order.
  const std::string file = ReadWholeFile(mPath);
  ASSERT_GT(file.size(), 21u);
  std::vector<FileEntry> order;
  const std::vector<FileEntry> all = {{"big", big}, {"", "empty key"}, {"nothing", ""}};
  std::vector<StartupCacheIndexEntry> index;
  ASSERT_EQ(ReadStartupCacheIndex(std::span<const uint8_t>(
                                      reinterpret_cast<const uint8_t*>(file.data()), file.size()),
                                  index),
            BQ_OK);
  ASSERT_EQ(index.size(), 3u);
  // Sorts the expected contents into the order found in the file. The reader rejects repeated
  // keys, so three index entries that each match a candidate mean that all three blobs are there.
  for (const StartupCacheIndexEntry& entry : index) {
    for (const FileEntry& candidate : all) {
      if (candidate.mKey == entry.mKey) order.push_back(candidate);
    }
  }
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(file, BuildCacheFile(order));
  // The frame descriptor: linked blocks, content checksum, no size, 256 KB blocks.
  EXPECT_EQ(file.substr(0, 17), std::string("startupcache0002\0", 17));
  const std::string frame = ExpectedFrame("x");
  EXPECT_EQ(frame.substr(0, 6), std::string("\x04\x22\x4d\x18\x44\x50", 6));

  StartupCache* again = Restart();
  ASSERT_TRUE(again);
  EXPECT_TRUE(StartupCache::FoundDiskCacheOnInit());
  EXPECT_EQ(Get(again, "big"), big);
  EXPECT_EQ(Get(again, ""), "empty key");
  EXPECT_EQ(Get(again, "nothing"), "");
}

TEST_F(StartupCacheTest, AFileWrittenByTheLibraryAloneLoads) {
  WriteCacheFile(BuildCacheFile({{"a", "alpha"}, {"b", Pattern(70000, 2)}}));
  StartupCache* cache = StartupCache::Instance();
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->HasEntry(bqCString("b")));
  // b is second in the file but requested first, so its frame has to decode from its own offset,
  // without the frame before it.
  EXPECT_EQ(Get(cache, "b"), Pattern(70000, 2));
  EXPECT_EQ(Get(cache, "a"), "alpha");
}

TEST_F(StartupCacheTest, DamagedFilesAreRejectedAndDeleted) {
  const std::string good = BuildCacheFile({{"a", "alpha"}, {"b", "beta"}});
  std::string longIndex = good;
  // Byte 17 is the low byte of the index length, and good.size() - 21 bytes follow the header, so
  // the index now claims one byte more than there is.
  longIndex[17] = char(good.size() - 21 + 1);
  std::string wrongMagic = good;
  wrongMagic[15] = '3';
  std::string noZero = good;
  noZero[16] = 'x';
  // Offsets not back to back: the second entry claims offset 1.
  const std::string frameA = ExpectedFrame("alpha");
  const std::string frameB = ExpectedFrame("beta");
  std::string gap = BuildRawCacheFile({{"a", frameA}, {"b", frameB}}, {5, 4});
  // An index entry is three 4-byte fields, starting with the offset, then a 2-byte key length and
  // the key. The entry for "a" thus takes 15 bytes and the next one starts at 21 + 15 = 36. Its
  // offset becomes one more than the end of the first frame, which leaves a hole of one byte.
  gap[21 + 4 + 4 + 4 + 2 + 1] = char(frameA.size() + 1);
  struct Row {
    const char* mName;
    std::string mBytes;
    bool mLoads;
  } rows[] = {
      {"21 bytes, index length 0", std::string("startupcache0002\0\0\0\0\0", 21), true},
      {"an empty key", BuildCacheFile({{"", "x"}}), true},
      {"20 bytes", std::string("startupcache0002\0\0\0\0", 20), false},
      {"empty", std::string(), false},
      {"wrong magic", wrongMagic, false},
      {"magic without its zero", noZero, false},
      {"index one byte too long", longIndex, false},
      {"a gap between entries", gap, false},
      {"a duplicate key", BuildCacheFile({{"k", "one"}, {"k", "two"}}), false},
      {"a blob past the end", good.substr(0, good.size() - 1), false},
      {"an index ending inside an entry",
       BuildRawCacheFile({{"a", frameA}}, {5}).substr(0, 21 + 10) + std::string(10, '\0'), false},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.mName);
    if (row.mName == std::string("an index ending inside an entry")) {
      // The row keeps 31 bytes, the header and the first 10 of the entry's 15, and adds 10 zero
      // bytes. With N at 10 the index fits into the file but stops within the entry's third field,
      // so the entry check has to catch it and not the length check.
      row.mBytes[17] = 10;  // N covers only part of the first entry
    }
    WriteCacheFile(row.mBytes);
    std::vector<StartupCacheIndexEntry> entries;
    EXPECT_EQ(ReadStartupCacheIndex(
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(row.mBytes.data()),
                                           row.mBytes.size()),
                  entries),
              row.mLoads ? BQ_OK : BQ_ERROR_UNEXPECTED);
    // A rejected file does not cost the cache itself: Instance still returns one, with the file
    // deleted and the ignore flag set. Restart clears that flag, so each row shows its own
    // verdict.
    StartupCache* cache = Restart();
    ASSERT_TRUE(cache);
    EXPECT_EQ(FileExists(mPath), row.mLoads);
    EXPECT_EQ(StartupCache::IsDiskCacheIgnored(), !row.mLoads);
  }
}

// The first request loads the blob and arms the timer; a repeat is served from memory and leaves
// the write time alone. The miss arms nothing either, since the count goes only from 1 to 2 with
// the store after it.
TEST_F(StartupCacheTest, RequestsCountDiskThenMemoryAndOnlyTheFirstArmsTheTimer) {
  WriteCacheFile(BuildCacheFile({{"a", "alpha"}}));
  StartupCache* cache = StartupCache::Instance();
  ASSERT_TRUE(cache);
  EXPECT_EQ(Get(cache, "a"), "alpha");
  ASSERT_TRUE(mTimer);
  EXPECT_EQ(mTimer->mArms, 1);
  EXPECT_EQ(mTimer->mDelayMs, 60000u);
  EXPECT_EQ(mTimer->mType, bqITimer::TYPE_ONE_SHOT);
  EXPECT_EQ(mTimer->mName, "StartupCache::WriteTimeout");
  EXPECT_EQ(Get(cache, "a"), "alpha");
  EXPECT_EQ(mTimer->mArms, 1);
  Get(cache, "missing", BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(mLabels, (std::vector<uint32_t>{kHitDisk, kHitMemory, kMiss}));
  // Each store pushes the write back again.
  EXPECT_EQ(Store(cache, "b", "beta"), BQ_OK);
  EXPECT_EQ(mTimer->mArms, 2);
  EXPECT_GE(mTimer->mCancels, 1);
}

TEST_F(StartupCacheTest, StoringAnExistingKeyKeepsTheCallersBuffer) {
  StartupCache* cache = StartupCache::Instance();
  ASSERT_TRUE(cache);
  ASSERT_EQ(Store(cache, "k", "first"), BQ_OK);
  StartupCacheBuffer second = Blob("second");
  // BQ_OK does not prove that the blob was taken: for a known key the old bytes stay and the
  // caller's pointer remains set, so the caller still has to free it.
  EXPECT_EQ(cache->StoreBuffer(bqCString("k"), second, 6), BQ_OK);
  EXPECT_TRUE(second);
  EXPECT_EQ(Get(cache, "k"), "first");
  StartupCacheBuffer tooLong = Blob("x");
  // One more than 65,535, the largest length that the 2-byte key length of an index entry can
  // hold.
  EXPECT_EQ(cache->StoreBuffer(bqCString(std::string(65536, 'k').c_str()), tooLong, 1),
            BQ_ERROR_INVALID_ARG);
  EXPECT_TRUE(tooLong);
}

TEST_F(StartupCacheTest, StoresAfterShutdownAreRefused) {
  // Pass 0 goes through the observer topic and pass 1 through the direct call, each on a fresh
  // cache so that the first refusal cannot carry over.
  for (int confirmed = 0; confirmed < 2; ++confirmed) {
    StartupCache* cache = Restart();
    ASSERT_TRUE(cache);
    if (confirmed) {
      cache->OnShutdownConfirmed();
    } else {
      Notify("kelcom-shutdown");
    }
    StartupCacheBuffer blob = Blob("late");
    EXPECT_EQ(cache->StoreBuffer(bqCString("late"), blob, 4), BQ_ERROR_NOT_AVAILABLE) << confirmed;
    EXPECT_TRUE(blob);
  }
}

TEST_F(StartupCacheTest, StoresWhileAWriteHoldsTheTableAreRefused) {
  StartupCache* cache = StartupCache::Instance();
  ASSERT_TRUE(cache);
  ASSERT_EQ(Store(cache, "a", "alpha"), BQ_OK);
  // The held write runs later; a store during it would race the table.
  mHoldWrites = true;
  mTimer->Fire();
  ASSERT_EQ(mHeldWrites.size(), 1u);
  EXPECT_EQ(mHeldWrites[0]->Run(), BQ_OK);
  EXPECT_TRUE(cache->WroteToDiskCache());
  EXPECT_EQ(BuildCacheFile({{"a", "alpha"}}), ReadWholeFile(mPath));
}

TEST_F(StartupCacheTest, StoredRecordsComeFirstThenLoadedOnesInRequestOrder) {
  WriteCacheFile(BuildCacheFile({{"a", "alpha"}, {"b", "beta"}, {"c", "gamma"}, {"d", "delta"}}));
  StartupCache* cache = StartupCache::Instance();
  ASSERT_TRUE(cache);
  EXPECT_EQ(Get(cache, "c"), "gamma");
  EXPECT_EQ(Get(cache, "a"), "alpha");
  ASSERT_EQ(Store(cache, "new", "fresh"), BQ_OK);
  // After the write is scheduled the mapping is gone: never-loaded records cannot be served.
  mHoldWrites = true;
  mTimer->Fire();
  Get(cache, "b", BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(Get(cache, "c"), "gamma");
  ASSERT_EQ(mHeldWrites.size(), 1u);
  EXPECT_EQ(mHeldWrites[0]->Run(), BQ_OK);
  // The stored record leads, and c and a follow in the order of their requests. b could not be
  // loaded any more and d was never asked for, so both drop out of the file.
  EXPECT_EQ(ReadWholeFile(mPath),
            BuildCacheFile({{"new", "fresh"}, {"c", "gamma"}, {"a", "alpha"}}));
}

TEST_F(StartupCacheTest, AMostlyUsedFileIsNotRewritten) {
  // Five entries: four fifths touched means no compaction, three means a rewrite.
  const std::string file =
      BuildCacheFile({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}});
  for (int touched : {4, 3}) {
    SCOPED_TRACE(touched);
    WriteCacheFile(file);
    StartupCache* cache = Restart();
    ASSERT_TRUE(cache);
    const char* keys[] = {"a", "b", "c", "d"};
    // With 4 of 5 touched (80 percent) the timer fires but the file stays as it is. With 3 of 5 it
    // is rewritten without the untouched d and e, which makes it smaller.
    for (int i = 0; i < touched; ++i) Get(cache, keys[i]);
    mTimer->Fire();
    EXPECT_EQ(cache->WroteToDiskCache(), touched == 3);
    EXPECT_EQ(ReadWholeFile(mPath).size() < file.size(), touched == 3);
  }
}

TEST_F(StartupCacheTest, WritesFollowTheTimerTheIdleTopicAndShutdown) {
  StartupCache* cache = StartupCache::Instance();
  ASSERT_TRUE(cache);
  // No file at start-up: the idle start-up tasks write once, not finally.
  ASSERT_EQ(Store(cache, "a", "alpha"), BQ_OK);
  Notify("browser-idle-startup-tasks-finished");
  EXPECT_EQ(ReadWholeFile(mPath), BuildCacheFile({{"a", "alpha"}}));
  EXPECT_FALSE(cache->WroteToDiskCache());
  // The timer's write is final: later stores reach the file only after an invalidation.
  ASSERT_EQ(Store(cache, "b", "beta"), BQ_OK);
  mTimer->Fire();
  EXPECT_TRUE(cache->WroteToDiskCache());
  const std::string afterTimer = ReadWholeFile(mPath);
  EXPECT_EQ(Keys(afterTimer), (std::set<std::string>{"a", "b"}));
  // The store still succeeds in memory, but the final write is done, so neither shutdown call
  // below may change the file.
  ASSERT_EQ(Store(cache, "c", "gamma"), BQ_OK);
  cache->OnShutdownConfirmed();
  cache->FinishShutdownWrite();
  EXPECT_EQ(ReadWholeFile(mPath), afterTimer);
  EXPECT_FALSE(mTimer->mArmed);
}

TEST_F(StartupCacheTest, FinishShutdownWriteWritesOnTheCallingThread) {
  StartupCache* cache = StartupCache::Instance();
  ASSERT_TRUE(cache);
  ASSERT_EQ(Store(cache, "a", "alpha"), BQ_OK);
  mHoldWrites = true;
  // The pool accepts the write but does not run it, so FinishShutdownWrite has to do the work
  // itself and must not rely on the queued task.
  cache->OnShutdownConfirmed();
  EXPECT_FALSE(cache->WroteToDiskCache());
  cache->FinishShutdownWrite();
  EXPECT_TRUE(cache->WroteToDiskCache());
  EXPECT_EQ(ReadWholeFile(mPath), BuildCacheFile({{"a", "alpha"}}));
  // The background write that arrives late finds the work done.
  ASSERT_EQ(mHeldWrites.size(), 1u);
  EXPECT_EQ(mHeldWrites[0]->Run(), BQ_OK);
  EXPECT_EQ(ReadWholeFile(mPath), BuildCacheFile({{"a", "alpha"}}));
}

TEST_F(StartupCacheTest, InvalidationWithAndWithoutMemoryOnly) {
  WriteCacheFile(BuildCacheFile({{"a", "alpha"}, {"b", "beta"}}));
  StartupCache* cache = StartupCache::Instance();
  ASSERT_TRUE(cache);
  const char* data = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(cache->GetBuffer(bqCString("a"), &data, &length), BQ_OK);
  ASSERT_EQ(Store(cache, "c", "gamma"), BQ_OK);
  // memoryOnly: pending changes go to the file first, and the entries come back from it.
  Notify("startupcache-invalidate", u"memoryOnly");
  EXPECT_FALSE(StartupCache::IsDiskCacheIgnored());
  // The stored c comes first, then the requested a. b was in the old file but not used in this
  // run, so the write before the reload leaves it out and it is gone from memory too.
  EXPECT_EQ(ReadWholeFile(mPath), BuildCacheFile({{"c", "gamma"}, {"a", "alpha"}}));
  EXPECT_TRUE(cache->HasEntry(bqCString("c")));
  EXPECT_FALSE(cache->HasEntry(bqCString("b")));
  // The buffer handed out before stays readable.
  EXPECT_EQ(std::string(data, length), "alpha");
  // Any other data deletes the file; the reload then fails.
  Notify("startupcache-invalidate", u"everything");
  EXPECT_FALSE(FileExists(mPath));
  EXPECT_TRUE(StartupCache::IsDiskCacheIgnored());
  EXPECT_FALSE(cache->HasEntry(bqCString("c")));
  // The pointer has now outlived two invalidations; callers may keep what GetBuffer gave them
  // until the cache is destroyed, so dropped entries must not free their bytes.
  EXPECT_EQ(std::string(data, length), "alpha");
  Notify("startupcache-invalidate");
  EXPECT_TRUE(StartupCache::IsDiskCacheIgnored());
}

// Each row pairs a bad "k" with an intact "next" under a consistent index, so the file is accepted
// at start-up and the damage shows only when "k" is decompressed. That one failure must then drop
// all entries and delete the file, or the same damage would come back at the next start-up.
TEST_F(StartupCacheTest, DamagedFramesFailAndInvalidateInsteadOfLooping) {
  const std::string blob = Pattern(5000, 3);
  const std::string frame = ExpectedFrame(blob);
  std::string flipped = frame;
  // The XOR with a non-zero value guarantees a byte that differs from the original.
  flipped[frame.size() / 2] ^= 0x5a;
  // The blob has 5,000 bytes. Cutting 6 removes the frame's 4-byte content checksum and half of
  // its 4-byte end mark. The sizes 4,999 and 5,001 keep the frame whole and make the index
  // disagree with it by one byte either way.
  struct Row {
    const char* mName;
    std::string mFrame;
    uint32_t mSize;
  } rows[] = {
      {"cut short", frame.substr(0, frame.size() - 6), uint32_t(blob.size())},
      {"needs more room than the index says", frame, uint32_t(blob.size() - 1)},
      {"yields less than the index says", frame, uint32_t(blob.size() + 1)},
      {"a flipped byte", flipped, uint32_t(blob.size())},
      {"not a frame", std::string(32, 'z'), 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    WriteCacheFile(
        BuildRawCacheFile({{"k", row.mFrame}, {"next", ExpectedFrame("n")}}, {row.mSize, 1}));
    StartupCache* cache = Restart();
    ASSERT_TRUE(cache);
    Get(cache, "k", BQ_ERROR_FAILURE);
    EXPECT_FALSE(FileExists(mPath));
    EXPECT_FALSE(cache->HasEntry(bqCString("next")));
    // The caller gets no bytes and has to compute them again, so a damaged blob counts as a miss
    // and not as a disk hit.
    EXPECT_EQ(mLabels.back(), kMiss);
  }
  // The decompressor is whole again for the next file.
  WriteCacheFile(BuildCacheFile({{"k", blob}}));
  StartupCache* cache = Restart();
  EXPECT_EQ(Get(cache, "k"), blob);
}

TEST_F(StartupCacheTest, TheEnvironmentOrTheLocalProfileNamesTheFile) {
  StartupCache* cache = StartupCache::Instance();
  ASSERT_TRUE(cache);
  bqString path;
  ASSERT_TRUE(cache->GetDiskCachePath(path));
  EXPECT_EQ(testing::FileFor(mPath)->NativePath(), path);
  // The variable has to go before Restart, so that the new cache takes its location from the
  // localProfileDirectory hook, with the directory and file names of the header below it.
  unsetenv("HLV_STARTUP_CACHE");
  cache = Restart();
  ASSERT_TRUE(cache);
  ASSERT_EQ(Store(cache, "a", "alpha"), BQ_OK);
  cache->OnShutdownConfirmed();
  EXPECT_EQ(ReadWholeFile(Root() + "/local/startupCache/startupCache.8.little"),
            BuildCacheFile({{"a", "alpha"}}));
}

TEST_F(StartupCacheTest, NoCacheInBackgroundTasksOrChildProcesses) {
  mBackgroundTask = true;
  EXPECT_FALSE(StartupCache::Instance());
  // An invalidation must not bring a cache into being where none is allowed.
  Notify("startupcache-invalidate");
  EXPECT_FALSE(StartupCache::ExistingInstance());
  mBackgroundTask = false;
  mParent = false;
  EXPECT_FALSE(StartupCache::Instance());
  mParent = true;
  // The earlier refusals are not remembered: the conditions are checked again on this call.
  EXPECT_TRUE(StartupCache::Instance());
}

TEST_F(StartupCacheTest, DiscardingTheDiskCacheDeletesTheFile) {
  WriteCacheFile(BuildCacheFile({{"a", "alpha"}}));
  StartupCache* cache = StartupCache::Instance();
  ASSERT_TRUE(cache);
  StartupCache::DiscardDiskCache();
  EXPECT_TRUE(StartupCache::IsDiskCacheIgnored());
  EXPECT_FALSE(FileExists(mPath));
  EXPECT_FALSE(cache->HasEntry(bqCString("a")));
}

TEST_F(StartupCacheTest, ADiscardBeforeTheCacheExistsDeletesTheFileAtCreation) {
  WriteCacheFile(BuildCacheFile({{"a", "alpha"}}));
  // There is no cache to act on yet, so the ignore flag carries the request until Instance makes
  // one, which then deletes the file and loads nothing from it.
  StartupCache::DiscardDiskCache();
  StartupCache* cache = StartupCache::Instance();
  ASSERT_TRUE(cache);
  EXPECT_FALSE(FileExists(mPath));
  EXPECT_FALSE(cache->HasEntry(bqCString("a")));
  EXPECT_TRUE(StartupCache::IsDiskCacheIgnored());
  // The run's own blobs are still written at shutdown.
  ASSERT_EQ(Store(cache, "b", "beta"), BQ_OK);
  cache->OnShutdownConfirmed();
  EXPECT_EQ(ReadWholeFile(mPath), BuildCacheFile({{"b", "beta"}}));
}

TEST_F(StartupCacheTest, TheInfoServiceReadsTheCacheWithoutMakingOne) {
  RefPtr<bqIStartupCacheInfo> info = new StartupCacheInfoService();
  // Both start with telling values: true has to become false, while the path has to keep its text.
  bool value = true;
  bqString path(u"untouched");
  ASSERT_EQ(info->GetWroteToDiskCache(&value), BQ_OK);
  EXPECT_FALSE(value);
  ASSERT_EQ(info->GetDiskCachePath(path), BQ_OK);
  EXPECT_TRUE(path.EqualsString(bqString(u"untouched")));
  EXPECT_FALSE(StartupCache::ExistingInstance());

  WriteCacheFile(BuildCacheFile({{"a", "alpha"}}));
  StartupCache* cache = StartupCache::Instance();
  ASSERT_TRUE(cache);
  ASSERT_EQ(info->GetFoundDiskCacheOnInit(&value), BQ_OK);
  EXPECT_TRUE(value);
  ASSERT_EQ(info->GetIgnoreDiskCache(&value), BQ_OK);
  EXPECT_FALSE(value);
  ASSERT_EQ(info->GetDiskCachePath(path), BQ_OK);
  EXPECT_EQ(testing::FileFor(mPath)->NativePath(), path);
  // Without a file at start-up the shutdown write happens, and it is the final one.
  unlink(mPath.c_str());
  cache = Restart();
  ASSERT_TRUE(cache);
  ASSERT_EQ(Store(cache, "b", "beta"), BQ_OK);
  cache->OnShutdownConfirmed();
  ASSERT_EQ(info->GetWroteToDiskCache(&value), BQ_OK);
  EXPECT_TRUE(value);
}

TEST_F(StartupCacheTest, ObjectsGoThroughStorageIntoABlobAndBack) {
  bqCOMPtr<bqIObjectOutputStream> writer;
  bqCOMPtr<bqIStorageStream> storage;
  ASSERT_EQ(CreateObjectWriterOnStorage(getter_AddRefs(writer), getter_AddRefs(storage)), BQ_OK);
  // 300 values of 4 bytes make 1,200 bytes, which need five segments of 256, so
  // TakeBufferFromStorage has to join them into one block.
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(writer->Write32(i * 7), BQ_OK);  // > one segment
  // Starts non-empty to show that the old block is replaced and not extended.
  StartupCacheBuffer blob = Blob("old");
  uint32_t length = 0;
  ASSERT_EQ(TakeBufferFromStorage(storage, blob, &length), BQ_OK);
  EXPECT_EQ(length, 1200u);
  // Through the cache and out again.
  StartupCache* cache = StartupCache::Instance();
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->StoreBuffer(bqCString("objects"), blob, length), BQ_OK);
  const std::string stored = Get(cache, "objects");
  // The bytes behind Get belong to the cache, while the reader frees the block it is given, so it
  // needs a malloc copy of its own.
  StartupCacheBuffer copy(static_cast<char*>(malloc(stored.size())));
  memcpy(copy.get(), stored.data(), stored.size());
  bqCOMPtr<bqIObjectInputStream> reader;
  ASSERT_EQ(
      OpenObjectReaderOnBuffer(std::move(copy), uint32_t(stored.size()), getter_AddRefs(reader)),
      BQ_OK);
  EXPECT_FALSE(copy);
  for (uint32_t i = 0; i < 300; ++i) {
    uint32_t value = 0;
    ASSERT_EQ(reader->Read32(&value), BQ_OK);
    ASSERT_EQ(value, i * 7);
  }
}

// Keeps the reports in the order of arrival, so tests can pick them by index. The private
// destructor leaves deletion to Release; hold it in a RefPtr, not on the stack.
class ReportRecorder final : public bqIHandleReportCallback {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Callback(const bqACString&, const bqACString& aPath, int32_t aKind, int32_t aUnits,
                    int64_t aAmount, const bqACString&, bqISupports*) override {
    mLines.push_back({std::string(aPath.BeginReading(), aPath.Length()), aKind, aAmount});
    EXPECT_EQ(aUnits, bqIMemoryReporter::UNITS_BYTES);
    return BQ_OK;
  }
  struct Line {
    std::string mPath;
    int32_t mKind;
    int64_t mAmount;
  };
  std::vector<Line> mLines;

 private:
  ~ReportRecorder() = default;
};
BQ_IMPL_ISUPPORTS(ReportRecorder, bqIHandleReportCallback)

TEST_F(StartupCacheTest, TheMemoryReportShowsTheMappingUntilAWriteIsScheduled) {
  // One of three touched: the write compacts, so it is scheduled.
  const std::string file = BuildCacheFile({{"a", Pattern(3000, 4)}, {"b", "beta"}, {"c", "gamma"}});
  WriteCacheFile(file);
  StartupCache* cache = StartupCache::Instance();
  ASSERT_TRUE(cache);
  RefPtr<ReportRecorder> before = new ReportRecorder();
  ASSERT_EQ(cache->CollectReports(before, nullptr, false), BQ_OK);
  ASSERT_EQ(before->mLines.size(), 2u);
  EXPECT_EQ(before->mLines[0].mPath, "explicit/startup-cache/mapping");
  EXPECT_EQ(before->mLines[0].mKind, bqIMemoryReporter::KIND_NONHEAP);
  // The mapping counts with the size of the whole file, header and index included, before any blob
  // is requested.
  EXPECT_EQ(before->mLines[0].mAmount, int64_t(file.size()));
  EXPECT_EQ(before->mLines[1].mPath, "explicit/startup-cache/data");
  EXPECT_EQ(before->mLines[1].mKind, bqIMemoryReporter::KIND_HEAP);
  Get(cache, "a");
  mHoldWrites = true;
  mTimer->Fire();
  RefPtr<ReportRecorder> after = new ReportRecorder();
  ASSERT_EQ(cache->CollectReports(after, nullptr, false), BQ_OK);
  // The mapping is released when the write is scheduled, before the held task has run, while the
  // 3,000 decompressed bytes of a now count as heap.
  EXPECT_EQ(after->mLines[0].mAmount, 0);
  EXPECT_GE(after->mLines[1].mAmount, before->mLines[1].mAmount + 3000);
  // Drops the parked write unrun, before TearDown shuts the cache down.
  mHeldWrites.clear();
}

// Two notifications giving exactly 2 also show that the cache observes the topic once; a double
// registration would give 4.
TEST_F(StartupCacheTest, ALocaleChangeIsCountedOnly) {
  StartupCache* cache = StartupCache::Instance();
  ASSERT_TRUE(cache);
  Notify("intl:app-locales-changed");
  Notify("intl:app-locales-changed");
  EXPECT_EQ(cache->LocaleChangeCount(), 2u);
}

}  // namespace
}  // namespace halvane
