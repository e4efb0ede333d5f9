/*
 * Starts, finds and controls background download jobs over COM and reads their status. An
 * operation that needs the service makes its own manager connection, works on one job and turns a
 * failure into an error value, so no manager or job pointer is kept between calls. Starting or
 * monitoring a job also registers a callback sink, which shares a MonitorState with the returned
 * BitsMonitorClient. Notifications, stop requests and interval changes reach the monitor through
 * that state's lock and condition. The map of monitors holds weak references and has no lock of
 * its own, so the calls that use it must come from one thread.
 */
#include "toolkit/components/bitsdownload/BitsClient.h"

#include <string.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "kelcom/strings/bqEncoding.h"
#include "platform/win/ole32.h"

namespace halvane::bits {

namespace {

constexpr IID kIID_IUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// Kept apart from other GetJob failures because FindJob reports it as "not found" instead of as an
// error.
constexpr HRESULT kJobNotFound = HRESULT(0x80200001);

bool SameIid(const IID& aA, const IID& aB) { return memcmp(&aA, &aB, sizeof(IID)) == 0; }

// A failed client call: its name and HRESULT, or a message.
struct ClientError {
  // The kind selects the ErrorType in ToTaskError. mText enters the result only for Message; the
  // other kinds report mHr.
  enum Kind { Connect, CreateJob, AddFile, Setting, Resume, Other, Message, FindJob } mKind;
  std::string mText;
  HRESULT mHr = S_OK;
};

// Owns one COM reference and releases it on scope exit. It never calls AddRef, so it suits
// out-parameters that hand over a reference already counted. Copying is deleted because two
// holders of one pointer would release it twice.
template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  ~Com() {
    if (mPtr) mPtr->Release();
  }
  // Out and OutVoid expect an empty holder: a pointer already stored would be overwritten without
  // its Release.
  T** Out() { return &mPtr; }
  void** OutVoid() { return reinterpret_cast<void**>(&mPtr); }
  T* operator->() const { return mPtr; }
  T* get() const { return mPtr; }

 private:
  T* mPtr = nullptr;
};

// Takes ownership of a string allocated with the COM task allocator: copies it as UTF-8, then
// frees it, so the caller must not use aText again. Null gives an empty string, and CoTaskMemFree
// accepts null.
std::string TakeTaskString(LPWSTR aText) {
  std::string out;
  if (aText) {
    AutoCStringFromUTF16 utf8(aText, std::char_traits<char16_t>::length(aText));
    out.assign(utf8.get(), utf8.Length());
  }
  CoTaskMemFree(aText);
  return out;
}

std::u16string Wide(const std::string& aUtf8) {
  AutoStringFromUTF8 wide{bqDependentCString(aUtf8.data(), aUtf8.size())};
  return std::u16string(wide.get(), wide.Length());
}

// COM in the multithreaded apartment, once per thread, undone when the thread ends.
struct ThreadApartment {
  HRESULT mResult;
  ThreadApartment() : mResult(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ThreadApartment() {
    // S_FALSE, the result when COM was already initialized on this thread, also counts as success
    // and needs its own CoUninitialize. A failed initialization must not be balanced.
    if (SUCCEEDED(mResult)) CoUninitialize();
  }
};

std::optional<ClientError> ConnectToManager(Com<IBackgroundCopyManager>& aManager) {
  // Initialized on the thread's first connection, and the result is kept, so a failure here
  // repeats for every later call on the same thread. Being thread-local, it outlives the Com
  // holders on the callers' stacks, which must release their pointers before CoUninitialize runs.
  thread_local ThreadApartment sApartment;
  if (FAILED(sApartment.mResult)) {
    return ClientError{ClientError::Connect, "CoInitializeEx", sApartment.mResult};
  }
  HRESULT hr = CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_LOCAL_SERVER,
                                IID_IBackgroundCopyManager, aManager.OutVoid());
  if (FAILED(hr)) return ClientError{ClientError::Connect, "CoCreateInstance", hr};
  return std::nullopt;
}

// Receives the service's callbacks and wakes the monitor. It holds the state weakly, so a sink the
// service still references does not keep a finished monitor's state alive.
class BitsCallbackSink final : public IBackgroundCopyCallback {
 public:
  explicit BitsCallbackSink(std::weak_ptr<MonitorState> aState) : mState(std::move(aState)) {}
  HRESULT QueryInterface(REFIID aIid, void** aObject) override {
    if (!aObject) return E_POINTER;
    if (SameIid(aIid, kIID_IUnknown) || SameIid(aIid, IID_IBackgroundCopyCallback)) {
      AddRef();
      *aObject = static_cast<IBackgroundCopyCallback*>(this);
      return S_OK;
    }
    *aObject = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++mRefCnt; }
  ULONG Release() override {
    // The new count is kept in a local because the object, and mRefCnt with it, may be gone after
    // the delete.
    ULONG count = --mRefCnt;
    if (count == 0) delete this;
    return count;
  }
  HRESULT JobTransferred(IBackgroundCopyJob*) override { return Wake(); }
  HRESULT JobError(IBackgroundCopyJob*, IBackgroundCopyError*) override { return Wake(); }
  // RegisterNotifications does not ask for modification events, so this one has nobody to wake.
  HRESULT JobModification(IBackgroundCopyJob*, DWORD) override { return S_OK; }

