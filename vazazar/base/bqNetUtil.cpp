/*
 * Free functions that put the I/O service, URIs, channels and load infos to use for the rest of
 * the network code. Channel creation runs through two functions that apply the caller's settings
 * before handing the channel out. The URI helpers build on each other: comparison uses the
 * innermost URI and the real port, and the redirect test uses the https conversion. The last part
 * decides whether a request moves to https, asking first for a strict-transport host and then for
 * the policies in a fixed order, and notes the outcome in the load info.
 */
#include "vazazar/base/bqNetUtil.h"

#include <string.h>

#include <string_view>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/strings/bqEncoding.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqAsyncRedirectVerifyHelper.h"
#include "vazazar/base/bqILoadContext.h"
#include "vazazar/base/bqILoadGroup.h"
#include "vazazar/base/bqIOService.h"

using halvane::net::GetIOService;
using halvane::net::GetNetworkHooks;

namespace {

halvane::LazyLogModuleHandle sHttpLog("bqHttp");

// A null URI or a failed query counts as another scheme, so callers can pass their argument on
// without testing it.
bool SchemeIs(bqIURI* aURI, const char* aScheme) {
  bool is = false;
  return aURI && BQ_SUCCEEDED(aURI->SchemeIs(aScheme, &is)) && is;
}

// Needs a non-null URI; its callers run SchemeIs first, which turns null away.
bool SpecIs(bqIURI* aURI, std::string_view aSpec) {
  bqCString spec;
  return BQ_SUCCEEDED(aURI->GetSpec(spec)) && std::string_view(spec.Data(), spec.Length()) == aSpec;
}

// The caller's service wins and the global one is the fallback, so a caller that already holds it
// saves the lookup.
bqresult FetchIOService(bqIIOService* aGiven, bqCOMPtr<bqIIOService>& aService) {
  aService = aGiven ? bqCOMPtr<bqIIOService>(aGiven) : GetIOService();
  return aService ? BQ_OK : BQ_ERROR_FAILURE;
}

// Sets what every creation function may pass; a failure leaves the channel to the caller's
// release.
bqresult ApplyChannelSettings(bqIChannel* aChannel, bqILoadGroup* aLoadGroup,
                              bqIInterfaceRequestor* aCallbacks, uint32_t aLoadFlags) {
  // Null pointers and LOAD_NORMAL mean that nothing was asked for, and the channel keeps what it
  // has.
  if (aLoadGroup) BQ_TRY(aChannel->SetLoadGroup(aLoadGroup));
  if (aCallbacks) BQ_TRY(aChannel->SetNotificationCallbacks(aCallbacks));
  if (aLoadFlags != bqIRequest::LOAD_NORMAL) BQ_TRY(aChannel->SetLoadFlags(aLoadFlags));
  return BQ_OK;
}

}  // namespace

// ---- Channel creation

bqresult BQ_NewChannelInternal(bqIChannel** aResult, bqIURI* aURI,
                               bqNetPrincipal* aLoadingPrincipal,
                               bqNetPrincipal* aTriggeringPrincipal, uint32_t aSecurityFlags,
                               uint32_t aContentPolicyType, bqISupports* aCookieJarSettings,
                               bqISupports* aPerformanceStorage, bqILoadGroup* aLoadGroup,
                               bqIInterfaceRequestor* aCallbacks, uint32_t aLoadFlags,
                               bqIIOService* aIOService, uint32_t aSandboxFlags) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  // This content type is refused unless the preference allows it, before a service is fetched or a
  // channel is created.
  if (aContentPolicyType == bqILoadInfo::TYPE_INTERNAL_FORCE_ALLOWED_DTD &&
      !StaticPrefMirrors::dom_fetch_allow_force_allowed_dtd()) {
    return BQ_ERROR_CONTENT_BLOCKED;
  }
  bqCOMPtr<bqIIOService> io;
  BQ_TRY(FetchIOService(aIOService, io));
  bqCOMPtr<bqIChannel> channel;
  BQ_TRY(io->NewChannelFromURIWithClient(aURI, aLoadingPrincipal, aTriggeringPrincipal,
                                         aSecurityFlags, aContentPolicyType, aSandboxFlags,
                                         getter_AddRefs(channel)));
  BQ_TRY(ApplyChannelSettings(channel, aLoadGroup, aCallbacks, aLoadFlags));
  // The load info is fetched only when there is something to store in it, so a channel without
  // these two settings does not depend on that query.
  if (aCookieJarSettings || aPerformanceStorage) {
    bqCOMPtr<bqILoadInfo> loadInfo;
    BQ_TRY(channel->GetLoadInfo(getter_AddRefs(loadInfo)));
    if (aPerformanceStorage) BQ_TRY(loadInfo->SetPerformanceStorage(aPerformanceStorage));
    if (aCookieJarSettings) BQ_TRY(loadInfo->SetCookieJarSettings(aCookieJarSettings));
  }
  *aResult = channel.forget();
  return BQ_OK;
}

