// The local file's operations on the file system beyond a stat: creating, removing, copying,
// moving, renaming, opening, and reading or changing attributes, permissions, times and sizes.
#include <stdlib.h>

#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/bqDebug.h"
#include "kelcom/io/DirectoryEnumerators.h"
#include "kelcom/io/FilePathPolicy.h"
#include "kelcom/io/LocalFileUtils.h"
#include "kelcom/io/NativeCodePage.h"
#include "kelcom/io/bqLocalFileWin.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/advapi32.h"
#include "platform/win/kernel32.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/shlwapi.h"
#include "platform/win/ucrt.h"

using halvane::io::detail::AsciiLower;
using halvane::io::detail::EqualsIgnoringAsciiCase;
using halvane::io::detail::View;

namespace {

// Open flags of the portable runtime.
constexpr int32_t kOpenReadOnly = 0x01;
constexpr int32_t kOpenWriteOnly = 0x02;
// A bit of its own, not the union of the two above, so every test for read or write access has to
// name it as well.
constexpr int32_t kOpenReadWrite = 0x04;
constexpr int32_t kOpenCreate = 0x08;
constexpr int32_t kOpenAppend = 0x10;
constexpr int32_t kOpenTruncate = 0x20;
constexpr int32_t kOpenSync = 0x40;
// Looked at only together with kOpenCreate; without that flag it changes nothing.
constexpr int32_t kOpenExclusive = 0x80;

const char* const kExecutableExtensions[] = {
#include "kelcom/io/ExecutableExtensions.inc"
};
// The number pins the length of the included list, so adding or removing an extension there means
// changing it here.
static_assert(sizeof(kExecutableExtensions) / sizeof(kExecutableExtensions[0]) == 115);
const char* const kLaunchExtensions[] = {".exe"};

const WCHAR* W(const bqString& aStr) { return aStr.get(); }

// True only for equal length: ".EXE" matches ".exe", ".ex" fails inside the loop when the text
// runs out, and ".exe2" fails at the last line because i is 4 and the text has 5 characters.
bool EqualsAsciiIgnoringCase(std::u16string_view aText, const char* aAscii) {
  size_t i = 0;
  for (; aAscii[i]; ++i) {
    if (i >= aText.size() || AsciiLower(aText[i]) != AsciiLower(static_cast<char16_t>(
                                                         static_cast<unsigned char>(aAscii[i])))) {
      return false;
    }
  }
  return i == aText.size();
}

// The attributes of a path, or the converted error when they are unavailable (a success code when
// the error maps to one).
bqresult AttributesOf(const bqString& aPath, DWORD* aAttributes) {
  *aAttributes = GetFileAttributesW(W(aPath));
  if (*aAttributes == INVALID_FILE_ATTRIBUTES) {
    bqresult rv = bqLocalFile::ConvertWinError(GetLastError());
    // Callers take success to mean that aAttributes is usable, so an error that converts to a
    // success code is reported as a plain failure.
    return BQ_FAILED(rv) ? rv : BQ_ERROR_FAILURE;
  }
  return BQ_OK;
}

bqresult ConvertToWide(const bqACString& aNative, bqString& aWide) {
  return ConvertNativeCodePageToWide(aNative, aWide);
}

// The drive type of the directory holding aPath.
bool DriveTypeOfParent(const bqString& aPath, UINT* aType) {
  // One element more than MAX_PATH leaves room for the terminator of a path cut to MAX_PATH
  // characters.
  WCHAR buffer[MAX_PATH + 1];
  const uint32_t length = aPath.Length() < MAX_PATH ? aPath.Length() : MAX_PATH;
  memcpy(buffer, aPath.Data(), length * sizeof(WCHAR));
  buffer[length] = 0;
  PathRemoveFileSpecW(buffer);
  size_t size = std::char_traits<char16_t>::length(buffer);
  // GetDriveTypeW wants a trailing backslash, so "C:\data\a.txt" is asked about as "C:\data\". The
  // test keeps both writes in bounds: at size 259 the backslash goes to index 259 and the
  // terminator to 260, the last element.
  if (size < MAX_PATH) {
    buffer[size++] = u'\\';
    buffer[size] = 0;
  }
  *aType = GetDriveTypeW(buffer);
  return *aType != DRIVE_UNKNOWN && *aType != DRIVE_NO_ROOT_DIR;
}

uint32_t CountInheritedAces(PACL aAcl);

// Tells whether a moved item already has the inherited entries its new directory would give it.
// Windows computes the descriptor the item would get under that parent, and the numbers of
// inherited entries are compared. Each failure answers false, which makes CopyOrMoveOneFile apply
// the inheritance itself.
bool DaclAlreadyInherits(PACL aDacl, bool aIsDirectory, PSECURITY_DESCRIPTOR aFileDescriptor,
                         bqIFile* aDestinationParent) {
  const uint32_t inherited = CountInheritedAces(aDacl);
  // Without inherited entries there is nothing to compare, and the caller resets the list.
  if (inherited == 0) {
    return false;
  }
  bqString parentPath;
  if (BQ_FAILED(aDestinationParent->GetTarget(parentPath))) {
    return false;
  }
  PACL parentDacl = nullptr;
  PSECURITY_DESCRIPTOR parentDescriptor = nullptr;
  if (GetNamedSecurityInfoW(W(parentPath), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &parentDacl, nullptr, &parentDescriptor) != ERROR_SUCCESS ||
      !parentDacl) {
    // The call can succeed and still give no list, so the descriptor may need freeing on this path
    // too.
    if (parentDescriptor) {
      LocalFree(parentDescriptor);
    }
    return false;
  }
  // The masks stand in the order of the structure's members: generic read, write, execute and all.
  GENERIC_MAPPING mapping = {0x120089, 0x120116, 0x1200A0, 0x1F01FF};
  PSECURITY_DESCRIPTOR computed = nullptr;
  bool result = false;
  // The flags spare the caller the privilege and owner checks, since the computed descriptor is
  // only counted and then thrown away.
  if (CreatePrivateObjectSecurityEx(
          parentDescriptor, aFileDescriptor, &computed, nullptr, aIsDirectory,
          SEF_DACL_AUTO_INHERIT | SEF_AVOID_PRIVILEGE_CHECK | SEF_AVOID_OWNER_CHECK, nullptr,
          &mapping)) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL newDacl = nullptr;
    if (GetSecurityDescriptorDacl(computed, &present, &newDacl, &defaulted) && present && newDacl) {
      // newDacl points into computed, so the count has to be taken before the descriptor is
      // destroyed.
      result = CountInheritedAces(newDacl) == inherited;
    }
    DestroyPrivateObjectSecurity(&computed);
  }
  // parentDacl lies inside this block and is not freed separately.
  LocalFree(parentDescriptor);
  return result;
}

