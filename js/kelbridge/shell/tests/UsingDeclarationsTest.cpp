// using and await using declarations run through the shell: the order in which resources are
// disposed of on every way out of their scope, the errors that suppress one another, and the
// asynchronous disposal of await using.
#include <gtest/gtest.h>

#include <string>

#include "js/kelbridge/shell/tests/ShellRun.h"

namespace kbr {
namespace {

using test::Outcome;
using test::RunScript;

// A resource that prints its name when disposed of.
const char kResource[] =
    "function r(n) { return { [Symbol.dispose]() { print('dispose ' + n); } }; }"
    "function bad(e) { return { [Symbol.dispose]() { throw e; } }; }";

// One script with the exact standard output it must produce.
struct Case {
  const char* name;
  const char* script;
  const char* log;
};

// Gives each case a shell run of its own, so globals such as log or it do not leak into the next
// one. A failed expectation does not stop the remaining cases.
void RunCases(const Case* aCases, size_t aCount) {
  for (size_t i = 0; i < aCount; ++i) {
    const Case& c = aCases[i];
    // kResource goes first because the scripts call its r() and bad().
    Outcome outcome = RunScript(std::string(kResource) + c.script);
    EXPECT_EQ(outcome.out, c.log) << c.name << "\n" << outcome.err;
    // An uncaught error can leave the output as expected, so the exit code is checked too.
    EXPECT_EQ(outcome.code, 0) << c.name << "\n" << outcome.err;
  }
}

// Resources are disposed of in the reverse order of their declaration, before control reaches
// whatever follows the scope. The position of the "dispose" lines in each log is what the cases
// check.
TEST(UsingDeclarationsTest, ResourcesAreDisposedOfOnEveryExit) {
  // In the continue and break case, i = 0 skips the print but still disposes of 0, and i = 1
  // prints b1, breaks and disposes of 1, so 2 is never created. In the constant case the
  // assignment throws inside the block, and x is disposed of before the catch prints. In the
  // generator case return(5) resumes at the first yield, and the disposal runs before the result
  // object is handed back.
  const Case cases[] = {
      {"last registered first, after the block", "{ using a = r(1), b = r(2); print('body'); }"
                                                   "print('after');",
       "body\ndispose 2\ndispose 1\nafter\n"},
      {"return keeps the value computed before the disposal",
       "function f() { var v = 'v'; { using a = r('ret'); return v; } } print(f());",
       "dispose ret\nv\n"},
      {"continue and break",
       "for (var i = 0; i < 3; i++) { using a = r(i); if (i == 0) continue; print('b' + i);"
       "break; }",
       "dispose 0\nb1\ndispose 1\n"},
      {"a labelled break out of nested blocks",
       "out: { using a = r('outer'); { using b = r('inner'); break out; } }",
       "dispose inner\ndispose outer\n"},
      {"throw", "try { { using a = r('t'); throw new Error('boom'); } } catch (e) { print(e.message); }",
       "dispose t\nboom\n"},
      {"null and undefined register nothing",
       "{ using a = null, b = undefined, c = r('c'); print(a, b); }",
       "null undefined\ndispose c\n"},
      {"a function body's declarations", "function g() { using x = r('g'); function inner() {"
                                          "return typeof x; } print(inner()); return 1; }"
                                          "print(g());",
       "object\ndispose g\n1\n"},
      {"a block in a case clause",
       "switch (1) { case 1: { using x = r('case'); print('c'); } default: print('d'); }",
       "c\ndispose case\nd\n"},
      {"the binding is a constant",
       "try { { using x = r('x'); x = 1; } } catch (e) { print(e.constructor.name); }",
       "dispose x\nTypeError\n"},
      {"a generator closed by return()",
       "function* g() { using x = r('gen'); yield 1; yield 2; }"
       "var it = g(); it.next(); print(JSON.stringify(it.return(5)));",
       "dispose gen\n{\"value\":5,\"done\":true}\n"},
  };
  // The count comes from the array, so an added row runs without further change.
  RunCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// A for-of head makes a new binding for each iteration and disposes of it when that iteration
// ends, while a C-style head keeps its resource until the loop is left.
TEST(UsingDeclarationsTest, LoopHeads) {
  // The iterator in the break case never reports done, so break is the only way out of that loop.
  // Its log fixes the order: the resource first, then the iterator's return().
  const Case cases[] = {
      {"for-of: one resource per iteration",
       "for (using x of [r(1), r(2)]) print('it');", "it\ndispose 1\nit\ndispose 2\n"},
      {"for-of: break disposes before the iterator is closed",
       "var it = { [Symbol.iterator]() { return this; }, next() { return { value: r('v') }; },"
       "return() { print('return'); return {}; } };"
       "for (using x of it) break;",
       "dispose v\nreturn\n"},
      {"for-of: a throwing body", "try { for (using x of [r('e')]) throw 'thrown'; }"
                                  "catch (e) { print(e); }",
       "dispose e\nthrown\n"},
      {"for-of: null values", "for (using x of [null, r(1)]) print(x === null);",
       "true\nfalse\ndispose 1\n"},
      {"C-style for: the head's resources last for the whole loop",
       "var n = 0; for (using x = r('for'); n < 2; n++) print(n);", "0\n1\ndispose for\n"},
  };
  RunCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// bad() throws plain strings, so a caught value that prints as "B" is the error itself, while two
// or more errors arrive nested in SuppressedError objects.
TEST(UsingDeclarationsTest, ErrorsAndSuppressionChains) {
  // For the chain, the body throws 'body'. Disposal runs backwards: b throws 'B', giving an error
  // B that suppresses body, then a throws 'A', giving an error A that suppresses the previous
  // object. The outermost error is thus the last one thrown. In the case with one failing method,
  // c, b and a are all tried, and B arrives unwrapped because nothing else failed. In the failed
  // declaration, a is already registered when b = 1 throws, so a is still disposed of.
  const Case cases[] = {
      {"a value that is not an object",
       "try { { using a = 1; } } catch (e) { print(e.constructor.name + ': ' + e.message); }",
       "TypeError: Value to be disposed is not an object\n"},
      {"a dispose method that is not callable",
       "try { { using a = { [Symbol.dispose]: 1 }; } } catch (e) { print(e.message); }",
       "'Symbol.dispose' property is not callable\n"},
      {"an object without a dispose method",
       "try { { using a = {}; } } catch (e) { print(e.constructor.name); }", "TypeError\n"},
      {"the failed declaration registers nothing, earlier ones are disposed of",
       "try { { using a = r('a'), b = 1; print('not reached'); } } catch (e) { print('caught'); }",
       "dispose a\ncaught\n"},
      {"one failing dispose method: its error, the others still run",
       "try { { using a = r('a'), b = bad('B'), c = r('c'); } } catch (e) { print(e); }",
       "dispose c\ndispose a\nB\n"},
      {"later errors suppress earlier ones, the body's error first",
       "try { { using a = bad('A'), b = bad('B'); throw 'body'; } } catch (e) {"
       "print(e.constructor.name, e.error, e.suppressed.constructor.name, e.suppressed.error,"
       "e.suppressed.suppressed); print(e.hasOwnProperty('message'),"
       "Object.getOwnPropertyNames(e).slice(-2).join()); }",
       "SuppressedError A SuppressedError B body\nfalse error,suppressed\n"},
      {"a dispose error replaces a return",
       "function f() { { using a = bad('A'); return 1; } }"
       "try { f(); } catch (e) { print('caught', e); }",
       "caught A\n"},
  };
  RunCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// Much of the expected output is printed from promise reactions, so these cases also need the
// shell to run its pending jobs before it returns.
TEST(UsingDeclarationsTest, AwaitUsing) {
  // In the first case f() runs up to its first await: it logs 'body' and calls b's sync method,
  // which prints at once. The caller then logs 'sync end', and only after that does a's method log
  // 'async'. The joined log is printed last, so "dispose sync" comes before it. Resources made by
  // r() and bad() have only Symbol.dispose, which await using falls back to. In the chained case B
  // suppresses body and A suppresses that pair, as with plain using. The async generator yields 1
  // with x still open, and the second next() disposes of it and reports done.
  const Case cases[] = {
      {"async and sync methods, awaited in turn",
       "var log = []; async function f() { { await using a = { async [Symbol.asyncDispose]() {"
       "log.push('async'); } }, b = r('sync'); log.push('body'); } log.push('after'); }"
       "f().then(() => { log.push('done'); print(log.join()); }); log.push('sync end');",
       "dispose sync\nbody,sync end,async,after,done\n"},
      {"an async dispose method's rejection is the error",
       "async function f() { await using a = { [Symbol.asyncDispose]() {"
       "return Promise.reject('rejected'); } }; }"
       "f().catch(e => print('caught', e));",
       "caught rejected\n"},
      {"a sync method's throw becomes a rejection",
       "async function f() { await using a = bad('S'); print('body'); }"
       "f().catch(e => print('caught', e));",
       "body\ncaught S\n"},
      {"null only awaits",
       "async function f() { { await using a = null; print('body'); } print('after'); }"
       "f().then(() => print('done'));",
       "body\nafter\ndone\n"},
      {"the returned value is resolved after the disposal",
       "var log = []; async function f() { await using a = { async [Symbol.asyncDispose]() {"
       "log.push('disposed'); } }; return 'v'; }"
       "f().then(v => { log.push(v); print(log.join()); });",
       "disposed,v\n"},
      {"errors chain as in the sync form",
       "async function f() { await using a = bad('A'), b = { async [Symbol.asyncDispose]() {"
       "throw 'B'; } }; throw 'body'; }"
       "f().catch(e => print(e.error, e.suppressed.error, e.suppressed.suppressed));",
       "A B body\n"},
      {"for await with await using heads",
       "async function* g() { yield r(1); yield r(2); }"
       "async function f() { for await (await using x of g()) print('it'); }"
       "f().then(() => print('done'));",
       "it\ndispose 1\nit\ndispose 2\ndone\n"},
      {"an async generator's await using", "async function* g() { await using x = r('g');"
                                            "yield 1; } var it = g();"
                                            "it.next().then(v => { print(v.value);"
                                            "return it.next(); }).then(v => print(v.done));",
       "1\ndispose g\ntrue\n"},
  };
  RunCases(cases, sizeof(cases) / sizeof(cases[0]));
}

}  // namespace
}  // namespace kbr
