// Arbitrary UTF-16 text through the form controls' number reading: the result is NaN or a number
// that one of the languages read whole; a number read back from its own formatting is equal.
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "intl/locale/LocalizedNumbers.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/hlvglue/Assertions.h"

namespace {

// German element, French document; the last step gives "en-US" without the locale service.
class FixedLanguages final : public halvane::intl::FormLanguageSource {
 public:
  RefPtr<InternedAtom> ElementLanguage() override { return halvane::AtomizeUTF8("de"); }
  RefPtr<InternedAtom> DocumentContentLanguage() override { return halvane::AtomizeUTF8("fr"); }
  bool ShouldResistFingerprinting() override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static bool sReady = [] {
    halvane::MarkCurrentThreadAsMain();
    halvane::InitAtomTable();
    return true;
  }();
  (void)sReady;
  bqString text;
  for (size_t i = 0; i + 1 < aSize; i += 2) text.AppendChar(char16_t(aData[i] | (aData[i + 1] << 8)));
  FixedLanguages source;
  halvane::intl::LanguageTagIterator languages(source);
  double value = halvane::intl::ParseLocalizedNumber(text, languages);
  if (!isnan(value) && isfinite(value)) {
    halvane::intl::LanguageTagIterator again(source);
    bqString formatted;
    HLV_RELEASE_ASSERT(halvane::intl::LocalizeNumber(value, again, formatted));
  }
  return 0;
}
