// Reflect.parse run as scripts: the committed trees of data/reflect_parse_trees.json, the
// argument and option errors, locations and the options that move them, literal values and the
// installation on a global.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "js/src/builtin/ReflectParse.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

// These tests run JavaScript snippets inside a started engine and count an empty result string as
// success. A snippet throws when something it observes is wrong, and the text that comes back then
// fails the C++ comparison. The prelude below supplies the helpers and is put in front of each
// snippet that goes through Script, while tables of named rows feed RunRows. Reflect.parse is
// installed on the global during SetUp, so it must be in place before any snippet runs. Large
// input reaches a script as a global string rather than as pasted source.
const char kPrelude[] = R"js(
function eq(a, b, what) {
  if (a !== b) throw new Error(what + ": got " + String(a) + ", expected " + String(b));
}
function throws(f, name, message, what) {
  try { f(); } catch (e) {
    eq(e.name, name, what + " (name)");
    if (message !== undefined) eq(e.message, message, what + " (message)");
    return e;
  }
  throw new Error(what + ": nothing thrown");
}
)js";

// The scripts pass through two layers of escaping. A double backslash followed by n here is a
// JavaScript newline escape, so the text handed to Reflect.parse holds a real line break.
struct ScriptRow {
  const char* name;
  const char* script;
};

// Scripts run against the fixture's global, so whatever one leaves there is visible to the next
// script in the same test. The tree test relies on this to hand over its data, and the
// installation test to hand over a caught exception.
class ReflectParseTest : public EngineFixture {
 protected:
  void SetUp() override {
    // The base must start the engine first, because cx() and global() are used on the next line. A
    // fatal failure here keeps the test body from running.
    EngineFixture::SetUp();
    ASSERT_TRUE(JS_InitReflectParse(cx(), global()));
  }
  // The helpers are declared again for each script, which plain functions allow. eq compares with
  // ===, so objects match by identity only, and trees have to be compared through JSON.stringify
  // or field by field. throws returns the caught error for further checks, and compares the
  // message only when one is given.
  std::string Script(const std::string& aBody) { return Run((kPrelude + aBody).c_str()); }
  // Each row's script throws when what it observes is wrong.
  template <size_t N>
  void RunRows(const ScriptRow (&aRows)[N]) {
    // Rows of one table share a global. Repeating a var between rows is harmless, but a top-level
    // let, const or class name used twice would be a redeclaration error.
    for (const ScriptRow& row : aRows) {
      SCOPED_TRACE(row.name);
      // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the trace above
      // names the row that failed.
      EXPECT_EQ(Script(row.script), "");
    }
  }
  // Defines a global string property from UTF-8 text.
  void DefineText(const char* aName, const std::string& aText) {
    // The length is passed explicitly, so the text may contain NUL characters and is not cut at
    // the first one.
    JSString* text = NewStringCopyUTF8N(cx(), std::span<const char>(aText.data(), aText.size()));
    ASSERT_NE(text, nullptr);
    ASSERT_TRUE(DefineDataPropertyById(cx(), global(), PropertyKey::NonIntAtom(Atom(aName)),
                                       JS::StringValue(text), AttrEnumerate));
  }
};

// Every node type the parser can give, each snippet with the tree JSON.stringify makes of it
// (locations off).
TEST_F(ReflectParseTest, SnippetsGiveTheirCommittedTrees) {
  std::ifstream in(std::string(VORNIX_TEST_DATA_DIR) + "/reflect_parse_trees.json");
  // Stopping here reports an absent data file directly, instead of as a JSON error on empty text
  // inside the script.
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  // Passing the text as a property avoids escaping its quotes and backslashes into script source.
  // A failed ASSERT inside DefineText returns only from that helper, but the script below would
  // then fail on the undefined name.
  DefineText("casesText", text.str());
  // Both sides are serialized, so whitespace in the data file does not matter but key order does.
  // A parse that throws is recorded as a mismatch and the loop goes on, which lets one run list
  // all wrong cases. The count check keeps a truncated list from passing with nothing compared.
  // JSON cannot carry a BigInt and turns a RegExp into an empty object, so such values are tested
  // separately in kValues.
  EXPECT_EQ(Script(R"js(
var cases = JSON.parse(casesText), wrong = [];
for (var c of cases) {
  var got;
  try {
    got = JSON.stringify(Reflect.parse(c.source, {loc: false, target: c.target}));
  } catch (e) {
    got = "threw " + e;
  }
  if (got !== JSON.stringify(c.tree)) wrong.push(c.source + "\n  got      " + got);
}
eq(cases.length > 50, true, "case count");
if (wrong.length) throw new Error(wrong.join("\n"));
)js"),
            "");
}

