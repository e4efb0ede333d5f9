// The bodies of bqTSubstring for both widths: storage, assignment, tuples and replacement,
// comparison and search, in-place editing and number formatting; the number parsing kernels
// are in NumberText.cpp.
#include "kelcom/strings/bqTSubstring.h"

#include <double-conversion/double-conversion.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kelcom/strings/NumberText.h"
#include "kelcom/strings/StringSearch.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/strings/bqStringPrintf.h"

namespace halvane {

namespace detail {
// Implements a string record whose text may be shared, owned, inline, literal or borrowed, with
// the storage flags deciding who frees it and who may write it. Nearly every change goes through
// PrepareWriteBuffer, which supplies private room and keeps a prefix and a suffix, then a direct
// write, then FinishWrite, which sets terminator and length. Assignment shares reference-counted
// buffers and literals where it can and copies otherwise. Input that overlaps the string's own
// text is first copied aside, since preparing the buffer may free it. Fallible forms return false
// and their counterparts abort when memory runs out.
char gEmptyCBuffer[1] = {0};
char16_t gEmptyWideBuffer[1] = {0};

static StringMallocFn sStringMalloc = nullptr;

// A null argument brings malloc back. StringBuffer::Release returns blocks with free, so a
// replacement must hand out blocks that free accepts, or null to play a failed allocation.
void SetStringMallocForTesting(StringMallocFn aMalloc) { sStringMalloc = aMalloc; }

void* StringMalloc(size_t aBytes) { return sStringMalloc ? sStringMalloc(aBytes) : malloc(aBytes); }

// Zero-extends each byte, so 0xE9 becomes 0x00E9 and never a sign-extended 0xFFE9. The vector loop
// does 16 bytes at a time and the scalar loop the rest: of 20 bytes, 16 go in one vector step and
// 4 singly.
void WidenBytes(const char* aSrc, size_t aLength, char16_t* aDest) {
  const auto* src = reinterpret_cast<const uint8_t*>(aSrc);
  size_t i = 0;
#if defined(__SSE2__)
  const auto* destBytes = reinterpret_cast<const uint8_t*>(aDest);
  // The destination spans 2 * aLength bytes against aLength for the source. A vector step writes
  // 32 bytes at once, which could destroy source bytes not yet loaded, so it runs only when the
  // two ranges are disjoint.
  const bool overlapping = src < destBytes + 2 * aLength && destBytes < src + aLength;
  if (!overlapping) {
    const __m128i zero = _mm_setzero_si128();
    for (; aLength - i >= 16; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      // Interleaving with zero bytes puts each source byte in the low half of a unit; the low
      // eight bytes fill the first eight units and the high eight the next.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(aDest + i), _mm_unpacklo_epi8(bytes, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(aDest + i + 8), _mm_unpackhi_epi8(bytes, zero));
    }
  }
#endif
  for (; i < aLength; ++i) {
    aDest[i] = char16_t(src[i]);
  }
}
}  // namespace detail

// The block is header plus storage in one piece, and the count starts at 1, which belongs to the
// caller. Null means failure and has to be checked.
StringBuffer* StringBuffer::Alloc(size_t aStorageSize) {
  // Keeps header plus storage within 32 bits, which also makes the cast of the size into
  // mStorageSize below lossless.
  if (aStorageSize > 0xFFFFFFFFu - sizeof(StringBuffer)) {
    return nullptr;
  }
  void* block = detail::StringMalloc(sizeof(StringBuffer) + aStorageSize);
  if (!block) {
    return nullptr;
  }
  // The header is two plain words; the atomic count is constructed in place.
  auto* buffer = static_cast<StringBuffer*>(block);
  new (&buffer->mRefCount) std::atomic<uint32_t>(1);
  buffer->mStorageSize = uint32_t(aStorageSize);
  return buffer;
}

void StringBuffer::Release() {
  // The old value 1 means this was the last holder. The acquire-release order makes writes done by
  // other holders before their release visible before the block is freed.
  if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    free(this);
  }
}

}  // namespace halvane

