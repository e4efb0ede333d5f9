/*
 * Turns start and stop calls into runnables that call the wrapped observer on the main thread.
 * OnStartRequest and OnStopRequest only post and never touch mObserver; HandleStart and HandleStop
 * do the delivery. A set mObserver means that a stop has not yet been delivered, so Init must come
 * before the first event.
 */
#include "vazazar/base/bqRequestObserverProxy.h"

#include "kelcom/base/ProcessStops.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace halvane::net {

namespace {

halvane::LazyLogModuleHandle sProxyLog("bqRequestObserverProxy");
#define PROXYLOG(...) HLV_LOG(sProxyLog, halvane::LogLevel::Debug, __VA_ARGS__)

// The holders are strict: their objects are touched on the main thread only.
template <class Holder>
auto* StrictGet(const std::shared_ptr<Holder>& aHolder) {
  if (!BQ_IsMainThread()) {
    CrashWithReason(nullptr);
  }
  return aHolder->get();
}

// The lambda holds references to the proxy and the request, so both outlive the posting call until
// the event has run.
bqresult Post(const char* aName, RefPtr<bqRequestObserverProxy> aProxy,
              bqCOMPtr<bqIRequest> aRequest, bool aStart) {
  RefPtr<bqIRunnable> event = NewRunnableFunction(aName, [aProxy, aRequest, aStart] {
    if (aStart) {
      aProxy->HandleStart(aRequest);
    } else {
      aProxy->HandleStop(aRequest);
    }
  });
  PROXYLOG("post %s=%p\n", aStart ? "startevent" : "stopevent", event.get());
  bqThread* main = MainThreadObject();
  // Without a main thread object the event is dropped and the caller learns of it from the error.
  if (!main) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  return main->Dispatch(std::move(event), 0);
}

}  // namespace

BQ_IMPL_ISUPPORTS(bqRequestObserverProxy, bqIRequestObserverProxy, bqIRequestObserver)

bqresult bqRequestObserverProxy::Init(bqIRequestObserver* aObserver, bqISupports* aContext) {
  if (!aObserver) {
    return BQ_ERROR_INVALID_ARG;
  }
  mObserver = std::make_shared<ObserverHolder>(RefPtr<bqIRequestObserver>(aObserver));
  mContext = std::make_shared<ContextHolder>(RefPtr<bqISupports>(aContext));
  return BQ_OK;
}

bqresult bqRequestObserverProxy::OnStartRequest(bqIRequest* aRequest) {
  PROXYLOG("bqRequestObserverProxy::OnStartRequest [this=%p req=%p]\n", this, aRequest);
  return Post("bqOnStartRequestEvent", this, aRequest, true);
}

bqresult bqRequestObserverProxy::OnStopRequest(bqIRequest* aRequest, bqresult aStatus) {
  PROXYLOG("bqRequestObserverProxy: OnStopRequest [this=%p req=%p status=%x]\n", this, aRequest,
           static_cast<unsigned>(aStatus));
  return Post("bqOnStopRequestEvent", this, aRequest, false);
}

void bqRequestObserverProxy::HandleStart(bqIRequest* aRequest) {
  PROXYLOG("bqOnStartRequestEvent::HandleEvent [req=%p]\n", aRequest);
  // The local copy keeps the holder alive during the call below, even if the observer causes a
  // stop to be handled and mObserver to be cleared.
  std::shared_ptr<ObserverHolder> holder = mObserver;
  if (!holder) {
    return;  // the stop has run
  }
  if (bqIRequestObserver* observer = StrictGet(holder)) {
    bqresult rv = observer->OnStartRequest(aRequest);
    // A failed start cancels the request but leaves mObserver set, so the stop that follows still
    // reaches the observer.
    if (BQ_FAILED(rv)) {
      PROXYLOG("OnStartRequest failed [rv=%x] canceling request!\n", static_cast<unsigned>(rv));
      (void)aRequest->Cancel(rv);  // the request reports the cancel in its own stop
    }
  }
}

void bqRequestObserverProxy::HandleStop(bqIRequest* aRequest) {
  PROXYLOG("bqOnStopRequestEvent::HandleEvent [req=%p]\n", aRequest);
  std::shared_ptr<ObserverHolder> holder = mObserver;
  if (!holder) {
    return;
  }
  if (bqIRequestObserver* observer = StrictGet(holder)) {
    // Cleared before the observer is called, so a stop or start handled from inside that call, or
    // later, finds no holder and returns.
    mObserver = nullptr;
    bqresult status = BQ_OK;
    // The status is read now, not when the stop was posted, so a cancel made in between is seen.
    // If it cannot be read, the observer gets BQ_OK.
    if (BQ_FAILED(aRequest->GetStatus(&status))) {
      status = BQ_OK;  // the start value
    }
    (void)observer->OnStopRequest(aRequest, status);  // the observer's last call
  }
}

}  // namespace halvane::net

bqresult BQ_CreateRequestObserverProxy(bqIRequestObserver** aResult, bqIRequestObserver* aObserver,
                                       bqISupports* aContext) {
  *aResult = nullptr;
  RefPtr<halvane::net::bqRequestObserverProxy> proxy = new halvane::net::bqRequestObserverProxy();
  // When Init refuses a null observer, the new proxy is released on return and the caller's result
  // stays null.
  BQ_TRY(proxy->Init(aObserver, aContext));
  *aResult = proxy.forget();
  return BQ_OK;
}
