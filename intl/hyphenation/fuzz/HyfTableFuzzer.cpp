// Arbitrary bytes as a compiled table: validation, then (for a valid table) lookups of words cut
// from the same input. Lookup must stay inside the table and end.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "intl/hyphenation/HyphenationTable.h"
#include "platform/hlvglue/Assertions.h"

using namespace halvane::hyphenation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (!ValidateHyphenationTable(aData, aSize)) {
    return 0;
  }
  for (size_t start = 0; start + 1 < aSize && start < 64; start += 7) {
    const uint32_t length = uint32_t((aData[start] % 24) + 1);
    if (start + 1 + length > aSize) break;
    std::vector<uint8_t> values(length + 2);
    int32_t count =
        FindHyphenValuesChecked(aData, aSize, reinterpret_cast<const char*>(aData + start + 1),
                                length, values.data(), uint32_t(values.size()));
    HLV_RELEASE_ASSERT(count >= -1);
    HLV_RELEASE_ASSERT(values[length] == 0 && values[length + 1] == 0);
  }
  return 0;
}
