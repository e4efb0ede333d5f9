// What scripts observe of the values the compiler prepares for them: the strings arrays of tagged
// templates, the completion values of global scripts and eval code, and the bindings a C-style
// for loop gives each iteration.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "js/kelbridge/shell/tests/ShellRun.h"

namespace kbr {
namespace {

using test::Outcome;
using test::RunScript;

struct Case {
  const char* name;
  const char* script;
  const char* out;
};

void RunCases(const Case* aCases, size_t aCount, const std::string& aPrelude = "") {
  for (size_t i = 0; i < aCount; ++i) {
    const Case& c = aCases[i];
    Outcome outcome = RunScript(aPrelude + c.script);
    EXPECT_EQ(outcome.out, c.out) << c.name << "\n" << outcome.err;
    EXPECT_EQ(outcome.code, 0) << c.name << "\n" << outcome.err;
  }
}

// The tag of the first table: it answers the strings array itself.
const char kTag[] = "function tag(s) { return s; }";

TEST(ScriptValuesTest, TaggedTemplatesGetOneFrozenStringsArrayPerSite) {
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
  RunCases(cases, sizeof(cases) / sizeof(cases[0]), kTag);
}

TEST(ScriptValuesTest, GlobalScriptsAndEvalCodeEndWithTheirCompletionValue) {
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
  ASSERT_EQ(unsetenv("KBRSHELL_TEST262"), 0);
}

TEST(ScriptValuesTest, ForLoopsCopyTheirLetBindingsBeforeEveryTest) {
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

}  // namespace
}  // namespace kbr
