// js::EngineVector: the engine's growable array, with N elements of inline storage inside the
// owner and heap storage from the engine's malloc arena beyond that. It never throws: every
// operation that grows returns false on failure and leaves the vector as it was; what a failure
// reports is the allocation policy's business (AllocPolicy.h).
//
// Growth fills the allocator's power-of-two size classes: one more element doubles the length
// (plus one when the rounded-up block has room for it), several grow to the power-of-two block
// that holds them. Elements that can be moved bytewise are reallocated in place; others are
// move-constructed into a fresh block. Pointers into the vector are invalidated by any growth.
#ifndef JS_SRC_VM_ENGINEVECTOR_H_
#define JS_SRC_VM_ENGINEVECTOR_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>
#include <type_traits>
#include <utility>

#include "js/src/vm/AllocPolicy.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace detail {

inline size_t RoundUpPow2(size_t aValue) {
  if (aValue <= 1) {
    return 1;
  }
  return size_t(1) << (64 - __builtin_clzll(uint64_t(aValue - 1)));
}

// The capacity after growing a vector of aLength elements of aSize bytes by aIncr, or 0 when
// the size would overflow. aInline is whether the elements are in inline storage of aInlineN.
inline size_t GrownCapacity(size_t aLength, size_t aIncr, size_t aSize, bool aInline,
                            size_t aInlineN) {
  const size_t limit = SIZE_MAX / (4 * aSize);
  if (aIncr == 1) {
    if (aInline) {
      return RoundUpPow2((aInlineN + 1) * aSize) / aSize;
    }
    if (aLength == 0) {
      return 1;
    }
    if (aLength > limit) {
      return 0;
    }
    size_t capacity = 2 * aLength;
    size_t bytes = capacity * aSize;
    if (RoundUpPow2(bytes) - bytes >= aSize) {
      capacity += 1;
    }
    return capacity;
  }
  size_t minimum = aLength + aIncr;
  if (minimum < aLength || minimum > limit) {
    return 0;
  }
  return RoundUpPow2(minimum * aSize) / aSize;
}

template <typename T, size_t N>
struct InlineStorage {
  alignas(T) unsigned char mBytes[N * sizeof(T)];
  T* Begin() { return reinterpret_cast<T*>(mBytes); }
  const T* Begin() const { return reinterpret_cast<const T*>(mBytes); }
};
template <typename T>
struct InlineStorage<T, 0> {
  T* Begin() { return nullptr; }
  const T* Begin() const { return nullptr; }
};

}  // namespace detail

template <typename T, size_t N = 0, class AllocPolicy = SystemAllocPolicy>
class EngineVector {
  static constexpr bool kBytewise = std::is_trivially_copyable_v<T>;

 public:
  using ElementType = T;
  static constexpr size_t kInlineCapacity = N;

  explicit EngineVector(AllocPolicy aPolicy = AllocPolicy()) : mPolicy(std::move(aPolicy)) {
    mBegin = InitialBegin();
  }
  EngineVector(EngineVector&& aOther) : mPolicy(std::move(aOther.mPolicy)) {
    mBegin = InitialBegin();
    if (aOther.UsesHeap()) {
      mBegin = aOther.mBegin;
      mLength = aOther.mLength;
      mCapacity = aOther.mCapacity;
      aOther.mBegin = aOther.InitialBegin();
      aOther.mLength = 0;
      aOther.mCapacity = N;
      return;
    }
    for (size_t i = 0; i < aOther.mLength; ++i) {
      new (&mBegin[i]) T(std::move(aOther.mBegin[i]));
      aOther.mBegin[i].~T();
    }
    mLength = aOther.mLength;
    aOther.mLength = 0;
  }
  EngineVector& operator=(EngineVector&& aOther) {
    if (this != &aOther) {
      this->~EngineVector();
      new (this) EngineVector(std::move(aOther));
    }
    return *this;
  }
  EngineVector(const EngineVector&) = delete;
  EngineVector& operator=(const EngineVector&) = delete;
  ~EngineVector() {
    DestroyElements(0, mLength);
    if (UsesHeap()) {
      mPolicy.FreeBytes(mBegin);
    }
  }

