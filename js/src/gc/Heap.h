// The tenured heap: 1 MiB chunks of 252 arenas of 4 KiB, each arena holding cells of one
// allocation kind, with the mark bitmap in the chunk header; the collector's runtime state
// (GCRuntime: the GC lock, the empty-chunk pool) and each zone's heap (ZoneHeap: its chunks, arena
// lists and collection state).
//
// Allocation runs on the zone's thread. Chunk lists, the empty-chunk pool and a zone's
// pending-free bitmap change only under the GC lock; heap-size counters are atomic.
#ifndef JS_SRC_GC_HEAP_H_
#define JS_SRC_GC_HEAP_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "js/src/gc/AllocSite.h"
#include "js/src/gc/AtomMarking.h"
#include "js/src/gc/BufferAllocator.h"
#include "js/src/gc/GCDriver.h"
#include "js/src/gc/GCParameters.h"
#include "js/src/gc/GCTables.h"
#include "js/src/gc/GCTask.h"
#include "js/src/gc/Memory.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/JSContext.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/TimeStamp.h"

namespace js {
class RootedContainerBase;
class Tracer;
}

namespace js::gc {

class GCMarker;
class Nursery;
struct MarkingRuntime;
class ArenaBucketList;
class BackgroundSweepTask;
class WeakCacheBase;
class WeakTargetTables;
struct SweepingState;
class GCRuntime;
struct Chunk;
struct ZoneHeap;

// Whether a new runtime allocates in the nursery (the "nurseryEnabled" parameter's default).
extern const bool kNurseryEnabledByDefault;

constexpr size_t kChunkSize = size_t(1) << 20;
constexpr uintptr_t kChunkMask = kChunkSize - 1;
constexpr size_t kArenaSize = 4096;
constexpr uintptr_t kArenaMask = kArenaSize - 1;
constexpr size_t kCellAlignBytes = 8;
constexpr size_t kFirstArenaOffset = 16 * 1024;
constexpr size_t kArenasPerChunk = 252;
constexpr size_t kArenaBitmapWords = 8;  // 32-bit words over 256 arena indexes
constexpr size_t kMarkBitsPerArena = kArenaSize / kCellAlignBytes;
constexpr size_t kMarkWordsPerArena = kMarkBitsPerArena / 64;
constexpr uint16_t kTenuredChunkKind = 0xFF01;
constexpr size_t kBackgroundChunkAllocThreshold = 0x400000;

inline void CheckAllocKind(AllocKind aKind) {
  if (size_t(aKind) >= kAllocKindCount) {
    halvane::detail::InvalidArrayIndex_CRASH(size_t(aKind), kAllocKindCount);
  }
}
inline size_t ThingSize(AllocKind aKind) {
  CheckAllocKind(aKind);
  return kThingSizes[size_t(aKind)];
}
inline size_t FirstThingOffset(AllocKind aKind) {
  CheckAllocKind(aKind);
  return kFirstThingOffsets[size_t(aKind)];
}
inline size_t ThingsPerArena(AllocKind aKind) {
  CheckAllocKind(aKind);
  return kThingsPerArena[size_t(aKind)];
}
inline JS::TraceKind MapAllocToTraceKind(AllocKind aKind) {
  CheckAllocKind(aKind);
  return JS::TraceKind(kAllocKindTraceKinds[size_t(aKind)]);
}

// Mark colours; a cell's black bit is at its first 8-byte unit, its gray bit at the next.
enum class MarkColor : uint8_t { Gray = 1, Black = 2 };

// The zone's collection state.
enum class GCState : uint8_t {
  NoGC = 0,
  Prepare = 1,
  MarkBlackOnly = 2,
  MarkBlackAndGray = 3,
  Sweep = 4,
  Finished = 5,
  Compact = 6,
  VerifyPreBarriers = 7,
};
const char* ZoneGCStateName(GCState aState);

// A link of an intrusive circular list; each list is headed by a sentinel link.
struct ListLink {
  ListLink* next = nullptr;
  ListLink* prev = nullptr;
  bool isSentinel = false;
  bool isInList() const { return next != nullptr; }
};

// Any GC thing. Tenured cells live in arenas; the kind of a cell comes from its arena.
struct Cell {
  uintptr_t address() const { return reinterpret_cast<uintptr_t>(this); }
  Chunk* chunk() const { return reinterpret_cast<Chunk*>(address() & ~kChunkMask); }
  struct Arena* arena() const;
  JS::TraceKind getTraceKind() const;
  JS::Zone* zone() const;
  ZoneHeap* zoneHeap() const;
};

// Free cells of an arena: first, first + size, ..., last; the cell at last holds the next span.
// Offsets are from the arena start, where the arena's current span lives.
struct FreeCellSpan {
  uint16_t first = 0;
  uint16_t last = 0;

