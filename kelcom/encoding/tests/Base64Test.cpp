// Base64 in both alphabets, hexadecimal and CRC-32C.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "kelcom/encoding/Base64.h"
#include "kelcom/encoding/Crc32c.h"
#include "platform/hlvglue/CpuFeatures.h"

namespace {

// Checks the Base64, hexadecimal and CRC-32C functions against fixed vectors, and their overloads
// against one another. The encode and decode tests run one table through narrow, wide and
// raw-buffer forms; the others cover rejection, aliasing, allocation failure and length limits.
// Output strings usually start with leftover text, which shows whether a call replaces, keeps or
// clears it. Two pieces of global state are changed, the string allocator and sse4_2_enabled, and
// both are put back for the tests that follow.
std::string Std(const bqACString& aStr) { return std::string(aStr.Data(), aStr.Length()); }
std::u16string Std(const bqAString& aStr) { return std::u16string(aStr.Data(), aStr.Length()); }

// RFC 4648 section 10 and a few with bytes above 0x7F.
struct Vector {
  std::string mBinary;
  std::string mBase64;
};
// Lengths zero to six cover every remainder modulo three, so no, two and one padding characters
// all occur. Binary values that contain zero bytes need an explicit length, or the std::string
// would stop at the first one.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xFB\xFF\x00\x10", 4), "+/8AEA=="},
    {std::string("\x00\x00\x00", 3), "AAAA"},
};

TEST(Base64, EncodesEveryFormAlike) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.mBase64);
    bqCString narrow("junk");
    ASSERT_EQ(Base64Encode(v.mBinary.data(), uint32_t(v.mBinary.size()), narrow), BQ_OK);
    EXPECT_EQ(Std(narrow), v.mBase64);

    bqString wide(u"junk");
    ASSERT_EQ(Base64Encode(bqCString(v.mBinary.data(), v.mBinary.size()), wide), BQ_OK);
    EXPECT_EQ(Std(wide), std::u16string(v.mBase64.begin(), v.mBase64.end()));

    // 16-bit units carrying one byte each; the high byte is ignored.
    std::u16string units;
    for (char c : v.mBinary) {
      // The byte 'f' (0x66) travels as 0x4166, so an encoder that used the high byte would give a
      // different text.
      units += char16_t(0x4100 | uint8_t(c));
    }
    bqString wideOut;
    ASSERT_EQ(Base64Encode(bqString(units.data(), units.size()), wideOut), BQ_OK);
    EXPECT_EQ(Std(wideOut), std::u16string(v.mBase64.begin(), v.mBase64.end()));

    // The longest text in the table has eight characters, nine with the terminator.
    char buffer[16];
    ASSERT_EQ(
        Base64EncodeToBuffer(v.mBinary.data(), uint32_t(v.mBinary.size()), buffer, sizeof(buffer)),
        BQ_OK);
    EXPECT_EQ(std::string(buffer), v.mBase64);
  }
}

TEST(Base64, DecodesEveryFormAlike) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.mBase64);
    bqCString narrow("junk");
    ASSERT_EQ(Base64Decode(bqCString(v.mBase64.data(), v.mBase64.size()), narrow), BQ_OK);
    EXPECT_EQ(Std(narrow), v.mBinary);

    const std::u16string wideText(v.mBase64.begin(), v.mBase64.end());
    bqString wide(u"junk");
    ASSERT_EQ(Base64Decode(bqString(wideText.data(), wideText.size()), wide), BQ_OK);
    std::u16string expectedUnits;
    for (char c : v.mBinary) {
      // Decoded bytes widen without a sign: 0xFB is expected as U+00FB.
      expectedUnits += char16_t(uint8_t(c));
    }
    EXPECT_EQ(Std(wide), expectedUnits);

    bqCString fromWide;
    ASSERT_EQ(Base64Decode(bqString(wideText.data(), wideText.size()), fromWide), BQ_OK);
    EXPECT_EQ(Std(fromWide), v.mBinary);

    char* raw = nullptr;
    // The preset 99 proves that the length is written even for empty text, which yields a real
    // buffer holding only the terminator. The buffer belongs to the caller and goes back through
    // free.
    uint32_t rawLength = 99;
    ASSERT_EQ(Base64Decode(v.mBase64.data(), uint32_t(v.mBase64.size()), &raw, &rawLength), BQ_OK);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::string(raw, rawLength), v.mBinary);
    EXPECT_EQ(raw[rawLength], '\0');
    free(raw);
  }
}

