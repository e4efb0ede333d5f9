// Buffered streams: bqBufferedStream keeps a fixed-size buffer in front of another stream and
// seeks and tells on top of it; bqBufferedInputStream reads ahead from its source into that
// buffer and passes the source's asynchronous, cloning and length faces through, answering
// each only when the source has it; bqBufferedOutputStream collects writes and hands its sink
// whole buffers, and over a safe output stream commits the buffer and the file in one Finish.
//
//   bqCOMPtr<bqIInputStream> in;
//   bqresult rv = BQ_NewBufferedInputStream(getter_AddRefs(in), fileStream, 32768);
//   bqCOMPtr<bqIOutputStream> out;
//   rv = BQ_CreateBufferedOutputStream(getter_AddRefs(out), safeFileStream, 4096);
#ifndef VAZAZAR_BASE_BQBUFFEREDSTREAMS_H_
#define VAZAZAR_BASE_BQBUFFEREDSTREAMS_H_

#include <stdint.h>

#include <memory>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqIBufferedStreams.h"
#include "kelcom/streams/bqICloneableInputStream.h"
#include "kelcom/streams/bqIInputStreamLength.h"
#include "kelcom/streams/bqISafeOutputStream.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "kelcom/threads/RecursiveMutex.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/bqIStreamBufferAccess.h"

// The buffer and its place in the underlying stream; the input and output sides fill or flush it.
class bqBufferedStream : public bqISeekableStream {
 public:
  bqresult Tell(int64_t* aResult) override;
  bqresult Seek(int32_t aWhence, int64_t aOffset) override;
  bqresult SetEOF() override;

 protected:
  bqBufferedStream() = default;
  virtual ~bqBufferedStream();
  // Reads more into the buffer (input side); the output side does nothing.
  virtual bqresult Fill() = 0;
  // Writes the buffer out (output side); the input side does nothing.
  virtual bqresult Flush() = 0;

  bqresult InitBase(bqISupports* aStream, uint32_t aBufferSize);
  void CloseBase();
  // True when aTarget lies in the buffer; stores the cursor then.
  bool MoveCursorWithin(int64_t aTarget);

  uint32_t mBufferSize = 0;
  std::unique_ptr<char[]> mBuffer;
  halvane::RecursiveMutex mBufferMutex{"bqBufferedStream::mBufferMutex"};
  int64_t mBufferStartOffset = 0;
  uint32_t mCursor = 0;
  uint32_t mFillPoint = 0;
  bqCOMPtr<bqISupports> mStream;
  bool mBufferDisabled = false;
  bool mEOF = false;
  bool mSeekable = true;
  uint8_t mGetBufferCount = 0;
};

class bqBufferedInputStream final : public bqBufferedStream,
                                    public bqIBufferedInputStream,
                                    public bqIStreamBufferAccess,
                                    public bqISerializableInputStream,
                                    public bqIAsyncInputStream,
                                    public bqIInputStreamCallback,
                                    public bqICloneableInputStream,
                                    public bqIInputStreamLength,
                                    public bqIAsyncInputStreamLength,
                                    public bqIInputStreamLengthCallback {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqBufferedInputStream() = default;

  bqresult Init(bqIInputStream* aStream, uint32_t aBufferSize) override;
  bqresult GetData(bqIInputStream** aStream) override;

  bqresult Close() override;
  // Buffered bytes plus the source's; buffered data hides a source failure.
  bqresult Available(uint64_t* aAvailable) override;
  bqresult StreamStatus() override;
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;

  bqresult CloseWithStatus(bqresult aStatus) override;
  bqresult AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags, uint32_t aRequestedCount,
                     bqIEventTarget* aEventTarget) override;
  bqresult OnInputStreamReady(bqIAsyncInputStream* aStream) override;

  // Only a stream still at its first buffer clones.
  bqresult GetCloneable(bool* aCloneable) override;
  bqresult Clone(bqIInputStream** aClone) override;

  bqresult Length(int64_t* aLength) override;
  bqresult AsyncLengthWait(bqIInputStreamLengthCallback* aCallback,
                           bqIEventTarget* aEventTarget) override;
  bqresult OnInputStreamLengthReady(bqIAsyncInputStreamLength* aStream, int64_t aLength) override;

  char* GetBuffer(uint32_t aLength, uint32_t aAlignMask) override;
  void PutBuffer(char* aBuffer, uint32_t aLength) override;
  bqresult DisableBuffering() override;
  bqresult EnableBuffering() override;
  bqresult GetUnbufferedStream(bqISupports** aStream) override;

  // Sent as its source and buffer size while it has taken nothing out of the source; after
  // that the bytes it holds would be lost, and it goes as a pipe of its own.
  void MeasureSerialization(uint32_t aMaxSize, uint32_t* aSizeUsed, uint32_t* aPipes,
                            uint32_t* aTransferables) override;
  void Serialize(halvane::InputStreamParams& aParams, uint32_t aMaxSize,
                 uint32_t* aSizeUsed) override;
  bool Deserialize(const halvane::InputStreamParams& aParams) override;

  // The seekable face of the base, reached through this class's own interfaces.
  using bqBufferedStream::Seek;
  using bqBufferedStream::SetEOF;
  using bqBufferedStream::Tell;

 private:
  ~bqBufferedInputStream() override = default;
  bqresult Fill() override;
  bqresult Flush() override { return BQ_OK; }
  bqCOMPtr<bqIInputStream> Source();
  bool HasTakenFromSource();

  halvane::detail::MutexImpl mMutex;
  bqCOMPtr<bqIInputStreamCallback> mAsyncWaitCallback;
  bqCOMPtr<bqIInputStreamLengthCallback> mAsyncInputStreamLengthCallback;
  // True until Init finds a source that cannot describe itself.
  bool mIsIPCSerializable = true;
  bool mIsAsyncInputStream = false;
  bool mIsCloneableInputStream = false;
  bool mIsInputStreamLength = false;
  bool mIsAsyncInputStreamLength = false;
};

