// Sweeping: sweep groups, the sweep cursor, arena finalization in the foreground and on a helper
// thread, weak caches and the release of free memory.
#include "js/src/gc/Sweeping.h"

#include <string.h>

#include <atomic>

#include <new>
#include <type_traits>

#include "js/src/gc/GCTask.h"
#include "js/src/gc/HeapIteration.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/WeakTargetTables.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"

namespace js::gc {

namespace {

// The defaults run once per dead cell: the note's own flag is read before it is exchanged.
#define NOTE_ONCE(what)                                         \
  do {                                                          \
    static std::atomic<bool> sChecked{false};                   \
    if (!sChecked.load(std::memory_order_relaxed)) {            \
      sChecked.store(true, std::memory_order_relaxed);          \
      HLV_NOTE_MISSING_NEIGHBOUR(what);                         \
    }                                                           \
  } while (0)

void NoObjectFinalizer(JSObject*) {
  NOTE_ONCE("the engine's object finalizers (what dead objects own is kept)");
}
void NoStringFinalizer(JSString*) {
  NOTE_ONCE("the engine's string finalizer (dead strings' characters are kept)");
}
void NoBigIntFinalizer(Cell*) {
  NOTE_ONCE("the engine's BigInt finalizer (dead BigInts' heap digits are kept)");
}
void NoShapeFinalizer(Cell*) {
  NOTE_ONCE("the engine's shape finalizer (dead shapes' caches are kept)");
}
void NoPropMapFinalizer(Cell*) {
  NOTE_ONCE("the engine's property-map finalizer (dead maps' tables are kept)");
}
void NoScriptFinalizer(Cell*) {
  NOTE_ONCE("the script model's finalizer (dead scripts' bytecode is kept)");
}
#undef NOTE_ONCE

void NoShapeTables(ZoneHeap*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the engine's shape tables (not swept)");
}
void NoShapeCaches(ZoneHeap*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the engine's shape caches (not purged)");
}
void NoSymbolHandles(ZoneHeap*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the engine's symbol handles (not swept)");
}
bool NoAtomTables(JSRuntime*) {
  // Atoms stay: a table that is not swept must not be left pointing at finalized atoms.
  HLV_NOTE_MISSING_NEIGHBOUR("the runtime's atom tables (the atoms zone is not swept)");
  return false;
}

bool CellsMayMove(ZoneHeap*) {
  // Without the engine's tables only the collector's own structures point at cells.
  return true;
}

constinit halvane::Seam<CellSweepingHooks> sCellSweepingSeam({
    .finalizeObject = NoObjectFinalizer,
    .finalizeString = NoStringFinalizer,
    .finalizeBigInt = NoBigIntFinalizer,
    .finalizeShape = NoShapeFinalizer,
    .finalizePropMap = NoPropMapFinalizer,
    .finalizeScript = NoScriptFinalizer,
    .sweepShapeTables = NoShapeTables,
    .purgeShapeCaches = NoShapeCaches,
    .sweepSymbolHandles = NoSymbolHandles,
    .sweepAtomTables = NoAtomTables,
    .zoneCellsMayMove = CellsMayMove,
});

bool NoWrapperEdges(GCRuntime*, ZoneHeap*) {
  // Without compartments no zone holds a wrapper into another; only the atoms edges exist.
  HLV_NOTE_MISSING_NEIGHBOUR("cross-compartment wrappers (zones are grouped by atoms edges only)");
  return true;
}

constinit halvane::Seam<SweepGroupEdgeHooks> sSweepGroupEdgeSeam({
    .addZoneEdges = NoWrapperEdges,
});

// The steps of sweeping one group, in order.
enum SweepStep : uint32_t {
  kBeginGroup = 0,
  kSweepWeakCaches = 1,
  kFinalizeForeground = 2,
  kEndGroup = 3,
};

}  // namespace

halvane::Seam<CellSweepingHooks>& CellSweepingSeam() { return sCellSweepingSeam; }
halvane::Seam<SweepGroupEdgeHooks>& SweepGroupEdgeSeam() { return sSweepGroupEdgeSeam; }

struct SweepingState {
  explicit SweepingState(GCRuntime* aGC) : task(aGC), tracer(aGC->rt), buckets(1) {}
  BackgroundSweepTask task;
  SweepingTracer tracer;
  ArenaBucketList buckets;
};

bool InitSweeping(GCRuntime* aGC) {
  aGC->sweeping = new (std::nothrow) SweepingState(aGC);
  if (!aGC->sweeping) {
    return false;
  }
  aGC->backgroundSweepTask = &aGC->sweeping->task;
  return true;
}

void FinishSweeping(GCRuntime* aGC) {
  if (!aGC->sweeping) {
    return;
  }
  WaitBackgroundSweepEnd(aGC);
  aGC->backgroundSweepTask = nullptr;
  aGC->pendingSweepBuckets = nullptr;
  delete aGC->sweeping;
  aGC->sweeping = nullptr;
}

// ---- The embedding's hooks ---------------------------------------------------------------------

bool GCRuntime::addFinalizeHook(FinalizeHook aHook, void* aData) {
  return finalizeHooks.Append(HookEntry{reinterpret_cast<void*>(aHook), aData});
}

void GCRuntime::removeFinalizeHook(FinalizeHook aHook) {
  for (size_t i = 0; i < finalizeHooks.Length(); ++i) {
    if (finalizeHooks[i].function == reinterpret_cast<void*>(aHook)) {
      finalizeHooks.Erase(i);
      return;
    }
  }
}

bool GCRuntime::addZoneWeakPointerHook(WeakPointerHook aHook, void* aData) {
  return zoneWeakPointerHooks.Append(HookEntry{reinterpret_cast<void*>(aHook), aData});
}

void GCRuntime::removeZoneWeakPointerHook(WeakPointerHook aHook) {
  for (size_t i = 0; i < zoneWeakPointerHooks.Length(); ++i) {
    if (zoneWeakPointerHooks[i].function == reinterpret_cast<void*>(aHook)) {
      zoneWeakPointerHooks.Erase(i);
      return;
    }
  }
}

void GCRuntime::runFinalizeHooks(uint32_t aStatus) {
  for (const HookEntry& entry : finalizeHooks) {
    reinterpret_cast<FinalizeHook>(entry.function)(rt->mainContext, aStatus, entry.data);
  }
}

void GCRuntime::runZoneWeakPointerHooks(Tracer* aTrc) {
  for (const HookEntry& entry : zoneWeakPointerHooks) {
    reinterpret_cast<WeakPointerHook>(entry.function)(aTrc, entry.data);
  }
}

ArenaBucketList* GCRuntime::pendingSweepBucketsFor(ZoneHeap* aZone, AllocKind aKind) const {
  if (!pendingSweepBuckets || sweepActionZone != aZone || sweepActionKind != size_t(aKind)) {
    return nullptr;
  }
  return pendingSweepBuckets;
}

// ---- The sorted arena list -------------------------------------------------------------------------

void ArenaBucketList::reset(size_t aThingsPerArena) {
  HLV_RELEASE_ASSERT(aThingsPerArena / 2 + 1 < kBucketCount);
  mThingsPerArena = aThingsPerArena;
  for (Arena*& bucket : mBuckets) bucket = nullptr;
}

size_t ArenaBucketList::bucketFor(size_t aFreeCells) const {
  if (aFreeCells == 0) return 0;
  if (aFreeCells >= mThingsPerArena) return emptyBucket();
  return (aFreeCells + 1) / 2;
}

void ArenaBucketList::insert(Arena* aArena, size_t aFreeCells) {
  size_t bucket = bucketFor(aFreeCells);
  Arena*& last = mBuckets[bucket];
  if (!last) {
    aArena->next = aArena;
    last = aArena;
    return;
  }
  aArena->next = last->next;
  last->next = aArena;
  // Odd counts (one free cell fewer than their even partner) go to the front.
  bool front = bucket != 0 && bucket != emptyBucket() && (aFreeCells & 1);
  if (!front) {
    last = aArena;
  }
}

Arena* ArenaBucketList::takeBucket(size_t aBucket) {
  Arena* last = mBuckets[aBucket];
  if (!last) return nullptr;
  mBuckets[aBucket] = nullptr;
  Arena* first = last->next;
  last->next = nullptr;
  return first;
}

Arena* ArenaBucketList::takeEmptyArenas() { return takeBucket(emptyBucket()); }

Arena* ArenaBucketList::takeSortedArenas(Arena** aLast) {
  Arena* first = nullptr;
  Arena* tail = nullptr;
  auto append = [&](size_t aBucket) {
    Arena* last = mBuckets[aBucket];
    Arena* head = takeBucket(aBucket);
    if (!head) return;
    if (tail) {
      tail->next = head;
    } else {
      first = head;
    }
    tail = last;
  };
  for (size_t i = 1; i <= mThingsPerArena / 2; ++i) append(i);
  append(0);
  *aLast = tail;
  return first;
}

// ---- Finalizing arenas ------------------------------------------------------------------------

namespace {

enum class FinalizerKind { None, Object, String, BigInt, Shape, PropMap, Script };

FinalizerKind FinalizerFor(AllocKind aKind) {
  switch (aKind) {
    case AllocKind::String:
    case AllocKind::ExternalString:
    case AllocKind::Atom:
      return FinalizerKind::String;
    case AllocKind::BigInt:
      return FinalizerKind::BigInt;
    case AllocKind::Shape:
      return FinalizerKind::Shape;
    case AllocKind::CompactPropMap:
    case AllocKind::NormalPropMap:
    case AllocKind::DictPropMap:
      return FinalizerKind::PropMap;
    case AllocKind::Script:
      return FinalizerKind::Script;
    default:
      return size_t(aKind) <= size_t(AllocKind::Object16Tenured) ? FinalizerKind::Object
                                                                  : FinalizerKind::None;
  }
}

bool IsBlackOnlyKind(AllocKind aKind) {
  JS::TraceKind trace = MapAllocToTraceKind(aKind);
  return trace == JS::TraceKind::String || trace == JS::TraceKind::BigInt;
}

bool CountsForPretenuring(AllocKind aKind) {
  return size_t(aKind) <= size_t(AllocKind::Object16Tenured) || aKind == AllocKind::BigInt ||
         MapAllocToTraceKind(aKind) == JS::TraceKind::String;
}

void FinalizeCell(FinalizerKind aFinalizer, Cell* aCell) {
  const CellSweepingHooks& hooks = GetCellSweepingHooks();
  switch (aFinalizer) {
    case FinalizerKind::None:
      break;
    case FinalizerKind::Object:
      hooks.finalizeObject(reinterpret_cast<JSObject*>(aCell));
      break;
    case FinalizerKind::String:
      hooks.finalizeString(reinterpret_cast<JSString*>(aCell));
      break;
    case FinalizerKind::BigInt:
      hooks.finalizeBigInt(aCell);
      break;
    case FinalizerKind::Shape:
      hooks.finalizeShape(aCell);
      break;
    case FinalizerKind::PropMap:
      hooks.finalizePropMap(aCell);
      break;
    case FinalizerKind::Script:
      hooks.finalizeScript(aCell);
      break;
  }
}

FreeCellSpan* SpanAt(uintptr_t aArena, size_t aOffset) {
  return reinterpret_cast<FreeCellSpan*>(aArena + aOffset);
}

// Under AddressSanitizer a use of a free cell faults; only the span words stay readable.
void PoisonFreeCells(Arena* aArena, size_t aSize) {
#if defined(__SANITIZE_ADDRESS__)
  FreeCellSpan span = aArena->span;
  while (!span.isEmpty()) {
    uintptr_t base = aArena->address();
    PoisonUnusedRange(reinterpret_cast<void*>(base + span.first),
                      span.last + aSize - span.first);
    UnpoisonRange(reinterpret_cast<void*>(base + span.last), sizeof(FreeCellSpan));
    span = *SpanAt(base, span.last);
  }
#else
  (void)aArena;
  (void)aSize;
#endif
}

}  // namespace

size_t FinalizeArena(Arena* aArena, AllocKind aKind) {
  const size_t size = ThingSize(aKind);
  const size_t first = FirstThingOffset(aKind);
  const uintptr_t base = aArena->address();
  const FinalizerKind finalizer = FinalizerFor(aKind);
  const bool blackOnly = IsBlackOnlyKind(aKind);
  const bool newlyCreated = aArena->flags & 1;
  ZoneHeap* zone = aArena->zone()->gcHeap;

  FreeCellSpan existing = aArena->span;
  if (existing.first == first && existing.last + size >= kArenaSize) {
    // Wholly free: one span over every cell.
    aArena->unmarkFreeCells();
    aArena->span.first = uint16_t(first);
    aArena->span.last = uint16_t(kArenaSize - size);
    UnpoisonRange(SpanAt(base, kArenaSize - size), sizeof(FreeCellSpan));
    *SpanAt(base, kArenaSize - size) = FreeCellSpan();
    PoisonFreeCells(aArena, size);
    aArena->flags &= ~uint64_t(1);
    return 0;
  }

  // Spans are rewritten over cells that were free (and poisoned) before.
  UnpoisonRange(reinterpret_cast<void*>(base + first), kArenaSize - first);
  FreeCellSpan* slot = &aArena->span;
  size_t previousEnd = first;
  size_t live = 0;
  size_t dead = 0;
  size_t nextFree = existing.first;
  size_t nextFreeLast = existing.last;
  for (size_t offset = first; offset + size <= kArenaSize;) {
    if (nextFree && offset == nextFree) {
      // Cells of an existing span: they may carry the premark of an allocation during marking.
      FreeCellSpan following = *SpanAt(base, nextFreeLast);
      for (size_t o = nextFree; o <= nextFreeLast; o += size) {
        UnmarkCell(reinterpret_cast<Cell*>(base + o));
      }
      offset = nextFreeLast + size;
      nextFree = following.first;
      nextFreeLast = following.last;
      continue;
    }
    Cell* cell = reinterpret_cast<Cell*>(base + offset);
    bool isLive = blackOnly ? IsMarkedBlack(cell) : IsMarkedAny(cell);
    if (isLive) {
      if (previousEnd != offset) {
        slot->first = uint16_t(previousEnd);
        slot->last = uint16_t(offset - size);
        slot = SpanAt(base, offset - size);
      }
      ++live;
      previousEnd = offset + size;
    } else {
      FinalizeCell(finalizer, cell);
      if (blackOnly) {
        UnmarkCell(cell);
      }
      memset(cell, kSweptCellPattern, size);
      ++dead;
    }
    offset += size;
  }
  if (previousEnd != kArenaSize) {
    slot->first = uint16_t(previousEnd);
    slot->last = uint16_t(kArenaSize - size);
    slot = SpanAt(base, kArenaSize - size);
  }
  *slot = FreeCellSpan();
  PoisonFreeCells(aArena, size);

  if (newlyCreated && CountsForPretenuring(aKind)) {
    zone->pretenureAllocCount.fetch_add(uint32_t(live + dead), std::memory_order_relaxed);
    zone->pretenureSurvivorCount.fetch_add(uint32_t(live), std::memory_order_relaxed);
  }
  aArena->flags &= ~uint64_t(1);
  return live;
}

bool FinalizeArenaList(GCRuntime* aGC, Arena** aSource, ArenaBucketList& aBuckets, AllocKind aKind,
                       SliceBudget& aBudget) {
  const size_t count = ThingsPerArena(aKind);
  size_t total = 0;
  bool finished = true;
  while (Arena* last = *aSource) {
    Arena* arena = last->next;
    if (arena == last) {
      *aSource = nullptr;
    } else {
      last->next = arena->next;
    }
    arena->next = nullptr;
    size_t live = FinalizeArena(arena, aKind);
    aBuckets.insert(arena, count - live);
    total += live;
    aBudget.step(int64_t(count));
    if (aBudget.isOverBudget()) {
      finished = !*aSource;
      break;
    }
  }
  aGC->markedCellCount.fetch_add(uint32_t(total), std::memory_order_relaxed);
  return finished;
}

// ---- Arena lists of a zone -------------------------------------------------------------------------

void ZoneArenaLists::mergeSweptArenas(AllocKind aKind, Arena* aFirst, Arena* aLast) {
  if (!aFirst) {
    return;
  }
  size_t k = size_t(aKind);
  Arena* cursor = cursors[k];
  if (!cursor) {
    aLast->next = aFirst;
    cursors[k] = aLast;
    return;
  }
  // After the arena being allocated from, so that the next refill takes the swept ones.
  aLast->next = cursor->next;
  cursor->next = aFirst;
}

void ZoneArenaLists::mergeBackgroundFinalized() {
  for (size_t k = 0; k < kAllocKindCount; ++k) {
    if (concurrentUse[k].load(std::memory_order_acquire) != 2) {
      continue;
    }
    Arena* finished;
    {
      AutoLockGC lock(zone->gc);
      finished = backgroundFinalized[k];
      backgroundFinalized[k] = nullptr;
    }
    concurrentUse[k].store(0, std::memory_order_relaxed);
    Arena* last = finished;
    while (last && last->next) last = last->next;
    mergeSweptArenas(AllocKind(k), finished, last);
  }
}

void ZoneArenaLists::releaseArenaList(Arena* aList, AutoLockGC& aLock) {
  while (aList) {
    Arena* next = aList->next;
    releaseArena(aList, aLock, /* aUpdateChunk = */ true);
    aList = next;
  }
}

void ZoneHeap::registerWeakCache(WeakCacheBase* aCache) {
  HLV_RELEASE_ASSERT(!aCache->mPrevLink);
  WeakCacheBase** link = &weakCaches;
  while (*link) link = &(*link)->mNext;
  *link = aCache;
  aCache->mPrevLink = link;
  aCache->mNext = nullptr;
}

WeakCacheBase::WeakCacheBase(ZoneHeap* aZone) : mZone(aZone) { aZone->registerWeakCache(this); }

WeakCacheBase::~WeakCacheBase() {
  if (!mPrevLink) {
    return;
  }
  *mPrevLink = mNext;
  if (mNext) {
    mNext->mPrevLink = mPrevLink;
  }
}

// ---- Background finalization ----------------------------------------------------------------------

namespace {

// Finalizes the zone's kinds marked for background finalization and hands the arenas back.
void FinalizeBackgroundKinds(GCRuntime* aGC, ZoneHeap* aZone) {
  ZoneArenaLists& lists = aZone->arenas;
  for (size_t k = 0; k < kAllocKindCount; ++k) {
    if (lists.concurrentUse[k].load(std::memory_order_relaxed) != 1) {
      continue;
    }
    AllocKind kind = AllocKind(k);
    ArenaBucketList buckets(ThingsPerArena(kind));
    SliceBudget unlimited = SliceBudget::Unlimited();
    (void)FinalizeArenaList(aGC, &lists.collectingArenas[k], buckets, kind, unlimited);
    Arena* last;
    Arena* empty = buckets.takeEmptyArenas();
    Arena* sorted = buckets.takeSortedArenas(&last);
    AutoLockGC lock(aGC);
    lists.releaseArenaList(empty, lock);
    lists.backgroundFinalized[k] = sorted;
    lists.concurrentUse[k].store(2, std::memory_order_release);
  }
}

}  // namespace

void BackgroundSweepTask::startWithZones(ZoneHeap* aGroupHead) {
  mZones.Clear();
  for (ZoneHeap* zone = aGroupHead; zone; zone = NextZoneOfGroup(zone, aGroupHead)) {
    bool queued = false;
    for (size_t k = 0; k < kAllocKindCount; ++k) {
      if (IsBackgroundFinalized(AllocKind(k)) && zone->arenas.collectingArenas[k]) {
        zone->arenas.concurrentUse[k].store(1, std::memory_order_relaxed);
        queued = true;
      }
    }
    if (queued && !mZones.Append(zone)) {
      // No room to queue the zone: its kinds are finalized here instead.
      FinalizeBackgroundKinds(gc(), zone);
    }
  }
  if (!mZones.Empty()) {
    start();
  }
}

void BackgroundSweepTask::run() {
  for (ZoneHeap* zone : mZones) {
    FinalizeBackgroundKinds(gc(), zone);
  }
  mZones.Clear();
}

void WaitBackgroundSweepEnd(GCRuntime* aGC) {
  if (!aGC->backgroundSweepTask) {
    return;
  }
  aGC->backgroundSweepTask->join();
  for (ZoneHeap* zone : aGC->zones) {
    zone->arenas.mergeBackgroundFinalized();
  }
}

// ---- Sweep groups ------------------------------------------------------------------------------------

bool AddSweepGroupEdge(ZoneHeap* aFrom, ZoneHeap* aTo) {
  for (ZoneHeap* existing : aFrom->sweepEdges) {
    if (existing == aTo) return true;
  }
  return aFrom->sweepEdges.Append(aTo);
}

namespace {

// Tarjan's strongly connected components over the sweep edges. Components come out after every
// component they reach, so each one is put in front of those found before it.
class ZoneComponentFinder {
 public:
  void visit(ZoneHeap* aZone) {
    aZone->discoveryIndex = aZone->lowLink = ++mIndex;
    aZone->onFinderStack = true;
    if (!mStack.Append(aZone)) {
      mFailed = true;
    }
    for (ZoneHeap* target : aZone->sweepEdges) {
      if (!target->collectionStarted()) continue;
      if (target->discoveryIndex == 0) {
        visit(target);
        aZone->lowLink = target->lowLink < aZone->lowLink ? target->lowLink : aZone->lowLink;
      } else if (target->onFinderStack) {
        aZone->lowLink =
            target->discoveryIndex < aZone->lowLink ? target->discoveryIndex : aZone->lowLink;
      }
    }
    if (aZone->lowLink != aZone->discoveryIndex || mFailed) {
      return;
    }
    // aZone heads a component: pop it, then put it in front of the groups found so far.
    ZoneHeap* componentFirst = nullptr;
    ZoneHeap* componentLast = nullptr;
    for (;;) {
      ZoneHeap* zone = mStack[mStack.Length() - 1];
      mStack.PopBack();
      zone->onFinderStack = false;
      zone->nextZoneNode = componentFirst;
      componentFirst = zone;
      if (!componentLast) componentLast = zone;
      if (zone == aZone) break;
    }
    for (ZoneHeap* zone = componentFirst; zone; zone = zone->nextZoneNode) {
      zone->nextGroupHead = mHead;
    }
    componentLast->nextZoneNode = mHead;
    mHead = componentFirst;
  }
  bool failed() const { return mFailed; }
  ZoneHeap* head() const { return mHead; }

