// The Object standard class: the Object constructor (ToObject, or a new object), Object.prototype
// (an ordinary object without a prototype) with the methods every object inherits, and the
// constructor functions this engine has so far.
#ifndef JS_SRC_BUILTIN_OBJECT_H_
#define JS_SRC_BUILTIN_OBJECT_H_

#include "js/src/vm/GlobalObject.h"

namespace js {

extern const StandardClassSpec kObjectClassSpec;

[[nodiscard]] bool ObjectConstructorNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectProtoToString(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectProtoValueOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectProtoHasOwnProperty(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectProtoIsPrototypeOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectGetPrototypeOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

}  // namespace js

#endif  // JS_SRC_BUILTIN_OBJECT_H_
