// Dependent strings and views, and in-place editing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/strings/bqString.h"
#include "kelcom/strings/tests/StringTestSupport.h"

using strings_test::Str;

namespace {

TEST(StringViews, DependentStringsBorrow) {
  static const char kLiteral[] = "literal tail";
  bqCString literal;
  literal.AssignLiteral(kLiteral);
  // Offset 8 skips "literal " with its blank. The tail still points into static storage, so it can
  // keep the literal flag.
  bqDependentCString tail(literal, 8);
  EXPECT_EQ(Str(tail), "tail");
  EXPECT_EQ(tail.GetDataFlags(), 0x21) << "keeps kLiteral";

  bqCString heap("heap-backed tail");
  // The reference count stays at 1, so this string does not keep the buffer alive: heap must
  // outlive heapTail and must not reallocate while it is in use.
  bqDependentCString heapTail(heap, 12);
  EXPECT_EQ(heapTail.GetDataFlags(), 0x01) << "owns nothing";
  EXPECT_EQ(heap.GetStringBuffer()->RefCount(), 1u);
  bqDependentCString beyond(heap, 100);
  EXPECT_TRUE(beyond.IsEmpty());

  // The view ends inside the source, so the character after its last one is more text and not a
  // terminator. Read it by its length.
  SubstringView<char> view(heap, 10, 5);
  EXPECT_EQ(Str(view), "d tai");
  bqCString seven("1234567");
  // Start 10 is clamped to the source length 7, which leaves a valid pointer and a length of zero.
  view.RebindTo(seven, 10, 5);
  EXPECT_TRUE(view.IsEmpty());
  EXPECT_EQ(view.Data(), seven.Data() + 7) << "empty, at the end of the source";

  const char* p = seven.Data();
  SubstringView<char> same(p + 2, p + 2);
  EXPECT_TRUE(same.IsEmpty());
  // Equal pointers make an empty view, but a reversed range would give a negative length, so it
  // must stop the program instead of producing a view.
  EXPECT_DEATH(SubstringView<char>(p + 3, p + 2),
               "HLV_RELEASE_ASSERT\\(aStart <= aEnd\\) \\(Overflow!\\)");
  auto b = BeginReadingIterator<char>(seven);
  auto e = EndReadingIterator<char>(seven);
  EXPECT_EQ(Str(SubstringView<char>(b, e)), "1234567");
  EXPECT_DEATH(SubstringView<char>(e, b),
               "HLV_RELEASE_ASSERT\\(aStart.get\\(\\) <= aEnd.get\\(\\)\\) \\(Overflow!\\)");
}

TEST(StringViews, ViewGivesUpWhatItOwned) {
  bqCString heap("owned by the view for a while");
  SubstringView<char> view;
  view.AssignString(heap);  // a view assigned like any string shares the buffer
  EXPECT_EQ(heap.GetStringBuffer()->RefCount(), 2u);
  // Rebinding must release the buffer shared by the assignment. If it did not, the count would
  // stay at 2 and the buffer would leak.
  view.RebindToChars("xy", 2);
  EXPECT_EQ(heap.GetStringBuffer()->RefCount(), 1u);
  EXPECT_EQ(view.GetDataFlags(), 0x00);
}

TEST(StringViews, TerminatedStrings) {
  bqDependentCString terminated("terminated source");
  // The source is known to end in a terminator, so its pointer can be used directly and nothing is
  // copied.
  bqTTerminatedString<char> a(terminated);
  EXPECT_EQ(a.Data(), terminated.Data());

  bqCString big("a middle part here");
  SubstringView<char> middle(big, 2, 6);
  // The character after "middle" in big is a blank, and writing a terminator there would damage
  // big. The text is therefore copied to a heap buffer with its own terminator.
  bqTTerminatedString<char> b(middle);
  EXPECT_NE(b.Data(), middle.Data());
  EXPECT_EQ(Str(b), "middle");
  EXPECT_EQ(b.Data()[6], 0);
  EXPECT_EQ(b.GetDataFlags(), 0x0D);

  CharRangeCursor cursor = MakeCharRange(big, ' ');
  EXPECT_EQ(cursor.mPosition, big.Data());
  EXPECT_EQ(cursor.mEnd, big.Data() + big.Length());
  EXPECT_EQ(cursor.mSeparator, ' ');
}

TEST(StringEdit, ReplaceAllOccurrences) {
  struct Case {
    const char* mText;
    const char* mTarget;
    const char* mReplacement;
    const char* mExpected;
  };
  // Matching runs from left to right and resumes after the match: in "aaa" the first two letters
  // become "b" and the last one stays. An empty target changes nothing. The rows cover
  // replacements that are shorter and longer than the target, since the text then shrinks or
  // grows.
  const Case kCases[] = {
      {"aaa", "aa", "b", "ba"},
      {"abca", "a", "xyz", "xyzbcxyz"},
      {"whole", "whole", "part", "part"},
      {"whole", "whole", "", ""},
      {"a.b.c", ".", "", "abc"},
      {"a.b.c", ".", "::", "a::b::c"},
      {"none here", "zz", "y", "none here"},
      {"", "a", "b", ""},
      {"abc", "", "x", "abc"},
      {"..........................", ".", "ab",
       "abababababababababababababababababababababababababab"},
  };
  for (const Case& c : kCases) {
    bqCString s(c.mText);
    s.ReplaceAllOccurrencesOfCStrings(c.mTarget, c.mReplacement);
    EXPECT_EQ(Str(s), c.mExpected) << c.mText << " " << c.mTarget << "->" << c.mReplacement;
    EXPECT_EQ(s.Data()[s.Length()], 0);

    bqString w;
    w.AssignNarrowText(c.mText);
    bqString target, repl, expected;
    target.AssignNarrowText(c.mTarget);
    repl.AssignNarrowText(c.mReplacement);
    expected.AssignNarrowText(c.mExpected);
    w.ReplaceAllOccurrences(target, repl);
    EXPECT_EQ(Str(w), Str(expected));
  }

  // More than 16 segments, and the replacement being the string itself.
  bqCString many;
  for (int i = 0; i < 40; ++i) {
    many.AppendChars("a-");
  }
  many.ReplaceAllOccurrencesOfCStrings("-", "+=");
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    expected += "a+=";
  }
  EXPECT_EQ(Str(many), expected);
  bqCString self("x-y");
  // The replacement is the string being rewritten, so its old value must be used throughout: "x" +
  // "x-y" + "y". The "-" that comes in with the replacement is not searched again.
  self.ReplaceAllOccurrences(bqDependentCString("-"), self);
  EXPECT_EQ(Str(self), "xx-yy");
}