// Like BQ_NewChannelInternal, but principals, security flags and content type come from a load
// info the caller already has. A null load info skips the content type check and is left for the
// service to judge.
bqresult BQ_NewChannelFromLoadInfo(bqIChannel** aResult, bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                   bqISupports* aPerformanceStorage, bqILoadGroup* aLoadGroup,
                                   bqIInterfaceRequestor* aCallbacks, uint32_t aLoadFlags,
                                   bqIIOService* aIOService) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  if (aLoadInfo &&
      aLoadInfo->InternalContentPolicyType() == bqILoadInfo::TYPE_INTERNAL_FORCE_ALLOWED_DTD &&
      !StaticPrefMirrors::dom_fetch_allow_force_allowed_dtd()) {
    return BQ_ERROR_CONTENT_BLOCKED;
  }
  bqCOMPtr<bqIIOService> io;
  BQ_TRY(FetchIOService(aIOService, io));
  bqCOMPtr<bqIChannel> channel;
  BQ_TRY(io->NewChannelFromURIWithLoadInfo(aURI, aLoadInfo, getter_AddRefs(channel)));
  BQ_TRY(ApplyChannelSettings(channel, aLoadGroup, aCallbacks, aLoadFlags));
  if (aPerformanceStorage) {
    bqCOMPtr<bqILoadInfo> loadInfo;
    // Asks the channel for its load info and does not assume that it is the object passed in.
    BQ_TRY(channel->GetLoadInfo(getter_AddRefs(loadInfo)));
    BQ_TRY(loadInfo->SetPerformanceStorage(aPerformanceStorage));
  }
  *aResult = channel.forget();
  return BQ_OK;
}

bqresult BQ_NewChannel(bqIChannel** aResult, bqIURI* aURI, bqNetPrincipal* aLoadingPrincipal,
                       uint32_t aSecurityFlags, uint32_t aContentPolicyType,
                       bqISupports* aCookieJarSettings, bqISupports* aPerformanceStorage,
                       bqILoadGroup* aLoadGroup, bqIInterfaceRequestor* aCallbacks,
                       uint32_t aLoadFlags, bqIIOService* aIOService, uint32_t aSandboxFlags) {
  // Passes no triggering principal; what null means there is up to the I/O service.
  return BQ_NewChannelInternal(aResult, aURI, aLoadingPrincipal, nullptr, aSecurityFlags,
                               aContentPolicyType, aCookieJarSettings, aPerformanceStorage,
                               aLoadGroup, aCallbacks, aLoadFlags, aIOService, aSandboxFlags);
}

bqresult BQ_NewChannelWithTriggeringPrincipal(
    bqIChannel** aResult, bqIURI* aURI, bqNetPrincipal* aLoadingPrincipal,
    bqNetPrincipal* aTriggeringPrincipal, uint32_t aSecurityFlags, uint32_t aContentPolicyType,
    bqISupports* aCookieJarSettings, bqISupports* aPerformanceStorage, bqILoadGroup* aLoadGroup,
    bqIInterfaceRequestor* aCallbacks, uint32_t aLoadFlags, bqIIOService* aIOService) {
  // The final 0 means no sandbox flags, as this form has no parameter for them.
  return BQ_NewChannelInternal(
      aResult, aURI, aLoadingPrincipal, aTriggeringPrincipal, aSecurityFlags, aContentPolicyType,
      aCookieJarSettings, aPerformanceStorage, aLoadGroup, aCallbacks, aLoadFlags, aIOService, 0);
}

// ---- URI tests and conversions

bool URIIsAboutBlank(bqIURI* aURI) {
  return SchemeIs(aURI, "about") && SpecIs(aURI, "about:blank");
}

bool URIIsAboutBlankIgnoringQueryAndRef(bqIURI* aURI) {
  if (!SchemeIs(aURI, "about")) return false;
  bqCString path;
  if (BQ_FAILED(aURI->GetPathQueryRef(path))) return false;
  std::string_view text(path.Data(), path.Length());
  // Cuts at whichever of the two marks comes first: "blank?x#y" is cut at index 5 and leaves
  // "blank". Without a mark the search gives npos and the whole path stays.
  text = text.substr(0, text.find_first_of("#?"));
  return text == "blank";
}

bool URIIsAboutSrcdoc(bqIURI* aURI) {
  return SchemeIs(aURI, "about") && SpecIs(aURI, "about:srcdoc");
}