// ACL and ACE headers in their Windows layouts: {revision, pad, size (u16), count (u16), pad} and
// {type, flags, size (u16)}.
uint32_t CountInheritedAces(PACL aAcl) {
  // Walks the raw bytes of the list. With a size of 48 and two entries of 20 bytes, the offsets
  // run 8, 28, 48; if only the first entry has INHERITED_ACE set, the result is 1.
  if (!aAcl) {
    return 0;
  }
  const uint8_t* acl = reinterpret_cast<const uint8_t*>(aAcl);
  // The sizes and counts are little-endian: bytes 0x30 and 0x00 give 48.
  const uint16_t aclSize = uint16_t(acl[2] | (acl[3] << 8));
  const uint16_t aceCount = uint16_t(acl[4] | (acl[5] << 8));
  // The list header takes 8 bytes and an entry header 4, so fewer than 12 bytes cannot hold an
  // entry.
  if (aclSize <= 11 || aceCount == 0) {
    return 0;
  }
  uint32_t count = 0;
  size_t offset = 8;
  // Both limits are needed: the count says how many entries are claimed, and the size keeps the
  // next entry header inside the list.
  for (uint16_t i = 0; i < aceCount && offset + 4 <= aclSize; ++i) {
    const uint8_t flags = acl[offset + 1];
    const uint16_t aceSize = uint16_t(acl[offset + 2] | (acl[offset + 3] << 8));
    // An entry smaller than its own header or reaching past the list ends the walk; the entries
    // counted so far still stand.
    if (aceSize < 4 || offset + aceSize > aclSize) {
      break;
    }
    if (flags & INHERITED_ACE) {
      ++count;
    }
    offset += aceSize;
  }
  return count;
}

// The start of the boolean queries: the out-parameter is checked and cleared, and the object must
// name a path.
bqresult StartQuery(const bqString& aPath, bool* aResult) {
  // Callers return at once on failure, so after success they may rely on aResult being non-null,
  // already false, and on the path not being empty.
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = false;
  return aPath.IsEmpty() ? BQ_ERROR_NOT_INITIALIZED : BQ_OK;
}

// Readies the directory a copy, move or rename goes into: creates it when it does not exist, and
// otherwise tells whether it is a directory.
bqresult PrepareDestination(bqIFile* aParent, bool* aIsDirectory) {
  bool exists = false;
  bqresult rv = aParent->Exists(&exists);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (!exists) {
    *aIsDirectory = true;
    // The parent's own missing ancestors are made too, since aSkipAncestors is false. The
    // directory flag is set before this call, so callers check the result code first.
    return aParent->Create(bqIFile::DIRECTORY_TYPE, 0644, false);
  }
  return aParent->IsDirectory(aIsDirectory);
}

// The destination when no parent is given: the file's own directory, under a name that must be
// given.
bqresult OwnDirectoryAsDestination(bqIFile* aFile, const bqAString& aName,
                                   bqCOMPtr<bqIFile>& aParent) {
  // With neither a new directory nor a new name the destination would be the file itself.
  if (aName.IsEmpty()) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqresult rv = aFile->GetParent(getter_AddRefs(aParent));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // GetParent can succeed without giving a parent; that is reported as a bad destination, so
  // callers may use aParent after success.
  return aParent ? BQ_OK : BQ_ERROR_FILE_DESTINATION_NOT_DIR;
}

// The name the copied or moved item takes: aName, or the file's own leaf name when it is empty.
bqresult DestinationLeaf(bqIFile* aFile, const bqAString& aName, bqString& aLeaf) {
  if (aName.IsEmpty()) {
    return aFile->GetLeafName(aLeaf);
  }
  aLeaf = aName;
  return BQ_OK;
}

}  // namespace

// ---- Creation and removal ----------------------------------------------------------------------

bqresult bqLocalFile::CreateItself(uint32_t aType, uint32_t aPermissions) {
  // Makes just the item named by mPath, without ancestors. Create has checked the type, so
  // whatever is not a normal file here is a directory.
  if (aType == NORMAL_FILE_TYPE) {
    // Only the write bits matter: 0644 & 0222 is 0200 and gives a writable file, while 0444 gives
    // 0 and a read-only one.
    const DWORD attributes = (aPermissions & 0222) ? 0 : FILE_ATTRIBUTE_READONLY;
    HANDLE handle = CreateFileW(W(mPath), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                CREATE_NEW, attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      bqresult rv = ConvertWinError(GetLastError());
      // Windows answers access denied when a directory already has the file's name. Turning that
      // into "already exists" lets Create stop early and CreateUnique go on to another name.
      if (rv == BQ_ERROR_FILE_ACCESS_DENIED) {
        bool isDirectory = false;
        if (BQ_SUCCEEDED(IsDirectory(&isDirectory)) && isDirectory) {
          rv = BQ_ERROR_FILE_ALREADY_EXISTS;
        }
      }
      return rv;
    }
    // The descriptor takes over the handle, so closing it closes the file. When the import fails
    // the handle is still ours and is closed directly.
    KTFileDesc* fd = KT_ImportFile(handle);
    if (!fd) {
      bqresult rv = halvane::ResultFromPortableRuntimeError();
      CloseHandle(handle);
      return rv;
    }
    KT_Close(fd);
    return BQ_OK;
  }
  if (!CreateDirectoryW(W(mPath), nullptr)) {
    return ConvertWinError(GetLastError());
  }
  return BQ_OK;
}

bqresult bqLocalFile::Create(uint32_t aType, uint32_t aPermissions, bool aSkipAncestors) {
  if (aType != NORMAL_FILE_TYPE && aType != DIRECTORY_TYPE) {
    return BQ_ERROR_FILE_UNKNOWN_TYPE;
  }
  if (mPath.IsEmpty()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // The item is tried first, since its directory usually exists; the ancestors are walked only
  // after a failure that they might explain.
  bqresult rv = CreateItself(aType, aPermissions);
  if (BQ_SUCCEEDED(rv) || rv == BQ_ERROR_FILE_ALREADY_EXISTS || aSkipAncestors) {
    if (BQ_SUCCEEDED(rv)) {
      // What was cached about the path described a missing item.
      MarkStale();
    }
    return rv;
  }
  // Create the missing ancestors, one prefix of the working path at a time.
  std::u16string path(View(mPath));
  // For "\\server\share\dir\a.txt" the search begins after the server name, so the next backslash
  // is the one ending the share. Neither server nor share can be made as a directory, and the
  // first prefix tried is "\\server\share\dir".
  size_t start = 0;
  if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') {
    const size_t server = path.find(u'\\', 2);
    if (server == std::u16string::npos) {
      return BQ_ERROR_FILE_INVALID_PATH;
    }
    start = server + 1;
  }
  size_t slash = path.find(u'\\', start);  // ends the drive or the share name
  bqresult recorded = BQ_OK;
  if (slash != std::u16string::npos) {
    // For "C:\a\b\c.txt" the first backslash ends the drive, and the loop then tries "C:\a" and
    // "C:\a\b". The last component is left to CreateItself.
    for (slash = path.find(u'\\', slash + 1); slash != std::u16string::npos;
         slash = path.find(u'\\', slash + 1)) {
      const std::u16string prefix = path.substr(0, slash);
      if (!CreateDirectoryW(prefix.c_str(), nullptr)) {
        const bqresult e = ConvertWinError(GetLastError());
        // A refused ancestor followed by a missing one means the refusal was the real cause, so
        // that is the error returned.
        if (e == BQ_ERROR_FILE_NOT_FOUND && recorded == BQ_ERROR_FILE_ACCESS_DENIED) {
          return BQ_ERROR_FILE_ACCESS_DENIED;
        }
        // Access denied is tolerated for the moment, because an ancestor may exist and merely
        // refuse the attempt to create it.
        if (e != BQ_ERROR_FILE_ALREADY_EXISTS && e != BQ_ERROR_FILE_ACCESS_DENIED) {
          return e;
        }
        recorded = e;
      }
    }
  }
  // The last prefix that failed was refused, so the item itself is not tried again.
  if (recorded == BQ_ERROR_FILE_ACCESS_DENIED) {
    return recorded;
  }
  rv = CreateItself(aType, aPermissions);
  if (BQ_SUCCEEDED(rv)) {
    MarkStale();
  }
  return rv;
}

