// DisposableStack and AsyncDisposableStack. A stack object keeps two reserved slots: its list
// of resource records (undefined until the first one is added) and its state (0 pending,
// 1 disposed). The methods are library script (DisposableStack.js); the natives here make the
// objects.
#ifndef JS_SRC_BUILTIN_DISPOSABLESTACK_H_
#define JS_SRC_BUILTIN_DISPOSABLESTACK_H_

#include "js/src/vm/Value.h"

struct JSContext;

namespace js {

struct JSClass;
struct StandardClassSpec;

extern const JSClass DisposableStackObjectClass;
extern const JSClass AsyncDisposableStackObjectClass;
extern const StandardClassSpec kDisposableStackClassSpec;
extern const StandardClassSpec kAsyncDisposableStackClassSpec;

// The intrinsics of the library's stack code: the class test (second argument true for the
// async stack), a new stack of the current realm with the given list, and a SuppressedError.
bool IntrinsicIsDisposableStack(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool IntrinsicNewDisposableStack(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool IntrinsicNewSuppressedError(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool IntrinsicSymbolDispose(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool IntrinsicSymbolAsyncDispose(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

}  // namespace js

#endif  // JS_SRC_BUILTIN_DISPOSABLESTACK_H_
