/*
 * Collects property keys by walking an object and its prototype chain, and builds the reusable
 * name snapshots behind for-in loops. PropertyEnumerator::snapshot() hands the objects of the
 * chain to a native or non-native lister, which feeds keys through addChecked() or addEnumerated()
 * into one shared vector. GetIteratorForObject() turns that vector into an IteratorSnapshot owned
 * by an iterator object, or takes a cached one whose shapes still match. Running snapshots sit in
 * a per-zone list from Activate() until CloseForInIterator(), and SuppressDeletedProperty() walks
 * that list to mark names the loop must skip.
 */
#include "js/src/vm/KeyEnumeration.h"

#include <new>

#include "js/src/gc/Tracer.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ShapeProperties.h"
#include "js/src/vm/StringCompare.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// Object flags under which values cannot be read back by a recorded index.
constexpr uint32_t kNoIndexedReadsFlags = 0xC8;

// Integer keys and the names that spell array indices above the integer-key range: both come
// first, in index order.
bool IsIntegerLike(PropertyKey aKey) {
  return aKey.isInt() || (aKey.isAtom() && aKey.toAtom()->IsIndexAtom());
}

// Encodes where a value is stored: a fixed slot carries the 0x40000000 tag, a later slot is
// counted from the end of the fixed ones without a tag. With 4 fixed slots, slot 2 gives
// 0x40000002 and slot 6 gives 2. Anything but a data property with a slot gives
// kPropertyIndexNone.
uint32_t SlotIndex(const NativeObject* aObject, PropertyInfo aInfo) {
  if (!aInfo.isDataProperty() || !aInfo.hasSlot()) return kPropertyIndexNone;
  uint32_t fixed = aObject->numFixedSlots();
  return aInfo.slot() < fixed ? kPropertyIndexFixedSlot | aInfo.slot() : aInfo.slot() - fixed;
}

template <bool Checked>
bool Add(PropertyEnumerator* aEnumerator, PropertyKey aKey, bool aEnumerable, uint32_t aIndex) {
  return Checked ? aEnumerator->addChecked(aKey, aEnumerable, aIndex)
                 : aEnumerator->addEnumerated(aKey, aEnumerable, aIndex);
}

// Lists the current object's keys in passes: indexed elements, dense elements, integer keys among
// the ordinary properties, names, then symbols. The passes that sort or reverse remember where
// they began, so that they touch only their own keys.
template <bool Checked>
bool EnumerateNative(PropertyEnumerator* aEnumerator, PropertyKeyVector* aKeys) {
  NativeObject* object = aEnumerator->current()->asNative();
  if (const CustomDataClassHooks* hooks = CustomDataClassHooksFor(object->getClass())) {
    if (hooks->enumerate && !hooks->enumerate(aEnumerator->cx(), object)) return false;
  }
  uint32_t flags = aEnumerator->flags();
  bool noIndexedReads = object->shape()->objectFlags() & kNoIndexedReadsFlags;
  if (noIndexedReads) {
    aEnumerator->setIndicesState(PropertyEnumerator::IndicesState::Unavailable);
  }
  if (!(flags & kCollectSymbolsOnly)) {
    if (const IndexedElementHooks* indexed = IndexedElementHooksFor(object->getClass())) {
      uint64_t length = indexed->length(object);
      for (uint64_t i = 0; i < length; ++i) {
        PropertyKey key;
        // Integer keys end at 0x7FFFFFFF; from 2147483648 on, the index is spelled as an atom.
        if (i <= 0x7FFFFFFF) {
          key = PropertyKey::Int(uint32_t(i));
        } else {
          JSAtom* atom = NumberToAtom(aEnumerator->cx(), double(i));
          if (!atom) return false;
          key = PropertyKey::FromAtom(atom);
        }
        if (!Add<Checked>(aEnumerator, key, true, kPropertyIndexNone)) return false;
      }
    }
    uint32_t initialized = object->getDenseInitializedLength();
    for (uint32_t i = 0; i < initialized; ++i) {
      const JS::Value& element = object->getDenseElement(i);
      if (IsHole(element)) continue;
      HLV_RELEASE_ASSERT(!IsMagic(element) || IsHole(element));
      uint32_t index = noIndexedReads ? kPropertyIndexNone : kPropertyIndexElement | i;
      if (!Add<Checked>(aEnumerator, PropertyKey::Int(i), true, index)) return false;
    }
    // The name pass below drops integer keys, so one held among the ordinary properties is listed
    // only if the object carries this flag.
    if (object->hasFlag(kObjectFlagIndexed)) {
      // Integer keys among the ordinary properties, sorted ascending.
      size_t start = aKeys->Length();
      for (ShapePropertyIter iter(object->shape()); !iter.done(); iter.next()) {
        if (!IsIntegerLike(iter.key())) continue;
        if (!Add<Checked>(aEnumerator, iter.key(), iter.info().enumerable(),
                          SlotIndex(object, iter.info()))) {
          return false;
        }
      }
      size_t count = aKeys->Length() - start;
      if (count > 1) {
        EngineVector<PropertyKey, 8> scratch;
        if (!scratch.GrowBy(count)) {
          aEnumerator->cx()->ReportOutOfMemory();
          return false;
        }
        // Property indices are not reordered with their keys: drop them instead.
        aEnumerator->setIndicesState(PropertyEnumerator::IndicesState::Unavailable);
        if (!MergeSortKeys(aKeys->Begin() + start, count, scratch.Begin(), CompareIntegerKeys)) {
          return false;
        }
      }
    }
    size_t start = aKeys->Length();
    for (ShapePropertyIter iter(object->shape()); !iter.done(); iter.next()) {
      PropertyKey key = iter.key();
      if (IsIntegerLike(key) || key.isSymbol()) continue;
      if (!Add<Checked>(aEnumerator, key, iter.info().enumerable(),
                        SlotIndex(object, iter.info()))) {
        return false;
      }
    }
    // Newest first to creation order.
    aEnumerator->reverseFrom(start);
  }
  if (flags & kCollectSymbols) {
    size_t start = aKeys->Length();
    for (ShapePropertyIter iter(object->shape()); !iter.done(); iter.next()) {
      if (!iter.key().isSymbol()) continue;
      if (!Add<Checked>(aEnumerator, iter.key(), iter.info().enumerable(), kPropertyIndexNone)) {
        return false;
      }
    }
    aEnumerator->reverseFrom(start);
  }
  return true;
}

}  // namespace

