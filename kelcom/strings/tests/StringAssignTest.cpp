// Assignment, appending, concatenation tuples and range replacement.
#include <gtest/gtest.h>

#include <string>

#include "kelcom/strings/bqString.h"
#include "kelcom/strings/tests/StringTestSupport.h"

using strings_test::Str;

namespace {

TEST(StringAssign, SelfAndOverlappingSources) {
  bqCString s("hello world");
  const char* data = s.Data();
  bqCString& same = s;
  // Assigning through the alias makes source and target one object, so the buffer must be neither
  // released nor replaced.
  s = same;
  EXPECT_EQ(s.Data(), data);
  EXPECT_EQ(Str(s), "hello world");

  // The source lies in the buffer being overwritten: offset 8 of "hello world" is "rld", which has
  // to reach the front intact.
  s.AssignChars(s.Data() + 8, 3);
  EXPECT_EQ(Str(s), "rld");

  bqCString t("abc");
  // Growing may move the text while the source still points at the old place, so the old
  // characters must stay readable until they are copied.
  t.AppendChars(t.Data(), t.Length());
  EXPECT_EQ(Str(t), "abcabc");

  bqAutoString w(u"inline");
  w.AppendChars(w.Data() + 2, 4);
  EXPECT_EQ(Str(w), u"inlineline");
  // No length is given, so the source runs to the string's own terminator: offset 6 of
  // "inlineline" leaves "line".
  w.AssignChars(w.Data() + 6);
  EXPECT_EQ(Str(w), u"line");
}

TEST(StringAssign, MoveTransfersOrCopies) {
  bqCString heap("a heap-backed string");
  const char* heapData = heap.Data();
  bqCString dest;
  // A heap buffer changes owner by pointer. The source must then drop it and become a valid empty
  // string, or both would release the same buffer.
  dest = std::move(heap);
  EXPECT_EQ(dest.Data(), heapData) << "the buffer moves without copying";
  EXPECT_EQ(heap.GetDataFlags(), 0x01);
  EXPECT_EQ(heap.Length(), 0u);

  bqAutoCString inlined("inline text");
  bqCString dest2;
  // Inline characters live inside the source object and cannot be handed over, so the target gets
  // a heap copy (0x0D). The source is emptied all the same, which keeps the moved-from state alike
  // in both cases.
  dest2 = std::move(inlined);
  EXPECT_NE(dest2.Data(), inlined.Data());
  EXPECT_EQ(Str(dest2), "inline text");
  EXPECT_EQ(dest2.GetDataFlags(), 0x0D);
  EXPECT_EQ(inlined.GetDataFlags(), 0x01);
  EXPECT_EQ(inlined.Length(), 0u);
}

TEST(StringAssign, AppendEmptyTargetSharesTheSource) {
  bqCString src("appended onto an empty string");
  bqCString dest;
  // With nothing to keep in the target, appending reduces to sharing the source's buffer.
  dest.AppendString(src);
  EXPECT_EQ(dest.Data(), src.Data());
  // The buffer now has two users, so the append must first give dest its own copy; src has to keep
  // its text.
  dest.AppendChar('!');
  EXPECT_EQ(Str(dest), "appended onto an empty string!");
  EXPECT_EQ(Str(src), "appended onto an empty string");
}

TEST(StringAssign, WideningAndCodePoints) {
  struct Case {
    uint32_t mCodePoint;
    std::u16string mUnits;
  };
  // Up to 0xFFFF one unit is enough; above that a surrogate pair is needed. For 0x1F600,
  // subtracting 0x10000 leaves 0xF600; its top bits 0x3D give 0xD83D and its low ten bits 0x200
  // give 0xDE00.
  const Case kCases[] = {
      {0x41, u"A"},
      {0xE9, u"\u00E9"},
      {0xFFFF, std::u16string(1, char16_t(0xFFFF))},
      {0x10000, u"\xD800\xDC00"},
      {0x1F600, u"\xD83D\xDE00"},
      {0x10FFFF, u"\xDBFF\xDFFF"},
  };
  for (const Case& c : kCases) {
    bqString s(u"x");
    s.AppendCodePoint(c.mCodePoint);
    EXPECT_EQ(Str(s), u"x" + c.mUnits) << std::hex << c.mCodePoint;
  }

  // Bytes are widened as Latin-1: 0xE9 is U+00E9.
  bqString w;
  w.AssignNarrowText("a\xE9");
  EXPECT_EQ(Str(w), u"a\u00E9");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  w.AppendNarrowText(
      "\xFF"
      "b");
  EXPECT_EQ(Str(w), u"a\u00E9\u00FFb");
  EXPECT_TRUE(
      w.EqualsCharsN("a\xE9\xFF"
                     "b",
                     4));
}

TEST(StringAssign, LiteralsNeverAllocate) {
  static const char16_t kText[] = u"static text";
  bqString s;
  s.AssignLiteral(kText);
  EXPECT_EQ(s.Data(), kText);
  bqString copy(s);
  // Copying a literal string copies the pointer, so kText must outlive both strings; its static
  // storage ensures that.
  EXPECT_EQ(copy.Data(), kText);
  EXPECT_EQ(copy.GetDataFlags(), 0x21);
  // The literal's characters are constant, so the first edit has to move the text to storage the
  // string may write to.
  copy.AppendChar(u'!');
  EXPECT_EQ(Str(copy), u"static text!");
  EXPECT_EQ(Str(s), u"static text");
}

TEST(StringTuple, ConcatenationEvaluatesOnce) {
  bqCString a("alpha");
  bqCString b("-beta");
  bqCString c("-gamma");
  bqCString joined(a + b + c);
  EXPECT_EQ(Str(joined), "alpha-beta-gamma");
  EXPECT_EQ(joined.Capacity(), 23u) << "one allocation of the total length";
  EXPECT_EQ((a + b + c).TupleLength(), 16u);
  EXPECT_TRUE(joined.EqualsTuple(a + b + c));
  EXPECT_FALSE(joined.EqualsTuple(a + c));

  // The destination may be a fragment.
  bqCString s("world");
  bqCString hello("hello ");
  // s is both fragment and target. Its "world" must be read before "hello " is written over the
  // start of the buffer.
  s = hello + s;
  EXPECT_EQ(Str(s), "hello world");
  // Both fragments use the value of s from before the append: 11 + 11 + 6 = 28 characters.
  s += s + hello;
  EXPECT_EQ(Str(s), "hello worldhello worldhello ");

  bqString w1(u"x");
  bqString w2(u"yz");
  bqAutoString w(w1 + w2 + w1);
  EXPECT_EQ(Str(w), u"xyzx");
  EXPECT_EQ(w.GetDataFlags(), 0x11);
}

TEST(StringReplace, RangesAtTheEdges) {
  struct Case {
    const char* mName;
    uint32_t mCutStart;
    uint32_t mCutLength;
    const char* mNew;
    const char* mExpected;
  };
  // Out-of-range arguments are clamped, not refused. Start 100 becomes 6, the length, which leaves
  // nothing to cut; a cut of 100 from 2 becomes 4.
  const Case kCases[] = {
      {"insert at start", 0, 0, "<<", "<<abcdef"},
      {"insert at end", 6, 0, ">>", "abcdef>>"},
      {"start beyond the length appends", 100, 5, "!", "abcdef!"},
      {"cut length beyond the rest", 2, 100, "", "ab"},
      {"cut everything", 0, 6, "", ""},
      {"replace middle, longer", 2, 2, "XXXX", "abXXXXef"},
      {"replace middle, shorter", 1, 4, "-", "a-f"},
      {"replace whole", 0, 6, "new", "new"},
      {"cut nothing", 3, 0, "", "abcdef"},
  };
  for (const Case& c : kCases) {
    bqCString s("abcdef");
    s.ReplaceRange(c.mCutStart, c.mCutLength, c.mNew);
    EXPECT_EQ(Str(s), c.mExpected) << c.mName;
    // The terminator has to move with the end, also when the text gets shorter or empty.
    EXPECT_EQ(s.Data()[s.Length()], 0) << c.mName;
    bqString w(u"abcdef");
    bqString wideNew;
    wideNew.AssignNarrowText(c.mNew);
    w.ReplaceRange(c.mCutStart, c.mCutLength, wideNew.Data(), wideNew.Length());
    bqString expected;
    expected.AssignNarrowText(c.mExpected);
    EXPECT_EQ(Str(w), Str(expected)) << c.mName;
  }
}

TEST(StringReplace, SourceInsideTheString) {
  // Start 10 equals the length and inserts at the end. The loop cannot go further, since
  // std::string::replace throws for a start beyond the size.
  for (uint32_t start = 0; start <= 10; ++start) {
    for (uint32_t len = 0; len <= 4; ++len) {
      bqCString s("0123456789");
      bqCString copy(s);
      std::string expected = Str(s);
      expected.replace(start, len, "345");
      copy.ReplaceRange(start, len, "345");
      // The source "345" may overlap the cut or be shifted by it. With start 2 and len 4 it lies
      // inside the cut, and the result must still be "013456789".
      s.ReplaceRange(start, len, s.Data() + 3, 3);
      EXPECT_EQ(Str(s), expected) << start << "," << len;
      EXPECT_EQ(Str(copy), expected);
    }
  }
  bqCString t("abc");
  // The "b" is replaced by the whole old text twice: "a" + "abcabc" + "c".
  t.ReplaceRangeWithTuple(1, 1, t + t);
  EXPECT_EQ(Str(t), "aabcabcc");
}

TEST(StringReplace, CharsLiteralsAndTuples) {
  static const char kLit[] = "literal";
  bqCString empty;
  empty.ReplaceRangeWithLiteral(0, 0, kLit, 7);
  EXPECT_EQ(empty.Data(), kLit);
  EXPECT_EQ(empty.GetDataFlags(), 0x21);

  bqCString heap("heap text");
  // Unlike the empty string above, this one already has a writable buffer that is large enough, so
  // the 7 characters are copied into it.
  heap.ReplaceRangeWithLiteral(0, 9, kLit, 7);
  EXPECT_NE(heap.Data(), kLit) << "a heap buffer is reused, not replaced";
  EXPECT_EQ(Str(heap), "literal");
  EXPECT_EQ(heap.GetDataFlags(), 0x0D);

  heap.ReplaceRangeWithChar(3, 2, '_');
  EXPECT_EQ(Str(heap), "lit_al");
  heap.InsertChar('^', 0);
  // After the insert the text is "^lit_al"; cutting 3 characters from offset 1 removes "lit".
  heap.Cut(1, 3);
  EXPECT_EQ(Str(heap), "^_al");

  bqCString a("A");
  bqCString b("B");
  heap.ReplaceRangeWithTuple(1, 1, a + b);
  EXPECT_EQ(Str(heap), "^ABal");
}

TEST(StringReplace, CopySubstringTo) {
  bqCString s("a string on the heap");
  bqCString dest;
  // The huge length is clamped to what is there, and the return value is the number of characters
  // actually copied.
  EXPECT_EQ(s.CopySubstringTo(dest, 0, 0xFFFFFFFF), s.Length());
  EXPECT_EQ(dest.Data(), s.Data()) << "the whole string shares";
  EXPECT_EQ(s.CopySubstringTo(dest, 2, 6), 6u);
  EXPECT_EQ(Str(dest), "string");
  EXPECT_EQ(s.CopySubstringTo(dest, 100, 5), 0u);
}

}  // namespace
