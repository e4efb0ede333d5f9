// The engine's weak map: entries {key cell, value GC thing} whose value lives only while both the
// map's owner and the key live (an ephemeron). Keys are objects or shared symbols (see
// WeakKeyCell). A key that stands for another object (its class's delegate hook answers one, as a
// cross-compartment wrapper does) is kept alive by that delegate as well. The map takes part in
// marking through the marker's weak-map list; it is owned by its map object and freed with it.
#ifndef JS_SRC_VM_WEAKMAP_H_
#define JS_SRC_VM_WEAKMAP_H_

#include "js/src/gc/Marking.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/NativeObject.h"

namespace js {

class ObjectToObjectWeakMap : public gc::WeakMapBase {
 public:
  ObjectToObjectWeakMap(gc::GCMarker* aMarker, JSObject* aOwner);
  ~ObjectToObjectWeakMap();

  // The value of aKey, or null; a found value is exposed to running script (marked while its
  // zone is being marked incrementally, else never left gray).
  JSObject* lookup(gc::Cell* aKey);
  JSObject* lookup(JSObject* aKey) { return lookup(reinterpret_cast<gc::Cell*>(aKey)); }
  // Adds or overwrites (the overwritten value gets the pre-barrier); false on out of memory.
  [[nodiscard]] bool put(gc::Cell* aKey, gc::Cell* aValue);
  [[nodiscard]] bool put(gc::Cell* aKey, JSObject* aValue) {
    return put(aKey, reinterpret_cast<gc::Cell*>(aValue));
  }
  [[nodiscard]] bool put(JSObject* aKey, JSObject* aValue) {
    return put(reinterpret_cast<gc::Cell*>(aKey), reinterpret_cast<gc::Cell*>(aValue));
  }
  void remove(gc::Cell* aKey);
  void remove(JSObject* aKey) { remove(reinterpret_cast<gc::Cell*>(aKey)); }
  uint32_t count() const { return mEntries.Count(); }

  static const gc::WeakMapOps kOps;
  using Map = EngineHashMap<gc::Cell*, gc::Cell*>;

 private:
  friend struct WeakMapOpsImpl;
  Map mEntries;
};

// A new weak-map object of the context's zone (its map lives until the object is finalized or
// the object model finishes); null after reporting.
NativeObject* NewWeakMapObject(JSContext* aCx);
ObjectToObjectWeakMap* WeakMapOf(NativeObject* aMapObject);
// The delegate a weak-map key stands for, or null.
JSObject* WeakMapKeyDelegate(JSObject* aKey);
// Object finalization: a weak-map object's map goes.
void FinalizeWeakMapObject(NativeObject* aObject);

}  // namespace js

#endif  // JS_SRC_VM_WEAKMAP_H_
