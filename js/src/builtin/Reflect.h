// The Reflect namespace object: the essential internal methods of objects as functions.
#ifndef JS_SRC_BUILTIN_REFLECT_H_
#define JS_SRC_BUILTIN_REFLECT_H_

#include "js/src/vm/GlobalObject.h"

namespace js {

extern const JSClass ReflectObjectClass;
extern const StandardClassSpec kReflectClassSpec;

[[nodiscard]] bool ReflectApply(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ReflectConstruct(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ReflectDefineProperty(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ReflectDeleteProperty(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ReflectGet(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ReflectGetOwnPropertyDescriptor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ReflectGetPrototypeOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ReflectHas(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ReflectIsExtensible(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ReflectOwnKeys(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ReflectPreventExtensions(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ReflectSet(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ReflectSetPrototypeOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

}  // namespace js

#endif  // JS_SRC_BUILTIN_REFLECT_H_
