/*
 * Keeps a context's stack of activations and the extra state that a JIT activation owns: rebuilt
 * frames, recover results and the data of a WebAssembly trap. Constructors push onto the context
 * and destructors restore what was there, so activations must end in the reverse order of their
 * start. Work belonging to the optimising JIT or to WebAssembly goes through a table of hooks,
 * whose defaults here report failure or do nothing. Rebuilt frames are cached by frame pointer
 * until they are removed or the activation ends.
 */
#include "js/src/jit/JitActivation.h"

#include <new>

#include "js/src/gc/Tracer.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

Activation::Activation(JSContext* aCx, Kind aKind)
    : mCx(aCx),
      mCompartment(aCx->Realm()),
      mPrev(aCx->activation),
      mPrevProfiling(nullptr),
      mAsyncStack(aCx->asyncStackForNewActivations),
      mAsyncCause(aCx->asyncCauseForNewActivations),
      mAsyncCallIsExplicit(aCx->asyncCallIsExplicit),
      mKind(aKind) {
  // The newest activation the profiler sees: the previous one when it is a JIT activation, else
  // the one that activation saw.
  if (mPrev) {
    // With JIT activation A, then interpreter activation B, then a new C, C skips B and takes A
    // from B's own field.
    mPrevProfiling = mPrev->mKind != Interpreter ? mPrev : mPrev->mPrevProfiling;
  }
  // The pending async values belong to this activation alone; clearing them keeps a nested
  // activation from picking them up. The destructor puts them back.
  aCx->asyncStackForNewActivations = nullptr;
  aCx->asyncCauseForNewActivations = nullptr;
  aCx->asyncCallIsExplicit = false;
  aCx->activation = this;
}

// Restores unconditionally, so this must be the context's newest activation.
Activation::~Activation() {
  mCx->activation = mPrev;
  mCx->asyncStackForNewActivations = mAsyncStack;
  mCx->asyncCauseForNewActivations = mAsyncCause;
  mCx->asyncCallIsExplicit = mAsyncCallIsExplicit;
}

void Activation::LinkProfiling() { mCx->profilingActivation = this; }

void Activation::UnlinkProfiling() { mCx->profilingActivation = mPrevProfiling; }

void Activation::traceAsyncStack(Tracer* aTrc) {
  (void)TraceEdgeOfKind(aTrc, &mAsyncStack, JS::TraceKind::Object, "Activation::asyncStack_");
}

