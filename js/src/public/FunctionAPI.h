// The embedding's function objects: native functions made from a native and an argument count,
// and the queries the bindings make of functions (arity, length, names, which native).
//
// Context thread only; null or false means an exception is pending.
#ifndef JS_SRC_PUBLIC_FUNCTIONAPI_H_
#define JS_SRC_PUBLIC_FUNCTIONAPI_H_

#include <stdint.h>

#include "js/src/vm/FunctionCreationHooks.h"
#include "js/src/vm/PropertyKey.h"

struct JSContext;
class JSAtom;
class JSObject;

namespace JS {

// The constructor flag of a new native function.
constexpr unsigned kFunctionConstructor = 0x400;

// A native function named aName (null: anonymous) in the current realm.
JSObject* NewNativeFunction(JSContext* aCx, js::Native aNative, unsigned aArgCount,
                            unsigned aFlags, const char* aName);
// The same with extended slots (js::SetFunctionExtendedSlot).
JSObject* NewNativeFunctionObject(JSContext* aCx, js::Native aNative, unsigned aArgCount,
                                  unsigned aFlags, const char* aName);
JSObject* NewNativeFunctionWithExtendedSlotsById(JSContext* aCx, js::Native aNative,
                                                 unsigned aArgCount, unsigned aFlags,
                                                 js::PropertyKey aName);

bool IsFunctionObject(const JSObject* aObject);
// Null when aObject is not a function object.
JSObject* AsFunctionObject(JSObject* aObject);
bool IsNativeFunctionWithNative(const JSObject* aFunction, js::Native aNative);
// The declared argument count.
uint16_t GetFunctionArity(const JSObject* aFunction);
// The value "length" starts with: natives their argument count, scripts their declared length.
[[nodiscard]] bool GetFunctionLength(JSContext* aCx, JSObject* aFunction, uint16_t* aLength);
// The name (null for an anonymous function); the display form also gives inferred names.
[[nodiscard]] bool GetFunctionNameAtom(JSContext* aCx, JSObject* aFunction, JSAtom** aName);
[[nodiscard]] bool GetFunctionDisplayNameAtom(JSContext* aCx, JSObject* aFunction,
                                              JSAtom** aName);

}  // namespace JS

#endif  // JS_SRC_PUBLIC_FUNCTIONAPI_H_
