// The node controller between real processes: this process is the broker with its "IPC I/O
// Parent" thread, and the node test child is launched as its children, honest or hostile.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/NodeController.h"
#include "ipc/glue/tests/NodeTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"

namespace halvane::ipc::test {
namespace {

// Sets up logging once, before the first test runs, so that the fixture can look up the
// NodeController log module.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
// The variable exists for its initializer, which registers the environment before main starts the
// tests. Googletest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Turns a host path into a path on drive C, so "/opt/child" becomes "C:\opt\child". Each byte
// becomes one UTF-16 unit, so the path must be plain ASCII.
std::u16string WindowsForm(const std::string& aHostPath) {
  std::u16string path = u"C:";
  for (char c : aHostPath) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return path;
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// search for its text.
std::string ReadFileText(const std::string& aPath) {
  std::ifstream in(aPath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Goes on one character after the start of the last match, so overlapping matches count too: "aa"
// occurs twice in "aaa".
size_t Occurrences(const std::string& aText, const std::string& aPart) {
  size_t count = 0;
  for (size_t at = aText.find(aPart); at != std::string::npos; at = aText.find(aPart, at + 1)) {
    ++count;
  }
  return count;
}

// Runs aFunction on the IPC I/O thread and waits for it.
void RunOnIoThread(std::function<void()> aFunction) {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  // The task refers to locals of this function, which works because the wait below does not return
  // before the task has finished. Calling this on the I/O thread itself would wait forever, as the
  // task could not start.
  IpcIoThread::Get()->message_loop()->PostTask(NewRunnableFunction("test", [&] {
                                                 aFunction();
                                                 std::lock_guard<std::mutex> guard(lock);
                                                 finished = true;
                                                 // Notifying under the lock keeps the condition
                                                 // variable alive: the waiter cannot see finished and
                                                 // return until the guard is released.
                                                 done.notify_one();
                                               }),
                                               0);
  std::unique_lock<std::mutex> guard(lock);
  done.wait(guard, [&] { return finished; });
}

// One launched process with the broker's port to it. Wait closes mProcess and sets it to null,
// which marks the child as already collected.
struct Child {
  HANDLE mProcess = nullptr;
  int32_t mPid = 0;
  WaitedPort mPort;
  RefPtr<PeerChannel> mPeer;
  // Without the ".hlv_log" ending, which is added wherever the log is removed or read.
  std::string mLogPath;
  ports::NodeName mName;
};

// Gives each test a fresh broker in this process. Launch invites and starts children, Ping and Ask
// talk to them over their ports, and TearDown ends those still running before it stops the I/O
// thread.
class NodeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests search the broker's log for lines of this module, so it must be on before any
    // child is launched.
    LogModuleManager::GetModule("NodeController")->SetLevel(LogLevel::Info);
    StartIpcIoThreadParent();
    ASSERT_NE(IpcIoThread::Get(), nullptr);
    mController = NodeController::GetSingleton();
    ASSERT_TRUE(mController && mController->IsBroker());
  }
  void TearDown() override {
    LogModuleManager::GetModule("NodeController")->SetLevel(LogLevel::Disabled);
    // Children the test has already collected pass through quickly: their process handle is null,
    // and the result of sending kQuit is ignored.
    for (auto& child : mChildren) {
      if (child->mPort.mPort.IsValid()) (void)child->mPort.Send(Request(kQuit));
      Wait(*child);
    }
    mChildren.clear();
    // The fixture's reference goes before the thread that the controller works on is stopped.
    mController = nullptr;
    StopIpcIoThreadParent();
  }

  // An empty aMode starts an honest child and waits for its first answer; any other mode skips the
  // ping, because such a child may never answer. The returned reference survives later launches,
  // since the vector holds pointers and only those move when it grows.
  Child& Launch(const char* aMode = "") {
    mChildren.push_back(std::make_unique<Child>());
    Child& child = *mChildren.back();
    IPC::ChannelHandle client;
    OwnedPort port;
    bool invited = false;
    RunOnIoThread([&] {
      invited = mController->InviteChild({}, &client, &port, &child.mPeer);
    });
    EXPECT_TRUE(invited);
    child.mLogPath = testing::TempDir() + "node-child-" + std::to_string(getpid()) + "-" +
                     std::to_string(mChildren.size());
    // The number in the name starts at 1 again in each test, so a log left by an earlier test of
    // this process would otherwise be in the way.
    remove((child.mLogPath + ".hlv_log").c_str());
    base::LaunchOptions options;
    // An inherited handle has the same value in the child, so the decimal number on the command
    // line is valid there. The client handle must therefore stay open until the launch has
    // returned.
    options.mHandlesToInherit.push_back(client.get());
    options.mEnvironment[u"HLV_LOG"] = u"NodeController:3,sync";
    options.mEnvironment[u"HLV_LOG_FILE"] = winpal::HostToUtf16(child.mLogPath);
    std::u16string commandLine =
        u"\"" + WindowsForm(IPC_NODE_TEST_CHILD) + u"\" -ipcHandle " +
        winpal::HostToUtf16(std::to_string(reinterpret_cast<uintptr_t>(client.get()))) +
        u" -parentPid " + winpal::HostToUtf16(std::to_string(GetCurrentProcessId())) + u" " +
        winpal::HostToUtf16(aMode);
    base::LaunchError error;
    EXPECT_TRUE(base::LaunchProcess(commandLine, options, &child.mProcess, &error))
        << error.mFunction << " " << error.mErrorCode;
    child.mPid = base::GetProcessIdOf(child.mProcess);
    // The child has its own copy now. If this one stayed open, the pipe would not break when the
    // child dies, and the broker would not notice.
    client.reset();
    // What the child-process host does once the launch reports the child's id.
    child.mPeer->SetOtherPid(child.mPid);
    child.mPort = WaitedPort(std::move(port));
    if (!*aMode) {
      // A first answer means the invitation was accepted under the child's chosen name.
      EXPECT_TRUE(Ping(child, 1));
    }
    // Read on the I/O thread, after the ping. A child with a mode was not pinged, so nothing here
    // ensures that its chosen name has arrived yet.
    RunOnIoThread([&] { child.mName = child.mPeer->GetName(); });
    return child;
  }

  // Looks at just the next message on the port, so an earlier answer left unread makes it fail.
  // The number ties the answer to this ping.
  bool Ping(Child& aChild, uint64_t aNumber) {
    if (!aChild.mPort.Send(Request(kPing, {aNumber}))) return false;
    auto answer = aChild.mPort.Receive();
    return answer && answer->type() == kPong && WordsOf(*answer) == std::vector<uint64_t>{aNumber};
  }

  // Sends a request and returns the answer's words (empty without an answer).
  std::vector<uint64_t> Ask(Child& aChild, std::unique_ptr<IPC::Message> aRequest,
                            std::vector<OwnedPort> aPorts = {}, uint32_t aAnswer = kAck) {
    EXPECT_TRUE(aChild.mPort.Send(std::move(aRequest), std::move(aPorts)));
    auto answer = aChild.mPort.Receive();
    EXPECT_TRUE(answer && answer->type() == aAnswer);
    return answer ? WordsOf(*answer) : std::vector<uint64_t>{};
  }

  // May be called again for the same child: with the handle gone it returns 0xDEAD at once. The
  // tests collect a child to check its exit code, and TearDown then calls this for all of them.
  DWORD Wait(Child& aChild) {
    DWORD code = 0xDEAD;
    if (aChild.mProcess) {
      EXPECT_EQ(WaitForSingleObject(aChild.mProcess, 60000), DWORD(WAIT_OBJECT_0));
      EXPECT_TRUE(GetExitCodeProcess(aChild.mProcess, &code));
      CloseHandle(aChild.mProcess);
      aChild.mProcess = nullptr;
    }
    return code;
  }

  // A and B share a pipe: one end went to each through the broker.
  void GiveSidePorts(Child& aA, Child& aB) {
    // Both ends start in the broker and are sent away. Each Ask waits for kAck, so both children
    // hold their end when this returns.
    auto [x, y] = mController->CreateOwnedPortPair();
    std::vector<OwnedPort> toA, toB;
    toA.push_back(std::move(x));
    toB.push_back(std::move(y));
    Ask(aA, Request(kTakePort), std::move(toA));
    Ask(aB, Request(kTakePort), std::move(toB));
  }

  std::vector<uint64_t> NameWords(const ports::Name& aName) { return {aName.first, aName.second}; }

  RefPtr<NodeController> mController;
  std::vector<std::unique_ptr<Child>> mChildren;
};

TEST_F(NodeProcessTest, APortSentBetweenChildrenCarriesItsMessagesInOrder) {
  Child& a = Launch();
  Child& b = Launch();
  GiveSidePorts(a, b);
  const uint64_t kCount = 200;
  // B is told what to expect before A starts sending. Its report comes later on the same port, so
  // no other answer may be pending there.
  ASSERT_TRUE(b.mPort.Send(Request(kExpectBurst, {kCount})));
  Ask(a, Request(kSendBurst, {kCount, b.mName.first, b.mName.second}));
  auto report = b.mPort.Receive();
  ASSERT_TRUE(report && report->type() == kReport);
  EXPECT_EQ(WordsOf(*report), std::vector<uint64_t>{kCount});

  ASSERT_TRUE(a.mPort.Send(Request(kQuit)));
  EXPECT_EQ(Wait(a), 0u);
  ASSERT_TRUE(b.mPort.Send(Request(kQuit)));
  EXPECT_EQ(Wait(b), 0u);
  // Whichever needed the other first asked the broker, once; the other was introduced with it.
  // (B asks again after A has gone, which is after the drop it logs.)
  size_t requests = 0;
  // Both directions are checked, because either child may be the first to need the other. The
  // children have exited, so their logs are complete.
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    std::string log = ReadFileText(from->mLogPath + ".hlv_log");
    // Without a drop line find returns npos, and substr keeps the whole log.
    log = log.substr(0, log.find("Dropping Peer"));
    size_t count = Occurrences(log, "[" + from->mName.ToString() +
                                        "]: Requesting introduction to peer " +
                                        to->mName.ToString());
    EXPECT_LE(count, 1u) << log;
    requests += count;
  }
  // Each child may ask once, so the sum is 1, or 2 when both asked at about the same time.
  EXPECT_GE(requests, 1u);
}

TEST_F(NodeProcessTest, AHandleBetweenChildrenIsRelayedByTheBroker) {
  Child& a = Launch();
  Child& b = Launch();
  GiveSidePorts(a, b);
  // The broker runs in this process and logs to stderr; the children's lines go to their own
  // files.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(b.mPort.Send(Request(kExpectHandle)));
  Ask(a, Request(kSendHandle, NameWords(b.mName)));
  // B can report only after the broker has passed the handle on, so the capture may end after
  // this.
  auto report = b.mPort.Receive();
  std::string brokerLog = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report && report->type() == kReport);
  EXPECT_EQ(WordsOf(*report), std::vector<uint64_t>{1});
  EXPECT_NE(brokerLog.find("' from peer " + a.mName.ToString() + " to peer " +
                           b.mName.ToString() + " (1 attachments)"),
            std::string::npos)
      << brokerLog;
  // "[1.1]" is the broker's own node name as the log prints it.
  EXPECT_NE(brokerLog.find("[1.1]: Relaying message '"), std::string::npos) << brokerLog;

