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
  bqresult BlockShutdown(bqIAsyncShutdownClient* aClient) override {
    sEvents.push_back("block " + mName);
    RefPtr<bqIAsyncShutdownClient> client = aClient;
    RefPtr<LaterBlocker> self = this;
    return DispatchToMainThread(NewRunnableFunction("LaterBlocker", [client, self]() {
      sEvents.push_back("done " + self->mName);
      EXPECT_EQ(client->RemoveBlocker(self), BQ_OK);
    }));
  }
  bqresult GetState(bqIPropertyBag2** aState) override {
    *aState = nullptr;
    return BQ_OK;
  }

 private:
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
    detail::ResetAppShutdownForTesting();
    detail::ResetAsyncShutdownForTesting();
    services::detail::ResetObserverServiceForTesting();
    sEvents.clear();
  }
  void TearDown() override {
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
  EXPECT_EQ(late->RemoveBlocker(a), BQ_ERROR_INVALID_ARG);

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
  ASSERT_EQ(client->QueryInterface(bqIAsyncShutdownBarrier::kIID,
                                   reinterpret_cast<void**>(getter_AddRefs(barrier))),
            BQ_OK);
  EXPECT_EQ(barrier->BlockerCount(), 0u);
  EXPECT_EQ(barrier->Wait(), BQ_OK);
}

}  // namespace
}  // namespace halvane
