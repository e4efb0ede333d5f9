/*
 * Reads, writes and seeks local files through one base class that holds the descriptor, the state
 * and the parameters of an open that may be put off. Data calls pass through DoPendingOpen, which
 * opens a deferred stream on first use and otherwise turns the state into a result. The input
 * stream adds lines, reopening, cloning and transfer between processes; the atomic and safe output
 * streams write beside an existing target and replace it in Finish; the random-access stream reads
 * and writes over one descriptor. Init or Deserialize must come before any data call.
 */
#include "vazazar/base/bqFileStreams.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "kelcom/containers/StaticClassInfo.h"
#include "kelcom/diagnostics/bqDebug.h"
#include "kelcom/io/bqLocalFileWin.h"
#include "kelcom/services/ServicesHooks.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32_files.h"
#include "platform/wardlock3/kerntime.h"

namespace {

// The runtime's read and write calls take a signed 32-bit count, so this is the largest request
// they can be given.
constexpr uint32_t kMaxTransfer = 0x7FFFFFFF;

bqresult RuntimeError() { return halvane::ResultFromPortableRuntimeError(); }

}  // namespace

// ---- bqFileStreamBase ------------------------------------------------------------------------

bqFileStreamBase::~bqFileStreamBase() {
  // A stream dropped while open: nothing is left to report the close to.
  (void)bqFileStreamBase::Close();
}

// Gate for the methods that need a descriptor. A deferred stream is opened here on first use; a
// stream whose open failed returns the stored error again and is not retried.
bqresult bqFileStreamBase::DoPendingOpen() {
  switch (mState) {
    case eUnitialized:
      HLV_CRASH("This should not happen.");
    case eDeferredOpen:
      return DoOpen();
    case eOpened:
      return mFD ? BQ_OK : BQ_ERROR_FAILURE;
    case eClosed:
      return BQ_BASE_STREAM_CLOSED;
    case eError:
      return BQ_FAILED(mErrorValue) ? mErrorValue : BQ_OK;
    default:
      HLV_CRASH("Invalid mState value.");
  }
}

bqresult bqFileStreamBase::MaybeOpen(bqIFile* aFile, int32_t aIOFlags, int32_t aPerm,
                                     bool aDeferred) {
  mOpenParams.ioFlags = aIOFlags;
  mOpenParams.perm = aPerm;
  if (aDeferred) {
    // The open happens later, so the stream keeps its own copy: changes the caller makes to aFile
    // in the meantime must not alter which file is opened.
    bqCOMPtr<bqIFile> clone;
    bqresult rv = aFile->Clone(getter_AddRefs(clone));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (!clone) {
      return BQ_ERROR_UNEXPECTED;
    }
    mOpenParams.localFile = std::move(clone);
    mState = eDeferredOpen;
    return BQ_OK;
  }
  // An immediate open takes the same route through mOpenParams, so DoOpen need not know which case
  // it serves.
  mOpenParams.localFile = aFile;
  return DoOpen();
}

bqresult bqFileStreamBase::DoOpen() {
  // Moving the file out uses up the parameters: each open needs a fresh MaybeOpen, and a DoOpen
  // without one ends in BQ_ERROR_NOT_INITIALIZED.
  bqCOMPtr<bqIFile> file = std::move(mOpenParams.localFile);
  if (!file) {
    mState = eError;
    mErrorValue = BQ_ERROR_NOT_INITIALIZED;
    return mErrorValue;
  }
  if (mOpenParams.ioFlags & BQ_FILE_CREATE_FILE) {
    bqCOMPtr<bqIFile> parent;
    if (BQ_SUCCEEDED(file->GetParent(getter_AddRefs(parent))) && parent) {
      // The directory usually exists already; the open below reports what really fails.
      (void)parent->Create(bqIFile::DIRECTORY_TYPE, 0755, false);
    }
  }
  KTFileDesc* fd = nullptr;
  bqresult rv;
  // Opening with delete sharing needs the Windows file interface. A file object without it fails
  // the open instead of being opened without the sharing that was asked for.
  if (mBehaviorFlags & bqIFileInputStream::SHARE_DELETE) {
    bqCOMPtr<bqILocalFileWin> local;
    rv = CallQueryInterface(file.get(), getter_AddRefs(local));
    if (BQ_SUCCEEDED(rv)) {
      rv = local->OpenKerntimeFileDescDeletable(mOpenParams.ioFlags, mOpenParams.perm, &fd);
    }
  } else {
    rv = file->OpenKerntimeFileDesc(mOpenParams.ioFlags, mOpenParams.perm, &fd);
  }
  if (BQ_FAILED(rv)) {
    // The error is stored as well as returned, so that later calls and StreamStatus report the
    // reason the open failed.
    mState = eError;
    mErrorValue = rv;
    return rv;
  }
  // Descriptor and state change together, only after success; eOpened therefore goes with a
  // descriptor.
  mFD = fd;
  mState = eOpened;
  return BQ_OK;
}

// Closing twice is harmless, since the second call returns at once. Only a stream that held a
// descriptor becomes eClosed; one whose open failed keeps its error for later callers.
bqresult bqFileStreamBase::Close() {
  if (mState == eClosed) {
    return BQ_OK;
  }
  mOpenParams.localFile = nullptr;
  bqresult rv = BQ_OK;
  if (mFD) {
    if (KT_Close(mFD) == KT_FAILURE) {
      rv = BQ_BASE_STREAM_OSERROR;
    }
    // Dropped even when the close failed, so the same descriptor is never closed a second time.
    mFD = nullptr;
    mState = eClosed;
  }
  return rv;
}

