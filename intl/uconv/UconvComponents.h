// The character-set conversion components: their constructors for the static registry, and the
// seam to the DNS subsystem's IDN blocklist that the URI display escaping needs.
#ifndef INTL_UCONV_UCONVCOMPONENTS_H_
#define INTL_UCONV_UCONVCOMPONENTS_H_

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqTArray.h"

namespace halvane::uconv {

bqresult CreateConverterOutputStream(const bqIID& aIID, void** aResult);
bqresult CreateScriptableUnicodeConverter(const bqIID& aIID, void** aResult);
bqresult CreateTextToSubURI(const bqIID& aIID, void** aResult);

// An inclusive range of 16-bit code units.
struct BlocklistRange {
  char16_t mFirst;
  char16_t mLast;
};

struct UconvHooks {
  // Fills aRanges with the built-in IDN display blocklist, sorted. The DNS subsystem's IDN
  // service provides it (installed by the composition root); without it the default fails with
  // BQ_ERROR_NOT_IMPLEMENTED, and escaping a fragment for display fails with it.
  bqresult (*initIdnBlocklist)(bqTArray<BlocklistRange>& aRanges);
};

Seam<UconvHooks>& UconvSeam();
inline const UconvHooks& GetUconvHooks() { return UconvSeam().Get(); }

}  // namespace halvane::uconv

#endif  // INTL_UCONV_UCONVCOMPONENTS_H_
