// The engine's string record, for 8-bit (char) and 16-bit (char16_t) text. Every string class
// (bqTString, bqTAutoStringN, dependent strings and views) is this 16-byte record; all operations
// live here. Storage is a shared reference-counted buffer, an adopted heap block, inline storage,
// a static literal or borrowed characters, told apart by mStorageFlags.
//
// Infallible operations end the process on allocation failure (AbortOnOutOfMemory); the forms
// named ...Fallible, or taking halvane::fallible, return false and leave the string valid.
#ifndef KELCOM_STRINGS_BQTSUBSTRING_H_
#define KELCOM_STRINGS_BQTSUBSTRING_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <bit>
#include <span>
#include <type_traits>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/base/bqError.h"
#include "kelcom/strings/Fallible.h"

namespace halvane {

// Shared heap buffer: {atomic count, storage size in bytes including the terminator}, then the
// characters. A buffer with a count of 2 or more is read-only.
class StringBuffer {
 public:
  // A new buffer with room for aStorageSize bytes of characters and a count of 1; null when the
  // allocation fails.
  static StringBuffer* Alloc(size_t aStorageSize);
  static StringBuffer* FromData(const void* aData) {
    return reinterpret_cast<StringBuffer*>(const_cast<char*>(static_cast<const char*>(aData)) -
                                           sizeof(StringBuffer));
  }

  void* Data() const { return const_cast<StringBuffer*>(this) + 1; }
  uint32_t StorageSize() const { return mStorageSize; }
  uint32_t RefCount() const { return mRefCount.load(std::memory_order_acquire); }
  bool IsReadonly() const { return RefCount() > 1; }

  void AddRef() { mRefCount.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference and frees the block at zero.
  void Release();

 private:
  StringBuffer() = delete;
  std::atomic<uint32_t> mRefCount;
  uint32_t mStorageSize;
};
static_assert(sizeof(StringBuffer) == 8, "the characters start 8 bytes after the header");

namespace detail {
// The shared empty buffers: one zero character per width, never written.
extern char gEmptyCBuffer[1];
extern char16_t gEmptyWideBuffer[1];

// Every block the strings allocate comes through here, so tests can make allocation fail.
using StringMallocFn = void* (*)(size_t);
void SetStringMallocForTesting(StringMallocFn aMalloc);  // null restores malloc
void* StringMalloc(size_t aBytes);

// aLength bytes zero-extended into 16-bit units at aDest, a block of 16 at a time where the two
// ranges do not overlap.
void WidenBytes(const char* aSrc, size_t aLength, char16_t* aDest);

template <typename T>
size_t TerminatedLength(const T* aText) {
  const T* p = aText;
  while (*p) {
    ++p;
  }
  return size_t(p - aText);
}
}  // namespace detail

}  // namespace halvane

template <typename T>
class StringConcatTuple;
template <typename T>
class bqTString;
template <typename T>
struct CharReadingIterator;

enum class ShrinkPolicy : bool { kKeepCapacity = false, kAllowShrinking = true };

template <typename T>
class bqTSubstring {
  static_assert(std::is_same_v<T, char> || std::is_same_v<T, char16_t>);

 public:
  using char_type = T;
  using self_type = bqTSubstring<T>;
  using base_string_type = bqTSubstring<T>;
  using tuple_type = StringConcatTuple<T>;
  using Comparator = int (*)(const T*, const T*, uint32_t, uint32_t);

  static constexpr uint32_t kMax = sizeof(T) == 1 ? 0x7FFFFFFEu : 0x3FFFFFFEu;
  // As a length argument: measure the terminated text.
  static constexpr size_t kMeasure = size_t(-1);
  static constexpr uint32_t kNotFound = 0xFFFFFFFFu;

