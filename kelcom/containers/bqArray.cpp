/*
 * Implements a component array that holds references to its elements, and the enumerators that
 * walk such arrays. Both array classes share one set of methods over a bqCOMArray, which does the
 * reference counting; the removing and inserting methods turn a bad index into an error code
 * before touching it. Enumerating through the array interface re-reads the array at each step,
 * while enumerating a raw bqCOMArray copies its references up front. The enumerator classes stay
 * private here, and callers obtain them through the Make functions, which may also return an
 * argument or a shared static object.
 */
#include "kelcom/containers/bqArray.h"

#include <new>

#include "kelcom/base/ProcessStops.h"

BQ_IMPL_ISUPPORTS(bqArray, bqIMutableArray, bqIArrayExtensions, bqIArray)

bqArrayCC::Participant bqArrayCC::sParticipant;

BQ_IMPL_CYCLE_COLLECTING_ISUPPORTS_WITH_PARTICIPANT(bqArrayCC, bqArrayCC::sParticipant,
                                                    bqIMutableArray, bqIArrayExtensions, bqIArray)

namespace {
// aObject must be the array's bqISupports pointer. A void* may only be cast back to the type it
// was made from, so the casts go through bqISupports first and then down to the concrete class.
bqArrayCC* ArrayFromCanonical(void* aObject) {
  return static_cast<bqArrayCC*>(static_cast<bqIMutableArray*>(static_cast<bqISupports*>(aObject)));
}
}  // namespace

bqresult bqArrayCC::Participant::Traverse(void* aObject, CCTraversalCallback& aCallback) {
  bqArrayCC* array = ArrayFromCanonical(aObject);
  // The collector weighs this count against the edges it finds, so the loop must note one edge for
  // each reference the array holds. A missing edge makes the array look held from outside, and a
  // cycle through it would stay alive.
  aCallback.DescribeCountedNode(uint32_t(array->mRefCnt.get()), "bqArrayCC");
  for (uint32_t i = 0; i < array->mArray.Length(); ++i) {
    CycleCollectionNoteChild(aCallback, array->mArray[i], "mArray", CycleCollectionEdgeNameArrayFlag);
  }
  return BQ_OK;
}

// Dropping the element references breaks any cycle through the array. The object itself survives
// this, and bqCOMArray::Clear empties the storage before releasing, so a release that re-enters
// finds no elements.
void bqArrayCC::Participant::Unlink(void* aObject) { ArrayFromCanonical(aObject)->mArray.Clear(); }

// The destructor is private, and the nested participant has access to it. The delete needs the
// concrete type because the destructors are not virtual in bqArrayBase.
void bqArrayCC::Participant::DeleteCollectable(void* aObject) { delete ArrayFromCanonical(aObject); }

RefPtr<bqIMutableArray> NewMutableArray(bool aOnMainThread) {
  if (aOnMainThread) {
    return new bqArrayCC();
  }
  return new bqArray();
}

bqresult bqArrayBase::GetLength(uint32_t* aLength) {
  *aLength = mArray.Length();
  return BQ_OK;
}

