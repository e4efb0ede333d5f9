/*
 * Walks script frames from the innermost outwards and answers questions about the frame it rests
 * on. Construction starts at the context's newest activation, and settleOnActivation finds the
 * first one with a current interpreter frame. Stepping pops frames within that activation up to
 * its entry frame, then settles again from the previous activation. The queries read the cursor
 * and pc kept in mData, which the pops must keep in step with each other. Queries about a frame
 * need one to rest on, so done() has to be checked first.
 */
#include "js/src/vm/FrameIter.h"

#include <string.h>

#include <new>

#include "js/src/jit/JitActivation.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/EnvironmentObject.h"
#include "js/src/vm/InterpreterFrames.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScriptSource.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

// ---- Activations ---------------------------------------------------------------------------

void ActivationWalker::Start(JSContext* aCx) { mActivation = aCx->activation; }

void ActivationWalker::Next() { mActivation = mActivation->prev(); }

// The async stack is traced whatever the kind, before the interpreter's own frames. An interpreter
// activation may have no run attached, and then the shared part is all there is to trace.
void TraceActivationByKind(Activation* aActivation, Tracer* aTrc) {
  aActivation->traceAsyncStack(aTrc);
  if (aActivation->kind() == Activation::Interpreter) {
    if (auto* run = static_cast<InterpreterActivation*>(aActivation->interpreterRun())) {
      run->trace(aTrc);
    }
  }
  // JIT activations hold no frames the interpreter knows of; the JIT traces its own.
}

void TraceActivations(JSContext* aCx, Tracer* aTrc) {
  for (ActivationWalker walker(aCx); !walker.done(); walker.Next()) {
    TraceActivationByKind(walker.get(), aTrc);
  }
}

// ---- The iterator --------------------------------------------------------------------------

namespace {

constexpr uint32_t kScriptIsForEval = 0x1;
constexpr uint32_t kScriptIsSelfHosted = 0x8;
constexpr uint32_t kScriptIsFunction = 0x4;

InterpreterActivation* RunOf(Activation* aActivation) {
  return static_cast<InterpreterActivation*>(aActivation->interpreterRun());
}

}  // namespace

// A null context is accepted: there is no activation to settle on, so the iterator starts out
// exhausted.
StackFrameIter::StackFrameIter(JSContext* aCx, DebuggerEvalHandling aHandling) {
  mData.cx = aCx;
  mData.debuggerEvalHandling = aHandling;
  mData.activation = aCx ? aCx->activation : nullptr;
  settleOnActivation();
}

StackFrameIter::StackFrameIter(const StackFrameIterData& aData) : mData(aData) {}

// The copy holds plain pointers to activations, frames and stack slots, so it can be resumed from
// only while those still exist.
StackFrameIterData* StackFrameIter::saveData() const {
  void* memory = js_malloc(sizeof(StackFrameIterData));
  if (!memory) return nullptr;
  auto* data = new (memory) StackFrameIterData(mData);
  data->inlineFrameNumber = 0;
  return data;
}

// Tests mData.activation itself before moving outwards, so a caller that has finished with an
// activation must step past it first, as popActivation does. The cursor is loaded from the run's
// registers, which describe its innermost frame. When the chain ends, the pc and cursor are
// cleared so that nothing stale remains readable.
void StackFrameIter::settleOnActivation() {
  for (;;) {
    Activation* activation = mData.activation;
    if (!activation) {
      mData.state = State::Exhausted;
      mData.pc = nullptr;
      mData.interpFrames = InterpreterFrameCursor();
      return;
    }
    InterpreterActivation* run =
        activation->kind() == Activation::Interpreter ? RunOf(activation) : nullptr;
    // An interpreter activation without a current frame is passed over in the same way as a JIT
    // one.
    if (!run || !run->regs.fp) {
      // Compiled code's frames are not walked yet.
      mData.activation = activation->prev();
      continue;
    }
    mData.interpFrames = {run, run->regs.fp, run->regs.pc, run->regs.sp};
    mData.pc = run->regs.pc;
    mData.state = State::Interpreter;
    return;
  }
}

void StackFrameIter::popActivation() {
  mData.activation = mData.activation->prev();
  settleOnActivation();
}

void StackFrameIter::popInterpreterFrame() {
  InterpreterFrameCursor& cursor = mData.interpFrames;
  // The entry frame is the outermost of its run, so its prev() is not followed and the walk goes
  // on in the previous activation.
  if (cursor.frame == cursor.activation->entryFrame()) {
    popActivation();
    return;
  }
  // A frame records the pc and sp of the frame before it, so both must be read before cursor.frame
  // moves. Moving first would pair the caller with the position of the frame beyond it.
  cursor.pc = cursor.frame->prevpc();
  cursor.sp = cursor.frame->prevsp();
  cursor.frame = cursor.frame->prev();
  mData.pc = cursor.pc;
}

void NonBuiltinFrameIter::skipSelfHostedFrames() {
  // script() asserts that there is a frame, hence the done() test first. The base class step is
  // named explicitly because it moves without skipping; this loop does the skipping.
  while (!done() && script() && (script()->immutableFlags() & kScriptIsSelfHosted)) {
    StackFrameIter::operator++();
  }
}

