// bqLocalFile: the engine's local file on Windows. The object is a validated Windows path
// ("X:\...", "\\server\share\...", "\\?\X:\..." or the drive list "\\.") plus a stat cache that is
// refreshed when something marks it stale; it never holds the file open. One thread at a time.
#ifndef KELCOM_IO_BQLOCALFILEWIN_H_
#define KELCOM_IO_BQLOCALFILEWIN_H_

#include <stdint.h>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"

// Class ID of the local file component ("@halvane/file/local;1").
#define BQ_LOCAL_FILE_CID                                                          \
  {                                                                                \
    0x2e23e220, 0x60be, 0x11d3, { 0x8c, 0x4a, 0x00, 0x00, 0x64, 0x65, 0x73, 0x74 } \
  }

class bqLocalFile final : public bqILocalFileWin {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  bqLocalFile() = default;

  // Options of CopyOrMove.
  enum CopyOptions : uint32_t {
    FollowLinks = 0x1,
    MoveNotCopy = 0x2,
    NoAclReset = 0x4,
    RenameOnly = 0x8,
  };

  // What one stat of a path found.
  struct StatRecord {
    uint32_t type = 0;  // 1 regular file, 2 directory, 3 reparse point
    int64_t size = 0;
    int64_t creationTime = 0;  // microseconds since 1970
    int64_t accessTime = 0;
    int64_t modifyTime = 0;
  };

  // The component constructor behind "@halvane/file/local;1".
  static bqresult ComponentConstructor(const bqIID& aIID, void** aResult);

  static bqresult ConvertWinError(uint32_t aWinError);
  static bool IsNtfsMetaPath(const char16_t* aPath, uint32_t aLength);
  static bool IsReservedDeviceName(const bqAString& aLeafName);
  static bqresult StatPath(const bqAString& aPath, StatRecord& aStat);

  // bqIFile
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
  bqresult Remove(bool aRecursive, uint32_t* aRemoveCount) override;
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
  bqString NativePath() override { return mPath; }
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
  bqresult GetRelativePath(bqIFile* aFromFile, bqACString& aResult) override {
    return GetRelativeDescriptor(aFromFile, aResult);
  }
  bqresult SetRelativePath(bqIFile* aFromFile, const bqACString& aRelativePath) override {
    return SetRelativeDescriptor(aFromFile, aRelativePath);
  }

  // bqILocalFileWin
  bqresult InitWithCommandLine(const bqAString& aCommandLine) override;
  bqresult GetVersionInfoField(const char* aField, bqAString& aValue) override;
  bqresult GetShortFormPath(bqAString& aPath) override;
  bqresult GetReadOnly(bool* aReadOnly) override;
  bqresult SetReadOnly(bool aReadOnly) override;
  bqresult GetUseDOSDevicePathSyntax(bool* aUse) override;
  bqresult SetUseDOSDevicePathSyntax(bool aUse) override;
  bqresult OpenKerntimeFileDescDeletable(int32_t aFlags, int32_t aMode,
                                         KTFileDesc** aResult) override;
  bqresult GetRawAttributes(uint32_t* aAttributes) override;
  bqresult SetRawAttributes(uint32_t aBits, uint32_t aMask) override;

  // Internal operations shared by the local-file sources.
  bqresult ResolveAndStat();
  bqresult RefreshTargetPath();
  void MarkStale() {
    mStatStale = true;
    mTargetStale = true;
    mShortPath.Truncate();
  }
  bqresult AppendPathNode(const bqAString& aNode, bool aMultiple);
  bqresult CopyOrMove(bqIFile* aParent, const bqAString& aName, uint32_t aOptions);
  bqresult CopyOrMoveOneFile(bqIFile* aParent, const bqAString& aName, uint32_t aOptions);
  bqresult IsExecutableByExtension(bool aLaunchList, bool* aResult);
  bqresult SetModDate(int64_t aTime, bool aAccessTime);
  const bqString& WorkingPath() const { return mPath; }

 private:
  ~bqLocalFile() = default;

  bqresult OpenPathDescriptor(const bqAString& aPath, int32_t aFlags, int32_t aMode,
                              bool aShareDelete, KTFileDesc** aResult);
  bqresult CreateItself(uint32_t aType, uint32_t aPermissions);
  bqresult DirectoryTest(const bqString& aPath, bool* aIsDirectory);
  // The free bytes available to the caller, or the total bytes, of the volume holding the file.
  enum class DiskQuantity { Available, Capacity };
  bqresult GetDiskQuantity(DiskQuantity aQuantity, int64_t* aBytes);

  bool mStatStale = true;
  bool mTargetStale = true;
  bool mDevicePathSyntax = false;
  bqString mPath;
  bqString mTargetPath;
  bqString mShortPath;
  StatRecord mStat;
};

// A new local file that takes over the DOS-device syntax choice of its maker.
bqresult CreateLocalFile(const bqAString& aPath, bool aUseDOSDevicePathSyntax, bqIFile** aResult);
bqresult NewLocalFileFromRelative(bqIFile* aFromFile, const bqACString& aDescriptor,
                                  bqIFile** aResult);
bqresult NewLocalFileFromPersistent(const bqACString& aDescriptor, bqIFile** aResult);

namespace halvane::io {
// Rewrites aPath to the final path reached through junctions and symbolic links; false when it
// cannot be resolved.
bool ResolveJunctionPointsAndSymLinks(bqString& aPath);
}  // namespace halvane::io

#endif  // KELCOM_IO_BQLOCALFILEWIN_H_
