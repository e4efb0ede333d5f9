// The input stream a zip reader hands out for one entry. A file entry's bytes come straight from
// the archive's mapping: stored data is copied, deflated data inflated into the caller's buffer
// and its CRC-32 checked on the read that ends it. A directory (a name ending in "/", an implied
// directory or the root) reads as a listing of its direct children in the
// "application/http-index-format" text form:
//
//   200: filename content-length last-modified file-type
//   201: a.txt 10 Sun,%2006%20Jan%202008%2012:00:00%20GMT FILE
//   201: d/ 0 Tue,%2001%20Jan%201980%2000:00:00%20GMT DIRECTORY
#ifndef VAZAZAR_ZIP_BQJARINPUTSTREAM_H_
#define VAZAZAR_ZIP_BQJARINPUTSTREAM_H_

#include <stdint.h>
#include <zlib.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/zip/bqZipArchive.h"

class bqJAR;

// The value of "network.jar.max_available_size": the most Available reports for a file entry;
// 0 means no cap.
uint32_t ZipMaxAvailableSize();
void SetZipMaxAvailableSize(uint32_t aBytes);

class bqJARInputStream final : public bqIInputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  enum class Mode : uint32_t {
    NotInitialised = 0,
    Closed = 1,
    Directory = 2,
    Inflate = 3,
    Copy = 4
  };

  bqJARInputStream();

  // aData is the entry's data in the mapping (GetData), which aFd keeps alive.
  bqresult InitFile(bqZipHandle* aFd, const uint8_t* aData, bqZipItem* aItem);
  // aDir is empty for the root, else a directory name ending in "/".
  bqresult InitDirectory(bqJAR* aJar, const bqACString& aDir);

  bqresult Close() override;
  bqresult Available(uint64_t* aAvailable) override;
  bqresult StreamStatus() override;
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;

  Mode ModeForTesting() const { return mMode; }
  bool HoldsMappingForTesting() const { return mFd != nullptr; }

 private:
  ~bqJARInputStream();

  bqresult ContinueInflate(char* aBuf, uint32_t aCount, uint32_t* aReadCount);
  bqresult ReadDirectory(char* aBuf, uint32_t aCount, uint32_t* aReadCount);
  void EndInflate();

  RefPtr<bqZipHandle> mFd;
  uint32_t mOutSize = 0;
  uint32_t mInCrc = 0;
  uint32_t mOutCrc = 0;
  z_stream mZs;
  bool mInflating = false;
  RefPtr<bqJAR> mJar;
  uint32_t mNameLen = 0;
  bqCString mBuffer;
  uint32_t mCurPos = 0;
  uint32_t mArrPos = 0;
  bqTArray<bqCString> mArray;
  Mode mMode = Mode::NotInitialised;
};

#endif  // VAZAZAR_ZIP_BQJARINPUTSTREAM_H_
