// The RegExp class over a started engine: construction and flags, match results, the Symbol
// protocol as patched methods observe it, replacement templates, the legacy statics,
// RegExp.escape, literals and their early errors, the zone's shared patterns and the embedding
// functions.
#include <string.h>

#include <string>

#include "gtest/gtest.h"
#include "js/src/builtin/RegExp.h"
#include "js/src/builtin/StringRoots.h"
#include "js/src/irregexp/RegExpAPI.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EnginePrefs.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

// These tests drive regular expressions mainly from JavaScript: a snippet throws when a value is
// wrong, and an empty string from Run means it passed. Script adds the two helpers below in front
// of each snippet, and most tests loop over tables of labelled snippets. SetUp creates the needed
// constructors before any snippet runs. The last two tests instead create objects through
// NewRegExp and call the C++ functions directly, which shows pattern sharing and match positions
// that script cannot see.
constexpr const char* kPrelude =
    "function eq(a, b, what) { if (a !== b) throw new Error(what + ': ' + a + ' !== ' + b); }\n"
    "function throws(f, C, what) { try { f(); } catch (e) { if (e instanceof C) return; "
    "throw new Error(what + ': wrong error ' + e); } throw new Error(what + ': no error'); }\n";

// Snippets within one test run against the same global, so variables, class names and the last
// recorded match carry over from one to the next.
class RegExpTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The engine must be running before constructors can be requested from its global. If one
    // cannot be made, its key is printed and the test body is not run.
    for (uint32_t key : {kProtoKeyRegExp, kProtoKeyArray, kProtoKeyString, kProtoKeyError,
                         kProtoKeyError + 7, kProtoKeyError + 8, kProtoKeyIterator}) {
      ASSERT_NE(GetOrCreateConstructor(cx(), global(), key), nullptr) << key;
    }
  }
  std::string Script(const std::string& aSource) { return Run((kPrelude + aSource).c_str()); }
  // Builds a RegExp without running a script. Both texts are measured with strlen and taken as one
  // Latin-1 character per byte, so neither can hold a NUL or a character above 255. The result is
  // a bare pointer that may be null, so callers root it before the next allocation and check it.
  JSObject* NewRegExp(const char* aPattern, const char* aFlags) {
    JSString* p = NewStringCopyLatin1(cx(), reinterpret_cast<const Latin1Char*>(aPattern),
                                      strlen(aPattern));
    // The pattern is rooted before the flags string is created, because that allocation can
    // trigger a collection, which would not know about a bare pointer.
    RootedString pattern(cx(), p);
    JSString* f = NewStringCopyLatin1(cx(), reinterpret_cast<const Latin1Char*>(aFlags),
                                      strlen(aFlags));
    return RegExpCreate(cx(), pattern, f);
  }
};

// The label is printed only when the row fails. Backslashes are escaped once for C++ and once more
// for the JavaScript string, so four in a row here stand for a single one at run time.
struct ScriptRow {
  const char* what;
  const char* script;
};

// Being a macro, this can call the fixture's Script and report failures at the line of the test
// that uses it. It leaves off the final semicolon, which the caller supplies.
#define RUN_ROWS(rows) \
  for (const ScriptRow& row : rows) EXPECT_EQ(Script(row.script), "") << row.what

