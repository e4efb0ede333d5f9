// The engine's threads and the helper-thread pool: the thread wrapper, thread counts, the
// choice of tasks by kind and priority, the built-in pool and an embedder's pool.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "js/src/vm/EngineThread.h"
#include "js/src/vm/HelperThreads.h"

namespace js {
namespace {

std::atomic<int> gRan{0};

// The thread's entry point. The counter is atomic because it is raised on the new thread and read
// on the test's.
unsigned CountRun(void* aCounter) {
  static_cast<std::atomic<int>*>(aCounter)->fetch_add(1);
  return 0;
}

TEST(EngineThread, CreatesJoinsAndComparesIdentities) {
  std::atomic<int> ran{0};
  // One thread per stack size. Both are joined before the counter is read, so it must be exactly
  // 2.
  for (uint32_t stack : {0u, 256u * 1024u}) {
    EngineThread thread(stack);
    EXPECT_FALSE(thread.Joinable());
    ASSERT_TRUE(thread.Create(CountRun, &ran));
    EXPECT_TRUE(thread.Joinable());
    EXPECT_NE(thread.Id(), ThreadId::ThisThreadId());
    thread.Join();
    EXPECT_FALSE(thread.Joinable());
  }
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(ThreadId(), ThreadId());
  // Identity goes by the number alone: two different handles with the number 7 are equal, while
  // equal handles with 7 and 8 are not.
  EXPECT_EQ(ThreadId(reinterpret_cast<void*>(1), 7), ThreadId(reinterpret_cast<void*>(2), 7));
  EXPECT_NE(ThreadId(nullptr, 7), ThreadId(nullptr, 8));
}

TEST(EngineThread, ProcessorCountIsCachedAndNamingWorksWithoutADebugger) {
  // Drops any count cached earlier in this process, so the first call below has to work it out and
  // the second has to repeat it.
  ResetCachedProcessorCountForTesting();
  uint32_t first = CachedProcessorCount();
  EXPECT_GE(first, 1u);
  EXPECT_EQ(CachedProcessorCount(), first);
  NameCurrentThreadForDebugger("js-test-thread");
  SleepCurrentThread(0);
  // A negative time must return as well, not wait or stop the process.
  SleepCurrentThread(-5);
}

TEST(EngineThreadDeathTest, Stops) {
  EXPECT_DEATH(
      {
        EngineThread thread;
        thread.Join();
      },
      "HLV_RELEASE_ASSERT\\(joinable\\(\\)\\)");
  // The thread is created but not joined, so it is still joinable when the block ends, and its
  // destructor must stop the process.
  EXPECT_DEATH(
      {
        std::atomic<int> ran{0};
        EngineThread thread;
        (void)thread.Create(CountRun, &ran);
      },
      "HLV_RELEASE_ASSERT\\(!joinable\\(\\)\\)");
  EXPECT_DEATH(NameCurrentThreadForDebugger(nullptr), "HLV_RELEASE_ASSERT\\(name\\)");
}

TEST(HelperThreadState, ThreadCounts) {
  struct Row {
    uint32_t processors;
    size_t cpuCount;
    size_t threadCount;
  };
  // The CPU count is capped at 8 and there are at least two threads: 1 processor gives 1 and 2,
  // while 16 processors give 8 and 8.
  const Row kRows[] = {{1, 1, 2}, {2, 2, 2}, {3, 3, 3}, {8, 8, 8}, {16, 8, 8}};
  for (const Row& row : kRows) {
    size_t cpus = 0;
    size_t threads = 0;
    HelperThreadState::CountsFor(row.processors, &cpus, &threads);
    EXPECT_EQ(cpus, row.cpuCount) << row.processors;
    EXPECT_EQ(threads, row.threadCount) << row.processors;
  }
}

// A task that records its name when it runs.
class NamedTask : public HelperTask {
 public:
  NamedTask(HelperTaskKind aKind, std::string aName, bool aPreferred = false, uint64_t aWeight = 0)
      : mKind(aKind), mName(std::move(aName)), mPreferred(aPreferred), mWeight(aWeight) {}
  void runHelperThreadTask(AutoLockHelperThreadState& aLock) override {
    // The task is entered with the lock held. It is released while the task works and taken again
    // when this object goes out of scope.
    HelperLockRelease unlocked(aLock);
    Record(mName);
  }
  HelperTaskKind kind() const override { return mKind; }
  const char* name() const override { return mName.c_str(); }
  bool isPreferredZodTask() const override { return mPreferred; }
  uint64_t zodWeight() const override { return mWeight; }

  static void Record(const std::string& aName) {
    // Tasks run without the helper lock, possibly several at once, so the shared list needs a lock
    // of its own.
    static halvane::detail::MutexImpl sLock;
    sLock.lock();
    sOrder.push_back(aName);
    sLock.unlock();
  }
  static std::vector<std::string> sOrder;