TEST(Base64, RejectsMalformedText) {
  struct Case {
    const char* mText;
    const char* mWhy;
  };
  const Case kCases[] = {
      {"Z", "one character"},
      {"Zm9vY", "one-character tail"},
      {"YQ=", "padding on a length that is not a multiple of four"},
      {"Zm 9v", "space inside"},
      {"Zm9v\n", "line break"},
      {"Zg=a", "padding in the middle of a group"},
      {"Z===", "three padding characters"},
      {"====", "padding only"},
      {"Zm9-", "URL-safe character in the standard alphabet"},
      {"Zm9_", "URL-safe character in the standard alphabet"},
      {"Zm9\x80", "byte above 0x7F"},
      {"Zm9\xC3", "byte above 0x7F"},
      {"Zg==Zg==", "padding before the end"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mWhy);
    bqCString out("keep");
    EXPECT_EQ(Base64Decode(bqCString(c.mText), out), BQ_ERROR_INVALID_ARG) << c.mText;
    // A failed decode empties the output; the old "keep" does not survive.
    EXPECT_TRUE(out.IsEmpty());

    // A non-null marker that is never dereferenced: it shows that failure resets the pointer to
    // null, so there is nothing to free.
    char* raw = reinterpret_cast<char*>(1);
    uint32_t rawLength = 7;
    EXPECT_EQ(Base64Decode(c.mText, uint32_t(strlen(c.mText)), &raw, &rawLength),
              BQ_ERROR_INVALID_ARG);
    EXPECT_EQ(raw, nullptr);
  }
}

TEST(Base64, WideTextIsClassifiedByItsLowByte) {
  // U+0141 reads as 'A' (0x41); U+00C1 has a low byte above 0x7F and is invalid.
  const char16_t kLowByteA[] = {0x0141, u'A', u'A', u'A', 0};
  bqCString out;
  ASSERT_EQ(Base64Decode(bqString(kLowByteA), out), BQ_OK);
  EXPECT_EQ(Std(out), std::string("\x00\x00\x00", 3));

  const char16_t kHighLatin[] = {0x00C1, u'A', u'A', u'A', 0};
  EXPECT_EQ(Base64Decode(bqString(kHighLatin), out), BQ_ERROR_INVALID_ARG);
}

TEST(Base64, DecodesInPlaceWhenInputIsOutput) {
  bqCString text("Zm9vYmFy");
  ASSERT_EQ(Base64Decode(text, text), BQ_OK);
  EXPECT_EQ(Std(text), "foobar");

  bqCString again("foobar");
  ASSERT_EQ(Base64Encode(again, again), BQ_OK);
  EXPECT_EQ(Std(again), "Zm9vYmFy");
  // Source and destination are the same string here. The eight characters present become twelve
  // more, so the source must still be readable while the string grows to twenty.
  ASSERT_EQ(Base64EncodeAppend(again, again), BQ_OK);
  EXPECT_EQ(Std(again), "Zm9vYmFyWm05dlltRnk=");
}

TEST(Base64, AppendKeepsWhatWasThere) {
  bqCString text("x=");
  ASSERT_EQ(Base64EncodeAppend("a", 1, text), BQ_OK);
  EXPECT_EQ(Std(text), "x=YQ==");
  // Empty input adds nothing at all, not even padding.
  ASSERT_EQ(Base64EncodeAppend("", 0, text), BQ_OK);
  EXPECT_EQ(Std(text), "x=YQ==");

  bqString wide(u"x=");
  ASSERT_EQ(Base64EncodeAppend("ab", 2, wide), BQ_OK);
  EXPECT_EQ(Std(wide), u"x=YWI=");

  bqCString replaced("old");
  ASSERT_EQ(Base64Encode("", 0, replaced), BQ_OK);
  EXPECT_TRUE(replaced.IsEmpty());
}

