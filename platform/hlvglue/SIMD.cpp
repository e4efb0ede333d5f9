/*
 * Searches arrays for a value, or for two adjacent values, with SSE2, 16 bytes at a time. The
 * exported functions fix the element type; FindFirst and FindFirstPair fill registers with copies
 * of the wanted value through Splat, compare blocks with CompareUnits and turn the result into a
 * byte mask. A plain loop then handles the elements too few for a block. The result points to the
 * lowest match, or is null without one.
 */
#include "platform/hlvglue/SIMD.h"

#include <emmintrin.h>
#include <string.h>

namespace halvane::SIMD {

namespace {

// Lanes of a 16-byte compare result equal in every byte of a unit of aUnit bytes.
template <size_t kUnit>
__m128i CompareUnits(__m128i aBlock, __m128i aNeedle) {
  if constexpr (kUnit == 1) {
    return _mm_cmpeq_epi8(aBlock, aNeedle);
  } else if constexpr (kUnit == 2) {
    return _mm_cmpeq_epi16(aBlock, aNeedle);
  } else if constexpr (kUnit == 4) {
    return _mm_cmpeq_epi32(aBlock, aNeedle);
  } else {
    // Both halves of a 64-bit lane must match.
    __m128i halves = _mm_cmpeq_epi32(aBlock, aNeedle);
    // SSE2 has no 64-bit equality compare, so the 32-bit results are swapped within each lane and
    // ANDed: a lane whose low half matches but whose high half differs becomes all zeros.
    return _mm_and_si128(halves, _mm_shuffle_epi32(halves, _MM_SHUFFLE(2, 3, 0, 1)));
  }
}

template <typename T>
__m128i Splat(T aValue) {
  if constexpr (sizeof(T) == 1) {
    return _mm_set1_epi8(char(aValue));
  } else if constexpr (sizeof(T) == 2) {
    return _mm_set1_epi16(short(aValue));
  } else if constexpr (sizeof(T) == 4) {
    return _mm_set1_epi32(int(aValue));
  } else {
    return _mm_set1_epi64x((long long)aValue);
  }
}

template <typename T>
const T* FindFirst(const T* aPtr, T aValue, size_t aLength) {
  constexpr size_t kPerBlock = 16 / sizeof(T);
  const __m128i needle = Splat(aValue);
  size_t i = 0;
  for (; i + kPerBlock <= aLength; i += kPerBlock) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aPtr + i));
    int mask = _mm_movemask_epi8(CompareUnits<sizeof(T)>(block, needle));
    if (mask) {
      // The mask has one bit per byte, so the index of the lowest set bit is divided by the unit
      // size: for char16_t, a match in lane 3 sets bits 6 and 7, and 6 / 2 gives 3.
      return aPtr + i + size_t(__builtin_ctz(unsigned(mask))) / sizeof(T);
    }
  }
  for (; i < aLength; ++i) {
    if (aPtr[i] == aValue) {
      return aPtr + i;
    }
  }
  return nullptr;
}

// Both blocks are loaded from inside the range: the second starts one unit later, so a block
// is compared only while aLength - i covers it and the unit after it.
template <typename T>
const T* FindFirstPair(const T* aPtr, T aFirst, T aSecond, size_t aLength) {
  constexpr size_t kPerBlock = 16 / sizeof(T);
  if (aLength < 2) {
    return nullptr;
  }
  const __m128i first = Splat(aFirst);
  const __m128i second = Splat(aSecond);
  size_t i = 0;
  // With 17 chars one block runs and tests the pairs starting at 0 to 15; with 16 the plain loop
  // does it all. Stepping by kPerBlock skips no pair, since the second load already reaches one
  // unit into the next block.
  for (; i + kPerBlock + 1 <= aLength; i += kPerBlock) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aPtr + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aPtr + i + 1));
    __m128i both = _mm_and_si128(CompareUnits<sizeof(T)>(a, first),
                                 CompareUnits<sizeof(T)>(b, second));
    int mask = _mm_movemask_epi8(both);
    if (mask) {
      return aPtr + i + size_t(__builtin_ctz(unsigned(mask))) / sizeof(T);
    }
  }
  for (; i + 1 < aLength; ++i) {
    if (aPtr[i] == aFirst && aPtr[i + 1] == aSecond) {
      return aPtr + i;
    }
  }
  return nullptr;
}

}  // namespace

const char* memchr2x8(const char* aPtr, char aFirst, char aSecond, size_t aLength) {
  return FindFirstPair(aPtr, aFirst, aSecond, aLength);
}
const char16_t* memchr2x16(const char16_t* aPtr, char16_t aFirst, char16_t aSecond,
                           size_t aLength) {
  return FindFirstPair(aPtr, aFirst, aSecond, aLength);
}

const char* memchr8(const char* aPtr, char aValue, size_t aLength) {
  return FindFirst(aPtr, aValue, aLength);
}
const char16_t* memchr16(const char16_t* aPtr, char16_t aValue, size_t aLength) {
  return FindFirst(aPtr, aValue, aLength);
}
const uint32_t* memchr32(const uint32_t* aPtr, uint32_t aValue, size_t aLength) {
  return FindFirst(aPtr, aValue, aLength);
}
const uint64_t* memchr64(const uint64_t* aPtr, uint64_t aValue, size_t aLength) {
  return FindFirst(aPtr, aValue, aLength);
}

}  // namespace halvane::SIMD
