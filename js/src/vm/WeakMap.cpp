#include "js/src/vm/WeakMap.h"

#include <new>

#include "js/src/gc/AtomMarking.h"
#include "js/src/gc/Nursery.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/JSContext.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// 0 white, 1 gray, 2 black; cells of zones not being marked count as black.
int ColorOf(const gc::Cell* aCell, gc::MarkColor aMarkerColor) {
  gc::ZoneHeap* zone = aCell->zoneHeap();
  bool marking = aMarkerColor == gc::MarkColor::Black
                     ? zone->isGCMarking() || zone->state == gc::GCState::VerifyPreBarriers
                     : zone->state == gc::GCState::MarkBlackAndGray;
  if (!marking) return 2;
  if (gc::IsMarkedBlack(aCell)) return 2;
  if (gc::IsMarkedGray(aCell)) return 1;
  return 0;
}

int MinColor(int aA, int aB) { return aA < aB ? aA : aB; }

// A key's colour. A symbol key lives in the atoms zone, where what a zone left out of this
// collection uses is only marked once marking ends: such a key counts as black already, or its
// value would be swept while the key lives on.
int KeyColorOf(gc::GCMarker* aMarker, gc::Cell* aKey, gc::MarkColor aMarkerColor) {
  int color = ColorOf(aKey, aMarkerColor);
  if (color == 2 || !aKey->zoneHeap()->isAtomsZone()) return color;
  size_t bit = gc::AtomBitFor(aKey);
  for (gc::ZoneHeap* zone : aMarker->gc()->zones) {
    if (zone->isAtomsZone() || zone->isGCMarking()) continue;
    if (gc::ZoneAtomBitIsSet(zone->zone, bit)) return 2;
  }
  return color;
}

bool IsObjectKey(gc::Cell* aKey) { return aKey->getTraceKind() == JS::TraceKind::Object; }

void TraceWeakMapObject(Tracer* aTrc, JSObject* aObject);

constexpr JSClassOps kWeakMapObjectOps = {.resolve = nullptr,
                                          .mayResolve = nullptr,
                                          .call = nullptr,
                                          .trace = TraceWeakMapObject,
                                          .weakmapKeyDelegate = nullptr,
                                          .finalize = nullptr};
const JSClass kWeakMapObjectClass = {"WeakMap", 0, &kWeakMapObjectOps};

}  // namespace

struct WeakMapOpsImpl {
  // The entry rule: a key of at least the map's colour marks its value; a key whose delegate is
  // marked is marked first.
  static bool MarkEntries(gc::GCMarker* aMarker, gc::WeakMapBase* aMap) {
    auto* map = static_cast<ObjectToObjectWeakMap*>(aMap);
    gc::MarkColor markerColor = aMarker->markColor();
    int current = markerColor == gc::MarkColor::Black ? 2 : 1;
    int mapColor = ColorOf(map->owner, markerColor);
    gc::MarkColor edgeColor = mapColor == 2 ? gc::MarkColor::Black : gc::MarkColor::Gray;
    // In weak-marking mode what a key or delegate not yet marked enough would keep alive is left
    // to that key, which marks it when it is marked.
    bool recordEdges = aMarker->isWeakMarking();
    bool marked = false;
    for (auto it = ObjectToObjectWeakMap::Map::ModIterator(map->mEntries); !it.Done(); it.Next()) {
      gc::Cell* key = it.Get().key;
      int keyColor = KeyColorOf(aMarker, key, markerColor);
      JSObject* delegate =
          IsObjectKey(key) ? WeakMapKeyDelegate(reinterpret_cast<JSObject*>(key)) : nullptr;
      if (delegate) {
        int delegateColor = ColorOf(delegate, markerColor);
        int proxy = MinColor(mapColor, delegateColor);
        if (keyColor < proxy && proxy == current) {
          aMarker->markAndTraverseEdge(key, JS::TraceKind::Object);
          marked = true;
          keyColor = current;
        }
        if (recordEdges && delegateColor < mapColor &&
            !aMarker->addEphemeronEdge(reinterpret_cast<gc::Cell*>(delegate), key, edgeColor)) {
          recordEdges = false;  // the marker went back to marking the maps until they settle
        }
      }
      gc::Cell* value = it.Get().value;
      if (keyColor != 0 && value) {
        int target = MinColor(mapColor, keyColor);
        if (target == current && ColorOf(value, markerColor) < target) {
          aMarker->markAndTraverseEdge(value, value->getTraceKind());
          marked = true;
        }
      }
      if (value && recordEdges && keyColor < mapColor &&
          !aMarker->addEphemeronEdge(key, value, edgeColor)) {
        recordEdges = false;
      }
    }
    return marked;
  }

  // Every entry as two edges (only those touching the nursery with aNurseryOnly). The entries
  // are keyed by address, so a moved key's entry is taken out and put back.
  static void TraceEdges(Tracer* aTrc, gc::WeakMapBase* aMap, bool aNurseryOnly) {
    auto* map = static_cast<ObjectToObjectWeakMap*>(aMap);
    EngineVector<gc::Cell*, 8> movedKeys;
    EngineVector<gc::Cell*, 8> movedValues;
    for (auto it = ObjectToObjectWeakMap::Map::ModIterator(map->mEntries); !it.Done(); it.Next()) {
      gc::Cell* key = it.Get().key;
      if (aNurseryOnly && !gc::IsInsideNursery(key) && !gc::IsInsideNursery(it.Get().value)) {
        continue;
      }
      TraceCellEdge(aTrc, &key, "WeakMap entry key");
      TraceCellEdge(aTrc, &it.Get().value, "WeakMap entry value");
      if (key == it.Get().key) continue;
      if (!movedKeys.Append(key) || !movedValues.Append(it.Get().value)) {
        CrashOnUnhandlableOOM("ObjectToObjectWeakMap::traceNurseryEntries");
      }
      it.RemoveCurrent();
    }
    for (size_t i = 0; i < movedKeys.Length(); ++i) {
      if (!map->mEntries.Put(movedKeys[i], movedValues[i])) {
        CrashOnUnhandlableOOM("ObjectToObjectWeakMap::traceNurseryEntries");
      }
    }
  }
  static void TraceEntries(Tracer* aTrc, gc::WeakMapBase* aMap) { TraceEdges(aTrc, aMap, false); }
  static void TraceNurseryEntries(Tracer* aTrc, gc::WeakMapBase* aMap) {
    TraceEdges(aTrc, aMap, true);
  }

  static void Sweep(gc::WeakMapBase* aMap) {
    auto* map = static_cast<ObjectToObjectWeakMap*>(aMap);
    for (auto it = ObjectToObjectWeakMap::Map::ModIterator(map->mEntries); !it.Done(); it.Next()) {
      if (gc::IsAboutToBeFinalized(it.Get().key) || gc::IsAboutToBeFinalized(it.Get().value)) {
        it.RemoveCurrent();
      }
    }
  }
};

const gc::WeakMapOps ObjectToObjectWeakMap::kOps = {
    .name = "ObjectToObjectWeakMap",
    .markEntries = WeakMapOpsImpl::MarkEntries,
    .traceEntries = WeakMapOpsImpl::TraceEntries,
    .sweep = WeakMapOpsImpl::Sweep,
    .traceNurseryEntries = WeakMapOpsImpl::TraceNurseryEntries,
};

ObjectToObjectWeakMap::ObjectToObjectWeakMap(gc::GCMarker* aMarker, JSObject* aOwner)
    : WeakMapBase(&kOps, aMarker, aOwner) {}

ObjectToObjectWeakMap::~ObjectToObjectWeakMap() {
  gc::Nursery* nursery = marker->gc()->nursery;
  if (nursery) nursery->unregisterWeakMap(this);
  // Leaves the marker's list.
  for (gc::WeakMapBase** link = &marker->weakMaps; *link; link = &(*link)->next) {
    if (*link == this) {
      *link = next;
      break;
    }
  }
}

JSObject* ObjectToObjectWeakMap::lookup(gc::Cell* aKey) {
  auto p = mEntries.Find(aKey);
  if (!p.Found()) return nullptr;
  gc::Cell* value = p->value;
  gc::ExposeGCThingToActiveJS(JS::GCCellPtr(value, value->getTraceKind()));
  return reinterpret_cast<JSObject*>(value);
}

bool ObjectToObjectWeakMap::put(gc::Cell* aKey, gc::Cell* aValue) {
  if ((gc::IsInsideNursery(aKey) || gc::IsInsideNursery(aValue)) &&
      !marker->gc()->nursery->registerWeakMapWithNurseryEntries(this)) {
    return false;
  }
  auto p = mEntries.FindForInsert(aKey);
  if (p.Found()) {
    gc::PreWriteBarrierCell(p->value);
    p->value = aValue;
    return true;
  }
  return mEntries.InsertAt(p, aKey, aValue);
}

void ObjectToObjectWeakMap::remove(gc::Cell* aKey) { mEntries.Remove(aKey); }

JSObject* WeakMapKeyDelegate(JSObject* aKey) {
  const JSClass* clasp = aKey->getClass();
  if (!clasp->cOps || !clasp->cOps->weakmapKeyDelegate) return nullptr;
  JSObject* delegate = clasp->cOps->weakmapKeyDelegate(aKey);
  return delegate == aKey ? nullptr : delegate;
}

namespace {
void TraceWeakMapObject(Tracer* aTrc, JSObject* aObject) {
  // Marking reaches the entries through the weak-map pass; other tracers see them all.
  if (aTrc->isMarkingTracer()) return;
  ObjectToObjectWeakMap* map = WeakMapOf(aObject->asNative());
  if (map) map->ops->traceEntries(aTrc, map);
}
}  // namespace

ObjectToObjectWeakMap* WeakMapOf(NativeObject* aMapObject) {
  if (aMapObject->getClass() != &kWeakMapObjectClass) return nullptr;
  // Undefined while the map could not be made (or after it went).
  const JS::Value& slot = aMapObject->getSlot(0);
  if (!slot.IsDouble()) return nullptr;
  return reinterpret_cast<ObjectToObjectWeakMap*>(uintptr_t(slot.AsRawBits()));
}

NativeObject* NewWeakMapObject(JSContext* aCx) {
  NativeObject* object =
      NativeObject::Create(aCx, &kWeakMapObjectClass, nullptr, gc::AllocKind::Object2);
  if (!object) return nullptr;
  auto* map = new (std::nothrow) ObjectToObjectWeakMap(aCx->runtime()->gc->marker, object);
  if (!map) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  // The map pointer is stored as a number so that the collector never takes it for a cell.
  object->initSlot(0, JS::Value::FromRawBits(uint64_t(uintptr_t(map))));
  return object;
}

void FinalizeWeakMapObject(NativeObject* aObject) {
  if (ObjectToObjectWeakMap* map = WeakMapOf(aObject)) {
    delete map;
    aObject->initSlot(0, JS::UndefinedValue());
  }
}

}  // namespace js