// ---- Collection ------------------------------------------------------------------------------

PropertyEnumerator::PropertyEnumerator(JSContext* aCx, JSObject* aObject, uint32_t aFlags,
                                       PropertyKeyVector* aKeys,
                                       EngineVector<uint32_t, 8>* aIndices)
    : mCx(aCx),
      mObject(aObject),
      mKeys(aKeys),
      mIndices(aIndices),
      mFlags(aFlags),
      mIndicesState(aIndices ? IndicesState::Collecting : IndicesState::NotCollecting) {}

// Applies the filters, then appends. kCollectSymbolsOnly drops strings but does not admit symbols
// by itself: kCollectSymbols is needed too, and private names also need kCollectPrivateSymbols. A
// filtered key returns true, since false means a reported failure.
bool PropertyEnumerator::addEnumerated(PropertyKey aKey, bool aEnumerable, uint32_t aIndex) {
  if (!aEnumerable && !(mFlags & kCollectHidden)) return true;
  if (aKey.isSymbol()) {
    if (!(mFlags & kCollectSymbols)) return true;
    if (aKey.isPrivateName() && !(mFlags & kCollectPrivateSymbols)) return true;
  } else if (mFlags & kCollectSymbolsOnly) {
    return true;
  }
  if (!mKeys->Append(aKey)) {
    mCx->ReportOutOfMemory();
    return false;
  }
  if (mIndicesState == IndicesState::Unavailable) return true;
  // Indices run parallel to the keys, so one key without an index spoils the whole set.
  // kPropertyIndexNone lies above this limit, and a prototype's slot number would mean nothing on
  // the starting object.
  if (aIndex > 0xBFFFFFFF || mEnumeratingPrototypes) {
    mIndicesState = IndicesState::Unavailable;
  } else if (mIndicesState == IndicesState::Collecting && !mIndices->Append(aIndex)) {
    mCx->ReportOutOfMemory();
    return false;
  }
  return true;
}

bool PropertyEnumerator::addChecked(PropertyKey aKey, bool aEnumerable, uint32_t aIndex) {
  if (mVisited.Has(aKey)) return true;
  // The last object of the chain cannot hide keys from a later one.
  bool last =
      mObject->isNative() && !mObject->staticPrototype() && !mObject->taggedProto().isLazy();
  // The key is recorded before addEnumerated() looks at enumerability, so a non-enumerable own x
  // still hides an enumerable x on a prototype.
  if (!last && !mVisited.Put(aKey)) {
    mCx->ReportOutOfMemory();
    return false;
  }
  return addEnumerated(aKey, aEnumerable, aIndex);
}

