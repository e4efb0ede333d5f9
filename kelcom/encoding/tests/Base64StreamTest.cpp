// Base64 of an input stream handed out in segments of every size.
#include <gtest/gtest.h>

#include <string>

#include "kelcom/encoding/Base64.h"
#include "kelcom/encoding/tests/TestStreams.h"

using encoding_test::MemoryInputStream;

namespace {

// Compares Base64EncodeInputStream with the direct Base64Encode of the same bytes, then pins down
// its offset, zero count, short stream and failure rules. Each MemoryInputStream is consumed by
// the call that reads it, so a further encoding needs a new one unless the end of the stream is
// what is tested. Std copies the result into a std::string that gtest can compare and print.
std::string Std(const bqACString& aStr) { return std::string(aStr.Data(), aStr.Length()); }

TEST(Base64Stream, SegmentsOfAnySizeGiveTheSameText) {
  std::string data;
  for (int i = 0; i < 1000; ++i) {
    data.push_back(char(i * 7 + 3));
  }
  bqCString expected;
  ASSERT_EQ(Base64Encode(data.data(), uint32_t(data.size()), expected), BQ_OK);
  // Pieces that are not a multiple of three split a group, so leftover bytes must carry into the
  // next segment. Length 998 is 332 groups and two bytes (one '='), 1000 is 333 groups and one
  // byte (two).
  for (uint32_t piece : {1u, 2u, 3u, 4u, 5u, 7u, 1000u}) {
    for (size_t length : {size_t(1), size_t(2), size_t(998), size_t(1000)}) {
      SCOPED_TRACE(testing::Message() << piece << " " << length);
      RefPtr<MemoryInputStream> in = new MemoryInputStream(data.substr(0, length), piece);
      bqCString out;
      ASSERT_EQ(Base64EncodeInputStream(in, out, uint32_t(length)), BQ_OK);
      bqCString direct;
      ASSERT_EQ(Base64Encode(data.data(), uint32_t(length), direct), BQ_OK);
      EXPECT_EQ(Std(out), Std(direct));

      RefPtr<MemoryInputStream> in16 = new MemoryInputStream(data.substr(0, length), piece);
      bqString wide;
      ASSERT_EQ(Base64EncodeInputStream(in16, wide, uint32_t(length)), BQ_OK);
      bqString wideDirect;
      ASSERT_EQ(Base64Encode(data.data(), uint32_t(length), wideDirect), BQ_OK);
      EXPECT_TRUE(wide.EqualsString(wideDirect));
    }
  }
}

TEST(Base64Stream, OffsetKeepsTheLeadingText) {
  RefPtr<MemoryInputStream> in = new MemoryInputStream("a");
  bqCString out("abcdef");
  // Offset 3 keeps "abc" and replaces "def" with the encoding of "a".
  ASSERT_EQ(Base64EncodeInputStream(in, out, 1, 3), BQ_OK);
  EXPECT_EQ(Std(out), "abcYQ==");

  RefPtr<MemoryInputStream> beyond = new MemoryInputStream("a");
  // Offset 100 lies beyond the seven characters present, and the refusal leaves the text as it
  // was.
  EXPECT_EQ(Base64EncodeInputStream(beyond, out, 1, 100), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(Std(out), "abcYQ==");
}

TEST(Base64Stream, CountZeroTakesWhatIsAvailable) {
  RefPtr<MemoryInputStream> in = new MemoryInputStream("foobar", 2);
  bqCString out;
  ASSERT_EQ(Base64EncodeInputStream(in, out, 0), BQ_OK);
  EXPECT_EQ(Std(out), "Zm9vYmFy");

  // A stream that is already at its end reports its Available failure.
  EXPECT_EQ(Base64EncodeInputStream(in, out, 0), BQ_BASE_STREAM_CLOSED);
}

TEST(Base64Stream, ShortStreamEndsTheTextEarly) {
  RefPtr<MemoryInputStream> in = new MemoryInputStream("fo", 1);
  bqCString out("junk");
  // Ten bytes are asked for and two arrive: the end of the stream is no error, and the padding
  // follows the real length.
  ASSERT_EQ(Base64EncodeInputStream(in, out, 10), BQ_OK);
  EXPECT_EQ(Std(out), "Zm8=");
}

TEST(Base64Stream, StreamFailureIsReturned) {
  RefPtr<MemoryInputStream> in = new MemoryInputStream("foobar", 3);
  // The failure comes after the complete group "foo", yet the call does not pass that off as a
  // short success.
  in->FailAt(3, BQ_ERROR_FILE_CORRUPTED);
  bqCString out;
  EXPECT_EQ(Base64EncodeInputStream(in, out, 6), BQ_ERROR_FILE_CORRUPTED);
}

TEST(Base64StreamDeathTest, StreamsWithoutSynchronousSegmentsStop) {
  RefPtr<MemoryInputStream> plain = new MemoryInputStream("foobar");
  plain->SetSegmentsSupported(false);
  bqCString out;
  EXPECT_DEATH((void)Base64EncodeInputStream(plain, out, 6),
               "HLV_CRASH\\(Requires a stream that implements ReadSegments!\\)");

  RefPtr<MemoryInputStream> async = new MemoryInputStream("foobar");
  async->FailAt(0, BQ_BASE_STREAM_WOULD_BLOCK);
  EXPECT_DEATH((void)Base64EncodeInputStream(async, out, 6),
               "HLV_CRASH\\(Not implemented for async streams!\\)");
}

}  // namespace
