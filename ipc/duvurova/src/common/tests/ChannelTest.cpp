// The named-pipe channel between two I/O threads of one process, and against a raw peer that
// writes whatever a test wants onto the other pipe end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ipc/duvurova/src/common/Channel.h"
#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/duvurova/src/common/tests/ChannelTestSupport.h"
#include "ipc/glue/IPCMarkers.h"
#include "ipc/glue/IPCProfilerHooks.h"
#include "kelcom/diagnostics/Logging.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/win/kernel32.h"
#include "platform/win/winpal_handle_passing.h"

namespace IPC::test {
namespace {

class LoggingEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    halvane::LogModuleManager::Init(0, nullptr);
    // Synchronous logging puts each line on stderr before the call returns, which the tests that
    // capture stderr and search it depend on.
    halvane::LogModuleManager::SetIsSync(true);
    halvane::LogModuleManager::GetModule("duvurova")->SetLevel(halvane::LogLevel::Error);
  }
};
// Registered during static initialization, so it is in place before the tests run; gtest owns the
// object.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment());

// Two channels on two I/O threads over one pipe, or one channel and the raw client end.
class ChannelPairTest : public ::testing::Test {
 public:
  // Closes each channel on the I/O thread it was created on. Some tests also call this between
  // rounds; it leaves mRawClient set, so they must null it themselves or the handle would be
  // closed a second time.
  void TearDown() override {
    mIoA.Run([&] {
      if (mA) mA->Close();
      mA = nullptr;
    });
    mIoB.Run([&] {
      if (mB) mB->Close();
      mB = nullptr;
    });
    if (mRawClient) CloseHandle(mRawClient);
  }

  // Only creates the channels. Connecting is a separate step, so that a test can queue messages or
  // set a handler first.
  void MakePair(ChannelHandleMode aModeA, ChannelHandleMode aModeB) {
    ChannelHandle server, client;
    ASSERT_TRUE(Channel::CreateRawPipe(&server, &client));
    mIoA.Run([&] { mA = Channel::Create(std::move(server), aModeA, -1); });
    mIoB.Run([&] { mB = Channel::Create(std::move(client), aModeB, -1); });
    ASSERT_TRUE(mA && mB);
  }
  void ConnectBoth() {
    mIoA.Run([&] { EXPECT_TRUE(mA->Connect(&mListenerA)); });
    mIoB.Run([&] { EXPECT_TRUE(mB->Connect(&mListenerB)); });
  }
  // Channel A on the server end; the test writes to the client end itself.
  void MakeRaw(ChannelHandleMode aMode) {
    ChannelHandle server, client;
    ASSERT_TRUE(Channel::CreateRawPipe(&server, &client));
    // Ownership passes from the ChannelHandle to the fixture, and TearDown closes the raw handle.
    mRawClient = client.release();
    mIoA.Run([&] {
      mA = Channel::Create(std::move(server), aMode, -1);
      ASSERT_TRUE(mA->Connect(&mListenerA));
    });
  }
  // Everything goes out in one write with the handles beside it, so a test decides how the stream
  // is cut by how it calls this.
  void WriteRaw(const std::string& aBytes, std::vector<HANDLE> aHandles = {}) {
    DWORD written = 0;
    ASSERT_TRUE(winpal::WriteFileWithHandles(mRawClient, aBytes.data(), DWORD(aBytes.size()),
                                             aHandles.data(), DWORD(aHandles.size()), &written,
                                             nullptr));
  }
  // The opening frame a raw peer has to send: its process id as the payload of a hello that is
  // routed nowhere.
  static std::string Hello() {
    Message hello(Message::MSG_ROUTING_NONE, Channel::kHelloMessageType);
    MessageWriter writer(hello);
    EXPECT_TRUE(writer.WriteInt32(int32_t(GetCurrentProcessId())));
    return WireBytesOf(hello);
  }
  // A message announcing aCount handles whose footer holds aValues.
  static std::string WithFooter(uint32_t aCount, const std::vector<int32_t>& aValues) {
    Message message(kTestRouting, kEcho);
    message.WriteBytes(aValues.data(), uint32_t(aValues.size() * sizeof(int32_t)));
    // Set by hand, without attaching anything, so the announced count can disagree with the footer
    // and with the descriptors really sent.
    message.header()->num_handles = aCount;
    return WireBytesOf(message);
  }

