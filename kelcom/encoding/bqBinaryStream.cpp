/*
 * Writes and reads primitive values, strings, IDs and whole objects as big-endian binary data over
 * a base stream. On output, the typed writers turn a value into bytes and pass them to WriteFully,
 * which treats a short write as failure; on input, ReadExactly does the same for short reads,
 * while Read and ReadSegments may deliver less. Strings travel as a 32-bit length followed by
 * their data. An object travels as class ID, interface ID and then whatever its own Write emits,
 * so reads must follow the order of the writes. Both streams need a base stream, and without one
 * their calls return BQ_ERROR_UNEXPECTED.
 */
#include "kelcom/encoding/bqBinaryStream.h"

#include <stdlib.h>
#include <string.h>

#include <bit>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "kelcom/containers/bqIClassInfo.h"
#include "kelcom/encoding/bqISerializable.h"
#include "kelcom/strings/bqEncoding.h"

namespace {

// Shifts the most significant byte out first, so the result does not depend on the byte order of
// the host. For a uint16_t 0x0102, i = 0 shifts by 8 and stores 01, then i = 1 shifts by 0 and
// stores 02.
template <typename T>
void StoreBigEndian(T aValue, char* aOut) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    aOut[i] = char(uint8_t(aValue >> (8 * (sizeof(T) - 1 - i))));
  }
}

// Inverse of StoreBigEndian: each step moves the earlier bytes up by eight bits and adds the next
// one below them.
template <typename T>
T LoadBigEndian(const char* aIn) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    // The cast through uint8_t keeps a char of 0x80 or more from being sign-extended over the
    // higher bits. Bytes 12 F4 give 0x12 and then 0x12F4.
    value = T(value << 8) | T(uint8_t(aIn[i]));
  }
  return value;
}

// The unsigned integer a value of N bytes travels as.
template <size_t N>
using UnsignedOfSize = std::conditional_t<
    N == 2, uint16_t,
    std::conditional_t<N == 4, uint32_t, std::conditional_t<N == 8, uint64_t, void>>>;

}  // namespace

// --- Output ---

BQ_IMPL_ISUPPORTS(bqBinaryOutputStream, bqIObjectOutputStream, bqIBinaryOutputStream,
                  bqIOutputStream)

RefPtr<bqBinaryOutputStream> NewObjectOutputStream(bqIOutputStream* aStream) {
  return RefPtr<bqBinaryOutputStream>(new bqBinaryOutputStream(aStream));
}

bqresult bqBinaryOutputStream::Close() {
  return mOutputStream ? mOutputStream->Close() : BQ_ERROR_UNEXPECTED;
}

bqresult bqBinaryOutputStream::Flush() {
  return mOutputStream ? mOutputStream->Flush() : BQ_ERROR_UNEXPECTED;
}

bqresult bqBinaryOutputStream::StreamStatus() {
  return mOutputStream ? mOutputStream->StreamStatus() : BQ_ERROR_UNEXPECTED;
}

// Hands the base stream's own count back to the caller, so a partial write is visible here and is
// not turned into an error as in WriteFully.
bqresult bqBinaryOutputStream::Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) {
  return mOutputStream ? mOutputStream->Write(aBuf, aCount, aWritten) : BQ_ERROR_UNEXPECTED;
}

