// bqCOMArray<T>: an array of interface pointers that owns one reference per non-null element
// (AddRef on entry, Release on removal). Null elements are allowed. Index errors come back as
// false or -1 and change nothing.
#ifndef KELCOM_CONTAINERS_BQCOMARRAY_H_
#define KELCOM_CONTAINERS_BQCOMARRAY_H_

#include <stdint.h>

#include "kelcom/containers/bqTArray.h"

template <class T>
class bqCOMArray {
 public:
  bqCOMArray() = default;
  bqCOMArray(const bqCOMArray& aOther) { AppendObjects(aOther); }
  bqCOMArray& operator=(const bqCOMArray&) = delete;
  ~bqCOMArray() { Clear(); }

  int32_t Count() const { return static_cast<int32_t>(mArray.Length()); }
  uint32_t Length() const { return mArray.Length(); }
  bool IsEmpty() const { return mArray.IsEmpty(); }
  T* ObjectAt(int32_t aIndex) const { return mArray[aIndex]; }
  T* operator[](int32_t aIndex) const { return ObjectAt(aIndex); }
  T* SafeObjectAt(int32_t aIndex) const {
    return aIndex >= 0 && uint32_t(aIndex) < mArray.Length() ? mArray[aIndex] : nullptr;
  }
  T* const* Elements() const { return mArray.Elements(); }

  int32_t IndexOf(T* aObject, uint32_t aStart = 0) const {
    const uint32_t index = mArray.IndexOf(aObject, aStart);
    return index == bqTArray_base::NoIndex ? -1 : static_cast<int32_t>(index);
  }
  bool Contains(T* aObject) const { return IndexOf(aObject) >= 0; }

  bool InsertObjectAt(T* aObject, int32_t aIndex) {
    if (aIndex < 0 || uint32_t(aIndex) > mArray.Length()) {
      return false;
    }
    mArray.InsertElementAt(aIndex, aObject);
    AddRefIf(aObject);
    return true;
  }
  bool InsertObjectsAt(const bqCOMArray& aOther, int32_t aIndex) {
    if (aIndex < 0 || uint32_t(aIndex) > mArray.Length()) {
      return false;
    }
    if (&aOther == this) {
      const bqCOMArray copy(aOther);
      return InsertObjectsAt(copy, aIndex);
    }
    const uint32_t count = aOther.Length();
    mArray.OpenGapAt(aIndex, count, sizeof(T*));
    for (uint32_t i = 0; i < count; ++i) {
      T* object = aOther.mArray[i];
      mArray.Elements()[aIndex + i] = object;
      AddRefIf(object);
    }
    return true;
  }
  bool AppendObject(T* aObject) { return InsertObjectAt(aObject, Count()); }
  void AppendObjects(const bqCOMArray& aOther) { InsertObjectsAt(aOther, Count()); }

  // Grows with nulls up to aIndex + 1 when needed, stores aObject, then releases the old element.
  bool ReplaceObjectAt(T* aObject, int32_t aIndex) {
    if (aIndex < 0) {
      return false;
    }
    if (uint32_t(aIndex) >= mArray.Length()) {
      const uint32_t old = mArray.Length();
      mArray.OpenGapAt(old, uint32_t(aIndex) + 1 - old, sizeof(T*));
      for (uint32_t i = old; i < mArray.Length(); ++i) {
        mArray.Elements()[i] = nullptr;
      }
    }
    AddRefIf(aObject);
    T* previous = mArray[aIndex];
    mArray[aIndex] = aObject;
    ReleaseIf(previous);
    return true;
  }

  bool RemoveObject(T* aObject) {
    const int32_t index = IndexOf(aObject);
    if (index < 0) {
      return false;
    }
    mArray.RemoveElementAt(index);  // frees the heap buffer when the array empties
    ReleaseIf(aObject);
    return true;
  }
  bool RemoveObjectAt(int32_t aIndex) {
    if (aIndex < 0 || uint32_t(aIndex) >= mArray.Length()) {
      return false;
    }
    RemoveElementAt(uint32_t(aIndex));
    return true;
  }
  // The checked internal form: an index past the end stops the process.
  void RemoveElementAt(uint32_t aIndex) {
    T* object = mArray[aIndex];
    mArray.RemoveElementAt(aIndex);
    ReleaseIf(object);
  }
  bool RemoveObjectsAt(int32_t aIndex, int32_t aCount) {
    if (aIndex < 0 || aCount < 0 || int64_t(aIndex) + aCount > int64_t(mArray.Length())) {
      return false;
    }
    // Released only once they are out of the array, so a re-entrant release sees it consistent.
    AutoTArray<T*, 8> removed;
    removed.AppendElements(mArray.Elements() + aIndex, aCount);
    mArray.RemoveElementsAt(aIndex, aCount);
    for (T* object : removed) {
      ReleaseIf(object);
    }
    return true;
  }
  bool SetCount(int32_t aCount) {
    if (aCount < 0) {
      return false;
    }
    if (uint32_t(aCount) < mArray.Length()) {
      return RemoveObjectsAt(aCount, Count() - aCount);
    }
    while (mArray.Length() < uint32_t(aCount)) {
      mArray.AppendElement(nullptr);
    }
    return true;
  }
  // Empties the array before releasing anything, so a release that re-enters sees it empty.
  void Clear() {
    bqTArray<T*> elements = std::move(mArray);
    for (T* object : elements) {
      ReleaseIf(object);
    }
  }

  T* const* begin() const { return mArray.begin(); }
  T* const* end() const { return mArray.end(); }

 private:
  static void AddRefIf(T* aObject) {
    if (aObject) {
      aObject->AddRef();
    }
  }
  static void ReleaseIf(T* aObject) {
    if (aObject) {
      aObject->Release();
    }
  }

  bqTArray<T*> mArray;
};

#endif  // KELCOM_CONTAINERS_BQCOMARRAY_H_
