// Realms and their globals over a started engine: standard classes made on demand from their
// class descriptions, the switched-off and classless keys, feature-gated
// functions, the stack-capture budget, function realms, and function objects as scripts see them
// (names, source text, lazy own properties, call, apply and instanceof).
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "js/src/builtin/Function.h"
#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineCells.h"
#include "js/src/vm/ErrorObject.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/KeyEnumeration.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/Symbols.h"
#include "js/src/vm/tests/RealmFixture.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/diagnostics/Logging.h"

namespace js {
namespace {

// Starts the logging modules before the first test, then checks a live engine from two sides:
// scripts whose results come back as text, and direct C++ calls on the same context. A test enters
// a realm with NewGlobal, and what a script leaves in a global variable such as f or e is picked
// up again from C++ by name. A call that fails leaves its exception pending on the context, so
// tests print or clear it before going on. ErrorObjectTest adds helpers for scripts that throw and
// for the error held in the global e. Engine switches changed by a test are put back in TearDown.
class LoggingEnvironment : public testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
// The variable exists for its initialiser, which registers the environment during static
// initialisation, before any test runs. GoogleTest takes ownership of the object and deletes it,
// so nothing here may free it.
[[maybe_unused]] testing::Environment* const sLogging =
    testing::AddGlobalTestEnvironment(new LoggingEnvironment);

using test::RealmTest;

TEST_F(RealmTest, FunctionOnAFreshGlobalInitialisesObjectFirst) {
  NativeObject* global = NewGlobal();
  // A bare global: Object and Function are made by the global's creation, so take them apart by
  // asking a second realm without them.
  ASSERT_NE(GlobalPrototypeSlot(global, kProtoKeyObject), nullptr);
  // Both slots of both classes are emptied. If a constructor or prototype were left in place, the
  // checks below could pass on the objects from the global's creation and not on new ones.
  SetGlobalConstructorSlot(global, kProtoKeyObject, nullptr);
  SetGlobalPrototypeSlot(global, kProtoKeyObject, nullptr);
  SetGlobalConstructorSlot(global, kProtoKeyFunction, nullptr);
  SetGlobalPrototypeSlot(global, kProtoKeyFunction, nullptr);
  // Function alone is asked for. Object has to come back as a side effect, because
  // Function.prototype needs Object.prototype as its own prototype.
  ASSERT_TRUE(InitStandardClassOnGlobal(mCx, global, kProtoKeyFunction, 1));
  EXPECT_NE(GlobalConstructorSlot(global, kProtoKeyObject), nullptr);
  EXPECT_NE(GlobalConstructorSlot(global, kProtoKeyFunction), nullptr);
  JSObject* functionProto = GlobalPrototypeSlot(global, kProtoKeyFunction);
  // The link must lead to the Object.prototype now in the slot. Making Function first would leave
  // it without that parent.
  EXPECT_EQ(functionProto->staticPrototype(), GlobalPrototypeSlot(global, kProtoKeyObject));
  EXPECT_TRUE(IsFunctionObject(GlobalConstructorSlot(global, kProtoKeyFunction)));
}

// The global inherits from Object.prototype, whose own prototype stays null for good.
TEST_F(RealmTest, GlobalInheritsFromAnImmutableObjectPrototype) {
  NewGlobal();
  struct Case {
    const char* script;
    const char* result;
  } cases[] = {
      {"Object.getPrototypeOf(globalThis) === Object.prototype", "true"},
      {"typeof this.propertyIsEnumerable + this.propertyIsEnumerable('Object')", "functionfalse"},
      {"Object.setPrototypeOf(Object.prototype, Object.create(null))",
       "error: TypeError: can't set prototype of this object"},
      {"Reflect.setPrototypeOf(Object.prototype, {}) + ',' + "
       "Reflect.setPrototypeOf(Object.prototype, null)",
       "false,true"},
      // Other built-in prototypes keep theirs: %GeneratorFunction.prototype%.constructor is
      // read-only, and a BigInt's toJSON getter sees the BigInt.
      {"d = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(function* () {}), "
       "'constructor'); [d.writable, d.configurable].join()",
       "false,true"},
      {"Object.defineProperty(BigInt.prototype, 'toJSON', { get() { 'use strict'\n "
       "return () => typeof this } }); JSON.stringify(1n)",
       "\"bigint\""},
  };
  // The cases share one realm and run in order. The two Reflect calls give "false,true": an
  // immutable prototype refuses a different value, but setting the value it already has, null,
  // counts as success.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(Run(c.script), c.result);
  }
}

TEST_F(RealmTest, ClasslessAndSwitchedOffKeysMakeNothing) {
  NativeObject* global = NewGlobal();
  // Changed after the global exists, so the switch has to be read when the class is asked for.
  // TearDown restores the saved settings for the next test.
  GetEngineFeatureSettings().temporal = false;
  struct Case {
    uint32_t key;
    const char* name;
  } cases[] = {
      // No class of these keys is part of this engine yet: the message names "constructor".
      {kProtoKeyAsyncIterator, "constructor"},
      {kProtoKeyTemporal, "constructor"},
      {kProtoKeyZonedDateTime, "constructor"},
  };
  // PendingExceptionText at the end of a pass also clears the exception. Without that, the
  // IsExceptionPending check in the next pass would see the TypeError of this one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsStandardClassSwitchedOff(mCx, c.key));
    // The last argument picks what happens when there is no class to make. With 0 the call
    // succeeds, makes nothing and leaves no exception; with 1 it fails with a TypeError. In both
    // cases the constructor slot stays null, so success alone does not mean that a constructor
    // exists.
    EXPECT_TRUE(InitStandardClassOnGlobal(mCx, global, c.key, 0));
    EXPECT_FALSE(mCx->IsExceptionPending());
    EXPECT_EQ(GlobalConstructorSlot(global, c.key), nullptr);
    EXPECT_FALSE(InitStandardClassOnGlobal(mCx, global, c.key, 1));
    EXPECT_EQ(GlobalConstructorSlot(global, c.key), nullptr);
    EXPECT_EQ(PendingExceptionText(), std::string("TypeError: ") + c.name + " is disabled");
  }
  // A key of no class here: mode 1 names "constructor".
  EXPECT_FALSE(InitStandardClassOnGlobal(mCx, global, 63, 1));
  // The message of this failure is not compared, but the exception still has to go before further
  // calls use the context.
  mCx->ClearExceptionIfThrowing();
  EXPECT_EQ(ProtoKeyClassName(55), std::string("Intl.NumberFormat"));
  // Some keys are not valid input for this query and end the process instead of giving an answer.
  // The death check runs the call in a child process, so this test's engine is untouched.
  EXPECT_DEATH((void)IsStandardClassSwitchedOff(mCx, kProtoKeyWasmFunction),
               "unexpected JSProtoKey");
}

