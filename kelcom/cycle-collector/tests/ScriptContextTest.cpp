// The cycle-collected script context and runtime over a real engine context on the main thread
// of the threads family, with the thread's cycle collector.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "js/src/gc/Marking.h"
#include "js/src/gc/Tracer.h"
#include "js/src/public/ExceptionAPI.h"
#include "js/src/public/GCAPI.h"
#include "js/src/public/ObjectAPI.h"
#include "js/src/public/PromiseAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/MicroTaskQueue.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/cycle-collector/script/CycleCollectedJSContext.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane {
namespace {

// Turns what the context's hooks deliver into lines of text in mEvents, so a test can compare both
// the content and the order of the reports with a list of strings.
class TestContext final : public CycleCollectedJSContext {
 public:
  std::vector<std::string> mEvents;

 protected:
  CycleCollectedJSRuntime* MakeRuntime(JSContext* aCx) override {
    return new CycleCollectedJSRuntime(aCx);
  }
  void DispatchUnhandledRejection(JSObject* aPromise, const JS::Value& aReason) override {
    (void)aPromise;
    mEvents.push_back("unhandledrejection " + Text(aReason));
  }
  void DispatchRejectionHandled(JSObject* aPromise, const JS::Value& aReason) override {
    (void)aPromise;
    mEvents.push_back("rejectionhandled " + Text(aReason));
  }
  // Takes the exception off the context and records it. Without a pending exception nothing is
  // recorded.
  void ReportPendingException(JSContext* aCx) override {
    JS::Value exception;
    if (aCx->GetPendingException(&exception)) {
      // Clearing the exception removes the context's own hold on the value, and the conversion to
      // text can allocate and run script. The value is therefore rooted before either step.
      js::Rooted<JS::Value> root(aCx->runtime(), js::RootKind::Value, exception);
      JS::ClearPendingException(aCx);
      mEvents.push_back("exception " + Text(root.get()));
    }
  }

 private:
  // Gives "?" when the value can't be converted, so a failed conversion still leaves an event.
  std::string Text(const JS::Value& aValue) {
    JSString* text = js::ConvertValueToString(Context(), aValue);
    return text ? js::StringToUtf8(text) : "?";
  }
};

class ScriptContextTest : public testing::Test {
 protected:
  // Builds from the process-wide parts up: logging, engine, string cache, the main-thread mark,
  // the thread manager, the cycle collector, and last the context with its realm. TearDown takes
  // them down again starting from the realm, and later steps there rely on the earlier ones.
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    // The engine is process-wide and may already be running, so it is started only when it isn't.
    // The string cache below is treated the same way.
    if (js::GetEngineLifecycleState() != js::EngineLifecycleState::Running) {
      ASSERT_EQ(JS::detail::InitEngineReportingFailure(false, JS::detail::FrontendOnly::No),
                nullptr);
    }
    if (!js::SharedImmutableStringsCache::hasSingleton()) {
      ASSERT_TRUE(js::SharedImmutableStringsCache::initSingleton());
    }
    WireComponentManagerNeighbours();
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    (void)bqCycleCollector_init();  // always true
    bqCycleCollector_startThread();
    // Owned by the fixture through a raw pointer and deleted in TearDown.
    mContext = new TestContext();
    ASSERT_EQ(mContext->Initialize(nullptr, 0), BQ_OK);
    mCx = mContext->Context();
    // Each of the three quotas is 1 << 20, which is 1048576.
    JS::SetStackQuotas(mCx, 1 << 20, 1 << 20, 1 << 20);
    JS::RealmCreationOptions options;
    // Returns the global and writes its realm to mRealm, which TearDown needs to destroy it.
    mGlobal = JS::NewGlobalObjectWithClass(mCx, nullptr, nullptr, options, &mRealm);
    ASSERT_NE(mGlobal, nullptr);
    // Scripts run in the context's current realm, so Run and EvalObject depend on this having been
    // entered.
    mCx->SetRealm(mRealm);
  }
  void TearDown() override {
    // The realm is left before it is destroyed, and it is destroyed while mCx is still usable,
    // that is, before mContext is deleted.
    mCx->SetRealm(nullptr);
    js::DestroyRealm(mCx, mRealm);
    // Goes before the collector's shutdown, so the context and its runtime are taken down while
    // the thread's cycle collector still exists.
    delete mContext;
    bqCycleCollector_shutdown(false);
    bqThreadManager& manager = bqThreadManager::get();
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    // With this, the main-thread unmarking and the lifecycle reset below, the next test's SetUp
    // can go through the same initialization again in this process.
    manager.ResetForTesting();
    detail::UnmarkCurrentThreadAsMain();
    JS::ShutDownEngine();
    js::ResetEngineLifecycleForTesting();
  }

  // The value of the script's last expression as text, or "error: <exception>".
  std::string Run(const std::string& aScript) {
    // Both outcomes come back as text: a script ending in order.join() may give "a,b", and one
    // that throws 'x' gives "error: x". The scripts below often end in "; 0" so that a plain "0"
    // shows they ran to the end.
    JS::CompileOptions options;
    options.fileName = "test.js";
    options.lineno = 1;
    JS::Value result;
    if (!JS::EvaluateUtf8(mCx, options, aScript.data(), aScript.size(), &result)) {
      JS::Value exception;
      std::string text = "error";
      // A script can fail without leaving an exception, and then the text is just "error".
      if (mCx->GetPendingException(&exception)) {
        // Cleared before the conversion, which may run script itself, and so that the next script
        // doesn't start with an old exception pending.
        JS::ClearPendingException(mCx);
        JSString* string = js::ConvertValueToString(mCx, exception);
        text += ": " + (string ? js::StringToUtf8(string) : std::string("?"));
      }
      return text;
    }
    // The result is otherwise held only by a local variable, and converting it to a string can
    // allocate and so start a collection.
    js::Rooted<JS::Value> root(mCx->runtime(), js::RootKind::Value, result);
    JSString* string = js::ConvertValueToString(mCx, root.get());
    return string ? js::StringToUtf8(string) : "error";
  }
  // Returns null for a result that isn't an object. The pointer is not rooted: a caller that
  // collects afterwards must put it in a registered holder, keep the object reachable from script,
  // or fetch it again.
  JSObject* EvalObject(const std::string& aScript) {
    JS::CompileOptions options;
    options.fileName = "test.js";
    options.lineno = 1;
    JS::Value result;
    EXPECT_TRUE(JS::EvaluateUtf8(mCx, options, aScript.data(), aScript.size(), &result));
    return result.IsObject() ? result.ToObjectOrNull() : nullptr;
  }
  // Also runs events that were dispatched by the events it runs, since the loop ends only when a
  // call reports that nothing was processed.
  void RunEventsUntilIdle() {
    bqIThread* thread = BQ_GetCurrentThread();
    while (ProcessNextEventOn(thread, false)) {
    }
  }