  enum DataFlags : uint16_t {
    kTerminated = 1 << 0,
    kVoided = 1 << 1,
    kRefCounted = 1 << 2,
    kOwned = 1 << 3,
    kInline = 1 << 4,
    kLiteral = 1 << 5,
  };
  enum ClassFlags : uint16_t {
    kHasInlineBuffer = 1 << 0,
    kNullTerminatedClass = 1 << 1,
  };

  ~bqTSubstring() {
    if (mStorageFlags & kOwned) {
      ReleaseBuffer();
    }
  }

  self_type& operator=(const self_type& aStr) {
    AssignString(aStr);
    return *this;
  }
  self_type& operator=(self_type&& aStr) {
    MoveAssignString(aStr);
    return *this;
  }
  self_type& operator=(const tuple_type& aTuple) {
    AssignTuple(aTuple);
    return *this;
  }
  self_type& operator+=(const self_type& aStr) {
    AppendString(aStr);
    return *this;
  }
  self_type& operator+=(T aChar) {
    AppendChar(aChar);
    return *this;
  }
  self_type& operator+=(const tuple_type& aTuple) {
    AppendTuple(aTuple);
    return *this;
  }

  // --- Reading ---
  const T* Data() const { return mData; }
  const T* get() const { return mData; }
  const T* BeginReading() const { return mData; }
  const T* EndReading() const { return mData + mLength; }
  uint32_t Length() const { return mLength; }
  bool IsEmpty() const { return mLength == 0; }
  bool IsEmptyString() const { return mLength == 0; }
  bool IsVoid() const { return (mStorageFlags & kVoided) != 0; }
  bool IsTerminated() const { return (mStorageFlags & kTerminated) != 0; }
  uint16_t GetDataFlags() const { return mStorageFlags; }
  uint16_t GetClassFlags() const { return mKindFlags; }
  std::span<const T> AsSpan() const { return {mData, mLength}; }

  T CharAt(uint32_t aIndex) const {
    if (aIndex >= mLength) {
      halvane::detail::InvalidArrayIndex_CRASH(aIndex, mLength);
    }
    return mData[aIndex];
  }
  T operator[](uint32_t aIndex) const { return CharAt(aIndex); }
  T First() const;
  T Last() const;

  // Characters that can be written without reallocating (terminator excluded).
  uint32_t Capacity() const {
    if (mStorageFlags & kRefCounted) {
      const halvane::StringBuffer* buffer = halvane::StringBuffer::FromData(mData);
      return ((mStorageFlags & kOwned) && !buffer->IsReadonly())
                 ? buffer->StorageSize() / uint32_t(sizeof(T)) - 1
                 : 0;
    }
    if (mStorageFlags & kInline) {
      return InlineRoom();
    }
    return (mStorageFlags & kOwned) ? mLength : 0;
  }
  bool IsWritable() const;
  // Inline characters of a bqTAutoStringN (0 for other classes).
  uint32_t InlineCapacity() const { return (mKindFlags & kHasInlineBuffer) ? InlineRoom() : 0; }
  // The shared buffer, or null when the text is not in one.
  halvane::StringBuffer* GetStringBuffer() const {
    return (mStorageFlags & kRefCounted) ? halvane::StringBuffer::FromData(mData) : nullptr;
  }

  // --- Buffer management ---
  // The one routine that (re)allocates: prepares room for aCapacity characters keeping aPrefix
  // leading characters and moving a suffix of aSuffixLength characters from aOldSuffixStart to
  // aNewSuffixStart. Never writes the terminator or the length; see FinishWrite.
  bqresult PrepareWriteBuffer(uint64_t aCapacity, uint32_t aPrefix, ShrinkPolicy aShrink,
                              uint32_t aSuffixLength, uint32_t aOldSuffixStart,
                              uint32_t aNewSuffixStart, uint32_t* aNewCapacity);
  bqresult PrepareWriteBuffer(uint64_t aCapacity, uint32_t aPrefix, ShrinkPolicy aShrink,
                              uint32_t* aNewCapacity) {
    return PrepareWriteBuffer(aCapacity, aPrefix, aShrink, 0, 0, 0, aNewCapacity);
  }
  // Ends a write at aLength: terminator and length, or the empty string for 0.
  void FinishWrite(uint32_t aLength);

