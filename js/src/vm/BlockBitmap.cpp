/*
 * Stores a sparse bit set in separately allocated blocks that the map points to and this class
 * frees. Setting a bit adds its block on demand, while testing one never allocates. The two dense
 * operations run in opposite directions: intersection edits this bitmap and may drop blocks, while
 * merging writes into the dense words and leaves this bitmap as it was.
 */
#include "js/src/vm/BlockBitmap.h"

#include <string.h>

#include "js/src/vm/EngineMalloc.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

uint64_t DenseWord(const DenseBitmap& aDense, size_t aIndex) {
  if (aIndex >= aDense.wordCount) {
    halvane::detail::InvalidArrayIndex_CRASH(aIndex, aDense.wordCount);
  }
  return aDense.words[aIndex];
}

}  // namespace

BlockBitmap::~BlockBitmap() {
  // The map holds raw pointers, so each block has to be freed by hand before the table goes away.
  for (decltype(mBlocks)::ModIterator it(mBlocks); !it.Done(); it.Next()) {
    js_free(it.Get().value);
  }
}

bool BlockBitmap::TestBit(size_t aBit) const {
  if (mBlocks.Empty()) {
    return false;
  }
  auto p = mBlocks.Find(aBit / kBitsPerBlock);
  if (!p) {
    return false;
  }
  // Bit 40005 is in block 1; its word is 625 & 511 = 113 and its bit within that word is 5.
  uint64_t word = p->value[(aBit >> 6) & (kWordsPerBlock - 1)];
  return (word >> (aBit & 63)) & 1;
}

bool BlockBitmap::SetBit(size_t aBit) {
  size_t number = aBit / kBitsPerBlock;
  uint64_t* block;
  if (auto p = mBlocks.Find(number)) {
    block = p->value;
  } else if (!(block = AddBlock(number))) {
    return false;
  }
  block[(aBit >> 6) & (kWordsPerBlock - 1)] |= uint64_t(1) << (aBit & 63);
  return true;
}

bool BlockBitmap::EnsureBlockFor(size_t aBit) {
  size_t number = aBit / kBitsPerBlock;
  return mBlocks.Find(number).Found() || AddBlock(number);
}

// The caller must already know that no block exists for aBlockNumber, as SetBit and EnsureBlockFor
// do, since nothing here looks for an earlier one or frees it.
uint64_t* BlockBitmap::AddBlock(size_t aBlockNumber) {
  auto* block = static_cast<uint64_t*>(js_malloc(sizeof(Block)));
  if (!block) {
    return nullptr;
  }
  memset(block, 0, sizeof(Block));
  if (!mBlocks.Put(aBlockNumber, block)) {
    js_free(block);
    return nullptr;
  }
  memset(block, 0, sizeof(Block));
  return block;
}

void BlockBitmap::IntersectWith(const DenseBitmap& aDense) {
  for (decltype(mBlocks)::ModIterator it(mBlocks); !it.Done(); it.Next()) {
    size_t start = it.Get().key * kWordsPerBlock;
    uint64_t* block = it.Get().value;
    int32_t n = int32_t(uint32_t(aDense.wordCount - start));
    // With 700 dense words, block 1 starts at word 512 and has 188 words covered, while block 2
    // starts at 1024, gets n = -324 and is dropped whole.
    if (n <= 0) {
      js_free(block);
      it.RemoveCurrent();
      continue;
    }
    size_t covered = size_t(n) < kWordsPerBlock ? size_t(n) : kWordsPerBlock;
    bool nonZero = false;
    for (size_t w = 0; w < covered; ++w) {
      block[w] &= DenseWord(aDense, start + w);
      nonZero |= block[w] != 0;
    }
    if (!nonZero) {
      js_free(block);
      it.RemoveCurrent();
    }
  }
}

void BlockBitmap::MergeInto(const DenseBitmap& aDense) const {
  // The cast only satisfies the iterator type; no entry is changed or removed.
  auto& blocks = const_cast<decltype(mBlocks)&>(mBlocks);
  for (decltype(mBlocks)::ModIterator it(blocks); !it.Done(); it.Next()) {
    size_t start = it.Get().key * kWordsPerBlock;
    int32_t n = int32_t(uint32_t(aDense.wordCount - start));
    if (n <= 0) {
      continue;
    }
    size_t covered = size_t(n) < kWordsPerBlock ? size_t(n) : kWordsPerBlock;
    for (size_t w = 0; w < covered; ++w) {
      aDense.words[start + w] |= it.Get().value[w];
    }
  }
}

size_t BlockBitmap::MeasureBlocks(size_t (*aMallocSizeOf)(const void*)) const {
  size_t total = mBlocks.SizeOfExcludingThis(aMallocSizeOf);
  auto& blocks = const_cast<decltype(mBlocks)&>(mBlocks);
  for (decltype(mBlocks)::ModIterator it(blocks); !it.Done(); it.Next()) {
    total += aMallocSizeOf(it.Get().value);
  }
  return total;
}

}  // namespace js