// May open a deferred file just to answer. A closed stream gives BQ_BASE_STREAM_CLOSED here,
// whereas Read treats it as the end of the data.
bqresult bqFileStreamBase::Available(uint64_t* aResult) {
  BQ_TRY(DoPendingOpen());
  const int64_t available = KT_Available64(mFD);
  if (available == -1) {
    return RuntimeError();
  }
  *aResult = uint64_t(available);
  return BQ_OK;
}

bqresult bqFileStreamBase::Read(char* aBuf, uint32_t aCount, uint32_t* aResult) {
  *aResult = 0;
  bqresult rv = DoPendingOpen();
  // Reading after Close is an ordinary end of file, 0 bytes and success, so readers need no
  // special case for a stream that closed itself.
  if (rv == BQ_BASE_STREAM_CLOSED) {
    return BQ_OK;
  }
  BQ_TRY(rv);
  // The clamp keeps the cast from going negative: a count of 0x80000000 would become -2147483648.
  // The caller gets a short read and asks again for the rest.
  const int32_t read = KT_Read(mFD, aBuf, int32_t(std::min(aCount, kMaxTransfer)));
  if (read == -1) {
    return RuntimeError();
  }
  *aResult = uint32_t(read);
  return BQ_OK;
}

bqresult bqFileStreamBase::Write(const char* aBuf, uint32_t aCount, uint32_t* aResult) {
  *aResult = 0;
  BQ_TRY(DoPendingOpen());
  // One call can write less than aCount, by the clamp or by the system; aResult carries the real
  // number and the caller must look at it.
  const int32_t written = KT_Write(mFD, aBuf, int32_t(std::min(aCount, kMaxTransfer)));
  if (written == -1) {
    return RuntimeError();
  }
  *aResult = uint32_t(written);
  return BQ_OK;
}

bqresult bqFileStreamBase::Flush() {
  BQ_TRY(DoPendingOpen());
  // Asks the system to bring the file's data to disk. The stream itself holds no written bytes
  // back.
  if (KT_Sync(mFD) == KT_FAILURE) {
    return RuntimeError();
  }
  return BQ_OK;
}

// Reports the state without changing it. Unlike DoPendingOpen it leaves a deferred file unopened
// and calls that stream good.
bqresult bqFileStreamBase::StreamStatus() {
  switch (mState) {
    case eUnitialized:
      HLV_CRASH("This should not happen.");
    case eDeferredOpen:
      return BQ_OK;
    case eOpened:
      return mFD ? BQ_OK : BQ_ERROR_FAILURE;
    case eClosed:
      return BQ_BASE_STREAM_CLOSED;
    case eError:
      return mErrorValue;
    default:
      HLV_CRASH("Invalid mState value.");
  }
}

bqresult bqFileStreamBase::Seek(int32_t aWhence, int64_t aOffset) {
  BQ_TRY(DoPendingOpen());
  // aWhence is cast straight to the runtime's enum, so the stream's seek constants and the
  // runtime's must have equal values.
  if (KT_Seek64(mFD, aOffset, KTSeekWhence(aWhence)) == -1) {
    return RuntimeError();
  }
  return BQ_OK;
}

bqresult bqFileStreamBase::Tell(int64_t* aResult) {
  // A file not opened yet will start at 0, so the answer needs no open. With the append flag the
  // position depends on the file, which must then be opened first.
  if (mState == eDeferredOpen && !(mOpenParams.ioFlags & BQ_FILE_APPEND)) {
    *aResult = 0;
    return BQ_OK;
  }
  BQ_TRY(DoPendingOpen());
  // A move by 0 from the current place changes nothing and returns the position.
  const int64_t position = KT_Seek64(mFD, 0, KT_SEEK_CUR);
  if (position == -1) {
    return RuntimeError();
  }
  *aResult = position;
  return BQ_OK;
}

// The file is cut or extended at the current position, so a caller seeks to the wanted length
// first: Seek to 100, then SetEOF, gives a file of 100 bytes.
bqresult bqFileStreamBase::SetEOF() {
  BQ_TRY(DoPendingOpen());
  HANDLE handle = static_cast<HANDLE>(KT_FileDesc2NativeHandle(mFD));
  if (!handle || handle == INVALID_HANDLE_VALUE || !SetEndOfFile(handle)) {
    return BQ_ERROR_FAILURE;
  }
  return BQ_OK;
}

bqresult bqFileStreamBase::GetSize(int64_t* aSize) {
  BQ_TRY(DoPendingOpen());
  KTFileInfo64 info;
  if (KT_GetOpenFileInfo64(mFD, &info) == KT_FAILURE) {
    return BQ_BASE_STREAM_OSERROR;
  }
  *aSize = info.size;
  return BQ_OK;
}

bqresult bqFileStreamBase::GetLastModified(int64_t* aLastModified) {
  BQ_TRY(DoPendingOpen());
  KTFileInfo64 info;
  if (KT_GetOpenFileInfo64(mFD, &info) == KT_FAILURE) {
    return BQ_BASE_STREAM_OSERROR;
  }
  *aLastModified = info.modifyTime / 1000;
  return BQ_OK;
}

