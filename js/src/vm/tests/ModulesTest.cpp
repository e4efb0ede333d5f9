// Module records over a started engine: graphs of in-memory module sources loaded through a
// test load hook, linked and evaluated, with what their scripts observe checked by the scripts
// themselves; statuses, link errors, evaluation errors, namespaces and JSON modules.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "js/src/builtin/ObjectOperations.h"
#include "js/src/builtin/Promise.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/EnginePrefs.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/MicroTaskQueue.h"
#include "js/src/vm/Modules.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

// The sources of the current graph by specifier, and the modules made from them.
std::map<std::string, std::string> sSources;
// Filled by LoadFromTable, so that a specifier gives the same module each time it is asked for. A
// test that replaces sSources must clear this map as well, or it gets the modules of the old
// graph.
std::map<std::string, JSObject*> sModules;
// Counts the specifiers not found in sModules, which is the attempts to make a module, not the
// calls of the hook.
int sLoads = 0;
// Counts every call of the hook while set.
int* sHookCalls = nullptr;

// The load hook, also called directly by tests to make their root module. It answers from sModules
// when it can and otherwise compiles the source of that name. On failure it returns null and
// leaves the exception pending.
JSObject* LoadFromTable(JSContext* aCx, JSObject*, const char*, JSAtom* aSpecifier,
                        JS::ModuleType aType) {
  if (sHookCalls) ++*sHookCalls;
  std::string name = StringToUtf8(aSpecifier);
  auto known = sModules.find(name);
  // Only the specifier is looked up, not the type, so the first request for a name decides whether
  // it becomes a JSON or a JavaScript module.
  if (known != sModules.end()) return known->second;
  ++sLoads;
  auto source = sSources.find(name);
  if (source == sSources.end()) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_CANT_OPEN, name.c_str(), "no such module");
    return nullptr;
  }
  JS::CompileOptions options;
  // The specifier serves as the file name, which is how messages come to name modules such as
  // 'both' or 'main'.
  options.fileName = source->first.c_str();
  options.lineno = 1;
  const std::string& text = source->second;
  JSObject* module = aType == JS::ModuleType::JSON
                         ? JS::CompileJsonModuleUtf8(aCx, options, text.data(), text.size())
                         : JS::CompileModuleUtf8(aCx, options, text.data(), text.size());
  // Only a module that compiled is remembered, so a failed specifier is tried again at the next
  // request.
  if (module) sModules[name] = module;
  return module;
}

// Starts an engine for each test, with empty tables and LoadFromTable as its load hook. RunMain
// takes a graph through all its steps and returns text, so a test can compare with "" or search
// the report.
class ModulesTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    sSources.clear();
    sModules.clear();
    sLoads = 0;
    JS::SetModuleLoadHook(cx(), LoadFromTable);
  }
  void TearDown() override {
    // The map holds objects of this test's engine, so it is emptied before the base class takes
    // the engine down.
    sModules.clear();
    JS::SetModuleLoadHook(cx(), nullptr);
    JS::SetModuleMetadataHook(cx(), nullptr);
    EngineFixture::TearDown();
  }

  // The module entry points given a module of the other realm's compartment.
  void CheckArgumentsAgainst(Realm* aOther);

  // The pending exception's report, cleared.
  std::string TakeException() {
    FILE* file = tmpfile();
    // With no exception there is nothing to print. The text returned then makes a search for an
    // expected message fail visibly.
    if (!PrintAndClearPendingException(cx(), file)) {
      fclose(file);
      return "(nothing pending)";
    }
    std::string text;
    // Printing leaves the position at the end of the file, so without this the loop would read
    // nothing.
    rewind(file);
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    fclose(file);
    return text;
  }

  // Loads, links and evaluates the module "main"; "" when its evaluation was fulfilled, else
  // the report of the failure.
  std::string RunMain() {
    JSObject* main = LoadFromTable(cx(), nullptr, nullptr, Atom("main"),
                                   JS::ModuleType::JavaScript);
    if (!main) return TakeException();
    // The calls below allocate and run script, so the module is kept rooted across them.
    Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(main));
    JS::Value promise;
    // The order is fixed: linking refuses a module that has not been loaded, and evaluation needs
    // the links. The chain stops at the first failure, whose exception TakeException then
    // collects.
    if (!JS::LoadRequestedModules(cx(), main) || !JS::LinkModule(cx(), main) ||
        !JS::EvaluateModule(cx(), main, &promise)) {
      return TakeException();
    }
    Rooted<JS::Value> promiseRoot(cx()->runtime(), RootKind::Value, promise);
    // A graph that awaits settles once its jobs have run.
    if (GetPromiseState(promise.ToObjectOrNull()) == PromiseState::Pending &&
        !JS::RunQueuedJobs(cx(), nullptr, nullptr)) {
      return TakeException();
    }
    // A script's error rejects the promise and does not make EvaluateModule fail. ThrowSync turns
    // that rejection into a pending exception, so both kinds of failure end up as report text.
    if (!JS::HandleModuleEvaluationResult(cx(), promise.ToObjectOrNull(),
                                          JS::ModuleFailureMode::ThrowSync)) {
      return TakeException();
    }
    return "";
  }
};

// One graph and its outcome. The sources replace the whole table, and the entry "main" is the
// root.
struct GraphRow {
  const char* name;
  std::map<std::string, std::string> sources;
  const char* expected;  // "" or a text the failure report contains
};

// Each module has a scope of its own, so every source that uses eq carries its own copy. The text
// can stand after the imports or before other code because function declarations are hoisted.
const char kCheck[] =
    "function eq(a, b, what) {"
    "  if (a !== b) throw new Error(what + ': got ' + String(a) + ', expected ' + String(b));"
    "}\n";

