// The seam to the encoding library's domain-name conversion (UTS #46 processing, Punycode) and
// its legacy-charset encoders, which the URL classes and the IDN service call. Until the
// encoding library installs its functions, the defaults handle hosts of ASCII text only: an
// ASCII host is percent-decoded and lower-cased, a host with any other byte or a Punycode
// ("xn--") label is refused with BQ_ERROR_MALFORMED_URI (one log line says why), and query
// charsets other than UTF-8 are unknown. Installed once at start-up; tests swap them with
// ScopedIntlHooks.
#ifndef VAZAZAR_DNS_INTLHOOKS_H_
#define VAZAZAR_DNS_INTLHOOKS_H_

#include <stddef.h>
#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

namespace halvane::net {

struct IntlHooks {
  // UTS #46 to ASCII: the Punycode form of every non-ASCII label. With aAnyVisibleASCII every
  // visible ASCII character is kept (only controls, space and DEL are refused).
  bqresult (*domainToASCII)(const bqACString& aDomain, bool aAnyVisibleASCII, bqACString& aASCII);
  // UTS #46 to Unicode: every "xn--" label decoded.
  bqresult (*domainToUnicode)(const bqACString& aDomain, bqACString& aUnicode);
  // Percent-decodes aHost, then processes it; aASCII stays empty when aDisplay is already the
  // ASCII form.
  bqresult (*domainToDisplayAndASCII)(const bqACString& aHost, bqACString& aDisplay,
                                      bqACString& aASCII);
  // The display form of an ASCII host: "xn--" labels decoded where they may be shown.
  bqresult (*domainToDisplay)(const bqACString& aASCIIHost, bqACString& aDisplay);
  // The canonical name of the encoding a label names; false when the label is unknown.
  bool (*lookupEncoding)(const char* aLabel, bqACString& aName);
  // Encodes aUTF8 (valid UTF-8) into aEncoding, appending to aOut, up to the first code point
  // the encoding cannot represent: then *aUnmappable is that code point and *aConsumed the bytes
  // read before it; otherwise *aUnmappable is 0 and *aConsumed the whole length.
  bqresult (*encodeFromUTF8)(const bqACString& aEncoding, const char* aUTF8, size_t aLength,
                             bqACString& aOut, uint32_t* aUnmappable, size_t* aConsumed);
};

IntlHooks DefaultIntlHooks();
const IntlHooks& GetIntlHooks();
void SetIntlHooks(const IntlHooks& aHooks);

class ScopedIntlHooks {
 public:
  explicit ScopedIntlHooks(const IntlHooks& aHooks) : mSaved(GetIntlHooks()) {
    SetIntlHooks(aHooks);
  }
  ~ScopedIntlHooks() { SetIntlHooks(mSaved); }
  ScopedIntlHooks(const ScopedIntlHooks&) = delete;
  ScopedIntlHooks& operator=(const ScopedIntlHooks&) = delete;

 private:
  IntlHooks mSaved;
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_INTLHOOKS_H_
