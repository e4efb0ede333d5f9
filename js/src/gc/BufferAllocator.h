// The zone's buffer heap: the out-of-line storage of GC cells (slots, elements, characters,
// digits, scope data) in memory the collector manages itself. Small buffers (up to 4080 bytes, in
// 16-byte granules) live in 16 KiB blocks, medium ones (up to 0xFF000 bytes, whole pages) in runs
// of pages of 1 MiB buffer chunks, large ones in their own 1 MiB-aligned mappings listed in the
// runtime's LargeBufferTable. A buffer belongs to one cell and is kept alive only by its owner
// reporting it through VisitBufferEdge while it is traced.
//
// Allocation, release and queries run on the zone's main thread. Sweeps run on a helper thread
// and own the chunks and records on their sweep lists; they hand their results back through the
// swept lists under the large-buffer table's mutex, and the main thread takes them over
// (adoptSweepResults) the next time it needs them.
#ifndef JS_SRC_GC_BUFFERALLOCATOR_H_
#define JS_SRC_GC_BUFFERALLOCATOR_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "js/src/vm/EngineHashTable.h"
#include "platform/hlvglue/Locks.h"

struct JSRuntime;
namespace JS {
struct Zone;
}

namespace js {
class Tracer;
}

namespace js::gc {

class AutoLockGC;
class GCRuntime;
struct ZoneHeap;

constexpr size_t kBufferChunkSize = size_t(1) << 20;
constexpr size_t kBufferPageSize = 4096;
constexpr size_t kBufferPagesPerChunk = 256;
constexpr size_t kSmallBlockSize = 16384;
constexpr size_t kSmallBlocksPerChunk = 64;
constexpr size_t kBufferGranuleSize = 16;
constexpr size_t kGranulesPerBlock = 1024;
constexpr size_t kSmallBlockHeaderSize = 528;
constexpr size_t kMaxSmallBufferSize = 4080;
constexpr size_t kMaxMediumBufferSize = 0xFF000;
constexpr size_t kFreeRunClassCount = 17;
constexpr size_t kAvailableChunkListCount = 18;
constexpr size_t kLargeBufferRecordSize = 40;
// The low byte is the chunk kind: 1 arena chunk, 2 buffer chunk, 3 and 4 nursery chunks.
constexpr uint16_t kBufferChunkKind = 0xFF02;

// Links of an element of a circular doubly linked list whose two closing links (the last
// element's next and the first element's previous) carry bit 0 as the end mark. An unlinked
// element has both links zero.
struct TaggedLinks {
  uint64_t next = 0;
  uint64_t prev = 0;
};

// A list of T (which has `TaggedLinks links`) headed by a pointer to its first element.
template <class T>
class TaggedList {
 public:
  bool isEmpty() const { return !mFirst; }
  T* front() const { return mFirst; }
  T* back() const { return mFirst ? Untag(mFirst->links.prev) : nullptr; }
  static T* next(const T* aElem) {
    return (aElem->links.next & 1) ? nullptr : reinterpret_cast<T*>(aElem->links.next);
  }
  static T* prev(const T* aElem) {
    return (aElem->links.prev & 1) ? nullptr : reinterpret_cast<T*>(aElem->links.prev);
  }
  void pushBack(T* aElem) {
    if (!mFirst) {
      aElem->links.next = aElem->links.prev = Tag(aElem);
      mFirst = aElem;
      return;
    }
    T* last = back();
    last->links.next = Raw(aElem);
    aElem->links.prev = Raw(last);
    aElem->links.next = Tag(mFirst);
    mFirst->links.prev = Tag(aElem);
  }
  void pushFront(T* aElem) {
    pushBack(aElem);
    if (mFirst == aElem) return;
    // aElem is the last element: rotating the circle makes it the first.
    T* oldLast = Untag(aElem->links.prev);
    oldLast->links.next = Tag(aElem);
    aElem->links.prev = Tag(oldLast);
    aElem->links.next = Raw(mFirst);
    mFirst->links.prev = Raw(aElem);
    mFirst = aElem;
  }
  void remove(T* aElem) {
    if (Untag(aElem->links.next) == aElem) {
      mFirst = nullptr;
    } else {
      T* p = Untag(aElem->links.prev);
      T* n = Untag(aElem->links.next);
      // Removing the first or the last element makes p and n the new ends of the circle.
      uint64_t end = (aElem->links.next | aElem->links.prev) & 1;
      p->links.next = Raw(n) | end;
      n->links.prev = Raw(p) | end;
      if (mFirst == aElem) mFirst = n;
    }
    aElem->links.next = aElem->links.prev = 0;
  }
  T* popFront() {
    T* first = mFirst;
    if (first) remove(first);
    return first;
  }
  T* popBack() {
    T* last = back();
    if (last) remove(last);
    return last;
  }
  // Moves every element of aOther to the end of this list.
  void append(TaggedList& aOther) {
    if (!aOther.mFirst) return;
    if (!mFirst) {
      mFirst = aOther.mFirst;
      aOther.mFirst = nullptr;
      return;
    }
    T* last = back();
    T* otherFirst = aOther.mFirst;
    T* otherLast = aOther.back();
    last->links.next = Raw(otherFirst);
    otherFirst->links.prev = Raw(last);
    otherLast->links.next = Tag(mFirst);
    mFirst->links.prev = Tag(otherLast);
    aOther.mFirst = nullptr;
  }
  void swap(TaggedList& aOther) {
    T* t = mFirst;
    mFirst = aOther.mFirst;
    aOther.mFirst = t;
  }
  // Forgets the elements without touching them (their memory is being rebuilt).
  void clear() { mFirst = nullptr; }