const ScriptRow kErrors[] = {
    {"no argument",
     "throws(() => Reflect.parse(), 'TypeError',"
     "       'Reflect.parse: At least 1 argument required, but only 0 passed', 'none');"},
    {"source conversion throws first",
     "var seen = []; throws(() => Reflect.parse({toString() { throw new RangeError('s'); }},"
     "  {get loc() { seen.push('loc'); }}), 'RangeError', 's', 'toString');"
     "eq(seen.length, 0, 'options untouched');"},
    {"options not an object",
     "throws(() => Reflect.parse('x', 5), 'TypeError', '5 is not an object', 'number');"
     "throws(() => Reflect.parse('x', 'o'), 'TypeError', undefined, 'string');"
     "eq(Reflect.parse('x', null).type, 'Program', 'null');"
     "eq(Reflect.parse('x', undefined).type, 'Program', 'undefined');"},
    {"bad target values",
     "throws(() => Reflect.parse('x', {target: 'Module'}), 'Error',"
     "       \"Bad target value, expected 'script' or 'module'\", 'case');"
     "throws(() => Reflect.parse('x', {target: 1}), 'TypeError',"
     "       \"1 is not 'script' or 'module'\", 'number');"
     "eq(Reflect.parse('x', {target: 'scr' + 'ipt'}).type, 'Program', 'built string');"},
    {"a throwing option getter propagates",
     "throws(() => Reflect.parse('x', {get line() { throw new RangeError('l'); }}),"
     "       'RangeError', 'l', 'line');"
     "throws(() => Reflect.parse('x', {source: {toString() { throw new RangeError('n'); }}}),"
     "       'RangeError', 'n', 'source');"},
    {"options are read in order, and with loc off source and line never",
     "var log = [];"
     "function spy(o) { return new Proxy(o, {"
     "  has(t, k) { log.push('has ' + String(k)); return k in t; },"
     "  get(t, k) { log.push('get ' + String(k)); return t[k]; } }); }"
     "Reflect.parse('x', spy({loc: true, source: 's', line: 2}));"
     "eq(log.join(), 'has loc,get loc,has source,get source,has line,get line,has target', 'on');"
     "log = []; Reflect.parse('x', spy({loc: 0, source: 's', line: 2, target: 'script'}));"
     "eq(log.join(), 'has loc,get loc,has target,get target', 'off');"
     "eq(Reflect.parse('x', {loc: false, get line() { throw 1; }}).type, 'Program', 'getter');"},
    {"syntax errors follow the goal",
     "throws(() => Reflect.parse(\"import x from 'm'\"), 'SyntaxError', undefined, 'script');"
     "eq(Reflect.parse(\"import x from 'm'\", {target: 'module'}).body[0].type,"
     "   'ImportDeclaration', 'module');"
     "eq(Reflect.parse('<!-- c\\nx').body.length, 1, 'html comment in a script');"
     "throws(() => Reflect.parse('<!-- c\\nx', {target: 'module'}), 'SyntaxError', undefined,"
     "       'html comment in a module');"},
    {"syntax error positions follow the options",
     "var e = throws(() => Reflect.parse('(', {line: 5, source: 'f.js'}), 'SyntaxError',"
     "               undefined, 'paren');"
     "eq(e.lineNumber, 5, 'line'); eq(e.columnNumber, 2, 'column'); eq(e.fileName, 'f.js', 'file');"
     "e = throws(() => Reflect.parse('\\n)', {loc: false, line: 5, source: 'f.js'}),"
     "           'SyntaxError', undefined, 'loc off');"
     "eq(e.lineNumber, 2, 'line from 1'); eq(e.fileName, '', 'no file');"},
    {"a source text that is no string is converted",
     "eq(JSON.stringify(Reflect.parse(42, {loc: false}).body[0].expression),"
     "   '{\"type\":\"Literal\",\"value\":42}', 'number');"},
};

// Rows that pass undefined as the message check only the error's name, which leaves the parser's
// own wording free to change.
TEST_F(ReflectParseTest, ArgumentAndOptionErrors) { RunRows(kErrors); }

const ScriptRow kLocations[] = {
    {"first key is loc with locations, type without",
     "eq(Object.keys(Reflect.parse('if (a) b').body[0]).join(),"
     "   'loc,type,test,consequent,alternate', 'on');"
     "eq(Object.keys(Reflect.parse('if (a) b', {loc: false}).body[0]).join(),"
     "   'type,test,consequent,alternate', 'off');"
     "eq(Object.keys(Reflect.parse('x').loc).join(), 'start,end,source', 'location keys');"},
    {"columns count from 1 and the end is just after the last character",
     "var e = Reflect.parse('x = 1').body[0].expression;"
     "eq(JSON.stringify(e.left.loc),"
     "   '{\"start\":{\"line\":1,\"column\":1},\"end\":{\"line\":1,\"column\":2},\"source\":null}',"
     "   'identifier');"
     "eq(e.right.loc.start.column, 5, 'literal start'); eq(e.right.loc.end.column, 6, 'end');"},
    {"lines and the line option",
     "eq(Reflect.parse('a;\\nb').body[1].loc.start.line, 2, 'second line');"
     "eq(Reflect.parse('a;\\nb').body[1].loc.start.column, 1, 'second line column');"
     "eq(Reflect.parse('a;\\nb', {line: 10}).body[1].loc.start.line, 11, 'option');"
     "eq(Reflect.parse('x', {line: -1}).loc.start.line, 4294967295, 'unsigned');"
     "eq(Reflect.parse('x', {line: -2147483648}).loc.start.line, 2147483648, 'double');"
     "eq(Reflect.parse('x', {line: '7'}).loc.start.line, 7, 'converted');"},
    {"every location holds the source name",
     "var p = Reflect.parse('f(x)', {source: 'f.js'}); var c = p.body[0].expression;"
     "eq(p.loc.source, 'f.js', 'program'); eq(c.arguments[0].loc.source, 'f.js', 'argument');"
     "eq(Reflect.parse('x', {source: 5}).loc.source, '5', 'converted');"
     "eq(Reflect.parse('x', {source: undefined}).loc.source, null, 'unset');"},
    {"nodes without a span have a null loc",
     "var m = Reflect.parse('a.b').body[0].expression;"
     "eq(m.property.loc, null, 'dot property'); eq(m.loc.end.column, 4, 'member');"
     "var l = Reflect.parse('l: break l;').body[0];"
     "eq(l.label.loc, null, 'label'); eq(l.body.label.loc, null, 'break label');"
     "eq(Reflect.parse('function f() {}').body[0].id.loc, null, 'function name');"},
    {"chains: left nesting grows from the list start, ** closes from the right",
     "var e = Reflect.parse('a - b - c').body[0].expression;"
     "eq(e.left.loc.end.column, 6, 'inner left'); eq(e.loc.end.column, 10, 'outer');"
     "e = Reflect.parse('a ** b ** c').body[0].expression;"
     "eq(e.loc.start.column, 1, 'outer start'); eq(e.right.loc.start.column, 6, 'inner start');"
     "eq(e.right.loc.end.column, 12, 'inner end');"},
    {"a batch export is located at its statement",
     "var s = Reflect.parse(\"export * from 'm';\", {target: 'module'}).body[0];"
     "eq(JSON.stringify(s.specifiers[0].loc), JSON.stringify(s.loc), 'same span');"},
    {"import.meta and new.target parts",
     "var m = Reflect.parse('import.meta', {target: 'module'}).body[0].expression;"
     "eq(m.meta.loc.end.column, 7, 'import'); eq(m.property.loc.start.column, 8, 'meta');"},
};

// Most of these rows leave loc out of the options, so they also depend on locations being on by
// default.
TEST_F(ReflectParseTest, Locations) { RunRows(kLocations); }

