// The runtime's error calls over the Windows layer's per-thread slot, errno translation and error
// names.
#include "platform/wardlock3/detail/KTErrors.h"

#include "platform/wardlock3/kerntime.h"
#include "platform/wardlock3/pk11pub.h"
#include "platform/win/core/LastError.h"

namespace {

// The layer translates errno and Win32 errors into these numbers on its own.
static_assert(KT_OUT_OF_MEMORY_ERROR == winpal::kKtOutOfMemoryError);
// ErrorFromErrno returns the layer's number as a KTErrorCode with no mapping step in between. If a
// pair drifted apart, callers would see a different error from the one that occurred, so a
// mismatch stops the build.
static_assert(KT_BAD_DESCRIPTOR_ERROR == winpal::kKtBadDescriptorError);
static_assert(KT_WOULD_BLOCK_ERROR == winpal::kKtWouldBlockError);
static_assert(KT_UNKNOWN_ERROR == winpal::kKtUnknownError);
static_assert(KT_INVALID_ARGUMENT_ERROR == winpal::kKtInvalidArgumentError);
static_assert(KT_NO_ACCESS_RIGHTS_ERROR == winpal::kKtNoAccessRightsError);
static_assert(KT_FILE_IS_LOCKED_ERROR == winpal::kKtFileIsLockedError);
static_assert(KT_FILE_TOO_BIG_ERROR == winpal::kKtFileTooBigError);
static_assert(KT_NO_DEVICE_SPACE_ERROR == winpal::kKtNoDeviceSpaceError);
static_assert(KT_IS_DIRECTORY_ERROR == winpal::kKtIsDirectoryError);
static_assert(KT_LOOP_ERROR == winpal::kKtLoopError);
static_assert(KT_NAME_TOO_LONG_ERROR == winpal::kKtNameTooLongError);
static_assert(KT_FILE_NOT_FOUND_ERROR == winpal::kKtFileNotFoundError);
static_assert(KT_NOT_DIRECTORY_ERROR == winpal::kKtNotDirectoryError);
static_assert(KT_READ_ONLY_FILESYSTEM_ERROR == winpal::kKtReadOnlyFilesystemError);
static_assert(KT_DIRECTORY_NOT_EMPTY_ERROR == winpal::kKtDirectoryNotEmptyError);
static_assert(KT_FILE_EXISTS_ERROR == winpal::kKtFileExistsError);
static_assert(KT_CONNECT_REFUSED_ERROR == winpal::kKtConnectRefusedError);
static_assert(KT_IN_PROGRESS_ERROR == winpal::kKtInProgressError);
static_assert(KT_ALREADY_INITIATED_ERROR == winpal::kKtAlreadyInitiatedError);
static_assert(KT_CONNECT_TIMEOUT_ERROR == winpal::kKtConnectTimeoutError);
static_assert(KT_CONNECT_RESET_ERROR == winpal::kKtConnectResetError);
static_assert(KT_NOT_CONNECTED_ERROR == winpal::kKtNotConnectedError);
static_assert(KT_ADDRESS_IN_USE_ERROR == winpal::kKtAddressInUseError);
static_assert(KT_ADDRESS_NOT_AVAILABLE_ERROR == winpal::kKtAddressNotAvailableError);
static_assert(KT_NETWORK_UNREACHABLE_ERROR == winpal::kKtNetworkUnreachableError);
static_assert(KT_HOST_UNREACHABLE_ERROR == winpal::kKtHostUnreachableError);
static_assert(KT_CONNECT_ABORTED_ERROR == winpal::kKtConnectAbortedError);
static_assert(KT_NOT_SOCKET_ERROR == winpal::kKtNotSocketError);
static_assert(KT_PROTOCOL_NOT_SUPPORTED_ERROR == winpal::kKtProtocolNotSupportedError);
static_assert(KT_ADDRESS_NOT_SUPPORTED_ERROR == winpal::kKtAddressNotSupportedError);
static_assert(KT_IS_CONNECTED_ERROR == winpal::kKtIsConnectedError);
static_assert(KT_SOCKET_SHUTDOWN_ERROR == winpal::kKtSocketShutdownError);
static_assert(KT_PENDING_INTERRUPT_ERROR == winpal::kKtPendingInterruptError);
static_assert(KT_OPERATION_NOT_SUPPORTED_ERROR == winpal::kKtOperationNotSupportedError);
static_assert(KT_INSUFFICIENT_RESOURCES_ERROR == winpal::kKtInsufficientResourcesError);
static_assert(KT_BUFFER_OVERFLOW_ERROR == winpal::kKtBufferOverflowError);

// One row of the table behind KT_ErrorToName. Both members are constants, so the table needs no
// construction at run time.
struct ErrorName {
  KTErrorCode mCode;
  // Points at a string literal, which lives as long as the program; KT_ErrorToName hands this
  // pointer out directly, and callers must not free it.
  const char* mName;
};

// Besides the codes asserted above, the table names some that have no assertion, such as
// KT_DIRECTORY_LOOKUP_ERROR and the WL_ERROR_ group. Nothing checks it for completeness: a code
// added without a row still compiles, and KT_ErrorToName then returns null for it. The order of
// the rows does not matter as long as no code appears twice, because the scan stops at the first
// match.
constexpr ErrorName kErrorNames[] = {
    {KT_OUT_OF_MEMORY_ERROR, "KT_OUT_OF_MEMORY_ERROR"},
    {KT_BAD_DESCRIPTOR_ERROR, "KT_BAD_DESCRIPTOR_ERROR"},
    {KT_WOULD_BLOCK_ERROR, "KT_WOULD_BLOCK_ERROR"},
    {KT_NOT_IMPLEMENTED_ERROR, "KT_NOT_IMPLEMENTED_ERROR"},
    {KT_UNKNOWN_ERROR, "KT_UNKNOWN_ERROR"},
    {KT_INVALID_ARGUMENT_ERROR, "KT_INVALID_ARGUMENT_ERROR"},
    {KT_INSUFFICIENT_RESOURCES_ERROR, "KT_INSUFFICIENT_RESOURCES_ERROR"},
    {KT_DIRECTORY_LOOKUP_ERROR, "KT_DIRECTORY_LOOKUP_ERROR"},
    {KT_BUFFER_OVERFLOW_ERROR, "KT_BUFFER_OVERFLOW_ERROR"},
    {KT_NO_ACCESS_RIGHTS_ERROR, "KT_NO_ACCESS_RIGHTS_ERROR"},
    {KT_FILE_IS_LOCKED_ERROR, "KT_FILE_IS_LOCKED_ERROR"},
    {KT_FILE_TOO_BIG_ERROR, "KT_FILE_TOO_BIG_ERROR"},
    {KT_NO_DEVICE_SPACE_ERROR, "KT_NO_DEVICE_SPACE_ERROR"},
    {KT_IS_DIRECTORY_ERROR, "KT_IS_DIRECTORY_ERROR"},
    {KT_LOOP_ERROR, "KT_LOOP_ERROR"},
    {KT_NAME_TOO_LONG_ERROR, "KT_NAME_TOO_LONG_ERROR"},
    {KT_FILE_NOT_FOUND_ERROR, "KT_FILE_NOT_FOUND_ERROR"},
    {KT_NOT_DIRECTORY_ERROR, "KT_NOT_DIRECTORY_ERROR"},
    {KT_READ_ONLY_FILESYSTEM_ERROR, "KT_READ_ONLY_FILESYSTEM_ERROR"},
    {KT_DIRECTORY_NOT_EMPTY_ERROR, "KT_DIRECTORY_NOT_EMPTY_ERROR"},
    {KT_FILE_EXISTS_ERROR, "KT_FILE_EXISTS_ERROR"},
    {KT_INVALID_STATE_ERROR, "KT_INVALID_STATE_ERROR"},
    {KT_IO_TIMEOUT_ERROR, "KT_IO_TIMEOUT_ERROR"},
    {KT_NOT_CONNECTED_ERROR, "KT_NOT_CONNECTED_ERROR"},
    {KT_CONNECT_REFUSED_ERROR, "KT_CONNECT_REFUSED_ERROR"},
    {KT_NETWORK_UNREACHABLE_ERROR, "KT_NETWORK_UNREACHABLE_ERROR"},
    {KT_CONNECT_TIMEOUT_ERROR, "KT_CONNECT_TIMEOUT_ERROR"},
    {KT_ADDRESS_IN_USE_ERROR, "KT_ADDRESS_IN_USE_ERROR"},
    {KT_ADDRESS_NOT_AVAILABLE_ERROR, "KT_ADDRESS_NOT_AVAILABLE_ERROR"},
    {KT_ADDRESS_NOT_SUPPORTED_ERROR, "KT_ADDRESS_NOT_SUPPORTED_ERROR"},
    {KT_IS_CONNECTED_ERROR, "KT_IS_CONNECTED_ERROR"},
    {KT_NOT_SOCKET_ERROR, "KT_NOT_SOCKET_ERROR"},
    {KT_PROTOCOL_NOT_SUPPORTED_ERROR, "KT_PROTOCOL_NOT_SUPPORTED_ERROR"},
    {KT_CONNECT_RESET_ERROR, "KT_CONNECT_RESET_ERROR"},
    {KT_IN_PROGRESS_ERROR, "KT_IN_PROGRESS_ERROR"},
    {KT_ALREADY_INITIATED_ERROR, "KT_ALREADY_INITIATED_ERROR"},
    {KT_SOCKET_SHUTDOWN_ERROR, "KT_SOCKET_SHUTDOWN_ERROR"},
    {KT_CONNECT_ABORTED_ERROR, "KT_CONNECT_ABORTED_ERROR"},
    {KT_HOST_UNREACHABLE_ERROR, "KT_HOST_UNREACHABLE_ERROR"},
    {KT_PENDING_INTERRUPT_ERROR, "KT_PENDING_INTERRUPT_ERROR"},
    {KT_OPERATION_NOT_SUPPORTED_ERROR, "KT_OPERATION_NOT_SUPPORTED_ERROR"},
    {WL_ERROR_LIBRARY_FAILURE, "WL_ERROR_LIBRARY_FAILURE"},
    {WL_ERROR_NOT_INITIALIZED, "WL_ERROR_NOT_INITIALIZED"},
    {WL_ERROR_INVALID_ARGS, "WL_ERROR_INVALID_ARGS"},
    {WL_ERROR_INVALID_ALGORITHM, "WL_ERROR_INVALID_ALGORITHM"},
    {WL_ERROR_INVALID_KEY, "WL_ERROR_INVALID_KEY"},
    {WL_ERROR_BAD_DATA_LENGTH, "WL_ERROR_BAD_DATA_LENGTH"},
    {WL_ERROR_OUTPUT_LEN, "WL_ERROR_OUTPUT_LEN"},
    {WL_ERROR_NO_MEMORY, "WL_ERROR_NO_MEMORY"},
    {WL_ERROR_BAD_STATE, "WL_ERROR_BAD_STATE"},
    {WL_ERROR_RANDOM_FAILED, "WL_ERROR_RANDOM_FAILED"},
    {WL_ERROR_BAD_DATA, "WL_ERROR_BAD_DATA"},
};

}  // namespace

