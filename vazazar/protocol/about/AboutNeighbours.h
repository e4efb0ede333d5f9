// What the about: handler needs of the DOM utilities: the web console warning it gives when a
// module's channel carries another load info than the one asked for.
#ifndef VAZAZAR_PROTOCOL_ABOUT_ABOUTNEIGHBOURS_H_
#define VAZAZAR_PROTOCOL_ABOUT_ABOUTNEIGHBOURS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/strings/bqString.h"

namespace halvane::net {

struct AboutHooks {
  // Formats the localised message aKey of the networking bundle with aParams and logs it to the
  // web console under aCategory with aErrorFlags, without a document. One line to the
  // "Neighbours" log module without the console reporter.
  void (*reportToConsole)(uint32_t aErrorFlags, const char* aCategory, const char* aKey,
                          const bqAString& aParam0, const bqAString& aParam1);
};

halvane::Seam<AboutHooks>& AboutSeam();
inline const AboutHooks& GetAboutHooks() { return AboutSeam().Get(); }

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_ABOUT_ABOUTNEIGHBOURS_H_