bool URISchemeIsHttpOrHttps(bqIURI* aURI) {
  return SchemeIs(aURI, "http") || SchemeIs(aURI, "https");
}

// The cost is one query per scheme until one matches; a null URI fails them all and gives false.
bool URISchemeIsFetchScheme(bqIURI* aURI) {
  for (const char* scheme : {"http", "https", "about", "blob", "data", "file"}) {
    if (SchemeIs(aURI, scheme)) return true;
  }
  return false;
}

// Goes by the flags of the protocol handler, not by the scheme's name. Without a service, or when
// the query fails, the answer is false.
bool BQ_URIIsLocalFile(bqIURI* aURI) {
  bqCOMPtr<bqIIOService> io = GetIOService();
  bqCOMPtr<bqINetUtil> util;
  if (!io || BQ_FAILED(CallQueryInterface(io.get(), getter_AddRefs(util)))) return false;
  bool local = false;
  return BQ_SUCCEEDED(
             util->ProtocolHasFlags(aURI, bqIProtocolHandler::URI_IS_LOCAL_FILE, &local)) &&
         local;
}

// Unlike BQ_URIIsLocalFile, a missing service is an error here and not a no, and the result is
// then left unwritten.
bqresult BQ_URIChainHasFlags(bqIURI* aURI, uint32_t aFlags, bool* aResult) {
  bqCOMPtr<bqIIOService> io = GetIOService();
  bqCOMPtr<bqINetUtil> util;
  if (!io || BQ_FAILED(CallQueryInterface(io.get(), getter_AddRefs(util)))) {
    return BQ_ERROR_FAILURE;
  }
  return util->URIChainHasFlags(aURI, aFlags, aResult);
}

// A URI that is not nested is its own innermost URI, and null gives null. Null for a real URI
// means the nested URI could not answer, so callers must test for it.
bqCOMPtr<bqIURI> BQ_GetInnermostURI(bqIURI* aURI) {
  bqCOMPtr<bqINestedURI> nested;
  if (!aURI || BQ_FAILED(CallQueryInterface(aURI, getter_AddRefs(nested)))) {
    return bqCOMPtr<bqIURI>(aURI);
  }
  bqCOMPtr<bqIURI> innermost;
  if (BQ_FAILED(nested->GetInnermostURI(getter_AddRefs(innermost)))) return nullptr;
  return innermost;
}

bqresult InnermostURIByInnerURI(bqIURI* aNestedURI, bqIURI** aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  *aResult = nullptr;
  if (!aNestedURI) return BQ_ERROR_INVALID_ARG;
  bqCOMPtr<bqIURI> current = aNestedURI;
  bqCOMPtr<bqINestedURI> nested;
  // Peels one layer per round until the current URI is no longer nested: a URI wrapped twice takes
  // two rounds, an unwrapped one none and is returned itself. An error on the way leaves the
  // result null.
  while (BQ_SUCCEEDED(CallQueryInterface(current.get(), getter_AddRefs(nested)))) {
    bqCOMPtr<bqIURI> inner;
    BQ_TRY(nested->GetInnerURI(getter_AddRefs(inner)));
    if (!inner) return BQ_ERROR_FAILURE;
    current = inner;
  }
  *aResult = current.forget();
  return BQ_OK;
}

bqresult BQ_NewFileURI(bqIURI** aResult, bqIFile* aFile, bqIIOService* aIOService) {
  bqCOMPtr<bqIIOService> io;
  BQ_TRY(FetchIOService(aIOService, io));
  return io->NewFileURI(aFile, aResult);
}

// Builds a new URI through a mutator and leaves the given one as it is. The scheme is set to https
// whatever it was, so callers that care must check it first.
bqresult BQ_GetSecureUpgradedURI(bqIURI* aURI, bqIURI** aResult) {
  if (!aURI || !aResult) return BQ_ERROR_INVALID_ARG;
  bqCOMPtr<bqIURIMutator> mutator;
  BQ_TRY(aURI->Mutate(getter_AddRefs(mutator)));
  BQ_TRY(mutator->SetScheme(bqCString("https")));
  bqCOMPtr<bqIStandardURL> standard;
  bqCOMPtr<bqIStandardURLMutator> standardMutator;
  if (BQ_SUCCEEDED(CallQueryInterface(aURI, getter_AddRefs(standard))) &&
      BQ_SUCCEEDED(CallQueryInterface(mutator.get(), getter_AddRefs(standardMutator)))) {
    // A standard URL keeps its own default port, which has to follow the scheme; otherwise it
    // would still hold the one from before.
    BQ_TRY(standardMutator->SetDefaultPort(443));
  } else {
    int32_t port = -1;
    BQ_TRY(aURI->GetPort(&port));
    // An explicit 80 belonged to http and would be wrong for https, so it is dropped in favour of
    // the default. Another port, such as 8080, is kept.
    if (port == 80 || port == -1) {
      BQ_TRY(mutator->SetPort(-1));
    }
  }
  return mutator->Finalize(aResult);
}

