// Two compartments over a started engine: value wrapping through the wrapper map, operations
// through cross-compartment wrappers (realm entry, this, arguments, receivers, thrown values),
// the opaque wrapper, error copying on leaving a realm, nuking into dead proxies and remapping.
#include <string.h>

#include <string>

#include "gtest/gtest.h"
#include "js/src/builtin/RegExp.h"
#include "js/src/irregexp/RegExpAPI.h"
#include "js/src/proxy/Wrapper.h"
#include "js/src/proxy/CrossCompartmentWrapper.h"
#include "js/src/proxy/DeadObjectProxy.h"
#include "js/src/vm/Compartment.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorObject.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

// Runs scripts and direct C++ calls between a main realm and a second realm that lives in its own
// compartment. SetUp fills the second realm with script globals, then publishes that realm's
// global, wrapped, in the main realm under the name `other`. Tests reach foreign objects by script
// through `other`, or as bare pointers through OtherObject. Eval gives results back as text, so an
// unexpected throw shows up as a mismatch with the expected string. The context's current realm is
// shared state: scripts run in it, so a test that switches realms has to switch back before it
// calls Eval.
class CrossCompartmentTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    mMain = CurrentRealm(cx());
    mOther = NewRealmWithGlobal(cx());
    ASSERT_NE(mOther, nullptr);
    ASSERT_NE(mOther->compartment, mMain->compartment);
    // Each realm is entered while its own constructors are created. The scripts below use Reflect
    // and the error constructors of both realms, so they are made here, where a failure names the
    // key.
    for (Realm* realm : {mMain, mOther}) {
      AutoRealm entered(cx(), realm);
      for (uint32_t key : {kProtoKeyReflect, kProtoKeyError, kProtoKeyError + 8}) {
        ASSERT_NE(GetOrCreateConstructor(cx(), realm->global, key), nullptr) << key;
      }
    }
    // These globals have to land in the other realm, because OtherObject looks them up on
    // mOther->global. The switch back to mMain therefore comes after this script.
    ASSERT_EQ(
        Run("var tag = 'other'; var obj = { a: 1 };"
            "var acc = { get me() { return this === acc; } };"
            "function whoami() { return tag; }"
            "function roundtrip(o) { return o; }"
            "function seesOwnProto(o) { return Object.getPrototypeOf(o) === Object.prototype; }"
            "function thrower() { throw new TypeError('boom'); }"),
        "");
    // With the main realm current again, the wrap and the define below work on the main side, and
    // the last script sets the main realm's own `tag`.
    cx()->SetRealm(mMain);
    // The other realm's global, as the main realm sees it.
    JS::Value other = JS::ObjectValue(mOther->global);
    // Rewrites `other` in place. The define that follows thus stores a wrapper and not a direct
    // pointer into another compartment.
    ASSERT_TRUE(mMain->compartment->WrapValue(cx(), &other));
    ObjectOpResult result;
    ASSERT_TRUE(NativeDefineProperty(cx(), global(), PropertyKey::FromAtom(Atom("other")),
                                     PropertyDescriptor::Data(other), &result));
    // The same name as in the other realm but another value, so `other.whoami()` can answer
    // 'other' only if the function runs against its own global.
    ASSERT_EQ(Run("var tag = 'main';"), "");
  }
  // The second realm goes first, while the engine is still up, and the main realm is current when
  // the base class tears down. A null mOther means that SetUp stopped early.
  void TearDown() override {
    if (mOther) DestroyRealm(cx(), mOther);
    cx()->SetRealm(mMain);
    EngineFixture::TearDown();
  }
  // The expression's value as text, or the report of what it threw.
  std::string Eval(const char* aExpression) {
    // The expression becomes the return value of a function and String() turns it into text, so
    // the number 1 is compared as "1" and true as "true".
    std::string script =
        std::string("var evalResult = String((function () { return (") + aExpression + "); })());";
    std::string failure = Run(script.c_str());
    // A script that throws never reaches the assignment, and evalResult would still hold the text
    // of an earlier call. The report is therefore returned before the variable is read.
    if (!failure.empty()) return failure;
    JS::Value value;
    EXPECT_TRUE(
        GetPropertyOfObject(cx(), global(), PropertyKey::FromAtom(Atom("evalResult")), &value));
    return value.IsString() ? StringToUtf8(value.ToString()) : "<no text>";
  }
  // Reads straight from the other realm's global, so the result is the foreign object itself and
  // not a wrapper. Tests that hold on to it during further engine work keep it in a Rooted.
  JSObject* OtherObject(const char* aName) {
    JS::Value value;
    EXPECT_TRUE(
        GetPropertyOfObject(cx(), mOther->global, PropertyKey::FromAtom(Atom(aName)), &value));
    return value.ToObjectOrNull();
  }

  Realm* mMain = nullptr;
  Realm* mOther = nullptr;
};

