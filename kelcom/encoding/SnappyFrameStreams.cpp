/*
 * Writes and reads a stream of framed Snappy chunks on top of another stream. The writer gathers
 * bytes into a block, and FlushBlock compresses it, adds a header and checksum, and sends it on,
 * with the stream identifier ahead of the first block. The reader runs the other way: ReadImpl and
 * Available call ParseNextChunk whenever no decoded bytes are left, and ParseData checks a chunk
 * and fills the buffer they serve from. The header of the next chunk is remembered between calls,
 * so parsing advances one step at a time.
 */
#include "kelcom/encoding/SnappyFrameStreams.h"

#include <snappy.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "kelcom/encoding/Crc32c.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane {

namespace {

constexpr uint8_t kChunkStreamIdentifier = 0xFF;
constexpr uint8_t kChunkCompressedData = 0x00;
// The reader recognises this type and padding, but ParseData rejects both. The writer does not
// produce them.
constexpr uint8_t kChunkUncompressedData = 0x01;
constexpr uint8_t kChunkPadding = 0xFE;

// One type byte followed by a 24-bit little-endian length, which does not count these four bytes
// themselves.
constexpr size_t kHeaderLength = 4;
constexpr size_t kChecksumLength = 4;
constexpr char kStreamIdentifierData[] = "sNaPpY";
constexpr size_t kStreamIdentifierDataLength = 6;
constexpr size_t kStreamIdentifierLength = kHeaderLength + kStreamIdentifierDataLength;
// Header and checksum in front of every compressed block.
constexpr size_t kCompressedChunkOverhead = kHeaderLength + kChecksumLength;

// Snappy's worst case is 32 + n + n / 6, so an empty block already reserves 32 + 8 = 40 bytes,
// more than the 10 of the stream identifier that shares the buffer.
size_t MaxCompressedChunkLength(size_t aBlockLength) {
  return snappy::MaxCompressedLength(aBlockLength) + kCompressedChunkOverhead;
}

// Stores the low 24 bits, lowest byte first: 0x012345 becomes 45 23 01. Higher bits are dropped.
void WriteLE24(char* aDest, size_t aValue) {
  aDest[0] = char(aValue & 0xFF);
  aDest[1] = char((aValue >> 8) & 0xFF);
  aDest[2] = char((aValue >> 16) & 0xFF);
}

void WriteLE32(char* aDest, uint32_t aValue) {
  for (int i = 0; i < 4; ++i) {
    aDest[i] = char((aValue >> (8 * i)) & 0xFF);
  }
}

uint32_t ReadLE32(const char* aSrc) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    // The cast to uint8_t matters where char is signed: a byte such as 0xFF would otherwise be
    // sign-extended and overwrite the higher bits.
    value = (value << 8) | uint8_t(aSrc[i]);
  }
  return value;
}

// Returns null instead of throwing when memory runs out, so each caller tests the result. The
// contents are uninitialised.
std::unique_ptr<char[]> AllocBuffer(size_t aLength) {
  return std::unique_ptr<char[]>(new (std::nothrow) char[aLength]);
}

}  // namespace

namespace detail {
uint32_t SnappyFrameChecksum(const char* aData, size_t aLength) {
  // No final inversion: the stored value is this stream format's own, not the usual CRC-32C.
  const uint32_t crc = UpdateCrc32c(0xFFFFFFFF, reinterpret_cast<const uint8_t*>(aData), aLength);
  // Rotates right by 15 bits and adds the constant modulo 2^32. A CRC of 0x00008000 rotates to 1
  // and gives 0xA282EAD9. Writer and reader both come through here, so any change makes existing
  // streams unreadable.
  return ((crc >> 15) | (crc << 17)) + 0xA282EAD8u;
}
}  // namespace detail

// --- Output ---

BQ_IMPL_ISUPPORTS(SnappyFrameOutputStream, bqIOutputStream)

SnappyFrameOutputStream::SnappyFrameOutputStream(bqIOutputStream* aBaseStream, size_t aBlockSize)
    : mBaseStream(aBaseStream), mBlockSize(std::min(aBlockSize, detail::kSnappyMaxBlockSize)) {}