  TestContext* mContext = nullptr;
  // This and the two pointers below are borrowed. They are usable from the end of SetUp until
  // TearDown destroys the realm and deletes the context.
  JSContext* mCx = nullptr;
  js::Realm* mRealm = nullptr;
  JSObject* mGlobal = nullptr;
};

// A native microtask that writes its name to a log and may run a nested checkpoint.
class LoggingTask final : public NativeMicroTask {
 public:
  // Keeps a pointer to the log, which must outlive the task because the destructor writes to it
  // too.
  LoggingTask(std::vector<std::string>* aLog, std::string aName) : mLog(aLog), mName(aName) {}
  void Run() override {
    mLog->push_back(mName);
    // The outcome is logged after the nested call returns, so whatever ran inside the nested
    // checkpoint appears before "nested ran".
    if (mNested) mLog->push_back(mNested() ? "nested ran" : "nested refused");
  }
  std::function<bool()> mNested;

 private:
  // The "~" entry shows when the queue let go of its last reference, which lets a test check that
  // a task is dropped right after it ran.
  ~LoggingTask() override { mLog->push_back("~" + mName); }
  std::vector<std::string>* mLog;
  std::string mName;
};

TEST_F(ScriptContextTest, CheckpointRunsScriptAndNativeTasksInQueueOrder) {
  std::vector<std::string> log;
  ASSERT_EQ(Run("globalThis.order = []; Promise.resolve().then(() => order.push('a')); 0"), "0");
  // Queued between two promise jobs, so the checkpoint has to go from script to native and back to
  // script within one queue.
  mContext->DispatchToMicroTask(new LoggingTask(&log, "native"));
  ASSERT_EQ(Run("Promise.resolve().then(() => order.push('b')); 0"), "0");
  EXPECT_FALSE(mContext->empty());

  // Returns whether a task ran: true here with three tasks queued, false for the second call below
  // on the empty queue.
  EXPECT_TRUE(mContext->PerformMicroTaskCheckpoint());
  EXPECT_EQ(Run("order.join()"), "a,b");
  EXPECT_EQ(log, (std::vector<std::string>{"native", "~native"}));
  EXPECT_TRUE(mContext->empty());
  EXPECT_TRUE(JS::JobQueueDrainedHint(mCx));
  // Nothing left: no task ran.
  EXPECT_FALSE(mContext->PerformMicroTaskCheckpoint());
}

