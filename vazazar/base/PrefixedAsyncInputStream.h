// PrefixedAsyncInputStream: bytes already read from a connection, put back in front of that
// connection's asynchronous input stream. Reads return the prefix first, then continue with the
// inner stream; readiness of the inner stream is reported with the wrapper as the stream.
#ifndef VAZAZAR_BASE_PREFIXEDASYNCINPUTSTREAM_H_
#define VAZAZAR_BASE_PREFIXEDASYNCINPUTSTREAM_H_

#include <stdint.h>

#include <memory>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::net {

class PrefixedAsyncInputStream final : public bqIAsyncInputStream, public bqIInputStreamCallback {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  // Copies aLength bytes of aBuffer.
  PrefixedAsyncInputStream(bqIAsyncInputStream* aInner, const char* aBuffer, uint32_t aLength);

  // Drops the unread prefix, then closes the inner stream.
  bqresult Close() override;
  bqresult Available(uint64_t* aAvailable) override;
  bqresult StreamStatus() override;
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  // Hands out the prefix without going on into the inner stream in the same call.
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;
  bqresult CloseWithStatus(bqresult aStatus) override;
  // While prefix bytes remain the stream is ready at once.
  bqresult AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags, uint32_t aRequestedCount,
                     bqIEventTarget* aEventTarget) override;
  bqresult OnInputStreamReady(bqIAsyncInputStream* aStream) override;

 private:
  ~PrefixedAsyncInputStream() = default;

  bqCOMPtr<bqIAsyncInputStream> mInner;
  std::unique_ptr<char[]> mPrefix;
  uint32_t mOffset = 0;
  uint32_t mRemaining = 0;
  halvane::detail::MutexImpl mMutex;
  bqCOMPtr<bqIInputStreamCallback> mPendingCallback;
};

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_PREFIXEDASYNCINPUTSTREAM_H_
