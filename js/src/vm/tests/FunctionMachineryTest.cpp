// The rest of the function machinery as scripts see it: bound functions, arguments objects,
// functions made from strings and generators; native iteration of any value; and the
// context's microtask queue.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "js/src/builtin/FinalizationRegistry.h"
#include "js/src/builtin/WeakRef.h"
#include "js/src/frontend/BytecodeDisassembler.h"
#include "js/src/frontend/CompilationStencil.h"
#include "js/src/frontend/CompileDriver.h"
#include "js/src/frontend/ScopeContext.h"
#include "js/src/frontend/StencilInstantiation.h"
#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/public/CallAPI.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/DisposalRecord.h"
#include "js/src/vm/EngineCells.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/GeneratorObject.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/Iteration.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/MicroTaskQueue.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScriptData.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/Symbols.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/diagnostics/Logging.h"

namespace js {
namespace {

class LoggingEnvironment : public testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
[[maybe_unused]] testing::Environment* const sLogging =
    testing::AddGlobalTestEnvironment(new LoggingEnvironment);

class FunctionMachineryTest : public testing::Test {
 protected:
  void SetUp() override {
    if (GetEngineLifecycleState() != EngineLifecycleState::Running) {
      ASSERT_EQ(JS::detail::InitEngineReportingFailure(false, JS::detail::FrontendOnly::No),
                nullptr);
    }
    if (!SharedImmutableStringsCache::hasSingleton()) {
      ASSERT_TRUE(SharedImmutableStringsCache::initSingleton());
    }
    halvane::WireComponentManagerNeighbours();
    mCx = JS::CreateContext(0, nullptr);
    ASSERT_NE(mCx, nullptr);
    mCx->SetNativeStackQuota(1 << 20, 1 << 20, 1 << 20);
    ASSERT_TRUE(gc::InitRuntimeHeap(mCx->runtime()));
    ASSERT_TRUE(JS::InitSelfHostedCode(mCx, nullptr, 0, nullptr));
    Realm* realm = nullptr;
    NativeObject* global = NewGlobalObject(mCx, nullptr, nullptr, RealmCreationOptions{}, &realm);
    ASSERT_NE(global, nullptr);
    mRealm = realm;
    mCx->SetRealm(realm);
  }
  void TearDown() override {
    if (mRealm) DestroyRealm(mCx, mRealm);
    JS::PrepareForFullGC(mCx);
    JS::NonIncrementalGC(mCx, JS::GCOptions::Shutdown, JS::GCReason::DESTROY_RUNTIME);
    gc::GCMarker* marker = mCx->runtime()->gc->marker;
    if (marker->isMarking()) marker->resetMarking();
    marker->finishCollection();
    FinishObjectModel(mCx->runtime());
    FinalizeAllStrings(mCx->runtime());
    gc::FinishRuntimeHeap(mCx->runtime());
    JS::DestroyContext(mCx);
    JS::ShutDownEngine();
    ResetEngineLifecycleForTesting();
  }

  // Runs the statements, then gives the value of the global "r" as text, or "error: " and the
  // exception's printed message.
  std::string Run(const std::string& aScript) {
    JS::CompileOptions options;
    options.fileName = "test.js";
    options.lineno = 1;
    if (mLazy) options.eagerDelazificationStrategy = DelazificationOption::OnDemandOnly;
    JS::Value ignored;
    if (!JS::EvaluateUtf8(mCx, options, aScript.data(), aScript.size(), &ignored)) {
      return "error: " + PendingExceptionText();
    }
    NativeObject* global = CurrentGlobal(mCx);
    JS::Value result;
    JSAtom* key = Atomize(mCx, "r", 1);
    if (!NativeGetProperty(mCx, global, JS::ObjectValue(global), AtomToPropertyKey(key), &result)) {
      return "error: " + PendingExceptionText();
    }
    JSString* string = ConvertValueToString(mCx, result);
    if (!string) return "error: " + PendingExceptionText();
    return StringToUtf8(string);
  }

  std::string PendingExceptionText() {
    FILE* out = tmpfile();
    (void)PrintAndClearPendingException(mCx, out);  // false: nothing was pending
    rewind(out);
    char line[512] = "";
    if (!fgets(line, sizeof line, out)) line[0] = '\0';
    fclose(out);
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.compare(0, 8, "test.js:") == 0) text.erase(0, text.find(' ') + 1);
    // The source line and caret follow a message that ends in ":".
    if (!text.empty() && text.back() == ':') text.pop_back();
    return text;
  }

  struct Case {
    const char* script;
    const char* expected;
  };
  void RunCases(const std::vector<Case>& aCases, const std::string& aPrelude = "") {
    for (const Case& c : aCases) EXPECT_EQ(Run(aPrelude + c.script), c.expected) << c.script;
  }

  void CollectAll() {
    JS::PrepareForFullGC(mCx);
    JS::NonIncrementalGC(mCx, JS::GCOptions::Normal, JS::GCReason::API);
  }

  // The global's value aName as an object, or null.
  JSObject* GlobalObjectNamed(const char* aName) {
    NativeObject* global = CurrentGlobal(mCx);
    JS::Value value;
    JSAtom* key = Atomize(mCx, aName, strlen(aName));
    if (!key ||
        !NativeGetProperty(mCx, global, JS::ObjectValue(global), AtomToPropertyKey(key), &value)) {
      return nullptr;
    }
    return value.IsObject() ? value.ToObjectOrNull() : nullptr;
  }

