/*
 * Reads streams on a shared thread pool and feeds the bytes to consumers through pipes. The
 * process-wide service is made on first request, passes its event-target calls to the pool and
 * makes transports that use it as their copy target. Opening a transport creates a pipe and starts
 * an asynchronous copy whose source is the transport itself: the copy calls its Read, which reads
 * the real source, counts the bytes and reports progress. An event sink has to be set before the
 * open, and closing the transport acts on the pipe's reading end.
 */
#include "vazazar/base/bqStreamTransportService.h"

#include <atomic>

#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/streams/bqPipe.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/base/bqStreamListenerUtils.h"

namespace halvane::net {

namespace {

constexpr bqresult kStatusReading = bqresult(0x4B0008);

// The process's service; one reference is the process's own and is never given back, so that
// no exit-time destructor races the pool's threads.
std::atomic<bqStreamTransportService*> sService{nullptr};

}  // namespace

// ---- bqStreamTransportService ----------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqStreamTransportService, bqIStreamTransportService, bqIEventTarget,
                  bqIObserver)

bqStreamTransportService::bqStreamTransportService() : mPool(new bqThreadPool()) {
  // Setting the limits of a fresh pool cannot fail.
  (void)mPool->SetName(bqCString("StreamTrans"));
  (void)mPool->SetThreadLimit(25);
  (void)mPool->SetIdleThreadLimit(4);
  (void)mPool->SetIdleThreadMaximumTimeout(30000);
  (void)mPool->SetIdleThreadGraceTimeout(500);
}

// Two threads may both build a service here, but only the one whose compare-exchange finds null
// publishes it. The acquire load pairs with that exchange, so a thread that sees the pointer also
// sees the constructed service.
RefPtr<bqStreamTransportService> bqStreamTransportService::GetOrCreate() {
  if (bqStreamTransportService* existing = sService.load(std::memory_order_acquire)) {
    return RefPtr<bqStreamTransportService>(existing);
  }
  RefPtr<bqStreamTransportService> service = new bqStreamTransportService();
  bqStreamTransportService* expected = nullptr;
  // On failure the exchange writes the winner's pointer into expected; the losing service goes
  // away with its local reference, before it was registered anywhere.
  if (!sService.compare_exchange_strong(expected, service.get(), std::memory_order_acq_rel)) {
    return RefPtr<bqStreamTransportService>(expected);  // another thread made it first
  }
  service->AddRef();  // the process's reference
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    // Without the registration the pool is only shut down by its last release.
    (void)obs->AddObserver(service, "kelcom-shutdown-threads", false);
  }
  return service;
}

// Neither published in sService nor registered as an observer, so the shutdown notification does
// not reach it; calling Observe directly stops its pool.
RefPtr<bqStreamTransportService> bqStreamTransportService::CreateForTesting() {
  return RefPtr<bqStreamTransportService>(new bqStreamTransportService());
}

bqresult bqStreamTransportService::CreateInputTransport(bqIInputStream* aStream,
                                                        bool aCloseWhenDone,
                                                        bqITransport** aResult) {
  // The transport holds a reference to the service, so the service lives at least as long as its
  // transports.
  RefPtr<bqInputStreamTransport> transport =
      new bqInputStreamTransport(static_cast<bqIEventTarget*>(this), aStream, aCloseWhenDone);
  *aResult = static_cast<bqITransport*>(transport.forget());
  return BQ_OK;
}

bqresult bqStreamTransportService::IsOnCurrentThread(bool* aResult) {
  return mPool->IsOnCurrentThread(aResult);
}

bool bqStreamTransportService::IsOnCurrentThreadInfallible() {
  return mPool->IsOnCurrentThreadInfallible();
}

bqresult bqStreamTransportService::Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) {
  return mPool->Dispatch(std::move(aRunnable), aFlags);
}

bqresult bqStreamTransportService::DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) {
  return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
}

bqresult bqStreamTransportService::DelayedDispatch(RefPtr<bqIRunnable>&&, uint32_t) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqStreamTransportService::RegisterShutdownTask(ShutdownTask* aTask) {
  return mPool->RegisterShutdownTask(aTask);
}

bqresult bqStreamTransportService::UnregisterShutdownTask(ShutdownTask* aTask) {
  return mPool->UnregisterShutdownTask(aTask);
}

uint32_t bqStreamTransportService::GetFeatures() { return mPool->GetFeatures(); }

bqresult bqStreamTransportService::Observe(bqISupports*, const char*, const char16_t*) {
  // A pool shut down before answers that it is; there is nothing more to stop.
  (void)mPool->Shutdown();
  return BQ_OK;
}

