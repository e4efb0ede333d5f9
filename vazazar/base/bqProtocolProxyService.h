// The protocol proxy service: decides which proxy chain each proxiable load uses, from the
// "network.proxy." preferences (direct, manual, a PAC script by URL or by WPAD, or the system's
// settings), the no-proxies list, the registered filters and the table of proxies that failed
// recently. Main thread only; PAC work runs on the PAC manager's thread.
#ifndef VAZAZAR_BASE_BQPROTOCOLPROXYSERVICE_H_
#define VAZAZAR_BASE_BQPROTOCOLPROXYSERVICE_H_

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/TimerHooks.h"
#include "kelcom/threads/bqINamed.h"
#include "vazazar/base/bqIProtocolProxyService.h"
#include "vazazar/base/bqPACMan.h"
#include "vazazar/base/bqProxyInfo.h"

namespace halvane::net {

// What the proxy decision needs to know of a URI's scheme.
struct SchemeInfo {
  bqCString mScheme;
  uint32_t mFlags = 0;
  int32_t mDefaultPort = -1;
};

// The protocol-handler flags that matter here.
inline constexpr uint32_t kAllowsProxy = 4;
inline constexpr uint32_t kAllowsProxyHTTP = 8;

// One entry of the no-proxies list.
struct HostFilter {
  bool mIsAddress = false;
  int32_t mPort = 0;  // 0: any port
  uint16_t mPrefixLength = 128;
  uint8_t mAddress[16] = {};  // IPv6, IPv4 as IPv4-mapped; masked to the prefix
  bqCString mHost;            // name form, without a leading "*"
};

class bqAsyncResolveRequest;
class FilterLink;

class bqProtocolProxyService final : public bqIProtocolProxyService2,
                                     public bqIObserver,
                                     public bqITimerCallback,
                                     public bqINamed {
  BQ_DECL_ISUPPORTS
 public:
  static constexpr char kContractID[] = "@halvane/network/protocol-proxy-service;1";

  bqProtocolProxyService();
  // Reads the preferences and starts observing them, shutdown and network changes.
  bqresult Init();
  // The registry's getter: the service, made and initialised on first use.
  static bqresult Create(const bqIID& aIID, void** aResult);

  // bqIProtocolProxyService
  bqresult AsyncResolve(bqISupports* aChannelOrURI, uint32_t aFlags,
                        bqIProtocolProxyCallback* aCallback, bqIEventTarget* aMainThread,
                        bqICancelable** aResult) override;
  bqresult NewProxyInfo(const bqACString& aType, const bqACString& aHost, int32_t aPort,
                        const bqACString& aProxyAuthorizationHeader,
                        const bqACString& aConnectionIsolationKey, uint32_t aFlags,
                        uint32_t aFailoverTimeout, bqIProxyInfo* aFailoverProxy,
                        bqIProxyInfo** aResult) override;
  bqresult NewProxyInfoWithAuth(const bqACString& aType, const bqACString& aHost, int32_t aPort,
                                const bqACString& aUsername, const bqACString& aPassword,
                                const bqACString& aProxyAuthorizationHeader,
                                const bqACString& aConnectionIsolationKey, uint32_t aFlags,
                                uint32_t aFailoverTimeout, bqIProxyInfo* aFailoverProxy,
                                bqIProxyInfo** aResult) override;
  bqresult NewMASQUEProxyInfo(const bqACString& aHost, int32_t aPort,
                              const bqACString& aMasqueTemplate,
                              const bqACString& aProxyAuthorizationHeader,
                              const bqACString& aConnectionIsolationKey, uint32_t aFlags,
                              uint32_t aFailoverTimeout, bqIProxyInfo* aFailoverProxy,
                              bqIProxyInfo** aResult) override;
  bqresult GetFailoverForProxy(bqIProxyInfo* aProxy, bqIURI* aURI, bqresult aReason,
                               bqIProxyInfo** aResult) override;
  bqresult RegisterFilter(bqIProtocolProxyFilter* aFilter, uint32_t aPosition) override;
  bqresult RegisterChannelFilter(bqIProtocolProxyChannelFilter* aFilter,
                                 uint32_t aPosition) override;
  bqresult UnregisterFilter(bqIProtocolProxyFilter* aFilter) override;
  bqresult UnregisterChannelFilter(bqIProtocolProxyChannelFilter* aFilter) override;
  bqresult GetHasProxyFilterRegistered(bool* aResult) override;
  bqresult AddProxyConfigCallback(bqIProxyConfigChangedCallback* aCallback) override;
  bqresult RemoveProxyConfigCallback(bqIProxyConfigChangedCallback* aCallback) override;
  bqresult NotifyProxyConfigChangedInternal() override;
  bqresult GetProxyConfigType(uint32_t* aType) override;
  bool IsPACLoading() override;
  // bqIProtocolProxyService2
  bqresult ReloadPAC() override;
  bqresult AsyncResolve2(bqIChannel* aChannel, uint32_t aFlags, bqIProtocolProxyCallback* aCallback,
                         bqIEventTarget* aMainThread, bqICancelable** aResult) override;
  bool ResolvesToDirect() override;
  // bqIObserver, bqITimerCallback, bqINamed
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;
  bqresult Notify(bqITimer* aTimer) override;
  bqresult GetName(bqACString& aName) override;

  // PAC result strings into chains; null when no entry gives a record.
  RefPtr<bqProxyInfo> ParsePACResult(const bqACString& aResult, uint32_t aResolveFlags);
  bqresult CreateProxyInfo(const char* aType, const bqACString& aHost, int32_t aPort,
                           const bqACString& aMasqueTemplate, const bqACString& aUsername,
                           const bqACString& aPassword, uint32_t aFlags, uint32_t aFailoverTimeout,
                           const bqACString& aProxyAuthorizationHeader,
                           const bqACString& aConnectionIsolationKey, bqIProxyInfo* aFailoverProxy,
                           uint32_t aResolveFlags, bqIProxyInfo** aResult);

  // The no-proxies list.
  void ParseNoProxiesList(const bqACString& aText);
  bool HostAllowsProxy(bqIURI* aURI, int32_t aDefaultPort);

  // Failover and the disabled-proxy table.
  void DisableProxy(bqProxyInfo* aProxy);
  void ReenableProxy(bqProxyInfo* aProxy);
  bool IsProxyDisabled(bqProxyInfo* aProxy);
  void PruneProxyInfo(const SchemeInfo& aInfo, RefPtr<bqIProxyInfo>& aChain);

  // Filters, for the filter applier.
  bool ApplyFilterLink(FilterLink* aLink, bqIChannel* aChannel, const SchemeInfo& aInfo,
                       RefPtr<bqIProxyInfo> aChain, bqIProxyProtocolFilterResult* aCallback);
  const std::vector<RefPtr<FilterLink>>& FilterLinks() const { return mFilterLinks; }

  // The resolution road, for the request object.
  bqresult ConfigureFromPACSpec(const bqACString& aSpec, bool aForceReload);
  bqPACMan* PACManager() const { return mPACMan; }
  bool ProxyOverTLS() const { return mProxyOverTLS; }

  // Microseconds of the clock the disabled-proxy table is kept in; tests replace it.
  using ClockFn = int64_t (*)();
  static void SetClockForTesting(ClockFn aClock);
  int32_t FailedProxyTimeout() const { return mFailedProxyTimeout; }
  const std::vector<HostFilter>& HostFilters() const { return mHostFilters; }
  bool FiltersLocalHosts() const { return mFilterLocalHosts; }

 private:
  ~bqProtocolProxyService();

  const char* ParseProxyEntry(const char* aStart, uint32_t aResolveFlags,
                              RefPtr<bqProxyInfo>& aRecord);
  bqresult AsyncResolveInternal(bqIChannel* aChannel, uint32_t aFlags,
                                bqIProtocolProxyCallback* aCallback, bqICancelable** aResult,
                                bool aSyncOK, bqIEventTarget* aMainThread);
  bqresult Resolve_Internal(bqIChannel* aChannel, const SchemeInfo& aInfo, uint32_t aFlags,
                            bool* aUsePACThread, RefPtr<bqProxyInfo>& aResult);
  void ApplyProxyPrefs(const char* aPref);
  static void PrefChanged(const char* aPrefName, void* aData);
  void StopObservingPrefs();
  bqresult SetupPACThread(bqIEventTarget* aMainThread);
  bqresult ResetPACThread();
  bqresult ReloadNetworkPAC();
  bqresult InsertFilterLink(RefPtr<FilterLink>&& aLink);
  bqresult RemoveFilterLink(bqISupports* aTarget);
  void FetchSystemProxySettings();
  bqCString ProxyKey(bqProxyInfo* aProxy);
  uint32_t SecondsSinceSessionStart();

  bool mFilterLocalHosts = false;
  std::vector<HostFilter> mHostFilters;
  std::vector<RefPtr<FilterLink>> mFilterLinks;
  std::vector<RefPtr<bqIProxyConfigChangedCallback>> mProxyConfigChangedCallbacks;
  int32_t mProxyConfig = 0;
  bqCString mHTTPProxyHost;
  int32_t mHTTPProxyPort = -1;
  bqCString mHTTPSProxyHost;
  int32_t mHTTPSProxyPort = -1;
  bqCString mSOCKSProxyTarget;
  int32_t mSOCKSProxyPort = -1;
  int32_t mSOCKSProxyVersion = 4;
  bool mSOCKS4ProxyRemoteDNS = false;
  bool mSOCKS5ProxyRemoteDNS = false;
  bool mProxyOverTLS = true;
  bool mWPADOverDHCPEnabled = false;
  RefPtr<bqPACMan> mPACMan;
  bqCOMPtr<bqISystemProxySettings> mSystemProxySettings;
  int64_t mSessionStart = 0;
  std::unordered_map<std::string, uint32_t> mFailedProxies;
  int32_t mFailedProxyTimeout = 1800;
  bool mIsShutdown = false;
  bool mPrefsObserved = false;
  bqCOMPtr<bqITimer> mReloadPACTimer;
};

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQPROTOCOLPROXYSERVICE_H_
