/*
 * Runs a request's bytes through one zlib stream and passes the compressed blocks to a listener.
 * AsyncConvertData must come first, because the start, data and stop callbacks fail without its
 * listener. OnDataAvailable fills mBuffer, PushOutput hands it on, and OnStopRequest drains what
 * zlib still holds before it forwards the stop.
 */
#include "vazazar/zip/bqDeflateConverter.h"

#include <string.h>

#include <vector>

#include "kelcom/streams/bqStringInputStream.h"

namespace halvane::net {

BQ_IMPL_ISUPPORTS(bqDeflateConverter, bqIStreamConverter, bqIThreadRetargetableStreamListener,
                  bqIStreamListener, bqIRequestObserver)

bqresult bqDeflateConverter::Create(const bqIID& aIID, void** aResult) {
  RefPtr<bqDeflateConverter> converter = new bqDeflateConverter();
  return converter->QueryInterface(aIID, aResult);
}

bqDeflateConverter::~bqDeflateConverter() {
  if (mStarted) (void)deflateEnd(&mZstream);  // an unfinished stream; nothing to report
}

bqresult bqDeflateConverter::AsyncConvertData(const char*, const char* aToType,
                                              bqIStreamListener* aListener, bqISupports* aContext) {
  if (mListener) return BQ_ERROR_ALREADY_INITIALIZED;
  if (!aListener) return BQ_ERROR_INVALID_ARG;
  const char* to = aToType ? aToType : "";
  // zlib reads the wrapper from this number: with MAX_WBITS at 15, -15 means raw deflate, 15 the
  // zlib wrapper and 31 gzip.
  int windowBits = -MAX_WBITS;
  if (strncasecmp(to, "deflate", 7) == 0) {
    windowBits = MAX_WBITS;
  } else if (strcasecmp(to, "gzip") == 0 || strcasecmp(to, "x-gzip") == 0) {
    windowBits = MAX_WBITS + 16;
  }
  mOutputOffset = 0;
  mZstream = {};
  if (deflateInit2(&mZstream, mLevel, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  mStarted = true;
  mZstream.next_out = mBuffer;
  mZstream.avail_out = kBufferSize;
  // Set only after zlib has started, so a non-null listener implies an initialised stream.
  mListener = aListener;
  mContext = aContext;
  return BQ_OK;
}

bqresult bqDeflateConverter::OnStartRequest(bqIRequest* aRequest) {
  if (!mListener) return BQ_ERROR_NOT_INITIALIZED;
  return mListener->OnStartRequest(aRequest);
}

bqresult bqDeflateConverter::PushOutput(bqIRequest* aRequest) {
  uint32_t length = kBufferSize - mZstream.avail_out;
  if (!length) return BQ_OK;
  bqCOMPtr<bqIInputStream> stream;
  BQ_TRY(BQ_NewByteInputStream(getter_AddRefs(stream), reinterpret_cast<const char*>(mBuffer),
                               length, bqAssignmentType::Depend));
  bqresult rv = mListener->OnDataAvailable(aRequest, stream, mOutputOffset, length);
  // The buffer is reset even if the listener failed, and the offset advances too: full blocks
  // start at 0, 4095, 8190.
  mZstream.next_out = mBuffer;
  mZstream.avail_out = kBufferSize;
  mOutputOffset += length;
  return rv;
}

bqresult bqDeflateConverter::OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream,
                                             uint64_t, uint32_t aCount) {
  if (!mListener) return BQ_ERROR_NOT_INITIALIZED;
  std::vector<uint8_t> input(aCount);
  uint32_t total = 0;
  while (total < aCount) {
    uint32_t read = 0;
    BQ_TRY(aStream->Read(reinterpret_cast<char*>(input.data()) + total, aCount - total, &read));
    if (!read) return BQ_ERROR_FAILURE;
    total += read;
  }
  mZstream.next_in = input.data();
  mZstream.avail_in = aCount;
  int code = Z_OK;
  // Output short of a full buffer waits in mBuffer for the next call or the stop.
  while (mZstream.avail_in && code == Z_OK) {
    code = deflate(&mZstream, Z_NO_FLUSH);
    if (mZstream.avail_out == 0) BQ_TRY(PushOutput(aRequest));
  }
  // The input vector dies with this call, so zlib must not keep pointing into it.
  mZstream.next_in = nullptr;
  return BQ_OK;
}

bqresult bqDeflateConverter::OnStopRequest(bqIRequest* aRequest, bqresult aStatus) {
  if (!mListener) return BQ_ERROR_NOT_INITIALIZED;
  int code;
  // With Z_FINISH, Z_OK means that more output is waiting, so each round empties the buffer and
  // asks again.
  do {
    code = deflate(&mZstream, Z_FINISH);
    BQ_TRY(PushOutput(aRequest));
  } while (code == Z_OK);
  (void)deflateEnd(&mZstream);  // the stream has finished; its end result tells nothing
  // The destructor must not end the stream a second time.
  mStarted = false;
  return mListener->OnStopRequest(aRequest, aStatus);
}

bqresult bqDeflateConverter::OnDataFinished(bqresult aStatus) {
  bqCOMPtr<bqIThreadRetargetableStreamListener> retargetable;
  if (!mListener || BQ_FAILED(CallQueryInterface(mListener.get(), getter_AddRefs(retargetable)))) {
    return BQ_OK;
  }
  return retargetable->OnDataFinished(aStatus);
}

}  // namespace halvane::net
