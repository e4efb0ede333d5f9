/*
 * Keeps two bits of state per object slot, telling whether the property there has held one value
 * since tracking began, and a list of dependents that rely on each slot. A first write marks a
 * slot constant; a second one, a removal, a shadowing or a prototype change notifies the
 * dependents that are still live and forgets them. Fuses are owned by a map keyed by object cell,
 * created on demand and hung off the shape zone. That map must follow the collector: minor
 * collections rekey or drop entries, and sweeping drops dead objects and dead dependents.
 */
#include "js/src/vm/ObjectFuse.h"

#include <new>

#include "js/src/gc/Marking.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Shape.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

void NoCompilerInvalidate(const FuseDependent&, const char*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the optimising compiler (fuse dependents)");
}
bool NoCompilerIsLive(const FuseDependent&) {
  // Without the compiler no compilation is current.
  return false;
}

// With these defaults no dependent counts as live, so the invalidate hook is not reached from this
// code and every compaction empties the list it works on.
constinit halvane::Seam<FuseDependentHooks> sFuseDependentSeam({
    .invalidate = NoCompilerInvalidate,
    .isLive = NoCompilerIsLive,
});

// Sixteen two-bit states share a word. Slot 37 lies in word 2 (37 / 16) at bit 10 (2 * 5).
uint32_t WordIndex(uint32_t aSlot) { return aSlot / 16; }
uint32_t BitShift(uint32_t aSlot) { return 2 * (aSlot % 16); }

}  // namespace

halvane::Seam<FuseDependentHooks>& FuseDependentSeam() { return sFuseDependentSeam; }

ObjectFuse::~ObjectFuse() { js_free(mWords); }

// A slot past the end of the table reads as untracked, so the table needs to grow only when a slot
// is first marked.
ObjectFuse::PropertyState ObjectFuse::getPropertyState(PropertyInfo aInfo) const {
  uint32_t slot = aInfo.slot();
  if (WordIndex(slot) >= mWordCount) return PropertyState::Untracked;
  uint32_t bits = (mWords[WordIndex(slot)] >> BitShift(slot)) & 3;
  // Two bits can hold four values but there are only three states, so 3 means the word was not
  // written by setState.
  if (bits == 3) HLV_CRASH("Unreachable");
  return PropertyState(bits);
}

const char* ObjectFuse::getPropertyStateString(PropertyState aState) {
  switch (aState) {
    case PropertyState::Untracked:
      return "Untracked";
    case PropertyState::Constant:
      return "Constant";
    case PropertyState::NotConstant:
      return "NotConstant";
  }
  HLV_CRASH("Unreachable");
}

// The slot's word must already exist; markConstant is the one place that grows the table.
void ObjectFuse::setState(uint32_t aSlot, PropertyState aState) {
  uint32_t& word = mWords[WordIndex(aSlot)];
  word = (word & ~(3u << BitShift(aSlot))) | (uint32_t(aState) << BitShift(aSlot));
}

// Returns false only when memory runs out, and then the old table and its count are unchanged.
// Marking slot 37 in an empty table allocates three words, covering slots 0 to 47.
bool ObjectFuse::markConstant(uint32_t aSlot) {
  uint32_t index = WordIndex(aSlot);
  if (index >= mWordCount) {
    // Exactly the words needed: slots are few and sparse growth would waste them.
    auto* words = static_cast<uint32_t*>(js_realloc(mWords, size_t(index + 1) * sizeof(uint32_t)));
    if (!words) return false;
    // Reallocated memory is not cleared, and stray bits would read as states for slots that were
    // never marked.
    for (uint32_t i = mWordCount; i <= index; ++i) words[i] = 0;
    mWords = words;
    mWordCount = index + 1;
  }
  setState(aSlot, PropertyState::Constant);
  return true;
}

// The counter sticks at its maximum instead of wrapping, so an old generation number can't come
// round again. From then on tryOptimizeConstantProperty refuses every property.
void ObjectFuse::advanceGeneration() {
  if (mGeneration != kSaturatedGeneration) ++mGeneration;
}

// Notifies the slot's live dependents, then drops the whole set, so a dependent that still cares
// must be added again.
void ObjectFuse::invalidateSlot(uint32_t aSlot, const char* aReason) {
  if (mDependencies.Empty()) return;
  auto p = mDependencies.Find(aSlot);
  if (!p.Found()) return;
  const FuseDependentHooks& hooks = FuseDependentSeam().Get();
  for (const FuseDependent& dependent : p->value.dependents) {
    if (hooks.isLive(dependent)) hooks.invalidate(dependent, aReason);
  }
  mDependencies.RemoveAt(p);
}

