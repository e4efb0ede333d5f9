// The embedding's promise interface: native code creates, settles and observes engine promises
// (promise-returning bindings, the rejection tracker, the console), and hands asynchronous
// work back to the event loop as dispatchable tasks.
//
// Context thread only, except the dispatch callbacks, which background threads call. Promises
// behind cross-compartment wrappers are unwrapped and settled in their own realm. False or null
// means an exception is pending.
#ifndef JS_SRC_PUBLIC_PROMISEAPI_H_
#define JS_SRC_PUBLIC_PROMISEAPI_H_

#include <stdint.h>

#include "js/src/builtin/Promise.h"
#include "js/src/vm/OffThreadPromise.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;

namespace JS {

using js::PromiseState;

// A pending promise of the current realm. With an executor, the executor runs as for a script's
// new Promise(executor); without one, nothing runs.
JSObject* NewPromiseObject(JSContext* aCx, JSObject* aExecutor);
bool IsPromiseObject(JSObject* aObject);
// Pending for anything that is not a promise (or a wrapper of one).
PromiseState GetPromiseState(JSObject* aPromise);
// The value or reason of a settled promise, undefined while pending (and for non-promises).
Value GetPromiseResult(JSObject* aPromise);
bool GetPromiseIsHandled(JSObject* aPromise);
// Process-wide ids: the same for one promise on every call, given on first request; 0 for
// anything that is not a promise.
uint64_t GetPromiseID(JSObject* aPromise);
// Saved stacks do not exist yet: no site is recorded.
JSObject* GetPromiseAllocationSite(JSObject* aPromise);
JSObject* GetPromiseResolutionSite(JSObject* aPromise);

enum class PromiseUserInputEventHandlingState : uint32_t {
  DontCare = 0,
  HadUserInteractionAtCreation = 1,
  DidntHaveUserInteractionAtCreation = 2,
};
PromiseUserInputEventHandlingState GetPromiseUserInputEventHandlingState(JSObject* aPromise);
// False (nothing changed) for an unknown state or an object that is not a promise.
bool SetPromiseUserInputEventHandlingState(JSObject* aPromise,
                                           PromiseUserInputEventHandlingState aState);
// Read by the promise code when it decides whether reactions capture an async stack.
int32_t& GetPromiseAsyncStackFlag();

// Settle aPromise (following a thenable when resolving). Settling a promise that is settled
// already changes nothing.
[[nodiscard]] bool ResolvePromise(JSContext* aCx, JSObject* aPromise, const Value& aValue);
[[nodiscard]] bool RejectPromise(JSContext* aCx, JSObject* aPromise, const Value& aValue);
// Promise.resolve(aValue) with the realm's own Promise constructor, whatever script did to it.
JSObject* CallOriginalPromiseResolve(JSContext* aCx, const Value& aValue);
JSObject* NewPromiseRejectedWith(JSContext* aCx, const Value& aValue);
// The built-in then, whatever script did to Promise.prototype.then: registers the handlers
// (null: none) and gives the dependent promise.
JSObject* PromiseThenCreatingResult(JSContext* aCx, JSObject* aPromise, JSObject* aOnFulfilled,
                                    JSObject* aOnRejected);
// The same without a dependent promise: what a handler throws goes to the job queue's reporter.
[[nodiscard]] bool PromiseThenWithoutResult(JSContext* aCx, JSObject* aPromise,
                                            JSObject* aOnFulfilled, JSObject* aOnRejected);
// Marks a settled promise handled and tells the rejection tracker.
[[nodiscard]] bool SetSettledPromiseIsHandled(JSContext* aCx, JSObject* aPromise);
// Marks any promise handled; the tracker hears of it only when the promise is settled.
[[nodiscard]] bool SetAnyPromiseIsHandled(JSContext* aCx, JSObject* aPromise);
// A promise that settles when every one of aPromises has.
JSObject* GetWaitForAllPromise(JSContext* aCx, JSObject* const* aPromises, uint32_t aCount);

// Tasks handed to the embedding's event loop (js/src/vm/OffThreadPromise.h holds the records).
using Dispatchable = js::Dispatchable;
// Drops the pending cancellable tasks.
void CancelAsyncTasks(JSContext* aCx);
// Runs every task still pending as shutting down, waits for those handed out and removes the
// callbacks; before the context goes.
void ShutdownAsyncTasks(JSContext* aCx);
// The event loop could not take the task: the runtime keeps it until shutdown.
void ReleaseFailedDispatchable(Dispatchable* aTask);

// WebAssembly's streaming compilation asks the embedding to feed a Response's bytes to a
// consumer, and to report a consumer's failure.
struct StreamConsumer;
using ConsumeStreamCallback = bool (*)(JSContext* aCx, JSObject* aResponse, int aMimeType,
                                       StreamConsumer* aConsumer);
using ReportStreamErrorCallback = void (*)(JSContext* aCx, size_t aErrorCode);
void SetStreamConsumerCallbacks(JSContext* aCx, ConsumeStreamCallback aConsume,
                                ReportStreamErrorCallback aReport);
ConsumeStreamCallback GetConsumeStreamCallback(JSContext* aCx);
ReportStreamErrorCallback GetReportStreamErrorCallback(JSContext* aCx);

}  // namespace JS

#endif  // JS_SRC_PUBLIC_PROMISEAPI_H_
