// The "file" scheme: local files, directory listings and the list of drives. The handler makes
// file channels (refusing file: URIs that name a host) and converts between files and file:
// URLs; a file channel reads the file or its listing, follows symbolic links to their targets,
// and in a content process reports itself to the parent. The handler is a service that any
// thread may hold; a channel runs on the thread that opens it.
#ifndef VAZAZAR_PROTOCOL_FILE_BQFILEPROTOCOLHANDLER_H_
#define VAZAZAR_PROTOCOL_FILE_BQFILEPROTOCOLHANDLER_H_

#include <stdint.h>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/io/bqIFile.h"
#include "vazazar/base/bqBaseChannel.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqIChildChannel.h"
#include "vazazar/base/bqIIOService.h"
#include "vazazar/base/bqIIdentChannel.h"
#include "vazazar/protocol/file/FileNeighbours.h"
#include "vazazar/protocol/file/bqFileUploadContentStream.h"

// A channel over a local file.
class bqIFileChannel : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x06169120, 0x136d, 0x45a5, {0xb5, 0x35, 0x49, 0x8f, 0x1c, 0xab, 0x1d, 0xf7}})
  virtual bqresult GetFile(bqIFile** aFile) = 0;

 protected:
  ~bqIFileChannel() = default;
};

// A channel that sends a stream instead of reading: file channels write it into their file.
class bqIUploadChannel : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5cfe15bd, 0x5adb, 0x4a7f, {0x9e, 0x55, 0x4e, 0x5a, 0x34, 0x9d, 0xd5, 0x63}})
  // aContentLength -1: the stream's Available decides. BQ_ERROR_IN_PROGRESS once opened.
  virtual bqresult SetUploadStream(bqIInputStream* aStream, const bqACString& aContentType,
                                   int64_t aContentLength) = 0;
  virtual bqresult GetUploadStream(bqIInputStream** aStream) = 0;

 protected:
  ~bqIUploadChannel() = default;
};

namespace halvane::net {

class bqFileProtocolHandler final : public bqIProtocolHandler,
                                    public bqIFileProtocolHandler,
                                    public bqSupportsWeakReference {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  static constexpr uint32_t kStaticFlags = 0x21202;

  bqFileProtocolHandler() = default;

  bqresult GetScheme(bqACString& aScheme) override;
  bqresult NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) override;
  bqresult AllowPort(int32_t aPort, const char* aScheme, bool* aAllowed) override;

  bqresult NewFileURI(bqIFile* aFile, bqIURI** aResult) override;
  bqresult NewFileURIMutator(bqIFile* aFile, bqIURIMutator** aResult);
  bqresult GetURLSpecFromActualFile(bqIFile* aFile, bqACString& aSpec);
  bqresult GetURLSpecFromDir(bqIFile* aFile, bqACString& aSpec);
  bqresult GetFileFromURLSpec(const bqACString& aSpec, bqIFile** aResult);

 private:
  ~bqFileProtocolHandler() = default;
};

class bqFileChannel final : public bqBaseChannel,
                            public bqIFileChannel,
                            public bqIUploadChannel,
                            public bqIIdentChannel,
                            public bqIChildChannel,
                            public FileUploadProgressSink {
 public:
  explicit bqFileChannel(bqIURI* aURI);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return bqBaseChannel::AddRef(); }
  uint32_t Release() override { return bqBaseChannel::Release(); }

  // After the load info is set: the channel ID, and the target of a symbolic link.
  bqresult Init();
  // The URI of a channel rebuilt from a content process's report (no Init).
  void SetReportedURI(bqIURI* aURI) { SetURI(aURI); }

  bqresult GetFile(bqIFile** aFile) override;
  bqresult GetChannelId(uint64_t* aChannelId) override;
  bqresult SetChannelId(uint64_t aChannelId) override;
  bqresult SetUploadStream(bqIInputStream* aStream, const bqACString& aContentType,
                           int64_t aContentLength) override;
  bqresult GetUploadStream(bqIInputStream** aStream) override;
  bqresult ConnectParent(uint32_t aRegistrarId) override {
    return ConnectBaseChannelToParent(aRegistrarId, ChildConnect::kAnyTime);
  }
  bqresult CompleteRedirectSetup(bqIStreamListener* aListener) override {
    return AsyncOpen(aListener);
  }

  // Upload progress, on the channel's thread: the last report's figures.
  void OnUploadProgress(bqresult aStatus, int64_t aProgress, int64_t aProgressMax) override;
  int64_t UploadProgress() const { return mUploadProgress; }
  int64_t UploadLength() const { return mUploadLength; }

 protected:
  bqresult OpenContentStream(bool aAsync, bqIInputStream** aStream, bqIChannel** aChannel) override;
  // An asynchronous open whose length is not known yet reads the file's size on the stream
  // transport pool ("FileChannel" queue); the listener waits for it.
  bqresult ListenerBlockingPromise(RefPtr<GenericPromise>* aPromise) override;

 private:
  ~bqFileChannel() override = default;
  bqresult OpenDriveList(bqIInputStream** aStream);
  bqresult MakeFileInputStream(bqIFile* aFile, bool aAsync, bqIInputStream** aStream,
                               bqACString& aContentType);
  bqresult FixupContentLength(bool aAsync);
  void ReportOpenToParent();

  uint64_t mChannelId = 0;
  bqCOMPtr<bqIInputStream> mUploadStream;
  int64_t mUploadLength = -1;
  int64_t mUploadProgress = 0;
  bqCOMPtr<bqIURI> mFileURI;
};

bqresult CreateFileProtocolHandler(const bqIID& aIID, void** aResult);

// The parent's side of a content process's report: a channel made from aInfo (never opened) is
// the subject of "file-channel-opened". BQ_OK without an observer service.
bqresult NotifyFileChannelOpenedInParent(const FileChannelInfo& aInfo);

// A standard-URL mutator set to aFile's file: URL, not finalised.
bqresult NewFileURIMutatorFor(bqIFile* aFile, bqIURIMutator** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_FILE_BQFILEPROTOCOLHANDLER_H_
