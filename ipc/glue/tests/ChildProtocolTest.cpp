// The generated test protocol between this test program, as the browser with a child-process
// host, and the real orlest running the engine's unit-test variant from a scratch copy of dist.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ipc/generated/tests/GeneratedActorTestSupport.h"
#include "ipc/glue/ChildProcessLauncher.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/OstrelChildProcessHost.h"
#include "ipc/glue/PrefHandleSerializer.h"
#include "ipc/glue/tests/UnitTestDist.h"
#include "modules/libpref/store/Preferences.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32.h"

namespace halvane::ipc::test {
namespace {

// Launches a real child process for a test, opens the parent's top-level actor on the child's
// first port and checks what comes back. SetUp builds the scratch dist, starts the threads,
// launches the child and binds mTop. The tests then send Hello with a number and look for the
// answering lines in mTop->mLog, spinning the event loop through WaitFor so that messages get
// handled. TearDown ends the actor and the child first and the threads after them. ChildPrefsTest
// supplies its own launch arguments through MakeLaunchArgs.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
// Registered during static initialization, so its SetUp runs before the first test; gtest takes
// ownership of the pointer.
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// The parent's top-level actor, recording how it ended.
class EndingParent final : public BasicParent {
 public:
  void ActorDestroy(DestroyReason aReason) override {
    mDestroyReasons.push_back(aReason);
    BasicParent::ActorDestroy(aReason);
  }
  std::vector<DestroyReason> mDestroyReasons;
};

class ChildProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves mDir empty. gtest still calls TearDown, which takes the empty name to mean
    // there is nothing to undo.
    if (access(VORNIX_GTEST_ENGINE, R_OK) != 0) GTEST_SKIP() << "no unit-test engine here";
    MakeUnitTestDist("/tmp/ipc-protocol-dist-XXXXXX", &mDir);
    // An ASSERT inside a helper returns from that helper alone, so SetUp has to look for the
    // failure itself.
    ASSERT_FALSE(HasFatalFailure());

    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    InstallActorLayer();
    StartIpcIoThreadParent();
    mHost = new OstrelChildProcessHost(PROCESS_TYPE_RORURIUNITTEST);
    ChildArgs args = MakeLaunchArgs();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(mHost->AsyncLaunch(std::move(args)));
    ASSERT_TRUE(mHost->WaitUntilConnected(0));
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), mHost->ChildHandle(), GetCurrentProcess(),
                                &mProcess, 0, FALSE, DUPLICATE_SAME_ACCESS));
    mTop = new EndingParent();
    ASSERT_TRUE(mTop->Open(mHost->TakeInitialPort(), mHost->GetInitialChannelId(),
                           EndpointProcInfo{mHost->ChildPid(), mHost->GetChildID()}));
  }
  void TearDown() override {
    if (mDir.empty()) return;
    // TearDown also runs after a SetUp that failed halfway, hence the check on each member. Quit
    // has to go out before Close, while the channel can still send.
    if (mTop) {
      if (mTop->CanSend()) (void)mTop->SendQuit();
      mTop->Close();
      mTop = nullptr;
    }
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
    if (mProcess) {
      // Gives the child 60000 ms to exit, so one that hangs fails the test instead of blocking it
      // for good.
      EXPECT_EQ(WaitForSingleObject(mProcess, 60000), DWORD(WAIT_OBJECT_0));
      CloseHandle(mProcess);
    }
    if (mHost) {
      mHost->Destroy();
      mHost = nullptr;
    }
    EXPECT_EQ(detail_launcher::ObserveShutdownThreads("kelcom-shutdown-threads"), BQ_OK);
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

  // Called from SetUp before the launch, so an override can prepare parent state that the child is
  // to receive.
  virtual ChildArgs MakeLaunchArgs() { return ChildArgs{{"-protocolTest"}, {}}; }

  static bool Contains(const std::vector<std::string>& aLog, const std::string& aLine) {
    for (const std::string& line : aLog) {
      if (line == aLine) return true;
    }
    return false;
  }
  // Whole lines are compared, and a line that is already in the log ends the wait at once.
  bool WaitFor(const std::string& aLine) {
    return SpinEventLoopUntil("wait", [&] { return Contains(mTop->mLog, aLine); });
  }

  std::string mDir;
  OstrelChildProcessHost* mHost = nullptr;
  HANDLE mProcess = nullptr;
  RefPtr<EndingParent> mTop;
};

