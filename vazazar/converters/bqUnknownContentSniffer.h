// The unknown-type sniffer: a converter from "application/x-unknown-content-type" to "*/*" that
// holds back the first 512 bytes of a body, decides its type from them (after content decoding
// when the channel has a coding), sets it on the channel, and only then starts the real listener
// and replays the held bytes, followed by the rest. As a bqIContentSniffer it types a byte range.
// bqBinaryContentDetector only reclassifies plain-text responses that look binary. Callbacks come
// on one thread (retargeting is refused); mMutex guards the listener, the type and the decoded
// bytes and is never held while the listener runs.
#ifndef VAZAZAR_CONVERTERS_BQUNKNOWNCONTENTSNIFFER_H_
#define VAZAZAR_CONVERTERS_BQUNKNOWNCONTENTSNIFFER_H_

#include <stdint.h>

#include <atomic>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/converters/bqIStreamConverter.h"

class bqIContentSniffer : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa5772d1b, 0xfc63, 0x495e, {0xa1, 0x69, 0x96, 0xe8, 0xd3, 0x31, 0x15, 0x21}})
  // BQ_ERROR_NOT_AVAILABLE when no type can be told.
  virtual bqresult GetMIMETypeFromContent(bqIRequest* aRequest, const uint8_t* aData,
                                          uint32_t aLength, bqACString& aType) = 0;

 protected:
  ~bqIContentSniffer() = default;
};

namespace halvane::net {

class bqUnknownContentSniffer : public bqIStreamConverter, public bqIContentSniffer {
 public:
  BQ_DECL_ISUPPORTS

  static constexpr uint32_t kMaxBytes = 512;

  explicit bqUnknownContentSniffer(bqIStreamListener* aListener = nullptr) : mListener(aListener) {}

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
  bqresult GetMIMETypeFromContent(bqIRequest* aRequest, const uint8_t* aData, uint32_t aLength,
                                  bqACString& aType) override;

  static bqresult Create(const bqIID& aIID, void** aResult);

 protected:
  virtual ~bqUnknownContentSniffer() = default;
  virtual void DetermineType(bqIRequest* aRequest);
  bqresult DecodeSniffBuffer(bqIRequest* aRequest, const uint8_t* aData, uint32_t aLength);
  // The bytes the tests look at: the decoded bytes when there are any, else the sniff buffer.
  std::vector<uint8_t> TestData();
  void SniffTextOrBinary();
  bool SniffHTML();
  bool SniffTypeFromURI(bqIRequest* aRequest);
  void SetType(const char* aType);
  bool HasType();

  halvane::detail::MutexImpl mMutex;
  RefPtr<bqIStreamListener> mListener;  // guarded by mMutex
  bqCString mContentType;               // guarded by mMutex
  bqCString mDecodedData;               // guarded by mMutex
  // The held bytes: the sniffer's own while sniffing a stream, the caller's during
  // GetMIMETypeFromContent.
  std::vector<uint8_t> mOwnBuffer;
  const uint8_t* mBuffer = nullptr;
  uint32_t mBufferLength = 0;

 private:
  bqresult DeliverSniffedStart(bqIRequest* aRequest);
  RefPtr<bqIStreamListener> NextListener();
};

class bqBinaryContentDetector final : public bqUnknownContentSniffer {
 public:
  static bqresult Create(const bqIID& aIID, void** aResult);

 protected:
  void DetermineType(bqIRequest* aRequest) override;
};

// The unknown-type sniffer's answer for the first bytes of a response, for the request
// machinery's seam: BQ_ERROR_NOT_AVAILABLE when no type can be told.
bqresult SniffUnknownType(bqIRequest* aRequest, const uint8_t* aData, uint32_t aLength,
                          bqACString& aType);

}  // namespace halvane::net

#endif  // VAZAZAR_CONVERTERS_BQUNKNOWNCONTENTSNIFFER_H_
