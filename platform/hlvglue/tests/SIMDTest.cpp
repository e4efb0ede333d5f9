#include "platform/hlvglue/SIMD.h"

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "gtest/gtest.h"

namespace {

// Two pages whose second is inaccessible: a range that ends at the boundary faults on any read
// past its end.
class GuardedPage {
 public:
  GuardedPage() {
    mSize = size_t(sysconf(_SC_PAGESIZE));
    mBase = static_cast<char*>(
        mmap(nullptr, 2 * mSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(mBase, MAP_FAILED);
    EXPECT_EQ(mprotect(mBase + mSize, mSize, PROT_NONE), 0);
  }
  ~GuardedPage() { munmap(mBase, 2 * mSize); }
  // aBytes bytes ending exactly at the guard.
  char* EndingAtGuard(size_t aBytes) { return mBase + mSize - aBytes; }

 private:
  char* mBase;
  size_t mSize;
};

template <typename T, typename F>
void CheckEveryLengthAndAlignment(F aSearch) {
  GuardedPage page;
  const T needle = T(0x5A5A5A5A5A5A5A5Aull);
  // A unit that shares every byte but one with the needle must never match.
  const T nearMiss = T(needle ^ (T(1) << (8 * sizeof(T) - 1)));
  for (size_t length = 0; length <= 70; ++length) {
    for (size_t misalign = 0; misalign < 16; misalign += sizeof(T)) {
      char* raw = page.EndingAtGuard(length * sizeof(T) + misalign);
      T* units = reinterpret_cast<T*>(raw);
      // The units end misalign bytes before the guard, so reading beyond them reads the filler.
      for (size_t i = 0; i < length; ++i) units[i] = nearMiss;
      memset(raw + length * sizeof(T), 0x5A, misalign);
      EXPECT_EQ(aSearch(units, needle, length), nullptr) << length << " " << misalign;
      for (size_t at = 0; at < length; ++at) {
        units[at] = needle;
        if (at + 1 < length) units[length - 1] = needle;  // a later match does not win
        EXPECT_EQ(aSearch(units, needle, length), units + at) << length << " " << at;
        units[at] = nearMiss;
        if (at + 1 < length) units[length - 1] = nearMiss;
      }
    }
    // Ending right at the guard: nothing past the range is read.
    T* atGuard = reinterpret_cast<T*>(page.EndingAtGuard(length * sizeof(T)));
    for (size_t i = 0; i < length; ++i) atGuard[i] = nearMiss;
    EXPECT_EQ(aSearch(atGuard, needle, length), nullptr) << length;
  }
}

TEST(SIMDSearch, EveryLengthAndAlignment) {
  CheckEveryLengthAndAlignment<char>(
      [](const char* p, char v, size_t n) { return halvane::SIMD::memchr8(p, v, n); });
  CheckEveryLengthAndAlignment<char16_t>(
      [](const char16_t* p, char16_t v, size_t n) { return halvane::SIMD::memchr16(p, v, n); });
  CheckEveryLengthAndAlignment<uint32_t>(
      [](const uint32_t* p, uint32_t v, size_t n) { return halvane::SIMD::memchr32(p, v, n); });
  CheckEveryLengthAndAlignment<uint64_t>(
      [](const uint64_t* p, uint64_t v, size_t n) { return halvane::SIMD::memchr64(p, v, n); });
}

// The pair searches against a plain loop: texts over a two-letter alphabet hold every pattern
// of pairs at every position; the range ends at the guard so no unit past it is read.
template <typename T, typename F>
void CheckPairsAgainstLoop(F aSearch) {
  GuardedPage page;
  const T a = T(0x41), b = T(sizeof(T) == 2 ? 0x4142 : 0x42);
  for (size_t length = 0; length <= 64; ++length) {
    for (size_t misalign = 0; misalign < 16; misalign += sizeof(T)) {
      T* units = reinterpret_cast<T*>(page.EndingAtGuard(length * sizeof(T) + misalign));
      for (uint32_t seed = 0; seed < 40; ++seed) {
        uint32_t state = seed * 2654435761u + uint32_t(length);
        for (size_t i = 0; i < length; ++i) {
          state = state * 1103515245u + 12345u;
          units[i] = (state >> 16) % 3 ? a : b;
        }
        if (misalign) units[length] = b;  // a pair may not reach past the range
        const T* expected = nullptr;
        for (size_t i = 0; i + 1 < length && !expected; ++i) {
          if (units[i] == a && units[i + 1] == b) expected = units + i;
        }
        EXPECT_EQ(aSearch(units, a, b, length), expected) << length << " " << misalign;
      }
    }
  }
}

TEST(SIMDSearch, PairsAgainstPlainLoop) {
  CheckPairsAgainstLoop<char>([](const char* p, char x, char y, size_t n) {
    return halvane::SIMD::memchr2x8(p, x, y, n);
  });
  CheckPairsAgainstLoop<char16_t>([](const char16_t* p, char16_t x, char16_t y, size_t n) {
    return halvane::SIMD::memchr2x16(p, x, y, n);
  });
}

}  // namespace
