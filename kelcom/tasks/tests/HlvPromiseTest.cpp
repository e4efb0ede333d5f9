/*
 * Tests how promises settle, dispatch and chain, and how InvokeOnTarget carries a result back from
 * another thread. A test usually attaches consumers that record their outcome in captured locals,
 * settles the promise here or on another thread, and then pumps this thread's events until the
 * record shows up. Checks made with no pumping in between prove what happens inside a call. Checks
 * of order depend on events being queued before the pump starts. Worker threads are created per
 * test and shut down at its end, after the events under test have run.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/tasks/HlvPromise.h"
#include "kelcom/tasks/TaskQueue.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::testing {
namespace {

using IntPromise = HlvPromise<int, std::string, /* IsExclusive = */ false>;
using ExclusiveIntPromise = HlvPromise<int, std::string, /* IsExclusive = */ true>;

class HlvPromiseTest : public TasksTest {
 protected:
  // The thread that runs the test body becomes the default target, so consumers sent to mMain run
  // only while the test pumps events.
  void SetUp() override {
    TasksTest::SetUp();
    mMain = BQ_GetCurrentThread();
  }
  // The caller keeps the returned reference and ends the thread itself with Shutdown.
  RefPtr<bqIThread> NewThread(const char* aName) {
    RefPtr<bqIThread> thread;
    EXPECT_EQ(BQ_NewNamedThread(bqCString(aName), getter_AddRefs(thread)), BQ_OK);
    return thread;
  }
  // Held as a plain pointer, with no reference taken.
  bqIEventTarget* mMain = nullptr;
};

