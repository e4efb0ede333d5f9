// The marker: marks the heap from its roots in two colours (black from the engine's roots, gray
// from the embedding's gray roots) in budgeted slices, with mark stacks that fall back to
// delayed marking when they cannot grow, weak maps whose values live only while map and key do,
// the pre-write and read barriers that keep an incremental mark correct, and gray unmarking.
//
// One GCMarker per runtime, used on the runtime's thread: by marking slices and by the barriers
// of every zone that is being marked. Its edge handlers are a handler table (no virtual call per
// edge), in a plain and an atomic form of the mark-bit writes chosen by its state.
#ifndef JS_SRC_GC_MARKING_H_
#define JS_SRC_GC_MARKING_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "js/src/gc/Heap.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/SliceBudget.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/EngineVector.h"

namespace js::gc {

enum class MarkingState : uint8_t {
  NotActive = 0,
  RootMarking = 1,
  RegularMarking = 2,
  ParallelMarking = 3,
  ParallelWeakMapMarking = 4,
  ConcurrentMarking = 5,
  WeakMarking = 6,
};

// Mark-stack entries: a cell address with a tag in the low 3 bits. A range entry takes two words:
// beneath the object's address (tag 0) lies (start << 2) | SlotsKind.
enum class StackTag : uintptr_t {
  Range = 0,
  Object = 1,
  Symbol = 2,
  JitCode = 3,
  Script = 4,
  Rope = 5,
};

// The slots a range entry scans. An elements range counts its start from the beginning of the
// elements allocation, so that elements shifted off the front between slices are not rescanned.
enum class SlotsKind : uintptr_t {
  Elements = 1,
  FixedSlots = 2,
  DynamicSlots = 3,
};

// Entries of one colour; the spare capacity reads 0x9F.
class MarkStack {
 public:
  MarkStack() = default;
  ~MarkStack() { clearAndFree(); }
  MarkStack(const MarkStack&) = delete;
  MarkStack& operator=(const MarkStack&) = delete;

  bool isEmpty() const { return length == 0; }
  [[nodiscard]] bool resize(size_t aCapacity);
  [[nodiscard]] bool push(uintptr_t aEntry);
  uintptr_t pop() { return data[--length]; }
  void clearAndFree();
  void swap(MarkStack& aOther);

  uintptr_t* data = nullptr;
  size_t capacity = 0;
  size_t length = 0;
};

class GCMarker;
class ParallelMarkCoordinator;
struct WeakMapBase;

// The operations of one kind of weak map; the table is open, so that each engine kind of weak
// map (the script weak maps, the JIT's trampoline map ...) adds its own.
struct WeakMapOps {
  const char* name;
  // Marks, in the marker's current colour, the values whose key and map are both marked with at
  // least that colour (the weaker of the two decides); true when something was newly marked.
  bool (*markEntries)(GCMarker* aMarker, WeakMapBase* aMap);
  // A non-marking tracer: every key and value as an edge.
  void (*traceEntries)(Tracer* aTrc, WeakMapBase* aMap);
  // After marking: drops the entries whose key or value is dead.
  void (*sweep)(WeakMapBase* aMap);
  // A minor collection: every nursery key and value is promoted (whether an entry lives is left
  // to the next major collection) and the entries whose key moved are keyed again.
  void (*traceNurseryEntries)(Tracer* aTrc, WeakMapBase* aMap);
};

// A weak map of a zone, owned by a cell (its map object); linked into the marker's list while it
// lives.
struct WeakMapBase {
  WeakMapBase(const WeakMapOps* aOps, GCMarker* aMarker, Cell* aOwner);
  ~WeakMapBase();
  WeakMapBase(const WeakMapBase&) = delete;
  WeakMapBase& operator=(const WeakMapBase&) = delete;

