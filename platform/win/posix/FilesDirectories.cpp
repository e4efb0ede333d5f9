// Attributes, deletion, directories, moves, copies and directory listings.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/win/advapi32_security.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/Handles.h"
#include "platform/win/core/LastError.h"
#include "platform/win/core/Paths.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/posix/FilesInternal.h"

using namespace winpal;
using namespace winpal::detail;

namespace {

// Returns FALSE so a caller can set the last error and leave in one statement. The caller must
// pass an errno value that no later call has had a chance to overwrite.
BOOL FailFromErrno(int aErrno, const std::string& aPath,
                   ErrnoFamily aFamily = ErrnoFamily::kGeneric) {
  SetLastErrorFromErrnoAtPath(aErrno, aPath, aFamily);
  return FALSE;
}

// Resolves a path and takes its status; false with the last error set (2 or 3 when missing).
bool ResolveExisting(LPCWSTR aPath, ResolvedPath& aResolved, HostStatus& aStatus) {
  if (!WindowsPathToHost(aPath, aResolved)) return false;
  if (!StatHostPath(aResolved.mHostPath, aStatus)) {
    // The path goes along with errno because ENOENT alone cannot tell a missing file (2) from a
    // missing parent directory (3).
    SetLastErrorFromErrnoAtPath(errno, aResolved.mHostPath);
    return false;
  }
  return true;
}

// The name is copied without a length check, so aName must be shorter than MAX_PATH units; the
// listing loop in FindFirstFileExW filters longer ones out. The terminator after the name comes
// from the memset.
void FillFindData(const std::string& aHostPath, const std::u16string& aName,
                  const HostStatus& aStatus, WIN32_FIND_DATAW& aData) {
  memset(&aData, 0, sizeof(aData));
  aData.dwFileAttributes = WindowsAttributes(aHostPath, aStatus);
  aData.ftCreationTime =
      aStatus.mHasBirth ? FiletimeFromNanoseconds(aStatus.mBirthNs) : FILETIME{0, 0};
  aData.ftLastAccessTime = FiletimeFromNanoseconds(aStatus.mAccessNs);
  aData.ftLastWriteTime = FiletimeFromNanoseconds(aStatus.mWriteNs);
  // The 64-bit size is split into two 32-bit halves: 0x100000005 bytes gives high 1 and low 5.
  aData.nFileSizeHigh = static_cast<DWORD>(aStatus.mSize >> 32);
  aData.nFileSizeLow = static_cast<DWORD>(aStatus.mSize & 0xFFFFFFFFu);
  if (aStatus.mIsLink) aData.dwReserved0 = 0xA000000Cu;  // IO_REPARSE_TAG_SYMLINK
  memcpy(aData.cFileName, aName.data(), aName.size() * sizeof(WCHAR));
}

// Folds only A to Z; any other letter must match exactly, so an accented capital differs from its
// small form.
char16_t FoldAscii(char16_t aUnit) {
  return aUnit >= u'A' && aUnit <= u'Z' ? static_cast<char16_t>(aUnit - u'A' + u'a') : aUnit;
}

// Wildcard match of a name against '*' and '?', ASCII case ignored.
bool MatchesPattern(std::u16string_view aPattern, std::u16string_view aName) {
  // Greedy match that remembers only the latest '*'. For "a*c" against "abcc", 'a' matches, the
  // star first takes nothing, then 'b', and 'c' matches the third unit. One unit is left over, so
  // the star takes "bc" and 'c' matches the last unit.
  size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < aName.size()) {
    if (p < aPattern.size() &&
        (aPattern[p] == u'?' || FoldAscii(aPattern[p]) == FoldAscii(aName[n]))) {
      ++p, ++n;
    } else if (p < aPattern.size() && aPattern[p] == u'*') {
      // The star starts out covering nothing; starN is the first name unit it has not swallowed.
      starP = p++, starN = n;
    } else if (starP != std::u16string_view::npos) {
      // On a mismatch the latest star swallows one more unit and matching restarts just after it.
      // Earlier stars need no retry, since the latest one can absorb whatever they would have.
      p = starP + 1, n = ++starN;
    } else {
      return false;
    }
  }
  while (p < aPattern.size() && aPattern[p] == u'*') ++p;
  // Leftover stars may stand for nothing, so "ab*" matches "ab"; anything else left over, as in
  // "ab?", means the name was too short.
  return p == aPattern.size();
}

