#include "vazazar/base/bqSimpleStreamListener.h"

#include <algorithm>

BQ_IMPL_ISUPPORTS(bqSimpleStreamListener, bqIStreamListener, bqIRequestObserver)

bqresult bqSimpleStreamListener::OnStartRequest(bqIRequest* aRequest) {
  return mObserver ? mObserver->OnStartRequest(aRequest) : BQ_OK;
}

bqresult bqSimpleStreamListener::OnStopRequest(bqIRequest* aRequest, bqresult aStatus) {
  return mObserver ? mObserver->OnStopRequest(aRequest, aStatus) : BQ_OK;
}

bqresult bqSimpleStreamListener::OnDataAvailable(bqIRequest*, bqIInputStream* aInputStream,
                                                 uint64_t, uint32_t aCount) {
  char buffer[4096];
  while (aCount > 0) {
    uint32_t read = 0;
    BQ_TRY(aInputStream->Read(buffer, std::min<uint32_t>(sizeof(buffer), aCount), &read));
    if (read == 0) {
      return BQ_ERROR_UNEXPECTED;
    }
    uint32_t done = 0;
    while (done < read) {
      uint32_t written = 0;
      BQ_TRY(mSink->Write(buffer + done, read - done, &written));
      if (written == 0) {
        return BQ_ERROR_FAILURE;
      }
      done += written;
    }
    aCount -= read;
  }
  return BQ_OK;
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
