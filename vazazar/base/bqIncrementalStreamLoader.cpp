/*
 * Feeds a request's body to an observer that may take each delivery only in part. OnDataAvailable
 * pulls the stream through WriteSegmentFun into WriteSegment, which offers the bytes and keeps the
 * unconsumed rest in mData; OnStopRequest hands over what is left. Init must come before
 * OnStartRequest, and the stop lets go of the observer, so a further load needs another Init.
 */
#include "vazazar/base/bqIncrementalStreamLoader.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "vazazar/base/QueryTo.h"
#include "vazazar/base/bqIChannel.h"

namespace halvane::net {

namespace {

// mError carries the writer's failure back to OnDataAvailable, because ReadSegments can return
// success although the writer failed.
struct WriteClosure {
  bqIncrementalStreamLoader* mLoader;
  bqresult mError = BQ_OK;
};

// Reports the whole segment as written even if the observer took less, since WriteSegment has kept
// the rest; a smaller count would make the stream offer those bytes a second time.
bqresult WriteSegmentFun(bqIInputStream*, void* aClosure, const char* aSegment, uint32_t,
                         uint32_t aCount, uint32_t* aWritten) {
  auto* closure = static_cast<WriteClosure*>(aClosure);
  *aWritten = 0;
  bqresult rv = closure->mLoader->WriteSegment(aSegment, aCount);
  if (BQ_FAILED(rv)) {
    closure->mError = rv;
    return rv;
  }
  *aWritten = aCount;
  return BQ_OK;
}

// Appends, reporting a failed growth instead of stopping the process.
bool Append(std::vector<uint8_t>& aData, const uint8_t* aBytes, size_t aCount) {
  if (aData.size() + aCount > aData.max_size()) {
    return false;
  }
  aData.insert(aData.end(), aBytes, aBytes + aCount);
  return true;
}

}  // namespace

BQ_IMPL_ISUPPORTS(bqIncrementalStreamLoader, bqIIncrementalStreamLoader,
                  bqIThreadRetargetableStreamListener, bqIStreamListener, bqIRequestObserver)

bqresult bqIncrementalStreamLoader::Init(bqIIncrementalStreamLoaderObserver* aObserver) {
  if (!aObserver) {
    return BQ_ERROR_INVALID_ARG;
  }
  mObserver = aObserver;
  return BQ_OK;
}

bqresult bqIncrementalStreamLoader::GetNumBytesRead(uint32_t* aCount) {
  *aCount = mBytesRead.load();
  return BQ_OK;
}

bqresult bqIncrementalStreamLoader::GetRequest(bqIRequest** aRequest) {
  *aRequest = bqCOMPtr<bqIRequest>(mRequest).forget();
  return BQ_OK;
}

bqresult bqIncrementalStreamLoader::OnStartRequest(bqIRequest* aRequest) {
  if (!mObserver) {
    // Used before Init: a listener without an observer has nobody to hand the body to.
    return BQ_ERROR_NOT_INITIALIZED;
  }
  BQ_TRY(mObserver->OnStartRequest(aRequest));
  if (bqCOMPtr<bqIChannel> channel = QueryTo<bqIChannel>(aRequest)) {
    int64_t length = -1;
    // The announced length sizes mData up front; -1 and 0 reserve nothing, and a length no vector
    // can hold fails the start.
    if (BQ_SUCCEEDED(channel->GetContentLength(&length)) && length > 0) {
      if (static_cast<uint64_t>(length) > mData.max_size()) {
        return BQ_ERROR_OUT_OF_MEMORY;
      }
      mData.reserve(static_cast<size_t>(length));
    }
  }
  return BQ_OK;
}

bqresult bqIncrementalStreamLoader::OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream,
                                                    uint64_t, uint32_t aCount) {
  if (!mObserver) {
    return BQ_OK;
  }
  mRequest = aRequest;
  uint32_t read = 0;
  WriteClosure closure{this};
  bqresult rv = aStream->ReadSegments(WriteSegmentFun, &closure, aCount, &read);
  // Streams stop at a writer's failure without reporting it; the read fails with it here.
  if (BQ_SUCCEEDED(rv) && BQ_FAILED(closure.mError)) {
    rv = closure.mError;
  }
  mRequest = nullptr;
  if (BQ_SUCCEEDED(rv)) {
    mBytesRead += read;
  }
  return rv;
}

// With nothing kept, the segment is offered in place and only its rest is copied; otherwise it is
// joined to the kept bytes and all of them are offered. If the observer takes 6 of 10 bytes, 4
// stay, and a next segment of 8 is offered as 12.
bqresult bqIncrementalStreamLoader::WriteSegment(const char* aSegment, uint32_t aCount) {
  const uint8_t* segment = reinterpret_cast<const uint8_t*>(aSegment);
  auto* self = static_cast<bqIIncrementalStreamLoader*>(this);
  if (mData.empty()) {
    uint32_t consumed = 0;
    BQ_TRY(mObserver->OnIncrementalData(self, mContext, aCount, segment, &consumed));
    if (consumed > aCount) {
      return BQ_ERROR_INVALID_ARG;
    }
    if (consumed < aCount && !Append(mData, segment + consumed, aCount - consumed)) {
      mData.clear();
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    return BQ_OK;
  }
  if (!Append(mData, segment, aCount)) {
    mData.clear();
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  // Moved out before the call, so an observer that fails, or claims more than it was offered,
  // leaves nothing in mData for the stop to hand over.
  std::vector<uint8_t> buffer = std::move(mData);
  mData.clear();
  const uint32_t length = static_cast<uint32_t>(std::min<size_t>(buffer.size(), UINT32_MAX));
  uint32_t consumed = 0;
  BQ_TRY(mObserver->OnIncrementalData(self, mContext, length, buffer.data(), &consumed));
  if (consumed > length) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Compared with the full size, not the capped length, so bytes beyond UINT32_MAX stay kept.
  if (consumed < buffer.size()) {
    buffer.erase(buffer.begin(), buffer.begin() + consumed);
    mData = std::move(buffer);
  }
  return BQ_OK;
}

bqresult bqIncrementalStreamLoader::OnStopRequest(bqIRequest* aRequest, bqresult aStatus) {
  if (!mObserver) {
    return BQ_OK;
  }
  mRequest = aRequest;
  const size_t length = std::min<size_t>(mData.size(), UINT32_MAX);
  // Comes from malloc because an adopting observer releases it with free(). An empty rest still
  // asks for one byte: malloc(0) may return null, which would pass for a failure here.
  uint8_t* buffer = static_cast<uint8_t*>(malloc(length ? length : 1));
  if (!buffer) {
    mData.clear();
    mRequest = nullptr;
    mObserver = nullptr;
    return BQ_OK;  // nothing can be handed over; the load is over either way
  }
  if (length) {
    memcpy(buffer, mData.data(), length);
  }
  mData.clear();
  mData.shrink_to_fit();
  bqresult rv =
      mObserver->OnStreamComplete(this, mContext, aStatus, static_cast<uint32_t>(length), buffer);
  if (rv != BQ_SUCCESS_ADOPTED_DATA) {
    free(buffer);
  }
  mRequest = nullptr;
  mObserver = nullptr;
  return BQ_OK;
}

bqresult CreateIncrementalStreamLoader(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  RefPtr<bqIncrementalStreamLoader> loader = new bqIncrementalStreamLoader();
  return loader->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net