// aStream wrapped in a buffered input stream of aBufferSize bytes
// ("@halvane/network/buffered-input-stream;1").
bqresult BQ_NewBufferedInputStream(bqIInputStream** aResult, bqIInputStream* aStream,
                                   uint32_t aBufferSize);

class bqBufferedOutputStream final : public bqBufferedStream,
                                     public bqISafeOutputStream,
                                     public bqIBufferedOutputStream,
                                     public bqIStreamBufferAccess {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqBufferedOutputStream() = default;

  bqresult Init(bqIOutputStream* aStream, uint32_t aBufferSize) override;
  bqresult GetData(bqIOutputStream** aStream) override;

  // Flushes, closes the sink and drops the buffer; the flush failure wins over the sink's.
  bqresult Close() override;
  // Writes the buffer to the sink; a sink taking only part of it is a failure, and the rest
  // stays buffered for the next attempt.
  bqresult Flush() override;
  bqresult StreamStatus() override;
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteFrom(bqIInputStream* aFromStream, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteSegments(bqReadSegmentFun aReader, void* aClosure, uint32_t aCount,
                         uint32_t* aWritten) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;
  // Only reachable over a safe sink: commits it when the buffer went out whole, else closes it
  // so that the target keeps its old contents.
  bqresult Finish() override;

  char* GetBuffer(uint32_t aLength, uint32_t aAlignMask) override;
  void PutBuffer(char* aBuffer, uint32_t aLength) override;
  bqresult DisableBuffering() override;
  bqresult EnableBuffering() override;
  bqresult GetUnbufferedStream(bqISupports** aStream) override;

  using bqBufferedStream::Seek;
  using bqBufferedStream::SetEOF;
  using bqBufferedStream::Tell;

 private:
  ~bqBufferedOutputStream() override;
  bqresult Fill() override { return BQ_OK; }
  bqCOMPtr<bqIOutputStream> Sink();

  bqCOMPtr<bqISafeOutputStream> mSafeStream;
};

// aSink wrapped in a buffered output stream of aBufferSize bytes
// ("@halvane/network/buffered-output-stream;1").
bqresult BQ_CreateBufferedOutputStream(bqIOutputStream** aResult, bqIOutputStream* aSink,
                                       uint32_t aBufferSize);

namespace halvane::net {
// The registry's constructors of the two buffered streams.
bqresult CreateBufferedInputStream(const bqIID& aIID, void** aResult);
// An empty buffered input stream for received BufferedInputStreamParams to fill.
RefPtr<bqIInputStream> NewBufferedInputStreamForDeserialization();
bqresult CreateBufferedOutputStream(const bqIID& aIID, void** aResult);
}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQBUFFEREDSTREAMS_H_
