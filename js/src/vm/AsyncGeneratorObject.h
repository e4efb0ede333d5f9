// Async generators and async iteration: %AsyncGeneratorFunction% with its prototype,
// %AsyncGeneratorPrototype% (next, return and throw queue requests on the generator, see
// builtin/AsyncIteration.js), %AsyncIteratorPrototype%, and the async-from-sync iterator that
// for-await and yield* wrap around a sync iterator.
#ifndef JS_SRC_VM_ASYNCGENERATOROBJECT_H_
#define JS_SRC_VM_ASYNCGENERATOROBJECT_H_

#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;

namespace js {

struct JSClass;
struct StandardClassSpec;
extern const StandardClassSpec kAsyncGeneratorFunctionClassSpec;
// Slot 0 the sync iterator, slot 1 its next method.
extern const JSClass AsyncFromSyncIteratorClass;

// The global's prototypes, made when missing; null after reporting.
JSObject* GetOrCreateAsyncIteratorPrototype(JSContext* aCx);
JSObject* GetOrCreateAsyncGeneratorFunctionPrototype(JSContext* aCx);
JSObject* GetOrCreateAsyncGeneratorPrototype(JSContext* aCx);

// A new async-from-sync iterator over aIterator with its next method; null after reporting.
JSObject* CreateAsyncFromSyncIterator(JSContext* aCx, const JS::Value& aIterator,
                                      const JS::Value& aNext);

// Intrinsics of the self-hosted async generator code.
[[nodiscard]] bool IntrinsicIsAsyncGeneratorObject(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool IntrinsicGeneratorIsClosed(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool IntrinsicGeneratorIsAfterAwait(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

// Lets the interpreter's ToAsyncIter make async-from-sync iterators.
void InstallAsyncIteration();

}  // namespace js

#endif  // JS_SRC_VM_ASYNCGENERATOROBJECT_H_
