// Feeds arbitrary bytes to the transfer service's response-head reader and checks what it
// accepts: a complete head lies inside the input and any range it reports is well ordered.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "platform/win/bits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  std::string_view bytes(reinterpret_cast<const char*>(aData), aSize);
  winpal::bits::HttpResponseHead head;
  if (winpal::bits::ParseHttpResponseHead(bytes, head) != winpal::bits::HttpParse::Complete) {
    return 0;
  }
  if (head.mHeadLength > aSize || head.mStatus < 100 || head.mStatus > 999) __builtin_trap();
  if (head.mContentRange) {
    const auto& range = *head.mContentRange;
    if (range.mLast < range.mFirst || (range.mTotal && *range.mTotal <= range.mLast)) {
      __builtin_trap();
    }
    if (head.mContentLength && *head.mContentLength != range.mLast - range.mFirst + 1) {
      __builtin_trap();
    }
  }
  return 0;
}
