// The URI factories of the protocol handlers built into the engine. Kept apart from
// NeighbourWiring.cpp, whose chrome registry still uses its own least URI interface.
#include "kelcom/build/NeighbourWiring.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/protocol/about/bqAboutProtocolHandler.h"
#include "vazazar/protocol/data/bqDataHandler.h"
#include "vazazar/protocol/view-source/bqViewSourceHandler.h"

namespace halvane::detail {

void WireProtocolHandlers(bool aWire) {
  if (!aWire) {
    net::SetURIFactoryHooks(net::DefaultURIFactoryHooks());
    return;
  }
  net::URIFactoryHooks factories = net::GetURIFactoryHooks();
  factories.about = net::bqAboutProtocolHandler::NewURI;
  factories.data = net::bqDataHandler::NewURI;
  factories.viewSource = net::bqViewSourceHandler::NewURI;
  net::SetURIFactoryHooks(factories);
}

}  // namespace halvane::detail
