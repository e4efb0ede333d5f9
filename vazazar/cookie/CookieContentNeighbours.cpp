/*
 * Installs the default hooks behind the content-process seam: the principal check refuses whoever
 * asks, and the principal list is cleared, so a vector the caller reuses keeps no entries from an
 * earlier query.
 */
#include "vazazar/cookie/CookieContentNeighbours.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane::net {

namespace {

bool RefuseEveryPrincipal(ContentParentId, permissions::bqIPrincipal*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the content process manager's principal check");
  return false;
}

void NoPrincipals(ContentParentId, std::vector<bqCOMPtr<permissions::bqIPrincipal>>& aPrincipals) {
  aPrincipals.clear();
}

constinit halvane::Seam<CookieContentHooks> sCookieContentSeam({
    .checkPrincipalAllowed = RefuseEveryPrincipal,
    .contentPrincipals = NoPrincipals,
});

}  // namespace

halvane::Seam<CookieContentHooks>& CookieContentSeam() { return sCookieContentSeam; }

}  // namespace halvane::net
