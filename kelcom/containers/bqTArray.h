// bqTArray: the engine's growable array. One pointer to a header {32-bit length, 31-bit capacity
// plus the inline flag in bit 31} that the elements follow directly. Empty arrays share one
// read-only header; AutoTArray carries an inline buffer for small contents. Elements are relocated
// with byte copies, so element types must survive being moved bitwise.
//
//   AutoTArray<uint32_t, 8> ids;
//   ids.AppendElement(7);
//   if (!ids.SetCapacity(1000, halvane::fallible)) { return BQ_ERROR_OUT_OF_MEMORY; }
#ifndef KELCOM_CONTAINERS_BQTARRAY_H_
#define KELCOM_CONTAINERS_BQTARRAY_H_

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/strings/Fallible.h"

struct bqTArrayHeader {
  uint32_t mLength;
  uint32_t mCapacity : 31;
  uint32_t mIsAutoArray : 1;
};
static_assert(sizeof(bqTArrayHeader) == 8);

// The one header of every array that owns no storage. Never written.
extern const bqTArrayHeader gSharedEmptyArrayHeader;

// Whether aCount elements of aElemSize bytes stay below the 2^31-byte element limit.
inline bool ArrayByteSizeFits(uint64_t aCount, uint64_t aElemSize) {
  if (aCount > UINT32_MAX || aElemSize > UINT32_MAX) {
    return false;
  }
  const uint64_t bytes = aCount * aElemSize;
  return bytes < (uint64_t(1) << 31);
}

// The element-independent half of every array: header handling, growth, gaps, removal, moving and
// swapping, with the element size as an argument.
class bqTArray_base {
 public:
  static constexpr uint32_t NoIndex = UINT32_MAX;

  uint32_t Length() const { return mHdr->mLength; }
  bool IsEmpty() const { return mHdr->mLength == 0; }
  uint32_t Capacity() const { return mHdr->mCapacity; }

  // True when this array object has an inline buffer and its elements are in it.
  bool UsesAutoBuffer() const { return mHdr->mIsAutoArray && mHdr == GetAutoArrayHeader(); }
  bool HasEmptyHeader() const { return mHdr == EmptyHdr(); }

  void GrowCapacityInfallible(size_t aCapacity, size_t aElemSize);
  [[nodiscard]] bool GrowCapacityFallible(size_t aCapacity, size_t aElemSize);
  void OpenGapAt(size_t aIndex, size_t aCount, size_t aElemSize);
  [[nodiscard]] bool OpenGapAtFallible(size_t aIndex, size_t aCount, size_t aElemSize);
  void RemoveRange(size_t aStart, size_t aCount, size_t aElemSize);
  void ReleaseStorage();
  void MoveAssign(bqTArray_base& aOther, size_t aElemSize);
  void SwapElements(bqTArray_base& aOther, size_t aElemSize);
  void EnsureNotUsingAutoBuffer(size_t aElemSize);
  // Shrinks a heap buffer to the length (or releases it when empty).
  void ShrinkCapacity(size_t aElemSize);

  // The raw header, for tests and the companion library that shares this layout.
  const bqTArrayHeader* Header() const { return mHdr; }

 protected:
  bqTArray_base() : mHdr(EmptyHdr()) {}
  ~bqTArray_base() = default;
  bqTArray_base(const bqTArray_base&) = delete;
  bqTArray_base& operator=(const bqTArray_base&) = delete;

  static bqTArrayHeader* EmptyHdr() {
    return const_cast<bqTArrayHeader*>(&gSharedEmptyArrayHeader);
  }

  // The inline header of an AutoTArray sits in the word right after the header pointer. Only
  // meaningful when the current header carries the inline flag.
  bqTArrayHeader* GetAutoArrayHeader() const {
    return reinterpret_cast<bqTArrayHeader*>(
        reinterpret_cast<char*>(const_cast<bqTArray_base*>(this)) + sizeof(bqTArrayHeader*));
  }
  bool HasAutoBuffer() const { return mHdr->mIsAutoArray; }

