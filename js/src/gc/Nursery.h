// The nursery: the young generation. Objects (and, where the zone allows, strings, BigInts and
// getter-setter pairs) are bump-allocated through 1 MiB chunks; a minor collection copies every
// reachable cell into the tenured heap, leaves a forwarding header (new address | 1) in the old
// cell, updates every pointer found through the roots and the store buffer, and empties the
// nursery.
//
// Nursery chunks are ordinary heap chunks whose first header word is the store buffer. Their
// header: store buffer, runtime, kind (3 for the space being allocated in, 4 for the space being
// collected) and index; cells start at chunk + 24. Each cell is preceded by one header word: its
// allocation site ORed with its trace kind (0 object, 1 BigInt, 2 string, 3 getter-setter).
#ifndef JS_SRC_GC_NURSERY_H_
#define JS_SRC_GC_NURSERY_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/AllocSite.h"
#include "js/src/gc/GCReasons.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/StoreBuffer.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/JSONPrinter.h"
#include "platform/hlvglue/TimeStamp.h"

namespace js::gc {

struct WeakMapBase;

// A table outside the collector that holds nursery cells weakly (by address). After a minor
// collection it drops the cells that died and takes the new address of each promoted one
// (IsNurseryForwarded and NurseryForwarded tell them apart).
class NurseryWeakTable {
 public:
  virtual void sweepAfterMinorCollection(Nursery* aNursery) = 0;
  // On the nursery's list of tables to sweep.
  bool listedInNursery = false;

