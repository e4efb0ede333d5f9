// The jar channel: one load of an archive entry, or of the listing of an archive directory, for
// a jar: URI whose archive is a local file (or an archive stored as an entry of a local file).
// By default the archive is opened on a stream-transport thread and the data is delivered by an
// input stream pump started back on the main thread; an archive already in the reader cache
// (EnsureCached) or a synchronous Open is opened on the calling thread. Made only by the jar
// protocol handler; used on the main thread, except that Cancel, Suspend and Resume may come from
// any thread and data delivery may be moved to another thread.
#ifndef VAZAZAR_PROTOCOL_JAR_BQJARCHANNEL_H_
#define VAZAZAR_PROTOCOL_JAR_BQJARCHANNEL_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/base/bqIThreadRetargetable.h"
#include "vazazar/base/bqInputStreamPump.h"
#include "vazazar/protocol/jar/bqJARURI.h"
#include "vazazar/zip/bqIZipReader.h"

// The receiver of a load's progress, asked of the notification callbacks or of the load group's.
class bqIProgressEventSink : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x87d55fba, 0xcb7e, 0x4f38, {0x84, 0xc1, 0x5c, 0x6c, 0x2b, 0x2a, 0x55, 0x9f}})
  // aProgressMax is -1 when the length is unknown.
  virtual bqresult OnProgress(bqIRequest* aRequest, int64_t aProgress, int64_t aProgressMax) = 0;

 protected:
  ~bqIProgressEventSink() = default;
};

class bqIJARChannel : public bqIChannel {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xe72b179b, 0xd5df, 0x4d87, {0xb5, 0xde, 0xd7, 0x3e, 0x20, 0x2e, 0x1a, 0x64}})
  virtual bqresult GetJarFile(bqIFile** aFile) = 0;
  // Replaces the archive file the URI names; BQ_ERROR_IN_PROGRESS once opened.
  virtual bqresult SetJarFile(bqIFile* aFile) = 0;
  virtual bqresult GetZipEntry(bqIZipEntry** aEntry) = 0;
  // Takes the archive's reader from the cache when it is there already, so that the open skips
  // the stream-transport hop. BQ_ERROR_ALREADY_OPENED once opened.
  virtual bqresult EnsureCached(bool* aCached) = 0;

 protected:
  ~bqIJARChannel() = default;
};

namespace halvane::net {

class bqJARInputThunk;

class bqJARChannel final : public bqIJARChannel,
                           public bqIThreadRetargetableStreamListener,
                           public bqIThreadRetargetableRequest {
 public:
  bqJARChannel();

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override;

  bqresult Init(bqIURI* aURI);

  // bqIRequest
  bqresult GetName(bqACString& aName) override;
  bqresult IsPending(bool* aPending) override;
  bqresult GetStatus(bqresult* aStatus) override;
  bqresult Cancel(bqresult aStatus) override;
  bqresult Suspend() override;
  bqresult Resume() override;
  bqresult GetLoadGroup(bqILoadGroup** aLoadGroup) override;
  bqresult SetLoadGroup(bqILoadGroup* aLoadGroup) override;
  bqresult GetLoadFlags(uint32_t* aLoadFlags) override;
  bqresult SetLoadFlags(uint32_t aLoadFlags) override;
  bqresult GetCanceledReason(bqACString& aReason) override;
  bqresult SetCanceledReason(const bqACString& aReason) override;

  // bqIChannel
  bqresult GetOriginalURI(bqIURI** aURI) override;
  bqresult SetOriginalURI(bqIURI* aURI) override;
  bqresult GetURI(bqIURI** aURI) override;
  bqresult GetOwner(bqISupports** aOwner) override;
  bqresult SetOwner(bqISupports* aOwner) override;
  bqresult GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) override;
  bqresult SetNotificationCallbacks(bqIInterfaceRequestor* aCallbacks) override;
  bqresult GetContentType(bqACString& aContentType) override;
  bqresult SetContentType(const bqACString& aContentType) override;
  bqresult GetContentCharset(bqACString& aCharset) override;
  bqresult SetContentCharset(const bqACString& aCharset) override;
  bqresult GetContentLength(int64_t* aLength) override;
  bqresult SetContentLength(int64_t aLength) override;
  bqresult GetLoadInfo(bqILoadInfo** aLoadInfo) override;
  bqresult SetLoadInfo(bqILoadInfo* aLoadInfo) override;
  bqresult Open(bqIInputStream** aStream) override;
  bqresult AsyncOpen(bqIStreamListener* aListener) override;

