#include "zipwriter/ZipEntryDataStream.h"

#include <algorithm>

#include "zipwriter/ZipWriter.h"

using namespace zipwriter;

namespace {

constexpr uint32_t kPieceSize = 4096;
// Raw deflate: no zlib header or trailer.
constexpr int kRawDeflateWindowBits = -15;
constexpr int kDeflateMemLevel = 8;

}  // namespace

BQ_IMPL_ISUPPORTS(ZipEntryDataStream, bqIStreamListener, bqIRequestObserver)

ZipEntryDataStream::~ZipEntryDataStream() {
  if (mDeflating) {
    // Ending the compressor frees its state; its verdict on unfinished data does not matter.
    (void)deflateEnd(&mZs);
  }
}

bqresult ZipEntryDataStream::Init(ZipWriter* aWriter, bqIOutputStream* aStream,
                                  ZipEntryHeader* aHeader, int32_t aCompression) {
  mWriter = aWriter;
  mStream = aStream;
  mHeader = aHeader;
  mHeader->mCRC = uint32_t(crc32(0, Z_NULL, 0));
  if (aCompression < 1) {
    mHeader->mMethod = kMethodStored;
    return BQ_OK;
  }
  if (deflateInit2(&mZs, aCompression, Z_DEFLATED, kRawDeflateWindowBits, kDeflateMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return BQ_ERROR_INVALID_ARG;
  }
  mDeflating = true;
  mHeader->mMethod = kMethodDeflated;
  return BQ_OK;
}

bqresult ZipEntryDataStream::ReadStream(bqIInputStream* aStream) {
  char buffer[kPieceSize];
  bqresult rv = BQ_OK;
  for (;;) {
    uint32_t read = 0;
    rv = aStream->Read(buffer, sizeof(buffer), &read);
    if (rv == BQ_BASE_STREAM_CLOSED) {
      rv = BQ_OK;
    }
    if (BQ_FAILED(rv) || read == 0) {
      break;
    }
    rv = ProcessData(buffer, read);
    if (BQ_FAILED(rv)) {
      break;
    }
  }
  return Finish(rv);
}

bqresult ZipEntryDataStream::OnStartRequest(bqIRequest*) { return BQ_OK; }

bqresult ZipEntryDataStream::OnStopRequest(bqIRequest*, bqresult aStatus) {
  // The outcome reaches the writer through its entry-complete routine.
  (void)Finish(aStatus);
  return BQ_OK;
}

bqresult ZipEntryDataStream::OnDataAvailable(bqIRequest*, bqIInputStream* aInputStream, uint64_t,
                                             uint32_t aCount) {
  char buffer[kPieceSize];
  while (aCount > 0) {
    uint32_t read = 0;
    BQ_TRY(aInputStream->Read(buffer, std::min<uint32_t>(sizeof(buffer), aCount), &read));
    if (read == 0) {
      return BQ_ERROR_UNEXPECTED;
    }
    BQ_TRY(ProcessData(buffer, read));
    aCount -= read;
  }
  return BQ_OK;
}

bqresult ZipEntryDataStream::ProcessData(const char* aData, uint32_t aCount) {
  if (mFinished) {
    return BQ_ERROR_UNEXPECTED;
  }
  // No ZIP64: sizes past 32 bits would wrap in the headers.
  if (mRealSize + aCount > UINT32_MAX) {
    return BQ_ERROR_FILE_TOO_BIG;
  }
  mHeader->mCRC =
      uint32_t(crc32(mHeader->mCRC, reinterpret_cast<const Bytef*>(aData), uInt(aCount)));
  mRealSize += aCount;
  if (mDeflating) {
    return Deflate(aData, aCount, Z_NO_FLUSH);
  }
  return WriteOut(reinterpret_cast<const uint8_t*>(aData), aCount);
}

bqresult ZipEntryDataStream::Deflate(const char* aData, uint32_t aCount, int aFlush) {
  uint8_t out[kPieceSize];
  mZs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aData));
  mZs.avail_in = aCount;
  for (;;) {
    mZs.next_out = out;
    mZs.avail_out = sizeof(out);
    const int zr = deflate(&mZs, aFlush);
    if (zr == Z_STREAM_ERROR) {
      return BQ_ERROR_FAILURE;
    }
    const uint32_t produced = uint32_t(sizeof(out) - mZs.avail_out);
    if (produced) {
      BQ_TRY(WriteOut(out, produced));
    }
    if (aFlush == Z_FINISH ? zr == Z_STREAM_END : (mZs.avail_in == 0 && mZs.avail_out != 0)) {
      return BQ_OK;
    }
  }
}

bqresult ZipEntryDataStream::WriteOut(const uint8_t* aData, uint32_t aCount) {
  const uint64_t end = uint64_t(mHeader->mOffset) + mHeader->FileHeaderLength() + mWritten + aCount;
  if (end > UINT32_MAX) {
    return BQ_ERROR_FILE_TOO_BIG;
  }
  BQ_TRY(WriteFully(mStream, aData, aCount));
  mWritten += aCount;
  return BQ_OK;
}

bqresult ZipEntryDataStream::Finish(bqresult aStatus) {
  if (mFinished) {
    return aStatus;
  }
  bqresult rv = aStatus;
  if (BQ_SUCCEEDED(rv) && mDeflating) {
    rv = Deflate(nullptr, 0, Z_FINISH);
  }
  mFinished = true;
  if (BQ_SUCCEEDED(rv)) {
    mHeader->mUSize = uint32_t(mRealSize);
    mHeader->mCSize = uint32_t(mWritten);
    mHeader->mWriteOnClose = true;
  }
  RefPtr<ZipWriter> writer = std::move(mWriter);
  return writer->EntryCompleteCallback(mHeader, rv);
}
