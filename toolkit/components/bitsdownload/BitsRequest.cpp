/*
 * Carries the main-thread life of one BITS download: its creation with a monitor thread of its
 * own, the control operations, the cancel and the final notice to the observer. A control call
 * checks the request's state and sends a RequestTask to the service's command thread; the body
 * runs there, and Done, back on the main thread, applies the finish step and then answers the
 * callback. Monitor results come in separately through MarkStartedAndNotify and Stop, and
 * mCancelAction settles the race between a stop and a running cancel. Each request holds one count
 * on the service from Create until FinishRequest, which keeps the command thread and its client
 * alive meanwhile.
 */
#include "kelcom/companion/TaskRunnable.h"
#include "kelcom/containers/ResultCodes.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/ole32.h"
#include "toolkit/components/bitsdownload/BitsMonitor.h"
#include "toolkit/components/bitsdownload/BitsService.h"

namespace halvane::bits {

namespace {

BitsTaskError Pretask(ErrorType aType, ErrorAction aAction) {
  return BitsTaskError{aType, aAction, ErrorStage::Pretask, {}};
}

// StringFromGUID2 writes 38 characters, braces and hyphens included, plus a terminator, so 40
// units are enough and the loop leaves the terminator out. The characters are plain ASCII, so
// narrowing them to char loses nothing.
std::string GuidText(const GUID& aId) {
  char16_t wide[40];
  StringFromGUID2(aId, wide, 40);
  std::string out;
  for (int i = 0; i < 38; ++i) out += char(wide[i]);
  return out;
}

std::string ResultName(bqresult aResult) {
  bqCString name;
  ResultCodeToName(aResult, name);
  return std::string(name.get(), name.Length());
}

// One control operation of a request: the body on the command thread, the finish step and the
// callback on the main thread.
class RequestTask final : public companion::Task {
 public:
  using Body = Result<Unit> (*)(BitsClient&, const GUID&, uint32_t);

  RequestTask(BitsRequest* aRequest, const GUID& aId, bqIBitsCallback* aCallback, Body aBody,
              uint32_t aArgument, BitsRequest::Finish aFinish, ErrorAction aAction,
              bool aOptional)
      : mRequest(aRequest),
        mId(aId),
        mCallback(aCallback ? std::make_unique<ThreadBoundRef<bqIBitsCallback>>(aCallback)
                            : nullptr),
        mBody(aBody),
        mArgument(aArgument),
        mFinish(aFinish),
        mAction(aAction),
        mOptional(aOptional) {}

  // The client is moved out of the thread's slot for the call and put back before the result is
  // stored, so the next task on this thread finds it. This task carries no job name or path prefix
  // to build a client from, so an empty slot ends the operation as MissingBitsClient.
  void Run() override {
    std::unique_ptr<BitsClient> client = TakeThreadClient();
    if (!client) {
      Store(BitsTaskError{ErrorType::MissingBitsClient, mAction, ErrorStage::CommandThread, {}});
      return;
    }
    Result<Unit> result = mBody(*client, mId, mArgument);
    PutThreadClient(std::move(client));
    Store(std::move(result));
  }

  // A lost callback is kept apart from the operation's own result, because the finish step must
  // still run. Without it a cancel would stay in progress for good and a deferred stop would not
  // reach the observer.
  bqresult Done() override {
    RefPtr<bqIBitsCallback> callback = mCallback ? mCallback->Take() : nullptr;
    std::optional<BitsTaskError> callbackError;
    if (!callback) {
      // A null from Take can mean the wrong thread or a reference that is gone, so the owning
      // thread is asked to tell the two apart. An operation begun without a callback also ends up
      // as MissingCallback; mOptional is passed on below for that case.
      bool wrong = mCallback && !mCallback->OnOwningThread();
      callbackError = BitsTaskError{
          wrong ? ErrorType::CallbackOnWrongThread : ErrorType::MissingCallback, mAction,
          ErrorStage::MainThread, {}};
    }
    RefPtr<BitsRequest> request = mRequest.Take();
    Result<Unit> result = Unit{};
    if (!request) {
      result = BitsTaskError{mRequest.OnOwningThread() ? ErrorType::MissingBitsRequest
                                                       : ErrorType::BitsRequestOnWrongThread,
                             mAction, ErrorStage::MainThread, {}};
    } else {
      std::optional<Result<Unit>> body;
      {
        // The lock covers just the hand-over from the command thread. It is released before the
        // finish step, which may call the observer.
        MutexAutoLock lock(mResultLock);
        body = std::move(mResult);
        mResult.reset();
      }
      if (!body) {
        result = BitsTaskError{ErrorType::MissingResultData, mAction, ErrorStage::MainThread, {}};
      } else {
        result = std::move(*body);
      }
      // The finish step comes before the answer, so the request's status and count are already up
      // to date when the result is sent to the callback. A missing result counts as a failure.
      request->RunFinish(mFinish, std::holds_alternative<Unit>(result) && body);
    }
    HLV_LOG(gBitsLog, LogLevel::Info, "BITS Request Task completed: %s",
            std::holds_alternative<Unit>(result)
                ? "Ok(())"
                : ("Err(" + std::get<BitsTaskError>(result).Describe() + ")").c_str());
    return DispatchRequestResult(result, callback, callbackError ? &*callbackError : nullptr,
                                 mOptional);
  }

