// The local file object: creation, path validation and building, normalisation, comparison,
// stat and reparse-point resolution, descriptors and the Windows error mapping.
#include "kelcom/io/bqLocalFileWin.h"

#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/io/FilePathPolicy.h"
#include "kelcom/io/LocalFileUtils.h"
#include "kelcom/io/NativeCodePage.h"
#include "platform/hlvglue/PrintfTarget.h"
#include "platform/win/kernel32.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/shell32.h"
#include "platform/win/ucrt.h"

using halvane::io::detail::AsciiLower;
using halvane::io::detail::EqualsIgnoringAsciiCase;
using halvane::io::detail::HasDevicePrefix;
using halvane::io::detail::kDevicePrefix;
using halvane::io::detail::View;

BQ_IMPL_ISUPPORTS(bqLocalFile, bqILocalFileWin, bqIFile)

namespace {

const WCHAR* W(const bqString& aStr) { return aStr.get(); }

// Plain ASCII ranges, so an accented letter never passes as a drive letter, whatever the locale.
bool IsAsciiLetter(char16_t aChar) {
  return (aChar >= u'A' && aChar <= u'Z') || (aChar >= u'a' && aChar <= u'z');
}

// FILETIME ticks since 1601 to microseconds since 1970, truncating toward zero.
int64_t FiletimeToMicroseconds(const FILETIME& aTime) {
  // The two 32-bit halves are joined as unsigned before the cast, so the shift cannot touch a sign
  // bit. A tick is 100 ns, hence the division by 10: 15 ticks past the start of 1970 give 1, and
  // 15 ticks before it give -1.
  const int64_t ticks =
      static_cast<int64_t>((uint64_t(aTime.dwHighDateTime) << 32) | aTime.dwLowDateTime);
  return (ticks - 116444736000000000LL) / 10;
}

// The length test must come first: a text shorter than the prefix can't match, and the substr
// would otherwise yield fewer characters than the prefix has.
bool StartsWithIgnoringCase(std::u16string_view aText, std::u16string_view aPrefix) {
  return aText.size() >= aPrefix.size() &&
         EqualsIgnoringAsciiCase(aText.substr(0, aPrefix.size()), aPrefix);
}

}  // namespace

// ---- Creation ----------------------------------------------------------------------------------

bqresult bqLocalFile::ComponentConstructor(const bqIID& aIID, void** aResult) {
  // QueryInterface hands the caller a reference of its own, so the local RefPtr can let go on
  // return. If the interface is not supported, that release is what frees the new object.
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqLocalFile> file = new bqLocalFile();
  return file->QueryInterface(aIID, aResult);
}

