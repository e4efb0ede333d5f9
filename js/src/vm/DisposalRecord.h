// The shape of the records the resource-management built-ins keep for each registered resource:
// three data properties "value", "method" and "hint" in slots 0 to 2, shared by every record.
#ifndef JS_SRC_VM_DISPOSALRECORD_H_
#define JS_SRC_VM_DISPOSALRECORD_H_

struct JSContext;

namespace js {

class NativeObject;
class Shape;

// Adds the three properties (writable only) to aRecord, a plain object without properties, and
// returns its shape; the slots keep their values. Null after reporting, aRecord keeping the shape
// of the properties added so far.
Shape* DisposableResourceShape(JSContext* aCx, NativeObject* aRecord);

}  // namespace js

#endif  // JS_SRC_VM_DISPOSALRECORD_H_
