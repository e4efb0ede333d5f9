/*
 * Finds a stream's length by trying its length interfaces first and Available last. GetSyncLength
 * does this in place and returns false where the answer has to be waited for or could block the
 * main thread. GetAsyncLength chooses between two runnables: StreamLengthHelper works on the
 * caller's own target, while TransportHop first calls Available on the transport service and then
 * returns to the caller's target.
 */
#include "kelcom/streams/InputStreamLengthHelper.h"

#include <utility>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqIInputStreamLength.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqIEventTarget.h"

namespace halvane {
namespace {

// Tests for an interface only; the reference gained by the query is dropped on return.
template <class T>
bool Has(bqIInputStream* aStream) {
  RefPtr<T> iface;
  return BQ_SUCCEEDED(CallQueryInterface(aStream, getter_AddRefs(iface)));
}

// Runnable and length callback in one object: Run either answers directly or registers the object
// itself to be told later.
class StreamLengthHelper final : public RunnableBase, public bqIInputStreamLengthCallback {
 public:
  StreamLengthHelper(bqIInputStream* aStream, std::function<void(int64_t)>&& aCallback)
      : mStream(aStream), mCallback(std::move(aCallback)) {}

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    // Only the callback interface is answered here. AddRef and Release go to RunnableBase as well,
    // so both bases share one reference count.
    if (aIID.Equals(BQ_GET_IID(bqIInputStreamLengthCallback))) {
      *aResult = static_cast<bqIInputStreamLengthCallback*>(this);
      AddRef();
      return BQ_OK;
    }
    return RunnableBase::QueryInterface(aIID, aResult);
  }
  uint32_t AddRef() override { return RunnableBase::AddRef(); }
  uint32_t Release() override { return RunnableBase::Release(); }

  bqresult Run() override {
    RefPtr<bqIInputStreamLength> withLength;
    if (BQ_SUCCEEDED(CallQueryInterface(mStream.get(), getter_AddRefs(withLength)))) {
      int64_t length = -1;
      bqresult rv = withLength->Length(&length);
      if (BQ_SUCCEEDED(rv)) {
        Answer(length);
        return BQ_OK;
      }
      // Only a would-block result moves on to the next way of asking; another failure is final and
      // means unknown.
      if (rv != BQ_BASE_STREAM_WOULD_BLOCK) {
        Answer(-1);
        return BQ_OK;
      }
    }
    RefPtr<bqIAsyncInputStreamLength> asyncLength;
    if (BQ_SUCCEEDED(CallQueryInterface(mStream.get(), getter_AddRefs(asyncLength)))) {
      RefPtr<bqIEventTarget> target;
      bqresult rv = GetStreamServices().getCurrentSerialEventTarget(getter_AddRefs(target));
      if (BQ_SUCCEEDED(rv)) {
        rv = asyncLength->AsyncLengthWait(this, target);
      }
      // When the wait cannot be set up, OnInputStreamLengthReady will not deliver an answer, so
      // unknown is reported here.
      if (BQ_FAILED(rv)) {
        Answer(-1);
      }
      return BQ_OK;
    }
    uint64_t available = 0;
    bqresult rv = mStream->Available(&available);
    Answer(BQ_SUCCEEDED(rv) ? int64_t(available) : -1);
    return BQ_OK;
  }

  bqresult OnInputStreamLengthReady(bqIAsyncInputStreamLength*, int64_t aLength) override {
    Answer(aLength);
    return BQ_OK;
  }

 private:
  // Runs the callback at most once. It is moved out and the member cleared before the call,
  // because a moved-from std::function is not guaranteed to be empty.
  void Answer(int64_t aLength) {
    if (mCallback) {
      std::function<void(int64_t)> callback = std::move(mCallback);
      mCallback = nullptr;
      callback(aLength);
    }
  }