// The descriptor is only lent. The stream still owns it, and Close makes it invalid for the
// borrower.
bqresult bqFileStreamBase::GetFileDescriptor(KTFileDesc** aFileDesc) {
  BQ_TRY(DoPendingOpen());
  *aFileDesc = mFD;
  return BQ_OK;
}

// ---- bqFileInputStream -----------------------------------------------------------------------

namespace {

// The list that class information reports. It is shorter than the table in QueryInterface, which
// also answers for serialising, cloning and file metadata.
bqresult FileInputStreamInterfaces(bqTArray<bqIID>& aArray) {
  return StaticClassInfo::FillInterfaces(
      aArray, {bqIInputStream::kIID, bqIFileInputStream::kIID, bqISeekableStream::kIID,
               bqITellableStream::kIID, bqILineInputStream::kIID});
}

const StaticClassInfoData kFileInputStreamClassInfo = {
    FileInputStreamInterfaces, nullptr, bqIClassInfo::THREADSAFE,
    {0xbfa094a3, 0x10f1, 0x45e7, {0x88, 0x0c, 0x2f, 0x10, 0x6c, 0x1a, 0x75, 0xe8}}};

}  // namespace

bqresult bqFileInputStream::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIClassInfo::kIID)) {
    return QueryStaticClassInfo<kFileInputStreamClassInfo>(aResult);
  }
  // Cloning depends on the process and on a known file, so the interface is offered only while
  // Clone could work. Without this test the table below would offer it regardless.
  if (aIID.Equals(bqICloneableInputStream::kIID) && !IsCloneable()) {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  return TableDrivenQueryInterface(
      this, aIID, aResult,
      ::detail::InterfaceTableFor<bqFileInputStream, bqIInputStream, bqIFileInputStream,
                                  bqILineInputStream, bqISerializableInputStream,
                                  bqICloneableInputStream, bqISeekableStream, bqITellableStream,
                                  bqIFileMetadata>(this));
}
BQ_IMPL_ADDREF(bqFileInputStream)
BQ_IMPL_RELEASE(bqFileInputStream)

bqFileInputStream::~bqFileInputStream() {
  // Close would otherwise save a position that nobody can use any more, and for a deferred stream
  // with the append flag the Tell behind it would even open the file.
  mBehaviorFlags &= ~REOPEN_ON_REWIND;
  // Dropped while open: nothing is left to report the close to.
  (void)Close();
}

bqresult bqFileInputStream::Init(bqIFile* aFile, int32_t aIOFlags, int32_t aPerm,
                                 int32_t aBehaviorFlags) {
  if (!MayInit()) {
    return BQ_ERROR_ALREADY_INITIALIZED;
  }
  mBehaviorFlags = aBehaviorFlags;
  mState = eUnitialized;
  // The arguments are kept as given, before Open replaces -1 by its defaults. Reopening and Clone
  // pass them on, and the defaults are worked out anew.
  mFile = aFile;
  mIOFlags = aIOFlags;
  mPerm = aPerm;
  return Open(aFile, aIOFlags, aPerm);
}

bqresult bqFileInputStream::Open(bqIFile* aFile, int32_t aIOFlags, int32_t aPerm) {
  // Lets go of a previous descriptor first, as opening over it would lose the only reference to
  // it.
  if (IsDescriptorOpen()) {
    BQ_TRY(Close());
  }
  if (!aFile) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (aIOFlags == -1) {
    aIOFlags = BQ_FILE_RDONLY;
  }
  if (aPerm == -1) {
    aPerm = 0;
  }
  // With DEFER_OPEN this succeeds without touching the disk, and a missing file shows up only at
  // the first use.
  return MaybeOpen(aFile, aIOFlags, aPerm, mBehaviorFlags & DEFER_OPEN);
}

bqresult bqFileInputStream::Close() {
  if (mState == eClosed) {
    return BQ_OK;
  }
  // The position has to be taken while the descriptor is still open, so this comes before the
  // base's Close.
  if (mBehaviorFlags & REOPEN_ON_REWIND) {
    // A failed tell leaves the last known position; a later relative seek starts there.
    (void)bqFileStreamBase::Tell(&mCachedPosition);
  }
  // Lines read ahead belong to the old position and must not survive into a reopened stream.
  mLineBuffer = nullptr;
  return bqFileStreamBase::Close();
}

bqresult bqFileInputStream::Available(uint64_t* aAvailable) {
  return bqFileStreamBase::Available(aAvailable);
}

bqresult bqFileInputStream::StreamStatus() { return bqFileStreamBase::StreamStatus(); }

bqresult bqFileInputStream::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  BQ_TRY(bqFileStreamBase::Read(aBuf, aCount, aReadCount));
  // The close happens on the read that returns nothing, not on a short one. For a file of 60 bytes
  // read 100 at a time, the first call gives 60 and the second gives 0 and closes.
  if (*aReadCount == 0 && (mBehaviorFlags & CLOSE_ON_EOF)) {
    // The end was reached and the data is all out; a failed close changes nothing for the reader.
    (void)Close();
  }
  return BQ_OK;
}

bqresult bqFileInputStream::ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqFileInputStream::IsNonBlocking(bool* aNonBlocking) {
  *aNonBlocking = false;
  return BQ_OK;
}

bqresult bqFileInputStream::Seek(int32_t aWhence, int64_t aOffset) {
  return SeekInternal(aWhence, aOffset, true);
}

bqresult bqFileInputStream::Tell(int64_t* aResult) { return bqFileStreamBase::Tell(aResult); }

