// Race-safe copies over memory that other threads may read and write at the same time (the
// bytes of SharedArrayBuffers). Every access is a relaxed atomic of one width, so a racing
// script sees torn values at worst, never undefined behaviour; memcpy and memmove are never
// used on such memory.
#ifndef JS_SRC_VM_SHAREDMEMORYOPS_H_
#define JS_SRC_VM_SHAREDMEMORYOPS_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace js {

namespace detail {

template <typename T>
inline T RelaxedLoad(const uint8_t* aAddress) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<uint8_t*>(aAddress)))
      .load(std::memory_order_relaxed);
}
template <typename T>
inline void RelaxedStore(uint8_t* aAddress, T aValue) {
  std::atomic_ref<T>(*reinterpret_cast<T*>(aAddress)).store(aValue, std::memory_order_relaxed);
}

}  // namespace detail

// Copies aCount bytes forwards; the ranges must not overlap (or aDest must lie below aSource).
inline void MemcpySafeWhenRacy(uint8_t* aDest, const uint8_t* aSource, size_t aCount) {
  size_t i = 0;
  // Word copies once both sides are 8-byte aligned together.
  if (((uintptr_t(aDest) ^ uintptr_t(aSource)) & 7) == 0) {
    for (; i < aCount && ((uintptr_t(aDest) + i) & 7); ++i) {
      detail::RelaxedStore<uint8_t>(aDest + i, detail::RelaxedLoad<uint8_t>(aSource + i));
    }
    for (; i + 8 <= aCount; i += 8) {
      detail::RelaxedStore<uint64_t>(aDest + i, detail::RelaxedLoad<uint64_t>(aSource + i));
    }
  }
  for (; i < aCount; ++i) {
    detail::RelaxedStore<uint8_t>(aDest + i, detail::RelaxedLoad<uint8_t>(aSource + i));
  }
}

// Copies aCount bytes as if through a temporary: overlapping ranges in either direction.
inline void MemmoveSafeWhenRacy(uint8_t* aDest, const uint8_t* aSource, size_t aCount) {
  if (aDest <= aSource || aDest >= aSource + aCount) {
    MemcpySafeWhenRacy(aDest, aSource, aCount);
    return;
  }
  for (size_t i = aCount; i > 0; --i) {
    detail::RelaxedStore<uint8_t>(aDest + i - 1, detail::RelaxedLoad<uint8_t>(aSource + i - 1));
  }
}

// Fills aCount bytes with aByte.
inline void MemsetSafeWhenRacy(uint8_t* aDest, uint8_t aByte, size_t aCount) {
  for (size_t i = 0; i < aCount; ++i) detail::RelaxedStore<uint8_t>(aDest + i, aByte);
}

}  // namespace js

#endif  // JS_SRC_VM_SHAREDMEMORYOPS_H_
