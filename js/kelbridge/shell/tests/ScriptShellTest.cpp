// The script shell run in the test's process: option handling, the shell functions, the printed
// reports of uncaught exceptions, the exit codes and the module loader.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "js/kelbridge/shell/ScriptShell.h"
#include "js/kelbridge/shell/ShellModuleLoader.h"
#include "js/kelbridge/shell/tests/ShellRun.h"
#include "js/src/vm/Initialization.h"
#include "kelcom/diagnostics/Logging.h"

namespace kbr {
namespace {

class LoggingEnvironment : public testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
[[maybe_unused]] testing::Environment* const sLogging =
    testing::AddGlobalTestEnvironment(new LoggingEnvironment);

using test::Outcome;
using test::Shell;

class ScriptShellTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kbrshell-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDir = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + mDir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::string Write(const char* aLeaf, const std::string& aText) {
    std::string path = mDir + "/" + aLeaf;
    FILE* file = fopen(path.c_str(), "w");
    fwrite(aText.data(), 1, aText.size(), file);
    fclose(file);
    return path;
  }
  std::string mDir;
};

TEST_F(ScriptShellTest, ExpressionsPrintAndEndWithTheirExitCode) {
  struct Case {
    std::vector<std::string> args;
    int32_t code;
    const char* out;
  } cases[] = {
      {{"-e", "print(1+1)"}, 0, "2\n"},
      {{"-kbrshell", "-e", "print(1+1)"}, 0, "2\n"},
      {{"-e", "print(6 * 7, 'a' + 'b', 0.5, true)"}, 0, "42 ab 0.5 true\n"},
      {{"-e", "print()"}, 0, "\n"},
      // Assignments to undeclared names land on the global, which is the global this.
      {{"-e", "x = 5; this.y = x + 1; print(x, y, this.x, typeof print)"}, 0, "5 6 5 function\n"},
      {{"-e", "z = 1", "-e", "print(z)"}, 0, "1\n"},
      // The global and what it holds survive collections.
      {{"-e", "s = 'kept' + 1; gc()", "-e", "gc()", "-e", "print(s, typeof gc)"},
       0,
       "kept1 function\n"},
      {{"-e", "print(1)", "-e", "print(2)"}, 0, "1\n2\n"},
      {{"-e", "quit(3)"}, 3, ""},
      {{"-e", "quit()"}, 0, ""},
      {{"-e", "print(1); quit(5); print(2)"}, 5, "1\n"},
      {{"-e", "quit(3)", "-e", "print(1)"}, 3, ""},
      {{"-W", "-w", "-x", "-d", "-m", "-C", "-e", "print(7)"}, 0, "7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Outcome outcome = Shell(c.args);
    EXPECT_EQ(outcome.code, c.code) << outcome.err;
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, "");
  }
}

// The standard classes are there from the first script, and functions written in scripts run.
TEST_F(ScriptShellTest, ScriptsUseStandardClassesAndTheirOwnFunctions) {
  struct Case {
    const char* script;
    const char* out;
  } cases[] = {
      {"print(Math.max(1, 2), Math.PI > 3)", "2 true\n"},
      {"print((5).toFixed(2), Number.MAX_SAFE_INTEGER, parseInt('12px'))", "5.00 9007199254740991 12\n"},
      {"print(new Boolean(false).valueOf(), typeof Date.now(), new ArrayBuffer(8).byteLength)",
       "false number 8\n"},
      {"print(Object.prototype.toString.call([]), typeof Object, typeof Function)",
       "[object Array] function function\n"},
      {"print((function (x) { return x * 2; })(21))", "42\n"},
      {"g = (a, b) => a + b; print(g(40, 2), g.length, g.name, typeof g.prototype)",
       "42 2 g undefined\n"},
      {"f = function (x) { return x > 1 ? x * f(x - 1) : 1; }; print(f(5), f.length, f.name)",
       "120 1 f\n"},
      // Parentheses around an anonymous function or class keep it anonymous, so it takes the
      // name it is bound to; a comma expression is not a function definition and takes none.
      {"var f = (function () {}), g = (() => 0), c = (class {}), x = (0, function () {}); "
       "var [d = (function* () {})] = [], {e = (async () => 0)} = {}; h = (function () {}); "
       "print(f.name, g.name, c.name, d.name, e.name, h.name, x.name === '')",
       "f g c d e h true\n"},
      {"print(Math.max.apply(null, [3, 9, 4]), Math.min.call(null, 3, 1))", "9 1\n"},
      {"P = function (x) { this.x = x; }; print(new P(7).x, new P(1) instanceof P, typeof P.prototype)",
       "7 true object\n"},
      // Closed-over locals and parameters live in the call object, shared by the closures of one
      // call, apart between calls, and kept across collections.
      {"function mk() { let n = 0; return function () { return ++n; } } var c = mk(); c(); gc(); "
       "print(c(), mk()())",
       "2 1\n"},
      // Frame-held locals, with and without a block around the collection, survive it.
      {"function f() { var o = {a: 1}; var n = 5; gc(); { let z = 2; gc(); n += z; } "
       "gc(); print(o.a, n) } f()",
       "1 7\n"},
      {"function adder(a) { return function (b) { a = a + b; return a; } } var g = adder(10); "
       "g(1); print(g(5), adder(0)(1))",
       "16 1\n"},
      {"function f(x) { var y = 2; function h() { return x * y; } y = 3; return h(); } print(f(7))",
       "21\n"},
      {"function f(a, a) { return () => a; } function d(p = 1) { return () => p; } "
       "function k({x}) { return () => x; } print(f(1, 2)(), d()(), k({x: 4})())",
       "2 1 4\n"},
      {"function f(a) { return function () { return arguments.length + a; } } print(f(1)(2, 3))",
       "3\n"},
      {"var f0, f1; for (let i = 0; i < 2; i++) { if (i == 0) f0 = () => i; else f1 = () => i; } "
       "print(f0(), f1())",
       "0 1\n"},
      // Listing a class's keys leaves its own prototype and a static name method as they are.
      {"var n = 0; for (var k in class {}) n++; var C = class { static name() { return 1; } };"
       "print(n, Object.getOwnPropertyNames(C).sort().join(), typeof C.name)",
       "0 length,name,prototype function\n"},
      // Generators, async functions and async generators see the this value of their call in
      // every resumed frame, sloppy ones too (where a missing this would become the global).
      {"var o = {a: 3, *g() { yield this.a; yield this.a; }, async m() { await 1; print(this.a); },"
       " async *ag() { print(this.a); await 1; print(this === o); } };"
       "var it = o.g(); print(it.next().value, it.next().value); o.m(); o.ag().next();"
       "function* s() { 'use strict'; yield this; } print(s().next().value)",
       "3 3\n3\nundefined\n3\ntrue\n"},
      // A suspended generator keeps its frame across collections, and an async function held
      // only by its pending await keeps its frame and result promise.
      {"function* g(a) { var s = a; for (var i = 0; i < 3; i++) { s += yield i; gc(); } return s; } "
       "var it = g(10); it.next(); gc(); it.next(1); it.next(2); print(it.next(3).value)",
       "16\n"},
      {"async function f() { var o = {a: 1}; await 1; gc(); await 2; gc(); print(o.a); } f()",
       "1\n"},
      // Lazily made properties are listed as if they had always been there.
      {"function f(a) {} print(Reflect.ownKeys(f).join(), Object.getOwnPropertyNames("
       "new String('ab')).join(), Object.getOwnPropertyNames(this).indexOf('Array') >= 0)",
       "length,name,prototype 0,1,length true\n"},
      // Two finally blocks that continue a loop: each dispatches through its own table.
      {"var a = 0, b = 0; do { try { a++; continue; } finally { b++; } } while (a < 2); "
       "do { try { a++; continue; } finally { b += 10; } } while (a < 4); print(a, b)",
       "4 22\n"},
      // A refused write names its symbol key by the symbol's own description.
      {"'use strict'; for (var k of [Symbol('mine'), Symbol.iterator, Symbol()]) "
       "try { Object.freeze({})[k] = 1 } catch (e) { print(e.message) }",
       "can't define property Symbol(mine): Object is not extensible\n"
       "can't define property Symbol(Symbol.iterator): Object is not extensible\n"
       "can't define property Symbol(): Object is not extensible\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome outcome = Shell({"-e", c.script});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, "");
  }
}

// Scopes with more closed-over names than an ordinary object keeps in a shared shape: their
// environments still take the scope's one shape.
TEST_F(ScriptShellTest, ScopesWithThousandsOfBindingsMakeTheirEnvironments) {
  std::string fields, lets, sum;
  for (int i = 0; i < 1200; ++i) {
    fields += "#p" + std::to_string(i) + " = " + std::to_string(i) + "; ";
    lets += "let v" + std::to_string(i) + " = " + std::to_string(i) + "; ";
    sum += (i ? " + v" : "v") + std::to_string(i);
  }
  std::string script = "class C { " + fields + "get s() { return this.#p0 + this.#p1199; } } " +
                       "function f() { " + lets + "return () => " + sum + "; } " +
                       "print(new C().s, new C().s, f()())";
  Outcome outcome = Shell({"-e", script});
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "1199 1199 719400\n");
}

// Trees of fresh objects and arrays, most of them dropped again, make the heap collect while
// objects are being made: shapes found in the shape tables and the shapes' caches stay sound
// across those collections.
TEST_F(ScriptShellTest, ObjectsMadeWhileTheHeapCollectsKeepTheirShapes) {
  std::string script =
      "function tree(d, k) { if (d == 0) return { array: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], "
      "string: 'leaf ' + k }; return { left: tree(d - 1, k), right: tree(d - 1, k) }; } "
      "var keep = []; for (var i = 0; i < 6000; i++) { keep.push(tree(5, i)); "
      "if (keep.length > 1000) keep.shift(); } "
      "var t = keep[999]; while (t.left) t = t.left; print(t.array.length, t.string)";
  Outcome outcome = Shell({"-e", script});
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "10 leaf 5999\n");
}

