/*
 * Checks how a message is laid out in memory, built up and read back. Writers add to a segmented
 * buffer that starts with a 48-byte header, and readers walk it with an iterator that begins after
 * that header. The expected values fix the header offsets, padding, segment sizes, footer removal
 * and handle limits, so a change to the layout shows up here as a changed number. Tests with
 * handles use real events, since ownership and closing are part of what is checked.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc/duvurova/src/common/Message.h"
#include "platform/win/core/Handles.h"
#include "platform/win/kernel32.h"

namespace IPC {
namespace {

// Flattens the segments first and cuts the header off afterwards, so it does not matter where a
// segment border falls. Padding bytes stay in the result.
std::vector<uint8_t> PayloadBytes(const Message& aMessage) {
  std::vector<uint8_t> bytes;
  const SegmentedBuffer& buffers = aMessage.Buffers();
  for (size_t i = 0; i < buffers.SegmentCount(); ++i) {
    const auto& segment = buffers.SegmentAt(i);
    bytes.insert(bytes.end(), segment.Start(), segment.End());
  }
  bytes.erase(bytes.begin(), bytes.begin() + Message::kHeaderSize);
  return bytes;
}

TEST(Message, NewMessageHeader) {
  Message message(7, 0x3C0002, 0, 0x21);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(message.header());
  // Starts from zeros, so the bytes not put below are checked too: 0 to 3 (the payload size), 12
  // to 15 and 32 to 47 must be zero in a new message.
  std::vector<uint8_t> expected(48, 0);
  auto put = [&](size_t aOffset, const void* aValue, size_t aSize) {
    memcpy(&expected[aOffset], aValue, aSize);
  };
  uint32_t type = 0x3C0002, flags = 0x21;
  int64_t routing = 7, txid = -1;
  put(4, &type, 4);
  put(8, &flags, 4);
  put(16, &routing, 8);
  put(24, &txid, 8);
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 48), expected);
  EXPECT_EQ(message.payload_size(), 0u);
  // 64 bytes less the 48-byte header leave 16 bytes for payload before a second segment is needed.
  EXPECT_EQ(message.Buffers().SegmentAt(0).mCapacity, 64u);

  std::unique_ptr<Message> reply(Message::NewSyncDispatchErrorReply(Message::NESTED_INSIDE_SYNC));
  EXPECT_EQ(reply->flags(), 0xE2u);
  EXPECT_EQ(reply->type(), 0u);
  EXPECT_EQ(reply->routing_id(), 0);
}

TEST(Message, AppendPadsWith0xBF) {
  Message message(1, 1);
  // One byte is padded up to the next multiple of four, and the padding counts towards
  // payload_size().
  message.WriteBytes("\x11", 1);
  EXPECT_EQ(message.payload_size(), 4u);
  EXPECT_EQ(PayloadBytes(message), (std::vector<uint8_t>{0x11, 0xBF, 0xBF, 0xBF}));
  // An empty write is already aligned, so it adds neither data nor padding.
  message.WriteBytes("", 0);
  EXPECT_EQ(message.payload_size(), 4u);
}

TEST(Message, AppendingFillsSegmentsWithoutMovingThem) {
  Message message(1, 1, 4096);
  const char* first = message.Buffers().SegmentAt(0).Start();
  std::vector<char> data(5000);
  // Multiples of 7 modulo 256 run through 256 different values before repeating, so a chunk copied
  // from a slightly wrong offset changes the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  message.WriteBytes(data.data(), uint32_t(data.size()));
  const SegmentedBuffer& buffers = message.Buffers();
  ASSERT_EQ(buffers.SegmentCount(), 2u);
  // The address is unchanged after growth: a full segment stays where it is and new bytes go into
  // another one.
  EXPECT_EQ(buffers.SegmentAt(0).Start(), first);
  EXPECT_EQ(buffers.SegmentAt(0).mSize, 4096u);
  // The header shares the first segment with the payload: 5048 bytes in total, 4096 in the first
  // segment and 952 in the second.
  EXPECT_EQ(buffers.SegmentAt(1).mSize, 48u + 5000u - 4096u);

  // At the standard capacity of 4096 with a default first segment of 64 bytes: the first segment
  // fills, then one whole new segment, then a second one for the rest.
  Message small(1, 1);
  small.WriteBytes(data.data(), uint32_t(data.size()));
  const SegmentedBuffer& more = small.Buffers();
  ASSERT_EQ(more.SegmentCount(), 3u);
  EXPECT_EQ(more.SegmentAt(0).mSize, 64u);
  EXPECT_EQ(more.SegmentAt(1).mSize, 4096u);
  EXPECT_EQ(more.SegmentAt(1).mCapacity, 4096u);
  // The payload is split as 16, 4096 and 888 bytes, which add up to 5000.
  EXPECT_EQ(more.SegmentAt(2).mSize, 48u + 5000u - 64u - 4096u);
  std::vector<uint8_t> payload = PayloadBytes(small);
  EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + 5000),
            std::vector<uint8_t>(data.begin(), data.end()));
}

TEST(Message, TotalSizeFromBytes) {
  std::vector<char> bytes(48, 0);
  uint32_t payload = 100;
  memcpy(bytes.data(), &payload, 4);
  // The result is header plus payload once the whole header is available, and 0 otherwise. 3 bytes
  // do not even cover the size word, and 47 are one short of a header. 0xFFFFFFF0 + 48 would wrap
  // to 32 in 32 bits, so it must give 0 and not a small size. A payload of 0 is a complete message
  // of 48 bytes.
  const struct {
    size_t mAvailable;
    uint32_t mPayload;
    uint32_t mExpected;
  } rows[] = {
      {3, 100, 0},
      {47, 100, 0},
      {48, 100, 148},
      {48, 0xFFFFFFF0u, 0},
      {48, 0, 48},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mAvailable);
    memcpy(bytes.data(), &row.mPayload, 4);
    EXPECT_EQ(Message::TotalSizeFromBytes(48, bytes.data(), bytes.data() + row.mAvailable),
              row.mExpected);
  }
  // An end before the start must count as nothing available, not as a huge unsigned length.
  EXPECT_EQ(Message::TotalSizeFromBytes(48, bytes.data() + 1, bytes.data()), 0u);
}

TEST(Message, FromReceivedBytesReadsAcrossSegments) {
  Message sent(5, 9);
  uint32_t a = 0xAABBCCDD;
  uint64_t b = 0x0102030405060708;
  sent.WriteBytes(&a, 4);
  sent.WriteBytes(&b, 8);
  std::vector<uint8_t> payload = PayloadBytes(sent);
  // The payload is 12 bytes, 4 for a and 8 for b. Cutting it after 6 puts the break two bytes into
  // b, so reading b has to join bytes from both arrivals.
  std::vector<char> wire(48 + 6);
  memcpy(wire.data(), sent.header(), 48);
  memcpy(wire.data() + 48, payload.data(), 6);
  // Arrives in two reads: the header with part of the payload, then the rest.
  std::unique_ptr<Message> received(Message::FromReceivedBytes(wire.data(), 48 + 6));
  received->AppendReceivedBytes(reinterpret_cast<const char*>(payload.data()) + 6,
                                uint32_t(payload.size() - 6));
  EXPECT_EQ(received->type(), 9u);
  EXPECT_EQ(received->routing_id(), 5);
  SegmentedBufferIterator iter = received->ReadPosition();
  uint32_t ra = 0;
  uint64_t rb = 0;
  ASSERT_TRUE(received->ReadScalar(iter, &ra, 4));
  ASSERT_TRUE(received->ReadScalar(iter, &rb, 8));
  EXPECT_EQ(ra, a);
  EXPECT_EQ(rb, b);
  EXPECT_TRUE(iter.Done());
  // The 12 bytes are used up, so a further read must fail instead of running past the end.
  EXPECT_FALSE(received->ReadScalar(iter, &ra, 4));
}

TEST(Message, SkipFarAheadLandsOnTheRightByte) {
  Message message(1, 1, 64);
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  message.WriteBytes(data.data(), 1000);
  // A 64-byte first segment holds 16 payload bytes after the header, so 15 and 16 lie on either
  // side of its border. The expected byte is the offset modulo 256, for example 244 for 500.
  for (uint64_t skip : {0u, 1u, 15u, 16u, 500u, 996u}) {
    SCOPED_TRACE(skip);
    SegmentedBufferIterator iter = message.ReadPosition();
    ASSERT_TRUE(iter.Skip(message.Buffers(), skip));
    uint8_t byte;
    ASSERT_TRUE(message.ReadBytesInto(iter, &byte, 1)) << skip;
    EXPECT_EQ(byte, uint8_t(skip));
  }
  SegmentedBufferIterator iter = message.ReadPosition();
  // 1001 is one more than the payload holds. The failed skip must leave the iterator at 48, the
  // start of the payload, not somewhere in between.
  EXPECT_FALSE(iter.Skip(message.Buffers(), 1001));
  EXPECT_EQ(iter.Offset(), 48u);
}

TEST(Message, Footers) {
  Message message(1, 1);
  message.WriteBytes("abcdefgh", 8);
  message.AppendFooter("xyz", 3);
  EXPECT_EQ(message.payload_size(), 12u);

  char big[32];
  // 13 is one more than the 12 payload bytes. The request must be refused before the message is
  // shortened, hence the size checks after it.
  EXPECT_FALSE(message.ExtractFooter(big, 13, true));
  EXPECT_EQ(message.payload_size(), 12u);
  EXPECT_EQ(PayloadBytes(message).size(), 12u);

  char footer[3];
  ASSERT_TRUE(message.ExtractFooter(footer, 3, true));
  EXPECT_EQ(std::string(footer, 3), "xyz");
  // The three footer bytes were stored as four, so the padding has to go with them: 12 - 4 = 8.
  EXPECT_EQ(message.payload_size(), 8u);
  EXPECT_EQ(PayloadBytes(message), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
  EXPECT_TRUE(message.ExtractFooter(footer, 0, true));
}

TEST(Message, FooterCutAcrossSegments) {
  Message message(1, 1, 64);
  std::vector<char> body(100, 'b');
  message.WriteBytes(body.data(), 100);
  message.AppendFooter("0123456789", 10);
  char footer[10];
  ASSERT_TRUE(message.ExtractFooter(footer, 10, true));
  EXPECT_EQ(std::string(footer, 10), "0123456789");
  EXPECT_EQ(message.payload_size(), 100u);
  // The body needs no padding, so 48 + 100 bytes remain once the footer's 10 bytes and 2 of
  // padding are gone.
  EXPECT_EQ(message.Buffers().Size(), 148u);
}

// Makes an unnamed, manual-reset, unsignaled event; the caller owns the handle.
HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

TEST(Message, HandlesAreTakenOnceByIndex) {
  Message message(1, 1);
  ASSERT_TRUE(message.AttachHandle(MessageHandle(NewEvent())));
  ASSERT_TRUE(message.AttachHandle(MessageHandle(NewEvent())));
  uint32_t outOfRange = 2;
  message.WriteBytes(&outOfRange, 4);
  uint32_t again = 1;
  message.WriteBytes(&again, 4);
  EXPECT_TRUE(message.HoldsAttachments());

  // TakeHandle reads an index from the payload. After the two from the attached handles come the
  // hand-written 2, which is out of range, and 1, which has been taken already.
  SegmentedBufferIterator iter = message.ReadPosition();
  MessageHandle first, second, third, repeat;
  ASSERT_TRUE(message.TakeHandle(iter, &first));
  ASSERT_TRUE(message.TakeHandle(iter, &second));
  EXPECT_TRUE(first && second);
  EXPECT_FALSE(message.TakeHandle(iter, &third));
  // The failed take has still moved past its index, so this one reads the 1. Taking a slot again
  // succeeds but gives an empty handle, so a handle cannot get two owners.
  ASSERT_TRUE(message.TakeHandle(iter, &repeat));
  EXPECT_FALSE(repeat);
}

TEST(Message, The32768thHandleIsRefusedAndClosed) {
  Message message(1, 1);
  HANDLE event = NewEvent();
  for (uint32_t i = 0; i < Message::kMaxHandles; ++i) {
    ASSERT_TRUE(message.AttachHandle(halvane::DuplicateFileHandle(event)));
  }
  // Counted before the extra duplicate exists. An equal count afterwards means that the refused
  // handle was closed and not leaked.
  size_t live = winpal::LiveHandleCount();
  EXPECT_FALSE(message.AttachHandle(halvane::DuplicateFileHandle(event)));
  EXPECT_EQ(winpal::LiveHandleCount(), live);
  CloseHandle(event);
}

}  // namespace
}  // namespace IPC