 private:
  // Private, so that the sink can only be destroyed through Release.
  ~BitsCallbackSink() = default;
  HRESULT Wake() {
    // The strong reference keeps the mutex and condition alive while they are used. It is declared
    // before the lock, so the mutex is unlocked before this reference is dropped. An expired state
    // means the monitor has gone, and the callback fails.
    std::shared_ptr<MonitorState> state = mState.lock();
    if (!state) return E_FAIL;
    MutexAutoLock lock(state->mLock);
    // The flag makes the wake-up stick: if the monitor is busy reading a status and not waiting,
    // it still finds the flag set on its next pass. Several notifications before that pass merge
    // into one poll.
    state->mNotified = true;
    state->mCondition.notify_all();
    return S_OK;
  }
  // Starts at 1 for the creator, which RegisterNotifications gives up once the job has been handed
  // the sink.
  std::atomic<ULONG> mRefCnt{1};
  std::weak_ptr<MonitorState> mState;
};

// Maps a failed client call to the error reported for aAction. aControlType is the type used for
// Resume and Other failures of the control actions, where the action itself says more than the
// failed call does.
BitsTaskError ToTaskError(const ClientError& aError, ErrorAction aAction,
                          ErrorType aControlType) {
  BitsTaskError error;
  error.mAction = aAction;
  error.mStage = ErrorStage::BitsClient;
  error.mCode = ErrorCode::Hr(aError.mHr);
  bool start = aAction == ErrorAction::StartDownload;
  bool monitor = aAction == ErrorAction::MonitorDownload;
  switch (aError.mKind) {
    case ClientError::Connect:
      error.mType = ErrorType::FailedToConnectToBcm;
      break;
    case ClientError::CreateJob:
      error.mType = ErrorType::FailedToCreateBitsJob;
      break;
    case ClientError::AddFile:
      error.mType = ErrorType::FailedToAddFileToJob;
      break;
    case ClientError::Setting:
      error.mType = ErrorType::FailedToApplyBitsJobSettings;
      break;
    case ClientError::Resume:
      // The same failed call has two meanings: while starting a download it is a step of the
      // start, otherwise it is the requested action itself.
      error.mType = start ? ErrorType::FailedToResumeBitsJob : aControlType;
      break;
    case ClientError::Other:
      error.mType = start || monitor ? ErrorType::OtherBitsError : aControlType;
      break;
    case ClientError::FindJob:
      error.mType = ErrorType::FailedToGetBitsJob;
      break;
    case ClientError::Message:
      // S_FALSE is not a failure code, so it can serve as StartJob's marker for a bad path. The
      // HRESULT code set above is then replaced by the text.
      error.mType = start && aError.mHr == S_FALSE ? ErrorType::InvalidArgument
                                                   : ErrorType::OtherBitsClientError;
      error.mCode = ErrorCode::Text(aError.mText);
      break;
  }
  return error;
}

BitsTaskError NotFound(ErrorAction aAction) {
  return BitsTaskError{ErrorType::BitsJobNotFound, aAction, ErrorStage::BitsClient, {}};
}

// Finds the job, which must carry aName; a job under another name counts as absent.
std::optional<ClientError> FindJob(IBackgroundCopyManager* aManager, const GUID& aId,
                                   const std::string& aName, Com<IBackgroundCopyJob>& aJob,
                                   bool& aFound) {
  aFound = false;
  // On failure aJob may already hold a pointer; the caller's holder releases it. Callers must look
  // at aFound before using the job, since an absent job is not returned as an error.
  HRESULT hr = aManager->GetJob(aId, aJob.Out());
  if (hr == kJobNotFound) return std::nullopt;
  if (FAILED(hr)) return ClientError{ClientError::FindJob, "IBackgroundCopyManager::GetJob", hr};
  LPWSTR name = nullptr;
  hr = aJob->GetDisplayName(&name);
  if (FAILED(hr)) {
    return ClientError{ClientError::FindJob, "IBackgroundCopyJob::GetDisplayName", hr};
  }
  aFound = TakeTaskString(name) == aName;
  return std::nullopt;
}

// Resolves links and dot segments to an absolute path. The path must exist. An empty return means
// failure, with the reason in aError; a successful result is never empty.
std::string Canonical(const std::string& aPath, std::string& aError) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(aPath, error);
  if (error) {
    aError = error.message();
    return {};
  }
  return canonical.string();
}