// An empty path is accepted and gives an object with no path yet, to be initialised later. When
// InitWithPath refuses the path, its error is returned and *aResult is left unwritten, so callers
// must test the result before they read the pointer.
bqresult CreateLocalFile(const bqAString& aPath, bool aUseDOSDevicePathSyntax, bqIFile** aResult) {
  // The syntax flag has to be set before InitWithPath, which reads it to decide whether to put the
  // device prefix in front of the path.
  RefPtr<bqLocalFile> file = new bqLocalFile();
  // A setter of a flag cannot fail.
  (void)file->SetUseDOSDevicePathSyntax(aUseDOSDevicePathSyntax);
  if (!aPath.IsEmpty()) {
    bqresult rv = file->InitWithPath(aPath);
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  *aResult = file.forget();
  return BQ_OK;
}

bqresult BQ_NewLocalFile(const bqAString& aPath, bqIFile** aResult) {
  return CreateLocalFile(aPath, false, aResult);
}

bqresult BQ_NewLocalFileFromUTF8(const bqACString& aPath, bqIFile** aResult) {
  bqString wide;
  halvane::io::detail::Utf8ToUtf16(aPath, wide);
  return BQ_NewLocalFile(wide, aResult);
}

bqresult BQ_NewLocalFileFromNative(const bqACString& aPath, bqIFile** aResult) {
  bqString wide;
  bqresult rv = ConvertNativeCodePageToWide(aPath, wide);
  if (BQ_FAILED(rv)) {
    *aResult = nullptr;
    return rv;
  }
  return BQ_NewLocalFile(wide, aResult);
}

// The new file is built from aFromFile plus a descriptor of the kind GetRelativeDescriptor writes.
// *aResult is written on success only.
bqresult NewLocalFileFromRelative(bqIFile* aFromFile, const bqACString& aDescriptor,
                                  bqIFile** aResult) {
  RefPtr<bqLocalFile> file = new bqLocalFile();
  bqresult rv = file->SetRelativeDescriptor(aFromFile, aDescriptor);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = file.forget();
  return BQ_OK;
}

bqresult NewLocalFileFromPersistent(const bqACString& aDescriptor, bqIFile** aResult) {
  RefPtr<bqLocalFile> file = new bqLocalFile();
  bqresult rv = file->SetPersistentDescriptor(aDescriptor);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = file.forget();
  return BQ_OK;
}

// Only the path and the syntax flag carry over. Stat data, target and short path are not copied,
// so the clone works them out for itself when asked. The path is assigned directly, without the
// checks of InitWithPath, because it has already been accepted here.
bqresult bqLocalFile::Clone(bqIFile** aResult) {
  RefPtr<bqLocalFile> file = new bqLocalFile();
  file->mPath = mPath;
  file->mDevicePathSyntax = mDevicePathSyntax;
  *aResult = file.forget();
  return BQ_OK;
}

// ---- Error mapping -----------------------------------------------------------------------------

bqresult bqLocalFile::ConvertWinError(uint32_t aWinError) {
  switch (aWinError) {
    case 0:
      return BQ_OK;
    case 1:
    case 55:
    case 483:
    case 1117:
    case 1167:
      return BQ_ERROR_FILE_DEVICE_FAILURE;
    case 2:
    case 3:
    case 15:
      return BQ_ERROR_FILE_NOT_FOUND;
    case 5:
    case 17:
    case 82:
    case 1296:
      return BQ_ERROR_FILE_ACCESS_DENIED;
    case 6:
    case 7:
    case 9:
      return BQ_ERROR_FILE_INVALID_HANDLE;
    case 8:
    case 1450:
      return BQ_ERROR_OUT_OF_MEMORY;
    case 16:
    case 145:
      return BQ_ERROR_FILE_DIR_NOT_EMPTY;
    case 19:
      return BQ_ERROR_FILE_READ_ONLY;
    case 21:
      return BQ_ERROR_FILE_DEVICE_TEMPORARY_FAILURE;
    case 32:
    case 33:
      return BQ_ERROR_FILE_IS_LOCKED;
    case 39:
    case 112:
      return BQ_ERROR_FILE_NO_DEVICE_SPACE;
    case 80:
    case 183:
      return BQ_ERROR_FILE_ALREADY_EXISTS;
    case 123:
      return BQ_ERROR_FILE_INVALID_PATH;
    case 206:
      return BQ_ERROR_FILE_NAME_TOO_LONG;
    case 267:
      return BQ_ERROR_FILE_NOT_DIRECTORY;
    case 1392:
    case 1393:
      return BQ_ERROR_FILE_FS_CORRUPTED;
    default:
      printf_stderr("ConvertWinError received an unrecognized WinError: 0x%x\n", aWinError);
      // An unlisted code is still a distinct failure: its low 16 bits are kept under a fixed upper
      // half. Code 1234 (0x4D2) becomes 0x807104D2. Higher bits of the code are dropped.
      return bqresult(0x80710000u | (aWinError & 0xFFFFu));
  }
}

// ---- Path checks -------------------------------------------------------------------------------

bool bqLocalFile::IsNtfsMetaPath(const char16_t* aPath, uint32_t aLength) {
  const std::u16string_view path(aPath, aLength);
  if (path.find(u'$') == std::u16string_view::npos) {
    return false;
  }
  // A ':' followed at once by '$' is the form of an NTFS stream type, as in 'file.txt::$DATA', and
  // is refused wherever it stands in the path.
  if (path.find(u":$") != std::u16string_view::npos) {
    return true;
  }
  constexpr DWORD kBufferLength = 260;
  std::u16string input(path);
  WCHAR buffer[kBufferLength];
  // The full form is examined, not the text as given, so that dots and relative parts are worked
  // out first: 'C:\dir\..\$MFT' is looked at as 'C:\$MFT'. When the buffer is too small the call
  // returns the size it needs, not a length, which is why the result is compared with the buffer
  // size.
  const DWORD got = GetFullPathNameW(input.c_str(), kBufferLength - 1, buffer, nullptr);
  if (got == 0 || got >= kBufferLength) {
    return false;
  }
  const std::u16string_view full(buffer, got);
  static const char16_t* const kNames[] = {u"$MFT",     u"$MFTMirr", u"$LogFile", u"$Volume",
                                           u"$AttrDef", u"$Bitmap",  u"$Boot",    u"$BadClus",
                                           u"$Secure",  u"$UpCase",  u"$Extend"};
  for (size_t dollar = full.find(u'$'); dollar != std::u16string_view::npos;
       dollar = full.find(u'$', dollar + 1)) {
    // Only a '$' that begins a component counts. In '\\server\C$\$MFT' the '$' after 'C' is passed
    // over and the search goes on to the one that starts '$MFT'.
    if (dollar > 0 && full[dollar - 1] != u'\\') {
      continue;
    }
    bool counted = false;
    for (const char16_t* name : kNames) {
      const std::u16string_view candidate(name);
      if (!StartsWithIgnoringCase(full.substr(dollar), candidate)) {
        continue;
      }
      // The name must end here, at the end of the path, a backslash or a stream colon. '$MFTMirr'
      // thus does not match the entry '$MFT', since an 'M' follows, but goes on to match its own
      // entry.
      const size_t after = dollar + candidate.size();
      if (after == full.size() || full[after] == u'\\' || full[after] == u':') {
        counted = true;
        break;
      }
    }
    if (!counted) {
      continue;
    }
    // The prefix before the '$' ends in a backslash (or is empty).
    const std::u16string_view prefix = full.substr(0, dollar);
    // Directly below a drive root, as in 'C:\$MFT', the prefix is 'C:\' and ends in ':\'.
    if (prefix.size() >= 2 && prefix.substr(prefix.size() - 2) == u":\\") {
      return true;
    }
    if (prefix.size() < 2) {
      return false;
    }
    // Finds the component just before the name. The search starts at size - 2 to step over the
    // backslash that ends the prefix; for '\\server\C$\' it yields 'C$'.
    const size_t previous = prefix.rfind(u'\\', prefix.size() - 2);
    if (previous == std::u16string_view::npos) {
      return false;
    }
    const std::u16string_view component =
        prefix.substr(previous + 1, prefix.size() - 1 - (previous + 1));
    if (component.empty()) {
      return false;
    }
    // Two other spellings of a volume root remain: an administrative share such as 'C$', and a
    // volume name of the form 'Volume{...}'. Any other parent means the name lies in a normal
    // directory.
    if (component.size() == 2 && IsAsciiLetter(component[0]) && component[1] == u'$') {
      return true;
    }
    return component.starts_with(u"Volume{") && component.ends_with(u"}");
  }
  return false;
}

bool bqLocalFile::IsReservedDeviceName(const bqAString& aLeafName) {
  static const char16_t* const kNames[] = {u"COM1", u"COM2", u"COM3", u"COM4", u"COM5",  u"COM6",
                                           u"COM7", u"COM8", u"COM9", u"LPT1", u"LPT2",  u"LPT3",
                                           u"LPT4", u"LPT5", u"LPT6", u"LPT7", u"LPT8",  u"LPT9",
                                           u"CON",  u"PRN",  u"AUX",  u"NUL",  u"CLOCK$"};
  const std::u16string_view leaf = View(aLeafName);
  for (const char16_t* name : kNames) {
    const std::u16string_view candidate(name);
    if (!StartsWithIgnoringCase(leaf, candidate)) {
      continue;
    }
    // A device name stays reserved with an extension: 'NUL' and 'nul.txt' give true, 'NULL' and
    // 'COM10' give false. The index is in range because the leaf begins with the candidate and is
    // not of equal length.
    if (leaf.size() == candidate.size() || leaf[candidate.size()] == u'.') {
      return true;
    }
  }
  return false;
}

// ---- Stat and resolution -----------------------------------------------------------------------

bqresult bqLocalFile::StatPath(const bqAString& aPath, StatRecord& aStat) {
  if (aPath.IsEmpty()) {
    return BQ_ERROR_INVALID_ARG;
  }
  const std::u16string_view path = View(aPath);
  // With a device prefix the search begins after its four characters, so a '?' inside the prefix
  // is not taken for a wildcard.
  const size_t start = HasDevicePrefix(path) ? 4 : 0;
  if (path.find_first_of(u"?*", start) != std::u16string_view::npos) {
    return BQ_ERROR_INVALID_ARG;
  }
  const bqString terminated(aPath);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(W(terminated), GetFileExInfoStandard, &data)) {
    return ConvertWinError(GetLastError());
  }
  // The reparse test must come before the directory test, because a junction carries both
  // attributes. The types are 3 for a reparse point, 2 for a directory and 1 for anything else;
  // ResolveAndStat relies on the 3.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    aStat.type = 3;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    aStat.type = 2;
  } else {
    aStat.type = 1;
  }
  aStat.size = static_cast<int64_t>((uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  aStat.modifyTime = FiletimeToMicroseconds(data.ftLastWriteTime);
  aStat.accessTime = FiletimeToMicroseconds(data.ftLastAccessTime);
  // A creation time of zero means that the file system has none. Converted as it is, it would give
  // a date in 1601, so the modification time stands in for it.
  const bool noCreation =
      data.ftCreationTime.dwHighDateTime == 0 && data.ftCreationTime.dwLowDateTime == 0;
  aStat.creationTime = noCreation ? aStat.modifyTime : FiletimeToMicroseconds(data.ftCreationTime);
  return BQ_OK;
}

// Replaces aPath with the final path behind its links by opening it and asking the system for the
// name of the handle. On failure aPath is left as it was.
bool halvane::io::ResolveJunctionPointsAndSymLinks(bqString& aPath) {
  // Zero access is enough to ask for the name and works where read access would be denied.
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory at all. FILE_FLAG_OPEN_REPARSE_POINT
  // is left out on purpose: with it, the handle would be of the link and not of its target.
  HANDLE handle =
      CreateFileW(aPath.get(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  WCHAR buffer[MAX_PATH + 8];
  const DWORD length = GetFinalPathNameByHandleW(handle, buffer, MAX_PATH + 8, 0);
  CloseHandle(handle);
  // On success the length excludes the terminator; if the buffer is too small, it is the size
  // required. A value of MAX_PATH + 8 or more therefore means that the buffer holds no usable
  // path.
  if (length == 0 || length >= MAX_PATH + 8) {
    return false;
  }
  std::u16string_view final(buffer, length);
  // The system answers with the '\\?\' form. The prefix is removed only from drive paths, where
  // index 5 is the colon, as in '\\?\C:\x'. In '\\?\UNC\server\share' index 5 is 'N', and cutting
  // four characters there would leave no valid path.
  if (HasDevicePrefix(final) && final.size() > 6 && final[5] == u':') {
    final.remove_prefix(4);
  }
  aPath.AssignChars(final.data(), final.size());
  return true;
}

// Fills mStat and mTargetPath, following a link if the path is one. While mStatStale is false the
// cached values stand and the disk is not touched. The flag is cleared only on full success, so
// after a failure the next call tries again.
bqresult bqLocalFile::ResolveAndStat() {
  if (!mStatStale) {
    return BQ_OK;
  }
  if (mPath.IsEmpty()) {
    return BQ_ERROR_FILE_INVALID_PATH;
  }
  mTargetPath = mPath;
  bqString statPath(mPath);
  // 'C:' alone means the current directory of that drive to Windows, and InitWithPath stores a
  // root without its backslash. The backslash is put back for the query only; mPath keeps the
  // short form.
  if (mPath.Length() == 2 && mPath.Data()[1] == u':') {
    statPath.AppendChar(u'\\');
  }
  bqresult rv = StatPath(statPath, mStat);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (mStat.type != 3) {
    mStatStale = false;
    mTargetStale = false;
    return BQ_OK;
  }
  bqString resolved(mPath);
  if (!halvane::io::ResolveJunctionPointsAndSymLinks(resolved)) {
    mTargetPath = mPath;
    return BQ_ERROR_FAILURE;
  }
  mTargetPath = resolved;
  mTargetStale = false;
  // The second stat overwrites the first, so for a link mStat describes the target, while mPath
  // still names the link.
  rv = StatPath(mTargetPath, mStat);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  mStatStale = false;
  return BQ_OK;
}

// Takes the path itself as the target, without looking for links. It clears mTargetStale but
// leaves mStatStale alone, so a later ResolveAndStat still does its work and can replace the
// target with the resolved one.
bqresult bqLocalFile::RefreshTargetPath() {
  if (!mTargetStale) {
    return BQ_OK;
  }
  if (mPath.IsEmpty()) {
    return BQ_ERROR_FILE_INVALID_PATH;
  }
  mTargetPath = mPath;
  mTargetStale = false;
  return BQ_OK;
}

// ---- Initialisation and building ---------------------------------------------------------------

bqresult bqLocalFile::InitWithPath(const bqAString& aPath) {
  MarkStale();
  if (aPath.IsEmpty()) {
    return BQ_ERROR_FAILURE;
  }
  const std::u16string_view path = View(aPath);
  if (path.find(u'/') != std::u16string_view::npos) {
    return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  }
  if (halvane::FilePathPolicy::IsBlockedUncPath(aPath)) {
    return BQ_ERROR_FILE_ACCESS_DENIED;
  }
  if (path.size() >= 2 && path[1] == u':') {
    if (!IsAsciiLetter(path[0])) {
      return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
    }
  } else if (!(path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\')) {
    return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  }
  // Checked on the given text, before the trailing backslash is cut and the prefix added.
  if (IsNtfsMetaPath(aPath.Data(), aPath.Length())) {
    return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  }
  mPath = aPath;
  // A trailing backslash goes, except from a bare double backslash: what is left would be a
  // single backslash, which the checks above refuse.
  if (mPath.Last() == u'\\' && mPath.Length() > 2) {
    mPath.Truncate(mPath.Length() - 1);
  }
  // The check is of the path as given: a drive root 'C:\' has lost its backslash above.
  if (mDevicePathSyntax && halvane::FilePathPolicy::HasDrivePrefix(aPath)) {
    mPath.InsertChars(kDevicePrefix, 0, 4);
  }
  return BQ_OK;
}

bqresult bqLocalFile::InitWithNativePath(const bqACString& aPath) {
  bqString wide;
  bqresult rv = ConvertNativeCodePageToWide(aPath, wide);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return InitWithPath(wide);
}

// Takes over the text of the other file's path and passes it through all the checks of
// InitWithPath. The syntax flag is not taken over; this object's own flag decides on the prefix.
bqresult bqLocalFile::InitWithFile(bqIFile* aFile) {
  if (!aFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqString path;
  // On failure the text stays empty, which the code below treats as unknown.
  (void)aFile->GetPath(path);
  if (path.IsEmpty()) {
    return BQ_ERROR_INVALID_ARG;
  }
  return InitWithPath(path);
}

// Shared by Append, which allows one name, and AppendRelativePath, which allows several joined by
// backslashes. In both, a leading backslash, any forward slash and a '..' component are refused,
// so the result can't climb out of the current path. An empty node succeeds and changes nothing.
bqresult bqLocalFile::AppendPathNode(const bqAString& aNode, bool aMultiple) {
  if (aNode.IsEmpty()) {
    return BQ_OK;
  }
  const std::u16string_view node = View(aNode);
  if (node[0] == u'\\' || node.find(u'/') != std::u16string_view::npos || node == u"..") {
    return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  }
  if (aMultiple) {
    for (size_t at = node.find(u"\\.."); at != std::u16string_view::npos;
         at = node.find(u"\\..", at + 1)) {
      // Only a whole '..' component is refused. In 'a\..\b' a backslash follows the dots and the
      // node is rejected; in 'a\..b' a 'b' follows, so it is an ordinary name. A '..' at the very
      // start has no backslash before it and needs the separate test below.
      const size_t after = at + 3;
      if (after == node.size() || node[after] == u'\\') {
        return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
      }
    }
    if (node.starts_with(u"..\\")) {
      return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
    }
  } else if (node.find(u'\\') != std::u16string_view::npos) {
    return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  }
  MarkStale();
  const uint32_t oldLength = mPath.Length();
  mPath.AppendChar(u'\\');
  mPath.AppendString(aNode);
  // This test needs the joined path, since a metadata name matters only right below a volume root:
  // '$MFT' is refused on 'C:' but not on 'C:\dir'. On refusal the path is cut back to its old
  // length.
  if (IsNtfsMetaPath(mPath.Data(), mPath.Length())) {
    mPath.Truncate(oldLength);
    return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  }
  return BQ_OK;
}

bqresult bqLocalFile::Append(const bqAString& aNode) { return AppendPathNode(aNode, false); }

bqresult bqLocalFile::AppendNative(const bqACString& aNode) {
  bqString wide;
  bqresult rv = ConvertNativeCodePageToWide(aNode, wide);
  return BQ_FAILED(rv) ? rv : Append(wide);
}

bqresult bqLocalFile::AppendRelativePath(const bqAString& aRelativePath) {
  return AppendPathNode(aRelativePath, true);
}

bqresult bqLocalFile::AppendRelativeNativePath(const bqACString& aRelativePath) {
  bqString wide;
  bqresult rv = ConvertNativeCodePageToWide(aRelativePath, wide);
  return BQ_FAILED(rv) ? rv : AppendRelativePath(wide);
}

// Works out '.', '..' and repeated backslashes in the text, without asking whether the path
// exists. 'C:\a\.\b\..\c' becomes 'C:\a\c'. mPath is replaced only at the end, so an error leaves
// it unchanged.
bqresult bqLocalFile::Normalize() {
  if (mPath.IsEmpty()) {
    return BQ_OK;
  }
  std::u16string path(View(mPath));
  size_t rootEnd;
  if (path[0] == u'\\') {
    // For a path that starts with a backslash the root is the first two components, server and
    // share. In '\\server\share\dir' first is 8 and rootEnd 14, the backslash before 'dir'. With
    // fewer components there is nothing below the root to work on.
    const size_t first = path.find(u'\\', 2);
    if (first == std::u16string::npos) {
      return BQ_OK;
    }
    rootEnd = path.find(u'\\', first + 1);
    if (rootEnd == std::u16string::npos) {
      return BQ_OK;
    }
  } else {
    rootEnd = 2;
    // 'C:' and 'C:foo' are relative to the current directory of that drive, so that directory is
    // put in place of the first two characters. With 'C:\work' as the current directory, 'C:foo'
    // becomes 'C:\work\foo'.
    if (path.size() <= 2 || path[2] != u'\\') {
      char16_t letter = path[0];
      if (letter >= u'a' && letter <= u'z') {
        letter = char16_t(letter - 32);
      }
      // GetLogicalDrives has one bit per drive from A at bit 0, so C is bit 2. _wgetdcwd below
      // counts from 1, so there C is 3.
      if (letter < u'A' || letter > u'Z' || !(GetLogicalDrives() & (1u << (letter - u'A')))) {
        return BQ_ERROR_FILE_INVALID_PATH;
      }
      WCHAR buffer[MAX_PATH];
      std::u16string current;
      if (_wgetdcwd(letter - u'A' + 1, buffer, MAX_PATH)) {
        current = buffer;
      } else {
        // The fixed buffer may have been too small. Given a null buffer, the function allocates
        // one with malloc, which must be freed here once the text is copied.
        WCHAR* allocated = _wgetdcwd(letter - u'A' + 1, nullptr, 0);
        if (!allocated) {
          return BQ_ERROR_OUT_OF_MEMORY;
        }
        current = allocated;
        free(allocated);
      }
      if (current.empty() || current.back() != u'\\') {
        current.push_back(u'\\');
      }
      path.replace(0, 2, current);
    }
  }
  // The path is just the root with its backslash, so mPath is left as it stands.
  if (rootEnd == path.size() - 1) {
    return BQ_OK;
  }
  std::u16string result = path.substr(0, rootEnd);
  size_t start = rootEnd + 1;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string::npos) {
      end = path.size();
    }
    // The view points into path, which must not change during the loop; the output is collected in
    // result for that reason.
    const std::u16string_view component(path.data() + start, end - start);
    start = end + 1;
    if (component.empty() || component == u".") {
      continue;
    }
    if (!component.starts_with(u"..")) {
      result.push_back(u'\\');
      result.append(component);
      continue;
    }
    if (component == u"..") {
      // Never climbs above the root.
      const size_t last = result.rfind(u'\\');
      // At 'C:\a' the last backslash is at 2, equal to rootEnd, and the result shrinks to 'C:'. At
      // '\\server\share' it is at 8, below rootEnd 14, so the root stays whole and the '..' is
      // dropped.
      if (last != std::u16string::npos && last >= rootEnd) {
        result.resize(last);
      }
      continue;
    }
    // The component starts with two dots but is not '..'. A name such as '..foo' is kept; one made
    // of dots alone, such as '...', is dropped.
    if (component.find_first_not_of(u'.') != std::u16string_view::npos) {
      result.push_back(u'\\');
      result.append(component);
    }
  }
  // Win32 ignores dots and spaces at the end of a name, so they are cut to give one spelling:
  // 'C:\a. .' ends up as 'C:\a'.
  while (result.size() > 1 && (result.back() == u'.' || result.back() == u' ')) {
    result.pop_back();
  }
  MarkStale();
  mPath.AssignChars(result.data(), result.size());
  return BQ_OK;
}

// ---- Names -------------------------------------------------------------------------------------

bqresult bqLocalFile::GetLeafName(bqAString& aLeafName) {
  aLeafName.Truncate();
  if (mPath.IsEmpty()) {
    return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  }
  // A bare drive such as 'C:' has no backslash and is returned whole as its own leaf name.
  const uint32_t last = mPath.LastIndexOfChar(u'\\');
  if (last == bqString::kNotFound) {
    aLeafName = mPath;
  } else {
    aLeafName.AssignChars(mPath.Data() + last + 1, mPath.Length() - last - 1);
  }
  return BQ_OK;
}

bqresult bqLocalFile::SetLeafName(const bqAString& aLeafName) {
  MarkStale();
  if (mPath.IsEmpty()) {
    return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  }
  const uint32_t last = mPath.LastIndexOfChar(u'\\');
  bqString path;
  if (last == 0) {
    path = mPath;
  } else if (last != bqString::kNotFound) {
    path.AssignChars(mPath.Data(), last + 1);
  }
  path.AppendString(aLeafName);
  // The new path is built and tested in a local string, so a refused name leaves mPath as it was.
  if (IsNtfsMetaPath(path.Data(), path.Length())) {
    return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  }
  mPath = path;
  return BQ_OK;
}

bqresult bqLocalFile::GetNativeLeafName(bqACString& aLeafName) {
  bqString leaf;
  bqresult rv = GetLeafName(leaf);
  return BQ_FAILED(rv) ? rv : ConvertWideToNativeCodePage(leaf, aLeafName);
}

bqresult bqLocalFile::SetNativeLeafName(const bqACString& aLeafName) {
  bqString wide;
  bqresult rv = ConvertNativeCodePageToWide(aLeafName, wide);
  return BQ_FAILED(rv) ? rv : SetLeafName(wide);
}

bqresult bqLocalFile::GetDisplayName(bqAString& aDisplayName) {
  aDisplayName.Truncate();
  if (mPath.IsEmpty()) {
    return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  }
  SHFILEINFOW info = {};
  if (SHGetFileInfoW(W(mPath), 0, &info, sizeof(info), SHGFI_DISPLAYNAME)) {
    aDisplayName.AssignChars(info.szDisplayName);
    return BQ_OK;
  }
  // The shell has no display name for this path, for instance because the file doesn't exist, so
  // the plain leaf name serves.
  return GetLeafName(aDisplayName);
}

bqresult bqLocalFile::GetHostPath(bqAString&) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult bqLocalFile::GetPath(bqAString& aPath) {
  aPath = mPath;
  return BQ_OK;
}

bqresult bqLocalFile::GetTarget(bqAString& aTarget) {
  if (mTargetStale && !mPath.IsEmpty()) {
    // The path is not empty, so the target is always had.
    (void)RefreshTargetPath();
  }
  aTarget = mTargetPath;
  return BQ_OK;
}

bqresult bqLocalFile::GetNativeTarget(bqACString& aTarget) {
  if (mPath.IsEmpty()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  bqString target;
  bqresult rv = GetTarget(target);
  return BQ_FAILED(rv) ? rv : ConvertWideToNativeCodePage(target, aTarget);
}

// The short form is asked for once and kept in mShortPath. If the system gives none, as for a path
// that doesn't exist, or it does not fit the buffer, the full path is stored in its place, so
// callers get usable text either way.
bqresult bqLocalFile::GetShortFormPath(bqAString& aPath) {
  if (mShortPath.IsEmpty()) {
    WCHAR buffer[MAX_PATH + 1];
    const DWORD length = GetShortPathNameW(W(mPath), buffer, MAX_PATH + 1);
    if (length >= 1 && length <= MAX_PATH) {
      mShortPath.AssignChars(buffer, length);
    } else {
      mShortPath = mPath;
    }
  }
  aPath = mShortPath;
  return BQ_OK;
}

bqresult bqLocalFile::GetPersistentDescriptor(bqACString& aDescriptor) {
  aDescriptor.Truncate();
  halvane::io::detail::Utf16ToUtf8(mPath, aDescriptor);
  return BQ_OK;
}

// Reads what GetPersistentDescriptor writes, which is UTF-8, but also accepts text in the native
// code page. Bytes that are not valid UTF-8 are taken to be native. The resulting path still has
// to pass InitWithPath.
bqresult bqLocalFile::SetPersistentDescriptor(const bqACString& aDescriptor) {
  bool utf8 = true;
  // A shortcut: up to 15 bytes, all below 0x80, are valid UTF-8 by definition, so the full check
  // is skipped. Longer text, or a high byte, goes to IsValidUtf8.
  bool ascii = aDescriptor.Length() <= 15;
  for (uint32_t i = 0; ascii && i < aDescriptor.Length(); ++i) {
    ascii = static_cast<unsigned char>(aDescriptor.Data()[i]) < 0x80;
  }
  if (!ascii) {
    utf8 = halvane::io::detail::IsValidUtf8(aDescriptor);
  }
  bqString path;
  if (utf8) {
    halvane::io::detail::Utf8ToUtf16(aDescriptor, path);
  } else {
    bqresult rv = ConvertNativeCodePageToWide(aDescriptor, path);
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  return InitWithPath(path);
}

bqresult bqLocalFile::GetUseDOSDevicePathSyntax(bool* aUse) {
  if (!aUse) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aUse = mDevicePathSyntax;
  return BQ_OK;
}

// Keeps the stored path in step with the flag by adding or cutting the four-character prefix at
// once. Setting the value it already has returns early, so the cached data stays valid and no
// second prefix is added.
bqresult bqLocalFile::SetUseDOSDevicePathSyntax(bool aUse) {
  if (aUse == mDevicePathSyntax) {
    return BQ_OK;
  }
  if (!aUse) {
    if (HasDevicePrefix(View(mPath))) {
      MarkStale();
      mPath.Cut(0, 4);
    }
  } else if (halvane::FilePathPolicy::HasDrivePrefix(mPath)) {
    MarkStale();
    mPath.InsertChars(kDevicePrefix, 0, 4);
  }
  mDevicePathSyntax = aUse;
  return BQ_OK;
}

// ---- Relations ---------------------------------------------------------------------------------

bqresult bqLocalFile::GetParent(bqIFile** aParent) {
  if (mPath.IsEmpty()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (!aParent) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aParent = nullptr;
  // A bare drive has no parent; '\x' (two characters too) has the drive list.
  if (mPath.Length() == 2 && mPath.Data()[1] == u':') {
    return BQ_OK;
  }
  const uint32_t last = mPath.LastIndexOfChar(u'\\');
  if (last == bqString::kNotFound) {
    return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  }
  if (last == 1 && mPath.Data()[0] == u'\\') {
    return BQ_OK;
  }
  bqString parent;
  if (last == 0) {
    parent.AssignChars(u"\\\\.");
  } else {
    // The text before the last backslash, so 'C:\a' gives 'C:'. The parent gets this object's
    // syntax flag.
    parent.AssignChars(mPath.Data(), last);
  }
  return CreateLocalFile(parent, mDevicePathSyntax, aParent);
}

// Compares in two stages: the paths as text, which needs no disk access, and only if they differ
// their short forms. The second stage lets 'C:\PROGRA~1' equal the long name of the same
// directory.
bqresult bqLocalFile::Equals(bqIFile* aOther, bool* aResult) {
  if (!aOther || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = false;
  bqCOMPtr<bqILocalFileWin> other;
  // An object that doesn't offer bqILocalFileWin counts as different, not as an error.
  if (BQ_FAILED(CallQueryInterface(aOther, getter_AddRefs(other))) || !other) {
    return BQ_OK;
  }
  bool otherSyntax = false;
  // A getter of a flag cannot fail.
  (void)other->GetUseDOSDevicePathSyntax(&otherSyntax);
  auto compare = [&](const bqString& aMine, const bqString& aTheirs) {
    std::u16string_view mine = View(aMine);
    std::u16string_view theirs = View(aTheirs);
    // If just one side uses the device syntax, its prefix is left out of the comparison, so
    // '\\?\C:\a' and 'C:\a' are equal. With the same setting on both sides the texts are compared
    // as they are.
    if (mDevicePathSyntax != otherSyntax) {
      if (mDevicePathSyntax && HasDevicePrefix(mine)) {
        mine.remove_prefix(4);
      } else if (otherSyntax && HasDevicePrefix(theirs)) {
        theirs.remove_prefix(4);
      }
    }
    return EqualsIgnoringAsciiCase(mine, theirs);
  };
  bqString theirPath;
  // On failure the text stays empty, which the code below treats as unknown.
  (void)other->GetPath(theirPath);
  if (compare(mPath, theirPath)) {
    *aResult = true;
    return BQ_OK;
  }
  bqString myShort;
  bqString theirShort;
  // On failure the text stays empty, which the code below treats as unknown.
  (void)GetShortFormPath(myShort);
  (void)other->GetShortFormPath(theirShort);
  *aResult = compare(myShort, theirShort);
  return BQ_OK;
}

bqresult bqLocalFile::Contains(bqIFile* aOther, bool* aResult) {
  if (mPath.IsEmpty()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (!aOther || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = false;
  bqString mine;
  // On failure the text stays empty, which the code below treats as unknown.
  (void)GetTarget(mine);
  bqString theirs;
  if (BQ_FAILED(aOther->GetTarget(theirs))) {
    // On failure the text stays empty, which the code below treats as unknown.
    (void)aOther->GetPath(theirs);
  }
  const uint32_t n = mine.Length();
  // The character after the common part must be a backslash: 'C:\a' contains 'C:\a\b' but not
  // 'C:\ab'. The length test comes first to keep the index in range, and it also means that a path
  // does not contain itself.
  if (theirs.Length() > n && theirs.Data()[n] == u'\\' &&
      EqualsIgnoringAsciiCase(View(theirs).substr(0, n), View(mine))) {
    *aResult = true;
  }
  return BQ_OK;
}

// ---- Relative descriptors ----------------------------------------------------------------------

namespace {

// Cuts a path at its backslashes after dropping one at the front. The nodes are views into the
// caller's text, which must outlive them. A trailing backslash adds no empty node, but '\\server'
// gives an empty one before 'server'.
void SplitPathNodes(std::u16string_view aPath, bqTArray<std::u16string_view>& aNodes) {
  if (!aPath.empty() && aPath[0] == u'\\') {
    aPath.remove_prefix(1);
  }
  while (!aPath.empty()) {
    const size_t end = aPath.find(u'\\');
    aNodes.AppendElement(aPath.substr(0, end));
    if (end == std::u16string_view::npos) {
      break;
    }
    aPath.remove_prefix(end + 1);
  }
}

}  // namespace

// Describes this file as seen from aFromFile, with forward slashes and in UTF-8. From 'C:\a\d\e'
// to 'C:\a\b\c.txt' two nodes are common, 'd' and 'e' give one '../' each, and the rest follows:
// '../../b/c.txt'. The steps start from aFromFile itself, not from its directory.
bqresult bqLocalFile::GetRelativeDescriptor(bqIFile* aFromFile, bqACString& aResult) {
  if (!aFromFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  aResult.Truncate();
  bqString fromPath;
  bqresult rv = aFromFile->GetPath(fromPath);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  std::u16string_view mine = View(mPath);
  std::u16string_view theirs = View(fromPath);
  // Prefixes are dropped from both sides, so that files with different syntax settings still share
  // their leading nodes.
  if (HasDevicePrefix(mine)) {
    mine.remove_prefix(4);
  }
  if (HasDevicePrefix(theirs)) {
    theirs.remove_prefix(4);
  }
  bqTArray<std::u16string_view> myNodes;
  bqTArray<std::u16string_view> theirNodes;
  SplitPathNodes(mine, myNodes);
  SplitPathNodes(theirs, theirNodes);
  const size_t myCount = myNodes.Length();
  const size_t theirCount = theirNodes.Length();
  size_t common = 0;
  while (common < myCount && common < theirCount &&
         EqualsIgnoringAsciiCase(myNodes[common], theirNodes[common])) {
    ++common;
  }
  for (size_t i = common; i < theirCount; ++i) {
    aResult.AppendChars("../", 3);
  }
  for (size_t i = common; i < myCount; ++i) {
    if (i > common) {
      aResult.AppendChar('/');
    }
    bqCString node;
    const bqString wide(myNodes[i].data(), myNodes[i].size());
    halvane::io::detail::Utf16ToUtf8(wide, node);
    aResult.AppendString(node);
  }
  return BQ_OK;
}

// The counterpart of GetRelativeDescriptor: one step to the parent for each '../', then one Append
// per remaining name. From 'C:\a\d\e', '../../b/c.txt' goes up to 'C:\a' and down to
// 'C:\a\b\c.txt'. The walk is done on a clone, so aFromFile does not change.
bqresult bqLocalFile::SetRelativeDescriptor(bqIFile* aFromFile, const bqACString& aDescriptor) {
  if (!aFromFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIFile> target;
  bqresult rv = aFromFile->Clone(getter_AddRefs(target));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  std::string_view rest(aDescriptor.Data(), aDescriptor.Length());
  for (size_t at = rest.find("../"); at != std::string_view::npos; at = rest.find("../")) {
    bqCOMPtr<bqIFile> parent;
    rv = target->GetParent(getter_AddRefs(parent));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    // GetParent reports success with a null parent at the top, so a descriptor with more '../'
    // than there are levels ends here and not in a null call on the next round.
    if (!parent) {
      return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
    }
    target = parent;
    rest.remove_prefix(at + 3);
  }
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    // Empty pieces come from a doubled or trailing slash, or from nothing being left after the
    // '../' steps.
    if (!piece.empty()) {
      const bqCString narrow(piece.data(), piece.size());
      bqString wide;
      halvane::io::detail::Utf8ToUtf16(narrow, wide);
      (void)target->Append(wide);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  bqString path;
  // On failure the text stays empty, which the code below treats as unknown.
  (void)target->GetPath(path);
  if (path.IsEmpty()) {
    return BQ_ERROR_INVALID_ARG;
  }
  // This object changes only now, and its own syntax flag, not that of aFromFile, decides on the
  // prefix.
  return InitWithPath(path);
}

// ---- Launch and version information (served by the shell integration) ---------------------------

// Reveal, Launch, InitWithCommandLine and GetVersionInfoField live with the shell calls in
// ShellLaunch.cpp.

