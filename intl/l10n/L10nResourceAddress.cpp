// "resource://" addresses of localization files, through the "resource" handler.
#include <string>

#include "vazazar/base/URICreation.h"
#include "vazazar/protocol/resource/ResourceProtocolHandler.h"

namespace halvane::l10n::detail {

// Parses the address into a URI, then has the handler resolve it. Resolution runs only if parsing
// succeeded, and aOut is assigned only on success: without a handler or after either failure it
// keeps its old value.
bool ResolveResourceAddress(const std::string& aAddress, std::string& aOut) {
  RefPtr<halvane::net::ResourceProtocolHandler> handler =
      halvane::net::ResourceProtocolHandler::GetSingleton();
  if (!handler) {
    return false;
  }
  bqCString spec;
  spec.AssignChars(aAddress.data(), aAddress.size());
  bqCOMPtr<bqIURI> uri;
  bqCString out;
  if (BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), spec)) ||
      BQ_FAILED(handler->ResolveURI(uri, out))) {
    return false;
  }
  aOut.assign(out.BeginReading(), out.Length());
  return true;
}

}  // namespace halvane::l10n::detail