// The state behind a search handle: a snapshot of the matches, filled completely before the handle
// exists, so later changes to the directory do not show up in the search.
class FindObject : public HandleObject {
 public:
  FindObject() : HandleObject(HandleKind::kFind) {}
  std::vector<WIN32_FIND_DATAW> mEntries;
  // Index of the entry the next FindNextFileW returns; equal to mEntries.size() once the search is
  // used up.
  size_t mNext = 0;
};

// Copies from the current offset of aFrom to its end. On false, errno describes the failure, and
// the caller must save it before closing anything.
bool CopyData(int aFrom, int aTo) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = read(aFrom, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    ssize_t done = 0;
    // A write may accept fewer bytes than offered. With 65536 bytes read and 40960 accepted, the
    // next round offers the remaining 24576 from offset 40960.
    while (done < got) {
      ssize_t wrote = write(aTo, buffer + done, static_cast<size_t>(got - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        // A write that returns 0 sets no errno, so one is supplied here to give the caller a
        // meaningful error to translate.
        if (wrote == 0) errno = ENOSPC;
        return false;
      }
      done += wrote;
    }
  }
}

// Copies a regular file's data, read-only state, stored attributes and last-write time.
bool CopyRegularFile(const std::string& aFrom, const HostStatus& aFromStatus,
                     const std::string& aTo, bool aTargetExisted) {
  int in = open(aFrom.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    SetLastErrorFromErrnoAtPath(errno, aFrom);
    return false;
  }
  // O_TRUNC empties an existing target at once, before any data is read, so callers must make
  // every check that could refuse the copy before coming here.
  int out = open(aTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    SetLastErrorFromErrnoAtPath(errno, aTo);
    close(in);
    return false;
  }
  bool ok = CopyData(in, out);
  // Saved now because the metadata calls and close below may overwrite errno.
  int err = errno;
  if (ok) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Only the last-write time is carried over; UTIME_OMIT leaves the target's access time alone.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = aFromStatus.mWriteNs / 1000000000;
    times[1].tv_nsec = aFromStatus.mWriteNs % 1000000000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder, which
    // futimens rejects. A value of -1 ns gives 0 s and -1 ns, corrected here to -1 s and 999999999
    // ns.
    if (times[1].tv_nsec < 0) {
      times[1].tv_nsec += 1000000000;
      --times[1].tv_sec;
    }
    // Must follow the data copy, because each write would set the last-write time to the present
    // again.
    futimens(out, times);
    HostStatus fresh;
    if (StatDescriptor(out, fresh)) {
      // The attributes are read from the source but stored under the target's own fresh status,
      // since the source's status describes a different file.
      SetStoredAttributes(aTo, fresh, StoredAttributes(aFrom, aFromStatus));
      // A source counts as read-only when nobody has a write bit. A target created as 0644 then
      // becomes 0444. The open descriptor stays usable after the change.
      if ((aFromStatus.mMode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        fchmod(out, fresh.mMode & 07555 & ~(S_IWUSR | S_IWGRP | S_IWOTH));
      }
    }
  }
  close(in);
  // Some file systems report a failed write only at close, so the copy counts as done only after
  // it. An earlier error takes precedence over one from close.
  if (close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    // Only a file that this call created is removed after a failure; a name that was there before
    // stays.
    if (!aTargetExisted) unlink(aTo.c_str());
    SetLastErrorFromErrno(err);
  }
  return ok;
}

}  // namespace

extern "C" {

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  if (FailIfInjected("GetFileAttributesW")) return INVALID_FILE_ATTRIBUTES;
  ResolvedPath resolved;
  HostStatus status;
  if (!ResolveExisting(lpFileName, resolved, status)) return INVALID_FILE_ATTRIBUTES;
  return WindowsAttributes(resolved.mHostPath, status);
}

BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                          LPVOID lpFileInformation) {
  // The arguments are checked before fault injection, so a bad call reports
  // ERROR_INVALID_PARAMETER even while a fault is armed.
  if (fInfoLevelId != GetFileExInfoStandard || !lpFileInformation) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  if (FailIfInjected("GetFileAttributesExW")) return FALSE;
  ResolvedPath resolved;
  HostStatus status;
  if (!ResolveExisting(lpFileName, resolved, status)) return FALSE;
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
  data->dwFileAttributes = WindowsAttributes(resolved.mHostPath, status);
  data->ftCreationTime =
      status.mHasBirth ? FiletimeFromNanoseconds(status.mBirthNs) : FILETIME{0, 0};
  data->ftLastAccessTime = FiletimeFromNanoseconds(status.mAccessNs);
  data->ftLastWriteTime = FiletimeFromNanoseconds(status.mWriteNs);
  // Directories report size 0, whatever size the host gives for the directory itself.
  data->nFileSizeHigh = status.mIsDirectory ? 0 : static_cast<DWORD>(status.mSize >> 32);
  data->nFileSizeLow = status.mIsDirectory ? 0 : static_cast<DWORD>(status.mSize & 0xFFFFFFFFu);
  return TRUE;
}

// The requested bits go to two places. For a file, read-only becomes the host's write bits while
// hidden, system and archive are stored separately; for a directory, all four are stored. Other
// bits are ignored.
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
  if (FailIfInjected("SetFileAttributesW")) return FALSE;
  ResolvedPath resolved;
  HostStatus status;
  if (!ResolveExisting(lpFileName, resolved, status)) return FALSE;
  const std::string& path = resolved.mHostPath;
  if (status.mIsLink) {
    // The attributes of a link are its target's here (links have no extended attributes).
    struct stat target;
    // Both stat and chmod follow the link, so the status is switched to the target's identity and
    // mode to keep the later steps on the same object. A dangling link fails here.
    if (stat(path.c_str(), &target) != 0) return FailFromErrno(errno, path);
    status.mIsLink = false;
    status.mDevice = target.st_dev;
    status.mInode = target.st_ino;
    status.mMode = target.st_mode;
  }
  const bool readOnly = (dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  uint32_t stored =
      dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
  if (status.mIsDirectory) {
    if (readOnly)
      stored |= FILE_ATTRIBUTE_READONLY;  // never taken from the mode: see IsWindowsReadOnly
  } else {
    mode_t mode = status.mMode & 07777;
    // Setting read-only removes all three write bits (0664 becomes 0444), while clearing it gives
    // back only the owner's (0444 becomes 0644). An already writable file keeps its mode, and
    // chmod is then skipped.
    mode_t wanted = readOnly ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    if (wanted != mode && chmod(path.c_str(), wanted) != 0) return FailFromErrno(errno, path);
  }
  if (!SetStoredAttributes(path, status, stored)) return FailFromErrno(errno, path);
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
  if (FailIfInjected("DeleteFileW")) return FALSE;
  ResolvedPath resolved;
  HostStatus status;
  if (!ResolveExisting(lpFileName, resolved, status)) return FALSE;
  // A directory (not a link to one) is not a file; a read-only file cannot be deleted.
  if ((status.mIsDirectory && !status.mIsLink) || IsWindowsReadOnly(resolved.mHostPath, status)) {
    return FailWith(ERROR_ACCESS_DENIED);
  }
  // A file held open without sharing cannot be deleted. Holding the exclusive lock meanwhile
  // keeps an exclusive open from slipping in between the check and the unlink: it would keep a
  // file nobody else could find.
  int held = -1;
  // A link is removed as itself, so its target's sharing state does not matter and no lock is
  // taken.
  if (!status.mIsLink) {
    // O_NONBLOCK keeps the open from hanging on a FIFO. A failed open does not stop the deletion,
    // because unlink depends on rights to the directory, not on being able to read the file.
    held = open(resolved.mHostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Only EWOULDBLOCK means that someone else holds a conflicting lock. Other flock failures,
    // such as a file system without locks, let the deletion go on.
    if (held >= 0 && flock(held, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      close(held);
      return FailWith(ERROR_SHARING_VIOLATION);
    }
  }
  const int rv = unlink(resolved.mHostPath.c_str());
  const int err = errno;
  // Closing the descriptor releases the lock, so it comes after the unlink; errno was saved first
  // because close may change it.
  if (held >= 0) close(held);
  if (rv != 0) return FailFromErrno(err, resolved.mHostPath);
  ForgetStoredAttributes(status);
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  if (FailIfInjected("CreateDirectoryW")) return FALSE;
  ResolvedPath resolved;
  if (!WindowsPathToHost(lpPathName, resolved)) return FALSE;
  const auto* descriptor =
      lpSecurityAttributes
          ? static_cast<const SECURITY_DESCRIPTOR*>(lpSecurityAttributes->lpSecurityDescriptor)
          : nullptr;
  // A descriptor marked as having an access list but holding a null pointer grants access to
  // everyone on Windows, so it is treated like having no list.
  const ACL* acl =
      descriptor && (descriptor->Control & SE_DACL_PRESENT) ? descriptor->Dacl : nullptr;
  // An access list keeps everyone but its entries out; the host can only keep out everyone else.
  if (mkdir(resolved.mHostPath.c_str(), acl ? 0700 : 0777) != 0) {
    int err = errno;
    // A missing parent is "path not found" for directories too.
    if (err == ENOENT) return FailWith(ERROR_PATH_NOT_FOUND);
    return FailFromErrno(err, resolved.mHostPath);
  }
  // Recorded only once the directory exists, so a failed mkdir leaves no entry behind.
  if (acl) RecordDirectoryAccessList(lpPathName, acl, acl->AclSize);
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
  if (FailIfInjected("RemoveDirectoryW")) return FALSE;
  ResolvedPath resolved;
  HostStatus status;
  if (!ResolveExisting(lpPathName, resolved, status)) return FALSE;
  const std::string& path = resolved.mHostPath;
  // A link to a directory also passes this test; the next branch tells the two apart, since rmdir
  // does not work on a link.
  if (!status.mIsDirectory) return FailWith(ERROR_DIRECTORY);
  if (status.mIsLink) {
    // A directory link is removed as the link itself, as Windows removes a directory junction.
    if (unlink(path.c_str()) != 0) return FailFromErrno(errno, path);
    return TRUE;
  }
  if (IsWindowsReadOnly(path, status)) return FailWith(ERROR_ACCESS_DENIED);
  if (rmdir(path.c_str()) != 0) return FailFromErrno(errno, path, ErrnoFamily::kRemoveDirectory);
  ForgetStoredAttributes(status);
  return TRUE;
}

namespace {

// Makes a rename or a new entry in aHostPath's directory durable (write-through moves).
void SyncParentDirectory(const std::string& aHostPath) {
  // The path must contain a slash. "/a/b" gives "/a", while "/a" needs the special case because
  // the part before its slash is empty. Failures are ignored, so callers get no durability report
  // from here.
  const size_t slash = aHostPath.rfind('/');
  const std::string directory = slash == 0 ? "/" : aHostPath.substr(0, slash);
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

// Tries a rename when both paths are on one drive. Between drives, or when the host reports EXDEV,
// it falls back to copying the file and then deleting the original, if the flags allow that.
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  if (FailIfInjected("MoveFileExW")) return FALSE;
  ResolvedPath from;
  HostStatus fromStatus;
  if (!ResolveExisting(lpExistingFileName, from, fromStatus)) return FALSE;
  ResolvedPath to;
  if (!WindowsPathToHost(lpNewFileName, to)) return FALSE;
  HostStatus toStatus;
  bool targetExists = StatHostPath(to.mHostPath, toStatus);
  // toStatus may be read only when the target exists. Moving a file onto itself is not a
  // replacement, so it skips the replace checks below.
  bool sameObject = targetExists && toStatus.mDevice == fromStatus.mDevice &&
                    toStatus.mInode == fromStatus.mInode;
  if (targetExists && !sameObject) {
    if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) return FailWith(ERROR_ALREADY_EXISTS);
    // Never replace a directory, never put a directory over a file, never replace a read-only file.
    if ((toStatus.mIsDirectory && !toStatus.mIsLink) || fromStatus.mIsDirectory ||
        IsWindowsReadOnly(to.mHostPath, toStatus)) {
      return FailWith(ERROR_ACCESS_DENIED);
    }
  }
  // Drives are separate volumes even when the host has them on one file system.
  bool crossVolume = from.mDrive != to.mDrive;
  if (!crossVolume) {
    // RENAME_NOREPLACE catches a target that appeared after the check above. A move onto itself
    // needs plain rename, as the no-replace form would fail with EEXIST.
    int rv = (dwFlags & MOVEFILE_REPLACE_EXISTING) || sameObject
                 ? rename(from.mHostPath.c_str(), to.mHostPath.c_str())
                 : renameat2(AT_FDCWD, from.mHostPath.c_str(), AT_FDCWD, to.mHostPath.c_str(),
                             RENAME_NOREPLACE);
    if (rv == 0) {
      if (dwFlags & MOVEFILE_WRITE_THROUGH) SyncParentDirectory(to.mHostPath);
      return TRUE;
    }
    // One drive can span several host mounts; EXDEV then leads to the copy path below instead of
    // failing.
    if (errno != EXDEV) {
      if (errno == EEXIST || errno == ENOTEMPTY) return FailWith(ERROR_ALREADY_EXISTS);
      // The source was found a moment ago, so ENOENT is put down to the destination, usually a
      // missing parent directory.
      return FailFromErrno(errno, errno == ENOENT ? to.mHostPath : from.mHostPath);
    }
  }
  // Directories are never moved by copying, even with MOVEFILE_COPY_ALLOWED.
  if (!(dwFlags & MOVEFILE_COPY_ALLOWED) || fromStatus.mIsDirectory) {
    return FailWith(ERROR_NOT_SAME_DEVICE);
  }
  if (!CopyRegularFile(from.mHostPath, fromStatus, to.mHostPath, targetExists)) return FALSE;
  if (dwFlags & MOVEFILE_WRITE_THROUGH) {
    // The copy must be on disk before the original goes.
    int fd = open(to.mHostPath.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed sync returns before the unlink, so the original survives next to the copy.
    if (fd < 0 || fsync(fd) != 0) {
      int err = errno;
      if (fd >= 0) close(fd);
      return FailFromErrno(err, to.mHostPath);
    }
    close(fd);
    SyncParentDirectory(to.mHostPath);
  }
  if (unlink(from.mHostPath.c_str()) != 0) return FailFromErrno(errno, from.mHostPath);
  // Needed only after a copy, where the original file is gone; a rename keeps the same inode, and
  // with it the file's identity.
  ForgetStoredAttributes(fromStatus);
  return TRUE;
}

BOOL CopyFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                 LPPROGRESS_ROUTINE lpProgressRoutine, LPVOID lpData, LPBOOL pbCancel,
                 DWORD dwCopyFlags) {
  (void)lpProgressRoutine;
  (void)lpData;
  if (FailIfInjected("CopyFileExW")) return FALSE;
  if (pbCancel && *pbCancel) return FailWith(1235 /* ERROR_REQUEST_ABORTED */);
  ResolvedPath from;
  HostStatus fromStatus;
  if (!ResolveExisting(lpExistingFileName, from, fromStatus)) return FALSE;
  if (fromStatus.mIsDirectory) return FailWith(ERROR_ACCESS_DENIED);
  ResolvedPath to;
  if (!WindowsPathToHost(lpNewFileName, to)) return FALSE;
  HostStatus toStatus;
  bool targetExists = StatHostPath(to.mHostPath, toStatus);
  if (targetExists) {
    // This check must come before the copy: opening the target with O_TRUNC would empty the source
    // too. It also precedes the flag test, so copying a file onto itself gives the same error with
    // or without COPY_FILE_FAIL_IF_EXISTS.
    if (toStatus.mDevice == fromStatus.mDevice && toStatus.mInode == fromStatus.mInode) {
      return FailWith(ERROR_SHARING_VIOLATION);  // Windows cannot open a file onto itself
    }
    if (dwCopyFlags & COPY_FILE_FAIL_IF_EXISTS) return FailWith(ERROR_FILE_EXISTS);
    if (toStatus.mIsDirectory || IsWindowsReadOnly(to.mHostPath, toStatus)) {
      return FailWith(ERROR_ACCESS_DENIED);
    }
  }
  return CopyRegularFile(from.mHostPath, fromStatus, to.mHostPath, targetExists) ? TRUE : FALSE;
}

BOOL ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName,
                  LPCWSTR lpBackupFileName, DWORD dwReplaceFlags, LPVOID lpExclude,
                  LPVOID lpReserved) {
  (void)dwReplaceFlags;
  if (lpBackupFileName || lpExclude || lpReserved) return FailWith(ERROR_INVALID_PARAMETER);
  if (FailIfInjected("ReplaceFileW")) return FALSE;
  ResolvedPath replaced, replacement;
  HostStatus replacedStatus, replacementStatus;
  // Both files must already exist, unlike in MoveFileExW, where the destination may be missing.
  if (!ResolveExisting(lpReplacedFileName, replaced, replacedStatus)) return FALSE;
  if (!ResolveExisting(lpReplacementFileName, replacement, replacementStatus)) return FALSE;
  if (replacedStatus.mIsDirectory || replacementStatus.mIsDirectory ||
      IsWindowsReadOnly(replaced.mHostPath, replacedStatus)) {
    return FailWith(ERROR_ACCESS_DENIED);
  }
  // There is no copy fallback here: the replacement has to be on the same drive, so that a single
  // rename makes the switch.
  if (replaced.mDrive != replacement.mDrive) return FailWith(ERROR_NOT_SAME_DEVICE);
  if (rename(replacement.mHostPath.c_str(), replaced.mHostPath.c_str()) != 0) {
    return FailFromErrno(errno, replaced.mHostPath);
  }
  ForgetStoredAttributes(replacedStatus);
  return TRUE;
}

BOOL ReplaceFileA(LPCSTR lpReplacedFileName, LPCSTR lpReplacementFileName, LPCSTR lpBackupFileName,
                  DWORD dwReplaceFlags, LPVOID lpExclude, LPVOID lpReserved) {
  // Checked here because the converted strings always yield a non-null pointer, which would hide a
  // null argument from ReplaceFileW.
  if (!lpReplacedFileName || !lpReplacementFileName) return FailWith(ERROR_INVALID_PARAMETER);
  std::u16string replaced = AnsiToWide(lpReplacedFileName);
  std::u16string replacement = AnsiToWide(lpReplacementFileName);
  std::u16string backup = AnsiToWide(lpBackupFileName);
  // A null backup name must stay null, since ReplaceFileW refuses any non-null one, even an empty
  // string.
  return ReplaceFileW(replaced.c_str(), replacement.c_str(),
                      lpBackupFileName ? backup.c_str() : nullptr, dwReplaceFlags, lpExclude,
                      lpReserved);
}

// Reads the whole directory up front, keeps the matching entries in a FindObject and returns the
// first; FindNextFileW then only walks that list.
HANDLE FindFirstFileExW(LPCWSTR lpFileName, FINDEX_INFO_LEVELS fInfoLevelId, LPVOID lpFindFileData,
                        FINDEX_SEARCH_OPS fSearchOp, LPVOID lpSearchFilter,
                        DWORD dwAdditionalFlags) {
  (void)fSearchOp;
  (void)dwAdditionalFlags;
  if (!lpFileName || !lpFindFileData || lpSearchFilter ||
      (fInfoLevelId != FindExInfoStandard && fInfoLevelId != FindExInfoBasic)) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (FailIfInjected("FindFirstFileExW")) return INVALID_HANDLE_VALUE;
  std::u16string_view request = WideView(lpFileName);
  // Splits the request at its last component: "C:\logs\a*.txt" gives the directory "C:\logs\" and
  // the pattern "a*.txt".
  size_t leaf = WindowsLeafOffset(request);
  std::u16string pattern(request.substr(leaf));
  std::u16string directory(request.substr(0, leaf));
  if (pattern.empty()) {
    // "dir\" names no entry: Windows answers "file not found".
    SetThreadLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // A bare pattern such as "*.txt" searches the current directory.
  if (directory.empty()) directory = u".";
  // On Windows "*.*" also matches names without a dot, such as "README", but MatchesPattern would
  // insist on a literal dot.
  if (pattern == u"*.*") pattern = u"*";
  ResolvedPath resolved;
  if (!WindowsPathToHost(directory.c_str(), resolved)) return INVALID_HANDLE_VALUE;
  const std::string& dirPath = resolved.mHostPath;
  DIR* dir = opendir(dirPath.c_str());
  if (!dir) {
    int err = errno;
    // A missing directory is a missing path; a file where the directory should be is 267.
    SetThreadLastError(err == ENOENT ? ERROR_PATH_NOT_FOUND
                                     : Win32ErrorFromErrno(err, ErrnoFamily::kListDirectory));
    return INVALID_HANDLE_VALUE;
  }
  auto find = std::make_shared<FindObject>();
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (!HasWindowsSpelling(name)) continue;
    std::u16string wide = HostToUtf16(name);
    // cFileName holds MAX_PATH (260) units including the terminator, so 259 is the longest name
    // that fits.
    if (wide.size() >= MAX_PATH || !MatchesPattern(pattern, wide)) continue;
    std::string entryPath = dirPath == "/" ? "/" + name : dirPath + "/" + name;
    HostStatus status;
    if (!StatHostPath(entryPath, status)) continue;  // gone since it was listed
    WIN32_FIND_DATAW data;
    FillFindData(entryPath, wide, status, data);
    if (name == "." || name == "..") data.dwFileAttributes &= ~FILE_ATTRIBUTE_HIDDEN;
    find->mEntries.push_back(data);
  }
  closedir(dir);
  // A search that matches nothing fails instead of returning an empty handle, which also
  // guarantees that entry 0 exists below.
  if (find->mEntries.empty()) {
    SetThreadLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *static_cast<WIN32_FIND_DATAW*>(lpFindFileData) = find->mEntries[0];
  find->mNext = 1;
  // The handle table takes over the object. It signals failure with null, but callers of this
  // function test for INVALID_HANDLE_VALUE, hence the conversion.
  HANDLE handle = InsertHandle(std::move(find));
  return handle ? handle : INVALID_HANDLE_VALUE;
}

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  return FindFirstFileExW(lpFileName, FindExInfoStandard, lpFindFileData, FindExSearchNameMatch,
                          nullptr, 0);
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  auto find = LookupHandleOf<FindObject>(hFindFile, HandleKind::kFind);
  if (!find) return FALSE;
  if (!lpFindFileData) return FailWith(ERROR_INVALID_PARAMETER);
  if (FailIfInjected("FindNextFileW")) return FALSE;
  // With three entries, the first came from FindFirstFileExW, two calls here return the others,
  // and every later call ends in ERROR_NO_MORE_FILES, because mNext no longer moves.
  if (find->mNext >= find->mEntries.size()) return FailWith(ERROR_NO_MORE_FILES);
  *lpFindFileData = find->mEntries[find->mNext++];
  return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
  // The kind is checked first so that a file or other handle passed by mistake is not closed.
  if (!LookupHandleOf<FindObject>(hFindFile, HandleKind::kFind)) return FALSE;
  return CloseHandleEntry(hFindFile) ? TRUE : FALSE;
}

}  // extern "C"