  ASSERT_TRUE(a.mPort.Send(Request(kQuit)));
  EXPECT_EQ(Wait(a), 0u);
  std::string log = ReadFileText(a.mLogPath + ".hlv_log");
  EXPECT_NE(log.find("[" + a.mName.ToString() + "]: Relaying message '"), std::string::npos) << log;
  EXPECT_NE(log.find("' for peer " + b.mName.ToString() + " due to 1 attachments"),
            std::string::npos)
      << log;
}

TEST_F(NodeProcessTest, KillingAChildDropsItAndClosesItsPeersPorts) {
  Child& a = Launch();
  Child& b = Launch();
  GiveSidePorts(a, b);
  // The two have met: a burst went from A to B directly.
  ASSERT_TRUE(b.mPort.Send(Request(kExpectBurst, {3})));
  Ask(a, Request(kSendBurst, {3, b.mName.first, b.mName.second}));
  auto burst = b.mPort.Receive();
  ASSERT_TRUE(burst && WordsOf(*burst) == std::vector<uint64_t>{3});

  testing::internal::CaptureStderr();
  // B must be waiting for the closure before A is killed.
  ASSERT_TRUE(b.mPort.Send(Request(kExpectClosed)));
  ASSERT_TRUE(TerminateProcess(a.mProcess, 9));
  auto report = b.mPort.Receive();
  // This is the broker's own port to A. Waiting for it as well as for B's report means the broker
  // has dealt with the loss before the capture ends.
  EXPECT_TRUE(a.mPort.WaitForPeerClosed());
  std::string brokerLog = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report && report->type() == kReport);
  EXPECT_EQ(WordsOf(*report), std::vector<uint64_t>{1});
  EXPECT_NE(brokerLog.find("[1.1]: Dropping Peer " + a.mName.ToString() + " (pid: " +
                           std::to_string(a.mPid) + ")"),
            std::string::npos)
      << brokerLog;
  // The code given to TerminateProcess shows that A was killed and did not quit by itself.
  EXPECT_EQ(Wait(a), 9u);
  // The broker still serves B.
  EXPECT_TRUE(Ping(b, 2));
}

