// Promise objects. The state machine, the reactions and the combinators are library script
// (Promise.js); the natives here make promise objects, queue their jobs on the context's
// microtask queue and tell the embedding about rejections nobody handles.
//
// A promise object keeps five reserved slots: its state (pending, fulfilled, rejected), its
// result (while pending: the list of its reactions), whether a handler was ever added, and the
// embedding's id and user-input state.
#ifndef JS_SRC_BUILTIN_PROMISE_H_
#define JS_SRC_BUILTIN_PROMISE_H_

#include <stdint.h>

#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;

namespace js {

struct JSClass;
struct StandardClassSpec;

extern const JSClass PromiseObjectClass;
extern const StandardClassSpec kPromiseClassSpec;

constexpr uint32_t kProtoKeyPromise = 64;

enum class PromiseState : int32_t { Pending = 0, Fulfilled = 1, Rejected = 2 };

bool IsPromiseObject(const JS::Value& aValue);
PromiseState GetPromiseState(JSObject* aPromise);
// The value or reason of a settled promise (undefined while pending).
JS::Value GetPromiseResult(JSObject* aPromise);
bool GetPromiseIsHandled(JSObject* aPromise);
// Marks the promise as handled; a rejected one is reported to the rejection tracker as such.
void SetPromiseIsHandled(JSContext* aCx, JSObject* aPromise);
// A process-wide id, given on first request and kept with the promise.
uint64_t GetOrAssignPromiseId(JSObject* aPromise);
// The embedding's user-input bits: 0x40 the state was recorded, 0x80 there was user input.
constexpr uint32_t kPromiseUserInputRecorded = 0x40;
constexpr uint32_t kPromiseHadUserInput = 0x80;
uint32_t GetPromiseUserInputBits(JSObject* aPromise);
void SetPromiseUserInputBits(JSObject* aPromise, uint32_t aBits);

// A pending promise of the current realm; null after reporting.
JSObject* NewPendingPromise(JSContext* aCx);

// The operations of an async function's generator: its result promise (made on first need),
// the await of a value that resumes the generator from a promise job, and the settling of the
// result promise when the body completes.
// Installed into the interpreter's hooks by InstallPromises.
void InstallPromises();

// The intrinsics the library's promise code needs.
bool IntrinsicIsPromise(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool IntrinsicNewPendingPromise(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool IntrinsicGetBuiltinPromise(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool IntrinsicEnqueuePromiseJob(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool IntrinsicTrackPromiseRejection(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool IntrinsicSymbolIterator(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool IntrinsicSymbolSpecies(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool IntrinsicNewAggregateError(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

}  // namespace js

namespace JS {

// The embedding's rejection tracker: called with Unhandled when a promise is rejected without
// a handler, and with Handled when a handler is added to such a promise later. aMutedErrors is
// the muted-errors flag of the running script's source (false here: no source mutes them yet).
enum class RejectionReport : int32_t { Unhandled = 0, Handled = 1 };
using PromiseRejectionTrackerCallback = void (*)(JSContext* aCx, bool aMutedErrors,
                                                 JSObject* aPromise, RejectionReport aOperation,
                                                 void* aData);
void SetPromiseRejectionTrackerCallback(JSContext* aCx, PromiseRejectionTrackerCallback aCallback,
                                        void* aData);

}  // namespace JS

#endif  // JS_SRC_BUILTIN_PROMISE_H_