bqresult bqLocalFile::CreateUnique(uint32_t aType, uint32_t aPermissions) {
  // Decides whether another name is worth trying. Access denied may mean that the name is taken by
  // something inaccessible, so the path is statted afresh; if nothing is found there, the refusal
  // concerns the directory and no other name would help.
  auto failedBecauseExists = [this](bqresult aRv) {
    if (aRv == BQ_ERROR_FILE_ALREADY_EXISTS) {
      return true;
    }
    if (aRv != BQ_ERROR_FILE_ACCESS_DENIED || mPath.IsEmpty()) {
      return false;
    }
    MarkStale();
    const bqresult stat = ResolveAndStat();
    return BQ_SUCCEEDED(stat) || stat == BQ_ERROR_FILE_IS_LOCKED;
  };
  bqString leaf;
  bqresult rv = GetLeafName(leaf);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  const int64_t pathLength = mPath.Length();
  const int64_t leafLength = leaf.Length();
  // The limits leave room for the number added later: a path of at most 254 characters and a leaf
  // of at most 250, each plus the five characters of "-9999", give 259 and 255.
  const bool longName = pathLength >= 255 || leafLength >= 251;
  // A name within the limits is first tried unchanged; an overlong one is shortened below before
  // anything is created.
  if (!longName) {
    rv = Create(aType, aPermissions, false);
    if (!failedBecauseExists(rv)) {
      return rv;
    }
  }
  // The number goes before the last dot: "a.tar.gz" splits into "a.tar" and ".gz", giving
  // "a.tar-1.gz". A leaf without a dot has an empty suffix.
  const uint32_t dot = leaf.LastIndexOfChar(u'.');
  bqString root;
  bqString suffix;
  if (dot == bqString::kNotFound) {
    root = leaf;
  } else {
    root.AssignChars(leaf.Data(), dot);
    suffix.AssignChars(leaf.Data() + dot, leaf.Length() - dot);
  }
  if (longName) {
    const int64_t rootLength = root.Length();
    // How long the root may be for the whole path to have 254 characters. With a path of 300, a
    // leaf of 100 and a root of 96, this gives 50; the leaf limit gives 96 - 100 + 250 = 246, so
    // 50 wins and 46 characters go.
    int64_t allowed = rootLength - pathLength + 254;
    const int64_t byLeaf = rootLength - leafLength + 250;
    if (byLeaf < allowed) {
      allowed = byLeaf;
    }
    // The directory part or the suffix takes up so much that no usable root would be left.
    if (allowed < 2) {
      return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
    }
    if (allowed < rootLength) {
      const char16_t atCut = root.Data()[allowed];
      // A low surrogate at the cut means its high half would be left alone at the end, so the cut
      // moves back by one to drop the pair whole.
      if (atCut >= 0xDC00 && atCut <= 0xDFFF) {
        --allowed;
      }
      root.Truncate(static_cast<uint32_t>(allowed));
    }
    bqString shortened(root);
    shortened.AppendString(suffix);
    // This renames the object, not a file on disk; the new leaf name stays even when the creation
    // below fails.
    rv = SetLeafName(shortened);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    rv = Create(aType, aPermissions, false);
    if (!failedBecauseExists(rv)) {
      return rv;
    }
  }
  // Each round starts from root again, so the numbers do not pile up: "a-1.txt", then "a-2.txt".
  // An error other than a taken name ends the search.
  for (int i = 1; i < 10000; ++i) {
    bqString numbered(root);
    char digits[16];
    const int count = snprintf(digits, sizeof(digits), "-%d", i);
    numbered.AppendNarrowText(digits, count);
    numbered.AppendString(suffix);
    rv = SetLeafName(numbered);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    rv = Create(aType, aPermissions, false);
    if (BQ_SUCCEEDED(rv) || !failedBecauseExists(rv)) {
      return rv;
    }
  }
  return BQ_ERROR_FILE_TOO_BIG;
}

bqresult bqLocalFile::Remove(bool aRecursive, uint32_t* aRemoveCount) {
  if (mPath.IsEmpty()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // StartQuery refused an empty path, so the target is always had.
  (void)RefreshTargetPath();
  DWORD attributes;
  // Read before anything is removed, because the attributes decide between emptying a directory,
  // removing a link and deleting a file.
  bqresult rv = AttributesOf(mTargetPath, &attributes);
  BOOL removed;
  if (BQ_FAILED(rv)) {
    // Unavailable attributes: a missing file fails here, so nothing else is touched.
    return rv;
  }
  // A link is removed itself, never what it points to.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // Without aRecursive the directory is not emptied, and RemoveDirectoryW fails when something
    // is in it.
    if (aRecursive) {
      bqCOMPtr<bqIDirectoryEnumerator> entries;
      rv = halvane::io::NewDirEntryEnumerator(this, getter_AddRefs(entries));
      if (BQ_FAILED(rv)) {
        return rv;
      }
      bqCOMPtr<bqIFile> entry;
      // Failures of single entries are passed over; whatever remains makes RemoveDirectoryW fail
      // below, and that is the error the caller gets. Entries already removed stay removed and
      // counted.
      while (BQ_SUCCEEDED(entries->GetNextFile(getter_AddRefs(entry))) && entry) {
        (void)entry->Remove(true, aRemoveCount);
      }
      // Closing on the way out: nobody is left to hear of a failure.
      (void)entries->Close();
    }
    removed = RemoveDirectoryW(W(mPath));
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    // A link to a directory.
    removed = RemoveDirectoryW(W(mPath)) || DeleteFileW(W(mPath));
  } else {
    removed = DeleteFileW(W(mPath));
  }
  if (!removed) {
    return ConvertWinError(GetLastError());
  }
  if (aRemoveCount) {
    // Counted after the item itself is gone; the recursive calls share the same counter, so a
    // directory with two files adds 3.
    ++*aRemoveCount;
  }
  MarkStale();
  return BQ_OK;
}

// ---- Copy, move, rename ------------------------------------------------------------------------

