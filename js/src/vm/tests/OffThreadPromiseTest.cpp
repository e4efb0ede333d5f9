// Off-thread promise tasks: registration, hand-over to the event loop, cancellation and
// shutdown.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "js/src/vm/HelperThreads.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/OffThreadPromise.h"

namespace js {
namespace {

std::vector<std::string> gEvents;
halvane::detail::MutexImpl gEventsLock;

// Tasks may be handled on another thread, so the append is locked. The tests read gEvents without
// the lock, after any thread they started has been joined.
void Note(const std::string& aEvent) {
  gEventsLock.lock();
  gEvents.push_back(aEvent);
  gEventsLock.unlock();
}

class RecordingTask : public OffThreadPromiseTask {
 public:
  RecordingTask(JSContext* aCx, JSObject* aPromise, std::string aName)
      : OffThreadPromiseTask(aCx, aPromise), mName(std::move(aName)) {}
  ~RecordingTask() override { Note("~" + mName); }

 protected:
  bool resolve(JSContext* aCx, JSObject*) override {
    // Compares the calling thread's current context with the one passed in, so the event text
    // shows where the promise was resolved.
    Note("resolve " + mName + (TlsContext.get() == aCx ? " on its thread" : " elsewhere"));
    return true;
  }
  void prepareForCancel() override { Note("cancel " + mName); }

 private:
  std::string mName;
};

// The event loop: a queue drained on the script thread.
std::vector<Dispatchable*> gQueue;
bool gAcceptDispatch = true;

// Ownership moves in both cases: to the queue on true, back to the runtime on false. The caller's
// pointer is cleared each time, so it cannot use the task again.
bool Dispatch(void*, Dispatchable** aTask) {
  if (!gAcceptDispatch) {
    // Refused: transferred back to the runtime.
    (*aTask)->transferToRuntime();
    *aTask = nullptr;
    return false;
  }
  gQueue.push_back(*aTask);
  *aTask = nullptr;
  return true;
}

class OffThreadPromiseTest : public testing::Test {
 protected:
  void SetUp() override {
    gEvents.clear();
    gQueue.clear();
    gAcceptDispatch = true;
    mCx = JS::CreateContext(0, nullptr);
    ASSERT_NE(mCx, nullptr);
    // Without a dispatch callback init fails, so this must come before a test registers its task.
    State().InitCallbacks(Dispatch, nullptr, nullptr, nullptr, nullptr);
  }
  void TearDown() override {
    if (mCx) {
      JS::DestroyContext(mCx);
    }
  }
  OffThreadPromiseRuntimeState& State() { return mCx->runtime()->offThreadPromiseState; }
  // Makes a distinct address to compare, not an object: Promise(5) is address 80. Nothing may
  // dereference it, and resolve in RecordingTask ignores its promise.
  JSObject* Promise(uintptr_t aN) { return reinterpret_cast<JSObject*>(aN * 16); }

  JSContext* mCx = nullptr;
};

TEST_F(OffThreadPromiseTest, CompletedOnAnotherThreadResolvedOnTheOwningContext) {
  auto* task = new RecordingTask(mCx, Promise(1), "wasm");
  ASSERT_TRUE(task->init(mCx));
  EXPECT_EQ(State().NumRegistered(), 1u);
  // gQueue has no lock; joining the thread first makes its push visible and complete before the
  // queue is read.
  std::thread([&] { OffThreadPromiseTask::DispatchResolveAndDestroy(task); }).join();
  ASSERT_EQ(gQueue.size(), 1u);
  // run resolves the task and then destroys it, so neither task nor gQueue[0] may be used
  // afterwards.
  gQueue[0]->run(mCx, Dispatchable::MaybeShuttingDown::No);
  EXPECT_EQ(State().NumRegistered(), 0u);
  EXPECT_EQ(gEvents, (std::vector<std::string>{"resolve wasm on its thread", "~wasm"}));
}

TEST_F(OffThreadPromiseTest, CancellableTasksAreCancelledNeverResolved) {
  OffThreadPromiseTask* task = new RecordingTask(mCx, Promise(2), "waiter");
  {
    AutoLockHelperThreadState lock;
    // On success the runtime owns the task and the local pointer is cleared, which is why the test
    // goes on through the counters alone.
    ASSERT_TRUE(OffThreadPromiseTask::InitCancellable(mCx, lock, &task));
  }
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(State().NumLive(), 1u);
  State().cancelTasks();
  EXPECT_EQ(State().NumRegistered(), 0u);
  EXPECT_EQ(State().NumLive(), 0u);
  EXPECT_EQ(gEvents, (std::vector<std::string>{"cancel waiter", "~waiter"}));
}

TEST_F(OffThreadPromiseTest, RefusedTasksWaitForShutdownAndAreNotResolved) {
  gAcceptDispatch = false;
  auto* task = new RecordingTask(mCx, Promise(3), "refused");
  ASSERT_TRUE(task->init(mCx));
  // The refused task is neither resolved nor destroyed here; it is counted as failed and kept
  // until shutdown deletes it.
  OffThreadPromiseTask::DispatchResolveAndDestroy(task);
  EXPECT_EQ(State().NumFailed(), 1u);
  EXPECT_TRUE(gEvents.empty());
  State().shutdown(mCx);
  EXPECT_FALSE(State().initialized());
  EXPECT_EQ(gEvents, (std::vector<std::string>{"~refused"}));
}

TEST_F(OffThreadPromiseTest, ShuttingDownRunsAndUndispatchedTasks) {
  auto* late = new RecordingTask(mCx, Promise(4), "late");
  ASSERT_TRUE(late->init(mCx));
  // With MaybeShuttingDown::Yes the task is destroyed without being resolved, so only its
  // destructor leaves an event.
  late->run(mCx, Dispatchable::MaybeShuttingDown::Yes);
  EXPECT_EQ(gEvents, (std::vector<std::string>{"~late"}));

  auto* kept = new RecordingTask(mCx, Promise(5), "kept");
  ASSERT_TRUE(kept->init(mCx));
  AutoLockHelperThreadState lock;
  // The task is gone after this call and its promise is handed back to the caller.
  EXPECT_EQ(OffThreadPromiseTask::DestroyUndispatchedTask(kept, lock), Promise(5));
  EXPECT_EQ(State().NumRegistered(), 0u);
}

TEST(OffThreadPromise, WithoutCallbacksRegistrationFailsAndShutdownReturns) {
  JSContext* cx = JS::CreateContext(0, nullptr);
  ASSERT_NE(cx, nullptr);
  OffThreadPromiseRuntimeState& state = cx->runtime()->offThreadPromiseState;
  // InitCallbacks was not called on this state, and shutdown has to return even so.
  state.shutdown(cx);
  gEvents.clear();
  auto* task = new RecordingTask(cx, nullptr, "orphan");
  EXPECT_FALSE(task->init(cx));
  EXPECT_EQ(cx->runtime()->hadOutOfMemory.load(), 1u);
  // A failed init leaves the task with the caller, who has to delete it.
  delete task;
  JS::DestroyContext(cx);
}

}  // namespace
}  // namespace js
