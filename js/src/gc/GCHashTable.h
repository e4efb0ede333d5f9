// The GC-aware layer over the engine hash table and vector: rooted containers that the collector
// traces as roots (their keys or elements, with the names "hashmap key", "hashset element" and
// "vector element"), weak sweeping of tables keyed by cells, and hashing of cells by their unique
// id so that a table survives its keys moving. The tables themselves stay EngineHashMap,
// EngineHashSet and EngineVector.
//
// A rooted container is a stack object of one thread: it links itself into its runtime's list on
// construction and unlinks on destruction, in stack order.
#ifndef JS_SRC_GC_GCHASHTABLE_H_
#define JS_SRC_GC_GCHASHTABLE_H_

#include <type_traits>

#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineVector.h"

namespace js {

// Hash policy of tables keyed by cells through their unique ids.
template <typename T>
struct UniqueIdHasher {
  using Lookup = T*;
  static HashNumber Hash(T* aLookup) {
    return gc::CellIdHasher::Hash(reinterpret_cast<gc::Cell*>(aLookup));
  }
  static bool Match(T* aKey, T* aLookup) {
    return gc::CellsMatchByUniqueId(reinterpret_cast<gc::Cell*>(aKey),
                                    reinterpret_cast<gc::Cell*>(aLookup));
  }
};

// A pure lookup by unique id: a cell that never had an id is absent, and none is made.
template <typename Table, typename T>
typename Table::Ptr LookupByUniqueId(const Table& aTable, T* aKey) {
  HashNumber ignored;
  gc::Cell* cell = reinterpret_cast<gc::Cell*>(aKey);
  if (!gc::CellIdHasher::maybeGetHash(&cell, &ignored)) {
    return typename Table::Ptr();
  }
  return aTable.Find(aKey);
}

// The virtual operations of a rooted container: destroy, trace.
class RootedContainerBase {
 public:
  explicit RootedContainerBase(JSRuntime* aRuntime);
  virtual ~RootedContainerBase();
  virtual void trace(Tracer* aTrc) = 0;
  RootedContainerBase(const RootedContainerBase&) = delete;
  RootedContainerBase& operator=(const RootedContainerBase&) = delete;

  RootedContainerBase** head() const { return mHead; }
  RootedContainerBase* previous() const { return mPrevious; }

 private:
  RootedContainerBase** mHead;
  RootedContainerBase* mPrevious;
};

// Traces every rooted container of the runtime.
void TraceRootedContainers(Tracer* aTrc, JSRuntime* aRuntime);

namespace detail {
// Traces a cell key on a copy; true and *aMoved when it moved; false when it died.
template <typename T>
bool TraceKeyCopy(Tracer* aTrc, T* aKey, T** aMoved, const char* aName) {
  gc::Cell* cell = reinterpret_cast<gc::Cell*>(aKey);
  if (!aTrc->dispatch(gc::GetCellTraceKind(cell), &cell, aName)) {
    *aMoved = nullptr;
    return false;
  }
  *aMoved = reinterpret_cast<T*>(cell);
  return true;
}
}  // namespace detail

// A rooted map from cells: keys are traced (values are not); a moved key re-keys its entry.
template <typename K, typename V, typename HashPolicy = DefaultHasher<K*>>
class RootedGCHashMap : public RootedContainerBase {
 public:
  using Map = EngineHashMap<K*, V, HashPolicy>;
  explicit RootedGCHashMap(JSRuntime* aRuntime) : RootedContainerBase(aRuntime) {}
  Map& get() { return mMap; }
  Map* operator->() { return &mMap; }

  void trace(Tracer* aTrc) override {
    typename Map::ModIterator it(mMap);
    for (; !it.Done(); it.Next()) {
      K* key = it.Get().key;
      K* moved;
      if (detail::TraceKeyCopy(aTrc, key, &moved, "hashmap key") && moved != key) {
        it.RekeyCurrent(moved, moved);
      }
    }
  }

 private:
  Map mMap;
};

template <typename K, typename HashPolicy = DefaultHasher<K*>>
class RootedGCHashSet : public RootedContainerBase {
 public:
  using Set = EngineHashSet<K*, HashPolicy>;
  explicit RootedGCHashSet(JSRuntime* aRuntime) : RootedContainerBase(aRuntime) {}
  Set& get() { return mSet; }
  Set* operator->() { return &mSet; }

  void trace(Tracer* aTrc) override {
    typename Set::ModIterator it(mSet);
    for (; !it.Done(); it.Next()) {
      K* key = it.Get().key;
      K* moved;
      if (detail::TraceKeyCopy(aTrc, key, &moved, "hashset element") && moved != key) {
        it.RekeyCurrent(moved, moved);
      }
    }
  }

 private:
  Set mSet;
};

template <typename T>
class RootedGCVector : public RootedContainerBase {
 public:
  explicit RootedGCVector(JSRuntime* aRuntime) : RootedContainerBase(aRuntime) {}
  // Strings leaving a vector while their zone is marked incrementally are marked first: the
  // vector was a root the mark may not have traced yet.
  ~RootedGCVector() override {
    if constexpr (std::is_same_v<T, JSString>) {
      for (T* element : mVector) {
        auto* cell = reinterpret_cast<gc::Cell*>(element);
        if (cell && cell->zoneHeap()->needsIncrementalBarrier()) gc::PreWriteBarrierCell(cell);
      }
    }
  }
  EngineVector<T*>& get() { return mVector; }
  EngineVector<T*>* operator->() { return &mVector; }

  void trace(Tracer* aTrc) override {
    for (size_t i = 0; i < mVector.Length(); ++i) {
      if (mVector[i]) {
        TraceCellEdge(aTrc, reinterpret_cast<gc::Cell**>(&mVector[i]), "vector element");
      }
    }
  }

 private:
  EngineVector<T*> mVector;
};

// Removes every entry whose key the tracer reports dead; a moved key re-keys its entry.
template <typename Table>
void SweepWeakTable(Table& aTable, Tracer* aTrc) {
  typename Table::ModIterator it(aTable);
  for (; !it.Done(); it.Next()) {
    auto* key = it.Get().key;
    decltype(key) moved;
    if (!detail::TraceKeyCopy(aTrc, key, &moved, "traceWeak")) {
      it.RemoveCurrent();
    } else if (moved != key) {
      it.RekeyCurrent(moved, moved);
    }
  }
}

// A lookup in a weak cache while its zone is swept: a dead entry found is removed and absent.
template <typename Table, typename T>
bool WeakCacheHas(Table& aTable, T* aKey, Tracer* aSweepTrc) {
  auto p = aTable.Find(aKey);
  if (!p) {
    return false;
  }
  if (!aSweepTrc) {
    return true;
  }
  T* moved;
  if (!detail::TraceKeyCopy(aSweepTrc, p->key, &moved, "traceWeak")) {
    aTable.RemoveAt(p);
    return false;
  }
  return true;
}

}  // namespace js

#endif  // JS_SRC_GC_GCHASHTABLE_H_
