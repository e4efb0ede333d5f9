// The message channel between real processes: this process is the broker with its channel on the
// main thread, and the channel test child binds the other end on its own main thread.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/MessageChannel.h"
#include "ipc/glue/tests/MessageChannelTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"

namespace halvane::ipc::test {
namespace {

// Drives a MessageChannel against a child process that Launch starts. Launch invites the child on
// the I/O thread, passes it the client pipe handle on the command line and opens the parent's
// channel on the port that comes back. The tests then send order messages such as kChildEcho or
// kChildHostile, and read what the child did from its TestListener. Messages are dispatched as the
// main thread runs events, so the waits spin the event loop. Quit ends a well-behaved child, and
// TearDown closes and waits for the rest before the I/O thread stops.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
// Google Test takes ownership of the environment. The initializer runs before main, so the log
// modules are set up before the first test; the variable itself is not read again.
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

using MessagePtr = std::unique_ptr<IPC::Message>;
constexpr uint32_t kSyncFlags = IPC::Message::SYNC_BIT;

// Turns "/tmp/x" into "C:\tmp\x". The drive is put straight in front, so the path must be
// absolute, and each char becomes one UTF-16 unit, so it must be ASCII.
std::u16string WindowsForm(const std::string& aHostPath) {
  std::u16string path = u"C:";
  for (char c : aHostPath) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return path;
}

// A file that cannot be opened gives an empty string, so a missing log shows up in the caller's
// comparison.
std::string ReadFileText(const std::string& aPath) {
  std::ifstream in(aPath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Blocks until aFunction has run on the I/O thread, which is why callers may capture their locals
// by reference. It must not be called on the I/O thread, which would then wait for itself.
void RunOnIoThread(std::function<void()> aFunction) {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  (void)IpcIoThread::Get()->GetEventTarget()->Dispatch(
      NewRunnableFunction("test",
                          [&] {
                            aFunction();
                            std::lock_guard<std::mutex> guard(lock);
                            finished = true;
                            // Notified with the lock held: the waiter cannot return and destroy
                            // these stack objects before notify_one has been called.
                            done.notify_one();
                          }),
      bqIEventTarget::DISPATCH_NORMAL);
  std::unique_lock<std::mutex> guard(lock);
  // The predicate covers a function that finished before this wait began.
  done.wait(guard, [&] { return finished; });
}

// The channel keeps a pointer to mListener, so mChannel is declared after it and is destroyed
// first.
struct Child {
  HANDLE mProcess = nullptr;
  int32_t mPid = 0;
  RefPtr<PeerChannel> mPeer;
  std::string mLogPath;
  std::string mStderrPath;
  TestListener mListener;
  std::unique_ptr<MessageChannel> mChannel;
};

class ChannelProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    StartIpcIoThreadParent();
    ASSERT_NE(IpcIoThread::Get(), nullptr);
  }
  // Channels are closed while the I/O thread still runs. After Quit the process handle is already
  // null, so Wait returns at once for that child.
  void TearDown() override {
    for (auto& child : mChildren) {
      if (child->mChannel) {
        child->mChannel->Close();
        child->mChannel = nullptr;
      }
      Wait(*child);
    }
    mChildren.clear();
    StopIpcIoThreadParent();
    bqThreadManager& manager = bqThreadManager::get();
    // There is no main thread object to shut down if Init failed in SetUp.
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    manager.ResetForTesting();
    detail::UnmarkCurrentThreadAsMain();
  }

  // Starts a child and returns it with the parent's channel open. aMode becomes the last argument
  // of its command line, and aLog selects the log modules the child writes to its own file.
  Child& Launch(const char* aMode = "", const char16_t* aLog = u"ipc:4") {
    mChildren.push_back(std::make_unique<Child>());
    Child& child = *mChildren.back();
    IPC::ChannelHandle client;
    OwnedPort port;
    bool invited = false;
    RefPtr<NodeController> controller = NodeController::GetSingleton();
    RunOnIoThread([&] { invited = controller->InviteChild({}, &client, &port, &child.mPeer); });
    EXPECT_TRUE(invited);
    // The pid and the child's index keep runs and siblings apart: the second child of process 812
    // gets "channel-child-812-2".
    std::string base = testing::TempDir() + "channel-child-" + std::to_string(getpid()) + "-" +
                       std::to_string(mChildren.size());
    child.mLogPath = base;
    child.mStderrPath = base + ".stderr";
    // A log left by an earlier process with the same pid would otherwise be taken for this
    // child's.
    remove((base + ".hlv_log").c_str());
    base::LaunchOptions options;
    // The command line carries the handle as a decimal number, 0x1A4 as "420". It means something
    // in the child because an inherited handle keeps its value.
    options.mHandlesToInherit.push_back(client.get());
    options.mEnvironment[u"HLV_LOG"] = aLog;
    options.mEnvironment[u"HLV_LOG_FILE"] = winpal::HostToUtf16(child.mLogPath);
    std::u16string commandLine =
        u"\"" + WindowsForm(IPC_CHANNEL_TEST_CHILD) + u"\" -ipcHandle " +
        winpal::HostToUtf16(std::to_string(reinterpret_cast<uintptr_t>(client.get()))) +
        u" -parentPid " + winpal::HostToUtf16(std::to_string(GetCurrentProcessId())) +
        u" -stderr \"" + winpal::HostToUtf16(child.mStderrPath) + u"\" " +
        winpal::HostToUtf16(aMode);
    base::LaunchError error;
    EXPECT_TRUE(base::LaunchProcess(commandLine, options, &child.mProcess, &error))
        << error.mFunction << " " << error.mErrorCode;
    child.mPid = base::GetProcessIdOf(child.mProcess);
    // The child has its own copy now. While the parent held this one, the pipe would not break
    // when the child died.
    client.reset();
    // The pid exists only after the launch, and it is filled in before Open lets messages arrive.
    child.mPeer->SetOtherPid(child.mPid);
    child.mListener.mOtherPid = child.mPid;
    child.mChannel = std::make_unique<MessageChannel>("PChannelTest", &child.mListener);
    EXPECT_TRUE(child.mChannel->Open(std::move(port), ParentSide, bqID{}));
    return child;
  }

  // Waits up to 60 seconds and closes the handle. A second call finds it null and returns 0xDEAD,
  // which no caller can mistake for a clean exit of 0.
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

  static void Spin(const std::function<bool()>& aUntil) {
    ASSERT_TRUE(SpinEventLoopUntil("test", aUntil));
  }

  // The words of the next kChildReport the child sends, running events until it comes.
  static uint64_t NextReport(Child& aChild) {
    // Index of the first message not yet looked at. Other types stay in mReceived for the test:
    // with two echoes and then a report, the report is erased at index 2 and the echoes remain.
    size_t seen = 0;
    for (;;) {
      for (; seen < aChild.mListener.mReceived.size(); ++seen) {
        if (aChild.mListener.mReceived[seen].mType == kChildReport) {
          uint64_t word = aChild.mListener.mReceived[seen].mWord;
          aChild.mListener.mReceived.erase(aChild.mListener.mReceived.begin() + seen);
          return word;
        }
      }
      if (!SpinEventLoopUntil("report", [&] { return aChild.mListener.mReceived.size() > seen; })) {
        // Spinning failed; this value matches none of the words the tests expect.
        return ~uint64_t(0);
      }
    }
  }

  // The child's departure may be seen as a close or as an error, and either will do. The exit code
  // then has to be 0.
  void Quit(Child& aChild) {
    EXPECT_TRUE(aChild.mChannel->Send(Make(kChildQuit)));
    Spin([&] { return aChild.mListener.mClosed + aChild.mListener.mErrored > 0; });
    aChild.mChannel->Close();
    EXPECT_EQ(Wait(aChild), 0u);
  }

  // Held by pointer so that the reference Launch returned stays valid when a second Launch grows
  // the vector.
  std::vector<std::unique_ptr<Child>> mChildren;
};

TEST_F(ChannelProcessTest, AsynchronousMessagesBothWaysKeepTheirOrder) {
  Child& child = Launch();
  const uint64_t kCount = 300;
  ASSERT_TRUE(child.mChannel->Send(Make(kChildEcho, {kCount})));
  for (uint64_t i = 0; i < kCount; ++i) ASSERT_TRUE(child.mChannel->Send(Make(kAsync, {i})));
  ASSERT_TRUE(child.mChannel->Send(Make(kChildReport)));
  // The report was sent last and order is kept, so all 300 echoes have been received once it is
  // here.
  EXPECT_EQ(NextReport(child), kCount);
  std::vector<uint64_t> echoed;
  for (auto& received : child.mListener.mReceived) {
    if (received.mType == kAsync) echoed.push_back(received.mWord);
  }
  ASSERT_EQ(echoed.size(), kCount);
  for (uint64_t i = 0; i < kCount; ++i) EXPECT_EQ(echoed[i], i);
  // The channel reads from the port's status whether its peer is remote when a message arrives;
  // the port may learn it only after the last of these came through, so more may be needed.
  for (int i = 0; i < 20 && !child.mChannel->IsCrossProcess(); ++i) {
    ASSERT_TRUE(child.mChannel->Send(Make(kChildReport)));
    EXPECT_EQ(NextReport(child), kCount);
  }
  EXPECT_TRUE(child.mChannel->IsCrossProcess());
  EXPECT_EQ(OpenChannelCounts::Get("PChannelTest").mOpen, 1u);
  Quit(child);
  EXPECT_EQ(OpenChannelCounts::Get("PChannelTest").mOpen, 0u);
  EXPECT_EQ(OpenChannelCounts::Get("PChannelTest").mPeak, 1u);
}

TEST_F(ChannelProcessTest, SynchronousMessagesInEachDirection) {
  Child& child = Launch();
  MessagePtr reply;
  // The child doubles the word, 8 to 16. The parent numbers upwards from 1; the child's own call
  // below is numbered -1, as its log shows.
  ASSERT_TRUE(child.mChannel->Send(Make(kSync, {8}, 1 | kSyncFlags), &reply));
  EXPECT_EQ(reply->type(), uint32_t(kSyncReply));
  EXPECT_EQ(FirstWord(*reply), 16u);
  EXPECT_EQ(reply->seqno(), 1);
  ASSERT_TRUE(child.mChannel->Send(Make(kChildCallParent, {0})));
  EXPECT_EQ(NextReport(child), 42u);
  Quit(child);
  // Read after Quit, when the child has exited and its log is complete.
  std::string log = ReadFileText(child.mLogPath + ".hlv_log");
  EXPECT_NE(log.find("Send seqno=-1, xid=-1"), std::string::npos) << log;
  EXPECT_NE(log.find("Got reply: seqno=-1, xid=-1, msgName=<unknown IPC msg name>, latency="), std::string::npos);
}

// The child's synchronous message of level aChildLevel meets the parent's of level 2: the child
// dispatches the parent's message during its wait, the parent defers the child's until its own
// send is answered.
void Race(ChannelProcessTest* aTest, Child& aChild, uint32_t aChildLevel) {
  (void)aTest;
  // Sent before the synchronous message, so the child knows it has to race by the time that one
  // reaches it.
  ASSERT_TRUE(aChild.mChannel->Send(Make(kChildRaceNested, {aChildLevel})));
  MessagePtr reply;
  ASSERT_TRUE(aChild.mChannel->Send(Make(kSync, {5}, IPC::Message::NESTED_INSIDE_SYNC | kSyncFlags),
                                    &reply));
  EXPECT_EQ(FirstWord(*reply), 10u);
  EXPECT_EQ(aChild.mListener.mReceived.size(), 0u);  // deferred until now
}

TEST_F(ChannelProcessTest, NotNestedAgainstNestedInsideSyncResolves) {
  Child& child = Launch();
  Race(this, child, IPC::Message::NOT_NESTED);
  // The child reports once its deferred call has been answered, which happens while NextReport
  // runs events.
  EXPECT_EQ(NextReport(child), 42u);
  Quit(child);
}

TEST_F(ChannelProcessTest, BothNestedInsideSyncResolves) {
  Child& child = Launch();
  Race(this, child, IPC::Message::NESTED_INSIDE_SYNC);
  EXPECT_EQ(NextReport(child), 42u);
  Quit(child);
}

TEST_F(ChannelProcessTest, AnAbortOnErrorChildExitsWhenItsParentGoes) {
  Child& child = Launch("abort");
  // A first answer shows the child is bound; then the parent's end of the pipe goes away, as
  // when the parent is killed.
  ASSERT_TRUE(child.mChannel->Send(Make(kChildReport)));
  EXPECT_EQ(NextReport(child), 0u);
  // The controller is told of the broken peer on the I/O thread, by the name it gave the child's
  // peer.
  RunOnIoThread(
      [&] { NodeController::GetSingleton()->OnPeerChannelError(child.mPeer->GetName()); });
  EXPECT_EQ(Wait(child), 0u);
  EXPECT_EQ(ReadFileText(child.mStderrPath), "Exiting due to channel error.\n");
  Spin([&] { return child.mListener.mErrored == 1; });
}

struct ChildHostileRow {
  const char* mName;
  uint32_t mCase;
  bool mThenSyncSend;  // the case answers the parent's next synchronous message
};
// The number goes to the child as the word of kChildHostile and also names the test, "Case9" for
// 9, so it must be unique.
const ChildHostileRow kChildHostileRows[] = {
    {"unsolicited synchronous reply", 1, false},
    {"reply with a wrong sequence number", 2, true},
    {"reply with a wrong transaction id", 3, true},
    {"reply with a wrong type", 4, true},
    {"reply with wrong flags", 5, true},
    {"asynchronous message at nesting level 0", 6, false},
    {"asynchronous message at nesting level 2", 7, false},
    {"compression on a nested message", 8, false},
    {"cancel of a transaction that is not the innermost", 9, true},
    {"IMPENDING_SHUTDOWN sent by the child", 11, false},
};

class ChildHostileTest : public ChannelProcessTest,
                         public ::testing::WithParamInterface<ChildHostileRow> {};

TEST_P(ChildHostileTest, EndsOnlyItsOwnChannelAndItsChild) {
  const ChildHostileRow& row = GetParam();
  Child& honest = Launch("", u"");
  Child& hostile = Launch("", u"");
  ASSERT_TRUE(hostile.mChannel->Send(Make(kChildHostile, {row.mCase})));
  if (row.mThenSyncSend) {
    MessagePtr reply;
    // The child answers this request wrongly, so the send fails instead of returning the reply.
    EXPECT_FALSE(hostile.mChannel->Send(Make(kSync, {1}, 1 | kSyncFlags), &reply));
  }
  Spin([&] { return hostile.mListener.mErrored == 1; });
  EXPECT_NE(hostile.mChannel->PeerProtocolError().find("Protocol error"), std::string::npos);
  EXPECT_EQ(hostile.mListener.mClosed, 0);
  EXPECT_NE(Wait(hostile), 0u);  // ended by the parent
  EXPECT_FALSE(AppShutdown::IsShutdownUnderway());
  MessagePtr reply;
  // The second child is unaffected and still doubles 4 to 8.
  ASSERT_TRUE(honest.mChannel->Send(Make(kSync, {4}, 1 | kSyncFlags), &reply));
  EXPECT_EQ(FirstWord(*reply), 8u);
  Quit(honest);
  hostile.mChannel->Close();
  hostile.mChannel = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildHostileTest, ::testing::ValuesIn(kChildHostileRows),
                         [](const ::testing::TestParamInfo<ChildHostileRow>& aInfo) {
                           return "Case" + std::to_string(aInfo.param.mCase);
                         });

}  // namespace
}  // namespace halvane::ipc::test
