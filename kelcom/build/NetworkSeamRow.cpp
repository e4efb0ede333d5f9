#include "kelcom/build/SeamTable.h"
#include "vazazar/base/NetworkNeighbours.h"

namespace halvane::detail {

SeamRow NetworkSeamRow() {
  return MakeSeamRow("NetworkHooks",
                     "the captive-portal and link services, the socket process, "
                     "DNS, content processes, the redirect registrar, site security and the "
                     "content security policy",
                     net::NetworkSeam());
}

}  // namespace halvane::detail