TEST_F(ChildProtocolTest, MessagesSectionsAndHandlesTravelBothWays) {
  ASSERT_TRUE(mTop->SendHello(kSyncAskParent, CText("")));
  // uint32_t(-5) is 4294967291, so the awaited line is "Hello 4294967291 sync".
  EXPECT_TRUE(WaitFor("Hello " + std::to_string(uint32_t(-5)) + " sync"));
  EXPECT_TRUE(Contains(mTop->mLog, "SyncAsk 5"));
  ASSERT_TRUE(mTop->SendHello(kNestedBack, CText("")));
  EXPECT_TRUE(WaitFor("Hello 4 sent"));
  EXPECT_TRUE(Contains(mTop->mLog, "Shared 7 segment"));
  EXPECT_TRUE(Contains(mTop->mLog, "Handles 1 1"));
  ASSERT_TRUE(mTop->SendHello(9, CText("")));
  EXPECT_TRUE(WaitFor("Hello 70000 " + std::string(70000, 'x')));
  std::vector<std::string> answers;
  mTop->SendAskChild(
      true, [&](bool&& aValue) { answers.push_back(aValue ? "true" : "false"); },
      [&](ResponseRejectReason) { answers.push_back("rejected"); });
  EXPECT_TRUE(SpinEventLoopUntil("answer", [&] { return !answers.empty(); }));
  // true was sent and false is expected, so an echo of the argument would not pass; a rejected
  // call would leave "rejected" here.
  EXPECT_EQ(answers, std::vector<std::string>{"false"});
  EXPECT_TRUE(mTop->mErrors.empty());
}

TEST_F(ChildProtocolTest, AKilledChildEndsItsActorsAbnormally) {
  ASSERT_TRUE(mTop->SendHello(kSyncAskParent, CText("")));
  EXPECT_TRUE(WaitFor("Hello " + std::to_string(uint32_t(-5)) + " sync"));
  ASSERT_EQ(kill(pid_t(mHost->ChildPid()), SIGKILL), 0);
  EXPECT_TRUE(SpinEventLoopUntil("ended", [&] { return !mTop->mDestroyReasons.empty(); }));
  EXPECT_EQ(mTop->mDestroyReasons, std::vector<DestroyReason>{DestroyReason::AbnormalShutdown});
  // A process handle stays signalled once the process has ended, so TearDown can wait on the same
  // handle again.
  EXPECT_EQ(WaitForSingleObject(mProcess, 60000), DWORD(WAIT_OBJECT_0));
}

// The parent's preferences, handed over on the child's command line, as the child reads them.
class ChildPrefsTest : public ChildProtocolTest {
 protected:
  ChildArgs MakeLaunchArgs() override {
    Preferences::ResetForTesting();
    EXPECT_TRUE(Preferences::InitStaticMembers());
    EXPECT_EQ(Preferences::SetIntValue("handover.before", 31), BQ_OK);
    PrefHandleSerializer serializer;
    // The map is frozen by the first serialization; later values travel in the snapshot.
    EXPECT_TRUE(serializer.SerializeForChild(PROCESS_TYPE_RORURIUNITTEST, ""));
    EXPECT_EQ(Preferences::SetIntValue("handover.after", 32), BQ_OK);
    PrefHandleSerializer later;
    EXPECT_TRUE(later.SerializeForChild(PROCESS_TYPE_RORURIUNITTEST, ""));
    ChildArgs args{{"-protocolTest"}, {}};
    // The serializer dies when this method returns, before AsyncLaunch runs, so args must carry
    // what the child needs without it.
    AddPrefsHandlesToChildArgs(later, args);
    return args;
  }
  void TearDown() override {
    // The child and its actor go first, so the preferences are reset only when nothing in this
    // test uses them.
    ChildProtocolTest::TearDown();
    Preferences::ResetForTesting();
  }
};

TEST_F(ChildPrefsTest, TheChildSeesTheParentsValues) {
  ASSERT_TRUE(mTop->SendHello(10, CText("")));
  EXPECT_TRUE(WaitFor("Hello 31 handover.before"));
  EXPECT_TRUE(WaitFor("Hello 32 handover.after"));
}

}  // namespace
}  // namespace halvane::ipc::test