bqresult GetStreamTransportService(const bqIID& aIID, void** aResult) {
  RefPtr<bqStreamTransportService> service = bqStreamTransportService::GetOrCreate();
  return service->QueryInterface(aIID, aResult);
}

bqresult GetStreamTransportServiceTarget(bqIEventTarget** aResult) {
  RefPtr<bqStreamTransportService> service = bqStreamTransportService::GetOrCreate();
  *aResult = static_cast<bqIEventTarget*>(service.forget());
  return BQ_OK;
}

// ---- bqInputStreamTransport ------------------------------------------------------------------

bqInputStreamTransport::bqInputStreamTransport(bqIEventTarget* aService, bqIInputStream* aSource,
                                               bool aCloseWhenDone)
    : mService(aService),
      mSource(aSource),
      mAsyncSource(QueryTo<bqIAsyncInputStream>(aSource)),
      mCloseWhenDone(aCloseWhenDone) {}

bqInputStreamTransport::~bqInputStreamTransport() {
  mAsyncSource = nullptr;
  mSource = nullptr;
  mEventSink = nullptr;
  mPipeIn = nullptr;
  detail::MutexAutoLock lock(mMutex);
  mAsyncWaitCallback = nullptr;
}

BQ_IMPL_ADDREF(bqInputStreamTransport)
BQ_IMPL_RELEASE(bqInputStreamTransport)

bqresult bqInputStreamTransport::QueryInterface(const bqIID& aIID, void** aResult) {
  // The two asynchronous interfaces are admitted only when the source is asynchronous itself. Over
  // a plain blocking source a caller finds just bqIInputStream and is not led to AsyncWait, which
  // would fail there.
  void* found = nullptr;
  if (aIID.Equals(BQ_GET_IID(bqISupports)) || aIID.Equals(BQ_GET_IID(bqITransport))) {
    found = static_cast<bqITransport*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqIInputStream))) {
    found = static_cast<bqIInputStream*>(static_cast<bqIAsyncInputStream*>(this));
  } else if (mAsyncSource && aIID.Equals(BQ_GET_IID(bqIAsyncInputStream))) {
    found = static_cast<bqIAsyncInputStream*>(this);
  } else if (mAsyncSource && aIID.Equals(BQ_GET_IID(bqIInputStreamCallback))) {
    found = static_cast<bqIInputStreamCallback*>(this);
  }
  *aResult = found;
  if (!found) {
    return BQ_NOINTERFACE;
  }
  AddRef();
  return BQ_OK;
}

// A transport opens once: nothing clears mInProgress again, so a second call after a successful
// one gets BQ_ERROR_IN_PROGRESS.
bqresult bqInputStreamTransport::OpenInputStream(uint32_t aFlags, uint32_t aSegmentSize,
                                                 uint32_t aSegmentCount,
                                                 bqIInputStream** aResult) {
  *aResult = nullptr;
  if (mInProgress) {
    return BQ_ERROR_IN_PROGRESS;
  }
  if (BQ_FAILED(mClosedStatus)) {
    return mClosedStatus;
  }
  // Zero selects the I/O service's default for each value separately: OpenInputStream(0, 8192, 0,
  // ...) keeps segments of 8192 bytes and takes only the count from the default.
  const uint32_t segmentSize = aSegmentSize ? aSegmentSize : bqIOService::DefaultSegmentSize();
  const uint32_t segmentCount =
      aSegmentCount ? aSegmentCount : bqIOService::DefaultSegmentCount();
  mPipeIn = nullptr;
  bqCOMPtr<bqIAsyncOutputStream> pipeOut;
  // Without OPEN_BLOCKING the reading end is non-blocking. The writing end is non-blocking either
  // way, so a full pipe does not hold a pool thread.
  BQ_NewAsyncPipe(getter_AddRefs(mPipeIn), getter_AddRefs(pipeOut),
                  !(aFlags & bqITransport::OPEN_BLOCKING), true, segmentSize, segmentCount);
  mInProgress = true;
  // The WriteSegments mode fills the pipe's segments through this transport's Read, which it needs
  // because ReadSegments is not implemented here.
  BQ_TRY(BQ_AsyncCopy(static_cast<bqIAsyncInputStream*>(this), pipeOut, mService,
                      BQ_ASYNCCOPY_VIA_WRITESEGMENTS, segmentSize));
  // mPipeIn keeps its own reference beside the caller's, because Close(bqresult) ends the transfer
  // through it.
  bqCOMPtr<bqIInputStream> in = static_cast<bqIInputStream*>(mPipeIn.get());
  *aResult = in.forget();
  return BQ_OK;
}

