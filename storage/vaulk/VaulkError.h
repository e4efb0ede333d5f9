// The key-value library's errors: the safe-mode back end's own kinds and the library error that
// every operation hands to its callers, with their display texts and the diagnostic forms that
// the key-value service puts into its rejection messages.
#ifndef STORAGE_VAULK_VAULKERROR_H_
#define STORAGE_VAULK_VAULKERROR_H_

#include <stdint.h>

#include <string>

#include "storage/vaulk/VaulkValue.h"

namespace halvane::vaulk {

// A failed file-system call, by its Win32 error code.
struct IoError {
  uint32_t mCode = 0;
  // "The system cannot find the path specified. (os error 3)"
  std::string Display() const;
  // Os { code: 3, kind: NotFound, message: "The system cannot find the path specified." }
  std::string Debug() const;
  bool IsNotFound() const;
};

// The calling thread's identifier as the errors show it: "ThreadId(N)", N counted from 1 in the
// order threads first ask.
std::string CurrentThreadIdText();

enum class SafeModeErrorKind : uint8_t {
  KeyValuePairNotFound,
  EnvPoisonError,
  DbsFull,
  DbIllegalOpen,
  DbNotFoundError,
  DbIsForeignError,
  UnsuitableEnvironmentPath,
  IoFailure,
  SerializerFailure,
};

struct SafeModeError {
  SafeModeErrorKind mKind = SafeModeErrorKind::KeyValuePairNotFound;
  std::string mPath;    // UnsuitableEnvironmentPath
  IoError mIo;          // IoFailure
  std::string mDetail;  // SerializerFailure: the decoder's text
  // "KeyValuePairNotFound (safe mode)", ..., the I/O error's or decoder's own text.
  std::string Display() const;
};

struct VaulkError {
  enum Kind : uint8_t {
    ManagerPoisonError,
    DatabaseCorrupted,
    KeyValuePairNotFound,
    KeyValuePairBadSize,
    FileInvalid,
    MapFull,
    DbsFull,
    ReadersFull,
    IoError,
    UnsuitableEnvironmentPath,
    DataError,
    SafeModeError,
    ReadTransactionAlreadyExists,
    OpenAttemptedDuringTransaction,
  };
  Kind mKind = KeyValuePairNotFound;
  vaulk::IoError mIo;
  std::string mPath;      // UnsuitableEnvironmentPath
  std::string mThread;    // the two transaction kinds
  vaulk::DataError mData;
  vaulk::SafeModeError mSafeMode;

  static VaulkError Of(Kind aKind);
  static VaulkError FromSafeMode(const vaulk::SafeModeError& aError);
  static VaulkError FromData(const vaulk::DataError& aError);
  static VaulkError FromIo(uint32_t aCode);

  // The library's message: "I/O error: ...", "data error: ...", "environment maxdbs reached" ...
  std::string Message() const;
  // The diagnostic form: FileInvalid, IoError(Os { ... }), DataError(Empty),
  // SafeModeError(DbIsForeignError), OpenAttemptedDuringTransaction(ThreadId(2)) ...
  std::string Debug() const;
};

}  // namespace halvane::vaulk

#endif  // STORAGE_VAULK_VAULKERROR_H_
