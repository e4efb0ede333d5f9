/*
 * Builds the error records and byte buffers that file operations hand back. An error formats a
 * printf-style message and can wrap an earlier error, keeping its code and adding its text. A
 * buffer is created with a fixed capacity, filled through its data pointer, told how many bytes
 * are valid, and then either freed by its destructor or released to the caller. Moving a buffer
 * empties the source, so a block has one owner at a time.
 */
#include "dom/system/IOUtilsTypes.h"

#include <stdarg.h>
#include <stdlib.h>

#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/HlvMemory.h"

namespace halvane::dom {

namespace {

void VAppend(bqCString& aOut, const char* aFormat, va_list aArgs) {
  StringPrintTarget target(aOut);
  (void)target.vprint(aFormat, aArgs);  // a message cut short by exhaustion is still usable
}

}  // namespace

IOUtilsError::IOUtilsError(bqresult aCode, const char* aFormat, ...) : mCode(aCode) {
  va_list args;
  va_start(args, aFormat);
  VAppend(mMessage, aFormat, args);
  va_end(args);
}

IOUtilsError IOUtilsError::WithCause(const IOUtilsError& aCause, const char* aFormat, ...) {
  // The code comes from the cause, while the newest text goes in front: "Could not open" over a
  // cause reading "no entry" gives "Could not open: no entry".
  IOUtilsError error;
  error.mCode = aCause.mCode;
  va_list args;
  va_start(args, aFormat);
  VAppend(error.mMessage, aFormat, args);
  va_end(args);
  error.mMessage.AppendChars(": ");
  error.mMessage.AppendString(aCause.mMessage);
  return error;
}

ScriptBuffer::ScriptBuffer(ScriptBuffer&& aOther) noexcept
    : mBufferKind(aOther.mBufferKind),
      mCapacity(std::exchange(aOther.mCapacity, 0)),
      mLength(std::exchange(aOther.mLength, 0)),
      mBuffer(std::exchange(aOther.mBuffer, nullptr)) {}

ScriptBuffer& ScriptBuffer::operator=(ScriptBuffer&& aOther) noexcept {
  if (this != &aOther) {
    // The old block must go before the pointer is overwritten, or it would leak; the self-move
    // check keeps this from freeing the very block being moved.
    Free(mBuffer);
    mBufferKind = aOther.mBufferKind;
    mCapacity = std::exchange(aOther.mCapacity, 0);
    mLength = std::exchange(aOther.mLength, 0);
    mBuffer = std::exchange(aOther.mBuffer, nullptr);
  }
  return *this;
}

ScriptBuffer::~ScriptBuffer() { Free(mBuffer); }

namespace {

// The support library's arenas under the names of the script engine's own ("String buffer
// contents", "Array buffer contents"); the engine's arenas take their place once it adopts
// buffers.
arena_id_t ArenaFor(BufferKind aKind) {
  // Both arenas are made on the first call; C++ runs this initialiser once even when threads
  // arrive together.
  static const arena_id_t sArenas[2] = {
      [] {
        arena_params_t params;
        params.mLabel = "String buffer contents";
        return hlv_create_arena_with_params(&params);
      }(),
      [] {
        arena_params_t params;
        params.mLabel = "Array buffer contents";
        return hlv_create_arena_with_params(&params);
      }(),
  };
  return sArenas[aKind == BufferKind::String ? 0 : 1];
}

}  // namespace

void* ScriptBuffer::Allocate(BufferKind aKind, uint64_t aSize) {
  // Where size_t has 32 bits, the cast below would turn 0x100000001 into a request for one byte.
  if (aSize > SIZE_MAX) return nullptr;
  return hlv_arena_malloc(ArenaFor(aKind), size_t(aSize));
}

// Arena blocks are released to the common heap.
void ScriptBuffer::Free(void* aBuffer) { free(aBuffer); }

IOResult<ScriptBuffer> ScriptBuffer::Create(BufferKind aKind, uint64_t aCapacity) {
  IOUTILS_RELEASE_ASSERT(aKind == BufferKind::String || aKind == BufferKind::Uint8Array,
                         "aBufferKind == BufferKind::Uint8Array");
  // Success with a null data pointer, so null data does not mean a failed allocation.
  if (aCapacity == 0) return ScriptBuffer(aKind, nullptr, 0);
  char* bytes = static_cast<char*>(Allocate(aKind, aCapacity));
  if (!bytes) return IOUtilsError(BQ_ERROR_OUT_OF_MEMORY, "Could not allocate buffer");
  return ScriptBuffer(aKind, bytes, aCapacity);
}

void ScriptBuffer::SetLength(uint64_t aNewLength) {
  HLV_RELEASE_ASSERT(aNewLength <= mCapacity);
  IOUTILS_RELEASE_ASSERT(mBuffer || aNewLength == 0, "mBuffer.get() || mLength == 0");
  // Only the count changes; bytes up to it must already have been written, since the allocation is
  // not cleared.
  mLength = aNewLength;
}

char* ScriptBuffer::Release() {
  // The counts are reset with the pointer, so a later SetLength above zero stops the process.
  mCapacity = 0;
  mLength = 0;
  return std::exchange(mBuffer, nullptr);
}

bqCString PathForMessage(bqIFile* aFile) {
  bqCString path;
  if (!aFile) return path;
  bqString wide;
  // A path that cannot be read gives an empty string, so building a message adds no second error.
  if (BQ_FAILED(aFile->GetPath(wide))) return path;
  AppendUtf16AsUtf8(path, wide.get(), wide.Length(), 0);
  return path;
}

}  // namespace halvane::dom