// A non-native object lists its own keys through its operations; the filters are the ones of
// native objects (symbols on request, non-enumerable keys only when hidden ones are asked for).
static bool EnumerateNonNativeKeys(PropertyEnumerator* aEnumerator) {
  JSContext* cx = aEnumerator->cx();
  JSObject* object = aEnumerator->current();
  PropertyKeyVector own;
  if (!NonNativeOps().ownKeys(cx, object, &own)) return false;
  uint32_t flags = aEnumerator->flags();
  for (size_t i = 0; i < own.Length(); ++i) {
    PropertyKey key = own[i];
    if (key.isSymbol()) {
      if (key.isPrivateName() ? !(flags & kCollectPrivateSymbols) : !(flags & kCollectSymbols)) {
        continue;
      }
    } else if (flags & kCollectSymbolsOnly) {
      continue;
    }
    bool enumerable = true;
    // When hidden keys and own keys only are both asked for, enumerability changes nothing and the
    // descriptor call is saved. Otherwise a key whose descriptor is not found is dropped.
    if (!(flags & kCollectHidden) || !(flags & kCollectOwnOnly)) {
      PropertyDescriptor desc;
      bool found = false;
      if (!NonNativeOps().getOwnPropertyDescriptor(cx, object, key, &desc, &found)) return false;
      if (!found) continue;
      enumerable = desc.enumerable;
    }
    if (!aEnumerator->addChecked(key, enumerable, kPropertyIndexNone)) return false;
  }
  return true;
}

bool PropertyEnumerator::snapshot() {
  if (ownOnlyRequested) mFlags |= kCollectOwnOnly;
  // Setting kCollectOwnOnly here also selects the lister without the visited set. Collection of
  // hidden keys is excluded, because non-enumerable prototype keys count there.
  if (!(mFlags & (kCollectOwnOnly | kCollectHidden)) && mObject->isNative()) {
    // Prototypes that never had an enumerable property add nothing: skip the walk.
    bool contribute = false;
    for (JSObject* proto = mObject->staticPrototype(); proto; proto = proto->staticPrototype()) {
      if (!proto->isNative() || proto->hasFlag(kObjectFlagHasEnumerable) ||
          proto->asNative()->getDenseInitializedLength() > 0) {
        contribute = true;
        break;
      }
    }
    if (!contribute && !mObject->taggedProto().isLazy()) mFlags |= kCollectOwnOnly;
  }
  bool first = true;
  while (mObject) {
    // The object is rooted over the hook and read back from the root, so that mObject is right
    // again if the collector moved the object meanwhile.
    if (auto enumerate = mObject->isNative() ? mObject->getClass()->enumerateHook() : nullptr) {
      Rooted<JS::Value> object(mCx->runtime(), RootKind::Value, JS::ObjectValue(mObject));
      if (!enumerate(mCx, mObject->asNative())) return false;
      mObject = object.get().ToObjectOrNull();
    }
    bool ok = !mObject->isNative()                ? EnumerateNonNativeKeys(this)
              : (mFlags & kCollectOwnOnly) ? EnumerateNativeKeys(this)
                                           : EnumerateNativeKeysChecked(this);
    if (!ok) return false;
    if (first) {
      mOwnCount = uint32_t(mKeys->Length());
      first = false;
    }
    if (mFlags & kCollectOwnOnly) return true;
    if (!mObject->isNative()) {
      JSObject* proto = nullptr;
      if (!NonNativeOps().getPrototype(mCx, mObject, &proto)) return false;
      mObject = proto;
      mEnumeratingPrototypes = true;
      continue;
    }
    mObject = mObject->staticPrototype();
    mEnumeratingPrototypes = true;
  }
  return true;
}

bool EnumerateNativeKeysChecked(PropertyEnumerator* aEnumerator) {
  return EnumerateNative<true>(aEnumerator, aEnumerator->keys());
}

bool EnumerateNativeKeys(PropertyEnumerator* aEnumerator) {
  return EnumerateNative<false>(aEnumerator, aEnumerator->keys());
}

// Swaps from both ends inwards: c, b, a becomes a, b, c with the middle key left in place. An
// empty range or a single key is left as it is.
void PropertyEnumerator::reverseFrom(size_t aStart) {
  for (size_t i = aStart, j = mKeys->Length(); i + 1 < j; ++i, --j) {
    PropertyKey key = (*mKeys)[i];
    (*mKeys)[i] = (*mKeys)[j - 1];
    (*mKeys)[j - 1] = key;
  }
  if (mIndicesState != IndicesState::Collecting || mIndices->Length() != mKeys->Length()) return;
  for (size_t i = aStart, j = mIndices->Length(); i + 1 < j; ++i, --j) {
    uint32_t index = (*mIndices)[i];
    (*mIndices)[i] = (*mIndices)[j - 1];
    (*mIndices)[j - 1] = index;
  }
}

