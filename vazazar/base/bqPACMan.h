// The PAC manager: owns one PAC evaluator and the "ProxyResolution" thread it runs on, queues the
// proxy service's queries there and answers them on the main thread as PAC result strings, and
// loads the script (a configured URL, or WPAD through DHCP and the standard location) with the
// engine's own channels, retrying failed loads with a growing interval.
//
//   RefPtr<bqPACMan> pac = new bqPACMan(nullptr);
//   (void)pac->LoadPACFromURI("http://example.test/proxy.pac"_ns, true);
//   (void)pac->AsyncGetProxyForURI(uri, listener, 0, true);  // answer via OnPACResult
//   pac->Shutdown();
#ifndef VAZAZAR_BASE_BQPACMAN_H_
#define VAZAZAR_BASE_BQPACMAN_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "kelcom/threads/bqThread.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/ProxyNeighbours.h"
#include "vazazar/base/bqAsyncRedirectVerifyHelper.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqIProtocolProxyService.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/base/bqStreamListenerUtils.h"

namespace halvane::net {

// Told the answer to one PAC query.
class PACQueryListener : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x1c9ee9f1, 0x4e2d, 0x4f3a, {0x8d, 0x51, 0x6a, 0x0e, 0x2b, 0x94, 0x7c, 0x13}})
  // aNewPACURL not empty: load that script and ask again.
  virtual void OnPACResult(bqresult aStatus, const bqACString& aPACString,
                           const bqACString& aNewPACURL) = 0;

 protected:
  ~PACQueryListener() = default;
};

class PACQuery;

class bqPACMan final : public bqIStreamLoaderObserver,
                       public bqIInterfaceRequestor,
                       public bqIChannelEventSink {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  static constexpr uint8_t kWPADOption = 252;

  // aMainThread null means the main thread.
  explicit bqPACMan(bqIEventTarget* aMainThread);

  void SetSystemProxySettings(bqISystemProxySettings* aSettings) {
    mSystemProxySettings = aSettings;
  }
  void SetDHCPClient(bqIDHCPClient* aClient) { mDHCPClient = aClient; }
  void SetWPADOverDHCPEnabled(bool aEnabled) { mWPADOverDHCPEnabled = aEnabled; }
  // Told when a script has loaded; the service that owns this manager, cleared by Shutdown.
  void SetConfigObserver(bqIProtocolProxyService* aService) { mConfigObserver = aService; }

  bqresult AsyncGetProxyForURI(bqIURI* aURI, PACQueryListener* aListener, uint32_t aResolveFlags,
                               bool aMainThreadResponse);
  // An empty spec means WPAD.
  bqresult LoadPACFromURI(const bqACString& aSpec, bool aResetLoadFailureCount);
  void Shutdown();

  bool IsPACURI(const bqACString& aSpec);
  bool IsPACURI(bqIURI* aURI);
  bool IsUsingWPAD() const { return mAutoDetect; }
  bool IsLoading();

  // bqIStreamLoaderObserver
  bqresult OnStreamComplete(bqIStreamLoader* aLoader, bqISupports* aContext, bqresult aStatus,
                            uint32_t aLength, const uint8_t* aData) override;
  // bqIInterfaceRequestor
  bqresult GetInterface(const bqIID& aIID, void** aResult) override;
  // bqIChannelEventSink
  bqresult AsyncOnChannelRedirect(bqIChannel* aOldChannel, bqIChannel* aNewChannel, uint32_t aFlags,
                                  bqIAsyncVerifyRedirectCallback* aCallback) override;

  // Seconds of the clock the retry schedule is kept in; tests replace it.
  using ClockFn = int64_t (*)();
  static void SetClockForTesting(ClockFn aClock);

  // The PAC thread's side, called by its work items.
  void PostQuery(PACQuery* aQuery);
  void RunAction(bool aCancel, bqresult aCancelStatus, bool aSetup, bool aConfigureWPAD,
                 bool aShutdown, const bqCString& aScript, const bqCString& aURL,
                 uint32_t aExtraHeap);
  bqIEventTarget* MainThreadTarget();
  void DeliverDHCPAnswer(const bqCString& aAnswer);

 private:
  ~bqPACMan();

  bqresult DispatchToPAC(RefPtr<bqIRunnable>&& aRunnable);
  bqresult PostCancelPendingQ(bqresult aStatus, bool aShutdown);
  bqresult PostProcessPendingQ();
  void ProcessPendingQ();
  bool ProcessPending();
  void CancelExistingLoad();
  void StartLoading();
  void ContinueLoadingAfterPACUriKnown();
  bqresult ConfigureWPAD(bqCString& aSpec);
  bqresult GetPACFromDHCP(bqCString& aSpec);
  void OnLoadFailure();
  bqresult GetNetworkProxyTypeFromPref(int32_t* aType);

  bqCOMPtr<bqIEventTarget> mMainThread;
  bqIProtocolProxyService* mConfigObserver = nullptr;
  std::unique_ptr<PACEvaluator> mEvaluator;
  bool mEvaluatorMissing = false;
  bqCOMPtr<bqIThread> mPACThread;
  bqCOMPtr<bqISystemProxySettings> mSystemProxySettings;
  bqCOMPtr<bqIDHCPClient> mDHCPClient;

  halvane::detail::MutexImpl mDHCPLock;
  halvane::detail::ConditionVariableImpl mDHCPCondition;
  bqCString mDHCPAnswer;
  bool mDHCPAnswered = false;

  // PAC thread only.
  std::deque<RefPtr<PACQuery>> mPendingQ;
  bool mInProgress = false;

  // Written on the main thread before the work that reads them is posted.
  bqCString mPACURISpec;
  bqCString mPACURIRedirectSpec;
  bqCString mNormalPACURISpec;

  halvane::detail::MutexImpl mLoaderLock;
  bqCOMPtr<bqIStreamLoader> mLoader;  // guarded by mLoaderLock

  bool mLoadPending = false;
  std::atomic<bool> mShutdown{false};
  int64_t mScheduledReload = -1;  // seconds of the clock; -1 when none
  std::atomic<int32_t> mLoadFailureCount{0};
  bool mIncludePath = false;
  std::atomic<bool> mAutoDetect{false};
  std::atomic<bool> mWPADOverDHCPEnabled{false};
  std::atomic<int32_t> mProxyConfigType{0};
};

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQPACMAN_H_
