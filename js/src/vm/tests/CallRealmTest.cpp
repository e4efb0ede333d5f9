// Two realms sharing one compartment, so that their objects meet without wrappers: calls and
// constructs run in the callee's realm (inline calls, calls from natives, resumed generators and
// natives alike) and come back to the caller's, errors of a call are made in the realm the
// language gives them, and prototypes taken from new.target fall back to the standard prototypes
// of new.target's function realm.
#include <string>

#include "gtest/gtest.h"
#include "js/src/vm/Compartment.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

// Tests which realm is current while code of another realm runs, using a second realm in the main
// realm's compartment. SetUp fills that realm with helper functions and publishes its global to
// scripts as other. Each case is a script expression that Eval runs from the main realm and turns
// into text, mostly comparing an object's prototype or an error's constructor with the built-ins
// of one realm. After the call cases, the current realm and the other realm's enter count must be
// back where they started.
class CallRealmTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // Saved before the second realm is created, because the helper script below runs with that new
    // realm as the current one.
    mMain = CurrentRealm(cx());
    RealmCreationOptions options;
    options.existingCompartment = mMain->compartment;
    mOther = NewRealmWithGlobal(cx(), options);
    ASSERT_NE(mOther, nullptr);
    ASSERT_EQ(mOther->compartment, mMain->compartment);
    ASSERT_EQ(Run("function makeObject() { return {}; }"
                  "function makeArray() { return []; }"
                  "function thrower() { null.x; }"
                  "function callBack(f) { return f(); }"
                  "function* gen() { yield {}; yield {}; }"
                  "function Base() {}"),
              "");
    // Leaves the new realm by hand: the current realm is switched back and the enter count lowered
    // to match. The call test later expects that count to be 0, so the two steps belong together.
    cx()->SetRealm(mMain);
    --mOther->enterCount;
    ObjectOpResult result;
    // Makes the second realm's global reachable from main realm scripts; expressions such as
    // other.makeObject() depend on this property.
    ASSERT_TRUE(NativeDefineProperty(cx(), global(), PropertyKey::FromAtom(Atom("other")),
                                     PropertyDescriptor::Data(JS::ObjectValue(mOther->global)),
                                     &result));
  }
  void TearDown() override {
    // mOther is still null if SetUp stopped early. The realm is destroyed before the base
    // TearDown, while the context is still there to do it.
    if (mOther) DestroyRealm(cx(), mOther);
    cx()->SetRealm(mMain);
    EngineFixture::TearDown();
  }
  // The expression's value as text, or the report of what it threw.
  std::string Eval(const char* aExpression) {
    // An expression 1 + 1 becomes var evalResult = String((function () { return (1 + 1); })());
    // and yields "2". The var makes evalResult a property of the global, from which it is read
    // back below.
    std::string script =
        std::string("var evalResult = String((function () { return (") + aExpression + "); })());";
    std::string failure = Run(script.c_str());
    // An error report is returned in place of a value, so an unexpected throw appears in the
    // failed comparison as text.
    if (!failure.empty()) return failure;
    JS::Value value;
    EXPECT_TRUE(
        GetPropertyOfObject(cx(), global(), PropertyKey::FromAtom(Atom("evalResult")), &value));
    return value.IsString() ? StringToUtf8(value.ToString()) : "<no text>";
  }

  Realm* mMain = nullptr;
  // Owned by the fixture: created in SetUp and destroyed in TearDown.
  Realm* mOther = nullptr;
};

struct ScriptCase {
  const char* what;
  const char* script;
  // Text after String conversion, so a boolean is "true" and a joined array of three checks is
  // "true,false,true".
  const char* expected;
};