// Tests containment by whole path components, for paths that are already canonical. With prefix
// "/data", "/data/a" passes because the character at index 5 is '/', while "/database" has 'b'
// there and fails. The root is handled first, since it already ends in the separator the last test
// looks for.
bool Within(const std::string& aPath, const std::string& aPrefix) {
  if (aPrefix == "/") return true;
  return aPath == aPrefix ||
         (aPath.size() > aPrefix.size() && aPath.compare(0, aPrefix.size(), aPrefix) == 0 &&
          aPath[aPrefix.size()] == '/');
}

// Creates a fresh MonitorState and attaches it to the job through a new sink. The caller must keep
// aState, because the sink's reference is weak and notifications are refused once the state is
// gone.
std::optional<ClientError> RegisterNotifications(IBackgroundCopyJob* aJob,
                                                 std::shared_ptr<MonitorState>& aState,
                                                 uint32_t aIntervalMs) {
  aState = std::make_shared<MonitorState>();
  aState->mInterval = aIntervalMs;
  auto* sink = new BitsCallbackSink(aState);
  HRESULT hr = aJob->SetNotifyInterface(sink);
  // Drops the creator's reference. If the job accepted the sink, its own reference keeps it alive;
  // if not, the sink is destroyed here.
  sink->Release();
  if (FAILED(hr)) return ClientError{ClientError::Other, "IBackgroundCopyJob::SetNotifyInterface", hr};
  hr = aJob->SetNotifyFlags(BG_NOTIFY_JOB_TRANSFERRED | BG_NOTIFY_JOB_ERROR);
  if (FAILED(hr)) return ClientError{ClientError::Other, "IBackgroundCopyJob::SetNotifyFlags", hr};
  return std::nullopt;
}

}  // namespace

// Returns the job's state if a monitor still owns it, otherwise null. Expired entries are removed
// as they are met.
std::shared_ptr<MonitorState> BitsClient::LiveState(const GUID& aId) {
  auto it = mMonitors.find(aId);
  if (it == mMonitors.end()) return nullptr;
  std::shared_ptr<MonitorState> state = it->second.lock();
  if (!state) mMonitors.erase(it);
  return state;
}

bool BitsClient::StopMonitor(const GUID& aId) {
  std::shared_ptr<MonitorState> state = LiveState(aId);
  if (!state) return false;
  // The flag is set under the lock that the monitor holds while it checks and starts to wait, so
  // the stop cannot slip in between the two and be missed.
  MutexAutoLock lock(state->mLock);
  state->mStopped = true;
  state->mCondition.notify_all();
  return true;
}

