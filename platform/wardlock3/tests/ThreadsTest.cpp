/*
 * Runs the runtime's threads, per-thread values, locks and monitors with real contending threads.
 * Workers hand results back through a probe, captured locals or statics, and the tests join a
 * worker before reading what it stored in plain variables. Statics appear where the thread entry
 * is a lambda turned into a function pointer, since such a lambda cannot capture. In the monitor
 * tests, shared flags and counters are plain variables because they are touched only with the
 * monitor held or after a join.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/wardlock3/kerntime.h"

namespace {

// Lives on the test's stack and is written by the new thread, so the test must join that thread
// before reading it or returning.
struct Probe {
  KTThread* seen = nullptr;
  KTThread* seenAgain = nullptr;
  size_t stackSize = 0;
};

void RecordSelf(void* aArg) {
  Probe* probe = static_cast<Probe*>(aArg);
  probe->seen = KT_GetCurrentThread();
  probe->seenAgain = KT_GetCurrentThread();
  pthread_attr_t attr;
  // Asks for the attributes of the running thread, which gives the stack it really has and not the
  // size that was requested.
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &probe->stackSize);
  pthread_attr_destroy(&attr);
}

TEST(KTThreads, CurrentThreadIsTheCreatedObject) {
  Probe probe;
  // With 4096-byte pages this is 2097152 - 8192 = 2088960 bytes, still a whole number of pages.
  const uint32_t kStack = 2 * 1024 * 1024 - 2 * KT_GetPageSize();
  KTThread* thread = KT_CreateThread(KT_USER_THREAD, RecordSelf, &probe, KT_PRIORITY_NORMAL,
                                     KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, kStack);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(KT_JoinThread(thread), KT_SUCCESS);
  EXPECT_EQ(probe.seen, thread);
  EXPECT_EQ(probe.seenAgain, thread);
  // At least, not exactly: the system may make the stack larger than requested.
  EXPECT_GE(probe.stackSize, kStack);
}

TEST(KTThreads, ForeignThreadsGetAStableObjectOfTheirOwn) {
  KTThread* mine = KT_GetCurrentThread();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(KT_GetCurrentThread(), mine);
  KTThread* first = nullptr;
  KTThread* second = nullptr;
  // std::thread starts this one without KT_CreateThread, so the first KT_GetCurrentThread call has
  // to supply an object for it.
  std::thread other([&] {
    first = KT_GetCurrentThread();
    second = KT_GetCurrentThread();
    // A foreign thread cannot be joined through the runtime.
    EXPECT_EQ(KT_JoinThread(first), KT_FAILURE);
  });
  other.join();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, mine);
}

TEST(KTThreads, BadArgumentsAndJoinRules) {
  auto noop = [](void*) {};
  EXPECT_EQ(KT_CreateThread(KT_USER_THREAD, nullptr, nullptr, KT_PRIORITY_NORMAL, KT_GLOBAL_THREAD,
                            KT_JOINABLE_THREAD, 0),
            nullptr);
  EXPECT_EQ(KT_GetError(), KT_INVALID_ARGUMENT_ERROR);
  // The cast gets a number past the type check that is not accepted as a priority.
  EXPECT_EQ(KT_CreateThread(KT_USER_THREAD, noop, nullptr, static_cast<KTThreadPriority>(4),
                            KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0),
            nullptr);
  EXPECT_EQ(KT_JoinThread(nullptr), KT_FAILURE);
  EXPECT_EQ(KT_JoinThread(KT_GetCurrentThread()), KT_FAILURE);

  // An unjoinable thread gives nothing to wait on, so this counter reports that it ran. It is
  // atomic because the test polls it while the thread is running.
  static std::atomic<int> sRan{0};
  KTThread* detached = KT_CreateThread(
      KT_SYSTEM_THREAD, [](void*) { sRan.fetch_add(1); }, nullptr, KT_PRIORITY_NORMAL,
      KT_GLOBAL_THREAD, KT_UNJOINABLE_THREAD, 0);
  EXPECT_NE(detached, nullptr);
  while (sRan.load() == 0) {
    usleep(1000);
  }
}

TEST(KTThreads, NamesAreKeptInFullAndTruncatedForTheKernel) {
  const struct {
    const char* name;
    // Linux keeps 16 bytes for a thread name including the terminator, which leaves 15. In the
    // last row the letters a to n fill 14 bytes and the next character needs bytes 15 and 16, so
    // cutting at 15 would leave half a character.
    const char* kernel;
  } kCases[] = {
      {"Short", "Short"},
      {"ExactlyFifteen!", "ExactlyFifteen!"},
      {"A name far longer than fifteen bytes", "A name far long"},
      // A two-byte character straddling byte 15 is left out whole.
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
  };
  for (const auto& c : kCases) {
    std::string full;
    char kernel[64] = {};
    // A fresh thread for each row starts without a name, which the first check relies on, and
    // leaves the test's own thread unnamed by this table.
    std::thread named([&] {
      EXPECT_EQ(KT_GetThreadName(KT_GetCurrentThread()), nullptr);
      ASSERT_EQ(KT_SetCurrentThreadName(c.name), KT_SUCCESS);
      // Copies the name while its thread is still running, so the later check does not depend on
      // how long the runtime keeps the text.
      full = KT_GetThreadName(KT_GetCurrentThread());
      pthread_getname_np(pthread_self(), kernel, sizeof(kernel));
    });
    named.join();
    EXPECT_EQ(full, c.name);
    EXPECT_STREQ(kernel, c.kernel);
  }
}

TEST(KTThreads, RenamingKeepsEarlierNamesReadable) {
  ASSERT_EQ(KT_SetCurrentThreadName("first"), KT_SUCCESS);
  // Holds the raw pointer across the rename: the runtime may neither free nor overwrite the old
  // text, as another thread could still be reading it.
  const char* earlier = KT_GetThreadName(KT_GetCurrentThread());
  ASSERT_EQ(KT_SetCurrentThreadName("second"), KT_SUCCESS);
  EXPECT_STREQ(earlier, "first");
  EXPECT_STREQ(KT_GetThreadName(KT_GetCurrentThread()), "second");
}

TEST(KTThreads, PriorityBecomesANiceValue) {
  // Nice values run from -20 to 19, so -100 can only mean that the thread stored nothing.
  static int sNice = -100;
  // Linux keeps a nice value for each thread, so the lambda passes its own kernel thread id; the
  // process id would give the main thread's value.
  KTThread* thread = KT_CreateThread(
      KT_USER_THREAD,
      [](void*) { sNice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); },
      nullptr, KT_PRIORITY_LOW, KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(KT_JoinThread(thread), KT_SUCCESS);
  // Ten below the process's own priority, as far as nice values go (also under "nice").
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  // A base of 0 gives 10, while a base of 12 would give 22 and is capped at 19.
  EXPECT_EQ(sNice, base + 10 > 19 ? 19 : base + 10);
  EXPECT_EQ(KT_SetThreadPriority(nullptr, KT_PRIORITY_LOW), KT_FAILURE);
}

struct Counted {
  std::atomic<int>* destroyed;
};

std::atomic<int> sDestroyed{0};
void* sLastDestroyed = nullptr;

// Stores the value before raising the count, so a reader that has seen the new count also sees
// which value was released.
void CountDestruction(void* aValue) {
  sLastDestroyed = aValue;
  sDestroyed.fetch_add(1);
}

TEST(KTThreadPrivate, DestructorRunsAtThreadExitAndOnReplacement) {
  uint32_t index = 0;
  ASSERT_EQ(KT_NewThreadPrivateIndex(&index, CountDestruction), KT_SUCCESS);
  static int sValueA, sValueB;
  static uint32_t sIndex;
  sIndex = index;
  // The counter is shared by the whole file and outlives a run, so it is reset for the absolute
  // counts below.
  sDestroyed = 0;
  KTThread* thread = KT_CreateThread(
      KT_USER_THREAD,
      [](void*) {
        EXPECT_EQ(KT_GetThreadPrivate(sIndex), nullptr);
        KT_SetThreadPrivate(sIndex, &sValueA);
        EXPECT_EQ(KT_GetThreadPrivate(sIndex), &sValueA);
        KT_SetThreadPrivate(sIndex, &sValueA);  // the same value is not released
        EXPECT_EQ(sDestroyed.load(), 0);
        // Replacing a different value releases the old one at once, on the calling thread, so the
        // count is already 1 on the next line.
        KT_SetThreadPrivate(sIndex, &sValueB);
        EXPECT_EQ(sDestroyed.load(), 1);
        EXPECT_EQ(sLastDestroyed, &sValueA);
      },
      nullptr, KT_PRIORITY_NORMAL, KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(KT_JoinThread(thread), KT_SUCCESS);
  // One release came from the replacement (sValueA) and one from the thread's exit (sValueB). The
  // exit release must have finished before the join returns.
  EXPECT_EQ(sDestroyed.load(), 2);
  EXPECT_EQ(sLastDestroyed, &sValueB);
  // Values are per thread.
  EXPECT_EQ(KT_GetThreadPrivate(index), nullptr);
}

TEST(KTThreadPrivate, WithoutADestructor) {
  uint32_t index = 0;
  ASSERT_EQ(KT_NewThreadPrivateIndex(&index, nullptr), KT_SUCCESS);
  int value = 0;
  ASSERT_EQ(KT_SetThreadPrivate(index, &value), KT_SUCCESS);
  EXPECT_EQ(KT_GetThreadPrivate(index), &value);
  // Empties the slot before the local goes out of scope, so this thread keeps no pointer to it.
  EXPECT_EQ(KT_SetThreadPrivate(index, nullptr), KT_SUCCESS);
  // For an index that was never handed out, reading gives null and writing fails.
  EXPECT_EQ(KT_GetThreadPrivate(0xffffffffu), nullptr);
  EXPECT_EQ(KT_SetThreadPrivate(0xffffffffu, &value), KT_FAILURE);
  EXPECT_EQ(KT_NewThreadPrivateIndex(nullptr, nullptr), KT_FAILURE);
}

TEST(KTLocks, PlainLock) {
  KTLock* lock = KT_NewLock();
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(KT_Unlock(lock), KT_FAILURE);  // not held
  KT_Lock(lock);
  // Joined before the owner unlocks, so the lock is certainly held during this attempt and the
  // failure is about who holds it.
  std::thread other([&] { EXPECT_EQ(KT_Unlock(lock), KT_FAILURE); });  // held by someone else
  other.join();
  EXPECT_EQ(KT_Unlock(lock), KT_SUCCESS);
  KT_DestroyLock(lock);
}

TEST(KTLocksDeathTest, TakingAPlainLockTwiceStops) {
  // The block runs in a child process, so the lock left held there does not affect later tests.
  // The text is matched against the child's error output; the second KT_Lock has to end the
  // process and not wait for itself.
  EXPECT_DEATH(
      {
        KTLock* lock = KT_NewLock();
        KT_Lock(lock);
        KT_Lock(lock);
      },
      "KT_Lock on a lock this thread already holds");
}

TEST(KTMonitors, Reentrancy) {
  KTMonitor* monitor = KT_NewMonitor();
  ASSERT_NE(monitor, nullptr);
  KT_EnterMonitor(monitor);
  KT_EnterMonitor(monitor);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    // Holds whatever the timing, because this thread has not yet entered the monitor.
    EXPECT_EQ(KT_ExitMonitor(monitor), KT_FAILURE);  // not the owner
    EXPECT_EQ(KT_Notify(monitor), KT_FAILURE);
    KT_EnterMonitor(monitor);
    entered = true;
    KT_ExitMonitor(monitor);
  });
  EXPECT_EQ(KT_ExitMonitor(monitor), KT_SUCCESS);
  // Gives the other thread time to get in wrongly. A slow machine can only hide such an error, not
  // cause a false failure.
  usleep(20000);
  EXPECT_FALSE(entered.load()) << "one exit of two must keep the monitor";
  EXPECT_EQ(KT_ExitMonitor(monitor), KT_SUCCESS);
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(KT_ExitMonitor(monitor), KT_FAILURE);
  EXPECT_EQ(KT_GetError(), KT_INVALID_STATE_ERROR);
  KT_DestroyMonitor(monitor);
}

TEST(KTMonitors, WaitReleasesEveryLevelAndRestoresThem) {
  KTMonitor* monitor = KT_NewMonitor();
  bool ready = false;
  KT_EnterMonitor(monitor);
  KT_EnterMonitor(monitor);
  // The notifier can enter only once KT_Wait has let go of both levels; if it released just one,
  // neither thread would proceed.
  std::thread notifier([&] {
    KT_EnterMonitor(monitor);
    ready = true;
    EXPECT_EQ(KT_NotifyAll(monitor), KT_SUCCESS);
    KT_ExitMonitor(monitor);
  });
  // A wait may end without the condition being true, so the flag is tested again after each wake.
  while (!ready) {
    ASSERT_EQ(KT_Wait(monitor, KT_INTERVAL_NO_TIMEOUT), KT_SUCCESS);
  }
  // Joining with the monitor held cannot deadlock: to see the flag set, this thread had to get the
  // monitor back, so the notifier had already left it.
  notifier.join();
  EXPECT_EQ(KT_ExitMonitor(monitor), KT_SUCCESS);
  EXPECT_EQ(KT_ExitMonitor(monitor), KT_SUCCESS);
  EXPECT_EQ(KT_ExitMonitor(monitor), KT_FAILURE);
  EXPECT_EQ(KT_Wait(monitor, KT_INTERVAL_NO_TIMEOUT), KT_FAILURE);  // not entered
  KT_DestroyMonitor(monitor);
}

TEST(KTMonitors, NotifyWakesOneOfManyAndWaitTimesOut) {
  KTMonitor* monitor = KT_NewMonitor();
  int tokens = 0;
  int consumed = 0;
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      KT_EnterMonitor(monitor);
      // The token count is tested before waiting, so a notify sent before this consumer arrived is
      // not lost: its token is still there to take.
      while (tokens == 0) {
        KT_Wait(monitor, KT_INTERVAL_NO_TIMEOUT);
      }
      --tokens;
      ++consumed;
      KT_ExitMonitor(monitor);
    });
  }
  for (int i = 0; i < 3; ++i) {
    KT_EnterMonitor(monitor);
    ++tokens;
    // Waking one waiter is enough, since one token was added and any consumer can take it.
    KT_Notify(monitor);
    KT_ExitMonitor(monitor);
  }
  for (std::thread& t : consumers) {
    t.join();
  }
  EXPECT_EQ(consumed, 3);

  KT_EnterMonitor(monitor);
  KTIntervalTime start = KT_IntervalNow();
  // Running out of time also returns success, so a caller must check its own condition to tell a
  // timeout from a notify.
  EXPECT_EQ(KT_Wait(monitor, 30), KT_SUCCESS);
  // Allows 10 ms less than the wait, because the interval clock can lag behind the real time.
  EXPECT_GE(KT_IntervalNow() - start, 20u);
  EXPECT_EQ(KT_ExitMonitor(monitor), KT_SUCCESS);
  KT_DestroyMonitor(monitor);
}

}  // namespace