 private:
  uint32_t mIndex = 0;
  EngineVector<ZoneHeap*, 8> mStack;
  ZoneHeap* mHead = nullptr;
  bool mFailed = false;
};

bool BuildSweepGroupEdges(GCRuntime* aGC) {
  ZoneHeap* atoms = nullptr;
  for (ZoneHeap* zone : aGC->zones) {
    if (zone->isAtomsZone() && zone->collectionStarted()) atoms = zone;
  }
  bool ok = true;
  aGC->forEachZone([&](ZoneHeap* aZone) {
    if (!ok || !aZone->collectionStarted()) return;
    // Every zone may point at atoms, which no wrapper records.
    if (atoms && aZone != atoms && !AddSweepGroupEdge(aZone, atoms)) ok = false;
    if (ok && !GetSweepGroupEdgeHooks().addZoneEdges(aGC, aZone)) ok = false;
  });
  return ok;
}

}  // namespace

ZoneHeap* NextSweepGroup(ZoneHeap* aGroupHead) { return aGroupHead->nextGroupHead; }

ZoneHeap* NextZoneOfGroup(ZoneHeap* aZone, ZoneHeap* aGroupHead) {
  ZoneHeap* next = aZone->nextZoneNode;
  return next == aGroupHead->nextGroupHead ? nullptr : next;
}

void FormSweepGroups(GCRuntime* aGC, bool aOneGroup) {
  bool oneGroup = aOneGroup || !BuildSweepGroupEdges(aGC);
  ZoneHeap* head = nullptr;
  if (!oneGroup) {
    // Roots in reverse zone order: zones without edges then come in zone order.
    ZoneComponentFinder finder;
    for (size_t i = aGC->zones.Length(); i-- > 0;) {
      ZoneHeap* zone = aGC->zones[i];
      if (zone->collectionStarted() && zone->discoveryIndex == 0) finder.visit(zone);
    }
    oneGroup = finder.failed();
    head = finder.head();
  }
  if (oneGroup) {
    ZoneHeap** link = &head;
    for (ZoneHeap* zone : aGC->zones) {
      if (!zone->collectionStarted()) continue;
      *link = zone;
      zone->nextGroupHead = nullptr;
      link = &zone->nextZoneNode;
    }
    *link = nullptr;
  }
  for (ZoneHeap* zone : aGC->zones) {
    zone->discoveryIndex = 0;
    zone->lowLink = 0;
    zone->onFinderStack = false;
    zone->sweepEdges.Clear();
  }
  aGC->sweepGroupList = aGC->activeSweepGroup = head;
  aGC->sweepGroupNumber = 1;
}

// ---- The sweep phase ---------------------------------------------------------------------------------

namespace {

SweepingTracer* SweepTracerOf(GCRuntime* aGC) { return &aGC->sweeping->tracer; }

// The embedding's hooks before a group is swept: finalize hooks (prepare), weak pointers, and
// finalize hooks (start), under the hook lock.
void CallEmbeddingWeakCallbacks(GCRuntime* aGC) {
  AutoPhase phase(aGC->stats, gcstats::PhaseKind::FINALIZE_START);
  aGC->hookLock.lock();
  aGC->runFinalizeHooks(0);
  {
    AutoPhase weak(aGC->stats, gcstats::PhaseKind::WEAK_ZONES_CALLBACK);
    aGC->runZoneWeakPointerHooks(SweepTracerOf(aGC));
  }
  aGC->runFinalizeHooks(1);
  aGC->hookLock.unlock();
}

void BeginSweepingGroup(GCRuntime* aGC) {
  ZoneHeap* group = aGC->activeSweepGroup;
  CallEmbeddingWeakCallbacks(aGC);
  const CellSweepingHooks& hooks = GetCellSweepingHooks();
  for (ZoneHeap* zone = group; zone; zone = NextZoneOfGroup(zone, group)) {
    if (zone->isAtomsZone() && !aGC->sweepAtomsZone) {
      continue;  // its arenas stay as they are
    }
    {
      MaybeBufferLock lock(&aGC->largeBuffers);
      zone->bufferHeap.beginFullSweep(lock);
    }
    hooks.sweepShapeTables(zone);
    hooks.sweepSymbolHandles(zone);
    // Ids of dead cells go, so that a cell made in their place starts without one.
    auto& ids = zone->uniqueIds;
    for (auto it = std::remove_reference_t<decltype(ids)>::ModIterator(ids); !it.Done(); it.Next()) {
      if (IsAboutToBeFinalized(it.Get().key)) it.RemoveCurrent();
    }
    ZoneArenaLists& lists = zone->arenas;
    // Every arena allocated so far is swept; allocation goes on in fresh arenas.
    for (size_t k = 0; k < kAllocKindCount; ++k) {
      lists.collectingArenas[k] = lists.cursors[k];
      lists.cursors[k] = nullptr;
      lists.freeLists[k] = &gEmptyFreeSpan;
    }
  }
  aGC->sweepActionZone = group;
  aGC->sweepActionCache = group ? group->weakCaches : nullptr;
  aGC->sweepActionKind = 0;
}

// The next weak cache of the group after the cursor, moving to the group's next zone at the end
// of a zone's list; null when no cache is left.
WeakCacheBase* TakeNextWeakCache(GCRuntime* aGC) {
  ZoneHeap* group = aGC->activeSweepGroup;
  while (ZoneHeap* zone = aGC->sweepActionZone) {
    if (WeakCacheBase* cache = aGC->sweepActionCache) {
      aGC->sweepActionCache = cache->nextInZone();
      return cache;
    }
    aGC->sweepActionZone = NextZoneOfGroup(zone, group);
    aGC->sweepActionCache = aGC->sweepActionZone ? aGC->sweepActionZone->weakCaches : nullptr;
  }
  return nullptr;
}

void SweepOneWeakCache(WeakCacheBase* aCache, Tracer* aTrc, bool aNeedsLock) {
  if (!aCache->empty()) {
    (void)aCache->traceWeak(aTrc, aNeedsLock);  // the count is not used
  }
  (void)aCache->setIncrementalBarrierTracer(nullptr);  // always succeeds
}

// One of the workers that sweep a group's weak caches together: each takes the next cache from
// the group's cursor under the workers' lock, sweeps it with its own tracer and charges its own
// copy of the slice budget.
class WeakCacheSweepWorker : public GCParallelTask {
 public:
  WeakCacheSweepWorker(GCRuntime* aGC, halvane::detail::MutexImpl* aLock,
                       std::atomic<size_t>* aSwept, const SliceBudget& aBudget)
      : GCParallelTask(aGC),
        mLock(aLock),
        mSwept(aSwept),
        mBudget(aBudget),
        mTracer(aGC->rt) {}
  void work() {
    for (;;) {
      WeakCacheBase* cache;
      {
        halvane::detail::MutexAutoLock lock(*mLock);
        cache = TakeNextWeakCache(gc());
      }
      if (!cache) return;
      // No lock: the main thread reads no cache while the workers run (it is one of them).
      SweepOneWeakCache(cache, &mTracer, /* aNeedsLock = */ false);
      mSwept->fetch_add(1, std::memory_order_relaxed);
      mBudget.step();
      if (mBudget.isOverBudget()) return;
    }
  }

