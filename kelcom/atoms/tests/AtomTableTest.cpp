/*
 * Checks the atom table through its public functions and the counters in halvane::detail. The
 * table is created once per process and shared by the tests, so the fixture drains the main-thread
 * queue and collects unused atoms around each test, which lets the tests compare exact unused
 * counts. They cover the static rows, UTF-8 and UTF-16 lookups, buffer sharing, revival, the
 * scheduling of collections and eight threads atomizing the same texts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kelcom/atoms/InternedAtom.h"
#include "kelcom/atoms/bqQzAtoms.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/hlvglue/HlvMemory.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane {
namespace {

class AtomTableTest : public ::testing::Test {
 protected:
  // The thread is marked as main first because AtomizeMainThread asserts it. InitAtomTable runs
  // only when there is no table, since a second call would abort. The closing collection removes
  // what earlier tests left unreferenced, so a test starts with 0 unused atoms.
  void SetUp() override {
    MarkCurrentThreadAsMain();
    if (!detail::AtomTableExists()) {
      InitAtomTable();
    }
    detail::ResetAppShutdownForTesting();
    ProcessPendingMainThreadEvents();
    CollectUnusedAtoms();
    ASSERT_EQ(detail::UnusedDynamicAtomCount(), 0u);
  }
  void TearDown() override {
    ProcessPendingMainThreadEvents();
    CollectUnusedAtoms();
    detail::ResetAppShutdownForTesting();
  }
};

RefPtr<InternedAtom> Atomize(const std::u16string& aText) { return AtomizeString(aText.c_str()); }

std::u16string TextOf(InternedAtom* aAtom) {
  return std::u16string(aAtom->GetUTF16String(), aAtom->GetLength());
}

TEST_F(AtomTableTest, EveryStaticAtomIsFoundByItsText) {
  ASSERT_GT(bqQzAtoms::kCount, 12u);
  for (uint32_t i = 0; i < bqQzAtoms::kCount; ++i) {
    InternedStaticAtom* atom = const_cast<InternedStaticAtom*>(&bqQzAtoms::Array()[i]);
    const std::u16string text = TextOf(atom);
    ASSERT_EQ(atom->GetUTF16String()[atom->GetLength()], u'\0') << i;
    EXPECT_TRUE(atom->IsStatic());
    // RegisterStaticAtoms files a row under the hash it carries. If that differed from
    // HashAtomText, atomizing the text would miss the row and create a dynamic atom.
    EXPECT_EQ(atom->hash(), HashAtomText(text.data(), text.size())) << i;
    EXPECT_EQ(atom->IsAsciiLowercase(),
              text.find_first_of(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::u16string::npos)
        << i;
    RefPtr<InternedAtom> found = Atomize(text);
    EXPECT_EQ(found.get(), atom) << i;
    bqDependentString view(text.c_str(), text.size());
    EXPECT_EQ(GetStaticAtom(view), atom) << i;
  }
}

TEST_F(AtomTableTest, FixedRowsOfTheStaticTable) {
  EXPECT_EQ(&bqQzAtoms::Array()[0], bqQzAtoms::SystemPrincipal);
  EXPECT_EQ(TextOf(bqQzAtoms::SystemPrincipal), u"[System Principal]");
  EXPECT_EQ(&bqQzAtoms::Array()[1], bqQzAtoms::_empty);
  EXPECT_EQ(bqQzAtoms::_empty->hash(), 0u);
  EXPECT_TRUE(bqQzAtoms::_empty->IsAsciiLowercase());
  EXPECT_EQ(Atomize(u"").get(), bqQzAtoms::_empty);
  EXPECT_EQ(Atomize(u"7").get(), bqQzAtoms::_7);
  EXPECT_EQ(&bqQzAtoms::Array()[bqQzAtoms::kCount - 1], bqQzAtoms::femorphology);
  EXPECT_EQ(Atomize(u"br").get(), bqQzAtoms::br);
  EXPECT_EQ(Atomize(u"onstatechange").get(), bqQzAtoms::onstatechange);
  EXPECT_EQ(Atomize(u"hlvgeneratedcontentimage").get(), bqQzAtoms::hlvgeneratedcontentimage);
}

// The texts that components compare by pointer with static atoms (event types, attribute and
// element names, counter-style names, placeholder batch names ...) must all be rows of the table;
// one that is missing would silently become a dynamic atom and every such comparison would fail.
TEST_F(AtomTableTest, EveryTextComparedAsStaticIsAStaticAtom) {
  std::ifstream list(VORNIX_TEST_DATA_DIR "/NamedStaticAtoms.txt", std::ios::binary);
  ASSERT_TRUE(list.is_open());
  std::string line;
  size_t texts = 0;
  while (std::getline(list, line)) {
    if (line.empty() || line[0] == '#') continue;
    // A line with just one quote would pass both checks below, and size() - 2 would then wrap
    // around.
    ASSERT_GE(line.size(), 2u) << line;
    ASSERT_EQ(line.front(), '"') << line;
    ASSERT_EQ(line.back(), '"') << line;
    const std::string utf8 = line.substr(1, line.size() - 2);
    // The list is ASCII: widening each byte gives the UTF-16 text.
    const std::u16string text(utf8.begin(), utf8.end());
    bqDependentString view(text.c_str(), text.size());
    InternedStaticAtom* atom = GetStaticAtom(view);
    EXPECT_NE(atom, nullptr) << "\"" << utf8 << "\" is not a static atom";
    if (atom) {
      EXPECT_GE(atom, &bqQzAtoms::Array()[0]);
      EXPECT_LT(atom, &bqQzAtoms::Array()[bqQzAtoms::kCount]);
      EXPECT_EQ(Atomize(text).get(), atom) << utf8;
    }
    ++texts;
  }
  EXPECT_GT(texts, 12u);
  EXPECT_EQ(TextOf(const_cast<InternedStaticAtom*>(&bqQzAtoms::Array()[bqQzAtoms::kCount - 2])),
            u"feconvolvematrix");
}

TEST_F(AtomTableTest, DynamicAtomsAreSharedByPointer) {
  RefPtr<InternedAtom> a = Atomize(u"not-a-static-atom");
  RefPtr<InternedAtom> b = Atomize(u"not-a-static-atom");
  ASSERT_TRUE(a->IsDynamic());
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->AsDynamic()->RefCount(), 2u);
  // The capital M makes this a different text. Its only reference ends with the statement, which
  // leaves an unused atom for TearDown to collect.
  EXPECT_NE(Atomize(u"not-a-static-atoM").get(), a.get());
  bqDependentString view(u"not-a-static-atom");
  EXPECT_EQ(GetStaticAtom(view), nullptr);
  // SetUp emptied the caches, so this call goes through the table and fills the slot that the next
  // one reads.
  EXPECT_EQ(AtomizeMainThread(view).get(), a.get());
  EXPECT_EQ(AtomizeMainThread(view).get(), a.get());  // now from the cache
}

TEST_F(AtomTableTest, UTF8AndUTF16FormsGiveOneAtom) {
  struct {
    const char* mUTF8;
    std::u16string mUTF16;
  } rows[] = {
      {"div", u"div"},                                    // static
      {"caf\xC3\xA9-\xE2\x82\xAC", u"caf\u00E9-\u20AC"},  // two- and three-byte sequences
      {"\xF0\x9F\x98\x80 grin", u"\U0001F600 grin"},      // a surrogate pair
      {"bad\xC3(", u"bad\uFFFD("},                        // malformed: replacement character
      {"\xED\xA0\x80x", u"\uFFFD\uFFFD\uFFFDx"},          // an encoded surrogate is malformed
  };
  for (const auto& row : rows) {
    // Malformed rows take the converting path in AtomizeCString, while the others are hashed and
    // compared as UTF-8. Both must arrive at the atom of the UTF-16 text.
    RefPtr<InternedAtom> fromUTF8 = AtomizeUTF8(row.mUTF8);
    RefPtr<InternedAtom> fromUTF16 = Atomize(row.mUTF16);
    EXPECT_EQ(fromUTF8.get(), fromUTF16.get()) << row.mUTF8;
    EXPECT_EQ(TextOf(fromUTF8), row.mUTF16) << row.mUTF8;
    bqCString back;
    fromUTF16->ToUTF8String(back);
    // ToUTF8String writes U+FFFD as the well-formed bytes EF BF BD, so the malformed rows now go
    // through the direct UTF-8 path.
    RefPtr<InternedAtom> again = AtomizeCString(back);
    EXPECT_EQ(again.get(), fromUTF16.get());
  }
  // Atomized from UTF-8 first, then found from UTF-16.
  RefPtr<InternedAtom> first = AtomizeUTF8("utf8-first-\xC3\xA9");
  EXPECT_EQ(Atomize(u"utf8-first-\u00E9").get(), first.get());
}

TEST_F(AtomTableTest, ToStringSharesInsteadOfCopying) {
  bqString text;
  bqQzAtoms::div->ToString(text);
  // Equal pointers, not just equal text, show that nothing was copied.
  EXPECT_EQ(text.get(), bqQzAtoms::div->GetUTF16String());
  RefPtr<InternedAtom> dynamic = Atomize(u"shared-buffer-text");
  bqString copy;
  dynamic->ToString(copy);
  EXPECT_EQ(copy.GetStringBuffer(), dynamic->AsDynamic()->Buffer());
  EXPECT_EQ(copy.get(), dynamic->GetUTF16String());

  // A dynamic atom made from a shared buffer takes that buffer.
  bqString owned;
  owned.AssignChars(u"adopted-buffer-text");
  ASSERT_TRUE(owned.GetStringBuffer());
  RefPtr<InternedAtom> adopted = AtomizeString(owned);
  EXPECT_EQ(adopted->AsDynamic()->Buffer(), owned.GetStringBuffer());
}

TEST_F(AtomTableTest, LowerCaseAtom) {
  RefPtr<InternedAtom> atom = Atomize(u"DiV");
  EXPECT_FALSE(atom->IsAsciiLowercase());
  LowerCaseAtom(atom);
  EXPECT_EQ(atom.get(), bqQzAtoms::div);
  InternedAtom* before = atom.get();
  LowerCaseAtom(atom);
  EXPECT_EQ(atom.get(), before);
  RefPtr<InternedAtom> accented = Atomize(u"\u00C9T\u00C9");  // only A to Z are lowered
  LowerCaseAtom(accented);
  EXPECT_EQ(TextOf(accented), u"\u00C9t\u00C9");
}

TEST_F(AtomTableTest, UnreferencedAtomsStayFindableUntilCollected) {
  InternedAtom* raw;
  {
    RefPtr<InternedAtom> atom = Atomize(u"comes-and-goes");
    // Only the address is kept, for the comparison below. The count is 0 once the block ends, so
    // raw must not be dereferenced.
    raw = atom.get();
  }
  EXPECT_EQ(detail::UnusedDynamicAtomCount(), 1u);
  // Finds the same entry, and Revive takes the count from 0 to 1 and the unused total from 1 to 0.
  RefPtr<InternedAtom> revived = Atomize(u"comes-and-goes");
  EXPECT_EQ(revived.get(), raw);
  EXPECT_EQ(detail::UnusedDynamicAtomCount(), 0u);
  revived = nullptr;
  EXPECT_EQ(detail::UnusedDynamicAtomCount(), 1u);
  CollectUnusedAtoms();
  EXPECT_EQ(detail::UnusedDynamicAtomCount(), 0u);
}

TEST_F(AtomTableTest, TenThousandUnusedAtomsScheduleOneCollection) {
  RefPtr<InternedAtom> kept = Atomize(u"kept-through-collection");
  AtomsSizes before;
  // A size function that always returns 1 turns the byte total into a count of dynamic atoms.
  AddSizeOfAtoms([](const void*) -> size_t { return 1; }, before);
  // Each pass atomizes a distinct text, ending in the character 0x4E00 + i, and drops its only
  // reference at once. That makes 9999 unused atoms, one short of the threshold.
  for (uint32_t i = 0; i < kAtomGCThreshold - 1; ++i) {
    Atomize(u"garbage-" + std::u16string(1, char16_t(0x4E00 + i)));
  }
  EXPECT_EQ(detail::UnusedDynamicAtomCount(), kAtomGCThreshold - 1);
  EXPECT_FALSE(detail::AtomCollectionPending());
  // Release sees an old total of 9999 here, equal to kAtomGCThreshold - 1, and schedules the
  // collection.
  Atomize(u"the-ten-thousandth");
  EXPECT_TRUE(detail::AtomCollectionPending());
  Atomize(u"one-more");  // already pending: not scheduled twice
  AtomsSizes full;
  AddSizeOfAtoms([](const void*) -> size_t { return 1; }, full);
  // The 9999 garbage atoms and the two named ones make 10001 new objects; none is freed before the
  // events are processed.
  EXPECT_EQ(full.mDynamicAtomObjects, before.mDynamicAtomObjects + kAtomGCThreshold + 1);

  ProcessPendingMainThreadEvents();
  EXPECT_FALSE(detail::AtomCollectionPending());
  EXPECT_EQ(detail::UnusedDynamicAtomCount(), 0u);
  AtomsSizes after;
  AddSizeOfAtoms([](const void*) -> size_t { return 1; }, after);
  EXPECT_EQ(after.mDynamicAtomObjects, before.mDynamicAtomObjects);
  EXPECT_EQ(Atomize(u"kept-through-collection").get(), kept.get());
  ProcessPendingMainThreadEvents();  // nothing else was queued
}

TEST_F(AtomTableTest, TheAllocatorCanMeasureTheTable) {
  RefPtr<InternedAtom> atom = Atomize(u"measured-by-the-allocator");
  AtomsSizes sizes;
  // Every pointer handed to the size function must be the start of a heap block.
  AddSizeOfAtoms(hlv_malloc_size_of, sizes);
  EXPECT_GT(sizes.mTable, 512 * sizeof(void*));
  EXPECT_GT(sizes.mDynamicAtomObjects, 0u);
}

TEST_F(AtomTableTest, NoCollectionIsScheduledLateInShutdown) {
  AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase::KelcomShutdownThreads);
  // The flag is set before the phase check returns, so it reads true although no runnable was
  // queued.
  ScheduleUnusedAtomCollection();
  EXPECT_TRUE(detail::AtomCollectionPending());  // stays set, so nothing is queued again
  ProcessPendingMainThreadEvents();
  EXPECT_TRUE(detail::AtomCollectionPending());
  CollectUnusedAtoms();
}

// One per thread: mSeen[n] is the atom that the thread got for text n. The threads write to
// separate vectors, so they need no lock.
struct RaceArgs {
  uint32_t mThread;
  std::vector<InternedAtom*> mSeen;
};

constexpr uint32_t kRaceTexts = 2000;

void AtomizeMany(void* aArg) {
  auto* args = static_cast<RaceArgs*>(aArg);
  // 7 and 2000 have no common factor, so the index below takes every value from 0 to 1999 exactly
  // once. Thread 0 visits 0, 7, 14 and thread 1 visits 131, 138, 145, which mixes first insertions
  // with lookups.
  for (uint32_t i = 0; i < kRaceTexts; ++i) {
    // Every thread atomizes every text, each thread in its own order.
    const uint32_t n = (i * 7 + args->mThread * 131) % kRaceTexts;
    std::u16string text = u"race-" + std::u16string(1, char16_t(0x3400 + n));
    RefPtr<InternedAtom> atom = AtomizeString(text.c_str());
    args->mSeen[n] = atom.forget();  // keeps its reference until the test checks it
  }
}

TEST_F(AtomTableTest, ConcurrentAtomizationYieldsOneAtomPerText) {
  constexpr uint32_t kThreads = 8;
  // Sized up front and not resized later, so the addresses handed to the threads stay valid.
  std::vector<RaceArgs> args(kThreads);
  std::vector<KTThread*> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    args[t].mThread = t;
    args[t].mSeen.assign(kRaceTexts, nullptr);
    threads.push_back(KT_CreateThread(KT_USER_THREAD, AtomizeMany, &args[t], KT_PRIORITY_NORMAL,
                                      KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0));
    ASSERT_TRUE(threads.back());
  }
  for (KTThread* thread : threads) {
    KT_JoinThread(thread);
  }
  for (uint32_t n = 0; n < kRaceTexts; ++n) {
    InternedAtom* atom = args[0].mSeen[n];
    ASSERT_TRUE(atom);
    // The creating thread's reference is the initial count of 1, and each of the other seven
    // threads adds one, which makes 8.
    EXPECT_EQ(atom->AsDynamic()->RefCount(), kThreads);
    for (uint32_t t = 1; t < kThreads; ++t) {
      EXPECT_EQ(args[t].mSeen[n], atom);
    }
  }
  // The eighth release of a text takes its count to 0. The resulting 2000 unused atoms stay below
  // the threshold of 10000, so no collection is scheduled.
  for (RaceArgs& a : args) {
    for (InternedAtom* atom : a.mSeen) {
      atom->Release();
    }
  }
  EXPECT_EQ(detail::UnusedDynamicAtomCount(), kRaceTexts);
}

using AtomTableDeathTest = AtomTableTest;

TEST_F(AtomTableDeathTest, StaticRegistrationHappensOnce) {
  // SetUp has made sure that the table exists, so this is a repeated call. A death test runs its
  // statement in a child process, so the abort leaves the table of this process alone.
  EXPECT_DEATH(
      InitAtomTable(),
      "HLV_RELEASE_ASSERT\\(!gStaticAtomsDone\\) \\(Static atom insertion is finished!\\)");
}

}  // namespace
}  // namespace halvane
