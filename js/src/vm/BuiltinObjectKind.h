// Built-in object kinds: small numbers by which self-hosted code and compiled code name a few
// constructors and prototypes of the current realm without a property lookup that scripts could
// disturb. The front end maps a parser name to a kind; the realm's global turns it into the
// object.
#ifndef JS_SRC_VM_BUILTINOBJECTKIND_H_
#define JS_SRC_VM_BUILTINOBJECTKIND_H_

#include <stdint.h>

struct JSContext;
class JSObject;

namespace js {

class NativeObject;

enum class BuiltinObjectKind : uint8_t {
  // Constructors.
  Array = 0,
  Map = 1,
  Promise = 2,
  RegExp = 3,
  Set = 4,
  Symbol = 5,
  // Prototypes.
  FunctionPrototype = 6,
  IteratorPrototype = 7,
  None = 8,
};

// Kinds 0 to 5 for the well-known parser names of those constructors, None for any other.
BuiltinObjectKind BuiltinKindForConstructorName(uint32_t aParserAtom);
// Kinds 6 and 7 for the well-known names "Function" and "Iterator", None for any other.
BuiltinObjectKind BuiltinKindForPrototypeName(uint32_t aParserAtom);
// The object of aKind on aGlobal, null while its class is not initialised there.
JSObject* LookupBuiltinObject(const NativeObject* aGlobal, BuiltinObjectKind aKind);
// The object of aKind in the context's realm, initialising its class first when needed; null
// after reporting.
JSObject* EnsureBuiltinObject(JSContext* aCx, BuiltinObjectKind aKind);
// "Array" ... "Iterator.prototype".
const char* NameOfBuiltinKind(BuiltinObjectKind aKind);

}  // namespace js

#endif  // JS_SRC_VM_BUILTINOBJECTKIND_H_