  IOThread mIoA{"IPC I/O A"};
  IOThread mIoB{"IPC I/O B"};
  RefPtr<Channel> mA;
  RefPtr<Channel> mB;
  // The listeners are declared after the channels and so destroyed before them, which is why
  // TearDown must drop the channels first.
  RecordingListener mListenerA;
  RecordingListener mListenerB;
  HANDLE mRawClient = nullptr;
};

TEST_F(ChannelPairTest, HelloConnectsAndQueuedMessagesFollowItInOrder) {
  MakePair(ChannelHandleMode::kBrokered, ChannelHandleMode::kBrokered);
  // Sent before Connect: they wait behind the hello.
  ASSERT_TRUE(mA->Send(PatternMessage(kEcho, 10, 1)));
  ASSERT_TRUE(mA->Send(PatternMessage(kEcho, 5000, 2)));
  ConnectBoth();
  ASSERT_TRUE(mListenerB.WaitForMessages(2));
  EXPECT_EQ(mListenerB.ConnectedPid(), int32_t(GetCurrentProcessId()));
  EXPECT_EQ(mListenerB.Connects(), 1);
  // Seed 1 went with 10 bytes and seed 2 with 5,000, so a swap would show in both the sequence
  // number and the payload.
  for (uint32_t seed : {1u, 2u}) {
    auto message = mListenerB.Take();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->seqno(), seed);
    EXPECT_EQ(PayloadOf(*message), PayloadOf(*PatternMessage(kEcho, seed == 1 ? 10 : 5000, seed)));
  }
  EXPECT_EQ(mListenerA.Errors() + mListenerB.Errors(), 0);
}

TEST_F(ChannelPairTest, MessagesOfEverySizeRoundTripInOrder) {
  MakePair(ChannelHandleMode::kBrokered, ChannelHandleMode::kBrokered);
  // Set before ConnectBoth, so the handler is in place before B's I/O thread can deliver anything.
  mListenerB.mOnMessage = [&](Message& aMessage) {
    // Send takes ownership of what it is given while the handler has only a reference, hence the
    // copy.
    EXPECT_TRUE(mB->Send(CopyOf(aMessage)));
    return true;
  };
  ConnectBoth();
  const uint32_t sizes[] = {0, 1, 47, 48, 4048, 4096, 4097, 65536, 1 << 20, 16 << 20};
  uint32_t seed = 0;
  // All ten are sent without waiting for an echo, so the large ones queue up and the order is
  // really put to the test.
  for (uint32_t size : sizes) ASSERT_TRUE(mA->Send(PatternMessage(kEcho, size, ++seed)));
  ASSERT_TRUE(mListenerA.WaitForMessages(std::size(sizes)));
  seed = 0;
  for (uint32_t size : sizes) {
    auto echoed = mListenerA.Take();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->seqno(), ++seed);
    EXPECT_EQ(PayloadOf(*echoed), PayloadOf(*PatternMessage(kEcho, size, seed))) << size;
  }
}

TEST_F(ChannelPairTest, AStreamWrittenByteByByteIsAssembledOnce) {
  MakeRaw(ChannelHandleMode::kBrokered);
  std::string bytes = Hello() + WireBytesOf(*PatternMessage(kEcho, 300, 7));
  // One write per byte makes the header, the payload and the border between the two frames all
  // arrive in pieces.
  for (char c : bytes) WriteRaw(std::string(1, c));
  ASSERT_TRUE(mListenerA.WaitForMessages(1));
  EXPECT_EQ(mListenerA.Connects(), 1);
  auto message = mListenerA.Take();
  EXPECT_EQ(PayloadOf(*message), PayloadOf(*PatternMessage(kEcho, 300, 7)));
  // Nothing further arrives from those bytes.
  WriteRaw(WireBytesOf(*PatternMessage(kEcho, 4, 8)));
  ASSERT_TRUE(mListenerA.WaitForMessages(1));
  // Had the first frame been delivered twice, its second copy with number 7 would come out here
  // instead of 8.
  EXPECT_EQ(mListenerA.Take()->seqno(), 8);
  EXPECT_EQ(mListenerA.Errors(), 0);
}

