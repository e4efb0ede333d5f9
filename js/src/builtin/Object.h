// The Object standard class: the Object constructor (ToObject, or a new object), Object.prototype
// (an ordinary object without a prototype) with the methods every object inherits, and the
// functions of the constructor.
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
[[nodiscard]] bool ObjectKeys(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectValues(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectEntries(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectGetOwnPropertyNames(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectGetOwnPropertySymbols(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectGetOwnPropertyDescriptor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectGetOwnPropertyDescriptors(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectSetPrototypeOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectIs(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectDefineProperty(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectDefineProperties(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectCreate(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectIsExtensible(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectPreventExtensions(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectFreeze(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectSeal(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectIsFrozen(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectIsSealed(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectHasOwn(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectGroupBy(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectFromEntries(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectAssign(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool PropertyIsEnumerableNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectProtoToLocaleString(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectDefineGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectDefineSetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectLookupGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectLookupSetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectProtoGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ObjectProtoSetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

[[nodiscard]] bool ObjectProtoToSource(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
// The object-literal source text of aObject; null after reporting.
JSString* ObjectToSource(JSContext* aCx, JSObject* aObject);

// How Object.assign copies one source: Fast reads a plain data source's own properties without
// running code before writing them; Generic always runs [[GetOwnProperty]] and [[Get]] per key.
// Both give the same result.
enum class AssignTier { Generic, Fast };
[[nodiscard]] bool AssignProperties(JSContext* aCx, JSObject* aTarget, JSObject* aSource,
                                    AssignTier aTier);

}  // namespace js

#endif  // JS_SRC_BUILTIN_OBJECT_H_