// After a successful Close the base stream is null and nothing happens here. Otherwise the pending
// block is written as a last attempt.
SnappyFrameOutputStream::~SnappyFrameOutputStream() {
  if (mBaseStream && BQ_SUCCEEDED(FlushBlock())) {
    // A destructor has nobody to tell; a writer that cares calls Close and reads its result.
    (void)mBaseStream->Flush();
    (void)mBaseStream->Close();
  }
}

bqresult SnappyFrameOutputStream::Close() {
  if (!mBaseStream) {
    return BQ_OK;
  }
  // A failure here returns early, with the base stream still held and the block still buffered.
  BQ_TRY(FlushBlock());
  // The base stream is closed even when its flush fails; the first failure is the answer.
  bqresult rv = mBaseStream->Flush();
  const bqresult closed = mBaseStream->Close();
  if (BQ_SUCCEEDED(rv)) {
    rv = closed;
  }
  // Dropping the base stream marks this object as closed: later writes and flushes return
  // BQ_BASE_STREAM_CLOSED, and a second Close succeeds without doing anything.
  mBaseStream = nullptr;
  mBuffer.reset();
  mCompressedBuffer.reset();
  mCompressedBufferLength = 0;
  return rv;
}

bqresult SnappyFrameOutputStream::Flush() {
  if (!mBaseStream) {
    return BQ_BASE_STREAM_CLOSED;
  }
  // Ends the current block however short it is, so frequent flushes produce many small chunks and
  // compress less well.
  BQ_TRY(FlushBlock());
  return mBaseStream->Flush();
}

bqresult SnappyFrameOutputStream::StreamStatus() {
  return mBaseStream ? mBaseStream->StreamStatus() : BQ_BASE_STREAM_CLOSED;
}

bqresult SnappyFrameOutputStream::EnsureInputBuffer() {
  if (!mBuffer) {
    mBuffer = AllocBuffer(mBlockSize ? mBlockSize : 1);
    if (!mBuffer) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
  }
  return BQ_OK;
}

// Shared loop of Write and WriteSegments. aFill receives a destination, the offset reached so far
// and the room left, and returns how many bytes it stored; 0 ends the loop with success and a
// short count. On a failed flush, *aWritten still tells how many bytes had been accepted.
template <typename Fill>
bqresult SnappyFrameOutputStream::WriteImpl(uint32_t aCount, uint32_t* aWritten, Fill&& aFill) {
  *aWritten = 0;
  if (!mBaseStream) {
    return BQ_BASE_STREAM_CLOSED;
  }
  bqresult rv = EnsureInputBuffer();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  while (*aWritten < aCount) {
    // A full block is sent only when more data arrives. With a block size of 65536, a write of
    // 100000 bytes sends one block and leaves 34464 bytes buffered until a later write, Flush or
    // Close.
    if (mUncompressedBytes == mBlockSize) {
      rv = FlushBlock();
      if (BQ_FAILED(rv)) {
        return rv;
      }
    }
    const uint32_t room =
        uint32_t(std::min<size_t>(aCount - *aWritten, mBlockSize - mUncompressedBytes));
    if (room == 0) {
      break;  // a block size of 0 takes nothing
    }
    const uint32_t filled = aFill(mBuffer.get() + mUncompressedBytes, *aWritten, room);
    if (filled == 0) {
      break;
    }
    mUncompressedBytes += filled;
    *aWritten += filled;
  }
  return BQ_OK;
}

bqresult SnappyFrameOutputStream::Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) {
  return WriteImpl(aCount, aWritten, [aBuf](char* aDest, uint32_t aOffset, uint32_t aRoom) {
    memcpy(aDest, aBuf + aOffset, aRoom);
    return aRoom;
  });
}

