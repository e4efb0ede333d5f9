/*
 * Runs the asynchronous shutdown service against a real main-thread event queue. Blockers and
 * completion callbacks append to one shared log, and the tests compare that log to prove the order
 * of blocking, removal and completion. A blocker answers at once but removes itself from a
 * dispatched task, so its "done" entry appears once something runs main-thread events: a phase
 * advance that waits, or an explicit spin. The fixture resets the process-wide shutdown state and
 * rebuilds the thread manager around each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/lifecycle/AsyncShutdown.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane {
namespace {

// Ordered log shared by the blockers, the callback and the spin predicates. SetUp clears it, so
// sizes and comparisons start from an empty log.
std::vector<std::string> sEvents;

// Removes itself from a later main-thread task, as a blocker with work on another thread does.
class LaterBlocker final : public bqIAsyncShutdownBlocker {
  BQ_DECL_ISUPPORTS
 public:
  explicit LaterBlocker(std::string aName) : mName(std::move(aName)) {}
  bqresult GetName(bqAString& aName) override {
    aName.AssignChars(u"later");
    return BQ_OK;
  }
  // Logs "block" straight away and queues the removal, so the client still counts this blocker as
  // pending when the call returns. A failed dispatch is passed back as the result.
  bqresult BlockShutdown(bqIAsyncShutdownClient* aClient) override {
    sEvents.push_back("block " + mName);
    // The task runs after this call has returned, so it captures strong references. With raw
    // pointers, nothing here would keep the client or the blocker alive until then.
    RefPtr<bqIAsyncShutdownClient> client = aClient;
    RefPtr<LaterBlocker> self = this;
    return DispatchToMainThread(NewRunnableFunction("LaterBlocker", [client, self]() {
      sEvents.push_back("done " + self->mName);
      // "done" is logged before the removal, so whatever the removal sets off, such as a
      // completion callback, is logged after it.
      EXPECT_EQ(client->RemoveBlocker(self), BQ_OK);
    }));
  }
  // Succeeds with a null property bag: this blocker has no state to report.
  bqresult GetState(bqIPropertyBag2** aState) override {
    *aState = nullptr;
    return BQ_OK;
  }

 private:
  // Private, so instances live on the heap and end through reference counting, not on the stack or
  // by a direct delete.
  ~LaterBlocker() = default;
  std::string mName;
};
BQ_IMPL_ISUPPORTS(LaterBlocker, bqIAsyncShutdownBlocker)

class AsyncShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    LogModuleManager::Init(0, nullptr);
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    // Phases, barriers and observers live outside the fixture. A phase advanced by one test would
    // otherwise still be reached when the next one starts.
    detail::ResetAppShutdownForTesting();
    detail::ResetAsyncShutdownForTesting();
    services::detail::ResetObserverServiceForTesting();
    sEvents.clear();
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the shutdown and observer state goes while the thread manager still
    // exists, then the thread manager itself, and the main-thread mark last.
    detail::ResetAsyncShutdownForTesting();
    detail::ResetAppShutdownForTesting();
    services::detail::ResetObserverServiceForTesting();
    bqThreadManager& threads = bqThreadManager::get();
    threads.Shutdown();
    threads.FinishMainThread();
    threads.DropMainThread();
    threads.ResetForTesting();
    detail::UnmarkCurrentThreadAsMain();
  }
};

TEST_F(AsyncShutdownTest, EachPhaseWaitsForItsBlockers) {
  bqCOMPtr<bqIAsyncShutdownService> service = GetNativeAsyncShutdownService();
  ASSERT_TRUE(service);
  bqCOMPtr<bqIAsyncShutdownClient> early, late;
  ASSERT_EQ(service->GetProfileBeforeChange(getter_AddRefs(early)), BQ_OK);
  ASSERT_EQ(service->GetKelcomWillShutdown(getter_AddRefs(late)), BQ_OK);
  RefPtr<LaterBlocker> a = new LaterBlocker("a");
  RefPtr<LaterBlocker> b = new LaterBlocker("b");
  ASSERT_EQ(early->AddBlocker(a, bqString(u"here"), 1, bqString()), BQ_OK);
  ASSERT_EQ(late->AddBlocker(b, bqString(u"here"), 2, bqString()), BQ_OK);
  // Blocker a was added to the other client, so this one refuses it. The refusal leaves a
  // registered where it belongs, as "block a" below shows.
  EXPECT_EQ(late->RemoveBlocker(a), BQ_ERROR_INVALID_ARG);

  // "done a" comes from a queued task, so finding it right after the call shows that the advance
  // ran main-thread events until the blocker was gone. Blocker b belongs to a later phase and
  // stays untouched.
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::AppShutdown);
  EXPECT_EQ(sEvents, (std::vector<std::string>{"block a", "done a"}));
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::KelcomWillShutdown);
  EXPECT_EQ(sEvents, (std::vector<std::string>{"block a", "done a", "block b", "done b"}));
}

TEST_F(AsyncShutdownTest, BarrierWithoutBlockersReturnsAtOnce) {
  bqCOMPtr<bqIAsyncShutdownService> service = GetNativeAsyncShutdownService();
  bqCOMPtr<bqIAsyncShutdownClient> client;
  ASSERT_EQ(service->GetKelcomWillShutdown(getter_AddRefs(client)), BQ_OK);
  bqCOMPtr<bqIAsyncShutdownBarrier> barrier;
  // The client handed out for a phase also answers for the barrier interface, which gives the test
  // the blocker count and a direct wait.
  ASSERT_EQ(client->QueryInterface(bqIAsyncShutdownBarrier::kIID,
                                   reinterpret_cast<void**>(getter_AddRefs(barrier))),
            BQ_OK);
  EXPECT_EQ(barrier->BlockerCount(), 0u);
  EXPECT_EQ(barrier->Wait(), BQ_OK);
}

class DoneCallback final : public bqIAsyncShutdownCompletionCallback {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Done() override {
    sEvents.push_back("barrier done");
    return BQ_OK;
  }

 private:
  ~DoneCallback() = default;
};
BQ_IMPL_ISUPPORTS(DoneCallback, bqIAsyncShutdownCompletionCallback)

TEST_F(AsyncShutdownTest, OwnBarriersCallBackOnceTheirBlockersAreDone) {
  bqCOMPtr<bqIAsyncShutdownService> service = GetNativeAsyncShutdownService();
  bqCOMPtr<bqIAsyncShutdownBarrier> barrier;
  ASSERT_EQ(service->MakeBarrier(bqString(u"mine"), getter_AddRefs(barrier)), BQ_OK);
  bqCOMPtr<bqIAsyncShutdownClient> client;
  ASSERT_EQ(barrier->GetClient(getter_AddRefs(client)), BQ_OK);
  // The test keeps no reference of its own, so until BlockShutdown runs the blocker lives on what
  // the client holds.
  ASSERT_EQ(client->AddBlocker(new LaterBlocker("a"), bqString(u"here"), 1, bqString()), BQ_OK);
  RefPtr<DoneCallback> done = new DoneCallback();
  ASSERT_EQ(barrier->WaitAsync(done), BQ_OK);
  // The wait returned at once; the callback follows the blocker's removal.
  EXPECT_EQ(sEvents, (std::vector<std::string>{"block a"}));
  // Three entries are expected: "block a", "done a" and "barrier done". The spin therefore ends
  // with the callback, not with the blocker's removal.
  ASSERT_TRUE(SpinEventLoopUntil("barrier", [] { return sEvents.size() == 3; }));
  EXPECT_EQ(sEvents, (std::vector<std::string>{"block a", "done a", "barrier done"}));

  // Without blockers the callback still comes in a later task.
  sEvents.clear();
  // The same barrier and callback are used a second time, now that the only blocker has removed
  // itself.
  ASSERT_EQ(barrier->WaitAsync(done), BQ_OK);
  EXPECT_TRUE(sEvents.empty());
  ASSERT_TRUE(SpinEventLoopUntil("empty barrier", [] { return sEvents.size() == 1; }));
}

TEST_F(AsyncShutdownTest, TheTelemetryPhaseRunsBetweenTheOtherTwo) {
  bqCOMPtr<bqIAsyncShutdownService> service = GetNativeAsyncShutdownService();
  bqCOMPtr<bqIAsyncShutdownClient> telemetry;
  ASSERT_EQ(service->GetSendTelemetry(getter_AddRefs(telemetry)), BQ_OK);
  ASSERT_EQ(telemetry->AddBlocker(new LaterBlocker("t"), bqString(u"here"), 1, bqString()), BQ_OK);
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::AppShutdown);
  // Reaching AppShutdown must not ask the telemetry blocker; its turn comes with the next advance.
  EXPECT_TRUE(sEvents.empty());
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::AppShutdownTelemetry);
  EXPECT_EQ(sEvents, (std::vector<std::string>{"block t", "done t"}));
}

}  // namespace
}  // namespace halvane