TEST_F(CrossCompartmentTest, WrapValueLeavesPrimitivesAndReusesWrappers) {
  Compartment* main = mMain->compartment;
  const JS::Value primitives[] = {JS::Int32Value(7), JS::BooleanValue(true), JS::UndefinedValue(),
                                  JS::NullValue()};
  for (const JS::Value& primitive : primitives) {
    JS::Value value = primitive;
    ASSERT_TRUE(main->WrapValue(cx(), &value));
    // Comparing the raw bits shows that neither the type nor the payload of a primitive changes on
    // the way across.
    EXPECT_EQ(value.AsRawBits(), primitive.AsRawBits());
  }
  // SetUp has already wrapped the other global, so the test looks at growth and not at an absolute
  // count: two wraps of one object must add exactly one entry.
  uint32_t before = main->wrappers->map.Count();
  JSObject* obj = OtherObject("obj");
  JS::Value first = JS::ObjectValue(obj);
  JS::Value second = JS::ObjectValue(obj);
  ASSERT_TRUE(main->WrapValue(cx(), &first));
  ASSERT_TRUE(main->WrapValue(cx(), &second));
  EXPECT_TRUE(IsCrossCompartmentWrapper(first.ToObjectOrNull()));
  EXPECT_EQ(first.ToObjectOrNull(), second.ToObjectOrNull());
  EXPECT_EQ(main->wrappers->map.Count(), before + 1);
  EXPECT_EQ(LookupWrapper(main, OtherObject("obj")), first.ToObjectOrNull());
  // A wrapper of one of our own objects, wrapped back, is the object itself.
  {
    // Makes the opposite trip: the main global is wrapped for the other compartment, then that
    // wrapper is wrapped for the main one. The second step has to give back the original instead
    // of a wrapper around a wrapper.
    AutoRealm entered(cx(), mOther);
    JS::Value mine = JS::ObjectValue(global());
    ASSERT_TRUE(mOther->compartment->WrapValue(cx(), &mine));
    ASSERT_TRUE(IsCrossCompartmentWrapper(mine.ToObjectOrNull()));
    cx()->SetRealm(mMain);
    ASSERT_TRUE(main->WrapValue(cx(), &mine));
    EXPECT_EQ(mine.ToObjectOrNull(), global());
    // Restores the realm that `entered` switched to, so that its scope ends from the same realm it
    // began in.
    cx()->SetRealm(mOther);
  }
}

struct ScriptCase {
  const char* what;
  const char* script;
  const char* expected;
};

