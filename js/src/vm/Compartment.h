// The compartment's wrapper map and the runtime's list of compartments. Each compartment maps
// every foreign object it refers to onto the one cross-compartment wrapper that stands for it
// there; Compartment::WrapObject fills the map and the nuking and remapping functions of
// js/src/proxy/CrossCompartmentWrapper.h empty or re-point it. Main thread of the runtime only.
//
// The map holds its targets and wrappers strongly (one root tracer of the runtime traces every
// map and re-keys moved targets): a wrapper lives as long as its compartment, or until it is
// nuked or remapped.
#ifndef JS_SRC_VM_COMPARTMENT_H_
#define JS_SRC_VM_COMPARTMENT_H_

#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/Realm.h"

namespace js {

class CompartmentWrapperMap {
 public:
  // Target object (of another compartment) to its wrapper here.
  using Map = EngineHashMap<JSObject*, JSObject*>;
  Map map;
};

// The compartment of an object (through its shape's realm); null for objects of no realm.
Compartment* ObjectCompartment(const JSObject* aObject);

// Links a new compartment into its runtime's list (adding the runtime's map tracer with the
// first) and unlinks a dying one, freeing its map. False after reporting out of memory.
[[nodiscard]] bool RegisterCompartment(JSContext* aCx, Compartment* aCompartment);
void UnregisterCompartment(Compartment* aCompartment);

// The wrapper of aTarget in the compartment, or null.
JSObject* LookupWrapper(Compartment* aCompartment, JSObject* aTarget);
// Records the wrapper of aTarget; false after reporting out of memory.
[[nodiscard]] bool PutWrapper(JSContext* aCx, Compartment* aCompartment, JSObject* aTarget,
                              JSObject* aWrapper);
void RemoveWrapper(Compartment* aCompartment, JSObject* aTarget);

}  // namespace js

#endif  // JS_SRC_VM_COMPARTMENT_H_
