// The mutable array component and the enumerators over arrays: bqIArray (read),
// bqIArrayExtensions (count and element access), bqIMutableArray (editing), and
// bqISimpleEnumerator with its live, snapshot, joined and empty forms.
#ifndef KELCOM_CONTAINERS_BQARRAY_H_
#define KELCOM_CONTAINERS_BQARRAY_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMArray.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqStringEnumerator.h"
#include "kelcom/cycle-collector/bqCycleCollectionParticipant.h"

class bqISimpleEnumerator : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2e064a6c, 0x1925, 0x46e2, {0xb4, 0x66, 0x6a, 0xde, 0x52, 0xcb, 0xde, 0x61}})
  virtual bqresult HasMoreElements(bool* aResult) = 0;
  virtual bqresult GetNext(bqISupports** aResult) = 0;
};

class bqIArray : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x6b6fcc10, 0x22cf, 0x4444, {0x91, 0x7e, 0xee, 0x83, 0x89, 0x5c, 0x7a, 0xd7}})
  virtual bqresult GetLength(uint32_t* aLength) = 0;
  // BQ_ERROR_ILLEGAL_VALUE for an index past the end or a null element.
  virtual bqresult QueryElementAt(uint32_t aIndex, const bqIID& aIID, void** aResult) = 0;
  // BQ_ERROR_FAILURE when no element at or after aStartIndex is aElement.
  virtual bqresult IndexOf(uint32_t aStartIndex, bqISupports* aElement, uint32_t* aResult) = 0;
  // A live enumerator over this array, handing out aElementIID (null: bqISupports).
  virtual bqresult ScriptedEnumerate(const bqIID* aElementIID, bqISimpleEnumerator** aResult) = 0;
  virtual bqresult EnumerateImpl(const bqIID& aElementIID, bqISimpleEnumerator** aResult) = 0;
};

class bqIArrayExtensions : public bqIArray {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x866f2dd3, 0x41dc, 0x469f, {0x9d, 0xb6, 0xe5, 0x80, 0xee, 0x51, 0x1d, 0xef}})
  virtual uint32_t Count() = 0;
  // A new reference, or null past the end.
  virtual bqISupports* GetElementAt(uint32_t aIndex) = 0;
};

class bqIMutableArray : public bqIArrayExtensions {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x36614680, 0x9642, 0x43d0, {0xae, 0xca, 0x52, 0xb4, 0x97, 0x28, 0xea, 0xf0}})
  virtual bqresult AppendElement(bqISupports* aElement) = 0;
  virtual bqresult RemoveElementAt(uint32_t aIndex) = 0;
  virtual bqresult InsertElementAt(bqISupports* aElement, uint32_t aIndex) = 0;
  virtual bqresult ReplaceElementAt(bqISupports* aElement, uint32_t aIndex) = 0;
  virtual bqresult Clear() = 0;
};

// The operations both mutable arrays share; the subclasses choose the count.
class bqArrayBase : public bqIMutableArray {
 public:
  bqresult GetLength(uint32_t* aLength) override;
  bqresult QueryElementAt(uint32_t aIndex, const bqIID& aIID, void** aResult) override;
  bqresult IndexOf(uint32_t aStartIndex, bqISupports* aElement, uint32_t* aResult) override;
  bqresult ScriptedEnumerate(const bqIID* aElementIID, bqISimpleEnumerator** aResult) override;
  bqresult EnumerateImpl(const bqIID& aElementIID, bqISimpleEnumerator** aResult) override;
  uint32_t Count() override { return mArray.Length(); }
  bqISupports* GetElementAt(uint32_t aIndex) override;
  bqresult AppendElement(bqISupports* aElement) override;
  bqresult RemoveElementAt(uint32_t aIndex) override;
  bqresult InsertElementAt(bqISupports* aElement, uint32_t aIndex) override;
  bqresult ReplaceElementAt(bqISupports* aElement, uint32_t aIndex) override;
  bqresult Clear() override;

 protected:
  ~bqArrayBase() = default;
  bqCOMArray<bqISupports> mArray;
};

// The plain (single-thread, not cycle-collected) mutable array.
class bqArray final : public bqArrayBase {
  BQ_DECL_ISUPPORTS

 public:
  bqArray() = default;
  static RefPtr<bqArray> Create() { return new bqArray(); }

 private:
  ~bqArray() = default;
};

// The main thread's mutable array: its count takes part in cycle collection, and its participant
// reports every element as an edge "mArray".
class bqArrayCC final : public bqArrayBase {
  BQ_DECL_CYCLE_COLLECTING_ISUPPORTS

 public:
  bqArrayCC() = default;

  class Participant final : public bqComponentCycleCollectionParticipant {
   public:
    bqresult Traverse(void* aObject, CCTraversalCallback& aCallback) override;
    void Unlink(void* aObject) override;
    const char* ClassName() override { return "bqArrayCC"; }
    void DeleteCollectable(void* aObject) override;
  };
  static Participant sParticipant;

 private:
  ~bqArrayCC() = default;
};

// A new mutable array with one reference: cycle-collected for the main thread, else plain.
RefPtr<bqIMutableArray> NewMutableArray(bool aOnMainThread);

// A live enumerator over aArray (asks its length at every step); aElementIID null means
// bqISupports.
RefPtr<bqISimpleEnumerator> MakeArrayEnumerator(bqIArray* aArray,
                                                const bqIID* aElementIID = nullptr);
// A snapshot enumerator holding a reference to every element of aArray as it is now.
RefPtr<bqISimpleEnumerator> MakeArrayEnumerator(const bqCOMArray<bqISupports>& aArray,
                                                const bqIID& aElementIID = bqISupports::kIID);
// aFirst then aSecond; a missing one gives the other itself. At least one must be given.
RefPtr<bqISimpleEnumerator> MakeJoinedEnumerator(bqISimpleEnumerator* aFirst,
                                                 bqISimpleEnumerator* aSecond);
// The one static enumerator without elements; it also answers bqIUTF8StringEnumerator and
// bqIStringEnumerator.
RefPtr<bqISimpleEnumerator> MakeEmptyEnumerator();

// queryElementAt on aArray for T; BQ_ERROR_ILLEGAL_VALUE for a null array. The code is also
// stored in *aStoredResult when given.
bqresult ArrayElementQuery(bqIArray* aArray, uint32_t aIndex, const bqIID& aIID, void** aResult,
                           bqresult* aStoredResult = nullptr);

#endif  // KELCOM_CONTAINERS_BQARRAY_H_
