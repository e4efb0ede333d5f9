// The parent's background thread and the per-thread actors of its own threads, all inside this
// process: the in-process starter, one actor per thread, the test protocol's round trip, a
// thread that exits, and the orderly shutdown. Each test is its own process (the background
// statics live once per process).
#include <gtest/gtest.h>

#include <string>

#include "ipc/generated/PBackgroundStarterChild.h"
#include "ipc/generated/PBackgroundTestChild.h"
#include "ipc/glue/BackgroundImpl.h"
#include "ipc/glue/IpcIoThread.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::ipc {
namespace {

class BackgroundThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    LogModuleManager::Init(0, nullptr);
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    StartIpcIoThreadParent();
    ASSERT_EQ(BQ_OK, BackgroundEventTarget::StartBackgroundPools());
    ASSERT_EQ(BQ_OK, bqTimerImpl::Startup());
  }
  void TearDown() override {
    bqTimerImpl::Shutdown();
    BackgroundEventTarget::ShutdownBackgroundPools();
    StopIpcIoThreadParent();
  }

  static void NotifyShutdown() {
    bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
    ASSERT_TRUE(obs);
    EXPECT_EQ(BQ_OK, obs->NotifyObservers(nullptr, "kelcom-shutdown-threads", nullptr));
  }

  // Waits, turning the main thread's loop, until aDone holds; the limit only catches hangs.
  template <class F>
  static void SpinUntil(F&& aDone) {
    SpinEventLoopUntil("BackgroundThreadTest", std::forward<F>(aDone));
  }

  // The count changes on the background thread and on the main thread; each look is one round
  // trip through the background thread, so both have moved on between looks.
  static void WaitForLiveActors(int64_t aCount) {
    RefPtr<bqIThread> background = BackgroundParent::BackgroundThread();
    while (BackgroundParent::LiveActorCountForTesting() != aCount) {
      RunOn(background, [] {});
    }
  }

  static RefPtr<bqIThread> NewThread(const char* aName) {
    RefPtr<bqIThread> thread;
    EXPECT_EQ(BQ_OK, BQ_NewNamedThread(bqCString(aName), getter_AddRefs(thread)));
    return thread;
  }

  // Runs aWork on aThread and waits for it on the main thread's loop.
  template <class F>
  static void RunOn(bqIThread* aThread, F aWork) {
    std::atomic<bool> done{false};
    ASSERT_EQ(BQ_OK, aThread->Dispatch(
                         NewRunnableFunction("BackgroundThreadTest::RunOn",
                                             [&] {
                                               aWork();
                                               // Wakes the waiting main thread.
                                               (void)DispatchToMainThread(NewRunnableFunction(
                                                   "RunOn done", [&] { done = true; }));
                                             }),
                         0));
    SpinUntil([&] { return done.load(); });
  }
};

TEST_F(BackgroundThreadTest, ThreadsGetOneActorEachThroughTheInProcessStarter) {
  EXPECT_EQ(nullptr, BackgroundChild::EnsureForCurrentThread());  // before start-up
  BackgroundChild::Startup();
  RefPtr<bqIThread> background = BackgroundParent::BackgroundThread();
  ASSERT_TRUE(background);

  PBackgroundChild* mainActor = BackgroundChild::EnsureForCurrentThread();
  ASSERT_TRUE(mainActor);
  EXPECT_EQ(mainActor, BackgroundChild::EnsureForCurrentThread());
  EXPECT_EQ(mainActor, BackgroundChild::PeekForCurrentThread());
  EXPECT_EQ(1u, BackgroundChild::InitBackgroundSentForTesting());

  // The test protocol carries a long string there and back unchanged (the child's check stops
  // the process otherwise).
  const std::string text(70000, 'x');
  bqCString arg(text.data(), text.size());
  auto* test = new BackgroundTestChild(arg);
  ASSERT_TRUE(mainActor->SendPBackgroundTestConstructor(test, arg));
  SpinUntil([&] { return mainActor->ManagedPBackgroundTestChild().IsEmpty(); });

  // Another thread gets an actor of its own; the main thread's stays.
  RefPtr<bqIThread> worker = NewThread("Background Worker");
  PBackgroundChild* workerActor = nullptr;
  RunOn(worker, [&] {
    EXPECT_EQ(nullptr, BackgroundChild::PeekForCurrentThread());
    workerActor = BackgroundChild::EnsureForCurrentThread();
    EXPECT_EQ(workerActor, BackgroundChild::EnsureForCurrentThread());
  });
  ASSERT_TRUE(workerActor);
  EXPECT_NE(mainActor, workerActor);
  EXPECT_EQ(2u, BackgroundChild::InitBackgroundSentForTesting());

  // The starter and two in-process parent actors are counted; only the starter is listed.
  WaitForLiveActors(3);
  uint32_t listed = 0;
  RunOn(background, [&] { listed = BackgroundParent::ListedActorCountForTesting(); });
  EXPECT_EQ(1u, listed);

  // A thread that exits closes its actor, and the parent's end goes with it.
  EXPECT_EQ(BQ_OK, worker->Shutdown());
  WaitForLiveActors(2);

  NotifyShutdown();
  EXPECT_EQ(0, BackgroundParent::LiveActorCountForTesting());
  EXPECT_FALSE(BackgroundParent::BackgroundThread());
  EXPECT_EQ(nullptr, BackgroundChild::EnsureForCurrentThread());
  UntypedEndpoint parent, child;
  ASSERT_TRUE(
      CreateEndpoints(EndpointProcInfo::Current(), EndpointProcInfo::Current(), &parent, &child));
  EXPECT_FALSE(BackgroundParent::OpenStarter(nullptr, std::move(parent), false));
  EXPECT_FALSE(BackgroundParent::BackgroundThread());
}