bool CompareIntegerKeys(PropertyKey aA, PropertyKey aB, bool* aLessOrEqual) {
  uint32_t a, b;
  HLV_RELEASE_ASSERT(aA.isArrayIndex(&a) && aB.isArrayIndex(&b));
  *aLessOrEqual = a <= b;
  return true;
}

// Sorts short runs in place, then merges pairs of runs back and forth between aKeys and aScratch,
// which must hold aCount keys. Seven keys give runs of 3, 3 and 1, then 6 and 1, then 7. If the
// comparator fails, aKeys may be left half sorted with a key overwritten.
bool MergeSortKeys(PropertyKey* aKeys, size_t aCount, PropertyKey* aScratch,
                   bool (*aLessOrEqual)(PropertyKey aA, PropertyKey aB, bool* aOut)) {
  constexpr size_t kRun = 3;
  // Insertion sort of runs of three.
  for (size_t start = 0; start < aCount; start += kRun) {
    size_t end = start + kRun < aCount ? start + kRun : aCount;
    for (size_t i = start + 1; i < end; ++i) {
      PropertyKey key = aKeys[i];
      size_t j = i;
      while (j > start) {
        bool le;
        if (!aLessOrEqual(aKeys[j - 1], key, &le)) return false;
        if (le) break;
        aKeys[j] = aKeys[j - 1];
        --j;
      }
      aKeys[j] = key;
    }
  }
  PropertyKey* from = aKeys;
  PropertyKey* to = aScratch;
  for (size_t run = kRun; run < aCount; run *= 2) {
    for (size_t left = 0; left < aCount; left += 2 * run) {
      size_t mid = left + run < aCount ? left + run : aCount;
      size_t end = left + 2 * run < aCount ? left + 2 * run : aCount;
      // When the left run's last key is not above the right run's first, or there is no right run,
      // the range is already sorted. It is still copied, because the buffers swap roles after the
      // pass.
      bool ordered = true;
      if (mid < end && !aLessOrEqual(from[mid - 1], from[mid], &ordered)) return false;
      if (ordered) {
        for (size_t i = left; i < end; ++i) to[i] = from[i];
        continue;
      }
      size_t i = left, j = mid, k = left;
      while (i < mid && j < end) {
        bool le;
        if (!aLessOrEqual(from[i], from[j], &le)) return false;
        to[k++] = le ? from[i++] : from[j++];
      }
      while (i < mid) to[k++] = from[i++];
      while (j < end) to[k++] = from[j++];
    }
    PropertyKey* tmp = from;
    from = to;
    to = tmp;
  }
  // An odd number of passes ends in aScratch: 4 to 6 keys take one pass and need this copy, 7 to
  // 12 take two and do not.
  if (from != aKeys) {
    for (size_t i = 0; i < aCount; ++i) aKeys[i] = from[i];
  }
  return true;
}

bool CollectPropertyKeys(JSContext* aCx, JSObject* aObject, uint32_t aFlags,
                         PropertyKeyVector* aKeys) {
  // The mask keeps just the five collection flags. No index vector is passed, so the enumerator
  // starts as NotCollecting; new keys go after those already in aKeys.
  PropertyEnumerator enumerator(aCx, aObject, aFlags & 0x7C, aKeys);
  return enumerator.snapshot();
}

// ---- for-in iterators ------------------------------------------------------------------------