  void SetLengthNoCheck(uint32_t aLength) {
    if (mHdr != EmptyHdr()) {
      mHdr->mLength = aLength;
    }
  }
  bool GrowCapacity(size_t aCapacity, size_t aElemSize, bool aFallible);
  bool OpenGap(size_t aIndex, size_t aCount, size_t aElemSize, bool aFallible);
  // Leaves the inline buffer for a heap block of exactly the length; empty arrays take the shared
  // empty header. Used when swapping headers.
  void DetachFromAutoBuffer(size_t aElemSize);

  bqTArrayHeader* mHdr;
};

template <class E>
class bqTArray;

namespace detail {

template <class E>
struct ArrayElementOps {
  template <class... Args>
  static void Construct(E* aSlot, Args&&... aArgs) {
    new (static_cast<void*>(aSlot)) E(std::forward<Args>(aArgs)...);
  }
  // aCount value-initialised elements from aFirst. Numbers, enumerations and pointers are zeroed
  // in one pass: a loop of byte-sized stores would reload the array header on every step (bytes
  // may alias it).
  static void ConstructDefaults(E* aFirst, size_t aCount) {
    // Not member pointers: their null value is not all zero bits.
    if constexpr (std::is_arithmetic_v<E> || std::is_enum_v<E> || std::is_pointer_v<E>) {
      if (aCount) memset(static_cast<void*>(aFirst), 0, aCount * sizeof(E));
    } else {
      for (size_t i = 0; i < aCount; ++i) {
        new (static_cast<void*>(aFirst + i)) E();
      }
    }
  }
  static void Destroy(E* aElements, size_t aCount) {
    if constexpr (!std::is_trivially_destructible_v<E>) {
      for (size_t i = 0; i < aCount; ++i) {
        aElements[i].~E();
      }
    }
  }
};

}  // namespace detail

// The typed array. Copying is explicit (CopyableTArray or Assign); moves take over storage.
template <class E>
class bqTArray : public bqTArray_base {
  static_assert(alignof(E) <= 8, "elements follow the 8-byte header directly");
  using Ops = detail::ArrayElementOps<E>;

 public:
  using elem_type = E;
  using value_type = E;
  using iterator = E*;
  using const_iterator = const E*;

  bqTArray() = default;
  explicit bqTArray(size_t aCapacity) { SetCapacity(aCapacity); }
  bqTArray(std::initializer_list<E> aList) { AppendElements(aList.begin(), aList.size()); }
  bqTArray(bqTArray&& aOther) { MoveInit(aOther); }
  bqTArray& operator=(bqTArray&& aOther) {
    if (this != &aOther) {
      Clear();
      ReleaseStorage();
      MoveAssign(aOther, sizeof(E));
    }
    return *this;
  }
  ~bqTArray() {
    if (mHdr != EmptyHdr()) {
      Ops::Destroy(Elements(), Length());
      if (!UsesAutoBuffer()) {
        free(mHdr);
      }
    }
  }

  E* Elements() { return reinterpret_cast<E*>(mHdr + 1); }
  const E* Elements() const { return reinterpret_cast<const E*>(mHdr + 1); }

  E& ElementAt(size_t aIndex) {
    if (aIndex >= Length()) [[unlikely]] {
      halvane::detail::InvalidArrayIndex_CRASH(aIndex, Length());
    }
    return Elements()[aIndex];
  }
  const E& ElementAt(size_t aIndex) const {
    if (aIndex >= Length()) [[unlikely]] {
      halvane::detail::InvalidArrayIndex_CRASH(aIndex, Length());
    }
    return Elements()[aIndex];
  }
  E& operator[](size_t aIndex) { return ElementAt(aIndex); }
  const E& operator[](size_t aIndex) const { return ElementAt(aIndex); }
  E& LastElement() { return ElementAt(Length() - 1); }
  const E& LastElement() const { return ElementAt(Length() - 1); }
  E* SafeElementAt(size_t aIndex) { return aIndex < Length() ? &Elements()[aIndex] : nullptr; }

  iterator begin() { return Elements(); }
  iterator end() { return Elements() + Length(); }
  const_iterator begin() const { return Elements(); }
  const_iterator end() const { return Elements() + Length(); }

