// The seam to the object model, which the collector calls to trace and name objects. Until the
// engine's objects exist, each default notes the missing neighbour once and does nothing (no
// object can exist then); the test cell family installs its own for its classes.
#ifndef JS_SRC_GC_OBJECTMODELHOOKS_H_
#define JS_SRC_GC_OBJECTMODELHOOKS_H_

#include <stddef.h>

#include "js/src/gc/GCTables.h"
#include "kelcom/base/Seam.h"

class JSObject;

namespace js {

class Tracer;

namespace gc {

struct Cell;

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
};
halvane::Seam<ObjectModelHooks>& ObjectModelSeam();
inline const ObjectModelHooks& GetObjectModelHooks() { return ObjectModelSeam().Get(); }

}  // namespace gc
}  // namespace js

#endif  // JS_SRC_GC_OBJECTMODELHOOKS_H_
