/*
 * Feeds source text to the parser and compares what comes back, mostly through tables of source
 * and expected text. Parse collects the resource and its errors in one Parsed, and Describe
 * flattens both into a single string, so one comparison covers entries, pattern splits and
 * messages. The later tests look at the error fields directly and at the nesting limit, which the
 * compact string would not show well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intl/lexwell/LexwellParser.h"

using namespace halvane::lexwell;

namespace {

// Owns the reference that Create returned and releases it without a null check, so res must be set
// before destruction. A copy would release the same reference twice; pass it by reference or keep
// it in the unique_ptr from Parse.
struct Parsed {
  LexwellResource* res;
  std::vector<ParserError> errors;
  ~Parsed() { res->Release(); }
};

std::unique_ptr<Parsed> Parse(std::string_view aSrc) {
  auto p = std::make_unique<Parsed>();
  p->res = LexwellResource::Create(aSrc, &p->errors);
  return p;
}

// Writes each entry as kind, id, value and attribute names, then the errors. "key = a" with a
// .title attribute gives "M:key=<a>.title;". Each text element has its own angle brackets, so a
// change in how the parser splits text shows up. A placeable is just "{}" and attribute values are
// left out, so these tables cannot check either one's content.
std::string Describe(const Parsed& aParsed) {
  std::string out;
  for (const Entry& e : aParsed.res->Entries()) {
    switch (e.kind) {
      case Entry::Kind::Message: out += "M:"; break;
      case Entry::Kind::Term: out += "T:"; break;
      case Entry::Kind::Junk: out += "J[" + std::string(e.junk) + "]"; break;
    }
    if (e.kind != Entry::Kind::Junk) {
      out += std::string(e.id.name);
      if (e.value) {
        out += "=";
        for (const PatternElement& el : e.value->elements) {
          out += el.kind == PatternElement::Kind::Text ? "<" + std::string(el.text) + ">" : "{}";
        }
      }
      for (const Attribute& a : e.attributes) {
        out += "." + std::string(a.id.name);
      }
    }
    out += ";";
  }
  for (const ParserError& err : aParsed.errors) {
    out += " E:" + err.Text();
  }
  return out;
}

struct Case {
  const char* source;
  const char* expected;
};

TEST(LexwellParser, EntriesAndPatterns) {
  // The indent shared by continuation lines is removed: with lines indented by 4 and 8, "a" loses
  // all of it and "b" keeps 4 spaces. A placeable at column 0 makes the shared indent 0, so "
  // a" keeps its spaces. CRLF becomes a separate "\n" element, while a lone CR is ordinary text.
  // Trailing spaces and blank lines are trimmed, but a trailing tab stays.
  const Case cases[] = {
      {"", ""},
      {"\n\n# c\n## d\n\n", ""},
      {"key = value", "M:key=<value>;"},
      {"key = value\n   ", "M:key=<value>;"},
      {"key =\n    a\n        b\n", "M:key=<a\n><    b>;"},
      {"key =\n    a\n{ $x }\n", "M:key=<    a\n>{};"},
      {"key = a\n  .title = T\n", "M:key=<a>.title;"},
      {"key =\n  .title = T", "M:key.title;"},
      {"key = a\r\n  b\r\n", "M:key=<a><\n><b>;"},
      {"key = a\rb", "M:key=<a\rb>;"},
      {"key = a\t", "M:key=<a\t>;"},
      {"key = a   \n\n\n", "M:key=<a>;"},
      {"-brand = B\n", "T:brand=<B>;"},
      {"k = { $n ->\n   [one] One\n  *[other] Other\n}\n", "M:k={};"},
      {"k = { $n ->\n   [one] One\n  *}\n", "M:k={};"},
      {"k = { -term.attr ->\n  *[a] A\n}\n", "M:k={};"},
      {"k = { FUNC(1, 2, a: 3) }", "M:k={};"},
      {"k = { FUNC(a: msg) }", "M:k={};"},
      {"k = { msg .attr }", "M:k={};"},
      {"k = { \"\\u00e9\\U01F600\" }", "M:k={};"},
  };
  for (const Case& c : cases) {
    auto p = Parse(c.source);
    // The source is printed on a mismatch because every row fails at this same line.
    EXPECT_EQ(Describe(*p), c.expected) << c.source;
  }
}

TEST(LexwellParser, JunkForEveryErrorKind) {
  const Case cases[] = {
      {"   ", "J[   ]; E:Expected one of \"a-zA-Z\""},
      {"# c\n  ", "J[  ]; E:Expected one of \"a-zA-Z\""},
      {"\xEF\xBB\xBFk = v\nok = 1", "J[\xEF\xBB\xBFk = v\n];M:ok=<1>; E:Expected one of \"a-zA-Z\""},
      {"key v", "J[key v]; E:Expected a token starting with \"=\""},
      {"key =\nnext = 1", "J[key =\n];M:next=<1>; E:Expected a message field for \"key\""},
      {"-term =\n", "J[-term =\n]; E:Expected a term field for \"term\""},
      {"k = { func() }", "J[k = { func() }]; E:Callee is not allowed here"},
      {"k = { $n ->\n  [one] One\n}\n", "J[k = { $n ->\n  [one] One\n}\n]; E:The select expression must have a default variant"},
      {"k = { $n ->\n  *[one]\n}\n", "J[k = { $n ->\n  *[one]\n}\n]; E:Expected a value"},
      {"k = { $n ->\n *[a] A\n *[b] B\n}\n", "J[k = { $n ->\n *[a] A\n *[b] B\n}\n]; E:A select expression can only have one default variant"},
      {"k = { msg ->\n *[a] A\n}", "J[k = { msg ->\n *[a] A\n}]; E:Message references can't be used as a selector"},
      {"k = { -t ->\n *[a] A\n}", "J[k = { -t ->\n *[a] A\n}]; E:Term references can't be used as a selector"},
      {"k = { msg.a ->\n *[a] A\n}", "J[k = { msg.a ->\n *[a] A\n}]; E:Message attributes can't be used as a selector"},
      {"k = { { 1 } ->\n *[a] A\n}", "J[k = { { 1 } ->\n *[a] A\n}]; E:Expected a simple expression as selector"},
      {"k = { -t.a }", "J[k = { -t.a }]; E:Term attributes can't be used as a selector"},
      {"k = { \"abc\n}", "J[k = { \"abc\n}]; E:Unterminated string literal"},
      {"k = { \"abc", "J[k = { \"abc]; E:Expected a token starting with \"\"\""},
      {"k = { F(a: 1, 2) }", "J[k = { F(a: 1, 2) }]; E:Positional arguments must come before named arguments"},
      {"k = { F(a: 1, a: 2) }", "J[k = { F(a: 1, a: 2) }]; E:The \"a\" argument appears twice"},
      {"k = { F(a: $x) }", "J[k = { F(a: $x) }]; E:Expected a string or number literal"},
      {"k = { F(a: -1) }", "J[k = { F(a: -1) }]; E:Expected a string or number literal"},
      {"k = { \"\\x\" }", "J[k = { \"\\x\" }]; E:Unknown escape sequence"},
      {"k = { \"\\u00G0\" }", "J[k = { \"\\u00G0\" }]; E:Invalid unicode escape sequence, \"00G\""},
      {"k = a } b", "J[k = a } b]; E:Unbalanced closing brace"},
      {"k = { $n ->\n *[other] Other }\n}", "J[k = { $n ->\n *[other] Other }\n}]; E:Unbalanced closing brace"},
      {"k = { }", "J[k = { }]; E:Expected an inline expression"},
      {"k = { $n -> [a] A }", "J[k = { $n -> [a] A }]; E:Expected one of \"\n | \r\n\""},
      {"k = { -1. }", "J[k = { -1. }]; E:Expected one of \"0-9\""},
      {"  # not a comment\nk = v", "J[  # not a comment\n];M:k=<v>; E:Expected one of \"a-zA-Z\""},
  };
  for (const Case& c : cases) {
    auto p = Parse(c.source);
    EXPECT_EQ(Describe(*p), c.expected) << c.source;
  }
}

TEST(LexwellParser, ErrorPayloadsAndRanges) {
  // The first error sits on the backslash at offset 7, and its slice 0 to 13 covers the whole junk
  // entry with its newline. The payload is the decimal code of the escaped character, 120 for "x".
  // The second source ends right after the backslash, and 32, the code of a space, is reported
  // instead.
  auto p = Parse("k = { \"\\x\" }\nk2 = { \"\\");
  ASSERT_EQ(p->errors.size(), 2u);
  EXPECT_EQ(p->errors[0].payload, "120");
  EXPECT_EQ(p->errors[0].pos.start, 7u);
  EXPECT_EQ(p->errors[0].slice.start, 0u);
  EXPECT_EQ(p->errors[0].slice.end, 13u);
  EXPECT_EQ(p->errors[1].payload, "32");
}

TEST(LexwellParser, DeepNestingBecomesJunk) {
  // Unbounded recursion on this many open braces could exhaust the stack. The parser has to stop
  // with one error, turn the line into junk and still recover at "ok".
  std::string deep = "k = ";
  for (int i = 0; i < 100000; ++i) deep += "{ ";
  deep += "\nok = fine\n";
  auto p = Parse(deep);
  ASSERT_EQ(p->res->Entries().size(), 2u);
  EXPECT_EQ(p->res->Entries()[0].kind, Entry::Kind::Junk);
  EXPECT_EQ(p->res->Entries()[1].kind, Entry::Kind::Message);
  ASSERT_EQ(p->errors.size(), 1u);
  EXPECT_EQ(p->errors[0].kind, ErrorKind::NestingTooDeep);

  // Nested calls count towards the limit as well. The input is never closed, yet the one error
  // must be about nesting, not a missing parenthesis.
  std::string calls = "k = { ";
  for (int i = 0; i < 100000; ++i) calls += "F(";
  auto c = Parse(calls);
  ASSERT_EQ(c->errors.size(), 1u);
  EXPECT_EQ(c->errors[0].kind, ErrorKind::NestingTooDeep);

  std::string ok = "k = ";
  // Exactly kMaxNesting placeables around a literal still parse, so the limit itself is allowed.
  for (uint32_t i = 0; i < kMaxNesting; ++i) ok += "{ ";
  ok += "1";
  for (uint32_t i = 0; i < kMaxNesting; ++i) ok += " }";
  auto q = Parse(ok);
  EXPECT_TRUE(q->errors.empty());
}

}  // namespace