TEST_F(CrossCompartmentTest, OperationsGoThroughTheTargetRealm) {
  // The rows run in order and share both globals. `Reflect.ownKeys(other.obj)` expects just 'a'
  // and so must stay ahead of the last row, which adds 'g' to the same object. The getter `me`
  // compares its this value with `acc`: read through the wrapper it sees the target and gives
  // true, while with `{}` as receiver it sees a wrapper of that object and gives false.
  // `seesOwnProto({})` is false because the prototype it gets belongs to the main realm.
  const ScriptCase cases[] = {
      {"the same foreign object is the same wrapper", "other.obj === other.obj", "true"},
      {"a call runs in the target's realm", "other.whoami()", "other"},
      {"an argument comes back as itself", "(o => other.roundtrip(o) === o)({})", "true"},
      {"an argument is a wrapper on the other side", "other.seesOwnProto({})", "false"},
      {"an object made there has that realm's prototype",
       "Object.getPrototypeOf(new other.Object()) === other.Object.prototype", "true"},
      {"the wrapper as receiver is the target", "other.acc.me", "true"},
      {"another receiver is wrapped", "Reflect.get(other.acc, 'me', {})", "false"},
      {"a thrown error is the thrower's own, wrapped",
       "(function () { try { other.thrower(); } catch (e) { return [e instanceof other.TypeError, "
       "e instanceof TypeError, e.constructor === other.TypeError, e.message].join(); } })()",
       "true,false,true,boom"},
      {"an error a native reports is made in the native's realm",
       "(function () { try { other.Object.defineProperty(1); } catch (e) {"
       " return [e.constructor === other.TypeError, e instanceof TypeError].join(); } })()",
       "true,false"},
      {"the same error thrown twice is the same wrapper",
       "(function () { var e1, e2; other.evil = new other.TypeError('x');"
       " try { other.Reflect.apply(other.Function('throw evil'), null, []); } catch (e) { e1 = e; }"
       " try { other.Reflect.apply(other.Function('throw evil'), null, []); } catch (e) { e2 = e; }"
       " return e1 === e2 && e1 === other.evil; })()",
       "true"},
      {"keys cross", "Reflect.ownKeys(other.obj).join()", "a"},
      {"values set through the wrapper are wrapped",
       "(mine => (other.stored = mine, other.roundtrip(other.stored) === mine))({})", "true"},
      {"typeof a wrapped function", "typeof other.whoami", "function"},
      {"defineProperty with an accessor",
       "(Object.defineProperty(other.obj, 'g', { get() { return 5; }, configurable: true }), "
       "other.obj.g)",
       "5"},
  };
  for (const ScriptCase& c : cases) {
    EXPECT_EQ(Eval(c.script), c.expected) << c.what;
  }
}

TEST_F(CrossCompartmentTest, OpaqueWrapperShowsNothing) {
  Rooted<JSObject*> target(cx()->runtime(), RootKind::Object, OtherObject("whoami"));
  // The target is a function the main realm can normally call through its wrapper. Any refusal
  // below therefore comes from the handler passed here and not from the target.
  JSObject* opaque = NewWrapper(cx(), target.get(), &OpaqueCrossCompartmentWrapper::singleton);
  ASSERT_NE(opaque, nullptr);
  ObjectOpResult result;
  ASSERT_TRUE(NativeDefineProperty(cx(), global(), PropertyKey::FromAtom(Atom("op")),
                                   PropertyDescriptor::Data(JS::ObjectValue(opaque)), &result));
  EXPECT_STREQ(ProxyClassName(cx(), AsProxy(opaque)), "Opaque");
  // `name` and `length` are own properties of an ordinary function, so finding neither of them
  // shows that the handler answers without consulting the target.
  const ScriptCase cases[] = {
      {"callable by the test", "typeof op", "function"},
      {"calling throws", "(function () { try { op(); } catch (e) { return e.name; } })()",
       "TypeError"},
      {"no keys", "Reflect.ownKeys(op).length", "0"},
      {"no properties", "op.name === undefined && !('length' in op)", "true"},
      {"no prototype", "Object.getPrototypeOf(op)", "null"},
      {"cannot be made non-extensible",
       "(function () { try { Object.preventExtensions(op); } catch (e) { return e.message; } })()",
       "can't prevent extensions on this object"},
  };
  for (const ScriptCase& c : cases) {
    EXPECT_EQ(Eval(c.script), c.expected) << c.what;
  }
}