TEST_F(RealmTest, StandardClassesAreMadeOnFirstUseAndBoundOnce) {
  NativeObject* global = NewGlobal();
  // An empty slot here shows that creating the global did not make Math. The script on the next
  // line triggers it by looking the name up.
  EXPECT_EQ(GlobalConstructorSlot(global, kProtoKeyMath), nullptr);
  EXPECT_EQ(Run("typeof Math.max + ' ' + Math.max(1, 2)"), "function 2");
  JSObject* math = GlobalConstructorSlot(global, kProtoKeyMath);
  ASSERT_NE(math, nullptr);
  EXPECT_EQ(Run("Math"), "[object Math]");
  EXPECT_EQ(Run("r = Math.random(); r >= 0 && r < 1 && Math.random() !== r"), "true");
  // Comparing pointers shows that later uses found the existing object and did not make and bind
  // another one.
  EXPECT_EQ(GlobalConstructorSlot(global, kProtoKeyMath), math);
  // Asking for a prototype makes the class too.
  EXPECT_EQ(Run("(5).toFixed(2) + ' ' + (255).toString(16)"), "5.00 ff");
  EXPECT_NE(GlobalConstructorSlot(global, kProtoKeyNumber), nullptr);
  // The prototype link: read-only and permanent "prototype", writable "constructor".
  EXPECT_EQ(Run("Date.prototype.constructor === Date"), "true");
  // Both assignments are sloppy-mode writes to a read-only property, so they are dropped without
  // an error. The typeof therefore still sees the original prototype object and not the number 2.
  EXPECT_EQ(Run("Date.prototype = 1; Boolean.prototype = 2; typeof Boolean.prototype"), "object");
  EXPECT_EQ(Run("delete Number.prototype"), "false");
  EXPECT_EQ(Run("Number.prototype.constructor = 3; Number.prototype.constructor"), "3");
  // The && yields its last operand when the first is true, so the expected text is the typeof
  // result "object" and not "true".
  EXPECT_EQ(Run("globalThis === this && typeof globalThis.Math"), "object");
  EXPECT_EQ(Run("parseFloat === Number.parseFloat && ({}) instanceof Object"), "true");
  EXPECT_EQ(Run("NaN !== NaN && Infinity > 0 && undefined === void 0 && !delete NaN"), "true");
}

// However many properties a global already has, a standard class made by the name lookup that
// misses it is found by that same lookup (the new binding may start a new property map).
TEST_F(RealmTest, LazyClassesAreFoundAtEveryGlobalPropertyCount) {
  // Every count gets a fresh global, since a class made in one pass would already be bound in the
  // next and the lookup would not miss. The realms pile up in mRealms until TearDown destroys
  // them.
  for (int vars = 0; vars < 16; ++vars) {
    SCOPED_TRACE(vars);
    NewGlobal();
    std::string script;
    for (int i = 0; i < vars; ++i) script += "var v" + std::to_string(i) + " = 0; ";
    // The trailing "; " matters: Run splits the text at the last one. With vars at 2 the engine
    // gets "var v0 = 0; var v1 = 0; function T() {}; __r = (String(7) + ...)", so the declarations
    // stay statements and the final expression alone is wrapped.
    script += "function T() {}; ";
    EXPECT_EQ(Run(script + "String(7) + Boolean(0) + typeof Function + typeof T"),
              "7falsefunctionfunction");
    // The same kind of miss, this time from inside a function body and for classes the first
    // script did not name. T is included to show that an ordinary global is still found next to
    // them.
    EXPECT_EQ(Run("(function () { return typeof Number + typeof Map + typeof T })()"),
              "functionfunctionfunction");
  }
}

TEST_F(RealmTest, FrozenBuiltinsExceptDate) {
  RealmCreationOptions options;
  options.freezeBuiltins = true;
  NativeObject* global = NewGlobal(options);
  ASSERT_NE(global, nullptr);
  // Number and Date are made on demand, so they are created here before their slots are read.
  // Otherwise the checks below could be handed a null object.
  ASSERT_NE(GetOrCreateConstructor(mCx, global, kProtoKeyNumber), nullptr);
  ASSERT_NE(GetOrCreateConstructor(mCx, global, kProtoKeyDate), nullptr);
  bool frozen = false;
  ASSERT_TRUE(TestIntegrityLevel(mCx, GlobalConstructorSlot(global, kProtoKeyNumber),
                                 IntegrityLevel::Frozen, &frozen));
  EXPECT_TRUE(frozen);
  bool sealed = false;
  // The prototype is tested for Sealed, the weaker level: no properties can be added or removed,
  // but values may still be writable. The constructor above is held to Frozen, which also demands
  // read-only data properties.
  ASSERT_TRUE(TestIntegrityLevel(mCx, GlobalPrototypeSlot(global, kProtoKeyNumber),
                                 IntegrityLevel::Sealed, &sealed));
  EXPECT_TRUE(sealed);
  // The variable still holds true from the Number check, so the false expected below must have
  // been written by this call.
  ASSERT_TRUE(TestIntegrityLevel(mCx, GlobalConstructorSlot(global, kProtoKeyDate),
                                 IntegrityLevel::Frozen, &frozen));
  EXPECT_FALSE(frozen);
  // The bindings: read-only and permanent, except Date's.
  EXPECT_EQ(Run("Number = 1; Date = 2; typeof Number + ' ' + Date"), "function 2");
  EXPECT_EQ(Run("delete Math"), "false");
}

TEST_F(RealmTest, SwitchedOffFeaturesDefineNoFunctions) {
  // Switched off before the global and the table below, so every definition in this test sees the
  // switch off.
  GetEngineFeatureSettings().errorCaptureStackTrace = false;
  NativeObject* global = NewGlobal();
  JSObject* function = GlobalConstructorSlot(global, kProtoKeyFunction);
  // The entry with a null name ends the table. The three real entries share one native because the
  // test looks at which names get defined and does not call them.
  static const JS::FunctionSpec kSpecs[] = {
      {"captureStackTrace", FunctionProtoNative, nullptr, 0, 0, nullptr},
      {"isError", FunctionProtoNative, nullptr, 0, 0, nullptr},
      {"toSource", FunctionProtoNative, nullptr, 0, 0, nullptr},
      {nullptr, nullptr, nullptr, 0, 0, nullptr},
  };
  // The call reports success although two of the three names are skipped. A gated function is left
  // out quietly, so a caller cannot learn from the result which names exist.
  ASSERT_TRUE(DefineFunctionsFromSpec(mCx, function, kSpecs));
  EXPECT_FALSE(HasOwn(function, "captureStackTrace"));
  EXPECT_TRUE(HasOwn(function, "isError"));
  // toSource needs the realm's option.
  EXPECT_FALSE(HasOwn(function, "toSource"));
  // Only a function-class target is gated: on a plain object the name is defined.
  NativeObject* plain = NewPlainObjectInRealm(mCx);
  ASSERT_TRUE(DefineFunctionsFromSpec(mCx, plain, kSpecs));
  EXPECT_TRUE(HasOwn(plain, "captureStackTrace"));
  EXPECT_EQ(Run("typeof Function.prototype.toSource"), "undefined");
}

