// bqDefaultURI: the URI of schemes no other class owns, parsed and serialised by the URL
// Standard's rules for non-special URLs (opaque hosts, opaque paths, their percent-encode sets
// and the API setters). Immutable once handed out, readable from any thread; built and changed
// by its mutator ("@halvane/network/default-uri-mutator;1") on one thread.
#ifndef VAZAZAR_BASE_BQDEFAULTURI_H_
#define VAZAZAR_BASE_BQDEFAULTURI_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqID.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

namespace halvane::net {

// A parsed non-special URL. A null host (no "//") differs from an empty one ("foo://").
struct NonSpecialURL {
  bqCString mScheme;
  bqCString mUsername;
  bqCString mPassword;
  bqCString mHost;
  bool mHasHost = false;
  int32_t mPort = -1;
  // The path as serialised: "/a/b" for a list of segments, the text itself when opaque.
  bqCString mPath;
  bool mOpaquePath = false;
  bqCString mQuery;
  bool mHasQuery = false;
  bqCString mFragment;
  bool mHasFragment = false;

  void Serialize(bqACString& aHref) const;
};

// The basic URL parser for a URL whose scheme is not special; aBase (may be null) resolves a
// relative input. BQ_ERROR_MALFORMED_URI when the input is no URL.
bqresult ParseNonSpecialURL(const bqACString& aInput, const NonSpecialURL* aBase,
                            NonSpecialURL& aResult);

// The opaque-host form of a host text, or the IPv6 form of a bracketed one.
bqresult ParseOpaqueHost(const bqACString& aInput, bqACString& aHost);

bqresult CreateDefaultURIMutator(const bqIID& aIID, void** aResult);

// Whether aURI is a default URI.
bool IsDefaultURI(bqISupports* aURI);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQDEFAULTURI_H_
