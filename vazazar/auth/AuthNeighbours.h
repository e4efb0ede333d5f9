// The neighbours of the Negotiate authenticator and its modules: the HTTP layer's URI list match
// (a least form until the HTTP layer lands), the server certificate of a channel (for channel
// binding; none until the TLS layer reports it) and the module-usage telemetry (not recorded
// until telemetry exists). Installed by kelcom/build/NeighbourWiring.cpp as they land.
#ifndef VAZAZAR_AUTH_AUTHNEIGHBOURS_H_
#define VAZAZAR_AUTH_AUTHNEIGHBOURS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqIURI.h"

namespace halvane::net {

struct AuthHooks {
  // Whether aURI matches the comma-separated list in the string preference aPref.
  bool (*uriMatchesPrefList)(bqIURI* aURI, const char* aPref);
  // The DER bytes of the server certificate the channel (an authenticable HTTP channel) was
  // loaded over; BQ_ERROR_NOT_AVAILABLE without one.
  bqresult (*serverCertificate)(bqISupports* aChannel, bqTArray<uint8_t>& aDER);
  // Records aValue once in the authentication-module usage metric.
  void (*recordModuleUsage)(uint32_t aValue);
  // The canonical name of aHost from a blocking lookup by the DNS service.
  bqresult (*canonicalHostName)(const bqACString& aHost, bqACString& aName);
};

halvane::Seam<AuthHooks>& AuthSeam();
inline const AuthHooks& GetAuthHooks() { return AuthSeam().Get(); }

// The least list match: entries separated by commas, each "[scheme://]host[:port]"; a host
// matches itself and its subdomains (a leading "." or "*." only allows subdomains).
bool LeastURIMatchesPrefList(bqIURI* aURI, const char* aPref);

}  // namespace halvane::net

#endif  // VAZAZAR_AUTH_AUTHNEIGHBOURS_H_