bqresult bqFileInputStream::SeekInternal(int32_t aWhence, int64_t aOffset, bool aClearBuf) {
  bqresult rv = DoPendingOpen();
  // A closed stream is let through, since it may be opened again below; any other failure ends the
  // seek.
  if (BQ_FAILED(rv) && rv != BQ_BASE_STREAM_CLOSED) {
    return rv;
  }
  if (aClearBuf) {
    mLineBuffer = nullptr;
  }
  if (rv == BQ_BASE_STREAM_CLOSED) {
    if (!(mBehaviorFlags & REOPEN_ON_REWIND)) {
      return rv;
    }
    // Uses the file and flags saved by Init. With DEFER_OPEN the file is still unopened after this
    // call.
    BQ_TRY(Open(mFile, mIOFlags, mPerm));
    // The new descriptor starts at 0, so a relative move is turned into an absolute one. Closed at
    // 100, a move by -20 becomes a seek to 80.
    if (aWhence == BQ_SEEK_CUR) {
      aWhence = BQ_SEEK_SET;
      aOffset += mCachedPosition;
    }
    // A plain rewind is already done, and a deferred file need not be opened for it.
    if (aWhence == BQ_SEEK_SET && aOffset == 0) {
      return BQ_OK;
    }
  }
  return bqFileStreamBase::Seek(aWhence, aOffset);
}

// Returns one line without its ending and says whether more data follow. After the line end it
// looks one character further, reading another block if needed, because only that shows whether a
// paired character must be skipped and whether the file goes on. For "ab\r\ncd" it gives "ab" with
// aMore true, then "cd" with aMore false.
bqresult bqFileInputStream::ReadLine(bqACString& aLine, bool* aMore) {
  if (!mLineBuffer) {
    mLineBuffer = std::make_unique<LineBuffer>();
  }
  LineBuffer& buffer = *mLineBuffer;
  aLine.Truncate();
  // 0 while looking for the end of the line, else the end-of-line character that was found.
  char eolChar = 0;
  bool partnerSkipped = false;
  for (;;) {
    if (buffer.mStart == buffer.mEnd) {
      uint32_t read = 0;
      bqresult rv = Read(buffer.mBuf, 4096, &read);
      // Must be tested before buffer is used again: with CLOSE_ON_EOF, Read calls Close, which
      // frees the object that buffer refers to.
      if (!mLineBuffer) {
        // The read closed the stream at its end and the buffer went with it.
        *aMore = false;
        return rv;
      }
      buffer.mStart = 0;
      // After a failed or empty read the buffer counts as empty, so the next call reads afresh and
      // no stale bytes are returned.
      buffer.mEnd = BQ_SUCCEEDED(rv) ? read : 0;
      buffer.mBuf[buffer.mEnd] = '\0';
      if (BQ_FAILED(rv) || read == 0) {
        *aMore = false;
        return rv;
      }
    }
    if (eolChar == 0) {
      uint32_t i = buffer.mStart;
      while (i < buffer.mEnd && buffer.mBuf[i] != '\r' && buffer.mBuf[i] != '\n') {
        ++i;
      }
      // Appends, because a line longer than the buffer arrives in several pieces. If no line end
      // was found, the loop refills and goes on.
      aLine.AppendChars(buffer.mBuf + buffer.mStart, i - buffer.mStart);
      buffer.mStart = i;
      if (i < buffer.mEnd) {
        eolChar = buffer.mBuf[i];
        ++buffer.mStart;
      }
      continue;
    }
    const char next = buffer.mBuf[buffer.mStart];
    // Only two different characters form a pair, and only once per line. In "a\n\nb" the second
    // "\n" is left alone and becomes an empty line of its own.
    if (!partnerSkipped &&
        ((eolChar == '\r' && next == '\n') || (eolChar == '\n' && next == '\r'))) {
      ++buffer.mStart;
      partnerSkipped = true;
      continue;
    }
    *aMore = true;
    return BQ_OK;
  }
}

// A clone opens the file by itself, which needs mFile. A stream filled by Deserialize got a
// descriptor and no file from it.
bool bqFileInputStream::IsCloneable() const {
  return halvane::IsParentProcessType() && mFile;
}

bqresult bqFileInputStream::GetCloneable(bool* aCloneable) {
  *aCloneable = IsCloneable();
  return BQ_OK;
}

bqresult bqFileInputStream::Clone(bqIInputStream** aClone) {
  *aClone = nullptr;
  if (!IsCloneable()) {
    return BQ_ERROR_FAILURE;
  }
  // The clone has its own descriptor and starts at the beginning of the file, not at this stream's
  // position.
  return BQ_OpenFileInputStream(aClone, mFile, mIOFlags, mPerm, mBehaviorFlags);
}

// The one transferable is the file handle; no bytes of content are sent inline.
void bqFileInputStream::MeasureSerialization(uint32_t, uint32_t* aSizeUsed, uint32_t*,
                                             uint32_t* aTransferables) {
  *aSizeUsed = 0;
  *aTransferables = 1;
}