// Runs every graph in the same realm. Modules are made anew for each row, but globals last, so
// each graph that reads log also assigns it first.
TEST_F(ModulesTest, GraphsLinkAndEvaluate) {
  // Two orders are worth tracing. With an awaiting 'a', the log gets a1 and 'a' suspends, 'b'
  // runs, 'a' resumes with a2, and only then does main read a1,b,a2. In the cycle, 'b' is reached
  // through 'a' and runs first: b1, its await, b2, and then 'a', which had to wait for it. In the
  // row on hoisted functions, 'dep' runs before main, yet it can call f and the default export,
  // giving 'fd', because linking has already made main's functions.
  const GraphRow rows[] = {
      {"live bindings and hoisted functions",
       {{"main", std::string("import { c, inc } from 'counter'; ") + kCheck +
                     "eq(c, 0, 'before'); inc(); eq(c, 1, 'after');"
                     "var e = null; try { c = 2; } catch (x) { e = x; }"
                     "eq(e instanceof TypeError, true, 'imports are immutable');"},
        {"counter", "export let c = 0; export function inc() { c++; }"}},
       ""},
      {"default exports, renames and namespaces",
       {{"main", std::string("import d, { v as w } from 'lib'; import * as ns from 'lib'; ") +
                     kCheck +
                     "eq(d(), 'anon', 'default'); eq(w, 5, 'renamed');"
                     "eq(ns.default, d, 'namespace default'); eq(this, undefined, 'this');"},
        {"lib", "export default function () { return 'anon'; } export var v = 5;"}},
       ""},
      {"namespace keys, tag and integrity",
       {{"main", std::string("import * as ns from 'lib'; ") + kCheck +
                     "var keys = Reflect.ownKeys(ns);"
                     "eq(keys.slice(0, 4).join(), '1,Z,a,b', 'code-unit order');"
                     "eq(keys[4], Symbol.toStringTag, 'tag last');"
                     "eq(ns[Symbol.toStringTag], 'Module', 'tag');"
                     "eq(Object.isExtensible(ns), false, 'not extensible');"
                     "eq(Reflect.defineProperty(ns, 'a', {value: 2}), false, 'other value');"
                     "eq(Reflect.defineProperty(ns, 'a', {value: 1}), true, 'same value');"
                     "eq(Reflect.deleteProperty(ns, 'a'), false, 'delete');"
                     "eq(Reflect.set(ns, 'a', 3), false, 'set');"
                     "eq(Object.getPrototypeOf(ns), null, 'prototype');"
                     "var d = Object.getOwnPropertyDescriptor(ns, 'b');"
                     "eq(d.writable && d.enumerable && !d.configurable, true, 'descriptor');"},
        {"lib", "export var b = 1, a = 1, Z = 0; var one = 1; export { one as '1' };"}},
       ""},
      {"dead-zone reads through every path",
       {{"main",
         std::string("import * as self from 'main'; import { late as alias } from 'main'; ") +
             kCheck +
             "var paths = [() => self.late, () => alias, () => typeof alias,"
             "  () => Object.getOwnPropertyDescriptor(self, 'late'), () => Object.keys(self),"
             "  () => Object.prototype.hasOwnProperty.call(self, 'late')];"
             "eq('late' in self, true, 'in does not read');"
             "for (var i = 0; i < paths.length; i++) {"
             "  var e = null; try { paths[i](); } catch (x) { e = x; }"
             "  eq(e instanceof ReferenceError, true, 'path ' + i); }"
             "export let late = 1; eq(self.late, 1, 'initialized');"}},
       ""},
      {"function declarations exist before their module runs",
       {{"main",
         "import { early } from 'dep'; export function f() { return 'f'; }"
         "export default function () { return 'd'; }"
         "if (early !== 'fd') throw new Error(early);"},
        {"dep", "import f2, { f } from 'main'; export var early = f() + f2();"}},
       ""},
      {"anonymous default exports are named default, also in parentheses",
       {{"main",
         "import f from 'fn'; import C from 'cls'; import g from 'gen';"
         "if (f.name + C.name + g.name !== 'defaultdefaultdefault')"
         "  throw new Error(f.name + C.name + g.name);"},
        {"fn", "export default (function () {});"},
        {"cls", "export default (class {});"},
        {"gen", "export default function* () {}"}},
       ""},
      {"the same binding through two stars resolves",
       {{"main", "import { v } from 'both'; if (v !== 1) throw new Error('v');"},
        {"both", "export * from 'one'; export * from 'two';"},
        {"one", "export { v } from 'base';"},
        {"two", "export { v } from 'base';"},
        {"base", "export var v = 1;"}},
       ""},
      {"ambiguous star exports name both modules",
       {{"main", "import { v } from 'both';"},
        {"both", "export * from 'one'; export * from 'two';"},
        {"one", "export var v = 1;"},
        {"two", "export var v = 2;"}},
       "SyntaxError: The requested module 'both' contains ambiguous star export: 'v' from 'one' "
       "and 'two'"},
      {"star exports never provide default",
       {{"main", "import d from 'star';"},
        {"star", "export * from 'lib';"},
        {"lib", "export default 1;"}},
       "SyntaxError: The requested module 'star' doesn't provide an export named: 'default'"},
      {"indirect export cycles",
       {{"main", "import { x } from 'a';"},
        {"a", "export { x } from 'b';"},
        {"b", "export { x } from 'a';"}},
       "contains circular import: 'x'"},
      {"an unsupported attribute",
       {{"main", "import x from 'lib' with { kind: 'json' };"}, {"lib", "export default 1;"}},
       "SyntaxError: Unsupported import attribute: kind"},
      {"JSON modules",
       {{"main", std::string("import data from 'data' with { type: 'json' }; ") + kCheck +
                     "eq(data.list.join(), '1,2', 'value');"},
        {"data", "{\"list\": [1, 2]}"}},
       ""},
      {"a missing module",
       {{"main", "import x from 'nowhere';"}},
       "can't open nowhere: no such module"},
      {"top-level await keeps the values, blocks and handlers around it",
       {{"main", std::string(kCheck) +
                     "await /a statement's operand/g;"
                     "var sum = 1 + await 2; eq(sum, 3, 'stack values');"
                     "let caught = null; try { await Promise.reject(7); } catch (e) { caught = e; }"
                     "eq(caught, 7, 'rejection thrown');"
                     "var seen = []; for (let i = 0; i < 3; i++) { seen.push(await i); }"
                     "for await (const v of [Promise.resolve('x'), 'y']) seen.push(v);"
                     "eq(seen.join(), '0,1,2,x,y', 'loops'); eq(this, undefined, 'this');"}},
       ""},
      {"importers of an awaiting module run after it, in order",
       {{"main", std::string("import { value } from 'a'; import 'b'; ") + kCheck +
                     "eq(log.join(), 'a1,b,a2', 'dependencies'); eq(value, 2, 'binding');"},
        {"a", "globalThis.log = ['a1']; export var value = 1; await 0; value = 2; log.push('a2');"},
        {"b", "log.push('b');"}},
       ""},
      {"a cycle through an awaiting module",
       {{"main", std::string("import { fromB } from 'a'; ") + kCheck +
                     "eq(log.join(), 'b1,b2,a', 'cycle'); eq(fromB, 'b', 'binding');"},
        {"a", "import { fromB } from 'b'; export { fromB }; log.push('a');"},
        {"b",
         "import 'a'; globalThis.log = ['b1']; await null; export var fromB = 'b';"
         "log.push('b2');"}},
       ""},
      {"source as the name of a default import",
       {{"main", std::string("import source from 'lib'; import source2, { a } from 'other'; ") +
                     kCheck + "eq(source, 5, 'default'); eq(source2 + a, 7, 'with named');"},
        {"lib", "export default 5;"},
        {"other", "export default 6; export var a = 1;"}},
       ""},
      // No module of this engine has a source object; the graph below the module is not
      // loaded (its missing dependency would fail the load otherwise).
      {"a source-phase import of a module without a source object",
       {{"main", "import source s from 'lib'; export { s };"},
        {"lib", "import 'nowhere'; globalThis.ranLib = true;"}},
       "SyntaxError: Source phase imports not supported for this module type"},
      {"a source-phase import binding the name from",
       {{"main", "import source from from 'lib';"}, {"lib", "export default 1;"}},
       "SyntaxError: Source phase imports not supported for this module type"},
      {"a rejection after an await reaches every importer",
       {{"main", "import 'mid'; globalThis.ranMain = true;"},
        {"mid", "import 'bad'; globalThis.ranMid = true;"},
        {"bad", "await 0; throw new RangeError('late');"}},
       "RangeError: late"},
  };
  for (const GraphRow& row : rows) {
    sSources = row.sources;
    // Every row calls its root "main", so a leftover entry would run the previous graph again.
    sModules.clear();
    std::string outcome = RunMain();
    if (std::string(row.expected).empty()) {
      EXPECT_EQ(outcome, "") << row.name;
    } else {
      // The expected text need only occur somewhere in the report, which may also hold a file name
      // and a position.
      EXPECT_NE(outcome.find(row.expected), std::string::npos) << row.name << ": " << outcome;
    }
  }
}

TEST_F(ModulesTest, StatusesThroughLoadLinkAndEvaluate) {
  sSources = {{"main", "import 'dep'; globalThis.order = (globalThis.order || '') + 'main';"},
              {"dep", "globalThis.order = (globalThis.order || '') + 'dep';"}};
  JSObject* main =
      LoadFromTable(cx(), nullptr, nullptr, Atom("main"), JS::ModuleType::JavaScript);
  ASSERT_NE(main, nullptr);
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(main));
  // Compiling alone gives the status New; the imports have been parsed but not yet asked for.
  EXPECT_EQ(JS::GetModuleStatus(main), ModuleStatus::New);
  // A module that was never loaded cannot be linked.
  EXPECT_FALSE(JS::LinkModule(cx(), main));
  EXPECT_NE(TakeException().find("module record has unexpected status: New"), std::string::npos);
  // The refused link did no damage: the same module can still be loaded and goes on to Unlinked,
  // together with its dependency.
  ASSERT_TRUE(JS::LoadRequestedModules(cx(), main));
  EXPECT_EQ(JS::GetModuleStatus(main), ModuleStatus::Unlinked);
  EXPECT_EQ(JS::GetModuleStatus(sModules["dep"]), ModuleStatus::Unlinked);
  ASSERT_TRUE(JS::LinkModule(cx(), main));
  EXPECT_EQ(JS::GetModuleStatus(main), ModuleStatus::Linked);
  JS::Value promise;
  ASSERT_TRUE(JS::EvaluateModule(cx(), main, &promise));
  // No module of this graph awaits, so the promise is settled when the call returns and no jobs
  // have to run.
  EXPECT_EQ(GetPromiseState(promise.ToObjectOrNull()), PromiseState::Fulfilled);
  EXPECT_EQ(JS::GetModuleStatus(main), ModuleStatus::Evaluated);
  EXPECT_EQ(JS::GetModuleStatus(sModules["dep"]), ModuleStatus::Evaluated);
  EXPECT_EQ(Run("if (order !== 'depmain') throw new Error(order);"), "");
  // Evaluating again runs nothing.
  ASSERT_TRUE(JS::EvaluateModule(cx(), main, &promise));
  // A second run of either body would have made the text longer than 'depmain'.
  EXPECT_EQ(Run("if (order !== 'depmain') throw new Error(order);"), "");
  // One for main and one for dep; linking and evaluating asked for neither again.
  EXPECT_EQ(sLoads, 2);
}

