// String objects (class "String"): reserved slot 0 holds the primitive string, slot 1 its
// length; "length" is an own read-only, permanent, non-enumerable property, and the index
// properties are defined by the class's resolve hook when first asked for.
#ifndef JS_SRC_BUILTIN_STRINGOBJECT_H_
#define JS_SRC_BUILTIN_STRINGOBJECT_H_

#include <stdint.h>

#include "js/src/vm/Shape.h"

class JSString;
struct JSContext;

namespace js {

class NativeObject;

constexpr uint32_t kStringObjectSlotPrimitive = 0;
constexpr uint32_t kStringObjectSlotLength = 1;

// The hooks of the String class: resolve and may-resolve of index keys.
extern const JSClassOps kStringObjectClassOps;

// Gives a String object its primitive and, when it has none yet, its "length" property. False
// after reporting.
[[nodiscard]] bool StringObjectInit(JSContext* aCx, NativeObject* aObject, JSString* aString);
// The one-unit string at aIndex (in range): a static string below 256, else a new inline
// string; a rope is descended one level and only the child holding the unit is flattened.
JSString* OneUnitStringAtForObject(JSContext* aCx, JSString* aString, uint32_t aIndex);

}  // namespace js

#endif  // JS_SRC_BUILTIN_STRINGOBJECT_H_