// A true result means the slot is now marked constant, including one that was untracked until this
// call. It registers nothing: the caller has to use addDependency to hear of later changes.
bool ObjectFuse::tryOptimizeConstantProperty(PropertyKey aKey, PropertyInfo aInfo) {
  HLV_RELEASE_ASSERT(ObjectFuse::tracksPropertyKey(aKey));
  if (mGeneration == kSaturatedGeneration) return false;
  switch (getPropertyState(aInfo)) {
    case PropertyState::Untracked:
      return markConstant(aInfo.slot());
    case PropertyState::Constant:
      return true;
    case PropertyState::NotConstant:
      return false;
  }
  return false;
}

bool ObjectFuse::addDependency(uint32_t aSlot, const FuseDependent& aDependent) {
  auto p = mDependencies.FindForInsert(aSlot);
  if (!p.Found() && !mDependencies.InsertAt(p, aSlot, FuseDependentSet())) return false;
  FuseDependentSet& set = p->value;
  // Only a repeat of the last entry is caught, which avoids a search; the same dependent can
  // appear twice if another came between.
  if (!set.dependents.Empty() && set.dependents.Back() == aDependent) return true;
  // Dead entries are purged once the list has more than doubled since the last purge, which
  // spreads the cost over many additions. If 4 were kept last time, the next purge happens when
  // the list has reached 9.
  if (set.dependents.Length() > 2 * set.lengthAfterCompaction) {
    const FuseDependentHooks& hooks = FuseDependentSeam().Get();
    size_t kept = 0;
    for (size_t i = 0; i < set.dependents.Length(); ++i) {
      if (hooks.isLive(set.dependents[i])) set.dependents[kept++] = set.dependents[i];
    }
    set.dependents.ShrinkTo(kept);
    set.lengthAfterCompaction = kept;
  }
  return set.dependents.Append(aDependent);
}

// Writing three values in turn to an untracked slot makes it constant, then not constant with its
// dependents notified, then changes nothing. The generation doesn't advance here, unlike in the
// other handlers that invalidate.
void ObjectFuse::handlePropertyValueChange(JSContext*, PropertyInfo aInfo) {
  if (aInfo.isCustomDataProperty()) return;
  switch (getPropertyState(aInfo)) {
    case PropertyState::Constant:
      mInvalidated = 1;
      // The state changes before the hooks run, so a hook that looks at the slot already finds it
      // not constant.
      setState(aInfo.slot(), PropertyState::NotConstant);
      invalidateSlot(aInfo.slot(), "changed constant property");
      return;
    case PropertyState::NotConstant:
      return;
    case PropertyState::Untracked:
      // The first write starts tracking the value written; without memory it stays untracked.
      (void)markConstant(aInfo.slot());
      return;
  }
}

// The flag is only ever set to true, so the caller must initialise it to false.
void ObjectFuse::handlePropertyRemove(JSContext*, PropertyInfo aInfo, bool* aWasTracked) {
  if (aInfo.isCustomDataProperty() || getPropertyState(aInfo) == PropertyState::Untracked) {
    return;
  }
  *aWasTracked = true;
  mInvalidated = 1;
  advanceGeneration();
  invalidateSlot(aInfo.slot(), "removed property");
  setState(aInfo.slot(), PropertyState::NotConstant);
}

// Lets the slot start afresh, so the next write marks it constant again. Dependents are not
// notified or removed here.
void ObjectFuse::resetPropertyState(PropertyInfo aInfo) {
  HLV_RELEASE_ASSERT(WordIndex(aInfo.slot()) < mWordCount);
  setState(aInfo.slot(), PropertyState::Untracked);
}

// The property's own value hasn't changed, so its state stays as it was; only the dependents and
// the generation are affected.
void ObjectFuse::handleTeleportingShadowedProperty(JSContext*, PropertyInfo aInfo) {
  if (aInfo.isCustomDataProperty() || getPropertyState(aInfo) == PropertyState::Untracked) {
    return;
  }
  mInvalidated = 1;
  advanceGeneration();
  invalidateSlot(aInfo.slot(), "teleporting shadowed property");
}

void ObjectFuse::handleShadowedGlobalProperty(JSContext*, PropertyInfo aInfo) {
  if (getPropertyState(aInfo) == PropertyState::Untracked) return;
  mInvalidated = 1;
  advanceGeneration();
  invalidateSlot(aInfo.slot(), "shadowed global property");
}

// Dependents of every slot are notified, since no single property is at fault. Slot states
// survive.
void ObjectFuse::handleProtoMutation(JSContext*) {
  mInvalidated = 1;
  advanceGeneration();
  const FuseDependentHooks& hooks = FuseDependentSeam().Get();
  for (auto it = decltype(mDependencies)::ModIterator(mDependencies); !it.Done(); it.Next()) {
    for (const FuseDependent& dependent : it.Get().value.dependents) {
      if (hooks.isLive(dependent)) hooks.invalidate(dependent, "proto mutation");
    }
  }
  mDependencies.Clear();
}