  const WeakMapOps* ops;
  GCMarker* marker;
  Cell* owner;
  WeakMapBase* next = nullptr;
  // On the nursery's list of maps with nursery keys or values.
  bool hasNurseryEntries = false;
  // In weak-marking mode, the colour the entries were last marked in this collection (0: not
  // yet); a map is marked again only when it reaches a stronger colour.
  uint8_t entriesMarkedColor = 0;
};

class GCMarker : public Tracer {
 public:
  explicit GCMarker(GCRuntime* aGC);
  ~GCMarker();

  MarkColor markColor() const { return mColor; }
  void setMarkColor(MarkColor aColor);
  MarkingState state() const { return mState; }
  bool isMarkingGray() const { return mColor == MarkColor::Gray; }
  bool hasEntries(MarkColor aColor) const {
    return aColor == mColor ? !mStack.isEmpty() : !mOtherStack.isEmpty();
  }
  bool hasBlackEntries() const { return hasEntries(MarkColor::Black); }
  bool hasGrayEntries() const { return hasEntries(MarkColor::Gray); }
  bool hasDelayedWork() const;
  size_t stackCapacity() const { return mStack.capacity; }
  const MarkStack& currentStack() const { return mStack; }

  void enterRegularMarkingMode();
  void enterParallelMarkingMode();
  void stop();

  // Parallel marking: processes this marker's stack with atomic mark bits, giving half of it to a
  // waiting marker of the coordinator when it holds 13 words or more; false when the budget ran
  // out.
  bool markCurrentColorInParallel(ParallelMarkCoordinator* aCoordinator,
                                  SliceBudget& aBudget);
  // Moves work from aSrc's current stack onto aDst's: half of it (at most 4096 words), or all of
  // it when aAll; the number of words moved (0 when aDst cannot grow).
  static size_t moveWork(GCMarker* aDst, GCMarker* aSrc, bool aAll);

  // Marks one edge target (barriers and roots) in the current colour.
  void markAndTraverseEdge(Cell* aCell, JS::TraceKind aKind);
  // Budgeted marking: black work first, then gray; true when no work of either colour is left.
  bool markUntilBudgetExhausted(SliceBudget& aBudget);
  bool markOneColor(MarkColor aColor, SliceBudget& aBudget);
  bool processMarkStackTop(SliceBudget& aBudget);
  void delayMarkingChildren(Cell* aCell);
  void markAllDelayedChildren();
  // Weak maps: every listed map gets a chance to mark entries in the current colour.
  bool markPendingWeakMaps();
  void sweepWeakMaps();

  // Weak-marking mode: a map's entries are marked once per colour, and an entry whose key is not
  // yet marked enough is recorded as an ephemeron edge of its key, which marks the value as soon
  // as the key is marked (one marking pass then reaches the fixed point). Out of memory while
  // recording abandons the mode for the rest of the collection: maps are then marked again each
  // time the stack runs empty until nothing more is marked.
  bool isWeakMarking() const { return mState == MarkingState::WeakMarking; }
  [[nodiscard]] bool enterWeakMarkingMode();
  void leaveWeakMarkingMode();
  void abortLinearWeakMarking();
  // Records that aTarget lives, in the weaker of aMapColor and the key's colour, once aKey is
  // marked. False when it cannot be recorded (weak-marking mode is then abandoned).
  bool addEphemeronEdge(Cell* aKey, Cell* aTarget, MarkColor aMapColor);
  // Tests only: the next aCount edges cannot be recorded.
  static void FailEphemeronEdgesForTesting(int aCount);

  // An incremental mark of every zone of the runtime, driven by the test and benchmark
  // harnesses until the collection driver owns it: begin (mark bits cleared, zones marking, black
  // roots marked), slices (NotFinished until black and then gray marking are done), end.
  enum class SliceResult { NotFinished, Finished };
  void beginMarking();
  SliceResult markSlice(SliceBudget& aBudget);
  // Marking done: zones go to Sweep, where the liveness queries answer.
  void endMarking();
  // Drops an unfinished mark: stacks emptied, delayed arenas cleared, nothing marking.
  void resetMarking();
  // The first marker keeps a stack of this capacity between collections; false on out of memory.
  [[nodiscard]] bool resizeStack(size_t aCapacity) { return mStack.resize(aCapacity); }
  // The collection is over: zones are no longer collected.
  void finishCollection();
  bool isMarking() const { return mPhase != Phase::Idle; }

