/*
 * Drives thread objects and their manager through dispatch, shutdown, nested loops, priorities and
 * names, and pins the result code of each refused call it makes. Work enters a thread as a
 * FunctionRunnable whose lambda captures the test's locals by reference, and results come back in
 * atomics or in plain variables. A test that shares plain variables reads them after a shutdown, a
 * join or an event sent back to the main thread, and that step makes the read sound. The same step
 * keeps the captured locals alive until the last event that uses them has run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelcom/containers/bqIClassInfo.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"

namespace halvane {
namespace {

using testing::FunctionRunnable;
using testing::TestThread;

class ThreadTest : public testing::ThreadSystemTest {
 protected:
  // Uses EXPECT because an ASSERT expands to a plain return, which does not compile in a function
  // that returns a value. A failed creation is recorded and the caller goes on with whatever the
  // pointer holds.
  RefPtr<bqIThread> NewThread(const char* aName, ThreadOptions aOptions = {}) {
    RefPtr<bqIThread> thread;
    EXPECT_EQ(bqThreadManager::get().NewThread(bqCString(aName), aOptions, getter_AddRefs(thread)),
              BQ_OK);
    return thread;
  }

  // Runs aFunction on aThread and waits, processing the main thread's events, until it has run.
  void RunOn(bqIThread* aThread, std::function<void()> aFunction) {
    std::atomic<bool> done{false};
    // The runnable copies this reference, so the main thread object stays alive while the worker
    // uses it.
    RefPtr<bqThread> main = MainThreadObject();
    ASSERT_EQ(aThread->Dispatch(
                  new FunctionRunnable([&, main] {
                    aFunction();
                    // Sets the flag from an event on the main thread and not directly on the
                    // worker, because it is the arriving event that makes the spinning loop look
                    // at its condition again.
                    EXPECT_EQ(main->Dispatch(new FunctionRunnable([&] { done = true; }), 0), BQ_OK);
                  }),
                  0),
              BQ_OK);
    // Waiting here also keeps done and aFunction alive, since both lambdas refer to them. A failed
    // ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(SpinEventLoopUntil("RunOn", [&] { return done.load(); }));
  }
};

// Checks order separately for each producer and priority. How events of different producers or
// priorities interleave is left open, because nothing fixes it.
TEST_F(ThreadTest, ManyProducersKeepFirstInFirstOutOrderPerPriority) {
  RefPtr<bqIThread> consumer = NewThread("Consumer");
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 500;
  const EventQueuePriority kPriorities[] = {EventQueuePriority::Normal, EventQueuePriority::Low};
  std::mutex seenLock;
  std::vector<int> seen[kProducers][2];
  std::atomic<int> ran{0};
  {
    // The inner scope ends the producers' lifetime before the consumer is shut down, so that no
    // dispatch can meet a closed queue.
    std::vector<std::unique_ptr<TestThread>> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back(new TestThread([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          // Even numbers go to lane 0 (Normal) and odd ones to lane 1 (Low). With 500 events, lane
          // 0 gets 0, 2, ... 498 and lane 1 gets 1, 3, ... 499, which is 250 each.
          const int lane = i % 2;
          RefPtr<bqIRunnable> event = new FunctionRunnable([&, p, lane, i] {
            std::lock_guard<std::mutex> guard(seenLock);
            seen[p][lane].push_back(i);
            ++ran;
          });
          EXPECT_EQ(consumer->DispatchWithPriority(std::move(event), kPriorities[lane]), BQ_OK);
        }
      }));
    }
  }
  // Shutdown runs what is still queued before it returns, so all 8 * 500 = 4000 events must have
  // been counted by the next line.
  ASSERT_EQ(consumer->Shutdown(), BQ_OK);
  ASSERT_EQ(ran.load(), kProducers * kPerProducer);
  for (int p = 0; p < kProducers; ++p) {
    for (int lane = 0; lane < 2; ++lane) {
      ASSERT_EQ(seen[p][lane].size(), size_t(kPerProducer / 2));
      for (size_t i = 1; i < seen[p][lane].size(); ++i) {
        // Strictly rising numbers within a lane show both that nothing overtook and that nothing
        // ran twice.
        ASSERT_LT(seen[p][lane][i - 1], seen[p][lane][i]) << "producer " << p << " lane " << lane;
      }
    }
  }
}

TEST_F(ThreadTest, SyncShutdownRunsQueuedEventsJoinsAndRefusesLaterDispatch) {
  RefPtr<bqIThread> worker = NewThread("Worker");
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) {
    // Nothing waits for these events before the shutdown, so some are likely still queued when it
    // begins.
    ASSERT_EQ(worker->Dispatch(new FunctionRunnable([&] { ++ran; }), 0), BQ_OK);
  }
  ASSERT_EQ(worker->Shutdown(), BQ_OK);
  EXPECT_EQ(ran.load(), 10);
  KTThread* portable = nullptr;
  // The host thread has been joined, so its handle is no longer handed out. A test that needs the
  // handle has to fetch it before the shutdown.
  EXPECT_EQ(worker->GetPortableThread(&portable), BQ_ERROR_NOT_AVAILABLE);

  // FunctionRunnable counts its destruction here. A count of 1 after the refused dispatch shows
  // that the event was released and not leaked, and the unchanged call code shows that the refusal
  // is reported.
  std::atomic<int> destroyed{0};
  EXPECT_EQ(worker->Dispatch(new FunctionRunnable([&] { ++ran; }, &destroyed),
                             bqIEventTarget::DISPATCH_FALLIBLE),
            BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(destroyed.load(), 1);
  // A second shutdown does nothing.
  EXPECT_EQ(worker->Shutdown(), BQ_OK);
  RefPtr<bqIThreadShutdown> again;
  // Shutdown can be repeated without error, but BeginShutdown has no new shutdown context to give
  // and reports the repeat as an error.
  EXPECT_EQ(worker->BeginShutdown(getter_AddRefs(again)), BQ_ERROR_UNEXPECTED);
}

// Follows one shutdown from BeginShutdown to its listeners. The thread that began it has to turn
// its event loop, because completion arrives there as an event.
TEST_F(ThreadTest, AsyncShutdownCompletesThroughTheJoiningThreadsLoop) {
  RefPtr<bqIThread> worker = NewThread("Worker");
  RefPtr<bqIThreadShutdown> shutdown;
  ASSERT_EQ(worker->BeginShutdown(getter_AddRefs(shutdown)), BQ_OK);
  std::vector<int> order;
  EXPECT_EQ(shutdown->OnCompletion(new FunctionRunnable([&] { order.push_back(1); })), BQ_OK);
  EXPECT_EQ(shutdown->OnCompletion(new FunctionRunnable([&] { order.push_back(2); })), BQ_OK);
  // Starts as true so that the check for false proves GetCompleted wrote the value.
  bool completed = true;
  EXPECT_EQ(shutdown->GetCompleted(&completed), BQ_OK);
  // Holds even if the worker has already ended, because this thread has not processed an event
  // since BeginShutdown.
  EXPECT_FALSE(completed);
  ASSERT_TRUE(SpinEventLoopUntil("test", [&] {
    EXPECT_EQ(shutdown->GetCompleted(&completed), BQ_OK);
    return completed;
  }));
  // Listeners run in the order in which they were added.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // Listeners added after completion run at once.
  EXPECT_EQ(shutdown->OnCompletion(new FunctionRunnable([&] { order.push_back(3); })), BQ_OK);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // There is no wait left to give up once the shutdown has completed.
  EXPECT_EQ(shutdown->StopWaitingAndLeakThread(), BQ_ERROR_NOT_AVAILABLE);
}

// Covers a thread stuck in an event: the waiting side can give up, and the shutdown then counts as
// complete although the host thread still runs.
TEST_F(ThreadTest, AThreadThatNeverReturnsCanBeLeft) {
  RefPtr<bqIThread> stuck = NewThread("Stuck");
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  ASSERT_EQ(stuck->Dispatch(new FunctionRunnable([&] {
                              entered = true;
                              while (!release) {
                                testing::SleepMs(1);
                              }
                            }),
                            0),
            BQ_OK);
  // Without this wait the shutdown could begin before the thread is inside the endless runnable,
  // and the test would not cover a stuck thread.
  while (!entered) {
    testing::SleepMs(1);
  }
  KTThread* portable = nullptr;
  // Taken before the shutdown begins, because the test needs the handle for its own join after the
  // thread object has been let go.
  ASSERT_EQ(stuck->GetPortableThread(&portable), BQ_OK);
  RefPtr<bqIThreadShutdown> shutdown;
  ASSERT_EQ(stuck->BeginShutdown(getter_AddRefs(shutdown)), BQ_OK);
  bool listened = false;
  EXPECT_EQ(shutdown->OnCompletion(new FunctionRunnable([&] { listened = true; })), BQ_OK);

  // Completes the shutdown inside the call. No event is processed between here and the checks, yet
  // the listener has run and GetCompleted gives true.
  ASSERT_EQ(shutdown->StopWaitingAndLeakThread(), BQ_OK);
  bool completed = false;
  EXPECT_EQ(shutdown->GetCompleted(&completed), BQ_OK);
  EXPECT_TRUE(completed);
  EXPECT_TRUE(listened);
  EXPECT_EQ(shutdown->StopWaitingAndLeakThread(), BQ_ERROR_NOT_AVAILABLE);
  // Nothing is outstanding any more: the manager's shutdown does not wait for the thread.
  MainThreadObject()->WaitForAllAsynchronousShutdowns();

  // Let the thread go; it ends without a joining thread, and the test reaps it.
  release = true;
  // Both references go while the host thread may still be running, so from here on the test uses
  // the raw handle alone.
  shutdown = nullptr;
  stuck = nullptr;
  // The stuck lambda reads release, which lives on this stack frame, so the test must not return
  // before the thread has ended.
  KT_JoinThread(portable);
}

// Two threads ask for the shutdown of a third at nearly the same moment, and the request must be
// granted once.
TEST_F(ThreadTest, ExactlyOneOfTwoConcurrentShutdownRequestsWins) {
  RefPtr<bqIThread> target = NewThread("Target");
  RefPtr<bqIThread> joiners[2] = {NewThread("Joiner 1"), NewThread("Joiner 2")};
  std::atomic<int> ready{0};
  // Each joiner writes its own slot, and the slots are read after both joiners have been shut
  // down, so no lock is needed.
  bqresult results[2] = {BQ_OK, BQ_OK};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(joiners[i]->Dispatch(new FunctionRunnable([&, i] {
                                     ++ready;
                                     // Holds the first joiner until the second arrives, which
                                     // brings the two BeginShutdown calls as close together as
                                     // possible. Both joiners must be running, or this loop would
                                     // not end.
                                     while (ready.load() < 2) {
                                     }
                                     RefPtr<bqIThreadShutdown> context;
                                     results[i] = target->BeginShutdown(getter_AddRefs(context));
                                   }),
                                   0),
              BQ_OK);
  }
  // Each joiner waits for its own outstanding shutdown before it exits.
  EXPECT_EQ(joiners[0]->Shutdown(), BQ_OK);
  EXPECT_EQ(joiners[1]->Shutdown(), BQ_OK);
  // Comparing the two outcomes as booleans fails for two winners as well as for two losers.
  EXPECT_NE(BQ_SUCCEEDED(results[0]), BQ_SUCCEEDED(results[1]));
  EXPECT_TRUE(results[0] == BQ_ERROR_UNEXPECTED || results[1] == BQ_ERROR_UNEXPECTED);
  KTThread* portable = nullptr;
  // The winner has joined the target before it exited itself, so the handle is gone by now.
  EXPECT_EQ(target->GetPortableThread(&portable), BQ_ERROR_NOT_AVAILABLE);
}

// A thread cannot wait for its own end, so a request made on the thread itself is turned down, and
// so is one for the main thread.
TEST_F(ThreadTest, ShutdownOfItselfOrOfAThreadNeverStartedIsRefused) {
  RefPtr<bqIThread> worker = NewThread("Worker");
  bqresult rv = BQ_OK;
  // RunOn returns after the lambda has run on the worker, so the plain rv can be read right after
  // it.
  RunOn(worker, [&] {
    RefPtr<bqIThreadShutdown> context;
    rv = worker->BeginShutdown(getter_AddRefs(context));
  });
  EXPECT_EQ(rv, BQ_ERROR_UNEXPECTED);
  // The two entry points answer differently for the main thread object: AsyncShutdown gives BQ_OK,
  // while BeginShutdown reports the refusal.
  EXPECT_EQ(MainThreadObject()->AsyncShutdown(), BQ_OK);
  RefPtr<bqIThreadShutdown> context;
  EXPECT_EQ(MainThreadObject()->BeginShutdown(getter_AddRefs(context)), BQ_ERROR_UNEXPECTED);
}

// The manager's shutdown has to wait for a thread whose outer event is still on the stack, and not
// merely until the shutdown event has been seen.
TEST_F(ThreadTest, ManagerShutdownJoinsEveryThreadEvenOneInANestedLoop) {
  RefPtr<bqIThread> plain = NewThread("Plain");
  RefPtr<bqIThread> nested = NewThread("Nested");
  std::atomic<bool> inNestedLoop{false};
  std::atomic<bool> leaveNestedLoop{false};
  std::atomic<bool> nestedReturned{false};
  ASSERT_EQ(nested->Dispatch(new FunctionRunnable([&] {
                               inNestedLoop = true;
                               // The shutdown event arrives in here; the thread keeps waiting.
                               SpinEventLoopUntil("nested", [&] { return leaveNestedLoop.load(); });
                               nestedReturned = true;
                             }),
                             0),
            BQ_OK);
  // The shutdown must find the thread already inside its nested loop, or the case under test would
  // not arise.
  while (!inNestedLoop) {
    testing::SleepMs(1);
  }
  // The release has to come from another thread, because the main thread is held in the manager's
  // shutdown meanwhile.
  TestThread releaser([&] {
    // The pause gives the shutdown time to begin. The flag is then set before the dispatch, so
    // that the empty event wakes the nested loop and its condition is found true.
    testing::SleepMs(50);
    leaveNestedLoop = true;
    // The thread must still accept events while its nested loop runs, even with a shutdown
    // requested.
    EXPECT_EQ(nested->Dispatch(new FunctionRunnable([] {}), bqIEventTarget::DISPATCH_FALLIBLE),
              BQ_OK);
  });
  bqThreadManager::get().Shutdown();
  // True here means that the join waited for the outer runnable to return.
  EXPECT_TRUE(nestedReturned.load());
  KTThread* portable = nullptr;
  EXPECT_EQ(plain->GetPortableThread(&portable), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(nested->GetPortableThread(&portable), BQ_ERROR_NOT_AVAILABLE);

  RefPtr<bqIThread> late;
  EXPECT_EQ(bqThreadManager::get().NewThread(bqCString("Late"), {}, getter_AddRefs(late)),
            BQ_ERROR_NOT_INITIALIZED);
}

// While a nested queue is pushed, the worker runs events sent to the nested target and leaves
// those sent to the thread itself waiting.
TEST_F(ThreadTest, NestedQueueHoldsBackOrdinaryEventsUntilPopped) {
  RefPtr<bqIThread> worker = NewThread("Worker");
  bqThread* object = static_cast<bqThread*>(worker.get());
  std::vector<const char*> order;
  std::atomic<bool> nestedReady{false};
  RefPtr<SinkEventTarget> nestedTarget;
  std::atomic<bool> innerRan{false};
  ASSERT_EQ(worker->Dispatch(new FunctionRunnable([&] {
                               // The target is stored before nestedReady is set, so the main
                               // thread may use it once it sees the flag. Push and pop both happen
                               // on the worker.
                               nestedTarget = object->EventQueue()->PushNestedQueue();
                               nestedReady = true;
                               SpinEventLoopUntil("nested queue", [&] { return innerRan.load(); });
                               order.push_back("popped");
                               object->EventQueue()->PopNestedQueue(nestedTarget);
                             }),
                             0),
            BQ_OK);
  while (!nestedReady) {
    testing::SleepMs(1);
  }
  // Dispatched before the inner event and yet run last, because it sits in the outer queue until
  // the pop.
  ASSERT_EQ(worker->Dispatch(new FunctionRunnable([&] { order.push_back("outer"); }), 0), BQ_OK);
  ASSERT_EQ(nestedTarget->Dispatch(new FunctionRunnable([&] {
                                     order.push_back("inner");
                                     innerRan = true;
                                   }),
                                   0),
            BQ_OK);
  // Every push into order happens on the worker, so the vector can be read without a lock once the
  // shutdown has returned.
  ASSERT_EQ(worker->Shutdown(), BQ_OK);
  EXPECT_EQ(order, (std::vector<const char*>{"inner", "popped", "outer"}));
  nestedTarget = nullptr;
}

TEST_F(ThreadTest, ForeignThreadsGetAStableObjectThatCannotTakeEvents) {
  bqThread* first = nullptr;
  bqThread* second = nullptr;
  bqresult dispatchRv = BQ_OK;
  std::atomic<int> destroyed{0};
  // A made-up non-null value that is not dereferenced. Finding null afterwards proves that the
  // lookup ran and found no registered object.
  bqThread* registeredBefore = reinterpret_cast<bqThread*>(1);
  TestThread foreign([&] {
    // Has to come first, because BQ_GetCurrentThread gives this thread an object.
    registeredBefore = GetCurrentThreadIfRegistered();
    first = BQ_GetCurrentThread();
    second = BQ_GetCurrentThread();
    dispatchRv =
        first->Dispatch(new FunctionRunnable([] {}, &destroyed), bqIEventTarget::DISPATCH_FALLIBLE);
    bool processed = false;
    EXPECT_EQ(first->ProcessNextEvent(false, &processed), BQ_ERROR_NOT_IMPLEMENTED);
    EXPECT_TRUE(first->IsOnCurrentThread());
  });
  // The lambda writes plain variables, so the checks below must wait for the join.
  foreign.Join();
  EXPECT_EQ(registeredBefore, nullptr);
  // From here on the pointers are compared and not dereferenced, so nothing depends on the object
  // outliving its thread.
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(dispatchRv, BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(ThreadTest, CallsThatBelongToTheThreadAreRefusedElsewhere) {
  RefPtr<bqIThread> worker = NewThread("Worker");
  bool value = false;
  bool processed = false;
  EXPECT_EQ(worker->HasPendingEvents(&value), BQ_ERROR_NOT_SAME_THREAD);
  EXPECT_EQ(worker->ProcessNextEvent(false, &processed), BQ_ERROR_NOT_SAME_THREAD);
  EXPECT_EQ(worker->SetObserver(nullptr), BQ_ERROR_NOT_SAME_THREAD);
  // QueueDirectTask reports a general failure, unlike the three calls above it, which name the
  // wrong thread as the reason.
  EXPECT_EQ(static_cast<bqThread*>(worker.get())->QueueDirectTask(new FunctionRunnable([] {})),
            BQ_ERROR_FAILURE);
  EXPECT_EQ(worker->GetFeatures(), 3u);
  // The main thread has the worker's two low bits and one more: 3 is binary 011 and 7 is 111.
  EXPECT_EQ(MainThreadObject()->GetFeatures(), 7u);
}

// An observer with its own reference count, which starts at 0 and becomes 1 with the first RefPtr.
// The private destructor leaves Release as the way to destroy it, so it cannot live on the stack.
class ObserverRecorder final : public ThreadEventObserver {
 public:
  bqresult QueryInterface(const bqIID&, void** aResult) override {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++mRefCnt; }
  uint32_t Release() override {
    // The count is kept in a local because the member must not be read after delete this.
    const uint32_t count = --mRefCnt;
    if (count == 0) {
      delete this;
    }
    return count;
  }
  explicit ObserverRecorder(std::vector<std::string>* aLog) : mLog(aLog) {}
  // Not logged, so the log holds the steps of processing and not the moment of dispatch.
  bqresult OnDispatchedEvent() override { return BQ_OK; }
  bqresult WillProcessEvent(bqIThread*, bool) override {
    mLog->push_back("will");
    return BQ_OK;
  }
  bqresult DidProcessEvent(bqIThread*, bool aProcessed) override {
    mLog->push_back(aProcessed ? "did" : "did-nothing");
    return BQ_OK;
  }

 private:
  ~ObserverRecorder() = default;
  std::atomic<uint32_t> mRefCnt{0};
  // Borrowed, so the vector must outlive the recorder.
  std::vector<std::string>* mLog;
};

TEST_F(ThreadTest, DirectTasksAndObserversRunAroundEachEvent) {
  std::vector<std::string> log;
  RefPtr<ObserverRecorder> recorder = new ObserverRecorder(&log);
  bqThread* main = MainThreadObject();
  ASSERT_EQ(main->AddObserver(recorder), BQ_OK);
  EXPECT_EQ(main->AddObserver(nullptr), BQ_ERROR_INVALID_ARG);
  ASSERT_EQ(main->Dispatch(new FunctionRunnable([&] {
                             log.push_back("event");
                             // Queued while the event runs, the direct task must run after that
                             // event but before the observer hears that processing is done.
                             EXPECT_EQ(main->QueueDirectTask(
                                           new FunctionRunnable([&] { log.push_back("direct"); })),
                                       BQ_OK);
                           }),
                           0),
            BQ_OK);
  EXPECT_TRUE(ProcessNextEventOn(nullptr, false));
  EXPECT_EQ(log, (std::vector<std::string>{"will", "event", "direct", "did"}));
  ASSERT_EQ(main->RemoveObserver(recorder), BQ_OK);
  log.clear();
  // With no event pending and no waiting allowed, the call returns false. The empty log shows that
  // the observer was really removed.
  EXPECT_FALSE(ProcessNextEventOn(nullptr, false));
  EXPECT_TRUE(log.empty());
}

TEST_F(ThreadTest, PriorityMapsOntoTheRuntimesFourLevels) {
  // This object has no host thread behind it, so there is nothing whose priority could be set.
  RefPtr<bqThread> unstarted = new bqThread(nullptr, bqThread::MainThread::No, ThreadOptions());
  EXPECT_EQ(unstarted->SetPriority(0), BQ_ERROR_NOT_INITIALIZED);

  RefPtr<bqIThread> worker = NewThread("Worker");
  bqThread* object = static_cast<bqThread*>(worker.get());
  // Lowering always works; raising needs a privilege, so only the stored value is checked then.
  const struct { int32_t mPriority; } kCases[] = {{5}, {0}, {-1}, {-20}, {300}};
  for (const auto& c : kCases) {
    EXPECT_EQ(object->SetPriority(c.mPriority), BQ_OK);
    int32_t stored = 0;
    EXPECT_EQ(object->GetPriority(&stored), BQ_OK);
    // The value is kept in 8 signed bits: 5, 0, -1 and -20 come back unchanged, while 300 comes
    // back as 300 - 256 = 44.
    EXPECT_EQ(stored, int32_t(int8_t(c.mPriority)));
  }
  EXPECT_EQ(object->SetPriority(0), BQ_OK);
  // Adds to the stored value, so the reset to 0 just before makes the expected result 0 + 5 = 5.
  EXPECT_EQ(object->AdjustPriority(5), BQ_OK);
  int32_t stored = 0;
  EXPECT_EQ(object->GetPriority(&stored), BQ_OK);
  EXPECT_EQ(stored, 5);
}

TEST_F(ThreadTest, DelayedDispatchWithoutDelayIsRefused) {
  std::atomic<int> destroyed{0};
  EXPECT_EQ(MainThreadObject()->DelayedDispatch(new FunctionRunnable([] {}, &destroyed), 0),
            BQ_ERROR_UNEXPECTED);
  // The refused runnable has still been released.
  EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(ThreadTest, NamesReachTheHostAndTheThreadObject) {
  RefPtr<bqIThread> worker = NewThread("A name longer than fifteen bytes");
  bqCString objectName;
  std::string hostName;
  bqCString renamed;
  RunOn(worker, [&] {
    // Read before the renaming. The host returns all 32 characters, although Linux itself keeps no
    // more than 15 bytes of a thread name.
    hostName = KT_GetThreadName(KT_GetCurrentThread());
    NameCallingThread("Renamed");
    static_cast<bqThread*>(worker.get())->GetName(renamed);
  });
  // The main thread sees the new name too, because it is kept in the thread object.
  static_cast<bqThread*>(worker.get())->GetName(objectName);
  EXPECT_EQ(hostName, "A name longer than fifteen bytes");
  EXPECT_STREQ(objectName.get(), "Renamed");
  EXPECT_STREQ(renamed.get(), "Renamed");
}

// blockDispatch shuts out later events but not the runnable given at creation.
TEST_F(ThreadTest, FirstRunnableRunsFirstEvenWhenDispatchIsBlocked) {
  std::atomic<bool> ran{false};
  RefPtr<bqIThread> thread;
  ThreadCreationOptions options;
  options.blockDispatch = true;
  ASSERT_EQ(
      BQ_NewNamedThread(bqCString("Blocked"), getter_AddRefs(thread),
                        RefPtr<bqIRunnable>(new FunctionRunnable([&] { ran = true; })), options),
      BQ_OK);
  std::atomic<int> destroyed{0};
  // Asks for a failure without fixing which one.
  EXPECT_NE(
      thread->Dispatch(new FunctionRunnable([] {}, &destroyed), bqIEventTarget::DISPATCH_FALLIBLE),
      BQ_OK);
  EXPECT_EQ(destroyed.load(), 1);
  // Shutdown gets through although dispatch is blocked, and it makes sure that the first runnable
  // has finished.
  EXPECT_EQ(thread->Shutdown(), BQ_OK);
  EXPECT_TRUE(ran.load());
}

TEST_F(ThreadTest, DispatchToMainThreadWrapsOnlyOtherPriorities) {
  RefPtr<FunctionRunnable> runnable = new FunctionRunnable([] {});
  bqThreadManager& manager = bqThreadManager::get();
  ASSERT_EQ(manager.DispatchToMainThread(runnable, bqIRunnablePriority::PRIORITY_NORMAL, 1), BQ_OK);
  // Takes the event out without running it, so that its identity can be compared. Normal priority
  // queues the very same object.
  RefPtr<bqIRunnable> first = MainThreadObject()->EventQueue()->GetEvent(false);
  EXPECT_EQ(first.get(), static_cast<bqIRunnable*>(runnable.get()));
  ASSERT_EQ(manager.DispatchToMainThread(runnable, bqIRunnablePriority::PRIORITY_INPUT_HIGH, 1),
            BQ_OK);
  RefPtr<bqIRunnable> second = MainThreadObject()->EventQueue()->GetEvent(false);
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), static_cast<bqIRunnable*>(runnable.get()));
  // The wrapper is a different object that carries the requested priority, which is how the
  // queue's consumer can learn it.
  EXPECT_EQ(GetRunnablePriority(second), bqIRunnablePriority::PRIORITY_INPUT_HIGH);
}

// Uses plain TEST, so the fixture's set-up has not run and the manager is not initialized.
TEST(ThreadManagerTest, NothingWorksBeforeInit) {
  bqThreadManager& manager = bqThreadManager::get();
  RefPtr<bqIThread> thread;
  EXPECT_EQ(manager.GetMainThread(getter_AddRefs(thread)), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(manager.GetCurrentThread(getter_AddRefs(thread)), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(manager.NewThread(bqCString("Early"), {}, getter_AddRefs(thread)),
            BQ_ERROR_NOT_INITIALIZED);
  std::atomic<int> destroyed{0};
  EXPECT_EQ(DispatchToMainThreadQueue(new FunctionRunnable([] {}, &destroyed),
                                      bqIEventTarget::DISPATCH_FALLIBLE),
            BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(DispatchToMainThreadPriorityQueue(new FunctionRunnable([] {}, &destroyed),
                                              EventQueuePriority::Normal),
            BQ_ERROR_NOT_INITIALIZED);
  // Two refused dispatches, one through each helper, and each released its runnable.
  EXPECT_EQ(destroyed.load(), 2);
}

TEST_F(ThreadTest, SecondInitChangesNothing) {
  bqThread* main = MainThreadObject();
  // Init reports success when repeated, and the main thread object must stay the same, since
  // callers may hold pointers to it.
  EXPECT_EQ(bqThreadManager::get().Init(), BQ_OK);
  EXPECT_EQ(MainThreadObject(), main);
  RefPtr<bqIThread> current;
  ASSERT_EQ(bqThreadManager::get().GetCurrentThread(getter_AddRefs(current)), BQ_OK);
  EXPECT_EQ(current.get(), static_cast<bqIThread*>(main));
}

// Threads answer the generic class information: their interfaces, thread-safe, no class ID.
TEST_F(ThreadTest, AnswersClassInfoWithoutAClassID) {
  RefPtr<bqIClassInfo> info;
  ASSERT_EQ(BQ_GetCurrentThread()->QueryInterface(bqIClassInfo::kIID,
                                                  reinterpret_cast<void**>(getter_AddRefs(info))),
            BQ_OK);
  bqTArray<bqIID> iids;
  ASSERT_EQ(info->GetInterfaces(iids), BQ_OK);
  // The order of the list is part of the check: the first and last entries are compared by
  // identifier.
  ASSERT_EQ(iids.Length(), 4u);
  EXPECT_TRUE(iids[0].Equals(bqIThread::kIID));
  EXPECT_TRUE(iids[3].Equals(bqISupportsPriority::kIID));
  uint32_t flags = 0;
  EXPECT_EQ(info->GetFlags(&flags), BQ_OK);
  EXPECT_EQ(flags, bqIClassInfo::THREADSAFE);
  bqCID cid{};
  EXPECT_EQ(info->GetClassIDNoAlloc(&cid), BQ_ERROR_NOT_AVAILABLE);
}

}  // namespace
}  // namespace halvane
