// Property maps: layouts by slot number, the shared tree, lookup tables and their cache,
// sealing and freezing, and dictionary maps.
#include <gtest/gtest.h>

#include <string>

#include "js/src/vm/PropMap.h"
#include "js/src/vm/tests/ObjectTestHeap.h"

namespace js::test {
namespace {

// Builds chains of property maps directly, without going through object operations, and checks
// their links, headers, tables and resulting flags. A chain is held as its last map plus a length,
// which counts the entries used in that last map alone; additions update both through pointers.
// Maps hold eight entries, so nine properties end in a second map with length 1. AddNamed grows
// shared chains, where equal additions lead to the same maps, while the derived fixture keeps one
// dictionary chain in its fields and also removes from it.
class PropMapTest : public testing::Test {
 protected:
  ObjectTestHeap heap;
  JSContext* cx() { return heap.cx(); }

  // Appends properties p<first> .. p<last> to a chain.
  void AddNamed(PropMap** aMap, uint32_t* aLength, int aFirst, int aLast, uint32_t aReserved = 0) {
    for (int i = aFirst; i <= aLast; ++i) {
      uint32_t flags = 0;
      uint32_t slot;
      std::string name = "p" + std::to_string(i);
      // A failed assertion leaves only this helper, so the calling test goes on with the chain as
      // far as it was built.
      ASSERT_TRUE(SharedPropMap::AddProperty(cx(), aReserved, aMap, aLength, heap.key(name.c_str()),
                                             kDefaultDataFlags, &flags, &slot));
    }
  }
};

TEST_F(PropMapTest, FirstMapIsCompactUpToSlot248) {
  // The first property takes the slot right after the reserved ones. Starting at 248, the eight
  // entries of a map end at slot 255, the largest number a byte can hold; starting at 249 they
  // would pass it.
  struct {
    uint32_t reserved;
    bool compact;
  } cases[] = {{0, true}, {248, true}, {249, false}};
  for (const auto& c : cases) {
    PropMap* map = nullptr;
    uint32_t length = 0;
    uint32_t flags = 0, slot;
    ASSERT_TRUE(SharedPropMap::AddProperty(cx(), c.reserved, &map, &length, heap.key("x"),
                                           kDefaultDataFlags, &flags, &slot));
    EXPECT_EQ(slot, c.reserved);
    EXPECT_EQ(map->isCompact(), c.compact) << "reserved " << c.reserved;
    EXPECT_EQ(map->getPropertyInfo(0).slot(), c.reserved);
  }
}

TEST_F(PropMapTest, NinthAndSeventeenthPropertiesLinkMaps) {
  PropMap* map = nullptr;
  uint32_t length = 0;
  // p0 to p7 fill the first map and p8 starts the second, hence length 1.
  AddNamed(&map, &length, 0, 8);
  EXPECT_EQ(length, 1u);
  EXPECT_FALSE(map->isCompact());
  // The mask drops the low four header bits. The field from bit 9 up reads 1 with one map before
  // this one, and 2 below with two.
  EXPECT_EQ(map->header() & 0xFFF0, PropMap::kHasPrevFlag | (1u << 9));
  EXPECT_TRUE(map->previous()->isCompact());
  AddNamed(&map, &length, 9, 16);
  // Seventeen properties reach a third map, the first one here that may carry a table.
  EXPECT_EQ(map->header() & 0xFFF0, PropMap::kHasPrevFlag | PropMap::kCanHaveTableFlag | (2u << 9));
}

TEST_F(PropMapTest, EqualAdditionsShareMapsAndSiblingsShareTheirParent) {
  PropMap* a = nullptr;
  uint32_t aLength = 0;
  AddNamed(&a, &aLength, 0, 2);
  PropMap* b = nullptr;
  uint32_t bLength = 0;
  AddNamed(&b, &bLength, 0, 2);
  // The second chain also started from null, so it came to this map by repeating the same keys,
  // flags and reserved count.
  EXPECT_EQ(a, b);
  EXPECT_EQ(aLength, bLength);

  // Two different fourth properties after the same three: two children of one parent.
  PropMap* left = a;
  // Each user of the shared map has its own length; 3 means that it sees entries 0 to 2, whatever
  // others write after them.
  uint32_t leftLength = 3;
  PropMap* right = a;
  uint32_t rightLength = 3;
  PropMap* third = a;
  uint32_t thirdLength = 3;
  uint32_t flags = 0, slot;
  ASSERT_TRUE(SharedPropMap::AddProperty(cx(), 0, &left, &leftLength, heap.key("l"),
                                         kDefaultDataFlags, &flags, &slot));
  EXPECT_EQ(left, a) << "the first continuation is written in place";
  ASSERT_TRUE(SharedPropMap::AddProperty(cx(), 0, &right, &rightLength, heap.key("r"),
                                         kDefaultDataFlags, &flags, &slot));
  // Entry 3 already holds "l", so "r" cannot go there and gets a child map, whose parent index 2
  // is the last entry both branches share.
  ASSERT_NE(right, a);
  auto* rightShared = static_cast<SharedPropMap*>(right);
  EXPECT_EQ(rightShared->parent().map(), a);
  EXPECT_EQ(rightShared->parent().index(), 2u);
  // A single child is held without a set.
  EXPECT_FALSE(a->hasChildrenSet());
  ASSERT_TRUE(SharedPropMap::AddProperty(cx(), 0, &third, &thirdLength, heap.key("t"),
                                         kDefaultDataFlags, &flags, &slot));
  EXPECT_TRUE(a->hasChildrenSet()) << "the second child turns the children into a set";
  // Both branches are found again.
  PropMap* again = a;
  uint32_t againLength = 3;
  ASSERT_TRUE(SharedPropMap::AddProperty(cx(), 0, &again, &againLength, heap.key("r"),
                                         kDefaultDataFlags, &flags, &slot));
  EXPECT_EQ(again, right);
  // A shorter user of the shared map does not see the longer one's entries.
  uint32_t index;
  // "l" sits at entry 3, which is outside a length of 3 and inside a length of 4.
  EXPECT_EQ(a->lookup(cx(), 3, heap.key("l"), &index), nullptr);
  EXPECT_EQ(a->lookup(cx(), 4, heap.key("l"), &index), a);
}

TEST_F(PropMapTest, TableFromSeventeenPropertiesWithLinearFallback) {
  PropMap* map = nullptr;
  uint32_t length = 0;
  AddNamed(&map, &length, 0, 15);
  uint32_t index;
  // lookup returns the map that holds the key and fills index; C++17 evaluates that call before
  // getKey's argument is read.
  EXPECT_EQ(map->lookup(cx(), length, heap.key("p3"), &index)->getKey(index), heap.key("p3"));
  EXPECT_FALSE(map->canHaveTable()) << "16 properties are searched linearly";

  AddNamed(&map, &length, 16, 16);
  ASSERT_TRUE(map->canHaveTable());
  // Arms one failure, which the next lookup uses up: it still finds p5 by walking the maps, and
  // the lookup after it gets its table.
  detail::FailPropMapTableAllocationsForTesting(1);
  PropMap* holder = map->lookup(cx(), length, heap.key("p5"), &index);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->getKey(index), heap.key("p5"));
  EXPECT_FALSE(map->hasTable());
  EXPECT_FALSE(cx()->IsExceptionPending()) << "a failed table leaves no exception";

