/*
 * Exercises a growable array, its variant with inline storage and its copyable variant, looking at
 * the elements as well as at the storage under them. Tests note a header or element address before
 * an operation and compare it afterwards, which tells a block that changed owners from elements
 * that were copied. Capacities are checked against exact byte counts, so they depend on the 8-byte
 * header and the growth rule. The counted element type keeps one static total for all tests, so
 * each test has to destroy its elements before another reads the count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/containers/bqTArray.h"

namespace {

// Value of the header field for an array that owns an inline buffer. It stays set while the
// elements are on the heap, so it doesn't tell where they are; UsesAutoBuffer does.
constexpr uint32_t kInlineFlag = 1;

// An element with a non-trivial lifetime, so that leaks and double destruction show up in the
// live count (and under the sanitizers).
struct Tracked {
  // Goes up in both constructors and down in the destructor, so it equals the number of objects
  // alive.
  static int sLive;
  explicit Tracked(int aValue = 0) : mValue(new int(aValue)) { ++sLive; }
  // With a copy constructor declared and no move constructor, moving a Tracked also copies it and
  // allocates a new int.
  Tracked(const Tracked& aOther) : mValue(new int(*aOther.mValue)) { ++sLive; }
  // Writes into the int that is already owned, so assignment leaves the live count alone and
  // assigning an object to itself is harmless.
  Tracked& operator=(const Tracked& aOther) {
    *mValue = *aOther.mValue;
    return *this;
  }
  ~Tracked() {
    delete mValue;
    --sLive;
  }
  bool operator==(const Tracked& aOther) const { return *mValue == *aOther.mValue; }
  bool operator<(const Tracked& aOther) const { return *mValue < *aOther.mValue; }
  int* mValue;
};
int Tracked::sLive = 0;

// Turns the contents into ints so that one vector comparison checks length, order and values
// together.
template <class Array>
std::vector<int> Values(const Array& aArray) {
  std::vector<int> values;
  for (const auto& element : aArray) {
    // The choice is made at compile time because a Tracked has no conversion to int and the other
    // branch wouldn't compile for it.
    if constexpr (std::is_same_v<std::decay_t<decltype(element)>, Tracked>) {
      values.push_back(*element.mValue);
    } else {
      values.push_back(static_cast<int>(element));
    }
  }
  return values;
}

TEST(bqTArray, EmptyArraysShareTheReadOnlyHeader) {
  bqTArray<int> a;
  bqTArray<int> b;
  // Compared by address: an array without elements needs no block of its own and points at one
  // header common to all.
  EXPECT_EQ(a.Header(), &gSharedEmptyArrayHeader);
  EXPECT_EQ(b.Header(), &gSharedEmptyArrayHeader);
  EXPECT_EQ(gSharedEmptyArrayHeader.mLength, 0u);
  EXPECT_EQ(gSharedEmptyArrayHeader.mCapacity, 0u);
  EXPECT_EQ(gSharedEmptyArrayHeader.mIsAutoArray, 0u);

  // Operations that end with no elements never write into the shared header.
  int none = 0;
  a.Assign(&none, 0);
  a.Clear();
  a.ClearAndRelease();
  a.RemoveElementsAt(0, 0);
  a.SetLength(0);
  // Swapping two empty arrays has to leave both on the shared header.
  a.SwapElements(b);
  EXPECT_EQ(a.Header(), &gSharedEmptyArrayHeader);
  EXPECT_EQ(b.Header(), &gSharedEmptyArrayHeader);
}

TEST(bqTArray, GrowthFromEmptyIsExactThenPowerOfTwo) {
  bqTArray<uint64_t> a;
  a.SetCapacity(3);  // 8 + 24 = 32 bytes, exactly
  EXPECT_EQ(a.Capacity(), 3u);
  a.SetCapacity(4);  // need 40 → 64-byte block
  // The header takes 8 bytes, so a 64-byte block has room for (64 - 8) / 8 = 7 elements.
  EXPECT_EQ(a.Capacity(), 7u);
  EXPECT_EQ(a.Header()->mIsAutoArray, 0u);

  bqTArray<uint8_t> bytes;
  // With an 8-byte header the capacity goes through 1, 8, 24, 56 and 120. The 57th byte needs 8 +
  // 57 = 65 bytes and so moves to the block of 128.
  for (int i = 0; i < 100; ++i) {
    bytes.AppendElement(uint8_t(i));
  }
  // 1 exact, then blocks of 16, 32, 64, 128 bytes.
  EXPECT_EQ(bytes.Capacity(), 120u);
  EXPECT_EQ(bytes.Length(), 100u);
  EXPECT_EQ(bytes[99], 99);
}

TEST(bqTArray, LargeArraysGrowByAnEighthInWholeMebibytes) {
  constexpr size_t kMiB = size_t(1) << 20;
  bqTArray<uint64_t> a;
  a.SetCapacity((8 * kMiB - 16) / 8);  // block of 8 MiB - 8 bytes, exact from empty
  ASSERT_EQ(a.Capacity(), (8 * kMiB - 16) / 8);
  // One element more than the block holds. From 8 MiB on, growth is by an eighth and no longer to
  // the next power of two.
  a.SetCapacity((8 * kMiB - 8) / 8);  // need of exactly 8 MiB
  // max(8 MiB, (8 MiB - 8) * 9/8) = 9 MiB - 9, rounded up to 9 MiB.
  EXPECT_EQ(a.Capacity(), (9 * kMiB - 8) / 8);

  bqTArray<uint64_t> b;
  // A first small block is needed because growth from empty is exact and would hide the rounding.
  b.SetCapacity(1);
  b.SetCapacity((8 * kMiB - 16) / 8);  // need just below 8 MiB rounds to the power of two
  EXPECT_EQ(b.Capacity(), (8 * kMiB - 8) / 8);
}

TEST(bqTArray, ByteLimitIsTwoToTheThirtyFirst) {
  // 2^31 / 8 elements of 8 bytes are refused. One fewer is accepted, which leaves 8 bytes, the
  // size of the header.
  EXPECT_TRUE(ArrayByteSizeFits((uint64_t(1) << 31) / 8 - 1, 8));
  EXPECT_FALSE(ArrayByteSizeFits((uint64_t(1) << 31) / 8, 8));
  // A factor of 2^32 becomes zero when cut to 32 bits, so the check has to work on the full
  // values.
  EXPECT_FALSE(ArrayByteSizeFits(uint64_t(1) << 32, 1));
  EXPECT_FALSE(ArrayByteSizeFits(1, uint64_t(1) << 32));

  bqTArray<uint64_t> a{1, 2, 3};
  const bqTArrayHeader* before = a.Header();
  const uint32_t capacity = a.Capacity();
  // A fallible request that is too large returns false and must leave block, capacity and elements
  // as they were.
  EXPECT_FALSE(a.SetCapacity((size_t(1) << 31) / 8, halvane::fallible));
  EXPECT_FALSE(a.GrowCapacityFallible(size_t(1) << 40, 8));
  EXPECT_EQ(a.Header(), before);
  EXPECT_EQ(a.Capacity(), capacity);
  EXPECT_EQ(Values(a), (std::vector<int>{1, 2, 3}));
}

TEST(bqTArrayDeathTest, InfallibleGrowthBeyondTheLimitStops) {
  EXPECT_DEATH(
      {
        bqTArray<uint64_t> a;
        a.SetCapacity((size_t(1) << 31) / 8);
      },
      "HLV_CRASH\\(OOM\\)");
  // A length of 1 plus SIZE_MAX wraps around to 0, so the sum has to be checked before a size is
  // worked out from it.
  EXPECT_DEATH(
      {
        bqTArray<uint8_t> a;
        a.AppendElement(1);
        a.OpenGapAt(0, SIZE_MAX, 1);
      },
      "HLV_CRASH\\(Infallible bqTArray should never fail\\)");
}

// Builds the array for the death tests below. A brace list inside EXPECT_DEATH would have its
// commas read as separators of macro arguments.
bqTArray<int> OneTwoThree() {
  bqTArray<int> a;
  for (int i = 1; i <= 3; ++i) {
    a.AppendElement(i);
  }
  return a;
}

TEST(bqTArrayDeathTest, IndexOutsideTheArrayStops) {
  // Insertion accepts an index equal to the length, so with three elements 4 is the first one
  // refused.
  EXPECT_DEATH(
      {
        bqTArray<int> a = OneTwoThree();
        a.InsertElementAt(4, 9);
      },
      "ElementAt\\(aIndex = 4, aLength = 3\\)");
  // The start is valid but 2 + 2 goes past the length of 3. The message reports the start index,
  // not the end.
  EXPECT_DEATH(
      {
        bqTArray<int> a = OneTwoThree();
        a.RemoveElementsAt(2, 2);
      },
      "ElementAt\\(aIndex = 2, aLength = 3\\)");
  EXPECT_DEATH(
      {
        bqTArray<int> a = OneTwoThree();
        (void)a[3];
      },
      "ElementAt\\(aIndex = 3, aLength = 3\\)");
}

// Follows one array through insertions and removals at the front, the middle and the end, checking
// order and live count on the way.
TEST(bqTArray, InsertionAndRemovalKeepOrderAndLifetimes) {
  {
    bqTArray<Tracked> a;
    for (int i = 0; i < 5; ++i) {
      a.AppendElement(Tracked(i));
    }
    a.InsertElementAt(0, Tracked(10));
    a.InsertElementAt(3, Tracked(11));
    a.InsertElementAt(a.Length(), Tracked(12));  // at the length: appends
    EXPECT_EQ(Values(a), (std::vector<int>{10, 0, 1, 11, 2, 3, 4, 12}));

    // Takes out three elements from index 1 on, here 0, 1 and 11.
    a.RemoveElementsAt(1, 3);
    EXPECT_EQ(Values(a), (std::vector<int>{10, 2, 3, 4, 12}));
    a.RemoveElementAt(0);
    a.RemoveLastElement();
    EXPECT_EQ(Values(a), (std::vector<int>{2, 3, 4}));
    // The predicate picks the elements to remove, here 2 and 4, and the call returns how many
    // went.
    EXPECT_EQ(a.RemoveElementsBy([](const Tracked& t) { return *t.mValue % 2 == 0; }), 2u);
    EXPECT_EQ(Values(a), (std::vector<int>{3}));
    EXPECT_EQ(Tracked::sLive, 1);

    a.RemoveElementAt(0);  // the last element: storage released
    EXPECT_EQ(a.Header(), &gSharedEmptyArrayHeader);

    // Growing constructs default elements and shrinking destroys the surplus, so the live count
    // follows the length.
    a.SetLength(4);
    EXPECT_EQ(Tracked::sLive, 4);
    a.SetLength(1);
    EXPECT_EQ(Tracked::sLive, 1);
  }
  // The array lived in the inner block, so its destructor has already run when the count is read.
  EXPECT_EQ(Tracked::sLive, 0);
}

TEST(bqTArray, ClearReleasesTheStorageLikeAnyEmptyingRemoval) {
  bqTArray<Tracked> heap;
  for (int i = 0; i < 3; ++i) {
    heap.AppendElement(Tracked(i));
  }
  heap.Clear();
  EXPECT_EQ(Tracked::sLive, 0);
  EXPECT_EQ(heap.Header(), &gSharedEmptyArrayHeader);

  AutoTArray<Tracked, 2> autoArray;
  const bqTArrayHeader* inlineHeader = autoArray.Header();
  // Five elements don't fit the two inline slots, so the array has to move to the heap before
  // Clear is tried.
  for (int i = 0; i < 5; ++i) {
    autoArray.AppendElement(Tracked(i));
  }
  ASSERT_NE(autoArray.Header(), inlineHeader);
  autoArray.Clear();  // back to the inline buffer, the heap block freed
  EXPECT_EQ(autoArray.Header(), inlineHeader);
  EXPECT_EQ(Tracked::sLive, 0);

  // Capacity reserved without elements is kept: nothing is removed.
  bqTArray<int> reserved;
  reserved.SetCapacity(8);
  reserved.Clear();
  EXPECT_EQ(reserved.Capacity(), 8u);

  // A buffer refilled in place keeps its block.
  bqTArray<Tracked> buffer;
  for (int i = 0; i < 4; ++i) {
    buffer.AppendElement(Tracked(i));
  }
  const size_t capacity = buffer.Capacity();
  // Destroys the elements past the new length but keeps the block, even at length 0, where Clear
  // would give it up.
  buffer.TruncateLengthKeepingStorage(1);
  EXPECT_EQ(Tracked::sLive, 1);
  buffer.TruncateLengthKeepingStorage(0);
  EXPECT_EQ(Tracked::sLive, 0);
  EXPECT_EQ(buffer.Capacity(), capacity);
}

// The fallible forms report through their result: a pointer that isn't null, or true.
TEST(bqTArray, FallibleAppendAndInsert) {
  bqTArray<int> a;
  ASSERT_NE(a.AppendElement(1, halvane::fallible), nullptr);
  ASSERT_NE(a.InsertElementAt(0, 0, halvane::fallible), nullptr);
  int more[] = {2, 3};
  ASSERT_NE(a.AppendElements(more, 2, halvane::fallible), nullptr);
  EXPECT_TRUE(a.SetLength(6, halvane::fallible));
  EXPECT_EQ(Values(a), (std::vector<int>{0, 1, 2, 3, 0, 0}));
  // 2^31 ints come to 2^33 bytes, beyond the limit, so the call fails and the length stays at 6.
  EXPECT_FALSE(a.SetLength(size_t(1) << 31, halvane::fallible));
  EXPECT_EQ(a.Length(), 6u);
}

// The old bytes 0xAB remain in the block after the cut. Growing to 40 and then by 24 reaches 64
// again within that block, so each new byte has to be zeroed explicitly.
TEST(bqTArray, GrownScalarsAreZeroEvenOverUsedStorage) {
  bqTArray<uint8_t> bytes;
  bytes.SetLength(64);
  for (uint8_t& b : bytes) b = 0xAB;
  bytes.TruncateLengthKeepingStorage(8);
  ASSERT_TRUE(bytes.SetLength(40, halvane::fallible));
  bytes.AppendElements(size_t(24));
  // Starts at 8 because the first eight bytes were never removed and still hold 0xAB.
  for (size_t i = 8; i < bytes.Length(); ++i) {
    ASSERT_EQ(bytes[i], 0) << i;
  }
  bqTArray<double*> pointers;
  pointers.SetLength(3);
  EXPECT_EQ(pointers[2], nullptr);
}

TEST(bqTArray, SearchAndSort) {
  bqTArray<int> a{5, 3, 9, 3, 1};
  EXPECT_EQ(a.IndexOf(3), 1u);
  EXPECT_EQ(a.LastIndexOf(3), 3u);
  EXPECT_EQ(a.IndexOf(7), bqTArray<int>::NoIndex);
  // NoIndex is the largest 32-bit value, so callers must compare with it and not with -1 in a
  // wider type.
  EXPECT_EQ(a.IndexOf(7), 0xFFFFFFFFu);
  EXPECT_TRUE(a.Contains(9));
  a.Sort();
  EXPECT_EQ(Values(a), (std::vector<int>{1, 3, 3, 5, 9}));
  a.Sort(std::greater<>());
  EXPECT_EQ(Values(a), (std::vector<int>{9, 5, 3, 3, 1}));
  // The sorted insertions and the binary search below rely on ascending order, which the
  // descending sort before had undone.
  a.Sort();
  a.InsertElementSorted(4);
  a.InsertElementSorted(0);
  a.InsertElementSorted(10);
  EXPECT_EQ(Values(a), (std::vector<int>{0, 1, 3, 3, 4, 5, 9, 10}));
  EXPECT_EQ(a.BinaryIndexOf(5), 5u);
  EXPECT_EQ(a.BinaryIndexOf(6), bqTArray<int>::NoIndex);
  // Removes only the first equal element: of the two 3s, one stays.
  EXPECT_TRUE(a.RemoveElement(3));
  EXPECT_FALSE(a.RemoveElement(42));
  EXPECT_EQ(Values(a), (std::vector<int>{0, 1, 3, 4, 5, 9, 10}));

  bqTArray<Tracked> tracked;
  for (int v : {4, 2, 8, 6}) {
    tracked.AppendElement(Tracked(v));
  }
  tracked.Sort();
  EXPECT_EQ(Values(tracked), (std::vector<int>{2, 4, 6, 8}));
}

// The inline buffer lies inside the array object. The fifth element exceeds its four slots and
// sends all of them to the heap.
TEST(AutoTArray, InlineStorageThenHeapWithTheFlagKept) {
  AutoTArray<uint8_t, 512> bytes;
  EXPECT_EQ(bytes.Capacity(), 512u);
  EXPECT_EQ(bytes.Header()->mIsAutoArray, kInlineFlag);
  EXPECT_TRUE(bytes.UsesAutoBuffer());
  // The inline header is the word after the header pointer.
  EXPECT_EQ(reinterpret_cast<const char*>(bytes.Header()),
            reinterpret_cast<const char*>(&bytes) + sizeof(void*));

  AutoTArray<Tracked, 4> a;
  const bqTArrayHeader* inlineHeader = a.Header();
  for (int i = 0; i < 4; ++i) {
    a.AppendElement(Tracked(i));
  }
  EXPECT_EQ(a.Header(), inlineHeader);
  a.AppendElement(Tracked(4));
  EXPECT_NE(a.Header(), inlineHeader);
  EXPECT_FALSE(a.UsesAutoBuffer());
  // The flag is carried into the heap header, where it marks that the array still has an inline
  // buffer to return to.
  EXPECT_EQ(a.Header()->mIsAutoArray, kInlineFlag);
  EXPECT_EQ(Values(a), (std::vector<int>{0, 1, 2, 3, 4}));

  // One element is left, which would fit inline, yet the array stays on the heap; only becoming
  // empty brings it back.
  a.RemoveElementsAt(0, 4);
  EXPECT_FALSE(a.UsesAutoBuffer());  // removal keeps capacity until empty
  a.RemoveLastElement();
  EXPECT_EQ(a.Header(), inlineHeader);
  EXPECT_EQ(a.Length(), 0u);
  EXPECT_EQ(a.Capacity(), 4u);

  for (int i = 0; i < 6; ++i) {
    a.AppendElement(Tracked(i));
  }
  a.ClearAndRelease();
  EXPECT_EQ(a.Header(), inlineHeader);
  EXPECT_EQ(Tracked::sLive, 0);
}

TEST(AutoTArray, MoveCopiesInlineElementsAndTakesOverHeapBlocks) {
  AutoTArray<int, 4> inlineSource{1, 2, 3};
  bqTArray<int> plain;
  // An inline buffer is part of its object and can't change owners, so these elements have to be
  // carried over one by one.
  plain = std::move(inlineSource);
  EXPECT_EQ(Values(plain), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(plain.Capacity(), 3u);  // a new exact heap block
  EXPECT_EQ(plain.Header()->mIsAutoArray, 0u);
  // The source ends up empty on its own buffer and can be used again.
  EXPECT_TRUE(inlineSource.IsEmpty());
  EXPECT_TRUE(inlineSource.UsesAutoBuffer());

  bqTArray<int> heapSource{4, 5, 6, 7, 8};
  const int* block = heapSource.Elements();
  bqTArray<int> taker(std::move(heapSource));
  // The same address shows that the block itself changed hands and no element was copied.
  EXPECT_EQ(taker.Elements(), block);
  EXPECT_EQ(heapSource.Header(), &gSharedEmptyArrayHeader);

  // A heap block too large for the destination's inline buffer is taken over and gets its flag.
  AutoTArray<int, 2> autoTaker(std::move(taker));
  // Five ints don't fit two inline slots, so the block is taken over again and its header now
  // belongs to an array with an inline buffer.
  EXPECT_EQ(autoTaker.Elements(), block);
  EXPECT_EQ(autoTaker.Header()->mIsAutoArray, kInlineFlag);
  EXPECT_FALSE(autoTaker.UsesAutoBuffer());

  // Moving a heap AutoTArray into a plain one clears the flag; the source returns inline.
  bqTArray<int> back(std::move(autoTaker));
  EXPECT_EQ(back.Elements(), block);
  EXPECT_EQ(back.Header()->mIsAutoArray, 0u);
  EXPECT_TRUE(autoTaker.UsesAutoBuffer());
  EXPECT_EQ(Values(back), (std::vector<int>{4, 5, 6, 7, 8}));

  // Heap elements that fit into the destination's inline buffer are copied there.
  bqTArray<int> small{9, 10};
  AutoTArray<int, 4> fits(std::move(small));
  // Two ints fit the four slots, so inline storage is preferred to taking the block, and the
  // source goes back to the shared header.
  EXPECT_TRUE(fits.UsesAutoBuffer());
  EXPECT_EQ(Values(fits), (std::vector<int>{9, 10}));
  EXPECT_EQ(small.Header(), &gSharedEmptyArrayHeader);
}

TEST(bqTArray, SwapExchangesHeadersOrCopiesThroughATemporary) {
  bqTArray<int> a{1, 2};
  bqTArray<int> b{3, 4, 5};
  const bqTArrayHeader* ha = a.Header();
  const bqTArrayHeader* hb = b.Header();
  a.SwapElements(b);
  // Both arrays are on the heap, so exchanging the two header pointers is enough.
  EXPECT_EQ(a.Header(), hb);
  EXPECT_EQ(b.Header(), ha);
  EXPECT_EQ(Values(a), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(Values(b), (std::vector<int>{1, 2}));

  // The inline buffer of one side holds the other's elements: contents are copied.
  AutoTArray<int, 4> inl{7, 8};
  const bqTArrayHeader* inlineHeader = inl.Header();
  bqTArray<int> plain{1, 2, 3};
  const bqTArrayHeader* plainHeader = plain.Header();
  // Each side has room for the other's elements, three in four slots and two in three, so both
  // keep their storage and only the contents change places.
  inl.SwapElements(plain);
  EXPECT_EQ(inl.Header(), inlineHeader);
  EXPECT_EQ(plain.Header(), plainHeader);
  EXPECT_EQ(Values(inl), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Values(plain), (std::vector<int>{7, 8}));

  // Neither fits: the inline side moves to the heap and the headers change owners and flags.
  AutoTArray<int, 2> tiny{42};
  bqTArray<int> big{1, 2, 3, 4, 5};
  const int* bigBlock = big.Elements();
  // Five elements don't fit two slots. The heap block goes to the array with the inline buffer and
  // gains the flag, while 42 ends up in a heap block without it.
  tiny.SwapElements(big);
  EXPECT_EQ(tiny.Elements(), bigBlock);
  EXPECT_EQ(tiny.Header()->mIsAutoArray, kInlineFlag);
  EXPECT_EQ(big.Header()->mIsAutoArray, 0u);
  EXPECT_EQ(Values(tiny), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Values(big), (std::vector<int>{42}));

  // An empty plain array swapped with a large auto array: the auto array keeps its inline header.
  AutoTArray<int, 2> heapAuto{1, 2, 3};
  bqTArray<int> empty;
  // Three elements had already pushed this array onto the heap. Its block goes to the empty side
  // and loses the flag there.
  heapAuto.SwapElements(empty);
  EXPECT_TRUE(heapAuto.UsesAutoBuffer());
  EXPECT_TRUE(heapAuto.IsEmpty());
  EXPECT_EQ(Values(empty), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(empty.Header()->mIsAutoArray, 0u);
}

TEST(bqTArray, SwapThroughAHeapTemporary) {
  // More than 512 bytes on the shorter side take the heap temporary.
  AutoTArray<uint64_t, 200> a;
  bqTArray<uint64_t> b;
  for (uint64_t i = 0; i < 100; ++i) {
    a.AppendElement(i);
  }
  for (uint64_t i = 0; i < 150; ++i) {
    b.AppendElement(1000 + i);
  }
  a.SwapElements(b);
  ASSERT_EQ(a.Length(), 150u);
  ASSERT_EQ(b.Length(), 100u);
  EXPECT_TRUE(a.UsesAutoBuffer());
  EXPECT_EQ(a[149], 1149u);
  EXPECT_EQ(b[99], 99u);
}

TEST(CopyableTArray, CopiesAreDeep) {
  CopyableTArray<Tracked> a;
  a.AppendElement(Tracked(1));
  a.AppendElement(Tracked(2));
  // A deep copy gives each element its own int, so the write to b[0] below must not show in the
  // first array.
  CopyableTArray<Tracked> b(a);
  *b[0].mValue = 5;
  EXPECT_EQ(Values(a), (std::vector<int>{1, 2}));
  EXPECT_EQ(Values(b), (std::vector<int>{5, 2}));
  a = b;
  EXPECT_EQ(Values(a), (std::vector<int>{5, 2}));
  CopyableTArray<Tracked>& same = a;
  // Assigning an array to itself must neither free its elements nor add to them: two arrays of two
  // leave four alive.
  a = same;
  EXPECT_EQ(Tracked::sLive, 4);
}

}  // namespace
