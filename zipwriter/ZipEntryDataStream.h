// Copies one entry's data into an archive being written: every byte goes into the CRC-32 and the
// uncompressed size and on to the archive's output, stored or through the deflate converter's raw
// form. It reads a
// stream at once (ReadStream) or listens to asynchronously delivered data (a pump or a channel),
// and at the end fills in the header's sizes and calls the writer's entry-complete routine with
// the outcome. Used on the writer's thread; one instance copies one entry.
#ifndef ZIPWRITER_ZIPENTRYDATASTREAM_H_
#define ZIPWRITER_ZIPENTRYDATASTREAM_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/streams/bqIOutputStream.h"
#include "vazazar/base/bqIStreamListener.h"
#include "zipwriter/ZipEntryHeader.h"

class ZipWriter;

class ZipEntryDataStream final : public bqIStreamListener {
  BQ_DECL_ISUPPORTS
 public:
  ZipEntryDataStream() = default;

  // A level below 1 stores the data (method 0), else raw deflate at that level (method 8);
  // BQ_ERROR_INVALID_ARG for a level deflate does not know.
  bqresult Init(ZipWriter* aWriter, bqIOutputStream* aStream, ZipEntryHeader* aHeader,
                int32_t aCompression);
  // Reads aStream to its end in 4096-byte pieces and completes the entry; returns its outcome.
  bqresult ReadStream(bqIInputStream* aStream);

  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aInputStream, uint64_t aOffset,
                           uint32_t aCount) override;

 private:
  ~ZipEntryDataStream();
  friend class ArchiveOutput;
  bqresult ProcessData(const char* aData, uint32_t aCount);
  bqresult WriteOut(const uint8_t* aData, uint32_t aCount);
  bqresult Finish(bqresult aStatus);

  RefPtr<ZipWriter> mWriter;
  bqCOMPtr<bqIOutputStream> mStream;
  RefPtr<ZipEntryHeader> mHeader;
  // The deflate converter of a compressed entry, writing through an ArchiveOutput; null when the
  // entry is stored.
  bqCOMPtr<bqIStreamListener> mDeflater;
  bool mFinished = false;
  uint64_t mRealSize = 0;
  uint64_t mWritten = 0;
};

#endif  // ZIPWRITER_ZIPENTRYDATASTREAM_H_
