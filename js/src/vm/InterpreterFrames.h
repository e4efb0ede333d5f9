// The interpreter's frames: one frame per script invocation on the context's interpreter stack
// (a last-in-first-out allocator), with the caller's state, the argument vector, the fixed slots
// and the operand stack; the derived-constructor return check, the rest parameter, and tracing of
// frames and activations. What frames read of scripts, functions and environments comes through
// InterpreterFrameHooks until the bytecode side provides it.
#ifndef JS_SRC_VM_INTERPRETERFRAMES_H_
#define JS_SRC_VM_INTERPRETERFRAMES_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/Tracer.h"
#include "js/src/vm/LifoAlloc.h"
#include "js/src/vm/Value.h"
#include "kelcom/base/Seam.h"

struct JSContext;
class JSObject;

namespace js {

class BaseScript;
class InterpreterFrame;

struct InterpreterFrameHooks {
  // The script's fixed-slot count and its slot count (fixed slots plus the deepest stack).
  uint32_t (*fixedSlots)(BaseScript* aScript);
  uint32_t (*slotCount)(BaseScript* aScript);
  // Whether the script is a function's script, and whether it needs function environment
  // objects.
  bool (*isFunctionScript)(BaseScript* aScript);
  bool (*needsFunctionEnvironment)(BaseScript* aScript);
  // Whether the script's realm observes all execution or the script is marked as a debuggee.
  bool (*isDebuggee)(BaseScript* aScript);
  // The fixed slots live at aPc.
  uint32_t (*liveFixedSlots)(BaseScript* aScript, const uint8_t* aPc);
  // The callee's script, declared argument count and environment (or null).
  BaseScript* (*calleeScript)(JSObject* aCallee);
  // Compiles the lazy script of a callee about to run; false after reporting.
  bool (*delazifyCallee)(JSContext* aCx, JSObject* aCallee);
  uint32_t (*calleeFormalCount)(JSObject* aCallee);
  JSObject* (*calleeEnvironment)(JSObject* aCallee);
  // Generators and async functions keep their return value.
  bool (*calleeIsGeneratorOrAsync)(JSObject* aCallee);
  // Creates the function environment objects of a frame; false after reporting.
  bool (*initFunctionEnvironment)(JSContext* aCx, InterpreterFrame* aFrame);
  // A new dense array of the values; null after reporting.
  JSObject* (*newDenseArray)(JSContext* aCx, const JS::Value* aValues, size_t aCount);
  // Whether the current realm's principals are the runtime's trusted ones.
  bool (*inTrustedRealm)(JSContext* aCx);
  // Enters the realm of a callee the interpreter runs inline when it is not the current one,
  // answering the realm left (null: nothing entered); leaveRealm goes back to that realm.
  void* (*enterCalleeRealm)(JSContext* aCx, JSObject* aCallee);
  void (*leaveRealm)(JSContext* aCx, void* aPrevious);
  // The runtime's profiler: whether it is on, and a script's entry on the context's profiling
  // stack (false after reporting) and its removal.
  bool (*profilerEnabled)(JSContext* aCx);
  bool (*profilerEnterScript)(JSContext* aCx, BaseScript* aScript);
  void (*profilerExitScript)(JSContext* aCx);
  // A new environment object of aKind for the scope cell with aEnclosing as its enclosing
  // environment; for the two lexical refreshes aScope is null and aEnclosing the current lexical
  // environment, copied with its bindings (Freshen) or made anew for its scope (Recreate). Null
  // after reporting.
  enum class EnvironmentKind : uint8_t { Var, Lexical, ClassBody, Freshen, Recreate };
  JSObject* (*newEnvironment)(JSContext* aCx, EnvironmentKind aKind, void* aScope,
                              JSObject* aEnclosing);
};
halvane::Seam<InterpreterFrameHooks>& InterpreterFrameSeam();
inline const InterpreterFrameHooks& GetInterpreterFrameHooks() {
  return InterpreterFrameSeam().Get();
}


// The values of a call: callee, this, the actual arguments and, when constructing, new.target.
struct CallArgs {
  JS::Value* base;  // base[0] callee, base[1] this, base[2..] arguments
  uint32_t argc;
  bool constructing;
  JSObject* callee() const { return base[0].ToObjectOrNull(); }
};

class InterpreterFrame {
 public:
  static constexpr uint32_t kConstructing = 0x1;
  static constexpr uint32_t kResumedGenerator = 0x2;
  static constexpr uint32_t kEnvironmentReady = 0x4;
  static constexpr uint32_t kHasArgsObj = 0x8;
  static constexpr uint32_t kHasReturnValue = 0x10;
  static constexpr uint32_t kDebuggee = 0x40;
  static constexpr uint32_t kHasPushedProfilerFrame = 0x80;

