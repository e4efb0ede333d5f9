// bqDirEntryEnumerator walks one directory with the find-file functions; bqLogicalDriveEnumerator
// yields the logical drives. Both are used on one thread (plain counts).
#include "kelcom/io/DirectoryEnumerators.h"

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqLocalFileWin.h"
#include "platform/win/kernel32.h"
#include "platform/win/kernel32_files.h"

namespace halvane::io {
namespace {

class bqDirEntryEnumerator final : public bqIDirectoryEnumerator {
  BQ_DECL_ISUPPORTS

 public:
  bqresult Init(bqIFile* aDirectory);

  bqresult HasMoreElements(bool* aResult) override;
  bqresult GetNext(bqISupports** aResult) override;
  bqresult GetNextFile(bqIFile** aResult) override;
  bqresult Close() override;

 private:
  struct FindState {
    HANDLE mHandle = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW mData;
    bool mFirstPending = false;
  };

  ~bqDirEntryEnumerator() {
    // Closing on the way out: nobody is left to hear of a failure.
    (void)Close();
    delete mFind;
  }
  // Ends the search; the converted FindClose failure, if any.
  bqresult EndSearch();

  FindState* mFind = nullptr;
  bqCOMPtr<bqIFile> mDirectory;
  bqCOMPtr<bqIFile> mLookahead;
};

BQ_IMPL_ISUPPORTS(bqDirEntryEnumerator, bqIDirectoryEnumerator, bqISimpleEnumerator)

bqresult bqDirEntryEnumerator::Init(bqIFile* aDirectory) {
  bqString path;
  // On failure the text stays empty, which the code below treats as unknown.
  (void)aDirectory->GetTarget(path);
  if (path.IsEmpty()) {
    // On failure the text stays empty, which the code below treats as unknown.
    (void)aDirectory->GetPath(path);
  }
  if (path.IsEmpty()) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqString pattern(path);
  const char16_t last = pattern.Last();
  pattern.AppendChars(last == u'/' || last == u'\\' ? u"*" : u"\\*");
  char16_t* chars = pattern.BeginWriting();
  for (uint32_t i = 0; i < pattern.Length(); ++i) {
    if (chars[i] == u'/') {
      chars[i] = u'\\';
    }
  }
  auto* find = new FindState();
  find->mHandle = FindFirstFileExW(pattern.get(), FindExInfoBasic, &find->mData,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find->mHandle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    delete find;
    return bqLocalFile::ConvertWinError(error);
  }
  find->mFirstPending = true;
  mFind = find;
  mDirectory = aDirectory;
  return BQ_OK;
}

bqresult bqDirEntryEnumerator::EndSearch() {
  if (!mFind) {
    return BQ_OK;
  }
  const BOOL closed = FindClose(mFind->mHandle);
  const DWORD error = closed ? 0 : GetLastError();
  delete mFind;
  mFind = nullptr;
  return closed ? BQ_OK : bqLocalFile::ConvertWinError(error);
}

bqresult bqDirEntryEnumerator::HasMoreElements(bool* aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (mLookahead) {
    *aResult = true;
    return BQ_OK;
  }
  if (!mFind) {
    *aResult = false;
    return BQ_OK;
  }
  while (true) {
    if (mFind->mFirstPending) {
      mFind->mFirstPending = false;
    } else if (!FindNextFileW(mFind->mHandle, &mFind->mData)) {
      const DWORD error = GetLastError();
      if (error != ERROR_NO_MORE_FILES) {
        return bqLocalFile::ConvertWinError(error);
      }
      const bqresult rv = EndSearch();
      if (BQ_FAILED(rv)) {
        return rv;
      }
      *aResult = false;
      return BQ_OK;
    }
    const std::u16string_view name(mFind->mData.cFileName);
    if (name == u"." || name == u"..") {
      continue;
    }
    bqCOMPtr<bqIFile> entry;
    bqresult rv = mDirectory->Clone(getter_AddRefs(entry));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    rv = entry->Append(bqString(name.data(), name.size()));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    mLookahead = entry;
    *aResult = true;
    return BQ_OK;
  }
}

bqresult bqDirEntryEnumerator::GetNext(bqISupports** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  bool more = false;
  bqresult rv = HasMoreElements(&more);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (!more) {
    return BQ_ERROR_FAILURE;
  }
  *aResult = mLookahead.forget();
  return BQ_OK;
}

bqresult bqDirEntryEnumerator::GetNextFile(bqIFile** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  bool more = false;
  bqresult rv = HasMoreElements(&more);
  if (BQ_SUCCEEDED(rv) && more) {
    *aResult = mLookahead.forget();
  }
  return rv;
}

bqresult bqDirEntryEnumerator::Close() {
  const bqresult rv = EndSearch();
  return BQ_FAILED(rv) ? BQ_ERROR_FAILURE : BQ_OK;
}

class bqLogicalDriveEnumerator final : public bqIDirectoryEnumerator {
  BQ_DECL_ISUPPORTS

