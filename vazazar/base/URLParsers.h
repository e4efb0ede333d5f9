// The three shared URL parsers: "?auth=no" (file-like URLs, no authority after the scheme),
// "?auth=yes" (an authority always follows) and "?auth=maybe" (the standard URL's default: one
// slash means a path, two or none an authority). They keep no state; the shared instances are
// made once by EnsureURLParsers, under a lock, and dropped by ReleaseURLParsers at shutdown.
#ifndef VAZAZAR_BASE_URLPARSERS_H_
#define VAZAZAR_BASE_URLPARSERS_H_

#include "kelcom/containers/bqID.h"
#include "kelcom/containers/bqISupports.h"
#include "vazazar/base/bqIURLParser.h"

#define BQ_NOAUTHURLPARSER_CONTRACTID "@halvane/network/url-parser;1?auth=no"
#define BQ_AUTHURLPARSER_CONTRACTID "@halvane/network/url-parser;1?auth=yes"
#define BQ_STDURLPARSER_CONTRACTID "@halvane/network/url-parser;1?auth=maybe"

namespace halvane::net {

// Creates the shared parsers once, through the component manager.
void EnsureURLParsers();
// Releases them; they are not created again afterwards.
void ReleaseURLParsers();

// The shared parsers, or null when their lookup failed. Borrowed: valid until ReleaseURLParsers.
bqIURLParser* NoAuthURLParser();
bqIURLParser* AuthURLParser();
bqIURLParser* StdURLParser();

// Component constructors of the registry.
bqresult CreateNoAuthURLParser(const bqIID& aIID, void** aResult);
bqresult CreateAuthURLParser(const bqIID& aIID, void** aResult);
bqresult CreateStdURLParser(const bqIID& aIID, void** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_URLPARSERS_H_
