// The URI factories of the protocol handlers built into the engine and the file channels' seam
// row. Kept apart from NeighbourWiring.cpp and SeamTable.cpp, whose chrome registry still uses
// its own least URI interface.
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/build/SeamTable.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/protocol/about/bqAboutProtocolHandler.h"
#include "vazazar/protocol/data/bqDataHandler.h"
#include "vazazar/protocol/file/FileNeighbours.h"
#include "vazazar/protocol/jar/bqJARURI.h"
#include "vazazar/protocol/view-source/bqViewSourceHandler.h"

namespace halvane::detail {

SeamRow FileSeamRow() {
  return MakeSeamRow("FileHooks", "the MIME service, the content process's networking actor",
                     net::FileSeam());
}

void WireProtocolHandlers(bool aWire) {
  if (!aWire) {
    net::SetURIFactoryHooks(net::DefaultURIFactoryHooks());
    return;
  }
  net::URIFactoryHooks factories = net::GetURIFactoryHooks();
  factories.about = net::bqAboutProtocolHandler::NewURI;
  factories.data = net::bqDataHandler::NewURI;
  factories.jar = net::NewJARURI;
  factories.viewSource = net::bqViewSourceHandler::NewURI;
  net::SetURIFactoryHooks(factories);
}

}  // namespace halvane::detail
