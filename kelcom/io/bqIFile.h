// bqIFile: a location in the file system, as a path with a little cached knowledge about what
// lies there (it never holds the file open). bqILocalFileWin adds what only Windows paths have;
// bqIDirectoryEnumerator lists a directory as bqIFile objects. bqLocalFile (bqLocalFileWin.h) is
// the one implementation.
//
//   bqCOMPtr<bqIFile> file;
//   bqresult rv = BQ_NewLocalFile(bqString(u"C:\\data\\a.txt"), getter_AddRefs(file));
#ifndef KELCOM_IO_BQIFILE_H_
#define KELCOM_IO_BQIFILE_H_

#include <stdint.h>
#include <stdio.h>

#include "kelcom/containers/bqArray.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

struct KTFileDesc;
struct KTLibrary;
class bqIDirectoryEnumerator;

class bqIFile : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2fa6884a, 0xae65, 0x412a, {0x9d, 0x4c, 0xce, 0x6e, 0x34, 0x54, 0x4b, 0xa1}})

  static constexpr uint32_t NORMAL_FILE_TYPE = 0;
  // Create refuses any type other than these two with BQ_ERROR_FILE_UNKNOWN_TYPE.
  static constexpr uint32_t DIRECTORY_TYPE = 1;
  // Flags of OpenKerntimeFileDesc besides the portable runtime's own open flags.
  static constexpr uint32_t OS_READAHEAD = 0x40000000u;
  // This is the top bit of 32, so code testing it against the signed aFlags casts the flags to
  // unsigned first.
  static constexpr uint32_t DELETE_ON_CLOSE = 0x80000000u;

  virtual bqresult Append(const bqAString& aNode) = 0;
  virtual bqresult AppendNative(const bqACString& aNode) = 0;
  virtual bqresult Normalize() = 0;
  // Missing parent directories are made as well unless aSkipAncestors is true. For a file,
  // aPermissions only decides the read-only attribute: without any write bit (0222) the file is
  // made read-only. For a directory it has no effect.
  virtual bqresult Create(uint32_t aType, uint32_t aPermissions, bool aSkipAncestors) = 0;
  virtual bqresult GetLeafName(bqAString& aLeafName) = 0;
  virtual bqresult SetLeafName(const bqAString& aLeafName) = 0;
  virtual bqresult GetNativeLeafName(bqACString& aLeafName) = 0;
  virtual bqresult SetNativeLeafName(const bqACString& aLeafName) = 0;
  virtual bqresult GetDisplayName(bqAString& aDisplayName) = 0;
  virtual bqresult GetHostPath(bqAString& aPath) = 0;
  // A null parent means this file's own directory; an empty name keeps the leaf name.
  virtual bqresult CopyTo(bqIFile* aNewParent, const bqAString& aNewName) = 0;
  // The Native forms take the name in the system code page; bqLocalFile converts it and calls the
  // UTF-16 form. An empty name stays empty and so keeps the leaf name.
  virtual bqresult CopyToNative(bqIFile* aNewParent, const bqACString& aNewName) = 0;
  virtual bqresult CopyToFollowingLinks(bqIFile* aNewParent, const bqAString& aNewName) = 0;
  virtual bqresult CopyToFollowingLinksNative(bqIFile* aNewParent, const bqACString& aNewName) = 0;
  // Between volumes this becomes a copy followed by deleting the source. On success the object
  // names the moved item, not the old place.
  virtual bqresult MoveTo(bqIFile* aNewParent, const bqAString& aNewName) = 0;
  virtual bqresult MoveToNative(bqIFile* aNewParent, const bqACString& aNewName) = 0;
  virtual bqresult MoveToFollowingLinks(bqIFile* aNewParent, const bqAString& aNewName) = 0;
  virtual bqresult MoveToFollowingLinksNative(bqIFile* aNewParent, const bqACString& aNewName) = 0;
  // Does not fall back to copying: a rename to another volume fails with
  // BQ_ERROR_FILE_ACCESS_DENIED. The object goes on naming the old path.
  virtual bqresult RenameTo(bqIFile* aNewParent, const bqAString& aNewName) = 0;
  virtual bqresult RenameToNative(bqIFile* aNewParent, const bqACString& aNewName) = 0;
  // aRemoveCount, when given, is incremented once per file and directory removed.
  virtual bqresult Remove(bool aRecursive, uint32_t* aRemoveCount = nullptr) = 0;
  virtual bqresult GetPermissions(uint32_t* aPermissions) = 0;
  virtual bqresult SetPermissions(uint32_t aPermissions) = 0;
  virtual bqresult GetPermissionsOfLink(uint32_t* aPermissions) = 0;
  virtual bqresult SetPermissionsOfLink(uint32_t aPermissions) = 0;
  // Times are milliseconds since 1970-01-01 UTC.
  virtual bqresult GetLastAccessedTime(int64_t* aTime) = 0;
  // For the time setters, zero stands for the current time.
  virtual bqresult SetLastAccessedTime(int64_t aTime) = 0;
  virtual bqresult GetLastAccessedTimeOfLink(int64_t* aTime) = 0;
  virtual bqresult SetLastAccessedTimeOfLink(int64_t aTime) = 0;
  virtual bqresult GetLastModifiedTime(int64_t* aTime) = 0;
  virtual bqresult SetLastModifiedTime(int64_t aTime) = 0;
  virtual bqresult GetLastModifiedTimeOfLink(int64_t* aTime) = 0;
  virtual bqresult SetLastModifiedTimeOfLink(int64_t aTime) = 0;
  virtual bqresult GetCreationTime(int64_t* aTime) = 0;
  virtual bqresult GetCreationTimeOfLink(int64_t* aTime) = 0;
  virtual bqresult GetFileSize(int64_t* aSize) = 0;
  virtual bqresult SetFileSize(int64_t aSize) = 0;
  // Stats the path itself afresh, while GetFileSize answers from the cached stat of the resolved
  // file.
  virtual bqresult GetFileSizeOfLink(int64_t* aSize) = 0;
  virtual bqresult GetTarget(bqAString& aTarget) = 0;
  virtual bqresult GetNativeTarget(bqACString& aTarget) = 0;
  virtual bqresult GetPath(bqAString& aPath) = 0;
  // The working path by value, for code that holds the object directly.
  virtual bqString NativePath() = 0;
  // Drops the cached stat first, so the answer is current. A locked file counts as existing, and a
  // missing one gives false with a success code.
  virtual bqresult Exists(bool* aResult) = 0;
  // A directory counts as writable even with its read-only attribute set. A file is tried by
  // opening it for writing, and one locked by somebody else counts as writable.
  virtual bqresult IsWritable(bool* aResult) = 0;
  virtual bqresult IsReadable(bool* aResult) = 0;
  // Judged by the file name extension, not by content or access rights; a directory gives false.
  virtual bqresult IsExecutable(bool* aResult) = 0;
  virtual bqresult IsHidden(bool* aResult) = 0;
  virtual bqresult IsDirectory(bool* aResult) = 0;
  virtual bqresult IsFile(bool* aResult) = 0;
  virtual bqresult IsSymlink(bool* aResult) = 0;
  virtual bqresult IsSpecial(bool* aResult) = 0;
  // Tries the current name, then "-1" to "-9999" before the extension. The object's leaf name
  // changes to the name tried last, so read it back afterwards.
  virtual bqresult CreateUnique(uint32_t aType, uint32_t aPermissions) = 0;
  virtual bqresult Clone(bqIFile** aResult) = 0;
  virtual bqresult Equals(bqIFile* aOther, bool* aResult) = 0;
  virtual bqresult Contains(bqIFile* aOther, bool* aResult) = 0;
  // Success can come with a null parent, so callers test the pointer as well as the result.
  virtual bqresult GetParent(bqIFile** aParent) = 0;
  virtual bqresult GetDirectoryEntries(bqIDirectoryEnumerator** aEntries) = 0;
  virtual bqresult InitWithPath(const bqAString& aPath) = 0;
  virtual bqresult InitWithNativePath(const bqACString& aPath) = 0;
  virtual bqresult InitWithFile(bqIFile* aFile) = 0;
  // Opens the file without sharing deletion, so others cannot delete or rename it while the
  // descriptor is open; the Deletable form of bqILocalFileWin permits that.
  virtual bqresult OpenKerntimeFileDesc(int32_t aFlags, int32_t aMode, KTFileDesc** aResult) = 0;
  virtual bqresult OpenStdioFile(const char* aMode, FILE** aResult) = 0;
  virtual bqresult LoadLibrary(KTLibrary** aResult) = 0;
  // For a regular file the question goes to its directory.
  virtual bqresult GetDiskSpaceAvailable(int64_t* aBytes) = 0;
  virtual bqresult GetDiskCapacity(int64_t* aBytes) = 0;
  virtual bqresult AppendRelativePath(const bqAString& aRelativePath) = 0;
  virtual bqresult AppendRelativeNativePath(const bqACString& aRelativePath) = 0;
  virtual bqresult GetPersistentDescriptor(bqACString& aDescriptor) = 0;
  virtual bqresult SetPersistentDescriptor(const bqACString& aDescriptor) = 0;
  virtual bqresult Reveal() = 0;
  virtual bqresult Launch() = 0;
  virtual bqresult GetRelativeDescriptor(bqIFile* aFromFile, bqACString& aResult) = 0;
  virtual bqresult SetRelativeDescriptor(bqIFile* aFromFile, const bqACString& aDescriptor) = 0;
  virtual bqresult GetRelativePath(bqIFile* aFromFile, bqACString& aResult) = 0;
  virtual bqresult SetRelativePath(bqIFile* aFromFile, const bqACString& aRelativePath) = 0;
};