  // Gray unmarking's work list.
  EngineVector<JS::GCCellPtr, 0> unmarkGrayStack;
  GCRuntime* gc() const { return mGC; }
  // Counters of the work done.
  uint64_t markedCells = 0;
  uint64_t delayedArenaVisits = 0;

  // Tests only: the next aCount stack growths fail; a raw entry pushed as it is.
  static void FailStackGrowthForTesting(int aCount);
  [[nodiscard]] bool pushRawEntryForTesting(uintptr_t aEntry) { return mStack.push(aEntry); }

 private:
  friend class ParallelMarkCoordinator;
  template <class Bits, JS::TraceKind Kind>
  friend bool MarkEdgeHandler(Tracer* aTrc, Cell** aThingp, const char* aName);
  template <class Bits>
  void markAndTraverse(Cell* aCell, JS::TraceKind aKind);
  // The strings a marked string reaches (rope children, dependent bases), without recursion.
  template <class Bits>
  void markStringChildren(Cell* aString);
  template <class Bits>
  bool markStringBlack(JSString* aString);
  template <class Bits>
  void markBaseChain(JSString* aString);
  template <class Bits>
  void traverseRope(JSString* aRope);
  // Traces a cell of a kind with few children at once; what those reach in turn waits on a local
  // list, so that chains of them (property maps, scopes) cost no native recursion.
  void traverseShallow(Cell* aCell, JS::TraceKind aKind);
  void pushEntry(Cell* aCell, StackTag aTag);
  // An object's shape, class children and slots: fixed slots now, dynamic slots and elements
  // through range entries; false when the budget ran out (the rest is pushed back).
  bool processObject(JSObject* aObject, SliceBudget& aBudget);
  bool processRange(SliceBudget& aBudget);
  bool scanRange(JSObject* aObject, SlotsKind aKind, JS::Value* aBase, size_t aStart,
                 size_t aEnd, uint32_t aShifted, SliceBudget& aBudget);
  // Pushes a range entry; when the stack cannot grow the object is marked later from its arena.
  void pushRange(JSObject* aObject, SlotsKind aKind, size_t aStart);
  void traceChildrenOf(Cell* aCell, JS::TraceKind aKind);
  void markDelayedChildren(Arena* aArena, MarkColor aColor);
  void traceGrayRoots();
  bool markInParallel(MarkColor aColor, SliceBudget& aBudget);
  // A key was marked: the targets of its ephemeron edges are marked.
  void markImplicitEdges(Cell* aKey);
  void markEphemeronEdges(EngineVector<uintptr_t, 2>& aEdges, int aKeyColor);
  // Every collected zone's edges whose keys are marked; true when something was newly marked.
  bool markEphemeronTables();
  void clearEphemeronTables();

  enum class Phase { Idle, MarkBlack, MarkGray };

  GCRuntime* mGC;
  MarkStack mStack;
  MarkStack mOtherStack;
  bool mHaveSwappedStacks = false;
  MarkColor mColor = MarkColor::Black;
  MarkingState mState = MarkingState::NotActive;
  Phase mPhase = Phase::Idle;
  bool mGrayRootsDone = false;
  bool mInShallowTraversal = false;
  bool mLinearWeakMarkingAllowed = true;
  EngineVector<JS::GCCellPtr, 16> mShallowWork;

