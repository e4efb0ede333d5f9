// WeakMap and WeakSet: collections keyed by objects or unregistered symbols that do not keep
// their keys alive. Each is a script object over the engine's weak map (an ephemeron table): an
// entry lives while both the collection and its key live, and the sweep removes entries whose key
// died.
#ifndef JS_SRC_BUILTIN_WEAKMAPOBJECT_H_
#define JS_SRC_BUILTIN_WEAKMAPOBJECT_H_

#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Value.h"

struct JSContext;

namespace js::gc {
struct Cell;
}

namespace js {

extern const JSClass WeakMapObjectClass;
extern const JSClass WeakSetObjectClass;
extern const StandardClassSpec kWeakMapClassSpec;
extern const StandardClassSpec kWeakSetClassSpec;

// The number of live entries of a WeakMap or WeakSet object (entries whose key died go with the
// next sweep).
uint32_t WeakCollectionCount(JSObject* aCollection);

// Whether a value can be held weakly (a weak-map key, a weak reference's or a finalization
// record's target): an object, or a symbol that is not in the global symbol registry.
bool CanBeHeldWeakly(const JS::Value& aValue);
// The cell that stands for such a value in the weak tables: the object itself, or the shared
// symbol, so that every zone-local handle of one symbol finds the same entry.
gc::Cell* WeakKeyCell(const JS::Value& aValue);
// A weak key cell as a value of the context's zone; false after reporting.
[[nodiscard]] bool WeakKeyCellValue(JSContext* aCx, gc::Cell* aKey, JS::Value* aOut);

}  // namespace js

#endif  // JS_SRC_BUILTIN_WEAKMAPOBJECT_H_
