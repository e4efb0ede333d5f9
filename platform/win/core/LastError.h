// The calling thread's last Win32 error, and the translation of a host errno into the Win32 error
// that the same failure gives on Windows. The translation depends on the call: Windows answers
// some failures differently per function (an existing file is 80 for an exclusive create and 183
// elsewhere, a file where a directory is wanted is 267 for listing and removal).
#ifndef PLATFORM_WIN_CORE_LASTERROR_H_
#define PLATFORM_WIN_CORE_LASTERROR_H_

#include <stdint.h>

#include <string>

#include "platform/win/wintypes.h"

namespace winpal {

// The thread's last error, what SetLastError/GetLastError read and write.
DWORD GetThreadLastError();
void SetThreadLastError(DWORD aError);

// Families of calls whose errno translation differs from the common one.
enum class ErrnoFamily {
  kGeneric,          // the common table
  kCreateNew,        // an exclusive create (CREATE_NEW): EEXIST is ERROR_FILE_EXISTS (80)
  kRemoveDirectory,  // rmdir: EEXIST is ERROR_DIR_NOT_EMPTY (145), ENOTDIR is ERROR_DIRECTORY (267)
  kListDirectory,    // opendir for a listing: ENOTDIR is ERROR_DIRECTORY (267)
  kLock,             // a lock request: EAGAIN is ERROR_LOCK_VIOLATION (33)
};

// The Win32 error for a host errno. ENOENT gives ERROR_FILE_NOT_FOUND (2); callers that know the
// path use Win32ErrorFromErrnoAtPath to tell a missing parent (3) from a missing leaf.
DWORD Win32ErrorFromErrno(int aErrno, ErrnoFamily aFamily = ErrnoFamily::kGeneric);

// As Win32ErrorFromErrno, but ENOENT becomes ERROR_PATH_NOT_FOUND (3) when a directory above the
// host path is missing (or is not a directory) and ERROR_FILE_NOT_FOUND (2) when only the last
// component is missing.
DWORD Win32ErrorFromErrnoAtPath(int aErrno, const std::string& aHostPath,
                                ErrnoFamily aFamily = ErrnoFamily::kGeneric);

// Sets the thread's last error from errno (or from an explicit errno) and returns it.
DWORD SetLastErrorFromErrno(int aErrno, ErrnoFamily aFamily = ErrnoFamily::kGeneric);
DWORD SetLastErrorFromErrnoAtPath(int aErrno, const std::string& aHostPath,
                                  ErrnoFamily aFamily = ErrnoFamily::kGeneric);

// Restores errno and the thread's last error on scope exit, for internal calls that must not
// clobber what the caller sees (Windows leaves the last error alone on most successes).
class LastErrorPreserver {
 public:
  LastErrorPreserver();
  ~LastErrorPreserver();
  LastErrorPreserver(const LastErrorPreserver&) = delete;
  LastErrorPreserver& operator=(const LastErrorPreserver&) = delete;

 private:
  DWORD mError;
  int mErrno;
};

// ---- The portable runtime's error slot -------------------------------------------------------

// Portable-runtime error numbers; the file errors are the ones the engine converts to result codes.
constexpr int32_t kKtOutOfMemoryError = -6000;
constexpr int32_t kKtWouldBlockError = -5998;
constexpr int32_t kKtNoAccessRightsError = -5966;
constexpr int32_t kKtFileIsLockedError = -5958;
constexpr int32_t kKtFileTooBigError = -5957;
constexpr int32_t kKtNoDeviceSpaceError = -5956;
constexpr int32_t kKtIsDirectoryError = -5953;
constexpr int32_t kKtLoopError = -5952;
constexpr int32_t kKtNameTooLongError = -5951;
constexpr int32_t kKtFileNotFoundError = -5950;
constexpr int32_t kKtNotDirectoryError = -5949;
constexpr int32_t kKtReadOnlyFilesystemError = -5948;
constexpr int32_t kKtDirectoryNotEmptyError = -5947;
constexpr int32_t kKtFileExistsError = -5943;
constexpr int32_t kKtInvalidArgumentError = -5987;
constexpr int32_t kKtBadDescriptorError = -5999;
constexpr int32_t kKtUnknownError = -5994;
constexpr int32_t kKtInsufficientResourcesError = -5974;
constexpr int32_t kKtBufferOverflowError = -5962;
// The socket rows.
constexpr int32_t kKtConnectRefusedError = -5981;
constexpr int32_t kKtInProgressError = -5934;
constexpr int32_t kKtAlreadyInitiatedError = -5933;
constexpr int32_t kKtConnectTimeoutError = -5979;
constexpr int32_t kKtConnectResetError = -5961;
constexpr int32_t kKtNotConnectedError = -5978;
constexpr int32_t kKtAddressInUseError = -5982;
constexpr int32_t kKtAddressNotAvailableError = -5986;
constexpr int32_t kKtNetworkUnreachableError = -5980;
constexpr int32_t kKtHostUnreachableError = -5927;
constexpr int32_t kKtConnectAbortedError = -5928;
constexpr int32_t kKtNotSocketError = -5968;
constexpr int32_t kKtProtocolNotSupportedError = -5964;
constexpr int32_t kKtAddressNotSupportedError = -5985;
constexpr int32_t kKtIsConnectedError = -5984;
constexpr int32_t kKtSocketShutdownError = -5929;
constexpr int32_t kKtPendingInterruptError = -5993;
constexpr int32_t kKtOperationNotSupportedError = -5965;

// The portable-runtime error for a host errno (anything unlisted is kKtUnknownError).
int32_t KerntimeErrorFromErrno(int aErrno);
// The portable-runtime error closest to a Win32 error (used when a handle call fails).
int32_t KerntimeErrorFromWin32(DWORD aError);

// The thread's portable-runtime error slot: the runtime error and the OS error beside it. The
// security library uses the same slot with its own negative numbers.
int32_t GetKerntimeError();
int32_t GetKerntimeOSError();
void SetKerntimeError(int32_t aError, int32_t aOSError);

}  // namespace winpal

#endif  // PLATFORM_WIN_CORE_LASTERROR_H_