namespace {

// The zone's for-in state: the active snapshots (a circular list with a sentinel) and the cache
// of closed snapshots by the shapes of their chains.
constexpr size_t kForInCacheEntries = 32;

struct ForInState {
  IteratorSnapshot sentinel;
  EngineVector<JSObject*, 8> cache;
  // A self-linked sentinel is the empty list, so linking and unlinking need no special case for
  // the ends.
  ForInState() { sentinel.prev = sentinel.next = &sentinel; }
};

// Creates the state on first use, with callbacks for the ShapeZone, which holds it as an untyped
// pointer. The purge callback empties the cache but leaves the active list alone, so running loops
// still learn of deletions.
ForInState* GetForInState(JSContext* aCx) {
  ShapeZone* shapes = GetShapeZone(aCx);
  if (!shapes) return nullptr;
  if (!shapes->forInState) {
    auto* state = new (std::nothrow) ForInState();
    if (!state) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    shapes->forInState = state;
    shapes->purgeForInState = [](void* aState) { static_cast<ForInState*>(aState)->cache.Clear(); };
    shapes->destroyForInState = [](void* aState) { delete static_cast<ForInState*>(aState); };
  }
  return static_cast<ForInState*>(shapes->forInState);
}

void Unlink(IteratorSnapshot* aSnapshot) {
  // A null prev means the snapshot is not in the list. This lets FinalizeIterator() unlink one
  // that CloseForInIterator() has already taken out.
  if (!aSnapshot->prev) return;
  aSnapshot->prev->next = aSnapshot->next;
  aSnapshot->next->prev = aSnapshot->prev;
  aSnapshot->prev = aSnapshot->next = nullptr;
}

void TraceIterator(Tracer* aTrc, JSObject* aObject) {
  IteratorSnapshot* snapshot = GetIteratorSnapshot(aObject);
  if (!snapshot) return;
  if (snapshot->objectBeingIterated) {
    TraceCellEdge(aTrc, reinterpret_cast<gc::Cell**>(&snapshot->objectBeingIterated),
                  "objectBeingIterated_");
  }
  if (snapshot->objShape) {
    TraceCellEdge(aTrc, reinterpret_cast<gc::Cell**>(&snapshot->objShape), "objShape_");
  }
  for (Shape*& shape : snapshot->protoShapes) {
    TraceCellEdge(aTrc, reinterpret_cast<gc::Cell**>(&shape), "iterator_proto_shape");
  }
  for (JSString*& name : snapshot->names) {
    TraceCellEdge(aTrc, reinterpret_cast<gc::Cell**>(&name), "iterator-property-string");
  }
}

void FinalizeIterator(NativeObject* aObject) {
  IteratorSnapshot* snapshot = GetIteratorSnapshot(aObject);
  if (!snapshot) return;
  // Neighbours in the active list point at the snapshot, so it must leave the list before it is
  // freed.
  Unlink(snapshot);
  delete snapshot;
  aObject->initSlot(0, JS::UndefinedValue());
}

constexpr JSClassOps kIteratorOps = {.resolve = nullptr,
                                     .mayResolve = nullptr,
                                     .call = nullptr,
                                     .trace = TraceIterator,
                                     .weakmapKeyDelegate = nullptr,
                                     .finalize = FinalizeIterator};

uint32_t HashShapePointer(const void* aPointer) {
  uint64_t bits = uintptr_t(aPointer);
  uint32_t low = uint32_t(bits) * 0x9E3779B9u;
  return (((low << 5) | (low >> 27)) ^ uint32_t(bits >> 32)) * 0x9E3779B9u;
}

// The rotation makes the result depend on the order of the shapes. Equal hashes are no proof of
// equal chains: ChainMatches() decides.
uint32_t FoldShape(uint32_t aHash, const Shape* aShape) {
  return (((aHash << 5) | (aHash >> 27)) ^ HashShapePointer(aShape)) * 0x9E3779B9u;
}

// Whether the snapshot's stored shapes are those of aObject's chain now.
bool ChainMatches(const IteratorSnapshot* aSnapshot, JSObject* aObject) {
  if (aSnapshot->objShape != aObject->shape()) return false;
  JSObject* proto = aObject->staticPrototype();
  for (Shape* shape : aSnapshot->protoShapes) {
    // Dense elements are not covered by the stored shapes, so a prototype that has gained some is
    // refused even if its shape is the same.
    if (!proto || proto->shape() != shape || !proto->isNative() ||
        proto->asNative()->getDenseInitializedLength()) {
      return false;
    }
    proto = proto->staticPrototype();
  }
  // Objects left over mean that the chain is now longer than the recorded one.
  return !proto;
}

// Links the snapshot right after the sentinel. It must not be in the list already, or its old
// neighbours would keep pointing at it.
void Activate(ForInState* aState, IteratorSnapshot* aSnapshot, JSObject* aObject) {
  aSnapshot->objectBeingIterated = aObject;
  aSnapshot->next = aState->sentinel.next;
  aSnapshot->prev = &aState->sentinel;
  aState->sentinel.next->prev = aSnapshot;
  aState->sentinel.next = aSnapshot;
  aSnapshot->flags |= IteratorSnapshot::kActive;
}

// Symbols must not get here, since a key that is not an integer is taken as an atom. For-in
// collects without symbol flags, and SuppressDeletedProperty() returns early for them.
JSString* KeyToString(JSContext* aCx, PropertyKey aKey) {
  if (aKey.isInt()) {
    JSAtom* atom;
    if (!IndexToAtom(aCx, aKey.toInt(), &atom)) return nullptr;
    return atom;
  }
  return aKey.toAtom();
}

JSObject* NewIterator(JSContext* aCx, JSObject* aObject, const PropertyKeyVector& aKeys,
                      const EngineVector<uint32_t, 8>* aIndices, bool aWantIndices, bool aCacheable,
                      uint32_t aOwnCount, bool aOwnOnly) {
  if (aKeys.Length() > 0x3FFFFFFF) {
    ReportErrorNumberASCII(aCx, JSMSG_ALLOC_OVERFLOW);
    return nullptr;
  }
  NativeObject* iterator = NativeObject::Create(aCx, &PropertyIteratorObjectClass, nullptr,
                                                gc::AllocKind::Object2Background);
  if (!iterator) return nullptr;
  auto* snapshot = new (std::nothrow) IteratorSnapshot();
  if (!snapshot) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  // From here the iterator owns the snapshot: later failure paths just return, and
  // FinalizeIterator() frees it. The pointer is kept as raw value bits, which
  // GetIteratorSnapshot() reads back.
  iterator->initSlot(0, JS::Value::FromRawBits(uint64_t(uintptr_t(snapshot))));
  snapshot->iterObj = iterator;
  if (aOwnOnly) snapshot->flags |= IteratorSnapshot::kOwnKeysOnly;
  if (aIndices) {
    snapshot->flags |= IteratorSnapshot::kHasIndices;
  } else if (aWantIndices) {
    snapshot->flags |= IteratorSnapshot::kIndicesAvailable;
  }
  if (aCacheable) {
    snapshot->objShape = aObject->shape();
    uint32_t hash = FoldShape(0, aObject->shape());
    for (JSObject* proto = aObject->staticPrototype(); proto; proto = proto->staticPrototype()) {
      if (!snapshot->protoShapes.Append(proto->shape())) {
        aCx->ReportOutOfMemory();
        return nullptr;
      }
      hash = FoldShape(hash, proto->shape());
    }
    snapshot->shapesHash = hash;
    // ChainIsCacheable() admits at most 65536 objects, the starting one included, so there are at
    // most 65535 prototypes and the count fits 16 bits.
    snapshot->protoShapeCount = uint16_t(snapshot->protoShapes.Length());
  }
  for (PropertyKey key : aKeys) {
    JSString* name = KeyToString(aCx, key);
    if (!name) return nullptr;
    if (!snapshot->names.Append(name) || !snapshot->deleted.Append(false)) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
  }
  if (aIndices) {
    if (!snapshot->indices.Append(aIndices->Begin(), aIndices->Length())) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    snapshot->flags |= IteratorSnapshot::kIndicesValid;
  }
  snapshot->end = uint32_t(aKeys.Length());
  snapshot->ownPropertyCount = aOwnCount;
  snapshot->cursor = 0;
  snapshot->flags |= IteratorSnapshot::kInitialized;
  return iterator;
}

// The shapes alone must be enough to tell that the names are unchanged. Dense elements are not
// part of the shape and a resolve hook can supply properties on demand, so either one anywhere in
// the chain rules caching out.
bool ChainIsCacheable(JSObject* aObject) {
  size_t count = 0;
  for (JSObject* o = aObject; o; o = o->staticPrototype()) {
    if (!o->isNative() || o->asNative()->getDenseInitializedLength() ||
        o->getClass()->resolveHook()) {
      return false;
    }
    if (++count > 65536) return false;
  }
  return true;
}

}  // namespace

