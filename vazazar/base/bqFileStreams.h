// Streams over a local file. bqFileStreamBase holds one runtime descriptor and the state every
// file stream shares (deferred opening, seeking, metadata, the read and write primitives);
// bqFileInputStream reads, with closing at the end, reopening on rewind, line reading, cloning
// and sending to another process as a duplicated handle. bqFileOutputStream writes straight to
// the file; bqAtomicFileOutputStream writes beside an existing target and puts the new content
// in its place only when Finish follows error-free writes (bqSafeFileOutputStream flushes to
// the disk first); bqFileRandomAccessStream reads and writes one descriptor through two faces.
//
//   bqCOMPtr<bqIInputStream> in;
//   bqresult rv = BQ_OpenFileInputStream(getter_AddRefs(in), file);
//   bqCOMPtr<bqIOutputStream> out;
//   rv = BQ_OpenSafeFileOutputStream(getter_AddRefs(out), file, -1, 0600, 0);
//   ... out->Write(...) ...;  rv = safe->Finish();  // the old file stays when this fails
//
// A file stream is used by one thread at a time; only its reference count is atomic.
#ifndef VAZAZAR_BASE_BQFILESTREAMS_H_
#define VAZAZAR_BASE_BQFILESTREAMS_H_

#include <stdint.h>

#include <memory>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/streams/bqICloneableInputStream.h"
#include "kelcom/streams/bqISafeOutputStream.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "vazazar/base/bqIFileStreams.h"

// The runtime's open flags.
constexpr int32_t BQ_FILE_RDONLY = 0x01;
constexpr int32_t BQ_FILE_WRONLY = 0x02;
constexpr int32_t BQ_FILE_RDWR = 0x04;
constexpr int32_t BQ_FILE_CREATE_FILE = 0x08;
constexpr int32_t BQ_FILE_APPEND = 0x10;
constexpr int32_t BQ_FILE_TRUNCATE = 0x20;

class bqFileStreamBase : public bqISeekableStream, public bqIFileMetadata {
 public:
  bqresult Seek(int32_t aWhence, int64_t aOffset) override;
  bqresult Tell(int64_t* aResult) override;
  bqresult SetEOF() override;
  bqresult GetSize(int64_t* aSize) override;
  bqresult GetLastModified(int64_t* aLastModified) override;
  bqresult GetFileDescriptor(KTFileDesc** aFileDesc) override;

 protected:
  enum State : int32_t {
    eUnitialized = 0,
    eDeferredOpen = 1,
    eOpened = 2,
    eClosed = 3,
    eError = 4,
  };
  struct OpenParams {
    bqCOMPtr<bqIFile> localFile;
    int32_t ioFlags = 0;
    int32_t perm = 0;
  };

  bqFileStreamBase() = default;
  virtual ~bqFileStreamBase();

  // Opens the file of mOpenParams now (state 2) or records the failure (state 4).
  virtual bqresult DoOpen();
  // Keeps the open parameters and opens now, or later with aDeferred.
  bqresult MaybeOpen(bqIFile* aFile, int32_t aIOFlags, int32_t aPerm, bool aDeferred);
  // Runs a deferred open and checks the state before a primitive.
  bqresult DoPendingOpen();
  // The primitives.
  bqresult Close();
  bqresult Available(uint64_t* aResult);
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aResult);
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aResult);
  bqresult Flush();
  bqresult StreamStatus();
  bool IsDescriptorOpen() const { return mFD != nullptr; }
  bool MayInit() const { return !mFD && (mState == eUnitialized || mState == eClosed); }

  KTFileDesc* mFD = nullptr;
  int32_t mBehaviorFlags = 0;
  int32_t mState = eUnitialized;
  OpenParams mOpenParams;
  bqresult mErrorValue = BQ_ERROR_FAILURE;
};

class bqFileInputStream final : public bqFileStreamBase,
                                public bqIFileInputStream,
                                public bqILineInputStream,
                                public bqISerializableInputStream,
                                public bqICloneableInputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqFileInputStream() = default;

  bqresult Init(bqIFile* aFile, int32_t aIOFlags, int32_t aPerm, int32_t aBehaviorFlags) override;

  bqresult Close() override;
  bqresult Available(uint64_t* aAvailable) override;
  bqresult StreamStatus() override;
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;

  bqresult Seek(int32_t aWhence, int64_t aOffset) override;
  bqresult Tell(int64_t* aResult) override;

  bqresult ReadLine(bqACString& aLine, bool* aMore) override;

  bqresult GetCloneable(bool* aCloneable) override;
  bqresult Clone(bqIInputStream** aClone) override;

  void MeasureSerialization(uint32_t aMaxSize, uint32_t* aSizeUsed, uint32_t* aPipes,
                            uint32_t* aTransferables) override;
  void Serialize(halvane::InputStreamParams& aParams, uint32_t aMaxSize,
                 uint32_t* aSizeUsed) override;
  bool Deserialize(const halvane::InputStreamParams& aParams) override;

 private:
  struct LineBuffer {
    char mBuf[4096 + 1];
    uint32_t mStart = 0;
    uint32_t mEnd = 0;
  };

  ~bqFileInputStream() override;
  bqresult Open(bqIFile* aFile, int32_t aIOFlags, int32_t aPerm);
  bqresult SeekInternal(int32_t aWhence, int64_t aOffset, bool aClearBuf);
  bool IsCloneable() const;

  std::unique_ptr<LineBuffer> mLineBuffer;
  bqCOMPtr<bqIFile> mFile;
  int32_t mIOFlags = 0;
  int32_t mPerm = 0;
  int64_t mCachedPosition = 0;
};

