// Walks a frame's static scopes from the innermost one at a pc outwards together with its
// environment chain. At each step the walker knows the scope, whether that scope has an
// environment object and which object that is, and whether the walk is still inside the frame
// it started in. A scope whose bindings all live in frame slots has no environment; a function
// frame seen before its prologue has not pushed its function environments yet; and a
// non-syntactic global scope stands for every non-syntactic environment in front of the global
// lexical environment.
#ifndef JS_SRC_VM_ENVIRONMENTWALKER_H_
#define JS_SRC_VM_ENVIRONMENTWALKER_H_

#include <stdint.h>

#include "js/src/gc/Roots.h"
#include "js/src/vm/FrameIter.h"

class JSObject;

namespace js {

namespace gc {
class Cell;
}
class BaseScript;

// Lives on the stack; it roots its scope and environment itself, and a copy walks on
// independently. Only interpreter frames can be started from.
class EnvironmentWalker final : public TraceableRoot {
 public:
  EnvironmentWalker(JSContext* aCx, FrameHandle aFrame, const uint8_t* aPc);
  EnvironmentWalker(JSContext* aCx, JSObject* aEnvironment, gc::Cell* aScope,
                    FrameHandle aFrame = FrameHandle());
  EnvironmentWalker(const EnvironmentWalker& aOther);
  EnvironmentWalker& operator=(const EnvironmentWalker&) = delete;
  ~EnvironmentWalker() override;

  bool done() const { return !mScope; }
  bool insideStartFrame() const { return !mFrame.isNull(); }
  gc::Cell* scope() const { return mScope; }
  JSObject* environment() const { return mEnvironment; }
  FrameHandle frame() const { return mFrame; }

  bool onNonSyntacticEnvironment() const;
  bool scopeHasEnvironment() const;
  bool atEnvironment() const { return onNonSyntacticEnvironment() || scopeHasEnvironment(); }
  void advance();

  void trace(Tracer* aTrc, const char* aName) override;

 private:
  void link(JSContext* aCx);
  void stepScope();
  void normalize();

  JSContext* mCx;
  gc::Cell* mScope = nullptr;
  JSObject* mEnvironment = nullptr;
  FrameHandle mFrame;
  StackRoot mLink;
};

// The environment chain of an interpreter frame and the innermost scope of its script at aPc;
// always true for interpreter frames. Other frames are not walked: false with nothing set.
bool FrameEnvironmentAndScope(FrameHandle aFrame, const uint8_t* aPc, JSObject** aEnvironment,
                              gc::Cell** aScope);

// Whether the script's prologue makes environments before its body runs: a call object, a
// named-lambda environment or an eval var environment.
bool ScriptHasInitialEnvironmentShape(BaseScript* aScript);

}  // namespace js

#endif  // JS_SRC_VM_ENVIRONMENTWALKER_H_
