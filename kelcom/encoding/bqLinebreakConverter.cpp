/*
 * Converts the line breaks of 8-bit and 16-bit text from one convention to another. The public
 * functions share templates that check the types, settle the length and let ConvertNew pick a
 * plain copy, a one-for-one replacement or a two-pass rewrite that measures before it writes.
 * Results are new malloc blocks that pass to the caller; the in-place variants keep the caller's
 * buffer when both breaks are one character long. A terminator included in the length is converted
 * like any other unit, which is how the output gets its own.
 */
#include "kelcom/encoding/bqLinebreakConverter.h"

#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

struct BreakText {
  // Not terminated; only the first mLength characters count.
  char mChars[2];
  uint8_t mLength;
};

// Indexed by LinebreakType; kAny has no text of its own.
constexpr BreakText kBreakTexts[] = {
    {{0, 0}, 0},    {{'\r', '\n'}, 2}, {{'\n', 0}, 1},    {{'\r', '\n'}, 2},
    {{'\r', 0}, 1}, {{'\n', 0}, 1},    {{'\r', '\n'}, 2}, {{' ', 0}, 1},
};
constexpr uint8_t kTypeCount = sizeof(kBreakTexts) / sizeof(kBreakTexts[0]);

// Both types must be known, and kAny is a source only.
bool ValidTypes(LinebreakType aSrc, LinebreakType aDest) {
  // Keeps Break inside the table. As a destination, kAny with its empty text would delete the
  // breaks.
  return uint8_t(aSrc) < kTypeCount && uint8_t(aDest) < kTypeCount && aDest != LinebreakType::kAny;
}

const BreakText& Break(LinebreakType aType) { return kBreakTexts[uint8_t(aType)]; }

// Compares texts, not types, because several types share the same characters.
bool SameBreak(const BreakText& aA, const BreakText& aB) {
  return aA.mLength == aB.mLength && memcmp(aA.mChars, aB.mChars, aA.mLength) == 0;
}

// The unit count to convert: -1 measures and includes the terminator. False for other negative
// lengths and text too long for the 32-bit lengths.
template <typename T>
bool ResolveLength(const T* aSrc, int32_t* aLength) {
  // An explicit length is used as given, so the result is terminated only if that count includes
  // the terminator.
  if (*aLength == kLinebreakMeasure) {
    const size_t measured = std::char_traits<T>::length(aSrc) + 1;
    if (measured > size_t(INT32_MAX)) {
      return false;
    }
    *aLength = int32_t(measured);
  }
  return *aLength >= 0;
}

template <typename T>
T* AllocUnits(uint64_t aCount) {
  // Output lengths are reported as int32_t, so larger results are refused. A zero count still asks
  // for one unit, since malloc(0) may return null and would look like a failure.
  if (aCount > uint64_t(INT32_MAX)) {
    return nullptr;
  }
  return static_cast<T*>(malloc((aCount ? aCount : 1) * sizeof(T)));
}

// Replaces every aFrom by aTo; written without branches so that it vectorises.
template <typename T>
void ReplaceChar(T* aDest, const T* aSrc, int32_t aLength, T aFrom, T aTo) {
  // aDest may be aSrc itself, as each unit is read before its place is written.
  for (int32_t i = 0; i < aLength; ++i) {
    const T c = aSrc[i];
    aDest[i] = c == aFrom ? aTo : c;
  }
}

template <typename T>
T* ConvertAny(const T* aSrc, int32_t aLength, const BreakText& aDest, int32_t* aOutLength) {
  // Both passes must recognise the same breaks, because the second writes without bounds checks.
  // CR LF counts as one break, a lone CR or LF as one each: "a\r\nb\rc" needs 5 units with LF and
  // 7 with CR LF. The 64-bit sum cannot overflow even if every unit doubles.
  uint64_t size = 0;
  for (int32_t i = 0; i < aLength; ++i) {
    if (aSrc[i] == T('\r')) {
      if (i + 1 < aLength && aSrc[i + 1] == T('\n')) {
        ++i;
      }
      size += aDest.mLength;
    } else if (aSrc[i] == T('\n')) {
      size += aDest.mLength;
    } else {
      ++size;
    }
  }
  T* result = AllocUnits<T>(size);
  if (!result) {
    return nullptr;
  }
  T* out = result;
  for (int32_t i = 0; i < aLength; ++i) {
    const T c = aSrc[i];
    if (c == T('\r') || c == T('\n')) {
      if (c == T('\r') && i + 1 < aLength && aSrc[i + 1] == T('\n')) {
        ++i;
      }
      for (uint8_t k = 0; k < aDest.mLength; ++k) {
        *out++ = T(aDest.mChars[k]);
      }
    } else {
      *out++ = c;
    }
  }
  *aOutLength = int32_t(size);
  return result;
}

