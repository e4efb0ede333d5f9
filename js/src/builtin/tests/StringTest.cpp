// The String kernels called directly on Latin-1, two-byte and rope forms of the same text, and
// the String methods and global string functions run as scripts.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "js/src/builtin/String.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/tests/EngineFixture.h"

extern "C" {
bool js_call_js_normalize_utf16(JSContext*, int32_t, JSString*, void*);
// Declared here by hand with C linkage, so both signatures must stay in step with the definitions
// they link to; C linkage carries no parameter types that would expose a mismatch.
JSString* js_new_ucstring_copy_n(JSContext*, const char16_t*, size_t);
JSString* js_new_ucstring_copy_n_dont_deflate(JSContext*, const char16_t*, size_t);
}

namespace js {
namespace {

// Converts char by char, so the text must be ASCII: where char is signed, a byte such as 0xE9
// would sign-extend to 0xFFE9. Tests that need units above 0x7F use u"" literals instead.
std::u16string Widen(const std::string& aText) { return std::u16string(aText.begin(), aText.end()); }

// Reads a rope by recursing into its children, left before right, and calls CharAt on leaves only.
// The rope itself is not flattened, so a test can compare text first and still check IsRope()
// afterwards.
std::u16string Units(const JSString* aString) {
  JSString* s = const_cast<JSString*>(aString);
  std::u16string out;
  if (s->IsRope()) {
    out = Units(s->LeftChild()) + Units(s->RightChild());
  } else {
    for (uint32_t i = 0; i < s->Length(); ++i) out.push_back(s->CharAt(i));
  }
  return out;
}

// The helpers build one text in a chosen representation, so a test decides which form a kernel
// receives, while Eval takes the script route to the same functions. Expected values are computed
// or written out separately, and kernel results are read back through Units.
class StringTest : public EngineFixture {
 protected:
  // Each byte becomes one Latin-1 unit, so "\xe9" here means U+00E9 and not part of a UTF-8
  // sequence.
  JSString* Latin1(const std::string& aText) {
    return NewStringCopyLatin1(cx(), reinterpret_cast<const Latin1Char*>(aText.data()),
                               aText.size());
  }
  // Always two-byte, also when every unit would fit Latin-1.
  JSString* TwoByte(const std::u16string& aText) {
    return NewStringCopyNDontDeflate<AllowGC::Yes>(cx(), aText.data(), aText.size());
  }
  // A rope of the text split in thirds, left Latin-1 when the text allows it.
  JSString* Rope(const std::u16string& aText, bool aLatin1) {
    // Cut points for the three leaves: 86 units give a = 28 and b = 57, so leaves of 28, 29 and 29
    // units. Below three units the first leaf would be empty, as with 2 units, where a = 0 and b =
    // 1.
    size_t a = aText.size() / 3, b = 2 * aText.size() / 3;
    auto piece = [&](size_t aFrom, size_t aTo) -> JSString* {
      std::u16string part = aText.substr(aFrom, aTo - aFrom);
      // Narrowing to char drops the high byte, so aLatin1 may be true only if every unit fits in
      // one byte.
      if (aLatin1) return Latin1(std::string(part.begin(), part.end()));
      return TwoByte(part);
    };
    // The caller supplies the rope's length, and it must equal the sum of both children: the first
    // two pieces together cover 0 to b, hence b. The result is left-leaning, a rope node over a
    // leaf, so searches have to descend more than one level.
    JSString* left = NewRope(cx(), piece(0, a), piece(a, b), b, InitialHeap::Default);
    return NewRope(cx(), left, piece(b, aText.size()), aText.size(), InitialHeap::Default);
  }
  // The forms a Latin-1-able text takes: Latin-1, two-byte, and a rope of Latin-1 leaves.
  std::vector<JSString*> Forms(const std::string& aText) {
    std::vector<JSString*> forms = {Latin1(aText), TwoByte(Widen(aText))};
    // Texts under three units yield two forms only, since Rope could not give each leaf a unit.
    if (aText.size() >= 3) forms.push_back(Rope(Widen(aText), true));
    return forms;
  }
  // A script expression's value as text (ToString), or the report it threw.
  std::string Eval(const std::string& aExpr) {
    // The expression becomes the argument list of String(...), so one with a top-level comma needs
    // its own parentheses or only its first operand is kept. The var makes __r a property of the
    // global, which is where the lookup below finds it; each call overwrites the previous value.
    std::string report = Run(("var __r = String(" + aExpr + ");").c_str());
    // Returns before __r is read, because after a throw it would still hold an earlier result or
    // undefined.
    if (!report.empty()) return "threw " + report;
    JS::Value v;
    EXPECT_TRUE(GetPropertyOfObject(cx(), global(), PropertyKey::NonIntAtom(Atom("__r")), &v));
    JSString* s = v.ToString();
    std::string out;
    for (char16_t c : Units(s)) {
      if (c < 128) {
        out.push_back(char(c));
      } else {
        // Room for the backslash, the u, four hex digits and the terminator, 7 bytes in all; a
        // 16-bit unit never needs more than four digits.
        char buffer[8];
        snprintf(buffer, sizeof buffer, "\\u%04X", unsigned(c));
        out += buffer;
      }
    }
    return out;
  }
};

// Reference result for the search tests. The bound is written as a sum so that a pattern longer
// than the text ends the loop at once, where subtracting the sizes would wrap around. An empty
// pattern matches at aStart as long as that is within the text.
int32_t NaiveIndexOf(const std::u16string& aText, const std::u16string& aPattern, size_t aStart) {
  for (size_t i = aStart; i + aPattern.size() <= aText.size(); ++i) {
    if (aText.compare(i, aPattern.size(), aPattern) == 0) return int32_t(i);
  }
  return -1;
}

// ---- Search ----

TEST_F(StringTest, MatchAgreesWithNaiveSearchOnEveryForm) {
  // Short texts (pair scan) and texts of 511 and 512 units (the skip table from 512) with
  // patterns around the skip table's limits.
  std::string filler511(500, 'a');
  // Adds 11 units to the 500, giving 511, with the pattern's only match at 500, the very end of
  // the text.
  filler511 += "abcdefghijk";
  // One unit in front brings the text to 512 and moves that match to 501. The row with 130 a's and
  // a b is found at 372: the run of a's covers 1 to 501, the b sits at 502, and 502 - 130 = 372.
  std::string filler512 = "b" + filler511;
  struct Row {
    std::string text, pattern;
  } rows[] = {
      {"hello world", "o"},      {"hello world", "wor"},  {"hello world", "xyz"},
      {"aaaaab", "aab"},         {"abc", ""},             {"ab", "abc"},
      {filler511, "abcdefghijk"}, {filler512, "abcdefghijk"}, {filler512, "aaaaaaaaaaab"},
      {filler512, "abcdefghijq"}, {filler512, std::string(130, 'a') + "b"},
  };
  for (const Row& row : rows) {
    int32_t expected = NaiveIndexOf(Widen(row.text), Widen(row.pattern), 0);
    for (JSString* text : Forms(row.text)) {
      // Crossing both pattern widths with every text form covers mixed-width comparisons as well
      // as equal-width ones.
      for (JSString* pattern : {Latin1(row.pattern), TwoByte(Widen(row.pattern))}) {
        int32_t found;
        ASSERT_TRUE(MatchInRope(cx(), text, pattern, &found));
        EXPECT_EQ(found, expected) << row.text.size() << " " << row.pattern;
        // Flattened only after MatchInRope, so that for the first pattern the rope form reaches
        // that call as it was built. StringMatch then gets a flat text.
        JSString* flat = FlattenString(cx(), text);
        // Samples start offsets instead of trying each one: 512 units give 0, 97, 194, 291, 388
        // and 485. The bound keeps start within the text, so the subtraction below cannot wrap.
        for (size_t start = 0; start <= row.text.size(); start += 97) {
          // StringMatch is called only where the pattern fits in the rest of the text, so "ab"
          // with "abc" is checked through MatchInRope alone.
          if (row.pattern.size() > row.text.size() - start) continue;
          EXPECT_EQ(StringMatch(flat, pattern, uint32_t(start)),
                    NaiveIndexOf(Widen(row.text), Widen(row.pattern), start));
        }
      }
    }
  }
}

TEST_F(StringTest, WideUnitsInTextAndPattern) {
  // Both replacements below swap in as many units as they remove, 3 and 12, so the length stays
  // 600. Rope cuts it at 200 and 400, which puts the first insertion inside the second leaf and
  // the other inside the third.
  std::u16string text(600, u'a');
  text.replace(300, 3, u"\u263Axy");
  text.replace(550, 12, u"q\u263Aq\u263Aqqqqqqqq");
  // Covers a wide unit at the front of the pattern, repeated inside it and at its end, and finally
  // U+263B, which the text lacks and which must give -1.
  for (const std::u16string& pattern :
       {std::u16string(u"\u263Axy"), std::u16string(u"q\u263Aq\u263Aqqqqqqqq"),
        std::u16string(u"aaaaaaaaaaa\u263A"), std::u16string(u"\u263B")}) {
    int32_t expected = NaiveIndexOf(text, pattern, 0);
    EXPECT_EQ(StringMatch(TwoByte(text), TwoByte(pattern), 0), expected);
    int32_t inRope;
    ASSERT_TRUE(MatchInRope(cx(), Rope(text, false), TwoByte(pattern), &inRope));
    EXPECT_EQ(inRope, expected);
  }
  // A pattern whose first or second unit cannot occur in Latin-1 text.
  EXPECT_EQ(StringMatch(Latin1("ab\xe9x"), TwoByte(u"\u263Ab"), 0), -1);
  // The pattern is stored as two-byte, yet all its units fit Latin-1, so it must still match the
  // Latin-1 text, here from index 1.
  EXPECT_EQ(StringMatch(Latin1("ab\xe9x"), TwoByte(u"b\xe9x"), 0), 1);
}

TEST_F(StringTest, RopeSearchInPlaceOrFlattened) {
  // 31 units in two leaves: budget 1, flattened; 32 units: searched in place.
  JSString* short2 = NewRope(cx(), Latin1(std::string(15, 'a')), Latin1(std::string(16, 'b')),
                             31, InitialHeap::Default);
  JSString* long2 = NewRope(cx(), Latin1(std::string(16, 'a')), Latin1(std::string(16, 'b')),
                            32, InitialHeap::Default);
  int32_t found;
  ASSERT_TRUE(MatchInRope(cx(), long2, Latin1("ab"), &found));
  // The match starts on the last unit of the left leaf and ends on the first of the right one, so
  // the in-place search has to compare across the seam.
  EXPECT_EQ(found, 15);
  EXPECT_TRUE(long2->IsRope());
  ASSERT_TRUE(MatchInRope(cx(), short2, Latin1("ab"), &found));
  EXPECT_EQ(found, 14);
  // Flattening happens to the string passed in, not to a copy: the same pointer stops being a
  // rope.
  EXPECT_FALSE(short2->IsRope());
  // A match across three leaves, one of them empty.
  JSString* left = NewRope(cx(), Latin1(std::string(30, 'x') + "ab"), cx()->runtime()->emptyString,
                           32, InitialHeap::Default);
  // The match takes "ab" from the end of one leaf, nothing from the empty one and "cd" from the
  // last. It starts at 30, behind the x's, and the rope must survive the search.
  JSString* rope = NewRope(cx(), left, Latin1("cd" + std::string(30, 'y')), 64,
                           InitialHeap::Default);
  ASSERT_TRUE(MatchInRope(cx(), rope, Latin1("abcd"), &found));
  EXPECT_EQ(found, 30);
  EXPECT_TRUE(rope->IsRope());
}

TEST_F(StringTest, LastIndexOfAgreesWithNaiveSearch) {
  std::string text = "abcabcabxabc";
  for (const std::string pattern : {"abc", "b", "x", "zz"}) {
    for (JSString* t : Forms(text)) {
      JSString* flat = FlattenString(cx(), t);
      // Stops at the last position where the pattern still fits; for "abc" in 12 units that is 9.
      // The kernel is not asked about later starts.
      for (uint32_t start = 0; start + pattern.size() <= text.size(); ++start) {
        // The expected value is the last match beginning at or before start. With "x", which sits
        // at 8, start 5 gives -1 and start 11 gives 8.
        int32_t expected = -1;
        // A signed index lets the loop end after testing 0; an unsigned one would wrap and never
        // fall below zero.
        for (int32_t i = int32_t(start); i >= 0; --i) {
          if (text.compare(size_t(i), pattern.size(), pattern) == 0) {
            expected = i;
            break;
          }
        }
        EXPECT_EQ(LastIndexOfInLinearString(flat, TwoByte(Widen(pattern)), start), expected);
      }
    }
  }
}

// ---- Substrings ----

TEST_F(StringTest, SubstringsOfRopes) {
  JSString* left = Latin1("0123456789");
  JSString* right = Latin1("abcdefghijklmnopqrstuvwxyzABCD");
  JSString* rope = NewRope(cx(), left, right, 40, InitialHeap::Default);
  // The full range must return the same pointer, not an equal copy, and must leave the rope alone.
  EXPECT_EQ(SubstringKernel(cx(), rope, 0, 40), rope);
  EXPECT_EQ(Units(SubstringKernel(cx(), rope, 2, 3)), u"234");
  // Index 12 lies past the 10 units of the left child, so the range maps to offset 2 of the right
  // child, the letter c.
  JSString* inRight = SubstringKernel(cx(), rope, 12, 8);
  EXPECT_EQ(Units(inRight), u"cdefghij");
  // Crosses the seam with 2 units from the left and 14 from the right. These 16 Latin-1 units fit
  // an inline string, so they are copied without flattening the rope.
  JSString* seam = SubstringKernel(cx(), rope, 8, 16);
  EXPECT_EQ(Units(seam), u"89abcdefghijklmn");
  EXPECT_TRUE(seam->IsInline());
  // Holds for all the calls above, so they must stay ahead of the 30-unit one below, which
  // flattens this same rope.
  EXPECT_TRUE(rope->IsRope());
  EXPECT_EQ(Units(SubstringKernel(cx(), rope, 5, 30)), u"56789abcdefghijklmnopqrstuvwxy");
  EXPECT_FALSE(rope->IsRope());
  // Two-byte children: 12 units across the seam are copied, 13 flatten.
  JSString* wide = NewRope(cx(), TwoByte(u"\u263A123456789"), TwoByte(u"\u263Aabcdefghijklmnop"),
                           27, InitialHeap::Default);
  // Six units from each child: 456789 from the left, then the wide unit and abcde from the right.
  // One unit more, in the next call, goes the other way, so the pair pins the limit for two-byte
  // text.
  EXPECT_EQ(Units(SubstringKernel(cx(), wide, 4, 12)), u"456789\u263Aabcde");
  EXPECT_TRUE(wide->IsRope());
  EXPECT_EQ(Units(SubstringKernel(cx(), wide, 4, 13)), u"456789\u263Aabcdef");
  EXPECT_FALSE(wide->IsRope());
  // Three-digit static strings.
  JSString* digits = Latin1("x200y256z099");
  EXPECT_TRUE(SubstringKernel(cx(), digits, 1, 3)->IsAtom());
  // "256" is one past the three-digit numbers that have static strings, so an ordinary string is
  // expected, while "200" above yields an atom.
  EXPECT_FALSE(SubstringKernel(cx(), digits, 5, 3)->IsAtom());
}

// ---- Replacement ----

TEST_F(StringTest, ReplacementKernelsOnEveryForm) {
  // The three result columns differ by rule. An empty pattern matches around every unit for "all",
  // but the split-and-join form only puts text between units. Matches don't overlap, so "aaa" with
  // "aa" leaves one a. The first two kernels expand $ patterns: for "abc" and "b" they give a, b,
  // c and a single $, while $1 stays as written because a string pattern has no captures. The
  // split-and-join form inserts the replacement literally.
  struct Row {
    std::string text, pattern, replacement, first, all, splitJoin;
  } rows[] = {
      {"abc", "", "X", "Xabc", "XaXbXcX", "aXbXc"},
      {"aaa", "aa", "b", "ba", "ba", "ba"},
      {"abc", "b", "[$`|$&|$'|$$|$1]", "a[a|b|c|$|$1]c", "a[a|b|c|$|$1]c", "a[$`|$&|$'|$$|$1]c"},
      {"abcb", "b", "$", "a$cb", "a$c$", "a$c$"},
      {"abc", "z", "X", "abc", "abc", "abc"},
  };
  for (const Row& row : rows) {
    for (JSString* text : Forms(row.text)) {
      for (JSString* repl : {Latin1(row.replacement), TwoByte(Widen(row.replacement))}) {
        JSString* pattern = Latin1(row.pattern);
        EXPECT_EQ(Units(ReplaceFirstOccurrence(cx(), text, pattern, repl)), Widen(row.first));
        EXPECT_EQ(Units(ReplaceAllOccurrences(cx(), text, pattern, repl)), Widen(row.all));
        EXPECT_EQ(Units(ReplaceAllAsSplitJoin(cx(), text, pattern, repl)), Widen(row.splitJoin));
      }
    }
  }
  JSString* empty = cx()->runtime()->emptyString;
  // An empty text still has one match for an empty pattern, at 0, so the replacement appears once.
  // Splitting it gives no pieces, so the next call has nothing to join and must return the empty
  // string itself.
  EXPECT_EQ(Units(ReplaceAllOccurrences(cx(), empty, empty, Latin1("X"))), u"X");
  EXPECT_EQ(ReplaceAllAsSplitJoin(cx(), empty, empty, Latin1("X")), empty);
}

TEST_F(StringTest, ReplaceInRopeKeepsItsLeaves) {
  // 86 units in three leaves: searched in place, and the result reuses the leaves.
  JSString* rope = Rope(Widen(std::string(40, 'a') + "needle" + std::string(40, 'b')), true);
  // The match covers 43 to 45, inside the middle leaf, which spans 28 to 56. That leaf has to be
  // divided around the match, with text kept on both sides.
  JSString* result = ReplaceFirstOccurrence(cx(), rope, Latin1("dle"), Latin1("DLE"));
  EXPECT_TRUE(rope->IsRope());
  EXPECT_EQ(Units(result), Widen(std::string(40, 'a') + "neeDLE" + std::string(40, 'b')));
  // With "$" the rope is read as one flat text.
  EXPECT_EQ(Units(ReplaceFirstOccurrence(cx(), Rope(u"xxneedleyy", true), Latin1("needle"),
                                         Latin1("<$&>"))),
            u"xx<needle>yy");
}

// ---- Split ----

TEST_F(StringTest, SplitKernel) {
  // The limit caps the number of pieces, and 0x7FFFFFFF is far above what these texts can produce.
  // Adjacent separators and a trailing one give empty pieces. An empty text gives one empty piece
  // with a non-empty separator, but no pieces at all with an empty one.
  struct Row {
    std::string text, separator;
    uint32_t limit;
    std::vector<std::string> pieces;
  } rows[] = {
      {"abc", "", 0x7FFFFFFF, {"a", "b", "c"}},
      {"abc", "", 2, {"a", "b"}},
      {"a,b,", ",", 0x7FFFFFFF, {"a", "b", ""}},
      {"a,b,", ",", 2, {"a", "b"}},
      {"a--b----c", "--", 0x7FFFFFFF, {"a", "b", "", "c"}},
      {"abc", "x", 0x7FFFFFFF, {"abc"}},
      {"", "x", 0x7FFFFFFF, {""}},
      {"", "", 0x7FFFFFFF, {}},
  };
  for (const Row& row : rows) {
    for (JSString* text : Forms(row.text)) {
      JSObject* array = SplitStringBySeparator(cx(), text, Latin1(row.separator), row.limit);
      // Fatal, since the array is dereferenced next; the length check below is fatal too, so the
      // loop reads only elements that exist.
      ASSERT_NE(array, nullptr);
      NativeObject* native = array->asNative();
      ASSERT_EQ(ArrayLength(native), row.pieces.size()) << row.text << " " << row.separator;
      for (size_t i = 0; i < row.pieces.size(); ++i) {
        JS::Value v;
        ASSERT_TRUE(GetPropertyOfObject(cx(), array, PropertyKey::Int(uint32_t(i)), &v));
        EXPECT_EQ(Units(v.ToString()), Widen(row.pieces[i]));
      }
    }
  }
  // One-unit pieces of a two-byte string: static strings below 256 only.
  JSObject* units = SplitStringBySeparator(cx(), TwoByte(u"a\u263A"), Latin1(""), 0x7FFFFFFF);
  JS::Value a, smile;
  ASSERT_TRUE(GetPropertyOfObject(cx(), units, PropertyKey::Int(0), &a));
  ASSERT_TRUE(GetPropertyOfObject(cx(), units, PropertyKey::Int(1), &smile));
  // The unit a comes from the shared static strings and so is an atom. U+263A lies above that
  // range, so only its text is checked.
  EXPECT_TRUE(a.ToString()->IsAtom());
  EXPECT_EQ(Units(smile.ToString()), u"\u263A");
}

// ---- Case mapping and normalization ----

TEST_F(StringTest, CaseMapping) {
  struct Row {
    std::u16string text, upper, lower;
  } rows[] = {
      {u"\u00DF", u"SS", u"\u00DF"},
      {u"\u00FF", u"\u0178", u"\u00FF"},
      {u"\u00B5", u"\u039C", u"\u00B5"},
      {u"\u0130", u"\u0130", u"i\u0307"},
      {u"\uFB03", u"FFI", u"\uFB03"},
      {u"\U00010400", u"\U00010400", u"\U00010428"},
      {u"\u03A3", u"\u03A3", u"\u03C3"},
      {u"A\u03A3", u"A\u03A3", u"a\u03C2"},
      {u"A\u03A3B", u"A\u03A3B", u"a\u03C3b"},
      {u"A\u03A3'B", u"A\u03A3'B", u"a\u03C3'b"},
      {std::u16string{char16_t(0xD800), u'x'}, std::u16string{char16_t(0xD800), u'X'},
       std::u16string{char16_t(0xD800), u'x'}},
  };
  for (const Row& row : rows) {
    JSString* s = TwoByte(row.text);
    EXPECT_EQ(Units(StringToUpperCase(cx(), s)), row.upper);
    EXPECT_EQ(Units(StringToLowerCase(cx(), s)), row.lower);
  }
  JSString* upper = StringToUpperCase(cx(), Latin1("\xff"));
  // The capital of U+00FF is U+0178, so a Latin-1 input needs a two-byte result.
  EXPECT_TRUE(upper->HasTwoByteChars());
  // The literal is split because a hex escape takes every hex digit that follows, and "\xdfe"
  // would swallow the e. The result grows from 6 units to 7 but still fits Latin-1.
  JSString* sharp = StringToUpperCase(cx(), Latin1("stra\xdf" "e"));
  EXPECT_EQ(Units(sharp), u"STRASSE");
  EXPECT_TRUE(sharp->HasLatin1Chars());
  // Unchanged strings come back as themselves.
  for (JSString* s : {Latin1("ABC 123"), TwoByte(u"ABC \u263A")}) {
    // Compares pointers, so a new string with equal text would fail.
    EXPECT_EQ(StringToUpperCase(cx(), s), s);
  }
  for (JSString* s : {Latin1("abc \xe9"), TwoByte(u"abc \u263A")}) {
    EXPECT_EQ(StringToLowerCase(cx(), s), s);
  }
}

TEST_F(StringTest, NormalizationThroughTheExportedFunctions) {
  JSString* composed = TwoByte(u"\u00E9");
  JSString* nfd = NormalizeStringForm(cx(), NormalizationForm::NFD, composed);
  EXPECT_EQ(Units(nfd), u"e\u0301");
  // U+0301 doesn't fit Latin-1, so the decomposed form has to be two-byte; composing it again
  // below gives a single unit that does fit, and the result is expected to be narrowed.
  EXPECT_TRUE(nfd->HasTwoByteChars());
  JSString* nfc = NormalizeStringForm(cx(), NormalizationForm::NFC, nfd);
  EXPECT_EQ(Units(nfc), u"\u00E9");
  EXPECT_TRUE(nfc->HasLatin1Chars());
  for (NormalizationForm form : {NormalizationForm::NFC, NormalizationForm::NFD,
                                 NormalizationForm::NFKC, NormalizationForm::NFKD}) {
    JSString* plain = TwoByte(u"plain \u263A");
    // Text already in the requested form must come back as the same pointer, for each of the four
    // forms.
    EXPECT_EQ(NormalizeStringForm(cx(), form, plain), plain);
  }
  // This function narrows units that fit Latin-1; the other one keeps the same kind of text
  // two-byte.
  EXPECT_TRUE(js_new_ucstring_copy_n(cx(), u"ab", 2)->HasLatin1Chars());
  JSString* wide = js_new_ucstring_copy_n_dont_deflate(cx(), u"abcdef", 6);
  EXPECT_TRUE(wide->HasTwoByteChars());
  // One unit over the maximum length must return null and leave an exception pending. The buffer
  // is an empty literal, so the length has to be refused before any unit is read.
  EXPECT_EQ(js_new_ucstring_copy_n(cx(), u"", size_t(JSString::kMaxLength) + 1), nullptr);
  EXPECT_TRUE(cx()->IsExceptionPending());
}

TEST_F(StringTest, TrimKernel) {
  JSString* s = Latin1("abc");
  // With nothing to trim, the input pointer itself is returned.
  EXPECT_EQ(TrimString(cx(), s, true, true), s);
  // U+180E doesn't count as white space, so trimming stops there and the U+00A0 in front of it is
  // kept as well. In the next check U+0085 is kept for the same reason, while the line terminator
  // U+2029 is removed.
  EXPECT_EQ(Units(TrimString(cx(), TwoByte(u"\uFEFF\u3000 x\u00A0\u180E"), true, true)),
            u"x\u00A0\u180E");
  EXPECT_EQ(Units(TrimString(cx(), TwoByte(u"\u0085x\u2029"), true, true)), u"\u0085x");
  EXPECT_EQ(TrimString(cx(), Latin1(" \t\n"), true, true)->Length(), 0u);
}

// ---- Methods as scripts ----

TEST_F(StringTest, ReceiverErrorsNameTheMethod) {
  for (const char* method :
       {"charAt", "toLowerCase", "indexOf", "includes", "codePointAt", "trim", "normalize",
        "replace", "split", "slice", "padStart", "repeat", "at", "localeCompare"}) {
    for (const char* receiver : {"undefined", "null"}) {
      std::string expr = std::string("String.prototype.") + method + ".call(" + receiver + ")";
      std::string expected = std::string("String.prototype.") + method +
                             " called on incompatible " + receiver;
      // Searches for the message as a substring, because Eval puts "threw " in front and the
      // report may carry more text around it.
      EXPECT_NE(Eval(expr).find("TypeError: " + expected), std::string::npos) << Eval(expr);
    }
  }
}

TEST_F(StringTest, MethodResults) {
  struct Row {
    const char* expr;
    // The value after String(), so null reads "null" and a match array reads as its joined
    // elements. Several rows pack more than one check into a string: the fromCharCode row gives
    // "3A", three units and then 0x10041 reduced to its low 16 bits, 0x41. In the Lithuanian row,
    // "32" means 3 units with the added dot above and 2 without it.
    const char* result;
  } rows[] = {
      {"String()", ""},
      {"typeof new String('ab')", "object"},
      {"new String('ab').length + new String('ab')[1] + (5 in new String('ab'))", "2bfalse"},
      {"String.prototype.trimLeft === String.prototype.trimStart", "true"},
      {"String.prototype.length", "0"},
      {"'abc'.charAt(-1) + '|' + 'abc'.charAt(NaN) + 'abc'.charCodeAt(3)", "|aNaN"},
      {"'abc'.at(-1) + 'abc'.at(-4)", "cundefined"},
      {"'\\uD83D\\uDE00'.codePointAt(0) + ',' + '\\uD83D\\uDE00'.codePointAt(1)", "128512,56832"},
      {"'abc'.codePointAt(3)", "undefined"},
      {"String.fromCharCode(65, 0x10042, -1).length + String.fromCharCode(0x10041)", "3A"},
      {"String.fromCodePoint(0x10FFFF).length", "2"},
      {"'abcabc'.indexOf('c', -5) + ',' + 'abc'.indexOf('', 10) + ',' + 'abc'.indexOf('c', Infinity)",
       "2,3,-1"},
      {"'abcabc'.lastIndexOf('a', -5) + ',' + 'abc'.lastIndexOf('') + ',' + 'aXa'.lastIndexOf('a', NaN)",
       "0,3,2"},
      {"'abcd'.endsWith('abc', 2) + ',' + 'abc'.startsWith('', 4)", "false,true"},
      {"'abcdef'.slice(-2) + 'abcdef'.substr(-2, 1) + 'abcdef'.substring(5, 2)", "efecde"},
      {"'abc'.padStart(5) + '|' + 'abc'.padEnd(10, '') + '|' + 'ab'.padEnd(7, 'xyz')",
       "  abc|abc|abxyzxy"},
      {"''.repeat(5) + 'ab'.repeat(0) + 'ab'.repeat(3)", "ababab"},
      {"'abc'.concat(1, null, undefined)", "abc1nullundefined"},
      {"'abc'.replace('b', (m, p, s) => m + p + s + '$&')", "ab1abc$&c"},
      {"'a.b.c'.replaceAll('.', () => '-')", "a-b-c"},
      {"'abc'.split('').length + 'a,b'.split(',', 0).length + 'ab'.split(undefined)[0]", "3ab"},
      {"'x.y'.search('y') + ',' + 'xyz'.search('yz') + ',' + 'abc'.search('q')", "2,1,-1"},
      {"(m => m[0] + m.index + m.input + m.groups)('xabx'.match('ab'))", "ab1xabxundefined"},
      {"'abc'.match('q')", "null"},
      {"'ab'.match('a.')", "ab"},
      {"'i'.toLocaleUpperCase('tr') + 'I'.toLocaleLowerCase(['tr-TR']) + 'I'.toLocaleLowerCase('tur')",
       "\\u0130\\u0131i"},
      {"'' + 'I\\u0300'.toLocaleLowerCase('lt').length + 'I\\u0300'.toLowerCase().length", "32"},
      {"'\\u00DF'.repeat(40).toLocaleUpperCase('tr').length", "80"},
      {"'a'.localeCompare('b') + ',' + 'a'.localeCompare('a') + ',' + 'b'.localeCompare('a')",
       "-1,0,1"},
      // Canonically equivalent spellings of one character sequence compare equal.
      {"'' + '\\u00e4\\u0323'.localeCompare('a\\u0323\\u0308') + "
       "'\\u00e4\\u0323'.localeCompare('a\\u0308\\u0323')",
       "00"},
      {"'' + ''.padStart.length + ''.padEnd.length", "11"},
      {"'' + '\\u00E9'.normalize('NFD').length + 'e\\u0301'.normalize().length", "21"},
      {"'' + 'ab\\uD800'.isWellFormed() + 'ab'.isWellFormed()", "falsetrue"},
      {"escape('\\uD800\\uD83D\\uDE00\\uDC00'.toWellFormed())", "%uFFFD%uD83D%uDE00%uFFFD"},
      {"'ab'.bold() + 'x'.anchor('a\"b')", "<b>ab</b><a name=\"a&quot;b\">x</a>"},
      {"String.raw({raw: ['a', 'b', 'c']}, 1)", "a1bc"},
      {"[...'\\uD83D\\uDE00\\uD800'].length", "2"},
  };
  for (const Row& row : rows) {
    std::string got = Eval(row.expr);
    if (strcmp(row.result, "threw") == 0) {
      EXPECT_EQ(got.rfind("threw", 0), 0u) << row.expr << " gave " << got;
    } else {
      EXPECT_EQ(got, row.result) << row.expr;
    }
  }
}

TEST_F(StringTest, ArgumentErrors) {
  struct Row {
    const char* expr;
    // Only a part of the report. The two 2 ** 29 repeats are each allowed and fail only when
    // joined to 2 ** 30 units, hence an InternalError and not the RangeError of repeat. An
    // infinite count is refused even for an empty string.
    const char* error;
  } rows[] = {
      {"'a'.repeat(-1)", "RangeError: repeat count must be non-negative"},
      {"''.repeat(Infinity)", "RangeError: repeat count must be less than infinity"},
      {"'a'.padStart(2 ** 30 - 1)", "RangeError: repeat count must be less than infinity"},
      {"'x'.repeat(2 ** 29) + 'x'.repeat(2 ** 29)", "InternalError: allocation size overflow"},
      {"String.fromCodePoint(0x110000)", "RangeError: 1114112 is not a valid code point"},
      {"String.fromCodePoint(1.5)", "RangeError: 1.5 is not a valid code point"},
      {"String.fromCodePoint(NaN)", "RangeError: NaN is not a valid code point"},
      {"'a'.normalize('nfc')", "RangeError: form must be one of"},
      {"'a'.toLocaleUpperCase('x-')", "RangeError: invalid language tag"},
      {"''.toLocaleUpperCase([5])", "TypeError: invalid element in locales argument"},
      {"String.prototype.toString.call({})", "TypeError: String.prototype.toString called on"},
  };
  for (const Row& row : rows) {
    std::string got = Eval(row.expr);
    EXPECT_NE(got.find(row.error), std::string::npos) << row.expr << " gave " << got;
  }
}

TEST_F(StringTest, EscapeAndURIFunctions) {
  // escape works on 16-bit units, %XX below 256 and %uXXXX above, and unescape leaves incomplete
  // sequences as they are. The URI functions work on UTF-8 bytes: 2 for U+00E9, 3 for U+20AC and 4
  // for a surrogate pair. decodeURI keeps an encoded slash exactly as spelled, %2F or %2f, but
  // decodes %41 to A; decodeURIComponent decodes the slash too.
  struct Row {
    const char* expr;
    const char* result;
  } rows[] = {
      {"escape('a b+\\u00E9\\u263A')", "a%20b+%E9%u263A"},
      {"unescape('%u0041%41%u004%4%')", "AA%u004%4%"},
      {"unescape('%uD83D%uDE00').length", "2"},
      {"encodeURI('\\u00E9\\u20AC\\uD83D\\uDE00')", "%C3%A9%E2%82%AC%F0%9F%98%80"},
      {"encodeURIComponent('/#?a')", "%2F%23%3Fa"},
      {"encodeURI('/#?a')", "/#?a"},
      {"decodeURI('%2F%2f%41') + decodeURIComponent('%2f')", "%2F%2fA/"},
      {"decodeURIComponent('%F0%9F%98%80').codePointAt(0)", "128512"},
  };
  for (const Row& row : rows) EXPECT_EQ(Eval(row.expr), row.result) << row.expr;
  // Malformed input in both directions: unpaired surrogates, a lead byte with no continuation, an
  // overlong zero, an encoded surrogate, a value of 0x110000, a byte that never starts a sequence,
  // and truncated or non-hex escapes.
  for (const char* bad : {"encodeURI('\\uD800')", "encodeURI('\\uDC00a')", "decodeURI('%E9')",
                          "decodeURI('%C0%80')", "decodeURI('%ED%A0%80')",
                          "decodeURI('%F4%90%80%80')", "decodeURI('%FF')", "decodeURI('%')",
                          "decodeURI('%4')", "decodeURI('%4G')"}) {
    EXPECT_NE(Eval(bad).find("URIError: malformed URI sequence"), std::string::npos) << bad;
  }
  // Unchanged arguments are returned as themselves.
  EXPECT_EQ(Eval("(s => escape(s) === s && unescape(s) === s && encodeURI(s) === s && "
                 "decodeURI(s) === s)('abc-_.')"),
            "true");
}

TEST_F(StringTest, StringObjectFastPathSeesOverrides) {
  // Must run before the next check, which replaces String.prototype.toString for the rest of this
  // test. There the method has to call the replacement and lower-case its "XY", not the wrapped
  // "AB". Eval's own String() call receives a primitive, so the override doesn't affect it.
  EXPECT_EQ(Eval("new String('AB').toLowerCase()"), "ab");
  EXPECT_EQ(Eval("(String.prototype.toString = function() { return 'XY'; }, "
                 "String.prototype.toLowerCase.call(new String('AB')))"),
            "xy");
}

TEST_F(StringTest, IteratorYieldsCodePoints) {
  JS::Value ctor, proto, iterFn, iter, next, result, value, done;
  ASSERT_TRUE(GetPropertyOfObject(cx(), global(), PropertyKey::NonIntAtom(Atom("String")), &ctor));
  ASSERT_TRUE(GetPropertyOfObject(cx(), ctor.ToObjectOrNull(),
                                  PropertyKey::NonIntAtom(Atom("prototype")), &proto));
  PropertyKey iteratorKey = PropertyKey::Symbol(
      cx()->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::iterator));
  ASSERT_TRUE(GetPropertyOfObject(cx(), proto.ToObjectOrNull(), iteratorKey, &iterFn));
  // One plain unit, one surrogate pair and one unpaired high surrogate at the very end, where no
  // next unit exists to look at.
  std::u16string text = {u'a', 0xD83D, 0xDE00, 0xD800};
  // The string is passed as the this value, with no arguments; the iterator object comes back in
  // iter and is the this value for each next call.
  ASSERT_TRUE(CallObject(cx(), iterFn.ToObjectOrNull(), JS::StringValue(TwoByte(text)), nullptr,
                         0, &iter));
  ASSERT_TRUE(GetPropertyOfObject(cx(), iter.ToObjectOrNull(),
                                  PropertyKey::NonIntAtom(Atom("next")), &next));
  std::vector<std::u16string> expected = {u"a", {0xD83D, 0xDE00}, {0xD800}};
  // Two steps more than there are code points, to check that a finished iterator stays finished:
  // both extra calls must give done as true and an undefined value.
  for (int step = 0; step < 5; ++step) {
    ASSERT_TRUE(CallObject(cx(), next.ToObjectOrNull(), iter, nullptr, 0, &result));
    ASSERT_TRUE(GetPropertyOfObject(cx(), result.ToObjectOrNull(),
                                    PropertyKey::NonIntAtom(Atom("done")), &done));
    ASSERT_TRUE(GetPropertyOfObject(cx(), result.ToObjectOrNull(),
                                    PropertyKey::NonIntAtom(Atom("value")), &value));
    EXPECT_EQ(done.ToBoolean(), step >= 3);
    if (step < 3) {
      EXPECT_EQ(Units(value.ToString()), expected[size_t(step)]);
    } else {
      EXPECT_TRUE(value.IsUndefined());
    }
  }
  // A null receiver names the method by its symbol.
  EXPECT_FALSE(CallObject(cx(), iterFn.ToObjectOrNull(), JS::NullValue(), nullptr, 0, &iter));
  // The failed call leaves its exception pending in the context, so this check stays last in the
  // test.
  EXPECT_TRUE(cx()->IsExceptionPending());
}

}  // namespace
}  // namespace js
