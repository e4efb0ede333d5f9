// Small listeners through which a request's data is observed, copied or turned around:
//   bqStreamListenerTee      passes the notifications on and copies every byte into a sink;
//   ForwardingStreamListener wraps one listener and forwards retargeting and multipart calls;
//   bqStreamLoader           collects the whole body and hands it to an observer at the end;
//   bqSyncStreamListener     a blocking input stream over an asynchronous request (the calling
//                            thread's event loop spins while it waits);
//   bqTransportEventSinkProxy delivers a transport's status on the sink's own thread, folding
//                            notifications of one status into the pending event.
//
//   RefPtr<bqStreamLoader> loader = new bqStreamLoader();
//   bqresult rv = loader->Init(observer, nullptr);   // then channel->AsyncOpen(loader)
#ifndef VAZAZAR_BASE_BQSTREAMLISTENERUTILS_H_
#define VAZAZAR_BASE_BQSTREAMLISTENERUTILS_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqInputStreamTee.h"
#include "kelcom/streams/bqIOutputStream.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqISocketTransport.h"
#include "vazazar/base/bqIThreadRetargetable.h"

// A channel that delivers one part of a multipart response.
class bqIMultiPartChannel : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x4fefb490, 0x5567, 0x11d5, {0xa0, 0x80, 0x00, 0x10, 0xa4, 0x01, 0xeb, 0x10}})
  virtual bqresult GetBaseChannel(bqIChannel** aBaseChannel) = 0;
  virtual bqresult GetPartID(uint32_t* aPartID) = 0;
  virtual bqresult GetIsFirstPart(bool* aIsFirstPart) = 0;
  virtual bqresult GetIsLastPart(bool* aIsLastPart) = 0;

 protected:
  ~bqIMultiPartChannel() = default;
};

// A listener of a multipart response, told when the last part has stopped.
class bqIMultiPartChannelListener : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xb084959a, 0x4fb9, 0x4a95, {0x8a, 0x3a, 0x28, 0x13, 0x1b, 0x3a, 0x2f, 0x4e}})
  virtual bqresult OnAfterLastPart(bqresult aStatus) = 0;

 protected:
  ~bqIMultiPartChannelListener() = default;
};

class bqIStreamListenerTee : public bqIThreadRetargetableStreamListener {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x62b27fc1, 0x6e8c, 0x4225, {0x8a, 0xd0, 0xb9, 0xd4, 0x4a, 0xc1, 0x1a, 0x5d}})
  // aListener gets the notifications, aSink a copy of the data; aObserver, when given, the
  // start and stop notifications too.
  virtual bqresult Init(bqIStreamListener* aListener, bqIOutputStream* aSink,
                        bqIRequestObserver* aObserver) = 0;
  // As Init, with the copy written (and the sink released) on aEventTarget.
  virtual bqresult InitAsync(bqIStreamListener* aListener, bqIEventTarget* aEventTarget,
                             bqIOutputStream* aSink, bqIRequestObserver* aObserver) = 0;

 protected:
  ~bqIStreamListenerTee() = default;
};

class bqIStreamLoader;

class bqIStreamLoaderObserver : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x359f7990, 0xd4e9, 0x11d3, {0xa1, 0xa5, 0x00, 0x50, 0x04, 0x1c, 0xaf, 0x44}})
  // aData is a heap block of aLength bytes; answering BQ_SUCCESS_ADOPTED_DATA takes it over (to
  // be freed with free()), any other answer leaves it to the loader.
  virtual bqresult OnStreamComplete(bqIStreamLoader* aLoader, bqISupports* aContext,
                                    bqresult aStatus, uint32_t aLength, const uint8_t* aData) = 0;

 protected:
  ~bqIStreamLoaderObserver() = default;
};

class bqIStreamLoader : public bqIThreadRetargetableStreamListener {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x323bcff1, 0x7513, 0x4e1f, {0xa5, 0x41, 0x1c, 0x9d, 0x2f, 0x0a, 0x6e, 0x33}})
  virtual bqresult Init(bqIStreamLoaderObserver* aObserver,
                        bqIRequestObserver* aRequestObserver) = 0;
  virtual bqresult GetNumBytesRead(uint32_t* aCount) = 0;
  // The request while the observer's completion runs, else null.
  virtual bqresult GetRequest(bqIRequest** aRequest) = 0;

 protected:
  ~bqIStreamLoader() = default;
};

class bqISyncStreamListener : public bqIStreamListener {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x7e1aa658, 0x6e8f, 0x4521, {0x9d, 0x92, 0x31, 0x58, 0x2c, 0x0a, 0x4e, 0x77}})
  virtual bqresult GetInputStream(bqIInputStream** aStream) = 0;

 protected:
  ~bqISyncStreamListener() = default;
};