  bool isEmpty() const { return first == 0; }
  // Pops a cell of the span (which lives at its arena's start); null when empty.
  Cell* allocate(size_t aThingSize) {
    uintptr_t base = reinterpret_cast<uintptr_t>(this);
    if (first < last) {
      uintptr_t cell = base + first;
      first = uint16_t(first + aThingSize);
      return reinterpret_cast<Cell*>(cell);
    }
    if (first != 0) {
      uintptr_t cell = base + first;
      *this = *reinterpret_cast<FreeCellSpan*>(base + last);
      return reinterpret_cast<Cell*>(cell);
    }
    return nullptr;
  }
};

// The shared empty span that free lists point at when they have nothing; never written.
extern FreeCellSpan gEmptyFreeSpan;

struct Arena {
  FreeCellSpan span;
  AllocKind allocKind;
  uint8_t padding[3];
  Arena* next;
  uint64_t flags;
  // The atom-bitmap index for arenas of the atoms zone, else the shared empty cell set.
  uintptr_t fourthWord;

  static Arena* FromAddress(uintptr_t aAddress) {
    return reinterpret_cast<Arena*>(aAddress & ~kArenaMask);
  }
  uintptr_t address() const { return reinterpret_cast<uintptr_t>(this); }
  Chunk* chunk() const { return reinterpret_cast<Chunk*>(address() & ~kChunkMask); }
  size_t index() const { return ((address() & kChunkMask) - kFirstArenaOffset) / kArenaSize; }
  bool allocated() const { return allocKind != AllocKind::Limit; }
  size_t thingSize() const { return ThingSize(allocKind); }
  size_t firstThingOffset() const { return FirstThingOffset(allocKind); }
  JS::Zone* zone() const;

  // Whether the cell at aOffset is in one of the arena's free spans.
  bool isFreeCell(size_t aOffset) const;
  void premarkFreeCells();
  void unmarkFreeCells();
  static void clearMarkBits(uintptr_t aAnyAddress);
};
static_assert(sizeof(Arena) == 32, "the arena header fits below every first cell offset");

// Plain and atomic access to mark-bitmap words; the marker picks one by its state.
struct PlainBits {
  static uintptr_t load(const uintptr_t* aWord) { return *aWord; }
  // Sets aMask; false when every bit of it was set already.
  static bool setIfUnset(uintptr_t* aWord, uintptr_t aMask) {
    if ((*aWord & aMask) == aMask) return false;
    *aWord |= aMask;
    return true;
  }
  static void clear(uintptr_t* aWord, uintptr_t aMask) { *aWord &= ~aMask; }
};
struct AtomicBits {
  static uintptr_t load(const uintptr_t* aWord) {
    return __atomic_load_n(aWord, __ATOMIC_RELAXED);
  }
  static bool setIfUnset(uintptr_t* aWord, uintptr_t aMask) {
    if ((load(aWord) & aMask) == aMask) return false;
    return (__atomic_fetch_or(aWord, aMask, __ATOMIC_RELAXED) & aMask) != aMask;
  }
  static void clear(uintptr_t* aWord, uintptr_t aMask) {
    __atomic_fetch_and(aWord, ~aMask, __ATOMIC_RELAXED);
  }
};

struct ChunkHeader {
  void* storeBuffer;
  JSRuntime* runtime;
  uint16_t kind;
  uint8_t padding[6];
  Chunk* next;
  Chunk* prev;
  uint32_t freeArenas;
  uint32_t freeCommittedArenas;
  uint8_t isCurrent;
  uint8_t padding2[7];
  JS::Zone* zone;
};

struct Chunk {
  ChunkHeader header;
  uintptr_t markBits[kArenasPerChunk * kMarkWordsPerArena];
  uint32_t freeCommittedBits[kArenaBitmapWords];
  uint32_t discardedBits[kArenaBitmapWords];

  static Chunk* FromAddress(uintptr_t aAddress) {
    return reinterpret_cast<Chunk*>(aAddress & ~kChunkMask);
  }
  uintptr_t address() const { return reinterpret_cast<uintptr_t>(this); }
  Arena* arena(size_t aIndex) const {
    return reinterpret_cast<Arena*>(address() + kFirstArenaOffset + aIndex * kArenaSize);
  }
  bool isFull() const { return header.freeArenas == 0; }
  bool isEmpty() const { return header.freeArenas == kArenasPerChunk; }

  Chunk* init(GCRuntime* aGC, bool aAllMemoryCommitted);
  void discardAllArenas();
  Arena* takeFreeArena(GCRuntime* aGC);
  void reuseDiscardedArena();
  void noteArenaTaken(GCRuntime* aGC);
  void mergeZonePendingFree();
  // Decommits every free committed arena (header included: a free arena's header is written
  // again when it is taken); they are committed again, zeroed, when taken.
  void decommitFreeArenas();

