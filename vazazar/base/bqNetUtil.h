// The network utility functions through which the engine makes channels and asks common
// questions of URIs and channels: channel creation (the BQ_NewChannel family), ports, host
// strings, nested-URI unwrapping, the final URI of a channel, the secure-upgraded form of a URI
// and the secure-upgrade decision. They keep no state and fetch the I/O service on every call.
//
//   bqCOMPtr<bqIChannel> channel;
//   rv = BQ_NewChannel(getter_AddRefs(channel), uri, principal, securityFlags, type);
#ifndef VAZAZAR_BASE_BQNETUTIL_H_
#define VAZAZAR_BASE_BQNETUTIL_H_

#include <stdint.h>

#include <functional>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqIIOService.h"
#include "vazazar/base/bqILoadContext.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/base/bqIURI.h"

using bqNetPrincipal = bqILoadInfo::Principal;

// ---- Channel creation. Load flags 0 leave the channel's own; a failing setter releases the
// half-made channel and leaves *aResult alone. A null aIOService fetches the service.
bqresult BQ_NewChannelInternal(bqIChannel** aResult, bqIURI* aURI,
                               bqNetPrincipal* aLoadingPrincipal,
                               bqNetPrincipal* aTriggeringPrincipal, uint32_t aSecurityFlags,
                               uint32_t aContentPolicyType, bqISupports* aCookieJarSettings,
                               bqISupports* aPerformanceStorage, bqILoadGroup* aLoadGroup,
                               bqIInterfaceRequestor* aCallbacks, uint32_t aLoadFlags,
                               bqIIOService* aIOService, uint32_t aSandboxFlags);
bqresult BQ_NewChannelFromLoadInfo(bqIChannel** aResult, bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                   bqISupports* aPerformanceStorage = nullptr,
                                   bqILoadGroup* aLoadGroup = nullptr,
                                   bqIInterfaceRequestor* aCallbacks = nullptr,
                                   uint32_t aLoadFlags = bqIRequest::LOAD_NORMAL,
                                   bqIIOService* aIOService = nullptr);
bqresult BQ_NewChannel(bqIChannel** aResult, bqIURI* aURI, bqNetPrincipal* aLoadingPrincipal,
                       uint32_t aSecurityFlags, uint32_t aContentPolicyType,
                       bqISupports* aCookieJarSettings = nullptr,
                       bqISupports* aPerformanceStorage = nullptr,
                       bqILoadGroup* aLoadGroup = nullptr,
                       bqIInterfaceRequestor* aCallbacks = nullptr,
                       uint32_t aLoadFlags = bqIRequest::LOAD_NORMAL,
                       bqIIOService* aIOService = nullptr, uint32_t aSandboxFlags = 0);
bqresult BQ_NewChannelWithTriggeringPrincipal(
    bqIChannel** aResult, bqIURI* aURI, bqNetPrincipal* aLoadingPrincipal,
    bqNetPrincipal* aTriggeringPrincipal, uint32_t aSecurityFlags, uint32_t aContentPolicyType,
    bqISupports* aCookieJarSettings = nullptr, bqISupports* aPerformanceStorage = nullptr,
    bqILoadGroup* aLoadGroup = nullptr, bqIInterfaceRequestor* aCallbacks = nullptr,
    uint32_t aLoadFlags = bqIRequest::LOAD_NORMAL, bqIIOService* aIOService = nullptr);