TEST(StringEdit, NoMatchLeavesASharedBufferShared) {
  bqCString a("shared text without the target");
  bqCString b(a);
  // These three edits find nothing to change, so they must not take a private copy of the shared
  // buffer.
  b.ReplaceAllOccurrencesOfCStrings("zzz", "y");
  b.ReplaceCharInPlace('Q', 'q');
  b.StripLineBreaks();
  EXPECT_EQ(a.Data(), b.Data());
  // The first real change has to separate b from a before writing, or a would change too.
  b.ReplaceCharInPlace('t', 'T');
  EXPECT_NE(a.Data(), b.Data());
  EXPECT_EQ(Str(b), "shared TexT wiThouT The TargeT");
  EXPECT_EQ(Str(a), "shared text without the target");
}

TEST(StringEdit, TrimAndCollapse) {
  struct TrimCase {
    const char* mText;
    bool mIgnoreQuotes;
    const char* mExpected;
  };
  // With mIgnoreQuotes true, a pair of outer quotes is stepped over and the blanks inside it are
  // trimmed. With false, a quote is an ordinary character outside the set and stops the trimming,
  // so "' x '" stays whole.
  const TrimCase kTrims[] = {
      {"\" a \"", true, "\"a\""},  // the quotes stay, the text inside is trimmed
      {" a ", true, "a"},          {"\"\"", true, "\"\""}, {"' x '", false, "' x '"},
      {"  both  ", false, "both"}, {"    ", false, ""},    {"", false, ""},
  };
  for (const TrimCase& c : kTrims) {
    bqCString s(c.mText);
    s.TrimCharsFromSet(" ", 1, true, true, c.mIgnoreQuotes);
    EXPECT_EQ(Str(s), c.mExpected) << "[" << c.mText << "]";
  }
  bqCString leadingOnly("..x..");
  leadingOnly.TrimCharsFromSet(".", 1, true, false, false);
  EXPECT_EQ(Str(leadingOnly), "x..");

  struct CollapseCase {
    bool mLeading;
    bool mTrailing;
    const char* mExpected;
  };
  // The inner run of blank, tab and blank becomes one blank in all four rows. The flags only
  // decide whether the run at that end is dropped or kept as a single blank.
  const CollapseCase kCollapses[] = {
      {true, true, "a b"}, {false, false, " a b "}, {true, false, "a b "}, {false, true, " a b"}};
  for (const CollapseCase& c : kCollapses) {
    bqCString s(" a \t b ");
    s.CollapseWhitespace(c.mLeading, c.mTrailing);
    EXPECT_EQ(Str(s), c.mExpected) << c.mLeading << c.mTrailing;
  }
  bqCString blank(" \t\n");
  blank.CollapseWhitespace(true, true);
  // Text made up of whitespace alone must end in the same state as an empty string, with no buffer
  // kept.
  EXPECT_EQ(blank.GetDataFlags(), 0x01);
}