void StackFrameIter::operator++() {
  switch (mData.state) {
    case State::Exhausted:
      HLV_CRASH("Unexpected state");
    case State::Interpreter: {
      InterpreterFrame* frame = interpFrame();
      InterpreterFrame* evalIn = frame->evalInFramePrev();
      // With frames eval, A, B, C from the innermost and C as the evaluated-in frame, one step
      // leaves eval and rests on C, so A and B go unreported. The search may cross activations.
      // With IgnoreDebuggerEvalLink the same step rests on A.
      if (evalIn && (frame->script()->immutableFlags() & kScriptIsForEval) &&
          mData.debuggerEvalHandling == DebuggerEvalHandling::FollowDebuggerEvalLink) {
        // A debugger evaluation continues with the frame it evaluates in.
        popInterpreterFrame();
        while (!done() && interpFrame() != evalIn) popInterpreterFrame();
        return;
      }
      popInterpreterFrame();
      return;
    }
    case State::Jit:
      popActivation();
      return;
  }
}

JSScript* StackFrameIter::script() const {
  HLV_RELEASE_ASSERT(!done());
  return static_cast<JSScript*>(interpFrame()->script());
}

bool StackFrameIter::isFunctionFrame() const {
  return script()->immutableFlags() & kScriptIsFunction;
}

bool StackFrameIter::isEvalFrame() const { return script()->immutableFlags() & kScriptIsForEval; }

bool StackFrameIter::isConstructing() const { return interpFrame()->isConstructing(); }

JSObject* StackFrameIter::callee() const {
  HLV_RELEASE_ASSERT(isFunctionFrame());
  return interpFrame()->callee();
}

uint32_t StackFrameIter::numActualArgs() const { return interpFrame()->numActualArgs(); }

const JS::Value& StackFrameIter::actualArg(uint32_t aIndex) const {
  HLV_RELEASE_ASSERT(aIndex < numActualArgs());
  return interpFrame()->argv()[aIndex];
}

JSObject* StackFrameIter::environmentChain() const { return interpFrame()->environmentChain(); }

bool StackFrameIter::hasInitialEnvironment() const {
  return interpFrame()->flags() & InterpreterFrame::kEnvironmentReady;
}

// Goes outwards from the frame's current environment until it meets a call object. A frame with
// none on its chain stops the process instead of yielding null.
JSObject* StackFrameIter::callEnvironment() const {
  JSObject* env = environmentChain();
  while (env && env->getClass() != &CallObjectClass) env = EnclosingEnvironmentOf(mData.cx, env);
  HLV_RELEASE_ASSERT(env);
  return env;
}

JSObject* StackFrameIter::argumentsObject() const { return interpFrame()->argsObj(); }

bool StackFrameIter::isModuleFrame() const { return script()->isModule(); }

ScriptSource* StackFrameIter::scriptSource() const { return script()->scriptSource(); }

const char* StackFrameIter::filename() const { return ScriptFileName(script()); }

const char16_t* StackFrameIter::displayURL() const { return scriptSource()->displayURL(); }

bool StackFrameIter::mutedErrors() const { return scriptSource()->mutedErrors(); }

uint32_t StackFrameIter::computeLine(uint32_t* aColumn) const {
  uint32_t column = 1;
  uint32_t line = script()->lineAtPC(mData.pc, &column);
  if (aColumn) *aColumn = column;
  return line;
}

// The operand stack begins right after the script's fixed slots. With nfixed() of 3 and sp five
// values above slots(), two operands are live, and frameSlotValue(0) reads slots()[3].
uint32_t StackFrameIter::numFrameSlots() const {
  InterpreterFrame* frame = interpFrame();
  JS::Value* base = frame->slots() + script()->nfixed();
  return uint32_t(mData.interpFrames.sp - base);
}

const JS::Value& StackFrameIter::frameSlotValue(uint32_t aIndex) const {
  HLV_RELEASE_ASSERT(aIndex < numFrameSlots());
  return interpFrame()->slots()[script()->nfixed() + aIndex];
}

// The prologue is the bytecode before the script's main offset; a pc exactly at that offset is
// already outside it.
bool StackFrameIter::isInPrologue() const {
  return mData.pc < script()->code() + script()->mainOffset();
}

// An exhausted iterator crashes here instead of yielding an empty list. When an append fails, the
// arguments appended before it stay in aOut.
bool CopyFrameActualArgs(const StackFrameIter& aIter, EngineVector<JS::Value, 8>* aOut) {
  switch (aIter.done() ? StackFrameIterData::State::Exhausted
                       : StackFrameIterData::State::Interpreter) {
    case StackFrameIterData::State::Interpreter:
      for (uint32_t i = 0; i < aIter.numActualArgs(); ++i) {
        if (!aOut->Append(aIter.actualArg(i))) return false;
      }
      return true;
    default:
      HLV_CRASH("Unexpected state");
  }
}

}  // namespace js