  // The mark-bit word and mask of the cell unit at aAddress plus aColorBit (0 black, 1 gray).
  static void markBitFor(uintptr_t aAddress, size_t aColorBit, uintptr_t** aWord,
                         uintptr_t* aMask) {
    Chunk* chunk = FromAddress(aAddress);
    size_t bit = ((aAddress & kChunkMask) - kFirstArenaOffset) / kCellAlignBytes + aColorBit;
    *aWord = &chunk->markBits[bit / 64];
    *aMask = uintptr_t(1) << (bit % 64);
  }
};
static_assert(sizeof(Chunk) <= kFirstArenaOffset, "the chunk header is below the first arena");

template <class Bits = PlainBits>
inline bool IsMarkedBlack(const Cell* aCell) {
  uintptr_t* word;
  uintptr_t mask;
  Chunk::markBitFor(aCell->address(), 0, &word, &mask);
  return Bits::load(word) & mask;
}
template <class Bits = PlainBits>
inline bool IsMarkedGray(const Cell* aCell) {
  uintptr_t* word;
  uintptr_t mask;
  if (IsMarkedBlack<Bits>(aCell)) return false;
  Chunk::markBitFor(aCell->address(), 1, &word, &mask);
  return Bits::load(word) & mask;
}
template <class Bits = PlainBits>
inline bool IsMarkedAny(const Cell* aCell) {
  return IsMarkedBlack<Bits>(aCell) || IsMarkedGray<Bits>(aCell);
}
// Marks the cell with aColor unless it is marked with that colour or a stronger one; true when it
// was newly marked.
template <class Bits = PlainBits>
inline bool MarkIfUnmarked(const Cell* aCell, MarkColor aColor) {
  uintptr_t* word;
  uintptr_t mask;
  Chunk::markBitFor(aCell->address(), 0, &word, &mask);
  if (Bits::load(word) & mask) return false;
  if (aColor == MarkColor::Black) return Bits::setIfUnset(word, mask);
  // The gray bit follows the black bit: in the next word when the black bit is a word's last.
  if (mask == (uintptr_t(1) << 63)) {
    word += 1;
    mask = 1;
  } else {
    mask <<= 1;
  }
  return Bits::setIfUnset(word, mask);
}
// Black over a gray (or unmarked) cell; true when the cell was not black.
template <class Bits = PlainBits>
inline bool MarkBlackFromGray(const Cell* aCell) {
  uintptr_t* word;
  uintptr_t mask;
  Chunk::markBitFor(aCell->address(), 0, &word, &mask);
  return Bits::setIfUnset(word, mask);
}
template <class Bits = PlainBits>
inline void UnmarkCell(const Cell* aCell) {
  uintptr_t* word;
  uintptr_t mask;
  Chunk::markBitFor(aCell->address(), 0, &word, &mask);
  Bits::clear(word, mask);
  Chunk::markBitFor(aCell->address(), 1, &word, &mask);
  Bits::clear(word, mask);
}

// The GC lock, taken through this record; a record may carry a request to start the background
// chunk allocation once the lock is released.
class AutoLockGC {
 public:
  explicit AutoLockGC(GCRuntime* aGC);
  ~AutoLockGC();
  AutoLockGC(const AutoLockGC&) = delete;
  AutoLockGC& operator=(const AutoLockGC&) = delete;
  void unlock();
  void lock();
  bool startBackgroundAllocation = false;

 private:
  GCRuntime* mGC;
  bool mLocked = true;
};

// Per allocation kind: the free list, the circular arena list addressed by its cursor, arenas
// finalized in the background, and their hand-over state.
struct ZoneArenaLists {
  explicit ZoneArenaLists(ZoneHeap* aZone);
  ~ZoneArenaLists();
  ZoneArenaLists(const ZoneArenaLists&) = delete;
  ZoneArenaLists& operator=(const ZoneArenaLists&) = delete;

  Cell* refillAndAllocate(AllocKind aKind, bool aCheckThresholds, StallAndRetry aStall);
  void releaseAll();
  Arena* takeExtraArenas();
  // The first arena of a kind's list (the one after the cursor); null when the list is empty.
  Arena* head(AllocKind aKind) const {
    Arena* cursor = cursors[size_t(aKind)];
    return cursor ? cursor->next : nullptr;
  }
  Cell* allocateFromFreeList(AllocKind aKind) {
    Cell* cell = freeLists[size_t(aKind)]->allocate(kThingSizes[size_t(aKind)]);
#if defined(__SANITIZE_ADDRESS__)
    // Finalized cells are poisoned until they are handed out again.
    if (cell) UnpoisonRange(cell, kThingSizes[size_t(aKind)]);
#endif
    return cell;
  }

  ZoneHeap* zone;
  std::atomic<int32_t> concurrentUse[kAllocKindCount];
  FreeCellSpan* freeLists[kAllocKindCount];
  Arena* cursors[kAllocKindCount];
  Arena* backgroundFinalized[kAllocKindCount];
  Arena* extraArenas = nullptr;

