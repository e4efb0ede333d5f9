// js::BlockBitmap: a set of bit indexes over a huge, mostly empty index space. Only the 4096-byte
// blocks (32768 bits) that hold a set bit exist, found through a hash map from block number to
// block. Atom marking keeps one per zone and combines it with dense bitmaps (plain arrays of
// 64-bit words, word w matching word w & 511 of block w >> 9) by AND and OR. One thread.
#ifndef JS_SRC_VM_BLOCKBITMAP_H_
#define JS_SRC_VM_BLOCKBITMAP_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineHashTable.h"

namespace js {

struct DenseBitmap {
  uint64_t* words;
  size_t wordCount;
};

class BlockBitmap {
 public:
  static constexpr size_t kWordsPerBlock = 512;
  static constexpr size_t kBitsPerBlock = kWordsPerBlock * 64;
  using Block = uint64_t[kWordsPerBlock];

  BlockBitmap() = default;
  ~BlockBitmap();
  BlockBitmap(const BlockBitmap&) = delete;
  BlockBitmap& operator=(const BlockBitmap&) = delete;

  bool TestBit(size_t aBit) const;
  // False on out of memory (the bitmap unchanged).
  [[nodiscard]] bool SetBit(size_t aBit);
  // Makes sure the block holding aBit exists; false on out of memory.
  [[nodiscard]] bool EnsureBlockFor(size_t aBit);
  uint64_t* AddBlock(size_t aBlockNumber);
  void IntersectWith(const DenseBitmap& aDense);
  void MergeInto(const DenseBitmap& aDense) const;
  size_t MeasureBlocks(size_t (*aMallocSizeOf)(const void*)) const;
  size_t BlockCount() const { return mBlocks.Count(); }

 private:
  // The key hash is the block number times the golden ratio: the table's own multiplication.
  struct BlockHasher {
    using Lookup = size_t;
    static HashNumber Hash(size_t aNumber) { return HashNumber(aNumber); }
    static bool Match(size_t aKey, size_t aLookup) { return aKey == aLookup; }
  };
  EngineHashMap<size_t, uint64_t*, BlockHasher> mBlocks;
};

}  // namespace js

#endif  // JS_SRC_VM_BLOCKBITMAP_H_
