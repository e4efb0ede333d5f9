/*
 * Watches one download by passing a single runnable back and forth between two threads. On the
 * monitor thread it waits for a poll to fall due and reads the job's status; on the main thread it
 * passes start, progress and stop on to the request, then queues itself again unless the job has
 * ended. Each leg queues the next one, so the state they share is stored under the lock before the
 * dispatch. The request is taken out, used and released on the main thread, and failures on the
 * monitor thread are sent there for clean-up.
 */
#include "toolkit/components/bitsdownload/BitsMonitor.h"

#include "kelcom/containers/ResultCodes.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/protocol/jar/bqJARChannel.h"

namespace halvane::bits {

namespace {

using Clock = std::chrono::steady_clock;

std::string ResultName(bqresult aResult) {
  bqCString name;
  ResultCodeToName(aResult, name);
  return std::string(name.get(), name.Length());
}

}  // namespace

// Blocks until a poll is due and returns the status, or the reason the monitor must end. The
// timeout covers the wait of this call only, not the whole download. Once it returns an error the
// state is marked stopped, so a further call gives NotConnected.
std::variant<JobStatus, StatusError> WaitAndPoll(BitsMonitorClient& aClient,
                                                 uint32_t aMonitorTimeoutMs) {
  MonitorState& state = *aClient.mState;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(aMonitorTimeoutMs);
  {
    MutexAutoLock lock(state.mLock);
    while (true) {
      // Checked first on each pass, so a stop wins over a pending notification, a due poll and the
      // timeout.
      if (state.mStopped) return StatusError::NotConnected;
      Clock::time_point now = Clock::now();
      if (now >= deadline) {
        state.mStopped = true;
        return StatusError::Timeout;
      }
      // The first call polls without waiting. A notification also forces a poll, and its flag is
      // cleared before the read, so one that arrives during the read triggers another poll on the
      // next call.
      if (!aClient.mLastPoll || state.mNotified) {
        state.mNotified = false;
        break;
      }
      // The wait ends at the next poll or the deadline, whichever is sooner. With an interval of
      // 500 ms and a timeout of 1000 ms, a poll just made is followed by one 500 ms later. With an
      // interval of 5000 ms the deadline comes first and the call returns Timeout.
      Clock::time_point next =
          std::min(*aClient.mLastPoll + std::chrono::milliseconds(state.mInterval), deadline);
      if (now >= next) break;
      int64_t wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
      (void)state.mCondition.wait_for(state.mLock, wait);  // the loop looks again either way
    }
  }
  // Taken before the read, so a slow read does not push back the following poll. The lock is
  // already released, which leaves notifications and stop requests free to get in meanwhile.
  aClient.mLastPoll = Clock::now();
  auto status = BitsClient::QueryStatus(aClient);
  if (auto* message = std::get_if<std::string>(&status)) {
    HLV_LOG(gBitsLog, LogLevel::Info, "Job status could not be read: %s", message->c_str());
    MutexAutoLock lock(state.mLock);
    state.mStopped = true;
    return StatusError::StatusReadFailed;
  }
  return std::get<JobStatus>(status);
}

BQ_IMPL_ISUPPORTS(BitsMonitorRunnable, bqIRunnable, bqINamed)

BitsMonitorRunnable::BitsMonitorRunnable(BitsRequest* aRequest, const GUID& aId,
                                         uint32_t aMonitorTimeoutMs,
                                         std::unique_ptr<BitsMonitorClient> aClient)
    : mRequest(std::make_unique<ThreadBoundRef<BitsRequest>>(aRequest)),
      mId(aId),
      mMonitorTimeoutMs(aMonitorTimeoutMs),
      mClient(std::move(aClient)) {}

BitsMonitorRunnable::~BitsMonitorRunnable() = default;

bqresult BitsMonitorRunnable::GetName(bqACString& aName) {
  aName.AssignChars("BitsRequest::Monitor");
  return BQ_OK;
}

// The thread decides which leg runs. A stopped runnable only arrives here to be cleaned up, as
// Fail arranges from the monitor thread.
bqresult BitsMonitorRunnable::Run() {
  if (mStopped) {
    CleanUp();
    return BQ_ERROR_FAILURE;
  }
  return BQ_IsMainThread() ? ReportingLeg() : PollingLeg();
}

bqresult BitsMonitorRunnable::Fail(const std::string& aMessage) {
  HLV_LOG(gBitsLog, LogLevel::Error, "%s", aMessage.c_str());
  mStopped = true;
  if (BQ_IsMainThread()) {
    CleanUp();
    return BQ_ERROR_FAILURE;
  }
  // The request may only be released on the main thread: the clean-up runs there.
  (void)halvane::DispatchToMainThread(RefPtr<bqIRunnable>(this));
  return BQ_ERROR_FAILURE;
}

void BitsMonitorRunnable::CleanUp() {
  if (!BQ_IsMainThread()) {
    HLV_LOG(gBitsLog, LogLevel::Error,
            "Attempting to free data on the main thread, but not on the main thread");
    return;
  }
  std::unique_ptr<ThreadBoundRef<BitsRequest>> request;
  {
    MutexAutoLock lock(mLock);
    // Moved out under the lock but released after it, so that the request's destructor does not
    // run with mLock held. A second call finds nothing and does nothing.
    request = std::move(mRequest);
  }
  if (request) RefPtr<BitsRequest> released = request->Take();
}

// Takes the client out for the length of the wait, so that mLock is not held while the thread
// blocks.
bqresult BitsMonitorRunnable::PollingLeg() {
  std::unique_ptr<BitsMonitorClient> client;
  {
    MutexAutoLock lock(mLock);
    client = std::move(mClient);
  }
  if (!client) return Fail("Missing monitor client");
  auto status = WaitAndPoll(*client, mMonitorTimeoutMs);
  {
    MutexAutoLock lock(mLock);
    // Status and client go back before the dispatch, because the main thread may run the next leg
    // before Dispatch returns.
    mStatus = std::move(status);
    mClient = std::move(client);
  }
  RefPtr<bqIThread> main;
  bqresult rv = GetMainThreadInto(getter_AddRefs(main));
  if (BQ_FAILED(rv)) return Fail("Unable to get main thread: " + ResultName(rv));
  rv = main->Dispatch(RefPtr<bqIRunnable>(this), bqIEventTarget::DISPATCH_NORMAL);
  if (BQ_FAILED(rv)) return Fail("Unable to dispatch to main thread: " + ResultName(rv));
  return BQ_OK;
}

bqresult BitsMonitorRunnable::ReportingLeg() {
  std::optional<std::variant<JobStatus, StatusError>> status;
  std::unique_ptr<ThreadBoundRef<BitsRequest>> holder;
  {
    MutexAutoLock lock(mLock);
    status = std::move(mStatus);
    // Moving from an optional leaves it engaged, so the reset is what lets a later leg detect a
    // missing status.
    mStatus.reset();
    holder = std::move(mRequest);
  }
  if (!status) {
    MutexAutoLock lock(mLock);
    mRequest = std::move(holder);
    return Fail("Missing status object");
  }
  if (!holder) return Fail("Missing request");
  if (!holder->OnOwningThread()) {
    MutexAutoLock lock(mLock);
    mRequest = std::move(holder);
    return Fail("BitsRequest is on the wrong thread");
  }
  RefPtr<BitsRequest> request = holder->Take();
  holder = nullptr;
  if (!request) return Fail("Missing request");
  // The next reporting leg, or the clean-up after a failure, looks for the request in mRequest, so
  // this must run before either can happen.
  auto putBack = [&] {
    MutexAutoLock lock(mLock);
    mRequest = std::make_unique<ThreadBoundRef<BitsRequest>>(request);
  };

  const JobStatus* job = std::get_if<JobStatus>(&*status);
  // Queued (0) and connecting (1) jobs have not started yet; transferring (2) and later states
  // have. A failed status also counts as a start, so that the start notification still precedes
  // the stop.
  if (!mStarted && (!job || job->mState >= BG_JOB_STATE_TRANSFERRING)) {
    mStarted = true;
    if (!request->Started()) {
      bqresult rv = request->MarkStartedAndNotify();
      if (BQ_FAILED(rv)) {
        HLV_LOG(gBitsLog, LogLevel::Info, "Cancelling download because OnStartRequest rejected "
                "with: %s", ResultName(rv).c_str());
        // A rejected start only asks for cancellation. The leg goes on with the status it has, and
        // the end is reported when a later poll shows it.
        if (auto error = request->CancelFromMonitor(BQ_ERROR_ABORT)) {
          HLV_LOG(gBitsLog, LogLevel::Warning, "Failed to cancel download: %s",
                  error->Describe().c_str());
        }
      }
    }
  }
  if (mStarted && job) {
    RefPtr<bqIProgressEventSink> sink;
    if (BQ_SUCCEEDED(CallQueryInterface(request->Observer(), getter_AddRefs(sink))) && sink) {
      // -1 tells the sink that the total size is unknown.
      int64_t total = job->mTotal ? int64_t(*job->mTotal) : -1;
      (void)sink->OnProgress(request, int64_t(job->mTransferred), total);  // advisory only
    }
  }
  // A transient error is not an end, because the service retries such jobs by itself; polling
  // continues.
  bool ending = !job || job->mState == BG_JOB_STATE_ERROR ||
                job->mState == BG_JOB_STATE_TRANSFERRED ||
                job->mState == BG_JOB_STATE_ACKNOWLEDGED || job->mState == BG_JOB_STATE_CANCELLED;
  if (!ending) {
    RefPtr<bqIThread> thread = request->MonitorThread();
    // Must precede the dispatch, since the other leg can start right away, and also the failure
    // returns below, whose clean-up releases the request from mRequest.
    putBack();
    if (!thread) return Fail("Missing monitor thread");
    bqresult rv = thread->Dispatch(RefPtr<bqIRunnable>(this), bqIEventTarget::DISPATCH_NORMAL);
    if (BQ_FAILED(rv)) return Fail("Unable to dispatch to thread: " + ResultName(rv));
    return BQ_OK;
  }
  StopRecord record;
  if (job) {
    switch (job->mState) {
      case BG_JOB_STATE_CANCELLED:
        record = {BQ_ERROR_ABORT, ErrorType::BitsStateCancelled, std::nullopt};
        break;
      case BG_JOB_STATE_ERROR:
        record = {BQ_ERROR_FAILURE, ErrorType::BitsStateError, job->mErrorHresult};
        break;
      // Transferred and acknowledged jobs keep the default record.
      default:
        break;
    }
  } else {
    switch (std::get<StatusError>(*status)) {
      case StatusError::StatusReadFailed:
        record = {BQ_ERROR_FAILURE, ErrorType::FailedToGetJobStatus, std::nullopt};
        break;
      case StatusError::NotConnected:
        record = {BQ_ERROR_FAILURE, ErrorType::PipeNotConnected, std::nullopt};
        break;
      case StatusError::Timeout:
        record = {BQ_ERROR_FAILURE, ErrorType::PipeTimeout, std::nullopt};
        break;
    }
  }
  // The request was not put back and nothing is dispatched, so this ends the cycle. The last
  // reference held here is dropped on the main thread.
  request->Stop(record);
  request = nullptr;
  return BQ_OK;
}

}  // namespace halvane::bits
