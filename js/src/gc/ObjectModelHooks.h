// The seam to the object model, which the collector calls to trace and name objects. Until the
// engine's objects exist, each default notes the missing neighbour once and does nothing (no
// object can exist then); the test cell family installs its own for its classes.
#ifndef JS_SRC_GC_OBJECTMODELHOOKS_H_
#define JS_SRC_GC_OBJECTMODELHOOKS_H_

#include <stddef.h>

#include "js/src/gc/GCTables.h"
#include "kelcom/base/Seam.h"

#include <stdint.h>

class JSObject;

namespace JS {
class Value;
}

namespace js {

class Tracer;

namespace gc {

struct Cell;

// The value slots of a native object as its current state gives them, for the marker, which scans
// them in budgeted ranges.
struct ObjectSlotLayout {
  Cell* shape;
  JS::Value* fixedSlots;
  uint32_t fixedCount;  // the fixed slots in use
  JS::Value* dynamicSlots;
  uint32_t dynamicCount;  // the dynamic slots in use
  JS::Value* elements;
  uint32_t elementCount;  // the initialized elements
  // Elements shifted off the front of the allocation: a range resumed after a shift skips or
  // repeats no element that is still there.
  uint32_t shiftedElements;
};

struct ObjectModelHooks {
  // Traces the children of an object ("shape", slots, elements, the class hook).
  void (*traceChildren)(Tracer* aTrc, JSObject* aObject);
  // The name of the object's class.
  const char* (*className)(JSObject* aObject);
  // The tenured allocation kind a nursery object is copied into when it is promoted.
  AllocKind (*tenureKind)(JSObject* aObject);
  // Called on the copy of a promoted object (aOld is the nursery original, still intact): moves
  // what the object keeps in nursery memory out of it; the bytes moved.
  size_t (*objectMoved)(JSObject* aCopy, JSObject* aOld);
  // Traces the children of a script cell (its function, source object, GC things and the
  // enclosing script or scope of a lazy one).
  void (*traceScript)(Tracer* aTrc, Cell* aScript);
  // A native object's slots; false for any other object, whose children traceChildren traces.
  bool (*slotLayout)(JSObject* aObject, ObjectSlotLayout* aLayout);
  // What a native object holds besides its shape and slots (its class's trace hook).
  void (*traceClassChildren)(Tracer* aTrc, JSObject* aObject);
};
halvane::Seam<ObjectModelHooks>& ObjectModelSeam();
inline const ObjectModelHooks& GetObjectModelHooks() { return ObjectModelSeam().Get(); }

}  // namespace gc
}  // namespace js

#endif  // JS_SRC_GC_OBJECTMODELHOOKS_H_
