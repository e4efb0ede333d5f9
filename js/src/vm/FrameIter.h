// Walking the script frames of a context from the innermost outwards. The context's chain of
// activations holds interpreter activations (with their interpreter frames) and JIT activations;
// the iterator hides the layering and rests on one script frame at a time, answering for its
// script, callee, position, arguments and environment chain. Frames of compiled code are not
// walked yet: a JIT activation is passed over as if it held no script frames.
#ifndef JS_SRC_VM_FRAMEITER_H_
#define JS_SRC_VM_FRAMEITER_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/Roots.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;

namespace js {

class Activation;
class BaseScript;
class InterpreterActivation;
class InterpreterFrame;
class JSScript;
class ScriptSource;
class Tracer;

// One machine word designating a script frame of any kind: the frame record's address with a
// tag in the two low bits (0 interpreter, 1 baseline, 2 rematerialized, 3 wasm debug frame).
class FrameHandle {
 public:
  enum Tag : uintptr_t { Interpreter = 0, Baseline = 1, Rematerialized = 2, WasmDebug = 3 };
  FrameHandle() = default;
  explicit FrameHandle(InterpreterFrame* aFrame) : mBits(reinterpret_cast<uintptr_t>(aFrame)) {}
  bool isNull() const { return mBits == 0; }
  Tag tag() const { return Tag(mBits & 3); }
  bool isInterpreterFrame() const { return mBits && tag() == Interpreter; }
  InterpreterFrame* asInterpreterFrame() const {
    return reinterpret_cast<InterpreterFrame*>(mBits & ~uintptr_t(3));
  }
  bool operator==(const FrameHandle& aOther) const { return mBits == aOther.mBits; }
  bool operator!=(const FrameHandle& aOther) const { return mBits != aOther.mBits; }

 private:
  uintptr_t mBits = 0;
};

// Walks a context's activations from the newest.
class ActivationWalker {
 public:
  explicit ActivationWalker(JSContext* aCx) { Start(aCx); }
  void Start(JSContext* aCx);
  void Next();
  bool done() const { return !mActivation; }
  Activation* get() const { return mActivation; }

 private:
  Activation* mActivation = nullptr;
};
// Traces an activation by its kind (each kind's trace starts with the shared part), and every
// activation of a context.
void TraceActivationByKind(Activation* aActivation, Tracer* aTrc);
void TraceActivations(JSContext* aCx, Tracer* aTrc);

enum class DebuggerEvalHandling : uint32_t { FollowDebuggerEvalLink = 0, IgnoreDebuggerEvalLink = 1 };

// The cursor over one interpreter activation's frames.
struct InterpreterFrameCursor {
  InterpreterActivation* activation = nullptr;
  InterpreterFrame* frame = nullptr;
  const uint8_t* pc = nullptr;
  JS::Value* sp = nullptr;
};

// The copyable state of an iterator.
struct StackFrameIterData {
  enum class State : uint32_t { Exhausted = 0, Interpreter = 1, Jit = 2 };
  JSContext* cx = nullptr;
  DebuggerEvalHandling debuggerEvalHandling = DebuggerEvalHandling::FollowDebuggerEvalLink;
  const void* principals = nullptr;
  State state = State::Exhausted;
  const uint8_t* pc = nullptr;
  InterpreterFrameCursor interpFrames;
  Activation* activation = nullptr;
  uint32_t inlineFrameNumber = 0;
};

class StackFrameIter {
 public:
  using State = StackFrameIterData::State;

  explicit StackFrameIter(JSContext* aCx, DebuggerEvalHandling aHandling =
                                              DebuggerEvalHandling::FollowDebuggerEvalLink);
  // Recreates an iterator where the data was saved.
  explicit StackFrameIter(const StackFrameIterData& aData);

  bool done() const { return mData.state == State::Exhausted; }
  void operator++();
  // A copy of the state in the engine's malloc heap (the caller frees it with js_free); null
  // after out of memory.
  StackFrameIterData* saveData() const;

  JSScript* script() const;
  const uint8_t* pc() const { return mData.pc; }
  // The top of an interpreter frame's operand stack (one past the last operand).
  const JS::Value* interpSp() const { return mData.interpFrames.sp; }
  InterpreterFrame* interpFrame() const { return mData.interpFrames.frame; }
  FrameHandle frameHandle() const { return FrameHandle(interpFrame()); }
  bool hasUsableFrameHandle() const { return !done(); }
  bool isFunctionFrame() const;
  bool isEvalFrame() const;
  bool isConstructing() const;
  // The callee of a function frame.
  JSObject* callee() const;
  uint32_t numActualArgs() const;
  const JS::Value& actualArg(uint32_t aIndex) const;
  JSObject* environmentChain() const;
  bool hasInitialEnvironment() const;
  // The nearest call object on the environment chain (of a frame whose function has one).
  JSObject* callEnvironment() const;
  JSObject* argumentsObject() const;
  bool isModuleFrame() const;
  // The source of the frame's script (a source object without one stops the process), its file
  // name, display URL (or null) and muted-errors flag.
  ScriptSource* scriptSource() const;
  const char* filename() const;
  const char16_t* displayURL() const;
  bool mutedErrors() const;
  // The line of the pc; the column (from 1) through aColumn when it is given.
  uint32_t computeLine(uint32_t* aColumn = nullptr) const;
  // Values on the expression stack above the fixed slots.
  uint32_t numFrameSlots() const;
  const JS::Value& frameSlotValue(uint32_t aIndex) const;
  bool isInPrologue() const;

 private:
  void settleOnActivation();
  void popInterpreterFrame();
  void popActivation();
  StackFrameIterData mData;
};

// The frames of code other than the self-hosted library's, innermost first: library frames are
// skipped after construction and after every step.
class NonBuiltinFrameIter : public StackFrameIter {
 public:
  explicit NonBuiltinFrameIter(JSContext* aCx) : StackFrameIter(aCx) { skipSelfHostedFrames(); }
  void operator++() {
    StackFrameIter::operator++();
    skipSelfHostedFrames();
  }

 private:
  void skipSelfHostedFrames();
};

// Appends the current frame's actual arguments, in order, to aOut (whose capacity the caller
// reserved for them). False after out of memory.
[[nodiscard]] bool CopyFrameActualArgs(const StackFrameIter& aIter,
                                       EngineVector<JS::Value, 8>* aOut);

}  // namespace js

#endif  // JS_SRC_VM_FRAMEITER_H_
