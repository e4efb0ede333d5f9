// The embedding's calling interface over a started engine: calls with an explicit this, method
// calls by name, constructions with and without new.target, the argument limit and the
// predicates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js/src/public/CallAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

// Drives the public call and construct functions against script functions and objects that SetUp
// defines as globals. Tests fetch callees by name through Global, invoke them from C++, and
// compare the result value or the made object's properties. When a call is expected to fail,
// TakeMessage reads the pending exception's text and clears it, so the next call starts with
// nothing pending.
class CallAPITest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The helpers are declared with var and function so that they become properties of the global
    // object, which is where Global looks; let or const would not. isNull is strict because a
    // sloppy function would see the global object in place of a null this.
    ASSERT_EQ(Run("var o = { k: 1, m(x) { return x * 2; }, 0: function () { return 'zero'; } };"
                  "function f(a, b) { return this.k + a + b; }"
                  "function isNull() { 'use strict'; return this === null; }"
                  "function count() { return arguments.length; }"
                  "function C(x) { this.x = x; this.nt = new.target; }"
                  "function D() {}"
                  "var arrow = () => 1;"),
              "");
  }
  // A failed read only marks the test as failed and execution goes on. A name that does not exist
  // reads as undefined without an error.
  JS::Value Global(const char* aName) {
    JS::Value value = JS::UndefinedValue();
    EXPECT_TRUE(JS::GetObjectPropertyByName(cx(), global(), aName, &value)) << aName;
    return value;
  }
  // The message of the pending exception, which is cleared.
  std::string TakeMessage() {
    EXPECT_TRUE(cx()->IsExceptionPending());
    JS::Value exception = cx()->UnwrappedException();
    // The exception is saved first and cleared before the message is read, because that read is
    // itself an engine operation and should not run with an exception pending.
    cx()->ClearExceptionIfThrowing();
    JS::Value message = JS::UndefinedValue();
    if (!exception.IsObject() ||
        !JS::GetObjectPropertyByName(cx(), exception.ToObjectOrNull(), "message", &message) ||
        !message.IsString()) {
      return "(no message)";
    }
    return StringToUtf8(message.ToString());
  }
};

TEST_F(CallAPITest, CallsPassThisAndArguments) {
  JS::Value args[] = {JS::Int32Value(2), JS::Int32Value(3)};
  JS::Value result = JS::UndefinedValue();
  ASSERT_TRUE(JS::CallFunctionValue(cx(), Global("o"), Global("f"), {2, args}, &result));
  // o.k is 1 and the arguments are 2 and 3, so f returns 1 + 2 + 3 = 6. A lost this or a dropped
  // argument would change the sum.
  EXPECT_EQ(result, JS::Int32Value(6));

  // A null object pointer has to arrive in the callee as a null this, not as undefined.
  ASSERT_TRUE(JS::CallWithThisObject(cx(), nullptr, Global("isNull"), {}, &result));
  EXPECT_EQ(result, JS::BooleanValue(true));

  // A callee that is not callable is reported, nothing is called.
  EXPECT_FALSE(JS::CallFunctionValue(cx(), JS::UndefinedValue(), JS::Int32Value(5), {}, &result));
  EXPECT_EQ(TakeMessage(), "5 is not a function");
}

TEST_F(CallAPITest, MethodsAreFetchedByNameOrIndex) {
  JSObject* object = Global("o").ToObjectOrNull();
  JS::Value args[] = {JS::Int32Value(21)};
  JS::Value result = JS::UndefinedValue();
  ASSERT_TRUE(JS::CallMethodByName(cx(), object, "m", {1, args}, &result));
  EXPECT_EQ(result, JS::Int32Value(42));
  // The script defines this method under the integer key 0, so the text "0" has to be resolved to
  // that index to find it.
  ASSERT_TRUE(JS::CallMethodByName(cx(), object, "0", {}, &result));
  ASSERT_TRUE(result.IsString());
  EXPECT_EQ(StringToUtf8(result.ToString()), "zero");
  // Fetching the absent property succeeds with undefined; the failure comes from calling that
  // value, as the message shows.
  EXPECT_FALSE(JS::CallMethodByName(cx(), object, "missing", {}, &result));
  EXPECT_EQ(TakeMessage(), "undefined is not a function");
}