bqresult SnappyFrameOutputStream::WriteFrom(bqIInputStream*, uint32_t, uint32_t* aWritten) {
  *aWritten = 0;
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult SnappyFrameOutputStream::WriteSegments(bqReadSegmentFun aReader, void* aClosure,
                                                uint32_t aCount, uint32_t* aWritten) {
  return WriteImpl(
      aCount, aWritten, [this, aReader, aClosure](char* aDest, uint32_t aOffset, uint32_t aRoom) {
        uint32_t filled = 0;
        // A failing reader ends the write without passing its error on: the caller sees success
        // and a count of the bytes accepted before it.
        if (BQ_FAILED(aReader(this, aClosure, aDest, aOffset, aRoom, &filled))) {
          return uint32_t(0);
        }
        // The callback reports its own count, and a larger one would push mUncompressedBytes past
        // the end of the buffer.
        HLV_RELEASE_ASSERT(filled <= aRoom, "segment reader filled more than it was given");
        return filled;
      });
}

bqresult SnappyFrameOutputStream::IsNonBlocking(bool* aNonBlocking) {
  *aNonBlocking = false;
  return BQ_OK;
}

// The base stream may accept less than it is offered, so the rest is offered again until the whole
// chunk is out.
bqresult SnappyFrameOutputStream::WriteAll(const char* aData, size_t aLength) {
  if (!mBaseStream) {
    return BQ_BASE_STREAM_CLOSED;
  }
  while (aLength) {
    uint32_t written = 0;
    bqresult rv = mBaseStream->Write(aData, uint32_t(aLength), &written);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (written == 0 || written > aLength) {
      // A blocking base stream always makes progress; anything else would loop for ever.
      return BQ_ERROR_FAILURE;
    }
    aData += written;
    aLength -= written;
  }
  return BQ_OK;
}

// Compresses the buffered bytes into one chunk and sends it. An empty buffer also yields a chunk:
// Snappy encodes no data as one byte, so a stream closed without any write holds 10 bytes of
// identifier and 4 + 4 + 1 = 9 of chunk. The reader depends on this, as it expects a chunk header
// right behind the identifier.
bqresult SnappyFrameOutputStream::FlushBlock() {
  if (!mCompressedBuffer) {
    const size_t length = MaxCompressedChunkLength(mBlockSize);
    mCompressedBuffer = AllocBuffer(length);
    if (!mCompressedBuffer) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    mCompressedBufferLength = length;
  }
  char* chunk = mCompressedBuffer.get();
  // The identifier is assembled in the compression buffer, so it has to be written out before the
  // block is compressed into the same memory.
  if (!mStreamIdentifierWritten) {
    if (mCompressedBufferLength < kStreamIdentifierLength) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    chunk[0] = char(kChunkStreamIdentifier);
    WriteLE24(chunk + 1, kStreamIdentifierDataLength);
    memcpy(chunk + kHeaderLength, kStreamIdentifierData, kStreamIdentifierDataLength);
    bqresult rv = WriteAll(chunk, kStreamIdentifierLength);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    // Set only once the whole identifier has been accepted, so a failed attempt does not count as
    // written.
    mStreamIdentifierWritten = true;
  }
  if (mCompressedBufferLength < MaxCompressedChunkLength(mUncompressedBytes)) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // No input buffer exists until the first write, and an empty string gives the compressor a valid
  // pointer for zero bytes.
  const char* block = mBuffer ? mBuffer.get() : "";
  size_t compressedLength = 0;
  // Compressed data starts at offset 8, leaving room for the header and checksum, which can be
  // filled in only when the length is known.
  snappy::RawCompress(block, mUncompressedBytes, chunk + kCompressedChunkOverhead,
                      &compressedLength);
  chunk[0] = char(kChunkCompressedData);
  // The length field covers the checksum as well as the data: 100 compressed bytes are recorded as
  // 104, and 108 bytes are sent in total.
  WriteLE24(chunk + 1, compressedLength + kChecksumLength);
  // The checksum is taken over the uncompressed bytes, so the reader can verify it only after
  // decompressing.
  WriteLE32(chunk + kHeaderLength, detail::SnappyFrameChecksum(block, mUncompressedBytes));
  bqresult rv = WriteAll(chunk, compressedLength + kCompressedChunkOverhead);
  if (BQ_FAILED(rv)) {
    return rv;  // the block stays buffered
  }
  mUncompressedBytes = 0;
  return BQ_OK;
}

// --- Input ---

namespace {
// Room for the worst case of a 65536-byte block: 65536 + 10922 + 32 + 8 = 76498.
constexpr size_t kReaderCompressedBufferLength = 76498;
static_assert(kReaderCompressedBufferLength == 65536 + 65536 / 6 + 32 + kCompressedChunkOverhead);
}  // namespace

BQ_IMPL_ISUPPORTS(SnappyFrameInputStream, bqIInputStream)

SnappyFrameInputStream::SnappyFrameInputStream(bqIInputStream* aBaseStream)
    : mBaseStream(aBaseStream) {}

// Closing a reader on the way out: nobody is left to hear of a failure.
SnappyFrameInputStream::~SnappyFrameInputStream() { (void)Close(); }

bqresult SnappyFrameInputStream::Close() {
  if (mBaseStream) {
    // Nothing read is lost when the base stream fails to close; the reader is closed either way.
    (void)mBaseStream->Close();
    mBaseStream = nullptr;
    mUncompressedBuffer.reset();
    mCompressedBuffer.reset();
    mUncompressedBytes = 0;
    mNextByte = 0;
  }
  return BQ_OK;
}

bqresult SnappyFrameInputStream::Available(uint64_t* aAvailable) {
  *aAvailable = 0;
  if (!mBaseStream) {
    return BQ_BASE_STREAM_CLOSED;
  }
  // Finding out what is available can consume input from the base stream and can report damaged
  // data. Chunks that decode to nothing are skipped, and the result counts the decoded bytes of
  // one chunk, not the rest of the stream. A result of 0 means the end.
  while (!Buffered()) {
    uint32_t read = 0;
    bqresult rv = ParseNextChunk(&read);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (read == 0) {
      break;
    }
  }
  *aAvailable = Buffered();
  return BQ_OK;
}

bqresult SnappyFrameInputStream::StreamStatus() {
  if (!mBaseStream) {
    return BQ_BASE_STREAM_CLOSED;
  }
  // Decoded bytes can still be read whatever state the base stream is in, so its status matters
  // only once they are used up.
  return Buffered() ? BQ_OK : mBaseStream->StreamStatus();
}

bqresult SnappyFrameInputStream::IsNonBlocking(bool* aNonBlocking) {
  *aNonBlocking = false;
  return BQ_OK;
}

// Shared loop of Read and ReadSegments. It serves decoded bytes and parses further chunks until
// aCount is reached, the stream ends or aDeliver takes nothing. On a parse error, *aReadCount
// still holds what was delivered before it.
template <typename Deliver>
bqresult SnappyFrameInputStream::ReadImpl(uint32_t aCount, uint32_t* aReadCount,
                                          Deliver&& aDeliver) {
  *aReadCount = 0;
  if (!mBaseStream) {
    return BQ_BASE_STREAM_CLOSED;
  }
  while (*aReadCount < aCount) {
    if (!Buffered()) {
      mUncompressedBytes = 0;
      mNextByte = 0;
      uint32_t read = 0;
      bqresult rv = ParseNextChunk(&read);
      if (BQ_FAILED(rv)) {
        return rv;
      }
      // Zero bytes with success can only mean the end, because ParseData rejects a chunk of length
      // 0 whatever its type.
      if (read == 0 && !Buffered()) {
        break;  // end of stream
      }
      // One parse may yield only a header, an identifier or an empty block, so the buffer is
      // tested again before anything is delivered.
      continue;
    }
    const uint32_t n = uint32_t(std::min<size_t>(Buffered(), aCount - *aReadCount));
    const uint32_t delivered = aDeliver(mUncompressedBuffer.get() + mNextByte, *aReadCount, n);
    if (delivered == 0) {
      break;
    }
    HLV_RELEASE_ASSERT(delivered <= n, "segment writer consumed more than it was given");
    mNextByte += delivered;
    *aReadCount += delivered;
  }
  return BQ_OK;
}

bqresult SnappyFrameInputStream::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  return ReadImpl(aCount, aReadCount, [aBuf](const char* aData, uint32_t aOffset, uint32_t aN) {
    memcpy(aBuf + aOffset, aData, aN);
    return aN;
  });
}