  [[nodiscard]] bool SetLengthFallible(uint64_t aLength);
  [[nodiscard]] bool SetLength(uint64_t aLength, const halvane::fallible_t&) {
    return SetLengthFallible(aLength);
  }
  void SetLengthTo(uint64_t aLength);
  void SetLength(uint64_t aLength) { SetLengthTo(aLength); }
  void SetLength32(uint32_t aLength) { SetLengthTo(aLength); }
  void ReserveCapacity(uint64_t aCapacity);
  [[nodiscard]] bool ReserveCapacityFallible(uint64_t aCapacity);
  void ShortenTo(uint32_t aNewLength);
  void Truncate(uint32_t aNewLength = 0) { ShortenTo(aNewLength); }
  [[nodiscard]] bool EnsureWritable(int64_t aNewLength = -1);
  T* WritableData();
  T* BeginWriting() { return WritableData(); }
  uint32_t GetWritableBuffer(T** aData, int64_t aNewLength = -1);
  bool StoreCharAt(T aChar, uint32_t aIndex);

  // Bulk writes: the caller writes up to the returned capacity characters at Data() and then
  // calls CloseBulkWrite with the length written. Returns 0 and sets *aResult on failure.
  uint32_t OpenBulkWrite(uint64_t aCapacity, uint32_t aPrefix, ShrinkPolicy aShrink,
                         bqresult* aResult);
  T* BulkWriteData() { return mData; }
  void CloseBulkWrite(uint32_t aLength) { FinishWrite(aLength); }

  void MakeEmpty();
  void SetVoid(bool aVoid);
  // Releases what the string owns; the fields stay as they were.
  void ReleaseBuffer();
  // Takes a block from the C allocator holding aLength characters and a terminator; null makes
  // the string void.
  void AdoptHeapBuffer(T* aData, size_t aLength = kMeasure);
  void ShareStringBuffer(halvane::StringBuffer* aBuffer, uint32_t aLength);

  using MallocSizeOf = size_t (*)(const void*);
  size_t SizeOfBufferIfUnshared(MallocSizeOf aMallocSizeOf) const;
  size_t SizeOfBufferEvenIfShared(MallocSizeOf aMallocSizeOf) const;
  size_t SizeOfIncludingBufferIfUnshared(MallocSizeOf aMallocSizeOf) const;

