/*
 * Keeps interpreter frames in a last-in-first-out allocator: a frame is pushed for a call or a
 * script, run between its prologue and epilogue, traced by the collector and popped. What a frame
 * needs to know of scripts, callees, realms, environments and the profiler comes through one table
 * of hooks, whose defaults here stand in for absent parts of the engine. A push checks the frame
 * limit, allocates, then initializes, and only initialization raises the frame count that popping
 * lowers. Popping releases the allocator to the mark stored in the frame, so frames must go in the
 * reverse order of their pushes. Tracing walks an activation from its current frame back to its
 * entry frame, taking each caller's pc and sp from the frame it called.
 */
#include "js/src/vm/InterpreterFrames.h"

#include <stdio.h>
#include <string.h>

#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// Without the bytecode side there are no scripts or functions: a frame of nothing.
uint32_t NoSlots(BaseScript*) { return 0; }
bool NoScriptFlag(BaseScript*) { return false; }
uint32_t NoLiveSlots(BaseScript*, const uint8_t*) { return 0; }
// Unlike the defaults that take a context, this one cannot report an error: its null comes back
// with nothing pending.
BaseScript* NoCalleeScript(JSObject*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the bytecode's scripts (frames)");
  return nullptr;
}
// The defaults that can fail with a context report out of memory before returning, so a caller
// only has to pass the failure on.
bool NoDelazification(JSContext* aCx, JSObject*) {
  HLV_NOTE_MISSING_NEIGHBOUR("delazification of interpreted callees");
  aCx->ReportOutOfMemory();
  return false;
}
// With zero formals the argument count is never below the formals, so pushInvokeFrame does not
// take its padding path.
uint32_t NoFormals(JSObject*) { return 0; }
JSObject* NoEnvironment(JSObject*) { return nullptr; }
bool NotGenerator(JSObject*) { return false; }
bool NoFunctionEnvironment(JSContext* aCx, InterpreterFrame*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the environment objects");
  aCx->ReportOutOfMemory();
  return false;
}
JSObject* NoDenseArray(JSContext* aCx, const JS::Value*, size_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("the engine's arrays");
  aCx->ReportOutOfMemory();
  return nullptr;
}
// Answering false makes checkFrameLimit apply kMaxFrames rather than kMaxFramesTrusted.
bool UntrustedRealm(JSContext*) { return false; }
// Without realms every frame runs where its caller does.
void* NoRealmEntry(JSContext*, JSObject*) { return nullptr; }
void NoRealmExit(JSContext*, void*) {}
// Until the runtime carries a profiler state, profiling is off; an entry asked for regardless
// says what is missing.
bool NoProfiler(JSContext*) { return false; }
bool NoProfilerEntry(JSContext* aCx, BaseScript*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the runtime's profiler state");
  aCx->ReportOutOfMemory();
  return false;
}
void NoProfilerExit(JSContext*) {}
JSObject* NoScopeEnvironment(JSContext* aCx, InterpreterFrameHooks::EnvironmentKind, void*,
                             JSObject*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the environment objects");
  aCx->ReportOutOfMemory();
  return nullptr;
}

// constinit has the table ready before any dynamic initializer runs, so the hooks can be read
// during static construction. A member left out of the list would be a null function pointer, and
// the callers here do not test for null.
constinit halvane::Seam<InterpreterFrameHooks> sInterpreterFrameSeam({
    .fixedSlots = NoSlots,
    .slotCount = NoSlots,
    .isFunctionScript = NoScriptFlag,
    .needsFunctionEnvironment = NoScriptFlag,
    .isDebuggee = NoScriptFlag,
    .liveFixedSlots = NoLiveSlots,
    .calleeScript = NoCalleeScript,
    .delazifyCallee = NoDelazification,
    .calleeFormalCount = NoFormals,
    .calleeEnvironment = NoEnvironment,
    .calleeIsGeneratorOrAsync = NotGenerator,
    .initFunctionEnvironment = NoFunctionEnvironment,
    .newDenseArray = NoDenseArray,
    .inTrustedRealm = UntrustedRealm,
    .enterCalleeRealm = NoRealmEntry,
    .leaveRealm = NoRealmExit,
    .profilerEnabled = NoProfiler,
    .profilerEnterScript = NoProfilerEntry,
    .profilerExitScript = NoProfilerExit,
    .newEnvironment = NoScopeEnvironment,
});