TEST_F(RealmTest, TrustedRealmsAlwaysCaptureStacks) {
  // Principals are opaque pointers here, so the address of any static object will do. Its value is
  // not used.
  static const int kPrincipals = 0;
  mCx->runtime()->trustedPrincipals = &kPrincipals;
  NewGlobal({}, &kPrincipals);
  Realm* trusted = mRealms.back();
  NewGlobal();
  Realm* ordinary = mRealms.back();
  // The runtime's pointer is cleared after both realms exist and before they are questioned. The
  // trusted realm must keep its privilege on its own, as the isSystem check at the end confirms.
  mCx->runtime()->trustedPrincipals = nullptr;
  int granted = 0;
  // Nothing is thrown in this loop, so asking is itself what spends the budget. The ordinary realm
  // says yes 51 times in 100 and the trusted one says yes every time. Code that asks without
  // capturing a stack still uses up a grant.
  for (int i = 0; i < 100; ++i) granted += ordinary->MayCaptureThrowStack() ? 1 : 0;
  EXPECT_EQ(granted, 51);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(trusted->MayCaptureThrowStack());
  EXPECT_TRUE(trusted->isSystem);
}

TEST_F(RealmTest, FunctionRealmsAndRealmAccessors) {
  NativeObject* global = NewGlobal();
  Realm* realm = mRealms.back();
  // The closing 0 gives Run a plain value to return, so the assertion does not depend on how a
  // function prints. The function itself stays in the global f, where the lines below fetch it.
  ASSERT_EQ(Run("f = function () {}; 0"), "0");
  JS::Value f;
  JSAtom* name = Atomize(mCx, "f", 1);
  ASSERT_TRUE(NativeGetProperty(mCx, global, JS::ObjectValue(global), AtomToPropertyKey(name), &f));
  EXPECT_EQ(JS::GetFunctionRealm(mCx, f.ToObjectOrNull()), realm);
  EXPECT_EQ(JS::GetFunctionRealm(mCx, global), realm);
  EXPECT_TRUE(JS::RealmHasReadyGlobal(realm));
  EXPECT_EQ(JS::GetRealmGlobalOrNull(realm), global);
  EXPECT_EQ(JS::GetObjectRealmOrNull(global), realm);
  EXPECT_EQ(JS::CurrentObjectPrototype(mCx), GlobalPrototypeSlot(global, kProtoKeyObject));
  EXPECT_EQ(JS::CurrentFunctionPrototype(mCx), GlobalPrototypeSlot(global, kProtoKeyFunction));
  // This object and the realm key object below are both made on first request and then handed out
  // again. They are two separate objects, as the last comparison shows, so one cannot stand in for
  // the other.
  JSObject* kept = JS::GetOrCreateGlobalPlainObject(mCx);
  EXPECT_EQ(JS::GetOrCreateGlobalPlainObject(mCx), kept);
  JSObject* key = GetOrCreateRealmKeyObject(mCx, global);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(GetOrCreateRealmKeyObject(mCx, global), key);
  EXPECT_NE(key, kept);
  // Built-in prototypes are made once by their initialiser.
  static int sInits = 0;
  // The initialiser has to store the prototype itself, under the same index 3 the caller asks for;
  // its return value tells success from failure and carries no object. The counter is static, so
  // the lambda can change it without a capture.
  auto init = [](JSContext* aCx, NativeObject* aGlobal, void*) {
    ++sInits;
    NativeObject* proto = NewPlainObjectInRealm(aCx);
    if (!proto) return false;
    StoreBuiltinPrototype(aGlobal, 3, proto);
    return true;
  };
  // The first request runs the initialiser and the second finds the stored object, so sInits ends
  // at 1. If the prototype were not stored, the second request would run it again and the count
  // would be 2.
  JSObject* builtin = EnsureBuiltinPrototype(mCx, global, 3, init, nullptr);
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(EnsureBuiltinPrototype(mCx, global, 3, init, nullptr), builtin);
  EXPECT_EQ(sInits, 1);
  EXPECT_FALSE(IsGlobalEvalFunction(global, JS::ObjectValue(builtin)));
  JSObject* errorProto = JS::GetOrCreateErrorPrototype(mCx);
  ASSERT_NE(errorProto, nullptr);
  EXPECT_EQ(errorProto, GlobalPrototypeSlot(global, kProtoKeyError));
  // This global has no window proxy, so there is nothing to swap in and the call gives the same
  // object back.
  EXPECT_EQ(OuterizeIfWindow(global), global);
  EXPECT_FALSE(GlobalHasWindowProxy(global));
  // The throw-type-error function is made once and always throws.
  JSObject* thrower = GetOrCreateThrowTypeErrorFunction(mCx, global);
  ASSERT_NE(thrower, nullptr);
  EXPECT_EQ(GetOrCreateThrowTypeErrorFunction(mCx, global), thrower);
  JS::Value ignored;
  // The call returns false and leaves the TypeError pending. The next line prints and clears it
  // and, through rfind with position 0, checks the start of the message without fixing the rest.
  EXPECT_FALSE(CallObject(mCx, thrower, JS::UndefinedValue(), nullptr, 0, &ignored));
  EXPECT_EQ(PendingExceptionText().rfind("TypeError: 'caller', 'callee', and 'arguments'", 0), 0u);
  // A function keeps the realm it was made in.
  NativeObject* other = NewGlobal();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(JS::GetFunctionRealm(mCx, f.ToObjectOrNull()), realm);
  EXPECT_EQ(JS::GetFunctionRealm(mCx, other), mRealms.back());
  // NewGlobal also entered the new realm, so calls that go by the current realm now answer for it,
  // while f still answers with the realm it was made in.
  EXPECT_NE(JS::CurrentObjectPrototype(mCx), GlobalPrototypeSlot(global, kProtoKeyObject));
}

