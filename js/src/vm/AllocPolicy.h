// Allocation policies of the engine's containers. A container asks its policy for every block it
// allocates, grows or frees, and tells it about size overflows; the policy decides what a failure
// means. All policies allocate in the engine's malloc arena and free with js_free.
//
//   SystemAllocPolicy: reports nothing; the caller decides.
//   TempAllocPolicy:   bound to a context; a failed allocation is retried once after the
//                      runtime frees memory, then reported as out of memory on the context, and
//                      an overflow is reported as "allocation size overflow".
#ifndef JS_SRC_VM_ALLOCPOLICY_H_
#define JS_SRC_VM_ALLOCPOLICY_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineMalloc.h"

struct JSContext;

namespace js {

// Multiplies aCount by aSize, false when the product does not fit.
inline bool CalculateAllocSize(size_t aCount, size_t aSize, size_t* aBytes) {
  return !__builtin_mul_overflow(aCount, aSize, aBytes);
}

class SystemAllocPolicy {
 public:
  void* AllocBytes(size_t aBytes) { return js_malloc(aBytes); }
  void* CallocBytes(size_t aBytes) { return js_calloc(aBytes); }
  void* ReallocBytes(void* aPtr, size_t aBytes) { return js_realloc(aPtr, aBytes); }
  void FreeBytes(void* aPtr) { js_free(aPtr); }
  void ReportAllocOverflow() const {}
  bool CheckSimulatedOOM() const { return true; }
};

// The allocation kinds of the retry after out of memory.
enum class AllocFunction : uint8_t { Malloc = 0, Calloc = 1, Realloc = 2 };

class TempAllocPolicy {
 public:
  explicit TempAllocPolicy(JSContext* aCx) : mCx(aCx) {}

  void* AllocBytes(size_t aBytes) {
    void* p = js_malloc(aBytes);
    return p ? p : OnOutOfMemory(AllocFunction::Malloc, aBytes, nullptr);
  }
  void* CallocBytes(size_t aBytes) {
    void* p = js_calloc(aBytes);
    return p ? p : OnOutOfMemory(AllocFunction::Calloc, aBytes, nullptr);
  }
  void* ReallocBytes(void* aPtr, size_t aBytes) {
    void* p = js_realloc(aPtr, aBytes);
    return p ? p : OnOutOfMemory(AllocFunction::Realloc, aBytes, aPtr);
  }
  void FreeBytes(void* aPtr) { js_free(aPtr); }
  // Reports "allocation size overflow" on the context.
  void ReportAllocOverflow() const;
  bool CheckSimulatedOOM() const { return true; }
  JSContext* Context() const { return mCx; }

 private:
  // The retry of js::RuntimeRetryAllocationAfterOOM; reports out of memory when it fails too.
  void* OnOutOfMemory(AllocFunction aKind, size_t aBytes, void* aOld);

  JSContext* mCx;
};

}  // namespace js

#endif  // JS_SRC_VM_ALLOCPOLICY_H_