// Only the first settlement counts: after Reject("first"), neither the Resolve(7) nor the second
// Reject may reach the consumer, and both must leave a line in the log.
TEST_F(HlvPromiseTest, SettlesOnceAndLogsTheIgnoredSecondSettlement) {
  // mkdtemp replaces the XXXXXX in place, so this has to be a writable array. It then holds the
  // directory name used for the log path and for rmdir.
  char pattern[] = "/tmp/hlvpromise_log.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string base = std::string(pattern) + "/log";
  LogModuleManager::SetLogFilePath(base.c_str());
  // The file is read back below before the log path is reset, so the lines must have reached it by
  // then.
  LogModuleManager::SetIsSync(true);
  LogModuleManager::GetModule("HlvPromise")->SetLevel(LogLevel::Debug);

  RefPtr<IntPromise::Private> p = new IntPromise::Private("creator");
  std::vector<std::string> seen;
  p->Then(
      mMain, "consumer", [&](int aValue) { seen.push_back("resolved " + std::to_string(aValue)); },
      [&](std::string aError) { seen.push_back("rejected " + aError); });
  p->Reject(std::string("first"), "rejecter");
  p->Resolve(7, "late resolver");
  p->Reject(std::string("second"), "late rejecter");
  ASSERT_TRUE(RunEventsUntil([&] { return !seen.empty(); }));
  // The wait above ends at the first callback. Pumping a little longer gives a wrongly dispatched
  // second one the chance to appear before the exact comparison.
  RunEventsFor(10);
  EXPECT_EQ(seen, std::vector<std::string>{"rejected first"});

  // Logging goes off before the promise is released, so nothing the release might log ends up in
  // the text checked below.
  LogModuleManager::GetModule("HlvPromise")->SetLevel(LogLevel::Disabled);
  p = nullptr;
  // The log may be written with or without the suffix, so both names are tried here and both are
  // unlinked at the end. rmdir needs an empty directory.
  std::ifstream in(base + ".hlv_log");
  if (!in) {
    in.open(base);
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  EXPECT_NE(log.find("late resolver ignored already resolved or rejected HlvPromise"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("late rejecter ignored already resolved or rejected HlvPromise"),
            std::string::npos);
  EXPECT_NE(log.find("creator creating HlvPromise"), std::string::npos);
  // No dispatch mode was chosen for this promise, so this line also shows that normal dispatch is
  // the default.
  EXPECT_NE(log.find("normal dispatch"), std::string::npos);
  LogModuleManager::SetLogFilePath("");
  unlink((base + ".hlv_log").c_str());
  unlink(base.c_str());
  rmdir(pattern);
}

// Three threads take part: this one attaches the consumer, a second settles the promise, and the
// worker must run the callback.
TEST_F(HlvPromiseTest, ThenRunsOnTheChosenThread) {
  RefPtr<bqIThread> worker = NewThread("PromiseWorker");
  RefPtr<IntPromise::Private> p = new IntPromise::Private("creator");
  // Atomic because the worker writes these while this thread polls them.
  std::atomic<int> value{0};
  std::atomic<bool> onWorker{false};
  p->Then(
      worker.get(), "consumer",
      [&](int aValue) {
        // Stored before value: the wait below watches value, so once it reads 42 the onWorker
        // result is already visible.
        onWorker = worker->IsOnCurrentThread();
        value = aValue;
      },
      [](std::string) {});
  // Resolved from a third thread.
  TestThread resolver([&] { p->Resolve(42, "resolver"); });
  resolver.Join();
  ASSERT_TRUE(RunEventsUntil([&] { return value.load() == 42; }));
  EXPECT_TRUE(onWorker.load());
  EXPECT_EQ(worker->Shutdown(), BQ_OK);
}

TEST_F(HlvPromiseTest, ThenOnASettledPromiseIsDispatchedNotRunInline) {
  RefPtr<IntPromise> p = IntPromise::CreateAndResolve(3, "creator");
  int value = 0;
  p->Then(
      mMain, "late", [&](int aValue) { value = aValue; }, [](std::string) {});
  // The target is the current thread and the promise is already settled, so a value still 0 here
  // proves that Then only queued the callback.
  EXPECT_EQ(value, 0);
  ASSERT_TRUE(RunEventsUntil([&] { return value == 3; }));
}

TEST_F(HlvPromiseTest, ChainingForwardsTheOutcome) {
  RefPtr<IntPromise::Private> first = new IntPromise::Private("first");
  // The callbacks return promises themselves, and next takes on the outcome of the returned one:
  // 21 goes in, the callback yields a promise of 42, and next resolves with 42.
  RefPtr<IntPromise> next =
      first
          ->Then(
              mMain, "double",
              [](int aValue) { return IntPromise::CreateAndResolve(aValue * 2, "double"); },
              [](std::string aError) { return IntPromise::CreateAndReject(aError, "double"); })
          .Promise();
  std::vector<std::string> seen;
  // A single callback that takes ResolveOrRejectValue receives both outcomes, so a rejection would
  // show up as its error text instead of stalling the wait.
  next->Then(mMain, "end", [&](IntPromise::ResolveOrRejectValue&& aValue) {
    seen.push_back(aValue.IsResolve() ? std::to_string(aValue.ResolveValue())
                                      : aValue.RejectValue());
  });
  first->Resolve(21, "resolver");
  ASSERT_TRUE(RunEventsUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, std::vector<std::string>{"42"});

  // A chained promise of a settled one is settled before ChainTo returns.
  RefPtr<IntPromise> settled = IntPromise::CreateAndReject(std::string("no"), "settled");
  RefPtr<IntPromise::Private> chained = new IntPromise::Private("chained");
  RefPtr<IntPromise> chainedView = chained.get();
  settled->ChainTo(RefPtr<IntPromise::Private>(chained), "chain");
  // No events are pumped after ChainTo, so the outcome must have been passed on within the call.
  EXPECT_FALSE(chainedView->IsPendingForTesting());
}

TEST_F(HlvPromiseTest, AllAndAllSettled) {
  RefPtr<bqIThread> worker = NewThread("PromiseAll");
  std::vector<RefPtr<IntPromise::Private>> parts;
  // The Private references are kept for settling and the plain ones are handed to the combinators.
  // The promises are non-exclusive, which lets All and AllSettled both listen to the same four.
  std::vector<RefPtr<IntPromise>> views;
  for (int i = 0; i < 4; ++i) {
    parts.push_back(new IntPromise::Private("part"));
    views.push_back(parts.back().get());
  }
  std::vector<int> all;
  std::vector<std::string> settled;
  bool allDone = false;
  bool settledDone = false;
  IntPromise::All(worker.get(), views)
      ->Then(
          mMain, "all",
          [&](std::vector<int> aValues) {
            all = aValues;
            // The reject callback sets the flag too, so an unexpected rejection ends the wait and
            // fails the comparison rather than running into the timeout.
            allDone = true;
          },
          [&](std::string) { allDone = true; });
  IntPromise::AllSettled(worker.get(), views)
      ->Then(
          mMain, "allSettled",
          [&](std::vector<IntPromise::ResolveOrRejectValue> aValues) {
            for (auto& value : aValues) {
              settled.push_back(value.IsResolve() ? std::to_string(value.ResolveValue())
                                                  : "!" + value.RejectValue());
            }
            settledDone = true;
          },
          [&](bool) { settledDone = true; });
  // Settled out of order, from different threads.
  parts[2]->Resolve(2, "r");
  TestThread other([&] {
    parts[0]->Resolve(0, "r");
    parts[3]->Resolve(3, "r");
  });
  other.Join();
  parts[1]->Resolve(1, "r");
  ASSERT_TRUE(RunEventsUntil([&] { return allDone && settledDone; }));
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(settled, (std::vector<std::string>{"0", "1", "2", "3"}));

  // One rejection rejects All; AllSettled still reports everyone.
  std::vector<RefPtr<IntPromise>> mixed = {IntPromise::CreateAndResolve(1, "a"),
                                           IntPromise::CreateAndReject(std::string("bad"), "b")};
  std::string rejected;
  settled.clear();
  IntPromise::All(worker.get(), mixed)
      ->Then(
          mMain, "all", [&](std::vector<int>) { rejected = "resolved?"; },
          [&](std::string aError) { rejected = aError; });
  IntPromise::AllSettled(worker.get(), mixed)
      ->Then(
          mMain, "allSettled",
          [&](std::vector<IntPromise::ResolveOrRejectValue> aValues) {
            for (auto& value : aValues) {
              settled.push_back(value.IsResolve() ? std::to_string(value.ResolveValue())
                                                  : "!" + value.RejectValue());
            }
          },
          [](bool) {});
  // The two combinators finish independently, so the wait covers both before either result is
  // checked.
  ASSERT_TRUE(RunEventsUntil([&] { return !rejected.empty() && settled.size() == 2; }));
  EXPECT_EQ(rejected, "bad");
  EXPECT_EQ(settled, (std::vector<std::string>{"1", "!bad"}));

  // Starts false and becomes true only in the resolve callback, so an empty input has to resolve
  // with an empty vector instead of staying pending.
  bool empty = false;
  IntPromise::All(worker.get(), {})
      ->Then(
          mMain, "empty", [&](std::vector<int> aValues) { empty = aValues.empty(); },
          [](std::string) {});
  ASSERT_TRUE(RunEventsUntil([&] { return empty; }));
  EXPECT_EQ(worker->Shutdown(), BQ_OK);
}

TEST_F(HlvPromiseTest, TheThreeDispatchModes) {
  // Synchronous: runs inside Resolve when the settling thread is the target...
  {
    RefPtr<ExclusiveIntPromise::Private> p = new ExclusiveIntPromise::Private("sync");
    p->UseSynchronousTaskDispatch("test");
    int value = 0;
    p->Then(
        mMain, "consumer", [&](int aValue) { value = aValue; }, [](std::string) {});
    p->Resolve(5, "resolver");
    // Nothing has been pumped, so the callback must have run inside Resolve.
    EXPECT_EQ(value, 5);
  }
  // ...and falls back to a normal dispatch otherwise.
  {
    RefPtr<bqIThread> worker = NewThread("SyncFallback");
    RefPtr<ExclusiveIntPromise::Private> p = new ExclusiveIntPromise::Private("sync");
    p->UseSynchronousTaskDispatch("test");
    std::atomic<bool> onWorker{false};
    std::atomic<int> value{0};
    p->Then(
        worker.get(), "consumer",
        [&](int aValue) {
          onWorker = worker->IsOnCurrentThread();
          value = aValue;
        },
        [](std::string) {});
    p->Resolve(6, "resolver");
    ASSERT_TRUE(RunEventsUntil([&] { return value.load() == 6; }));
    EXPECT_TRUE(onWorker.load());
    EXPECT_EQ(worker->Shutdown(), BQ_OK);
  }
  // Direct task: after the settling task, before the next event; normal: after it.
  struct Case {
    bool mDirect;
    std::vector<std::string> mExpected;
  } cases[] = {
      {true, {"settle", "consumer", "next"}},
      {false, {"settle", "next", "consumer"}},
  };
  // Both events are queued before pumping starts. When "settle" calls Resolve, "next" is already
  // waiting, so a normally dispatched consumer lands behind it, while a direct task runs ahead of
  // it.
  for (const Case& c : cases) {
    RefPtr<IntPromise::Private> p = new IntPromise::Private("mode");
    if (c.mDirect) {
      p->UseDirectTaskDispatch("test");
    }
    std::vector<std::string> order;
    p->Then(
        mMain, "consumer", [&](int) { order.push_back("consumer"); }, [](std::string) {});
    EXPECT_EQ(DispatchToCurrentThreadQueue(NewRunnableFunction("settle",
                                                               [&] {
                                                                 p->Resolve(1, "settle");
                                                                 // Recorded after Resolve returns, so a consumer run
                                                                 // inline would come before "settle" and fail both
                                                                 // cases.
                                                                 order.push_back("settle");
                                                               })),
              BQ_OK);
    EXPECT_EQ(
        DispatchToCurrentThreadQueue(NewRunnableFunction("next", [&] { order.push_back("next"); })),
        BQ_OK);
    ASSERT_TRUE(RunEventsUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, c.mExpected) << c.mDirect;
  }
}

// Only the parent is switched to direct dispatch. The chained promise's consumer still has to run
// ahead of "next", which it would not do in the default mode.
TEST_F(HlvPromiseTest, ChainedPromisesInheritTheDispatchMode) {
  RefPtr<IntPromise::Private> parent = new IntPromise::Private("parent");
  parent->UseDirectTaskDispatch("test");
  RefPtr<IntPromise::Private> chained = new IntPromise::Private("chained");
  RefPtr<IntPromise> chainedView = chained.get();
  parent->ChainTo(RefPtr<IntPromise::Private>(chained), "chain");
  std::vector<std::string> order;
  chainedView->Then(
      mMain, "consumer", [&](int) { order.push_back("consumer"); }, [](std::string) {});
  EXPECT_EQ(DispatchToCurrentThreadQueue(NewRunnableFunction("settle",
                                                             [&] {
                                                               parent->Resolve(1, "settle");
                                                               order.push_back("settle");
                                                             })),
            BQ_OK);
  EXPECT_EQ(
      DispatchToCurrentThreadQueue(NewRunnableFunction("next", [&] { order.push_back("next"); })),
      BQ_OK);
  ASSERT_TRUE(RunEventsUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"settle", "consumer", "next"}));
}

