/*
 * Works through text one character or 16-bit unit at a time, up to a terminator or a given count.
 * Tokenizing writes into the caller's buffer and keeps its place in the caller's cursor, so
 * successive calls walk one text without shared state. The copies all end in one counted helper
 * for each width. Only the random names share state: a seed that also marks the C library
 * generator as started.
 */
#include "kelcom/lifecycle/CStringUtils.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "platform/hlvglue/HlvMemory.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane {

namespace {

bool IsDelimiter(const char* aDelims, char aChar) {
  // strchr also matches the terminating NUL of aDelims, so without the first test the scans would
  // run past the end of the text.
  return aChar != '\0' && strchr(aDelims, aChar) != nullptr;
}

// The seed handed to srand; 0 means not yet seeded.
std::atomic<uint32_t> sSeed{0};

}  // namespace

const char* SkipDelimiters(const char* aDelims, const char* aText) {
  while (IsDelimiter(aDelims, *aText)) {
    ++aText;
  }
  return aText;
}

char* NextToken(const char* aDelims, char** aCursor) {
  if (!aCursor || !*aCursor) {
    return nullptr;
  }
  // With "," as the delimiter, "a,,b" gives "a", then "b" with a null cursor, then null: a run of
  // delimiters yields no empty tokens.
  char* start = const_cast<char*>(SkipDelimiters(aDelims, *aCursor));
  if (*start == '\0') {
    *aCursor = start;
    return nullptr;
  }
  char* end = start;
  while (*end != '\0' && !IsDelimiter(aDelims, *end)) {
    ++end;
  }
  if (*end == '\0') {
    *aCursor = nullptr;
  } else {
    *end = '\0';
    *aCursor = end + 1;
  }
  return start;
}

int32_t CompareWide(const char16_t* aFirst, const char16_t* aSecond) {
  for (;; ++aFirst, ++aSecond) {
    // Testing the end of aSecond first makes "ab" against "a" give 1; the reverse falls through to
    // 0 - 98 = -98.
    if (*aSecond == 0) {
      return *aFirst != 0 ? 1 : 0;
    }
    if (*aFirst != *aSecond) {
      return int32_t(uint16_t(*aFirst)) - int32_t(uint16_t(*aSecond));
    }
  }
}

int32_t CompareWideN(const char16_t* aFirst, const char16_t* aSecond, size_t aCount) {
  for (size_t i = 0; i < aCount; ++i) {
    if (aSecond[i] == 0) {
      return aFirst[i] != 0 ? 1 : 0;
    }
    if (aFirst[i] != aSecond[i]) {
      return int32_t(uint16_t(aFirst[i])) - int32_t(uint16_t(aSecond[i]));
    }
  }
  return 0;
}

char16_t* CopyWideN(const char16_t* aText, size_t aCount) {
  auto* copy = static_cast<char16_t*>(hlv_xmalloc((aCount + 1) * sizeof(char16_t)));
  memcpy(copy, aText, aCount * sizeof(char16_t));
  copy[aCount] = 0;
  return copy;
}

char16_t* CopyWide(const char16_t* aText) {
  size_t length = 0;
  while (aText[length]) {
    ++length;
  }
  return CopyWideN(aText, length);
}

char* CopyNarrowN(const char* aText, size_t aCount) {
  auto* copy = static_cast<char*>(hlv_xmalloc(aCount + 1));
  memcpy(copy, aText, aCount);
  copy[aCount] = '\0';
  return copy;
}

char* CopyNarrow(const char* aText) { return CopyNarrowN(aText, strlen(aText)); }

void MakeRandomAlphanumericString(char* aBuffer, size_t aLength) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  if (sSeed.load(std::memory_order_acquire) == 0) {
    // Whole seconds of the clock, rounded half up.
    const uint32_t seed = uint32_t((KT_Now() + 500000) / 1000000);
    srand(seed);
    sSeed.store(seed, std::memory_order_release);
  }
  for (size_t i = 0; i < aLength; ++i) {
    // 36 is the count of letters and digits, so the terminator of kChars is not picked.
    aBuffer[i] = kChars[rand() % 36];
  }
  aBuffer[aLength] = '\0';
}

}  // namespace halvane