// A minus sign is a unary operator, so the literal inside "-0" is plain 0. In the tagged template,
// two substitutions make three strings. The first cooks to a line break while its raw text keeps
// the backslash, and the other two hold malformed escapes, so they have raw text but an undefined
// cooked value.
const ScriptRow kValues[] = {
    {"numbers are int32 where they can be",
     "var b = Reflect.parse('0; -0; 1e3; 0.5; 2e9', {loc: false}).body;"
     "eq(b[1].expression.argument.value, 0, 'operand'); eq(b[2].expression.value, 1000, 'exp');"
     "eq(b[3].expression.value, 0.5, 'fraction'); eq(b[4].expression.value, 2e9, 'large');"},
    {"a BigInt literal is a BigInt",
     "var v = Reflect.parse('1_000n', {loc: false}).body[0].expression.value;"
     "eq(typeof v, 'bigint', 'type'); eq(v, 1000n, 'value');"
     "eq(Reflect.parse('0x10n', {loc: false}).body[0].expression.value, 16n, 'hex');"},
    {"a regular expression literal is a new RegExp",
     "var r = Reflect.parse('/a+b/gi', {loc: false}).body[0].expression.value;"
     "eq(r instanceof RegExp, true, 'class'); eq(r.source, 'a+b', 'source');"
     "eq(r.flags, 'gi', 'flags');"
     "eq(Reflect.parse('/x/').body[0].expression.value !=="
     "   Reflect.parse('/x/').body[0].expression.value, true, 'fresh');"},
    {"call site objects: raw text, and undefined where an escape cooks to nothing",
     "var s = Reflect.parse('t`a\\\\n${x}\\\\unicode${y}\\\\x4`', {loc: false})"
     "  .body[0].expression.arguments[0];"
     "eq(s.raw.join('|'), 'a\\\\n|\\\\unicode|\\\\x4', 'raw');"
     "eq(s.cooked[0], 'a\\n', 'cooked'); eq(s.cooked[1], undefined, 'bad unicode');"
     "eq(s.cooked[2], undefined, 'bad hex'); eq(s.cooked.length, 3, 'count');"
     "s = Reflect.parse('t`\\\\u{41}\\\\0`', {loc: false}).body[0].expression.arguments[0];"
     "eq(s.cooked[0], 'A\\0', 'good escapes');"},
    {"a generator has style es6 between async and expression; a plain function has none",
     "var g = Reflect.parse('(function* () {})').body[0].expression;"
     "eq(Object.keys(g).slice(-3).join(), 'async,style,expression', 'generator');"
     "eq('style' in Reflect.parse('(function () {})').body[0].expression, false, 'plain');"},
    {"arrays are dense: an elision is null, not a hole",
     "var e = Reflect.parse('[1, , 2]').body[0].expression.elements;"
     "eq(1 in e, true, 'present'); eq(e[1], null, 'null');"},
    {"tree objects are ordinary writable, enumerable, configurable data",
     "var p = Reflect.parse('x'); var d = Object.getOwnPropertyDescriptor(p, 'type');"
     "eq(d.writable && d.enumerable && d.configurable, true, 'attributes');"
     "eq(Object.getPrototypeOf(p), Object.prototype, 'node proto');"
     "eq(Array.isArray(p.body), true, 'array');"},
};

TEST_F(ReflectParseTest, LiteralAndFieldValues) { RunRows(kValues); }

// The brackets are balanced, 200000 opening and as many closing, so depth is the only reason to
// refuse the input. The parser has to notice this and throw an error that script can catch, since
// running out of native stack would end the whole test process.
TEST_F(ReflectParseTest, DeepInputIsTooMuchRecursionNotACrash) {
  EXPECT_EQ(Script("var s = ''; for (var i = 0; i < 200000; i++) s += '[';"
                   "throws(() => Reflect.parse(s + ']'.repeat(200000)), 'InternalError',"
                   "       'too much recursion', 'deep');"),
            "");
}

TEST_F(ReflectParseTest, InstallationOnAGlobal) {
  // A length of 1 counts only the required source argument, as the options are optional.
  EXPECT_EQ(Script("var d = Object.getOwnPropertyDescriptor(Reflect, 'parse');"
                   "eq(d.writable && d.configurable && !d.enumerable, true, 'attributes');"
                   "eq(Reflect.parse.length, 1, 'length'); eq(Reflect.parse.name, 'parse', 'name');"),
            "");
  // A global whose Reflect is not an object cannot take it.
  EXPECT_EQ(Run("Reflect = 1;"), "");
  // SetUp has already installed the function once. This second call meets the number 1 where the
  // Reflect object was, and must return false with an exception pending. Reflect stays
  // overwritten, so checks that need it have to come before this point.
  EXPECT_FALSE(JS_InitReflectParse(cx(), global()));
  JS::Value exception;
  ASSERT_TRUE(cx()->IsExceptionPending());
  // The value must be fetched before the reset, which discards it. The reset in turn has to come
  // before the next script, which should start with no exception pending.
  ASSERT_TRUE(cx()->GetPendingException(&exception));
  cx()->ResetPendingException();
  // Exposing the exception as a global lets a script check its name and message with the same
  // helpers as the other tests.
  ASSERT_TRUE(DefineDataPropertyById(cx(), global(), PropertyKey::NonIntAtom(Atom("caught")),
                                     exception, AttrEnumerate));
  EXPECT_EQ(Script("eq(caught.name, 'Error', 'name');"
                   "eq(caught.message,"
                   "   'JS_InitReflectParse must be called during global initialization', 'text');"),
            "");
}

}  // namespace
}  // namespace js
