// The I/O service: the one networking service of each process. It finds a scheme's protocol
// handler and flags, makes the channels of every load, keeps the offline, connectivity and link
// state and announces every change through the observer service, owns the banned ports and the
// local-network override lists, and in the browser process decides whether networking runs in a
// socket process and manages that process.
//
//   bqCOMPtr<bqIIOService> io = halvane::net::GetIOService();
//   bool offline = halvane::net::IsIOServiceOffline();  // any thread
//
// State changes happen on the main thread; the handler lookup, AllowPort, the skip-domain and
// override lists and the offline and connectivity reads may be called from any thread.
#ifndef VAZAZAR_BASE_BQIOSERVICE_H_
#define VAZAZAR_BASE_BQIOSERVICE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelcom/containers/bqArray.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/RecursiveMutex.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/bqIIOService.h"

namespace halvane::net {

// Address spaces of the local-network-access rules.
enum class IPAddressSpace : uint32_t { Unknown = 0, Local = 1, Private = 2, Public = 3 };

class bqIOService final : public bqIIOService,
                          public bqIObserver,
                          public bqINetUtil,
                          public bqSupportsWeakReference,
                          public bqIIOServicePrivate,
                          public bqIObserverService {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  // The one instance with a new reference, made (and initialised) on first use. Main thread.
  static RefPtr<bqIOService> GetInstance();
  // The component constructor: the instance as bqISupports with one reference.
  static bqISupports* GetForRegistry();
  // The instance without a reference; null before the first GetInstance and after destruction.
  static bqIOService* Instance();

  // ---- bqIIOService
  bqresult GetProtocolHandler(const char* aScheme, bqIProtocolHandler** aResult) override;
  bqresult GetProtocolFlags(const char* aScheme, uint32_t* aFlags) override;
  bqresult GetDynamicProtocolFlags(bqIURI* aURI, uint32_t* aFlags) override;
  bqresult GetDefaultPort(const char* aScheme, int32_t* aPort) override;
  bqresult NewURI(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                  bqIURI** aResult) override;
  bqresult NewFileURI(bqIFile* aFile, bqIURI** aResult) override;
  bqresult CreateExposableURI(bqIURI* aURI, bqIURI** aResult) override;
  bqresult NewChannelFromURI(bqIURI* aURI, Principal* aLoadingPrincipal,
                             Principal* aTriggeringPrincipal, uint32_t aSecurityFlags,
                             uint32_t aContentPolicyType, bqIChannel** aResult) override;
  bqresult NewChannelFromURIWithClient(bqIURI* aURI, Principal* aLoadingPrincipal,
                                       Principal* aTriggeringPrincipal, uint32_t aSecurityFlags,
                                       uint32_t aContentPolicyType, uint32_t aSandboxFlags,
                                       bqIChannel** aResult) override;
  bqresult NewChannelFromURIWithLoadInfo(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                         bqIChannel** aResult) override;
  bqresult NewChannel(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                      Principal* aLoadingPrincipal, Principal* aTriggeringPrincipal,
                      uint32_t aSecurityFlags, uint32_t aContentPolicyType,
                      bqIChannel** aResult) override;
  bqresult NewSuspendableChannelWrapper(bqIChannel* aChannel,
                                        bqISuspendableChannelWrapper** aResult) override;
  bqresult GetOffline(bool* aOffline) override;
  // Whether the system reported going to sleep and has not woken since.
  bool IsSleeping() const { return mSleeping.load(); }
  bqresult SetOffline(bool aOffline) override;
  bqresult GetConnectivity(bool* aConnectivity) override;
  bqresult SetConnectivityForTesting(bool aConnectivity) override;
  bqresult AllowPort(int32_t aPort, const char* aScheme, bool* aAllowed) override;
  bqresult ExtractScheme(const bqACString& aURL, bqACString& aScheme) override;
  bqresult HostnameIsLocalIPAddress(bqIURI* aURI, bool* aResult) override;
  bqresult HostnameIsSharedIPAddress(bqIURI* aURI, bool* aResult) override;
  bqresult HostnameIsIPAddressAny(bqIURI* aURI, bool* aResult) override;
  bqresult IsValidHostname(const bqACString& aHost, bool* aValid) override;
  bqresult GetManageOfflineStatus(bool* aManage) override;
  bqresult SetManageOfflineStatus(bool aManage) override;
  bqresult GetSocketProcessLaunched(bool* aLaunched) override;
  bqresult GetSocketProcessId(uint64_t* aPid) override;
  bqresult RegisterProtocolHandler(const bqACString& aScheme, bqIProtocolHandler* aHandler,
                                   uint32_t aProtocolFlags, int32_t aDefaultPort) override;
  bqresult UnregisterProtocolHandler(const bqACString& aScheme) override;
  bqresult AddEssentialDomainMapping(const bqACString& aDomain,
                                     const bqACString& aFallback) override;
  bqresult ClearEssentialDomainMapping() override;

  // ---- bqIObserver
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  // ---- bqINetUtil
  bqresult ProtocolHasFlags(bqIURI* aURI, uint32_t aFlags, bool* aResult) override;
  bqresult URIChainHasFlags(bqIURI* aURI, uint32_t aFlags, bool* aResult) override;
  bqresult EscapeString(const bqACString& aString, uint32_t aType, bqACString& aResult) override;
  bqresult EscapeURL(const bqACString& aString, uint32_t aFlags, bqACString& aResult) override;
  bqresult UnescapeString(const bqACString& aString, uint32_t aFlags, bqACString& aResult) override;
  bqresult SocketProcessTelemetryPing() override;
  bqresult NotImplemented() override { return BQ_ERROR_NOT_IMPLEMENTED; }

  // ---- bqIIOServicePrivate
  bqresult SetConnectivity(bool aConnectivity) override;
  bqresult RunWakeNotifications() override;

  // ---- bqIObserverService: the facade whose registrations are forwarded to the socket process
  bqresult AddObserver(bqIObserver* aObserver, const char* aTopic, bool aOwnsWeak) override;
  bqresult RemoveObserver(bqIObserver*, const char*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult NotifyObservers(bqISupports*, const char*, const char16_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bool HasObserversForTopic(const char* aTopic) override;
  // The process observer service's own enumerator for the topic.
  bqresult EnumerateObservers(const char* aTopic, bqISimpleEnumerator** aResult) override;
  bqresult UnmarkObserverScriptWrappers() override { return BQ_ERROR_NOT_IMPLEMENTED; }

  // ---- Called by other network code
  bqresult OnNetworkLinkEvent(const char* aData);
  bqresult ApplyOfflineState(bool aOffline, bool aNotifySocketProcess);
  bqresult SetConnectivityInternal(bool aConnectivity);
  void NoteHttpTeardownStarted();
  void RequestCaptivePortalRecheck();
  // A recheck when aChannel's host is a private address literal (a redirect to a local address
  // may be a captive portal's).
  bqresult RecheckPortalOnLocalRedirect(bqIChannel* aChannel);
  bool IsLNASkipDomain(const bqACString& aHost);
  // aAddressAndPort: the address as text, ":" and its port.
  bqresult GetOverriddenIPAddressSpace(IPAddressSpace* aSpace, const bqACString& aAddressAndPort);
  bool GetFallbackDomain(const bqACString& aDomain, bqACString& aFallback);
  bool IsShutdown() const { return mShutdown; }
  // Networking is being torn down: component-model shutdown has begun, the profile-change
  // teardown took the service offline, or the HTTP handler began shutting down. Any thread.
  bool IsNetTearingDown() const {
    return mShutdown || mOfflineForProfileChange || mHttpTeardownNoted;
  }
  KTIntervalTime LastOfflineChange() const { return mLastOfflineChange; }
  KTIntervalTime LastConnectivityChange() const { return mLastConnectivityChange; }
  KTIntervalTime LastLinkChange() const { return mLastLinkChange; }
  KTIntervalTime NetTeardownStart() const { return mNetTeardownStart; }

  // ---- The socket process (browser process)
  // Whether networking runs in a socket process; decided once unless aForce.
  static bool UseSocketProcess(bool aForce = false);
  static bool TooManySocketProcessCrashes();
  static void IncreaseSocketProcessCrashCount();
  bqresult LaunchSocketProcess();
  void DestroySocketProcess();
  bool IsSocketProcessReady();
  bool IsSocketProcessLaunchComplete() const { return mSocketProcessLaunched; }
  uint64_t SocketProcessPid();
  void RunWhenSocketProcessReady(std::function<void()>&& aCall);
  void OnProcessLaunchComplete(bool aSucceeded);
  void OnProcessUnexpectedShutdown();
  static void NotifySocketProcessPrefsChanged(const char* aPrefName, void* aData);

  // The default stream-buffer segment count and size that "network.buffer.cache.*" set.
  static uint32_t DefaultSegmentCount();
  static uint32_t DefaultSegmentSize();

  // Test support: the banned ports, in list order; forgets the use decision and crash count.
  std::vector<int32_t> BannedPortsForTesting();
  static void ResetSocketProcessDecisionForTesting();

 private:
  struct RuntimeHandler {
    bqCOMPtr<bqIProtocolHandler> mHandler;
    uint32_t mProtocolFlags = 0;
    int32_t mDefaultPort = -1;
  };
  // What LookupProtocolHandler finds: a static row, a runtime record or nothing.
  struct HandlerInfo {
    enum class Kind : uint8_t { None, Static, Runtime } mKind = Kind::None;
    StaticHandlerInfo mStatic;
    RuntimeHandler mRuntime;
    uint32_t StaticFlags() const;
    int32_t DefaultPort() const;
    bqresult GetHandler(bqIProtocolHandler** aResult) const;
    bqresult DynamicFlags(bqIURI* aURI, uint32_t* aFlags) const;
  };

  bqIOService();
  ~bqIOService();
  bqresult Init();

  HandlerInfo LookupProtocolHandler(const bqACString& aScheme);
  bool UsesExternalProtocolHandler(const bqACString& aScheme);  // read lock held
  bqresult NewChannelInternal(bqIURI* aURI, bqIURI* aProxyURI, uint32_t aProxyFlags,
                              bqILoadInfo* aLoadInfo, bqIChannel** aResult);
  static void PrefsChangedCallback(const char* aPrefName, void* aData);
  void PrefsChanged(const char* aPrefName);
  void ReadPortListPref(const char* aPrefName, bool aRemove);
  void ParseOverrideList(const char* aPrefName, std::vector<std::string>& aList);
  void ParseSkipDomains();
  void InitNetworkLinkService();
  bqresult InitializeSocketTransportService();
  void Notify(bqISupports* aSubject, const char* aTopic, const char* aData);
  bool ForwardTopic(const char* aTopic);

  class LaunchListener final : public SocketProcessListener {
   public:
    void OnLaunchComplete(bool aSucceeded) override;
    void OnUnexpectedShutdown() override;
  };

  std::atomic<bool> mOffline{true};
  std::atomic<bool> mOfflineForProfileChange{false};
  bool mManageLinkStatus = false;
  std::atomic<bool> mConnectivity{true};
  bool mSettingOffline = false;
  bool mRequestedOffline = false;
  bool mSocketProcessLaunched = false;
  std::atomic<bool> mShutdown{false};
  std::atomic<bool> mHttpTeardownNoted{false};
  std::atomic<bool> mSleeping{false};
  bool mSocketTransportStarted = false;
  bool mLinkServiceLookedUp = false;
  bool mHasLinkService = false;

  halvane::RWLock mLock{"bqIOService::mLock"};
  // Guarded by mLock.
  std::vector<int32_t> mBannedPorts;
  std::vector<int32_t> mSortedBannedPorts;  // the same ports, sorted, for AllowPort
  std::vector<std::string> mForcedExternalSchemes;
  std::vector<std::string> mPublicAddressSpaceOverrides;
  std::vector<std::string> mPrivateAddressSpaceOverrides;
  std::vector<std::string> mLocalAddressSpaceOverrides;
  std::vector<std::string> mLNASkipDomains;
  std::unordered_map<std::string, RuntimeHandler> mRuntimeHandlers;
  std::unordered_map<std::string, std::string> mEssentialDomains;

  std::atomic<KTIntervalTime> mLastOfflineChange;
  std::atomic<KTIntervalTime> mLastConnectivityChange;
  std::atomic<KTIntervalTime> mLastLinkChange;
  std::atomic<KTIntervalTime> mNetTeardownStart{0};

  // Main thread.
  bool mHasSocketProcess = false;
  LaunchListener mLaunchListener;
  std::vector<std::function<void()>> mPendingSocketProcessCalls;
  std::unordered_set<std::string> mForwardedTopics;
  std::unordered_set<std::string> mNeverForwardTopics;
  std::unordered_set<std::string> mOwnTopics;
  bqCOMPtr<bqIObserverService> mObserverService;
};

// The process's I/O service (made on first use on the main thread; elsewhere only when it
// exists), with a reference; null after shutdown released it.
bqCOMPtr<bqIIOService> GetIOService();

// Whether the I/O service says this process is offline (or has no connectivity): true when there
// is no I/O service. Any thread.
bool IsIOServiceOffline();

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQIOSERVICE_H_
