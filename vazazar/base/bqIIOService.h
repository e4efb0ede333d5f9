// The I/O service's interfaces: handlers and channels by scheme, the offline, connectivity and
// link state, the port check and the runtime protocol-handler table (bqIIOService); questions
// about protocol flags (bqINetUtil); and what only the network code itself calls
// (bqIIOServicePrivate). The state changes belong to the main thread; the lookups and the port
// check may be called from any thread.
#ifndef VAZAZAR_BASE_BQIIOSERVICE_H_
#define VAZAZAR_BASE_BQIIOSERVICE_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/base/bqIURI.h"

class bqIIOService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x4286de5a, 0xb2ea, 0x446f, {0x8f, 0x70, 0xe2, 0xa4, 0x61, 0xf4, 0x26, 0x94}})
  using Principal = bqILoadInfo::Principal;

  virtual bqresult GetProtocolHandler(const char* aScheme, bqIProtocolHandler** aResult) = 0;
  virtual bqresult GetProtocolFlags(const char* aScheme, uint32_t* aFlags) = 0;
  virtual bqresult GetDynamicProtocolFlags(bqIURI* aURI, uint32_t* aFlags) = 0;
  virtual bqresult GetDefaultPort(const char* aScheme, int32_t* aPort) = 0;
  virtual bqresult NewURI(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                          bqIURI** aResult) = 0;
  // The "file" handler's URL for aFile.
  virtual bqresult NewFileURI(bqIFile* aFile, bqIURI** aResult) = 0;
  virtual bqresult CreateExposableURI(bqIURI* aURI, bqIURI** aResult) = 0;
  virtual bqresult NewChannelFromURI(bqIURI* aURI, Principal* aLoadingPrincipal,
                                     Principal* aTriggeringPrincipal, uint32_t aSecurityFlags,
                                     uint32_t aContentPolicyType, bqIChannel** aResult) = 0;
  // As NewChannelFromURI with the load's sandbox flags (the client and its controller come with
  // the DOM's client records).
  virtual bqresult NewChannelFromURIWithClient(bqIURI* aURI, Principal* aLoadingPrincipal,
                                               Principal* aTriggeringPrincipal,
                                               uint32_t aSecurityFlags, uint32_t aContentPolicyType,
                                               uint32_t aSandboxFlags, bqIChannel** aResult) = 0;
  virtual bqresult NewChannelFromURIWithLoadInfo(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                                 bqIChannel** aResult) = 0;
  virtual bqresult NewChannel(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                              Principal* aLoadingPrincipal, Principal* aTriggeringPrincipal,
                              uint32_t aSecurityFlags, uint32_t aContentPolicyType,
                              bqIChannel** aResult) = 0;
  virtual bqresult NewSuspendableChannelWrapper(bqIChannel* aChannel,
                                                bqISuspendableChannelWrapper** aResult) = 0;
  virtual bqresult GetOffline(bool* aOffline) = 0;
  virtual bqresult SetOffline(bool aOffline) = 0;
  virtual bqresult GetConnectivity(bool* aConnectivity) = 0;
  virtual bqresult SetConnectivityForTesting(bool aConnectivity) = 0;
  virtual bqresult AllowPort(int32_t aPort, const char* aScheme, bool* aAllowed) = 0;
  virtual bqresult ExtractScheme(const bqACString& aURL, bqACString& aScheme) = 0;
  // Whether the innermost URI's host is an address literal that is private (local), shared
  // (100.64.0.0/10) or unspecified (all zeros, also IPv4-mapped).
  virtual bqresult HostnameIsLocalIPAddress(bqIURI* aURI, bool* aResult) = 0;
  virtual bqresult HostnameIsSharedIPAddress(bqIURI* aURI, bool* aResult) = 0;
  virtual bqresult HostnameIsIPAddressAny(bqIURI* aURI, bool* aResult) = 0;
  // A DNS name of allowed characters, an IPv6 literal, or a text that normalises as IPv4.
  virtual bqresult IsValidHostname(const bqACString& aHost, bool* aValid) = 0;
  virtual bqresult GetManageOfflineStatus(bool* aManage) = 0;
  virtual bqresult SetManageOfflineStatus(bool aManage) = 0;
  virtual bqresult GetSocketProcessLaunched(bool* aLaunched) = 0;
  virtual bqresult GetSocketProcessId(uint64_t* aPid) = 0;
  virtual bqresult RegisterProtocolHandler(const bqACString& aScheme, bqIProtocolHandler* aHandler,
                                           uint32_t aProtocolFlags, int32_t aDefaultPort) = 0;
  virtual bqresult UnregisterProtocolHandler(const bqACString& aScheme) = 0;
  virtual bqresult AddEssentialDomainMapping(const bqACString& aDomain,
                                             const bqACString& aFallback) = 0;
  virtual bqresult ClearEssentialDomainMapping() = 0;

 protected:
  ~bqIIOService() = default;
};

class bqINetUtil : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xfe2625ec, 0xb884, 0x4df1, {0xb3, 0x9c, 0x9e, 0x83, 0x0e, 0x47, 0xaa, 0x94}})

  virtual bqresult ProtocolHasFlags(bqIURI* aURI, uint32_t aFlags, bool* aResult) = 0;
  virtual bqresult URIChainHasFlags(bqIURI* aURI, uint32_t aFlags, bool* aResult) = 0;
  // aType is one of the character classes 0 to 4 (all, xalphas, xpalphas, both, URL path).
  virtual bqresult EscapeString(const bqACString& aString, uint32_t aType, bqACString& aResult) = 0;
  // The URL escaper and unescaper with the given flags; aResult always receives the text.
  virtual bqresult EscapeURL(const bqACString& aString, uint32_t aFlags, bqACString& aResult) = 0;
  virtual bqresult UnescapeString(const bqACString& aString, uint32_t aFlags,
                                  bqACString& aResult) = 0;
  virtual bqresult SocketProcessTelemetryPing() = 0;
  virtual bqresult NotImplemented() = 0;

 protected:
  ~bqINetUtil() = default;
};

// What the "file" handler offers besides channels: URLs of local files.
class bqIFileProtocolHandler : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x1fb25bd5, 0x4354, 0x4dcd, {0x86, 0x63, 0x9a, 0x0f, 0x3c, 0x58, 0xb1, 0x21}})

  virtual bqresult NewFileURI(bqIFile* aFile, bqIURI** aResult) = 0;

 protected:
  ~bqIFileProtocolHandler() = default;
};

class bqIIOServicePrivate : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xb2a2a7a4, 0x9f41, 0x4ad8, {0x92, 0x5c, 0x1e, 0x16, 0x3a, 0x6c, 0x58, 0xd1}})

  // Content and socket processes take the browser process's connectivity through this.
  virtual bqresult SetConnectivity(bool aConnectivity) = 0;
  virtual bqresult RunWakeNotifications() = 0;

 protected:
  ~bqIIOServicePrivate() = default;
};

#define BQ_IOSERVICE_CONTRACTID "@halvane/network/io-service;1"
#define BQ_NETUTIL_CONTRACTID "@halvane/network/util;1"

#endif  // VAZAZAR_BASE_BQIIOSERVICE_H_
