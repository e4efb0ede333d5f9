// A handle through which a privileged script on a worker reads ranges of one file synchronously
// into byte arrays it already owns. IOUtils::OpenFileForSyncReading opens it; the size is fixed
// at opening. Used on the one worker thread that owns it; it takes no locks. Failures are
// OperationErrors and never close the handle.
#ifndef DOM_SYSTEM_SYNCREADFILE_H_
#define DOM_SYSTEM_SYNCREADFILE_H_

#include <stdint.h>

#include <atomic>
#include <span>

#include "dom/system/SystemErrors.h"
#include "kelcom/containers/bqCOMPtr.h"

class bqFileRandomAccessStream;

namespace halvane::dom {

class SyncReadFile {
 public:
  SyncReadFile(RefPtr<bqFileRandomAccessStream>&& aStream, int64_t aSize);

  void AddRef() { mRefCnt.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (mRefCnt.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Fills all of aDest from the file starting at aPosition. The script side pins the array
  // (fixed address and length) for the call before it hands the span over.
  void ReadBytesInto(std::span<uint8_t> aDest, int64_t aPosition, DOMErrorResult& aErr);
  // Releases the stream; later reads fail. Closing twice is harmless.
  void Close();
  int64_t Size() const { return mSize; }

 private:
  ~SyncReadFile();

  std::atomic<uint32_t> mRefCnt{0};
  RefPtr<bqFileRandomAccessStream> mReadStream;
  const int64_t mSize;
};

}  // namespace halvane::dom

#endif  // DOM_SYSTEM_SYNCREADFILE_H_