void ObjectFuse::sweepDependents() {
  const FuseDependentHooks& hooks = FuseDependentSeam().Get();
  for (auto it = decltype(mDependencies)::ModIterator(mDependencies); !it.Done(); it.Next()) {
    FuseDependentSet& set = it.Get().value;
    size_t kept = 0;
    for (size_t i = 0; i < set.dependents.Length(); ++i) {
      // Survivors move down in place and keep their order; the write position never passes the
      // read position.
      if (hooks.isLive(set.dependents[i])) set.dependents[kept++] = set.dependents[i];
    }
    set.dependents.ShrinkTo(kept);
    set.lengthAfterCompaction = kept;
    if (kept == 0) it.RemoveCurrent();
  }
}

// ---- The zone's map ---------------------------------------------------------------------------

ObjectFuseMap::~ObjectFuseMap() {
  // The nursery must forget this table before it goes away, or it would keep a dangling pointer.
  if (mNursery) mNursery->unregisterWeakTable(this);
  for (auto it = decltype(mMap)::ModIterator(mMap); !it.Done(); it.Next()) delete it.Get().value;
}

ObjectFuse* ObjectFuseMap::get(JSObject* aObject) {
  auto* cell = reinterpret_cast<gc::Cell*>(aObject);
  HashNumber hash;
  // getOrCreate gives a key its hash before inserting it, so an object without one can't be in the
  // map.
  if (!gc::CellIdHasher::maybeGetHash(&cell, &hash)) return nullptr;
  auto p = mMap.Find(cell);
  if (!p.Found()) return nullptr;
  // During sweeping an entry may belong to an object that is about to die and that sweep has not
  // reached yet. It is removed here, so its fuse is never handed out.
  if (cell->zoneHeap()->isGCSweeping() && gc::IsAboutToBeFinalized(p->key)) {
    delete p->value;
    mMap.RemoveAt(p);
    return nullptr;
  }
  return p->value;
}

ObjectFuse* ObjectFuseMap::getOrCreate(JSContext* aCx, JSObject* aObject) {
  auto* cell = reinterpret_cast<gc::Cell*>(aObject);
  HashNumber hash;
  if (!gc::CellIdHasher::ensureHash(&cell, &hash)) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  if (ObjectFuse* fuse = get(aObject)) return fuse;
  // The table is registered before the insertion, so no nursery key enters the map without the
  // nursery knowing about it.
  if (gc::IsInsideNursery(cell) && !mNursery->registerWeakTableWithNurseryEntries(this)) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  auto* fuse = new (std::nothrow) ObjectFuse();
  if (!fuse || !mMap.Put(cell, fuse)) {
    delete fuse;
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return fuse;
}

// Keys outside the collected space are left alone. A forwarded key is replaced by its new address,
// and a key that was not forwarded is dead, so its fuse is freed.
void ObjectFuseMap::sweepAfterMinorCollection(gc::Nursery* aNursery) {
  for (auto it = decltype(mMap)::ModIterator(mMap); !it.Done(); it.Next()) {
    gc::Cell* cell = it.Get().key;
    if (!gc::IsInsideNursery(cell) || !aNursery->inCollectedSpace(cell)) continue;
    if (gc::IsNurseryForwarded(cell)) {
      // The promoted copy took the unique id along, so it hashes as the old key did.
      gc::Cell* copy = gc::NurseryForwarded(cell);
      it.RekeyCurrent(copy, copy);
    } else {
      delete it.Get().value;
      it.RemoveCurrent();
    }
  }
}

void ObjectFuseMap::sweep() {
  for (auto it = decltype(mMap)::ModIterator(mMap); !it.Done(); it.Next()) {
    if (gc::IsAboutToBeFinalized(it.Get().key)) {
      delete it.Get().value;
      it.RemoveCurrent();
    } else {
      it.Get().value->sweepDependents();
    }
  }
}

// Null means either that the shape zone could not be had or that memory ran out creating the map
// on first use.
ObjectFuseMap* GetObjectFuseMap(JSContext* aCx) {
  ShapeZone* shapes = GetShapeZone(aCx);
  if (!shapes) return nullptr;
  if (!shapes->objectFuses) {
    shapes->objectFuses = new (std::nothrow) ObjectFuseMap(aCx->runtime()->gc->nursery);
    if (!shapes->objectFuses) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
  }
  return shapes->objectFuses;
}

namespace {
RealmFuseWatchHook sRealmFuseWatchHook = nullptr;
}  // namespace

void SetRealmFuseWatchHook(RealmFuseWatchHook aHook) { sRealmFuseWatchHook = aHook; }

void NoteFuseWatchedChange(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                           bool aProtoChange) {
  // Changes to integer keys are not passed on unless the prototype changed, and without a hook
  // nothing happens.
  if (sRealmFuseWatchHook && (aProtoChange || !aKey.isInt())) {
    sRealmFuseWatchHook(aCx, aObject, aKey, aProtoChange);
  }
}

}  // namespace js
