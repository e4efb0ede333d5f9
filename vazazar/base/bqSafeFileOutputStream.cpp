#include "vazazar/base/bqSafeFileOutputStream.h"

#include <string.h>

#include <algorithm>

#include "kelcom/io/bqLocalFileWin.h"
#include "kelcom/streams/bqIInputStream.h"
#include "platform/win/kernel32.h"
#include "platform/win/kernel32_files.h"

namespace {

bqresult LastWinError() { return bqLocalFile::ConvertWinError(GetLastError()); }

// Enough numbered names to step past leftovers of earlier runs without looping for ever.
constexpr uint32_t kMaxTempNameAttempts = 100;

}  // namespace

// ---- bqSafeFileOutputStream ------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqSafeFileOutputStream, bqIOutputStream, bqISafeOutputStream, bqISeekableStream,
                  bqITellableStream)

bqSafeFileOutputStream::~bqSafeFileOutputStream() { Discard(); }

bqresult bqSafeFileOutputStream::Init(bqIFile* aFile, int32_t, int32_t, int32_t) {
  if (!aFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (mHandle != INVALID_HANDLE_VALUE) {
    return BQ_ERROR_ALREADY_INITIALIZED;
  }
  bqresult rv = aFile->GetPath(mTargetPath);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  for (uint32_t attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
    mTempPath.AssignString(mTargetPath);
    if (attempt) {
      mTempPath.AppendChar(u'-');
      char digits[12];
      snprintf(digits, sizeof(digits), "%u", attempt);
      for (const char* c = digits; *c; ++c) {
        mTempPath.AppendChar(char16_t(*c));
      }
    }
    mTempPath.AppendChars(u".tmp");
    mHandle = CreateFileW(mTempPath.get(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mHandle != INVALID_HANDLE_VALUE) {
      return BQ_OK;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) {
      mTempPath.Truncate();
      return LastWinError();
    }
  }
  mTempPath.Truncate();
  return BQ_ERROR_FILE_ALREADY_EXISTS;
}

void bqSafeFileOutputStream::Discard() {
  if (mHandle != INVALID_HANDLE_VALUE) {
    // Closing a file that is thrown away: its data no longer matters.
    (void)CloseHandle(mHandle);
    mHandle = INVALID_HANDLE_VALUE;
  }
  if (!mTempPath.IsEmpty()) {
    // A leftover would only be skipped by the next writer's numbered name.
    (void)DeleteFileW(mTempPath.get());
    mTempPath.Truncate();
  }
}

bqresult bqSafeFileOutputStream::Close() {
  Discard();
  return BQ_OK;
}

bqresult bqSafeFileOutputStream::Flush() { return StreamStatus(); }

bqresult bqSafeFileOutputStream::StreamStatus() {
  return mHandle == INVALID_HANDLE_VALUE ? BQ_BASE_STREAM_CLOSED : BQ_OK;
}

bqresult bqSafeFileOutputStream::Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) {
  *aWritten = 0;
  if (mHandle == INVALID_HANDLE_VALUE) {
    return BQ_BASE_STREAM_CLOSED;
  }
  DWORD written = 0;
  if (!WriteFile(mHandle, aBuf, aCount, &written, nullptr) || written != aCount) {
    bqresult rv = written != aCount && GetLastError() == 0 ? BQ_ERROR_FILE_NO_DEVICE_SPACE
                                                           : LastWinError();
    if (BQ_SUCCEEDED(mWriteResult)) {
      mWriteResult = BQ_FAILED(rv) ? rv : BQ_ERROR_FAILURE;
    }
    *aWritten = written;
    return mWriteResult;
  }
  *aWritten = written;
  return BQ_OK;
}

bqresult bqSafeFileOutputStream::WriteFrom(bqIInputStream*, uint32_t, uint32_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqSafeFileOutputStream::WriteSegments(bqReadSegmentFun, void*, uint32_t, uint32_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqSafeFileOutputStream::IsNonBlocking(bool* aNonBlocking) {
  *aNonBlocking = false;
  return BQ_OK;
}

bqresult bqSafeFileOutputStream::Finish() {
  if (mHandle == INVALID_HANDLE_VALUE) {
    return BQ_BASE_STREAM_CLOSED;
  }
  bqresult rv = mWriteResult;
  if (BQ_SUCCEEDED(rv) && !FlushFileBuffers(mHandle)) {
    rv = LastWinError();
  }
  if (!CloseHandle(mHandle) && BQ_SUCCEEDED(rv)) {
    rv = LastWinError();
  }
  mHandle = INVALID_HANDLE_VALUE;
  if (BQ_SUCCEEDED(rv)) {
    // ReplaceFileW needs an existing target; the first save of a file moves into place.
    const DWORD attributes = GetFileAttributesW(mTargetPath.get());
    const BOOL replaced =
        attributes != INVALID_FILE_ATTRIBUTES
            ? ReplaceFileW(mTargetPath.get(), mTempPath.get(), nullptr, 0, nullptr, nullptr)
            : MoveFileExW(mTempPath.get(), mTargetPath.get(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (replaced) {
      mTempPath.Truncate();
      return BQ_OK;
    }
    rv = LastWinError();
  }
  Discard();
  return BQ_FAILED(rv) ? rv : BQ_ERROR_FAILURE;
}

bqresult bqSafeFileOutputStream::Seek(int32_t aWhence, int64_t aOffset) {
  if (mHandle == INVALID_HANDLE_VALUE) {
    return BQ_BASE_STREAM_CLOSED;
  }
  DWORD method;
  switch (aWhence) {
    case BQ_SEEK_SET:
      method = FILE_BEGIN;
      break;
    case BQ_SEEK_CUR:
      method = FILE_CURRENT;
      break;
    case BQ_SEEK_END:
      method = FILE_END;
      break;
    default:
      return BQ_ERROR_INVALID_ARG;
  }
  LARGE_INTEGER distance;
  distance.QuadPart = aOffset;
  return SetFilePointerEx(mHandle, distance, nullptr, method) ? BQ_OK : LastWinError();
}

bqresult bqSafeFileOutputStream::Tell(int64_t* aResult) {
  *aResult = 0;
  if (mHandle == INVALID_HANDLE_VALUE) {
    return BQ_BASE_STREAM_CLOSED;
  }
  LARGE_INTEGER zero, position;
  zero.QuadPart = 0;
  if (!SetFilePointerEx(mHandle, zero, &position, FILE_CURRENT)) {
    return LastWinError();
  }
  *aResult = position.QuadPart;
  return BQ_OK;
}

bqresult bqSafeFileOutputStream::SetEOF() {
  if (mHandle == INVALID_HANDLE_VALUE) {
    return BQ_BASE_STREAM_CLOSED;
  }
  return SetEndOfFile(mHandle) ? BQ_OK : LastWinError();
}

bqresult BQ_OpenSafeFileOutputStream(bqIOutputStream** aResult, bqIFile* aFile, int32_t aIOFlags,
                                     int32_t aPerm, int32_t aBehaviorFlags) {
  *aResult = nullptr;
  RefPtr<bqSafeFileOutputStream> stream = new bqSafeFileOutputStream();
  bqresult rv = stream->Init(aFile, aIOFlags, aPerm, aBehaviorFlags);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = static_cast<bqIOutputStream*>(stream.forget());
  return BQ_OK;
}

// ---- bqBufferedOutputStream ------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqBufferedOutputStream, bqIBufferedOutputStream, bqIOutputStream,
                  bqISafeOutputStream, bqISeekableStream, bqITellableStream)

bqBufferedOutputStream::~bqBufferedOutputStream() {
  if (mSink) {
    // A stream dropped without Close: what was buffered goes out as Close would send it.
    (void)Close();
  }
}

bqresult bqBufferedOutputStream::Init(bqIOutputStream* aStream, uint32_t aBufferSize) {
  if (!aStream || aBufferSize == 0) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (mSink) {
    return BQ_ERROR_ALREADY_INITIALIZED;
  }
  mSink = aStream;
  mBuffer.resize(aBufferSize);
  mFill = 0;
  return BQ_OK;
}

bqresult bqBufferedOutputStream::GetData(bqIOutputStream** aStream) {
  bqCOMPtr<bqIOutputStream> sink = mSink;
  *aStream = sink.forget();
  return BQ_OK;
}

bqresult bqBufferedOutputStream::FlushBuffer() {
  uint32_t offset = 0;
  while (offset < mFill) {
    uint32_t written = 0;
    bqresult rv = mSink->Write(mBuffer.data() + offset, mFill - offset, &written);
    if (BQ_FAILED(rv) || written == 0) {
      if (BQ_SUCCEEDED(mWriteResult)) {
        mWriteResult = BQ_FAILED(rv) ? rv : BQ_ERROR_FAILURE;
      }
      mFill = 0;
      return mWriteResult;
    }
    offset += written;
  }
  mFill = 0;
  return BQ_OK;
}

bqresult bqBufferedOutputStream::Close() {
  if (!mSink) {
    return BQ_OK;
  }
  bqresult rv = FlushBuffer();
  bqresult closed = mSink->Close();
  mSink = nullptr;
  return BQ_FAILED(rv) ? rv : closed;
}

bqresult bqBufferedOutputStream::Flush() {
  if (!mSink) {
    return BQ_BASE_STREAM_CLOSED;
  }
  bqresult rv = FlushBuffer();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return mSink->Flush();
}

bqresult bqBufferedOutputStream::StreamStatus() {
  return mSink ? mSink->StreamStatus() : BQ_BASE_STREAM_CLOSED;
}

bqresult bqBufferedOutputStream::Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) {
  *aWritten = 0;
  if (!mSink) {
    return BQ_BASE_STREAM_CLOSED;
  }
  while (*aWritten < aCount) {
    if (mFill == mBuffer.size()) {
      bqresult rv = FlushBuffer();
      if (BQ_FAILED(rv)) {
        return rv;
      }
    }
    const uint32_t room = uint32_t(mBuffer.size()) - mFill;
    const uint32_t chunk = std::min(room, aCount - *aWritten);
    memcpy(mBuffer.data() + mFill, aBuf + *aWritten, chunk);
    mFill += chunk;
    *aWritten += chunk;
  }
  return BQ_OK;
}

bqresult bqBufferedOutputStream::WriteFrom(bqIInputStream*, uint32_t, uint32_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqBufferedOutputStream::WriteSegments(bqReadSegmentFun, void*, uint32_t, uint32_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqBufferedOutputStream::IsNonBlocking(bool* aNonBlocking) {
  *aNonBlocking = false;
  return BQ_OK;
}

bqresult bqBufferedOutputStream::Finish() {
  if (!mSink) {
    return BQ_BASE_STREAM_CLOSED;
  }
  bqCOMPtr<bqISafeOutputStream> safe;
  if (BQ_FAILED(CallQueryInterface(mSink.get(), getter_AddRefs(safe))) || !safe) {
    return BQ_ERROR_NO_INTERFACE;
  }
  bqresult rv = FlushBuffer();
  bqCOMPtr<bqIOutputStream> sink = std::move(mSink);
  if (BQ_FAILED(rv)) {
    // The sink is thrown away: the target keeps its old contents.
    (void)sink->Close();
    return rv;
  }
  return safe->Finish();
}

bqresult bqBufferedOutputStream::SinkSeekable(bqISeekableStream** aResult) {
  *aResult = nullptr;
  if (!mSink) {
    return BQ_BASE_STREAM_CLOSED;
  }
  if (BQ_FAILED(CallQueryInterface(mSink.get(), aResult)) || !*aResult) {
    return BQ_ERROR_NO_INTERFACE;
  }
  return BQ_OK;
}

bqresult bqBufferedOutputStream::Seek(int32_t aWhence, int64_t aOffset) {
  bqCOMPtr<bqISeekableStream> seekable;
  BQ_TRY(SinkSeekable(getter_AddRefs(seekable)));
  BQ_TRY(FlushBuffer());
  return seekable->Seek(aWhence, aOffset);
}

bqresult bqBufferedOutputStream::Tell(int64_t* aResult) {
  *aResult = 0;
  bqCOMPtr<bqISeekableStream> seekable;
  BQ_TRY(SinkSeekable(getter_AddRefs(seekable)));
  int64_t position = 0;
  BQ_TRY(seekable->Tell(&position));
  *aResult = position + mFill;
  return BQ_OK;
}

bqresult bqBufferedOutputStream::SetEOF() {
  bqCOMPtr<bqISeekableStream> seekable;
  BQ_TRY(SinkSeekable(getter_AddRefs(seekable)));
  BQ_TRY(FlushBuffer());
  return seekable->SetEOF();
}

bqresult BQ_CreateBufferedOutputStream(bqIOutputStream** aResult, bqIOutputStream* aSink,
                                       uint32_t aBufferSize) {
  *aResult = nullptr;
  RefPtr<bqBufferedOutputStream> stream = new bqBufferedOutputStream();
  bqresult rv = stream->Init(aSink, aBufferSize);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = static_cast<bqIBufferedOutputStream*>(stream.forget());
  return BQ_OK;
}
