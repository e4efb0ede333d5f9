// What the cookie service asks of a request's channel that the channel code does not answer yet:
// the third-party analysis of the request, the origin attributes of its storage (regular and
// partitioned), the SameSite cross-site test with its redirect chain, the third-party test of the
// set path, the content-blocking decision reports, the exception-list mark of the load and the
// console collector of the request. Main thread only, like the request paths that ask.
#ifndef VAZAZAR_COOKIE_COOKIECHANNELNEIGHBOURS_H_
#define VAZAZAR_COOKIE_COOKIECHANNELNEIGHBOURS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "vazazar/cookie/Cookie.h"

class bqIChannel;
class bqIURI;

namespace halvane::net {

class CookieConsoleCollector;

// Bits of the third-party analysis of a channel.
inline constexpr uint32_t kAnalysisForeign = 1u << 0;
inline constexpr uint32_t kAnalysisThirdPartyTracking = 1u << 1;
inline constexpr uint32_t kAnalysisThirdPartySocialTracking = 1u << 2;
inline constexpr uint32_t kAnalysisStorageAccessGranted = 1u << 3;

// Which of a channel's storage attributes a caller wants.
enum class StorageAttributesKind : uint8_t { Regular = 1, Partitioned = 2 };

struct CookieChannelHooks {
  // The analysis bits of aChannel loading aURI, with the rejection reason of the tracking check.
  // Without the privacy protections every request is first-party.
  uint32_t (*classifyChannel)(bqIChannel* aChannel, bqIURI* aURI, uint32_t* aRejectReason);
  // The attributes the channel's cookies are stored under; false when the channel has none of
  // that kind. Without the privacy protections the regular attributes carry only the load's
  // private-browsing id and there are no partitioned ones.
  bool (*storageOriginAttributes)(bqIChannel* aChannel, StorageAttributesKind aKind,
                                  OriginAttributes& aAttrs);
  // Whether the request is cross-site for SameSite purposes (its redirects included); sets
  // *aCrossSiteRedirected when a redirect of the chain was cross-site. Without the document
  // loading code no request is cross-site.
  bool (*isCrossSiteForSameSite)(bqIChannel* aChannel, bqIURI* aHostURI,
                                 bool* aCrossSiteRedirected);
  // The third-party utility's test of the set path (the channel, and the sub-document check of
  // its triggering principal). Without it, false.
  bool (*isThirdPartyForSet)(bqIChannel* aChannel, bqIURI* aHostURI);
  // Reports an allowed (aBlocked false) or blocked cookie decision with its reason.
  void (*notifyBlockingDecision)(bqIChannel* aChannel, bool aBlocked, uint32_t aReason);
  // The load's mark for the third-party cookie blocking exception list.
  bool (*isOn3PCBExceptionList)(bqIChannel* aChannel);
  // The request's console-report collector, or null.
  RefPtr<CookieConsoleCollector> (*consoleCollector)(bqIChannel* aChannel);
};

halvane::Seam<CookieChannelHooks>& CookieChannelSeam();
inline const CookieChannelHooks& GetCookieChannelHooks() { return CookieChannelSeam().Get(); }

}  // namespace halvane::net

#endif  // VAZAZAR_COOKIE_COOKIECHANNELNEIGHBOURS_H_