const JSClass PropertyIteratorObjectClass = {"Iterator", ClassReservedSlots(1), &kIteratorOps};

IteratorSnapshot* GetIteratorSnapshot(JSObject* aIterator) {
  if (aIterator->getClass() != &PropertyIteratorObjectClass) return nullptr;
  const JS::Value& slot = aIterator->asNative()->getSlot(0);
  if (slot.IsUndefined()) return nullptr;
  return reinterpret_cast<IteratorSnapshot*>(uintptr_t(slot.AsRawBits()));
}

JSObject* GetIteratorForObject(JSContext* aCx, JSObject* aObject, bool aWantIndices,
                               bool aOwnOnly) {
  ForInState* state = GetForInState(aCx);
  if (!state) return nullptr;
  bool cacheable = ChainIsCacheable(aObject);
  if (cacheable) {
    for (JSObject* cached : state->cache) {
      IteratorSnapshot* snapshot = GetIteratorSnapshot(cached);
      if (!snapshot || !ChainMatches(snapshot, aObject)) continue;
      // A snapshot has one cursor and one objectBeingIterated, so a nested loop over the same
      // chain cannot share a running one. An own-keys request may, because it does not activate
      // the snapshot.
      if (!aOwnOnly && snapshot->isActive()) continue;
      bool ownKeys = snapshot->flags & IteratorSnapshot::kOwnKeysOnly;
      bool lacksIndices = snapshot->flags & IteratorSnapshot::kIndicesAvailable;
      // Own keys are the first ownPropertyCount names of a full snapshot, so an own-keys request
      // accepts either kind. A full request finding an own-keys snapshot builds a new one, which
      // replaces that entry below.
      if (aOwnOnly) {
        if (!aWantIndices || !lacksIndices) return cached;
        break;
      }
      if (!ownKeys && !(aWantIndices && lacksIndices)) {
        Activate(state, snapshot, aObject);
        return cached;
      }
      break;
    }
  }

  PropertyKeyVector keys;
  EngineVector<uint32_t, 8> indices;
  PropertyEnumerator enumerator(aCx, aObject, 0, &keys, &indices);
  enumerator.ownOnlyRequested = aOwnOnly;
  if (!enumerator.snapshot()) return nullptr;
  bool indicesAvailable =
      enumerator.indicesState() != PropertyEnumerator::IndicesState::Unavailable;
  if (aObject->isNative() && aObject->asNative()->getDenseInitializedLength()) {
    indicesAvailable = false;
    ObjectElements* header = aObject->asNative()->elementsHeader();
    if (!aOwnOnly && !IsEmptyElementsHeader(header)) {
      header->flags |= ObjectElements::kMaybeInIteration;
    }
  }
  JSObject* iterator =
      NewIterator(aCx, aObject, keys, indicesAvailable && aWantIndices ? &indices : nullptr,
                  aWantIndices, cacheable, enumerator.ownPropertyCount(), aOwnOnly);
  if (!iterator) return nullptr;
  IteratorSnapshot* snapshot = GetIteratorSnapshot(iterator);
  if (!aOwnOnly) Activate(state, snapshot, aObject);
  if (cacheable) {
    // Newest first; an equal chain's older entry goes.
    for (size_t i = 0; i < state->cache.Length(); ++i) {
      IteratorSnapshot* old = GetIteratorSnapshot(state->cache[i]);
      // The hash is a cheap first test before the chain is walked. An active entry stays, so the
      // cache can hold two snapshots of one chain.
      if (old && old->shapesHash == snapshot->shapesHash && ChainMatches(old, aObject) &&
          !old->isActive()) {
        state->cache.Erase(i);
        break;
      }
    }
    // The cache is a short list of recent chains: the oldest entry leaves a full one.
    if (state->cache.Length() == kForInCacheEntries) state->cache.Erase(0);
    if (!state->cache.Append(iterator)) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
  }
  return iterator;
}

