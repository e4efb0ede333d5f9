/*
 * Builds the key-value library's errors and turns them into text. A failed file call enters as a
 * Win32 code, a back-end failure as a SafeModeError and a bad value as a DataError; the static
 * builders wrap each in a VaulkError by setting its kind and the field that belongs to that kind.
 * Message and Debug then switch on the kind and read just that field, so a kind set without its
 * field prints default contents. The I/O texts come from one fixed table, which keeps them the
 * same whatever the system's language.
 */
#include "storage/vaulk/VaulkError.h"

#include <atomic>

namespace halvane::vaulk {

namespace {

struct IoText {
  uint32_t mCode;
  const char* mKind;
  const char* mMessage;
};

constexpr IoText kIoTexts[] = {
    {2, "NotFound", "The system cannot find the file specified."},
    {3, "NotFound", "The system cannot find the path specified."},
    {5, "PermissionDenied", "Access is denied."},
    {32, "ResourceBusy", "The process cannot access the file because it is being used by another process."},
    {80, "AlreadyExists", "The file exists."},
    {112, "StorageFull", "There is not enough space on the disk."},
    {183, "AlreadyExists", "Cannot create a file when that file already exists."},
    {267, "NotADirectory", "The directory name is invalid."},
};

// Returns null for a code outside the table, and both users handle that: IoMessage makes up a
// numbered text and IoError::Debug reports the kind "Other".
const IoText* FindIoText(uint32_t aCode) {
  for (const IoText& text : kIoTexts) {
    if (text.mCode == aCode) return &text;
  }
  return nullptr;
}

// Escapes just the quote and the backslash; control characters and other bytes pass through
// unchanged. The path C:\x comes out as "C:\\x", quotes included.
std::string Quoted(const std::string& aText) {
  std::string out = "\"";
  for (char c : aText) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// A code without a table row still gives a usable sentence: 1450 becomes "Win32 error 1450." with
// the closing full stop the table texts have.
std::string IoMessage(uint32_t aCode) {
  const IoText* text = FindIoText(aCode);
  return text ? text->mMessage : "Win32 error " + std::to_string(aCode) + ".";
}

const char* SafeModeKindName(SafeModeErrorKind aKind) {
  switch (aKind) {
    case SafeModeErrorKind::KeyValuePairNotFound: return "KeyValuePairNotFound";
    case SafeModeErrorKind::EnvPoisonError: return "EnvPoisonError";
    case SafeModeErrorKind::DbsFull: return "DbsFull";
    case SafeModeErrorKind::DbIllegalOpen: return "DbIllegalOpen";
    case SafeModeErrorKind::DbNotFoundError: return "DbNotFoundError";
    case SafeModeErrorKind::DbIsForeignError: return "DbIsForeignError";
    case SafeModeErrorKind::UnsuitableEnvironmentPath: return "UnsuitableEnvironmentPath";
    case SafeModeErrorKind::IoFailure: return "IoFailure";
    case SafeModeErrorKind::SerializerFailure: return "SerializerFailure";
  }
  return "?";
}

}  // namespace

std::string IoError::Display() const {
  return IoMessage(mCode) + " (os error " + std::to_string(mCode) + ")";
}

std::string IoError::Debug() const {
  const IoText* text = FindIoText(mCode);
  return "Os { code: " + std::to_string(mCode) + ", kind: " + (text ? text->mKind : "Other") +
         ", message: " + Quoted(IoMessage(mCode)) + " }";
}

// The same two codes carry the kind "NotFound" in kIoTexts. The lists are separate, so a further
// not-found code has to go into both.
bool IoError::IsNotFound() const { return mCode == 2 || mCode == 3; }

std::string CurrentThreadIdText() {
  static std::atomic<uint64_t> sNext{1};
  // A thread draws its number at its first call and keeps it until it ends. Relaxed order is
  // enough, because the increment itself is atomic and no other data is published through the
  // counter.
  thread_local uint64_t tId = sNext.fetch_add(1, std::memory_order_relaxed);
  return "ThreadId(" + std::to_string(tId) + ")";
}

std::string SafeModeError::Display() const {
  switch (mKind) {
    case SafeModeErrorKind::IoFailure: return mIo.Display();
    case SafeModeErrorKind::SerializerFailure: return mDetail;
    // Kinds without a text of their own show their name, as in "DbsFull (safe mode)". The two
    // cases above return their text without that suffix.
    default: return std::string(SafeModeKindName(mKind)) + " (safe mode)";
  }
}

// Sets the kind alone. For a kind that prints a path or thread, the caller has to fill mPath or
// mThread afterwards, or the message ends right after its colon or after "in thread ".
VaulkError VaulkError::Of(Kind aKind) {
  VaulkError error;
  error.mKind = aKind;
  return error;
}

// Back-end kinds that the library has too are mapped to them, so callers can test mKind without
// looking into mSafeMode. The rest keep the whole back-end error under the SafeModeError kind.
VaulkError VaulkError::FromSafeMode(const vaulk::SafeModeError& aError) {
  VaulkError error;
  switch (aError.mKind) {
    case SafeModeErrorKind::KeyValuePairNotFound: error.mKind = KeyValuePairNotFound; break;
    case SafeModeErrorKind::DbsFull: error.mKind = DbsFull; break;
    case SafeModeErrorKind::UnsuitableEnvironmentPath:
      error.mKind = UnsuitableEnvironmentPath;
      error.mPath = aError.mPath;
      break;
    case SafeModeErrorKind::IoFailure:
      // Inside VaulkError the plain name IoError is the enumerator, which hides the struct of the
      // same name; the struct has to be written vaulk::IoError here and in the header.
      error.mKind = IoError;
      error.mIo = aError.mIo;
      break;
    // The decoder's own text in mDetail is not carried over; callers see plain FileInvalid.
    case SafeModeErrorKind::SerializerFailure: error.mKind = FileInvalid; break;
    default:
      error.mKind = SafeModeError;
      error.mSafeMode = aError;
      break;
  }
  return error;
}

VaulkError VaulkError::FromData(const vaulk::DataError& aError) {
  VaulkError error;
  error.mKind = DataError;
  error.mData = aError;
  return error;
}

VaulkError VaulkError::FromIo(uint32_t aCode) {
  VaulkError error;
  error.mKind = IoError;
  error.mIo.mCode = aCode;
  return error;
}

std::string VaulkError::Message() const {
  switch (mKind) {
    case ManagerPoisonError: return "manager poisoned";
    case DatabaseCorrupted: return "database corrupted";
    case KeyValuePairNotFound: return "key/value pair not found";
    case KeyValuePairBadSize: return "unsupported size of key/DB name/data";
    case FileInvalid: return "file is not a valid database";
    case MapFull: return "environment mapsize reached";
    case DbsFull: return "environment maxdbs reached";
    case ReadersFull: return "environment maxreaders reached";
    case IoError: return "I/O error: " + mIo.Display();
    case UnsuitableEnvironmentPath:
      return "environment path does not exist or not the right type: " + mPath;
    // DataError has no separate display text, so its diagnostic form serves in the message as
    // well: "data error: Empty".
    case DataError: return "data error: " + mData.Debug();
    case SafeModeError: return "safe mode backend error: " + mSafeMode.Display();
    case ReadTransactionAlreadyExists: return "read transaction already exists in thread " + mThread;
    case OpenAttemptedDuringTransaction:
      return "attempted to open DB during transaction in thread " + mThread;
  }
  return "?";
}

std::string VaulkError::Debug() const {
  switch (mKind) {
    case ManagerPoisonError: return "ManagerPoisonError";
    case DatabaseCorrupted: return "DatabaseCorrupted";
    case KeyValuePairNotFound: return "KeyValuePairNotFound";
    case KeyValuePairBadSize: return "KeyValuePairBadSize";
    case FileInvalid: return "FileInvalid";
    case MapFull: return "MapFull";
    case DbsFull: return "DbsFull";
    case ReadersFull: return "ReadersFull";
    case IoError: return "IoError(" + mIo.Debug() + ")";
    case UnsuitableEnvironmentPath: return "UnsuitableEnvironmentPath(" + Quoted(mPath) + ")";
    case DataError: return "DataError(" + mData.Debug() + ")";
    case SafeModeError:
      // A back-end I/O failure prints as IoError with its full Os form, not under the enumerator
      // name IoFailure that SafeModeKindName would give.
      if (mSafeMode.mKind == SafeModeErrorKind::IoFailure) {
        return "SafeModeError(IoError(" + mSafeMode.mIo.Debug() + "))";
      }
      return std::string("SafeModeError(") + SafeModeKindName(mSafeMode.mKind) + ")";
    case ReadTransactionAlreadyExists: return "ReadTransactionAlreadyExists(" + mThread + ")";
    case OpenAttemptedDuringTransaction: return "OpenAttemptedDuringTransaction(" + mThread + ")";
  }
  return "?";
}

}  // namespace halvane::vaulk