// Checks the target path before contacting the service, then creates, configures and resumes the
// job. Notifications are attached before Resume, so even a download that finishes at once is
// reported. The monitor is entered in the map only after every step has succeeded.
Result<StartResult> BitsClient::StartJob(const std::string& aUrl, const std::string& aSavePath,
                                         const std::string& aHeaders, uint32_t aNoProgressSecs,
                                         uint32_t aIntervalMs, uint32_t aProxyUsage) {
  const ErrorAction action = ErrorAction::StartDownload;
  auto fail = [&](ClientError aError) {
    return ToTaskError(aError, action, ErrorType::OtherBitsError);
  };
  // The path check's messages count as invalid arguments (S_FALSE marks them).
  auto pathError = [&](std::string aText) {
    return fail(ClientError{ClientError::Message, std::move(aText), S_FALSE});
  };
  std::string full = mPrefix;
  if (!aSavePath.empty() && aSavePath[0] == '/') {
    // An absolute path replaces the prefix here but must still lie within it, as checked below.
    full = aSavePath;
  } else {
    if (full.empty() || full.back() != '/') full += '/';
    full += aSavePath;
  }
  std::string error;
  std::string prefix = Canonical(mPrefix, error);
  if (prefix.empty()) return pathError("save_path_prefix.canonicalize(): " + error);
  // Only the parent directory is resolved, because the file itself need not exist yet and
  // canonicalization would fail on it.
  size_t slash = full.find_last_of('/');
  if (slash == std::string::npos || full.size() <= 1) return pathError("full_path.parent(): None");
  std::string parentPath = slash == 0 ? "/" : full.substr(0, slash);
  std::string parent = Canonical(parentPath, error);
  if (parent.empty()) return pathError("full_path.parent().canonicalize(): " + error);
  if (!Within(parent, prefix)) return pathError(parent + " is not within " + prefix);
  // Joins the resolved parent and the last component, whose leading slash is kept. "/data/x/f.bin"
  // splits at index 7 into "/data/x" and "/f.bin". For the root the parent is dropped, so "/f.bin"
  // does not become "//f.bin".
  const std::string target = (parent == "/" ? "" : parent) + full.substr(slash);

  Com<IBackgroundCopyManager> manager;
  if (auto failure = ConnectToManager(manager)) return fail(*failure);
  Com<IBackgroundCopyJob> job;
  GUID id{};
  std::u16string name = Wide(mJobName);
  HRESULT hr = manager->CreateJob(name.c_str(), BG_JOB_TYPE_DOWNLOAD, &id, job.Out());
  if (FAILED(hr)) return fail({ClientError::CreateJob, "IBackgroundCopyManager::CreateJob", hr});
  hr = job->GetId(&id);
  if (FAILED(hr)) return fail({ClientError::Other, "IBackgroundCopyJob::GetId", hr});

  // Wraps one settings call: nothing on success, otherwise a ready error that ends StartJob.
  auto setting = [&](const char* aName, HRESULT aHr) -> std::optional<BitsTaskError> {
    if (SUCCEEDED(aHr)) return std::nullopt;
    return fail({ClientError::Setting, aName, aHr});
  };
  if (auto e = setting("IBackgroundCopyJob::SetProxySettings",
                       job->SetProxySettings(BG_JOB_PROXY_USAGE(aProxyUsage), nullptr, nullptr))) {
    return *e;
  }
  if (auto e = setting("IBackgroundCopyJob::SetMinimumRetryDelay", job->SetMinimumRetryDelay(60))) {
    return *e;
  }
  if (auto e = setting("IBackgroundCopyJob::SetNoProgressTimeout",
                       job->SetNoProgressTimeout(aNoProgressSecs))) {
    return *e;
  }
  {
    Com<IBackgroundCopyJobHttpOptions> options;
    hr = job->QueryInterface(IID_IBackgroundCopyJobHttpOptions, options.OutVoid());
    if (FAILED(hr)) return fail({ClientError::Setting, "", hr});
    // Redirects are followed and the job's remote name is updated, which is how QueryStatus can
    // notice a new URL.
    if (auto e = setting("IBackgroundCopyJobHttpOptions::SetSecurityFlags",
                         options->SetSecurityFlags(BG_HTTP_REDIRECT_POLICY_ALLOW_REPORT))) {
      return *e;
    }
  }
  {
    Com<IBackgroundCopyJobHttpOptions> options;
    hr = job->QueryInterface(IID_IBackgroundCopyJobHttpOptions, options.OutVoid());
    if (FAILED(hr)) return fail({ClientError::Setting, "", hr});
    std::u16string headers = Wide(aHeaders);
    if (auto e = setting("IBackgroundCopyJobHttpOptions::SetCustomHeaders",
                         options->SetCustomHeaders(headers.c_str()))) {
      return *e;
    }
  }
  if (auto e = setting("IBackgroundCopyJob::SetPriority",
                       job->SetPriority(BG_JOB_PRIORITY_FOREGROUND))) {
    return *e;
  }
  std::shared_ptr<MonitorState> state;
  if (auto failure = RegisterNotifications(job.get(), state, aIntervalMs)) return fail(*failure);
  std::u16string url = Wide(aUrl);
  // A rooted path without a drive names the same file in the Windows view.
  std::u16string local = Wide(target);
  hr = job->AddFile(url.c_str(), local.c_str());
  if (FAILED(hr)) return fail({ClientError::AddFile, "IBackgroundCopyJob::AddFile", hr});
  hr = job->Resume();
  if (FAILED(hr)) return fail({ClientError::Resume, "IBackgroundCopyJob::Resume", hr});
  // The map takes a weak reference, so this must come before the move below. From then on the
  // returned monitor is the owner, and the entry expires with it.
  mMonitors[id] = state;
  auto monitor = std::make_unique<BitsMonitorClient>();
  monitor->mId = id;
  monitor->mState = std::move(state);
  return StartResult{id, std::move(monitor)};
}

