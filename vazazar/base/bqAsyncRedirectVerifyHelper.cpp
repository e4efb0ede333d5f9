/*
 * Runs a vote on a channel redirect by counting: each question put to a sink adds an outstanding
 * answer and each answer takes one away. The verdict goes out when the questions are finished and
 * the count is back at zero, or at once on a failure. Init stores the channels and posts the
 * helper to the main-thread target, where Run asks the sinks and InitCallback closes the
 * questioning. The counter, mResult and mCallbackInitiated have no lock, so Run and the answers
 * have to stay on one thread; mWaitingForCallback is atomic because a synchronous Init may poll it
 * from another.
 */
#include "vazazar/base/bqAsyncRedirectVerifyHelper.h"

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/base/RequestNeighbours.h"
#include "vazazar/base/bqIOService.h"

namespace halvane::net {

namespace {

halvane::LazyLogModuleHandle sRedirectLog("bqRedirect");
#define REDIRLOG(...) HLV_LOG(sRedirectLog, halvane::LogLevel::Debug, __VA_ARGS__)

constexpr uint32_t kMaxGlobalSinks = 64;

// Null callbacks and a requestor without a sink both give null, so Run needs a single test before
// it falls back to the load group.
bqCOMPtr<bqIChannelEventSink> SinkOf(bqIInterfaceRequestor* aCallbacks) {
  bqCOMPtr<bqIChannelEventSink> sink;
  if (aCallbacks &&
      BQ_FAILED(aCallbacks->GetInterface(BQ_GET_IID(bqIChannelEventSink),
                                         reinterpret_cast<void**>(getter_AddRefs(sink))))) {
    sink = nullptr;
  }
  return sink;
}

}  // namespace

BQ_IMPL_ISUPPORTS(bqAsyncRedirectVerifyHelper, bqIRunnable, bqIAsyncVerifyRedirectCallback)

bqresult AsyncOnChannelRedirect(bqIChannel* aOldChannel, bqIChannel* aNewChannel, uint32_t aFlags,
                                bqAsyncRedirectVerifyHelper* aHelper) {
  if (bqIOService* io = bqIOService::Instance()) {
    // The recheck is advisory; a new channel without a readable host is judged by the sinks.
    (void)io->RecheckPortalOnLocalRedirect(aNewChannel);
  }
  bqIChannelEventSink* sinks[kMaxGlobalSinks] = {};
  const uint32_t count = GetRequestHooks().globalRedirectSinks(sinks, kMaxGlobalSinks);
  bqresult rv = BQ_OK;
  // The loop goes on after a failure because each entry carries a reference to release. With three
  // sinks and a veto from the second, the third is released without being asked.
  for (uint32_t i = 0; i < count; ++i) {
    if (BQ_SUCCEEDED(rv)) {
      rv = aHelper->DelegateOnChannelRedirect(sinks[i], aOldChannel, aNewChannel, aFlags);
    }
    sinks[i]->Release();  // the hook's reference
  }
  return rv;
}

bqresult bqAsyncRedirectVerifyHelper::Init(bqIChannel* aOldChannel, bqIChannel* aNewChannel,
                                           uint32_t aFlags, bqIEventTarget* aMainThreadTarget,
                                           bool aSynchronize) {
  REDIRLOG("bqAsyncRedirectVerifyHelper::Init() oldChan=%p newChan=%p", aOldChannel, aNewChannel);
  mOldChan = aOldChannel;
  mNewChan = aNewChannel;
  mFlags = aFlags;
  // The verdict returns to where Init was called: on the given target for a main-thread caller
  // that named one, otherwise on the caller's own serial target.
  mCallbackEventTarget = BQ_IsMainThread() && aMainThreadTarget
                             ? bqCOMPtr<bqIEventTarget>(aMainThreadTarget)
                             : bqCOMPtr<bqIEventTarget>(CallerSerialEventTarget());
  if (aSynchronize) {
    // Has to precede the dispatch, because Run may finish on the main thread and clear the flag
    // before the spin below starts.
    mWaitingForCallback = true;
  }
  bqCOMPtr<bqIEventTarget> target = aMainThreadTarget
                                        ? bqCOMPtr<bqIEventTarget>(aMainThreadTarget)
                                        : bqCOMPtr<bqIEventTarget>(MainThreadObject());
  if (!target) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  BQ_TRY(target->Dispatch(RefPtr<bqIRunnable>(this), 0));
  if (aSynchronize && !SpinEventLoopUntil("bqAsyncRedirectVerifyHelper::Init",
                                          [&] { return !mWaitingForCallback; })) {
    return BQ_ERROR_UNEXPECTED;
  }
  return BQ_OK;
}

bool bqAsyncRedirectVerifyHelper::OldChannelCanceled() {
  // A canceled channel carries its cancel status; a failing getter counts as not canceled.
  bqresult status = BQ_OK;
  return BQ_SUCCEEDED(mOldChan->GetStatus(&status)) && BQ_FAILED(status);
}

bqresult bqAsyncRedirectVerifyHelper::Run() {
  // The cancel may have come between Init and this event; no sink is then asked.
  if (OldChannelCanceled()) {
    ExplicitCallback(BQ_BINDING_ABORTED);
    return BQ_OK;
  }
  if (mFlags & bqIChannelEventSink::REDIRECT_TRANSPARENT) {
    ExplicitCallback(BQ_OK);
    return BQ_OK;
  }
  REDIRLOG("bqAsyncRedirectVerifyHelper::Run() calling gIOService...");
  bqresult rv = AsyncOnChannelRedirect(mOldChan, mNewChan, mFlags, this);
  // The failing sink was already counted and answered in DelegateOnChannelRedirect, but
  // mCallbackInitiated is still false, so nothing has been sent yet. Answers that arrive later
  // find it false too and send nothing.
  if (BQ_FAILED(rv)) {
    ExplicitCallback(rv);
    return BQ_OK;
  }
  bqCOMPtr<bqIInterfaceRequestor> callbacks;
  bqCOMPtr<bqIChannelEventSink> sink;
  if (BQ_SUCCEEDED(mOldChan->GetNotificationCallbacks(getter_AddRefs(callbacks)))) {
    sink = SinkOf(callbacks);
  }
  // The load group's sink is a substitute, not an addition: it is looked up only if the channel's
  // own callbacks have none.
  if (!sink) {
    bqCOMPtr<bqILoadGroup> group;
    bqCOMPtr<bqIInterfaceRequestor> groupCallbacks;
    if (BQ_SUCCEEDED(mOldChan->GetLoadGroup(getter_AddRefs(group))) && group &&
        BQ_SUCCEEDED(group->GetNotificationCallbacks(getter_AddRefs(groupCallbacks)))) {
      sink = SinkOf(groupCallbacks);
    }
  }
  if (sink) {
    REDIRLOG("bqAsyncRedirectVerifyHelper::Run() calling sink...");
    // Its answer, synchronous or not, arrives through the callback.
    (void)DelegateOnChannelRedirect(sink, mOldChan, mNewChan, mFlags);
  }
  // From here on answers may complete the vote. Had they been able to before, one quick approval
  // would have been reported while other sinks were still to be asked.
  InitCallback();
  return BQ_OK;
}

void bqAsyncRedirectVerifyHelper::InitCallback() {
  REDIRLOG("bqAsyncRedirectVerifyHelper::InitCallback() expectedCBs=%d mResult=%x", mExpectedCBs,
           static_cast<unsigned>(mResult));
  mCallbackInitiated = true;
  // Covers a redirect without sinks and one whose sinks have all answered synchronously; no later
  // answer would trigger the report.
  if (mExpectedCBs == 0) {
    ExplicitCallback(mResult);
  }
}

bqresult bqAsyncRedirectVerifyHelper::DelegateOnChannelRedirect(bqIChannelEventSink* aSink,
                                                                bqIChannel* aOldChannel,
                                                                bqIChannel* aNewChannel,
                                                                uint32_t aFlags) {
  REDIRLOG(
      "bqAsyncRedirectVerifyHelper::DelegateOnChannelRedirect() sink=%p expectedCBs=%u "
      "mResult=%x",
      aSink, static_cast<unsigned>(mExpectedCBs), static_cast<unsigned>(mResult));
  // Counted before the sink is called, since it may answer from inside the call and an answer at
  // zero is refused.
  ++mExpectedCBs;
  if (OldChannelCanceled()) {
    REDIRLOG(
        "  old channel has been canceled, cancel the redirect by emulating "
        "OnRedirectVerifyCallback...");
    (void)OnRedirectVerifyCallback(BQ_BINDING_ABORTED);  // one answer is outstanding
    return BQ_BINDING_ABORTED;
  }
  bqresult rv = aSink->AsyncOnChannelRedirect(aOldChannel, aNewChannel, aFlags, this);
  REDIRLOG("  result=%x expectedCBs=%u", static_cast<unsigned>(rv),
           static_cast<unsigned>(mExpectedCBs));
  if (BQ_FAILED(rv)) {
    REDIRLOG("  emulating OnRedirectVerifyCallback...");
    (void)OnRedirectVerifyCallback(rv);  // the synchronous veto is the sink's answer
  }
  return rv;
}

bqresult bqAsyncRedirectVerifyHelper::OnRedirectVerifyCallback(bqresult aResult) {
  REDIRLOG(
      "bqAsyncRedirectVerifyHelper::OnRedirectVerifyCallback() result=%x expectedCBs=%u "
      "mResult=%x",
      static_cast<unsigned>(aResult), static_cast<unsigned>(mExpectedCBs),
      static_cast<unsigned>(mResult));
  // A surplus answer, such as a sink's second one when none is outstanding, must not push the
  // counter below zero.
  if (mExpectedCBs <= 0) {
    return BQ_ERROR_UNEXPECTED;
  }
  --mExpectedCBs;
  if (BQ_FAILED(aResult)) {
    if (BQ_SUCCEEDED(mResult)) {
      mResult = aResult;
    }
    if (mCallbackInitiated) {
      // A failure does not wait for the other sinks. With three answers outstanding, a veto leaves
      // two and reports at once; those two then only count down.
      ExplicitCallback(mResult);
    }
    return BQ_OK;
  }
  if (mCallbackInitiated && mExpectedCBs == 0) {
    ExplicitCallback(mResult);
  }
  return BQ_OK;
}

void bqAsyncRedirectVerifyHelper::ExplicitCallback(bqresult aResult) {
  REDIRLOG(
      "bqAsyncRedirectVerifyHelper::ExplicitCallback() result=%x expectedCBs=%u "
      "mCallbackInitiated=%u mResult=%x",
      static_cast<unsigned>(aResult), static_cast<unsigned>(mExpectedCBs),
      static_cast<unsigned>(mCallbackInitiated), static_cast<unsigned>(mResult));
  bqCOMPtr<bqIAsyncVerifyRedirectCallback> callback =
      QueryTo<bqIAsyncVerifyRedirectCallback>(mOldChan);
  if (!callback || !mCallbackEventTarget) {
    REDIRLOG("bqAsyncRedirectVerifyHelper::ExplicitCallback() callback=%p mCallbackEventTarget=%p",
             callback.get(), mCallbackEventTarget.get());
    return;
  }
  // Both triggers in OnRedirectVerifyCallback test this flag, so clearing it keeps the report to a
  // single one.
  mCallbackInitiated = false;
  mWaitingForCallback = false;
  RefPtr<bqIRunnable> event =
      NewRunnableFunction("bqAsyncVerifyRedirectCallbackEvent", [callback, aResult] {
        REDIRLOG("bqAsyncVerifyRedirectCallbackEvent::Run() callback to %p with result %x",
                 callback.get(), static_cast<unsigned>(aResult));
        (void)callback->OnRedirectVerifyCallback(aResult);  // the channel's own affair
      });
  // Used for the log line alone, as the move below empties event; it is not dereferenced
  // afterwards.
  bqIRunnable* raw = event.get();
  if (BQ_SUCCEEDED(mCallbackEventTarget->Dispatch(std::move(event), 0))) {
    REDIRLOG("bqAsyncRedirectVerifyHelper::ExplicitCallback() dispatched callback event=%p", raw);
  }
}

}  // namespace halvane::net
