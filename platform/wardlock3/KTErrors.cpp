// The per-thread error slot, errno translation and error names.
#include "platform/wardlock3/detail/KTErrors.h"

#include <errno.h>

#include "platform/wardlock3/kerntime.h"
#include "platform/wardlock3/pk11pub.h"

namespace {

struct ErrorSlot {
  KTErrorCode mCode = 0;
  int32_t mOSError = 0;
};

thread_local ErrorSlot tError;

struct ErrorName {
  KTErrorCode mCode;
  const char* mName;
};

constexpr ErrorName kErrorNames[] = {
    {KT_OUT_OF_MEMORY_ERROR, "KT_OUT_OF_MEMORY_ERROR"},
    {KT_WOULD_BLOCK_ERROR, "KT_WOULD_BLOCK_ERROR"},
    {KT_NOT_IMPLEMENTED_ERROR, "KT_NOT_IMPLEMENTED_ERROR"},
    {KT_UNKNOWN_ERROR, "KT_UNKNOWN_ERROR"},
    {KT_INVALID_ARGUMENT_ERROR, "KT_INVALID_ARGUMENT_ERROR"},
    {KT_INSUFFICIENT_RESOURCES_ERROR, "KT_INSUFFICIENT_RESOURCES_ERROR"},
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
};

}  // namespace

namespace wardlock::detail {

KTErrorCode ErrorFromErrno(int aErrno) {
  switch (aErrno) {
    case ENOMEM:
      return KT_OUT_OF_MEMORY_ERROR;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return KT_WOULD_BLOCK_ERROR;
    case EACCES:
    case EPERM:
      return KT_NO_ACCESS_RIGHTS_ERROR;
    case EBUSY:
    case ETXTBSY:
    case EDEADLK:
      return KT_FILE_IS_LOCKED_ERROR;
    case EFBIG:
      return KT_FILE_TOO_BIG_ERROR;
    case ENOSPC:
    case EDQUOT:
      return KT_NO_DEVICE_SPACE_ERROR;
    case EISDIR:
      return KT_IS_DIRECTORY_ERROR;
    case ELOOP:
      return KT_LOOP_ERROR;
    case ENAMETOOLONG:
      return KT_NAME_TOO_LONG_ERROR;
    case ENOENT:
      return KT_FILE_NOT_FOUND_ERROR;
    case ENOTDIR:
      return KT_NOT_DIRECTORY_ERROR;
    case EROFS:
      return KT_READ_ONLY_FILESYSTEM_ERROR;
    case ENOTEMPTY:
      return KT_DIRECTORY_NOT_EMPTY_ERROR;
    case EEXIST:
      return KT_FILE_EXISTS_ERROR;
    default:
      return KT_UNKNOWN_ERROR;
  }
}

void SetErrorFromErrno(int aErrno) { KT_SetError(ErrorFromErrno(aErrno), aErrno); }

}  // namespace wardlock::detail

extern "C" {

KTErrorCode KT_GetError(void) { return tError.mCode; }

int32_t KT_GetOSError(void) { return tError.mOSError; }

void KT_SetError(KTErrorCode aCode, int32_t aOSError) {
  tError.mCode = aCode;
  tError.mOSError = aOSError;
}

const char* KT_ErrorToName(KTErrorCode aCode) {
  for (const ErrorName& entry : kErrorNames) {
    if (entry.mCode == aCode) {
      return entry.mName;
    }
  }
  return nullptr;
}

}  // extern "C"