// Called as a function with a plain RegExp and no flags, RegExp returns the same object. Adding
// flags or new makes a copy, which keeps the source's flags unless others are given. An empty
// pattern reports its source as (?:), since two bare slashes would start a comment. A slash is
// escaped in source except inside a character class.
TEST_F(RegExpTest, ConstructionAndFlags) {
  static const ScriptRow kRows[] = {
      {"RegExp(re) returns re", "var r = /a/; eq(RegExp(r), r, 'same');"},
      {"with flags it copies", "var r = /a/; eq(RegExp(r, 'g') === r, false, 'copy');"},
      {"new always copies", "var r = /a/; eq(new RegExp(r) === r, false, 'new');"},
      {"flags of the source kept", "eq(new RegExp(/a/gi).flags, 'gi', 'flags');"},
      {"flags replaced", "eq(new RegExp(/a/gi, 'm').flags, 'm', 'flags');"},
      {"u with v", "throws(function () { new RegExp('a', 'uv'); }, SyntaxError, 'uv');"},
      {"repeated flag", "throws(function () { new RegExp('a', 'gg'); }, SyntaxError, 'gg');"},
      {"unknown flag", "throws(function () { new RegExp('a', 'x'); }, SyntaxError, 'x');"},
      {"bad pattern", "throws(function () { new RegExp('('); }, SyntaxError, 'paren');"},
      {"flags order", "eq(new RegExp('a', 'yvsmigd').flags, 'dgimsvy', 'order');"},
      {"lastIndex property",
       "var d = Object.getOwnPropertyDescriptor(/a/, 'lastIndex');"
       "eq(d.writable, true, 'w'); eq(d.enumerable, false, 'e'); eq(d.configurable, false, 'c');"},
      {"frozen lastIndex throws in exec",
       "var r = /a/g; Object.defineProperty(r, 'lastIndex', {writable: false});"
       "throws(function () { r.exec('a'); }, TypeError, 'frozen');"},
      {"subclass through new.target",
       "class R extends RegExp { constructor(p, f) { super(p, f); } } var r = new R('b', 'g');"
       "eq(Object.getPrototypeOf(r), R.prototype, 'proto'); eq(r.test('abc'), true, 'test');"},
      {"source escaping",
       "eq(new RegExp('').source, '(?:)', 'empty'); eq(new RegExp('a/b').source, 'a\\\\/b', 's');"
       "eq(RegExp('\\n').source, '\\\\n', 'nl'); eq(/[/]/.source, '[/]', 'class');"},
      {"prototype getters",
       "eq(RegExp.prototype.global, undefined, 'g'); eq(RegExp.prototype.source, '(?:)', 's');"
       "eq(RegExp.prototype.flags, '', 'f'); eq(String(RegExp.prototype), '/(?:)/', 'str');"
       "throws(function () { Object.getOwnPropertyDescriptor(RegExp.prototype, 'global')"
       ".get.call({}); }, TypeError, 'other');"},
      {"toString", "eq(String(/a\\/b/gi), '/a\\\\/b/gi', 'ts');"},
  };
  RUN_ROWS(kRows);
}

// With the g flag on "aa", lastIndex goes 0, 1, 2, and the failing third call returns null and
// resets it to 0. The emoji is one code point in two code units, so an empty pattern matches at 0
// and 2 under u, but at 0, 1 and 2 without it. In the matchAll row each entry joins the matched
// digit with its index, so "1" at 1 and "2" at 3 give "11,23".
TEST_F(RegExpTest, MatchResults) {
  static const ScriptRow kRows[] = {
      {"index and input",
       "var m = /b(c)?/.exec('abd'); eq(m.index, 1, 'i'); eq(m.input, 'abd', 'in');"
       "eq(m.length, 2, 'len'); eq(m[1], undefined, 'c'); eq(m.groups, undefined, 'g');"},
      {"named groups",
       "var m = /(?<y>\\d+)-(?<m>\\d+)/.exec('2024-05');"
       "eq(Object.getPrototypeOf(m.groups), null, 'proto');"
       "eq(Object.keys(m.groups).join(), 'y,m', 'keys'); eq(m.groups.m, '05', 'm');"},
      {"indices under d",
       "var m = /a(?<x>b)?/d.exec('zab'); eq(m.indices[0].join(), '1,3', '0');"
       "eq(m.indices[1].join(), '2,3', '1'); eq(m.indices.groups.x.join(), '2,3', 'g');"
       "eq(Object.keys(m).slice(-4).join(), 'index,input,groups,indices', 'order');"},
      {"global lastIndex",
       "var r = /a/g; r.exec('aa'); eq(r.lastIndex, 1, '1'); r.exec('aa'); eq(r.lastIndex, 2, '2');"
       "eq(r.exec('aa'), null, 'end'); eq(r.lastIndex, 0, 'reset');"},
      {"lastIndex past the end",
       "var r = /a?/g; r.lastIndex = 5; eq(r.exec('a'), null, 'null'); eq(r.lastIndex, 0, '0');"},
      {"sticky",
       "var r = /b/y; eq(r.test('ab'), false, 'at 0'); r.lastIndex = 1;"
       "eq(r.test('ab'), true, 'at 1'); eq(r.lastIndex, 2, 'after');"},
      {"sticky atom past the end", "var r = /abc/y; r.lastIndex = 9; eq(r.test('abc'), false, 'x');"},
      {"non-global ignores lastIndex", "var r = /a/; r.lastIndex = 3; eq(r.exec('a').index, 0, 'i');"},
      {"empty matches step a code point under u",
       "eq('\\ud83d\\ude00'.match(/(?:)/gu).length, 2, 'u');"
       "eq('\\ud83d\\ude00'.match(/(?:)/g).length, 3, 'no u');"},
      {"matchAll iterator",
       "var it = 'a1b2'.matchAll(/\\d/g); eq(Object.prototype.toString.call(it),"
       "'[object RegExp String Iterator]', 'tag'); var a = [];"
       "for (var s = it.next(); !s.done; s = it.next()) a.push(s.value[0] + s.value.index);"
       "eq(a.join(), '11,23', 'all');"
       "throws(function () { 'a'.matchAll(/a/); }, TypeError, 'global required');"},
      {"string methods with patterns",
       "eq('xaby'.search('a.'), 1, 'search'); eq('xaby'.match('a(b)')[1], 'b', 'match');"
       "eq('a-b_c'.split(/[-_]/).join(), 'a,b,c', 'split'); eq('aaa'.replace(/a/g, 'b'), 'bbb', 'r');"
       "eq('a.a'.replaceAll('.', '!'), 'a!a', 'replaceAll string');"
       "eq('abc'.split(/(b)/).join(), 'a,b,c', 'split captures');"
       "eq('ab'.split(/(?:)/u, 1).join(), 'a', 'limit');"},
  };
  RUN_ROWS(kRows);
}

