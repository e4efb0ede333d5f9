// Arbitrary UTF-16 text through every segmenter: boundaries start after 0, rise strictly and end
// at the text's length; the break-before array marks unit 0.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "intl/lwbrk/Segmentation.h"
#include "platform/hlvglue/Assertions.h"

using namespace halvane::intl;

namespace {
template <class Iterator>
void CheckIterator(std::span<const char16_t> aText) {
  Iterator it(aText);
  uint32_t last = 0;
  while (std::optional<uint32_t> pos = it.Next()) {
    HLV_RELEASE_ASSERT(*pos > last && *pos <= aText.size());
    last = *pos;
  }
  HLV_RELEASE_ASSERT(last == aText.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  uint8_t options = aData[0];
  // The units are copied out: the input bytes after the options byte are not 2-byte aligned.
  std::vector<char16_t> units((aSize - 1) / 2);
  if (!units.empty()) memcpy(units.data(), aData + 1, units.size() * 2);
  std::span<const char16_t> text(units);
  std::vector<uint8_t> breaks(text.size());
  ComputeBreakPositions(text.data(), uint32_t(text.size()), WordBreakRule(options % 3),
                        LineBreakRule((options / 3) % 5), options & 0x80, breaks.data());
  HLV_RELEASE_ASSERT(text.empty() || breaks[0] == 1);
  for (uint8_t b : breaks) HLV_RELEASE_ASSERT(b <= 1);
  CheckIterator<LineSegmentIterator>(text);
  CheckIterator<WordSegmentIterator>(text);
  CheckIterator<GraphemeSegmentIterator>(text);
  ReverseGraphemeIterator back(text);
  uint32_t last = uint32_t(text.size());
  while (std::optional<uint32_t> pos = back.Next()) {
    HLV_RELEASE_ASSERT(*pos < last);
    last = *pos;
  }
  HLV_RELEASE_ASSERT(text.empty() || last == 0);
  if (!text.empty()) {
    WordRange range = FindWordBounds(text, options % text.size(), options & 1);
    HLV_RELEASE_ASSERT(range.mBegin <= range.mEnd && range.mEnd <= text.size());
  }
  return 0;
}
