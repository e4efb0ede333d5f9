// bqSimpleStreamListener: a stream listener that writes every run of data it is given into an
// output stream (the sink) and passes the start and the stop on to an optional observer. A
// sink that takes nothing ends the transfer with BQ_BASE_STREAM_CLOSED.
#ifndef VAZAZAR_BASE_BQSIMPLESTREAMLISTENER_H_
#define VAZAZAR_BASE_BQSIMPLESTREAMLISTENER_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIOutputStream.h"
#include "vazazar/base/bqIStreamListener.h"

class bqISimpleStreamListener : public bqIStreamListener {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa9b84f6a, 0x0824, 0x4278, {0xba, 0xe6, 0xbf, 0xca, 0x0e, 0x57, 0x0a, 0x7c}})
  // Replaces the sink and the observer (which may be null).
  virtual bqresult Init(bqIOutputStream* aSink, bqIRequestObserver* aObserver) = 0;

 protected:
  ~bqISimpleStreamListener() = default;
};

class bqSimpleStreamListener final : public bqISimpleStreamListener {
  BQ_DECL_ISUPPORTS
 public:
  bqSimpleStreamListener() = default;
  bqSimpleStreamListener(bqIOutputStream* aSink, bqIRequestObserver* aObserver)
      : mSink(aSink), mObserver(aObserver) {}

  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aInputStream, uint64_t aOffset,
                           uint32_t aCount) override;
  bqresult Init(bqIOutputStream* aSink, bqIRequestObserver* aObserver) override;

 private:
  ~bqSimpleStreamListener() = default;
  bqCOMPtr<bqIOutputStream> mSink;
  bqCOMPtr<bqIRequestObserver> mObserver;
};

bqresult BQ_CreateSimpleStreamListener(bqIStreamListener** aResult, bqIOutputStream* aSink,
                                       bqIRequestObserver* aObserver);

namespace halvane::net {
// The registry's constructor: a listener waiting for Init.
bqresult CreateSimpleStreamListener(const bqIID& aIID, void** aResult);
}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQSIMPLESTREAMLISTENER_H_
