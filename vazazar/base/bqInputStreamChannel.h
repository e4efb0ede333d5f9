// bqInputStreamChannel: a channel whose content is a stream its creator hands it (about: pages,
// srcdoc documents, generated content). The base channel does the opening and the pumping.
#ifndef VAZAZAR_BASE_BQINPUTSTREAMCHANNEL_H_
#define VAZAZAR_BASE_BQINPUTSTREAMCHANNEL_H_

#include "vazazar/base/bqBaseChannel.h"

class bqIInputStreamChannel : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xea730238, 0x4bfd, 0x4015, {0x84, 0x89, 0x8f, 0x26, 0x4d, 0x05, 0xb3, 0x43}})
  // BQ_ERROR_ALREADY_INITIALIZED once the channel has a URI; sets the original URI too.
  virtual bqresult SetURI(bqIURI* aURI) = 0;
  virtual bqresult GetContentStream(bqIInputStream** aStream) = 0;
  // BQ_ERROR_ALREADY_INITIALIZED once a stream is set.
  virtual bqresult SetContentStream(bqIInputStream* aStream) = 0;
  virtual bqresult GetSrcdocData(bqAString& aData) = 0;
  virtual bqresult SetSrcdocData(const bqAString& aData) = 0;
  virtual bqresult GetIsSrcdocChannel(bool* aIsSrcdoc) = 0;
  virtual bqresult GetBaseURI(bqIURI** aURI) = 0;
  virtual bqresult SetBaseURI(bqIURI* aURI) = 0;

 protected:
  ~bqIInputStreamChannel() = default;
};

namespace halvane::net {

class bqInputStreamChannel final : public bqBaseChannel, public bqIInputStreamChannel {
 public:
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return bqBaseChannel::AddRef(); }
  uint32_t Release() override { return bqBaseChannel::Release(); }

  bqresult SetURI(bqIURI* aURI) override;
  bqresult GetContentStream(bqIInputStream** aStream) override;
  bqresult SetContentStream(bqIInputStream* aStream) override;
  bqresult GetSrcdocData(bqAString& aData) override;
  bqresult SetSrcdocData(const bqAString& aData) override;
  bqresult GetIsSrcdocChannel(bool* aIsSrcdoc) override;
  bqresult GetBaseURI(bqIURI** aURI) override;
  bqresult SetBaseURI(bqIURI* aURI) override;
  // Verbatim: no parsing, the charset untouched.
  bqresult SetContentType(const bqACString& aContentType) override;

 protected:
  bqresult OpenContentStream(bool aAsync, bqIInputStream** aStream, bqIChannel** aChannel) override;

 private:
  ~bqInputStreamChannel() override = default;

  bqCOMPtr<bqIInputStream> mContentStream;
  bqCOMPtr<bqIURI> mBaseURI;
  bqString mSrcdocData;
  bool mIsSrcdocChannel = false;
};

// The registry's constructor.
bqresult CreateInputStreamChannel(const bqIID& aIID, void** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQINPUTSTREAMCHANNEL_H_
