/*
 * Marks the reachable cells of the collected zones black or gray, in slices and optionally on
 * several threads, and keeps that mark valid while script changes the heap. A newly marked cell is
 * either pushed on a mark stack or traced at once; its edges come back through the handler tables
 * to markAndTraverse. When a stack runs dry, weak maps and ephemeron edges are tried, and cells
 * that could not be pushed are found again through their arenas. A collection calls beginMarking,
 * markSlice until it returns Finished, endMarking, and finishCollection after sweeping. The write
 * barriers and gray unmarking at the end feed the same main marker.
 */
#include "js/src/gc/Marking.h"

#include <string.h>

#include "js/src/gc/GCTask.h"
#include "js/src/gc/HeapIteration.h"
#include "js/src/gc/ObjectModelHooks.h"
#include "js/src/gc/StoreBuffer.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/StringCells.h"
#include "platform/hlvglue/Assertions.h"

namespace js::gc {

namespace {

// How many of the next stack growths, and below of the next ephemeron edges, are to fail on
// purpose. Each forced failure counts its number down by one.
int sStackGrowthFailures = 0;
int sEphemeronEdgeFailures = 0;
constexpr uint8_t kMarkStackPoison = 0x9F;
// The largest entry count whose size in bytes still fits: (2^61 - 1) * 8 is 2^64 - 8.
constexpr size_t kMaxStackCapacity = (size_t(1) << 61) - 1;

// The delayed-marking word of an arena header (its flags): bit 1 on the list, bit 2 black work,
// bit 3 gray work, bits 4 to 55 the next arena's address >> 8.
constexpr uint64_t kOnDelayedList = 1 << 1;
constexpr uint64_t kDelayedBlack = 1 << 2;
constexpr uint64_t kDelayedGray = 1 << 3;
constexpr uint64_t kDelayedLinkMask = ((uint64_t(1) << 52) - 1) << 4;

// The shifts amount to storing the address moved right by 4. An arena at 0x401000 gives 0x4010
// after >> 8 and 0x40100 in the flags word; masking, >> 4 and << 8 give 0x401000 back. The low 8
// address bits are lost, so arenas must be aligned to at least 256 bytes. A zero link reads as
// null and ends the list.
Arena* DelayedNext(Arena* aArena) {
  return reinterpret_cast<Arena*>(((aArena->flags & kDelayedLinkMask) >> 4) << 8);
}
void SetDelayedNext(Arena* aArena, Arena* aNext) {
  aArena->flags = (aArena->flags & ~kDelayedLinkMask) |
                  (((reinterpret_cast<uint64_t>(aNext) >> 8) << 4) & kDelayedLinkMask);
}

// The smallest power of two not below aValue: 5 gives 8, 8 stays 8, and 0 gives 1. Asking for one
// more entry than a full stack holds therefore doubles it.
size_t RoundUpPow2(size_t aValue) {
  size_t p = 1;
  while (p < aValue) p <<= 1;
  return p;
}

}  // namespace

// ---- Mark stacks ---------------------------------------------------------------------------------

bool MarkStack::resize(size_t aCapacity) {
  if (aCapacity == capacity) {
    return true;
  }
  if (aCapacity > kMaxStackCapacity) {
    return false;
  }
  bool ok = true;
  // Only growth uses up a forced failure; shrinking goes on to the real reallocation.
  if (sStackGrowthFailures > 0 && aCapacity > capacity) {
    --sStackGrowthFailures;
    ok = false;
  } else {
    // When this fails the old block is still valid, so data and capacity are left alone and the
    // entries already on the stack are kept.
    void* grown = hlv_arena_realloc(MallocArena, data, aCapacity * sizeof(uintptr_t));
    if (grown) {
      data = static_cast<uintptr_t*>(grown);
      capacity = aCapacity;
    } else {
      ok = false;
    }
  }
  // The unused tail is filled after a failed growth too, so that entries popped earlier do not
  // linger there.
  if (data && capacity > length) {
    memset(data + length, kMarkStackPoison, (capacity - length) * sizeof(uintptr_t));
  }
  return ok;
}

// False means the entry was not stored and the stack is unchanged. The cell is already marked by
// then and will not be pushed again, so the caller must record its children some other way, as
// pushEntry does with delayMarkingChildren.
bool MarkStack::push(uintptr_t aEntry) {
  if (length + 1 > capacity && !resize(RoundUpPow2(length + 1))) {
    return false;
  }
  data[length++] = aEntry;
  return true;
}

void MarkStack::clearAndFree() {
  free(data);
  data = nullptr;
  capacity = length = 0;
}

void MarkStack::swap(MarkStack& aOther) {
  std::swap(data, aOther.data);
  std::swap(capacity, aOther.capacity);
  std::swap(length, aOther.length);
}

void GCMarker::FailStackGrowthForTesting(int aCount) { sStackGrowthFailures = aCount; }
void GCMarker::FailEphemeronEdgesForTesting(int aCount) { sEphemeronEdgeFailures = aCount; }

// ---- Edge handlers -------------------------------------------------------------------------------

template <class Bits, JS::TraceKind Kind>
bool MarkEdgeHandler(Tracer* aTrc, Cell** aThingp, const char*) {
  Cell* cell = *aThingp;
  if (!cell || !cell->zoneHeap()->isGCMarking()) {
    return true;  // only the zones being collected are marked
  }
  // The cast holds because the marking tables are installed only by GCMarker, in its constructor
  // and its mode switches. Bits comes from the table in use, so the choice between plain and
  // atomic mark bits costs no test per edge.
  static_cast<GCMarker*>(aTrc)->markAndTraverse<Bits>(cell, Kind);
  return true;
}

namespace {

// There is one table per way of setting mark bits, and switching the handlers pointer changes it
// for all kinds at once. The entries are positional: their order must follow the members of
// TracerHandlers, or edges would be traced as the wrong kind.
template <class Bits>
constexpr TracerHandlers kMarkingHandlers = {
    MarkEdgeHandler<Bits, JS::TraceKind::BaseShape>,
    MarkEdgeHandler<Bits, JS::TraceKind::JitCode>,
    MarkEdgeHandler<Bits, JS::TraceKind::Scope>,
    MarkEdgeHandler<Bits, JS::TraceKind::Object>,
    MarkEdgeHandler<Bits, JS::TraceKind::Script>,
    MarkEdgeHandler<Bits, JS::TraceKind::Shape>,
    MarkEdgeHandler<Bits, JS::TraceKind::String>,
    MarkEdgeHandler<Bits, JS::TraceKind::Symbol>,
    MarkEdgeHandler<Bits, JS::TraceKind::BigInt>,
    MarkEdgeHandler<Bits, JS::TraceKind::RegExpShared>,
    MarkEdgeHandler<Bits, JS::TraceKind::GetterSetter>,
    MarkEdgeHandler<Bits, JS::TraceKind::PropMap>,
};

}  // namespace

// ---- The marker ----------------------------------------------------------------------------------

GCMarker::GCMarker(GCRuntime* aGC)
    : Tracer(&kMarkingHandlers<PlainBits>, aGC->rt, TracerKind::Marking, 1, 0), mGC(aGC) {}

GCMarker::~GCMarker() {
  // Each WeakMapBase unlinks itself through its marker pointer when destroyed, so the maps must be
  // gone before the marker is.
  HLV_RELEASE_ASSERT(!weakMaps);
}

void GCMarker::enterRegularMarkingMode() {
  mState = MarkingState::RegularMarking;
  handlers = &kMarkingHandlers<PlainBits>;
}

// Several markers may set bits in the same mark word at once, so this mode needs the atomic
// handlers; a plain read and write could lose a bit set by another thread.
void GCMarker::enterParallelMarkingMode() {
  mState = MarkingState::ParallelMarking;
  handlers = &kMarkingHandlers<AtomicBits>;
}

// Work of the current colour is always in mStack, the other colour's in mOtherStack. The flag
// tells whether the two buffers are exchanged, not which colour is current. Going from black to
// gray with both empty swaps nothing; if gray entries are then pushed, going back to black swaps
// and sets the flag. Once both are empty again, a return to black puts the original buffer back.
void GCMarker::setMarkColor(MarkColor aColor) {
  if (aColor == mColor) {
    return;
  }
  mColor = aColor;
  if (!mStack.isEmpty() || !mOtherStack.isEmpty()) {
    mStack.swap(mOtherStack);
    mHaveSwappedStacks = !mHaveSwappedStacks;
  } else if (aColor == MarkColor::Black && mHaveSwappedStacks) {
    mStack.swap(mOtherStack);
    mHaveSwappedStacks = false;
  }
}

// Returns the marker to its idle state from any point of a mark. The buffers are first put back in
// place, so that the original one keeps its memory for the next collection while the other is
// freed. The ephemeron tables and the delayed list are shared by all markers, so only the main one
// clears them.
void GCMarker::stop() {
  if (mHaveSwappedStacks) {
    mStack.swap(mOtherStack);
    mHaveSwappedStacks = false;
  }
  mColor = MarkColor::Black;
  mState = MarkingState::NotActive;
  mLinearWeakMarkingAllowed = true;
  if (this == mGC->marker) {
    clearEphemeronTables();
  }
  mOtherStack.clearAndFree();
  mStack.length = 0;
  unmarkGrayStack.Clear();
  if (this == mGC->marker) {
    MarkingRuntime& marking = *mGC->marking;
    for (Arena* a = marking.delayedArenas; a;) {
      // The link shares the flags word with the bits cleared next, so it has to be read first.
      Arena* next = DelayedNext(a);
      a->flags &= ~(kOnDelayedList | kDelayedBlack | kDelayedGray | kDelayedLinkMask);
      a = next;
    }
    marking.delayedArenas = nullptr;
  }
}

bool GCMarker::hasDelayedWork() const { return mGC->marking->delayedArenas != nullptr; }

// Cell addresses leave their low three bits clear, which is where the tag goes. If the stack
// cannot grow, the cell's arena is put on the delayed list instead, so the children are still
// marked later.
void GCMarker::pushEntry(Cell* aCell, StackTag aTag) {
  if (!mStack.push(aCell->address() | uintptr_t(aTag))) {
    delayMarkingChildren(aCell);
  }
}

// MarkIfUnmarked decides who goes on: a cell it reports as already marked is not traversed again,
// which is what ends cycles. Objects, scripts and JIT code wait on the stack, where the budget can
// stop between them. Strings have their own walk without recursion, and the remaining kinds are
// traced straight away.
template <class Bits>
void GCMarker::markAndTraverse(Cell* aCell, JS::TraceKind aKind) {
  // Strings and BigInts are never gray: whatever reaches them keeps them alive for script.
  MarkColor color = kGrayTraceKinds[size_t(aKind)] ? mColor : MarkColor::Black;
  if (!MarkIfUnmarked<Bits>(aCell, color)) {
    return;
  }
  ++markedCells;
  switch (aKind) {
    case JS::TraceKind::Object:
      pushEntry(aCell, StackTag::Object);
      return;
    case JS::TraceKind::Script:
      pushEntry(aCell, StackTag::Script);
      return;
    case JS::TraceKind::JitCode:
      pushEntry(aCell, StackTag::JitCode);
      return;
    case JS::TraceKind::String:
      markStringChildren<Bits>(aCell);
      return;
    case JS::TraceKind::Symbol:
      if (mState == MarkingState::WeakMarking) {
        // Symbols can be weak-map keys: their edges are followed when they are popped.
        pushEntry(aCell, StackTag::Symbol);
        return;
      }
      traverseShallow(aCell, aKind);
      return;
    default:
      traverseShallow(aCell, aKind);
      return;
  }
}

// Keeps native recursion flat. Tracing a cell leads back through the edge handlers into this
// method; the nested call only queues its cell, and the outermost call drains the queue. A chain
// of a thousand such cells thus needs no more native stack than a chain of two. If the queue
// cannot grow, the cell is delayed through its arena.
void GCMarker::traverseShallow(Cell* aCell, JS::TraceKind aKind) {
  if (mInShallowTraversal) {
    if (!mShallowWork.Append(JS::GCCellPtr(aCell, aKind))) {
      delayMarkingChildren(aCell);
    }
    return;
  }
  mInShallowTraversal = true;
  traceChildrenOf(aCell, aKind);
  while (!mShallowWork.Empty()) {
    JS::GCCellPtr next = mShallowWork.Back();
    mShallowWork.PopBack();
    traceChildrenOf(next.asCell(), next.kind());
  }
  mInShallowTraversal = false;
}

// ---- Strings ------------------------------------------------------------------------------------

template <class Bits>
bool GCMarker::markStringBlack(JSString* aString) {
  auto* cell = reinterpret_cast<Cell*>(aString);
  // Null, young, uncollected and already black strings all give false. Callers go into a string's
  // children only on true, so a string marked earlier is not walked again.
  if (!aString || IsInsideNursery(cell) || !cell->zoneHeap()->isGCMarking() ||
      !MarkIfUnmarked<Bits>(cell, MarkColor::Black)) {
    return false;
  }
  ++markedCells;
  return true;
}

template <class Bits>
void GCMarker::markBaseChain(JSString* aString) {
  // Dependent strings share their base's characters: the chain is marked up to the first base
  // that is a rope, young or already black.
  for (JSString* str = aString; str->IsDependent();) {
    JSString* base = str->Base();
    if (!base || base->IsRope() || !markStringBlack<Bits>(base)) {
      return;
    }
    str = base;
  }
}

template <class Bits>
void GCMarker::markStringChildren(Cell* aString) {
  JSString* str = reinterpret_cast<JSString*>(aString);
  if (str->IsRope()) {
    traverseRope<Bits>(str);
  } else if (str->IsDependent()) {
    markBaseChain<Bits>(str);
  }
}

template <class Bits>
void GCMarker::traverseRope(JSString* aRope) {
  // Ropes can be a million levels deep. The walk goes down left children; a right child that is a
  // rope too waits on the mark stack, which is back at its length when the walk ends. A rope that
  // cannot wait there has its children marked later, from its arena.
  const size_t saved = mStack.length;
  JSString* rope = aRope;
  for (;;) {
    JSString* pending = nullptr;
    JSString* right = rope->RightChild();
    if (markStringBlack<Bits>(right)) {
      if (right->IsRope()) {
        pending = right;
      } else if (right->IsDependent()) {
        markBaseChain<Bits>(right);
      }
    }
    JSString* left = rope->LeftChild();
    if (markStringBlack<Bits>(left)) {
      if (left->IsRope()) {
        if (pending && !mStack.push(reinterpret_cast<Cell*>(pending)->address() |
                                    uintptr_t(StackTag::Rope))) {
          delayMarkingChildren(reinterpret_cast<Cell*>(pending));
        }
        rope = left;
        continue;
      }
      if (left->IsDependent()) {
        markBaseChain<Bits>(left);
      }
    }
    // With no rope on the left the right one is followed directly, so a rope that is deep only to
    // the right uses no stack.
    if (pending) {
      rope = pending;
      continue;
    }
    if (mStack.length == saved) {
      return;
    }
    rope = reinterpret_cast<JSString*>(mStack.pop() & ~uintptr_t(7));
  }
}

// The way in for callers that do not come through a handler table, such as the barriers. The
// marker's state chooses between plain and atomic bits, and cells of zones that are not being
// marked are ignored.
void GCMarker::markAndTraverseEdge(Cell* aCell, JS::TraceKind aKind) {
  if (!aCell->zoneHeap()->isGCMarking()) {
    return;
  }
  if (mState == MarkingState::ParallelMarking || mState == MarkingState::ConcurrentMarking) {
    markAndTraverse<AtomicBits>(aCell, aKind);
  } else {
    markAndTraverse<PlainBits>(aCell, aKind);
  }
}

void GCMarker::traceChildrenOf(Cell* aCell, JS::TraceKind aKind) {
  TraceCellChildren(this, JS::GCCellPtr(aCell, aKind));
}

// The stack must not be empty. The budget is tested before the pop, so that when it has run out
// the entry stays for the next slice. False means work remains; true means only that this entry
// was dealt with.
bool GCMarker::processMarkStackTop(SliceBudget& aBudget) {
  if ((mStack.data[mStack.length - 1] & 7) == uintptr_t(StackTag::Range)) {
    return processRange(aBudget);  // popping a range is free: its slots are charged
  }
  if (aBudget.isOverBudget()) {
    return false;
  }
  aBudget.step();
  uintptr_t entry = mStack.pop();
  Cell* cell = reinterpret_cast<Cell*>(entry & ~uintptr_t(7));
  StackTag tag = StackTag(entry & 7);
  // In weak-marking mode the values waiting on this cell as a weak map key are marked when the
  // cell is popped, before its own children.
  if (mState == MarkingState::WeakMarking &&
      (tag == StackTag::Object || tag == StackTag::Symbol || tag == StackTag::Script)) {
    markImplicitEdges(cell);
  }
  switch (tag) {
    case StackTag::Object:
      return processObject(reinterpret_cast<JSObject*>(cell), aBudget);
    case StackTag::Symbol:
      traceChildrenOf(cell, JS::TraceKind::Symbol);
      return true;
    case StackTag::JitCode:
      traceChildrenOf(cell, JS::TraceKind::JitCode);
      return true;
    case StackTag::Script:
      traceChildrenOf(cell, JS::TraceKind::Script);
      return true;
    default:
      // Ropes never stay pushed past their traversal.
      HLV_CRASH("Invalid tag in mark stack");
  }
}

// ---- Object slots -------------------------------------------------------------------------------

void GCMarker::pushRange(JSObject* aObject, SlotsKind aKind, size_t aStart) {
  // A range takes two words: the start index and kind below, the tagged object address on top.
  // Start 5 is stored as 20 plus the kind. Room for both is made before either is written, so a
  // range is never half on the stack. The address goes last because processMarkStackTop recognises
  // a range by the top word; the lower word has no tag and must not be read as an entry. Without
  // room the whole object is delayed.
  auto* cell = reinterpret_cast<Cell*>(aObject);
  if (mStack.length + 2 > mStack.capacity && !mStack.resize(RoundUpPow2(mStack.length + 2))) {
    delayMarkingChildren(cell);
    return;
  }
  mStack.data[mStack.length++] = (uintptr_t(aStart) << 2) | uintptr_t(aKind);
  mStack.data[mStack.length++] = cell->address() | uintptr_t(StackTag::Range);
}

bool GCMarker::processObject(JSObject* aObject, SliceBudget& aBudget) {
  const ObjectModelHooks& model = GetObjectModelHooks();
  ObjectSlotLayout layout;
  // Objects that have no slot layout are traced in one go and never get ranges, which is why
  // processRange can insist on a layout.
  if (!model.slotLayout(aObject, &layout)) {
    traceChildrenOf(reinterpret_cast<Cell*>(aObject), JS::TraceKind::Object);
    return true;
  }
  Cell* shape = layout.shape;
  (void)dispatch(JS::TraceKind::Shape, &shape, "shape");  // the marker never moves a cell
  model.traceClassChildren(this, aObject);
  // Fixed slots now, dynamic slots next (popped first), elements last.
  if (layout.elementCount) {
    // Element ranges count from the start of the elements before any were shifted off the front,
    // so the first live element has index shiftedElements, not 0.
    pushRange(aObject, SlotsKind::Elements, layout.shiftedElements);
  }
  if (layout.dynamicCount) {
    pushRange(aObject, SlotsKind::DynamicSlots, 0);
  }
  return scanRange(aObject, SlotsKind::FixedSlots, layout.fixedSlots, 0, layout.fixedCount,
                   layout.shiftedElements, aBudget);
}

bool GCMarker::processRange(SliceBudget& aBudget) {
  // Popped in the reverse of the order pushRange wrote them.
  uintptr_t upper = mStack.pop();
  uintptr_t lower = mStack.pop();
  // The address word is used without masking, which relies on StackTag::Range being zero.
  auto* object = reinterpret_cast<JSObject*>(upper);
  auto kind = SlotsKind(lower & 3);
  size_t start = lower >> 2;
  ObjectSlotLayout layout;
  if (!GetObjectModelHooks().slotLayout(object, &layout)) {
    HLV_CRASH("Invalid tag in mark stack");  // only native objects have ranges
  }
  // The range is taken from the object as it is now: slots removed since are not scanned.
  switch (kind) {
    case SlotsKind::Elements: {
      size_t shifted = layout.shiftedElements;
      // Turns the stored index back into one for the elements as they are now. A scan stopped at
      // element 10 with 2 shifted off stored 12; if 5 are shifted off by now, it goes on at 7, the
      // same element. If more than 12 are gone, everything left is still unscanned and it starts
      // at 0.
      start = start > shifted ? start - shifted : 0;
      return scanRange(object, kind, layout.elements, start, layout.elementCount, uint32_t(shifted),
                       aBudget);
    }
    case SlotsKind::FixedSlots:
      return scanRange(object, kind, layout.fixedSlots, start, layout.fixedCount, 0, aBudget);
    case SlotsKind::DynamicSlots:
      return scanRange(object, kind, layout.dynamicSlots, start, layout.dynamicCount, 0, aBudget);
  }
  HLV_CRASH("Invalid tag in mark stack");
}

// Scans the slots from aStart up to aEnd. If the object has shrunk so that aStart is at or past
// aEnd, there is nothing to scan and the range counts as done. When the budget runs out, the rest
// goes back as a new range: stopping at slot 400 of 1000 pushes a range starting at 400.
bool GCMarker::scanRange(JSObject* aObject, SlotsKind aKind, JS::Value* aBase, size_t aStart,
                         size_t aEnd, uint32_t aShifted, SliceBudget& aBudget) {
  const char* name = aKind == SlotsKind::Elements ? "objectElements"
                     : aKind == SlotsKind::FixedSlots ? "objectFixedSlots"
                                                      : "objectDynamicSlots";
  for (size_t i = aStart; i < aEnd; ++i) {
    // Tested before the step, as for entries: every slice scans at least one slot.
    if (aBudget.isOverBudget()) {
      pushRange(aObject, aKind, aKind == SlotsKind::Elements ? i + aShifted : i);
      return false;
    }
    aBudget.step();
    (void)TraceValueEdgeChecked(this, &aBase[i], name);  // the marker never moves a cell
  }
  return true;
}

bool GCMarker::markPendingWeakMaps() {
  // Colours are compared as numbers here: 2 for black, 1 for gray, 0 for a map not run yet.
  const uint8_t current = mColor == MarkColor::Black ? 2 : 1;
  bool marked = false;
  for (WeakMapBase* map = weakMaps; map; map = map->next) {
    Cell* owner = map->owner;
    // Entries of a map whose owner is unmarked keep nothing alive. The owner may be marked later,
    // so the map is looked at again on the next call.
    if (!IsMarkedAny(owner) || !owner->zoneHeap()->isGCMarking()) {
      continue;
    }
    if (isWeakMarking()) {
      // Once per colour: black maps while marking black, every marked map while marking gray.
      // What the entries could not mark yet waits in the ephemeron edges of their keys.
      uint8_t mapColor = IsMarkedBlack(owner) ? 2 : 1;
      // A gray map (1) is passed over while marking black (2) and run while marking gray. A black
      // map already run for black has 2 recorded, so the gray pass skips it.
      if (mapColor < current || map->entriesMarkedColor >= current) {
        continue;
      }
      map->entriesMarkedColor = current;
    }
    // Outside weak-marking mode a map is run again on each call, and a true result makes the
    // caller come back until nothing more is marked.
    marked |= map->ops->markEntries(this, map);
  }
  return marked;
}

// Marks until nothing of the colour is left, weak maps included, or until the budget runs out. The
// former colour is restored either way; unfinished entries then wait on the stack of their own
// colour for the next slice.
bool GCMarker::markOneColor(MarkColor aColor, SliceBudget& aBudget) {
  MarkColor saved = mColor;
  setMarkColor(aColor);
  bool finished;
  for (;;) {
    if (mStack.isEmpty()) {
      // A weak map entry can come alive only when something new was marked. In weak-marking
      // mode each map is marked once per colour and its keys mark the rest; otherwise the maps
      // run until they mark nothing more. Keys marked where their edges were not followed
      // (parallel marking, a colour the key already had) are caught by the walk of the tables.
      if (mState == MarkingState::RegularMarking && mLinearWeakMarkingAllowed) {
        (void)enterWeakMarkingMode();  // refused only when the mode was abandoned
      }
      // The order matters: the maps come first, because running them can add ephemeron edges, and
      // the tables are walked only if that brought no work. The stack is tested after each step
      // because entries may have been pushed even when the step reports nothing.
      if (markPendingWeakMaps() || !mStack.isEmpty() || markEphemeronTables() ||
          !mStack.isEmpty()) {
        continue;
      }
      finished = true;
      break;
    }
    if (!processMarkStackTop(aBudget)) {
      finished = false;
      break;
    }
  }
  setMarkColor(saved);
  return finished;
}

// ---- Weak-marking mode --------------------------------------------------------------------------

bool GCMarker::enterWeakMarkingMode() {
  if (!mLinearWeakMarkingAllowed) {
    return false;
  }
  mState = MarkingState::WeakMarking;
  handlers = &kMarkingHandlers<PlainBits>;
  return true;
}

void GCMarker::leaveWeakMarkingMode() {
  if (mState == MarkingState::WeakMarking) {
    enterRegularMarkingMode();
  }
}

// Once an edge could not be recorded, the tables no longer hold all that a key must mark. The maps
// are therefore run repeatedly in regular mode instead, and markOneColor cannot re-enter weak
// marking until beginMarking or stop allows it again.
void GCMarker::abortLinearWeakMarking() {
  mLinearWeakMarkingAllowed = false;
  leaveWeakMarkingMode();
}

// Records that aTarget must be marked when aKey is. The low two bits of the target's address hold
// the map's colour, with gray as 1 and black as 2, the numbers markEphemeronEdges compares. A key
// gets its list with its first edge. Any failure ends weak-marking mode, so that the lost edge is
// made up for by running the maps again.
bool GCMarker::addEphemeronEdge(Cell* aKey, Cell* aTarget, MarkColor aMapColor) {
  auto& table = aKey->zoneHeap()->ephemeronEdges;
  bool ok = sEphemeronEdgeFailures <= 0;
  if (!ok) {
    --sEphemeronEdgeFailures;
  } else {
    auto p = table.FindForInsert(aKey);
    ok = p.Found() || table.InsertAt(p, aKey, EngineVector<uintptr_t, 2>());
    if (ok) {
      ok = table.Find(aKey)->value.Append(aTarget->address() | uintptr_t(aMapColor));
    }
  }
  if (!ok) {
    abortLinearWeakMarking();
  }
  return ok;
}

void GCMarker::markEphemeronEdges(EngineVector<uintptr_t, 2>& aEdges, int aKeyColor) {
  const int current = mColor == MarkColor::Black ? 2 : 1;
  size_t kept = 0;
  for (size_t i = 0; i < aEdges.Length(); ++i) {
    uintptr_t word = aEdges[i];
    int edgeColor = int(word & 3);
    // A value is only as strongly held as the weaker of map and key. A black map (2) with a gray
    // key (1) gives 1, so its value is left alone in the black pass and marked in the gray one.
    int color = edgeColor < aKeyColor ? edgeColor : aKeyColor;
    if (color == current) {
      Cell* target = reinterpret_cast<Cell*>(word & ~uintptr_t(3));
      ZoneHeap* zone = target->zoneHeap();
      // Gray may be set only in zones that have moved on to gray marking; black may be set in any
      // zone being marked.
      if (current == 2 ? zone->isGCMarking() : zone->state == GCState::MarkBlackAndGray) {
        markAndTraverse<PlainBits>(target, target->getTraceKind());
      }
    }
    // A black edge of a black key has done all it can.
    if (!(current == 2 && aKeyColor == 2 && edgeColor == 2)) {
      // The edges that stay are moved down within the same vector. kept never passes i, so no
      // unread edge is overwritten. An edge is kept while a change of the key's colour, or the
      // other colour's pass, could still use it.
      aEdges[kept++] = word;
    }
  }
  aEdges.ShrinkTo(kept);
}

void GCMarker::markImplicitEdges(Cell* aKey) {
  auto& table = aKey->zoneHeap()->ephemeronEdges;
  // Called for popped objects, symbols and scripts, so the common case of a zone without edges
  // leaves early.
  if (!table.Count()) {
    return;
  }
  auto p = table.Find(aKey);
  if (!p.Found()) {
    return;
  }
  int keyColor = IsMarkedBlack(aKey) ? 2 : IsMarkedGray(aKey) ? 1 : 0;
  // Targets are pushed or traced without following edges of their own, so the table holds
  // still meanwhile.
  markEphemeronEdges(p->value, keyColor);
  if (p->value.Empty()) {
    table.RemoveAtAndShrink(p);
  }
}

// Marks from all keys that have become marked, whether or not they were popped in weak-marking
// mode. Progress is judged by the count of marked cells, because a value such as a plain string
// can be marked without leaving anything on the stack.
bool GCMarker::markEphemeronTables() {
  uint64_t before = markedCells;
  for (ZoneHeap* zone : mGC->zones) {
    auto& table = zone->ephemeronEdges;
    if (!zone->isGCMarking() || !table.Count()) {
      continue;
    }
    // Emptied keys are removed during the walk, so it needs the iterator that allows that.
    for (auto it = std::remove_reference_t<decltype(table)>::ModIterator(table); !it.Done();
         it.Next()) {
      Cell* key = it.Get().key;
      int keyColor = IsMarkedBlack(key) ? 2 : IsMarkedGray(key) ? 1 : 0;
      if (keyColor) {
        markEphemeronEdges(it.Get().value, keyColor);
        if (it.Get().value.Empty()) it.RemoveCurrent();
      }
    }
  }
  return markedCells != before;
}

void GCMarker::clearEphemeronTables() {
  for (ZoneHeap* zone : mGC->zones) {
    zone->ephemeronEdges.Clear();
  }
}

bool GCMarker::markUntilBudgetExhausted(SliceBudget& aBudget) {
  // The parallel pass only drains stacks. markOneColor follows it even when it succeeds, because
  // weak maps and ephemeron edges are handled there. Black is finished before gray begins, so
  // cells reachable both ways are black by the time gray work looks at them.
  if (!markInParallel(MarkColor::Black, aBudget) || !markOneColor(MarkColor::Black, aBudget)) {
    return false;
  }
  if (hasGrayEntries() || mPhase == Phase::MarkGray) {
    if (!markInParallel(MarkColor::Gray, aBudget) || !markOneColor(MarkColor::Gray, aBudget)) {
      return false;
    }
  }
  if (this == mGC->marker && hasDelayedWork()) {
    // Delayed work runs last and without regard to the budget, so this step can make a slice
    // overrun.
    markAllDelayedChildren();
  }
  return true;
}

// ---- Delayed marking -----------------------------------------------------------------------------

void GCMarker::delayMarkingChildren(Cell* aCell) {
  // Remembers the arena rather than the cell, using only bits in the arena header, so it needs no
  // memory and cannot fail for lack of it. The lock is needed because parallel markers share both
  // the list and the flags.
  MarkingRuntime& marking = *mGC->marking;
  halvane::detail::MutexAutoLock lock(marking.delayedMarkingLock);
  Arena* arena = aCell->arena();
  if (!(arena->flags & kOnDelayedList)) {
    arena->flags |= kOnDelayedList;
    SetDelayedNext(arena, marking.delayedArenas);
    marking.delayedArenas = arena;
  }
  uint64_t bit = mColor == MarkColor::Black ? kDelayedBlack : kDelayedGray;
  // delayedWorkAdded is raised only for a bit that was clear. That tells markAllDelayedChildren
  // that an arena needs a visit it may already have gone past.
  if (!(arena->flags & bit)) {
    arena->flags |= bit;
    marking.delayedWorkAdded = true;
  }
}

void GCMarker::markDelayedChildren(Arena* aArena, MarkColor aColor) {
  ++delayedArenaVisits;
  JS::TraceKind kind = MapAllocToTraceKind(aArena->allocKind);
  // Work is delayed under the marker's current colour, but kinds that cannot be gray are marked
  // black even during gray marking. For those the gray pass has to look for black cells, or their
  // delayed children would be missed.
  bool blackOnly = !kGrayTraceKinds[size_t(kind)];
  bool keys = mState == MarkingState::WeakMarking &&
              (kind == JS::TraceKind::Object || kind == JS::TraceKind::Symbol ||
               kind == JS::TraceKind::Script);
  // The arena does not say which cells were delayed, so all its cells of the colour are traced
  // again. Children that are already marked are not traversed a second time, so this costs time
  // but changes nothing.
  ForEachAllocatedCell(aArena, [&](Cell* aCell) {
    bool visit = (aColor == MarkColor::Black || blackOnly) ? IsMarkedBlack(aCell)
                                                           : IsMarkedGray(aCell);
    if (visit) {
      if (keys) markImplicitEdges(aCell);
      traceChildrenOf(aCell, kind);
    }
  });
}

void GCMarker::markAllDelayedChildren() {
  // Only the main marker, on the main thread, once no parallel marker runs: no lock is needed.
  MarkingRuntime& marking = *mGC->marking;
  for (MarkColor color : {MarkColor::Black, MarkColor::Gray}) {
    MarkColor saved = mColor;
    setMarkColor(color);
    uint64_t bit = color == MarkColor::Black ? kDelayedBlack : kDelayedGray;
    // Arenas delayed during the walk go to the head of the list, behind the walk, so the list is
    // walked again until a round adds no work. Arenas stay listed with their bits clear until
    // stop() takes them off, which makes later rounds cheap.
    do {
      marking.delayedWorkAdded = false;
      for (Arena* a = marking.delayedArenas; a; a = DelayedNext(a)) {
        if (a->flags & bit) {
          // Cleared before the visit: if the visit delays a cell of this same arena, the bit is
          // set afresh and another round follows.
          a->flags &= ~bit;
          markDelayedChildren(a, color);
        }
      }
      SliceBudget unlimited = SliceBudget::Unlimited();
      while (!mStack.isEmpty() || markPendingWeakMaps() || markEphemeronTables()) {
        while (!mStack.isEmpty()) {
          (void)processMarkStackTop(unlimited);  // an unlimited budget always finishes
        }
      }
    } while (marking.delayedWorkAdded);
    setMarkColor(saved);
  }
}

// ---- An incremental mark of the whole runtime ----------------------------------------------------

void GCMarker::beginMarking() {
  // The scheduled zones are collected, or every zone when none is scheduled.
  bool anyScheduled = false;
  for (ZoneHeap* zone : mGC->zones) {
    anyScheduled |= zone->scheduled;
  }
  bool atomsCollected = false;
  bool someUncollected = false;
  for (ZoneHeap* zone : mGC->zones) {
    if (anyScheduled && !zone->scheduled) {
      someUncollected = true;
      continue;
    }
    atomsCollected |= zone->isAtomsZone();
    // Caches that hold cell pointers without tracing them go before anything is marked.
    zone->zone->PurgeAtomCache();
    zone->zone->PurgeExternalStringCache();
    // Cells allocated while the mark runs are born black: the free cells of existing arenas are
    // premarked here, fresh arenas when they are taken.
    ForEachArena(zone, [](Arena* aArena) {
      // Clearing comes first, since it would otherwise wipe out the marks that premarkFreeCells
      // sets.
      Arena::clearMarkBits(aArena->address());
      aArena->premarkFreeCells();
    });
    {
      MaybeBufferLock lock(&mGC->largeBuffers);
      zone->bufferHeap.beginFullCollection(lock);
    }
    zone->setState(GCState::MarkBlackOnly);
  }
  if (atomsCollected && someUncollected) {
    mGC->atomMarking.computeUncollectedUnion(mGC);
  }
  // Forgets the colours of the last collection, or the maps would count as already run.
  for (WeakMapBase* map = weakMaps; map; map = map->next) {
    map->entriesMarkedColor = 0;
  }
  mLinearWeakMarkingAllowed = true;
  enterRegularMarkingMode();
  mPhase = Phase::MarkBlack;
  setMarkColor(MarkColor::Black);
  // Roots come after all chosen zones have changed state, because the edge handlers skip cells of
  // zones that are not yet marking.
  TraceRuntimeRoots(this, runtime);
}

void GCMarker::traceGrayRoots() {
  RootLists& roots = RuntimeRoots(runtime);
  if (!roots.grayTracer) {
    return;
  }
  MarkColor saved = mColor;
  // Cells the embedder's tracer reaches take the marker's current colour, so it must be gray
  // during the call.
  setMarkColor(MarkColor::Gray);
  SliceBudget unlimited = SliceBudget::Unlimited();
  (void)roots.grayTracer(this, unlimited, roots.grayTracerData);  // unlimited: always finishes
  setMarkColor(saved);
}

// Continues the mark from the recorded phase. When black finishes inside a slice, the gray phase
// starts at once with what is left of the budget. Later slices find MarkGray and go straight on,
// so the gray roots are traced once per collection.
GCMarker::SliceResult GCMarker::markSlice(SliceBudget& aBudget) {
  if (mPhase == Phase::MarkBlack) {
    if (!markUntilBudgetExhausted(aBudget)) {
      return SliceResult::NotFinished;
    }
    // Black is finished: gray roots and what they reach are marked next.
    for (ZoneHeap* zone : mGC->zones) {
      // The state changes before the gray roots are traced, because ephemeron targets are marked
      // gray only in zones that have it.
      if (zone->isGCMarking()) zone->setState(GCState::MarkBlackAndGray);
    }
    mPhase = Phase::MarkGray;
    traceGrayRoots();
  }
  if (!markUntilBudgetExhausted(aBudget)) {
    return SliceResult::NotFinished;
  }
  return SliceResult::Finished;
}

// To be called once markSlice has returned Finished. Moving a zone to Sweep is what lets
// IsAboutToBeFinalized treat its unmarked cells as dead, so marking must be complete by then.
void GCMarker::endMarking() {
  bool atomsCollected = false;
  for (ZoneHeap* zone : mGC->zones) {
    if (zone->isGCMarking()) {
      zone->setState(GCState::Sweep);
      atomsCollected |= zone->isAtomsZone();
    }
  }
  if (atomsCollected) {
    // The narrowing sees only what marking found; the union then keeps what uncollected zones
    // may use.
    mGC->atomMarking.narrowCollectedZoneBitmaps(mGC);
    mGC->atomMarking.applyUncollectedUnion(mGC);
  }
  mPhase = Phase::Idle;
  stop();
}

// Abandons a mark without changing any zone's state; finishCollection is what returns the zones to
// NoGC.
void GCMarker::resetMarking() {
  stop();
  mPhase = Phase::Idle;
}

void GCMarker::finishCollection() {
  for (ZoneHeap* zone : mGC->zones) {
    if (zone->state != GCState::NoGC) {
      // Undoes the premarking of free cells from beginMarking. Zones still in NoGC were not
      // collected and had none.
      ForEachArena(zone, [](Arena* aArena) { aArena->unmarkFreeCells(); });
    }
    if (zone->bufferHeap.majorState() != 0) {
      MaybeBufferLock lock(&mGC->largeBuffers);
      lock.engage();
      zone->bufferHeap.endFullCollection(lock);
    }
    zone->setState(GCState::NoGC);
    zone->scheduled = false;
  }
  mGC->atomMarking.mergePendingIndexes(mGC);
}

void GCMarker::sweepWeakMaps() {
  for (WeakMapBase* map = weakMaps; map; map = map->next) {
    // map->next is read after the call, so a sweep operation must not destroy its map.
    map->ops->sweep(map);
  }
}

WeakMapBase::WeakMapBase(const WeakMapOps* aOps, GCMarker* aMarker, Cell* aOwner)
    : ops(aOps), marker(aMarker), owner(aOwner), next(aMarker->weakMaps) {
  aMarker->weakMaps = this;
}

WeakMapBase::~WeakMapBase() {
  // p points at the link that leads to each map, so the first map needs no special case when it is
  // unlinked.
  for (WeakMapBase** p = &marker->weakMaps; *p; p = &(*p)->next) {
    if (*p == this) {
      *p = next;
      return;
    }
  }
}

// ---- Parallel marking ---------------------------------------------------------------------------

MarkingRuntime::~MarkingRuntime() {
  for (GCMarker* m : extraMarkers) {
    delete m;
  }
}

MarkingRuntime& GetMarkingRuntime(GCRuntime* aGC) { return *aGC->marking; }

// aMarkingThreads includes the calling thread: 4 makes 3 extra markers, 0 and 1 make none, and 12
// is cut to 7. When an allocation fails the result is false, but the markers made so far are kept
// and can be used.
bool SetParallelMarking(GCRuntime* aGC, bool aEnabled, size_t aMarkingThreads) {
  MarkingRuntime& marking = *aGC->marking;
  marking.parallelMarkingEnabled = aEnabled;
  size_t extra = aMarkingThreads > 1 ? aMarkingThreads - 1 : 0;
  if (extra > 7) {
    extra = 7;  // at most 8 markers take part
  }
  while (marking.extraMarkers.Length() > extra) {
    delete marking.extraMarkers.Back();
    marking.extraMarkers.PopBack();
  }
  while (marking.extraMarkers.Length() < extra) {
    auto* m = new (std::nothrow) GCMarker(aGC);
    if (!m || !marking.extraMarkers.Append(m)) {
      delete m;
      return false;
    }
  }
  return true;
}

// Moves words from the top of aSrc's stack to aDst's: all of them, or half up to 4096. It returns
// 0 when there is nothing to move or aDst cannot grow, and aSrc is then untouched. Both stacks
// must be free of other users during the call.
size_t GCMarker::moveWork(GCMarker* aDst, GCMarker* aSrc, bool aAll) {
  MarkStack& src = aSrc->mStack;
  MarkStack& dst = aDst->mStack;
  size_t count = aAll ? src.length : src.length / 2;
  if (!aAll && count > 4096) {
    count = 4096;
  }
  if (!count) {
    return 0;
  }
  // If the cut falls between the two words of a range, the lower one is taken along. With the
  // words A, low, high, B, half is 2 and would begin at high, so 3 are moved.
  if (count < src.length &&
      (src.data[src.length - count] & 7) == uintptr_t(StackTag::Range)) {
    ++count;  // a range entry moves whole
  }
  if (dst.length + count > dst.capacity && !dst.resize(RoundUpPow2(dst.length + count))) {
    return 0;
  }
  memcpy(dst.data + dst.length, src.data + src.length - count, count * sizeof(uintptr_t));
  dst.length += count;
  src.length -= count;
  return count;
}

// One marking pass of one colour over several markers, each on its own thread (marker 0 on the
// calling one). A marker out of work waits for a donation while another still works.
class ParallelMarkCoordinator {
 public:
  ParallelMarkCoordinator(GCRuntime* aGC, MarkColor aColor) : mGC(aGC), mColor(aColor) {
    mMarkers[0] = aGC->marker;
    mCount = 1;
    for (GCMarker* m : aGC->marking->extraMarkers) {
      mMarkers[mCount++] = m;
    }
  }

