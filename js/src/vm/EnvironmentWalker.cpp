/*
 * Moves a static scope and an environment object outwards together, so that a caller can ask at
 * each stop which environment belongs to the scope. The constructors that take a start position
 * root the walker first and then normalize it; advance() moves the environment, then the scope,
 * and normalizes again. The start frame is held until the scope leaves that frame's code, and
 * dropping it is what turns insideStartFrame() false.
 */
#include "js/src/vm/EnvironmentWalker.h"

#include "js/src/gc/Tracer.h"
#include "js/src/vm/EnvironmentObject.h"
#include "js/src/vm/InterpreterFrames.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ScopeKind.h"
#include "js/src/vm/Script.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

ScopeKind KindOf(gc::Cell* aScope) { return ScopeView(aScope).kind(); }

JSObject* EnclosingSlot(JSObject* aEnvironment) {
  return aEnvironment->asNative()->getSlot(kEnvEnclosingSlot).ToObjectOrNull();
}

}  // namespace

bool ScriptHasInitialEnvironmentShape(BaseScript* aScript) {
  // Null and lazy scripts are answered before the cast to JSScript, whose body scope is read next.
  if (!aScript || aScript->isLazy()) return false;
  auto* script = static_cast<JSScript*>(aScript);
  ScopeView body(script->bodyScope());
  switch (body.kind()) {
    case ScopeKind::Function:
      return body.environmentShape() || ScriptNeedsNamedLambdaEnvironment(aScript);
    case ScopeKind::Eval:
    case ScopeKind::StrictEval:
      return body.environmentShape() != nullptr;
    default:
      return false;
  }
}

bool FrameEnvironmentAndScope(FrameHandle aFrame, const uint8_t* aPc, JSObject** aEnvironment,
                              gc::Cell** aScope) {
  if (!aFrame.isInterpreterFrame()) return false;
  InterpreterFrame* frame = aFrame.asInterpreterFrame();
  *aEnvironment = frame->environmentChain();
  *aScope = static_cast<JSScript*>(frame->script())->innermostScope(aPc);
  return true;
}

EnvironmentWalker::EnvironmentWalker(JSContext* aCx, FrameHandle aFrame, const uint8_t* aPc)
    : mCx(aCx), mFrame(aFrame) {
  link(aCx);
  HLV_RELEASE_ASSERT(aFrame.isInterpreterFrame());
  (void)FrameEnvironmentAndScope(aFrame, aPc, &mEnvironment, &mScope);  // interpreter frame
  normalize();
}

EnvironmentWalker::EnvironmentWalker(JSContext* aCx, JSObject* aEnvironment, gc::Cell* aScope,
                                     FrameHandle aFrame)
    : mCx(aCx), mScope(aScope), mEnvironment(aEnvironment), mFrame(aFrame) {
  link(aCx);
  normalize();
}

// A copy pushes a root of its own instead of copying mLink, which points at the other walker's
// fields.
EnvironmentWalker::EnvironmentWalker(const EnvironmentWalker& aOther)
    : TraceableRoot(),
      mCx(aOther.mCx),
      mScope(aOther.mScope),
      mEnvironment(aOther.mEnvironment),
      mFrame(aOther.mFrame) {
  link(mCx);
}

EnvironmentWalker::~EnvironmentWalker() { *mLink.head = mLink.previous; }

// The roots form a linked stack threaded through the walkers themselves. The destructor pops by
// restoring the previous head, so walkers must be destroyed in the reverse order of their
// creation.
void EnvironmentWalker::link(JSContext* aCx) {
  StackRoot** head = &RuntimeRoots(aCx->runtime()).stack[size_t(RootKind::Traceable)];
  mLink = {head, *head, static_cast<TraceableRoot*>(this)};
  *head = &mLink;
}

void EnvironmentWalker::trace(Tracer* aTrc, const char*) {
  if (mScope) TraceCellEdge(aTrc, &mScope, "scope iter scope");
  if (mEnvironment) {
    TraceCellEdge(aTrc, reinterpret_cast<gc::Cell**>(&mEnvironment), "scope iter environment");
  }
}

bool EnvironmentWalker::onNonSyntacticEnvironment() const {
  return mScope && KindOf(mScope) == ScopeKind::NonSyntactic && mEnvironment &&
         IsEnvironmentObject(mEnvironment);
}

bool EnvironmentWalker::scopeHasEnvironment() const {
  if (!mScope) return false;
  switch (KindOf(mScope)) {
    case ScopeKind::With:
    case ScopeKind::Global:
    case ScopeKind::NonSyntactic:
      return true;
    default:
      return ScopeView(mScope).environmentShape() != nullptr;
  }
}

// Stays on a global or non-syntactic scope while the environment just reached is still an
// environment object, since one such scope can cover several. With a chain A, B, G where G is not
// an environment object, advancing from A gives B under the same scope; advancing from B gives G
// and moves on to the enclosing scope.
void EnvironmentWalker::stepScope() {
  ScopeKind kind = KindOf(mScope);
  bool coversChain = kind == ScopeKind::Global || kind == ScopeKind::NonSyntactic;
  if (coversChain && mEnvironment && IsEnvironmentObject(mEnvironment)) return;
  mScope = ScopeView(mScope).enclosing();
}

// Call it only while done() is false, as stepScope() reads the kind of the current scope. The
// environment has to move first because stepScope() decides by the environment just reached.
void EnvironmentWalker::advance() {
  if (atEnvironment()) mEnvironment = EnclosingSlot(mEnvironment);
  stepScope();
  normalize();
}

void EnvironmentWalker::normalize() {
  if (mFrame.isInterpreterFrame() && mScope) {
    InterpreterFrame* frame = mFrame.asInterpreterFrame();
    BaseScript* script = frame->script();
    if (ScriptHasInitialEnvironmentShape(script) &&
        !(frame->flags() & InterpreterFrame::kEnvironmentReady)) {
      // The prologue has not pushed the function's environments: its scopes have none yet,
      // except a named-lambda environment that is already there.
      gc::Cell* enclosing = script->enclosingScope();
      // The loop ends on the script's enclosing scope or on null, and either one makes the test
      // further down drop the frame.
      while (mScope && mScope != enclosing) {
        if (mEnvironment && IsScopedLexicalEnvironment(mEnvironment) &&
            KindOf(mScope) != ScopeKind::ClassBody &&
            LexicalEnvironmentScope(mEnvironment) == mScope) {
          mEnvironment = EnclosingSlot(mEnvironment);
        }
        stepScope();
      }
    }
  }
  if (!mFrame.isNull()) {
    bool leave;
    if (!mScope) {
      leave = true;
    } else if (mFrame.tag() != FrameHandle::WasmDebug) {
      leave = mFrame.isInterpreterFrame() &&
              mScope == mFrame.asInterpreterFrame()->script()->enclosingScope();
    } else {
      leave = KindOf(mScope) != ScopeKind::WasmFunction;
    }
    if (leave) mFrame = FrameHandle();
  }
}

}  // namespace js
