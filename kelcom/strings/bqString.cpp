// Dependent strings, substring views, terminated strings and the process-wide empty and void
// strings.
#include "kelcom/strings/bqString.h"

#include <algorithm>

// Fills string objects by pointing them at characters that live elsewhere, so the text has to
// outlive whatever borrows it. Each binder sets the pointer, a length checked against kMax or
// taken from an existing string, and storage flags recording whether a terminator follows. The
// Rebind functions first release the buffer already held, while the view Init functions write the
// fields directly. Terminated strings borrow when the source has a terminator and copy otherwise.
// The empty and void strings are built once and shared by reference.
template <typename T>
void bqTDependentString<T>::InitFromCStr(const T* aText) {
  size_t aLength = halvane::detail::TerminatedLength(aText);
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  this->ReleaseBuffer();
  this->mData = const_cast<T*>(aText);
  this->mLength = uint32_t(aLength);
  this->mStorageFlags = substring_type::kTerminated;
  this->mKindFlags = substring_type::kNullTerminatedClass;
}

// A suffix ends where aStr ends, so aStr's terminated flag stays true for it. With length 5, a
// start of 2 gives length 3, and a start of 9 is clamped to 5, giving length 0.
template <typename T>
void bqTDependentString<T>::RebindDependentToSuffix(const substring_type& aStr, uint32_t aStart) {
  this->ReleaseBuffer();
  aStart = std::min(aStart, aStr.Length());
  uint32_t aLength = aStr.Length() - aStart;
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  this->mData = const_cast<T*>(aStr.Data()) + aStart;
  this->mLength = aLength;
  this->mStorageFlags =
      aStr.GetDataFlags() & (substring_type::kTerminated | substring_type::kLiteral);
}

// The terminated flag is set without looking at the text, so the caller must guarantee a
// terminator at aData[aLength].
template <typename T>
void bqTDependentString<T>::RebindDependentToChars(const T* aData, size_t aLength) {
  this->ReleaseBuffer();
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  this->mData = const_cast<T*>(aData);
  this->mLength = uint32_t(aLength);
  this->mStorageFlags = substring_type::kTerminated;
}

template class bqTDependentString<char>;
template class bqTDependentString<char16_t>;

namespace {
// Length of [aStart, aEnd) for the views; 16-bit ranges are measured in bytes first.
template <typename T>
size_t RangeLength(const T* aStart, const T* aEnd) {
  // Unsigned subtraction wraps if aEnd is below aStart, so callers check the order. For char16_t,
  // a 6-byte gap gives 3 units.
  uintptr_t bytes = uintptr_t(aEnd) - uintptr_t(aStart);
  return size_t(bytes / sizeof(T));
}
}  // namespace

template <typename T>
void SubstringView<T>::InitFromRange(const T* aStart, const T* aEnd) {
  HLV_RELEASE_ASSERT(aStart <= aEnd, "Overflow!");
  size_t aLength = RangeLength(aStart, aEnd);
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  this->mData = const_cast<T*>(aStart);
  this->mLength = uint32_t(aLength);
  this->mStorageFlags = 0;
  this->mKindFlags = 0;
}

template <typename T>
void SubstringView<T>::InitFromPointers(const T* aStart, const T* aEnd) {
  // A reversed range counts as length 0 here, so it passes the size check and stops at the order
  // check below with "Overflow!".
  size_t aLength = aStart <= aEnd ? RangeLength(aStart, aEnd) : 0;
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  HLV_RELEASE_ASSERT(aStart <= aEnd, "Overflow!");
  this->mData = const_cast<T*>(aStart);
  this->mLength = uint32_t(aLength);
  this->mStorageFlags = 0;
  this->mKindFlags = 0;
}

template <typename T>
void SubstringView<T>::InitFromSpan(std::span<const T> aSpan) {
  size_t aLength = aSpan.size();
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  // An empty span may carry a null pointer, so the shared empty buffer stands in for it.
  this->mData = aSpan.empty() ? substring_type::EmptyBuffer() : const_cast<T*>(aSpan.data());
  this->mLength = uint32_t(aLength);
  this->mStorageFlags = 0;
  this->mKindFlags = 0;
}

