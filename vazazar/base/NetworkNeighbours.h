// The neighbours the I/O service, channel creation and the secure-upgrade decision call: the
// load-info maker, the static protocol-handler table, the captive-portal, network-link and
// socket transport services, the socket-process launcher and its actor, the DNS service switch,
// the content processes' networking actors, the redirect channel registrar and the security
// policy answers. Installed by kelcom/build/NeighbourWiring.cpp as each neighbour lands.
#ifndef VAZAZAR_BASE_NETWORKNEIGHBOURS_H_
#define VAZAZAR_BASE_NETWORKNEIGHBOURS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqILoadInfo.h"

namespace halvane::net {

// One row of the static protocol-handler table.
struct StaticHandlerInfo {
  uint32_t mProtocolFlags = 0;
  int32_t mDefaultPort = -1;
  bool mHasDynamicFlags = false;
  // The lower-case scheme the row is for.
  bqCString mScheme;
};

// Told by the socket-process launcher how its launch went and when the process died.
class SocketProcessListener {
 public:
  virtual void OnLaunchComplete(bool aSucceeded) = 0;
  virtual void OnUnexpectedShutdown() = 0;

 protected:
  ~SocketProcessListener() = default;
};

struct NetworkHooks {
  // A new load info for aArgs (one reference); the network base's own by default.
  bqresult (*newLoadInfo)(const LoadInfoArgs& aArgs, bqILoadInfo** aResult);

  // The static table's row for a lower-case scheme; false when the table has none.
  bool (*lookupStaticHandler)(const bqACString& aScheme, StaticHandlerInfo* aInfo);
  // The handler service of a static row.
  bqresult (*getStaticHandler)(const StaticHandlerInfo& aInfo, bqIProtocolHandler** aResult);

  // The captive-portal service (browser process): whether there is one, its start, stop and
  // recheck.
  bool (*hasCaptivePortalService)();
  void (*startCaptivePortal)();
  void (*stopCaptivePortal)();
  void (*recheckCaptivePortal)();

  // "@halvane/network/network-link-service;1": whether it can be had, and whether the link is
  // up (BQ_ERROR_NOT_AVAILABLE without the service).
  bool (*hasNetworkLinkService)();
  bqresult (*networkLinkIsUp)(bool* aUp);

  // The socket transport service: start-up (BQ_ERROR_NOT_AVAILABLE without it), going offline
  // or online, and its shutdown (aFinal: the component model's).
  bqresult (*initSocketTransport)();
  void (*setSocketTransportOffline)(bool aOffline);
  void (*shutdownSocketTransport)(bool aFinal);

  // The socket-process launcher: launch (the outcome comes later through aListener), shutdown,
  // whether its actor is connected, the process id, and the messages to the process.
  bqresult (*launchSocketProcess)(SocketProcessListener* aListener);
  void (*shutdownSocketProcess)();
  bool (*socketProcessConnected)();
  uint64_t (*socketProcessPid)();
  void (*sendSocketProcessOffline)(bool aOffline);
  void (*sendSocketProcessConnectivity)(bool aConnectivity);
  void (*sendSocketProcessObserver)(const char* aTopic, const char16_t* aData);
  void (*sendSocketProcessPreference)(const char* aPrefName);
  void (*sendSocketProcessTelemetryPing)();

  // The DNS service wrapper switches to its backup service (after socket-process crashes).
  void (*switchDNSToBackup)();
  // Makes the process's DNS service exist (start-up creates it early; main thread).
  void (*createDNSService)();
  // "PWirrel::Msg_NetworkChangeNotification" to every live content process.
  void (*notifyContentProcessesOfLink)(const char* aData);

  // The redirect channel registrar's linkChannels.
  // The parent end is a listener (a parent channel), not necessarily a channel.
  bqresult (*linkRedirectChannels)(uint64_t aRedirectId, uint64_t aChildId,
                                   bqIStreamListener* aParent, bqIChannel** aResult);

  // The secure-upgrade policy answers. Whether a site-security service exists; whether aURI's
  // host is a strict-transport-security host; whether the URI is a potentially trustworthy
  // loopback URL; the HTTPS-only and HTTPS-first rules; the CSP and console messages.
  bool (*hasSiteSecurityService)();
  bqresult (*isSTSHost)(bqIURI* aURI, uint32_t aPrivateBrowsingId, bool* aResult);
  bool (*isLoopbackTrustworthy)(bqIURI* aURI);
  bool (*httpsOnlyWantsUpgrade)(bqIURI* aURI, bqILoadInfo* aLoadInfo);
  bool (*httpsFirstWantsUpgrade)(bqIURI* aURI, bqILoadInfo* aLoadInfo);
  void (*logCSPMessage)(const char* aMessageName, const bqAString& aSpec, const bqAString& aScheme,
                        uint64_t aInnerWindowID, bool aPrivate);
  void (*reportMixedContentUpgrade)(const bqAString& aSpec, const bqAString& aScheme,
                                    uint64_t aInnerWindowID);

  // Telemetry: whether it may record pre-release data now (false without a telemetry
  // service, so nothing is measured), and one timing sample of the named metric.
  bool (*telemetryCanRecord)();
  void (*accumulateTimingMs)(const char* aMetric, uint32_t aMs);
  // Adds aAmount to the named counter metric.
  void (*addToCounter)(const char* aMetric, uint32_t aAmount);
};

halvane::Seam<NetworkHooks>& NetworkSeam();
inline const NetworkHooks& GetNetworkHooks() { return NetworkSeam().Get(); }

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_NETWORKNEIGHBOURS_H_