  // --- Assignment and appending ---
  void AssignString(const self_type& aStr);
  [[nodiscard]] bool AssignStringFallible(const self_type& aStr);
  [[nodiscard]] bool Assign(const self_type& aStr, const halvane::fallible_t&) {
    return AssignStringFallible(aStr);
  }
  void MoveAssignString(self_type& aStr);
  [[nodiscard]] bool MoveAssignStringFallible(self_type& aStr);
  void AppendString(const self_type& aStr);
  [[nodiscard]] bool AppendStringFallible(const self_type& aStr);
  void AssignChars(const T* aData, size_t aLength = kMeasure) {
    if (!AssignInPlace(aData, aLength)) {
      AssignCharsSlow(aData, aLength);
    }
  }
  [[nodiscard]] bool AssignCharsFallible(const T* aData, size_t aLength = kMeasure);
  [[nodiscard]] bool AssignChars(const T* aData, size_t aLength, const halvane::fallible_t&) {
    return AssignCharsFallible(aData, aLength);
  }
  void AssignCountedChars(const T* aData, size_t aLength);
  [[nodiscard]] bool AssignCountedCharsFallible(const T* aData, size_t aLength);
  void AssignCopyOfString(const self_type& aStr);
  void AssignChar(T aChar);
  void AppendChars(const T* aData, size_t aLength = kMeasure) {
    // The fields are read once: a write through T* could alias them as far as the compiler knows.
    T* data = mData;
    const uint32_t length = mLength;
    if (aLength <= AppendRoom() && !Overlaps(data, length, aData, aLength)) {
      if (aLength) {
        __builtin_memcpy(data + length, aData, aLength * sizeof(T));
        const uint32_t newLength = length + uint32_t(aLength);
        data[newLength] = 0;
        mLength = newLength;
      }
      return;
    }
    AppendCharsSlow(aData, aLength);
  }
  [[nodiscard]] bool AppendCharsFallible(const T* aData, size_t aLength = kMeasure);
  [[nodiscard]] bool AppendChars(const T* aData, size_t aLength, const halvane::fallible_t&) {
    return AppendCharsFallible(aData, aLength);
  }
  void AppendCopyOfString(const self_type& aStr);
  void AppendChar(T aChar) {
    if (AppendRoom()) {
      T* data = mData;
      const uint32_t length = mLength;
      data[length] = aChar;
      data[length + 1] = 0;
      mLength = length + 1;
      return;
    }
    AppendCharSlow(aChar);
  }
  [[nodiscard]] bool AppendCharFallible(T aChar);
  // Points at a static literal of aLength characters followed by a terminator; never allocates.
  void AssignStaticLiteral(const T* aLiteral, uint32_t aLength);
  template <size_t N>
  void AssignLiteral(const T (&aLiteral)[N]) {
    AssignStaticLiteral(aLiteral, N - 1);
  }

  // 16-bit strings from 8-bit ASCII text (each byte becomes one unit, zero-extended).
  void AssignNarrowText(const char* aData,
                        size_t aLength = kMeasure) requires std::is_same_v<T, char16_t>;
  [[nodiscard]] bool AssignNarrowTextFallible(
      const char* aData, size_t aLength = kMeasure) requires std::is_same_v<T, char16_t>;
  void AppendNarrowText(const char* aData,
                        size_t aLength = kMeasure) requires std::is_same_v<T, char16_t>;
  [[nodiscard]] bool AppendNarrowTextFallible(
      const char* aData, size_t aLength = kMeasure) requires std::is_same_v<T, char16_t>;
  void AppendCodePoint(uint32_t aCodePoint) requires std::is_same_v<T, char16_t>;

  // --- Concatenation tuples and range replacement ---
  void AssignTuple(const tuple_type& aTuple);
  [[nodiscard]] bool AssignTupleFallible(const tuple_type& aTuple);
  void AppendTuple(const tuple_type& aTuple);
  [[nodiscard]] bool AppendTupleFallible(const tuple_type& aTuple);
  bool EqualsTuple(const tuple_type& aTuple) const;
  // Replaces [aCutStart, aCutStart + aCutLength) by room for aNewLength characters at aCutStart
  // (not yet written). aCutStart must be at most Length().
  [[nodiscard]] bool PrepareReplace(uint32_t aCutStart, uint32_t aCutLength, uint32_t aNewLength);
  void ReplaceRange(uint32_t aCutStart, uint32_t aCutLength, const T* aData,
                    size_t aLength = kMeasure);
  [[nodiscard]] bool ReplaceRangeFallible(uint32_t aCutStart, uint32_t aCutLength, const T* aData,
                                          size_t aLength = kMeasure);
  void ReplaceRangeWithChar(uint32_t aCutStart, uint32_t aCutLength, T aChar);
  void ReplaceRangeWithLiteral(uint32_t aCutStart, uint32_t aCutLength, const T* aLiteral,
                               uint32_t aLength);
  void ReplaceRangeWithTuple(uint32_t aCutStart, uint32_t aCutLength, const tuple_type& aTuple);
  [[nodiscard]] bool ReplaceRangeWithTupleFallible(uint32_t aCutStart, uint32_t aCutLength,
                                                   const tuple_type& aTuple);
  void InsertChars(const T* aData, uint32_t aPosition, size_t aLength = kMeasure) {
    ReplaceRange(aPosition, 0, aData, aLength);
  }
  void InsertChar(T aChar, uint32_t aPosition) { ReplaceRangeWithChar(aPosition, 0, aChar); }
  void Cut(uint32_t aCutStart, uint32_t aCutLength) {
    ReplaceRange(aCutStart, aCutLength, nullptr, 0);
  }
  // Copies [aStart, aStart + aCount) (clamped) into aDest; returns aDest's length.
  uint32_t CopySubstringTo(self_type& aDest, uint32_t aStart, uint32_t aCount) const;

