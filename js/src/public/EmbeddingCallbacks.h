// The collector callbacks and flags the embedding sets on a runtime that the engine keeps beside
// its other embedding settings (ContextAPI.cpp owns the record and frees it with the runtime).
// Main thread of the runtime only.
#ifndef JS_SRC_PUBLIC_EMBEDDINGCALLBACKS_H_
#define JS_SRC_PUBLIC_EMBEDDINGCALLBACKS_H_

#include "js/src/vm/EngineVector.h"

struct JSContext;
struct JSRuntime;
class JSObject;

namespace js {
class Tracer;
struct Compartment;
}  // namespace js

namespace JS {

using ObjectsTenuredCallback = void (*)(JSContext* aCx, void* aData);
using WeakPointerCompartmentCallback = void (*)(js::Tracer* aTrc, js::Compartment* aCompartment,
                                                void* aData);
using CellForgetCallback = bool (*)(void* aCell);

struct GCEmbeddingCallbacks {
  struct CompartmentEntry {
    WeakPointerCompartmentCallback callback;
    void* data;
  };
  ObjectsTenuredCallback objectsTenured = nullptr;
  void* objectsTenuredData = nullptr;
  js::EngineVector<CompartmentEntry, 0> compartmentWeakPointers;
  // Whether the zone hook that calls compartmentWeakPointers is installed.
  bool compartmentHookAdded = false;
  CellForgetCallback cellForget = nullptr;
  // Cleared while painting code interrupts script.
  bool contentScriptAllowed = true;
};

GCEmbeddingCallbacks& GCCallbacksOf(JSRuntime* aRuntime);

}  // namespace JS

#endif  // JS_SRC_PUBLIC_EMBEDDINGCALLBACKS_H_
