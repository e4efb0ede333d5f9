// Redirect verification: every party that may veto a redirect from one channel to another is
// asked (the global redirect observers, then the old channel's own event sink), each may answer
// later, and one aggregate answer, the first failure or success, goes back to the old channel's
// bqIAsyncVerifyRedirectCallback as an event on the channel's thread.
#ifndef VAZAZAR_BASE_BQASYNCREDIRECTVERIFYHELPER_H_
#define VAZAZAR_BASE_BQASYNCREDIRECTVERIFYHELPER_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "kelcom/threads/bqIRunnable.h"
#include "vazazar/base/bqIChannel.h"

class bqIAsyncVerifyRedirectCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x8d171460, 0xa716, 0x41f1, {0x92, 0xbe, 0x8c, 0x65, 0x9d, 0xb3, 0x9b, 0x45}})
  virtual bqresult OnRedirectVerifyCallback(bqresult aResult) = 0;

 protected:
  ~bqIAsyncVerifyRedirectCallback() = default;
};

class bqIChannelEventSink : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x0197720d, 0x37ed, 0x4e75, {0x89, 0x56, 0xd0, 0xd2, 0x96, 0xe4, 0xd8, 0xa6}})
  static constexpr uint32_t REDIRECT_TEMPORARY = 1;
  static constexpr uint32_t REDIRECT_PERMANENT = 2;
  static constexpr uint32_t REDIRECT_INTERNAL = 4;
  static constexpr uint32_t REDIRECT_STS_UPGRADE = 8;
  static constexpr uint32_t REDIRECT_AUTH_RETRY = 16;
  static constexpr uint32_t REDIRECT_TRANSPARENT = 32;
  // Answers through aCallback, now or later; a failure returned here is the sink's veto.
  virtual bqresult AsyncOnChannelRedirect(bqIChannel* aOldChannel, bqIChannel* aNewChannel,
                                          uint32_t aFlags,
                                          bqIAsyncVerifyRedirectCallback* aCallback) = 0;

 protected:
  ~bqIChannelEventSink() = default;
};

namespace halvane::net {

class bqAsyncRedirectVerifyHelper final : public bqIRunnable,
                                          public bqIAsyncVerifyRedirectCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // With aSynchronize the calling thread runs its events until the answer has been dispatched.
  bqresult Init(bqIChannel* aOldChannel, bqIChannel* aNewChannel, uint32_t aFlags,
                bqIEventTarget* aMainThreadTarget = nullptr, bool aSynchronize = false);

  bqresult Run() override;
  bqresult OnRedirectVerifyCallback(bqresult aResult) override;
  bqresult DelegateOnChannelRedirect(bqIChannelEventSink* aSink, bqIChannel* aOldChannel,
                                     bqIChannel* aNewChannel, uint32_t aFlags);
  void ExplicitCallback(bqresult aResult);

 private:
  ~bqAsyncRedirectVerifyHelper() = default;
  bool OldChannelCanceled();
  void InitCallback();

  bqCOMPtr<bqIChannel> mOldChan;
  bqCOMPtr<bqIChannel> mNewChan;
  uint32_t mFlags = 0;
  std::atomic<bool> mWaitingForCallback{false};
  bqCOMPtr<bqIEventTarget> mCallbackEventTarget;
  bool mCallbackInitiated = false;
  int32_t mExpectedCBs = 0;
  bqresult mResult = BQ_OK;
};

// The global step: the content security manager, then the "net-channel-event-sinks" category,
// each through the helper; the first synchronous failure is returned.
bqresult AsyncOnChannelRedirect(bqIChannel* aOldChannel, bqIChannel* aNewChannel, uint32_t aFlags,
                                bqAsyncRedirectVerifyHelper* aHelper);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQASYNCREDIRECTVERIFYHELPER_H_