TEST_F(CrossCompartmentTest, ErrorIsCopiedIntoTheRealmLeftTo) {
  EnteredRealm entered(cx());
  // `entered` was set up with the main realm current, and that is the realm it has to return to.
  entered.enter(mOther);
  JS::CompileOptions options;
  options.fileName = "t.js";
  options.lineno = 1;
  const char source[] = "throw new TypeError('from there')";
  JS::Value ignored;
  // The script fails with its TypeError still pending and the other realm still entered, which is
  // the state CopyErrorOnRealmExit starts from.
  ASSERT_FALSE(JS::EvaluateUtf8(cx(), options, source, strlen(source), &ignored));
  JSObject* foreign = cx()->UnwrappedException().ToObjectOrNull();
  ASSERT_EQ(JS::GetObjectRealmOrNull(foreign), mOther);
  // Leaves the entered realm and replaces the pending error in one step, so afterwards `entered`
  // is empty and the exception belongs to the main realm.
  CopyErrorOnRealmExit(cx(), entered);
  EXPECT_FALSE(entered.isSome());
  EXPECT_EQ(CurrentRealm(cx()), mMain);
  ASSERT_TRUE(cx()->IsExceptionPending());
  JSObject* copy = cx()->UnwrappedException().ToObjectOrNull();
  ASSERT_NE(copy, nullptr);
  // The pending value is a real error object of the main realm and not a wrapper, which is why its
  // type and message can be read from it directly.
  EXPECT_EQ(JS::GetObjectRealmOrNull(copy), mMain);
  EXPECT_EQ(ErrorObjectType(copy), JS::JSEXN_TYPEERR);
  EXPECT_EQ(StringToUtf8(ErrorObjectMessage(copy)), "from there");
  cx()->ClearExceptionIfThrowing();
}

TEST_F(CrossCompartmentTest, NukedWrappersAreDeadAndNoNewOnesAreMade) {
  // The two globals hold the wrappers from before the nuke. Reading `other.obj` afresh later would
  // go through `other`, which is itself a wrapper into the nuked realm.
  ASSERT_EQ(Run("var f = other.whoami; var o = other.obj;"), "");
  ASSERT_EQ(Eval("o.a"), "1");
  ASSERT_TRUE(NukeCrossCompartmentWrappers(cx(), AllCompartments(), mOther,
                                           NukeReferencesToWindow::Nuke,
                                           NukeReferencesFromTarget::All));
  // A dead proxy keeps answering whether it is callable, so typeof still says 'function' although
  // the call itself throws.
  EXPECT_EQ(Eval("typeof f"), "function");
  EXPECT_EQ(Eval("(function () { try { f(); } catch (e) { return e.message; } })()"),
            "can't access dead object");
  EXPECT_EQ(Eval("(function () { try { o.a; } catch (e) { return e.message; } })()"),
            "can't access dead object");
  // Asking a dead proxy for its prototype gives null and does not throw, and
  // Object.prototype.toString renders null as '[object Null]'.
  EXPECT_EQ(Eval("Object.prototype.toString.call(Object.getPrototypeOf(o))"), "[object Null]");
  EXPECT_TRUE(RealmIncomingWrappersNuked(mOther->global));
  EXPECT_FALSE(mMain->compartment->AllowsNewWrapperFor(mOther->global));
  JS::Value again = JS::ObjectValue(mOther->global);
  // Wrapping still succeeds after the nuke, but it hands out a dead proxy in place of a live
  // wrapper. Callers cannot take a true result as proof of a usable object.
  ASSERT_TRUE(mMain->compartment->WrapValue(cx(), &again));
  EXPECT_TRUE(IsDeadProxyObject(again.ToObjectOrNull()));
}

TEST_F(CrossCompartmentTest, RemappingKeepsTheWrapperAndChangesItsTarget) {
  ASSERT_EQ(Run("var o = other.obj;"), "");
  ASSERT_EQ(Eval("o.a"), "1");
  Rooted<JSObject*> oldTarget(cx()->runtime(), RootKind::Object, OtherObject("obj"));
  Rooted<JSObject*> newTarget(cx()->runtime(), RootKind::Object, OtherObject("acc"));
  JSObject* wrapper = LookupWrapper(mMain->compartment, oldTarget.get());
  ASSERT_NE(wrapper, nullptr);
  // The wrapper object stays the same and is filed under its new target. Script variables such as
  // `o` therefore follow along without being touched.
  ASSERT_TRUE(RemapWrappersOfTarget(cx(), oldTarget.get(), newTarget.get()));
  EXPECT_EQ(LookupWrapper(mMain->compartment, oldTarget.get()), nullptr);
  EXPECT_EQ(LookupWrapper(mMain->compartment, newTarget.get()), wrapper);
  EXPECT_EQ(AsProxy(wrapper)->target(), newTarget.get());
  // `acc` has no property `a`, so `o.a` is undefined and join() writes it as an empty string. With
  // the single key 'me' this makes ',me'.
  EXPECT_EQ(Eval("[o.a, Object.keys(o).join()].join()"), ",me");
  // Rebuilding keeps identity too.
  ASSERT_TRUE(RebuildWrappers(cx(), SingleCompartment(mMain->compartment),
                              SingleCompartment(mOther->compartment)));
  EXPECT_EQ(LookupWrapper(mMain->compartment, newTarget.get()), wrapper);
  EXPECT_EQ(Eval("Object.keys(o).join()"), "me");
}