// Everything but an object counts, including undefined and magic values, and epilogue relies on
// undefined being included.
bool IsPrimitive(const JS::Value& aValue) { return !aValue.IsObject(); }

// The tracing index advances in step with i, so each edge is reported under its position in the
// array. Passing the address of each value lets the tracer rewrite it in place.
void TraceValues(Tracer* aTrc, JS::Value* aValues, size_t aCount, const char* aName) {
  AutoTracingIndex index(aTrc, 0);
  for (size_t i = 0; i < aCount; ++i, ++index) {
    (void)TraceValueEdgeChecked(aTrc, &aValues[i], aName);
  }
}

// The source text of a primitive for a message argument; other values by their kind.
void ValueText(const JS::Value& aValue, char* aBuffer, size_t aSize) {
  if (aValue.IsInt32()) {
    snprintf(aBuffer, aSize, "%d", aValue.ToInt32());
  } else if (aValue.IsDouble()) {
    // The raw bits of a double value are the double itself; memcpy reinterprets them without
    // breaking the aliasing rules. Seventeen significant digits are enough to tell any two finite
    // doubles apart.
    double d;
    uint64_t bits = aValue.AsRawBits();
    memcpy(&d, &bits, sizeof(d));
    snprintf(aBuffer, aSize, "%.17g", d);
  } else if (aValue.IsNull()) {
    snprintf(aBuffer, aSize, "null");
  } else if (aValue.TagBits() == JS::Value::Boolean) {
    snprintf(aBuffer, aSize, "%s", (aValue.AsRawBits() & 1) ? "true" : "false");
  } else if (aValue.IsString()) {
    snprintf(aBuffer, aSize, "(string)");
  } else {
    snprintf(aBuffer, aSize, "(value)");
  }
}

}  // namespace

halvane::Seam<InterpreterFrameHooks>& InterpreterFrameSeam() { return sInterpreterFrameSeam; }

// The test runs before the new frame is counted, so with a limit of N the push that would make
// frame N + 1 is refused. Both push functions call it before they allocate anything.
bool InterpreterStack::checkFrameLimit(JSContext* aCx) {
  size_t limit = GetInterpreterFrameHooks().inTrustedRealm(aCx) ? kMaxFramesTrusted : kMaxFrames;
  if (mFrameCount >= limit) {
    aCx->ReportOverRecursed();
    return false;
  }
  return true;
}

