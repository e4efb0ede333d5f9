#include "vazazar/base/bqSimpleStreamListener.h"

#include <algorithm>

BQ_IMPL_ISUPPORTS(bqSimpleStreamListener, bqISimpleStreamListener, bqIStreamListener,
                  bqIRequestObserver)

namespace {

// For sinks that cannot pull from a stream themselves: one read of at most aCount bytes,
// written whole.
bqresult CopyOnce(bqIOutputStream* aSink, bqIInputStream* aStream, uint32_t aCount,
                  uint32_t* aWritten) {
  *aWritten = 0;
  char buffer[4096];
  uint32_t read = 0;
  BQ_TRY(aStream->Read(buffer, std::min<uint32_t>(sizeof(buffer), aCount), &read));
  while (*aWritten < read) {
    uint32_t n = 0;
    BQ_TRY(aSink->Write(buffer + *aWritten, read - *aWritten, &n));
    if (n == 0) {
      return BQ_ERROR_FAILURE;  // the bytes read are gone: the sink must not stop half-way
    }
    *aWritten += n;
  }
  return BQ_OK;
}

}  // namespace

bqresult bqSimpleStreamListener::Init(bqIOutputStream* aSink, bqIRequestObserver* aObserver) {
  mSink = aSink;
  mObserver = aObserver;
  return BQ_OK;
}

bqresult bqSimpleStreamListener::OnStartRequest(bqIRequest* aRequest) {
  return mObserver ? mObserver->OnStartRequest(aRequest) : BQ_OK;
}

bqresult bqSimpleStreamListener::OnStopRequest(bqIRequest* aRequest, bqresult aStatus) {
  return mObserver ? mObserver->OnStopRequest(aRequest, aStatus) : BQ_OK;
}

bqresult bqSimpleStreamListener::OnDataAvailable(bqIRequest*, bqIInputStream* aInputStream,
                                                 uint64_t, uint32_t aCount) {
  uint32_t written = 0;
  bqresult rv = mSink->WriteFrom(aInputStream, aCount, &written);
  if (rv == BQ_ERROR_NOT_IMPLEMENTED) {
    rv = CopyOnce(mSink, aInputStream, aCount, &written);
  }
  BQ_TRY(rv);
  // What the sink did not take stays in the stream, and the request offers it again.
  return written == 0 ? BQ_BASE_STREAM_CLOSED : BQ_OK;
}

bqresult BQ_CreateSimpleStreamListener(bqIStreamListener** aResult, bqIOutputStream* aSink,
                                       bqIRequestObserver* aObserver) {
  *aResult = nullptr;
  if (!aSink) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqSimpleStreamListener> listener = new bqSimpleStreamListener(aSink, aObserver);
  *aResult = listener.forget();
  return BQ_OK;
}

namespace halvane::net {

bqresult CreateSimpleStreamListener(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  RefPtr<bqSimpleStreamListener> listener = new bqSimpleStreamListener();
  return listener->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net
