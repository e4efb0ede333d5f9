// The URL of a substituting scheme: a standard URL that can present itself as a file URL by
// resolving itself through its scheme's handler. URLs that resolve into archives have no file.
#ifndef VAZAZAR_PROTOCOL_RESOURCE_SUBSTITUTINGURL_H_
#define VAZAZAR_PROTOCOL_RESOURCE_SUBSTITUTINGURL_H_

#include "kelcom/containers/bqID.h"
#include "vazazar/base/bqStandardURL.h"

namespace halvane::net {

class SubstitutingProtocolHandler;

// The class ID that SubstitutingURL's class information answers.
inline constexpr bqCID kSubstitutingURLCID = {
    0xdea9657c, 0x18cf, 0x4984, {0xbd, 0xe9, 0xcc, 0xef, 0x5d, 0x8a, 0xb4, 0x73}};

class SubstitutingURL final : public bqStandardURL {
 public:
  // The handler that resolves URLs of aScheme, or null; the handlers register it.
  using HandlerLookup = SubstitutingProtocolHandler* (*)(const bqACString& aScheme);
  static void SetHandlerLookup(HandlerLookup aLookup);

  SubstitutingURL() : bqStandardURL(true) {}

  // Parses aSpec as a standard URL of the substituting scheme.
  static bqresult Create(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                         bqIURL** aResult);
  // Rebuilds a URL from its IPC record: a substituting URL when the record is marked as one,
  // else a plain standard URL. BQ_ERROR_FAILURE for a record that is refused.
  static bqresult FromParams(const StandardURLParams& aParams, bqIURI** aResult);

  // Answers bqIClassInfo with the class's own record; the rest is the standard URL's.
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  // The standard URL's record, marked as a substituting URL's.
  void SerializeToParams(StandardURLParams& aParams) override;

 protected:
  ~SubstitutingURL() override = default;
  bqStandardURL* CreateEmptyInstance() override;
  bqresult MakeFileObject(bqIFile** aFile) override;
};

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_RESOURCE_SUBSTITUTINGURL_H_
