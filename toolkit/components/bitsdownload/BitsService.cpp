/*
 * Starts BITS jobs or attaches to existing ones for callers on the main thread, and owns the
 * command thread on which the client calls run. StartDownload and MonitorDownload check their
 * arguments and send a ServiceTask; its Run talks to the client there, and its Done builds the
 * BitsRequest back on the main thread. The client sits in a thread-local slot that the requests'
 * own tasks reach through TakeThreadClient and PutThreadClient. mRequestCount covers service tasks
 * in flight and unfinished requests together, and the command thread goes down when it reaches
 * zero. Init has to come before either kind of download.
 */
#include "toolkit/components/bitsdownload/BitsService.h"

#include "kelcom/companion/TaskRunnable.h"
#include "kelcom/containers/ResultCodes.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Locks.h"
#include "platform/win/ole32.h"

namespace halvane::bits {

namespace {

// Filled on the command thread and destroyed with it, so a thread started later gets a new client
// from the InitData of its first ServiceTask.
thread_local std::unique_ptr<BitsClient> tClient;

// Decodes each sequence in full instead of just matching bit patterns. For C3 A9, extra is 1 and
// code starts at 3, then becomes 3 << 6 | 0x29 = 0xE9, which is above the two-byte minimum of
// 0x80, so i moves on by 2.
bool IsUtf8(const std::string& aText) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(aText.data());
  const size_t length = aText.size();
  size_t i = 0;
  while (i < length) {
    unsigned char c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint32_t code;
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // i is below length, so the subtraction cannot wrap. A lone lead byte at the end gives 1 <= 1
    // and is refused before the loop could read past the text.
    if (length - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      code = code << 6 | (bytes[i + k] & 0x3F);
    }
    // Smallest code point for each number of continuation bytes. C0 80 decodes to 0, below 0x80,
    // and is refused as overlong; ED A0 80 decodes to 0xD800, a surrogate, and is refused as well.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMin[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Copies by length, so the result owns its characters and can go to the command thread after the
// caller's string is gone.
std::string Text(const bqACString& aText) { return std::string(aText.get(), aText.Length()); }

BitsTaskError Pretask(ErrorType aType, ErrorAction aAction) {
  return BitsTaskError{aType, aAction, ErrorStage::Pretask, {}};
}

BitsTaskError MainThreadError(ErrorType aType, ErrorAction aAction) {
  return BitsTaskError{aType, aAction, ErrorStage::MainThread, {}};
}

// One startDownload or monitorDownload: the body on the command thread, the request made on the
// main thread.
class ServiceTask final : public companion::Task {
 public:
  struct StartArgs {
    std::string mUrl, mSavePath, mHeaders;
    uint32_t mNoProgressSecs = 0, mIntervalMs = 0, mProxyUsage = 0;
  };

  // aInit is a copy, so Run reads the settings on the command thread without touching the
  // service's mInitData.
  ServiceTask(BitsService* aService, bqIRequestObserver* aObserver, bqISupports* aContext,
              bqIBitsNewRequestCallback* aCallback, InitData aInit, ErrorAction aAction)
      : mService(aService),
        mObserver(aObserver),
        mContext(aContext ? std::make_unique<ThreadBoundRef<bqISupports>>(aContext) : nullptr),
        mCallback(aCallback),
        mInit(std::move(aInit)),
        mAction(aAction) {}

  // These fields are filled between construction and dispatch and have no lock, so they must not
  // change once the task is sent. StartDownload fills mStart, MonitorDownload the two below it.
  StartArgs mStart;
  GUID mJobId{};
  uint32_t mMonitorIntervalMs = 0;

  void Run() override {
    std::unique_ptr<BitsClient> client = TakeThreadClient();
    Result<StartResult> result = BitsTaskError{};
    if (!client) {
      // Checked just when a client has to be built, since these strings are used for nothing else
      // here. The early return leaves the slot empty, so the next service task tries again.
      if (!IsUtf8(mInit.mJobName) || !IsUtf8(mInit.mSavePathPrefix)) {
        Store(BitsTaskError{ErrorType::NoUtf8Conversion, mAction, ErrorStage::CommandThread, {}});
        return;
      }
      client = std::make_unique<BitsClient>(mInit.mJobName, mInit.mSavePathPrefix);
    }
    if (mAction == ErrorAction::StartDownload) {
      result = client->StartJob(mStart.mUrl, mStart.mSavePath, mStart.mHeaders,
                                mStart.mNoProgressSecs, mStart.mIntervalMs, mStart.mProxyUsage);
    } else {
      result = client->MonitorJob(mJobId, mMonitorIntervalMs);
    }
    // Put back even when the job call failed, because later tasks on this thread depend on it.
    PutThreadClient(std::move(client));
    Store(std::move(result));
  }

  bqresult Done() override {
    RefPtr<bqIBitsNewRequestCallback> callback = mCallback.Take();
    std::optional<BitsTaskError> callbackError;
    if (!callback) {
      callbackError = MainThreadError(mCallback.OnOwningThread() ? ErrorType::MissingCallback
                                                                 : ErrorType::CallbackOnWrongThread,
                                      mAction);
    }
    // Service and observer are both taken before the checks, so a failure of one does not leave
    // the other inside the task.
    RefPtr<BitsService> service = mService.Take();
    RefPtr<bqIRequestObserver> observer = mObserver.Take();
    RefPtr<bqISupports> context;
    if (mContext) {
      // The request is made without the context, so one on the wrong thread costs a warning and
      // not the download.
      if (!mContext->OnOwningThread()) {
        HLV_LOG(gBitsLog, LogLevel::Warning, "Unexpected error %s: Context is on the wrong thread",
                ActionDescription(mAction));
      } else {
        context = mContext->Take();
      }
    }
    Result<RefPtr<bqIBitsRequest>> result = BitsTaskError{};
    std::optional<Result<StartResult>> body = TakeResult();
    // The first failure in this chain is the one reported; an error stored by Run comes last,
    // after the objects needed here have been found.
    if (!service) {
      result = MainThreadError(mService.OnOwningThread() ? ErrorType::MissingBitsService
                                                         : ErrorType::BitsServiceOnWrongThread,
                               mAction);
    } else if (!observer) {
      result = MainThreadError(mObserver.OnOwningThread() ? ErrorType::MissingObserver
                                                          : ErrorType::ObserverOnWrongThread,
                               mAction);
    } else if (!body) {
      result = MainThreadError(ErrorType::MissingResultData, mAction);
    } else if (auto* error = std::get_if<BitsTaskError>(&*body)) {
      result = *error;
    } else {
      // A reference into body, so that the monitor client can be moved out of it and into the new
      // request.
      StartResult& started = std::get<StartResult>(*body);
      auto made = BitsRequest::Create(started.mId, service, mInit.mMonitorTimeoutMs, observer,
                                      std::move(started.mMonitor), mAction);
      if (auto* error = std::get_if<BitsTaskError>(&made)) {
        result = *error;
      } else {
        result = RefPtr<bqIBitsRequest>(std::get<RefPtr<BitsRequest>>(made).get());
      }
    }
    context = nullptr;  // the request holds no reference to it
    std::string text;
    if (auto* request = std::get_if<RefPtr<bqIBitsRequest>>(&result)) {
      // The cast holds because the only request put into result is the BitsRequest made above.
      text = "Ok(" + static_cast<BitsRequest*>(request->get())->Describe() + ")";
    } else {
      text = "Err(" + std::get<BitsTaskError>(result).Describe() + ")";
    }
    HLV_LOG(gBitsLog, LogLevel::Info, "BITS Interface Task completed: %s", text.c_str());
    // Returns the count taken when the task was sent, and has to come after Create. With no other
    // work the count goes 1, 2, 1 and the command thread lives on for the new request; the other
    // order would pass through 0 and shut it down. If no request was made, 1 goes to 0 and the
    // thread ends here.
    if (service) {
      service->DecrementRequestCount();
    } else {
      // A null service has put an error into result above, so the std::get below cannot throw.
      HLV_LOG(gBitsLog, LogLevel::Warning,
              "Unable to decrement the request count when finishing ServiceTask. The command "
              "thread may not be shut down. Error: %s",
              std::get<BitsTaskError>(result).Describe().c_str());
    }
    return DispatchNewRequest(result, callback, callbackError ? &*callbackError : nullptr);
  }

 private:
  ~ServiceTask() override = default;

  void Store(Result<StartResult> aResult) {
    MutexAutoLock lock(mResultLock);
    mResult = std::move(aResult);
  }
  std::optional<Result<StartResult>> TakeResult() {
    MutexAutoLock lock(mResultLock);
    std::optional<Result<StartResult>> result = std::move(mResult);
    // A moved-from optional still counts as holding a value, so without the reset a second call
    // would return an emptied result.
    mResult.reset();
    return result;
  }

  ThreadBoundRef<BitsService> mService;
  ThreadBoundRef<bqIRequestObserver> mObserver;
  std::unique_ptr<ThreadBoundRef<bqISupports>> mContext;
  ThreadBoundRef<bqIBitsNewRequestCallback> mCallback;
  MutexImpl mResultLock;
  std::optional<Result<StartResult>> mResult;
  const InitData mInit;
  const ErrorAction mAction;
};

}  // namespace

// Moving out leaves the slot null. Whoever takes the client has to put it back on the same thread,
// or the next request task ends with MissingBitsClient.
std::unique_ptr<BitsClient> TakeThreadClient() { return std::move(tClient); }
void PutThreadClient(std::unique_ptr<BitsClient> aClient) { tClient = std::move(aClient); }

BQ_IMPL_ISUPPORTS(BitsService, bqIBits)

bqresult BitsService::Create(const bqIID& aIID, void** aResult) {
  // Held in a RefPtr, so the object is freed again if QueryInterface refuses the interface.
  RefPtr<BitsService> service = new BitsService();
  return service->QueryInterface(aIID, aResult);
}

BitsService::~BitsService() {
  ShutDownCommandThread();
  mInitData.reset();
}

bqresult BitsService::GetInitialized(bool* aInitialized) {
  if (!aInitialized) return BQ_ERROR_INVALID_ARG;
  *aInitialized = mInitData.has_value();
  return BQ_OK;
}

// Succeeds once; later calls leave the first settings in place. Void strings are refused but empty
// ones accepted, and the encoding is checked later, when a ServiceTask builds the client.
bqresult BitsService::Init(const bqACString& aJobName, const bqACString& aSavePathPrefix,
                           uint32_t aMonitorTimeoutMs) {
  if (aJobName.IsVoid() || aSavePathPrefix.IsVoid()) return BQ_ERROR_INVALID_ARG;
  if (mInitData) return BQ_ERROR_ALREADY_INITIALIZED;
  HLV_LOG(gBitsLog, LogLevel::Info,
          "BitsService initialized with job_name: %s, save_path_prefix: %s, timeout: %u",
          aJobName.get(), aSavePathPrefix.get(), aMonitorTimeoutMs);
  mInitData = InitData{Text(aJobName), Text(aSavePathPrefix), aMonitorTimeoutMs};
  return BQ_OK;
}

// A missing callback is the one error returned directly, as there is nobody else to tell. After
// that the method returns BQ_OK even on failure, and the outcome goes to the callback.
bqresult BitsService::StartDownload(const bqACString& aDownloadUrl, const bqACString& aSavePath,
                                    uint32_t aProxy, uint32_t aNoProgressTimeoutSecs,
                                    uint32_t aMonitorIntervalMs, const bqACString& aCustomHeaders,
                                    bqIRequestObserver* aObserver, bqISupports* aContext,
                                    bqIBitsNewRequestCallback* aCallback) {
  if (!aCallback) return BQ_ERROR_INVALID_ARG;
  const ErrorAction action = ErrorAction::StartDownload;
  auto report = [&](ErrorType aType) {
    (void)DispatchNewRequest(Pretask(aType, action), aCallback, nullptr);
    return BQ_OK;
  };
  if (aDownloadUrl.IsVoid() || aSavePath.IsVoid() || aCustomHeaders.IsVoid() || !aObserver) {
    return report(ErrorType::NullArgument);
  }
  if (!mInitData) return report(ErrorType::NotInitialized);
  if (aMonitorIntervalMs >= mInitData->mMonitorTimeoutMs || aProxy < PROXY_NONE ||
      aProxy > PROXY_AUTODETECT) {
    return report(ErrorType::InvalidArgument);
  }
  // Indexed by aProxy itself, so the range check above must stay ahead of the lookup and the
  // entries must follow the order of the PROXY_ constants.
  static constexpr uint32_t kUsage[] = {0, BG_JOB_PROXY_USAGE_NO_PROXY,
                                        BG_JOB_PROXY_USAGE_PRECONFIG,
                                        BG_JOB_PROXY_USAGE_AUTODETECT};
  RefPtr<ServiceTask> task =
      new ServiceTask(this, aObserver, aContext, aCallback, *mInitData, action);
  task->mStart = {Text(aDownloadUrl), Text(aSavePath), Text(aCustomHeaders),
                  aNoProgressTimeoutSecs, aMonitorIntervalMs, kUsage[aProxy]};
  if (auto error = DispatchToCommandThread(task, "BitsService::start_download", action)) {
    (void)DispatchNewRequest(*error, aCallback, nullptr);
    return BQ_OK;
  }
  // Counted after the dispatch has worked, as a task that was not sent has no Done to return the
  // count. This is still in time: Done runs on the main thread too, so it cannot start before this
  // method returns.
  ++mRequestCount;
  return BQ_OK;
}

bqresult BitsService::MonitorDownload(const bqACString& aId, uint32_t aMonitorIntervalMs,
                                      bqIRequestObserver* aObserver, bqISupports* aContext,
                                      bqIBitsNewRequestCallback* aCallback) {
  if (!aCallback) return BQ_ERROR_INVALID_ARG;
  const ErrorAction action = ErrorAction::MonitorDownload;
  auto report = [&](BitsTaskError aError) {
    (void)DispatchNewRequest(aError, aCallback, nullptr);
    return BQ_OK;
  };
  if (aId.IsVoid() || !aObserver) return report(Pretask(ErrorType::NullArgument, action));
  if (!mInitData) return report(Pretask(ErrorType::NotInitialized, action));
  if (aMonitorIntervalMs >= mInitData->mMonitorTimeoutMs) {
    return report(Pretask(ErrorType::InvalidArgument, action));
  }
  std::string text = Text(aId);
  if (!IsUtf8(text)) return report(Pretask(ErrorType::NoUtf8Conversion, action));
  // CLSIDFromString wants the braced form, so a bare id gets braces and a braced one passes
  // unchanged. Empty text becomes {} and fails below as InvalidGuid.
  if (text.empty() || text[0] != '{') text = "{" + text + "}";
  AutoStringFromUTF8 wide{bqDependentCString(text.data(), text.size())};
  // Copied by length into a string with a terminator, which CLSIDFromString needs to find the end.
  std::u16string terminated(wide.get(), wide.Length());
  GUID id{};
  HRESULT hr = CLSIDFromString(terminated.c_str(), &id);
  if (FAILED(hr)) {
    BitsTaskError error = Pretask(ErrorType::InvalidGuid, action);
    error.mCode = ErrorCode::Hr(hr);
    return report(error);
  }
  RefPtr<ServiceTask> task =
      new ServiceTask(this, aObserver, aContext, aCallback, *mInitData, action);
  task->mJobId = id;
  task->mMonitorIntervalMs = aMonitorIntervalMs;
  if (auto error = DispatchToCommandThread(task, "BitsService::monitor_download", action)) {
    return report(*error);
  }
  ++mRequestCount;
  return BQ_OK;
}

// Starts the thread on first use, and again after the count has fallen to 0 and taken the old one
// down. mCommandThread is set once the start has worked, so after a failure the next call tries
// again. The caller raises the count, not this method.
std::optional<BitsTaskError> BitsService::DispatchToCommandThread(companion::Task* aTask,
                                                                  const char* aName,
                                                                  ErrorAction aAction) {
  RefPtr<companion::Task> task = aTask;
  if (!mCommandThread) {
    RefPtr<bqIThread> thread;
    bqresult rv = BQ_NewNamedThread(bqDependentCString("BitsCommander"), getter_AddRefs(thread));
    if (BQ_FAILED(rv)) {
      return BitsTaskError{ErrorType::FailedToStartThread, aAction, ErrorStage::Pretask,
                           ErrorCode::Bq(rv)};
    }
    mCommandThread = thread;
  }
  companion::TaskRunnable::Dispatch(aName, task, mCommandThread);
  return std::nullopt;
}

// A surplus call is logged and ignored, since going below 0 would spoil the count and the later
// return to 0 that ends the thread.
void BitsService::DecrementRequestCount() {
  if (mRequestCount == 0) {
    HLV_LOG(gBitsLog, LogLevel::Warning, "Attempted to decrement request count, but it is 0");
    return;
  }
  if (--mRequestCount == 0) ShutDownCommandThread();
}

// The member is cleared before the shutdown, so whatever AsyncShutdown returns, the next dispatch
// starts a new thread and does not send work to one that is closing.
void BitsService::ShutDownCommandThread() {
  RefPtr<bqIThread> thread = std::move(mCommandThread);
  mCommandThread = nullptr;
  if (!thread) return;
  bqresult rv = thread->AsyncShutdown();
  if (BQ_FAILED(rv)) {
    bqCString name;
    ResultCodeToName(rv, name);
    HLV_LOG(gBitsLog, LogLevel::Warning, "Failed to shut down command thread: %s", name.get());
    HLV_LOG(gBitsLog, LogLevel::Warning, "Releasing reference to thread that failed to shut down!");
  }
}

}  // namespace halvane::bits