TEST_F(CallAPITest, TheArgumentLimitIsFiveHundredThousand) {
  // One element more than the limit: the first call passes exactly kMaxCallArguments of them and
  // must succeed, the loop passes the whole vector and must fail.
  std::vector<JS::Value> many(JS::kMaxCallArguments + 1, JS::UndefinedValue());
  JS::Value result = JS::UndefinedValue();
  ASSERT_TRUE(JS::CallFunctionValue(cx(), JS::UndefinedValue(), Global("count"),
                                    {JS::kMaxCallArguments, many.data()}, &result));
  // count returns arguments.length, so this proves that the full list reached the callee.
  EXPECT_EQ(result, JS::Int32Value(int32_t(JS::kMaxCallArguments)));

  for (bool construct : {false, true}) {
    SCOPED_TRACE(construct ? "construct" : "call");
    bool ok;
    if (construct) {
      JSObject* made = nullptr;
      ok = JS::ConstructValue(cx(), Global("C"), {many.size(), many.data()}, &made);
    } else {
      ok = JS::CallFunctionValue(cx(), JS::UndefinedValue(), Global("count"),
                                 {many.size(), many.data()}, &result);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(TakeMessage(), "too many arguments provided for a function call");
  }
}

TEST_F(CallAPITest, ConstructionsCheckCalleeAndNewTarget) {
  JS::Value args[] = {JS::Int32Value(7)};
  JSObject* made = nullptr;
  ASSERT_TRUE(JS::ConstructValue(cx(), Global("C"), {1, args}, &made));
  JS::Value x = JS::UndefinedValue();
  JS::Value newTarget = JS::UndefinedValue();
  ASSERT_TRUE(JS::GetObjectPropertyByName(cx(), made, "x", &x));
  ASSERT_TRUE(JS::GetObjectPropertyByName(cx(), made, "nt", &newTarget));
  EXPECT_EQ(x, JS::Int32Value(7));
  // C stores new.target in nt; with no explicit new.target the callee itself takes that role.
  EXPECT_EQ(newTarget, Global("C"));

  // C's body still runs, since nt is set by it, but it now sees D as new.target.
  ASSERT_TRUE(
      JS::ConstructWithNewTarget(cx(), Global("C"), Global("D").ToObjectOrNull(), {}, &made));
  ASSERT_TRUE(JS::GetObjectPropertyByName(cx(), made, "nt", &newTarget));
  EXPECT_EQ(newTarget, Global("D"));

  // The value is named by its message text (value-to-source does not exist yet).
  struct Case {
    const char* callee;
    const char* newTarget;  // null: the callee
    const char* message;
  } cases[] = {
      {"o", nullptr, "Object is not a constructor"},
      {"arrow", nullptr, "Function is not a constructor"},
      {"C", "o", "Object is not a constructor"},
      {"o", "C", "Object is not a constructor"},
  };
  // The last two rows swap a good and a bad value between callee and new.target, so each position
  // is shown to be checked by itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callee);
    bool ok = c.newTarget
                  ? JS::ConstructWithNewTarget(cx(), Global(c.callee),
                                               Global(c.newTarget).ToObjectOrNull(), {}, &made)
                  : JS::ConstructValue(cx(), Global(c.callee), {}, &made);
    EXPECT_FALSE(ok);
    EXPECT_EQ(TakeMessage(), c.message);
  }
}

TEST_F(CallAPITest, PredicatesTellCallablesAndConstructors) {
  struct Case {
    const char* name;
    bool callable;
    bool constructor;
  } cases[] = {
      {"f", true, true}, {"arrow", true, false}, {"o", false, false}, {"print", false, false}};
  for (const Case& c : cases) {
    JS::Value value = Global(c.name);
    if (!value.IsObject()) continue;  // the fixture defines no print
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JS::IsCallableObject(value.ToObjectOrNull()), c.callable);
    EXPECT_EQ(JS::IsConstructorObject(value.ToObjectOrNull()), c.constructor);
  }
  // Method shorthand creates a function that can be called but has no construct behaviour, unlike
  // the plain function f.
  JSObject* method = nullptr;
  JS::Value m = JS::UndefinedValue();
  ASSERT_TRUE(JS::GetObjectPropertyByName(cx(), Global("o").ToObjectOrNull(), "m", &m));
  method = m.ToObjectOrNull();
  EXPECT_TRUE(JS::IsCallableObject(method));
  EXPECT_FALSE(JS::IsConstructorObject(method));
}

}  // namespace
}  // namespace js
