// SHA-1 against the published test vectors, fed whole and in pieces.
#include <gtest/gtest.h>

#include <string>

#include "platform/hlvglue/SHA1.h"

namespace {

// Hashes each input through Digest, which feeds it to one sum in pieces, finishes the sum and
// turns the bytes into lowercase hex for comparison with a known text. The piece size must not
// change the result. A sum is used once: updates first, then a single finish, after which more
// data stops the process.
std::string Hex(const halvane::SHA1Sum::Hash& aHash) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : aHash) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// aPieceSize must not be zero, or the loop would not advance. Empty input skips the loop, so
// finish runs on a sum that had no update.
std::string Digest(const std::string& aInput, size_t aPieceSize) {
  halvane::SHA1Sum sum;
  for (size_t i = 0; i < aInput.size(); i += aPieceSize) {
    // The last piece is cut to what remains: 56 bytes in pieces of 55 go in as 55 and 1.
    sum.update(aInput.data() + i, std::min(aPieceSize, aInput.size() - i));
  }
  halvane::SHA1Sum::Hash hash;
  sum.finish(hash);
  return Hex(hash);
}

TEST(HlvSHA1, KnownAnswers) {
  struct {
    std::string mInput;
    const char* mDigest;
  } const kCases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : kCases) {
    // Piece sizes that cross the 64-byte block and the 56-byte padding boundary differently.
    for (size_t piece :
         {size_t(1), size_t(7), size_t(55), size_t(64), size_t(65), size_t(1) << 20}) {
      EXPECT_EQ(Digest(c.mInput, piece), c.mDigest) << c.mInput.size() << " by " << piece;
    }
  }
}

TEST(HlvSHA1, PaddingBoundaries) {
  // Lengths around the block end, where the length field moves to an extra block.
  struct {
    // Padding adds one marker byte and an 8-byte length. 55 + 9 = 64 just fills a block, 56 + 9 =
    // 65 spills into a second, and 64 leaves the padding a block of its own.
    size_t mLength;
    const char* mDigest;
  } const kCases[] = {
      {55, "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {56, "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {64, "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Digest(std::string(c.mLength, 'a'), 64), c.mDigest) << c.mLength;
  }
}

TEST(HlvSHA1, FinishedSumTakesNoMoreData) {
  EXPECT_DEATH(
      {
        halvane::SHA1Sum sum;
        halvane::SHA1Sum::Hash hash;
        sum.finish(hash);
        sum.update("x", 1);
      },
      "HLV_RELEASE_ASSERT\\(!mDone\\) \\(a finished sum takes no more data\\)");
}

}  // namespace