// Function objects as scripts see them.
TEST_F(RealmTest, FunctionNamesLengthsAndSourceText) {
  NewGlobal();
  struct Case {
    const char* script;
    const char* result;
  } cases[] = {
      // Retained source: the exact slice, and the cached string on the second call.
      {"f = function (a, b) { return a + b; }; f.toString()", "function (a, b) { return a + b; }"},
      {"f.toString() === f.toString()", "true"},
      {"(x => x * 2).toString()", "x => x * 2"},
      // Methods start at their first token, prefixes and comments included.
      {"({ async /* a */ * /* b */ f() {} }).f.toString()", "async /* a */ * /* b */ f() {}"},
      {"({ *[ 'g' ] () {} }).g.toString()", "*[ 'g' ] () {}"},
      {"Object.getOwnPropertyDescriptor({ get /* a */ x() { return 1 } }, 'x').get.toString()",
       "get /* a */ x() { return 1 }"},
      {"Object.getOwnPropertyDescriptor({ set x(v) {} }, 'x').set.toString()", "set x(v) {}"},
      {"({ async() {} }).async.toString()", "async() {}"},
      // A class shows its whole text whether its constructor is written out or implied.
      {"class A /* a */ extends Object { constructor() { super(); } m() {} }; A.toString()",
       "class A /* a */ extends Object { constructor() { super(); } m() {} }"},
      {"B = class { m() {} }; B.toString()", "class { m() {} }"},
      // A callable proxy prints as a native; any other proxy is refused.
      {"Function.prototype.toString.call(new Proxy(function f() {}, {}))",
       "function () {\n    [native code]\n}"},
      {"Function.prototype.toString.call(new Proxy({}, {}))",
       "error: TypeError: Function.prototype.toString called on incompatible object"},
      // Natives with and without a name; getters print their bare property name.
      {"Math.max.toString()", "function max() {\n    [native code]\n}"},
      {"Function.prototype.toString()", "function () {\n    [native code]\n}"},
      // Lazy name and length: read-only, configurable, and not made again after deletion.
      {"Math.max.name + Math.max.length + Date.UTC.length", "max27"},
      {"delete Math.max.length && delete Math.max.name", "true"},
      // What shows through is Function.prototype's own length and name.
      {"Math.max.hasOwnProperty('length') + ' ' + Math.max.length + Math.max.name", "false 0"},
      {"f.length = 9; f.length", "2"},
      // Function.prototype.name (read-only, empty) shows through once the own name is gone.
      {"g = function () {}; delete g.name; g.name = 'x'; g.name === ''", "true"},
      // Lazy prototype for constructors only.
      {"p = function () {}; p.prototype.constructor === p", "true"},
      {"h = function (a, b, c) {}; delete h.length; h.hasOwnProperty('length') + ' ' + h.length",
       "false 0"},
      {"typeof Math.max.prototype + typeof (() => 1).prototype", "undefinedundefined"},
      {"q = function () {}; q.prototype = 5; q.prototype", "5"},
      {"delete p.prototype", "false"},
  };
  // The order of the cases matters, since they share one global. The first defines f, and later
  // ones read its text and its length of 2. Deleting Math.max.length and Math.max.name lasts as
  // well, so the next case reads false, a space, the inherited 0 and the empty inherited name,
  // which gives "false 0".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(Run(c.script), c.result);
  }
}

// A sloppy function's this is an object: the global this for undefined and null, a wrapper
// (the same one for the whole call) for primitives. Strict functions take this as it is.
TEST_F(RealmTest, SloppyFunctionsBindAnObjectThis) {
  NewGlobal();
  struct Case {
    const char* script;
    const char* result;
  } cases[] = {
      {"(function () { return this })() === globalThis", "true"},
      {"(function () { return this }).call(null) === globalThis", "true"},
      {"(function () { return (() => this)() })() === globalThis", "true"},
      {"o = { m: function () { return this } }; m = o.m; m() === globalThis && o.m() === o",
       "true"},
      {"typeof (function () { return this }).call(5)", "object"},
      {"(function () { var a = this\n return a === this && a instanceof Number }).call(5)",
       "true"},
      {"(function () { 'use strict'\n return this })()", "undefined"},
      {"typeof (function () { 'use strict'\n return this }).call(5)", "number"},
  };
  // Several of these scripts put a line break where "; " would be usual. Run cuts the text at its
  // last "; ", so one inside a function body would split the function in two and the script would
  // not parse. New cases with a single expression need the same care.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(Run(c.script), c.result);
  }
}

// Names a function takes from where it stands. Only a named function expression binds its own
// name inside its body; a property assignment names nothing.
TEST_F(RealmTest, FunctionsNamedByTheirPosition) {
  NewGlobal();
  struct Case {
    const char* script;
    const char* result;
  } cases[] = {
      {"o = {}; o.add = function () { return typeof add }; o.add()", "undefined"},
      {"add = 5; o.add = function () { return add }; o.add()", "5"},
      {"o.add.name === ''", "true"},
      {"o.f = function f() { return typeof f }; o.f()", "function"},
      {"v = function () { return typeof v }; v() + ' ' + v.name", "function v"},
      // Numeric keys name the function by the key's canonical text.
      {"({1: function () {}})[1].name", "1"},
      {"({1.5: () => 0})[1.5].name + ' ' + ({0x10: function () {}})[16].name", "1.5 16"},
      {"({3() {}})[3].name", "3"},
      {"Object.getOwnPropertyDescriptor({get 2() { return 0 }}, 2).get.name", "get 2"},
      {"({4: function named() {}})[4].name", "named"},
  };
  // Order counts here too. The first case expects typeof add to be "undefined", which holds until
  // the second case creates the global add; after that it would be "number". The third case reads
  // the function that the second stored in o.add.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(Run(c.script), c.result);
  }
}