bqresult BQ_GenerateHostPort(const bqACString& aHost, int32_t aPort, bqACString& aResult) {
  const std::string_view host(aHost.Data(), aHost.Length());
  // A colon inside a host marks an IPv6 literal, which needs brackets to keep its colons apart
  // from the port's. The zone after the percent sign is left out: "a::b%4" with port 81 gives
  // "[a::b]:81". A percent sign in front leaves no address and is malformed.
  if (host.find(':') != std::string_view::npos) {
    const size_t zone = host.find('%');
    if (zone == 0) return BQ_ERROR_MALFORMED_URI;
    const std::string_view address = host.substr(0, zone);
    aResult.AssignLiteral("[");
    aResult.AppendChars(address.data(), uint32_t(address.size()));
    aResult.AppendChars("]");
  } else {
    aResult.AssignString(aHost);
  }
  // Port -1 means that none was given, and then no colon is written either.
  if (aPort != -1) {
    aResult.AppendChars(":");
    aResult.AppendInt32(aPort);
  }
  return BQ_OK;
}

// Same-origin test. The same pointer matches at once, which includes two nulls; one null alone
// does not. From there on a failing query means different, so an error never makes two URIs equal.
bool BQ_SecurityCompareURIs(bqIURI* aSource, bqIURI* aTarget, bool aStrictFileOrigin) {
  if (aSource == aTarget) return true;
  if (!aSource || !aTarget) return false;
  // Wrapped URIs are judged by what they contain, so the wrapping schemes do not take part in the
  // comparison.
  bqCOMPtr<bqIURI> source = BQ_GetInnermostURI(aSource);
  bqCOMPtr<bqIURI> target = BQ_GetInnermostURI(aTarget);
  if (!source || !target) return false;
  bqCString scheme;
  if (BQ_FAILED(source->GetScheme(scheme)) || !SchemeIs(target, scheme.get())) return false;
  if (std::string_view(scheme.Data(), scheme.Length()) == "file") {
    // Without the strict rule any two file URIs match. With it, both must lead to files that
    // compare equal.
    if (!aStrictFileOrigin) return true;
    bqCOMPtr<bqIFileURL> sourceURL;
    bqCOMPtr<bqIFileURL> targetURL;
    bqCOMPtr<bqIFile> sourceFile;
    bqCOMPtr<bqIFile> targetFile;
    bool same = false;
    return BQ_SUCCEEDED(CallQueryInterface(source.get(), getter_AddRefs(sourceURL))) &&
           BQ_SUCCEEDED(CallQueryInterface(target.get(), getter_AddRefs(targetURL))) &&
           BQ_SUCCEEDED(sourceURL->GetFile(getter_AddRefs(sourceFile))) &&
           BQ_SUCCEEDED(targetURL->GetFile(getter_AddRefs(targetFile))) &&
           BQ_SUCCEEDED(sourceFile->Equals(targetFile, &same)) && same;
  }
  bqCString sourceHost;
  bqCString targetHost;
  bqCOMPtr<bqIStandardURL> sourceStandard;
  bqCOMPtr<bqIStandardURL> targetStandard;
  if (BQ_FAILED(source->GetAsciiHost(sourceHost)) || BQ_FAILED(target->GetAsciiHost(targetHost)) ||
      BQ_FAILED(CallQueryInterface(source.get(), getter_AddRefs(sourceStandard))) ||
      BQ_FAILED(CallQueryInterface(target.get(), getter_AddRefs(targetStandard))) ||
      sourceHost.Length() != targetHost.Length()) {
    return false;
  }
  for (uint32_t i = 0; i < sourceHost.Length(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(sourceHost.Data()[i]) != lower(targetHost.Data()[i])) return false;
  }
  // Compares effective ports, so an http URI without a port matches one that names port 80. The
  // schemes are already known to be equal here.
  return BQ_GetRealPort(source) == BQ_GetRealPort(target);
}

