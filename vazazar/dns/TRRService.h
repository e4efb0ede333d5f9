// TRRService: whether, and how, host names are resolved over DNS-over-HTTPS through the trusted
// recursive resolver. One per process that resolves names itself. It keeps the resolver mode
// read from "network.trr.mode" and "doh-rollout.mode", the active endpoint, its credentials and
// connection information, the confirmation state machine that checks the resolver before it is
// trusted, the exclusion sets (preferences, DNS suffixes, hosts file) and the temporary
// blocklist. Enabled, IsExcluded and IsTemporarilyBlocked may be called on any thread; Init,
// ReadPrefs and Observe run on the main thread.
//
// Lock order: mServiceLock, then mBlocklistLock. mConnInfoLock is taken alone.
#ifndef VAZAZAR_DNS_TRRSERVICE_H_
#define VAZAZAR_DNS_TRRSERVICE_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/threads/TimerHooks.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/TimeStamp.h"
#include "vazazar/dns/DNSFlags.h"
#include "vazazar/dns/HostResolverCallbacks.h"
#include "vazazar/dns/ResolverTRRService.h"
#include "vazazar/protocol/http/bqHttpConnectionInfo.h"

namespace halvane::net {

class TRR;

enum class ConfirmationInput : uint32_t {
  ContextInit,
  PrefChanged,
  RetryTimerFired,
  TooManyFailures,
  RetryRequested,
  URIChanged,
  PortalConnectivity,
  NetworkUp,
  ProbeSucceeded,
  ProbeFailed,
};

// One telemetry event: the extras in key order.
struct TRREventExtra {
  const char* key;
  std::string value;
};

// What the TRR service asks of neighbours outside the DNS family.
struct TRRHooks {
  // The socket thread of the socket transport service; null without it.
  bqIEventTarget* (*socketThread)();
  // The captive-portal state (0 to 3); -1 without the captive-portal service.
  int32_t (*captivePortalState)();
  // The network link service's DNS suffixes and network ID; false without the link service.
  bool (*networkLinkInfo)(std::vector<std::string>* aSuffixes, std::string* aNetworkID);
  // Resolves the proxy for aURI as a TRR service channel would and calls aDone once with the
  // proxy chain's text ("" for direct) or a failure; BQ_ERROR_NOT_IMPLEMENTED (and no call)
  // without the HTTP channel layer.
  bqresult (*proxyConfigLookup)(const std::string& aURI,
                                void (*aDone)(void* aClosure, bqresult aStatus,
                                              const std::string& aProxyChain),
                                void* aClosure);
  // Records one telemetry event; dropped (noted once) without telemetry.
  void (*recordEvent)(const char* aName, const std::vector<TRREventExtra>& aExtras);
  // Whether the I/O service reports connectivity; true without the I/O service.
  bool (*hasConnectivity)();
  // Sends the new resolver domain to every content process; nothing without content processes.
  void (*sendTRRDomain)(const std::string& aHost);
  // The operating system's parental-control state, read again first when aRefresh; false
  // (noted once) without the HTTP layer that keeps it.
  bool (*parentalControlsEnabled)(bool aRefresh);
};

halvane::Seam<TRRHooks>& TRRSeam();
inline const TRRHooks& GetTRRHooks() { return TRRSeam().Get(); }

// Makes a TRR service for the DNS service (the DNS seam's newTRRService).
bqresult NewTRRService(RefPtr<ResolverTRRService>* aService);

class TRRService final : public bqIObserver,
                         public HostResolverCallbacks,
                         public ResolverTRRService {
 public:
  TRRService();

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  static TRRService* Instance();
  // The provider label table's hosts (the host names of "network.trr.default_provider_uri"'s
  // choice among them name the label column).
  static const char* const kProviderHosts[6];

  bqresult Init(bool aNativeHTTPSQueries) override;
  void ReadPrefs(const char* aName);
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  bool Enabled(uint32_t aRequestMode) override;
  uint32_t Mode() const override { return mMode.load(); }
  ConfirmationState ConfirmationStateNow() const override {
    return ConfirmationState(mState.load());
  }
  void CurrentURI(std::string& aURI) override;
  std::string CurrentURIHost() override;
  bqresult CurrentCredentials(std::string& aCredentials);
  uint32_t RequestTimeoutMs();
  RefPtr<bqIEventTarget> TaskTargetThread(bool aWithLock);
  bqresult DispatchRequest(TRR* aRequest);
  void UseMainThreadForTasks() override { mUseMainThread = true; }

  // The host resolver's side.
  bool ParentalControlEnabled() override { return mParentalControls.load(); }
  void SetParentalControlEnabled(bool aEnabled) { mParentalControls = aEnabled; }
  void ReloadParentalControlEnabled() override;
  bqresult StartQuery(HostResolverCallbacks* aResolver, HostRecord* aRecord, TRR* aPushed,
                      RefPtr<TRRQueryBase>* aQuery) override;
  bqresult RequestChannelStatus(TRR* aRequest) override;

  // Read-outs of the DNS service.
  void SetHeuristicDetectionResult(uint32_t aValue) override { mHeuristicResult = aValue; }
  uint32_t HeuristicDetectionResult() override { return mHeuristicResult.load(); }
  std::string ProviderKey() override { return ProviderLabel(); }

  // Provider label of the telemetry.
  static std::string ProviderLabel();
  static void SetLabelMode(uint32_t aMode);
  static void SetLabelProvider(const std::string& aHost);

  // Exclusions and the temporary blocklist.
  bool IsExcluded(const std::string& aHost, uint32_t aRequestMode) override;
  bool IsTemporarilyBlocked(const std::string& aHost, const std::string& aOriginSuffix,
                            bool aPrivateBrowsing, bool aParentsToo);
  void AddToBlocklist(const std::string& aHost, const std::string& aOriginSuffix,
                      bool aPrivateBrowsing, bool aParentsToo) override;
  void ReplaceSuffixList(const std::vector<std::string>& aSuffixes);
  void AddHostsFileNames(const std::vector<std::string>& aNames);
  void LoadHostsFile() override;

  // Endpoint.
  static void StripURITemplate(std::string& aURI);
  bool MaybeSetPrivateURI(const std::string& aURI);
  void SetDetectedTrrURI(const std::string& aURI) override;
  bool MaybeBootstrap(const std::string& aHost, std::string& aAddress) override;
  void InitTRRConnectionInfo(bool aForce);
  void SetDefaultTRRConnectionInfo(bqHttpConnectionInfo* aInfo);
  RefPtr<bqHttpConnectionInfo> DefaultConnectionInfo();
  void OnProxyConfigChanged();
  bool GetHttp3FirstForServer(const std::string& aServer);
  void SetHttp3FirstForServer(const std::string& aServer, bool aValue) override;

  // Confirmation.
  void RecordTRRStatus(TRR* aRequest);
  void RetryTRRConfirm() override;
  static char ResultLetter(bqresult aLookupStatus, bqresult aChannelStatus);
  uint32_t LastConfirmationSkipReason() override;
  bqresult LastConfirmationStatus() override;

  // HostResolverCallbacks: the service's own probes finish here.
  uint32_t CompleteLookup(HostRecord* aRecord, bqresult aStatus, AddrInfo* aAddrInfo,
                          bool aPrivateBrowsing, const std::string& aOriginSuffix,
                          uint32_t aSkipReason, TRR* aRequest) override;
  uint32_t CompleteLookupByType(HostRecord*, bqresult, const ByTypeResults&, uint32_t, uint32_t,
                                bool) override {
    return 0;
  }
  bqresult FindOrCreateHostRecord(const std::string&, const std::string&, uint16_t, uint32_t,
                                  uint16_t, bool, const std::string&,
                                  RefPtr<HostRecord>*) override {
    return BQ_ERROR_FAILURE;
  }
  bqresult TrrLookupWithLock(HostRecord*, TRR*) override { return BQ_ERROR_FAILURE; }
  void DetachFromQueues(HostRecord*) override {}

  // For tests: the delay the next retry timer will get, whether one is armed, and firing it.
  uint32_t RetryDelayMsForTesting();
  uint32_t ArmedRetryDelayMsForTesting();
  void FireRetryTimerForTesting();
  RefPtr<TRR> ConfirmationTaskForTesting();
  // The blocklist's clock in seconds (null: the wall clock).
  static void SetBlocklistClockForTesting(int32_t (*aNow)());
  // Forgets the process-wide once-only hosts-file request.
  static void ResetHostsFileRequestedForTesting();

 private:
  class ConfirmationContext;
  friend class ConfirmationContext;
  ~TRRService() override;

  void ApplyModePrefs();
  void ReloadURIPrefs();
  void ReselectPrefURI();
  void AddExcludedDomainsFromPref(const char* aPref);
  bool IsExcludedLocked(const std::string& aHost, uint32_t aRequestMode);
  bool IsBlocklistedExact(const std::string& aName, const std::string& aOriginSuffix);
  void ClearBlocklist();
  void AsyncCreateTRRConnectionInfo(const std::string& aURI);
  void AsyncCreateTRRConnectionInfoInternal(const std::string& aURI);
  static void OnProxyLookupDone(void* aClosure, bqresult aStatus, const std::string& aProxy);
  void ClearDNSCache();
  void NotifyTopic(const char* aTopic);

  // Confirmation, under mServiceLock.
  void HandleInput(ConfirmationInput aInput);
  void SetState(ConfirmationState aState);
  void ResetState();
  void MaybeConfirm(const char* aReason);
  void CloseContext(const char* aReason);
  void OnProbeResult(bqresult aStatus, TRR* aRequest);
  void ArmRetryTimer();
  static void OnRetryTimer(bqITimer* aTimer, void* aClosure);

  std::atomic<uint64_t> mRefCnt{0};

  halvane::detail::MutexImpl mServiceLock;
  std::string mActiveURI;
  std::string mUserURI, mRolloutURI, mDefaultProviderURI, mObliviousURI;
  std::atomic<uint32_t> mMode{MODE_NATIVEONLY};
  bool mURIFromDetection = false;
  std::atomic<bool> mTRRConnectionInfoInited{false};
  halvane::detail::MutexImpl mConnInfoLock;
  RefPtr<bqHttpConnectionInfo> mConnectionInfo;
  bool mNativeHTTPSQueries = false;
  std::unordered_map<std::string, bool> mH3FirstServers;

  bool mStarted = false;
  // Init has given the confirmation machine its first input; URI changes read before that (by
  // Init's own ReadPrefs) leave the machine to it, so no probe goes out for a name not yet read.
  bool mConfirmationStarted = false;
  std::string mCredentials;
  std::string mConfirmationNS = "example.com";
  std::string mBootstrapAddress;
  std::atomic<bool> mCaptiveIsPassed{false};
  std::atomic<bool> mShuttingDown{false};
  std::atomic<bool> mUseMainThread{false};
  std::atomic<bool> mParentalControls{false};
  std::atomic<uint32_t> mHeuristicResult{0};
  halvane::detail::MutexImpl mBlocklistLock;
  std::unordered_map<std::string, int32_t> mTempBlocklist;
  std::unordered_set<std::string> mPrefExcluded, mSuffixExcluded, mHostsFileExcluded;
  bool mURIChangeTouchedConfirmation = false;
  RefPtr<bqIEventTarget> mBackgroundThread;
  RefPtr<bqIEventTarget> mMainThread;

  // The confirmation context (guarded by mServiceLock; mState is read without it).
  RefPtr<TRR> mTask;
  bqCOMPtr<bqITimer> mRetryTimer;
  uint32_t mArmedDelayMs = 0;
  uint32_t mRetryDelayMs = 125;
  std::atomic<uint32_t> mFailureCount{0};
  char mFailureLetters[32] = {};
  uint32_t mAttempts = 0;
  char mAttemptLetters[32] = {};
  TimeStamp mFirstAttemptTime;
  std::string mNetworkID;
  uint32_t mPortalState = 0;
  std::string mContextReason, mTriggerReason, mFailedLookupsText;
  std::atomic<uint32_t> mLastSkipReason{TRR_UNSET};
  std::atomic<uint32_t> mLastStatus{0};
  std::atomic<uint32_t> mState{CONFIRM_OFF};
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_TRRSERVICE_H_
