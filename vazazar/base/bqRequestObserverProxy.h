// bqRequestObserverProxy: reports a request's start and stop, made on any thread, to an
// observer on the main thread. Each call becomes a runnable posted to the main thread; the stop
// carries the request's own status when it runs, and nothing reaches the observer after it.
#ifndef VAZAZAR_BASE_BQREQUESTOBSERVERPROXY_H_
#define VAZAZAR_BASE_BQREQUESTOBSERVERPROXY_H_

#include <memory>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/bqIRequest.h"

class bqIRequestObserverProxy : public bqIRequestObserver {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x7df8845f, 0x938a, 0x4437, {0x9e, 0xa4, 0xb1, 0x1b, 0x85, 0x0e, 0x7c, 0x93}})
  // A null observer is BQ_ERROR_INVALID_ARG; aContext may be null.
  virtual bqresult Init(bqIRequestObserver* aObserver, bqISupports* aContext) = 0;

 protected:
  ~bqIRequestObserverProxy() = default;
};

namespace halvane::net {

class bqRequestObserverProxy final : public bqIRequestObserverProxy {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult Init(bqIRequestObserver* aObserver, bqISupports* aContext) override;

  // The event bodies, on the main thread.
  void HandleStart(bqIRequest* aRequest);
  void HandleStop(bqIRequest* aRequest);

 private:
  ~bqRequestObserverProxy() = default;
  using ObserverHolder = MainThreadReleasingHolder<bqIRequestObserver>;
  using ContextHolder = MainThreadReleasingHolder<bqISupports>;

  // Set by Init; afterwards read and cleared on the main thread only.
  std::shared_ptr<ObserverHolder> mObserver;
  std::shared_ptr<ContextHolder> mContext;
};

}  // namespace halvane::net

bqresult BQ_CreateRequestObserverProxy(bqIRequestObserver** aResult, bqIRequestObserver* aObserver,
                                       bqISupports* aContext);

#endif  // VAZAZAR_BASE_BQREQUESTOBSERVERPROXY_H_
