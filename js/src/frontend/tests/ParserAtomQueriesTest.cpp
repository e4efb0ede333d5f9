// Questions about parser atoms of every index form, their printed forms, and the engine strings
// made from a compilation's atoms.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/ParserAtoms.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/tests/StringHeapFixture.h"

namespace js::frontend {
namespace {

// Runs a parser atom table through its queries, its printed forms and its conversion to engine
// strings. Tests get atom indexes from Intern, or from static lookups and literal values, and hand
// them to the same table, which has to tell from the index alone which form it holds. The tests
// that make engine strings add a heap and a cache: atoms are first marked as used, then
// instantiated, then looked up by their position in the table. The last test goes the other way,
// from a string builder back to atom indexes.
class ParserAtomQueriesTest : public ::testing::Test {
 protected:
  // Short or well-known texts may come back as static indexes instead of table records, as the
  // string builder test at the end relies on. The length is passed along, so the text needs no
  // terminator.
  ParserAtomRef Intern(const std::u16string& aText) {
    ParserAtomRef ref = mAtoms.InternTwoByte(aText.data(), aText.size());
    EXPECT_NE(ref, kNullAtom);
    return ref;
  }
  ParserAtomRef WellKnown(const char* aText) {
    ParserAtomRef ref =
        StaticAtomOfLatin1(reinterpret_cast<const unsigned char*>(aText), strlen(aText));
    // Compares only the tag bits of the index; the low 16 bits give the position among the common
    // names. The check fails for a text that is static in some other form.
    EXPECT_EQ(ref & 0xF0030000, kWellKnownAtomBase) << aText;
    return ref;
  }
  // Takes ownership of the returned buffer: the text is copied out before js_free releases it. A
  // null result turns into "<null>", so the comparison fails readably instead of building a string
  // from a null pointer.
  std::string Take(char* aText) {
    std::string text = aText ? aText : "<null>";
    js_free(aText);
    return text;
  }

