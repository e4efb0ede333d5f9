// FinalizationRegistry: calls a clean-up callback with the held value of each registration
// whose target died. The collector's weak-target tables file each registration record under its
// target and, when a target dies, queue its records on the registry's queue; the embedding's
// clean-up hook then receives the queue's job function, which it calls later on the context's
// thread (cleanupSome runs the same clean-up at once).
#ifndef JS_SRC_BUILTIN_FINALIZATIONREGISTRY_H_
#define JS_SRC_BUILTIN_FINALIZATIONREGISTRY_H_

#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Value.h"

namespace js {

extern const JSClass FinalizationRegistryObjectClass;
extern const StandardClassSpec kFinalizationRegistryClassSpec;

// Connects the WeakRef and FinalizationRegistry built-ins to the collector's weak-target tables.
void InstallWeakTargetBuiltins();

}  // namespace js

namespace JS {

// The embedding's clean-up hook: called after a collection (from inside it: the hook may only
// note the job) with a job function to call later without arguments, and the incumbent global
// of the registry's construction (or null).
using CleanupFinalizationRegistryCallback = void (*)(JSObject* aJob, JSObject* aIncumbentGlobal,
                                                     void* aData);
// Without a hook, queued records wait until cleanupSome.
void SetHostCleanupFinalizationRegistryCallback(JSContext* aCx,
                                                CleanupFinalizationRegistryCallback aCallback,
                                                void* aData);

}  // namespace JS

#endif  // JS_SRC_BUILTIN_FINALIZATIONREGISTRY_H_