TEST_F(ScriptContextTest, NestedCheckpointsRunOnlyWhenForcedOrDeeper) {
  struct Row {
    const char* name;
    bool force;
    uint32_t targetedDepth;
    const char* expected;
  };
  // In the first row the nested call returns at once, so "late" waits until "outer" is finished
  // and dropped. In the second the nested call runs "late" to its end before "outer" logs its
  // result, so "~outer" comes last.
  const Row rows[] = {
      {"same depth, not forced", false, 0, "outer,nested refused,~outer,late,~late"},
      {"same depth, forced", true, 0, "outer,late,~late,nested ran,~outer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> log;
    auto* outer = new LoggingTask(&log, "outer");
    const bool force = row.force;
    outer->mNested = [this, &log, force] {
      // Queued from inside the running task, so the nested checkpoint has something to run if it
      // is let through.
      mContext->DispatchToMicroTask(new LoggingTask(&log, "late"));
      return mContext->PerformMicroTaskCheckpoint(force);
    };
    mContext->DispatchToMicroTask(outer);
    EXPECT_TRUE(mContext->PerformMicroTaskCheckpoint());
    std::string joined;
    for (const std::string& entry : log) joined += (joined.empty() ? "" : ",") + entry;
    EXPECT_EQ(joined, row.expected);
  }
}

TEST_F(ScriptContextTest, ATargetedDepthKeepsOtherDepthsFromRunningTasks) {
  std::vector<std::string> log;
  mContext->DispatchToMicroTask(new LoggingTask(&log, "task"));
  // The current depth is not 3, so the checkpoint returns false and leaves the task in the queue.
  // Setting the target back to 0 lets the same task run.
  mContext->SetTargetedCheckpointDepth(3);
  EXPECT_FALSE(mContext->PerformMicroTaskCheckpoint());
  EXPECT_TRUE(log.empty());
  mContext->SetTargetedCheckpointDepth(0);
  EXPECT_TRUE(mContext->PerformMicroTaskCheckpoint());
  EXPECT_EQ(log, (std::vector<std::string>{"task", "~task"}));
}

// A native task whose document's event handling may be suppressed.
class SuppressibleTask final : public NativeMicroTask {
 public:
  // A null aSuppressed means that the task is never suppressed. Otherwise the flag is read through
  // the pointer at each query, so a test can change the answer after the task was queued.
  SuppressibleTask(std::vector<std::string>* aLog, std::string aName, const bool* aSuppressed)
      : mLog(aLog), mName(aName), mSuppressed(aSuppressed) {}
  void Run() override { mLog->push_back(mName); }
  bool Suppressed() override { return mSuppressed && *mSuppressed; }

 private:
  ~SuppressibleTask() override = default;
  std::vector<std::string>* mLog;
  std::string mName;
  const bool* mSuppressed;
};

TEST_F(ScriptContextTest, SuppressedTasksWaitAndThenRunBeforeLaterOnesInArrivalOrder) {
  std::vector<std::string> log;
  bool suppressed = true;
  mContext->EnterSyncOperation();
  mContext->DispatchToMicroTask(new SuppressibleTask(&log, "a", &suppressed));
  mContext->DispatchToMicroTask(new SuppressibleTask(&log, "free", nullptr));
  mContext->DispatchToMicroTask(new SuppressibleTask(&log, "b", &suppressed));
  // Returns true because "free" ran. "a" and "b" are taken out of the queue and parked, so they
  // don't hold up the task queued between them.
  EXPECT_TRUE(mContext->PerformMicroTaskCheckpoint());
  EXPECT_EQ(log, (std::vector<std::string>{"free"}));
  EXPECT_EQ(mContext->ParkedTaskCount(), 2u);
  mContext->LeaveSyncOperation();

  // Same epoch: the parked list stays parked, later tasks run.
  mContext->DispatchToMicroTask(new SuppressibleTask(&log, "c", nullptr));
  (void)mContext->PerformMicroTaskCheckpoint();
  // "c" overtakes the two parked tasks even though it was queued after them.
  EXPECT_EQ(log, (std::vector<std::string>{"free", "c"}));
  EXPECT_EQ(mContext->ParkedTaskCount(), 2u);

  // The epoch moves on: the parked tasks come back first, in the order they arrived.
  suppressed = false;
  // The flag is already false at this point, so the tasks run when they come back instead of being
  // parked again.
  mContext->AdvanceSuppressionEpoch();
  mContext->DispatchToMicroTask(new SuppressibleTask(&log, "d", nullptr));
  EXPECT_TRUE(mContext->PerformMicroTaskCheckpoint());
  // "a" and "b" come before "d", although "d" was in the queue before the checkpoint brought them
  // back.
  EXPECT_EQ(log, (std::vector<std::string>{"free", "c", "a", "b", "d"}));
  EXPECT_EQ(mContext->ParkedTaskCount(), 0u);
  EXPECT_TRUE(mContext->empty());
}

TEST_F(ScriptContextTest, ASavedQueueWaitsWhileTheDebuggerRunsItsOwnTasks) {
  ASSERT_EQ(Run("globalThis.order = []; Promise.resolve().then(() => order.push('page')); 0"), "0");
  // Read before the state is saved, to check that the depth rises by one inside the block and
  // returns to this value after it.
  const uint32_t depth = mContext->CurrentRecursionDepth();
  {
    // Sets the page's queue aside for the length of the block. The context looks empty although
    // the 'page' job is still waiting, and the checkpoint below runs just the job queued inside
    // the block.
    SavedMicroTaskState saved(mContext);
    EXPECT_EQ(mContext->CurrentRecursionDepth(), depth + 1);
    EXPECT_TRUE(mContext->empty());
    ASSERT_EQ(Run("Promise.resolve().then(() => order.push('debugger')); 0"), "0");
    EXPECT_TRUE(mContext->PerformMicroTaskCheckpoint());
    EXPECT_EQ(Run("order.join()"), "debugger");
  }
  EXPECT_EQ(mContext->CurrentRecursionDepth(), depth);
  // Leaving the block put the saved queue back, so 'page' is pending again and runs after
  // 'debugger'.
  EXPECT_FALSE(mContext->empty());
  EXPECT_TRUE(mContext->PerformMicroTaskCheckpoint());
  EXPECT_EQ(Run("order.join()"), "debugger,page");
}

TEST_F(ScriptContextTest, AJobThatThrowsIsReportedAndTheRestRun) {
  ASSERT_EQ(Run("globalThis.order = []; 0"), "0");
  // A reaction without a dependent promise: what its handler throws leaves the job.
  JSObject* promise = EvalObject("Promise.resolve(1)");
  ASSERT_NE(promise, nullptr);
  // Throws a primitive string, so the recorded event is exactly "exception plain".
  JSObject* thrower = EvalObject("(function () { throw 'plain'; })");
  // With no dependent promise there is nothing to reject, so the exception reaches the checkpoint
  // instead of turning into an unhandled rejection.
  ASSERT_TRUE(JS::PromiseThenWithoutResult(mCx, promise, thrower, nullptr));
  // Queued behind the throwing job. It runs only if the checkpoint goes on after the failure.
  ASSERT_EQ(Run("Promise.resolve().then(() => order.push('after')); 0"), "0");
  EXPECT_TRUE(mContext->PerformMicroTaskCheckpoint());
  EXPECT_EQ(Run("order.join()"), "after");
  EXPECT_EQ(mContext->mEvents, (std::vector<std::string>{"exception plain"}));
  // ReportPendingException cleared the exception, so neither the next job nor the caller sees it.
  EXPECT_FALSE(JS::IsExceptionPending(mCx));
}

TEST_F(ScriptContextTest, TheEventLoopRunsTheCheckpointAfterEachTask) {
  ASSERT_EQ(Run("globalThis.order = []; 0"), "0");
  // The script's value is what its last push returns, the new length of the array. It is 1 because
  // the promise job has not run while the task is still running, and the job follows when the
  // event loop performs its checkpoint.
  ASSERT_EQ(DispatchToCurrentThreadQueue(NewRunnableFunction(
                "task",
                [this] {
                  EXPECT_EQ(
                      Run("Promise.resolve().then(() => order.push('job')); order.push('task')"),
                      "1");
                })),
            BQ_OK);
  RunEventsUntilIdle();
  EXPECT_EQ(Run("order.join()"), "task,job");
  // The engine's job queue is this context: draining it through the engine runs the checkpoint.
  EXPECT_EQ(JS::GetJobQueueObject(mCx), static_cast<JS::JobQueue*>(mContext));
}

TEST_F(ScriptContextTest, StableStateRunnablesQueuedDuringThePassRunInIt) {
  std::vector<std::string> log;
  mContext->RunInStableState(NewRunnableFunction("first", [this, &log] {
    log.push_back("first");
    // Added while the pass is going on, so the pass can't work from a fixed count or a copy of the
    // list taken at its start.
    mContext->RunInStableState(NewRunnableFunction("second", [&log] { log.push_back("second"); }));
  }));
  mContext->RunStableStateRunnables();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
  log.clear();
  // The runnables were used up by the first pass, so a second one runs nothing.
  mContext->RunStableStateRunnables();
  EXPECT_TRUE(log.empty());
}

TEST_F(ScriptContextTest, MetastableRunnablesRunOnlyAtTheirDepth) {
  std::vector<std::string> log;
  // The runnable is tied to the recursion depth at which it is queued. Asking for one level deeper
  // leaves it waiting, and asking for its own depth runs it.
  mContext->QueueMetastableRunnable(NewRunnableFunction("here", [&log] { log.push_back("here"); }));
  mContext->RunMetastableRunnables(mContext->CurrentRecursionDepth() + 1);
  EXPECT_TRUE(log.empty());
  mContext->RunMetastableRunnables(mContext->CurrentRecursionDepth());
  EXPECT_EQ(log, (std::vector<std::string>{"here"}));
}

TEST_F(ScriptContextTest, RunningStableStatesFromAStableStateRunnableStops) {
  // The statement runs in a child process, which must die with this text in its error output. The
  // fixture in the parent is untouched, so TearDown works as usual.
  EXPECT_DEATH(
      {
        mContext->RunInStableState(
            NewRunnableFunction("reenter", [this] { mContext->RunStableStateRunnables(); }));
        mContext->RunStableStateRunnables();
      },
      "mDoingStableStates");
}

// ---- JS holders ---------------------------------------------------------------------------------

// A native holding one script object; its participant notes every holder it traces.
struct Holder {
  JSObject* mObject = nullptr;
  // The graph callbacks do nothing, so the cycle collector sees a holder without children. Trace
  // is the one that matters here, since both the garbage collector and the unregistering of a
  // holder go through it.
  class Participant final : public bqCycleCollectionParticipant {
   public:
    explicit Participant(const char* aName, uint8_t aFlags = 0)
        : bqCycleCollectionParticipant(aFlags), mName(aName) {}
    bqresult Traverse(void*, CCTraversalCallback&) override { return BQ_OK; }
    void Root(void*) override {}
    void Unlink(void*) override {}
    void Unroot(void*) override {}
    const char* ClassName() override { return mName; }
    void DeleteCollectable(void*) override {}
    // Hands over the address of the field and not its value, so that a tracer can also change the
    // field, as happens when a holder is cleared.
    void Trace(void* aObject, const JSMemberTracer& aTracer, void* aClosure) override {
      ++mTraced;
      mVisited.push_back(aObject);
      auto* holder = static_cast<Holder*>(aObject);
      aTracer.TraceObject(reinterpret_cast<void* const*>(&holder->mObject), "mObject", aClosure);
    }
    const char* mName;
    // Counts calls from whatever tracer, so it also rises for a collection and for an
    // unregistration. Tests that want one walk alone clear mVisited first.
    int mTraced = 0;
    std::vector<void*> mVisited;
  };
};

TEST_F(ScriptContextTest, AHolderKeepsItsObjectAliveUntilItUnregisters) {
  Holder::Participant participant("holder");
  Holder holder;
  holder.mObject = EvalObject("({marker: 7})");
  ASSERT_NE(holder.mObject, nullptr);
  // The table keeps the addresses of the holder and its participant. Both are locals in these
  // tests, so each holder has to be unregistered before the test returns.
  RegisterJSHolder(&holder, &participant);
  JS::RunFullGC(mCx, JS::GCReason::API);
  ASSERT_NE(holder.mObject, nullptr);
  JS::Value marker;
  ASSERT_TRUE(JS::GetObjectPropertyByName(mCx, holder.mObject, "marker", &marker));
  // The property still reads 7 after a full collection, which shows that the field refers to the
  // live object.
  EXPECT_EQ(marker.ToNumber(), 7);
  EXPECT_GT(participant.mTraced, 0);

  UnregisterJSHolder(&holder);
  // Unregistering traces the holder once more with a tracer that clears its fields, so no pointer
  // stays behind that nobody traces.
  EXPECT_EQ(holder.mObject, nullptr);
  EXPECT_FALSE(mContext->OwnedRuntime()->IsJSHolder(&holder));
  // Unregistering again changes nothing.
  UnregisterJSHolder(&holder);
}

TEST_F(ScriptContextTest, RegisteringTwiceKeepsOneEntryWithTheLastParticipant) {
  Holder::Participant first("first");
  Holder::Participant second("second");
  Holder holder;
  holder.mObject = EvalObject("({})");
  RegisterJSHolder(&holder, &first);
  // The address of the holder is the key, so this replaces the participant and adds no second
  // entry. The collection then calls the second participant and leaves the first at zero.
  RegisterJSHolder(&holder, &second);
  JS::RunFullGC(mCx, JS::GCReason::API);
  EXPECT_EQ(first.mTraced, 0);
  EXPECT_GT(second.mTraced, 0);
  UnregisterJSHolder(&holder);
}

TEST_F(ScriptContextTest, OnlySingleZoneHoldersAreFiledUnderTheirZone) {
  Holder::Participant anyZone("any zone");
  // The flag on the participant decides the filing. Both holders are registered with the same zone
  // below, yet only this participant's holder is filed under it.
  Holder::Participant oneZone("one zone", bqCycleCollectionParticipant::kSingleZoneHolder);
  Holder spread;
  Holder confined;
  // Both hold the same object, so a difference between the walks can come only from how the
  // holders are filed.
  spread.mObject = confined.mObject = mGlobal;
  JS::Zone* zone = mGlobal->zone();
  RegisterJSHolder(&spread, &anyZone, zone);
  RegisterJSHolder(&confined, &oneZone, zone);
  struct Row {
    JSHolderTable::WhichHolders which;
    std::vector<void*> visited;
  };
  // Outside a collection no zone is being marked: a walk for gray marking skips every zone's
  // holders, but not those of the any-zone vector.
  const Row rows[] = {
      {JSHolderTable::WhichHolders::All, {&spread, &confined}},
      {JSHolderTable::WhichHolders::OnlyRequiredForGrayMarking, {&spread}},
  };
  for (const Row& row : rows) {
    anyZone.mVisited.clear();
    oneZone.mVisited.clear();
    js::CallbackTracer tracer(mCx->runtime());
    js::gc::SliceBudget unlimited = js::gc::SliceBudget::Unlimited();
    EXPECT_TRUE(mContext->OwnedRuntime()->TraceHoldersGray(&tracer, row.which, unlimited));
    // Joined in a fixed order, any-zone visits first, to match the way the expected lists are
    // written.
    std::vector<void*> visited = anyZone.mVisited;
    visited.insert(visited.end(), oneZone.mVisited.begin(), oneZone.mVisited.end());
    EXPECT_EQ(visited, row.visited);
  }
  UnregisterJSHolder(&spread);
  UnregisterJSHolder(&confined);
  EXPECT_EQ(confined.mObject, nullptr);
}

// Counts the holder edges a gray trace reports.
class EdgeCounter final : public js::CallbackTracer {
 public:
  explicit EdgeCounter(JSRuntime* aRuntime) : CallbackTracer(aRuntime) {}
  // The raw name is just "mObject". Formatting it through the tracer adds the context of the walk,
  // here the holder's class name and address, which the last assertion on mLastName looks for.
  void onChild(JS::GCCellPtr, const char* aName) override {
    ++mEdges;
    char name[128];
    js::gc::FormatEdgeName(this, aName, name, sizeof(name));
    mLastName = name;
  }
  int mEdges = 0;
  std::string mLastName;
};

TEST_F(ScriptContextTest, AGrayTraceStoppedByItsBudgetResumesWithoutRemovedHolders) {
  Holder::Participant participant("holder");
  std::vector<Holder> holders(40);
  for (Holder& holder : holders) {
    holder.mObject = mGlobal;
    RegisterJSHolder(&holder, &participant);
  }
  // Holes everywhere: every other holder goes before the walk.
  for (size_t i = 0; i < holders.size(); i += 2) UnregisterJSHolder(&holders[i]);
  // (Unregistering traces a holder too, to clear it.)
  participant.mVisited.clear();
  CycleCollectedJSRuntime* runtime = mContext->OwnedRuntime();
  EdgeCounter counter(mCx->runtime());
  // Too small for the 20 holders left after half of the 40 were removed, so the walk returns false
  // and keeps its position for the next call.
  js::gc::SliceBudget small{js::gc::WorkBudget(5)};
  EXPECT_FALSE(runtime->TraceHoldersGray(&counter, JSHolderTable::WhichHolders::All, small));
  const size_t firstSlice = participant.mVisited.size();
  EXPECT_GE(firstSlice, 1u);
  EXPECT_LT(firstSlice, 20u);
  // A holder not yet visited goes between the slices: the rest of the walk skips it.
  Holder* removed = nullptr;
  // Looks only at odd indices, since the even ones were unregistered before the walk began.
  for (size_t i = 1; i < holders.size() && !removed; i += 2) {
    if (std::find(participant.mVisited.begin(), participant.mVisited.end(), &holders[i]) ==
        participant.mVisited.end()) {
      removed = &holders[i];
    }
  }
  ASSERT_NE(removed, nullptr);
  // Unregistering traces the removed holder to clear it, and that would put it into mVisited. The
  // list is saved and put back so that it describes the gray walk alone.
  const std::vector<void*> beforeRemoval = participant.mVisited;
  UnregisterJSHolder(removed);
  participant.mVisited = beforeRemoval;
  js::gc::SliceBudget unlimited = js::gc::SliceBudget::Unlimited();
  // Continues where the small budget ran out. Over both slices that makes 20 holders less the
  // removed one, so 19 visits.
  EXPECT_TRUE(runtime->TraceHoldersGray(&counter, JSHolderTable::WhichHolders::All, unlimited));
  std::vector<void*> visited = participant.mVisited;
  std::sort(visited.begin(), visited.end());
  // On a sorted list std::unique returns the end exactly when there are no duplicates, so the
  // resumed walk repeated nobody.
  EXPECT_EQ(std::unique(visited.begin(), visited.end()), visited.end()) << "a holder twice";
  EXPECT_EQ(visited.size(), 19u);
  EXPECT_FALSE(std::binary_search(visited.begin(), visited.end(), static_cast<void*>(removed)));
  // The counter is passed only to the gray walks, so the clearing trace during the unregistration
  // added no edge.
  EXPECT_EQ(counter.mEdges, 19);
  EXPECT_NE(counter.mLastName.find("mObject, holder 0x"), std::string::npos) << counter.mLastName;
  // Another full walk sees each remaining holder exactly once.
  participant.mVisited.clear();
  EXPECT_TRUE(runtime->TraceHoldersGray(&counter, JSHolderTable::WhichHolders::All, unlimited));
  EXPECT_EQ(participant.mVisited.size(), 19u);

  // A minor collection in the middle of a marking trace traces every holder itself and leaves
  // the marking trace's position alone.
  participant.mVisited.clear();
  js::gc::SliceBudget again{js::gc::WorkBudget(5)};
  EXPECT_FALSE(runtime->TraceHoldersGray(&counter, JSHolderTable::WhichHolders::All, again));
  // The number of holders visited by the interrupted walk. The minor collection must add a full 19
  // on top of it.
  const size_t beforeMinor = participant.mVisited.size();
  JS::RunNurseryCollection(mCx->runtime(), JS::GCReason::API, 0);
  EXPECT_EQ(participant.mVisited.size() - beforeMinor, 19u);
  participant.mVisited.clear();
  EXPECT_TRUE(runtime->TraceHoldersGray(&counter, JSHolderTable::WhichHolders::All, unlimited));
  // The list was cleared before this call, so it holds just the rest of the interrupted walk. If
  // that walk had visited 5, for instance, 14 would be left.
  EXPECT_EQ(participant.mVisited.size(), 19u - beforeMinor) << "the marking trace resumes";
  // The loop also passes the holder removed earlier, which does no harm because unregistering
  // twice changes nothing.
  for (size_t i = 1; i < holders.size(); i += 2) UnregisterJSHolder(&holders[i]);
}

// ---- Deferred finalization and collection ends --------------------------------------------------

class Counted final : public bqISupports {
 public:
  explicit Counted(int* aDestroyed) : mDestroyed(aDestroyed) {}
  bqresult QueryInterface(const bqIID&, void** aResult) override {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++mRefCnt; }
  // Raises the counter before the object deletes itself, so a test can tell when the last
  // reference went. The counter must outlive the object.
  uint32_t Release() override {
    if (--mRefCnt == 0) {
      ++*mDestroyed;
      delete this;
      return 0;
    }
    return mRefCnt;
  }

 private:
  ~Counted() = default;
  // Starts at 1 for the creator. Passing a new object to DeferReleaseOfSupports hands that
  // reference over, so the one deferred release destroys it.
  uint32_t mRefCnt = 1;
  int* mDestroyed;
};

TEST_F(ScriptContextTest, DeferredReleasesHappenAtOnceOrFromTheIdleQueue) {
  CycleCollectedJSRuntime* runtime = mContext->OwnedRuntime();
  int destroyed = 0;
  for (int i = 0; i < 3; ++i) DeferReleaseOfSupports(new Counted(&destroyed));
  // Releases everything within the call and leaves no finalizer behind for the idle queue.
  runtime->FinishDeferredThings(CycleCollectedJSRuntime::FinalizeType::Now);
  EXPECT_EQ(destroyed, 3);
  EXPECT_FALSE(runtime->HasPendingFinalizer());

  // Incrementally: nothing until the idle runnable runs; a later "later" waits for it too.
  for (int i = 0; i < 600; ++i) DeferReleaseOfSupports(new Counted(&destroyed));
  runtime->FinishDeferredThings(CycleCollectedJSRuntime::FinalizeType::Incrementally);
  EXPECT_EQ(destroyed, 3);
  EXPECT_TRUE(runtime->HasPendingFinalizer());
  DeferReleaseOfSupports(new Counted(&destroyed));
  // Nothing is released here even though a finalizer is already pending, so the count stays at the
  // 3 from the first part.
  runtime->FinishDeferredThings(CycleCollectedJSRuntime::FinalizeType::Later);
  EXPECT_EQ(destroyed, 3);
  // The idle runs release the 600; the end of the task that finished them releases the one
  // added meanwhile.
  EXPECT_TRUE(SpinEventLoopUntil("finalizer", [&] { return !runtime->HasPendingFinalizer(); }));
  // The 3 released at once, the 600 from the idle runs and the one added in between.
  EXPECT_EQ(destroyed, 604);
  EXPECT_FALSE(runtime->HasPendingFinalizer());
}

TEST_F(ScriptContextTest, TheEndOfACollectionChoosesWhenDeferredThingsGo) {
  struct Row {
    const char* name;
    JS::GCReason reason;
    bool exceptionPending;
    bool releasedAtOnce;
  };
  // Of these reasons only DESTROY_RUNTIME and CC_FORCED release within the collection. The last
  // row repeats CC_FORCED with an exception pending, and that alone is enough to put the release
  // off.
  const Row rows[] = {
      {"the engine's own API reason", JS::GCReason::API, false, false},
      {"the runtime's destruction", JS::GCReason::DESTROY_RUNTIME, false, true},
      {"a last-ditch collection", JS::GCReason::LAST_DITCH, false, false},
      {"a forced cycle-collector collection", JS::GCReason::CC_FORCED, false, true},
      {"with an exception pending", JS::GCReason::CC_FORCED, true, false},
  };
  CycleCollectedJSRuntime* runtime = mContext->OwnedRuntime();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int destroyed = 0;
    DeferReleaseOfSupports(new Counted(&destroyed));
    if (row.exceptionPending) JS::SetPendingExceptionValue(mCx, JS::Int32Value(1));
    JS::PrepareForFullGC(mCx);
    JS::NonIncrementalGC(mCx, JS::GCOptions::Normal, row.reason);
    // Cleared in the same row, so that the exception doesn't reach the code after it.
    if (row.exceptionPending) JS::ClearPendingException(mCx);
    EXPECT_EQ(destroyed, row.releasedAtOnce ? 1 : 0);
    // Releases what the collection put off. The object points to this row's local counter, so it
    // must be gone before the iteration ends, and the total is 1 either way.
    runtime->FinishDeferredThings(CycleCollectedJSRuntime::FinalizeType::Now);
    EXPECT_EQ(destroyed, 1);
  }
}