  T* Begin() { return mBegin; }
  const T* Begin() const { return mBegin; }
  T* End() { return mBegin + mLength; }
  const T* End() const { return mBegin + mLength; }
  T* begin() { return Begin(); }
  T* end() { return End(); }
  const T* begin() const { return Begin(); }
  const T* end() const { return End(); }
  size_t Length() const { return mLength; }
  size_t Capacity() const { return mCapacity; }
  bool Empty() const { return mLength == 0; }
  bool UsesInlineStorage() const { return N > 0 && mBegin == mStorage.Begin(); }
  // Whether the elements live in a heap block (not inline storage nor the placeholder).
  bool UsesHeap() const { return mBegin != mStorage.Begin() && mBegin != Placeholder(); }
  AllocPolicy& Policy() { return mPolicy; }

  T& operator[](size_t aIndex) {
    HLV_RELEASE_ASSERT(aIndex < mLength);
    return mBegin[aIndex];
  }
  const T& operator[](size_t aIndex) const {
    HLV_RELEASE_ASSERT(aIndex < mLength);
    return mBegin[aIndex];
  }
  T& Back() {
    HLV_RELEASE_ASSERT(mLength > 0);
    return mBegin[mLength - 1];
  }

  // Makes room for aIncr more elements without changing the length.
  [[nodiscard]] bool GrowStorageBy(size_t aIncr) {
    size_t capacity = detail::GrownCapacity(mLength, aIncr, sizeof(T), UsesInlineStorage(), N);
    if (capacity == 0) {
      mPolicy.ReportAllocOverflow();
      return false;
    }
    return Relocate(capacity);
  }
  // Sets the capacity to aCapacity (at least the length) by the vector's relocation rule.
  [[nodiscard]] bool GrowStorageTo(size_t aCapacity) {
    HLV_RELEASE_ASSERT(aCapacity >= mLength);
    return Relocate(aCapacity);
  }
  // Capacity at least aNeeded.
  [[nodiscard]] bool Reserve(size_t aNeeded) {
    if (aNeeded <= mCapacity) {
      return true;
    }
    return GrowStorageBy(aNeeded - mLength);
  }
  // Appends aIncr default-constructed (plain records: zeroed) elements.
  [[nodiscard]] bool GrowBy(size_t aIncr) {
    if (aIncr > mCapacity - mLength && !GrowStorageBy(aIncr)) {
      return false;
    }
    for (size_t i = 0; i < aIncr; ++i) {
      new (&mBegin[mLength + i]) T();
    }
    mLength += aIncr;
    return true;
  }
  template <typename U>
  [[nodiscard]] bool Append(U&& aValue) {
    if (mLength == mCapacity && !GrowStorageBy(1)) {
      return false;
    }
    new (&mBegin[mLength]) T(std::forward<U>(aValue));
    ++mLength;
    return true;
  }
  [[nodiscard]] bool Append(const T* aValues, size_t aCount) {
    if (aCount > mCapacity - mLength && !GrowStorageBy(aCount)) {
      return false;
    }
    for (size_t i = 0; i < aCount; ++i) {
      new (&mBegin[mLength + i]) T(aValues[i]);
    }
    mLength += aCount;
    return true;
  }
  template <typename... Args>
  [[nodiscard]] bool EmplaceBack(Args&&... aArgs) {
    if (mLength == mCapacity && !GrowStorageBy(1)) {
      return false;
    }
    new (&mBegin[mLength]) T(std::forward<Args>(aArgs)...);
    ++mLength;
    return true;
  }
  template <typename U>
  void InfallibleAppend(U&& aValue) {
    HLV_RELEASE_ASSERT(mLength < mCapacity);
    new (&mBegin[mLength]) T(std::forward<U>(aValue));
    ++mLength;
  }
  void PopBack() {
    HLV_RELEASE_ASSERT(mLength > 0);
    --mLength;
    mBegin[mLength].~T();
  }
  void ShrinkTo(size_t aLength) {
    HLV_RELEASE_ASSERT(aLength <= mLength);
    DestroyElements(aLength, mLength);
    mLength = aLength;
  }
  // Destroys the elements and keeps the storage.
  void Clear() { ShrinkTo(0); }
  // Destroys the elements and goes back to inline storage (or the placeholder).
  void ClearAndFree() {
    Clear();
    if (UsesHeap()) {
      mPolicy.FreeBytes(mBegin);
      mBegin = InitialBegin();
      mCapacity = N;
    }
  }
  // Hands the heap storage to the caller (who frees it through the allocation policy) and goes
  // back to empty inline storage; null while the elements are inline.
  T* ExtractHeapStorage() {
    if (!UsesHeap()) return nullptr;
    T* storage = mBegin;
    mBegin = InitialBegin();
    mLength = 0;
    mCapacity = N;
    return storage;
  }
  // Removes the element at aIndex, moving the later ones down.
  void Erase(size_t aIndex) {
    HLV_RELEASE_ASSERT(aIndex < mLength);
    for (size_t i = aIndex; i + 1 < mLength; ++i) {
      mBegin[i] = std::move(mBegin[i + 1]);
    }
    PopBack();
  }

