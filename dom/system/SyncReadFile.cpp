/*
 * Serves positioned reads from one open stream. A read first checks that the stream is still held,
 * then that the range fits the size fixed at construction, and only then seeks and loops until the
 * destination is full. A refused read keeps the stream, so a later one can still succeed.
 */
#include "dom/system/SyncReadFile.h"

#include "platform/hlvglue/Assertions.h"
#include "vazazar/base/bqFileStreams.h"

namespace halvane::dom {

SyncReadFile::SyncReadFile(RefPtr<bqFileRandomAccessStream>&& aStream, int64_t aSize)
    : mReadStream(std::move(aStream)), mSize(aSize) {
  HLV_RELEASE_ASSERT(mSize >= 0);
}

SyncReadFile::~SyncReadFile() = default;

void SyncReadFile::ReadBytesInto(std::span<uint8_t> aDest, int64_t aPosition,
                                 DOMErrorResult& aErr) {
  if (!mReadStream) {
    aErr.ThrowDOMException(BQ_ERROR_DOM_OPERATION_ERR, "SyncReadFile is closed");
    return;
  }
  int64_t rangeEnd = 0;
  // The length is tested first because the cast to int64_t keeps its value only up to INT64_MAX;
  // the builtin then reports a sum past that limit instead of performing a signed overflow, which
  // is undefined.
  if (aDest.size() > size_t(INT64_MAX) ||
      __builtin_add_overflow(aPosition, int64_t(aDest.size()), &rangeEnd)) {
    aErr.ThrowDOMException(BQ_ERROR_DOM_OPERATION_ERR, "Requested range overflows i64");
    return;
  }
  if (rangeEnd > mSize) {
    aErr.ThrowDOMException(BQ_ERROR_DOM_OPERATION_ERR,
                           "Requested range overflows SyncReadFile size");
    return;
  }
  if (aDest.empty()) return;
  if (const bqresult rv = mReadStream->Seek(BQ_SEEK_SET, aPosition); BQ_FAILED(rv)) {
    aErr.ThrowDOMException(
        BQ_ERROR_DOM_OPERATION_ERR,
        FormatFailureText(rv, "Could not seek to position %lld", (long long)aPosition));
    return;
  }
  size_t filled = 0;
  while (filled < aDest.size()) {
    const size_t missing = aDest.size() - filled;
    const uint32_t chunk = missing < 0x7FFFFFFFu ? uint32_t(missing) : 0x7FFFFFFFu;
    uint32_t read = 0;
    if (const bqresult rv =
            mReadStream->Read(reinterpret_cast<char*>(aDest.data() + filled), chunk, &read);
        BQ_FAILED(rv)) {
      aErr.ThrowDOMException(
          BQ_ERROR_DOM_OPERATION_ERR,
          FormatFailureText(rv, "Encountered an unexpected error while reading file stream"));
      return;
    }
    // Success with zero bytes means the stream ended before the range did; without this exit the
    // loop would never finish.
    if (read == 0) {
      aErr.ThrowDOMException(BQ_ERROR_DOM_OPERATION_ERR,
                             "Reading stopped before the entire array was filled");
      return;
    }
    filled += read;
  }
}

void SyncReadFile::Close() { mReadStream = nullptr; }

}  // namespace halvane::dom
