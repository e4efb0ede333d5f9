// What scripts observe of the values the compiler prepares for them: the strings arrays of tagged
// templates, the completion values of global scripts and eval code, the bindings a C-style
// for loop gives each iteration, the home objects and names of object-literal members, the
// errors of references that are lost or cannot be assigned, the arguments object under a var of
// its name, the names eval code may declare, names deleted under a for-in, the global's prototype
// and the length of arrays whose indices are accessors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "js/kelbridge/shell/tests/ShellRun.h"

namespace kbr {
namespace {

using test::Outcome;
using test::RunScript;

// One row of a test's table. Each TEST below builds a local array of these rows and hands it to
// RunCases, which runs the scripts in table order and compares what they print.
struct Case {
  // Goes into the failure message, so a mismatch can be traced to its row although every row fails
  // at the same two EXPECT lines.
  const char* name;
  // Script text after C++ has resolved its own escapes: a backslash meant for the script is
  // doubled here, and doubled again where the script passes a string on to eval.
  const char* script;
  // The entire expected output, compared for equality, so the newline that each print adds has to
  // be included.
  const char* out;
};

// Takes the count as an argument because a table decays to a pointer in the call; the callers
// compute it with sizeof while the array type is still visible. The default empty prelude leaves
// the script as it is written in the row.
void RunCases(const Case* aCases, size_t aCount, const std::string& aPrelude = "") {
  for (size_t i = 0; i < aCount; ++i) {
    const Case& c = aCases[i];
    // The prelude is joined to the script with no separator, so it must end where a new statement
    // can start, as the closing brace of a function declaration does. A non-empty prelude also
    // means that a leading 'use strict' in the script is no longer a directive, because a
    // declaration precedes it.
    Outcome outcome = RunScript(aPrelude + c.script);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The error output is
    // only added to the message and is not compared itself.
    EXPECT_EQ(outcome.out, c.out) << c.name << "\n" << outcome.err;
    // Catches a script that prints the right text and then fails, for instance through an uncaught
    // exception after its last print.
    EXPECT_EQ(outcome.code, 0) << c.name << "\n" << outcome.err;
  }
}

// The tag of the first table: it answers the strings array itself.
const char kTag[] = "function tag(s) { return s; }";

// A template with two substitutions has three strings, the last of which may be empty:
// a${1}\x41${2} gives 'a', 'A' and '', while raw[1] keeps the four characters \x41. Identity
// belongs to the place in the source and not to the text, so two calls of f share an array, but a
// second template with the same text gets another one.
TEST(ScriptValuesTest, TaggedTemplatesGetOneFrozenStringsArrayPerSite) {
  // In the line break row, eval receives real CR LF and CR characters. Both arrays read them as
  // LF, but the backslash before the last break is a line continuation, so the cooked string joins
  // c and d while the raw one keeps the backslash and an LF. The String.raw length of 7 is 2 for
  // \n, 1 for the digit, 2 for \t and 2 for the UTF-16 units of the emoji.
  const Case cases[] = {
      {"cooked and raw strings around the substitutions",
       "var s = tag`a${1}\\x41${2}`; print(s.length, s[0], s[1], s[2] === '',"
       "s.raw.length, s.raw[1], Array.isArray(s.raw));",
       "3 a A true 3 \\x41 true\n"},
      {"both arrays are frozen and raw is fixed",
       "var s = tag`x${0}y`; var d = Object.getOwnPropertyDescriptor(s, 'raw');"
       "print(Object.isFrozen(s), Object.isFrozen(s.raw), d.writable, d.enumerable,"
       "d.configurable, Object.keys(s).join());",
       "true true false false false 0,1\n"},
      {"one object per site, evaluated again",
       "function f() { return tag`same`; } var a = f(), b = f();"
       "print(a === b, a === tag`same`, a.raw === b.raw);",
       "true false true\n"},
      {"a site in a loop",
       "var seen = []; for (var i = 0; i < 3; i++) seen.push(tag`l${i}`);"
       "print(seen[0] === seen[2], seen[0][1]);",
       "true \n"},
      {"an invalid escape has no cooked string but keeps its raw text",
       "var s = tag`\\unicode and \\u{110000} ${1} \\01`;"
       "print(s[0], s.raw[0], s[1], s.raw[1]);",
       "undefined \\unicode and \\u{110000}  undefined  \\01\n"},
      {"line breaks of every form read as LF in both arrays",
       "var s = eval('tag`a\\r\\nb\\rc\\\\\\r\\nd`');"
       "print(JSON.stringify(s[0]), JSON.stringify(s.raw[0]));",
       "\"a\\nb\\ncd\" \"a\\nb\\nc\\\\\\nd\"\n"},
      {"String.raw over the raw strings",
       "print(String.raw`\\n${1}\\t${'\\u{1F600}'}`.length);", "7\n"},
      {"text beyond ASCII",
       "var s = tag`\xC3\xA9${0}\xF0\x9F\x98\x80`; print(s[0], s.raw[1].length);",
       "\xC3\xA9 2\n"},
  };
  // Every row of this table gets the tag function in front; the String.raw row simply does not
  // call it.
  RunCases(cases, sizeof(cases) / sizeof(cases[0]), kTag);
}

// The value of a try statement starts as undefined, so an empty try block hides the 1 before it. A
// finally block that ends normally gives way to the try or catch value (2, not 3), but one that
// leaves by break supplies its own value, hence 9. In the function row the last expression
// statement is the call, whose result undefined replaces the 10.
TEST(ScriptValuesTest, GlobalScriptsAndEvalCodeEndWithTheirCompletionValue) {
  // Has to be set before the scripts run, since $262 is defined only under this variable and
  // several rows call $262.evalScript.
  ASSERT_EQ(setenv("KBRSHELL_TEST262", "1", 1), 0);
  const Case cases[] = {
      {"the last expression statement", "print($262.evalScript('1; 2;'));", "2\n"},
      {"declarations have none", "print($262.evalScript('3; var x = 4; function g() {}'));",
       "3\n"},
      {"a finally block's statements do not replace the try block's",
       "print($262.evalScript('1; try { 2 } finally { 3 }'), eval('1; try { 2 } finally { 3 }'));",
       "2 2\n"},
      {"an empty try block with a finally gives undefined",
       "print(eval('1; try { } finally { 3 }'));", "undefined\n"},
      {"a catch block starts from undefined",
       "print(eval('1; try { throw 0 } catch (e) { }'), eval('1; try { throw 0 } catch (e) { 5 }'));",
       "undefined 5\n"},
      {"catch and finally", "print(eval('try { 1; throw 0 } catch (e) { 6 } finally { 7 }'));",
       "6\n"},
      {"a break out of a finally block",
       "print(eval('l: try { 8 } finally { 9; break l; }'));", "9\n"},
      {"nested finally blocks",
       "print(eval('try { 1 } finally { try { 2 } finally { 3 } }'));", "1\n"},
      {"statements of functions are no part of it",
       "print($262.evalScript('10; (function() { 11; })();'));", "undefined\n"},
      {"a thrown error still propagates",
       "try { $262.evalScript('12; try { throw new Error(\"e\") } finally { 13 }'); }"
       "catch (e) { print(e.message); }",
       "e\n"},
  };
  RunCases(cases, sizeof(cases) / sizeof(cases[0]));
  // The environment belongs to the whole process, so a variable left set would reach the tests
  // that run later. Failed expectations in RunCases do not return from this function, so this line
  // is still reached after a mismatch.
  ASSERT_EQ(unsetenv("KBRSHELL_TEST262"), 0);
}

// The copy is made once before the first test and again before each update. In the first row g
// closes over the initialiser's own x, the body then writes 5 to the copy, and f() still answers
// 0.
TEST(ScriptValuesTest, ForLoopsCopyTheirLetBindingsBeforeEveryTest) {
  // In the last row the body pushes 0 and raises i to 1, the next iteration's copy starts from
  // that 1 and the update makes it 2, so the values seen are 0, 2 and 4.
  const Case cases[] = {
      {"a closure of the initialiser keeps the bindings the initialiser left",
       "var f; for (let x = 0, g = f = () => x; x < 1; x++) { x = 5; } print(f());", "0\n"},
      {"closures of the body", "var fs = []; for (let i = 0; i < 3; i++) fs.push(() => i);"
                       "print(fs.map(g => g()).join());",
       "0,1,2\n"},
      {"an update of the binding in the body carries to the next iteration",
       "var out = []; for (let i = 0; i < 6; i++) { out.push(i); i++; } print(out.join());",
       "0,2,4\n"},
  };
  RunCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// Object literals whose keys are all known start from a shape made once per literal: every
// evaluation gives a fresh object with integer keys first, then names in their first order, and
// a repeated name keeps its first place and its last value.
TEST(ScriptValuesTest, ObjectLiteralsKeepTheirKeyOrderAndStayFresh) {
  // Integer keys sort by value whatever their spelling: {b, 2, a, 1, '0'} lists as 0,1,2,b,a, and
  // the method keyed 0n comes first although it is written last. A computed ['__proto__'] makes an
  // own property, while a plain __proto__: value sets the prototype, which does not turn the
  // object into an array. The thirty-digit key is looked up with a BigInt too, because a Number
  // would lose digits.
  const Case cases[] = {
      {"integer keys first, then names in source order",
       "print(Object.keys({b: 1, 2: 0, a: 2, 1: 3, '0': 4}).join());", "0,1,2,b,a\n"},
      {"a repeated name keeps its first place and its last value",
       "var o = {a: 1, b: 2, a: 3, c: 4, b: 5}; print(Object.keys(o).join(), o.a, o.b);",
       "a,b,c 3 5\n"},
      {"each evaluation is a new object with its own values",
       "function f(x) { return {x, y: x + 1}; } var p = f(1), q = f(5);"
       "p.x = 9; print(p === q, q.x, q.y, p.y, Object.keys(q).join());",
       "false 5 6 2 x,y\n"},
      {"an empty literal, extended later",
       "var e = {}; e.z = 1; var g = {}; print(Object.keys(e).join(), Object.keys(g).length);",
       "z 0\n"},
      {"shorthand, methods and string keys; __proto__ as a plain key and as the prototype",
       "var k = 1, o = {k, m() { return 2; }, 'sp ace': 3, ['__proto__']: 4};"
       "var p = {__proto__: Array.prototype, w: 1};"
       "print(Object.keys(o).join(), o.m(), o.__proto__ === 4, Array.isArray(p),"
       "p instanceof Array, Object.keys(p).join());",
       "k,m,sp ace,__proto__ 2 true false true w\n"},
      {"every property is writable, enumerable and configurable",
       "var d = Object.getOwnPropertyDescriptor({a: 1, 7: 2}, 'a');"
       "print(d.writable, d.enumerable, d.configurable, delete ({a: 1}).a);",
       "true true true true\n"},
      {"literals in a loop do not share their objects",
       "var all = []; for (var i = 0; i < 3; i++) all.push({i});"
       "print(all.map(o => o.i).join(), all[0] !== all[1]);",
       "0,1,2 true\n"},
      {"constant literals of a top-level script are ordinary, extensible objects",
       "var o = {b: 1, 5: 'five', a: 'x', t: true, n: null, u: undefined, d: 2.5};"
       "var a = [1, 'two', false, null, undefined, -0, 1e300];"
       "o.a = 3; o.z = 4; a.push(9);"
       "print(Object.keys(o).join(), o[5], o.t, o.n, o.u, o.d, o.a, o.z,"
       "Object.isExtensible(o), Object.getPrototypeOf(o) === Object.prototype);"
       "print(a.length, a[1], a[2], a[3], a[4], Object.is(a[5], -0), a[6], Array.isArray(a),"
       "Object.getPrototypeOf(a) === Array.prototype);",
       "5,b,a,t,n,u,d,z five true null undefined 2.5 3 4 true true\n"
       "8 two false null undefined true 1e+300 true true\n"},
      {"constant literals in loops and functions are made every time",
       "var all = []; for (var i = 0; i < 2; i++) { all.push({k: 1}, [1, 2]); }"
       "function f() { return {k: 1}; }"
       "print(all[0] !== all[2], all[1] !== all[3], f() !== f(), all[3].length);",
       "true true true 2\n"},
      {"repeated keys of a constant literal",
       "var r = {a: 1, 0: 'z', b: 2, a: 3, 0: 'y'}; print(Object.keys(r).join(), r.a, r[0]);",
       "0,a,b 3 y\n"},
      {"many keys",
       "var src = '({' + Array.from({length: 300}, (_, i) => 'k' + i + ': ' + i).join() + '})';"
       "var big = eval(src); var keys = Object.keys(big);"
       "print(keys.length, keys[0], keys[299], big.k150);",
       "300 k0 k299 150\n"},
      {"big-integer keys name their value's decimal text, in every radix",
       "var o = {1n: 'a', 0x10n: 'b', 0o7n: 'c', 0b11n: 'd', 1_000n: 'e',"
       "123456789012345678901234567890n: 'f', 0n() { return 'g'; }};"
       "var {16n: sixteen, 3n: three} = o;"
       "class C { static 2n = 'h'; 4n() { return 'i'; } }"
       "print(Object.keys(o).join(), o[123456789012345678901234567890n], o[0](), o[0].name,"
       "sixteen, three, C[2], new C()[4]());",
       "0,1,3,7,16,1000,123456789012345678901234567890 f g 0 b d h i\n"},
  };
  RunCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// The super lookup starts at the current prototype of the object the method was written in. That
// is why setPrototypeOf after the literal still takes effect, and why a method borrowed by another
// object goes on reading 'home'.
TEST(ScriptValuesTest, ObjectLiteralMembersReachSuperThroughTheLiteral) {
  // In the element store row, super[key] = 1 fetches its base p1 first; converting the key then
  // switches the prototype to p2, yet the store still reaches p1. The following += starts from p2,
  // converts the key once, reads undefined from the setter-only p, and stores undefined + 1, which
  // is NaN.
  const Case cases[] = {
      {"methods, getters and setters, by name and by computed key",
       "var proto = {x: 'px', m() { return 'pm'; }};"
       "var seen; var o = {m() { return super.m() + super.x; }, get g() { return super.x; },"
       "set s(v) { seen = super.x + v; }, ['c' + 1]() { return super.x; }};"
       "Object.setPrototypeOf(o, proto); o.s = 1;"
       "print(o.m(), o.g, seen, o.c1());",
       "pmpx px px1 px\n"},
      {"generators, arrows and parameter defaults inside methods",
       "var o = {*g() { yield super.x; }, a() { return (() => super.x)(); },"
       "d(v = super.x) { return v; }};"
       "Object.setPrototypeOf(o, {x: 7}); print(o.g().next().value, o.a(), o.d());",
       "7 7 7\n"},
      {"the home object is the literal, not the receiver",
       "var o = {m() { return super.x; }}; Object.setPrototypeOf(o, {x: 'home'});"
       "var other = {m: o.m, __proto__: {x: 'other'}}; print(other.m());",
       "home\n"},
      {"an element store reads the base before it converts the key, once",
       "var log = []; var p1 = {set p(v) { log.push('p1 ' + v); }};"
       "var p2 = {set p(v) { log.push('p2 ' + v); }};"
       "var o = {__proto__: p1, m() { super[key] = 1; super[key] += 1; }};"
       "var key = {toString() { log.push('key'); Object.setPrototypeOf(o, p2); return 'p'; }};"
       "o.m(); print(log.join());",
       "key,p1 1,key,p2 NaN\n"},
      {"super on a literal without a prototype reads from null",
       "var o = {__proto__: null, m() { return super.x; }};"
       "try { o.m(); } catch (e) { print(e instanceof TypeError); }",
       "true\n"},
  };
  RunCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// Accessor functions are fetched through property descriptors, since reading o.id would call the
// getter instead. A symbol key contributes its description in brackets, and a symbol without a
// description gives the empty name.
TEST(ScriptValuesTest, ObjectLiteralMembersAreNamedAfterTheirKeys) {
  // Naming must not overwrite what a class already has: class y stays y under the key x, and a
  // static method called name remains callable.
  const Case cases[] = {
      {"accessors take the get and set prefixes",
       "var s = Symbol('sym'); var o = {get id() {}, set id(v) {}, get [s]() {}, set [s](v) {}};"
       "var d = Object.getOwnPropertyDescriptor(o, 'id'), e = Object.getOwnPropertyDescriptor(o, s);"
       "print(d.get.name, d.set.name, e.get.name, e.set.name);",
       "get id set id get [sym] set [sym]\n"},
      {"anonymous classes by name, computed key and symbol; named ones keep theirs",
       "var s = Symbol('q'), anon = Symbol();"
       "var o = {id: class {}, ['k' + 2]: class {}, [s]: class {}, [anon]: class {},"
       "x: class y {}, st: class { static name() { return 'own'; } }};"
       "print(o.id.name, o.k2.name, o[s].name, JSON.stringify(o[anon].name), o.x.name,"
       "o.st.name());",
       "id k2 [q] \"\" y own\n"},
  };
  RunCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// Whether a name resolves is settled before the value is computed, and strict code checks again
// when it reads or stores. In the x ^= 3 row the getter deletes x and returns 2, so the strict
// store finds the binding gone and throws instead of creating x anew.
TEST(ScriptValuesTest, LostAndUnassignableReferencesThrowReferenceErrors) {
  // A with statement is a syntax error in strict code, so those rows put 'use strict' in a
  // function inside the with block. In the call target row the log lacks 'g': f() runs, then the
  // ReferenceError comes before the right-hand side is evaluated.
  const Case cases[] = {
      {"strict code does not create globals, sloppy code does",
       "try { (function() { 'use strict'; undeclared1 = 1; })(); } catch (e) {"
       " print(e instanceof ReferenceError, typeof undeclared1); }"
       "(function() { undeclared2 = 2; })(); print(undeclared2);",
       "true undefined\n2\n"},
      {"strictness inherited by nested functions, arrows and eval code",
       "function outer() { 'use strict'; return [function() { u1 = 1; }, () => { u2 = 2; },"
       "function() { eval('u3 = 3'); }]; }"
       "var r = outer().map(function(f) { try { f(); return 'none'; } catch (e) { return e.name; }});"
       "try { eval('\"use strict\"; u4 = 4'); } catch (e) { r.push(e.name); } print(r.join());",
       "ReferenceError,ReferenceError,ReferenceError,ReferenceError\n"},
      {"a strict assignment through a with object that lost the property",
       "var scope = {get x() { delete this.x; return 2; }};"
       "with (scope) { (function() { 'use strict';"
       " try { x ^= 3; print('none'); } catch (e) { print(e.name); } })(); }"
       "print('x' in scope);",
       "ReferenceError\nfalse\n"},
      {"a strict read through a with object whose unscopables getter deleted the name",
       "var env = {binding: 0, get [Symbol.unscopables]() { delete env.binding; return null; }};"
       "var env2 = {binding: 0, get [Symbol.unscopables]() { delete env2.binding; return null; }};"
       "with (env) { (function() { 'use strict'; try { binding; print('none'); } catch (e) {"
       " print(e.name); } })(); }"
       "with (env2) { print(binding); }",
       "ReferenceError\nundefined\n"},
      {"strict destructuring into an unresolvable name",
       "'use strict'; var r = [];"
       "try { [unresolvable] = []; } catch (e) { r.push(e.name); }"
       "try { for ({unresolvable} of [{}]) {} } catch (e) { r.push(e.name); }"
       "print(r.join());",
       "ReferenceError,ReferenceError\n"},
      {"a call as an assignment target, after the call and before the value",
       "var log = []; function f() { log.push('f'); return {}; }"
       "function g() { log.push('g'); return 1; }"
       "try { f() = g(); } catch (e) { log.push(e.name); }"
       "try { f() += 1; } catch (e) { log.push(e.name); } print(log.join());",
       "f,ReferenceError,f,ReferenceError\n"},
      {"delete of a super property and a second super call",
       "class A {} var r = [];"
       "class B extends A { constructor() { super(); try { delete super.x; } catch (e) {"
       " r.push(e.name); } try { super(); } catch (e) { r.push(e.name); } } }"
       "new B(); print(r.join());",
       "ReferenceError,ReferenceError\n"},
  };
  // Runs without a prelude, which the strict destructuring row depends on: its 'use strict' has to
  // be the first statement of the script. As sloppy code the assignments would create globals and
  // the list would stay empty.
  RunCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// Base returns its argument, so that object becomes the this value of the derived constructor, and
// the private names are added to it. The first new K(o) adds them, and the second finds them
// present and throws. F covers a field and M a method, each with a fresh object.
TEST(ScriptValuesTest, InitialisingAnObjectTwiceWithPrivateNamesIsATypeError) {
  const Case cases[] = {
      {"initialising an object twice with private fields or methods is a TypeError",
       "class Base { constructor(o) { return o; } }"
       "class F extends Base { #f = 1; } class M extends Base { #m() {} }"
       "var r = []; for (var K of [F, M]) { var o = {}; new K(o);"
       " try { new K(o); } catch (e) { r.push(e.name); } } print(r.join());",
       "TypeError,TypeError\n"},
  };
  RunCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// The hoisted var shares the binding of the arguments object, so typeof gives 'object' until the
// assignment of 1 is reached. A parameter or an inner function of that name takes the binding
// instead.
TEST(ScriptValuesTest, AVarNamedArgumentsStartsAsTheArgumentsObject) {
  // The last row expects "true," with nothing after the comma: the delete succeeds, the second
  // read gives undefined, and join writes undefined as empty text.
  const Case cases[] = {
      {"declared after its use", "function f() { return typeof arguments; var arguments = 1; }"
       "print(f(1, 2));", "object\n"},
      {"declared without a value", "function f() { var arguments; return arguments.length; }"
       "print(f(1, 2, 3));", "3\n"},
      {"a parameter of that name wins", "function f(arguments) { var arguments; return arguments; }"
       "print(f(5));", "5\n"},
      {"a function of that name wins",
       "function f() { function arguments() {} var arguments; return typeof arguments; }"
       "print(f());", "function\n"},
      {"arguments.length of an inner function, whatever the outer one binds",
       "function g() { var arguments = 5; return (function() { return arguments.length; })(1, 2); }"
       "print(g());", "2\n"},
      {"deleting arguments.length", "function f() { return [delete arguments.length, "
       "arguments.length]; } print(f(1, 2).join());", "true,\n"},
  };
  RunCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// A var in sloppy eval code is hoisted to the enclosing function and conflicts with any let it
// passes on the way. So let x with eval('var x') is a SyntaxError even in an arrow, while var y
// from an inner block is fine. A simple catch parameter is exempt from the conflict, a
// destructured one is not.
TEST(ScriptValuesTest, EvalCodeDeclaresNamesWhereTheCallerAllows) {
  // Needed by the last row, which declares its names through $262.evalScript.
  ASSERT_EQ(setenv("KBRSHELL_TEST262", "1", 1), 0);
  // Turns the outcome of a callback into a word, 'ok' or the error's name, so that one print can
  // show several attempts and an expected error does not end the script.
  const char kTry[] = "function attempt(f) { try { f(); return 'ok'; } catch (e) { return e.name; } }";
  // The last row makes the global non-extensible, which leaves existing names such as attempt
  // usable. The refused var must also leave nothing behind, hence typeof test262 is 'undefined'.
  const Case cases[] = {
      {"a var beside a let of the function body, of an arrow too",
       "print(attempt(function() { let x; eval('var x'); }), attempt(() => { let x; eval('var x'); }),"
       "attempt(function() { let x; { eval('var y'); } }));",
       "SyntaxError SyntaxError ok\n"},
      {"a var or function named like a simple catch parameter, not like a let in its block",
       "print(attempt(() => { try { throw 1; } catch (err) { eval('var err; function err() {}'); } }),"
       "attempt(() => { try { throw [1]; } catch ([err]) { eval('var err'); } }),"
       "attempt(() => { try { throw 1; } catch (err) { let y; eval('var y'); } }));",
       "ok SyntaxError SyntaxError\n"},
      {"a named function expression's name ignores sloppy assignments and refuses strict ones",
       "var f = function self() { eval('self = 1'); return self; };"
       "var g = function self() { 'use strict'; eval('self = 1'); };"
       "print(f() === f, attempt(g));",
       "true TypeError\n"},
      {"a global that cannot grow refuses new declarations but keeps its standard classes",
       "Object.preventExtensions(this);"
       "print(attempt(function() { $262.evalScript('var test262;'); }), typeof test262,"
       "attempt(function() { $262.evalScript('function h() {}'); }), typeof Error, typeof Map);",
       "TypeError undefined TypeError function function\n"},
  };
  RunCases(cases, sizeof(cases) / sizeof(cases[0]), kTry);
}

// The keys are due in the order 0, 1, a, b, c. The first pass, at 0, deletes b, 1 and c, so of the
// rest only a is still visited.
TEST(ScriptValuesTest, ForInSkipsNamesDeletedDuringTheLoop) {
  // The null prototype keeps inherited names out of the listing. On the second pass c is no longer
  // found in o, and deleting an unresolvable name is harmless in sloppy code.
  const Case cases[] = {
      {"by delete of a property, an element and a with-bound name",
       "var o = Object.create(null); o.a = 1; o.b = 2; o.c = 3; o[0] = 'z'; o[1] = 'y';"
       "var seen = []; for (var k in o) { seen.push(k); delete o.b; delete o[1];"
       " with (o) { delete c; } }"
       "print(seen.join());",
       "0,a\n"},
  };
  RunCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// A top-level let lives beside the global object and not on it, so hasOwnProperty is false for lex
// and true for the var v. The bare name toString is found through the prototype.
TEST(ScriptValuesTest, TheGlobalObjectInheritsFromObjectPrototype) {
  const Case cases[] = {
      {"inherited methods by this and by name",
       "let lex = 1; var v = 2;"
       "print(Object.getPrototypeOf(this) === Object.prototype, this.hasOwnProperty('lex'),"
       "this.hasOwnProperty('v'), typeof toString);",
       "true false true function\n"},
  };
  RunCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// Defining index 2 on an empty array must raise the length to 3, as storing a value there would.
// Iteration then reads two holes as undefined before the getter throws, and join gives 3,,,read.
TEST(ScriptValuesTest, ArrayIndicesDefinedAsAccessorsExtendTheLength) {
  // In the second row index 1 lies just past the length of 1, so the definition would have to grow
  // a read-only length. It throws a TypeError and the length stays 1.
  const Case cases[] = {
      {"the length and iteration reach the accessor",
       "var a = []; Object.defineProperty(a, '2', {get() { throw new Error('read'); }});"
       "var r = [a.length]; try { for (var v of a) r.push(v); } catch (e) { r.push(e.message); }"
       "print(r.join());",
       "3,,,read\n"},
      {"not past a read-only length",
       "var a = [1]; Object.defineProperty(a, 'length', {writable: false});"
       "try { Object.defineProperty(a, '1', {get() {}}); } catch (e) { print(e.name, a.length); }",
       "TypeError 1\n"},
  };
  RunCases(cases, sizeof(cases) / sizeof(cases[0]));
}

}  // namespace
}  // namespace kbr