bqresult bqBinaryOutputStream::WriteFrom(bqIInputStream*, uint32_t, uint32_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqBinaryOutputStream::WriteSegments(bqReadSegmentFun, void*, uint32_t, uint32_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqBinaryOutputStream::IsNonBlocking(bool* aNonBlocking) {
  return mOutputStream ? mOutputStream->IsNonBlocking(aNonBlocking) : BQ_ERROR_UNEXPECTED;
}

// Null is refused, so a base stream can be replaced but not removed through this call. The
// previous stream is neither flushed nor closed here.
bqresult bqBinaryOutputStream::SetOutputStream(bqIOutputStream* aOutputStream) {
  if (!aOutputStream) {
    return BQ_ERROR_INVALID_ARG;
  }
  mOutputStream = aOutputStream;
  return BQ_OK;
}

// Makes a single Write call and does not retry the rest, so the base stream has to take all aCount
// bytes at once. After a failure some of the bytes may already have gone out.
bqresult bqBinaryOutputStream::WriteFully(const char* aBuf, uint32_t aCount) {
  if (!mOutputStream) {
    return BQ_ERROR_UNEXPECTED;
  }
  uint32_t written = 0;
  bqresult rv = mOutputStream->Write(aBuf, aCount, &written);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return written == aCount ? BQ_OK : BQ_ERROR_FAILURE;
}

template <class T>
bqresult bqBinaryOutputStream::WriteBigEndian(T aValue) {
  char bytes[sizeof(T)];
  // The bit cast keeps the exact bit pattern, which lets floats and doubles share the integer
  // path: 1.0f becomes 0x3F800000 and is written as 3F 80 00 00. A size other than 2, 4 or 8
  // selects void and does not compile.
  StoreBigEndian(std::bit_cast<UnsignedOfSize<sizeof(T)>>(aValue), bytes);
  return WriteFully(bytes, sizeof(bytes));
}

bqresult bqBinaryOutputStream::WriteBoolean(bool aBoolean) { return Write8(aBoolean ? 1 : 0); }

bqresult bqBinaryOutputStream::Write8(uint8_t aByte) {
  const char byte = char(aByte);
  return WriteFully(&byte, 1);
}

bqresult bqBinaryOutputStream::Write16(uint16_t aValue) { return WriteBigEndian(aValue); }

bqresult bqBinaryOutputStream::Write32(uint32_t aValue) { return WriteBigEndian(aValue); }

bqresult bqBinaryOutputStream::Write64(uint64_t aValue) { return WriteBigEndian(aValue); }

bqresult bqBinaryOutputStream::WriteFloat(float aValue) { return WriteBigEndian(aValue); }

bqresult bqBinaryOutputStream::WriteDouble(double aValue) { return WriteBigEndian(aValue); }

// Writes the byte length and then the bytes without the terminator, the layout ReadCString
// expects. A null string is written like an empty one, so the reader cannot tell them apart.
bqresult bqBinaryOutputStream::WriteStringZ(const char* aString) {
  const size_t length = aString ? strlen(aString) : 0;
  if (length > UINT32_MAX) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqresult rv = Write32(uint32_t(length));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return WriteFully(aString ? aString : "", uint32_t(length));
}

// The prefix counts 16-bit units, not bytes, and each unit follows high byte first, as ReadString
// expects. Null and empty strings both end after a zero length.
bqresult bqBinaryOutputStream::WriteWStringZ(const char16_t* aString) {
  const size_t length = aString ? std::char_traits<char16_t>::length(aString) : 0;
  // The byte count length * 2 must fit in 32 bits: the largest length let through, 0x7FFFFFFF,
  // gives 0xFFFFFFFE bytes.
  if (length > UINT32_MAX / 2) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqresult rv = Write32(uint32_t(length));
  if (BQ_FAILED(rv) || length == 0) {
    return rv;
  }
  constexpr size_t kStackUnits = 64;
  char stackBuffer[kStackUnits * 2];
  std::unique_ptr<char[]> heapBuffer;
  char* swapped = stackBuffer;
  // Strings of up to 64 units are swapped on the stack; longer ones need a heap buffer. When that
  // allocation fails the length is already written, so the output is left with a prefix that has
  // no data behind it.
  if (length > kStackUnits) {
    heapBuffer.reset(new (std::nothrow) char[length * 2]);
    if (!heapBuffer) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    swapped = heapBuffer.get();
  }
  for (size_t i = 0; i < length; ++i) {
    StoreBigEndian(uint16_t(aString[i]), swapped + 2 * i);
  }
  return WriteFully(swapped, uint32_t(length * 2));
}

// Converts to UTF-8 first because the prefix must hold the length in bytes, not in UTF-16 units.
// The result has the same layout as WriteStringZ, so ReadCString reads it back as UTF-8 bytes.
bqresult bqBinaryOutputStream::WriteUtf8Z(const char16_t* aString) {
  bqCString utf8;
  if (aString) {
    const size_t length = std::char_traits<char16_t>::length(aString);
    if (!AppendUtf16AsUtf8(utf8, aString, length, 0)) {
      // One UTF-16 unit needs at most three bytes in UTF-8, so this is the upper bound of the size
      // asked for.
      halvane::AbortOnOutOfMemory(length * 3);
    }
  }
  bqresult rv = Write32(utf8.Length());
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return WriteFully(utf8.Data(), utf8.Length());
}

// Writes no length, so the reader must know it from elsewhere, as ReadBytes and ReadByteArray take
// it as a parameter.
bqresult bqBinaryOutputStream::WriteBytes(const char* aString, uint32_t aLength) {
  return WriteFully(aString, aLength);
}

bqresult bqBinaryOutputStream::WriteBytesFromSpan(std::span<const uint8_t> aBytes) {
  if (aBytes.size() > UINT32_MAX) {
    return BQ_ERROR_INVALID_ARG;
  }
  return WriteFully(reinterpret_cast<const char*>(aBytes.data()), uint32_t(aBytes.size()));
}

bqresult bqBinaryOutputStream::WriteByteArray(const bqTArray<uint8_t>& aBytes) {
  return WriteFully(reinterpret_cast<const char*>(aBytes.Elements()), aBytes.Length());
}

// Stores an ID in 16 bytes: m0 at 0, m1 at 4 and m2 at 6, all big-endian, then the eight bytes of
// m3 unchanged. ReadID relies on the same offsets.
bqresult bqBinaryOutputStream::WriteID(const bqIID& aID) {
  char bytes[16];
  StoreBigEndian(aID.m0, bytes);
  StoreBigEndian(aID.m1, bytes + 4);
  StoreBigEndian(aID.m2, bytes + 6);
  memcpy(bytes + 8, aID.m3, 8);
  return WriteFully(bytes, sizeof(bytes));
}

bqresult bqBinaryOutputStream::WriteObject(bqISupports* aObject, bool aIsStrongRef) {
  return WriteCompoundObject(aObject, bqISupports::kIID, aIsStrongRef);
}

bqresult bqBinaryOutputStream::WriteSingleRefObject(bqISupports* aObject) {
  return WriteCompoundObject(aObject, bqISupports::kIID, true);
}

// Writes the header that ReadObject reads, then lets the object write its own data to this stream,
// which may include nested objects. The object must offer both class info and serialization.
bqresult bqBinaryOutputStream::WriteCompoundObject(bqISupports* aObject, const bqIID& aIID,
                                                   bool aIsStrongRef) {
  // Weak references are refused before anything is written.
  if (!aIsStrongRef) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqCOMPtr<bqIClassInfo> classInfo;
  bqCOMPtr<bqISerializable> serializable;
  if (!aObject || BQ_FAILED(CallQueryInterface(aObject, getter_AddRefs(classInfo))) ||
      BQ_FAILED(CallQueryInterface(aObject, getter_AddRefs(serializable)))) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqCID cid;
  // Tries the variant that fills a local ID first. The fallback returns an allocated copy, which
  // is owned here and has to be freed.
  if (BQ_FAILED(classInfo->GetClassIDNoAlloc(&cid))) {
    bqCID* copy = nullptr;
    BQ_TRY(classInfo->GetClassID(&copy));
    cid = *copy;
    free(copy);
  }
  // The reader asks the same hook, so a class it would refuse is rejected here, before the first
  // byte goes out.
  if (!halvane::GetObjectStreamHooks().isDeserializableClass(cid)) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  BQ_TRY(WriteID(cid));
  BQ_TRY(WriteID(aIID));
  return serializable->Write(this);
}

// --- Input ---

BQ_IMPL_ISUPPORTS(bqBinaryInputStream, bqIObjectInputStream, bqIBinaryInputStream, bqIInputStream)

RefPtr<bqBinaryInputStream> NewObjectInputStream(bqIInputStream* aStream) {
  return RefPtr<bqBinaryInputStream>(new bqBinaryInputStream(aStream));
}

bqresult bqBinaryInputStream::Close() {
  return mInputStream ? mInputStream->Close() : BQ_ERROR_UNEXPECTED;
}

bqresult bqBinaryInputStream::Available(uint64_t* aAvailable) {
  return mInputStream ? mInputStream->Available(aAvailable) : BQ_ERROR_UNEXPECTED;
}

bqresult bqBinaryInputStream::StreamStatus() {
  return mInputStream ? mInputStream->StreamStatus() : BQ_ERROR_UNEXPECTED;
}

bqresult bqBinaryInputStream::IsNonBlocking(bool* aNonBlocking) {
  return mInputStream ? mInputStream->IsNonBlocking(aNonBlocking) : BQ_ERROR_UNEXPECTED;
}

bqresult bqBinaryInputStream::SetInputStream(bqIInputStream* aInputStream) {
  if (!aInputStream) {
    return BQ_ERROR_INVALID_ARG;
  }
  mInputStream = aInputStream;
  return BQ_OK;
}

// Repeats reads until aCount bytes arrived, the base stream ended or it would block. A short count
// is still a success, so callers must check *aBytesRead. An error other than would-block is
// returned even when bytes were read before it.
bqresult bqBinaryInputStream::ReadFully(char* aBuf, uint32_t aCount, uint32_t* aBytesRead) {
  *aBytesRead = 0;
  if (!mInputStream) {
    return BQ_ERROR_UNEXPECTED;
  }
  while (*aBytesRead < aCount) {
    uint32_t read = 0;
    bqresult rv = mInputStream->Read(aBuf + *aBytesRead, aCount - *aBytesRead, &read);
    // Bytes already taken must be reported, so would-block becomes a short success here. With
    // nothing read yet it is passed on as the error it is.
    if (rv == BQ_BASE_STREAM_WOULD_BLOCK && *aBytesRead) {
      break;
    }
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (read == 0) {
      break;
    }
    // Keeps the subtraction in the loop from wrapping around, which would ask for a huge read past
    // the end of the buffer.
    HLV_RELEASE_ASSERT(read <= aCount - *aBytesRead, "stream read more than asked");
    *aBytesRead += read;
  }
  return BQ_OK;
}

// Turns a short read into BQ_ERROR_FAILURE. The bytes that did arrive are consumed and are not put
// back.
bqresult bqBinaryInputStream::ReadExactly(char* aBuf, uint32_t aCount) {
  uint32_t read = 0;
  bqresult rv = ReadFully(aBuf, aCount, &read);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return read == aCount ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult bqBinaryInputStream::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  return ReadFully(aBuf, aCount, aReadCount);
}

namespace {

// Carries the caller's writer through the base stream's ReadSegments, so that the writer sees one
// continuous read from this stream.
struct ForwardState {
  bqIInputStream* mStream;
  bqWriteSegmentFun mWriter;
  void* mClosure;
  // Bytes delivered by earlier rounds. The base stream counts its offsets from zero in each round,
  // so after a round of 10 bytes an offset of 0 must reach the writer as 10.
  uint32_t mPassedBefore;
  // Kept separately because ReadSegments must know that the writer stopped even when the base
  // stream reports success.
  bqresult mWriterResult;
};

bqresult ForwardSegment(bqIInputStream*, void* aClosure, const char* aFromSegment,
                        uint32_t aToOffset, uint32_t aCount, uint32_t* aWriteCount) {
  auto* state = static_cast<ForwardState*>(aClosure);
  state->mWriterResult = state->mWriter(state->mStream, state->mClosure, aFromSegment,
                                        aToOffset + state->mPassedBefore, aCount, aWriteCount);
  return state->mWriterResult;
}

}  // namespace

// Calls the base stream repeatedly, since one call may deliver only part of aCount. End of stream,
// or would-block after some data, ends the loop with BQ_OK and a short count.
bqresult bqBinaryInputStream::ReadSegments(bqWriteSegmentFun aWriter, void* aClosure,
                                           uint32_t aCount, uint32_t* aReadCount) {
  *aReadCount = 0;
  if (!mInputStream) {
    return BQ_ERROR_UNEXPECTED;
  }
  ForwardState state{this, aWriter, aClosure, 0, BQ_OK};
  while (*aReadCount < aCount) {
    state.mPassedBefore = *aReadCount;
    uint32_t passed = 0;
    bqresult rv = mInputStream->ReadSegments(ForwardSegment, &state, aCount - *aReadCount, &passed);
    if (rv == BQ_BASE_STREAM_WOULD_BLOCK && *aReadCount) {
      break;
    }
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (passed == 0) {
      break;
    }
    HLV_RELEASE_ASSERT(passed <= aCount - *aReadCount, "stream passed more than asked");
    *aReadCount += passed;
    // A writer that failed must not be called again, so the loop stops. The caller gets BQ_OK and
    // sees the stop only in the count.
    if (BQ_FAILED(state.mWriterResult)) {
      break;
    }
  }
  return BQ_OK;
}

// Leaves *aValue untouched when the read fails, so callers must check the result before using it.
template <class T>
bqresult bqBinaryInputStream::ReadBigEndian(T* aValue) {
  char bytes[sizeof(T)];
  bqresult rv = ReadExactly(bytes, sizeof(bytes));
  if (BQ_SUCCEEDED(rv)) {
    *aValue = std::bit_cast<T>(LoadBigEndian<UnsignedOfSize<sizeof(T)>>(bytes));
  }
  return rv;
}

// Any nonzero byte reads as true, although WriteBoolean emits only 0 and 1.
bqresult bqBinaryInputStream::ReadBoolean(bool* aBoolean) {
  uint8_t byte;
  bqresult rv = Read8(&byte);
  if (BQ_SUCCEEDED(rv)) {
    *aBoolean = byte != 0;
  }
  return rv;
}

bqresult bqBinaryInputStream::Read8(uint8_t* aByte) {
  char byte;
  bqresult rv = ReadExactly(&byte, 1);
  if (BQ_SUCCEEDED(rv)) {
    *aByte = uint8_t(byte);
  }
  return rv;
}

bqresult bqBinaryInputStream::Read16(uint16_t* aValue) { return ReadBigEndian(aValue); }

bqresult bqBinaryInputStream::Read32(uint32_t* aValue) { return ReadBigEndian(aValue); }

bqresult bqBinaryInputStream::Read64(uint64_t* aValue) { return ReadBigEndian(aValue); }

bqresult bqBinaryInputStream::ReadFloat(float* aValue) { return ReadBigEndian(aValue); }

bqresult bqBinaryInputStream::ReadDouble(double* aValue) { return ReadBigEndian(aValue); }

namespace {

// Reports zero bytes consumed when the string cannot grow, so the total stays below the length and
// ReadCString fails.
bqresult AppendSegmentToCString(bqIInputStream*, void* aClosure, const char* aFromSegment, uint32_t,
                                uint32_t aCount, uint32_t* aWriteCount) {
  auto* out = static_cast<bqACString*>(aClosure);
  if (!out->AppendCharsFallible(aFromSegment, aCount)) {
    *aWriteCount = 0;
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  *aWriteCount = aCount;
  return BQ_OK;
}

// Big-endian byte pairs into 16-bit units; a pair may be split between segments.
struct UnitWriterState {
  char16_t* mUnits;
  uint32_t mUnitCount;
  uint32_t mUnitsWritten = 0;
  // Set while the high byte of a unit has been consumed but its low byte has not arrived.
  bool mHasOddByte = false;
  uint8_t mOddByte = 0;
};

// Consumes each segment whole and carries a leftover byte to the next call. With three units to
// fill, the segment 00 41 00 stores 0x0041 and keeps 00; the next one, 42 00 43, completes 0x0042
// and then stores 0x0043.
bqresult WriteSegmentToUnits(bqIInputStream*, void* aClosure, const char* aFromSegment, uint32_t,
                             uint32_t aCount, uint32_t* aWriteCount) {
  auto* state = static_cast<UnitWriterState*>(aClosure);
  // Bytes the string can still take. In that example the second call has two units left, so 2 * 2
  // - 1 = 3, because the held byte already fills half a unit.
  const uint64_t room =
      uint64_t(state->mUnitCount - state->mUnitsWritten) * 2 - (state->mHasOddByte ? 1 : 0);
  HLV_RELEASE_ASSERT(aCount <= room, "segment runs past the string");
  const uint8_t* in = reinterpret_cast<const uint8_t*>(aFromSegment);
  uint32_t i = 0;
  if (state->mHasOddByte && aCount) {
    state->mUnits[state->mUnitsWritten++] = char16_t((state->mOddByte << 8) | in[0]);
    state->mHasOddByte = false;
    i = 1;
  }
  for (; i + 1 < aCount; i += 2) {
    state->mUnits[state->mUnitsWritten++] = char16_t((in[i] << 8) | in[i + 1]);
  }
  if (i < aCount) {
    state->mHasOddByte = true;
    state->mOddByte = in[i];
  }
  *aWriteCount = aCount;
  return BQ_OK;
}

}  // namespace

bqresult bqBinaryInputStream::ReadCString(bqACString& aString) {
  uint32_t length;
  bqresult rv = Read32(&length);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // The segments are appended, so old content has to go first. The string grows with the data that
  // arrives, not with the declared length. If the read fails, the part received so far stays in
  // aString.
  aString.Truncate();
  uint32_t read = 0;
  rv = ReadSegments(AppendSegmentToCString, &aString, length, &read);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return read == length ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult bqBinaryInputStream::ReadString(bqAString& aString) {
  uint32_t length;
  bqresult rv = Read32(&length);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (length == 0) {
    aString.Truncate();
    return BQ_OK;
  }
  // Keeps length * 2 within 32 bits: 0x80000000 units would wrap to 0 bytes.
  if (length >= 0x80000000u || !aString.SetLengthFallible(length)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  // The buffer pointer is taken after resizing and is used directly by the segment writer, so the
  // string must not change until ReadSegments returns.
  UnitWriterState state{aString.BeginWriting(), length};
  uint32_t read = 0;
  rv = ReadSegments(WriteSegmentToUnits, &state, length * 2, &read);
  if (BQ_FAILED(rv) || read != length * 2) {
    // Never hand out the units the stream did not fill.
    aString.Truncate();
    return BQ_FAILED(rv) ? rv : BQ_ERROR_FAILURE;
  }
  return BQ_OK;
}

// On success the caller owns the buffer and releases it with free. No terminator is added; on
// failure *aString stays null.
bqresult bqBinaryInputStream::ReadBytes(uint32_t aLength, char** aString) {
  *aString = nullptr;
  // Asks for at least one byte because malloc(0) may return null, which would look like an
  // allocation failure.
  char* buffer = static_cast<char*>(malloc(aLength ? aLength : 1));
  if (!buffer) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  bqresult rv = ReadExactly(buffer, aLength);
  if (BQ_FAILED(rv)) {
    free(buffer);
    return rv;
  }
  *aString = buffer;
  return BQ_OK;
}

// Allocates the full length before reading, and empties the array on failure so that no partly
// filled data is left in it.
bqresult bqBinaryInputStream::ReadByteArray(uint32_t aLength, bqTArray<uint8_t>& aBytes) {
  if (!aBytes.SetLength(aLength, halvane::fallible)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  bqresult rv = ReadExactly(reinterpret_cast<char*>(aBytes.Elements()), aLength);
  if (BQ_FAILED(rv)) {
    aBytes.Clear();
  }
  return rv;
}

bqresult bqBinaryInputStream::ReadID(bqID* aID) {
  char bytes[16];
  bqresult rv = ReadExactly(bytes, sizeof(bytes));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  aID->m0 = LoadBigEndian<uint32_t>(bytes);
  aID->m1 = LoadBigEndian<uint16_t>(bytes + 4);
  aID->m2 = LoadBigEndian<uint16_t>(bytes + 6);
  memcpy(aID->m3, bytes + 8, 8);
  return BQ_OK;
}

namespace {

// Interface IDs of older stored data and the ones they are read back as.
constexpr bqIID kURIIID = {
    0x92073a54, 0x6d78, 0x4f30, {0x91, 0x3a, 0xb8, 0x71, 0x81, 0x32, 0x08, 0xc6}};
constexpr bqIID kX509CertIID = {
    0xbdc3979a, 0x5422, 0x4cd5, {0x85, 0x89, 0x69, 0x6b, 0x6e, 0x96, 0xea, 0x83}};
// ReadObject replaces each of these with kURIIID, so objects stored under them are queried for the
// current interface.
constexpr bqIID kOldURIIIDs[] = {
    {0x07a22cc0, 0x0ce5, 0x11d3, {0x93, 0x31, 0x00, 0x10, 0x4b, 0xa0, 0xfd, 0x40}},
    {0xd6d04c36, 0x0fa4, 0x4db3, {0xbe, 0x05, 0x4a, 0x18, 0x39, 0x71, 0x03, 0xe2}},
    {0x12120b20, 0x0929, 0x40e9, {0x88, 0xcf, 0x6e, 0x08, 0x76, 0x6e, 0x8b, 0x23}},
    {0x395fe045, 0x7d18, 0x4adb, {0xa3, 0xfd, 0xaf, 0x98, 0xc8, 0xa1, 0xaf, 0x11}},
};
constexpr bqIID kOldX509CertIID = {
    0xf8ed8364, 0xced9, 0x4c6e, {0x86, 0xba, 0x48, 0xaf, 0x53, 0xc3, 0x93, 0xe6}};
// ReadObject fails on this interface before any object is created.
constexpr bqIID kRefusedIID = {
    0xb3c4c0ae, 0xbd5e, 0x4cad, {0x87, 0xe0, 0x8d, 0x21, 0x0d, 0xbb, 0x3f, 0x9f}};

// With these default hooks no class counts as deserializable, so writing or reading an object ends
// with BQ_ERROR_NOT_AVAILABLE.
bool NoComponentModelCheck(const bqCID&) { return false; }
bqresult NoComponentModelCreation(const bqCID&, const bqIID&, void** aResult) {
  *aResult = nullptr;
  return BQ_ERROR_NOT_AVAILABLE;
}

// constinit guarantees initialization at compile time, so the hooks are in place before any
// dynamic initializer runs.
constinit halvane::Seam<halvane::ObjectStreamHooks> sObjectStreamSeam({
    .isDeserializableClass = NoComponentModelCheck,
    .createInstance = NoComponentModelCreation,
});

}  // namespace

// Reads both IDs, maps old interface IDs, creates the object and lets it read its own data from
// this stream. The strong-reference flag has no effect.
bqresult bqBinaryInputStream::ReadObject(bool /* aIsStrongRef */, bqISupports** aObject) {
  bqCID cid;
  bqIID iid;
  BQ_TRY(ReadID(&cid));
  BQ_TRY(ReadID(&iid));
  for (const bqIID& old : kOldURIIIDs) {
    if (iid.Equals(old)) {
      iid = kURIIID;
    }
  }
  if (iid.Equals(kOldX509CertIID)) {
    iid = kX509CertIID;
  } else if (iid.Equals(kRefusedIID)) {
    return BQ_ERROR_FAILURE;
  }
  const halvane::ObjectStreamHooks& hooks = halvane::GetObjectStreamHooks();
  // The class ID comes from the data, so the hook must accept it before an instance is created.
  if (!hooks.isDeserializableClass(cid)) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqCOMPtr<bqISupports> object;
  // Created as bqISupports because the stored interface is needed only for the result; it is
  // queried after the object has read its data.
  BQ_TRY(hooks.createInstance(cid, bqISupports::kIID,
                              reinterpret_cast<void**>(getter_AddRefs(object))));
  bqCOMPtr<bqISerializable> serializable;
  BQ_TRY(CallQueryInterface(object, getter_AddRefs(serializable)));
  BQ_TRY(serializable->Read(this));
  return object->QueryInterface(iid, reinterpret_cast<void**>(aObject));
}

namespace halvane {

Seam<ObjectStreamHooks>& ObjectStreamSeam() { return sObjectStreamSeam; }

// The new stream has no base stream yet, so SetInputStream must come before any read. The
// temporary reference ends with this statement, and the one from QueryInterface keeps the object
// alive; if the query fails, the object is destroyed.
bqresult CreateBinaryInputStream(const bqIID& aIID, void** aResult) {
  return NewObjectInputStream(nullptr)->QueryInterface(aIID, aResult);
}

bqresult CreateBinaryOutputStream(const bqIID& aIID, void** aResult) {
  return NewObjectOutputStream(nullptr)->QueryInterface(aIID, aResult);
}

}  // namespace halvane