template <typename T>
T* ConvertSpecific(const T* aSrc, int32_t aLength, const BreakText& aFrom, const BreakText& aTo,
                   int32_t* aOutLength) {
  const T first = T(aFrom.mChars[0]);
  const T second = T(aFrom.mChars[1]);
  // ConvertNew leaves only pairs of unequal length for this function, so each full break changes
  // the size by one. "a\r\nb\r\n" to LF takes 6 - 2 = 4 units, and "a\nb" to CR LF takes 3 + 1 =
  // 4. A lone LF in CR LF text is copied unchanged.
  uint64_t breaks = 0;
  for (int32_t i = 0; i < aLength; ++i) {
    if (aSrc[i] != first) {
      continue;
    }
    if (aFrom.mLength == 2) {
      if (i + 1 < aLength && aSrc[i + 1] == second) {
        ++breaks;
        ++i;
      }
    } else {
      ++breaks;
    }
  }
  // A lone first character of a two-character break is converted too; the destination is then
  // one character (equal breaks were copied earlier), so the size does not grow for it.
  const uint64_t size = aTo.mLength >= aFrom.mLength
                            ? uint64_t(aLength) + uint64_t(aTo.mLength - aFrom.mLength) * breaks
                            : uint64_t(aLength) - uint64_t(aFrom.mLength - aTo.mLength) * breaks;
  T* result = AllocUnits<T>(size);
  if (!result) {
    return nullptr;
  }
  T* out = result;
  // The writing loop repeats the counting rules; should the two ever disagree, the asserts stop
  // the process before a write past the block.
  T* const outEnd = result + size;
  for (int32_t i = 0; i < aLength; ++i) {
    const T c = aSrc[i];
    if (c == first) {
      if (aFrom.mLength == 2 && i + 1 < aLength && aSrc[i + 1] == second) {
        ++i;
      }
      for (uint8_t k = 0; k < aTo.mLength; ++k) {
        HLV_RELEASE_ASSERT(out < outEnd);
        *out++ = T(aTo.mChars[k]);
      }
    } else {
      HLV_RELEASE_ASSERT(out < outEnd);
      *out++ = c;
    }
  }
  *aOutLength = int32_t(out - result);
  return result;
}

template <typename T>
T* ConvertNew(const T* aSrc, LinebreakType aSrcBreaks, LinebreakType aDestBreaks, int32_t aLength,
              int32_t* aOutLength) {
  const BreakText& dest = Break(aDestBreaks);
  int32_t outLength = 0;
  T* result;
  // Handled first because kAny's table entry is empty and would match nothing in the other paths.
  if (aSrcBreaks == LinebreakType::kAny) {
    result = ConvertAny(aSrc, aLength, dest, &outLength);
  } else {
    const BreakText& src = Break(aSrcBreaks);
    // Here the length cannot change, so no counting pass is needed. Equal breaks are still copied,
    // as the caller expects a block of its own.
    if (SameBreak(src, dest) || (src.mLength == 1 && dest.mLength == 1)) {
      result = AllocUnits<T>(uint64_t(aLength));
      if (result) {
        if (SameBreak(src, dest)) {
          memcpy(result, aSrc, size_t(aLength) * sizeof(T));
        } else {
          ReplaceChar(result, aSrc, aLength, T(src.mChars[0]), T(dest.mChars[0]));
        }
        outLength = aLength;
      }
    } else {
      result = ConvertSpecific(aSrc, aLength, src, dest, &outLength);
    }
  }
  if (result && aOutLength) {
    *aOutLength = outLength;
  }
  return result;
}

template <typename T>
T* ConvertLineBreaksImpl(const T* aSrc, LinebreakType aSrcBreaks, LinebreakType aDestBreaks,
                         int32_t aSrcLength, int32_t* aOutLength) {
  if (!aSrc || !ValidTypes(aSrcBreaks, aDestBreaks) || !ResolveLength(aSrc, &aSrcLength)) {
    return nullptr;
  }
  return ConvertNew(aSrc, aSrcBreaks, aDestBreaks, aSrcLength, aOutLength);
}

