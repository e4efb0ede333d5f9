// The quotation marks of a language, for layout's automatic quotes: primary open and close,
// secondary open and close. Main thread; the map is built on first use and emptied at
// KelcomShutdownFinal.
#ifndef INTL_LOCALE_QUOTATIONMARKS_H_
#define INTL_LOCALE_QUOTATIONMARKS_H_

#include "kelcom/atoms/InternedAtom.h"

namespace halvane::intl {

struct QuoteSet {
  char16_t mChars[4];
};

// The set for the language, trying the tag, then language-region, language-script and the
// language; null when none applies. Valid until shutdown.
const QuoteSet* QuotationMarksForLanguage(InternedAtom* aLanguage);

}  // namespace halvane::intl

#endif  // INTL_LOCALE_QUOTATIONMARKS_H_