  // Runs task aId; false when its budget ran out.
  bool runTask(size_t aId, SliceBudget& aBudget) {
    GCMarker* marker = mMarkers[aId];
    marker->enterParallelMarkingMode();
    marker->setMarkColor(mColor);
    uint32_t bit = uint32_t(1) << aId;
    bool finished = true;
    halvane::detail::MutexAutoLock lock(mLock);
    for (;;) {
      if (!marker->mStack.isEmpty()) {
        // The bit shows others that this marker may still donate, so they wait rather than leave.
        // It is set and cleared under the lock, which is released for the marking itself so that
        // donors can take it.
        mActive |= bit;
        bool ok;
        {
          halvane::detail::MutexAutoUnlock unlock(lock);
          ok = marker->markCurrentColorInParallel(this, aBudget);
        }
        mActive &= ~bit;
        if (!ok) {
          finished = false;
          break;
        }
        continue;
      }
      // With no stack of its own and nobody at work, no donation can come, so the pass is over for
      // this marker.
      if (mActive == 0) {
        break;
      }
      mWaiting.fetch_or(bit);
      mIsWaiting[aId] = true;
      // The flag is tested in a loop because a wait can end for no reason. It is cleared by a
      // donor or by a task that leaves, and the outer loop then looks at the stack and at mActive
      // again.
      while (mIsWaiting[aId]) {
        mWake.wait(mLock);
      }
    }
    // Whoever still waits is woken: there is nothing left to donate.
    uint32_t waiting = mWaiting.exchange(0);
    for (size_t i = 0; i < mCount; ++i) {
      if (waiting & (uint32_t(1) << i)) {
        mIsWaiting[i] = false;
      }
    }
    mWake.notify_all();
    marker->setMarkColor(MarkColor::Black);
    marker->enterRegularMarkingMode();
    return finished;
  }

  // Only a hint, so relaxed order is enough: donateWork reads the mask again under the lock, and
  // an old value merely delays or wastes one attempt.
  bool hasWaiting() const { return mWaiting.load(std::memory_order_relaxed) != 0; }

  // Gives half of aSrc's stack to the lowest waiting marker; never blocks.
  void donateWork(GCMarker* aSrc) {
    if (!mLock.tryLock()) {
      return;
    }
    uint32_t waiting = mWaiting.load();
    if (!waiting) {
      mLock.unlock();
      return;
    }
    // The lowest set bit is the marker's index: a mask of binary 0110 picks marker 1. Clearing the
    // bit before unlocking claims that marker, so no second donor writes to its stack.
    size_t id = size_t(__builtin_ctz(waiting));
    mWaiting.fetch_and(~(uint32_t(1) << id));
    mLock.unlock();
    // The recipient waits until we resume it, so its stack is ours to fill.
    (void)GCMarker::moveWork(mMarkers[id], aSrc, false);
    mGC->marking->parallelMarkInterruptions.fetch_add(1);
    {
      halvane::detail::MutexAutoLock lock(mLock);
      mIsWaiting[id] = false;
      if (!mMarkers[id]->mStack.isEmpty()) {
        // Set on the recipient's behalf before it wakes. Otherwise the donor could finish first,
        // leaving mActive at 0, and other markers would quit while donated work was still waiting.
        mActive |= uint32_t(1) << id;
      }
    }
    mWake.notify_all();
  }

