// The channel between this process and real children: the test child started with LaunchProcess
// and handed its pipe end, honest or hostile.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "ipc/duvurova/src/common/Channel.h"
#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/duvurova/src/common/tests/ChannelTestSupport.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"
#include "platform/win/winpal_handle_passing.h"

namespace IPC::test {
namespace {

// Puts a drive in front and turns the slashes round: "/tmp/out" becomes "C:\tmp\out". Each byte
// becomes one UTF-16 unit, so the path has to be ASCII.
std::u16string WindowsForm(const std::string& aHostPath) {
  std::u16string path = u"C:";
  for (char c : aHostPath) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return path;
}

// One child with the parent's end of its channel on the test's I/O thread.
struct ChildChannel {
  HANDLE mProcess = nullptr;
  int32_t mPid = 0;
  RefPtr<Channel> mChannel;
  // The channel is given this listener's address in Connect, so the listener must stay where it is
  // until the channel is closed.
  RecordingListener mListener;
};

// Starts children with Launch and ends them with Finish. A test may finish a child itself to check
// its exit code; TearDown finishes whatever is left, and a second Finish finds both the channel
// and the process null and does nothing.
class ChannelProcessTest : public ::testing::Test {
 public:
  void TearDown() override {
    for (auto& child : mChildren) Finish(*child);
  }

  // Launches the child in aMode and opens the parent's end (not yet connected when aConnect is
  // false).
  ChildChannel& Launch(const char* aMode, ChannelHandleMode aParentMode, bool aConnect = true) {
    mChildren.push_back(std::make_unique<ChildChannel>());
    ChildChannel& child = *mChildren.back();
    ChannelHandle server, client;
    EXPECT_TRUE(Channel::CreateRawPipe(&server, &client));
    base::LaunchOptions options;
    // An inherited handle has the same value in the child, which is why the plain number can be
    // passed on the command line below.
    options.mHandlesToInherit.push_back(client.get());
    std::u16string commandLine =
        u"\"" + WindowsForm(IPC_CHANNEL_TEST_CHILD) + u"\" -ipcHandle " +
        winpal::HostToUtf16(std::to_string(reinterpret_cast<uintptr_t>(client.get()))) +
        u" -parentPid " + winpal::HostToUtf16(std::to_string(GetCurrentProcessId())) + u" " +
        winpal::HostToUtf16(aMode);
    base::LaunchError error;
    EXPECT_TRUE(base::LaunchProcess(commandLine, options, &child.mProcess, &error))
        << error.mFunction << " " << error.mErrorCode;
    child.mPid = base::GetProcessIdOf(child.mProcess);
    // While this process kept a copy of the client end, the pipe would not break when the child
    // exits, and the tests that wait for an error would not get one.
    client.reset();  // the child has its own now
    // The channel is created, connected and closed on the I/O thread; Run returns when the work is
    // done, so the captured references stay valid.
    mIo.Run([&] {
      child.mChannel = Channel::Create(std::move(server), aParentMode, child.mPid);
      if (aConnect) {
        EXPECT_TRUE(child.mChannel->Connect(&child.mListener));
      }
    });
    return child;
  }

  // Closes the parent's end and waits for the child; its exit code.
  DWORD Finish(ChildChannel& aChild) {
    // The channel goes first, so that a child still reading from its pipe sees the end of it
    // instead of holding up the wait below.
    mIo.Run([&] {
      if (aChild.mChannel) aChild.mChannel->Close();
      aChild.mChannel = nullptr;
    });
    // Returned unchanged when the child was already finished, so that such a call cannot be taken
    // for an exit code of 0.
    DWORD code = 0xDEAD;
    if (aChild.mProcess) {
      EXPECT_EQ(WaitForSingleObject(aChild.mProcess, 30000), DWORD(WAIT_OBJECT_0));
      EXPECT_TRUE(GetExitCodeProcess(aChild.mProcess, &code));
      CloseHandle(aChild.mProcess);
      aChild.mProcess = nullptr;
    }
    return code;
  }

