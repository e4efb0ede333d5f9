// Conversion of internationalised domain names between their Unicode form, their ASCII form with
// "xn--" labels and the display form that shows a label in Unicode only where the IDN service
// deems it safe. Callers are the IDN service, URL host normalisation, cookies and storage; every
// function may be called on any thread at once (nothing is set up lazily). Strings hold UTF-8.
#ifndef INTL_IDNA_DOMAINNAMES_H_
#define INTL_IDNA_DOMAINNAMES_H_

#include <stddef.h>

#include "kelcom/base/Seam.h"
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

// The IDN service's judgement of a label, installed by the composition root at start-up (the
// service sits above this library). Until then the default answers false, so every non-ASCII
// label is displayed in its "xn--" form.
struct IdnaHooks {
  // Whether aLabel may be shown in Unicode under the top-level label aTld (code points each).
  bool (*isLabelSafe)(const char32_t* aLabel, size_t aLabelLength, const char32_t* aTld,
                      size_t aTldLength);
};

// Installed on the main thread during start-up, before other threads convert names.
Seam<IdnaHooks>& IdnaSeam();
inline const IdnaHooks& GetIdnaHooks() { return IdnaSeam().Get(); }

}  // namespace halvane::idna

#endif  // INTL_IDNA_DOMAINNAMES_H_