TEST_F(ModulesTest, AThrowInADependencyIsTheErrorOfEveryEvaluation) {
  sSources = {{"main", "import 'bad'; globalThis.ranMain = true;"},
              {"bad", "globalThis.runs = (globalThis.runs || 0) + 1; throw new RangeError('x');"}};
  EXPECT_NE(RunMain().find("RangeError: x"), std::string::npos);
  JSObject* main = sModules["main"];
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(main));
  JS::Value again;
  // The call itself succeeds even though the module failed before; the stored error arrives as a
  // rejected promise.
  ASSERT_TRUE(JS::EvaluateModule(cx(), main, &again));
  EXPECT_EQ(GetPromiseState(again.ToObjectOrNull()), PromiseState::Rejected);
  JS::Value dep;
  ASSERT_TRUE(JS::EvaluateModule(cx(), sModules["bad"], &dep));
  // Compares the raw bits of the two values, so both promises must hold the very same error object
  // and not just equal messages.
  EXPECT_EQ(GetPromiseResult(dep.ToObjectOrNull()).AsRawBits(),
            GetPromiseResult(again.ToObjectOrNull()).AsRawBits());
  // The bad module ran once over three evaluations, and its importer never started.
  EXPECT_EQ(Run("if (runs !== 1 || typeof ranMain !== 'undefined') throw new Error('ran');"),
            "");
}

// Loads, links and starts evaluating "main"; the promise of its evaluation.
JS::Value StartMain(JSContext* aCx) {
  // Unlike RunMain this runs no jobs, so that a caller can look at the graph while it waits. After
  // a failure the exception stays pending and undefined is returned, which callers detect with
  // IsObject and report through TakeException.
  JSObject* main = LoadFromTable(aCx, nullptr, nullptr, AtomizeUTF8Chars(aCx, "main", 4),
                                 JS::ModuleType::JavaScript);
  JS::Value promise = JS::UndefinedValue();
  if (!main || !JS::LoadRequestedModules(aCx, main) || !JS::LinkModule(aCx, main) ||
      !JS::EvaluateModule(aCx, main, &promise)) {
    return JS::UndefinedValue();
  }
  return promise;
}

TEST_F(ModulesTest, AwaitingModulesLeaveTheirImportersEvaluatingAsync) {
  // Two importers on different branches wait for one module: they run in the order they were
  // reached ('q' first), not in the order of the list that waits.
  sSources = {{"main", "import 'q'; import 'p'; log.push('main');"},
              {"p", "import 'x'; log.push('p');"},
              {"q", "import 'x'; log.push('q');"},
              {"x", "globalThis.log = []; await 0; log.push('x');"},
              {"sync", "globalThis.syncRan = true;"}};
  Rooted<JS::Value> promise(cx()->runtime(), RootKind::Value, StartMain(cx()));
  ASSERT_TRUE(promise.get().IsObject()) << TakeException();
  EXPECT_EQ(GetPromiseState(promise.get().ToObjectOrNull()), PromiseState::Pending);
  for (const char* name : {"main", "p", "q", "x"}) {
    // Only x contains an await, but waiting spreads to everything that depends on it, so p, q and
    // main have this status without having run.
    EXPECT_EQ(JS::GetModuleStatus(sModules[name]), ModuleStatus::EvaluatingAsync) << name;
  }
  // One for each of the four modules named above.
  EXPECT_EQ(cx()->runtime()->pendingAsyncModuleCount, 4u);
  // The log exists and is empty: x ran up to its await and nothing else has run.
  EXPECT_EQ(Run("if (log.length !== 0) throw new Error(log.join());"), "");
  ASSERT_TRUE(JS::RunQueuedJobs(cx(), nullptr, nullptr));
  EXPECT_EQ(GetPromiseState(promise.get().ToObjectOrNull()), PromiseState::Fulfilled);
  for (const char* name : {"main", "p", "q", "x"}) {
    EXPECT_EQ(JS::GetModuleStatus(sModules[name]), ModuleStatus::Evaluated) << name;
  }
  // x resumes first, then its two importers in the order main reached them, and main last, once
  // both are done.
  EXPECT_EQ(Run("if (log.join() !== 'x,q,p,main') throw new Error(log.join());"), "");
  // With no module waiting any more, the next awaiting module is numbered 0 again.
  EXPECT_EQ(cx()->runtime()->pendingAsyncModuleCount, 0u);
  sSources = {{"main", "await 1;"}};
  // The new graph reuses the name "main", so the old module must be forgotten first.
  sModules.clear();
  Rooted<JS::Value> second(cx()->runtime(), RootKind::Value, StartMain(cx()));
  ASSERT_TRUE(second.get().IsObject()) << TakeException();
  // The single awaiting module took number 0 and left the counter at 1. Had the numbers run on
  // from the four modules before, it would be 5.
  EXPECT_EQ(cx()->runtime()->moduleAsyncEvaluationCount, 1u);
  ASSERT_TRUE(JS::RunQueuedJobs(cx(), nullptr, nullptr));
  EXPECT_EQ(GetPromiseState(second.get().ToObjectOrNull()), PromiseState::Fulfilled);
}

TEST_F(ModulesTest, ALateRejectionIsTheErrorOfTheWholeGraph) {
  sSources = {{"main", "import 'mid'; globalThis.ranMain = true;"},
              {"mid", "import 'bad'; globalThis.ranMid = true;"},
              {"bad", "globalThis.runs = (globalThis.runs || 0) + 1; await 0;"
                      "throw new RangeError('late');"}};
  Rooted<JS::Value> promise(cx()->runtime(), RootKind::Value, StartMain(cx()));
  ASSERT_TRUE(promise.get().IsObject()) << TakeException();
  ASSERT_TRUE(JS::RunQueuedJobs(cx(), nullptr, nullptr));
  JSObject* result = promise.get().ToObjectOrNull();
  ASSERT_EQ(GetPromiseState(result), PromiseState::Rejected);
  // Kept as the reference for the loop: every module of the graph has to report this same value.
  JS::Value error = GetPromiseResult(result);
  for (const char* name : {"main", "mid", "bad"}) {
    JSObject* module = sModules[name];
    // A module that failed also ends as Evaluated, so this status alone does not tell success from
    // failure.
    EXPECT_EQ(JS::GetModuleStatus(module), ModuleStatus::Evaluated) << name;
    // Evaluating again rejects with the same value and runs nothing.
    JS::Value again;
    ASSERT_TRUE(JS::EvaluateModule(cx(), module, &again)) << name;
    ASSERT_TRUE(JS::RunQueuedJobs(cx(), nullptr, nullptr));
    EXPECT_EQ(GetPromiseState(again.ToObjectOrNull()), PromiseState::Rejected) << name;
    EXPECT_EQ(GetPromiseResult(again.ToObjectOrNull()).AsRawBits(), error.AsRawBits()) << name;
  }
  // One run of bad shows that the six further steps of the loop repeated nothing, and the two
  // undefined globals show that neither importer ran.
  EXPECT_EQ(Run("if (runs !== 1 || typeof ranMid !== 'undefined' ||"
                "    typeof ranMain !== 'undefined') throw new Error('ran');"),
            "");
  // A rejection must bring the count down just as completion does, or the numbering would never
  // start again.
  EXPECT_EQ(cx()->runtime()->pendingAsyncModuleCount, 0u);
}

