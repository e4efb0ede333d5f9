// bqIncrementalStreamLoader: a stream listener that hands a request's body to its observer piece
// by piece, keeping what the observer has not consumed and offering it again joined with the
// next data; at the end the observer gets every unconsumed byte at once and may keep the
// buffer (BQ_SUCCESS_ADOPTED_DATA: it then frees it with free()).
#ifndef VAZAZAR_BASE_BQINCREMENTALSTREAMLOADER_H_
#define VAZAZAR_BASE_BQINCREMENTALSTREAMLOADER_H_

#include <stdint.h>

#include <atomic>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/base/bqIThreadRetargetable.h"

class bqIIncrementalStreamLoader;

class bqIIncrementalStreamLoaderObserver : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xe06e6e1e, 0xb1d6, 0x4d0c, {0x8c, 0x6e, 0x3a, 0x8e, 0x2c, 0x41, 0x7f, 0x0b}})
  virtual bqresult OnStartRequest(bqIRequest* aRequest) = 0;
  // *aConsumed of the aLength bytes are taken; the rest comes again with the next data.
  virtual bqresult OnIncrementalData(bqIIncrementalStreamLoader* aLoader, bqISupports* aContext,
                                     uint32_t aLength, const uint8_t* aData,
                                     uint32_t* aConsumed) = 0;
  virtual bqresult OnStreamComplete(bqIIncrementalStreamLoader* aLoader, bqISupports* aContext,
                                    bqresult aStatus, uint32_t aLength, const uint8_t* aData) = 0;

 protected:
  ~bqIIncrementalStreamLoaderObserver() = default;
};

class bqIIncrementalStreamLoader : public bqIThreadRetargetableStreamListener {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x6d1e6f8a, 0x3b1d, 0x4d52, {0x9e, 0x47, 0x3d, 0x2a, 0x0b, 0x62, 0x9f, 0x11}})
  virtual bqresult Init(bqIIncrementalStreamLoaderObserver* aObserver) = 0;
  virtual bqresult GetNumBytesRead(uint32_t* aCount) = 0;
  // The request, while a data or stop callback runs.
  virtual bqresult GetRequest(bqIRequest** aRequest) = 0;

 protected:
  ~bqIIncrementalStreamLoader() = default;
};

namespace halvane::net {

class bqIncrementalStreamLoader final : public bqIIncrementalStreamLoader {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream, uint64_t aOffset,
                           uint32_t aCount) override;
  bqresult CheckListenerChain() override { return BQ_NOINTERFACE; }
  bqresult OnDataFinished(bqresult) override { return BQ_OK; }
  bqresult Init(bqIIncrementalStreamLoaderObserver* aObserver) override;
  bqresult GetNumBytesRead(uint32_t* aCount) override;
  bqresult GetRequest(bqIRequest** aRequest) override;

  // One segment of the body (the segment writer's work).
  bqresult WriteSegment(const char* aSegment, uint32_t aCount);

 private:
  ~bqIncrementalStreamLoader() = default;

  bqCOMPtr<bqIIncrementalStreamLoaderObserver> mObserver;
  bqCOMPtr<bqISupports> mContext;
  bqCOMPtr<bqIRequest> mRequest;
  std::vector<uint8_t> mData;
  std::atomic<uint32_t> mBytesRead{0};
};

bqresult CreateIncrementalStreamLoader(const bqIID& aIID, void** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQINCREMENTALSTREAMLOADER_H_
