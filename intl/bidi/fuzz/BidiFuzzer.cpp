// Arbitrary UTF-16 text through the bidi paragraph: one level per unit, runs that cover the text
// exactly once, and a visual order that is a permutation.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "intl/bidi/BidiText.h"
#include "platform/hlvglue/Assertions.h"

using namespace halvane::intl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  const uint8_t paragraphs[] = {0, 1, 2, 254, 255};
  BidiLevel paragraph(paragraphs[aData[0] % 5]);
  // The units are copied out: the input bytes after the paragraph byte are not 2-byte aligned.
  std::vector<char16_t> units((aSize - 1) / 2);
  if (!units.empty()) memcpy(units.data(), aData + 1, units.size() * 2);
  std::span<const char16_t> text(units);
  BidiText bidi;
  HLV_RELEASE_ASSERT(bidi.Analyze(text, paragraph).isOk());
  std::vector<BidiLevel> levels;
  for (int32_t i = 0; i < int32_t(text.size());) {
    int32_t limit = 0;
    BidiLevel level;
    bidi.LogicalRunAt(i, &limit, &level);
    HLV_RELEASE_ASSERT(limit > i && limit <= int32_t(text.size()));
    for (; i < limit; ++i) levels.push_back(level);
  }
  HLV_RELEASE_ASSERT(levels.size() == text.size());
  int32_t runs = 0;
  HLV_RELEASE_ASSERT(bidi.RunCount(&runs).isOk());
  std::vector<bool> covered(text.size());
  for (int32_t r = 0; r < runs; ++r) {
    int32_t start = 0, length = 0;
    (void)bidi.VisualRunAt(r, &start, &length);  // either direction
    for (int32_t k = start; k < start + length; ++k) {
      HLV_RELEASE_ASSERT(k >= 0 && k < int32_t(text.size()) && !covered[k]);
      covered[k] = true;
    }
  }
  for (bool c : covered) HLV_RELEASE_ASSERT(c);
  std::vector<int32_t> map(text.size());
  BidiText::VisualOrderOf(levels.data(), int32_t(levels.size()), map.data());
  std::vector<bool> seen(text.size());
  for (int32_t index : map) {
    HLV_RELEASE_ASSERT(index >= 0 && index < int32_t(text.size()) && !seen[index]);
    seen[index] = true;
  }
  (void)BidiText::FirstStrongDirection(text);  // any direction
  return 0;
}