TEST_F(RealmTest, CallApplyAndHasInstance) {
  NewGlobal();
  struct Case {
    const char* script;
    const char* result;
  } cases[] = {
      {"t = function () { return this; }; t.call() === globalThis", "true"},
      {"Math.max.call(null, 4, 9, 2) + Math.max.apply(null, [4, 9, 20])", "29"},
      {"Math.max.apply(null, null) === -Infinity", "true"},
      {"Math.max.apply(null, {length: 2, 0: 5, 1: 6})", "6"},
      {"Math.max.apply(null, 5)",
       "error: TypeError: second argument to Function.prototype.apply must be an array"},
      {"Math.max.apply(null, {length: 500000}) !== 1", "true"},
      {"Math.max.apply(null, {length: 500001})",
       "error: RangeError: too many arguments provided for a function call"},
      {"Function.prototype.call.call(1)",
       "error: TypeError: Function.prototype.call called on incompatible number"},
      {"C = function () {}; new C() instanceof C", "true"},
      {"new C() instanceof Object && !({} instanceof C)", "true"},
      {"(function () {}).caller + '' + (function () {}).arguments", "nullnull"},
      {"s = function () { 'use strict' }; s.arguments",
       "error: TypeError: 'caller', 'callee', and 'arguments' properties may not be accessed on "
       "strict mode functions or the arguments objects for calls to them"},
      {"K = class { constructor(x) { this.x = x; } m() {} }; new K(3).x", "3"},
      {"K(3)", "error: TypeError: cant call class constructor"},
      // super calls and super property reads through the home object.
      {"L = class extends K { constructor() { super(10); this.y = 2; } static s() { return "
       "super.name; } }; l = new L(); (l instanceof L && l instanceof K) + ' ' + l.x + l.y",
       "true 102"},
      {"L.s()", "K"},
      {"o = { m() { return super.x; } }; o.m()", "undefined"},
      {"gen = function* () {}; gen.hasOwnProperty('prototype') + ' ' + K.prototype.m.prototype",
       "true undefined"},
      {"(() => 1).caller",
       "error: TypeError: 'caller', 'callee', and 'arguments' properties may not be accessed on "
       "strict mode functions or the arguments objects for calls to them"},
  };
  // The cases build on each other: C, K and L are defined once and used further down. The pair
  // with lengths 500000 and 500001 marks the apply limit, which is inclusive; the allowed call
  // yields NaN, so it is compared with !== 1. In "true 102" the numbers 10 and 2 are appended as
  // text, not added.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(Run(c.script), c.result);
  }
  // The callee's name in these waits for value decompilation; the messages are the table's.
  EXPECT_EQ(Run("C.prototype = 3; ({}) instanceof C")
                .rfind("error: TypeError: 'prototype' property of ", 0),
            0u);
  // The script runs a second time for the next check because Run has already cleared the first
  // exception. The start and the ending phrase are matched apart, so the callee's spelling between
  // them is left open.
  EXPECT_EQ(Run("new Math.max()").rfind("error: TypeError: ", 0), 0u);
  EXPECT_NE(Run("new Math.max()").find("is not a constructor"), std::string::npos);
  // Symbol.hasInstance with a primitive this is false; with a function it is instanceof.
  JS::Value vp[3] = {JS::UndefinedValue(), JS::Int32Value(1), JS::ObjectValue(CurrentGlobal(mCx))};
  // The array follows the native calling convention: vp[0] is the callee on entry and the result
  // on return, vp[1] is the this value and vp[2] the first argument. Here this is the number 1, so
  // the native succeeds and writes false over the undefined in vp[0].
  ASSERT_TRUE(FunctionHasInstanceNative(mCx, 1, vp));
  EXPECT_TRUE(vp[0].IsBoolean() && !vp[0].ToBoolean());
}

TEST_F(RealmTest, EntryPointArgumentsMustBelongToTheContextsCompartment) {
  NativeObject* first = NewGlobal();
  Realm* firstRealm = mRealms.back();
  RealmCreationOptions shared;
  // This puts the sibling realm into the first one's compartment. The third global is made with
  // default options and lands in a different compartment, which the mismatch checks below depend
  // on.
  shared.existingCompartment = firstRealm->compartment;
  NativeObject* sibling = NewGlobal(shared);
  NativeObject* stranger = NewGlobal();
  ApiArgumentChecker checker(mCx);
  // Primitives and atoms pass anywhere, also outside every realm.
  JSAtom* atom = Atomize(mCx, "anything", 8);
  // The current realm is the stranger's at this point, as it was made last. The argument index, 0
  // here, is used in the failure message.
  for (const JS::Value& value : {JS::UndefinedValue(), JS::NullValue(), JS::Int32Value(3),
                                 JS::BooleanValue(true), JS::StringValue(atom)}) {
    checker.CheckValue(value, 0);
  }
  // A realm of the same compartment sees the other's objects without a wrapper.
  mCx->SetRealm(mRealms[1]);
  // mRealms[1] is the sibling, so its own object and the first realm's object both belong to the
  // current compartment. The checker was built while another realm was current, so it goes by the
  // context's realm at the time of each check.
  checker.CheckValue(JS::ObjectValue(first), 1);
  checker.CheckValue(JS::ObjectValue(sibling), 1);
  // A null script is accepted and skipped. It still takes position 0, so a bad object is reported
  // as argument 1, as the second death check below expects.
  ApiArgumentChecker::CheckScriptObjectAndValues(mCx, nullptr, first, JS::ObjectValue(sibling),
                                                 JS::UndefinedValue());
  // A mismatch ends the process, so it is run in a child and the test carries on with the same
  // context. The number passed in, 2, must come back in the message.
  EXPECT_DEATH(checker.CheckValue(JS::ObjectValue(stranger), 2),
               "\\*\\*\\* Compartment mismatch 0x[0-9a-f]+ vs\\. 0x[0-9a-f]+ at argument 2");
  EXPECT_DEATH(ApiArgumentChecker::CheckScriptObjectAndValues(
                   mCx, nullptr, stranger, JS::UndefinedValue(), JS::UndefinedValue()),
               "Compartment mismatch 0x[0-9a-f]+ vs\\. 0x[0-9a-f]+ at argument 1");
  // Outside every realm the context's compartment is null.
  mCx->SetRealm(nullptr);
  checker.CheckValue(JS::Int32Value(1), 0);
  // With no current realm, even an object that passed earlier is a mismatch. "(nil)" is how glibc
  // prints a null pointer, so this pattern is tied to that form.
  EXPECT_DEATH(checker.CheckValue(JS::ObjectValue(first), 3),
               "Compartment mismatch \\(nil\\) vs\\. 0x[0-9a-f]+ at argument 3");
}

