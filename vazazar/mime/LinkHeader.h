// The Link response header (RFC 8288) read tolerantly into link records: the value is cut at
// commas and semicolons outside angle brackets and quotes, the first occurrence of each
// parameter wins, and only links with both a target and a "rel" are kept. Any thread.
#ifndef VAZAZAR_MIME_LINKHEADER_H_
#define VAZAZAR_MIME_LINKHEADER_H_

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

class bqIURI;

namespace halvane::net {

struct LinkHeaderEntry {
  LinkHeaderEntry() { Reset(); }

  // Applies one parameter by case-insensitive name; an already-set member is left alone.
  void ApplyParameter(const bqAString& aName, const bqAString& aValue);
  // The target resolved against the anchor (itself resolved against aBase) or aBase.
  bqresult ResolveTarget(bqIURI** aResult, bqIURI* aBase) const;
  // Empties every member; mCrossOrigin becomes void (absent) again.
  void Reset();

  bqString mTarget;
  bqString mRel;
  bqString mTitle;
  bqString mNonce;
  bqString mIntegrity;
  bqString mImageSrcset;
  bqString mImageSizes;
  bqString mType;
  bqString mMedia;
  bqString mAnchor;
  bqString mCrossOrigin;  // void when the parameter was absent
  bqString mReferrerPolicy;
  bqString mAs;
  bqString mFetchPriority;
};

bqTArray<LinkHeaderEntry> ParseLinkHeader(const bqAString& aHeader);

}  // namespace halvane::net

#endif  // VAZAZAR_MIME_LINKHEADER_H_
