// The content-decoding converter: removes one content coding (gzip, deflate, brotli, zstd and
// the zstd dictionary coding "dcz") from a response body on its way to the next listener;
// "compress", "identity" and unknown codings pass through. Created per coding by the HTTP
// channel or the converter service. Data may be decoded off the main thread after
// MaybeRetarget; when the listener behind cannot take data there, every decoded piece is copied
// and posted to the main thread, in order. The next listener is the only field under mMutex,
// which is never held while a listener runs.
#ifndef VAZAZAR_CONVERTERS_BQHTTPCOMPRESSCONV_H_
#define VAZAZAR_CONVERTERS_BQHTTPCOMPRESSCONV_H_

#include <stdint.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/converters/bqIStreamConverter.h"

namespace halvane::net {

enum class DecodingMode : uint32_t {
  Gzip = 0,
  Deflate = 1,
  Compress = 2,
  Brotli = 3,
  Identity = 4,
  Zstd = 5,
  BrotliDictionary = 6,
  ZstdDictionary = 7,
};

struct BrotliDecodeState;
struct ZstdDecodeState;

class bqHTTPCompressConv final : public bqIStreamConverter, public bqICompressConvStats {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  bqHTTPCompressConv();

  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream, uint64_t aOffset,
                           uint32_t aCount) override;
  bqresult CheckListenerChain() override;
  bqresult OnDataFinished(bqresult aStatus) override;
  bqresult Convert(bqIInputStream*, const char*, const char*, bqISupports*,
                   bqIInputStream**) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult AsyncConvertData(const char* aFromType, const char* aToType,
                            bqIStreamListener* aListener, bqISupports* aContext) override;
  bqresult MaybeRetarget(bqIRequest* aRequest) override;
  bqresult GetConvertedType(const bqACString&, bqIChannel*, bqACString&) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult GetDecodedDataLength(uint64_t* aLength) override;

  DecodingMode Mode() const { return mMode; }

  static bqresult Create(const bqIID& aIID, void** aResult);

 private:
  ~bqHTTPCompressConv();

  RefPtr<bqIStreamListener> NextListener();
  bqresult ConsumeGzipHeader(const uint8_t*& aData, uint32_t& aCount);
  bqresult Inflate(bqIRequest* aRequest, uint64_t aOffset, const uint8_t* aData, uint32_t aCount);
  bqresult DecodeBrotli(bqIRequest* aRequest, uint64_t aOffset, const uint8_t* aData,
                        uint32_t aCount);
  bqresult DecodeZstd(bqIRequest* aRequest, uint64_t aOffset, const uint8_t* aData,
                      uint32_t aCount);
  bqresult DeliverDecoded(bqIRequest* aRequest, uint64_t aOffset, const char* aData,
                          uint32_t aCount);
  void RecordDecodingError(const char* aErrorType);

  halvane::detail::MutexImpl mMutex;
  RefPtr<bqIStreamListener> mListener;  // guarded by mMutex
  DecodingMode mMode = DecodingMode::Identity;

  std::vector<uint8_t> mInput;
  std::vector<uint8_t> mOutput;
  std::unique_ptr<BrotliDecodeState> mBrotli;
  std::unique_ptr<ZstdDecodeState> mZstd;

  bool mGzipHeaderDone = false;
  std::atomic<bool> mStreamEnded{false};
  bool mStreamInitialized = false;
  bool mHeaderRetryUsed = false;
  std::vector<uint8_t> mDeflatePrefix;  // a deflate body's bytes before its first output
  bool mFailUncleanStops = false;
  std::atomic<bool> mDispatchToMainThread{false};
  z_stream mZstream{};

  // The gzip member header, parsed across chunks.
  uint32_t mGzipExtraLength = 0;
  uint32_t mGzipState = 0;
  uint32_t mGzipCounter = 0;
  uint8_t mGzipFlags = 0;

  std::atomic<uint32_t> mDecodedLength{0};
  // The decoded body's length so far; touched only on the delivery thread.
  uint64_t mDecodedOffset = 0;
  bool mPrivateLoad = false;
  bqCString mSite;
};

// The component constructor of the "&to=uncompressed" converter contract IDs.
bqresult CreateHTTPCompressConv(const bqIID& aIID, void** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_CONVERTERS_BQHTTPCOMPRESSCONV_H_
