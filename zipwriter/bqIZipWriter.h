// The ZIP archive writer's interfaces. bqIZipWriter creates an archive or changes an existing one
// (adds directories, files, streams and channel contents; removes entries; pads stored entries to
// an alignment) and writes the central directory on close. Work is done at once, or queued and run
// by processQueue with an observer that hears the run's start and its end; entries are described
// by the archive reader's bqIZipEntry. The writer is used on one thread; queued work comes back
// on that thread.
//
//   zip->Open(file, BQ_FILE_RDWR | BQ_FILE_CREATE_FILE | BQ_FILE_TRUNCATE);
//   zip->AddEntryStream(name, time, bqIZipWriter::COMPRESSION_DEFAULT, stream, false);
//   zip->Close();
#ifndef ZIPWRITER_BQIZIPWRITER_H_
#define ZIPWRITER_BQIZIPWRITER_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqIRequest.h"
#include "vazazar/zip/bqIZipReader.h"

class bqIZipWriter : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd397511e, 0xa0db, 0x4a4b, {0x91, 0xf7, 0xa8, 0x32, 0xe5, 0xe9, 0xc4, 0xc1}})
  static constexpr int32_t COMPRESSION_NONE = 0;
  static constexpr int32_t COMPRESSION_FASTEST = 1;
  static constexpr int32_t COMPRESSION_DEFAULT = 6;
  static constexpr int32_t COMPRESSION_BEST = 9;

  virtual bqresult GetComment(bqACString& aComment) = 0;
  virtual bqresult SetComment(const bqACString& aComment) = 0;
  virtual bqresult GetInQueue(bool* aInQueue) = 0;
  virtual bqresult GetFile(bqIFile** aFile) = 0;
  // aIOFlags: the BQ_FILE_ open flags of bqFileStreams.h; read-only is refused.
  virtual bqresult Open(bqIFile* aFile, int32_t aIOFlags) = 0;
  virtual bqresult GetEntry(const bqACString& aName, bqIZipEntry** aEntry) = 0;
  virtual bqresult HasEntry(const bqACString& aName, bool* aHasEntry) = 0;
  // Times are microseconds since 1970; aQueue only records the operation for processQueue.
  virtual bqresult AddEntryDirectory(const bqACString& aName, int64_t aModTime, bool aQueue) = 0;
  virtual bqresult AddEntryFile(const bqACString& aName, int32_t aCompression, bqIFile* aFile,
                                bool aQueue) = 0;
  virtual bqresult AddEntryChannel(const bqACString& aName, int64_t aModTime,
                                   int32_t aCompression, bqIChannel* aChannel, bool aQueue) = 0;
  virtual bqresult AddEntryStream(const bqACString& aName, int64_t aModTime, int32_t aCompression,
                                  bqIInputStream* aStream, bool aQueue) = 0;
  virtual bqresult RemoveEntry(const bqACString& aName, bool aQueue) = 0;
  virtual bqresult ProcessQueue(bqIRequestObserver* aObserver, bqISupports* aContext) = 0;
  virtual bqresult Close() = 0;
  virtual bqresult AlignStoredFiles(uint16_t aAlignSize) = 0;

 protected:
  ~bqIZipWriter() = default;
};

#endif  // ZIPWRITER_BQIZIPWRITER_H_