  IOThread mIo{"IPC I/O Parent"};
  // Held by pointer, so that the references Launch returned, and the listeners the channels point
  // to, survive the growth of the vector.
  std::vector<std::unique_ptr<ChildChannel>> mChildren;
};

// Covers empty messages up to 16 MiB through a real child. Launch leaves the channel unconnected
// so that one message can be queued before the hello.
TEST_F(ChannelProcessTest, MessagesOfEverySizeEchoBackInOrder) {
  ChildChannel& child = Launch("echo", ChannelHandleMode::kBroker, /* aConnect */ false);
  // Sent before Connect: they follow the hello.
  ASSERT_TRUE(child.mChannel->Send(PatternMessage(kEcho, 100, 1000)));
  mIo.Run([&] { ASSERT_TRUE(child.mChannel->Connect(&child.mListener)); });
  const uint32_t sizes[] = {0, 1, 47, 48, 4048, 4096, 4097, 65536, 1 << 20, 16 << 20};
  // Each message's seed is also its sequence number, so the ten sizes carry 1 to 10 and the early
  // message stands apart with 1000.
  uint32_t seed = 0;
  for (uint32_t size : sizes) ASSERT_TRUE(child.mChannel->Send(PatternMessage(kEcho, size, ++seed)));
  // Ten sizes and the message queued before Connect make eleven echoes.
  ASSERT_TRUE(child.mListener.WaitForMessages(std::size(sizes) + 1));
  EXPECT_EQ(child.mListener.ConnectedPid(), child.mPid);
  EXPECT_EQ(child.mListener.Take()->seqno(), 1000);
  // Starting over lets the loop rebuild each expected payload from the same size and seed instead
  // of keeping the sent messages.
  seed = 0;
  for (uint32_t size : sizes) {
    auto echoed = child.mListener.Take();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->seqno(), ++seed);
    EXPECT_EQ(PayloadOf(*echoed), PayloadOf(*PatternMessage(kEcho, size, seed))) << size;
  }
  // Asks the child to leave by itself, so that the exit code of 0 checked next comes from an
  // orderly end.
  ASSERT_TRUE(child.mChannel->Send(std::make_unique<Message>(kTestRouting, kQuit)));
  EXPECT_EQ(Finish(child), 0u);
  EXPECT_EQ(child.mListener.Errors() <= 1, true);  // the child's close may come first
}

// Sends a section and an event in one message. The child proves that both work by writing its
// answer into the section and then setting the event.
TEST_F(ChannelProcessTest, ASectionAndAnEventReachTheChild) {
  ChildChannel& child = Launch("echo", ChannelHandleMode::kBroker);
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536,
                                      nullptr);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(section && event);
  char* view = static_cast<char*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  strcpy(view, "the parent's bytes");
  auto message = std::make_unique<Message>(kTestRouting, kSharedMemory);
  // The message takes over the handles attached to it, so duplicates are attached and the
  // originals stay with the test for the wait and the cleanup.
  HANDLE sectionCopy = nullptr, eventCopy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), section, GetCurrentProcess(), &sectionCopy, 0,
                              FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &eventCopy, 0,
                              FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(message->AttachHandle(MessageHandle(sectionCopy)));
  ASSERT_TRUE(message->AttachHandle(MessageHandle(eventCopy)));
  ASSERT_TRUE(child.mChannel->Send(std::move(message)));
  // The event has to be waited for before the view is read, as nothing else orders the child's
  // write before the check.
  EXPECT_EQ(WaitForSingleObject(event, 30000), DWORD(WAIT_OBJECT_0));
  // The answer lies 1,024 bytes in, well clear of the 19 bytes that the parent's text takes up at
  // the start.
  EXPECT_STREQ(view + 1024, "child read: the parent's bytes");
  ASSERT_TRUE(child.mListener.WaitForMessages(1));
  EXPECT_EQ(child.mListener.Errors(), 0);
  UnmapViewOfFile(view);
  CloseHandle(section);
  CloseHandle(event);
}

