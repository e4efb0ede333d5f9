/*
 * Moves one entry's data into the archive and reports its outcome to the writer. ReadStream and
 * the listener callbacks both feed ProcessData, which updates the CRC and size, then sends the
 * bytes straight to WriteOut or through the converter and ArchiveOutput to the same WriteOut. Init
 * must come first, since it sets the writer, output and header used everywhere else. Finish closes
 * the entry once and hands it to EntryCompleteCallback.
 */
#include "zipwriter/ZipEntryDataStream.h"

#include <zlib.h>

#include <algorithm>

#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/zip/bqDeflateConverter.h"
#include "zipwriter/ZipWriter.h"

using namespace zipwriter;

namespace {

constexpr uint32_t kPieceSize = 4096;

}  // namespace

// What the deflate converter produces goes into the archive through the entry's own write.
class ArchiveOutput final : public bqIStreamListener {
 public:
  BQ_DECL_ISUPPORTS
  explicit ArchiveOutput(ZipEntryDataStream* aEntry) : mEntry(aEntry) {}
  // Start and stop carry no bytes; Finish takes the converter's outcome from what its own stop
  // returns.
  bqresult OnStartRequest(bqIRequest*) override { return BQ_OK; }
  bqresult OnStopRequest(bqIRequest*, bqresult) override { return BQ_OK; }
  bqresult OnDataAvailable(bqIRequest*, bqIInputStream* aStream, uint64_t,
                           uint32_t aCount) override {
    uint8_t buffer[kPieceSize];
    while (aCount > 0) {
      uint32_t read = 0;
      BQ_TRY(aStream->Read(reinterpret_cast<char*>(buffer),
                           std::min<uint32_t>(sizeof(buffer), aCount), &read));
      // Bytes are still owed here, so an empty read would otherwise repeat without end.
      if (read == 0) return BQ_ERROR_UNEXPECTED;
      BQ_TRY(mEntry->WriteOut(buffer, read));
      aCount -= read;
    }
    return BQ_OK;
  }

 private:
  ~ArchiveOutput() = default;
  // Borrowed: the entry owns the converter that owns this output.
  ZipEntryDataStream* mEntry;
};

BQ_IMPL_ISUPPORTS(ArchiveOutput, bqIStreamListener, bqIRequestObserver)

BQ_IMPL_ISUPPORTS(ZipEntryDataStream, bqIStreamListener, bqIRequestObserver)

ZipEntryDataStream::~ZipEntryDataStream() = default;

bqresult ZipEntryDataStream::Init(ZipWriter* aWriter, bqIOutputStream* aStream,
                                  ZipEntryHeader* aHeader, int32_t aCompression) {
  mWriter = aWriter;
  mStream = aStream;
  mHeader = aHeader;
  // zlib's starting value for a running CRC; an entry without data keeps it.
  mHeader->mCRC = uint32_t(crc32(0, Z_NULL, 0));
  // This includes zlib's default level of -1, which here means stored.
  if (aCompression < 1) {
    mHeader->mMethod = kMethodStored;
    return BQ_OK;
  }
  if (aCompression > Z_BEST_COMPRESSION) return BQ_ERROR_INVALID_ARG;
  RefPtr<halvane::net::bqDeflateConverter> deflater =
      new halvane::net::bqDeflateConverter(aCompression);
  RefPtr<ArchiveOutput> output = new ArchiveOutput(this);
  // ZIP holds bare deflate data without zlib's own header and checksum.
  BQ_TRY(deflater->AsyncConvertData("uncompressed", "rawdeflate", output.get(), nullptr));
  BQ_TRY(deflater->OnStartRequest(nullptr));
  // Set only once the converter has started, so that Finish never stops one that failed to.
  mDeflater = deflater.get();
  mHeader->mMethod = kMethodDeflated;
  return BQ_OK;
}

bqresult ZipEntryDataStream::ReadStream(bqIInputStream* aStream) {
  char buffer[kPieceSize];
  bqresult rv = BQ_OK;
  for (;;) {
    uint32_t read = 0;
    rv = aStream->Read(buffer, sizeof(buffer), &read);
    // A closed stream counts as the end of the data, not as a failure.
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
  // The header's sizes are settled by now, so late data is refused.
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
  if (mDeflater) {
    bqCOMPtr<bqIInputStream> stream;
    BQ_TRY(BQ_NewByteInputStream(getter_AddRefs(stream), aData, aCount, bqAssignmentType::Depend));
    // mRealSize already includes this piece, so the subtraction gives its start: the second
    // 4096-byte piece has offset 4096.
    return mDeflater->OnDataAvailable(nullptr, stream, mRealSize - aCount, aCount);
  }
  return WriteOut(reinterpret_cast<const uint8_t*>(aData), aCount);
}

bqresult ZipEntryDataStream::WriteOut(const uint8_t* aData, uint32_t aCount) {
  // Where this write would end in the archive: offset 100, a 50-byte header, 4096 bytes written
  // and 904 more give 5150. The sum is 64 bits wide so that it cannot wrap before the check.
  const uint64_t end = uint64_t(mHeader->mOffset) + mHeader->FileHeaderLength() + mWritten + aCount;
  if (end > UINT32_MAX) {
    return BQ_ERROR_FILE_TOO_BIG;
  }
  BQ_TRY(WriteFully(mStream, aData, aCount));
  mWritten += aCount;
  return BQ_OK;
}

bqresult ZipEntryDataStream::Finish(bqresult aStatus) {
  // A second call must not report the entry again, or the writer would add it twice.
  if (mFinished) {
    return aStatus;
  }
  bqresult rv = aStatus;
  if (mDeflater) {
    // The converter writes its last blocks at the stop; a failed entry only drops it.
    bqCOMPtr<bqIStreamListener> deflater = std::move(mDeflater);
    mDeflater = nullptr;
    // The stop may still send bytes through WriteOut, so mWritten is read only afterwards.
    if (BQ_SUCCEEDED(rv)) rv = deflater->OnStopRequest(nullptr, BQ_OK);
  }
  mFinished = true;
  if (BQ_SUCCEEDED(rv)) {
    // Both casts keep the value: ProcessData and WriteOut refuse totals past 32 bits.
    mHeader->mUSize = uint32_t(mRealSize);
    mHeader->mCSize = uint32_t(mWritten);
    // The local header went out before the sizes and CRC were known, so close writes it again.
    mHeader->mWriteOnClose = true;
  }
  // The local reference keeps the writer alive through the call while this object lets go of it.
  RefPtr<ZipWriter> writer = std::move(mWriter);
  return writer->EntryCompleteCallback(mHeader, rv);
}