TEST_F(CallRealmTest, CallsRunInTheCalleesRealm) {
  // The generator row takes next from the main realm and inspects the second yielded object, so it
  // covers a resume after a suspension. In the eval row, an indirect eval declares x on the other
  // global, which leaves the local x as 'here' and gives "here,there".
  const ScriptCase cases[] = {
      {"an inline call makes its literals in the callee's realm",
       "Object.getPrototypeOf(other.makeObject()) === other.Object.prototype", "true"},
      {"arrays too", "Object.getPrototypeOf(other.makeArray()) === other.Array.prototype", "true"},
      {"a call from a native",
       "Object.getPrototypeOf(Reflect.apply(other.makeObject, null, []))"
       " === other.Object.prototype",
       "true"},
      {"a construct", "Object.getPrototypeOf(new other.makeObject()) === other.Object.prototype",
       "true"},
      {"the caller's realm is back after the return",
       "(other.makeObject(), Object.getPrototypeOf({}) === Object.prototype)", "true"},
      {"a callback from the other realm runs in ours",
       "Object.getPrototypeOf(other.callBack(() => ({}))) === Object.prototype", "true"},
      {"and the other realm's frame is back in its realm after it",
       "Object.getPrototypeOf(other.callBack(() => other.callBack(() => 0) || {})) ==="
       " Object.prototype",
       "true"},
      {"an error thrown by the engine in a callee is the callee realm's",
       "(function () { try { other.thrower(); } catch (e) {"
       " return [e.constructor === other.TypeError, e instanceof TypeError,"
       " Object.getPrototypeOf({}) === Object.prototype].join(); } })()",
       "true,false,true"},
      {"a native reports its errors in its own realm",
       "(function () { try { other.Object.defineProperty(1); } catch (e) {"
       " return e.constructor === other.TypeError; } })()",
       "true"},
      {"a native makes its objects in its own realm",
       "Object.getPrototypeOf(other.Object('x')) === other.String.prototype", "true"},
      {"a generator resumes in its function's realm, whoever resumes it",
       "(function () { var g = other.gen(); var next = Object.getPrototypeOf(function* () {})"
       ".prototype.next; next.call(g); var v = next.call(g).value;"
       " return [Object.getPrototypeOf(v) === other.Object.prototype,"
       " Object.getPrototypeOf({}) === Object.prototype].join(); })()",
       "true,true"},
      {"another realm's eval is an indirect eval there",
       "(function () { var x = 'here'; other.eval('var x = \"there\"');"
       " return [x, other.x].join(); })()",
       "here,there"},
      {"a class constructor called without new reports in its own realm",
       "(function () { try { other.eval('(class {})')(); } catch (e) {"
       " return e.constructor === other.TypeError; } })()",
       "true"},
      {"a derived constructor's bad result is reported in the caller's realm",
       "(function () { var C = other.eval("
       "'(class extends Object { constructor() { return 1; } })');"
       " try { new C(); } catch (e) { return e.constructor === TypeError; } })()",
       "true"},
      {"and so is its missing super call, as a ReferenceError",
       "(function () { var C = other.eval('(class extends Object { constructor() {} })');"
       " try { new C(); } catch (e) { return e.constructor === ReferenceError; } })()",
       "true"},
  };
  for (const ScriptCase& c : cases) {
    EXPECT_EQ(Eval(c.script), c.expected) << c.what;
  }
  // Several cases leave the other realm by an exception, so this also shows that unwinding
  // restores the realm and balances the count.
  EXPECT_EQ(CurrentRealm(cx()), mMain);
  EXPECT_EQ(mOther->enterCount, 0u);
}

TEST_F(CallRealmTest, PrototypesFromNewTargetComeFromItsFunctionRealm) {
  // A prototype property that is not an object forces the fallback to a standard prototype. Both f
  // and bound are given null for this, and being globals they stay available to the expressions
  // below.
  ASSERT_EQ(Run("var f = other.Function(); f.prototype = null;"
                "var bound = other.Function.prototype.bind.call(f);"
                "bound.prototype = null;"),
            "");
  // In the revoked row, reading prototype from the proxy runs the get trap, which revokes the
  // proxy and returns undefined. The fallback then needs the realm of a revoked proxy, and that
  // throws. Base keeps its ordinary prototype object, so its row never reaches the fallback.
  const ScriptCase cases[] = {
      {"a native constructor",
       "Object.getPrototypeOf(Reflect.construct(Array, [], f)) === other.Array.prototype", "true"},
      {"a scripted base constructor",
       "Object.getPrototypeOf(Reflect.construct(function () {}, [], f)) ==="
       " other.Object.prototype",
       "true"},
      {"new.target a bound function",
       "Object.getPrototypeOf(Reflect.construct(Date, [], bound)) === other.Date.prototype",
       "true"},
      {"new.target a proxy of the function",
       "Object.getPrototypeOf(Reflect.construct(Map, [], new Proxy(f, {}))) ==="
       " other.Map.prototype",
       "true"},
      {"a proxy revoked before the realm is asked",
       "(function () { var r = Proxy.revocable(function () {}, { get() { r.revoke(); } });"
       " try { Reflect.construct(Array, [], r.proxy); return 'constructed'; }"
       " catch (e) { return e.constructor === TypeError && e.message; } })()",
       "illegal operation attempted on a revoked proxy"},
      {"an own prototype object wins",
       "Object.getPrototypeOf(Reflect.construct(Array, [], other.Base)) === other.Base.prototype",
       "true"},
  };
  for (const ScriptCase& c : cases) {
    EXPECT_EQ(Eval(c.script), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace js