class bqILocalFileWin : public bqIFile {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xe7a3a954, 0x384b, 0x4aeb, {0xa5, 0xf7, 0x55, 0x62, 0x6b, 0x0d, 0xe9, 0xbe}})

  virtual bqresult InitWithCommandLine(const bqAString& aCommandLine) = 0;
  virtual bqresult GetVersionInfoField(const char* aField, bqAString& aValue) = 0;
  virtual bqresult GetShortFormPath(bqAString& aPath) = 0;
  virtual bqresult GetReadOnly(bool* aReadOnly) = 0;
  virtual bqresult SetReadOnly(bool aReadOnly) = 0;
  virtual bqresult GetUseDOSDevicePathSyntax(bool* aUse) = 0;
  virtual bqresult SetUseDOSDevicePathSyntax(bool aUse) = 0;
  virtual bqresult OpenKerntimeFileDescDeletable(int32_t aFlags, int32_t aMode,
                                                 KTFileDesc** aResult) = 0;
  virtual bqresult GetRawAttributes(uint32_t* aAttributes) = 0;
  // The result is aBits | (old & ~aMask): old 0x21 with aMask 0x01 and aBits 0 becomes 0x20. Bits
  // in aBits are set even when aMask lacks them.
  virtual bqresult SetRawAttributes(uint32_t aBits, uint32_t aMask) = 0;
};

class bqIDirectoryEnumerator : public bqISimpleEnumerator {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x31f7f4ae, 0x6916, 0x4f2d, {0xa8, 0x1e, 0x92, 0x6a, 0x4e, 0x30, 0x22, 0xee}})
  // The next entry, or null (and success) at the end.
  virtual bqresult GetNextFile(bqIFile** aResult) = 0;
  virtual bqresult Close() = 0;
};

#define BQ_LOCAL_FILE_CONTRACTID "@halvane/file/local;1"

// A local file for a Windows path; an empty path gives an uninitialised file.
bqresult BQ_NewLocalFile(const bqAString& aPath, bqIFile** aResult);
bqresult BQ_NewLocalFileFromUTF8(const bqACString& aPath, bqIFile** aResult);
bqresult BQ_NewLocalFileFromNative(const bqACString& aPath, bqIFile** aResult);

#endif  // KELCOM_IO_BQIFILE_H_
