// FixedSizeOutputStream: an output stream over a memory block whose size is fixed at creation,
// either a zero-filled block the stream owns or a caller's block it borrows (the caller keeps it
// alive). Writes fill the block from the start; a full stream accepts nothing without failing.
// The copy runs unlocked: a second writer or a Close during it gets BQ_ERROR_NOT_AVAILABLE.
#ifndef KELCOM_STREAMS_FIXEDSIZEOUTPUTSTREAM_H_
#define KELCOM_STREAMS_FIXEDSIZEOUTPUTSTREAM_H_

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIOutputStream.h"
#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/Locks.h"

namespace halvane {

class FixedSizeOutputStream final : public bqIOutputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  // A stream over a new zero-filled block of aSize bytes; null when it cannot be allocated.
  static RefPtr<FixedSizeOutputStream> Create(size_t aSize);
  // A stream over the caller's block.
  static RefPtr<FixedSizeOutputStream> CreateOver(std::span<char> aBlock);

  bqresult Close() override;
  bqresult Flush() override { return BQ_OK; }
  bqresult StreamStatus() override;
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteFrom(bqIInputStream* aFromStream, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteSegments(bqReadSegmentFun aReader, void* aClosure, uint32_t aCount,
                         uint32_t* aWritten) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;

  // A view (not a copy) of what was written so far.
  SubstringView<char> WrittenData();

 private:
  FixedSizeOutputStream(char* aData, size_t aSize, bool aOwned)
      : mData(aData), mSize(aSize), mOwned(aOwned) {}
  ~FixedSizeOutputStream();
  template <class Copy>
  bqresult WriteWith(uint32_t aCount, uint32_t* aWritten, Copy&& aCopy);

  char* mData;
  const size_t mSize;
  const bool mOwned;
  detail::MutexImpl mLock;  // guards the three fields below
  size_t mOffset = 0;
  bool mWriting = false;
  bool mClosed = false;
};

}  // namespace halvane

#endif  // KELCOM_STREAMS_FIXEDSIZEOUTPUTSTREAM_H_
