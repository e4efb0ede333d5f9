/*
 * Manages the tenured heap: chunks cut into arenas, arenas cut into cells of one kind, and the
 * pool of empty chunks shared by the zones. An allocation tries the free list of its kind, then
 * another arena in that kind's ring, then a fresh arena from the zone's current chunk, and last a
 * chunk from the pool or the system. Freed arenas travel the other way, and a chunk that becomes
 * empty returns to the pool. Chunk lists and the pool are guarded by the GC lock, while the
 * current chunk's own bitmaps are used without it. The rest sets up and tears down runtimes and
 * zones, runs last-ditch collections and keeps the unique ids that let cells be hashed
 * independently of their address.
 */
#include "js/src/gc/Heap.h"

#include <string.h>

#include <new>

#include "js/src/gc/GCReports.h"
#include "js/src/gc/HeapIteration.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Nursery.h"
#include "js/src/gc/Sweeping.h"
#include "js/src/gc/WeakTargetTables.h"
#include "js/src/vm/EngineMalloc.h"
#include "kelcom/diagnostics/MissingNeighbour.h"

namespace js::gc {

// Free lists without an arena point here instead of at null, so the allocation path can read a
// span without testing the pointer first.
FreeCellSpan gEmptyFreeSpan;

namespace {

// The empty cell set that tenured arenas outside the atoms zone point at.
const uintptr_t kEmptyCellSet[2] = {0, 0};

// Arenas released from a zone are filled with this byte before they are poisoned.
constexpr uint8_t kFreedArenaPattern = 0x49;
// Written over the start of a recycled chunk's header, up to its list links. takeChunkForZone()
// must therefore set the runtime, store buffer and kind again before the chunk is used.
constexpr uint8_t kRecycledChunkPattern = 0x8B;

void SetBit(uint32_t* aBits, size_t aIndex) { aBits[aIndex / 32] |= uint32_t(1) << (aIndex % 32); }
void SetAllArenaBits(uint32_t* aBits) {
  memset(aBits, 0, kArenaBitmapWords * sizeof(uint32_t));
  for (size_t i = 0; i < kArenasPerChunk; ++i) {
    SetBit(aBits, i);
  }
}
// Takes the lowest set bit; the array-index stop when there is none.
size_t TakeLowestBit(uint32_t* aBits) {
  for (size_t w = 0; w < kArenaBitmapWords; ++w) {
    if (aBits[w]) {
      size_t bit = size_t(__builtin_ctz(aBits[w]));
      // Subtracting one flips the lowest set bit and the zeros below it, so the AND clears just
      // that bit: 12 & 11 gives 8, after bit 2 was found above.
      aBits[w] &= aBits[w] - 1;
      return w * 32 + bit;
    }
  }
  halvane::detail::InvalidArrayIndex_CRASH(kArenasPerChunk, kArenasPerChunk);
}

// Chunk lists are doubly linked through the chunk header.
void PushChunk(Chunk** aHead, size_t* aCount, Chunk* aChunk) {
  aChunk->header.prev = nullptr;
  aChunk->header.next = *aHead;
  if (*aHead) {
    (*aHead)->header.prev = aChunk;
  }
  *aHead = aChunk;
  ++*aCount;
}
// The chunk must really be on the list given by aHead and aCount: a chunk without a predecessor is
// taken to be the head, and the count is lowered without a check.
void RemoveChunk(Chunk** aHead, size_t* aCount, Chunk* aChunk) {
  if (aChunk->header.prev) {
    aChunk->header.prev->header.next = aChunk->header.next;
  } else {
    *aHead = aChunk->header.next;
  }
  if (aChunk->header.next) {
    aChunk->header.next->header.prev = aChunk->header.prev;
  }
  aChunk->header.next = aChunk->header.prev = nullptr;
  --*aCount;
}
Chunk* PopChunk(Chunk** aHead, size_t* aCount) {
  Chunk* chunk = *aHead;
  if (chunk) {
    RemoveChunk(aHead, aCount, chunk);
  }
  return chunk;
}

// Gives a list of chunks back to the system; the collector's count of mapped chunks follows.
void UnmapChunkList(GCRuntime* aGC, Chunk* aHead) {
  while (aHead) {
    // The link lives inside the chunk, so it is read before the memory goes away.
    Chunk* next = aHead->header.next;
    UnmapMemory(aHead, kChunkSize);
    aGC->mappedChunkCount.fetch_sub(1, std::memory_order_relaxed);
    aHead = next;
  }
}

int sUniqueIdFailures = 0;

#ifndef NDEBUG
uint32_t sSliceStressPeriod = 0;
uint32_t sSliceStressCount = 0;

// With a period of 3, the third, sixth and ninth calls each run a mark slice with a budget of 1,
// provided marking is in progress. The counter advances whether or not a slice runs.
void MaybeRunStressSlice(JSContext* aCx) {
  if (!sSliceStressPeriod || ++sSliceStressCount % sSliceStressPeriod != 0) {
    return;
  }
  GCMarker* marker = aCx->runtime()->gc->marker;
  if (marker && marker->isMarking()) {
    SliceBudget budget(1);
    (void)marker->markSlice(budget);  // the mark goes on in later slices either way
  }
}

uint32_t sCompactStressPeriod = 0;
uint32_t sCompactStressCount = 0;

// Every sCompactStressPeriod-th allocation a shrinking collection that moves every cell it can,
// when the heap may be collected here.
void MaybeRunStressCompaction(JSContext* aCx) {
  if (!sCompactStressPeriod || ++sCompactStressCount % sCompactStressPeriod != 0) {
    return;
  }
  GCRuntime* gc = aCx->runtime()->gc;
  if (gc->heapIsBusy() || gc->isIncrementalGCInProgress() || aCx->GCSuppression() ||
      TlsContext.get() != aCx) {
    return;
  }
  // Only an object allocation may move young objects; this is any tenured allocation.
  if (gc->nursery && !gc->nursery->isEmpty()) return;
  // These options are set before collect(), which is given no options argument of its own.
  gc->hasCurrentOptions = true;
  gc->currentOptions = JS::GCOptions::Shrink;
  gc->collect(true, SliceBudget::Unlimited(), JS::GCReason::DEBUG_GC);
}
#endif

}  // namespace

// ---- Zone states --------------------------------------------------------------------------------

const char* ZoneGCStateName(GCState aState) {
  switch (aState) {
    case GCState::NoGC:
      return "NoGC";
    case GCState::Prepare:
      return "Prepare";
    case GCState::MarkBlackOnly:
      return "MarkBlackOnly";
    case GCState::MarkBlackAndGray:
      return "MarkBlackAndGray";
    case GCState::Sweep:
      return "Sweep";
    case GCState::Finished:
      return "Finished";
    case GCState::Compact:
      return "Compact";
    case GCState::VerifyPreBarriers:
      return "VerifyPreBarriers";
  }
  // Reached only when the value is none of the enumerators, since each case above returns.
  HLV_CRASH("Invalid Zone::GCState enum value");
}

// ---- Arenas -------------------------------------------------------------------------------------

bool Arena::isFreeCell(size_t aOffset) const {
  // Walks the chain of free spans, where the last cell of each span stores the next span. An
  // offset inside a span counts only when it is the start of a cell: with 32-byte cells and a span
  // from 128 to 192, 160 is free, but 168 is not because 40 % 32 is 8.
  FreeCellSpan span = this->span;
  size_t size = thingSize();
  while (!span.isEmpty()) {
    if (aOffset >= span.first && aOffset <= span.last) {
      return (aOffset - span.first) % size == 0;
    }
    span = *reinterpret_cast<const FreeCellSpan*>(address() + span.last);
  }
  return false;
}

// The next span is read from the last free cell after aFn has been called on that cell, so aFn
// must leave the cell's contents alone. The two callers below touch mark bits, which are kept in
// the chunk and not in the cell.
template <typename Fn>
static void ForEachFreeCell(Arena* aArena, Fn aFn) {
  FreeCellSpan span = aArena->span;
  size_t size = aArena->thingSize();
  while (!span.isEmpty()) {
    for (size_t offset = span.first; offset <= span.last; offset += size) {
      aFn(reinterpret_cast<Cell*>(aArena->address() + offset));
    }
    span = *reinterpret_cast<const FreeCellSpan*>(aArena->address() + span.last);
  }
}

// Cells handed out while the zone is marking or sweeping must count as live. Marking the free
// cells black beforehand gives each new cell that state without any work at allocation;
// unmarkFreeCells() undoes it.
void Arena::premarkFreeCells() {
  ForEachFreeCell(this, [](Cell* aCell) { (void)MarkIfUnmarked(aCell, MarkColor::Black); });
}

void Arena::unmarkFreeCells() {
  ForEachFreeCell(this, [](Cell* aCell) { UnmarkCell(aCell); });
}

// Accepts any address within the arena and clears the mark words of the whole arena, which sit
// together in the chunk's markBits at the arena's index.
void Arena::clearMarkBits(uintptr_t aAnyAddress) {
  Arena* arena = FromAddress(aAnyAddress);
  Chunk* chunk = arena->chunk();
  memset(&chunk->markBits[arena->index() * kMarkWordsPerArena], 0,
         kMarkWordsPerArena * sizeof(uintptr_t));
}

// ---- Chunks -------------------------------------------------------------------------------------

Chunk* Chunk::init(GCRuntime* aGC, bool aAllMemoryCommitted) {
  header.runtime = aGC->rt;
  header.storeBuffer = nullptr;
  header.kind = kTenuredChunkKind;
  header.isCurrent = 0;
  header.next = header.prev = nullptr;
  header.zone = nullptr;
  memset(markBits, 0, sizeof(markBits));
  memset(freeCommittedBits, 0, sizeof(freeCommittedBits));
  memset(discardedBits, 0, sizeof(discardedBits));
  header.freeArenas = kArenasPerChunk;
  // Committed memory is kept only when page decommit is off, or when the caller says it is all
  // committed and collections are frequent. Otherwise the pages are given up here and
  // reuseDiscardedArena() brings them back one arena at a time.
  if (PageDecommitEnabled() && (!aAllMemoryCommitted || !aGC->highFrequencyGC)) {
    discardAllArenas();
  } else {
    SetAllArenaBits(freeCommittedBits);
    header.freeCommittedArenas = kArenasPerChunk;
  }
  // After the discard: a written page is kept.
  for (size_t i = 0; i < kArenasPerChunk; ++i) {
    memset(static_cast<void*>(arena(i)), 0, sizeof(Arena));
    arena(i)->allocKind = AllocKind::Limit;
  }
  return this;
}

// Resets the bookkeeping to all arenas free and none committed, so it may only be used on a chunk
// with no arena in use. Afterwards an arena can be taken only by way of discardedBits.
void Chunk::discardAllArenas() {
  // The discard poisons the arenas; their headers must stay readable, so only the cells go.
  (void)DiscardPages(arena(0), kArenasPerChunk * kArenaSize);  // a refused hint keeps the pages
  for (size_t i = 0; i < kArenasPerChunk; ++i) {
    UnpoisonRange(arena(i), sizeof(Arena));
  }
  SetAllArenaBits(discardedBits);
  memset(freeCommittedBits, 0, sizeof(freeCommittedBits));
  header.freeArenas = kArenasPerChunk;
  header.freeCommittedArenas = 0;
}

// Works through free arenas only, and leaves freeArenas unchanged because decommitting alters how
// an arena is backed, not whether it is available. Arenas in use appear in neither bitmap.
void Chunk::decommitFreeArenas() {
  if (!PageDecommitEnabled()) {
    return;
  }
  for (size_t w = 0; w < kArenaBitmapWords; ++w) {
    // Discarded arenas are still committed: they are decommitted as well.
    uint32_t bits = freeCommittedBits[w] | discardedBits[w];
    uint32_t decommitted = 0;
    while (bits) {
      // Isolates the lowest set bit: for bits = 12 this yields 4, and the next line leaves 8 for
      // the following round.
      uint32_t bit = bits & (~bits + 1);
      bits &= bits - 1;
      size_t index = w * 32 + size_t(__builtin_ctz(bit));
      // A refused decommit keeps the arena committed and free.
      if (DecommitPages(arena(index), kArenaSize)) {
        decommitted |= bit;
      }
    }
    // Only arenas that were in freeCommittedBits were counted in the header. With free bits 0011,
    // discarded bits 0100 and all three decommitted, the count drops by 2, not 3. This has to come
    // before the bits are cleared on the next line.
    header.freeCommittedArenas -= uint32_t(__builtin_popcount(freeCommittedBits[w] & decommitted));
    freeCommittedBits[w] &= ~decommitted;
    discardedBits[w] |= decommitted;
  }
}

// Moves one arena from the discarded set to the committed set. freeArenas stays as it is, since
// the arena was free before and still is. At least one discarded bit must be set, or
// TakeLowestBit() crashes.
void Chunk::reuseDiscardedArena() {
  size_t index = TakeLowestBit(discardedBits);
  if (PageDecommitEnabled()) {
    // Discarded arenas are still committed; decommitted ones come back zeroed.
    if (!CommitPages(arena(index), kArenaSize)) {
      HLV_CRASH("Failed to recommit a free arena");
    }
    ReusePages(arena(index), kArenaSize);
  }
  SetBit(freeCommittedBits, index);
  ++header.freeCommittedArenas;
}

// The chunk must have a free arena, committed or discarded. Committed ones go first, which avoids
// a system call while any remain. The result still holds old contents, so the caller fills in the
// whole header.
Arena* Chunk::takeFreeArena(GCRuntime* aGC) {
  if (header.freeCommittedArenas == 0) {
    reuseDiscardedArena();
  }
  size_t index = TakeLowestBit(freeCommittedBits);
  noteArenaTaken(aGC);
  Arena* result = arena(index);
  UnpoisonRange(result, kArenaSize);
  return result;
}

void Chunk::noteArenaTaken(GCRuntime* aGC) {
  uint32_t before = header.freeArenas;
  --header.freeArenas;
  --header.freeCommittedArenas;
  // The chunk's last known free arena was just taken. Arenas freed meanwhile wait in the zone's
  // pending bitmap, so they are merged under the lock before giving up: with three pending, the
  // chunk stays current with three free arenas. With none, it goes to the full list and the next
  // refill looks for another chunk.
  if (before == 1) {
    AutoLockGC lock(aGC);
    mergeZonePendingFree();
    if (isFull() && header.zone && header.zone->gcHeap->currentChunk == this) {
      header.zone->gcHeap->releaseCurrentChunk(lock);
    }
  }
}

// Pending bits describe the zone's current chunk and no other, hence the early return. The callers
// hold the GC lock, because releaseArena() sets these bits under it. Each word is cleared once
// merged so that no arena is counted twice.
void Chunk::mergeZonePendingFree() {
  ZoneHeap* zone = header.zone ? header.zone->gcHeap : nullptr;
  if (!zone || zone->currentChunk != this) {
    return;
  }
  uint32_t added = 0;
  for (size_t w = 0; w < kArenaBitmapWords; ++w) {
    freeCommittedBits[w] |= zone->pendingFreeArenas[w];
    added += uint32_t(__builtin_popcount(zone->pendingFreeArenas[w]));
    zone->pendingFreeArenas[w] = 0;
  }
  header.freeArenas += added;
  header.freeCommittedArenas += added;
}

// A merge sort on the next links that puts the chunks with the fewest free arenas first, so free
// counts 5, 2, 9 come out as 2, 5, 9. aLength must equal the real length of the null-terminated
// list. The prev links are not updated, so the caller has to rebuild them before the list is used
// as a doubly linked one.
Chunk* SortChunksByFreeArenas(Chunk* aHead, size_t aLength) {
  if (aLength < 2) {
    return aHead;
  }
  size_t half = aLength / 2;
  Chunk* right = aHead;
  for (size_t i = 1; i < half; ++i) {
    right = right->header.next;
  }
  Chunk* rest = right->header.next;
  right->header.next = nullptr;
  Chunk* a = SortChunksByFreeArenas(aHead, half);
  Chunk* b = SortChunksByFreeArenas(rest, aLength - half);
  Chunk* head = nullptr;
  Chunk** tail = &head;
  while (a && b) {
    // Taking from b only when it is strictly smaller keeps chunks with equal counts in their
    // earlier order.
    Chunk** pick = b->header.freeArenas < a->header.freeArenas ? &b : &a;
    *tail = *pick;
    tail = &(*pick)->header.next;
    *pick = (*pick)->header.next;
  }
  *tail = a ? a : b;
  return head;
}

// ---- The GC lock --------------------------------------------------------------------------------

AutoLockGC::AutoLockGC(GCRuntime* aGC) : mGC(aGC) { mGC->lockGC(); }
// Unlocks only when the lock is held, so a scope may leave between unlock() and lock().
AutoLockGC::~AutoLockGC() {
  if (mLocked) {
    mGC->unlockGC();
  }
}
void AutoLockGC::unlock() {
  mLocked = false;
  mGC->unlockGC();
}
void AutoLockGC::lock() {
  mGC->lockGC();
  mLocked = true;
}

// ---- Zone heaps ---------------------------------------------------------------------------------

ZoneHeap::ZoneHeap(GCRuntime* aGC, JS::Zone* aZone)
    : gc(aGC),
      zone(aZone),
      arenas(this),
      unknownObjectSite(aZone, JS::TraceKind::Object, SiteKind::Unknown),
      bufferHeap(aGC, this) {}

ZoneHeap::~ZoneHeap() {
  delete scriptCounts;
  DestroyWeakTargetTables(this);
}

// The current chunk belongs to no chunk list, so it must have been popped or newly made. Its
// isCurrent flag tells releaseArena() to record freed arenas as pending instead of changing the
// chunk's bitmaps.
void ZoneHeap::setCurrentChunk(Chunk* aChunk) {
  currentChunk = aChunk;
  aChunk->header.isCurrent = 1;
}

// Does nothing without a current chunk. The pending arenas are merged while the chunk is still
// current, since the merge ignores any other chunk; only then is it known which of the two lists
// it belongs on.
void ZoneHeap::releaseCurrentChunk(AutoLockGC&) {
  Chunk* chunk = currentChunk;
  if (!chunk) {
    return;
  }
  chunk->mergeZonePendingFree();
  chunk->header.isCurrent = 0;
  currentChunk = nullptr;
  if (chunk->isFull()) {
    PushChunk(&fullChunks, &fullCount, chunk);
  } else {
    PushChunk(&availableChunks, &availableCount, chunk);
  }
}

void ZoneHeap::setNurserySwitches(bool aObjects, bool aStrings, bool aBigInts,
                                  bool aGetterSetters) {
  nurseryEnabled[0] = aObjects;
  nurseryEnabled[1] = aStrings;
  nurseryEnabled[2] = aBigInts;
  nurseryEnabled[3] = aGetterSetters;
}

// ---- Arena lists --------------------------------------------------------------------------------

ZoneArenaLists::ZoneArenaLists(ZoneHeap* aZone) : zone(aZone) {
  for (size_t i = 0; i < kAllocKindCount; ++i) {
    concurrentUse[i].store(0, std::memory_order_relaxed);
    freeLists[i] = &gEmptyFreeSpan;
    cursors[i] = nullptr;
    backgroundFinalized[i] = nullptr;
  }
}

ZoneArenaLists::~ZoneArenaLists() = default;

// Hands the whole list to the caller, who then has to release or relink each arena.
Arena* ZoneArenaLists::takeExtraArenas() {
  Arena* list = extraArenas;
  extraArenas = nullptr;
  return list;
}

// Each kind has a circular list of arenas, and the cursor is the one being allocated from. Every
// pass tries the next arena in the ring, then arenas finished in the background, then a new arena.
// Null means that no chunk could be had or that the heap is at its limit; the lists stay usable
// for a later try.
Cell* ZoneArenaLists::refillAndAllocate(AllocKind aKind, bool aCheckThresholds,
                                        StallAndRetry aStall) {
  CheckAllocKind(aKind);
  size_t k = size_t(aKind);
  GCRuntime* gc = zone->gc;
  for (;;) {
    Arena* cursor = cursors[k];
    if (cursor && !cursor->next->span.isEmpty()) {
      cursors[k] = cursor->next;
      // The free list points at the span inside the arena's own header, so allocation keeps that
      // header current and nothing needs writing back when the cursor moves on.
      freeLists[k] = &cursors[k]->span;
      break;
    }
    // A value of 2 means that a list is waiting in backgroundFinalized. It is detached under the
    // lock and the state is reset to 0 before the arenas are spliced in.
    if (concurrentUse[k].load(std::memory_order_acquire) == 2) {
      Arena* finished;
      {
        AutoLockGC lock(gc);
        finished = backgroundFinalized[k];
        backgroundFinalized[k] = nullptr;
      }
      concurrentUse[k].store(0, std::memory_order_relaxed);
      // Merging background-finalized arenas is the sweeping code's; they join the list here.
      while (finished) {
        // Saved first because linking the arena into the ring overwrites its next pointer. Arenas
        // go in right behind the cursor: from a ring of C alone, adding F1 and then F2 gives C,
        // F2, F1, and the next pass starts with F2.
        Arena* next = finished->next;
        if (cursors[k]) {
          finished->next = cursors[k]->next;
          cursors[k]->next = finished;
        } else {
          finished->next = finished;
          cursors[k] = finished;
        }
        finished = next;
      }
      continue;
    }

    Chunk* chunk = zone->currentChunk;
    if (!chunk) {
      bool startBackground = false;
      {
        AutoLockGC lock(gc);
        // Partly used chunks of this zone are preferred over the shared pool, and the pool over
        // mapping new memory.
        chunk = PopChunk(&zone->availableChunks, &zone->availableCount);
        if (!chunk) {
          chunk = gc->takeChunkForZone(aStall, lock);
          if (chunk) {
            chunk->header.zone = zone->zone;
          }
        }
        if (chunk) {
          zone->setCurrentChunk(chunk);
        }
        // Copied out so that the task is started after the lock is released. start() may run the
        // body on this thread, and allocateBackgroundChunks() takes the GC lock itself.
        startBackground = lock.startBackgroundAllocation;
      }
      if (startBackground) {
        gc->startBackgroundChunkAllocIfIdle();
      }
      if (!chunk) {
        return nullptr;
      }
    }
    // Reaching maxBytes exactly is already a refusal. The collector's own allocations pass false
    // and skip the test. The current chunk stays in place, so a retry after a collection continues
    // with it.
    if (aCheckThresholds && gc->heapSize.load(std::memory_order_relaxed) >= gc->maxBytes) {
      return nullptr;
    }

    Arena* arena = chunk->takeFreeArena(gc);
    zone->heapSize.fetch_add(kArenaSize, std::memory_order_relaxed);
    gc->heapSize.fetch_add(kArenaSize, std::memory_order_relaxed);
    // A zone past its threshold asks for a collection (or the next slice) at the next safe point.
    gc->maybeTriggerAfterAlloc(zone);
    arena->allocKind = aKind;
    arena->next = nullptr;
    // Keeps the top byte of the flags and sets the lowest bit; everything in between is cleared.
    arena->flags = (arena->flags & (uint64_t(0xFF) << 56)) | 1;
    // Atoms arenas own an index here, which releaseArena() returns. Other arenas share one
    // constant empty set, so there is nothing to free for them.
    arena->fourthWord = zone->isAtomsZone() ? gc->atomMarking.takeIndex(gc)
                                            : reinterpret_cast<uintptr_t>(kEmptyCellSet);
    size_t size = ThingSize(aKind);
    // The new arena is one single free span from its first cell to its last. For 32-byte cells the
    // last one starts at kArenaSize - 32, and the empty span written into it ends the chain.
    arena->span.first = uint16_t(FirstThingOffset(aKind));
    arena->span.last = uint16_t(kArenaSize - size);
    *reinterpret_cast<FreeCellSpan*>(arena->address() + kArenaSize - size) = FreeCellSpan();
    if (cursors[k]) {
      // The new arena goes between the cursor and its successor and then becomes the cursor. A
      // ring A, B with cursor A turns into A, N, B with cursor N, so B is looked at next.
      arena->next = cursors[k]->next;
      cursors[k]->next = arena;
    } else {
      arena->next = arena;
    }
    cursors[k] = arena;
    freeLists[k] = &arena->span;
    break;
  }
  // Needed on each way out of the loop, because an arena from the ring has free cells just as a
  // new one does. Without it, cells allocated now would be unmarked and could be swept as dead.
  if (zone->isGCMarking() || zone->isGCSweeping()) {
    cursors[k]->premarkFreeCells();
  }
  return allocateFromFreeList(aKind);
}

// The caller holds the GC lock and has already unlinked the arena from its list. With aUpdateChunk
// false the arena is wiped and uncounted but not marked free in its chunk, which is then up to the
// caller.
void ZoneArenaLists::releaseArena(Arena* aArena, AutoLockGC& aLock, bool aUpdateChunk) {
  GCRuntime* gc = zone->gc;
  zone->heapSize.fetch_sub(kArenaSize, std::memory_order_relaxed);
  gc->heapSize.fetch_sub(kArenaSize, std::memory_order_relaxed);
  zone->releasedBytes.fetch_add(kArenaSize, std::memory_order_relaxed);
  if (zone->isAtomsZone()) {
    // Must run before fourthWord is zeroed below, as that word holds the index.
    gc->atomMarking.releaseIndex(aArena->fourthWord);
  }
  aArena->span = FreeCellSpan();
  aArena->allocKind = AllocKind::Limit;
  aArena->flags &= (uint64_t(0xFF) << 56) | 1;
  aArena->fourthWord = 0;
  Arena::clearMarkBits(aArena->address());
  // A use of a dead cell must fault: the cells are filled and, under ASan, poisoned (finalized
  // cells may be poisoned already).
  UnpoisonRange(reinterpret_cast<void*>(aArena->address() + sizeof(Arena)),
                kArenaSize - sizeof(Arena));
  memset(reinterpret_cast<void*>(aArena->address() + sizeof(Arena)), kFreedArenaPattern,
         kArenaSize - sizeof(Arena));
  PoisonUnusedRange(reinterpret_cast<void*>(aArena->address() + sizeof(Arena)),
                    kArenaSize - sizeof(Arena));
  if (!aUpdateChunk) {
    return;
  }
  Chunk* chunk = aArena->chunk();
  size_t index = aArena->index();
  // The allocating thread takes arenas from the current chunk's bitmaps without the lock, so they
  // must not be changed here. The pending bitmap collects the arena until mergeZonePendingFree()
  // runs.
  if (chunk->header.isCurrent) {
    SetBit(zone->pendingFreeArenas, index);
    return;
  }
  // Read before the counts change, since it decides whether the chunk has to move from the full
  // list to the available one. A chunk whose last used arena goes is then taken off the available
  // list and handed to the pool.
  bool wasFull = chunk->isFull();
  SetBit(chunk->freeCommittedBits, index);
  ++chunk->header.freeArenas;
  ++chunk->header.freeCommittedArenas;
  if (wasFull) {
    RemoveChunk(&zone->fullChunks, &zone->fullCount, chunk);
    PushChunk(&zone->availableChunks, &zone->availableCount, chunk);
  }
  if (chunk->isEmpty()) {
    RemoveChunk(&zone->availableChunks, &zone->availableCount, chunk);
    chunk->header.zone = nullptr;
    gc->recycleChunk(chunk, aLock);
  }
}

// Free lists are reset first because they point into the arenas about to be wiped. Arenas of the
// current chunk end up only in the pending bitmap, so callers that want that chunk back must call
// releaseCurrentChunk() afterwards.
void ZoneArenaLists::releaseAll() {
  AutoLockGC lock(zone->gc);
  for (size_t k = 0; k < kAllocKindCount; ++k) {
    freeLists[k] = &gEmptyFreeSpan;
    Arena* cursor = cursors[k];
    if (!cursor) {
      continue;
    }
    Arena* arena = cursor->next;
    // Cuts the ring open behind the cursor, so that the walk from its successor ends at null
    // instead of returning to an arena already released.
    cursor->next = nullptr;
    cursors[k] = nullptr;
    while (arena) {
      Arena* next = arena->next;
      releaseArena(arena, lock, /* aUpdateChunk = */ true);
      arena = next;
    }
  }
  Arena* extra = takeExtraArenas();
  while (extra) {
    Arena* next = extra->next;
    releaseArena(extra, lock, /* aUpdateChunk = */ true);
    extra = next;
  }
}

// ---- The collector's chunk pool ------------------------------------------------------------------

GCRuntime::GCRuntime(JSRuntime* aRuntime) : rt(aRuntime), chunkAllocTask(this) {
  InitMemoryMapping();
  helperThreadCount = HelperThreadStateOrNull() ? uint32_t(HelperThreadCount()) : 1;
}

// Background work is stopped before any memory is unmapped, since the chunk task pushes onto the
// empty pool. The current chunk is unmapped on its own because it is on no list.
GCRuntime::~GCRuntime() {
  DestroyBufferSweepTasks(this);
  chunkAllocTask.cancelAndJoin();
  FinishSweeping(this);
  ClearPersistentRoots(rt);
  delete marker;
  delete marking;
  for (ZoneHeap* zone : zones) {
    if (zone->currentChunk) {
      UnmapMemory(zone->currentChunk, kChunkSize);
      mappedChunkCount.fetch_sub(1, std::memory_order_relaxed);
    }
    UnmapChunkList(this, zone->availableChunks);
    UnmapChunkList(this, zone->fullChunks);
    JS::Zone* owner = zone->zone;
    owner->gcHeap = nullptr;
    delete zone;
    // What is left of a zone made for a realm goes with the heap; the runtime frees its own.
    if (owner->madeForRealm) delete owner;
  }
  UnmapChunkList(this, emptyChunks);
  // Every chunk this heap mapped has gone back.
  HLV_ASSERT(mappedChunkCount.load(std::memory_order_relaxed) == 0);
}

// Called with the GC lock held. The chunk's zone is left for the caller to set. A wish for
// background allocation is only noted on the lock object, to be acted on once the lock is
// released.
Chunk* GCRuntime::takeChunkForZone(StallAndRetry aStall, AutoLockGC& aLock) {
  Chunk* chunk = PopChunk(&emptyChunks, &emptyCount);
  if (chunk) {
    chunk->header.runtime = rt;
    chunk->header.storeBuffer = nullptr;
    chunk->header.kind = kTenuredChunkKind;
  } else {
    void* memory = MapAlignedMemory(kChunkSize, kChunkSize, aStall);
    if (!memory) {
      return nullptr;
    }
    mappedChunkCount.fetch_add(1, std::memory_order_relaxed);
    stats.count(StatisticsCount::NewChunks);
    chunk = static_cast<Chunk*>(memory)->init(this, /* aAllMemoryCommitted = */ true);
  }
  if (wantBackgroundAllocation(aLock)) {
    aLock.startBackgroundAllocation = true;
  }
  return chunk;
}

// The heap must have reached a minimum size and the pool must be short of chunks, so small heaps
// never map chunks ahead of need.
bool GCRuntime::wantBackgroundAllocation(AutoLockGC&) const {
  return backgroundAllocEnabled && emptyCount < minEmptyChunkCount &&
         heapSize.load(std::memory_order_relaxed) >= kBackgroundChunkAllocThreshold;
}

void GCRuntime::recycleChunk(Chunk* aChunk, AutoLockGC&) {
  memset(aChunk, kRecycledChunkPattern, offsetof(ChunkHeader, next));
  aChunk->header.isCurrent = 0;
  PushChunk(&emptyChunks, &emptyCount, aChunk);
}

// A finished task is joined first, which makes it Idle again. A queued or running one is left
// alone, as its body checks the pool again before each chunk.
void GCRuntime::startBackgroundChunkAllocIfIdle() {
  GCParallelTask::State state = chunkAllocTask.state();
  if (state == GCParallelTask::State::Finished) {
    chunkAllocTask.join();
    state = GCParallelTask::State::Idle;
  }
  if (state == GCParallelTask::State::Idle) {
    chunkAllocTask.start();
  }
}

// Cancellation and need are tested afresh for each chunk, because both can change while the lock
// is released. The new chunk is initialised without the lock, which works because no other thread
// can reach it until it is pushed. A failed mapping ends the task quietly.
void GCRuntime::allocateBackgroundChunks(const std::atomic<bool>& aCancel) {
  AutoLockGC lock(this);
  while (!aCancel.load(std::memory_order_relaxed) && wantBackgroundAllocation(lock)) {
    void* memory;
    {
      // Mapping may be slow; allocation on the main thread must not wait for it.
      lock.unlock();
      memory = MapAlignedMemory(kChunkSize, kChunkSize, StallAndRetry::No);
      if (memory) {
        mappedChunkCount.fetch_add(1, std::memory_order_relaxed);
        stats.count(StatisticsCount::NewChunks);
        static_cast<Chunk*>(memory)->init(this, /* aAllMemoryCommitted = */ true);
      }
      lock.lock();
    }
    if (!memory) {
      return;
    }
    PushChunk(&emptyChunks, &emptyCount, static_cast<Chunk*>(memory));
  }
}

// Skipped when the previous one ended no more than minLastDitchGCPeriod ago. The time is taken
// after the work, so a slow collection does not use up its own waiting period. It is updated even
// when no collection could start, which also delays the next attempt.
void GCRuntime::runLastDitchCollection() {
  halvane::TimeStamp now = halvane::TimeStamp::Now();
  if (!lastLastDitchTime.IsNull()) {
    int64_t since = now - lastLastDitchTime;
    if (since <= minLastDitchGCPeriod) {
      return;
    }
  }
  // A collection cannot start inside another one (allocation while the heap is busy).
  JSContext* cx = rt->mainContext;
  if (!heapIsBusy() && cx && TlsContext.get() == cx && !cx->GCSuppression()) {
    // An incremental collection already under way keeps the options it has and is simply finished
    // here; a new one is made to shrink the heap.
    if (!isIncrementalGCInProgress()) {
      hasCurrentOptions = true;
      currentOptions = JS::GCOptions::Shrink;
    }
    collect(/* aNonincrementalByAPI = */ true, SliceBudget::Unlimited(), JS::GCReason::LAST_DITCH);
  }
  ++lastDitchCollections;
  chunkAllocTask.cancelAndJoin();
  lastLastDitchTime = halvane::TimeStamp::Now();
}

// Caps the count at eight: 4 helper threads give 4 workers, 12 give 8.
size_t GCRuntime::parallelWorkerCount() const {
  return helperThreadCount < 8 ? helperThreadCount : 8;
}

// ---- Runtime and zone set-up ---------------------------------------------------------------------

ZoneHeap* NewZoneHeap(JSRuntime* aRuntime, JS::Zone* aZone) {
  GCRuntime* gc = aRuntime->gc;
  auto* heap = new (std::nothrow) ZoneHeap(gc, aZone);
  if (!heap || !gc->zones.Append(heap)) {
    delete heap;
    return nullptr;
  }
  // Linked only after the list has accepted the heap, so a failure leaves the zone without a heap.
  // The thresholds below are those for a size of zero, giving the zone limits before its first
  // collection.
  aZone->gcHeap = heap;
  HeapThreshold threshold = ComputeStartThreshold(0, gc->highFrequencyGC, gc->tunables, 0, 0);
  heap->gcStartThreshold = threshold.start;
  heap->gcIncrementalLimit = threshold.incrementalLimit;
  HeapThreshold malloc = ComputeMallocStartThreshold(0, gc->highFrequencyGC, gc->tunables);
  heap->mallocStartThreshold = malloc.start;
  heap->mallocIncrementalLimit = malloc.incrementalLimit;
  if (gc->nursery && gc->nursery->isEnabled() && !aZone->IsAtomsZone()) {
    gc->nursery->updateZoneAllocFlags(heap);
  }
  return heap;
}

// The order matters: young cells are evicted and background sweeping finishes before the arenas
// go, since both may still use this zone. The zone object itself is not freed here.
void DestroyZoneHeap(ZoneHeap* aHeap) {
  GCRuntime* gc = aHeap->gc;
  // Nursery cells name their zone's sites: none may outlive the zone.
  if (gc->nursery && !gc->nursery->isEmpty()) {
    gc->nursery->collect(JS::GCOptions::Normal, JS::GCReason::EVICT_NURSERY);
  }
  WaitBackgroundSweepEnd(gc);
  WaitForBufferSweeps(gc);
  aHeap->arenas.releaseAll();
  {
    AutoLockGC lock(gc);
    // Merges the arenas that releaseAll() could only mark as pending and puts the chunk on the
    // available list, where the loop below finds it and recycles it.
    aHeap->releaseCurrentChunk(lock);
    while (Chunk* chunk = PopChunk(&aHeap->availableChunks, &aHeap->availableCount)) {
      chunk->header.zone = nullptr;
      gc->recycleChunk(chunk, lock);
    }
  }
  for (size_t i = 0; i < gc->zones.Length(); ++i) {
    if (gc->zones[i] == aHeap) {
      gc->zones.Erase(i);
      break;
    }
  }
  aHeap->zone->gcHeap = nullptr;
  delete aHeap;
}

// ---- Zones made for realms ----------------------------------------------------------------------

namespace {

// Once a cell is found the remaining arenas are visited but not searched.
bool ZoneHoldsCells(ZoneHeap* aZone) {
  bool found = false;
  ForEachArena(aZone, [&](Arena* aArena) {
    if (!found) ForEachAllocatedCell(aArena, [&](Cell*) { found = true; });
  });
  return found;
}

}  // namespace

// Works in two steps: dead zones are first taken off the list under the lock, then destroyed with
// the lock released, because releaseAll() and the recycling take it themselves. Returns the number
// of zones destroyed.
size_t GCRuntime::sweepZones(bool aDestroyingRuntime) {
  // A walk over the zone list may be running on this thread (a callback of a heap walk).
  if (activeZoneIterations.load(std::memory_order_relaxed) != 0) return 0;
  JSContext* cx = rt->mainContext;
  EngineVector<ZoneHeap*, 4> dead;
  {
    AutoLockGC lock(this);
    size_t kept = zones.Length() ? 1 : 0;  // the atoms zone is never destroyed
    for (size_t i = kept; i < zones.Length(); ++i) {
      ZoneHeap* heap = zones[i];
      JS::Zone* zone = heap->zone;
      bool isDead = heap->collectionStarted() && zone->madeForRealm &&
                    zone->compartmentCount == 0 && (!cx || cx->Zone() != zone) &&
                    !ZoneHoldsCells(heap);
      // A dead zone that cannot be recorded for lack of memory stays on the list and is considered
      // again by a later call. The others are packed in place: from atoms, dead, live the live
      // zone moves to index 1 and one entry is popped.
      if (isDead && dead.Append(heap)) continue;
      zones[kept++] = heap;
    }
    while (zones.Length() > kept) zones.PopBack();
  }
  (void)aDestroyingRuntime;  // realms and compartments go with their embedder's release
  for (ZoneHeap* heap : dead) {
    JS::Zone* zone = heap->zone;
    // The callback runs while the zone and its heap still exist, though the zone is no longer on
    // the list.
    if (rt->zoneDestroyedCallback) rt->zoneDestroyedCallback(rt, zone);
    heap->arenas.releaseAll();
    {
      AutoLockGC lock(this);
      heap->releaseCurrentChunk(lock);
      while (Chunk* chunk = PopChunk(&heap->availableChunks, &heap->availableCount)) {
        chunk->header.zone = nullptr;
        recycleChunk(chunk, lock);
      }
    }
    zone->gcHeap = nullptr;
    delete heap;
    delete zone;
    ++rt->destroyedZoneCount;
  }
  return dead.Length();
}

bool InitRuntimeHeap(JSRuntime* aRuntime, NurseryStart aStart) {
  auto* gc = new (std::nothrow) GCRuntime(aRuntime);
  if (!gc) {
    return false;
  }
  // Set early because NewZoneHeap() and FinishRuntimeHeap() both reach the collector through the
  // runtime.
  aRuntime->gc = gc;
  aRuntime->runRequestedGC = [](JSRuntime* aRt) { return aRt->gc && aRt->gc->gcIfRequested(); };
  aRuntime->newZoneHeap = [](JSRuntime* aRt, JS::Zone* aZone) {
    if (!aRt->gc) return true;
    // The zone list only changes under the lock: helper threads read it under the same lock.
    AutoLockGC lock(aRt->gc);
    return aRt->gc->zones.Reserve(aRt->gc->zones.Length() + 1) && NewZoneHeap(aRt, aZone);
  };
  aRuntime->destroyZoneHeap = [](JSRuntime*, JS::Zone* aZone) { DestroyZoneHeap(aZone->gcHeap); };
  aRuntime->finishHeap = FinishRuntimeHeap;
  InstallShutdownHooks(aRuntime);
  // Each object is made only if the one before it was, so the single test of the nursery below
  // covers all three. On failure FinishRuntimeHeap() frees whatever exists.
  gc->marking = new (std::nothrow) MarkingRuntime();
  gc->marker = gc->marking ? new (std::nothrow) GCMarker(gc) : nullptr;
  gc->nursery = gc->marker ? new (std::nothrow) Nursery(gc) : nullptr;
  if (!gc->nursery || !InitSweeping(gc)) {
    FinishRuntimeHeap(aRuntime);
    return false;
  }
  // The atoms zone comes first so that it takes index 0, the entry sweepZones() never destroys.
  for (JS::Zone* zone : {aRuntime->atomsZone, aRuntime->systemZone}) {
    if (zone && !NewZoneHeap(aRuntime, zone)) {
      FinishRuntimeHeap(aRuntime);
      return false;
    }
  }
  // A nursery that cannot have its first chunk stays off: every cell is tenured then.
  if (gc->nurseryEnabled && aStart == NurseryStart::AsSet) (void)gc->nursery->enable();
  return true;
}

// Also used after a partly failed set-up, so each member may still be null. The hooks are cleared
// first so that nothing calls into the collector through them while it is being destroyed. A
// second call finds no collector and does nothing.
void FinishRuntimeHeap(JSRuntime* aRuntime) {
  aRuntime->runRequestedGC = nullptr;
  aRuntime->newZoneHeap = nullptr;
  aRuntime->destroyZoneHeap = nullptr;
  aRuntime->finishIncrementalGCForShutdown = nullptr;
  aRuntime->collectForShutdown = nullptr;
  aRuntime->finishHeap = nullptr;
  if (aRuntime->gc) {
    PrintProfileTotals(aRuntime->gc);
    // The nursery's chunks go back to the pool before the pool is unmapped.
    delete aRuntime->gc->nursery;
    aRuntime->gc->nursery = nullptr;
  }
  delete aRuntime->gc;
  aRuntime->gc = nullptr;
}

// ---- Allocation ---------------------------------------------------------------------------------

Cell* TryAllocateTenuredCell(JSContext* aCx, AllocKind aKind) {
  CheckAllocKind(aKind);
  ZoneHeap* zone = aCx->Zone()->gcHeap;
  // Neither collects nor reports an error: null tells the caller that the free list and the refill
  // both failed, and the caller decides what follows.
  Cell* cell = zone->arenas.allocateFromFreeList(aKind);
  if (!cell) {
    cell = zone->arenas.refillAndAllocate(aKind, /* aCheckThresholds = */ true, StallAndRetry::No);
  }
  if (cell) {
    ++zone->tenuredAllocCount;
  }
  return cell;
}

// May run a collection, so cells the caller still needs must be reachable by the collector. If the
// plain attempt fails, a last-ditch collection is followed by one more try, and a final failure
// returns null.
Cell* AllocateTenuredCell(JSContext* aCx, AllocKind aKind) {
#ifndef NDEBUG
  MaybeRunStressSlice(aCx);
  MaybeRunStressCompaction(aCx);
#endif
  // A requested collection runs here, before the allocation, when the heap is idle. It empties
  // the nursery first, which moves young objects: so while the nursery holds cells it waits for
  // the next object allocation (tenured or young) or interrupt check, and making a shape, a
  // property map or a string never moves an object.
  GCRuntime* gc = aCx->runtime()->gc;
  if (gc->requestedMajorReason.load(std::memory_order_relaxed) !=
          uint32_t(JS::GCReason::NO_REASON) &&
      (MapAllocToTraceKind(aKind) == JS::TraceKind::Object || !gc->nursery ||
       gc->nursery->isEmpty())) {
    (void)gc->gcIfRequested();  // false: the collection has to wait
  }
  if (Cell* cell = TryAllocateTenuredCell(aCx, aKind)) {
    return cell;
  }
  return AllocateTenuredCellAfterLastDitchGC(aCx->Zone()->gcHeap, aKind);
}

// The retry still respects maxBytes, so it fails if the collection did not bring the heap below
// the limit. The error is reported on the main context when there is one.
Cell* AllocateTenuredCellAfterLastDitchGC(ZoneHeap* aZone, AllocKind aKind) {
  aZone->gc->runLastDitchCollection();
  Cell* cell = aZone->arenas.allocateFromFreeList(aKind);
  if (!cell) {
    cell = aZone->arenas.refillAndAllocate(aKind, true, StallAndRetry::No);
  }
  if (cell) {
    ++aZone->tenuredAllocCount;
    return cell;
  }
  if (JSContext* cx = aZone->gc->rt->mainContext) {
    cx->ReportOutOfMemory();
  }
  return nullptr;
}

// Never returns null. The heap limit is ignored and the mapping may stall and retry; if memory
// still cannot be had, the process ends. These cells are not added to tenuredAllocCount.
Cell* AllocateTenuredCellDuringGC(ZoneHeap* aZone, AllocKind aKind) {
  Cell* cell = aZone->arenas.allocateFromFreeList(aKind);
  if (!cell) {
    cell = aZone->arenas.refillAndAllocate(aKind, false, StallAndRetry::Yes);
  }
  if (!cell) {
    CrashOnUnhandlableOOM("Failed to allocate new chunk during GC");
  }
  return cell;
}

// ---- Unique ids ---------------------------------------------------------------------------------

bool LookupCellUniqueId(Cell* aCell, uint64_t* aId) {
  auto p = aCell->zoneHeap()->uniqueIds.Find(aCell);
  if (!p) {
    return false;
  }
  *aId = p->value;
  return true;
}

// Returns the existing id or assigns a new one, and fails only when a new entry cannot be stored.
// The number is drawn before the insertion, so a failed insertion leaves a gap in the sequence but
// never a repeated id.
bool EnsureCellUniqueId(Cell* aCell, uint64_t* aId) {
  ZoneHeap* zone = aCell->zoneHeap();
  auto p = zone->uniqueIds.FindForInsert(aCell);
  if (p) {
    *aId = p->value;
    return true;
  }
  if (sUniqueIdFailures > 0) {
    --sUniqueIdFailures;
    return false;
  }
  uint64_t id = zone->gc->nextUniqueId();
  if (!zone->uniqueIds.InsertAt(p, aCell, id)) {
    return false;
  }
  *aId = id;
  return true;
}

void RemoveCellUniqueId(Cell* aCell) { aCell->zoneHeap()->uniqueIds.Remove(aCell); }

// Called when a cell's identity passes to another address. The id is copied out before its entry
// is removed, and a failed insertion crashes because the id would otherwise be lost and tables
// hashed by it could no longer find the cell.
void TransferCellUniqueId(Cell* aFrom, Cell* aTo) {
  ZoneHeap* zone = aFrom->zoneHeap();
  auto p = zone->uniqueIds.Find(aFrom);
  if (!p) {
    return;
  }
  uint64_t id = p->value;
  zone->uniqueIds.RemoveAt(p);
  if (!aTo->zoneHeap()->uniqueIds.Put(aTo, id)) {
    CrashOnUnhandlableOOM("failed to allocate uid");
  }
}

// Compares ids, so a key still matches after its cell has moved. A key without an id matches
// nothing but itself. The lookup cell is given an id if it has none, so this comparison can
// allocate.
bool CellsMatchByUniqueId(Cell* aKey, Cell* aLookup) {
  if (aKey == aLookup) {
    return true;
  }
  if (!aKey || !aLookup) {
    return false;
  }
  uint64_t keyId, lookupId;
  if (!LookupCellUniqueId(aKey, &keyId)) {
    return false;
  }
  if (!EnsureCellUniqueId(aLookup, &lookupId)) {
    CrashOnUnhandlableOOM("failed to allocate uid");
  }
  return keyId == lookupId;
}

// Never creates an id. False means that the cell has none, so no table hashed by id can contain it
// and a lookup can stop there. Null hashes to 0.
bool CellIdHasher::maybeGetHash(Cell* const* aCell, HashNumber* aHash) {
  if (!*aCell) {
    *aHash = 0;
    return true;
  }
  uint64_t id;
  if (!LookupCellUniqueId(*aCell, &id)) {
    return false;
  }
  *aHash = HashNumber(id);
  return true;
}

// The form for insertion: it assigns an id when needed, so false means out of memory and not
// absence.
bool CellIdHasher::ensureHash(Cell* const* aCell, HashNumber* aHash) {
  if (!*aCell) {
    *aHash = 0;
    return true;
  }
  uint64_t id;
  if (!EnsureCellUniqueId(*aCell, &id)) {
    return false;
  }
  *aHash = HashNumber(id);
  return true;
}

HashNumber CellIdHasher::Hash(Cell* aCell) {
  HashNumber hash;
  if (!ensureHash(&aCell, &hash)) {
    CrashOnUnhandlableOOM("failed to allocate uid");
  }
  return hash;
}

bool CellIdHasher::Match(Cell* aKey, Cell* aLookup) { return CellsMatchByUniqueId(aKey, aLookup); }

namespace detail {
void FailUniqueIdAllocationsForTesting(int aCount) { sUniqueIdFailures = aCount; }
// The counter restarts with each call, so a period of 5 runs the first slice on the fifth
// allocation from here. Zero switches the stress off, and in builds with NDEBUG the call has no
// effect.
void SetIncrementalSliceStressForTesting(uint32_t aPeriod) {
#ifndef NDEBUG
  sSliceStressPeriod = aPeriod;
  sSliceStressCount = 0;
#else
  (void)aPeriod;
#endif
}

void SetCompactingStressForTesting(uint32_t aPeriod) {
#ifndef NDEBUG
  sCompactStressPeriod = aPeriod;
  sCompactStressCount = 0;
#else
  (void)aPeriod;
#endif
}
}  // namespace detail

}  // namespace js::gc
