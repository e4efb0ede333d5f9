/*
 * Pins the byte layout of message parameters and how their readers behave on malformed input. A
 * test either writes through a MessageWriter and compares the resulting payload with literal
 * bytes, or builds a payload by hand and lets a MessageReader fail on it. Where errors are
 * expected, a ReportCollector is handed to the reader or writer as its actor, and the recorded
 * reports are compared by text and order; without an actor a report ends the process. The later
 * tests cover large buffers, which stay in the payload up to 65536 bytes and beyond that travel in
 * a shared memory section attached to the message as a handle.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/duvurova/src/common/tests/ParamTestSupport.h"
#include "ipc/glue/SharedMemory.h"

namespace IPC {
namespace {

using testing::MessageWithPayload;
using testing::Payload;
using testing::ReportCollector;
using Bytes = std::vector<uint8_t>;

// Values are little-endian and fill whole 4-byte words, with 0xBF as padding: the uint16 0x1234
// becomes 34 12 BF BF, and six raw bytes take eight. The widened longs take eight bytes,
// sign-extended for -1 and zero-extended for 0xFFFFFFFF.
TEST(MessageParam, PrimitiveEncodings) {
  const struct {
    const char* mName;
    void (*mWrite)(MessageWriter&);
    Bytes mExpected;
  } rows[] = {
      {"bool true", [](MessageWriter& w) { w.WriteBool(true); }, {1, 0, 0, 0}},
      {"bool false", [](MessageWriter& w) { w.WriteBool(false); }, {0, 0, 0, 0}},
      {"uint16", [](MessageWriter& w) { w.WriteUInt16(0x1234); }, {0x34, 0x12, 0xBF, 0xBF}},
      {"byte", [](MessageWriter& w) { w.AppendRawBytes("\x7F", 1); }, {0x7F, 0xBF, 0xBF, 0xBF}},
      {"int32", [](MessageWriter& w) { w.WriteInt32(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"long -1", [](MessageWriter& w) { w.WriteLongWidened(-1); }, Bytes(8, 0xFF)},
      {"ulong max",
       [](MessageWriter& w) { w.WriteULongWidened(0xFFFFFFFF); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"int64",
       [](MessageWriter& w) { w.WriteInt64(0x0102030405060708); },
       {8, 7, 6, 5, 4, 3, 2, 1}},
      {"double 1.0",
       [](MessageWriter& w) { w.WriteDouble(1.0); },
       {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"raw 6", [](MessageWriter& w) { w.AppendRawBytes("abcdef", 6); },
       {'a', 'b', 'c', 'd', 'e', 'f', 0xBF, 0xBF}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mName);
    // A new message for each row, because Payload returns everything written so far and the rows
    // expect their own bytes alone.
    Message message(1, 1);
    MessageWriter writer(message);
    row.mWrite(writer);
    EXPECT_EQ(Payload(message), row.mExpected);
  }
}

// The 20 payload bytes are consumed as 4 (bool), 4 (uint16 with padding), 8 (widened long) and 4
// (one raw byte with padding). A read that left its padding behind would shift each value after
// it.
TEST(MessageParam, ReadingRules) {
  std::unique_ptr<Message> message(MessageWithPayload(
      {2, 0, 0, 0, 0x34, 0x12, 0xBF, 0xBF, 2, 0, 0, 0, 1, 0, 0, 0, 0xAB, 0xBF, 0xBF, 0xBF}));
  MessageReader reader(*message);
  bool flag = false;
  uint16_t u16 = 0;
  uint32_t low = 0;
  uint8_t byte = 0;
  ASSERT_TRUE(reader.ReadBool(&flag));
  EXPECT_TRUE(flag);  // any non-zero word
  ASSERT_TRUE(reader.ReadUInt16(&u16));
  EXPECT_EQ(u16, 0x1234);
  ASSERT_TRUE(reader.ReadLongWidened(&low));
  EXPECT_EQ(low, 2u);  // 0x0000000100000002 keeps its low half
  ASSERT_TRUE(reader.ReadRawBytes(&byte, 1));
  EXPECT_EQ(byte, 0xAB);
  uint32_t untouched = 77;
  // All 20 bytes are used up by now, so a further read has to fail and leave its destination at
  // 77.
  EXPECT_FALSE(reader.ReadUInt32(&untouched));
  EXPECT_EQ(untouched, 77u);
}

TEST(MessageParam, ShortReadsFailWithoutTouchingTheDestination) {
  std::unique_ptr<Message> message(MessageWithPayload({1, 2, 3, 4}));
  MessageReader reader(*message);
  uint64_t wide = 5;
  EXPECT_FALSE(reader.ReadUInt64(&wide));
  EXPECT_EQ(wide, 5u);
  char bytes[8] = {};
  EXPECT_FALSE(reader.ReadRawBytes(bytes, 8));
  uint32_t word;
  // The two failed 8-byte reads must not have moved the read position: the four bytes are still
  // there and give 0x04030201.
  ASSERT_TRUE(reader.ReadUInt32(&word));
  EXPECT_EQ(word, 0x04030201u);
}

// A void string is the flag 1 with no length after it, while an empty one is the flag 0 followed
// by the length 0. The payload therefore grows from 4 to 12 bytes, and the reader can tell the two
// apart.
TEST(MessageParam, StringsRoundTrip) {
  bqCString voided;
  voided.SetVoid(true);
  Message message(1, 1);
  MessageWriter writer(message);
  WriteCStringParam(&writer, voided);
  EXPECT_EQ(Payload(message), (Bytes{1, 0, 0, 0}));
  WriteCStringParam(&writer, bqCString());
  EXPECT_EQ(Payload(message), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  WriteCStringParam(&writer, bqCString("hello"));
  WriteString16Param(&writer, bqString(u"h\u00e9"));

  MessageReader reader(message);
  auto v = ReadCStringParam(&reader);
  ASSERT_TRUE(v.mOk);
  EXPECT_TRUE(v.mValue.IsVoid());
  auto e = ReadCStringParam(&reader);
  ASSERT_TRUE(e.mOk);
  EXPECT_FALSE(e.mValue.IsVoid());
  EXPECT_TRUE(e.mValue.IsEmpty());
  auto h = ReadCStringParam(&reader);
  ASSERT_TRUE(h.mOk);
  EXPECT_TRUE(h.mValue.EqualsCStr("hello"));
  auto w = ReadString16Param(&reader);
  ASSERT_TRUE(w.mOk);
  EXPECT_TRUE(w.mValue.EqualsCStr(u"h\u00e9"));
}

TEST(MessageParam, StringReadFailures) {
  const struct {
    const char* mName;
    Bytes mPayload;
    bool mWide;
    // The one report expected from the failing read; null means that the read fails without
    // reporting anything.
    const char* mReport;
  } rows[] = {
      {"ends after the flag", {0, 0, 0, 0}, false,
       "failed to read byte length in ReadSequenceParam"},
      {"8-bit above the maximum", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}, false,
       "allocation failed in ReadSequenceParam"},
      {"16-bit above the maximum", {0, 0, 0, 0, 0, 0, 0, 0x40}, true,
       "allocation failed in ReadSequenceParam"},
      {"bytes missing", {0, 0, 0, 0, 10, 0, 0, 0, 'a', 'b', 'c', 'd'}, false, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mName);
    ReportCollector reports;
    std::unique_ptr<Message> message(MessageWithPayload(row.mPayload));
    MessageReader reader(*message, reports.Actor());
    bool ok = row.mWide ? ReadString16Param(&reader).mOk : ReadCStringParam(&reader).mOk;
    EXPECT_FALSE(ok);
    if (row.mReport) {
      EXPECT_EQ(reports.mReports, std::vector<std::string>{row.mReport});
    } else {
      EXPECT_TRUE(reports.mReports.empty());
    }
  }
}

// The count 0x80000000 in 2-byte units makes 0x100000000 bytes, one more than a 32-bit length can
// hold. The read has to stop at that check, since the address 8 the allocator returns is not
// storage that could be written to.
TEST(MessageParam, SixteenBitByteLengthThatDoesNotFit) {
  ReportCollector reports;
  std::unique_ptr<Message> message(MessageWithPayload({0, 0, 0, 0x80}));
  MessageReader reader(*message, reports.Actor());
  // An allocator that would provide the storage: the byte length still cannot be expressed.
  SequenceAllocator<char16_t> allocator{
      [](void*, uint32_t) -> char16_t* { return reinterpret_cast<char16_t*>(8); }, nullptr};
  EXPECT_FALSE(ReadSequenceParam(&reader, allocator));
  EXPECT_EQ(reports.mReports, std::vector<std::string>{"invalid byte length in ReadSequenceParam"});
}

// The largest storage any resize asked for.
struct CountingAllocator {
  std::vector<char> mStorage;
  uint64_t mLargest = 0;
  static char* Resize(void* aClosure, uint32_t aCount) {
    auto* self = static_cast<CountingAllocator*>(aClosure);
    // Keeps the maximum over all calls, so a large request is noticed even if a smaller one
    // follows it.
    self->mLargest = std::max<uint64_t>(self->mLargest, aCount);
    self->mStorage.resize(aCount);
    // data() of an empty vector may be null, so a count of 0 can return the object's own address
    // instead: a non-null pointer with no bytes to be written behind it.
    return self->mStorage.data() ? self->mStorage.data() : reinterpret_cast<char*>(self);
  }
};

// The counts come from the peer and may be far larger than what follows them. The first row
// announces 0x3B9ACA00 (1,000,000,000) bytes in a 12-byte payload, the second 0x10000 (65536) in
// an 8-byte one. Storage may grow with the bytes that are really there, so the largest request has
// to stay within the payload size.
TEST(MessageParam, PeerCountsNeverReserveAheadOfTheBytes) {
  const uint32_t billion = 1000000000;
  const struct {
    const char* mName;
    Bytes mPayload;
  } rows[] = {
      // A count above the inline threshold with the flag "inline" and a few bytes.
      {"large, inline", {0x00, 0xCA, 0x9A, 0x3B, 0, 0, 0, 0, 'a', 'b', 'c', 'd'}},
      // A count at the inline threshold and nothing behind it.
      {"at the threshold", {0x00, 0x00, 0x01, 0x00, 'a', 'b', 'c', 'd'}},
  };
  (void)billion;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mName);
    ReportCollector reports;
    std::unique_ptr<Message> message(MessageWithPayload(row.mPayload));
    MessageReader reader(*message, reports.Actor());
    CountingAllocator counter;
    EXPECT_FALSE(ReadSequenceParam(&reader, {CountingAllocator::Resize, &counter}));
    EXPECT_LE(counter.mLargest, message->payload_size());
  }

  // Element sequences reserve no more than the remaining payload can hold.
  ReportCollector reports;
  // Again a count of 1,000,000,000, with a single 4-byte element behind it. The first element is
  // read, the second fails, and the array keeps the one it got.
  std::unique_ptr<Message> message(MessageWithPayload({0x00, 0xCA, 0x9A, 0x3B, 1, 0, 0, 0}));
  MessageReader reader(*message, reports.Actor());
  bqTArray<uint32_t> out;
  EXPECT_FALSE(ReadSequenceParam(&reader, &out, 4, [](MessageReader* aReader, uint32_t* aValue) {
    return aReader->ReadUInt32(aValue);
  }));
  EXPECT_LE(out.Capacity(), 1u + 8u);
  EXPECT_EQ(out.Length(), 1u);
}

TEST(MessageParam, ByteSequencesRoundTripAtBothSidesOfTheThreshold) {
  // 3 needs a padding byte, 65536 is the last length sent inline, and 65537 is the first that
  // needs a handle.
  for (uint32_t length : {0u, 3u, 65536u, 65537u, 200000u}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> data(length);
    for (uint32_t i = 0; i < length; ++i) data[i] = uint8_t(i * 13 + 1);
    Message message(1, 1);
    MessageWriter writer(message);
    WriteByteSequenceParam(&writer, data.data(), length);
    EXPECT_EQ(message.NumHandles(), length > 65536 ? 1u : 0u);
    MessageReader reader(message);
    bqTArray<uint8_t> out;
    ASSERT_TRUE(ReadByteSequenceParam(&reader, &out));
    ASSERT_EQ(out.Length(), length);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    // Nothing may be left over, padding included, or a parameter that follows the sequence would
    // be read from the wrong place.
    EXPECT_EQ(reader.BytesAvailable(), 0u);
  }
}

// The count is 2^32 but only one element exists, so the writer has to refuse before it touches the
// elements. The empty payload shows that no truncated length was written either.
TEST(MessageParam, SequenceWriterRefusesCountsAbove32Bits) {
  ReportCollector reports;
  Message message(1, 1);
  MessageWriter writer(message, reports.Actor());
  uint32_t element = 0;
  EXPECT_FALSE(WriteSequenceParam(&writer, &element, uint64_t(1) << 32,
                                  [](MessageWriter* aWriter, uint32_t aValue) {
                                    aWriter->WriteUInt32(aValue);
                                  }));
  EXPECT_EQ(reports.mReports, std::vector<std::string>{"invalid length passed to WriteSequenceParam"});
  EXPECT_EQ(message.payload_size(), 0u);
}

TEST(MessageParamDeathTest, AReportWithoutAnActorStops) {
  std::unique_ptr<Message> message(MessageWithPayload({0, 0, 0, 0}));
  MessageReader reader(*message);
  // The payload holds the void flag and no length, as in the first row of StringReadFailures, but
  // this reader has no actor to take the report. The pattern is a regular expression, hence the
  // escaped dots and parentheses.
  EXPECT_DEATH((void)ReadCStringParam(&reader),
               "Roruri error: \"failed to read byte length in ReadSequenceParam\"\\. abort\\(\\)ing "
               "as a result\\.");
}

// ---- Large buffers ----

TEST(MessageBuffer, InlineUpToTheThresholdThenThroughASection) {
  for (uint32_t length : {65536u, 65537u}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> data(length, 0x5A);
    Message message(1, 1);
    MessageWriter writer(message);
    {
      // The buffer has its own scope so that its destructor has run before the payload is
      // examined.
      MessageBufferWriter buffer(&writer, length);
      ASSERT_TRUE(buffer.WritePiece(data.data(), length));
    }
    // At the threshold the payload is the data alone, with neither flag nor length, so the reader
    // must already know the length to choose the same form. One byte more gives 20 bytes of
    // description, ending in the size 65537 as 01 00 01 00 and four zero bytes.
    if (length == 65536) {
      EXPECT_EQ(message.payload_size(), 65536u);
      EXPECT_EQ(message.NumHandles(), 0u);
    } else {
      // {true, valid, index 0, 64-bit size}
      EXPECT_EQ(Payload(message), (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x01, 0,
                                         0, 0, 0, 0}));
      EXPECT_EQ(message.NumHandles(), 1u);
    }
  }
}

TEST(MessageBuffer, A70000ByteStringTravelsInOneSealedSection) {
  bqCString text;
  ASSERT_TRUE(text.SetLengthFallible(70000));
  for (uint32_t i = 0; i < 70000; ++i) text.BeginWriting()[i] = char('a' + i % 26);
  // The counters cover more than this test, so they are compared with their values from before and
  // not with zero.
  uint64_t allocatedBefore = halvane::ipc::SharedMemoryAllocatedBytes();
  uint64_t mappedBefore = halvane::ipc::SharedMemoryMappedBytes();
  {
    Message message(1, 1);
    MessageWriter writer(message);
    WriteCStringParam(&writer, text);
    ASSERT_EQ(message.NumHandles(), 1u);
    Bytes payload = Payload(message);
    // void flag 0, length 70000, then {true, handle parameter}.
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 12),
              (Bytes{0, 0, 0, 0, 0x70, 0x11, 0x01, 0x00, 1, 0, 0, 0}));
    // Once the string is written the section stays allocated for the message's handle, but the
    // writer's mapping of it must be gone.
    EXPECT_EQ(halvane::ipc::SharedMemoryMappedBytes(), mappedBefore);

    MessageReader reader(message);
    auto read = ReadCStringParam(&reader);
    ASSERT_TRUE(read.mOk);
    EXPECT_TRUE(read.mValue.EqualsString(text));
  }
  // Message, reader and the string read are destroyed by now, so both counters must be back where
  // they began; a higher value would mean a leaked section or mapping.
  EXPECT_EQ(halvane::ipc::SharedMemoryAllocatedBytes(), allocatedBefore);
  EXPECT_EQ(halvane::ipc::SharedMemoryMappedBytes(), mappedBefore);
}

TEST(MessageBuffer, OverrunsAndUnfinishedBuffers) {
  ReportCollector reports;
  Message message(1, 1);
  MessageWriter writer(message, reports.Actor());
  {
    MessageBufferWriter buffer(&writer, 10);
    // A piece of 12 bytes does not fit in 10 and is refused as a whole. None of the buffer then
    // counts as written, so its destructor adds the second report.
    EXPECT_FALSE(buffer.WritePiece("0123456789ab", 12));
  }
  EXPECT_EQ(reports.mReports, (std::vector<std::string>{"MessageBufferWriter overrun",
                                                        "didn't fully write message buffer"}));
  reports.mReports.clear();
  {
    MessageBufferWriter buffer(&writer, 10);
    // 8 is a multiple of four and the 2 bytes after it complete the buffer, so the destructor has
    // nothing to report.
    ASSERT_TRUE(buffer.WritePiece("01234567", 8));
    ASSERT_TRUE(buffer.WritePiece("89", 2));
  }
  EXPECT_TRUE(reports.mReports.empty());

  MessageReader reader(message, reports.Actor());
  {
    // Reading starts at the beginning of the message and finds 01234567 at once, which shows that
    // the refused piece above left no bytes in the payload.
    MessageBufferReader buffer(&reader, 10);
    char out[8];
    ASSERT_TRUE(buffer.ReadPiece(out, 8));
    EXPECT_EQ(std::string(out, 8), "01234567");
  }
  // Two of the ten bytes were never read; the reader's destructor reports this in the same words
  // as the writer's.
  EXPECT_EQ(reports.mReports, std::vector<std::string>{"didn't fully write message buffer"});
}

TEST(MessageBuffer, ATooSmallRegionIsRefused) {
  ReportCollector reports;
  Message message(1, 1);
  MessageWriter writer(message, reports.Actor());
  // Builds by hand what a large buffer looks like on the wire, the flag true and then a handle,
  // but with a region of 4 bytes where the reader expects 70000.
  writer.WriteBool(true);
  halvane::ipc::WriteSharedMemoryHandle(&writer, halvane::ipc::MutableSharedMemoryHandle::Create(4));
  MessageReader reader(message, reports.Actor());
  {
    MessageBufferReader buffer(&reader, 70000);
    std::vector<char> out(70000);
    EXPECT_FALSE(buffer.ReadPiece(out.data(), 70000));
  }
  // Refusing the region leaves nothing to read from, so the piece fails as an overrun. The
  // destructor adds no third report about an unfinished buffer.
  EXPECT_EQ(reports.mReports, (std::vector<std::string>{"too small shared memory handle",
                                                        "MessageBufferReader overrun"}));
}

TEST(MessageBuffer, AMissingFlagFailsAPieceOfAnyLength) {
  // 70,001 bytes announced, the large-buffer flag absent.
  ReportCollector reports;
  std::unique_ptr<Message> message(MessageWithPayload({0, 0, 0, 0, 0x71, 0x11, 0x01, 0x00}));
  MessageReader reader(*message, reports.Actor());
  // The payload ends after the length, so reading the flag fails first and the piece then fails as
  // an overrun. 70,001 is not a multiple of four, yet the outcome is these two reports and not the
  // abort over piece lengths.
  EXPECT_FALSE(ReadCStringParam(&reader).mOk);
  EXPECT_EQ(reports.mReports, (std::vector<std::string>{"MessageReader::ReadBool failed!",
                                                        "MessageBufferReader overrun"}));
}

TEST(MessageBufferDeathTest, PiecesButTheLastAreMultiplesOfFour) {
  Message message(1, 1);
  MessageWriter writer(message);
  // Six bytes of ten leave four to come, so this is not the final piece, and six is not a multiple
  // of four. Padding added after it would land in the middle of the buffer's data.
  EXPECT_DEATH(
      {
        MessageBufferWriter buffer(&writer, 10);
        (void)buffer.WritePiece("012345", 6);
      },
      "all writes except for the final write must be a multiple of 4 bytes in length due to "
      "padding");
}

}  // namespace
}  // namespace IPC
