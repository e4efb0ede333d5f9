// Streams in the Snappy framing format: the output stream collects written bytes into blocks
// of up to 64 KiB, compresses each with Snappy and writes framed chunks (each carrying a masked
// CRC-32C of its block) to a base stream; the input stream reads such chunks from a base stream
// and hands out the decompressed bytes. Both are blocking and belong to one thread at a time.
//
//   RefPtr<SnappyFrameOutputStream> out = new SnappyFrameOutputStream(file, 64 * 1024);
//   out->Write(data, length, &written);
//   out->Close();
#ifndef KELCOM_ENCODING_SNAPPYFRAMESTREAMS_H_
#define KELCOM_ENCODING_SNAPPYFRAMESTREAMS_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/streams/bqIOutputStream.h"

namespace halvane {

namespace detail {
// The largest uncompressed block a chunk may hold.
inline constexpr size_t kSnappyMaxBlockSize = 65536;
// The masked checksum of a block as the chunks store it.
uint32_t SnappyFrameChecksum(const char* aData, size_t aLength);
}  // namespace detail

class SnappyFrameOutputStream final : public bqIOutputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  // aBlockSize is clamped to 64 KiB.
  SnappyFrameOutputStream(bqIOutputStream* aBaseStream, size_t aBlockSize);

  size_t BlockSize() const { return mBlockSize; }

  bqresult Close() override;
  bqresult Flush() override;
  bqresult StreamStatus() override;
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteFrom(bqIInputStream* aFromStream, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteSegments(bqReadSegmentFun aReader, void* aClosure, uint32_t aCount,
                         uint32_t* aWritten) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;

 private:
  ~SnappyFrameOutputStream();

  bqresult EnsureInputBuffer();
  // Buffers up to aCount bytes, flushing every full block. aFill(aDest, aOffset, aRoom) puts at
  // most aRoom bytes at aDest (aOffset counts what this call buffered so far) and returns how
  // many; 0 stops the write.
  template <typename Fill>
  bqresult WriteImpl(uint32_t aCount, uint32_t* aWritten, Fill&& aFill);
  // Compresses the buffered bytes (possibly none) into one chunk and writes it.
  bqresult FlushBlock();
  bqresult WriteAll(const char* aData, size_t aLength);

  RefPtr<bqIOutputStream> mBaseStream;
  size_t mBlockSize;
  std::unique_ptr<char[]> mBuffer;
  size_t mUncompressedBytes = 0;
  std::unique_ptr<char[]> mCompressedBuffer;
  size_t mCompressedBufferLength = 0;
  bool mStreamIdentifierWritten = false;
};

class SnappyFrameInputStream final : public bqIInputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  explicit SnappyFrameInputStream(bqIInputStream* aBaseStream);

  bqresult Close() override;
  bqresult Available(uint64_t* aAvailable) override;
  bqresult StreamStatus() override;
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;

 private:
  ~SnappyFrameInputStream();

  enum class ChunkKind : uint8_t {
    kNone = 0,
    kStreamIdentifier = 1,
    kCompressedData = 2,
    kUncompressedData = 3,
    kPadding = 4,
    kReserved = 5,
  };

  // Reads and parses the next chunk; *aBytesRead is 0 at the end of the base stream.
  bqresult ParseNextChunk(uint32_t* aBytesRead);
  bqresult ParseData(ChunkKind aKind, const char* aData, size_t aLength);
  void SetPendingHeader(const char* aHeader);
  // Reads until aLength bytes arrived or the base stream ended.
  bqresult ReadAll(char* aBuf, uint32_t aLength, uint32_t* aRead);
  size_t Buffered() const { return mUncompressedBytes - mNextByte; }

  template <typename Deliver>
  bqresult ReadImpl(uint32_t aCount, uint32_t* aReadCount, Deliver&& aDeliver);

  RefPtr<bqIInputStream> mBaseStream;
  std::unique_ptr<char[]> mUncompressedBuffer;
  std::unique_ptr<char[]> mCompressedBuffer;
  size_t mUncompressedBytes = 0;
  size_t mNextByte = 0;
  ChunkKind mPendingKind = ChunkKind::kNone;
  size_t mPendingLength = 0;
  bool mNeedsStreamIdentifier = true;
};

}  // namespace halvane

#endif  // KELCOM_ENCODING_SNAPPYFRAMESTREAMS_H_