  bool isFunctionFrame() const { return GetInterpreterFrameHooks().isFunctionScript(mScript); }
  bool isConstructing() const { return mFlags & kConstructing; }
  bool isDebuggee() const { return mFlags & kDebuggee; }
  bool isGeneratorFrame() const { return mFlags & kResumedGenerator; }
  uint32_t flags() const { return mFlags; }
  void addFlags(uint32_t aFlags) { mFlags |= aFlags; }
  JSObject* argsObj() const { return (mFlags & kHasArgsObj) ? mArgsObj : nullptr; }
  void setArgsObj(JSObject* aArgsObj) {
    mArgsObj = aArgsObj;
    mFlags |= kHasArgsObj;
  }
  InterpreterFrame* evalInFramePrev() const { return mEvalInFramePrev; }
  // The generator object of a generator or async function's frame, once it has one.
  JSObject* generator() const { return mGenerator; }
  void setGenerator(JSObject* aGenerator) { mGenerator = aGenerator; }
  uint32_t numActualArgs() const { return mNumActual; }
  BaseScript* script() const { return mScript; }
  JSObject* environmentChain() const { return mEnvChain; }
  void setEnvironmentChain(JSObject* aEnv) { mEnvChain = aEnv; }
  JS::Value* argv() const { return mArgv; }
  JS::Value& thisArgument() const { return mArgv[-1]; }
  JSObject* callee() const { return mArgv[-2].ToObjectOrNull(); }
  JS::Value* slots() { return reinterpret_cast<JS::Value*>(this + 1); }
  JS::Value returnValue() const {
    return (mFlags & kHasReturnValue) ? mRval : JS::UndefinedValue();
  }
  void setReturnValue(const JS::Value& aValue) {
    mRval = aValue;
    mFlags |= kHasReturnValue;
  }
  InterpreterFrame* prev() const { return mPrev; }
  const uint8_t* prevpc() const { return mPrevpc; }
  JS::Value* prevsp() const { return mPrevsp; }
  // The realm to go back to when the frame is popped, when its callee's realm was entered for
  // it (null: the frame runs in its caller's realm).
  void* callerRealm() const { return mCallerRealm; }
  void setCallerRealm(void* aRealm) { mCallerRealm = aRealm; }
  void linkPrev(InterpreterFrame* aPrev, const uint8_t* aPc, JS::Value* aSp) {
    mPrev = aPrev;
    mPrevpc = aPc;
    mPrevsp = aSp;
  }

  [[nodiscard]] bool prologue(JSContext* aCx);
  void epilogue(JSContext* aCx, const uint8_t* aPc);
  // The result of a derived-class constructor; false after reporting.
  [[nodiscard]] bool checkReturn(JSContext* aCx, const JS::Value& aThis, JS::Value* aResult);
  // The rest array of a function whose last formal is the rest parameter.
  JSObject* createRestParameter(JSContext* aCx);
  // Environment pushes: a new environment of the scope (var, lexical, class body) enclosed by
  // the frame's current one, or a copy (freshen) or fresh instance (recreate) of the current
  // lexical environment, becomes the frame's environment chain. False after reporting, the
  // chain unchanged.
  [[nodiscard]] bool pushVarEnvironment(JSContext* aCx, void* aScope);
  [[nodiscard]] bool pushLexicalEnvironment(JSContext* aCx, void* aScope);
  [[nodiscard]] bool pushClassBodyEnvironment(JSContext* aCx, void* aScope);
  [[nodiscard]] bool freshenLexicalEnvironment(JSContext* aCx);
  [[nodiscard]] bool recreateLexicalEnvironment(JSContext* aCx);
  void trace(Tracer* aTrc, JS::Value* aSp, const uint8_t* aPc);