TEST_F(HlvPromiseTest, ADisconnectedRequestNeverRunsAndReleasesItsCaptures) {
  RefPtr<IntPromise::Private> p = new IntPromise::Private("creator");
  auto capture = std::make_shared<int>(1);
  // Watches the captured object without owning it, which shows when the consumer's copy is
  // destroyed.
  std::weak_ptr<int> watch = capture;
  bool ran = false;
  RefPtr<IntPromise::ThenValueBase> request =
      p->Then(
           mMain, "consumer", [&ran, capture](int) { ran = true; }, [](std::string) {})
          .Request();
  // From here the copy inside the attached callback is the only owner, so the weak pointer tells
  // whether that callback still exists.
  capture.reset();
  EXPECT_FALSE(watch.expired());
  request->Disconnect();
  // The promise is still pending here, so the captures are freed by Disconnect itself and not by a
  // later settlement.
  EXPECT_TRUE(watch.expired());
  p->Resolve(1, "resolver");
  // A disconnected request still becomes complete once the promise settles. Waiting for that makes
  // the check of ran meaningful, because the callback's turn has passed.
  ASSERT_TRUE(RunEventsUntil([&] { return request->IsComplete(); }));
  EXPECT_FALSE(ran);
}

TEST_F(HlvPromiseTest, InvokeOnTargetRunsThereAndForwardsTheResult) {
  RefPtr<bqIThread> worker = NewThread("Invoke");
  std::atomic<bool> onWorker{false};
  // The function runs on the worker and returns a promise of its own. The result handed back here
  // settles with that promise's outcome.
  RefPtr<IntPromise> result = InvokeOnTarget(worker.get(), "invoke", [&] {
    onWorker = worker->IsOnCurrentThread();
    return IntPromise::CreateAndResolve(9, "operator()");
  });
  int value = 0;
  result->Then(
      mMain, "consumer", [&](int aValue) { value = aValue; }, [](std::string) {});
  ASSERT_TRUE(RunEventsUntil([&] { return value == 9; }));
  EXPECT_TRUE(onWorker.load());

  // On a task queue, a rejection passes through as well.
  RefPtr<TaskQueue> queue = TaskQueue::Create(RefPtr<bqIEventTarget>(worker.get()), "Invoke");
  std::string error;
  InvokeOnTarget(queue.get(), "invoke",
                 [] { return IntPromise::CreateAndReject(std::string("refused"), "operator()"); })
      ->Then(
          mMain, "consumer", [](int) {}, [&](std::string aError) { error = aError; });
  ASSERT_TRUE(RunEventsUntil([&] { return !error.empty(); }));
  EXPECT_EQ(error, "refused");
  // The queue runs on the worker, so it is shut down and drained before the thread beneath it goes
  // away.
  queue->BeginShutdown();
  queue->AwaitShutdownAndIdle();
  EXPECT_EQ(worker->Shutdown(), BQ_OK);
}

}  // namespace
}  // namespace halvane::testing