bool CanSwitchScheme(bqIURI* aURI, const bqACString& aNewScheme) {
  bqCString oldScheme;
  if (!aURI || BQ_FAILED(aURI->GetScheme(oldScheme))) return false;
  // A switch must stay within the special schemes or outside them, because URLs of the two groups
  // are parsed by different rules.
  if (halvane::net::IsSpecialScheme(oldScheme) != halvane::net::IsSpecialScheme(aNewScheme)) {
    return false;
  }
  if (std::string_view(oldScheme.Data(), oldScheme.Length()) == "file") {
    bqCString host;
    // A file URL may have an empty host, which the other special schemes cannot take over.
    if (BQ_FAILED(aURI->GetHost(host)) || host.IsEmpty()) return false;
  }
  // File URLs have no place for credentials or a port, so a URI with either cannot become one. A
  // failing getter counts as a refusal.
  if (std::string_view(aNewScheme.Data(), aNewScheme.Length()) == "file") {
    bool userPass = false;
    int32_t port = -1;
    if (BQ_FAILED(aURI->GetHasUserPass(&userPass)) || userPass || BQ_FAILED(aURI->GetPort(&port)) ||
        port != -1) {
      return false;
    }
  }
  return true;
}

// Three cases: without a base the spec is returned unchanged and unchecked, an empty spec gives
// the base itself, and anything else is resolved against the base. Resolution works in UTF-8,
// hence the conversion there and back.
bqresult BQ_MakeAbsoluteURI(bqAString& aResult, const bqAString& aSpec, bqIURI* aBase) {
  if (!aBase) {
    aResult.AssignString(aSpec);
    return BQ_OK;
  }
  bqCString resolved;
  if (aSpec.IsEmpty()) {
    BQ_TRY(aBase->GetSpec(resolved));
  } else {
    bqCString spec;
    if (!AppendUtf16AsUtf8(spec, aSpec.Data(), aSpec.Length(), 0)) return BQ_ERROR_OUT_OF_MEMORY;
    BQ_TRY(aBase->Resolve(spec, resolved));
  }
  return AppendUtf8AsUtf16(aResult, resolved.Data(), resolved.Length(), 0) ? BQ_OK
                                                                           : BQ_ERROR_OUT_OF_MEMORY;
}

