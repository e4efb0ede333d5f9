// Memory statistics over a started engine: notable strings and classes, grouping by content,
// anonymised collections, totals and the tab summary.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "js/src/gc/Heap.h"
#include "js/src/vm/MemoryStats.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/tests/RealmFixture.h"

namespace js::test {
namespace {

// The malloc sizes the test gives to chosen blocks (every other block measures 0).
std::map<const void*, size_t> gBlockSizes;

// Sizes come from the table and not from the real heap, so a test fixes exactly how many malloc
// bytes the collector sees.
size_t TableMallocSizeOf(const void* aBlock) {
  auto it = gBlockSizes.find(aBlock);
  return it == gBlockSizes.end() ? 0 : it->second;
}

// Gives each test a started realm with a global and an empty size table. The table is keyed by
// address, and a later string may get the address of an earlier block, so entries must not pass
// from one test to the next.
class MemoryStatsTest : public RealmTest {
 protected:
  void SetUp() override {
    RealmTest::SetUp();
    gBlockSizes.clear();
    ASSERT_NE(NewGlobal(), nullptr);
  }
  void TearDown() override {
    gBlockSizes.clear();
    RealmTest::TearDown();
  }

  // A heap string of aText (Latin-1, or two-byte with aTwoByte) whose characters measure
  // aMallocSize bytes; its cell size goes to *aCellSize.
  JSString* StringWithMallocSize(const std::string& aText, bool aTwoByte, size_t aMallocSize,
                                 size_t* aCellSize = nullptr) {
    // The string is made tenured because its cell size is read from its arena further down. The
    // two-byte path must not deflate, or this plain ASCII text would be stored as Latin-1.
    JSString* str;
    if (aTwoByte) {
      std::u16string wide(aText.begin(), aText.end());
      str = NewStringCopyNDontDeflate<AllowGC::Yes, char16_t>(mCx, wide.data(), wide.size(),
                                                              InitialHeap::Tenured);
    } else {
      str = NewStringCopyLatin1(mCx, reinterpret_cast<const Latin1Char*>(aText.data()),
                                aText.size(), InitialHeap::Tenured);
    }
    EXPECT_NE(str, nullptr);
    // A function that returns a value cannot use the ASSERT macros, so failure is recorded above
    // and passed on as null for the caller to assert.
    if (!str) return nullptr;
    EXPECT_EQ(str->HasTwoByteChars(), aTwoByte);
    // An inline string keeps its characters in its own cell and has no block to measure, so
    // callers must pass text too long for that.
    EXPECT_FALSE(str->IsInline());
    // The block is the characters, or the shared buffer header in front of them.
    const char* chars = static_cast<const char*>(str->RawChars());
    gBlockSizes[chars] = aMallocSize;
    // Whichever of the two addresses the collector asks about gives the same size. The exact
    // totals in the tests hold because it asks for only one of them.
    gBlockSizes[chars - 8] = aMallocSize;
    if (aCellSize) *aCellSize = reinterpret_cast<gc::Cell*>(str)->arena()->thingSize();
    mKeep.push_back(str);
    return str;
  }

  // The notable string of length aLength, or null.
  static const JS::NotableString* FindNotable(const JS::MemoryStats& aStats, size_t aLength) {
    for (const JS::ZoneMemoryStats& zone : aStats.zones) {
      for (const JS::NotableString& notable : zone.notableStrings) {
        // Length is the only key and the first match wins, so a test must give its string a length
        // that no other notable string has.
        if (notable.length == aLength) return &notable;
      }
    }
    return nullptr;
  }