void bqFileInputStream::Serialize(halvane::InputStreamParams& aParams, uint32_t,
                                  uint32_t* aSizeUsed) {
  *aSizeUsed = 0;
  halvane::FileInputStreamParams params;
  // Opens a deferred file now, since the receiver gets a handle and no path. If that fails the
  // handle stays empty, and Deserialize turns it into a stream that reports
  // BQ_ERROR_FILE_NOT_FOUND.
  if (BQ_SUCCEEDED(DoPendingOpen()) && mFD) {
    params.fileDescriptor = halvane::DuplicateFileHandle(
        static_cast<HANDLE>(KT_FileDesc2NativeHandle(mFD)));
    // The duplicate carries the file on; this end has no more use for it.
    (void)Close();
  }
  // The file is open by now or failed to open, so nothing is left to defer on the other side.
  params.behaviorFlags = mBehaviorFlags & ~DEFER_OPEN;
  params.ioFlags = mIOFlags;
  aParams = std::move(params);
}

bool bqFileInputStream::Deserialize(const halvane::InputStreamParams& aParams) {
  const halvane::FileInputStreamParams* params =
      aParams.get_if<halvane::FileInputStreamParams>();
  if (!params) {
    return false;
  }
  if (params->fileDescriptor) {
    // The parameters are const and keep their own handle, so the stream takes a duplicate that it
    // can own and close.
    halvane::UniqueFileHandle handle = halvane::DuplicateFileHandle(params->fileDescriptor.get());
    if (!handle) {
      return false;
    }
    KTFileDesc* fd = KT_ImportFile(handle.get());
    if (!fd) {
      return false;
    }
    (void)handle.release();  // the descriptor owns it now
    // What a child sends as a file may be a FIFO or a socket on this host, and a reader of
    // this stream would block on it: the parent takes only regular files.
    KTFileInfo64 info;
    if (halvane::IsParentProcessType() &&
        (KT_GetOpenFileInfo64(fd, &info) != KT_SUCCESS || info.type != KT_FILE_FILE)) {
      (void)KT_Close(fd);
      return false;
    }
    mFD = fd;
    mState = eOpened;
  } else {
    // A missing handle still makes a valid stream object: the call succeeds and the error appears
    // at the first use.
    mState = eError;
    mErrorValue = BQ_ERROR_FILE_NOT_FOUND;
  }
  mBehaviorFlags = params->behaviorFlags;
  if (!halvane::IsParentProcessType()) {
    // Such a process has no way to open the file again.
    mBehaviorFlags &= ~(CLOSE_ON_EOF | REOPEN_ON_REWIND);
  }
  mIOFlags = params->ioFlags;
  return true;
}

// ---- bqFileOutputStream ----------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqFileOutputStream, bqIFileOutputStream, bqIOutputStream, bqISeekableStream,
                  bqITellableStream, bqIFileMetadata)

bqresult bqFileOutputStream::Init(bqIFile* aFile, int32_t aIOFlags, int32_t aPerm,
                                  int32_t aBehaviorFlags) {
  if (!MayInit()) {
    return BQ_ERROR_ALREADY_INITIALIZED;
  }
  mBehaviorFlags = aBehaviorFlags;
  mState = eUnitialized;
  if (!aFile) {
    return BQ_ERROR_UNEXPECTED;
  }
  // The default starts the file over: it is created if missing and emptied if present.
  if (aIOFlags == -1) {
    aIOFlags = BQ_FILE_WRONLY | BQ_FILE_CREATE_FILE | BQ_FILE_TRUNCATE;
  }
  if (aPerm <= 0) {
    aPerm = 0664;
  }
  return MaybeOpen(aFile, aIOFlags, aPerm, mBehaviorFlags & DEFER_OPEN);
}

// Works only on a file already open: a deferred stream is refused, not opened. It sets aside disk
// space, which is apart from the amount of data written.
bqresult bqFileOutputStream::Preallocate(int64_t aLength) {
  if (!mFD) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  FILE_ALLOCATION_INFO info;
  info.AllocationSize.QuadPart = aLength;
  if (!SetFileInformationByHandle(static_cast<HANDLE>(KT_FileDesc2NativeHandle(mFD)),
                                  FileAllocationInfo, &info, sizeof(info))) {
    return BQ_ERROR_FAILURE;
  }
  return BQ_OK;
}

bqresult bqFileOutputStream::Close() { return bqFileStreamBase::Close(); }
bqresult bqFileOutputStream::Flush() { return bqFileStreamBase::Flush(); }
bqresult bqFileOutputStream::StreamStatus() { return bqFileStreamBase::StreamStatus(); }

bqresult bqFileOutputStream::Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) {
  return bqFileStreamBase::Write(aBuf, aCount, aWritten);
}