bqresult bqLocalFile::CopyOrMoveOneFile(bqIFile* aParent, const bqAString& aName,
                                        uint32_t aOptions) {
  // Handles one item as a whole: builds the destination path, renames or copies, and then repairs
  // inherited access rights after a move. RenameTo calls it directly, and CopyOrMove uses it for
  // files and as the first attempt at moving a directory.
  bqString destination;
  bqresult rv = aParent->GetTarget(destination);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  destination.AppendChar(u'\\');
  if (aName.IsEmpty()) {
    bqString leaf;
    // A file without a path has no leaf; the copy then fails at the destination.
    (void)GetLeafName(leaf);
    destination.AppendString(leaf);
  } else {
    destination.AppendString(aName);
  }
  bqString source = mPath;
  if (aOptions & FollowLinks) {
    // Without a target the file's own path is used, as the next line says.
    (void)RefreshTargetPath();
    source = mTargetPath.IsEmpty() ? mPath : mTargetPath;
  }
  // Checked before the first call that would reach out to the destination.
  if (halvane::FilePathPolicy::IsBlockedUncPath(destination)) {
    return BQ_ERROR_FILE_ACCESS_DENIED;
  }
  // These two are needed only after the move, for the access rights, but have to be read now while
  // the source is still in its old place.
  bool attributesAvailable = false;
  bool sourceIsDirectory = false;
  if (BQ_SUCCEEDED(RefreshTargetPath())) {
    const DWORD attributes = GetFileAttributesW(W(mTargetPath));
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      attributesAvailable = true;
      sourceIsDirectory = attributes & FILE_ATTRIBUTE_DIRECTORY;
    } else {
      attributesAvailable = BQ_SUCCEEDED(ConvertWinError(GetLastError()));
    }
  }
  bool moved = false;
  if (aOptions & (MoveNotCopy | RenameOnly)) {
    // MOVEFILE_COPY_ALLOWED is left out, so a different volume shows up as ERROR_NOT_SAME_DEVICE,
    // and the copying is done below under this method's own flags.
    if (MoveFileExW(W(source), W(destination), MOVEFILE_REPLACE_EXISTING)) {
      moved = true;
    } else {
      const DWORD error = GetLastError();
      if (error != ERROR_NOT_SAME_DEVICE) {
        return ConvertWinError(error);
      }
      // A rename promises not to copy, so another volume ends it here.
      if (aOptions & RenameOnly) {
        return BQ_ERROR_FILE_ACCESS_DENIED;
      }
    }
  }
  if (!moved) {
    UINT sourceType;
    UINT destinationType;
    DWORD flags = COPY_FILE_ALLOW_DECRYPTED_DESTINATION;
    // destinationType is filled only when the first call succeeded, and the types are compared
    // only when both did. A drive of unknown type counts as not local.
    const bool local = DriveTypeOfParent(source, &sourceType) &&
                       DriveTypeOfParent(destination, &destinationType) &&
                       sourceType != DRIVE_REMOTE && destinationType != DRIVE_REMOTE;
    if (!local) {
      // Copies to or from a network drive bypass the system cache.
      flags |= COPY_FILE_NO_BUFFERING;
    }
    BOOL copied = CopyFileExW(W(source), W(destination), nullptr, nullptr, nullptr, flags);
    // Some destinations refuse unbuffered copying with this error, so the copy is tried once more
    // without that flag.
    if (!copied && !local && GetLastError() == ERROR_INVALID_PARAMETER) {
      copied = CopyFileExW(W(source), W(destination), nullptr, nullptr, nullptr,
                           COPY_FILE_ALLOW_DECRYPTED_DESTINATION);
    }
    if (!copied) {
      return ConvertWinError(GetLastError());
    }
    // The source is deleted only after a successful copy, so a failed move leaves it in place.
    if (aOptions & MoveNotCopy) {
      (void)DeleteFileW(W(source));
    }
  }
  // A file renamed within a volume keeps the access rights of its old directory; this makes it
  // inherit from the new one. NoAclReset is set when the item stays in its own directory, where
  // nothing changes.
  if ((aOptions & (MoveNotCopy | RenameOnly)) && !(aOptions & NoAclReset)) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(
            W(destination), SE_FILE_OBJECT,
            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            nullptr, nullptr, &dacl, nullptr, &descriptor) == ERROR_SUCCESS &&
        dacl) {
      // Writing the list is skipped when the inheritance is already right; if the source's
      // attributes were unknown, the comparison cannot be made and the list is written.
      if (!attributesAvailable ||
          !DaclAlreadyInherits(dacl, sourceIsDirectory, descriptor, aParent)) {
        (void)SetNamedSecurityInfoW(
            const_cast<LPWSTR>(W(destination)), SE_FILE_OBJECT,
            DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
            dacl, nullptr);
      }
    }
    // dacl points into this block, so it is freed only after the last use of the list.
    if (descriptor) {
      LocalFree(descriptor);
    }
  }
  return BQ_OK;
}

bqresult bqLocalFile::CopyOrMove(bqIFile* aParent, const bqAString& aName, uint32_t aOptions) {
  // A separate variable, because aParent itself is tested again later: null there means the item
  // stays in its own directory.
  bqCOMPtr<bqIFile> parent = aParent;
  // A source that cannot be statted fails here, before a missing destination directory is created.
  bqresult rv = ResolveAndStat();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (parent) {
    bool isDirectory = false;
    rv = PrepareDestination(parent, &isDirectory);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (!isDirectory) {
      // Only the forms that follow links look further when the destination is not a directory.
      if (!(aOptions & FollowLinks)) {
        return BQ_ERROR_FILE_DESTINATION_NOT_DIR;
      }
      bool isLink = false;
      rv = parent->IsSymlink(&isLink);
      if (BQ_FAILED(rv)) {
        return rv;
      }
      if (isLink) {
        bqString target;
        // On failure the text stays empty, which the code below treats as unknown.
        (void)parent->GetTarget(target);
        bqCOMPtr<bqIFile> resolved;
        rv = BQ_NewLocalFile(target, getter_AddRefs(resolved));
        if (BQ_FAILED(rv)) {
          return rv;
        }
        // Starts again with the link's target as the destination, so that path gets the same
        // checks, including being created when missing.
        return CopyOrMove(resolved, aName, aOptions);
      }
    }
  } else {
    rv = OwnDirectoryAsDestination(this, aName, parent);
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }

  if (mPath.IsEmpty()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  rv = RefreshTargetPath();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bool isDirectory = false;
  {
    const DWORD attributes = GetFileAttributesW(W(mTargetPath));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      // An error that converts to a success code is passed over, and the source is then treated as
      // a file.
      rv = ConvertWinError(GetLastError());
      if (BQ_FAILED(rv)) {
        return rv;
      }
    } else {
      isDirectory = attributes & FILE_ATTRIBUTE_DIRECTORY;
    }
  }

  const bool move = aOptions & MoveNotCopy;
  bool done = false;
  // Files, and directories being moved, are first tried as one item; a directory copy goes
  // straight to the entry-by-entry part.
  if (!isDirectory || move) {
    // Tests aParent, not parent, since by now parent is set in either case.
    rv = CopyOrMoveOneFile(parent, aName, aOptions | (aParent ? 0u : uint32_t(NoAclReset)));
    if (BQ_FAILED(rv)) {
      // The failure is final unless a directory is being moved. That may still work entry by
      // entry, for example to another volume.
      if (!isDirectory || !move) {
        return rv;
      }
    } else {
      if (!move) {
        return BQ_OK;
      }
      done = true;
    }
  }

  if (!done) {
    // A directory copied or moved entry by entry.
    bqCOMPtr<bqIFile> target;
    rv = parent->Clone(getter_AddRefs(target));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    bqString leaf;
    if (BQ_FAILED(DestinationLeaf(this, aName, leaf))) {
      return BQ_ERROR_NOT_INITIALIZED;
    }
    rv = target->Append(leaf);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    bool exists = false;
    rv = target->Exists(&exists);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    // An existing destination is used only when it is writable and empty, so the contents of two
    // directories are not merged.
    if (exists) {
      bool writable = false;
      rv = target->IsWritable(&writable);
      if (BQ_FAILED(rv)) {
        return rv;
      }
      if (!writable) {
        return BQ_ERROR_FILE_ACCESS_DENIED;
      }
      bqCOMPtr<bqIDirectoryEnumerator> existing;
      rv = target->GetDirectoryEntries(getter_AddRefs(existing));
      if (BQ_FAILED(rv)) {
        return rv;
      }
      bool more = false;
      // Entries that cannot be read count as none, as the directory listing itself would.
      (void)existing->HasMoreElements(&more);
      // Closing on the way out: nobody is left to hear of a failure.
      (void)existing->Close();
      if (more) {
        return BQ_ERROR_FILE_DIR_NOT_EMPTY;
      }
    } else {
      rv = target->Create(DIRECTORY_TYPE, 0644, false);
      if (BQ_FAILED(rv)) {
        return rv;
      }
    }
    // Lists the source only after the destination is ready, so a refused destination leaves the
    // source untouched.
    bqCOMPtr<bqIDirectoryEnumerator> entries;
    rv = halvane::io::NewDirEntryEnumerator(this, getter_AddRefs(entries));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    // Passed as the new name, it makes each entry keep its own leaf name.
    const bqString empty;
    bqCOMPtr<bqIFile> entry;
    while (true) {
      rv = entries->GetNextFile(getter_AddRefs(entry));
      if (BQ_FAILED(rv)) {
        return rv;
      }
      if (!entry) {
        break;
      }
      bool entryIsDirectory = false;
      bool entryIsLink = false;
      rv = entry->IsDirectory(&entryIsDirectory);
      if (BQ_FAILED(rv)) {
        return rv;
      }
      rv = entry->IsSymlink(&entryIsLink);
      if (BQ_FAILED(rv)) {
        return rv;
      }
      // MoveTo, CopyToFollowingLinks and CopyTo come back to CopyOrMove, so subdirectories are
      // handled the same way at any depth. The first failure ends the loop, and entries already
      // transferred stay at the destination.
      if (move) {
        // Moving entry by entry while following links is refused.
        if (aOptions & FollowLinks) {
          return BQ_ERROR_FAILURE;
        }
        rv = entry->MoveTo(target, empty);
      } else if (aOptions & FollowLinks) {
        rv = entry->CopyToFollowingLinks(target, empty);
      } else {
        rv = entry->CopyTo(target, empty);
      }
      if (BQ_FAILED(rv)) {
        return rv;
      }
    }
    // Closing on the way out: nobody is left to hear of a failure.
    (void)entries->Close();
    if (!move) {
      return BQ_OK;
    }
    // Not recursive on purpose: the directory should be empty by now, and if something was left
    // behind or added meanwhile, this fails instead of deleting it.
    rv = Remove(false, nullptr);
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }

  // The object now names the moved item.
  MarkStale();
  bqString newPath;
  // On failure the text stays empty, which the code below treats as unknown.
  (void)parent->GetPath(newPath);
  // The leaf has to be read before InitWithPath below, because with an empty aName it comes from
  // this object's present path.
  bqString leaf;
  (void)DestinationLeaf(this, aName, leaf);
  (void)InitWithPath(newPath);
  (void)AppendPathNode(leaf, false);
  return BQ_OK;
}

