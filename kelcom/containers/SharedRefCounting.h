// Shared bodies of the small operations that many classes have in common: counting a
// cycle-collected object up or down when its count word sits at a given byte offset, assigning
// to owning pointers, and a few one-line helpers. Classes whose count word lies at the same
// offset share one function, so each offset has one named instance.
#ifndef KELCOM_CONTAINERS_SHAREDREFCOUNTING_H_
#define KELCOM_CONTAINERS_SHAREDREFCOUNTING_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"

namespace detail {

template <size_t kOffset>
bqCycleCollectingAutoRefCnt* CountWordAt(void* aObject) {
  return reinterpret_cast<bqCycleCollectingAutoRefCnt*>(static_cast<char*>(aObject) + kOffset);
}

}  // namespace detail

// Counts the object up: purple cleared, +1, and suspected once if not yet in the buffer.
template <size_t kOffset>
uint32_t CycleCollectingAddRefAt(void* aObject) {
  return detail::CountWordAt<kOffset>(aObject)->incr(aObject);
}
// Counts the object down: marked purple, suspected once, a dead object noted at zero. Never frees.
template <size_t kOffset>
uint32_t CycleCollectingReleaseAt(void* aObject) {
  return detail::CountWordAt<kOffset>(aObject)->decr(aObject);
}

inline uint32_t CycleCollectingAddRefAt24(void* aObject) {
  return CycleCollectingAddRefAt<24>(aObject);
}
inline uint32_t CycleCollectingReleaseAt24(void* aObject) {
  return CycleCollectingReleaseAt<24>(aObject);
}
inline uint32_t CycleCollectingAddRefAt32(void* aObject) {
  return CycleCollectingAddRefAt<32>(aObject);
}
inline uint32_t CycleCollectingReleaseAt32(void* aObject) {
  return CycleCollectingReleaseAt<32>(aObject);
}
inline uint32_t CycleCollectingAddRefAt40B(void* aObject) {
  return CycleCollectingAddRefAt<40>(aObject);
}
inline uint32_t CycleCollectingReleaseAt40B(void* aObject) {
  return CycleCollectingReleaseAt<40>(aObject);
}
inline uint32_t CycleCollectingAddRefAt64(void* aObject) {
  return CycleCollectingAddRefAt<64>(aObject);
}
inline uint32_t CycleCollectingAddRefAt72(void* aObject) {
  return CycleCollectingAddRefAt<72>(aObject);
}
inline uint32_t CycleCollectingReleaseAt72(void* aObject) {
  return CycleCollectingReleaseAt<72>(aObject);
}
inline uint32_t CycleCollectingAddRefAt88(void* aObject) {
  return CycleCollectingAddRefAt<88>(aObject);
}
inline uint32_t CycleCollectingReleaseAt88(void* aObject) {
  return CycleCollectingReleaseAt<88>(aObject);
}
inline uint32_t CycleCollectingAddRefAt96(void* aObject) {
  return CycleCollectingAddRefAt<96>(aObject);
}
inline uint32_t CycleCollectingReleaseAt96(void* aObject) {
  return CycleCollectingReleaseAt<96>(aObject);
}
inline uint32_t CycleCollectingReleaseAt168(void* aObject) {
  return CycleCollectingReleaseAt<168>(aObject);
}

// For wrapper-cached objects whose own Release handles the last reference: at count 1 the
// object's virtual Release runs instead of the shared count-down.
inline uint32_t CycleCollectingReleaseAt32WithVirtualLast(bqISupports* aObject) {
  if (detail::CountWordAt<32>(aObject)->get() == 1) {
    return aObject->Release();
  }
  return CycleCollectingReleaseAt32(aObject);
}

inline uint32_t CycleCollectingReleaseThunk(void* aObject) {
  return CycleCollectingReleaseAt32(aObject);
}
inline uint32_t CycleCollectingAddRefThunk(void* aObject) {
  return CycleCollectingAddRefAt32(aObject);
}
inline uint32_t CycleCollectingAddRefThunk2(void* aObject) {
  return CycleCollectingAddRefAt32(aObject);
}
inline uint32_t ForwardCycleCollectingAddRef(void* aObject) {
  return CycleCollectingAddRefAt72(aObject);
}
inline uint32_t ForwardCycleCollectingRelease(void* aObject) {
  return CycleCollectingReleaseAt72(aObject);
}

// Owning-pointer assignment for cycle-collected objects with the count word at offset 32: the new
// object is counted up before the old one is counted down, so self-assignment is safe.
struct CycleCollectingRefPtr {
  static void Assign(void** aHolder, void* aNew) {
    if (aNew) {
      CycleCollectingAddRefAt32(aNew);
    }
    void* old = *aHolder;
    *aHolder = aNew;
    if (old) {
      CycleCollectingReleaseAt32(old);
    }
  }
  static void AssignWithAddRef(void** aHolder, void* aNew) { Assign(aHolder, aNew); }
};

// An object whose atomic 64-bit count is its second word (after the vtable pointer) and whose
// deleting destructor is virtual.
class VirtuallyDeletedRefCounted {
 public:
  virtual ~VirtuallyDeletedRefCounted() = default;
  std::atomic<uint64_t> mRefCnt{0};
};

// Atomic count-down; at zero the count is set to 1 and the object deleted through its virtual
// destructor. Returns the new count.
inline uint32_t ReleaseWithVirtualDelete(VirtuallyDeletedRefCounted* aObject) {
  const uint64_t count = aObject->mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    aObject->mRefCnt.store(1, std::memory_order_relaxed);
    delete aObject;
  }
  return static_cast<uint32_t>(count);
}

// One-line helpers shared by many classes.
struct PointerPair {
  void* mPointer;
  size_t mSize;
};
inline void ZeroPointerPair(PointerPair* aValue) {
  aValue->mPointer = nullptr;
  aValue->mSize = 0;
}
inline void ZeroFourWords(void* aValue) {
  auto* words = static_cast<uintptr_t*>(aValue);
  words[0] = words[1] = words[2] = words[3] = 0;
}
template <class T>
T* TakeOwnedPointer(T** aSource) {
  T* result = *aSource;
  *aSource = nullptr;
  return result;
}
template <class T>
bool IsOwnedPointerSet(T* const* aPointer) {
  return *aPointer != nullptr;
}
// The pointer member at word aIndex of an object (the fifteenth word has index 14).
template <size_t kIndex>
void* SharedMemberGetter(const void* aObject) {
  return static_cast<void* const*>(aObject)[kIndex];
}
inline void* GetFifteenthWord(const void* aObject) { return SharedMemberGetter<14>(aObject); }
// The address of the member at aOffset bytes into an object.
template <size_t kOffset>
void* MemberAddressGetter(void* aObject) {
  return static_cast<char*>(aObject) + kOffset;
}
// The length of an array held as an object's first member.
inline uint32_t ArrayLengthOfFirstMember(const void* aObject) {
  return static_cast<const bqTArray_base*>(aObject)->Length();
}

#endif  // KELCOM_CONTAINERS_SHAREDREFCOUNTING_H_
