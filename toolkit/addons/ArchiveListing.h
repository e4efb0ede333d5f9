// Listing the entry names of add-on archives (or of an archive stored inside one) through the
// engine's shared cache of open zip readers, which keeps them open for later users. Main thread.
#ifndef TOOLKIT_ADDONS_ARCHIVELISTING_H_
#define TOOLKIT_ADDONS_ARCHIVELISTING_H_

#include "kelcom/base/bqError.h"
#include "kelcom/chrome/bqIURI.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

class bqIZipReaderCache;

namespace halvane::addons {

// A file URL lists that archive; a jar URI over a file URL lists the archive stored at its entry.
// The pattern is the zip reader's ("*" any run, "\" makes the next character literal).
bqresult EnumerateArchive(bqIZipReaderCache* aCache, bqIURI* aURI, const bqACString& aPattern,
                          bqTArray<bqString>& aResult);
// Every name below the directory a jar URI points at, listed in the archive the URI points into.
bqresult EnumerateArchiveSubtree(bqIZipReaderCache* aCache, bqIURI* aURI,
                                 bqTArray<bqString>& aResult);

// The search pattern of everything below aEntryPath ("/dir" or "/dir/"; "/" for the root): the
// path without its first character, the pattern's special characters escaped, a "/" ensured
// after a non-empty path, then "*".
void SubtreePattern(const bqACString& aEntryPath, bqACString& aPattern);

}  // namespace halvane::addons

#endif  // TOOLKIT_ADDONS_ARCHIVELISTING_H_