TEST_F(ChannelPairTest, DeliveryStopsWhenAListenerClosesTheChannel) {
  MakeRaw(ChannelHandleMode::kBrokered);
  int delivered = 0;
  mListenerA.mOnMessage = [&](Message&) {
    // Closes the channel from inside its own delivery, with frames 3 to 5 still unread in the same
    // stretch of bytes.
    if (++delivered == 2) mA->Close();
    // Returning false leaves the messages to be fetched with Take below.
    return false;
  };
  std::string bytes = Hello();
  for (uint32_t seed = 1; seed <= 5; ++seed) bytes += WireBytesOf(*PatternMessage(kEcho, 8, seed));
  WriteRaw(bytes);
  ASSERT_TRUE(mListenerA.WaitForMessages(2));
  mIoA.Run([] {});  // whatever the read held has been processed
  EXPECT_EQ(delivered, 2);
  EXPECT_EQ(mListenerA.Take()->seqno(), 1);
  EXPECT_EQ(mListenerA.Take()->seqno(), 2);
  EXPECT_EQ(mListenerA.Errors(), 0);
}

TEST_F(ChannelPairTest, CloseWaitsForThePendingReadAndSendAfterCloseFails) {
  MakeRaw(ChannelHandleMode::kBrokered);
  mIoA.Run([&] {
    mA->Close();
    // The read's completion was taken: nothing but this test holds the channel.
    EXPECT_EQ(mA->AddRef(), 2u);
    EXPECT_EQ(mA->Release(), 1u);
    // Closing twice is allowed and must not report an error either.
    mA->Close();
  });
  EXPECT_FALSE(mA->Send(PatternMessage(kEcho, 8, 1)));
  EXPECT_EQ(mListenerA.Errors(), 0);
}

TEST_F(ChannelPairTest, NullAndPseudoHandleValuesInAFooterFailTheMessage) {
  // Thirteen values from -12 to 0, each on a fresh channel because the failure ends the one it
  // arrives on.
  for (int32_t value = -12; value <= 0; ++value) {
    SCOPED_TRACE(value);
    MakeRaw(ChannelHandleMode::kBrokered);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    testing::internal::CaptureStderr();
    // Count, footer and descriptor agree with one another here, so only the handle value itself
    // can be the cause of the failure.
    WriteRaw(Hello() + WithFooter(1, {value}), {event});
    EXPECT_TRUE(mListenerA.WaitForError());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Attempt to accept invalid or null handle from process"), std::string::npos)
        << log;
    EXPECT_EQ(mListenerA.Take(), nullptr);
    CloseHandle(event);
    TearDown();
    mListenerA.Reset();
    mRawClient = nullptr;
  }
}

TEST_F(ChannelPairTest, MismatchedDescriptorsFailAndAreClosed) {
  // mAnnounced goes into the header and mAttached is the number of descriptors sent along; mLog is
  // the text the failure must leave.
  struct Row {
    const char* mName;
    ChannelHandleMode mMode;
    uint32_t mAnnounced;
    int mAttached;
    const char* mLog;
  } rows[] = {
      {"descriptors without a count", ChannelHandleMode::kBrokered, 0, 2,
       "failed to read handle payload from message"},
      {"a count without descriptors", ChannelHandleMode::kBrokered, 3, 0,
       "failed to read handle payload from message"},
      {"fewer descriptors than counted", ChannelHandleMode::kBrokered, 3, 2,
       "failed to read handle payload from message"},
      {"a count larger than the payload", ChannelHandleMode::kBrokered, 1000, 1,
       "failed to read handle payload from message"},
      {"descriptors on a no-handles channel", ChannelHandleMode::kNoHandles, 0, 2,
       "channel is not configured to accept handles"},
  };
  // The layer's I/O thread, with its descriptor, starts with the first read that waits.
  MakeRaw(ChannelHandleMode::kBrokered);
  // The channel made just before is thrown away: it only gets that thread started ahead of the
  // first count.
  TearDown();
  mRawClient = nullptr;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    const size_t before = winpal::OpenDescriptorCount();
    MakeRaw(row.mMode);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> attached(row.mAttached, event);
    testing::internal::CaptureStderr();
    // The footer has three values, 12 bytes, in every row; a count of 1,000 would need 4,000
    // bytes, and a count of 3 fits but lacks its descriptors.
    WriteRaw(Hello() + WithFooter(row.mAnnounced, {0x104, 0x108, 0x10C}), attached);
    EXPECT_TRUE(mListenerA.WaitForError());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(row.mLog), std::string::npos) << log;
    EXPECT_EQ(mListenerA.Take(), nullptr);
    CloseHandle(event);
    TearDown();
    mListenerA.Reset();
    mRawClient = nullptr;
    // Compared after TearDown and after closing the event, so a received descriptor that stayed
    // open would show as a surplus.
    EXPECT_EQ(SettledDescriptorCount(before), before);
  }
}

TEST_F(ChannelPairTest, HandlesTravelAndTheTypeRestrictionHolds) {
  MakePair(ChannelHandleMode::kBroker, ChannelHandleMode::kBrokered);
  ConnectBoth();
  ASSERT_TRUE(mListenerA.WaitForConnect());
  // An event goes through; B sees its own new handle of the same event.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto message = PatternMessage(kEcho, 16, 1);
  ASSERT_TRUE(message->AttachHandle(MessageHandle(event)));
  HANDLE copy = nullptr;
  // The message owns the event from here on and takes it along, so the test keeps a duplicate
  // through which it can watch the same event.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(mA->Send(std::move(message)));
  ASSERT_TRUE(mListenerB.WaitForMessages(1));
  auto received = mListenerB.Take();
  ASSERT_EQ(received->NumHandles(), 1u);
  // The pattern, then the handle's index that AttachHandle wrote.
  EXPECT_EQ(PayloadOf(*received), PayloadOf(*PatternMessage(kEcho, 16, 1)) + std::string(4, '\0'));
  bqTArray<MessageHandle> handles = received->TakeHandles();
  // Setting the received handle signals the duplicate only if both refer to one event object,
  // which rules out a fresh event on B's side.
  ASSERT_TRUE(SetEvent(handles[0].get()));
  EXPECT_EQ(WaitForSingleObject(copy, 0), DWORD(WAIT_OBJECT_0));
  CloseHandle(copy);

  // A process handle is refused on sending, with both logs, and the channel fails.
  auto refused = PatternMessage(kEcho, 16, 2);
  ASSERT_TRUE(refused->AttachHandle(MessageHandle(OpenProcess(SYNCHRONIZE, FALSE,
                                                              GetCurrentProcessId()))));
  testing::internal::CaptureStderr();
  // Refused now, or behind a write still completing.
  (void)mA->Send(std::move(refused));
  EXPECT_TRUE(mListenerA.WaitForError());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Cannot transfer disallowed handle type: Process"), std::string::npos) << log;
  EXPECT_NE(log.find("Cannot transfer disallowed handle type into child process"),
            std::string::npos)
      << log;
}

TEST(ChannelHandleTypes, TheRestrictionFollowsThePreference) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId());
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Channel::IsAllowedHandleType(process));
  EXPECT_TRUE(Channel::IsAllowedHandleType(event));
  // The preference is global to the process, so it is switched back on right after the one check
  // that needs it off.
  StaticPrefMirrors::gStaticMirror_dom_ipc_handle_type_restrictions_enabled = 0;
  EXPECT_TRUE(Channel::IsAllowedHandleType(process));
  StaticPrefMirrors::gStaticMirror_dom_ipc_handle_type_restrictions_enabled = 1;
  // A null handle has no type to query, so it is refused with a log line of its own.
  EXPECT_FALSE(Channel::IsAllowedHandleType(nullptr));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Failed to query ObjectTypeInformation"), std::string::npos) << log;
  CloseHandle(process);
  CloseHandle(event);
}

