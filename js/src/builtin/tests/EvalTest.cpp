// eval, run as scripts: direct and indirect eval against the behaviour each must show, the JSON
// shortcut, and the embedding's code-generation hooks (a refusing and a rewriting one).
#include <gtest/gtest.h>

#include <string>

#include "js/src/builtin/Eval.h"
#include "js/src/gc/GCDriver.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

// Hooks are installed on the whole runtime, not on one script, so this fixture takes them off
// again after each test, whether or not the test set them.
class EvalTest : public EngineFixture {
 protected:
  void TearDown() override {
    // This runs before the base teardown because it still needs cx() and its runtime.
    JS::SetCodeGenerationHooks(cx()->runtime(), nullptr);
    EngineFixture::TearDown();
  }
};

// Put in front of a test's script. eq compares with !==, so it cannot tell -0 from 0 and would
// reject NaN against NaN. A mismatch throws, and the tests see that as a Run result other than the
// empty string.
const char kPrelude[] = R"js(
function eq(a, b, what) {
  if (a !== b) throw new Error(what + ": got " + String(a) + ", expected " + String(b));
}
)js";

// One script to append to the prelude. The name is used only to label a failure.
struct ScriptRow {
  const char* name;
  const char* script;
};

// Each row throws when what it observes is wrong.
const ScriptRow kBehaviour[] = {
    {"non-strings come back unchanged",
     "var o = {}; eq(eval(o), o, 'object'); eq(eval(42), 42, 'number');"
     "eq(eval(), undefined, 'no argument'); eq(eval(undefined), undefined, 'undefined');"},
    {"JSON shortcut values",
     "eq(eval('[1,2]').join(), '1,2', 'array'); eq(eval('(1)'), 1, 'parenthesised');"
     "eq(eval('({\"a\":1})').a, 1, 'object');"},
    {"non-JSON bracketed text is compiled",
     "eq(eval('({a:1})').a, 1, 'unquoted key'); eq(eval('[1,2].length'), 2, 'not one value');"
     "eq(Object.getPrototypeOf(eval('({\"__proto__\": null})')), null, '__proto__ sets');"},
    {"a lone bracket is a syntax error",
     "var ts = ['[', '(']; for (var i = 0; i < ts.length; i++) { var e = null;"
     "  try { eval(ts[i]); } catch (x) { e = x; } eq(e instanceof SyntaxError, true, ts[i]); }"},
    {"completion values", "eq(eval('1; 2;'), 2, 'last'); eq(eval('var q = 3;'), undefined, 'var');"
     "eq(eval('if (true) 5; else 6;'), 5, 'if');"},
    {"direct eval sees and sets the function's bindings",
     "function f(a) { var b = 2; eval('var c = a + b; b = 10;'); return [b, c].join(); }"
     "eq(f(1), '10,3', 'locals');"},
    {"direct eval reads block bindings",
     "{ let x = 7; eq(eval('x'), 7, 'let'); }"},
    {"indirect eval runs in the global scope",
     "var where = 'global'; function g() { var where = 'local'; return (0, eval)('where'); }"
     "eq(g(), 'global', 'indirect');"},
    {"sloppy direct eval vars land on the caller's variables",
     "function h() { eval('var v = 1'); return typeof v; } eq(h(), 'number', 'var added');"
     "eval('var fromEval = 1'); eq(typeof globalThis.fromEval, 'number', 'global var');"
     "eq(delete globalThis.fromEval, true, 'eval vars are configurable');"},
    {"strict eval keeps its vars",
     "function s() { 'use strict'; eval('var w = 1'); return typeof w; }"
     "eq(s(), 'undefined', 'strict caller');"
     "eval('\"use strict\"; var w2 = 1;'); eq(typeof w2, 'undefined', 'strict directive');"
     "eq(eval('\"use strict\"; var k = 4; function kk() { return k; } kk()'), 4, 'closure');"},
    {"lexical declarations stay in the eval",
     "eval('let inner = 1; const c2 = 2;'); eq(typeof inner, 'undefined', 'let');"},
    {"this, new.target and arguments are the function's",
     "var o = {m() { return eval('this'); }}; eq(o.m(), o, 'this');"
     "function N() { return {t: eval('new.target')}; } eq(new N().t, N, 'construct');"
     "eq(N().t, undefined, 'call');"
     "function A() { return eval('arguments.length'); } eq(A(1, 2, 3), 3, 'arguments');"
     "eq(eval('this'), globalThis, 'global this');"
     "var arrow = () => eval('this'); eq(arrow(), globalThis, 'arrow at top level');"},
    {"functions declared in eval",
     "function fd() { eval('function inner2() { return 5; }'); return inner2(); }"
     "eq(fd(), 5, 'hoisted');"},
    {"nested and renamed evals",
     "var e2 = eval; function r() { var z = 1; return e2('typeof z'); }"
     "eq(r(), 'undefined', 'renamed is indirect');"
     "function n() { var z = 2; return eval('eval(\"z\")'); } eq(n(), 2, 'nested direct');"},
    {"errors keep their types",
     "var e = null; try { eval('throw new RangeError(\"x\")'); } catch (x) { e = x; }"
     "eq(e instanceof RangeError, true, 'thrown');"
     "try { eval('let a; let a;'); } catch (x) { e = x; } eq(e instanceof SyntaxError, true, 'early');"},
    {"the global eval function",
     "var d = Object.getOwnPropertyDescriptor(globalThis, 'eval');"
     "eq(d.writable && d.configurable && !d.enumerable, true, 'attributes');"
     "eq(eval.length, 1, 'length'); eq(eval.name, 'eval', 'name');"},
};