// The logger puts its own getters and exec on the instance, so property reads and calls show up in
// order. Each wrapper logs first and then delegates with the same receiver. The built-in flags
// getter therefore reads the patched global and unicode in turn, which is why one read of flags
// logs three names.
TEST_F(RegExpTest, PatchedMethodsAreCalledInTheStandardOrder) {
  // A logging subclass: every observable step appends to the log.
  const std::string kLogger =
      "var log = [];"
      "function logged(flags) { var r = new RegExp('b', flags);"
      "  ['global', 'unicode', 'flags'].forEach(function (name) {"
      "    var d = Object.getOwnPropertyDescriptor(RegExp.prototype, name);"
      "    Object.defineProperty(r, name, {get: function () { log.push(name);"
      "      return d.get.call(this); }}); });"
      "  var exec = RegExp.prototype.exec;"
      "  r.exec = function (s) { log.push('exec:' + this.lastIndex); return exec.call(this, s); };"
      "  return r; }\n";
  // In "abcb" the matches end at 2 and 4, so exec is entered with lastIndex 0, 2 and finally 4,
  // where it fails and ends the loop. Search sets lastIndex to 0 for its single exec call and then
  // puts the caller's 7 back.
  static const ScriptRow kRows[] = {
      {"replace, global",
       "var r = logged('g'); eq('abcb'.replace(r, 'x'), 'axcx', 'result');"
       "eq(log.join(), 'flags,global,unicode,exec:0,exec:2,exec:4', 'log');"},
      {"match, not global",
       "var r = logged(''); eq('ab'.match(r)[0], 'b', 'result'); eq(log.join(), 'flags,global,unicode,exec:0', 'log');"},
      {"search keeps lastIndex",
       "var r = logged(''); r.lastIndex = 7; eq('ab'.search(r), 1, 'result');"
       "eq(log.join(), 'exec:0', 'log'); eq(r.lastIndex, 7, 'restored');"},
      {"exec returning a non-object",
       "var r = /a/; r.exec = function () { return 1; };"
       "throws(function () { r.test('a'); }, TypeError, 'bad exec');"},
      {"patched but equivalent gives the same results",
       "var plain = 'a1b22c'.replace(/\\d+/g, function (m, i) { return '<' + m + i + '>'; });"
       "var r = /\\d+/g; var exec = RegExp.prototype.exec;"
       "r.exec = function (s) { return exec.call(this, s); };"
       "eq('a1b22c'.replace(r, function (m, i) { return '<' + m + i + '>'; }), plain, 'same');"
       "eq('a1b22c'.split(/\\d/).join('|'), 'a|b||c', 'split');"},
  };
  // The shared macro cannot be used here because the logger has to come before the row. It also
  // starts a new log each time, so no row sees entries from an earlier one.
  for (const ScriptRow& row : kRows) EXPECT_EQ(Script(kLogger + row.script), "") << row.what;
}

