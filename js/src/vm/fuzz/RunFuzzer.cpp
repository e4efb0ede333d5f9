// Compiles arbitrary bytes as a script and runs it in a fresh global that has no host functions,
// under a budget of interrupt checks: the interpreter's checks (loop heads, calls) are forced by
// keeping an interrupt requested, and the callback stops the run once the budget is spent. Every
// input must end with a value, an exception or the budget, never a crash.
#include <stddef.h>
#include <stdint.h>

#include <stdlib.h>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/vm/EngineCells.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringCreation.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"

namespace {

constexpr size_t kStackQuota = 256 * 1024;
constexpr uint32_t kInterruptBudget = 20000;
uint32_t sBudget = 0;

bool SpendBudget(JSContext* aCx) {
  if (sBudget == 0) return false;
  --sBudget;
  aCx->RequestInterrupt(js::InterruptReason::CallbackUrgent);
  return true;
}

JSContext* sContext = nullptr;

// At exit the heap, the context and the engine go, as a process that ran scripts ends.
void ShutDown() {
  JSContext* cx = sContext;
  JS::PrepareForFullGC(cx);
  JS::NonIncrementalGC(cx, JS::GCOptions::Shutdown, JS::GCReason::DESTROY_RUNTIME);
  js::gc::GCMarker* marker = cx->runtime()->gc->marker;
  if (marker->isMarking()) marker->resetMarking();
  marker->finishCollection();
  js::FinishObjectModel(cx->runtime());
  js::FinalizeAllStrings(cx->runtime());
  js::gc::FinishRuntimeHeap(cx->runtime());
  JS::DestroyContext(cx);
  JS::ShutDownEngine();
}

// The engine and one context for the whole fuzzing run.
JSContext* Context() {
  static JSContext* sCx = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    if (const char* failure =
            JS::detail::InitEngineReportingFailure(false, JS::detail::FrontendOnly::No)) {
      HLV_CRASH_UNSAFE_PRINTF("%s", failure);
    }
    HLV_RELEASE_ASSERT(js::SharedImmutableStringsCache::initSingleton());
    halvane::WireComponentManagerNeighbours();
    JSContext* cx = JS::CreateContext(0, nullptr);
    HLV_RELEASE_ASSERT(cx);
    cx->SetNativeStackQuota(kStackQuota, kStackQuota, kStackQuota);
    HLV_RELEASE_ASSERT(js::gc::InitRuntimeHeap(cx->runtime()));
    HLV_RELEASE_ASSERT(JS::InitSelfHostedCode(cx, nullptr, 0, nullptr));
    HLV_RELEASE_ASSERT(cx->AddInterruptCallback(SpendBudget));
    sContext = cx;
    atexit(ShutDown);
    return cx;
  }();
  return sCx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  JSContext* cx = Context();
  js::Realm* realm = js::NewRealmWithGlobal(cx);
  if (!realm) {
    cx->ClearExceptionIfThrowing();
    return 0;
  }
  JS::CompileOptions options;
  options.fileName = "fuzz.js";
  options.lineno = 1;
  sBudget = kInterruptBudget;
  cx->RequestInterrupt(js::InterruptReason::CallbackUrgent);
  JS::Value result;
  // A value, an exception or a stop (the budget or the stack limit): all are fine.
  (void)JS::EvaluateUtf8(cx, options, reinterpret_cast<const char*>(aData), aSize, &result);
  cx->ClearExceptionIfThrowing();
  cx->ClearThrowSite();
  // Drops the request that is still set without spending anything.
  cx->SetInterruptCallbacksDisabled(true);
  (void)cx->ServiceInterrupt();
  cx->SetInterruptCallbacksDisabled(false);
  js::DestroyRealm(cx, realm);
  JS::PrepareForFullGC(cx);
  JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
  return 0;
}