 private:
  HelperTaskKind mKind;
  std::string mName;
  bool mPreferred;
  uint64_t mWeight;
};
std::vector<std::string> NamedTask::sOrder;

// An embedder pool that only collects what it is handed; tests run the tasks.
std::vector<HelperTask*> gHanded;
void CollectingHook(HelperTask* aTask) { gHanded.push_back(aTask); }

class EmbedderPoolTest : public testing::Test {
 protected:
  void SetUp() override {
    NamedTask::sOrder.clear();
    gHanded.clear();
    // Sixteen processors let the tests tell the CPU count, 8, from the embedder's thread count, 2.
    // The embedder's pool is set before EnsureHelperThreadsReady, so no built-in threads are used.
    ASSERT_TRUE(CreateHelperThreadsStateFor(16));
    JS::UseEmbedderThreadPool(CollectingHook, 2, 1000000);
    ASSERT_TRUE(EnsureHelperThreadsReady());
  }
  // Defined further down, since it also resets a member of FakeCompile, a class declared only
  // later.
  void TearDown() override;

  void Submit(HelperTask* aTask) {
    AutoLockHelperThreadState lock;
    ASSERT_TRUE(HelperThreadStateOrNull()->submitTask(aTask, lock));
  }
  // Runs every task the pool was handed, in order, until nothing more is dispatched.
  void Drain() {
    // Finishing a task can dispatch the next one, which CollectingHook appends to gHanded during
    // the loop. The task is therefore taken off the list before it runs, and the list is checked
    // again each time.
    while (!gHanded.empty()) {
      HelperTask* task = gHanded.front();
      gHanded.erase(gHanded.begin());
      JS::RunQueuedHelperTask(task);
    }
  }
};

TEST_F(EmbedderPoolTest, NoBuiltinThreadsAndTheEmbeddersCount) {
  HelperThreadState* state = HelperThreadStateOrNull();
  EXPECT_FALSE(state->usesBuiltinPool());
  EXPECT_EQ(HelperThreadCount(), 2u);
  EXPECT_EQ(HelperCpuCount(), 8u);
  EXPECT_EQ(MaxWasmCompileThreads(), 2u);
  // Nine tenths of the stack size given in SetUp: 1000000 / 10 * 9.
  EXPECT_EQ(state->stackQuota(), 900000u);
}

TEST_F(EmbedderPoolTest, TasksAreChosenByKindAndPriority) {
  // The first two go straight out (two threads); the rest wait and are chosen as tasks end.
  NamedTask blockerA(HelperTaskKind::Compression, "blocker A");
  NamedTask blockerB(HelperTaskKind::GCParallel, "blocker B");
  Submit(&blockerA);
  Submit(&blockerB);
  ASSERT_EQ(gHanded.size(), 2u);

  NamedTask compression(HelperTaskKind::Compression, "compression");
  NamedTask zodLight(HelperTaskKind::Zod, "zod light", false, 1);
  NamedTask zodHeavy(HelperTaskKind::Zod, "zod heavy", false, 9);
  NamedTask zodHeavyLater(HelperTaskKind::Zod, "zod heavy later", false, 9);
  NamedTask zodPreferred(HelperTaskKind::Zod, "zod preferred", true, 0);
  NamedTask baselineFirst(HelperTaskKind::Baseline, "baseline first");
  NamedTask baselineLast(HelperTaskKind::Baseline, "baseline last");
  NamedTask gc(HelperTaskKind::GCParallel, "gc");
  // Submitted with compression first and gc last, so plain submission order could not give the
  // expected result.
  for (NamedTask* task : {&compression, &zodLight, &zodHeavy, &zodHeavyLater, &zodPreferred,
                          &baselineFirst, &baselineLast, &gc}) {
    Submit(task);
  }
  EXPECT_EQ(gHanded.size(), 2u);
  Drain();
  // After the blockers comes gc, then the Baseline tasks with the newest first, then the preferred
  // Zod task ahead of compression. The other Zod tasks go by weight, and the two of weight 9 keep
  // their order of submission.
  std::vector<std::string> expected = {
      "blocker A",      "blocker B",     "gc",        "baseline last", "baseline first",
      "zod preferred",  "compression",   "zod heavy", "zod heavy later", "zod light"};
  EXPECT_EQ(NamedTask::sOrder, expected);
}

TEST_F(EmbedderPoolTest, PromiseHelpersNeedTwoFreeThreads) {
  NamedTask blocker(HelperTaskKind::GCParallel, "blocker");
  Submit(&blocker);
  NamedTask promise(HelperTaskKind::PromiseHelper, "promise");
  Submit(&promise);
  // One of two threads is busy: the promise helper waits.
  EXPECT_EQ(gHanded.size(), 1u);
  {
    AutoLockHelperThreadState lock;
    // A thread is free and a task is queued, yet nothing may start. Once the blocker ends both
    // threads are free, and Drain runs the promise helper.
    EXPECT_FALSE(HelperThreadStateOrNull()->hasStartableTask(lock));
  }
  Drain();
  EXPECT_EQ(NamedTask::sOrder, (std::vector<std::string>{"blocker", "promise"}));
}

TEST_F(EmbedderPoolTest, CancellationRemovesOnlyTheSelectedQueuedTasks) {
  NamedTask a(HelperTaskKind::GCParallel, "a");
  NamedTask b(HelperTaskKind::GCParallel, "b");
  NamedTask c(HelperTaskKind::Zod, "cancel me");
  NamedTask d(HelperTaskKind::Zod, "keep me");
  // The first two fill both threads, so c and d are still queued when the cancellation comes.
  for (NamedTask* task : {&a, &b, &c, &d}) {
    Submit(task);
  }
  std::vector<std::string> cancelled;
  {
    AutoLockHelperThreadState lock;
    // The first function picks tasks of the given kind; the second receives each removed task
    // along with the list passed as its context. A removed task never runs.
    HelperThreadStateOrNull()->cancelTasks(
        HelperTaskKind::Zod,
        [](HelperTask* aTask, void*) { return std::string(aTask->name()) == "cancel me"; },
        &cancelled,
        [](HelperTask* aTask, void* aList) {
          static_cast<std::vector<std::string>*>(aList)->push_back(aTask->name());
        },
        lock);
  }
  EXPECT_EQ(cancelled, std::vector<std::string>{"cancel me"});
  Drain();
  EXPECT_EQ(NamedTask::sOrder, (std::vector<std::string>{"a", "b", "keep me"}));
}

TEST(BuiltinHelperPool, RunsTasksOnJSHelperThreads) {
  NamedTask::sOrder.clear();
  ASSERT_TRUE(CreateHelperThreadsStateFor(4));
  ASSERT_TRUE(EnsureHelperThreadsReady());
  EXPECT_TRUE(HelperThreadStateOrNull()->usesBuiltinPool());
  EXPECT_EQ(HelperThreadCount(), 4u);
  // The same nine tenths, here of the built-in stack size: 2088960 / 10 * 9 = 1880064.
  EXPECT_EQ(HelperThreadStateOrNull()->stackQuota(), 0x1FE000u / 10 * 9);
  std::vector<std::unique_ptr<NamedTask>> tasks;
  for (int i = 0; i < 50; ++i) {
    tasks.push_back(std::make_unique<NamedTask>(
        i % 2 ? HelperTaskKind::GCParallel : HelperTaskKind::Baseline, "t" + std::to_string(i)));
    // Held for one submission at a time, so the helper threads can take the lock between
    // submissions.
    AutoLockHelperThreadState lock;
    ASSERT_TRUE(HelperThreadStateOrNull()->submitTask(tasks.back().get(), lock));
  }
  // The test owns the tasks and reads sOrder without a lock, so all of them must have ended first.
  // Only their number is checked, since the order depends on the threads.
  WaitForAllHelperTasks();
  EXPECT_EQ(NamedTask::sOrder.size(), 50u);
  DiscardHelperThreadsState();
  EXPECT_EQ(HelperThreadStateOrNull(), nullptr);
}

}  // namespace
}  // namespace js