  size_t SizeOfExcludingThis(size_t (*aMallocSizeOf)(const void*)) const {
    return UsesHeap() ? aMallocSizeOf(mBegin) : 0;
  }

 private:
  static T* Placeholder() { return reinterpret_cast<T*>(sizeof(T)); }
  T* InitialBegin() { return N > 0 ? mStorage.Begin() : Placeholder(); }

  void DestroyElements(size_t aFrom, size_t aTo) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (size_t i = aFrom; i < aTo; ++i) {
        mBegin[i].~T();
      }
    }
  }

  bool Relocate(size_t aCapacity) {
    size_t bytes = aCapacity * sizeof(T);
    if (UsesHeap() && kBytewise) {
      T* grown = static_cast<T*>(mPolicy.ReallocBytes(mBegin, bytes));
      if (!grown) {
        return false;
      }
      mBegin = grown;
      mCapacity = aCapacity;
      return true;
    }
    T* fresh = static_cast<T*>(mPolicy.AllocBytes(bytes));
    if (!fresh) {
      return false;
    }
    if constexpr (kBytewise) {
      if (mLength > 0) {
        memcpy(static_cast<void*>(fresh), mBegin, mLength * sizeof(T));
      }
    } else {
      for (size_t i = 0; i < mLength; ++i) {
        new (&fresh[i]) T(std::move(mBegin[i]));
        mBegin[i].~T();
      }
    }
    if (UsesHeap()) {
      mPolicy.FreeBytes(mBegin);
    }
    mBegin = fresh;
    mCapacity = aCapacity;
    return true;
  }

  [[no_unique_address]] AllocPolicy mPolicy;
  T* mBegin;
  size_t mLength = 0;
  size_t mCapacity = N;
  [[no_unique_address]] detail::InlineStorage<T, N> mStorage;
};

// The named instances of the engine.
using ByteVector = EngineVector<uint8_t, 32>;
using U32Vector8 = EngineVector<uint32_t, 8>;
using Char16Vector100 = EngineVector<char16_t, 100>;
using Char16Vector32 = EngineVector<char16_t, 32>;
using PtrVector8 = EngineVector<void*, 8>;
using PtrVector1 = EngineVector<void*, 1>;

}  // namespace js

#endif  // JS_SRC_VM_ENGINEVECTOR_H_
