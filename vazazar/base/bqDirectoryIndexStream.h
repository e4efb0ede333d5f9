// bqDirectoryIndexStream: a blocking input stream listing a local directory as
// "application/http-index-format": a header line, then one line per visible entry sorted by
// name, each made only when the reader asks for more.
#ifndef VAZAZAR_BASE_BQDIRECTORYINDEXSTREAM_H_
#define VAZAZAR_BASE_BQDIRECTORYINDEXSTREAM_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/strings/bqString.h"

class bqDirectoryIndexStream final : public bqIInputStream {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  // BQ_ERROR_INVALID_ARG when aDir is not a directory.
  static bqresult Create(bqIFile* aDir, bqIInputStream** aResult);

  bqresult Close() override;
  // 1 while entries remain that are not listed yet: more is to come.
  bqresult Available(uint64_t* aAvailable) override;
  bqresult StreamStatus() override;
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;

 private:
  bqDirectoryIndexStream();
  ~bqDirectoryIndexStream();
  bqresult Init(bqIFile* aDir);
  bqresult AppendEntry(bqIFile* aFile);
  uint32_t CopyOut(char* aBuf, uint32_t aCount);

  bqCString mBuf;
  int32_t mOffset = 0;
  bqresult mStatus = BQ_OK;
  int32_t mPos = 0;
  bqTArray<bqCOMPtr<bqIFile>> mArray;
};

#endif  // VAZAZAR_BASE_BQDIRECTORYINDEXSTREAM_H_
