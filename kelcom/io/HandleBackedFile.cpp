#include "kelcom/io/HandleBackedFile.h"

#include "kelcom/diagnostics/Logging.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"

namespace halvane {

namespace {

LazyLogModuleHandle sFDFileLog("FDFile");

HANDLE Duplicate(HANDLE aHandle) {
  HANDLE copy = nullptr;
  if (!aHandle || aHandle == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), aHandle, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

}  // namespace

BQ_IMPL_ISUPPORTS(HandleBackedFile, bqIFile)

RefPtr<HandleBackedFile> HandleBackedFile::Create(HANDLE aHandle, bqIFile* aFile) {
  HANDLE copy = Duplicate(aHandle);
  if (!copy || !aFile) {
    if (copy) {
      (void)CloseHandle(copy);  // never used
    }
    return nullptr;
  }
  return RefPtr<HandleBackedFile>(new HandleBackedFile(copy, aFile));
}

HandleBackedFile::~HandleBackedFile() {
  if (mHandle) {
    (void)CloseHandle(mHandle);  // the last user is gone
  }
}

bqresult HandleBackedFile::Clone(bqIFile** aResult) {
  RefPtr<bqIFile> fileClone;
  BQ_TRY(mFile->Clone(getter_AddRefs(fileClone)));
  RefPtr<HandleBackedFile> clone = Create(mHandle, fileClone);
  if (!clone) {
    return BQ_ERROR_FAILURE;
  }
  *aResult = RefPtr<bqIFile>(clone.get()).forget();
  return BQ_OK;
}

bqresult HandleBackedFile::OpenKerntimeFileDesc(int32_t aFlags, int32_t, KTFileDesc** aResult) {
  // The read-ahead and delete-on-close bits do not matter; only read-only opening is served.
  const uint32_t flags = uint32_t(aFlags) & 0x3FFFFFFFu;
  if (flags != 1) {
    HLV_LOG(sFDFileLog, LogLevel::Debug, "OpenKerntimeFileDesc flags error (%u)\n", flags);
    return BQ_ERROR_NOT_AVAILABLE;
  }
  if (!mHandle) {
    HLV_LOG(sFDFileLog, LogLevel::Debug, "OpenKerntimeFileDesc error: no file descriptor\n");
    return BQ_ERROR_NOT_AVAILABLE;
  }
  HANDLE copy = Duplicate(mHandle);
  KTFileDesc* fd = copy ? KT_ImportFile(copy) : nullptr;
  if (!fd) {
    if (copy) {
      (void)CloseHandle(copy);  // not adopted
    }
    HLV_LOG(sFDFileLog, LogLevel::Debug, "OpenKerntimeFileDesc Clone failure\n");
    return BQ_ERROR_NOT_AVAILABLE;
  }
  *aResult = fd;
  return BQ_OK;
}

bqresult HandleBackedFile::Append(const bqAString&) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::AppendNative(const bqACString&) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::Normalize() { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::Create(uint32_t, uint32_t, bool) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::GetLeafName(bqAString& aLeafName) {
  return mFile->GetLeafName(aLeafName);
}

bqresult HandleBackedFile::SetLeafName(const bqAString&) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::GetNativeLeafName(bqACString& aLeafName) {
  return mFile->GetNativeLeafName(aLeafName);
}

bqresult HandleBackedFile::SetNativeLeafName(const bqACString&) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::GetDisplayName(bqAString& aDisplayName) {
  return mFile->GetDisplayName(aDisplayName);
}

bqresult HandleBackedFile::GetHostPath(bqAString&) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::CopyTo(bqIFile*, const bqAString&) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::CopyToNative(bqIFile*, const bqACString&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult HandleBackedFile::CopyToFollowingLinks(bqIFile*, const bqAString&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult HandleBackedFile::CopyToFollowingLinksNative(bqIFile*, const bqACString&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult HandleBackedFile::MoveTo(bqIFile*, const bqAString&) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::MoveToNative(bqIFile*, const bqACString&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult HandleBackedFile::MoveToFollowingLinks(bqIFile*, const bqAString&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult HandleBackedFile::MoveToFollowingLinksNative(bqIFile*, const bqACString&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult HandleBackedFile::RenameTo(bqIFile*, const bqAString&) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::RenameToNative(bqIFile*, const bqACString&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult HandleBackedFile::Remove(bool, uint32_t*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::GetPermissions(uint32_t*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::SetPermissions(uint32_t) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::GetPermissionsOfLink(uint32_t*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::SetPermissionsOfLink(uint32_t) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::GetLastAccessedTime(int64_t*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::SetLastAccessedTime(int64_t) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::GetLastAccessedTimeOfLink(int64_t*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::SetLastAccessedTimeOfLink(int64_t) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::GetLastModifiedTime(int64_t*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::SetLastModifiedTime(int64_t) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::GetLastModifiedTimeOfLink(int64_t*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::SetLastModifiedTimeOfLink(int64_t) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::GetCreationTime(int64_t*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::GetCreationTimeOfLink(int64_t*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::GetFileSize(int64_t*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::SetFileSize(int64_t) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::GetFileSizeOfLink(int64_t*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::GetTarget(bqAString& aTarget) { return mFile->GetTarget(aTarget); }

bqresult HandleBackedFile::GetNativeTarget(bqACString& aTarget) {
  return mFile->GetNativeTarget(aTarget);
}

bqresult HandleBackedFile::GetPath(bqAString& aPath) { return mFile->GetPath(aPath); }

bqString HandleBackedFile::NativePath() { return mFile->NativePath(); }

bqresult HandleBackedFile::Exists(bool*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::IsWritable(bool*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::IsReadable(bool*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::IsExecutable(bool*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::IsHidden(bool*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::IsDirectory(bool*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::IsFile(bool*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::IsSymlink(bool*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::IsSpecial(bool*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::CreateUnique(uint32_t, uint32_t) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::Equals(bqIFile* aOther, bool* aResult) {
  return mFile->Equals(aOther, aResult);
}

bqresult HandleBackedFile::Contains(bqIFile* aOther, bool* aResult) {
  return mFile->Contains(aOther, aResult);
}

bqresult HandleBackedFile::GetParent(bqIFile** aParent) { return mFile->GetParent(aParent); }

bqresult HandleBackedFile::GetDirectoryEntries(bqIDirectoryEnumerator**) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult HandleBackedFile::InitWithPath(const bqAString&) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::InitWithNativePath(const bqACString&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult HandleBackedFile::InitWithFile(bqIFile*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::OpenStdioFile(const char*, FILE**) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::LoadLibrary(KTLibrary**) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::GetDiskSpaceAvailable(int64_t*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::GetDiskCapacity(int64_t*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::AppendRelativePath(const bqAString&) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::AppendRelativeNativePath(const bqACString&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult HandleBackedFile::GetPersistentDescriptor(bqACString& aDescriptor) {
  return mFile->GetPersistentDescriptor(aDescriptor);
}

bqresult HandleBackedFile::SetPersistentDescriptor(const bqACString&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult HandleBackedFile::Reveal() { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::Launch() { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult HandleBackedFile::GetRelativeDescriptor(bqIFile*, bqACString&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult HandleBackedFile::SetRelativeDescriptor(bqIFile*, const bqACString&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult HandleBackedFile::GetRelativePath(bqIFile*, bqACString&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult HandleBackedFile::SetRelativePath(bqIFile*, const bqACString&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

}  // namespace halvane
