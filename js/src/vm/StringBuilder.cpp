/*
 * Collects characters in one of two vectors, Latin-1 or UTF-16, with mIsLatin1 telling which one
 * is live. Appends make room through GrowFor, which takes its capacity from GrownCapacity, and
 * then copy without further checks. The first character that does not fit in Latin-1 sends the
 * text through InflateChars, and nothing here switches back. An optional header of zero characters
 * sits at the front of the live vector, so code using raw vector lengths must allow for
 * numHeaderChars_.
 */
#include "js/src/vm/StringBuilder.h"

#include "js/src/vm/JSContext.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {
constexpr size_t kLargeLength = 0x8000000;
}  // namespace

// Single appends and bulk appends grow differently. A full inline buffer moves to 128 one-byte or
// 64 two-byte characters. On the heap, adding one to 100 characters gives 8 * 128 = 1024. When
// eightfold growth would pass kLargeLength, a single append doubles the length instead, while a
// bulk append takes the plain power of two.
size_t StringBuilder::GrownCapacity(size_t aLength, size_t aIncr, size_t aSize, bool aInline) {
  if (aIncr == 1) {
    if (aInline) {
      return aSize == 1 ? 128 : 64;
    }
    // Length 0x3FFFFFFC may still grow by one, which reaches kMaxLength exactly.
    if (aLength > 0x3FFFFFFC) {
      return 0;
    }
    size_t candidate = aLength == 0 ? 8 : 8 * detail::RoundUpPow2(aLength + 1);
    if (candidate <= kLargeLength) {
      return candidate;
    }
    size_t capacity = 2 * aLength;
    size_t bytes = capacity * aSize;
    // Takes one more character when the rounded-up byte size has room for it: 0x1800000 Latin-1
    // characters give 0x3000001.
    if (detail::RoundUpPow2(bytes) - bytes >= aSize) {
      capacity += 1;
    }
    return capacity;
  }
  size_t minimum = aLength + aIncr;
  // The first test catches a sum that wrapped around, which could otherwise look small enough.
  if (minimum < aLength || minimum > kMaxLength) {
    return 0;
  }
  size_t candidate = 8 * detail::RoundUpPow2(minimum);
  return candidate <= kLargeLength ? candidate : detail::RoundUpPow2(minimum);
}

template <typename CharT, size_t N>
bool StringBuilder::GrowFor(EngineVector<CharT, N, TempAllocPolicy>& aChars, size_t aIncr) {
  // Subtracting from the capacity avoids the overflow that adding aIncr to the length could cause.
  if (aIncr <= aChars.Capacity() - aChars.Length()) {
    return true;
  }
  size_t capacity =
      GrownCapacity(aChars.Length(), aIncr, sizeof(CharT), aChars.UsesInlineStorage());
  if (capacity == 0 || aChars.Length() + aIncr > kMaxLength) {
    mCx->ReportAllocationOverflow();
    return false;
  }
  return aChars.GrowStorageTo(capacity);
}

// The finishing code (StringBuilderFinish.cpp) grows the buffers too.
template bool StringBuilder::GrowFor(EngineVector<Latin1Char, 80, TempAllocPolicy>&, size_t);
template bool StringBuilder::GrowFor(EngineVector<char16_t, 40, TempAllocPolicy>&, size_t);

bool StringBuilder::InflateChars() {
  // The header is 8 bytes in either width: 8 Latin-1 or 4 UTF-16 characters.
  const size_t oldHeader = numHeaderChars_;
  const size_t newHeader = oldHeader ? 4 : 0;
  EngineVector<char16_t, 40, TempAllocPolicy> wide{TempAllocPolicy(mCx)};
  // The header changes its character count but not its bytes: 8 header and 20 text characters
  // become 4 and 20.
  if (!GrowFor(wide, mLatin1.Length() - oldHeader + newHeader)) {
    return false;
  }
  for (size_t i = 0; i < newHeader; ++i) {
    wide.InfallibleAppend(char16_t(0));
  }
  for (size_t i = oldHeader; i < mLatin1.Length(); ++i) {
    wide.InfallibleAppend(char16_t(mLatin1[i]));
  }
  // The old vector is dropped only now, so a failed growth above leaves the Latin-1 text intact.
  // The flag and header count must change along with it, because Length() combines them.
  mTwoByte = std::move(wide);
  mLatin1.ClearAndFree();
  mIsLatin1 = false;
  numHeaderChars_ = uint8_t(newHeader);
  return true;
}