  // Sweeping: per kind the arenas being finalized (a circular list reached through its last
  // arena), and the empty arenas set aside by foreground finalization (null-terminated).
  Arena* collectingArenas[kAllocKindCount] = {};
  Arena* savedEmptyArenas = nullptr;
  // Joins a null-terminated list of finalized arenas in front of the kind's arenas.
  void mergeSweptArenas(AllocKind aKind, Arena* aFirst, Arena* aLast);
  // Takes background-finalized arenas of every kind into the arena lists.
  void mergeBackgroundFinalized();
  // Gives a null-terminated list of empty arenas back to their chunks.
  void releaseArenaList(Arena* aList, AutoLockGC& aLock);

 private:
  void releaseArena(Arena* aArena, AutoLockGC& aLock, bool aUpdateChunk);
};

// Hashes cells by their unique id, which survives moving.
struct CellIdHasher {
  using Lookup = Cell*;
  static bool maybeGetHash(Cell* const* aCell, HashNumber* aHash);
  static bool ensureHash(Cell* const* aCell, HashNumber* aHash);
  static HashNumber Hash(Cell* aCell);
  static bool Match(Cell* aKey, Cell* aLookup);
};

// The collector's part of a zone.
struct ZoneHeap {
  ZoneHeap(GCRuntime* aGC, JS::Zone* aZone);
  ~ZoneHeap();

  bool isAtomsZone() const { return zone->IsAtomsZone(); }
  bool isGCMarking() const {
    return state == GCState::MarkBlackOnly || state == GCState::MarkBlackAndGray;
  }
  bool isGCMarkingBlackOnly() const { return state == GCState::MarkBlackOnly; }
  bool isGCSweeping() const { return state == GCState::Sweep; }
  bool isCollecting() const { return state != GCState::NoGC; }
  bool needsIncrementalBarrier() const { return needsBarrier; }
  void setState(GCState aState) {
    state = aState;
    needsBarrier = isGCMarking() || aState == GCState::VerifyPreBarriers;
  }
  void setCurrentChunk(Chunk* aChunk);
  void releaseCurrentChunk(AutoLockGC& aLock);
  void setNurserySwitches(bool aObjects, bool aStrings, bool aBigInts, bool aGetterSetters);

  GCRuntime* gc;
  JS::Zone* zone;
  GCState state = GCState::NoGC;
  bool needsBarrier = false;
  // Set while the collector has chosen this zone for the current collection.
  bool scheduled = false;
  ZoneArenaLists arenas;
  Chunk* currentChunk = nullptr;
  Chunk* availableChunks = nullptr;
  size_t availableCount = 0;
  Chunk* fullChunks = nullptr;
  size_t fullCount = 0;
  uint32_t pendingFreeArenas[kArenaBitmapWords] = {};
  std::atomic<size_t> heapSize{0};
  std::atomic<size_t> releasedBytes{0};
  uint32_t tenuredAllocCount = 0;
  uint8_t nurseryEnabled[4] = {0, 0, 0, 0};
  // The catch-all site of objects allocated without a site of their own.
  AllocSite unknownObjectSite;
  // Unique ids of this zone's cells, made on demand.
  EngineHashMap<Cell*, uint64_t> uniqueIds;
  // While the zone is marked: per weak-map key of the zone, the cells that key keeps alive in
  // the weaker of its colour and the map's (each word a cell address with the map's colour in
  // its low 2 bits). Emptied when marking ends.
  EngineHashMap<Cell*, EngineVector<uintptr_t, 2>> ephemeronEdges;

  // The collection driver's view of the zone: the schedule saved around callbacks, whether the
  // zone took part in the last cycle, and its heap counters with their thresholds (bytes). A
  // counter at its start threshold asks for a collection of the zone; at its incremental limit
  // the collection may no longer run incrementally.
  bool savedScheduled = false;
  bool wasCollected = false;
  std::atomic<size_t> mallocHeapSize{0};
  // The part of mallocHeapSize that was there when the zone's current major collection began.
  std::atomic<size_t> mallocRetainedBytes{0};
  std::atomic<size_t> jitHeapSize{0};
  size_t gcStartThreshold = 27 * 1024 * 1024;
  size_t gcIncrementalLimit = SIZE_MAX;
  size_t mallocStartThreshold = 64 * 1024 * 1024;
  size_t mallocIncrementalLimit = SIZE_MAX;
  size_t jitStartThreshold = 128 * 1024 * 1024;
  size_t jitIncrementalLimit = SIZE_MAX;
  // Set between the slices of an incremental collection: allocating past one asks for the next
  // slice. SIZE_MAX when unset.
  size_t gcSliceThreshold = SIZE_MAX;
  size_t mallocSliceThreshold = SIZE_MAX;
  size_t jitSliceThreshold = SIZE_MAX;
  // The smoothed allocation and collection rates (MiB per second; negative until measured), the
  // GC heap size when the allocation rate was last taken and the zone's own collection time.
  double allocationRate = -1;
  double collectionRate = -1;
  size_t heapSizeAtRateUpdate = 0;
  size_t releasedAtRateUpdate = 0;
  size_t heapSizeAtCollectionStart = 0;
  int64_t collectionTicks = 0;
  bool collectionStarted() const { return state != GCState::NoGC; }
  // The slice threshold when one is set, else the start threshold.
  size_t gcThresholdInForce() const {
    return gcSliceThreshold != SIZE_MAX ? gcSliceThreshold : gcStartThreshold;
  }
  size_t mallocThresholdInForce() const {
    return mallocSliceThreshold != SIZE_MAX ? mallocSliceThreshold : mallocStartThreshold;
  }
  size_t jitThresholdInForce() const {
    return jitSliceThreshold != SIZE_MAX ? jitSliceThreshold : jitStartThreshold;
  }
  void setGCSliceThresholds(const GcTunables& aTunables, bool aWaitingOnBackgroundTask);
  void clearGCSliceThresholds() {
    gcSliceThreshold = mallocSliceThreshold = jitSliceThreshold = SIZE_MAX;
  }
  // Malloc memory and JIT code charged to the zone; either may ask for a collection.
  void addMallocBytes(size_t aBytes);
  void addJitCodeBytes(size_t aBytes);