 private:
  friend class InterpreterStack;
  [[nodiscard]] bool pushEnvironment(JSContext* aCx, InterpreterFrameHooks::EnvironmentKind aKind,
                                     void* aScope);
  uint32_t mFlags = 0;
  uint32_t mNumActual = 0;
  BaseScript* mScript = nullptr;
  JSObject* mEnvChain = nullptr;
  JS::Value mRval;
  JSObject* mArgsObj = nullptr;
  InterpreterFrame* mPrev = nullptr;
  const uint8_t* mPrevpc = nullptr;
  JS::Value* mPrevsp = nullptr;
  InterpreterFrame* mEvalInFramePrev = nullptr;
  JS::Value* mArgv = nullptr;
  LifoAlloc::Mark mMark;
  JSObject* mGenerator = nullptr;
  void* mCallerRealm = nullptr;
};
static_assert(sizeof(InterpreterFrame) % sizeof(JS::Value) == 0, "the slots follow the frame");

class InterpreterStack {
 public:
  static constexpr size_t kDefaultChunkSize = 4 * 1024;
  static constexpr size_t kMaxFrames = 50 * 1000;
  static constexpr size_t kMaxFramesTrusted = kMaxFrames + 1000;

  InterpreterStack() : mAllocator(kDefaultChunkSize) {}
  // Null after reporting (too much recursion, or out of memory).
  InterpreterFrame* pushInvokeFrame(JSContext* aCx, const CallArgs& aArgs);
  InterpreterFrame* pushExecuteFrame(JSContext* aCx, BaseScript* aScript, JSObject* aEnvChain,
                                     InterpreterFrame* aEvalInFramePrev);
  void popFrame(InterpreterFrame* aFrame);
  size_t frameCount() const { return mFrameCount; }

 private:
  bool checkFrameLimit(JSContext* aCx);
  InterpreterFrame* allocateFrame(JSContext* aCx, size_t aBytes, LifoAlloc::Mark* aMark);
  void initFrame(InterpreterFrame* aFrame, BaseScript* aScript, uint32_t aFlags,
                 const LifoAlloc::Mark& aMark);

  LifoAlloc mAllocator;
  size_t mFrameCount = 0;
};

// The interpreter's registers: the current frame, position and stack pointer.
struct InterpreterRegs {
  InterpreterFrame* fp = nullptr;
  const uint8_t* pc = nullptr;
  JS::Value* sp = nullptr;
  // The stack pointer back at the frame's base.
  void resetToFrameBase() { sp = fp->slots() + GetInterpreterFrameHooks().fixedSlots(fp->script()); }
};

// One run of the interpreter: frames from the current one back to the entry frame.
class InterpreterActivation {
 public:
  InterpreterActivation(InterpreterFrame* aEntry, const InterpreterRegs& aRegs)
      : mEntry(aEntry), regs(aRegs) {}
  void trace(Tracer* aTrc);
  InterpreterFrame* entryFrame() const { return mEntry; }

 private:
  InterpreterFrame* mEntry;

 public:
  InterpreterRegs regs;
};

// Walks an activation's frames from the newest.
class InterpreterFrameIterator {
 public:
  explicit InterpreterFrameIterator(InterpreterActivation* aActivation)
      : mActivation(aActivation), mFp(aActivation->regs.fp), mPc(aActivation->regs.pc),
        mSp(aActivation->regs.sp) {}
  bool done() const { return !mFp; }
  InterpreterFrame* frame() const { return mFp; }
  const uint8_t* pc() const { return mPc; }
  JS::Value* sp() const { return mSp; }
  void operator++();

 private:
  InterpreterActivation* mActivation;
  InterpreterFrame* mFp;
  const uint8_t* mPc;
  JS::Value* mSp;
};

}  // namespace js

#endif  // JS_SRC_VM_INTERPRETERFRAMES_H_