bqresult bqLocalFile::CopyTo(bqIFile* aNewParent, const bqAString& aNewName) {
  return CopyOrMove(aNewParent, aNewName, 0);
}
bqresult bqLocalFile::CopyToFollowingLinks(bqIFile* aNewParent, const bqAString& aNewName) {
  return CopyOrMove(aNewParent, aNewName, FollowLinks);
}
bqresult bqLocalFile::MoveTo(bqIFile* aNewParent, const bqAString& aNewName) {
  return CopyOrMove(aNewParent, aNewName, MoveNotCopy);
}
bqresult bqLocalFile::MoveToFollowingLinks(bqIFile* aNewParent, const bqAString& aNewName) {
  return CopyOrMove(aNewParent, aNewName, MoveNotCopy | FollowLinks);
}

// Defines the code-page form of a copy, move or rename: the name is converted and the UTF-16 form
// does the work. An empty name skips the conversion and arrives as empty, meaning "keep the leaf
// name". A name that cannot be converted fails before the disk is touched.
#define BQ_NATIVE_NAME_VARIANT(Native, Wide, CheckInit)                           \
  bqresult bqLocalFile::Native(bqIFile* aNewParent, const bqACString& aNewName) { \
    if ((CheckInit) && mPath.IsEmpty()) {                                         \
      return BQ_ERROR_NOT_INITIALIZED;                                            \
    }                                                                             \
    bqString wide;                                                                \
    if (!aNewName.IsEmpty()) {                                                    \
      bqresult rv = ConvertToWide(aNewName, wide);                                \
      if (BQ_FAILED(rv)) {                                                        \
        return rv;                                                                \
      }                                                                           \
    }                                                                             \
    return Wide(aNewParent, wide);                                                \
  }

// The last argument tells whether an empty path is refused before the conversion; where it is
// false, the UTF-16 form gets to judge it.
BQ_NATIVE_NAME_VARIANT(CopyToNative, CopyTo, true)
BQ_NATIVE_NAME_VARIANT(CopyToFollowingLinksNative, CopyToFollowingLinks, false)
BQ_NATIVE_NAME_VARIANT(MoveToNative, MoveTo, true)
BQ_NATIVE_NAME_VARIANT(MoveToFollowingLinksNative, MoveToFollowingLinks, true)
BQ_NATIVE_NAME_VARIANT(RenameToNative, RenameTo, false)

#undef BQ_NATIVE_NAME_VARIANT

bqresult bqLocalFile::RenameTo(bqIFile* aNewParent, const bqAString& aNewName) {
  // Like a move, but without copying as a fallback, without following a linked destination and
  // without pointing the object at the new place.
  bqresult rv = ResolveAndStat();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (aNewParent) {
    bool isDirectory = false;
    rv = PrepareDestination(aNewParent, &isDirectory);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (!isDirectory) {
      return BQ_ERROR_FILE_DESTINATION_NOT_DIR;
    }
    return CopyOrMoveOneFile(aNewParent, aNewName, RenameOnly);
  }
  bqCOMPtr<bqIFile> parent;
  rv = OwnDirectoryAsDestination(this, aNewName, parent);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // The item stays in its directory, so its inherited rights are already those of that directory.
  return CopyOrMoveOneFile(parent, aNewName, RenameOnly | NoAclReset);
}

// ---- Opening -----------------------------------------------------------------------------------