 public:
  explicit bqLogicalDriveEnumerator(bool aUseDOSDevicePathSyntax)
      : mDevicePathSyntax(aUseDOSDevicePathSyntax) {}
  bqresult Init();

  bqresult HasMoreElements(bool* aResult) override;
  bqresult GetNext(bqISupports** aResult) override;
  bqresult GetNextFile(bqIFile** aResult) override;
  bqresult Close() override { return BQ_OK; }

 private:
  ~bqLogicalDriveEnumerator() = default;

  bqString mDriveStrings;
  uint32_t mCursor = 0;
  bool mDevicePathSyntax;
};

BQ_IMPL_ISUPPORTS(bqLogicalDriveEnumerator, bqIDirectoryEnumerator, bqISimpleEnumerator)

bqresult bqLogicalDriveEnumerator::Init() {
  const DWORD needed = GetLogicalDriveStringsW(0, nullptr);
  if (!mDriveStrings.SetLengthFallible(uint64_t(needed) + 1)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  char16_t* buffer = mDriveStrings.BeginWriting();
  for (uint32_t i = 0; i < mDriveStrings.Length(); ++i) {
    buffer[i] = 0;
  }
  if (GetLogicalDriveStringsW(needed, buffer) == 0) {
    return BQ_ERROR_FAILURE;
  }
  mCursor = 0;
  return BQ_OK;
}

bqresult bqLogicalDriveEnumerator::HasMoreElements(bool* aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = mCursor < mDriveStrings.Length() && mDriveStrings.Data()[mCursor] != 0;
  return BQ_OK;
}

bqresult bqLogicalDriveEnumerator::GetNext(bqISupports** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  bool more = false;
  // On failure more stays false, which ends the walk.
  (void)HasMoreElements(&more);
  if (!more) {
    return BQ_ERROR_FAILURE;
  }
  const char16_t* start = mDriveStrings.Data() + mCursor;
  uint32_t end = mCursor;
  while (end < mDriveStrings.Length() && mDriveStrings.Data()[end] != 0) {
    ++end;
  }
  const bqString drive(start, end - mCursor);
  mCursor = end + 1;
  bqIFile* file = nullptr;
  bqresult rv = CreateLocalFile(drive, mDevicePathSyntax, &file);
  *aResult = file;
  return rv;
}

bqresult bqLogicalDriveEnumerator::GetNextFile(bqIFile** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  bool more = false;
  // On failure more stays false, which ends the walk.
  (void)HasMoreElements(&more);
  if (!more) {
    return BQ_OK;
  }
  bqCOMPtr<bqISupports> next;
  bqresult rv = GetNext(getter_AddRefs(next));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return CallQueryInterface(next.get(), aResult);
}

}  // namespace

bqresult NewDirEntryEnumerator(bqIFile* aDirectory, bqIDirectoryEnumerator** aResult) {
  RefPtr<bqDirEntryEnumerator> enumerator = new bqDirEntryEnumerator();
  bqresult rv = enumerator->Init(aDirectory);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = enumerator.forget();
  return BQ_OK;
}

bqresult NewLogicalDriveEnumerator(bool aUseDOSDevicePathSyntax, bqIDirectoryEnumerator** aResult) {
  RefPtr<bqLogicalDriveEnumerator> enumerator =
      new bqLogicalDriveEnumerator(aUseDOSDevicePathSyntax);
  bqresult rv = enumerator->Init();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = enumerator.forget();
  return BQ_OK;
}

}  // namespace halvane::io
