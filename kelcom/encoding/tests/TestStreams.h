// Small in-memory streams for the stream tests: a source that hands out its bytes in pieces of
// a chosen size (and can fail or would-block on cue), and a sink that records what it gets.
#ifndef KELCOM_ENCODING_TESTS_TESTSTREAMS_H_
#define KELCOM_ENCODING_TESTS_TESTSTREAMS_H_

#include <string.h>

#include <algorithm>
#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/streams/bqIOutputStream.h"

namespace encoding_test {

class MemoryInputStream final : public bqIInputStream {
  BQ_DECL_ISUPPORTS

 public:
  // Exactly aData.size() bytes are held in their own block, so that AddressSanitizer catches a
  // reader that runs past the end.
  explicit MemoryInputStream(std::string aData, uint32_t aPiece = UINT32_MAX)
      : mData(new char[aData.size() ? aData.size() : 1]), mLength(aData.size()), mPiece(aPiece) {
    memcpy(mData, aData.data(), aData.size());
  }

  // From the byte offset on, reads answer aResult instead of data.
  void FailAt(size_t aOffset, bqresult aResult) {
    mFailAt = aOffset;
    mFailure = aResult;
  }
  // Whether ReadSegments is offered.
  void SetSegmentsSupported(bool aSupported) { mSegments = aSupported; }
  size_t Position() const { return mPosition; }
  bool Closed() const { return mClosed; }

  bqresult Close() override {
    mClosed = true;
    return BQ_OK;
  }
  bqresult Available(uint64_t* aAvailable) override {
    if (mClosed || mPosition == mLength) {
      *aAvailable = 0;
      return BQ_BASE_STREAM_CLOSED;
    }
    *aAvailable = mLength - mPosition;
    return BQ_OK;
  }
  bqresult StreamStatus() override { return mClosed ? BQ_BASE_STREAM_CLOSED : BQ_OK; }
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override {
    *aReadCount = 0;
    uint32_t n;
    bqresult rv = Next(aCount, &n);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    memcpy(aBuf, mData + mPosition, n);
    mPosition += n;
    *aReadCount = n;
    return BQ_OK;
  }
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override {
    *aReadCount = 0;
    if (!mSegments) {
      return BQ_ERROR_NOT_IMPLEMENTED;
    }
    uint32_t n;
    bqresult rv = Next(aCount, &n);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    // One piece per call, handed out in the stream's own block.
    uint32_t written = 0;
    if (n && BQ_SUCCEEDED(aWriter(this, aClosure, mData + mPosition, 0, n, &written))) {
      mPosition += written;
      *aReadCount = written;
    }
    return BQ_OK;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = false;
    return BQ_OK;
  }

 private:
  ~MemoryInputStream() { delete[] mData; }

  bqresult Next(uint32_t aCount, uint32_t* aN) {
    *aN = 0;
    if (mClosed) {
      return BQ_BASE_STREAM_CLOSED;
    }
    if (mPosition >= mFailAt) {
      return mFailure;
    }
    size_t n = std::min<size_t>({aCount, mPiece, mLength - mPosition, mFailAt - mPosition});
    *aN = uint32_t(n);
    return BQ_OK;
  }

  char* mData;
  size_t mLength;
  size_t mPosition = 0;
  uint32_t mPiece;
  size_t mFailAt = SIZE_MAX;
  bqresult mFailure = BQ_OK;
  bool mSegments = true;
  bool mClosed = false;
};

class MemoryOutputStream final : public bqIOutputStream {
  BQ_DECL_ISUPPORTS

 public:
  explicit MemoryOutputStream(uint32_t aPiece = UINT32_MAX) : mPiece(aPiece) {}

  const std::string& Data() const { return mData; }
  // Writes answer aResult once aBytes bytes have been taken.
  void FailAfter(size_t aBytes, bqresult aResult) {
    mFailAfter = aBytes;
    mFailure = aResult;
  }
  // Flush and Close answer these (the stream is closed all the same).
  void FailFlushAndClose(bqresult aFlush, bqresult aClose) {
    mFlushResult = aFlush;
    mCloseResult = aClose;
  }
  bool Closed() const { return mClosed; }
  int Flushes() const { return mFlushes; }

  bqresult Close() override {
    mClosed = true;
    return mCloseResult;
  }
  bqresult Flush() override {
    ++mFlushes;
    return mFlushResult;
  }
  bqresult StreamStatus() override { return mClosed ? BQ_BASE_STREAM_CLOSED : BQ_OK; }
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override {
    *aWritten = 0;
    if (mClosed) {
      return BQ_BASE_STREAM_CLOSED;
    }
    if (mData.size() >= mFailAfter) {
      return mFailure;
    }
    const size_t n = std::min<size_t>({aCount, mPiece, mFailAfter - mData.size()});
    mData.append(aBuf, n);
    *aWritten = uint32_t(n);
    return BQ_OK;
  }
  bqresult WriteFrom(bqIInputStream*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult WriteSegments(bqReadSegmentFun, void*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = false;
    return BQ_OK;
  }

 private:
  ~MemoryOutputStream() = default;

  std::string mData;
  uint32_t mPiece;
  size_t mFailAfter = SIZE_MAX;
  bqresult mFailure = BQ_OK;
  bool mClosed = false;
  int mFlushes = 0;
  bqresult mFlushResult = BQ_OK;
  bqresult mCloseResult = BQ_OK;
};

}  // namespace encoding_test

#endif  // KELCOM_ENCODING_TESTS_TESTSTREAMS_H_
