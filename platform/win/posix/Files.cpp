// CreateFileW and the calls on an open file: reading, writing, position, length, times.
#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/Handles.h"
#include "platform/win/core/LastError.h"
#include "platform/win/core/Paths.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/posix/FilesInternal.h"
#include "platform/win/posix/PipesInternal.h"

using namespace winpal;
using namespace winpal::detail;

namespace {

// Maps Windows file handle calls onto host descriptors. CreateFileW resolves a path, opens it and
// wraps the descriptor, the requested access and the flags in a FileObject behind a handle. The
// other calls find that object again through LookupFile, check the rights it carries and act on
// its descriptor, turning a host errno into the thread's last error. Transfers with an OVERLAPPED
// record are first offered to the completion port code and otherwise use the record's offset.
// Plain reads and writes, SetFilePointerEx and SetEndOfFile all work on the descriptor's single
// file position.
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
// One bit is enough to count as reading, GENERIC_EXECUTE included. A request with no bit of either
// set still opens, with a read-only descriptor.
constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA;

// Callers return at once on null and set no error of their own, so the last error is the one the
// lookup left.
std::shared_ptr<FileObject> LookupFile(HANDLE aHandle) {
  return LookupHandleOf<FileObject>(aHandle, HandleKind::kFile);
}

HANDLE Fail(DWORD aError) {
  SetThreadLastError(aError);
  return INVALID_HANDLE_VALUE;
}

// Retries a call interrupted by a signal.
template <class F>
auto Retry(F aCall) -> decltype(aCall()) {
  // Fits calls that return a negative value and set errno. posix_fadvise returns its error number
  // instead, so it is called directly.
  decltype(aCall()) rv;
  do {
    rv = aCall();
  } while (rv < 0 && errno == EINTR);
  return rv;
}

// Sets the access and write times from FILETIME ticks of 100 ns. On failure errno is left for the
// caller to translate.
bool SetTimes(int aFd, const FILETIME* aAccess, const FILETIME* aWrite) {
  struct timespec times[2];
  auto fill = [](const FILETIME* aTime, struct timespec& aOut) {
    uint64_t value = aTime ? FiletimeValue(*aTime) : 0;
    // Null, zero and all-ones all leave the time as it is.
    if (!aTime || value == 0 || value == 0xFFFFFFFFFFFFFFFFull) {
      aOut.tv_sec = 0;
      // futimens skips an entry marked this way, which lets one time change without reading the
      // other first.
      aOut.tv_nsec = UTIME_OMIT;
      return;
    }
    int64_t ticks = static_cast<int64_t>(value) - kFiletimeUnixEpoch;
    int64_t sec = ticks / 10000000;
    int64_t rem = ticks % 10000000;
    // Division truncates toward zero, but tv_nsec must not be negative. For ticks of -15000000,
    // sec is -1 and rem -5000000; the fix-up gives sec -2 and rem 5000000, which is -2 s plus
    // 500000000 ns, or -1.5 s.
    if (rem < 0) {
      rem += 10000000;
      --sec;
    }
    aOut.tv_sec = sec;
    aOut.tv_nsec = rem * 100;
  };
  // The order is fixed by futimens: entry 0 is the access time, entry 1 the modification time.
  fill(aAccess, times[0]);
  fill(aWrite, times[1]);
  return futimens(aFd, times) == 0;
}

// The file a read or write goes to, after the checks both share: a live file handle, no injected
// fault, the access right asked for, not a directory, and a buffer when bytes are to move. Null
// with the last error set otherwise.
std::shared_ptr<FileObject> FileForTransfer(HANDLE aHandle, const char* aFunction,
                                            bool (FileObject::*aAllowed)() const,
                                            const void* aBuffer, DWORD aSize) {
  auto file = LookupFile(aHandle);
  // The fault check runs only for a handle that was found, so a bad handle does not reach it.
  if (!file || FailIfInjected(aFunction)) return nullptr;
  if (!((*file).*aAllowed)() || file->IsDirectory()) {
    SetThreadLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // A null buffer with size 0 passes, so a zero-byte transfer needs no buffer.
  if (!aBuffer && aSize) {
    SetThreadLastError(ERROR_NOACCESS);
    return nullptr;
  }
  // The returned reference keeps the object alive for the whole transfer, even if another thread
  // closes the handle meanwhile.
  return file;
}

// Opens without sharing exclude every other open of the file: the exclusive open takes a whole-file
// lock of its open file description (held until its last handle goes, or the process), and every
// other open checks that nobody holds one. Only share mode 0 is enforced. These whole-file locks
// and LockFileEx's byte ranges are separate lock kinds on the host, so neither disturbs the other.
bool TakeShareLock(int aFd, bool aExclusive) {
  // A file system without these locks lets every open through.
  if (Retry([&] { return flock(aFd, (aExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB); }) != 0) {
    // EWOULDBLOCK is the one answer that proves a conflicting lock. It comes back at once because
    // LOCK_NB forbids waiting.
    return errno != EWOULDBLOCK;
  }
  // An open that shares keeps no lock, so it does not cause a later open with share mode 0 to be
  // refused.
  if (!aExclusive) {
    (void)flock(aFd, LOCK_UN);  // only a probe; dropping a lock this descriptor holds cannot fail
  }
  return true;
}

}  // namespace

extern "C" {

// Handles pipe names, volumes, directories and regular files in that order, and each kind returns
// before the next is tried. Checks that can refuse the call come before the host open where
// possible, because that open may create a file. Failure is INVALID_HANDLE_VALUE, never null.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  (void)lpSecurityAttributes;
  (void)hTemplateFile;
  if (FailIfInjected("CreateFileW")) return INVALID_HANDLE_VALUE;
  // Pipe names must be caught before path translation. A client can only connect to a pipe that is
  // already there, hence the single disposition allowed.
  if (IsPipeName(lpFileName)) {
    if (dwCreationDisposition != OPEN_EXISTING) return Fail(ERROR_INVALID_PARAMETER);
    return OpenPipeClient(lpFileName, dwDesiredAccess, dwFlagsAndAttributes);
  }
  // The five dispositions are consecutive, from CREATE_NEW (1) to TRUNCATE_EXISTING (5), so a
  // range test rejects 0 and 6 alike.
  if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  ResolvedPath resolved;
  if (!WindowsPathToHost(lpFileName, resolved)) return INVALID_HANDLE_VALUE;
  const std::string& path = resolved.mHostPath;

  // A volume gets an object holding just its path; no descriptor is opened and the requested
  // access is not looked at.
  if (resolved.mIsVolume) {
    HostStatus status;
    if (!StatHostPath(path, status)) return Fail(ERROR_FILE_NOT_FOUND);
    HANDLE volume = InsertHandle(std::make_shared<VolumeObject>(path));
    // InsertHandle signals failure with null, while callers of CreateFileW test for
    // INVALID_HANDLE_VALUE, so the value has to be converted.
    return volume ? volume : INVALID_HANDLE_VALUE;
  }

  const bool wantWrite = (dwDesiredAccess & kWriteRights) != 0;
  const bool wantRead = (dwDesiredAccess & kReadRights) != 0;
  const bool backup = (dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
  const bool deleteOnClose = (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  const bool truncates =
      dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING;
  // CREATE_ALWAYS also empties the file but is accepted without write access; only
  // TRUNCATE_EXISTING demands it from the caller.
  if (dwCreationDisposition == TRUNCATE_EXISTING && !wantWrite) {
    return Fail(ERROR_INVALID_PARAMETER);
  }

  HostStatus status;
  bool exists = StatHostPath(path, status);
  if (exists && status.mIsLink) {
    // Opening follows the link: describe the target.
    struct stat target;
    if (stat(path.c_str(), &target) != 0) {
      // A dangling link: creating through it would make a file elsewhere; refuse as Windows
      // refuses to follow an unresolvable reparse point.
      if (dwCreationDisposition == OPEN_EXISTING || dwCreationDisposition == TRUNCATE_EXISTING) {
        return Fail(ERROR_FILE_NOT_FOUND);
      }
      return Fail(ERROR_ACCESS_DENIED);
    }
    // IsWindowsReadOnly answers false for a link, so the flag has to be cleared for the target's
    // write bits to count below.
    status.mIsLink = false;  // StatHostPath already took the target's type and mode
  }
  if (exists && status.mIsDirectory) {
    // This test comes first, so CREATE_NEW on an existing directory without backup semantics
    // reports access denied, not that the file exists.
    if (!backup) return Fail(ERROR_ACCESS_DENIED);
    if (dwCreationDisposition == CREATE_NEW) return Fail(ERROR_FILE_EXISTS);
    if (truncates) return Fail(ERROR_ACCESS_DENIED);
    if (deleteOnClose && IsWindowsReadOnly(path, status)) return Fail(ERROR_ACCESS_DENIED);
    // The host opens directories only for reading, whatever access was asked for; the requested
    // rights are still recorded in the object. O_DIRECTORY makes the open fail if something else
    // has taken the path since the status was read.
    int fd = Retry([&] { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
      SetLastErrorFromErrnoAtPath(errno, path);
      return INVALID_HANDLE_VALUE;
    }
    auto object = std::make_shared<FileObject>(fd, path, dwDesiredAccess, dwFlagsAndAttributes);
    object->SetIsDirectory(true);
    object->SetDeleteOnClose(deleteOnClose);
    // The object is filled in before this call, since from here on other threads can reach it
    // through the handle.
    HANDLE handle = InsertHandle(std::move(object));
    if (!handle) return INVALID_HANDLE_VALUE;
    SetThreadLastError(dwCreationDisposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : 0);
    return handle;
  }
  if (exists && !S_ISREG(status.mMode)) {
    // A FIFO, socket or device of the host has no counterpart among Windows files, and opening
    // one could block until a peer appears: it is refused like a file that may not be opened.
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (exists) {
    if (dwCreationDisposition == CREATE_NEW) return Fail(ERROR_FILE_EXISTS);
    // The read-only attribute is ours to enforce: root would be let through by the host.
    if ((wantWrite || truncates || deleteOnClose) && IsWindowsReadOnly(path, status)) {
      return Fail(ERROR_ACCESS_DENIED);
    }
  } else if (dwCreationDisposition == OPEN_EXISTING || dwCreationDisposition == TRUNCATE_EXISTING) {
    SetLastErrorFromErrnoAtPath(ENOENT, path);
    return INVALID_HANDLE_VALUE;
  }
  // Existing directories have returned by now, so a name ending in a separator would mean a
  // regular file. The check must precede the open, which could otherwise create one.
  if (resolved.mHadTrailingSeparator) return Fail(ERROR_INVALID_NAME);

  // O_CLOEXEC keeps the descriptor from leaking into programs the process executes.
  int flags = O_CLOEXEC | O_NOCTTY;
  // Truncation needs a writable descriptor; the handle's own rights still decide what it may do.
  if (wantWrite || truncates) {
    // GENERIC_WRITE alone with OPEN_EXISTING gives O_WRONLY; GENERIC_READ alone with CREATE_ALWAYS
    // gives O_RDWR.
    flags |= wantRead || truncates ? O_RDWR : O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  // Append access without a general write right sends each write to the end of the file, wherever
  // the position is. With FILE_WRITE_DATA also present the flag stays off and the position counts.
  if ((dwDesiredAccess & FILE_APPEND_DATA) &&
      !(dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA))) {
    flags |= O_APPEND;
  }
  switch (dwCreationDisposition) {
    case CREATE_NEW:
      // O_EXCL makes the existence test and the creation one step, so a file that appeared after
      // StatHostPath makes the open fail instead of being reused.
      flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      // Truncation waits until the sharing check below has let this open through.
      flags |= O_CREAT;
      break;
    // Without O_CREAT, a file removed since the status check makes the open fail and is not
    // created again.
    default:
      break;
  }
  if (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
  // The mode matters only when the open creates the file. 0444 does not limit this descriptor, so
  // the creator can still write, while later opens find no write bits and treat the file as
  // read-only.
  mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  int fd = Retry([&] { return open(path.c_str(), flags, mode); });
  if (fd < 0) {
    int err = errno;
    SetLastErrorFromErrnoAtPath(
        err, path,
        dwCreationDisposition == CREATE_NEW ? ErrnoFamily::kCreateNew : ErrnoFamily::kGeneric);
    return INVALID_HANDLE_VALUE;
  }
  // Has to come before ftruncate: a refused open must not have emptied a file that somebody else
  // holds exclusively.
  if (!TakeShareLock(fd, dwShareMode == 0)) {
    close(fd);
    return Fail(ERROR_SHARING_VIOLATION);
  }
  if (truncates && Retry([&] { return ftruncate(fd, 0); }) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    close(fd);
    SetLastErrorFromErrnoAtPath(err, path);
    return INVALID_HANDLE_VALUE;
  }
  bool created = !exists;
  if (created || truncates) {
    // New (or replaced) files take the hidden/system/archive bits asked for.
    uint32_t bits = dwFlagsAndAttributes &
                    (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    HostStatus fresh;
    // The status is taken from the open descriptor to get the device and inode of this very file,
    // which SetStoredAttributes uses as its fallback key. The result of storing is ignored, so the
    // open succeeds either way.
    if (bits && StatDescriptor(fd, fresh)) {
      LastErrorPreserver preserve;
      SetStoredAttributes(path, fresh, bits);
    }
  }
  // Length 0 covers the file to its end. This is advice only, so failure is ignored; with both
  // flags set, sequential wins.
  if (dwFlagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  } else if (dwFlagsAndAttributes & FILE_FLAG_RANDOM_ACCESS) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  }
  auto object = std::make_shared<FileObject>(fd, path, dwDesiredAccess, dwFlagsAndAttributes);
  object->SetDeleteOnClose(deleteOnClose);
  HANDLE handle = InsertHandle(std::move(object));
  if (!handle) return INVALID_HANDLE_VALUE;
  // These two dispositions succeed whether or not the file was there, so the last error tells the
  // caller which it was. It is set last so that no earlier step can overwrite it.
  if (dwCreationDisposition == OPEN_ALWAYS || dwCreationDisposition == CREATE_ALWAYS) {
    SetThreadLastError(exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  }
  return handle;
}

// Takes one of four routes: the completion port code, pread at the record's offset, a waiting
// receive on a pipe end, or a read at the file position. End of file is TRUE with a count of 0 on
// the last route, but ERROR_HANDLE_EOF when there is a record.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  auto file =
      FileForTransfer(hFile, "ReadFile", &FileObject::CanRead, lpBuffer, nNumberOfBytesToRead);
  if (!file) return FALSE;
  if (lpOverlapped) {
    bool handled = false;
    bool ok = OverlappedPortRead(file, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead,
                                 lpOverlapped, handled);
    // FALSE here need not mean failure: a read that has to wait also returns it, with
    // ERROR_IO_PENDING.
    if (handled) return ok ? TRUE : FALSE;
  }
  ssize_t got;
  if (lpOverlapped) {
    // Widening before the shift keeps the high half: OffsetHigh 1 with Offset 0 is byte
    // 4294967296. pread leaves the file position alone.
    off_t offset = static_cast<off_t>((static_cast<uint64_t>(lpOverlapped->u.s.OffsetHigh) << 32) |
                                      lpOverlapped->u.s.Offset);
    got = Retry([&] { return pread(file->Fd(), lpBuffer, nNumberOfBytesToRead, offset); });
  } else if (IsPipeEnd(*file)) {
    got = StreamReceive(*file, lpBuffer, nNumberOfBytesToRead, /* aWait */ true);
    // A reset connection is folded into end of stream, so both reach the caller as
    // ERROR_BROKEN_PIPE. A zero-byte read is exempt, since 0 is its normal result.
    if (got < 0 && (errno == ECONNRESET || errno == EPIPE)) got = 0;
    if (got == 0 && nNumberOfBytesToRead) {
      SetThreadLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
  } else {
    got = Retry([&] { return read(file->Fd(), lpBuffer, nNumberOfBytesToRead); });
  }
  if (got < 0) {
    SetLastErrorFromErrno(errno);
    // GetOverlappedResult takes its outcome from this field, so the failure has to be stored there
    // as well.
    if (lpOverlapped) lpOverlapped->Internal = GetThreadLastError();
    return FALSE;
  }
  if (lpOverlapped) {
    lpOverlapped->Internal = 0;
    lpOverlapped->InternalHigh = static_cast<ULONG_PTR>(got);
    if (got == 0 && nNumberOfBytesToRead) {
      // Windows reports a positioned read at or past the end as ERROR_HANDLE_EOF.
      SetThreadLastError(ERROR_HANDLE_EOF);
      lpOverlapped->Internal = ERROR_HANDLE_EOF;
      return FALSE;
    }
  }
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = static_cast<DWORD>(got);
  return TRUE;
}

// Loops until the whole buffer is out or a host call fails. Without a record it writes at the file
// position, or into the stream for a pipe end.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  auto file =
      FileForTransfer(hFile, "WriteFile", &FileObject::CanWrite, lpBuffer, nNumberOfBytesToWrite);
  if (!file) return FALSE;
  DWORD shortCount = 0;
  // An injected short count can only lower the size. With 100 bytes asked and a short count of 10,
  // the call writes 10 and returns TRUE with a count of 10.
  if (TakeShortTransfer("WriteFile", &shortCount) && shortCount < nNumberOfBytesToWrite) {
    nNumberOfBytesToWrite = shortCount;
  }
  if (lpOverlapped) {
    StreamWrite write;
    // Only the pointer and size go along, so the caller's buffer must stay valid until a waiting
    // write completes.
    write.mData = static_cast<const char*>(lpBuffer);
    write.mSize = nNumberOfBytesToWrite;
    bool handled = false;
    bool ok = OverlappedPortWrite(file, std::move(write), lpNumberOfBytesWritten, lpOverlapped,
                                  handled);
    // The port code declines regular files for writing, so those continue to pwrite below even
    // when a port is attached.
    if (handled) return ok ? TRUE : FALSE;
  }
  const char* data = static_cast<const char*>(lpBuffer);
  size_t done = 0;
  off_t offset = 0;
  if (lpOverlapped) {
    offset = static_cast<off_t>((static_cast<uint64_t>(lpOverlapped->u.s.OffsetHigh) << 32) |
                                lpOverlapped->u.s.Offset);
  }
  // Windows writes everything or fails; a short host write is continued.
  while (done < nNumberOfBytesToWrite) {
    // If 60 of 100 bytes went out, the next round sends 40 from data + 60, and a positioned write
    // moves its offset by 60 too. Size 0 never enters the loop and succeeds.
    size_t left = nNumberOfBytesToWrite - done;
    ssize_t wrote =
        lpOverlapped
            ? Retry([&] { return pwrite(file->Fd(), data + done, left, offset + off_t(done)); })
        : file->IsSocket()
            // A pipe end whose reader has gone fails with ERROR_BROKEN_PIPE, never SIGPIPE.
            ? Retry([&] { return send(file->Fd(), data + done, left, MSG_NOSIGNAL); })
            : Retry([&] { return write(file->Fd(), data + done, left); });
    if (wrote < 0) {
      SetLastErrorFromErrno(errno);
      // Bytes already written stay written, so the count tells the caller how far the failed call
      // got.
      if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = static_cast<DWORD>(done);
      return FALSE;
    }
    // Zero bytes accepted for a non-empty request would repeat forever, so it ends the loop as an
    // error.
    if (wrote == 0) {
      SetThreadLastError(ERROR_DISK_FULL);
      return FALSE;
    }
    done += static_cast<size_t>(wrote);
  }
  if (lpOverlapped) {
    lpOverlapped->Internal = 0;
    lpOverlapped->InternalHigh = done;
  }
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = static_cast<DWORD>(done);
  return TRUE;
}

// Needs the write right, although fsync itself would accept a read-only descriptor.
BOOL FlushFileBuffers(HANDLE hFile) {
  if (FailIfInjected("FlushFileBuffers")) return FALSE;
  auto file = LookupFile(hFile);
  if (!file) return FALSE;
  if (!file->CanWrite()) {
    SetThreadLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (Retry([&] { return fsync(file->Fd()); }) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

// Works out the absolute target itself rather than handing the distance to lseek, so that a
// negative or overflowing result gets its own error.
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
  auto file = LookupFile(hFile);
  if (!file) return FALSE;
  int whence;
  switch (dwMoveMethod) {
    case FILE_BEGIN:
      whence = SEEK_SET;
      break;
    case FILE_CURRENT:
      whence = SEEK_CUR;
      break;
    case FILE_END:
      whence = SEEK_END;
      break;
    default:
      SetThreadLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  off_t base = 0;
  if (whence != SEEK_SET) {
    base = whence == SEEK_CUR ? lseek(file->Fd(), 0, SEEK_CUR) : lseek(file->Fd(), 0, SEEK_END);
    if (base < 0) {
      SetLastErrorFromErrno(errno);
      return FALSE;
    }
  }
  int64_t target;
  // From position 10, a move of -4 gives 6, while -11 gives -1 and fails with ERROR_NEGATIVE_SEEK.
  if (__builtin_add_overflow(static_cast<int64_t>(base), liDistanceToMove.QuadPart, &target) ||
      target < 0) {
    SetThreadLastError(ERROR_NEGATIVE_SEEK);
    return FALSE;
  }
  // A target past the end is accepted and does not lengthen the file; only a later write or
  // SetEndOfFile does.
  off_t now = lseek(file->Fd(), static_cast<off_t>(target), SEEK_SET);
  if (now < 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = now;
  return TRUE;
}

// Supports the allocation class alone, to reserve disk space ahead of writing; other classes are
// refused as invalid parameters.
BOOL SetFileInformationByHandle(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                LPVOID lpFileInformation, DWORD dwBufferSize) {
  auto file = LookupFile(hFile);
  if (!file) return FALSE;
  if (FailIfInjected("SetFileInformationByHandle")) return FALSE;
  if (FileInformationClass != FileAllocationInfo || !lpFileInformation ||
      dwBufferSize < sizeof(FILE_ALLOCATION_INFO)) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!file->CanWrite() || file->IsDirectory()) {
    SetThreadLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const auto* info = static_cast<const FILE_ALLOCATION_INFO*>(lpFileInformation);
  if (info->AllocationSize.QuadPart <= 0) return TRUE;
  // FALLOC_FL_KEEP_SIZE reserves blocks from offset 0 without changing the length GetFileSizeEx
  // reports.
  if (Retry([&] {
        return fallocate(file->Fd(), FALLOC_FL_KEEP_SIZE, 0, off_t(info->AllocationSize.QuadPart));
      }) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

// Cuts or extends the file to the current position, so callers seek first. At position 100, a
// 40-byte file grows to 100 with zeros in the gap.
BOOL SetEndOfFile(HANDLE hFile) {
  auto file = LookupFile(hFile);
  if (!file) return FALSE;
  if (FailIfInjected("SetEndOfFile")) return FALSE;
  if (!file->CanWrite() || file->IsDirectory()) {
    SetThreadLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  off_t position = lseek(file->Fd(), 0, SEEK_CUR);
  if (position < 0 || Retry([&] { return ftruncate(file->Fd(), position); }) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

// Asks the descriptor rather than the path, so the answer holds even after the file is renamed. No
// particular access right is checked.
BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  auto file = LookupFile(hFile);
  if (!file) return FALSE;
  HostStatus status;
  if (!StatDescriptor(file->Fd(), status)) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  if (lpFileSize) lpFileSize->QuadPart = static_cast<LONGLONG>(status.mSize);
  return TRUE;
}

// The creation time is accepted but ignored; a null access or write time leaves that time
// unchanged.
BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                 const FILETIME* lpLastWriteTime) {
  (void)lpCreationTime;
  auto file = LookupFile(hFile);
  if (!file) return FALSE;
  if (FailIfInjected("SetFileTime")) return FALSE;
  // Setting times needs write-attributes access, which a read-only open does not carry.
  if (!(file->Access() & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_ATTRIBUTES))) {
    SetThreadLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!SetTimes(file->Fd(), lpLastAccessTime, lpLastWriteTime)) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

// Each output is optional. The creation time is zero when the file system supplies no birth time.
BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                 LPFILETIME lpLastWriteTime) {
  auto file = LookupFile(hFile);
  if (!file) return FALSE;
  HostStatus status;
  if (!StatDescriptor(file->Fd(), status)) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  if (lpCreationTime) {
    *lpCreationTime = status.mHasBirth ? FiletimeFromNanoseconds(status.mBirthNs) : FILETIME{0, 0};
  }
  if (lpLastAccessTime) *lpLastAccessTime = FiletimeFromNanoseconds(status.mAccessNs);
  if (lpLastWriteTime) *lpLastWriteTime = FiletimeFromNanoseconds(status.mWriteNs);
  return TRUE;
}

// A null record cancels everything waiting on the file, writes as well as reads. Cancelled
// operations still complete into their port, with ERROR_OPERATION_ABORTED.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  auto file = LookupFile(hFile);
  if (!file) return FALSE;
  if (CancelOverlappedReads(*file, lpOverlapped) == 0) {
    SetThreadLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