  size_t count() const { return mCount; }
  GCMarker* marker(size_t aId) const { return mMarkers[aId]; }

 private:
  GCRuntime* mGC;
  MarkColor mColor;
  GCMarker* mMarkers[8];
  size_t mCount;
  // Guards mActive and mIsWaiting; mWaiting is also read without it by donors.
  halvane::detail::MutexImpl mLock;
  halvane::detail::ConditionVariableImpl mWake;
  uint32_t mActive = 0;
  std::atomic<uint32_t> mWaiting{0};
  bool mIsWaiting[8] = {};
};

namespace {

// Runs one extra marker on a helper thread. The budget is a copy, so each thread counts its own
// steps. finished is to be read only after join().
class MarkWorkerTask : public GCParallelTask {
 public:
  MarkWorkerTask(GCRuntime* aGC, ParallelMarkCoordinator* aCoordinator, size_t aId,
                 const SliceBudget& aBudget)
      : GCParallelTask(aGC), mCoordinator(aCoordinator), mId(aId), mBudget(aBudget) {}
  bool finished = true;

 protected:
  void run() override { finished = mCoordinator->runTask(mId, mBudget); }

 private:
  ParallelMarkCoordinator* mCoordinator;
  size_t mId;
  SliceBudget mBudget;
};

}  // namespace

bool GCMarker::markCurrentColorInParallel(ParallelMarkCoordinator* aCoordinator,
                                          SliceBudget& aBudget) {
  while (!mStack.isEmpty()) {
    // Shorter stacks are not split; at 13 words a donation takes 6, or 7 to keep a range whole.
    if (mStack.length >= 13 && aCoordinator->hasWaiting()) {
      aCoordinator->donateWork(this);
    }
    if (!processMarkStackTop(aBudget)) {
      return false;
    }
  }
  return true;
}

bool GCMarker::markInParallel(MarkColor aColor, SliceBudget& aBudget) {
  MarkingRuntime& marking = *mGC->marking;
  // True here means only that the caller can go on by itself, not that the colour is done. Only
  // the main marker may start a parallel pass, and only with work of this colour at hand.
  if (this != mGC->marker || !marking.parallelMarkingEnabled || marking.extraMarkers.Empty() ||
      mGC->heapSize.load(std::memory_order_relaxed) < marking.parallelMarkingThreshold ||
      !hasEntries(aColor)) {
    return true;
  }
  ++marking.parallelSlices;
  MarkColor saved = mColor;
  setMarkColor(aColor);
  ParallelMarkCoordinator coordinator(mGC, aColor);
  for (size_t i = 1; i < coordinator.count(); ++i) {
    GCMarker* m = coordinator.marker(i);
    m->setMarkColor(aColor);
    // Each empty marker takes half of what remains: from 800 words the first gets 400, the second
    // 200, the third 100. This happens before any task starts, so no lock is needed.
    if (m->mStack.isEmpty() && mStack.length > 2) {
      (void)moveWork(m, this, false);
    }
  }
  setMarkColor(saved);
  EngineVector<MarkWorkerTask*, 8> tasks;
  bool finished = true;
  for (size_t i = 1; i < coordinator.count(); ++i) {
    auto* task = new (std::nothrow) MarkWorkerTask(mGC, &coordinator, i, aBudget);
    if (!task || !tasks.Append(task)) {
      delete task;
      break;  // fewer threads mark; the work stays on the stacks
    }
    task->start();
  }
  MarkingState state = mState;
  finished = coordinator.runTask(0, aBudget);
  // runTask leaves the marker in regular mode, so weak marking has to be restored for the rest of
  // the slice.
  if (state == MarkingState::WeakMarking) {
    (void)enterWeakMarkingMode();  // it was allowed before the parallel pass
  }
  setMarkColor(saved);
  for (MarkWorkerTask* task : tasks) {
    // The stacks of the other markers may be touched only after their threads are done. One
    // exhausted budget makes the whole pass unfinished.
    task->join();
    finished &= task->finished;
    delete task;
  }
  // Unfinished work goes back to the main marker, which finishes the colour (weak maps, delayed
  // marking) on its own.
  setMarkColor(aColor);
  for (size_t i = 1; i < coordinator.count(); ++i) {
    GCMarker* m = coordinator.marker(i);
    m->setMarkColor(aColor);
    // Zero is also returned for an empty stack, and the loop below then does nothing. Markers
    // whose task never started give back here what they were handed at the start.
    if (!moveWork(this, m, true)) {
      // No room for all of it at once: entry by entry from the bottom, in order, delaying what
      // cannot be pushed (a range entry by its object).
      MarkStack& other = m->mStack;
      for (size_t i = 0; i < other.length; ++i) {
        bool range = i + 1 < other.length &&
                     (other.data[i + 1] & 7) == uintptr_t(StackTag::Range);
        uintptr_t cellWord = range ? other.data[i + 1] : other.data[i];
        bool pushed = mStack.push(other.data[i]);
        if (range) {
          ++i;
          // When only the first word of a range fits, it is taken off again, so that no lone index
          // word is left to be read as an entry.
          if (pushed && !mStack.push(other.data[i])) {
            --mStack.length;
            pushed = false;
          }
        }
        if (!pushed) {
          delayMarkingChildren(reinterpret_cast<Cell*>(cellWord & ~uintptr_t(7)));
        }
      }
      other.length = 0;
    }
    m->setMarkColor(MarkColor::Black);
  }
  setMarkColor(saved);
  return finished;
}

// ---- Barriers ------------------------------------------------------------------------------------

void PreBarrierTenuredCell(Cell* aCell) {
  // Black is final, so such a cell needs no more work. Any other is marked through the main
  // marker, with its children traced or queued.
  if (IsMarkedBlack(aCell)) {
    return;
  }
  aCell->zoneHeap()->gc->marker->markAndTraverseEdge(aCell, aCell->getTraceKind());
}

void PreWriteBarrierCell(Cell* aCell) {
  if (IsMarkedBlack(aCell)) {
    return;
  }
  ZoneHeap* zone = aCell->zoneHeap();
  // Background finalization touches atoms without marking them.
  if (zone->isAtomsZone() && TlsContext.get() != zone->gc->rt->mainContext) {
    return;
  }
  zone->gc->marker->markAndTraverseEdge(aCell, aCell->getTraceKind());
}

void MarkCellDuringIncrementalGC(JS::GCCellPtr aThing) {
  Cell* cell = aThing.asCell();
  cell->zoneHeap()->gc->marker->markAndTraverseEdge(cell, aThing.kind());
}

bool IsCellDyingDuringSweep(Cell* const* aCellp) {
  // *aCellp must not be null. Cells of zones that are not sweeping are never reported, whatever
  // their mark bits say.
  const Cell* cell = *aCellp;
  return cell->zoneHeap()->isGCSweeping() && !IsMarkedBlack(cell) && !IsMarkedGray(cell);
}

namespace {
// Values whose top 16 bits are 0xFFFB or more carry a cell address in their payload, which
// ValueCell extracts. The address can still be null, so callers test it.
bool HoldsGCThing(const JS::Value& aValue) { return (aValue.AsRawBits() >> 48) >= 0xFFFB; }
Cell* ValueCell(const JS::Value& aValue) {
  return reinterpret_cast<Cell*>(aValue.AsRawBits() & JS::Value::kPayloadMask);
}
}  // namespace

void WriteBarrierObjectField(JSObject** aField, JSObject* aPrevious, JSObject* aNext) {
  // Nursery cells are never marked: a minor collection runs before every major one.
  if (aPrevious && !IsInsideNursery(reinterpret_cast<Cell*>(aPrevious))) {
    Cell* cell = reinterpret_cast<Cell*>(aPrevious);
    // The old target is marked before the field loses it. Otherwise script could move the last
    // reference into an object already scanned, and the marker would never see it.
    if (cell->zoneHeap()->needsIncrementalBarrier()) {
      PreWriteBarrierCell(cell);
    }
  }
  PostWriteBarrierObjectField(aField, aPrevious, aNext);
}

void WriteBarrierStringField(JSString** aField, JSString* aPrevious, JSString* aNext) {
  if (aPrevious && !IsInsideNursery(reinterpret_cast<Cell*>(aPrevious))) {
    Cell* cell = reinterpret_cast<Cell*>(aPrevious);
    if (cell->zoneHeap()->needsIncrementalBarrier()) {
      PreWriteBarrierCell(cell);
    }
  }
  PostWriteBarrierCellField(reinterpret_cast<Cell**>(aField), reinterpret_cast<Cell*>(aPrevious),
                            reinterpret_cast<Cell*>(aNext));
}

void PostWriteBarrierObjectField(JSObject** aField, JSObject* aPrevious, JSObject* aNext) {
  PostBarrierObjectCellField(aField, aPrevious, aNext);
}
void PostWriteBarrierCellField(Cell** aField, Cell* aPrevious, Cell* aNext) {
  PostBarrierStringCellField(aField, aPrevious, aNext);
}

void WriteBarrierValueField(JS::Value* aField, const JS::Value* aPrevious, const JS::Value* aNext) {
  (void)aField;
  (void)aNext;
  // Only the previous value is dealt with here; recording a young aNext is not part of this call.
  if (HoldsGCThing(*aPrevious)) {
    Cell* cell = ValueCell(*aPrevious);
    if (cell && !IsInsideNursery(cell) && cell->zoneHeap()->needsIncrementalBarrier()) {
      PreWriteBarrierCell(cell);
    }
  }
}

void PreWriteBarrierField(void*, Cell* aPrevious, Cell*) {
  if (aPrevious && !IsInsideNursery(aPrevious) &&
      aPrevious->zoneHeap()->needsIncrementalBarrier()) {
    PreWriteBarrierCell(aPrevious);
  }
}

// ---- Gray unmarking ------------------------------------------------------------------------------

namespace {

class GrayUnmarkingTracer : public Tracer {
 public:
  GrayUnmarkingTracer(GCMarker* aMarker, const TracerHandlers* aHandlers)
      : Tracer(aHandlers, aMarker->runtime, TracerKind::GrayUnmarking), marker(aMarker) {}
  bool anyUnmarked = false;
  bool outOfMemory = false;
  GCMarker* marker;

