// What the class descriptions of the built-ins use to make their constructors and prototypes:
// native constructors named after their class key, and the current global's Object.prototype.
#ifndef JS_SRC_BUILTIN_STANDARDCLASSHELPERS_H_
#define JS_SRC_BUILTIN_STANDARDCLASSHELPERS_H_

#include <stdint.h>

#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/FunctionCreationHooks.h"
#include "js/src/vm/JSContext.h"

namespace js {

// A native constructor named with the class name of aKey; null after reporting.
inline JSObject* NewClassConstructor(JSContext* aCx, Native aNative, unsigned aNargs,
                                     uint32_t aKey) {
  return GetFunctionCreationHooks().createNativeFunction(
      aCx, aNative, aNargs, kFunctionFlagsConstructor, aCx->runtime()->commonNames[542 + aKey],
      nullptr);
}

// Object.prototype of the current global; null after reporting.
inline JSObject* ClassInitObjectPrototype(JSContext* aCx) {
  return GetGlobalObjectHooks().standardPrototype(aCx, 1);
}

#define JS_FN_SPEC(name, native, nargs) \
  { name, native, nullptr, nargs, 0, nullptr }
// A row implemented by the self-hosted library's function of that name.
#define JS_SELF_HOSTED_FN_SPEC(name, selfHostedName, nargs) \
  { name, nullptr, nullptr, nargs, 0, selfHostedName }
#define JS_FN_SPEC_END \
  { nullptr, nullptr, nullptr, 0, 0, nullptr }

// A constant property of a class description.
inline constexpr JS::PropertySpec DoubleConstantSpec(const char* aName, double aValue) {
  JS::PropertySpec spec{};
  spec.name = aName;
  spec.attributes = JS::kPropReadOnly | JS::kPropPermanent;
  spec.kind = JS::PropertySpec::Constant;
  spec.u.constant.type = JS::PropertySpec::DoubleValue;
  spec.u.constant.number = aValue;
  return spec;
}
inline constexpr JS::PropertySpec StringConstantSpec(const char* aName, const char* aValue) {
  JS::PropertySpec spec{};
  spec.name = aName;
  spec.attributes = JS::kPropReadOnly;
  spec.kind = JS::PropertySpec::Constant;
  spec.u.constant.type = JS::PropertySpec::StringValue;
  spec.u.constant.string = aValue;
  return spec;
}
inline JS::PropertySpec GetterSpec(const char* aName, Native aGetter) {
  JS::PropertySpec spec{};
  spec.name = aName;
  spec.attributes = 0;
  spec.kind = JS::PropertySpec::NativeAccessorKind;
  spec.u.native.getter = {aGetter, nullptr};
  spec.u.native.setter = {nullptr, nullptr};
  return spec;
}

}  // namespace js

#endif  // JS_SRC_BUILTIN_STANDARDCLASSHELPERS_H_
