// Global objects and the host's native functions on them. A global made here is the end of
// every environment chain of the scripts run in it, holds the host functions defined on it and
// is this value of its global code.
#ifndef JS_SRC_VM_GLOBALOBJECT_H_
#define JS_SRC_VM_GLOBALOBJECT_H_

#include <stdint.h>

#include "js/src/gc/Roots.h"
#include "js/src/vm/EnvironmentObject.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;

namespace js {

class NativeObject;
struct JSClass;

// A host function: the arguments and the result; false leaves an exception pending (or none,
// for an uncatchable stop).
using HostNative = bool (*)(JSContext* aCx, const JS::Value& aThis, const JS::Value* aArgs,
                            uint32_t aArgc, JS::Value* aResult);

extern const JSClass GlobalObjectClass;
extern const JSClass HostFunctionClass;

// A realm: its global object and what is shared by the code running in it.
struct Realm {
  NativeObject* global = nullptr;
  // Keeps the global alive while the realm exists.
  PersistentRooted<JS::Value> globalRoot;
  // The global lexical environment and the non-syntactic lexical environments of the realm.
  RealmEnvironments environments;
};

// A new realm with a new global object without a prototype, entered on aCx; null after
// reporting. The realm lives until DestroyRealm.
Realm* NewRealmWithGlobal(JSContext* aCx);
// Leaves aRealm when aCx is in it and frees it.
void DestroyRealm(JSContext* aCx, Realm* aRealm);
// The global of the realm aCx is in, or null outside every realm.
NativeObject* CurrentGlobal(JSContext* aCx);

// A function object calling aNative, with "name" and "length" (non-enumerable, read-only,
// configurable); null after reporting.
NativeObject* NewHostFunction(JSContext* aCx, const char* aName, HostNative aNative,
                              uint16_t aLength);

// Defines aName on aObject as a new host function with the attribute flags aFlags.
[[nodiscard]] bool DefineHostFunction(JSContext* aCx, NativeObject* aObject, const char* aName,
                                      HostNative aNative, uint16_t aLength, uint8_t aFlags);

}  // namespace js

namespace JS {
// The engine's implementation name followed by its version number.
const char* GetImplementationVersionText();
}  // namespace JS

#endif  // JS_SRC_VM_GLOBALOBJECT_H_