JSObject* LookupInShapeIteratorCache(JSContext* aCx, JSObject* aObject) {
  ShapeZone* shapes = aCx->Zone()->shapeZone;
  // The cacheable test also covers aObject's own dense elements, which ChainMatches() does not
  // look at. The state is read directly because GetForInState() would create it.
  if (!shapes || !shapes->forInState || !ChainIsCacheable(aObject)) return nullptr;
  for (JSObject* cached : static_cast<ForInState*>(shapes->forInState)->cache) {
    IteratorSnapshot* snapshot = GetIteratorSnapshot(cached);
    if (snapshot && (snapshot->flags & IteratorSnapshot::kInitialized) && !snapshot->isActive() &&
        !(snapshot->flags & IteratorSnapshot::kOwnKeysOnly) && ChainMatches(snapshot, aObject)) {
      return cached;
    }
  }
  return nullptr;
}

JSObject* ValueToIterator(JSContext* aCx, const JS::Value& aValue) {
  JSObject* object;
  if (aValue.IsNullOrUndefined()) {
    // The empty iterator: no names, never activated or closed.
    PropertyKeyVector none;
    // The object may be null because NewIterator() reads it only for a cacheable chain. Each call
    // makes a fresh iterator; the flag set below makes CloseForInIterator() leave it alone.
    JSObject* empty = NewIterator(aCx, nullptr, none, nullptr, false, false, 0, true);
    if (!empty) return nullptr;
    GetIteratorSnapshot(empty)->flags |= IteratorSnapshot::kEmptyIteratorSingleton;
    return empty;
  }
  object = ConvertValueToObject(aCx, aValue);
  if (!object) return nullptr;
  return GetIteratorForObject(aCx, object, false, false);
}

