#include "kelcom/components/VersionComparator.h"

#include <limits.h>
#include <string.h>

namespace halvane {

namespace {

// A bounded view of one part's text; every read goes through it.
struct Cursor {
  const char* mAt;
  const char* mEnd;

  bool AtEnd() const { return mAt >= mEnd; }
  char Peek() const { return *mAt; }
  size_t Left() const { return size_t(mEnd - mAt); }
};

bool IsDigit(char aChar) { return aChar >= '0' && aChar <= '9'; }
bool IsBlank(char aChar) {
  return aChar == ' ' || aChar == '\t' || aChar == '\n' || aChar == '\v' || aChar == '\f' ||
         aChar == '\r';
}

// A decimal number read as strtol reads it (leading blanks, an optional sign, digits), but
// saturating at the 32-bit limits instead of failing. Without digits nothing is consumed.
int32_t ReadNumber(Cursor& aText) {
  Cursor at = aText;
  while (!at.AtEnd() && IsBlank(at.Peek())) {
    ++at.mAt;
  }
  bool negative = false;
  if (!at.AtEnd() && (at.Peek() == '+' || at.Peek() == '-')) {
    negative = at.Peek() == '-';
    ++at.mAt;
  }
  if (at.AtEnd() || !IsDigit(at.Peek())) {
    return 0;
  }
  // One past INT32_MAX is the magnitude of INT32_MIN; anything larger is held there.
  constexpr int64_t kLimit = int64_t(INT32_MAX) + 1;
  int64_t magnitude = 0;
  while (!at.AtEnd() && IsDigit(at.Peek())) {
    magnitude = magnitude * 10 + (at.Peek() - '0');
    if (magnitude > kLimit) {
      magnitude = kLimit;
    }
    ++at.mAt;
  }
  aText = at;
  if (negative) {
    return int32_t(-magnitude);
  }
  return magnitude > INT32_MAX ? INT32_MAX : int32_t(magnitude);
}

// One part of a version: number A, string B, number C, extra D. Null texts are absent ones.
struct VersionPart {
  int32_t mNumberA = 0;
  const char* mStringB = nullptr;
  size_t mStringBLength = 0;
  int32_t mNumberC = 0;
  const char* mExtraD = nullptr;
  size_t mExtraDLength = 0;
};

// Reads the part at the start of aText and moves aText past it and its ".".
VersionPart ReadPart(Cursor& aText) {
  VersionPart part;
  const char* dot = static_cast<const char*>(memchr(aText.mAt, '.', aText.Left()));
  Cursor text{aText.mAt, dot ? dot : aText.mEnd};
  aText.mAt = dot ? dot + 1 : aText.mEnd;

  if (text.Left() == 1 && text.Peek() == '*') {
    part.mNumberA = INT32_MAX;
    return part;
  }
  part.mNumberA = ReadNumber(text);
  if (!text.AtEnd() && text.Peek() == '+') {
    // "1.5+" is "1.6pre"; the largest number cannot grow.
    if (part.mNumberA < INT32_MAX) {
      ++part.mNumberA;
    }
    part.mStringB = "pre";
    part.mStringBLength = 3;
    return part;
  }
  if (text.AtEnd()) {
    return part;
  }
  const char* stringStart = text.mAt;
  while (!text.AtEnd() && !IsDigit(text.Peek()) && text.Peek() != '+' && text.Peek() != '-') {
    ++text.mAt;
  }
  if (text.mAt > stringStart) {
    part.mStringB = stringStart;
    part.mStringBLength = size_t(text.mAt - stringStart);
  }
  if (text.AtEnd()) {
    return part;
  }
  part.mNumberC = ReadNumber(text);
  if (!text.AtEnd()) {
    part.mExtraD = text.mAt;
    part.mExtraDLength = text.Left();
  }
  return part;
}

int32_t Order(int32_t aA, int32_t aB) { return aA < aB ? -1 : (aA > aB ? 1 : 0); }

// String B: bytes compared as signed 8-bit values; absent is newer, a longer one with the same
// start is newer.
int32_t CompareStringB(const VersionPart& aA, const VersionPart& aB) {
  if (!aA.mStringB || !aB.mStringB) {
    return aA.mStringB ? -1 : (aB.mStringB ? 1 : 0);
  }
  const size_t common =
      aA.mStringBLength < aB.mStringBLength ? aA.mStringBLength : aB.mStringBLength;
  for (size_t i = 0; i < common; ++i) {
    const auto a = static_cast<signed char>(aA.mStringB[i]);
    const auto b = static_cast<signed char>(aB.mStringB[i]);
    if (a != b) {
      return a < b ? -1 : 1;
    }
  }
  return aA.mStringBLength < aB.mStringBLength ? -1
                                               : (aA.mStringBLength > aB.mStringBLength ? 1 : 0);
}

// Extra D: absent is newer; two are ordered as strcmp orders them.
int32_t CompareExtraD(const VersionPart& aA, const VersionPart& aB) {
  if (!aA.mExtraD || !aB.mExtraD) {
    return aA.mExtraD ? -1 : (aB.mExtraD ? 1 : 0);
  }
  const size_t common = aA.mExtraDLength < aB.mExtraDLength ? aA.mExtraDLength : aB.mExtraDLength;
  if (int result = memcmp(aA.mExtraD, aB.mExtraD, common)) {
    return result < 0 ? -1 : 1;
  }
  return aA.mExtraDLength < aB.mExtraDLength ? -1 : (aA.mExtraDLength > aB.mExtraDLength ? 1 : 0);
}

int32_t ComparePart(const VersionPart& aA, const VersionPart& aB) {
  if (int32_t r = Order(aA.mNumberA, aB.mNumberA)) {
    return r;
  }
  if (int32_t r = CompareStringB(aA, aB)) {
    return r;
  }
  if (int32_t r = Order(aA.mNumberC, aB.mNumberC)) {
    return r;
  }
  return CompareExtraD(aA, aB);
}

}  // namespace

int32_t CompareVersionStrings(const char* aA, const char* aB) {
  const char* a = aA ? aA : "";
  const char* b = aB ? aB : "";
  Cursor textA{a, a + strlen(a)};
  Cursor textB{b, b + strlen(b)};
  while (!textA.AtEnd() || !textB.AtEnd()) {
    // A version that has run out reads as all-zero parts.
    const VersionPart partA = textA.AtEnd() ? VersionPart() : ReadPart(textA);
    const VersionPart partB = textB.AtEnd() ? VersionPart() : ReadPart(textB);
    if (int32_t r = ComparePart(partA, partB)) {
      return r;
    }
  }
  return 0;
}

}  // namespace halvane