namespace wardlock::detail {

// Gives the translated code back without calling KT_SetError; SetErrorFromErrno is the variant
// that records it.
KTErrorCode ErrorFromErrno(int aErrno) { return winpal::KerntimeErrorFromErrno(aErrno); }

// Keeps the raw errno beside the translated code, so KT_GetOSError then yields a host errno,
// whereas a file call that fails in a Win32 function leaves a Win32 error there. How to read the
// OS error therefore depends on which call failed. Callers must pass errno before another library
// call can change it.
void SetErrorFromErrno(int aErrno) { KT_SetError(ErrorFromErrno(aErrno), aErrno); }

}  // namespace wardlock::detail

extern "C" {

// The success paths of the file and address calls do not call KT_SetError, so the code is
// meaningful only straight after a reported failure, and on the thread that saw it.
KTErrorCode KT_GetError(void) { return winpal::GetKerntimeError(); }

// This is the second half of the pair given to KT_SetError. It is 0 where no OS call was at fault,
// for instance after KT_StringToNetAddr refuses a malformed string.
int32_t KT_GetOSError(void) { return winpal::GetKerntimeOSError(); }

// Code and OS error are passed on as a pair, so one is not left over from an older failure.
// Callers that clean up first set the error afterwards, since a cleanup call could overwrite the
// slot.
void KT_SetError(KTErrorCode aCode, int32_t aOSError) { winpal::SetKerntimeError(aCode, aOSError); }

// Walks the rows in turn, so the cost grows with the table, but the codes need not be sorted or
// contiguous.
const char* KT_ErrorToName(KTErrorCode aCode) {
  for (const ErrorName& entry : kErrorNames) {
    if (entry.mCode == aCode) {
      return entry.mName;
    }
  }
  // An unlisted code gives null and not a placeholder text, so callers must test the result before
  // printing it.
  return nullptr;
}

}  // extern "C"
