/*
 * Turns internal result codes into what script sees. A file code is mapped to a DOM exception code
 * by one table, and that DOM code to the exception's name by another; both fall back to the
 * unknown error when no row matches. ThrowIOUtilsError joins the two steps and adds the original
 * code's name to the message, so the exact cause stays readable although many codes share one
 * exception.
 */
#include "dom/system/SystemErrors.h"

#include <stdarg.h>

#include "dom/system/IOUtilsTypes.h"
#include "kelcom/containers/ResultCodes.h"
#include "kelcom/strings/bqStringPrintf.h"

namespace halvane::dom {

// The name is derived from the code here, so the two cannot disagree. A second throw replaces
// code, name and message together; nothing of the earlier exception is kept.
void DOMErrorResult::ThrowDOMException(bqresult aDOMCode, const bqACString& aMessage) {
  mCode = aDOMCode;
  mName = DOMExceptionName(aDOMCode);
  mMessage.AssignString(aMessage);
}

void DOMErrorResult::ThrowDOMException(bqresult aDOMCode, const char* aMessage) {
  mCode = aDOMCode;
  mName = DOMExceptionName(aDOMCode);
  mMessage.AssignChars(aMessage);
}

void DOMErrorResult::Reset() {
  mCode = BQ_OK;
  mName = nullptr;
  mMessage.Truncate();
}

const char* DOMExceptionName(bqresult aDOMCode) {
  struct Row {
    bqresult mCode;
    const char* mName;
  };
  static constexpr Row kNames[] = {
      {BQ_ERROR_DOM_ABORT_ERR, "AbortError"},
      {BQ_ERROR_DOM_NOT_FOUND_ERR, "NotFoundError"},
      {BQ_ERROR_DOM_DATA_ERR, "DataError"},
      {BQ_ERROR_DOM_OPERATION_ERR, "OperationError"},
      {BQ_ERROR_DOM_INVALID_ACCESS_ERR, "InvalidAccessError"},
      {BQ_ERROR_DOM_NO_MODIFICATION_ALLOWED_ERR, "NoModificationAllowedError"},
      {BQ_ERROR_DOM_FILE_NOT_READABLE_ERR, "NotReadableError"},
      {BQ_ERROR_DOM_NOT_ALLOWED_ERR, "NotAllowedError"},
      {BQ_ERROR_DOM_INDEXEDDB_READ_ONLY_ERR, "ReadOnlyError"},
      {BQ_ERROR_DOM_UNKNOWN_ERR, "UnknownError"},
      {BQ_ERROR_DOM_NOT_SUPPORTED_ERR, "NotSupportedError"},
  };
  for (const Row& row : kNames) {
    // The names are string literals, so the pointer kept in DOMErrorResult needs no owner and
    // stays valid for the life of the process.
    if (row.mCode == aDOMCode) return row.mName;
  }
  return "UnknownError";
}

bqresult DOMExceptionCodeForIOUtilsCode(bqresult aCode) {
  struct Row {
    bqresult mCode;
    bqresult mDOMCode;
  };
  static constexpr Row kTable[] = {
      {BQ_ERROR_ABORT, BQ_ERROR_DOM_ABORT_ERR},
      {BQ_ERROR_NOT_AVAILABLE, BQ_ERROR_DOM_NOT_FOUND_ERR},
      {BQ_ERROR_ILLEGAL_VALUE, BQ_ERROR_DOM_DATA_ERR},
      {BQ_ERROR_UDEC_ILLEGALINPUT, BQ_ERROR_DOM_DATA_ERR},
      {BQ_ERROR_FILE_UNRESOLVABLE_SYMLINK, BQ_ERROR_DOM_NOT_FOUND_ERR},
      {BQ_ERROR_FILE_INVALID_PATH, BQ_ERROR_DOM_NOT_FOUND_ERR},
      {BQ_ERROR_FILE_NOT_FOUND, BQ_ERROR_DOM_NOT_FOUND_ERR},
      {BQ_ERROR_FILE_UNRECOGNIZED_PATH, BQ_ERROR_DOM_OPERATION_ERR},
      {BQ_ERROR_FILE_COPY_OR_MOVE_FAILED, BQ_ERROR_DOM_OPERATION_ERR},
      {BQ_ERROR_FILE_NAME_TOO_LONG, BQ_ERROR_DOM_OPERATION_ERR},
      {BQ_ERROR_FILE_DIR_NOT_EMPTY, BQ_ERROR_DOM_OPERATION_ERR},
      {BQ_ERROR_FILE_UNKNOWN_TYPE, BQ_ERROR_DOM_INVALID_ACCESS_ERR},
      {BQ_ERROR_FILE_DESTINATION_NOT_DIR, BQ_ERROR_DOM_INVALID_ACCESS_ERR},
      {BQ_ERROR_FILE_NOT_DIRECTORY, BQ_ERROR_DOM_INVALID_ACCESS_ERR},
      {BQ_ERROR_FILE_IS_DIRECTORY, BQ_ERROR_DOM_INVALID_ACCESS_ERR},
      {BQ_ERROR_FILE_ALREADY_EXISTS, BQ_ERROR_DOM_NO_MODIFICATION_ALLOWED_ERR},
      {BQ_ERROR_FILE_CORRUPTED, BQ_ERROR_DOM_FILE_NOT_READABLE_ERR},
      {BQ_ERROR_FILE_TOO_BIG, BQ_ERROR_DOM_FILE_NOT_READABLE_ERR},
      {BQ_ERROR_FILE_NO_DEVICE_SPACE, BQ_ERROR_DOM_FILE_NOT_READABLE_ERR},
      {BQ_ERROR_FILE_FS_CORRUPTED, BQ_ERROR_DOM_FILE_NOT_READABLE_ERR},
      {BQ_ERROR_FILE_DEVICE_FAILURE, BQ_ERROR_DOM_FILE_NOT_READABLE_ERR},
      {BQ_ERROR_FILE_IS_LOCKED, BQ_ERROR_DOM_NOT_ALLOWED_ERR},
      {BQ_ERROR_FILE_ACCESS_DENIED, BQ_ERROR_DOM_NOT_ALLOWED_ERR},
      {BQ_ERROR_FILE_READ_ONLY, BQ_ERROR_DOM_INDEXEDDB_READ_ONLY_ERR},
  };
  // Codes without a row, success among them, come out as the unknown error.
  // BQ_ERROR_FILE_IS_LOCKED, for instance, becomes the not-allowed code here and "NotAllowedError"
  // in DOMExceptionName.
  for (const Row& row : kTable) {
    if (row.mCode == aCode) return row.mDOMCode;
  }
  return BQ_ERROR_DOM_UNKNOWN_ERR;
}

bqCString FormatFailureText(bqresult aCode, const char* aFormat, ...) {
  bqCString text;
  {
    // The block ends the target's life before the suffix is appended, so only one writer works on
    // text at a time.
    StringPrintTarget target(text);
    va_list args;
    va_start(args, aFormat);
    (void)target.vprint(aFormat, args);  // a message cut short by exhaustion is still usable
    va_end(args);
  }
  text.AppendChars(" (");
  text.AppendString(ResultCodeToString(aCode));
  text.AppendChars(")");
  return text;
}

void ThrowIOUtilsError(const IOUtilsError& aError, DOMErrorResult& aOut) {
  bqCString message;
  message.AssignString(aError.Message());
  message.AppendChars(" (");
  message.AppendString(ResultCodeToString(aError.Code()));
  message.AppendChars(")");
  // The mapped code picks the exception while the suffix keeps the original:
  // BQ_ERROR_FILE_NOT_FOUND gives a NotFoundError whose message ends in "
  // (BQ_ERROR_FILE_NOT_FOUND)".
  aOut.ThrowDOMException(DOMExceptionCodeForIOUtilsCode(aError.Code()), message);
}

}  // namespace halvane::dom
