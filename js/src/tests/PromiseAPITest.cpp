/*
 * Exercises the promise interface for embedders: creating, settling, chaining, tracking rejections
 * and settling from another thread. Promises are built through the C++ calls and checked as a
 * short text of state and result, before and after the context's queued jobs run, because
 * reactions take effect in those jobs and not at settlement. Tests that drain jobs or collect keep
 * the promises they still need in roots. The last fixture adds a main-thread event loop, on which
 * a worker's task settles its promise; that settlement in turn queues jobs that need another
 * drain.
 */
#include "js/src/public/PromiseAPI.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js/src/proxy/Wrapper.h"
#include "js/src/public/ContextAPI.h"
#include "js/src/public/FunctionAPI.h"
#include "js/src/public/GCAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/tests/EmbeddingTestSupport.h"
#include "js/src/vm/EngineThread.h"
#include "js/src/vm/MicroTaskQueue.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace {

using JS::PromiseState;

class PromiseAPITest : public js::test::GlobalTest {
 public:
  // For the table rows' functions.
  using js::test::GlobalTest::Eval;
  using js::test::RealmTest::mCx;
  using js::test::RealmTest::Run;

 protected:
  // The tracker is cleared while the context still exists, before the base class tears down.
  void TearDown() override {
    JS::SetPromiseRejectionTracker(mCx, nullptr, nullptr);
    GlobalTest::TearDown();
  }
  void RunJobs() { ASSERT_TRUE(JS::RunQueuedJobs(mCx, nullptr, nullptr)); }
  std::string Text(const JS::Value& aValue) {
    JSString* text = js::ConvertValueToString(mCx, aValue);
    return text ? js::StringToUtf8(text) : "<error>";
  }
  // The promise's state and result as "state:result".
  std::string Describe(JSObject* aPromise) {
    // Indexed by the numeric value of PromiseState, so the names must stay in the order pending,
    // fulfilled, rejected.
    static const char* const kStates[] = {"pending", "fulfilled", "rejected"};
    PromiseState state = JS::GetPromiseState(aPromise);
    std::string text = kStates[int(state)];
    // A pending promise has no result yet, so the result is read only after settlement. A promise
    // resolved with 7 gives "fulfilled:7".
    if (state != PromiseState::Pending) text += ":" + Text(JS::GetPromiseResult(aPromise));
    return text;
  }
};