 private:
  static uint64_t Raw(T* aElem) { return reinterpret_cast<uint64_t>(aElem); }
  static uint64_t Tag(T* aElem) { return Raw(aElem) | 1; }
  static T* Untag(uint64_t aLink) { return reinterpret_cast<T*>(aLink & ~uint64_t(1)); }

  T* mFirst = nullptr;
};

// The 32-byte trailer in the last bytes of a free range; the range runs from start to the end of
// the trailer.
struct FreeRun {
  TaggedLinks links;
  uintptr_t start;
  uint8_t hasDecommittedPages;
  uint8_t padding[7];

  uintptr_t end() const { return reinterpret_cast<uintptr_t>(this) + sizeof(FreeRun); }
  size_t size() const { return end() - start; }
};
static_assert(sizeof(FreeRun) == 32, "a free run's trailer is 32 bytes");

// Free runs by size class (0 to 7 small, 8 to 16 medium); bit i of the mask is set exactly when
// list i is non-empty.
struct FreeRunLists {
  TaggedList<FreeRun> lists[kFreeRunClassCount];
  uint32_t mask;

  void pushFront(size_t aClass, FreeRun* aRun);
  void pushBack(size_t aClass, FreeRun* aRun);
  void remove(size_t aClass, FreeRun* aRun);
  void clear();
};

// The first page of a 1 MiB buffer chunk. The first three words are the common chunk header.
struct BufferChunk {
  void* storeBuffer;
  JSRuntime* runtime;
  uint16_t kind;
  uint8_t padding[6];
  TaggedLinks links;
  uint64_t markBits[4];
  uint64_t allocStartBits[4];
  uint64_t allocEndBits[4];
  uint64_t nurseryOwnedBits[4];
  JS::Zone* zone;
  uint8_t allocatedDuringCollection;
  uint8_t markBitsNeedClearing;
  uint8_t hasNurseryOwnedBuffers;
  uint8_t hasNurseryOwnedBuffersAfterSweep;
  uint32_t decommittedBits[8];
  uint64_t smallBlockBits;
  FreeRunLists freeRuns;
  uint8_t ownsFreeRuns;

  uintptr_t address() const { return reinterpret_cast<uintptr_t>(this); }
  static BufferChunk* FromAddress(uintptr_t aAddress) {
    return reinterpret_cast<BufferChunk*>(aAddress & ~(kBufferChunkSize - 1));
  }
  uintptr_t pageAddress(size_t aPage) const { return address() + aPage * kBufferPageSize; }
  bool isSmallBlock(size_t aBlock) const;
  // The index of the largest free-run class of the chunk's own lists, 17 when it has none.
  size_t largestFreeClass() const;
};
static_assert(sizeof(BufferChunk) <= kBufferPageSize, "the buffer chunk header is one page");

// The header of a 16 KiB block of small buffers (four pages of a chunk).
struct SmallBufferBlock {
  uint64_t markBits[16];
  uint64_t allocStartBits[16];
  uint64_t allocEndBits[16];
  uint64_t nurseryOwnedBits[16];
  uint8_t hasNurseryOwnedBuffers;
  uint8_t padding[15];