// The mark is taken before the allocation, so releasing to it frees the whole block, including any
// arguments copied in front of the frame. On failure the error is already reported and the frame
// count is untouched.
InterpreterFrame* InterpreterStack::allocateFrame(JSContext* aCx, size_t aBytes,
                                                  LifoAlloc::Mark* aMark) {
  *aMark = mAllocator.GetMark();
  void* p = mAllocator.Alloc(aBytes);
  if (!p) {
    mAllocator.ReleaseToMark(*aMark);
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return static_cast<InterpreterFrame*>(p);
}

// The memory must hold the frame followed by the script's slotCount values. Only the fixed slots
// are set to undefined; the operand stack above them stays as allocated, which is why trace must
// not read beyond sp.
void InterpreterStack::initFrame(InterpreterFrame* aFrame, BaseScript* aScript, uint32_t aFlags,
                                 const LifoAlloc::Mark& aMark) {
  const InterpreterFrameHooks& hooks = GetInterpreterFrameHooks();
  new (aFrame) InterpreterFrame();
  aFrame->mFlags = aFlags | (hooks.isDebuggee(aScript) ? InterpreterFrame::kDebuggee : 0);
  aFrame->mScript = aScript;
  aFrame->mMark = aMark;
  uint32_t nfixed = hooks.fixedSlots(aScript);
  for (uint32_t i = 0; i < nfixed; ++i) {
    aFrame->slots()[i] = JS::UndefinedValue();
  }
  ++mFrameCount;
}

// Passing fewer arguments than formals needs a padded copy, so that each formal can be read from
// argv. Otherwise argv points straight at the caller's values, which must then stay in place as
// long as the frame lives.
InterpreterFrame* InterpreterStack::pushInvokeFrame(JSContext* aCx, const CallArgs& aArgs) {
  if (!checkFrameLimit(aCx)) {
    return nullptr;
  }
  const InterpreterFrameHooks& hooks = GetInterpreterFrameHooks();
  JSObject* callee = aArgs.callee();
  BaseScript* script = hooks.calleeScript(callee);
  uint32_t formals = hooks.calleeFormalCount(callee);
  uint32_t nslots = hooks.slotCount(script);
  size_t constructing = aArgs.constructing ? 1 : 0;
  LifoAlloc::Mark mark;
  InterpreterFrame* fp;
  JS::Value* argv;
  if (aArgs.argc < formals) {
    // Callee, this, the arguments padded with undefined to the formals, then new.target.
    size_t values = 2 + formals + constructing;
    // One block holds the values, then the frame, then its slots. A constructing call with 1
    // argument for 3 formals has 2 + 3 + 1 = 6 values: three are copied, indexes 3 and 4 become
    // undefined, and new.target moves from base[3] to buffer[5].
    auto* buffer = static_cast<JS::Value*>(static_cast<void*>(
        allocateFrame(aCx, (values + nslots) * sizeof(JS::Value) + sizeof(InterpreterFrame),
                      &mark)));
    if (!buffer) {
      return nullptr;
    }
    memcpy(static_cast<void*>(buffer), aArgs.base, (2 + aArgs.argc) * sizeof(JS::Value));
    for (uint32_t i = aArgs.argc; i < formals; ++i) {
      buffer[2 + i] = JS::UndefinedValue();
    }
    if (aArgs.constructing) {
      buffer[2 + formals] = aArgs.base[2 + aArgs.argc];
    }
    argv = buffer + 2;
    fp = reinterpret_cast<InterpreterFrame*>(buffer + values);
  } else {
    fp = allocateFrame(aCx, nslots * sizeof(JS::Value) + sizeof(InterpreterFrame), &mark);
    if (!fp) {
      return nullptr;
    }
    argv = aArgs.base + 2;
  }
  initFrame(fp, script, aArgs.constructing ? InterpreterFrame::kConstructing : 0, mark);
  // The count stays that of the arguments really passed, even when argv was padded;
  // createRestParameter and trace depend on the difference.
  fp->mNumActual = aArgs.argc;
  fp->mArgv = argv;
  fp->mEnvChain = hooks.calleeEnvironment(callee);
  return fp;
}

// No arguments are attached, so callee() and argv may be read only after isFunctionFrame() has
// been checked, as epilogue and trace do.
InterpreterFrame* InterpreterStack::pushExecuteFrame(JSContext* aCx, BaseScript* aScript,
                                                     JSObject* aEnvChain,
                                                     InterpreterFrame* aEvalInFramePrev) {
  if (!checkFrameLimit(aCx)) {
    return nullptr;
  }
  uint32_t nslots = GetInterpreterFrameHooks().slotCount(aScript);
  LifoAlloc::Mark mark;
  InterpreterFrame* fp =
      allocateFrame(aCx, nslots * sizeof(JS::Value) + sizeof(InterpreterFrame), &mark);
  if (!fp) {
    return nullptr;
  }
  initFrame(fp, aScript, 0, mark);
  fp->mEnvChain = aEnvChain;
  fp->mEvalInFramePrev = aEvalInFramePrev;
  return fp;
}

void InterpreterStack::popFrame(InterpreterFrame* aFrame) {
  // The mark is copied out first because the frame itself lies in the memory being released.
  LifoAlloc::Mark mark = aFrame->mMark;
  --mFrameCount;
  mAllocator.ReleaseToMark(mark);
}

// The profiler flag is set only after the entry succeeded, so epilogue never undoes an entry that
// was not made. A false return leaves the error from the failing hook.
bool InterpreterFrame::prologue(JSContext* aCx) {
  const InterpreterFrameHooks& hooks = GetInterpreterFrameHooks();
  if (isFunctionFrame() && hooks.needsFunctionEnvironment(mScript) &&
      !hooks.initFunctionEnvironment(aCx, this)) {
    return false;
  }
  if (hooks.profilerEnabled(aCx)) {
    if (!hooks.profilerEnterScript(aCx, mScript)) return false;
    mFlags |= kHasPushedProfilerFrame;
  }
  return true;
}

void InterpreterFrame::epilogue(JSContext* aCx, const uint8_t*) {
  if (mFlags & kHasPushedProfilerFrame) {
    GetInterpreterFrameHooks().profilerExitScript(aCx);
    mFlags &= ~kHasPushedProfilerFrame;
  }
  // The interpreter unwinds the frame's environments on its way out of each scope.
  if (!isFunctionFrame() || GetInterpreterFrameHooks().calleeIsGeneratorOrAsync(callee())) {
    return;
  }
  // A constructor that returns a non-object, including undefined, yields its this object instead:
  // returning 5 gives this. When this is not an object, as with a derived constructor's
  // uninitialized this, the return value is left alone.
  if (isConstructing() && thisArgument().IsObject() && IsPrimitive(returnValue())) {
    setReturnValue(thisArgument());
  }
}

// The chain changes only on success, so after a failure the frame still has the environment it had
// before.
bool InterpreterFrame::pushEnvironment(JSContext* aCx, InterpreterFrameHooks::EnvironmentKind aKind,
                                       void* aScope) {
  JSObject* env = GetInterpreterFrameHooks().newEnvironment(aCx, aKind, aScope, mEnvChain);
  if (!env) return false;
  mEnvChain = env;
  return true;
}

bool InterpreterFrame::pushVarEnvironment(JSContext* aCx, void* aScope) {
  return pushEnvironment(aCx, InterpreterFrameHooks::EnvironmentKind::Var, aScope);
}
bool InterpreterFrame::pushLexicalEnvironment(JSContext* aCx, void* aScope) {
  return pushEnvironment(aCx, InterpreterFrameHooks::EnvironmentKind::Lexical, aScope);
}
bool InterpreterFrame::pushClassBodyEnvironment(JSContext* aCx, void* aScope) {
  return pushEnvironment(aCx, InterpreterFrameHooks::EnvironmentKind::ClassBody, aScope);
}
// No scope is passed: the hook works from the kind and the current environment alone, and what it
// returns becomes the head of the chain.
bool InterpreterFrame::freshenLexicalEnvironment(JSContext* aCx) {
  return pushEnvironment(aCx, InterpreterFrameHooks::EnvironmentKind::Freshen, nullptr);
}
bool InterpreterFrame::recreateLexicalEnvironment(JSContext* aCx) {
  return pushEnvironment(aCx, InterpreterFrameHooks::EnvironmentKind::Recreate, nullptr);
}

namespace {

// The errors of a derived constructor's result come after its realm is left: they are made in
// the caller's realm.
class ReportInCallerRealm {
 public:
  // The current realm is saved even when there is no caller realm to switch to, so the destructor
  // can restore it unconditionally on every way out.
  ReportInCallerRealm(JSContext* aCx, void* aCallerRealm) : mCx(aCx), mSaved(aCx->Realm()) {
    if (aCallerRealm) aCx->SetRealm(aCallerRealm);
  }
  ~ReportInCallerRealm() { mCx->SetRealm(mSaved); }
  ReportInCallerRealm(const ReportInCallerRealm&) = delete;
  ReportInCallerRealm& operator=(const ReportInCallerRealm&) = delete;

 private:
  JSContext* mCx;
  void* mSaved;
};

}  // namespace

// Settles a derived constructor's result in a fixed order. A returned object wins, even if this
// was never initialized; any other value except undefined is an error; undefined or no return
// value falls back to this, which must be initialized by then. *aResult is written only on
// success.
bool InterpreterFrame::checkReturn(JSContext* aCx, const JS::Value& aThis, JS::Value* aResult) {
  if (mFlags & kHasReturnValue) {
    if (mRval.IsObject()) {
      *aResult = mRval;
      return true;
    }
    if (!mRval.IsUndefined()) {
      char text[64];
      ValueText(mRval, text, sizeof(text));
      ReportInCallerRealm caller(aCx, mCallerRealm);
      (void)ReportErrorNumberASCII(aCx, JSMSG_BAD_DERIVED_RETURN, text);  // false: an error
      return false;
    }
  } else {
    mRval = JS::UndefinedValue();
  }
  if (aThis.TagBits() == JS::Value::Magic) {
    HLV_RELEASE_ASSERT(WhyMagic(aThis) == MagicReason::UninitializedLexical,
                       "whyMagic() == why");
    ReportInCallerRealm caller(aCx, mCallerRealm);
    (void)ReportErrorNumberASCII(aCx, JSMSG_UNINITIALIZED_THIS);  // false: an error
    return false;
  }
  *aResult = aThis;
  return true;
}

// The rest parameter is itself counted among the formals, so it starts at formals - 1. With 3
// formals and 5 arguments it takes argv[2] to argv[4]; with 1 argument the count is clamped to 0,
// since the unsigned subtraction would otherwise wrap.
JSObject* InterpreterFrame::createRestParameter(JSContext* aCx) {
  uint32_t formals = GetInterpreterFrameHooks().calleeFormalCount(callee());
  uint32_t restIndex = formals ? formals - 1 : 0;
  size_t count = mNumActual > restIndex ? mNumActual - restIndex : 0;
  return GetInterpreterFrameHooks().newDenseArray(aCx, mArgv + restIndex, count);
}

// aSp and aPc must belong to this frame: they bound the operand stack and select which fixed slots
// are live. The script and callee edges are traced before the hooks are asked about them, so the
// hooks get the pointers as tracing left them.
void InterpreterFrame::trace(Tracer* aTrc, JS::Value* aSp, const uint8_t* aPc) {
  const InterpreterFrameHooks& hooks = GetInterpreterFrameHooks();
  (void)TraceEdgeOfKind(aTrc, &mEnvChain, JS::TraceKind::Object, "env chain");
  (void)TraceEdgeOfKind(aTrc, &mScript, JS::TraceKind::Script, "script");
  if (mFlags & kHasArgsObj) {
    (void)TraceEdgeOfKind(aTrc, &mArgsObj, JS::TraceKind::Object, "arguments");
  }
  if (mGenerator) {
    (void)TraceEdgeOfKind(aTrc, &mGenerator, JS::TraceKind::Object, "generator");
  }
  if (mFlags & kHasReturnValue) {
    (void)TraceValueEdgeChecked(aTrc, &mRval, "rval");
  }
  if (isFunctionFrame()) {
    TraceValues(aTrc, mArgv - 2, 2, "fp callee and this");
    uint32_t formals = hooks.calleeFormalCount(callee());
    // Padded formals are traced along with the actual arguments, and new.target follows whichever
    // is longer. A constructing call with 1 argument for 3 formals traces 3 + 1 = 4 values.
    size_t argc = (mNumActual > formals ? mNumActual : formals) + (isConstructing() ? 1 : 0);
    TraceValues(aTrc, mArgv, argc, "fp argv");
  }
  uint32_t nfixed = hooks.fixedSlots(mScript);
  uint32_t live = hooks.liveFixedSlots(mScript, aPc);
  size_t n = size_t(aSp - slots());
  // With 4 fixed slots, 2 of them live, and 7 values below sp, slots 4 to 6 are traced, 2 and 3
  // are set to undefined, then 0 and 1 are traced. Without the clearing, a later trace at a pc
  // where a dead slot counts as live again would meet a stale pointer. The n > nfixed test keeps
  // the subtraction from wrapping.
  if (live == nfixed) {
    TraceValues(aTrc, slots(), n, "vm_stack");
  } else {
    if (n > nfixed) {
      TraceValues(aTrc, slots() + nfixed, n - nfixed, "vm_stack");
    }
    // Dead block-scoped locals hold nothing any more.
    for (uint32_t i = live; i < nfixed; ++i) {
      slots()[i] = JS::UndefinedValue();
    }
    TraceValues(aTrc, slots(), live, "vm_stack");
  }
}

void InterpreterActivation::trace(Tracer* aTrc) {
  for (InterpreterFrameIterator it(this); !it.done(); ++it) {
    it.frame()->trace(aTrc, it.sp(), it.pc());
  }
}

// Stops at the activation's entry frame even if that frame has a predecessor, so each activation
// traces only its own frames. The caller's pc and sp are stored in the callee's frame and must be
// read before mFp moves on.
void InterpreterFrameIterator::operator++() {
  if (mFp == mActivation->entryFrame()) {
    mFp = nullptr;
    mPc = nullptr;
    mSp = nullptr;
    return;
  }
  mPc = mFp->prevpc();
  mSp = mFp->prevsp();
  mFp = mFp->prev();
}

}  // namespace js
