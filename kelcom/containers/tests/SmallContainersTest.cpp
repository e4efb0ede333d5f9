/*
 * Exercises the pointer deque, the counted-object arrays and the enumerators made from them,
 * chiefly for order, bounds and reference ownership. Ownership is observed from outside: Item
 * counts its destructions in a static, and RefCountForTesting shows how many holders an object has
 * at a given step. Most array tests therefore depend on the order of their statements, since later
 * expected counts and indexes follow from the earlier edits. Enumerators are emptied through
 * Drain, which turns the objects back into their ids.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kelcom/containers/PointerDeque.h"
#include "kelcom/containers/bqArray.h"
#include "kelcom/containers/bqCOMArray.h"

namespace {

void* P(uintptr_t aValue) { return reinterpret_cast<void*>(aValue); }

// Reads by logical index, so the result shows front-to-back order wherever the elements sit in
// storage.
std::vector<uintptr_t> Contents(const PointerDeque& aDeque) {
  std::vector<uintptr_t> values;
  for (size_t i = 0; i < aDeque.GetSize(); ++i) {
    values.push_back(reinterpret_cast<uintptr_t>(aDeque.ObjectAt(i)));
  }
  return values;
}

TEST(PointerDeque, GrowsFourfoldAndKeepsOrder) {
  PointerDeque deque;
  EXPECT_EQ(deque.Capacity(), 8u);
  // The callback would report 99 for a heap block, so 0 means that the first 8 slots need none.
  // After the growth below, the same callback yields 99.
  EXPECT_EQ(deque.SizeOfExcludingThis([](const void*) -> size_t { return 99; }), 0u);
  for (uintptr_t i = 1; i <= 9; ++i) {
    ASSERT_TRUE(deque.PushBack(P(i)));
  }
  EXPECT_EQ(deque.Capacity(), 32u);
  EXPECT_EQ(Contents(deque), (std::vector<uintptr_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(deque.SizeOfExcludingThis([](const void*) -> size_t { return 99; }), 99u);
  EXPECT_EQ(deque.ObjectAt(9), nullptr);
  EXPECT_EQ(deque.PeekFront(), P(1));
  EXPECT_EQ(deque.PeekBack(), P(9));
}

TEST(PointerDeque, PushFrontOnAFullWrappedDeque) {
  PointerDeque deque;
  for (uintptr_t i = 1; i <= 8; ++i) {
    ASSERT_TRUE(deque.PushBack(P(i)));
  }
  // Move the origin off 0, then refill so that the storage wraps.
  EXPECT_EQ(deque.PopFront(), P(1));
  // With two slots free at the start, 9 and 10 go in without growth and the deque is full again.
  // The PushFront that follows must then grow and put the wrapped run back in order.
  EXPECT_EQ(deque.PopFront(), P(2));
  ASSERT_TRUE(deque.PushBack(P(9)));
  ASSERT_TRUE(deque.PushBack(P(10)));
  ASSERT_EQ(deque.Capacity(), 8u);
  ASSERT_TRUE(deque.PushFront(P(100)));
  EXPECT_EQ(deque.Capacity(), 32u);
  EXPECT_EQ(Contents(deque), (std::vector<uintptr_t>{100, 3, 4, 5, 6, 7, 8, 9, 10}));

  EXPECT_EQ(deque.PopBack(), P(10));
  EXPECT_EQ(deque.PopFront(), P(100));
  EXPECT_EQ(Contents(deque), (std::vector<uintptr_t>{3, 4, 5, 6, 7, 8, 9}));
  // Ends on the null that an empty deque returns, which works because no null pointer was stored.
  while (deque.PopFront()) {
  }
  EXPECT_EQ(deque.GetSize(), 0u);
  EXPECT_EQ(deque.PopBack(), nullptr);
  EXPECT_EQ(deque.PeekFront(), nullptr);
}

TEST(PointerDeque, Erase) {
  PointerDeque deque;
  deque.Erase();  // empty: only the origin is reset
  EXPECT_EQ(deque.GetSize(), 0u);
  ASSERT_TRUE(deque.PushFront(P(1)));
  ASSERT_TRUE(deque.PushFront(P(2)));
  deque.Erase();
  EXPECT_EQ(deque.GetSize(), 0u);
  EXPECT_EQ(deque.Capacity(), 8u);
  ASSERT_TRUE(deque.PushBack(P(3)));
  EXPECT_EQ(Contents(deque), (std::vector<uintptr_t>{3}));
}

// A counted object that records its count changes.
class Item final : public bqISupports {
  BQ_DECL_ISUPPORTS

 public:
  explicit Item(int aId) : mId(aId) {}
  int mId;

 private:
  // Private, so an Item can't live on the stack or be deleted directly; its life ends through
  // Release.
  ~Item() { ++sDestroyed; }

 public:
  static int sDestroyed;
};
int Item::sDestroyed = 0;
BQ_IMPL_QUERY_INTERFACE(Item, bqISupports)
BQ_IMPL_ADDREF(Item)
BQ_IMPL_RELEASE(Item)

class Containers : public ::testing::Test {
 protected:
  // The counter is static and outlives a test, so it has to be reset before the next one.
  void SetUp() override { Item::sDestroyed = 0; }
};

TEST_F(Containers, COMArrayOwnsOneReferencePerElement) {
  RefPtr<Item> a = new Item(1);
  RefPtr<Item> b = new Item(2);
  {
    bqCOMArray<Item> array;
    EXPECT_TRUE(array.AppendObject(a));
    EXPECT_TRUE(array.InsertObjectAt(b, 0));
    EXPECT_TRUE(array.InsertObjectAt(a, 2));   // at the count: appends
    EXPECT_FALSE(array.InsertObjectAt(b, 4));  // past the count
    EXPECT_EQ(array.Count(), 3);
    // One reference from the RefPtr and one for each of the two slots that hold a: 1 + 2 = 3.
    EXPECT_EQ(a->RefCountForTesting(), 3u);
    EXPECT_EQ(array.IndexOf(a), 1);
    EXPECT_EQ(array.IndexOf(a, 2), 2);
    EXPECT_EQ(array.IndexOf(nullptr), -1);

    bqCOMArray<Item> copy(array);
    EXPECT_EQ(a->RefCountForTesting(), 5u);
    // Inserting [b, a, a] at index 1 of [b, a, a] gives [b, b, a, a, a, a].
    EXPECT_TRUE(copy.InsertObjectsAt(array, 1));
    EXPECT_EQ(copy.Count(), 6);
    // Source and destination are the same array, so growth must neither lose the elements still to
    // be copied nor keep extending the range: 6 becomes 12, and index 11 repeats index 5.
    copy.AppendObjects(copy);
    EXPECT_EQ(copy.Count(), 12);
    EXPECT_EQ(copy[11], a.get());

    // Removes the first match only: [b, a, a] becomes [b, a], which leaves a at index 1 and makes
    // index 2 out of range.
    EXPECT_TRUE(array.RemoveObject(a));
    EXPECT_EQ(array.IndexOf(a), 1);
    EXPECT_FALSE(array.RemoveObjectAt(2));
    EXPECT_TRUE(array.RemoveObjectAt(1));
    // A range that runs past the end is refused as a whole, so the one remaining element stays.
    EXPECT_FALSE(array.RemoveObjectsAt(0, 2));
    EXPECT_FALSE(array.SetCount(-1));
    EXPECT_EQ(array.Count(), 1);
    // Growing fills with nulls: [b, null, null]. Removing two from the front then leaves a single
    // null.
    EXPECT_TRUE(array.SetCount(3));
    EXPECT_EQ(array[2], nullptr);
    EXPECT_TRUE(array.RemoveObjectsAt(0, 2));
    EXPECT_EQ(array.Count(), 1);
  }
  // Both arrays are gone, so the counts are back to the one RefPtr each; a higher number would
  // mean a leaked reference.
  EXPECT_EQ(a->RefCountForTesting(), 1u);
  EXPECT_EQ(b->RefCountForTesting(), 1u);
  EXPECT_EQ(Item::sDestroyed, 0);
}

TEST_F(Containers, COMArrayReplaceGrowsWithNulls) {
  bqCOMArray<Item> array;
  RefPtr<Item> a = new Item(1);
  EXPECT_TRUE(array.ReplaceObjectAt(a, 5));
  EXPECT_EQ(array.Count(), 6);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(array[i], nullptr);
  }
  EXPECT_EQ(array[5], a.get());
  // Replacing an element by itself keeps it alive.
  Item* raw = a.get();
  // From here the array holds the last reference. Replacing the element by itself must take the
  // new reference before dropping the old one, or the object would die in between.
  a = nullptr;
  EXPECT_TRUE(array.ReplaceObjectAt(raw, 5));
  EXPECT_EQ(Item::sDestroyed, 0);
  EXPECT_TRUE(array.ReplaceObjectAt(nullptr, 5));
  EXPECT_EQ(Item::sDestroyed, 1);
}

// An element whose destruction re-enters the array that held it.
class Reentrant final : public bqISupports {
  BQ_DECL_ISUPPORTS

 public:
  explicit Reentrant(bqCOMArray<bqISupports>* aOwner) : mOwner(aOwner) {}
  int mSeenCount = -1;

 private:
  // Runs inside the array's own release of the element, so it records the count that re-entrant
  // code would see.
  ~Reentrant() { sSeen = mOwner->Count(); }
  bqCOMArray<bqISupports>* mOwner;

 public:
  static int sSeen;
};
int Reentrant::sSeen = -1;
BQ_IMPL_ISUPPORTS(Reentrant, bqISupports)

TEST_F(Containers, COMArrayClearReleasesOnlyOnceEmpty) {
  bqCOMArray<bqISupports> array;
  // The array receives the sole reference to the new object, so Clear destroys it.
  array.AppendObject(new Reentrant(&array));
  array.AppendObject(new Item(2));
  // Clear has to empty the array before it releases the elements. If it released them in place,
  // the destructor would see a count other than 0.
  array.Clear();
  EXPECT_EQ(Reentrant::sSeen, 0);
  EXPECT_EQ(Item::sDestroyed, 1);
}

TEST_F(Containers, MutableArrayMethods) {
  RefPtr<bqArray> array = bqArray::Create();
  RefPtr<Item> a = new Item(1);
  RefPtr<Item> b = new Item(2);
  EXPECT_EQ(array->AppendElement(a), BQ_OK);
  EXPECT_EQ(array->InsertElementAt(b, 0), BQ_OK);
  // The count is 2 here, so index 3 lies past the append position and is refused.
  EXPECT_EQ(array->InsertElementAt(b, 3), BQ_ERROR_FAILURE);
  EXPECT_EQ(array->AppendElement(nullptr), BQ_OK);
  uint32_t length = 0;
  EXPECT_EQ(array->GetLength(&length), BQ_OK);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(array->Count(), 3u);

  void* result = reinterpret_cast<void*>(1);
  // A null element and an index past the end give the same error, so a caller can't tell them
  // apart by the code.
  EXPECT_EQ(array->QueryElementAt(2, bqISupports::kIID, &result), BQ_ERROR_ILLEGAL_VALUE);
  EXPECT_EQ(array->QueryElementAt(3, bqISupports::kIID, &result), BQ_ERROR_ILLEGAL_VALUE);
  EXPECT_EQ(array->QueryElementAt(1, bqISupports::kIID, &result), BQ_OK);
  EXPECT_EQ(result, static_cast<bqISupports*>(a.get()));
  // QueryElementAt hands out a reference that the caller owns; without this Release the final
  // count of a would be too high.
  static_cast<bqISupports*>(result)->Release();

  uint32_t index = 0;
  EXPECT_EQ(array->IndexOf(0, a, &index), BQ_OK);
  EXPECT_EQ(index, 1u);
  // The search starts at 2, where only the null is left, so the a at index 1 is not found.
  EXPECT_EQ(array->IndexOf(2, a, &index), BQ_ERROR_FAILURE);

  bqISupports* element = array->GetElementAt(0);
  EXPECT_EQ(element, static_cast<bqISupports*>(b.get()));
  // GetElementAt also returns an owned reference, and null both for a null element and for an
  // index past the end.
  element->Release();
  EXPECT_EQ(array->GetElementAt(2), nullptr);
  EXPECT_EQ(array->GetElementAt(7), nullptr);

  // The array goes from [b, a, null] to [a, a, null]. Index 3 then equals the count and can't be
  // removed, while index 2 can.
  EXPECT_EQ(array->ReplaceElementAt(a, 0), BQ_OK);
  EXPECT_EQ(array->RemoveElementAt(3), BQ_ERROR_FAILURE);
  EXPECT_EQ(array->RemoveElementAt(2), BQ_OK);
  EXPECT_EQ(array->Count(), 2u);

  RefPtr<bqIMutableArray> asMutable;
  EXPECT_EQ(CallQueryInterface(static_cast<bqIArray*>(array.get()), getter_AddRefs(asMutable)),
            BQ_OK);
  RefPtr<bqIArrayExtensions> asExtensions;
  EXPECT_EQ(CallQueryInterface(asMutable.get(), getter_AddRefs(asExtensions)), BQ_OK);

  EXPECT_EQ(array->Clear(), BQ_OK);
  EXPECT_EQ(array->Count(), 0u);
  // Back at 1 after the insertion, query, replacement and Clear, so the references taken on the
  // way were balanced.
  EXPECT_EQ(a->RefCountForTesting(), 1u);
  EXPECT_EQ(ArrayElementQuery(nullptr, 0, bqISupports::kIID, &result), BQ_ERROR_ILLEGAL_VALUE);
}

// Collects the ids until the enumerator reports its end or fails, with 0 standing for a null
// element. The cast is unchecked, so the enumerator may hold only Item objects or nulls.
std::vector<int> Drain(bqISimpleEnumerator* aEnumerator) {
  std::vector<int> ids;
  bool more = false;
  while (BQ_SUCCEEDED(aEnumerator->HasMoreElements(&more)) && more) {
    bqISupports* next = nullptr;
    if (BQ_FAILED(aEnumerator->GetNext(&next))) {
      break;
    }
    ids.push_back(next ? static_cast<Item*>(next)->mId : 0);
    if (next) {
      // GetNext passes ownership to the caller, so the id is read first and the reference dropped
      // afterwards.
      next->Release();
    }
  }
  return ids;
}

TEST_F(Containers, LiveAndSnapshotEnumerators) {
  RefPtr<bqArray> array = bqArray::Create();
  // The temporary RefPtr gives up its reference at the end of the statement, leaving the array as
  // the sole owner.
  EXPECT_EQ(array->AppendElement(RefPtr<Item>(new Item(1))), BQ_OK);
  EXPECT_EQ(array->AppendElement(RefPtr<Item>(new Item(2))), BQ_OK);

  RefPtr<bqISimpleEnumerator> live;
  ASSERT_EQ(array->ScriptedEnumerate(nullptr, getter_AddRefs(live)), BQ_OK);
  bqCOMArray<bqISupports> source;
  for (uint32_t i = 0; i < array->Count(); ++i) {
    bqISupports* element = array->GetElementAt(i);
    source.AppendObject(element);
    // AppendObject took its own reference, so the one from GetElementAt is returned here.
    element->Release();
  }
  RefPtr<bqISimpleEnumerator> snapshot = MakeArrayEnumerator(source);

  // The live one sees a later append, the snapshot does not.
  EXPECT_EQ(array->AppendElement(RefPtr<Item>(new Item(3))), BQ_OK);
  // The snapshot must hold its own references: the source is emptied before it is drained, yet it
  // still yields 1 and 2.
  source.Clear();
  EXPECT_EQ(Drain(live), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Drain(snapshot), (std::vector<int>{1, 2}));

  bqISupports* next = nullptr;
  EXPECT_EQ(live->GetNext(&next), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(snapshot->GetNext(&next), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(live->HasMoreElements(nullptr), BQ_ERROR_ILLEGAL_VALUE);
  EXPECT_EQ(snapshot->GetNext(nullptr), BQ_ERROR_ILLEGAL_VALUE);

  // A snapshot dropped before the end releases what it did not hand out.
  bqCOMArray<bqISupports> more;
  RefPtr<Item> kept = new Item(9);
  more.AppendObject(kept);
  RefPtr<bqISimpleEnumerator> partial = MakeArrayEnumerator(more);
  more.Clear();
  // One reference is kept's and the other the snapshot's, because the array has already been
  // cleared.
  EXPECT_EQ(kept->RefCountForTesting(), 2u);
  partial = nullptr;
  EXPECT_EQ(kept->RefCountForTesting(), 1u);

  // The cast selects the overload that takes an array interface. With no array, GetNext succeeds
  // and stores null, unlike an exhausted enumerator, which returns an error.
  RefPtr<bqISimpleEnumerator> noArray = MakeArrayEnumerator(static_cast<bqIArray*>(nullptr));
  bool has = true;
  EXPECT_EQ(noArray->HasMoreElements(&has), BQ_OK);
  EXPECT_FALSE(has);
  next = reinterpret_cast<bqISupports*>(1);
  EXPECT_EQ(noArray->GetNext(&next), BQ_OK);
  EXPECT_EQ(next, nullptr);
}

TEST_F(Containers, JoinedAndEmptyEnumerators) {
  bqCOMArray<bqISupports> first;
  bqCOMArray<bqISupports> second;
  first.AppendObject(RefPtr<Item>(new Item(1)));
  second.AppendObject(RefPtr<Item>(new Item(2)));
  second.AppendObject(RefPtr<Item>(new Item(3)));
  RefPtr<bqISimpleEnumerator> a = MakeArrayEnumerator(first);
  RefPtr<bqISimpleEnumerator> b = MakeArrayEnumerator(second);

  // With one side null there is nothing to join, and the other enumerator itself comes back, not a
  // wrapper.
  EXPECT_EQ(MakeJoinedEnumerator(nullptr, b).get(), b.get());
  EXPECT_EQ(MakeJoinedEnumerator(a, nullptr).get(), a.get());
  RefPtr<bqISimpleEnumerator> joined = MakeJoinedEnumerator(a, b);
  EXPECT_EQ(Drain(joined), (std::vector<int>{1, 2, 3}));
  bqISupports* next = nullptr;
  // The joined enumerator reports its end as BQ_ERROR_FAILURE, where the array enumerators use
  // BQ_ERROR_UNEXPECTED.
  EXPECT_EQ(joined->GetNext(&next), BQ_ERROR_FAILURE);

  RefPtr<bqISimpleEnumerator> empty = MakeEmptyEnumerator();
  // Two calls give the same address, so the empty enumerator is shared between callers.
  EXPECT_EQ(empty.get(), MakeEmptyEnumerator().get());
  EXPECT_EQ(empty->AddRef(), 2u);
  EXPECT_EQ(empty->Release(), 1u);
  bool has = true;
  EXPECT_EQ(empty->HasMoreElements(&has), BQ_OK);
  EXPECT_FALSE(has);
  EXPECT_EQ(empty->GetNext(&next), BQ_ERROR_FAILURE);

  RefPtr<bqIUTF8StringEnumerator> strings;
  // The same object also answers for the narrow and the wide string enumerator. Their GetNext
  // reports BQ_ERROR_UNEXPECTED, while the element version above reports BQ_ERROR_FAILURE.
  ASSERT_EQ(CallQueryInterface(empty.get(), getter_AddRefs(strings)), BQ_OK);
  has = true;
  EXPECT_EQ(strings->HasMore(&has), BQ_OK);
  EXPECT_FALSE(has);
  bqCString text;
  EXPECT_EQ(strings->GetNext(text), BQ_ERROR_UNEXPECTED);
  bqISupports* iterator = nullptr;
  EXPECT_EQ(strings->StringIterator(&iterator), BQ_ERROR_NOT_IMPLEMENTED);
  RefPtr<bqIStringEnumerator> wide;
  ASSERT_EQ(CallQueryInterface(static_cast<bqISupports*>(strings.get()), getter_AddRefs(wide)),
            BQ_OK);
  bqString wideText;
  EXPECT_EQ(wide->GetNext(wideText), BQ_ERROR_UNEXPECTED);
}

}  // namespace
