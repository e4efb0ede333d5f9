// The concrete string classes over the bqTSubstring record:
//   bqCString / bqString            owning, always terminated
//   bqAutoCString / bqAutoString    the same with 63 characters of inline storage
//   bqDependentCString / ...String  terminated text borrowed from elsewhere
//   SubstringView<T>                any borrowed range, not terminated
//   bqTTerminatedString<T>          a terminated string, borrowing when the source allows it
#ifndef KELCOM_STRINGS_BQSTRING_H_
#define KELCOM_STRINGS_BQSTRING_H_

#include <span>

#include "kelcom/strings/bqTSubstring.h"

// An owning string class that always holds a terminated string.
template <typename T>
class bqTString : public bqTSubstring<T> {
 public:
  using substring_type = bqTSubstring<T>;
  using self_type = bqTString<T>;
  using substring_type::kMeasure;

  bqTString()
      : substring_type(substring_type::EmptyBuffer(), 0, substring_type::kTerminated,
                       substring_type::kNullTerminatedClass) {}
  explicit bqTString(const T* aData, size_t aLength = kMeasure) : bqTString() {
    this->AssignChars(aData, aLength);
  }
  bqTString(const self_type& aStr) : bqTString() { this->AssignString(aStr); }
  explicit bqTString(const substring_type& aStr) : bqTString() { this->AssignString(aStr); }
  bqTString(self_type&& aStr) : bqTString() { this->MoveAssignString(aStr); }
  bqTString(const StringConcatTuple<T>& aTuple) : bqTString() { this->AssignTuple(aTuple); }

  self_type& operator=(const self_type& aStr) {
    this->AssignString(aStr);
    return *this;
  }
  self_type& operator=(self_type&& aStr) {
    this->MoveAssignString(aStr);
    return *this;
  }
  using substring_type::operator=;

  // The terminated text.
  const T* get() const { return this->mData; }

 protected:
  bqTString(T* aData, uint32_t aLength, uint16_t aDataFlags, uint16_t aClassFlags)
      : substring_type(aData, aLength, aDataFlags, aClassFlags) {}
};

// A string with inline storage for N characters (N - 1 usable): short texts need no heap block.
template <typename T, size_t N>
class bqTAutoStringN : public bqTString<T> {
  static_assert(N >= 2 && N < 0x10000);

 public:
  using substring_type = bqTSubstring<T>;
  using self_type = bqTAutoStringN<T, N>;
  using substring_type::kMeasure;

  bqTAutoStringN()
      : bqTString<T>(mStorage, 0, substring_type::kTerminated | substring_type::kInline,
                     substring_type::kHasInlineBuffer | substring_type::kNullTerminatedClass),
        mInlineRoom(N - 1) {
    mStorage[0] = 0;
    HLV_ASSERT(this->InlineRoom() == N - 1 && this->InlineStorage() == mStorage);
  }
  explicit bqTAutoStringN(const T* aData, size_t aLength = kMeasure) : bqTAutoStringN() {
    this->AssignChars(aData, aLength);
  }
  bqTAutoStringN(const self_type& aStr) : bqTAutoStringN() { this->AssignString(aStr); }
  explicit bqTAutoStringN(const substring_type& aStr) : bqTAutoStringN() {
    this->AssignString(aStr);
  }
  bqTAutoStringN(self_type&& aStr) : bqTAutoStringN() { this->MoveAssignString(aStr); }
  bqTAutoStringN(const StringConcatTuple<T>& aTuple) : bqTAutoStringN() {
    this->AssignTuple(aTuple);
  }

  self_type& operator=(const self_type& aStr) {
    this->AssignString(aStr);
    return *this;
  }
  self_type& operator=(self_type&& aStr) {
    this->MoveAssignString(aStr);
    return *this;
  }
  using substring_type::operator=;

  static constexpr uint32_t kInlineCapacity = N - 1;

 private:
  uint32_t mInlineRoom;
  T mStorage[N];
};

using bqCString = bqTString<char>;
using bqString = bqTString<char16_t>;
template <size_t N>
using bqAutoCStringN = bqTAutoStringN<char, N>;
template <size_t N>
using bqAutoStringN = bqTAutoStringN<char16_t, N>;
using bqAutoCString = bqTAutoStringN<char, 64>;
using bqAutoString = bqTAutoStringN<char16_t, 64>;

static_assert(sizeof(bqAutoCString) == 16 + 4 + 64 + 4, "record, room, storage, padding");
static_assert(sizeof(bqAutoString) == 16 + 4 + 128 + 4, "record, room, storage, padding");

// Terminated text owned by someone else; it must outlive the string.
template <typename T>
class bqTDependentString : public bqTString<T> {
 public:
  using substring_type = bqTSubstring<T>;
  using substring_type::kMax;

