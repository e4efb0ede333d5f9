#include <atomic>

#include "gtest/gtest.h"
#include "js/src/vm/EngineThread.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/tests/InterpreterFixture.h"

namespace js {
namespace {

using test::BytecodeAssembler;
using Asm = BytecodeAssembler;

// Another thread requests an interrupt while a script that never ends runs; the interrupt
// callback ends it. The termination is uncatchable: the catch around the loop never runs.
class InterpreterInterruptTest : public test::InterpreterTest {
 protected:
  static bool Terminate(JSContext*) {
    sServiced.fetch_add(1);
    return false;
  }
  static unsigned RequestFromThread(void* aCx) {
    static_cast<JSContext*>(aCx)->RequestInterrupt(InterruptReason::CallbackUrgent);
    return 0;
  }
  // Runs aCode while a second thread interrupts it; the script must end without an exception.
  void runUntilInterrupted(Asm aCode) {
    sServiced.store(0);
    ASSERT_TRUE(cx()->AddInterruptCallback(Terminate));
    aCode.tryNote(TryNoteKind::Catch, 0, "body", "catch");
    EngineThread thread;
    ASSERT_TRUE(thread.Create(RequestFromThread, cx()));
    JS::Value result;
    bool ok = run(aCode, &result, test::Fixed(1));
    thread.Join();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(cx()->IsExceptionPending());
    EXPECT_GE(sServiced.load(), 1);
  }
  static Asm& GetGlobal(Asm& aAsm, uint32_t aSlot) {
    return aAsm.op(JSOp::GetAliasedVar).u16(0).u24(aSlot);
  }
  static inline std::atomic<int> sServiced{0};
};

TEST_F(InterpreterInterruptTest, EndsAnEmptyForLoop) {
  // try { for (;;) {} } catch { return 1 }
  Asm a;
  a.op(JSOp::Try).label("body").label("loop").op(JSOp::LoopHead).u32(0).u8(0);
  a.jump(JSOp::Goto, "loop");
  a.label("catch").op(JSOp::Exception).op(JSOp::Pop).op(JSOp::One).op(JSOp::Return);
  runUntilInterrupted(a);
}

TEST_F(InterpreterInterruptTest, EndsAWhileLoopThatContinues) {
  // try { while (1) { if (i++ < 0) break; continue } } catch { return 1 }
  Asm a;
  a.op(JSOp::Try).label("body").label("loop").op(JSOp::LoopHead).u32(0).u8(0);
  a.op(JSOp::One).jump(JSOp::JumpIfFalse, "exit");
  a.local(JSOp::GetLocal, 0).op(JSOp::Inc).local(JSOp::SetLocal, 0).op(JSOp::Zero).op(JSOp::Lt);
  a.jump(JSOp::JumpIfTrue, "exit");
  a.jump(JSOp::Goto, "loop");
  a.label("exit").op(JSOp::Zero).op(JSOp::Return);
  a.label("catch").op(JSOp::Exception).op(JSOp::Pop).op(JSOp::One).op(JSOp::Return);
  runUntilInterrupted(a);
}

TEST_F(InterpreterInterruptTest, EndsARecursionAtAReturn) {
  // f(n) { return n === 0 ? 0 : f(n - 1) } called again and again.
  Asm f;
  f.getArg(0).op(JSOp::Zero).op(JSOp::StrictEq).jump(JSOp::JumpIfFalse, "recurse");
  f.op(JSOp::Zero).op(JSOp::Return);
  f.label("recurse").op(JSOp::Callee).op(JSOp::Undefined).getArg(0).op(JSOp::One).op(JSOp::Sub);
  f.call(JSOp::Call, 1).op(JSOp::Return);
  global->asNative()->initSlot(1, function(f, 1));
  Asm a;
  a.op(JSOp::Try).label("body").label("loop").op(JSOp::LoopHead).u32(0).u8(0);
  GetGlobal(a, 1).op(JSOp::Undefined).int32(1000).call(JSOp::Call, 1).op(JSOp::Pop);
  a.jump(JSOp::Goto, "loop");
  a.label("catch").op(JSOp::Exception).op(JSOp::Pop).op(JSOp::One).op(JSOp::Return);
  runUntilInterrupted(a);
}

}  // namespace
}  // namespace js
