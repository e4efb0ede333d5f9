// Atoms, common names and well-known symbols, over the test cell allocator.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#include "js/src/vm/AtomRefs.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/tests/TestCells.h"

namespace js {
namespace {

// mCells is a member, so its allocator exists before SetUp creates the context and goes away after
// TearDown has destroyed it. Each test therefore starts with an atoms table of its own, and atoms
// made in one test cannot satisfy a lookup in another.
class AtomsTest : public testing::Test {
 protected:
  void SetUp() override {
    mCx = JS::CreateContext(0, nullptr);
    ASSERT_NE(mCx, nullptr);
    ASSERT_TRUE(JS::InitSelfHostedCode(mCx, nullptr, 0, nullptr));
  }
  void TearDown() override { JS::DestroyContext(mCx); }
  JSRuntime* rt() { return mCx->runtime(); }

  test::TestCellScope mCells;
  JSContext* mCx = nullptr;
};

// Narrows each unit to one char, which keeps the text intact for the ASCII atoms compared here. An
// atom holding a unit above 255 would come out mangled.
std::string Text(JSAtom* aAtom) {
  std::string out;
  for (uint32_t i = 0; i < aAtom->Length(); ++i) {
    out += char(aAtom->CharAt(i));
  }
  return out;
}

// The rows sit on the borders between kinds. "200" is a static string while "256" is not; "007"
// has leading zeros and so is no index. 4294967294 (2^32 - 2) is the largest index and 4294967295
// is plain text. An index value is cached in the atom up to 65535, so 65536 is an index without a
// cached value.
TEST_F(AtomsTest, TextsThroughEveryEntryPoint) {
  enum Kind { Static, Index, Plain };
  struct Row {
    const char* text;
    Kind kind;
    bool cachedIndex;
    uint32_t index;
  };
  const Row kRows[] = {
      {"7", Static, false, 0},          {"42", Static, false, 0},
      {"200", Static, false, 0},        {"00", Static, false, 0},
      {"256", Index, true, 256},        {"007", Plain, false, 0},
      {"4294967294", Index, false, 0},  {"4294967295", Plain, false, 0},
      {"65535", Index, true, 65535},    {"65536", Index, false, 0},
      {"h11", Plain, false, 0},         {"hello world", Plain, false, 0},
  };
  for (const Row& row : kRows) {
    size_t n = strlen(row.text);
    JSAtom* latin1 = Atomize(mCx, row.text, n);
    ASSERT_NE(latin1, nullptr) << row.text;
    std::u16string wide(row.text, row.text + n);
    // Atoms are compared by pointer: the same text must give the same atom whichever encoding it
    // arrives in.
    EXPECT_EQ(AtomizeTwoByteChars(mCx, wide.data(), n), latin1) << row.text;
    EXPECT_EQ(AtomizeUTF8Chars(mCx, row.text, n), latin1) << row.text;
    EXPECT_TRUE(latin1->HasLatin1Chars());
    EXPECT_EQ(Text(latin1), row.text);
    EXPECT_EQ(latin1->Hash(), AtomHash(row.text, n));
    bool isStatic = rt()->staticStrings->Lookup(wide.data(), n) == latin1;
    EXPECT_EQ(isStatic, row.kind == Static) << row.text;
    // Static rows skip the index checks, so the false and 0 in their last two columns claim
    // nothing about those atoms.
    if (row.kind != Static) {
      EXPECT_EQ(latin1->IsIndexAtom(), row.kind == Index) << row.text;
      EXPECT_EQ(latin1->HasIndexValue(), row.cachedIndex) << row.text;
      if (row.cachedIndex) {
        EXPECT_EQ(latin1->IndexValue(), row.index);
      }
    }
  }
}

TEST_F(AtomsTest, EmptyTextGivesTheRuntimesEmptyAtom) {
  EXPECT_EQ(Atomize(mCx, "", 0), rt()->emptyString);
  EXPECT_EQ(AtomizeTwoByteChars(mCx, u"", 0), rt()->emptyString);
  EXPECT_EQ(AtomizeUTF8Chars(mCx, "", 0), rt()->emptyString);
  EXPECT_TRUE(rt()->emptyString->IsPermanentAtom());
}

TEST_F(AtomsTest, Utf8FormsAndInvalidBytes) {
  const char kEAcute[] = "\xC3\xA9";
  JSAtom* e = AtomizeUTF8Chars(mCx, kEAcute, 2);
  // The bytes C3 A9 decode to U+00E9, which still fits in one Latin-1 unit, so the answer comes
  // from the single-unit static strings and no new atom is made.
  EXPECT_EQ(e, rt()->staticStrings->unit[0xE9]);
  // 0x80 is a continuation byte with no lead byte before it. The call returns null and leaves an
  // exception pending, which has to be cleared before the atomizing calls that follow.
  EXPECT_EQ(AtomizeUTF8Chars(mCx, "\x80", 1), nullptr);
  EXPECT_EQ(mCx->Status(), ExceptionStatus::Throwing);
  EXPECT_STREQ(test::AsTestError(mCx->UnwrappedException())->report->errorMessageName,
               "JSMSG_MALFORMED_UTF8_CHAR");
  mCx->ClearExceptionIfThrowing();

  // "café!" as UTF-8 and UTF-16: one atom, stored in Latin-1; a unit above 255 keeps UTF-16.
  JSAtom* cafe = AtomizeUTF8Chars(mCx, "caf\xC3\xA9!", 6);
  ASSERT_NE(cafe, nullptr);
  EXPECT_EQ(AtomizeTwoByteChars(mCx, u"caf\u00E9!", 5), cafe);
  EXPECT_TRUE(cafe->HasLatin1Chars());
  // Seven bytes become three units: three bytes for U+20AC, then four bytes for U+1F600, which
  // takes a surrogate pair in UTF-16.
  JSAtom* euro = AtomizeUTF8Chars(mCx, "\xE2\x82\xAC\xF0\x9F\x98\x80", 7);
  ASSERT_NE(euro, nullptr);
  EXPECT_FALSE(euro->HasLatin1Chars());
  EXPECT_EQ(euro->Length(), 3u);
  EXPECT_EQ(AtomizeTwoByteChars(mCx, u"\u20AC\U0001F600", 3), euro);
}

TEST_F(AtomsTest, IndexToAtomAndPinning) {
  JSAtom* atom;
  ASSERT_TRUE(IndexToAtom(mCx, 0, &atom));
  EXPECT_EQ(atom, rt()->staticStrings->unit['0']);
  // 2^32 - 1 can be passed as an index argument, but it is one past the largest index, so the atom
  // has the right text without being an index atom.
  ASSERT_TRUE(IndexToAtom(mCx, 4294967295u, &atom));
  EXPECT_EQ(Text(atom), "4294967295");
  EXPECT_FALSE(atom->IsIndexAtom());
  ASSERT_TRUE(Uint64ToAtom(mCx, 18446744073709551615ull, &atom));
  EXPECT_EQ(Text(atom), "18446744073709551615");

  JSAtom* plain = Atomize(mCx, "pin me", 6);
  EXPECT_FALSE(plain->IsPinned());
  ASSERT_TRUE(PinAtom(mCx, plain));
  // Pinning twice succeeds and adds no second entry, which the length of 1 below confirms.
  ASSERT_TRUE(PinAtom(mCx, plain));
  EXPECT_TRUE(plain->IsPinned());
  EXPECT_EQ(rt()->atomsTable->Pinned().Length(), 1u);
  // A common name is permanent already, so PinAtom reports success and leaves the pinned list
  // alone.
  ASSERT_TRUE(PinAtom(mCx, rt()->commonNames[cn::abort]));
  EXPECT_EQ(rt()->atomsTable->Pinned().Length(), 1u);
}

TEST_F(AtomsTest, LengthLimitAndAllocationFailure) {
  // The check comes before the characters are read.
  EXPECT_EQ(AtomizeChars(mCx, reinterpret_cast<const Latin1Char*>("x"), JSString::kMaxLength + 1),
            nullptr);
  EXPECT_STREQ(test::AsTestError(mCx->UnwrappedException())->report->message,
               "allocation size overflow");
  mCx->ClearExceptionIfThrowing();

  // With no atom allocations left, the next new atom fails. The text must be one that is neither
  // static nor in the table, or the lookup would succeed without allocating.
  mCells.Counts().atomsBeforeFailure = 0;
  EXPECT_EQ(Atomize(mCx, "fresh text", 10), nullptr);
  EXPECT_TRUE(mCx->isThrowingOutOfMemory());
  EXPECT_EQ(rt()->hadOutOfMemory.load(), 1u);
}

TEST_F(AtomsTest, CommonNamesAndSymbols) {
  JSAtom** names = rt()->commonNames;
  EXPECT_EQ(Text(names[0]), "abort");
  // A fixed hash value ties the test to the exact hash function. Changing the function means
  // updating this number and the one for the iterator symbol below.
  EXPECT_EQ(names[0]->Hash(), 0x19809F68u);
  EXPECT_EQ(names[cn::empty], rt()->emptyString);
  EXPECT_EQ(Text(names[356]), "out of memory");
  EXPECT_EQ(Text(JS::ClassNameForKey(0, mCx)), "Null");
  EXPECT_EQ(Text(JS::ClassNameForKey(1, mCx)), "Object");
  // Names of one or two characters are covered by the static strings, so the common name has to be
  // that same atom. A second copy would break comparison by pointer.
  for (const char* shortName : {"as", "at", "by", "do", "id", "if", "in", "js", "of", "ok", ","}) {
    JSAtom* atom = Atomize(mCx, shortName, strlen(shortName));
    EXPECT_EQ(rt()->staticStrings->Lookup(reinterpret_cast<const Latin1Char*>(shortName),
                                          strlen(shortName)),
              atom)
        << shortName;
  }
  // Three-character names are not covered this way: "h11" is no static string, as the first test
  // shows, and still has to be permanent because it is a common name.
  for (const char* name : {"h11", "NFC", "css", "day"}) {
    JSAtom* atom = Atomize(mCx, name, 3);
    EXPECT_TRUE(atom->IsPermanentAtom()) << name;
  }
  JS::Symbol* dispose = rt()->wellKnownSymbols->Get(WellKnownSymbolCode::dispose);
  EXPECT_EQ(dispose->Code(), 13u);
  EXPECT_EQ(Text(dispose->Description()), "Symbol.dispose");
  // The symbol names lie in the common names in the order of the symbol codes, so code 13 is found
  // at kSymbolNameFirst + 13. Reordering one list without the other breaks this.
  EXPECT_EQ(Text(names[kSymbolNameFirst + 13]), "dispose");
  EXPECT_EQ(rt()->wellKnownSymbols->Get(WellKnownSymbolCode::iterator)->Description()->Hash(),
            0x6084EE9Bu);
}

TEST_F(AtomsTest, ZoneAtomCacheAnswersRepeatsAndCanBeDiscarded) {
  JS::Zone* zone = mCx->Zone();
  zone->PurgeAtomCache();
  // The uncached entry point goes to the table and does not create the zone's cache, which is why
  // the pointer is still null afterwards.
  JSAtom* uncached = AtomizeCharsUncached(mCx, reinterpret_cast<const Latin1Char*>("quiet"), 5);
  EXPECT_EQ(zone->atomCache, nullptr);
  JSAtom* first = Atomize(mCx, "quiet", 5);
  EXPECT_EQ(first, uncached);
  ASSERT_NE(zone->atomCache, nullptr);
  AtomLookup lookup;
  lookup.latin1 = reinterpret_cast<const Latin1Char*>("quiet");
  lookup.length = 5;
  lookup.hash = AtomHash("quiet", 5);
  EXPECT_EQ(zone->atomCache->Lookup(lookup), first);
  // Four newer atoms of the same set push it out; the table still has it.
  size_t made = 0;
  // The low 11 bits of the hash choose the set, so about one text in 2048 lands beside "quiet" and
  // four turn up after some 8000 tries. The bound of a million just keeps the loop finite.
  for (uint32_t n = 0; made < 4 && n < 1000000; ++n) {
    std::string text = "k" + std::to_string(n);
    if ((AtomHash(text.data(), text.size()) & 2047) == (lookup.hash & 2047)) {
      ASSERT_NE(Atomize(mCx, text.data(), text.size()), nullptr);
      ++made;
    }
  }
  EXPECT_EQ(zone->atomCache->Lookup(lookup), nullptr);
  EXPECT_EQ(Atomize(mCx, "quiet", 5), first);
  zone->PurgeAtomCache();
  EXPECT_EQ(Atomize(mCx, "quiet", 5), first);
}

TEST_F(AtomsTest, ZonesRecordTheAtomsAndSymbolsTheyUse) {
  JS::Zone* first = mCx->Zone();
  JS::Zone second(JS::ZoneKind::System);
  // Common names are permanent: using them records nothing.
  EXPECT_EQ(Atomize(mCx, "prototype", 9), rt()->commonNames[cn::prototype]);
  AtomRefRuntime::RecordAtomRef(mCx, rt()->commonNames[cn::prototype]);
  EXPECT_EQ(first->atomRefs.BlockCount(), 0u);

  JSAtom* fresh = Atomize(mCx, "zone-local text", 15);
  EXPECT_TRUE(first->atomRefs.TestBit(test::TestCellBit(fresh)));
  EXPECT_FALSE(second.atomRefs.TestBit(test::TestCellBit(fresh)));

  JSAtom* key = Atomize(mCx, "app.key", 7);
  // The description is passed as an atom of its own. Recording the symbol must record this key
  // too: the second zone does not atomize "app.key" itself, yet its bit is checked below.
  JS::Symbol* registered = test::NewTestSymbol(mCx, kRegisteredSymbolCode, key);
  JS::Value value = JS::SymbolValue(registered);
  ASSERT_TRUE(AtomRefRuntime::RecordValueRef(mCx, &value));
  mCx->SetZone(&second);
  ASSERT_TRUE(AtomRefRuntime::RecordValueRef(mCx, &value));
  // The atom cache of the second zone is its own: atomizing there records the reference too.
  EXPECT_EQ(Atomize(mCx, "zone-local text", 15), fresh);
  // The context must leave the local zones before they are destroyed at the end of the test; the
  // last line does the same for the third zone.
  mCx->SetZone(first);
  for (JS::Zone* zone : {first, &second}) {
    EXPECT_TRUE(zone->atomRefs.TestBit(test::TestCellBit(registered)));
    EXPECT_TRUE(zone->atomRefs.TestBit(test::TestCellBit(key)));
    EXPECT_TRUE(zone->atomRefs.TestBit(test::TestCellBit(fresh)));
  }

  JS::Zone third(JS::ZoneKind::System);
  mCx->SetZone(&third);
  JS::Value iterator = JS::SymbolValue(rt()->wellKnownSymbols->Get(WellKnownSymbolCode::iterator));
  ASSERT_TRUE(AtomRefRuntime::RecordValueRef(mCx, &iterator));
  // Well-known symbols are permanent like the common names, so the call succeeds without
  // allocating a block of reference bits.
  EXPECT_EQ(third.atomRefs.BlockCount(), 0u);
  mCx->SetZone(first);
}

TEST_F(AtomsTest, AChildRuntimeSharesNamesAndSymbolsButNotItsTable) {
  JSRuntime* parent = rt();
  JSAtom* parentOnly = Atomize(mCx, "only in the parent", 18);
  // The child borrows names, symbols and the empty string from the parent, so it is destroyed
  // inside the thread, and the join comes before TearDown can destroy the parent.
  std::thread child([&] {
    JSContext* cx = JS::CreateContext(0, parent);
    ASSERT_NE(cx, nullptr);
    ASSERT_TRUE(JS::InitSelfHostedCode(cx, nullptr, 0, nullptr));
    EXPECT_EQ(cx->runtime()->commonNames, parent->commonNames);
    EXPECT_EQ(cx->runtime()->wellKnownSymbols, parent->wellKnownSymbols);
    EXPECT_EQ(cx->runtime()->emptyString, parent->emptyString);
    EXPECT_NE(cx->runtime()->atomsTable, parent->atomsTable);
    EXPECT_EQ(Atomize(cx, "abort", 5), parent->commonNames[0]);
    // This text is in the parent's own table, which the child does not search, so the child makes
    // another atom. Across runtimes, different pointers do not mean different text.
    JSAtom* own = Atomize(cx, "only in the parent", 18);
    EXPECT_NE(own, parentOnly);
    JS::DestroyContext(cx);
  });
  child.join();
}

}  // namespace
}  // namespace js