// Names and source text of natives, accessors and clones, seen from C++.
TEST_F(RealmTest, NativeNamesAccessorNamesAndClones) {
  NativeObject* global = NewGlobal();
  JSObject* bufferProto = GetOrCreatePrototype(mCx, global, kProtoKeyArrayBuffer);
  ASSERT_NE(bufferProto, nullptr);
  PropertyDescriptor desc;
  bool found = false;
  JSAtom* byteLength = Atomize(mCx, "byteLength", 10);
  ASSERT_TRUE(
      GetOwnPropertyDescriptorById(mCx, bufferProto, AtomToPropertyKey(byteLength), &desc, &found));
  // A lookup that misses also returns true, so found has to be checked as well. The getter is
  // checked because the rest of the test calls on it, and a data property would not have one.
  ASSERT_TRUE(found && desc.getter);
  // The getter's name gets its prefix on first use; its text leaves the prefix out.
  EXPECT_EQ(StringToUtf8(GetFunctionNameOrEmpty(mCx, desc.getter)), "get byteLength");
  EXPECT_EQ(StringToUtf8(FunctionToSourceText(mCx, desc.getter, false)),
            "function byteLength() {\n    [native code]\n}");
  // A run-time name is not an explicit one: the native text has no name.
  NativeObject* native = NewNativeFunction(mCx, FunctionProtoNative, 3, nullptr);
  ASSERT_NE(native, nullptr);
  // The name is built from the prefix, a space and the key, which gives "set byteLength". This
  // function was created without a name, and the lines below show where the added one is used and
  // where it is not.
  ASSERT_TRUE(SetFunctionName(mCx, native, JS::StringValue(byteLength), FunctionPrefixKind::Set));
  EXPECT_EQ(StringToUtf8(FunctionAtom(native)), "set byteLength");
  EXPECT_EQ(StringToUtf8(FunctionToSourceText(mCx, native, false)),
            "function() {\n    [native code]\n}");
  char bytes[32];
  // A name given at run time does not count here either, so the result is the fallback
  // "anonymous".
  EXPECT_STREQ(GetFunctionNameBytes(mCx, native, bytes, sizeof bytes), "anonymous");
  // Laid out as in a native call: the getter as callee and the number 1 as this. The report takes
  // the method's name from the first and "number" from the second, and it returns false with the
  // exception pending.
  JS::Value vp[2] = {JS::ObjectValue(desc.getter), JS::Int32Value(1)};
  EXPECT_FALSE(ReportIncompatibleMethod(mCx, vp));
  EXPECT_EQ(PendingExceptionText(),
            "TypeError: get byteLength method called on incompatible number");
  // Symbol keys: "[description]", and the bare prefix for a symbol without one.
  JSAtom* x = Atomize(mCx, "x", 1);
  JS::Symbol* described = NewSymbol(mCx, JS::Symbol::kUniqueCode, x);
  JS::Symbol* bare = NewSymbol(mCx, JS::Symbol::kUniqueCode, nullptr);
  ASSERT_TRUE(described && bare);
  EXPECT_EQ(StringToUtf8(SymbolToFunctionName(mCx, described, FunctionPrefixKind::None)), "[x]");
  EXPECT_EQ(StringToUtf8(SymbolToFunctionName(mCx, described, FunctionPrefixKind::Get)), "get [x]");
  // The prefix brings its own space, so a symbol without a description leaves "get " with the
  // space at the end. With no prefix the same symbol gives an empty name.
  EXPECT_EQ(StringToUtf8(SymbolToFunctionName(mCx, bare, FunctionPrefixKind::Get)), "get ");
  EXPECT_EQ(StringToUtf8(SymbolToFunctionName(mCx, bare, FunctionPrefixKind::None)), "");
  EXPECT_EQ(
      StringToUtf8(PropertyKeyToFunctionName(mCx, PropertyKey::Int(7), FunctionPrefixKind::None)),
      "7");
  // A clone keeps flags, argument count and name, and may take another prototype.
  NativeObject* proto = NewPlainObjectInRealm(mCx);
  NativeObject* named = NewNativeFunction(mCx, FunctionProtoNative, 2, x, fnflags::kConstructor);
  // The last argument is the prototype for the clone. The checks below show the clone linked to
  // it, while the original keeps the realm's Function.prototype.
  NativeObject* clone = CloneFunctionReuseScript(mCx, named, nullptr, proto);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(FunctionFlags(clone), FunctionFlags(named));
  EXPECT_EQ(FunctionNargs(clone), 2);
  EXPECT_EQ(FunctionAtom(clone), x);
  EXPECT_EQ(FunctionNative(clone), FunctionProtoNative);
  EXPECT_EQ(clone->staticPrototype(), proto);
  EXPECT_EQ(named->staticPrototype(), GlobalPrototypeSlot(global, kProtoKeyFunction));
  // An allocation kind for twelve slots is not accepted for a function object, and the call ends
  // the process instead of returning null. Callers must pick a kind that suits functions.
  EXPECT_DEATH((void)CreateFunctionObject(mCx, FunctionProtoNative, 0, 0, nullptr, nullptr, nullptr,
                                          NativeObject::AllocKindForSlots(12)),
               "Bad object alloc kind");
}

// The embedding's class set-up from tables.
TEST_F(RealmTest, ClassesFromSpecTables) {
  NativeObject* global = NewGlobal();
  static const JS::FunctionSpec kProtoFunctions[] = {
      {"answer", FunctionProtoNative, nullptr, 0, 0, nullptr},
      {nullptr, nullptr, nullptr, 0, 0, nullptr},
  };
  JSObject* ctor = nullptr;
  JSObject* proto =
      InitClassFromSpecs(mCx, global, nullptr, nullptr, "Thing", FunctionConstructorNative, 1,
                         nullptr, kProtoFunctions, nullptr, nullptr, &ctor);
  ASSERT_NE(proto, nullptr);
  ASSERT_NE(ctor, nullptr);
  EXPECT_TRUE(FunctionIsConstructor(ctor));
  EXPECT_EQ(Run("Thing.prototype.constructor === Thing && typeof Thing.prototype.answer"),
            "function");
  EXPECT_EQ(Run("delete Thing.prototype"), "false");
  EXPECT_EQ(proto->staticPrototype(), GlobalPrototypeSlot(global, kProtoKeyObject));
  // Without a native the prototype itself is bound under the name.
  JSObject* alone = InitClassFromSpecs(mCx, global, nullptr, nullptr, "Alone", nullptr, 0, nullptr,
                                       kProtoFunctions, nullptr, nullptr, &ctor);
  ASSERT_NE(alone, nullptr);
  // The out parameter is overwritten with the prototype itself, so a caller cannot assume that it
  // received a function.
  EXPECT_EQ(ctor, alone);
  EXPECT_EQ(Run("typeof Alone.answer"), "function");
}

// ---- Error objects ----

class ErrorObjectTest : public RealmTest {
 protected:
  // Runs aScript, which must throw, and gives the printed exception's message.
  std::string Thrown(const std::string& aScript) {
    // The script is run as it stands, unlike in Run: throw is a statement and could not be placed
    // inside the "__r = (...)" that Run adds.
    JS::CompileOptions options;
    options.fileName = "test.js";
    options.lineno = 1;
    JS::Value ignored;
    if (JS::EvaluateUtf8(mCx, options, aScript.data(), aScript.size(), &ignored)) {
      // This text matches no expected message, so a script that ends normally shows up as a failed
      // comparison.
      return "(no exception)";
    }
    return PendingExceptionText();
  }
  // The own property names of the global "e", hidden ones too, in order.
  std::string OwnNamesOfE() {
    // The error must be in a global named e, so callers first run a script that assigns it.
    NativeObject* global = CurrentGlobal(mCx);
    JS::Value value;
    EXPECT_TRUE(NativeGetProperty(mCx, global, JS::ObjectValue(global),
                                  AtomToPropertyKey(Atomize(mCx, "e", 1)), &value));
    if (!value.IsObject()) return "(not an object)";
    PropertyKeyVector keys;
    // The hidden flag brings in non-enumerable keys, which the location, message and cause
    // properties need in order to be listed. The own-only flag keeps out what the prototypes add.
    EXPECT_TRUE(CollectPropertyKeys(mCx, value.ToObjectOrNull(), kCollectOwnOnly | kCollectHidden,
                                    &keys));
    std::string names;
    for (size_t i = 0; i < keys.Length(); ++i) {
      if (!names.empty()) names += ",";
      // A key that is not an atom still takes its place in the list as "?", so an unexpected one
      // breaks the comparison and is not lost.
      names += keys[i].isAtom() ? StringToUtf8(keys[i].toAtom()) : "?";
    }
    return names;
  }
  // Gives null when e is not an object or not an error object, so callers have to test the result
  // before using it.
  NativeObject* GlobalE() {
    NativeObject* global = CurrentGlobal(mCx);
    JS::Value value;
    EXPECT_TRUE(NativeGetProperty(mCx, global, JS::ObjectValue(global),
                                  AtomToPropertyKey(Atomize(mCx, "e", 1)), &value));
    return value.IsObject() && IsErrorObject(value.ToObjectOrNull())
               ? value.ToObjectOrNull()->asNative()
               : nullptr;
  }
};

