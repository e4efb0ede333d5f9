// The shared preference map's image: the layouts of small maps byte for byte, random maps read
// back through the checked view, refusal of broken images, and the frozen section.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "modules/libpref/sharedmap/SharedPrefMap.h"

namespace {

// The expected bytes are put together by these helpers and not by the builder's own writers, so a
// mistake in those can't hide on both sides.
void Le32(std::vector<uint8_t>& aOut, uint32_t aValue) {
  for (int i = 0; i < 4; ++i) {
    aOut.push_back(uint8_t(aValue >> (8 * i)));
  }
}
void Le64(std::vector<uint8_t>& aOut, uint64_t aValue) {
  Le32(aOut, uint32_t(aValue));
  Le32(aOut, uint32_t(aValue >> 32));
}
// Six pairs in block order give 8 + 6 * 16 = 104 bytes, the fixed header size. The word after the
// count is zero.
std::vector<uint8_t> Header(uint32_t aCount, std::vector<std::pair<uint64_t, uint64_t>> aBlocks) {
  std::vector<uint8_t> out;
  Le32(out, aCount);
  Le32(out, 0);
  for (auto [offset, size] : aBlocks) {
    Le64(out, offset);
    Le64(out, size);
  }
  return out;
}
// Twelve bytes, of which the last is a zero that the builder leaves unwritten.
void Entry(std::vector<uint8_t>& aOut, uint32_t aNameOffset, uint32_t aLength, uint16_t aValue,
           uint8_t aFlags) {
  Le32(aOut, aNameOffset);
  Le32(aOut, aLength);
  aOut.push_back(uint8_t(aValue));
  aOut.push_back(uint8_t(aValue >> 8));
  aOut.push_back(aFlags);
  aOut.push_back(0);
}
// The + 1 copies the closing zero as well, which belongs to each stored text.
void Text(std::vector<uint8_t>& aOut, const char* aText) {
  aOut.insert(aOut.end(), aText, aText + strlen(aText) + 1);
}

SharedPrefFlags Flags(bool aDefault, bool aUser) {
  SharedPrefFlags flags;
  flags.mHasDefaultValue = aDefault;
  flags.mHasUserValue = aUser;
  return flags;
}

TEST(SharedPrefMapTest, SmallMapsHaveTheirExactImages) {
  {
    FrozenPrefMapBuilder builder;
    // With no entries every block is empty and starts at 104, which is also the image's length.
    // Open has to accept such offsets.
    std::vector<uint8_t> expected = Header(0, std::vector<std::pair<uint64_t, uint64_t>>(6, {104, 0}));
    std::vector<uint8_t> image = builder.BuildImage();
    EXPECT_EQ(image, expected);
    ASSERT_EQ(image.size(), 104u);
    std::optional<FrozenPrefMapView> map = FrozenPrefMapView::Open(image.data(), image.size());
    ASSERT_TRUE(map);
    EXPECT_FALSE(map->Find("a"));
  }
  {
    FrozenPrefMapBuilder builder;
    builder.AddBool("ab", Flags(true, false), true, false);
    // The entry ends at 104 + 12 = 116 and "ab" with its zero at 119. The other blocks are empty
    // and share the rounded offset 120.
    std::vector<uint8_t> expected =
        Header(1, {{116, 3}, {120, 0}, {120, 0}, {120, 0}, {120, 0}, {120, 0}});
    Entry(expected, 0, 2, 0x0001, 0x07);
    Text(expected, "ab");
    // The padding byte at 119, between the names and the next block.
    expected.push_back(0);
    EXPECT_EQ(builder.BuildImage(), expected);
  }
  {
    FrozenPrefMapBuilder builder;
    builder.AddInt("b", Flags(true, false), 5, 0);
    builder.AddString("a", Flags(true, true), "x", "y");
    builder.AddInt("c", Flags(true, true), 5, 7);
    builder.AddInt("d", Flags(true, false), 5, 0);
    // Four entries end at 104 + 48 = 152. Eight key bytes lead to 160, one user integer to 164,
    // two defaults to 172, one user text reference to 180, one default reference to 188, and four
    // text bytes to the end at 192.
    std::vector<uint8_t> expected =
        Header(4, {{152, 8}, {160, 4}, {164, 8}, {172, 8}, {180, 8}, {188, 4}});
    // Entries are sorted by name, but name offsets follow the order of adding, so "a" comes first
    // with offset 2. Its flags are 3 << 2 | 1 = 0x0D.
    Entry(expected, 2, 1, 0, 0x0D);
    // "b" and "d" share the default 5. It is stored behind the one user row, so both entries hold
    // slot 1.
    Entry(expected, 0, 1, 1, 0x06);
    Entry(expected, 4, 1, 0, 0x0E);
    Entry(expected, 6, 1, 1, 0x06);
    for (const char* name : {"b", "a", "c", "d"}) {
      Text(expected, name);
    }
    // The user array holds the 7 of "c". The default array then has 5 twice: once at slot 0 for
    // the row of "c", once at slot 1 as the shared default, since the two groups are not merged.
    Le32(expected, 7);
    Le32(expected, 5);
    Le32(expected, 5);
    // The user reference comes first, offset 2 and length 1 for "y", then the default reference,
    // offset 0 and length 1 for "x".
    Le32(expected, 2);
    Le32(expected, 1);
    Le32(expected, 0);
    Le32(expected, 1);
    Text(expected, "x");
    Text(expected, "y");
    ASSERT_EQ(expected.size(), 192u);
    EXPECT_EQ(builder.BuildImage(), expected);
  }
}

TEST(SharedPrefMapTest, LookupsCompareWholeNamesInByteOrder) {
  FrozenPrefMapBuilder builder;
  const char* names[] = {"a_b", "a.bc", "a.b.c", "$$$x$$$", "A.b", "9"};
  for (const char* name : names) {
    builder.AddBool(name, Flags(true, false), true, false);
  }
  std::vector<uint8_t> image = builder.BuildImage();
  std::optional<FrozenPrefMapView> map = FrozenPrefMapView::Open(image.data(), image.size());
  ASSERT_TRUE(map);
  std::vector<std::string> order;
  for (uint32_t i = 0; i < map->Count(); ++i) {
    order.emplace_back(map->NameAt(i));
  }
  // By byte value '$' < '9' < 'A' < 'a', and '.' comes before both 'c' and '_', which puts "a.b.c"
  // ahead of "a.bc" and "a_b" last.
  EXPECT_EQ(order, (std::vector<std::string>{"$$$x$$$", "9", "A.b", "a.b.c", "a.bc", "a_b"}));
  // "a.b" begins "a.b.c" and "a.bc" but is no name itself. The search for "a.bc" visits indexes 3,
  // 5 and 4.
  EXPECT_FALSE(map->Find("a.b"));
  EXPECT_EQ(map->Find("a.bc"), 4u);
}

TEST(SharedPrefMapTest, ReadsChooseTheVisibleValue) {
  FrozenPrefMapBuilder builder;
  SharedPrefFlags locked = Flags(true, true);
  locked.mIsLocked = true;
  builder.AddInt("locked", locked, 1, 2);
  builder.AddInt("none", Flags(false, false), 0, 0);
  builder.AddString("s.user.only", Flags(false, true), "", "u");
  builder.AddString("s.one", Flags(true, false), "same", "");
  builder.AddString("s.two", Flags(true, false), "same", "");
  std::vector<uint8_t> image = builder.BuildImage();
  std::optional<FrozenPrefMapView> map = FrozenPrefMapView::Open(image.data(), image.size());
  ASSERT_TRUE(map);
  PrefValueKind kind;
  const uint32_t lockedAt = *map->Find("locked");
  ASSERT_EQ(map->ChooseValueKind(lockedAt, PrefType::Int, PrefValueKind::User, &kind), BQ_OK);
  EXPECT_EQ(map->IntAt(lockedAt, kind), 1) << "a locked entry reads its default";
  EXPECT_EQ(map->ChooseValueKind(lockedAt, PrefType::Bool, PrefValueKind::User, &kind),
            BQ_ERROR_UNEXPECTED);
  // The type matches, but with neither a user value nor a default there is nothing to answer from.
  EXPECT_EQ(map->ChooseValueKind(*map->Find("none"), PrefType::Int, PrefValueKind::User, &kind),
            BQ_ERROR_UNEXPECTED);
  const uint32_t userOnly = *map->Find("s.user.only");
  EXPECT_EQ(map->StringAt(userOnly, PrefValueKind::User), "u");
  EXPECT_EQ(map->StringAt(userOnly, PrefValueKind::Default), "");
  const uint32_t one = *map->Find("s.one");
  const uint32_t two = *map->Find("s.two");
  EXPECT_EQ(map->StringAt(one, PrefValueKind::Default), "same");
  // Comparing the pointers shows that both entries lead to the same bytes, which equal contents
  // alone would not prove.
  EXPECT_EQ(map->StringAt(one, PrefValueKind::Default).data(),
            map->StringAt(two, PrefValueKind::Default).data())
      << "one value text and one slot";
}

TEST(SharedPrefMapTest, RandomMapsReadBackEveryValueKindAndFlag) {
  // The fixed seed makes each run use the same maps, so a failure can be repeated.
  std::mt19937 random(20261219);
  for (int round = 0; round < 20; ++round) {
    // Index 0 of the arrays is the default and index 1 the user value; booleans use mInt as 0 or
    // 1.
    struct Pref {
      PrefType mType;
      SharedPrefFlags mFlags;
      int32_t mInt[2];
      std::string mText[2];
    };
    std::map<std::string, Pref> prefs;
    const int count = int(random() % 300);
    for (int i = 0; i < count; ++i) {
      // The running number at the end keeps the names distinct, as the builder expects each name
      // once.
      std::string name = "p." + std::to_string(random() % 1000) + "." + std::to_string(i);
      Pref pref;
      pref.mType = PrefType(1 + random() % 3);
      pref.mFlags.mHasDefaultValue = random() % 2;
      pref.mFlags.mHasUserValue = random() % 2;
      pref.mFlags.mIsSticky = random() % 2;
      pref.mFlags.mIsLocked = random() % 2;
      pref.mFlags.mIsSkippedByIteration = random() % 2;
      for (int k = 0; k < 2; ++k) {
        const bool present = k == 0 ? pref.mFlags.mHasDefaultValue : pref.mFlags.mHasUserValue;
        // The small ranges here and for the texts make repeated values likely, so that shared
        // slots and shared texts are exercised. Absent values stay 0 or empty, as the builder
        // asks.
        pref.mInt[k] = present ? int32_t(random() % (pref.mType == PrefType::Bool ? 2 : 7)) : 0;
        pref.mText[k] = present ? std::string(random() % 4, char('a' + random() % 3)) : "";
      }
      prefs[name] = pref;
    }
    FrozenPrefMapBuilder builder;
    // The builder keeps views of these names. They are keys of prefs, which outlives the build.
    for (const auto& [name, pref] : prefs) {
      switch (pref.mType) {
        case PrefType::Bool:
          builder.AddBool(name, pref.mFlags, pref.mInt[0], pref.mInt[1]);
          break;
        case PrefType::Int:
          builder.AddInt(name, pref.mFlags, pref.mInt[0], pref.mInt[1]);
          break;
        default:
          builder.AddString(name, pref.mFlags, pref.mText[0], pref.mText[1]);
          break;
      }
    }
    std::vector<uint8_t> image = builder.BuildImage();
    std::optional<FrozenPrefMapView> map = FrozenPrefMapView::Open(image.data(), image.size());
    ASSERT_TRUE(map);
    ASSERT_EQ(map->Count(), prefs.size());
    for (const auto& [name, pref] : prefs) {
      std::optional<uint32_t> at = map->Find(name);
      ASSERT_TRUE(at) << name;
      EXPECT_EQ(map->TypeAt(*at), pref.mType) << name;
      // Shifting out the two type bits leaves the byte that the flags produced.
      EXPECT_EQ(map->FlagsAt(*at) >> 2, pref.mFlags.Byte()) << name;
      for (PrefValueKind kind : {PrefValueKind::Default, PrefValueKind::User}) {
        const int k = kind == PrefValueKind::Default ? 0 : 1;
        const bool present = k == 0 ? pref.mFlags.mHasDefaultValue : pref.mFlags.mHasUserValue;
        if (!present) {
          continue;
        }
        switch (pref.mType) {
          case PrefType::Bool:
            EXPECT_EQ(map->BoolAt(*at, kind), pref.mInt[k] != 0) << name;
            break;
          case PrefType::Int:
            EXPECT_EQ(map->IntAt(*at, kind), pref.mInt[k]) << name;
            break;
          default:
            EXPECT_EQ(map->StringAt(*at, kind), pref.mText[k]) << name;
            break;
        }
      }
    }
  }
}

TEST(SharedPrefMapTest, BrokenImagesAreRefusedBeforeAnyLookup) {
  FrozenPrefMapBuilder builder;
  builder.AddInt("b", Flags(true, false), 5, 0);
  builder.AddString("a", Flags(true, true), "x", "y");
  builder.AddInt("c", Flags(true, true), 5, 7);
  // Three entries end at 140. The blocks start at 140 for keys, 148 and 152 for integers, 160 and
  // 168 for string references and 176 for texts, and the image ends at 180. The patch positions
  // below depend on these numbers.
  const std::vector<uint8_t> good = builder.BuildImage();
  ASSERT_TRUE(FrozenPrefMapView::Open(good.data(), good.size()));
  // The value texts end on the last byte, so cutting off even one byte puts a block outside the
  // image.
  for (size_t length = 0; length < good.size(); ++length) {
    EXPECT_FALSE(FrozenPrefMapView::Open(good.data(), length)) << "truncated to " << length;
  }
  auto patched = [&](size_t aAt, uint64_t aValue, int aWidth) {
    std::vector<uint8_t> bad = good;
    for (int i = 0; i < aWidth; ++i) {
      bad[aAt + i] = uint8_t(aValue >> (8 * i));
    }
    return bad;
  };
  // Block i has its offset at 8 + 16 * i and its size at 16 + 16 * i. The user slot row patches
  // "c", the third entry: slot 1 exists among the two defaults but not in the single user row. The
  // last row makes the text "x" two bytes long, so the byte behind it is 'y' and not a zero.
  struct Row {
    const char* mName;
    size_t mAt;
    uint64_t mValue;
    int mWidth;
  } rows[] = {
      {"entry count past the end", 0, 1000, 4},
      {"huge entry count", 0, 0xFFFFFFFF, 4},
      {"key block offset past the end", 8, 1 << 20, 8},
      {"key block offset wraps", 8, ~uint64_t(0), 8},
      {"key block overlaps the entries", 8, 104, 8},
      {"key block size past the end", 16, 1 << 20, 8},
      {"user int block size past the end", 32, 1 << 20, 8},
      {"default int block offset past the end", 40, 1 << 20, 8},
      {"default int block size not whole", 48, 3, 8},
      {"user string block size past the end", 64, 1 << 20, 8},
      {"default string block offset past the end", 72, 1 << 20, 8},
      {"value text block size past the end", 96, 1 << 20, 8},
      {"value text block empty", 96, 0, 8},
      {"name offset outside the keys", 104, 1000, 4},
      {"name length outside the keys", 108, 1000, 4},
      {"slot past the value arrays", 104 + 8, 60000, 2},
      {"user slot past the user rows", 104 + 24 + 8, 1, 2},
      {"string text outside the value texts", 168, 100, 4},
      {"string text without its zero", 172, 2, 4},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> bad = patched(row.mAt, row.mValue, row.mWidth);
    EXPECT_FALSE(FrozenPrefMapView::Open(bad.data(), bad.size())) << row.mName;
  }
}

TEST(SharedPrefMapTest, TheBuiltSectionIsReadOnly) {
  FrozenPrefMapBuilder builder;
  builder.AddBool("ab", Flags(true, false), true, false);
  halvane::ipc::ReadOnlySharedMemoryHandle handle;
  uint64_t size = 0;
  ASSERT_EQ(builder.Build(&handle, &size), BQ_OK);
  EXPECT_EQ(size, 120u);
  halvane::ipc::SharedMemoryMapping mapping = handle.Map();
  ASSERT_TRUE(mapping);
  // The view borrows the mapped bytes, so the mapping has to stay alive as long as it is used.
  std::optional<FrozenPrefMapView> map = FrozenPrefMapView::Open(mapping.Bytes(), size);
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->BoolAt(*map->Find("ab"), PrefValueKind::Default));
  EXPECT_FALSE(handle.MapWritableForTest());
}

TEST(SharedPrefMapDeathTest, TooManyValuesOfOneTypeStopTheBuild) {
  FrozenPrefMapBuilder builder;
  std::vector<std::string> names;
  // The builder holds views into these strings. Without the reservation the vector would move them
  // while growing, and short strings keep their characters inside the object, so earlier views
  // would dangle.
  names.reserve(kMaxSharedPrefSlots + 1);
  // The <= gives 65,537 entries, one above the limit. Each has a user value and so takes its own
  // row, although the defaults are equal.
  for (uint32_t i = 0; i <= kMaxSharedPrefSlots; ++i) {
    names.push_back("n" + std::to_string(i));
    builder.AddInt(names.back(), Flags(true, true), 0, int32_t(i));
  }
  // Adding succeeds for every entry; the count is tested when the image is written.
  EXPECT_DEATH((void)builder.BuildImage(), "more than 65536 values");
}

}  // namespace