namespace {

using halvane::StringBuffer;

template <typename T>
inline void CopyChars(T* aDest, const T* aSrc, size_t aCount) {
  if (aCount) {
    memcpy(aDest, aSrc, aCount * sizeof(T));
  }
}
template <typename T>
inline void MoveChars(T* aDest, const T* aSrc, size_t aCount) {
  if (aCount && aDest != aSrc) {
    memmove(aDest, aSrc, aCount * sizeof(T));
  }
}

// Only A to Z change, 'A' (65) becoming 'a' (97). Bytes from 0x80 up are negative or above 'Z'
// depending on the sign of char, and pass through either way.
template <typename T>
inline T LowerASCII(T aChar) {
  return (aChar >= 'A' && aChar <= 'Z') ? T(aChar + 32) : aChar;
}

// Widening of 8-bit ASCII text into 16-bit units: bytes are zero-extended so that the result is
// the Latin-1 reading of the input whatever it holds.
inline char16_t WidenByte(char aByte) { return char16_t(uint8_t(aByte)); }

// Capacity for a request of aCapacity characters: powers of two of the whole block below
// 8 Mi characters, 1 MiB-character steps of at least one eighth above.
template <typename T>
uint32_t GrowCapacity(uint64_t aCapacity, uint32_t aCurrent) {
  // Header and terminator counted in characters: 8 + 1 for one-byte text, and 4 + 1 for two-byte
  // text, where the 8 header bytes take four units.
  constexpr uint64_t kHeaderAndTerminator = sizeof(T) == 1 ? 9 : 5;
  constexpr uint64_t kThreshold = 0x800000;
  constexpr uint64_t kStep = 0x100000;
  uint64_t result;
  if (aCapacity < kThreshold) {
    // For 100 one-byte characters, 109 rounds up to 128 and gives capacity 119, so header, text
    // and terminator fill 128 bytes. For 16-bit text the result is 123, a block of 256 bytes.
    result = std::bit_ceil(aCapacity + kHeaderAndTerminator) - kHeaderAndTerminator;
  } else {
    // Past the threshold, growing by an eighth keeps repeated appends from reallocating each time.
    // From 8388599 one-byte characters, a request for 8388608 needs 9437182 with overhead, rounds
    // to nine steps and yields 9437175.
    uint64_t grown = uint64_t(aCurrent) + aCurrent / 8;
    uint64_t need = std::max(aCapacity, grown) + kHeaderAndTerminator;
    result = (need + kStep - 1) / kStep * kStep - kHeaderAndTerminator;
  }
  // The cap cannot fall below the request as long as the caller has checked the request against
  // kMax, which PrepareWriteBuffer does first.
  return uint32_t(std::min<uint64_t>(result, bqTSubstring<T>::kMax));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Storage

template <typename T>
bool bqTSubstring<T>::IsHeapPrivate() const {
  // True only for a reference-counted buffer that is not read-only. A plain heap block taken by
  // AdoptHeapBuffer answers false here, so PrepareReplace tests for that kind separately.
  if ((mStorageFlags & (kRefCounted | kOwned)) == (kRefCounted | kOwned)) {
    return !StringBuffer::FromData(mData)->IsReadonly();
  }
  return false;
}

// Literals, borrowed ranges and the static empty buffer have neither kOwned nor kInline and are
// refused; a counted buffer must in addition not be read-only.
template <typename T>
bool bqTSubstring<T>::IsWritable() const {
  if (!(mStorageFlags & (kOwned | kInline))) {
    return false;
  }
  if ((mStorageFlags & kRefCounted) && StringBuffer::FromData(mData)->IsReadonly()) {
    return false;
  }
  return true;
}

// Leaves mData, mLength and the flags as they were, so the caller must overwrite them at once.
// Counted buffers drop one reference, plain heap blocks go to free, and anything not owned is left
// alone.
template <typename T>
void bqTSubstring<T>::ReleaseBuffer() {
  if (mStorageFlags & kOwned) {
    if (mStorageFlags & kRefCounted) {
      StringBuffer::FromData(mData)->Release();
    } else {
      free(mData);
    }
  }
}

// Gives the string private room for aCapacity characters plus a terminator, keeping the first
// aPrefix characters and moving the suffix from its old to its new offset. Neither mLength nor the
// terminator is updated, so a successful call must be followed by FinishWrite or an equal step. On
// failure the string is unchanged.
template <typename T>
bqresult bqTSubstring<T>::PrepareWriteBuffer(uint64_t aCapacity, uint32_t aPrefix,
                                             ShrinkPolicy aShrink, uint32_t aSuffixLength,
                                             uint32_t aOldSuffixStart, uint32_t aNewSuffixStart,
                                             uint32_t* aNewCapacity) {
  // A request for nothing gives up the buffer and points at the static empty one, which must never
  // be written beyond its zero.
  if (aCapacity == 0) {
    ReleaseBuffer();
    SetToEmptyBuffer();
    mStorageFlags = kTerminated;
    *aNewCapacity = 0;
    return BQ_OK;
  }

  const uint32_t curCapacity = Capacity();
  // Appends pass kKeepCapacity, so a buffer that is already large enough stays and only the suffix
  // moves. With kAllowShrinking the code goes on to see whether a smaller home fits.
  if (aShrink == ShrinkPolicy::kKeepCapacity && aCapacity <= curCapacity) {
    MoveChars(mData + aNewSuffixStart, mData + aOldSuffixStart, aSuffixLength);
    *aNewCapacity = curCapacity;
    return BQ_OK;
  }

  T* newData;
  uint16_t newFlags;
  uint32_t newCapacity;
  // Inline storage is preferred whenever the request fits, so a string that had moved to the heap
  // comes back here once it shrinks enough.
  if ((mKindFlags & kHasInlineBuffer) && aCapacity <= InlineRoom()) {
    newData = InlineStorage();
    newCapacity = InlineRoom();
    newFlags = kTerminated | kInline;
  } else {
    if (aCapacity > kMax) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    newCapacity = GrowCapacity<T>(aCapacity, curCapacity);
    // A private buffer only a little larger than needed is kept as it is.
    bool reuse = (mStorageFlags & kOwned) && uint32_t(curCapacity - newCapacity) <= 384;
    StringBuffer* buffer = nullptr;
    if (!reuse) {
      buffer = StringBuffer::Alloc((size_t(newCapacity) + 1) * sizeof(T));
      if (!buffer) {
        // A failed allocation is fatal to the request only if more room was really needed.
        if (aCapacity > curCapacity) {
          return BQ_ERROR_OUT_OF_MEMORY;
        }
        reuse = true;  // only shrinking was asked for: the old buffer still serves
      }
    }
    if (reuse) {
      newData = mData;
      newCapacity = curCapacity;
      newFlags = mStorageFlags;
    } else {
      newData = static_cast<T*>(buffer->Data());
      newFlags = kTerminated | kRefCounted | kOwned;
    }
  }

  // In place, the prefix already sits where it belongs and only the suffix may have to move, with
  // memmove because both positions can overlap.
  if (newData == mData) {
    MoveChars(mData + aNewSuffixStart, mData + aOldSuffixStart, aSuffixLength);
  } else {
    CopyChars(newData, mData, aPrefix);
    CopyChars(newData + aNewSuffixStart, mData + aOldSuffixStart, aSuffixLength);
    // The old buffer goes only after prefix and suffix have been copied out of it.
    ReleaseBuffer();
    mData = newData;
  }
  mStorageFlags = newFlags;
  *aNewCapacity = newCapacity;
  return BQ_OK;
}

// Closes a write begun by PrepareWriteBuffer, whose capacity must cover aLength because the
// terminator is stored at that index. Length 0 releases the buffer, so an emptied string does not
// hold on to its capacity.
template <typename T>
void bqTSubstring<T>::FinishWrite(uint32_t aLength) {
  if (aLength == 0) {
    ReleaseBuffer();
    SetToEmptyBuffer();
    mStorageFlags = kTerminated;
    return;
  }
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  mData[aLength] = 0;
  mLength = aLength;
}

// Keeps the shorter of the old and new lengths. When the string grows, the added characters are
// not initialised and the caller must fill them; when it shrinks, the text may move to a smaller
// buffer or to inline storage.
template <typename T>
bool bqTSubstring<T>::SetLengthFallible(uint64_t aLength) {
  uint32_t capacity;
  uint32_t keep = uint32_t(std::min<uint64_t>(aLength, mLength));
  if (BQ_FAILED(PrepareWriteBuffer(aLength, keep, ShrinkPolicy::kAllowShrinking, &capacity))) {
    return false;
  }
  FinishWrite(uint32_t(aLength));
  return true;
}

template <typename T>
void bqTSubstring<T>::SetLengthTo(uint64_t aLength) {
  if (!SetLengthFallible(aLength)) {
    halvane::AbortOnOutOfMemory(size_t(aLength * sizeof(T)));
  }
}

template <typename T>
bool bqTSubstring<T>::ReserveCapacityFallible(uint64_t aCapacity) {
  uint32_t capacity;
  uint32_t length = mLength;
  // The request is never below the current length, so no text is lost, but a larger buffer may
  // still be exchanged for a smaller one, as shrinking is allowed.
  if (BQ_FAILED(PrepareWriteBuffer(std::max<uint64_t>(length, aCapacity), length,
                                   ShrinkPolicy::kAllowShrinking, &capacity))) {
    return false;
  }
  // Only the prefix was carried over, without its terminator, so it is written again. Capacity 0
  // means the static empty buffer, which already holds one.
  if (capacity) {
    mData[length] = 0;
  }
  return true;
}

template <typename T>
void bqTSubstring<T>::ReserveCapacity(uint64_t aCapacity) {
  if (!ReserveCapacityFallible(aCapacity)) {
    halvane::AbortOnOutOfMemory(size_t(aCapacity * sizeof(T)));
  }
}

// A new length above the current one stops the program, because it would expose characters that
// were never written. Cutting a shared string gives it a buffer of its own first.
template <typename T>
void bqTSubstring<T>::ShortenTo(uint32_t aNewLength) {
  HLV_RELEASE_ASSERT(aNewLength <= base_string_type::mLength, "Truncate cannot make string longer");
  if (!SetLengthFallible(aNewLength)) {
    halvane::AbortOnOutOfMemory(size_t(aNewLength) * sizeof(T));
  }
}

// The value -1 stands for the present length. Nothing happens if the length stays and the buffer
// is already writable; otherwise SetLengthFallible makes a private buffer of the wanted length.
template <typename T>
bool bqTSubstring<T>::EnsureWritable(int64_t aNewLength) {
  if ((aNewLength == -1 || aNewLength == int64_t(mLength)) && IsWritable()) {
    return true;
  }
  return SetLengthFallible(aNewLength == -1 ? mLength : uint64_t(aNewLength));
}

// Turns shared, literal or borrowed text into a private copy before handing out the pointer.
// Pointers taken from mData earlier may be stale afterwards. For an empty string the pointer can
// be the static empty buffer, so writes must stay below mLength.
template <typename T>
T* bqTSubstring<T>::WritableData() {
  if (!EnsureWritable()) {
    halvane::AbortOnOutOfMemory(size_t(mLength) * sizeof(T));
  }
  return mData;
}

template <typename T>
uint32_t bqTSubstring<T>::GetWritableBuffer(T** aData, int64_t aNewLength) {
  if (!EnsureWritable(aNewLength)) {
    uint64_t size = aNewLength == -1 ? mLength : uint64_t(aNewLength);
    halvane::AbortOnOutOfMemory(size_t(size * sizeof(T)));
  }
  *aData = mData;
  return mLength;
}

template <typename T>
bool bqTSubstring<T>::StoreCharAt(T aChar, uint32_t aIndex) {
  // The index is checked before WritableData, so a refused store does not cost a shared string its
  // sharing.
  if (aIndex >= mLength) {
    return false;
  }
  WritableData()[aIndex] = aChar;
  return true;
}

// Returns 0 both on failure and for a request of 0; only *aResult tells the two apart. The caller
// then writes through the data pointer and ends with FinishWrite.
template <typename T>
uint32_t bqTSubstring<T>::OpenBulkWrite(uint64_t aCapacity, uint32_t aPrefix, ShrinkPolicy aShrink,
                                        bqresult* aResult) {
  uint32_t capacity = 0;
  *aResult = PrepareWriteBuffer(aCapacity, aPrefix, aShrink, &capacity);
  return BQ_FAILED(*aResult) ? 0 : capacity;
}

// Also drops the void mark. A string with inline storage points at the static empty buffer
// afterwards and finds its inline room again at the next write, through PrepareWriteBuffer.
template <typename T>
void bqTSubstring<T>::MakeEmpty() {
  ReleaseBuffer();
  SetToEmptyBuffer();
  mStorageFlags = kTerminated;
}

// Void is an empty string with an extra mark, so setting it discards the text. Clearing it removes
// only the mark and leaves the text alone.
template <typename T>
void bqTSubstring<T>::SetVoid(bool aVoid) {
  if (aVoid) {
    ReleaseBuffer();
    SetToEmptyBuffer();
    mStorageFlags = kTerminated | kVoided;
  } else {
    mStorageFlags &= uint16_t(~kVoided);
  }
}

// Takes over a terminated block that must come from malloc, since ReleaseBuffer will pass it to
// free. The old buffer goes first, so aData must not be the string's current one. Null makes the
// string void, and kMeasure takes the length from the terminator.
template <typename T>
void bqTSubstring<T>::AdoptHeapBuffer(T* aData, size_t aLength) {
  ReleaseBuffer();
  if (!aData) {
    SetToEmptyBuffer();
    mStorageFlags = kTerminated | kVoided;
    return;
  }
  if (aLength == kMeasure) {
    aLength = halvane::detail::TerminatedLength(aData);
  }
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  mData = aData;
  mLength = uint32_t(aLength);
  // Without kRefCounted, because no StringBuffer header stands in front of the characters.
  mStorageFlags = kTerminated | kOwned;
}

template <typename T>
void bqTSubstring<T>::ShareStringBuffer(StringBuffer* aBuffer, uint32_t aLength) {
  // The reference is taken before the old buffer is released: if the string already holds this
  // very buffer with a count of 1, the opposite order would free it. The text must be terminated
  // at aLength, as the flags claim it is.
  aBuffer->AddRef();
  ReleaseBuffer();
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  mData = static_cast<T*>(aBuffer->Data());
  mLength = aLength;
  mStorageFlags = kTerminated | kRefCounted | kOwned;
}

template <typename T>
size_t bqTSubstring<T>::SizeOfBufferIfUnshared(MallocSizeOf aMallocSizeOf) const {
  if (!(mStorageFlags & kOwned)) {
    return 0;
  }
  if (mStorageFlags & kRefCounted) {
    StringBuffer* buffer = StringBuffer::FromData(mData);
    // The allocation starts at the header, so the header and not mData is measured. A shared
    // buffer counts as 0 here, so that its several holders do not each report it.
    return buffer->IsReadonly() ? 0 : aMallocSizeOf(buffer);
  }
  return aMallocSizeOf(mData);
}

template <typename T>
size_t bqTSubstring<T>::SizeOfBufferEvenIfShared(MallocSizeOf aMallocSizeOf) const {
  if (!(mStorageFlags & kOwned)) {
    return 0;
  }
  if (mStorageFlags & kRefCounted) {
    return aMallocSizeOf(StringBuffer::FromData(mData));
  }
  return aMallocSizeOf(mData);
}

template <typename T>
size_t bqTSubstring<T>::SizeOfIncludingBufferIfUnshared(MallocSizeOf aMallocSizeOf) const {
  // Measures the string object as a block too, so the object must itself be a heap allocation.
  return aMallocSizeOf(this) + SizeOfBufferIfUnshared(aMallocSizeOf);
}

namespace {
template <typename T>
uint32_t PrepareWriteBufferFlatImpl(bqTSubstring<T>* aStr, uint32_t aCapacity, uint32_t aPrefix,
                                    ShrinkPolicy aShrink) {
  uint32_t capacity;
  if (BQ_FAILED(aStr->PrepareWriteBuffer(aCapacity, aPrefix, aShrink, &capacity))) {
    // Failure is folded into the returned number, so callers compare with 0xFFFFFFFF before using
    // it as a capacity.
    return 0xFFFFFFFFu;
  }
  return capacity;
}
}  // namespace

uint32_t PrepareWriteBufferFlat(bqACString* aStr, uint32_t aCapacity, uint32_t aPrefix,
                                ShrinkPolicy aShrink) {
  return PrepareWriteBufferFlatImpl(aStr, aCapacity, aPrefix, aShrink);
}

uint32_t PrepareWriteBufferFlat(bqAString* aStr, uint32_t aCapacity, uint32_t aPrefix,
                                ShrinkPolicy aShrink) {
  return PrepareWriteBufferFlatImpl(aStr, aCapacity, aPrefix, aShrink);
}

// ---------------------------------------------------------------------------------------------
// Assignment and appending

template <typename T>
bool bqTSubstring<T>::AssignStringFallible(const self_type& aStr) {
  if (&aStr == this) {
    return true;
  }
  if (aStr.mLength == 0) {
    ReleaseBuffer();
    SetToEmptyBuffer();
    mStorageFlags = kTerminated | (aStr.mStorageFlags & kVoided);
    return true;
  }
  if (aStr.mStorageFlags & kRefCounted) {
    StringBuffer* buffer = StringBuffer::FromData(aStr.mData);
    // Both strings may hold the same buffer, so its count goes up before this string's own
    // reference is dropped.
    buffer->AddRef();
    ReleaseBuffer();
    mData = aStr.mData;
    mLength = aStr.mLength;
    mStorageFlags = kTerminated | kRefCounted | kOwned;
    return true;
  }
  if (aStr.mStorageFlags & kLiteral) {
    ReleaseBuffer();
    mData = aStr.mData;
    mLength = aStr.mLength;
    mStorageFlags = kTerminated | kLiteral;
    return true;
  }
  return AssignCharsFallible(aStr.mData, aStr.mLength);
}

template <typename T>
void bqTSubstring<T>::AssignString(const self_type& aStr) {
  if (!AssignStringFallible(aStr)) {
    halvane::AbortOnOutOfMemory(size_t(aStr.mLength) * sizeof(T));
  }
}

// An owned buffer changes hands without touching its reference count. Inline, literal and borrowed
// sources go through AssignStringFallible instead. In both cases the source ends up empty, while a
// failed copy leaves it untouched; moving a string onto itself does nothing.
template <typename T>
bool bqTSubstring<T>::MoveAssignStringFallible(self_type& aStr) {
  if (&aStr == this) {
    return true;
  }
  if (aStr.mStorageFlags & kOwned) {
    ReleaseBuffer();
    mData = aStr.mData;
    mLength = aStr.mLength;
    mStorageFlags = aStr.mStorageFlags;
  } else if (!AssignStringFallible(aStr)) {
    return false;
  }
  // No release here: the buffer now belongs to this string, or the source never owned one.
  aStr.SetToEmptyBuffer();
  aStr.mStorageFlags = kTerminated;
  return true;
}

template <typename T>
void bqTSubstring<T>::MoveAssignString(self_type& aStr) {
  uint32_t length = aStr.mLength;
  if (!MoveAssignStringFallible(aStr)) {
    halvane::AbortOnOutOfMemory(size_t(length) * sizeof(T));
  }
}

template <typename T>
bool bqTSubstring<T>::AppendStringFallible(const self_type& aStr) {
  // An empty string without a heap buffer can share the source's buffer instead of copying it. If
  // it owns one, perhaps from ReserveCapacity, the characters are copied in so that the reserved
  // room is used.
  if (mLength == 0 && !(mStorageFlags & kOwned)) {
    return AssignStringFallible(aStr);
  }
  return AppendCharsFallible(aStr.mData, aStr.mLength);
}

template <typename T>
void bqTSubstring<T>::AppendString(const self_type& aStr) {
  if (!AppendStringFallible(aStr)) {
    halvane::AbortOnOutOfMemory((size_t(mLength) + aStr.mLength) * sizeof(T));
  }
}

// Null and length 0 both empty the string, and kMeasure asks for the length up to the terminator.
// Longer input goes to the counted form, which expects a real length.
template <typename T>
bool bqTSubstring<T>::AssignCharsFallible(const T* aData, size_t aLength) {
  if (!aData || aLength == 0) {
    MakeEmpty();
    return true;
  }
  if (aLength == kMeasure) {
    aLength = halvane::detail::TerminatedLength(aData);
  }
  return AssignCountedCharsFallible(aData, aLength);
}

template <typename T>
bool bqTSubstring<T>::AssignCountedCharsFallible(const T* aData, size_t aLength) {
  // The source lies in this string's own text, which the steps below may overwrite or free. The
  // temporary holds a copy, and moving it in avoids a second one when it owns a heap buffer.
  if (aLength && Overlaps(aData, aLength)) {
    bqTString<T> temp(aData, aLength);
    return MoveAssignStringFallible(temp);
  }
  if (AssignInPlace(aData, aLength)) {
    return true;
  }
  // The cases where PrepareWriteBuffer would keep the current private buffer, without it.
  const uint32_t current = Capacity();
  if (aLength && aLength <= current) {
    // Inline text stays inline, and a heap buffer is kept unless the text would fit inline or the
    // slack is too big. For 100 one-byte characters the wanted capacity is 119: a buffer of 247
    // stays, while one of 1015 is given up.
    bool reuse =
        (mStorageFlags & kInline) ||
        (!((mKindFlags & kHasInlineBuffer) && aLength <= InlineRoom()) &&
         (mStorageFlags & kOwned) && uint32_t(current - GrowCapacity<T>(aLength, current)) <= 384);
    if (reuse) {
      CopyChars(mData, aData, aLength);
      FinishWrite(uint32_t(aLength));
      return true;
    }
  }
  uint32_t capacity;
  // The prefix is 0 because the old text is being replaced and need not be copied along.
  if (BQ_FAILED(PrepareWriteBuffer(aLength, 0, ShrinkPolicy::kAllowShrinking, &capacity))) {
    return false;
  }
  CopyChars(mData, aData, aLength);
  FinishWrite(uint32_t(aLength));
  return true;
}

template <typename T>
void bqTSubstring<T>::AssignCharsSlow(const T* aData, size_t aLength) {
  // Measured here and not only in the fallible form, so that a failure reports the real size
  // instead of one computed from kMeasure.
  if (aData && aLength == kMeasure) {
    aLength = halvane::detail::TerminatedLength(aData);
  }
  if (!AssignCharsFallible(aData, aLength)) {
    halvane::AbortOnOutOfMemory(aLength * sizeof(T));
  }
}

template <typename T>
void bqTSubstring<T>::AssignCountedChars(const T* aData, size_t aLength) {
  if (!AssignCountedCharsFallible(aData, aLength)) {
    halvane::AbortOnOutOfMemory(aLength * sizeof(T));
  }
}

// Copies the characters even where AssignString would share a buffer or point at a literal; the
// void mark is not taken over.
template <typename T>
void bqTSubstring<T>::AssignCopyOfString(const self_type& aStr) {
  AssignCountedChars(aStr.mData, aStr.mLength);
}

template <typename T>
void bqTSubstring<T>::AssignChar(T aChar) {
  uint32_t capacity;
  if (BQ_FAILED(PrepareWriteBuffer(1, 0, ShrinkPolicy::kAllowShrinking, &capacity))) {
    halvane::AbortOnOutOfMemory(sizeof(T));
  }
  mData[0] = aChar;
  FinishWrite(1);
}

// Adds aLength characters, or those up to the terminator for kMeasure; null with kMeasure adds
// nothing. The text survives a failure unchanged.
template <typename T>
bool bqTSubstring<T>::AppendCharsFallible(const T* aData, size_t aLength) {
  if (aLength == kMeasure) {
    aLength = aData ? halvane::detail::TerminatedLength(aData) : 0;
  }
  if (aLength == 0) {
    return true;
  }
  // Appending a piece of the string to itself would read from a buffer that growth may free, so
  // the piece is copied first.
  if (Overlaps(aData, aLength)) {
    bqTString<T> temp(aData, aLength);
    return AppendStringFallible(temp);
  }
  // Room in a private buffer: no preparation needed.
  if (aLength <= AppendRoom()) {
    CopyChars(mData + mLength, aData, aLength);
    FinishWrite(mLength + uint32_t(aLength));
    return true;
  }
  uint64_t newLength = uint64_t(mLength) + aLength;
  if (newLength > 0xFFFFFFFFu) {
    return false;
  }
  uint32_t oldLength = mLength;
  uint32_t capacity;
  // Keeping capacity makes repeated appends cheap, since growth about doubles below 8 Mi
  // characters: a full one-byte buffer of 119 that needs 120 moves to 247.
  if (BQ_FAILED(PrepareWriteBuffer(newLength, oldLength, ShrinkPolicy::kKeepCapacity, &capacity))) {
    return false;
  }
  CopyChars(mData + oldLength, aData, aLength);
  FinishWrite(uint32_t(newLength));
  return true;
}

template <typename T>
void bqTSubstring<T>::AppendCharsSlow(const T* aData, size_t aLength) {
  if (aData && aLength == kMeasure) {
    aLength = halvane::detail::TerminatedLength(aData);
  }
  if (!AppendCharsFallible(aData, aLength)) {
    halvane::AbortOnOutOfMemory((mLength + aLength) * sizeof(T));
  }
}

template <typename T>
void bqTSubstring<T>::AppendCopyOfString(const self_type& aStr) {
  AppendChars(aStr.mData, aStr.mLength);
}

template <typename T>
bool bqTSubstring<T>::AppendCharFallible(T aChar) {
  uint32_t length = mLength;
  uint32_t capacity;
  // The sum is formed in 64 bits, so a length at the 32-bit limit is turned down by the kMax check
  // in PrepareWriteBuffer and does not wrap to 0.
  if (BQ_FAILED(PrepareWriteBuffer(uint64_t(length) + 1, length, ShrinkPolicy::kKeepCapacity,
                                   &capacity))) {
    return false;
  }
  mData[length] = aChar;
  FinishWrite(length + 1);
  return true;
}

template <typename T>
void bqTSubstring<T>::AppendCharSlow(T aChar) {
  if (!AppendCharFallible(aChar)) {
    halvane::AbortOnOutOfMemory((size_t(mLength) + 1) * sizeof(T));
  }
}

// Points at the literal without copying, so it must be terminated at aLength and live as long as
// any string that refers to it, including those that later take it over by assignment.
template <typename T>
void bqTSubstring<T>::AssignStaticLiteral(const T* aLiteral, uint32_t aLength) {
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  ReleaseBuffer();
  if (aLength == 0) {
    SetToEmptyBuffer();
    mStorageFlags = kTerminated;
    return;
  }
  // The const is cast away only to fit the field. Without kOwned or kInline the text counts as not
  // writable, so WritableData copies it before handing out a pointer.
  mData = const_cast<T*>(aLiteral);
  mLength = aLength;
  mStorageFlags = kTerminated | kLiteral;
}

// Replaces the text by widened bytes; null gives an empty string. The source is read after the
// buffer has been prepared, so it must not lie in this string's own storage.
template <typename T>
bool bqTSubstring<T>::AssignNarrowTextFallible(
    const char* aData, size_t aLength) requires std::is_same_v<T, char16_t> {
  if constexpr (std::is_same_v<T, char16_t>) {
    if (!aData) {
      aLength = 0;
    } else if (aLength == kMeasure) {
      aLength = strlen(aData);
    }
    uint32_t capacity;
    if (BQ_FAILED(PrepareWriteBuffer(aLength, 0, ShrinkPolicy::kAllowShrinking, &capacity))) {
      return false;
    }
    halvane::detail::WidenBytes(aData, aLength, mData);
    FinishWrite(uint32_t(aLength));
    return true;
  } else {
    return false;
  }
}

template <typename T>
void bqTSubstring<T>::AssignNarrowText(const char* aData,
                                       size_t aLength) requires std::is_same_v<T, char16_t> {
  if constexpr (std::is_same_v<T, char16_t>) {
    if (aData && aLength == kMeasure) {
      aLength = strlen(aData);
    }
    if (!AssignNarrowTextFallible(aData, aLength)) {
      halvane::AbortOnOutOfMemory(aLength * 2);
    }
  }
}

template <typename T>
bool bqTSubstring<T>::AppendNarrowTextFallible(
    const char* aData, size_t aLength) requires std::is_same_v<T, char16_t> {
  if constexpr (std::is_same_v<T, char16_t>) {
    if (aLength == kMeasure) {
      aLength = aData ? strlen(aData) : 0;
    }
    // Leaves early so that appending nothing neither prepares a buffer nor unshares the text.
    if (aLength == 0) {
      return true;
    }
    uint64_t newLength = uint64_t(mLength) + aLength;
    if (newLength > 0xFFFFFFFFu) {
      return false;
    }
    uint32_t oldLength = mLength;
    uint32_t capacity;
    if (BQ_FAILED(
            PrepareWriteBuffer(newLength, oldLength, ShrinkPolicy::kKeepCapacity, &capacity))) {
      return false;
    }
    // The widened bytes go behind the old text, which PrepareWriteBuffer kept as the prefix.
    halvane::detail::WidenBytes(aData, aLength, mData + oldLength);
    FinishWrite(uint32_t(newLength));
    return true;
  } else {
    return false;
  }
}

template <typename T>
void bqTSubstring<T>::AppendNarrowText(const char* aData,
                                       size_t aLength) requires std::is_same_v<T, char16_t> {
  if constexpr (std::is_same_v<T, char16_t>) {
    if (aData && aLength == kMeasure) {
      aLength = strlen(aData);
    }
    if (!AppendNarrowTextFallible(aData, aLength)) {
      halvane::AbortOnOutOfMemory((mLength + aLength) * 2);
    }
  }
}

// Values from 0x10000 up become a surrogate pair, the others a single unit. The value is not
// checked and should be at most 0x10FFFF.
template <typename T>
void bqTSubstring<T>::AppendCodePoint(uint32_t aCodePoint) requires std::is_same_v<T, char16_t> {
  if constexpr (std::is_same_v<T, char16_t>) {
    if (aCodePoint >= 0x10000) {
      // 0xD7C0 is 0xD800 less 0x40, the share of 0x10000 after the shift. For 0x1F600 the shift
      // gives 0x7D and the high unit 0xD83D; the low ten bits, 0x200, give 0xDE00.
      AppendChar(char16_t((aCodePoint >> 10) + 0xD7C0));
      AppendChar(char16_t(0xDC00 + (aCodePoint & 0x3FF)));
    } else {
      AppendChar(char16_t(aCodePoint));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Concatenation tuples and range replacement

template <typename T>
uint64_t StringConcatTuple<T>::TupleLength() const {
  uint64_t head = mHead ? mHead->TupleLength() : mFragA->Length();
  uint64_t length = head + mFragB->Length();
  HLV_RELEASE_ASSERT(length >= head, "Substring tuple length is invalid");
  return length;
}

namespace {
template <typename T>
bool FragmentOverlaps(const bqTSubstring<T>& aFrag, const T* aStart, const T* aEnd) {
  // The added 1 counts the place just past a fragment, where a terminator may stand, as part of
  // it. A fragment ending exactly at aStart is thus reported too, which costs only a temporary
  // copy.
  return aFrag.BeginReading() < aEnd && aStart < aFrag.EndReading() + 1;
}
}  // namespace

// Tells whether a fragment reads from the given range and delivers the total length in the same
// walk. *aLength is set whatever the answer, so callers need no second pass.
template <typename T>
bool StringConcatTuple<T>::TupleDependsOn(const T* aStart, const T* aEnd, uint64_t* aLength) const {
  if (FragmentOverlaps(*mFragB, aStart, aEnd)) {
    *aLength = TupleLength();
    return true;
  }
  bool dependent;
  uint64_t head;
  if (mHead) {
    dependent = mHead->TupleDependsOn(aStart, aEnd, &head);
  } else {
    dependent = FragmentOverlaps(*mFragA, aStart, aEnd);
    head = mFragA->Length();
  }
  uint64_t length = head + mFragB->Length();
  HLV_RELEASE_ASSERT(length >= head, "Substring tuple length is invalid");
  *aLength = length;
  return dependent;
}

// Fills the buffer from the back: each link takes the last mFragB->Length() places and leaves the
// rest to its head. For "ab" + "cd" + "e" in 5 places, "e" goes to 4, "cd" to 2 and "ab" to 0.
// aBufLen must be the exact total, and no terminator is written.
template <typename T>
void StringConcatTuple<T>::WriteTupleTo(T* aDest, uint64_t aBufLen) const {
  HLV_RELEASE_ASSERT(aBufLen >= mFragB->Length(), "buffer too small");
  uint64_t headLen = aBufLen - mFragB->Length();
  if (mHead) {
    mHead->WriteTupleTo(aDest, headLen);
  } else {
    HLV_RELEASE_ASSERT(mFragA->Length() == headLen, "buffer incorrectly sized");
    CopyChars(aDest, mFragA->BeginReading(), mFragA->Length());
  }
  CopyChars(aDest + headLen, mFragB->BeginReading(), mFragB->Length());
}

namespace {
// Discards the old text of aStr (prefix 0), so no fragment may read from aStr; callers find that
// out with TupleDependsOn first.
template <typename T>
bool WriteTupleInto(bqTSubstring<T>& aStr, const StringConcatTuple<T>& aTuple, uint64_t aLength) {
  uint32_t capacity;
  if (BQ_FAILED(aStr.PrepareWriteBuffer(aLength, 0, ShrinkPolicy::kAllowShrinking, &capacity))) {
    return false;
  }
  if (aLength) {
    aTuple.WriteTupleTo(aStr.BulkWriteData(), aLength);
  }
  aStr.FinishWrite(uint32_t(aLength));
  return true;
}
}  // namespace

template <typename T>
bool bqTSubstring<T>::AssignTupleFallible(const tuple_type& aTuple) {
  uint64_t length;
  if (!aTuple.TupleDependsOn(mData, mData + mLength, &length)) {
    return WriteTupleInto(*this, aTuple, length);
  }
  // A fragment reads from this string, so the result is put together elsewhere and moved in once
  // it is complete.
  bqTString<T> temp;
  if (!WriteTupleInto<T>(temp, aTuple, length)) {
    return false;
  }
  return MoveAssignStringFallible(temp);
}

template <typename T>
void bqTSubstring<T>::AssignTuple(const tuple_type& aTuple) {
  if (!AssignTupleFallible(aTuple)) {
    halvane::AbortOnOutOfMemory(size_t(aTuple.TupleLength() * sizeof(T)));
  }
}

template <typename T>
bool bqTSubstring<T>::AppendTupleFallible(const tuple_type& aTuple) {
  uint64_t length;
  bool dependent = aTuple.TupleDependsOn(mData, mData + mLength, &length);
  // Done before any buffer work, so appending only empty fragments leaves a shared string shared.
  if (length == 0) {
    return true;
  }
  if (dependent) {
    // Joins the pieces while the old text is still intact, then appends the result as one string.
    bqTString<T> temp(aTuple);
    return AppendStringFallible(temp);
  }
  uint64_t newLength = uint64_t(mLength) + length;
  if (newLength > 0xFFFFFFFFu) {
    return false;
  }
  uint32_t oldLength = mLength;
  uint32_t capacity;
  if (BQ_FAILED(PrepareWriteBuffer(newLength, oldLength, ShrinkPolicy::kKeepCapacity, &capacity))) {
    return false;
  }
  aTuple.WriteTupleTo(mData + oldLength, length);
  FinishWrite(uint32_t(newLength));
  return true;
}

template <typename T>
void bqTSubstring<T>::AppendTuple(const tuple_type& aTuple) {
  if (!AppendTupleFallible(aTuple)) {
    halvane::AbortOnOutOfMemory(size_t((mLength + aTuple.TupleLength()) * sizeof(T)));
  }
}

template <typename T>
bool bqTSubstring<T>::EqualsTuple(const tuple_type& aTuple) const {
  // Builds the whole joined text to compare it, and the constructor used aborts if memory runs
  // out.
  bqTString<T> temp(aTuple);
  return EqualsString(temp);
}

// Opens a gap of aNewLength characters in place of the cut range and sets the new length; the
// gap's content is undefined until the caller fills it. Start and cut length are clamped to the
// text. The new characters must not come from this string, because its buffer may be exchanged
// here.
template <typename T>
bool bqTSubstring<T>::PrepareReplace(uint32_t aCutStart, uint32_t aCutLength, uint32_t aNewLength) {
  aCutStart = std::min(aCutStart, mLength);
  aCutLength = std::min(aCutLength, mLength - aCutStart);
  // The clamped cut never exceeds mLength, so the 64-bit sum cannot go below zero.
  uint64_t newLength = uint64_t(mLength) + aNewLength - aCutLength;
  if (newLength > 0xFFFFFFFFu) {
    return false;
  }
  // Nothing follows the cut, so this is a plain append. With enough private room, only terminator
  // and length change and no text moves.
  if (aCutStart == mLength) {
    bool privateRoom = IsHeapPrivate() || (mStorageFlags & kInline) ||
                       ((mStorageFlags & (kOwned | kRefCounted)) == kOwned);
    if (privateRoom && Capacity() > newLength) {
      mStorageFlags &= uint16_t(~kVoided);
      mData[newLength] = 0;
      HLV_RELEASE_ASSERT(newLength <= kMax, "string is too large");
      mLength = uint32_t(newLength);
      return true;
    }
  }
  uint32_t suffixStart = aCutStart + aCutLength;
  uint32_t capacity;
  // Replacing 1 character at 5 of an 11-character text by 3 keeps 5 in front, moves the 5
  // characters at 6 to 8 and gives length 13.
  if (BQ_FAILED(PrepareWriteBuffer(newLength, aCutStart, ShrinkPolicy::kKeepCapacity,
                                   mLength - suffixStart, suffixStart, aCutStart + aNewLength,
                                   &capacity))) {
    return false;
  }
  FinishWrite(uint32_t(newLength));
  return true;
}

// A null source means deletion, and a start past the end appends. The cut length is clamped later,
// in PrepareReplace.
template <typename T>
bool bqTSubstring<T>::ReplaceRangeFallible(uint32_t aCutStart, uint32_t aCutLength, const T* aData,
                                           size_t aLength) {
  if (!aData) {
    aLength = 0;
  } else if (aLength == kMeasure) {
    aLength = halvane::detail::TerminatedLength(aData);
  }
  if (aLength > 0xFFFFFFFFu) {
    return false;
  }
  if (aLength && Overlaps(aData, aLength)) {
    // A replacement taken from this string is copied aside first; up to 63 characters fit in the
    // temporary's inline storage. The second call then sees no overlap.
    bqTAutoStringN<T, 64> temp(aData, aLength);
    return ReplaceRangeFallible(aCutStart, aCutLength, temp.Data(), temp.Length());
  }
  // Must be clamped before PrepareReplace changes mLength: start 50 in a 10-character text means
  // 10, but after adding 3 characters the same clamp would give 13.
  aCutStart = std::min(aCutStart, mLength);
  if (!PrepareReplace(aCutStart, aCutLength, uint32_t(aLength))) {
    return false;
  }
  CopyChars(mData + aCutStart, aData, aLength);
  return true;
}

template <typename T>
void bqTSubstring<T>::ReplaceRange(uint32_t aCutStart, uint32_t aCutLength, const T* aData,
                                   size_t aLength) {
  if (aData && aLength == kMeasure) {
    aLength = halvane::detail::TerminatedLength(aData);
  }
  if (!ReplaceRangeFallible(aCutStart, aCutLength, aData, aLength)) {
    halvane::AbortOnOutOfMemory((size_t(mLength) - std::min(aCutLength, mLength) + 1) * sizeof(T));
  }
}

template <typename T>
void bqTSubstring<T>::ReplaceRangeWithChar(uint32_t aCutStart, uint32_t aCutLength, T aChar) {
  aCutStart = std::min(aCutStart, mLength);
  if (PrepareReplace(aCutStart, aCutLength, 1)) {
    mData[aCutStart] = aChar;
  }
}

template <typename T>
void bqTSubstring<T>::ReplaceRangeWithLiteral(uint32_t aCutStart, uint32_t aCutLength,
                                              const T* aLiteral, uint32_t aLength) {
  aCutStart = std::min(aCutStart, mLength);
  // When the whole text is replaced and no heap buffer is owned, the literal is pointed at instead
  // of copied. A string with its own buffer keeps the general path and copies into it.
  if (aCutStart == 0 && aCutLength == mLength && !(mStorageFlags & kOwned)) {
    AssignStaticLiteral(aLiteral, aLength);
    return;
  }
  if (PrepareReplace(aCutStart, aCutLength, aLength)) {
    CopyChars(mData + aCutStart, aLiteral, aLength);
  }
}

// Works like ReplaceRangeFallible, but writes the fragments straight into the gap when none of
// them reads from this string. Otherwise they are joined in a temporary first.
template <typename T>
bool bqTSubstring<T>::ReplaceRangeWithTupleFallible(uint32_t aCutStart, uint32_t aCutLength,
                                                    const tuple_type& aTuple) {
  uint64_t length;
  if (aTuple.TupleDependsOn(mData, mData + mLength, &length)) {
    bqTAutoStringN<T, 64> temp;
    if (!WriteTupleInto<T>(temp, aTuple, length)) {
      return false;
    }
    return ReplaceRangeFallible(aCutStart, aCutLength, temp.Data(), temp.Length());
  }
  // PrepareReplace takes a 32-bit length, so a larger total has to be refused before the cast.
  if (length > 0xFFFFFFFFu) {
    return false;
  }
  aCutStart = std::min(aCutStart, mLength);
  if (!PrepareReplace(aCutStart, aCutLength, uint32_t(length))) {
    return false;
  }
  if (length) {
    aTuple.WriteTupleTo(mData + aCutStart, length);
  }
  return true;
}

template <typename T>
void bqTSubstring<T>::ReplaceRangeWithTuple(uint32_t aCutStart, uint32_t aCutLength,
                                            const tuple_type& aTuple) {
  if (!ReplaceRangeWithTupleFallible(aCutStart, aCutLength, aTuple)) {
    halvane::AbortOnOutOfMemory(
        size_t((aTuple.TupleLength() + mLength - std::min(aCutLength, mLength)) * sizeof(T)));
  }
}

template <typename T>
uint32_t bqTSubstring<T>::CopySubstringTo(self_type& aDest, uint32_t aStart,
                                          uint32_t aCount) const {
  // Asking for everything goes through AssignString with the string itself, so the buffer can be
  // shared and the void mark carries over.
  if (aStart == 0 && aCount >= mLength) {
    aDest.AssignString(*this);
  } else {
    aStart = std::min(aStart, mLength);
    aCount = std::min(aCount, mLength - aStart);
    // The view has no ownership flags, so AssignString copies its characters. That also covers
    // aDest being this string, as the overlap is handled there.
    SubstringView<T> view(mData + aStart, size_t(aCount));
    aDest.AssignString(view);
  }
  return aDest.Length();
}

// ---------------------------------------------------------------------------------------------
// Comparison and search

int DefaultCharComparator(const char* aLeft, const char* aRight, uint32_t aLeftLength,
                          uint32_t aRightLength) {
  if (aLeftLength != aRightLength) {
    return aLeftLength > aRightLength ? 1 : -1;
  }
  int result = aLeftLength ? memcmp(aLeft, aRight, aLeftLength) : 0;
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

int DefaultWideCharComparator(const char16_t* aLeft, const char16_t* aRight, uint32_t aLeftLength,
                              uint32_t aRightLength) {
  if (aLeftLength != aRightLength) {
    return aLeftLength > aRightLength ? 1 : -1;
  }
  for (uint32_t i = 0; i < aLeftLength; ++i) {
    if (aLeft[i] != aRight[i]) {
      // The result is a difference of units, not -1 or 1, so only its sign may be used.
      return int(aLeft[i]) - int(aRight[i]);
    }
  }
  return 0;
}

int ASCIICaseInsensitiveComparator(const char* aLeft, const char* aRight, uint32_t aLeftLength,
                                   uint32_t aRightLength) {
  if (aLeftLength != aRightLength) {
    return aLeftLength > aRightLength ? 1 : -1;
  }
  for (uint32_t i = 0; i < aLeftLength; ++i) {
    // The casts to uint8_t make bytes from 0x80 up rank above ASCII whatever the sign of char, as
    // memcmp does in the case-sensitive form.
    int l = LowerASCII(uint8_t(aLeft[i]));
    int r = LowerASCII(uint8_t(aRight[i]));
    if (l != r) {
      return l < r ? -1 : l - r;
    }
  }
  return 0;
}

// Dictionary order: the common length is compared first, and the shorter string ranks lower only
// if that part is equal. "abc" against "abcd" compares 3 characters and gives -1; "b" against "ab"
// compares one and gives a positive result.
template <typename T>
int CompareWith(const bqTSubstring<T>& aA, const bqTSubstring<T>& aB,
                typename bqTSubstring<T>::Comparator aComparator) {
  if (&aA == &aB) {
    return 0;
  }
  uint32_t length = std::min(aA.Length(), aB.Length());
  int result = aComparator(aA.Data(), aB.Data(), length, length);
  if (result == 0) {
    if (aA.Length() > aB.Length()) {
      return 1;
    }
    if (aA.Length() < aB.Length()) {
      return -1;
    }
  }
  return result;
}
// The template's body exists only in this source file, so both widths have to be instantiated here
// for callers elsewhere to link.
template int CompareWith(const bqACString&, const bqACString&, bqACString::Comparator);
template int CompareWith(const bqAString&, const bqAString&, bqAString::Comparator);

namespace {
template <typename T>
int DefaultComparator(const T* aLeft, const T* aRight, uint32_t aLeftLength,
                      uint32_t aRightLength) {
  if constexpr (sizeof(T) == 1) {
    return DefaultCharComparator(aLeft, aRight, aLeftLength, aRightLength);
  } else {
    return DefaultWideCharComparator(aLeft, aRight, aLeftLength, aRightLength);
  }
}

}  // namespace

template <typename T>
T bqTSubstring<T>::First() const {
  HLV_RELEASE_ASSERT(this->mLength > 0, "|First()| called on an empty string");
  return mData[0];
}

template <typename T>
T bqTSubstring<T>::Last() const {
  // Guards the index below, which would wrap to the largest 32-bit value at length 0.
  HLV_RELEASE_ASSERT(this->mLength > 0, "|Last()| called on an empty string");
  return mData[mLength - 1];
}

// Lengths are compared first, so the character comparison may rely on equal sizes. The storage
// kind and the void mark play no part.
template <typename T>
bool bqTSubstring<T>::EqualsString(const self_type& aStr) const {
  return mLength == aStr.mLength && halvane::strings::SameChars(mData, aStr.mData, mLength);
}

template <typename T>
bool bqTSubstring<T>::EqualsStringWith(const self_type& aStr, Comparator aComparator) const {
  return mLength == aStr.mLength && aComparator(mData, aStr.mData, mLength, mLength) == 0;
}

template <typename T>
bool bqTSubstring<T>::StartsWithString(const self_type& aStr) const {
  return StartsWithStringWith(aStr, &DefaultComparator<T>);
}

template <typename T>
bool bqTSubstring<T>::StartsWithStringWith(const self_type& aStr, Comparator aComparator) const {
  uint32_t aLength = aStr.mLength;
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  // An empty prefix matches with the comparators defined here, which return 0 for zero length. The
  // length test comes first and keeps the comparison inside the text.
  return aLength <= mLength && aComparator(mData, aStr.mData, aLength, aLength) == 0;
}

template <typename T>
bool bqTSubstring<T>::EndsWithString(const self_type& aStr) const {
  return EndsWithStringWith(aStr, &DefaultComparator<T>);
}

template <typename T>
bool bqTSubstring<T>::EndsWithStringWith(const self_type& aStr, Comparator aComparator) const {
  uint32_t aLength = aStr.mLength;
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  // The length test must come first: it keeps mData + mLength - aLength from pointing before the
  // text.
  return aLength <= mLength &&
         aComparator(mData + mLength - aLength, aStr.mData, aLength, aLength) == 0;
}

template <typename T>
bool bqTSubstring<T>::EqualsCStr(const T* aText) const {
  return EqualsCStrWith(aText, &DefaultComparator<T>);
}

template <typename T>
bool bqTSubstring<T>::EqualsCStrWith(const T* aText, Comparator aComparator) const {
  // Null counts as the empty text and therefore equals an empty string.
  if (!aText) {
    return mLength == 0;
  }
  size_t length = halvane::detail::TerminatedLength(aText);
  return length == mLength && aComparator(mData, aText, mLength, mLength) == 0;
}

template <typename T>
bool bqTSubstring<T>::EqualsCharsN(const char* aData, size_t aLength) const {
  if (aLength != mLength) {
    return false;
  }
  if constexpr (sizeof(T) == 1) {
    return halvane::strings::SameChars(mData, aData, aLength);
  } else {
    // In 16-bit text each byte stands for the unit of the same value, so byte 0xE9 matches 0x00E9
    // and not its UTF-8 form.
    for (size_t i = 0; i < aLength; ++i) {
      if (mData[i] != WidenByte(aData[i])) {
        return false;
      }
    }
    return true;
  }
}

// Compares in one pass without measuring the literal. The test for its terminator stops the loop
// before it reads past the literal's end, and the last line makes sure the literal is not longer
// than the string.
template <typename T>
bool bqTSubstring<T>::EqualsCharsZ(const char* aLiteral) const {
  for (uint32_t i = 0; i < mLength; ++i) {
    if (!aLiteral[i] || mData[i] != T(WidenByte(aLiteral[i]))) {
      return false;
    }
  }
  return aLiteral[mLength] == 0;
}

// Only the string's side is folded, so the literal must already be lowercase: a literal holding
// 'A' can never match, since folded text contains no A to Z.
template <typename T>
bool bqTSubstring<T>::EqualsLowercaseLiteralN(const char* aLiteral, size_t aLength) const {
  if (aLength != mLength) {
    return false;
  }
  for (size_t i = 0; i < aLength; ++i) {
    if (LowerASCII(mData[i]) != T(WidenByte(aLiteral[i]))) {
      return false;
    }
  }
  return true;
}

template <typename T>
bool bqTSubstring<T>::EqualsLowercaseLiteralZ(const char* aLiteral) const {
  return EqualsLowercaseLiteralN(aLiteral, strlen(aLiteral));
}

// Folds both sides, so unlike the lowercase-literal forms it accepts aData in either case. Bytes
// outside A to Z must match exactly.
template <typename T>
bool bqTSubstring<T>::EqualsFoldingASCIICase(const char* aData, uint64_t aLength) const {
  if (aLength != mLength) {
    return false;
  }
  for (uint32_t i = 0; i < mLength; ++i) {
    if (LowerASCII(mData[i]) != T(LowerASCII(WidenByte(aData[i])))) {
      return false;
    }
  }
  return true;
}

template <typename T>
uint32_t bqTSubstring<T>::IndexOfChar(T aChar, uint32_t aOffset) const {
  if (aOffset >= mLength) {
    return kNotFound;
  }
  const T* end = mData + mLength;
  const T* hit = halvane::strings::FindChar<T>(mData + aOffset, end, aChar);
  // FindChar signals a miss with the end pointer, which cannot be confused with a hit because the
  // end lies outside the text.
  return hit == end ? kNotFound : uint32_t(hit - mData);
}

template <typename T>
uint32_t bqTSubstring<T>::LastIndexOfChar(T aChar, uint32_t aOffset) const {
  if (mLength == 0) {
    return kNotFound;
  }
  // The search includes the character at aOffset itself, and an offset past the end starts at the
  // last character.
  uint32_t i = std::min(aOffset, mLength - 1);
  for (;; --i) {
    if (mData[i] == aChar) {
      return i;
    }
    // Tested before the decrement, because an unsigned index below 0 would wrap and never end the
    // loop.
    if (i == 0) {
      return kNotFound;
    }
  }
}

template <typename T>
uint32_t bqTSubstring<T>::CountOccurrencesOfChar(T aChar) const {
  return uint32_t(std::count(mData, mData + mLength, aChar));
}

template <typename T>
uint32_t bqTSubstring<T>::IndexOfString(const self_type& aPattern, uint32_t aOffset) const {
  uint32_t patLength = aPattern.mLength;
  // The first test keeps the subtraction in the second from wrapping. A pattern of 3 in a text of
  // 10 can start at 7 at the latest, so offset 8 is a miss.
  if (mLength < patLength || mLength - patLength < aOffset) {
    return kNotFound;
  }
  // An empty pattern is found at the offset itself, which may equal mLength.
  if (patLength == 0) {
    return aOffset;
  }
  const T* hit =
      halvane::strings::FindPattern(mData + aOffset, mData + mLength, aPattern.mData, patLength);
  return hit ? uint32_t(hit - mData) : kNotFound;
}

// Finds the start of the last occurrence; an empty pattern matches at mLength, behind the last
// character.
template <typename T>
uint32_t bqTSubstring<T>::LastIndexOfString(const self_type& aPattern) const {
  uint32_t patLength = aPattern.mLength;
  if (patLength == 0) {
    return mLength;
  }
  if (patLength > mLength) {
    return kNotFound;
  }
  const T* end = mData + mLength;
  const T* start = mData;
  const T* pat = aPattern.mData;
  const T* hit = std::find_end(start, end, pat, pat + patLength);
  return hit == end ? kNotFound : uint32_t(hit - mData);
}

template <typename T>
uint32_t bqTSubstring<T>::FindLowercaseLiteralIgnoringCase(const char* aLiteral, size_t aLength,
                                                           uint32_t aOffset) const {
  if (aOffset > mLength || mLength - aOffset < aLength) {
    return kNotFound;
  }
  if (aLength == 0) {
    // Differs from IndexOfString at the very end of the text, where an empty literal is a miss.
    return aOffset == mLength ? kNotFound : aOffset;
  }
  // aLength is a size_t, so on 64-bit targets the sum cannot wrap near the 32-bit limit. The bound
  // keeps the inner loop within the text.
  for (uint32_t i = aOffset; i + aLength <= mLength; ++i) {
    size_t j = 0;
    while (j < aLength && LowerASCII(mData[i + j]) == T(WidenByte(aLiteral[j]))) {
      ++j;
    }
    if (j == aLength) {
      return i;
    }
  }
  return kNotFound;
}

template <typename T>
uint32_t bqTSubstring<T>::IndexOfCharInSet(const T* aSet, size_t aSetLength,
                                           uint32_t aOffset) const {
  if (aOffset >= mLength || aSetLength == 0) {
    return kNotFound;
  }
  // The set is built once, so each character needs one lookup and not a walk over aSet.
  halvane::strings::CharSet<T> set(aSet, aSetLength);
  for (uint32_t i = aOffset; i < mLength; ++i) {
    if (set.Contains(mData[i])) {
      return i;
    }
  }
  return kNotFound;
}

template <typename T>
uint32_t bqTSubstring<T>::LastIndexOfCharInSet(const T* aSet, size_t aSetLength,
                                               uint32_t aOffset) const {
  if (mLength == 0 || aSetLength == 0) {
    return kNotFound;
  }
  halvane::strings::CharSet<T> set(aSet, aSetLength);
  // i starts one above the first index to test and is lowered in the condition, which makes index
  // 0 reachable without wrapping. With offset 9 in a text of 5, the indices 4 down to 0 are
  // tested.
  for (uint32_t i = std::min(aOffset, mLength - 1) + 1; i-- > 0;) {
    if (set.Contains(mData[i])) {
      return i;
    }
  }
  return kNotFound;
}

// Moves aStart to the hit, or to aEnd on a miss, so a caller can go on from aStart. aEnd itself
// stays.
bool FindCharInRange(char aChar, CharReadingIterator<char>& aStart,
                     const CharReadingIterator<char>& aEnd) {
  const char* hit = std::find(aStart.mPosition, aEnd.mPosition, aChar);
  aStart.mPosition = hit;
  return hit != aEnd.mPosition;
}

bool FindWideCharInRange(char16_t aChar, CharReadingIterator<char16_t>& aStart,
                         const CharReadingIterator<char16_t>& aEnd) {
  const char16_t* hit = std::find(aStart.mPosition, aEnd.mPosition, aChar);
  aStart.mPosition = hit;
  return hit != aEnd.mPosition;
}

// On a match both iterators are moved to enclose it, so a caller who wants to search on must have
// kept the old end. On a miss aStart meets aEnd. The comparator gets one character at a time,
// which lets the same loop serve case-insensitive searches.
template <typename T>
bool FindInRangeWith(const bqTSubstring<T>& aPattern, CharReadingIterator<T>& aStart,
                     CharReadingIterator<T>& aEnd,
                     typename bqTSubstring<T>::Comparator aComparator) {
  const T* pat = aPattern.BeginReading();
  uint32_t patLength = aPattern.Length();
  // An empty pattern matches at the start and leaves an empty range there.
  if (patLength == 0) {
    aEnd.mPosition = aStart.mPosition;
    return true;
  }
  for (const T* p = aStart.mPosition; p < aEnd.mPosition; ++p) {
    if (aComparator(p, pat, 1, 1) != 0) {
      continue;
    }
    uint32_t i = 1;
    while (i < patLength && p + i < aEnd.mPosition && aComparator(p + i, pat + i, 1, 1) == 0) {
      ++i;
    }
    if (i == patLength) {
      aStart.mPosition = p;
      aEnd.mPosition = p + patLength;
      return true;
    }
    // The range ended in the middle of a partial match. Later starts have even less room, so none
    // of them can succeed.
    if (p + i >= aEnd.mPosition) {
      break;
    }
  }
  aStart.mPosition = aEnd.mPosition;
  return false;
}
template bool FindInRangeWith(const bqACString&, CharReadingIterator<char>&,
                              CharReadingIterator<char>&, bqACString::Comparator);
template bool FindInRangeWith(const bqAString&, CharReadingIterator<char16_t>&,
                              CharReadingIterator<char16_t>&, bqAString::Comparator);

// Finds the last match by trying match ends from the right, and moves the iterators as
// FindInRangeWith does. In "abcabc" the pattern "abc" is found with its end at 6, giving start 3.
template <typename T>
bool RFindInRangeWith(const bqTSubstring<T>& aPattern, CharReadingIterator<T>& aStart,
                      CharReadingIterator<T>& aEnd,
                      typename bqTSubstring<T>::Comparator aComparator) {
  const T* pat = aPattern.BeginReading();
  uint32_t patLength = aPattern.Length();
  if (patLength == 0) {
    aStart.mPosition = aEnd.mPosition;
    return true;
  }
  // Candidate match ends, from the end of the range leftwards.
  for (const T* candEnd = aEnd.mPosition; candEnd - aStart.mPosition >= ptrdiff_t(patLength);
       --candEnd) {
    uint32_t i = 0;
    // Compares from the last pattern character backwards; the loop condition above guarantees that
    // patLength characters lie in front of candEnd.
    while (i < patLength && aComparator(candEnd - 1 - i, pat + patLength - 1 - i, 1, 1) == 0) {
      ++i;
    }
    if (i == patLength) {
      aStart.mPosition = candEnd - patLength;
      aEnd.mPosition = candEnd;
      return true;
    }
  }
  aStart.mPosition = aEnd.mPosition;
  return false;
}
template bool RFindInRangeWith(const bqACString&, CharReadingIterator<char>&,
                               CharReadingIterator<char>&, bqACString::Comparator);
template bool RFindInRangeWith(const bqAString&, CharReadingIterator<char16_t>&,
                               CharReadingIterator<char16_t>&, bqAString::Comparator);

bool FindInRangeIgnoringCase(const bqACString& aPattern, CharReadingIterator<char>& aStart,
                             CharReadingIterator<char>& aEnd) {
  return FindInRangeWith<char>(aPattern, aStart, aEnd, &ASCIICaseInsensitiveComparator);
}

// ---------------------------------------------------------------------------------------------
// In-place editing

namespace {
// Lookup tables indexed by ASCII code and filled at compile time by MakeMasks, so a test costs one
// bounds check and one load.
struct ASCIIMasks {
  bool mWhitespace[128];
  bool mLineBreaks[128];
  bool mCRLFTab[128];
};

constexpr ASCIIMasks MakeMasks() {
  ASCIIMasks masks{};
  for (char c : {'\t', '\n', '\f', '\r', ' '}) {
    masks.mWhitespace[int(c)] = true;
  }
  masks.mLineBreaks[int('\n')] = masks.mLineBreaks[int('\r')] = true;
  masks.mCRLFTab[int('\t')] = masks.mCRLFTab[int('\n')] = masks.mCRLFTab[int('\r')] = true;
  return masks;
}
constexpr ASCIIMasks kASCIIMasks = MakeMasks();

template <typename T>
inline bool InMask(const bool* aMask, T aChar) {
  // The conversion to unsigned turns a negative char into a huge value, so bytes from 0x80 up fail
  // the bound and never index the table.
  return uint32_t(aChar) < 128 && aMask[uint32_t(aChar)];
}

// A non-matching stretch of the text during substring replacement.
struct Segment {
  // An offset into the original text, not a pointer, so it stays valid when the buffer is
  // exchanged between finding and moving.
  uint32_t mBegin;
  uint32_t mLength;
};

// Segments in 16 inline slots, then on the heap.
class SegmentList {
 public:
  SegmentList() = default;
  // Copying is ruled out because mElements may point at the object's own mInline, and a copy would
  // refer to the slots of the original.
  SegmentList(const SegmentList&) = delete;
  SegmentList& operator=(const SegmentList&) = delete;
  ~SegmentList() {
    if (mElements != mInline) {
      free(mElements);
    }
  }
  // Doubles the room when full, from 16 to 32 to 64 and so on, and stops the program if memory
  // runs out, so callers need no check.
  void Append(uint32_t aBegin, uint32_t aLength) {
    if (mCount == mCapacity) {
      size_t newCapacity = size_t(mCapacity) * 2;
      auto* grown = static_cast<Segment*>(malloc(newCapacity * sizeof(Segment)));
      if (!grown) {
        halvane::AbortOnOutOfMemory(newCapacity * sizeof(Segment));
      }
      memcpy(grown, mElements, mCount * sizeof(Segment));
      // The first block is part of the object and must not be passed to free.
      if (mElements != mInline) {
        free(mElements);
      }
      mElements = grown;
      mCapacity = uint32_t(newCapacity);
    }
    mElements[mCount++] = {aBegin, aLength};
  }
  const Segment& operator[](uint32_t aIndex) const {
    if (aIndex >= mCount) {
      halvane::detail::InvalidArrayIndex_CRASH(aIndex, mCount);
    }
    return mElements[aIndex];
  }
  uint32_t Length() const { return mCount; }

 private:
  Segment mInline[16];
  Segment* mElements = mInline;
  uint32_t mCount = 0;
  uint32_t mCapacity = 16;
};
}  // namespace

const bool* WhitespaceMask() { return kASCIIMasks.mWhitespace; }
const bool* CRLFTabMask() { return kASCIIMasks.mCRLFTab; }

template <typename T>
void bqTSubstring<T>::ReplaceCharInPlace(T aOld, T aNew) {
  // Searching before WritableData leaves a string without aOld shared and uncopied. The index
  // stays valid after a copy, so the loop starts at the first hit.
  uint32_t i = IndexOfChar(aOld);
  if (i == kNotFound) {
    return;
  }
  T* data = WritableData();
  for (; i < mLength; ++i) {
    if (data[i] == aOld) {
      data[i] = aNew;
    }
  }
}

template <typename T>
void bqTSubstring<T>::ReplaceCharsInSetInPlace(const T* aSet, size_t aSetLength, T aNew) {
  uint32_t i = IndexOfCharInSet(aSet, aSetLength);
  if (i == kNotFound) {
    return;
  }
  halvane::strings::CharSet<T> set(aSet, aSetLength);
  T* data = WritableData();
  for (; i < mLength; ++i) {
    if (set.Contains(data[i])) {
      data[i] = aNew;
    }
  }
}

// Works in two passes: first it records the stretches between matches and the resulting length,
// then it shifts them within one buffer and writes the replacement in front of each stretch but
// the first. Matches do not overlap and are found from left to right in the old text. An empty
// target changes nothing.
template <typename T>
bool bqTSubstring<T>::ReplaceAllOccurrencesFallible(const self_type& aTarget,
                                                    const self_type& aReplacement) {
  // The length is kept because aTarget may be part of this string; its characters are last read in
  // the search loop, before the buffer can change.
  const uint32_t targetLength = aTarget.Length();
  if (targetLength == 0) {
    return true;
  }
  // The replacement may be part of this string: keep its text alive and apart.
  bqTAutoStringN<T, 64> replacement;
  if (!replacement.AssignStringFallible(aReplacement)) {
    return false;
  }
  const uint32_t replLength = replacement.Length();
  const uint32_t oldLength = mLength;

  SegmentList segments;
  uint64_t newLength = 0;
  uint32_t i = 0;
  for (;;) {
    uint32_t r = IndexOfString(aTarget, i);
    if (r == kNotFound) {
      segments.Append(i, oldLength - i);
      newLength += oldLength - i;
      break;
    }
    segments.Append(i, r - i);
    newLength += uint64_t(r - i) + replLength;
    if (newLength > 0xFFFFFFFFu) {
      return false;
    }
    i = r + targetLength;
    if (i >= oldLength) {
      // The text ends with a match. The empty closing segment is what gets the last replacement
      // written, since replacements are placed in front of segments.
      segments.Append(oldLength, 0);
      break;
    }
  }
  if (newLength > 0xFFFFFFFFu) {
    return false;
  }
  // A single segment means no match, so the string stays as it is, even if shared.
  if (segments.Length() == 1) {
    return true;
  }

  uint32_t capacity;
  // The buffer must hold the longer of the old and new texts, and the full old text is kept as
  // prefix, because the segments are moved from there.
  if (BQ_FAILED(PrepareWriteBuffer(std::max<uint64_t>(oldLength, newLength), oldLength,
                                   ShrinkPolicy::kAllowShrinking, &capacity))) {
    return false;
  }
  const T* repl = replacement.Data();
  if (targetLength >= replLength) {
    const uint32_t delta = targetLength - replLength;
    // When the text shrinks, stretches move left, so going from left to right never overwrites one
    // that is still to be moved.
    for (uint32_t k = 1; k < segments.Length(); ++k) {
      const Segment& seg = segments[k];
      uint32_t dest = seg.mBegin - k * delta;
      CopyChars(mData + dest - replLength, repl, replLength);
      MoveChars(mData + dest, mData + seg.mBegin, seg.mLength);
    }
  } else {
    const uint32_t delta = replLength - targetLength;
    // When the text grows, stretches move right and the last must go first. In "a,b,c" with ","
    // replaced by "; ", delta is 1: "c" moves from 4 to 6, its "; " goes to 4, then "b" moves from
    // 2 to 3 and its "; " goes to 1.
    for (uint32_t k = segments.Length() - 1; k > 0; --k) {
      const Segment& seg = segments[k];
      uint32_t dest = seg.mBegin + k * delta;
      // The stretch moves before its replacement is written, because the replacement's new place
      // can cover the stretch's old one.
      MoveChars(mData + dest, mData + seg.mBegin, seg.mLength);
      CopyChars(mData + dest - replLength, repl, replLength);
    }
  }
  FinishWrite(uint32_t(newLength));
  return true;
}

template <typename T>
void bqTSubstring<T>::ReplaceAllOccurrences(const self_type& aTarget,
                                            const self_type& aReplacement) {
  if (!ReplaceAllOccurrencesFallible(aTarget, aReplacement)) {
    halvane::AbortOnOutOfMemory(
        size_t((uint64_t(mLength) + aReplacement.Length() - aTarget.Length()) * sizeof(T)));
  }
}

template <typename T>
bool bqTSubstring<T>::ReplaceAllOccurrencesOfCStringsFallible(const T* aTarget,
                                                              const T* aReplacement) {
  // Both texts are only borrowed for the call; ReplaceAllOccurrencesFallible makes its own copy of
  // the replacement.
  bqTDependentString<T> target(aTarget);
  bqTDependentString<T> replacement(aReplacement);
  return ReplaceAllOccurrencesFallible(target, replacement);
}

template <typename T>
void bqTSubstring<T>::ReplaceAllOccurrencesOfCStrings(const T* aTarget, const T* aReplacement) {
  bqTDependentString<T> target(aTarget);
  bqTDependentString<T> replacement(aReplacement);
  ReplaceAllOccurrences(target, replacement);
}

// Removes characters whose entry in the 128-entry table is set; anything from 0x80 up is kept. The
// first loop looks for a match before asking for write access, so text without one is not copied.
template <typename T>
void bqTSubstring<T>::StripMaskedASCII(const bool* aMask) {
  uint32_t first = 0;
  while (first < mLength && !InMask(aMask, mData[first])) {
    ++first;
  }
  if (first == mLength) {
    return;
  }
  T* data = WritableData();
  uint32_t out = first;
  for (uint32_t i = first + 1; i < mLength; ++i) {
    // out never runs ahead of i, so each character is read before its place can be overwritten. "a
    // b c" becomes "abc" with length 3.
    if (!InMask(aMask, data[i])) {
      data[out++] = data[i];
    }
  }
  uint32_t aLength = out;
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  // Terminator and length are set directly and not through FinishWrite, so the buffer stays with
  // the string even if nothing is left.
  data[aLength] = 0;
  mLength = aLength;
}

template <typename T>
void bqTSubstring<T>::StripASCIIWhitespace() {
  WritableData();
  StripMaskedASCII(kASCIIMasks.mWhitespace);
}

template <typename T>
void bqTSubstring<T>::StripLineBreaks() {
  StripMaskedASCII(kASCIIMasks.mLineBreaks);
}

template <typename T>
void bqTSubstring<T>::RemoveChar(T aChar) {
  if (mLength == 0) {
    return;
  }
  T* data = WritableData();
  uint32_t out = 0;
  for (uint32_t i = 0; i < mLength; ++i) {
    if (data[i] != aChar) {
      data[out++] = data[i];
    }
  }
  data[out] = 0;
  mLength = out;
}

template <typename T>
void bqTSubstring<T>::RemoveCharsInSet(const T* aSet) {
  if (mLength == 0) {
    return;
  }
  // The set ends at its first zero, so a zero character cannot be removed this way.
  halvane::strings::CharSet<T> set(aSet, halvane::detail::TerminatedLength(aSet));
  T* data = WritableData();
  uint32_t out = 0;
  for (uint32_t i = 0; i < mLength; ++i) {
    if (!set.Contains(data[i])) {
      data[out++] = data[i];
    }
  }
  data[out] = 0;
  mLength = out;
}

// Turns each run of whitespace into one space, working in place since the result is never longer.
// With both flags set, "  a \t b " becomes "a b".
template <typename T>
void bqTSubstring<T>::CollapseWhitespace(bool aTrimLeading, bool aTrimTrailing) {
  if (mLength == 0) {
    return;
  }
  T* data = WritableData();
  // Pretending that whitespace came before the text makes a leading run vanish; without trimming,
  // the run leaves one space.
  bool prevWhitespace = aTrimLeading;
  uint32_t out = 0;
  for (uint32_t i = 0; i < mLength; ++i) {
    T c = data[i];
    if (InMask(kASCIIMasks.mWhitespace, c)) {
      if (!prevWhitespace) {
        data[out++] = T(' ');
      }
      prevWhitespace = true;
    } else {
      data[out++] = c;
      prevWhitespace = false;
    }
  }
  // If the last character read was whitespace and something has been written, the last written
  // character is the space of that run, so stepping back by one removes it.
  if (aTrimTrailing && out > 0 && prevWhitespace) {
    --out;
  }
  if (out == 0) {
    MakeEmpty();
    return;
  }
  data[out] = 0;
  mLength = out;
}

// Cuts characters of aSet from either end. With aIgnoreQuotes, a pair of equal quotes around the
// text stays and trimming happens inside it. Set members are compared as ASCII, and characters
// from 0x80 up are never cut.
template <typename T>
void bqTSubstring<T>::TrimCharsFromSet(const char* aSet, uint64_t aSetLength, bool aLeading,
                                       bool aTrailing, bool aIgnoreQuotes) {
  auto inSet = [&](T aChar) {
    if (uint32_t(aChar) >= 128) {
      return false;
    }
    for (uint64_t i = 0; i < aSetLength; ++i) {
      if (T(uint8_t(aSet[i])) == aChar) {
        return true;
      }
    }
    return false;
  };
  uint32_t start = 0;
  uint32_t end = mLength;
  // At least 3 characters, so that something lies between the quotes. For a quoted \" ab \" of 6
  // characters, the range becomes 1 to 5 and both inner spaces go.
  if (aIgnoreQuotes && mLength >= 3 && mData[0] == mData[mLength - 1] &&
      (mData[0] == T('\'') || mData[0] == T('"'))) {
    start = 1;
    end = mLength - 1;
  }
  if (aLeading) {
    uint32_t count = 0;
    while (start + count < end && inSet(mData[start + count])) {
      ++count;
    }
    if (count) {
      if (!ReplaceRangeFallible(start, count, nullptr, 0)) {
        halvane::AbortOnOutOfMemory((size_t(mLength) - count + 1) * sizeof(T));
      }
      // The text behind the cut has moved left by count, so the end has to follow before the
      // trailing part is examined.
      end -= count;
    }
  }
  if (aTrailing) {
    uint32_t count = 0;
    // Stops at start, so a text made up only of set characters is not trimmed beyond its beginning
    // or into the opening quote.
    while (end - count > start && inSet(mData[end - count - 1])) {
      ++count;
    }
    if (count) {
      if (!ReplaceRangeFallible(end - count, count, nullptr, 0)) {
        halvane::AbortOnOutOfMemory((size_t(mLength) - count + 1) * sizeof(T));
      }
    }
  }
}

template <typename T>
void bqTSubstring<T>::ToUpperCaseASCIIInPlace() requires std::is_same_v<T, char> {
  if constexpr (std::is_same_v<T, char>) {
    // Shared, literal or borrowed text is copied first, so other holders do not see the change.
    // Only a to z are altered, which leaves the bytes of multi-byte UTF-8 characters as they are.
    char* data = IsWritable() ? mData : WritableData();
    for (uint32_t i = 0; i < mLength; ++i) {
      if (data[i] >= 'a' && data[i] <= 'z') {
        data[i] = char(data[i] - 32);
      }
    }
  }
}

template <typename T>
void bqTSubstring<T>::ToLowerCaseASCIIInPlace() requires std::is_same_v<T, char> {
  if constexpr (std::is_same_v<T, char>) {
    char* data = IsWritable() ? mData : WritableData();
    for (uint32_t i = 0; i < mLength; ++i) {
      if (data[i] >= 'A' && data[i] <= 'Z') {
        data[i] = char(data[i] + 32);
      }
    }
  }
}

void CopyLowerCaseASCII(const bqACString& aSrc, bqACString& aDest) {
  // A copy of the source keeps it readable if it is aDest itself.
  uint32_t length = aSrc.Length();
  if (&aSrc == &aDest) {
    aDest.ToLowerCaseASCIIInPlace();
    return;
  }
  // aDest is resized before aSrc is read, so aSrc must not be a view into aDest's buffer; only the
  // case of the very same object is handled above.
  aDest.SetLengthTo(length);
  char* out = aDest.WritableData();
  const char* in = aSrc.Data();
  for (uint32_t i = 0; i < length; ++i) {
    out[i] = LowerASCII(in[i]);
  }
}

// ---------------------------------------------------------------------------------------------
// Number parsing

using halvane::strings::ParseFloatingText;
using halvane::strings::ParseIntegerText;

// The parse functions differ in the result type handed to the shared kernels and, for floating
// point, in the last argument, which is true only in ParseFloatAllowingTrailingJunk.
template <typename T>
int32_t bqTSubstring<T>::ParseInteger(bqresult* aResult, uint32_t aRadix) const {
  return ParseIntegerText<int32_t>(mData, mLength, aResult, aRadix);
}
template <typename T>
uint32_t bqTSubstring<T>::ParseUnsignedInteger(bqresult* aResult, uint32_t aRadix) const {
  return ParseIntegerText<uint32_t>(mData, mLength, aResult, aRadix);
}
template <typename T>
int64_t bqTSubstring<T>::ParseInteger64(bqresult* aResult, uint32_t aRadix) const {
  return ParseIntegerText<int64_t>(mData, mLength, aResult, aRadix);
}
template <typename T>
uint64_t bqTSubstring<T>::ParseUnsignedInteger64(bqresult* aResult, uint32_t aRadix) const {
  return ParseIntegerText<uint64_t>(mData, mLength, aResult, aRadix);
}
template <typename T>
double bqTSubstring<T>::ParseDouble(bqresult* aResult) const {
  return ParseFloatingText<T, double>(mData, mLength, aResult, false);
}
template <typename T>
float bqTSubstring<T>::ParseFloat(bqresult* aResult) const {
  return ParseFloatingText<T, float>(mData, mLength, aResult, false);
}
template <typename T>
float bqTSubstring<T>::ParseFloatAllowingTrailingJunk(bqresult* aResult) const {
  return ParseFloatingText<T, float>(mData, mLength, aResult, true);
}

// ---------------------------------------------------------------------------------------------
// Number formatting

namespace {
// One converter, built on first use, serves both widths. Negative zero prints as "0", exponents
// carry a plus sign, and trailing zeros are dropped, so 0.5 stays "0.5". ToPrecision is used with
// it, for which 6 and 1 limit the padding zeros before it turns to exponent form.
const double_conversion::DoubleToStringConverter& FloatingConverter() {
  using double_conversion::DoubleToStringConverter;
  static const DoubleToStringConverter sConverter(
      DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN | DoubleToStringConverter::UNIQUE_ZERO |
          DoubleToStringConverter::NO_TRAILING_ZERO,
      "Infinity", "NaN", 'e', -6, 21, 6, 1, 0);
  return sConverter;
}

template <typename T>
void AppendASCII(bqTSubstring<T>& aStr, const char* aText, size_t aLength) {
  bool ok;
  // The text comes as 8-bit ASCII, so 16-bit strings take the widening append and 8-bit ones a
  // plain copy.
  if constexpr (sizeof(T) == 1) {
    ok = aStr.AppendCharsFallible(aText, aLength);
  } else {
    ok = aStr.AppendNarrowTextFallible(aText, aLength);
  }
  if (!ok) {
    halvane::AbortOnOutOfMemory((size_t(aStr.Length()) + aLength) * sizeof(T));
  }
}

// Integers go through the support library's print engine, into either width.
template <typename T>
struct PrintTargetFor;
template <>
struct PrintTargetFor<char> {
  using Type = StringPrintTarget;
};
template <>
struct PrintTargetFor<char16_t> {
  using Type = WideStringPrintTarget;
};

// Wraps the string in the print target for its width and runs aAppend on it. A false result stops
// the program, so the integer appenders have no failure to report.
template <typename T, typename Fn>
void AppendInteger(bqTSubstring<T>& aStr, Fn aAppend) {
  typename PrintTargetFor<T>::Type target(aStr);
  if (!aAppend(target)) {
    HLV_CRASH("Allocation or other failure while appending integers");
  }
}

template <typename T>
void AppendPrecision(bqTSubstring<T>& aStr, double aValue, int aDigits) {
  // Long enough for the callers below: at 15 digits, a sign, the leading \"0.\" with its padding
  // zeros or an exponent bring the text to fewer than 30 characters.
  char buffer[40];
  double_conversion::StringBuilder builder(buffer, sizeof(buffer));
  FloatingConverter().ToPrecision(aValue, aDigits, &builder);
  // The length must be taken before Finalize, which ends the builder's text and after which its
  // position may no longer be asked for.
  int length = builder.position();
  builder.Finalize();
  AppendASCII(aStr, buffer, size_t(length));
}
}  // namespace

template <typename T>
void bqTSubstring<T>::AppendInt32(int32_t aValue) {
  AppendInteger(*this,
                [&](halvane::PrintfTarget& aTarget) { return aTarget.appendIntDec(aValue); });
}
template <typename T>
void bqTSubstring<T>::AppendUint32(uint32_t aValue) {
  AppendInteger(*this,
                [&](halvane::PrintfTarget& aTarget) { return aTarget.appendIntDec(aValue); });
}
template <typename T>
void bqTSubstring<T>::AppendInt64(int64_t aValue) {
  AppendInteger(*this,
                [&](halvane::PrintfTarget& aTarget) { return aTarget.appendIntDec(aValue); });
}
template <typename T>
void bqTSubstring<T>::AppendUint64(uint64_t aValue) {
  AppendInteger(*this,
                [&](halvane::PrintfTarget& aTarget) { return aTarget.appendIntDec(aValue); });
}
template <typename T>
void bqTSubstring<T>::AppendUint32Hex(uint32_t aValue) {
  AppendInteger(*this,
                [&](halvane::PrintfTarget& aTarget) { return aTarget.appendIntHex(aValue); });
}
template <typename T>
void bqTSubstring<T>::AppendUint64Hex(uint64_t aValue) {
  AppendInteger(*this,
                [&](halvane::PrintfTarget& aTarget) { return aTarget.appendIntHex(aValue); });
}
template <typename T>
void bqTSubstring<T>::AppendFloatText(float aValue) {
  // Six digits hide the error that widening reveals: 0.1f is about 0.100000001490116 as a double
  // but prints as "0.1".
  AppendPrecision(*this, double(aValue), 6);
}
template <typename T>
void bqTSubstring<T>::AppendDoubleText(double aValue) {
  // Fifteen digits print 0.1 + 0.2 as "0.3". Doubles that differ only beyond that give the same
  // text, so parsing it back need not return the exact value.
  AppendPrecision(*this, aValue, 15);
}

// The width-specific members also compile for the other width (behind `if constexpr`): older
// compilers instantiate constrained members in these explicit instantiations.
template class bqTSubstring<char>;
template class bqTSubstring<char16_t>;
// The member bodies are visible only in this source file, so just the character types instantiated
// here can be used elsewhere.
template class StringConcatTuple<char>;
template class StringConcatTuple<char16_t>;