  // bqIJARChannel
  bqresult GetJarFile(bqIFile** aFile) override;
  bqresult SetJarFile(bqIFile* aFile) override;
  bqresult GetZipEntry(bqIZipEntry** aEntry) override;
  bqresult EnsureCached(bool* aCached) override;

  // The listener side, which the pump calls.
  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream, uint64_t aOffset,
                           uint32_t aCount) override;
  bqresult CheckListenerChain() override;
  bqresult OnDataFinished(bqresult aStatus) override;

  // bqIThreadRetargetableRequest
  bqresult RetargetDeliveryTo(bqISerialEventTarget* aTarget) override;
  bqresult GetDeliveryTarget(bqISerialEventTarget** aTarget) override;

  bool GetCanceled() const { return mCanceled.load() != 0; }

 private:
  ~bqJARChannel();

  bqresult LookupFile();
  bqresult OpenLocalFile();
  bqresult CreateJarInput(bqIZipReaderCache* aJarCache, bqJARInputThunk** aResult);
  static bqresult CreateLocalJarInput(bqIZipReaderCache* aJarCache, bqIFile* aFile,
                                      const bqACString& aInnerJarEntry, const bqACString& aJarEntry,
                                      bqJARInputThunk** aResult);
  bqresult OnOpenLocalFileComplete(bqresult aResult, bool aIsSyncCall);
  bqresult ContinueOpenLocalFile(bqJARInputThunk* aInput, bool aIsSyncCall);
  void NotifyError(bqresult aError);
  bool GetContentTypeGuess(bqACString& aType);
  void FireOnProgress(uint64_t aProgress);
  void ResetAfterFailedOpen();

  std::atomic<uint64_t> mRefCnt{0};
  bqCString mCanceledReason;
  bqCString mSpec;
  bool mOpened = false;
  std::atomic<uint32_t> mCanceled{0};
  bool mOnDataCalled = false;
  bqCOMPtr<bqIJARURI> mJarURI;
  bqCOMPtr<bqIURI> mOriginalURI;
  bqCOMPtr<bqISupports> mOwner;
  bqCOMPtr<bqILoadInfo> mLoadInfo;
  bqCOMPtr<bqIInterfaceRequestor> mCallbacks;
  bqCOMPtr<bqIProgressEventSink> mProgressSink;
  bqCOMPtr<bqILoadGroup> mLoadGroup;
  bqCOMPtr<bqIStreamListener> mListener;
  bqCString mContentType;
  bqCString mContentCharset;
  int64_t mContentLength = -1;
  uint32_t mLoadFlags = 0;
  std::atomic<bqresult> mStatus{BQ_OK};
  bool mIsPending = false;
  bool mEnableOMT = true;
  bool mPendingCancel = false;
  std::atomic<uint32_t> mSuspendCount{0};
  bqCOMPtr<bqIInputStreamPump> mPump;
  bqCOMPtr<bqIRequest> mRequest;
  bqCOMPtr<bqIFile> mJarFile;
  bqCOMPtr<bqIFile> mJarFileOverride;
  bqCOMPtr<bqIZipReader> mPreCachedJarReader;
  bqCOMPtr<bqIURI> mJarBaseURI;
  bqCString mJarEntry;
  bqCString mInnerJarEntry;
  bqCOMPtr<bqIEventTarget> mWorker;
};

// The stream a jar channel hands to its pump or to Open's caller: the entry's stream with the
// reader that must stay open under it.
class bqJARInputThunk final : public bqIInputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqJARInputThunk(bqIZipReader* aReader, const bqACString& aJarEntry, bool aUsingJarCache)
      : mUsingJarCache(aUsingJarCache), mJarReader(aReader), mJarEntry(aJarEntry) {}

  bqresult Init();
  int64_t GetContentLength() const { return mContentLength; }

  bqresult Close() override;
  bqresult Available(uint64_t* aAvailable) override;
  bqresult StreamStatus() override;
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;

 private:
  ~bqJARInputThunk();

  const bool mUsingJarCache;
  bqCOMPtr<bqIZipReader> mJarReader;
  bqCOMPtr<bqIInputStream> mJarStream;
  const bqCString mJarEntry;
  int64_t mContentLength = -1;
};

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_JAR_BQJARCHANNEL_H_
