// The view of a native's value vector (callee, this, arguments, then new.target when
// constructing) shared by the natives of the standard classes.
#ifndef JS_SRC_BUILTIN_NATIVECALL_H_
#define JS_SRC_BUILTIN_NATIVECALL_H_

#include <stdint.h>

#include "js/src/vm/Value.h"

class JSObject;

namespace js {

struct NativeCall {
  unsigned argc;
  JS::Value* vp;
  bool constructing() const { return IsConstructingMagic(vp[1]); }
  const JS::Value& thisv() const { return vp[1]; }
  JSObject* callee() const { return vp[0].ToObjectOrNull(); }
  JSObject* newTarget() const { return vp[2 + argc].ToObjectOrNull(); }
  bool has(uint32_t aIndex) const { return aIndex < argc; }
  bool hasDefined(uint32_t aIndex) const { return aIndex < argc && !vp[2 + aIndex].IsUndefined(); }
  JS::Value arg(uint32_t aIndex) const {
    return aIndex < argc ? vp[2 + aIndex] : JS::UndefinedValue();
  }
  JS::Value* argSlot(uint32_t aIndex) { return &vp[2 + aIndex]; }
  void setResult(const JS::Value& aValue) { vp[0] = aValue; }
};

}  // namespace js

#endif  // JS_SRC_BUILTIN_NATIVECALL_H_