  // Capacity management; the capacity test is inline, growth out of line.
  void SetCapacity(size_t aCapacity) {
    if (aCapacity > Capacity()) {
      GrowCapacityInfallible(aCapacity, sizeof(E));
    }
  }
  [[nodiscard]] bool SetCapacity(size_t aCapacity, const halvane::fallible_t&) {
    return aCapacity <= Capacity() || GrowCapacityFallible(aCapacity, sizeof(E));
  }
  void Compact() { ShrinkCapacity(sizeof(E)); }

  template <class... Args>
  E* EmplaceBack(Args&&... aArgs) {
    if (Length() == Capacity()) {
      GrowCapacityInfallible(size_t(Length()) + 1, sizeof(E));
    }
    E* slot = Elements() + Length();
    Ops::Construct(slot, std::forward<Args>(aArgs)...);
    mHdr->mLength += 1;
    return slot;
  }
  template <class T>
  E* AppendElement(T&& aItem) {
    return EmplaceBack(std::forward<T>(aItem));
  }
  E* AppendElement() { return EmplaceBack(); }
  template <class T>
  [[nodiscard]] E* AppendElement(T&& aItem, const halvane::fallible_t&) {
    if (Length() == Capacity() && !GrowCapacityFallible(size_t(Length()) + 1, sizeof(E))) {
      return nullptr;
    }
    return EmplaceBack(std::forward<T>(aItem));
  }
  // Copies aCount elements from aSource (which must not lie in this array).
  template <class T>
  E* AppendElements(const T* aSource, size_t aCount) {
    const size_t start = Length();
    OpenGapAt(start, aCount, sizeof(E));
    return ConstructCopies(start, aSource, aCount);
  }
  template <class T>
  [[nodiscard]] E* AppendElements(const T* aSource, size_t aCount, const halvane::fallible_t&) {
    const size_t start = Length();
    if (!OpenGapAtFallible(start, aCount, sizeof(E))) {
      return nullptr;
    }
    return ConstructCopies(start, aSource, aCount);
  }
  template <class T>
  E* AppendElements(const bqTArray<T>& aOther) {
    return AppendElements(aOther.Elements(), aOther.Length());
  }
  // Appends aCount default-constructed elements.
  E* AppendElements(size_t aCount) {
    const size_t start = Length();
    OpenGapAt(start, aCount, sizeof(E));
    Ops::ConstructDefaults(Elements() + start, aCount);
    return Elements() + start;
  }
  // Moves every element of aOther to the end of this array; aOther ends empty.
  void AppendElementsFrom(bqTArray&& aOther) {
    if (IsEmpty()) {
      *this = std::move(aOther);
      return;
    }
    const size_t start = Length();
    const size_t count = aOther.Length();
    OpenGapAt(start, count, sizeof(E));
    memcpy(static_cast<void*>(Elements() + start), aOther.Elements(), count * sizeof(E));
    aOther.RemoveRange(0, count, sizeof(E));
  }

  template <class T>
  E* InsertElementAt(size_t aIndex, T&& aItem) {
    OpenGapAt(aIndex, 1, sizeof(E));
    E* slot = Elements() + aIndex;
    Ops::Construct(slot, std::forward<T>(aItem));
    return slot;
  }
  E* InsertElementAt(size_t aIndex) {
    OpenGapAt(aIndex, 1, sizeof(E));
    E* slot = Elements() + aIndex;
    Ops::Construct(slot);
    return slot;
  }
  template <class T>
  [[nodiscard]] E* InsertElementAt(size_t aIndex, T&& aItem, const halvane::fallible_t&) {
    if (!OpenGapAtFallible(aIndex, 1, sizeof(E))) {
      return nullptr;
    }
    E* slot = Elements() + aIndex;
    Ops::Construct(slot, std::forward<T>(aItem));
    return slot;
  }

