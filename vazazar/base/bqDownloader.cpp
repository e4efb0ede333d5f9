/*
 * Streams the data of one request into a file. OnStartRequest opens the sink, creating a temporary
 * file if Init gave no location; OnDataAvailable pushes each run of data through
 * DownloaderConsumeSegment into it, and OnStopRequest closes it and tells the observer. A
 * temporary file lives only as long as the downloader, so an observer that wants it longer must
 * keep the downloader or take the file over.
 */
#include "vazazar/base/bqDownloader.h"

#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/lifecycle/CStringUtils.h"
#include "vazazar/base/bqFileStreams.h"

namespace halvane::net {

bqresult DownloaderConsumeSegment(bqIInputStream*, void* aClosure, const char* aSegment, uint32_t,
                                  uint32_t aCount, uint32_t* aWritten) {
  auto* self = static_cast<bqDownloader*>(aClosure);
  // Reporting the whole segment as written lets the source drain normally even without a sink.
  if (!self->mSink) {
    *aWritten = aCount;  // nowhere to go: swallowed
    return BQ_OK;
  }
  return self->mSink->Write(aSegment, aCount, aWritten);
}

BQ_IMPL_ISUPPORTS(bqDownloader, bqIDownloader, bqIStreamListener, bqIRequestObserver)

bqDownloader::~bqDownloader() {
  if (mLocationIsTemp && mLocation) {
    // An open file cannot be removed.
    if (mSink) {
      (void)mSink->Close();  // it goes anyway
      mSink = nullptr;
    }
    (void)mLocation->Remove(false);  // a file already gone needs no removal
  }
}

bqresult bqDownloader::Init(bqIDownloadObserver* aObserver, bqIFile* aLocation) {
  mObserver = aObserver;
  mLocation = aLocation;
  return BQ_OK;
}

bqresult bqDownloader::OnStartRequest(bqIRequest*) {
  if (!mLocation) {
    if (!bqDirectoryService::gService) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    bqCOMPtr<bqIFile> location;
    BQ_TRY(bqDirectoryService::gService->Get("TmpD", bqIFile::kIID,
                                             reinterpret_cast<void**>(getter_AddRefs(location))));
    // Eight characters and the terminator.
    char name[9];
    halvane::MakeRandomAlphanumericString(name, 8);
    bqCString leaf(name);
    leaf.AppendChars(".tmp", 4);
    BQ_TRY(location->AppendNative(leaf));
    // Creates the file right away, under a varied name if this one is taken, with access for the
    // owner only.
    BQ_TRY(location->CreateUnique(bqIFile::NORMAL_FILE_TYPE, 0600));
    // Set only after the file exists, so the destructor removes nothing that was not created here.
    mLocation = location;
    mLocationIsTemp = true;
  }
  // Not buffered: the data arrive in large runs.
  return BQ_OpenFileOutputStream(getter_AddRefs(mSink), mLocation);
}

bqresult bqDownloader::OnDataAvailable(bqIRequest*, bqIInputStream* aStream, uint64_t,
                                       uint32_t aCount) {
  uint32_t read = 0;
  return aStream->ReadSegments(DownloaderConsumeSegment, this, aCount, &read);
}

bqresult bqDownloader::OnStopRequest(bqIRequest* aRequest, bqresult aStatus) {
  if (mSink) {
    (void)mSink->Close();  // what was written is what the observer gets
    mSink = nullptr;
  }
  // Moving the observer out first means it is told at most once and is no longer held afterwards.
  // A failed request is reported too, with its status.
  if (bqCOMPtr<bqIDownloadObserver> observer = std::move(mObserver)) {
    (void)observer->OnDownloadComplete(this, aRequest, aStatus, mLocation);  // its last call
  }
  return BQ_OK;
}

bqresult CreateDownloader(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  RefPtr<bqDownloader> downloader = new bqDownloader();
  return downloader->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net
