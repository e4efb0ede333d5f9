// Atomics: sequentially consistent element operations on integer typed arrays over shared and
// unshared memory, with the checks of the typed-array and index arguments that every Atomics
// function applies. Each operation is one width-sized atomic access of the element.
#ifndef JS_SRC_BUILTIN_ATOMICSOBJECT_H_
#define JS_SRC_BUILTIN_ATOMICSOBJECT_H_

#include <stdint.h>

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