bool StringBuilder::ReserveSharedBufferHeader() {
  // The header has to come first: text already present would end up in front of it.
  HLV_RELEASE_ASSERT(Length() == 0 && numHeaderChars_ == 0);
  const size_t header = mIsLatin1 ? 8 : 4;
  if (mIsLatin1 ? !GrowFor(mLatin1, header) : !GrowFor(mTwoByte, header)) {
    return false;
  }
  for (size_t i = 0; i < header; ++i) {
    if (mIsLatin1) {
      mLatin1.InfallibleAppend(Latin1Char(0));
    } else {
      mTwoByte.InfallibleAppend(char16_t(0));
    }
  }
  numHeaderChars_ = uint8_t(header);
  return true;
}

void StringBuilder::ResetToHeader() {
  if (mIsLatin1) {
    mLatin1.ShrinkTo(numHeaderChars_);
  } else {
    mTwoByte.ShrinkTo(numHeaderChars_);
  }
}

bool StringBuilder::Append(char16_t aChar) {
  // InflateChars clears mIsLatin1, so the test below then picks the UTF-16 path.
  if (mIsLatin1 && aChar > 0xFF && !InflateChars()) {
    return false;
  }
  if (mIsLatin1) {
    if (!GrowFor(mLatin1, 1)) {
      return false;
    }
    mLatin1.InfallibleAppend(Latin1Char(aChar));
    return true;
  }
  if (!GrowFor(mTwoByte, 1)) {
    return false;
  }
  mTwoByte.InfallibleAppend(aChar);
  return true;
}

bool StringBuilder::Append(const Latin1Char* aChars, size_t aLength) {
  if (mIsLatin1) {
    if (!GrowFor(mLatin1, aLength)) {
      return false;
    }
    for (size_t i = 0; i < aLength; ++i) {
      mLatin1.InfallibleAppend(aChars[i]);
    }
    return true;
  }
  if (!GrowFor(mTwoByte, aLength)) {
    return false;
  }
  for (size_t i = 0; i < aLength; ++i) {
    mTwoByte.InfallibleAppend(char16_t(aChars[i]));
  }
  return true;
}

bool StringBuilder::Append(const char16_t* aChars, size_t aLength) {
  if (mIsLatin1) {
    // The whole input is scanned before anything is written, so a wide character at the end cannot
    // leave a half-appended prefix. Empty input counts as narrow.
    bool narrow = true;
    for (size_t i = 0; i < aLength && narrow; ++i) {
      narrow = aChars[i] <= 0xFF;
    }
    if (narrow) {
      if (!GrowFor(mLatin1, aLength)) {
        return false;
      }
      for (size_t i = 0; i < aLength; ++i) {
        mLatin1.InfallibleAppend(Latin1Char(aChars[i]));
      }
      return true;
    }
    if (!InflateChars()) {
      return false;
    }
  }
  if (!GrowFor(mTwoByte, aLength)) {
    return false;
  }
  for (size_t i = 0; i < aLength; ++i) {
    mTwoByte.InfallibleAppend(aChars[i]);
  }
  return true;
}

bool StringBuilder::AppendBoolean(bool aValue) {
  return aValue ? AppendLiteral("true") : AppendLiteral("false");
}

bool StringBuilder::WidenToTwoByte() { return !mIsLatin1 || InflateChars(); }

bool StringBuilder::AppendASCII(const char* aText) {
  size_t length = 0;
  // The text must be non-null and end in a zero byte, which is not appended.
  while (aText[length]) {
    ++length;
  }
  return Append(reinterpret_cast<const Latin1Char*>(aText), length);
}

bool StringBuilder::AppendLinearString(const JSString* aString) {
  if (aString->HasLatin1Chars()) {
    return Append(aString->Latin1Chars(), aString->Length());
  }
  // A two-byte string turns the builder two-byte first, whatever its characters.
  if (mIsLatin1 && !InflateChars()) {
    return false;
  }
  // The builder is already UTF-16 here, so Append copies directly without scanning for narrow
  // characters.
  return Append(aString->TwoByteChars(), aString->Length());
}

}  // namespace js