  // --- Comparison and search ---
  bool EqualsString(const self_type& aStr) const;
  bool EqualsStringWith(const self_type& aStr, Comparator aComparator) const;
  bool StartsWithString(const self_type& aStr) const;
  bool StartsWithStringWith(const self_type& aStr, Comparator aComparator) const;
  bool EndsWithString(const self_type& aStr) const;
  bool EndsWithStringWith(const self_type& aStr, Comparator aComparator) const;
  bool EqualsCStr(const T* aText) const;
  bool EqualsCStrWith(const T* aText, Comparator aComparator) const;
  bool EqualsWideCStr(const char16_t* aText) const requires std::is_same_v<T, char16_t> {
    if constexpr (std::is_same_v<T, char16_t>) {
      return EqualsCStr(aText);
    } else {
      return false;
    }
  }
  bool EqualsWideCStrWith(const char16_t* aText,
                          Comparator aComparator) const requires std::is_same_v<T, char16_t> {
    if constexpr (std::is_same_v<T, char16_t>) {
      return EqualsCStrWith(aText, aComparator);
    } else {
      return false;
    }
  }
  // Compares with 8-bit (ASCII) text; the 16-bit form widens each byte.
  bool EqualsCharsN(const char* aData, size_t aLength) const;
  bool EqualsCharsZ(const char* aLiteral) const;
  bool EqualsLowercaseLiteralN(const char* aLiteral, size_t aLength) const;
  bool EqualsLowercaseLiteralZ(const char* aLiteral) const;
  bool EqualsFoldingASCIICase(const char* aData, uint64_t aLength) const;
  template <size_t N>
  bool EqualsLiteral(const char (&aLiteral)[N]) const {
    return EqualsCharsN(aLiteral, N - 1);
  }
  bool operator==(const self_type& aStr) const { return EqualsString(aStr); }

  uint32_t IndexOfChar(T aChar, uint32_t aOffset = 0) const;
  uint32_t LastIndexOfChar(T aChar, uint32_t aOffset = kNotFound) const;
  uint32_t CountOccurrencesOfChar(T aChar) const;
  uint32_t IndexOfString(const self_type& aPattern, uint32_t aOffset = 0) const;
  uint32_t LastIndexOfString(const self_type& aPattern) const;
  uint32_t FindLowercaseLiteralIgnoringCase(const char* aLiteral, size_t aLength,
                                            uint32_t aOffset = 0) const;
  uint32_t IndexOfCharInSet(const T* aSet, size_t aSetLength, uint32_t aOffset = 0) const;
  uint32_t LastIndexOfCharInSet(const T* aSet, size_t aSetLength,
                                uint32_t aOffset = kNotFound) const;