TEST_F(PromiseAPITest, CreatingAndSettling) {
  struct Row {
    const char* name;
    // A plain function pointer, so the row lambdas cannot capture and receive the fixture as their
    // argument instead.
    JSObject* (*make)(PromiseAPITest*);
    const char* beforeJobs;
    const char* afterJobs;
  };
  const Row rows[] = {
      {"resolved with a number",
       [](PromiseAPITest* t) {
         JSObject* p = JS::NewPromiseObject(t->mCx, nullptr);
         EXPECT_TRUE(JS::ResolvePromise(t->mCx, p, JS::Int32Value(7)));
         return p;
       },
       "fulfilled:7", "fulfilled:7"},
      {"rejected",
       [](PromiseAPITest* t) {
         JSObject* p = JS::NewPromiseObject(t->mCx, nullptr);
         EXPECT_TRUE(JS::RejectPromise(t->mCx, p, JS::Int32Value(3)));
         return p;
       },
       "rejected:3", "rejected:3"},
      {"settled once: the second settlement changes nothing",
       [](PromiseAPITest* t) {
         JSObject* p = JS::NewPromiseObject(t->mCx, nullptr);
         // All three calls return true: settling an already settled promise is not an error, it
         // just has no effect, and the first value 1 stays.
         EXPECT_TRUE(JS::ResolvePromise(t->mCx, p, JS::Int32Value(1)));
         EXPECT_TRUE(JS::RejectPromise(t->mCx, p, JS::Int32Value(2)));
         EXPECT_TRUE(JS::ResolvePromise(t->mCx, p, JS::Int32Value(3)));
         return p;
       },
       "fulfilled:1", "fulfilled:1"},
      {"resolved with a thenable follows it in a job",
       [](PromiseAPITest* t) {
         JSObject* p = JS::NewPromiseObject(t->mCx, nullptr);
         // The thenable's then function is called from a queued job and not during ResolvePromise,
         // so the promise is still pending before the jobs run.
         JSObject* thenable = t->Eval("{then(f) { f('followed') }}");
         EXPECT_TRUE(JS::ResolvePromise(t->mCx, p, JS::ObjectValue(thenable)));
         return p;
       },
       "pending", "fulfilled:followed"},
      {"an executor runs at once",
       [](PromiseAPITest* t) {
         return JS::NewPromiseObject(t->mCx, t->Eval("(resolve) => resolve('ran')"));
       },
       "fulfilled:ran", "fulfilled:ran"},
      {"an executor that throws rejects",
       [](PromiseAPITest* t) {
         return JS::NewPromiseObject(t->mCx, t->Eval("() => { throw 'thrown' }"));
       },
       "rejected:thrown", "rejected:thrown"},
      {"rejected at creation",
       [](PromiseAPITest* t) { return JS::NewPromiseRejectedWith(t->mCx, JS::Int32Value(9)); },
       "rejected:9", "rejected:9"},
      {"the original Promise.resolve whatever script replaced",
       [](PromiseAPITest* t) {
         // This leaves the global Promise null for the rest of the test. It is the last row, and
         // the checks after the loop use no Promise from script.
         EXPECT_EQ(t->Run("Promise.resolve = () => { throw 1 }; globalThis.Promise = null; 0"),
                   "0");
         return JS::CallOriginalPromiseResolve(t->mCx, JS::Int32Value(5));
       },
       "fulfilled:5", "fulfilled:5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JSObject* promise = row.make(this);
    ASSERT_NE(promise, nullptr);
    ASSERT_TRUE(JS::IsPromiseObject(promise));
    // The promise is rooted because running the jobs can execute script and allocate, and it is
    // read again afterwards.
    js::Rooted<JS::Value> root(mCx->runtime(), js::RootKind::Value, JS::ObjectValue(promise));
    EXPECT_EQ(Describe(promise), row.beforeJobs);
    RunJobs();
    EXPECT_EQ(Describe(promise), row.afterJobs);
  }
  JSObject* plain = Eval("({})");
  EXPECT_FALSE(JS::IsPromiseObject(plain));
  // An object that is not a promise also reads as pending, so a caller has to use IsPromiseObject
  // to tell the two cases apart.
  EXPECT_EQ(JS::GetPromiseState(plain), PromiseState::Pending);
}

TEST_F(PromiseAPITest, ThenUsesTheBuiltinThenAndGivesTheDependentPromise) {
  // The replaced then throws, so any path that looked the method up from script would fail this
  // test.
  ASSERT_EQ(Run("Promise.prototype.then = () => { throw 'replaced' }; globalThis.log = []; 0"),
            "0");
  JSObject* promise = JS::NewPromiseObject(mCx, nullptr);
  js::Rooted<JS::Value> root(mCx->runtime(), js::RootKind::Value, JS::ObjectValue(promise));
  JSObject* dependent = JS::PromiseThenCreatingResult(
      mCx, promise, Eval("(v) => { log.push('fulfilled ' + v); return v * 2 }"), nullptr);
  ASSERT_NE(dependent, nullptr);
  js::Rooted<JS::Value> dependentRoot(mCx->runtime(), js::RootKind::Value,
                                      JS::ObjectValue(dependent));
  ASSERT_TRUE(
      JS::PromiseThenWithoutResult(mCx, promise, Eval("(v) => log.push('second ' + v)"), nullptr));
  ASSERT_TRUE(JS::ResolvePromise(mCx, promise, JS::Int32Value(21)));
  // The promise is already resolved, but its reactions are queued jobs, so nothing has been logged
  // yet.
  EXPECT_EQ(Run("log.join()"), "");
  RunJobs();
  // Reactions run in the order they were attached. The dependent promise takes the first handler's
  // return value, 21 * 2 = 42.
  EXPECT_EQ(Run("log.join()"), "fulfilled 21,second 21");
  EXPECT_EQ(Describe(dependent), "fulfilled:42");
}

TEST_F(PromiseAPITest, ThenOnSomethingElseIsATypeError) {
  // Failure is a null result with a pending exception whose message names the class of the object,
  // here Object and below Array.
  EXPECT_EQ(JS::PromiseThenCreatingResult(mCx, Eval("({})"), nullptr, nullptr), nullptr);
  EXPECT_EQ(PendingExceptionText(),
            "TypeError: Promise.prototype.then called on incompatible Object");
  EXPECT_FALSE(JS::PromiseThenWithoutResult(mCx, Eval("[]"), nullptr, nullptr));
  EXPECT_EQ(PendingExceptionText(),
            "TypeError: Promise.prototype.then called on incompatible Array");
}

TEST_F(PromiseAPITest, WaitForAllSettlesWhenEveryPromiseHas) {
  JSObject* a = JS::NewPromiseObject(mCx, nullptr);
  js::Rooted<JS::Value> rootA(mCx->runtime(), js::RootKind::Value, JS::ObjectValue(a));
  JSObject* b = JS::NewPromiseObject(mCx, nullptr);
  js::Rooted<JS::Value> rootB(mCx->runtime(), js::RootKind::Value, JS::ObjectValue(b));
  JSObject* both[] = {a, b};
  JSObject* all = JS::GetWaitForAllPromise(mCx, both, 2);
  ASSERT_NE(all, nullptr);
  js::Rooted<JS::Value> rootAll(mCx->runtime(), js::RootKind::Value, JS::ObjectValue(all));
  ASSERT_TRUE(JS::ResolvePromise(mCx, a, JS::Int32Value(1)));
  RunJobs();
  // One of two promises has settled, and draining the jobs is not enough to settle the combined
  // one.
  EXPECT_EQ(Describe(all), "pending");
  ASSERT_TRUE(JS::ResolvePromise(mCx, b, JS::Int32Value(2)));
  RunJobs();
  // The result is an array in the order of the input, which converts to the text "1,2".
  EXPECT_EQ(Describe(all), "fulfilled:1,2");
}

TEST_F(PromiseAPITest, IdsAreStableAndDistinct) {
  JSObject* a = JS::NewPromiseObject(mCx, nullptr);
  js::Rooted<JS::Value> rootA(mCx->runtime(), js::RootKind::Value, JS::ObjectValue(a));
  JSObject* b = JS::NewPromiseObject(mCx, nullptr);
  uint64_t id = JS::GetPromiseID(a);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(JS::GetPromiseID(a), id);
  EXPECT_NE(JS::GetPromiseID(b), id);
  // The ID must belong to the promise itself and not to its address, so it is read again through
  // the root after a full collection.
  JS::RunFullGC(mCx, JS::GCReason::API);
  EXPECT_EQ(JS::GetPromiseID(rootA.get().ToObjectOrNull()), id);
}

TEST_F(PromiseAPITest, UserInputState) {
  using State = JS::PromiseUserInputEventHandlingState;
  struct Row {
    uint32_t set;
    bool accepted;
    State read;
  };
  // The rows build on each other, as all of them act on the same promise. A refused value leaves
  // the earlier state in place: 3 is rejected and 2 is still read, then 0 resets it and 7 changes
  // nothing.
  const Row rows[] = {
      {1, true, State::HadUserInteractionAtCreation},
      {2, true, State::DidntHaveUserInteractionAtCreation},
      {3, false, State::DidntHaveUserInteractionAtCreation},
      {0, true, State::DontCare},
      {7, false, State::DontCare},
  };
  JSObject* promise = JS::NewPromiseObject(mCx, nullptr);
  EXPECT_EQ(JS::GetPromiseUserInputEventHandlingState(promise), State::DontCare);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.set);
    EXPECT_EQ(JS::SetPromiseUserInputEventHandlingState(promise, State(row.set)), row.accepted);
    EXPECT_EQ(JS::GetPromiseUserInputEventHandlingState(promise), row.read);
  }
  EXPECT_FALSE(JS::SetPromiseUserInputEventHandlingState(Eval("({})"), State(1)));
}

