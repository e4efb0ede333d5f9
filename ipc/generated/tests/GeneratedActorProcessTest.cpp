// The generated actors of the test protocol between real processes: this process is the broker
// with the parent side on its main thread; the generated actor test child binds the child side
// and runs the task each Hello names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "ipc/generated/tests/GeneratedActorTestSupport.h"
#include "ipc/glue/IpcIoThread.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"

namespace halvane::ipc::test {
namespace {

// Googletest runs this SetUp once before the first test, so logging and the actor layer are in
// place before a fixture starts threads or channels.
class ProcessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    InstallActorLayer();
  }
};
// Googletest owns the environment; the variable exists so that registration happens during static
// initialisation.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

// Turns /tmp/child into C:\tmp\child. Each char is widened by itself, so the path has to be ASCII.
std::u16string WindowsForm(const std::string& aHostPath) {
  std::u16string path = u"C:";
  for (char c : aHostPath) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return path;
}

// Runs aFunction on the I/O thread and blocks until it has finished, which is why the lambda may
// capture locals by reference. Calling it from the I/O thread would deadlock, since the task could
// not start while its own thread waits.
void RunOnIoThread(std::function<void()> aFunction) {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  (void)IpcIoThread::Get()->GetEventTarget()->Dispatch(
      NewRunnableFunction("test",
                          [&] {
                            aFunction();
                            // Notifying under the lock keeps the waiter from returning, and so
                            // destroying the condition variable, while notify_one is still using
                            // it.
                            std::lock_guard<std::mutex> guard(lock);
                            finished = true;
                            done.notify_one();
                          }),
      bqIEventTarget::DISPATCH_NORMAL);
  std::unique_lock<std::mutex> guard(lock);
  // The predicate covers a task that finished before the wait began as well as spurious wake-ups.
  done.wait(guard, [&] { return finished; });
}

class GeneratedActorProcessTest : public ::testing::Test {
 protected:
  // The order matters: Launch needs the I/O thread to issue its invitation and the main thread to
  // open the actor.
  void SetUp() override {
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    StartIpcIoThreadParent();
    ASSERT_NE(IpcIoThread::Get(), nullptr);
    Launch();
  }
  // Also runs after a SetUp that failed part-way, hence the checks on mTop, mProcess and the main
  // thread. Actors and the child go first, then the I/O thread, then the thread manager.
  void TearDown() override {
    if (mTop) {
      // Quit asks the child to exit; a test that already lost the connection skips it.
      if (mTop->CanSend()) (void)mTop->SendQuit();
      mTop->Close();
      mTop = nullptr;
    }
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
    if (mProcess) {
      // Waits up to 60 seconds. As an EXPECT, a child that hangs fails the test but still lets the
      // rest of the clean-up run.
      EXPECT_EQ(WaitForSingleObject(mProcess, 60000), DWORD(WAIT_OBJECT_0));
      CloseHandle(mProcess);
    }
    mPeer = nullptr;
    StopIpcIoThreadParent();
    bqThreadManager& manager = bqThreadManager::get();
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    // The manager is a singleton, so it is reset for the next test's SetUp to call Init again.
    manager.ResetForTesting();
    detail::UnmarkCurrentThreadAsMain();
  }

  // Invites a child, starts it with its end of the channel and opens the parent actor on the port
  // from the invitation.
  void Launch() {
    IPC::ChannelHandle client;
    OwnedPort port;
    bool invited = false;
    RefPtr<NodeController> controller = NodeController::GetSingleton();
    RunOnIoThread([&] { invited = controller->InviteChild({}, &client, &port, &mPeer); });
    ASSERT_TRUE(invited);
    // The process id in the name keeps concurrent runs from sharing a file.
    std::string stderrPath =
        testing::TempDir() + "generated-actor-child-" + std::to_string(getpid()) + ".stderr";
    base::LaunchOptions options;
    // The command line passes the handle as a number, which means something in the child only
    // because an inherited handle keeps its value there.
    options.mHandlesToInherit.push_back(client.get());
    std::u16string commandLine =
        u"\"" + WindowsForm(IPC_GENERATED_TEST_CHILD) + u"\" -ipcHandle " +
        winpal::HostToUtf16(std::to_string(reinterpret_cast<uintptr_t>(client.get()))) +
        u" -parentPid " + winpal::HostToUtf16(std::to_string(GetCurrentProcessId())) +
        u" -stderr \"" + winpal::HostToUtf16(stderrPath) + u"\"";
    base::LaunchError error;
    ASSERT_TRUE(base::LaunchProcess(commandLine, options, &mProcess, &error))
        << error.mFunction << " " << error.mErrorCode;
    mPid = base::GetProcessIdOf(mProcess);
    // Released only after the launch, because the child inherits the handle from this process.
    client.reset();
    // The child's pid is known only now, and the peer gets it before the actor opens with the same
    // pid.
    mPeer->SetOtherPid(mPid);
    mTop = new BasicParent();
    ASSERT_TRUE(mTop->Open(std::move(port), bqID{}, EndpointProcInfo{mPid, 1}));
  }

  static bool Contains(const std::vector<std::string>& aLog, const std::string& aLine) {
    for (const std::string& line : aLog) {
      if (line == aLine) return true;
    }
    return false;
  }
  // Spins the event loop instead of blocking, because the messages that fill mLog are handled on
  // this thread.
  bool WaitFor(const std::string& aLine) {
    return SpinEventLoopUntil("wait", [&] { return Contains(mTop->mLog, aLine); });
  }

  RefPtr<BasicParent> mTop;
  RefPtr<PeerChannel> mPeer;
  HANDLE mProcess = nullptr;
  int32_t mPid = 0;
};

TEST_F(GeneratedActorProcessTest, EveryMessageKindInBothDirections) {
  // Child to parent: a send with reply in both forms, synchronous and nested sends.
  ASSERT_TRUE(mTop->SendHello(kAskParent, CText("")));
  EXPECT_TRUE(WaitFor("Hello 42 callback echo 21"));
  EXPECT_TRUE(WaitFor("Hello 44 promise"));
  ASSERT_TRUE(mTop->SendHello(kSyncAskParent, CText("")));
  // The number is unsigned, so -5 wraps and the expected line is "Hello 4294967291 sync".
  EXPECT_TRUE(WaitFor("Hello " + std::to_string(uint32_t(-5)) + " sync"));
  EXPECT_TRUE(WaitFor("Hello 77 nested"));
  // Contains looks once without waiting, so it suits only lines logged before the Hello just
  // awaited. The same holds for the checks after the later waits.
  EXPECT_TRUE(Contains(mTop->mLog, "SyncAsk 5"));

  // A managed actor made, used and deleted by the child.
  ASSERT_TRUE(mTop->SendHello(kMakeDescendant, CText("")));
  EXPECT_TRUE(WaitFor("Hello 3 made"));
  EXPECT_TRUE(Contains(mTop->mLog, "Poke 7 70"));
  EXPECT_TRUE(Contains(mTop->mLog, "Delete 7 bye"));
  EXPECT_TRUE(Contains(mTop->mLog, "Dealloc 7"));

  // Shared memory and structured parameters.
  ASSERT_TRUE(mTop->SendHello(kNestedBack, CText("")));
  EXPECT_TRUE(WaitFor("Hello 4 sent"));
  EXPECT_TRUE(Contains(mTop->mLog, "Shared 7 segment"));
  EXPECT_TRUE(Contains(mTop->mLog, "Handles 3 3"));
  EXPECT_TRUE(Contains(mTop->mLog, "Principal 2 about:blank"));

  // Parent to child: a reply from the child, and a managed actor made by the parent.
  std::vector<std::string> answers;
  // The handlers capture answers by reference, so both requests must settle before the test body
  // ends; the spin below waits for two entries.
  mTop->SendAskChild(
      true, [&](bool&& aValue) { answers.push_back(aValue ? "true" : "false"); },
      [&](ResponseRejectReason) { answers.push_back("rejected"); });
  RefPtr<PTestBasicParent::AskChildPromise> promise = mTop->SendAskChild(false);
  // Handlers run on the main thread, the one that reads answers, so no lock is needed.
  promise->Then(bqThreadManager::get().MainThread(), "test",
                [&](bool aValue) { answers.push_back(aValue ? "promise true" : "promise false"); },
                [&](ResponseRejectReason) { answers.push_back("promise rejected"); });
  EXPECT_TRUE(SpinEventLoopUntil("answers", [&] { return answers.size() == 2; }));
  // The child answers with the opposite value: true comes back as false through the callback, then
  // false as true through the promise.
  EXPECT_EQ(answers, (std::vector<std::string>{"false", "promise true"}));
  ASSERT_NE(mTop->SendPTestDescendantConstructor(11), nullptr);
  EXPECT_TRUE(WaitFor("Poke 11 12"));
  EXPECT_TRUE(mTop->mErrors.empty());
}

TEST_F(GeneratedActorProcessTest, HostileMessagesDoNotStopTheParent) {
  ASSERT_TRUE(mTop->SendHello(5, CText("")));
  EXPECT_TRUE(WaitFor("Hello 5 hostile"));
  EXPECT_TRUE(mTop->CanSend());
  // An ASSERT, because the next lines index both entries.
  ASSERT_EQ(mTop->mErrors.size(), 2u);
  // Compares just the leading code and its space, leaving the rest of the error text free to
  // change.
  EXPECT_EQ(mTop->mErrors[0].substr(0, 2), "6 ");
  EXPECT_EQ(mTop->mErrors[1].substr(0, 2), "2 ");
  EXPECT_FALSE(Contains(mTop->mLog, "Alloc 1"));

  // An unreadable sequence ends this child's connection only.
  ASSERT_TRUE(mTop->SendHello(6, CText("")));
  EXPECT_TRUE(SpinEventLoopUntil("hostile", [&] { return !mTop->CanSend(); }));
  // The child has to exit without a Quit. TearDown waits on the same handle again, which returns
  // at once because an ended process stays signalled.
  EXPECT_EQ(WaitForSingleObject(mProcess, 60000), DWORD(WAIT_OBJECT_0));
}

}  // namespace
}  // namespace halvane::ipc::test
