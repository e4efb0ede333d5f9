// The URI factories of the protocol handlers built into the engine and the file channels' seam
// row. Kept apart from NeighbourWiring.cpp and SeamTable.cpp, whose chrome registry still uses
// its own least URI interface.
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/build/Omnijar.h"
#include "kelcom/build/SeamTable.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/protocol/about/bqAboutProtocolHandler.h"
#include "vazazar/protocol/data/bqDataHandler.h"
#include "vazazar/protocol/file/FileNeighbours.h"
#include "vazazar/protocol/jar/ArchiveProtocolNeighbours.h"
#include "vazazar/protocol/jar/bqJARURI.h"
#include "vazazar/protocol/resource/ExtensionProtocolHandler.h"
#include "vazazar/protocol/resource/ImageAndSourceHandlers.h"
#include "vazazar/protocol/resource/ResourceProtocolHandler.h"
#include "vazazar/protocol/view-source/bqViewSourceHandler.h"

namespace halvane::detail {
namespace {

// The resource handler's archive roots are Omnijar's "jar:" base URIs.
bqresult OmnijarURIString(int aType, bqACString& aURI) {
  // Type 0 selects the engine and every other value the application. For a unified application the
  // call succeeds with an empty string, so a caller cannot take success to mean that there is a
  // URI.
  return Omnijar::GetURIString(aType == 0 ? Omnijar::ZRE : Omnijar::APP, aURI);
}

}  // namespace

// Describes the seam whose archiveURIString hook WireProtocolHandlers fills below.
SeamRow ArchiveProtocolSeamRow() {
  return MakeSeamRow("ArchiveProtocolHooks",
                     "the MIME service, telemetry, browsing contexts, content utilities, Omnijar, "
                     "the content processes' chrome actor, the extension platform, "
                     "the content process's networking actor",
                     net::ArchiveProtocolSeam());
}

SeamRow FileSeamRow() {
  return MakeSeamRow("FileHooks", "the MIME service, the content process's networking actor",
                     net::FileSeam());
}

// The two directions are not mirror images for the URI factories: unwiring replaces the whole
// table with the defaults, while wiring sets only the entries named below.
void WireProtocolHandlers(bool aWire) {
  if (!aWire) {
    net::SetURIFactoryHooks(net::DefaultURIFactoryHooks());
    net::ArchiveProtocolHooks archives = net::GetArchiveProtocolHooks();
    // Only this one hook goes back to its default. The others in the table are copied through
    // unchanged, so whatever was installed in them survives.
    archives.archiveURIString = net::ArchiveProtocolSeam().Defaults().archiveURIString;
    net::ArchiveProtocolSeam().Install(archives);
    return;
  }
  // Starting from the current table keeps any factory that is not assigned here. An empty table
  // would drop those entries when it is set.
  net::URIFactoryHooks factories = net::GetURIFactoryHooks();
  factories.about = net::bqAboutProtocolHandler::NewURI;
  factories.data = net::bqDataHandler::NewURI;
  factories.jar = net::NewJARURI;
  factories.resource = net::ResourceProtocolHandler::NewURIForFactory;
  factories.source = net::HlvSrcProtocolHandler::NewURIForFactory;
  factories.extension = net::ExtensionProtocolHandler::NewURIForFactory;
  factories.pageThumb = net::PageThumbnailProtocolHandler::NewURIForFactory;
  factories.newTabWallpaper = net::NewTabWallpaperProtocolHandler::NewURIForFactory;
  factories.viewSource = net::bqViewSourceHandler::NewURI;
  net::SetURIFactoryHooks(factories);
  // Install takes a whole table, so the current one is read, changed in one field and put back.
  // Any other change to these hooks between the read and the Install would be overwritten.
  net::ArchiveProtocolHooks archives = net::GetArchiveProtocolHooks();
  archives.archiveURIString = OmnijarURIString;
  net::ArchiveProtocolSeam().Install(archives);
}

}  // namespace halvane::detail