  std::vector<JSString*> mKeep;
};

TEST_F(MemoryStatsTest, NotableThresholdIsInclusive) {
  size_t cellA = 0, cellB = 0;
  // Sizes that add up to exactly the threshold, and to one byte less.
  JSString* a = StringWithMallocSize(std::string(600, 'a'), false, 0, &cellA);
  JSString* b = StringWithMallocSize(std::string(601, 'b'), false, 0, &cellB);
  ASSERT_TRUE(a && b);
  // The cell size is known only once the string exists, so the blocks start at 0 and are set here.
  // Cell and block then add up to the threshold for a and to one byte less for b. Both addresses
  // must be rewritten, because either may be the one measured.
  gBlockSizes[static_cast<const char*>(a->RawChars())] = JS::kNotableThreshold - cellA;
  gBlockSizes[static_cast<const char*>(a->RawChars()) - 8] = JS::kNotableThreshold - cellA;
  gBlockSizes[static_cast<const char*>(b->RawChars())] = JS::kNotableThreshold - 1 - cellB;
  gBlockSizes[static_cast<const char*>(b->RawChars()) - 8] = JS::kNotableThreshold - 1 - cellB;

  JS::MemoryStats stats(TableMallocSizeOf);
  ASSERT_TRUE(JS::CollectMemoryStats(mCx, &stats, nullptr, false));
  const JS::NotableString* notable = FindNotable(stats, 600);
  ASSERT_NE(notable, nullptr);
  EXPECT_EQ(notable->total(), JS::kNotableThreshold);
  EXPECT_EQ(notable->numCopies, 1u);
  EXPECT_EQ(FindNotable(stats, 601), nullptr);
  // The notable string left the zone's remaining figures; the other stayed in them.
  EXPECT_GE(stats.zoneTotals.stringInfo.mallocHeapLatin1, JS::kNotableThreshold - 1 - cellB);
}

TEST_F(MemoryStatsTest, LongStringKeepsItsFirstEscapedCharacters) {
  std::string plain;
  // A repeating alphabet and not a single letter, so a prefix taken from the wrong offset would
  // differ.
  for (int i = 0; i < 5000; ++i) plain.push_back(char('a' + i % 26));
  std::string escaped(2000, '\n');
  ASSERT_TRUE(StringWithMallocSize(plain, false, 20000));
  ASSERT_TRUE(StringWithMallocSize(escaped, false, 20000));

  JS::MemoryStats stats(TableMallocSizeOf);
  ASSERT_TRUE(JS::CollectMemoryStats(mCx, &stats, nullptr, false));
  const JS::NotableString* first = FindNotable(stats, 5000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(strlen(first->buffer), JS::kMaxNotableStringChars);
  EXPECT_EQ(std::string(first->buffer), plain.substr(0, JS::kMaxNotableStringChars));

  // Escaping doubles every line feed, so fewer characters fit.
  const JS::NotableString* second = FindNotable(stats, 2000);
  ASSERT_NE(second, nullptr);
  std::string kept = second->buffer;
  EXPECT_LE(kept.size(), JS::kMaxNotableStringChars);
  // Each line feed takes two characters, a backslash and an n, so an odd limit can leave one
  // character unused.
  EXPECT_GE(kept.size(), JS::kMaxNotableStringChars - 1);
  EXPECT_EQ(kept.substr(0, 4), "\\n\\n");
}

TEST_F(MemoryStatsTest, EqualTextSharesAnEntryWhateverItsStorage) {
  std::string text(700, 'q');
  size_t latin1Cell = 0, twoByteCell = 0;
  ASSERT_TRUE(StringWithMallocSize(text, false, 9000, &latin1Cell));
  ASSERT_TRUE(StringWithMallocSize(text, true, 9000, &twoByteCell));

  JS::MemoryStats stats(TableMallocSizeOf);
  ASSERT_TRUE(JS::CollectMemoryStats(mCx, &stats, nullptr, false));
  const JS::NotableString* notable = FindNotable(stats, 700);
  ASSERT_NE(notable, nullptr);
  // Grouping goes by the characters and not by how they are stored, while the sizes stay apart by
  // width: 9000 bytes on each side, not 18000 on one.
  EXPECT_EQ(notable->numCopies, 2u);
  EXPECT_EQ(notable->gcHeapLatin1, latin1Cell);
  EXPECT_EQ(notable->gcHeapTwoByte, twoByteCell);
  EXPECT_EQ(notable->mallocHeapLatin1, 9000u);
  EXPECT_EQ(notable->mallocHeapTwoByte, 9000u);
}

TEST_F(MemoryStatsTest, RopesGroupWithTheirFlatText) {
  // Two ropes and a flat string of one text; the flat one carries the bytes that make the group
  // notable.
  ASSERT_EQ(Run("globalThis.left = 'rope-part-one-'.repeat(3); globalThis.r1 = left + String(4321);"
                " globalThis.r2 = left + String(4321); r1.length"),
            "46");
  // The 14 characters of the part three times over, plus four digits, make the 46 that the script
  // returned, and FindNotable looks for that length.
  std::string text = std::string("rope-part-one-rope-part-one-rope-part-one-") + "4321";
  ASSERT_TRUE(StringWithMallocSize(text, false, 20000));
  JS::MemoryStats stats(TableMallocSizeOf);
  ASSERT_TRUE(JS::CollectMemoryStats(mCx, &stats, nullptr, false));
  const JS::NotableString* notable = FindNotable(stats, text.size());
  ASSERT_NE(notable, nullptr);
  // The two ropes and the flat copy make three; the engine may hold further strings with this
  // text.
  EXPECT_GE(notable->numCopies, 3u);
  EXPECT_EQ(std::string(notable->buffer), text);
}

TEST_F(MemoryStatsTest, AnonymizedCollectionGroupsNoStringsButCountsThemAll) {
  std::string text(700, 'q');
  ASSERT_TRUE(StringWithMallocSize(text, false, 9000));
  ASSERT_TRUE(StringWithMallocSize(text, true, 9000));
  ASSERT_TRUE(StringWithMallocSize(std::string(5000, 'z'), false, 20000));

  JS::MemoryStats grouped(TableMallocSizeOf);
  ASSERT_TRUE(JS::CollectMemoryStats(mCx, &grouped, nullptr, false));
  // Collected straight after the grouped one with no script run between them, so both describe the
  // same strings and their totals can be compared exactly.
  JS::MemoryStats anonymous(TableMallocSizeOf);
  ASSERT_TRUE(JS::CollectMemoryStats(mCx, &anonymous, nullptr, true));

  size_t notables = 0;
  size_t seen = 0;
  for (const JS::ZoneMemoryStats& zone : anonymous.zones) {
    notables += zone.notableStrings.Length();
    seen += zone.stringsSeen;
  }
  // Anonymised, no string gets an entry, not even the 20000-byte one, yet stringsSeen and the byte
  // totals still include them all.
  EXPECT_EQ(notables, 0u);
  EXPECT_GT(seen, 3u);
  const JS::StringSizes& all = anonymous.zoneTotals.stringInfo;
  // 9000 bytes of the Latin-1 q string and 20000 of the z string.
  EXPECT_GE(all.mallocHeapLatin1, 29000u);
  EXPECT_GE(all.mallocHeapTwoByte, 9000u);

  // The grouped collection holds the same strings: its totals are taken before the notable
  // entries leave the zone records.
  EXPECT_EQ(grouped.zoneTotals.stringInfo.total(), all.total());
  // Adds the notable entries back to what is left in each zone. The sum matches the totals only if
  // moving a string into an entry neither loses its bytes nor leaves them behind as well.
  JS::StringSizes sum;
  for (const JS::ZoneMemoryStats& zone : grouped.zones) {
    sum.gcHeapLatin1 += zone.stringInfo.gcHeapLatin1;
    sum.gcHeapTwoByte += zone.stringInfo.gcHeapTwoByte;
    sum.mallocHeapLatin1 += zone.stringInfo.mallocHeapLatin1;
    sum.mallocHeapTwoByte += zone.stringInfo.mallocHeapTwoByte;
    for (const JS::NotableString& notable : zone.notableStrings) {
      sum.gcHeapLatin1 += notable.gcHeapLatin1;
      sum.gcHeapTwoByte += notable.gcHeapTwoByte;
      sum.mallocHeapLatin1 += notable.mallocHeapLatin1;
      sum.mallocHeapTwoByte += notable.mallocHeapTwoByte;
    }
  }
  EXPECT_EQ(sum.total(), all.total());
  EXPECT_GE(grouped.zones.Length(), 1u);
}

TEST_F(MemoryStatsTest, ObjectsAreMeasuredByRealmAndClass) {
  ASSERT_EQ(Run("globalThis.many = []; for (let i = 0; i < 2000; i++) many.push({i}); 1"), "1");
  JS::MemoryStats stats(TableMallocSizeOf);
  ASSERT_TRUE(JS::CollectMemoryStats(mCx, &stats, nullptr, false));

  // One record for each realm, user and system alike, with the totals kept outside this list.
  ASSERT_EQ(stats.realms.Length(), JS::CountUserRealms(mCx) + JS::CountSystemRealms(mCx));
  const JS::NotableClass* objects = nullptr;
  const JS::RealmMemoryStats* holder = nullptr;
  for (const JS::RealmMemoryStats& realm : stats.realms) {
    EXPECT_FALSE(realm.isTotals);
    for (const JS::NotableClass& notable : realm.notableClasses) {
      if (strcmp(notable.className, "Object") == 0) {
        // These pointers lead into the vectors of stats, so they hold only while stats lives
        // unchanged.
        objects = &notable;
        holder = &realm;
      }
    }
  }
  ASSERT_NE(objects, nullptr);
  // Counts at least 16 bytes for each of the 2000 objects, which is 32000 in all.
  EXPECT_GE(objects->objectsGCHeap, 2000u * 16);
  EXPECT_GE(objects->total(), JS::kNotableThreshold);
  EXPECT_GT(holder->scriptsGCHeap, 0u);
  // The totals hold what is left outside the notable entries.
  EXPECT_TRUE(stats.realmTotals.isTotals);
  EXPECT_TRUE(stats.zoneTotals.isTotals);
  // The totals are taken before the notable entries leave the realm records.
  EXPECT_GE(stats.realmTotals.classInfo.objectsGCHeap, objects->objectsGCHeap);
  EXPECT_LE(stats.realmTotals.classInfo.objectsGCHeap + stats.realmTotals.scriptsGCHeap,
            stats.gcHeapGCThings);
  // The + 1 turns "less than" into "at most": what is left in this realm plus its notable entry
  // may equal the total, as it does when no other realm has objects.
  EXPECT_LT(holder->classInfo.objectsGCHeap + objects->objectsGCHeap,
            stats.realmTotals.classInfo.objectsGCHeap + 1);
  // The chunks' bytes split into the collector's figures without a remainder.
  const JS::ZoneMemoryStats& z = stats.zoneTotals;
  EXPECT_GE(stats.gcHeapChunkTotal, size_t(1) << 20);
  EXPECT_EQ(stats.gcHeapChunkTotal % (size_t(1) << 20), 0u);
  // Each chunk in use has 16384 bytes of administration and unused chunks have none: with three
  // chunks of which one is unused, the figure is 2 * 16384 = 32768.
  EXPECT_EQ(stats.gcHeapChunkAdmin,
            (stats.gcHeapChunkTotal - stats.gcHeapUnusedChunks) / (size_t(1) << 20) * 16384);
  EXPECT_EQ(stats.gcHeapChunkTotal,
            stats.gcHeapUnusedChunks + stats.gcHeapDecommittedPages + z.gcHeapArenaAdmin +
                stats.gcHeapChunkAdmin + z.unusedGCThings.totalSize() + stats.gcHeapGCThings +
                stats.gcHeapUnusedArenas);
  EXPECT_GT(z.unusedGCThings.totalSize() + z.gcHeapArenaAdmin, 0u);
}

TEST_F(MemoryStatsTest, TabSummaryAddsOneZone) {
  ASSERT_TRUE(StringWithMallocSize(std::string(700, 'w'), false, 4000));
  ASSERT_EQ(Run("globalThis.some = [{}, {}, {}]; 1"), "1");
  JS::TabMemorySizes sizes;
  // Starts above zero to show that the call adds to the figures it is given and does not overwrite
  // them.
  sizes.other = 5;
  ASSERT_TRUE(JS::AddTabMemorySizes(mCx, mCx->Zone(), TableMallocSizeOf, nullptr, &sizes));
  EXPECT_GE(sizes.strings, 4000u);
  EXPECT_GT(sizes.objects, 0u);
  EXPECT_GT(sizes.other, 5u);
  // No private sizer was passed, so this figure stays untouched.
  EXPECT_EQ(sizes.private_, 0u);
}

// Gives the same 10 bytes for every interface, so a total that is not a multiple of 10 would show
// bytes from somewhere else.
struct CountingSizer : JS::ObjectPrivateSizer {
  size_t SizeOfPrivate(void* aIface) override {
    (void)aIface;
    return 10;
  }
};

TEST_F(MemoryStatsTest, PrivateSizerMeasuresWrappedObjects) {
  CountingSizer sizer;
  // Static, so that the lambda below can name it without a capture.
  static int wrapped;
  wrapped = 0;
  sizer.getPrivateInterface = [](void* aObject, void** aIface) {
    (void)aObject;
    *aIface = &wrapped;
    // Claims an interface for every object asked about, so ordinary objects are enough to reach
    // SizeOfPrivate.
    return true;
  };
  JS::MemoryStats stats(TableMallocSizeOf);
  ASSERT_TRUE(JS::CollectMemoryStats(mCx, &stats, &sizer, false));
  EXPECT_GT(stats.realmTotals.objectsPrivate, 0u);
  EXPECT_EQ(stats.realmTotals.objectsPrivate % 10, 0u);
}

TEST_F(MemoryStatsTest, ScriptSourcesAreMeasuredOncePerSource) {
  // The engine already holds sources of its own, so only the difference between two collections
  // means anything.
  JS::MemoryStats before(TableMallocSizeOf);
  ASSERT_TRUE(JS::CollectMemoryStats(mCx, &before, nullptr, false));
  // One new source holding four scripts.
  ASSERT_EQ(Run("function a() {} function b() {} function c() {} a(); b(); c(); 1"), "1");
  JS::MemoryStats after(TableMallocSizeOf);
  ASSERT_TRUE(JS::CollectMemoryStats(mCx, &after, nullptr, false));
  // A source is counted either in the common figure or in the notable list. Adding the two keeps
  // the count right when a source moves from one to the other.
  auto sources = [](const JS::MemoryStats& aStats) {
    return aStats.runtime.scriptSourceInfo.numScripts +
           aStats.runtime.notableScriptSources.Length();
  };
  // The top level and the three functions share one source, so the count rises by one and not by
  // four.
  EXPECT_EQ(sources(after), sources(before) + 1);
}

// The report-path fragments of the records, in field order, with their values.
std::string gPaths;
void CollectPath(void* aData, const char* aPath, size_t aBytes) {
  (void)aData;
  gPaths += std::string(aPath) + " " + std::to_string(aBytes) + "\n";
}

TEST(MemoryStatsPathsTest, EveryFieldHasItsReportPath) {
  JS::MemoryStats stats(TableMallocSizeOf);
  // The fields get different values, so a path paired with the wrong field changes the text.
  stats.gcHeapUnusedArenas = 3;
  stats.runtime.storeBufferGenerics = 5;
  stats.runtime.storeBufferOther = 1000;  // not reported
  JS::ZoneMemoryStats zone;
  zone.symbolsGCHeap = 11;
  zone.unusedGCThings.addToKind(2, 6);
  zone.unusedGCThings.addToKind(12, 1);
  zone.code.unused = 13;
  JS::RealmMemoryStats realm;
  realm.nonSyntacticLexicalScopesTable = 15;
  realm.classInfo.objectsNonHeapMisc = 17;
  // gPaths is global and CollectPath only appends to it. The four visits below must keep their
  // order, since the whole text is compared with the file.
  gPaths.clear();
  JS::VisitMemoryStatsPaths(stats, CollectPath, nullptr);
  JS::VisitRuntimeStatsPaths(stats.runtime, CollectPath, nullptr);
  JS::VisitZoneStatsPaths(zone, CollectPath, nullptr);
  JS::VisitRealmStatsPaths(realm, CollectPath, nullptr);
  std::ifstream in(std::string(DIAGNOSTICS_TEST_DATA) + "/memory-stats-paths.txt");
  std::stringstream golden;
  // If the file cannot be opened, nothing is read and the comparison below fails against an empty
  // text.
  golden << in.rdbuf();
  EXPECT_EQ(gPaths, golden.str());
}

}  // namespace
}  // namespace js::test