TEST_F(ScriptShellTest, BadOptionsPrintTheUsageWithExitCodeTwo) {
  const std::string usage = std::string("Rookwing153.7.0\n") + kShellUsage;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-e"}, {"-f"}, {"-Z"}, {"-ee", "1"}, {"-e", "print(1)", "-q"}}) {
    SCOPED_TRACE(args.front());
    Outcome outcome = Shell(args);
    EXPECT_EQ(outcome.code, kExitUsage);
    EXPECT_EQ(outcome.err, usage);
  }
}

TEST_F(ScriptShellTest, UncaughtExceptionsArePrintedAsReports) {
  struct Case {
    const char* script;
    const char* err;
  } cases[] = {
      // A thrown value that is no error is message 138, located where it was thrown.
      {"throw 'boom'", "-e:1:1 uncaught exception: boom\n"},
      {"throw 42", "-e:1:1 uncaught exception: 42\n"},
      {"function f() {\n  if (1) throw 'deep';\n}\nf()", "-e:2:10 uncaught exception: deep\n"},
      // A thrown error prints the source line of its own location and a caret under it.
      {"throw new TypeError('x')",
       "-e:1:1 TypeError: x:\n-e:1:1 throw new TypeError('x')\n-e:1:1 ^\n"},
      {"var e = new RangeError('early');\n\tthrow e;",
       "-e:1:5 RangeError: early:\n-e:1:5 var e = new RangeError('early');\n-e:1:5 ....^\n"},
      {"1 +", "-e:1:4 SyntaxError: unexpected token: end of script:\n-e:1:4 1 +\n-e:1:4 ...^\n"},
      {"\tx = 1;\n\t\t}",
       "-e:2:3 SyntaxError: unexpected token: '}':\n-e:2:3 \t\t}\n-e:2:3 ................^\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome outcome = Shell({"-e", c.script, "-e", "print('after')"});
    EXPECT_EQ(outcome.code, kExitFailed);
    EXPECT_EQ(outcome.out, "after\n");
    EXPECT_EQ(outcome.err, c.err);
  }
}

TEST_F(ScriptShellTest, ErrorsOfTheRunningScriptAreLocatedAtTheFailingInstruction) {
  Outcome expression = Shell({"-e", "missing"});
  EXPECT_EQ(expression.code, kExitFailed);
  EXPECT_EQ(expression.err,
            "-e:1:1 ReferenceError: missing is not defined:\n-e:1:1 missing\n-e:1:1 ^\n");

  std::string path = Write("fails.js", "print(1);\n\n  nope();\n");
  Outcome file = Shell({path});
  EXPECT_EQ(file.code, kExitFailed);
  EXPECT_EQ(file.out, "1\n");
  const std::string at = path + ":3:3 ";
  EXPECT_EQ(file.err,
            at + "ReferenceError: nope is not defined:\n" + at + "  nope();\n" + at + "..^\n");
}

TEST_F(ScriptShellTest, FilesRunInOrderAndAMissingFileEndsWithFour) {
  std::string first = Write("first.js", "#!/usr/bin/env kbrshell\nprint('first')\n");
  std::string second = Write("second.js", "print('second')\nthrow 'stop'\n");
  Outcome outcome = Shell({"-f", first, second, "ignored"});
  EXPECT_EQ(outcome.code, kExitFailed);
  EXPECT_EQ(outcome.out, "first\nsecond\n");
  EXPECT_EQ(outcome.err, second + ":2:1 uncaught exception: stop\n");

  // The script arguments follow the script file; -e and -f values are not script files.
  std::string show = Write("show.js", "print(arguments.length, arguments[0], arguments[1])\n");
  Outcome args = Shell({"-e", "print(arguments.length)", show, "a", "-e"});
  EXPECT_EQ(args.code, 0) << args.err;
  EXPECT_EQ(args.out, "2\n2 a -e\n");
  Outcome none = Shell({"-f", show, "-e", "print(arguments.length)"});
  EXPECT_EQ(none.out, "0 undefined undefined\n0\n");
  Outcome attributes = Shell(
      {"-e",
       "var d = Object.getOwnPropertyDescriptor(globalThis, 'arguments');"
       "print(d.writable, d.enumerable, d.configurable, delete globalThis.arguments)"});
  EXPECT_EQ(attributes.out, "true false true true\n") << attributes.err;

  Outcome missing = Shell({"-f", mDir + "/none.js", "-e", "print(1)"});
  EXPECT_EQ(missing.code, kExitCannotOpen);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: can't open " + mDir + "/none.js: " + strerror(ENOENT) + "\n");
}

// The conformance-test host object exists only under its environment variable.
TEST_F(ScriptShellTest, TheTestHostObjectIsDefinedOnlyForTheConformanceRunner) {
  Outcome plain = Shell({"-e", "print(typeof $262)"});
  EXPECT_EQ(plain.out, "undefined\n");

  ASSERT_EQ(setenv("KBRSHELL_TEST262", "1", 1), 0);
  Outcome host = Shell(
      {"-e",
       "$262.evalScript('var fromEval = 3;');"
       "print($262.global === globalThis, typeof $262.gc);"
       "print(fromEval);"
       "var other = $262.createRealm();"
       "print(other.global === globalThis, other.evalScript('typeof fromEval'));"
       "other.evalScript('var there = 1');"
       "print(typeof there, other.global.there);"
       "var buffer = new ArrayBuffer(8);"
       "$262.detachArrayBuffer(buffer);"
       "print(buffer.byteLength);"
       "try { $262.detachArrayBuffer({}); } catch (e) { print(e instanceof TypeError) }"});
  ASSERT_EQ(unsetenv("KBRSHELL_TEST262"), 0);
  EXPECT_EQ(host.code, 0) << host.err;
  EXPECT_EQ(host.out, "true function\n3\nfalse undefined\nundefined 1\n0\ntrue\n");
}

// $262.IsHTMLDDA emulates undefined: typeof, ToBoolean and loose equality treat it as
// undefined, while strict equality, ?? and ?. see an object, and calls answer null for no
// argument or the empty string.
TEST_F(ScriptShellTest, TheTestHostsHTMLDDAObjectEmulatesUndefined) {
  ASSERT_EQ(setenv("KBRSHELL_TEST262", "1", 1), 0);
  Outcome dda = Shell({"-e",
                       "var d = $262.IsHTMLDDA;"
                       "print(typeof d, typeof d === 'undefined', !d, d ? 1 : 2, !!d);"
                       "print(d == null, d == undefined, null == d, d != undefined);"
                       "print(d === undefined, d === null, Object.is(d, undefined));"
                       "print((d ?? 'other') === d, d?.missing, typeof Object(d));"
                       "print(d(), d(''), d('x'));"
                       "print((d && 1) === d, d || 2, [d].indexOf(undefined));"
                       "var r; switch (d) { case undefined: r = 'u'; break; default: r = 'o'; }"
                       "print(r);"});
  ASSERT_EQ(unsetenv("KBRSHELL_TEST262"), 0);
  EXPECT_EQ(dda.code, 0) << dda.err;
  EXPECT_EQ(dda.out,
            "undefined true true 2 false\n"
            "true true true false\n"
            "false false false\n"
            "true undefined undefined\n"
            "null null undefined\n"
            "true 2 -1\n"
            "o\n")
      << dda.err;
}

// Agents run on threads of their own: a broadcast reaches every agent with a buffer over the same
// memory, waits on one thread are woken from another, reports come back in one queue, and
// asynchronous waits of the main script settle on its event loop (from an agent's notify, or
// by their timeout) before the shell ends.
TEST_F(ScriptShellTest, TestAgentsShareMemoryAndReportBack) {
  ASSERT_EQ(setenv("KBRSHELL_TEST262", "1", 1), 0);
  Outcome agents = Shell({"-e",
                          "var i32a = new Int32Array(new SharedArrayBuffer(20));"
                          "print($262.agent.getReport());"
                          "for (var i = 0; i < 2; i++) {"
                          "  $262.agent.start(`$262.agent.receiveBroadcast(function(sab, id) {"
                          "    var a = new Int32Array(sab);"
                          "    Atomics.add(a, 1, 1);"
                          "    $262.agent.report(id + ':' + Atomics.wait(a, 0, 0));"
                          "    if (Atomics.add(a, 3, 1) === 1) {"
                          "      while (Atomics.notify(a, 2) === 0) $262.agent.sleep(1);"
                          "    }"
                          "    $262.agent.leaving();"
                          "  });`);"
                          "}"
                          "$262.agent.start('$262.agent.report(\"no receiver\")');"
                          "var late = Atomics.waitAsync(i32a, 2, 0).value;"
                          "var timed = Atomics.waitAsync(i32a, 4, 0, 10).value;"
                          "$262.agent.broadcast(i32a.buffer, 5);"
                          "while (Atomics.load(i32a, 1) !== 2) {}"
                          "var woken = 0;"
                          "while (woken < 2) woken += Atomics.notify(i32a, 0);"
                          "var reports = [];"
                          "while (reports.length < 3) {"
                          "  var r = $262.agent.getReport();"
                          "  if (r === null) $262.agent.sleep(1); else reports.push(r);"
                          "}"
                          "print(reports.sort().join(' '), $262.agent.getReport());"
                          "Promise.all([late, timed]).then(v => print(v.join(' ')));"
                          "var t0 = $262.agent.monotonicNow(); $262.agent.sleep(5);"
                          "print($262.agent.monotonicNow() - t0 >= 5);"});
  ASSERT_EQ(unsetenv("KBRSHELL_TEST262"), 0);
  EXPECT_EQ(agents.code, 0) << agents.err;
  EXPECT_EQ(agents.out, "null\n5:ok 5:ok no receiver null\ntrue\nok timed-out\n") << agents.err;
}

TEST(ShellModuleLoader, SpecifiersResolveAgainstTheImportingFile) {
  struct Row {
    const char* referrer;
    const char* specifier;
    const char* expected;
  } rows[] = {
      {"/a/b/main.js", "./dep.js", "/a/b/dep.js"},
      {"/a/b/main.js", "../up.js", "/a/up.js"},
      {"/a/b/main.js", "/abs/x.js", "/abs/x.js"},
      {"/a/main.js", "../../../x.js", "/x.js"},
      {"dir/main.js", "./sub/../x.js", "dir/x.js"},
      {"main.js", "../x.js", "../x.js"},
      {nullptr, "./x.js", "x.js"},
      {"/a/b/main.js", "plain.js", "/a/b/plain.js"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ResolveModulePath(row.referrer, row.specifier), row.expected)
        << (row.referrer ? row.referrer : "(none)") << " + " << row.specifier;
  }
}

TEST_F(ScriptShellTest, ModuleFilesLoadTheirGraphOnce) {
  ASSERT_EQ(mkdir((mDir + "/sub").c_str(), 0700), 0);
  Write("counter.js", "globalThis.loads = (globalThis.loads || 0) + 1; export let n = 1;");
  Write("sub/mid.js", "export { n } from '../counter.js'; export * as json from './d.json' "
                      "with { type: 'json' };");
  Write("sub/d.json", "{\"k\": 2}");
  std::string main = Write(
      "main.js",
      "import { n, json } from './sub/mid.js'; import { n as again } from './counter.js';"
      "print(n, again, json.default.k, loads, import.meta.url.endsWith('/main.js'));");
  Outcome o = Shell({"-M", main});
  EXPECT_EQ(o.out, "1 1 2 1 true\n") << o.err;
  EXPECT_EQ(o.code, 0);
}

TEST_F(ScriptShellTest, FailuresAreReportedAndFail) {
  struct Row {
    const char* source;
    const char* expected;
  } rows[] = {
      {"import x from './missing.js';", "can't open"},
      {"import { nope } from './lib.js';", "doesn't provide an export named: 'nope'"},
      {"import './lib.js'; throw new TypeError('late');", "TypeError: late"},
      {"import { v } from './lib.js'; await v; throw new RangeError('after await');",
       "RangeError: after await"},
  };
  Write("lib.js", "export var v = 1;");
  for (const Row& row : rows) {
    std::string main = Write("main.js", row.source);
    Outcome o = Shell({"-M", main});
    EXPECT_NE(o.err.find(row.expected), std::string::npos) << row.source << ": " << o.err;
    // The error is the evaluation's, reported once, not also as a rejection nobody handled.
    EXPECT_EQ(o.err.find("Unhandled rejection"), std::string::npos) << row.source << ": " << o.err;
    EXPECT_EQ(o.code, kExitFailed) << row.source;
  }
}

TEST_F(ScriptShellTest, AModuleThatAwaitsFinishesBeforeTheShellEnds) {
  Write("slow.js", "export let value = 'early'; await null; value = 'late';");
  std::string main = Write("main.js", "import { value } from './slow.js'; print(value);");
  Outcome o = Shell({"-M", main});
  EXPECT_EQ(o.out, "late\n") << o.err;
  EXPECT_EQ(o.code, 0);
}

TEST_F(ScriptShellTest, ScriptsImportModulesBesideThem) {
  Write("lib.js", "export default 'from lib';");
  std::string script = Write(
      "script.js",
      "import('./lib.js').then(ns => print(ns.default));"
      "import('./lib.js', { with: { type: 'css' } }).catch(e => print(e.name));"
      "import('./lib.js', 1).catch(e => print(e.message));"
      "import('./lib.js', { with: { other: 'x' } }).catch(e => print(e.message));");
  Outcome o = Shell({script});
  EXPECT_EQ(o.out,
            "TypeError\nimport: expected object or undefined, got number\n"
            "Unsupported import attribute: other\nfrom lib\n")
      << o.err;
  EXPECT_EQ(o.code, 0);
}

}  // namespace
}  // namespace kbr
