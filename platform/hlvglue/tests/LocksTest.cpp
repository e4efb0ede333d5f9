// The lock primitives under contention.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/TimeStamp.h"

using halvane::detail::ConditionVariableImpl;
using halvane::detail::CVStatus;
using halvane::detail::MutexAutoLock;
using halvane::detail::MutexAutoUnlock;
using halvane::detail::MutexImpl;
using halvane::detail::RWLockImpl;

namespace {

constexpr int kThreads = 8;
constexpr int kIterations = 20000;

// Yielding between the read and the write invites other threads into the gap, so a lock that fails
// to exclude would lose increments. The expected total is 8 * 20000 = 160000.
TEST(HlvLocks, MutexSerialisesReadModifyWrite) {
  MutexImpl mutex;
  // A plain (non-atomic) counter loses updates unless the lock really excludes.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        mutex.lock();
        long value = counter;
        std::this_thread::yield();
        counter = value + 1;
        mutex.unlock();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counter, long(kThreads) * kIterations);
}

TEST(HlvLocks, TryLockFailsWhileAnotherThreadHoldsTheLock) {
  MutexImpl mutex;
  mutex.lock();
  // Starts as true so that the false expected below can come only from tryLock. Joining at once
  // makes the plain variable readable here.
  bool acquired = true;
  std::thread([&] { acquired = mutex.tryLock(); }).join();
  EXPECT_FALSE(acquired);
  mutex.unlock();
  std::thread([&] {
    acquired = mutex.tryLock();
    // The thread that took the lock must give it back, since the mutex is destroyed when the test
    // ends.
    if (acquired) {
      mutex.unlock();
    }
  }).join();
  EXPECT_TRUE(acquired);
}

#ifndef NDEBUG
// Whether another thread finds the mutex free (and so leaves it as it was).
bool FreeForAnotherThread(MutexImpl& aMutex) {
  bool free = false;
  std::thread other([&] {
    free = aMutex.tryLock();
    if (free) {
      aMutex.unlock();
    }
  });
  other.join();
  return free;
}

TEST(HlvLocks, ScopedGuardsHoldAndReleaseForTheirScope) {
  MutexImpl mutex;
  {
    MutexAutoLock lock(mutex);
    EXPECT_EQ(&lock.Mutex(), &mutex);
    EXPECT_FALSE(FreeForAnotherThread(mutex));
    {
      // Reverses the guard for the inner scope: the mutex is released here and taken again at the
      // closing brace, while the outer guard still releases it at the end.
      MutexAutoUnlock unlock(lock);
      EXPECT_TRUE(FreeForAnotherThread(mutex));
    }
    EXPECT_FALSE(FreeForAnotherThread(mutex));
  }
  EXPECT_TRUE(FreeForAnotherThread(mutex));
}

// The second lock runs in a child process, whose death by SIGTRAP and exact message are checked.
// Error 35 is EDEADLK on Linux.
TEST(HlvLocks, RelockingByTheOwnerStopsInDebugBuilds) {
  EXPECT_EXIT(
      {
        MutexImpl mutex;
        mutex.lock();
        mutex.lock();
      },
      testing::KilledBySignal(SIGTRAP),
      "^HLV_CRASH\\(pthread_mutex_lock failed with error 35\\)\n$");
}
#endif

TEST(HlvLocks, ReadersNeverSeeHalfAWrite) {
  RWLockImpl lock;
  long first = 0;
  long second = 0;
  // Atomic because several readers may set it at once while holding only the shared lock.
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        lock.writeLock();
        ++first;
        // Here first is one ahead of second, which is the state a reader must never observe.
        std::this_thread::yield();
        ++second;
        lock.writeUnlock();
      }
    });
  }
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        lock.readLock();
        if (first != second) {
          torn = true;
        }
        lock.readUnlock();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(torn);
  // Two writers make 40000 increments each way; a lower figure would mean that writers did not
  // exclude each other.
  EXPECT_EQ(first, 2L * kIterations);
  EXPECT_EQ(second, 2L * kIterations);
}

// If read locks excluded each other, the inner thread would block and join would never return, so
// a failure shows as a hang.
TEST(HlvLocks, ReadLocksAreShared) {
  RWLockImpl lock;
  lock.readLock();
  // A second reader gets in while the first still holds its read lock.
  std::thread([&] {
    lock.readLock();
    lock.readUnlock();
  }).join();
  lock.readUnlock();
}

// The queue, the count and the sum are touched under the mutex alone until the consumers are
// joined. Items leave from the back in no fixed order, so the sum rather than the sequence shows
// that each was taken once.
TEST(HlvLocks, ConditionVariableHandsOverEveryItem) {
  MutexImpl mutex;
  ConditionVariableImpl cv;
  std::vector<int> queue;
  long consumedSum = 0;
  int consumed = 0;
  constexpr int kItems = 5000;
  std::vector<std::thread> consumers;
  for (int t = 0; t < 3; ++t) {
    consumers.emplace_back([&] {
      mutex.lock();
      while (true) {
        // Rechecked after each wake-up, because a wake-up may be spurious or another consumer may
        // have taken the item. The count is tested too, so that sleepers leave once the last item
        // is gone.
        while (queue.empty() && consumed < kItems) {
          cv.wait(mutex);
        }
        if (consumed == kItems) {
          break;
        }
        consumedSum += queue.back();
        queue.pop_back();
        ++consumed;
        if (consumed == kItems) {
          // No further push will come to wake the consumers still waiting, so all of them are
          // woken to see the final count.
          cv.notify_all();
        }
      }
      mutex.unlock();
    });
  }
  for (int i = 1; i <= kItems; ++i) {
    mutex.lock();
    queue.push_back(i);
    cv.notify_one();
    mutex.unlock();
  }
  for (auto& thread : consumers) {
    thread.join();
  }
  EXPECT_EQ(consumed, kItems);
  // For 5000 items the sum is 5000 * 5001 / 2 = 12502500.
  EXPECT_EQ(consumedSum, long(kItems) * (kItems + 1) / 2);
}

TEST(HlvLocks, TimedWaitTimesOutOrIsWoken) {
  MutexImpl mutex;
  ConditionVariableImpl cv;
  mutex.lock();
  // Read before the wait starts, so the measured span covers the full 20 ms, given in nanoseconds.
  halvane::TimeStamp before = halvane::TimeStamp::Now();
  CVStatus status = cv.wait_for(mutex, 20 * 1000 * 1000);
  int64_t waited = halvane::TimeStamp::Now() - before;
  EXPECT_EQ(status, CVStatus::Timeout);
  EXPECT_GE(waited, 20 * 1000 * 1000);
  EXPECT_EQ(cv.wait_for(mutex, -5), CVStatus::Timeout);
  mutex.unlock();

  // A duration beyond the clock's range waits until notified.
  bool ready = false;
  std::thread notifier([&] {
    mutex.lock();
    ready = true;
    cv.notify_all();
    mutex.unlock();
  });
  mutex.lock();
  // The notifier may finish before this thread gets the mutex. Then ready is already true and the
  // wait, which nothing would end, is skipped.
  while (!ready) {
    EXPECT_EQ(cv.wait_for(mutex, INT64_MAX), CVStatus::NoTimeout);
  }
  mutex.unlock();
  notifier.join();
}

}  // namespace