 protected:
  ~NurseryWeakTable() = default;
};

constexpr uint8_t kNurseryToSpaceKind = 3;
constexpr uint8_t kNurseryFromSpaceKind = 4;
constexpr size_t kNurseryChunkHeaderBytes = 24;
constexpr size_t kNurseryChunkUsableEnd = 0xFFFF8;
constexpr size_t kNurseryCellHeaderBytes = 8;
// Buffers of nursery cells up to this size are bump-allocated inside the nursery.
constexpr size_t kMaxNurseryBufferBytes = 1024;

struct NurseryChunkHeader {
  void* storeBuffer;
  JSRuntime* runtime;
  uint8_t kind;
  uint8_t index;
  uint8_t padding[6];
};
static_assert(sizeof(NurseryChunkHeader) == kNurseryChunkHeaderBytes, "three header words");

inline NurseryChunkHeader* NurseryChunkHeaderOf(const void* aAddress) {
  return reinterpret_cast<NurseryChunkHeader*>(reinterpret_cast<uintptr_t>(aAddress) &
                                               ~kChunkMask);
}

// The phases of a minor collection, in the order of the reports. CheckHashTables is never timed.
enum class MinorPhase : uint8_t {
  Total,
  TraceValues,
  TraceCells,
  TraceSlots,
  TraceWasmAnyRefs,
  TraceWholeCells,
  TraceGenericEntries,
  CheckHashTables,
  MarkRuntime,
  MarkDebugger,
  TraceWeakMaps,
  SweepCaches,
  CollectToObjFP,
  CollectToStrFP,
  ObjectsTenuredCallback,
  Sweep,
  UpdateJitActivations,
  FreeMallocedBuffers,
  ClearNursery,
  PurgeStringToAtomCache,
  Pretenure,
};
constexpr size_t kMinorPhaseCount = 21;
// The phases' names in the JSON report and their profile columns.
extern const char* const kMinorPhaseNames[kMinorPhaseCount];
extern const char* const kMinorPhaseColumns[kMinorPhaseCount];

// The nursery header word of a cell.
inline uintptr_t NurseryCellHeaderWord(const Cell* aCell) {
  return reinterpret_cast<const uintptr_t*>(aCell)[-1];
}
inline AllocSite* NurseryCellSite(const Cell* aCell) {
  return reinterpret_cast<AllocSite*>(NurseryCellHeaderWord(aCell) & ~uintptr_t(3));
}
inline JS::TraceKind NurseryCellTraceKind(const Cell* aCell) {
  return JS::TraceKind(NurseryCellHeaderWord(aCell) & 3);
}
// Whether aBuffer is nursery memory of the young cell aOwner (a tenured owner's buffers never
// are).
bool IsBufferInsideNursery(const Cell* aOwner, const void* aBuffer);

// A nursery cell of the space being collected that was promoted: word 0 is the copy | 1.
inline bool IsNurseryForwarded(const Cell* aCell) {
  return *reinterpret_cast<const uintptr_t*>(aCell) & 1;
}
inline Cell* NurseryForwarded(const Cell* aCell) {
  return reinterpret_cast<Cell*>(*reinterpret_cast<const uintptr_t*>(aCell) & ~uintptr_t(7));
}

// The inputs of the nursery's choice of capacity after a collection (times in milliseconds).
struct NurserySizingInput {
  JS::GCOptions options = JS::GCOptions::Normal;
  JS::GCReason reason = JS::GCReason::NO_REASON;
  bool lowMemory = false;
  uint32_t loadingCount = 0;
  size_t capacity = 0;
  // Of the collection just finished: its capacity, bytes used and bytes promoted.
  size_t lastCapacity = 0;
  size_t usedBytes = 0;
  size_t tenuredBytes = 0;
  // The collection's own time and the time since the previous collection ended.
  double collectorMs = 0;
  double sinceLastEndMs = 0;
  double eagerTimeoutMs = 5000;
  double maxTimeGoalMs = 4;
  size_t maxNurseryBytes = 0;
  size_t pageSize = 4096;
};
// The smoothed target carried from one collection to the next.
struct NurserySmoothing {
  bool hasTarget = false;
  double target = 0;
};
// The nearest multiple of a MiB (from 1 MiB on) or of a page (below).
size_t RoundNurseryCapacity(size_t aBytes, size_t aPageSize);
// The wanted capacity before clamping to the minimum and maximum: aiming at 2 % of the capacity
// promoted and 1 % of the time collecting, limited by the time goal, damped when collections come
// quickly, and unchanged for factors between 2/3 and 1.5.
size_t ComputeNurseryTargetCapacity(const NurserySizingInput& aIn, NurserySmoothing* aSmoothing);

// Copies the reachable cells of the space being collected into the tenured heap and rewrites
// every edge it is handed.
class PromotionTracer : public Tracer {
 public:
  PromotionTracer(JSRuntime* aRuntime, Nursery* aNursery);
  // The copy of a nursery cell (made now unless it was forwarded already).
  Cell* promote(Cell* aCell);
  // Edges of the store buffer and the roots.
  void traceCellEdge(Cell** aEdge);
  void traceValueEdge(JS::Value* aEdge);
  // Traces the copies' children until no promoted cell is left to scan.
  void collectToFixedPoint();

  Nursery* nursery;
  size_t promotedBytes = 0;
  size_t promotedCells = 0;
  // While a cell's buffers are traced: 1 when the cell stays in the nursery, 0 when it was
  // promoted, -1 when no decision is in force.
  int8_t staysInNursery = -1;

 private:
  // The promoted cells whose copies are still to be traced, linked through their second words.
  Cell* mFixupHead = nullptr;
};

// Whether aTrc is the tenuring tracer of a minor collection.
bool IsPromotionTracer(const Tracer* aTrc);

class Nursery {
 public:
  explicit Nursery(GCRuntime* aGC);
  ~Nursery();
  Nursery(const Nursery&) = delete;
  Nursery& operator=(const Nursery&) = delete;

  // Takes the first chunk at the minimum nursery size; false when no chunk can be had.
  [[nodiscard]] bool enable();
  // Collects nothing: the caller empties the nursery first. Every chunk goes back to the pool.
  void disable();
  bool isEnabled() const { return capacity != 0; }
  bool isEmpty() const;

