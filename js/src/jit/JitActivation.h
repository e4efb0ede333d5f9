// Activations: each entry into JIT-compiled or WebAssembly code pushes a JitActivation on the
// context's chain of activations, which the stack iterators, the profiler and the debugger
// walk. A JitActivation also owns the frames rebuilt from optimised frames (for the debugger
// and bailouts), the saved results of recover instructions and the state of a WebAssembly trap
// being handled.
//
// Rebuilding frames, unwinding wasm frames and finding wasm code belong to the JIT and wasm
// tiers; they are reached through JitActivationHooks.
#ifndef JS_SRC_JIT_JITACTIVATION_H_
#define JS_SRC_JIT_JITACTIVATION_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <optional>

#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineVector.h"
#include "kelcom/base/Seam.h"

class JSObject;
struct JSContext;

namespace js {

class Tracer;

// The part every kind of activation shares. Kind 0 is the interpreter's, 1 the JIT's.
class Activation {
 public:
  enum Kind : uint8_t { Interpreter = 0, Jit = 1 };
  Activation(JSContext* aCx, Kind aKind);
  ~Activation();
  Activation(const Activation&) = delete;
  Activation& operator=(const Activation&) = delete;

  JSContext* cx() const { return mCx; }
  Activation* prev() const { return mPrev; }
  Activation* prevProfiling() const { return mPrevProfiling; }
  Kind kind() const { return mKind; }
  JSObject* asyncStack() const { return mAsyncStack; }
  const char* asyncCause() const { return mAsyncCause; }
  bool asyncCallIsExplicit() const { return mAsyncCallIsExplicit; }
  void traceAsyncStack(Tracer* aTrc);
  // The context's current profiling activation becomes this one (on entry), or this one's
  // previous profiling activation again (on exit).
  void LinkProfiling();
  void UnlinkProfiling();
  // An interpreter activation's run of the interpreter loop (its frames and registers).
  void* interpreterRun() const { return mInterpreterRun; }
  void setInterpreterRun(void* aRun) { mInterpreterRun = aRun; }

 private:
  JSContext* mCx;
  void* mCompartment;
  Activation* mPrev;
  Activation* mPrevProfiling;
  uint32_t mHideScriptedCallerCount = 0;
  JSObject* mAsyncStack;
  const char* mAsyncCause;
  bool mAsyncCallIsExplicit;
  Kind mKind;
  void* mInterpreterRun = nullptr;
};

namespace jit {

// One frame rebuilt from an optimised frame (its layout is the JIT's).
struct RebuiltFrame {
  uint8_t* framePointer;
  uint32_t inlineDepth;
  void* jitData;
};

// The saved results of a frame's recover instructions (48 bytes, the JIT's layout).
struct RecoverResults {
  uint8_t* framePointer = nullptr;
  void* results = nullptr;
  uint64_t words[4] = {};
};
static_assert(sizeof(RecoverResults) == 48);

struct WasmTrapSite {
  uint32_t bytecodeOffset = 0;
  uint32_t unused[3] = {};
};

struct WasmTrapData {
  void* resumePC;
  void* unwoundPC;
  uint32_t trap;
  WasmTrapSite trapSite;
  bool failedUnwindSignatureMismatch;
};

// A counted reference to the wasm code that contains a trap (the wasm tier's object).
struct WasmCode {
  std::atomic<uint32_t> refCount{1};
};

struct WasmUnwindState {
  void* pc = nullptr;
  uint8_t* fp = nullptr;
};

// What activations need of the JIT and wasm tiers.
struct JitActivationHooks {
  // Rebuilds every inline frame of the optimised frame at aFramePointer (outermost first) into
  // aFrames (js_malloc'd frames); the default has no JIT and rebuilds nothing (false).
  bool (*rebuildFrames)(JSContext* aCx, uint8_t* aFramePointer,
                        EngineVector<RebuiltFrame*>* aFrames);
  // Clears the debugger's up-to-date marks of the frames younger than aFrame; the default has
  // no frames to clear.
  void (*clearFrameUpToDateMarks)(JSContext* aCx, RebuiltFrame* aFrame);
  // Lets the debugger forget a rebuilt frame; the default keeps none.
  void (*forgetRebuiltFrame)(JSContext* aCx, RebuiltFrame* aFrame);
  // Unwinds from a trapping register state; the default cannot unwind (false).
  bool (*startUnwinding)(const void* aRegisters, WasmUnwindState* aState, bool* aUnwound);
  // The wasm code containing aPC with a reference added, or null; the default knows no code.
  WasmCode* (*lookupCode)(void* aPC);
  // The trap site of aPC within aCode; false when none. The default knows none.
  bool (*lookupTrapSite)(WasmCode* aCode, void* aPC, WasmTrapSite* aSite);
  // Destroys wasm code whose count fell to 0; the default frees nothing it did not make.
  void (*destroyCode)(WasmCode* aCode);
};
halvane::Seam<JitActivationHooks>& JitActivationSeam();
inline const JitActivationHooks& GetJitActivationHooks() { return JitActivationSeam().Get(); }

class JitActivation : public Activation {
 public:
  explicit JitActivation(JSContext* aCx);
  ~JitActivation();

