// The chrome registry's way into the "resource" handler, in terms of spec text so that it can be
// called from code that speaks of the chrome registry's own URI type.
#ifndef VAZAZAR_PROTOCOL_RESOURCE_RESOURCESUBSTITUTION_H_
#define VAZAZAR_PROTOCOL_RESOURCE_RESOURCESUBSTITUTION_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

namespace halvane::net {

// Sets the substitution of "resource://aHost/" to aBaseSpec (empty: removes it).
// BQ_ERROR_NOT_AVAILABLE when there is no handler.
bqresult SetResourceSubstitutionFromSpec(const bqACString& aHost, const bqACString& aBaseSpec,
                                         uint32_t aFlags);
// The URI spec of the base that "resource://aHost/" resolves against; the handler's or the
// lookup's failure.
bqresult GetResourceSubstitutionSpec(const bqACString& aHost, bqACString& aSpec);
// Whether "resource://aHost/" may be loaded by web content.
bool ResourceRootAllowsContentAccess(const bqACString& aHost);

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_RESOURCE_RESOURCESUBSTITUTION_H_