bool BQ_HostIsSameOrSubdomainOf(const bqACString& aHost, const bqACString& aDomain) {
  const std::string_view host(aHost.Data(), aHost.Length());
  const std::string_view domain(aDomain.Data(), aDomain.Length());
  if (host == domain) return true;
  // The character before the suffix must be a dot. Host "a.example.org" has 13 characters and the
  // domain "example.org" 11, so index 1 is checked and holds the dot; "badexample.org" has a "d"
  // at index 2 and fails. The strict size test keeps that index from going below zero. The
  // comparison is by bytes, so both names must already be in the same letter case.
  return !domain.empty() && domain.size() < host.size() &&
         host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

bqresult BQ_HostIsSameOrSubdomain(const bqACString& aHost, const bqACString& aDomain,
                                  bool* aResult) {
  if (!aResult) return BQ_ERROR_FAILURE;
  *aResult = BQ_HostIsSameOrSubdomainOf(aHost, aDomain);
  return BQ_OK;
}

// ---- Ports

int32_t BQ_GetDefaultPort(const char* aScheme, bqIIOService* aIOService) {
  if (!aScheme) return -1;
  const std::string_view scheme = aScheme;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  bqCOMPtr<bqIIOService> io;
  int32_t port = -1;
  if (BQ_FAILED(FetchIOService(aIOService, io)) || BQ_FAILED(io->GetDefaultPort(aScheme, &port))) {
    return -1;
  }
  return port;
}

// The port a connection would use: the explicit one if present, else the default of the scheme. -1
// means that neither could be found.
int32_t BQ_GetRealPort(bqIURI* aURI) {
  int32_t port = -1;
  if (!aURI || BQ_FAILED(aURI->GetPort(&port))) return -1;
  if (port != -1) return port;
  bqCString scheme;
  if (BQ_FAILED(aURI->GetScheme(scheme))) return -1;
  return BQ_GetDefaultPort(scheme.get());
}

bqresult BQ_CheckPortSafety(int32_t aPort, const char* aScheme, bqIIOService* aIOService) {
  bqCOMPtr<bqIIOService> io;
  BQ_TRY(FetchIOService(aIOService, io));
  bool allowed = false;
  BQ_TRY(io->AllowPort(aPort, aScheme, &allowed));
  // Separates a port that is forbidden from a question that could not be asked; the latter
  // returned its own error above.
  return allowed ? BQ_OK : BQ_ERROR_PORT_ACCESS_NOT_ALLOWED;
}

bqresult BQ_CheckPortSafety(bqIURI* aURI) {
  if (!aURI) return BQ_ERROR_INVALID_ARG;
  int32_t port = -1;
  BQ_TRY(aURI->GetPort(&port));
  // Without an explicit port the scheme's default applies, and that passes without asking the
  // service.
  if (port == -1) return BQ_OK;
  bqCString scheme;
  BQ_TRY(aURI->GetScheme(scheme));
  return BQ_CheckPortSafety(port, scheme.get());
}

// ---- Channels and state

bqresult BQ_GetFinalChannelURI(bqIChannel* aChannel, bqIURI** aResult) {
  if (!aChannel || !aResult) return BQ_ERROR_INVALID_ARG;
  bqCOMPtr<bqILoadInfo> loadInfo;
  if (BQ_SUCCEEDED(aChannel->GetLoadInfo(getter_AddRefs(loadInfo))) && loadInfo) {
    bqCOMPtr<bqIURI> result;
    if (BQ_SUCCEEDED(loadInfo->GetResultPrincipalURI(getter_AddRefs(result))) && result) {
      *aResult = result.forget();
      return BQ_OK;
    }
  }
  return aChannel->GetOriginalURI(aResult);
}

bqresult BQ_SetRequestBlockingReason(bqILoadInfo* aLoadInfo, uint32_t aReason) {
  if (!aLoadInfo) return BQ_ERROR_INVALID_ARG;
  aLoadInfo->SetRequestBlockingReason(aReason);
  return BQ_OK;
}

bqresult BQ_SetRequestBlockingReasonIfNull(bqILoadInfo* aLoadInfo, uint32_t aReason) {
  if (!aLoadInfo) return BQ_ERROR_INVALID_ARG;
  // Zero means that no reason is recorded yet. The first reason is kept: with 5 stored, a later 7
  // changes nothing.
  if (aLoadInfo->RequestBlockingReason() == 0) aLoadInfo->SetRequestBlockingReason(aReason);
  return BQ_OK;
}

// True only when the redirect is flagged as internal and both channels have equal URIs, so an
// internal redirect to another address is told apart.
bool BQ_IsInternalSameURIRedirect(bqIChannel* aOldChannel, bqIChannel* aNewChannel,
                                  uint32_t aFlags) {
  if (!(aFlags & bqIChannelEventSink::REDIRECT_INTERNAL) || !aOldChannel || !aNewChannel) {
    return false;
  }
  bqCOMPtr<bqIURI> oldURI, newURI;
  (void)aOldChannel->GetURI(getter_AddRefs(oldURI));  // a missing URI answers false below
  (void)aNewChannel->GetURI(getter_AddRefs(newURI));
  bool equal = false;
  return oldURI && newURI && BQ_SUCCEEDED(oldURI->Equals(newURI, &equal)) && equal;
}

bool BQ_IsHSTSUpgradeRedirect(bqIChannel* aOldChannel, bqIChannel* aNewChannel, uint32_t aFlags) {
  if (!(aFlags & bqIChannelEventSink::REDIRECT_STS_UPGRADE) || !aOldChannel || !aNewChannel) {
    return false;
  }
  bqCOMPtr<bqIURI> oldURI, newURI;
  (void)aOldChannel->GetURI(getter_AddRefs(oldURI));  // a missing URI answers false below
  (void)aNewChannel->GetURI(getter_AddRefs(newURI));
  bool isHttp = false;
  // Only an http URI can have been upgraded; with another scheme the comparison below would not
  // show an upgrade.
  if (!oldURI || !newURI || BQ_FAILED(oldURI->SchemeIs("http", &isHttp)) || !isHttp) return false;
  bqCOMPtr<bqIURI> upgraded;
  bool equal = false;
  // Redoes the upgrade of the old URI and compares it with the new one, so a flagged redirect that
  // also changes host or path gives false.
  return BQ_SUCCEEDED(BQ_GetSecureUpgradedURI(oldURI, getter_AddRefs(upgraded))) &&
         BQ_SUCCEEDED(upgraded->Equals(newURI, &equal)) && equal;
}

// Looks for the load context in the channel's own callbacks first and in those of its load group
// second. The result must not be null as a pointer; it is cleared at once and stays null when
// neither source answers.
void BQ_QueryLoadContext(bqIChannel* aChannel, bqILoadContext** aResult) {
  *aResult = nullptr;
  if (!aChannel) return;
  auto fromCallbacks = [aResult](bqIInterfaceRequestor* aCallbacks) {
    // With null callbacks the query is skipped and the result is still null, so the lambda reports
    // no match.
    if (aCallbacks && BQ_FAILED(aCallbacks->GetInterface(BQ_GET_IID(bqILoadContext),
                                                         reinterpret_cast<void**>(aResult)))) {
      *aResult = nullptr;
    }
    return *aResult != nullptr;
  };
  bqCOMPtr<bqIInterfaceRequestor> callbacks;
  if (BQ_SUCCEEDED(aChannel->GetNotificationCallbacks(getter_AddRefs(callbacks))) &&
      fromCallbacks(callbacks)) {
    return;
  }
  bqCOMPtr<bqILoadGroup> group;
  if (BQ_FAILED(aChannel->GetLoadGroup(getter_AddRefs(group))) || !group) return;
  bqCOMPtr<bqIInterfaceRequestor> groupCallbacks;
  if (BQ_SUCCEEDED(group->GetNotificationCallbacks(getter_AddRefs(groupCallbacks)))) {
    (void)fromCallbacks(groupCallbacks);
  }
}

bool BQ_IsOffline() {
  bqCOMPtr<bqIIOService> io = GetIOService();
  if (!io) return true;
  // Starts from the pessimistic values, so only explicit answers from the service can make the
  // result online.
  bool offline = true;
  bool connectivity = false;
  // A service that cannot answer counts as offline.
  if (BQ_FAILED(io->GetOffline(&offline)) || BQ_FAILED(io->GetConnectivity(&connectivity))) {
    return true;
  }
  return offline || !connectivity;
}

bqresult BQ_LinkRedirectChannels(uint64_t aRedirectId, uint64_t aChildId,
                                 bqIStreamListener* aParent, bqIChannel** aResult) {
  return GetNetworkHooks().linkRedirectChannels(aRedirectId, aChildId, aParent, aResult);
}

// ---- Header values and numbers

bool IsReasonableHTTPHeaderValue(const bqACString& aValue) {
  for (uint32_t i = 0; i < aValue.Length(); ++i) {
    const char c = aValue.Data()[i];
    if (c == '\0' || c == '\r' || c == '\n') return false;
  }
  return true;
}

bool IsValidHTTPToken(const bqACString& aText) {
  if (aText.IsEmpty()) return false;
  for (uint32_t i = 0; i < aText.Length(); ++i) {
    // Unsigned, so bytes from 0x80 up compare as large numbers and fall outside the ranges below.
    // An empty text is no token, and "a b" fails at the space.
    const unsigned char c = uint8_t(aText.Data()[i]);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && !strchr("!#$%&'*+-.^_`|~", c)) return false;
  }
  return true;
}

// Trims both ends and keeps inner blanks: " a b " followed by a line end gives "a b". If the
// source is all blanks, the first loop stops at the end and the result is empty.
void TrimHTTPWhitespace(const bqACString& aSource, bqACString& aDest) {
  auto space = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
  const char* begin = aSource.Data();
  const char* end = begin + aSource.Length();
  while (begin < end && space(*begin)) ++begin;
  while (end > begin && space(end[-1])) --end;
  aDest.AssignChars(begin, uint32_t(end - begin));
}

// Limits the value to plus or minus 2^53 - 1, or 9007199254740991, where a double still tells
// every integer from its neighbours; 2^53 + 1 would already round to 2^53.
bool FitsSafeInteger(int64_t aValue) {
  constexpr int64_t kMax = (int64_t(1) << 53) - 1;
  return aValue >= -kMax && aValue <= kMax;
}

// The same upper bound as above, written as less than 2^53; there is no lower one to test.
bool FitsSafeUnsignedInteger(uint64_t aValue) { return aValue < (uint64_t(1) << 53); }

// ---- The secure-upgrade decision

namespace halvane::net {

// A strict-transport host is logged even if the caller does not allow its use, but the answer is
// yes only when both hold.
bool HandleSTSResult(bool aAllowSTS, bool aIsSTSHost) {
  if (aIsSTSHost) {
    HLV_LOG(sHttpLog, halvane::LogLevel::Debug, "bqHttpChannel::Connect() STS permissions found\n");
  }
  return aAllowSTS && aIsSTSHost;
}

// Asks the policies in order and stops at the first that wants the upgrade, so at most one of them
// reports or records it. Needs a non-null load info, which BQ_ShouldSecureUpgrade has checked by
// then.
bool ShouldUpgradeByPolicy(bqIURI* aURI, bqILoadInfo* aLoadInfo) {
  // Prepares the two texts for the reports: the spec, or a placeholder if it cannot be read, and
  // the scheme with an "s" added, so "http" becomes "https". The casts through uint8_t widen a
  // byte such as 0xC3 to 0x00C3 without extending its sign.
  auto reportTexts = [&](bqString& aSpec, bqString& aScheme) {
    bqCString spec;
    if (BQ_FAILED(aURI->GetSpec(spec))) spec.AssignLiteral("[bqIURI::GetSpec failed]");
    bqCString scheme;
    if (BQ_FAILED(aURI->GetScheme(scheme))) scheme.Truncate();
    scheme.AppendChars("s");
    for (uint32_t i = 0; i < spec.Length(); ++i)
      aSpec.AppendChar(char16_t(uint8_t(spec.Data()[i])));
    for (uint32_t i = 0; i < scheme.Length(); ++i) {
      aScheme.AppendChar(char16_t(uint8_t(scheme.Data()[i])));
    }
  };
  if (aLoadInfo->UpgradeInsecureRequests()) {
    bqString spec;
    bqString scheme;
    reportTexts(spec, scheme);
    GetNetworkHooks().logCSPMessage("upgradeInsecureRequest", spec, scheme,
                                    aLoadInfo->InnerWindowID(),
                                    aLoadInfo->PrivateBrowsingId() != 0);
    aLoadInfo->SetHttpsUpgradeTelemetry(bqILoadInfo::CSP_UIR);
    return true;
  }
  if (aLoadInfo->BrowserUpgradeInsecureRequests()) {
    bqString spec;
    bqString scheme;
    reportTexts(spec, scheme);
    GetNetworkHooks().reportMixedContentUpgrade(spec, scheme, aLoadInfo->InnerWindowID());
    // This policy leaves its mark in a flag of its own and does not set the telemetry value as the
    // others do.
    aLoadInfo->SetBrowserDidUpgradeInsecureRequests(true);
    return true;
  }
  if (GetNetworkHooks().httpsOnlyWantsUpgrade(aURI, aLoadInfo)) {
    aLoadInfo->SetHttpsUpgradeTelemetry(bqILoadInfo::HTTPS_ONLY_UPGRADE);
    return true;
  }
  if (GetNetworkHooks().httpsFirstWantsUpgrade(aURI, aLoadInfo)) {
    // Telemetry keeps apart the addresses that were entered without a scheme.
    aLoadInfo->SetHttpsUpgradeTelemetry(aLoadInfo->SchemelessInput() ==
                                                bqILoadInfo::SchemelessInputTypeSchemeless
                                            ? bqILoadInfo::HTTPS_FIRST_SCHEMELESS_UPGRADE
                                            : bqILoadInfo::HTTPS_FIRST_UPGRADE);
    return true;
  }
  return false;
}

}  // namespace halvane::net

