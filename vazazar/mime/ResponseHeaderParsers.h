// Parsers of response header values that several consumers share: the disposition and file
// name of Content-Disposition, the embedder policy, the document policy's "force-load-at-top",
// the compression-dictionary announcement, storage-access activation, and a block of header
// lines applied as request headers. Unusable values give the neutral answer (attachment, null
// policy, false, the unusable activation). Main thread (they read preferences and services).
#ifndef VAZAZAR_MIME_RESPONSEHEADERPARSERS_H_
#define VAZAZAR_MIME_RESPONSEHEADERPARSERS_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

class bqIChannel;

namespace halvane::net {

constexpr uint32_t DISPOSITION_INLINE = 0;
constexpr uint32_t DISPOSITION_ATTACHMENT = 1;

constexpr uint32_t EMBEDDER_POLICY_NULL = 0;
constexpr uint32_t EMBEDDER_POLICY_REQUIRE_CORP = 1;
constexpr uint32_t EMBEDDER_POLICY_CREDENTIALLESS = 2;

struct StorageAccessActivation {
  enum Kind : uint32_t { kLoad = 0, kRetryOrigin = 1, kRetryAny = 2 };
  uint32_t mKind = kLoad;
  bqCString mOrigin;
  bqresult mStatus = BQ_ERROR_FAILURE;
};

// Where BQ_SetRequestHeadersFromBlock puts the headers: the request-header setter of an HTTP
// channel.
class RequestHeaderSink {
 public:
  virtual bqresult SetRequestHeader(const bqACString& aName, const bqACString& aValue,
                                    bool aMerge) = 0;

 protected:
  ~RequestHeaderSink() = default;
};

uint32_t BQ_GetContentDispositionFromToken(const bqAString& aToken);
// aChannel is not consulted.
uint32_t BQ_GetContentDispositionFromHeader(const bqACString& aHeader,
                                            bqIChannel* aChannel = nullptr);
// BQ_ERROR_NOT_AVAILABLE for an empty file name; a "%" escape is unescaped for display.
bqresult BQ_GetFilenameFromDisposition(bqAString& aFilename, const bqACString& aHeader);
bool IsCredentiallessEmbedderPolicyEnabled(bool aOriginTrialEnabled);
uint32_t BQ_GetEmbedderPolicyFromHeader(const bqACString& aHeader, bool aOriginTrialEnabled);
bool BQ_GetForceLoadAtTop(const bqACString& aHeader);
bool BQ_ParseUseAsDictionary(const bqACString& aHeader, bqACString& aMatch,
                             bqTArray<bqCString>& aMatchDest, bqACString& aId, bqACString& aType);
StorageAccessActivation BQ_ParseStorageAccessActivation(const bqACString& aHeader);
// "name: value\r\n" lines; a last line without "\r\n", or one without ":", ends the block.
bqresult BQ_SetRequestHeadersFromBlock(RequestHeaderSink& aChannel, const bqACString& aBlock,
                                       bool aMerge);

}  // namespace halvane::net

#endif  // VAZAZAR_MIME_RESPONSEHEADERPARSERS_H_