TEST_F(ScriptContextTest, OutOfMemoryStatesRecoverAtTheNextCollectionEnd) {
  CycleCollectedJSRuntime* runtime = mContext->OwnedRuntime();
  using State = CycleCollectedJSRuntime::OOMState;
  // Collecting twice first makes both states read OK, so the changes below start from a known
  // point.
  JS::RunFullGC(mCx, JS::GCReason::API);
  JS::RunFullGC(mCx, JS::GCReason::API);
  EXPECT_EQ(runtime->ScriptOOMState(), State::OK);
  EXPECT_EQ(runtime->LargeAllocOOMState(), State::OK);
  mCx->ReportOutOfMemory();
  // Reporting the failure can leave an exception pending. Clearing it doesn't touch the recorded
  // state, which is still Reported on the next line.
  JS::ClearPendingException(mCx);
  EXPECT_EQ(runtime->ScriptOOMState(), State::Reported);
  runtime->SetLargeAllocState(State::Reported);
  // One collection end takes both states from Reported to Recovered, not straight back to OK.
  JS::RunFullGC(mCx, JS::GCReason::API);
  EXPECT_EQ(runtime->ScriptOOMState(), State::Recovered);
  EXPECT_EQ(runtime->LargeAllocOOMState(), State::Recovered);
  // A value outside the named states still gets a printable name.
  EXPECT_STREQ(CycleCollectedJSRuntime::OOMStateName(State(7)), "Unknown");
}