bqresult bqLocalFile::OpenPathDescriptor(const bqAString& aPath, int32_t aFlags, int32_t aMode,
                                         bool aShareDelete, KTFileDesc** aResult) {
  // Translates the runtime's flags to CreateFileW and wraps the handle. For example 0x02 | 0x08 |
  // 0x20 asks for GENERIC_WRITE with CREATE_ALWAYS: write only, made when missing, emptied when
  // present. On failure aResult is null, so callers need not clear it.
  DWORD access = 0;
  if (aFlags & (kOpenReadOnly | kOpenReadWrite)) {
    access |= GENERIC_READ;
  }
  if (aFlags & (kOpenWriteOnly | kOpenReadWrite)) {
    access |= GENERIC_WRITE;
  }
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (aShareDelete ? FILE_SHARE_DELETE : 0);
  DWORD disposition;
  // With create: exclusive fails on an existing file and wins over truncate, truncate empties or
  // makes it, and neither opens or makes it. Without create the file must exist.
  if (aFlags & kOpenCreate) {
    if (aFlags & kOpenExclusive) {
      disposition = CREATE_NEW;
    } else {
      disposition = (aFlags & kOpenTruncate) ? CREATE_ALWAYS : OPEN_ALWAYS;
    }
  } else {
    disposition = (aFlags & kOpenTruncate) ? TRUNCATE_EXISTING : OPEN_EXISTING;
  }
  DWORD flags = 0;
  if (aFlags & kOpenSync) {
    flags |= FILE_FLAG_WRITE_THROUGH;
  }
  // The cast keeps the comparison unsigned, as the flag is the sign bit of aFlags.
  if (static_cast<uint32_t>(aFlags) & DELETE_ON_CLOSE) {
    flags |= FILE_FLAG_DELETE_ON_CLOSE;
  }
  if (static_cast<uint32_t>(aFlags) & OS_READAHEAD) {
    flags |= FILE_FLAG_SEQUENTIAL_SCAN;
  }
  // Only opens that may create or empty the file consider the mode, so an ordinary open can pass 0
  // for it.
  if (!(aMode & 0222) && (aFlags & (kOpenCreate | kOpenTruncate))) {
    flags |= FILE_ATTRIBUTE_READONLY;
  }
  const bqString path(aPath);
  HANDLE handle = CreateFileW(W(path), access, share, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *aResult = nullptr;
    return ConvertWinError(GetLastError());
  }
  // On success the descriptor owns the handle; on failure it is still ours and must be closed.
  KTFileDesc* fd = KT_ImportFile(handle);
  if (!fd) {
    bqresult rv = halvane::ResultFromPortableRuntimeError();
    CloseHandle(handle);
    *aResult = nullptr;
    return rv;
  }
  // CreateFileW was not asked for append access, so the runtime's descriptor has to do the
  // appending.
  if (aFlags & kOpenAppend) {
    KT_SetFileDescAppend(fd, 1);
  }
  *aResult = fd;
  return BQ_OK;
}

bqresult bqLocalFile::OpenKerntimeFileDesc(int32_t aFlags, int32_t aMode, KTFileDesc** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqresult rv = OpenPathDescriptor(mPath, aFlags, aMode, false, aResult);
  // Other success codes are folded into BQ_OK, so callers may compare with it.
  return BQ_FAILED(rv) ? rv : BQ_OK;
}

bqresult bqLocalFile::OpenKerntimeFileDescDeletable(int32_t aFlags, int32_t aMode,
                                                    KTFileDesc** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The true shares deletion, so another handle may delete or rename the file while this one is
  // open.
  bqresult rv = OpenPathDescriptor(mPath, aFlags, aMode, true, aResult);
  return BQ_FAILED(rv) ? rv : BQ_OK;
}

bqresult bqLocalFile::OpenStdioFile(const char* aMode, FILE** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqString mode;
  for (const char* p = aMode ? aMode : ""; *p; ++p) {
    // Widened through unsigned char, so a byte above 0x7F does not turn into a negative value.
    mode.AppendChar(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  }
  *aResult = _wfopen(W(mPath), W(mode));
  return *aResult ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult bqLocalFile::LoadLibrary(KTLibrary** aResult) {
  if (mPath.IsEmpty()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  KTLibSpec libSpec;
  libSpec.type = KT_LibSpec_PathnameU;
  // Borrows mPath's buffer, so mPath must not change until the load call returns.
  libSpec.value.pathname_u = mPath.get();
  *aResult = KT_LoadLibraryWithFlags(libSpec, 0);
  // The reason for a failed load is not passed on; each one is reported as BQ_ERROR_INVALID_ARG.
  return *aResult ? BQ_OK : BQ_ERROR_INVALID_ARG;
}

// ---- Queries -----------------------------------------------------------------------------------

bqresult bqLocalFile::Exists(bool* aResult) {
  bqresult rv = StartQuery(mPath, aResult);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Without this the answer could come from a stat taken before the file was made or deleted.
  MarkStale();
  rv = ResolveAndStat();
  *aResult = BQ_SUCCEEDED(rv) || rv == BQ_ERROR_FILE_IS_LOCKED;
  return BQ_OK;
}

bqresult bqLocalFile::IsReadable(bool* aResult) {
  bqresult rv = StartQuery(mPath, aResult);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Being able to stat the file is the whole test; it is not opened, and a missing file gives an
  // error instead of false.
  rv = ResolveAndStat();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = true;
  return BQ_OK;
}

bqresult bqLocalFile::IsWritable(bool* aResult) {
  bqresult rv = StartQuery(mPath, aResult);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // StartQuery refused an empty path, so the target is always had.
  (void)RefreshTargetPath();
  DWORD attributes;
  rv = AttributesOf(mTargetPath, &attributes);
  if (BQ_FAILED(rv)) {
    if (rv == BQ_ERROR_FILE_ACCESS_DENIED) {
      *aResult = true;
      return BQ_OK;
    }
    if (rv != BQ_ERROR_FILE_IS_LOCKED) {
      return rv;
    }
    // A locked file hides its attributes, so it is treated as an ordinary file and the open below
    // decides.
    attributes = 0;
  }
  // On a directory the read-only attribute does not stop files from being created inside, so this
  // test comes before the read-only one.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    *aResult = true;
    return BQ_OK;
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    return BQ_OK;
  }
  // Opening for writing brings in access rights, which the attributes do not show. OPEN_EXISTING
  // neither makes nor empties a file, so the probe changes nothing.
  HANDLE handle = CreateFileW(W(mTargetPath), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    *aResult = true;
    return BQ_OK;
  }
  rv = ConvertWinError(GetLastError());
  if (rv == BQ_ERROR_FILE_ACCESS_DENIED) {
    return BQ_OK;
  }
  // Somebody else has the file open at the moment; that is no lack of permission, so it counts as
  // writable.
  if (rv == BQ_ERROR_FILE_IS_LOCKED) {
    *aResult = true;
    return BQ_OK;
  }
  return rv;
}

// Defines a query that reads the target's attributes from disk on each call and tests one bit.
// When they cannot be read, the converted error is returned and aResult stays false, so a caller
// has to look at the code to tell "no" from "unknown".
#define BQ_ATTRIBUTE_QUERY(Name, Test)                           \
  bqresult bqLocalFile::Name(bool* aResult) {                    \
    if (!aResult) {                                              \
      return BQ_ERROR_INVALID_ARG;                               \
    }                                                            \
    *aResult = false;                                            \
    bqresult rv = RefreshTargetPath();                           \
    if (BQ_FAILED(rv)) {                                         \
      return rv;                                                 \
    }                                                            \
    const DWORD attributes = GetFileAttributesW(W(mTargetPath)); \
    if (attributes == INVALID_FILE_ATTRIBUTES) {                 \
      return ConvertWinError(GetLastError());                    \
    }                                                            \
    *aResult = (Test);                                           \
    return BQ_OK;                                                \
  }

// IsFile is simply the opposite of IsDirectory, so devices and other odd items count as files.
BQ_ATTRIBUTE_QUERY(IsDirectory, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
BQ_ATTRIBUTE_QUERY(IsFile, (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
BQ_ATTRIBUTE_QUERY(IsHidden, (attributes & FILE_ATTRIBUTE_HIDDEN) != 0)
BQ_ATTRIBUTE_QUERY(IsSpecial, (attributes & FILE_ATTRIBUTE_SYSTEM) != 0)

#undef BQ_ATTRIBUTE_QUERY

bqresult bqLocalFile::IsSymlink(bool* aResult) { return StartQuery(mPath, aResult); }

// Compares the text after the last dot with one of two lists, ignoring ASCII case: the short
// launch list or the long executable one. The path must exist, since its attributes are read first
// to rule out directories.
bqresult bqLocalFile::IsExecutableByExtension(bool aLaunchList, bool* aResult) {
  if (mPath.IsEmpty()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = false;
  bqresult rv = RefreshTargetPath();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  DWORD attributes;
  rv = AttributesOf(mTargetPath, &attributes);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    return BQ_OK;
  }
  std::u16string_view path = View(mPath);
  // Windows ignores dots and spaces at the end of a name, so "setup.exe. " opens setup.exe and has
  // to be judged by ".exe".
  while (path.size() > 1 && (path.back() == u'.' || path.back() == u' ')) {
    path.remove_suffix(1);
  }
  const size_t dot = path.rfind(u'.');
  if (dot == std::u16string_view::npos) {
    return BQ_OK;
  }
  const std::u16string_view extension = path.substr(dot);
  if (aLaunchList) {
    for (const char* candidate : kLaunchExtensions) {
      if (EqualsAsciiIgnoringCase(extension, candidate)) {
        *aResult = true;
      }
    }
  } else {
    for (const char* candidate : kExecutableExtensions) {
      if (EqualsAsciiIgnoringCase(extension, candidate)) {
        *aResult = true;
        break;
      }
    }
  }
  return BQ_OK;
}

bqresult bqLocalFile::IsExecutable(bool* aResult) {
  return IsExecutableByExtension(false, aResult);
}

bqresult bqLocalFile::GetReadOnly(bool* aReadOnly) {
  if (!aReadOnly) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Looks at the path itself, not the resolved target; any failure to read the attributes is
  // reported as an invalid path.
  const DWORD attributes = GetFileAttributesW(W(mPath));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return BQ_ERROR_FILE_INVALID_PATH;
  }
  *aReadOnly = attributes & FILE_ATTRIBUTE_READONLY;
  return BQ_OK;
}

bqresult bqLocalFile::SetReadOnly(bool aReadOnly) {
  const DWORD attributes = GetFileAttributesW(W(mPath));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return BQ_ERROR_FILE_INVALID_PATH;
  }
  // The other attributes are carried over, because SetFileAttributesW replaces the whole set.
  const DWORD updated =
      aReadOnly ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~FILE_ATTRIBUTE_READONLY);
  if (!SetFileAttributesW(W(mPath), updated)) {
    return BQ_ERROR_FAILURE;
  }
  MarkStale();
  return BQ_OK;
}

bqresult bqLocalFile::GetRawAttributes(uint32_t* aAttributes) {
  if (!aAttributes) {
    return BQ_ERROR_INVALID_ARG;
  }
  const DWORD attributes = GetFileAttributesW(W(mPath));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return ConvertWinError(GetLastError());
  }
  *aAttributes = attributes;
  return BQ_OK;
}

bqresult bqLocalFile::SetRawAttributes(uint32_t aBits, uint32_t aMask) {
  const DWORD attributes = GetFileAttributesW(W(mPath));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return ConvertWinError(GetLastError());
  }
  // Bits outside aMask keep their old value. With old 0x21, aMask 0x03 and aBits 0x02 the result
  // is 0x02 | 0x20 = 0x22.
  if (!SetFileAttributesW(W(mPath), aBits | (attributes & ~aMask))) {
    return ConvertWinError(GetLastError());
  }
  MarkStale();
  return BQ_OK;
}