TEST_F(ModulesTest, JsonModulesHaveOneDefaultExport) {
  JS::CompileOptions options;
  options.fileName = "data.json";
  JSObject* module = JS::CompileJsonModuleUtf8(cx(), options, "[1,2]", 5);
  ASSERT_NE(module, nullptr);
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(module));
  // There is no body to run and nothing to import, so a JSON module is finished as soon as it is
  // compiled, and its namespace can be had without loading or linking.
  EXPECT_EQ(JS::GetModuleStatus(module), ModuleStatus::Evaluated);
  JSObject* ns = JS::GetModuleNamespaceObject(cx(), module);
  ASSERT_NE(ns, nullptr);
  Rooted<JS::Value> nsRoot(cx()->runtime(), RootKind::Value, JS::ObjectValue(ns));
  ObjectOpResult result;
  JSAtom* name = Atom("ns");
  // Puts the namespace on the global object, so that an ordinary script can inspect it as ns.
  ASSERT_TRUE(NativeDefineProperty(cx(), global(), PropertyKey::FromAtom(name),
                                   PropertyDescriptor::Data(nsRoot.get()), &result));
  EXPECT_EQ(Run("if (Object.keys(ns).join() !== 'default' || ns.default.join() !== '1,2')"
                "  throw new Error(Object.keys(ns).join());"),
            "");
  // Broken JSON is refused when the module is compiled: the result is null and a SyntaxError is
  // pending.
  EXPECT_EQ(JS::CompileJsonModuleUtf8(cx(), options, "{", 1), nullptr);
  EXPECT_NE(TakeException().find("SyntaxError"), std::string::npos);
}

TEST_F(ModulesTest, EarlyErrorsOfModuleCode) {
  // Where the expected text is only "SyntaxError", the row fixes the kind of error and leaves its
  // wording open.
  struct Row {
    const char* source;
    const char* expected;
  } rows[] = {
      {"export var a; export { a };", "duplicate export name 'a'"},
      {"export { missing };", "local binding for export 'missing' not found"},
      {"export { 'str' };", "string exports can't be used without 'from'"},
      {"function f() { import x from 'y'; }", "SyntaxError"},
      {"import * from 'y';", "missing keyword 'as' after import *"},
      {"import x from 'y' with { type: 'json', type: 'json' };", "duplicate attribute key 'type'"},
      {"var f; function f() {}", "redeclaration of var f"},
      {"function f() {} function f() {}", "redeclaration of function f"},
      {"new import('y');", "SyntaxError"},
      {"new import.source('y');", "SyntaxError"},
      {"import.source();", "SyntaxError"},
      {"import.source('y', {});", "SyntaxError"},
      {"typeof import.source;", "SyntaxError"},
      {"import source x from 'y' with { type: 'json' };", "SyntaxError"},
      {"import source 1 from 'y';", "missing declaration after 'import source'"},
      {"import source x, { a } from 'y';", "missing keyword 'from' after import clause"},
      {"import source x from 'y'; let x;", "redeclaration of"},
  };
  // These errors appear at compile time, before any import is asked for, so the module 'y' need
  // not exist in the table.
  for (const Row& row : rows) {
    JS::CompileOptions options;
    options.fileName = "m.js";
    EXPECT_EQ(JS::CompileModuleUtf8(cx(), options, row.source, strlen(row.source)), nullptr)
        << row.source;
    // Taking the report also clears the exception, so the next row starts with none pending.
    std::string report = TakeException();
    EXPECT_NE(report.find(row.expected), std::string::npos) << row.source << ": " << report;
  }
}

TEST_F(ModulesTest, ImportMetaNeedsTheMetadataHook) {
  sSources = {{"main", "import.meta;"}};
  // Compiling import.meta is allowed without a hook; the error comes only when the expression is
  // evaluated.
  EXPECT_NE(RunMain().find("Module metadata hook not set"), std::string::npos);
  // Fills in the object behind import.meta. Returning false, here after a failed atom or a failed
  // definition, reports a failure to the engine.
  JS::SetModuleMetadataHook(cx(), [](JSContext* aCx, JSObject*, JSObject* aMeta) {
    ObjectOpResult result;
    JSAtom* url = Atomize(aCx, "url", 3);
    JSAtom* value = Atomize(aCx, "test:main", 9);
    return url && value &&
           NativeDefineProperty(aCx, aMeta->asNative(), PropertyKey::FromAtom(url),
                                PropertyDescriptor::Data(JS::StringValue(value)), &result);
  });
  // Comparing import.meta with itself shows that one object serves the whole module, and its
  // prototype is null.
  sSources = {{"main", "if (import.meta.url !== 'test:main' || import.meta !== import.meta ||"
                       "    Object.getPrototypeOf(import.meta) !== null) throw new Error('meta');"}};
  sModules.clear();
  EXPECT_EQ(RunMain(), "");
}

TEST_F(ModulesTest, JsonModulesOfEitherWidth) {
  JS::CompileOptions options;
  options.fileName = "data.json";
  // Runs the same checks through the UTF-8 and the UTF-16 entry points. The flag picks either the
  // well-formed text of 5 units or the 7 units of an object that is never closed.
  struct Row {
    const char* name;
    JSObject* (*compile)(JSContext*, const JS::CompileOptions&, bool);
  } rows[] = {
      {"utf-8",
       [](JSContext* aCx, const JS::CompileOptions& aOptions, bool aGood) {
         return aGood ? JS::CompileJsonModuleUtf8(aCx, aOptions, "[1,2]", 5)
                      : JS::CompileJsonModuleUtf8(aCx, aOptions, "{\"a\": 1", 7);
       }},
      {"utf-16",
       [](JSContext* aCx, const JS::CompileOptions& aOptions, bool aGood) {
         return aGood ? JS::CompileJsonModuleUtf16(aCx, aOptions, u"[1,2]", 5)
                      : JS::CompileJsonModuleUtf16(aCx, aOptions, u"{\"a\": 1", 7);
       }},
  };
  for (const Row& row : rows) {
    JSObject* module = row.compile(cx(), options, true);
    ASSERT_NE(module, nullptr) << row.name;
    Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(module));
    EXPECT_EQ(JS::GetModuleStatus(module), ModuleStatus::Evaluated) << row.name;
    // Null here means that a JSON module never had a script. A JavaScript module whose script has
    // been released stops the process instead, as a later test checks.
    EXPECT_EQ(JS::ModuleScriptOf(module), nullptr) << row.name;
    JSObject* ns = JS::GetModuleNamespaceObject(cx(), module);
    ASSERT_NE(ns, nullptr) << row.name;
    Rooted<JS::Value> nsRoot(cx()->runtime(), RootKind::Value, JS::ObjectValue(ns));
    ObjectOpResult result;
    ASSERT_TRUE(NativeDefineProperty(cx(), global(), PropertyKey::FromAtom(Atom("ns")),
                                     PropertyDescriptor::Data(nsRoot.get()), &result));
    // There are two own keys, 'default' and the toStringTag symbol; Object.keys lists strings only
    // and so gives just the first.
    EXPECT_EQ(Run("if (Reflect.ownKeys(ns).length !== 2 || Object.keys(ns).join() !== 'default'"
                  "    || ns.default.join() !== '1,2') throw new Error(Object.keys(ns).join());"),
              "")
        << row.name;
    EXPECT_EQ(row.compile(cx(), options, false), nullptr) << row.name;
    EXPECT_NE(TakeException().find("SyntaxError"), std::string::npos) << row.name;
  }
}