namespace halvane::net {

class bqStreamListenerTee final : public bqIStreamListenerTee,
                                  public bqIMultiPartChannelListener {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqStreamListenerTee() = default;

  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aInputStream, uint64_t aOffset,
                           uint32_t aCount) override;
  bqresult CheckListenerChain() override;
  bqresult OnDataFinished(bqresult aStatus) override;
  bqresult Init(bqIStreamListener* aListener, bqIOutputStream* aSink,
                bqIRequestObserver* aObserver) override;
  bqresult InitAsync(bqIStreamListener* aListener, bqIEventTarget* aEventTarget,
                     bqIOutputStream* aSink, bqIRequestObserver* aObserver) override;
  bqresult OnAfterLastPart(bqresult aStatus) override;

 private:
  ~bqStreamListenerTee() = default;
  void ReleaseSink();

  bqCOMPtr<bqIInputStreamTee> mInputTee;
  bqCOMPtr<bqIOutputStream> mSink;
  bqCOMPtr<bqIStreamListener> mListener;
  bqCOMPtr<bqIRequestObserver> mObserver;
  bqCOMPtr<bqIEventTarget> mEventTarget;
  bool mIsMultiPart = false;
};

class ForwardingStreamListener final : public bqIMultiPartChannelListener,
                                       public bqIThreadRetargetableStreamListener {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  explicit ForwardingStreamListener(bqIStreamListener* aListener) : mListener(aListener) {}

  bqresult OnAfterLastPart(bqresult aStatus) override;
  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aInputStream, uint64_t aOffset,
                           uint32_t aCount) override;
  bqresult CheckListenerChain() override;
  bqresult OnDataFinished(bqresult aStatus) override;

 private:
  ~ForwardingStreamListener() = default;
  bqCOMPtr<bqIStreamListener> mListener;
};

class bqStreamLoader final : public bqIStreamLoader {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqStreamLoader() = default;

  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aInputStream, uint64_t aOffset,
                           uint32_t aCount) override;
  bqresult CheckListenerChain() override { return BQ_OK; }
  bqresult OnDataFinished(bqresult) override { return BQ_OK; }
  bqresult Init(bqIStreamLoaderObserver* aObserver,
                bqIRequestObserver* aRequestObserver) override;
  bqresult GetNumBytesRead(uint32_t* aCount) override;
  bqresult GetRequest(bqIRequest** aRequest) override;

  // Appends to the collected body; false (and the body freed) when it cannot grow.
  bool Append(const char* aBytes, uint32_t aCount);
  // The bytes reserved for the body so far (for tests).
  uint32_t CapacityForTesting() const { return mCapacity; }

 private:
  ~bqStreamLoader();
  void FreeData();

  bqCOMPtr<bqIStreamLoaderObserver> mObserver;
  bqCOMPtr<bqISupports> mContext;
  bqCOMPtr<bqIRequest> mRequest;
  bqCOMPtr<bqIRequestObserver> mRequestObserver;
  std::atomic<uint32_t> mBytesRead{0};
  char* mData = nullptr;
  uint32_t mLength = 0;
  uint32_t mCapacity = 0;
};

// One thread only: its notifications arrive on the thread that reads it.
class bqSyncStreamListener final : public bqISyncStreamListener, public bqIInputStream {
 public:
  BQ_DECL_ISUPPORTS
  // With its blocking pipe of the default segment size and no size limit.
  static RefPtr<bqSyncStreamListener> Create();

  bqresult OnStartRequest(bqIRequest*) override { return BQ_OK; }
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aInputStream, uint64_t aOffset,
                           uint32_t aCount) override;
  bqresult GetInputStream(bqIInputStream** aStream) override;

  bqresult Close() override;
  bqresult Available(uint64_t* aAvailable) override;
  bqresult StreamStatus() override;
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;

 private:
  bqSyncStreamListener() = default;
  ~bqSyncStreamListener() = default;
  bqresult WaitForData();

  bqCOMPtr<bqIInputStream> mPipeIn;
  bqCOMPtr<bqIOutputStream> mPipeOut;
  bqresult mStatus = BQ_OK;
  bool mKeepWaiting = false;
  bool mDone = false;
};

class bqTransportEventSinkProxy final : public bqITransportEventSink {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqTransportEventSinkProxy(bqITransportEventSink* aSink, bqIEventTarget* aTarget);

  bqresult OnTransportStatus(bqITransport* aTransport, bqresult aStatus, int64_t aProgress,
                             int64_t aProgressMax) override;

 private:
  class StatusEvent;
  ~bqTransportEventSinkProxy();

  bqCOMPtr<bqITransportEventSink> mSink;
  bqCOMPtr<bqIEventTarget> mTarget;
  detail::MutexImpl mLock;
  RefPtr<StatusEvent> mLastEvent;  // guarded by mLock
};

// The registry's constructors ("@halvane/network/stream-listener-tee;1",
// "@halvane/network/stream-loader;1").
bqresult CreateStreamListenerTee(const bqIID& aIID, void** aResult);
bqresult CreateStreamLoader(const bqIID& aIID, void** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQSTREAMLISTENERUTILS_H_
