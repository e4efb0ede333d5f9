// Background connections of a real child: this test program is the parent with its background
// thread; the real orlest, running the engine's unit-test variant from a scratch copy of dist,
// stands in for a content process, opens its starter, gets one actor on each of two threads and
// runs the test protocol's round trip.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ipc/glue/BackgroundImpl.h"
#include "ipc/glue/ChildProcessLauncher.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/OstrelChildProcessHost.h"
#include "ipc/glue/tests/ChildHostTestSupport.h"
#include "ipc/glue/tests/UnitTestDist.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32.h"

namespace halvane::ipc::test {
namespace {

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// The content process's handle as the parent's background actors see it.
class TestContentHandle final : public ContentProcessHandle {
 public:
  TestContentHandle(uint64_t aChildId, RemoteTypeValidator* aValidator)
      : ContentProcessHandle(aChildId, aValidator) {}
  bool KillHard(const bqCString& aReason) override {
    mKills.emplace_back(aReason.BeginReading(), aReason.Length());
    return true;
  }
  std::vector<std::string> mKills;
};

// Runs aWork on aThread and waits on the main thread's loop until it is done.
template <class F>
void RunOn(bqIThread* aThread, F aWork) {
  std::atomic<bool> done{false};
  ASSERT_EQ(BQ_OK,
            aThread->Dispatch(NewRunnableFunction("BackgroundProcessTest::RunOn",
                                                  [&] {
                                                    aWork();
                                                    (void)DispatchToMainThread(NewRunnableFunction(
                                                        "RunOn done", [&] { done = true; }));
                                                  }),
                              0));
  SpinEventLoopUntil("BackgroundProcessTest", [&] { return done.load(); });
}

// Each look is a round trip through the background thread, so both threads have moved on.
void WaitForLiveActors(int64_t aCount) {
  RefPtr<bqIThread> background = BackgroundParent::BackgroundThread();
  while (BackgroundParent::LiveActorCountForTesting() != aCount) RunOn(background, [] {});
}

class BackgroundProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(VORNIX_GTEST_ENGINE, R_OK) != 0) GTEST_SKIP() << "no unit-test engine here";
    MakeUnitTestDist("/tmp/ipc-background-dist-XXXXXX", &mDir);
    ASSERT_FALSE(HasFatalFailure());
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    InstallActorLayer();
    StartIpcIoThreadParent();
    ASSERT_EQ(BQ_OK, BackgroundEventTarget::StartBackgroundPools());
    ASSERT_EQ(BQ_OK, bqTimerImpl::Startup());
    BackgroundChild::Startup();
    mHost = new OstrelChildProcessHost(PROCESS_TYPE_RORURIUNITTEST);
    ASSERT_TRUE(mHost->AsyncLaunch(ChildArgs{{"-backgroundTest"}, {}}));
    ASSERT_TRUE(mHost->WaitUntilConnected(0));
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), mHost->ChildHandle(), GetCurrentProcess(),
                                &mProcess, 0, FALSE, DUPLICATE_SAME_ACCESS));
    mPort = WaitedPort(mHost->TakeInitialPort());
  }
  void TearDown() override {
    if (mDir.empty()) return;
    if (mPort.mPort.IsValid()) (void)mPort.Send(Request(kHostQuit));
    mPort = WaitedPort();
    if (mProcess) {
      EXPECT_EQ(WaitForSingleObject(mProcess, 60000), DWORD(WAIT_OBJECT_0));
      CloseHandle(mProcess);
    }
    if (mHost) {
      mHost->Destroy();
      mHost = nullptr;
    }
    bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
    ASSERT_TRUE(obs);
    EXPECT_EQ(BQ_OK, obs->NotifyObservers(nullptr, "kelcom-shutdown-threads", nullptr));
    EXPECT_EQ(detail_launcher::ObserveShutdownThreads("kelcom-shutdown-threads"), BQ_OK);
    bqTimerImpl::Shutdown();
    BackgroundEventTarget::ShutdownBackgroundPools();
    StopIpcIoThreadParent();
    bqThreadManager& manager = bqThreadManager::get();
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    winpal::SetProgramPath(std::nullopt);
    EXPECT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
  }

  std::string mDir;
  OstrelChildProcessHost* mHost = nullptr;
  HANDLE mProcess = nullptr;
  WaitedPort mPort;
};

TEST_F(BackgroundProcessTest, AChildOpensItsStarterAndGetsOneActorPerThread) {
  std::vector<OwnedPort> ports;
  std::unique_ptr<IPC::Message> starter = mPort.Receive(&ports);
  ASSERT_TRUE(starter);
  ASSERT_EQ(uint32_t(kHostBackgroundStarter), starter->type());
  ASSERT_EQ(1u, ports.size());
  UntypedEndpoint endpoint{std::move(ports[0]), ChannelIdFromWords(WordsOf(*starter)),
                           EndpointProcInfo::Current(),
                           EndpointProcInfo{mHost->ChildPid(), mHost->GetChildID()}};
  RefPtr<RemoteTypeValidator> validator = new RemoteTypeValidator(bqCString("web"));
  RefPtr<TestContentHandle> content = new TestContentHandle(mHost->GetChildID(), validator);
  // The parent's own starter is live already; the content starter joins it.
  ASSERT_TRUE(BackgroundParent::OpenStarterForContent(content, std::move(endpoint)));

  std::unique_ptr<IPC::Message> report = mPort.Receive();
  ASSERT_TRUE(report);
  ASSERT_EQ(uint32_t(kHostReport), report->type());
  // Same actor on a second call on each thread, the round trip intact, two distinct actors and
  // one "InitBackground" per thread.
  EXPECT_EQ((std::vector<uint64_t>{1, 1, 1, 1, 2}), WordsOf(*report));

  // Two starters and the child's main-thread actor remain (the worker's went with its thread);
  // all three are listed.
  WaitForLiveActors(3);
  uint32_t listed = 0;
  RunOn(BackgroundParent::BackgroundThread(),
        [&] { listed = BackgroundParent::ListedActorCountForTesting(); });
  EXPECT_EQ(3u, listed);

  // The child quits: its starter and actor end on the background thread.
  ASSERT_TRUE(mPort.Send(Request(kHostQuit)));
  mPort = WaitedPort();
  WaitForLiveActors(1);
  EXPECT_TRUE(content->mKills.empty());
}

}  // namespace
}  // namespace halvane::ipc::test
