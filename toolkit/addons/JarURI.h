// "jar:" and "file:" URLs as the add-on service reads them, over the small URI object of the chrome
// registry: a jar URI is "jar:" followed by the URI of an archive (a file URL, or another jar URI
// for an archive inside an archive), "!" and the entry path. When networking brings its URL
// classes these two helpers become their interface queries.
#ifndef TOOLKIT_ADDONS_JARURI_H_
#define TOOLKIT_ADDONS_JARURI_H_

#include <string_view>

#include "kelcom/base/bqError.h"
#include "kelcom/chrome/bqIURI.h"
#include "kelcom/strings/bqString.h"

class bqIFile;

namespace halvane::addons {

// The archive's URI and the entry path (always starting with "/"). BQ_NOINTERFACE for a URI that
// is not a jar URI, BQ_ERROR_MALFORMED_URI for one without "!/".
bqresult SplitJarURI(bqIURI* aURI, bqIURI** aArchive, bqACString& aEntry);
// The same over URI text, for callers without an object.
bqresult SplitJarSpec(std::string_view aSpec, bqACString& aArchiveSpec, bqACString& aEntry);

// The local file a "file:" URL names; BQ_NOINTERFACE for any other URI.
bqresult GetFileOfURI(bqIURI* aURI, bqIFile** aFile);

}  // namespace halvane::addons

#endif  // TOOLKIT_ADDONS_JARURI_H_