// The iterator must still hold its snapshot, as there is no null test. With names a, b, c and b
// marked deleted, the calls give a, then c, then false; on false aName is not written.
bool NextIteratorName(JSObject* aIterator, JSString** aName) {
  IteratorSnapshot* snapshot = GetIteratorSnapshot(aIterator);
  while (snapshot->cursor < snapshot->end) {
    uint32_t i = snapshot->cursor++;
    if (snapshot->deleted[i]) continue;
    *aName = snapshot->names[i];
    return true;
  }
  return false;
}

// Returns the snapshot to the closed state in which the cache can hand it out again. A second
// close changes nothing, since Unlink() ignores a snapshot outside the list.
void CloseForInIterator(JSObject* aIterator) {
  IteratorSnapshot* snapshot = GetIteratorSnapshot(aIterator);
  if (!snapshot || (snapshot->flags & IteratorSnapshot::kEmptyIteratorSingleton)) return;
  Unlink(snapshot);
  snapshot->flags &= ~IteratorSnapshot::kActive;
  snapshot->objectBeingIterated = nullptr;
  // A later object with these shapes has the names again, so marks left from this loop would hide
  // live properties.
  if (snapshot->flags & IteratorSnapshot::kHasUnvisitedDeletions) {
    for (bool& mark : snapshot->deleted) mark = false;
    snapshot->flags &= ~IteratorSnapshot::kHasUnvisitedDeletions;
  }
  snapshot->cursor = 0;
}

bool SuppressDeletedProperty(JSContext* aCx, JSObject* aObject, PropertyKey aKey) {
  if (aKey.isSymbol()) return true;
  ShapeZone* shapes = aCx->Zone()->shapeZone;
  if (!shapes || !shapes->forInState) return true;
  auto* state = static_cast<ForInState*>(shapes->forInState);
  bool any = false;
  // A first pass looks for a loop over aObject, so that a deletion unrelated to a running loop
  // does not create an atom for the key.
  for (IteratorSnapshot* s = state->sentinel.next; s != &state->sentinel; s = s->next) {
    any |= s->objectBeingIterated == aObject;
  }
  if (!any) return true;
  JSString* name = KeyToString(aCx, aKey);
  if (!name) return false;
  for (IteratorSnapshot* s = state->sentinel.next; s != &state->sentinel; s = s->next) {
    if (s->objectBeingIterated != aObject) continue;
    s->flags &= ~(IteratorSnapshot::kIndicesAvailable | IteratorSnapshot::kIndicesValid);
    // The name handed out last is already behind the cursor, so there is nothing left to mark.
    if (s->cursor > 0 && s->names[s->cursor - 1] == name) continue;
    for (uint32_t i = s->cursor; i < s->end; ++i) {
      JSString* candidate = s->names[i];
      // Two atoms with the same characters are the same pointer, so characters are compared only
      // when one side is not an atom.
      bool same = candidate == name ||
                  (!(candidate->IsAtom() && name->IsAtom()) && EqualStrings(candidate, name));
      if (!same) continue;
      bool stays = false;
      if (JSObject* proto = aObject->staticPrototype()) {
        JSObject* holder;
        PropertyResult prop;
        // The search starts at the prototype, so it does not matter whether the own property is
        // gone yet. A non-native result counts as still visible. A failed lookup has its exception
        // cleared, and the name is then marked as deleted.
        if (LookupPropertyById(aCx, proto, aKey, &holder, &prop)) {
          stays = prop.found() &&
                  (prop.kind != PropertyResult::Kind::NativeProperty || prop.info.enumerable());
        } else {
          aCx->ClearExceptionIfThrowing();
        }
      }
      if (!stays) {
        s->deleted[i] = true;
        s->flags |= IteratorSnapshot::kHasUnvisitedDeletions;
      }
      break;
    }
  }
  return true;
}

bool SuppressDeletedElement(JSContext* aCx, JSObject* aObject, uint32_t aIndex) {
  PropertyKey key;
  if (!IndexToKey(aCx, aIndex, &key)) return false;
  // KeyToString() turns an integer key into its atom, the form in which snapshots hold indices, so
  // elements need no path of their own.
  return SuppressDeletedProperty(aCx, aObject, key);
}

}  // namespace js