  RefPtr<bqIInputStream> mStream;
  std::function<void(int64_t)> mCallback;
};

// Asks a blocking stream's Available on a transport thread, then answers on the caller's.
class TransportHop final : public RunnableBase {
 public:
  TransportHop(bqIInputStream* aStream, std::function<void(int64_t)>&& aCallback,
               bqIEventTarget* aCallerTarget)
      : mStream(aStream), mCallback(std::move(aCallback)), mCallerTarget(aCallerTarget) {}

  bqresult Run() override {
    // The same object runs twice, and mStream tells the runs apart: it is set on the transport
    // thread and null back on the caller's.
    if (mStream) {
      uint64_t available = 0;
      if (BQ_SUCCEEDED(mStream->Available(&available))) {
        mLength = int64_t(available);
      }
      // Must be cleared before the dispatch, since the second run may begin on the caller's thread
      // at once. If Available failed, mLength is still -1.
      mStream = nullptr;
      RefPtr<bqIEventTarget> target = mCallerTarget;
      return target->Dispatch(RefPtr<bqIRunnable>(this), 0);
    }
    std::function<void(int64_t)> callback = std::move(mCallback);
    mCallback = nullptr;
    if (callback) {
      callback(mLength);
    }
    return BQ_OK;
  }

 private:
  RefPtr<bqIInputStream> mStream;
  std::function<void(int64_t)> mCallback;
  RefPtr<bqIEventTarget> mCallerTarget;
  int64_t mLength = -1;
};

}  // namespace

bool InputStreamLengthHelper::GetSyncLength(bqIInputStream* aStream, int64_t* aLength) {
  *aLength = -1;
  RefPtr<bqIInputStreamLength> withLength;
  if (BQ_SUCCEEDED(CallQueryInterface(aStream, getter_AddRefs(withLength)))) {
    int64_t length = -1;
    bqresult rv = withLength->Length(&length);
    if (BQ_SUCCEEDED(rv)) {
      *aLength = length;
      return true;
    }
    // A failure other than would-block is a final answer too: the result is true and *aLength
    // stays -1.
    if (rv != BQ_BASE_STREAM_WOULD_BLOCK) {
      return true;
    }
  }
  if (Has<bqIAsyncInputStreamLength>(aStream) || Has<bqIAsyncInputStream>(aStream)) {
    return false;
  }
  // Only the main thread refuses a blocking Available; on other threads the call may wait.
  if (BQ_IsMainThread()) {
    bool nonBlocking = false;
    if (BQ_FAILED(aStream->IsNonBlocking(&nonBlocking))) {
      return true;
    }
    if (!nonBlocking) {
      return false;
    }
  }
  uint64_t available = 0;
  if (BQ_SUCCEEDED(aStream->Available(&available))) {
    *aLength = int64_t(available);
  }
  return true;
}

bqresult InputStreamLengthHelper::GetAsyncLength(bqIInputStream* aStream,
                                                 std::function<void(int64_t)>&& aCallback) {
  RefPtr<bqIEventTarget> callerTarget;
  bqresult rv = GetStreamServices().getCurrentSerialEventTarget(getter_AddRefs(callerTarget));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bool nonBlocking = true;
  // The hop is taken only if the call comes from the main thread, the stream has neither length
  // interface and it reports itself as blocking. In other cases the helper runs on the caller's
  // own target, where Available may block if that is not the main thread.
  if (BQ_IsMainThread() && !Has<bqIInputStreamLength>(aStream) &&
      !Has<bqIAsyncInputStreamLength>(aStream) &&
      BQ_SUCCEEDED(aStream->IsNonBlocking(&nonBlocking)) && !nonBlocking) {
    RefPtr<bqIEventTarget> transport;
    rv = GetStreamServices().getStreamTransportService(getter_AddRefs(transport));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    return transport->Dispatch(
        RefPtr<bqIRunnable>(new TransportHop(aStream, std::move(aCallback), callerTarget)), 0);
  }
  return callerTarget->Dispatch(RefPtr<bqIRunnable>(static_cast<RunnableBase*>(
                                    new StreamLengthHelper(aStream, std::move(aCallback)))),
                                0);
}

}  // namespace halvane