bqresult SnappyFrameInputStream::ReadSegments(bqWriteSegmentFun aWriter, void* aClosure,
                                              uint32_t aCount, uint32_t* aReadCount) {
  return ReadImpl(aCount, aReadCount,
                  [this, aWriter, aClosure](const char* aData, uint32_t aOffset, uint32_t aN) {
                    uint32_t written = 0;
                    // A failing writer ends the read with success. The position does not move, so
                    // the same bytes are offered again on the next read.
                    if (BQ_FAILED(aWriter(this, aClosure, aData, aOffset, aN, &written))) {
                      return uint32_t(0);
                    }
                    return written;
                  });
}

// Repeats short reads until aLength bytes have arrived or the base stream ends. Ending early is
// not an error here: callers compare *aRead with what they need. The base stream must be open.
bqresult SnappyFrameInputStream::ReadAll(char* aBuf, uint32_t aLength, uint32_t* aRead) {
  *aRead = 0;
  while (*aRead < aLength) {
    uint32_t n = 0;
    bqresult rv = mBaseStream->Read(aBuf + *aRead, aLength - *aRead, &n);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (n == 0) {
      break;
    }
    HLV_RELEASE_ASSERT(n <= aLength - *aRead, "base stream read more than asked");
    *aRead += n;
  }
  return BQ_OK;
}