  void visit(Cell* aCell, JS::TraceKind aKind) {
    // Young cells are never gray.
    if (!kGrayTraceKinds[size_t(aKind)] || IsInsideNursery(aCell)) {
      return;
    }
    ZoneHeap* zone = aCell->zoneHeap();
    if (zone->state == GCState::Prepare || IsMarkedBlack(aCell)) {
      return;
    }
    // While the zone is being marked, the cell goes to the marker, whose stack takes care of the
    // children, instead of the unmarking stack.
    if (zone->isGCMarking()) {
      marker->markAndTraverseEdge(aCell, aKind);
      anyUnmarked = true;
      return;
    }
    anyUnmarked = true;
    if (!IsMarkedGray(aCell)) {
      return;
    }
    (void)MarkBlackFromGray(aCell);
    // The cell is already black at this point, so a cycle that leads back to it stops at the test
    // above. Only cells that were gray are pushed; their children are traced by the loop in
    // UnmarkGrayGCThing.
    if (!marker->unmarkGrayStack.Append(
            JS::GCCellPtr::FromRawBits(aCell->address() | JS::GCCellPtr::kOutOfLineKind))) {
      outOfMemory = true;
    }
  }
};

template <JS::TraceKind Kind>
bool UnmarkGrayHandler(Tracer* aTrc, Cell** aThingp, const char*) {
  if (*aThingp) {
    static_cast<GrayUnmarkingTracer*>(aTrc)->visit(*aThingp, Kind);
  }
  return true;
}

constexpr TracerHandlers kUnmarkGrayHandlers = {
    UnmarkGrayHandler<JS::TraceKind::BaseShape>,    UnmarkGrayHandler<JS::TraceKind::JitCode>,
    UnmarkGrayHandler<JS::TraceKind::Scope>,        UnmarkGrayHandler<JS::TraceKind::Object>,
    UnmarkGrayHandler<JS::TraceKind::Script>,       UnmarkGrayHandler<JS::TraceKind::Shape>,
    UnmarkGrayHandler<JS::TraceKind::String>,       UnmarkGrayHandler<JS::TraceKind::Symbol>,
    UnmarkGrayHandler<JS::TraceKind::BigInt>,       UnmarkGrayHandler<JS::TraceKind::RegExpShared>,
    UnmarkGrayHandler<JS::TraceKind::GetterSetter>, UnmarkGrayHandler<JS::TraceKind::PropMap>,
};

}  // namespace

std::atomic<uint32_t> gGrayBitsInvalid{0};

bool UnmarkGrayTenuredCell(Cell* aCell) {
  return JS::UnmarkGrayGCThing(JS::GCCellPtr(aCell));
}

void ExposeGCThingToActiveJS(JS::GCCellPtr aThing) {
  Cell* cell = aThing.asCell();
  // A young cell is never gray, and every marking slice starts with an empty nursery, so the
  // marker never needs to hear of one.
  if (IsInsideNursery(cell) || IsMarkedBlack(cell)) {
    return;
  }
  ZoneHeap* zone = cell->zoneHeap();
  // During marking the cell is given to the marker even if it is still unmarked, because script
  // may now store it where the marker has already been. Otherwise only a gray cell needs work.
  if (zone->needsIncrementalBarrier()) {
    MarkCellDuringIncrementalGC(aThing);
  } else if (zone->state != GCState::Prepare && IsMarkedGray(cell)) {
    (void)JS::UnmarkGrayGCThing(aThing);
  }
}

// ---- Liveness ------------------------------------------------------------------------------------

bool IsAboutToBeFinalized(const Cell* aCell) {
  // An unmarked cell counts as dead only while its zone is sweeping; before that it may simply not
  // have been reached yet.
  return aCell->zoneHeap()->isGCSweeping() && !IsMarkedAny(aCell);
}

bool TraceWeakEdge(Cell** aEdge) {
  // A null edge is left alone and counts as alive. False means the edge was cleared, so its holder
  // can drop the entry.
  if (*aEdge && IsAboutToBeFinalized(*aEdge)) {
    *aEdge = nullptr;
    return false;
  }
  return true;
}

namespace {
bool SweepHandler(Tracer*, Cell** aThingp, const char*) {
  // Unlike TraceWeakEdge this leaves the dying edge as it is and only returns false, so clearing
  // it is up to whoever asked.
  return !*aThingp || !IsAboutToBeFinalized(*aThingp);
}
constexpr TracerHandlers kSweepHandlers = {
    SweepHandler, SweepHandler, SweepHandler, SweepHandler, SweepHandler, SweepHandler,
    SweepHandler, SweepHandler, SweepHandler, SweepHandler, SweepHandler, SweepHandler,
};
}  // namespace

SweepingTracer::SweepingTracer(JSRuntime* aRuntime)
    : Tracer(&kSweepHandlers, aRuntime, TracerKind::Sweeping, 3, 1) {}

}  // namespace js::gc

