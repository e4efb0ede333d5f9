// The test shell between real processes: this process is the broker with the parent's shell on
// its main thread; the test shell child program runs the child's shell with the real
// environment. A child killed while a command is pending answers that command once, empty.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "ipc/generated/PTestMultiMgrsParent.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/NodeController.h"
#include "ipc/glue/ProtocolUtils.h"
#include "ipc/testshell/TestShellParent.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"

namespace halvane::ipc {
namespace {

class ProcessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    InstallActorLayer();
  }
};
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

// Puts "C:" before an absolute host path and turns slashes round, so "/tmp/x" becomes "C:\tmp\x".
// Each byte is widened on its own, so the path has to be ASCII.
std::u16string WindowsForm(const std::string& aHostPath) {
  std::u16string path = u"C:";
  for (char c : aHostPath) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return path;
}

// Blocks the caller until aFunction has run on the IO thread, which lets callers capture their
// locals by reference. Calling it from the IO thread itself would wait forever.
void RunOnIoThread(std::function<void()> aFunction) {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  (void)IpcIoThread::Get()->GetEventTarget()->Dispatch(
      NewRunnableFunction("test",
                          [&] {
                            aFunction();
                            // Notifying while the lock is held keeps the waiter from returning,
                            // and so destroying the condition variable, before notify_one is done.
                            std::lock_guard<std::mutex> guard(lock);
                            finished = true;
                            done.notify_one();
                          }),
      bqIEventTarget::DISPATCH_NORMAL);
  std::unique_lock<std::mutex> guard(lock);
  // The flag covers a task that finished before the wait began, and spurious wake-ups.
  done.wait(guard, [&] { return finished; });
}

class Host final : public test::PTestMultiMgrsParent {
 public:
  hal_sandbox::PHalParent* AllocPHalParent() override { return nullptr; }
  void DeallocPHalParent(hal_sandbox::PHalParent*) override {}
  // A child that goes away is what this test is about.
  void FatalError(const char* aText) override { mErrors.push_back(aText); }
  std::vector<std::string> mErrors;
};

class RecordingCallback final : public TestShellCallback {
 public:
  // The vector is borrowed and has to outlive the callback. Calls come on the main thread, which
  // also reads it, so there is no lock.
  explicit RecordingCallback(std::vector<std::string>* aCalls) : mCalls(aCalls) {}
  void Call(const bqString& aResponse) override {
    std::string text;
    for (uint32_t i = 0; i < aResponse.Length(); ++i) text += char(aResponse.BeginReading()[i]);
    mCalls->push_back(text);
  }

 private:
  std::vector<std::string>* mCalls;
};

bqString Wide(const char* aText) {
  bqString text;
  text.AssignNarrowText(aText);
  return text;
}

// The first command shows that the child's shell works. The second never completes, so its empty
// answer can come only from the teardown that follows the kill.
TEST(TestShellProcess, AChildKilledWithACommandPendingAnswersItOnceEmpty) {
  MarkCurrentThreadAsMain();
  ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
  StartIpcIoThreadParent();
  ASSERT_NE(IpcIoThread::Get(), nullptr);

  IPC::ChannelHandle client;
  OwnedPort port;
  RefPtr<PeerChannel> peer;
  bool invited = false;
  RefPtr<NodeController> controller = NodeController::GetSingleton();
  RunOnIoThread([&] { invited = controller->InviteChild({}, &client, &port, &peer); });
  ASSERT_TRUE(invited);
  const std::string stderrPath =
      ::testing::TempDir() + "testshell-child-" + std::to_string(getpid()) + ".stderr";
  base::LaunchOptions options;
  // An inherited handle keeps its value in the child, so its number can be passed as -ipcHandle.
  options.mHandlesToInherit.push_back(client.get());
  const std::u16string commandLine =
      u"\"" + WindowsForm(IPC_TESTSHELL_TEST_CHILD) + u"\" -ipcHandle " +
      winpal::HostToUtf16(std::to_string(reinterpret_cast<uintptr_t>(client.get()))) +
      u" -parentPid " + winpal::HostToUtf16(std::to_string(GetCurrentProcessId())) +
      u" -stderr \"" + winpal::HostToUtf16(stderrPath) + u"\"";
  HANDLE process = nullptr;
  base::LaunchError error;
  ASSERT_TRUE(base::LaunchProcess(commandLine, options, &process, &error))
      << error.mFunction << " " << error.mErrorCode;
  const int32_t pid = base::GetProcessIdOf(process);
  // The child has its own copy by now. If this one stayed open, the child's death would not break
  // the pipe.
  client.reset();
  peer->SetOtherPid(pid);
  RefPtr<Host> top = new Host();
  ASSERT_TRUE(top->Open(std::move(port), bqID{}, EndpointProcInfo{pid, 1}));

  std::vector<std::string> calls;
  {
    RefPtr<TestShellParent> shell = new TestShellParent();
    ASSERT_EQ(top->SendPTestShellConstructor(shell), shell.get());
    // The child's environment answers, then gets a command it never finishes.
    auto send = [&](const char* aSource) {
      // The downcast relies on AllocPTestShellCommandParent making TestShellCommandParent objects.
      auto* command = static_cast<TestShellCommandParent*>(
          shell->SendPTestShellCommandConstructor(Wide(aSource)));
      ASSERT_NE(command, nullptr);
      // Storing after the send is early enough: the answer is handled by this thread's event loop,
      // which does not run in between.
      EXPECT_TRUE(command->StoreCallback(new RecordingCallback(&calls)));
    };
    send("1 + 1");
    ASSERT_TRUE(SpinEventLoopUntil("answer", [&] { return !calls.empty(); }));
    EXPECT_EQ(calls, (std::vector<std::string>{"2"}));
    send("for (;;) {}");
  }
  ASSERT_TRUE(base::KillProcess(process, 9));
  EXPECT_EQ(WaitForSingleObject(process, 60000), DWORD(WAIT_OBJECT_0));
  CloseHandle(process);
  // The end of the process is not yet the end of the actors. The lost channel is noticed through
  // events, so the loop has to run until the top-level actor can no longer send.
  EXPECT_TRUE(SpinEventLoopUntil("child gone", [&] { return !top->CanSend(); }));
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  // A third entry would mean that the pending command was answered twice.
  EXPECT_EQ(calls, (std::vector<std::string>{"2", ""}));

  // The actor and the channel references go before the IO thread stops, and the thread manager
  // goes after it.
  top->Close();
  top = nullptr;
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  peer = nullptr;
  controller = nullptr;
  StopIpcIoThreadParent();
  bqThreadManager& manager = bqThreadManager::get();
  if (manager.MainThread()) {
    manager.Shutdown();
    manager.FinishMainThread();
    manager.DropMainThread();
  }
  manager.ResetForTesting();
  detail::UnmarkCurrentThreadAsMain();
  unlink(stderrPath.c_str());
}

}  // namespace
}  // namespace halvane::ipc