// Remembers the type and length of the chunk whose body is to be read next. aHeader must point to
// four readable bytes.
void SnappyFrameInputStream::SetPendingHeader(const char* aHeader) {
  switch (uint8_t(aHeader[0])) {
    case kChunkStreamIdentifier:
      mPendingKind = ChunkKind::kStreamIdentifier;
      break;
    case kChunkCompressedData:
      mPendingKind = ChunkKind::kCompressedData;
      break;
    case kChunkUncompressedData:
      mPendingKind = ChunkKind::kUncompressedData;
      break;
    case kChunkPadding:
      mPendingKind = ChunkKind::kPadding;
      break;
    default:
      mPendingKind = ChunkKind::kReserved;
      break;
  }
  // The type is the lowest byte of the little-endian word and is shifted out: FF 06 00 00 reads as
  // 0x000006FF and gives a length of 6.
  mPendingLength = (ReadLE32(aHeader) >> 8) & 0xFFFFFF;
}

// Checks one chunk body and, for compressed data, decodes it over the previous contents of
// mUncompressedBuffer. It must therefore run only when all decoded bytes have been consumed, which
// both callers of ParseNextChunk ensure.
bqresult SnappyFrameInputStream::ParseData(ChunkKind aKind, const char* aData, size_t aLength) {
  switch (aKind) {
    case ChunkKind::kCompressedData: {
      if (aLength <= 3 || aLength < kChecksumLength) {
        return BQ_ERROR_CORRUPTED_CONTENT;
      }
      const char* compressed = aData + kChecksumLength;
      const size_t compressedLength = aLength - kChecksumLength;
      size_t uncompressedLength = 0;
      if (!snappy::GetUncompressedLength(compressed, compressedLength, &uncompressedLength)) {
        return BQ_ERROR_CORRUPTED_CONTENT;
      }
      // The size comes from the data itself, so it is checked against the fixed buffer before
      // anything is decompressed into it.
      if (uncompressedLength > detail::kSnappyMaxBlockSize) {
        return BQ_ERROR_NOT_AVAILABLE;
      }
      if (!snappy::RawUncompress(compressed, compressedLength, mUncompressedBuffer.get())) {
        return BQ_ERROR_CORRUPTED_CONTENT;
      }
      if (detail::SnappyFrameChecksum(mUncompressedBuffer.get(), uncompressedLength) !=
          ReadLE32(aData)) {
        return BQ_ERROR_CORRUPTED_CONTENT;
      }
      // Published only after the checksum has matched, so bytes from a damaged block are not
      // handed out.
      mUncompressedBytes = uncompressedLength;
      mNextByte = 0;
      return BQ_OK;
    }
    // An identifier is also accepted between later chunks, provided its six bytes match. It leaves
    // no data behind.
    case ChunkKind::kStreamIdentifier:
      if (aLength != kStreamIdentifierDataLength ||
          memcmp(aData, kStreamIdentifierData, kStreamIdentifierDataLength) != 0) {
        return BQ_ERROR_CORRUPTED_CONTENT;
      }
      return BQ_OK;
    // Uncompressed, padding and reserved chunks all end here, so a stream containing one fails
    // instead of having it skipped.
    default:
      return BQ_ERROR_NOT_IMPLEMENTED;
  }
}

