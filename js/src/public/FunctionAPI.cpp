/*
 * Builds native function objects for the embedding and answers its questions about functions by
 * forwarding to the js:: layer. The creators translate the public flags into engine flags and the
 * name into an atom, then pass both to js::NewNativeFunction. Nothing is stored here, and the
 * arity, length and name queries do not check that their argument is a function.
 */
#include "js/src/public/FunctionAPI.h"

#include <string.h>

#include "js/src/vm/Atoms.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"

namespace JS {

namespace {

// The public flags to the engine's function flags.
uint16_t EngineFlags(unsigned aFlags, bool aExtended) {
  // Only the constructor bit is carried over: 0x401 with aExtended false gives just kConstructor.
  uint16_t flags = aExtended ? js::fnflags::kExtended : 0;
  if (aFlags & kFunctionConstructor) flags |= js::fnflags::kConstructor;
  return flags;
}

JSObject* NewNamedNative(JSContext* aCx, js::Native aNative, unsigned aArgCount, uint16_t aFlags,
                         const char* aName) {
  // A null atom asks for an anonymous function, so a failed Atomize must return at once; falling
  // through would create a nameless function.
  JSAtom* atom = nullptr;
  if (aName) {
    atom = js::Atomize(aCx, aName, strlen(aName));
    if (!atom) return nullptr;
  }
  return js::NewNativeFunction(aCx, aNative, uint16_t(aArgCount), atom, aFlags);
}

}  // namespace

JSObject* NewNativeFunction(JSContext* aCx, js::Native aNative, unsigned aArgCount,
                            unsigned aFlags, const char* aName) {
  return NewNamedNative(aCx, aNative, aArgCount, EngineFlags(aFlags, false), aName);
}

JSObject* NewNativeFunctionObject(JSContext* aCx, js::Native aNative, unsigned aArgCount,
                                  unsigned aFlags, const char* aName) {
  return NewNamedNative(aCx, aNative, aArgCount, EngineFlags(aFlags, true), aName);
}

JSObject* NewNativeFunctionWithExtendedSlotsById(JSContext* aCx, js::Native aNative,
                                                 unsigned aArgCount, unsigned aFlags,
                                                 js::PropertyKey aName) {
  JSAtom* atom = js::PropertyKeyToFunctionName(aCx, aName, js::FunctionPrefixKind::None);
  // Unlike a null name in NewNamedNative, a null atom here is a failure, not a request for an
  // anonymous function.
  if (!atom) return nullptr;
  return js::NewNativeFunction(aCx, aNative, uint16_t(aArgCount), atom, EngineFlags(aFlags, true));
}

bool IsFunctionObject(const JSObject* aObject) { return js::IsFunctionObject(aObject); }

JSObject* AsFunctionObject(JSObject* aObject) {
  return aObject && js::IsFunctionObject(aObject) ? aObject : nullptr;
}

bool IsNativeFunctionWithNative(const JSObject* aFunction, js::Native aNative) {
  // The order matters: the native is read only once the object is known to be a function and a
  // native one.
  return js::IsFunctionObject(aFunction) && js::FunctionIsNative(aFunction) &&
         js::FunctionNative(aFunction) == aNative;
}

uint16_t GetFunctionArity(const JSObject* aFunction) { return js::FunctionNargs(aFunction); }

bool GetFunctionLength(JSContext*, JSObject* aFunction, uint16_t* aLength) {
  *aLength = js::FunctionDeclaredLength(aFunction);
  return true;
}

bool GetFunctionNameAtom(JSContext* aCx, JSObject* aFunction, JSAtom** aName) {
  return js::GetFunctionExplicitName(aCx, aFunction, aName);
}

bool GetFunctionDisplayNameAtom(JSContext* aCx, JSObject* aFunction, JSAtom** aName) {
  return js::GetFunctionDisplayName(aCx, aFunction, aName);
}

}  // namespace JS