 private:
  ~RequestTask() override = default;
  void Store(Result<Unit> aResult) {
    MutexAutoLock lock(mResultLock);
    mResult = std::move(aResult);
  }

  ThreadBoundRef<BitsRequest> mRequest;
  const GUID mId;
  std::unique_ptr<ThreadBoundRef<bqIBitsCallback>> mCallback;
  const Body mBody;
  const uint32_t mArgument;
  const BitsRequest::Finish mFinish;
  const ErrorAction mAction;
  const bool mOptional;
  MutexImpl mResultLock;
  std::optional<Result<Unit>> mResult;
};

// The names are string literals, so the pointer stays valid however long the dispatched task keeps
// it.
const char* RunnableName(ErrorAction aAction) {
  switch (aAction) {
    case ErrorAction::Cancel:
      return "BitsRequest::cancel";
    case ErrorAction::Complete:
      return "BitsRequest::complete";
    case ErrorAction::SetMonitorInterval:
      return "BitsRequest::change_monitor_interval";
    case ErrorAction::SetPriority:
      return "BitsRequest::set_priority";
    case ErrorAction::SetNoProgressTimeout:
      return "BitsRequest::set_no_progress_timeout";
    case ErrorAction::Resume:
      return "BitsRequest::resume";
    case ErrorAction::Suspend:
      return "BitsRequest::suspend";
    default:
      return "BitsRequest::task";
  }
}

// Reduces a structured error to the one code that the methods without a callback can return. A
// code of kind Bqresult passes through, and any other kind becomes BQ_ERROR_FAILURE.
bqresult ResultOf(const std::optional<BitsTaskError>& aError) {
  if (!aError) return BQ_OK;
  return aError->mCode.mKind == ErrorCode::Bqresult ? aError->mCode.mResult : BQ_ERROR_FAILURE;
}

}  // namespace

BQ_IMPL_ISUPPORTS(BitsRequest, bqIBitsRequest, bqIRequest)

Result<RefPtr<BitsRequest>> BitsRequest::Create(const GUID& aId, BitsService* aService,
                                                uint32_t aMonitorTimeoutMs,
                                                bqIRequestObserver* aObserver,
                                                std::unique_ptr<BitsMonitorClient> aMonitorClient,
                                                ErrorAction aAction) {
  // The thread comes first because a failure here leaves nothing to undo: the service's count has
  // not been raised yet.
  RefPtr<bqIThread> thread;
  bqresult rv = BQ_NewNamedThread(bqDependentCString("BitsMonitor"), getter_AddRefs(thread));
  if (BQ_FAILED(rv)) {
    return BitsTaskError{ErrorType::FailedToStartThread, aAction, ErrorStage::MainThread,
                         ErrorCode::Bq(rv)};
  }
  // From here on the request owes the service one decrement. FinishRequest pays it, at the latest
  // from the destructor, so the failure path below does not decrement by hand.
  aService->IncrementRequestCount();
  RefPtr<BitsRequest> request = new BitsRequest();
  request->mId = aId;
  request->mService = aService;
  request->mMonitorThread = thread;
  request->mMonitorTimeoutMs = aMonitorTimeoutMs;
  request->mObserver = aObserver;
  RefPtr<bqIRunnable> monitor =
      new BitsMonitorRunnable(request, aId, aMonitorTimeoutMs, std::move(aMonitorClient));
  rv = thread->Dispatch(std::move(monitor), bqIEventTarget::DISPATCH_NORMAL);
  if (BQ_FAILED(rv)) {
    request->ShutDownMonitorThread();
    return BitsTaskError{ErrorType::FailedToDispatchRunnable, aAction, ErrorStage::MainThread,
                         ErrorCode::Bq(rv)};
  }
  return request;
}

// Covers a request dropped without a completion or a cancel: the thread is shut down and the count
// returned. Both calls do nothing if their work is already done, so an earlier finish is not
// counted twice.
BitsRequest::~BitsRequest() {
  ShutDownMonitorThread();
  FinishRequest();
}

std::string BitsRequest::Describe() const { return "BitsRequest { id: " + GuidText(mId) + " }"; }

bqresult BitsRequest::GetBitsId(bqACString& aId) {
  std::string text = GuidText(mId);
  aId.AssignChars(text.data(), text.size());
  return BQ_OK;
}

// Stop clears this flag, not the cancel, so a request whose cancel has succeeded can still read as
// pending until the monitor's stop arrives.
bqresult BitsRequest::IsPending(bool* aPending) {
  if (!aPending) return BQ_ERROR_INVALID_ARG;
  *aPending = mDownloadPending;
  return BQ_OK;
}

bqresult BitsRequest::GetStatus(bqresult* aStatus) {
  if (!aStatus) return BQ_ERROR_INVALID_ARG;
  *aStatus = mDownloadStatus;
  return BQ_OK;
}

bqresult BitsRequest::GetTransferError(uint32_t* aType) {
  if (!aType) return BQ_ERROR_INVALID_ARG;
  *aType = mTransferError ? TypeConstant(*mTransferError) : bqIBits::ERROR_TYPE_SUCCESS;
  return BQ_OK;
}

// Zero stands for no code. A cancel that takes over the status clears the code too, so 0 can come
// together with a transfer error.
bqresult BitsRequest::GetTransferErrorCode(int32_t* aCode) {
  if (!aCode) return BQ_ERROR_INVALID_ARG;
  *aCode = mTransferErrorCode.value_or(0);
  return BQ_OK;
}

bqresult BitsRequest::GetLoadGroup(bqILoadGroup**) { return BQ_ERROR_NOT_IMPLEMENTED; }
bqresult BitsRequest::SetLoadGroup(bqILoadGroup* aLoadGroup) {
  return aLoadGroup ? BQ_ERROR_NOT_IMPLEMENTED : BQ_ERROR_INVALID_ARG;
}
bqresult BitsRequest::GetLoadFlags(uint32_t*) { return BQ_ERROR_NOT_IMPLEMENTED; }
bqresult BitsRequest::SetLoadFlags(uint32_t) { return BQ_ERROR_NOT_IMPLEMENTED; }
bqresult BitsRequest::GetTRRMode(uint32_t*) { return BQ_ERROR_NOT_IMPLEMENTED; }
bqresult BitsRequest::SetTRRMode(uint32_t) { return BQ_ERROR_NOT_IMPLEMENTED; }
bqresult BitsRequest::GetCanceledReason(bqACString&) { return BQ_ERROR_NOT_IMPLEMENTED; }
bqresult BitsRequest::SetCanceledReason(const bqACString&) { return BQ_ERROR_NOT_IMPLEMENTED; }
// The reason text is dropped; the status alone takes part in the cancel.
bqresult BitsRequest::CancelWithReason(bqresult aStatus, const bqACString&) {
  return Cancel(aStatus);
}

// Asks for a live monitor as well as an unfinished request. Stop drops mMonitorThread without
// finishing the request, so once the transfer has stopped, pausing or changing priority is refused
// here, while Complete, which uses CheckUnfinished, still goes through.
std::optional<BitsTaskError> BitsRequest::CheckMonitoring(ErrorAction aAction) {
  if (mFinished || !mMonitorThread) return Pretask(ErrorType::TransferAlreadyComplete, aAction);
  return std::nullopt;
}

std::optional<BitsTaskError> BitsRequest::CheckUnfinished(ErrorAction aAction) {
  if (mFinished) return Pretask(ErrorType::TransferAlreadyComplete, aAction);
  return std::nullopt;
}

// An error returned here means the task was not sent. Its Done will not run then, so the caller
// has to report the error itself.
std::optional<BitsTaskError> BitsRequest::Dispatch(ErrorAction aAction, Body aBody,
                                                   uint32_t aArgument, Finish aFinish,
                                                   bqIBitsCallback* aCallback, bool aOptional) {
  RefPtr<RequestTask> task =
      new RequestTask(this, mId, aCallback, aBody, aArgument, aFinish, aAction, aOptional);
  return mService->DispatchToCommandThread(task, RunnableName(aAction), aAction);
}

// Common path of the operations that need no finish step. A null callback is the one failure
// returned directly; an error from aCheck or Dispatch goes to the callback while the method
// returns BQ_OK, so the caller does not hear of it twice.
bqresult BitsRequest::WithCallback(bqIBitsCallback* aCallback, ErrorAction aAction,
                                   std::optional<BitsTaskError> (BitsRequest::*aCheck)(ErrorAction),
                                   Body aBody, uint32_t aArgument) {
  if (!aCallback) return BQ_ERROR_INVALID_ARG;
  std::optional<BitsTaskError> error = (this->*aCheck)(aAction);
  if (!error) error = Dispatch(aAction, aBody, aArgument, Finish::None, aCallback, false);
  if (error) (void)DispatchRequestResult(*error, aCallback, nullptr, false);
  return BQ_OK;
}

bqresult BitsRequest::ChangeMonitorInterval(uint32_t aMs, bqIBitsCallback* aCallback) {
  if (!aCallback) return BQ_ERROR_INVALID_ARG;
  // Valid intervals run from 1 to one below the monitor timeout: with a timeout of 1000, 999 is
  // accepted while 0 and 1000 are answered with InvalidArgument. The test comes before the state
  // check, so a bad interval is reported as such even on a finished request.
  if (aMs == 0 || aMs >= mMonitorTimeoutMs) {
    (void)DispatchRequestResult(Pretask(ErrorType::InvalidArgument, ErrorAction::SetMonitorInterval),
                                aCallback, nullptr, false);
    return BQ_OK;
  }
  // The lambda captures nothing because a body is a plain function pointer that runs later on the
  // command thread. The one value it needs travels in the task as aArg.
  return WithCallback(aCallback, ErrorAction::SetMonitorInterval, &BitsRequest::CheckMonitoring,
                      [](BitsClient& aClient, const GUID& aId, uint32_t aArg) {
                        return aClient.ChangeMonitorInterval(aId, aArg);
                      },
                      aMs);
}

bqresult BitsRequest::SetPriorityHigh(bqIBitsCallback* aCallback) {
  return WithCallback(aCallback, ErrorAction::SetPriority, &BitsRequest::CheckMonitoring,
                      [](BitsClient& aClient, const GUID& aId, uint32_t) {
                        return aClient.SetJobPriority(aId, true);
                      },
                      0);
}

bqresult BitsRequest::SetPriorityLow(bqIBitsCallback* aCallback) {
  return WithCallback(aCallback, ErrorAction::SetPriority, &BitsRequest::CheckMonitoring,
                      [](BitsClient& aClient, const GUID& aId, uint32_t) {
                        return aClient.SetJobPriority(aId, false);
                      },
                      0);
}

bqresult BitsRequest::SetNoProgressTimeout(uint32_t aSeconds, bqIBitsCallback* aCallback) {
  return WithCallback(aCallback, ErrorAction::SetNoProgressTimeout, &BitsRequest::CheckMonitoring,
                      [](BitsClient& aClient, const GUID& aId, uint32_t aArg) {
                        return aClient.SetJobNoProgressTimeout(aId, aArg);
                      },
                      aSeconds);
}

namespace {

Result<Unit> SuspendBody(BitsClient& aClient, const GUID& aId, uint32_t) {
  return aClient.SuspendJob(aId);
}
Result<Unit> ResumeBody(BitsClient& aClient, const GUID& aId, uint32_t) {
  return aClient.ResumeJob(aId);
}
Result<Unit> CancelBody(BitsClient& aClient, const GUID& aId, uint32_t) {
  return aClient.CancelJob(aId);
}
Result<Unit> CompleteBody(BitsClient& aClient, const GUID& aId, uint32_t) {
  return aClient.CompleteJob(aId);
}

}  // namespace

bqresult BitsRequest::SuspendAsync(bqIBitsCallback* aCallback) {
  return WithCallback(aCallback, ErrorAction::Suspend, &BitsRequest::CheckMonitoring, SuspendBody,
                      0);
}

bqresult BitsRequest::ResumeAsync(bqIBitsCallback* aCallback) {
  return WithCallback(aCallback, ErrorAction::Resume, &BitsRequest::CheckMonitoring, ResumeBody,
                      0);
}

// BQ_OK means that the suspend was sent, not that the job is suspended. There is no callback to
// hear of a later failure, so the task is marked optional and Done logs the outcome.
bqresult BitsRequest::Suspend() {
  std::optional<BitsTaskError> error = CheckMonitoring(ErrorAction::Suspend);
  if (!error) error = Dispatch(ErrorAction::Suspend, SuspendBody, 0, Finish::None, nullptr, true);
  return ResultOf(error);
}

bqresult BitsRequest::Resume() {
  std::optional<BitsTaskError> error = CheckMonitoring(ErrorAction::Resume);
  if (!error) error = Dispatch(ErrorAction::Resume, ResumeBody, 0, Finish::None, nullptr, true);
  return ResultOf(error);
}

// Has to work after the monitor has stopped, hence the weaker check. The finish step returns the
// service's count on success alone, so a failed completion leaves the request unfinished and can
// be tried again.
bqresult BitsRequest::Complete(bqIBitsCallback* aCallback) {
  if (!aCallback) return BQ_ERROR_INVALID_ARG;
  std::optional<BitsTaskError> error = CheckUnfinished(ErrorAction::Complete);
  if (!error) {
    error = Dispatch(ErrorAction::Complete, CompleteBody, 0, Finish::Complete, aCallback, false);
  }
  if (error) (void)DispatchRequestResult(*error, aCallback, nullptr, false);
  return BQ_OK;
}

// Allows one cancel in flight at a time. mCancelAction is 0 when none is running, 1 while the task
// is out, 2 when the monitor's stop has come in meanwhile and waits, and 3 when the cancel has
// succeeded before any stop came.
std::optional<BitsTaskError> BitsRequest::StartCancel(bqresult aStatus,
                                                      bqIBitsCallback* aCallback,
                                                      bool aOptional) {
  const ErrorAction action = ErrorAction::Cancel;
  // The status may become the download's final one, so a success code is refused.
  if (!BQ_FAILED(aStatus)) return Pretask(ErrorType::InvalidArgument, action);
  if (mFinished) return Pretask(ErrorType::TransferAlreadyComplete, action);
  if (mCancelAction != 0) return Pretask(ErrorType::OperationAlreadyInProgress, action);
  mCancelAction = 1;
  // Remembers whether the download was still sound when the cancel began. A failure already
  // recorded by then is kept and not replaced by the cancel status.
  mStatusWasSuccessAtCancel = BQ_SUCCEEDED(mDownloadStatus);
  mCancelStatus = aStatus;
  std::optional<BitsTaskError> error =
      Dispatch(action, CancelBody, 0, Finish::Cancel, aCallback, aOptional);
  // With no task there will be no CancelFinish, so the state goes back to 0; otherwise a later
  // Stop would wait for it forever.
  if (error) mCancelAction = 0;
  return error;
}

bqresult BitsRequest::CancelAsync(bqresult aStatus, bqIBitsCallback* aCallback) {
  if (!aCallback) return BQ_ERROR_INVALID_ARG;
  if (auto error = StartCancel(aStatus, aCallback, false)) {
    (void)DispatchRequestResult(*error, aCallback, nullptr, false);
  }
  return BQ_OK;
}

bqresult BitsRequest::Cancel(bqresult aStatus) {
  return ResultOf(StartCancel(aStatus, nullptr, true));
}

// Gives the monitor the full error, where Cancel flattens it to a single code.
std::optional<BitsTaskError> BitsRequest::CancelFromMonitor(bqresult aStatus) {
  return StartCancel(aStatus, nullptr, true);
}

// The flag is set before the call, so an observer that calls back into the request finds it
// started.
bqresult BitsRequest::MarkStartedAndNotify() {
  mStarted = true;
  return mObserver->OnStartRequest(this);
}

// A successful completion, a successful cancel and the destructor all lead here, and mFinished
// makes sure the count is returned once. The last count takes the command thread and its client
// down, so the checks refuse further operations once the flag is set.
void BitsRequest::FinishRequest() {
  if (mFinished) return;
  mFinished = true;
  if (mService) mService->DecrementRequestCount();
}

void BitsRequest::RunFinish(Finish aFinish, bool aSucceeded) {
  if (aFinish == Finish::Complete) {
    if (aSucceeded) FinishRequest();
  } else if (aFinish == Finish::Cancel) {
    CancelFinish(aSucceeded);
  }
}

// From state 1, success leads to 3 and waits for the monitor's stop, while failure returns to 0
// and the download goes on. From state 2 the monitor has already reported its stop and will not
// repeat it, so both success and failure run it here.
void BitsRequest::CancelFinish(bool aSucceeded) {
  if (mCancelAction != 1 && mCancelAction != 2) {
    HLV_LOG(gBitsLog, LogLevel::Error, "End of cancel action, but cancel action is not in progress!");
    return;
  }
  HLV_LOG(gBitsLog, LogLevel::Info, "Finishing cancel action. cancel success = %s",
          aSucceeded ? "true" : "false");
  // This comes after a deferred stop has stored its own outcome and so wins over it: a download
  // that was sound when cancelled ends with the cancel status, even if the monitor reported
  // another result meanwhile.
  if (aSucceeded && mStatusWasSuccessAtCancel) {
    mDownloadStatus = mCancelStatus;
    mTransferError = ErrorType::BitsStateCancelled;
    mTransferErrorCode.reset();
  }
  // Read before the state changes. Stop defers again in state 1 or 2, so both deferred branches go
  // back to 0 before calling it.
  bool deferred = mCancelAction == 2;
  if (!aSucceeded) {
    mCancelAction = 0;
    if (!deferred) return;
  } else if (!deferred) {
    mCancelAction = 3;
    FinishRequest();
    return;
  } else {
    mCancelAction = 0;
    FinishRequest();
  }
  HLV_LOG(gBitsLog, LogLevel::Info, "Running deferred OnStopRequest");
  // No record is passed, because the monitor's was stored when the stop was deferred; storing it
  // again would undo the cancel status set above.
  Stop(std::nullopt);
}

// Tells the observer at most once, as a null mMonitorThread marks a request already stopped. When
// a cancel races with the end of a download, the cancel sets 1, this call stores the outcome, sets
// 2 and returns; CancelFinish then settles the status and calls again from 0, which sends
// OnStopRequest.
void BitsRequest::Stop(const std::optional<StopRecord>& aRecord) {
  if (!mMonitorThread) return;
  auto record = [&] {
    if (!aRecord) return;
    mDownloadStatus = aRecord->mStatus;
    mTransferError = aRecord->mErrorType;
    mTransferErrorCode = aRecord->mHresult;
  };
  if (mCancelAction == 1 || mCancelAction == 2) {
    record();
    HLV_LOG(gBitsLog, LogLevel::Info, "Deferring OnStopRequest until Cancel Task completes");
    mCancelAction = 2;
    return;
  }
  // In state 3 CancelFinish has already settled the status, so the monitor's record must not
  // overwrite it.
  if (mCancelAction == 0) record();
  mDownloadPending = false;
  // Done before the observer is called, so a call back into the request sees monitoring as over
  // and cannot stop it a second time.
  ShutDownMonitorThread();
  RefPtr<bqIRequestObserver> observer = mObserver;
  (void)observer->OnStopRequest(this, mDownloadStatus);  // the observer's answer ends nothing more
}

// The member is emptied before the shutdown, so even if AsyncShutdown fails the request counts as
// no longer monitored, and a second call returns early.
void BitsRequest::ShutDownMonitorThread() {
  RefPtr<bqIThread> thread = std::move(mMonitorThread);
  mMonitorThread = nullptr;
  if (!thread) return;
  bqresult rv = thread->AsyncShutdown();
  if (BQ_FAILED(rv)) {
    HLV_LOG(gBitsLog, LogLevel::Warning, "Failed to shut down monitor thread: %s",
            ResultName(rv).c_str());
    HLV_LOG(gBitsLog, LogLevel::Warning, "Releasing reference to thread that failed to shut down!");
  }
}

}  // namespace halvane::bits