template <typename T>
void SubstringView<T>::InitFromIterators(const CharReadingIterator<T>& aStart,
                                         const CharReadingIterator<T>& aEnd) {
  size_t aLength = aStart.get() <= aEnd.get() ? RangeLength(aStart.get(), aEnd.get()) : 0;
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  HLV_RELEASE_ASSERT(aStart.get() <= aEnd.get(), "Overflow!");
  this->mData = const_cast<T*>(aStart.get());
  this->mLength = uint32_t(aLength);
  this->mStorageFlags = 0;
  this->mKindFlags = 0;
}

template <typename T>
void SubstringView<T>::RebindTo(const substring_type& aStr, uint32_t aStart, uint32_t aLength) {
  this->ReleaseBuffer();
  // Clamping the start first keeps the subtraction on the next line from wrapping. With length 10,
  // start 7 and count 5, the view gets 3 units.
  aStart = std::min(aStart, aStr.Length());
  aLength = std::min(aLength, aStr.Length() - aStart);
  this->mData = const_cast<T*>(aStr.Data()) + aStart;
  this->mLength = aLength;
  // The view may end in the middle of aStr, so it never claims a terminator, even if aStr has one.
  this->mStorageFlags = 0;
}

template <typename T>
void SubstringView<T>::RebindToChars(const T* aData, size_t aLength) {
  this->ReleaseBuffer();
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  this->mData = aLength ? const_cast<T*>(aData) : substring_type::EmptyBuffer();
  this->mLength = uint32_t(aLength);
  this->mStorageFlags = 0;
}

template <typename T>
void SubstringView<T>::RebindToRange(const T* aStart, const T* aEnd) {
  HLV_RELEASE_ASSERT(aStart <= aEnd, "Overflow!");
  this->ReleaseBuffer();
  size_t aLength = RangeLength(aStart, aEnd);
  HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
  this->mData = const_cast<T*>(aStart);
  this->mLength = uint32_t(aLength);
  this->mStorageFlags = 0;
}

template class SubstringView<char>;
template class SubstringView<char16_t>;

template <typename T>
void bqTTerminatedString<T>::InitFrom(const bqTSubstring<T>& aSource) {
  using substring_type = bqTSubstring<T>;
  // Borrowing avoids a copy, but the result is then valid only while aSource's buffer stays alive
  // and unchanged.
  if (aSource.GetDataFlags() & substring_type::kTerminated) {
    uint32_t aLength = aSource.Length();
    HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
    this->ReleaseBuffer();
    this->mData = const_cast<T*>(aSource.Data());
    this->mLength = aLength;
    // Only these two flags carry over; any other storage flag of the source is dropped, because
    // this string merely borrows the buffer.
    this->mStorageFlags =
        aSource.GetDataFlags() & (substring_type::kTerminated | substring_type::kLiteral);
    return;
  }
  // Without a terminator the text must be copied. Failure aborts with the size in bytes, so 100
  // char16_t units report 200; widening to size_t comes before the multiplication.
  if (!this->AssignStringFallible(aSource)) {
    halvane::AbortOnOutOfMemory(size_t(aSource.Length()) * sizeof(T));
  }
}

template class bqTTerminatedString<char>;
template class bqTTerminatedString<char16_t>;

// The start and end are taken once, so the cursor must not be used after aStr is changed or
// destroyed.
CharRangeCursor MakeCharRange(const bqACString& aStr, char aSeparator) {
  return {aStr.BeginReading(), aStr.EndReading(), aSeparator};
}

WideCharRangeCursor MakeCharRange(const bqAString& aStr, char16_t aSeparator) {
  return {aStr.BeginReading(), aStr.EndReading(), aSeparator, 0, 0};
}

const bqCString& StaticEmptyCString() {
  static const bqCString sEmpty;
  return sEmpty;
}

const bqString& StaticEmptyString() {
  static const bqString sEmpty;
  return sEmpty;
}

namespace {
// Sets the void state on a local that can still be modified, so the singletons below can be const
// from the start.
template <typename S>
S MakeVoid() {
  S str;
  str.SetVoid(true);
  return str;
}
}  // namespace

// Built on the first call, with initialization that is thread-safe under C++11 rules; later calls
// return the same object.
const bqCString& VoidCStringSingleton() {
  static const bqCString sVoid = MakeVoid<bqCString>();
  return sVoid;
}

const bqString& VoidStringSingleton() {
  static const bqString sVoid = MakeVoid<bqString>();
  return sVoid;
}