  CompilationContext mCx;
  // Declared after mCx because it is given that object's address; members are built in this order
  // and destroyed in reverse.
  ParserAtomTable mAtoms{&mCx};
};

TEST_F(ParserAtomQueriesTest, QuestionsOfEveryForm) {
  struct Row {
    const char* mName;
    ParserAtomRef mRef;
    uint32_t mLength;
    bool mIdentifier, mPrivate, mDollar, mIsIndex;
    uint32_t mIndex;
    double mNumber;  // NaN where the text is no number
  };
  const double nan = std::nan("");
  // Several rows sit on a boundary. 4294967294 is 2^32 - 2, the largest array index, and one more
  // is still a number but no index. '07' converts to 7 yet is no index because of its leading
  // zero. '0b102' has a digit that isn't binary, and a sign before a hexadecimal prefix is not
  // allowed. The astral identifier counts 3 because its first character takes two UTF-16 units.
  Row rows[] = {
      {"empty", kEmptyAtom, 0, false, false, false, false, 0, 0},
      {"'200'", 0x200300C8, 3, false, false, false, true, 200, 200},
      {"'7'", kLength1StaticBase + '7', 1, false, false, false, true, 7, 7},
      {"'x'", kLength1StaticBase + 'x', 1, true, false, false, false, 0, nan},
      {"'\\u00E9'", kLength1StaticBase + 0xE9, 1, true, false, false, false, 0, nan},
      {"'07'", StaticAtomOf(u"07", 2), 2, false, false, false, false, 0, 7},
      {"'42'", StaticAtomOf(u"42", 2), 2, false, false, false, true, 42, 42},
      {"'a1'", StaticAtomOf(u"a1", 2), 2, true, false, false, false, 0, nan},
      {"'1a'", StaticAtomOf(u"1a", 2), 2, false, false, false, false, 0, nan},
      {"$ArraySpecies", WellKnown("$ArraySpecies"), 13, true, false, true, false, 0, nan},
      {"#constructor", WellKnown("#constructor"), 12, false, false, false, false, 0, nan},
      {"Infinity", WellKnown("Infinity"), 8, true, false, false, false, 0, INFINITY},
      {"record '4294967294'", Intern(u"4294967294"), 10, false, false, false, true, 4294967294u,
       4294967294.0},
      {"record '4294967295'", Intern(u"4294967295"), 10, false, false, false, false, 0,
       4294967295.0},
      {"record of 11 digits", Intern(u"12345678901"), 11, false, false, false, false, 0,
       12345678901.0},
      {"record '#x1'", Intern(u"#x1"), 3, false, true, false, false, 0, nan},
      {"record '$'", Intern(u"$"), 1, true, false, false, false, 0, nan},
      {"record '$$x'", Intern(u"$$x"), 3, true, false, true, false, 0, nan},
      {"record ' 0x1F '", Intern(u" 0x1F "), 6, false, false, false, false, 0, 31},
      {"record '-1.5e3'", Intern(u"-1.5e3"), 6, false, false, false, false, 0, -1500},
      {"record '0b102'", Intern(u"0b102"), 5, false, false, false, false, 0, nan},
      {"record '-0x10'", Intern(u"-0x10"), 5, false, false, false, false, 0, nan},
      {"record 'caf\\u00E9\\u0394'", Intern(u"caf\u00E9\u0394"), 5, true, false, false, false, 0, nan},
      {"record of an astral identifier", Intern(u"\U0001D400x"), 3, true, false, false, false, 0,
       nan},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    EXPECT_EQ(mAtoms.AtomLength(row.mRef), row.mLength);
    EXPECT_EQ(mAtoms.IsIdentifierAtom(row.mRef), row.mIdentifier);
    EXPECT_EQ(mAtoms.IsPrivateNameAtom(row.mRef), row.mPrivate);
    EXPECT_EQ(mAtoms.IsDollarNameAtom(row.mRef), row.mDollar);
    // A starting value that no row expects, so a call that reports success without writing the
    // index is caught.
    uint32_t index = 12345;
    EXPECT_EQ(mAtoms.AtomAsIndex(row.mRef, &index), row.mIsIndex);
    if (row.mIsIndex) {
      EXPECT_EQ(index, row.mIndex);
    }
    double number = mAtoms.AtomToNumber(row.mRef);
    // NaN differs from itself, so an equality check could never pass for these rows.
    if (std::isnan(row.mNumber)) {
      EXPECT_TRUE(std::isnan(number)) << number;
    } else {
      EXPECT_EQ(number, row.mNumber);
    }
  }
  // Hexadecimal beyond 2^53 rounds once, to nearest with ties to even.
  EXPECT_EQ(mAtoms.AtomToNumber(Intern(u"0x20000000000001")), 9007199254740992.0);
  // This is 2^53 + 3, halfway between the neighbouring doubles 2^53 + 2 and 2^53 + 4; the tie goes
  // to the even significand, the upper one. In the line above, 2^53 + 1 ties downward to 2^53.
  EXPECT_EQ(mAtoms.AtomToNumber(Intern(u"0x20000000000003")), 9007199254740996.0);
  EXPECT_EQ(mAtoms.AtomToNumber(Intern(u"0x1FFFFFFFFFFFFF")), 9007199254740991.0);
  // Line separator and byte order mark count as white space in a numeric conversion, just like the
  // plain spaces.
  EXPECT_EQ(mAtoms.AtomToNumber(Intern(u"\u2028 12 \uFEFF")), 12);
}

TEST_F(ParserAtomQueriesTest, LoneSurrogates) {
  struct Row {
    std::u16string mText;
    bool mWellFormed;
  } rows[] = {
      {u"plain", true},          {u"caf\u00E9", true},    {u"a\xD83D\xDE00", true},
      {u"a\xD83D", false},       {u"\xDE00z", false},      {u"\xD83D\xD83D\xDE00", false},
  };
  // In the last row the first high surrogate is followed by another high one, so it stands alone
  // even though the two units after it form a valid pair.
  for (const Row& row : rows) {
    EXPECT_EQ(mAtoms.HasNoLoneSurrogates(Intern(row.mText)), row.mWellFormed);
  }
  EXPECT_TRUE(mAtoms.HasNoLoneSurrogates(kLength1StaticBase + 'q'));
}

TEST_F(ParserAtomQueriesTest, PrintedForms) {
  ParserAtomRef plain = Intern(u"caf\u00E9\u0394\U0001F600");
  EXPECT_EQ(Take(mAtoms.AtomToUtf8(plain)), "caf\xC3\xA9\xCE\x94\xF0\x9F\x98\x80");
  // A lone surrogate has no UTF-8 encoding and comes out as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(Take(mAtoms.AtomToUtf8(Intern(u"a\xD800"))), "a\xEF\xBF\xBD");
  EXPECT_EQ(Take(mAtoms.AtomToUtf8(0x200300C8)), "200");
  EXPECT_EQ(Take(mAtoms.AtomToUtf8(WellKnown("$ArraySpecies"))), "$ArraySpecies");
  ParserAtomRef escaped = Intern(u"a\"b\n\\\u00E9\u0394");
  EXPECT_EQ(Take(mAtoms.AtomToPrintable(escaped)), "a\"b\\n\\\\\\xE9\\u0394");
  EXPECT_EQ(Take(mAtoms.AtomToQuoted(escaped)), "\"a\\\"b\\n\\\\\\xE9\\u0394\"");
  EXPECT_EQ(Take(mAtoms.AtomToQuoted(kEmptyAtom)), "\"\"");
}

TEST_F(ParserAtomQueriesTest, RecordPositionsPastTheTableStop) {
  // Nothing has been interned in this test, so position 7 lies beyond the records.
  EXPECT_DEATH((void)mAtoms.AtomLength(kTableAtomBase + 7), "Invalid ParserAtomIndex");
}

// Adds an engine heap and context for the tests that create real strings; the query tests do
// without them.
class ParserAtomStringsTest : public ParserAtomQueriesTest {
 protected:
  test::StringHeap mHeap;
};

TEST_F(ParserAtomStringsTest, AppendToBuilders) {
  JSContext* cx = mHeap.cx();
  StringBuilder latin1(cx);
  ASSERT_TRUE(mAtoms.AppendAtomChars(latin1, Intern(u"caf\u00E9")));
  ASSERT_TRUE(mAtoms.AppendAtomChars(latin1, 0x200300C8));
  EXPECT_TRUE(latin1.IsLatin1());
  ASSERT_TRUE(mAtoms.AppendAtomChars(latin1, Intern(u"\u0394")));
  EXPECT_FALSE(latin1.IsLatin1()) << "a two-byte record widens the builder";
  // Appending one-byte text after the widening must still work, with its characters stored as
  // two-byte units.
  ASSERT_TRUE(mAtoms.AppendAtomChars(latin1, WellKnown("$ArraySpecies")));
  std::u16string text(latin1.TwoByteChars(), latin1.Length());
  EXPECT_EQ(text, u"caf\u00E9200\u0394$ArraySpecies");
}

TEST_F(ParserAtomStringsTest, EngineAtomsAndTheCache) {
  JSContext* cx = mHeap.cx();
  StencilAtomCache cache;
  // Static and well-known indexes are the runtime's own atoms.
  EXPECT_EQ(mAtoms.AtomToJSAtom(cx, kLength1StaticBase + 'x', cache),
            cx->runtime()->staticStrings->unit['x']);
  EXPECT_EQ(mAtoms.AtomToJSAtom(cx, 0x200300C8, cache), cx->runtime()->staticStrings->integer[200]);
  EXPECT_EQ(mAtoms.AtomToJSAtom(cx, StaticAtomOf(u"a1", 2), cache),
            cx->runtime()->staticStrings->length2[StaticAtomOf(u"a1", 2) & 0xFFFF]);
  ParserAtomRef length = WellKnown("length");
  EXPECT_EQ(mAtoms.AtomToJSAtom(cx, length, cache), cx->runtime()->commonNames[length & 0xFFFF]);

  ParserAtomRef shortName = Intern(u"seven77");     // 7 characters: an atom
  ParserAtomRef longName = Intern(u"eightchr");     // 8 characters: an ordinary string
  ParserAtomRef unused = Intern(u"neverUsed");
  ParserAtomRef requested = Intern(u"requestedFirst");
  ParserAtomRef wide = Intern(u"wide\u0394name");
  // Only marked records are instantiated below; the one left out checks that.
  for (ParserAtomRef used : {shortName, longName, requested, wide}) mAtoms.MarkUsedByStencil(used);

  // Requested before the bulk step. At 14 characters it would be an ordinary string by length, so
  // the request has to record kAtomizeFlag and put the atom in the cache.
  JSAtom* early = mAtoms.AtomToJSAtom(cx, requested, cache);
  ASSERT_TRUE(early);
  EXPECT_EQ(mAtoms.AtomToJSAtom(cx, requested, cache), early) << "cached";
  EXPECT_TRUE(mAtoms.Get(requested)->flags & ParserAtom::kAtomizeFlag);

  ASSERT_TRUE(InstantiateUsedAtoms(cx, &mCx, mAtoms.Records(), cache));
  // The cache is indexed by record position, so the base of the table indexes is subtracted first.
  auto position = [](ParserAtomRef aRef) { return aRef - kTableAtomBase; };
  ASSERT_TRUE(cache.Get(position(shortName)));
  EXPECT_TRUE(cache.Get(position(shortName))->IsAtom());
  ASSERT_TRUE(cache.Get(position(longName)));
  EXPECT_FALSE(cache.Get(position(longName))->IsAtom());
  // The bulk step must keep an entry that is already filled; a second string would break pointer
  // identity with what the caller holds.
  EXPECT_EQ(cache.Get(position(requested)), early) << "the requested atom stays";
  ASSERT_TRUE(cache.Get(position(wide)));
  EXPECT_TRUE(cache.Get(position(wide))->HasTwoByteChars());
  EXPECT_FALSE(cache.Has(position(unused)));
  // The same text atomized by the engine is the same atom.
  JSAtom* again = AtomizeTwoByteChars(cx, u"seven77", 7);
  EXPECT_EQ(static_cast<JSString*>(again), cache.Get(position(shortName)));
}

TEST_F(ParserAtomStringsTest, PermanentAtoms) {
  JSContext* cx = mHeap.cx();
  StencilAtomCache cache;
  ParserAtomRef name = Intern(u"aPermanentSelfHostedName");
  mAtoms.MarkUsedByStencil(name);
  PermanentAtomsHolder holder;
  ASSERT_TRUE(InstantiateUsedAtomsPermanently(cx, &mCx, holder, mAtoms.Records(), cache));
  JSString* made = cache.Get(name - kTableAtomBase);
  ASSERT_TRUE(made);
  // At 24 characters this name is well past the 7 that still gave an atom in the previous test, so
  // the permanent path makes atoms regardless of length.
  EXPECT_TRUE(made->IsAtom());
  EXPECT_EQ(holder.set.Count(), 1u);
}

TEST_F(ParserAtomQueriesTest, StringBuilderFinishesAsParserAtoms) {
  test::StringHeap heap;
  StringBuilder sb(heap.cx());
  EXPECT_EQ(sb.FinishAsParserAtom(mAtoms), 0x20000074u);
  struct Row {
    std::u16string text;
  } rows[] = {{u"7"},         {u"ab"},          {u"200"}, {u"length"}, {u"someLongerName"},
              {u"caf\u00e9"}, {u"\u263a smile"}};
  for (const Row& row : rows) {
    ASSERT_TRUE(sb.Append(row.text.data(), row.text.size()));
    // Finishing also empties the builder, which is why one builder can serve all the rows without
    // their texts running together.
    ParserAtomRef atom = sb.FinishAsParserAtom(mAtoms);
    // The builder must reach the same index as direct interning, whichever form the text takes:
    // one or two characters, a small integer, a common name or a table record.
    EXPECT_EQ(atom, Intern(row.text));
    EXPECT_EQ(sb.Length(), 0u);
    // The text comes back through the builder.
    ASSERT_TRUE(sb.AppendASCII("<"));
    ASSERT_TRUE(sb.AppendParserAtomText(mAtoms, atom));
    ASSERT_TRUE(sb.AppendASCII(">"));
    EXPECT_EQ(sb.FinishAsParserAtom(mAtoms), Intern(u"<" + row.text + u">"));
  }
}

}  // namespace
}  // namespace js::frontend