struct TrackerCall {
  // Not rooted; it is used only to compare identity with promises the test holds.
  JSObject* promise;
  JS::RejectionReport state;
};
// Outlives a single test, so the log is cleared before it is used.
std::vector<TrackerCall> sTrackerCalls;

void RecordRejection(JSContext*, bool, JSObject* aPromise, JS::RejectionReport aState, void*) {
  sTrackerCalls.push_back({aPromise, aState});
}

TEST_F(PromiseAPITest, TheRejectionTrackerHearsOfUnhandledAndLaterHandledRejections) {
  sTrackerCalls.clear();
  JS::SetPromiseRejectionTracker(mCx, RecordRejection, nullptr);
  JSObject* promise = JS::NewPromiseObject(mCx, nullptr);
  js::Rooted<JS::Value> root(mCx->runtime(), js::RootKind::Value, JS::ObjectValue(promise));
  ASSERT_TRUE(JS::RejectPromise(mCx, promise, JS::Int32Value(1)));
  // The report comes during RejectPromise itself, with no jobs run in between.
  ASSERT_EQ(sTrackerCalls.size(), 1u);
  EXPECT_EQ(sTrackerCalls[0].promise, promise);
  EXPECT_EQ(sTrackerCalls[0].state, JS::RejectionReport::Unhandled);
  EXPECT_FALSE(JS::GetPromiseIsHandled(promise));

  // Attaching a reaction to an already rejected promise marks it as handled, which produces the
  // second report.
  ASSERT_TRUE(JS::PromiseThenWithoutResult(mCx, promise, nullptr, Eval("() => 0")));
  ASSERT_EQ(sTrackerCalls.size(), 2u);
  EXPECT_EQ(sTrackerCalls[1].state, JS::RejectionReport::Handled);
  EXPECT_TRUE(JS::GetPromiseIsHandled(promise));
  RunJobs();

  // Marking a pending promise tells the tracker nothing; a rejection after it is not reported.
  sTrackerCalls.clear();
  JSObject* pending = JS::NewPromiseObject(mCx, nullptr);
  js::Rooted<JS::Value> pendingRoot(mCx->runtime(), js::RootKind::Value, JS::ObjectValue(pending));
  ASSERT_TRUE(JS::SetAnyPromiseIsHandled(mCx, pending));
  EXPECT_TRUE(JS::GetPromiseIsHandled(pending));
  ASSERT_TRUE(JS::RejectPromise(mCx, pending, JS::Int32Value(2)));
  EXPECT_TRUE(sTrackerCalls.empty());

  // A promise that is created rejected is reported as unhandled at once. Marking it as handled
  // afterwards adds the matching second report, unlike the pending case above.
  JSObject* settled = JS::NewPromiseRejectedWith(mCx, JS::Int32Value(3));
  ASSERT_EQ(sTrackerCalls.size(), 1u);
  ASSERT_TRUE(JS::SetSettledPromiseIsHandled(mCx, settled));
  ASSERT_EQ(sTrackerCalls.size(), 2u);
  EXPECT_EQ(sTrackerCalls[1].promise, settled);
  EXPECT_EQ(sTrackerCalls[1].state, JS::RejectionReport::Handled);
}