  // Sweep groups: the edges to zones whose group must not come before this zone's (filled only
  // while groups are formed), the component finder's indexes (0 = not visited), the next zone of
  // the grouped list and the first zone of the following group (null in the last group).
  EngineVector<ZoneHeap*, 0> sweepEdges;
  uint32_t discoveryIndex = 0;
  uint32_t lowLink = 0;
  ZoneHeap* nextZoneNode = nullptr;
  ZoneHeap* nextGroupHead = nullptr;
  bool onFinderStack = false;
  // The zone's weak caches, swept with the zone.
  WeakCacheBase* weakCaches = nullptr;
  // The weak references and finalization records of targets in this zone, made on first need.
  WeakTargetTables* weakTargets = nullptr;
  // The execution counts of the zone's scripts (a weak cache of the script model), made on
  // first use and destroyed with the zone.
  WeakCacheBase* scriptCounts = nullptr;
  // The zone's per-script JIT data, a circular list through their links headed by this sentinel
  // (empty while its next link is null).
  ListLink jitScripts{nullptr, nullptr, true};
  // The zone's link on a ZoneList (ZoneLists.h); kNotOnList() while it is on none.
  static ZoneHeap* kNotOnList() { return reinterpret_cast<ZoneHeap*>(uintptr_t(1)); }
  ZoneHeap* listNext = kNotOnList();
  bool isOnList() const { return listNext != kNotOnList(); }
  // When the zone's JIT code was last thrown away with its scripts' JIT data (null: never).
  halvane::TimeStamp lastDiscardedCodeTime;
  void registerWeakCache(WeakCacheBase* aCache);
  // Cells of newly created arenas and of those the survivors, counted by finalization.
  std::atomic<uint32_t> pretenureAllocCount{0};
  std::atomic<uint32_t> pretenureSurvivorCount{0};
  // The out-of-line buffers of the zone's cells.
  BufferHeap bufferHeap;
};

// The collector's runtime state.
class GCRuntime {
 public:
  explicit GCRuntime(JSRuntime* aRuntime);
  ~GCRuntime();
  GCRuntime(const GCRuntime&) = delete;
  GCRuntime& operator=(const GCRuntime&) = delete;

  void lockGC() { mLock.lock(); }
  void unlockGC() { mLock.unlock(); }

  Chunk* takeChunkForZone(StallAndRetry aStall, AutoLockGC& aLock);
  void recycleChunk(Chunk* aChunk, AutoLockGC& aLock);
  void startBackgroundChunkAllocIfIdle();
  void runLastDitchCollection();
  size_t parallelWorkerCount() const;
  // Fills the empty-chunk pool while it holds fewer than minEmptyChunkCount chunks; the body of
  // the background chunk allocation.
  void allocateBackgroundChunks(const std::atomic<bool>& aCancel);
  bool wantBackgroundAllocation(AutoLockGC& aLock) const;
  size_t emptyChunkCount() const { return emptyCount; }
  uint64_t nextUniqueId() { return ++lastUniqueId; }