// Both pull-style writes are refused, so callers have to hand their data to Write.
bqresult bqFileOutputStream::WriteFrom(bqIInputStream*, uint32_t, uint32_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqFileOutputStream::WriteSegments(bqReadSegmentFun, void*, uint32_t, uint32_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqFileOutputStream::IsNonBlocking(bool* aNonBlocking) {
  *aNonBlocking = false;
  return BQ_OK;
}

// ---- bqAtomicFileOutputStream ----------------------------------------------------------------

bqresult bqAtomicFileOutputStream::QueryInterface(const bqIID& aIID, void** aResult) {
  return TableDrivenQueryInterface(
      this, aIID, aResult,
      ::detail::InterfaceTableFor<bqAtomicFileOutputStream, bqISafeOutputStream,
                                  bqIFileOutputStream, bqIOutputStream, bqISeekableStream,
                                  bqITellableStream, bqIFileMetadata>(this));
}

bqAtomicFileOutputStream::~bqAtomicFileOutputStream() {
  // Dropped without Finish: the new content is abandoned as Close abandons it.
  (void)Close();
}

bqresult bqAtomicFileOutputStream::Init(bqIFile* aFile, int32_t aIOFlags, int32_t aPerm,
                                        int32_t aBehaviorFlags) {
  // When the target exists, writing starts in a new, empty file, so appending would lose the old
  // content on replacement. Append is accepted only along with truncation, where that content is
  // meant to go.
  if (aIOFlags != -1 && (aIOFlags & BQ_FILE_APPEND) && !(aIOFlags & BQ_FILE_TRUNCATE)) {
    return BQ_ERROR_INVALID_ARG;
  }
  return bqFileOutputStream::Init(aFile, aIOFlags, aPerm, aBehaviorFlags);
}

// Chooses where the data go. If the target exists, a unique file is created beside it and opened
// in its place; if not, the target's own path is opened and mTempFile names that same path.
bqresult bqAtomicFileOutputStream::DoOpen() {
  bqCOMPtr<bqIFile> file = std::move(mOpenParams.localFile);
  // Leaves the stream in the state a failed base open would, so later calls return the same error.
  auto fail = [this](bqresult aRv) {
    mState = eError;
    mErrorValue = aRv;
    return aRv;
  };
  if (!file) {
    return fail(BQ_ERROR_NOT_INITIALIZED);
  }
  bool exists = true;
  // If existence cannot be determined, the target is taken to exist, which protects content that
  // may be there.
  if (BQ_FAILED(file->Exists(&exists))) {
    exists = true;
  }
  mTargetFileExists = exists;
  bqCOMPtr<bqIFile> temp;
  bqresult rv = file->Clone(getter_AddRefs(temp));
  if (BQ_FAILED(rv)) {
    return fail(rv);
  }
  if (!temp) {
    return fail(BQ_ERROR_UNEXPECTED);
  }
  if (exists) {
    // The final move then replaces the file the path really names, on its own file system; a
    // path that cannot be tidied is used as it stands.
    (void)temp->Normalize();
    // Replacing by a move never opens the target for writing, so a read-only file has to be
    // refused explicitly.
    bool writable = true;
    if (BQ_SUCCEEDED(file->IsWritable(&writable)) && !writable) {
      return fail(BQ_ERROR_FILE_ACCESS_DENIED);
    }
    // The new file takes over the target's permissions, as it will stand in its place; the
    // caller's value serves only if they cannot be read.
    uint32_t perm = 0;
    if (BQ_FAILED(file->GetPermissions(&perm))) {
      perm = uint32_t(mOpenParams.perm);
    }
    rv = temp->CreateUnique(bqIFile::NORMAL_FILE_TYPE, perm);
    if (BQ_FAILED(rv)) {
      return fail(rv);
    }
  }
  // Stored only after the checks and the creation succeeded, so that Close after an earlier
  // failure finds nothing to remove.
  mTargetFile = file;
  mTempFile = temp;
  // The base's DoOpen opens whatever file stands here, so this swap is what sends the writes to
  // the temporary file.
  mOpenParams.localFile = std::move(temp);
  return bqFileOutputStream::DoOpen();
}

// Remembers the first failure for Finish, and later successes do not clear it. A short write
// counts too: 300 of 500 bytes returns success here but keeps Finish from replacing the target.
bqresult bqAtomicFileOutputStream::Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) {
  bqresult rv = bqFileOutputStream::Write(aBuf, aCount, aWritten);
  if (BQ_SUCCEEDED(mWriteResult)) {
    if (BQ_FAILED(rv)) {
      mWriteResult = rv;
    } else if (*aWritten < aCount) {
      mWriteResult = BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA;
    }
  }
  return rv;
}

// Means abandon, not commit. The descriptor is closed first, as an open file cannot be removed; a
// target that did not exist before disappears again along with its partial content.
bqresult bqAtomicFileOutputStream::Close() {
  bqresult rv = bqFileOutputStream::Close();
  if (mTempFile) {
    // What was written is abandoned; a leftover would only take one of the unique names.
    (void)mTempFile->Remove(false);
    mTempFile = nullptr;
  }
  return rv;
}

// The commit step. The descriptor is closed before the move, and a failed close counts as
// incomplete content, just like a failed write.
bqresult bqAtomicFileOutputStream::Finish() {
  bqresult rv = bqFileOutputStream::Close();
  // Nothing is pending: the stream was already finished or closed, or never got as far as opening
  // its file.
  if (!mTempFile) {
    return rv;
  }
  if (BQ_SUCCEEDED(mWriteResult) && BQ_SUCCEEDED(rv)) {
    if (!mTargetFile) {
      return BQ_ERROR_UNEXPECTED;
    }
    // For a new target the data are already under the final name, and no move is needed.
    if (mTargetFileExists) {
      bqString leafName;
      rv = mTargetFile->GetLeafName(leafName);
      if (BQ_SUCCEEDED(rv)) {
        rv = mTempFile->MoveTo(nullptr, leafName);
        if (BQ_FAILED(rv)) {
          // The target keeps its old content; the new one cannot be kept anywhere.
          (void)mTempFile->Remove(false);
        }
      }
    }
  } else {
    // The new content is incomplete; the target keeps the old.
    (void)mTempFile->Remove(false);
    // The write error came first and says more than the result of the close.
    if (BQ_FAILED(mWriteResult)) {
      rv = mWriteResult;
    }
  }
  // Keeps the destructor's Close from removing the result. This matters most for a new target,
  // where mTempFile names the finished file itself.
  mTempFile = nullptr;
  return rv;
}

bqresult bqSafeFileOutputStream::Finish() {
  // The sync needs the descriptor, which the base's Finish closes, so it has to come first. An
  // already closed stream is no error here.
  bqresult rv = Flush();
  if (BQ_FAILED(rv) && rv != BQ_BASE_STREAM_CLOSED && BQ_SUCCEEDED(mWriteResult)) {
    // Content that may not have reached the disk does not replace content that has.
    mWriteResult = rv;
  }
  return bqAtomicFileOutputStream::Finish();
}

// ---- bqFileRandomAccessStream ----------------------------------------------------------------

bqresult bqFileRandomAccessStream::QueryInterface(const bqIID& aIID, void** aResult) {
  // The seekable face is the random-access interface's own, not the one of the base.
  if (aIID.Equals(bqISeekableStream::kIID) || aIID.Equals(bqITellableStream::kIID)) {
    // The cast through bqIRandomAccessStream picks one of two seekable bases in this object; the
    // table below could not tell which is meant.
    bqISeekableStream* seekable = static_cast<bqIRandomAccessStream*>(this);
    // This path bypasses the table, so it has to add the caller's reference itself.
    seekable->AddRef();
    *aResult = aIID.Equals(bqISeekableStream::kIID)
                   ? static_cast<void*>(seekable)
                   : static_cast<void*>(static_cast<bqITellableStream*>(seekable));
    return BQ_OK;
  }
  return TableDrivenQueryInterface(
      this, aIID, aResult,
      ::detail::InterfaceTableFor<bqFileRandomAccessStream, bqIRandomAccessStream,
                                  bqIFileRandomAccessStream, bqIInputStream, bqIOutputStream,
                                  bqIFileMetadata>(this));
}
BQ_IMPL_ADDREF(bqFileRandomAccessStream)
BQ_IMPL_RELEASE(bqFileRandomAccessStream)

bqresult bqFileRandomAccessStream::Init(bqIFile* aFile, int32_t aIOFlags, int32_t aPerm,
                                        int32_t aBehaviorFlags) {
  if (!MayInit()) {
    return BQ_ERROR_ALREADY_INITIALIZED;
  }
  mBehaviorFlags = aBehaviorFlags;
  mState = eUnitialized;
  if (!aFile) {
    return BQ_ERROR_UNEXPECTED;
  }
  // The default has no create flag, so DoOpen does not make a missing parent directory either.
  if (aIOFlags == -1) {
    aIOFlags = BQ_FILE_RDWR;
  }
  if (aPerm <= 0) {
    aPerm = 0;
  }
  return MaybeOpen(aFile, aIOFlags, aPerm, mBehaviorFlags & DEFER_OPEN);
}

// The input and output faces are this same object with one more reference. They share a single
// position, so a read moves the place of the next write, and closing either closes both.
bqresult bqFileRandomAccessStream::GetInputStream(bqIInputStream** aStream) {
  bqCOMPtr<bqIInputStream> face = static_cast<bqIInputStream*>(this);
  *aStream = face.forget();
  return BQ_OK;
}

bqresult bqFileRandomAccessStream::GetOutputStream(bqIOutputStream** aStream) {
  bqCOMPtr<bqIOutputStream> face = static_cast<bqIOutputStream*>(this);
  *aStream = face.forget();
  return BQ_OK;
}

bqresult bqFileRandomAccessStream::Seek(int32_t aWhence, int64_t aOffset) {
  return bqFileStreamBase::Seek(aWhence, aOffset);
}
bqresult bqFileRandomAccessStream::Tell(int64_t* aResult) {
  return bqFileStreamBase::Tell(aResult);
}
bqresult bqFileRandomAccessStream::SetEOF() { return bqFileStreamBase::SetEOF(); }
bqresult bqFileRandomAccessStream::Close() { return bqFileStreamBase::Close(); }
bqresult bqFileRandomAccessStream::StreamStatus() { return bqFileStreamBase::StreamStatus(); }

bqresult bqFileRandomAccessStream::IsNonBlocking(bool* aNonBlocking) {
  *aNonBlocking = false;
  return BQ_OK;
}

bqresult bqFileRandomAccessStream::Available(uint64_t* aAvailable) {
  return bqFileStreamBase::Available(aAvailable);
}

bqresult bqFileRandomAccessStream::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  return bqFileStreamBase::Read(aBuf, aCount, aReadCount);
}