  static SmallBufferBlock* FromAddress(uintptr_t aAddress) {
    return reinterpret_cast<SmallBufferBlock*>(aAddress & ~(kSmallBlockSize - 1));
  }
  uintptr_t address() const { return reinterpret_cast<uintptr_t>(this); }
};
static_assert(sizeof(SmallBufferBlock) == kSmallBlockHeaderSize, "the block header is 528 bytes");

// A large buffer's description; itself a small buffer of the same heap and ownership, so that
// marking its granule carries it through sweeping.
struct LargeBufferRecord {
  TaggedLinks links;
  uintptr_t address;
  uint64_t size;
  uint32_t marked;
  uint8_t nurseryOwned;
  uint8_t allocatedDuringCollection;
  uint8_t padding[2];
};
static_assert(sizeof(LargeBufferRecord) == kLargeBufferRecordSize, "a record is 40 bytes");

class LargeBufferTable;

// A scoped holder of the large-buffer table's mutex that is locked only once engaged.
class MaybeBufferLock {
 public:
  explicit MaybeBufferLock(LargeBufferTable* aTable) : mTable(aTable) {}
  ~MaybeBufferLock();
  MaybeBufferLock(const MaybeBufferLock&) = delete;
  MaybeBufferLock& operator=(const MaybeBufferLock&) = delete;
  bool isSome() const { return mLocked; }
  // Stops the process with "HLV_RELEASE_ASSERT(!isSome())" when already engaged.
  void engage();
  void release();

 private:
  LargeBufferTable* mTable;
  bool mLocked = false;
};

// The runtime's map from large-buffer address to record. The mutex guards the map and the heaps'
// swept-result lists; the main thread takes it only while some heap's sweep is running.
class LargeBufferTable {
 public:
  LargeBufferTable();
  // The record of a live large buffer (which must be present), locking through aGuard when a
  // sweep is running.
  LargeBufferRecord* lookup(uintptr_t aAddress, MaybeBufferLock& aGuard);
  bool isSweeping() const { return sweepingCount.load(std::memory_order_acquire) != 0; }

  // Guards map and, in every heap, the swept lists and flags written by background sweeps.
  halvane::detail::MutexImpl mutex;
  EngineHashMap<uintptr_t, LargeBufferRecord*> map;
  // Heaps whose sweep (minor and major counted apart) is running.
  std::atomic<uint64_t> sweepingCount{0};
};

// Twelve counters summed over heaps for the statistics line and memory reports.
struct BufferHeapStats {
  uint64_t usedBytes = 0;
  uint64_t freeBytes = 0;
  uint64_t adminBytes = 0;
  uint64_t mixedSmallBlocks = 0;
  uint64_t tenuredSmallBlocks = 0;
  uint64_t mixedChunks = 0;
  uint64_t tenuredChunks = 0;
  uint64_t availableMixedChunks = 0;
  uint64_t availableTenuredChunks = 0;
  uint64_t freeRuns = 0;
  uint64_t largeNurseryOwnedBuffers = 0;
  uint64_t largeTenuredBuffers = 0;
};

// Chunks available for allocation, by the class of their largest free run (17: none).
struct AvailableChunkLists {
  TaggedList<BufferChunk> lists[kAvailableChunkListCount];
  uint32_t mask = 0;

  void pushBack(size_t aIndex, BufferChunk* aChunk);
  void pushFront(size_t aIndex, BufferChunk* aChunk);
  void remove(size_t aIndex, BufferChunk* aChunk);
  BufferChunk* popFront(size_t aIndex);
  bool isEmpty() const { return mask == 0; }
};

enum class BufferSweepKind : uint8_t { Minor, Major };

class BufferHeap {
 public:
  BufferHeap(GCRuntime* aGC, ZoneHeap* aZone);
  // Waits for nothing: the collector finishes this heap's sweeps before the zone goes. Whatever is
  // still allocated is handed back (chunks to the pool, large buffers unmapped).
  ~BufferHeap();
  BufferHeap(const BufferHeap&) = delete;
  BufferHeap& operator=(const BufferHeap&) = delete;