// The pattern is pasted in as a regular expression literal, slashes included. The other three
// fields land between single quotes, so a quote inside them needs a backslash.
TEST_F(RegExpTest, ReplacementTemplates) {
  struct Row {
    const char* pattern;
    const char* subject;
    const char* replacement;
    const char* expected;
  };
  // A two-digit reference is used only if that many groups exist. With one group, $10 is group 1
  // followed by a 0, while with eleven groups $11 is the last one. References to groups that do
  // not exist, such as $0 or $2 here, stay as literal text. The $<name> form is special only when
  // the pattern has named groups: an unknown name then gives an empty string, and an unclosed one
  // stays literal.
  static const Row kRows[] = {
      {"/b/", "abc", "[$$]", "a[$]c"},
      {"/b/", "abc", "[$&]", "a[b]c"},
      {"/b/", "abc", "[$`]", "a[a]c"},
      {"/b/", "abc", "[$\\']", "a[c]c"},
      {"/(b)/", "abc", "[$1]", "a[b]c"},
      {"/(b)/", "abc", "[$2]", "a[$2]c"},
      {"/(b)/", "abc", "[$01]", "a[b]c"},
      {"/(b)/", "abc", "[$10]", "a[b0]c"},
      {"/(b)/", "abc", "[$0]", "a[$0]c"},
      {"/(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)/", "abcdefghijk", "$11-$1", "k-a"},
      {"/(?<x>b)/", "abc", "[$<x>]", "a[b]c"},
      {"/(?<x>b)/", "abc", "[$<y>]", "a[]c"},
      {"/(b)/", "abc", "[$<x>]", "a[$<x>]c"},
      {"/(?<x>b)/", "abc", "[$<x]", "a[$<x]c"},
      {"/b/", "abc", "$", "a$c"},
  };
  for (const Row& row : kRows) {
    // The first row becomes eq('abc'.replace(/b/, '[$$]'), 'a[$]c', 'r');
    std::string script = std::string("eq('") + row.subject + "'.replace(" + row.pattern + ", '" +
                         row.replacement + "'), '" + row.expected + "', 'r');";
    EXPECT_EQ(Script(script), "") << row.pattern << " " << row.replacement;
  }
  // The five arguments are the match, one capture, the position, the subject and the groups
  // object. The last is passed only because the pattern names a group.
  EXPECT_EQ(Script("var seen; 'abc'.replace(/(?<x>b)/, function () { seen = arguments; });"
                   "eq(seen.length, 5, 'args'); eq(seen[4].x, 'b', 'groups');"
                   "eq(seen[2], 1, 'position');"),
            "");
}

// The statics reflect the last successful match made on the global, whichever method made it. Each
// row does its own matching first, so the order of rows does not matter. The eq helper must stay
// free of regular expressions, or it would overwrite the values being checked. A group that took
// no part reads as an empty string here, where the match array holds undefined.
TEST_F(RegExpTest, LegacyStatics) {
  static const ScriptRow kRows[] = {
      {"after exec",
       "/(b)(c)?/.exec('abd'); eq(RegExp.$1, 'b', '$1'); eq(RegExp.$2, '', '$2');"
       "eq(RegExp.lastMatch, 'b', 'lm'); eq(RegExp['$&'], 'b', '$&');"
       "eq(RegExp.leftContext, 'a', 'left'); eq(RegExp.rightContext, 'd', 'right');"
       "eq(RegExp.input, 'abd', 'input'); eq(RegExp.$_, 'abd', '$_');"
       "eq(RegExp.lastParen, '', 'lastParen');"},
      {"after test and replace",
       "/x(y)/.test('axyz'); eq(RegExp.$1, 'y', 'test'); 'q1'.replace(/(\\d)/, '');"
       "eq(RegExp.$1, '1', 'replace'); eq(RegExp.lastParen, '1', 'paren');"},
      {"after split", "'a,b'.split(/(,)/); eq(RegExp.$1, ',', 'split');"},
      {"a failed match keeps the last one", "/(z)/.exec('z'); /q/.exec('a'); eq(RegExp.$1, 'z', 'kept');"},
      {"input is writable", "/(a)/.exec('a'); RegExp.input = 'other'; eq(RegExp.$_, 'other', 'set');"
       "eq(RegExp.$1, 'a', 'captures kept');"},
  };
  RUN_ROWS(kRows);
}