TEST_F(PromiseAPITest, SettlingThroughAWrapperWrapsTheValueForThePromisesCompartment) {
  js::NativeObject* home = mGlobal;
  JSObject* reason = Eval("({why: 'because'})");
  js::Rooted<JS::Value> reasonRoot(mCx->runtime(), js::RootKind::Value, JS::ObjectValue(reason));
  js::NativeObject* other = NewGlobal();
  ASSERT_NE(other, nullptr);
  // Creating the second global also made it current, so this promise belongs to the other
  // compartment while the reason belongs to home.
  JSObject* promise = JS::NewPromiseObject(mCx, nullptr);
  js::Rooted<JS::Value> promiseRoot(mCx->runtime(), js::RootKind::Value, JS::ObjectValue(promise));
  JS::AutoObjectRealm back(mCx, home);
  JSObject* wrapped = promise;
  ASSERT_TRUE(JS::WrapObjectIntoCurrentCompartment(mCx, &wrapped));
  ASSERT_TRUE(js::IsCrossCompartmentWrapper(wrapped));
  // State, result and ID can be asked through the wrapper and give the promise's own answers.
  EXPECT_EQ(JS::GetPromiseState(wrapped), PromiseState::Pending);

  ASSERT_TRUE(JS::RejectPromise(mCx, wrapped, reasonRoot.get()));
  // Settling works in the promise's realm but must leave the caller's realm current afterwards.
  EXPECT_EQ(js::CurrentGlobal(mCx), home);
  EXPECT_EQ(JS::GetPromiseState(wrapped), PromiseState::Rejected);
  EXPECT_EQ(JS::GetPromiseResult(wrapped), JS::GetPromiseResult(promise));
  EXPECT_EQ(JS::GetPromiseID(wrapped), JS::GetPromiseID(promise));
  JS::Value stored = JS::GetPromiseResult(promise);
  ASSERT_TRUE(stored.IsObject());
  // The reason comes from home, so the promise's compartment must store a wrapper for it and not
  // the object. Unwrapping leads back to the original reason.
  EXPECT_TRUE(js::IsCrossCompartmentWrapper(stored.ToObjectOrNull()));
  EXPECT_EQ(js::UncheckedUnwrap(stored.ToObjectOrNull()), reasonRoot.get().ToObjectOrNull());
  (void)other;
}

