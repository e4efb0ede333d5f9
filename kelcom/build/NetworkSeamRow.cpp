/*
 * Builds three descriptive rows, each joining a hook table's name, a hand-written list of the
 * neighbours behind it and the seam object itself through MakeSeamRow. None of these functions
 * calls Install. The list is plain text, so a neighbour added to a hook table must be added here
 * by hand too.
 */
#include "kelcom/build/SeamTable.h"
#include "vazazar/auth/AuthNeighbours.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/ProxyNeighbours.h"

namespace halvane::detail {

SeamRow NetworkSeamRow() {
  return MakeSeamRow("NetworkHooks",
                     "the captive-portal and link services, the socket process, "
                     "DNS, content processes, the redirect registrar, site security and the "
                     "content security policy",
                     net::NetworkSeam());
}

SeamRow ProxySeamRow() {
  return MakeSeamRow("ProxyHooks",
                     "the system proxy settings, the DHCP client, the PAC script runtime and the "
                     "container proxy filter",
                     net::ProxySeam());
}

SeamRow AuthSeamRow() {
  return MakeSeamRow("AuthHooks",
                     "the HTTP layer's URI list match, the TLS layer's server certificate and "
                     "telemetry",
                     net::AuthSeam());
}

}  // namespace halvane::detail
