// File output that never leaves a half-written file behind: the safe file output stream (of the
// file streams, bqFileStreams.h) writes beside its target and replaces it in Finish only when
// every write succeeded; bqBufferedOutputStream collects small writes for a sink and forwards
// Finish when the sink is safe; it seeks when its sink does, so that a writer can go back and
// patch what it wrote before Finish (the buffer is written out first). One thread uses a stream
// at a time; the streams are blocking.
//
//   bqCOMPtr<bqIOutputStream> out;
//   bqresult rv = BQ_OpenSafeFileOutputStream(getter_AddRefs(out), file, -1, 0600, 0);
//   ... out->Write(...) ...;  rv = safe->Finish();  // the old file stays when this fails
#ifndef VAZAZAR_BASE_BQSAFEFILEOUTPUTSTREAM_H_
#define VAZAZAR_BASE_BQSAFEFILEOUTPUTSTREAM_H_

#include <stdint.h>

#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/streams/bqIBufferedStreams.h"
#include "kelcom/streams/bqISafeOutputStream.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqFileStreams.h"

class bqBufferedOutputStream final : public bqIBufferedOutputStream,
                                     public bqISafeOutputStream,
                                     public bqISeekableStream {
  BQ_DECL_ISUPPORTS
 public:
  bqBufferedOutputStream() = default;
  bqresult Init(bqIOutputStream* aStream, uint32_t aBufferSize) override;
  bqresult GetData(bqIOutputStream** aStream) override;

  // Writes what is buffered, then closes the sink.
  bqresult Close() override;
  bqresult Flush() override;
  bqresult StreamStatus() override;
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteFrom(bqIInputStream* aFromStream, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteSegments(bqReadSegmentFun aReader, void* aClosure, uint32_t aCount,
                         uint32_t* aWritten) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;
  // Writes what is buffered and finishes a safe sink; a failed write along the way is returned
  // and the sink is closed without committing. BQ_ERROR_NO_INTERFACE for a sink that is not safe.
  bqresult Finish() override;

  // Write the buffer out, then move the sink; BQ_ERROR_NO_INTERFACE for a sink that does not
  // seek. Tell counts the buffered bytes.
  bqresult Seek(int32_t aWhence, int64_t aOffset) override;
  bqresult Tell(int64_t* aResult) override;
  bqresult SetEOF() override;

 private:
  ~bqBufferedOutputStream();
  bqresult SinkSeekable(bqISeekableStream** aResult);
  bqresult FlushBuffer();

  bqCOMPtr<bqIOutputStream> mSink;
  std::vector<char> mBuffer;
  uint32_t mFill = 0;
  bqresult mWriteResult = BQ_OK;
};

// aSink wrapped in a buffered stream of aBufferSize bytes.
bqresult BQ_CreateBufferedOutputStream(bqIOutputStream** aResult, bqIOutputStream* aSink,
                                       uint32_t aBufferSize);

#endif  // VAZAZAR_BASE_BQSAFEFILEOUTPUTSTREAM_H_