// SetUp creates the RegExp constructor before this option is turned on, so the option has to take
// effect on a constructor that already exists.
TEST_F(RegExpTest, LegacyStaticsRefusedForSubclassesWithTheLegacyOption) {
  SetEnginePref(EnginePref::experimental_legacy_regexp, 1);
  // A match by a subclass instance makes the statics throw instead of keeping the earlier "a". The
  // getters also refuse a receiver other than the RegExp constructor, and compile refuses a
  // subclass instance.
  EXPECT_EQ(Script("/(a)/.exec('a'); eq(RegExp.$1, 'a', 'plain');"
                   "class R extends RegExp { constructor(p, f) { super(p, f); } } new R('(b)').exec('b');"
                   "throws(function () { return RegExp.$1; }, TypeError, 'subclass');"
                   "throws(function () { return Object.getOwnPropertyDescriptor(RegExp, '$1')"
                   ".get.call({}); }, TypeError, 'receiver');"
                   "throws(function () { new R('c').compile('d'); }, TypeError, 'compile');"
                   "eq(/c/.compile('d').source, 'd', 'compile on a plain RegExp');"),
            "");
  // The option is switched off again for the scripts below. The checks above are EXPECTs, so this
  // line is reached even when they fail.
  SetEnginePref(EnginePref::experimental_legacy_regexp, 0);
  // The subclasses need names other than R, because the earlier class is still bound in the same
  // global and declaring it twice would be a syntax error.
  EXPECT_EQ(Script("class R3 extends RegExp {}; eq(new R3('c').compile('d').source, 'd', 'off');"),
            "");
  EXPECT_EQ(Script("class R2 extends RegExp { constructor(p, f) { super(p, f); } }"
                   "new R2('(b)').exec('b'); eq(RegExp.$1, 'b', 'off');"),
            "");
}

// Only a leading digit or letter becomes a hex escape, so that the result cannot extend an escape
// such as \1 placed before it; "1a" gives \x31a with the "a" untouched. A lone surrogate is
// escaped, but a proper pair is kept as it is. A non-string argument throws rather than being
// converted.
TEST_F(RegExpTest, Escape) {
  static const ScriptRow kRows[] = {
      {"syntax characters", "eq(RegExp.escape('^$\\\\.*+?()[]{}|/'),"
                            "'\\\\^\\\\$\\\\\\\\\\\\.\\\\*\\\\+\\\\?\\\\(\\\\)\\\\[\\\\]\\\\{\\\\}"
                            "\\\\|\\\\/', 'syntax');"},
      {"leading digit and letter", "eq(RegExp.escape('1a'), '\\\\x31a', 'digit');"
                                   "eq(RegExp.escape('ab'), '\\\\x61b', 'letter');"},
      {"punctuators and white space", "eq(RegExp.escape('_,- \\n'), '_\\\\x2c\\\\x2d\\\\x20\\\\n', 'p');"
                                      "eq(RegExp.escape('\\u2028'), '\\\\u2028', 'ls');"},
      {"lone surrogates", "eq(RegExp.escape('\\ud800'), '\\\\ud800', 'lone');"
                          "eq(RegExp.escape('\\ud83d\\ude00'), '\\ud83d\\ude00', 'pair');"},
      {"not a string", "throws(function () { RegExp.escape(1); }, TypeError, 'number');"},
      {"round trip", "var s = '1.5+$x'; eq(new RegExp(RegExp.escape(s)).test('a1.5+$x'), true, 'rt');"},
  };
  RUN_ROWS(kRows);
}