 protected:
  void run() override { work(); }

 private:
  halvane::detail::MutexImpl* mLock;
  std::atomic<size_t>* mSwept;
  SliceBudget mBudget;
  SweepingTracer mTracer;
};

// Whether every weak cache of the group has been taken (the cursor is moved past empty lists).
bool WeakCacheCursorDone(GCRuntime* aGC) {
  ZoneHeap* group = aGC->activeSweepGroup;
  while (aGC->sweepActionZone && !aGC->sweepActionCache) {
    aGC->sweepActionZone = NextZoneOfGroup(aGC->sweepActionZone, group);
    aGC->sweepActionCache = aGC->sweepActionZone ? aGC->sweepActionZone->weakCaches : nullptr;
  }
  return !aGC->sweepActionZone;
}

// Sweeps the group's weak caches, on up to parallelWorkerCount() threads; false when the budget
// ran out first.
bool SweepWeakCaches(GCRuntime* aGC, SliceBudget& aBudget) {
  if (WeakCacheCursorDone(aGC)) {
    return true;
  }
  size_t workers = aGC->parallelWorkerCount();
  if (workers <= 1) {
    while (WeakCacheBase* cache = TakeNextWeakCache(aGC)) {
      SweepOneWeakCache(cache, SweepTracerOf(aGC), /* aNeedsLock = */ false);
      aBudget.step();
      if (aBudget.isOverBudget()) return false;
    }
    return true;
  }
  // The calling thread is one of the workers; every helper is joined before the cursor is read.
  halvane::detail::MutexImpl lock;
  std::atomic<size_t> swept{0};
  EngineVector<WeakCacheSweepWorker*, 8> helpers;
  for (size_t i = 1; i < workers; ++i) {
    auto* worker = new (std::nothrow) WeakCacheSweepWorker(aGC, &lock, &swept, aBudget);
    if (!worker || !helpers.Append(worker)) {
      delete worker;
      break;  // fewer workers sweep
    }
    worker->start();
  }
  {
    WeakCacheSweepWorker self(aGC, &lock, &swept, aBudget);
    self.work();
  }
  for (WeakCacheSweepWorker* worker : helpers) {
    worker->join();
    delete worker;
  }
  aBudget.step(int64_t(swept.load(std::memory_order_relaxed)));
  return WeakCacheCursorDone(aGC) && !aBudget.isOverBudget();
}

// Finalizes one foreground kind of the cursor's zone; false when the budget ran out.
bool FinalizeSweepKind(GCRuntime* aGC, SliceBudget& aBudget) {
  ZoneHeap* zone = aGC->sweepActionZone;
  AllocKind kind = AllocKind(aGC->sweepActionKind);
  ZoneArenaLists& lists = zone->arenas;
  if (!aGC->pendingSweepBuckets) {
    aGC->sweeping->buckets.reset(ThingsPerArena(kind));
    aGC->pendingSweepBuckets = &aGC->sweeping->buckets;
  }
  ArenaBucketList& buckets = *aGC->pendingSweepBuckets;
  if (!FinalizeArenaList(aGC, &lists.collectingArenas[size_t(kind)], buckets, kind, aBudget)) {
    return false;
  }
  Arena* empty = buckets.takeEmptyArenas();
  while (empty) {
    Arena* next = empty->next;
    empty->next = lists.savedEmptyArenas;
    lists.savedEmptyArenas = empty;
    empty = next;
  }
  Arena* last;
  Arena* sorted = buckets.takeSortedArenas(&last);
  lists.mergeSweptArenas(kind, sorted, last);
  aGC->pendingSweepBuckets = nullptr;
  return true;
}

bool FinalizeForegroundKinds(GCRuntime* aGC, SliceBudget& aBudget) {
  ZoneHeap* group = aGC->activeSweepGroup;
  while (ZoneHeap* zone = aGC->sweepActionZone) {
    for (; aGC->sweepActionKind < kAllocKindCount; ++aGC->sweepActionKind) {
      size_t k = aGC->sweepActionKind;
      if (IsBackgroundFinalized(AllocKind(k))) {
        continue;  // the helper thread's
      }
      if (!zone->arenas.collectingArenas[k] && !aGC->pendingSweepBuckets) continue;
      if (!FinalizeSweepKind(aGC, aBudget)) return false;
      aBudget.step();
      if (aBudget.isOverBudget()) {
        ++aGC->sweepActionKind;
        return false;
      }
    }
    aGC->sweepActionZone = NextZoneOfGroup(zone, group);
    aGC->sweepActionKind = 0;
  }
  return true;
}

void EndSweepingGroup(GCRuntime* aGC) {
  ZoneHeap* group = aGC->activeSweepGroup;
  // The foreground kinds are done: the rest goes to the helper thread (one group at a time).
  {
    AutoPhase wait(aGC->stats, gcstats::PhaseKind::WAIT_BACKGROUND_THREAD);
    WaitBackgroundSweepEnd(aGC);
  }
  aGC->backgroundSweepTask->startWithZones(group);
  BufferHeap* bufferQueue = nullptr;
  for (ZoneHeap* zone = group; zone; zone = NextZoneOfGroup(zone, group)) {
    if (zone->bufferHeap.majorState() != 2) continue;
    zone->bufferHeap.sweepQueueNext = bufferQueue;
    bufferQueue = &zone->bufferHeap;
  }
  StartBufferSweep(aGC, BufferSweepKind::Major, bufferQueue,
                   /* aDecommit = */ aGC->currentOptions == JS::GCOptions::Shrink);
  {
    AutoPhase phase(aGC->stats, gcstats::PhaseKind::FINALIZE_END);
    aGC->hookLock.lock();
    aGC->runFinalizeHooks(2);
    aGC->hookLock.unlock();
  }
  for (ZoneHeap* zone = group; zone; zone = NextZoneOfGroup(zone, group)) {
    Arena* empty = zone->arenas.savedEmptyArenas;
    zone->arenas.savedEmptyArenas = nullptr;
    if (empty) {
      AutoLockGC lock(aGC);
      zone->arenas.releaseArenaList(empty, lock);
    }
    zone->setState(GCState::Finished);
  }
}

// Finishes a zone without sweeping it: its dead cells stay until the next collection.
void FinishZoneUnswept(ZoneHeap* aZone) { aZone->setState(GCState::Finished); }

void AdvanceSweepGroup(GCRuntime* aGC) {
  ZoneHeap* next = NextSweepGroup(aGC->activeSweepGroup);
  aGC->activeSweepGroup = next;
  ++aGC->sweepGroupNumber;
  if (!next) {
    aGC->abandonRemainingGroups = false;
    return;
  }
  if (aGC->abandonRemainingGroups) {
    for (ZoneHeap* zone = next; zone; zone = zone->nextZoneNode) FinishZoneUnswept(zone);
    aGC->abandonRemainingGroups = false;
    aGC->activeSweepGroup = nullptr;
    return;
  }
  if (!aGC->sliceIsIncremental) {
    // A non-incremental slice sweeps everything left as one group.
    for (ZoneHeap* zone = next; zone; zone = zone->nextZoneNode) zone->nextGroupHead = nullptr;
  }
}

}  // namespace

void StartSweepPhase(GCRuntime* aGC) {
  WaitBackgroundSweepEnd(aGC);
  FormSweepGroups(aGC, !aGC->sliceIsIncremental);
  aGC->sweepStep = kBeginGroup;
  aGC->abandonRemainingGroups = false;
  aGC->pendingSweepBuckets = nullptr;
  aGC->sweepPhaseStarted = true;
  aGC->sweepAtomsZone = GetCellSweepingHooks().sweepAtomTables(aGC->rt);
  // Weak references and finalization records of every zone, while every collected zone still
  // tells its dead cells (an observer may live in any zone, and zones finish group by group).
  aGC->hookLock.lock();
  for (ZoneHeap* zone = aGC->sweepGroupList; zone; zone = zone->nextZoneNode) {
    if (!zone->isAtomsZone() || aGC->sweepAtomsZone) {
      SweepWeakTargets(zone, SweepTracerOf(aGC));
    }
  }
  aGC->hookLock.unlock();
  // Until a cache is swept, lookups through it drop the entries that are dying.
  for (ZoneHeap* zone = aGC->sweepGroupList; zone; zone = zone->nextZoneNode) {
    for (WeakCacheBase* cache = zone->weakCaches; cache; cache = cache->nextInZone()) {
      (void)cache->setIncrementalBarrierTracer(SweepTracerOf(aGC));  // always succeeds
    }
  }
}

bool SweepCollectedZones(GCRuntime* aGC, SliceBudget& aBudget) {
  AutoPhase phase(aGC->stats, gcstats::PhaseKind::SWEEP);
  if (!aGC->sweepPhaseStarted) {
    StartSweepPhase(aGC);
  }
  while (aGC->activeSweepGroup) {
    switch (aGC->sweepStep) {
      case kBeginGroup:
        BeginSweepingGroup(aGC);
        aGC->sweepStep = kSweepWeakCaches;
        aBudget.step();
        if (aBudget.isOverBudget()) return false;
        [[fallthrough]];
      case kSweepWeakCaches: {
        AutoPhase compartments(aGC->stats, gcstats::PhaseKind::SWEEP_COMPARTMENTS);
        AutoPhase caches(aGC->stats, gcstats::PhaseKind::SWEEP_WEAK_CACHES);
        if (!SweepWeakCaches(aGC, aBudget)) return false;
      }
        aGC->sweepActionZone = aGC->activeSweepGroup;
        aGC->sweepActionKind = 0;
        aGC->sweepStep = kFinalizeForeground;
        [[fallthrough]];
      case kFinalizeForeground:
        if (!FinalizeForegroundKinds(aGC, aBudget)) return false;
        aGC->sweepStep = kEndGroup;
        [[fallthrough]];
      case kEndGroup:
        EndSweepingGroup(aGC);
        AdvanceSweepGroup(aGC);
        aGC->sweepStep = kBeginGroup;
        if (aGC->activeSweepGroup) {
          aBudget.step();
          if (aBudget.isOverBudget()) return false;
        }
        break;
      default:
        HLV_CRASH("Invalid sweep step");
    }
  }
  aGC->sweepPhaseStarted = false;
  aGC->sweepActionZone = nullptr;
  aGC->sweepActionKind = kAllocKindCount;
  return true;
}

void AbandonSweeping(GCRuntime* aGC) {
  if (!aGC->sweepPhaseStarted) {
    return;
  }
  // The group being swept is finished (no arena may stay half swept); the rest are not swept.
  aGC->abandonRemainingGroups = true;
  if (aGC->sweepStep == kBeginGroup && aGC->activeSweepGroup) {
    for (ZoneHeap* zone = aGC->activeSweepGroup; zone; zone = zone->nextZoneNode) {
      FinishZoneUnswept(zone);
    }
    aGC->activeSweepGroup = nullptr;
  }
  SliceBudget unlimited = SliceBudget::Unlimited();
  (void)SweepCollectedZones(aGC, unlimited);  // an unlimited budget always finishes
  for (ZoneHeap* zone = aGC->sweepGroupList; zone; zone = zone->nextZoneNode) {
    for (WeakCacheBase* cache = zone->weakCaches; cache; cache = cache->nextInZone()) {
      (void)cache->setIncrementalBarrierTracer(nullptr);  // always succeeds
    }
  }
  aGC->sweepPhaseStarted = false;
}

// ---- Giving memory back ---------------------------------------------------------------------------

void DecommitFreeMemory(GCRuntime* aGC) {
  WaitBackgroundSweepEnd(aGC);
  AutoLockGC lock(aGC);
  for (ZoneHeap* zone : aGC->zones) {
    if (Chunk* current = zone->currentChunk) {
      current->mergeZonePendingFree();
      current->decommitFreeArenas();
    }
    for (Chunk* chunk = zone->availableChunks; chunk; chunk = chunk->header.next) {
      chunk->mergeZonePendingFree();
      chunk->decommitFreeArenas();
    }
  }
  // The pool keeps minEmptyChunkCount chunks; the rest are unmapped.
  while (aGC->emptyCount > aGC->minEmptyChunkCount) {
    Chunk* chunk = aGC->emptyChunks;
    aGC->emptyChunks = chunk->header.next;
    if (aGC->emptyChunks) aGC->emptyChunks->header.prev = nullptr;
    --aGC->emptyCount;
    aGC->mappedChunkCount.fetch_sub(1, std::memory_order_relaxed);
    aGC->stats.count(StatisticsCount::DestroyedChunks);
    UnmapMemory(chunk, kChunkSize);
  }
  for (Chunk* chunk = aGC->emptyChunks; chunk; chunk = chunk->header.next) {
    chunk->decommitFreeArenas();
  }
}

}  // namespace js::gc