#include "js/src/vm/JSContext.h"
#include "js/src/vm/OffThreadCompile.h"

namespace js {
namespace {

// A compilation without a compiler. It ends as a real one must, by handing itself to the finish
// function for its kind, and its script and zone are what the selectors match against.
class FakeCompile : public CompileTask {
 public:
  FakeCompile(HelperTaskKind aKind, const void* aScript, JS::Zone* aZone)
      : mKind(aKind), mScript(aScript), mZone(aZone) {}
  void runHelperThreadTask(AutoLockHelperThreadState& aLock) override {
    {
      // Released so that cancelling can proceed while the loop waits for its flag. The inner scope
      // ends before the finish functions, which need the lock held again.
      HelperLockRelease unlocked(aLock);
      // A long compilation: it runs until asked to stop.
      while (waitForCancel && !cancelRequested.load()) {
        SleepCurrentThread(1);
      }
    }
    if (mKind == HelperTaskKind::Zod) {
      FinishOffThreadZodCompile(this, aLock);
    } else {
      FinishOffThreadBaselineCompile(this, aLock);
    }
  }
  HelperTaskKind kind() const override { return mKind; }
  const char* name() const override { return "FakeCompile"; }
  const void* script() const override { return mScript; }
  JS::Zone* zone() const override { return mZone; }
  JSRuntime* runtime() const override { return FakeRuntime(); }
  // Not atomic, so it has to be set before the task is submitted and left alone afterwards.
  bool waitForCancel = false;
  // Made on first use and gone with the test's helper-thread state: a runtime counts as live from
  // its construction, so no other test of this binary may see it.
  static std::unique_ptr<JSRuntime> sRuntime;
  static JSRuntime* FakeRuntime() {
    if (!sRuntime) sRuntime = std::make_unique<JSRuntime>(nullptr);
    return sRuntime.get();
  }

