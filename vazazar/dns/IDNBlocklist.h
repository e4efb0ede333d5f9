// The IDN blocklist: sorted, non-overlapping, inclusive ranges of 16-bit code points that make a
// host label unsafe to show in Unicode (spaces, invisible characters, look-alikes of URL
// punctuation). Plain data; callers own their lists.
#ifndef VAZAZAR_DNS_IDNBLOCKLIST_H_
#define VAZAZAR_DNS_IDNBLOCKLIST_H_

#include <stdint.h>

#include "kelcom/containers/bqTArray.h"

namespace halvane::net {

struct BlockedCodePointRange {
  char16_t mFirst;
  char16_t mLast;
};

using IDNBlocklist = bqTArray<BlockedCodePointRange>;

// Empties aList and fills it with the 54 default ranges.
void FillDefaultIDNBlocklist(IDNBlocklist& aList);
// Takes one code point out of the list, splitting a range when needed.
void UnblockCodePoint(char16_t aCodePoint, IDNBlocklist& aList);
// Whether aCodePoint lies in a range of the list.
bool IsBlocked(const IDNBlocklist& aList, uint32_t aCodePoint);

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_IDNBLOCKLIST_H_