  holder = map->lookup(cx(), length, heap.key("p16"), &index);
  ASSERT_TRUE(map->hasTable());
  EXPECT_EQ(holder, map);
  // 16 is two full maps of eight, so p16 is entry 0 of the third.
  EXPECT_EQ(index, 0u);

  // The table moves forward with the chain.
  PropMapTable* table = map->table();
  // p17 to p23 fill the third map and p24 starts a fourth, which must take over the same table
  // object.
  AddNamed(&map, &length, 17, 24);
  EXPECT_EQ(map->table(), table);
  EXPECT_EQ(map->lookup(cx(), length, heap.key("p24"), &index), map);
}

TEST_F(PropMapTest, NegativeLookupsAreCached) {
  PropMap* map = nullptr;
  uint32_t length = 0;
  AddNamed(&map, &length, 0, 20);
  uint32_t index;
  PropertyKey absent = heap.key("absent");
  // This one lookup both builds the table and stores the miss in its cache.
  EXPECT_EQ(map->lookup(cx(), length, absent, &index), nullptr);
  PropMapTable* table = map->table();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->cache[0].key, absent);
  // A result of 0 stands for a key that is not there.
  EXPECT_EQ(table->cache[0].result, 0u);
  EXPECT_EQ(map->lookup(cx(), length, heap.key("p1"), &index)->getKey(index), heap.key("p1"));
  EXPECT_EQ(table->cache[1].key, absent) << "a new key shifts the older one down";
}

// A key looked up (and missed) just before it is added is found after, whether it lands in the
// map that holds the table or in a new map the table moves to.
TEST_F(PropMapTest, AddingAKeyReplacesItsCachedMiss) {
  // With 20 properties, p20 goes to entry 4 of the third map, next to the table. With 24, three
  // maps are full and p24 starts a fourth.
  for (int existing : {20, 24}) {
    SCOPED_TRACE(existing);
    PropMap* map = nullptr;
    uint32_t length = 0;
    AddNamed(&map, &length, 0, existing - 1);
    uint32_t index;
    std::string late = "p" + std::to_string(existing);
    // This miss is now in the cache; if adding the key left it there, the lookup below would still
    // answer null.
    ASSERT_EQ(map->lookup(cx(), length, heap.key(late.c_str()), &index), nullptr);
    ASSERT_TRUE(map->hasTable());
    PropMap* before = map;
    AddNamed(&map, &length, existing, existing);
    EXPECT_EQ(map != before, existing == 24) << "the 25th property starts a map";
    PropMap* holder = map->lookup(cx(), length, heap.key(late.c_str()), &index);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->getKey(index), heap.key(late.c_str()));
  }
}

TEST_F(PropMapTest, SealAndFreezeLeavePrivateNamesAlone) {
  PropertyKey privateName = heap.symbolKey(-3, "#secret");
  struct {
    int level;
    // Level 0 seals and leaves the named property writable; level 1 freezes and takes that away
    // too. Neither leaves it configurable.
    uint8_t named;
  } cases[] = {{0, kEnumerable | kWritable}, {1, kEnumerable}};
  for (const auto& c : cases) {
    PropMap* map = nullptr;
    uint32_t length = 0;
    uint32_t flags = 0, slot;
    ASSERT_TRUE(SharedPropMap::AddProperty(cx(), 0, &map, &length, heap.key("a"), kDefaultDataFlags,
                                           &flags, &slot));
    ASSERT_TRUE(
        SharedPropMap::AddProperty(cx(), 0, &map, &length, privateName, kWritable, &flags, &slot));
    // Only the copied pointer moves to the sealed maps, so map still names the unsealed chain for
    // the second run below.
    PropMap* sealed = map;
    ASSERT_TRUE(SharedPropMap::FreezeOrSealProperties(cx(), c.level, &sealed, length, &flags));
    EXPECT_EQ(sealed->getPropertyInfo(0).flags(), c.named) << "level " << c.level;
    // The private name was added with kWritable alone and must keep it at both levels.
    EXPECT_EQ(sealed->getPropertyInfo(1).flags(), kWritable);
    EXPECT_EQ(sealed->getPropertyInfo(1).slot(), 1u);
    // Only frozen data is fixed for good.
    EXPECT_EQ(bool(flags & kObjectFlagHasNonConfigurableFixed), c.level == 1);
    // A second chain of the same properties seals to the same maps.
    PropMap* again = map;
    ASSERT_TRUE(SharedPropMap::FreezeOrSealProperties(cx(), c.level, &again, length, &flags));
    EXPECT_EQ(again, sealed);
  }
}

TEST_F(PropMapTest, ObjectFlagsFromKeysAndAttributes) {
  // An integer key marks the object as indexed, and toPrimitive is an interesting symbol while
  // "other" is not. A read-only name sets the non-writable flag, except for __proto__. A
  // non-configurable accessor counts as fixed, but the non-configurable "w" does not, since its
  // value can still be written.
  struct {
    PropertyKey key;
    uint8_t flags;
    uint32_t expected;
  } cases[] = {
      {PropertyKey::Int(3), kDefaultDataFlags, kObjectFlagIndexed | kObjectFlagHasEnumerable},
      {heap.symbolKey(8, "toPrimitive"), kWritable | kConfigurable,
       kObjectFlagHasInterestingSymbol},
      {heap.symbolKey(1, "other"), kWritable | kConfigurable, 0},
      {heap.key("a"), kConfigurable, kObjectFlagHasNonWritableOrAccessor},
      {heap.key("__proto__"), kConfigurable, 0},
      {heap.key("g"), kAccessorProperty,
       kObjectFlagHasNonWritableOrAccessor | kObjectFlagHasNonConfigurableFixed},
      {heap.key("w"), kWritable, 0},
  };
  for (const auto& c : cases) {
    // Starts from zero for each row, so that no bits carry over from the row before.
    uint32_t flags = 0;
    UpdateObjectFlagsForProperty(cx(), c.key, c.flags, &flags);
    // Without int() the uint8_t would print as a character.
    EXPECT_EQ(flags, c.expected) << "flags " << int(c.flags);
  }
}