TEST_F(BackgroundThreadTest, ASecondStarterReusesTheThreadAndAnEmptyShutdownIsImmediate) {
  UntypedEndpoint parent, child;
  ASSERT_TRUE(
      CreateEndpoints(EndpointProcInfo::Current(), EndpointProcInfo::Current(), &parent, &child));
  ASSERT_TRUE(BackgroundParent::OpenStarter(nullptr, std::move(parent), false));
  RefPtr<bqIThread> first = BackgroundParent::BackgroundThread();
  UntypedEndpoint parent2, child2;
  ASSERT_TRUE(
      CreateEndpoints(EndpointProcInfo::Current(), EndpointProcInfo::Current(), &parent2, &child2));
  ASSERT_TRUE(BackgroundParent::OpenStarter(nullptr, std::move(parent2), false));
  EXPECT_EQ(first, BackgroundParent::BackgroundThread());
  EXPECT_EQ(2, BackgroundParent::LiveActorCountForTesting());
  uint32_t listed = 0;
  RunOn(first, [&] { listed = BackgroundParent::ListedActorCountForTesting(); });
  EXPECT_EQ(2u, listed);
  first = nullptr;

  // Dropping the child ends closes both starters; with nothing live the thread ends at once.
  child = UntypedEndpoint();
  child2 = UntypedEndpoint();
  WaitForLiveActors(0);
  NotifyShutdown();
  EXPECT_FALSE(BackgroundParent::BackgroundThread());
}

TEST_F(BackgroundThreadTest, AnInvalidBackgroundEndpointMakesNoParentActor) {
  UntypedEndpoint parent, child;
  ASSERT_TRUE(
      CreateEndpoints(EndpointProcInfo::Current(), EndpointProcInfo::Current(), &parent, &child));
  ASSERT_TRUE(BackgroundParent::OpenStarter(nullptr, std::move(parent), false));
  RefPtr<PBackgroundStarterChild> starter = new PBackgroundStarterChild();
  ASSERT_TRUE(BindEndpoint(std::move(child), starter, nullptr));
  WaitForLiveActors(1);
  // An endpoint without a port is refused; a valid one after it on the same starter makes the
  // only parent actor (the starter's messages arrive in order).
  ASSERT_TRUE(starter->SendInitBackground(UntypedEndpoint()));
  UntypedEndpoint actorParent, actorChild;
  ASSERT_TRUE(CreateEndpoints(EndpointProcInfo::Current(), EndpointProcInfo::Current(),
                              &actorParent, &actorChild));
  RefPtr<BackgroundChildActor> actor = new BackgroundChildActor();
  ASSERT_TRUE(BindEndpoint(std::move(actorChild), actor, nullptr));
  ASSERT_TRUE(starter->SendInitBackground(std::move(actorParent)));
  // The test protocol's round trip proves the valid request's parent actor exists.
  bqCString arg("ordered");
  ASSERT_TRUE(actor->SendPBackgroundTestConstructor(new BackgroundTestChild(arg), arg));
  SpinUntil([&] { return actor->ManagedPBackgroundTestChild().IsEmpty(); });
  EXPECT_EQ(2, BackgroundParent::LiveActorCountForTesting());
  actor->Close();
  starter->Close();
  WaitForLiveActors(0);
  NotifyShutdown();
}

TEST_F(BackgroundThreadTest, AnActorThatNeverClosesIsClosedByTheShutdownTimer) {
  // A cross-process starter whose child end is never bound: the child side never closes it.
  UntypedEndpoint parent, child;
  ASSERT_TRUE(
      CreateEndpoints(EndpointProcInfo::Current(), EndpointProcInfo::Current(), &parent, &child));
  RefPtr<RemoteTypeValidator> validator = new RemoteTypeValidator(bqCString("web"));
  RefPtr<ContentProcessHandle> content = new ContentProcessHandle(7, validator);
  ASSERT_TRUE(BackgroundParent::OpenStarterForContent(content, std::move(parent)));
  WaitForLiveActors(1);
  // Shutdown waits for the timer to close the listed starter, then ends.
  NotifyShutdown();
  EXPECT_EQ(0, BackgroundParent::LiveActorCountForTesting());
  EXPECT_FALSE(BackgroundParent::BackgroundThread());
}

}  // namespace
}  // namespace halvane::ipc