  JSRuntime* rt;
  // Guards the chunk lists, the empty-chunk pool and the zones' pending-free bitmaps.
  halvane::detail::MutexImpl mLock;
  Chunk* emptyChunks = nullptr;
  size_t emptyCount = 0;
  std::atomic<uint32_t> mappedChunkCount{0};
  uint32_t minEmptyChunkCount = 1;
  bool highFrequencyGC = false;
  // Whether extra threads may be used (chunk allocation in the background).
  bool backgroundAllocEnabled = false;
  std::atomic<size_t> heapSize{0};
  size_t maxBytes = SIZE_MAX;
  halvane::TimeStamp lastLastDitchTime;
  // minLastDitchGCPeriod, in TimeStamp ticks.
  int64_t minLastDitchGCPeriod = int64_t(60) * 1000 * 1000 * 1000;
  uint64_t number = 0;
  uint64_t lastDitchCollections = 0;
  uint32_t helperThreadCount = 1;
  uint64_t lastUniqueId = 0;
  EngineVector<ZoneHeap*, 4> zones;
  BackgroundChunkAllocTask chunkAllocTask;
  GCMarker* marker = nullptr;
  MarkingRuntime* marking = nullptr;
  // Large buffers of every zone's buffer heap, and the background sweeps of those heaps (made on
  // first use).
  LargeBufferTable largeBuffers;
  struct BufferSweepTasks* bufferSweeps = nullptr;
  // The young generation and its store buffer, made with the heap (disabled until enabled).
  Nursery* nursery = nullptr;
  AtomMarking atomMarking;
  RootLists roots;
  // The innermost rooted container of the main thread (GCHashTable.h).
  js::RootedContainerBase* rootedContainers = nullptr;

  // ---- The collection driver (GCDriver.cpp) ----
  void collect(bool aNonincrementalByAPI, const SliceBudget& aBudget, JS::GCReason aReason);
  IncrementalResult gcCycle(bool aNonincrementalByAPI, const SliceBudget& aBudget,
                            JS::GCReason aReason);
  IncrementalResult budgetIncrementalGC(bool aNonincrementalByAPI, JS::GCReason aReason,
                                        SliceBudget& aBudget);
  IncrementalResult resetIncrementalGC(JS::GCAbortReason aReason);
  void incrementalSlice(SliceBudget& aBudget, JS::GCReason aReason, bool aBudgetWasIncreased);
  void finishCollectionCycle();
  void runNonIncremental(JS::GCOptions aOptions, JS::GCReason aReason);
  void startIncremental(JS::GCOptions aOptions, JS::GCReason aReason, const SliceBudget& aBudget);
  void continueIncremental(JS::GCReason aReason, const SliceBudget& aBudget);
  void finishIncremental(JS::GCReason aReason);
  void abortIncremental();
  void callBeginEndCallback(JS::JSGCStatus aStatus, JS::GCReason aReason);
  // The budget of a request; aMillis 0 means the default slice time.
  SliceBudget defaultBudget(JS::GCReason aReason, int64_t aMillis);
  bool maybeIncreaseSliceBudget(SliceBudget& aBudget, halvane::TimeStamp aSliceStart,
                                halvane::TimeStamp aCycleStart);
  // Asks for a major collection at the next safe point; false when one was pending already.
  bool requestMajorGC(JS::GCReason aReason);
  // The safe point: runs a requested collection (with aEagerAllowed, also one of zones close to
  // their start thresholds); true when a major slice ran.
  bool collectIfRequested(bool aEagerAllowed);
  bool gcIfRequested() { return collectIfRequested(false); }
  bool maybeCollect() { return collectIfRequested(true); }

  // ---- Triggers (GCDriver.cpp) ----
  // Requests a full collection; false from a thread that may not use the runtime or during a
  // collection.
  bool triggerGC(JS::GCReason aReason);
  // A zone's counter reached aThreshold: the zone (every zone for the atoms zone) is collected at
  // the next safe point.
  void triggerZoneGC(ZoneHeap* aZone, JS::GCReason aReason, size_t aUsed, size_t aThreshold);
  void maybeTriggerAfterAlloc(ZoneHeap* aZone);
  void maybeTriggerAfterMallocOrJit(ZoneHeap* aZone);
  // The malloc-side test: true when aBytes reached aThreshold while the heap was idle.
  bool checkHeapThreshold(ZoneHeap* aZone, size_t aBytes, size_t aThreshold,
                          JS::GCReason aReason);
  // The smoothed allocation rates of every zone, from the mutator time since the last update.
  void updateAllocationRates();
  halvane::TimeStamp lastRateUpdateTime;
  int64_t collectorTicksSinceRateUpdate = 0;
  bool isIncrementalGCInProgress() const { return collectionState != State::NotActive; }
  bool heapIsBusy() const { return heapState != JS::HeapState::Idle; }
  void scheduleAllZones();
  // Every walk over the zone list raises activeZoneIterations for its length.
  template <class F>
  void forEachZone(F&& aF) {
    activeZoneIterations.fetch_add(1, std::memory_order_relaxed);
    for (ZoneHeap* zone : zones) aF(zone);
    activeZoneIterations.fetch_sub(1, std::memory_order_relaxed);
  }

  // Destroys the zones made for realms that a collection found empty: no compartment left and
  // no cell in their heap (the atoms zone never); nothing while a walk over the zone list runs.
  // Answers how many went.
  size_t sweepZones(bool aDestroyingRuntime);