 public:
  WeakMapBase* weakMaps = nullptr;
};

// The collector's marking state shared by its markers: the delayed-marking list of arenas (whose
// marked cells' children still need tracing, linked through the arenas' flags words) under its
// lock, the parallel-marking parameters and the markers of the extra marking threads.
struct MarkingRuntime {
  MarkingRuntime() = default;
  ~MarkingRuntime();
  // Guards delayedArenas and the arenas' delayed-marking bits while markers run in parallel.
  halvane::detail::MutexImpl delayedMarkingLock;
  Arena* delayedArenas = nullptr;
  bool delayedWorkAdded = false;

  // "parallelMarkingEnabled", "parallelMarkingThreshold" (bytes of GC heap) and the marking
  // threads, the calling thread included.
  bool parallelMarkingEnabled = false;
  size_t parallelMarkingThreshold = 4 * 1024 * 1024;
  EngineVector<GCMarker*, 8> extraMarkers;
  // Statistics: work donations between parallel markers, and parallel slices run.
  std::atomic<uint64_t> parallelMarkInterruptions{0};
  uint64_t parallelSlices = 0;
};
MarkingRuntime& GetMarkingRuntime(GCRuntime* aGC);
// Sets the parallel-marking parameters; the extra markers are made here (false on out of memory).
[[nodiscard]] bool SetParallelMarking(GCRuntime* aGC, bool aEnabled, size_t aMarkingThreads);

// ---- Barriers ------------------------------------------------------------------------------------

void PreBarrierTenuredCell(Cell* aCell);
void PreWriteBarrierCell(Cell* aCell);
void MarkCellDuringIncrementalGC(JS::GCCellPtr aThing);
bool IsCellDyingDuringSweep(Cell* const* aCellp);
void WriteBarrierObjectField(JSObject** aField, JSObject* aPrevious, JSObject* aNext);
void WriteBarrierStringField(JSString** aField, JSString* aPrevious, JSString* aNext);
// The post-write barriers record in the store buffer the fields of tenured cells that now point
// into the nursery (object fields, and string fields through the cell form).
void PostWriteBarrierObjectField(JSObject** aField, JSObject* aPrevious, JSObject* aNext);
void PostWriteBarrierCellField(Cell** aField, Cell* aPrevious, Cell* aNext);
void WriteBarrierValueField(JS::Value* aField, const JS::Value* aPrevious, const JS::Value* aNext);
void PreWriteBarrierField(void* aField, Cell* aPrevious, Cell* aNext);
bool UnmarkGrayTenuredCell(Cell* aCell);
// The read barrier: a cell about to be seen by script is marked when its zone is being marked
// incrementally, or unmarked from gray otherwise.
void ExposeGCThingToActiveJS(JS::GCCellPtr aThing);

// Stores aNext into *aField with the pre- and post-write barriers of a value field.
inline void SetValueField(JS::Value* aField, const JS::Value& aNext) {
  JS::Value previous = *aField;
  *aField = aNext;
  WriteBarrierValueField(aField, &previous, aField);
}

// ---- Liveness during sweeping --------------------------------------------------------------------

// Whether a cell of a collected zone died in the collection that just marked (unmarked); cells of
// other zones are never dying.
bool IsAboutToBeFinalized(const Cell* aCell);
// Edge clearing for weak structures: a dead referent clears the edge; false then.
bool TraceWeakEdge(Cell** aEdge);

// A tracer whose handlers answer whether each referent survives the collection that just marked.
class SweepingTracer : public Tracer {
 public:
  explicit SweepingTracer(JSRuntime* aRuntime);
};

}  // namespace js::gc

// ---- Exported gray-mark interface (the cycle collector's participants call these) ---------------

namespace JS {
void PostBarrierObjectField(JSObject** aField, JSObject* aPrevious, JSObject* aNext);
// Turns a gray cell and every gray cell it reaches black (or marks them, while their zone is
// being marked); true when anything changed.
bool UnmarkGrayGCThing(GCCellPtr aThing);
bool GCThingIsMarkedGray(GCCellPtr aThing);
bool GCThingIsMarkedGrayInCC(GCCellPtr aThing);
}  // namespace JS

#endif  // JS_SRC_GC_MARKING_H_