// Stands in for the allocator of the strings and fails every request.
void* FailAllocation(size_t) { return nullptr; }

TEST(Base64, GrowthFailureLeavesTheStringAlone) {
  bqCString text("kept");
  // 300 bytes encode to 400 characters, so the four-character string has to grow.
  const std::string big(300, 'x');
  // Built before the allocator is replaced, so that only the two calls under test meet the
  // failure.
  const bqCString input("Zm9v");
  halvane::detail::SetStringMallocForTesting(&FailAllocation);
  const bqresult append = Base64EncodeAppend(big.data(), uint32_t(big.size()), text);
  bqCString decoded;
  const bqresult decode = Base64Decode(input, decoded);
  // The allocator is restored before the expectations, so a failing one cannot leave it replaced.
  halvane::detail::SetStringMallocForTesting(nullptr);
  EXPECT_EQ(append, BQ_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(Std(text), "kept");
  EXPECT_EQ(decode, BQ_ERROR_OUT_OF_MEMORY);
  EXPECT_TRUE(decoded.IsEmpty());
}

TEST(Base64, EncodeToBufferNeedsRoomForTheTerminator) {
  char buffer[5] = {'j', 'u', 'n', 'k', '!'};
  // Four bytes need eight characters and a terminator, nine in all, and the buffer has five. The
  // call still leaves an empty terminated text.
  EXPECT_EQ(Base64EncodeToBuffer("abcd", 4, buffer, sizeof(buffer)), BQ_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'u');  // nothing written past the empty text

  // An exact fit: four characters and the terminator fill the five bytes.
  EXPECT_EQ(Base64EncodeToBuffer("abc", 3, buffer, sizeof(buffer)), BQ_OK);
  EXPECT_STREQ(buffer, "YWJj");

  EXPECT_EQ(Base64EncodeToBuffer("", 0, buffer, 1), BQ_OK);
  EXPECT_EQ(buffer[0], '\0');
}

TEST(Base64DeathTest, EncodeToAnEmptyBufferStops) {
  char buffer[1];
  // With no capacity there is not even room for the terminator, so the bounds check stops the
  // process instead of an error being returned.
  EXPECT_DEATH((void)Base64EncodeToBuffer("a", 1, buffer, 0),
               "ElementAt\\(aIndex = 0, aLength = 0\\)");
}

TEST(Base64, LengthLimits) {
  // The limits are checked before any byte is touched, so a tiny buffer stands for a huge one.
  const char tiny[1] = {0};
  bqCString out("keep");
  EXPECT_EQ(Base64EncodeAppend(tiny, 0xFFFFFFFEu, out), BQ_ERROR_FAILURE);
  // 0xC0000000 bytes are 0x40000000 groups of three, and four characters for each make 2^32, one
  // more than a 32-bit length can hold.
  EXPECT_EQ(Base64EncodeAppend(tiny, 0xC0000000u, out), BQ_ERROR_FAILURE);
  EXPECT_EQ(Std(out), "keep");
  char buffer[8];
  EXPECT_EQ(Base64EncodeToBuffer(tiny, 0xFFFFFFFFu, buffer, sizeof(buffer)), BQ_ERROR_FAILURE);
  bqCString url;
  EXPECT_EQ(Base64URLEncodeString(0xFFFFFFFEu, reinterpret_cast<const uint8_t*>(tiny),
                                  Base64URLEncodePaddingPolicy::OmitPadding, url),
            BQ_ERROR_FAILURE);
  char* raw = nullptr;
  uint32_t rawLength = 0;
  // Three times 0x55555556 is 0x100000002, past 32 bits. The length is not a multiple of four
  // either, but the result is the limit error and not BQ_ERROR_INVALID_ARG, so the limit comes
  // first.
  EXPECT_EQ(Base64Decode(tiny, 0x55555556u, &raw, &rawLength), BQ_ERROR_FAILURE);
  EXPECT_EQ(raw, nullptr);
}

TEST(Base64URL, EncodesWithEitherPaddingPolicy) {
  struct Case {
    std::vector<uint8_t> mBytes;
    const char* mPadded;
    const char* mUnpadded;
  };
  const Case kCases[] = {
      {{}, "", ""},
      {{0xFB, 0xFF}, "-_8=", "-_8"},
      {{0xFB}, "-w==", "-w"},
      {{0xFB, 0xFF, 0xBF}, "-_-_", "-_-_"},
      {{'f', 'o', 'o', 'b'}, "Zm9vYg==", "Zm9vYg"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mPadded);
    bqCString out("junk");
    // For the empty case data() may be null, so a length of zero has to be enough.
    ASSERT_EQ(Base64URLEncodeString(uint32_t(c.mBytes.size()), c.mBytes.data(),
                                    Base64URLEncodePaddingPolicy::IncludePadding, out),
              BQ_OK);
    EXPECT_EQ(Std(out), c.mPadded);
    ASSERT_EQ(Base64URLEncodeString(uint32_t(c.mBytes.size()), c.mBytes.data(),
                                    Base64URLEncodePaddingPolicy::OmitPadding, out),
              BQ_OK);
    EXPECT_EQ(Std(out), c.mUnpadded);
  }
}

// RequirePadding wants the text filled up to a multiple of four, RejectPadding wants no '=' at
// all, and IgnorePadding takes either form. Even IgnorePadding refuses incomplete padding: "YQ"
// and "YQ==" both give "a", but "YQ=" is an error.
TEST(Base64URL, DecodesByPaddingPolicy) {
  using P = Base64URLDecodePaddingPolicy;
  struct Case {
    const char* mText;
    P mPolicy;
    bqresult mResult;
    std::string mBytes;
  };
  const Case kCases[] = {
      {"", P::RequirePadding, BQ_OK, ""},
      {"YQ", P::RequirePadding, BQ_ERROR_INVALID_ARG, ""},
      {"YQ==", P::RequirePadding, BQ_OK, "a"},
      {"YWI=", P::RequirePadding, BQ_OK, "ab"},
      {"YQ", P::IgnorePadding, BQ_OK, "a"},
      {"YQ==", P::IgnorePadding, BQ_OK, "a"},
      {"YQ=", P::IgnorePadding, BQ_ERROR_INVALID_ARG, ""},
      {"YQ", P::RejectPadding, BQ_OK, "a"},
      {"YQ==", P::RejectPadding, BQ_ERROR_INVALID_ARG, ""},
      {"-_8", P::RejectPadding, BQ_OK, "\xFB\xFF"},
      {"+/8=", P::RequirePadding, BQ_ERROR_INVALID_ARG, ""},  // standard alphabet
      {"Y", P::IgnorePadding, BQ_ERROR_INVALID_ARG, ""},
      {"Y===", P::RequirePadding, BQ_ERROR_INVALID_ARG, ""},
      {"YQ\x80", P::IgnorePadding, BQ_ERROR_INVALID_ARG, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mText);
    bqTArray<uint8_t> out;
    // The element already present must be gone after a successful decode; after a failure the
    // contents are not checked.
    out.AppendElement(uint8_t(7));
    ASSERT_EQ(Base64URLDecode(bqCString(c.mText), c.mPolicy, out), c.mResult);
    if (c.mResult == BQ_OK) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.mBytes);
    }
  }
}

