// HandleBackedFile: a file this process may not open by path (a sandboxed child) but received
// as an already open handle. Name and path questions go to the wrapped file object; the file
// opens only by duplicating the handle, read-only; everything else answers
// BQ_ERROR_NOT_IMPLEMENTED. Shared between threads: nothing changes after creation.
#ifndef KELCOM_IO_HANDLEBACKEDFILE_H_
#define KELCOM_IO_HANDLEBACKEDFILE_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "platform/win/wintypes.h"

namespace halvane {

class HandleBackedFile final : public bqIFile {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  // Duplicates aHandle for itself; null when it cannot.
  static RefPtr<HandleBackedFile> Create(HANDLE aHandle, bqIFile* aFile);

  bqresult Append(const bqAString& aNode) override;
  bqresult AppendNative(const bqACString& aNode) override;
  bqresult Normalize() override;
  bqresult Create(uint32_t aType, uint32_t aPermissions, bool aSkipAncestors) override;
  bqresult GetLeafName(bqAString& aLeafName) override;
  bqresult SetLeafName(const bqAString& aLeafName) override;
  bqresult GetNativeLeafName(bqACString& aLeafName) override;
  bqresult SetNativeLeafName(const bqACString& aLeafName) override;
  bqresult GetDisplayName(bqAString& aDisplayName) override;
  bqresult GetHostPath(bqAString& aPath) override;
  bqresult CopyTo(bqIFile* aNewParent, const bqAString& aNewName) override;
  bqresult CopyToNative(bqIFile* aNewParent, const bqACString& aNewName) override;
  bqresult CopyToFollowingLinks(bqIFile* aNewParent, const bqAString& aNewName) override;
  bqresult CopyToFollowingLinksNative(bqIFile* aNewParent, const bqACString& aNewName) override;
  bqresult MoveTo(bqIFile* aNewParent, const bqAString& aNewName) override;
  bqresult MoveToNative(bqIFile* aNewParent, const bqACString& aNewName) override;
  bqresult MoveToFollowingLinks(bqIFile* aNewParent, const bqAString& aNewName) override;
  bqresult MoveToFollowingLinksNative(bqIFile* aNewParent, const bqACString& aNewName) override;
  bqresult RenameTo(bqIFile* aNewParent, const bqAString& aNewName) override;
  bqresult RenameToNative(bqIFile* aNewParent, const bqACString& aNewName) override;
  bqresult Remove(bool aRecursive, uint32_t* aRemoveCount = nullptr) override;
  bqresult GetPermissions(uint32_t* aPermissions) override;
  bqresult SetPermissions(uint32_t aPermissions) override;
  bqresult GetPermissionsOfLink(uint32_t* aPermissions) override;
  bqresult SetPermissionsOfLink(uint32_t aPermissions) override;
  bqresult GetLastAccessedTime(int64_t* aTime) override;
  bqresult SetLastAccessedTime(int64_t aTime) override;
  bqresult GetLastAccessedTimeOfLink(int64_t* aTime) override;
  bqresult SetLastAccessedTimeOfLink(int64_t aTime) override;
  bqresult GetLastModifiedTime(int64_t* aTime) override;
  bqresult SetLastModifiedTime(int64_t aTime) override;
  bqresult GetLastModifiedTimeOfLink(int64_t* aTime) override;
  bqresult SetLastModifiedTimeOfLink(int64_t aTime) override;
  bqresult GetCreationTime(int64_t* aTime) override;
  bqresult GetCreationTimeOfLink(int64_t* aTime) override;
  bqresult GetFileSize(int64_t* aSize) override;
  bqresult SetFileSize(int64_t aSize) override;
  bqresult GetFileSizeOfLink(int64_t* aSize) override;
  bqresult GetTarget(bqAString& aTarget) override;
  bqresult GetNativeTarget(bqACString& aTarget) override;
  bqresult GetPath(bqAString& aPath) override;
  bqString NativePath() override;
  bqresult Exists(bool* aResult) override;
  bqresult IsWritable(bool* aResult) override;
  bqresult IsReadable(bool* aResult) override;
  bqresult IsExecutable(bool* aResult) override;
  bqresult IsHidden(bool* aResult) override;
  bqresult IsDirectory(bool* aResult) override;
  bqresult IsFile(bool* aResult) override;
  bqresult IsSymlink(bool* aResult) override;
  bqresult IsSpecial(bool* aResult) override;
  bqresult CreateUnique(uint32_t aType, uint32_t aPermissions) override;
  bqresult Clone(bqIFile** aResult) override;
  bqresult Equals(bqIFile* aOther, bool* aResult) override;
  bqresult Contains(bqIFile* aOther, bool* aResult) override;
  bqresult GetParent(bqIFile** aParent) override;
  bqresult GetDirectoryEntries(bqIDirectoryEnumerator** aEntries) override;
  bqresult InitWithPath(const bqAString& aPath) override;
  bqresult InitWithNativePath(const bqACString& aPath) override;
  bqresult InitWithFile(bqIFile* aFile) override;
  bqresult OpenKerntimeFileDesc(int32_t aFlags, int32_t aMode, KTFileDesc** aResult) override;
  bqresult OpenStdioFile(const char* aMode, FILE** aResult) override;
  bqresult LoadLibrary(KTLibrary** aResult) override;
  bqresult GetDiskSpaceAvailable(int64_t* aBytes) override;
  bqresult GetDiskCapacity(int64_t* aBytes) override;
  bqresult AppendRelativePath(const bqAString& aRelativePath) override;
  bqresult AppendRelativeNativePath(const bqACString& aRelativePath) override;
  bqresult GetPersistentDescriptor(bqACString& aDescriptor) override;
  bqresult SetPersistentDescriptor(const bqACString& aDescriptor) override;
  bqresult Reveal() override;
  bqresult Launch() override;
  bqresult GetRelativeDescriptor(bqIFile* aFromFile, bqACString& aResult) override;
  bqresult SetRelativeDescriptor(bqIFile* aFromFile, const bqACString& aDescriptor) override;
  bqresult GetRelativePath(bqIFile* aFromFile, bqACString& aResult) override;
  bqresult SetRelativePath(bqIFile* aFromFile, const bqACString& aRelativePath) override;

 private:
  HandleBackedFile(HANDLE aHandle, bqIFile* aFile) : mFile(aFile), mHandle(aHandle) {}
  ~HandleBackedFile();

  RefPtr<bqIFile> mFile;
  HANDLE mHandle;  // owned
};

}  // namespace halvane

#endif  // KELCOM_IO_HANDLEBACKEDFILE_H_