// Follows one module through its steps and checks at each what exists by then: the script from
// compilation on, the environment only after linking, and the function declarations made exactly
// once.
TEST_F(ModulesTest, EnvironmentFunctionsAndBodyFollowTheStatus) {
  sSources = {{"main", "export function f() { return 1; } export let v = 2;"}};
  JSObject* main =
      LoadFromTable(cx(), nullptr, nullptr, Atom("main"), JS::ModuleType::JavaScript);
  ASSERT_NE(main, nullptr);
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(main));
  EXPECT_NE(JS::ModuleScriptOf(main), nullptr);
  ASSERT_TRUE(JS::LoadRequestedModules(cx(), main));
  // Loading finds the dependencies but creates no bindings; that is left to LinkModule.
  EXPECT_EQ(ModuleEnvironment(main), nullptr);
  // The body cannot run before the environment exists.
  EXPECT_FALSE(ExecuteModuleBody(cx(), main));
  EXPECT_NE(TakeException().find("Error: Module declarations have not yet been instantiated"),
            std::string::npos);
  ASSERT_TRUE(JS::LinkModule(cx(), main));
  EXPECT_NE(ModuleEnvironment(main), nullptr);
  // Linking made the functions; making them again is refused.
  EXPECT_FALSE(InstantiateModuleFunctionDeclarations(cx(), main));
  EXPECT_NE(TakeException().find("Module function declarations have already been instantiated"),
            std::string::npos);
  JS::Value promise;
  ASSERT_TRUE(JS::EvaluateModule(cx(), main, &promise));
  JSObject* ns = JS::GetModuleNamespaceObject(cx(), main);
  ASSERT_NE(ns, nullptr);
  Rooted<JS::Value> nsRoot(cx()->runtime(), RootKind::Value, JS::ObjectValue(ns));
  ObjectOpResult result;
  ASSERT_TRUE(NativeDefineProperty(cx(), global(), PropertyKey::FromAtom(Atom("ns")),
                                   PropertyDescriptor::Data(nsRoot.get()), &result));
  // The namespace reads the live bindings, so both the function and the let have their values
  // after evaluation.
  EXPECT_EQ(Run("if (ns.f() !== 1 || ns.v !== 2) throw new Error('bindings');"), "");
  // Cleared bindings read as undefined. They do not go back to the dead zone, where a read would
  // throw a ReferenceError.
  JS::ClearModuleBindings(main);
  EXPECT_EQ(Run("if (ns.f !== undefined || ns.v !== undefined) throw new Error('cleared');"),
            "");
}

// Evaluation gives a module's script up as soon as its body has finished, but a body suspended at
// an await still needs it. The test compares the two states, then checks that messages and
// bindings no longer depend on the script.
TEST_F(ModulesTest, EvaluationReleasesTheScriptUnlessTheBodyIsSuspended) {
  sSources = {{"main", "import 'waits'; export let v = 1;"},
              {"waits", "await 0; globalThis.resumed = true;"},
              {"late", "import { missing } from 'main';"}};
  JSObject* main = LoadFromTable(cx(), nullptr, nullptr, Atom("main"), JS::ModuleType::JavaScript);
  ASSERT_NE(main, nullptr);
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(main));
  JS::Value promise;
  ASSERT_TRUE(JS::LoadRequestedModules(cx(), main));
  ASSERT_TRUE(JS::LinkModule(cx(), main));
  ASSERT_TRUE(JS::EvaluateModule(cx(), main, &promise));
  Rooted<JS::Value> promiseRoot(cx()->runtime(), RootKind::Value, promise);
  JSObject* waits = sModules["waits"];
  // The awaiting body resumes into its script; its importer has not run yet.
  EXPECT_EQ(JS::GetModuleStatus(waits), ModuleStatus::EvaluatingAsync);
  EXPECT_NE(JS::ModuleScriptOf(waits), nullptr);
  // main has no await of its own, but it has not run yet, so its script is still needed too.
  EXPECT_NE(JS::ModuleScriptOf(main), nullptr);
  ASSERT_TRUE(JS::RunQueuedJobs(cx(), nullptr, nullptr));
  ASSERT_EQ(GetPromiseState(promise.ToObjectOrNull()), PromiseState::Fulfilled);
  EXPECT_EQ(Run("if (resumed !== true) throw new Error('not resumed');"), "");
  // Asking for a released script is a programming error that stops the process and does not return
  // null.
  EXPECT_DEATH((void)JS::ModuleScriptOf(main), "HLV_RELEASE_ASSERT\\(ptr\\)");
  EXPECT_DEATH((void)JS::ModuleScriptOf(waits), "HLV_RELEASE_ASSERT\\(ptr\\)");
  // Without its script the module still has its name in messages.
  JSObject* late = LoadFromTable(cx(), nullptr, nullptr, Atom("late"), JS::ModuleType::JavaScript);
  ASSERT_NE(late, nullptr);
  Rooted<JS::Value> lateRoot(cx()->runtime(), RootKind::Value, JS::ObjectValue(late));
  ASSERT_TRUE(JS::LoadRequestedModules(cx(), late));
  // Loading finds the evaluated main in the table; linking then fails because it has no export of
  // that name, and the message has to name main without its script.
  EXPECT_FALSE(JS::LinkModule(cx(), late));
  EXPECT_NE(TakeException().find("The requested module 'main' doesn't provide an export named: "
                                 "'missing'"),
            std::string::npos);
  // The module's bindings outlive its script.
  JSObject* ns = JS::GetModuleNamespaceObject(cx(), main);
  ASSERT_NE(ns, nullptr);
  Rooted<JS::Value> nsRoot(cx()->runtime(), RootKind::Value, JS::ObjectValue(ns));
  ObjectOpResult result;
  ASSERT_TRUE(NativeDefineProperty(cx(), global(), PropertyKey::FromAtom(Atom("ns")),
                                   PropertyDescriptor::Data(nsRoot.get()), &result));
  // The namespace is created only now, after the script has gone, and still reads the exported
  // value.
  EXPECT_EQ(Run("if (ns.v !== 1) throw new Error('binding');"), "");
}

#ifndef NDEBUG
TEST_F(ModulesTest, EntryPointsRefuseObjectsOfAnotherCompartment) {
  sSources = {{"main", "export let v = 1;"}, {"local", "export let w = 1;"}};
  Realm* other = nullptr;
  ASSERT_NE(NewGlobalObject(cx(), nullptr, nullptr, RealmCreationOptions(), &other), nullptr);
  // The roots held by the check end when it returns, before the realm that their values belong to
  // is destroyed.
  CheckArgumentsAgainst(other);
  DestroyRealm(cx(), other);
}

void ModulesTest::CheckArgumentsAgainst(Realm* aOther) {
  JSObject* foreign = nullptr;
  {
    // The module belongs to the realm that is current when it is compiled. Leaving this block
    // restores the fixture's realm, so the calls below receive an object from the other
    // compartment.
    AutoRealm entered(cx(), aOther);
    foreign = LoadFromTable(cx(), nullptr, nullptr, Atom("main"), JS::ModuleType::JavaScript);
  }
  ASSERT_NE(foreign, nullptr);
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(foreign));
  // The two addresses differ from run to run and are matched loosely; the argument number at the
  // end is what tells which value was refused.
  const char kMismatch[] =
      "\\*\\*\\* Compartment mismatch 0x[0-9a-f]+ vs\\. 0x[0-9a-f]+ at argument 0";
  JS::Value out;
  EXPECT_DEATH((void)JS::LinkModule(cx(), foreign), kMismatch);
  EXPECT_DEATH((void)JS::EvaluateModule(cx(), foreign, &out), kMismatch);
  EXPECT_DEATH((void)JS::LoadRequestedModulesWithPromise(cx(), foreign, JS::UndefinedValue(), &out),
               kMismatch);
  EXPECT_DEATH((void)JS::LoadRequestedModulesWithCallbacks(cx(), foreign, JS::UndefinedValue(),
                                                           nullptr, nullptr),
               kMismatch);
  EXPECT_DEATH(
      (void)JS::HandleModuleEvaluationResult(cx(), foreign, JS::ModuleFailureMode::ThrowSync),
      kMismatch);
  // The host-defined value is checked too.
  JSObject* local =
      LoadFromTable(cx(), nullptr, nullptr, Atom("local"), JS::ModuleType::JavaScript);
  // It has a name of its own because "main" in the table is already the foreign module. With a
  // module of the right compartment, the check gets as far as argument 1, the host-defined value.
  ASSERT_NE(local, nullptr);
  Rooted<JS::Value> localRoot(cx()->runtime(), RootKind::Value, JS::ObjectValue(local));
  EXPECT_DEATH(
      (void)JS::LoadRequestedModulesWithPromise(cx(), local, JS::ObjectValue(foreign), &out),
      "Compartment mismatch 0x[0-9a-f]+ vs\\. 0x[0-9a-f]+ at argument 1");
}
#endif

