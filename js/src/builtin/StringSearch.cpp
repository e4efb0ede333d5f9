// Literal substring search over linear strings of either width and over ropes in place, and
// the backward search of lastIndexOf.
#include <string.h>

#include "js/src/builtin/String.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringConcat.h"
#include "platform/hlvglue/SIMD.h"

namespace js {

namespace {

// Texts shorter than this, or patterns outside [kMinSkipPattern, kMaxSkipPattern], use the pair
// scan; patterns from kMemcmpPattern compare their tail with one memcmp.
constexpr uint32_t kMinSkipText = 512;
constexpr uint32_t kMinSkipPattern = 11;
// A skip is stored in a byte and the largest one is the pattern's length, so this cannot go above
// 255.
constexpr uint32_t kMaxSkipPattern = 255;
constexpr uint32_t kMemcmpPattern = 129;
// Boyer-Moore-Horspool cannot index a pattern unit above 255.
constexpr int32_t kSkipTableUnusable = -2;

const Latin1Char* FindUnit(const Latin1Char* aText, Latin1Char aUnit, size_t aLength) {
  return reinterpret_cast<const Latin1Char*>(
      halvane::SIMD::memchr8(reinterpret_cast<const char*>(aText), char(aUnit), aLength));
}
const char16_t* FindUnit(const char16_t* aText, char16_t aUnit, size_t aLength) {
  return halvane::SIMD::memchr16(aText, aUnit, aLength);
}
// Both units are narrowed to a byte, so callers must first rule out values above 255.
const Latin1Char* FindPair(const Latin1Char* aText, char16_t aFirst, char16_t aSecond,
                           size_t aLength) {
  return reinterpret_cast<const Latin1Char*>(halvane::SIMD::memchr2x8(
      reinterpret_cast<const char*>(aText), char(aFirst), char(aSecond), aLength));
}
const char16_t* FindPair(const char16_t* aText, char16_t aFirst, char16_t aSecond,
                         size_t aLength) {
  return halvane::SIMD::memchr2x16(aText, aFirst, aSecond, aLength);
}

template <typename TextT, typename PatT>
int32_t SkipTableSearch(const TextT* aText, uint32_t aN, const PatT* aPat, uint32_t aM) {
  uint8_t skip[256];
  for (uint32_t i = 0; i < aM; ++i) {
    if (aPat[i] > 255) return kSkipTableUnusable;
  }
  memset(skip, int(aM), sizeof skip);
  // The last unit is left out, which keeps each skip at 1 or more. For "abcd" the skips are a 3, b
  // 2, c 1 and 4 for anything else, d included.
  for (uint32_t i = 0; i + 1 < aM; ++i) skip[aPat[i]] = uint8_t(aM - 1 - i);
  const char16_t last = aPat[aM - 1];
  uint32_t pos = aM - 1;
  while (pos < aN) {
    char16_t c = aText[pos];
    if (c == last) {
      int64_t k = int64_t(aM) - 2;
      uint32_t j = pos - 1;
      while (k >= 0 && aText[j] == aPat[k]) {
        --k;
        --j;
      }
      if (k < 0) return int32_t(pos - aM + 1);
    }
    pos += c > 255 ? aM : skip[c];
  }
  return -1;
}

// The pair scan: candidates are positions holding the pattern's first two units; the rest is
// compared unit by unit, or by memcmp for long patterns of the text's width.
template <typename TextT, typename PatT>
int32_t PairScan(const TextT* aText, uint32_t aN, const PatT* aPat, uint32_t aM) {
  const TextT* p = aText;
  // Ends just after the second unit of the last possible start: with aN 10 and aM 4, starts run
  // from 0 to 6 and the scan covers 8 units. aM must be at least 2 and no more than aN.
  const TextT* end = aText + (aN - aM + 2);
  while (p < end) {
    p = FindPair(p, aPat[0], aPat[1], size_t(end - p));
    if (!p) return -1;
    bool match = true;
    if constexpr (sizeof(TextT) == sizeof(PatT)) {
      if (aM >= kMemcmpPattern) {
        match = memcmp(p + 2, aPat + 2, (aM - 2) * sizeof(TextT)) == 0;
      } else {
        for (uint32_t k = 2; k < aM && match; ++k) match = p[k] == aPat[k];
      }
    } else {
      for (uint32_t k = 2; k < aM && match; ++k) match = char16_t(p[k]) == char16_t(aPat[k]);
    }
    if (match) return int32_t(p - aText);
    ++p;
  }
  return -1;
}

template <typename TextT, typename PatT>
int32_t MatchChars(const TextT* aText, uint32_t aN, const PatT* aPat, uint32_t aM) {
  if (aM == 0) return 0;
  if (aN < aM) return -1;
  if (aM == 1) {
    // Checked before the cast below, which would turn 0x141 into 0x41 and find a false match.
    if (sizeof(TextT) == 1 && aPat[0] > 255) return -1;
    const TextT* hit = FindUnit(aText, TextT(aPat[0]), aN);
    return hit ? int32_t(hit - aText) : -1;
  }
  if constexpr (sizeof(TextT) == 1 && sizeof(PatT) == 2) {
    if (aPat[0] > 255 || aPat[1] > 255) return -1;
  }
  if (aN >= kMinSkipText && aM >= kMinSkipPattern && aM <= kMaxSkipPattern) {
    int32_t r = SkipTableSearch(aText, aN, aPat, aM);
    if (r != kSkipTableUnusable) return r;
  }
  return PairScan(aText, aN, aPat, aM);
}

template <typename TextT>
int32_t MatchInText(const TextT* aText, uint32_t aN, const JSString* aPattern) {
  return aPattern->HasLatin1Chars()
             ? MatchChars(aText, aN, aPattern->Latin1Chars(), aPattern->Length())
             : MatchChars(aText, aN, aPattern->TwoByteChars(), aPattern->Length());
}

// Tries each start from aStart down to 0. The length of the text is not checked, so aStart + aM
// must lie within it and aM must be at least 1. pos is signed so that it can pass below 0 and end
// the loop.
template <typename TextT, typename PatT>
int32_t LastIndexOfChars(const TextT* aText, const PatT* aPat, uint32_t aM, uint32_t aStart) {
  for (int64_t pos = aStart; pos >= 0; --pos) {
    if (char16_t(aText[pos]) != char16_t(aPat[0])) continue;
    uint32_t k = 1;
    while (k < aM && char16_t(aText[pos + k]) == char16_t(aPat[k])) ++k;
    if (k == aM) return int32_t(pos);
  }
  return -1;
}

}  // namespace

// Searches linear text from aStart, which must not exceed its length, and gives a position in the
// whole text. For "ab" in "xabab" from 2, the rest is "bab", the hit there is 1 and the result 3.
// An empty pattern matches at aStart.
int32_t StringMatch(const JSString* aText, const JSString* aPattern, uint32_t aStart) {
  uint32_t n = aText->Length() - aStart;
  if (aPattern->Length() == 0) return int32_t(aStart);
  int32_t r = aText->HasLatin1Chars() ? MatchInText(aText->Latin1Chars() + aStart, n, aPattern)
                                      : MatchInText(aText->TwoByteChars() + aStart, n, aPattern);
  return r < 0 ? -1 : r + int32_t(aStart);
}

int32_t LastIndexOfInLinearString(const JSString* aText, const JSString* aPattern,
                                  uint32_t aStart) {
  uint32_t m = aPattern->Length();
  if (aText->HasLatin1Chars()) {
    return aPattern->HasLatin1Chars()
               ? LastIndexOfChars(aText->Latin1Chars(), aPattern->Latin1Chars(), m, aStart)
               : LastIndexOfChars(aText->Latin1Chars(), aPattern->TwoByteChars(), m, aStart);
  }
  return aPattern->HasLatin1Chars()
             ? LastIndexOfChars(aText->TwoByteChars(), aPattern->Latin1Chars(), m, aStart)
             : LastIndexOfChars(aText->TwoByteChars(), aPattern->TwoByteChars(), m, aStart);
}

// Gathers the leaves in text order and searches them in place, or flattens the rope when it has
// many small leaves or leaves of mixed width. Finding nothing is a success with -1; false means
// that memory ran out or flattening failed. aPattern must be linear.
bool MatchInRope(JSContext* aCx, JSString* aText, JSString* aPattern, int32_t* aResult) {
  uint32_t m = aPattern->Length();
  uint32_t length = aText->Length();
  if (m == 0) {
    *aResult = 0;
    return true;
  }
  if (m > length) {
    *aResult = -1;
    return true;
  }
  EngineVector<JSString*, 16> leaves;
  bool flatten = aText->IsLinear();
  if (!flatten) {
    EngineVector<JSString*, 16> stack;
    uint32_t budget = length / 16;
    bool latin1 = aText->HasLatin1Chars();
    if (!stack.Append(aText)) {
      aCx->ReportOutOfMemory();
      return false;
    }
    while (!stack.Empty() && !flatten) {
      JSString* s = stack.Back();
      stack.PopBack();
      if (s->IsRope()) {
        if (!stack.Append(s->RightChild()) || !stack.Append(s->LeftChild())) {
          aCx->ReportOutOfMemory();
          return false;
        }
        continue;
      }
      // The first leaf is free and each later one uses up budget: a text of 160 units starts with
      // 10, so the eleventh leaf brings on flattening.
      if (!leaves.Empty() && --budget == 0) flatten = true;
      if (s->HasLatin1Chars() != latin1) flatten = true;
      if (!leaves.Append(s)) {
        aCx->ReportOutOfMemory();
        return false;
      }
    }
  }
  if (flatten) {
    JSString* flat = FlattenString(aCx, aText);
    if (!flat) return false;
    *aResult = StringMatch(flat, aPattern, 0);
    return true;
  }
  uint32_t offset = 0;
  char16_t first = aPattern->CharAt(0);
  for (size_t i = 0; i < leaves.Length(); ++i) {
    JSString* leaf = leaves[i];
    uint32_t leafLength = leaf->Length();
    // Matches inside the leaf come first because they start before those that run past its end,
    // which keeps the result the earliest match. With a leaf of 5 and a pattern of 3, starts 0 to
    // 2 are searched here and 3 to 4 below.
    if (leafLength >= m) {
      int32_t r = StringMatch(leaf, aPattern, 0);
      if (r >= 0) {
        *aResult = int32_t(offset) + r;
        return true;
      }
    }
    // Matches that begin in this leaf and run into the following ones.
    uint32_t from = leafLength >= m ? leafLength - m + 1 : 0;
    for (uint32_t pos = from; pos < leafLength; ++pos) {
      if (leaf->CharAt(pos) != first) continue;
      size_t li = i;
      uint32_t at = pos;
      uint32_t k = 0;
      while (k < m) {
        // A loop rather than a single test, so that empty leaves are passed over as well.
        while (li < leaves.Length() && at >= leaves[li]->Length()) {
          ++li;
          at = 0;
        }
        // Running out of leaves ends the attempt. For leaves "abc" and "de", "cd" starts at pos 2,
        // goes on at unit 0 of the next leaf and gives 2.
        if (li == leaves.Length() || leaves[li]->CharAt(at) != aPattern->CharAt(k)) break;
        ++k;
        ++at;
      }
      if (k == m) {
        *aResult = int32_t(offset + pos);
        return true;
      }
    }
    offset += leafLength;
  }
  *aResult = -1;
  return true;
}

}  // namespace js
