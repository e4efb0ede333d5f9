// The engine, one context with its heap and self-hosted code, started once for a whole fuzzing
// or benchmark run and shut down at exit, as a process that ran scripts ends.
#ifndef JS_SRC_VM_FUZZ_FUZZENGINE_H_
#define JS_SRC_VM_FUZZ_FUZZENGINE_H_

#include <stddef.h>
#include <stdlib.h>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/vm/EngineCells.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringCreation.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"

namespace js::fuzz {

inline JSContext*& StartedContextSlot() {
  static JSContext* sCx = nullptr;
  return sCx;
}

inline void ShutDownStartedEngine() {
  JSContext* cx = StartedContextSlot();
  JS::PrepareForFullGC(cx);
  JS::NonIncrementalGC(cx, JS::GCOptions::Shutdown, JS::GCReason::DESTROY_RUNTIME);
  gc::GCMarker* marker = cx->runtime()->gc->marker;
  if (marker->isMarking()) marker->resetMarking();
  marker->finishCollection();
  FinishObjectModel(cx->runtime());
  FinalizeAllStrings(cx->runtime());
  gc::FinishRuntimeHeap(cx->runtime());
  JS::DestroyContext(cx);
  JS::ShutDownEngine();
}

// The context of the run, made on the first call with the native stack quota.
inline JSContext* StartedEngineContext(size_t aStackQuota) {
  JSContext*& slot = StartedContextSlot();
  if (slot) return slot;
  halvane::LogModuleManager::Init(0, nullptr);
  if (const char* failure =
          JS::detail::InitEngineReportingFailure(false, JS::detail::FrontendOnly::No)) {
    HLV_CRASH_UNSAFE_PRINTF("%s", failure);
  }
  HLV_RELEASE_ASSERT(SharedImmutableStringsCache::initSingleton());
  halvane::WireComponentManagerNeighbours();
  JSContext* cx = JS::CreateContext(0, nullptr);
  HLV_RELEASE_ASSERT(cx);
  cx->SetNativeStackQuota(aStackQuota, aStackQuota, aStackQuota);
  HLV_RELEASE_ASSERT(gc::InitRuntimeHeap(cx->runtime()));
  HLV_RELEASE_ASSERT(JS::InitSelfHostedCode(cx, nullptr, 0, nullptr));
  slot = cx;
  atexit(ShutDownStartedEngine);
  return cx;
}

}  // namespace js::fuzz

#endif  // JS_SRC_VM_FUZZ_FUZZENGINE_H_