TEST_F(ModulesTest, AResetModuleIsLoadedAgain) {
  sSources = {{"main", "import 'dep';"}, {"dep", "export {};"}};
  JSObject* main =
      LoadFromTable(cx(), nullptr, nullptr, Atom("main"), JS::ModuleType::JavaScript);
  ASSERT_NE(main, nullptr);
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(main));
  int calls = 0;
  sHookCalls = &calls;
  ASSERT_TRUE(JS::LoadRequestedModules(cx(), main));
  // main was compiled by a direct call before counting began, so the one call is for dep.
  EXPECT_EQ(calls, 1);
  // A second load finds everything loaded.
  ASSERT_TRUE(JS::LoadRequestedModules(cx(), main));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(JS::GetModuleStatus(main), ModuleStatus::Unlinked);
  // Takes the module back to New and forgets what it had loaded. Linking is refused again until
  // the imports have been asked for anew.
  JS::ResetModuleLoadState(main);
  EXPECT_EQ(JS::GetModuleStatus(main), ModuleStatus::New);
  EXPECT_FALSE(JS::LinkModule(cx(), main));
  EXPECT_NE(TakeException().find("module record has unexpected status: New"), std::string::npos);
  ASSERT_TRUE(JS::LoadRequestedModules(cx(), main));
  // The hook is called once more for dep, though it answers with the module already in its table.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(JS::GetModuleStatus(main), ModuleStatus::Unlinked);
  sHookCalls = nullptr;
}

TEST_F(ModulesTest, DynamicImportContinuesInAJob) {
  // The importer is still evaluating when it asks for itself: the import settles once it has
  // run to its end, and a dependency imported on the way has not run when import() returns.
  // A JavaScript module has no source representation: its source phase rejects at once.
  sSources = {{"main", "globalThis.log = [];"
                       "import('main').then(ns => log.push('self ' + ns.v), e => log.push('' + e));"
                       "import('dep').then(ns => log.push('dep ' + ns.w), e => log.push('' + e));"
                       "import.source('dep').catch(e => log.push(e.name));"
                       "log.push('ran ' + typeof globalThis.depRan);"
                       "export var v = 1;"},
              {"dep", "globalThis.depRan = true; export var w = 2;"}};
  // main has no await, so its evaluation is fulfilled at once and RunMain runs no jobs; the
  // imports are still unsettled here.
  EXPECT_EQ(RunMain(), "");
  ASSERT_TRUE(JS::RunQueuedJobs(cx(), nullptr, nullptr));
  // The 'ran' entry is written while main runs, before dep has set depRan. The source-phase
  // rejection needs no loading and so comes next, then the import of main itself, and dep last,
  // which still had to be evaluated.
  EXPECT_EQ(Run("if (log.join() !== 'ran undefined,SyntaxError,self 1,dep 2')"
                "  throw new Error(log.join());"),
            "");
}

TEST_F(ModulesTest, RequestTypesFollowTheTypeAttribute) {
  // Covers no attribute, a known type, a known type in the wrong case, css, and text, whose
  // meaning depends on a pref.
  const char source[] =
      "import 'a'; import 'a' with { type: 'json' }; import 'b' with { type: 'JSON' };"
      "import 'c' with { type: 'css' }; import 't' with { type: 'text' };";
  // The pref is set without a context and would outlast this test, so its old value is put back at
  // the end.
  const uint32_t saved = GetEnginePref(EnginePref::experimental_import_text);
  struct Row {
    // A value of the pref, with the type that the request for 't' must then have.
    uint32_t textOption;
    JS::ModuleType text;
  } rows[] = {{1, JS::ModuleType::Text}, {0, JS::ModuleType::Unrecognized}};
  for (const Row& row : rows) {
    SetEnginePref(EnginePref::experimental_import_text, row.textOption);
    JS::CompileOptions options;
    options.fileName = "m.js";
    JSObject* module = JS::CompileModuleUtf8(cx(), options, source, strlen(source));
    ASSERT_NE(module, nullptr) << TakeException();
    ASSERT_EQ(JS::ModuleRequestCount(module), 5u);
    // One specifier with and without attributes is two requests.
    EXPECT_EQ(StringToUtf8(JS::ModuleRequestSpecifier(module, 0)), "a");
    EXPECT_EQ(StringToUtf8(JS::ModuleRequestSpecifier(module, 1)), "a");
    // 'JSON' in capitals is not taken for json. An unknown type is no compile error either: it is
    // recorded as Unrecognized.
    const JS::ModuleType expected[] = {JS::ModuleType::JavaScript, JS::ModuleType::JSON,
                                       JS::ModuleType::Unrecognized, JS::ModuleType::CSS,
                                       row.text};
    for (uint32_t i = 0; i < 5; ++i) {
      EXPECT_EQ(JS::ModuleRequestType(module, i), expected[i]) << i << " " << row.textOption;
    }
  }
  SetEnginePref(EnginePref::experimental_import_text, saved);
}


// Reports what the engine hands it as the global's uncaught exceptions, as an embedding would.
class RecordingPreparer final : public JS::ScriptEnvironmentPreparer {
 public:
  explicit RecordingPreparer(std::function<std::string()> aTake) : mTake(std::move(aTake)) {}
  // Runs the engine's closure. When that returns false an exception is pending, and mTake has to
  // both read and clear it. The call is counted even if the closure succeeds.
  void invoke(JSObject* aGlobal, Closure& aClosure) override {
    ++calls;
    global = aGlobal;
    if (!aClosure(cx)) reports.push_back(mTake());
  }
  // Set by the test before the preparer is installed, since the closure is run with it.
  JSContext* cx = nullptr;
  int calls = 0;
  JSObject* global = nullptr;
  std::vector<std::string> reports;

 private:
  // Passed in as a function because TakeException is a protected member of the fixture, which this
  // class cannot call itself.
  std::function<std::string()> mTake;
};

TEST_F(ModulesTest, AnEvaluationErrorReportedAsynchronouslyReachesThePreparer) {
  RecordingPreparer preparer([this] { return TakeException(); });
  preparer.cx = cx();
  JS::SetScriptEnvironmentPreparer(cx(), &preparer);
  struct Row {
    const char* name;
    const char* source;
    const char* report;  // "" when nothing is reported
  } rows[] = {
      {"a throw", "throw new RangeError('late');", "RangeError: late"},
      {"a rejection after an await", "await 0; throw new TypeError('later');",
       "TypeError: later"},
      {"a fulfilled evaluation", "export var x = 1;", ""},
  };
  for (const Row& row : rows) {
    // Names the row in the message of any check that fails within this pass.
    SCOPED_TRACE(row.name);
    sSources = {{"main", row.source}};
    sModules.clear();
    preparer.reports.clear();
    preparer.calls = 0;
    JSObject* main =
        LoadFromTable(cx(), nullptr, nullptr, Atom("main"), JS::ModuleType::JavaScript);
    ASSERT_NE(main, nullptr);
    Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(main));
    JS::Value promise;
    ASSERT_TRUE(JS::LoadRequestedModules(cx(), main) && JS::LinkModule(cx(), main) &&
                JS::EvaluateModule(cx(), main, &promise));
    Rooted<JS::Value> promiseRoot(cx()->runtime(), RootKind::Value, promise);
    // With ReportAsync the call succeeds even for a failed evaluation, and the error goes to the
    // preparer from a job. RunMain uses ThrowSync, which leaves it pending instead.
    ASSERT_TRUE(JS::HandleModuleEvaluationResult(cx(), promise.ToObjectOrNull(),
                                                 JS::ModuleFailureMode::ReportAsync));
    // Nothing is reported before the reactions run.
    EXPECT_EQ(preparer.calls, 0);
    // An exception pending here would mean that the error had also been reported synchronously.
    EXPECT_FALSE(cx()->IsExceptionPending());
    ASSERT_TRUE(JS::RunQueuedJobs(cx(), nullptr, nullptr));
    if (*row.report) {
      // The first two rows must take the same path, whether the module threw during evaluation or
      // was rejected later after an await.
      ASSERT_EQ(preparer.reports.size(), 1u);
      EXPECT_NE(preparer.reports[0].find(row.report), std::string::npos) << preparer.reports[0];
      EXPECT_EQ(preparer.global, global());
    } else {
      EXPECT_EQ(preparer.calls, 0);
    }
  }
  JS::SetScriptEnvironmentPreparer(cx(), nullptr);
}