// Returns an error when the question cannot be decided, otherwise the answer in aShouldUpgrade.
// The early exits go from the cheapest test to the costliest, and a strict-transport match comes
// before the policies, so those neither report nor record anything for it. If aAllowSTS is false,
// such a host still goes on to the policies.
bqresult BQ_ShouldSecureUpgrade(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqNetPrincipal*,
                                bool aAllowSTS, uint32_t aPrivateBrowsingId, bool* aShouldUpgrade,
                                SecureUpgradeCallback&& aCallback, bool* aWillCallback) {
  if (!halvane::IsParentProcessType()) return BQ_ERROR_NOT_AVAILABLE;
  if (!aURI || !aShouldUpgrade || !aWillCallback) return BQ_ERROR_INVALID_ARG;
  *aWillCallback = false;
  *aShouldUpgrade = false;
  // Nothing to upgrade. The load info is optional up to this point, hence the test; after the next
  // check it is known to be present.
  if (SchemeIs(aURI, "https")) {
    if (aLoadInfo) aLoadInfo->SetHttpsUpgradeTelemetry(bqILoadInfo::ALREADY_HTTPS);
    return BQ_OK;
  }
  // Loopback addresses that count as trustworthy stay as they are, and without a load info there
  // is no policy to ask. Neither case is recorded.
  if (GetNetworkHooks().isLoopbackTrustworthy(aURI) || !aLoadInfo) return BQ_OK;
  if (aLoadInfo->SkipHTTPSUpgrade()) {
    aLoadInfo->SetHttpsUpgradeTelemetry(bqILoadInfo::SKIP_HTTPS_UPGRADE);
    return BQ_OK;
  }
  if (!GetNetworkHooks().hasSiteSecurityService()) return BQ_ERROR_OUT_OF_MEMORY;
  // The lookup moves to the socket thread only while the site-security storage is not read and
  // a socket transport service runs; neither exists in this process yet, so it is answered here
  // and the completion callback is not used.
  (void)aCallback;
  bool isSTSHost = false;
  // A failed lookup is passed on as an error and does not fall through to the policies;
  // aShouldUpgrade is still false then.
  BQ_TRY(GetNetworkHooks().isSTSHost(aURI, aPrivateBrowsingId, &isSTSHost));
  *aShouldUpgrade = halvane::net::HandleSTSResult(aAllowSTS, isSTSHost);
  if (*aShouldUpgrade) {
    aLoadInfo->SetHttpsUpgradeTelemetry(bqILoadInfo::HSTS);
    return BQ_OK;
  }
  *aShouldUpgrade = halvane::net::ShouldUpgradeByPolicy(aURI, aLoadInfo);
  return BQ_OK;
}