  // ---- Allocation (null on out of memory) ----
  void* allocate(size_t aBytes, bool aNurseryOwned);
  // For the collector while it moves cells: no collection is triggered, mappings stall and retry,
  // and a nursery-owned result counts as surviving the minor collection in progress.
  void* allocateDuringCollection(size_t aBytes, bool aNurseryOwned);
  // A null buffer is a plain allocation; on failure the old buffer stays valid.
  void* reallocate(void* aBuffer, size_t aNewBytes, bool aNurseryOwned);
  // Small buffers are left to the next sweep.
  void release(void* aBuffer);
  size_t allocationSize(void* aBuffer);
  bool isEmpty() const;
  void setHeldCollectorLock(AutoLockGC* aLock) { mHeldCollectorLock = aLock; }
  void clearHeldCollectorLock() { mHeldCollectorLock = nullptr; }

  // ---- Marking and collection phases ----
  bool markTenuredOwned(void* aBuffer);
  void decideNurseryOwned(void* aBuffer, bool aStaysInNursery);
  void beginNurseryCollection(MaybeBufferLock& aLock);
  // True when the heap must be queued for a minor sweep.
  bool prepareNurserySweep();
  void sweepAfterNurseryCollection();
  void beginFullCollection(MaybeBufferLock& aLock);
  void beginFullSweep(MaybeBufferLock& aLock);
  void sweepAfterFullCollection(bool aDecommit);
  // True when the chunk survives (an empty one goes back to the collector's pool).
  bool sweepOneChunk(BufferChunk* aChunk, bool aIsMinor, bool aDecommit);
  // Called with the table's mutex held through aLock.
  void endFullCollection(MaybeBufferLock& aLock);
  // The table's mutex is held.
  void adoptSweepResults();
  // Adopts the results of a sweep in progress when there are any, locking through aLock.
  void finishSweepInProgress(MaybeBufferLock& aLock);

  // ---- Statistics and queries ----
  void accumulateStats(BufferHeapStats& aStats);
  void addToMemoryReport(size_t& aUsed, size_t& aFree, size_t& aAdmin, size_t& aChunks,
                         size_t& aFreeRuns, size_t& aLargeBuffers);
  size_t nurseryOwnedBytes();
  bool containsLiveBuffer(const void* aAddress);

  uint8_t minorState() const { return mMinorState; }
  uint8_t majorState() const { return mMajorState; }
  ZoneHeap* zone() const { return mZone; }
  // Tests: the in-use chunk lists and free-run lists.
  const FreeRunLists& freeRunLists() const { return mFreeRuns; }
  const TaggedList<BufferChunk>& tenuredChunks() const { return mTenuredChunks; }
  const TaggedList<BufferChunk>& mixedChunks() const { return mMixedChunks; }
  const AvailableChunkLists& availableTenuredChunks() const { return mAvailableTenured; }
  const AvailableChunkLists& availableMixedChunks() const { return mAvailableMixed; }

  // The link of the queue of heaps waiting for a background sweep.
  BufferHeap* sweepQueueNext = nullptr;

 private:
  void* allocateImpl(size_t aBytes, bool aNurseryOwned, bool aInGC);
  void* allocateSmall(size_t aBytes, bool aNurseryOwned, bool aInGC);
  void* allocateMedium(size_t aBytes, bool aNurseryOwned, bool aInGC);
  void* allocateLarge(size_t aBytes, bool aNurseryOwned, bool aInGC);
  void* allocateAlignedBlock(bool aInGC);
  void* tryAlignedFrom(size_t aFirstClass, size_t aSize);
  void* tryAlignedFromRun(FreeRun* aRun, size_t aClass, size_t aSize);
  void finishMedium(void* aBuffer, size_t aSize, bool aNurseryOwned, bool aInGC);
  void* takeRun(size_t aClass, size_t aMaxClass, size_t aSize);
  bool refill(size_t aClass, size_t aMaxClass, bool aSmall, bool aInGC);
  bool takeAvailableChunk(AvailableChunkLists& aAvailable, TaggedList<BufferChunk>& aTarget,
                          size_t aClass, size_t aMaxClass);
  void moveChunkRunsToHeap(BufferChunk* aChunk);
  bool getMoreSpace(size_t aClass, bool aInGC);
  bool newSmallBlock(bool aInGC);
  void markChunkMixed(BufferChunk* aChunk);
  FreeRunLists& listsFor(BufferChunk* aChunk) {
    return aChunk->ownsFreeRuns ? aChunk->freeRuns : mFreeRuns;
  }
  void refileChunk(BufferChunk* aChunk, size_t aOldIndex);
  void fileChunk(BufferChunk* aChunk, bool aAtFront);
  bool mediumGuardsPass(BufferChunk* aChunk);
  bool shrinkMediumInPlace(void* aBuffer, size_t aOldSize, size_t aNewSize);
  bool growMediumInPlace(void* aBuffer, size_t aOldSize, size_t aNewSize);
  void releaseLarge(void* aBuffer);
  void releaseMedium(void* aBuffer);
  void addNurseryBytes(size_t aBytes);
  void subNurseryBytes(size_t aBytes);
  void addTenuredBytes(size_t aBytes, bool aInGC);
  void subTenuredBytes(size_t aBytes, bool aRetained);
  void decideLargeNurseryOwned(LargeBufferRecord* aRecord, bool aStaysInNursery);
  void clearReusedChunkMarks();
  void clearAllocatedDuringCollection();
  void abandonFullSweep();
  void sweepSmallBlock(BufferChunk* aChunk, SmallBufferBlock* aBlock, bool aIsMinor, bool* aEmpty,
                       bool* aHasNursery, size_t* aFreed);
  void makeSweptMediumRun(BufferChunk* aChunk, uintptr_t aStart, uintptr_t aEnd, bool aDecommit);
  void recycleChunk(BufferChunk* aChunk);
  void chunkFigures(BufferChunk* aChunk, BufferHeapStats& aStats);
  template <class F>
  void forEachChunk(F&& aF);

