// File objects and file URLs, both ways, as the I/O service's utilities make them: a file URL's
// path names a file in the Windows view of the host ("file:///C:/dir/a%20b" is "C:\dir\a b").
#ifndef VAZAZAR_BASE_URLFILEUTILS_H_
#define VAZAZAR_BASE_URLFILEUTILS_H_

#include "kelcom/base/bqError.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"

namespace halvane::net {

// A new file object for a "file:" spec; BQ_ERROR_MALFORMED_URI for a spec above the standard
// URL's maximum length or without a drive path.
bqresult FileFromURLSpec(const bqACString& aSpec, bqIFile** aFile);
// The "file:///" spec of a file's path, escaped.
bqresult URLSpecFromActualFile(bqIFile* aFile, bqACString& aSpec);
// The URL text of a file object as a directory: with a closing '/'.
bqresult DirectoryURLSpec(bqIFile* aFile, bqACString& aSpec);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_URLFILEUTILS_H_