TEST(Hex, EncodesBothCases) {
  // 0x0A and 0x00 show that leading zero digits are kept, so each byte gives exactly two
  // characters.
  const uint8_t kBytes[] = {0x0A, 0xFF, 0x00, 0x7C};
  bqCString out("junk");
  HexEncode(kBytes, out);
  EXPECT_EQ(Std(out), "0aff007c");
  HexEncode(kBytes, out, HexCase::kUpper);
  EXPECT_EQ(Std(out), "0AFF007C");
  HexEncode({}, out);
  EXPECT_TRUE(out.IsEmpty());
}

TEST(Crc32c, MatchesPublishedCheckValues) {
  // The check value of the CRC catalogue and the test patterns of RFC 3720 appendix B.4.
  struct Case {
    std::vector<uint8_t> mData;
    uint32_t mCrc;
  };
  std::vector<uint8_t> ascending(32), descending(32);
  for (int i = 0; i < 32; ++i) {
    ascending[i] = uint8_t(i);
    descending[i] = uint8_t(31 - i);
  }
  const Case kCases[] = {
      {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xE3069283},
      {std::vector<uint8_t>(32, 0x00), 0x8A9136AA},
      {std::vector<uint8_t>(32, 0xFF), 0x62A8AB43},
      {ascending, 0x46DD794E},
      {descending, 0x113FDB5C},
      {{}, 0x00000000},
  };
  for (const Case& c : kCases) {
    // The caller supplies the starting value of all ones and the final inversion. For empty data
    // the two cancel out: ~0xFFFFFFFF is 0.
    EXPECT_EQ(~UpdateCrc32c(0xFFFFFFFF, c.mData.data(), c.mData.size()), c.mCrc);
  }
}