template <typename T>
bqresult ConvertInPlaceImpl(T** aIoBuffer, LinebreakType aSrcBreaks, LinebreakType aDestBreaks,
                            int32_t aSrcLength, int32_t* aOutLength) {
  if (!aIoBuffer || !*aIoBuffer || !ValidTypes(aSrcBreaks, aDestBreaks)) {
    return BQ_ERROR_INVALID_ARG;
  }
  T* buffer = *aIoBuffer;
  if (!ResolveLength(buffer, &aSrcLength)) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Swapping one character for another fits the existing buffer, so *aIoBuffer keeps its value.
  if (aSrcBreaks != LinebreakType::kAny) {
    const BreakText& src = Break(aSrcBreaks);
    const BreakText& dest = Break(aDestBreaks);
    if (src.mLength == 1 && dest.mLength == 1) {
      ReplaceChar(buffer, buffer, aSrcLength, T(src.mChars[0]), T(dest.mChars[0]));
      if (aOutLength) {
        *aOutLength = aSrcLength;
      }
      return BQ_OK;
    }
  }
  // The old block is not freed here: when *aIoBuffer changes, the caller still has to deal with
  // the previous pointer. A null result also covers output beyond INT32_MAX units, reported as out
  // of memory too. On failure *aIoBuffer is unchanged.
  T* converted = ConvertNew(buffer, aSrcBreaks, aDestBreaks, aSrcLength, aOutLength);
  if (!converted) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  *aIoBuffer = converted;
  return BQ_OK;
}

}  // namespace

char* ConvertLineBreaks8(const char* aSrc, LinebreakType aSrcBreaks, LinebreakType aDestBreaks,
                         int32_t aSrcLength, int32_t* aOutLength) {
  return ConvertLineBreaksImpl(aSrc, aSrcBreaks, aDestBreaks, aSrcLength, aOutLength);
}

char16_t* ConvertLineBreaks16(const char16_t* aSrc, LinebreakType aSrcBreaks,
                              LinebreakType aDestBreaks, int32_t aSrcLength, int32_t* aOutLength) {
  return ConvertLineBreaksImpl(aSrc, aSrcBreaks, aDestBreaks, aSrcLength, aOutLength);
}

bqresult ConvertLineBreaksInPlace8(char** aIoBuffer, LinebreakType aSrcBreaks,
                                   LinebreakType aDestBreaks, int32_t aSrcLength,
                                   int32_t* aOutLength) {
  return ConvertInPlaceImpl(aIoBuffer, aSrcBreaks, aDestBreaks, aSrcLength, aOutLength);
}

bqresult ConvertLineBreaksInPlace16(char16_t** aIoBuffer, LinebreakType aSrcBreaks,
                                    LinebreakType aDestBreaks, int32_t aSrcLength,
                                    int32_t* aOutLength) {
  return ConvertInPlaceImpl(aIoBuffer, aSrcBreaks, aDestBreaks, aSrcLength, aOutLength);
}

bqresult ConvertStringLineBreaks(bqAString& aString, LinebreakType aSrcBreaks,
                                 LinebreakType aDestBreaks) {
  // Comes before the type check, so an empty string succeeds whatever the types are.
  if (aString.IsEmpty()) {
    return BQ_OK;
  }
  if (!ValidTypes(aSrcBreaks, aDestBreaks)) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Strings can share a buffer, and the one-character conversion writes straight into it.
  if (!aString.EnsureWritable()) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  char16_t* original = aString.BeginWriting();
  char16_t* buffer = original;
  const int32_t length = int32_t(aString.Length()) + 1;  // with the terminator
  int32_t outLength = 0;
  bqresult rv = ConvertLineBreaksInPlace16(&buffer, aSrcBreaks, aDestBreaks, length, &outLength);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // The same pointer means an equal-length swap, with nothing left to update. Otherwise the new
  // block includes the terminator, which the string's length leaves out: u"a\nb" to CR LF goes in
  // as 4 units, comes back as 5 and is adopted with length 4.
  if (buffer != original) {
    aString.AdoptHeapBuffer(buffer, size_t(outLength - 1));
  }
  return BQ_OK;
}