  GCRuntime* mGC;
  ZoneHeap* mZone;
  LargeBufferTable* mTable;
  TaggedList<BufferChunk> mMixedChunks;
  TaggedList<BufferChunk> mTenuredChunks;
  FreeRunLists mFreeRuns = {};
  TaggedList<BufferChunk> mMinorSweepList;
  TaggedList<BufferChunk> mMajorSweepList;
  // Written by the background sweeps under the table's mutex.
  TaggedList<BufferChunk> mSweptMixed;
  TaggedList<BufferChunk> mSweptTenured;
  AvailableChunkLists mAvailableMixed;
  AvailableChunkLists mAvailableTenured;
  TaggedList<LargeBufferRecord> mLargeNursery;
  TaggedList<LargeBufferRecord> mLargeTenured;
  TaggedList<LargeBufferRecord> mLargeNurseryBeingSwept;
  TaggedList<LargeBufferRecord> mLargeTenuredBeingSwept;
  TaggedList<LargeBufferRecord> mSweptLargeTenured;
  std::atomic<uint32_t> mSweptDataAvailable{0};
  uint8_t mMinorState = 0;
  uint8_t mMajorState = 0;
  // Written by the background sweeps under the table's mutex.
  bool mMinorSweepDone = false;
  bool mMajorSweepDone = false;
  bool mMajorStartedDuringMinorSweep = false;
  bool mMajorSweepingStartedDuringMinorSweep = false;
  bool mMajorFinishedDuringMinorSweep = false;
  AutoLockGC* mHeldCollectorLock = nullptr;
};

// True for a 1 MiB-aligned address or one inside a buffer chunk.
bool IsInBufferHeap(const void* aAddress);
// Reports the buffer edge of a traced cell: marks it (marking tracer, while its zone is marked)
// or decides its ownership (the tenuring tracer). Answers the pointer unchanged.
void* VisitBufferEdge(Tracer* aTrc, void** aBufferp, const char* aName);

// Buffer statistics lines ("BufAllc:"), when "JS_GC_BUFFER_STATS" reads as a non-zero integer.
bool BufferStatsEnabled();
void PrintBufferStatsHeader(FILE* aFile);
// aAfterMajorGC picks "post major GC" over "pre minor GC"; aStartTicks is a TimeStamp's ticks.
void PrintBufferStatsLine(GCRuntime* aGC, int64_t aStartTicks, bool aAfterMajorGC, FILE* aFile);

// The background sweeps of the runtime's buffer heaps: heaps queued by a minor collection or by a
// major sweep are swept on a helper thread. Starting a sweep first waits for the last one of its
// kind; waiting also happens before the runtime's heap is torn down.
void StartBufferSweep(GCRuntime* aGC, BufferSweepKind aKind, BufferHeap* aQueue, bool aDecommit);
void WaitForBufferSweeps(GCRuntime* aGC);
void DestroyBufferSweepTasks(GCRuntime* aGC);

}  // namespace js::gc

#endif  // JS_SRC_GC_BUFFERALLOCATOR_H_