 private:
  HelperTaskKind mKind;
  const void* mScript;
  JS::Zone* mZone;
};

std::unique_ptr<JSRuntime> FakeCompile::sRuntime;

void EmbedderPoolTest::TearDown() {
  // The helper state goes first, while the runtime that its tasks refer to still exists.
  DiscardHelperThreadsState();
  FakeCompile::sRuntime.reset();
}

// A global, so that the lambda passed as a callback can fill it without capturing anything.
std::vector<CompileTask*> gFinished;

TEST_F(EmbedderPoolTest, CompilationsAreCancelledByZoneAndByScript) {
  // Made-up addresses that serve only to tell two zones apart; nothing may read through them.
  JS::Zone* zoneA = reinterpret_cast<JS::Zone*>(uintptr_t(0xA0));
  JS::Zone* zoneB = reinterpret_cast<JS::Zone*>(uintptr_t(0xB0));
  int scripts[4] = {};
  FakeCompile running(HelperTaskKind::Zod, &scripts[0], zoneA);
  running.waitForCancel = true;
  NamedTask blocker(HelperTaskKind::GCParallel, "blocker");
  FakeCompile queuedA(HelperTaskKind::Zod, &scripts[1], zoneA);
  FakeCompile queuedB(HelperTaskKind::Zod, &scripts[2], zoneB);
  FakeCompile baselineB(HelperTaskKind::Baseline, &scripts[3], zoneB);
  {
    AutoLockHelperThreadState lock;
    ASSERT_TRUE(SubmitZodCompileTask(&running, lock));
  }
  ASSERT_EQ(gHanded.size(), 1u);
  Submit(&blocker);  // the second thread is busy too: the rest stay queued
  {
    AutoLockHelperThreadState lock;
    ASSERT_TRUE(SubmitZodCompileTask(&queuedA, lock));
    ASSERT_TRUE(SubmitZodCompileTask(&queuedB, lock));
    ASSERT_TRUE(SubmitBaselineCompileTask(&baselineB, lock));
  }
  ASSERT_EQ(gHanded.size(), 2u);
  // The embedder runs the long compilation on a thread of its own.
  HelperTask* longTask = gHanded[0];
  gHanded.erase(gHanded.begin());
  // Run on this thread, the task would never return, because it waits for a cancel request that is
  // only made below.
  std::thread runner([longTask] { JS::RunQueuedHelperTask(longTask); });

  gFinished.clear();
  auto collect = [](CompileTask* aTask) { gFinished.push_back(aTask); };
  CancelOffThreadZodCompiles(CompileTaskSelector::ForZone(zoneA), collect);
  // Joined before gHanded is used again: when the task ends on the other thread, the next one may
  // be handed out there, and CollectingHook appends without a lock.
  runner.join();
  // The queued zone-A task and the running one (stopped through its flag) were handed back.
  EXPECT_EQ(gFinished.size(), 2u);
  EXPECT_TRUE(running.cancelRequested.load());
  {
    AutoLockHelperThreadState lock;
    // The blocker has been handed out but not run, and it already counts as running. The thread
    // freed by the cancelled task went to the Baseline task, which leaves one queued Zod task and
    // two running.
    EXPECT_EQ(HelperThreadStateOrNull()->queuedCount(HelperTaskKind::Zod) +
                  HelperThreadStateOrNull()->runningList().Length(),
              3u);  // zone B's Zod task, the blocker and the Baseline task
  }
  // The rest run to the end and wait on the finished lists, from which cancelling takes them.
  Drain();
  // The blocker is no compilation, so only queuedB and baselineB are counted. Each of the two
  // calls below takes one of them off its finished list, which brings the count back to 0.
  EXPECT_EQ(FinishedOffThreadCompilations(running.runtime()).load(), 2u);
  gFinished.clear();
  CancelOffThreadBaselineCompiles(CompileTaskSelector::ForScript(&scripts[3]), collect);
  EXPECT_EQ(gFinished, std::vector<CompileTask*>{&baselineB});
  gFinished.clear();
  CancelOffThreadZodCompiles(CompileTaskSelector::ForScript(&scripts[2]), collect);
  EXPECT_EQ(gFinished, std::vector<CompileTask*>{&queuedB});
  EXPECT_EQ(FinishedOffThreadCompilations(running.runtime()).load(), 0u);
}

}  // namespace
}  // namespace js
