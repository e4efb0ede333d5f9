// Array iterators: the objects Array.prototype.keys, values and entries return (values is also
// Array.prototype[Symbol.iterator] and the iterator of arguments objects), and their prototype
// %ArrayIteratorPrototype%, made per global on first use under Iterator.prototype.
#ifndef JS_SRC_VM_ARRAYITERATOROBJECT_H_
#define JS_SRC_VM_ARRAYITERATOROBJECT_H_

#include <stdint.h>

#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;

namespace js {

class NativeObject;
struct JSClass;

enum class ArrayIterationKind : int32_t { Keys = 0, Values = 1, Entries = 2 };

// Instance slots: the iterated object (undefined once exhausted), the next index, the kind.
extern const JSClass ArrayIteratorObjectClass;
constexpr uint32_t kArrayIteratorTargetSlot = 0;
constexpr uint32_t kArrayIteratorIndexSlot = 1;
constexpr uint32_t kArrayIteratorKindSlot = 2;

// The global's %ArrayIteratorPrototype%, made when missing; null after reporting.
JSObject* GetOrCreateArrayIteratorPrototype(JSContext* aCx);
// A new iterator over aIterated; null after reporting.
NativeObject* NewArrayIteratorObject(JSContext* aCx, JSObject* aIterated, ArrayIterationKind aKind);

[[nodiscard]] bool ArrayKeys(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ArrayValues(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ArrayEntries(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ArrayIteratorNext(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

// Whether Array.prototype[Symbol.iterator] and %ArrayIteratorPrototype%.next of aGlobal are still the built-in functions (answered without running script). The realm's fuses
// say the same once writes to those objects pop them; until then this keeps the fast paths of
// iteration honest.
bool ArrayIterationIsBuiltin(JSContext* aCx, NativeObject* aGlobal);

// Lets the interpreter read packed arrays by index in for-of, spread and destructuring.
void InstallArrayIterators();

}  // namespace js

#endif  // JS_SRC_VM_ARRAYITERATOROBJECT_H_
