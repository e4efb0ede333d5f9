// Reads the whole contents of a local resource URL: "chrome:" (through the chrome registry),
// "resource://gre/" and "resource://app/" (the resource archives), "jar:file:...!/entry",
// "file:" and "data:". The stand-in for loading through channels until networking exists. Main
// thread for "chrome:" (the registry is a main-thread object); any thread otherwise.
#ifndef INTL_STRRES_RESOURCEREADER_H_
#define INTL_STRRES_RESOURCEREADER_H_

#include <string>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

namespace halvane::intl {

// BQ_ERROR_MALFORMED_URI for text that is no URL, BQ_ERROR_FILE_NOT_FOUND for a missing file or
// entry, BQ_ERROR_NOT_AVAILABLE when what the URL names (a chrome package, the resource archives)
// is not there.
bqresult ReadURLContents(const bqACString& aSpec, std::string& aContents);

}  // namespace halvane::intl

#endif  // INTL_STRRES_RESOURCEREADER_H_
