// bqSimpleStreamListener: a stream listener that writes every byte it is given to an output
// stream and passes the start and the stop on to an observer. A failed write cancels the
// request with the write's failure; the observer's stop then carries it.
#ifndef VAZAZAR_BASE_BQSIMPLESTREAMLISTENER_H_
#define VAZAZAR_BASE_BQSIMPLESTREAMLISTENER_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIOutputStream.h"
#include "vazazar/base/bqIStreamListener.h"

class bqSimpleStreamListener final : public bqIStreamListener {
  BQ_DECL_ISUPPORTS
 public:
  bqSimpleStreamListener(bqIOutputStream* aSink, bqIRequestObserver* aObserver)
      : mSink(aSink), mObserver(aObserver) {}

  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aInputStream, uint64_t aOffset,
                           uint32_t aCount) override;

 private:
  ~bqSimpleStreamListener() = default;
  bqCOMPtr<bqIOutputStream> mSink;
  bqCOMPtr<bqIRequestObserver> mObserver;
};

bqresult BQ_CreateSimpleStreamListener(bqIStreamListener** aResult, bqIOutputStream* aSink,
                                       bqIRequestObserver* aObserver);

#endif  // VAZAZAR_BASE_BQSIMPLESTREAMLISTENER_H_
