// Listener, connector and channel: pairs, names in use, bounded waits, broken pipes and short
// reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/win/bcryptprimitives.h"
#include "toolkit/mayday/crash_helper_common/CrashHelperPipes.h"

namespace crash_helper {
namespace {

// The random 64-bit number keeps tests and parallel runs apart, which matters because
// IPCListener::Create refuses a name that already exists.
std::string UniqueName(const char* aWhat) {
  uint64_t number = 0;
  (void)ProcessPrng(reinterpret_cast<PBYTE>(&number), sizeof(number));  // never fails
  return std::string("\\\\.\\pipe\\ostrel-test-") + aWhat + "." + std::to_string(number);
}

// Uses strlen, so the terminating NUL is left out and "hello" is 5 bytes.
std::vector<uint8_t> Bytes(const char* aText) { return {aText, aText + strlen(aText)}; }

// Sends a raw message from client to server, then a complete reply from server to client, all on
// one thread; small writes wait in the pipe until they are read. The calls return an optional
// error, so ASSERT_FALSE means that they succeeded.
TEST(CrashHelperPipes, ChannelCarriesMessagesBothWays) {
  std::string error;
  auto channel = IPCChannel::Create(UniqueName("pair"), &error);
  ASSERT_TRUE(channel) << error;
  ASSERT_FALSE(channel->mClient.Send(Bytes("hello")));
  std::vector<uint8_t> got;
  ASSERT_FALSE(channel->mServer.Receive(5, got));
  EXPECT_EQ(got, Bytes("hello"));

  std::vector<uint8_t> reply = EncodeTransferMinidumpReplyPayload(u"C:\\a.dmp", "");
  EncodedMessage message;
  // The reply is put together by hand because the encoder returns only its payload. The header
  // gets the kind and then the payload's length, lowest byte first: 32 here, for 16 count bytes
  // and 8 path units.
  message.mHeader[0] = uint8_t(MessageKind::TransferMinidumpReply);
  for (int i = 0; i < 8; ++i) message.mHeader[1 + i] = uint8_t(reply.size() >> (8 * i));
  // The slots must be zero, since ReceiveMessage refuses a reply with a value in either one.
  message.mBody.assign(kBodyPrefixSize, 0);
  message.mBody.insert(message.mBody.end(), reply.begin(), reply.end());
  ASSERT_FALSE(channel->mServer.SendMessage(message));
  std::vector<uint8_t> payload;
  ASSERT_FALSE(channel->mClient.ReceiveMessage(MessageKind::TransferMinidumpReply, payload));
  EXPECT_EQ(payload, reply);
}

// Most cases share one channel, so each has to leave the pipe drained for the next; a leftover
// message would be read by the wrong case.
TEST(CrashHelperPipes, Failures) {
  std::string error;
  auto channel = IPCChannel::Create(UniqueName("failures"), &error);
  ASSERT_TRUE(channel) << error;

  // A name that exists cannot get a first instance.
  std::string name = UniqueName("taken");
  // IOError is a starting value that differs from the expected kind, so the check below shows that
  // Create wrote the error.
  PlatformError platform{PlatformError::Kind::IOError};
  auto first = IPCListener::Create(name, &platform);
  ASSERT_TRUE(first);
  EXPECT_FALSE(IPCListener::Create(name, &platform));
  EXPECT_EQ(platform.mKind, PlatformError::Kind::CreatePipeFailure);
  // 5 is ERROR_ACCESS_DENIED, the answer to a first-instance request for an existing name.
  EXPECT_EQ(platform.mCode, 5u);

  // A receive with nothing sent ends after the bounded wait, and the pipe stays usable.
  std::vector<uint8_t> got;
  auto timeout = channel->mClient.Receive(4, got);
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->mKind, PlatformError::Kind::IOError);
  // 258 is WAIT_TIMEOUT, which Receive passes on as the code of an IOError.
  EXPECT_EQ(timeout->mCode, 258u);
  ASSERT_FALSE(channel->mServer.Send(Bytes("late")));
  EXPECT_FALSE(channel->mClient.Receive(4, got));

  // A shorter message than asked for.
  ASSERT_FALSE(channel->mServer.Send(Bytes("12345")));
  // The 5-byte message is consumed although the call fails, so nothing has to be drained
  // afterwards.
  auto shortRead = channel->mClient.Receive(9, got);
  ASSERT_TRUE(shortRead);
  EXPECT_EQ(shortRead->Text(), "Receiving 9 bytes failed, only 5 bytes received");

  // A kind other than the one expected, and a reply carrying a handle value.
  ASSERT_FALSE(channel->mServer.SendMessage(EncodeTransferMinidump(3)));
  std::vector<uint8_t> payload;
  // Only the header has been read when the kind is refused, which leaves the 20-byte body (16 slot
  // bytes and a 4-byte payload) for the Receive below to remove.
  auto unexpected = channel->mClient.ReceiveMessage(MessageKind::TransferMinidumpReply, payload);
  ASSERT_TRUE(unexpected);
  EXPECT_EQ(unexpected->Text(), "Unexpected message of kind: TransferMinidump");
  std::vector<uint8_t> body;
  (void)channel->mClient.Receive(20, body);  // the unread body
  // Borrows an encoder that fills slot 0 and then changes the kind byte, so the message passes the
  // kind check and reaches the slot check. No real handle is attached, so the value 0x44 alone
  // must cause the refusal.
  EncodedMessage withHandle = EncodeRegisterChildProcess(1, 0x44);
  withHandle.mHeader[0] = uint8_t(MessageKind::TransferMinidumpReply);
  ASSERT_FALSE(channel->mServer.SendMessage(withHandle));
  auto handle = channel->mClient.ReceiveMessage(MessageKind::TransferMinidumpReply, payload);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->Text(), "Could not receive data: No process handle specified");

  // 4 GiB is refused before any I/O (the bytes are never touched).
  static const uint8_t kByte = 0;
  // The span claims 2^32 bytes over a single one. This works only because Send checks the size
  // before it uses the pointer.
  auto tooLarge = channel->mClient.Send(std::span<const uint8_t>(&kByte, size_t(1) << 32));
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(tooLarge->Text(), "Value exceeds a 32-bit integer");

  // The peer has gone.
  channel->mServer = IPCConnector();
  // The assignment above closed the server's handle. Either kind is accepted, since the code
  // reported for a closed peer may differ.
  auto broken = channel->mClient.Send(Bytes("x"));
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->mKind == PlatformError::Kind::BrokenPipe ||
              broken->mKind == PlatformError::Kind::IOError);
}

// Runs for about 2 seconds, the whole retry period of Connect. The error starts as BadMessage so
// that Timeout can only have come from the call.
TEST(CrashHelperPipes, ConnectingToANameNobodyServesTimesOut) {
  IPCError error{IPCError::Kind::BadMessage};
  EXPECT_FALSE(IPCConnector::Connect(UniqueName("nobody"), &error));
  EXPECT_EQ(error.mKind, IPCError::Kind::Timeout);
  EXPECT_EQ(error.Text(), "An operation timed out");
}

// The listener exists before the thread starts, so the client finds the name at once. Whether it
// connects before or during Accept is left open, and both orders must work.
TEST(CrashHelperPipes, ListenerAcceptsAClientFromAnotherThread) {
  std::string name = UniqueName("accept");
  PlatformError platform{PlatformError::Kind::IOError};
  auto listener = IPCListener::Create(name, &platform);
  ASSERT_TRUE(listener);
  std::thread client([&] {
    IPCError error{IPCError::Kind::BadMessage};
    auto connector = IPCConnector::Connect(name, &error);
    ASSERT_TRUE(connector) << error.Text();
    EXPECT_FALSE(connector->SendMessage(EncodeTransferMinidump(77)));
  });
  auto server = listener->Accept(&platform);
  ASSERT_TRUE(server) << platform.Text();
  std::vector<uint8_t> header;
  // Reads only the header; the body stays in the pipe and goes away with the connection.
  ASSERT_FALSE(server->Receive(kHeaderSize, header));
  EXPECT_EQ(header[0], uint8_t(MessageKind::TransferMinidump));
  client.join();
}

}  // namespace
}  // namespace crash_helper
