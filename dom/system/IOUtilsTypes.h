// The values that travel between the file service's callers and its background queue: the
// error record of every blocking operation, the byte buffer a read fills, the write settings and
// the records of stat and writeJSON. Everything here is owned by value and moves between threads
// with the task that carries it; nothing here is shared.
#ifndef DOM_SYSTEM_IOUTILSTYPES_H_
#define DOM_SYSTEM_IOUTILSTYPES_H_

#include <stdint.h>

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/Assertions.h"

// A release assertion whose stop text names the condition as the file service's invariants are
// known by, where the C++ expression reads differently.
#define IOUTILS_RELEASE_ASSERT(cond, text)       \
  do {                                           \
    if (__builtin_expect(!(cond), 0)) {          \
      HLV_STOP_("HLV_RELEASE_ASSERT(" text ")"); \
    }                                            \
  } while (0)

namespace halvane::dom {

// The failure of one blocking operation: a result code and a UTF-8 message that quotes paths as
// `path'.
class IOUtilsError {
 public:
  IOUtilsError() = default;
  // A plain error with a printf-style message.
  IOUtilsError(bqresult aCode, const char* aFormat, ...) __attribute__((format(printf, 3, 4)));
  // An error caused by aCause: its code, and the formatted text, ": " and the cause's message.
  static IOUtilsError WithCause(const IOUtilsError& aCause, const char* aFormat, ...)
      __attribute__((format(printf, 2, 3)));

  bqresult Code() const { return mCode; }
  const bqCString& Message() const { return mMessage; }

 private:
  bqresult mCode = BQ_OK;
  bqCString mMessage;
};

// A value or the error of the operation that should have produced it.
template <typename T>
class IOResult {
 public:
  IOResult(T&& aValue) : mValue(std::in_place_index<0>, std::move(aValue)) {}             // NOLINT
  IOResult(const T& aValue) : mValue(std::in_place_index<0>, aValue) {}                   // NOLINT
  IOResult(IOUtilsError&& aError) : mValue(std::in_place_index<1>, std::move(aError)) {}  // NOLINT
  IOResult(const IOUtilsError& aError) : mValue(std::in_place_index<1>, aError) {}        // NOLINT

  bool IsOk() const { return mValue.index() == 0; }
  bool IsErr() const { return mValue.index() == 1; }
  T& Value() { return std::get<0>(mValue); }
  const IOUtilsError& Error() const { return std::get<1>(mValue); }
  T TakeValue() { return std::move(std::get<0>(mValue)); }
  IOUtilsError TakeError() { return std::move(std::get<1>(mValue)); }

 private:
  std::variant<T, IOUtilsError> mValue;
};

// The value of an operation that has none.
struct IOOk {};

enum class BufferKind : uint8_t { String = 0, Uint8Array = 1 };

// Bytes a read filled for the script side, which turns them into a string or a byte array.
// The memory comes from the allocator the script engine adopts buffers from, so that the script
// side can hand it over without a copy. Moves, never copies.
class ScriptBuffer {
 public:
  ScriptBuffer() = default;
  ScriptBuffer(ScriptBuffer&& aOther) noexcept;
  ScriptBuffer& operator=(ScriptBuffer&& aOther) noexcept;
  ScriptBuffer(const ScriptBuffer&) = delete;
  ScriptBuffer& operator=(const ScriptBuffer&) = delete;
  ~ScriptBuffer();

  // An empty buffer of aKind holding aCapacity bytes of room; capacity 0 allocates nothing.
  static IOResult<ScriptBuffer> Create(BufferKind aKind, uint64_t aCapacity);
  // The allocator behind every buffer (the support library's arenas of the two kinds); Free
  // releases.
  static void* Allocate(BufferKind aKind, uint64_t aSize);
  static void Free(void* aBuffer);

  BufferKind Kind() const { return mBufferKind; }
  uint64_t Capacity() const { return mCapacity; }
  uint64_t Length() const { return mLength; }
  char* Data() { return mBuffer; }
  const char* Data() const { return mBuffer; }
  void SetLength(uint64_t aNewLength);
  // Gives up the bytes (the caller frees them with Free); the buffer becomes empty.
  char* Release();

 private:
  ScriptBuffer(BufferKind aKind, char* aBuffer, uint64_t aCapacity)
      : mBufferKind(aKind), mCapacity(aCapacity), mBuffer(aBuffer) {}

  BufferKind mBufferKind = BufferKind::Uint8Array;
  uint64_t mCapacity = 0;
  uint64_t mLength = 0;
  char* mBuffer = nullptr;
};

enum class WriteMode : uint8_t { Overwrite = 0, Append = 1, AppendOrCreate = 2, Create = 3 };

struct WriteSettings {
  bqCOMPtr<bqIFile> mBackupFile;
  bqCOMPtr<bqIFile> mTempFile;
  WriteMode mMode = WriteMode::Overwrite;
  bool mFlush = false;
  bool mCompress = false;
  // Only writeJSON uses it, as the serialiser's capacity hint.
  uint64_t mLengthHint = 0;
};

enum class EntryKind : uint8_t { Regular = 0, Directory = 1, Other = 2 };

struct StatRecord {
  bqString mPath;
  EntryKind mType = EntryKind::Other;
  int64_t mSize = -1;
  std::optional<int64_t> mCreationTime;  // milliseconds since 1970-01-01 UTC
  int64_t mLastAccessed = 0;
  int64_t mLastModified = 0;
  uint32_t mPermissions = 0;
};

enum class HashAlgorithm : uint8_t { Sha256 = 0, Sha384 = 1, Sha512 = 2 };

struct WriteJSONResult {
  uint64_t mJsonLength = 0;  // UTF-16 units of the serialised text
  uint64_t mSize = 0;        // bytes written
};

// The path of aFile in UTF-8, for messages.
bqCString PathForMessage(bqIFile* aFile);

}  // namespace halvane::dom

#endif  // DOM_SYSTEM_IOUTILSTYPES_H_