// A native method that accepts one object as its this value and records where it ran.
struct MethodLog {
  // Compared by pointer, so a wrapper of this object does not pass AcceptsLoggedObject and has to
  // be unwrapped before the method can run.
  JSObject* accepted = nullptr;
  JSObject* seenThis = nullptr;
  Realm* ranIn = nullptr;
  int calls = 0;
};
// A global because the two callbacks are plain function pointers with no argument for test data.
// The test resets it before its first call.
MethodLog gMethod;

bool AcceptsLoggedObject(const JS::Value& aThis) {
  return aThis.IsObject() && aThis.ToObjectOrNull() == gMethod.accepted;
}

// Returns its first argument, so that the result's wrapping shows.
bool LoggedMethod(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  ++gMethod.calls;
  // The argument array holds the callee in slot 0, the this value in slot 1 and the first argument
  // in slot 2. The result later overwrites the callee.
  gMethod.seenThis = aVp[1].ToObjectOrNull();
  gMethod.ranIn = CurrentRealm(aCx);
  aVp[0] = aArgc ? aVp[2] : JS::UndefinedValue();
  return true;
}

TEST_F(CrossCompartmentTest, NativeMethodsRunOnWhatTheProxyStandsFor) {
  ASSERT_EQ(Run("function mainMethod() {} var mainObj = {};"), "");
  Rooted<JSObject*> target(cx()->runtime(), RootKind::Object, OtherObject("obj"));
  JS::Value wrapped = JS::ObjectValue(target.get());
  ASSERT_TRUE(mMain->compartment->WrapValue(cx(), &wrapped));
  JS::Value callee;
  // The script function stands in the callee slot to lend its name to the error messages checked
  // below. The code that actually runs is LoggedMethod.
  ASSERT_TRUE(GetPropertyOfObject(cx(), global(), PropertyKey::FromAtom(Atom("mainMethod")),
                                  &callee));
  JS::Value mainObj;
  ASSERT_TRUE(GetPropertyOfObject(cx(), global(), PropertyKey::FromAtom(Atom("mainObj")),
                                  &mainObj));
  gMethod = MethodLog{};
  gMethod.accepted = target.get();

  // Through the cross-compartment wrapper: the target's realm, the unwrapped this, and a result
  // wrapped back (the main realm's object comes back as itself).
  JS::Value vp[3] = {callee, wrapped, mainObj};
  // The wrapper fails the acceptance test at first, so the call goes on through its handler, which
  // enters the target's realm and tries again with the target as this. The current realm has to be
  // the main one again afterwards.
  ASSERT_TRUE(CallNonGenericMethod(cx(), AcceptsLoggedObject, LoggedMethod, 1, vp));
  EXPECT_EQ(gMethod.calls, 1);
  EXPECT_EQ(gMethod.seenThis, target.get());
  EXPECT_EQ(gMethod.ranIn, mOther);
  EXPECT_EQ(CurrentRealm(cx()), mMain);
  EXPECT_EQ(vp[0].ToObjectOrNull(), mainObj.ToObjectOrNull());

  // A same-compartment forwarding wrapper hands the method its target.
  {
    AutoRealm entered(cx(), mOther);
    JSObject* forwarding = NewWrapper(cx(), target.get());
    ASSERT_NE(forwarding, nullptr);
    JS::Value local[3] = {JS::UndefinedValue(), JS::ObjectValue(forwarding), JS::Int32Value(4)};
    ASSERT_TRUE(CallNonGenericMethod(cx(), AcceptsLoggedObject, LoggedMethod, 1, local));
    EXPECT_EQ(gMethod.seenThis, target.get());
    EXPECT_EQ(local[0].ToInt32(), 4);
  }

  struct Refusal {
    const char* what;
    JS::Value thisv;
    const char* message;
  };
  JSObject* dead = NewDeadProxyObject(cx(), nullptr);
  ASSERT_NE(dead, nullptr);
  const Refusal refusals[] = {
      {"a plain object", mainObj, "mainMethod method called on incompatible"},
      {"a number", JS::Int32Value(1), "mainMethod method called on incompatible"},
      {"a dead proxy", JS::ObjectValue(dead), "can't access dead object"},
  };
  for (const Refusal& r : refusals) {
    int before = gMethod.calls;
    JS::Value args[3] = {callee, r.thisv, JS::UndefinedValue()};
    EXPECT_FALSE(CallNonGenericMethod(cx(), AcceptsLoggedObject, LoggedMethod, 1, args)) << r.what;
    // An unchanged count shows that the native method was not entered for a refused this value.
    EXPECT_EQ(gMethod.calls, before) << r.what;
    ASSERT_TRUE(cx()->IsExceptionPending()) << r.what;
    JSString* text = ConvertValueToString(cx(), cx()->UnwrappedException());
    cx()->ClearExceptionIfThrowing();
    ASSERT_NE(text, nullptr);
    // The table gives just a fragment of each message, so this searches the text instead of
    // comparing all of it.
    EXPECT_NE(StringToUtf8(text).find(r.message), std::string::npos)
        << r.what << ": " << StringToUtf8(text);
  }
}