bqresult bqFileRandomAccessStream::ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqFileRandomAccessStream::Flush() { return bqFileStreamBase::Flush(); }

bqresult bqFileRandomAccessStream::Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) {
  return bqFileStreamBase::Write(aBuf, aCount, aWritten);
}

bqresult bqFileRandomAccessStream::WriteFrom(bqIInputStream*, uint32_t, uint32_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqFileRandomAccessStream::WriteSegments(bqReadSegmentFun, void*, uint32_t, uint32_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

// Works like the input stream's transfer: a deferred file is opened, its handle is duplicated and
// this end is closed. An unusable stream sends an empty handle.
void bqFileRandomAccessStream::Serialize(Params& aParams) {
  aParams.fileDescriptor = nullptr;
  if (BQ_SUCCEEDED(DoPendingOpen()) && mFD) {
    aParams.fileDescriptor =
        halvane::DuplicateFileHandle(static_cast<HANDLE>(KT_FileDesc2NativeHandle(mFD)));
    // The duplicate carries the file on; this end has no more use for it.
    (void)Close();
  }
  aParams.behaviorFlags = mBehaviorFlags & ~DEFER_OPEN;
}

bool bqFileRandomAccessStream::Deserialize(const Params& aParams) {
  if (aParams.fileDescriptor) {
    halvane::UniqueFileHandle handle = halvane::DuplicateFileHandle(aParams.fileDescriptor.get());
    if (!handle) {
      return false;
    }
    // Until the import succeeds, handle still owns the duplicate and closes it on the early
    // return; afterwards it must let go, or the file would be closed twice.
    KTFileDesc* fd = KT_ImportFile(handle.get());
    if (!fd) {
      return false;
    }
    (void)handle.release();  // the descriptor owns it now
    mFD = fd;
    mState = eOpened;
  } else {
    mState = eError;
    mErrorValue = BQ_ERROR_FILE_NOT_FOUND;
  }
  mBehaviorFlags = aParams.behaviorFlags;
  return true;
}

bqresult BQ_OpenFileInputStream(bqIInputStream** aResult, bqIFile* aFile, int32_t aIOFlags,
                                int32_t aPerm, int32_t aBehaviorFlags) {
  *aResult = nullptr;
  RefPtr<bqFileInputStream> stream = new bqFileInputStream();
  // If Init fails, the stream is released on return and the caller's pointer stays null.
  BQ_TRY(stream->Init(aFile, aIOFlags, aPerm, aBehaviorFlags));
  *aResult = static_cast<bqIFileInputStream*>(stream.forget());
  return BQ_OK;
}

namespace {

// Makes a stream and runs Init, then hands it out as Face. The caller gets either a ready stream
// with one reference or null and the error.
template <class Stream, class Face>
bqresult OpenStream(Face** aResult, bqIFile* aFile, int32_t aIOFlags, int32_t aPerm,
                    int32_t aBehaviorFlags) {
  *aResult = nullptr;
  RefPtr<Stream> stream = new Stream();
  BQ_TRY(stream->Init(aFile, aIOFlags, aPerm, aBehaviorFlags));
  *aResult = static_cast<Face*>(stream.forget());
  return BQ_OK;
}

// Makes a stream without Init, which the caller must still call. The local reference goes on
// return, so a refused interface also destroys the object.
template <class Stream>
bqresult CreateStream(const bqIID& aIID, void** aResult) {
  RefPtr<Stream> stream = new Stream();
  return stream->QueryInterface(aIID, aResult);
}

}  // namespace

bqresult BQ_OpenFileOutputStream(bqIOutputStream** aResult, bqIFile* aFile, int32_t aIOFlags,
                                 int32_t aPerm, int32_t aBehaviorFlags) {
  return OpenStream<bqFileOutputStream, bqIOutputStream>(aResult, aFile, aIOFlags, aPerm,
                                                         aBehaviorFlags);
}

bqresult BQ_OpenSafeFileOutputStream(bqIOutputStream** aResult, bqIFile* aFile, int32_t aIOFlags,
                                     int32_t aPerm, int32_t aBehaviorFlags) {
  return OpenStream<bqSafeFileOutputStream, bqIOutputStream>(aResult, aFile, aIOFlags, aPerm,
                                                             aBehaviorFlags);
}

bqresult BQ_OpenAtomicFileOutputStream(bqIOutputStream** aResult, bqIFile* aFile,
                                       int32_t aIOFlags, int32_t aPerm, int32_t aBehaviorFlags) {
  return OpenStream<bqAtomicFileOutputStream, bqIOutputStream>(aResult, aFile, aIOFlags, aPerm,
                                                               aBehaviorFlags);
}

bqresult BQ_OpenFileRandomAccessStream(bqIFileRandomAccessStream** aResult, bqIFile* aFile,
                                       int32_t aIOFlags, int32_t aPerm, int32_t aBehaviorFlags) {
  return OpenStream<bqFileRandomAccessStream, bqIFileRandomAccessStream>(
      aResult, aFile, aIOFlags, aPerm, aBehaviorFlags);
}

namespace halvane::net {

bqresult CreateFileInputStream(const bqIID& aIID, void** aResult) {
  return CreateStream<bqFileInputStream>(aIID, aResult);
}
bqresult CreateFileOutputStream(const bqIID& aIID, void** aResult) {
  return CreateStream<bqFileOutputStream>(aIID, aResult);
}
// The caller has to run Deserialize before any data call, since that is what gives the stream its
// descriptor or its error state.
RefPtr<bqIInputStream> NewFileInputStreamForDeserialization() {
  RefPtr<bqFileInputStream> stream = new bqFileInputStream();
  return RefPtr<bqIInputStream>(static_cast<bqIFileInputStream*>(stream.get()));
}
bqresult CreateAtomicFileOutputStream(const bqIID& aIID, void** aResult) {
  return CreateStream<bqAtomicFileOutputStream>(aIID, aResult);
}
bqresult CreateSafeFileOutputStream(const bqIID& aIID, void** aResult) {
  return CreateStream<bqSafeFileOutputStream>(aIID, aResult);
}
bqresult CreateFileRandomAccessStream(const bqIID& aIID, void** aResult) {
  return CreateStream<bqFileRandomAccessStream>(aIID, aResult);
}

}  // namespace halvane::net