Result<StartResult> BitsClient::MonitorJob(const GUID& aId, uint32_t aIntervalMs) {
  const ErrorAction action = ErrorAction::MonitorDownload;
  // Ends an earlier monitor of the same job first, so that two do not run side by side. This
  // happens even if the steps below fail.
  StopMonitor(aId);
  Com<IBackgroundCopyManager> manager;
  if (auto failure = ConnectToManager(manager)) {
    return ToTaskError(*failure, action, ErrorType::OtherBitsError);
  }
  Com<IBackgroundCopyJob> job;
  bool found = false;
  if (auto failure = FindJob(manager.get(), aId, mJobName, job, found)) {
    return ToTaskError(*failure, action, ErrorType::OtherBitsError);
  }
  if (!found) return NotFound(action);
  std::shared_ptr<MonitorState> state;
  if (auto failure = RegisterNotifications(job.get(), state, aIntervalMs)) {
    return ToTaskError(*failure, action, ErrorType::OtherBitsError);
  }
  mMonitors[aId] = state;
  auto monitor = std::make_unique<BitsMonitorClient>();
  monitor->mId = aId;
  monitor->mState = std::move(state);
  return StartResult{aId, std::move(monitor)};
}

namespace {

// The common path of the control operations: connect, find the job under aName, then run aCall on
// it. The pointer given to aCall is valid only during the call. aCall builds its own errors; aType
// only serves failures before it.
template <class F>
Result<Unit> Control(const std::string& aName, const GUID& aId, ErrorAction aAction,
                     ErrorType aType, F&& aCall) {
  Com<IBackgroundCopyManager> manager;
  if (auto failure = ConnectToManager(manager)) return ToTaskError(*failure, aAction, aType);
  Com<IBackgroundCopyJob> job;
  bool found = false;
  if (auto failure = FindJob(manager.get(), aId, aName, job, found)) {
    return ToTaskError(*failure, aAction, aType);
  }
  if (!found) return NotFound(aAction);
  return aCall(job.get());
}

BitsTaskError Hresult(ErrorType aType, ErrorAction aAction, HRESULT aHr) {
  return BitsTaskError{aType, aAction, ErrorStage::BitsClient, ErrorCode::Hr(aHr)};
}

}  // namespace

Result<Unit> BitsClient::CancelJob(const GUID& aId) {
  auto result = Control(mJobName, aId, ErrorAction::Cancel, ErrorType::FailedToCancelBitsJob,
                        [](IBackgroundCopyJob* aJob) -> Result<Unit> {
                          HRESULT hr = aJob->Cancel();
                          if (FAILED(hr)) {
                            return Hresult(ErrorType::FailedToCancelBitsJob, ErrorAction::Cancel, hr);
                          }
                          return Unit{};
                        });
  // The monitor is stopped only once the job is really cancelled; after a failure the job still
  // exists and stays watched.
  if (std::holds_alternative<Unit>(result)) StopMonitor(aId);
  return result;
}