// ---- Answers that come later ----------------------------------------------------------------

// The requests the late loader has taken and not answered yet, in arrival order: the referrer
// (or null), the specifier and type, and the payload, both kept rooted.
struct PendingRequest {
  std::string specifier;
  JS::ModuleType type;
};
// Runs in step with sPendingValues: the request at index i has its referrer at 2i and its payload
// at 2i + 1. Every change must touch both.
std::vector<PendingRequest> sPending;
// A pointer, because a rooted vector needs a context, and there is one only between SetUp and
// TearDown.
RootedValueVector* sPendingValues = nullptr;  // referrer, payload for each request
// What the late loader does when asked: take the request, answer it at once, or fail.
enum class LateMode { Take, AnswerNow, FailNow, FailSilently };
LateMode sLateMode = LateMode::Take;
int sLateCalls = 0;

// Returning true means that the answer has been given or will follow; false means that the request
// failed, with or without a pending exception. In Take mode the test answers later, through
// AnswerOne or FailLoadingImportedModule.
bool LateLoader(JSContext* aCx, JSObject* aReferrer, const char*, JSAtom* aSpecifier,
                JS::ModuleType aType, const JS::Value&, const JS::Value& aPayload) {
  ++sLateCalls;
  if (sLateMode == LateMode::FailNow) {
    // The report leaves an exception pending, and that becomes the reason of the rejection.
    return ReportErrorNumberASCII(aCx, JSMSG_CANT_OPEN, "x", "refused");
  }
  if (sLateMode == LateMode::FailSilently) return false;
  if (sLateMode == LateMode::AnswerNow) {
    // Compiling the module may collect garbage, so the payload is rooted until it is handed back.
    Rooted<JS::Value> payload(aCx->runtime(), RootKind::Value, aPayload);
    JSObject* module = LoadFromTable(aCx, aReferrer, nullptr, aSpecifier, aType);
    if (!module) return false;
    return JS::FinishLoadingImportedModule(aCx, aReferrer, aSpecifier, aType, payload.get(),
                                           module, true);
  }
  sPending.push_back({StringToUtf8(aSpecifier), aType});
  // A request without a referrer still stores a null, so that each request takes exactly two
  // places.
  return sPendingValues->append(aReferrer ? JS::ObjectValue(aReferrer) : JS::NullValue()) &&
         sPendingValues->append(aPayload);
}

// Replaces the immediate loading of ModulesTest with LateLoader, so a test decides when each
// request is answered, in which order and whether it fails.
class ModulesLateTest : public ModulesTest {
 protected:
  void SetUp() override {
    ModulesTest::SetUp();
    sPending.clear();
    sPendingValues = new RootedValueVector(cx());
    sLateMode = LateMode::Take;
    sLateCalls = 0;
    JS::SetLoadImportedModuleHook(cx(), LateLoader);
  }
  void TearDown() override {
    JS::SetLoadImportedModuleHook(cx(), nullptr);
    // Freed while the context it was made with still exists, and so before the base class ends the
    // engine.
    delete sPendingValues;
    sPendingValues = nullptr;
    sPending.clear();
    ModulesTest::TearDown();
  }
  JSObject* Compile(const char* aName) {
    return LoadFromTable(cx(), nullptr, nullptr, Atom(aName), JS::ModuleType::JavaScript);
  }
  // Takes the oldest pending request out of the queue: its referrer and payload go to the two
  // rooted values.
  PendingRequest PopOldest(Rooted<JS::Value>* aReferrer, Rooted<JS::Value>* aPayload) {
    // The queue must not be empty: there is no check here, and front needs an element. AnswerOne
    // tests for that, and the other callers assert the size first.
    PendingRequest request = sPending.front();
    sPending.erase(sPending.begin());
    aReferrer->set((*sPendingValues)[0]);
    aPayload->set((*sPendingValues)[1]);
    // Takes the first two values away by copying the rest out and back. With two requests queued,
    // the values at 2 and 3 move to 0 and 1 and line up with sPending again.
    RootedValueVector rest(cx());
    for (size_t i = 2; i < sPendingValues->length(); ++i) {
      EXPECT_TRUE(rest.append((*sPendingValues)[i]));
    }
    sPendingValues->clear();
    for (size_t i = 0; i < rest.length(); ++i) EXPECT_TRUE(sPendingValues->append(rest[i]));
    return request;
  }
  // Answers the oldest pending request from the source table; false when there is none.
  bool AnswerOne() {
    if (sPending.empty()) return false;
    Rooted<JS::Value> referrer(cx()->runtime(), RootKind::Value, JS::UndefinedValue());
    Rooted<JS::Value> payload(cx()->runtime(), RootKind::Value, JS::UndefinedValue());
    PendingRequest request = PopOldest(&referrer, &payload);
    // A null referrer value becomes a null pointer here, the form in which the loader was given
    // it.
    JSObject* module = LoadFromTable(cx(), referrer.get().ToObjectOrNull(), nullptr,
                                     Atom(request.specifier.c_str()), request.type);
    EXPECT_NE(module, nullptr);
    if (!module) return false;
    EXPECT_TRUE(JS::FinishLoadingImportedModule(cx(), referrer.get().ToObjectOrNull(),
                                                Atom(request.specifier.c_str()), request.type,
                                                payload.get(), module, true));
    return true;
  }
  // The oldest pending payload, dropped from the queue.
  JS::Value TakePayload() {
    // The referrer is dropped. The payload is returned unrooted, so callers put it straight into a
    // Rooted.
    Rooted<JS::Value> referrer(cx()->runtime(), RootKind::Value, JS::UndefinedValue());
    Rooted<JS::Value> payload(cx()->runtime(), RootKind::Value, JS::UndefinedValue());
    (void)PopOldest(&referrer, &payload);
    return payload.get();
  }
  std::string RejectionText(JSObject* aPromise) {
    // Makes the rejection reason the pending exception again, so that TakeException can print it.
    // The promise keeps its result, so this can be called repeatedly.
    cx()->SetPendingExceptionAndStack(GetPromiseResult(aPromise), nullptr);
    return TakeException();
  }
};

TEST_F(ModulesLateTest, AGraphLoadsAsTheAnswersArrive) {
  // main imports a and b; a imports b; b imports main back: every module is asked for once per
  // request and visited once.
  sSources = {{"main", "import 'a'; import 'b'; globalThis.order = (globalThis.order || '') + 'm';"},
              {"a", "import 'b'; globalThis.order = (globalThis.order || '') + 'a';"},
              {"b", "import 'main'; globalThis.order = (globalThis.order || '') + 'b';"}};
  JSObject* main = Compile("main");
  ASSERT_NE(main, nullptr);
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(main));
  JS::Value promise;
  ASSERT_TRUE(JS::LoadRequestedModulesWithPromise(cx(), main, JS::UndefinedValue(), &promise));
  Rooted<JS::Value> promiseRoot(cx()->runtime(), RootKind::Value, promise);
  // Nothing was answered yet: the load waits.
  EXPECT_EQ(sPending.size(), 2u);
  EXPECT_EQ(GetPromiseState(promise.ToObjectOrNull()), PromiseState::Pending);
  // The root keeps the status New until the whole graph is there, not just its first modules.
  EXPECT_EQ(JS::GetModuleStatus(main), ModuleStatus::New);
  int answers = 0;
  while (AnswerOne()) ++answers;
  // The requests are main to a, main to b, a to b and b to main. The last two lead to modules
  // already visited, so they add no further requests and the cycle ends.
  EXPECT_EQ(answers, 4);
  EXPECT_EQ(sLateCalls, 4);
  EXPECT_EQ(GetPromiseState(promise.ToObjectOrNull()), PromiseState::Fulfilled);
  for (const char* name : {"main", "a", "b"}) {
    EXPECT_EQ(JS::GetModuleStatus(sModules[name]), ModuleStatus::Unlinked) << name;
  }
  JS::Value evaluation;
  ASSERT_TRUE(JS::LinkModule(cx(), main));
  ASSERT_TRUE(JS::EvaluateModule(cx(), main, &evaluation));
  // The cycle from b back to main is cut at main, which is already being evaluated, so b runs
  // first, then a, then main.
  EXPECT_EQ(Run("if (order !== 'bam') throw new Error(order);"), "");
}