bqresult bqInputStreamTransport::OpenOutputStream(uint32_t, uint32_t, uint32_t,
                                                  bqIOutputStream** aResult) {
  *aResult = nullptr;
  return BQ_ERROR_UNEXPECTED;
}

// A success code becomes BQ_BASE_STREAM_CLOSED, so the stored status is a failure that
// OpenInputStream's check catches. Close(BQ_OK) before the open, for example, makes the later open
// return BQ_BASE_STREAM_CLOSED.
bqresult bqInputStreamTransport::Close(bqresult aReason) {
  const bqresult reason = BQ_FAILED(aReason) ? aReason : BQ_BASE_STREAM_CLOSED;
  if (!mPipeIn) {
    // Nothing to close yet; the copy that would have started never does.
    mClosedStatus = reason;
    return BQ_OK;
  }
  // With the reading end closed, the copy's next write to the pipe fails, and that ends the copy.
  return mPipeIn->CloseWithStatus(reason);
}

bqresult bqInputStreamTransport::SetEventSink(bqITransportEventSink* aSink,
                                              bqIEventTarget* aTarget) {
  // The sink is fixed once the copy has started, since Read uses mEventSink on a pool thread
  // without a lock.
  if (mInProgress) {
    return BQ_ERROR_IN_PROGRESS;
  }
  if (aTarget && aSink) {
    mEventSink = new bqTransportEventSinkProxy(aSink, aTarget);
  } else {
    mEventSink = aSink;
  }
  return BQ_OK;
}

// Closes the source only if the transport was made with aCloseWhenDone; otherwise it stays open
// for its owner.
bqresult bqInputStreamTransport::Close() {
  if (mCloseWhenDone && mSource) {
    // The source's own close result does not change the copy's end.
    (void)mSource->Close();
  }
  mOffset = 0;
  return BQ_OK;
}

bqresult bqInputStreamTransport::Available(uint64_t* aAvailable) {
  *aAvailable = 0;
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqInputStreamTransport::StreamStatus() { return mSource->StreamStatus(); }

// mOffset totals the bytes read: reads of 4096 and then 1000 bytes report 4096 and 5096, with -1
// as the maximum because the total is not known here. A successful read of zero bytes reports the
// old total again; a failed read reports nothing.
bqresult bqInputStreamTransport::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  const bqresult rv = mSource->Read(aBuf, aCount, aReadCount);
  if (BQ_SUCCEEDED(rv)) {
    mOffset += *aReadCount;
    if (mEventSink) {
      // Progress reports are advisory.
      (void)mEventSink->OnTransportStatus(this, kStatusReading, mOffset, -1);
    }
  }
  return rv;
}

bqresult bqInputStreamTransport::ReadSegments(bqWriteSegmentFun, void*, uint32_t,
                                              uint32_t* aReadCount) {
  *aReadCount = 0;
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqInputStreamTransport::IsNonBlocking(bool* aNonBlocking) {
  *aNonBlocking = false;
  return BQ_OK;
}

bqresult bqInputStreamTransport::CloseWithStatus(bqresult) { return Close(); }

// Holds one wait at a time: while one is pending a different callback gets BQ_ERROR_FAILURE, the
// same one may be passed again, and null cancels.
bqresult bqInputStreamTransport::AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags,
                                           uint32_t aRequestedCount,
                                           bqIEventTarget* aEventTarget) {
  if (!mAsyncSource) {
    return BQ_ERROR_UNEXPECTED;
  }
  {
    detail::MutexAutoLock lock(mMutex);
    if (aCallback && mAsyncWaitCallback && aCallback != mAsyncWaitCallback) {
      return BQ_ERROR_FAILURE;
    }
    mAsyncWaitCallback = aCallback;
  }
  // Called outside the lock, because a source that is ready may call OnInputStreamReady at once,
  // and that takes mMutex.
  return mAsyncSource->AsyncWait(aCallback ? static_cast<bqIInputStreamCallback*>(this) : nullptr,
                                 aFlags, aRequestedCount, aEventTarget);
}

bqresult bqInputStreamTransport::OnInputStreamReady(bqIAsyncInputStream*) {
  bqCOMPtr<bqIInputStreamCallback> callback;
  {
    detail::MutexAutoLock lock(mMutex);
    // Moving the callback out empties the slot before the call, so the callback can start its next
    // AsyncWait from inside. An empty slot means there is no wait left to answer, as after a
    // cancel.
    callback = std::move(mAsyncWaitCallback);
  }
  if (!callback) {
    return BQ_OK;
  }
  // Passes this transport rather than the source, so that the reads that follow go through Read
  // and are counted.
  return callback->OnInputStreamReady(static_cast<bqIAsyncInputStream*>(this));
}

}  // namespace halvane::net