Result<Unit> BitsClient::CompleteJob(const GUID& aId) {
  auto result = Control(
      mJobName, aId, ErrorAction::Complete, ErrorType::FailedToCompleteBitsJob,
      [](IBackgroundCopyJob* aJob) -> Result<Unit> {
        HRESULT hr = aJob->Complete();
        if (FAILED(hr)) return Hresult(ErrorType::FailedToCompleteBitsJob, ErrorAction::Complete, hr);
        // A partial completion is a success code, so FAILED does not catch it. It is returned as
        // an error without a code, and the monitor is therefore not stopped below.
        if (hr == BG_S_PARTIAL_COMPLETE) {
          return BitsTaskError{ErrorType::PartiallyCompletedBitsJob, ErrorAction::Complete,
                               ErrorStage::BitsClient, {}};
        }
        return Unit{};
      });
  if (std::holds_alternative<Unit>(result)) StopMonitor(aId);
  return result;
}

Result<Unit> BitsClient::SuspendJob(const GUID& aId) {
  return Control(mJobName, aId, ErrorAction::Suspend, ErrorType::FailedToSuspendBitsJob,
                 [](IBackgroundCopyJob* aJob) -> Result<Unit> {
                   HRESULT hr = aJob->Suspend();
                   if (FAILED(hr)) {
                     return Hresult(ErrorType::FailedToSuspendBitsJob, ErrorAction::Suspend, hr);
                   }
                   return Unit{};
                 });
}

Result<Unit> BitsClient::ResumeJob(const GUID& aId) {
  return Control(mJobName, aId, ErrorAction::Resume, ErrorType::FailedToResumeBitsJob,
                 [](IBackgroundCopyJob* aJob) -> Result<Unit> {
                   HRESULT hr = aJob->Resume();
                   if (FAILED(hr)) {
                     return Hresult(ErrorType::FailedToResumeBitsJob, ErrorAction::Resume, hr);
                   }
                   return Unit{};
                 });
}

Result<Unit> BitsClient::SetJobPriority(const GUID& aId, bool aHigh) {
  return Control(mJobName, aId, ErrorAction::SetPriority, ErrorType::FailedToApplyBitsJobSettings,
                 [aHigh](IBackgroundCopyJob* aJob) -> Result<Unit> {
                   // Foreground is also the priority StartJob gives a new job, so passing false
                   // lowers it and passing true restores it.
                   HRESULT hr = aJob->SetPriority(aHigh ? BG_JOB_PRIORITY_FOREGROUND
                                                        : BG_JOB_PRIORITY_NORMAL);
                   if (FAILED(hr)) {
                     return Hresult(ErrorType::FailedToApplyBitsJobSettings,
                                    ErrorAction::SetPriority, hr);
                   }
                   return Unit{};
                 });
}

Result<Unit> BitsClient::SetJobNoProgressTimeout(const GUID& aId, uint32_t aSeconds) {
  return Control(mJobName, aId, ErrorAction::SetNoProgressTimeout,
                 ErrorType::FailedToApplyBitsJobSettings,
                 [aSeconds](IBackgroundCopyJob* aJob) -> Result<Unit> {
                   HRESULT hr = aJob->SetNoProgressTimeout(aSeconds);
                   if (FAILED(hr)) {
                     return Hresult(ErrorType::FailedToApplyBitsJobSettings,
                                    ErrorAction::SetNoProgressTimeout, hr);
                   }
                   return Unit{};
                 });
}

// Works on the shared state alone, without contacting the service, so "not found" here means that
// no monitor is live.
Result<Unit> BitsClient::ChangeMonitorInterval(const GUID& aId, uint32_t aMs) {
  std::shared_ptr<MonitorState> state = LiveState(aId);
  if (!state) return NotFound(ErrorAction::SetMonitorInterval);
  MutexAutoLock lock(state->mLock);
  state->mInterval = aMs;
  // Wakes the monitor so that it recomputes its next poll. If the interval drops from 10000 to 500
  // ms two seconds after the last poll, that poll is already due and happens at once.
  state->mCondition.notify_all();
  return Unit{};
}

