// BQ_NewURI: the one way the engine turns URL text into a bqIURI. It extracts the scheme and
// lets the class that owns the scheme parse the text: the standard URL (hierarchical schemes),
// the simple URI, the default URI (other schemes, URL Standard rules) or a protocol handler's
// factory. Callable on any thread; the only state is a per-thread nesting depth.
#ifndef VAZAZAR_BASE_URICREATION_H_
#define VAZAZAR_BASE_URICREATION_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIURI.h"

namespace halvane::encoding {
class Encoding;
}

// aCharset: the legacy charset of the document aSpec comes from (null: UTF-8); it reaches only
// ftp, file, http and https URLs. aBase resolves relative specs.
bqresult BQ_NewURI(bqIURI** aResult, const bqACString& aSpec, const char* aCharset = nullptr,
                   bqIURI* aBase = nullptr);
bqresult BQ_NewURIFromUTF16(bqIURI** aResult, const bqAString& aSpec,
                            const char* aCharset = nullptr, bqIURI* aBase = nullptr);
// As BQ_NewURI with the charset named by aEncoding (null: UTF-8).
bqresult BQ_NewURIWithEncoding(bqIURI** aResult, const bqACString& aSpec,
                               const halvane::encoding::Encoding* aEncoding,
                               bqIURI* aBase = nullptr);
bqresult BQ_NewURIFromUTF16WithEncoding(bqIURI** aResult, const bqAString& aSpec,
                                        const halvane::encoding::Encoding* aEncoding,
                                        bqIURI* aBase = nullptr);
bqresult BQ_NewURIFromCString(bqIURI** aResult, const char* aSpec, bqIURI* aBase = nullptr);
// aRef includes its leading '#'; an empty aRef removes the reference. aURI itself comes back
// when nothing would change.
bqresult BQ_URIWithRef(bqIURI* aURI, const bqACString& aRef, bqIURI** aResult);
bqresult BQ_URIWithoutRef(bqIURI* aURI, bqIURI** aResult);

namespace halvane::net {

// A standard URL of the authority type with aDefaultPort.
bqresult NewStandardURL(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                        int32_t aDefaultPort, bqIURI** aResult);
// "ftp", "file", "http", "https", "ws" and "wss" (lower case).
bool IsSpecialScheme(const bqACString& aScheme);
// Whether an unlisted scheme gets a simple URI rather than the default URI.
bool SchemeUsesSimpleURI(const bqACString& aScheme);

// The URI factories of the protocol handlers other families own. Each slot answers
// BQ_ERROR_FACTORY_NOT_REGISTERED until its handler installs itself.
using URIFactory = bqresult (*)(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                                bqIURI** aResult);
struct URIFactoryHooks {
  URIFactory data;
  URIFactory chrome;
  URIFactory javascript;
  URIFactory blob;
  URIFactory viewSource;
  URIFactory about;
  URIFactory jar;
  URIFactory icon;
  // "resource", "hlv-src" and "hlv-extension".
  URIFactory resource;
  URIFactory source;
  URIFactory extension;
  // Main thread only: "hlv-page-thumb" and "hlv-newtab-wallpaper".
  URIFactory pageThumb;
  URIFactory newTabWallpaper;
};

URIFactoryHooks DefaultURIFactoryHooks();
const URIFactoryHooks& GetURIFactoryHooks();
void SetURIFactoryHooks(const URIFactoryHooks& aHooks);

class ScopedURIFactoryHooks {
 public:
  explicit ScopedURIFactoryHooks(const URIFactoryHooks& aHooks) : mSaved(GetURIFactoryHooks()) {
    SetURIFactoryHooks(aHooks);
  }
  ~ScopedURIFactoryHooks() { SetURIFactoryHooks(mSaved); }
  ScopedURIFactoryHooks(const ScopedURIFactoryHooks&) = delete;
  ScopedURIFactoryHooks& operator=(const ScopedURIFactoryHooks&) = delete;

 private:
  URIFactoryHooks mSaved;
};

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_URICREATION_H_