// Takes one step through the stream: the identifier with the first header, the body of a pending
// chunk, or a lone header. *aBytesRead counts the raw bytes consumed, so success with 0 means the
// end of the stream, and success with another value may still leave nothing decoded.
bqresult SnappyFrameInputStream::ParseNextChunk(uint32_t* aBytesRead) {
  *aBytesRead = 0;
  if (!mUncompressedBuffer) {
    mUncompressedBuffer = AllocBuffer(detail::kSnappyMaxBlockSize);
    if (!mUncompressedBuffer) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
  }
  if (!mCompressedBuffer) {
    mCompressedBuffer = AllocBuffer(kReaderCompressedBufferLength);
    if (!mCompressedBuffer) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
  }
  if (!mBaseStream) {
    return BQ_BASE_STREAM_CLOSED;
  }
  char* buffer = mCompressedBuffer.get();

  if (mNeedsStreamIdentifier) {
    // Ten bytes of identifier and four of the next header, 14 in all. A stream that ends sooner is
    // reported as corrupted, unless it is entirely empty.
    constexpr uint32_t kFirstRead = kStreamIdentifierLength + kHeaderLength;
    uint32_t read = 0;
    bqresult rv = ReadAll(buffer, kFirstRead, &read);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (read == 0) {
      return BQ_OK;  // an empty stream
    }
    if (read < kFirstRead) {
      return BQ_ERROR_CORRUPTED_CONTENT;
    }
    SetPendingHeader(buffer);
    if (mPendingKind != ChunkKind::kStreamIdentifier ||
        mPendingLength != kStreamIdentifierDataLength) {
      return BQ_ERROR_CORRUPTED_CONTENT;
    }
    rv = ParseData(ChunkKind::kStreamIdentifier, buffer + kHeaderLength, mPendingLength);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    mNeedsStreamIdentifier = false;
    SetPendingHeader(buffer + kStreamIdentifierLength);
    *aBytesRead = read;
    return BQ_OK;
  }

  if (mPendingKind != ChunkKind::kNone) {
    const size_t length = mPendingLength;
    // Four bytes of the buffer are kept for the header that may be read along with the body, so a
    // body can hold at most 76494 bytes.
    if (length > kReaderCompressedBufferLength - kHeaderLength) {
      return BQ_ERROR_CORRUPTED_CONTENT;
    }
    uint64_t available = 0;
    bqresult rv = mBaseStream->Available(&available);
    if (rv == BQ_BASE_STREAM_CLOSED) {
      available = 0;  // the data the header promised is missing: reported below
    } else if (BQ_FAILED(rv)) {
      return rv;
    }
    // Fetches the next header in the same read when it is already there. For a 100-byte body, 104
    // available bytes are all taken; with 103 only the body is read, and the next call reads the
    // header by itself.
    const uint32_t toRead =
        uint32_t(available >= length + kHeaderLength ? length + kHeaderLength : length);
    uint32_t read = 0;
    rv = ReadAll(buffer, toRead, &read);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (read < length) {
      return BQ_ERROR_CORRUPTED_CONTENT;  // truncated chunk
    }
    const ChunkKind kind = mPendingKind;
    // Cleared before parsing so this body is not expected a second time. It is set again below if
    // the next header came along.
    mPendingKind = ChunkKind::kNone;
    rv = ParseData(kind, buffer, length);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (read > length) {
      if (read - length < kHeaderLength) {
        return BQ_ERROR_NOT_AVAILABLE;
      }
      // ParseData decodes into the other buffer, so the header behind the body is still intact
      // here.
      SetPendingHeader(buffer + length);
    }
    *aBytesRead = read;
    return BQ_OK;
  }

  // No header is pending, so the stream stands at a chunk boundary, the one place after the
  // identifier where it may properly end.
  uint32_t read = 0;
  bqresult rv = ReadAll(buffer, kHeaderLength, &read);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (read == 0) {
    return BQ_OK;  // end of stream
  }
  if (read < kHeaderLength) {
    return BQ_ERROR_CORRUPTED_CONTENT;
  }
  SetPendingHeader(buffer);
  *aBytesRead = read;
  return BQ_OK;
}

}  // namespace halvane
