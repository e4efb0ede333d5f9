/*
 * Stores profiling frames in a heap array that one thread fills and a sampler reads. The static
 * push functions build a frame and pass it to push, which writes it and then publishes the new
 * depth, or goes through growAndRetry when the array is full. The depth counts pushes even when
 * memory runs out, so it can exceed the capacity.
 */
#include "js/src/vm/ProfilingStack.h"

#include <string.h>

#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/Script.h"

namespace js {

namespace {
constexpr uint32_t kInitialCapacity = 32;
}  // namespace

ProfilingStack::~ProfilingStack() { js_free(mFrames); }

void ProfilingStack::push(const ProfilingStackFrame& aFrame) {
  uint32_t depth = mDepth.load(std::memory_order_relaxed);
  if (depth >= mCapacity) {
    growAndRetry(aFrame);
    return;
  }
  mFrames[depth] = aFrame;
  // The release store pairs with the acquire load in depth(): a reader that sees the new depth
  // also sees the frame written before it.
  mDepth.store(depth + 1, std::memory_order_release);
}

void ProfilingStack::growAndRetry(const ProfilingStackFrame& aFrame) {
  uint32_t depth = mDepth.load(std::memory_order_relaxed);
  if (depth >= mCapacity) {
    // Failed growths can leave the depth past twice the capacity: with capacity 32 and depth 70,
    // 64 is still too small and the loop goes on to 128.
    uint32_t capacity = mCapacity ? mCapacity * 2 : kInitialCapacity;
    while (capacity <= depth) capacity *= 2;
    auto* frames =
        static_cast<ProfilingStackFrame*>(js_malloc(capacity * sizeof(ProfilingStackFrame)));
    if (!frames) {
      mDepth.store(depth + 1, std::memory_order_release);
      return;
    }
    if (mFrames)
      memcpy(static_cast<void*>(frames), mFrames, mCapacity * sizeof(ProfilingStackFrame));
    // A sampler reading the old entries finishes before the owner frees them: samplers run
    // while the owning thread is suspended.
    js_free(mFrames);
    mFrames = frames;
    mCapacity = capacity;
  }
  push(aFrame);
}

void ProfilingStack::PushSpMarkerEntry(ProfilingStack* aStack, void* aStackAddress) {
  ProfilingStackFrame frame;
  frame.label = "";
  frame.stackAddress = aStackAddress;
  frame.flags = ProfilingStackFrame::kSpMarkerFlags;
  aStack->push(frame);
}

void ProfilingStack::PushLabelEntryWithScript(ProfilingStack* aStack, const char* aLabel,
                                              const char* aDynamicString, void* aStackAddress,
                                              JSScript* aScript, const uint8_t* aPc) {
  ProfilingStackFrame frame;
  frame.label = aLabel;
  frame.dynamicString = aDynamicString;
  frame.stackAddress = aStackAddress;
  frame.script = aScript;
  // Without a pc the offset is -1, so 0 still means the first bytecode.
  frame.pcOffset = aPc ? int32_t(aPc - aScript->code()) : -1;
  frame.flags = ProfilingStackFrame::kLabelWithScriptFlags;
  aStack->push(frame);
}

}  // namespace js
