// The stream transport service ("@halvane/network/stream-transport-service;1"): the "StreamTrans"
// pool on which blocking streams (files, memory) are read, itself an event target handing its
// runnables to that pool, and the maker of input transports: a transport's OpenInputStream copies
// its blocking source on the pool into a pipe whose reading end the consumer reads without
// blocking.
//
//   bqCOMPtr<bqITransport> transport;
//   sts->CreateInputTransport(fileStream, true, getter_AddRefs(transport));
//   transport->OpenInputStream(0, 0, 0, getter_AddRefs(pipeIn));   // 24 x 4096 by default
#ifndef VAZAZAR_BASE_BQSTREAMTRANSPORTSERVICE_H_
#define VAZAZAR_BASE_BQSTREAMTRANSPORTSERVICE_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/tasks/bqThreadPool.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/bqISocketTransport.h"

namespace halvane::net {

class bqIStreamTransportService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5e0adf7d, 0x9785, 0x45c3, {0xa1, 0x93, 0x04, 0xf2, 0x5a, 0x75, 0xab, 0xa7}})
  // A transport whose input side reads aStream on the service's pool; aCloseWhenDone closes
  // aStream when the transport's stream is closed.
  virtual bqresult CreateInputTransport(bqIInputStream* aStream, bool aCloseWhenDone,
                                        bqITransport** aResult) = 0;

 protected:
  ~bqIStreamTransportService() = default;
};

class bqStreamTransportService final : public bqIStreamTransportService,
                                       public bqIEventTarget,
                                       public bqIObserver {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  // The process's service, made (with its pool, registered for "kelcom-shutdown-threads") on
  // first use; null once the service was shut down.
  static RefPtr<bqStreamTransportService> GetOrCreate();

  bqresult CreateInputTransport(bqIInputStream* aStream, bool aCloseWhenDone,
                                bqITransport** aResult) override;

  using bqIEventTarget::IsOnCurrentThread;
  bqresult IsOnCurrentThread(bool* aResult) override;
  bool IsOnCurrentThreadInfallible() override;
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) override;
  bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) override;
  bqresult DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs) override;
  bqresult RegisterShutdownTask(ShutdownTask* aTask) override;
  bqresult UnregisterShutdownTask(ShutdownTask* aTask) override;
  uint32_t GetFeatures() override;

  // A service of its own, outside the process's (tests shut it down without touching that one).
  static RefPtr<bqStreamTransportService> CreateForTesting();

  // Any topic shuts the pool down, waiting for its threads.
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

 private:
  bqStreamTransportService();
  ~bqStreamTransportService() = default;

  RefPtr<bqThreadPool> mPool;
};

class bqInputStreamTransport final : public bqITransport,
                                     public bqIAsyncInputStream,
                                     public bqIInputStreamCallback {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  // aService is the service that made the transport, whose pool the copy runs on.
  bqInputStreamTransport(bqIEventTarget* aService, bqIInputStream* aSource, bool aCloseWhenDone);

  bqresult OpenInputStream(uint32_t aFlags, uint32_t aSegmentSize, uint32_t aSegmentCount,
                           bqIInputStream** aResult) override;
  bqresult OpenOutputStream(uint32_t aFlags, uint32_t aSegmentSize, uint32_t aSegmentCount,
                            bqIOutputStream** aResult) override;
  // The transport's Close; the input face's Close is CloseWithStatus's.
  bqresult Close(bqresult aReason) override;
  bqresult SetEventSink(bqITransportEventSink* aSink, bqIEventTarget* aTarget) override;

  // What the pool's copy reads.
  bqresult Close() override;
  bqresult Available(uint64_t* aAvailable) override;
  bqresult StreamStatus() override;
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;
  bqresult CloseWithStatus(bqresult aStatus) override;
  bqresult AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags, uint32_t aRequestedCount,
                     bqIEventTarget* aEventTarget) override;
  bqresult OnInputStreamReady(bqIAsyncInputStream* aStream) override;

 private:
  ~bqInputStreamTransport();

  const bqCOMPtr<bqIEventTarget> mService;
  detail::MutexImpl mMutex;
  bqCOMPtr<bqIInputStreamCallback> mAsyncWaitCallback;  // guarded by mMutex
  bqCOMPtr<bqIAsyncInputStream> mPipeIn;
  bqCOMPtr<bqITransportEventSink> mEventSink;
  bqCOMPtr<bqIInputStream> mSource;
  bqCOMPtr<bqIAsyncInputStream> mAsyncSource;
  int64_t mOffset = 0;
  const bool mCloseWhenDone;
  bool mInProgress = false;
  // A Close before the pipe exists: the later OpenInputStream fails with it.
  bqresult mClosedStatus = BQ_OK;
};

// The registry's getter of the service.
bqresult GetStreamTransportService(const bqIID& aIID, void** aResult);
// The service as an event target (for the streams' service table).
bqresult GetStreamTransportServiceTarget(bqIEventTarget** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQSTREAMTRANSPORTSERVICE_H_