  State collectionState = State::NotActive;
  State sliceStartState = State::NotActive;
  bool hasCurrentOptions = false;
  JS::GCOptions currentOptions = JS::GCOptions::Normal;
  JS::GCReason cycleReason = JS::GCReason::NO_REASON;
  JS::GCReason sliceReason = JS::GCReason::NO_REASON;
  std::atomic<uint32_t> requestedMajorReason{uint32_t(JS::GCReason::NO_REASON)};
  bool sliceIsIncremental = false;
  bool compactThisCycle = false;
  bool compactingStarted = false;
  bool markingDoneYielded = false;
  uint64_t markSliceCount = 0;
  bool fullCollectionRequested = false;
  bool rootsRemovedSinceStart = false;
  bool sweepDone = false;
  // Set while collect repeats a cycle: the statistics keep the slices of the first.
  bool mRepeatingCycle = false;
  std::atomic<uint32_t> grayBitsInvalid{0};
  std::atomic<uint64_t> activeZoneIterations{0};
  uint32_t callbackDepth = 0;
  uint64_t sliceNumber = 0;
  uint64_t majorGCNumber = 0;
  uint64_t minorGCNumber = 0;
  halvane::TimeStamp lastCycleStartTime;
  // When the embedding last reported animation (null: never); animating runtimes do not compact
  // in incremental slices.
  halvane::TimeStamp lastAnimationTime;
  halvane::TimeStamp lastCycleEndTime;
  JS::HeapState heapState = JS::HeapState::Idle;
  // Set while the runtime is being destroyed: only shutdown collections run then.
  bool destroying = false;
  // Parameters.
  bool incrementalGCEnabled = false;
  bool perZoneGCEnabled = false;
  bool compactingEnabled = true;
  int64_t defaultTimeBudgetMS_ = 0;
  size_t urgentThreshold = 16 * 1024 * 1024;

  // ---- Sweeping (Sweeping.cpp) ----
  // The groups: the first zone of the first group, of the group being swept (null when none),
  // its number (1 for the first), and whether a reset asked to finish the rest unswept.
  ZoneHeap* sweepGroupList = nullptr;
  ZoneHeap* activeSweepGroup = nullptr;
  uint32_t sweepGroupNumber = 0;
  bool abandonRemainingGroups = false;
  // The sweep cursor inside the active group: the step, the zone and kind being finalized, the
  // weak cache being swept, and the sorted list being built for that zone and kind.
  uint32_t sweepStep = 0;
  ZoneHeap* sweepActionZone = nullptr;
  size_t sweepActionKind = kAllocKindCount;
  WeakCacheBase* sweepActionCache = nullptr;
  ArenaBucketList* pendingSweepBuckets = nullptr;
  // The sorted list being built for exactly that zone and kind, or null.
  ArenaBucketList* pendingSweepBucketsFor(ZoneHeap* aZone, AllocKind aKind) const;
  BackgroundSweepTask* backgroundSweepTask = nullptr;
  // Whether the sweep phase of the current collection has begun, and whether it sweeps the atoms
  // zone (only when the atom tables can be swept).
  bool sweepPhaseStarted = false;
  bool sweepAtomsZone = false;
  // What sweeping keeps between collections (its task, tracer and sorted list); made with the
  // heap.
  struct SweepingState* sweeping = nullptr;
  // Cells found live by finalization.
  std::atomic<uint32_t> markedCellCount{0};

  // The embedding's finalize hooks (status: 0 a group is about to be swept, 1 its sweeping
  // starts, 2 it ended) and zone weak-pointer hooks (with the sweeping tracer), called in list
  // order under hookLock at every sweep group.
  using FinalizeHook = void (*)(JSContext* aCx, uint32_t aStatus, void* aData);
  using WeakPointerHook = void (*)(Tracer* aTrc, void* aData);
  struct HookEntry {
    void* function;
    void* data;
  };
  [[nodiscard]] bool addFinalizeHook(FinalizeHook aHook, void* aData);
  void removeFinalizeHook(FinalizeHook aHook);
  [[nodiscard]] bool addZoneWeakPointerHook(WeakPointerHook aHook, void* aData);
  void removeZoneWeakPointerHook(WeakPointerHook aHook);
  void runFinalizeHooks(uint32_t aStatus);
  void runZoneWeakPointerHooks(Tracer* aTrc);
  EngineVector<HookEntry, 0> finalizeHooks;
  EngineVector<HookEntry, 0> zoneWeakPointerHooks;
  // Held around the finalize and weak-pointer hooks; not the lock of the chunk lists.
  halvane::detail::MutexImpl hookLock;

  // ---- Compacting (Compacting.cpp) ----
  EngineVector<ZoneHeap*, 0> zonesToCompact;
  bool compactPhaseStarted = false;
  uint32_t compactedZoneCount = 0;

