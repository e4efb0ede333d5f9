// Execution counts of scripts, kept per zone outside the scripts.
#include <string.h>

#include <new>

#include "js/src/gc/Marking.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Script.h"

namespace js {

namespace {

// The first record whose offset is at least aTarget (or the end).
size_t LowerBound(const EngineVector<PCCount>& aCounts, uint64_t aTarget) {
  // The vector must be sorted by ascending pcOffset. The answer stays within [first, first + n];
  // for offsets 0, 4, 9 and target 5, the probe of 4 moves first to 2, the probe of 9 sets n to 0,
  // and 2 is returned.
  size_t first = 0;
  size_t n = aCounts.Length();
  while (n > 0) {
    size_t half = n / 2;
    if (aCounts[first + half].pcOffset < aTarget) {
      first += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return first;
}

// Gives null when no record sits exactly at the offset. The length test comes first because
// LowerBound returns the length when all offsets are smaller.
PCCount* FindExact(EngineVector<PCCount>& aCounts, uint64_t aTarget) {
  size_t at = LowerBound(aCounts, aTarget);
  return at < aCounts.Length() && aCounts[at].pcOffset == aTarget ? &aCounts[at] : nullptr;
}

// The last record whose offset is at most aTarget, or null.
const PCCount* LastAtOrBefore(const EngineVector<PCCount>& aCounts, uint64_t aTarget) {
  size_t at = LowerBound(aCounts, aTarget);
  if (at < aCounts.Length() && aCounts[at].pcOffset == aTarget) {
    return &aCounts[at];
  }
  // Without an exact match, the record just before the insertion point is the nearest lower one;
  // at position 0 there is none.
  return at == 0 ? nullptr : &aCounts[at - 1];
}

// The result is null until initScriptCounts has made the zone's map, so callers that dereference
// it need a script whose counts were set up.
ScriptCountsMap* MapOf(BaseScript* aScript) {
  return static_cast<ScriptCountsMap*>(aScript->zoneHeap()->scriptCounts);
}

}  // namespace

void OptimizedScriptCounts::DestroyList(OptimizedScriptCounts* aCounts) {
  while (aCounts) {
    // The link is read first because the node holding it is freed below. The loop keeps long
    // chains off the call stack and does nothing for null.
    OptimizedScriptCounts* previous = aCounts->previous;
    for (uint64_t i = 0; i < aCounts->numBlocks; ++i) {
      js_free(aCounts->blocks[i].description);
      js_free(aCounts->blocks[i].successors);
      js_free(aCounts->blocks[i].code);
    }
    js_free(aCounts->blocks);
    js_free(aCounts);
    aCounts = previous;
  }
}

ScriptCounts::~ScriptCounts() { OptimizedScriptCounts::DestroyList(optimizedCounts); }

ScriptCounts::ScriptCounts(ScriptCounts&& aOther) noexcept
    : pcCounts(std::move(aOther.pcCounts)),
      throwCounts(std::move(aOther.throwCounts)),
      optimizedCounts(aOther.optimizedCounts) {
  // The list has a single owner; if the source kept the pointer, both destructors would free the
  // same nodes.
  aOther.optimizedCounts = nullptr;
}

ScriptCounts& ScriptCounts::operator=(ScriptCounts&& aOther) noexcept {
  // On self-assignment the list would be destroyed and then adopted again.
  if (this != &aOther) {
    OptimizedScriptCounts::DestroyList(optimizedCounts);
    pcCounts = std::move(aOther.pcCounts);
    throwCounts = std::move(aOther.throwCounts);
    optimizedCounts = aOther.optimizedCounts;
    aOther.optimizedCounts = nullptr;
  }
  return *this;
}

PCCount* ScriptCounts::findPCCounts(size_t aOffset) { return FindExact(pcCounts, aOffset); }
PCCount* ScriptCounts::findThrowCounts(size_t aOffset) { return FindExact(throwCounts, aOffset); }

size_t ScriptCounts::sizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const {
  size_t n = aMallocSizeOf(this) + pcCounts.SizeOfExcludingThis(aMallocSizeOf) +
             throwCounts.SizeOfExcludingThis(aMallocSizeOf);
  // Walks the same chain and the same block buffers that DestroyList frees, so a buffer added to
  // one belongs in the other.
  for (const OptimizedScriptCounts* c = optimizedCounts; c; c = c->previous) {
    n += aMallocSizeOf(c) + aMallocSizeOf(c->blocks);
    for (uint64_t i = 0; i < c->numBlocks; ++i) {
      n += aMallocSizeOf(c->blocks[i].description) + aMallocSizeOf(c->blocks[i].successors) +
           aMallocSizeOf(c->blocks[i].code);
    }
  }
  return n;
}

// Appending first makes room for one more element, and its value is then overwritten by the shift.
// Inserting at index 1 of [a, b, c] moves c and b up and writes the new element between a and b.
// Growth can move the storage, so earlier pointers into the vector must not be kept across a call.
// Null means out of memory, with the vector's order unchanged.
PCCount* JsVector16Insert(EngineVector<PCCount>& aVector, size_t aIndex, const PCCount& aElement) {
  if (!aVector.Append(aElement)) {
    return nullptr;
  }
  for (size_t i = aVector.Length() - 1; i > aIndex; --i) {
    aVector[i] = aVector[i - 1];
  }
  aVector[aIndex] = aElement;
  return &aVector[aIndex];
}

// ---- The zone's map ----------------------------------------------------------------------------

ScriptCountsMap::~ScriptCountsMap() {
  for (decltype(mMap)::ModIterator it(mMap); !it.Done(); it.Next()) {
    delete it.Get().value;
  }
}

// Returns the number of entries before tracing, not the number that survive.
size_t ScriptCountsMap::traceWeak(Tracer* aTrc, bool aNeedsLock) {
  size_t before = mMap.Count();
  if (before == 0) {
    return 0;
  }
  halvane::detail::MutexImpl* lock = aNeedsLock ? &zone()->gc->mLock : nullptr;
  if (lock) lock->lock();
  {
    // This inner scope destroys the iterator before the unlock, so anything its destructor does to
    // the table still happens under the lock.
    decltype(mMap)::ModIterator it(mMap);
    for (; !it.Done(); it.Next()) {
      auto* cell = reinterpret_cast<gc::Cell*>(it.Get().key);
      // A false result means the script did not survive. The map owns the record through a plain
      // pointer, so it is deleted before the entry goes.
      if (!aTrc->dispatch(JS::TraceKind::Script, &cell, "traceWeak")) {
        delete it.Get().value;
        it.RemoveCurrent();
      } else if (cell != reinterpret_cast<gc::Cell*>(it.Get().key)) {
        auto* moved = reinterpret_cast<BaseScript*>(cell);
        // The table is keyed by the script's address, so an entry left under the old one could no
        // longer be found after a move.
        it.RekeyCurrent(moved, moved);
      }
    }
  }
  if (lock) lock->unlock();
  return before;
}

// ---- Scripts -----------------------------------------------------------------------------------

bool JSScript::initScriptCounts(JSContext* aCx) {
  // Works in stages: collect the positions to count, turn them into zeroed records, then attach
  // those to the zone's map. Until the last stage succeeds the script's flag stays clear.
  const uint8_t* start = code();
  const uint8_t* end = start + codeLength();
  const uint8_t* main = start + mainOffset();
  EngineVector<const uint8_t*, 16> positions;
  uint32_t (*lengthOf)(uint8_t) = GetScriptBytecodeHooks().opcodeLength;
  for (const uint8_t* pc = start; pc < end;) {
    // The main entry is counted whatever its opcode, which gives hitCount a base for offsets it
    // clamps to mainOffset.
    if (IsCountedOpcode(*pc) || pc == main) {
      if (!positions.Append(pc)) {
        aCx->ReportOutOfMemory();
        return false;
      }
    }
    uint32_t length = lengthOf(*pc);
    if (length == 0) {
      // Without the instruction lengths the walk cannot go on: no counts.
      aCx->ReportOutOfMemory();
      return false;
    }
    pc += length;
  }
  EngineVector<PCCount> counts;
  // Reserving the full length up front is what permits the infallible appends below.
  if (!counts.Reserve(positions.Length())) {
    aCx->ReportOutOfMemory();
    return false;
  }
  for (const uint8_t* pc : positions) {
    // The walk runs forward, so the offsets come out ascending, as LowerBound requires.
    counts.InfallibleAppend(PCCount{uint64_t(pc - start), 0});
  }
  gc::ZoneHeap* zone = zoneHeap();
  // The map is made for the first counted script of the zone and stays there even if a later step
  // here fails.
  if (!zone->scriptCounts) {
    auto* map = new (std::nothrow) ScriptCountsMap(zone);
    if (!map) {
      aCx->ReportOutOfMemory();
      return false;
    }
    zone->scriptCounts = map;
  }
  auto* record = new (std::nothrow) ScriptCounts();
  if (!record) {
    aCx->ReportOutOfMemory();
    return false;
  }
  record->pcCounts = std::move(counts);
  if (!MapOf(this)->map().Put(static_cast<BaseScript*>(this), record)) {
    aCx->ReportOutOfMemory();
    // The map did not take the record, so it still has to be freed here.
    delete record;
    return false;
  }
  // Set only after the entry exists, because getScriptCounts dereferences the lookup without
  // checking it.
  mMutableFlags |= kHasScriptCounts;
  // Running interpreter frames of this script notice the counts at their next instruction; the
  // interpreter's activations do that once they keep an opcode mask.
  return true;
}

ScriptCounts& JSScript::getScriptCounts() {
  return *MapOf(this)->map().Find(static_cast<BaseScript*>(this))->value;
}

// Finds only counted positions; for any other pc the result is null, whereas hitCount falls back
// to an earlier one.
PCCount* JSScript::findPCCounts(const uint8_t* aPc) {
  return getScriptCounts().findPCCounts(size_t(aPc - code()));
}

PCCount* JSScript::getOrAddThrowCounts(const uint8_t* aPc) {
  ScriptCounts& counts = getScriptCounts();
  uint64_t offset = uint64_t(aPc - code());
  // One search serves both outcomes: it finds the existing record or gives the index at which a
  // new one keeps the vector sorted.
  size_t at = LowerBound(counts.throwCounts, offset);
  if (at < counts.throwCounts.Length() && counts.throwCounts[at].pcOffset == offset) {
    return &counts.throwCounts[at];
  }
  return JsVector16Insert(counts.throwCounts, at, PCCount{offset, 0});
}

uint64_t JSScript::hitCount(const uint8_t* aPc) {
  ScriptCounts& counts = getScriptCounts();
  uint64_t target = uint64_t(aPc - code());
  // Offsets before the main entry are treated as the main entry itself.
  if (target < mainOffset()) {
    target = mainOffset();
  }
  const PCCount* base = LastAtOrBefore(counts.pcCounts, target);
  if (!base) {
    return 0;
  }
  if (base->pcOffset == target) {
    return base->count;
  }
  // Exceptions raised after the counted position, up to and including pc, left early.
  uint64_t count = base->count;
  // Goes backwards through the throw records between the base and pc. With a base at 10 counted 5
  // times and 2 throws at 14, asking for 20 gives 5 - 2 = 3; the target then becomes 13, no throw
  // record above 10 is left, and 3 is returned.
  for (;;) {
    const PCCount* thrown = LastAtOrBefore(counts.throwCounts, target);
    if (!thrown || thrown->pcOffset <= base->pcOffset) {
      return count;
    }
    count -= thrown->count;
    // Cannot wrap below zero, since this offset is greater than the base's.
    target = thrown->pcOffset - 1;
  }
}

// Takes ownership of aCounts and puts it at the head, so the chain runs from newest to oldest.
void JSScript::addOptimizedBlockCounts(OptimizedScriptCounts* aCounts) {
  ScriptCounts& counts = getScriptCounts();
  if (counts.optimizedCounts) {
    aCounts->previous = counts.optimizedCounts;
  }
  counts.optimizedCounts = aCounts;
}

void JSScript::releaseScriptCounts(ScriptCounts* aOut) {
  // The script must have counts; the lookup result is used unchecked.
  ScriptCountsMap* map = MapOf(this);
  auto p = map->map().Find(static_cast<BaseScript*>(this));
  *aOut = std::move(*p->value);
  // The move took the optimized list out of the record, so this deletion does not free what aOut
  // now holds.
  delete p->value;
  // The barrier runs while the entry is still in the map, before the zone drops its reference to
  // the script during incremental marking.
  if (zoneHeap()->needsIncrementalBarrier()) {
    gc::PreWriteBarrierCell(this);
  }
  map->map().RemoveAtAndShrink(p);
  mMutableFlags &= ~kHasScriptCounts;
}

void JSScript::destroyScriptCounts() {
  if (hasScriptCounts()) {
    // The counts move into this local, whose destructor frees them at the end of the block.
    ScriptCounts counts;
    releaseScriptCounts(&counts);
  }
}

void JSScript::resetScriptCounts() {
  if (!hasScriptCounts()) {
    return;
  }
  ScriptCounts& counts = getScriptCounts();
  // Only the numbers are cleared; the records keep their offsets, and the optimized counts are
  // left as they are.
  for (PCCount& c : counts.pcCounts) c.count = 0;
  for (PCCount& c : counts.throwCounts) c.count = 0;
}

}  // namespace js
