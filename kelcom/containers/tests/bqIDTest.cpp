/*
 * Checks the conversion of ids to and from their braced text, and the bits that random generation
 * fixes whatever bytes it is given. Random bytes come from a replaceable source: tests install
 * plain functions that fill, count or fail, and the fixture puts the default back afterwards. The
 * last test runs without a replacement, so it draws on the default source.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kelcom/containers/bqID.h"

namespace {

// The first two bytes of the array print as the fourth group, af88, and the other six as the last
// group.
constexpr bqID kRequestor = {
    0x033a1470, 0x8b2a, 0x11d3, {0xaf, 0x88, 0x00, 0xa0, 0x24, 0xff, 0xc0, 0x8c}};

// The return copies the characters into a string, so nothing refers to the local buffer
// afterwards.
std::string Format(const bqID& aID) {
  bqID::BracedBuffer buffer;
  aID.FormatBraced(buffer);
  return buffer;
}

TEST(bqID, FormatsLowerCaseBraced) {
  bqID zero;
  zero.SetZero();
  EXPECT_EQ(Format(zero), "{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(Format(zero).size(), bqID::kBracedLength);
  EXPECT_EQ(Format(kRequestor), "{033a1470-8b2a-11d3-af88-00a024ffc08c}");
  // 32 digits, 4 dashes and 2 braces make 38 characters, plus the terminator.
  char buffer[39];
  // Compares addresses: the call returns the buffer it was given. The contents are checked
  // separately below.
  EXPECT_EQ(kRequestor.FormatBracedTo(buffer), buffer);
  EXPECT_STREQ(buffer, "{033a1470-8b2a-11d3-af88-00a024ffc08c}");
}

TEST(bqID, ParsesBracedAndBareAnyCase) {
  struct Case {
    const char* mText;
    bool mOk;
  } const cases[] = {
      {"{033A1470-8B2A-11D3-AF88-00A024FFC08C}", true},
      {"033a1470-8b2a-11d3-af88-00a024ffc08c", true},
      {"033a1470-8b2a-11d3-af88-00a024ffc08c and more", true},  // bare: the rest is not read
      {"{033a1470-8b2a-11d3-af88-00a024ffc08c", false},         // brace not closed
      {"{033a1470-8b2a-11d3-af88-00a024ffc08c)", false},
      {"{033a14708b2a-11d3-af88-00a024ffc08c}", false},  // each of the four dashes missing
      {"{033a1470-8b2a11d3-af88-00a024ffc08c}", false},
      {"{033a1470-8b2a-11d3af88-00a024ffc08c}", false},
      {"{033a1470-8b2a-11d3-af8800a024ffc08c}", false},
      {"{033a1470-8b2a-11d3-af88-00a024ffc08g}", false},  // not a hex digit
      {"{033a147", false},                                // short text
      {"", false},
  };
  for (const Case& c : cases) {
    bqID id;
    // Starts from a known value, so a parse that reports success without filling every field would
    // fail the comparison.
    id.SetZero();
    EXPECT_EQ(id.ParseBraced(c.mText), c.mOk) << c.mText;
    if (c.mOk) {
      EXPECT_EQ(id, kRequestor) << c.mText;
    }
  }
  bqID id;
  EXPECT_FALSE(id.ParseBraced(nullptr));
}

TEST(bqID, ShortTextIsNotReadPastItsEnd) {
  // A heap block holding exactly the characters, without terminator room: the sanitizer would
  // report any read beyond the first character that does not fit.
  const char text[] = "{033a1470-8b2a-";
  char* exact = static_cast<char*>(malloc(sizeof(text)));
  memcpy(exact, text, sizeof(text));
  bqID id;
  // The text stops where the third group should begin, so the parse has to fail there.
  EXPECT_FALSE(id.ParseBraced(exact));
  free(exact);
}

TEST(bqID, RoundTrip) {
  const bqID ids[] = {
      kRequestor,
      {0xffffffff, 0xffff, 0xffff, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}}};
  for (const bqID& id : ids) {
    bqID parsed;
    ASSERT_TRUE(parsed.ParseBraced(Format(id).c_str()));
    EXPECT_EQ(parsed, id);
  }
  bqID* copy = kRequestor.CopyToHeap();
  EXPECT_EQ(*copy, kRequestor);
  // The copy belongs to the caller and is released with free, not delete.
  free(copy);
}

uint8_t sFill;
bool FillSource(void* aBuffer, size_t aLength) {
  memset(aBuffer, sFill, aLength);
  return true;
}
bool FailingSource(void*, size_t) { return false; }
// Carries on across calls, so successive ids receive different bytes. The product is cut to its
// low byte: 7 * 37 = 259 gives 3.
uint32_t sCounter;
bool CountingSource(void* aBuffer, size_t aLength) {
  auto* bytes = static_cast<uint8_t*>(aBuffer);
  for (size_t i = 0; i < aLength; ++i) {
    bytes[i] = static_cast<uint8_t>(sCounter++ * 37);
  }
  return true;
}

class RandomID : public ::testing::Test {
 protected:
  // Passing null brings back the default source. Without this, later tests would draw from a fake
  // one.
  void TearDown() override { detail::SetRandomBytesSourceForTesting(nullptr); }
};

TEST_F(RandomID, VersionAndVariantBits) {
  detail::SetRandomBytesSourceForTesting(FillSource);
  // All zeros shows which bits are forced to one, and all ones shows which are forced to zero.
  for (uint8_t fill : {0x00, 0xff}) {
    sFill = fill;
    bqID id;
    ASSERT_EQ(id.GenerateRandomInPlace(), BQ_OK);
    // The top four bits become 0100 and the lower twelve keep the source's bits.
    EXPECT_EQ(id.m2, fill ? 0x4fff : 0x4000);
    // The top two bits become 10, so 0x00 turns into 0x80 and 0xff into 0xbf.
    EXPECT_EQ(id.m3[0], fill ? 0xbf : 0x80);
    EXPECT_EQ(id.m0, fill ? 0xffffffffu : 0u);
  }
  detail::SetRandomBytesSourceForTesting(CountingSource);
  for (int i = 0; i < 50; ++i) {
    const std::string text = Format(bqID::GenerateRandom());
    // Index 15 is the first digit of the third group, counting the opening brace and two dashes.
    // Index 20 starts the fourth group, where leading bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(text[15], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[20]), std::string::npos) << text;
  }
}

TEST_F(RandomID, NoSourceIsReported) {
  detail::SetRandomBytesSourceForTesting(FailingSource);
  bqID id;
  // The in-place form can return an error code. GenerateRandom returns the id itself, so it
  // asserts instead, and the pattern below spells out the expanded macro text, which changes if
  // those macros do.
  EXPECT_EQ(id.GenerateRandomInPlace(), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_DEATH(
      bqID::GenerateRandom(),
      "HLV_RELEASE_ASSERT\\(\\(\\(bool\\)\\(__builtin_expect\\(!!\\(!BQ_FAILED_impl\\(rv\\)\\), "
      "1\\)\\)\\)\\)");
}

}  // namespace

namespace {

TEST(RandomIDFromOS, DistinctAndVersionFour) {
  bqID first = bqID::GenerateRandom();
  bqID second = bqID::GenerateRandom();
  EXPECT_NE(first, second);
  for (const bqID& id : {first, second}) {
    // The shifts keep the top four bits of m2 and the top two of m3[0], where 2 is binary 10.
    EXPECT_EQ(id.m2 >> 12, 4);
    EXPECT_EQ(id.m3[0] >> 6, 2);
  }
}

}  // namespace