  void RemoveElementsAt(size_t aStart, size_t aCount) {
    if (aStart + aCount < aStart || aStart + aCount > Length()) [[unlikely]] {
      halvane::detail::InvalidArrayIndex_CRASH(aStart, Length());
    }
    Ops::Destroy(Elements() + aStart, aCount);
    RemoveRange(aStart, aCount, sizeof(E));
  }
  void RemoveElementAt(size_t aIndex) { RemoveElementsAt(aIndex, 1); }
  void RemoveLastElement() { RemoveElementAt(Length() - 1); }
  // Removes and returns the last element.
  E PopLastElement() {
    E result = std::move(LastElement());
    RemoveLastElement();
    return result;
  }
  // Removes the first element equal to aItem; returns whether one was found.
  template <class T>
  bool RemoveElement(const T& aItem) {
    const uint32_t index = IndexOf(aItem);
    if (index == NoIndex) {
      return false;
    }
    RemoveElementAt(index);
    return true;
  }
  // Removes every element for which aPredicate is true, keeping the others in order; returns how
  // many went.
  template <class Pred>
  uint32_t RemoveElementsBy(Pred aPredicate) {
    const uint32_t length = Length();
    uint32_t kept = 0;
    for (uint32_t i = 0; i < length; ++i) {
      E* element = Elements() + i;
      if (aPredicate(*element)) {
        element->~E();
      } else {
        if (kept != i) {
          memcpy(static_cast<void*>(Elements() + kept), static_cast<const void*>(element),
                 sizeof(E));
        }
        ++kept;
      }
    }
    const uint32_t removed = length - kept;
    // The vacated tail holds bitwise copies already accounted for: drop it without destroying.
    RemoveRange(kept, removed, sizeof(E));
    return removed;
  }

  // Destroys every element; as with any removal that empties the array, the storage is
  // released (an AutoTArray falls back to its inline buffer).
  void Clear() {
    const size_t length = Length();
    if (length != 0) {
      Ops::Destroy(Elements(), length);
      RemoveRange(0, length, sizeof(E));
    }
  }
  // Destroys the elements from aLength on and keeps the storage, for a buffer that is refilled
  // in place. aLength must not exceed the length.
  void TruncateLengthKeepingStorage(size_t aLength) {
    const size_t length = Length();
    if (aLength > length) [[unlikely]] {
      halvane::detail::InvalidArrayIndex_CRASH(aLength, length);
    }
    if (aLength < length) {
      Ops::Destroy(Elements() + aLength, length - aLength);
      mHdr->mLength = static_cast<uint32_t>(aLength);
    }
  }
  // Destroys every element and releases the storage.
  void ClearAndRelease() {
    Clear();
    ReleaseStorage();
  }

  void SetLength(size_t aLength) {
    const size_t old = Length();
    if (aLength > old) {
      AppendElements(aLength - old);
    } else if (aLength < old) {
      RemoveElementsAt(aLength, old - aLength);
    }
  }
  [[nodiscard]] bool SetLength(size_t aLength, const halvane::fallible_t&) {
    const size_t old = Length();
    if (aLength > old) {
      if (!OpenGapAtFallible(old, aLength - old, sizeof(E))) {
        return false;
      }
      Ops::ConstructDefaults(Elements() + old, aLength - old);
    } else if (aLength < old) {
      RemoveElementsAt(aLength, old - aLength);
    }
    return true;
  }

  // Replaces the contents with copies of aCount elements.
  template <class T>
  void Assign(const T* aSource, size_t aCount) {
    Clear();
    if (aCount == 0) {
      return;
    }
    SetCapacity(aCount);
    ConstructCopies(0, aSource, aCount);
    mHdr->mLength = static_cast<uint32_t>(aCount);
  }
  template <class T>
  void Assign(const bqTArray<T>& aOther) {
    if (static_cast<const void*>(&aOther) != static_cast<const void*>(this)) {
      Assign(aOther.Elements(), aOther.Length());
    }
  }

  // Searches return NoIndex when the element is absent.
  template <class T>
  uint32_t IndexOf(const T& aItem, uint32_t aStart = 0) const {
    for (uint32_t i = aStart; i < Length(); ++i) {
      if (Elements()[i] == aItem) {
        return i;
      }
    }
    return NoIndex;
  }
  template <class T>
  uint32_t LastIndexOf(const T& aItem) const {
    for (uint32_t i = Length(); i > 0; --i) {
      if (Elements()[i - 1] == aItem) {
        return i - 1;
      }
    }
    return NoIndex;
  }
  template <class T>
  bool Contains(const T& aItem) const {
    return IndexOf(aItem) != NoIndex;
  }