// The rows run in order on one fixture, and its global keeps what each script declares with var.
// Repeating the prelude works because functions may be redeclared. A new row should keep let and
// const inside a block or function, as the block binding row does, and must not define names such
// as w2 or inner that other rows expect to be undefined.
TEST_F(EvalTest, Behaviour) {
  for (const ScriptRow& row : kBehaviour) {
    EXPECT_EQ(Run((std::string(kPrelude) + row.script).c_str()), "") << row.name;
  }
}

// The two texts take different routes: '1' needs compiling, while '[1]' could be answered by the
// JSON shortcut. Both must be refused, which shows that the hook is asked before the shortcut is
// taken.
TEST_F(EvalTest, RefusingHookBlocksEveryText) {
  static const JS::CodeGenerationHooks kRefuse = {
      [](JSContext*, JS::RuntimeCode, JSString*, EvalKind, JSString* const*, size_t, JSString*,
         const JS::Value*, size_t, const JS::Value&, bool* aAllowed) {
        *aAllowed = false;
        // True means the hook itself ran without error. The refusal travels in *aAllowed, and eval
        // turns it into the EvalError checked below.
        return true;
      },
      nullptr};
  // The table is static, so its address stays valid until TearDown passes null.
  JS::SetCodeGenerationHooks(cx()->runtime(), &kRefuse);
  // Run's own script still executes with the hook in place; only the eval calls in it are refused.
  // The variable e is reset between the direct and the indirect call, so that the first error
  // cannot satisfy the second check.
  EXPECT_EQ(Run((std::string(kPrelude) + R"js(
    var texts = ['1', '[1]'];
    for (var i = 0; i < texts.length; i++) {
      var text = texts[i], e = null;
      try { eval(text); } catch (x) { e = x; }
      eq(e instanceof EvalError, true, text);
      eq(e.message, 'call to eval() blocked by CSP', text + ' message');
      e = null;
      try { (0, eval)(text); } catch (x) { e = x; }
      eq(e instanceof EvalError, true, 'indirect ' + text);
    }
    eq(eval(1), 1, 'a number is not code');
  )js").c_str()),
            "");
}

// Without a hook, eval hands an object back unchanged. Here the second hook supplies "6 * 7" as
// the object's source, so eval({}) compiles that text and gives 42. The first hook is null, so
// nothing is refused.
TEST_F(EvalTest, CodeForEvalSuppliesObjectSource) {
  static const JS::CodeGenerationHooks kRewrite = {
      nullptr, [](JSContext* aCx, JSObject*, JSString** aSource) {
        *aSource = NewStringCopyLatin1(aCx, reinterpret_cast<const Latin1Char*>("6 * 7"), 5);
        // A failed string allocation leaves null in *aSource, and false reports that failure to
        // the caller.
        return *aSource != nullptr;
      }};
  JS::SetCodeGenerationHooks(cx()->runtime(), &kRewrite);
  EXPECT_EQ(Run((std::string(kPrelude) + "eq(eval({}), 42, 'object source');").c_str()), "");
}

struct CacheRow {
  const char* script;
  // A difference and not a total, because entries from earlier rows are still in the cache.
  uint32_t added;  // entries the script leaves in the cache
};

TEST_F(EvalTest, CacheHoldsScriptsOfFunctionCallSites) {
  // An entry belongs to a text at a call site. Calling f twice reuses one entry, g has the same
  // text at two sites and adds two, and g2 has two texts at one site and also adds two. The zero
  // rows are the cases that leave nothing: a text that creates a function, eval at top level,
  // indirect eval, a text that throws, and one that the JSON shortcut answers.
  const CacheRow kRows[] = {
      {"function f() { return eval('1 + 1'); } f(); f();", 1},
      {"function g() { return [eval('2 + 2'), eval('2 + 2')]; } g();", 2},
      {"function g2(s) { return eval(s); } g2('5 + 5'); g2('6 + 6');", 2},
      {"function h() { return eval('(function () {})'); } h();", 0},
      {"eval('3 + 3');", 0},
      {"function i() { return (0, eval)('4 + 4'); } i();", 0},
      {"function j() { try { eval('throw 1'); } catch (e) {} } j();", 0},
      {"function k() { return eval('[1, 2]'); } k();", 0},
  };
  for (const CacheRow& row : kRows) {
    // Taken anew for each row, so that a row is judged only by what it adds itself.
    uint32_t before = EvalCacheCountForTesting(cx()->runtime());
    EXPECT_EQ(Run(row.script), "") << row.script;
    EXPECT_EQ(EvalCacheCountForTesting(cx()->runtime()), before + row.added) << row.script;
  }
  // A cached script runs again with the bindings of each call.
  EXPECT_EQ(Run("function m(a) { return eval('a * 2'); }"
                "if (m(1) !== 2 || m(5) !== 10) throw new Error('stale bindings');"),
            "");
  // A collection may move or free what the entries point at: it empties the cache.
  JS::PrepareForFullGC(cx());
  JS::NonIncrementalGC(cx(), JS::GCOptions::Normal, JS::GCReason::API);
  // By the table, the rows added 1 + 2 + 2 = 5 entries before this point, so a count of zero shows
  // that the collection removed them.
  EXPECT_EQ(EvalCacheCountForTesting(cx()->runtime()), 0u);
}

}  // namespace
}  // namespace js