  // --- In-place editing ---
  void ReplaceCharInPlace(T aOld, T aNew);
  void ReplaceCharsInSetInPlace(const T* aSet, size_t aSetLength, T aNew);
  void ReplaceAllOccurrences(const self_type& aTarget, const self_type& aReplacement);
  [[nodiscard]] bool ReplaceAllOccurrencesFallible(const self_type& aTarget,
                                                   const self_type& aReplacement);
  void ReplaceAllOccurrencesOfCStrings(const T* aTarget, const T* aReplacement);
  [[nodiscard]] bool ReplaceAllOccurrencesOfCStringsFallible(const T* aTarget,
                                                             const T* aReplacement);
  // aMask: 128 entries; characters at or above 128 are never stripped.
  void StripMaskedASCII(const bool* aMask);
  void StripASCIIWhitespace();
  void StripLineBreaks();
  void RemoveChar(T aChar);
  void RemoveCharsInSet(const T* aSet);
  void CollapseWhitespace(bool aTrimLeading, bool aTrimTrailing);
  void TrimCharsFromSet(const char* aSet, uint64_t aSetLength, bool aLeading, bool aTrailing,
                        bool aIgnoreQuotes);
  void ToUpperCaseASCIIInPlace() requires std::is_same_v<T, char>;
  void ToLowerCaseASCIIInPlace() requires std::is_same_v<T, char>;

  // --- Number parsing; *aResult is BQ_OK or BQ_ERROR_ILLEGAL_VALUE ---
  int32_t ParseInteger(bqresult* aResult, uint32_t aRadix = 10) const;
  uint32_t ParseUnsignedInteger(bqresult* aResult, uint32_t aRadix = 10) const;
  int64_t ParseInteger64(bqresult* aResult, uint32_t aRadix = 10) const;
  uint64_t ParseUnsignedInteger64(bqresult* aResult, uint32_t aRadix = 10) const;
  double ParseDouble(bqresult* aResult) const;
  float ParseFloat(bqresult* aResult) const;
  float ParseFloatAllowingTrailingJunk(bqresult* aResult) const;

  // --- Number formatting (appends) ---
  void AppendInt32(int32_t aValue);
  void AppendUint32(uint32_t aValue);
  void AppendInt64(int64_t aValue);
  void AppendUint64(uint64_t aValue);
  void AppendUint32Hex(uint32_t aValue);
  void AppendUint64Hex(uint64_t aValue);
  void AppendFloatText(float aValue);
  void AppendDoubleText(double aValue);

 protected:
  constexpr bqTSubstring(T* aData, uint32_t aLength, uint16_t aDataFlags, uint16_t aClassFlags)
      : mData(aData), mLength(aLength), mStorageFlags(aDataFlags), mKindFlags(aClassFlags) {}
  bqTSubstring(const self_type&) = delete;

