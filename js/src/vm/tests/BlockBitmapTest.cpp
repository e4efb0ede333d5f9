// The sparse bitmap and its AND/OR with dense bitmaps of every covering.
#include <gtest/gtest.h>

#include <vector>

#include "js/src/vm/BlockBitmap.h"

namespace js {
namespace {

TEST(BlockBitmap, BitsLiveInTheirBlocks) {
  BlockBitmap bitmap;
  EXPECT_FALSE(bitmap.TestBit(0));
  ASSERT_TRUE(bitmap.SetBit(32768));
  EXPECT_TRUE(bitmap.TestBit(32768));
  EXPECT_FALSE(bitmap.TestBit(0));
  EXPECT_FALSE(bitmap.TestBit(32769));
  EXPECT_EQ(bitmap.BlockCount(), 1u);
  ASSERT_TRUE(bitmap.SetBit(5 * 32768 + 4095));
  EXPECT_EQ(bitmap.BlockCount(), 2u);
}

TEST(BlockBitmap, AndOrWithDenseBitmapsOfEveryCovering) {
  // Bits in block 0 (words 0 and 511) and in block 1 (word 3).
  const size_t kBits[] = {1, 511 * 64 + 63, 32768 + 3 * 64 + 5};
  struct Row {
    const char* name;
    size_t denseWords;
    bool denseAllOnes;
    std::vector<bool> kept;  // per bit after AND
    size_t blocksAfterAnd;
  };
  const std::vector<Row> kRows = {
      {"no words", 0, true, {false, false, false}, 0},
      {"first word of block 0 only", 1, true, {true, true, false}, 1},
      {"block 0 fully", 512, true, {true, true, false}, 1},
      // Block 1's covered words are all zero: it goes, set word 3 with it.
      {"into block 1 up to before its set word", 512 + 3, true, {true, true, false}, 1},
      {"into block 1 through its set word", 512 + 4, true, {true, true, true}, 2},
      {"both blocks", 1024, true, {true, true, true}, 2},
      {"both blocks, zero words", 1024, false, {false, false, false}, 0},
  };
  for (const Row& row : kRows) {
    BlockBitmap bitmap;
    for (size_t bit : kBits) {
      ASSERT_TRUE(bitmap.SetBit(bit));
    }
    std::vector<uint64_t> words(row.denseWords, row.denseAllOnes ? ~uint64_t(0) : 0);
    DenseBitmap dense{words.data(), words.size()};
    bitmap.IntersectWith(dense);
    EXPECT_EQ(bitmap.BlockCount(), row.blocksAfterAnd) << row.name;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(bitmap.TestBit(kBits[i]), row.kept[i]) << row.name << " bit " << i;
    }
  }
  // OR writes only the covered words.
  for (size_t denseWords : {size_t(0), size_t(1), size_t(512), size_t(515), size_t(1024)}) {
    BlockBitmap bitmap;
    for (size_t bit : kBits) {
      ASSERT_TRUE(bitmap.SetBit(bit));
    }
    std::vector<uint64_t> words(denseWords, 0);
    DenseBitmap dense{words.data(), words.size()};
    bitmap.MergeInto(dense);
    for (size_t i = 0; i < 3; ++i) {
      size_t word = kBits[i] / 64;
      if (word < denseWords) {
        EXPECT_EQ((words[word] >> (kBits[i] % 64)) & 1, 1u) << denseWords << " bit " << i;
      }
    }
    size_t setWords = 0;
    for (uint64_t w : words) {
      setWords += w != 0;
    }
    size_t expected = 0;
    for (size_t bit : kBits) {
      expected += bit / 64 < denseWords;
    }
    EXPECT_EQ(setWords, expected) << denseWords;
  }
}

TEST(BlockBitmap, PartlyCoveredBlockKeepsItsUncoveredWords) {
  BlockBitmap bitmap;
  ASSERT_TRUE(bitmap.SetBit(0));          // word 0
  ASSERT_TRUE(bitmap.SetBit(100 * 64));   // word 100, not covered below
  std::vector<uint64_t> words(10, 0);     // covers words 0..9: word 0 becomes zero
  DenseBitmap dense{words.data(), words.size()};
  bitmap.IntersectWith(dense);
  // Every covered word is zero: the block goes even though word 100 was set.
  EXPECT_EQ(bitmap.BlockCount(), 0u);

  BlockBitmap kept;
  ASSERT_TRUE(kept.SetBit(0));
  ASSERT_TRUE(kept.SetBit(100 * 64));
  words[0] = 1;
  kept.IntersectWith(dense);
  EXPECT_TRUE(kept.TestBit(0));
  EXPECT_TRUE(kept.TestBit(100 * 64));
}

}  // namespace
}  // namespace js