  // Sorting and sorted insertion. aLess is a strict weak order; Sort is not stable,
  // StableSort is.
  template <class Less = std::less<>>
  void Sort(Less aLess = Less()) {
    std::sort(begin(), end(), aLess);
  }
  template <class Less = std::less<>>
  void StableSort(Less aLess = Less()) {
    std::stable_sort(begin(), end(), aLess);
  }
  // The index where aItem would go to keep a sorted array sorted (after equal elements).
  template <class T, class Less = std::less<>>
  uint32_t IndexOfFirstElementGt(const T& aItem, Less aLess = Less()) const {
    return static_cast<uint32_t>(std::upper_bound(begin(), end(), aItem, aLess) - begin());
  }
  template <class T, class Less = std::less<>>
  E* InsertElementSorted(T&& aItem, Less aLess = Less()) {
    return InsertElementAt(IndexOfFirstElementGt(aItem, aLess), std::forward<T>(aItem));
  }
  template <class T, class Less = std::less<>>
  uint32_t BinaryIndexOf(const T& aItem, Less aLess = Less()) const {
    const E* found = std::lower_bound(begin(), end(), aItem, aLess);
    if (found == end() || aLess(aItem, *found)) {
      return NoIndex;
    }
    return static_cast<uint32_t>(found - begin());
  }

  void SwapElements(bqTArray& aOther) { bqTArray_base::SwapElements(aOther, sizeof(E)); }

  bool operator==(const bqTArray& aOther) const {
    return Length() == aOther.Length() && std::equal(begin(), end(), aOther.begin());
  }

 protected:
  void MoveInit(bqTArray& aOther) { MoveAssign(aOther, sizeof(E)); }

  template <class T>
  E* ConstructCopies(size_t aStart, const T* aSource, size_t aCount) {
    E* start = Elements() + aStart;
    for (size_t i = 0; i < aCount; ++i) {
      Ops::Construct(start + i, aSource[i]);
    }
    return start;
  }
};

// A bqTArray that can be copied.
template <class E>
class CopyableTArray : public bqTArray<E> {
 public:
  using bqTArray<E>::bqTArray;
  CopyableTArray() = default;
  CopyableTArray(const CopyableTArray& aOther) : bqTArray<E>() { this->Assign(aOther); }
  CopyableTArray(CopyableTArray&&) = default;
  explicit CopyableTArray(const bqTArray<E>& aOther) { this->Assign(aOther); }
  CopyableTArray& operator=(const CopyableTArray& aOther) {
    this->Assign(aOther);
    return *this;
  }
  CopyableTArray& operator=(CopyableTArray&&) = default;
};

// A bqTArray with inline room for N elements. The inline header follows the header pointer
// directly: length 0, capacity N with the inline flag, then the element storage.
template <class E, size_t N>
class AutoTArray : public bqTArray<E> {
  static_assert(N > 0 && N < (size_t(1) << 31));

 public:
  AutoTArray() { Init(); }
  AutoTArray(std::initializer_list<E> aList) {
    Init();
    this->AppendElements(aList.begin(), aList.size());
  }
  AutoTArray(AutoTArray&& aOther) {
    Init();
    this->MoveInit(aOther);
  }
  AutoTArray(bqTArray<E>&& aOther) {
    Init();
    this->MoveInit(aOther);
  }
  // Everything is released here, while the inline header is still alive; the base then sees the
  // shared empty header.
  ~AutoTArray() {
    this->Clear();
    this->ReleaseStorage();
    this->mHdr = this->EmptyHdr();
  }
  AutoTArray& operator=(AutoTArray&& aOther) {
    bqTArray<E>::operator=(std::move(aOther));
    return *this;
  }
  AutoTArray& operator=(bqTArray<E>&& aOther) {
    bqTArray<E>::operator=(std::move(aOther));
    return *this;
  }

 private:
  void Init() {
    mAutoHeader.mLength = 0;
    mAutoHeader.mCapacity = N;
    mAutoHeader.mIsAutoArray = 1;
    this->mHdr = &mAutoHeader;
    HLV_ASSERT(this->mHdr == this->GetAutoArrayHeader());
  }

  bqTArrayHeader mAutoHeader;
  alignas(E) unsigned char mAutoStorage[N * sizeof(E)];
};

#endif  // KELCOM_CONTAINERS_BQTARRAY_H_