  static T* EmptyBuffer() {
    if constexpr (sizeof(T) == 1) {
      return halvane::detail::gEmptyCBuffer;
    } else {
      return halvane::detail::gEmptyWideBuffer;
    }
  }
  void SetToEmptyBuffer() {
    mData = EmptyBuffer();
    mLength = 0;
  }
  // The inline room and storage of a bqTAutoStringN, which follow the record. The address is
  // passed through an empty asm so that the compiler does not judge the access against the static
  // type of a plain string, where these paths are never taken.
  const char* AfterRecord() const {
    const char* self = reinterpret_cast<const char*>(this);
    asm("" : "+r"(self));
    return self + sizeof(bqTSubstring);
  }
  uint32_t InlineRoom() const { return *reinterpret_cast<const uint32_t*>(AfterRecord()); }
  T* InlineStorage() const {
    return reinterpret_cast<T*>(const_cast<char*>(AfterRecord()) + sizeof(uint32_t));
  }
  bool Overlaps(const T* aStart, size_t aLength) const {
    return Overlaps(mData, mLength, aStart, aLength);
  }
  static bool Overlaps(const T* aData, uint32_t aLength, const T* aStart, size_t aCount) {
    return aStart < aData + aLength && aData < aStart + aCount;
  }
  bool IsHeapPrivate() const;
  // Characters that can be appended without reallocating: Capacity() - Length(), or 0.
  uint32_t AppendRoom() const {
    const uint32_t length = mLength;  // read before the count's acquiring load
    const uint16_t flags = mStorageFlags;
    if (flags & kRefCounted) {
      if (!(flags & kOwned)) {
        return 0;
      }
      const halvane::StringBuffer* buffer = halvane::StringBuffer::FromData(mData);
      const uint32_t storage = buffer->StorageSize();
      return buffer->IsReadonly() ? 0 : storage / uint32_t(sizeof(T)) - 1 - length;
    }
    // An adopted block has no room beyond its length; other modes have none at all.
    return (flags & kInline) ? InlineRoom() - length : 0;
  }
  // Assignment of aLength characters when PrepareWriteBuffer would keep the current private
  // buffer as it is (the reuse cases of its shrinking path); false leaves the string unchanged.
  bool AssignInPlace(const T* aData, size_t aLength) {
    T* data = mData;
    const uint16_t flags = mStorageFlags;
    if (aLength - 1 >= kSmallRequest - 1 || !aData) {
      return false;
    }
    if ((flags & (kRefCounted | kOwned)) == (kRefCounted | kOwned)) {
      const halvane::StringBuffer* buffer = halvane::StringBuffer::FromData(data);
      const uint32_t capacity = buffer->StorageSize() / uint32_t(sizeof(T)) - 1;
      const uint32_t grown = SmallGrowCapacity(uint32_t(aLength));
      if (grown > capacity || capacity - grown > kShrinkSlack || buffer->IsReadonly() ||
          ((mKindFlags & kHasInlineBuffer) && aLength <= InlineRoom())) {
        return false;
      }
    } else if (!(flags & kInline) || aLength > InlineRoom()) {
      return false;
    }
    if (Overlaps(data, mLength, aData, aLength)) {
      return false;
    }
    __builtin_memcpy(data, aData, aLength * sizeof(T));
    data[aLength] = 0;
    mLength = uint32_t(aLength);
    return true;
  }
  // Requests below this many characters grow to a power-of-two block; PrepareWriteBuffer's
  // GrowCapacity is the whole rule.
  static constexpr uint32_t kSmallRequest = 0x800000;
  // A private buffer at most this many characters larger than a request is kept.
  static constexpr uint32_t kShrinkSlack = 384;
  static uint32_t SmallGrowCapacity(uint32_t aCapacity) {
    constexpr uint32_t kHeaderAndTerminator = sizeof(T) == 1 ? 9 : 5;
    return std::bit_ceil(aCapacity + kHeaderAndTerminator) - kHeaderAndTerminator;
  }
  void AssignCharsSlow(const T* aData, size_t aLength);
  void AppendCharSlow(T aChar);
  void AppendCharsSlow(const T* aData, size_t aLength);

  T* mData;
  uint32_t mLength;
  uint16_t mStorageFlags;
  uint16_t mKindFlags;

  template <typename U>
  friend class StringConcatTuple;
};

static_assert(sizeof(bqTSubstring<char>) == 16, "the string record is 16 bytes");
static_assert(sizeof(bqTSubstring<char16_t>) == 16, "the string record is 16 bytes");

using bqACString = bqTSubstring<char>;
using bqAString = bqTSubstring<char16_t>;

// Lazily evaluated a + b + c: one record per '+', evaluated once into its destination with one
// allocation of the total length. The fragments must outlive the evaluation.
template <typename T>
class StringConcatTuple {
 public:
  using string_type = bqTSubstring<T>;
  StringConcatTuple(const string_type& aA, const string_type& aB)
      : mHead(nullptr), mFragA(&aA), mFragB(&aB) {}
  StringConcatTuple(const StringConcatTuple& aHead, const string_type& aB)
      : mHead(&aHead), mFragA(nullptr), mFragB(&aB) {}

  uint64_t TupleLength() const;
  // Whether a fragment overlaps [aStart, aEnd); *aLength receives the total length.
  bool TupleDependsOn(const T* aStart, const T* aEnd, uint64_t* aLength) const;
  void WriteTupleTo(T* aDest, uint64_t aBufLen) const;