TEST_F(ChannelPairTest, ANoHandlesChannelRefusesToSendAHandle) {
  MakePair(ChannelHandleMode::kNoHandles, ChannelHandleMode::kNoHandles);
  ConnectBoth();
  auto message = PatternMessage(kEcho, 4, 1);
  // The message becomes the event's only owner, so the test has no handle to close.
  ASSERT_TRUE(message->AttachHandle(MessageHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr))));
  testing::internal::CaptureStderr();
  // The write path may run now or behind the hello's write.
  (void)mA->Send(std::move(message));
  EXPECT_TRUE(mListenerA.WaitForError());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("cannot send message: "), std::string::npos) << log;
  EXPECT_NE(log.find(". channel is not configured to accept handles"), std::string::npos) << log;
}

TEST_F(ChannelPairTest, SendsFromManyThreadsWhileTheIOThreadReadsAndCloses) {
  MakePair(ChannelHandleMode::kBrokered, ChannelHandleMode::kBrokered);
  // Counted on B's I/O thread and read by the test's thread while messages are still coming in.
  std::atomic<int> received{0};
  mListenerB.mOnMessage = [&](Message&) {
    ++received;
    return true;
  };
  ConnectBoth();
  constexpr int kThreads = 4;
  constexpr int kMessages = 300;
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) {
        // The sizes go round 64, 3,064 and 6,064 bytes. With 300 messages a thread, t * 1000 + i
        // stays unique: thread 2 sends 2000 to 2299.
        if (!mA->Send(PatternMessage(kEcho, 64 + (i % 3) * 3000, uint32_t(t * 1000 + i)))) {
          ++refused;
        }
      }
    });
  }
  // Close A part way through, on its I/O thread.
  while (received.load() < 100) std::this_thread::yield();
  // The threshold of 100 makes sure that traffic is flowing, so the close meets sends in progress.
  mIoA.Run([&] { mA->Close(); });
  for (std::thread& sender : senders) sender.join();
  // At most 1,200 in total. Messages accepted but not delivered before the close count as neither,
  // so the sum may be lower but not higher.
  EXPECT_LT(received.load() + refused.load(), kThreads * kMessages + 1);
  EXPECT_FALSE(mA->Send(PatternMessage(kEcho, 4, 1)));
}

TEST_F(ChannelPairTest, TransfersLeaveIPCMarkers) {
  RecordingMarkerSink sink;
  MakePair(ChannelHandleMode::kBrokered, ChannelHandleMode::kBrokered);
  ConnectBoth();
  // With both hellos through, the message sent next is the only traffic left to be recorded.
  ASSERT_TRUE(mListenerB.WaitForConnect());
  ASSERT_TRUE(mListenerA.WaitForConnect());
  ASSERT_TRUE(mA->Send(PatternMessage(kEcho, 32, 9)));
  ASSERT_TRUE(mListenerB.WaitForMessages(1));
  // The sender's end of transfer is recorded when its I/O thread learns that the write completed,
  // which may come after the receiver has the message.
  ASSERT_TRUE(sink.WaitForEntries(3));
  // An empty task on each I/O thread lets work queued there finish, so a surplus entry would be
  // seen by the comparison.
  mIoA.Run([] {});
  mIoB.Run([] {});
  std::vector<std::string> phases;
  for (const auto& entry : sink.Entries()) {
    EXPECT_STREQ(entry.mName, "IPC");
    EXPECT_EQ(entry.mCategoryPair, kIpcMarkerCategoryPair);
    std::string json = StreamIpcMarkerPayload(entry.mPayload.data(), entry.mPayload.size());
    EXPECT_NE(json.find("\"side\":\"unknown\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"messageSeqno\":9"), std::string::npos) << json;
    size_t at = json.find("\"direction\":");
    size_t phase = json.find("\"phase\":");
    // Cuts each field out up to its comma and joins the two, as in "direction":"sending"
    // "phase":"transferEnd".
    phases.push_back(json.substr(at, json.find(',', at) - at) + " " +
                     json.substr(phase, json.find(',', phase) - phase));
  }
  // The hellos are routed nowhere and leave none.
  std::sort(phases.begin(), phases.end());
  EXPECT_EQ(phases, (std::vector<std::string>{
                        "\"direction\":\"receiving\" \"phase\":\"transferEnd\"",
                        "\"direction\":\"sending\" \"phase\":\"transferEnd\"",
                        "\"direction\":\"sending\" \"phase\":\"transferStart\"",
                    }));
}

}  // namespace
}  // namespace IPC::test