TEST_F(ScriptContextTest, ADestroyedZoneIsNoLongerPendingForCollection) {
  CycleCollectedJSRuntime* runtime = mContext->OwnedRuntime();
  JS::Zone* zone = mGlobal->zone();
  runtime->AddZoneWaitingForGC(zone);
  EXPECT_TRUE(runtime->IsPendingGCZone(zone));
  // Without this step the pending set would keep a pointer to a zone that no longer exists.
  runtime->ForgetDestroyedZone(zone);
  EXPECT_FALSE(runtime->IsPendingGCZone(zone));
  // Pending zones are what the next collection prepares, and then they are done.
  runtime->AddZoneWaitingForGC(zone);
  JS::RunFullGC(mCx, JS::GCReason::API);
  EXPECT_FALSE(runtime->IsPendingGCZone(zone));
}

// ---- Rejection tracking and FinalizationRegistry clean-up ---------------------------------------

TEST_F(ScriptContextTest, RejectionsWithoutHandlersAreReportedAfterTheCheckpoint) {
  struct Row {
    const char* name;
    const char* sameTask;
    // Null when the row has no second task.
    const char* laterTask;
    std::vector<std::string> events;
  };
  const Row rows[] = {
      {"rejected and handled in one task",
       "var p = Promise.reject(1); p.catch(() => {}); 0",
       nullptr,
       {}},
      {"never handled", "var p = Promise.reject(2); 0", nullptr, {"unhandledrejection 2"}},
      {"handled in a later task",
       "var p = Promise.reject(3); 0",
       "p.catch(() => {}); 0",
       {"unhandledrejection 3", "rejectionhandled 3"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The context lives through all the rows, so events of the previous one would be compared
    // again.
    mContext->mEvents.clear();
    ASSERT_EQ(Run(row.sameTask), "0");
    (void)mContext->PerformMicroTaskCheckpoint();
    RunEventsUntilIdle();
    // By now the unhandled rejection has been reported. A handler added at this point can't take
    // that back, so it produces a second event, whereas in the first row the handler arrives
    // before the checkpoint and nothing is reported.
    if (row.laterTask) {
      ASSERT_EQ(Run(row.laterTask), "0");
      (void)mContext->PerformMicroTaskCheckpoint();
      RunEventsUntilIdle();
    }
    EXPECT_EQ(mContext->mEvents, row.events);
    EXPECT_EQ(mContext->PendingRejectionNotifications(), 0u);
  }
}

TEST_F(ScriptContextTest, FinalizationRegistryCleanupsOfOneTaskRunFromOneRunnableInOrder) {
  // The targets are created inside a function call and stored nowhere, so nothing in the script
  // keeps them alive. The numbers 1 and 2 are the held values passed to the callbacks.
  ASSERT_EQ(Run("globalThis.order = [];"
                "var a = new FinalizationRegistry(h => order.push('a ' + h));"
                "var b = new FinalizationRegistry(h => order.push('b ' + h));"
                "(function () { a.register({}, 1); b.register({}, 2); })(); 0"),
            "0");
  JS::RunFullGC(mCx, JS::GCReason::API);
  // The collection only queues the clean-up. The callbacks must not run inside it, so the order is
  // still empty until the events are processed.
  EXPECT_EQ(Run("order.join()"), "");
  RunEventsUntilIdle();
  EXPECT_EQ(Run("order.join()"), "a 1,b 2");
}

// ---- The script heap in the cycle collector's graph ---------------------------------------------

class RecordingTraversal final : public CCTraversalCallback {
 public:
  // The flags sit in the base class, where a participant reads them to decide how much to report.
  explicit RecordingTraversal(uint32_t aFlags) { mFlags = aFlags; }
  void DescribeCountedNode(uint32_t, const char* aName) override { mName = aName; }
  void DescribeGCThingNode(bool aIsMarked, const char* aName, uint64_t) override {
    mName = aName;
    mMarked = aIsMarked;
  }
  // The three kinds of child share one counter, since the tests ask only how many edges were
  // reported.
  void NoteComponentChild(bqISupports*) override { ++mChildren; }
  void NoteScriptChild(::GCCellPtr) override { ++mChildren; }
  void NoteParticipantChild(void*, bqCycleCollectionParticipant*) override { ++mChildren; }
  void NoteWeakMapRecord(void*, void*, bqCycleCollectionParticipant*) override {}
  void SetNextEdgeName(const char*) override {}
  std::string mName;
  bool mMarked = false;
  int mChildren = 0;
};

TEST_F(ScriptContextTest, ScriptThingsAreDescribedForTheCollectorsLog) {
  struct Row {
    const char* script;
    const char* name;
  };
  // The function in the array literal stays anonymous, because an array element gives it no name
  // as an assignment would. It covers the description without the " - f" part.
  const Row rows[] = {
      {"(function f() {})", "JS Object (Function - f)"},
      {"[function () {}][0]", "JS Object (Function)"},
      {"({})", "JS Object (Object)"},
  };
  bqCycleCollectionParticipant* participant = mContext->OwnedRuntime()->GCThingParticipant();
  EXPECT_STREQ(participant->ClassName(), "JSGCThingParticipant");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    JSObject* object = EvalObject(row.script);
    ASSERT_NE(object, nullptr);
    RecordingTraversal detailed(CCTraversalCallback::kWantDebugInfo);
    ASSERT_EQ(participant->Traverse(object, detailed), BQ_OK);
    EXPECT_EQ(detailed.mName, row.name);
    // Without kWantDebugInfo the same object is described by the short name, whatever its class.
    RecordingTraversal plain(0);
    ASSERT_EQ(participant->Traverse(object, plain), BQ_OK);
    EXPECT_EQ(plain.mName, "JS Object");
  }
}

TEST_F(ScriptContextTest, BlackThingsAreDescribedButTheirChildrenOnlyVisitedForAllTraces) {
  // Reachable from the global, so the full collection marks it black.
  JSObject* object = EvalObject("globalThis.kept = {a: {}, b: function () {}}");
  ASSERT_NE(object, nullptr);
  JS::RunFullGC(mCx, JS::GCReason::API);
  // Fetched again through the global, because the raw pointer from before the collection is not
  // traced.
  object = EvalObject("kept");
  bqCycleCollectionParticipant* participant = mContext->OwnedRuntime()->GCThingParticipant();
  RecordingTraversal black(0);
  ASSERT_EQ(participant->Traverse(object, black), BQ_OK);
  EXPECT_TRUE(black.mMarked);
  // The object is reported as marked, and the traversal stops there. With kWantAllTraces the same
  // object also reports its children, at least the two property values "a" and "b".
  EXPECT_EQ(black.mChildren, 0);
  RecordingTraversal all(CCTraversalCallback::kWantAllTraces);
  ASSERT_EQ(participant->Traverse(object, all), BQ_OK);
  EXPECT_GE(all.mChildren, 2);
}

// Records the roots the runtime adds to a collection's graph.
class RecordingRoots final : public CCRootCallback {
 public:
  // Left empty because JS holders arrive as participant roots. Only those and the weak map records
  // are kept.
  void NoteComponentRoot(bqISupports*, bqCycleCollectionParticipant*) override {}
  void NoteScriptRoot(::GCCellPtr) override {}
  void NoteParticipantRoot(void* aRoot, bqCycleCollectionParticipant*) override {
    mRoots.push_back(aRoot);
  }
  void NoteWeakMapRecord(::GCCellPtr, ::GCCellPtr aKey, void*, ::GCCellPtr aValue) override {
    mWeakKeys.push_back(aKey.mCell);
    // Adds 1 only for a record that carries a value, so records with a null value leave the count
    // alone while their key is still listed.
    mWeakValues += aValue.mCell != nullptr;
  }
  std::vector<void*> mRoots;
  std::vector<void*> mWeakKeys;
  int mWeakValues = 0;
};

TEST_F(ScriptContextTest, WhatOnlyAHolderKeepsIsGrayAndTraversedWithItsChildren) {
  Holder::Participant participant("holder");
  Holder grayHolder;
  // Nothing in the script refers to this object, so only the holder keeps it alive and the
  // collection leaves it gray.
  grayHolder.mObject = EvalObject("({child: {}})");
  Holder blackHolder;
  // The assignment also makes the object a property of the global, so it is black although a
  // holder has it too.
  blackHolder.mObject = EvalObject("globalThis.reachable = {}");
  RegisterJSHolder(&grayHolder, &participant);
  RegisterJSHolder(&blackHolder, &participant);
  JS::RunFullGC(mCx, JS::GCReason::API);
  CycleCollectedJSRuntime* runtime = mContext->OwnedRuntime();
  // The gray checks below mean something only while the gray bits are valid, which the full
  // collection just before has to bring about.
  ASSERT_TRUE(runtime->AreGCGrayBitsValid());
  EXPECT_TRUE(runtime->IsGrayCCThing(::GCCellPtr{grayHolder.mObject, 0}));
  EXPECT_FALSE(runtime->IsGrayCCThing(::GCCellPtr{blackHolder.mObject, 0}));

  RecordingTraversal traversal(0);
  ASSERT_EQ(runtime->GCThingParticipant()->Traverse(grayHolder.mObject, traversal), BQ_OK);
  EXPECT_FALSE(traversal.mMarked);
  EXPECT_GE(traversal.mChildren, 1);  // the child object, found through the shape and slots

  // Only the holder with gray things is a root of the collector's graph.
  RecordingRoots roots;
  runtime->TraverseRoots(roots);
  // The black holder is left out: what it holds is known to be alive, so it can't be part of a
  // garbage cycle.
  EXPECT_EQ(roots.mRoots, (std::vector<void*>{&grayHolder}));
  UnregisterJSHolder(&grayHolder);
  UnregisterJSHolder(&blackHolder);
}

// Counts the natives a traversal notes.
class ComponentChildren final : public CCTraversalCallback {
 public:
  explicit ComponentChildren(uint32_t aFlags) { mFlags = aFlags; }
  void DescribeCountedNode(uint32_t, const char*) override {}
  void DescribeGCThingNode(bool, const char*, uint64_t) override {}
  void NoteComponentChild(bqISupports* aChild) override { mChildren.push_back(aChild); }
  void NoteScriptChild(::GCCellPtr) override {}
  void NoteParticipantChild(void*, bqCycleCollectionParticipant*) override {}
  void NoteWeakMapRecord(void*, void*, bqCycleCollectionParticipant*) override {}
  // Keeps the last name given, which belongs to the edge noted after it.
  void SetNextEdgeName(const char* aName) override { mEdgeName = aName; }
  std::vector<bqISupports*> mChildren;
  std::string mEdgeName;
};

TEST_F(ScriptContextTest, AnObjectWhoseFirstSlotHoldsANativeNotesItAsAChild) {
  // Apart from their names the two classes differ in bit 3 of the flags. The rows show that this
  // bit is what makes the traversal read the first slot as a native.
  static const js::JSClass kWithNative = {"WithNative", js::ClassReservedSlots(1) | (1u << 3),
                                          nullptr};
  static const js::JSClass kPlain = {"Plain", js::ClassReservedSlots(1), nullptr};
  int destroyed = 0;
  auto* native = new Counted(&destroyed);
  struct Row {
    const js::JSClass* clasp;
    bool store;
    std::vector<bqISupports*> children;
  };
  // With the flag set and nothing stored, the traversal still notes one child, a null one. Without
  // the flag a stored native is not noted at all.
  const Row rows[] = {
      {&kWithNative, true, {native}},
      {&kWithNative, false, {nullptr}},
      {&kPlain, true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.clasp->name);
    JSObject* object = JS::NewObjectOfClassDefaultProto(mCx, row.clasp);
    ASSERT_NE(object, nullptr);
    if (row.store) {
      // The slot gets the bare pointer bits and takes no reference to the native.
      JS::StoreReservedSlot(object, 0, JS::Value::FromRawBits(uintptr_t(native)));
    }
    ComponentChildren children(CCTraversalCallback::kWantAllTraces |
                               CCTraversalCallback::kWantDebugInfo);
    ASSERT_EQ(mContext->OwnedRuntime()->GCThingParticipant()->Traverse(object, children), BQ_OK);
    EXPECT_EQ(children.mChildren, row.children);
    if (!row.children.empty()) {
      EXPECT_EQ(children.mEdgeName, "JS::GetObjectISupports(obj)");
    }
    // The slot's raw bits are not a GC thing; the object goes without touching the native.
    JS::StoreReservedSlot(object, 0, JS::UndefinedValue());
  }
  // Neither the slot nor the recording callback added a reference, so the count is still the
  // initial 1 and this release destroys the native.
  native->Release();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(ScriptContextTest, APersistentHolderKeepsItsObjectUntilTheLastRelease) {
  RefPtr<PersistentObjectHolder> holder =
      new PersistentObjectHolder(mCx, EvalObject("({kept: 'yes'})"));
  JS::RunFullGC(mCx, JS::GCReason::API);
  JS::Value kept;
  ASSERT_TRUE(JS::GetObjectPropertyByName(mCx, holder->GetObject(), "kept", &kept));
  ASSERT_TRUE(kept.IsString());
  EXPECT_EQ(js::StringToUtf8(kept.ToString()), "yes");
  bqISupports* base = nullptr;
  // A successful query adds a reference. Releasing it through the base pointer returns 1, the
  // reference of the RefPtr alone.
  ASSERT_EQ(holder->QueryInterface(BQ_GET_IID(bqISupports), reinterpret_cast<void**>(&base)),
            BQ_OK);
  EXPECT_EQ(base->Release(), 1u);
  // Drops the last reference, so the collection after it runs with the holder already gone.
  holder = nullptr;
  JS::RunFullGC(mCx, JS::GCReason::API);
}

TEST_F(ScriptContextTest, TheHeapDumpWritesTheEnginesHeap) {
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(mContext->OwnedRuntime()->DumpHeap(out), BQ_OK);
  // The position moves forward only by writing, so a value above zero shows that the dump reached
  // the file.
  EXPECT_GT(ftell(out), 0);
  fclose(out);
}

TEST_F(ScriptContextTest, GrayWeakMapEntriesAreReportedWithTheirValues) {
  Holder::Participant participant("holder");
  Holder map;
  Holder key;
  map.mObject = EvalObject("globalThis.w = new WeakMap(); w");
  key.mObject = EvalObject("globalThis.k = {}; w.set(k, {v: 1}); k");
  // Both were created by assignment to globalThis, which makes them deletable, unlike names
  // declared with var. Once they are deleted, the two holders alone keep the map and the key, and
  // both end up gray.
  ASSERT_EQ(Run("delete globalThis.w; delete globalThis.k; 0"), "0");
  RegisterJSHolder(&map, &participant);
  RegisterJSHolder(&key, &participant);
  JS::RunFullGC(mCx, JS::GCReason::API);
  CycleCollectedJSRuntime* runtime = mContext->OwnedRuntime();
  ASSERT_TRUE(runtime->IsGrayCCThing(::GCCellPtr{key.mObject, 0}));
  RecordingRoots roots;
  runtime->TraverseRoots(roots);
  // One entry with a gray key is reported as one record, and its object {v: 1} counts as the one
  // value.
  EXPECT_EQ(roots.mWeakKeys, (std::vector<void*>{key.mObject}));
  EXPECT_EQ(roots.mWeakValues, 1);
  UnregisterJSHolder(&map);
  UnregisterJSHolder(&key);
}

TEST_F(ScriptContextTest, RepairingWeakMapsUnmarksValuesWhoseKeysAreBlack) {
  Holder::Participant participant("holder");
  Holder map;
  // The key stays a property of the global and is black, while the map loses its name below and is
  // kept by the holder only.
  map.mObject = EvalObject("globalThis.k = {}; globalThis.w = new WeakMap(); w.set(k, {v: 1}); w");
  ASSERT_EQ(Run("delete globalThis.w; 0"), "0");
  RegisterJSHolder(&map, &participant);
  JS::RunFullGC(mCx, JS::GCReason::API);
  CycleCollectedJSRuntime* runtime = mContext->OwnedRuntime();
  ASSERT_TRUE(runtime->IsGrayCCThing(::GCCellPtr{map.mObject, 0}));
  RecordingRoots before;
  runtime->TraverseRoots(before);
  ASSERT_EQ(before.mWeakValues, 1) << "the value of a gray map is gray";
  // Before this call the value is gray because the map that leads to it is gray. The repair clears
  // that for a value whose key is black, so the second walk of the roots reports no value.
  runtime->FixWeakMappingGrayBits();
  RecordingRoots after;
  runtime->TraverseRoots(after);
  EXPECT_EQ(after.mWeakValues, 0);
  UnregisterJSHolder(&map);
}

TEST_F(ScriptContextTest, ACycleCollectionRunsOverTheScriptRuntime) {
  Holder::Participant participant("holder");
  Holder holder;
  holder.mObject = EvalObject("({})");
  // Gives the collection a script object to meet by way of a holder, so the runtime's part of the
  // graph is not empty.
  RegisterJSHolder(&holder, &participant);
  (void)bqCycleCollector_collect(CCReason::API, nullptr);
  const CycleCollectorResults* results = bqCycleCollector_lastResults();
  ASSERT_NE(results, nullptr);
  // The API reason counts as a manual request, and the stored results say so.
  EXPECT_TRUE(results->mAnyManual);
  UnregisterJSHolder(&holder);
}

}  // namespace
}  // namespace halvane
