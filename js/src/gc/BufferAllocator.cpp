/*
 * Hands out and reclaims a zone's variable-sized buffers: small ones carved from 16 KiB blocks,
 * medium ones made of whole 4 KiB chunk pages, and large ones mapped separately and found through
 * a shared table. Allocation cuts from free runs, and refill brings more from available chunks,
 * finished sweeps or new memory. Buffers are nursery-owned or tenured-owned; a minor sweep judges
 * the first kind and a major sweep the second. Each collection kind moves through state 0 (idle),
 * 1 (begun) and 2 (sweeping). In state 2 a background task owns the sweep list, and
 * adoptSweepResults takes its results back under the table lock.
 */
#include "js/src/gc/BufferAllocator.h"

#include <string.h>
#include <unistd.h>

#include <new>

#include "js/src/gc/Heap.h"
#include "js/src/gc/Memory.h"
#include "js/src/gc/Nursery.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/Printer.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/TimeStamp.h"

namespace js::gc {

namespace {

constexpr uint8_t kSweptPoison = 0x4B;
constexpr uint8_t kReleasedPoison = 0xAB;
constexpr size_t kPoisonBytes = 256;
// Granules below this one hold the block's header, so the scans and free runs of a small block
// start here: 33 * 16 = 528 bytes in.
constexpr size_t kFirstBlockGranule = kSmallBlockHeaderSize / kBufferGranuleSize;  // 33
constexpr size_t kBlockTrailerOffset = kSmallBlockSize - sizeof(FreeRun);
constexpr size_t kBlockClass = 10;  // the medium class of a 16 KiB block
constexpr size_t kHalfChunkClass = 15;

// ---- Bit sets ----
// Words that marking threads also write are read with relaxed atomic loads.

uint64_t LoadWord(const uint64_t* aWord) { return __atomic_load_n(aWord, __ATOMIC_RELAXED); }

// An index out of range stops the process rather than touching a neighbouring field of the chunk
// or block header.
void CheckBitIndex(size_t aIndex, size_t aBits) {
  if (aIndex >= aBits) halvane::detail::InvalidArrayIndex_CRASH(aIndex, aBits);
}
template <size_t Words>
bool TestBit(const uint64_t (&aWords)[Words], size_t aIndex) {
  CheckBitIndex(aIndex, Words * 64);
  return (LoadWord(&aWords[aIndex / 64]) >> (aIndex % 64)) & 1;
}
template <size_t Words>
void SetBitAtomic(uint64_t (&aWords)[Words], size_t aIndex) {
  CheckBitIndex(aIndex, Words * 64);
  __atomic_fetch_or(&aWords[aIndex / 64], uint64_t(1) << (aIndex % 64), __ATOMIC_RELAXED);
}
template <size_t Words>
void ClearBitAtomic(uint64_t (&aWords)[Words], size_t aIndex) {
  CheckBitIndex(aIndex, Words * 64);
  __atomic_fetch_and(&aWords[aIndex / 64], ~(uint64_t(1) << (aIndex % 64)), __ATOMIC_RELAXED);
}
template <size_t Words>
bool SetBitIfUnsetAtomic(uint64_t (&aWords)[Words], size_t aIndex) {
  CheckBitIndex(aIndex, Words * 64);
  uint64_t mask = uint64_t(1) << (aIndex % 64);
  return !(__atomic_fetch_or(&aWords[aIndex / 64], mask, __ATOMIC_RELAXED) & mask);
}
template <size_t Words>
void SetBitPlain(uint64_t (&aWords)[Words], size_t aIndex) {
  // The plain variants are used for allocStartBits alone; the bit sets that marking touches go
  // through the atomic ones.
  CheckBitIndex(aIndex, Words * 64);
  aWords[aIndex / 64] |= uint64_t(1) << (aIndex % 64);
}
template <size_t Words>
void ClearBitPlain(uint64_t (&aWords)[Words], size_t aIndex) {
  CheckBitIndex(aIndex, Words * 64);
  aWords[aIndex / 64] &= ~(uint64_t(1) << (aIndex % 64));
}
// The lowest set bit at or after aFrom; Words * 64 when none.
template <size_t Words>
size_t FindNextSet(const uint64_t (&aWords)[Words], size_t aFrom) {
  for (size_t w = aFrom / 64; w < Words; ++w) {
    uint64_t word = LoadWord(&aWords[w]);
    // Bits below aFrom in the first word are masked off: aFrom 70 looks at word 1 without its bits
    // 0 to 5. An aFrom of Words * 64 skips the loop, so scans may pass the last index plus one.
    if (w == aFrom / 64) word &= ~uint64_t(0) << (aFrom % 64);
    if (word) return w * 64 + size_t(__builtin_ctzll(word));
  }
  return Words * 64;
}
// The highest set bit at or below aFrom; SIZE_MAX when none.
template <size_t Words>
size_t FindPrevSet(const uint64_t (&aWords)[Words], size_t aFrom) {
  for (size_t w = aFrom / 64 + 1; w-- > 0;) {
    uint64_t word = LoadWord(&aWords[w]);
    // The mask keeps the bits up to and including aFrom. For bit 63 the whole word counts, and the
    // shift by 64 that the mask would need is undefined, so that case is left out.
    if (w == aFrom / 64 && aFrom % 64 != 63) word &= (uint64_t(1) << (aFrom % 64 + 1)) - 1;
    if (word) return w * 64 + 63 - size_t(__builtin_clzll(word));
  }
  return SIZE_MAX;
}

bool TestDecommitted(const BufferChunk* aChunk, size_t aPage) {
  return (aChunk->decommittedBits[aPage / 32] >> (aPage % 32)) & 1;
}
void SetDecommitted(BufferChunk* aChunk, size_t aPage, bool aValue) {
  uint32_t bit = uint32_t(1) << (aPage % 32);
  if (aValue) {
    aChunk->decommittedBits[aPage / 32] |= bit;
  } else {
    aChunk->decommittedBits[aPage / 32] &= ~bit;
  }
}

// ---- Address arithmetic ----

uintptr_t Addr(const void* aPointer) { return reinterpret_cast<uintptr_t>(aPointer); }
size_t PageIndex(uintptr_t aAddress) { return (aAddress >> 12) & 255; }
size_t BlockIndex(uintptr_t aAddress) { return (aAddress >> 14) & 63; }
size_t GranuleIndex(uintptr_t aAddress) { return (aAddress >> 4) & 1023; }
// The first page of a chunk is its header, so no small or medium buffer starts on a chunk
// boundary, while a large one is mapped exactly on one. The low address bits alone therefore tell
// the kinds apart.
bool IsLargeAddress(uintptr_t aAddress) { return (aAddress & (kBufferChunkSize - 1)) == 0; }
size_t RoundUp(size_t aValue, size_t aUnit) { return (aValue + aUnit - 1) & ~(aUnit - 1); }
size_t FloorLog2(size_t aValue) { return 63 - size_t(__builtin_clzll(aValue)); }
size_t CeilLog2(size_t aValue) { return aValue <= 1 ? 0 : FloorLog2(aValue - 1) + 1; }

// Requests round up to a class and runs round down, so a run found in the request's class or above
// is big enough. A 48-byte request asks for class 1, whose runs have at least 64 bytes, while a
// 48-byte run is filed in class 0.
size_t SmallRequestClass(size_t aSize) { return aSize <= 32 ? 0 : CeilLog2(aSize) - 5; }
// Medium classes continue above the small ones: 4 KiB is class 8, and 12 KiB rounds up to class
// 10, where runs have at least 16 KiB.
size_t MediumRequestClass(size_t aSize) { return CeilLog2(aSize) - 4; }
size_t SmallRunClass(size_t aSize) {
  size_t c = FloorLog2(aSize) - 5;
  // Class 7 takes every small run of 4 KiB or more, including the 15856 bytes of a fresh block,
  // which would otherwise come out as class 8 and look like a medium run.
  return c < 7 ? c : 7;
}
size_t MediumRunClass(size_t aSize) {
  // A run of a whole chunk has 255 pages, just under 1 MiB, and its logarithm would give class 15.
  // Requests above 512 KiB ask for class 16, so the full run is put there by hand.
  if (aSize >= kMaxMediumBufferSize) return 16;
  size_t c = FloorLog2(aSize) - 4;
  if (c > 16) halvane::detail::InvalidArrayIndex_CRASH(c, kFreeRunClassCount);
  return c;
}
bool InSmallBlock(uintptr_t aAddress) {
  return BufferChunk::FromAddress(aAddress)->isSmallBlock(BlockIndex(aAddress));
}
// A run's class follows from where it lies: small runs live inside blocks.
size_t RunClass(const FreeRun* aRun) {
  return InSmallBlock(aRun->start) ? SmallRunClass(aRun->size()) : MediumRunClass(aRun->size());
}

FreeRun* WriteRun(uintptr_t aStart, uintptr_t aEnd, bool aDecommitted) {
  // The run's record occupies its last bytes, so its end follows from the record's own address and
  // is not stored. Taking memory from the front then means moving start, and a neighbour can find
  // the run from the address where it ends.
  auto* run = reinterpret_cast<FreeRun*>(aEnd - sizeof(FreeRun));
  run->links = TaggedLinks();
  run->start = aStart;
  run->hasDecommittedPages = aDecommitted;
  return run;
}
FreeRun* RunEndingAt(uintptr_t aEnd) { return reinterpret_cast<FreeRun*>(aEnd - sizeof(FreeRun)); }

// The end (exclusive, in pages) of the medium allocation that starts at aPage.
size_t MediumEndPage(const BufferChunk* aChunk, size_t aPage) {
  size_t end = FindNextSet(aChunk->allocEndBits, aPage);
  // Without an end bit the result is 257, one page past the chunk. The sweep clamps that value
  // before using it.
  return end == kBufferPagesPerChunk ? kBufferPagesPerChunk + 1 : end + 1;
}
size_t SmallEndGranule(const SmallBufferBlock* aBlock, size_t aGranule) {
  size_t end = FindNextSet(aBlock->allocEndBits, aGranule);
  return end == kGranulesPerBlock ? kGranulesPerBlock + 1 : end + 1;
}

// Recommits the pages of a run from its start rounded up to a page up to its trailer's page.
void RecommitRun(FreeRun* aRun) {
  BufferChunk* chunk = BufferChunk::FromAddress(aRun->start);
  size_t first = RoundUp(aRun->start - chunk->address(), kBufferPageSize) / kBufferPageSize;
  // The page that holds the run's record was never discarded, so recommitting stops in front of
  // it. The whole run is recommitted, not just the part about to be used, which is why the flag
  // can be cleared afterwards.
  size_t trailerPage = PageIndex(Addr(aRun));
  if (first < trailerPage) {
    ReusePages(reinterpret_cast<void*>(chunk->pageAddress(first)),
               (trailerPage - first) * kBufferPageSize);
    for (size_t p = first; p < trailerPage; ++p) SetDecommitted(chunk, p, false);
  }
  aRun->hasDecommittedPages = 0;
}

void Poison(uintptr_t aStart, size_t aSize, uint8_t aByte) {
  // At most the first 256 bytes are overwritten. Callers poison before they write a run record
  // over the same memory; the other order could destroy the record of a short run.
  memset(reinterpret_cast<void*>(aStart), aByte, aSize < kPoisonBytes ? aSize : kPoisonBytes);
}

LargeBufferTable* TableOf(GCRuntime* aGC) { return &aGC->largeBuffers; }

// A value that may be absent (negative); reading an absent one stops the process.
struct MaybeValue {
  int value;
  bool isSome() const { return value >= 0; }
  int ref() const {
    HLV_RELEASE_ASSERT(isSome());
    return value;
  }
};

}  // namespace

// ---- Lists ----------------------------------------------------------------------------------

void FreeRunLists::pushFront(size_t aClass, FreeRun* aRun) {
  // Bit k of the mask is set exactly while list k has entries, which lets takeRun pick a class
  // without walking the lists. Code that works on the lists directly has to correct the mask
  // itself.
  lists[aClass].pushFront(aRun);
  mask |= uint32_t(1) << aClass;
}
void FreeRunLists::pushBack(size_t aClass, FreeRun* aRun) {
  lists[aClass].pushBack(aRun);
  mask |= uint32_t(1) << aClass;
}
void FreeRunLists::remove(size_t aClass, FreeRun* aRun) {
  lists[aClass].remove(aRun);
  // The bit goes with the last run of the class; a bit left behind would make takeRun read the
  // front of an empty list.
  if (lists[aClass].isEmpty()) mask &= ~(uint32_t(1) << aClass);
}
void FreeRunLists::clear() {
  for (auto& list : lists) list.clear();
  mask = 0;
}

void AvailableChunkLists::pushBack(size_t aIndex, BufferChunk* aChunk) {
  lists[aIndex].pushBack(aChunk);
  mask |= uint32_t(1) << aIndex;
}
void AvailableChunkLists::pushFront(size_t aIndex, BufferChunk* aChunk) {
  lists[aIndex].pushFront(aChunk);
  mask |= uint32_t(1) << aIndex;
}
void AvailableChunkLists::remove(size_t aIndex, BufferChunk* aChunk) {
  lists[aIndex].remove(aChunk);
  if (lists[aIndex].isEmpty()) mask &= ~(uint32_t(1) << aIndex);
}
BufferChunk* AvailableChunkLists::popFront(size_t aIndex) {
  BufferChunk* chunk = lists[aIndex].popFront();
  if (lists[aIndex].isEmpty()) mask &= ~(uint32_t(1) << aIndex);
  return chunk;
}

bool BufferChunk::isSmallBlock(size_t aBlock) const {
  CheckBitIndex(aBlock, kSmallBlocksPerChunk);
  return (__atomic_load_n(&smallBlockBits, __ATOMIC_RELAXED) >> aBlock) & 1;
}

size_t BufferChunk::largestFreeClass() const {
  uint32_t m = freeRuns.mask & 0x1FFFF;
  // Chunks are filed by their largest run: runs in classes 3 and 9 give 9. A chunk without runs
  // gets the last list, 17, which no request reaches.
  return m ? FloorLog2(m) : kAvailableChunkListCount - 1;
}

// ---- The large-buffer table -------------------------------------------------------------------

MaybeBufferLock::~MaybeBufferLock() {
  if (mLocked) mTable->mutex.unlock();
}
void MaybeBufferLock::engage() {
  // Engaging a lock twice stops the process, so code handed a guard has to test isSome() first.
  HLV_RELEASE_ASSERT(!isSome());
  mTable->mutex.lock();
  mLocked = true;
}
void MaybeBufferLock::release() {
  if (!mLocked) return;
  mLocked = false;
  mTable->mutex.unlock();
}

// The map starts without storage; it grows on the first insertion.
LargeBufferTable::LargeBufferTable() = default;

LargeBufferRecord* LargeBufferTable::lookup(uintptr_t aAddress, MaybeBufferLock& aGuard) {
  // The table is shared with the background sweep, which removes entries, so the lock is needed
  // while a sweep is counted. It stays with the caller's guard and so also covers the use of the
  // returned record. The guard must arrive unlocked, and an address that is not in the table stops
  // the process.
  if (isSweeping()) aGuard.engage();
  auto p = map.Find(aAddress);
  HLV_RELEASE_ASSERT(p.Found());
  return p->value;
}

// ---- The heap -----------------------------------------------------------------------------------

BufferHeap::BufferHeap(GCRuntime* aGC, ZoneHeap* aZone)
    : mGC(aGC), mZone(aZone), mTable(TableOf(aGC)) {}

BufferHeap::~BufferHeap() {
  // The collector has waited for this heap's sweeps; their results are taken over first.
  if (mMinorState == 2 || mMajorState == 2) {
    // adoptSweepResults has to run under the table lock, and it moves finished chunks and records
    // onto the lists that are emptied below.
    MaybeBufferLock lock(mTable);
    lock.engage();
    adoptSweepResults();
  }
  // Large buffers first: their records live in the chunks.
  for (TaggedList<LargeBufferRecord>* list :
       {&mLargeNursery, &mLargeTenured, &mLargeNurseryBeingSwept, &mLargeTenuredBeingSwept,
        &mSweptLargeTenured}) {
    while (LargeBufferRecord* record = list->popFront()) {
      {
        MaybeBufferLock lock(mTable);
        if (mTable->isSweeping()) lock.engage();
        mTable->map.Remove(record->address);
      }
      UnmapMemory(reinterpret_cast<void*>(record->address), record->size);
    }
  }
  auto drop = [this](TaggedList<BufferChunk>& aList) {
    while (BufferChunk* chunk = aList.popFront()) recycleChunk(chunk);
  };
  drop(mMixedChunks);
  drop(mTenuredChunks);
  drop(mMinorSweepList);
  drop(mMajorSweepList);
  drop(mSweptMixed);
  drop(mSweptTenured);
  for (AvailableChunkLists* available : {&mAvailableMixed, &mAvailableTenured}) {
    // The lists were drained directly, past AvailableChunkLists::popFront, so the mask is reset by
    // hand.
    for (auto& list : available->lists) drop(list);
    available->mask = 0;
  }
}

// The free runs need no test: each lies in a chunk, and a chunk is on one of these lists.
bool BufferHeap::isEmpty() const {
  return mMixedChunks.isEmpty() && mTenuredChunks.isEmpty() && mMinorSweepList.isEmpty() &&
         mMajorSweepList.isEmpty() && mSweptMixed.isEmpty() && mSweptTenured.isEmpty() &&
         mAvailableMixed.isEmpty() && mAvailableTenured.isEmpty() && mLargeNursery.isEmpty() &&
         mLargeTenured.isEmpty() && mLargeNurseryBeingSwept.isEmpty() &&
         mLargeTenuredBeingSwept.isEmpty() && mSweptLargeTenured.isEmpty();
}

// ---- Accounting ----

void BufferHeap::addNurseryBytes(size_t aBytes) {
  Nursery* nursery = mGC->nursery;
  if (!nursery) return;
  Nursery::Space& space = nursery->toSpace();
  space.mallocedBufferBytes += aBytes;
  // With a nursery capacity of 16 MiB, more than 128 MiB of nursery-owned buffers asks for a minor
  // collection. The collection is requested, not run here.
  if (space.mallocedBufferBytes > 8 * nursery->capacity) {
    nursery->requestCollection(JS::GCReason::NURSERY_MALLOC_BUFFERS);
  }
}
void BufferHeap::subNurseryBytes(size_t aBytes) {
  Nursery* nursery = mGC->nursery;
  if (!nursery) return;
  // The counter restarts at every minor collection, so it may hold less than a survivor's size.
  size_t& counter = nursery->toSpace().mallocedBufferBytes;
  counter = counter > aBytes ? counter - aBytes : 0;
}
void BufferHeap::addTenuredBytes(size_t aBytes, bool aInGC) {
  mZone->mallocHeapSize.fetch_add(aBytes, std::memory_order_relaxed);
  // Inside a collection the bytes are counted without checking whether they should trigger another
  // one.
  if (!aInGC) mGC->maybeTriggerAfterMallocOrJit(mZone);
}
namespace {
void SaturatingSub(std::atomic<size_t>& aCounter, size_t aBytes) {
  size_t old = aCounter.load(std::memory_order_relaxed);
  // A failed exchange reloads old, so the clamped difference is computed afresh on each try.
  // Clamping at 0 keeps the counter from wrapping around when more is subtracted than it holds.
  while (!aCounter.compare_exchange_weak(old, old > aBytes ? old - aBytes : 0,
                                         std::memory_order_relaxed)) {
  }
}
}  // namespace
void BufferHeap::subTenuredBytes(size_t aBytes, bool aRetained) {
  SaturatingSub(mZone->mallocHeapSize, aBytes);
  // The retained count starts as a copy of the heap size when a major collection begins. Memory
  // that was part of that copy is therefore taken from both counters when it is freed.
  if (aRetained) SaturatingSub(mZone->mallocRetainedBytes, aBytes);
}

// ---- Allocation ----

void* BufferHeap::allocate(size_t aBytes, bool aNurseryOwned) {
  return allocateImpl(aBytes, aNurseryOwned, false);
}

void* BufferHeap::allocateDuringCollection(size_t aBytes, bool aNurseryOwned) {
  void* buffer = allocateImpl(aBytes, aNurseryOwned, true);
  // The minor sweep frees nursery-owned buffers without a mark, so a buffer made while the
  // collection runs is marked as staying before its owner is ever traced.
  if (buffer && aNurseryOwned) decideNurseryOwned(buffer, /* aStaysInNursery = */ true);
  return buffer;
}

void* BufferHeap::allocateImpl(size_t aBytes, bool aNurseryOwned, bool aInGC) {
  if (aBytes > kMaxMediumBufferSize) return allocateLarge(aBytes, aNurseryOwned, aInGC);
  if (aBytes <= kMaxSmallBufferSize) return allocateSmall(aBytes, aNurseryOwned, aInGC);
  return allocateMedium(aBytes, aNurseryOwned, aInGC);
}

void* BufferHeap::takeRun(size_t aClass, size_t aMaxClass, size_t aSize) {
  // This drops the classes below the request. With runs in classes 8 and 10, a request of class 9
  // keeps 10 alone. Every run in a remaining class fits, so the front of the lowest one is taken
  // without a search.
  uint32_t eligible = mFreeRuns.mask & ~((uint32_t(1) << aClass) - 1);
  if (!eligible) return nullptr;
  size_t i = size_t(__builtin_ctz(eligible));
  // Small requests pass 7 as their maximum and so never cut into a medium run; they need a block
  // with a header around them.
  if (i > aMaxClass) return nullptr;
  FreeRun* run = mFreeRuns.lists[i].front();
  if (run->hasDecommittedPages) RecommitRun(run);
  uintptr_t buffer = run->start;
  // The buffer comes from the front of the run, so the record at the end stays where it is and
  // moving start is enough.
  run->start += aSize;
  // The run stays at the front of its list while it is still big enough for it.
  size_t remaining = run->end() - run->start;
  // The threshold is the smallest size of class i: 4 KiB for class 7, 16 KiB for class 10. For
  // class 16 it is 1 MiB, more than a chunk can have left, so such a run is always refiled after a
  // cut.
  if (remaining >= (size_t(1) << (i <= 7 ? i + 5 : i + 4))) return reinterpret_cast<void*>(buffer);
  mFreeRuns.remove(i, run);
  // A run that shrank below a trailer's size is dropped: its bytes went to the allocation.
  if (remaining >= sizeof(FreeRun)) mFreeRuns.pushFront(RunClass(run), run);
  return reinterpret_cast<void*>(buffer);
}

void* BufferHeap::allocateMedium(size_t aBytes, bool aNurseryOwned, bool aInGC) {
  size_t size = RoundUp(aBytes, kBufferPageSize);
  size_t c = MediumRequestClass(size);
  void* buffer;
  // A successful refill puts a run of a fitting class on the heap's lists, so the loop ends with a
  // buffer or with refill giving up.
  while (!(buffer = takeRun(c, kFreeRunClassCount - 1, size))) {
    if (!refill(c, kFreeRunClassCount - 1, /* aSmall = */ false, aInGC)) return nullptr;
  }
  finishMedium(buffer, size, aNurseryOwned, aInGC);
  return buffer;
}

void BufferHeap::markChunkMixed(BufferChunk* aChunk) {
  // The minor sweep visits mixed chunks alone, so a chunk has to change lists with its first
  // nursery-owned buffer. Runs in use come from mTenuredChunks or mMixedChunks, so an unflagged
  // chunk is found in the former.
  if (aChunk->hasNurseryOwnedBuffers) return;
  mTenuredChunks.remove(aChunk);
  mMixedChunks.pushBack(aChunk);
  aChunk->hasNurseryOwnedBuffers = 1;
}

void BufferHeap::finishMedium(void* aBuffer, size_t aSize, bool aNurseryOwned, bool aInGC) {
  BufferChunk* chunk = BufferChunk::FromAddress(Addr(aBuffer));
  size_t first = PageIndex(Addr(aBuffer));
  // A 12 KiB buffer at page 5 gets its start bit at 5 and its end bit at 7. The size is not stored
  // anywhere else; MediumEndPage recovers it from these two bits.
  size_t last = first + aSize / kBufferPageSize - 1;
  CheckBitIndex(last, kBufferPagesPerChunk);
  SetBitPlain(chunk->allocStartBits, first);
  SetBitAtomic(chunk->allocEndBits, last);
  if (aNurseryOwned) {
    // The owner bit on the first page decides which sweep may free the buffer and which byte
    // counter it is charged to.
    SetBitAtomic(chunk->nurseryOwnedBits, first);
    markChunkMixed(chunk);
    addNurseryBytes(aSize);
  } else {
    ClearBitAtomic(chunk->nurseryOwnedBits, first);
    addTenuredBytes(aSize, aInGC);
  }
}

void* BufferHeap::allocateSmall(size_t aBytes, bool aNurseryOwned, bool aInGC) {
  // Sizes are multiples of 16 with at least one granule, so a request of 40 bytes takes 48 and one
  // of 0 bytes still gets its own address.
  size_t size = aBytes < kBufferGranuleSize ? kBufferGranuleSize : RoundUp(aBytes, 16);
  size_t c = SmallRequestClass(size);
  void* buffer;
  while (!(buffer = takeRun(c, 7, size))) {
    if (!refill(c, 7, /* aSmall = */ true, aInGC)) return nullptr;
  }
  uintptr_t address = Addr(buffer);
  SmallBufferBlock* block = SmallBufferBlock::FromAddress(address);
  size_t first = GranuleIndex(address);
  size_t last = first + size / kBufferGranuleSize - 1;
  CheckBitIndex(last, kGranulesPerBlock);
  SetBitPlain(block->allocStartBits, first);
  SetBitAtomic(block->allocEndBits, last);
  // No bytes are charged here, for either owner: the whole 16 KiB block was charged to the zone
  // when it was made. The sweep relies on this and credits a block when it becomes empty.
  if (aNurseryOwned) {
    SetBitAtomic(block->nurseryOwnedBits, first);
    if (!block->hasNurseryOwnedBuffers) {
      block->hasNurseryOwnedBuffers = 1;
      markChunkMixed(BufferChunk::FromAddress(address));
    }
  } else {
    ClearBitAtomic(block->nurseryOwnedBits, first);
  }
  return buffer;
}

bool BufferHeap::refill(size_t aClass, size_t aMaxClass, bool aSmall, bool aInGC) {
  for (;;) {
    // Sources are tried from cheap to dear: chunks already swept, results a background sweep has
    // handed over, then new memory. Each success leaves the run on mFreeRuns for the caller to
    // take.
    if (takeAvailableChunk(mAvailableMixed, mMixedChunks, aClass, aMaxClass)) return true;
    if (takeAvailableChunk(mAvailableTenured, mTenuredChunks, aClass, aMaxClass)) return true;
    if (mSweptDataAvailable.load(std::memory_order_acquire)) {
      MaybeBufferLock lock(mTable);
      lock.engage();
      adoptSweepResults();
      // Adoption resets the flag, so going round again looks at the new chunks once and then moves
      // on, unless the sweep delivers more meanwhile.
      continue;
    }
    if (aSmall ? newSmallBlock(aInGC) : getMoreSpace(aClass, aInGC)) return true;
    // With mHeldCollectorLock set the request fails instead of waiting; a running sweep takes the
    // GC lock itself when it recycles an empty chunk.
    if (mHeldCollectorLock) return false;
    // What the collector can free for us without collecting is the result of a sweep still
    // running: wait for it and try again when it handed something back.
    WaitForBufferSweeps(mGC);
    if (!mSweptDataAvailable.load(std::memory_order_acquire)) return false;
  }
}

void BufferHeap::moveChunkRunsToHeap(BufferChunk* aChunk) {
  for (size_t k = 0; k < kFreeRunClassCount; ++k) {
    if (aChunk->freeRuns.lists[k].isEmpty()) continue;
    // Whole lists are appended past FreeRunLists::pushBack, so the heap's mask is updated here and
    // the chunk's is cleared at the end. From then on ownsFreeRuns is 0, and the chunk's runs have
    // to be looked for on the heap's lists.
    mFreeRuns.lists[k].append(aChunk->freeRuns.lists[k]);
    mFreeRuns.mask |= uint32_t(1) << k;
  }
  aChunk->freeRuns.mask = 0;
  aChunk->ownsFreeRuns = 0;
}

bool BufferHeap::takeAvailableChunk(AvailableChunkLists& aAvailable,
                                    TaggedList<BufferChunk>& aTarget, size_t aClass,
                                    size_t aMaxClass) {
  // The loop starts below the requested class on purpose: for each smaller class the heap has run
  // out of, one chunk is taken along. For class 9 with chunks filed under 3 and 10, both are
  // moved, and the second ends the search. Classes the heap still has runs for are passed over.
  for (size_t i = 0; i <= aMaxClass; ++i) {
    if (!(aAvailable.mask & (uint32_t(1) << i))) continue;
    if (mFreeRuns.mask & (uint32_t(1) << i)) continue;
    BufferChunk* chunk = aAvailable.popFront(i);
    aTarget.pushBack(chunk);
    moveChunkRunsToHeap(chunk);
    if (i >= aClass) return true;
  }
  return false;
}

bool BufferHeap::getMoreSpace(size_t aClass, bool aInGC) {
  // While marking runs, a chunk waiting for the major sweep may be put back to use rather than
  // mapping a new one. The list was built with full chunks first and then by rising class, so its
  // back has the most room.
  if (mMajorState == 1 && !mMajorSweepList.isEmpty()) {
    JS::GCOptions options =
        JS::GCOptions(MaybeValue{mGC->hasCurrentOptions ? int(mGC->currentOptions) : -1}.ref());
    BufferChunk* last = mMajorSweepList.back();
    // The chunk must have a free run of at least class 15, 512 KiB, even for a small request.
    // Class 17 means no free run and is excluded by its own test, being numerically larger.
    size_t wanted = aClass > kHalfChunkClass ? aClass : kHalfChunkClass;
    if (options != JS::GCOptions::Shrink && last->largestFreeClass() != 17 &&
        last->largestFreeClass() >= wanted) {
      mMajorSweepList.remove(last);
      // The chunk leaves this collection's sweep: all its buffers now count as live, including new
      // ones that marking has not seen. Marks set before this moment are left over and have to be
      // cleared before a later collection reads them.
      last->allocatedDuringCollection = 1;
      last->markBitsNeedClearing = 1;
      mTenuredChunks.pushBack(last);
      moveChunkRunsToHeap(last);
      return true;
    }
  }
  Chunk* arenaChunk;
  bool startBackground;
  {
    AutoLockGC lock(mGC);
    arenaChunk = mGC->takeChunkForZone(aInGC ? StallAndRetry::Yes : StallAndRetry::No, lock);
    startBackground = lock.startBackgroundAllocation;
    // The request to start background allocation is taken out of the lock and acted on after it
    // has been released.
    lock.startBackgroundAllocation = false;
  }
  if (startBackground) mGC->startBackgroundChunkAllocIfIdle();
  if (!arenaChunk) return false;
  // Arena chunks from the pool may have decommitted arenas and poisoned cells.
  if (arenaChunk->header.freeCommittedArenas < arenaChunk->header.freeArenas) {
    ReusePages(arenaChunk, kBufferChunkSize);
  }
  UnpoisonRange(arenaChunk, kBufferChunkSize);
  auto* chunk = reinterpret_cast<BufferChunk*>(arenaChunk);
  memset(static_cast<void*>(chunk), 0, sizeof(BufferChunk));
  chunk->runtime = mGC->rt;
  chunk->kind = kBufferChunkKind;
  chunk->zone = mZone->zone;
  // A chunk made during a major collection counts as live in that collection, so its buffers need
  // no marks.
  chunk->allocatedDuringCollection = mMajorState != 0;
  mTenuredChunks.pushBack(chunk);
  // The whole chunk after its header page becomes one run of 255 pages, filed directly in class
  // 16.
  FreeRun* run = WriteRun(chunk->pageAddress(1), chunk->address() + kBufferChunkSize, false);
  mFreeRuns.pushFront(16, run);
  return true;
}

bool BufferHeap::newSmallBlock(bool aInGC) {
  // A block is an ordinary tenured-owned medium buffer of four pages, aligned to its size so that
  // the block header can be found from any address inside.
  void* memory = allocateAlignedBlock(aInGC);
  if (!memory) return false;
  auto* block = static_cast<SmallBufferBlock*>(memory);
  memset(static_cast<void*>(block), 0, sizeof(SmallBufferBlock));
  BufferChunk* chunk = BufferChunk::FromAddress(block->address());
  // Setting this bit changes how every address in these 16 KiB is read: from now on they are
  // granules of a block and not pages. Marking threads read the same word, hence the atomic
  // update.
  __atomic_fetch_or(&chunk->smallBlockBits, uint64_t(1) << BlockIndex(block->address()),
                    __ATOMIC_RELAXED);
  FreeRun* run =
      WriteRun(block->address() + kSmallBlockHeaderSize, block->address() + kSmallBlockSize, false);
  mFreeRuns.pushFront(7, run);
  return true;
}

void* BufferHeap::tryAlignedFromRun(FreeRun* aRun, size_t aClass, size_t aSize) {
  // A run from 0x5000 to 0xE000 gives the piece at 0x8000. The 12 KiB before it become a run of
  // their own, and the run's old record keeps the 8 KiB from 0xC000.
  uintptr_t piece = RoundUp(aRun->start, kSmallBlockSize);
  if (piece + aSize > aRun->end()) return nullptr;
  // Recommitting comes first because the record of the front part is written just below the piece,
  // on a page that may have been discarded.
  if (aRun->hasDecommittedPages) RecommitRun(aRun);
  mFreeRuns.remove(aClass, aRun);
  if (piece != aRun->start) {
    FreeRun* before = WriteRun(aRun->start, piece, false);
    mFreeRuns.pushBack(MediumRunClass(before->size()), before);
  }
  aRun->start = piece + aSize;
  if (aRun->end() - aRun->start >= sizeof(FreeRun)) mFreeRuns.pushFront(RunClass(aRun), aRun);
  return reinterpret_cast<void*>(piece);
}

void* BufferHeap::tryAlignedFrom(size_t aFirstClass, size_t aSize) {
  uint32_t eligible = mFreeRuns.mask & ~((uint32_t(1) << aFirstClass) - 1);
  if (!eligible) return nullptr;
  // Two tries are enough. A run of class 11 has 32 KiB and page alignment wastes at most 12 KiB,
  // so an aligned 16 KiB piece fits; only class 10 can fail, and then the next class with runs is
  // at least 11.
  size_t i = size_t(__builtin_ctz(eligible));
  if (void* piece = tryAlignedFromRun(mFreeRuns.lists[i].front(), i, aSize)) return piece;
  eligible &= ~(uint32_t(1) << i);
  if (!eligible) return nullptr;
  size_t j = size_t(__builtin_ctz(eligible));
  return tryAlignedFromRun(mFreeRuns.lists[j].front(), j, aSize);
}

void* BufferHeap::allocateAlignedBlock(bool aInGC) {
  void* piece = tryAlignedFrom(kBlockClass, kSmallBlockSize);
  if (!piece) {
    // One class above the block's own size is asked for, because a 16 KiB run that is not aligned
    // would be useless here.
    if (!refill(kBlockClass + 1, kFreeRunClassCount - 1, /* aSmall = */ false, aInGC)) {
      return nullptr;
    }
    piece = tryAlignedFrom(kBlockClass, kSmallBlockSize);
    if (!piece) return nullptr;
  }
  finishMedium(piece, kSmallBlockSize, /* aNurseryOwned = */ false, aInGC);
  return piece;
}

void* BufferHeap::allocateLarge(size_t aBytes, bool aNurseryOwned, bool aInGC) {
  // Rounding up to a chunk multiple would overflow for sizes this close to SIZE_MAX.
  if (aBytes > SIZE_MAX - (kBufferChunkSize - 1)) return nullptr;
  size_t size = RoundUp(aBytes, kBufferChunkSize);
  // The record is itself a small buffer with the same owner as the memory it describes. Its chunk
  // header names the zone, which is how tracing gets from a large buffer to its heap.
  auto* record = static_cast<LargeBufferRecord*>(
      allocateSmall(sizeof(LargeBufferRecord), aNurseryOwned, aInGC));
  if (!record) return nullptr;
  void* memory =
      MapAlignedMemory(size, kBufferChunkSize, aInGC ? StallAndRetry::Yes : StallAndRetry::No);
  if (!memory) return nullptr;
  record->links = TaggedLinks();
  record->address = Addr(memory);
  record->size = size;
  record->marked = 0;
  record->nurseryOwned = aNurseryOwned;
  record->allocatedDuringCollection = 0;
  bool inserted;
  {
    MaybeBufferLock lock(mTable);
    // The insertion needs the lock while a sweep is counted, since the sweep removes entries from
    // the same map.
    if (mTable->isSweeping()) lock.engage();
    inserted = mTable->map.Put(record->address, record);
  }
  if (!inserted) {
    UnmapMemory(memory, size);
    return nullptr;
  }
  if (aNurseryOwned) {
    mLargeNursery.pushBack(record);
    addNurseryBytes(size);
  } else {
    // A buffer born during a major collection counts as live in it. Nursery-owned ones get this
    // flag when they are promoted.
    record->allocatedDuringCollection = mMajorState != 0;
    mLargeTenured.pushBack(record);
    addTenuredBytes(size, aInGC);
  }
  return memory;
}

// ---- Size, reallocation and release ----

size_t BufferHeap::allocationSize(void* aBuffer) {
  uintptr_t address = Addr(aBuffer);
  if (IsLargeAddress(address)) {
    // The guard lasts until the return, so the size is read while the sweep is still shut out of
    // the table.
    MaybeBufferLock lock(mTable);
    return mTable->lookup(address, lock)->size;
  }
  BufferChunk* chunk = BufferChunk::FromAddress(address);
  if (chunk->isSmallBlock(BlockIndex(address))) {
    SmallBufferBlock* block = SmallBufferBlock::FromAddress(address);
    size_t g = GranuleIndex(address);
    return (SmallEndGranule(block, g) - g) * kBufferGranuleSize;
  }
  size_t p = PageIndex(address);
  return (MediumEndPage(chunk, p) - p) * kBufferPageSize;
}

namespace {
size_t RoundForKind(size_t aBytes) {
  // The rounding has to match what the three allocation paths do, because reallocate compares the
  // result with a real allocation size. SIZE_MAX stands for a size that cannot be rounded; no
  // buffer has it, so the request goes on to allocate, which refuses it.
  if (aBytes <= kMaxSmallBufferSize) {
    return aBytes < kBufferGranuleSize ? kBufferGranuleSize : RoundUp(aBytes, kBufferGranuleSize);
  }
  if (aBytes <= kMaxMediumBufferSize) return RoundUp(aBytes, kBufferPageSize);
  if (aBytes > SIZE_MAX - (kBufferChunkSize - 1)) return SIZE_MAX;
  return RoundUp(aBytes, kBufferChunkSize);
}
}  // namespace

void* BufferHeap::reallocate(void* aBuffer, size_t aNewBytes, bool aNurseryOwned) {
  if (!aBuffer) return allocate(aNewBytes, aNurseryOwned);
  size_t newSize = RoundForKind(aNewBytes);
  size_t oldSize = allocationSize(aBuffer);
  uintptr_t address = Addr(aBuffer);
  bool medium = !IsLargeAddress(address) && !InSmallBlock(address);
  // Resizing in place is for buffers that are medium before and after. Other cases, and an
  // in-place attempt that fails, go through allocate, copy and release.
  if (medium && aNewBytes > kMaxSmallBufferSize && aNewBytes <= kMaxMediumBufferSize) {
    if (newSize < oldSize && shrinkMediumInPlace(aBuffer, oldSize, newSize)) return aBuffer;
    if (newSize > oldSize && growMediumInPlace(aBuffer, oldSize, newSize)) return aBuffer;
  }
  if (newSize == oldSize) return aBuffer;
  void* fresh = allocate(aNewBytes, aNurseryOwned);
  // On failure the old buffer is untouched and still belongs to the caller.
  if (!fresh) return nullptr;
  // The copy takes the smaller of the two rounded sizes, which both buffers really have.
  memcpy(fresh, aBuffer, oldSize < newSize ? oldSize : newSize);
  release(aBuffer);
  return fresh;
}

bool BufferHeap::mediumGuardsPass(BufferChunk* aChunk) {
  // A background minor sweep may be rewriting the bits and runs of a mixed chunk. Its finished
  // results are adopted first, which can end the sweep or turn this chunk into a tenured one, and
  // then the test is made again.
  if (mMinorState == 2 && aChunk->hasNurseryOwnedBuffers) {
    if (!mSweptDataAvailable.load(std::memory_order_acquire)) return false;
    {
      MaybeBufferLock lock(mTable);
      lock.engage();
      adoptSweepResults();
    }
    if (mMinorState == 2 && aChunk->hasNurseryOwnedBuffers) return false;
  }
  // A running major sweep owns the chunks that existed when it began, while those allocated during
  // the collection are not on its list. On false, a resize falls back to copying, and a release
  // leaves the buffer to a later sweep.
  return !(mMajorState == 2 && !aChunk->allocatedDuringCollection);
}

void BufferHeap::refileChunk(BufferChunk* aChunk, size_t aOldIndex) {
  size_t index = aChunk->largestFreeClass();
  // The chunk must be taken off under the index it was filed with, so callers read
  // largestFreeClass before they change its runs.
  if (index == aOldIndex) return;
  AvailableChunkLists& lists = aChunk->hasNurseryOwnedBuffers ? mAvailableMixed : mAvailableTenured;
  lists.remove(aOldIndex, aChunk);
  lists.pushBack(index, aChunk);
}

void BufferHeap::fileChunk(BufferChunk* aChunk, bool aAtFront) {
  AvailableChunkLists& lists = aChunk->hasNurseryOwnedBuffers ? mAvailableMixed : mAvailableTenured;
  size_t index = aChunk->largestFreeClass();
  if (aAtFront) {
    lists.pushFront(index, aChunk);
  } else {
    lists.pushBack(index, aChunk);
  }
}

bool BufferHeap::shrinkMediumInPlace(void* aBuffer, size_t aOldSize, size_t aNewSize) {
  uintptr_t address = Addr(aBuffer);
  BufferChunk* chunk = BufferChunk::FromAddress(address);
  if (!mediumGuardsPass(chunk)) return false;
  size_t t = aNewSize < kBufferPageSize ? kBufferPageSize : aNewSize;
  if (t == aOldSize) return true;
  size_t page = PageIndex(address);
  // Moving the end bit is what changes the size; the start bit and the owner bit stay as they are.
  ClearBitAtomic(chunk->allocEndBits, page + aOldSize / kBufferPageSize - 1);
  SetBitAtomic(chunk->allocEndBits, page + t / kBufferPageSize - 1);
  size_t freed = aOldSize - t;
  // In state 1 a chunk that existed when the collection began is part of the retained count, so
  // freed bytes leave that count too.
  bool retained = mMajorState == 1 && !chunk->allocatedDuringCollection;
  if (TestBit(chunk->nurseryOwnedBits, page)) {
    subNurseryBytes(freed);
  } else {
    subTenuredBytes(freed, retained);
  }
  Poison(address + t, freed, kSweptPoison);
  size_t oldIndex = chunk->largestFreeClass();
  FreeRunLists& lists = listsFor(chunk);
  size_t next = page + aOldSize / kBufferPageSize;
  // The page after a buffer either starts another buffer or belongs to a free run. If pages 10 to
  // 13 shrink to two and page 14 is free, the run that started at 14 now starts at 12, and its
  // record at the far end does not move.
  if (next < kBufferPagesPerChunk && !TestBit(chunk->allocStartBits, next)) {
    size_t end = FindNextSet(chunk->allocStartBits, next);
    FreeRun* run = RunEndingAt(chunk->pageAddress(end));
    // The run is taken off its list before start changes, since its class is computed from its
    // size.
    lists.remove(MediumRunClass(run->size()), run);
    run->start = address + t;
    lists.pushFront(MediumRunClass(run->size()), run);
  } else {
    FreeRun* run = WriteRun(address + t, address + aOldSize, false);
    lists.pushFront(MediumRunClass(run->size()), run);
  }
  // A chunk that owns its runs is normally filed by its largest class and may need another list.
  // One waiting in the major sweep list is not filed by class and has to stay there.
  if (chunk->ownsFreeRuns && (mMajorState != 1 || chunk->allocatedDuringCollection)) {
    refileChunk(chunk, oldIndex);
  }
  return true;
}

bool BufferHeap::growMediumInPlace(void* aBuffer, size_t aOldSize, size_t aNewSize) {
  uintptr_t address = Addr(aBuffer);
  BufferChunk* chunk = BufferChunk::FromAddress(address);
  if (!mediumGuardsPass(chunk)) return false;
  size_t t = aNewSize < kBufferPageSize ? kBufferPageSize : aNewSize;
  size_t page = PageIndex(address);
  size_t next = page + aOldSize / kBufferPageSize;
  // Growth works only into a free run directly behind the buffer; the end of the chunk or a
  // following buffer rules it out.
  if (next >= kBufferPagesPerChunk || TestBit(chunk->allocStartBits, next)) return false;
  size_t end = FindNextSet(chunk->allocStartBits, next);
  FreeRun* run = RunEndingAt(chunk->pageAddress(end));
  size_t growth = t - aOldSize;
  if (run->size() < growth) return false;
  if (run->hasDecommittedPages) RecommitRun(run);
  size_t oldIndex = chunk->largestFreeClass();
  FreeRunLists& lists = listsFor(chunk);
  lists.remove(MediumRunClass(run->size()), run);
  run->start += growth;
  // Sizes are whole pages, so the run is either used up or keeps at least one page, enough for its
  // record. A used-up run is not refiled, as its record now lies inside the buffer.
  if (run->end() > run->start) lists.pushFront(MediumRunClass(run->size()), run);
  if (chunk->ownsFreeRuns && (mMajorState != 1 || chunk->allocatedDuringCollection)) {
    refileChunk(chunk, oldIndex);
  }
  ClearBitAtomic(chunk->allocEndBits, page + aOldSize / kBufferPageSize - 1);
  SetBitAtomic(chunk->allocEndBits, page + t / kBufferPageSize - 1);
  if (TestBit(chunk->nurseryOwnedBits, page)) {
    addNurseryBytes(growth);
  } else {
    // The chunk belongs to the retained count, and the sweep will later subtract the buffer at its
    // new size, so the growth is added to that count as well.
    if (mMajorState == 1 && !chunk->allocatedDuringCollection) {
      mZone->mallocRetainedBytes.fetch_add(growth, std::memory_order_relaxed);
    }
    addTenuredBytes(growth, false);
  }
  return true;
}

void BufferHeap::release(void* aBuffer) {
  uintptr_t address = Addr(aBuffer);
  if (IsLargeAddress(address)) {
    releaseLarge(aBuffer);
  } else if (!InSmallBlock(address)) {
    // Small buffers are not freed one by one: nothing happens for them here, and a sweep takes
    // their granules back when it finds them unmarked.
    releaseMedium(aBuffer);
  }
}

void BufferHeap::releaseLarge(void* aBuffer) {
  MaybeBufferLock lock(mTable);
  LargeBufferRecord* record = mTable->lookup(Addr(aBuffer), lock);
  TaggedList<LargeBufferRecord>* list;
  // The record's list follows from its owner and the collection state: begun but not sweeping,
  // tenured records from before the collection sit on the list to be swept. Removing a record from
  // the wrong list would corrupt both.
  if (record->nurseryOwned) {
    list = &mLargeNursery;
  } else if (mMajorState == 1 && !record->allocatedDuringCollection) {
    list = &mLargeTenuredBeingSwept;
  } else if (mMajorState == 2 && !record->allocatedDuringCollection) {
    return;  // the background sweep owns it
  } else {
    list = &mLargeTenured;
  }
  list->remove(record);
  if (!lock.isSome() && mTable->isSweeping()) lock.engage();
  mTable->map.Remove(record->address);
  // The buffer is off its list and out of the table by now, so unmapping can happen without the
  // lock.
  lock.release();
  if (record->nurseryOwned) {
    subNurseryBytes(record->size);
  } else {
    subTenuredBytes(record->size, false);
  }
  UnmapMemory(reinterpret_cast<void*>(record->address), record->size);
}

void BufferHeap::releaseMedium(void* aBuffer) {
  uintptr_t address = Addr(aBuffer);
  BufferChunk* chunk = BufferChunk::FromAddress(address);
  if (!mediumGuardsPass(chunk)) return;
  size_t page = PageIndex(address);
  size_t endPage = MediumEndPage(chunk, page);
  size_t size = (endPage - page) * kBufferPageSize;
  // Poisoning has to precede the run record, which may be written into the same memory below.
  Poison(address, size, kReleasedPoison);
  if (TestBit(chunk->nurseryOwnedBits, page)) {
    subNurseryBytes(size);
  } else {
    subTenuredBytes(size, mMajorState == 1 && !chunk->allocatedDuringCollection);
  }
  ClearBitAtomic(chunk->markBits, page);
  ClearBitAtomic(chunk->nurseryOwnedBits, page);
  // The start bit is cleared before the neighbours are examined, so the scans for the adjoining
  // runs see these pages as free.
  ClearBitPlain(chunk->allocStartBits, page);
  ClearBitAtomic(chunk->allocEndBits, endPage - 1);

  size_t oldIndex = chunk->largestFreeClass();
  FreeRunLists& lists = listsFor(chunk);
  FreeRun* run;
  // The free run behind is extended backwards over the buffer and keeps its record; otherwise a
  // new record is written at the buffer's end.
  if (endPage < kBufferPagesPerChunk && !TestBit(chunk->allocStartBits, endPage)) {
    size_t end = FindNextSet(chunk->allocStartBits, endPage);
    run = RunEndingAt(chunk->pageAddress(end));
    lists.remove(MediumRunClass(run->size()), run);
    run->start = address;
  } else {
    run = WriteRun(address, address + size, false);
  }
  if (page > 1) {
    // Page 1 is the first usable page, so with no earlier buffer the gap starts there. If the
    // previous buffer ends below this page, a free run fills the gap and its record ends exactly
    // at the buffer's address.
    size_t prevStart = FindPrevSet(chunk->allocStartBits, page - 1);
    size_t prevEnd = prevStart == SIZE_MAX ? 1 : MediumEndPage(chunk, prevStart);
    if (prevEnd < page) {
      FreeRun* before = RunEndingAt(address);
      lists.remove(MediumRunClass(before->size()), before);
      // The run in front is absorbed. With free pages 4 and 5, the buffer at 6 and 7 and free
      // pages 8 to 11, one run from 4 to 11 results. It inherits the decommitted flag, or the
      // pages in front could be handed out without being recommitted.
      run->start = before->start;
      run->hasDecommittedPages |= before->hasDecommittedPages;
    }
  }
  lists.pushFront(MediumRunClass(run->size()), run);
  if (chunk->ownsFreeRuns && (mMajorState != 1 || chunk->allocatedDuringCollection)) {
    refileChunk(chunk, oldIndex);
  }
}

// ---- Queries ----

bool IsInBufferHeap(const void* aAddress) {
  uintptr_t address = Addr(aAddress);
  // Any chunk-aligned address is reported as a buffer, and for others the chunk header is read.
  // The address must therefore lie in a chunk with a valid header.
  if (IsLargeAddress(address)) return true;
  return BufferChunk::FromAddress(address)->kind == kBufferChunkKind;
}

// ---- Marking -----------------------------------------------------------------------------------

namespace {
// Marks a tenured-owned small or medium buffer; false when it was marked already or lies in a
// chunk allocated during the collection (which counts as live).
bool MarkSmallOrMedium(uintptr_t aAddress, bool aSkipNurseryOwned) {
  BufferChunk* chunk = BufferChunk::FromAddress(aAddress);
  if (chunk->allocatedDuringCollection) return false;
  if (chunk->isSmallBlock(BlockIndex(aAddress))) {
    SmallBufferBlock* block = SmallBufferBlock::FromAddress(aAddress);
    size_t g = GranuleIndex(aAddress);
    // A nursery-owned buffer's mark bit means that a minor collection decided to keep it, so major
    // marking must not set it.
    if (aSkipNurseryOwned && TestBit(block->nurseryOwnedBits, g)) return false;
    // When several threads reach the same buffer, the atomic update tells exactly one of them that
    // it set the bit.
    return SetBitIfUnsetAtomic(block->markBits, g);
  }
  size_t p = PageIndex(aAddress);
  if (aSkipNurseryOwned && TestBit(chunk->nurseryOwnedBits, p)) return false;
  return SetBitIfUnsetAtomic(chunk->markBits, p);
}

bool MarkLargeRecord(LargeBufferRecord* aRecord) {
  if (aRecord->allocatedDuringCollection) return false;
  uintptr_t recordAddress = Addr(aRecord);
  // The record's own small buffer must be marked too, or the sweep would free the record while its
  // memory is still in use. A chunk allocated during the collection is not swept, so there the
  // mark is not needed.
  if (!BufferChunk::FromAddress(recordAddress)->allocatedDuringCollection) {
    SmallBufferBlock* block = SmallBufferBlock::FromAddress(recordAddress);
    SetBitIfUnsetAtomic(block->markBits, GranuleIndex(recordAddress));
  }
  uint32_t expected = 0;
  return __atomic_compare_exchange_n(&aRecord->marked, &expected, 1, false, __ATOMIC_RELAXED,
                                     __ATOMIC_RELAXED);
}
}  // namespace

bool BufferHeap::markTenuredOwned(void* aBuffer) {
  uintptr_t address = Addr(aBuffer);
  if (IsLargeAddress(address)) {
    MaybeBufferLock lock(mTable);
    return MarkLargeRecord(mTable->lookup(address, lock));
  }
  return MarkSmallOrMedium(address, /* aSkipNurseryOwned = */ false);
}

// Settles the fate of a nursery-owned buffer whose owner survived a minor collection. Staying sets
// the mark bit, which the minor sweep honours and clears; promotion clears the owner bit, so that
// sweep no longer judges the buffer. A set mark means the decision was made already, and the call
// does nothing.
void BufferHeap::decideNurseryOwned(void* aBuffer, bool aStaysInNursery) {
  uintptr_t address = Addr(aBuffer);
  if (IsLargeAddress(address)) {
    LargeBufferRecord* record;
    {
      MaybeBufferLock lock(mTable);
      record = mTable->lookup(address, lock);
    }
    decideLargeNurseryOwned(record, aStaysInNursery);
    return;
  }
  BufferChunk* chunk = BufferChunk::FromAddress(address);
  if (chunk->isSmallBlock(BlockIndex(address))) {
    SmallBufferBlock* block = SmallBufferBlock::FromAddress(address);
    size_t g = GranuleIndex(address);
    if (TestBit(block->markBits, g)) return;
    if (aStaysInNursery) {
      SetBitAtomic(block->markBits, g);
    } else {
      // Promoting a small buffer costs the zone nothing, since its block is charged as a whole.
      ClearBitAtomic(block->nurseryOwnedBits, g);
    }
    return;
  }
  size_t p = PageIndex(address);
  if (TestBit(chunk->markBits, p)) return;
  size_t size = (MediumEndPage(chunk, p) - p) * kBufferPageSize;
  if (aStaysInNursery) {
    // The nursery counter starts again at each minor collection, so a survivor has to be counted
    // anew.
    addNurseryBytes(size);
    SetBitAtomic(chunk->markBits, p);
  } else {
    // The bytes are added directly and not through addTenuredBytes, so promotion does not check
    // for a collection trigger.
    mZone->mallocHeapSize.fetch_add(size, std::memory_order_relaxed);
    ClearBitAtomic(chunk->nurseryOwnedBits, p);
  }
}

void BufferHeap::decideLargeNurseryOwned(LargeBufferRecord* aRecord, bool aStaysInNursery) {
  uintptr_t recordAddress = Addr(aRecord);
  SmallBufferBlock* block = SmallBufferBlock::FromAddress(recordAddress);
  size_t g = GranuleIndex(recordAddress);
  // For a large buffer the decision is recorded on its record's small storage: the mark or owner
  // bit set here also keeps the record itself through the minor sweep.
  if (TestBit(block->markBits, g)) return;
  if (aStaysInNursery) {
    SetBitAtomic(block->markBits, g);
  } else {
    ClearBitAtomic(block->nurseryOwnedBits, g);
  }
  // Survivors leave this list one at a time, so what remains on it when the sweep begins is dead.
  mLargeNurseryBeingSwept.remove(aRecord);
  if (aStaysInNursery) {
    addNurseryBytes(aRecord->size);
    mLargeNursery.pushBack(aRecord);
  } else {
    mZone->mallocHeapSize.fetch_add(aRecord->size, std::memory_order_relaxed);
    aRecord->nurseryOwned = 0;
    // A buffer promoted while a major collection is under way was not marked by it, so it is
    // flagged to count as live.
    aRecord->allocatedDuringCollection = mMajorState != 0;
    mLargeTenured.pushBack(aRecord);
  }
}

// Traces one edge to a buffer and returns the same address in every case, since buffers do not
// move. A marking tracer marks tenured-owned buffers of zones that are being marked, a promotion
// tracer decides the fate of nursery-owned ones, and other tracers change nothing. The chunk kind
// is read first because a buffer may also lie inside the nursery's own chunks, where these bit
// sets do not exist.
void* VisitBufferEdge(Tracer* aTrc, void** aBufferp, const char* aName) {
  (void)aName;
  void* buffer = *aBufferp;
  if (!buffer) return buffer;
  uintptr_t address = Addr(buffer);
  GCRuntime* gc = aTrc->runtime->gc;
  if (!IsLargeAddress(address)) {
    uint8_t kind = uint8_t(BufferChunk::FromAddress(address)->kind);
    if (kind == kNurseryToSpaceKind || kind == kNurseryFromSpaceKind) return buffer;
  }
  if (aTrc->isMarkingTracer()) {
    if (IsLargeAddress(address)) {
      LargeBufferRecord* record;
      {
        MaybeBufferLock lock(&gc->largeBuffers);
        record = gc->largeBuffers.lookup(address, lock);
      }
      // A large buffer has no chunk header of its own, so its zone is read from the chunk that
      // holds its record.
      ZoneHeap* zone = BufferChunk::FromAddress(Addr(record))->zone->gcHeap;
      if (!zone->isGCMarking() || record->nurseryOwned) return buffer;
      MarkLargeRecord(record);
      return buffer;
    }
    ZoneHeap* zone = BufferChunk::FromAddress(address)->zone->gcHeap;
    if (!zone->isGCMarking()) return buffer;
    MarkSmallOrMedium(address, /* aSkipNurseryOwned = */ true);
    return buffer;
  }
  if (!IsPromotionTracer(aTrc)) return buffer;
  BufferHeap* heap;
  bool nurseryOwned;
  if (IsLargeAddress(address)) {
    LargeBufferRecord* record;
    {
      MaybeBufferLock lock(&gc->largeBuffers);
      record = gc->largeBuffers.lookup(address, lock);
    }
    nurseryOwned = record->nurseryOwned;
    heap = &BufferChunk::FromAddress(Addr(record))->zone->gcHeap->bufferHeap;
  } else {
    BufferChunk* chunk = BufferChunk::FromAddress(address);
    if (chunk->isSmallBlock(BlockIndex(address))) {
      nurseryOwned =
          TestBit(SmallBufferBlock::FromAddress(address)->nurseryOwnedBits, GranuleIndex(address));
    } else {
      nurseryOwned = TestBit(chunk->nurseryOwnedBits, PageIndex(address));
    }
    heap = &chunk->zone->gcHeap->bufferHeap;
  }
  if (!nurseryOwned) return buffer;
  // The tracer must have set its decision for the current owner before buffer edges are visited;
  // an unset one stops the process.
  int decision = MaybeValue{static_cast<PromotionTracer*>(aTrc)->staysInNursery}.ref();
  heap->decideNurseryOwned(buffer, decision != 0);
  return buffer;
}

// ---- Collection phases
// ---------------------------------------------------------------------------

void BufferHeap::finishSweepInProgress(MaybeBufferLock& aLock) {
  // This takes over what has been delivered so far and does not wait. If a sweep is still running
  // its state stays 2, and callers that need it finished have to wait for the task first.
  if (mMinorState != 2 && mMajorState != 2) return;
  if (!aLock.isSome()) aLock.engage();
  adoptSweepResults();
}

void BufferHeap::beginNurseryCollection(MaybeBufferLock& aLock) {
  // The last minor sweep still owns the lists this collection starts again.
  if (mMinorState == 2 && !aLock.isSome()) WaitForBufferSweeps(mGC);
  finishSweepInProgress(aLock);
  // The finished sweep emptied the second list, so after the swap mLargeNursery starts empty and
  // the old buffers are on trial until decideLargeNurseryOwned moves them back.
  mLargeNursery.swap(mLargeNurseryBeingSwept);
  mMinorState = 1;
}

bool BufferHeap::prepareNurserySweep() {
  if (mLargeNurseryBeingSwept.isEmpty() && mAvailableMixed.isEmpty() && mMixedChunks.isEmpty()) {
    mMinorState = 0;
    return false;
  }
  for (size_t k = 0; k < kFreeRunClassCount; ++k) {
    while (FreeRun* run = mFreeRuns.lists[k].popFront()) {
      BufferChunk* chunk = BufferChunk::FromAddress(run->start);
      // Runs in tenured chunks go back to their chunks. Those in mixed chunks are simply dropped,
      // because the sweep rebuilds such a chunk's runs from its allocation bits.
      if (!chunk->hasNurseryOwnedBuffers) chunk->freeRuns.pushBack(k, run);
    }
  }
  mFreeRuns.mask = 0;
  for (BufferChunk* c = mTenuredChunks.front(); c; c = TaggedList<BufferChunk>::next(c)) {
    c->ownsFreeRuns = 1;
  }
  // In-use mixed chunks are swept first, then full ones, then the rest by rising largest class.
  mMinorSweepList.append(mMixedChunks);
  mMinorSweepList.append(mAvailableMixed.lists[kAvailableChunkListCount - 1]);
  for (size_t i = 0; i + 1 < kAvailableChunkListCount; ++i) {
    mMinorSweepList.append(mAvailableMixed.lists[i]);
  }
  mAvailableMixed.mask = 0;
  while (BufferChunk* c = mTenuredChunks.popFront()) fileChunk(c, /* aAtFront = */ false);
  mMinorState = 2;
  // The count is raised before the background task can start, so main-thread table lookups are
  // already locking when it does. adoptSweepResults lowers it again once the sweep is done.
  mTable->sweepingCount.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void BufferHeap::sweepAfterNurseryCollection() {
  {
    // Taking the lock and dropping it again waits for a thread that holds it now, so whatever that
    // thread did under the lock is visible to this sweep.
    MaybeBufferLock lock(mTable);
    lock.engage();
  }
  struct Dead {
    uintptr_t address;
    size_t size;
  };
  // Dead large buffers are linked through their own first words until they are unmapped.
  Dead* deadHead = nullptr;
  // Records are handled before the chunks, because a record lives in a small block that the chunk
  // sweep may free and poison.
  while (LargeBufferRecord* record = mLargeNurseryBeingSwept.popFront()) {
    // The first word of the dead buffer takes its size and the second the next dead buffer, so no
    // memory is allocated and the record is no longer needed afterwards.
    auto* dead = reinterpret_cast<uintptr_t*>(record->address);
    dead[0] = record->size;
    dead[1] = Addr(deadHead);
    deadHead = reinterpret_cast<Dead*>(dead);
    {
      MaybeBufferLock lock(mTable);
      lock.engage();
      mTable->map.Remove(record->address);
    }
    if (!record->nurseryOwned) subTenuredBytes(record->size, true);
  }
  while (BufferChunk* chunk = mMinorSweepList.popFront()) {
    // Each surviving chunk is handed over as soon as it is swept, so an allocating main thread can
    // use it before the whole sweep is over. A false result means that the chunk was recycled and
    // must not be touched again.
    if (sweepOneChunk(chunk, /* aIsMinor = */ true, /* aDecommit = */ false)) {
      MaybeBufferLock lock(mTable);
      lock.engage();
      mSweptMixed.pushBack(chunk);
      mSweptDataAvailable.store(1, std::memory_order_release);
    }
  }
  while (deadHead) {
    auto* words = reinterpret_cast<uintptr_t*>(deadHead);
    size_t size = words[0];
    Dead* next = reinterpret_cast<Dead*>(words[1]);
    UnmapMemory(deadHead, size);
    deadHead = next;
  }
  MaybeBufferLock lock(mTable);
  lock.engage();
  // The done flag is set under the lock as the last step, and availability is signalled even if no
  // chunk survived; adoption is what returns the state to 0.
  mMinorSweepDone = true;
  mSweptDataAvailable.store(1, std::memory_order_release);
}

void BufferHeap::beginFullCollection(MaybeBufferLock& aLock) {
  // The last major sweep still owns the lists this collection starts again; a collection that
  // was reset before it swept leaves its marking state behind.
  if (mMajorState == 2 && !aLock.isSome()) WaitForBufferSweeps(mGC);
  finishSweepInProgress(aLock);
  if (mMajorState == 1) abandonFullSweep();
  // Existing large buffers are now on trial. New ones go to the emptied mLargeTenured and are
  // flagged as allocated during the collection.
  mLargeTenured.swap(mLargeTenuredBeingSwept);
  for (size_t k = 0; k < kFreeRunClassCount; ++k) {
    while (FreeRun* run = mFreeRuns.lists[k].popFront()) {
      // All runs go back to their chunks, unlike before a minor sweep: mixed chunks are not swept
      // now and keep using the runs they have.
      BufferChunk::FromAddress(run->start)->freeRuns.pushBack(k, run);
    }
  }
  mFreeRuns.mask = 0;
  // In-use mixed chunks own their runs again too (they are filed among the available mixed
  // chunks), so that no run is left outside every list.
  while (BufferChunk* c = mMixedChunks.popFront()) {
    c->ownsFreeRuns = 1;
    fileChunk(c, /* aAtFront = */ false);
  }
  while (BufferChunk* c = mTenuredChunks.popFront()) {
    c->ownsFreeRuns = 1;
    fileChunk(c, /* aAtFront = */ false);
  }
  // Full chunks go first and the rest follow by rising largest class. getMoreSpace depends on this
  // order when it looks at the back of the list for a roomy chunk.
  mMajorSweepList.append(mAvailableTenured.lists[kAvailableChunkListCount - 1]);
  for (size_t i = 0; i + 1 < kAvailableChunkListCount; ++i) {
    mMajorSweepList.append(mAvailableTenured.lists[i]);
  }
  mAvailableTenured.mask = 0;
  if (mMinorState == 2) mMajorStartedDuringMinorSweep = true;
  mMajorState = 1;
  // The retained count begins as everything the zone holds and shrinks as this collection frees
  // memory.
  mZone->mallocRetainedBytes.store(mZone->mallocHeapSize.load(std::memory_order_relaxed),
                                   std::memory_order_relaxed);
}

namespace {
void ClearChunkMarks(BufferChunk* aChunk) {
  for (uint64_t& word : aChunk->markBits) __atomic_store_n(&word, 0, __ATOMIC_RELAXED);
  // A block's small buffers have their marks in the block header, so clearing the chunk's page
  // marks alone would leave them behind.
  uint64_t blocks = __atomic_load_n(&aChunk->smallBlockBits, __ATOMIC_RELAXED);
  while (blocks) {
    size_t b = size_t(__builtin_ctzll(blocks));
    blocks &= blocks - 1;
    auto* block = reinterpret_cast<SmallBufferBlock*>(aChunk->address() + b * kSmallBlockSize);
    for (uint64_t& word : block->markBits) __atomic_store_n(&word, 0, __ATOMIC_RELAXED);
  }
}
}  // namespace

template <class F>
void BufferHeap::forEachChunk(F&& aF) {
  // Chunks on the sweep lists or waiting to be adopted are not visited. adoptSweepResults and
  // abandonFullSweep reset those themselves.
  for (TaggedList<BufferChunk>* list : {&mMixedChunks, &mTenuredChunks}) {
    for (BufferChunk* c = list->front(); c; c = TaggedList<BufferChunk>::next(c)) aF(c);
  }
  for (AvailableChunkLists* available : {&mAvailableMixed, &mAvailableTenured}) {
    for (auto& list : available->lists) {
      for (BufferChunk* c = list.front(); c; c = TaggedList<BufferChunk>::next(c)) aF(c);
    }
  }
}

void BufferHeap::clearReusedChunkMarks() {
  forEachChunk([](BufferChunk* aChunk) {
    if (!aChunk->markBitsNeedClearing) return;
    ClearChunkMarks(aChunk);
    aChunk->markBitsNeedClearing = 0;
  });
}

void BufferHeap::clearAllocatedDuringCollection() {
  // The flag must not outlast the collection: marking skips flagged chunks and records, so nothing
  // in them would be marked the next time.
  forEachChunk([](BufferChunk* aChunk) { aChunk->allocatedDuringCollection = 0; });
  for (LargeBufferRecord* r = mLargeTenured.front(); r;
       r = TaggedList<LargeBufferRecord>::next(r)) {
    r->allocatedDuringCollection = 0;
  }
}

void BufferHeap::beginFullSweep(MaybeBufferLock& aLock) {
  finishSweepInProgress(aLock);
  // Chunks taken back from the sweep list during marking still carry marks. They are not swept
  // this time, so no sweep would clear them before the next marking.
  clearReusedChunkMarks();
  // Chunks out with a minor sweep were not reached by the clearing above; the flag makes adoption
  // do it for them.
  if (mMinorState == 2) mMajorSweepingStartedDuringMinorSweep = true;
  mMajorState = 2;
  mTable->sweepingCount.fetch_add(1, std::memory_order_acq_rel);
}

void BufferHeap::sweepAfterFullCollection(bool aDecommit) {
  TaggedList<LargeBufferRecord> survivors;
  uintptr_t* deadHead = nullptr;
  while (LargeBufferRecord* record = mLargeTenuredBeingSwept.popFront()) {
    // A survivor's flag is reset here for the next collection. Survivors gather on a local list
    // and are published in one step under the lock at the end.
    if (record->marked) {
      record->marked = 0;
      survivors.pushBack(record);
      continue;
    }
    auto* dead = reinterpret_cast<uintptr_t*>(record->address);
    dead[0] = record->size;
    dead[1] = Addr(deadHead);
    deadHead = dead;
    {
      MaybeBufferLock lock(mTable);
      lock.engage();
      mTable->map.Remove(record->address);
    }
    if (!record->nurseryOwned) subTenuredBytes(record->size, true);
  }
  while (BufferChunk* chunk = mMajorSweepList.popFront()) {
    if (sweepOneChunk(chunk, /* aIsMinor = */ false, aDecommit)) {
      MaybeBufferLock lock(mTable);
      lock.engage();
      mSweptTenured.pushBack(chunk);
      mSweptDataAvailable.store(1, std::memory_order_release);
    }
  }
  while (deadHead) {
    size_t size = deadHead[0];
    auto* next = reinterpret_cast<uintptr_t*>(deadHead[1]);
    UnmapMemory(deadHead, size);
    deadHead = next;
  }
  MaybeBufferLock lock(mTable);
  lock.engage();
  mSweptLargeTenured.append(survivors);
  mMajorSweepDone = true;
  mSweptDataAvailable.store(1, std::memory_order_release);
}

// Scans the buffers in address order and writes a free run when the next live buffer is reached,
// so dead neighbours and old gaps merge by themselves. With live buffers at granules 40 to 43 and
// from 50 on, the space from 33 makes a run of 112 bytes and that from 44 one of 96. A gap shorter
// than a run record is left out until a later sweep finds more room beside it.
void BufferHeap::sweepSmallBlock(BufferChunk* aChunk, SmallBufferBlock* aBlock, bool aIsMinor,
                                 bool* aEmpty, bool* aHasNursery, size_t* aFreed) {
  size_t freeFrom = kFirstBlockGranule;
  bool anyLive = false;
  bool hasNursery = false;
  size_t freed = 0;
  uintptr_t base = aBlock->address();
  for (size_t g = FindNextSet(aBlock->allocStartBits, kFirstBlockGranule); g < kGranulesPerBlock;
       g = FindNextSet(aBlock->allocStartBits, g + 1)) {
    // A buffer without an end bit runs to the block's end.
    size_t end = SmallEndGranule(aBlock, g);
    if (end > kGranulesPerBlock) end = kGranulesPerBlock;
    bool nursery = TestBit(aBlock->nurseryOwnedBits, g);
    // A minor sweep judges nursery-owned buffers and a major sweep the tenured-owned ones; a
    // buffer of the other kind is kept whatever its mark says.
    bool subject = aIsMinor == nursery;
    if (!subject || TestBit(aBlock->markBits, g)) {
      if ((g - freeFrom) * kBufferGranuleSize >= sizeof(FreeRun)) {
        FreeRun* run =
            WriteRun(base + freeFrom * kBufferGranuleSize, base + g * kBufferGranuleSize, false);
        aChunk->freeRuns.pushBack(SmallRunClass(run->size()), run);
      }
      // Marks of the other kind are left alone. A major collection may be marking while a minor
      // sweep runs, and clearing its marks would free live buffers later.
      if (subject) ClearBitAtomic(aBlock->markBits, g);
      if (nursery) hasNursery = true;
      anyLive = true;
      freeFrom = end;
    } else {
      size_t size = (end - g) * kBufferGranuleSize;
      ClearBitAtomic(aBlock->nurseryOwnedBits, g);
      ClearBitPlain(aBlock->allocStartBits, g);
      ClearBitAtomic(aBlock->allocEndBits, end - 1);
      Poison(base + g * kBufferGranuleSize, size, kSweptPoison);
      freed += size;
    }
  }
  *aEmpty = !anyLive;
  *aHasNursery = hasNursery;
  *aFreed = freed;
  // For an empty block no run is made, since the caller returns its four pages to the chunk.
  if (anyLive && (kGranulesPerBlock - freeFrom) * kBufferGranuleSize >= sizeof(FreeRun)) {
    FreeRun* run = WriteRun(base + freeFrom * kBufferGranuleSize, base + kSmallBlockSize, false);
    aChunk->freeRuns.pushBack(SmallRunClass(run->size()), run);
  }
}

void BufferHeap::makeSweptMediumRun(BufferChunk* aChunk, uintptr_t aStart, uintptr_t aEnd,
                                    bool aDecommit) {
  size_t firstWhole = PageIndex(aStart);
  size_t trailerPage = PageIndex(aEnd - sizeof(FreeRun));
  bool decommitted = false;
  // The last page holds the run record and stays committed: for free pages 10 to 13, pages 10 to
  // 12 are discarded. A single free page is never discarded.
  if (aDecommit && firstWhole < trailerPage) {
    void* region = reinterpret_cast<void*>(aChunk->pageAddress(firstWhole));
    if (DiscardPages(region, (trailerPage - firstWhole) * kBufferPageSize)) {
      for (size_t p = firstWhole; p < trailerPage; ++p) SetDecommitted(aChunk, p, true);
      decommitted = true;
    }
  } else {
    // Without decommitting, pages discarded by an earlier sweep are still gone, so the new run
    // takes the flag from their bits.
    for (size_t p = firstWhole; p < trailerPage; ++p) decommitted |= TestDecommitted(aChunk, p);
  }
  FreeRun* run = WriteRun(aStart, aEnd, decommitted);
  aChunk->freeRuns.pushBack(MediumRunClass(run->size()), run);
}

bool BufferHeap::sweepOneChunk(BufferChunk* aChunk, bool aIsMinor, bool aDecommit) {
  // The runs are rebuilt from the allocation bits, so the old lists are thrown away and not
  // patched.
  aChunk->freeRuns.clear();
  aChunk->ownsFreeRuns = 1;
  bool blocksHaveNursery = false;
  size_t blockFreed = 0;
  uint64_t blocks = __atomic_load_n(&aChunk->smallBlockBits, __ATOMIC_RELAXED);
  // Blocks come before pages: emptying a block clears its page bits, and the page scan below then
  // merges its space with the free pages around it.
  while (blocks) {
    size_t b = size_t(__builtin_ctzll(blocks));
    blocks &= blocks - 1;
    auto* block = reinterpret_cast<SmallBufferBlock*>(aChunk->address() + b * kSmallBlockSize);
    bool empty;
    bool hasNursery;
    size_t freed;
    sweepSmallBlock(aChunk, block, aIsMinor, &empty, &hasNursery, &freed);
    size_t firstPage = b * (kSmallBlockSize / kBufferPageSize);
    if (empty) {
      // The last block of a chunk starts at page 63 * 4 = 252; a larger value would put the end
      // bit outside the set.
      if (firstPage > 252) halvane::detail::InvalidArrayIndex_CRASH(firstPage, 253);
      // The block's own runs were never written: an empty block makes none.
      __atomic_fetch_and(&aChunk->smallBlockBits, ~(uint64_t(1) << b), __ATOMIC_RELAXED);
      ClearBitAtomic(aChunk->nurseryOwnedBits, firstPage);
      ClearBitPlain(aChunk->allocStartBits, firstPage);
      ClearBitAtomic(aChunk->allocEndBits, firstPage + 3);
      Poison(block->address(), kPoisonBytes, kSweptPoison);
      blockFreed += kSmallBlockSize;
    } else {
      block->hasNurseryOwnedBuffers = hasNursery;
      blocksHaveNursery |= hasNursery;
      // A block with live buffers has to survive the page scan of a major sweep, where it appears
      // as an unmarked tenured-owned buffer. The scan clears this mark again. In a minor sweep the
      // block is not judged, so it needs none.
      if (!aIsMinor) SetBitAtomic(aChunk->markBits, firstPage);
    }
  }

  size_t freeFrom = 1;
  bool pagesHaveNursery = false;
  size_t pageFreed = 0;
  for (size_t p = FindNextSet(aChunk->allocStartBits, 1); p < kBufferPagesPerChunk;
       p = FindNextSet(aChunk->allocStartBits, p + 1)) {
    size_t end = MediumEndPage(aChunk, p);
    if (end > kBufferPagesPerChunk) end = kBufferPagesPerChunk;
    bool nursery = TestBit(aChunk->nurseryOwnedBits, p);
    bool subject = aIsMinor == nursery;
    if (!subject || TestBit(aChunk->markBits, p)) {
      if (p > freeFrom) {
        makeSweptMediumRun(aChunk, aChunk->pageAddress(freeFrom), aChunk->pageAddress(p),
                           aDecommit);
      }
      if (subject) ClearBitAtomic(aChunk->markBits, p);
      if (nursery) pagesHaveNursery = true;
      freeFrom = end;
    } else {
      size_t size = (end - p) * kBufferPageSize;
      ClearBitAtomic(aChunk->nurseryOwnedBits, p);
      ClearBitPlain(aChunk->allocStartBits, p);
      ClearBitAtomic(aChunk->allocEndBits, end - 1);
      Poison(aChunk->pageAddress(p), size, kSweptPoison);
      pageFreed += size;
    }
  }
  // A live buffer moves freeFrom past its end, so a value still at 1 means that nothing in the
  // chunk is live.
  bool empty = freeFrom == 1;
  if (!empty && freeFrom < kBufferPagesPerChunk) {
    makeSweptMediumRun(aChunk, aChunk->pageAddress(freeFrom), aChunk->address() + kBufferChunkSize,
                       aDecommit);
  }
  // Tenured-owned memory charged to the zone: the emptied blocks' 16 KiB each (their small
  // buffers were never charged on their own) and the pages freed by a major sweep.
  subTenuredBytes(blockFreed, !aIsMinor);
  if (!aIsMinor) subTenuredBytes(pageFreed, true);
  if (empty) {
    recycleChunk(aChunk);
    return false;
  }
  // The new answer goes to a separate field, because the main thread may read
  // hasNurseryOwnedBuffers while the sweep runs. Adoption copies it over under the lock.
  aChunk->hasNurseryOwnedBuffersAfterSweep = pagesHaveNursery || blocksHaveNursery;
  return true;
}

void BufferHeap::recycleChunk(BufferChunk* aChunk) {
  bool hadDecommitted = false;
  // The bits are read before init turns the memory into an arena chunk and overwrites the header
  // they are in.
  for (uint32_t word : aChunk->decommittedBits) hadDecommitted |= word != 0;
  UnpoisonRange(aChunk, kBufferChunkSize);
  if (hadDecommitted) ReusePages(aChunk, kBufferChunkSize);
  auto* chunk = reinterpret_cast<Chunk*>(aChunk);
  chunk->init(mGC, /* aAllMemoryCommitted = */ !hadDecommitted);
  // The GC lock is taken here, so a caller must not hold it already.
  AutoLockGC lock(mGC);
  mGC->recycleChunk(chunk, lock);
  lock.startBackgroundAllocation = false;
}

// Runs on the main thread with the table lock held and may find a sweep half done: chunks
// delivered so far are filed, while state and count change only for a sweep that has set its done
// flag. The flags about overlapping collections bring a minor sweep's chunks up to date with what
// a major collection did while they were away.
void BufferHeap::adoptSweepResults() {
  if (mMajorSweepDone) {
    clearAllocatedDuringCollection();
    if (mMinorState == 2) mMajorFinishedDuringMinorSweep = true;
  }
  // Taking from the back and pushing to the front keeps the order in which the chunks were swept
  // and lets allocation find them first.
  while (BufferChunk* chunk = mSweptMixed.popBack()) {
    chunk->hasNurseryOwnedBuffers = chunk->hasNurseryOwnedBuffersAfterSweep;
    if (mMajorSweepingStartedDuringMinorSweep && chunk->markBitsNeedClearing) {
      ClearChunkMarks(chunk);
      chunk->markBitsNeedClearing = 0;
    }
    // The general clearing above missed this chunk, as it was on no list that forEachChunk visits.
    if (mMajorFinishedDuringMinorSweep) chunk->allocatedDuringCollection = 0;
    if (chunk->hasNurseryOwnedBuffers) {
      mAvailableMixed.pushFront(chunk->largestFreeClass(), chunk);
    } else if (mMajorStartedDuringMinorSweep && mMajorState == 1) {
      // Once the major sweep runs it owns its list: later chunks wait for the next collection.
      mMajorSweepList.pushFront(chunk);
    } else {
      mAvailableTenured.pushFront(chunk->largestFreeClass(), chunk);
    }
  }
  while (BufferChunk* chunk = mSweptTenured.popBack()) {
    chunk->hasNurseryOwnedBuffers = chunk->hasNurseryOwnedBuffersAfterSweep;
    fileChunk(chunk, /* aAtFront = */ true);
  }
  mLargeTenured.append(mSweptLargeTenured);
  mSweptDataAvailable.store(0, std::memory_order_release);
  if (mMinorSweepDone) {
    mTable->sweepingCount.fetch_sub(1, std::memory_order_acq_rel);
    mMinorState = 0;
    mMinorSweepDone = false;
    mMajorStartedDuringMinorSweep = false;
    mMajorSweepingStartedDuringMinorSweep = false;
    mMajorFinishedDuringMinorSweep = false;
  }
  if (mMajorSweepDone) {
    mTable->sweepingCount.fetch_sub(1, std::memory_order_acq_rel);
    mMajorState = 0;
    mMajorSweepDone = false;
  }
}

void BufferHeap::abandonFullSweep() {
  // Undoes a major collection that began but did not reach sweeping. Marks and flags are cleared
  // both in the chunks in use and in those waiting for the sweep, and chunks and large buffers
  // return to their normal lists. A mark left behind would keep a dead buffer alive in the next
  // collection.
  clearReusedChunkMarks();
  clearAllocatedDuringCollection();
  while (BufferChunk* chunk = mMajorSweepList.popFront()) {
    ClearChunkMarks(chunk);
    chunk->allocatedDuringCollection = 0;
    fileChunk(chunk, /* aAtFront = */ false);
  }
  while (LargeBufferRecord* record = mLargeTenuredBeingSwept.popBack()) {
    record->marked = 0;
    mLargeTenured.pushFront(record);
  }
  mMajorState = 0;
}

void BufferHeap::endFullCollection(MaybeBufferLock& aLock) {
  finishSweepInProgress(aLock);
  // State 1 at the end means that this heap was never handed to the sweep.
  if (mMajorState == 1) abandonFullSweep();
}

// ---- Statistics and queries
// ----------------------------------------------------------------------

void BufferHeap::chunkFigures(BufferChunk* aChunk, BufferHeapStats& aStats) {
  // All 255 usable pages start out as used; block headers and free runs are then subtracted, so
  // gaps too small for a run still count as used.
  aStats.usedBytes += kMaxMediumBufferSize;
  aStats.adminBytes += kBufferPageSize;
  uint64_t blocks = __atomic_load_n(&aChunk->smallBlockBits, __ATOMIC_RELAXED);
  while (blocks) {
    size_t b = size_t(__builtin_ctzll(blocks));
    blocks &= blocks - 1;
    auto* block = reinterpret_cast<SmallBufferBlock*>(aChunk->address() + b * kSmallBlockSize);
    if (block->hasNurseryOwnedBuffers) {
      ++aStats.mixedSmallBlocks;
    } else {
      ++aStats.tenuredSmallBlocks;
    }
    aStats.usedBytes -= kSmallBlockHeaderSize;
    aStats.adminBytes += kSmallBlockHeaderSize;
  }
  // Runs that the heap holds are counted in accumulateStats through mFreeRuns; counting them here
  // as well would subtract them twice.
  if (!aChunk->ownsFreeRuns) return;
  for (auto& list : aChunk->freeRuns.lists) {
    for (FreeRun* run = list.front(); run; run = TaggedList<FreeRun>::next(run)) {
      ++aStats.freeRuns;
      aStats.usedBytes -= run->size();
      aStats.freeBytes += run->size();
    }
  }
}

void BufferHeap::accumulateStats(BufferHeapStats& aStats) {
  {
    MaybeBufferLock lock(mTable);
    // Chunks still out with a running sweep are on none of the lists counted below and are missing
    // from the figures.
    finishSweepInProgress(lock);
  }
  for (BufferChunk* c = mMixedChunks.front(); c; c = TaggedList<BufferChunk>::next(c)) {
    ++aStats.mixedChunks;
    chunkFigures(c, aStats);
  }
  for (auto& list : mAvailableMixed.lists) {
    for (BufferChunk* c = list.front(); c; c = TaggedList<BufferChunk>::next(c)) {
      ++aStats.availableMixedChunks;
      chunkFigures(c, aStats);
    }
  }
  for (BufferChunk* c = mTenuredChunks.front(); c; c = TaggedList<BufferChunk>::next(c)) {
    ++aStats.tenuredChunks;
    chunkFigures(c, aStats);
  }
  for (auto& list : mAvailableTenured.lists) {
    for (BufferChunk* c = list.front(); c; c = TaggedList<BufferChunk>::next(c)) {
      ++aStats.availableTenuredChunks;
      chunkFigures(c, aStats);
    }
  }
  for (LargeBufferRecord* r = mLargeNursery.front(); r;
       r = TaggedList<LargeBufferRecord>::next(r)) {
    ++aStats.largeNurseryOwnedBuffers;
    aStats.usedBytes += r->size;
    aStats.adminBytes += kLargeBufferRecordSize;
  }
  for (LargeBufferRecord* r = mLargeTenured.front(); r;
       r = TaggedList<LargeBufferRecord>::next(r)) {
    ++aStats.largeTenuredBuffers;
    aStats.usedBytes += r->size;
    aStats.adminBytes += kLargeBufferRecordSize;
  }
  for (auto& list : mFreeRuns.lists) {
    for (FreeRun* run = list.front(); run; run = TaggedList<FreeRun>::next(run)) {
      ++aStats.freeRuns;
      aStats.usedBytes -= run->size();
      aStats.freeBytes += run->size();
    }
  }
}

void BufferHeap::addToMemoryReport(size_t& aUsed, size_t& aFree, size_t& aAdmin, size_t& aChunks,
                                   size_t& aFreeRuns, size_t& aLargeBuffers) {
  BufferHeapStats stats;
  accumulateStats(stats);
  aUsed += stats.usedBytes;
  aFree += stats.freeBytes;
  aAdmin += stats.adminBytes;
  aChunks += stats.mixedChunks + stats.tenuredChunks + stats.availableMixedChunks +
             stats.availableTenuredChunks;
  aFreeRuns += stats.freeRuns;
  aLargeBuffers += stats.largeNurseryOwnedBuffers + stats.largeTenuredBuffers;
}

size_t BufferHeap::nurseryOwnedBytes() {
  {
    MaybeBufferLock lock(mTable);
    finishSweepInProgress(lock);
  }
  size_t total = 0;
  for (BufferChunk* c = mMixedChunks.front(); c; c = TaggedList<BufferChunk>::next(c)) {
    for (size_t p = FindNextSet(c->allocStartBits, 1); p < kBufferPagesPerChunk;
         p = FindNextSet(c->allocStartBits, p + 1)) {
      if (TestBit(c->nurseryOwnedBits, p)) total += (MediumEndPage(c, p) - p) * kBufferPageSize;
    }
  }
  for (LargeBufferRecord* r = mLargeNursery.front(); r;
       r = TaggedList<LargeBufferRecord>::next(r)) {
    total += r->size;
  }
  return total;
}

namespace {
bool ChunkHoldsLiveBuffer(BufferChunk* aChunk, uintptr_t aAddress) {
  size_t offset = aAddress - aChunk->address();
  // The header page holds no buffers, and the bit sets say nothing about it.
  if (offset < kBufferPageSize || offset >= kBufferChunkSize) return false;
  if (aChunk->isSmallBlock(BlockIndex(aAddress))) {
    SmallBufferBlock* block = SmallBufferBlock::FromAddress(aAddress);
    // Addresses inside a buffer count too: the nearest start at or below the address is found,
    // then the end is compared. For a buffer in pages 10 to 12, page 11 leads to start 10 and lies
    // before the end, while page 14 leads to the same start and lies beyond it.
    size_t start = FindPrevSet(block->allocStartBits, GranuleIndex(aAddress));
    if (start == SIZE_MAX) return false;
    return aAddress < block->address() + SmallEndGranule(block, start) * kBufferGranuleSize;
  }
  size_t start = FindPrevSet(aChunk->allocStartBits, PageIndex(aAddress));
  if (start == SIZE_MAX) return false;
  return aAddress < aChunk->pageAddress(MediumEndPage(aChunk, start));
}
}  // namespace

bool BufferHeap::containsLiveBuffer(const void* aAddress) {
  {
    MaybeBufferLock lock(mTable);
    finishSweepInProgress(lock);
  }
  uintptr_t address = Addr(aAddress);
  BufferChunk* owner = BufferChunk::FromAddress(address);
  bool found = false;
  auto check = [&](BufferChunk* aChunk) {
    // The owner computed from the address is compared but not read, so an arbitrary address is
    // acceptable; a chunk header is read once the chunk is known to be on a list.
    if (!found && aChunk == owner) found = ChunkHoldsLiveBuffer(aChunk, address);
  };
  for (TaggedList<BufferChunk>* list : {&mMixedChunks, &mTenuredChunks, &mMajorSweepList}) {
    // A running major sweep owns its list.
    if (list == &mMajorSweepList && mMajorState == 2) continue;
    for (BufferChunk* c = list->front(); c; c = TaggedList<BufferChunk>::next(c)) check(c);
  }
  for (AvailableChunkLists* available : {&mAvailableMixed, &mAvailableTenured}) {
    for (auto& list : available->lists) {
      for (BufferChunk* c = list.front(); c; c = TaggedList<BufferChunk>::next(c)) check(c);
    }
  }
  if (found) return true;
  for (TaggedList<LargeBufferRecord>* list : {&mLargeNursery, &mLargeTenured}) {
    for (LargeBufferRecord* r = list->front(); r; r = TaggedList<LargeBufferRecord>::next(r)) {
      // The subtraction is unsigned, so an address below the buffer wraps to a huge value and
      // fails the same comparison.
      if (address - r->address < r->size) return true;
    }
  }
  return false;
}

bool BufferStatsEnabled() {
  const char* value = getenv("JS_GC_BUFFER_STATS");
  return value && atoi(value) != 0;
}

namespace {
void WriteText(StringPrinter& aText, FILE* aFile) {
  char* text = aText.Release();
  // A null text means that printing into memory failed, and the output is skipped. Otherwise the
  // released text belongs to this function and is freed here.
  if (!text) return;
  fputs(text, aFile);
  js_free(text);
}
}  // namespace

void PrintBufferStatsHeader(FILE* aFile) {
  StringPrinter text;
  if (!text.Init()) return;
  struct Column {
    int width;
    const char* title;
  } columns[] = {{7, "PID"},     {14, "Runtime"}, {10, "Timestamp"}, {20, "Reason"}, {2, ""},
                 {8, "TotalKB"}, {8, "UsedKB"},   {8, "FreeKB"},     {3, "Zs"},      {7, ""},
                 {6, "MixSRs"},  {6, "TnrSRs"},   {6, "MixCs"},      {6, "TnrCs"},   {6, "AMixCs"},
                 {6, "ATnrCs"},  {6, "FreeRs"},   {6, "LNurAs"},     {6, "LTnrAs"}};
  text.put("BufAllc:");
  // These widths have to agree with the formats in PrintBufferStatsLine, or the titles no longer
  // stand above their values.
  for (const Column& c : columns) text.printf(" %-*s", c.width, c.title);
  text.put("\n");
  WriteText(text, aFile);
}

void PrintBufferStatsLine(GCRuntime* aGC, int64_t aStartTicks, bool aAfterMajorGC, FILE* aFile) {
  BufferHeapStats stats;
  size_t zoneCount = 0;
  aGC->forEachZone([&](ZoneHeap* aZone) {
    aZone->bufferHeap.accumulateStats(stats);
    ++zoneCount;
  });
  int64_t now = int64_t(GCNow().RawTicks());
  int64_t diff;
  double seconds;
  // If the tick difference does not fit in 64 bits the time is shown as infinite, with the sign of
  // the real difference.
  if (__builtin_sub_overflow(now, aStartTicks, &diff)) {
    seconds = now > aStartTicks ? __builtin_inf() : -__builtin_inf();
  } else {
    seconds = halvane::BaseTimeDurationPlatformUtils::ToSeconds(diff);
  }
  StringPrinter text;
  if (!text.Init()) return;
  text.put("BufAllc:");
  text.printf(" %7zu", size_t(uint64_t(getpid())));
  text.printf(" 0x%12p", static_cast<void*>(aGC->rt));
  text.printf(" %10.6f", seconds);
  text.printf(" %-20.20s", aAfterMajorGC ? "post major GC" : "pre minor GC");
  text.printf(" %2s", "");
  text.printf(" %8zu", size_t((stats.usedBytes + stats.freeBytes + stats.adminBytes) / 1024));
  text.printf(" %8zu", size_t(stats.usedBytes / 1024));
  text.printf(" %8zu", size_t(stats.freeBytes / 1024));
  text.printf(" %3zu", zoneCount);
  text.printf(" %7s", "");
  for (uint64_t v : {stats.mixedSmallBlocks, stats.tenuredSmallBlocks, stats.mixedChunks,
                     stats.tenuredChunks, stats.availableMixedChunks, stats.availableTenuredChunks,
                     stats.freeRuns, stats.largeNurseryOwnedBuffers, stats.largeTenuredBuffers}) {
    text.printf(" %6zu", size_t(v));
  }
  text.put("\n");
  WriteText(text, aFile);
}

// ---- Background sweeping
// -------------------------------------------------------------------------

class BufferSweepTask : public GCParallelTask {
 public:
  BufferSweepTask(GCRuntime* aGC, BufferSweepKind aKind) : GCParallelTask(aGC), mKind(aKind) {}
  // Set on the main thread while the task is idle.
  BufferHeap* queue = nullptr;
  bool decommit = false;

 protected:
  void run() override {
    // The task walks the heaps through sweepQueueNext, so these links must stay unchanged until it
    // has been joined.
    for (BufferHeap* heap = queue; heap; heap = heap->sweepQueueNext) {
      if (mKind == BufferSweepKind::Minor) {
        heap->sweepAfterNurseryCollection();
      } else {
        heap->sweepAfterFullCollection(decommit);
      }
    }
  }

 private:
  BufferSweepKind mKind;
};

struct BufferSweepTasks {
  // Minor and major sweeps have separate tasks, since a sweep of one kind may still run when the
  // other kind starts.
  explicit BufferSweepTasks(GCRuntime* aGC)
      : minor(aGC, BufferSweepKind::Minor), major(aGC, BufferSweepKind::Major) {}
  BufferSweepTask minor;
  BufferSweepTask major;
};

namespace {
BufferSweepTasks* TasksOf(GCRuntime* aGC) {
  // The tasks are made on first use. Null means there was no memory, and StartBufferSweep then
  // sweeps on the calling thread.
  if (!aGC->bufferSweeps) aGC->bufferSweeps = new (std::nothrow) BufferSweepTasks(aGC);
  return aGC->bufferSweeps;
}
void JoinTask(BufferSweepTask& aTask) {
  if (!aTask.isIdle()) aTask.join();
  aTask.queue = nullptr;
}
}  // namespace

void StartBufferSweep(GCRuntime* aGC, BufferSweepKind aKind, BufferHeap* aQueue, bool aDecommit) {
  if (!aQueue) return;
  BufferSweepTasks* tasks = TasksOf(aGC);
  if (!tasks) {
    // Without a task record the sweep runs here: it cannot be skipped.
    for (BufferHeap* heap = aQueue; heap; heap = heap->sweepQueueNext) {
      if (aKind == BufferSweepKind::Minor) {
        heap->sweepAfterNurseryCollection();
      } else {
        heap->sweepAfterFullCollection(aDecommit);
      }
    }
    return;
  }
  BufferSweepTask& task = aKind == BufferSweepKind::Minor ? tasks->minor : tasks->major;
  // An earlier sweep of the same kind must end before queue and decommit are replaced, as the
  // running task reads both.
  JoinTask(task);
  task.queue = aQueue;
  task.decommit = aDecommit;
  task.start();
}

void WaitForBufferSweeps(GCRuntime* aGC) {
  if (!aGC->bufferSweeps) return;
  // Joining ends the background work but files nothing: each heap still has to call
  // adoptSweepResults before its state returns to 0.
  JoinTask(aGC->bufferSweeps->minor);
  JoinTask(aGC->bufferSweeps->major);
}

void DestroyBufferSweepTasks(GCRuntime* aGC) {
  // A running task uses its own record, so both are joined before the memory goes away.
  WaitForBufferSweeps(aGC);
  delete aGC->bufferSweeps;
  aGC->bufferSweeps = nullptr;
}

}  // namespace js::gc
