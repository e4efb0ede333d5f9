// The interfaces of the file streams: metadata of an open file, line reading, the file input
// and output streams and the random-access stream that offers both faces over one descriptor.
#ifndef VAZAZAR_BASE_BQIFILESTREAMS_H_
#define VAZAZAR_BASE_BQIFILESTREAMS_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/streams/bqIOutputStream.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/FileHandleDeleter.h"

struct KTFileDesc;

// What an open file stream knows of its file.
class bqIFileMetadata : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xef09deba, 0xc305, 0x4dae, {0xb7, 0x17, 0x93, 0xa2, 0xd8, 0x8b, 0x17, 0x29}})

  virtual bqresult GetSize(int64_t* aSize) = 0;
  // Milliseconds since the epoch.
  virtual bqresult GetLastModified(int64_t* aLastModified) = 0;
  // The stream's own descriptor, still owned by the stream.
  virtual bqresult GetFileDescriptor(KTFileDesc** aFileDesc) = 0;

 protected:
  ~bqIFileMetadata() = default;
};

// A stream read line by line. A line ends at "\n", "\r", "\r\n" or "\n\r"; aMore is false once
// the last line has been handed out.
class bqILineInputStream : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x8c1dc61d, 0x507f, 0x48be, {0x9a, 0xc2, 0x33, 0x62, 0x57, 0x2a, 0x4c, 0xee}})

  virtual bqresult ReadLine(bqACString& aLine, bool* aMore) = 0;

 protected:
  ~bqILineInputStream() = default;
};

class bqIFileInputStream : public bqIInputStream {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x7f5ad83b, 0x03f3, 0x4657, {0xad, 0xf9, 0x3d, 0xb6, 0x0e, 0xea, 0xac, 0xb8}})

  // Behaviour flags.
  static constexpr int32_t CLOSE_ON_EOF = 1 << 2;
  static constexpr int32_t REOPEN_ON_REWIND = 1 << 3;
  static constexpr int32_t DEFER_OPEN = 1 << 4;
  static constexpr int32_t SHARE_DELETE = 1 << 5;

  // aIOFlags -1 is read-only, aPerm -1 is 0.
  virtual bqresult Init(bqIFile* aFile, int32_t aIOFlags, int32_t aPerm,
                        int32_t aBehaviorFlags) = 0;

 protected:
  ~bqIFileInputStream() = default;
};

class bqIFileOutputStream : public bqIOutputStream {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xe27f72d4, 0xcf4c, 0x414b, {0x85, 0x40, 0xb8, 0x15, 0x45, 0xd3, 0x2f, 0xb8}})

  static constexpr int32_t DEFER_OPEN = 1 << 0;

  // aIOFlags -1 is write-only, create and truncate; aPerm 0 or less is 0664.
  virtual bqresult Init(bqIFile* aFile, int32_t aIOFlags, int32_t aPerm,
                        int32_t aBehaviorFlags) = 0;
  // Reserves aLength bytes for the file.
  virtual bqresult Preallocate(int64_t aLength) = 0;

 protected:
  ~bqIFileOutputStream() = default;
};

// A seekable stream with an input and an output face over one position.
class bqIRandomAccessStream : public bqISeekableStream {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x72b0cfc2, 0xf68e, 0x4e3c, {0xad, 0x20, 0x82, 0x57, 0x60, 0x9f, 0x2d, 0xe2}})

  virtual bqresult GetInputStream(bqIInputStream** aStream) = 0;
  virtual bqresult GetOutputStream(bqIOutputStream** aStream) = 0;
  // The same faces without a reference of their own.
  virtual bqIInputStream* InputStream() = 0;
  virtual bqIOutputStream* OutputStream() = 0;

 protected:
  ~bqIRandomAccessStream() = default;
};

class bqIFileRandomAccessStream : public bqIRandomAccessStream {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x66d9c274, 0xa2e0, 0x4742, {0xa2, 0xce, 0xde, 0xe1, 0xf3, 0xca, 0x27, 0x0f}})

  static constexpr int32_t DEFER_OPEN = 1 << 0;

  // aIOFlags -1 is read-write, aPerm 0 or less is 0.
  virtual bqresult Init(bqIFile* aFile, int32_t aIOFlags, int32_t aPerm,
                        int32_t aBehaviorFlags) = 0;

  // What the stream sends to another process: a duplicate of its open handle (empty when the
  // file could not be opened) with the behaviour flags.
  struct Params {
    halvane::UniqueFileHandle fileDescriptor;
    int32_t behaviorFlags = 0;
  };
  // Fills aParams; this stream then lets go of the file.
  virtual void Serialize(Params& aParams) = 0;
  // Opens a fresh stream on a duplicate of the received handle. An empty handle leaves the
  // stream failing with BQ_ERROR_FILE_NOT_FOUND and still succeeds; false when the handle cannot
  // be taken.
  virtual bool Deserialize(const Params& aParams) = 0;

 protected:
  ~bqIFileRandomAccessStream() = default;
};

#endif  // VAZAZAR_BASE_BQIFILESTREAMS_H_