TEST_F(RegExpTest, LiteralsAndTheirEarlyErrors) {
  // One literal evaluated twice must give two objects, each with its own lastIndex, even though
  // both come from the same place in the source.
  EXPECT_EQ(Script("function f() { return /a/g; } var a = f(), b = f();"
                   "eq(a === b, false, 'fresh'); a.lastIndex = 3; eq(b.lastIndex, 0, 'own');"
                   "eq(/\\u{1F600}/u.test('\\ud83d\\ude00'), true, 'u');"),
            "");
  std::string report = Run("var ok = 1;\nvar r = /a(/;");
  EXPECT_NE(report.find("SyntaxError"), std::string::npos) << report;
  // The bad literal is on the second line, so the report has to carry that line number.
  EXPECT_NE(report.find("2:"), std::string::npos) << report;
  // The throw comes first in the script, so getting a SyntaxError instead of the thrown 1 proves
  // that the literal was checked before anything ran.
  report = Run("throw 1; /a{2,1}/");
  EXPECT_NE(report.find("SyntaxError"), std::string::npos) << "early, not when run: " << report;
  EXPECT_NE(Run("/a/uv").find("SyntaxError"), std::string::npos);
}

// The objects are distinct, but equal source and flags must lead to the same shared pattern.
// Changing only the flags must give a different one.
TEST_F(RegExpTest, OneSharedPatternPerSourceAndFlags) {
  // Each object is rooted at once, because creating the next one allocates and may collect.
  RootedObject a(cx(), NewRegExp("a+b", "g"));
  RootedObject b(cx(), NewRegExp("a+b", "g"));
  RootedObject c(cx(), NewRegExp("a+b", "i"));
  ASSERT_TRUE(a.get() && b.get() && c.get());
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(RegExpObjectShared(cx(), a), RegExpObjectShared(cx(), b));
  EXPECT_NE(RegExpObjectShared(cx(), a), RegExpObjectShared(cx(), c));
}

TEST_F(RegExpTest, EmbeddingFunctions) {
  JS::Value error;
  const char16_t kBad[] = u"a)";
  // The call returns true even for a bad pattern, since the check itself succeeded. The syntax
  // error comes back through the last argument and is not left pending. The length 2 counts code
  // units without the terminator.
  ASSERT_TRUE(JS::CheckRegExpSyntax(cx(), kBad, 2, 0, &error));
  EXPECT_TRUE(error.IsObject()) << "the SyntaxError is handed back";
  EXPECT_FALSE(cx()->IsExceptionPending());
  const char16_t kGood[] = u"a(b)";
  // The same variable is passed again on purpose: a good pattern must overwrite the earlier error
  // with undefined.
  ASSERT_TRUE(JS::CheckRegExpSyntax(cx(), kGood, 4, 0, &error));
  EXPECT_TRUE(error.IsUndefined());

  RootedObject re(cx(), NewRegExp("b+", "g"));
  ASSERT_NE(re.get(), nullptr);
  JSString* s = NewStringCopyLatin1(cx(), reinterpret_cast<const Latin1Char*>("abbcb"), 5);
  RootedString input(cx(), s);
  size_t index = 0;
  JS::Value result;
  // The index is both the start position and, after a match, the end of that match. From 0 in
  // "abbcb" the run of two b's covers 1 to 3, so it becomes 3. With the flag before the result set
  // to true, a match is reported as a boolean.
  ASSERT_TRUE(JS::ExecuteRegExpNoStatics(cx(), re, input, &index, true, &result));
  EXPECT_TRUE(result.IsBoolean() && result.ToBoolean());
  EXPECT_EQ(index, 3u);
  // The search resumes from the 3 left by the previous call and finds the last b, from 4 to 5.
  // With the flag false the result is a match object.
  ASSERT_TRUE(JS::ExecuteRegExpNoStatics(cx(), re, input, &index, false, &result));
  ASSERT_TRUE(result.IsObject());
  EXPECT_EQ(index, 5u);
  // Nothing is left after 5. A failed match gives null even in the mode that reports success as a
  // boolean, so callers cannot expect false.
  ASSERT_TRUE(JS::ExecuteRegExpNoStatics(cx(), re, input, &index, true, &result));
  EXPECT_TRUE(result.IsNull());
  JS::Value lastIndex;
  // The pattern has the g flag, so an ordinary exec would have moved lastIndex. Here the position
  // lives only in the caller's index.
  ASSERT_TRUE(GetPropertyOfObject(cx(), re, PropertyKey::FromAtom(Atom("lastIndex")), &lastIndex));
  EXPECT_EQ(lastIndex.ToInt32(), 0) << "lastIndex is left alone";
}

}  // namespace
}  // namespace js