  // Bump allocation: a cell of aSize bytes after its header word; null when the nursery has no
  // room (a collection was requested or every allowed chunk is full).
  Cell* tryAllocateCell(AllocSite* aSite, size_t aSize, JS::TraceKind aKind);
  // Raw nursery memory without header; null when full.
  void* allocate(size_t aSize);
  // A buffer for aOwner: inside the nursery for a nursery owner and at most 1024 bytes, else
  // malloced (and, for a nursery owner, tracked so it is freed when the owner dies).
  void* allocateBuffer(Cell* aOwner, size_t aSize);
  [[nodiscard]] bool registerMallocedBuffer(void* aBuffer, size_t aSize);
  // A nursery object that now owns malloced slots or elements: when it dies in a minor collection
  // the object finalizer frees them; when it is promoted its copy keeps them. False when the list
  // cannot grow.
  [[nodiscard]] bool registerObjectWithBuffers(Cell* aObject);
  // A weak map that holds a nursery key or value: the next minor collection traces its nursery
  // entries. False when the list cannot grow; a map leaves the list when it goes.
  [[nodiscard]] bool registerWeakMapWithNurseryEntries(WeakMapBase* aMap);
  void unregisterWeakMap(WeakMapBase* aMap);
  // A table that now holds a nursery cell: the next minor collection sweeps it. False when the
  // list cannot grow; a table leaves the list when it goes.
  [[nodiscard]] bool registerWeakTableWithNurseryEntries(NurseryWeakTable* aTable);
  void unregisterWeakTable(NurseryWeakTable* aTable);
  bool isMallocedBuffer(void* aBuffer) const { return toSpace().mallocedBuffers.Has(aBuffer); }
  // Moves to the next chunk of the to-space; false when none is allowed or none can be had.
  bool moveToNextChunk();
  // What an allocation that did not fit should do: NO_REASON to retry after moving to the next
  // chunk, else the reason of the minor collection to run.
  JS::GCReason handleAllocationFailure();

  // Whether aAddress lies in a chunk of either space.
  bool isInside(const void* aAddress) const;
  bool inCollectedSpace(const void* aAddress) const {
    return NurseryChunkHeaderOf(aAddress)->kind == kNurseryFromSpaceKind;
  }

  // Asks for a minor collection at the next allocation.
  void requestCollection(JS::GCReason aReason);
  JS::GCReason requestedReason() const { return mRequestedReason; }
  // The minor collection.
  void collect(JS::GCOptions aOptions, JS::GCReason aReason);

  // Evaluates the sites that allocated since the last collection; the number of sites that
  // became LongLived.
  size_t runPretenuringPass();

  // The chunks' bytes in use, at most the capacity.
  size_t committedBytes() const;

  // The reports of the last collection: a JSON object, the profile header and row of a collection
  // (to the collector's profile file), and the totals line written when the runtime goes.
  void writeNurseryJson(js::JSONTextPrinter& aJson) const;
  void printHeaderLine() const;
  void printProfileRow(JS::GCReason aReason, double aPromotionRate) const;
  void printProfileTotals() const;

  // The zone may allocate objects (and the other kinds it allows) here.
  void updateZoneAllocFlags(ZoneHeap* aZone);

  struct Space {
    EngineVector<Chunk*, 0> chunks;
    size_t currentChunk = 0;
    size_t startChunk = 0;
    uintptr_t position = 0;
    uintptr_t limit = 0;
    uintptr_t startPosition = 0;
    size_t chunkLimit = 0;
    uint8_t kind = kNurseryToSpaceKind;
    EngineHashSet<void*> mallocedBuffers;
    size_t mallocedBufferBytes = 0;
    EngineVector<Cell*, 0> objectsWithBuffers;
  };

  struct LastCollection {
    JS::GCReason reason = JS::GCReason::NO_REASON;
    size_t usedBytes = 0;
    size_t capacity = 0;
    size_t committed = 0;
    size_t tenuredBytes = 0;
    size_t tenuredCells = 0;
    // Cells allocated in the nursery since the collection before.
    size_t nurseryCellsAllocated = 0;
  };

