// The search kernels: a vectorised scan for one character and a pattern search that tests the
// first and last characters of each candidate sixteen bytes at a time.
#include "kelcom/strings/StringSearch.h"

#include <algorithm>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvane::strings {

namespace {

// SameChars for the middle of a pattern, where a library call would cost more than the
// comparison for the short patterns of ordinary searches.
template <typename T>
inline bool SameMiddle(const T* aA, const T* aB, size_t aLength) {
  if (aLength > 16) {
    return memcmp(aA, aB, aLength * sizeof(T)) == 0;
  }
  for (size_t i = 0; i < aLength; ++i) {
    if (aA[i] != aB[i]) {
      return false;
    }
  }
  return true;
}

#if defined(__SSE2__)
// Sixteen bytes of text compared with a character repeated across a vector: one mask bit per
// byte, so a 16-bit character that matches sets two adjacent bits.
template <typename T>
inline uint32_t MatchMask(const T* aText, __m128i aRepeated) {
  __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aText));
  __m128i equal =
      sizeof(T) == 1 ? _mm_cmpeq_epi8(text, aRepeated) : _mm_cmpeq_epi16(text, aRepeated);
  return uint32_t(_mm_movemask_epi8(equal));
}
template <typename T>
inline __m128i Repeat(T aChar) {
  return sizeof(T) == 1 ? _mm_set1_epi8(char(aChar)) : _mm_set1_epi16(short(aChar));
}
constexpr size_t kVectorBytes = 16;
#endif

}  // namespace

// First occurrence of aChar in [aStart, aEnd), or aEnd.
template <typename T>
const T* FindChar(const T* aStart, const T* aEnd, T aChar) {
  if constexpr (sizeof(T) == 1) {
    const void* hit =
        aStart < aEnd ? memchr(aStart, uint8_t(aChar), size_t(aEnd - aStart)) : nullptr;
    return hit ? static_cast<const T*>(hit) : aEnd;
  } else {
#if defined(__SSE2__)
    constexpr size_t kStep = kVectorBytes / sizeof(T);
    const __m128i repeated = Repeat(aChar);
    const T* p = aStart;
    for (; aEnd - p >= ptrdiff_t(kStep); p += kStep) {
      if (uint32_t mask = MatchMask(p, repeated)) {
        return p + std::countr_zero(mask) / sizeof(T);
      }
    }
    return std::find(p, aEnd, aChar);
#else
    return std::find(aStart, aEnd, aChar);
#endif
  }
}

// First occurrence of aPattern (aPatLength >= 1) starting in [aStart, aEnd - aPatLength], or
// null. Vector steps look for places where both the first and the last character of the pattern
// match, which rules out nearly every position of ordinary text at once; only those are compared
// in full.
template <typename T>
const T* FindPattern(const T* aStart, const T* aEnd, const T* aPattern, size_t aPatLength) {
  if (size_t(aEnd - aStart) < aPatLength) {
    return nullptr;
  }
  const T* last = aEnd - aPatLength;  // the last position a match can start at
  if (aPatLength == 1) {
    const T* hit = FindChar<T>(aStart, aEnd, aPattern[0]);
    return hit == aEnd ? nullptr : hit;
  }
  const T* p = aStart;
#if defined(__SSE2__)
  constexpr size_t kStep = kVectorBytes / sizeof(T);
  const __m128i first = Repeat(aPattern[0]);
  const __m128i lastChar = Repeat(aPattern[aPatLength - 1]);
  // A step reads [p, p + kStep) and [p + aPatLength - 1, p + aPatLength - 1 + kStep).
  for (; p <= last && size_t(last - p) >= kStep - 1; p += kStep) {
    uint32_t mask = MatchMask(p, first) & MatchMask(p + aPatLength - 1, lastChar);
    while (mask) {
      const T* candidate = p + std::countr_zero(mask) / sizeof(T);
      if (SameMiddle(candidate + 1, aPattern + 1, aPatLength - 2)) {
        return candidate;
      }
      // Both bits of a 16-bit match are cleared together.
      mask &= sizeof(T) == 1 ? mask - 1 : ~(3u << (std::countr_zero(mask) & ~1u));
    }
  }
#endif
  for (; p <= last; ++p) {
    p = FindChar<T>(p, last + 1, aPattern[0]);
    if (p > last) {
      break;
    }
    if (SameChars(p + 1, aPattern + 1, aPatLength - 1)) {
      return p;
    }
  }
  return nullptr;
}

template const char* FindChar(const char*, const char*, char);
template const char16_t* FindChar(const char16_t*, const char16_t*, char16_t);
template const char* FindPattern(const char*, const char*, const char*, size_t);
template const char16_t* FindPattern(const char16_t*, const char16_t*, const char16_t*, size_t);

}  // namespace halvane::strings
