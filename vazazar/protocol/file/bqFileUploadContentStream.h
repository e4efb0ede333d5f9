// The content stream of a file channel that uploads: it never yields bytes. Reading it
// (blocking) or waiting on it (non-blocking) copies the upload stream into the file through a
// bqFileCopyEvent, and the stream then ends with the copy's status (BQ_BASE_STREAM_CLOSED for
// success). The copy runs inline for a blocking read and on the stream transport pool for a
// waiter; progress and the end are reported on the waiter's target.
#ifndef VAZAZAR_PROTOCOL_FILE_BQFILEUPLOADCONTENTSTREAM_H_
#define VAZAZAR_PROTOCOL_FILE_BQFILEUPLOADCONTENTSTREAM_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/streams/bqIOutputStream.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "vazazar/base/bqBaseContentStream.h"

namespace halvane::net {

// Told how an upload progresses, on the target it was given for.
class FileUploadProgressSink {
 public:
  static constexpr bqresult STATUS_WRITING = bqresult(0x4B0009);
  virtual void OnUploadProgress(bqresult aStatus, int64_t aProgress, int64_t aProgressMax) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~FileUploadProgressSink() = default;
};

class bqFileCopyEvent final : public RunnableBase {
 public:
  bqFileCopyEvent(bqIOutputStream* aDestination, bqIInputStream* aSource, int64_t aLength)
      : mDestination(aDestination), mSource(aSource), mLength(aLength) {}

  bqresult Run() override;
  // Copies on the calling thread, closes the destination and dispatches the callback.
  void DoCopy();
  // Copies on the stream transport pool, then runs aCallback on aTarget; progress reaches aSink
  // on aTarget.
  bqresult Dispatch(bqIRunnable* aCallback, FileUploadProgressSink* aSink, bqIEventTarget* aTarget);
  // The copy stops before its next chunk with aStatus.
  void Interrupt(bqresult aStatus) { mInterruptStatus.store(aStatus); }
  // Final once the copy ended (inline, or before the callback runs).
  bqresult Status() const { return mStatus; }
  void SetProgressSink(FileUploadProgressSink* aSink) { mSink = aSink; }

 private:
  ~bqFileCopyEvent() override = default;
  void ReportProgress(int64_t aProgress);

  bqCOMPtr<bqIEventTarget> mCallbackTarget;
  bqCOMPtr<bqIRunnable> mCallback;
  RefPtr<FileUploadProgressSink> mSink;
  bqCOMPtr<bqIOutputStream> mDestination;
  bqCOMPtr<bqIInputStream> mSource;
  const int64_t mLength;
  bqresult mStatus = BQ_OK;
  std::atomic<bqresult> mInterruptStatus{BQ_OK};
};

class bqFileUploadContentStream final : public bqBaseContentStream {
 public:
  bqFileUploadContentStream(bool aNonBlocking, bqIOutputStream* aDestination,
                            bqIInputStream* aSource, int64_t aLength,
                            FileUploadProgressSink* aSink);

  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aRead) override;
  // As ReadSegments: no byte is ever read.
  bqresult Read(char*, uint32_t aCount, uint32_t* aRead) override {
    return ReadSegments(nullptr, nullptr, aCount, aRead);
  }
  bqresult AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags, uint32_t aRequestedCount,
                     bqIEventTarget* aTarget) override;

  bool IsInitialized() const { return !!mCopyEvent; }
  // The copy's end: the stream closes with its status (BQ_BASE_STREAM_CLOSED for success).
  void OnCopyComplete();

 private:
  ~bqFileUploadContentStream() override = default;

  RefPtr<bqFileCopyEvent> mCopyEvent;
  RefPtr<FileUploadProgressSink> mSink;
};

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_FILE_BQFILEUPLOADCONTENTSTREAM_H_
