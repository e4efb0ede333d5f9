// The embedding's context settings: stack quotas, interrupt callbacks and the runtime a worker's
// context is made under. Contexts themselves come from JS::CreateContext and go with
// JS::DeleteContext, on the thread that uses them.
#ifndef JS_SRC_PUBLIC_CONTEXTAPI_H_
#define JS_SRC_PUBLIC_CONTEXTAPI_H_

#include <stddef.h>

#include "js/src/vm/JSContext.h"

namespace JS {

inline void DeleteContext(JSContext* aCx) { DestroyContext(aCx); }
// The runtime to hand to JS::CreateContext for a context of another thread.
inline JSRuntime* GetParentRuntimeOrSelf(JSContext* aCx) {
  JSRuntime* runtime = aCx->runtime();
  return runtime->parentRuntime ? runtime->parentRuntime : runtime;
}
// Quotas in bytes below the thread's stack base; 0 takes the previous kind's quota.
inline void SetStackQuotas(JSContext* aCx, size_t aSystem, size_t aTrusted, size_t aUntrusted) {
  aCx->SetNativeStackQuota(aSystem, aTrusted, aUntrusted);
}
// Callbacks run at every serviced interrupt; one returning false stops the running script
// without a catchable exception.
[[nodiscard]] inline bool AppendInterruptCallback(JSContext* aCx, js::InterruptCallback aCallback) {
  return aCx->AddInterruptCallback(aCallback);
}
// May be called from any thread.
inline void RequestInterruptCallback(JSContext* aCx) {
  aCx->RequestInterrupt(js::InterruptReason::CallbackUrgent);
}
inline bool CheckInterrupt(JSContext* aCx) {
  return aCx->HasPendingInterrupt() ? aCx->ServiceInterrupt() : true;
}

}  // namespace JS

#endif  // JS_SRC_PUBLIC_CONTEXTAPI_H_