TEST_F(CrossCompartmentTest, WrappedRegExpsGiveTheirCompiledPattern) {
  ASSERT_EQ(Run("var re = /a+b/gi;"), "");
  // Both realms get a global named `re`, with different patterns and flags, so picking the wrong
  // one would show in the checks below.
  cx()->SetRealm(mOther);
  ASSERT_EQ(Run("var re = /c*d/y;"), "");
  cx()->SetRealm(mMain);
  Rooted<JSObject*> foreign(cx()->runtime(), RootKind::Object, OtherObject("re"));
  JS::Value wrapped = JS::ObjectValue(foreign.get());
  ASSERT_TRUE(mMain->compartment->WrapValue(cx(), &wrapped));
  irregexp::RegExpShared* shared = ProxyRegExpToShared(cx(), AsProxy(wrapped.ToObjectOrNull()));
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(shared->source == u"c*d");
  EXPECT_EQ(shared->flags, RegExpObjectFlags(foreign.get()));
  // The compiled pattern has to be the one for the current zone, so the foreign regexp's own data
  // is converted to that zone before the pointers are compared.
  EXPECT_EQ(shared, RegExpSharedForCurrentZone(cx(), RegExpObjectShared(cx(), foreign.get())));

  JS::Value mine;
  ASSERT_TRUE(GetPropertyOfObject(cx(), global(), PropertyKey::FromAtom(Atom("re")), &mine));
  JSObject* forwarding = NewWrapper(cx(), mine.ToObjectOrNull());
  ASSERT_NE(forwarding, nullptr);
  EXPECT_EQ(ProxyRegExpToShared(cx(), AsProxy(forwarding)),
            RegExpObjectShared(cx(), mine.ToObjectOrNull()));

  // Once the wrapper is cut there is no pattern to reach: the call returns null and leaves an
  // exception pending, which is cleared before the test ends.
  NukeCrossCompartmentWrapper(cx(), wrapped.ToObjectOrNull());
  EXPECT_EQ(ProxyRegExpToShared(cx(), AsProxy(wrapped.ToObjectOrNull())), nullptr);
  EXPECT_TRUE(cx()->IsExceptionPending());
  cx()->ClearExceptionIfThrowing();
}

}  // namespace
}  // namespace js
