// The thread's profiling stack: the label entries that the run-script entry and the interpreter
// push so that a sampling profiler can see which scripts run. Owned by one thread; a sampler
// reads entries below the published depth only.
#ifndef JS_SRC_VM_PROFILINGSTACK_H_
#define JS_SRC_VM_PROFILINGSTACK_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace js {

class JSScript;

struct ProfilingStackFrame {
  static constexpr uint32_t kSpMarkerFlags = 0x10002;
  static constexpr uint32_t kLabelWithScriptFlags = 0x110004;
  const char* label = nullptr;
  const char* dynamicString = nullptr;
  void* stackAddress = nullptr;
  JSScript* script = nullptr;
  int32_t pcOffset = -1;
  uint32_t flags = 0;
};

class ProfilingStack {
 public:
  ProfilingStack() = default;
  ~ProfilingStack();
  ProfilingStack(const ProfilingStack&) = delete;
  ProfilingStack& operator=(const ProfilingStack&) = delete;

  // An entry with an empty label marking a native stack address.
  static void PushSpMarkerEntry(ProfilingStack* aStack, void* aStackAddress);
  // An entry for a script at aPc (its offset is kept).
  static void PushLabelEntryWithScript(ProfilingStack* aStack, const char* aLabel,
                                       const char* aDynamicString, void* aStackAddress,
                                       JSScript* aScript, const uint8_t* aPc);
  void pop() {
    mDepth.store(mDepth.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  }

  uint32_t depth() const { return mDepth.load(std::memory_order_acquire); }
  uint32_t capacity() const { return mCapacity; }
  const ProfilingStackFrame& frame(uint32_t aIndex) const { return mFrames[aIndex]; }

 private:
  // The slow path of a push at or beyond the capacity: doubles the entries (the depth keeps
  // counting when that fails, so pops stay balanced, but nothing is recorded).
  void growAndRetry(const ProfilingStackFrame& aFrame);
  void push(const ProfilingStackFrame& aFrame);

  ProfilingStackFrame* mFrames = nullptr;
  uint32_t mCapacity = 0;
  std::atomic<uint32_t> mDepth{0};
};

}  // namespace js

#endif  // JS_SRC_VM_PROFILINGSTACK_H_