namespace JS {

void PostBarrierObjectField(JSObject** aField, JSObject* aPrevious, JSObject* aNext) {
  js::gc::PostWriteBarrierObjectField(aField, aPrevious, aNext);
}

// Blackens a gray cell and the gray cells reachable from it, using a stack on the marker rather
// than recursion. True means the visit found something to unmark or mark; false also covers a zone
// still in Prepare, where nothing is done.
bool UnmarkGrayGCThing(GCCellPtr aThing) {
  using namespace js::gc;
  Cell* cell = aThing.asCell();
  ZoneHeap* zone = cell->zoneHeap();
  if (zone->state == GCState::Prepare) {
    return false;
  }
  GCMarker* marker = zone->gc->marker;
  if (!marker) {
    halvane::detail::InvalidArrayIndex_CRASH(0, 0);
  }
  GrayUnmarkingTracer trc(marker, &kUnmarkGrayHandlers);
  TraceKind kind = aThing.kind();
  if (kind == TraceKind::Null || size_t(kind) >= kTraceKindCount) {
    HLV_CRASH("Invalid trace kind in MapGCThingTyped for GCCellPtr.");
  }
  trc.visit(cell, kind);
  while (!marker->unmarkGrayStack.Empty() && !trc.outOfMemory) {
    GCCellPtr next = marker->unmarkGrayStack.Back();
    marker->unmarkGrayStack.PopBack();
    TraceCellChildren(&trc, next);
  }
  if (trc.outOfMemory) {
    marker->unmarkGrayStack.Clear();
    // The walk was cut short, so gray cells may remain below black ones. The bits record this for
    // users of the gray marks: 1 outside marking, 3 during it.
    gGrayBitsInvalid.fetch_or(marker->isMarking() ? 3 : 1);
  }
  return trc.anyUnmarked;
}

bool GCThingIsMarkedGray(GCCellPtr aThing) {
  return aThing && !js::gc::IsInsideNursery(aThing.asCell()) &&
         js::gc::IsMarkedGray(aThing.asCell());
}

bool GCThingIsMarkedGrayInCC(GCCellPtr aThing) {
  if (!aThing) {
    return false;
  }
  if (js::gc::IsInsideNursery(aThing.asCell())) return false;
  js::gc::ZoneHeap* zone = aThing.asCell()->zoneHeap();
  // While the zone is being marked its gray bits are not final, since a gray cell can still turn
  // black, so the answer is false.
  return !zone->isGCMarking() && js::gc::IsMarkedGray(aThing.asCell());
}

}  // namespace JS
