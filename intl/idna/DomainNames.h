// Conversion of internationalised domain names between their Unicode form, their ASCII form with
// "xn--" labels and the display form that shows a label in Unicode only where the IDN service
// deems it safe. Callers are the IDN service, URL host normalisation, cookies and storage; every
// function may be called on any thread at once (nothing is set up lazily). Strings hold UTF-8.
#ifndef INTL_IDNA_DOMAINNAMES_H_
#define INTL_IDNA_DOMAINNAMES_H_

#include <stddef.h>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqTSubstring.h"

extern "C" {

// UTS 46 processing of aSrc into its ASCII form. aAllowAnyGlyphfulAscii true refuses only
// controls, space and DEL among ASCII; false refuses the characters that a URL host cannot hold
// as well. Empties aDst first; BQ_ERROR_MALFORMED_URI leaves it empty.
bqresult domain_to_ascii(const bqACString* aSrc, bool aAllowAnyGlyphfulAscii, bqACString* aDst);

// As domain_to_ascii, but every label is written in Unicode.
bqresult domain_to_unicode(const bqACString* aSrc, bool aAllowAnyGlyphfulAscii, bqACString* aDst);

// Percent-decodes aSrc and processes it with the display deny list (the URL list plus '"' and
// '*'). aAscii gets the ASCII form; aDisplay shows a non-ASCII label in Unicode only when the
// IDN service calls it safe together with the top-level label, else in its "xn--" form.
bqresult domain_to_display_and_ascii(const bqACString* aSrc, bqACString* aDisplay,
                                     bqACString* aAscii);

// Appends aSrc to aDst with every "xn--" label that decodes as Punycode replaced by its UTF-8
// text; any other label, and one that fails to decode, is appended unchanged. No validation.
void decode_punycode_labels(const bqACString* aSrc, bqACString* aDst);

}  // extern "C"

namespace halvane::idna {

// The IDN service's judgement of a label, installed by that service at start-up. Until then the
// default answers false, so every non-ASCII label is displayed in its "xn--" form.
struct IdnaHooks {
  // Whether aLabel may be shown in Unicode under the top-level label aTld (code points each).
  bool (*isLabelSafe)(const char32_t* aLabel, size_t aLabelLength, const char32_t* aTld,
                      size_t aTldLength);
};

IdnaHooks DefaultIdnaHooks();
const IdnaHooks& GetIdnaHooks();
// Installed from one place at start-up (or by ScopedIdnaHooks in tests), before other threads
// convert names.
void SetIdnaHooks(const IdnaHooks& aHooks);

// Installs aHooks for a scope and puts the previous ones back.
class ScopedIdnaHooks {
 public:
  explicit ScopedIdnaHooks(const IdnaHooks& aHooks) : mSaved(GetIdnaHooks()) {
    SetIdnaHooks(aHooks);
  }
  ~ScopedIdnaHooks() { SetIdnaHooks(mSaved); }
  ScopedIdnaHooks(const ScopedIdnaHooks&) = delete;
  ScopedIdnaHooks& operator=(const ScopedIdnaHooks&) = delete;

 private:
  IdnaHooks mSaved;
};

}  // namespace halvane::idna

#endif  // INTL_IDNA_DOMAINNAMES_H_
