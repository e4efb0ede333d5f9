// Arbitrary UTF-16 and UTF-8 text through the case helpers and the transform machines: the
// mappings keep lengths, comparisons are reflexive and the machines stay inside their states.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "intl/unicharutil/CaseMapping.h"
#include "intl/unicharutil/TextTransforms.h"
#include "platform/hlvglue/Assertions.h"

using namespace halvane::unicode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // The units are copied out: libFuzzer gives no alignment guarantee for the input.
  uint32_t count = uint32_t(aSize / 2);
  std::vector<char16_t> copy(count);
  if (count) memcpy(copy.data(), aData, size_t(count) * 2);
  const char16_t* units = copy.data();
  bqString text(units, count);
  bqString lower, upper, ascii;
  ToLowerCase(text, lower);
  ToUpperCase(text, upper);
  ToLowerCaseAscii(text, ascii);
  HLV_RELEASE_ASSERT(lower.Length() == count && upper.Length() == count && ascii.Length() == count);
  HLV_RELEASE_ASSERT(CaseInsensitiveComparator16(text.get(), lower.get(), count, count) == 0);
  bqString stripped(text);
  StripDiacritics(stripped);
  HLV_RELEASE_ASSERT(stripped.Length() <= count);

  const char* bytes = reinterpret_cast<const char*>(aData);
  const char* end = bytes + aSize;
  HLV_RELEASE_ASSERT(CaseInsensitiveCompareUtf8(bytes, bytes, aSize, aSize) <= 0);
  bool error = false;
  (void)HashUtf8AsUtf16(bytes, uint32_t(aSize), &error);  // any value
  for (const char* p = bytes; p < end;) {
    const char* before = p;
    (void)NextUtf8CodePoint(&p, end, nullptr);  // any value
    HLV_RELEASE_ASSERT(p > before && p <= end);
  }

  uint32_t greek = 0;
  uint8_t irish = 0;
  for (uint32_t i = 0; i < count; ++i) {
    bool a, b;
    IrishAction action;
    (void)UpperCaseGreek(units[i], &greek, &a, &b);
    (void)UpperCaseIrish(units[i], &irish, &a, &action);
    HLV_RELEASE_ASSERT(greek <= 18 && irish <= 11);
    HLV_RELEASE_ASSERT(FromFullWidth(ToFullWidth(units[i])) == units[i] ||
                       ToFullWidth(units[i]) == units[i]);
  }
  bqString shaped(text);
  if (count > 0) {
    (void)ShapeDigits(shaped.BeginWriting(), count, aData[0] % 8);  // always succeeds
  }
  return 0;
}
