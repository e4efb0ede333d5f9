// Encoding of every message the engine sends, decoding of headers and of the helper's reply.
#include <gtest/gtest.h>

#include <vector>

#include "toolkit/mayday/crash_helper_common/CrashHelperMessages.h"

namespace crash_helper {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = MessageError::Kind;

// Copies the raw array into a vector so that it can be compared and printed by gtest and passed to
// DecodeHeader.
Bytes HeaderOf(const EncodedMessage& aMessage) {
  return Bytes(aMessage.mHeader, aMessage.mHeader + kHeaderSize);
}

// Pins the exact bytes of each encoder, then decodes the header and slots again to check that both
// directions agree. A changed byte here means a peer built earlier could no longer read the
// message.
TEST(CrashHelperMessages, EncodesWhatTheEngineSends) {
  // Each body starts with 16 slot bytes, which the header's length leaves out. For the path C:\d
  // the payload is an 8-byte count of 8 plus 4 units of 2 bytes, so the header says 16 and the
  // body has 32. The count is in bytes, not characters. In the last row, 300 appears as 44, 1, 0,
  // 0, because 44 + 1 * 256 = 300.
  struct {
    const char* mName;
    EncodedMessage mMessage;
    Bytes mHeader;
    Bytes mBody;
  } rows[] = {
      {"report path",
       EncodeSetCrashReportPath(u"C:\\d"),
       {1, 16, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0, 0,   0, 0,   0, 0,    0, 0,   0,
        8, 0, 0, 0, 0, 0, 0, 0, 'C', 0, ':', 0, '\\', 0, 'd', 0}},
      {"empty report path",
       EncodeSetCrashReportPath(u""),
       {1, 8, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"lone surrogate passes",
       EncodeSetCrashReportPath(std::u16string(1, char16_t(0xD800))),
       {1, 10, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xD8}},
      {"transfer",
       EncodeTransferMinidump(0x01020304),
       {2, 4, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1}},
      {"register",
       EncodeRegisterChildProcess(7, 0x1122),
       {10, 4, 0, 0, 0, 0, 0, 0, 0},
       {0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}},
      {"rendezvous",
       EncodeProcessRendezVous(300, 9, 0),
       {11, 9, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 44, 1, 0, 0, 9, 0, 0, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mName);
    EXPECT_EQ(HeaderOf(row.mMessage), row.mHeader);
    EXPECT_EQ(row.mMessage.mBody, row.mBody);
    HeaderResult header = DecodeHeader(HeaderOf(row.mMessage));
    ASSERT_TRUE(header.mHeader);
    uint32_t bodyLength = 0;
    ASSERT_TRUE(header.mHeader->BodyLength(&bodyLength));
    // Ties the decoded length to the real body: the transfer row has a payload of 4, so the result
    // must be 20.
    EXPECT_EQ(bodyLength, row.mBody.size());
    HandleSlots slots;
    EXPECT_FALSE(DecodeSlots(row.mMessage.mBody, slots));
    // Only slot 1 is compared, since the register row puts 0x1122 in slot 0.
    EXPECT_EQ(slots.mSlot[1], 0u);
  }
}

// Covers the gap in the kind values (8 and 9), both outer edges (0 and 12) and a header cut to 4
// bytes.
TEST(CrashHelperMessages, HeaderDecoding) {
  struct {
    const char* mName;
    Bytes mBytes;
    // An empty optional marks a row that must decode.
    std::optional<Kind> mError;
  } rows[] = {
      {"reply", {3, 5, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"short", {3, 5, 0, 0}, Kind::Truncated},
      {"kind 0", {0, 0, 0, 0, 0, 0, 0, 0, 0}, Kind::InvalidKind},
      {"kind 8", {8, 0, 0, 0, 0, 0, 0, 0, 0}, Kind::InvalidKind},
      {"kind 9", {9, 0, 0, 0, 0, 0, 0, 0, 0}, Kind::InvalidKind},
      {"kind 12", {12, 0, 0, 0, 0, 0, 0, 0, 0}, Kind::InvalidKind},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mName);
    HeaderResult result = DecodeHeader(row.mBytes);
    // An ASSERT rather than an EXPECT, because the line that follows dereferences the error.
    ASSERT_EQ(result.mError.has_value(), row.mError.has_value());
    if (row.mError) {
      EXPECT_EQ(result.mError->mKind, *row.mError);
    }
  }
  EXPECT_STREQ(MessageError{Kind::InvalidKind}.Text(), "Message kind is invalid");
  // A payload whose body cannot be read in one 32-bit read, up to the 64-bit overflow.
  for (uint64_t length : {uint64_t(0xFFFFFFF0), ~uint64_t(0)}) {
    // The largest payload allowed is 0xFFFFFFEF. With 0xFFFFFFF0 the body would be 0x100000000
    // bytes, one more than 32 bits hold, and with all bits set the sum would wrap round to 15,
    // which a check made after the addition would accept.
    Header header{MessageKind::TransferMinidumpReply, length};
    uint32_t body;
    EXPECT_FALSE(header.BodyLength(&body));
  }
}

// A payload is two 8-byte counts, path bytes first and error bytes second, followed by the two
// texts. The rows break one rule at a time: an odd path count of 3 cannot be whole UTF-16 units,
// and a count of 9 with 2 bytes left is too long.
TEST(CrashHelperMessages, ReplyDecoding) {
  struct {
    const char* mName;
    Bytes mPayload;
    // Passed as aCarriedHandles. The row that sets it has a payload that is otherwise valid, so
    // the flag alone must cause the error.
    bool mHandles;
    std::optional<Kind> mError;
    std::u16string mPath;
    std::optional<std::string> mText;
  } rows[] = {
      {"path and error", EncodeTransferMinidumpReplyPayload(u"C:\\x.dmp", "late"), false,
       std::nullopt, u"C:\\x.dmp", "late"},
      {"empty path", EncodeTransferMinidumpReplyPayload(u"", ""), false, std::nullopt, u"",
       std::nullopt},
      {"trailing bytes ignored",
       [] {
         Bytes b = EncodeTransferMinidumpReplyPayload(u"a", "");
         // One byte beyond what the counts (2 and 0) cover; the decoder must leave it alone and
         // still succeed.
         b.push_back(9);
         return b;
       }(),
       false, std::nullopt, u"a", std::nullopt},
      {"odd path",
       {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 'b'},
       false,
       Kind::InvalidData,
       u"",
       std::nullopt},
      {"path beyond the bytes",
       {9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 0},
       false,
       Kind::Truncated,
       u"",
       std::nullopt},
      {"no counts", {2, 0, 0}, false, Kind::Truncated, u"", std::nullopt},
      {"error beyond the bytes",
       {0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 'x'},
       false,
       Kind::Truncated,
       u"",
       std::nullopt},
      {"error with a NUL", EncodeTransferMinidumpReplyPayload(u"a", std::string("a\0b", 3)), false,
       Kind::InteriorNul, u"", std::nullopt},
      {"handles carried", EncodeTransferMinidumpReplyPayload(u"a", ""), true,
       Kind::UnexpectedAncillaryData, u"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mName);
    TransferMinidumpReply reply;
    std::optional<MessageError> error =
        DecodeTransferMinidumpReply(row.mPayload, row.mHandles, reply);
    ASSERT_EQ(error.has_value(), row.mError.has_value());
    if (error) {
      EXPECT_EQ(error->mKind, *row.mError);
      // The reply is not compared after an error, so its contents in that case are not fixed by
      // this test.
      continue;
    }
    EXPECT_EQ(reply.mPath, row.mPath);
    // Compares optionals, so an error count of 0 has to give no text at all and not an empty
    // string.
    EXPECT_EQ(reply.mError, row.mText);
  }
  TransferMinidumpReply reply;
  // Checks the numbers stored with Truncated: the 16 count bytes are used up, the path asks for 9
  // and only the 'a' is left.
  auto error = DecodeTransferMinidumpReply(
      Bytes{9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a'}, false, reply);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->mRequested, 9u);
  EXPECT_EQ(error->mAvailable, 1u);
}

}  // namespace
}  // namespace crash_helper
