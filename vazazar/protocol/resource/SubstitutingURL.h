// The URL of a substituting scheme: a standard URL that can present itself as a file URL by
// resolving itself through its scheme's handler. URLs that resolve into archives have no file.
#ifndef VAZAZAR_PROTOCOL_RESOURCE_SUBSTITUTINGURL_H_
#define VAZAZAR_PROTOCOL_RESOURCE_SUBSTITUTINGURL_H_

#include "vazazar/base/bqStandardURL.h"

namespace halvane::net {

class SubstitutingProtocolHandler;

class SubstitutingURL final : public bqStandardURL {
 public:
  // The handler that resolves URLs of aScheme, or null; the handlers register it.
  using HandlerLookup = SubstitutingProtocolHandler* (*)(const bqACString& aScheme);
  static void SetHandlerLookup(HandlerLookup aLookup);

  SubstitutingURL() : bqStandardURL(true) {}

  // Parses aSpec as a standard URL of the substituting scheme.
  static bqresult Create(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                         bqIURL** aResult);

 protected:
  ~SubstitutingURL() override = default;
  bqStandardURL* CreateEmptyInstance() override;
  bqresult MakeFileObject(bqIFile** aFile) override;
};

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_RESOURCE_SUBSTITUTINGURL_H_
