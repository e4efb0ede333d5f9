// Objects that hold compilation results for script: a StencilObject keeps one reference to a
// compiled script's shared data, a StencilXDRBufferObject a private copy of serialised compiled
// data. Neither class has methods of its own; the testing functions make and read them.
#ifndef JS_SRC_VM_STENCILOBJECT_H_
#define JS_SRC_VM_STENCILOBJECT_H_

#include <stddef.h>
#include <stdint.h>

struct JSContext;

namespace js {

class NativeObject;
struct JSClass;

namespace frontend {
class CompiledScriptData;
}

// Class flag of classes whose finalizer must run on the main thread.
constexpr uint32_t kClassForegroundFinalize = 0x800000;

class StencilObject {
 public:
  static constexpr uint32_t kStencilSlot = 0;
  static const JSClass sClass;

  // A new object owning the reference in *aStencil, which is moved out (*aStencil is null
  // afterwards, also on failure, when the reference is released). Null after reporting.
  static NativeObject* create(JSContext* aCx, frontend::CompiledScriptData** aStencil);
  // The stencil held, or null.
  static frontend::CompiledScriptData* stencil(NativeObject* aObject);
};

class StencilXDRBufferObject {
 public:
  static constexpr uint32_t kBufferSlot = 0;
  static constexpr uint32_t kLengthSlot = 1;
  static const JSClass sClass;

  // A new object holding a copy of the aLength bytes; a length of 0x7FFFFFFF or more is "XDR
  // buffer is too long". Null after reporting.
  static NativeObject* create(JSContext* aCx, const uint8_t* aBytes, size_t aLength);
  static const uint8_t* buffer(NativeObject* aObject);
  static int32_t bufferLength(NativeObject* aObject);
};

}  // namespace js

#endif  // JS_SRC_VM_STENCILOBJECT_H_