TEST_F(ModulesLateTest, AnswersGivenDuringTheCallAndTheCallbackForm) {
  sSources = {{"main", "import 'dep';"}, {"dep", "export {};"}};
  // The loader now answers inside the hook call, so the load has to cope with finishing while it
  // is still sending out requests.
  sLateMode = LateMode::AnswerNow;
  JSObject* main = Compile("main");
  ASSERT_NE(main, nullptr);
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(main));
  // Static, because the callbacks below have no captures and can reach only such variables.
  static int resolved;
  static JS::Value seen;
  resolved = 0;
  auto onResolved = [](JSContext*, const JS::Value& aHost) {
    ++resolved;
    seen = aHost;
    return true;
  };
  auto onRejected = [](JSContext*, const JS::Value&, const JS::Value&) {
    ADD_FAILURE() << "rejected";
    return true;
  };
  ASSERT_TRUE(JS::LoadRequestedModulesWithCallbacks(cx(), main, JS::Int32Value(7), onResolved,
                                                    onRejected));
  EXPECT_EQ(resolved, 1);
  // The host-defined value passed to the load comes back unchanged to the callback.
  EXPECT_TRUE(seen.IsInt32() && seen.ToInt32() == 7);
  EXPECT_EQ(JS::GetModuleStatus(main), ModuleStatus::Unlinked);
  // A root without imports, and a synthetic root, settle during the call.
  JS::Value promise;
  ASSERT_TRUE(JS::LoadRequestedModulesWithPromise(cx(), sModules["dep"], JS::UndefinedValue(),
                                                  &promise));
  EXPECT_EQ(GetPromiseState(promise.ToObjectOrNull()), PromiseState::Fulfilled);
  // A synthetic module has neither source text nor imports, so there is nothing to ask the loader
  // for.
  JSObject* synthetic = JS::CreateDefaultExportModule(cx(), JS::Int32Value(1));
  ASSERT_NE(synthetic, nullptr);
  ASSERT_TRUE(JS::LoadRequestedModulesWithPromise(cx(), synthetic, JS::UndefinedValue(),
                                                  &promise));
  EXPECT_EQ(GetPromiseState(promise.ToObjectOrNull()), PromiseState::Fulfilled);
}

TEST_F(ModulesLateTest, TheFirstFailureEndsTheLoadAndLaterAnswersAreIgnored) {
  sSources = {{"main", "import 'a'; import 'b';"}, {"a", "export {};"}, {"b", "export {};"}};
  JSObject* main = Compile("main");
  ASSERT_NE(main, nullptr);
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(main));
  JS::Value promise;
  ASSERT_TRUE(JS::LoadRequestedModulesWithPromise(cx(), main, JS::UndefinedValue(), &promise));
  Rooted<JS::Value> promiseRoot(cx()->runtime(), RootKind::Value, promise);
  ASSERT_EQ(sPending.size(), 2u);
  // The first payload belongs to the request for a. It stays rooted because it is used a second
  // time below.
  Rooted<JS::Value> first(cx()->runtime(), RootKind::Value, TakePayload());
  ASSERT_TRUE(JS::FailLoadingImportedModule(cx(), first.get(), JS::Int32Value(42)));
  ASSERT_EQ(GetPromiseState(promise.ToObjectOrNull()), PromiseState::Rejected);
  EXPECT_EQ(GetPromiseResult(promise.ToObjectOrNull()).ToInt32(), 42);
  // A second failure and a late answer change nothing.
  ASSERT_TRUE(JS::FailLoadingImportedModule(cx(), first.get(), JS::Int32Value(43)));
  // The request for b is still open and its answer is accepted without an error, though the load
  // it belonged to is over.
  EXPECT_TRUE(AnswerOne());
  EXPECT_EQ(GetPromiseResult(promise.ToObjectOrNull()).ToInt32(), 42);
  // A failed load leaves the root as it was, so it could be loaded again.
  EXPECT_EQ(JS::GetModuleStatus(main), ModuleStatus::New);
}

TEST_F(ModulesLateTest, FailuresOfTheLoaderAndOfTheRequestsRejectTheLoad) {
  struct Row {
    const char* name;
    const char* main;
    LateMode mode;
    const char* expected;  // a text of the rejection's report
    // The number of requests that reach the loader. An unsupported attribute fails the load before
    // even the next, valid import is asked for, hence 0 in that row.
    int calls;
  } rows[] = {
      {"unsupported attribute, asked before the next request",
       "import 'a' with { x: 'y' }; import 'b';", LateMode::Take,
       "SyntaxError: Unsupported import attribute: x", 0},
      {"the loader fails with an exception", "import 'a';", LateMode::FailNow,
       "can't open x: refused", 1},
      {"the loader fails without one", "import 'a';", LateMode::FailSilently, "undefined", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sSources = {{"main", row.main}, {"a", "export {};"}, {"b", "export {};"}};
    sModules.clear();
    sLateCalls = 0;
    sLateMode = row.mode;
    JSObject* main = Compile("main");
    ASSERT_NE(main, nullptr);
    Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(main));
    JS::Value promise;
    // A failed load does not make this call fail; the reason is found only in the promise.
    ASSERT_TRUE(JS::LoadRequestedModulesWithPromise(cx(), main, JS::UndefinedValue(), &promise));
    Rooted<JS::Value> promiseRoot(cx()->runtime(), RootKind::Value, promise);
    EXPECT_EQ(sLateCalls, row.calls);
    ASSERT_EQ(GetPromiseState(promise.ToObjectOrNull()), PromiseState::Rejected);
    // When the loader fails without an exception there is no reason to pass on, so the promise is
    // rejected with undefined and that is the text of the report.
    EXPECT_NE(RejectionText(promise.ToObjectOrNull()).find(row.expected), std::string::npos)
        << RejectionText(promise.ToObjectOrNull());
  }
}

TEST_F(ModulesLateTest, DynamicImportWaitsForTheAnswers) {
  // The imported module and its own dependency both come through later answers.
  sSources = {{"m", "import { w } from 'dep'; export var v = w + 1;"},
              {"dep", "export var w = 1;"}};
  EXPECT_EQ(Run("globalThis.log = [];"
                "import('m').then(ns => log.push('v ' + ns.v), e => log.push('' + e));"
                "import('nowhere').catch(e => log.push(e));"),
            "");
  ASSERT_TRUE(JS::RunQueuedJobs(cx(), nullptr, nullptr));
  // One request for 'm' and one for 'nowhere'. The dependency of 'm' is not known before its
  // source has arrived.
  ASSERT_EQ(sPending.size(), 2u);
  EXPECT_EQ(Run("if (log.length) throw new Error(log.join());"), "");
  ASSERT_TRUE(AnswerOne());
  // With 'm' answered, the oldest request is the one for 'nowhere'; it is failed with a plain
  // number, which the script's catch logs as it is.
  Rooted<JS::Value> nowhere(cx()->runtime(), RootKind::Value, TakePayload());
  ASSERT_TRUE(JS::FailLoadingImportedModule(cx(), nowhere.get(), JS::Int32Value(5)));
  ASSERT_TRUE(JS::RunQueuedJobs(cx(), nullptr, nullptr));
  // The import's job asked for the dependency.
  ASSERT_EQ(sPending.size(), 1u);
  EXPECT_EQ(sPending[0].specifier, "dep");
  ASSERT_TRUE(AnswerOne());
  ASSERT_TRUE(JS::RunQueuedJobs(cx(), nullptr, nullptr));
  // The failed import settles first, because 'm' still has to wait for dep. Its value is w + 1,
  // which is 2.
  EXPECT_EQ(Run("if (log.join() !== '5,v 2') throw new Error(log.join());"), "");
}

}  // namespace
}  // namespace js
