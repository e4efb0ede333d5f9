/*
 * Judges module loads away from the thread that queues them and accumulates data on the untrusted
 * ones. Enqueue stores a load under the queue lock and requests an idle callback, which dispatches
 * a pass to a one-thread pool; the pass takes a batch, looks up each module through the cache and
 * adds events to mData. GetProcessedData runs the same step on the pool thread before handing
 * mData out, which is why mData has no lock. mState gates the stages, and kShuttingDown is final.
 * Disable must precede ShutdownThread, so that a pass in progress stops early and no later
 * callback uses the emptied mThread.
 */
#include "toolkit/vre/UntrustedModulesProcessor.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/IdleDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/ModuleEvaluator.h"
#include "toolkit/vre/ProcessType.h"

namespace halvane {

namespace {

using detail::MutexAutoLock;

constexpr uint32_t kIdleTimeoutMs = 120000;
constexpr int kIdlePriority = -15;
// Registration and removal both walk this list, so a topic added here is handled in both places.
constexpr const char* kTopics[] = {"kelcom-will-shutdown", "kelcom-shutdown-threads",
                                   "unblock-untrusted-modules-thread"};

// One setting shared by all processors in the process. It has no lock, so it should be set before
// a pass can read it.
bqCOMPtr<bqIFile>& EvaluatorExecutable() {
  static bqCOMPtr<bqIFile> sExecutable;
  return sExecutable;
}

// An empty value counts as unset. In a test profile loads still queue, but no idle pass is
// scheduled; GetProcessedData can still work through them.
bool InTestProfile() {
  const char* dir = getenv("KBRSHELL_TEST_PROFILE_DIR");
  return dir && *dir;
}

bool IsEngineLibrary(const ModuleRecord* aModule) {
  // The name has 10 characters, so this length test also keeps the fixed loop below within the
  // leaf name.
  if (!aModule || aModule->mFileLeafName.Length() != 10) return false;
  static const char kName[] = "vornix.dll";
  for (uint32_t i = 0; i < 10; ++i) {
    char16_t c = aModule->mFileLeafName.BeginReading()[i];
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    if (c != char16_t(kName[i])) return false;
  }
  return true;
}

}  // namespace

BQ_IMPL_ISUPPORTS(UntrustedModulesProcessor, bqIObserver)

UntrustedModulesProcessor::UntrustedModulesProcessor(bool aReady)
    : mState(aReady ? State::kAllowed : State::kBlocked) {
  mThread = new bqThreadPool();
  (void)mThread->SetName(bqCString("Untrusted Modules"));  // a name is only a label
  (void)mThread->SetThreadLimit(1);                        // always accepted for one
  (void)mThread->SetIdleThreadLimit(1);
  (void)mThread->SetIdleThreadMaximumTimeout(kIdleTimeoutMs);
  mData.mProcessType = VRE_CurrentProcessType();
  mData.mPid = GetCurrentProcessId();
  if (bqCOMPtr<bqIObserverService> observers = services::GetObserverService()) {
    for (const char* topic : kTopics) {
      (void)observers->AddObserver(this, topic, false);  // a missing topic only loses its event
    }
    if (VRE_CurrentProcessType() == 2) {
      (void)observers->AddObserver(this, "content-child-will-shutdown", false);  // as above
    }
  }
}

UntrustedModulesProcessor::~UntrustedModulesProcessor() = default;

// The pointer comes back with one reference already added, which the caller owns and must release.
UntrustedModulesSink* NewUntrustedModulesProcessor(bool aReady) {
  UntrustedModulesProcessor* processor = new UntrustedModulesProcessor(aReady);
  processor->AddRef();
  return processor;
}

void UntrustedModulesProcessor::SetEvaluatorExecutableForTesting(bqIFile* aExecutable) {
  EvaluatorExecutable() = aExecutable;
}

size_t UntrustedModulesProcessor::QueueLengthForTesting() {
  MutexAutoLock lock(mQueueLock);
  return mQueue.size();
}

// aPasses is a total since construction, not a number of further passes. To wait for one more
// after PassesForTesting returned 3, ask for 4.
void UntrustedModulesProcessor::WaitForPassesForTesting(uint32_t aPasses) {
  MutexAutoLock lock(mPassesLock);
  while (mPasses < aPasses) mPassesDone.wait(mPassesLock);
}

uint32_t UntrustedModulesProcessor::PassesForTesting() {
  MutexAutoLock lock(mPassesLock);
  return mPasses;
}

void UntrustedModulesProcessor::Enqueue(QueuedModuleLoad&& aLoad) {
  if (mState.load() == State::kShuttingDown) return;
  // The processor does not record what its own thread loads.
  if (aLoad.mInfo.mThreadId != 0 && aLoad.mInfo.mThreadId == mThreadId.load()) return;
  // Held through the scheduling call as well, because mIdlePending and mIdleGeneration are guarded
  // by the same lock.
  MutexAutoLock lock(mQueueLock);
  mQueue.push_back(std::move(aLoad));
  ScheduleQueueProcessing();
}

// One idle request serves the whole backlog. Unlike the single-load overload, this one does not
// filter out loads of the processor's own thread.
void UntrustedModulesProcessor::Enqueue(ModuleLoadInfoVec&& aBacklog) {
  if (mState.load() == State::kShuttingDown) return;
  MutexAutoLock lock(mQueueLock);
  for (ModuleLoadInfo& info : aBacklog) mQueue.emplace_back(std::move(info));
  ScheduleQueueProcessing();
}

// Keeps at most one idle request outstanding. The runnable holds a reference to the processor and
// a copy of the generation, so it can tell later whether it was cancelled.
void UntrustedModulesProcessor::ScheduleQueueProcessing() {
  if (!mThread || InTestProfile() || mIdlePending || mState.load() != State::kAllowed) return;
  RefPtr<UntrustedModulesProcessor> self(this);
  const uint64_t generation = mIdleGeneration;
  RefPtr<bqIRunnable> runnable =
      NewRunnableFunction("UntrustedModulesProcessor::DispatchBackgroundProcessing",
                          [self, generation] { self->DispatchBackgroundProcessing(generation); });
  // The flag is set only on success, so after a refused dispatch the next Enqueue tries again.
  if (BQ_SUCCEEDED(IdleDispatchToCurrentThread(std::move(runnable), 0))) mIdlePending = true;
}

// An idle callback cannot be withdrawn, so it is cancelled by number: one created at generation 4
// returns here once TakeQueuedLoads or Disable has moved the counter to 5.
void UntrustedModulesProcessor::DispatchBackgroundProcessing(uint64_t aGeneration) {
  {
    MutexAutoLock lock(mQueueLock);
    if (aGeneration != mIdleGeneration) return;  // cancelled when its batch was taken
  }
  // Also guards mThread: Observe calls Disable before ShutdownThread empties the pointer, so by
  // then the state is no longer kAllowed.
  if (mState.load() != State::kAllowed) return;
  RefPtr<UntrustedModulesProcessor> self(this);
  (void)mThread->Dispatch(NewRunnableFunction("UntrustedModulesProcessor::Process",
                                              [self] { self->BackgroundProcessModuleLoadQueue(); }),
                          bqIEventTarget::DISPATCH_NORMAL);  // a pool that refuses is shut down
}

void UntrustedModulesProcessor::BackgroundProcessModuleLoadQueue() {
  // Stored before any work, so that Enqueue can recognise and ignore modules loaded by the judging
  // itself.
  mThreadId.store(GetCurrentThreadId());
  if (mState.load() == State::kAllowed) {
    const bool lowered = SetThreadPriority(GetCurrentThread(), kIdlePriority);
    // Tested again because Disable may have run on another thread since the first test.
    if (mState.load() == State::kAllowed) ProcessModuleLoadQueue();
    if (lowered) (void)SetThreadPriority(GetCurrentThread(), 0);  // back to normal
  }
  // Counted even when the state prevented any work; otherwise WaitForPassesForTesting could wait
  // forever.
  MutexAutoLock lock(mPassesLock);
  ++mPasses;
  mPassesDone.notify_all();
}

// Moves up to aLimit loads out in queue order without copying them. With 120 queued and a limit of
// 50, the first 50 are returned and 70 stay.
std::list<QueuedModuleLoad> UntrustedModulesProcessor::TakeQueuedLoads(size_t aLimit) {
  MutexAutoLock lock(mQueueLock);
  // This batch serves the pending request, so its callback is made stale, and the cleared flag
  // lets the next Enqueue schedule a new one.
  if (mIdlePending) {
    ++mIdleGeneration;
    mIdlePending = false;
  }
  std::list<QueuedModuleLoad> taken;
  auto end = mQueue.begin();
  for (size_t i = 0; i < aLimit && end != mQueue.end(); ++i) ++end;
  taken.splice(taken.end(), mQueue, mQueue.begin(), end);
  return taken;
}

// Returns the cached record, or evaluates the module and caches it. Null means that the name or
// the trust test failed; failures are not cached, so a later load of the same path is tried again.
// The lock is held during the evaluation, which keeps one path from being evaluated twice at once.
RefPtr<ModuleRecord> UntrustedModulesProcessor::GetOrAddModuleRecord(
    const ModuleEvaluator& aEvaluator, const bqString& aResolvedNtName) {
  MutexAutoLock lock(mModuleCacheLock);
  const std::u16string key(aResolvedNtName.BeginReading(), aResolvedNtName.Length());
  if (auto found = mModuleCache.find(key); found != mModuleCache.end()) return found->second;
  RefPtr<ModuleRecord> record = ModuleRecord::Create(aResolvedNtName);
  if (record->mSanitizedDllName.IsEmpty()) return nullptr;
  std::optional<uint32_t> flags = aEvaluator.EvaluateTrust(*record);
  if (!flags) return nullptr;
  record->mTrustFlags = flags;
  mModuleCache.emplace(key, record);
  return record;
}

void UntrustedModulesProcessor::ProcessModuleLoadQueue() {
  // Children ask the parent to judge their modules; that request is not part of this build.
  if (VRE_CurrentProcessType() != 0) return;
  std::list<QueuedModuleLoad> loads = TakeQueuedLoads(kMaxModuleLoadBatch);
  if (mState.load() != State::kAllowed || loads.empty()) return;
  ModuleEvaluator evaluator(EvaluatorExecutable());
  if (!evaluator.IsUsable()) return;

  std::list<ProcessedModuleLoadEvent> events;
  std::vector<LoadStack> stacks;
  uint32_t trustTestFailures = 0;
  uint32_t sanitizationFailures = 0;
  // The outer optional tells whether this batch held the trusted engine library, the inner one
  // whether that load had a measured duration.
  std::optional<std::optional<double>> engineLoadDuration;
  for (QueuedModuleLoad& load : loads) {
    // Shutdown abandons the rest of the batch, and the events gathered so far are discarded with
    // the local lists.
    if (mState.load() != State::kAllowed) return;
    bqString section;
    // Length counts bytes, so half of it is the number of UTF-16 units. Without a buffer the name
    // stays empty.
    if (load.mInfo.mSectionName.Buffer) {
      section.AssignChars(load.mInfo.mSectionName.Buffer, load.mInfo.mSectionName.Length / 2);
    }
    RefPtr<ModuleRecord> module = GetOrAddModuleRecord(evaluator, section);
    if (!module) {
      ++trustTestFailures;
      continue;
    }
    // Copied before the load is moved into the event, which has no field for the backtrace.
    LoadStack stack(load.mInfo.mBacktrace.begin(), load.mInfo.mBacktrace.end());
    load.mInfo.mBacktrace.Clear();
    ProcessedModuleLoadEvent event(std::move(load), module);
    if (!event.IsValid()) {
      ++sanitizationFailures;
      continue;
    }
    // Trusted modules leave no event behind; only the engine library's load time is kept from
    // them.
    if (event.IsTrusted()) {
      if (IsEngineLibrary(event.mModule.get())) engineLoadDuration = event.mLoadDurationMS;
      continue;
    }
    // The module goes straight into mData here, so AddNewLoads below is given an empty module map.
    UntrustedModulesData::AddModuleIfAbsent(mData.mModules, event.mModule);
    // Stack and event are pushed as a pair, because AddNewLoads counts new events by the number of
    // stacks.
    stacks.push_back(std::move(stack));
    events.push_back(std::move(event));
  }
  if ((stacks.empty() && events.empty() && !trustTestFailures && !sanitizationFailures) ||
      mState.load() != State::kAllowed) {
    return;
  }
  mData.AddNewLoads(ModulesMap(), std::move(events), std::move(stacks));
  if (engineLoadDuration && *engineLoadDuration) mData.mVornixLoadDurationMS = *engineLoadDuration;
  mData.mSanitizationFailures += sanitizationFailures;
  mData.mTrustTestFailures += trustTestFailures;
}

// Hands out the accumulated data and leaves a fresh record with the same process type and PID, so
// later data is still attributed to this process. The module cache is not reset. Returns nothing
// when there are no events, failures, rejected files or engine load time.
std::optional<UntrustedModulesData> UntrustedModulesProcessor::TakeProcessedData() {
  if (mData.mEvents.empty() && !mData.mSanitizationFailures && !mData.mTrustTestFailures &&
      !mData.mRejectedFiles && !mData.mVornixLoadDurationMS) {
    return std::nullopt;
  }
  UntrustedModulesData fresh;
  fresh.mProcessType = mData.mProcessType;
  fresh.mPid = mData.mPid;
  std::swap(fresh, mData);
  // The process lifetime so far, from the start-up time stamp.
  fresh.mElapsedMS = int64_t(
      BaseTimeDurationPlatformUtils::ToSeconds(TimeStamp::Now() - TimeStamp::Startup()) * 1000);
  return fresh;
}

// The work joins the single pool thread's queue, so it never runs beside a background pass. The
// promise is resolved there, or rejected here when the pool refuses the dispatch. It needs mThread
// and so must be called before ShutdownThread.
RefPtr<UntrustedModulesPromise> UntrustedModulesProcessor::GetProcessedData() {
  RefPtr<UntrustedModulesPromise::Private> promise =
      new UntrustedModulesPromise::Private("GetProcessedData");
  RefPtr<UntrustedModulesProcessor> self(this);
  const bqresult rv = mThread->Dispatch(
      NewRunnableFunction("UntrustedModulesProcessor::GetProcessedData",
                          [self, promise] {
                            self->mThreadId.store(GetCurrentThreadId());
                            self->ProcessModuleLoadQueue();
                            promise->Resolve(self->TakeProcessedData(), "GetProcessedData");
                          }),
      bqIEventTarget::DISPATCH_NORMAL);
  if (BQ_FAILED(rv)) promise->Reject(bqresult(rv), "GetProcessedData");
  return RefPtr<UntrustedModulesPromise>(promise.get());
}

void UntrustedModulesProcessor::Disable() {
  const State previous = mState.exchange(State::kShuttingDown);
  // Only kAllowed can have scheduled an idle request, so there is nothing to cancel when coming
  // from kBlocked, and a repeated call does nothing more.
  if (previous == State::kAllowed) {
    MutexAutoLock lock(mQueueLock);
    if (mIdlePending) {
      ++mIdleGeneration;
      mIdlePending = false;
    }
  }
}

void UntrustedModulesProcessor::ShutdownThread() {
  // Moving the pointer out first leaves mThread null, so a second call skips the pool shutdown.
  if (RefPtr<bqThreadPool> thread = std::move(mThread)) {
    (void)thread->Shutdown();  // waits for a pass in progress
  }
  if (bqCOMPtr<bqIObserverService> observers = services::GetObserverService()) {
    for (const char* topic : kTopics) (void)observers->RemoveObserver(this, topic);  // may be gone
    (void)observers->RemoveObserver(this, "content-child-will-shutdown");            // as above
  }
}

bqresult UntrustedModulesProcessor::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  if (!strcmp(aTopic, "kelcom-will-shutdown") || !strcmp(aTopic, "content-child-will-shutdown")) {
    Disable();
  } else if (!strcmp(aTopic, "kelcom-shutdown-threads")) {
    // Runs first so that a pass in progress leaves at its next state test instead of making the
    // shutdown wait for a whole batch.
    Disable();
    ShutdownThread();
  } else if (!strcmp(aTopic, "unblock-untrusted-modules-thread")) {
    if (bqCOMPtr<bqIObserverService> observers = services::GetObserverService()) {
      (void)observers->RemoveObserver(this, aTopic);  // told once
    }
    // Only kBlocked may become kAllowed; an unblock notice that arrives after Disable must not
    // reopen the processor.
    State expected = State::kBlocked;
    (void)mState.compare_exchange_strong(expected, State::kAllowed);
    // Telling child processes to unblock needs the content-process actors, not in this build.
  }
  return BQ_OK;
}

}  // namespace halvane