// ---- Permissions -------------------------------------------------------------------------------

namespace {
// Folds the user, group and other bits into the owner bits that _wchmod knows: 0644 gives 0600,
// 0444 gives 0400, 0222 gives 0200 and 0111 gives 0.
int ChmodMode(uint32_t aPermissions) {
  const bool write = aPermissions & 0222;
  const bool read = aPermissions & 0444;
  if (write && read) {
    return 0600;
  }
  return write ? 0200 : (read ? 0400 : 0);
}
}  // namespace

bqresult bqLocalFile::GetPermissions(uint32_t* aPermissions) {
  if (!aPermissions) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The mode is put together from IsWritable and the extension, as Windows keeps no such bits;
  // read permission is assumed for a file that can be statted.
  bqresult rv = ResolveAndStat();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bool writable = false;
  rv = IsWritable(&writable);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bool executable = false;
  rv = IsExecutableByExtension(false, &executable);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // A writable file with an executable extension gives 0777, the same file made read-only 0555;
  // other files give 0666 or 0444.
  if (executable) {
    *aPermissions = writable ? 0777 : 0555;
  } else {
    *aPermissions = writable ? 0666 : 0444;
  }
  return BQ_OK;
}

bqresult bqLocalFile::GetPermissionsOfLink(uint32_t* aPermissions) {
  if (!aPermissions) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (mPath.IsEmpty()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // Uses the read-only attribute alone, without the trial open or the extension test of
  // GetPermissions, so the answer here is 0444 or 0666.
  const DWORD attributes = GetFileAttributesW(W(mPath));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return BQ_ERROR_FILE_INVALID_PATH;
  }
  *aPermissions = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  return BQ_OK;
}

bqresult bqLocalFile::SetPermissions(uint32_t aPermissions) {
  if (mPath.IsEmpty()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // An empty path was refused above, so the target is always had.
  (void)RefreshTargetPath();
  // _wchmod reports through errno, not GetLastError, so a failure is returned as a general one.
  if (_wchmod(W(mTargetPath), ChmodMode(aPermissions)) == -1) {
    return BQ_ERROR_FAILURE;
  }
  MarkStale();
  return BQ_OK;
}

bqresult bqLocalFile::SetPermissionsOfLink(uint32_t aPermissions) {
  if (_wchmod(W(mPath), ChmodMode(aPermissions)) == -1) {
    return BQ_ERROR_FAILURE;
  }
  MarkStale();
  return BQ_OK;
}

// ---- Sizes -------------------------------------------------------------------------------------

bqresult bqLocalFile::GetFileSize(int64_t* aSize) {
  if (!aSize) {
    return BQ_ERROR_INVALID_ARG;
  }
  // May use the cached stat; code that changes the size through this object calls MarkStale so
  // that the next query sees it.
  bqresult rv = ResolveAndStat();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aSize = mStat.size;
  return BQ_OK;
}

bqresult bqLocalFile::GetFileSizeOfLink(int64_t* aSize) {
  if (!aSize) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (mPath.IsEmpty()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // Goes past the cache into a local record, so mStat still describes the resolved file.
  StatRecord stat;
  if (BQ_FAILED(StatPath(mPath, stat))) {
    return BQ_ERROR_FILE_INVALID_PATH;
  }
  *aSize = stat.size;
  return BQ_OK;
}

bqresult bqLocalFile::SetFileSize(int64_t aSize) {
  if (mPath.IsEmpty()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // OPEN_EXISTING keeps this from making a file, and the missing write sharing makes the open fail
  // while somebody else is writing.
  HANDLE handle = CreateFileW(W(mPath), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return ConvertWinError(GetLastError());
  }
  LARGE_INTEGER distance;
  distance.QuadPart = aSize;
  bqresult rv = BQ_OK;
  // The end of the file is set at the current position, so the pointer has to move first. A size
  // below the present one cuts the file, and a larger one extends it.
  if (!SetFilePointerEx(handle, distance, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
    rv = BQ_ERROR_FAILURE;
  } else {
    MarkStale();
  }
  CloseHandle(handle);
  return rv;
}

bqresult bqLocalFile::GetDiskSpaceAvailable(int64_t* aBytes) {
  return GetDiskQuantity(DiskQuantity::Available, aBytes);
}

bqresult bqLocalFile::GetDiskCapacity(int64_t* aBytes) {
  return GetDiskQuantity(DiskQuantity::Capacity, aBytes);
}

// For a regular file its directory answers. Only the free-space query clears the output first and
// gives up when the directory cannot be had; the capacity query then asks the file's own path.
bqresult bqLocalFile::GetDiskQuantity(DiskQuantity aQuantity, int64_t* aBytes) {
  if (mPath.IsEmpty()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (!aBytes) {
    return BQ_ERROR_INVALID_ARG;
  }
  const bool available = aQuantity == DiskQuantity::Available;
  if (available) {
    *aBytes = 0;
  }
  bqresult rv = ResolveAndStat();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // GetDiskFreeSpaceExW wants a directory, so a file passes the question to its parent, which is
  // not a regular file and answers it with the call below.
  if (mStat.type == 1) {
    bqCOMPtr<bqIFile> parent;
    rv = GetParent(getter_AddRefs(parent));
    if (BQ_FAILED(rv) && available) {
      return rv;
    }
    if (BQ_SUCCEEDED(rv) && parent) {
      return available ? parent->GetDiskSpaceAvailable(aBytes) : parent->GetDiskCapacity(aBytes);
    }
  }
  ULARGE_INTEGER bytes;
  // The first output is the space free for the calling user, which quotas can make smaller than
  // the free space of the disk; the second is the total size. Null skips the one not asked for.
  if (!GetDiskFreeSpaceExW(W(mTargetPath), available ? &bytes : nullptr,
                           available ? nullptr : &bytes, nullptr)) {
    return ConvertWinError(GetLastError());
  }
  *aBytes = static_cast<int64_t>(bytes.QuadPart);
  return BQ_OK;
}

// ---- Times -------------------------------------------------------------------------------------

#define BQ_TIME_GETTER(Name, Field, OfLink)    \
  bqresult bqLocalFile::Name(int64_t* aTime) { \
    if (!aTime) {                              \
      return BQ_ERROR_INVALID_ARG;             \
    }                                          \
    if (mPath.IsEmpty()) {                     \
      return BQ_ERROR_NOT_INITIALIZED;         \
    }                                          \
    if (OfLink) {                              \
      StatRecord stat;                         \
      bqresult rv = StatPath(mPath, stat);     \
      if (BQ_FAILED(rv)) {                     \
        return rv;                             \
      }                                        \
      *aTime = stat.Field / 1000;              \
      return BQ_OK;                            \
    }                                          \
    bqresult rv = ResolveAndStat();            \
    if (BQ_FAILED(rv)) {                       \
      return rv;                               \
    }                                          \
    *aTime = mStat.Field / 1000;               \
    return BQ_OK;                              \
  }

// The stat fields are in microseconds and the interface in milliseconds, so 1500000 becomes 1500.
// The last argument picks the source: false uses the cached stat of the resolved file, true a new
// stat of the path itself.
BQ_TIME_GETTER(GetLastModifiedTime, modifyTime, false)
BQ_TIME_GETTER(GetLastModifiedTimeOfLink, modifyTime, true)
BQ_TIME_GETTER(GetLastAccessedTime, accessTime, false)
BQ_TIME_GETTER(GetLastAccessedTimeOfLink, accessTime, true)
BQ_TIME_GETTER(GetCreationTime, creationTime, false)
BQ_TIME_GETTER(GetCreationTimeOfLink, creationTime, true)

#undef BQ_TIME_GETTER

bqresult bqLocalFile::SetModDate(int64_t aTime, bool aAccessTime) {
  // Shared by the four setters below; aAccessTime picks which of the two times is written.
  if (mPath.IsEmpty()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory, so its times can be set
  // too. Nothing is shared, so the open fails while another handle has conflicting access.
  HANDLE handle = CreateFileW(W(mPath), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return ConvertWinError(GetLastError());
  }
  // Zero means now, so 1970-01-01 00:00 itself cannot be set. KT_Now counts microseconds, hence
  // the division.
  if (aTime == 0) {
    aTime = KT_Now() / 1000;
  }
  KTExplodedTime exploded;
  // Milliseconds back to the runtime's microseconds, split up in UTC, which is what
  // SystemTimeToFileTime expects.
  KT_ExplodeTime(aTime * 1000, KT_GMTParameters, &exploded);
  SYSTEMTIME system;
  system.wYear = static_cast<WORD>(exploded.year);
  // The runtime counts months from 0 and SYSTEMTIME from 1, so January goes from 0 to 1.
  system.wMonth = static_cast<WORD>(exploded.month + 1);
  system.wDayOfWeek = static_cast<WORD>(exploded.wday);
  system.wDay = static_cast<WORD>(exploded.mday);
  system.wHour = static_cast<WORD>(exploded.hour);
  system.wMinute = static_cast<WORD>(exploded.min);
  system.wSecond = static_cast<WORD>(exploded.sec);
  // 123000 microseconds become 123 milliseconds; anything finer is lost.
  system.wMilliseconds = static_cast<WORD>(exploded.usec / 1000);
  FILETIME time;
  bqresult rv = BQ_OK;
  if (!SystemTimeToFileTime(&system, &time) ||
      !SetFileTime(handle, nullptr, aAccessTime ? &time : nullptr, aAccessTime ? nullptr : &time)) {
    // The error is read before CloseHandle, which could replace it.
    rv = ConvertWinError(GetLastError());
  }
  CloseHandle(handle);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  MarkStale();
  return BQ_OK;
}

bqresult bqLocalFile::SetLastModifiedTime(int64_t aTime) { return SetModDate(aTime, false); }
bqresult bqLocalFile::SetLastModifiedTimeOfLink(int64_t aTime) { return SetModDate(aTime, false); }
bqresult bqLocalFile::SetLastAccessedTime(int64_t aTime) { return SetModDate(aTime, true); }
bqresult bqLocalFile::SetLastAccessedTimeOfLink(int64_t aTime) { return SetModDate(aTime, true); }

// ---- Listing -----------------------------------------------------------------------------------

bqresult bqLocalFile::GetDirectoryEntries(bqIDirectoryEnumerator** aEntries) {
  if (!aEntries) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aEntries = nullptr;
  // The three-character path "\\." stands for the machine itself, and its entries are the logical
  // drives. The length is compared first, which spares building a string for other paths.
  if (mPath.Length() == 3 && mPath.EqualsString(bqString(u"\\\\."))) {
    return halvane::io::NewLogicalDriveEnumerator(mDevicePathSyntax, aEntries);
  }
  return halvane::io::NewDirEntryEnumerator(this, aEntries);
}
