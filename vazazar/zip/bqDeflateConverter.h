// The deflate converter: compresses the data passing through it into zlib-wrapped, gzip or raw
// deflate, chosen by the target type ("deflate...", "gzip"/"x-gzip", anything else). Output
// leaves in blocks of exactly 4095 bytes while input lasts, numbered by its own offset, and the
// last blocks come at the stop. The zip writer's entry stream uses the raw form; the registry
// serves the four "uncompressed" conversions. One thread; plain reference count.
#ifndef VAZAZAR_ZIP_BQDEFLATECONVERTER_H_
#define VAZAZAR_ZIP_BQDEFLATECONVERTER_H_

#include <stdint.h>
#include <zlib.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/converters/bqIStreamConverter.h"

namespace halvane::net {

class bqDeflateConverter final : public bqIStreamConverter {
 public:
  BQ_DECL_ISUPPORTS

  explicit bqDeflateConverter(int32_t aLevel = 6) : mLevel(aLevel) {}

  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream, uint64_t aOffset,
                           uint32_t aCount) override;
  bqresult CheckListenerChain() override { return BQ_NOINTERFACE; }
  bqresult OnDataFinished(bqresult aStatus) override;
  bqresult Convert(bqIInputStream*, const char*, const char*, bqISupports*,
                   bqIInputStream**) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult AsyncConvertData(const char* aFromType, const char* aToType,
                            bqIStreamListener* aListener, bqISupports* aContext) override;
  bqresult MaybeRetarget(bqIRequest*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetConvertedType(const bqACString&, bqIChannel*, bqACString&) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }

  static bqresult Create(const bqIID& aIID, void** aResult);

 private:
  ~bqDeflateConverter();
  // Hands the filled part of the output buffer on and empties it.
  bqresult PushOutput(bqIRequest* aRequest);

  static constexpr uint32_t kBufferSize = 4095;
  int32_t mLevel;
  uint64_t mOutputOffset = 0;
  RefPtr<bqIStreamListener> mListener;
  RefPtr<bqISupports> mContext;
  z_stream mZstream{};
  bool mStarted = false;
  uint8_t mBuffer[kBufferSize];
};

}  // namespace halvane::net

#endif  // VAZAZAR_ZIP_BQDEFLATECONVERTER_H_