  uintptr_t packedExitFP() const { return mPackedExitFP; }
  void setPackedExitFP(uintptr_t aFP) { mPackedExitFP = aFP; }
  JitActivation* prevJitActivation() const { return mPrevJitActivation; }

  void setBailoutRecord(void* aRecord) { mBailoutRecord = aRecord; }
  void clearBailoutRecord() { mBailoutRecord = nullptr; }
  void* bailoutRecord() const { return mBailoutRecord; }

  // Enum 0: invalidate the frame's script's optimised code when rebuilding.
  enum class Fallback : uint8_t { Invalidate = 0, DoNotInvalidate = 1 };
  // The rebuilt frame at aInlineDepth of the physical frame, rebuilding it once; null on failure.
  RebuiltFrame* getRebuiltFrame(JSContext* aCx, uint8_t* aFramePointer, size_t aInlineDepth,
                                Fallback aFallback);
  RebuiltFrame* lookupRebuiltFrame(uint8_t* aFramePointer, size_t aInlineDepth);
  void removeRebuiltFrame(uint8_t* aFramePointer);
  void removeRebuiltFramesFromDebugger(JSContext* aCx, uint8_t* aFramePointer, bool aDebuggee);
  size_t rebuiltFrameCount() const { return mRebuiltFrames ? mRebuiltFrames->Count() : 0; }

  [[nodiscard]] bool registerRecoverResults(RecoverResults&& aResults);
  RecoverResults* findRecoverResults(uint8_t* aFramePointer);
  void removeRecoverResults(uint8_t* aFramePointer);
  size_t recoverResultCount() const { return mRecoverResults.Length(); }

  void startWasmTrap(uint32_t aTrap, const WasmTrapSite& aSite, void* aTrapPC,
                     const void* aRegisters);
  void finishWasmTrap();
  const std::optional<WasmTrapData>& wasmTrapData() const { return mWasmTrapData; }

 private:
  using FrameVector = EngineVector<RebuiltFrame*>;
  using FrameMap = EngineHashMap<uint8_t*, FrameVector*>;
  static void DestroyFrames(FrameVector* aFrames);
  void releaseTrapCode();

  uintptr_t mPackedExitFP = 0;
  uint32_t mWasmExitReason = 0;
  JitActivation* mPrevJitActivation;
  FrameMap* mRebuiltFrames = nullptr;
  EngineVector<RecoverResults, 1> mRecoverResults;
  void* mBailoutRecord = nullptr;
  void* mLastProfilingFrame = nullptr;
  void* mLastProfilingCallSite = nullptr;
  std::optional<WasmTrapData> mWasmTrapData;
  WasmCode* mWasmTrapCode = nullptr;
};

}  // namespace jit
}  // namespace js

#endif  // JS_SRC_JIT_JITACTIVATION_H_