// Tries both directions with a child of its own for each, because the refused handle costs the
// channel.
TEST_F(ChannelProcessTest, AProcessHandleIsRefusedEitherWay) {
  // Sending one to the child.
  ChildChannel& first = Launch("echo", ChannelHandleMode::kBroker);
  ASSERT_TRUE(first.mListener.WaitForConnect());
  auto message = std::make_unique<Message>(kTestRouting, kEcho);
  ASSERT_TRUE(message->AttachHandle(
      MessageHandle(OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId()))));
  // Capturing starts before Send, since the refusal may be logged during the call or later on the
  // I/O thread.
  testing::internal::CaptureStderr();
  (void)first.mChannel->Send(std::move(message));  // refused now or on the write path
  EXPECT_TRUE(first.mListener.WaitForError());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Cannot transfer disallowed handle type: Process"), std::string::npos) << log;
  EXPECT_NE(log.find("Cannot transfer disallowed handle type into child process"),
            std::string::npos)
      << log;
  EXPECT_EQ(Finish(first), 0u);

  // Receiving one from the child.
  ChildChannel& second = Launch("echo", ChannelHandleMode::kBroker);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(second.mChannel->Send(std::make_unique<Message>(kTestRouting, kSendProcess)));
  EXPECT_TRUE(second.mListener.WaitForError());
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Cannot accept disallowed handle type from child process"), std::string::npos)
      << log;
  // The error stands in for the message: nothing of it reaches the listener.
  EXPECT_EQ(second.mListener.Take(), nullptr);
}

// Each hostile child gives one channel error; the parent keeps running, another child keeps
// echoing, and no descriptor is left behind.
TEST_F(ChannelProcessTest, AHostilePeerCannotBreakTheReceiver) {
  // Each row is a misbehaviour of the child and the mode of the parent's end; "descriptors" runs
  // twice, against a channel that takes no handles and one that does.
  struct Row {
    const char* mMode;
    ChannelHandleMode mParentMode;
  } rows[] = {
      {"huge", ChannelHandleMode::kBroker},
      {"truncated-handles", ChannelHandleMode::kBroker},
      {"descriptors", ChannelHandleMode::kNoHandles},
      {"descriptors", ChannelHandleMode::kBroker},
      {"cut", ChannelHandleMode::kBroker},
      {"random", ChannelHandleMode::kBroker},
  };
  // Launched before the loop, so it stays the first element of mChildren and the pop_back in each
  // round removes only the hostile child.
  ChildChannel& honest = Launch("echo", ChannelHandleMode::kBroker);
  ASSERT_TRUE(honest.mListener.WaitForConnect());
  uint32_t seed = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mMode);
    // Counted with the honest child already connected, so its pipe and process are part of the
    // figure that must be reached again.
    const size_t before = winpal::OpenDescriptorCount();
    {
      testing::internal::CaptureStderr();
      ChildChannel& hostile = Launch(row.mMode, row.mParentMode);
      EXPECT_TRUE(hostile.mListener.WaitForError());
      EXPECT_EQ(hostile.mListener.Take(), nullptr);
      (void)testing::internal::GetCapturedStderr();
      EXPECT_EQ(Finish(hostile), 0u);
      // An empty task runs after the work queued before it, so a second error already on its way
      // would be counted by the next check.
      mIo.Run([] {});
      EXPECT_EQ(hostile.mListener.Errors(), 1);
    }
    // Finish has closed the channel and the process handle; dropping the entry as well comes
    // before the descriptors are counted.
    mChildren.pop_back();
    ASSERT_TRUE(honest.mChannel->Send(PatternMessage(kEcho, 256, ++seed)));
    ASSERT_TRUE(honest.mListener.WaitForMessages(1));
    EXPECT_EQ(honest.mListener.Take()->seqno(), seed);
    EXPECT_EQ(SettledDescriptorCount(before), before);
  }
  EXPECT_EQ(honest.mListener.Errors(), 0);
}