// The main thread's event loop of the threads family, with the engine's dispatchable tasks
// posted to it as runnables.
class DispatchablePromiseTest : public PromiseAPITest {
 protected:
  // The thread is marked as main before the thread manager is initialised, and the engine's
  // callback is installed last because Dispatch needs a main thread to post to. The context is
  // passed as the closure and comes back as aClosure.
  void SetUp() override {
    PromiseAPITest::SetUp();
    halvane::MarkCurrentThreadAsMain();
    ASSERT_EQ(halvane::bqThreadManager::get().Init(), BQ_OK);
    JS::InitAsyncTaskCallbacks(mCx, Dispatch, nullptr, nullptr, nullptr, mCx);
  }
  void TearDown() override {
    // Async tasks are shut down first, while the context and the event loop they post to still
    // exist.
    JS::ShutdownAsyncTasks(mCx);
    halvane::bqThreadManager& manager = halvane::bqThreadManager::get();
    // SetUp stops early if the manager fails to initialise, so there may be no main thread to shut
    // down.
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    manager.ResetForTesting();
    halvane::detail::UnmarkCurrentThreadAsMain();
    PromiseAPITest::TearDown();
  }
  static bool Dispatch(void* aClosure, js::Dispatchable** aTask) {
    auto* cx = static_cast<JSContext*>(aClosure);
    // The raw pointer is captured and the caller's pointer cleared, which hands the task over to
    // the runnable. The runnable passes it to the engine later, on the main thread.
    js::Dispatchable* task = *aTask;
    *aTask = nullptr;
    return halvane::DispatchToMainThread(halvane::NewRunnableFunction(
               "dispatchable", [cx, task] { JS::RunDispatchable(cx, task, false); })) == BQ_OK;
  }
};

// Its resolve step is where the promise is settled; the worker only hands the task over for
// dispatch.
class SettleTask : public js::OffThreadPromiseTask {
 public:
  using OffThreadPromiseTask::OffThreadPromiseTask;

 protected:
  bool resolve(JSContext* aCx, JSObject* aPromise) override {
    return JS::ResolvePromise(aCx, aPromise, JS::Int32Value(42));
  }
};

unsigned DispatchFromWorker(void* aTask) {
  // The call takes the task over, so neither this function nor the test deletes it.
  js::OffThreadPromiseTask::DispatchResolveAndDestroy(static_cast<SettleTask*>(aTask));
  return 0;
}

TEST_F(DispatchablePromiseTest, ATaskFromAnotherThreadRunsOnTheEventLoopAfterTheJobs) {
  ASSERT_EQ(Run("globalThis.log = []; Promise.resolve().then(() => log.push('job')); 0"), "0");
  JSObject* promise = JS::NewPromiseObject(mCx, nullptr);
  js::Rooted<JS::Value> root(mCx->runtime(), js::RootKind::Value, JS::ObjectValue(promise));
  ASSERT_TRUE(
      JS::PromiseThenWithoutResult(mCx, promise, Eval("(v) => log.push('settled ' + v)"), nullptr));
  auto* task = new SettleTask(mCx, promise);
  // The task is initialised on this thread before the worker can touch it.
  ASSERT_TRUE(task->init(mCx));
  js::EngineThread worker(1024 * 1024);
  ASSERT_TRUE(worker.Create(DispatchFromWorker, task));
  // After the join the worker has finished dispatching, so the order of the steps below does not
  // depend on thread timing.
  worker.Join();

  // The context's jobs first, then the event loop's task, whose settlement queues a new job.
  RunJobs();
  // The settlement is still waiting in the event loop; running the context's jobs alone does not
  // reach it.
  EXPECT_EQ(Run("log.join()"), "job");
  // Spins until the promise leaves the pending state, which happens when the posted runnable runs
  // the task's resolve.
  EXPECT_TRUE(halvane::SpinEventLoopUntil("dispatchable", [&] {
    return JS::GetPromiseState(root.get().ToObjectOrNull()) != PromiseState::Pending;
  }));
  EXPECT_EQ(Describe(root.get().ToObjectOrNull()), "fulfilled:42");
  // Settling has only queued the reaction, so the jobs must be drained once more before "settled
  // 42" appears in the log.
  RunJobs();
  EXPECT_EQ(Run("log.join()"), "job,settled 42");
}

}  // namespace