// Each hostile child is dropped by the broker (or its event refused); the broker and the honest
// child keep working, and the honest child's ports are untouched.
TEST_F(NodeProcessTest, AHostileChildHarmsNobodyElse) {
  struct Row {
    const char* mLabel;
    uint32_t mCase;  // 0: the hello names another process
    // False where the broker refuses only the event and keeps the child as a peer.
    bool mDropped;
    const char* mWarning;
  } rows[] = {
      {"claims the broker's name", kClaimBrokerName, true, "Invalid name in AcceptInvite message"},
      {"relays a non-user event", kRelayNonUserEvent, true,
       "Unexpected relay of non-UserMessage event from peer"},
      {"relays without attachments", kRelayWithoutAttachments, true,
       "Invalid relay message without relayed attachments from peer"},
      {"hands over a third node's port", kForeignReferringNode, true, "hands over a port of node"},
      {"adopts a port it was not sent", kForeignPortAdopted, false, nullptr},
      {"merges unexpectedly", kUnexpectedMerge, true, "Unexpected MergePortEvent from peer"},
      {"names another process in its hello", 0, true, nullptr},
  };
  // One honest child lives through all the rows, so damage done by any row shows in a later ping.
  // The rising number keeps an old answer from passing for a new one.
  Child& honest = Launch();
  uint64_t ping = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mLabel);
    testing::internal::CaptureStderr();
    Child& hostile = Launch(row.mCase ? "" : "badpid");
    if (row.mCase) {
      // Every case gets the same five words: its number, the honest child's node name and the name
      // of the broker's port to that child, two words each.
      std::vector<uint64_t> words = {row.mCase, honest.mName.first, honest.mName.second,
                                     honest.mPort.mPort.Name().first,
                                     honest.mPort.mPort.Name().second};
      ASSERT_TRUE(hostile.mPort.Send(Request(kHostile, words)));
    }
    if (row.mDropped) {
      EXPECT_TRUE(hostile.mPort.WaitForPeerClosed());
    } else {
      // The child that is not dropped must still acknowledge the request and answer a ping.
      auto answer = hostile.mPort.Receive();
      EXPECT_TRUE(answer && answer->type() == kAck);
      EXPECT_TRUE(Ping(hostile, ++ping));
    }
    EXPECT_TRUE(Ping(honest, ++ping));
    std::string brokerLog = testing::internal::GetCapturedStderr();
    if (row.mDropped) {
      EXPECT_NE(brokerLog.find("[1.1]: Dropping Peer " + hostile.mName.ToString()),
                std::string::npos)
          << brokerLog;
    } else {
      EXPECT_EQ(brokerLog.find("Dropping Peer " + hostile.mName.ToString()), std::string::npos)
          << brokerLog;
    }
    if (row.mWarning) {
      EXPECT_NE(brokerLog.find(row.mWarning), std::string::npos) << brokerLog;
    }
    // A dropped child can no longer be told to quit; it has to end by itself, also with code 0.
    if (!row.mDropped) (void)hostile.mPort.Send(Request(kQuit));
    EXPECT_EQ(Wait(hostile), 0u);
    // An invalid port makes TearDown skip the kQuit for this child.
    hostile.mPort = WaitedPort();
  }
  EXPECT_TRUE(Ping(honest, ++ping));
}

}  // namespace
}  // namespace halvane::ipc::test
