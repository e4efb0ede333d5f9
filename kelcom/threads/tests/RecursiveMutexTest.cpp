/*
 * Checks that a recursive lock and a reader-writer lock keep another thread out for as long as a
 * blocking hold remains. The test thread takes the lock, starts a thread that wants it too, and
 * watches an atomic flag that thread sets once inside.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "kelcom/threads/RecursiveMutex.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"

namespace halvane {
namespace {

using testing::TestThread;

TEST(RecursiveMutexTest, OtherThreadsEnterOnlyAfterTheLastUnlock) {
  RecursiveMutex mutex("RecursiveMutexTest.mRecursiveMutex");
  std::atomic<bool> entered{false};
  mutex.Lock();
  mutex.Lock();
  TestThread other([&] {
    RecursiveMutexAutoLock lock(mutex);
    entered = true;
  });
  mutex.Unlock();
  // This can only catch a wrong entry that happens during the 1000 reads; a correct lock passes
  // whatever the timing.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(entered.load()) << "one level is still held";
  }
  mutex.Unlock();
  other.Join();
  EXPECT_TRUE(entered.load());
}

TEST(RWLockTest, ReadersShareAndAWriterExcludes) {
  RWLock lock("RWLockTest");
  lock.readLock();
  std::atomic<bool> readerIn{false};
  TestThread reader([&] {
    lock.readLock();
    readerIn = true;
    lock.readUnlock();
  });
  // Joined while this thread still holds its read lock, so readers that excluded one another would
  // hang here.
  reader.Join();
  EXPECT_TRUE(readerIn.load()) << "a second reader is not kept out";

  std::atomic<bool> writerIn{false};
  TestThread writer([&] {
    lock.writeLock();
    writerIn = true;
    lock.writeUnlock();
  });
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(writerIn.load());
  }
  lock.readUnlock();
  writer.Join();
  EXPECT_TRUE(writerIn.load());
}

}  // namespace
}  // namespace halvane
