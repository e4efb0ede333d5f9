/*
 * Compresses the bytes it is given into a gzip stream on a stdio file, using two fixed buffers.
 * Write gathers small pieces in mInput; when a piece no longer fits, the gathered bytes and then
 * the piece go through Deflate, which passes each full mBuffer to FlushBuffer. Finish pushes out
 * the rest, ends the stream and closes the file. An init call must succeed first, and after Finish
 * or a failed write mFinished turns further calls away.
 */
#include "kelcom/memory/GzipReportWriter.h"

#include <string.h>

#include "kelcom/io/bqIFile.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane {

namespace {
// A gzip header and trailer around a 15-bit window.
constexpr int kGzipWindowBits = 31;
constexpr int kMemoryLevel = 8;
constexpr size_t kMax = 0x7FFFFFFE;
}  // namespace

uint32_t GzipReportWriter::Release() {
  const uint32_t count = --mRefCnt;
  if (count == 0) {
    delete this;
  }
  return count;
}

GzipReportWriter::~GzipReportWriter() {
  // Nobody is left to hear how the end of the stream went.
  (void)Finish();
}

bqresult GzipReportWriter::Init(bqIFile* aFile) {
  FILE* stream = nullptr;
  const bqresult rv = aFile->OpenStdioFile("wb", &stream);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return InitWithStream(stream);
}

bqresult GzipReportWriter::InitWithStream(FILE* aStream) {
  mFile = aStream;
  if (deflateInit2(&mStream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    // mInitialized is still false here, so Close only closes the file and does not end a stream
    // that was never set up.
    Close();
    return BQ_ERROR_FAILURE;
  }
  mStream.next_out = reinterpret_cast<Bytef*>(mBuffer);
  mStream.avail_out = kBufferSize;
  mInitialized = true;
  return BQ_OK;
}

void GzipReportWriter::Close() {
  if (mInitialized) {
    deflateEnd(&mStream);
  }
  if (mFile) {
    fclose(mFile);
    mFile = nullptr;
  }
}

bool GzipReportWriter::FlushBuffer(size_t aCount) {
  if (aCount > 0 && fwrite(mBuffer, 1, aCount, mFile) != aCount) {
    return false;
  }
  mStream.next_out = reinterpret_cast<Bytef*>(mBuffer);
  mStream.avail_out = kBufferSize;
  return true;
}

bqresult GzipReportWriter::Write(std::span<const char> aBytes) {
  const size_t aLength = aBytes.size();
  // The cap keeps the narrowing to uInt in Deflate lossless.
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  if (!mInitialized || mFinished) {
    return BQ_ERROR_FAILURE;
  }
  if (aLength == 0) {
    return BQ_OK;
  }
  // With 8000 bytes gathered, a piece of 192 still fits; one of 193 sends both through deflate,
  // the older bytes first.
  if (mInputLength + aLength <= kBufferSize) {
    memcpy(mInput + mInputLength, aBytes.data(), aLength);
    mInputLength += aLength;
    return BQ_OK;
  }
  const size_t staged = mInputLength;
  mInputLength = 0;
  if (!Deflate(mInput, staged) || !Deflate(aBytes.data(), aLength)) {
    // Set so that Finish and the destructor return early instead of ending the stream twice.
    mFinished = true;
    Close();
    return BQ_ERROR_FAILURE;
  }
  return BQ_OK;
}

bool GzipReportWriter::Deflate(const char* aBytes, size_t aLength) {
  mStream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aBytes));
  mStream.avail_in = uInt(aLength);
  while (mStream.avail_in > 0) {
    // A full buffer is flushed even when the input is used up, so the next deflate call starts
    // with room.
    if (deflate(&mStream, Z_NO_FLUSH) == Z_BUF_ERROR ||
        (mStream.avail_out == 0 && !FlushBuffer(kBufferSize))) {
      return false;
    }
  }
  return true;
}

bqresult GzipReportWriter::Finish() {
  if (!mInitialized || mFinished) {
    return BQ_ERROR_FAILURE;
  }
  bool ended = false;
  const size_t staged = mInputLength;
  mInputLength = 0;
  // A failure of the gathered bytes ends the stream early: the file is then not whole.
  for (bool more = Deflate(mInput, staged); more;) {
    // Repeated until Z_STREAM_END, because the tail may need more than one buffer.
    const int status = deflate(&mStream, Z_FINISH);
    if (status == Z_BUF_ERROR || !FlushBuffer(kBufferSize - mStream.avail_out)) {
      break;
    }
    if (status == Z_STREAM_END) {
      ended = true;
      more = false;
    }
  }
  mFinished = true;
  // fclose writes out what stdio still holds, so a write error may first show here.
  if (mFile && fclose(mFile) != 0) {
    ended = false;
  }
  mFile = nullptr;
  deflateEnd(&mStream);
  mInitialized = false;
  return ended ? BQ_OK : BQ_ERROR_FAILURE;
}

}  // namespace halvane
