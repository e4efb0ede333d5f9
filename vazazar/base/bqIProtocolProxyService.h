// The protocol proxy service's interfaces: the service itself (which proxy chain a channel uses),
// the callback that receives the answer, the filters that may rewrite it, the configuration-change
// callback, and the two platform components it consults (the system proxy settings and the DHCP
// client). All of them are used on the main thread, except the system settings when they say they
// may be used elsewhere and the DHCP client, which may block and is asked from a background task.
#ifndef VAZAZAR_BASE_BQIPROTOCOLPROXYSERVICE_H_
#define VAZAZAR_BASE_BQIPROTOCOLPROXYSERVICE_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/base/bqProxyInfo.h"
#include "vazazar/dns/bqIDNSService.h"

class bqIProtocolProxyCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x8ac1b1c7, 0x12a1, 0x4a0f, {0x9e, 0x55, 0x10, 0x36, 0x2d, 0x71, 0xc4, 0x02}})
  // Called once per resolution, on the main thread; aProxyInfo null means a direct connection.
  virtual bqresult OnProxyAvailable(bqICancelable* aRequest, bqIChannel* aChannel,
                                    bqIProxyInfo* aProxyInfo, bqresult aStatus) = 0;

 protected:
  ~bqIProtocolProxyCallback() = default;
};

class bqIProxyProtocolFilterResult : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2a4b6c1e, 0x6a13, 0x44c1, {0x86, 0x0b, 0x4f, 0x11, 0x0e, 0x9a, 0x7d, 0x31}})
  virtual bqresult OnProxyFilterResult(bqIProxyInfo* aProxy) = 0;

 protected:
  ~bqIProxyProtocolFilterResult() = default;
};

class bqIProtocolProxyFilter : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xf424abd3, 0x32b4, 0x456c, {0x9f, 0x45, 0xb7, 0xe3, 0x37, 0x6c, 0xb0, 0xd1}})
  // Answers once through aCallback, during the call or later on the main thread.
  virtual bqresult ApplyFilter(bqIURI* aURI, bqIProxyInfo* aProxy,
                               bqIProxyProtocolFilterResult* aCallback) = 0;

 protected:
  ~bqIProtocolProxyFilter() = default;
};

class bqIProtocolProxyChannelFilter : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x9a9ab19e, 0x5a0b, 0x4d0f, {0x8b, 0x8e, 0x0c, 0x6e, 0x3b, 0x87, 0x4b, 0x22}})
  virtual bqresult ApplyFilter(bqIChannel* aChannel, bqIProxyInfo* aProxy,
                               bqIProxyProtocolFilterResult* aCallback) = 0;

 protected:
  ~bqIProtocolProxyChannelFilter() = default;
};

class bqIProxyConfigChangedCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x53fa0a3e, 0x0b6c, 0x4a8b, {0xa6, 0x18, 0x7d, 0x61, 0x52, 0x0c, 0x9e, 0x44}})
  virtual bqresult OnProxyConfigChanged() = 0;

 protected:
  ~bqIProxyConfigChangedCallback() = default;
};

// The operating system's proxy settings ("@halvane/system-proxy-settings;1").
class bqISystemProxySettings : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x971591cd, 0x277e, 0x409a, {0xbb, 0xf6, 0x71, 0x99, 0x08, 0x3f, 0xd3, 0x1a}})
  virtual bqresult GetMainThreadOnly(bool* aMainThreadOnly) = 0;
  // Empty when the system names no PAC URL.
  virtual bqresult GetPACURI(bqACString& aURI) = 0;
  // A PAC-format answer for the URL from the system's manual settings and bypass list.
  virtual bqresult GetProxyForURI(const bqACString& aSpec, const bqACString& aScheme,
                                  const bqACString& aHost, int32_t aPort, bqACString& aResult) = 0;
  virtual bqresult GetSystemWPADSetting(bool* aWPAD) = 0;
  virtual bqresult GetSystemProxyDirect(bool* aDirect) = 0;

 protected:
  ~bqISystemProxySettings() = default;
};

// The DHCP client ("@halvane/dhcp-client;1"); may block.
class bqIDHCPClient : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xaee75dc0, 0xbe1a, 0x46b9, {0x9e, 0x5c, 0x2b, 0x6a, 0x97, 0x1c, 0x6e, 0x0b}})
  virtual bqresult GetOption(uint8_t aOption, bqACString& aValue) = 0;

 protected:
  ~bqIDHCPClient() = default;
};

class bqIProtocolProxyService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xef57c8b6, 0xe09d, 0x4cd4, {0x9a, 0xc1, 0x6a, 0x87, 0x83, 0xe9, 0xa3, 0x3b}})
  static constexpr uint32_t RESOLVE_PREFER_SOCKS_PROXY = 1 << 1;
  static constexpr uint32_t RESOLVE_IGNORE_URI_SCHEME = 1 << 2;
  static constexpr uint32_t RESOLVE_PREFER_HTTPS_PROXY = (1 << 3) | RESOLVE_IGNORE_URI_SCHEME;
  static constexpr uint32_t RESOLVE_ALWAYS_TUNNEL = 1 << 4;

  static constexpr int32_t PROXYCONFIG_DIRECT = 0;
  static constexpr int32_t PROXYCONFIG_MANUAL = 1;
  static constexpr int32_t PROXYCONFIG_PAC = 2;
  static constexpr int32_t PROXYCONFIG_WPAD = 4;
  static constexpr int32_t PROXYCONFIG_SYSTEM = 5;

  // aChannelOrURI is a bqIChannel or a bqIURI.
  virtual bqresult AsyncResolve(bqISupports* aChannelOrURI, uint32_t aFlags,
                                bqIProtocolProxyCallback* aCallback, bqIEventTarget* aMainThread,
                                bqICancelable** aResult) = 0;
  virtual bqresult NewProxyInfo(const bqACString& aType, const bqACString& aHost, int32_t aPort,
                                const bqACString& aProxyAuthorizationHeader,
                                const bqACString& aConnectionIsolationKey, uint32_t aFlags,
                                uint32_t aFailoverTimeout, bqIProxyInfo* aFailoverProxy,
                                bqIProxyInfo** aResult) = 0;
  virtual bqresult NewProxyInfoWithAuth(const bqACString& aType, const bqACString& aHost,
                                        int32_t aPort, const bqACString& aUsername,
                                        const bqACString& aPassword,
                                        const bqACString& aProxyAuthorizationHeader,
                                        const bqACString& aConnectionIsolationKey, uint32_t aFlags,
                                        uint32_t aFailoverTimeout, bqIProxyInfo* aFailoverProxy,
                                        bqIProxyInfo** aResult) = 0;
  virtual bqresult NewMASQUEProxyInfo(const bqACString& aHost, int32_t aPort,
                                      const bqACString& aMasqueTemplate,
                                      const bqACString& aProxyAuthorizationHeader,
                                      const bqACString& aConnectionIsolationKey, uint32_t aFlags,
                                      uint32_t aFailoverTimeout, bqIProxyInfo* aFailoverProxy,
                                      bqIProxyInfo** aResult) = 0;
  virtual bqresult GetFailoverForProxy(bqIProxyInfo* aProxy, bqIURI* aURI, bqresult aReason,
                                       bqIProxyInfo** aResult) = 0;
  virtual bqresult RegisterFilter(bqIProtocolProxyFilter* aFilter, uint32_t aPosition) = 0;
  virtual bqresult RegisterChannelFilter(bqIProtocolProxyChannelFilter* aFilter,
                                         uint32_t aPosition) = 0;
  virtual bqresult UnregisterFilter(bqIProtocolProxyFilter* aFilter) = 0;
  virtual bqresult UnregisterChannelFilter(bqIProtocolProxyChannelFilter* aFilter) = 0;
  virtual bqresult GetHasProxyFilterRegistered(bool* aResult) = 0;
  virtual bqresult AddProxyConfigCallback(bqIProxyConfigChangedCallback* aCallback) = 0;
  virtual bqresult RemoveProxyConfigCallback(bqIProxyConfigChangedCallback* aCallback) = 0;
  virtual bqresult NotifyProxyConfigChangedInternal() = 0;
  virtual bqresult GetProxyConfigType(uint32_t* aType) = 0;
  virtual bool IsPACLoading() = 0;

 protected:
  ~bqIProtocolProxyService() = default;
};

class bqIProtocolProxyService2 : public bqIProtocolProxyService {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xb2e5b2c0, 0xe21e, 0x4845, {0xb3, 0x36, 0xbe, 0x6d, 0x60, 0xa3, 0x8e, 0x51}})
  virtual bqresult ReloadPAC() = 0;
  // As AsyncResolve for a channel; the callback may be called before this returns.
  virtual bqresult AsyncResolve2(bqIChannel* aChannel, uint32_t aFlags,
                                 bqIProtocolProxyCallback* aCallback, bqIEventTarget* aMainThread,
                                 bqICancelable** aResult) = 0;
  virtual bool ResolvesToDirect() = 0;

 protected:
  ~bqIProtocolProxyService2() = default;
};

#endif  // VAZAZAR_BASE_BQIPROTOCOLPROXYSERVICE_H_