// ---- URI tests and conversions
bool URIIsAboutBlank(bqIURI* aURI);
bool URIIsAboutBlankIgnoringQueryAndRef(bqIURI* aURI);
bool URIIsAboutSrcdoc(bqIURI* aURI);
bool URISchemeIsHttpOrHttps(bqIURI* aURI);
bool URISchemeIsFetchScheme(bqIURI* aURI);
bool BQ_URIIsLocalFile(bqIURI* aURI);
bqresult BQ_URIChainHasFlags(bqIURI* aURI, uint32_t aFlags, bool* aResult);
// The innermost URI of a nested URI (null when it cannot be had), else the URI itself.
bqCOMPtr<bqIURI> BQ_GetInnermostURI(bqIURI* aURI);
// The "file" handler's URL for aFile; BQ_ERROR_FAILURE without an I/O service.
bqresult BQ_NewFileURI(bqIURI** aResult, bqIFile* aFile, bqIIOService* aIOService = nullptr);
// Follows aNestedURI's inner URIs to the first that is not nested.
bqresult InnermostURIByInnerURI(bqIURI* aNestedURI, bqIURI** aResult);
// "https" with the default port for http's: a standard URL gets default port 443, other URIs
// keep any port but 80.
bqresult BQ_GetSecureUpgradedURI(bqIURI* aURI, bqIURI** aResult);
// aHost with brackets when it holds ':' (without a zone), then ":port" unless aPort is -1.
bqresult BQ_GenerateHostPort(const bqACString& aHost, int32_t aPort, bqACString& aResult);
// Same origin: the innermost URIs' schemes, and for other schemes than "file" their ASCII hosts
// (ignoring case) and real ports; two "file" URIs are the same origin unless aStrictFileOrigin,
// which asks for the same file. Blob URIs are compared as they are.
bool BQ_SecurityCompareURIs(bqIURI* aSource, bqIURI* aTarget, bool aStrictFileOrigin);
// Whether the URL protocol setter may change aURI's scheme to aNewScheme.
bool CanSwitchScheme(bqIURI* aURI, const bqACString& aNewScheme);
// aSpec resolved against aBase (copied without a base; the base's spec for an empty aSpec).
bqresult BQ_MakeAbsoluteURI(bqAString& aResult, const bqAString& aSpec, bqIURI* aBase);
bool BQ_HostIsSameOrSubdomainOf(const bqACString& aHost, const bqACString& aDomain);
bqresult BQ_HostIsSameOrSubdomain(const bqACString& aHost, const bqACString& aDomain,
                                  bool* aResult);

// ---- Ports
int32_t BQ_GetDefaultPort(const char* aScheme, bqIIOService* aIOService = nullptr);
int32_t BQ_GetRealPort(bqIURI* aURI);
// BQ_ERROR_PORT_ACCESS_NOT_ALLOWED for a port the I/O service refuses.
bqresult BQ_CheckPortSafety(int32_t aPort, const char* aScheme, bqIIOService* aIOService = nullptr);
bqresult BQ_CheckPortSafety(bqIURI* aURI);

// ---- Channels and state
bqresult BQ_GetFinalChannelURI(bqIChannel* aChannel, bqIURI** aResult);
bqresult BQ_SetRequestBlockingReason(bqILoadInfo* aLoadInfo, uint32_t aReason);
bqresult BQ_SetRequestBlockingReasonIfNull(bqILoadInfo* aLoadInfo, uint32_t aReason);
// The I/O service is offline or has no connectivity; true without the service.
bool BQ_IsOffline();
// Redirect classification by the redirect flags of bqIChannelEventSink.
bool BQ_IsInternalSameURIRedirect(bqIChannel* aOldChannel, bqIChannel* aNewChannel,
                                  uint32_t aFlags);
bool BQ_IsHSTSUpgradeRedirect(bqIChannel* aOldChannel, bqIChannel* aNewChannel, uint32_t aFlags);
// The load context offered by the channel's notification callbacks, else by its load group's;
// null without one.
void BQ_QueryLoadContext(bqIChannel* aChannel, bqILoadContext** aResult);
bqresult BQ_LinkRedirectChannels(uint64_t aRedirectId, uint64_t aChildId,
                                 bqIStreamListener* aParent, bqIChannel** aResult);

// ---- Header values and numbers
bool IsReasonableHTTPHeaderValue(const bqACString& aValue);
// Non-empty and made of HTTP token characters only.
bool IsValidHTTPToken(const bqACString& aText);
void TrimHTTPWhitespace(const bqACString& aSource, bqACString& aDest);
bool FitsSafeInteger(int64_t aValue);
bool FitsSafeUnsignedInteger(uint64_t aValue);

// ---- The secure-upgrade decision (browser process, main thread)
using SecureUpgradeCallback = std::function<void(bool aShouldUpgrade, bqresult aResult)>;
bqresult BQ_ShouldSecureUpgrade(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                bqNetPrincipal* aResultPrincipal, bool aAllowSTS,
                                uint32_t aPrivateBrowsingId, bool* aShouldUpgrade,
                                SecureUpgradeCallback&& aCallback, bool* aWillCallback);

namespace halvane::net {

// The policy part of the decision (CSP, mixed content, HTTPS-only, HTTPS-first).
bool ShouldUpgradeByPolicy(bqIURI* aURI, bqILoadInfo* aLoadInfo);
bool HandleSTSResult(bool aAllowSTS, bool aIsSTSHost);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQNETUTIL_H_
