/*
 * Supplies the default implementation of every network hook, together with the LoadInfo class that
 * the default load-info maker creates. Callers reach the hooks through NetworkSeam(). Load info,
 * static protocol handlers, socket transport and DNS creation have working defaults here. The
 * others stand in for an absent service: they answer no, return an error or do nothing, and some
 * also note the missing neighbour.
 */
#include "vazazar/base/NetworkNeighbours.h"

#include "kelcom/components/StaticComponents.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "vazazar/base/bqSocketTransportService.h"
#include "vazazar/dns/DNSService.h"

namespace halvane::net {

// A load without a triggering principal is treated as triggered by its loading principal. Both are
// held in members of their own, which is why the pointers inside mArgs can be cleared.
LoadInfo::LoadInfo(const LoadInfoArgs& aArgs)
    : mArgs(aArgs),
      mLoadingPrincipal(aArgs.mLoadingPrincipal),
      mTriggeringPrincipal(aArgs.mTriggeringPrincipal ? aArgs.mTriggeringPrincipal
                                                      : aArgs.mLoadingPrincipal) {
  // The borrowed pointers of the arguments are not kept.
  mArgs.mLoadingPrincipal = nullptr;
  mArgs.mTriggeringPrincipal = nullptr;
}

BQ_IMPL_ISUPPORTS(LoadInfo, bqILoadInfo)

bqresult LoadInfo::GetResultPrincipalURI(bqIURI** aURI) {
  // The local pointer takes a reference and forget() passes it to the caller, who must release it;
  // a URI that was never set comes out as null with BQ_OK. The two getters below work the same
  // way.
  bqCOMPtr<bqIURI> uri = mResultPrincipalURI;
  *aURI = uri.forget();
  return BQ_OK;
}

bqresult LoadInfo::SetResultPrincipalURI(bqIURI* aURI) {
  mResultPrincipalURI = aURI;
  return BQ_OK;
}

bqresult LoadInfo::GetPerformanceStorage(bqISupports** aStorage) {
  bqCOMPtr<bqISupports> storage = mPerformanceStorage;
  *aStorage = storage.forget();
  return BQ_OK;
}

bqresult LoadInfo::SetPerformanceStorage(bqISupports* aStorage) {
  mPerformanceStorage = aStorage;
  return BQ_OK;
}

bqresult LoadInfo::GetCookieJarSettings(bqISupports** aSettings) {
  bqCOMPtr<bqISupports> settings = mCookieJarSettings;
  *aSettings = settings.forget();
  return BQ_OK;
}

bqresult LoadInfo::SetCookieJarSettings(bqISupports* aSettings) {
  mCookieJarSettings = aSettings;
  return BQ_OK;
}

bqresult LoadInfo::CloneForNewLoad(bqILoadInfo** aResult) {
  // mArgs has had its principal pointers cleared, so they are filled in again from the members;
  // without this the copy would have no principals.
  LoadInfoArgs args = mArgs;
  args.mLoadingPrincipal = mLoadingPrincipal;
  args.mTriggeringPrincipal = mTriggeringPrincipal;
  RefPtr<LoadInfo> copy = new LoadInfo(args);
  // Storage and cookie settings are shared with the copy, not duplicated. The result principal URI
  // is not carried over, so the new load starts without one.
  copy->mPerformanceStorage = mPerformanceStorage;
  copy->mCookieJarSettings = mCookieJarSettings;
  *aResult = copy.forget();
  return BQ_OK;
}

namespace {

bqresult OwnLoadInfo(const LoadInfoArgs& aArgs, bqILoadInfo** aResult) {
  RefPtr<LoadInfo> info = new LoadInfo(aArgs);
  *aResult = info.forget();
  return BQ_OK;
}

bool StaticTableLookup(const bqACString& aScheme, StaticHandlerInfo* aInfo) {
  const components::StaticProtocolHandler* row =
      components::StaticComponents::LookupProtocolHandler(aScheme);
  // A row whose module is not active counts as no row, and aInfo is then left untouched.
  if (!row || !row->Module().Active()) {
    return false;
  }
  aInfo->mProtocolFlags = row->mProtocolFlags;
  aInfo->mDefaultPort = row->mDefaultPort;
  aInfo->mHasDynamicFlags = row->mHasDynamicFlags != 0;
  // The scheme is kept in the result because StaticTableHandler later builds the contract ID from
  // it.
  aInfo->mScheme.AssignString(aScheme);
  return true;
}

bqresult StaticTableHandler(const StaticHandlerInfo& aInfo, bqIProtocolHandler** aResult) {
  // The scheme is appended to the prefix, so "http" gives "@halvane/network/protocol;1?name=http".
  // The result is whatever the service lookup returns for that ID.
  bqCString contract("@halvane/network/protocol;1?name=");
  contract.AppendString(aInfo.mScheme);
  return CallGetService(contract.get(), aResult);
}

// Shared by the captive-portal, network-link and site-security hooks, all of which ask whether a
// service exists.
bool NoService() { return false; }
void NoCaptivePortal() {}

// The out parameter is not written, so a caller may read it only after a success. NoSiteSecurity
// and NoRedirectRegistrar below behave the same way.
bqresult NoLinkService(bool*) { return BQ_ERROR_NOT_AVAILABLE; }

// The error comes back at once and the listener is never called, so a caller must not wait for
// OnLaunchComplete after a failure.
bqresult NoSocketProcessLauncher(SocketProcessListener*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the socket-process launcher");
  return BQ_ERROR_NOT_IMPLEMENTED;
}
void NoSocketProcessShutdown() {}
bool NoSocketProcessActor() { return false; }
uint64_t NoSocketProcessPid() { return 0; }
void NoSocketProcessBool(bool) {}
void NoSocketProcessObserver(const char*, const char16_t*) {}
void NoSocketProcessPreference(const char*) {}
void NoSocketProcessPing() {}

void NoDNSBackup() { HLV_NOTE_MISSING_NEIGHBOUR("the DNS service wrapper"); }
// The reference is dropped at once: the service keeps itself until the final shutdown phase.
void CreateDNSService() { (void)DNSService::GetSingleton(); }
// Without the content-process code there are no content processes to tell.
void NoContentProcesses(const char*) {}

bqresult NoRedirectRegistrar(uint64_t, uint64_t, bqIStreamListener*, bqIChannel**) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult NoSiteSecurity(bqIURI*, uint32_t, bool*) { return BQ_ERROR_NOT_AVAILABLE; }
bool NotLoopback(bqIURI*) { return false; }
// Serves both the HTTPS-only and the HTTPS-first hook; with neither rule present, no upgrade is
// asked for on their account.
bool NoUpgradeRule(bqIURI*, bqILoadInfo*) { return false; }
void NoCSPLogger(const char*, const bqAString&, const bqAString&, uint64_t, bool) {
  HLV_NOTE_MISSING_NEIGHBOUR("the content security policy logger");
}
void NoConsoleReport(const bqAString&, const bqAString&, uint64_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("the console reporter of mixed content");
}

// Without a telemetry service nothing may record; a sample that still arrives has no home.
bool NoTelemetry() { return false; }
// Timing samples are dropped silently, whereas a counter that arrives is noted as having no
// service.
void NoTelemetrySample(const char*, uint32_t) {}
void NoTelemetryCounter(const char*, uint32_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("the telemetry service (counter metrics)");
}

// constinit fills the table at compile time, so it is usable before any dynamic initialiser runs.
// Entries must follow the order of the fields in NetworkHooks, and a hook left out here would be a
// null function pointer that callers would then call.
constinit halvane::Seam<NetworkHooks> sNetworkSeam({
    .newLoadInfo = OwnLoadInfo,
    .lookupStaticHandler = StaticTableLookup,
    .getStaticHandler = StaticTableHandler,
    .hasCaptivePortalService = NoService,
    .startCaptivePortal = NoCaptivePortal,
    .stopCaptivePortal = NoCaptivePortal,
    .recheckCaptivePortal = NoCaptivePortal,
    .hasNetworkLinkService = NoService,
    .networkLinkIsUp = NoLinkService,
    .initSocketTransport = StartSocketTransportService,
    .setSocketTransportOffline = SetSocketTransportServiceOffline,
    .shutdownSocketTransport = ShutdownSocketTransportService,
    .launchSocketProcess = NoSocketProcessLauncher,
    .shutdownSocketProcess = NoSocketProcessShutdown,
    .socketProcessConnected = NoSocketProcessActor,
    .socketProcessPid = NoSocketProcessPid,
    .sendSocketProcessOffline = NoSocketProcessBool,
    .sendSocketProcessConnectivity = NoSocketProcessBool,
    .sendSocketProcessObserver = NoSocketProcessObserver,
    .sendSocketProcessPreference = NoSocketProcessPreference,
    .sendSocketProcessTelemetryPing = NoSocketProcessPing,
    .switchDNSToBackup = NoDNSBackup,
    .createDNSService = CreateDNSService,
    .notifyContentProcessesOfLink = NoContentProcesses,
    .linkRedirectChannels = NoRedirectRegistrar,
    .hasSiteSecurityService = NoService,
    .isSTSHost = NoSiteSecurity,
    .isLoopbackTrustworthy = NotLoopback,
    .httpsOnlyWantsUpgrade = NoUpgradeRule,
    .httpsFirstWantsUpgrade = NoUpgradeRule,
    .logCSPMessage = NoCSPLogger,
    .reportMixedContentUpgrade = NoConsoleReport,
    .telemetryCanRecord = NoTelemetry,
    .accumulateTimingMs = NoTelemetrySample,
    .addToCounter = NoTelemetryCounter,
});

}  // namespace

halvane::Seam<NetworkHooks>& NetworkSeam() { return sNetworkSeam; }

}  // namespace halvane::net
