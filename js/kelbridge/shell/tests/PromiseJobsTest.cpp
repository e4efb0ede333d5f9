// Promise jobs and async functions run through the shell: the order in which reactions run,
// the job queue drained after each script, and the report of rejections nobody handled; and the
// disposable stacks, whose asynchronous disposal runs on the same jobs.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "js/kelbridge/shell/ScriptShell.h"
#include "js/kelbridge/shell/tests/ShellRun.h"
#include "js/src/vm/Initialization.h"
#include "kelcom/diagnostics/Logging.h"

namespace kbr {
namespace {

class LoggingEnvironment : public testing::Environment {
 public:
  // Runs once before the first test, so logging is ready when the shell is started; there are no
  // command-line arguments to pass on.
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
// The initializer registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so it is not deleted here, and the pointer itself is never read.
[[maybe_unused]] testing::Environment* const sLogging =
    testing::AddGlobalTestEnvironment(new LoggingEnvironment);

using test::Outcome;
using test::RunScript;

// One script with its expected output. Several tests below declare their own tables of this type.
struct OrderCase {
  // Only labels a failure; it has no effect on the run.
  const char* name;
  const char* script;
  // The whole standard output, compared exactly. Each print ends its line with a newline and
  // separates several arguments with a space, as in "AggregateError true 0".
  const char* log;
};

// The expected order follows from counting jobs. In the case logging "1,2,outer,3" the queue
// starts as [thenable job, push 1]. The thenable job calls then on the inner promise, which queues
// its resolving reaction behind push 1; push 1 queues push 2. The resolving reaction then fulfils
// the outer promise and queues 'outer' behind push 2, and push 2 queues push 3. An await of a
// native promise skips the thenable job, so 'f' is printed ahead of 'p1'.
const OrderCase kOrderCases[] = {
    {"job queue drained after the script", "Promise.resolve().then(() => print(1))", "1\n"},
    {"reactions run in registration order after the script",
     "var p = Promise.resolve(); p.then(() => print('a')); p.then(() => print('b'));"
     "print('sync')",
     "sync\na\nb\n"},
    {"resolving with a native promise takes the thenable job and one reaction",
     "var log = []; new Promise(r => r(Promise.resolve())).then(() => log.push('outer'));"
     "Promise.resolve().then(() => log.push(1)).then(() => log.push(2))"
     ".then(() => log.push(3)).then(() => print(log.join()))",
     "1,2,outer,3\n"},
    {"the thenable job calls a patched then",
     "var p = Promise.resolve(1); p.then = function(f, r) { print('patched');"
     "return Promise.prototype.then.call(this, f, r); };"
     "new Promise(r => r(p)).then(v => print(v))",
     "patched\n1\n"},
    {"a promise resolved with itself rejects",
     "var r; var p = new Promise(res => r = res); r(p);"
     "p.catch(e => print(e.constructor.name + ': ' + e.message))",
     "TypeError: A promise cannot be resolved with itself.\n"},
    {"an executor that throws after resolving stays fulfilled",
     "new Promise(r => { r(1); throw 2; }).then(v => print('ok ' + v), e => print('bad'))",
     "ok 1\n"},
    {"a thenable's then is called from a job",
     "new Promise(r => r({then(f) { print('then'); f(2); }})).then(v => print(v));"
     "print('sync')",
     "sync\nthen\n2\n"},
    {"await of a primitive continues in a job",
     "async function f() { print('a'); await 1; print('c'); } f(); print('b')", "a\nb\nc\n"},
    {"await of a thenable never calls then synchronously",
     "var t = {then(r) { print('then'); r(5); }};"
     "async function f() { print(await t); } f(); print('after')",
     "after\nthen\n5\n"},
    {"await of a native promise takes one job",
     "async function f() { await Promise.resolve(); print('f'); } f();"
     "Promise.resolve().then(() => print('p1')).then(() => print('p2'))",
     "f\np1\np2\n"},
    {"async results resolve and reject after awaits",
     "async function f() { await null; return 7; } f().then(v => print(v));"
     "async function g() { await null; throw 8; } g().catch(e => print('caught ' + e))",
     "7\ncaught 8\n"},
    {"await of a rejection throws at the await",
     "async function f() { try { await Promise.reject(3); } catch (e) { return 'c' + e; } }"
     "f().then(v => print(v))",
     "c3\n"},
    {"an async function without await settles before returning",
     "var p = (async () => 4)(); print(p instanceof Promise); p.then(v => print(v))",
     "true\n4\n"},
    {"the combinators look resolve up once, before iterating",
     "Object.defineProperty(Promise, 'resolve', {configurable: true, get() { print('get');"
     "return function(v) { print('call'); return new Promise(r => r(v)); }; }});"
     "function* it() { print('iter'); yield 1; yield 2; }"
     "Promise.all(it()).then(v => print(v.join()))",
     "get\niter\ncall\ncall\n1,2\n"},
    {"a non-callable resolve on a subclass rejects without iterating",
     "class P extends Promise { constructor(e) { super(e); } } P.resolve = 5;"
     "function* it() { print('iterated'); }"
     "P.all(it()).catch(e => print(e.constructor.name))",
     "TypeError\n"},
    {"Promise.any of an empty iterable rejects with an empty AggregateError",
     "function* none() {}"
     "Promise.any(none()).catch(e => print(e.constructor.name, Array.isArray(e.errors),"
     "e.errors.length))",
     "AggregateError true 0\n"},
    {"allSettled reports every outcome in input order",
     "function* g() { yield Promise.reject(1); yield 2; }"
     "Promise.allSettled(g()).then(v => print(JSON.stringify(v)))",
     "[{\"status\":\"rejected\",\"reason\":1},{\"status\":\"fulfilled\",\"value\":2}]\n"},
    {"race settles with the first to settle",
     "function* g() { yield new Promise(() => {}); yield Promise.resolve('x'); }"
     "Promise.race(g()).then(v => print(v))",
     "x\n"},
    {"any fulfils with the first fulfilment",
     "function* g() { yield Promise.reject(1); yield Promise.resolve(2); }"
     "Promise.any(g()).then(v => print(v))",
     "2\n"},
    {"finally passes the value through after its callback",
     "Promise.resolve(1).finally(() => print('f')).then(v => print(v))", "f\n1\n"},
    {"finally's reactions call then with their one function",
     "var t = Promise.prototype.then; var n = [];"
     "Promise.prototype.then = function () { n.push(arguments.length); return t.apply(this, arguments); };"
     "Promise.resolve(1).finally(() => 0).then(() => Promise.reject(2).finally(() => 0))"
     ".catch(e => print(e, n.join()))",
     "2 2,1,2,1,2,2,1,2,2\n"},
    {"withResolvers and try",
     "var w = Promise.withResolvers(); w.promise.then(v => print(v)); w.resolve('w');"
     "Promise.try((a, b) => a + b, 2, 3).then(v => print(v));"
     "Promise.try(() => { throw 'e'; }).catch(e => print(e))",
     "w\n5\ne\n"},
};

// The same scripts with Promise.prototype.then replaced by a wrapper of the original: the
// thenable jobs then call script, and every log must stay the same.
const char kPatchedThen[] =
    "var originalThen = Promise.prototype.then;"
    "Promise.prototype.then = function(f, r) { return originalThen.call(this, f, r); };";

// In the finally case the log lists argument counts of then. The synchronous calls give 2
// (finally), 1 (then) and 2 (catch). Unwrapping the first finally's result adds 1 and 2. The inner
// finally on the rejected promise adds 2, its callback's then 1, and the two thenable jobs 2 and
// 2, which makes 2,1,2,1,2,2,1,2,2. The leading 2 in the output is the rejection reason.
TEST(PromiseJobsTest, ReactionsRunInTheirObservableOrder) {
  for (const OrderCase& c : kOrderCases) {
    Outcome plain = RunScript(c.script);
    // Standard error is added to the failure message because an uncaught exception or an unhandled
    // rejection shows up there and not in the log.
    EXPECT_EQ(plain.out, c.log) << c.name << "\n" << plain.err;
    EXPECT_EQ(plain.code, 0) << c.name;
    // The prelude ends in a semicolon, so the script can follow on the same line. A script that
    // replaces then itself wraps this wrapper, so its own counts and prints stay the same.
    Outcome patched = RunScript(std::string(kPatchedThen) + c.script);
    EXPECT_EQ(patched.out, c.log) << c.name << " (patched then)\n" << patched.err;
  }
}

// What counts is whether a promise has a handler once the jobs have run, not when it was rejected.
// In the second case a job adds the catch late and nothing is reported. In the third, then handles
// the first promise, but the promise it returns is rejected with the same 1 and has no handler, so
// exactly one line appears.
TEST(PromiseJobsTest, UnhandledRejectionsAreReportedAtExit) {
  struct Case {
    const char* script;
    const char* out;
    const char* err;
  } cases[] = {
      {"Promise.reject(new Error('boom'))", "", "Unhandled rejection: Error: boom\n"},
      {"var p = Promise.reject(1); Promise.resolve().then(() => p.catch(() => print('late')))",
       "late\n", ""},
      {"Promise.reject(1).then(() => {})", "", "Unhandled rejection: 1\n"},
      {"Promise.resolve().then(() => { throw 'thrown'; })", "",
       "Unhandled rejection: thrown\n"},
  };
  for (const Case& c : cases) {
    Outcome outcome = RunScript(c.script);
    EXPECT_EQ(outcome.out, c.out) << c.script;
    // Comparing the whole of standard error also proves that no promise is reported twice.
    EXPECT_EQ(outcome.err, c.err) << c.script;
  }
}

// A collection hands the registry's clean-up job to the shell, which runs it as a task after the
// script's jobs; the jobs that task queues run before the next task.
TEST(PromiseJobsTest, FinalizationCleanupRunsAsATaskAfterTheJobs) {
  // The targets are created inside a function called at once, so no script variable still holds
  // them when gc() runs. In the second case the token t removes the record for 'x' before the
  // collection, and the variable live keeps the other target reachable. In the third, creating a
  // WeakRef keeps its target alive until the current job ends, so even an explicit gc() within the
  // same script leaves deref() an object.
  const OrderCase cases[] = {
      {"after a collection",
       "var fr = new FinalizationRegistry(v => { print('cleaned ' + v);"
       " Promise.resolve().then(() => print('its job')); });"
       "(function () { fr.register({}, 'x'); })(); gc(); print('script');"
       "Promise.resolve().then(() => print('job'))",
       "script\njob\ncleaned x\nits job\n"},
      {"not for an unregistered record or a live target",
       "var fr = new FinalizationRegistry(v => print('cleaned ' + v)); var t = {}; var live = {};"
       "(function () { fr.register({}, 'x', t); })(); fr.register(live, 'y'); fr.unregister(t);"
       "gc(); print('done')",
       "done\n"},
      {"a WeakRef keeps its target through the script's own collection",
       "var w = (function () { return new WeakRef({}); })(); gc(); print(typeof w.deref())",
       "object\n"},
  };
  for (const OrderCase& c : cases) {
    Outcome outcome = RunScript(c.script);
    EXPECT_EQ(outcome.out, c.log) << c.name << "\n" << outcome.err;
    EXPECT_EQ(outcome.code, 0) << c.name;
  }
}

// quit stops script uncatchably: neither an executor nor a handler turns it into a rejection.
TEST(PromiseJobsTest, TerminationIsNotARejection) {
  // An empty log proves two things: the catch handlers are not called, and jobs already queued,
  // such as the one printing 'later', are dropped. The await in the last case moves quit out of
  // the script and into a job.
  const OrderCase cases[] = {
      {"in a handler",
       "Promise.resolve().then(() => { quit(0); }).catch(() => print('caught'));"
       "Promise.resolve().then(() => print('later'))",
       ""},
      {"in an executor", "new Promise(() => quit(0)).catch(() => print('caught'))", ""},
      {"in an async function", "(async () => { await 1; quit(0); })().catch(() => print('c'))",
       ""},
  };
  for (const OrderCase& c : cases) {
    Outcome outcome = RunScript(c.script);
    EXPECT_EQ(outcome.out, c.log) << c.name;
    // A termination treated as a rejection would leave an "Unhandled rejection" line here.
    EXPECT_EQ(outcome.err, "") << c.name;
    // The 0 is the argument the scripts give to quit.
    EXPECT_EQ(outcome.code, 0) << c.name;
  }
}

TEST(PromiseJobsTest, ConstructorAndMethodErrors) {
  // The name of the resolve function goes through JSON.stringify so that an empty string prints as
  // two quotes; printed directly it would be invisible in the log.
  const OrderCase cases[] = {
      {"Promise needs new", "try { Promise(() => {}); } catch (e) { print(e.name); }",
       "TypeError\n"},
      {"the executor must be callable", "try { new Promise(1); } catch (e) { print(e.name); }",
       "TypeError\n"},
      {"then needs a promise",
       "try { Promise.prototype.then.call({}); } catch (e) { print(e.name); }", "TypeError\n"},
      {"resolve functions have length 1 and no name",
       "new Promise((res, rej) => print(res.length, rej.length, JSON.stringify(res.name)))",
       "1 1 \"\"\n"},
      {"Promise.resolve returns a promise of its own constructor unchanged",
       "var p = Promise.resolve(1); print(Promise.resolve(p) === p)", "true\n"},
  };
  for (const OrderCase& c : cases) {
    Outcome outcome = RunScript(c.script);
    EXPECT_EQ(outcome.out, c.log) << c.name << "\n" << outcome.err;
  }
}

TEST(PromiseJobsTest, DisposableStacks) {
  // Records run in reverse order of registration. In the first case the disposer throwing 2 runs
  // first, then the one throwing 1, so the SuppressedError has error 1 and suppressed 2; adopt and
  // d1 still run afterwards. With three errors the chain nests: 3 is thrown first, 2 wraps it and
  // 1 wraps both, which prints "1 2 3". The let n inside that loop gives each closure its own
  // number, where the shared var i would be 4 by then.
  const OrderCase cases[] = {
      {"resources are disposed last first; later errors suppress earlier ones",
       "var s = new DisposableStack(); s.defer(() => print('d1'));"
       "print(s.adopt(5, v => print('adopt ' + v)));"
       "s.defer(() => { throw 1; }); s.defer(() => { throw 2; });"
       "try { s.dispose(); } catch (e) { print(e.name, e.error, e.suppressed); }"
       "print(s.disposed); s.dispose(); print('again')",
       "5\nadopt 5\nd1\nSuppressedError 1 2\ntrue\nagain\n"},
      {"a chain of three errors",
       "var s = new DisposableStack(); for (var i = 1; i <= 3; i++) { let n = i;"
       "s.defer(() => { throw n; }); }"
       "try { s.dispose(); } catch (e) { print(e.error, e.suppressed.error, e.suppressed.suppressed); }",
       "1 2 3\n"},
      {"use refuses what it cannot dispose",
       "var s = new DisposableStack(); print(s.use(null), s.use(undefined));"
       "try { s.use(1); } catch (e) { print(e.name + ': ' + e.message); }"
       "try { s.use({}); } catch (e) { print(e.name + ': ' + e.message); }",
       "null undefined\nTypeError: Value to be disposed is not an object\n"
       "TypeError: 'Symbol.dispose' property is not callable\n"},
      {"move hands the resources over and leaves the stack disposed",
       "var s = new DisposableStack(); s.defer(() => print('moved'));"
       "var m = s.move(); print(s.disposed, m.disposed);"
       "try { s.defer(() => {}); } catch (e) { print(e.name + ': ' + e.message); }"
       "try { s.move(); } catch (e) { print(e.name + ': ' + e.message); } m.dispose()",
       "true false\nReferenceError: DisposableStack has already been disposed\n"
       "ReferenceError: DisposableStack has already been disposed\nmoved\n"},
      {"disposeAsync awaits each result before the next record",
       "var a = new AsyncDisposableStack(); a.defer(() => print('x'));"
       "a.defer(() => Promise.resolve().then(() => print('y')));"
       "a.disposeAsync().then(() => print('done', a.disposed)); print('sync')",
       "sync\ny\nx\ndone true\n"},
      {"disposeAsync rejects with the suppressed chain",
       "var a = new AsyncDisposableStack(); a.defer(() => { throw 1; });"
       "a.defer(() => Promise.reject(2));"
       "a.disposeAsync().catch(e => print(e.name, e.error, e.suppressed))",
       "SuppressedError 1 2\n"},
      {"the constructors need new",
       "try { DisposableStack(); } catch (e) { print(e.message); }"
       "try { AsyncDisposableStack(); } catch (e) { print(e.message); }",
       "calling a builtin DisposableStack constructor without new is forbidden\n"
       "calling a builtin AsyncDisposableStack constructor without new is forbidden\n"},
  };
  // In the asynchronous cases 'y' precedes 'x' because the record added last runs first and its
  // promise is awaited before the next one. 'sync' precedes both, as 'y' is printed from a job.
  for (const OrderCase& c : cases) {
    Outcome outcome = RunScript(c.script);
    // The error texts are part of the expected output, so rewording one of these engine messages
    // means changing the table too.
    EXPECT_EQ(outcome.out, c.log) << c.name << "\n" << outcome.err;
  }
}

}  // namespace
}  // namespace kbr
