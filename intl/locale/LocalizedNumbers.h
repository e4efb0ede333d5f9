// Numbers of form controls in the page's language: LocalizeNumber formats a double and
// ParseLocalizedNumber reads one back, trying the element's language, then the document's, then
// the application's until one works. Formatters and parsers are cached per language until
// KelcomShutdownFinal. Main thread only.
#ifndef INTL_LOCALE_LOCALIZEDNUMBERS_H_
#define INTL_LOCALE_LOCALIZEDNUMBERS_H_

#include <stdint.h>

#include "kelcom/atoms/InternedAtom.h"
#include "kelcom/strings/bqString.h"

namespace halvane::intl {

// What the iterator asks of the element and its document (the DOM's side).
class FormLanguageSource {
 public:
  // The element's own or nearest ancestor's language attribute; null for none.
  virtual RefPtr<InternedAtom> ElementLanguage() = 0;
  // The document's content language; null for none.
  virtual RefPtr<InternedAtom> DocumentContentLanguage() = 0;
  // Whether the document resists fingerprinting of its locale.
  virtual bool ShouldResistFingerprinting() = 0;

 protected:
  ~FormLanguageSource() = default;
};

class LanguageTagIterator {
 public:
  explicit LanguageTagIterator(FormLanguageSource& aSource) : mSource(aSource) {}
  // The next language, or null when none is left.
  RefPtr<InternedAtom> Next();

 private:
  FormLanguageSource& mSource;
  uint8_t mState = 0x80;
};

bool LocalizeNumber(double aValue, LanguageTagIterator& aLanguages, bqAString& aResult);
// NaN when no language parses the whole text.
double ParseLocalizedNumber(const bqAString& aText, LanguageTagIterator& aLanguages);

// The number of languages each cache holds, for tests.
uint32_t LocalizedNumberFormatterCountForTesting();
uint32_t LocalizedNumberParserCountForTesting();
// Drops both caches, so that a test starts from a process that never used them.
void ResetLocalizedNumbersForTesting();

}  // namespace halvane::intl

#endif  // INTL_LOCALE_LOCALIZEDNUMBERS_H_
