// WeakMap and WeakSet: collections keyed by objects that do not keep their keys alive. Each is
// a script object over the engine's object-keyed weak map (an ephemeron table): an entry lives
// while both the collection and its key live, and the sweep removes entries whose key died.
#ifndef JS_SRC_BUILTIN_WEAKMAPOBJECT_H_
#define JS_SRC_BUILTIN_WEAKMAPOBJECT_H_

#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Value.h"

namespace js {

extern const JSClass WeakMapObjectClass;
extern const JSClass WeakSetObjectClass;
extern const StandardClassSpec kWeakMapClassSpec;
extern const StandardClassSpec kWeakSetClassSpec;

// The number of live entries of a WeakMap or WeakSet object (entries whose key died go with the
// next sweep).
uint32_t WeakCollectionCount(JSObject* aCollection);

}  // namespace js

#endif  // JS_SRC_BUILTIN_WEAKMAPOBJECT_H_