// An error class can exist in the engine without a global name: the typeof case joins five results
// of "undefined" for such names. The others check the chain of constructors and prototypes and how
// the parts print. An empty name prints the message alone and an empty message prints the name
// alone, giving "m" and "Error".
TEST_F(ErrorObjectTest, ErrorClassesChainToErrorAndOnlyTheFirstTenAreGlobals) {
  NewGlobal();
  struct Case {
    const char* script;
    const char* expected;
  } cases[] = {
      {"Object.getPrototypeOf(TypeError) === Error && "
       "Object.getPrototypeOf(TypeError.prototype) === Error.prototype && "
       "Object.getPrototypeOf(Error.prototype) === Object.prototype",
       "true"},
      {"Error.length + ',' + AggregateError.length + ',' + SuppressedError.length + ',' + "
       "URIError.length",
       "1,2,3,1"},
      {"RangeError.name + ' ' + RangeError.prototype.name + ' [' + RangeError.prototype.message + "
       "']'",
       "RangeError RangeError []"},
      {"InternalError.prototype.hasOwnProperty('name') && "
       "!InternalError.prototype.hasOwnProperty('toString')",
       "true"},
      {"s = ''; for (k in Error.prototype) s += k; s", ""},
      {"typeof CompileError + typeof LinkError + typeof RuntimeError + typeof SuspendError + "
       "typeof DebuggeeWouldRun",
       "undefinedundefinedundefinedundefinedundefined"},
      {"'' + new TypeError('x')", "TypeError: x"},
      {"e = new Error(); e.name = ''; e.message = 'm'; '' + e", "m"},
      {"e = new Error(); e.message = ''; '' + e", "Error"},
      {"TypeError('called') instanceof TypeError", "true"},
      {"'' + Error.isError(new URIError()) + Error.isError({name: 'Error', message: ''}) + "
       "Error.isError('Error') + Error.isError(null)",
       "truefalsefalsefalse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(Run(c.script), c.expected);
  }
}

// Which properties an error gets depends on how the constructor was called. An undefined message
// makes no property, but a cause does as soon as the options object has one, even when its value
// is undefined. The three location properties come first in each list, and the lists are compared
// as text, so a change of order fails too.
TEST_F(ErrorObjectTest, OwnPropertiesComeFromTheArgumentsInOrder) {
  NewGlobal();
  struct Case {
    const char* script;
    const char* names;
  } cases[] = {
      {"e = new Error('m', {cause: 1})", "fileName,lineNumber,columnNumber,message,cause"},
      {"e = new Error()", "fileName,lineNumber,columnNumber"},
      {"e = new Error(undefined)", "fileName,lineNumber,columnNumber"},
      {"e = new Error('m', {cause: undefined})", "fileName,lineNumber,columnNumber,message,cause"},
      {"e = new Error('m', {})", "fileName,lineNumber,columnNumber,message"},
      {"e = new SuppressedError(1, 2, 'm', {cause: 3})",
       "fileName,lineNumber,columnNumber,message,error,suppressed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The added "; 0" gives each script the fixed result "0". The assertion stops the test when a
    // script throws, because e would then still hold the error of the case before and its names
    // would be compared.
    ASSERT_EQ(Run(std::string(c.script) + "; 0"), "0");
    EXPECT_EQ(OwnNamesOfE(), c.names);
  }
  struct ValueCase {
    const char* script;
    const char* expected;
  } values[] = {
      {"e = new Error('m', {cause: undefined}); e.cause === undefined", "true"},
      {"s = ''; for (k in new Error('m', {cause: 1})) s += k; s", ""},
      {"e = new Error('m', 'f.js', 7); e.fileName + ',' + e.lineNumber + ',' + e.columnNumber",
       "f.js,7,1"},
      // Only a file name: the line and column are the caller's.
      {"e = new Error('m', 'f.js'); e.fileName + ',' + e.lineNumber", "f.js,1"},
      // A suppressed error reads no cause: the object after its message is the file name.
      {"e = new SuppressedError(1, 2, 'm', {cause: 3}); "
       "e.error + ',' + e.suppressed + ',' + e.message + ',' + e.fileName",
       "1,2,m,[object Object]"},
      {"new Error(42).message === '42'", "true"},
  };
  for (const ValueCase& c : values) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(Run(c.script), c.expected);
  }
}

TEST_F(ErrorObjectTest, ErrorsTakeTheCallingScriptsLocation) {
  NewGlobal();
  EXPECT_EQ(Run("x = 1;\n  e = new Error('m'); e.fileName + ',' + e.lineNumber + ',' + "
                "e.columnNumber"),
            "test.js,2,3");
}

TEST_F(ErrorObjectTest, ConstructionFailuresPropagate) {
  NewGlobal();
  EXPECT_EQ(Run("AggregateError()"),
            "error: TypeError: AggregateError: At least 1 argument required, but only 0 passed");
  // The errors are collected through the iteration protocol, after the message.
  EXPECT_EQ(Run("new AggregateError(1)"), "error: TypeError: Number is not iterable");
  // The iterator throws as soon as it is requested, and the script catches that. The log therefore
  // shows the order alone: the message was converted before the errors were touched.
  EXPECT_EQ(Run("log = []\ntry { new AggregateError({ [Symbol.iterator]() { log.push('it')\n"
                "throw 0 } }, { toString() { log.push('msg')\n return 'm' } }) } catch (e) {}; "
                "log.join()"),
            "msg,it");
  // The Set iterator can be walked once, so the errors have to be copied into a real array. The
  // seven joined items give eight parts because the array itself prints as "1,2". The property is
  // writable and configurable but hidden from enumeration.
  EXPECT_EQ(Run("src = new Set([1, 2]); e = AggregateError(src.values(), 'm'); "
                "d = Object.getOwnPropertyDescriptor(e, 'errors'); "
                "[Array.isArray(d.value), d.value.join(), d.writable, d.enumerable, "
                "d.configurable, e.message, e instanceof AggregateError].join()"),
            "true,1,2,true,false,true,m,true");
  // An exception thrown while the message is turned into text replaces the error being built. The
  // getter for cause below behaves the same way, and its thrown string prints as an uncaught
  // exception because it is not an error object.
  EXPECT_EQ(Run("new Error({toString() { throw new RangeError('no text') }})"),
            "error: RangeError: no text");
  EXPECT_EQ(Run("new Error('m', {get cause() { throw 'getter' }})"),
            "error: uncaught exception: getter");
}

// Error.prototype.stack: found along the receiver's chain, refused for other objects; setting it
// makes an own data property.
TEST_F(ErrorObjectTest, StackAccessorOnTheErrorPrototype) {
  NewGlobal();
  struct Case {
    const char* script;
    const char* result;
  } cases[] = {
      {"d = Object.getOwnPropertyDescriptor(Error.prototype, 'stack'); "
       "[typeof d.get, typeof d.set, d.enumerable, d.configurable, d.get.name, d.set.name].join()",
       "function,function,false,true,get stack,set stack"},
      {"[typeof new RangeError().stack, Object.create(new Error).stack, TypeError.prototype.stack,"
       " new Error().hasOwnProperty('stack')].join('|')",
       "string|||false"},
      {"d.get.call({})", "error: TypeError: Error.prototype.(get stack) called on incompatible Object"},
      {"d.get.call(1)", "error: TypeError: Error.prototype.(get stack) called on incompatible number"},
      {"d.set.call({})", "error: TypeError: (set stack): At least 1 argument required, but only 0 passed"},
      {"o = {}; d.set.call(o, 5); JSON.stringify(Object.getOwnPropertyDescriptor(o, 'stack'))",
       "{\"value\":5,\"writable\":true,\"enumerable\":true,\"configurable\":true}"},
      {"e = new Error(); e.stack = 'x'; e.stack + e.hasOwnProperty('stack')", "xtrue"},
  };
  // The first case leaves the descriptor in d for the later ones, so it has to stay first. In
  // "string|||false" the two empty parts are the stacks of an object that inherits from an error
  // and of TypeError.prototype: both are accepted and read as an empty text. The setter also takes
  // a plain object, which gains an ordinary enumerable property.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(Run(c.script), c.result);
  }
}

