/*
 * Encodes and decodes message fields, with each read function mirroring the layout its write
 * function produced. Scalars go straight to the Message; strings and byte sequences write a count
 * and then pass their bytes through a buffer object, which keeps them inline or moves them through
 * shared memory. Both buffer classes count down remaining_ and report a fatal error on destruction
 * if it has not reached 0. A fatal report may return when an actor is present, so the code after
 * it still has to unwind with a failure.
 */
#include "ipc/duvurova/src/common/MessageParam.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "ipc/glue/SharedMemory.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"

namespace IPC {

namespace {

// The text goes to stderr before the process stops. Being noreturn, it lets ReportFatalError end
// without a return path when there is no actor.
[[noreturn]] void StopWithRoruriError(const char* aText) {
  std::string reason = std::string("Roruri error: \"") + aText + "\". abort()ing as a result.";
  fprintf(stderr, "%s\n", reason.c_str());
  halvane::detail::StopWithReason(reason.c_str(), __LINE__);
}

void NoActorLayer(halvane::ipc::IProtocol*, const char* aText) {
  HLV_NOTE_MISSING_NEIGHBOUR("the IPC actor layer");
  StopWithRoruriError(aText);
}

constinit halvane::Seam<MessageActorHooks> sMessageActorSeam({.fatalError = NoActorLayer});

}  // namespace

halvane::Seam<MessageActorHooks>& MessageActorSeam() { return sMessageActorSeam; }

void ReportFatalError(const char* aText, halvane::ipc::IProtocol* aActor) {
  // The actor's hook may come back, so callers cannot treat FatalError as the end of execution and
  // must return on their own.
  if (aActor) {
    MessageActorSeam().Get().fatalError(aActor, aText);
    return;
  }
  StopWithRoruriError(aText);
}

// ---- MessageWriter ----------------------------------------------------------------------------

bool MessageWriter::WriteBool(bool aValue) { return WriteUInt32(aValue ? 1 : 0); }
// The cast keeps the bit pattern, so -1 is stored as 0xFFFF and ReadInt16 gets -1 back.
bool MessageWriter::WriteInt16(int16_t aValue) { return WriteUInt16(uint16_t(aValue)); }
bool MessageWriter::WriteUInt16(uint16_t aValue) {
  mMessage.WriteBytes(&aValue, sizeof(aValue));
  return true;
}
bool MessageWriter::WriteInt32(int32_t aValue) { return WriteUInt32(uint32_t(aValue)); }
bool MessageWriter::WriteUInt32(uint32_t aValue) {
  mMessage.WriteBytes(&aValue, sizeof(aValue));
  return true;
}
// The conversion to int64_t extends the sign: -1 becomes eight 0xFF bytes. The unsigned variant
// below fills the upper half with zeros instead.
bool MessageWriter::WriteLongWidened(int32_t aValue) { return WriteInt64(aValue); }
bool MessageWriter::WriteULongWidened(uint32_t aValue) { return WriteUInt64(aValue); }
bool MessageWriter::WriteInt64(int64_t aValue) { return WriteUInt64(uint64_t(aValue)); }
bool MessageWriter::WriteUInt64(uint64_t aValue) {
  mMessage.WriteBytes(&aValue, sizeof(aValue));
  return true;
}
bool MessageWriter::WriteDouble(double aValue) {
  uint64_t bits;
  // Copying the bits instead of converting the value keeps the exact representation, including
  // negative zero.
  memcpy(&bits, &aValue, sizeof(bits));
  return WriteUInt64(bits);
}
bool MessageWriter::AppendRawBytes(const void* aData, uint32_t aLength) {
  mMessage.WriteBytes(aData, aLength);
  return true;
}

// ---- MessageReader ----------------------------------------------------------------------------

template <class T>
bool MessageReader::ReadScalar(T* aValue) {
  // Reading into a local leaves the caller's variable untouched when the payload runs out.
  T value;
  if (!mMessage.ReadScalar(mIter, &value, sizeof(T))) return false;
  *aValue = value;
  return true;
}

bool MessageReader::ReadBool(bool* aValue) {
  uint32_t word;
  // Any nonzero word counts as true, so a peer's 2 reads the same as the 1 that WriteBool
  // produces.
  if (!ReadScalar(&word)) return false;
  *aValue = word != 0;
  return true;
}
bool MessageReader::ReadInt16(int16_t* aValue) { return ReadScalar(aValue); }
bool MessageReader::ReadUInt16(uint16_t* aValue) { return ReadScalar(aValue); }
bool MessageReader::ReadInt32(int32_t* aValue) { return ReadScalar(aValue); }
bool MessageReader::ReadUInt32(uint32_t* aValue) { return ReadScalar(aValue); }
// Dropping the upper half undoes either widening: -1 from WriteLongWidened comes back as
// 0xFFFFFFFF, which the caller can cast to a signed type.
bool MessageReader::ReadLongWidened(uint32_t* aValue) {
  uint64_t wide;
  if (!ReadScalar(&wide)) return false;
  *aValue = uint32_t(wide);
  return true;
}
bool MessageReader::ReadInt64(int64_t* aValue) { return ReadScalar(aValue); }
bool MessageReader::ReadUInt64(uint64_t* aValue) { return ReadScalar(aValue); }
bool MessageReader::ReadDouble(double* aValue) {
  uint64_t bits;
  if (!ReadScalar(&bits)) return false;
  memcpy(aValue, &bits, sizeof(bits));
  return true;
}
bool MessageReader::ReadRawBytes(void* aData, uint32_t aLength) {
  // Nothing is copied into the destination unless every byte is there.
  uint64_t padded = (uint64_t(aLength) + 3) & ~uint64_t(3);
  // The padded size is computed in 64 bits: 5 becomes 8, and 0xFFFFFFFF becomes 0x100000000, where
  // 32-bit arithmetic would wrap to 0 and let this check pass.
  if (!HasBytesAvailable(padded)) return false;
  return mMessage.ReadBytesInto(mIter, aData, aLength);
}
bool MessageReader::ConsumeHandle(MessageHandle* aHandle) {
  // Taking a handle changes the message although the reader refers to it as const, so the Message
  // object itself must not have been defined const.
  return const_cast<Message&>(mMessage).TakeHandle(mIter, aHandle);
}

// ---- Large buffers ----------------------------------------------------------------------------

MessageBufferWriter::MessageBufferWriter(MessageWriter* aWriter, uint32_t aFullLength)
    : mWriter(aWriter) {
  // The comparison is exclusive: 65,536 bytes go inline with no flag, while 65,537 put a flag
  // first. MessageBufferReader has to apply the same threshold or it would take payload bytes for
  // the flag.
  if (aFullLength > kInlineThreshold) {
    auto handle = halvane::ipc::MutableSharedMemoryHandle::Create(aFullLength);
    const bool shared = handle.IsValid();
    mWriter->WriteBool(shared);
    if (shared) {
      mShmemCursor = std::make_unique<halvane::ipc::SharedMemoryCursor>(std::move(handle));
    } else {
      // Without a region the flag is false and the pieces follow inline; the full length is added
      // to the message's failure count.
      mWriter->GetMessage()->IncrementLargeBufferShmemFailureSize(aFullLength);
    }
  }
  remaining_ = aFullLength;
}

MessageBufferWriter::~MessageBufferWriter() {
  if (remaining_ != 0) {
    mWriter->FatalError("didn't fully write message buffer");
  }
  // The handle is written last because the cursor needs the region until the pieces are in. Those
  // pieces add nothing to the payload, so the handle still lands right after the flag, where the
  // reader's constructor expects it. The writer must therefore be destroyed before the next field
  // is written.
  if (mShmemCursor) {
    halvane::ipc::WriteSharedMemoryHandle(mWriter, mShmemCursor->TakeHandle());
  }
}

bool MessageBufferWriter::WritePiece(const void* aData, uint32_t aLength) {
  // Each inline piece is padded to 4 bytes, so a 5-byte piece in the middle would leave 3 padding
  // bytes inside the run.
  HLV_RELEASE_ASSERT(aLength == remaining_ || (aLength % 4) == 0,
                     "all writes except for the final write must be a multiple of 4 bytes in "
                     "length due to padding");
  if (aLength > remaining_) {
    mWriter->FatalError("MessageBufferWriter overrun");
    return false;
  }
  // The piece is counted before it is written, so a failed write does not also set off the
  // destructor's report.
  remaining_ -= aLength;
  if (mShmemCursor) {
    return mShmemCursor->Write(aData, aLength);
  }
  return mWriter->AppendRawBytes(aData, aLength);
}

MessageBufferReader::MessageBufferReader(MessageReader* aReader, uint32_t aFullLength)
    : mReader(aReader) {
  if (aFullLength <= MessageBufferWriter::kInlineThreshold) {
    remaining_ = aFullLength;
    return;
  }
  bool shared;
  // On each failure from here on, remaining_ is still 0: the destructor stays quiet and the next
  // nonempty ReadPiece fails as an overrun.
  if (!mReader->ReadBool(&shared)) {
    mReader->FatalError("MessageReader::ReadBool failed!");
    return;
  }
  if (shared) {
    halvane::ipc::MutableSharedMemoryHandle handle;
    if (!halvane::ipc::ReadSharedMemoryHandle(mReader, &handle)) {
      mReader->FatalError("failed to read shared memory handle");
      return;
    }
    if (!handle.IsValid()) {
      mReader->FatalError("invalid shared memory handle");
      return;
    }
    // A region larger than the length is accepted; ReadPiece stops at remaining_, so the excess is
    // not read.
    if (handle.Size() < aFullLength) {
      mReader->FatalError("too small shared memory handle");
      return;
    }
    mShmemCursor = std::make_unique<halvane::ipc::SharedMemoryCursor>(std::move(handle));
  }
  remaining_ = aFullLength;
}

MessageBufferReader::~MessageBufferReader() {
  // Reached when a caller stops early without calling Abandon.
  if (remaining_ != 0) {
    mReader->FatalError("didn't fully write message buffer");
  }
}

bool MessageBufferReader::ReadPiece(void* aData, uint32_t aLength) {
  // An overrun is checked first: after a flag or handle the peer left out, remaining_ is 0 and
  // any piece (of whatever length) is a read failure, not a broken caller.
  if (aLength > remaining_) {
    mReader->FatalError("MessageBufferReader overrun");
    return false;
  }
  HLV_RELEASE_ASSERT(aLength == remaining_ || (aLength % 4) == 0,
                     "all reads except for the final read must be a multiple of 4 bytes in "
                     "length due to padding");
  // Counted before the read, so when a single piece covers the whole run, a failed read leaves
  // nothing for the destructor to report.
  remaining_ -= aLength;
  if (mShmemCursor) {
    return mShmemCursor->Read(aData, aLength);
  }
  return mReader->ReadRawBytes(aData, aLength);
}

// ---- Strings and sequences --------------------------------------------------------------------

namespace {

template <class T>
void WriteStringParam(MessageWriter* aWriter, const bqTSubstring<T>& aString) {
  const bool isVoid = aString.IsVoid();
  aWriter->WriteBool(isVoid);
  if (isVoid) return;
  const uint32_t length = aString.Length();
  aWriter->WriteUInt32(length);
  // Doubling 0x80000000 units gives 2^32, which wraps to 0 in 32 bits; 0x7FFFFFFF units give
  // 0xFFFFFFFE and still fit.
  if (sizeof(T) == 2 && length >= 0x80000000u) {
    aWriter->FatalError("invalid byte length in WriteSequenceParam");
    return;
  }
  MessageBufferWriter buffer(aWriter, length * uint32_t(sizeof(T)));
  // A short region fails the piece; the receiver's buffer reader then reports the message.
  (void)buffer.WritePiece(aString.BeginReading(), length * uint32_t(sizeof(T)));
}

// Inline pieces are read at most this many bytes at a time, so the destination grows only as
// far as bytes have arrived.
constexpr uint32_t kInlineChunkBytes = 65536;

// Shared by strings and byte arrays. After the count is checked, the bytes arrive in one of two
// ways: a region is copied in a single piece into storage of the full size, while inline data is
// read in steps, with the destination resized before each one. On failure the destination may
// already hold the earlier steps.
template <class T>
bool ReadSequenceParamImpl(MessageReader* aReader, SequenceAllocator<T> aAllocator) {
  uint32_t count;
  if (!aReader->ReadUInt32(&count)) {
    aReader->FatalError("failed to read byte length in ReadSequenceParam");
    return false;
  }
  // The resize is still called so that old contents are cleared. It must return non-null for
  // success even though there is no storage to fill.
  if (count == 0) {
    if (!aAllocator.mResize(aAllocator.mClosure, 0)) {
      aReader->FatalError("allocation failed in ReadSequenceParam");
      return false;
    }
    return true;
  }
  if (count > aAllocator.mMaxCount) {
    aReader->FatalError("allocation failed in ReadSequenceParam");
    return false;
  }
  if (sizeof(T) == 2 && count >= 0x80000000u) {
    aReader->FatalError("invalid byte length in ReadSequenceParam");
    return false;
  }
  const uint32_t byteLength = count * uint32_t(sizeof(T));
  MessageBufferReader buffer(aReader, byteLength);
  if (buffer.InSharedMemory()) {
    // The region's size was checked against the length before anything is allocated.
    T* storage = aAllocator.mResize(aAllocator.mClosure, count);
    if (!storage) {
      aReader->FatalError("allocation failed in ReadSequenceParam");
      buffer.Abandon();
      return false;
    }
    return buffer.ReadPiece(storage, byteLength);
  }
  if (buffer.Remaining() == 0) {
    // The flag or the handle could not be read; the piece reports the overrun.
    T dummy;
    // byteLength is at least 1 here and remaining_ is 0, so the overrun check returns before dummy
    // is touched.
    return buffer.ReadPiece(&dummy, byteLength);
  }
  uint32_t doneBytes = 0;
  while (doneBytes < byteLength) {
    const uint32_t left = byteLength - doneBytes;
    uint32_t step = std::min(left, kInlineChunkBytes);
    const uint64_t available = aReader->BytesAvailable();
    // With 100 bytes left and 10 available, the step is 8. The next round finds 2 available, takes
    // the minimum of 4, and ReadRawBytes refuses it. The destination has then grown to 12 bytes,
    // not 100.
    if (available < step) {
      // The read will fail; take no more than is there, in a piece that may be followed by more
      // (a multiple of 4 bytes).
      step = std::min<uint32_t>(left, std::max<uint32_t>(4, uint32_t(available) & ~3u));
    }
    // The resize may move the storage, so the pointer is fetched anew on each round and the write
    // position is rebuilt from doneBytes. The division is exact for char16_t, since byteLength is
    // even and steps before the last are multiples of 4.
    T* storage = aAllocator.mResize(aAllocator.mClosure, (doneBytes + step) / uint32_t(sizeof(T)));
    if (!storage) {
      aReader->FatalError("allocation failed in ReadSequenceParam");
      buffer.Abandon();
      return false;
    }
    if (!buffer.ReadPiece(reinterpret_cast<char*>(storage) + doneBytes, step)) {
      // Bytes of later steps may still be outstanding; without this the destructor would add a
      // second report.
      buffer.Abandon();
      return false;
    }
    doneBytes += step;
  }
  return true;
}

template <class T>
T* ResizeString(void* aClosure, uint32_t aCount) {
  auto* string = static_cast<bqTSubstring<T>*>(aClosure);
  // Null tells ReadSequenceParamImpl that memory ran out, and the fatal report is made there.
  if (!string->SetLengthFallible(aCount)) return nullptr;
  if (aCount == 0) return reinterpret_cast<T*>(string);  // non-null: nothing to write
  return string->BeginWriting();
}

// mOk starts false and is set only by a void string or a complete read. Check it before using
// mValue, which can hold part of the text after a failure.
template <class S, class T>
ReadResult<S> ReadStringParam(MessageReader* aReader) {
  ReadResult<S> result;
  bool isVoid;
  if (!aReader->ReadBool(&isVoid)) return result;
  // A void string consists of the flag alone, so no count may be read here; this keeps it distinct
  // from an empty string, which has a count of 0.
  if (isVoid) {
    result.mValue.SetVoid(true);
    result.mOk = true;
    return result;
  }
  SequenceAllocator<T> allocator{ResizeString<T>, &result.mValue, bqTSubstring<T>::kMax};
  result.mOk = ReadSequenceParamImpl<T>(aReader, allocator);
  return result;
}

// Sets the array to exactly aCount elements, keeping the earlier ones. Leftover contents from the
// caller are overwritten or cut off as the steps proceed, so a successful read ends with the
// length equal to the count.
uint8_t* ResizeByteArray(void* aClosure, uint32_t aCount) {
  auto* array = static_cast<bqTArray<uint8_t>*>(aClosure);
  if (aCount > array->Length()) {
    // Copies of a zero block: the array's copy loop runs at memcpy speed, its default-construct
    // loop a byte at a time.
    static const uint8_t kZeros[kInlineChunkBytes] = {};
    // Reserving first spares the loop repeated growth. A 150,000-byte region read into an empty
    // array appends 65,536, 65,536 and 18,928 zeros.
    array->SetCapacity(aCount);
    while (array->Length() < aCount) {
      array->AppendElements(kZeros, std::min<uint32_t>(aCount - array->Length(), kInlineChunkBytes));
    }
  } else {
    array->RemoveElementsAt(aCount, array->Length() - aCount);
  }
  // Zero elements still need a non-null answer, because null means failure; the array's own
  // address serves as that marker and is not written through.
  return aCount ? array->Elements() : reinterpret_cast<uint8_t*>(array);
}

}  // namespace

void WriteCStringParam(MessageWriter* aWriter, const bqACString& aString) {
  WriteStringParam<char>(aWriter, aString);
}
// The count on the wire is in 16-bit units, not bytes.
void WriteString16Param(MessageWriter* aWriter, const bqAString& aString) {
  WriteStringParam<char16_t>(aWriter, aString);
}
ReadResult<bqCString> ReadCStringParam(MessageReader* aReader) {
  return ReadStringParam<bqCString, char>(aReader);
}
ReadResult<bqString> ReadString16Param(MessageReader* aReader) {
  return ReadStringParam<bqString, char16_t>(aReader);
}
bool ReadSequenceParam(MessageReader* aReader, SequenceAllocator<char> aAllocator) {
  return ReadSequenceParamImpl<char>(aReader, aAllocator);
}
bool ReadSequenceParam(MessageReader* aReader, SequenceAllocator<char16_t> aAllocator) {
  return ReadSequenceParamImpl<char16_t>(aReader, aAllocator);
}

void WriteByteSequenceParam(MessageWriter* aWriter, const void* aData, uint32_t aLength) {
  aWriter->WriteUInt32(aLength);
  MessageBufferWriter buffer(aWriter, aLength);
  (void)buffer.WritePiece(aData, aLength);  // see WriteStringParam
}

// Runs the char version, as both element types are one byte wide. mMaxCount keeps its default of
// UINT32_MAX, so the limit check rejects no count here, and growth is bounded by the bytes that
// arrive.
bool ReadByteSequenceParam(MessageReader* aReader, bqTArray<uint8_t>* aOut) {
  SequenceAllocator<char> allocator{
      [](void* aClosure, uint32_t aCount) {
        return reinterpret_cast<char*>(ResizeByteArray(aClosure, aCount));
      },
      aOut};
  return ReadSequenceParamImpl<char>(aReader, allocator);
}

}  // namespace IPC