  JSContext* mCx = nullptr;
  Realm* mRealm = nullptr;
  // Run leaves the functions of its scripts lazy.
  bool mLazy = false;
};

TEST_F(FunctionMachineryTest, BoundFunctionsForwardThisArgumentsAndNewTarget) {
  RunCases({
      // No bound arguments, one to three inline, four and more in one array.
      {"function s() { var t = ''; for (var i = 0; i < arguments.length; i++) t += arguments[i];"
       " return (this && this.v) + '|' + t; }"
       "var r = s.bind({v: 1})() + ' ' + s.bind({v: 2}, 'a')('b') + ' ' +"
       " s.bind({v: 0}, 'a', 'b', 'c')('d') + ' ' + s.bind({v: 3}, 1, 2, 3, 4, 5)(6, 7);",
       "1| 2|ab 0|abcd 3|1234567"},
      // new.target is forwarded; the bound function itself as new.target becomes the target.
      {"class A { constructor(x) { this.x = x; this.nt = new.target; } }"
       "var B = A.bind(null, 4); var o = new B(); var r = o.x + ' ' + (o.nt === A) + ' ' +"
       " (o instanceof A) + ' ' + (o instanceof B);",
       "4 true true true"},
      {"var r = typeof Math.max.bind(null, 1);", "function"},
      {"var r = Function.prototype.bind.call(1);",
       "error: TypeError: Function.prototype.bind called on incompatible number"},
      {"function n() {} var B = n.bind(); var r = B.toString();",
       "function() {\n    [native code]\n}"},
  });
}

TEST_F(FunctionMachineryTest, BoundFunctionLengthAndName) {
  RunCases({
      {"function f(a, b, c) {} var r = f.bind(null, 1).length + ',' + f.bind(null, 1, 2, 3, "
       "4).length;",
       "2,0"},
      // A target length that is not a number, a fraction, or infinite.
      {"var L; class C { static get length() { return L; } } var r = '';"
       "var lengths = {0: 'x', 1: 2.7, 2: Infinity, 3: -Infinity, 4: -0};"
       "for (var i = 0; i < 5; i++) { L = lengths[i]; r += C.bind(null, 1).length + ' '; }",
       "0 1 Infinity 0 0 "},
      // A length that was not resolved comes from the target's declared count.
      {"var r = Math.max.bind(null, 1).length;", "1"},
      {"function f() {} var r = f.bind().name + '|' + f.bind().bind().name;",
       "bound f|bound bound f"},
      {"var r = (function () {}).bind().name === 'bound ';", "true"},
      {"var b = (function () {}).bind(); var r = b.hasOwnProperty('length') + ' ' +"
       " b.hasOwnProperty('name');",
       "true true"},
  });
}

TEST_F(FunctionMachineryTest, ArgumentsObjects) {
  RunCases({
      {"function f(a, b, c) { return arguments.length + ' ' + arguments[0] + ' ' + arguments[1]; }"
       "var r = f(1);",
       "1 1 undefined"},
      {"function f() { return arguments.length; } var r = f();", "0"},
      // Mapped: formals and elements are one storage.
      {"function f(a) { arguments[0] = 5; var x = a; a = 7; return x + ' ' + arguments[0]; }"
       "var r = f(1);",
       "5 7"},
      // A captured first parameter lives in the call object and stays mapped.
      {"function f(a) { var g = function () { return a; }; arguments[0] = 9; a = a + 1;"
       " return g() + ' ' + arguments[0]; } var r = f(1);",
       "10 10"},
      // Deleting element 0 unmaps it; adding it again makes an ordinary property.
      {"function f(a) { delete arguments[0]; var before = a + ' ' + arguments[0];"
       " arguments[0] = 3; return before + ' ' + a + ' ' + arguments[0]; } var r = f(1);",
       "1 undefined 1 3"},
      // Redefining an element read-only keeps its value and unmaps it, whether or not the
      // element was read (resolved) before or made non-configurable first.
      {"function f(a) { Object.defineProperty(arguments, '0', {writable: false});"
       " var d = Object.getOwnPropertyDescriptor(arguments, '0'); a = 2;"
       " return d.value + ' ' + d.writable + ' ' + arguments[0] + ' ' + a; } var r = f(1);",
       "1 false 1 2"},
      {"function f(a) { var t = arguments[0]; Object.defineProperty(arguments, '0', {configurable:"
       " false}); a = 3; Object.defineProperty(arguments, '0', {writable: false}); a = 4;"
       " return t + ' ' + arguments[0] + ' ' + a; } var r = f(1);",
       "1 3 4"},
      {"function f(a, b) { Object.defineProperty(arguments, '1', {writable: false, value: 5});"
       " return b + ' ' + arguments[1]; } var r = f(1, 2);",
       "5 5"},
      // Unmapped (strict): no aliasing, callee throws.
      {"function f(a) { 'use strict'; arguments[0] = 5; return a; } var r = f(1);", "1"},
      {"function f() { 'use strict'; return arguments.callee; } var r = f();",
       "error: TypeError: 'caller', 'callee', and 'arguments' properties may not be accessed on "
       "strict mode functions or the arguments objects for calls to them"},
      {"function f() { return arguments.callee === f; } var r = f();", "true"},
      // Assigning length makes an ordinary property; deleting it keeps it from coming back.
      {"function f() { arguments.length = 10; var a = arguments.length; delete arguments.length;"
       " return a + ' ' + arguments.length + ' ' + ('length' in arguments); } var r = f(1, 2);",
       "10 undefined false"},
      {"function f() { delete arguments.callee; return 'callee' in arguments; } var r = f();",
       "false"},
      // Enumeration resolves the indices.
      {"function f() { var k = ''; for (var x in arguments) k += x; return k; } var r = f(7, 8, "
       "9);",
       "012"},
      {"function f() { return arguments[126] + arguments.length; }"
       "var r = f.apply(null, {length: 127, 126: 4});",
       "131"},
  });
}

TEST_F(FunctionMachineryTest, LengthCountsTheParametersBeforeTheFirstDefaultOrRest) {
  RunCases({
      {"var r = (function (a, b = 1, c) {}).length;", "1"},
      {"var r = (function (a, b, ...c) {}).length;", "2"},
      {"var r = (function (...a) {}).length;", "0"},
      {"var r = (function (a = 0, b) {}).length;", "0"},
      {"var r = (function ([a], {b}, c = 1) {}).length;", "2"},
      {"var r = ((a, b = 2) => 0).length + ',' + (a => 0).length;", "1,1"},
      {"var r = ({ m(a, b = 1, ...c) {} }).m.length;", "1"},
      {"var r = (class { constructor(a, b = 0) {} }).length;", "1"},
      {"var r = (class extends Object {}).length;", "0"},
      {"var r = Function('a', 'b = 1', 'c', '').length;", "1"},
  });
}

TEST_F(FunctionMachineryTest, LazyFunctionsTakeTheirLengthFromTheStencil) {
  const char* text = "var f = function (a, b = 1, ...c) {};";
  frontend::CompileOptions options;
  options.fileName = "test.js";
  frontend::CompiledScriptData* data = frontend::CompileGlobalToCompiledData(
      mCx, options, reinterpret_cast<const unsigned char*>(text), strlen(text));
  ASSERT_NE(data, nullptr);
  frontend::CompilationStencil* stencil = data->InitialStencil();
  ASSERT_EQ(stencil->ScriptCount(), 2u);
  EXPECT_EQ(stencil->items.scriptExtras[1].nargs, 3u);
  EXPECT_EQ(stencil->items.scriptExtras[1].funLength, 1u);
  EXPECT_EQ(stencil->items.sharedData.Get(1)->data->funLength, 1u);
  // Without its bytecode the function is made lazy.
  stencil->items.sharedData.Drop(1);
  stencil->items.scripts[1].scriptFlags &= ~frontend::kScriptHasSharedData;
  frontend::StencilAtomCache atoms;
  frontend::CompilationGCOutput output;
  ASSERT_TRUE(frontend::InstantiateStencil(mCx, *stencil, &atoms, &output));
  JSObject* function = output.functions[1];
  ASSERT_NE(function, nullptr);
  EXPECT_TRUE(FunctionScript(function)->isLazy());
  EXPECT_EQ(FunctionDeclaredLength(function), 1u);
  // Instantiated without its compiled data, the function has nothing to be compiled from: its
  // call fails with a report and it stays lazy.
  JS::Value result;
  EXPECT_FALSE(JS::CallFunctionValue(mCx, JS::UndefinedValue(), JS::ObjectValue(function), {},
                                     &result));
  EXPECT_EQ(PendingExceptionText(),
            "Error: support for compiling lazy functions whose compilation was not kept is not "
            "enabled");
  EXPECT_TRUE(FunctionScript(function)->isLazy());
  data->Release();
}

// A function left lazy is compiled on its first call, however it is called, and then runs as
// the eagerly compiled function does.
TEST_F(FunctionMachineryTest, LazyFunctionsRunAsEagerOnes) {
  std::vector<Case> cases = {
      {"function outer(a) { var b = 2; function mid(c) { return () => a + b + c; }"
       "  return mid(3)(); } r = outer(1);",
       "6"},
      {"function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); } r = fib(15);", "610"},
      {"function d(a, b = 1, ...c) { return [a, b, c.length].join(); }"
       "r = [d.length, d(5), d(5, 6, 7, 8), d.length].join('|');",
       "1|5,1,0|5,6,2|1"},
      // A closure made before any closure of its function ran has the same formals.
      {"function mk() { return function (a, b = 2) { return a + b; }; }"
       "var g1 = mk(), g2 = mk(); g1(1); r = g2(1) + ',' + g2(1, 5);",
       "3,6"},
      {"function P(x) { this.x = x; } var double = function (v) { return v * 2; };"
       "r = [new P(3).x, [1, 2].map(double).join(), ((a, b) => a + b).apply(null, [1, 2]),"
       "     ((a, b) => a * b)(...[3, 4]), ((a) => a + 1).bind(null, 9)(),"
       "     Reflect.construct(P, [7]).x].join('|');",
       "3|2,4|3|12|10|7"},
      {"function m(a) { arguments[0] = 9; return a + arguments.length; } r = m(1, 2);", "11"},
      {"function* gen(n) { for (let i = 0; i < n; i++) yield () => i; }"
       "r = [...gen(3)].map((f) => f()).join();",
       "0,1,2"},
      {"async function af() { return 1; } r = typeof af().then;", "function"},
      {"{ class C { #p = 1; x = 2; static make() { return new C(); } get sum() {"
       "  return this.#p + this.x + this.#q(); } #q() { return 4; } }"
       "  class D extends C { constructor() { super(); this.y = super.sum; } }"
       "  r = C.make().sum + ',' + new D().y; }",
       "7,7"},
      {"var o = { get v() { return 4; }, m(k) { return this.v * k; } }; r = o.v + ',' + o.m(2);",
       "4,8"},
      // Direct eval inside a compiled lazy function sees the scopes around it.
      {"function ev(a) { let l = 'l'; function inner() { let m = 'm'; return eval('a + l + m'); }"
       "  return inner(); } r = ev('a');",
       "alm"},
      {"function sv() { let x = 1; { eval('var x = 2'); } } try { sv(); r = 'ran'; }"
       "catch (e) { r = e.name; }",
       "SyntaxError"},
      {"function ts(a) { return a; } r = ts.toString();", "function ts(a) { return a; }"},
      {"\nfunction line() {\n  return new Error().lineNumber;\n}\nr = line();", "3"},
      {"function thrower() { null.x; } try { thrower(); } catch (e) { r = e.constructor.name; }",
       "TypeError"},
  };
  for (bool lazy : {false, true}) {
    mLazy = lazy;
    for (const Case& c : cases) {
      EXPECT_EQ(Run(c.script), c.expected) << (lazy ? "lazy: " : "eager: ") << c.script;
    }
  }
}

// The first call compiles the function's script in place, with the functions inside it: every
// closure shares the script, and the scopes hang from the scope the function was made in.
// Functions not called stay lazy. A collection between the steps finds everything made.
TEST_F(FunctionMachineryTest, ALazyFunctionIsCompiledInPlaceOnItsFirstCall) {
  frontend::StencilInstantiationHooks hooks = frontend::GetStencilInstantiationHooks();
  hooks.midInstantiation = [](JSContext* aCx) {
    JS::PrepareForFullGC(aCx);
    JS::NonIncrementalGC(aCx, JS::GCOptions::Normal, JS::GCReason::API);
  };
  halvane::AutoSeamOverride guard(frontend::StencilInstantiationSeam(), hooks);
  mLazy = true;
  ASSERT_EQ(Run("function outer(a) { var k = 10;"
                "  return function inner(b, c) { return a + b + k; }; }"
                "function other() { return 1; } r = outer.length;"),
            "1");
  BaseScript* script = FunctionScript(GlobalObjectNamed("outer"));
  EXPECT_TRUE(script->isLazy());
  EXPECT_TRUE(FunctionScript(GlobalObjectNamed("other"))->isLazy());

  EXPECT_EQ(Run("var f = outer(1), g = outer(2); r = f(2) + ',' + g(2) + ',' + f.length;"),
            "13,14,2");
  EXPECT_EQ(FunctionScript(GlobalObjectNamed("outer")), script);
  ASSERT_FALSE(script->isLazy());
  EXPECT_TRUE(FunctionScript(GlobalObjectNamed("other"))->isLazy());
  BaseScript* inner = FunctionScript(GlobalObjectNamed("f"));
  ASSERT_FALSE(inner->isLazy());
  EXPECT_EQ(FunctionScript(GlobalObjectNamed("g")), inner);
  EXPECT_EQ(inner->enclosingScope(), static_cast<JSScript*>(script)->bodyScope());
  CollectAll();
  EXPECT_EQ(Run("r = f(3) + other();"), "15");
  EXPECT_FALSE(FunctionScript(GlobalObjectNamed("other"))->isLazy());
}

TEST_F(FunctionMachineryTest, ParameterExpressionsDoNotSeeTheBodysVariables) {
  RunCases({
      // A closure in a default reads the outer binding, not the body's var of that name.
      {"var x = 'outer'; function f(g = () => x) { var x = 'inner'; return g(); } var r = f();",
       "outer"},
      // A body var named like a parameter starts with the parameter's value and is apart
      // from it afterwards.
      {"function f(a, g = () => a) { var a; var before = a; a = 2; return before + ' ' + a +"
       " ' ' + g(); } var r = f(1);",
       "1 2 1"},
      {"function f(a = 1) { var a; return a; } var r = f();", "1"},
      // The body's var arguments starts as the arguments object.
      {"function f(a = 0) { var arguments; return typeof arguments + arguments.length; }"
       "var r = f(1, 2);",
       "object2"},
      {"function f(a = () => arguments) { var arguments = 5; return a()[1] + ' ' + arguments; }"
       "var r = f(undefined, 3);",
       "3 5"},
      // Hoisted functions, lets and consts of the body live with its vars.
      {"function f(g = () => typeof h) { function h() {} let l = 1; const c = 2;"
       " return g() + ' ' + typeof h + (l + c); } var r = f();",
       "undefined function3"},
      {"function f(a = 1) { let y = a; return (() => y)(); } var r = f();", "1"},
      // The body's lets start in their dead zone, in a frame slot or closed over.
      {"function f(a = 1) { try { y; } catch (e) { return e.constructor.name; } let y; }"
       "var r = f();",
       "ReferenceError"},
      {"function f(a = 1) { var g = () => y; try { g(); } catch (e) { return e.constructor.name; }"
       " let y; } var r = f();",
       "ReferenceError"},
      // A computed key in a pattern counts as an expression.
      {"var k = 'p'; function f({[k]: v}, g = () => typeof w) { var w = 1; return v + g(); }"
       "var r = f({p: 'v'});",
       "vundefined"},
      // A closure in the body sees the body's var.
      {"function f(a = 1) { var b = 2; return (() => a + b)(); } var r = f();", "3"},
      // Generators and async functions set their parameters before the body's scope too.
      {"function* g(a = 1) { var a; yield a; var b = 5; yield b; } var it = g();"
       "var r = it.next().value + ' ' + it.next().value;",
       "1 5"},
  });
}

TEST_F(FunctionMachineryTest, EvalInParameterExpressions) {
  RunCases({
      // Declaring arguments from a parameter expression is an early error of the eval.
      {"function f(a = eval('var arguments')) {} var r; try { f(); } catch (e) {"
       " r = e.constructor.name; }",
       "SyntaxError"},
      {"function f(a = eval('var arguments = 1')) {} var r; try { f(); } catch (e) {"
       " r = e.constructor.name; }",
       "SyntaxError"},
      // The body's eval declares into the body's own variables.
      {"function f(a = 0) { eval('var arguments = 4'); return arguments; } var r = f();", "4"},
      // A var an eval in the parameters declares is seen by later parameters; the body's
      // var of that name is another binding.
      {"function f(a = eval('var z = 7'), b = () => z) { var z; return b() + ' ' + z; }"
       "var r = f();",
       "7 undefined"},
      {"function f(a = eval('var q = 1'), b = q) { return b; } var r = f();", "1"},
      // An arrow has no arguments of its own: the declaration is allowed.
      {"var f = (a = eval('var arguments = 2')) => arguments; var r = f();", "2"},
      // A var of a parameter's name would redeclare the parameter, also in arrows and for
      // names bound by a pattern.
      {"function f(a = eval('var a = 42')) {} var r; try { f(); } catch (e) {"
       " r = e.constructor.name; }",
       "SyntaxError"},
      {"var f = (a, b = eval('function a() {}')) => 0; var r; try { f(); } catch (e) {"
       " r = e.constructor.name; }",
       "SyntaxError"},
      {"function f({p}, b = eval('var p')) {} var r; try { f({}); } catch (e) {"
       " r = e.constructor.name; }",
       "SyntaxError"},
  });
}

TEST_F(FunctionMachineryTest, ParametersWithExpressionsHaveTheirOwnDeadZone) {
  // Each case defines f; r is the result of the call, or the name of the error it throws.
  struct CallCase {
    const char* definition;
    const char* call;
    const char* expected;
  } cases[] = {
      // A default reads only the parameters before it.
      {"function f(a = b, b) {}", "f()", "ReferenceError"},
      {"function f(a = a) {}", "f()", "ReferenceError"},
      {"var f = (a = b, b) => 0;", "f()", "ReferenceError"},
      {"function* f(a = b, b) {}", "f()", "ReferenceError"},
      {"function f(g = () => b, b = g()) {}", "f()", "ReferenceError"},
      // Names bound by patterns take part too.
      {"function f(a = b, {b}) {}", "f(undefined, {b: 1})", "ReferenceError"},
      // Passed arguments, earlier parameters and later ones read from a closure afterwards.
      {"function f(a = b, b) { return a + b; }", "f(1, 2)", "3"},
      {"function f(a, b = a + 1) { return b; }", "f(1)", "2"},
      {"function f(g = () => b, b = 2) { return g(); }", "f()", "2"},
      {"function f({p} = {p: 3}, q = p, ...rest) { return q + ' ' + rest.length; }",
       "f(undefined, undefined, 1, 2)", "3 2"},
      // The body assigns its parameters as ever.
      {"function f(a, b = 1) { a = a + b; return a; }", "f(4)", "5"},
  };
  for (const CallCase& c : cases) {
    std::string script = std::string(c.definition) + " var r; try { r = " + c.call +
                         "; } catch (e) { r = e.constructor.name; }";
    EXPECT_EQ(Run(script), c.expected) << c.definition;
  }
}

TEST_F(FunctionMachineryTest, DeadZoneErrorsNameTheBinding) {
  // Bindings in frame slots of a block, in environments, and in a loop body's scope.
  RunCases({
      {"function f() { { y = 1; const y = 2; } } var r = f();",
       "error: ReferenceError: can't access lexical declaration 'y' before initialization"},
      {"function f() { var g = () => z; g(); let z; } var r = f();",
       "error: ReferenceError: can't access lexical declaration 'z' before initialization"},
      {"function f() { for (let i = 0; i < 1; i++) { k; let k; } } var r = f();",
       "error: ReferenceError: can't access lexical declaration 'k' before initialization"},
      // Parameters that hold expressions start in their dead zone, in frame slots of the
      // function's own scope.
      {"function f(a = b, b) {} var r = f();",
       "error: ReferenceError: can't access lexical declaration 'b' before initialization"},
      {"function f(a, b = c, {c} = {}) {} var r = f(1);",
       "error: ReferenceError: can't access lexical declaration 'c' before initialization"},
      {"var f = (p = q, ...q) => 0; var r = f();",
       "error: ReferenceError: can't access lexical declaration 'q' before initialization"},
  });
}

TEST_F(FunctionMachineryTest, BlockFunctionsOfSloppyCodeAlsoBindAVar) {
  RunCases({
      // The var exists before the block runs and takes the function when its declaration is
      // evaluated; the block's own binding and the var part afterwards.
      {"function f() { var before = typeof g; { function g() { return 1; } } return before + ' ' +"
       " g(); } var r = f();",
       "undefined 1"},
      {"function f() { { function g() {} g = 2; } return typeof g; } var r = f();", "function"},
      {"function f(a) { if (a) function g() { return 'if'; } return typeof g; } var r = f(1) + ' '"
       " + f(0);",
       "function undefined"},
      // The var takes the function only where control passes its declaration.
      {"function f(x) { switch (x) { case 1: function g() {} } return typeof g; }"
       " var r = f(1) + ' ' + f(2);",
       "function undefined"},
      // A lexical name between the block and the var scope, or a parameter, rules the var out.
      {"function f() { let g = 'let'; { function g() {} } return g; } var r = f();", "let"},
      {"function f() { { let g = 'outer'; { function g() {} } } return typeof g; } var r = f();",
       "undefined"},
      {"function f(g) { { function g() {} } return g; } var r = f('parameter');", "parameter"},
      {"function f() { for (let g of [1]) { function g() {} } return typeof g; } var r = f();",
       "undefined"},
      // A simple catch parameter does not; a destructuring one does.
      {"function f() { try { throw 0; } catch (g) { { function g() {} } } return typeof g; }"
       " var r = f();",
       "function"},
      {"function f() { try { throw [0]; } catch ([g]) { { function g() {} } } return typeof g; }"
       " var r = f();",
       "undefined"},
      // Strict code, generators and async functions bind nothing beyond the block.
      {"function f() { 'use strict'; { function g() {} } return typeof g; } var r = f();",
       "undefined"},
      {"function f() { { function* g() {} } return typeof g; } var r = f();", "undefined"},
      // Global code and eval code.
      {"var r = typeof gb1 + ' '; { function gb1() {} } r += typeof gb1;", "undefined function"},
      {"var r; function f() { eval('r = typeof e1; { function e1() {} }'); return r + ' ' +"
       " typeof e1; } r = f();",
       "undefined function"},
      {"var r = typeof e2 + ' '; eval('{ function e2() {} }'); r += typeof e2;",
       "undefined function"},
      {"function f() { let e3 = 1; { eval('{ function e3() {} }'); } return e3; } var r = f();",
       "1"},
      {"function f() { { let e4 = 1; eval('{ function e4() {} }'); } return typeof e4; }"
       " var r = f();",
       "undefined"},
      {"let e5 = 'global let'; eval('{ function e5() {} }'); var r = e5;", "global let"},
      {"var r = (function () { 'use strict'; eval('{ function e6() {} }'); return typeof e6; })();",
       "undefined"},
  });
}

TEST_F(FunctionMachineryTest, SloppyEvalVarsMeetTheFunctionsTopLevelLexicals) {
  RunCases({
      {"function f() { let x; eval('var x'); } try { f(); } catch (e) { var r = e.name + ': ' +"
       " e.message; }",
       "SyntaxError: redeclaration of let x"},
      {"function f() { const x = 1; eval('var x'); } try { f(); } catch (e) { var r = e.message; }",
       "redeclaration of const x"},
      {"function f() { class x {} eval('var x'); } try { f(); } catch (e) { var r = e.message; }",
       "redeclaration of let x"},
      // Vars and functions of the body stay in the call object the eval declares into.
      {"function f() { var x = 1; let y = 2; eval('var x = 3; var z = y'); function g() {}"
       " return x + z + typeof g; } var r = f();",
       "5function"},
      {"function f() { let y = 2; return (() => { eval('var z = y + 1'); return z; })(); }"
       " var r = f();",
       "3"},
  });
}

// Eval code is compiled inside the scope of its call: it takes the enclosing method's super,
// new.target and arguments rules and the private names of the classes around it.
TEST_F(FunctionMachineryTest, DirectEvalSeesTheEnclosingFunctionAndClasses) {
  // Each case runs in a block of its own, so that its classes do not meet the next case's.
  const std::vector<Case> cases({
      // super properties: methods, arrows inside them, field initialisers, nested evals.
      {"var o = { m() { return eval('super.p'); } }; Object.setPrototypeOf(o, { p: 'proto' });"
       " var r = o.m();",
       "proto"},
      {"var o = { m() { let a = 1; return (() => { let b = 2; return eval('super.p + a + b'); })();"
       " } }; Object.setPrototypeOf(o, { p: 'p' }); var r = o.m();",
       "p12"},
      {"class A { get p() { return 'A'; } } class B extends A { x = eval('super.p'); }"
       " var r = new B().x;",
       "A"},
      {"var o = { m() { return eval(\"eval('super.p')\"); } }; Object.setPrototypeOf(o, { p: 2 });"
       " var r = o.m();",
       "2"},
      {"function f() { return eval('super.p'); } try { f(); } catch (e) { var r = e.name; }",
       "SyntaxError"},
      {"var o = { m() { return () => eval('super.p'); } }; Object.setPrototypeOf(o, { p: 'a' });"
       " var r = o.m()();",
       "a"},
      // super() stays the constructor's own; this before it is unset.
      {"class A {} class B extends A { constructor() { eval('super()'); } }"
       " try { new B(); } catch (e) { var r = e.name; }",
       "SyntaxError"},
      {"class A {} class B extends A { constructor() { eval('this'); } }"
       " try { new B(); } catch (e) { var r = e.name; }",
       "ReferenceError"},
      {"class A { m() { return eval('super()'); } } try { new A().m(); } catch (e) {"
       " var r = e.name; }",
       "SyntaxError"},
      // new.target: the nearest non-arrow function's.
      {"function F() { return (() => eval('new.target'))(); } var r = new F() === undefined ?"
       " 'undefined' : typeof F();",
       "undefined"},
      {"function F() { this.t = (() => eval('new.target'))(); } var r = new F().t === F;", "true"},
      {"var f = () => eval('new.target'); try { f(); } catch (e) { var r = e.name; }",
       "SyntaxError"},
      // arguments inside a field initialiser, also through arrows, is an early error.
      {"var ran = false; class C { x = eval('ran = true; arguments'); }"
       " try { new C(); } catch (e) { var r = e.name + ' ' + ran; }",
       "SyntaxError false"},
      {"class C { #x = () => { var t = () => eval('arguments'); return t(); }; run() {"
       " return this.#x(); } } try { new C().run(); } catch (e) { var r = e.name; }",
       "SyntaxError"},
      {"function f() { return (() => eval('arguments.length'))(); } var r = f(1, 2, 3);", "3"},
      // Private names of the enclosing classes.
      {"class C { #f = 'field'; get() { return eval('this.#f'); } } var r = new C().get();",
       "field"},
      {"class C { #m() { return 'method'; } call() { return eval('this.#m()'); } }"
       " var r = new C().call();",
       "method"},
      {"class C { set #s(v) { this.v = v; } put(v) { eval('this.#s = v'); return this.v; } }"
       " var r = new C().put('set');",
       "set"},
      {"class C { static #sm() { return 'static'; } static call() { return eval('C.#sm()'); } }"
       " var r = C.call();",
       "static"},
      {"class C { #m() {} check(o) { return eval('#m in o'); } } var r = new C().check(new C()) +"
       " ' ' + new C().check({});",
       "true false"},
      {"class C { #m() {} call(o) { return eval('o.#m()'); } } try { new C().call({}); }"
       " catch (e) { var r = e.name; }",
       "TypeError"},
      {"class A { #p = 'A'; f() { class B { #p = 'B'; g(o) { return eval('o.#p'); } }"
       " return new B().g(new B()); } } var r = new A().f();",
       "B"},
      {"class A { #p = 'A'; f() { class B { g(o) { return eval('o.#p'); } } return new B().g(this);"
       " } } var r = new A().f();",
       "A"},
      {"class A { #m() { return 'A'; } f() { class B { #n() {} g(o) { return eval('o.#m()'); } }"
       " return new B().g(this); } } var r = new A().f();",
       "A"},
      {"class C { m() { return eval('this.#nope'); } } try { new C().m(); } catch (e) {"
       " var r = e.name; }",
       "SyntaxError"},
      {"class C { #p = 1; m() { return eval('class D { q(o) { return o.#p; } }; new D().q(this)');"
       " } } var r = new C().m();",
       "1"},
      // An eval's var meets the lexical bindings around it.
      {"function f() { { let x = 1; eval('var x'); } } try { f(); } catch (e) { var r = e.name; }",
       "SyntaxError"},
      {"function f() { try { throw 1; } catch (x) { eval('var x = 2'); return x; } } var r = f();",
       "2"},
  });
  for (const Case& c : cases) {
    EXPECT_EQ(Run(std::string("{ ") + c.script + " }"), c.expected) << c.script;
  }
}

// The innermost scope among a function's things: the scope a direct eval in its innermost block
// is compiled in.
gc::Cell* InnermostScopeOf(JSObject* aFunction) {
  auto* script = static_cast<JSScript*>(FunctionScript(aFunction));
  gc::Cell* innermost = nullptr;
  size_t depth = 0;
  for (uint32_t i = 0; script && script->data() && i < script->data()->thingCount; ++i) {
    JS::GCCellPtr thing = script->data()->thing(i);
    if (!thing || thing.kind() != JS::TraceKind::Scope) continue;
    size_t d = 0;
    for (gc::Cell* s = thing.asCell(); s; s = ScopeView(s).enclosing()) ++d;
    if (d > depth) {
      depth = d;
      innermost = thing.asCell();
    }
  }
  return innermost;
}

TEST_F(FunctionMachineryTest, TheScopeContextOfADirectEvalReadsTheEnclosingScopes) {
  // Each function is called once so that its script is compiled and its scopes exist.
  ASSERT_EQ(
      Run("'use strict';"
          "var outer = 'o';"
          "var o = { m(p) { let a = 1; return () => { let b = 2; eval(''); return a + b; }; } };"
          "var arrow = o.m(0); arrow();"
          "class A { #p = 1; static s() {} }"
          "class B extends A { #q; #m() {} constructor() { super(); { let c = 3; eval(''); } } }"
          "new B();"
          "var B_ctor = B;"
          "class F { #h; x = () => { let d; eval(''); }; }"
          "var fieldArrow = new F().x; fieldArrow();"
          "function plain() { try { throw {}; } catch ({ e }) { let g; eval(''); } }"
          "plain();"
          "var r = 'ok';"),
      "ok");
  struct Row {
    const char* name;  // the global holding the function
    uint8_t thisBindingKind;
    bool newTarget, superProperty, superCall, arguments, classBody;
  };
  const Row rows[] = {
      {"arrow", 2, true, true, false, true, false},
      {"B_ctor", 3, true, true, true, true, true},
      {"fieldArrow", 2, true, true, false, false, true},
      {"plain", 2, true, false, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JSObject* fun = GlobalObjectNamed(row.name);
    ASSERT_NE(fun, nullptr);
    gc::Cell* scope = InnermostScopeOf(fun);
    ASSERT_NE(scope, nullptr);
    CompilationContext fc;
    frontend::ParserAtomTable atoms(&fc);
    frontend::RuntimeScopeNameCache cache;
    frontend::ScopeContext context;
    frontend::CompilationInput input{frontend::CompilationTarget::Eval,
                                     frontend::EnclosingScopeRef(scope)};
    ASSERT_TRUE(context.initFromInput(&fc, input, &atoms, &cache, true, nullptr));
    EXPECT_EQ(context.thisBindingKind, row.thisBindingKind);
    EXPECT_EQ(context.newTargetAllowed, row.newTarget);
    EXPECT_EQ(context.superPropertyAllowed, row.superProperty);
    EXPECT_EQ(context.superCallAllowed, row.superCall);
    EXPECT_EQ(context.argumentsAllowed, row.arguments);
    EXPECT_EQ(context.insideClassBody, row.classBody);
    EXPECT_TRUE(context.lexicalBindingsForEval.has_value());
    EXPECT_TRUE(context.privateNamesForEval.has_value());
  }

  auto contextOf = [&](const char* aName, frontend::ScopeContext* aContext,
                       frontend::ParserAtomTable* aAtoms, CompilationContext* aFc,
                       frontend::ScopeNameCache* aCache) {
    frontend::CompilationInput input{
        frontend::CompilationTarget::Eval,
        frontend::EnclosingScopeRef(InnermostScopeOf(GlobalObjectNamed(aName)))};
    return aContext->initFromInput(aFc, input, aAtoms, aCache, true, nullptr);
  };
  auto atomOf = [](frontend::ParserAtomTable* aAtoms, const char* aText) {
    return aAtoms->InternLatin1(reinterpret_cast<const unsigned char*>(aText), strlen(aText));
  };

  {
    // Free names of the arrow: its own body, the method's body and parameter, the global. A
    // function scope does not record which of its names are lexical: they are all read with
    // the dead-zone check.
    CompilationContext fc;
    frontend::ParserAtomTable atoms(&fc);
    frontend::RuntimeScopeNameCache cache;
    frontend::ScopeContext context;
    ASSERT_TRUE(contextOf("arrow", &context, &atoms, &fc, &cache));
    using frontend::BindingKind;
    using frontend::BindingLocationKind;
    struct NameRow {
      const char* name;
      BindingLocationKind kind;
      BindingKind bindingKind;
    };
    const NameRow names[] = {
        {"b", BindingLocationKind::EnvironmentCoordinate, BindingKind::Let},
        {"a", BindingLocationKind::EnvironmentCoordinate, BindingKind::Let},
        {"p", BindingLocationKind::EnvironmentCoordinate, BindingKind::Let},
        {"outer", BindingLocationKind::Global, BindingKind::Var},
        {"undeclared", BindingLocationKind::Global, BindingKind::Var},
    };
    uint16_t lastHops = 0;
    for (const NameRow& row : names) {
      SCOPED_TRACE(row.name);
      frontend::ParserAtomRef atom = atomOf(&atoms, row.name);
      frontend::BindingLocation cached = context.lookupFreeName(atoms, atom);
      frontend::BindingLocation uncached = context.lookupFreeNameUncached(atoms, atom);
      EXPECT_EQ(cached.kind, row.kind);
      EXPECT_EQ(cached.bindingKind, row.bindingKind);
      EXPECT_EQ(cached.kind, uncached.kind);
      EXPECT_EQ(cached.hops, uncached.hops);
      EXPECT_EQ(cached.slot, uncached.slot);
      if (row.kind == BindingLocationKind::EnvironmentCoordinate) {
        // Names farther out are more environments away.
        EXPECT_GE(cached.hops, lastHops);
        lastHops = cached.hops;
      } else {
        EXPECT_EQ(cached.hops, 0xFFFF);
      }
    }
    // The super base is the callee of the method's call environment, where a lives.
    frontend::BindingLocation a = context.lookupFreeName(atoms, atomOf(&atoms, "a"));
    EXPECT_GE(a.hops, 1u);
    EXPECT_EQ(context.thisEnvironmentHops, a.hops);
    // A second context over the same cache finds every map there and answers the same.
    frontend::ScopeContext again;
    ASSERT_TRUE(contextOf("arrow", &again, &atoms, &fc, &cache));
    frontend::BindingLocation b = again.lookupFreeName(atoms, atomOf(&atoms, "a"));
    EXPECT_EQ(b.hops, a.hops);
    EXPECT_EQ(b.slot, a.slot);
    // A purged cache sends lookups down the slow path with the same answers.
    cache.purge();
    frontend::BindingLocation c = context.lookupFreeName(atoms, atomOf(&atoms, "a"));
    EXPECT_EQ(c.hops, a.hops);
    EXPECT_EQ(c.slot, a.slot);
  }

  {
    // The derived constructor's eval: private names of both class bodies, lexical names of the
    // constructor's block only.
    CompilationContext fc;
    frontend::ParserAtomTable atoms(&fc);
    frontend::RuntimeScopeNameCache cache;
    frontend::ScopeContext context;
    ASSERT_TRUE(contextOf("B_ctor", &context, &atoms, &fc, &cache));
    EXPECT_TRUE(context.hasPrivateNameForEval(atomOf(&atoms, "#q")));
    EXPECT_FALSE(context.hasPrivateNameForEval(atomOf(&atoms, "#p")));  // A's, not around B
    std::optional<frontend::BindingLocation> method =
        context.lookupPrivateNameForEval(atomOf(&atoms, "#m"));
    ASSERT_TRUE(method.has_value());
    EXPECT_EQ(method->kind, frontend::BindingLocationKind::DebugEnvironmentCoordinate);
    EXPECT_EQ(method->bindingKind, frontend::BindingKind::PrivateMethod);
    EXPECT_EQ(context.lookupPrivateNameForEval(atomOf(&atoms, "#q"))->bindingKind,
              frontend::BindingKind::Synthetic);
    EXPECT_EQ(context.lookupLexicalBindingForEval(atomOf(&atoms, "c")),
              frontend::EvalLexicalKind::Let);
    EXPECT_FALSE(context.lookupLexicalBindingForEval(atomOf(&atoms, "B")).has_value());
  }

  {
    // A destructuring catch parameter counts as a lexical declaration.
    CompilationContext fc;
    frontend::ParserAtomTable atoms(&fc);
    frontend::RuntimeScopeNameCache cache;
    frontend::ScopeContext context;
    ASSERT_TRUE(contextOf("plain", &context, &atoms, &fc, &cache));
    EXPECT_TRUE(context.lookupLexicalBindingForEval(atomOf(&atoms, "e")).has_value());
    EXPECT_EQ(context.lookupLexicalBindingForEval(atomOf(&atoms, "g")),
              frontend::EvalLexicalKind::Let);
  }
}

// Names of eval code resolve where the enclosing scopes keep them: the eval's listing reads the
// caller's environments by coordinate and the global by name.
TEST_F(FunctionMachineryTest, EvalCodeReadsTheEnclosingEnvironmentsByCoordinate) {
  ASSERT_EQ(Run("function f(p) { 'use strict'; let a = 1; { let b = 2; eval(''); } }"
                "f(0); var r = 'ok';"),
            "ok");
  gc::Cell* scope = InnermostScopeOf(GlobalObjectNamed("f"));
  ASSERT_NE(scope, nullptr);
  const char16_t text[] = u"p + a + b + typeof g";
  frontend::CompileOptions options;
  options.fileName = "eval";
  options.strict = true;
  frontend::EvalCompileOptions eval;
  eval.direct = true;
  eval.enclosingScope = scope;
  frontend::CompiledScriptData* data =
      frontend::CompileEvalToCompiledData(mCx, options, eval, text, sizeof text / 2 - 1);
  ASSERT_NE(data, nullptr);
  frontend::CompilationStencil* stencil = data->InitialStencil();
  EngineVector<char, 256> listing;
  ASSERT_TRUE(frontend::DisassembleStencil(stencil->items, stencil->atoms, &listing));
  std::string code(listing.Begin(), listing.Length());
  JS::ReleaseCompiledScriptData(data);
  // The eval declares nothing, so it runs in b's block environment; p and a live in f's call
  // object one hop out.
  const char* expected =
      "script 0 (nfixed 0, depth 2)\n"
      "00000: JSOp::GetAliasedVar hops 1 slot 2\n"
      "00006: JSOp::CheckAliasedLexical hops 1 slot 2\n"
      "00012: JSOp::GetAliasedVar hops 1 slot 3\n"
      "00018: JSOp::CheckAliasedLexical hops 1 slot 3\n"
      "00024: JSOp::Add\n"
      "00025: JSOp::GetAliasedVar hops 0 slot 4\n"
      "00031: JSOp::CheckAliasedLexical hops 0 slot 4\n"
      "00037: JSOp::Add\n"
      "00038: JSOp::GetGName \"g\"\n"
      "00043: JSOp::Typeof\n"
      "00044: JSOp::Add\n";
  EXPECT_EQ(code.substr(0, strlen(expected)), expected) << code;
}

TEST_F(FunctionMachineryTest, EnumeratingAFunctionKeepsTheOwnPropertiesItHas) {
  RunCases({
      // A class defines its prototype itself, and a static method may be called name.
      {"class C { static name() { return 1; } static f = 2; } var r = '';"
       " for (var k in C) r += k; r += ' ' + typeof C.name + ' ' +"
       " Object.getOwnPropertyNames(C).sort();",
       "f function f,length,name,prototype"},
      {"function g() {} g.x = 1; var r = ''; for (var k in g) r += k; r += ' ' +"
       " Object.getOwnPropertyNames(g).sort();",
       "x length,name,prototype,x"},
  });
}

TEST_F(FunctionMachineryTest, AnonymousFunctionsTakeTheNameTheyAreGiven) {
  RunCases({
      // Parentheses do not hide the function from its binding.
      {"var f = (function () {}); var r = f.name;", "f"},
      {"var g; g = (() => 0); var r = g.name;", "g"},
      {"var C = (class {}); var r = C.name;", "C"},
      {"var h; h \?\?= (function () {}); var r = h.name;", "h"},
      {"function f(a = (function () {})) { return a.name; } var r = f();", "a"},
      {"var [d = (function () {})] = []; var r = d.name;", "d"},
      // A comma expression, a parenthesised target and a compound assignment name nothing.
      {"var x = (0, function () {}); var r = x.name;", ""},
      {"var y; (y) = function () {}; var r = y.name;", ""},
      {"var o = {p: (function () {})}; var r = o.p.name;", "p"},
      // A __proto__ entry sets the prototype and names nothing.
      {"var o = {__proto__: function () {}}; var r = Object.getPrototypeOf(o).name;", ""},
  });
}

TEST_F(FunctionMachineryTest, FunctionsFromStrings) {
  RunCases({
      {"var f = Function('a', 'b', 'return a+b'); var r = f(2, 3) + ' ' + f.length + ' ' + f.name;",
       "5 2 anonymous"},
      {"var r = Function('a', 'b', 'return a+b').toString();",
       "function anonymous(a,b\n) {\nreturn a+b\n}"},
      {"var r = Function().toString();", "function anonymous(\n) {\n\n}"},
      {"var r = Function('a,b', 'c', 'return a+b+c')(1, 2, 3);", "6"},
      // The new function sees the global scope, not the caller's.
      {"var x = 5; var r = (function () { var x = 7; return Function('return x')(); })();", "5"},
      {"var GF = Object.getPrototypeOf(function* () {}).constructor;"
       "var g = GF('a', 'yield a; yield a + 1'); var t = 0; for (var v of g(10)) t += v;"
       "var r = t + ' ' + g.toString();",
       "21 function* anonymous(a\n) {\nyield a; yield a + 1\n}"},
  });
  // Neither the parameters nor the body can end the other early: each is a SyntaxError, and
  // nothing of the text runs.
  for (const char* script :
       {"var r = Function('/*', '*/){');", "var r = Function('a){ r = 1 }; (function(', '');",
        "var r = Function('', '}); r = 1; (function(){');"}) {
    (void)Run("var r = undefined;");
    std::string result = Run(script);
    EXPECT_NE(result.find("SyntaxError"), std::string::npos) << script << " gave " << result;
    EXPECT_EQ(Run("var r = typeof r;"), "undefined") << script;
  }
}

TEST_F(FunctionMachineryTest, Generators) {
  RunCases({
      {"function* g(a) { var x = yield a; yield x * 2 + a; return 9; } var it = g(1); var r = '';"
       "for (var i = 0, v = undefined; i < 4; i++) { var s = it.next(v); v = 5;"
       " r += s.value + ':' + s.done + ' '; }",
       "1:false 11:false 9:true undefined:true "},
      // return runs the finally blocks; throw is caught inside or comes out.
      {"var log = ''; function* g() { try { yield 1; yield 2; } finally { log += 'f'; } }"
       "var it = g(); it.next(); var s = it.return(7); var r = s.value + ' ' + s.done + ' ' + log +"
       " ' ' + it.next().done;",
       "7 true f true"},
      {"function* g() { try { yield 1; } catch (e) { yield 'c' + e; } } var it = g(); it.next();"
       "var r = it.throw(3).value;",
       "c3"},
      {"function* g() { yield 1; } var it = g(); var r;"
       "try { it.throw(new TypeError('out')); } catch (e) { r = e.message + ' ' + it.next().done; "
       "}",
       "out true"},
      // A generator may not resume itself.
      {"var it; function* g() { it.next(); } it = g(); var r = it.next();",
       "error: TypeError: nesting generator"},
      {"function* g() { yield 1; } var r = g().next.call({});",
       "error: TypeError: Generator.prototype.next called on incompatible Object"},
      {"function* g() {} var GP = Object.getPrototypeOf(g.prototype);"
       "var r = (Object.getPrototypeOf(g()) === g.prototype) + ' ' + (typeof GP.next) + ' ' +"
       " (Object.getPrototypeOf(Object.getPrototypeOf(GP)) === Object.prototype);",
       "true function true"},
      {"function* g() { yield 1; yield 2; yield 3; } var t = 0; for (var v of g()) t += v; var r = "
       "t;",
       "6"},
  });
}

TEST_F(FunctionMachineryTest, ReturningFromAYieldInADestructuringTargetClosesTheIterator) {
  // The iterable's return method says what it sees and answers with aReturn.
  auto script = [](const std::string& aReturn) {
    return "var log = ''; var iterable = {}; iterable[Symbol.iterator] = function () {"
           " return { next() { return { value: 1, done: false }; },"
           " return() { log += 'return:' + arguments.length; " + aReturn + " } }; };"
           "function* g() { [ {}[yield] ] = iterable; log += ' not here'; }"
           "var it = g(); it.next(); var r;"
           "try { var s = it.return(7); r = log + ' ' + s.value + ' ' + s.done + ' ' +"
           " it.next().done; } catch (e) { r = log + ' ' + e.constructor.name + ' ' + e.message; }";
  };
  EXPECT_EQ(Run(script("return {};")), "return:0 7 true true");
  EXPECT_EQ(Run(script("throw new RangeError('from return');")),
            "return:0 RangeError from return");
  EXPECT_EQ(Run(script("return null;")),
            "return:0 TypeError iterator.return() returned a non-object value");
  // A throw() keeps its own exception whatever the return method does.
  EXPECT_EQ(Run("var log = ''; var iterable = {}; iterable[Symbol.iterator] = function () {"
                " return { next() { return { value: 1, done: false }; },"
                " return() { log += 'return'; throw new RangeError('ignored'); } }; };"
                "function* g() { [ {}[yield] ] = iterable; }"
                "var it = g(); it.next(); var r;"
                "try { it.throw(new TypeError('thrown')); } catch (e) { r = log + ' ' + e.message; }"),
            "return thrown");
}

// Reports GeneratorIsAfterYield and GeneratorIsAfterAwait of the global "it" as "yield/await".
bool ProbeGeneratorState(JSContext* aCx, unsigned, JS::Value* aVp) {
  NativeObject* global = CurrentGlobal(aCx);
  JS::Value it;
  JSAtom* key = Atomize(aCx, "it", 2);
  if (!NativeGetProperty(aCx, global, JS::ObjectValue(global), AtomToPropertyKey(key), &it)) {
    return false;
  }
  std::string text = std::string(GeneratorIsAfterYield(it.ToObjectOrNull()) ? "y" : "-") +
                     (GeneratorIsAfterAwait(it.ToObjectOrNull()) ? "a" : "-");
  aVp[0] = JS::StringValue(Atomize(aCx, text.data(), text.size()));
  return true;
}

TEST_F(FunctionMachineryTest, GeneratorSuspensionPoints) {
  NativeObject* probe = NewNativeFunction(mCx, ProbeGeneratorState, 0, nullptr);
  ASSERT_NE(probe, nullptr);
  NativeObject* global = CurrentGlobal(mCx);
  ASSERT_TRUE(DefineDataPropertyById(mCx, global, AtomToPropertyKey(Atomize(mCx, "probe", 5)),
                                     JS::ObjectValue(probe), 0));
  // Before the first resume, running, after each yield, and once closed.
  EXPECT_EQ(Run("function* g() { var s = probe(); yield s; yield 2; }"
                "var it = g(); var r = probe() + ' ' + it.next().value + ' ' + probe();"
                "it.next(); r += ' ' + probe(); it.next(); r += ' ' + probe();"),
            "-- -- y- y- --");
  EXPECT_EQ(Run("function* g() { yield 1; } var it = g(); it.next(); it.return(0);"
                "var r = probe();"),
            "--");
}

TEST_F(FunctionMachineryTest, IteratorIsAnAbstractConstructorWithATagAccessor) {
  RunCases({
      {"var r; try { Iterator(); } catch (e) { r = e.message; }",
       "calling a builtin Iterator constructor without new is forbidden"},
      {"var r; try { new Iterator(); } catch (e) { r = e.message; }",
       "Iterator constructor can't be used directly"},
      {"class I1 extends Iterator { constructor() { super(); } } var i = new I1();"
       "var r = (Object.getPrototypeOf(i) === I1.prototype) + ' ' + (i instanceof Iterator);",
       "true true"},
      // Generators inherit from Iterator.prototype through %GeneratorPrototype%.
      {"var gp = Object.getPrototypeOf(Object.getPrototypeOf((function* () {})()));"
       "var r = Object.getPrototypeOf(gp) === Iterator.prototype;",
       "true"},
      {"class I2 extends Iterator { constructor() { super(); } } var i = new I2(); var k = '';"
       "for (var key in i) k += key; var r = k === '';",
       "true"},
  });
}

// An iterator over 1, 2, 3 that logs its calls into "log" and counts its closings.
constexpr char kLoggingIterator[] =
    "var log = ''; function counted(n) { var i = 0; return { __proto__: Iterator.prototype,"
    " next() { log += 'n'; return i < n ? {value: ++i, done: false} : {value: 9, done: true}; },"
    " return() { log += 'r'; return {}; } }; }";

TEST_F(FunctionMachineryTest, IteratorHelpersStepTheUnderlyingIterator) {
  RunCases({
      {"var r = counted(3).map((x, i) => x * 10 + i).toArray() + ' ' + log;",
       "10,21,32 nnnn"},
      {"var r = counted(3).filter(x => x != 2).toArray() + ' ' +"
       " counted(3).flatMap(x => [x, -x]).toArray();",
       "1,3 1,-1,2,-2,3,-3"},
      // take closes once its limit is reached; drop skips without reading the values.
      {"var r = counted(3).take(2).toArray() + ' ' + log + ' ' + counted(3).drop(2).toArray() +"
       " ' ' + counted(3).take(Infinity).toArray();",
       "1,2 nnr 3 1,2,3"},
      {"var r = counted(3).reduce((a, x) => a + x) + ' ' + counted(0).reduce((a, x) => a, 'i') +"
       " ' ' + counted(3).some(x => x == 2) + ' ' + counted(3).every(x => x < 2) + ' ' +"
       " counted(3).find(x => x > 1) + ' ' + log;",
       "6 i true false 2 nnnnnnnrnnrnnr"},
      {"var s = ''; counted(2).forEach((x, i) => s += x + ':' + i + ';'); var r = s;", "1:0;2:1;"},
      {"var r; try { counted(0).reduce((a, x) => a); } catch (e) { r = e.message; }",
       "empty iterator reduce"},
  }, kLoggingIterator);
}

TEST_F(FunctionMachineryTest, IteratorHelpersCloseAndRefuseReentry) {
  RunCases({
      // A bad argument closes the receiver before the error is thrown.
      {"var r = ''; for (var f of [it => it.map(1), it => it.take(NaN), it => it.drop(-1),"
       " it => it.take(2 ** 53)]) { try { f(counted(1)); } catch (e) { r += e.name + ' '; } }"
       " r += log;",
       "TypeError RangeError RangeError RangeError rrrr"},
      // return before the first next closes the underlying iterator; after the end it does not.
      {"var h = counted(3).map(x => x); var a = JSON.stringify(h.return()); var b = h.next().done;"
       " var g = counted(1).map(x => x); g.next(); g.next(); g.return(); var r = a + ' ' + b + ' ' + log;",
       "{\"done\":true} true rnn"},
      // flatMap closes its inner iterator first, then the outer one.
      {"var inner = { [Symbol.iterator]() { return this; }, next() { return {value: 0, done: false}; },"
       " return() { log += 'i'; return {}; } };"
       " var h = counted(3).flatMap(() => inner); h.next(); h.return(); var r = log;",
       "nir"},
      {"var h; h = counted(3).map(() => h.next()); var r; try { h.next(); } catch (e) {"
       " r = e.name + ': ' + e.message + ' ' + JSON.stringify(h.next()); }",
       "TypeError: nesting generator {\"done\":true}"},
      // A mapper that throws closes the iterator and the helper is done.
      {"var h = counted(3).map(() => { throw 7; }); var r; try { h.next(); } catch (e) { r = e; }"
       " r += ' ' + log + ' ' + h.next().done;",
       "7 nr true"},
      {"var r; try { Object.getPrototypeOf(counted(1).map(x => x)).next.call({}); }"
       " catch (e) { r = e.message; }",
       "Iterator Helper next called on incompatible object"},
      {"var p = Object.getPrototypeOf(counted(1).filter(x => x)); var r = p[Symbol.toStringTag] + ' ' +"
       " (Object.getPrototypeOf(p) === Iterator.prototype) + ' ' + p.next.length;",
       "Iterator Helper true 0"},
  }, kLoggingIterator);
}

TEST_F(FunctionMachineryTest, IteratorFromWrapsOnlyForeignIterators) {
  RunCases({
      {"var own = counted(1); var r = (Iterator.from(own) === own) + ' ' +"
       " Iterator.from('ab').toArray() + ' ' + Iterator.from([1, 2]).map(x => x * 2).toArray();",
       "true a,b 2,4"},
      {"var plain = { next() { return {value: 5, done: false}; } }; var w = Iterator.from(plain);"
       " var p = Object.getPrototypeOf(w);"
       " var r = (w instanceof Iterator) + ' ' + w.next().value + ' ' + JSON.stringify(w.return()) +"
       " ' ' + (Symbol.toStringTag in p && p[Symbol.toStringTag]) + ' ' + p.hasOwnProperty(Symbol.toStringTag);",
       "true 5 {\"done\":true} Iterator false"},
      {"var r; try { Iterator.from(5); } catch (e) { r = e.name; }", "TypeError"},
      {"var r = ''; counted(2)[Symbol.dispose](); r = log;", "r"},
  }, kLoggingIterator);
}

TEST_F(FunctionMachineryTest, FinalizationRegistryRegistrationRules) {
  RunCases({
      {"var fr = new FinalizationRegistry(() => {}); var o = {}; var r = '';"
       " for (var args of [[1, 'h'], [o, o], [o, 'h', 1], [Symbol.for('s'), 'h']]) {"
       " try { fr.register(...args); } catch (e) { r += e.message + '|'; } }",
       "The target registered with a finalization registry must be either an object or a symbol|"
       "The heldValue parameter passed to FinalizationRegistry.register must not be the same as "
       "the target parameter|Invalid unregister token passed to FinalizationRegistry.register|"
       "The target registered with a finalization registry must be either an object or a symbol|"},
      {"var fr = new FinalizationRegistry(() => {}); var t = {};"
       " fr.register({}, 1, t); fr.register({}, 2, t); var r = fr.unregister(t) + ' ' +"
       " fr.unregister(t) + ' ' + fr.unregister({});",
       "true false false"},
      {"var r; try { FinalizationRegistry.prototype.register.call({}, {}); } catch (e) {"
       " r = e.message; }",
       "Receiver of FinalizationRegistry.register call is not a FinalizationRegistry"},
      {"var r; try { FinalizationRegistry(() => {}); } catch (e) { r = e.message; }",
       "calling a builtin FinalizationRegistry constructor without new is forbidden"},
  });
}

TEST_F(FunctionMachineryTest, DeadTargetsReachTheCleanupWithTheirHeldValues) {
  std::vector<JSObject*> jobs;
  JS::SetHostCleanupFinalizationRegistryCallback(
      mCx,
      [](JSObject* aJob, JSObject*, void* aData) {
        static_cast<std::vector<JSObject*>*>(aData)->push_back(aJob);
      },
      &jobs);
  ASSERT_EQ(Run("var seen = []; var fr = new FinalizationRegistry(v => seen.push(v));"
                "var kept = {}; var token = {};"
                "(function () { fr.register({}, 'a'); fr.register({}, 'b'); fr.register(kept, 'k');"
                " fr.register({}, 'u', token); })(); fr.unregister(token); var r = seen.length;"),
            "0");
  CollectAll();
  // One job for the registry's queue, handed over once until it runs.
  ASSERT_EQ(jobs.size(), 1u);
  CollectAll();
  EXPECT_EQ(jobs.size(), 1u);
  JS::Value ignored;
  ASSERT_TRUE(JS::CallFunctionValue(mCx, JS::UndefinedValue(), JS::ObjectValue(jobs[0]),
                                    JS::ArgumentValues{0, nullptr}, &ignored));
  EXPECT_EQ(Run("var r = seen.sort().join();"), "a,b");
  JS::SetHostCleanupFinalizationRegistryCallback(mCx, nullptr, nullptr);
}

TEST_F(FunctionMachineryTest, CleanupSomeGoesOnAfterAThrowingCallback) {
  ASSERT_EQ(Run("var fr = new FinalizationRegistry(() => {});"
                "(function () { for (var v of ['a', 'b', 'c']) fr.register({}, v); })(); var r = 0;"),
            "0");
  CollectAll();
  EXPECT_EQ(Run("var got = []; var r; try { fr.cleanupSome(v => { got.push(v); throw 1; }); }"
                " catch (e) { r = e; } fr.cleanupSome(v => got.push(v)); r += ' ' + got.length +"
                " ' ' + got.sort().join();"),
            "1 3 a,b,c");
}

TEST_F(FunctionMachineryTest, WeakRefTargetsLiveUntilKeptObjectsAreCleared) {
  ASSERT_EQ(Run("var wr = (function () { return new WeakRef({x: 1}); })();"
                "var r = wr.deref().x + ' ' + Object.prototype.toString.call(wr);"),
            "1 [object WeakRef]");
  CollectAll();
  EXPECT_EQ(Run("var r = typeof wr.deref();"), "object");
  JS::ClearKeptObjects(mCx);
  CollectAll();
  EXPECT_EQ(Run("var r = typeof wr.deref();"), "undefined");
  RunCases({
      {"var r; try { new WeakRef(1); } catch (e) { r = e.message; }",
       "cannot use the given object as the target of a WeakRef"},
      {"var r; try { WeakRef.prototype.deref.call({}); } catch (e) { r = e.message; }",
       "Receiver of WeakRef.deref call is not a WeakRef"},
  });
}

TEST_F(FunctionMachineryTest, ArrayIterators) {
  RunCases({
      {"var r = [...['a', 'b'].keys()] + '|' + [...['a', 'b'].values()] + '|' +"
       " JSON.stringify([...['a', 'b'].entries()]);",
       "0,1|a,b|[[0,\"a\"],[1,\"b\"]]"},
      {"var r = Array.prototype[Object.getOwnPropertySymbols(Array.prototype)"
       ".filter(function (s) { return typeof Array.prototype[s] === 'function'; })[0]] ==="
       " Array.prototype.values;",
       "true"},
      // The prototype chain and tag; the prototype itself is not an iterator.
      {"var p = Object.getPrototypeOf([].values());"
       "var r = (Object.getPrototypeOf(p) === Iterator.prototype) + ' ' +"
       " Object.prototype.toString.call(p) + ' ' + p.next.length;",
       "true [object Array Iterator] 0"},
      {"var p = Object.getPrototypeOf([].values()); var r; try { p.next(); }"
       " catch (e) { r = e.message; }",
       "next method called on incompatible Array Iterator"},
      // The length is read on every step; once done the iterator stays done.
      {"var a = [1]; var it = a.values(); var x = it.next(); a.push(2); var y = it.next();"
       " var z = it.next(); a.push(3); var w = it.next();"
       "var r = [x.value, x.done, y.value, y.done, z.done, w.done].join();",
       "1,false,2,false,true,true"},
      // Array-likes and primitives are iterated through ToObject.
      {"var r = [...Array.prototype.values.call({length: 2, 0: 'x', 1: 'y'})].join() + ' ' +"
       " [...Array.prototype.keys.call('ab')].join();",
       "x,y 0,1"},
      {"var r; try { Array.prototype.values.call(null); } catch (e) { r = e.name; }",
       "TypeError"},
      {"function f() { var t = ''; for (var x of arguments) t += x; return t; }"
       "var r = f(1, 2, 3);",
       "123"},
  });
}

// The first script of a fresh global: the Array class is made when arguments needs its iterator.
TEST_F(FunctionMachineryTest, ArgumentsIterateBeforeTheArrayClassExists) {
  EXPECT_EQ(Run("function f() { var t = ''; for (var x of arguments) t += x; return t; }"
                "var r = f(1, 2);"),
            "12");
}

TEST_F(FunctionMachineryTest, ForOfSpreadAndDestructuringOverArrays) {
  RunCases({
      {"var t = ''; for (var x of [1, 2, 3]) t += x; var [a, , c] = [4, 5, 6];"
       "var r = t + ' ' + a + c + ' ' + Math.max(...[7, 9, 8]);",
       "123 46 9"},
      // Holes are read through [[Get]], so an inherited element shows.
      {"Array.prototype[1] = 'p'; var t = ''; for (var x of [0, , 2]) t += x; var [, b] = [0, ,];"
       "var r = t + ' ' + b + ' ' + [...[0, , 2]].join(); delete Array.prototype[1];",
       "0p2 p 0,p,2"},
      // A replaced next or Symbol.iterator is honoured by every form.
      {"var p = Object.getPrototypeOf([].values()); var orig = p.next; var n = 0;"
       "p.next = function () { n++; return orig.call(this); };"
       "for (var x of [1, 2]) {} var [a] = [3]; Math.max(...[4]); p.next = orig;"
       "var r = n;",
       "6"},
      {"var key = Object.getOwnPropertySymbols(Array.prototype).filter(function (s) {"
       " return Array.prototype[s] === Array.prototype.values; })[0];"
       "var orig = Array.prototype[key];"
       "Array.prototype[key] = function* () { yield 'g'; };"
       "var t = ''; for (var x of [1, 2]) t += x; var [a] = [3]; var s = [...[4, 5]].join();"
       "Array.prototype[key] = orig; var r = t + ' ' + a + ' ' + s;",
       "g g g"},
  });
}

// Async generators settle their requests from promise jobs: each case runs its script, then
// the queued jobs, then reads "r".
class AsyncGeneratorTest : public FunctionMachineryTest {
 protected:
  std::string RunWithJobs(const std::string& aScript) {
    std::string first = Run(aScript);
    if (first.rfind("error: ", 0) == 0) return first;
    if (!JS::RunQueuedJobs(
            mCx, [](JSContext* aCx, void*) { aCx->ClearExceptionIfThrowing(); }, nullptr)) {
      return "error: the jobs did not run";
    }
    return Run("r = r;");
  }
  void RunJobCases(const std::vector<Case>& aCases) {
    for (const Case& c : aCases) EXPECT_EQ(RunWithJobs(c.script), c.expected) << c.script;
  }
};

TEST_F(AsyncGeneratorTest, RequestsSettleInOrder) {
  RunJobCases({
      {"async function* g() { yield 1; var x = await Promise.resolve(2); yield x; return 3; }"
       "var r = ''; var it = g(); function log(v) { r += v.value + '' + v.done + ' '; }"
       "it.next().then(log); it.next().then(log); it.next().then(log); it.next().then(log);",
       "1false 2false 3true undefinedtrue "},
      // A return before the start completes the generator; the next that follows sees done.
      {"async function* g() { r += 'ran'; yield 1; } var r = ''; var it = g();"
       "it.return(7).then(function (v) { r += v.value + '' + v.done; });"
       "it.next().then(function (v) { r += ' ' + v.value + v.done; });",
       "7true undefinedtrue"},
      // [next, throw]: the throw arrives at the yield and is caught there.
      {"async function* g() { try { yield 1; } catch (e) { yield 'caught ' + e; } }"
       "var r = ''; var it = g(); it.next().then(function (v) { r += v.value + ' '; });"
       "it.throw('x').then(function (v) { r += v.value; });",
       "1 caught x"},
      {"async function* g() { yield 1; } var r = ''; var it = g();"
       "it.throw('boom').catch(function (e) { r += e; });"
       "it.next().then(function (v) { r += ' ' + v.done; });",
       "boom true"},
      // A return at a yield runs the finally block, which may yield again.
      {"async function* g() { try { yield 1; } finally { yield 'f'; } } var r = ''; var it = g();"
       "it.next(); it.return(5).then(function (v) { r += v.value + v.done; });"
       "it.next().then(function (v) { r += ' ' + v.value + v.done; });",
       "ffalse 5true"},
      {"async function* g() { throw new Error('inside'); } var r = '';"
       "g().next().catch(function (e) { r = e.message; });",
       "inside"},
      {"async function* g() {} var r = ''; var next = Object.getPrototypeOf(g.prototype).next;"
       "next.call({}).catch(function (e) { r = e.constructor.name + ': ' + e.message; });",
       "TypeError: Not an async generator"},
  });
}

TEST_F(AsyncGeneratorTest, ForAwaitAndDelegationOverSyncIterables) {
  RunJobCases({
      {"var r = ''; Promise.all([1, Promise.resolve(2)]).then(function (v) { r = v.join(); });",
       "1,2"},
      {"var r = ''; (async function () { for await (var x of [1, Promise.resolve(2), 3]) r += x;"
       " })();",
       "123"},
      {"async function* g() { yield* [1, Promise.resolve(2)]; yield 3; } var r = '';"
       "(async function () { for await (var x of g()) r += x; })();",
       "123"},
      // Leaving a for-await early closes the sync iterator behind it.
      {"var r = ''; var it = { i: 0, next: function () { return { value: this.i++, done: false }; },"
       " return: function () { r += 'closed'; return {}; } };"
       "it[Symbol.iterator] = function () { return this; };"
       "(async function () { for await (var x of it) { r += x; if (x == 1) break; } })();",
       "01closed"},
      // A return forwarded through yield* reads the inner result's done once, then its value,
      // in async and sync generators alike.
      {"var r = ''; var res = { get done() { r += 'd'; return false; },"
       " get value() { r += 'v'; return 1; } };"
       "var inner = { next: function () { return { value: 0, done: false }; },"
       " return: function () { return res; } };"
       "inner[Symbol.iterator] = inner[Symbol.asyncIterator] = function () { return this; };"
       "function* s() { yield* inner; } var si = s(); si.next(); si.return(); r += ' ';"
       "async function* a() { yield* inner; } var ai = a();"
       "ai.next().then(function () { return ai.return(); }).then(function (v) { r += v.value; });",
       "d dv1"},
      {"var AIP = Object.getPrototypeOf(Object.getPrototypeOf((async function* () {}).prototype));"
       "var r = ''; AIP[Symbol.asyncDispose].call({ return: function (v) { r += 'ret' + v; return 5; }"
       " }).then(function (v) { r += ' ' + v; });",
       "retundefined undefined"},
  });
}

TEST_F(FunctionMachineryTest, AsyncFunctionsInheritFromTheAsyncFunctionPrototype) {
  RunCases({
      {"var AF = Object.getPrototypeOf(async function () {}).constructor;"
       "var r = AF.name + ' ' + AF.length + ' ' + AF.prototype[Symbol.toStringTag] + ' ' +"
       " (Object.getPrototypeOf(AF) === Function) + ' ' +"
       " (Object.getPrototypeOf(AF.prototype) === Function.prototype) + ' ' + typeof AsyncFunction;",
       "AsyncFunction 1 AsyncFunction true true undefined"},
      // Arrows and methods are async functions too; none of them constructs.
      {"var AFP = Object.getPrototypeOf(async function () {});"
       "var r = (Object.getPrototypeOf(async () => 1) === AFP) + ' ' +"
       " (Object.getPrototypeOf({ async m() {} }.m) === AFP) + ' ';"
       "var f = AFP.constructor('a', 'return a'); try { new f(); } catch (e) { r += e.name; }"
       " r += ' ' + (Object.getPrototypeOf(f) === AFP) + ' ' + f.hasOwnProperty('prototype');",
       "true true TypeError true false"},
  });
}

TEST_F(FunctionMachineryTest, AsyncGeneratorFunctionsAndTheirPrototypes) {
  RunCases({
      {"async function* g() {} var AGF = Object.getPrototypeOf(g);"
       "var AGP = Object.getPrototypeOf(g.prototype);"
       "var r = (AGF.constructor.name) + ' ' + AGF[Symbol.toStringTag] + ' ' +"
       " AGP[Symbol.toStringTag] + ' ' + (AGF.prototype === AGP) + ' ' +"
       " (Object.getPrototypeOf(AGF) === Function.prototype) + ' ' + g.hasOwnProperty('prototype') +"
       " ' ' + g.prototype.hasOwnProperty('constructor');",
       "AsyncGeneratorFunction AsyncGeneratorFunction AsyncGenerator true true true false"},
      {"async function* g() {} var AIP = Object.getPrototypeOf(Object.getPrototypeOf(g.prototype));"
       "var r = (AIP[Symbol.asyncIterator].call(5) === 5) + ' ' +"
       " (Object.getPrototypeOf(AIP) === Object.prototype);",
       "true true"},
      {"var AGF = Object.getPrototypeOf(async function* () {}).constructor;"
       "var f = AGF('a', 'yield a'); var r = (Object.getPrototypeOf(f) === AGF.prototype) + ' ' +"
       " typeof f(1).next;",
       "true function"},
      // The sync generator methods refuse async generators and the other way round.
      {"async function* g() {} var r; try { (function* () {})().next.call(g()); }"
       " catch (e) { r = e.name; }",
       "TypeError"},
  });
}

TEST_F(FunctionMachineryTest, DisposalRecordsShareOneShape) {
  NativeObject* a = NewPlainObjectInRealm(mCx);
  NativeObject* b = NewPlainObjectInRealm(mCx);
  ASSERT_TRUE(a && b);
  Shape* shape = DisposableResourceShape(mCx, a);
  ASSERT_NE(shape, nullptr);
  EXPECT_EQ(DisposableResourceShape(mCx, b), shape);
  a->setSlot(0, JS::Int32Value(1));
  a->setSlot(1, JS::Int32Value(2));
  a->setSlot(2, JS::Int32Value(3));
  NativeObject* global = CurrentGlobal(mCx);
  ASSERT_TRUE(DefineDataPropertyById(mCx, global, AtomToPropertyKey(Atomize(mCx, "rec", 3)),
                                     JS::ObjectValue(a), 0));
  // Writable only: neither enumerable nor configurable.
  EXPECT_EQ(Run("var r = rec.value + ' ' + rec.method + ' ' + rec.hint; for (var k in rec) r += k;"
                "delete rec.value; r += ' ' + rec.value;"),
            "1 2 3 1");
}

// ---- Native iteration --------------------------------------------------------------------------

class IterationTest : public FunctionMachineryTest {
 protected:
  static PropertyKey Key(const char* aName) {
    JSContext* cx = TlsContext.get();
    return AtomToPropertyKey(Atomize(cx, aName, strlen(aName)));
  }
  PropertyKey IteratorKey() {
    return PropertyKey::Symbol(
        mCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::iterator));
  }

  void SetUp() override {
    FunctionMachineryTest::SetUp();
    JSObject* proto = GetOrCreatePrototype(mCx, CurrentGlobal(mCx), kProtoKeyArray);
    ASSERT_NE(proto, nullptr);
    mArrayProto = proto->asNative();
  }

  // Whether an array iterator was ever made: %ArrayIteratorPrototype% comes with the first.
  bool MadeArrayIterator() { return BuiltinPrototypeSlot(CurrentGlobal(mCx), 0) != nullptr; }

  // An array of the built-in prototype holding aValues; holes where aHoles says so.
  NativeObject* MakeArray(const std::vector<int32_t>& aValues,
                          const std::vector<bool>& aHoles = {}) {
    NativeObject* array = NewArrayObject(mCx, mArrayProto, 0);
    EXPECT_NE(array, nullptr);
    for (uint32_t i = 0; i < aValues.size(); ++i) {
      if (i < aHoles.size() && aHoles[i]) continue;
      EXPECT_TRUE(DefineDataElement(mCx, array, i, JS::Int32Value(aValues[i]), AttrEnumerate));
    }
    SetArrayLengthField(array, uint32_t(aValues.size()));
    if (array->getDenseInitializedLength() != aValues.size()) array->markDenseElementsNotPacked();
    return array;
  }

  // Every value the record gives as text ("a,b,"), or "error: ..." after a failure.
  std::string Drain(JS::ValueIteratorRecord& aRecord) {
    std::string out;
    for (int guard = 0; guard < 100; ++guard) {
      JS::Value value;
      bool done = false;
      if (!aRecord.Next(&value, &done)) return out + "error: " + PendingExceptionText();
      if (done) return out;
      JSString* text = ConvertValueToString(mCx, value);
      if (!text) return out + "error: " + PendingExceptionText();
      out += StringToUtf8(text) + ",";
    }
    return out + "unending";
  }
  std::string Iterate(const JS::Value& aValue, int aMode = 0) {
    JS::ValueIteratorRecord record(mCx);
    if (!record.Init(aValue, aMode)) return "error: " + PendingExceptionText();
    if (!record.iterator()) return "null iterator";
    return Drain(record);
  }
  JS::Value Global(const char* aName) {
    NativeObject* global = CurrentGlobal(mCx);
    JS::Value value;
    EXPECT_TRUE(NativeGetProperty(mCx, global, JS::ObjectValue(global), Key(aName), &value));
    return value;
  }
  // Gives the global aObject an own Symbol.iterator property: the global function aMethod.
  void DefineIteratorMethod(JSObject* aObject, const char* aMethod) {
    ASSERT_TRUE(DefineDataPropertyById(mCx, aObject, IteratorKey(), Global(aMethod), 0));
  }

  NativeObject* mArrayProto = nullptr;
};

TEST_F(IterationTest, PackedArraysIterateWithoutCallingScript) {
  NativeObject* array = MakeArray({1, 2, 3});
  EXPECT_TRUE(IsArrayWithDefaultIterator(array, mCx));
  EXPECT_TRUE(IsPackedArrayWithDefaultIterator(array, mCx));
  JS::ValueIteratorRecord record(mCx);
  ASSERT_TRUE(record.Init(JS::ObjectValue(array)));
  EXPECT_TRUE(record.usesArrayFastPath());
  EXPECT_EQ(record.iterator(), array);
  EXPECT_EQ(Drain(record), "1,2,3,");
  EXPECT_FALSE(MadeArrayIterator());
  // Done stays done.
  JS::Value value;
  bool done = false;
  ASSERT_TRUE(record.Next(&value, &done));
  EXPECT_TRUE(done);
}

TEST_F(IterationTest, AnOwnIteratorOrAPoppedFuseTakesTheProtocol) {
  NativeObject* own = MakeArray({1, 2});
  ASSERT_EQ(Run("function ownIter() { var n = 0; return { next: function () {"
                " return n++ < 2 ? { value: 'own' + n, done: false } : { done: true }; } }; }"
                "var r = 1;"),
            "1");
  DefineIteratorMethod(own, "ownIter");
  EXPECT_FALSE(IsArrayWithDefaultIterator(own, mCx));
  EXPECT_EQ(Iterate(JS::ObjectValue(own)), "own1,own2,");

  NativeObject* array = MakeArray({1, 2});
  mRealm->fuses.optimizeGetIterator = 1;
  EXPECT_FALSE(IsArrayWithDefaultIterator(array, mCx));
  EXPECT_FALSE(MadeArrayIterator());
  EXPECT_EQ(Iterate(JS::ObjectValue(array)), "1,2,");
  EXPECT_TRUE(MadeArrayIterator());
  // An array of another prototype is not one either.
  mRealm->fuses.optimizeGetIterator = 0;
  NativeObject* plain = NewArrayObject(mCx, nullptr, 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(IsArrayWithDefaultIterator(plain, mCx));
}

// Until writes to these objects pop the realm's fuses, replacing the array iteration methods
// switches the fast path off by itself.
TEST_F(IterationTest, AReplacedIterationMethodTakesTheProtocol) {
  NativeObject* array = MakeArray({1, 2});
  ASSERT_EQ(Run("var p = Object.getPrototypeOf([].values()); var next = p.next;"
                "p.next = function () { var s = next.call(this); if (!s.done) s.value *= 10;"
                " return s; }; var r = 1;"),
            "1");
  EXPECT_FALSE(IsArrayWithDefaultIterator(array, mCx));
  EXPECT_EQ(Iterate(JS::ObjectValue(array)), "10,20,");
  ASSERT_EQ(Run("p.next = next; var r = 1;"), "1");
  EXPECT_TRUE(IsArrayWithDefaultIterator(array, mCx));
  ASSERT_EQ(Run("function* twice() { yield 'g'; yield 'g'; }"
                "Array.prototype[Symbol.iterator] = twice; var r = 1;"),
            "1");
  EXPECT_FALSE(IsArrayWithDefaultIterator(array, mCx));
  EXPECT_EQ(Iterate(JS::ObjectValue(array)), "g,g,");
}

TEST_F(IterationTest, HolesAreReadThroughGet) {
  NativeObject* array = MakeArray({1, 2, 3}, {false, true, false});
  EXPECT_TRUE(IsArrayWithDefaultIterator(array, mCx));
  EXPECT_FALSE(IsPackedArrayWithDefaultIterator(array, mCx));
  EXPECT_EQ(Iterate(JS::ObjectValue(array)), "1,undefined,3,");
  // An inherited index shows through the hole, as does one past the initialized elements.
  ASSERT_TRUE(DefineDataElement(mCx, mArrayProto, 1, JS::StringValue(Atomize(mCx, "p1", 2)), 0));
  ASSERT_TRUE(DefineDataElement(mCx, mArrayProto, 3, JS::StringValue(Atomize(mCx, "p3", 2)), 0));
  SetArrayLengthField(array, 4);
  EXPECT_EQ(Iterate(JS::ObjectValue(array)), "1,p1,3,p3,");
  EXPECT_FALSE(MadeArrayIterator());
}

TEST_F(IterationTest, InitModesAndProtocolErrors) {
  ASSERT_EQ(Run("function* gen() { yield 1; yield 2; }"
                "function prim() { return 5; }"
                "function nextPrim() { return { next: function () { return 5; } }; }"
                "function doneString() { return { next: function () {"
                " return { value: 'x', done: '0' }; } }; }"
                "function noNext() { return {}; }"
                "var plain = {}; var r = 1;"),
            "1");
  JS::Value plain = Global("plain");
  EXPECT_EQ(Iterate(plain, JS::ValueIteratorRecord::kAllowUndefinedMethod), "null iterator");
  EXPECT_EQ(Iterate(plain), "error: TypeError: Object is not iterable");
  EXPECT_EQ(Iterate(JS::UndefinedValue(), JS::ValueIteratorRecord::kAllowUndefinedMethod),
            "error: TypeError: can't convert undefined to object");
  EXPECT_EQ(Iterate(JS::Int32Value(4), JS::ValueIteratorRecord::kAllowUndefinedMethod),
            "null iterator");

  ASSERT_EQ(Run("var g = gen(); var r = 1;"), "1");
  EXPECT_EQ(Iterate(Global("g")), "1,2,");

  struct MethodCase {
    const char* method;
    const char* expected;
  };
  for (const MethodCase& c : std::vector<MethodCase>{
           {"prim", "error: TypeError: [Symbol.iterator]() returned a non-object value"},
           {"nextPrim", "error: TypeError: iterator.next() returned a non-object value"},
           // A non-empty string counts as done; the value is not read.
           {"doneString", ""},
           {"noNext", "error: TypeError: undefined is not a function"},
       }) {
    NativeObject* object = NewPlainObjectInRealm(mCx);
    ASSERT_NE(object, nullptr);
    DefineIteratorMethod(object, c.method);
    EXPECT_EQ(Iterate(JS::ObjectValue(object)), c.expected) << c.method;
  }
}

TEST_F(IterationTest, CloseAfterThrowCallsReturnOnlyWithAnExceptionPending) {
  ASSERT_EQ(Run("var closed = 0; function closing() { return { next: function () {"
                " return { value: 1, done: false }; },"
                " return: function () { closed++; throw 'from return'; } }; }"
                "var r = 1;"),
            "1");
  NativeObject* object = NewPlainObjectInRealm(mCx);
  ASSERT_NE(object, nullptr);
  DefineIteratorMethod(object, "closing");
  JS::ValueIteratorRecord record(mCx);
  ASSERT_TRUE(record.Init(JS::ObjectValue(object)));
  record.CloseAfterThrow();
  EXPECT_EQ(Run("var r = closed;"), "0");
  // The exception that was pending survives a return method that throws.
  mCx->SetPendingExceptionAndStack(JS::Int32Value(42), nullptr);
  record.CloseAfterThrow();
  JS::Value pending;
  ASSERT_TRUE(mCx->GetPendingException(&pending));
  EXPECT_EQ(pending.ToInt32(), 42);
  mCx->ClearExceptionIfThrowing();
  EXPECT_EQ(Run("var r = closed;"), "1");
}

TEST_F(IterationTest, ResultObjectsShareTheTemplateShape) {
  JSObject* a = CreateIterResultObject(mCx, JS::Int32Value(1), false);
  ASSERT_NE(a, nullptr);
  JSObject* b = CreateIterResultObject(mCx, JS::UndefinedValue(), true);
  ASSERT_NE(b, nullptr);
  JSObject* templateObject = GetOrCreateIterResultTemplate(mCx);
  ASSERT_NE(templateObject, nullptr);
  EXPECT_EQ(a->shape(), templateObject->shape());
  EXPECT_EQ(b->shape(), templateObject->shape());
  NativeObject* global = CurrentGlobal(mCx);
  ASSERT_TRUE(DefineDataPropertyById(mCx, global, Key("res"), JS::ObjectValue(b), 0));
  EXPECT_EQ(Run("var r = ''; for (var k in res) r += k + '=' + res[k] + ' ';"),
            "value=undefined done=true ");
  // Generators hand out the same shape.
  EXPECT_EQ(Run("function* g() { return 3; } var s = g().next(); var r = '';"
                "for (var k in s) r += k + '=' + s[k] + ' ';"),
            "value=3 done=true ");
  JS::Value s = Global("s");
  EXPECT_EQ(s.ToObjectOrNull()->shape(), templateObject->shape());
}

TEST_F(IterationTest, IterationOperations) {
  ASSERT_EQ(
      Run("function* gen() { yield 'a'; yield 'b'; }"
          "var withNullReturn = { return: null }; var withReturn = { return: function () {} };"
          "var badReturn = { return: 3 }; var r = 1;"),
      "1");
  ASSERT_EQ(Run("var g = gen(); var r = 1;"), "1");
  NativeObject* array = IterableToArray(mCx, Global("g"));
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(ArrayLength(array), 2u);
  EXPECT_EQ(IterableToArray(mCx, JS::NullValue()), nullptr);
  mCx->ClearExceptionIfThrowing();

  JS::Value method;
  ASSERT_TRUE(GetReturnMethod(mCx, Global("withNullReturn").ToObjectOrNull(), &method));
  EXPECT_TRUE(method.IsUndefined());
  ASSERT_TRUE(GetReturnMethod(mCx, Global("withReturn").ToObjectOrNull(), &method));
  EXPECT_TRUE(method.IsObject());
  EXPECT_FALSE(GetReturnMethod(mCx, Global("badReturn").ToObjectOrNull(), &method));
  EXPECT_EQ(PendingExceptionText(), "TypeError: 3 is not a function");

  struct DoneCase {
    const char* script;
    bool done;
  };
  for (const DoneCase& c : std::vector<DoneCase>{
           {"0", false},
           {"-1", true},
           {"NaN", false},
           {"0.5", true},
           {"''", false},
           {"'0'", true},
           {"null", false},
           {"undefined", false},
           {"({})", true},
       }) {
    ASSERT_EQ(Run(std::string("var res = { done: ") + c.script + " }; var r = 1;"), "1");
    bool done = !c.done;
    ASSERT_TRUE(GetIteratorResultDone(mCx, Global("res").ToObjectOrNull(), &done)) << c.script;
    EXPECT_EQ(done, c.done) << c.script;
  }
}

TEST_F(IterationTest, MapsAndSetsSkipTheProtocolWhileTheirFusesHold) {
  static const JSClass kMapClass = {"Map", 0, nullptr};
  static const JSClass kSetClass = {"Set", 0, nullptr};
  NativeObject* global = CurrentGlobal(mCx);
  NativeObject* mapProto = NewPlainObjectInRealm(mCx);
  ASSERT_NE(mapProto, nullptr);
  SetGlobalPrototypeSlot(global, kProtoKeyMap, mapProto);
  auto make = [&](const JSClass* aClass, JSObject* aProto) {
    NativeObject* object =
        NewObjectWithGivenProtoAndKind(mCx, aClass, aProto, NativeObject::AllocKindForSlots(1), 0);
    EXPECT_NE(object, nullptr);
    return object;
  };
  NativeObject* map = make(&kMapClass, mapProto);
  EXPECT_TRUE(IsMapWithDefaultIterator(map, mCx));
  EXPECT_FALSE(IsSetWithDefaultIterator(map, mCx));
  // A Set without the global's Set.prototype, a Map of another prototype.
  EXPECT_FALSE(IsSetWithDefaultIterator(make(&kSetClass, mapProto), mCx));
  EXPECT_FALSE(IsMapWithDefaultIterator(make(&kMapClass, nullptr), mCx));
  NativeObject* own = make(&kMapClass, mapProto);
  ASSERT_TRUE(DefineDataPropertyById(mCx, own, IteratorKey(), JS::Int32Value(0), 0));
  EXPECT_FALSE(IsMapWithDefaultIterator(own, mCx));
  mRealm->fuses.optimizeMapObjectIterator = 1;
  EXPECT_FALSE(IsMapWithDefaultIterator(map, mCx));
  EXPECT_TRUE(ArrayIteratorPrototypeIntact(mCx));
  mRealm->fuses.optimizeArrayIteratorPrototype = 1;
  EXPECT_FALSE(ArrayIteratorPrototypeIntact(mCx));
}

TEST_F(IterationTest, IteratorPrototypeConstructorAccessor) {
  RunCases({
      {"var r = Iterator.prototype.constructor === Iterator;", "true"},
      // Assigning through an heir makes an own data property; the accessor stays.
      {"function F() {} F.prototype = Iterator.prototype; var o = new F(); o.constructor = 5;"
       "var r = o.hasOwnProperty('constructor') + ' ' + o.constructor + ' ' +"
       " (Iterator.prototype.constructor === Iterator);",
       "true 5 true"},
      {"var r; try { Iterator.prototype.constructor = 1; } catch (e) { r = e.message; }",
       "constructor is read-only"},
  });
}

// ---- The microtask queue ----------------------------------------------------------------------

class MicroTaskQueueTest : public FunctionMachineryTest {
 protected:
  static JS::Value E(int32_t aN) { return JS::Int32Value(aN); }
  std::string Drain() {
    std::string out;
    for (JS::Value v = JS::DequeueNextMicroTask(mCx); !v.IsNull();
         v = JS::DequeueNextMicroTask(mCx)) {
      out += std::to_string(v.ToInt32());
    }
    return out;
  }
};

TEST_F(MicroTaskQueueTest, ArrivalOrderAcrossFlipsWithPrependedAndDebugEntriesFirst) {
  ASSERT_TRUE(JS::EnqueueRegularMicroTask(mCx, E(1)));
  ASSERT_TRUE(JS::EnqueueRegularMicroTask(mCx, E(2)));
  ASSERT_TRUE(JS::EnqueueRegularMicroTask(mCx, E(3)));
  ASSERT_TRUE(JS::PrependRegularMicroTask(mCx, E(0)));
  ASSERT_TRUE(JS::EnqueueDebugMicroTask(mCx, E(9)));
  EXPECT_EQ(JS::PeekNextMicroTask(mCx).ToInt32(), 9);
  EXPECT_EQ(Drain(), "90123");

  // Interleaving takes and enqueues keeps arrival order.
  ASSERT_TRUE(JS::EnqueueRegularMicroTask(mCx, E(1)));
  ASSERT_TRUE(JS::EnqueueRegularMicroTask(mCx, E(2)));
  EXPECT_EQ(JS::DequeueNextMicroTask(mCx).ToInt32(), 1);
  ASSERT_TRUE(JS::EnqueueRegularMicroTask(mCx, E(3)));
  EXPECT_EQ(JS::DequeueNextMicroTask(mCx).ToInt32(), 2);
  EXPECT_EQ(JS::DequeueNextMicroTask(mCx).ToInt32(), 3);

  EXPECT_TRUE(JS::DequeueNextMicroTask(mCx).IsNull());
  EXPECT_TRUE(JS::PeekNextMicroTask(mCx).IsNull());
  EXPECT_FALSE(JS::HasAnyMicroTasks(mCx));
}

TEST_F(MicroTaskQueueTest, OneQueueTakesAndTheKnownEmptyFlag) {
  mCx->jobQueueKnownEmpty = true;
  ASSERT_TRUE(JS::EnqueueDebugMicroTask(mCx, E(7)));
  EXPECT_TRUE(mCx->jobQueueKnownEmpty);
  EXPECT_TRUE(JS::HasDebugMicroTasks(mCx));
  EXPECT_FALSE(JS::HasRegularMicroTasks(mCx));
  ASSERT_TRUE(JS::EnqueueRegularMicroTask(mCx, E(4)));
  EXPECT_FALSE(mCx->jobQueueKnownEmpty);
  EXPECT_EQ(JS::DequeueNextRegularMicroTask(mCx).ToInt32(), 4);
  EXPECT_TRUE(JS::DequeueNextRegularMicroTask(mCx).IsNull());
  EXPECT_EQ(JS::DequeueNextDebugMicroTask(mCx).ToInt32(), 7);
}

TEST_F(MicroTaskQueueTest, SaveAndRestoreAroundAPause) {
  ASSERT_TRUE(JS::EnqueueRegularMicroTask(mCx, E(1)));
  ASSERT_TRUE(JS::EnqueueRegularMicroTask(mCx, E(2)));
  SavedJobQueue* saved = JS::SaveJobQueue(mCx);
  ASSERT_NE(saved, nullptr);
  EXPECT_FALSE(JS::HasAnyMicroTasks(mCx));
  ASSERT_TRUE(JS::EnqueueRegularMicroTask(mCx, E(8)));
  JS::RestoreJobQueue(mCx, saved);
  EXPECT_EQ(Drain(), "12");
}

TEST_F(MicroTaskQueueTest, QueuedJobsRunInOrderAndSurviveACollection) {
  ASSERT_EQ(Run("var r = ''; var jobs = [function () { r += 'a'; },"
                " function () { throw new Error('x'); }, function () { r += 'b'; }];"),
            "");
  for (int i = 0; i < 3; ++i) {
    std::string script = "r = jobs[" + std::to_string(i) + "];";
    JS::CompileOptions options;
    JS::Value job;
    ASSERT_TRUE(JS::EvaluateUtf8(mCx, options, script.data(), script.size(), &job));
    NativeObject* global = CurrentGlobal(mCx);
    ASSERT_TRUE(NativeGetProperty(mCx, global, JS::ObjectValue(global),
                                  AtomToPropertyKey(Atomize(mCx, "r", 1)), &job));
    ASSERT_TRUE(JS::EnqueueRegularMicroTask(mCx, job));
  }
  ASSERT_EQ(Run("r = ''; jobs = null;"), "");
  JS::PrepareForFullGC(mCx);
  JS::NonIncrementalGC(mCx, JS::GCOptions::Normal, JS::GCReason::API);
  int failures = 0;
  ASSERT_TRUE(JS::RunQueuedJobs(
      mCx,
      [](JSContext* aCx, void* aData) {
        ++*static_cast<int*>(aData);
        aCx->ClearExceptionIfThrowing();
      },
      &failures));
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(mCx->jobQueueKnownEmpty);
  EXPECT_EQ(Run("var r = r;"), "ab");
}

}  // namespace
}  // namespace js