// Descriptors sent to a child's kNoHandles channel fail it with the receiving log, and the child
// closes every one of them.
TEST_F(ChannelProcessTest, ANoHandlesChildClosesWhatArrives) {
  char scratch[] = "/tmp/ipc-nohandles-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::string outPath = std::string(scratch) + "/out";
  HANDLE out = CreateFileW(WindowsForm(outPath).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  // The child's log and its "fds" line are read back from this file, so the child must be able to
  // inherit the handle.
  ASSERT_TRUE(SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  HANDLE oldOut = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE oldErr = GetStdHandle(STD_ERROR_HANDLE);
  // The child takes over the standard handles in force when it is launched, so they are switched
  // for the launch only.
  ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, out));
  ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, out));
  ChannelHandle server, client;
  ASSERT_TRUE(Channel::CreateRawPipe(&server, &client));
  base::LaunchOptions options;
  options.mHandlesToInherit.push_back(client.get());
  std::u16string commandLine =
      u"\"" + WindowsForm(IPC_CHANNEL_TEST_CHILD) + u"\" -ipcHandle " +
      winpal::HostToUtf16(std::to_string(reinterpret_cast<uintptr_t>(client.get()))) +
      u" -parentPid " + winpal::HostToUtf16(std::to_string(GetCurrentProcessId())) + u" nohandles";
  HANDLE process = nullptr;
  base::LaunchError error;
  bool launched = base::LaunchProcess(commandLine, options, &process, &error);
  // Restored before the launch result is checked; otherwise a failure would leave this process
  // writing to the scratch file.
  ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, oldOut));
  ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, oldErr));
  CloseHandle(out);
  ASSERT_TRUE(launched);
  client.reset();
  // This side writes raw: a hello and a count request; the child's hello and count come back.
  Message hello(Message::MSG_ROUTING_NONE, Channel::kHelloMessageType);
  MessageWriter writer(hello);
  ASSERT_TRUE(writer.WriteInt32(int32_t(GetCurrentProcessId())));
  std::string bytes = WireBytesOf(hello) + WireBytesOf(Message(kTestRouting, kCountFds));
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(server.get(), bytes.data(), DWORD(bytes.size()), &written, nullptr));
  std::string answer;
  // Both answers are a header with 4 bytes of payload. A pipe read may return less than that, so
  // reading goes on until the two are complete.
  while (answer.size() < 2 * (Message::kHeaderSize + 4)) {
    char buffer[256];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(server.get(), buffer, sizeof(buffer), &got, nullptr));
    answer.append(buffer, got);
  }
  uint32_t counted = 0;
  // Skips the hello's header and its 4 bytes, then the second header, which puts the count at
  // twice the header size plus 4.
  memcpy(&counted, answer.data() + 2 * Message::kHeaderSize + 4, sizeof(counted));
  // Then a message with descriptors beside it.
  bytes = WireBytesOf(*PatternMessage(kEcho, 8, 1));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The same event three times still makes three descriptors on the child's side, each of which it
  // has to close.
  HANDLE handles[] = {event, event, event};
  ASSERT_TRUE(winpal::WriteFileWithHandles(server.get(), bytes.data(), DWORD(bytes.size()), handles,
                                           3, &written, nullptr));
  ASSERT_EQ(WaitForSingleObject(process, 30000), DWORD(WAIT_OBJECT_0));
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  CloseHandle(process);
  CloseHandle(event);
  std::ifstream in(outPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(code, 0u) << text;
  EXPECT_NE(text.find("invalid message: "), std::string::npos) << text;
  EXPECT_NE(text.find(". channel is not configured to accept handles"), std::string::npos) << text;
  size_t at = text.find("fds ");
  ASSERT_NE(at, std::string::npos) << text;
  unsigned long after = 0;
  ASSERT_EQ(sscanf(text.c_str() + at, "fds %lu", &after), 1);
  // If the child counted 9 before the message it must print 8: one descriptor left behind would
  // give 9 and all three 11.
  EXPECT_EQ(after, counted - 1);  // only its pipe end went
  std::string remove = std::string("rm -rf ") + scratch;
  EXPECT_EQ(system(remove.c_str()), 0);
}

}  // namespace
}  // namespace IPC::test