TEST(StringEdit, StripRemoveAndCase) {
  // U+00A0 and U+3000 are spaces in Unicode but not in ASCII, so they must survive.
  bqString w(u" a\u00A0b\u3000c\t\r\n");
  w.StripASCIIWhitespace();
  EXPECT_EQ(Str(w), u"a\u00A0b\u3000c");

  bqCString lines("one\r\ntwo\tthree\n");
  lines.StripLineBreaks();
  EXPECT_EQ(Str(lines), "onetwo\tthree");
  // StripLineBreaks left the tab in place; the mask also covers the tab, so it goes now.
  lines.StripMaskedASCII(CRLFTabMask());
  EXPECT_EQ(Str(lines), "onetwothree");
  lines.RemoveChar('o');
  EXPECT_EQ(Str(lines), "netwthree");
  lines.RemoveCharsInSet("eh");
  EXPECT_EQ(Str(lines), "ntwtr");
  // Replacing in place keeps the length: t, w and t in "ntwtr" turn into one star apiece.
  lines.ReplaceCharsInSetInPlace("tw", 2, '*');
  EXPECT_EQ(Str(lines), "n***r");

  // Bytes from 0x80 up must pass through both case changes untouched. As Latin-1, 0xE9 would have
  // an upper case form, but in UTF-8 such a byte is part of a longer sequence and changing it
  // would corrupt the text.
  bqCString mixed("Hello, W\x80rld \xE9\xFFz");
  mixed.ToUpperCaseASCIIInPlace();
  EXPECT_EQ(Str(mixed), "HELLO, W\x80RLD \xE9\xFFZ");
  mixed.ToLowerCaseASCIIInPlace();
  EXPECT_EQ(Str(mixed), "hello, w\x80rld \xE9\xFFz");
  bqCString lower;
  CopyLowerCaseASCII(bqDependentCString("MiXeD"), lower);
  EXPECT_EQ(Str(lower), "mixed");
}

// The smallest array type SplitAtChar can fill here: AppendElement returns a new empty string to
// write into. Holding the strings by unique_ptr keeps their addresses valid when the vector grows.
struct PieceArray {
  std::vector<std::unique_ptr<bqCString>> mItems;
  bqCString* AppendElement() {
    mItems.push_back(std::make_unique<bqCString>());
    return mItems.back().get();
  }
};

TEST(StringEdit, SplitAtChar) {
  PieceArray pieces;
  // Empty pieces are dropped, so leading, doubled and trailing commas add nothing. Later calls
  // append to the same array, and the empty input adds no element, which gives 3 in total.
  SplitAtChar(bqDependentCString(",a,,b,"), ',', pieces);
  SplitAtChar(bqDependentCString("c"), ',', pieces);
  SplitAtChar(bqDependentCString(""), ',', pieces);
  ASSERT_EQ(pieces.mItems.size(), 3u);
  EXPECT_EQ(Str(*pieces.mItems[0]), "a");
  EXPECT_EQ(Str(*pieces.mItems[1]), "b");
  EXPECT_EQ(Str(*pieces.mItems[2]), "c");
}

}  // namespace