bqresult bqArrayBase::QueryElementAt(uint32_t aIndex, const bqIID& aIID, void** aResult) {
  bqISupports* element = aIndex < mArray.Length() ? mArray[aIndex] : nullptr;
  if (!element) {
    *aResult = nullptr;
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  // The stored pointer is only borrowed here; QueryInterface supplies the reference that the
  // caller receives.
  return element->QueryInterface(aIID, aResult);
}

bqresult bqArrayBase::IndexOf(uint32_t aStartIndex, bqISupports* aElement, uint32_t* aResult) {
  const int32_t index = mArray.IndexOf(aElement, aStartIndex);
  if (index < 0) {
    return BQ_ERROR_FAILURE;
  }
  *aResult = static_cast<uint32_t>(index);
  return BQ_OK;
}

bqresult bqArrayBase::ScriptedEnumerate(const bqIID* aElementIID, bqISimpleEnumerator** aResult) {
  *aResult = MakeArrayEnumerator(this, aElementIID).forget();
  return BQ_OK;
}

bqresult bqArrayBase::EnumerateImpl(const bqIID& aElementIID, bqISimpleEnumerator** aResult) {
  return ScriptedEnumerate(&aElementIID, aResult);
}

bqISupports* bqArrayBase::GetElementAt(uint32_t aIndex) {
  bqISupports* element = aIndex < mArray.Length() ? mArray[aIndex] : nullptr;
  if (element) {
    element->AddRef();
  }
  return element;
}

bqresult bqArrayBase::AppendElement(bqISupports* aElement) {
  mArray.AppendObject(aElement);
  return BQ_OK;
}

bqresult bqArrayBase::RemoveElementAt(uint32_t aIndex) {
  // Checked here because bqCOMArray::RemoveElementAt stops the process on an index past the end
  // instead of returning an error.
  if (aIndex >= mArray.Length()) {
    return BQ_ERROR_FAILURE;
  }
  mArray.RemoveElementAt(aIndex);
  return BQ_OK;
}

bqresult bqArrayBase::InsertElementAt(bqISupports* aElement, uint32_t aIndex) {
  // An index equal to the length is valid and appends: with 3 elements, 3 is accepted and 4 fails.
  if (aIndex > mArray.Length()) {
    return BQ_ERROR_FAILURE;
  }
  mArray.InsertObjectAt(aElement, static_cast<int32_t>(aIndex));
  return BQ_OK;
}

bqresult bqArrayBase::ReplaceElementAt(bqISupports* aElement, uint32_t aIndex) {
  // An index past the end is not an error here, since ReplaceObjectAt fills the gap with nulls.
  // With 2 elements, replacing index 5 gives length 6 with nulls at 2 to 4. The limit keeps the
  // index, and the length of index + 1, within int32_t.
  if (aIndex > uint32_t(INT32_MAX - 1)) {
    return BQ_ERROR_FAILURE;
  }
  mArray.ReplaceObjectAt(aElement, static_cast<int32_t>(aIndex));
  return BQ_OK;
}

bqresult bqArrayBase::Clear() {
  mArray.Clear();
  return BQ_OK;
}

namespace {

// Follows its array: elements added or removed during the walk change what it reports.
class bqLiveArrayEnumerator final : public bqISimpleEnumerator {
  BQ_DECL_ISUPPORTS

 public:
  bqLiveArrayEnumerator(bqIArray* aArray, const bqIID& aElementIID)
      : mArray(aArray), mElementIID(aElementIID) {}

  bqresult HasMoreElements(bool* aResult) override {
    if (!aResult) {
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    if (!mArray) {
      *aResult = false;
      return BQ_OK;
    }
    uint32_t length = 0;
    const bqresult rv = mArray->GetLength(&length);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    *aResult = mIndex < length;
    return BQ_OK;
  }

  bqresult GetNext(bqISupports** aResult) override {
    if (!aResult) {
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    if (!mArray) {
      *aResult = nullptr;
      return BQ_OK;
    }
    uint32_t length = 0;
    const bqresult rv = mArray->GetLength(&length);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (mIndex >= length) {
      return BQ_ERROR_UNEXPECTED;
    }
    // The index moves on even when the query fails, so a null element gives one error and the next
    // call continues behind it.
    return mArray->QueryElementAt(mIndex++, bqISupports::kIID, reinterpret_cast<void**>(aResult));
  }

  const bqIID& ElementIID() const { return mElementIID; }

 private:
  ~bqLiveArrayEnumerator() = default;

  // Holding a reference keeps the array alive for as long as the enumerator exists.
  RefPtr<bqIArray> mArray;
  bqIID mElementIID;
  // A position, not an element. After three of five elements are handed out it is 3; removing
  // element 0 then shifts the old element 3 to 2, and the walk skips it.
  uint32_t mIndex = 0;
};
BQ_IMPL_ISUPPORTS(bqLiveArrayEnumerator, bqISimpleEnumerator)

// A snapshot: one block holding a reference to every element as it was at creation.
class bqSnapshotEnumerator final : public bqISimpleEnumerator {
  BQ_DECL_ISUPPORTS

 public:
  static bqSnapshotEnumerator* Create(const bqCOMArray<bqISupports>& aArray,
                                      const bqIID& aElementIID) {
    const uint32_t count = aArray.Length();
    // The class already contains one pointer slot, so only count - 1 more are added: 4 elements
    // need 3 extra. The test for zero keeps the unsigned subtraction from wrapping.
    const size_t bytes =
        sizeof(bqSnapshotEnumerator) + sizeof(bqISupports*) * (count ? count - 1 : 0);
    void* block = malloc(bytes);
    if (!block) {
      halvane::AbortOnOutOfMemory(bytes);
    }
    auto* enumerator = new (block) bqSnapshotEnumerator(count, aElementIID);
    for (uint32_t i = 0; i < count; ++i) {
      bqISupports* element = aArray[int32_t(i)];
      if (element) {
        // Each non-null element gets its own reference, so later edits to the source array cannot
        // free what the snapshot points to. Nulls are kept and later handed out as null with
        // BQ_OK.
        element->AddRef();
      }
      enumerator->mElements[i] = element;
    }
    return enumerator;
  }

  bqresult HasMoreElements(bool* aResult) override {
    if (!aResult) {
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    *aResult = mIndex < mCount;
    return BQ_OK;
  }

  bqresult GetNext(bqISupports** aResult) override {
    if (!aResult) {
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    if (mIndex >= mCount) {
      return BQ_ERROR_UNEXPECTED;
    }
    // The stored reference now belongs to the caller.
    *aResult = mElements[mIndex++];
    return BQ_OK;
  }

  // The block comes from malloc and is larger than the class, so deleting the object has to end in
  // free.
  static void operator delete(void* aBlock) { free(aBlock); }

 private:
  bqSnapshotEnumerator(uint32_t aCount, const bqIID& aElementIID)
      : mCount(aCount), mElementIID(&aElementIID) {}
  ~bqSnapshotEnumerator() {
    // Slots below mIndex already belong to callers. With 5 elements and 2 handed out, only slots 2
    // to 4 are released here.
    for (uint32_t i = mIndex; i < mCount; ++i) {
      if (mElements[i]) {
        mElements[i]->Release();
      }
    }
  }

  uint32_t mIndex = 0;
  uint32_t mCount;
  [[maybe_unused]] const bqIID* mElementIID;  // kept for the typed enumeration form
  // Must stay the last member: the slots beyond the first lie in the extra bytes that Create
  // allocates.
  bqISupports* mElements[1];
};
BQ_IMPL_ISUPPORTS(bqSnapshotEnumerator, bqISimpleEnumerator)

class bqJoinedEnumerator final : public bqISimpleEnumerator {
  BQ_DECL_ISUPPORTS

 public:
  bqJoinedEnumerator(bqISimpleEnumerator* aFirst, bqISimpleEnumerator* aSecond)
      : mFirst(aFirst), mSecond(aSecond) {}

  bqresult HasMoreElements(bool* aResult) override {
    if (!aResult) {
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    // Once the second enumerator has reported its end, the answer stays false, even if a live
    // array behind either one grows afterwards.
    if (mConsumed) {
      *aResult = false;
      return BQ_OK;
    }
    if (!mAtSecond) {
      const bqresult rv = mFirst->HasMoreElements(aResult);
      if (BQ_FAILED(rv)) {
        return rv;
      }
      if (*aResult) {
        return BQ_OK;
      }
      // This is the only place that moves on to the second enumerator, and it never moves back.
      mAtSecond = true;
    }
    const bqresult rv = mSecond->HasMoreElements(aResult);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (!*aResult) {
      mConsumed = true;
    }
    return BQ_OK;
  }

  bqresult GetNext(bqISupports** aResult) override {
    if (!aResult) {
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    if (mConsumed) {
      return BQ_ERROR_FAILURE;
    }
    // GetNext does not switch by itself. Callers must ask HasMoreElements before each call, or the
    // end of the first enumerator comes back as its own GetNext result while the second still has
    // elements.
    return mAtSecond ? mSecond->GetNext(aResult) : mFirst->GetNext(aResult);
  }

 private:
  ~bqJoinedEnumerator() = default;

  RefPtr<bqISimpleEnumerator> mFirst;
  RefPtr<bqISimpleEnumerator> mSecond;
  bool mConsumed = false;
  bool mAtSecond = false;
};
BQ_IMPL_ISUPPORTS(bqJoinedEnumerator, bqISimpleEnumerator)

// Static and never freed: its count operations answer constants. It also stands in for an empty
// 8-bit or 16-bit string enumerator.
class bqEmptyEnumerator final : public bqISimpleEnumerator,
                                public bqIUTF8StringEnumerator,
                                public bqIStringEnumerator {
 public:
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    return TableDrivenQueryInterface(
        this, aIID, aResult,
        ::detail::InterfaceTableFor<bqEmptyEnumerator, bqISimpleEnumerator, bqIUTF8StringEnumerator,
                                    bqIStringEnumerator>(this));
  }
  // The constants never reach zero, so unbalanced or concurrent counting cannot trigger
  // destruction of the static object.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }

  bqresult HasMoreElements(bool* aResult) override { return HasMore(aResult); }
  bqresult GetNext(bqISupports** aResult) override {
    if (!aResult) {
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    return BQ_ERROR_FAILURE;
  }
  bqresult HasMore(bool* aResult) override {
    if (!aResult) {
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    *aResult = false;
    return BQ_OK;
  }
  bqresult GetNext(bqACString&) override { return BQ_ERROR_UNEXPECTED; }
  bqresult GetNext(bqAString&) override { return BQ_ERROR_UNEXPECTED; }
  bqresult StringIterator(bqISupports** aResult) override {
    *aResult = nullptr;
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
};

bqEmptyEnumerator sEmptyEnumerator;

}  // namespace

RefPtr<bqISimpleEnumerator> MakeArrayEnumerator(bqIArray* aArray, const bqIID* aElementIID) {
  // A null array is accepted and enumerates as empty.
  return new bqLiveArrayEnumerator(aArray, aElementIID ? *aElementIID : bqISupports::kIID);
}

RefPtr<bqISimpleEnumerator> MakeArrayEnumerator(const bqCOMArray<bqISupports>& aArray,
                                                const bqIID& aElementIID) {
  return bqSnapshotEnumerator::Create(aArray, aElementIID);
}

RefPtr<bqISimpleEnumerator> MakeJoinedEnumerator(bqISimpleEnumerator* aFirst,
                                                 bqISimpleEnumerator* aSecond) {
  HLV_RELEASE_ASSERT(aFirst || aSecond);
  if (!aFirst) {
    return aSecond;
  }
  if (!aSecond) {
    return aFirst;
  }
  return new bqJoinedEnumerator(aFirst, aSecond);
}

RefPtr<bqISimpleEnumerator> MakeEmptyEnumerator() { return &sEmptyEnumerator; }

bqresult ArrayElementQuery(bqIArray* aArray, uint32_t aIndex, const bqIID& aIID, void** aResult,
                           bqresult* aStoredResult) {
  // Stays in place for a null array, so both the return value and the optional stored code report
  // it.
  bqresult rv = BQ_ERROR_ILLEGAL_VALUE;
  if (aArray) {
    rv = aArray->QueryElementAt(aIndex, aIID, aResult);
  } else {
    *aResult = nullptr;
  }
  if (aStoredResult) {
    *aStoredResult = rv;
  }
  return rv;
}
