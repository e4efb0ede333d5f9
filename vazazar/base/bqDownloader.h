// bqDownloader: a stream listener that saves a request's data into a file (a fresh temporary
// file when none is given) and reports the file to its observer when the request stops. A
// temporary file it made is removed when the downloader goes.
#ifndef VAZAZAR_BASE_BQDOWNLOADER_H_
#define VAZAZAR_BASE_BQDOWNLOADER_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/streams/bqIOutputStream.h"
#include "vazazar/base/bqIStreamListener.h"

class bqIDownloader;

class bqIDownloadObserver : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x44b3153e, 0xa54e, 0x4077, {0xa5, 0x27, 0xb0, 0x32, 0x5e, 0x40, 0x92, 0x4e}})
  virtual bqresult OnDownloadComplete(bqIDownloader* aDownloader, bqIRequest* aRequest,
                                      bqresult aStatus, bqIFile* aResult) = 0;

 protected:
  ~bqIDownloadObserver() = default;
};

class bqIDownloader : public bqIStreamListener {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xfafe41a9, 0xa531, 0x4d6d, {0x89, 0xbc, 0x58, 0x8a, 0x6b, 0xb4, 0x65, 0x8a}})
  // aLocation null: a temporary file.
  virtual bqresult Init(bqIDownloadObserver* aObserver, bqIFile* aLocation) = 0;

 protected:
  ~bqIDownloader() = default;
};

namespace halvane::net {

class bqDownloader final : public bqIDownloader {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Init(bqIDownloadObserver* aObserver, bqIFile* aLocation) override;
  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream, uint64_t aOffset,
                           uint32_t aCount) override;

 private:
  ~bqDownloader();
  bqCOMPtr<bqIDownloadObserver> mObserver;
  bqCOMPtr<bqIFile> mLocation;
  bqCOMPtr<bqIOutputStream> mSink;
  bool mLocationIsTemp = false;

  friend bqresult DownloaderConsumeSegment(bqIInputStream*, void*, const char*, uint32_t, uint32_t,
                                           uint32_t*);
};

bqresult CreateDownloader(const bqIID& aIID, void** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQDOWNLOADER_H_
