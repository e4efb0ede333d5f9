// The thread's last error and the errno translation tables.
#include "platform/win/core/LastError.h"

#include <errno.h>
#include <sys/stat.h>

namespace winpal {

namespace {
// Each thread has its own copy of these three slots, starting at 0, so they need no lock and a
// failure on one thread is not seen by another.
thread_local DWORD tLastError = 0;
thread_local int32_t tKerntimeError = 0;
thread_local int32_t tKerntimeOSError = 0;
}  // namespace

DWORD GetThreadLastError() { return tLastError; }
void SetThreadLastError(DWORD aError) { tLastError = aError; }

// Maps by errno alone, with aFamily changing the answer only for ENOTDIR, EEXIST and EAGAIN. It
// neither reads errno nor sets the thread's last error. A value without a row becomes
// ERROR_GEN_FAILURE, so a failure is never reported as success.
DWORD Win32ErrorFromErrno(int aErrno, ErrnoFamily aFamily) {
  switch (aErrno) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      // Listing or removing something that is a file gives 267; for other calls a file in place of
      // a directory means that the path does not lead anywhere.
      return (aFamily == ErrnoFamily::kRemoveDirectory || aFamily == ErrnoFamily::kListDirectory)
                 ? ERROR_DIRECTORY
                 : ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      if (aFamily == ErrnoFamily::kCreateNew) return ERROR_FILE_EXISTS;
      // POSIX lets rmdir report a directory with entries as either EEXIST or ENOTEMPTY, so both
      // give the same error here.
      if (aFamily == ErrnoFamily::kRemoveDirectory) return ERROR_DIR_NOT_EMPTY;
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EAGAIN:
      // Only a lock request reads EAGAIN as a conflict with another holder.
      return aFamily == ErrnoFamily::kLock ? ERROR_LOCK_VIOLATION : ERROR_GEN_FAILURE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EIO:
      return ERROR_IO_DEVICE;
    case ENXIO:
    case ENODEV:
      return ERROR_DEV_NOT_EXIST;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ECANCELED:
      return ERROR_OPERATION_ABORTED;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Looks at the host file system again to see whether the parent directory exists, so the answer
// reflects the moment of this call, not of the failed one. Only ENOENT and ENOTDIR depend on the
// path; other values go straight to the table.
DWORD Win32ErrorFromErrnoAtPath(int aErrno, const std::string& aHostPath, ErrnoFamily aFamily) {
  if (aErrno != ENOENT && aErrno != ENOTDIR) {
    return Win32ErrorFromErrno(aErrno, aFamily);
  }
  // Windows says "file not found" only when everything above the leaf exists as a directory.
  size_t end = aHostPath.find_last_not_of('/');
  // An empty path or one made only of slashes has no leaf and so no parent to check.
  if (end == std::string::npos) return Win32ErrorFromErrno(aErrno, aFamily);
  size_t slash = aHostPath.rfind('/', end);
  // Trailing slashes do not count as a component: "/a/b/" has the leaf "b" and the parent "/a/".
  // Keeping the slash makes the parent of "/a" come out as "/" and not as an empty string. A bare
  // name is looked up in the current directory.
  std::string parent = slash == std::string::npos ? "." : aHostPath.substr(0, slash + 1);
  struct stat st;
  // stat overwrites errno when it fails, and the caller may still need the original value.
  int saved = errno;
  bool parentIsDir = stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  errno = saved;
  if (!parentIsDir) return ERROR_PATH_NOT_FOUND;
  if (aErrno == ENOENT) return ERROR_FILE_NOT_FOUND;
  // Only ENOTDIR with a good parent gets here, so the leaf itself is not a directory. A listing or
  // removal then gives ERROR_DIRECTORY, other families ERROR_PATH_NOT_FOUND.
  return Win32ErrorFromErrno(aErrno, aFamily);
}

// Changes only the Win32 slot; the portable-runtime slot is set separately through
// SetKerntimeError().
DWORD SetLastErrorFromErrno(int aErrno, ErrnoFamily aFamily) {
  DWORD error = Win32ErrorFromErrno(aErrno, aFamily);
  tLastError = error;
  return error;
}

DWORD SetLastErrorFromErrnoAtPath(int aErrno, const std::string& aHostPath, ErrnoFamily aFamily) {
  DWORD error = Win32ErrorFromErrnoAtPath(aErrno, aHostPath, aFamily);
  tLastError = error;
  return error;
}

// Captures both values at construction, so the object has to be declared before the calls it
// shields. An error set inside the scope is lost unless it is set again after the scope ends. The
// portable-runtime slot is not covered.
LastErrorPreserver::LastErrorPreserver() : mError(tLastError), mErrno(errno) {}
LastErrorPreserver::~LastErrorPreserver() {
  tLastError = mError;
  errno = mErrno;
}

// Works from the errno directly and keeps differences that a detour through the Win32 codes would
// lose: EISDIR is kKtIsDirectoryError here, but as ERROR_ACCESS_DENIED it would become
// kKtNoAccessRightsError. An errno of 0 has no row and gives kKtUnknownError, so call this only
// after a failure.
int32_t KerntimeErrorFromErrno(int aErrno) {
  switch (aErrno) {
    case ENOMEM:
      return kKtOutOfMemoryError;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this row covers both, and a second
    // case label would not compile.
    case EAGAIN:
      return kKtWouldBlockError;
    case EACCES:
    case EPERM:
      return kKtNoAccessRightsError;
    case EBUSY:
    case ETXTBSY:
    case EDEADLK:
      return kKtFileIsLockedError;
    case EFBIG:
      return kKtFileTooBigError;
    case ENOSPC:
    case EDQUOT:
      return kKtNoDeviceSpaceError;
    case EISDIR:
      return kKtIsDirectoryError;
    case ELOOP:
      return kKtLoopError;
    case ENAMETOOLONG:
      return kKtNameTooLongError;
    case ENOENT:
      return kKtFileNotFoundError;
    case ENOTDIR:
      return kKtNotDirectoryError;
    case EROFS:
      return kKtReadOnlyFilesystemError;
    case ENOTEMPTY:
      return kKtDirectoryNotEmptyError;
    case EEXIST:
      return kKtFileExistsError;
    // EINVAL stays the unknown error: the runtime has always reported it so, and callers that
    // reject an argument themselves set kKtInvalidArgumentError.
    case EBADF:
      return kKtBadDescriptorError;
    case ECONNREFUSED:
      return kKtConnectRefusedError;
    case EINPROGRESS:
      return kKtInProgressError;
    case EALREADY:
      return kKtAlreadyInitiatedError;
    case ETIMEDOUT:
      return kKtConnectTimeoutError;
    case ECONNRESET:
    // Writing to a connection whose other end is gone is reported as a reset.
    case EPIPE:
      return kKtConnectResetError;
    case ENOTCONN:
      return kKtNotConnectedError;
    case EADDRINUSE:
      return kKtAddressInUseError;
    case EADDRNOTAVAIL:
      return kKtAddressNotAvailableError;
    case ENETUNREACH:
    case ENETDOWN:
      return kKtNetworkUnreachableError;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return kKtHostUnreachableError;
    case ECONNABORTED:
      return kKtConnectAbortedError;
    case ENOTSOCK:
      return kKtNotSocketError;
    case EPROTONOSUPPORT:
    case EPROTOTYPE:
      return kKtProtocolNotSupportedError;
    case EAFNOSUPPORT:
      return kKtAddressNotSupportedError;
    case EISCONN:
      return kKtIsConnectedError;
    case ESHUTDOWN:
      return kKtSocketShutdownError;
    case EINTR:
      return kKtPendingInterruptError;
    case EOPNOTSUPP:
      return kKtOperationNotSupportedError;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
      return kKtInsufficientResourcesError;
    case EMSGSIZE:
      return kKtBufferOverflowError;
    default:
      return kKtUnknownError;
  }
}

// Several Win32 codes share one result, so the mapping cannot be reversed: codes 2 and 3 both
// become kKtFileNotFoundError. ERROR_SUCCESS has no row and gives kKtUnknownError.
int32_t KerntimeErrorFromWin32(DWORD aError) {
  switch (aError) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return kKtOutOfMemoryError;
    case ERROR_ACCESS_DENIED:
      return kKtNoAccessRightsError;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return kKtFileIsLockedError;
    case ERROR_FILE_TOO_LARGE:
      return kKtFileTooBigError;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return kKtNoDeviceSpaceError;
    case ERROR_FILENAME_EXCED_RANGE:
      return kKtNameTooLongError;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return kKtFileNotFoundError;
    case ERROR_DIRECTORY:
      return kKtNotDirectoryError;
    case ERROR_WRITE_PROTECT:
      return kKtReadOnlyFilesystemError;
    case ERROR_DIR_NOT_EMPTY:
      return kKtDirectoryNotEmptyError;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return kKtFileExistsError;
    case ERROR_INVALID_HANDLE:
      return kKtBadDescriptorError;
    case ERROR_INVALID_PARAMETER:
      // Unlike EINVAL in KerntimeErrorFromErrno, the Win32 code does map to the invalid-argument
      // error, so the two routes differ for the same failure.
      return kKtInvalidArgumentError;
    default:
      return kKtUnknownError;
  }
}

int32_t GetKerntimeError() { return tKerntimeError; }
int32_t GetKerntimeOSError() { return tKerntimeOSError; }
// Both values are replaced together, so an OS error from an earlier failure never stays beside a
// new runtime error.
void SetKerntimeError(int32_t aError, int32_t aOSError) {
  tKerntimeError = aError;
  tKerntimeOSError = aOSError;
}

}  // namespace winpal
