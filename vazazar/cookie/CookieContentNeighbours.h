// What the cookie protocol asks of content-process management: which sites a content process
// may speak for (its principal check) and the principals it was started with. Until the content
// process manager exists the default accepts no principal and knows no principals, so a process
// can only set cookies for keys it was shown. Parent main thread only.
#ifndef VAZAZAR_COOKIE_COOKIECONTENTNEIGHBOURS_H_
#define VAZAZAR_COOKIE_COOKIECONTENTNEIGHBOURS_H_

#include <stdint.h>

#include <vector>

#include "extensions/permissions/bqIPrincipal.h"
#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"

namespace halvane::net {

// A content process as the parent names it; kNoContentParent for none.
using ContentParentId = uint64_t;
inline constexpr ContentParentId kNoContentParent = 0;

struct CookieContentHooks {
  // Whether the content process may act for aPrincipal.
  bool (*checkPrincipalAllowed)(ContentParentId aProcess, permissions::bqIPrincipal* aPrincipal);
  // The principals the content process holds documents of.
  void (*contentPrincipals)(ContentParentId aProcess,
                            std::vector<bqCOMPtr<permissions::bqIPrincipal>>& aPrincipals);
};

halvane::Seam<CookieContentHooks>& CookieContentSeam();
inline const CookieContentHooks& GetCookieContentHooks() { return CookieContentSeam().Get(); }

}  // namespace halvane::net

#endif  // VAZAZAR_COOKIE_COOKIECONTENTNEIGHBOURS_H_
