// The "data" scheme: the resource is inside the URI ("data:" [type [;params]] [;base64] ","
// data). bqDataHandler makes the URIs and channels and parses the URI's header for other users;
// bqDataChannel decodes the data into a memory stream when it is opened. The handler is a
// service with a plain reference count: it stays on the thread that made it.
#ifndef VAZAZAR_PROTOCOL_DATA_BQDATAHANDLER_H_
#define VAZAZAR_PROTOCOL_DATA_BQDATAHANDLER_H_

#include <stdint.h>

#include <string_view>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqWeakReference.h"
#include "vazazar/base/bqBaseChannel.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqIChildChannel.h"
#include "vazazar/base/bqIIdentChannel.h"
#include "vazazar/protocol/data/ParsedMimeType.h"

// Marks data: channels; no operations of its own.
class bqIDataChannel : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x9f1c53a8, 0x6e22, 0x4b0d, {0x8c, 0x41, 0x37, 0xa9, 0x50, 0xd2, 0x1e, 0x6b}})

 protected:
  ~bqIDataChannel() = default;
};

namespace halvane::net {

class bqDataHandler final : public bqIProtocolHandler, public bqSupportsWeakReference {
  BQ_DECL_ISUPPORTS

 public:
  bqDataHandler() = default;

  bqresult GetScheme(bqACString& aScheme) override;
  bqresult NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) override;
  bqresult AllowPort(int32_t aPort, const char* aScheme, bool* aAllowed) override;

  // The URI factory of the scheme (BQ_NewURI calls it for "data"); charset and base are unused.
  static bqresult NewURI(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                         bqIURI** aResult);

  // Reads the header of a data: spec. aCharset, aData and aMimeType are optional; asking for the
  // charset makes a missing comma an error. aData views aSpec and lives as long as it does.
  static bqresult ParseURI(const bqACString& aSpec, bqACString& aContentType,
                           bqACString* aCharset, bool& aIsBase64, std::string_view* aData,
                           RefPtr<ParsedMimeType>* aMimeType);

 private:
  ~bqDataHandler() = default;
};

class bqDataChannel final : public bqBaseChannel,
                            public bqIDataChannel,
                            public bqIIdentChannel,
                            public bqIChildChannel {
 public:
  explicit bqDataChannel(bqIURI* aURI);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return bqBaseChannel::AddRef(); }
  uint32_t Release() override { return bqBaseChannel::Release(); }

  bqresult GetChannelId(uint64_t* aChannelId) override;
  bqresult SetChannelId(uint64_t aChannelId) override;

  bqresult ConnectParent(uint32_t aRegistrarId) override {
    return ConnectBaseChannelToParent(aRegistrarId, ChildConnect::kNotWhileShuttingDown);
  }
  bqresult CompleteRedirectSetup(bqIStreamListener* aListener) override {
    return AsyncOpen(aListener);
  }

  // The full MIME type record of the data, set when the channel opens.
  ParsedMimeType* FullMimeType() const { return mFullMimeType; }

 protected:
  bqresult OpenContentStream(bool aAsync, bqIInputStream** aStream, bqIChannel** aChannel) override;

 private:
  ~bqDataChannel() override = default;
  void NotifyOpened();

  uint64_t mChannelId = 0;
  RefPtr<ParsedMimeType> mFullMimeType;
};

// The component constructor.
bqresult CreateDataHandler(const bqIID& aIID, void** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_DATA_BQDATAHANDLER_H_
