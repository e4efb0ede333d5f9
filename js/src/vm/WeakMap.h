// The engine's object-keyed weak map: entries {key object, value GC thing} whose value lives only
// while both the map's owner and the key live (an ephemeron). A key that stands for another
// object (its class's delegate hook answers one, as a cross-compartment wrapper does) is kept
// alive by that delegate as well. The map takes part in marking through the marker's weak-map
// list; it is owned by its map object and freed with it.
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
  JSObject* lookup(JSObject* aKey);
  // Adds or overwrites (the overwritten value gets the pre-barrier); false on out of memory.
  [[nodiscard]] bool put(JSObject* aKey, JSObject* aValue);
  void remove(JSObject* aKey);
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
