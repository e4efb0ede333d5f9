/*
 * Keeps a sorted list of code point ranges and answers whether a code point falls in one.
 * IsBlocked and UnblockCodePoint share the binary search in Find, so edits must leave the list
 * sorted and free of overlaps.
 */
#include "vazazar/dns/IDNBlocklist.h"

namespace halvane::net {
namespace {

// Ascending order matters here: the ranges are copied as they stand, without sorting.
constexpr BlockedCodePointRange kDefaultRanges[] = {
    {0x0020, 0x0020}, {0x00A0, 0x00A0}, {0x00BC, 0x00BE}, {0x0138, 0x0138}, {0x01C3, 0x01C3},
    {0x02D0, 0x02D0}, {0x0337, 0x0338}, {0x0589, 0x058A}, {0x05C3, 0x05C3}, {0x05F4, 0x05F4},
    {0x0609, 0x060A}, {0x066A, 0x066A}, {0x06D4, 0x06D4}, {0x0701, 0x0704}, {0x115F, 0x1160},
    {0x1735, 0x1735}, {0x2000, 0x200B}, {0x200E, 0x2010}, {0x2019, 0x2019}, {0x2024, 0x2024},
    {0x2027, 0x202F}, {0x2039, 0x203A}, {0x2041, 0x2041}, {0x2044, 0x2044}, {0x2052, 0x2052},
    {0x205F, 0x205F}, {0x2153, 0x215F}, {0x2215, 0x2215}, {0x2236, 0x2236}, {0x23AE, 0x23AE},
    {0x2571, 0x2571}, {0x29F6, 0x29F6}, {0x29F8, 0x29F8}, {0x2AFB, 0x2AFB}, {0x2AFD, 0x2AFD},
    {0x2FF0, 0x2FFB}, {0x3000, 0x3000}, {0x3002, 0x3002}, {0x3014, 0x3015}, {0x3033, 0x3033},
    {0x30A0, 0x30A0}, {0x3164, 0x3164}, {0x321D, 0x321E}, {0x33AE, 0x33AF}, {0x33C6, 0x33C6},
    {0x33DF, 0x33DF}, {0xFE14, 0xFE15}, {0xFE3F, 0xFE3F}, {0xFE5D, 0xFE5E}, {0xFEFF, 0xFEFF},
    {0xFF0E, 0xFF0F}, {0xFF61, 0xFF61}, {0xFFA0, 0xFFA0}, {0xFFF9, 0xFFFD},
};
static_assert(sizeof(kDefaultRanges) / sizeof(kDefaultRanges[0]) == 54);

// The index of the range holding aCodePoint, or -1.
int64_t Find(const IDNBlocklist& aList, uint32_t aCodePoint) {
  // The candidates are the half-open span from lo to hi, so an empty list skips the loop and gives
  // -1.
  size_t lo = 0;
  size_t hi = aList.Length();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const BlockedCodePointRange& range = aList[mid];
    if (range.mFirst <= aCodePoint && aCodePoint <= range.mLast) {
      return int64_t(mid);
    }
    if (aCodePoint < range.mFirst) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return -1;
}

}  // namespace

void FillDefaultIDNBlocklist(IDNBlocklist& aList) {
  aList.ClearAndRelease();
  aList.AppendElements(kDefaultRanges, sizeof(kDefaultRanges) / sizeof(kDefaultRanges[0]));
}

void UnblockCodePoint(char16_t aCodePoint, IDNBlocklist& aList) {
  const int64_t found = Find(aList, aCodePoint);
  if (found < 0) {
    return;
  }
  const size_t index = size_t(found);
  BlockedCodePointRange& range = aList[index];
  if (range.mFirst == range.mLast) {
    aList.RemoveElementAt(index);
    if (aList.IsEmpty()) {
      aList.ClearAndRelease();
    }
  } else if (aCodePoint == range.mFirst) {
    // Trimming an end cannot empty the range, since single-code-point ranges were removed above.
    range.mFirst = char16_t(aCodePoint + 1);
  } else if (aCodePoint == range.mLast) {
    range.mLast = char16_t(aCodePoint - 1);
  } else {
    // Splits the range: taking 0x2005 out of 0x2000-0x200B leaves 0x2000-0x2004 and 0x2006-0x200B.
    // The upper half is built before mLast is overwritten, and the insertion comes last because it
    // may move the storage that range refers to.
    const BlockedCodePointRange after{char16_t(aCodePoint + 1), range.mLast};
    range.mLast = char16_t(aCodePoint - 1);
    aList.InsertElementAt(index + 1, after);
  }
}

bool IsBlocked(const IDNBlocklist& aList, uint32_t aCodePoint) {
  // Ranges hold 16-bit values, so a larger code point cannot match and skips the search.
  return aCodePoint <= 0xFFFF && Find(aList, aCodePoint) >= 0;
}

}  // namespace halvane::net
