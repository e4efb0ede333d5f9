// Atomics: sequentially consistent element operations on integer typed arrays over shared and
// unshared memory, with the checks of the typed-array and index arguments that every Atomics
// function applies. Each operation is one width-sized atomic access of the element.
#ifndef JS_SRC_BUILTIN_ATOMICSOBJECT_H_
#define JS_SRC_BUILTIN_ATOMICSOBJECT_H_

#include <stdint.h>

#include <optional>

#include "js/src/vm/TypedArrayObject.h"

struct JSContext;

namespace js {

struct StandardClassSpec;

extern const JSClass AtomicsObjectClass;
extern const StandardClassSpec kAtomicsClassSpec;

// The typed-array argument: an integer typed array (Int32 or BigInt64 when aWaitable), attached,
// and not immutable when aWriteAccess; null after reporting.
TypedArrayObject* AtomicsCheckTypedArray(JSContext* aCx, const JS::Value& aValue, bool aWaitable,
                                         bool aWriteAccess);
// The index argument, below the length read before its conversion; false after reporting.
[[nodiscard]] bool AtomicsCheckIndex(JSContext* aCx, TypedArrayObject* aArray,
                                     const JS::Value& aIndex, uint64_t* aOut);

class SharedArrayRawBuffer;

// The blocking wait behind Atomics.wait: under the process-wide futex lock, compares the 32- or
// 64-bit element at aOffset of the buffer's data with aValue and, when equal, sleeps on the
// buffer's waiter list until notified or aTimeoutTicks pass (negative: no limit). With a context,
// an interrupt requested for it meanwhile runs its interrupt service: a false answer ends the
// wait as Failed; a wait started from inside that service is refused (Failed, reported).
enum class FutexWaitResult { NotEqual, Woken, TimedOut, Failed };
FutexWaitResult AtomicsWaitSync(SharedArrayRawBuffer* aBuffer, uint64_t aOffset, int64_t aValue,
                                size_t aElementSize, int64_t aTimeoutTicks,
                                JSContext* aCx = nullptr);
// Wakes up to aCount (-1: every) synchronous waiters on the element at aOffset, in arrival
// order; the number woken.
int64_t AtomicsNotifyWaiters(SharedArrayRawBuffer* aBuffer, uint64_t aOffset, int64_t aCount);
// The waiters (synchronous and asynchronous) on the element at aOffset now (tests wait for
// sleepers to arrive).
size_t AtomicsWaiterCountForTesting(SharedArrayRawBuffer* aBuffer, uint64_t aOffset);

// The asynchronous wait behind Atomics.waitAsync: the {async, value} result object, whose value
// is "not-equal", "timed-out" (a zero timeout) or a promise settled on this context's event loop
// with "ok" on notify or "timed-out" when the timeout (whole milliseconds; absent: none) passes.
// Null after reporting; the runtime needs the embedding's event-loop callbacks.
JSObject* AtomicsWaitAsync(JSContext* aCx, SharedArrayRawBuffer* aBuffer, uint64_t aOffset,
                           int64_t aValue, size_t aElementSize,
                           std::optional<double> aTimeoutMilliseconds);
// The result object of Atomics.waitAsync; null after reporting.
JSObject* NewWaitAsyncResult(JSContext* aCx, bool aIsAsync, const JS::Value& aValue);

[[nodiscard]] bool AtomicsWait(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool AtomicsWaitAsync(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool AtomicsNotify(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool AtomicsCompareExchange(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool AtomicsLoad(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool AtomicsStore(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool AtomicsExchange(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool AtomicsAdd(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool AtomicsSub(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool AtomicsAnd(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool AtomicsOr(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool AtomicsXor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool AtomicsIsLockFree(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool AtomicsPause(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

}  // namespace js

#endif  // JS_SRC_BUILTIN_ATOMICSOBJECT_H_
