// Frame iteration over the interpreter's frames: innermost first with script, callee, position
// and actual arguments, saved and restored positions, and an exhausted iterator outside script.
#include <gtest/gtest.h>

#include <vector>

#include "js/src/jit/JitActivation.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/FrameIter.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/InterpreterFrames.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/tests/InterpreterFixture.h"

namespace js {
namespace {

using test::BytecodeAssembler;
using test::InterpreterTest;
using Asm = BytecodeAssembler;

// One visited frame, copied out because the iterator moves on. The callee stays null for a frame
// that is not a function's, and arguments are kept as raw bits so that vectors of them can be
// compared.
struct SeenFrame {
  JSScript* script;
  bool function;
  JSObject* callee;
  const uint8_t* pc;
  std::vector<uint64_t> args;
};
// The native has a fixed signature with no room for test data, so its findings go into globals
// that the test resets first.
std::vector<SeenFrame> sSeen;
bool sRestoredMatches = false;

// A native that walks the frames of the script calling it.
bool WalkFrames(JSContext* aCx, JSObject*, const JS::Value&, const JS::Value*, uint32_t,
                JS::Value* aResult) {
  StackFrameIterData* saved = nullptr;
  for (StackFrameIter it(aCx); !it.done(); ++it) {
    SeenFrame frame{it.script(), it.isFunctionFrame(), nullptr, it.pc(), {}};
    // The callee is asked for only after the frame is known to belong to a function.
    if (frame.function) frame.callee = it.callee();
    EngineVector<JS::Value, 8> args;
    EXPECT_TRUE(CopyFrameActualArgs(it, &args));
    for (const JS::Value& v : args) frame.args.push_back(v.AsRawBits());
    // Saves the position of the first frame that is not a function's. In this test that is also
    // the outermost one, which is why it is compared with the last entry of sSeen below.
    if (!frame.function && !saved) saved = it.saveData();
    sSeen.push_back(frame);
  }
  if (saved) {
    // Rebuilt after the original iterator has run to its end, so the saved data must be enough on
    // its own. One step further has to exhaust it, as no frame lies outside the top-level script.
    StackFrameIter restored(*saved);
    sRestoredMatches = !restored.done() && !restored.isFunctionFrame() &&
                       restored.pc() == sSeen.back().pc && restored.script() == sSeen.back().script;
    ++restored;
    sRestoredMatches = sRestoredMatches && restored.done();
    // saveData passes ownership of the data to the caller.
    js_free(saved);
  }
  *aResult = JS::UndefinedValue();
  return true;
}
// The third hook is the one run when an object of this class is called, which makes WalkFrames
// callable from bytecode.
const JSClassOps kWalkOps = {nullptr, nullptr, WalkFrames, nullptr, nullptr, nullptr};
const JSClass kWalkClass = {"Function", 0, &kWalkOps};

class FrameIterTest : public InterpreterTest {};

TEST_F(FrameIterTest, AContextOutsideScriptHasNoFrames) {
  StackFrameIter it(cx());
  EXPECT_TRUE(it.done());
  ActivationWalker walker(cx());
  EXPECT_TRUE(walker.done());
}

TEST_F(FrameIterTest, InterpreterFramesComeInnermostFirstWithTheirCalleesAndArguments) {
  sSeen.clear();
  sRestoredMatches = false;
  NativeObject* walker = NativeObject::Create(cx(), &kWalkClass, nullptr, gc::AllocKind::Object2);
  ASSERT_TRUE(walker);
  // The scripts below reach the walker and the function through slots 1 and 2 of the global, so
  // these numbers must match the operands of GetAliasedVar.
  global->asNative()->initSlot(1, JS::ObjectValue(walker));
  // function f(a, b) { walk(); }
  Asm body;
  // Pushes the callee from global slot 1, then undefined as this, and calls with no arguments.
  body.op(JSOp::GetAliasedVar).u16(0).u24(1).op(JSOp::Undefined).call(JSOp::Call, 0);
  body.op(JSOp::Return);
  // Two formals are declared but three values are passed, so the test also shows that the surplus
  // argument 9 is reported.
  JS::Value f = function(body, 2);
  global->asNative()->initSlot(2, f);
  // f(7, 8, 9)
  Asm top;
  top.op(JSOp::GetAliasedVar).u16(0).u24(2).op(JSOp::Undefined);
  top.op(JSOp::Int8).u8(7).op(JSOp::Int8).u8(8).op(JSOp::Int8).u8(9);
  top.label("call").call(JSOp::Call, 3).op(JSOp::Return);
  JS::Value result;
  ASSERT_TRUE(run(top, &result));
  // Two script frames and no third: the native that does the walking is not listed.
  ASSERT_EQ(sSeen.size(), 2u);
  EXPECT_TRUE(sSeen[0].function);
  EXPECT_EQ(sSeen[0].callee, f.ToObjectOrNull());
  // While a call is running, the caller's position is the call instruction itself and not the one
  // after it.
  EXPECT_EQ(*sSeen[0].pc, uint8_t(JSOp::Call));
  EXPECT_EQ(sSeen[0].args, (std::vector<uint64_t>{JS::Int32Value(7).AsRawBits(),
                                                  JS::Int32Value(8).AsRawBits(),
                                                  JS::Int32Value(9).AsRawBits()}));
  EXPECT_FALSE(sSeen[1].function);
  EXPECT_NE(sSeen[1].script, sSeen[0].script);
  EXPECT_EQ(sSeen[1].pc, sSeen[1].script->code() + top.offsetOf("call"));
  EXPECT_TRUE(sSeen[1].args.empty());
  EXPECT_TRUE(sRestoredMatches);
  // The run's activation is gone with it.
  EXPECT_EQ(cx()->activation, nullptr);
}

// Nests a JIT activation in an interpreter one. Creating the interpreter activation leaves the
// profiling pointer alone, while the JIT one installs itself and remembers its predecessor, here
// null. The walker visits both kinds, newest first.
TEST_F(FrameIterTest, JitActivationsAreTheProfilingOnes) {
  EXPECT_EQ(cx()->profilingActivation, nullptr);
  {
    Activation interpreter(cx(), Activation::Interpreter);
    EXPECT_EQ(cx()->profilingActivation, nullptr);
    {
      jit::JitActivation jit(cx());
      EXPECT_EQ(jit.prevProfiling(), nullptr);
      EXPECT_EQ(cx()->profilingActivation, &jit);
      ActivationWalker walker(cx());
      EXPECT_EQ(walker.get(), &jit);
      walker.Next();
      EXPECT_EQ(walker.get(), &interpreter);
      walker.Next();
      EXPECT_TRUE(walker.done());
      // An interpreter activation without a running loop has no frames.
      EXPECT_TRUE(StackFrameIter(cx()).done());
    }
    // Leaving the inner scope puts back the earlier profiling activation, although the interpreter
    // activation is still on the stack.
    EXPECT_EQ(cx()->profilingActivation, nullptr);
  }
  EXPECT_EQ(cx()->activation, nullptr);
}

}  // namespace
}  // namespace js