  // ---- Parameters (GCParameters.cpp) ----
  [[nodiscard]] bool setGCParameter(uint32_t aKey, uint32_t aValue);
  void resetGCParameter(uint32_t aKey);
  uint32_t getGCParameter(uint32_t aKey);
  // Every zone's start thresholds and incremental limits from its heap sizes and the tunables.
  void updateGCStartThresholds();
  void applyTunables();
  void updateThreadCounts();
  GcTunables tunables;
  bool incrementalWeakMapMarking = true;
  bool semispaceNurseryEnabled = false;
  bool nurseryEnabled = kNurseryEnabledByDefault;
  // Switches the nursery on (it takes its first chunk) or off (after emptying it).
  void setNurseryEnabled(bool aEnabled);
  double helperThreadRatio = 0.5;
  uint32_t maxHelperThreads = 8;
  uint32_t maxMarkingThreads = 2;
  uint32_t markingThreadCount = 1;
  JS::GCCallback gcCallback = nullptr;
  void* gcCallbackData = nullptr;
  JS::GCSliceCallback sliceCallback = nullptr;
  GCStatistics stats;
};

// Whether start-up gives the nursery its first chunk when the "nurseryEnabled" setting is on; the
// collector's own tests start without one.
enum class NurseryStart : uint8_t { AsSet, Off };
// The runtime's collector and the heaps of its atoms and system zones; false on out of memory.
[[nodiscard]] bool InitRuntimeHeap(JSRuntime* aRuntime, NurseryStart aStart = NurseryStart::AsSet);
// Unmaps every chunk and frees the collector; the runtime's zones keep no heap.
void FinishRuntimeHeap(JSRuntime* aRuntime);
// The heap of a further zone of the runtime; null on out of memory.
ZoneHeap* NewZoneHeap(JSRuntime* aRuntime, JS::Zone* aZone);
void DestroyZoneHeap(ZoneHeap* aHeap);
// Sets the runtime's hooks that finish an incremental collection and run the shutdown collection
// while the runtime is destroyed (GCDriver.cpp).
void InstallShutdownHooks(JSRuntime* aRuntime);

// Cell allocation (the out-of-line paths behind the inline fast paths).
Cell* AllocateTenuredCell(JSContext* aCx, AllocKind aKind);
Cell* TryAllocateTenuredCell(JSContext* aCx, AllocKind aKind);
Cell* AllocateTenuredCellAfterLastDitchGC(ZoneHeap* aZone, AllocKind aKind);
Cell* AllocateTenuredCellDuringGC(ZoneHeap* aZone, AllocKind aKind);

// Sorts a chunk list (through the next links) by ascending free count, stable.
Chunk* SortChunksByFreeArenas(Chunk* aHead, size_t aLength);

// Unique ids of cells (Part of the runtime core's contract): lookup without creating, creation
// (false on out of memory), removal when the cell dies, transfer when it moves.
bool LookupCellUniqueId(Cell* aCell, uint64_t* aId);
bool EnsureCellUniqueId(Cell* aCell, uint64_t* aId);
void RemoveCellUniqueId(Cell* aCell);
void TransferCellUniqueId(Cell* aFrom, Cell* aTo);
// Same pointer, or both have the same id; the looked-up cell's id is made when needed, and a
// failure to make it stops the process with "failed to allocate uid".
bool CellsMatchByUniqueId(Cell* aKey, Cell* aLookup);

namespace detail {
// Tests only: the next aCount creations of unique-id table storage fail.
void FailUniqueIdAllocationsForTesting(int aCount);
// Tests only (never compiled into release builds): while an incremental mark is running, every
// aPeriod-th tenured allocation runs a marking slice of budget 1 first; 0 turns it off.
void SetIncrementalSliceStressForTesting(uint32_t aPeriod);
// Tests only (never compiled into release builds): every aPeriod-th tenured allocation first
// runs a shrinking collection that moves every cell compaction can move; 0 turns it off.
void SetCompactingStressForTesting(uint32_t aPeriod);
}  // namespace detail

inline Arena* Cell::arena() const { return Arena::FromAddress(address()); }
// A nursery cell (its chunk names a store buffer) keeps its trace kind in the low bits of the
// header word in front of it and its zone in the allocation site that word points to.
inline JS::TraceKind Cell::getTraceKind() const {
  if (chunk()->header.storeBuffer) [[unlikely]] {
    return JS::TraceKind(reinterpret_cast<const uintptr_t*>(this)[-1] & 3);
  }
  return MapAllocToTraceKind(arena()->allocKind);
}
inline JS::Zone* Cell::zone() const {
  if (chunk()->header.storeBuffer) [[unlikely]] {
    return *reinterpret_cast<JS::Zone* const*>(reinterpret_cast<const uintptr_t*>(this)[-1] &
                                               ~uintptr_t(3));
  }
  return chunk()->header.zone;
}
inline ZoneHeap* Cell::zoneHeap() const { return zone()->gcHeap; }
inline JS::Zone* Arena::zone() const { return chunk()->header.zone; }

}  // namespace js::gc

#endif  // JS_SRC_GC_HEAP_H_
