/*
 * Runs the tokenizer and its atom table over short sources and checks the tokens, texts,
 * positions, errors and warnings against tables of expected rows. Scan plays the part of a parser:
 * it picks the scan mode for "/" from the token before, tracks open braces to know when a template
 * goes on, and copies the outcome into a Result. Scan8 feeds it UTF-8, Scan16 the same text as
 * UTF-16, and ScanBoth runs both, demands that they agree and hands back the UTF-8 result. Tests
 * of marks, pushback, skipping and column limits drive a tokenizer directly, since Scan gives no
 * access to the one it uses.
 */
#include <double-conversion/double-conversion.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/ParserAtoms.h"
#include "js/src/frontend/Tokenizer.h"
#include "js/src/vm/CommonNames.h"

namespace js::frontend {
namespace {

using K = TokenKind;

// Decodes UTF-8 by hand, without the code under test. The input must be well formed and complete,
// as continuation bytes are read unchecked. Bytes C3 A9 give n = 2; the mask 0x7F >> 2 = 0x1F
// leaves 3, and (3 << 6) | 0x29 is U+00E9.
std::u16string Widen(const std::string& aUtf8) {
  std::u16string out;
  for (size_t i = 0; i < aUtf8.size();) {
    uint32_t c = (unsigned char)aUtf8[i];
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (n > 1) {
      c &= 0x7F >> n;
      for (size_t k = 1; k < n; ++k) c = (c << 6) | ((unsigned char)aUtf8[i + k] & 0x3F);
    }
    i += n;
    if (c >= 0x10000) {
      // U+1F600 becomes D83D DE00: 0xF600 >> 10 is 0x3D, and the low ten bits are 0x200. The low
      // half needs no subtraction of 0x10000, whose low ten bits are zero.
      out += char16_t(0xD800 + ((c - 0x10000) >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

// One token, copied out of the tokenizer. The offsets count units of the scanned encoding, so they
// differ between UTF-8 and UTF-16 after a non-ASCII character, while line and column do not.
struct Scanned {
  K kind;
  uint32_t begin, end, line, column;
  // Regular expressions and BigInts also store their text here, taken from the scratch buffer
  // instead of an atom.
  std::u16string text;  // atom text of names, strings and templates
  double number = 0;
  // Has a meaning for regular expressions alone.
  uint8_t flags = 0;
};

// Everything a test may look at after a scan. The strings are copies, because the context, atom
// table and tokenizer behind them are gone when Scan returns.
struct Result {
  std::vector<Scanned> tokens;
  bool failed = false;
  unsigned errorNumber = 0;
  std::string message;
  uint32_t line = 0, column = 0;
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
  DeprecatedSyntax deprecated = DeprecatedSyntax::None;
  std::u16string excerpt;
  // Index into excerpt of the reported position, not an offset into the source.
  size_t excerptOffset = 0;
  std::u16string sourceURL;
  BadEscapeKind badEscape = BadEscapeKind::None;
  uint32_t badEscapeOffset = 0;
};

// Lets a test fix strictness for a whole scan; the tokenizer asks through the strictMode()
// interface.
struct Strict : StrictModeSource {
  bool on = false;
  bool strictMode() const override { return on; }
};

// Operands may follow these; a "/" after them divides.
bool EndsOperand(K aKind) {
  switch (aKind) {
    // A closing parenthesis or brace counts as the end of an operand whatever it closes, as no
    // grammar is known here. So "(a) /b/g" scans as two divisions, and a source with a regular
    // expression right after a block would be read as a division too.
    case K::CloseParen:
    case K::CloseBracket:
    case K::CloseBrace:
    case K::Identifier:
    case K::NumericLiteral:
    case K::StringLiteral:
    case K::TemplateLiteral:
    case K::KwThis:
    case K::RegExpLiteral:
    case K::BigIntLiteral:
    case K::PrivateIdentifier:
    case K::KwTrue:
    case K::KwFalse:
    case K::KwNull:
    case K::KwSuper:
      return true;
    // Operators, openers and the other keywords land here, among them let, of and async, so a "/"
    // after them starts a regular expression.
    default:
      return false;
  }
}

// Scans to the end of the script or the first failure. Unit selects the encoding: unsigned char
// for UTF-8, char16_t for UTF-16. On failure the tokens before the bad one are kept and no
// EndOfScript follows them.
template <typename Unit>
Result Scan(const Unit* aUnits, size_t aLength, TokenizerOptions aOptions = {},
            bool aStrict = false) {
  // The context, the atom table and the strictness source are declared before the tokenizer, which
  // takes their addresses, so they are destroyed after it.
  CompilationContext cx;
  ParserAtomTable atoms(&cx);
  Strict strict;
  strict.on = aStrict;
  Tokenizer<Unit> t(&cx, &atoms, aOptions, aUnits, aLength, &strict);
  Result r;
  // Any kind that does not end an operand would do. It makes a "/" at the very start open a
  // regular expression, which a source such as "/=a/g" relies on.
  K previous = K::Semicolon;
  // 0 for a "{", 1 for a template substitution.
  std::vector<int> braces;
  bool resumeTemplate = false;
  // The bound stops a tokenizer that never reaches EndOfScript from hanging the test. A source of
  // more than 10000 tokens would be cut off here without being marked as failed.
  for (int guard = 0; guard < 10000; ++guard) {
    K kind;
    bool ok;
    // The "}" that ended a substitution has already been delivered as a token of its own. What
    // follows is template text, so it must go to scanTemplateTail; nextToken would read it as
    // code.
    if (resumeTemplate) {
      resumeTemplate = false;
      ok = t.scanTemplateTail(&kind);
    } else {
      ok = t.nextToken(&kind,
                       EndsOperand(previous) ? ScanMode::OperatorSlash : ScanMode::RegExpSlash);
    }
    if (!ok) {
      r.failed = true;
      break;
    }
    // For "`a${ {x} }c`" the stack goes 1, then 1 0. The first "}" pops the 0 and scanning goes on
    // as code; the second pops the 1 and the template resumes. A "}" with nothing open is passed
    // through as a plain token.
    if (kind == K::CloseBrace && !braces.empty()) {
      resumeTemplate = braces.back() == 1;
      braces.pop_back();
    }
    if (kind == K::OpenBrace) braces.push_back(0);
    // A template tail can get here as well: if it reports TemplateOpen, another substitution is
    // open and needs its own entry.
    if (kind == K::TemplateOpen) braces.push_back(1);
    const Token& token = t.currentToken();
    Scanned s{kind, token.span.begin, token.span.end, 0, 0, {}, 0, 0};
    t.lineAndColumnOf(token.span.begin, &s.line, &s.column);
    if (kind == K::Identifier || kind == K::PrivateIdentifier || kind == K::StringLiteral ||
        kind == K::TemplateLiteral || kind == K::TemplateOpen) {
      EngineVector<char16_t, 32> text;
      EXPECT_TRUE(atoms.AppendText(token.value.atom, &text));
      s.text.assign(text.Begin(), text.Length());
    }
    if (kind == K::RegExpLiteral || kind == K::BigIntLiteral) {
      s.text.assign(t.scratchBegin(), t.scratchLength());
      s.flags = token.value.regExpFlags;
    }
    if (kind == K::NumericLiteral) s.number = token.value.number;
    // Stored before the check for the end, so a successful scan has EndOfScript as its last token,
    // and an empty source yields one token. Tests that count tokens include it.
    r.tokens.push_back(s);
    previous = kind;
    if (kind == K::EndOfScript) break;
  }
  // The record belongs to cx, a local, so its parts have to be copied before returning. A null
  // message, note list or line buffer leaves the matching field empty.
  if (const CompileErrorRecord* error = cx.Error()) {
    r.errorNumber = error->errorNumber;
    r.message = error->message ? error->message : "";
    r.line = error->lineNumber;
    r.column = error->columnNumber;
    if (error->notes) {
      for (size_t i = 0; i < error->notes->Length(); ++i) {
        r.notes.push_back((*error->notes)[i]->message);
      }
    }
    if (error->lineBuffer) {
      r.excerpt.assign(error->lineBuffer, error->lineBufferLength);
      r.excerptOffset = error->tokenOffset;
    }
  }
  for (size_t i = 0; i < cx.WarningCount(); ++i) r.warnings.push_back(cx.Warning(i).message);
  r.deprecated = t.deprecatedSyntax();
  if (t.sourceURL()) r.sourceURL = t.sourceURL();
  r.badEscape = t.badEscapeKind();
  r.badEscapeOffset = t.badEscapeOffset();
  // A failure leaves exactly one error.
  EXPECT_EQ(r.failed, cx.HasError() || cx.HadOutOfMemory());
  return r;
}

// The bytes are passed on as they are, with an explicit length, so malformed UTF-8 can be tested
// through this function.
Result Scan8(const std::string& aSource, TokenizerOptions aOptions = {}, bool aStrict = false) {
  return Scan(reinterpret_cast<const unsigned char*>(aSource.data()), aSource.size(), aOptions,
              aStrict);
}
Result Scan16(const std::string& aSource, TokenizerOptions aOptions = {}, bool aStrict = false) {
  // The widened copy has to live until Scan returns, as the tokenizer reads its units in place of
  // a string of its own. Offsets in the result count UTF-16 units.
  std::u16string wide = Widen(aSource);
  return Scan(wide.data(), wide.size(), aOptions, aStrict);
}

// Both encodings: the same kinds, lines, columns, values and errors.
Result ScanBoth(const std::string& aSource, TokenizerOptions aOptions = {}, bool aStrict = false) {
  Result narrow = Scan8(aSource, aOptions, aStrict);
  Result wide = Scan16(aSource, aOptions, aStrict);
  EXPECT_EQ(narrow.tokens.size(), wide.tokens.size()) << aSource;
  // Bounded by both sizes, because the EXPECT above does not stop the function when they differ.
  for (size_t i = 0; i < narrow.tokens.size() && i < wide.tokens.size(); ++i) {
    const Scanned& a = narrow.tokens[i];
    const Scanned& b = wide.tokens[i];
    EXPECT_EQ(a.kind, b.kind) << aSource << " token " << i;
    EXPECT_EQ(a.line, b.line) << aSource << " token " << i;
    EXPECT_EQ(a.column, b.column) << aSource << " token " << i;
    EXPECT_TRUE(a.text == b.text) << aSource << " token " << i;
    // Compares bits, not values, so 0 and -0 count as different.
    EXPECT_EQ(memcmp(&a.number, &b.number, sizeof(double)), 0) << aSource;
  }
  EXPECT_EQ(narrow.failed, wide.failed) << aSource;
  EXPECT_EQ(narrow.errorNumber, wide.errorNumber) << aSource;
  EXPECT_EQ(narrow.message, wide.message) << aSource;
  EXPECT_EQ(narrow.line, wide.line) << aSource;
  EXPECT_EQ(narrow.column, wide.column) << aSource;
  return narrow;
}

std::vector<K> Kinds(const Result& aResult) {
  std::vector<K> kinds;
  for (const Scanned& s : aResult.tokens) kinds.push_back(s.kind);
  return kinds;
}

// Longer operators come before their own prefixes in a row, so a scan that stops too early shows
// up as an extra token. Rows with "-->" pin down where it opens a comment: at the start of a line,
// or after a comment that spans a line break, but not in "a-->b".
TEST(Tokenizer, KindsOfSnippets) {
  TokenizerOptions module;
  // With this off, "<!--" and "-->" fall apart into ordinary operators, as in module code.
  module.allowHTMLComments = false;
  struct Row {
    const char* source;
    std::vector<K> kinds;
    // False scans the row with the module options above.
    bool script = true;
  } rows[] = {
      {"", {K::EndOfScript}},
      {">>>= >>> >>= >> >= >",
       {K::GreaterGreaterGreaterEq, K::GreaterGreaterGreater, K::GreaterGreaterEq,
        K::GreaterGreater, K::GreaterEq, K::Greater, K::EndOfScript}},
      {"<<= << <= <", {K::LessLessEq, K::LessLess, K::LessEq, K::Less, K::EndOfScript}},
      {"=== == => = !== != !",
       {K::EqEqEq, K::EqEq, K::EqGreater, K::Eq, K::BangEqEq, K::BangEq, K::Bang, K::EndOfScript}},
      {"**= ** *= *", {K::StarStarEq, K::StarStar, K::StarEq, K::Star, K::EndOfScript}},
      {"?"
       "?= ?"
       "? ?. ?",
       {K::QuestionQuestionEq, K::QuestionQuestion, K::QuestionPeriod, K::Question,
        K::EndOfScript}},
      {"a?.5:1",
       {K::Identifier, K::Question, K::NumericLiteral, K::Colon, K::NumericLiteral,
        K::EndOfScript}},
      {"a?.b", {K::Identifier, K::QuestionPeriod, K::Identifier, K::EndOfScript}},
      {"... . ..", {K::Ellipsis, K::Period, K::Period, K::Period, K::EndOfScript}},
      {"&&= && &= & ||= || |= |",
       {K::AmpAmpEq, K::AmpAmp, K::AmpEq, K::Amp, K::BarBarEq, K::BarBar, K::BarEq, K::Bar,
        K::EndOfScript}},
      {"++ += + -- -= - %= % ^= ^ ~",
       {K::PlusPlus, K::PlusEq, K::Plus, K::MinusMinus, K::MinusEq, K::Minus, K::PercentEq,
        K::Percent, K::CaretEq, K::Caret, K::Tilde, K::EndOfScript}},
      {"([{}]);,:",
       {K::OpenParen, K::OpenBracket, K::OpenBrace, K::CloseBrace, K::CloseBracket, K::CloseParen,
        K::Semicolon, K::Comma, K::Colon, K::EndOfScript}},
      {"if lets yiel awaits let of async",
       {K::KwIf, K::Identifier, K::Identifier, K::Identifier, K::KwLet, K::KwOf, K::KwAsync,
        K::EndOfScript}},
      {"\\u0069f \\u{61}b", {K::Identifier, K::Identifier, K::EndOfScript}},
      {"#x #\\u0061", {K::PrivateIdentifier, K::PrivateIdentifier, K::EndOfScript}},
      {"#!shebang\nx", {K::Identifier, K::EndOfScript}},
      {"a-->b", {K::Identifier, K::MinusMinus, K::Greater, K::Identifier, K::EndOfScript}},
      {"a\n-->b\nc", {K::Identifier, K::Identifier, K::EndOfScript}},
      {"a\n-->b", {K::Identifier, K::MinusMinus, K::Greater, K::Identifier, K::EndOfScript}, false},
      {"/*\n*/-->x\ny", {K::Identifier, K::EndOfScript}},
      {"x<!--y\nz", {K::Identifier, K::Identifier, K::EndOfScript}},
      {"x<!--y",
       {K::Identifier, K::Less, K::Bang, K::MinusMinus, K::Identifier, K::EndOfScript},
       false},
      {"a / b / c",
       {K::Identifier, K::Slash, K::Identifier, K::Slash, K::Identifier, K::EndOfScript}},
      {"(a) /b/g",
       {K::OpenParen, K::Identifier, K::CloseParen, K::Slash, K::Identifier, K::Slash,
        K::Identifier, K::EndOfScript}},
      {"x = /=a/g", {K::Identifier, K::Eq, K::RegExpLiteral, K::EndOfScript}},
      {"x /= 2", {K::Identifier, K::SlashEq, K::NumericLiteral, K::EndOfScript}},
      {"a[0] / 2",
       {K::Identifier, K::OpenBracket, K::NumericLiteral, K::CloseBracket, K::Slash,
        K::NumericLiteral, K::EndOfScript}},
      {"// line\n/* block */ x", {K::Identifier, K::EndOfScript}},
      {"`a${b}c`",
       {K::TemplateOpen, K::Identifier, K::CloseBrace, K::TemplateLiteral, K::EndOfScript}},
      {"`a${ {x} }c`",
       {K::TemplateOpen, K::OpenBrace, K::Identifier, K::CloseBrace, K::CloseBrace,
        K::TemplateLiteral, K::EndOfScript}},
      {"\xE2\x80\x8A\xC2\xA0x\xEF\xBB\xBF", {K::Identifier, K::EndOfScript}},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9D\x90\x80", {K::Identifier, K::Identifier, K::EndOfScript}},
  };
  for (const Row& row : rows) {
    // Compares the two encodings first; the kinds below are then checked once, on the UTF-8
    // result.
    Result r = ScanBoth(row.source, row.script ? TokenizerOptions{} : module);
    EXPECT_FALSE(r.failed) << row.source << ": " << r.message;
    EXPECT_EQ(Kinds(r), row.kinds) << row.source;
  }
}

// Offsets start at 0 and count bytes; lines and columns start at 1, and columns count UTF-16
// units. In the emoji row the x is at byte 7 = 1 + 4 + 1 + 1, but in column 6, as the emoji takes
// two columns. "\r\n" is one break, and U+2028 and U+2029 each end a line.
TEST(Tokenizer, PositionsLinesAndColumns) {
  // One literal is split before its "b", since a hex escape takes every hex digit that follows and
  // would swallow the letter.
  struct Row {
    const char* source;
    size_t index;                       // token
    uint32_t begin, end, line, column;  // UTF-8 offsets
  } rows[] = {
      {"  abc", 0, 2, 5, 1, 3},
      {"a\nb", 1, 2, 3, 2, 1},
      {"a\rb", 1, 2, 3, 2, 1},
      {"a\r\nb", 1, 3, 4, 2, 1},
      {"a\xE2\x80\xA8"
       "b",
       1, 4, 5, 2, 1},
      {"a\xE2\x80\xA9\n b", 1, 6, 7, 3, 2},
      {"\xF0\x9D\x90\x80 //\n\xF0\x9D\x90\x80", 1, 8, 12, 2, 1},
      {"'\xF0\x9F\x98\x80' x", 1, 7, 8, 1, 6},  // astral: two columns
      {"'\xC3\xA9' x", 1, 5, 6, 1, 5},
      {"/* a\n b */ c", 0, 11, 12, 2, 7},
      {"`a\r\nb` c", 1, 7, 8, 2, 4},
      {"x ", 1, 2, 2, 1, 3},
  };
  for (const Row& row : rows) {
    Result r = ScanBoth(row.source);
    ASSERT_FALSE(r.failed) << row.source << ": " << r.message;
    // Has to stop the test, since the next line indexes with row.index.
    ASSERT_LT(row.index, r.tokens.size()) << row.source;
    const Scanned& s = r.tokens[row.index];
    EXPECT_EQ(s.begin, row.begin) << row.source;
    EXPECT_EQ(s.end, row.end) << row.source;
    EXPECT_EQ(s.line, row.line) << row.source;
    EXPECT_EQ(s.column, row.column) << row.source;
  }
}

TEST(Tokenizer, StartingLineOffsetAndColumn) {
  TokenizerOptions options;
  options.lineNumber = 5;
  options.sourceStartOffset = 100;
  options.columnNumber = 10;
  Result r = ScanBoth("abc x\ny", options);
  ASSERT_EQ(r.tokens.size(), 4u);
  EXPECT_EQ(r.tokens[0].begin, 100u);
  EXPECT_EQ(r.tokens[0].line, 5u);
  EXPECT_EQ(r.tokens[0].column, 10u);
  EXPECT_EQ(r.tokens[1].begin, 104u);
  EXPECT_EQ(r.tokens[1].column, 14u);
  EXPECT_EQ(r.tokens[2].begin, 106u);
  EXPECT_EQ(r.tokens[2].line, 6u);
  EXPECT_EQ(r.tokens[2].column, 1u);
  EXPECT_EQ(r.tokens[3].begin, 107u);  // the end of the script

  // With no text at all, the end token still sits at the starting offset, with zero length.
  Result empty = ScanBoth("", options);
  EXPECT_EQ(empty.tokens[0].begin, 100u);
  EXPECT_EQ(empty.tokens[0].end, 100u);

  // The last line number cannot be left.
  options.lineNumber = 0xFFFFFFFF;
  Result overflow = ScanBoth("a\nb", options);
  EXPECT_TRUE(overflow.failed);
  EXPECT_EQ(overflow.message, "line number out of range");
  // This error carries no position, so the line stays 0.
  EXPECT_EQ(overflow.line, 0u);
}

// Columns stop at 0x3FFFFFFF. The x is 26 units in, and 0x3FFFFFF0 + 26 = 0x4000000A would pass
// the limit, so the cap is returned.
TEST(Tokenizer, ColumnsAreCappedOnLongLines) {
  CompilationContext cx;
  ParserAtomTable atoms(&cx);
  TokenizerOptions options;
  options.columnNumber = 0x3FFFFFF0;
  const char16_t units[] = u"                          x";
  Utf16Tokenizer t(&cx, &atoms, options, units, 27);
  EXPECT_EQ(t.columnOfOffset(0), 0x3FFFFFF0u);
  EXPECT_EQ(t.columnOfOffset(26), 0x3FFFFFFFu);
  EXPECT_TRUE(t.checkStartColumnOption());
  // The first value beyond the limit. Constructing the tokenizer does not report it;
  // checkStartColumnOption has to be called for that.
  options.columnNumber = 0x40000000;
  Utf16Tokenizer bad(&cx, &atoms, options, units, 27);
  EXPECT_FALSE(bad.checkStartColumnOption());
  EXPECT_STREQ(cx.Error()->message, "column number out of range");
}

TEST(Tokenizer, NamesAndTheirAtoms) {
  Result r = ScanBoth("\\u0069f ab\\u0063 #x \xC3\xA9 if \\u{1D400}");
  // Six names and keywords, plus EndOfScript.
  ASSERT_EQ(r.tokens.size(), 7u);
  EXPECT_EQ(r.tokens[0].kind, K::Identifier);  // an escaped keyword is a name
  EXPECT_TRUE(r.tokens[0].text == u"if");
  EXPECT_TRUE(r.tokens[1].text == u"abc");
  // The "#" is part of the atom, so #x and x have different atoms.
  EXPECT_TRUE(r.tokens[2].text == u"#x");
  EXPECT_TRUE(r.tokens[3].text == u"\u00E9");
  EXPECT_EQ(r.tokens[4].kind, K::KwIf);
  EXPECT_TRUE(r.tokens[5].text == u"\U0001D400");

  // One atom for one text, however it was spelled.
  CompilationContext cx;
  ParserAtomTable atoms(&cx);
  // The same three characters in Latin-1 and in UTF-8, where the first takes two bytes. All
  // spellings must intern to one reference, since atoms are compared by reference.
  const unsigned char latin1[] = {0xE9, 't', 'x'};
  const unsigned char utf8[] = {0xC3, 0xA9, 't', 'x'};
  ParserAtomRef a = atoms.InternLatin1(latin1, 3);
  EXPECT_TRUE(IsTableAtom(a));
  EXPECT_EQ(atoms.InternUtf8(utf8, 4), a);
  EXPECT_EQ(atoms.InternTwoByte(u"\u00E9tx", 3), a);
  EXPECT_NE(atoms.InternTwoByte(u"\u00E9t", 2), a);
  // Texts stay where they are while the table grows.
  const ParserAtom* first = atoms.Get(a);
  // Each name is new and has a unit above 0xFF, so none has a static form and each one makes the
  // table grow. The address taken before the loop must still be valid after it.
  for (int i = 0; i < 5000; ++i) {
    std::u16string name = u"n" + std::u16string(1, char16_t(0x100 + i));
    ASSERT_NE(atoms.InternTwoByte(name.data(), name.size()), kNullAtom);
  }
  EXPECT_EQ(atoms.Get(a), first);
  EXPECT_EQ(first->chars[0], u'\u00E9');
}

// Some texts have a reference worked out from the text itself. Well-known names start at
// 0x20000000, single units at 0x20010000, pairs at 0x20020000 and the three-digit numbers at
// 0x20030000. A pair is first * 64 + second, with digits as 0 to 9, a to z from 10, A to Z from
// 36, $ as 62 and _ as 63, so "ab" adds 10 * 64 + 11 = 651.
TEST(ParserAtoms, StaticAndWellKnownFormsNeedNoRecord) {
  CompilationContext cx;
  ParserAtomTable atoms(&cx);
  struct Row {
    const char* utf8;
    ParserAtomRef index;
  } rows[] = {
      {"", 0x20000074},
      {"a", 0x20010061},
      {"\xC3\xA9", 0x200100E9},
      {"ab", 0x20020000 + 10 * 64 + 11},
      {"$_", 0x20020000 + 62 * 64 + 63},
      {"Z9", 0x20020000 + 61 * 64 + 9},
      {"100", 0x20030064},
      {"255", 0x200300FF},
      {"abort", 0x20000000},
      {"constructor", 0x20000000 + js::cn::constructor},
  };
  for (const Row& row : rows) {
    size_t length = strlen(row.utf8);
    const auto* units = reinterpret_cast<const unsigned char*>(row.utf8);
    // Both encodings must arrive at the same computed reference, or one text would have two atoms.
    EXPECT_EQ(atoms.InternUtf8(units, length), row.index) << row.utf8;
    std::u16string wide = Widen(row.utf8);
    EXPECT_EQ(atoms.InternTwoByte(wide.data(), wide.size()), row.index) << row.utf8;
    EngineVector<char16_t, 32> text;
    // The way back: the text is rebuilt from the reference alone.
    ASSERT_TRUE(atoms.AppendText(row.index, &text)) << row.utf8;
    EXPECT_TRUE(std::u16string(text.Begin(), text.Length()) == wide) << row.utf8;
  }
  // Must come before the lookups below, which do add records.
  EXPECT_EQ(atoms.Count(), 0u);  // nothing was allocated
  // No static form: "256", "a-", a unit above 0xFF.
  EXPECT_TRUE(IsTableAtom(atoms.InternTwoByte(u"256", 3)));
  EXPECT_TRUE(IsTableAtom(atoms.InternTwoByte(u"a-", 2)));
  EXPECT_TRUE(IsTableAtom(atoms.InternTwoByte(u"\u0100", 1)));
  // One character hash for every form.
  EXPECT_EQ(atoms.AtomHash(atoms.InternTwoByte(u"abc", 3)), 0x1194BC8Eu);
  EXPECT_EQ(atoms.AtomHash(0x20000000), 0x19809F68u);
  EXPECT_EQ(atoms.AtomHash(0x20020000 + 10 * 64 + 11), 0xEDA9C97Cu);  // "ab"
  EXPECT_EQ(atoms.AtomHash(0x20010061), 0xF3051F19u);                 // "a"
}

TEST(Tokenizer, Errors) {
  struct Row {
    const char* source;
    const char* message;
    uint32_t line, column;
  } rows[] = {
      {"a @", "illegal character U+0040", 1, 3},
      {"\x01", "illegal character U+0001", 1, 1},
      {"x\n \\u0030", "invalid escape sequence", 2, 2},
      {"# x", "'#' not followed by identifier", 1, 2},
      {"#", "'#' not followed by identifier", 1, 2},
      {" #!x", "'#' not followed by identifier", 1, 3},
      {"/* never", "unterminated comment", 1, 9},
      {"x = /a\n/", "unterminated regular expression literal", 1, 7},
      {"x = /a\xE2\x80\xA8/", "unterminated regular expression literal", 1, 7},
      {"x = /a/gg", "invalid regular expression flag g", 1, 9},
      {"x = /a/uv", "invalid regular expression flag v", 1, 9},
      {"x = /a/q", "invalid regular expression flag q", 1, 8},
      {"\"abc", "\"\" literal not terminated before end of script", 1, 5},
      {"'a\nb'", "'' string literal contains an unescaped line break", 1, 3},
      {"'\\", "reached end of script in the middle of an escape sequence in a '' literal", 1, 3},
      {"'\\x4g'", "malformed hexadecimal character escape sequence", 1, 2},
      {"'\\u{}'", "malformed Unicode character escape sequence", 1, 2},
      {"'\\u12'", "malformed Unicode character escape sequence", 1, 2},
      {"'\\u{110000}'", "Unicode codepoint must not be greater than 0x10FFFF in escape sequence", 1,
       5},
      {"1__0", "number cannot contain multiple adjacent underscores", 1, 3},
      {"1_", "underscore can appear only between digits, not after the last digit in a number", 1,
       3},
      {"0_1", "numeric separators '_' are not allowed in numbers that start with '0'", 1, 2},
      {"0x", "missing hexadecimal digits after '0x'", 1, 3},
      {"0b2", "missing binary digits after '0b'", 1, 3},
      {"0o", "missing octal digits after '0o'", 1, 3},
      {"1e", "missing exponent", 1, 3},
      {"3in x", "identifier starts immediately after numeric literal", 1, 2},
      {"1.5n", "invalid BigInt syntax", 1, 5},
      {"017n", "invalid BigInt syntax", 1, 4},
      {"07_1", "numeric separators '_' are not allowed in numbers that start with '0'", 1, 3},
  };
  for (const Row& row : rows) {
    Result r = ScanBoth(row.source);
    EXPECT_TRUE(r.failed) << row.source;
    EXPECT_EQ(r.message, row.message) << row.source;
    EXPECT_EQ(r.line, row.line) << row.source;
    EXPECT_EQ(r.column, row.column) << row.source;
  }
}

TEST(Tokenizer, LoneSurrogateOutsideStrings) {
  // Valid UTF-8 cannot spell a lone surrogate, so the units are handed to Scan directly. The error
  // is the ordinary one for an illegal character, not one about encoding.
  const char16_t units[] = {u'a', u' ', char16_t(0xDC00)};
  Result r = Scan(units, 3);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.message, "illegal character U+DC00");
}

// The error numbers separate the cases: 336 for a bad first byte, 337 for too few bytes, 338 for a
// bad trailing byte, 339 for a decoded value that is not allowed. F4 90 80 80 has the right shape
// but decodes to 0x110000. The note lists bytes up to the one that settled the matter, so E2 28 A1
// is reported as E2 28. The column is that of the first byte.
TEST(Tokenizer, BadUtf8) {
  struct Row {
    std::string source;
    unsigned number;
    const char* message;
    const char* note;
    uint32_t column;
  } rows[] = {
      {"a \xFF", 336, "0xFF byte doesn't begin a valid UTF-8 code point",
       "the code units comprising this invalid code point were: 0xFF", 3},
      {"'\xC0\x80'", 339,
       "0x0 isn't a valid code point because it wasn't encoded in shortest "
       "possible form",
       "the code units comprising this invalid code point were: 0xC0 0x80", 2},
      {"x \xE2\x82", 337, "0xE2 byte in UTF-8 must be followed by 2 bytes, but 1 byte was present",
       "the code units comprising this invalid code point were: 0xE2 0x82", 3},
      {"\xF0", 337, "0xF0 byte in UTF-8 must be followed by 3 bytes, but 0 bytes were present",
       "the code units comprising this invalid code point were: 0xF0", 1},
      {"/* \xE2\x28\xA1 */", 338,
       "bad trailing UTF-8 byte 0x28 doesn't match the pattern 0b10xxxxxx",
       "the code units comprising this invalid code point were: 0xE2 0x28", 4},
      {"\"\xED\xA0\x80\"", 339, "0xD800 isn't a valid code point because it's a UTF-16 surrogate",
       "the code units comprising this invalid code point were: 0xED 0xA0 0x80", 2},
      {"\xF4\x90\x80\x80", 339,
       "0x110000 isn't a valid code point because the maximum code point is U+10FFFF",
       "the code units comprising this invalid code point were: 0xF4 0x90 0x80 0x80", 1},
  };
  for (const Row& row : rows) {
    // UTF-8 alone, as these bytes cannot be widened into a UTF-16 counterpart.
    Result r = Scan8(row.source);
    EXPECT_TRUE(r.failed) << row.source;
    EXPECT_EQ(r.errorNumber, row.number) << row.source;
    EXPECT_EQ(r.message, row.message) << row.source;
    ASSERT_EQ(r.notes.size(), 1u) << row.source;
    EXPECT_EQ(r.notes[0], row.note) << row.source;
    EXPECT_EQ(r.column, row.column) << row.source;
  }
}

TEST(Tokenizer, NumericLiterals) {
  // An independent reader supplies the expected doubles. It is not given separators, "0o", "0b" or
  // legacy octal, so the reading column spells those without them: "1000000" for 1_000_000, "15"
  // for 017.
  double_conversion::StringToDoubleConverter reference(
      double_conversion::StringToDoubleConverter::ALLOW_HEX, 0.0, 0.0, nullptr, nullptr);
  auto read = [&](const char* aText) {
    int processed;
    return reference.StringToDouble(aText, int(strlen(aText)), &processed);
  };
  // Several rows test rounding at 53 bits. 9007199254740993 is 2^53 + 1, halfway between two
  // doubles, and goes to the even one, 2^53; 0x20000000000003 is 2^53 + 3 and goes up to 2^53 + 4.
  // 1e400 overflows to infinity. A leading 0 means octal just while all digits fit, so 017 is 15
  // but 08 is 8 and 019.5 is decimal.
  struct Row {
    const char* source;
    const char* reading;  // the same value as the reference reads it
    uint32_t decimalPoint;
  } rows[] = {
      {"0", "0", 0},
      {"123", "123", 0},
      {"1_000_000", "1000000", 0},
      {"1.5", "1.5", 1},
      {".5", ".5", 1},
      {"5.", "5", 1},
      {"1e3", "1e3", 0},
      {"1.5e-3", "1.5e-3", 1},
      {"2E+2_0", "2e20", 0},
      {"0.1", "0.1", 1},
      {"9007199254740993", "9007199254740993", 0},
      {"1.7976931348623157e308", "1.7976931348623157e308", 1},
      {"1e400", "1e400", 0},
      {"4.9e-324", "4.9e-324", 1},
      {"0x1F", "0x1F", 0},
      {"0XfF_ff", "0xffff", 0},
      {"0x20000000000001", "0x20000000000001", 0},
      {"0x20000000000003", "0x20000000000003", 0},
      {"0xFFFFFFFFFFFFFFFFF", "0xFFFFFFFFFFFFFFFFF", 0},
      {"0o17", "15", 0},
      {"0b1010_1010", "170", 0},
      {"017", "15", 0},
      {"08", "8", 0},
      {"019.5", "19.5", 1},
  };
  for (const Row& row : rows) {
    Result r = ScanBoth(row.source);
    ASSERT_FALSE(r.failed) << row.source << ": " << r.message;
    ASSERT_EQ(r.tokens[0].kind, K::NumericLiteral) << row.source;
    double expected = read(row.reading);
    EXPECT_EQ(memcmp(&r.tokens[0].number, &expected, sizeof(double)), 0)
        << row.source << " gave " << r.tokens[0].number;
    // The number and EndOfScript: nothing of the source may be left over as a second token.
    EXPECT_EQ(r.tokens.size(), 2u) << row.source;
  }
  // Outside strict mode a legacy octal number scans and is merely recorded as deprecated; in
  // strict mode the same text is an error.
  EXPECT_EQ(ScanBoth("017").deprecated, DeprecatedSyntax::OctalLiteral);
  EXPECT_EQ(ScanBoth("17").deprecated, DeprecatedSyntax::None);
  Result strict = ScanBoth("017", {}, /* aStrict = */ true);
  EXPECT_TRUE(strict.failed);
  EXPECT_EQ(strict.message,
            "\"0\"-prefixed octal literals are deprecated; use the \"0o\" prefix instead");
  EXPECT_EQ(strict.column, 2u);

  // The stored digits keep the radix prefix but lose the separators and the final n, so "0x1_Fn"
  // becomes "0x1F".
  struct BigRow {
    const char* source;
    const char16_t* digits;
  } bigs[] = {{"123n", u"123"}, {"0x1_Fn", u"0x1F"}, {"0b1n", u"0b1"}, {"0n", u"0"}};
  for (const BigRow& row : bigs) {
    Result r = ScanBoth(row.source);
    ASSERT_FALSE(r.failed) << row.source << ": " << r.message;
    EXPECT_EQ(r.tokens[0].kind, K::BigIntLiteral) << row.source;
    EXPECT_TRUE(r.tokens[0].text == row.digits) << row.source;
  }
}

TEST(Tokenizer, StringLiterals) {
  // An octal escape stops before its value would pass 255: "\400" is \40, a space, followed by a
  // plain "0". "\0" alone is not deprecated, but "\08" is, and it gives a NUL and an "8". A
  // backslash before a line break adds nothing to the value, while a bare U+2028 is kept.
  struct Row {
    const char* source;
    const char16_t* value;
    DeprecatedSyntax deprecated;
  } rows[] = {
      {"'abc'", u"abc", DeprecatedSyntax::None},
      {"\"a\\\"b\"", u"a\"b", DeprecatedSyntax::None},
      {"'\\b\\f\\n\\r\\t\\v'", u"\b\f\n\r\t\v", DeprecatedSyntax::None},
      {"'\\x41\\u0042\\u{43}\\u{0001F600}'", u"ABC\U0001F600", DeprecatedSyntax::None},
      {"'a\\\nb\\\r\nc\\\rd'", u"abcd", DeprecatedSyntax::None},
      {"'a\xE2\x80\xA8"
       "b'",
       u"a\u2028b", DeprecatedSyntax::None},
      {"'\\0a'", u"\0a", DeprecatedSyntax::None},
      {"'\\101'", u"A", DeprecatedSyntax::OctalEscape},
      {"'\\400'",
       u"\x20"
       "0",
       DeprecatedSyntax::OctalEscape},
      {"'\\08'",
       u"\0"
       "8",
       DeprecatedSyntax::OctalEscape},
      {"'\\9'", u"9", DeprecatedSyntax::EightOrNineEscape},
      {"'\\q\\$'", u"q$", DeprecatedSyntax::None},
      {"'\xC3\xA9'", u"\u00E9", DeprecatedSyntax::None},
  };
  for (const Row& row : rows) {
    Result r = ScanBoth(row.source);
    ASSERT_FALSE(r.failed) << row.source << ": " << r.message;
    ASSERT_EQ(r.tokens[0].kind, K::StringLiteral);
    // length() stops at the first NUL, so the two values that begin with one need their length of
    // 2 given explicitly.
    std::u16string expected(row.value, row.source == std::string("'\\0a'") ? 2
                                       : row.source == std::string("'\\08'")
                                           ? 2
                                           : std::char_traits<char16_t>::length(row.value));
    EXPECT_TRUE(r.tokens[0].text == expected) << row.source;
    EXPECT_EQ(r.deprecated, row.deprecated) << row.source;
  }
  Result strictOctal = ScanBoth("'\\101'", {}, true);
  EXPECT_EQ(strictOctal.errorNumber, unsigned(JSMSG_DEPRECATED_OCTAL_ESCAPE));
  Result strictNine = ScanBoth("'\\9'", {}, true);
  EXPECT_EQ(strictNine.message,
            "the escapes \\8 and \\9 can't be used in untagged template literals or in strict "
            "mode code");
  Result lines = ScanBoth("'a\\\nb' x");
  EXPECT_EQ(lines.tokens[1].line, 2u);
}

TEST(Tokenizer, TemplateLiterals) {
  // The substitution splits the literal into TemplateOpen for "a" and TemplateLiteral for the
  // tail. The "\r\n" in the source becomes a single "\n" in the text.
  Result r = ScanBoth("`a${b}c\r\nd`");
  ASSERT_FALSE(r.failed) << r.message;
  ASSERT_EQ(Kinds(r), (std::vector<K>{K::TemplateOpen, K::Identifier, K::CloseBrace,
                                      K::TemplateLiteral, K::EndOfScript}));
  EXPECT_TRUE(r.tokens[0].text == u"a");
  EXPECT_EQ(r.tokens[3].begin, 5u);  // at the "}"
  EXPECT_TRUE(r.tokens[3].text == u"c\nd");

  // Bad escapes are only recorded; the first one counts.
  struct Row {
    const char* source;
    BadEscapeKind kind;
    uint32_t offset;
    const char* message;
  } rows[] = {
      {"`\\x4g`", BadEscapeKind::Hexadecimal, 1, "malformed hexadecimal character escape sequence"},
      {"`ab\\u{110000}\\x`", BadEscapeKind::CodePointOverflow, 6,
       "Unicode codepoint must not be greater than 0x10FFFF in escape sequence"},
      {"`\\u{}`", BadEscapeKind::Unicode, 1, "malformed Unicode character escape sequence"},
      {"`\\01`", BadEscapeKind::Octal, 1,
       "octal escape sequences can't be used in untagged template literals or in strict mode "
       "code"},
      {"`\\8`", BadEscapeKind::EightOrNine, 1, nullptr},
  };
  for (const Row& row : rows) {
    Result scanned = ScanBoth(row.source);
    EXPECT_FALSE(scanned.failed) << row.source << ": " << scanned.message;
    EXPECT_EQ(scanned.badEscape, row.kind) << row.source;
    EXPECT_EQ(scanned.badEscapeOffset, row.offset) << row.source;
    // Rows without a message check the recorded kind and offset alone.
    if (!row.message) continue;
    CompilationContext cx;
    ParserAtomTable atoms(&cx);
    // The tokenizer reads from this string, so it has to outlive t.
    std::string source = row.source;
    Utf8Tokenizer t(&cx, &atoms, {}, reinterpret_cast<const unsigned char*>(source.data()),
                    source.size());
    K kind;
    ASSERT_TRUE(t.nextToken(&kind));
    // Scanning succeeded, and the error appears when it is asked for. Clearing the record makes
    // the same call succeed, though the context keeps the error already reported.
    EXPECT_FALSE(t.reportTemplateEscapeFault());
    EXPECT_STREQ(cx.Error()->message, row.message);
    t.clearBadEscape();
    EXPECT_TRUE(t.reportTemplateEscapeFault());
  }
}

// A "/" inside a class does not end the pattern, and the pattern keeps its backslashes as written.
// Each flag is one bit: g is 0x02, v is 0x80, and the seven others together make 0x7F.
TEST(Tokenizer, RegularExpressions) {
  struct Row {
    const char* source;
    const char16_t* pattern;
    uint8_t flags;
  } rows[] = {
      {"/=a/g", u"=a", 0x02},
      {"/[/]/", u"[/]", 0},
      {"/a\\/b/dgimsuy", u"a\\/b", 0x7F},
      {"/\xC3\xA9/v", u"\u00E9", 0x80},
  };
  for (const Row& row : rows) {
    Result r = ScanBoth(row.source);
    ASSERT_FALSE(r.failed) << row.source << ": " << r.message;
    EXPECT_EQ(r.tokens[0].kind, K::RegExpLiteral);
    EXPECT_TRUE(r.tokens[0].text == row.pattern) << row.source;
    EXPECT_EQ(r.tokens[0].flags, row.flags) << row.source;
  }
  // Flags end at the first character that cannot continue a name, so ".x" is scanned as a member
  // access. The flags i and g give 0x01 | 0x02 = 0x03.
  Result dotted = ScanBoth("/a/ig.x");
  EXPECT_EQ(Kinds(dotted),
            (std::vector<K>{K::RegExpLiteral, K::Period, K::Identifier, K::EndOfScript}));
  EXPECT_EQ(dotted.tokens[0].flags, 0x03);
}

TEST(Tokenizer, CommentDirectives) {
  // A directive with an empty value does not replace the URL found before it.
  Result r = ScanBoth("//# sourceURL=a.js\n//# sourceURL=\nx");
  EXPECT_TRUE(r.sourceURL == u"a.js");
  EXPECT_TRUE(r.warnings.empty());
  // The older "@" form works, in block comments too, but adds one warning.
  Result old = ScanBoth("/*@ sourceURL=b.js */ x");
  EXPECT_TRUE(old.sourceURL == u"b.js");
  ASSERT_EQ(old.warnings.size(), 1u);
  EXPECT_EQ(old.warnings[0],
            "Using //@ to indicate sourceURL pragmas is deprecated. Use //# instead");
}

// The excerpt reaches 60 units to each side of the reported position. Here the left edge, 500001 -
// 60, falls on the second byte of a two-byte character, so the excerpt begins one byte later and
// the "@" ends up at index 59 instead of 60.
TEST(Tokenizer, ExcerptsAreCutAroundTheColumn) {
  std::string line(1 << 20, 'a');
  line[500000] = ' ';
  line[500001] = '@';
  // A two-byte character right at the left edge of the window must not be split.
  line[500001 - 60 - 1] = '\xC3';
  line[500001 - 60] = '\xA9';
  // UTF-8 alone, since the character at the edge is a single unit in UTF-16 and could not be cut.
  Result r = Scan8(line);
  ASSERT_TRUE(r.failed);
  EXPECT_EQ(r.message, "illegal character U+0040");
  ASSERT_FALSE(r.excerpt.empty());
  EXPECT_LE(r.excerpt.size(), 130u);
  EXPECT_EQ(r.excerpt[r.excerptOffset], u'@');
  EXPECT_EQ(r.excerptOffset, 59u);  // the cut character is left out, not split
  EXPECT_EQ(r.excerpt[0], u'a');
  EXPECT_EQ(r.excerpt.find(u'\uFFFD'), std::u16string::npos);
  EXPECT_EQ(r.column, 500001u);  // the two-byte character counts once
}

// Both "\r\n" and a lone "\r" become "\n", while U+2028 is copied unchanged. The length leaves out
// the closing NUL of the array.
TEST(Tokenizer, Utf8CopyNormalizesBreaks) {
  const char text[] = "a\r\nb\rc\n\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8";
  EngineVector<char16_t, 32> out;
  ASSERT_TRUE(AppendSourceNormalizingBreaks(&out, reinterpret_cast<const unsigned char*>(text),
                                            sizeof text - 1));
  EXPECT_TRUE(std::u16string(out.Begin(), out.Length()) == u"a\nb\nc\n\u00E9\U0001F600\u2028");
}

// Passes a first byte that needs two more, with a length of 1. It is a function of its own because
// the comma in the template arguments would split the arguments of the EXPECT_DEATH macro.
void CopyCutSequence() {
  EngineVector<char16_t, 32> cut;
  (void)AppendSourceNormalizingBreaks(&cut, reinterpret_cast<const unsigned char*>("\xE2"), 1);
}

// The copy does not report malformed UTF-8 to its caller but ends the process, so callers must
// pass text already known to decode.
TEST(TokenizerDeathTest, CopyingUndecodableUtf8Stops) {
  EXPECT_DEATH(CopyCutSequence(), "HLV_RELEASE_ASSERT\\(isSome\\(\\)\\)");
}

TEST(Tokenizer, LookaheadAndMarksRescanTheSameTokens) {
  // No "/" here: the two modes must agree on every token.
  const char* source = "a = b ?. c; f(`x${1}y`)\n(z) <!-- q\n?? 0x1_0 'str'";
  for (ScanMode mode : {ScanMode::OperatorSlash, ScanMode::RegExpSlash}) {
    CompilationContext cx;
    ParserAtomTable atoms(&cx);
    std::string text = source;
    Utf8Tokenizer t(&cx, &atoms, {}, reinterpret_cast<const unsigned char*>(text.data()),
                    text.size());
    K kind, peeked;
    ASSERT_TRUE(t.nextToken(&kind, mode));
    // Taken after "a", so the six tokens scanned next run from "=" to "f".
    TokenizerMark mark = t.mark();
    std::vector<std::pair<K, uint32_t>> first;
    for (int i = 0; i < 6; ++i) {
      // Peeking must not consume: the nextToken that follows has to return the very token that was
      // seen.
      ASSERT_TRUE(t.peekNextToken(&peeked, mode));
      ASSERT_TRUE(t.nextToken(&kind, mode));
      EXPECT_EQ(peeked, kind);
      first.push_back({kind, t.currentToken().span.begin});
    }
    t.restoreMark(mark);
    for (int i = 0; i < 6; ++i) {
      bool matched;
      // A match consumes the token. The second call in the loop asks for a kind that cannot match
      // and must leave the position alone, or the next round would start one token late.
      ASSERT_TRUE(t.nextTokenIs(&matched, first[i].first, mode));
      EXPECT_TRUE(matched);
      EXPECT_EQ(t.currentToken().span.begin, first[i].second);
      ASSERT_TRUE(t.nextTokenIs(&matched, K::KwInPrivate, mode));  // never scanned
      EXPECT_FALSE(matched);
    }
    // Two tokens pushed back come again unchanged.
    ASSERT_TRUE(t.nextToken(&kind, mode));
    // This is the "(" after f, at offset 13. The template start is scanned after it, then both are
    // pushed back, so the next call has to return the "(" again.
    uint32_t begin = t.currentToken().span.begin;
    ASSERT_TRUE(t.nextToken(&kind, mode));
    t.ungetToken();
    t.ungetToken();
    ASSERT_TRUE(t.nextToken(&kind, mode));
    EXPECT_EQ(t.currentToken().span.begin, begin);
    EXPECT_FALSE(cx.HadErrors());
  }
}

TEST(Tokenizer, SkipToOffsetRecordsLines) {
  CompilationContext cx;
  ParserAtomTable atoms(&cx);
  std::string text =
      "a\nb\r\nc\xE2\x80\xA8"
      "d e";
  Utf8Tokenizer t(&cx, &atoms, {}, reinterpret_cast<const unsigned char*>(text.data()),
                  text.size());
  K kind;
  ASSERT_TRUE(t.nextToken(&kind));
  ASSERT_TRUE(t.skipToOffset(10));
  EXPECT_EQ(t.currentToken().span.begin, 10u);
  EXPECT_EQ(t.currentLine(), 4u);
  ASSERT_TRUE(t.nextToken(&kind));
  EXPECT_EQ(t.currentToken().span.begin, 11u);
  EXPECT_EQ(t.lineOfOffset(11), 4u);
  EXPECT_EQ(t.offsetIsOnLine(0, 1), Utf8Tokenizer::OnLine::Yes);
  EXPECT_EQ(t.offsetIsOnLine(11, 4), Utf8Tokenizer::OnLine::Undetermined);
}

}  // namespace
}  // namespace js::frontend
