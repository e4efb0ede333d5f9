// Messages about values name the expression that produced the value, read back from the
// failing frame's bytecode, and fall back to the value's own text.
#include <gtest/gtest.h>

#include "js/src/vm/EnginePrefs.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/ValueDecompile.h"
#include "js/src/vm/tests/InterpreterFixture.h"

namespace js {
namespace {

using Asm = test::BytecodeAssembler;

class ValueDecompileTest : public test::InterpreterTest {
 protected:
  JS::Value Int(int32_t aValue) { return JS::Int32Value(aValue); }
};

// Each program is built to fail at run time, and the whole message is compared. Calls take the
// callee, then the this value, then the arguments from the stack, which is why the missing-method
// case swaps after GetProp: it turns "o, o.f" into "o.f, o".
TEST_F(ValueDecompileTest, FailingExpressionsAreNamedFromTheBytecode) {
  NativeObject* object = heap.newPlain();
  heap.put(global->asNative(), "u", JS::UndefinedValue());
  // The object has no properties, so o.p and o[u] evaluate to undefined without failing
  // themselves. The error comes one access later, and the message has to rebuild the longer
  // expression.
  heap.put(global->asNative(), "o", JS::ObjectValue(object));
  struct Case {
    const char* name;
    Asm code;
    // Atom operands count from 1 in this list: with {"u", "p"}, GetName 1 reads u and GetProp 2
    // reads p.
    std::vector<std::string> atoms;
    // A value computed by Add has no expression to name, so 1 + 1 is reported as "2". In the jump
    // case two separate GetName instructions can supply the value at the join, and the message
    // must still say u.
    std::string message;
  } cases[] = {
      {"property of an undefined variable",
       Asm().thing(JSOp::GetName, 1).thing(JSOp::GetProp, 2),
       {"u", "p"},
       "can't access property \"p\", u is undefined"},
      {"property of a missing property",
       Asm().thing(JSOp::GetName, 1).thing(JSOp::GetProp, 2).thing(JSOp::GetProp, 3),
       {"o", "p", "q"},
       "can't access property \"q\", o.p is undefined"},
      {"element of an undefined variable",
       Asm().thing(JSOp::GetName, 1).op(JSOp::One).op(JSOp::GetElem),
       {"u"},
       "can't access property 1, u is undefined"},
      {"element through a computed key",
       Asm()
           .thing(JSOp::GetName, 1)
           .thing(JSOp::GetName, 2)
           .op(JSOp::GetElem)
           .op(JSOp::Zero)
           .op(JSOp::GetElem),
       {"o", "u"},
       "can't access property 0, o[u] is undefined"},
      {"the literal undefined names itself",
       Asm().op(JSOp::Undefined).thing(JSOp::GetProp, 1),
       {"p"},
       "can't access property \"p\" of undefined"},
      {"a method that is missing",
       Asm()
           .thing(JSOp::GetName, 1)
           .op(JSOp::Dup)
           .thing(JSOp::GetProp, 2)
           .op(JSOp::Swap)
           .call(JSOp::Call, 0),
       {"o", "f"},
       "o.f is not a function"},
      {"a quote in the key is escaped",
       Asm().thing(JSOp::GetName, 1).thing(JSOp::GetProp, 2),
       {"u", "a\"b"},
       "can't access property \"a\\\"b\", u is undefined"},
      {"an argument equal to the callee is not taken for it",
       Asm()
           .thing(JSOp::GetName, 1)
           .op(JSOp::Undefined)
           .thing(JSOp::GetName, 1)
           .call(JSOp::Call, 1),
       {"u"},
       "u is not a function"},
      {"an intermediate value falls back to the value's text",
       Asm().op(JSOp::One).op(JSOp::One).op(JSOp::Add).op(JSOp::Undefined).call(JSOp::Call, 0),
       {},
       "2 is not a function"},
      {"a value merged at a jump target",
       Asm()
           .op(JSOp::True)
           .jump(JSOp::JumpIfFalse, "other")
           .thing(JSOp::GetName, 1)
           .jump(JSOp::Goto, "join")
           .label("other")
           .thing(JSOp::GetName, 1)
           .label("join")
           .thing(JSOp::GetProp, 2),
       {"u", "p"},
       "can't access property \"p\", u is undefined"},
  };
  // The loop variable is a non-const reference because the next step appends to the case's own
  // code.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure is expected before this instruction; it only gives the bytecode a proper end.
    c.code.op(JSOp::Return);
    EXPECT_EQ(failure(c.code, test::Atoms(c.atoms)), c.message);
  }
}

TEST_F(ValueDecompileTest, WithoutThePropertyMessagePreferenceTheValueIsNamedAlone) {
  heap.put(global->asNative(), "u", JS::UndefinedValue());
  // The preference outlives this test, so its value is saved here and put back at the end. The
  // checks in between are EXPECT rather than ASSERT, so a mismatch does not skip the restore.
  uint32_t saved = GetEnginePref(EnginePref::property_error_message_fix);
  SetEnginePref(EnginePref::property_error_message_fix, 0);
  Asm named;
  named.thing(JSOp::GetName, 1).thing(JSOp::GetProp, 2).op(JSOp::Return);
  EXPECT_EQ(failure(named, test::Atoms({"u", "p"})), "u is undefined");
  // A literal needs its own wording, since naming the expression as well as the value would give
  // "null is null".
  Asm literal;
  literal.op(JSOp::Null).thing(JSOp::GetProp, 1).op(JSOp::Return);
  EXPECT_EQ(failure(literal, test::Atoms({"p"})), "null has no properties");
  SetEnginePref(EnginePref::property_error_message_fix, saved);
}

// With the stack ignored there is no expression to find, so the text comes from the fallback if
// one is given and otherwise from the value: Int(7) yields "7", but "seven" when that fallback is
// passed.
TEST_F(ValueDecompileTest, WithoutAStackPositionTheFallbackNamesTheValue) {
  struct Case {
    const char* name;
    JS::Value value;
    const char* fallback;
    std::string text;
  } cases[] = {
      {"undefined", JS::UndefinedValue(), nullptr, "undefined"},
      {"a number", Int(7), nullptr, "7"},
      {"the given fallback", Int(7), "seven", "seven"},
      {"a Latin-1 fallback", Int(7), "\xE9", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JSString* fallback = nullptr;
    if (c.fallback) {
      // The bytes are read as Latin-1, one character each, while the resulting text is UTF-8. The
      // single byte E9 therefore comes back as the two bytes C3 A9.
      fallback = NewStringCopyLatin1(cx(), reinterpret_cast<const Latin1Char*>(c.fallback),
                                     strlen(c.fallback));
      ASSERT_TRUE(fallback);
    }
    std::string text;
    ASSERT_TRUE(DecompileValueText(cx(), kDecompileIgnoreStack, c.value, fallback, &text));
    EXPECT_EQ(text, c.text);
  }
  // Outside any frame the stack is not consulted either.
  std::string text;
  ASSERT_TRUE(DecompileValueText(cx(), -1, JS::NullValue(), nullptr, &text));
  EXPECT_EQ(text, "null");

  // The reporter returns nothing to check here; its result is the exception left pending on the
  // context, which has to be cleared before the test ends.
  ReportIsNullOrUndefined(cx(), kDecompileIgnoreStack, JS::NullValue());
  ASSERT_TRUE(cx()->IsExceptionPending());
  EXPECT_EQ(messageOf(cx()->UnwrappedException()), "can't convert null to object");
  cx()->ClearExceptionIfThrowing();
}

TEST_F(ValueDecompileTest, NotDefinedAndUsageErrorsCarryTheirTexts) {
  // Reads the pending message and clears it, so that every later check sees only the error raised
  // just before it. The check inside is an EXPECT because a fatal assertion cannot be used in a
  // lambda that returns a value.
  auto pending = [this]() {
    EXPECT_TRUE(cx()->IsExceptionPending());
    std::string message = messageOf(cx()->UnwrappedException());
    cx()->ClearExceptionIfThrowing();
    return message;
  };
  // The reporter returns false with the exception pending, the usual failure convention, so both
  // halves are checked.
  EXPECT_FALSE(ReportIsNotDefinedId(cx(), heap.key("missing")));
  EXPECT_EQ(pending(), "missing is not defined");
  // An integer key has no atom to print and must appear as its decimal digits.
  EXPECT_FALSE(ReportIsNotDefinedId(cx(), PropertyKey::Int(3)));
  EXPECT_EQ(pending(), "3 is not defined");

  NativeObject* documented = heap.newPlain();
  heap.put(documented, "usage", JS::StringValue(reinterpret_cast<JSString*>(heap.atom("f(x)"))));
  ReportUsageError(cx(), documented, "Wrong number of arguments");
  EXPECT_EQ(pending(), "Wrong number of arguments. Usage: f(x)");
  NativeObject* undocumented = heap.newPlain();
  // A usage property that is not a string is ignored: the message then stands alone, without the
  // ". Usage: " part and without an error about the property.
  heap.put(undocumented, "usage", Int(1));
  ReportUsageError(cx(), undocumented, "Wrong number of arguments");
  EXPECT_EQ(pending(), "Wrong number of arguments");
}

// A host function that names its first argument as its caller's caller wrote argument 1.
bool NameCallersArgument(JSContext* aCx, JSObject*, const JS::Value&, const JS::Value* aArgs,
                         uint32_t aArgc, JS::Value* aResult) {
  // Argument positions count from 0, so 1 is the second argument: in pass(ask, u) that is u. The
  // value received here goes along as well, to supply the text when the expression cannot be
  // named.
  JSString* text = DecompileArgumentString(aCx, 1, aArgc ? aArgs[0] : JS::UndefinedValue());
  // A null string means failure, passed on by returning false with the result left unset.
  if (!text) return false;
  *aResult = JS::StringValue(text);
  return true;
}
// The call hook is the only one set; it is what lets script invoke an object of this class.
constexpr JSClassOps kNamerOps = {.resolve = nullptr,
                                  .mayResolve = nullptr,
                                  .call = NameCallersArgument,
                                  .trace = nullptr,
                                  .weakmapKeyDelegate = nullptr,
                                  .finalize = nullptr};
const JSClass kNamerClass = {"Function", 0, &kNamerOps};

// Three levels take part: the script calls pass, pass calls the host function, and the host
// function asks how the argument was written in the script's call. The answer must come from the
// script's bytecode, not from the call inside pass, where the same value is just a parameter.
TEST_F(ValueDecompileTest, ArgumentsAreNamedFromTheCallersCall) {
  NativeObject* namer = NativeObject::Create(cx(), &kNamerClass, nullptr, gc::AllocKind::Object2);
  ASSERT_TRUE(namer);
  // function pass(f, x) { return f(x) }
  Asm body;
  // Pushes f as callee, undefined as its this value and x as the one argument, then returns
  // whatever the host function answered, so the text travels back to the script as the result.
  body.getArg(0).op(JSOp::Undefined).getArg(1).call(JSOp::Call, 1).op(JSOp::Return);
  heap.put(global->asNative(), "pass", function(body, 2));
  heap.put(global->asNative(), "ask", JS::ObjectValue(namer));
  heap.put(global->asNative(), "u", JS::UndefinedValue());
  struct Case {
    const char* name;
    Asm argument;
    const char* text;
  } cases[] = {
      {"a name", Asm().thing(JSOp::GetName, 3), "u"},
      {"an intermediate value falls back to the value",
       Asm().op(JSOp::One).op(JSOp::One).op(JSOp::Add), "2"},
      {"the literal undefined", Asm().op(JSOp::Undefined), "undefined"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // pass(ask, <argument>)
    Asm a;
    // The stack is built in call order: pass, its this value, then ask as argument 0. The case's
    // bytes are spliced in next and leave argument 1 on top, which makes the operand of Call 2.
    a.thing(JSOp::GetName, 1).op(JSOp::Undefined).thing(JSOp::GetName, 2);
    a.raw(c.argument.code()).call(JSOp::Call, 2).op(JSOp::Return);
    JS::Value result;
    // The spliced fragment resolves its atoms against this list too, which is why GetName 3 in the
    // first case means u.
    bool ran = run(a, &result, test::Atoms({"pass", "ask", "u"}));
    ASSERT_TRUE(ran) << (cx()->IsExceptionPending() ? messageOf(cx()->UnwrappedException()) : "");
    ASSERT_TRUE(result.IsString());
    std::string text;
    for (uint32_t i = 0; i < result.ToString()->Length(); ++i) {
      // Narrowing each unit to char loses nothing here because the expected texts are ASCII.
      text += char(result.ToString()->CharAt(i));
    }
    EXPECT_EQ(text, c.text);
  }
}

// The first instruction takes five bytes, an opcode and a four-byte operand, so offsets 1 and 4
// fall inside it. Pop, Undefined and Return follow at 5, 6 and 7.
TEST_F(ValueDecompileTest, InstructionBoundariesFollowTheInstructionLengths) {
  Asm code;
  code.int32(5).op(JSOp::Pop).op(JSOp::Undefined).op(JSOp::Return);
  JSScript* s = script(code);
  ASSERT_TRUE(s);
  struct Case {
    // The code length itself is one past the last instruction and is not a boundary; offsets
    // beyond it must be answered with false as well.
    size_t offset;
    bool boundary;
  } cases[] = {{0, true},
               {1, false},
               {4, false},
               {5, true},
               {6, true},
               {7, true},
               {s->codeLength(), false},
               {s->codeLength() + 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(IsInstructionBoundary(s, c.offset), c.boundary);
  }
}

}  // namespace
}  // namespace js
