// File output that never leaves a half-written file behind: bqSafeFileOutputStream writes into a
// temporary file beside its target and, in Finish, flushes it to the disk and puts it in the
// target's place only when every write succeeded; bqBufferedOutputStream collects small writes
// for a sink and forwards Finish when the sink is safe. One thread uses a stream at a time.
//
//   bqCOMPtr<bqIOutputStream> out;
//   bqresult rv = BQ_OpenSafeFileOutputStream(getter_AddRefs(out), file, -1, 0600, 0);
//   ... out->Write(...) ...;  rv = safe->Finish();  // the old file stays when this fails
//
// Open flags are the default ones (create, truncate, write), the permissions and behaviour flags
// are accepted and not applied (the platform layer's CreateFileW makes files of the process's
// default mode), and the streams are blocking. Both streams seek, so that a writer can go back
// and patch what it wrote before Finish (the buffered one writes its buffer out first).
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
#include "platform/win/wintypes.h"

class bqSafeFileOutputStream final : public bqIOutputStream,
                                     public bqISafeOutputStream,
                                     public bqISeekableStream {
  BQ_DECL_ISUPPORTS
 public:
  bqSafeFileOutputStream() = default;
  // Creates the temporary file beside aFile (its leaf name with ".tmp", numbered when taken).
  bqresult Init(bqIFile* aFile, int32_t aIOFlags, int32_t aPerm, int32_t aBehaviorFlags);

  // Discards the temporary file unless Finish committed it.
  bqresult Close() override;
  bqresult Flush() override;
  bqresult StreamStatus() override;
  // A failed write is remembered: Finish then refuses to commit.
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteFrom(bqIInputStream* aFromStream, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteSegments(bqReadSegmentFun aReader, void* aClosure, uint32_t aCount,
                         uint32_t* aWritten) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;
  // Flushes the temporary file to the disk and replaces the target with it; on any failure the
  // temporary file goes and the target is as it was.
  bqresult Finish() override;

  bqresult Seek(int32_t aWhence, int64_t aOffset) override;
  bqresult Tell(int64_t* aResult) override;
  bqresult SetEOF() override;

  // The temporary file written until Finish; empty once committed or discarded. A caller may
  // read it back through a handle of its own, after a Flush.
  const bqString& TempPath() const { return mTempPath; }

 private:
  ~bqSafeFileOutputStream();
  void Discard();

  HANDLE mHandle = INVALID_HANDLE_VALUE;
  bqString mTargetPath;
  bqString mTempPath;
  bqresult mWriteResult = BQ_OK;
};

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

// A safe file output stream opened on aFile ("@halvane/network/safe-file-output-stream;1").
bqresult BQ_OpenSafeFileOutputStream(bqIOutputStream** aResult, bqIFile* aFile, int32_t aIOFlags,
                                     int32_t aPerm, int32_t aBehaviorFlags);
// aSink wrapped in a buffered stream of aBufferSize bytes.
bqresult BQ_CreateBufferedOutputStream(bqIOutputStream** aResult, bqIOutputStream* aSink,
                                       uint32_t aBufferSize);

#endif  // VAZAZAR_BASE_BQSAFEFILEOUTPUTSTREAM_H_
