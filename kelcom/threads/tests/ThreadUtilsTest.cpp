/*
 * Tests the helpers built on the thread system: waiting loops, release on a chosen thread, memory
 * pressure reports, delayed and idle dispatch, event tracing and nested-loop annotations. Services
 * outside the thread system are replaced through seams, with an AutoSeamOverride holding the
 * replacement for a scope, and timers come from a factory whose timers fire on request. The
 * replacement functions write to file-level variables, which the fixtures or tests reset so that
 * one test does not see another's records. Events run when a test turns the loop, so a check
 * placed before a turn shows what happened at once and one after it what was queued.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/DelayedRunnable.h"
#include "kelcom/threads/IdleDispatch.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/MemoryPressure.h"
#include "kelcom/threads/ThreadsHooks.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"
#include "kelcom/containers/bqIClassInfo.h"
#include "kelcom/threads/tests/TimerDouble.h"

namespace halvane {
namespace {

using testing::FunctionRunnable;
using testing::TestThread;

class ThreadUtilsTest : public testing::ThreadSystemTest {
 protected:
  // Creates the thread without a first runnable. As a value-returning function it can use EXPECT
  // but not ASSERT.
  RefPtr<bqIThread> NewThread(const char* aName) {
    RefPtr<bqIThread> thread;
    EXPECT_EQ(BQ_NewNamedThread(bqCString(aName), getter_AddRefs(thread)), BQ_OK);
    return thread;
  }
};

// The microtask hooks below capture nothing and reach the test's log through this pointer. It is
// set before they are installed and cleared after the override has ended.
std::vector<std::string>* sMicroTaskLog = nullptr;

// The thread manager's component face forwards to the manager and describes itself.
TEST_F(ThreadUtilsTest, TheThreadManagerComponentFace) {
  RefPtr<bqIThreadManager> manager;
  ASSERT_EQ(bqThreadManager::ComponentConstructor(bqIThreadManager::kIID,
                                                  reinterpret_cast<void**>(getter_AddRefs(manager))),
            BQ_OK);
  // The component constructor hands out the one manager and does not create a second.
  EXPECT_EQ(manager.get(), static_cast<bqIThreadManager*>(&bqThreadManager::get()));
  RefPtr<bqIClassInfo> info;
  ASSERT_EQ(manager->QueryInterface(bqIClassInfo::kIID, reinterpret_cast<void**>(getter_AddRefs(info))),
            BQ_OK);
  uint32_t flags = 0;
  ASSERT_EQ(info->GetFlags(&flags), BQ_OK);
  EXPECT_EQ(flags, 0x23u);
  bqCID cid;
  ASSERT_EQ(info->GetClassIDNoAlloc(&cid), BQ_OK);
  EXPECT_TRUE(cid.Equals(bqCID{0x7a4204c6, 0xe45a, 0x4c37, {0x8e, 0xbb, 0x67, 0x09, 0xa2, 0x2c, 0x91, 0x7c}}));
  bqTArray<bqIID> interfaces;
  ASSERT_EQ(info->GetInterfaces(interfaces), BQ_OK);
  ASSERT_EQ(interfaces.Length(), 1u);
  EXPECT_TRUE(interfaces[0].Equals(bqIThreadManager::kIID));

  RefPtr<bqIThread> main;
  ASSERT_EQ(manager->GetMainThread(getter_AddRefs(main)), BQ_OK);
  RefPtr<bqIThread> current;
  ASSERT_EQ(manager->GetCurrentThread(getter_AddRefs(current)), BQ_OK);
  EXPECT_EQ(main, current);

  // A direct task runs at the thread's next turn, before its queued events.
  std::vector<std::string> order;
  ASSERT_EQ(manager->DispatchToMainThread(
                RefPtr<bqIRunnable>(new FunctionRunnable([&] { order.push_back("queued"); })),
                0, 0),
            BQ_OK);
  ASSERT_EQ(manager->DispatchDirectTaskToCurrentThread(
                RefPtr<bqIRunnable>(new FunctionRunnable([&] { order.push_back("direct"); }))),
            BQ_OK);
  // A null task is refused and leaves nothing behind, as the order below has two entries.
  EXPECT_EQ(manager->DispatchDirectTaskToCurrentThread(nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(manager->SpinEventLoopUntilEmpty(), BQ_OK);
  // The direct task was added second but runs first.
  EXPECT_EQ(order, (std::vector<std::string>{"direct", "queued"}));

  // A runnable dispatched with its microtasks runs inside the script context's scope.
  std::vector<std::string> log;
  sMicroTaskLog = &log;
  // Starts from a copy of the current hooks, so those not replaced keep working.
  ThreadsScriptHooks hooks = ThreadsScriptSeam().Get();
  hooks.enterMicroTaskScope = [] {
    sMicroTaskLog->push_back("enter");
    return true;
  };
  hooks.leaveMicroTaskScope = [] { sMicroTaskLog->push_back("leave"); };
  {
    AutoSeamOverride guard(ThreadsScriptSeam(), hooks);
    ASSERT_EQ(manager->DispatchToMainThreadWithMicroTask(
                  RefPtr<bqIRunnable>(new FunctionRunnable([&] { log.push_back("run"); })), 0, 0),
              BQ_OK);
    // The loop has to run inside the guard's scope, because the hooks are called when the event
    // runs and not when it is dispatched.
    EXPECT_EQ(manager->SpinEventLoopUntilEmpty(), BQ_OK);
  }
  sMicroTaskLog = nullptr;
  EXPECT_EQ(log, (std::vector<std::string>{"enter", "run", "leave"}));
}

// Waits on a flag that another thread sets. Changing the flag does not wake a sleeping loop, so an
// event has to follow it.
TEST_F(ThreadUtilsTest, SpinEventLoopUntilSeesAConditionSetFromAnotherThread) {
  std::atomic<bool> done{false};
  // A plain int is enough, since both the increments and the reads happen on the main thread.
  int eventsRun = 0;
  TestThread setter([&] {
    testing::SleepMs(20);
    EXPECT_EQ(DispatchToMainThread(NewRunnableFunction("count", [&] { ++eventsRun; })), BQ_OK);
    // Set between the two dispatches, so that at least one event is still to come when the flag
    // turns true.
    done = true;
    // The flag alone does not wake the main thread; the next event does.
    EXPECT_EQ(DispatchToMainThread(NewRunnableFunction("wake", [] {})), BQ_OK);
  });
  EXPECT_TRUE(SpinEventLoopUntil("test", [&] { return done.load(); }));
  // Another event may have woken the main thread after the flag was set and before "count" ran;
  // it was queued first, so it runs before the loop can run dry.
  EXPECT_TRUE(SpinEventLoopUntil("count", [&] { return eventsRun == 1; }));
  // The setter's lambda uses the locals above, so it has to end before they do.
  setter.Join();
}

// Records the thread that drops the last reference.
class ThreadRecordingObject {
 public:
  explicit ThreadRecordingObject(std::atomic<KTThread*>* aReleasedOn) : mReleasedOn(aReleasedOn) {}
  void AddRef() { ++mRefCnt; }
  void Release() {
    // The thread is noted before the object is deleted, while the member can still be read.
    if (--mRefCnt == 0) {
      *mReleasedOn = KT_GetCurrentThread();
      delete this;
    }
  }

 private:
  std::atomic<int> mRefCnt{0};
  // Borrowed from the test, so the atomic must outlive the object.
  std::atomic<KTThread*>* mReleasedOn;
};

// Runs the release once towards another thread and then through three cases on the calling thread.
TEST_F(ThreadUtilsTest, ReleaseOnTargetThreadReleasesOnTheOwningThread) {
  RefPtr<bqIThread> owner = NewThread("Owner");
  KTThread* ownerThread = nullptr;
  std::atomic<KTThread*> releasedOn{nullptr};

  // From another thread the release travels to the owner.
  ASSERT_EQ(
      ReleaseOnTargetThread("test", owner,
                            RefPtr<ThreadRecordingObject>(new ThreadRecordingObject(&releasedOn))),
      BQ_OK);
  // Fetched before the shutdown, because the handle cannot be had afterwards.
  EXPECT_EQ(owner->GetPortableThread(&ownerThread), BQ_OK);
  // Runs the queued release before returning, so releasedOn has its final value.
  EXPECT_EQ(owner->Shutdown(), BQ_OK);
  EXPECT_EQ(releasedOn.load(), ownerThread);

  struct Case {
    const char* mName;
    bool mNullTarget;
    bool mAlwaysProxy;
    bqresult mResult;
    // Whether the object is gone before the loop turns, which tells a direct release from one sent
    // as an event.
    bool mReleasedAtOnce;
  };
  // A null target gives an error, but the reference is still dropped, on the calling thread. On
  // the own thread the release is direct unless a proxy is demanded, and then it waits for the
  // next turn.
  const Case kCases[] = {
      {"null target", true, false, BQ_ERROR_INVALID_ARG, true},
      {"own thread", false, false, BQ_OK, true},
      {"own thread, always proxy", false, true, BQ_OK, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mName);
    // Cleared for each case, or the value of the previous one would satisfy the checks.
    releasedOn = nullptr;
    bqIEventTarget* target = c.mNullTarget ? nullptr : MainThreadObject();
    EXPECT_EQ(
        ReleaseOnTargetThread("test", target,
                              RefPtr<ThreadRecordingObject>(new ThreadRecordingObject(&releasedOn)),
                              c.mAlwaysProxy),
        c.mResult);
    EXPECT_EQ(releasedOn.load() != nullptr, c.mReleasedAtOnce);
    // The largest time limit lets the loop run everything pending. After it all three cases must
    // have released on this thread.
    EXPECT_EQ(ProcessPendingEventsFor(nullptr, 0xFFFFFFFFu), BQ_OK);
    EXPECT_EQ(releasedOn.load(), KT_GetCurrentThread());
  }
}

TEST_F(ThreadUtilsTest, MainThreadReleasingHolderDropsItsObjectOnTheMainThread) {
  RefPtr<bqIThread> worker = NewThread("Worker");
  std::atomic<KTThread*> releasedOn{nullptr};
  // A raw pointer, so that the worker's event decides when and where the holder is destroyed.
  auto* holder = new MainThreadReleasingHolder<ThreadRecordingObject>(
      RefPtr<ThreadRecordingObject>(new ThreadRecordingObject(&releasedOn)));
  EXPECT_EQ(worker->Dispatch(NewRunnableFunction("drop", [holder] { delete holder; }), 0), BQ_OK);
  // The object comes back to the main thread as an event, so this thread has to process events
  // until the release shows.
  ASSERT_TRUE(SpinEventLoopUntil("holder", [&] { return releasedOn.load() != nullptr; }));
  EXPECT_EQ(releasedOn.load(), KT_GetCurrentThread());
  EXPECT_EQ(worker->Shutdown(), BQ_OK);
}

// Reads the whole file anew on each call. A file that cannot be opened gives an empty string.
std::string ReadLog() {
  std::ifstream in(testing::LogFilePath());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(ThreadUtilsTest, DispatchAndRunOfAThreadWriteTheEventsTrace) {
  RefPtr<bqIThread> worker = NewThread("Traced");
  LogModule* events = LogModuleManager::GetModule("events");
  // Its length marks where this test's lines begin, so that earlier log output is cut off below.
  const std::string before = ReadLog();
  events->SetLevel(LogLevel::Error);
  // The test keeps its own reference, so the address searched for later cannot be reused by
  // another runnable in the meantime.
  RefPtr<bqIRunnable> traced = NewRunnableFunction("traced", [] {});
  ASSERT_EQ(worker->Dispatch(RefPtr<bqIRunnable>(traced), 0), BQ_OK);
  // Tracing stays on until the worker has been joined, so that the lines for the run are written
  // before the level drops again.
  EXPECT_EQ(worker->Shutdown(), BQ_OK);
  events->SetLevel(LogLevel::Disabled);

  char disp[64];
  char exec[64];
  snprintf(disp, sizeof(disp), "DISP %p", static_cast<void*>(traced.get()));
  // The space at the end makes the address match in full and puts the following position at the
  // start of the scope address.
  snprintf(exec, sizeof(exec), "EXEC %p ", static_cast<void*>(traced.get()));
  const std::string log = ReadLog().substr(before.size());
  const size_t dispAt = log.find(disp);
  const size_t execAt = log.find(exec);
  ASSERT_NE(dispAt, std::string::npos) << log;
  ASSERT_NE(execAt, std::string::npos) << log;
  EXPECT_LT(dispAt, execAt);
  // The scope address of the EXEC line names the matching DONE line.
  const size_t scopeAt = execAt + strlen(exec);
  // Takes the text up to the next space or line end. From "EXEC 0x10 0x20" it takes 0x20, and the
  // search is then for "DONE 0x20".
  const std::string scope = log.substr(scopeAt, log.find_first_of(" \n", scopeAt) - scopeAt);
  const size_t doneAt = log.find("DONE " + scope);
  ASSERT_NE(doneAt, std::string::npos) << log;
  EXPECT_LT(execAt, doneAt);
}

// Holds copies of the strings, since the observer is handed bare pointers.
struct Notification {
  std::string mTopic;
  std::u16string mData;
  bool mOnMainThread;
};
std::vector<Notification> sNotifications;

// Turns null data into an empty string, so a topic without data is recorded like one with empty
// data.
bool RecordNotification(const char* aTopic, const char16_t* aData) {
  sNotifications.push_back({aTopic, aData ? aData : u"", BQ_IsMainThread()});
  return true;
}

class MemoryPressureTest : public testing::ThreadSystemTest {
 protected:
  // The base set-up comes first. Pending pressure and old notifications are cleared before the
  // recorder is installed, so each test starts from nothing.
  void SetUp() override {
    ThreadSystemTest::SetUp();
    detail::ResetMemoryPressureForTesting();
    sNotifications.clear();
    ThreadsServiceHooks hooks = GetThreadsServiceHooks();
    hooks.notifyObservers = &RecordNotification;
    mHooks.emplace(ThreadsServiceSeam(), hooks);
  }
  // The recorder is taken out before the thread system goes down, in reverse order of the set-up.
  void TearDown() override {
    mHooks.reset();
    ThreadSystemTest::TearDown();
  }
  // An optional, because the override has to begin in SetUp and end in TearDown and not with the
  // fixture object.
  std::optional<AutoSeamOverride<ThreadsServiceHooks>> mHooks;
  // One turn of the main thread's loop.
  void Turn() { ProcessNextEventOn(nullptr, false); }
  // Joins topic and data as "memory-pressure:low-memory" and leaves the topic bare when there is
  // no data. Copying 16-bit units to char suits the plain ASCII data used here.
  std::vector<std::string> Topics() {
    std::vector<std::string> topics;
    for (const Notification& n : sNotifications) {
      std::string data(n.mData.begin(), n.mData.end());
      topics.push_back(data.empty() ? n.mTopic : n.mTopic + ":" + data);
    }
    return topics;
  }
};

TEST_F(MemoryPressureTest, AReportFromAnotherThreadReachesTheMainThread) {
  TestThread watcher([] {
    // Leaves the state pending on the watcher's side. The notification is sent when the main
    // thread next turns its loop, and the event below gives it that turn.
    SetPendingMemoryPressure(MemoryPressureState::LowMemory);
    EXPECT_EQ(DispatchToMainThread(NewRunnableFunction("wake", [] {})), BQ_OK);
  });
  watcher.Join();
  // May wait for an event, but one is already queued since the watcher has been joined.
  ProcessNextEventOn(nullptr, true);
  ASSERT_EQ(sNotifications.size(), 1u);
  EXPECT_EQ(sNotifications[0].mTopic, "memory-pressure");
  EXPECT_TRUE(sNotifications[0].mOnMainThread);
}

// Each case lists the reports made before each turn of the loop. Reports made before the same turn
// merge into at most one notification.
TEST_F(MemoryPressureTest, PendingStatesCollapseAsTheyShould) {
  using S = MemoryPressureState;
  struct Case {
    const char* mName;
    std::vector<std::vector<S>> mTurns;  // the reports before each turn
    std::vector<std::string> mTopics;
  };
  // In the fifth case the first turn announces pressure. The second sees a stop overtaken by new
  // pressure and announces it as ongoing. In the last case the second turn announces the stop, and
  // the third has nothing new to say.
  const Case kCases[] = {
      {"two reports, one notification",
       {{S::LowMemory, S::LowMemory}},
       {"memory-pressure:low-memory"}},
      {"a stop does not replace pending pressure",
       {{S::LowMemory, S::NoPressure}},
       {"memory-pressure:low-memory"}},
      {"a stop without pressure says nothing", {{S::NoPressure}}, {}},
      {"none clears a pending report", {{S::LowMemory, S::None}}, {}},
      {"pressure replaces a pending stop",
       {{S::LowMemory}, {S::NoPressure, S::LowMemory}},
       {"memory-pressure:low-memory", "memory-pressure:low-memory-ongoing"}},
      {"pressure then its end",
       {{S::LowMemory}, {S::NoPressure}, {S::NoPressure}},
       {"memory-pressure:low-memory", "memory-pressure-stop"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mName);
    // Pressure that was announced is remembered, so without this reset the next case would report
    // "low-memory-ongoing" where it expects "low-memory".
    detail::ResetMemoryPressureForTesting();
    sNotifications.clear();
    for (const auto& turn : c.mTurns) {
      for (S state : turn) {
        SetPendingMemoryPressure(state);
      }
      Turn();
    }
    EXPECT_EQ(Topics(), c.mTopics);
  }
  SetPendingMemoryPressure(7);
  Turn();
}

// Lets a test write a loop condition as a lambda and count how often the loop asked for it.
class Condition final : public bqINestedEventLoopCondition {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  explicit Condition(std::function<bqresult(bool*)> aIsDone) : mIsDone(std::move(aIsDone)) {}
  bqresult IsDone(bool* aDone) override {
    ++mCalls;
    return mIsDone(aDone);
  }
  // Read by the test to tell a loop that ended before asking from one that asked and went on.
  int mCalls = 0;

 private:
  ~Condition() = default;
  std::function<bqresult(bool*)> mIsDone;
};
BQ_IMPL_ISUPPORTS(Condition, bqINestedEventLoopCondition)

uint32_t sShutdownPhase = 0;
// Stands in for the shutdown phase service, so that a test can set the phase by hand.
uint32_t CurrentPhase() { return sShutdownPhase; }

// Covers the three ways out of the loop one after another, sharing one queue of three events.
TEST_F(ThreadUtilsTest, SpinUntilConditionStopsOnDoneFailureOrShutdown) {
  // Done after two events.
  int events = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(DispatchToMainThread(NewRunnableFunction("e", [&] { ++events; })), BQ_OK);
  }
  RefPtr<Condition> twoEvents = new Condition([&](bool* aDone) {
    *aDone = events >= 2;
    return BQ_OK;
  });
  // The condition is asked between events, so the loop stops at exactly two and leaves the third
  // in the queue.
  EXPECT_EQ(SpinUntilCondition("two", twoEvents, 0), BQ_OK);
  EXPECT_EQ(events, 2);

  RefPtr<Condition> failing = new Condition([](bool*) { return BQ_ERROR_ABORT; });
  // An error from IsDone ends the loop and is passed on unchanged.
  EXPECT_EQ(SpinUntilCondition("failing", failing, 0), BQ_ERROR_ABORT);

  {
    ThreadsServiceHooks hooks = GetThreadsServiceHooks();
    hooks.currentShutdownPhase = &CurrentPhase;
    AutoSeamOverride guard(ThreadsServiceSeam(), hooks);
    // The phase is already at the limit given below, so the loop returns BQ_OK without asking the
    // condition, which would otherwise hold it forever.
    sShutdownPhase = 1;
    RefPtr<Condition> never = new Condition([](bool* aDone) {
      *aDone = false;
      return BQ_OK;
    });
    EXPECT_EQ(SpinUntilCondition("quit", never, 1), BQ_OK);
    EXPECT_EQ(never->mCalls, 0);
    // The variable outlives this test, so it is put back.
    sShutdownPhase = 0;
  }

  // Runs what is left.
  EXPECT_EQ(SpinEventLoopUntilEmpty(), BQ_OK);
  // The third event was still queued, as neither the failing loop nor the stopped one consumed it.
  EXPECT_EQ(events, 3);
}

TEST_F(ThreadUtilsTest, ProcessPendingEventsForRunsAtLeastOneEvent) {
  int events = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(DispatchToMainThread(NewRunnableFunction("e", [&] { ++events; })), BQ_OK);
  }
  // A limit of 0 still lets one event run. The check allows for more, because how many fit depends
  // on the clock.
  EXPECT_EQ(ProcessPendingEventsFor(nullptr, 0), BQ_OK);
  EXPECT_GE(events, 1);
  EXPECT_EQ(ProcessPendingEventsFor(nullptr, 0xFFFFFFFFu), BQ_OK);
  EXPECT_EQ(events, 3);
  EXPECT_FALSE(HasPendingEventsOn(nullptr));
}

TEST_F(ThreadUtilsTest, CurrentThreadDispatchesAndNumberedNames) {
  std::atomic<uint32_t> counter{0};
  // The number comes from the shared counter, which each call advances: 0 gives #1, and the next
  // call gives #2.
  EXPECT_STREQ(NumberedThreadName(counter, "Pool").get(), "Pool #1");
  EXPECT_STREQ(NumberedThreadName(counter, "Pool").get(), "Pool #2");

  int ran = 0;
  EXPECT_EQ(DispatchToCurrentThreadQueue(NewRunnableFunction("r", [&] { ++ran; })), BQ_OK);
  EXPECT_EQ(DispatchToCurrentThreadPriorityQueue(nullptr, EventQueuePriority::Normal),
            BQ_ERROR_INVALID_ARG);
  // A missing target and a missing runnable are told apart by their result codes.
  EXPECT_EQ(DispatchToThreadPriorityQueue(NewRunnableFunction("r", [] {}), nullptr,
                                          EventQueuePriority::Normal),
            BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(CallOnMainThread("here", [&] { ++ran; }), BQ_OK);
  // Called on the main thread, CallOnMainThread ran its function at once, ahead of the event
  // queued earlier. That event brings the count to 2 when the loop turns.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(ProcessPendingEventsFor(nullptr, 0xFFFFFFFFu), BQ_OK);
  EXPECT_EQ(ran, 2);
  EXPECT_GT(DefaultThreadStackSize(), 0x100000u);
}

// A timer that fires only when the test says so.
class ManualTimer final : public testing::TimerDouble {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  ManualTimer(bqITimerCallback* aCallback, bqIEventTarget* aTarget)
      : mCallback(aCallback), mTarget(aTarget) {}
  // Dropping the callback makes a later Fire do nothing.
  bqresult Cancel() override {
    mCanceled = true;
    mCallback = nullptr;
    return BQ_OK;
  }
  // Sends the notification to the target as an event, so after Fire the test still has to process
  // that target's events.
  void Fire() {
    // The lambda holds its own reference, so the callback stays alive even if the timer is
    // cancelled before the event runs.
    if (RefPtr<bqITimerCallback> callback = mCallback) {
      EXPECT_EQ(mTarget->Dispatch(
                    NewRunnableFunction(
                        "fire", [callback] { EXPECT_EQ(callback->Notify(nullptr), BQ_OK); }),
                    0),
                BQ_OK);
    }
  }
  bool mCanceled = false;

 private:
  ~ManualTimer() = default;
  RefPtr<bqITimerCallback> mCallback;
  RefPtr<bqIEventTarget> mTarget;
};
BQ_IMPL_ISUPPORTS(ManualTimer, bqITimer)

std::vector<RefPtr<ManualTimer>> sTimers;

// Ignores the requested delay, as time plays no part in these timers. The type must be one-shot.
bqresult CreateManualTimer(bqITimerCallback* aCallback, uint32_t, uint32_t aType,
                           bqIEventTarget* aTarget, bqITimer** aResult) {
  EXPECT_EQ(aType, bqITimer::TYPE_ONE_SHOT);
  RefPtr<ManualTimer> timer = new ManualTimer(aCallback, aTarget);
  // The list keeps a reference of its own, so a test can still look at a timer after the code
  // under test has let it go.
  sTimers.push_back(timer);
  *aResult = timer.forget();
  return BQ_OK;
}

class DelayedRunnableTest : public testing::ThreadSystemTest {
 protected:
  void SetUp() override {
    ThreadSystemTest::SetUp();
    SetTimerFactory(&CreateManualTimer);
  }
  // The timers go first, because they hold callbacks and event targets that should not outlive the
  // thread system. Removing the factory keeps it from leaking into other tests.
  void TearDown() override {
    sTimers.clear();
    SetTimerFactory(nullptr);
    ThreadSystemTest::TearDown();
  }
};

TEST_F(DelayedRunnableTest, RunsWhenTheTimerFiresAndOnlyOnce) {
  int ran = 0;
  ASSERT_EQ(DelayedDispatchToCurrentThread(NewRunnableFunction("d", [&] { ++ran; }), 60000), BQ_OK);
  // Turns the loop before the timer has fired, to show that the runnable does not run early. The
  // 60000 is not waited for.
  EXPECT_EQ(ProcessPendingEventsFor(nullptr, 0xFFFFFFFFu), BQ_OK);
  EXPECT_EQ(ran, 0);
  ASSERT_EQ(sTimers.size(), 1u);
  sTimers[0]->Fire();
  EXPECT_EQ(ProcessPendingEventsFor(nullptr, 0xFFFFFFFFu), BQ_OK);
  EXPECT_EQ(ran, 1);
}

// Here the timer is not fired. The worker is kept busy until the delay is over, and the delayed
// runnable then runs from the event that was queued for it.
TEST_F(DelayedRunnableTest, RunsFromItsOwnDispatchOnceTheDelayHasPassedAndCancelsTheTimer) {
  RefPtr<bqIThread> worker;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("Busy"), getter_AddRefs(worker)), BQ_OK);
  std::atomic<bool> release{false};
  EXPECT_EQ(worker->Dispatch(NewRunnableFunction("busy",
                                                 [&] {
                                                   while (!release) {
                                                     testing::SleepMs(1);
                                                   }
                                                 }),
                             0),
            BQ_OK);
  std::atomic<int> ran{0};
  ASSERT_EQ(worker->DelayedDispatch(NewRunnableFunction("d", [&] { ++ran; }), 5), BQ_OK);
  // 20 ms is well beyond the delay of 5 ms, so the delay has passed when the worker becomes free.
  testing::SleepMs(20);
  release = true;
  EXPECT_EQ(worker->Shutdown(), BQ_OK);
  EXPECT_EQ(ran.load(), 1);
  ASSERT_EQ(sTimers.size(), 1u);
  // The runnable has already run, so the timer must not bring it up a second time.
  EXPECT_TRUE(sTimers[0]->mCanceled);
}

// The delay is far longer than the worker lives, so the shutdown has to get rid of the runnable
// itself: it is destroyed once, its timer is cancelled, and it does not run.
TEST_F(DelayedRunnableTest, TargetShutdownDropsItWithoutRunning) {
  RefPtr<bqIThread> worker;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("Short-lived"), getter_AddRefs(worker)), BQ_OK);
  std::atomic<int> ran{0};
  std::atomic<int> destroyed{0};
  ASSERT_EQ(worker->DelayedDispatch(new FunctionRunnable([&] { ++ran; }, &destroyed), 60000),
            BQ_OK);
  EXPECT_EQ(worker->Shutdown(), BQ_OK);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(destroyed.load(), 1);
  ASSERT_EQ(sTimers.size(), 1u);
  EXPECT_TRUE(sTimers[0]->mCanceled);
}

TEST_F(DelayedRunnableTest, IdleDispatchRunsOnceWhicheverComesFirst) {
  int ran = 0;
  ASSERT_EQ(IdleDispatchToCurrentThread(NewRunnableFunction("idle", [&] { ++ran; }), 1000), BQ_OK);
  ASSERT_EQ(sTimers.size(), 1u);
  sTimers[0]->Fire();  // the timeout comes first
  EXPECT_EQ(ProcessPendingEventsFor(nullptr, 0xFFFFFFFFu), BQ_OK);
  // Still 1 with the queue drained, although both the timeout and an idle turn could have run it.
  EXPECT_EQ(ran, 1);

  ASSERT_EQ(IdleDispatchToMainThread(NewRunnableFunction("idle", [&] { ++ran; }), 1000), BQ_OK);
  EXPECT_EQ(ProcessPendingEventsFor(nullptr, 0xFFFFFFFFu), BQ_OK);  // the idle turn comes first
  EXPECT_EQ(ran, 2);
  ASSERT_EQ(sTimers.size(), 2u);
  // Running in the idle turn cancels the timeout that was waiting as the other way in.
  EXPECT_TRUE(sTimers[1]->mCanceled);
  EXPECT_EQ(IdleDispatchToMainThread(nullptr, 0), BQ_ERROR_INVALID_ARG);
}

// The worker's runnable waits for an event that the main thread must run. If the caller blocked
// instead of processing events, neither side would get any further.
TEST_F(ThreadUtilsTest, DispatchAndSpinUntilCompleteServesTheCallersEventsMeanwhile) {
  RefPtr<bqIThread> worker = NewThread("Worker");
  std::atomic<bool> mainEventRan{false};
  bool sawMainEvent = false;
  ASSERT_EQ(DispatchAndSpinUntilComplete(
                "round trip", worker,
                NewRunnableFunction("work",
                                    [&] {
                                      EXPECT_EQ(DispatchToMainThread(NewRunnableFunction(
                                                    "m", [&] { mainEventRan = true; })),
                                                BQ_OK);
                                      while (!mainEventRan) {
                                        testing::SleepMs(1);
                                      }
                                      // Written on the worker and read after the call has
                                      // returned, that is, after the runnable has completed.
                                      sawMainEvent = true;
                                    })),
            BQ_OK);
  EXPECT_TRUE(sawMainEvent);
  EXPECT_EQ(worker->Shutdown(), BQ_OK);
}

std::vector<std::pair<std::string, std::string>> sAnnotations;
void RecordAnnotation(const char* aKey, const char* aValue) {
  // A null value stands for removing the annotation and is recorded as text so that it can be
  // compared.
  sAnnotations.emplace_back(aKey, aValue ? aValue : "<removed>");
}

TEST(NestedLoopAnnotationTest, RecordsTheLoopStackAndRemovesItWhenEmpty) {
  {
    ThreadsServiceHooks hooks = GetThreadsServiceHooks();
    hooks.annotateCrashReport = &RecordAnnotation;
    AutoSeamOverride guard(ThreadsServiceSeam(), hooks);
    // The recorded value puts "default: " in front of the stack text, while the empty string in
    // the next call removes the entry.
    RecordNestedLoopAnnotation(bqCString("outer|inner"));
    RecordNestedLoopAnnotation(bqCString());
  }
  using Entry = std::pair<std::string, std::string>;
  EXPECT_EQ(sAnnotations, (std::vector<Entry>{{"KelcomSpinEventLoopStack", "default: outer|inner"},
                                              {"KelcomSpinEventLoopStack", "<removed>"}}));
}

// This fixture installs no timer factory, and DelayedRunnableTest takes its own away again, so the
// result does not depend on the order of the tests.
TEST_F(ThreadUtilsTest, DelayedDispatchNeedsATimerFactory) {
  EXPECT_EQ(DelayedDispatchToCurrentThread(NewRunnableFunction("d", [] {}), 10),
            BQ_ERROR_NOT_AVAILABLE);
}

}  // namespace
}  // namespace halvane