namespace jit {

namespace {

// Failure makes getRebuiltFrame discard its empty vector and return null.
bool NoRebuild(JSContext*, uint8_t*, EngineVector<RebuiltFrame*>*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the optimising JIT's frame rebuilding");
  return false;
}
void NoMarks(JSContext*, RebuiltFrame*) {}
void NoDebugger(JSContext*, RebuiltFrame*) {}
// Failure here makes startWasmTrap stop the process.
bool NoUnwinding(const void*, WasmUnwindState*, bool*) {
  HLV_NOTE_MISSING_NEIGHBOUR("WebAssembly's unwinder");
  return false;
}
WasmCode* NoCode(void*) { return nullptr; }
bool NoTrapSite(WasmCode*, void*, WasmTrapSite*) { return false; }
void NoCodeToDestroy(WasmCode*) {}

// constinit guarantees compile-time initialisation, so the defaults are in place before any static
// constructor runs.
constinit halvane::Seam<JitActivationHooks> sJitActivationSeam({
    .rebuildFrames = NoRebuild,
    .clearFrameUpToDateMarks = NoMarks,
    .forgetRebuiltFrame = NoDebugger,
    .startUnwinding = NoUnwinding,
    .lookupCode = NoCode,
    .lookupTrapSite = NoTrapSite,
    .destroyCode = NoCodeToDestroy,
});

[[noreturn]] void Stop(const char* aReason) { halvane::detail::StopWithReason(aReason, __LINE__); }

}  // namespace

halvane::Seam<JitActivationHooks>& JitActivationSeam() { return sJitActivationSeam; }

JitActivation::JitActivation(JSContext* aCx)
    : Activation(aCx, Jit), mPrevJitActivation(aCx->jitActivation) {
  // The base constructor has already set mPrevProfiling, which UnlinkProfiling needs later to undo
  // the link made below.
  aCx->jitActivation = this;
  // JIT activations are the ones the profiler sees.
  LinkProfiling();
}

// Runs before the base destructor, so the previous profiling activation can still be read. It then
// frees what the activation owns: the trap code reference, the result arrays and the rebuilt
// frames.
JitActivation::~JitActivation() {
  UnlinkProfiling();
  cx()->jitActivation = mPrevJitActivation;
  releaseTrapCode();
  for (RecoverResults& r : mRecoverResults) {
    js_free(r.results);
  }
  mRecoverResults.ClearAndFree();
  if (mRebuiltFrames) {
    for (FrameMap::ModIterator it(*mRebuiltFrames); !it.Done(); it.Next()) {
      DestroyFrames(it.Get().value);
    }
    // The map was built with placement new in malloc memory, so its destructor and the release of
    // its memory are separate steps.
    mRebuiltFrames->~FrameMap();
    js_free(mRebuiltFrames);
  }
}

// Frees the frames, then the vector that owns them. No frame destructor runs, so frames must come
// from the js_malloc family and need no cleanup of their own.
void JitActivation::DestroyFrames(FrameVector* aFrames) {
  for (RebuiltFrame* frame : *aFrames) {
    js_free(frame);
  }
  aFrames->~FrameVector();
  js_free(aFrames);
}

void JitActivation::releaseTrapCode() {
  // fetch_sub returns the old count, so 1 means this was the last reference.
  if (mWasmTrapCode && mWasmTrapCode->refCount.fetch_sub(1) == 1) {
    GetJitActivationHooks().destroyCode(mWasmTrapCode);
  }
  mWasmTrapCode = nullptr;
}

// Returns one frame of the inline stack at aFramePointer, rebuilding the whole stack on first use
// and caching it. The activation keeps ownership, so the pointer is good only until that entry is
// removed. Null means that allocation or rebuilding failed, or that the new stack has no such
// depth.
RebuiltFrame* JitActivation::getRebuiltFrame(JSContext* aCx, uint8_t* aFramePointer,
                                             size_t aInlineDepth, Fallback aFallback) {
  if (!mRebuiltFrames) {
    void* memory = js_malloc(sizeof(FrameMap));
    if (!memory) {
      memory = RuntimeRetryAllocationAfterOOM(aCx->runtime(), AllocFunction::Malloc, MallocArena,
                                              sizeof(FrameMap), nullptr, aCx);
      if (!memory) {
        return nullptr;
      }
    }
    mRebuiltFrames = new (memory) FrameMap();
  }
  // InsertAt below reuses the place found here, which saves a second lookup.
  auto p = mRebuiltFrames->FindForInsert(aFramePointer);
  if (p.Found()) {
    FrameVector& frames = *p->value;
    // A cached stack is complete, so a depth outside it is a caller's error: with two frames,
    // depths 0 and 1 pass and 2 stops.
    HLV_RELEASE_ASSERT(aInlineDepth < frames.Length());
    return frames[aInlineDepth];
  }
  // Invalidating the script's optimised code when asked is the JIT's part of the rebuild.
  (void)aFallback;
  void* memory = js_malloc(sizeof(FrameVector));
  if (!memory) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  auto* frames = new (memory) FrameVector();
  if (!GetJitActivationHooks().rebuildFrames(aCx, aFramePointer, frames) ||
      aInlineDepth >= frames->Length()) {
    // The map does not own the vector yet, so each failure from here on must free it, along with
    // any frames the hook added.
    DestroyFrames(frames);
    return nullptr;
  }
  if (!mRebuiltFrames->InsertAt(p, aFramePointer, frames)) {
    DestroyFrames(frames);
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  GetJitActivationHooks().clearFrameUpToDateMarks(aCx, (*frames)[aInlineDepth]);
  return (*frames)[aInlineDepth];
}

// Only looks in the cache and never rebuilds; an unknown frame pointer or a depth out of range
// gives null.
RebuiltFrame* JitActivation::lookupRebuiltFrame(uint8_t* aFramePointer, size_t aInlineDepth) {
  if (!mRebuiltFrames || mRebuiltFrames->Empty()) {
    return nullptr;
  }
  auto p = mRebuiltFrames->Find(aFramePointer);
  if (!p.Found() || aInlineDepth >= p->value->Length()) {
    return nullptr;
  }
  return (*p->value)[aInlineDepth];
}

void JitActivation::removeRebuiltFrame(uint8_t* aFramePointer) {
  if (!mRebuiltFrames) {
    return;
  }
  auto p = mRebuiltFrames->Find(aFramePointer);
  if (!p.Found()) {
    return;
  }
  // The frames go first because the entry holds the only pointer to them, and p is of no use once
  // the entry is removed.
  DestroyFrames(p->value);
  mRebuiltFrames->RemoveAtAndShrink(p);
}

void JitActivation::removeRebuiltFramesFromDebugger(JSContext* aCx, uint8_t* aFramePointer,
                                                    bool aDebuggee) {
  if (!aDebuggee || !mRebuiltFrames) {
    return;
  }
  auto p = mRebuiltFrames->Find(aFramePointer);
  if (!p.Found()) {
    return;
  }
  // The hook sees each frame while it still exists; the removal below frees them all.
  for (RebuiltFrame* frame : *p->value) {
    GetJitActivationHooks().forgetRebuiltFrame(aCx, frame);
  }
  removeRebuiltFrame(aFramePointer);
}

// Takes over the results array only on success, clearing the caller's pointer so that it has one
// owner. On failure the caller still owns it.
bool JitActivation::registerRecoverResults(RecoverResults&& aResults) {
  if (!mRecoverResults.Append(aResults)) {
    return false;
  }
  aResults.results = nullptr;
  return true;
}

// The result points into the vector, so registering or removing results may invalidate it.
RecoverResults* JitActivation::findRecoverResults(uint8_t* aFramePointer) {
  for (RecoverResults& r : mRecoverResults) {
    if (r.framePointer == aFramePointer) {
      return &r;
    }
  }
  return nullptr;
}

void JitActivation::removeRecoverResults(uint8_t* aFramePointer) {
  for (size_t i = 0; i < mRecoverResults.Length(); ++i) {
    if (mRecoverResults[i].framePointer == aFramePointer) {
      js_free(mRecoverResults[i].results);
      // Shifts later entries down to keep their order: removing index 1 of 4 moves 2 to 1 and 3 to
      // 2, then drops the last slot.
      for (size_t j = i + 1; j < mRecoverResults.Length(); ++j) {
        mRecoverResults[j - 1] = mRecoverResults[j];
      }
      mRecoverResults.PopBack();
      return;
    }
  }
}

// Records a trap so that execution can resume after it. Both lookupCode results carry a reference:
// the one for the unwound pc is dropped here, the one for the trap pc is kept in mWasmTrapCode.
void JitActivation::startWasmTrap(uint32_t aTrap, const WasmTrapSite& aSite, void* aTrapPC,
                                  const void* aRegisters) {
  const JitActivationHooks& hooks = GetJitActivationHooks();
  WasmUnwindState state;
  bool unwound = false;
  if (!hooks.startUnwinding(aRegisters, &state, &unwound)) {
    Stop("HLV_RELEASE_ASSERT(wasm::StartUnwinding(state, &unwindState, &unwound))");
  }
  WasmCode* unwoundCode = hooks.lookupCode(state.pc);
  if (!unwoundCode) {
    Stop("HLV_RELEASE_ASSERT(code)");
  }
  WasmCode* trapCode = hooks.lookupCode(aTrapPC);
  if (!trapCode) {
    Stop("HLV_RELEASE_ASSERT(wasmTrapCode_)");
  }
  // The low bit is a tag, which needs an even frame pointer: 0x1000 is stored as 0x1001.
  mPackedExitFP = reinterpret_cast<uintptr_t>(state.fp) | 1;
  // Traps do not nest; finishWasmTrap must clear the previous one first.
  if (mWasmTrapData) {
    Stop("HLV_RELEASE_ASSERT(!isSome())");
  }
  WasmTrapSite site = aSite;
  // After unwinding, state.pc is no longer the place aSite describes, so the site is looked up
  // again.
  if (unwound && !hooks.lookupTrapSite(unwoundCode, state.pc, &site)) {
    Stop("HLV_RELEASE_ASSERT(found)");
  }
  // Must follow the lookup above, which still uses this code.
  if (unwoundCode->refCount.fetch_sub(1) == 1) {
    hooks.destroyCode(unwoundCode);
  }
  releaseTrapCode();
  mWasmTrapCode = trapCode;
  // The trap instruction is two bytes long; execution resumes after it.
  mWasmTrapData = WasmTrapData{static_cast<uint8_t*>(aTrapPC) + 2, state.pc, aTrap, site,
                               aTrap == 7 && !unwound};
}

// Leaves mWasmTrapCode held; the next trap or the destructor releases it.
void JitActivation::finishWasmTrap() {
  mWasmTrapData.reset();
  mPackedExitFP = 0;
}

}  // namespace jit
}  // namespace js
