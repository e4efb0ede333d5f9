// The rest of the function machinery as scripts see it: bound functions, arguments objects,
// functions made from strings and generators; and the context's microtask queue.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/DisposalRecord.h"
#include "js/src/vm/EngineCells.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/MicroTaskQueue.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringCells.h"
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
    return text;
  }

  struct Case {
    const char* script;
    const char* expected;
  };
  void RunCases(const std::vector<Case>& aCases) {
    for (const Case& c : aCases) EXPECT_EQ(Run(c.script), c.expected) << c.script;
  }

  JSContext* mCx = nullptr;
  Realm* mRealm = nullptr;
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
