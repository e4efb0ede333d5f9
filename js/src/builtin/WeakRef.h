// WeakRef: a reference to an object that does not keep it alive. The collector's weak-target
// tables file each WeakRef under its target and tell it when the target died or moved; creating
// a WeakRef and dereferencing it keep the target alive until the realm's kept objects are next
// cleared (after each job, or by the testing function clearKeptObjects).
#ifndef JS_SRC_BUILTIN_WEAKREF_H_
#define JS_SRC_BUILTIN_WEAKREF_H_

#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Value.h"

namespace js {

namespace gc {
class Cell;
}

extern const JSClass WeakRefObjectClass;
extern const StandardClassSpec kWeakRefClassSpec;

// The target as a value (a symbol target as its shared symbol), or undefined once it died.
JS::Value WeakRefTarget(JSObject* aWeakRef);
// What the collector does to a WeakRef: its target died, or moved to aTarget.
void ClearWeakRefTarget(JSObject* aWeakRef);
void MoveWeakRefTarget(JSObject* aWeakRef, gc::Cell* aTarget);

}  // namespace js

namespace JS {

// Empties the kept objects of every realm of the context: targets reached only through WeakRefs
// may die in the next collection.
void ClearKeptObjects(JSContext* aCx);

}  // namespace JS

#endif  // JS_SRC_BUILTIN_WEAKREF_H_
