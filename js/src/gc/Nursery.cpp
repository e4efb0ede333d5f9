/*
 * Hands out young cells and small buffers by bumping a pointer through a few chunks, and empties
 * those chunks in minor collections that copy reachable cells to the tenured heap.
 * AllocateNurseryOrTenuredCell tries the bump pointer, may collect when that fails, and falls back
 * to a tenured cell. A collection traces the roots through a PromotionTracer, copies to a fixed
 * point, sweeps, and resets the same chunks. Forwarding words in the old cells link these steps,
 * so whatever reads them must run before the space is poisoned. The collection's figures then set
 * the next capacity and the sites to allocate tenured.
 */
#include "js/src/gc/Nursery.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "js/src/gc/BufferAllocator.h"
#include "js/src/gc/GCReports.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Memory.h"
#include "js/src/gc/ObjectModelHooks.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/SliceBudget.h"
#include "js/src/gc/Sweeping.h"
#include "js/src/vm/EngineLogging.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "platform/hlvglue/Assertions.h"

namespace js::gc {

namespace {

#ifndef NDEBUG
// Debug builds count eligible object allocations here. A period of 3 forces a minor collection on
// the third, sixth and ninth; 0 turns the forcing off.
uint32_t sMinorStressPeriod = 0;
uint32_t sMinorStressCount = 0;
#endif

// Freed nursery memory reads this byte, so a cell used after its collection shows itself.
constexpr uint8_t kSweptNurseryPoison = 0x2B;

uintptr_t ChunkStart(const Chunk* aChunk) { return reinterpret_cast<uintptr_t>(aChunk); }

template <JS::TraceKind Kind>
bool PromoteEdge(Tracer* aTrc, Cell** aThingp, const char*) {
  // The downcast holds because this handler table is installed by the PromotionTracer constructor.
  // Edges to cells outside the collected space are left as they are, and the result is true in
  // every case because promotion drops no edge.
  auto* trc = static_cast<PromotionTracer*>(aTrc);
  Cell* cell = *aThingp;
  if (IsInsideNursery(cell) && trc->nursery->inCollectedSpace(cell)) {
    *aThingp = trc->promote(cell);
  }
  return true;
}

// The address of this table also serves as the type tag that IsPromotionTracer compares, so a
// second table with the same handlers would not be recognised.
constexpr TracerHandlers kPromotionHandlers = {
    PromoteEdge<JS::TraceKind::BaseShape>,    PromoteEdge<JS::TraceKind::JitCode>,
    PromoteEdge<JS::TraceKind::Scope>,        PromoteEdge<JS::TraceKind::Object>,
    PromoteEdge<JS::TraceKind::Script>,       PromoteEdge<JS::TraceKind::Shape>,
    PromoteEdge<JS::TraceKind::String>,       PromoteEdge<JS::TraceKind::Symbol>,
    PromoteEdge<JS::TraceKind::BigInt>,       PromoteEdge<JS::TraceKind::RegExpShared>,
    PromoteEdge<JS::TraceKind::GetterSetter>, PromoteEdge<JS::TraceKind::PropMap>,
};

// The old cell's second word links the promoted cells whose copies are still to be traced.
Cell*& FixupLink(Cell* aOld) { return reinterpret_cast<Cell**>(aOld)[1]; }

// Weak edges after a minor collection: a collected cell lives on as its copy or is dead;
// tenured cells are not collected here.
bool SweepEdgeAfterMinorCollection(Tracer*, Cell** aThingp, const char*) {
  Cell* cell = *aThingp;
  // The chunk header's kind tells collected cells from others, so this works between the two
  // swapSpaces calls of a collection, while the evacuated chunks are still marked as from-space.
  if (!cell || !IsInsideNursery(cell) ||
      NurseryChunkHeaderOf(cell)->kind != kNurseryFromSpaceKind) {
    return true;
  }
  // No forwarding word after the fixed point means nothing reached the cell. False tells the
  // caller to drop the edge.
  if (!IsNurseryForwarded(cell)) return false;
  *aThingp = NurseryForwarded(cell);
  return true;
}

constexpr TracerHandlers kMinorSweepHandlers = {
    SweepEdgeAfterMinorCollection, SweepEdgeAfterMinorCollection, SweepEdgeAfterMinorCollection,
    SweepEdgeAfterMinorCollection, SweepEdgeAfterMinorCollection, SweepEdgeAfterMinorCollection,
    SweepEdgeAfterMinorCollection, SweepEdgeAfterMinorCollection, SweepEdgeAfterMinorCollection,
    SweepEdgeAfterMinorCollection, SweepEdgeAfterMinorCollection, SweepEdgeAfterMinorCollection,
};

}  // namespace

// ---- Promotion -----------------------------------------------------------------------------------

bool IsPromotionTracer(const Tracer* aTrc) { return aTrc->handlers == &kPromotionHandlers; }

PromotionTracer::PromotionTracer(JSRuntime* aRuntime, Nursery* aNursery)
    : Tracer(&kPromotionHandlers, aRuntime, TracerKind::Moving), nursery(aNursery) {}

// Moves one collected cell to the tenured heap and returns its copy; a later edge to the same cell
// gets that same copy from the forwarding word. The order matters: contents, object buffers and
// unique id are taken from the old cell first, because the last steps overwrite its first two
// words with the forwarding address and the fixup link.
Cell* PromotionTracer::promote(Cell* aCell) {
  if (IsNurseryForwarded(aCell)) return NurseryForwarded(aCell);
  AllocSite* site = NurseryCellSite(aCell);
  JS::TraceKind kind = NurseryCellTraceKind(aCell);
  AllocKind tenureKind;
  switch (kind) {
    case JS::TraceKind::Object:
      // The object model picks the tenured size class, since it depends on the object itself and
      // not just on its trace kind.
      tenureKind = GetObjectModelHooks().tenureKind(reinterpret_cast<JSObject*>(aCell));
      break;
    case JS::TraceKind::GetterSetter:
      tenureKind = AllocKind::GetterSetter;
      break;
    default:
      // Strings and BigInts are refused by the zones' nursery flags until they can be promoted.
      HLV_CRASH("nursery cell of a kind that cannot be promoted");
  }
  if (size_t(tenureKind) >= kAllocKindCount) HLV_CRASH("nursery object without a tenure kind");
  ZoneHeap* zone = site->zone->gcHeap;
  // The nursery header word holds a site and a trace kind but no size, so the number of bytes to
  // copy comes from the tenured kind.
  size_t size = ThingSize(tenureKind);
  Cell* copy = AllocateTenuredCellDuringGC(zone, tenureKind);
  memcpy(static_cast<void*>(copy), static_cast<const void*>(aCell), size);
  if (kind == JS::TraceKind::Object) {
    // The hook sees both cells while the old one is still whole, and the bytes it reports for
    // moved buffers count towards the promoted total.
    promotedBytes += GetObjectModelHooks().objectMoved(reinterpret_cast<JSObject*>(copy),
                                                       reinterpret_cast<JSObject*>(aCell));
  }
  // A copy made while its zone is marked is live for that collection.
  if (zone->isGCMarking()) (void)MarkIfUnmarked(copy, MarkColor::Black);
  uint64_t id;
  // The id has to move now, as sweepUniqueIds later removes every id still attached to a collected
  // cell. Testing for an empty table first spares most promotions the lookup in zones that use no
  // ids.
  if (!zone->uniqueIds.Empty() && LookupCellUniqueId(aCell, &id)) TransferCellUniqueId(aCell, copy);
  // Together with nurseryAllocCount this gives the survival rate that AllocSite::evaluate works
  // out after the collection.
  ++site->nurseryPromotedCount;
  promotedBytes += size;
  ++promotedCells;
  *reinterpret_cast<uintptr_t*>(aCell) = copy->address() | 1;
  // Pushes the old cell on a stack threaded through the dead cells themselves, so the worklist
  // needs no memory of its own and cannot fail to grow. A nursery cell must therefore be at least
  // two words long.
  FixupLink(aCell) = mFixupHead;
  mFixupHead = aCell;
  return copy;
}

void PromotionTracer::traceCellEdge(Cell** aEdge) {
  Cell* cell = *aEdge;
  if (IsInsideNursery(cell) && nursery->inCollectedSpace(cell)) *aEdge = promote(cell);
}

void PromotionTracer::traceValueEdge(JS::Value* aEdge) {
  (void)TraceValueEdgeChecked(this, aEdge, "store buffer value");  // promotion keeps every edge
}

// Traces the copies until no untraced one is left. If a root holds A, A holds B and B holds C, the
// list starts with A; tracing A's copy promotes and pushes B, and tracing B's pushes C. It ends
// because promote pushes a cell just once, when it is first copied.
void PromotionTracer::collectToFixedPoint() {
  while (Cell* old = mFixupHead) {
    // The head is popped before tracing, because tracing the copy pushes newly promoted cells onto
    // the same list.
    mFixupHead = FixupLink(old);
    Cell* copy = NurseryForwarded(old);
    // Every cell traced here was promoted: its young buffers now belong to a tenured cell.
    staysInNursery = 0;
    TraceCellChildren(this, JS::GCCellPtr(copy));
    staysInNursery = -1;
  }
}

// ---- The nursery ---------------------------------------------------------------------------------

bool IsBufferInsideNursery(const Cell* aOwner, const void* aBuffer) {
  // A tenured owner is answered without a search. For a young owner the runtime is read from its
  // chunk header, and a buffer that came from malloc gives false, since it lies in none of the
  // nursery's chunks.
  if (!IsInsideNursery(aOwner)) return false;
  JSRuntime* runtime = NurseryChunkHeaderOf(aOwner)->runtime;
  return runtime->gc->nursery->isInside(aBuffer);
}

Nursery::Nursery(GCRuntime* aGC) : gc(aGC), storeBuffer(new (std::nothrow) StoreBuffer(aGC)) {
  if (!storeBuffer) CrashOnUnhandlableOOM("Nursery::Nursery");
  // An unset or empty variable keeps the default. Otherwise the first character decides: "1"
  // switches the kind on and anything else switches it off.
  if (const char* value = getenv("HLV_NURSERY_STRINGS"); value && *value) {
    canAllocateStrings = value[0] == '1';
  }
  if (const char* value = getenv("HLV_NURSERY_BIGINTS"); value && *value) {
    canAllocateBigInts = value[0] == '1';
  }
  readReportEnvironment();
}

namespace {
constexpr char kPretenureHelp[] =
    "JS_GC_REPORT_PRETENURE=FILTER\n\tAfter a minor GC, report information about pretenuring, "
    "including\n\tallocation sites which match the filter specification. This is comma\n"
    "\tseparated list of one or more elements which can include:\n"
    "\t\tinteger N:    report sites with at least N allocations\n"
    "\t\t'normal':     report normal sites used for pretenuring\n"
    "\t\t'unknown':    report catch-all sites for allocations without a\n"
    "\t\t              specific site associated with them\n"
    "\t\t'optimized':  report catch-all sites for allocations from\n"
    "\t\t              optimized JIT code\n"
    "\t\t'missing':    report automatically generated missing sites\n"
    "\t\t'object':     report sites associated with JS objects\n"
    "\t\t'string':     report sites associated with JS strings\n"
    "\t\t'bigint':     report sites associated with JS big ints\n"
    "\t\t'longlived':  report sites in the LongLived state (ignored for\n"
    "\t\t              catch-all sites)\n"
    "\t\t'shortlived': report sites in the ShortLived state (ignored for\n"
    "\t\t              catch-all sites)\n"
    "\tFilters of the same kind are combined with OR and of different kinds\n"
    "\twith AND. Prefixes of the keywords above are accepted.\n";

[[noreturn]] void ExitWithUsage(const char* aUsage, const char* aName, const char* aHelpText) {
  if (aUsage) fprintf(stderr, aUsage, aName);
  fputs(aHelpText, stderr);
  exit(0);
}
}  // namespace

// Parses N or N,main or N,all. "16,all" gives a threshold of 16 and reports for all threads; "16"
// alone covers the main one. An unset variable leaves reporting off, while "help", an empty value
// or a malformed one prints the usage and ends the process. The enabling outputs are written once
// the whole text has been accepted.
void ParseProfileEnvironment(const char* aName, const char* aHelpText, bool* aEnabled,
                             bool* aAllThreads, uint64_t* aThresholdMs) {
  *aEnabled = false;
  *aAllThreads = false;
  *aThresholdMs = 0;
  const char* value = getenv(aName);
  if (!value) return;
  constexpr const char* kUsage = "%s=N[,(main|all)]\n";
  if (strcmp(value, "help") == 0) ExitWithUsage(kUsage, aName, aHelpText);
  const char* comma = strchr(value, ',');
  size_t firstLength = comma ? size_t(comma - value) : strlen(value);
  if (firstLength == 0) ExitWithUsage(kUsage, aName, aHelpText);
  uint64_t threshold = 0;
  for (size_t i = 0; i < firstLength; ++i) {
    if (value[i] < '0' || value[i] > '9') ExitWithUsage(kUsage, aName, aHelpText);
    threshold = threshold * 10 + uint64_t(value[i] - '0');
  }
  if (comma) {
    const char* second = comma + 1;
    if (strcmp(second, "all") == 0) {
      *aAllThreads = true;
    } else if (strcmp(second, "main") != 0) {
      // Also a third part: "main,x" and "all,x" are neither.
      ExitWithUsage(kUsage, aName, aHelpText);
    }
  }
  *aEnabled = true;
  *aThresholdMs = threshold;
}

void Nursery::readReportEnvironment() {
  ParseProfileEnvironment("JS_GC_PROFILE_NURSERY",
                          "Report minor GCs taking at least N microseconds.\n", &profileEnabled,
                          &profileAllThreads, &profileThresholdMs);
  if (const char* value = getenv("JS_GC_REPORT_STATS")) {
    if (strcmp(value, "help") == 0) {
      ExitWithUsage(nullptr, nullptr,
                    "JS_GC_REPORT_STATS=1\n\tAfter a minor GC, report how many strings were "
                    "deduplicated.\n");
    }
    // Text that does not start with a number converts to 0 and so leaves the report off.
    reportDedupStats = strtol(value, nullptr, 10) != 0;
  }
  if (const char* value = getenv("JS_GC_REPORT_PRETENURE")) {
    if (strcmp(value, "help") == 0 || !pretenureReportFilter.parse(value)) {
      ExitWithUsage(nullptr, nullptr, kPretenureHelp);
    }
  }
}

// The store buffer is deleted last because disable still calls into it.
Nursery::~Nursery() {
  printProfileTotals();
  disable();
  delete storeBuffer;
}

// Code holding a bare cell pointer finds the runtime, the store buffer and the space's role
// through this header at the start of the chunk. The index is stored in one byte, so chunk
// positions have to stay below 256.
void Nursery::writeChunkHeader(Chunk* aChunk, uint8_t aKind, size_t aIndex) {
  NurseryChunkHeader* header = NurseryChunkHeaderOf(aChunk);
  header->storeBuffer = storeBuffer;
  header->runtime = gc->rt;
  header->kind = aKind;
  header->index = uint8_t(aIndex);
}

// Points the bump allocator at the first byte after the chunk's header. The limit is measured from
// the chunk start, so a capacity smaller than a chunk includes the header: with 256 KiB, the cells
// get 256 KiB less kNurseryChunkHeaderBytes.
void Nursery::setCurrentChunk(size_t aIndex) {
  Chunk* chunk = toSpace().chunks[aIndex];
  toSpace().currentChunk = aIndex;
  toSpace().position = ChunkStart(chunk) + kNurseryChunkHeaderBytes;
  toSpace().limit =
      ChunkStart(chunk) + (capacity < kNurseryChunkUsableEnd ? capacity : kNurseryChunkUsableEnd);
  writeChunkHeader(chunk, kNurseryToSpaceKind, aIndex);
}

bool Nursery::allocateNextChunk() {
  // Room in the list is reserved before a chunk is taken, so that the append below cannot fail and
  // leave a chunk with no owner.
  if (!toSpace().chunks.Reserve(toSpace().chunks.Length() + 1)) return false;
  Chunk* chunk;
  halvane::TimeStamp start = GCNow();
  {
    // The collector lock covers just the taking of the chunk; the header and list belong to the
    // nursery and are updated outside it.
    AutoLockGC lock(gc);
    chunk = gc->takeChunkForZone(StallAndRetry::No, lock);
  }
  chunkAllocTicks += SaturatingSubtract(GCNow(), start);
  if (!chunk) return false;
  writeChunkHeader(chunk, kNurseryToSpaceKind, toSpace().chunks.Length());
  HLV_RELEASE_ASSERT(toSpace().chunks.Append(chunk));  // reserved above
  return true;
}

// Starts at the minimum capacity with one chunk; the others are taken when allocation reaches
// them. Returns true at once if already enabled. If the first chunk cannot be had, the capacity
// goes back to 0 and the result is false.
bool Nursery::enable() {
  if (isEnabled()) return true;
  capacity = size_t(gc->tunables.minNurseryBytes);
  toSpace().chunkLimit = capacity < 0x100002 ? 1 : capacity / kChunkSize;
  if (toSpace().chunks.Empty() && !allocateNextChunk()) {
    capacity = 0;
    toSpace().chunkLimit = 1;
    return false;
  }
  setCurrentChunk(0);
  toSpace().startChunk = 0;
  // isEmpty compares against this position, so it has to be recorded after setCurrentChunk has
  // placed the bump pointer and before anything is allocated.
  toSpace().startPosition = toSpace().position;
  mSavedPosition = 0;
  mRequestedReason = JS::GCReason::NO_REASON;
  (void)storeBuffer->enable();  // enabling cannot fail: its sets grow on first use
  gc->forEachZone([&](ZoneHeap* aZone) {
    if (!aZone->isAtomsZone()) updateZoneAllocFlags(aZone);
  });
  return true;
}

// Gives back all chunks and buffers of both spaces. Finalizers run first because they read objects
// inside the chunks, then the chunks are recycled, then leftover malloc buffers are freed. The
// zones' switches are recomputed last, when the capacity is already 0, so that they turn off.
void Nursery::disable() {
  if (!isEnabled() && toSpace().chunks.Empty()) return;
  // The caller emptied the nursery; whatever is listed still is a dead object's.
  sweepObjectsWithBuffers(toSpace());
  sweepObjectsWithBuffers(fromSpace());
  {
    AutoLockGC lock(gc);
    for (Space* space : {&toSpace(), &fromSpace()}) {
      for (Chunk* chunk : space->chunks) {
        // Back to an empty tenured chunk: the swept cells' poison goes too.
        UnpoisonRange(chunk, kChunkSize);
        chunk->init(gc, /* aAllMemoryCommitted = */ true);
        gc->recycleChunk(chunk, lock);
      }
      space->chunks.Clear();
    }
  }
  for (Space* space : {&toSpace(), &fromSpace()}) {
    for (EngineHashSet<void*>::ModIterator it(space->mallocedBuffers); !it.Done(); it.Next()) {
      js_free(it.Get().key);
    }
    space->mallocedBuffers.Clear();
    space->mallocedBufferBytes = 0;
    space->position = space->limit = space->startPosition = 0;
    space->currentChunk = space->startChunk = 0;
    space->chunkLimit = 1;
  }
  capacity = 0;
  storeBuffer->disable();
  gc->forEachZone([&](ZoneHeap* aZone) {
    if (!aZone->isAtomsZone()) updateZoneAllocFlags(aZone);
  });
}

// Compares the bump pointer with where the cycle began. The answer is wrong while a collection
// request is pending, since requestCollection moves the pointer; collect restores it before
// asking.
bool Nursery::isEmpty() const {
  return !isEnabled() || (toSpace().currentChunk == toSpace().startChunk &&
                          toSpace().position == toSpace().startPosition);
}

void Nursery::updateZoneAllocFlags(ZoneHeap* aZone) {
  bool enabled = isEnabled();
  // The four switches are objects, strings, BigInts and getter-setters. Strings and BigInts need
  // their own setting as well as an enabled nursery.
  aZone->setNurserySwitches(enabled, enabled && canAllocateStrings, enabled && canAllocateBigInts,
                            enabled);
}

bool Nursery::isInside(const void* aAddress) const {
  uintptr_t address = reinterpret_cast<uintptr_t>(aAddress);
  for (const Space* space : {&toSpace(), &fromSpace()}) {
    for (Chunk* chunk : space->chunks) {
      // One unsigned comparison tests both ends of the chunk: an address below the start wraps
      // round to a huge difference and fails, just like one past the end.
      if (address - ChunkStart(chunk) < kChunkSize) return true;
    }
  }
  return false;
}

// Chunks are added lazily up to chunkLimit. With a limit of 4 and one chunk held, leaving chunk 0
// takes a second chunk from the collector; chunks kept from earlier cycles are reused without
// asking. False means the limit is reached or no chunk was available.
bool Nursery::moveToNextChunk() {
  size_t next = toSpace().currentChunk + 1;
  if (next >= toSpace().chunkLimit) return false;
  if (next == toSpace().chunks.Length() && !allocateNextChunk()) return false;
  setCurrentChunk(next);
  return true;
}

JS::GCReason Nursery::handleAllocationFailure() {
  // A pending request must be answered before trying the next chunk. Moving on would reset the
  // bump pointer that requestCollection pushed to the end, and allocation would carry on as if
  // nothing had been asked.
  if (mRequestedReason != JS::GCReason::NO_REASON) return mRequestedReason;
  return moveToNextChunk() ? JS::GCReason::NO_REASON : JS::GCReason::OUT_OF_NURSERY;
}

// Returns null when the nursery is full or a collection is requested, and does not collect by
// itself. The pointer advances by exactly aSize, so callers have to pass sizes that keep the next
// allocation aligned. The unused tail of a chunk is given up when moving on.
void* Nursery::allocate(size_t aSize) {
  if (toSpace().position + aSize > toSpace().limit) {
    if (handleAllocationFailure() != JS::GCReason::NO_REASON) return nullptr;
    // A fresh chunk can still be too small for the request, so the size is checked again.
    if (toSpace().position + aSize > toSpace().limit) return nullptr;
  }
  void* memory = reinterpret_cast<void*>(toSpace().position);
  toSpace().position += aSize;
  UnpoisonRange(memory, aSize);
  return memory;
}

// Places a header word before the cell, holding the site pointer with the trace kind in its low
// bits; this relies on sites being aligned enough to leave those bits clear. promote reads both
// back from it. Null means the caller must collect or allocate elsewhere.
Cell* Nursery::tryAllocateCell(AllocSite* aSite, size_t aSize, JS::TraceKind aKind) {
  void* memory = allocate(aSize + kNurseryCellHeaderBytes);
  if (!memory) return nullptr;
  *static_cast<uintptr_t*>(memory) = reinterpret_cast<uintptr_t>(aSite) | uintptr_t(aKind);
  ++cellsAllocated;
  // A site joins the pretenuring list at the moment its count reaches the threshold. Sites below
  // it cost no list work, and their counts carry over to the next cycle, because
  // runPretenuringPass visits listed sites only.
  if (++aSite->nurseryAllocCount == kSiteListThreshold && !aSite->listed) {
    aSite->listed = true;
    aSite->nextNurseryAllocated = allocatedSites;
    allocatedSites = aSite;
  }
  return reinterpret_cast<Cell*>(static_cast<char*>(memory) + kNurseryCellHeaderBytes);
}

// A tenured owner gets plain malloc memory that the nursery does not track. For a young owner the
// size is rounded up to 8 bytes, for example 13 to 16, and small buffers come from the nursery
// itself. Large ones, or small ones that do not fit, come from malloc and are registered so that
// they are freed if the owner dies.
void* Nursery::allocateBuffer(Cell* aOwner, size_t aSize) {
  if (!IsInsideNursery(aOwner)) return js_malloc(aSize);
  size_t rounded = (aSize + 7) & ~size_t(7);
  if (rounded <= kMaxNurseryBufferBytes) {
    if (void* buffer = allocate(rounded)) return buffer;
  }
  void* buffer = js_malloc(rounded);
  if (!buffer) return nullptr;
  // An untracked buffer would outlive a dead young owner, so a failed registration frees it and
  // reports failure.
  if (!registerMallocedBuffer(buffer, rounded)) {
    js_free(buffer);
    return nullptr;
  }
  return buffer;
}

bool Nursery::registerMallocedBuffer(void* aBuffer, size_t aSize) {
  if (!toSpace().mallocedBuffers.Put(aBuffer)) return false;
  toSpace().mallocedBufferBytes += aSize;
  // Small cells can hold a lot of malloc memory without filling the nursery. With a capacity of
  // 256 KiB, passing 2 MiB of such buffers asks for a collection. It is only requested here, and
  // runs from a later allocation that is allowed to collect.
  if (toSpace().mallocedBufferBytes > 8 * capacity) {
    requestCollection(JS::GCReason::NURSERY_MALLOC_BUFFERS);
  }
  return true;
}

bool Nursery::registerObjectWithBuffers(Cell* aObject) {
  return toSpace().objectsWithBuffers.Append(aObject);
}

bool Nursery::registerWeakMapWithNurseryEntries(WeakMapBase* aMap) {
  // The flag keeps a map from being listed twice. It is set after the append has succeeded, so a
  // failure leaves the map unlisted and the call can be repeated.
  if (aMap->hasNurseryEntries) return true;
  if (!weakMapsWithNurseryEntries.Append(aMap)) return false;
  aMap->hasNurseryEntries = true;
  return true;
}

namespace {
// Removes aItem from an unordered list (the last entry takes its place).
template <typename T>
void RemoveFromList(EngineVector<T*, 0>& aList, T* aItem) {
  for (size_t i = 0; i < aList.Length(); ++i) {
    if (aList[i] == aItem) {
      aList[i] = aList[aList.Length() - 1];
      aList.ShrinkTo(aList.Length() - 1);
      return;
    }
  }
}
}  // namespace

// A map that goes away while listed has to be taken out first, because traceRoots follows every
// pointer in the list.
void Nursery::unregisterWeakMap(WeakMapBase* aMap) {
  if (!aMap->hasNurseryEntries) return;
  RemoveFromList(weakMapsWithNurseryEntries, aMap);
  aMap->hasNurseryEntries = false;
}

bool Nursery::registerWeakTableWithNurseryEntries(NurseryWeakTable* aTable) {
  if (aTable->listedInNursery) return true;
  if (!weakTablesWithNurseryEntries.Append(aTable)) return false;
  aTable->listedInNursery = true;
  return true;
}

void Nursery::unregisterWeakTable(NurseryWeakTable* aTable) {
  if (!aTable->listedInNursery) return;
  RemoveFromList(weakTablesWithNurseryEntries, aTable);
  aTable->listedInNursery = false;
}

void Nursery::requestCollection(JS::GCReason aReason) {
  // Requests made during a minor collection are dropped, as the nursery is being emptied anyway.
  // Of several requests before a collection the first reason is kept; a second pass would also
  // overwrite mSavedPosition with the pushed-out pointer and lose the real one.
  if (gc->heapState == JS::HeapState::MinorCollecting) return;
  if (mRequestedReason != JS::GCReason::NO_REASON || !isEnabled()) return;
  mSavedPosition = toSpace().position;
  // Every bump allocation now fails and takes the slow path, which collects.
  toSpace().position = ChunkStart(toSpace().chunks[toSpace().currentChunk]) + kChunkSize;
  mRequestedReason = aReason;
}

// Exchanges the roles of the two spaces without moving any chunk. Each chunk header is rewritten
// too, because code that starts from a cell reads the role there. runCollection calls this once,
// and clearSpaceAfterCollection calls it again to undo it.
void Nursery::swapSpaces() {
  mToIndex = 1 - mToIndex;
  toSpace().kind = kNurseryToSpaceKind;
  fromSpace().kind = kNurseryFromSpaceKind;
  for (size_t i = 0; i < toSpace().chunks.Length(); ++i) {
    NurseryChunkHeaderOf(toSpace().chunks[i])->kind = kNurseryToSpaceKind;
  }
  for (size_t i = 0; i < fromSpace().chunks.Length(); ++i) {
    NurseryChunkHeaderOf(fromSpace().chunks[i])->kind = kNurseryFromSpaceKind;
  }
}

void Nursery::startPhase(MinorPhase aPhase) { phaseStart[size_t(aPhase)] = GCNow(); }

void Nursery::endPhase(MinorPhase aPhase) {
  size_t p = size_t(aPhase);
  phaseTime[p] = SaturatingSubtract(GCNow(), phaseStart[p]);
  phaseTotal[p] += phaseTime[p];
}

size_t Nursery::committedBytes() const {
  size_t chunks = toSpace().chunks.Length() * kChunkSize;
  // A nursery smaller than one chunk still holds a whole chunk, but just the part within the
  // capacity is counted.
  return chunks < capacity ? chunks : capacity;
}

// Runs one minor collection and then resizes the nursery, even when it was empty. A disabled
// nursery gets no further than clearing the store buffer.
void Nursery::collect(JS::GCOptions aOptions, JS::GCReason aReason) {
  JS_LOG(GC, Info, "minor GC for reason %s", JS::GCReasonName(aReason));
  // The real bump pointer has to be back before isEmpty, the used-byte count and the poisoning
  // look at it, since a request left it at the end of the chunk.
  if (mRequestedReason != JS::GCReason::NO_REASON) {
    toSpace().position = mSavedPosition;
    mSavedPosition = 0;
    mRequestedReason = JS::GCReason::NO_REASON;
  }
  // With no young cells there is nothing for remembered edges to point to, so they are dropped
  // untraced. Otherwise traceRoots uses them first and clears them itself.
  if (!isEnabled() || isEmpty()) storeBuffer->clear();
  if (!isEnabled()) return;

  uint64_t tenuredAllocated = 0;
  gc->forEachZone([&](ZoneHeap* aZone) {
    tenuredAllocated += aZone->tenuredAllocCount;
    aZone->tenuredAllocCount = 0;
  });
  gc->stats.tenuredCellsAllocated = tenuredAllocated;

  collectionStart = GCNow();
  gc->stats.count(StatisticsCount::MinorGCs);
  // The time since the last minor collection ended.
  if (!lastCollectionEnd.IsNull()) {
    int64_t since = SaturatingSubtract(collectionStart, lastCollectionEnd);
    gc->rt->addTelemetry(44, MetricSample::Duration(since < 0 ? 0 : since));
  }
  JS::HeapState previousState = gc->heapState;
  // This state makes requestCollection ignore requests and keeps AllocateNurseryOrTenuredCell away
  // from the nursery. The previous state is restored at the end instead of Idle, so a caller that
  // was already in another state gets it back.
  gc->heapState = JS::HeapState::MinorCollecting;
  for (int64_t& time : phaseTime) time = 0;
  startPhase(MinorPhase::Total);
  collectionStart = phaseStart[size_t(MinorPhase::Total)];
  lastCollection = LastCollection{};
  // Free space is the rest of the current chunk plus the chunks not yet entered. With a limit of 4
  // chunks, current chunk 1 and a quarter of it free, that is 0.25 + 2 = 2.25 chunks, so 1.75
  // count as used.
  size_t freeBytes = (toSpace().limit - toSpace().position) +
                     (toSpace().chunkLimit - toSpace().currentChunk - 1) * kChunkSize;
  lastCollection.usedBytes = capacity > freeBytes ? capacity - freeBytes : 0;
  lastCollection.capacity = capacity;
  lastCollection.committed = committedBytes();
  lastCollection.nurseryCellsAllocated = cellsAllocated;
  cellsAllocated = 0;
  if (!isEmpty()) {
    MaybePrintBufferStats(gc, /* aAfterMajorGC = */ false);
    gc->forEachZone([&](ZoneHeap* aZone) {
      MaybeBufferLock lock(&gc->largeBuffers);
      aZone->bufferHeap.beginNurseryCollection(lock);
    });
    PromotionTracer trc(gc->rt, this);
    runCollection(trc);
    // Buffers of the dead young cells are freed on a helper thread.
    BufferHeap* sweepQueue = nullptr;
    // Links the zones that have something to sweep into a chain through sweepQueueNext. This waits
    // until runCollection is done, when the surviving owners are known.
    gc->forEachZone([&](ZoneHeap* aZone) {
      if (!aZone->bufferHeap.prepareNurserySweep()) return;
      aZone->bufferHeap.sweepQueueNext = sweepQueue;
      sweepQueue = &aZone->bufferHeap;
    });
    StartBufferSweep(gc, BufferSweepKind::Minor, sweepQueue, /* aDecommit = */ false);
    lastCollection.reason = aReason;
    // Header words are added for the promoted cells because usedBytes includes them too; otherwise
    // the promotion rate would come out too low.
    lastCollection.tenuredBytes = trc.promotedBytes + kNurseryCellHeaderBytes * trc.promotedCells;
    lastCollection.tenuredCells = trc.promotedCells;
  }
  // Must run after lastCollection is filled in and before lastCollectionEnd is updated, since the
  // sizing measures the time since the previous collection ended.
  resizeAfterCollection(aOptions, aReason);
  double promotionRate = 0.0;
  if (lastCollection.usedBytes) {
    promotionRate = double(lastCollection.tenuredBytes) / double(lastCollection.usedBytes);
  }
  startPhase(MinorPhase::Pretenure);
  lastPretenuredCount = runPretenuringPass();
  endPhase(MinorPhase::Pretenure);
  endPhase(MinorPhase::Total);
  lastCollectionEnd = GCNow();
  ++collectionCount;
  ++gc->minorGCNumber;
  chunkAllocTicks = 0;
  // Runtimes that have a parent are reported only when the profile setting asked for all threads.
  if (profileEnabled && (profileAllThreads || !gc->rt->parentRuntime) &&
      TicksToMilliseconds(phaseTime[size_t(MinorPhase::Total)]) >= double(profileThresholdMs)) {
    printProfileRow(aReason, promotionRate);
  }
  gc->heapState = previousState;
}

void Nursery::traceRoots(PromotionTracer& aTrc) {
  // The store buffer's entries serve as roots for its four tracing passes. Afterwards it can be
  // cleared whole: every reachable young cell becomes tenured, so no tenured cell still points
  // into the nursery.
  storeBuffer->suspend();
  startPhase(MinorPhase::TraceWholeCells);
  storeBuffer->traceWholeCells(&aTrc);
  endPhase(MinorPhase::TraceWholeCells);
  startPhase(MinorPhase::TraceValues);
  storeBuffer->traceValues(&aTrc);
  endPhase(MinorPhase::TraceValues);
  startPhase(MinorPhase::TraceCells);
  storeBuffer->traceCells(&aTrc);
  endPhase(MinorPhase::TraceCells);
  startPhase(MinorPhase::TraceSlots);
  storeBuffer->traceSlots(&aTrc);
  endPhase(MinorPhase::TraceSlots);
  storeBuffer->resume();
  storeBuffer->clear();
  startPhase(MinorPhase::MarkRuntime);
  TraceRuntimeRoots(&aTrc, gc->rt);
  // The embedding's gray roots hold cells as strongly as its black ones here: nothing is freed
  // by colour in a minor collection, and a gray root into the nursery must follow its cell.
  RootLists& roots = RuntimeRoots(gc->rt);
  if (roots.grayTracer) {
    SliceBudget unlimited = SliceBudget::Unlimited();
    (void)roots.grayTracer(&aTrc, unlimited, roots.grayTracerData);  // unlimited: always done
  }
  endPhase(MinorPhase::MarkRuntime);
  startPhase(MinorPhase::TraceWeakMaps);
  for (WeakMapBase* map : weakMapsWithNurseryEntries) {
    map->ops->traceNurseryEntries(&aTrc, map);
    // Clearing the flag along with the list lets a map register again when it next gains a nursery
    // entry.
    map->hasNurseryEntries = false;
  }
  weakMapsWithNurseryEntries.Clear();
  endPhase(MinorPhase::TraceWeakMaps);
}

void Nursery::runCollection(PromotionTracer& aTrc) {
  // The chunks being evacuated become the from-space (kind 4) for the collection.
  swapSpaces();
  // Roots promote the first cells, and the fixed point then promotes all that those reach. From
  // there on, a collected cell without a forwarding word is dead, which is what the sweeping steps
  // rely on; running one earlier would treat live cells as dead.
  traceRoots(aTrc);
  startPhase(MinorPhase::CollectToObjFP);
  aTrc.collectToFixedPoint();
  endPhase(MinorPhase::CollectToObjFP);
  startPhase(MinorPhase::Sweep);
  sweepUniqueIds();
  sweepWeakTables();
  sweepEmbeddingWeakPointers();
  sweepObjectsWithBuffers(fromSpace());
  endPhase(MinorPhase::Sweep);
  startPhase(MinorPhase::FreeMallocedBuffers);
  sweepMallocedBuffers(fromSpace());
  endPhase(MinorPhase::FreeMallocedBuffers);
  startPhase(MinorPhase::ClearNursery);
  // Comes after every reader of the old cells, and before the reset, which moves the position that
  // marks the end of the used range.
  poisonCollectedSpace();
  clearSpaceAfterCollection();
  endPhase(MinorPhase::ClearNursery);
}

void Nursery::sweepUniqueIds() {
  // Promoted cells took their ids along; the ids left on collected cells belong to dead ones.
  gc->forEachZone([&](ZoneHeap* aZone) {
    if (aZone->uniqueIds.Empty()) return;
    for (EngineHashMap<Cell*, uint64_t>::ModIterator it(aZone->uniqueIds); !it.Done(); it.Next()) {
      Cell* cell = it.Get().key;
      if (IsInsideNursery(cell) && inCollectedSpace(cell)) it.RemoveCurrent();
    }
  });
}

void Nursery::sweepWeakTables() {
  // Every nursery cell was collected, so no table keeps a nursery entry afterwards.
  for (NurseryWeakTable* table : weakTablesWithNurseryEntries) {
    table->sweepAfterMinorCollection(this);
    table->listedInNursery = false;
  }
  weakTablesWithNurseryEntries.Clear();
}

void Nursery::sweepEmbeddingWeakPointers() {
  // The embedding's weak pointers are plain addresses the store buffer never sees, so they are
  // brought up to date here as well as when a major collection sweeps.
  if (gc->zoneWeakPointerHooks.Empty()) return;
  Tracer trc(&kMinorSweepHandlers, gc->rt, TracerKind::Sweeping);
  gc->hookLock.lock();
  gc->runZoneWeakPointerHooks(&trc);
  gc->hookLock.unlock();
}

void Nursery::sweepMallocedBuffers(Space& aCollected) {
  // Whatever is still in the set is freed, so a buffer that passed to a promoted owner must have
  // been taken out of it during promotion.
  for (EngineHashSet<void*>::ModIterator it(aCollected.mallocedBuffers); !it.Done(); it.Next()) {
    js_free(it.Get().key);
  }
  aCollected.mallocedBuffers.Clear();
  aCollected.mallocedBufferBytes = 0;
}

void Nursery::sweepObjectsWithBuffers(Space& aCollected) {
  // Dead objects are still intact here (the space is poisoned afterwards); forwarded ones handed
  // their buffers to their copies.
  const CellSweepingHooks& hooks = GetCellSweepingHooks();
  for (Cell* cell : aCollected.objectsWithBuffers) {
    if (!IsNurseryForwarded(cell) && hooks.finalizeObject) {
      hooks.finalizeObject(reinterpret_cast<JSObject*>(cell));
    }
  }
  aCollected.objectsWithBuffers.Clear();
}

void Nursery::poisonCollectedSpace() {
  // Covers what this cycle used: chunks before the current one up to their usable end, the current
  // one up to the bump pointer. Later chunks were not entered and are left alone.
  for (size_t i = 0; i <= fromSpace().currentChunk && i < fromSpace().chunks.Length(); ++i) {
    uintptr_t start = ChunkStart(fromSpace().chunks[i]) + kNurseryChunkHeaderBytes;
    uintptr_t end = i == fromSpace().currentChunk ? fromSpace().position
                                                : ChunkStart(fromSpace().chunks[i]) +
                                                      (capacity < kNurseryChunkUsableEnd
                                                           ? capacity
                                                           : kNurseryChunkUsableEnd);
    if (end <= start) continue;
    // The fill has to precede the AddressSanitizer poisoning, which would otherwise report this
    // very write.
    memset(reinterpret_cast<void*>(start), kSweptNurseryPoison, end - start);
    PoisonUnusedRange(reinterpret_cast<void*>(start), end - start);
  }
}

void Nursery::clearSpaceAfterCollection() {
  // The same chunks stay the to-space, now empty, from their first chunk.
  swapSpaces();
  setCurrentChunk(0);
  toSpace().startChunk = 0;
  toSpace().startPosition = toSpace().position;
}

// ---- Pretenuring --------------------------------------------------------------------------------

void AllocSite::applyPromotionRate(double aRate) {
  // After five invalidations the state is frozen, so a site cannot keep switching back and forth.
  if (invalidationCount >= 5) return;
  bool survives = aRate >= 0.9;
  // A change of mind passes through Unknown. A LongLived site rated 0.5 becomes Unknown first, and
  // needs a second low rating to become ShortLived, so one unusual cycle does not reverse it.
  switch (state) {
    case SiteState::Unknown:
      state = survives ? SiteState::LongLived : SiteState::ShortLived;
      break;
    case SiteState::LongLived:
      if (!survives) state = SiteState::Unknown;
      break;
    case SiteState::ShortLived:
      if (survives) state = SiteState::Unknown;
      break;
  }
}

// Rates a site if its count is strictly above the threshold, and resets both counts either way, so
// each rating covers fresh allocations. With a threshold of 100, 200 allocated and 190 promoted
// give 0.95, which turns Unknown into LongLived and returns 1; every other outcome returns 0.
int AllocSite::evaluate(uint32_t aAttentionThreshold) {
  int result = 0;
  if (nurseryAllocCount > aAttentionThreshold) {
    SiteState before = state;
    applyPromotionRate(double(nurseryPromotedCount) / double(nurseryAllocCount));
    if (before == SiteState::Unknown && state == SiteState::LongLived) result = 1;
  }
  nurseryAllocCount = 0;
  nurseryPromotedCount = 0;
  return result;
}

bool AllocSiteFilter::parse(const char* aText) {
  *this = AllocSiteFilter{};
  static constexpr struct {
    const char* keyword;
    uint8_t AllocSiteFilter::*mask;
    uint8_t bit;
  } kKeywords[] = {
      {"normal", &AllocSiteFilter::siteKindMask, 1},
      {"unknown", &AllocSiteFilter::siteKindMask, 2},
      {"optimized", &AllocSiteFilter::siteKindMask, 4},
      {"missing", &AllocSiteFilter::siteKindMask, 8},
      {"object", &AllocSiteFilter::traceKindMask, 1},
      {"string", &AllocSiteFilter::traceKindMask, 4},
      {"bigint", &AllocSiteFilter::traceKindMask, 2},
      {"longlived", &AllocSiteFilter::stateMask, 2},
      {"shortlived", &AllocSiteFilter::stateMask, 4},
  };
  const char* token = aText;
  while (true) {
    const char* end = strchr(token, ',');
    size_t length = end ? size_t(end - token) : strlen(token);
    bool matched = false;
    for (const auto& k : kKeywords) {
      // A token matches the first keyword it is a prefix of, so table order settles ties: "s"
      // means "string", not "shortlived". An empty token is a prefix of everything and selects
      // "normal".
      if (length <= strlen(k.keyword) && strncmp(token, k.keyword, length) == 0) {
        this->*k.mask |= k.bit;
        matched = true;
        break;
      }
    }
    if (!matched) {
      uint64_t value = 0;
      for (size_t i = 0; i < length; ++i) {
        if (token[i] < '0' || token[i] > '9') return false;
        value = value * 10 + uint64_t(token[i] - '0');
      }
      // Tokens of digits set the minimum, and the last one wins. "100,obj,str" gives a minimum of
      // 100 and a trace-kind mask of 1 | 4 = 5. Any other text makes the parse fail with the
      // filter still disabled.
      minimumCount = value;
    }
    if (!end) break;
    token = end + 1;
  }
  enabled = true;
  return true;
}

bool AllocSiteFilter::matches(const AllocSite& aSite) const {
  if (!enabled) return false;
  uint32_t most = aSite.nurseryAllocCount > aSite.nurseryPromotedCount ? aSite.nurseryAllocCount
                                                                       : aSite.nurseryPromotedCount;
  // Each test is skipped when its setting is zero, so a filter of one kind does not restrict the
  // others. Bits within a mask are alternatives, while the separate tests must all pass.
  if (minimumCount && most < minimumCount) return false;
  if (siteKindMask && !(siteKindMask & (1 << uint8_t(aSite.kind)))) return false;
  if (traceKindMask && !(traceKindMask & (1 << uint8_t(aSite.traceKind)))) return false;
  bool catchAll = aSite.kind == SiteKind::Unknown || aSite.kind == SiteKind::Optimized;
  if (!catchAll && stateMask && !(stateMask & (1 << uint8_t(aSite.state)))) return false;
  return true;
}

size_t Nursery::runPretenuringPass() {
  size_t pretenured = 0;
  // The list is detached and each link is read before it is cleared, so that a site can be listed
  // afresh in the next cycle. Only Normal sites are rated; the other kinds are unlisted with their
  // counts untouched.
  AllocSite* site = allocatedSites;
  allocatedSites = nullptr;
  while (site) {
    AllocSite* next = site->nextNurseryAllocated;
    site->nextNurseryAllocated = nullptr;
    site->listed = false;
    if (site->kind == SiteKind::Normal && site->evaluate(kSiteListThreshold) != 0) ++pretenured;
    site = next;
  }
  return pretenured;
}

// ---- Sizing --------------------------------------------------------------------------------------

size_t RoundNurseryCapacity(size_t aBytes, size_t aPageSize) {
  // Rounds to the nearest step: whole chunks from one chunk upwards, pages below that. With
  // 4096-byte pages, 10000 becomes 8192 and 10300 becomes 12288.
  size_t step = aBytes >= kChunkSize ? kChunkSize : aPageSize;
  size_t n = aBytes + step / 2;
  return n - n % step;
}

// Works out the wanted capacity from the last collection, without applying the configured minimum
// and maximum; the caller clamps it, so a result of 0 means the minimum. The current capacity must
// not be 0, as the target is divided by it. Early exits that reset the smoothing make the next
// call start without history.
size_t ComputeNurseryTargetCapacity(const NurserySizingInput& aIn, NurserySmoothing* aSmoothing) {
  if (aIn.options == JS::GCOptions::Shrink || aIn.reason == JS::GCReason::LAST_DITCH ||
      aIn.reason == JS::GCReason::MEM_PRESSURE || aIn.lowMemory) {
    *aSmoothing = NurserySmoothing{};
    return 0;
  }
  if (aIn.options == JS::GCOptions::Shutdown) {
    *aSmoothing = NurserySmoothing{};
    return aIn.capacity;
  }
  if (aIn.reason == JS::GCReason::PREPARE_FOR_PAGELOAD) {
    return RoundNurseryCapacity(aIn.maxNurseryBytes, aIn.pageSize);
  }
  // Nothing was allocated for longer than the eager timeout, so the nursery is idle and its memory
  // can go back.
  if (aSmoothing->hasTarget && aIn.usedBytes == 0 && aIn.sinceLastEndMs > aIn.eagerTimeoutMs) {
    *aSmoothing = NurserySmoothing{};
    return 0;
  }
  double dutyFactor = 0;
  if (aSmoothing->hasTarget && aIn.sinceLastEndMs > 0) {
    dutyFactor = aIn.collectorMs / aIn.sinceLastEndMs;
  }
  double promotedFraction =
      aIn.lastCapacity ? double(aIn.tenuredBytes) / double(aIn.lastCapacity) : 0.0;
  // A factor of 1 means 2% of the capacity was promoted or 1% of the time went into collecting;
  // the worse of the two decides. Promoting 3% with a duty of 0.5% gives max(1.5, 0.5) = 1.5.
  double growth = fmax(promotedFraction / 0.02, dutyFactor / 0.01);
  if (aIn.maxTimeGoalMs != 0 && aIn.loadingCount == 0 && aIn.collectorMs > 0) {
    // Caps growth so that collections stay near the time goal: a goal of 4 ms and a collection of
    // 8 ms limit it to 0.5. The cap does not apply while something is loading.
    growth = fmin(growth, aIn.maxTimeGoalMs / aIn.collectorMs);
  }
  double weight = 0.25;
  if (growth <= 0.5) {
    growth = 0.5;
    weight = 0.5;
  } else if (growth >= 2) {
    growth = 2;
    weight = 0.5;
  }
  double target = double(aIn.capacity) * growth;
  // Collections less than 200 ms apart are averaged with the earlier target. At a capacity of 4
  // MiB, growth 1.5 and a previous target of 4 MiB, the result is 0.25 * 6 + 0.75 * 4 = 4.5 MiB.
  // Growth at either bound weighs 0.5 and so acts faster.
  if (aSmoothing->hasTarget && aIn.sinceLastEndMs < 200) {
    target = weight * target + (1 - weight) * aSmoothing->target;
  }
  aSmoothing->target = target;
  aSmoothing->hasTarget = true;
  double factor = target / double(aIn.capacity);
  // Small changes are not worth a resize: 4.5 MiB against 4 MiB is a factor of 1.125 and keeps the
  // capacity. The smoothed target is stored all the same, so steady pressure adds up over several
  // collections.
  if (factor > 2.0 / 3.0 && factor < 1.5) return aIn.capacity;
  return RoundNurseryCapacity(size_t(target), aIn.pageSize);
}

void Nursery::setCapacity(size_t aCapacity) {
  // Growing only raises the chunk limit; the extra chunks are taken when allocation gets to them.
  // Shrinking returns the surplus at once, and at least one chunk is kept.
  size_t chunkCount = aCapacity < kChunkSize + 2 ? 1 : aCapacity / kChunkSize;
  // Chunks beyond the new limit go back to the pool (the to-space is empty here).
  if (toSpace().chunks.Length() > chunkCount) {
    AutoLockGC lock(gc);
    while (toSpace().chunks.Length() > chunkCount) {
      Chunk* chunk = toSpace().chunks[toSpace().chunks.Length() - 1];
      toSpace().chunks.ShrinkTo(toSpace().chunks.Length() - 1);
      UnpoisonRange(chunk, kChunkSize);
      chunk->init(gc, /* aAllMemoryCommitted = */ true);
      gc->recycleChunk(chunk, lock);
    }
  }
  capacity = aCapacity;
  toSpace().chunkLimit = chunkCount;
  // The limit of the current chunk is recomputed because a capacity below one chunk ends inside
  // it.
  uintptr_t chunk = ChunkStart(toSpace().chunks[toSpace().currentChunk]);
  toSpace().limit =
      chunk + (capacity < kNurseryChunkUsableEnd ? capacity : kNurseryChunkUsableEnd);
}

void Nursery::resizeAfterCollection(JS::GCOptions aOptions, JS::GCReason aReason) {
  halvane::TimeStamp now = GCNow();
  NurserySizingInput in;
  in.options = aOptions;
  in.reason = aReason;
  in.lowMemory = lowMemory;
  in.loadingCount = loadingCount;
  in.capacity = capacity;
  in.lastCapacity = lastCollection.capacity;
  in.usedBytes = lastCollection.usedBytes;
  in.tenuredBytes = lastCollection.tenuredBytes;
  in.collectorMs = TicksToMilliseconds(SaturatingSubtract(now, collectionStart));
  // The first collection has no predecessor, and the 0 makes the sizing leave the duty factor out.
  in.sinceLastEndMs = lastCollectionEnd.IsNull()
                          ? 0
                          : TicksToMilliseconds(SaturatingSubtract(now, lastCollectionEnd));
  in.eagerTimeoutMs = gc->tunables.nurseryEagerCollectionTimeoutMs;
  in.maxTimeGoalMs = gc->tunables.nurseryMaxTimeGoalMs;
  in.maxNurseryBytes = size_t(gc->tunables.maxNurseryBytes);
  in.pageSize = SystemPageSize();
  size_t minimum = size_t(gc->tunables.minNurseryBytes);
  size_t maximum = size_t(gc->tunables.maxNurseryBytes);
  size_t target = ComputeNurseryTargetCapacity(in, &smoothing);
  // The clamp turns a target of 0 into the configured minimum, so a shrinking collection still
  // leaves the nursery usable.
  target = target > maximum ? maximum : (target < minimum ? minimum : target);
  if (target == capacity) return;
  setCapacity(target);
  storeBuffer->updateLimits();
}

Nursery& GetNursery(GCRuntime* aGC) { return *aGC->nursery; }

// Allocates in the nursery when the kind, the site, the zone's switch and an idle heap allow it,
// and otherwise as aTenureKind in the tenured heap. An object allocation may move every young
// cell, so its callers must hold young pointers where the collector can update them.
Cell* AllocateNurseryOrTenuredCell(JSContext* aCx, AllocSite* aSite, size_t aSize,
                                   JS::TraceKind aKind, AllocKind aTenureKind) {
  GCRuntime* gc = aCx->runtime()->gc;
  Nursery* nursery = gc->nursery;
  ZoneHeap* zone = aCx->Zone()->gcHeap;
  // Kinds from 4 upwards share the value 4, which the flag < 4 test rejects before the four-entry
  // table is indexed.
  size_t flag = size_t(aKind) < 4 ? size_t(aKind) : 4;
  // The zone's switches are objects, strings, BigInts and getter-setters, in trace-kind order
  // 0, 2, 1, 3.
  static constexpr size_t kSwitchOfKind[4] = {0, 2, 1, 3};
  // Only objects and getter-setters can be promoted so far.
  bool promotable = aKind == JS::TraceKind::Object || aKind == JS::TraceKind::GetterSetter;
  // Only an object allocation may collect (and so move young objects): a requested major
  // collection and a full nursery wait for one. A getter-setter pair is made while a property of
  // an object is defined, which keeps a bare pointer to that object, so a pair that does not fit
  // is tenured instead.
  bool mayCollect = aKind == JS::TraceKind::Object && gc->heapState == JS::HeapState::Idle;
  if (mayCollect && gc->requestedMajorReason.load(std::memory_order_relaxed) !=
                        uint32_t(JS::GCReason::NO_REASON)) {
    (void)gc->gcIfRequested();  // false: the collection has to wait
  }
  // A LongLived site allocates tenured.
  if (nursery && promotable && aSite->state != SiteState::LongLived && flag < 4 &&
      zone->nurseryEnabled[kSwitchOfKind[flag]] && gc->heapState == JS::HeapState::Idle) {
#ifndef NDEBUG
    if (mayCollect && sMinorStressPeriod && ++sMinorStressCount % sMinorStressPeriod == 0) {
      nursery->collect(JS::GCOptions::Normal, JS::GCReason::DEBUG_GC);
    }
#endif
    if (Cell* cell = nursery->tryAllocateCell(aSite, aSize, aKind)) return cell;
    if (mayCollect) {
      // The reason is read before collect clears it. A nursery that is simply full records none,
      // hence the fallback to OUT_OF_NURSERY.
      JS::GCReason reason = nursery->requestedReason();
      if (reason == JS::GCReason::NO_REASON) reason = JS::GCReason::OUT_OF_NURSERY;
      nursery->collect(JS::GCOptions::Normal, reason);
      // The second attempt can fail as well, for instance when the cell does not fit in the
      // resized nursery, and the tenured heap then serves the request.
      if (Cell* cell = nursery->tryAllocateCell(aSite, aSize, aKind)) return cell;
    }
  }
  return AllocateTenuredCell(aCx, aTenureKind);
}

namespace detail {
// Restarting the count makes the forced collections fall at the same allocations after each call.
// In builds without assertions the call has no effect.
void SetMinorCollectionStressForTesting(uint32_t aPeriod) {
#ifndef NDEBUG
  sMinorStressPeriod = aPeriod;
  sMinorStressCount = 0;
#else
  (void)aPeriod;
#endif
}
}  // namespace detail

}  // namespace js::gc