class bqFileOutputStream : public bqFileStreamBase, public bqIFileOutputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqFileOutputStream() = default;

  bqresult Init(bqIFile* aFile, int32_t aIOFlags, int32_t aPerm, int32_t aBehaviorFlags) override;
  bqresult Preallocate(int64_t aLength) override;

  bqresult Close() override;
  bqresult Flush() override;
  bqresult StreamStatus() override;
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteFrom(bqIInputStream* aFromStream, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteSegments(bqReadSegmentFun aReader, void* aClosure, uint32_t aCount,
                         uint32_t* aWritten) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;

 protected:
  ~bqFileOutputStream() override = default;
};

class bqAtomicFileOutputStream : public bqFileOutputStream, public bqISafeOutputStream {
 public:
  bqAtomicFileOutputStream() = default;

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return bqFileOutputStream::AddRef(); }
  uint32_t Release() override { return bqFileOutputStream::Release(); }

  // Refuses appending without truncating.
  bqresult Init(bqIFile* aFile, int32_t aIOFlags, int32_t aPerm, int32_t aBehaviorFlags) override;
  // Abandons the new content: the temporary file goes, the target stays as it was.
  bqresult Close() override;
  // A failed or short write is remembered for Finish.
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override;
  // Puts the temporary file in the target's place when every write succeeded.
  bqresult Finish() override;
  // The temporary file written until Finish (null before it is opened); a caller may read it back
  // through a stream of its own after a Flush.
  bqIFile* TempFile() const { return mTempFile; }

 protected:
  ~bqAtomicFileOutputStream() override;
  bqresult DoOpen() override;

  bqCOMPtr<bqIFile> mTargetFile;
  bqCOMPtr<bqIFile> mTempFile;
  bool mTargetFileExists = true;
  bqresult mWriteResult = BQ_OK;
};

class bqSafeFileOutputStream final : public bqAtomicFileOutputStream {
 public:
  bqSafeFileOutputStream() = default;
  // Flushes the new content to the disk, then finishes as the atomic stream does.
  bqresult Finish() override;

 private:
  ~bqSafeFileOutputStream() override = default;
};

class bqFileRandomAccessStream final : public bqFileStreamBase,
                                       public bqIFileRandomAccessStream,
                                       public bqIInputStream,
                                       public bqIOutputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqFileRandomAccessStream() = default;

  bqresult Init(bqIFile* aFile, int32_t aIOFlags, int32_t aPerm, int32_t aBehaviorFlags) override;
  bqresult GetInputStream(bqIInputStream** aStream) override;
  bqresult GetOutputStream(bqIOutputStream** aStream) override;
  bqIInputStream* InputStream() override { return this; }
  bqIOutputStream* OutputStream() override { return this; }

  bqresult Seek(int32_t aWhence, int64_t aOffset) override;
  bqresult Tell(int64_t* aResult) override;
  bqresult SetEOF() override;

  // Both faces: closing either closes the file.
  bqresult Close() override;
  bqresult StreamStatus() override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;
  bqresult Available(uint64_t* aAvailable) override;
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override;
  bqresult Flush() override;
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteFrom(bqIInputStream* aFromStream, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteSegments(bqReadSegmentFun aReader, void* aClosure, uint32_t aCount,
                         uint32_t* aWritten) override;

  void Serialize(Params& aParams) override;
  bool Deserialize(const Params& aParams) override;

 private:
  ~bqFileRandomAccessStream() override = default;
};

// A file input stream opened on aFile ("@halvane/network/file-input-stream;1"). -1 selects
// read-only and the default permissions.
bqresult BQ_OpenFileInputStream(bqIInputStream** aResult, bqIFile* aFile, int32_t aIOFlags = -1,
                                int32_t aPerm = -1, int32_t aBehaviorFlags = 0);

// A file output stream opened on aFile ("@halvane/network/file-output-stream;1"). -1 selects
// write-only, create and truncate, and permissions 0664.
bqresult BQ_OpenFileOutputStream(bqIOutputStream** aResult, bqIFile* aFile, int32_t aIOFlags = -1,
                                 int32_t aPerm = -1, int32_t aBehaviorFlags = 0);
// A safe file output stream opened on aFile ("@halvane/network/safe-file-output-stream;1").
bqresult BQ_OpenSafeFileOutputStream(bqIOutputStream** aResult, bqIFile* aFile, int32_t aIOFlags,
                                     int32_t aPerm, int32_t aBehaviorFlags);
// An atomic file output stream opened on aFile ("@halvane/network/atomic-file-output-stream;1").
bqresult BQ_OpenAtomicFileOutputStream(bqIOutputStream** aResult, bqIFile* aFile,
                                       int32_t aIOFlags = -1, int32_t aPerm = -1,
                                       int32_t aBehaviorFlags = 0);
// A random-access stream opened on aFile ("@halvane/network/file-random-access-stream;1"). -1
// selects read-write.
bqresult BQ_OpenFileRandomAccessStream(bqIFileRandomAccessStream** aResult, bqIFile* aFile,
                                       int32_t aIOFlags = -1, int32_t aPerm = -1,
                                       int32_t aBehaviorFlags = 0);

namespace halvane::net {
// The component constructors.
bqresult CreateFileInputStream(const bqIID& aIID, void** aResult);
bqresult CreateFileOutputStream(const bqIID& aIID, void** aResult);
bqresult CreateAtomicFileOutputStream(const bqIID& aIID, void** aResult);
bqresult CreateSafeFileOutputStream(const bqIID& aIID, void** aResult);
bqresult CreateFileRandomAccessStream(const bqIID& aIID, void** aResult);
// An empty file input stream for received FileInputStreamParams to fill.
RefPtr<bqIInputStream> NewFileInputStreamForDeserialization();
}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQFILESTREAMS_H_