  bqTDependentString() = default;
  // Over a C string.
  explicit bqTDependentString(const T* aText) { InitFromCStr(aText); }
  // Over (pointer, length); a terminator must follow the length.
  bqTDependentString(const T* aData, size_t aLength) { RebindDependentToChars(aData, aLength); }
  // Over the tail of aStr from aStart.
  bqTDependentString(const substring_type& aStr, uint32_t aStart) {
    RebindDependentToSuffix(aStr, aStart);
  }
  bqTDependentString(const bqTDependentString&) = delete;
  bqTDependentString& operator=(const bqTDependentString&) = delete;

  void InitFromCStr(const T* aText);
  void RebindDependentToSuffix(const substring_type& aStr, uint32_t aStart);
  void RebindDependentToChars(const T* aData, size_t aLength);
};

using bqDependentCString = bqTDependentString<char>;
using bqDependentString = bqTDependentString<char16_t>;

// A borrowed, unterminated range of characters.
template <typename T>
class SubstringView : public bqTSubstring<T> {
 public:
  using substring_type = bqTSubstring<T>;
  using substring_type::kMax;

  SubstringView() : substring_type(substring_type::EmptyBuffer(), 0, 0, 0) {}
  SubstringView(const T* aStart, const T* aEnd) : SubstringView() { InitFromRange(aStart, aEnd); }
  SubstringView(const T* aData, size_t aLength) : SubstringView() { RebindToChars(aData, aLength); }
  SubstringView(const substring_type& aStr, uint32_t aStart, uint32_t aLength = 0xFFFFFFFFu)
      : SubstringView() {
    RebindTo(aStr, aStart, aLength);
  }
  explicit SubstringView(std::span<const T> aSpan) : SubstringView() { InitFromSpan(aSpan); }
  SubstringView(const CharReadingIterator<T>& aStart, const CharReadingIterator<T>& aEnd)
      : SubstringView() {
    InitFromIterators(aStart, aEnd);
  }
  SubstringView(const SubstringView&) = delete;
  SubstringView& operator=(const SubstringView&) = delete;

  void InitFromRange(const T* aStart, const T* aEnd);
  void InitFromPointers(const T* aStart, const T* aEnd);
  void InitFromSpan(std::span<const T> aSpan);
  void InitFromIterators(const CharReadingIterator<T>& aStart, const CharReadingIterator<T>& aEnd);
  void RebindTo(const substring_type& aStr, uint32_t aStart, uint32_t aLength = 0xFFFFFFFFu);
  void RebindToChars(const T* aData, size_t aLength);
  void RebindToRange(const T* aStart, const T* aEnd);
};

// A terminated form of any string: borrows a terminated source, copies (or shares) otherwise.
template <typename T>
class bqTTerminatedString : public bqTString<T> {
 public:
  using bqTSubstring<T>::kMax;
  explicit bqTTerminatedString(const bqTSubstring<T>& aSource) { InitFrom(aSource); }
  bqTTerminatedString(const bqTTerminatedString&) = delete;
  bqTTerminatedString& operator=(const bqTTerminatedString&) = delete;

  void InitFrom(const bqTSubstring<T>& aSource);
};

// The cursor a separator tokenizer starts from.
struct CharRangeCursor {
  const char* mPosition;
  const char* mEnd;
  char mSeparator;
};
struct WideCharRangeCursor {
  const char16_t* mPosition;
  const char16_t* mEnd;
  char16_t mSeparator;
  uint16_t mState0;
  uint32_t mState1;
};
CharRangeCursor MakeCharRange(const bqACString& aStr, char aSeparator);
WideCharRangeCursor MakeCharRange(const bqAString& aStr, char16_t aSeparator);

// Process-wide empty and void strings for callers that must return a reference.
const bqCString& StaticEmptyCString();
const bqString& StaticEmptyString();
const bqCString& VoidCStringSingleton();
const bqString& VoidStringSingleton();

// Appends every non-empty piece of aSrc between occurrences of aDelimiter to aArray, which
// needs AppendElement() returning a pointer to a new bqCString (grown infallibly).
template <typename ArrayT>
void SplitAtChar(const bqACString& aSrc, char aDelimiter, ArrayT& aArray) {
  const char* p = aSrc.BeginReading();
  const char* end = aSrc.EndReading();
  const char* pieceStart = p;
  for (;; ++p) {
    if (p == end || *p == aDelimiter) {
      if (p != pieceStart) {
        bqCString* piece = aArray.AppendElement();
        piece->AssignChars(pieceStart, size_t(p - pieceStart));
      }
      if (p == end) {
        break;
      }
      pieceStart = p + 1;
    }
  }
}

#endif  // KELCOM_STRINGS_BQSTRING_H_