TEST_F(ErrorObjectTest, EngineErrorsAreErrorObjectsOfTheirMessagesClass) {
  NewGlobal();
  // A try statement cannot go inside the expression that Run wraps, so the catch block puts its
  // findings into r and the script ends by reading it. Starting r as an empty text makes a missing
  // exception visible as a mismatch.
  EXPECT_EQ(Run("r = ''; try { null.x } catch (e) { r = (e instanceof TypeError) + ' ' + "
                "(e.constructor === TypeError) + ' ' + typeof e.message }; r"),
            "true true string");
  EXPECT_EQ(Run("r = ''; try { undefinedName } catch (e) { r = e.name + ' ' + "
                "(e instanceof ReferenceError) }; r"),
            "ReferenceError true");
}

TEST_F(ErrorObjectTest, PrintedErrorsUseTheirNameAndMessageProperties) {
  NewGlobal();
  struct Case {
    const char* script;
    const char* expected;
  } cases[] = {
      {"throw new TypeError('x')", "TypeError: x"},
      {"e = new Error('m'); e.name = 5; throw e", "Error: m"},
      {"e = new Error('m'); e.name = ''; throw e", "m"},
      {"e = new Error('m'); e.message = 'changed'; throw e", "Error: changed"},
      {"throw new InternalError('deep')", "InternalError: deep"},
      {"throw 'abc'", "uncaught exception: abc"},
  };
  // The properties are read when the error is printed, so changes made after construction show. A
  // name that is not a string is passed over for the class's own, which turns the name 5 into
  // "Error: m", while an empty string is respected and leaves just "m".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(Thrown(c.script), c.expected);
  }
}

TEST_F(ErrorObjectTest, SwitchedOffMembersAreNotDefined) {
  // Both switches are set before the global is made, so no part of Error can have been defined
  // while they were on.
  GetEngineFeatureSettings().errorIsError = false;
  GetEngineFeatureSettings().errorStackTraceLimit = false;
  NewGlobal();
  EXPECT_EQ(Run("Error.hasOwnProperty('isError') + ' ' + Error.hasOwnProperty('stackTraceLimit')"),
            "false false");
}

TEST_F(ErrorObjectTest, StackTraceLimitIsReadWithoutRunningCode) {
  GetEngineFeatureSettings().errorStackTraceLimit = true;
  NewGlobal();
  // Looping over Error finds this one key, so the limit is its only enumerable property; its
  // starting value is 128.
  EXPECT_EQ(Run("s = ''; for (k in Error) s += k; s + ' ' + Error.stackTraceLimit"),
            "stackTraceLimit 128");
  // With the limit deleted, a new error still gets an own, enumerable stack property, but its
  // value is undefined. This leaves Error without a limit for the next script.
  EXPECT_EQ(Run("delete Error.stackTraceLimit; e = new Error('m'); "
                "s = ''; for (k in e) s += k; s + ' ' + e.hasOwnProperty('stack') + ' ' + e.stack"),
            "stack true undefined");
  // The assignment creates the limit again after the deletion above. A limit of 0 is not the same
  // as a missing one: the error gets no own stack property at all.
  EXPECT_EQ(Run("Error.stackTraceLimit = 0; new Error('m').hasOwnProperty('stack')"), "false");
}

TEST_F(ErrorObjectTest, ReportsAreSnapshotsOfTheSlots) {
  NewGlobal();
  ASSERT_EQ(Run("e = new RangeError('first', 'f.js', 3); 0"), "0");
  NativeObject* error = GlobalE();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(ErrorObjectType(error), JS::JSEXN_RANGEERR);
  // An error built by a script starts without a report. This has to be checked before the next
  // line, which makes one.
  EXPECT_EQ(ErrorObjectOwnedReport(error), nullptr);
  const JS::ErrorReport* report = EnsureErrorReport(mCx, error);
  ASSERT_NE(report, nullptr);
  ASSERT_EQ(Run("e.message = 'second'; 0"), "0");
  // The second request returns the report made earlier. The script has changed the message since,
  // but the report keeps "first", so code that needs the current message must read the property.
  EXPECT_EQ(EnsureErrorReport(mCx, GlobalE()), report);
  EXPECT_STREQ(report->message, "first");
  EXPECT_STREQ(report->fileName, "f.js");
  EXPECT_EQ(report->lineNumber, 3u);
  EXPECT_EQ(report->columnNumber, 1u);
  EXPECT_EQ(report->exceptionType, JS::JSEXN_RANGEERR);
  // Some types have no name here, even though InternalError is a class that scripts can use.
  // Callers must handle null before treating the result as a string.
  EXPECT_EQ(ErrorTypeClassName(JS::JSEXN_INTERNALERR), nullptr);
  EXPECT_EQ(ErrorTypeClassName(JS::JSEXN_WARN), nullptr);
  EXPECT_STREQ(ErrorTypeClassName(JS::JSEXN_SYNTAXERR), "SyntaxError");
}

}  // namespace
}  // namespace js