  GCRuntime* gc;
  StoreBuffer* storeBuffer;
  size_t capacity = 0;
  // The space being allocated in and, during a collection, the one being collected; the two swap
  // around a collection.
  Space& toSpace() { return mSpaces[mToIndex]; }
  Space& fromSpace() { return mSpaces[1 - mToIndex]; }
  const Space& toSpace() const { return mSpaces[mToIndex]; }
  const Space& fromSpace() const { return mSpaces[1 - mToIndex]; }
  bool canAllocateStrings = true;
  bool canAllocateBigInts = true;
  // The report switches of the environment: profile lines for collections of at least
  // profileThresholdMs (of worker runtimes too with profileAllThreads), the deduplication line,
  // and the pretenuring report's site filter.
  bool profileEnabled = false;
  bool profileAllThreads = false;
  uint64_t profileThresholdMs = 0;
  bool reportDedupStats = false;
  AllocSiteFilter pretenureReportFilter;
  LastCollection lastCollection;
  NurserySmoothing smoothing;
  // The start of the collection being run and the end of the last one.
  halvane::TimeStamp collectionStart;
  halvane::TimeStamp lastCollectionEnd;
  // Set by the embedding while it reports memory pressure, and its count of loading windows.
  bool lowMemory = false;
  uint32_t loadingCount = 0;
  uint64_t collectionCount = 0;
  // Per phase: its start, its ticks in the last collection and its ticks over all collections;
  // ticks spent taking chunks since the last collection.
  halvane::TimeStamp phaseStart[kMinorPhaseCount];
  int64_t phaseTime[kMinorPhaseCount] = {};
  int64_t phaseTotal[kMinorPhaseCount] = {};
  int64_t chunkAllocTicks = 0;
  EngineVector<WeakMapBase*, 0> weakMapsWithNurseryEntries;
  EngineVector<NurseryWeakTable*, 0> weakTablesWithNurseryEntries;
  // Sites whose nursery allocations reached the listing threshold this cycle.
  AllocSite* allocatedSites = nullptr;
  // Cells allocated in the nursery since the last collection.
  size_t cellsAllocated = 0;
  // Sites switched to LongLived by the last collection's pretenuring pass.
  size_t lastPretenuredCount = 0;

 private:
  void readReportEnvironment();
  void startPhase(MinorPhase aPhase);
  void endPhase(MinorPhase aPhase);
  void writeChunkHeader(Chunk* aChunk, uint8_t aKind, size_t aIndex);
  void setCurrentChunk(size_t aIndex);
  bool allocateNextChunk();
  void runCollection(PromotionTracer& aTrc);
  void traceRoots(PromotionTracer& aTrc);
  void sweepUniqueIds();
  void sweepWeakTables();
  void sweepEmbeddingWeakPointers();
  void sweepMallocedBuffers(Space& aCollected);
  void sweepObjectsWithBuffers(Space& aCollected);
  void clearSpaceAfterCollection();
  void swapSpaces();
  void poisonCollectedSpace();
  void resizeAfterCollection(JS::GCOptions aOptions, JS::GCReason aReason);
  void setCapacity(size_t aCapacity);

  Space mSpaces[2];
  size_t mToIndex = 0;
  JS::GCReason mRequestedReason = JS::GCReason::NO_REASON;
  uintptr_t mSavedPosition = 0;
};

// Reads "N[,(main|all)]" from the variable aName: N a decimal count of milliseconds. Unset leaves
// everything off; "help" or a malformed value prints the usage with aHelpText to standard error
// and exits the process with status 0.
void ParseProfileEnvironment(const char* aName, const char* aHelpText, bool* aEnabled,
                             bool* aAllThreads, uint64_t* aThresholdMs);

// The collector's nursery and store buffer, made with the runtime's heap (the nursery disabled).
Nursery& GetNursery(GCRuntime* aGC);
// A nursery cell for the zone's site, or a tenured cell of aTenureKind when the nursery is
// disabled, full after a collection, or the kind may not live there; null after reporting.
Cell* AllocateNurseryOrTenuredCell(JSContext* aCx, AllocSite* aSite, size_t aSize,
                                   JS::TraceKind aKind, AllocKind aTenureKind);

namespace detail {
// Tests only (never compiled into release builds): every aPeriod-th nursery allocation first runs
// a minor collection; 0 turns it off.
void SetMinorCollectionStressForTesting(uint32_t aPeriod);
}  // namespace detail

}  // namespace js::gc

#endif  // JS_SRC_GC_NURSERY_H_
