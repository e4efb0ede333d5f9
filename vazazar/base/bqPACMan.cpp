/*
 * Fetches a proxy auto-config script and answers proxy questions with it on a thread of its own.
 * LoadPACFromURI stores a loader in mLoader and queues StartLoading, which opens the channel,
 * after a detour to the PAC thread when the address must be discovered. OnStreamComplete then
 * sends the script to RunAction, which configures the evaluator and has the main thread clear
 * mLoader. Questions travel as PACQuery objects into mPendingQ, which the PAC thread works off;
 * they wait there while mLoader is set and no failure has been counted. mLoader is shared between
 * the threads under mLoaderLock, and Shutdown must post its last work before it sets mShutdown.
 */
#include "vazazar/base/bqPACMan.h"

#include <strings.h>

#include <limits>

#include "extensions/permissions/bqIPrincipal.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/base/bqStreamListenerUtils.h"

namespace halvane::net {

extern halvane::LazyLogModuleHandle gProxyLog;
#define PAC_LOG(...) HLV_LOG(gProxyLog, halvane::LogLevel::Debug, __VA_ARGS__)

namespace {

// The division turns microseconds into whole seconds, the unit in which mScheduledReload and the
// retry interval are kept.
int64_t RealSeconds() { return KT_Now() / 1000000; }
bqPACMan::ClockFn sPACClock = RealSeconds;
// Shared by all managers in the process, so a DHCP query started by one can hold back another's.
std::atomic<bool> sDHCPQueryOutstanding{false};
// Negative means the preference has not been read yet; a failed read leaves it so, and the next
// successful script load tries again.
int32_t sExtraHeapSize = -1;

}  // namespace

// A null clock brings back the real one, so sPACClock can be called without a check.
void bqPACMan::SetClockForTesting(ClockFn aClock) { sPACClock = aClock ? aClock : RealSeconds; }

// One proxy question; runs on the PAC thread, answers on the main thread.
class PACQuery final : public RunnableBase {
 public:
  // Copies the parts of the URI as strings on the calling thread, so the later work on the PAC
  // thread does not touch the URI object.
  PACQuery(bqPACMan* aManager, bqIURI* aURI, PACQueryListener* aListener, uint32_t aFlags,
           bool aMainThreadResponse)
      : mManager(aManager),
        mListener(aListener),
        mFlags(aFlags),
        mMainThreadResponse(aMainThreadResponse) {
    (void)aURI->GetAsciiSpec(mSpec);  // an unreadable part stays empty for the script to judge
    (void)aURI->GetAsciiHost(mHost);  // as above
    (void)aURI->GetScheme(mScheme);   // as above
    if (BQ_FAILED(aURI->GetPort(&mPort))) {
      mPort = -1;
    }
  }

  // Running the query does not answer it: it joins the manager's queue behind earlier ones and may
  // wait there for the script to load.
  bqresult Run() override {
    mManager->PostQuery(this);
    return BQ_OK;
  }

  void Complete(bqresult aStatus, const bqACString& aPACString) {
    Answer(aStatus, aPACString, bqCString());
  }
  void UseAlternatePACFile(const bqACString& aURL) { Answer(BQ_OK, bqCString(), aURL); }

  bqCString mSpec;
  bqCString mHost;
  bqCString mScheme;
  int32_t mPort = -1;

 private:
  // Common end of both kinds of answer: a PAC string, or the address of another PAC file with an
  // empty string.
  void Answer(bqresult aStatus, const bqACString& aPACString, const bqACString& aNewURL) {
    // Taking the listener out of the member makes the answer a one-time event: a second Complete
    // finds null and returns. It also drops the query's own reference to the listener.
    RefPtr<PACQueryListener> listener = std::move(mListener);
    if (!listener) {
      return;
    }
    // The closure may run after the caller's strings are gone, so it captures copies rather than
    // the references passed in.
    bqCString pac(aPACString), url(aNewURL);
    auto event = NewRunnableFunction("PACQueryResultEvent", [listener, aStatus, pac, url] {
      listener->OnPACResult(aStatus, pac, url);
    });
    // Without a main-thread response the listener is called right here, before Complete returns,
    // on whichever thread completed the query.
    if (mMainThreadResponse) {
      if (bqIEventTarget* target = mManager->MainThreadTarget()) {
        (void)target->Dispatch(std::move(event), bqIEventTarget::DISPATCH_NORMAL);  // ending
      }
    } else {
      (void)event->Run();  // the listener's own affair
    }
  }

  bqPACMan* const mManager;  // the manager owns the thread this runs on
  RefPtr<PACQueryListener> mListener;

 public:
  const uint32_t mFlags;

 private:
  const bool mMainThreadResponse;
};

BQ_IMPL_ISUPPORTS(bqPACMan, bqIStreamLoaderObserver, bqIInterfaceRequestor, bqIChannelEventSink)

bqPACMan::bqPACMan(bqIEventTarget* aMainThread) : mMainThread(aMainThread) {
  mEvaluator.reset(GetProxyHooks().newPACEvaluator());
  if (mEvaluator) {
    // One slot for the whole process: each PAC thread stores its own running evaluator in it.
    static const uint32_t sRunningPACIndex = [] {
      // UINT32_MAX stands for "no index". The static initialiser runs once, so a failure holds for
      // the rest of the process and later managers skip SetThreadLocalIndex too.
      uint32_t index = UINT32_MAX;
      if (KT_NewThreadPrivateIndex(&index, nullptr) != KT_SUCCESS) {
        PAC_LOG("bqPACMan: no thread-private index for the PAC runtime");
        index = UINT32_MAX;
      }
      return index;
    }();
    if (sRunningPACIndex != UINT32_MAX) {
      mEvaluator->SetThreadLocalIndex(sRunningPACIndex);
    }
  }
  bool includePath = false;
  if (BQ_SUCCEEDED(
          Preferences::GetBoolInto("network.proxy.autoconfig_url.include_path", &includePath))) {
    mIncludePath = includePath;
  }
}

// Closures sent to the PAC thread hold references to the manager, so the last one may be dropped
// there, and a thread cannot wait for its own end. The shutdown is therefore sent to the main
// thread. forget moves the thread's reference into the raw pointer, and the closure's Release
// gives it back.
bqPACMan::~bqPACMan() {
  if (mPACThread) {
    bqIThread* thread = mPACThread.forget();
    (void)CallOnMainThread("bqPACMan::~bqPACMan", [thread] {
      (void)thread->Shutdown();  // already shut down by Shutdown
      thread->Release();
    });  // without a main thread the process is ending
  }
}

// Prefers the target given to the constructor and falls back to the process's main thread. The
// result can be null, which several callers test before dispatching.
bqIEventTarget* bqPACMan::MainThreadTarget() {
  return mMainThread ? mMainThread.get() : static_cast<bqIEventTarget*>(MainThreadObject());
}

bool bqPACMan::IsPACURI(const bqACString& aSpec) {
  return mPACURISpec.EqualsString(aSpec) || mPACURIRedirectSpec.EqualsString(aSpec) ||
         mNormalPACURISpec.EqualsString(aSpec);
}

bool bqPACMan::IsPACURI(bqIURI* aURI) {
  // mNormalPACURISpec needs no test here, because it is filled from mPACURISpec during a load and
  // emptied when the next one begins.
  if (mPACURISpec.IsEmpty() && mPACURIRedirectSpec.IsEmpty()) {
    return false;
  }
  bqCString spec;
  return BQ_SUCCEEDED(aURI->GetSpec(spec)) && IsPACURI(spec);
}

bool bqPACMan::IsLoading() {
  halvane::detail::MutexAutoLock lock(mLoaderLock);
  return mLoader != nullptr;
}

bqresult bqPACMan::AsyncGetProxyForURI(bqIURI* aURI, PACQueryListener* aListener,
                                       uint32_t aResolveFlags, bool aMainThreadResponse) {
  PAC_LOG("bqPACMan::AsyncGetProxyForURI");
  if (mShutdown) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // Retries are driven by queries, not by a timer: the first question after the scheduled second
  // starts the reload. With a schedule of 1005, a query at 1005 does not reload and one at 1006
  // does. Auto-detection passes an empty spec so that the address is discovered afresh, and false
  // keeps the failure count, so that the interval goes on growing.
  if (!mPACURISpec.IsEmpty() && mScheduledReload >= 0 && sPACClock() > mScheduledReload) {
    PAC_LOG("bqPACMan::AsyncGetProxyForURI reload as scheduled\n");
    (void)LoadPACFromURI(mAutoDetect ? bqCString() : bqCString(mPACURISpec), false);
  }
  RefPtr<PACQuery> query = new PACQuery(this, aURI, aListener, aResolveFlags, aMainThreadResponse);
  // Fetching the script can itself raise a proxy question. Queued, it would wait for the load that
  // is waiting for it, so it is answered at once with an empty string.
  if (IsPACURI(aURI)) {
    query->Complete(BQ_OK, bqCString());
    return BQ_OK;
  }
  return DispatchToPAC(RefPtr<bqIRunnable>(query.get()));
}

// Starts the PAC thread on first use and binds the evaluator to it, so a manager that is asked
// nothing and loads nothing has no thread.
bqresult bqPACMan::DispatchToPAC(RefPtr<bqIRunnable>&& aRunnable) {
  PAC_LOG("bqPACMan::DispatchToPAC");
  if (mShutdown) {
    // The runnable is dropped without running. For a query this means the listener hears nothing
    // and the caller learns of the refusal from the return value.
    aRunnable = nullptr;
    return BQ_ERROR_NOT_AVAILABLE;
  }
  if (!mPACThread) {
    halvane::ThreadCreationOptions options;
    options.stackSize = 262144;
    BQ_TRY(BQ_NewNamedThread(bqCString("ProxyResolution"), getter_AddRefs(mPACThread), nullptr,
                             options));
    if (mEvaluator) {
      BQ_TRY(mEvaluator->Init(mPACThread));
    }
  }
  return mPACThread->Dispatch(std::move(aRunnable), bqIEventTarget::DISPATCH_NORMAL);
}

void bqPACMan::Shutdown() {
  if (mShutdown) {
    return;
  }
  CancelExistingLoad();
  if (mPACThread) {
    (void)PostCancelPendingQ(BQ_ERROR_ABORT, true);  // the thread drains before it stops
    // The raw pointer now owns the reference, and whichever branch stops the thread must also
    // release it. If the dispatch fails the closure has not run, so the fallback below does both.
    bqIThread* thread = mPACThread.forget();
    bqIEventTarget* target = MainThreadTarget();
    auto stop = NewRunnableFunction("bqPACMan::ShutdownThread", [thread] {
      (void)thread->Shutdown();  // a thread that stopped already has nothing to wait for
      thread->Release();
    });
    if (!target || BQ_FAILED(target->Dispatch(std::move(stop), bqIEventTarget::DISPATCH_NORMAL))) {
      (void)thread->Shutdown();  // no main-thread queue: stop it here
      thread->Release();
    }
  }
  // Set after the cancel action is posted, because DispatchToPAC refuses everything once this is
  // true and the waiting queries would then go unanswered.
  mShutdown = true;
  mConfigObserver = nullptr;
}

bqresult bqPACMan::PostCancelPendingQ(bqresult aStatus, bool aShutdown) {
  // The captured reference keeps the manager alive until the PAC thread has run the action.
  RefPtr<bqPACMan> self = this;
  return DispatchToPAC(NewRunnableFunction("PACThreadAction", [self, aStatus, aShutdown] {
    self->RunAction(true, aStatus, false, false, aShutdown, bqCString(), bqCString(), 0);
  }));
}

bqresult bqPACMan::PostProcessPendingQ() {
  RefPtr<bqPACMan> self = this;
  return DispatchToPAC(NewRunnableFunction("PACThreadAction", [self] {
    self->RunAction(false, BQ_OK, false, false, false, bqCString(), bqCString(), 0);
  }));
}

// Body of the actions posted to the PAC thread. The flags are tested in the order cancel, setup,
// WPAD, and the first one set decides; with none set the queue is processed.
void bqPACMan::RunAction(bool aCancel, bqresult aCancelStatus, bool aSetup, bool aConfigureWPAD,
                         bool aShutdown, const bqCString& aScript, const bqCString& aURL,
                         uint32_t aExtraHeap) {
  if (aCancel) {
    while (!mPendingQ.empty()) {
      // The query leaves the queue before it is completed, because its listener may be called
      // synchronously. Cancelling goes from the newest to the oldest, while ProcessPending serves
      // the oldest first.
      RefPtr<PACQuery> query = std::move(mPendingQ.back());
      mPendingQ.pop_back();
      query->Complete(aCancelStatus, bqCString());
    }
    if (aShutdown && mEvaluator) {
      mEvaluator->Shutdown();
    }
    return;
  }
  RefPtr<bqPACMan> self = this;
  if (aSetup) {
    if (mEvaluator) {
      mEvaluator->ConfigurePAC(aURL, aScript, mIncludePath, aExtraHeap, MainThreadTarget());
    }
    // mLoader is cleared after ConfigurePAC has returned, since ProcessPending takes a set mLoader
    // as the sign that the script is not ready. Clearing it earlier would let a query reach an
    // evaluator without a script. The queue is then processed again to release the queries held
    // back meanwhile.
    if (bqIEventTarget* target = MainThreadTarget()) {
      (void)target->Dispatch(
          NewRunnableFunction("bqPACMan::LoadComplete",
                              [self] {
                                {
                                  halvane::detail::MutexAutoLock lock(self->mLoaderLock);
                                  self->mLoader = nullptr;
                                }
                                (void)self->PostProcessPendingQ();
                              }),
          bqIEventTarget::DISPATCH_NORMAL);  // refused only at the end
    }
    return;
  }
  if (aConfigureWPAD) {
    // The lookup may block for the whole DHCP timeout, which is why it runs on the PAC thread. The
    // address found is stored, and the load continued, on the main thread.
    bqCString spec;
    (void)ConfigureWPAD(spec);  // an empty spec fails the load in the continuation
    if (bqIEventTarget* target = MainThreadTarget()) {
      (void)target->Dispatch(NewRunnableFunction("bqPACMan::WPADConfigured",
                                                 [self, spec] {
                                                   self->mPACURISpec = spec;
                                                   self->ContinueLoadingAfterPACUriKnown();
                                                 }),
                             bqIEventTarget::DISPATCH_NORMAL);  // refused only at the end
    }
    return;
  }
  ProcessPendingQ();
}

// Called from PACQuery::Run. The query may have been dispatched before the shutdown and run after
// it, so the flag is tested again and the listener still gets an answer.
void bqPACMan::PostQuery(PACQuery* aQuery) {
  PAC_LOG("bqPACMan::PostQuery");
  if (mShutdown) {
    aQuery->Complete(BQ_ERROR_NOT_AVAILABLE, bqCString());
    return;
  }
  mPendingQ.emplace_back(aQuery);
  ProcessPendingQ();
}

void bqPACMan::ProcessPendingQ() {
  while (ProcessPending()) {
  }
  // Runs once the queue can go no further, whether it is empty or held back by a load, so memory
  // is collected between batches and not after each query.
  if (mEvaluator) {
    if (mShutdown) {
      mEvaluator->Shutdown();
    } else {
      mEvaluator->GC();
    }
  }
}

// Handles at most one query and returns true when it completed or passed on one, which tells
// ProcessPendingQ to call again. False means that the queue is empty, a query is already in
// progress, or a first load is still running.
bool bqPACMan::ProcessPending() {
  PAC_LOG("bqPACMan::AsyncGetProxyForURI");
  if (mPendingQ.empty() || mInProgress) {
    return false;
  }
  bool loading;
  {
    halvane::detail::MutexAutoLock lock(mLoaderLock);
    loading = mLoader != nullptr;
  }
  // Queries wait for a load when nothing has failed yet. During a retry, with the failure count
  // above zero, they are refused below instead, so callers are not held up by a script that has
  // already failed once.
  if (loading && mLoadFailureCount == 0) {
    return false;
  }
  RefPtr<PACQuery> query = std::move(mPendingQ.front());
  mPendingQ.pop_front();
  if (mShutdown || loading || mLoadFailureCount > 0) {
    query->Complete(BQ_ERROR_NOT_AVAILABLE, bqCString());
    return true;
  }
  // Stops a nested call, for example from a listener answered synchronously, from starting a
  // second query. Each return path below has to clear it, or the queue would stand still.
  mInProgress = true;
  bqCString pacURI;
  // The system may name a PAC file other than the one loaded here; the listener is then given that
  // address in place of a proxy. If it names the same file, the script already loaded answers the
  // query further down.
  if (mSystemProxySettings && BQ_SUCCEEDED(mSystemProxySettings->GetPACURI(pacURI)) &&
      !pacURI.IsEmpty() && !pacURI.EqualsString(mPACURISpec)) {
    query->UseAlternatePACFile(pacURI);
    PAC_LOG("Use PAC from system settings: %s\n", pacURI.get());
    mInProgress = false;
    return true;
  }
  // Without a system PAC file the system is asked for a proxy directly. If that fails, control
  // falls through to the evaluator.
  if (mSystemProxySettings && pacURI.IsEmpty()) {
    bqCString answer;
    if (BQ_SUCCEEDED(mSystemProxySettings->GetProxyForURI(query->mSpec, query->mScheme,
                                                          query->mHost, query->mPort, answer))) {
      // When the caller prefers both SOCKS and HTTPS proxies and the answer begins with "direct"
      // in any case, the system is asked again as if the scheme were https, to find a proxy set
      // for that scheme alone.
      if ((query->mFlags & bqIProtocolProxyService::RESOLVE_PREFER_SOCKS_PROXY) &&
          (query->mFlags & bqIProtocolProxyService::RESOLVE_PREFER_HTTPS_PROXY) &&
          strncasecmp(answer.get(), "direct", 6) == 0) {
        (void)mSystemProxySettings->GetProxyForURI(query->mSpec, bqCString("https"), query->mHost,
                                                   query->mPort, answer);
      }
      PAC_LOG("Use proxy from system settings: %s\n", answer.get());
      query->Complete(BQ_OK, answer);
      mInProgress = false;
      return true;
    }
  }
  if (!mEvaluator) {
    // No script runtime in this build: the query cannot be answered by a script.
    query->Complete(BQ_ERROR_NOT_AVAILABLE, bqCString());
  } else {
    mEvaluator->GetProxyForURI(query->mSpec, query->mHost,
                               [query](bqresult aStatus, const bqCString& aResult) {
                                 PAC_LOG("Use proxy from PAC: %s\n", aResult.get());
                                 query->Complete(aStatus, aResult);
                               });
  }
  mInProgress = false;
  return true;
}

// --- Loading ---

void bqPACMan::CancelExistingLoad() {
  bqCOMPtr<bqIStreamLoader> loader;
  {
    halvane::detail::MutexAutoLock lock(mLoaderLock);
    // The loader is taken out under the lock but cancelled outside it, because cancelling can lead
    // to OnStreamComplete, which takes the same lock. With mLoader already empty, that completion
    // is recognised as stale and its abort status is ignored.
    loader = std::move(mLoader);
  }
  if (loader) {
    bqCOMPtr<bqIRequest> request;
    if (BQ_SUCCEEDED(loader->GetRequest(getter_AddRefs(request))) && request) {
      (void)request->Cancel(BQ_ERROR_ABORT);  // a finished request has nothing to stop
    }
  }
}

bqresult bqPACMan::GetNetworkProxyTypeFromPref(int32_t* aType) {
  *aType = 0;
  if (!Preferences::IsServiceAvailable()) {
    PAC_LOG("Failed to get a preference service object");
    return BQ_ERROR_FACTORY_NOT_REGISTERED;
  }
  bqresult rv = Preferences::GetIntInto("network.proxy.type", aType);
  if (BQ_FAILED(rv)) {
    PAC_LOG("Failed to retrieve network.proxy.type from prefs");
    return rv;
  }
  PAC_LOG("network.proxy.type pref retrieved: %d\n", *aType);
  return BQ_OK;
}

// An empty spec asks for auto-detection. The new loader is created before the old load is
// cancelled, so a failure to create one leaves the current load running.
bqresult bqPACMan::LoadPACFromURI(const bqACString& aSpec, bool aResetLoadFailureCount) {
  if (mShutdown) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqCOMPtr<bqIStreamLoader> loader;
  if (BQ_FAILED(CreateStreamLoader(BQ_GET_IID(bqIStreamLoader),
                                   reinterpret_cast<void**>(getter_AddRefs(loader))))) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqCString spec(aSpec);
  PAC_LOG("bqPACMan::LoadPACFromURI aSpec: %s, aResetLoadFailureCount: %s\n", spec.get(),
          aResetLoadFailureCount ? "true" : "false");
  CancelExistingLoad();
  {
    halvane::detail::MutexAutoLock lock(mLoaderLock);
    // From here on IsLoading is true and, with a failure count of zero, queries wait, although the
    // channel is opened later by a queued event.
    mLoader = loader;
  }
  mPACURIRedirectSpec.Truncate();
  mNormalPACURISpec.Truncate();
  if (aResetLoadFailureCount) {
    mLoadFailureCount = 0;
  }
  mAutoDetect = spec.IsEmpty();
  mPACURISpec = spec;
  // Clears the retry time, so that the queries following this one do not each start another
  // reload.
  mScheduledReload = -1;
  if (mAutoDetect && BQ_IsMainThread()) {
    int32_t type = 0;
    BQ_TRY(GetNetworkProxyTypeFromPref(&type));
    mProxyConfigType = type;
    if (type != bqIProtocolProxyService::PROXYCONFIG_WPAD &&
        type != bqIProtocolProxyService::PROXYCONFIG_SYSTEM) {
      PAC_LOG(
          "LoadPACFromURI - Aborting WPAD autodetection because the pref doesn't match "
          "anymore");
      return BQ_BINDING_ABORTED;
    }
  }
  // A StartLoading event is already queued and will read the members just set, so several calls in
  // a row end in one load, that of the last spec.
  if (mLoadPending) {
    return BQ_OK;
  }
  RefPtr<bqPACMan> self = this;
  auto start = NewRunnableFunction("bqPACMan::StartLoading", [self] { self->StartLoading(); });
  bqresult rv = BQ_IsMainThread() ? MainThreadTarget()->Dispatch(std::move(start),
                                                                 bqIEventTarget::DISPATCH_NORMAL)
                                  : DispatchToCurrentThreadQueue(std::move(start));
  BQ_TRY(rv);
  // Set after the dispatch has succeeded; otherwise a refused event would block later loads, which
  // would wait for a StartLoading that does not come.
  mLoadPending = true;
  return BQ_OK;
}

void bqPACMan::StartLoading() {
  mLoadPending = false;
  PAC_LOG("bqPACMan::StartLoading");
  bool haveLoader;
  {
    halvane::detail::MutexAutoLock lock(mLoaderLock);
    haveLoader = mLoader != nullptr;
  }
  // The load can be cancelled, by Shutdown for instance, between queuing this event and running
  // it.
  if (!haveLoader) {
    (void)PostCancelPendingQ(BQ_ERROR_ABORT, false);  // after shutdown nothing is queued
    return;
  }
  if (!mAutoDetect) {
    ContinueLoadingAfterPACUriKnown();
    return;
  }
  int32_t type = 0;
  if (BQ_FAILED(GetNetworkProxyTypeFromPref(&type))) {
    return;
  }
  // Read here and kept in a member, so that ConfigureWPAD can check the type on the PAC thread
  // without reading preferences there.
  mProxyConfigType = type;
  RefPtr<bqPACMan> self = this;
  (void)DispatchToPAC(NewRunnableFunction("PACThreadAction", [self] {
    self->RunAction(false, BQ_OK, false, true, false, bqCString(), bqCString(), 0);
  }));  // after shutdown the load is over
}

bqresult bqPACMan::ConfigureWPAD(bqCString& aSpec) {
  PAC_LOG("bqPACMan::ConfigureWPAD(%s)", mWPADOverDHCPEnabled ? "true" : "false");
  const int32_t type = mProxyConfigType;
  // The system setting counts as auto-detection only when no address was given. On a mismatch
  // aSpec is left as it came, which from RunAction is empty.
  if (type != bqIProtocolProxyService::PROXYCONFIG_WPAD &&
      !(type == bqIProtocolProxyService::PROXYCONFIG_SYSTEM && mAutoDetect)) {
    PAC_LOG(
        "ConfigureWPAD - Aborting WPAD autodetection because the pref doesn't match "
        "anymore");
    return BQ_BINDING_ABORTED;
  }
  aSpec.Truncate();
  if (mWPADOverDHCPEnabled) {
    (void)GetPACFromDHCP(aSpec);  // any failure falls back to the standard location
  }
  if (aSpec.IsEmpty()) {
    aSpec.AssignLiteral("http://wpad/wpad.dat");
  }
  return BQ_OK;
}

// Runs in the background task. The outstanding flag is cleared here and not by the waiting thread,
// so after a timeout it stays set until the slow query has really ended.
void bqPACMan::DeliverDHCPAnswer(const bqCString& aAnswer) {
  halvane::detail::MutexAutoLock lock(mDHCPLock);
  mDHCPAnswer = aAnswer;
  mDHCPAnswered = true;
  sDHCPQueryOutstanding = false;
  mDHCPCondition.notify_all();
}

bqresult bqPACMan::GetPACFromDHCP(bqCString& aSpec) {
  if (!mDHCPClient) {
    PAC_LOG(
        "bqPACMan::GetPACFromDHCP DHCP option %d query failed because there is no DHCP "
        "client available\n",
        kWPADOption);
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  // With the preference on, a second query is refused while one is running, and ConfigureWPAD then
  // uses the standard address.
  if (sDHCPQueryOutstanding && StaticPrefMirrors::network_proxy_dhcp_wpad_only_one_outstanding()) {
    PAC_LOG("GetPACFromDHCP task already in progress");
    return BQ_ERROR_IN_PROGRESS;
  }
  // Held from clearing the old answer until the wait gives it up. DeliverDHCPAnswer needs the same
  // lock, so a quick answer cannot arrive before the wait begins and have its notification lost.
  halvane::detail::MutexAutoLock lock(mDHCPLock);
  mDHCPAnswer.Truncate();
  mDHCPAnswered = false;
  sDHCPQueryOutstanding = true;
  RefPtr<bqPACMan> self = this;
  bqCOMPtr<bqIDHCPClient> client = mDHCPClient;
  bqresult rv = BQ_DispatchBackgroundTask(
      NewRunnableFunction("bqPACMan::GetPACFromDHCP",
                          [self, client] {
                            bqCString value;
                            bqresult rv = client->GetOption(kWPADOption, value);
                            if (BQ_FAILED(rv)) {
                              PAC_LOG(
                                  "bqPACMan::GetPACFromDHCP DHCP option %d query failed "
                                  "with result %d\n",
                                  kWPADOption, int(rv));
                              value.Truncate();
                            } else {
                              PAC_LOG(
                                  "bqPACMan::GetPACFromDHCP DHCP option %d query "
                                  "succeeded,finding PAC URL %s\n",
                                  kWPADOption, value.get());
                            }
                            self->DeliverDHCPAnswer(value);
                          }),
      bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK);
  if (BQ_FAILED(rv)) {
    // No task will run to clear the flag, so it is cleared here; left set, it could block later
    // queries.
    sDHCPQueryOutstanding = false;
    return rv;
  }
  const float seconds = StaticPrefMirrors::network_proxy_dhcp_wpad_timeout_sec();
  if (!mDHCPAnswered) {
    // The timeout is converted to nanoseconds in an int64_t: 2 seconds become 2000000000. From
    // about 9223372036 seconds the product would overflow, so such a value waits without a limit.
    if (seconds >= float(std::numeric_limits<int64_t>::max() / 1000000000)) {
      mDHCPCondition.wait(mDHCPLock);
    } else {
      (void)mDHCPCondition.wait_for(mDHCPLock, int64_t(double(seconds) * 1e9));  // a late
      // answer is left for the next query, which clears it first
    }
  }
  // After a timeout this is the empty string set before the dispatch. The result is still BQ_OK,
  // and ConfigureWPAD decides by the emptiness of the spec.
  aSpec = mDHCPAnswer;
  mDHCPAnswer.Truncate();
  return BQ_OK;
}

void bqPACMan::ContinueLoadingAfterPACUriKnown() {
  PAC_LOG("bqPACMan::ContinueLoadingAfterPACUriKnown");
  bqCOMPtr<bqIStreamLoader> loader;
  {
    halvane::detail::MutexAutoLock lock(mLoaderLock);
    loader = mLoader;
  }
  // Checked again because the load may have been cancelled while the PAC thread was looking up the
  // address.
  if (!loader) {
    (void)PostCancelPendingQ(BQ_ERROR_ABORT, false);  // after shutdown nothing is queued
    return;
  }
  // Makes this object the loader's observer, so the end of the download arrives in
  // OnStreamComplete.
  bqresult rv = loader->Init(this, nullptr);
  if (BQ_SUCCEEDED(rv)) {
    RefPtr<bqIOService> io = bqIOService::GetInstance();
    bqCOMPtr<bqIURI> uri;
    bqCOMPtr<bqIChannel> channel;
    rv = io ? BQ_NewURI(getter_AddRefs(uri), mPACURISpec) : BQ_ERROR_NOT_AVAILABLE;
    if (BQ_FAILED(rv)) {
      PAC_LOG("bqPACMan::StartLoading Failed pacspec uri conversion %s\n", mPACURISpec.get());
    } else {
      (void)uri->GetSpec(mNormalPACURISpec);  // an unreadable spec only misses one alias
      bqCOMPtr<permissions::bqIPrincipal> system = permissions::SystemPrincipal();
      rv = io->NewChannelFromURI(uri, system, nullptr,
                                 bqILoadInfo::SEC_ALLOW_CROSS_ORIGIN_SEC_CONTEXT_IS_NULL,
                                 bqILoadInfo::TYPE_OTHER, getter_AddRefs(channel));
    }
    if (BQ_SUCCEEDED(rv) && channel) {
      (void)channel->SetLoadFlags(bqIRequest::LOAD_BYPASS_CACHE);  // always accepted
      (void)channel->SetNotificationCallbacks(this);               // as above
      (void)channel->SetTRRMode(1);                                // as above
      rv = channel->AsyncOpen(loader);
      if (BQ_SUCCEEDED(rv)) {
        return;
      }
    } else if (BQ_SUCCEEDED(rv)) {
      rv = BQ_ERROR_UNEXPECTED;
    }
  }
  // Reached when any step up to AsyncOpen fails. No completion will follow, so mLoader is cleared
  // here and the waiting queries are failed; otherwise they would wait for good.
  CancelExistingLoad();
  (void)PostCancelPendingQ(BQ_ERROR_UNEXPECTED, false);  // after shutdown nothing is queued
}

bqresult bqPACMan::OnStreamComplete(bqIStreamLoader* aLoader, bqISupports*, bqresult aStatus,
                                    uint32_t aLength, const uint8_t* aData) {
  // HTTP channels report an error status (404 ...) through the load status until their own
  // request-succeeded answer is reachable from here.
  const bool succeeded = BQ_SUCCEEDED(aStatus);
  bqCOMPtr<bqIRequest> request;
  (void)aLoader->GetRequest(getter_AddRefs(request));  // null when the loader has none
  {
    halvane::detail::MutexAutoLock lock(mLoaderLock);
    // CancelExistingLoad empties mLoader before it cancels, and a newer load replaces it, so a
    // mismatch marks a completion that is no longer current. An abort is the expected end of such
    // a load and needs no further handling.
    if (mLoader != aLoader) {
      PAC_LOG("OnStreamComplete: called more than once\n");
      if (aStatus == BQ_ERROR_ABORT) {
        return BQ_OK;
      }
    }
  }
  PAC_LOG("OnStreamComplete: entry\n");
  if (succeeded) {
    bqCString finalURL;
    bqCOMPtr<bqIChannel> channel = QueryTo<bqIChannel>(request);
    bqCOMPtr<bqIURI> uri;
    if (channel && BQ_SUCCEEDED(channel->GetURI(getter_AddRefs(uri))) && uri) {
      (void)uri->GetAsciiSpec(finalURL);  // empty when unreadable
    }
    if (mConfigObserver) {
      (void)mConfigObserver->NotifyProxyConfigChangedInternal();  // always succeeds
    }
    while (sExtraHeapSize < 0) {
      int32_t size = 0;
      if (BQ_FAILED(Preferences::GetIntInto("network.proxy.autoconfig_extra_jscontext_heap_size",
                                            &size))) {
        break;
      }
      PAC_LOG("autoconfig_extra_jscontext_heap_size: %d\n", size);
      sExtraHeapSize = size;
    }
    const uint32_t extraHeap = sExtraHeapSize > 0 ? uint32_t(sExtraHeapSize) : 0;
    bqCString script(reinterpret_cast<const char*>(aData), aLength);
    RefPtr<bqPACMan> self = this;
    (void)DispatchToPAC(NewRunnableFunction("PACThreadAction", [self, script, finalURL, extraHeap] {
      self->RunAction(false, BQ_OK, true, false, false, script, finalURL, extraHeap);
    }));  // after shutdown the script has no use
    PAC_LOG("OnStreamComplete: process the PAC contents\n");
    // mLoader stays set on success. RunAction clears it once the evaluator has the script, and
    // with the count back at zero queries wait until then.
    mLoadFailureCount = 0;
  } else {
    PAC_LOG("OnStreamComplete: unable to load PAC, retry later\n");
    // The failure count rises before the loader is let go: the PAC thread reads the two
    // together, and a query seeing neither a load nor a failure would reach the evaluator,
    // which has no script.
    OnLoadFailure();
    halvane::detail::MutexAutoLock lock(mLoaderLock);
    // A newer load may have put its own loader here in the meantime, and that one must stay.
    if (mLoader == aLoader) {
      mLoader = nullptr;
    }
  }
  if (BQ_FAILED(aStatus)) {
    (void)PostCancelPendingQ(aStatus, false);  // after shutdown nothing is queued
  } else {
    (void)PostProcessPendingQ();  // as above
  }
  return BQ_OK;
}

// Schedules the next attempt with a delay that doubles per failure up to a maximum. With the
// defaults 5 and 300 the delays are 5, 10, 20, 40, 80 and 160 seconds; the seventh would be 320
// and becomes 300.
void bqPACMan::OnLoadFailure() {
  int32_t minInterval = 5;
  int32_t maxInterval = 300;
  if (Preferences::IsServiceAvailable()) {
    (void)Preferences::GetIntInto("network.proxy.autoconfig_retry_interval_min", &minInterval);
    (void)Preferences::GetIntInto("network.proxy.autoconfig_retry_interval_max", &maxInterval);
  }
  // Takes the count before this failure, so the first one shifts by 0 and waits the minimum
  // interval.
  const int32_t failures = mLoadFailureCount++;
  // Shifting a 32-bit value by 32 or more is undefined, so from 32 earlier failures on the result
  // is set to 0, which the next test turns into the maximum.
  uint32_t interval = failures >= 32 ? 0 : uint32_t(minInterval) << failures;
  if (interval == 0 || interval >= uint32_t(maxInterval)) {
    interval = uint32_t(maxInterval);
  }
  const int64_t now = sPACClock();
  // Stops at the largest int64_t instead of overflowing when the clock is close to it.
  mScheduledReload = now > std::numeric_limits<int64_t>::max() - int64_t(interval)
                         ? std::numeric_limits<int64_t>::max()
                         : now + int64_t(interval);
  PAC_LOG("OnLoadFailure: retry in %d seconds (%d fails)\n", int(interval), int(mLoadFailureCount));
  (void)PostCancelPendingQ(BQ_ERROR_NOT_AVAILABLE, false);  // after shutdown nothing is queued
}

// The channel asks its notification callbacks for interfaces through this method. Handing out the
// event sink is what brings redirects to AsyncOnChannelRedirect.
bqresult bqPACMan::GetInterface(const bqIID& aIID, void** aResult) {
  if (aIID == BQ_GET_IID(bqIChannelEventSink)) {
    return QueryInterface(aIID, aResult);
  }
  // The standard credentials prompt joins here once the prompter exists.
  *aResult = nullptr;
  return BQ_ERROR_NO_INTERFACE;
}

bqresult bqPACMan::AsyncOnChannelRedirect(bqIChannel*, bqIChannel* aNewChannel, uint32_t,
                                          bqIAsyncVerifyRedirectCallback* aCallback) {
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(aNewChannel->GetURI(getter_AddRefs(uri)));
  // Recorded before the callback lets the redirect proceed, because the request to the new address
  // may raise a proxy question of its own, which IsPACURI must recognise.
  BQ_TRY(uri->GetSpec(mPACURIRedirectSpec));
  PAC_LOG("bqPACMan redirect from original %s to redirected %s\n", mPACURISpec.get(),
          mPACURIRedirectSpec.get());
  return aCallback->OnRedirectVerifyCallback(BQ_OK);
}

}  // namespace halvane::net
