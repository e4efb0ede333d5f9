/*
 * Runs small hand-assembled scripts through the interpreter and compares the completion value bit
 * for bit, or the error's text, with what the instructions must give. Scripts reach functions and
 * objects through numbered slots of the global environment, which setGlobal fills before the run
 * and GetGlobal reads from bytecode. Two derived fixtures add hooks that record debugger events
 * and a driver that resumes generators step by step. Hooks and recorders keep their state in
 * static or namespace-level variables, so tests set or clear it before they run a script.
 */
#include <math.h>
#include <string.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "js/src/gc/Heap.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/ProfilingStack.h"
#include "js/src/vm/tests/InterpreterFixture.h"

namespace js {
namespace {

using test::BytecodeAssembler;
using test::InterpreterTest;
using Asm = BytecodeAssembler;

JS::Value Dbl(double aValue) { return DoubleValue(aValue); }
JS::Value Int(int32_t aValue) { return JS::Int32Value(aValue); }
// The exact NaN that arithmetic is expected to produce. It is spelled out because results are
// compared as bits, where two NaNs with different payloads differ.
constexpr uint64_t kCanonicalNaN = 0x7FF8000000000000ull;

// Pushes a number as the bytecode would: int32 values by Int32, others by Double.
Asm& Push(Asm& aAsm, const JS::Value& aValue) {
  // Int32 is tested first and booleans have their own instructions, so the pushed value has the
  // same type as the one in the table. A value of another kind, such as a string, would end up as
  // undefined, so the tables that use this hold numbers, booleans, null and undefined.
  if (aValue.IsInt32()) return aAsm.int32(aValue.ToInt32());
  if (aValue.IsDouble()) return aAsm.dbl(aValue.ToDouble());
  if (aValue.IsBoolean()) return aAsm.op(aValue.ToBoolean() ? JSOp::True : JSOp::False);
  if (aValue.IsNull()) return aAsm.op(JSOp::Null);
  return aAsm.op(JSOp::Undefined);
}

// Compares values by representation, not by numeric equality. Int32 3 and double 3.0 give
// different text, as do 0 and -0.0, so a test also checks that a result was normalised to the
// right type. NaN, which is unequal to itself, becomes comparable.
std::string Bits(const JS::Value& aValue) {
  char text[32];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(aValue.AsRawBits()));
  return text;
}

// Base for the tests below: it adds the global-slot helpers and two ready-made code shapes to the
// plain fixture.
class InterpreterCoreTest : public InterpreterTest {
 protected:
  // Functions and other values that scripts read from the global environment's slots 1 to 3.
  void setGlobal(uint32_t aSlot, const JS::Value& aValue) {
    global->asNative()->initSlot(aSlot, aValue);
  }
  // Zero hops means the current environment of the running frame. In a global script and in a
  // function made by function() that is the global, unless an inner environment is in place; the
  // scope-unwinding test relies on that difference.
  static Asm& GetGlobal(Asm& aAsm, uint32_t aSlot) {
    return aAsm.op(JSOp::GetAliasedVar).u16(0).u24(aSlot);
  }
  // aCode followed by a read of global slot aSlot.
  static Asm Then(Asm aCode, uint32_t aSlot) {
    // aCode is the helper's own copy, so the caller's assembler stays as it was.
    GetGlobal(aCode, aSlot);
    return aCode;
  }
  static Asm Global(uint32_t aSlot) {
    Asm a;
    GetGlobal(a, aSlot);
    return a;
  }
  // function f(n) { return n === 0 ? 0 : f(n - 1) + 1 }
  JS::Value countdown() {
    // Each level still has an addition to do after its call returns, so its frame stays alive:
    // countdown of 2 gives (0 + 1) + 1 = 2 with three calls open at the deepest point. The result
    // equals n, which shows that no level was lost.
    Asm f;
    f.getArg(0).op(JSOp::Zero).op(JSOp::StrictEq).jump(JSOp::JumpIfFalse, "recurse");
    f.op(JSOp::Zero).op(JSOp::Return);
    f.label("recurse").op(JSOp::Callee).op(JSOp::Undefined).getArg(0).op(JSOp::One).op(JSOp::Sub);
    f.call(JSOp::Call, 1).op(JSOp::One).op(JSOp::Add).op(JSOp::Return);
    return function(f, 1);
  }
  // try { <body> } catch (e) { return e }; the body leaves aDepth values below the try.
  static Asm TryCatchReturning(const std::vector<uint8_t>& aPrefix, uint32_t aDepth,
                               const std::function<void(Asm&)>& aBody) {
    // The prefix bytes go in front of the Try, and aDepth must equal the number of values they
    // leave. A body that returns by itself does not reach the jump to "done"; a body that falls
    // through yields undefined. The exception is returned as a value, so a test can tell it from
    // an ordinary result.
    Asm a;
    a.raw(aPrefix).op(JSOp::Try).label("try");
    aBody(a);
    a.jump(JSOp::Goto, "done").label("catch").op(JSOp::Exception).op(JSOp::Return);
    a.label("done").op(JSOp::Undefined).op(JSOp::Return);
    a.tryNote(TryNoteKind::Catch, aDepth, "try", "catch");
    return a;
  }
};

// ---- Constants and the stack ---------------------------------------------------------------

TEST_F(InterpreterCoreTest, ConstantsAndStackMovesProduceTheDocumentedValues) {
  // A NaN whose bits differ from kCanonicalNaN. It is moved with memcpy, not computed, so that the
  // payload survives and a Double instruction that rewrote the NaN would be noticed.
  uint64_t payloadNaN = 0x7FF4000000000001ull;
  double nanWithPayload;
  memcpy(&nanWithPayload, &payloadNaN, sizeof nanWithPayload);
  // Operands are little-endian: Uint24 with bytes 1, 2, 3 is 1 + 2 * 256 + 3 * 65536 = 197121. For
  // the stack moves, take 1 2 3 with 3 on top: Pick 2 gives 2 3 1, and a Pop then shows 3. Unpick
  // 2 gives 3 1 2, and PopN 2 leaves 3.
  struct Case {
    const char* name;
    Asm code;
    JS::Value expected;
  } cases[] = {
      {"Int8 0xFF is -1", Asm().op(JSOp::Int8).u8(0xFF), Int(-1)},
      {"Uint16", Asm().op(JSOp::Uint16).u16(65535), Int(65535)},
      {"Uint24 bytes 01 02 03", Asm().op(JSOp::Uint24).raw({1, 2, 3}), Int(197121)},
      {"Double keeps a NaN payload", Asm().dbl(nanWithPayload), JS::Value::FromRawBits(payloadNaN)},
      {"Void", Asm().op(JSOp::One).op(JSOp::Void), JS::UndefinedValue()},
      {"DupAt 0 copies the top", Asm().op(JSOp::One).op(JSOp::Int8).u8(2).op(JSOp::DupAt).u24(0),
       Int(2)},
      {"DupAt 1", Asm().op(JSOp::One).op(JSOp::Int8).u8(2).op(JSOp::DupAt).u24(1), Int(1)},
      {"Swap", Asm().op(JSOp::One).op(JSOp::Int8).u8(2).op(JSOp::Swap), Int(1)},
      {"Pick 2 brings the third value up",
       Asm().op(JSOp::One).op(JSOp::Int8).u8(2).op(JSOp::Int8).u8(3).op(JSOp::Pick).u8(2), Int(1)},
      {"Pick 2 keeps the order of the others",
       Asm()
           .op(JSOp::One)
           .op(JSOp::Int8)
           .u8(2)
           .op(JSOp::Int8)
           .u8(3)
           .op(JSOp::Pick)
           .u8(2)
           .op(JSOp::Pop),
       Int(3)},
      {"Unpick 2 sends the top down",
       Asm()
           .op(JSOp::One)
           .op(JSOp::Int8)
           .u8(2)
           .op(JSOp::Int8)
           .u8(3)
           .op(JSOp::Unpick)
           .u8(2)
           .op(JSOp::PopN)
           .u16(2),
       Int(3)},
      {"Pick 0 changes nothing", Asm().op(JSOp::One).op(JSOp::Zero).op(JSOp::Pick).u8(0), Int(0)},
      {"Dup2", Asm().op(JSOp::One).op(JSOp::Zero).op(JSOp::Dup2).op(JSOp::Pop), Int(1)},
      {"SetLocal leaves its value",
       Asm().op(JSOp::Int8).u8(7).local(JSOp::SetLocal, 0).op(JSOp::Pop).local(JSOp::GetLocal, 0),
       Int(7)},
      {"fixed slots start undefined", Asm().local(JSOp::GetLocal, 1), JS::UndefinedValue()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table's code leaves its value on the stack, and the shared Return is added here, which
    // is why the loop variable is not const.
    c.code.op(JSOp::Return);
    // Two fixed slots, because the cases use local slots 0 and 1.
    EXPECT_EQ(Bits(eval(c.code, test::Fixed(2))), Bits(c.expected));
  }
}

TEST_F(InterpreterCoreTest, OpcodesBeyondTheInstructionSetAreRefused) {
  for (unsigned op = 242; op <= 254; ++op) {
    SCOPED_TRACE(op);
    // The byte is written raw because these numbers have no JSOp name. The message carries the
    // number in decimal, so each one is checked separately.
    EXPECT_EQ(failure(Asm().u8(uint8_t(op))),
              "unimplemented JavaScript bytecode " + std::to_string(op));
  }
}

TEST_F(InterpreterCoreTest, LexicalChecksAndConstAssignmentFail) {
  // CheckLexical tests the value on top of the stack; the slot operand is there for the message.
  // With no name for the slot, the message shows a question mark.
  EXPECT_EQ(failure(Asm().op(JSOp::Uninitialized).local(JSOp::CheckLexical, 0)),
            "can't access lexical declaration '?' before initialization");
  // An initialized value passes the check and stays on the stack, so it can be returned.
  EXPECT_EQ(Bits(eval(Asm().op(JSOp::One).local(JSOp::CheckLexical, 0).op(JSOp::Return))),
            Bits(Int(1)));
}

// ---- Calls and frames ----------------------------------------------------------------------

TEST_F(InterpreterCoreTest, CallsNestInlineAndMissingArgumentsAreUndefined) {
  // g(a, b) { return a - b }   h(a, b, c) { return [c, arguments.length] }
  setGlobal(1, function(Asm().getArg(0).getArg(1).op(JSOp::Sub).op(JSOp::Return), 2));
  setGlobal(2, function(Asm().getArg(2).op(JSOp::Return), 3));
  setGlobal(3, function(Asm().op(JSOp::ArgumentsLength).op(JSOp::Return), 3));
  // The second function reads its third formal while one argument is passed, so the interpreter
  // has to supply undefined for it. The third returns the count of arguments really passed, which
  // is 1 when there are fewer than the formals and 4 when there are more.
  struct Case {
    const char* name;
    uint32_t slot;
    std::vector<int32_t> args;
    JS::Value expected;
  } cases[] = {
      {"two arguments", 1, {10, 3}, Int(7)},
      {"missing argument", 2, {1}, JS::UndefinedValue()},
      {"actual count", 3, {4}, Int(1)},
      {"extra arguments", 3, {4, 5, 6, 7}, Int(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Asm a;
    a.op(JSOp::Int8).u8(100);  // below the call: must survive it
    GetGlobal(a, c.slot).op(JSOp::Undefined);
    for (int32_t arg : c.args) a.int32(arg);
    // After the call the stack is 100, result. Swap and Pop remove the 100 and leave the result,
    // so a call that popped too many or too few values would give another answer.
    a.call(JSOp::Call, uint16_t(c.args.size())).op(JSOp::Swap).op(JSOp::Pop).op(JSOp::Return);
    EXPECT_EQ(Bits(eval(a)), Bits(c.expected));
  }
}

TEST_F(InterpreterCoreTest, RestParametersTakeTheArgumentsPastTheLastFormal) {
  // r(a, b, ...rest) { return rest } with the length and last element read back.
  setGlobal(1, function(Asm().op(JSOp::Rest).op(JSOp::Return), 3));
  // The formal count of 3 includes the rest parameter, so the array starts at argument 2. Three
  // arguments give length 1 and six give 4; with one or two it is empty, not negative.
  struct Case {
    uint16_t argc;
    int32_t length;
  } cases[] = {{1, 0}, {2, 0}, {3, 1}, {6, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argc);
    Asm a;
    GetGlobal(a, 1).op(JSOp::Undefined);
    for (uint16_t i = 0; i < c.argc; ++i) a.int32(10 + i);
    // SetLocal leaves the array on the stack, so GetProp can read its length at once. The store is
    // why the shape below asks for one fixed slot.
    a.call(JSOp::Call, c.argc).local(JSOp::SetLocal, 0).thing(JSOp::GetProp, 1);
    a.op(JSOp::Return);
    EXPECT_EQ(Bits(eval(a,
                        [] {
                          auto shape = test::Atoms({"length"});
                          shape.nfixed = 1;
                          return shape;
                        }())),
              Bits(Int(c.length)));
  }
  // The elements are the trailing arguments in order.
  Asm last;
  GetGlobal(last, 1).op(JSOp::Undefined);
  for (int32_t i = 0; i < 5; ++i) last.int32(10 + i);
  // The arguments are 10 to 14, so the rest array is 12, 13, 14 and its element 2 is 14.
  last.call(JSOp::Call, 5).op(JSOp::Int8).u8(2).op(JSOp::GetElem).op(JSOp::Return);
  EXPECT_EQ(Bits(eval(last)), Bits(Int(14)));
}

TEST_F(InterpreterCoreTest, ConstructCallsPopNewTargetAndSeeIt) {
  // f() { return new.target }: new.target is an object, so it is the result.
  JS::Value f = function(Asm().op(JSOp::NewTarget).op(JSOp::Return), 0);
  // k(a) { return 5 }: a primitive result gives the new this object.
  JS::Value k = function(Asm().op(JSOp::Int8).u8(5).op(JSOp::Return), 1);
  setGlobal(1, f);
  setGlobal(2, k);
  Asm a;
  // A marker under the construct call. The call has to remove the callee, the constructing marker,
  // two arguments and new.target; after the result is popped too, 42 is on top only if the count
  // was right.
  a.op(JSOp::Int8).u8(42);
  GetGlobal(a, 1).op(JSOp::IsConstructing).op(JSOp::One).op(JSOp::Int8).u8(2);
  GetGlobal(a, 1).call(JSOp::New, 2).op(JSOp::Pop).op(JSOp::Return);
  EXPECT_EQ(Bits(eval(a)), Bits(Int(42)));

  Asm b;
  GetGlobal(b, 1).op(JSOp::IsConstructing).op(JSOp::One).op(JSOp::Int8).u8(2);
  // The same function is pushed again after the arguments as new.target. The body returns it, and
  // since it is an object it replaces the newly made this.
  GetGlobal(b, 1).call(JSOp::New, 2).op(JSOp::Return);
  EXPECT_EQ(Bits(eval(b)), Bits(f));

  Asm c;
  GetGlobal(c, 2).op(JSOp::IsConstructing);
  // Returning the primitive 5 from a constructor must not give 5: typeof shows that an object came
  // back.
  GetGlobal(c, 2).call(JSOp::New, 0).op(JSOp::Typeof).op(JSOp::Return);
  EXPECT_EQ(test::AtomText(reinterpret_cast<JSAtom*>(eval(c).ToString())), "object");

  // Not constructing: undefined.
  Asm d;
  // An ordinary call of the same function, where new.target reads as undefined.
  GetGlobal(d, 1).op(JSOp::Undefined).call(JSOp::Call, 0).op(JSOp::Return);
  EXPECT_TRUE(eval(d).IsUndefined());
}

TEST_F(InterpreterCoreTest, DeepRecursionRunsWithoutNativeRecursion) {
  setGlobal(1, countdown());
  Asm a;
  // 40000 nested calls stay below the interpreter's frame limit tested next. They would need a
  // great deal of native stack if each call re-entered Interpret, so the test passes only because
  // calls between interpreted functions are run in the same loop.
  GetGlobal(a, 1).op(JSOp::Undefined).int32(40000).call(JSOp::Call, 1).op(JSOp::Return);
  EXPECT_EQ(Bits(eval(a)), Bits(Int(40000)));
}

TEST_F(InterpreterCoreTest, TheFrameLimitGivesACatchableTooMuchRecursion) {
  setGlobal(1, countdown());
  // A countdown of n needs n + 2 frames. Untrusted, 48998 makes 49,000 and passes, while 49999
  // makes 50,001 and fails. Trusted code gets some more room: 50500 makes 50,502 and passes, 50999
  // makes 51,001 and fails.
  struct Case {
    const char* name;
    bool trusted;
    int32_t depth;
    bool overflows;
  } cases[] = {
      {"49,000 frames", false, 48998, false},
      {"50,000 frames", false, 49999, true},
      {"trusted 50,500 frames", true, 50500, false},
      {"trusted 51,000 frames", true, 50999, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read by the fixture's inTrustedRealm hook while the script runs, so it has to be set before
    // eval. The fixture's destructor sets it back.
    sTrusted = c.trusted;
    // The entry frame and the first call take one frame each before the countdown's n frames.
    Asm a = TryCatchReturning({}, 0, [&](Asm& body) {
      GetGlobal(body, 1).op(JSOp::Undefined).int32(c.depth).call(JSOp::Call, 1).op(JSOp::Return);
    });
    JS::Value result = eval(a);
    if (c.overflows) {
      // The script succeeded in the sense that its catch block returned the error, so the result
      // is the error value and its text is read through messageOf.
      EXPECT_EQ(messageOf(result), "too much recursion");
    } else {
      EXPECT_EQ(Bits(result), Bits(Int(c.depth)));
    }
    EXPECT_FALSE(cx()->IsExceptionPending());
  }
}

TEST_F(InterpreterCoreTest, NativeCalleesGoThroughTheGenericPath) {
  std::vector<test::CallRecord> calls;
  // This callee was not made by function(), so the isInterpretedCallee hook answers false and the
  // call leaves the inline path.
  setGlobal(1, fn(Int(9), &calls));
  Asm a;
  GetGlobal(a, 1).op(JSOp::Int8).u8(3).op(JSOp::One).op(JSOp::Zero).call(JSOp::Call, 2);
  a.op(JSOp::Return);
  EXPECT_EQ(Bits(eval(a)), Bits(Int(9)));
  ASSERT_EQ(calls.size(), 1u);
  // The recorded call shows that this and the arguments arrive in order: 3 is this, then 1 and 0.
  EXPECT_EQ(Bits(calls[0].thisValue), Bits(Int(3)));
  ASSERT_EQ(calls[0].args.size(), 2u);
  EXPECT_EQ(Bits(calls[0].args[1]), Bits(Int(0)));

  // Calling a primitive fails, and the message names the value that was called.
  EXPECT_EQ(failure(Asm().op(JSOp::One).op(JSOp::Undefined).call(JSOp::Call, 0)),
            "1 is not a function");
}

TEST_F(InterpreterCoreTest, SpreadCallsPassArrayElementsAndRefuseTooManyArguments) {
  // Returns the first argument minus the third, so the result depends on position: 10 - 4 = 6. The
  // hole in between still takes up an argument place; if it were dropped, the third argument would
  // be missing.
  setGlobal(1, function(Asm().getArg(0).getArg(2).op(JSOp::Sub).op(JSOp::Return), 3));
  Asm a;
  GetGlobal(a, 1).op(JSOp::Undefined).op(JSOp::NewArray).u32(3);
  // InitElemArray pops the value and leaves the array on the stack, so the elements can be added
  // one after another and the array is then in place for SpreadCall.
  a.op(JSOp::Int8).u8(10).op(JSOp::InitElemArray).u32(0);
  a.op(JSOp::Hole).op(JSOp::InitElemArray).u32(1);
  a.op(JSOp::Int8).u8(4).op(JSOp::InitElemArray).u32(2);
  a.op(JSOp::SpreadCall).op(JSOp::Return);
  EXPECT_EQ(Bits(eval(a)), Bits(Int(6)));

  // One element more than the limit, so that the refusal is tested right at its edge.
  NativeObject* huge = heap.newArray(kMaxCallArgs + 1);
  setGlobal(2, JS::ObjectValue(huge));
  Asm b;
  GetGlobal(b, 1).op(JSOp::Undefined);
  GetGlobal(b, 2).op(JSOp::SpreadCall).op(JSOp::Return);
  EXPECT_EQ(failure(b), "too many function arguments");
}

TEST_F(InterpreterCoreTest, CallFamilyErrorsAndThisChecks) {
  NativeObject* huge = heap.newArray(kMaxCallArgs + 1);
  setGlobal(2, JS::ObjectValue(huge));
  Asm spreadNew;
  // The callee here is the number 1, which is no constructor, yet the expected error is about the
  // argument count. This fixes the order of the checks: the limit is tested first.
  spreadNew.op(JSOp::One).op(JSOp::IsConstructing);
  GetGlobal(spreadNew, 2).op(JSOp::One).op(JSOp::SpreadNew);
  // For CallIter the callee is undefined and the this value is 5. The message must name 5, the
  // value being iterated, and not the missing method.
  struct Case {
    const char* name;
    Asm code;
    std::string error;
  } cases[] = {
      {"CallIter of a non-object names the iterated value",
       Asm().op(JSOp::Undefined).op(JSOp::Int8).u8(5).call(JSOp::CallIter, 0), "5 is not iterable"},
      {"construct of a primitive",
       Asm().op(JSOp::Int8).u8(5).op(JSOp::IsConstructing).op(JSOp::Int8).u8(5).call(JSOp::New, 0),
       "5 is not a constructor"},
      {"spread construct past the limit", spreadNew, "too many constructor arguments"},
      {"this before super()", Asm().op(JSOp::Uninitialized).op(JSOp::CheckThis),
       "must call super constructor before using 'this' in derived class constructor"},
      {"super() twice", Asm().op(JSOp::One).op(JSOp::CheckThisReinit),
       "super() called twice in derived class constructor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.code), c.error);
  }
  // The passing side of both checks: an uninitialized this is fine for CheckThisReinit, and an
  // initialized one is fine for CheckThis. Both leave the value on the stack, hence the Pop
  // between them.
  EXPECT_EQ(Bits(eval(Asm()
                          .op(JSOp::Uninitialized)
                          .op(JSOp::CheckThisReinit)
                          .op(JSOp::Pop)
                          .op(JSOp::One)
                          .op(JSOp::CheckThis)
                          .op(JSOp::Return))),
            Bits(Int(1)));
}

TEST_F(InterpreterCoreTest, EvalCallsAreDirectOnlyForTheRealmsEval) {
  std::vector<test::CallRecord> calls;
  JS::Value realmEval = fn(Int(1), &calls);
  JS::Value other = fn(Int(2));
  static JSObject* sRealmEval;
  // Assigned apart from the declaration because a static's initializer runs once per process,
  // while the function object is new each time the test runs.
  sRealmEval = realmEval.ToObjectOrNull();
  InterpreterHooks hooks = GetInterpreterHooks();
  // Starts from the fixture's table, so interpreted callees are still recognised, and replaces the
  // two eval hooks.
  hooks.isRealmEvalFunction = [](JSContext*, JSObject* aCallee) { return aCallee == sRealmEval; };
  hooks.directEval = [](JSContext*, InterpreterFrame*, const uint8_t*, const JS::Value& aSource,
                        JS::Value* aResult) {
    *aResult = aSource.IsUndefined() ? JS::Int32Value(-1) : JS::Int32Value(aSource.ToInt32() * 10);
    return true;
  };
  halvane::AutoSeamOverride<InterpreterHooks> guard(InterpreterSeam(), hooks);
  setGlobal(1, realmEval);
  setGlobal(2, other);
  struct Case {
    const char* name;
    uint32_t slot;
    JSOp op;
    bool spread;
    JS::Value expected;
  } cases[] = {
      {"direct eval", 1, JSOp::Eval, false, Int(40)},
      {"strict direct eval", 1, JSOp::StrictEval, false, Int(40)},
      {"spread direct eval of nothing", 1, JSOp::SpreadEval, true, Int(-1)},
      {"another callee is a call", 2, JSOp::Eval, false, Int(2)},
      {"the realm's eval through Call is a call", 1, JSOp::Call, false, Int(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Asm a;
    GetGlobal(a, c.slot).op(JSOp::Undefined);
    if (c.spread) {
      // An empty array spreads to no arguments, so direct eval receives undefined as its source
      // and answers -1.
      a.op(JSOp::NewArray).u32(0).op(c.op);
    } else {
      a.op(JSOp::Int8).u8(4).call(c.op, 1);
    }
    a.op(JSOp::Return);
    EXPECT_EQ(Bits(eval(a)), Bits(c.expected));
  }
  // Of the cases with the realm's eval, the last one uses JSOp::Call and so reaches the function
  // itself. The direct ones are answered by the hook and leave no record.
  EXPECT_EQ(calls.size(), 1u);
}

// A native that runs a full mark in the middle of a script and records which of the objects
// that only the interpreter's frames hold were marked.
test::ObjectTestHeap* sMarkingHeap = nullptr;
// Input and output of MarkDuringCall, kept outside the test because the native has a fixed
// signature. sMarked gets one entry per watched object, in the same order.
std::vector<JSObject*> sWatched;
std::vector<bool> sMarked;
bool MarkDuringCall(JSContext*, JSObject*, const JS::Value&, const JS::Value*, uint32_t,
                    JS::Value* aResult) {
  // The marks are read between markAll and finishCollection, while they describe this collection.
  sMarkingHeap->markAll();
  for (JSObject* object : sWatched) sMarked.push_back(gc::IsMarkedBlack(object));
  sMarkingHeap->finishCollection();
  *aResult = JS::UndefinedValue();
  return true;
}
const JSClassOps kMarkingOps = {nullptr, nullptr, MarkDuringCall, nullptr, nullptr, nullptr};
const JSClass kMarkingClass = {"Function", 0, &kMarkingOps};

TEST_F(InterpreterCoreTest, TheCollectorSeesEveryFramesValues) {
  sMarkingHeap = &heap;
  // Both lists are filled by appending or outlive a test run, so they start empty here.
  sWatched.clear();
  sMarked.clear();
  NativeObject* marker =
      NativeObject::Create(cx(), &kMarkingClass, nullptr, gc::AllocKind::Object2);
  ASSERT_TRUE(marker);
  NativeObject* onStack = heap.newPlain();
  NativeObject* asArgument = heap.newPlain();
  NativeObject* dropped = heap.newPlain();
  // The expected marks below follow this order: held on the operand stack, held as an argument,
  // and held by nothing but this C++ variable.
  sWatched = {onStack, asArgument, dropped};
  // The callee, holding its argument, calls the marking native.
  Asm callee;
  GetGlobal(callee, 1).op(JSOp::Undefined).call(JSOp::Call, 0).op(JSOp::Return);
  setGlobal(0, JS::ObjectValue(asArgument));
  setGlobal(1, JS::ObjectValue(marker));
  setGlobal(2, function(callee, 1));
  setGlobal(3, JS::ObjectValue(onStack));
  // The caller moves the objects from the global's slots onto its stack and into the call.
  auto clear = [](Asm& a, uint32_t aSlot) {
    // SetAliasedVar leaves its value on the stack, so the Pop is needed to keep the caller's stack
    // as it was before the helper.
    a.op(JSOp::Undefined).op(JSOp::SetAliasedVar).u16(0).u24(aSlot).op(JSOp::Pop);
  };
  Asm caller;
  // Reads onStack and then clears its slot, which leaves the operand stack as its sole holder. The
  // argument gets the same treatment after it is pushed. If a slot kept its object, the object
  // would be marked through the global and the test would prove nothing about frames.
  GetGlobal(caller, 3);
  clear(caller, 3);
  GetGlobal(caller, 2).op(JSOp::Undefined);
  GetGlobal(caller, 0);
  clear(caller, 0);
  caller.call(JSOp::Call, 1).op(JSOp::Pop).op(JSOp::Pop).op(JSOp::Undefined).op(JSOp::Return);
  EXPECT_TRUE(eval(caller).IsUndefined());
  // The third entry matters as much as the others: it shows that an unreachable object stays
  // unmarked, so the first two marks really come from the frames.
  EXPECT_EQ(sMarked, (std::vector<bool>{true, true, false}));
  // The heap belongs to the fixture and goes away with it, so the pointer is not left behind.
  sMarkingHeap = nullptr;
}

// ---- Unwinding -----------------------------------------------------------------------------

TEST_F(InterpreterCoreTest, ExceptionsResumeAtTheCatchWithTheNotesDepth) {
  // [2, 5] try { 3, 4, throw 9 } catch (e) { return e + 5 }
  Asm a;
  // At the throw the stack is 2 5 3 4. The note's depth of 2 cuts it to 2 5, Exception pushes 9,
  // and Add gives 5 + 9 = 14. If 3 and 4 had been left, the result would be 4 + 9 = 13.
  a.op(JSOp::Int8).u8(2).op(JSOp::Int8).u8(5).op(JSOp::Try).label("try");
  a.op(JSOp::Int8).u8(3).op(JSOp::Int8).u8(4).op(JSOp::Int8).u8(9).op(JSOp::Throw);
  a.label("catch").op(JSOp::Exception).op(JSOp::Add).op(JSOp::Return);
  a.tryNote(TryNoteKind::Catch, 2, "try", "catch");
  EXPECT_EQ(Bits(eval(a)), Bits(Int(14)));
  // Taking the exception into the catch block also clears it from the context.
  EXPECT_FALSE(cx()->IsExceptionPending());
}

TEST_F(InterpreterCoreTest, FinallyBlocksReceiveTheExceptionItsStackAndTrue) {
  // On entry through a throw, the finally block finds three values, from bottom to top: the
  // exception, its stack and true. Each case pops down to one of them and returns it. The stack is
  // null, as Throw supplies none.
  struct Case {
    const char* name;
    unsigned pops;
    JS::Value expected;
  } cases[] = {
      {"true on top", 0, JS::BooleanValue(true)},
      {"no stack", 1, JS::NullValue()},
      {"the exception", 2, Int(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Asm a;
    a.op(JSOp::Try).label("try").op(JSOp::Int8).u8(7).op(JSOp::Throw);
    a.label("finally").op(JSOp::Finally);
    for (unsigned i = 0; i < c.pops; ++i) a.op(JSOp::Pop);
    a.op(JSOp::Return);
    a.tryNote(TryNoteKind::Finally, 0, "try", "finally");
    EXPECT_EQ(Bits(eval(a)), Bits(c.expected));
  }
}

TEST_F(InterpreterCoreTest, ThrowWithStackKeepsOnlySavedFrameStacks) {
  static const JSClass kSavedFrameClass = {"SavedFrame", 0, nullptr};
  NativeObject* saved =
      NativeObject::Create(cx(), &kSavedFrameClass, nullptr, gc::AllocKind::Object2);
  ASSERT_TRUE(saved);
  NativeObject* plain = heap.newPlain();
  // Both objects are passed as the stack of the same throw; they differ in class. The one of class
  // SavedFrame comes back unchanged, the plain one is replaced by null.
  for (NativeObject* stack : {saved, plain}) {
    setGlobal(1, JS::ObjectValue(stack));
    Asm a;
    a.op(JSOp::Try).label("try").op(JSOp::One);
    GetGlobal(a, 1).op(JSOp::ThrowWithStack);
    // ExceptionAndStack pushes the exception and then the stack, so Return gives the stack.
    a.label("catch").op(JSOp::ExceptionAndStack).op(JSOp::Return);
    a.tryNote(TryNoteKind::Catch, 0, "try", "catch");
    EXPECT_EQ(Bits(eval(a)), Bits(stack == saved ? JS::ObjectValue(saved) : JS::NullValue()));
  }
}

TEST_F(InterpreterCoreTest, ExceptionsUnwindThroughInlineFramesToTheCallersCatch) {
  // thrower(x) { 1; 2; throw x }
  setGlobal(1, function(Asm().op(JSOp::One).op(JSOp::One).getArg(0).op(JSOp::Throw), 1));
  // The prefix pushes 50, hence the depth of 1. The thrower has two more values on its own stack,
  // which go with its frame and must not reach the caller. The caller's catch returns the thrown
  // 8.
  Asm a = TryCatchReturning({uint8_t(JSOp::Int8), 50}, 1, [&](Asm& body) {
    GetGlobal(body, 1).op(JSOp::Undefined).op(JSOp::Int8).u8(8).call(JSOp::Call, 1);
  });
  EXPECT_EQ(Bits(eval(a)), Bits(Int(8)));

  // Without a handler the script fails with the exception pending.
  JS::Value result;
  // The same call without a try note: the exception leaves the last frame, Interpret returns
  // false, and 8 stays pending for the caller to read.
  Asm b;
  GetGlobal(b, 1).op(JSOp::Undefined).op(JSOp::Int8).u8(8).call(JSOp::Call, 1).op(JSOp::Return);
  EXPECT_FALSE(run(b, &result));
  ASSERT_TRUE(cx()->IsExceptionPending());
  EXPECT_EQ(Bits(cx()->UnwrappedException()), Bits(Int(8)));
  // Clears the exception that the test asked for, so none is pending when the fixture is torn
  // down.
  cx()->ClearExceptionIfThrowing();
}

TEST_F(InterpreterCoreTest, UnwindingPopsTheEnvironmentsOfTheScopesItLeaves) {
  static const JSClass kLexicalClass = {"LexicalEnvironment", kClassIsEnvironment, nullptr};
  NativeObject* inner = NativeObject::Create(cx(), &kLexicalClass, nullptr, gc::AllocKind::Object4);
  ASSERT_TRUE(inner);
  // Slot 0 links the environment to the one that encloses it, here the global. Slot 1 has a
  // different value in each, 11 inside and 77 outside, so a read of slot 1 tells which environment
  // is current.
  inner->initSlot(0, JS::ObjectValue(global));
  inner->initSlot(1, Int(11));
  setGlobal(1, Int(77));
  // try { { <lexical scope, env "inner"> throw 1 } } catch { return <slot 1 of the env> }
  Asm a;
  // The scope ends right before the catch block. On the way there the unwinder has to leave the
  // scope and step from inner to the global, or the read below would give 11.
  a.op(JSOp::Try).label("try").label("scope").op(JSOp::One).op(JSOp::Throw).label("scopeEnd");
  a.label("catch").op(JSOp::Exception).op(JSOp::Pop);
  GetGlobal(a, 1).op(JSOp::Return);
  a.tryNote(TryNoteKind::Catch, 0, "try", "catch").lexicalScope("scope", "scopeEnd");
  JS::Value result;
  ASSERT_TRUE(run(a, &result, {}, inner));
  EXPECT_EQ(Bits(result), Bits(Int(77)));
  // Without leaving the scope the inner environment stays.
  Asm b;
  // The counterpart: the read happens inside the scope with no throw, so inner stays current and
  // slot 1 gives 11.
  b.label("scope").op(JSOp::Nop);
  GetGlobal(b, 1).op(JSOp::Return).label("scopeEnd");
  b.lexicalScope("scope", "scopeEnd");
  ASSERT_TRUE(run(b, &result, {}, inner));
  EXPECT_EQ(Bits(result), Bits(Int(11)));
}

TEST_F(InterpreterCoreTest, TryNoteSelectionFollowsCoverageDepthAndIteratorCloseRegions) {
  // A note applies if it covers the pc and its depth is not above the current stack depth: with
  // depth 2, a note of depth 3 is left out. An iterator-close note hides the for-of note it
  // belongs to, and such pairs nest: two closes skip two for-of notes, and the walk goes on with
  // the Finally.
  struct Case {
    const char* name;
    std::vector<TryNoteKind> kinds;
    std::vector<uint32_t> depths;
    uint32_t stackDepth;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"all covering notes in order",
       {TryNoteKind::ForOf, TryNoteKind::Catch},
       {1, 0},
       2,
       {uint8_t(TryNoteKind::ForOf), uint8_t(TryNoteKind::Catch)}},
      {"deeper notes do not apply",
       {TryNoteKind::Loop, TryNoteKind::Catch},
       {3, 0},
       2,
       {uint8_t(TryNoteKind::Catch)}},
      {"an iterator-close region skips its for-of note",
       {TryNoteKind::ForOfIterClose, TryNoteKind::ForOf, TryNoteKind::Catch},
       {0, 1, 0},
       2,
       {uint8_t(TryNoteKind::Catch)}},
      {"nested iterator-close regions",
       {TryNoteKind::ForOfIterClose, TryNoteKind::ForOfIterClose, TryNoteKind::ForOf,
        TryNoteKind::ForOf, TryNoteKind::Finally},
       {0, 0, 1, 1, 0},
       2,
       {uint8_t(TryNoteKind::Finally)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Asm a;
    // Nop is one byte long, so "start" is 0, "pc" is 1 and "end" is 3. The iterator below is given
    // code() + 1, which is the "pc" label.
    a.label("start").op(JSOp::Nop).label("pc").op(JSOp::Nop).op(JSOp::Nop).label("end");
    a.label("outside").op(JSOp::Return);
    for (size_t i = 0; i < c.kinds.size(); ++i) a.tryNote(c.kinds[i], c.depths[i], "start", "end");
    a.tryNote(TryNoteKind::Catch, 0, "outside", "outside");  // empty: covers nothing
    JSScript* s = script(a);
    std::vector<uint8_t> seen;
    // Collects the notes the iterator stops at, in order, so both a wrong choice and a wrong order
    // are seen.
    for (TryNoteIter it(s, s->code() + 1, c.stackDepth); !it.done(); ++it) seen.push_back(it->kind);
    EXPECT_EQ(seen, c.expected);
  }
}

TEST_F(InterpreterCoreTest, CorruptBytecodeStopsTheProcess) {
  // In this style the child process starts the test binary afresh and does not just fork, which
  // makes the death tests dependable when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Asm a;
  a.op(JSOp::Try).label("try").op(JSOp::One).op(JSOp::Throw).label("end").op(JSOp::Return);
  // The kind is not one the unwinder handles, and the note covers the Throw, so the unwinder meets
  // it while looking for a handler.
  a.tryNote(TryNoteKind(7), 0, "try", "end");
  EXPECT_DEATH((void)eval(a), "Invalid try note");
  // The script has one GC thing, its body scope, so index 9 is out of range and the bounds
  // assertion stops the process.
  EXPECT_DEATH((void)eval(Asm().thing(JSOp::String, 9).op(JSOp::Return)),
               "idx < storage_.size\\(\\)");
  EXPECT_DEATH((void)eval(Asm().op(JSOp::Symbol).u8(200).op(JSOp::Return)),
               "code < kWellKnownSymbolCount");
  // CheckLexical accepts ordinary values and reports the uninitialized marker as an error. A hole
  // is a different marker, which the assertion on the marker's reason refuses.
  EXPECT_DEATH((void)eval(Asm()
                              .op(JSOp::Int8)
                              .u8(1)
                              .op(JSOp::Int8)
                              .u8(2)
                              .op(JSOp::Uninitialized)
                              .op(JSOp::Pop)
                              .raw({uint8_t(JSOp::Hole)})
                              .local(JSOp::CheckLexical, 0)
                              .op(JSOp::Return)),
               "whyMagic\\(\\) == why");
}

TEST_F(InterpreterCoreTest, ClosingIteratorsChecksTheReturnMethodsResult) {
  // The completion operand is 0 for a normal end, 1 for a return and 2 for a throw. With a throw
  // under way, the bad result of the return method is ignored, so that it does not replace the
  // original exception.
  struct Case {
    const char* name;
    JS::Value returnResult;
    uint8_t completion;
    std::string error;
  } cases[] = {
      {"normal close with an object", JS::ObjectValue(objectProto()), 0, ""},
      {"normal close with a primitive", Int(5), 0, "iterator.return() returned a non-object value"},
      {"return close with a primitive", Int(5), 1, "iterator.return() returned a non-object value"},
      {"throw close ignores the primitive", Int(5), 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeObject* iterator = heap.newPlain();
    std::vector<test::CallRecord> calls;
    heap.put(iterator, "return", fn(c.returnResult, &calls));
    setGlobal(1, JS::ObjectValue(iterator));
    Asm a;
    // CloseIter takes the iterator off the stack. The 1 returned afterwards shows that the script
    // went on.
    GetGlobal(a, 1).op(JSOp::CloseIter).u8(c.completion).op(JSOp::One).op(JSOp::Return);
    if (c.error.empty()) {
      EXPECT_EQ(Bits(eval(a)), Bits(Int(1)));
    } else {
      EXPECT_EQ(failure(a), c.error);
    }
    // The return method runs once with the iterator as this in each case, even where its result is
    // ignored.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Bits(calls[0].thisValue), Bits(JS::ObjectValue(iterator)));
  }
}

TEST_F(InterpreterCoreTest, UnwindingClosesADestructuredIteratorThatIsNotDone) {
  for (bool done : {false, true}) {
    SCOPED_TRACE(done ? "done" : "not done");
    NativeObject* iterator = heap.newPlain();
    std::vector<test::CallRecord> calls;
    heap.put(iterator, "return", fn(JS::ObjectValue(objectProto()), &calls));
    setGlobal(1, JS::ObjectValue(iterator));
    // [iterator, done] try-destructuring { throw 3 } with a catch around it all.
    Asm a;
    a.op(JSOp::Try).label("outer");
    // The iterator and its done flag lie on the stack below the covered region, and the
    // Destructuring note's depth of 2 counts both. The unwinder reads the flag to decide whether
    // the iterator still has to be closed.
    GetGlobal(a, 1).op(done ? JSOp::True : JSOp::False).op(JSOp::TryDestructuring).label("d");
    a.op(JSOp::Int8).u8(3).op(JSOp::Throw).label("dend");
    a.label("catch").op(JSOp::Exception).op(JSOp::Return);
    // The inner note is added first, so the iterator is dealt with before the outer catch takes
    // over.
    a.tryNote(TryNoteKind::Destructuring, 2, "d", "dend");
    a.tryNote(TryNoteKind::Catch, 0, "outer", "catch");
    // Closing the iterator on the way must not lose the exception: the catch still receives 3.
    EXPECT_EQ(Bits(eval(a)), Bits(Int(3)));
    EXPECT_EQ(calls.size(), done ? 0u : 1u);
  }
}

TEST_F(InterpreterCoreTest, PrivateNamesAndBrandChecks) {
  // o = {}; #x is defined on o with InitHiddenElem; the checks run against o and a stranger.
  struct Case {
    const char* name;
    bool onOwner;
    uint8_t condition;
    uint8_t kind;
    std::string result;
  } cases[] = {
      {"present, throw if present", true, 0, 3,
       "Initializing an object twice is an error with private fields"},
      {"present, throw if absent", true, 1, 5, "true"},
      {"absent, throw if absent", false, 1, 5,
       "can't access private field or method: object is not the right class"},
      {"absent, brand check", false, 2, 0, "false"},
      {"present, brand check", true, 2, 0, "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Asm a;
    // The private name goes into local 0, because it is needed twice: to define the field and to
    // check for it. The owner goes into local 1.
    a.thing(JSOp::NewPrivateName, 1).local(JSOp::SetLocal, 0).op(JSOp::Pop);
    a.op(JSOp::NewInit).u8(0).local(JSOp::GetLocal, 0).op(JSOp::Int8).u8(7);
    a.op(JSOp::InitHiddenElem).local(JSOp::SetLocal, 1).op(JSOp::Pop);
    if (c.onOwner) {
      a.local(JSOp::GetLocal, 1);
    } else {
      // A new object without the field plays the stranger.
      a.op(JSOp::NewInit).u8(0);
    }
    // The check pushes its answer above the object and the name, so Return gives the boolean.
    a.local(JSOp::GetLocal, 0).op(JSOp::CheckPrivateField).u8(c.condition).u8(c.kind);
    a.op(JSOp::Return);
    test::ScriptShape shape = test::Atoms({"#x"});
    shape.nfixed = 2;
    JS::Value result;
    // Rows that throw and rows that answer share one expected text: an answer is turned into
    // "true" or "false", a failure into its message.
    if (run(a, &result, shape)) {
      EXPECT_EQ(result.ToBoolean() ? "true" : "false", c.result);
    } else {
      EXPECT_EQ(test::TakeMessage(cx()), c.result);
    }
  }
  // A private name is a fresh symbol each time: o[#x] reads back through the same one only.
  Asm read;
  read.thing(JSOp::NewPrivateName, 1).local(JSOp::SetLocal, 0).op(JSOp::Pop);
  read.op(JSOp::NewInit).u8(0).local(JSOp::GetLocal, 0).op(JSOp::Int8).u8(7);
  // InitHiddenElem leaves the object on the stack, so pushing the same name from local 0 is enough
  // to read the 7 back.
  read.op(JSOp::InitHiddenElem).local(JSOp::GetLocal, 0).op(JSOp::GetElem).op(JSOp::Return);
  test::ScriptShape shape = test::Atoms({"#x"});
  shape.nfixed = 1;
  EXPECT_EQ(Bits(eval(read, shape)), Bits(Int(7)));
  // The object operand is the number 1, so the check fails on its type before it looks for a
  // field, even with the condition that otherwise does not throw.
  EXPECT_EQ(failure(Asm().op(JSOp::One).op(JSOp::Zero).op(JSOp::CheckPrivateField).u8(2).u8(0)),
            "right-hand side of 'in' should be an object, got number");
  EXPECT_EQ(failure(Asm().op(JSOp::ThrowMsg).u8(1)), "iterator does not have a 'throw' method");
}

// ---- Arithmetic, comparison and conversion -------------------------------------------------

TEST_F(InterpreterCoreTest, BinaryArithmeticNormalisesAndHandlesCorners) {
  // Expected values fix the type too. 1.5 + 1.5 comes back as int32 3, while INT32_MAX + 1 has to
  // become a double. 0 * -1 and -5 % 5 are -0.0, which int32 cannot hold. Shift counts use their
  // low five bits: 1 << 33 is 1 << 1 = 2. BitOr first reduces 4294967297 modulo 2^32 to 1. In
  // JavaScript, 1 to the power of Infinity is NaN, unlike C's pow.
  struct Case {
    JSOp op;
    JS::Value lhs, rhs, expected;
  } cases[] = {
      {JSOp::Add, Int(INT32_MAX), Int(1), Dbl(2147483648.0)},
      {JSOp::Add, Dbl(-0.0), Int(0), Int(0)},
      {JSOp::Add, Dbl(1.5), Dbl(1.5), Int(3)},
      {JSOp::Sub, Int(INT32_MIN), Int(1), Dbl(-2147483649.0)},
      {JSOp::Mul, Int(0), Int(-1), Dbl(-0.0)},
      {JSOp::Mul, Int(65536), Int(65536), Dbl(4294967296.0)},
      {JSOp::Div, Int(1), Int(0), Dbl(INFINITY)},
      {JSOp::Div, Int(-1), Int(0), Dbl(-INFINITY)},
      {JSOp::Div, Int(0), Int(0), JS::Value::FromRawBits(kCanonicalNaN)},
      {JSOp::Div, Int(6), Int(3), Int(2)},
      {JSOp::Div, Int(1), Dbl(-0.0), Dbl(-INFINITY)},
      {JSOp::Mod, Int(7), Int(3), Int(1)},
      {JSOp::Mod, Int(-7), Int(3), Int(-1)},
      {JSOp::Mod, Int(5), Int(0), JS::Value::FromRawBits(kCanonicalNaN)},
      {JSOp::Mod, Dbl(-0.0), Int(5), Dbl(-0.0)},
      {JSOp::Mod, Int(-5), Int(5), Dbl(-0.0)},
      {JSOp::Mod, Dbl(5.5), Int(2), Dbl(1.5)},
      {JSOp::Pow, Int(2), Int(10), Int(1024)},
      {JSOp::Pow, Int(1), Dbl(INFINITY), JS::Value::FromRawBits(kCanonicalNaN)},
      {JSOp::Pow, Dbl(NAN), Int(0), Int(1)},
      {JSOp::Pow, Int(2), Int(-1), Dbl(0.5)},
      {JSOp::BitOr, Dbl(4294967297.0), Int(0), Int(1)},
      {JSOp::BitAnd, Int(-1), Int(0xFF), Int(255)},
      {JSOp::BitXor, Int(5), Int(3), Int(6)},
      {JSOp::Lsh, Int(1), Int(31), Int(INT32_MIN)},
      {JSOp::Lsh, Int(1), Int(33), Int(2)},
      {JSOp::Rsh, Int(-8), Int(1), Int(-4)},
      {JSOp::Ursh, Int(-1), Int(0), Dbl(4294967295.0)},
      {JSOp::Ursh, Int(-8), Int(28), Int(15)},
      {JSOp::Add, JS::BooleanValue(true), JS::NullValue(), Int(1)},
      {JSOp::Sub, JS::UndefinedValue(), Int(1), JS::Value::FromRawBits(kCanonicalNaN)},
  };
  for (const Case& c : cases) {
    // Names the instruction and both operands by their bits, since the rows have no name of their
    // own.
    SCOPED_TRACE(std::string(CodeName(c.op)) + " " + Bits(c.lhs) + " " + Bits(c.rhs));
    Asm a;
    Push(a, c.lhs);
    Push(a, c.rhs);
    a.op(c.op).op(JSOp::Return);
    EXPECT_EQ(Bits(eval(a)), Bits(c.expected));
  }
}

TEST_F(InterpreterCoreTest, UnaryArithmeticKeepsNegativeZeroAndOverflowsToDouble) {
  // Zero negates to -0.0, which needs a double, while negating -0.0 gives int32 0. Pos does not
  // lose the sign of -0.0. For BitNot, 2147483648.0 first wraps to INT32_MIN, whose complement is
  // INT32_MAX. Inc and Dec move on to a double at the two ends of the int32 range.
  struct Case {
    JSOp op;
    JS::Value operand, expected;
  } cases[] = {
      {JSOp::Neg, Int(0), Dbl(-0.0)},
      {JSOp::Neg, Int(INT32_MIN), Dbl(2147483648.0)},
      {JSOp::Neg, Int(5), Int(-5)},
      {JSOp::Neg, Dbl(-0.0), Int(0)},
      {JSOp::Inc, Int(INT32_MAX), Dbl(2147483648.0)},
      {JSOp::Inc, Int(-1), Int(0)},
      {JSOp::Dec, Int(INT32_MIN), Dbl(-2147483649.0)},
      {JSOp::Dec, Dbl(0.5), Dbl(-0.5)},
      {JSOp::Pos, JS::BooleanValue(true), Int(1)},
      {JSOp::Pos, JS::UndefinedValue(), JS::Value::FromRawBits(kCanonicalNaN)},
      {JSOp::Pos, Dbl(-0.0), Dbl(-0.0)},
      {JSOp::BitNot, Int(0), Int(-1)},
      {JSOp::BitNot, Dbl(2147483648.0), Int(INT32_MAX)},
      {JSOp::Not, Dbl(NAN), JS::BooleanValue(true)},
      {JSOp::Not, Dbl(-0.0), JS::BooleanValue(true)},
      {JSOp::Not, Int(3), JS::BooleanValue(false)},
      {JSOp::Not, JS::NullValue(), JS::BooleanValue(true)},
      {JSOp::ToNumeric, JS::NullValue(), Int(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(CodeName(c.op)) + " " + Bits(c.operand));
    Asm a;
    Push(a, c.operand);
    a.op(c.op).op(JSOp::Return);
    EXPECT_EQ(Bits(eval(a)), Bits(c.expected));
  }
}

TEST_F(InterpreterCoreTest, ComparisonsFalseOnNaNAndFusedJumpsPopBothOperands) {
  // With NaN all four comparisons are false, so Ge cannot be computed as the opposite of Lt. Null
  // converts to 0, which makes null < 1 true.
  struct Case {
    JSOp op;
    JS::Value lhs, rhs;
    bool expected;
  } cases[] = {
      {JSOp::Lt, Dbl(NAN), Int(1), false},       {JSOp::Gt, Dbl(NAN), Int(1), false},
      {JSOp::Le, Dbl(NAN), Int(1), false},       {JSOp::Ge, Dbl(NAN), Int(1), false},
      {JSOp::Lt, Int(1), Int(2), true},          {JSOp::Ge, Int(2), Int(2), true},
      {JSOp::Le, Dbl(-0.0), Int(0), true},       {JSOp::Gt, Dbl(2.5), Int(2), true},
      {JSOp::Lt, JS::NullValue(), Int(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(CodeName(c.op)) + " " + Bits(c.lhs) + " " + Bits(c.rhs));
    Asm plain;
    Push(plain, c.lhs);
    Push(plain, c.rhs);
    plain.op(c.op).op(JSOp::Return);
    EXPECT_EQ(Bits(eval(plain)), Bits(JS::BooleanValue(c.expected)));

    // 77 below the comparison shows that both operands left the stack.
    for (JSOp jump : {JSOp::JumpIfFalse, JSOp::JumpIfTrue}) {
      Asm fused;
      fused.op(JSOp::Int8).u8(77);
      Push(fused, c.lhs);
      Push(fused, c.rhs);
      fused.op(c.op).jump(jump, "taken").op(JSOp::False).op(JSOp::Return);
      fused.label("taken").op(JSOp::True).op(JSOp::Return);
      // The jump is taken when the comparison's result agrees with the jump's sense: for a false
      // result, JumpIfFalse is taken and JumpIfTrue is not.
      bool taken = c.expected == (jump == JSOp::JumpIfTrue);
      EXPECT_EQ(Bits(eval(fused)), Bits(JS::BooleanValue(taken)));
      Asm depth;
      depth.op(JSOp::Int8).u8(77);
      Push(depth, c.lhs);
      Push(depth, c.rhs);
      // Both paths return whatever is on top. That is 77 only if the compare and the jump together
      // removed the two operands and the boolean, whether or not the jump was taken.
      depth.op(c.op).jump(jump, "taken").op(JSOp::Return).label("taken").op(JSOp::Return);
      EXPECT_EQ(Bits(eval(depth)), Bits(Int(77)));
    }
  }
}

TEST_F(InterpreterCoreTest, EqualityAcrossTypes) {
  // Loose and strict results are listed apart. The string and the number 1 are loosely equal only,
  // null equals undefined but not 0, and int32 1 equals double 1.0 even strictly. NaN is unequal
  // to itself in both forms.
  struct Case {
    const char* name;
    Asm lhs, rhs;
    bool loose, strict;
  } cases[] = {
      {"1 and true", Asm().op(JSOp::One), Asm().op(JSOp::True), true, false},
      {"null and undefined", Asm().op(JSOp::Null), Asm().op(JSOp::Undefined), true, false},
      {"'1' and 1", Asm().thing(JSOp::String, 1), Asm().op(JSOp::One), true, false},
      {"1 and 1.0", Asm().op(JSOp::One), Asm().dbl(1.0), true, true},
      {"NaN and NaN", Asm().dbl(NAN), Asm().dbl(NAN), false, false},
      {"-0 and 0", Asm().dbl(-0.0), Asm().op(JSOp::Zero), true, true},
      {"null and 0", Asm().op(JSOp::Null), Asm().op(JSOp::Zero), false, false},
      {"'1' and '1'", Asm().thing(JSOp::String, 1), Asm().thing(JSOp::String, 1), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (JSOp op : {JSOp::Eq, JSOp::Ne, JSOp::StrictEq, JSOp::StrictNe}) {
      Asm a;
      // raw() copies bytes alone. That works for these fragments because they have no labels, try
      // notes or resume points that would be left behind.
      a.raw(c.lhs.code()).raw(c.rhs.code()).op(op).op(JSOp::Return);
      bool expected = (op == JSOp::Eq || op == JSOp::Ne) ? c.loose : c.strict;
      // The negated instructions must give the exact opposite, also for NaN, where Ne and StrictNe
      // are true.
      if (op == JSOp::Ne || op == JSOp::StrictNe) expected = !expected;
      EXPECT_EQ(Bits(eval(a, test::Atoms({"1"}))), Bits(JS::BooleanValue(expected)))
          << CodeName(op);
    }
  }
}

TEST_F(InterpreterCoreTest, TypeofNamesEveryKindOfValue) {
  setGlobal(1, function(Asm().op(JSOp::RetRval), 0));
  setGlobal(2, fn(Int(0)));
  // The code is the number that TypeofEq uses for the type. Null shares 1 with plain objects, and
  // both kinds of function share 2.
  struct Case {
    const char* name;
    Asm value;
    const char* type;
    uint8_t code;
  } cases[] = {
      {"undefined", Asm().op(JSOp::Undefined), "undefined", 0},
      {"null", Asm().op(JSOp::Null), "object", 1},
      {"string", Asm().thing(JSOp::String, 1), "string", 3},
      {"int32", Asm().op(JSOp::One), "number", 4},
      {"double", Asm().dbl(0.5), "number", 4},
      {"boolean", Asm().op(JSOp::False), "boolean", 5},
      {"symbol", Asm().op(JSOp::Symbol).u8(1), "symbol", 6},
      {"plain object", Asm().op(JSOp::NewInit).u8(0), "object", 1},
      {"interpreted function", Global(1), "function", 2},
      {"native function", Global(2), "function", 2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Asm a;
    a.raw(c.value.code()).op(JSOp::Typeof).op(JSOp::Return);
    EXPECT_EQ(test::AtomText(reinterpret_cast<JSAtom*>(eval(a, test::Atoms({"s"})).ToString())),
              c.type);
    // Tries the eight low values against each kind of value, so that wrong matches are found as
    // well as missing ones. The top bit of the operand turns the answer round: for a number, 4
    // gives true, 0x84 false and 0x83 true.
    for (uint8_t t = 0; t < 8; ++t) {
      for (uint8_t negate : {uint8_t(0), uint8_t(0x80)}) {
        Asm eq;
        eq.raw(c.value.code()).op(JSOp::TypeofEq).u8(t | negate).op(JSOp::Return);
        bool expected = (t == c.code) != bool(negate);
        EXPECT_EQ(Bits(eval(eq, test::Atoms({"s"}))), Bits(JS::BooleanValue(expected)))
            << int(t | negate);
      }
    }
  }
}

TEST_F(InterpreterCoreTest, InAndInstanceofWithTheirErrorsAndHasInstance) {
  NativeObject* object = heap.newPlain();
  heap.put(object, "p", Int(1));
  setGlobal(1, JS::ObjectValue(object));
  Asm present;
  // The key is pushed first and the object goes on top.
  present.thing(JSOp::String, 1);
  GetGlobal(present, 1).op(JSOp::In).op(JSOp::Return);
  EXPECT_EQ(Bits(eval(present, test::Atoms({"p"}))), Bits(JS::BooleanValue(true)));
  Asm absent;
  absent.thing(JSOp::String, 1);
  GetGlobal(absent, 1).op(JSOp::In).op(JSOp::Return);
  EXPECT_EQ(Bits(eval(absent, test::Atoms({"q"}))), Bits(JS::BooleanValue(false)));

  // A string on the right gets a message that quotes both operands. The long key is cut after 16
  // characters and marked with dots; the short one is shown whole. Other primitives on the right
  // get the message below.
  EXPECT_EQ(failure(Asm().thing(JSOp::String, 1).thing(JSOp::String, 2).op(JSOp::In),
                    test::Atoms({"abcdefghijklmnopqrst", "xy"})),
            "cannot use 'in' operator to search for \"abcdefghijklmnop...\" in \"xy\"");
  EXPECT_EQ(failure(Asm().op(JSOp::One).op(JSOp::Int8).u8(5).op(JSOp::In)),
            "right-hand side of 'in' should be an object, got number");

  // Symbol.hasInstance decides, whatever the left operand.
  NativeObject* target = heap.newPlain();
  // The method is stored under the well-known symbol, which has no string name, so the key is
  // built from the runtime's symbol table.
  putKey(
      target,
      PropertyKey::Symbol(cx()->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::hasInstance)),
      fn(JS::BooleanValue(true)));
  setGlobal(2, JS::ObjectValue(target));
  Asm custom;
  // The left operand is a primitive, for which the ordinary rule would say false. True can come
  // only from the method.
  custom.op(JSOp::One);
  GetGlobal(custom, 2).op(JSOp::Instanceof).op(JSOp::Return);
  EXPECT_EQ(Bits(eval(custom)), Bits(JS::BooleanValue(true)));

  // The ordinary form walks the prototype chain to the function's "prototype".
  JS::Value ctor = function(Asm().op(JSOp::RetRval), 0);
  NativeObject* proto = heap.newPlain();
  // The ordinary instanceof reads this property and looks for its value on the left operand's
  // prototype chain.
  heap.put(ctor.ToObjectOrNull()->asNative(), "prototype", JS::ObjectValue(proto));
  setGlobal(3, ctor);
  for (bool inherits : {true, false}) {
    // Slot 1 is refilled on each pass: once with an object that inherits from proto, once with one
    // that inherits straight from the object prototype and so must give false.
    global->asNative()->initSlot(1,
                                 JS::ObjectValue(heap.newPlain(inherits ? proto : objectProto())));
    Asm ordinary;
    GetGlobal(ordinary, 1);
    GetGlobal(ordinary, 3).op(JSOp::Instanceof).op(JSOp::Return);
    EXPECT_EQ(Bits(eval(ordinary)), Bits(JS::BooleanValue(inherits)));
  }
  EXPECT_EQ(failure(Asm().op(JSOp::One).op(JSOp::Int8).u8(5).op(JSOp::Instanceof)),
            "invalid 'instanceof' operand 5");
}

// ---- Properties and elements ---------------------------------------------------------------

TEST_F(InterpreterCoreTest, PropertyAccessOnPrimitivesGoesThroughTheirPrototype) {
  // Placed at the end of the prototype chain, so a lookup that starts from the number 1 has to
  // walk up to it.
  heap.put(objectProto()->asNative(), "answer", Int(42));
  EXPECT_EQ(Bits(eval(Asm().op(JSOp::One).thing(JSOp::GetProp, 1).op(JSOp::Return),
                      test::Atoms({"answer"}))),
            Bits(Int(42)));
  // A missing property on a primitive is undefined and not an error; undefined itself as the base,
  // below, is one.
  EXPECT_EQ(Bits(eval(Asm().op(JSOp::True).thing(JSOp::GetProp, 1).op(JSOp::Return),
                      test::Atoms({"missing"}))),
            Bits(JS::UndefinedValue()));
  std::string message =
      failure(Asm().op(JSOp::Undefined).thing(JSOp::GetProp, 1), test::Atoms({"answer"}));
  // Checks for the property's name and the base value, and leaves the rest of the wording open.
  EXPECT_NE(message.find("answer"), std::string::npos) << message;
  EXPECT_NE(message.find("undefined"), std::string::npos) << message;
}

TEST_F(InterpreterCoreTest, ElementAccessWithStringAndNumberKeysAndHoles) {
  // [10, <hole>, 30] with o[3] = 40 set through a string key and o["0"] read back.
  auto array = [](Asm& a) {
    // Builds the array on the stack. The hole is written explicitly, so element 1 exists as a
    // position but has no value.
    a.op(JSOp::NewArray).u32(3).op(JSOp::Int8).u8(10).op(JSOp::InitElemArray).u32(0);
    a.op(JSOp::Hole).op(JSOp::InitElemArray).u32(1);
    a.op(JSOp::Int8).u8(30).op(JSOp::InitElemArray).u32(2);
    return std::ref(a);
  };
  // The string "2" and the double 2.0 must both reach element 2, which holds 30. The hole and an
  // index past the end read as undefined, and "length" is an ordinary property name, not an index.
  struct Case {
    const char* name;
    std::function<void(Asm&)> key;
    JS::Value expected;
  } cases[] = {
      {"int key", [](Asm& a) { a.op(JSOp::Zero); }, Int(10)},
      {"string index key", [](Asm& a) { a.thing(JSOp::String, 1); }, Int(30)},
      {"double key", [](Asm& a) { a.dbl(2.0); }, Int(30)},
      {"hole", [](Asm& a) { a.op(JSOp::One); }, JS::UndefinedValue()},
      {"past the end", [](Asm& a) { a.op(JSOp::Int8).u8(9); }, JS::UndefinedValue()},
      {"length", [](Asm& a) { a.thing(JSOp::String, 2); }, Int(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Asm a;
    array(a);
    c.key(a);
    a.op(JSOp::GetElem).op(JSOp::Return);
    EXPECT_EQ(Bits(eval(a, test::Atoms({"2", "length"}))), Bits(c.expected));
  }

  // Writes through a string key are read through the number key.
  Asm write;
  // Dup keeps a second reference to the object for the read. SetElem leaves the assigned value,
  // which is popped, and then the number 7 must find what was stored under the string "7".
  write.op(JSOp::NewInit).u8(0).op(JSOp::Dup).thing(JSOp::String, 1).op(JSOp::Int8).u8(40);
  write.op(JSOp::SetElem).op(JSOp::Pop).op(JSOp::Int8).u8(7).op(JSOp::GetElem).op(JSOp::Return);
  EXPECT_EQ(Bits(eval(write, test::Atoms({"7"}))), Bits(Int(40)));

  std::string message =
      failure(Asm().op(JSOp::Null).op(JSOp::Zero).op(JSOp::GetElem), test::Atoms({}));
  EXPECT_NE(message.find("null"), std::string::npos) << message;
}

TEST_F(InterpreterCoreTest, ObjectLiteralsDefineAndDeleteProperties) {
  Asm a;
  // InitProp leaves the object on the stack for the next instruction.
  a.op(JSOp::NewInit).u8(0).op(JSOp::One).thing(JSOp::InitProp, 1);
  // The deletion uses up the duplicate and pushes its boolean. Swap brings the object back to the
  // top, and the read after the deletion has to give undefined.
  a.op(JSOp::Dup).thing(JSOp::DelProp, 1).op(JSOp::Swap).thing(JSOp::GetProp, 1);
  a.op(JSOp::Typeof).op(JSOp::Return);
  EXPECT_EQ(test::AtomText(reinterpret_cast<JSAtom*>(eval(a, test::Atoms({"x"})).ToString())),
            "undefined");

  // A locked property cannot be deleted in strict code.
  Asm locked;
  locked.op(JSOp::NewInit).u8(0).op(JSOp::One).thing(JSOp::InitLockedProp, 1);
  locked.thing(JSOp::StrictDelProp, 1).op(JSOp::Return);
  // Asks only that strict deletion fails, not for a certain text.
  EXPECT_NE(failure(locked, test::Atoms({"x"})), "<succeeded>");
  Asm sloppy;
  sloppy.op(JSOp::NewInit).u8(0).op(JSOp::One).thing(JSOp::InitLockedProp, 1);
  // The same deletion in sloppy code does not throw and answers false.
  sloppy.thing(JSOp::DelProp, 1).op(JSOp::Return);
  EXPECT_EQ(Bits(eval(sloppy, test::Atoms({"x"}))), Bits(JS::BooleanValue(false)));
}

// ---- Debugger and coverage ----------------------------------------------------------------

// A debugger that records its hooks: every script is a debuggee until a step hook ends it.
class InterpreterDebuggerTest : public InterpreterCoreTest {
 protected:
  // The statics outlast a test, so they are set again here. The base constructor has already
  // installed its overrides, so the tables read below still find interpreted functions. These
  // overrides are members of the derived class and are undone before the base's.
  InterpreterDebuggerTest() {
    sEvents.clear();
    sSteps = 0;
    sStepLimit = 1000;
    sDebuggee = true;
    sFailPrologue = false;
    sLeaveResult = -1;
    InterpreterFrameHooks frames = GetInterpreterFrameHooks();
    frames.isDebuggee = [](BaseScript*) { return sDebuggee; };
    // Switched on, this asks for a function environment whose creation fails, which makes a callee
    // fail in its prologue.
    frames.needsFunctionEnvironment = [](BaseScript*) { return sFailPrologue; };
    frames.initFunctionEnvironment = [](JSContext* aCx, InterpreterFrame*) {
      aCx->ReportOutOfMemory();
      return false;
    };
    mFrames.emplace(InterpreterFrameSeam(), frames);
    InterpreterHooks hooks = GetInterpreterHooks();
    hooks.onEnterFrame = [](JSContext*, InterpreterFrame*) {
      sEvents.push_back("enter");
      return true;
    };
    hooks.onLeaveFrame = [](JSContext*, InterpreterFrame*, const uint8_t*, bool aOk) {
      sEvents.push_back(aOk ? "leave ok" : "leave failed");
      // -1 passes the frame's own outcome through, while 0 or 1 puts another in its place.
      return sLeaveResult < 0 ? aOk : bool(sLeaveResult);
    };
    hooks.onSingleStep = [](JSContext*, InterpreterFrame*, const uint8_t* aPc) {
      sEvents.push_back(std::string("step ") + CodeName(JSOp(*aPc)));
      // The count is raised before the comparison, so a limit of 0 is not reached and stepping
      // goes on to the end of the script.
      if (++sSteps == sStepLimit) sDebuggee = false;
      return true;
    };
    mHooks.emplace(InterpreterSeam(), hooks);
  }
  static inline std::vector<std::string> sEvents;
  static inline int sSteps = 0;
  static inline int sStepLimit = 0;
  static inline bool sDebuggee = false;
  static inline bool sFailPrologue = false;
  static inline int sLeaveResult = -1;

 private:
  std::optional<halvane::AutoSeamOverride<InterpreterFrameHooks>> mFrames;
  std::optional<halvane::AutoSeamOverride<InterpreterHooks>> mHooks;
};

TEST_F(InterpreterDebuggerTest, EveryInstructionStepsUntilTheStepHookEndsDebugging) {
  // The second step, Int8, ends the debuggee status. Add and Return then run without a step event,
  // but the leave hook still fires for the frame that was entered as a debuggee.
  sStepLimit = 2;
  Asm a;
  a.op(JSOp::One).op(JSOp::Int8).u8(2).op(JSOp::Add).op(JSOp::Return);
  EXPECT_EQ(Bits(eval(a)), Bits(Int(3)));
  // Steps stop once the hook ended the script's debuggee status; the frame keeps its flag.
  std::vector<std::string> expected{"enter", "step One", "step Int8", "leave ok"};
  EXPECT_EQ(sEvents, expected);
}

TEST_F(InterpreterDebuggerTest, TheLeaveHookSeesAndMayChangeTheResult) {
  sStepLimit = 0;
  // The script throws, but the leave hook answers true, so the run counts as a success.
  sLeaveResult = 1;
  JS::Value result;
  EXPECT_TRUE(run(Asm().op(JSOp::One).op(JSOp::Throw), &result));
  // Drops the thrown value in case it is still pending after the forced success.
  cx()->ClearExceptionIfThrowing();
  EXPECT_EQ(sEvents.back(), "leave failed");
}

TEST_F(InterpreterDebuggerTest, AForcedReturnFromTheUnwindHookCompletesTheFrame) {
  sStepLimit = 0;
  // Takes over the recording hooks of the fixture and adds the unwind hook on top.
  InterpreterHooks hooks = GetInterpreterHooks();
  hooks.isDebuggeeRealm = [](JSContext*) { return true; };
  hooks.onExceptionUnwind = [](JSContext* aCx, InterpreterFrame*, const uint8_t*) {
    aCx->SetStatus(ExceptionStatus::NotCatchable);  // the debugger's forced return
    return false;
  };
  halvane::AutoSeamOverride<InterpreterHooks> guard(InterpreterSeam(), hooks);
  // A catch is there but never runs: the frame returns its value.
  Asm a;
  // The frame's return value is set to 4 before the throw. The catch block would return 0 and the
  // exception is 5, so 4 shows that neither was used.
  a.op(JSOp::Int8).u8(4).op(JSOp::SetRval).op(JSOp::Try).label("try");
  a.op(JSOp::Int8).u8(5).op(JSOp::Throw).label("catch").op(JSOp::Zero).op(JSOp::Return);
  a.tryNote(TryNoteKind::Catch, 0, "try", "catch");
  EXPECT_EQ(Bits(eval(a)), Bits(Int(4)));
  // The forced return is finished: its status must not remain on the context.
  EXPECT_EQ(cx()->Status(), ExceptionStatus::None);
}

TEST_F(InterpreterDebuggerTest, AFrameThatFailsItsPrologueGetsNoLeaveHook) {
  sDebuggee = true;
  JS::Value callee = function(Asm().op(JSOp::One).op(JSOp::Return), 0);
  setGlobal(1, callee);
  // Set after the callee is made and right before the run. It concerns function frames, so the
  // global script still gets through its own prologue.
  sFailPrologue = true;
  sEvents.clear();
  Asm a;
  GetGlobal(a, 1).op(JSOp::Undefined).call(JSOp::Call, 0).op(JSOp::Return);
  JS::Value result;
  EXPECT_FALSE(run(a, &result));
  cx()->ClearExceptionIfThrowing();
  // The global script's frame enters and leaves; the callee's half-made frame does neither.
  int enters = 0, leaves = 0;
  for (const std::string& e : sEvents) {
    if (e == "enter") ++enters;
    // A prefix test, so that "leave ok" and "leave failed" both count.
    if (e.rfind("leave", 0) == 0) ++leaves;
  }
  EXPECT_EQ(enters, 1);
  EXPECT_EQ(leaves, 1);
}

TEST_F(InterpreterCoreTest, ExecutionCountsCountJumpTargetsLoopHeadsAndThrows) {
  ScriptBytecodeHooks lengths = GetScriptBytecodeHooks();
  // Gives the script code the instruction lengths, with 0 for a byte that is no opcode.
  lengths.opcodeLength = [](uint8_t aOp) -> uint32_t {
    return aOp < JSOP_LIMIT ? CodeSpec(JSOp(aOp)).length : 0;
  };
  halvane::AutoSeamOverride<ScriptBytecodeHooks> guard(ScriptBytecodeSeam(), lengths);
  // i = 3; do { i-- } while (i); throw into a catch
  Asm a;
  a.op(JSOp::Int8).u8(3).local(JSOp::SetLocal, 0).op(JSOp::Pop);
  a.label("loop").op(JSOp::LoopHead).u32(0).u8(0);
  a.local(JSOp::GetLocal, 0).op(JSOp::Dec).local(JSOp::SetLocal, 0);
  // SetLocal left the new value of i on the stack for the jump to test. With i going 3, 2, 1, the
  // loop head is reached three times; at 0 the jump falls through to the JumpTarget, which is
  // reached once.
  a.jump(JSOp::JumpIfTrue, "loop").op(JSOp::JumpTarget).u32(0);
  a.op(JSOp::Try).label("try").op(JSOp::One).op(JSOp::Throw);
  a.label("catch").op(JSOp::Exception).op(JSOp::Return);
  a.tryNote(TryNoteKind::Catch, 0, "try", "catch");
  JSScript* s = script(a, test::Fixed(1));
  // Counting has to be set up on the script before it runs. This is also why the request is built
  // by hand: run() would assemble another script without counts.
  ASSERT_TRUE(s->initScriptCounts(cx()));
  RunRequest request;
  request.kind = RunRequest::Kind::Execute;
  request.script = s;
  request.environmentChain = global;
  JS::Value result;
  request.result = &result;
  ASSERT_TRUE(Interpret(cx(), request));
  std::vector<uint8_t> code = a.code();
  uint32_t loopHead = 0, jumpTarget = 0, throwAt = 0;
  // Moves by instruction length, so that an operand byte with the same value as an opcode is not
  // taken for one.
  for (uint32_t pc = 0; pc < code.size(); pc += CodeSpec(JSOp(code[pc])).length) {
    if (code[pc] == uint8_t(JSOp::LoopHead)) loopHead = pc;
    if (code[pc] == uint8_t(JSOp::JumpTarget)) jumpTarget = pc;
    if (code[pc] == uint8_t(JSOp::Throw)) throwAt = pc;
  }
  EXPECT_EQ(s->hitCount(s->code() + loopHead), 3u);
  EXPECT_EQ(s->hitCount(s->code() + jumpTarget), 1u);
  // Throws are counted apart from ordinary hits, at the offset of the Throw itself.
  PCCount* throws = s->getOrAddThrowCounts(s->code() + throwAt);
  ASSERT_TRUE(throws);
  EXPECT_EQ(throws->count, 1u);
}

TEST_F(InterpreterCoreTest, LoopHeadsHandFramesToTheBaselineTier) {
  struct Case {
    const char* name;
    BaselineLoopEntryResult answer;
    std::string outcome;
  } cases[] = {
      {"finished there", BaselineLoopEntryResult::FinishedOk, "66"},
      {"finished there with an error", BaselineLoopEntryResult::FinishedWithError, "caught 5"},
      {"failed to enter", BaselineLoopEntryResult::Error, "caught 5"},
  };
  // Static so that the hook can read it without a capture; it is set anew for each case.
  static BaselineLoopEntryResult sAnswer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sAnswer = c.answer;
    InterpreterHooks hooks = GetInterpreterHooks();
    hooks.tierUpAtLoopHead = [](JSContext*, InterpreterFrame*, const uint8_t*) {
      return TierUpResult::EnterBaseline;
    };
    hooks.enterBaselineAtLoopHead = [](JSContext* aCx, InterpreterFrame* aFrame, const uint8_t*) {
      // Acts as the compiled code would: on success it leaves a return value in the frame,
      // otherwise an exception on the context.
      if (sAnswer == BaselineLoopEntryResult::FinishedOk) {
        aFrame->setReturnValue(JS::Int32Value(66));
      } else {
        aCx->SetPendingExceptionAndStack(JS::Int32Value(5), nullptr);
      }
      return sAnswer;
    };
    halvane::AutoSeamOverride<InterpreterHooks> guard(InterpreterSeam(), hooks);
    // The loop runs in a callee, so that finishing there returns into the caller's catch.
    setGlobal(1,
              function(Asm().label("l").op(JSOp::LoopHead).u32(0).u8(0).jump(JSOp::Goto, "l"), 0));
    // The callee's loop has no exit of its own, so the script ends only through the hook's answer.
    // A finished frame returns 66 to the caller, and the other two answers send 5 to the caller's
    // catch.
    Asm a = TryCatchReturning({}, 0, [&](Asm& body) {
      GetGlobal(body, 1).op(JSOp::Undefined).call(JSOp::Call, 0).op(JSOp::Return);
    });
    JS::Value result = eval(a);
    EXPECT_EQ(result.IsInt32() && result.ToInt32() == 66
                  ? "66"
                  : "caught " + std::to_string(result.ToInt32()),
              c.outcome);
  }
}

TEST_F(InterpreterCoreTest, AwaitsNeverSkipThePromiseMachinery) {
  // [v] CanSkipAwait MaybeExtractAwaitValue: the value and false stay.
  Asm a;
  // CanSkipAwait pushes false and MaybeExtractAwaitValue leaves the pair alone. The jump uses up
  // the false, so 6 is returned; if the await had been skipped, the answer would be 0.
  a.op(JSOp::Int8).u8(6).op(JSOp::CanSkipAwait).op(JSOp::MaybeExtractAwaitValue);
  a.jump(JSOp::JumpIfTrue, "skipped").op(JSOp::Return).label("skipped").op(JSOp::Pop);
  a.op(JSOp::Zero).op(JSOp::Return);
  EXPECT_EQ(Bits(eval(a)), Bits(Int(6)));
}

// ---- Names ---------------------------------------------------------------------------------

TEST_F(InterpreterCoreTest, NamesResolveOnTheEnvironmentChain) {
  // Bindings for the table: an ordinary one, one still uninitialized and one that is read-only.
  heap.put(global->asNative(), "x", Int(3));
  heap.put(global->asNative(), "early", UninitializedLexicalValue());
  ASSERT_TRUE(DefineDataPropertyById(cx(), global, heap.key("fixed"), Int(1), AttrReadOnly));
  // The rows run in order on one global. The plain read of x expects 3 and so has to come before
  // the assignment that sets it to 9. GetName of an undeclared name fails by itself but not when
  // Typeof follows it.
  struct Case {
    const char* name;
    Asm code;
    const char* atom;
    std::string error;
    JS::Value expected;
  } cases[] = {
      {"bound name", Asm().thing(JSOp::GetName, 1), "x", "", Int(3)},
      {"undeclared", Asm().thing(JSOp::GetName, 1), "nope", "nope is not defined", {}},
      {"undeclared under typeof",
       Asm().thing(JSOp::GetName, 1).op(JSOp::Typeof).op(JSOp::Pop).op(JSOp::True), "nope", "",
       JS::BooleanValue(true)},
      {"uninitialized let",
       Asm().thing(JSOp::GetName, 1),
       "early",
       "can't access lexical declaration 'early' before initialization",
       {}},
      {"assignment",
       Asm()
           .thing(JSOp::BindName, 1)
           .op(JSOp::Int8)
           .u8(9)
           .thing(JSOp::SetName, 1)
           .op(JSOp::Pop)
           .thing(JSOp::GetName, 1),
       "x", "", Int(9)},
      {"sloppy read-only assignment is ignored",
       Asm()
           .thing(JSOp::BindName, 1)
           .op(JSOp::Int8)
           .u8(9)
           .thing(JSOp::SetName, 1)
           .op(JSOp::Pop)
           .thing(JSOp::GetName, 1),
       "fixed", "", Int(1)},
      {"delete of an unbound name", Asm().thing(JSOp::DelName, 1), "nope", "",
       JS::BooleanValue(true)},
      {"compound read of a bound name",
       Asm().thing(JSOp::BindName, 1).thing(JSOp::GetBoundName, 1), "fixed", "", Int(1)},
      {"compound read of an unbound name",
       Asm().thing(JSOp::BindName, 1).thing(JSOp::GetBoundName, 1), "nope",
       "nope is not defined", {}},
      {"const assignment names the binding",
       Asm().thing(JSOp::ThrowSetConst, 1),
       "k",
       "invalid assignment to const 'k'",
       {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Added to the failing rows too, where it is not reached.
    c.code.op(JSOp::Return);
    if (c.error.empty()) {
      EXPECT_EQ(Bits(eval(c.code, test::Atoms({c.atom}))), Bits(c.expected));
    } else {
      EXPECT_EQ(failure(c.code, test::Atoms({c.atom})), c.error);
    }
  }
  Asm strict;
  // The sloppy form of this assignment to a read-only binding is ignored in the table above; the
  // strict form has to fail.
  strict.thing(JSOp::BindName, 1).op(JSOp::Int8).u8(9).thing(JSOp::StrictSetName, 1);
  EXPECT_NE(failure(strict, test::Atoms({"fixed"})), "<succeeded>");
}

// ---- Generators ----------------------------------------------------------------------------

// Generators driven from bytecode: the generator function is called for its generator, then
// each step resumes it with a kind and a value and stores the result in an array.
class GeneratorTest : public InterpreterCoreTest {
 protected:
  struct Step {
    GeneratorResumeKind kind;
    int32_t value;
  };
  // Resumes gen through the steps; the results (or the failure's message) and whether the
  // generator ended closed.
  std::vector<std::string> drive(const JS::Value& aGeneratorFunction,
                                 const std::vector<Step>& aSteps, bool* aClosed) {
    // Slot 1 holds the generator function and slot 2 will hold the generator, so that its state
    // can be looked at after the script has ended.
    setGlobal(1, aGeneratorFunction);
    Asm a;
    GetGlobal(a, 1).op(JSOp::Undefined).call(JSOp::Call, 0).local(JSOp::SetLocal, 0);
    a.op(JSOp::SetAliasedVar).u16(0).u24(2);
    a.op(JSOp::Pop).op(JSOp::NewArray).u32(uint32_t(aSteps.size()));
    // Each round starts and ends with the result array on top. Resume takes the generator, the
    // value and the kind and leaves the yielded or returned value, which InitElemArray stores at
    // position i.
    for (uint32_t i = 0; i < aSteps.size(); ++i) {
      a.local(JSOp::GetLocal, 0).int32(aSteps[i].value).op(JSOp::ResumeKind);
      a.u8(uint8_t(aSteps[i].kind)).op(JSOp::Resume).op(JSOp::InitElemArray).u32(i);
    }
    a.op(JSOp::Return);
    JS::Value result;
    std::vector<std::string> seen;
    if (!run(a, &result, test::Fixed(1))) {
      // A failed run has no array to read, so the exception's bits are the only entry, and the
      // generator is reported as closed without being asked.
      seen.push_back("threw " + Bits(cx()->UnwrappedException()));
      cx()->ClearExceptionIfThrowing();
      *aClosed = true;
      return seen;
    }
    NativeObject* array = result.ToObjectOrNull()->asNative();
    for (uint32_t i = 0; i < array->getDenseInitializedLength(); ++i) {
      seen.push_back(Bits(array->getDenseElement(i)));
    }
    *aClosed = IsGeneratorClosed(global->asNative()->getSlot(2).ToObjectOrNull());
    return seen;
  }
};

// function* g() { try { yield 1 } finally { yield 2 } return 3 }
// with a catch variant: function* h() { try { yield 1 } catch (e) { yield e + 1 } return 3 }
Asm GeneratorBody(bool aCatch) {
  Asm g;
  // The generator object is kept in local 0, because each later yield needs it on the stack. The
  // operand of a yield is an index into the resume points listed at the end.
  g.op(JSOp::Generator).local(JSOp::SetLocal, 0).op(JSOp::InitialYield).u24(0);
  // The pattern at each resume point: CheckResumeKind acts on a throw or return request, and for a
  // plain next the sent value is popped, which leaves the stack empty again.
  g.label("r0").op(JSOp::AfterYield).u32(0).op(JSOp::CheckResumeKind).op(JSOp::Pop);
  g.op(JSOp::Try).label("try");
  g.op(JSOp::One).local(JSOp::GetLocal, 0).op(JSOp::Yield).u24(1);
  g.label("r1").op(JSOp::AfterYield).u32(0).op(JSOp::CheckResumeKind).op(JSOp::Pop);
  if (aCatch) {
    g.jump(JSOp::Goto, "after");
    // The handler yields the exception plus one, so a thrown 40 gives 41, and then runs on to the
    // common end.
    g.label("handler").op(JSOp::Exception).op(JSOp::One).op(JSOp::Add);
    g.local(JSOp::GetLocal, 0).op(JSOp::Yield).u24(2);
    g.label("r2").op(JSOp::AfterYield).u32(0).op(JSOp::CheckResumeKind).op(JSOp::Pop);
    g.label("after");
    g.tryNote(TryNoteKind::Catch, 0, "try", "handler");
  } else {
    // The finally block expects three values however it is entered. The normal way in pushes
    // undefined, null and false by hand; a throw would supply the exception, its stack and true.
    g.op(JSOp::Undefined).op(JSOp::Null).op(JSOp::False).jump(JSOp::Goto, "handler");
    g.label("handler").op(JSOp::Finally).op(JSOp::Int8).u8(2).local(JSOp::GetLocal, 0);
    g.op(JSOp::Yield).u24(2);
    g.label("r2").op(JSOp::AfterYield).u32(0).op(JSOp::CheckResumeKind).op(JSOp::Pop);
    // The boolean decides how the block ends: true throws the saved exception again together with
    // its stack, false drops the two placeholder values and goes on.
    g.jump(JSOp::JumpIfFalse, "normal").op(JSOp::ThrowWithStack);
    g.label("normal").op(JSOp::PopN).u16(2);
    g.tryNote(TryNoteKind::Finally, 0, "try", "handler");
  }
  g.op(JSOp::Int8).u8(3).op(JSOp::SetRval).local(JSOp::GetLocal, 0).op(JSOp::FinalYieldRval);
  // The order must match the yield operands 0, 1 and 2.
  g.resumePoints({"r0", "r1", "r2"});
  return g;
}

TEST_F(GeneratorTest, ResumeThrowAndReturnSequences) {
  using K = GeneratorResumeKind;
  // A return request inside the try has to run the finally block first: it yields 2, and the next
  // resume completes with 5, so the final 3 is not reached. Before the first yield the try has not
  // been entered, so return 7 ends the generator at once. The catch block must not see a return,
  // which gives 9 directly.
  struct Case {
    const char* name;
    bool withCatch;
    std::vector<Step> steps;
    std::vector<JS::Value> results;
    bool closed;
  } cases[] = {
      {"next runs to completion",
       false,
       {{K::Next, 0}, {K::Next, 0}, {K::Next, 0}},
       {Int(1), Int(2), Int(3)},
       true},
      {"next past the end",
       false,
       {{K::Next, 0}, {K::Next, 0}, {K::Next, 0}, {K::Next, 0}},
       {Int(1), Int(2), Int(3), JS::UndefinedValue()},
       true},
      {"return inside try runs the finally's yield first",
       false,
       {{K::Next, 0}, {K::Return, 5}, {K::Next, 0}},
       {Int(1), Int(2), Int(5)},
       true},
      {"return before the first yield skips the try", false, {{K::Return, 7}}, {Int(7)}, true},
      {"throw reaches the catch block",
       true,
       {{K::Next, 0}, {K::Throw, 40}, {K::Next, 0}},
       {Int(1), Int(41), Int(3)},
       true},
      {"return skips the catch block",
       true,
       {{K::Next, 0}, {K::Return, 9}},
       {Int(1), Int(9)},
       true},
      {"suspended generator stays open", true, {{K::Next, 0}}, {Int(1)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new function for each case, so that no generator state carries over.
    JS::Value g = function(GeneratorBody(c.withCatch), 0, test::Fixed(1));
    bool closed = false;
    std::vector<std::string> expected;
    for (const JS::Value& v : c.results) expected.push_back(Bits(v));
    EXPECT_EQ(drive(g, c.steps, &closed), expected);
    EXPECT_EQ(closed, c.closed);
  }
}

TEST_F(GeneratorTest, ThrowWithoutAHandlerLeavesTheGeneratorClosed) {
  JS::Value g = function(GeneratorBody(false), 0, test::Fixed(1));
  setGlobal(1, g);
  // gen.throw(4) while suspended in the try of a finally: the finally's yield still runs.
  Asm a;
  GetGlobal(a, 1).op(JSOp::Undefined).call(JSOp::Call, 0).local(JSOp::SetLocal, 0).op(JSOp::Pop);
  // The first resume, of kind 0, brings the generator to its yield inside the try. The yielded 1
  // is not needed.
  a.local(JSOp::GetLocal, 0)
      .op(JSOp::Zero)
      .op(JSOp::ResumeKind)
      .u8(0)
      .op(JSOp::Resume)
      .op(JSOp::Pop);
  // Kind 1 throws 4 into the generator. The finally block answers with its own yield, so this
  // resume succeeds, and its value is dropped. The third resume finishes the block, which throws 4
  // again out of the script.
  a.local(JSOp::GetLocal, 0).op(JSOp::Int8).u8(4).op(JSOp::ResumeKind).u8(1).op(JSOp::Resume);
  a.op(JSOp::Pop).local(JSOp::GetLocal, 0).op(JSOp::Zero).op(JSOp::ResumeKind).u8(0);
  a.op(JSOp::Resume).op(JSOp::Return);
  JS::Value result;
  EXPECT_FALSE(run(a, &result, test::Fixed(1)));
  ASSERT_TRUE(cx()->IsExceptionPending());
  EXPECT_EQ(Bits(cx()->UnwrappedException()), Bits(Int(4)));
  cx()->ClearExceptionIfThrowing();
}

TEST_F(InterpreterCoreTest, LiteralsAccessorsPrototypesAndSuperAccess) {
  std::vector<test::CallRecord> calls;
  JS::Value getter = fn(Int(11), &calls);
  setGlobal(1, getter);
  NativeObject* proto = heap.newPlain();
  heap.put(proto, "inherited", Int(8));
  setGlobal(2, JS::ObjectValue(proto));
  // Atom indexes in these rows: 1 is "x", 2 "inherited", 3 "abc", 4 "length" and 5 "b". The string
  // character row compares "abc"[1] with "b"; the zero pushed between them is swapped to the top
  // and popped. The super read takes the value from proto, while the new object below it is the
  // receiver.
  struct Case {
    const char* name;
    Asm code;
    JS::Value expected;
  } cases[] = {
      {"a getter defined by a literal runs with the object as this",
       Then(Asm().op(JSOp::NewInit).u8(0), 1)
           .thing(JSOp::InitPropGetter, 1)
           .thing(JSOp::GetProp, 1),
       Int(11)},
      {"ObjWithProto with null has no prototype",
       Asm().op(JSOp::Null).op(JSOp::ObjWithProto).thing(JSOp::GetProp, 2).op(JSOp::Typeof),
       JS::UndefinedValue()},
      {"ObjWithProto inherits", Global(2).op(JSOp::ObjWithProto).thing(JSOp::GetProp, 2), Int(8)},
      {"__proto__ in a literal",
       Then(Asm().op(JSOp::NewInit).u8(0), 2).op(JSOp::MutateProto).thing(JSOp::GetProp, 2),
       Int(8)},
      {"string length", Asm().thing(JSOp::String, 3).thing(JSOp::GetProp, 4), Int(3)},
      {"string character",
       Asm()
           .thing(JSOp::String, 3)
           .op(JSOp::One)
           .op(JSOp::GetElem)
           .op(JSOp::Zero)
           .thing(JSOp::String, 5)
           .op(JSOp::Swap)
           .op(JSOp::Pop)
           .op(JSOp::StrictEq),
       JS::BooleanValue(true)},
      {"string past its end", Asm().thing(JSOp::String, 3).op(JSOp::Int8).u8(3).op(JSOp::GetElem),
       JS::UndefinedValue()},
      {"array length", Asm().op(JSOp::NewArray).u32(4).thing(JSOp::GetProp, 4), Int(4)},
      {"super property read from the base with this as receiver",
       Then(Asm().op(JSOp::NewInit).u8(0), 2).thing(JSOp::GetPropSuper, 2), Int(8)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.code.op(JSOp::Return);
    JS::Value result = eval(c.code, test::Atoms({"x", "inherited", "abc", "length", "b"}));
    // An undefined expectation covers two kinds of rows: those that return undefined itself and
    // those that end in Typeof and return its name.
    if (c.expected.IsUndefined() && result.IsString()) {
      EXPECT_EQ(test::AtomText(reinterpret_cast<JSAtom*>(result.ToString())), "undefined");
    } else {
      EXPECT_EQ(Bits(result), Bits(c.expected));
    }
  }
  // One row runs the getter, so there is one record, and its this value is the object made by the
  // literal.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].thisValue.IsObject());
  // A number is refused as a class heritage, while null passes and stays on the stack.
  EXPECT_EQ(failure(Asm().op(JSOp::Int8).u8(5).op(JSOp::CheckClassHeritage)),
            "class heritage 5 is not an object or null");
  EXPECT_EQ(Bits(eval(Asm().op(JSOp::Null).op(JSOp::CheckClassHeritage).op(JSOp::Return))),
            Bits(JS::NullValue()));
}

TEST_F(InterpreterCoreTest, WithBlocksResolveNamesOnTheirObject) {
  heap.put(global->asNative(), "x", Int(1));
  heap.put(global->asNative(), "y", Int(2));
  NativeObject* object = heap.newPlain();
  heap.put(object, "x", Int(5));
  heap.put(global->asNative(), "o", JS::ObjectValue(object));
  // with (o) <body>; the body's value is returned after LeaveWith, and reads after it see
  // the global again.
  auto within = [](const std::function<void(Asm&)>& aBody) {
    Asm a;
    // EnterWith takes the object off the stack and puts it in front of the environment chain. Its
    // operand 0 refers to the script's body scope.
    a.thing(JSOp::GetName, 3).op(JSOp::EnterWith).u32(0);
    aBody(a);
    // Removes the environment only; what the body left on the stack stays there for the caller's
    // Return.
    a.op(JSOp::LeaveWith);
    return a;
  };
  struct Case {
    const char* name;
    Asm code;
    JS::Value expected;
  } cases[] = {
      {"a name of the object", within([](Asm& a) { a.thing(JSOp::GetName, 1); }), Int(5)},
      {"a name only outside", within([](Asm& a) { a.thing(JSOp::GetName, 2); }), Int(2)},
      {"assignment reaches the object", within([](Asm& a) {
         // The assignment goes through the name, but the check reads the property from the object
         // itself, so a write that went to the global x would still show 5.
         a.thing(JSOp::BindName, 1).op(JSOp::Int8).u8(9).thing(JSOp::SetName, 1).op(JSOp::Pop);
         a.thing(JSOp::GetName, 3).thing(JSOp::GetProp, 1);
       }),
       Int(9)},
      {"the implicit this is the object", within([](Asm& a) {
         // BindName finds the environment that holds x, and ImplicitThis turns it into the this
         // value of a call by that name. It has to be the very object given to the with block.
         a.thing(JSOp::BindName, 1).op(JSOp::ImplicitThis);
         a.thing(JSOp::GetName, 3).op(JSOp::StrictEq);
       }),
       JS::BooleanValue(true)},
      {"the global again after the block",
       within([](Asm& a) { a.op(JSOp::Undefined); }).op(JSOp::Pop).thing(JSOp::GetName, 1), Int(1)},
      {"no with object, no this",
       Asm().thing(JSOp::BindName, 1).op(JSOp::ImplicitThis).op(JSOp::Typeof),
       JS::UndefinedValue()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.code.op(JSOp::Return);
    JS::Value result = eval(c.code, test::Atoms({"x", "y", "o"}));
    // The one row with this expectation ends in Typeof, so its result is a string.
    if (c.expected.IsUndefined()) {
      EXPECT_EQ(test::AtomText(reinterpret_cast<JSAtom*>(result.ToString())), "undefined");
    } else {
      EXPECT_EQ(Bits(result), Bits(c.expected));
    }
    // The assignment row changes x, so it is put back and the rows do not depend on their order.
    heap.put(object, "x", Int(5));
  }
  EXPECT_EQ(failure(Asm().op(JSOp::Null).op(JSOp::EnterWith).u32(0)),
            "can't convert null to object");
}

// ---- Control flow --------------------------------------------------------------------------

TEST_F(InterpreterCoreTest, ConditionalJumpsUseToBoolean) {
  struct Case {
    const char* name;
    Asm value;
    bool truthy;
  } cases[] = {
      {"NaN", Asm().dbl(NAN), false},
      {"-0", Asm().dbl(-0.0), false},
      {"symbol", Asm().op(JSOp::Symbol).u8(0), true},
      {"empty string", Asm().thing(JSOp::String, 1), false},
      {"string", Asm().thing(JSOp::String, 2), true},
      {"object", Asm().op(JSOp::NewInit).u8(0), true},
      {"null", Asm().op(JSOp::Null), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Asm a;
    a.raw(c.value.code()).jump(JSOp::JumpIfTrue, "t").op(JSOp::False).op(JSOp::Return);
    a.label("t").op(JSOp::True).op(JSOp::Return);
    EXPECT_EQ(Bits(eval(a, test::Atoms({"", "x"}))), Bits(JS::BooleanValue(c.truthy)));
    // And and Or keep the value either way.
    Asm keep;
    // Picks the instruction that does not jump: And goes on for a truthy value and Or for a falsy
    // one. The value is still on the stack, is popped, and 1 is returned; a wrong jump would
    // return 2.
    keep.raw(c.value.code()).jump(c.truthy ? JSOp::And : JSOp::Or, "kept").op(JSOp::Pop);
    keep.op(JSOp::Int8).u8(1).op(JSOp::Return).label("kept").op(JSOp::Int8).u8(2);
    keep.op(JSOp::Return);
    EXPECT_EQ(Bits(eval(keep, test::Atoms({"", "x"}))), Bits(Int(1)));
  }
}

TEST_F(InterpreterCoreTest, TableSwitchAndCaseChains) {
  // A double with an integral value is matched like the integer, and -0 like 0. A string is not
  // converted, so "2" takes the default, as do 2.5 and the values on either side of the range 0 to
  // 2.
  struct Case {
    const char* name;
    Asm value;
    int32_t expected;
  } cases[] = {
      {"int 1", Asm().op(JSOp::One), 1},
      {"double 2.0", Asm().dbl(2.0), 2},
      {"double -0 is 0", Asm().dbl(-0.0), 0},
      {"2.5 takes the default", Asm().dbl(2.5), -1},
      {"string '2' takes the default", Asm().thing(JSOp::String, 1), -1},
      {"below the range", Asm().op(JSOp::Int8).u8(0xFF), -1},
      {"above the range", Asm().op(JSOp::Int8).u8(3), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Asm a;
    a.raw(c.value.code()).tableSwitch("default", 0, 2, {"c0", "c1", "c2"});
    a.label("c0").op(JSOp::Zero).op(JSOp::Return);
    a.label("c1").op(JSOp::One).op(JSOp::Return);
    a.label("c2").op(JSOp::Int8).u8(2).op(JSOp::Return);
    a.label("default").op(JSOp::Int8).u8(0xFF).op(JSOp::Return);
    EXPECT_EQ(Bits(eval(a, test::Atoms({"2"}))), Bits(Int(c.expected)));
  }
  // A second table switch of a script finds its cases past the first one's resume indexes.
  Asm two;
  // The first switch owns resume indexes 0 and 1, the second 2 and 3. The value 1 leads to x1,
  // then index 2 + 1 = 3 leads to y1 and 7. Without its own first index, the second switch would
  // land on x1 again.
  two.op(JSOp::One).tableSwitch("d", 0, 1, {"x0", "x1"});
  two.label("x0").op(JSOp::Zero).op(JSOp::Return);
  two.label("x1").op(JSOp::One).tableSwitch("d", 0, 1, {"y0", "y1"});
  two.label("y0").op(JSOp::Int8).u8(5).op(JSOp::Return);
  two.label("y1").op(JSOp::Int8).u8(7).op(JSOp::Return);
  two.label("d").op(JSOp::Int8).u8(0xFF).op(JSOp::Return);
  EXPECT_EQ(Bits(eval(two)), Bits(Int(7)));
  // switch (2) { case 1: ...; case 2: return 20; default: return 30 }
  Asm chain;
  chain.op(JSOp::Int8).u8(2);
  // Dup keeps the switch value for the following comparison. 2 is not 1, so the first Case falls
  // through, and the second one jumps to the block that returns 20.
  chain.op(JSOp::Dup).op(JSOp::One).op(JSOp::StrictEq).jump(JSOp::Case, "one");
  chain.op(JSOp::Dup).op(JSOp::Int8).u8(2).op(JSOp::StrictEq).jump(JSOp::Case, "two");
  chain.jump(JSOp::Default, "other");
  chain.label("one").op(JSOp::Int8).u8(10).op(JSOp::Return);
  chain.label("two").op(JSOp::Int8).u8(20).op(JSOp::Return);
  chain.label("other").op(JSOp::Int8).u8(30).op(JSOp::Return);
  EXPECT_EQ(Bits(eval(chain)), Bits(Int(20)));
}

TEST_F(InterpreterCoreTest, ForInVisitsEachPropertyAndEndsWithTheEndMarker) {
  NativeObject* object = heap.newPlain();
  heap.put(object, "a", Int(1));
  heap.put(object, "b", Int(2));
  setGlobal(1, JS::ObjectValue(object));
  // n = 0; for (k in o) n++; return n
  Asm a;
  a.op(JSOp::Zero).local(JSOp::SetLocal, 0).op(JSOp::Pop);
  GetGlobal(a, 1).op(JSOp::Iter).label("loop").op(JSOp::LoopHead).u32(0).u8(0);
  // MoreIter pushes the next key or the end marker, and IsNoIter adds a boolean that the jump uses
  // up. A key is popped inside the loop; the marker is still there at "end", where EndIter clears
  // it away with the iterator.
  a.op(JSOp::MoreIter).op(JSOp::IsNoIter).jump(JSOp::JumpIfTrue, "end");
  a.op(JSOp::Pop).local(JSOp::GetLocal, 0).op(JSOp::Inc).local(JSOp::SetLocal, 0).op(JSOp::Pop);
  a.jump(JSOp::Goto, "loop");
  a.label("end").op(JSOp::EndIter).local(JSOp::GetLocal, 0).op(JSOp::Return);
  // Depth 1 stands for the iterator, which lies on the stack for the whole loop.
  a.tryNote(TryNoteKind::ForIn, 1, "loop", "end");
  EXPECT_EQ(Bits(eval(a, test::Fixed(1))), Bits(Int(2)));
}

TEST_F(InterpreterCoreTest, ReturnValuesOfFrames) {
  // SetRval then RetRval; GetRval without a value is undefined.
  EXPECT_EQ(Bits(eval(Asm().op(JSOp::One).op(JSOp::SetRval).op(JSOp::RetRval))), Bits(Int(1)));
  // Without a SetRval the frame's return value is undefined, whether it is read with GetRval or
  // returned by RetRval.
  EXPECT_TRUE(eval(Asm().op(JSOp::GetRval).op(JSOp::Return)).IsUndefined());
  EXPECT_TRUE(eval(Asm().op(JSOp::RetRval)).IsUndefined());
}

TEST_F(InterpreterCoreTest, SuppressedErrorsNeedAnErrorObject) {
  // The test heap's errors are not objects: the instruction fails with the new error pending.
  EXPECT_EQ(failure(Asm().op(JSOp::One).op(JSOp::Zero).op(JSOp::CreateSuppressedError)),
            "An error is suppressed because another error happened while disposing an object");
}

TEST_F(InterpreterCoreTest, ProfilingStackEntriesAndGrowth) {
  JSScript* s = script(Asm().op(JSOp::Nop).op(JSOp::Nop).op(JSOp::RetRval));
  ProfilingStack stack;
  int marker = 0;
  // Even rounds push a marker entry and odd rounds a label entry, so after 40 pushes frame 38 is a
  // marker and frame 39 a label. The number of pushes also makes the stack provide room for them.
  for (uint32_t i = 0; i < 40; ++i) {
    if (i % 2) {
      ProfilingStack::PushLabelEntryWithScript(&stack, "js::RunScript", "f", &marker, s,
                                               s->code() + 2);
    } else {
      ProfilingStack::PushSpMarkerEntry(&stack, &marker);
    }
  }
  ASSERT_EQ(stack.depth(), 40u);
  EXPECT_GE(stack.capacity(), 40u);
  const ProfilingStackFrame& sp = stack.frame(38);
  // A marker entry has an empty label and no dynamic string; what it carries is the stack address.
  EXPECT_STREQ(sp.label, "");
  EXPECT_EQ(sp.dynamicString, nullptr);
  EXPECT_EQ(sp.stackAddress, &marker);
  EXPECT_EQ(sp.flags, 0x10002u);
  const ProfilingStackFrame& label = stack.frame(39);
  EXPECT_STREQ(label.label, "js::RunScript");
  EXPECT_STREQ(label.dynamicString, "f");
  EXPECT_EQ(label.script, s);
  // The pc is kept as an offset from the start of the script's code: two one-byte Nops come before
  // the RetRval, which gives 2.
  EXPECT_EQ(label.pcOffset, 2);
  EXPECT_EQ(label.flags, 0x110004u);
  stack.pop();
  // Popping removes the newest entry and lowers the depth from 40 to 39.
  EXPECT_EQ(stack.depth(), 39u);
}

}  // namespace
}  // namespace js