// Reads everything over a fresh connection. The first failed call ends the read with a message, so
// a caller never sees a half-filled status.
std::variant<JobStatus, std::string> BitsClient::QueryStatus(BitsMonitorClient& aMonitor) {
  Com<IBackgroundCopyManager> manager;
  auto message = [&](const std::string& aCall, HRESULT aHr) -> std::string {
    // The HRESULT is printed as a signed number: 0x80200001 appears as -2145386495. The service's
    // description is added only if the manager is connected, so a failed connection gives the
    // number alone.
    std::string text = aCall + " failed: " + std::to_string(int32_t(aHr));
    LPWSTR description = nullptr;
    if (manager.get() && SUCCEEDED(manager->GetErrorDescription(aHr, 0, &description)) &&
        description) {
      text += ": " + TakeTaskString(description);
    }
    return text;
  };
  if (auto failure = ConnectToManager(manager)) return message(failure->mText, failure->mHr);
  Com<IBackgroundCopyJob> job;
  HRESULT hr = manager->GetJob(aMonitor.mId, job.Out());
  if (FAILED(hr)) return message("IBackgroundCopyManager::GetJob", hr);
  JobStatus status;
  BG_JOB_STATE state;
  hr = job->GetState(&state);
  if (FAILED(hr)) return message("IBackgroundCopyJob::GetState", hr);
  // States 0 to 8 pass unchanged and larger ones collapse to 9, so 12 becomes 9.
  status.mState = int(state) > 8 ? 9 : int(state);
  BG_JOB_PROGRESS progress;
  hr = job->GetProgress(&progress);
  if (FAILED(hr)) return message("IBackgroundCopyJob::GetProgress", hr);
  status.mTransferred = progress.BytesTransferred;
  // An unknown size leaves mTotal empty, since the marker value would otherwise look like a huge
  // real size.
  if (progress.BytesTotal != BG_SIZE_UNKNOWN) status.mTotal = progress.BytesTotal;
  ULONG errors = 0;
  hr = job->GetErrorCount(&errors);
  if (FAILED(hr)) return message("IBackgroundCopyJob::GetErrorCount", hr);
  BG_JOB_TIMES times;
  hr = job->GetTimes(&times);
  if (FAILED(hr)) return message("IBackgroundCopyJob::GetTimes", hr);
  // The error object is requested only in the two error states, as a job in another state has none
  // to give.
  if (state == BG_JOB_STATE_ERROR || state == BG_JOB_STATE_TRANSIENT_ERROR) {
    Com<IBackgroundCopyError> error;
    hr = job->GetError(error.Out());
    if (FAILED(hr)) return message("IBackgroundCopyJob::GetError", hr);
    BG_ERROR_CONTEXT context;
    HRESULT code = S_OK;
    hr = error->GetError(&context, &code);
    if (FAILED(hr)) return message("IBackgroundCopyError::GetError", hr);
    status.mErrorHresult = code;
  }
  Com<IEnumBackgroundCopyFiles> files;
  hr = job->EnumFiles(files.Out());
  if (FAILED(hr)) return message("IBackgroundCopyJob::EnumFiles", hr);
  Com<IBackgroundCopyFile> file;
  ULONG fetched = 0;
  hr = files->Next(1, file.Out(), &fetched);
  if (FAILED(hr)) return message("IEnumBackgroundCopyFiles::Next", hr);
  // Next also succeeds when it has no file to return, so the count decides. Only the first file is
  // looked at; StartJob adds just one.
  if (fetched == 1) {
    LPWSTR remote = nullptr;
    hr = file->GetRemoteName(&remote);
    if (FAILED(hr)) return message("IBackgroundCopyFile::GetRemoteName", hr);
    std::string url = TakeTaskString(remote);
    // The URL is reported only when it differs from the last one seen. mLastUrl starts empty and
    // compares unequal to any string, so the first successful read reports it.
    if (aMonitor.mLastUrl != url) {
      status.mUrl = url;
      aMonitor.mLastUrl = url;
    }
  }
  return status;
}

}  // namespace halvane::bits
