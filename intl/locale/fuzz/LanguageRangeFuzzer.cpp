// Arbitrary tag and range texts through the RFC 5646 check and extended filtering: a range that
// is the tag itself always matches it, and "*" matches every parsed tag.
#include <stddef.h>
#include <stdint.h>

#include "intl/locale/LanguageTagGlue.h"
#include "platform/hlvglue/Assertions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) return 0;
  size_t split = aData[0] % aSize;
  bqCString tagText(reinterpret_cast<const char*>(aData) + 1, split == 0 ? 0 : split - 1);
  bqCString range(reinterpret_cast<const char*>(aData) + (split == 0 ? 1 : split),
                  aSize - (split == 0 ? 1 : split));
  LanguageTagHandle* tag = language_tag_parse(&tagText);
  bool matches = language_tag_matches_range(tag, &range);
  (void)matches;  // any answer; checked for memory safety
  if (tag) {
    HLV_RELEASE_ASSERT(language_tag_matches_range(tag, &tagText));
    bqCString star("*");
    HLV_RELEASE_ASSERT(language_tag_matches_range(tag, &star));
  }
  language_tag_free(tag);
  return 0;
}
