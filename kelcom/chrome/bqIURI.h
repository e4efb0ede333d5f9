// The least URI object the chrome registry needs until networking brings its URL classes: a
// parsed spec (scheme, authority, path with query and reference), resolution of relative
// references, comparison, and whether the URI names a local resource. Hierarchical schemes
// ("chrome://pkg/content/a.js", "file:///C:/a") have an authority; "jar:" and other opaque
// schemes keep everything after the colon as their path.
#ifndef KELCOM_CHROME_BQIURI_H_
#define KELCOM_CHROME_BQIURI_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIURI : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x92073a54, 0x6d78, 0x4f30, {0x91, 0x3a, 0xb8, 0x71, 0xa7, 0x4c, 0x41, 0x6e}})
  virtual bqresult GetSpec(bqACString& aSpec) = 0;
  // Lower-case.
  virtual bqresult GetScheme(bqACString& aScheme) = 0;
  // The authority without user information; empty for opaque URIs.
  virtual bqresult GetHostPort(bqACString& aHostPort) = 0;
  virtual bqresult GetHost(bqACString& aHost) = 0;
  // The path with query and reference ("/content/a.js?x#y").
  virtual bqresult GetPathQueryRef(bqACString& aPath) = 0;
  virtual bqresult Equals(bqIURI* aOther, bool* aResult) = 0;
  // A new URI equal to this one but for its path, query and reference.
  virtual bqresult CloneWithNewPathQueryRef(const bqACString& aPath, bqIURI** aResult) = 0;
  // Whether the URI, or the one nested in it ("jar:"), names a local resource ("file", "chrome",
  // "resource").
  virtual bool IsLocalResource() = 0;
};

// Parses aSpec, resolved against aBase when it is relative; BQ_ERROR_MALFORMED_URI when it cannot
// be made into a URI.
bqresult BQ_NewURI(bqIURI** aResult, const bqACString& aSpec, bqIURI* aBase = nullptr);

#endif  // KELCOM_CHROME_BQIURI_H_