TEST(Crc32c, MatchesTheByteLoopAtEveryLengthAndOffset) {
  // An independent reference: each entry is the effect of one byte, worked out bit by bit from the
  // low end with the reflected CRC-32C polynomial.
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = i;
    for (int b = 0; b < 8; ++b) {
      v = (v & 1) ? (v >> 1) ^ 0x82F63B78u : v >> 1;
    }
    table[i] = v;
  }
  std::vector<uint8_t> data(80);
  for (size_t i = 0; i < data.size(); ++i) {
    // The factor 37 is odd, so the 80 bytes all differ and reading a wrong position changes the
    // result.
    data[i] = uint8_t(i * 37 + 11);
  }
  // Both the processor's instruction (where it has one) and the tables.
  const bool hasSse42 = sse4_2_enabled;
  // The flag is switched on only if it was found on, because executing the instruction on a
  // processor without it would fault. On such a processor both rounds use the tables.
  for (bool useSse42 : {hasSse42, false}) {
    sse4_2_enabled = useSse42;
    // Offsets 0 to 7 cover every start position within an eight-byte word, and the lengths run
    // from nothing to the end of the data.
    for (size_t offset = 0; offset < 8; ++offset) {
      for (size_t length = 0; offset + length <= data.size(); ++length) {
        uint32_t expected = 0x12345678;
        for (size_t i = 0; i < length; ++i) {
          expected = (expected >> 8) ^ table[(expected ^ data[offset + i]) & 0xFF];
        }
        ASSERT_EQ(UpdateCrc32c(0x12345678, data.data() + offset, length), expected)
            << offset << " " << length << " " << useSse42;
      }
    }
  }
  // The flag is global, so the detected value is put back for later callers.
  sse4_2_enabled = hasSse42;
}

TEST(Crc32c, UpdatesInPieces) {
  const uint8_t kData[] = "123456789";
  uint32_t crc = 0xFFFFFFFF;
  // The running value can be fed back unchanged because it is not inverted between calls. The
  // bound of 9 leaves out the literal's terminator.
  for (size_t i = 0; i < 9; ++i) {
    crc = UpdateCrc32c(crc, kData + i, 1);
  }
  EXPECT_EQ(~crc, 0xE3069283u);
  // No inversion of its own: from 0 over zero bytes stays 0.
  EXPECT_EQ(UpdateCrc32c(0, kData, 0), 0u);
}

}  // namespace
