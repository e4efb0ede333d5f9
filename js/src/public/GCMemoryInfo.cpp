// The collector's memory-information object: accessors that read the collector's counters at
// the moment of access, and a nested object describing the reading context's zone.
#include <stdint.h>

#include "js/src/gc/GCParameters.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Roots.h"
#include "js/src/public/GCAPI.h"
#include "js/src/public/ObjectAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/public/StringAPI.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/Realm.h"

namespace js {

namespace {

gc::GCRuntime* GC(JSContext* aCx) { return aCx->runtime()->gc; }

// Counters below 2^31 are int32 values, larger ones doubles.
bool ReturnCount(JS::Value* aVp, uint64_t aCount) {
  // The result goes in aVp[0]. 2147483647 is still an int32, while 2147483648 no longer fits one
  // and becomes a double, which is exact for integers up to 2^53.
  aVp[0] = aCount < (uint64_t(1) << 31) ? JS::Int32Value(int32_t(aCount))
                                         : DoubleValue(double(aCount));
  return true;
}

bool GCBytesGetter(JSContext* aCx, unsigned, JS::Value* aVp) {
  return ReturnCount(aVp, GC(aCx)->heapSize.load(std::memory_order_relaxed));
}
bool GCMaxBytesGetter(JSContext* aCx, unsigned, JS::Value* aVp) {
  return ReturnCount(aVp, GC(aCx)->maxBytes);
}
bool MallocBytesGetter(JSContext* aCx, unsigned, JS::Value* aVp) {
  // Zones are read one after another with relaxed loads, so the sum is an estimate when sweeping
  // threads adjust the counters meanwhile.
  uint64_t bytes = 0;
  GC(aCx)->forEachZone([&](gc::ZoneHeap* aZone) {
    bytes += aZone->mallocHeapSize.load(std::memory_order_relaxed);
  });
  return ReturnCount(aVp, bytes);
}
bool HighFrequencyGetter(JSContext* aCx, unsigned, JS::Value* aVp) {
  aVp[0] = JS::BooleanValue(GC(aCx)->highFrequencyGC);
  return true;
}
bool GCNumberGetter(JSContext* aCx, unsigned, JS::Value* aVp) {
  return ReturnCount(aVp, GC(aCx)->number);
}
bool MajorGCCountGetter(JSContext* aCx, unsigned, JS::Value* aVp) {
  return ReturnCount(aVp, GC(aCx)->majorGCNumber);
}
bool MinorGCCountGetter(JSContext* aCx, unsigned, JS::Value* aVp) {
  return ReturnCount(aVp, GC(aCx)->minorGCNumber);
}
bool SliceCountGetter(JSContext* aCx, unsigned, JS::Value* aVp) {
  return ReturnCount(aVp, GC(aCx)->sliceNumber);
}
bool CompartmentCountGetter(JSContext* aCx, unsigned, JS::Value* aVp) {
  // Every compartment lies in one zone: the runtime's list holds them all.
  gc::GCRuntime* gc = GC(aCx);
  uint64_t count = 0;
  // The count of zone walks is raised by hand around the loop, so no return may be placed between
  // the two calls or the count would stay raised.
  gc->activeZoneIterations.fetch_add(1, std::memory_order_relaxed);
  for (Compartment* c = aCx->runtime()->compartments; c; c = c->nextInRuntime) ++count;
  gc->activeZoneIterations.fetch_sub(1, std::memory_order_relaxed);
  return ReturnCount(aVp, count);
}
bool LastStartReasonGetter(JSContext* aCx, unsigned, JS::Value* aVp) {
  JSString* name = JS::NewStringCopyLatin1Z(aCx, JS::GCReasonName(GC(aCx)->cycleReason));
  // Making the string allocates and can fail, unlike the numeric getters, which always return
  // true.
  if (!name) return false;
  aVp[0] = JS::StringValue(name);
  return true;
}

// The zone is looked up at each access, so the nested object describes the zone of whichever
// context reads it, not the one it was created in. Null means no zone or no heap, and the zone
// getters then report 0.
gc::ZoneHeap* ZoneOf(JSContext* aCx) {
  JS::Zone* zone = aCx->Zone();
  return zone ? zone->gcHeap : nullptr;
}
bool ZoneGCBytesGetter(JSContext* aCx, unsigned, JS::Value* aVp) {
  gc::ZoneHeap* zone = ZoneOf(aCx);
  return ReturnCount(aVp, zone ? zone->heapSize.load(std::memory_order_relaxed) : 0);
}
bool ZoneGCTriggerBytesGetter(JSContext* aCx, unsigned, JS::Value* aVp) {
  gc::ZoneHeap* zone = ZoneOf(aCx);
  return ReturnCount(aVp, zone ? zone->gcStartThreshold : 0);
}
bool ZoneGCAllocTriggerGetter(JSContext* aCx, unsigned, JS::Value* aVp) {
  gc::ZoneHeap* zone = ZoneOf(aCx);
  // This trigger is not stored: it is worked out at each read from the start threshold and the
  // current high-frequency mode, so it can change while gcTriggerBytes stays the same.
  return ReturnCount(aVp, zone ? gc::EagerAllocTrigger(zone->gcStartThreshold,
                                                        GC(aCx)->highFrequencyGC)
                               : 0);
}
bool ZoneMallocBytesGetter(JSContext* aCx, unsigned, JS::Value* aVp) {
  gc::ZoneHeap* zone = ZoneOf(aCx);
  return ReturnCount(aVp, zone ? zone->mallocHeapSize.load(std::memory_order_relaxed) : 0);
}
bool ZoneMallocTriggerBytesGetter(JSContext* aCx, unsigned, JS::Value* aVp) {
  gc::ZoneHeap* zone = ZoneOf(aCx);
  return ReturnCount(aVp, zone ? zone->mallocStartThreshold : 0);
}

struct Getter {
  const char* name;
  Native getter;
};

// Script enumerates string keys in the order they were defined, so the order of this table is
// visible to it, with "zone" following as the last property.
const Getter kRuntimeGetters[] = {
    {"gcBytes", GCBytesGetter},
    {"gcMaxBytes", GCMaxBytesGetter},
    {"mallocBytes", MallocBytesGetter},
    {"gcIsHighFrequencyMode", HighFrequencyGetter},
    {"gcNumber", GCNumberGetter},
    {"majorGCCount", MajorGCCountGetter},
    {"minorGCCount", MinorGCCountGetter},
    {"sliceCount", SliceCountGetter},
    {"compartmentCount", CompartmentCountGetter},
    {"lastStartReason", LastStartReasonGetter},
};

// Names shared with the runtime table read per-zone figures here, except gcNumber, which uses the
// same getter and so gives the runtime's number.
const Getter kZoneGetters[] = {
    {"gcBytes", ZoneGCBytesGetter},
    {"gcTriggerBytes", ZoneGCTriggerBytesGetter},
    {"gcAllocTrigger", ZoneGCAllocTriggerGetter},
    {"mallocBytes", ZoneMallocBytesGetter},
    {"mallocTriggerBytes", ZoneMallocTriggerBytesGetter},
    {"gcNumber", GCNumberGetter},
};

template <size_t N>
bool DefineGetters(JSContext* aCx, JSObject* aObject, const Getter (&aGetters)[N]) {
  // The null setter makes each property read-only to plain assignment. The first failure stops the
  // loop and leaves the earlier getters defined, so callers must drop the object.
  for (const Getter& g : aGetters) {
    if (!JS::DefineAccessorByNameWithNatives(aCx, aObject, g.name, g.getter, nullptr,
                                             JS::kPropEnumerate)) {
      return false;
    }
  }
  return true;
}

}  // namespace

JSObject* NewGCMemoryInfoObject(JSContext* aCx) {
  JSObject* object = JS::NewObjectOfClassDefaultProto(aCx, nullptr);
  if (!object) return nullptr;
  // Defining properties and creating the second object both allocate and may run a collection. The
  // root keeps the object alive, and the pointer is fetched again through root.get() at each use
  // instead of reusing the local.
  Rooted<JSObject*> root(aCx->runtime(), RootKind::Object, object);
  if (!DefineGetters(aCx, root.get(), kRuntimeGetters)) return nullptr;
  JSObject* zone = JS::NewObjectOfClassDefaultProto(aCx, nullptr);
  if (!zone) return nullptr;
  Rooted<JSObject*> zoneRoot(aCx->runtime(), RootKind::Object, zone);
  // The nested object is attached before its getters are defined. If either step fails, null is
  // returned and the half-built pair is never handed out.
  if (!JS::DefinePropertyByNameWithObject(aCx, root.get(), "zone", zoneRoot.get(),
                                          JS::kPropEnumerate) ||
      !DefineGetters(aCx, zoneRoot.get(), kZoneGetters)) {
    return nullptr;
  }
  return root.get();
}

}  // namespace js