// Keeps one dictionary chain in map and length. Add and Remove pass the addresses of both, since
// either can change which map is the last.
class DictionaryPropMapTest : public PropMapTest {
 protected:
  void SetUp() override {
    map = DictionaryPropMap::CreateEmpty(cx());
    ASSERT_NE(map, nullptr);
  }
  void Add(int aFirst, int aLast) {
    for (int i = aFirst; i <= aLast; ++i) {
      std::string name = "d" + std::to_string(i);
      uint32_t flags = 0;
      // Dictionary additions take their slot from the caller. Property d<i> gets slot i, so a slot
      // read later still tells which property it belonged to.
      ASSERT_TRUE(DictionaryPropMap::AddProperty(cx(), &map, &length, heap.key(name.c_str()),
                                                 kDefaultDataFlags, uint32_t(i), &flags));
    }
  }
  void Remove(int aNumber) {
    std::string name = "d" + std::to_string(aNumber);
    // RemoveProperty is thus called with a table on the last map, also when the chain is short or
    // its last map has just changed.
    if (!map->hasTable()) {
      ASSERT_TRUE(map->createTable(cx()));
    }
    uint32_t index;
    PropMap* holder = map->lookup(cx(), length, heap.key(name.c_str()), &index);
    ASSERT_NE(holder, nullptr) << name;
    DictionaryPropMap::RemoveProperty(cx(), &map, &length, holder, index);
  }
  // The names as PropMapIter gives them: oldest first, with holes left out.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (PropMapIter it(map, length); !it.done(); it.next()) {
      JSAtom* atom = it.key().toAtom();
      names.emplace_back(reinterpret_cast<const char*>(atom->Latin1Chars()), atom->Length());
    }
    return names;
  }
  DictionaryPropMap* map = nullptr;
  uint32_t length = 0;
};

TEST_F(DictionaryPropMapTest, RemovingTrailingHolesReturnsToThePreviousMap) {
  // d8 is the only entry of the second map.
  Add(0, 8);
  ASSERT_EQ(length, 1u);
  DictionaryPropMap* first = map->dictionaryPrevious();
  Remove(8);
  // Taking d8 out leaves nothing in the second map, so the chain ends at the full first map again
  // and no hole is counted.
  EXPECT_EQ(map, first);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(map->holeCount(), 0u);
}

TEST_F(DictionaryPropMapTest, CompactionKeepsOrderAndClearsHoles) {
  Add(0, 9);
  Remove(1);
  Remove(3);
  Remove(5);
  Remove(7);
  // Six properties are live against four holes. The next removal makes it five against five, and
  // that starts the compaction.
  EXPECT_EQ(map->holeCount(), 4u) << "holes below the live count wait";
  Remove(0);
  EXPECT_EQ(map->holeCount(), 0u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"d2", "d4", "d6", "d8", "d9"}));
  // The five that remain fit in one map, where ten entries had needed two.
  EXPECT_EQ(length, 5u);
  uint32_t index;
  PropMap* holder = map->lookup(cx(), length, heap.key("d9"), &index);
  ASSERT_NE(holder, nullptr);
  // Compaction moves entries between maps but leaves slots alone: d9 is now the fifth entry and
  // still uses slot 9.
  EXPECT_EQ(holder->getPropertyInfo(index).slot(), 9u);
  EXPECT_EQ(map->lookup(cx(), length, heap.key("d1"), &index), nullptr);
}

TEST_F(DictionaryPropMapTest, SharedChainsCopyIntoDictionaryMaps) {
  PropMap* shared = nullptr;
  uint32_t sharedLength = 0;
  AddNamed(&shared, &sharedLength, 0, 9);
  DictionaryPropMap* copy = SharedPropMap::ToDictionaryMap(cx(), shared, sharedLength);
  ASSERT_NE(copy, nullptr);
  // The conversion marks each of the two maps of the shared chain, not just the last.
  EXPECT_TRUE(shared->hadDictionaryConversion());
  EXPECT_TRUE(shared->previous()->hadDictionaryConversion());
  // Handing the copy to the fixture's fields lets Names walk it. The shared length still fits, as
  // ten properties are again eight and two.
  map = copy;
  length = sharedLength;
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names.front(), "p0");
  EXPECT_EQ(names.back(), "p9");
  // This dictionary map may have a table with only ten properties, where a shared chain had to
  // reach its third map.
  EXPECT_EQ(copy->header() & 0x7F,
            PropMap::kDictionaryFlag | PropMap::kCanHaveTableFlag | PropMap::kHasPrevFlag);
}

}  // namespace
}  // namespace js::test
