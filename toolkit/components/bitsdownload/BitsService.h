// The background download service "@halvane/bits;1" and its requests. Calls arrive on the main
// thread; the transfer-service work runs on one command thread ("BitsCommander") made on demand
// and shut down when no task or unfinished request is left; each request is watched by a
// monitor that travels between its own "BitsMonitor" thread and the main thread.
//
//   bits->Init("Updates"_ns, savePrefix, 600000);
//   bits->StartDownload(url, "update.mar"_ns, bqIBits::PROXY_NONE, 60, 1000, headers,
//                       observer, nullptr, callback);  // callback->Success(request) later
#ifndef TOOLKIT_COMPONENTS_BITSDOWNLOAD_BITSSERVICE_H_
#define TOOLKIT_COMPONENTS_BITSDOWNLOAD_BITSSERVICE_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>

#include "kelcom/companion/TaskRunnable.h"
#include "kelcom/companion/ThreadBoundCallback.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/threads/bqThread.h"
#include "toolkit/components/bitsdownload/BitsClient.h"
#include "toolkit/components/bitsdownload/BitsTaskError.h"
#include "toolkit/components/bitsdownload/bqIBits.h"

namespace halvane::bits {

// A reference usable and releasable only on the thread that made it.
template <class T>
using ThreadBoundRef = companion::ThreadBoundCallback<T>;

class BitsRequest;

struct InitData {
  std::string mJobName;
  std::string mSavePathPrefix;
  uint32_t mMonitorTimeoutMs = 0;
};

// The command thread's client, kept between tasks of the same thread.
std::unique_ptr<BitsClient> TakeThreadClient();
void PutThreadClient(std::unique_ptr<BitsClient> aClient);

class BitsService final : public bqIBits {
 public:
  BQ_DECL_ISUPPORTS

  BitsService() = default;
  static bqresult Create(const bqIID& aIID, void** aResult);

  bqresult GetInitialized(bool* aInitialized) override;
  bqresult Init(const bqACString& aJobName, const bqACString& aSavePathPrefix,
                uint32_t aMonitorTimeoutMs) override;
  bqresult StartDownload(const bqACString& aDownloadUrl, const bqACString& aSavePath,
                         uint32_t aProxy, uint32_t aNoProgressTimeoutSecs,
                         uint32_t aMonitorIntervalMs, const bqACString& aCustomHeaders,
                         bqIRequestObserver* aObserver, bqISupports* aContext,
                         bqIBitsNewRequestCallback* aCallback) override;
  bqresult MonitorDownload(const bqACString& aId, uint32_t aMonitorIntervalMs,
                           bqIRequestObserver* aObserver, bqISupports* aContext,
                           bqIBitsNewRequestCallback* aCallback) override;

  // Hands aTask to the command thread (made when there is none); aTask's done step runs on the
  // main thread afterwards.
  std::optional<BitsTaskError> DispatchToCommandThread(companion::Task* aTask, const char* aName,
                                                       ErrorAction aAction);
  void IncrementRequestCount() { ++mRequestCount; }
  void DecrementRequestCount();
  const std::optional<InitData>& GetInitData() const { return mInitData; }
  bool HasCommandThreadForTesting() const { return mCommandThread != nullptr; }
  uint32_t RequestCountForTesting() const { return mRequestCount; }

 private:
  ~BitsService();
  void ShutDownCommandThread();

  RefPtr<bqIThread> mCommandThread;
  std::optional<InitData> mInitData;
  uint32_t mRequestCount = 0;
};

// What the monitor reports when a download ends.
struct StopRecord {
  bqresult mStatus = BQ_OK;
  std::optional<ErrorType> mErrorType;
  std::optional<int32_t> mHresult;
};

class BitsRequest final : public bqIBitsRequest {
 public:
  BQ_DECL_ISUPPORTS

  // Makes the request and starts its monitor; the context is only held until then.
  static Result<RefPtr<BitsRequest>> Create(const GUID& aId, BitsService* aService,
                                            uint32_t aMonitorTimeoutMs,
                                            bqIRequestObserver* aObserver,
                                            std::unique_ptr<BitsMonitorClient> aMonitorClient,
                                            ErrorAction aAction);

  bqresult GetName(bqACString& aName) override { return GetBitsId(aName); }
  bqresult IsPending(bool* aPending) override;
  bqresult GetStatus(bqresult* aStatus) override;
  bqresult Cancel(bqresult aStatus) override;
  bqresult Suspend() override;
  bqresult Resume() override;
  bqresult GetLoadGroup(bqILoadGroup** aLoadGroup) override;
  bqresult SetLoadGroup(bqILoadGroup* aLoadGroup) override;
  bqresult GetLoadFlags(uint32_t* aLoadFlags) override;
  bqresult SetLoadFlags(uint32_t aLoadFlags) override;
  bqresult GetTRRMode(uint32_t* aMode) override;
  bqresult SetTRRMode(uint32_t aMode) override;
  bqresult CancelWithReason(bqresult aStatus, const bqACString& aReason) override;
  bqresult GetCanceledReason(bqACString& aReason) override;
  bqresult SetCanceledReason(const bqACString& aReason) override;

  bqresult GetBitsId(bqACString& aId) override;
  bqresult GetTransferError(uint32_t* aType) override;
  bqresult GetTransferErrorCode(int32_t* aCode) override;
  bqresult ChangeMonitorInterval(uint32_t aMs, bqIBitsCallback* aCallback) override;
  bqresult CancelAsync(bqresult aStatus, bqIBitsCallback* aCallback) override;
  bqresult SetPriorityHigh(bqIBitsCallback* aCallback) override;
  bqresult SetPriorityLow(bqIBitsCallback* aCallback) override;
  bqresult SetNoProgressTimeout(uint32_t aSeconds, bqIBitsCallback* aCallback) override;
  bqresult Complete(bqIBitsCallback* aCallback) override;
  bqresult SuspendAsync(bqIBitsCallback* aCallback) override;
  bqresult ResumeAsync(bqIBitsCallback* aCallback) override;

  // Used by the monitor, on the main thread.
  bool Started() const { return mStarted; }
  bqresult MarkStartedAndNotify();
  bqIRequestObserver* Observer() const { return mObserver; }
  bqIThread* MonitorThread() const { return mMonitorThread; }
  std::optional<BitsTaskError> CancelFromMonitor(bqresult aStatus);
  void Stop(const std::optional<StopRecord>& aRecord);

  // Used by the request tasks' finish steps.
  enum class Finish : uint8_t { None, Cancel, Complete };
  void RunFinish(Finish aFinish, bool aSucceeded);

  std::string Describe() const;

 private:
  BitsRequest() = default;
  ~BitsRequest();

  using Body = Result<Unit> (*)(BitsClient&, const GUID&, uint32_t);
  std::optional<BitsTaskError> StartCancel(bqresult aStatus, bqIBitsCallback* aCallback,
                                           bool aOptional);
  std::optional<BitsTaskError> Dispatch(ErrorAction aAction, Body aBody, uint32_t aArgument,
                                        Finish aFinish, bqIBitsCallback* aCallback,
                                        bool aOptional);
  bqresult WithCallback(bqIBitsCallback* aCallback, ErrorAction aAction,
                        std::optional<BitsTaskError> (BitsRequest::*aCheck)(ErrorAction),
                        Body aBody, uint32_t aArgument);
  std::optional<BitsTaskError> CheckMonitoring(ErrorAction aAction);
  std::optional<BitsTaskError> CheckUnfinished(ErrorAction aAction);
  void FinishRequest();
  void ShutDownMonitorThread();
  void CancelFinish(bool aSucceeded);

  GUID mId{};
  RefPtr<BitsService> mService;
  bool mDownloadPending = true;
  bqresult mDownloadStatus = BQ_OK;
  std::optional<ErrorType> mTransferError;
  std::optional<int32_t> mTransferErrorCode;
  RefPtr<bqIThread> mMonitorThread;
  uint32_t mMonitorTimeoutMs = 0;
  RefPtr<bqIRequestObserver> mObserver;
  bool mStarted = false;
  bool mFinished = false;
  int mCancelAction = 0;  // 0 none, 1 running, 2 running with the stop deferred, 3 done first
  bool mStatusWasSuccessAtCancel = false;
  bqresult mCancelStatus = BQ_OK;
};

}  // namespace halvane::bits

#endif  // TOOLKIT_COMPONENTS_BITSDOWNLOAD_BITSSERVICE_H_
