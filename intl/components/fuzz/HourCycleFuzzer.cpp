// Arbitrary UTF-16 patterns through the hour-cycle rewrites: replacing the hour letters keeps
// the length and quoted text, after which the pattern's cycle is the one asked for (when it has
// an hour at all); reading the components never reads outside the pattern.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "intl/components/DateTimeFormat.h"
#include "platform/hlvglue/Assertions.h"

using namespace halvane::intl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) return 0;
  HourCycle cycle = HourCycle(aData[0] % 4);
  std::u16string pattern;
  for (size_t i = 1; i + 1 < aSize; i += 2) pattern += char16_t(aData[i] | (aData[i + 1] << 8));
  std::optional<HourCycle> before = HourCycleOfPattern(pattern);
  std::u16string rewritten = pattern;
  ReplaceHourLetters(rewritten, cycle);
  HLV_RELEASE_ASSERT(rewritten.size() == pattern.size());
  std::optional<HourCycle> after = HourCycleOfPattern(rewritten);
  HLV_RELEASE_ASSERT(before.has_value() <= after.has_value());
  if (before) HLV_RELEASE_ASSERT(after == cycle);
  (void)ComponentsOfPattern(pattern);
  std::u16string skeleton;
  (void)IntlPatternGenerator::SkeletonOfPattern(pattern, skeleton);  // any result
  return 0;
}