  const StringConcatTuple* mHead;
  const string_type* mFragA;
  const string_type* mFragB;
};

template <typename T>
inline StringConcatTuple<T> operator+(const bqTSubstring<T>& aA, const bqTSubstring<T>& aB) {
  return StringConcatTuple<T>(aA, aB);
}
template <typename T>
inline StringConcatTuple<T> operator+(const StringConcatTuple<T>& aHead,
                                      const bqTSubstring<T>& aB) {
  return StringConcatTuple<T>(aHead, aB);
}

// The flat entries of the companion library: PrepareWriteBuffer without a suffix, returning the
// capacity, or 0xFFFFFFFF when the buffer cannot be prepared.
uint32_t PrepareWriteBufferFlat(bqACString* aStr, uint32_t aCapacity, uint32_t aPrefix,
                                ShrinkPolicy aShrink);
uint32_t PrepareWriteBufferFlat(bqAString* aStr, uint32_t aCapacity, uint32_t aPrefix,
                                ShrinkPolicy aShrink);

// Comparators: (left, right, left length, right length) -> sign; 0 = equal.
int DefaultCharComparator(const char* aLeft, const char* aRight, uint32_t aLeftLength,
                          uint32_t aRightLength);
int DefaultWideCharComparator(const char16_t* aLeft, const char16_t* aRight, uint32_t aLeftLength,
                              uint32_t aRightLength);
int ASCIICaseInsensitiveComparator(const char* aLeft, const char* aRight, uint32_t aLeftLength,
                                   uint32_t aRightLength);

template <typename T>
int CompareWith(const bqTSubstring<T>& aA, const bqTSubstring<T>& aB,
                typename bqTSubstring<T>::Comparator aComparator);

// Compares UTF-8 with UTF-16 text by code points (-1, 0, 1); malformed input on either side
// compares as U+FFFD and sets *aErr when given (never clears it).
int32_t CompareUTF8WithUTF16(const bqACString& aUTF8, const bqAString& aUTF16,
                             bool* aErr = nullptr);

// A cursor over text: [mStart, mEnd) with a current position.
template <typename T>
struct CharReadingIterator {
  const T* mStart;
  const T* mEnd;
  const T* mPosition;
  const T* get() const { return mPosition; }
};

template <typename T>
CharReadingIterator<T> BeginReadingIterator(const bqTSubstring<T>& aStr) {
  return {aStr.BeginReading(), aStr.EndReading(), aStr.BeginReading()};
}
template <typename T>
CharReadingIterator<T> EndReadingIterator(const bqTSubstring<T>& aStr) {
  return {aStr.BeginReading(), aStr.EndReading(), aStr.EndReading()};
}

bool FindCharInRange(char aChar, CharReadingIterator<char>& aStart,
                     const CharReadingIterator<char>& aEnd);
bool FindWideCharInRange(char16_t aChar, CharReadingIterator<char16_t>& aStart,
                         const CharReadingIterator<char16_t>& aEnd);
template <typename T>
bool FindInRangeWith(const bqTSubstring<T>& aPattern, CharReadingIterator<T>& aStart,
                     CharReadingIterator<T>& aEnd,
                     typename bqTSubstring<T>::Comparator aComparator);
template <typename T>
bool RFindInRangeWith(const bqTSubstring<T>& aPattern, CharReadingIterator<T>& aStart,
                      CharReadingIterator<T>& aEnd,
                      typename bqTSubstring<T>::Comparator aComparator);
bool FindInRangeIgnoringCase(const bqACString& aPattern, CharReadingIterator<char>& aStart,
                             CharReadingIterator<char>& aEnd);

// The ASCII masks: 128 entries each.
const bool* WhitespaceMask();
const bool* CRLFTabMask();

// Writes aSrc with A-Z lowered into aDest.
void CopyLowerCaseASCII(const bqACString& aSrc, bqACString& aDest);

#endif  // KELCOM_STRINGS_BQTSUBSTRING_H_
