// Encoding conversion: the kernels, the appends onto engine strings and the copies out.
#include "kelcom/strings/bqEncoding.h"

#include <stdlib.h>
#include <string.h>

namespace {

using halvane::detail::StringMalloc;

// Every read of UTF-8 input goes through this reader, so no decoder step can run past the end.
class ByteReader {
 public:
  ByteReader(const char* aData, size_t aLength)
      : mData(reinterpret_cast<const uint8_t*>(aData)), mLength(aLength) {}
  bool AtEnd() const { return mPosition >= mLength; }
  size_t Position() const { return mPosition; }
  uint8_t Peek() const {
    HLV_RELEASE_ASSERT(mPosition < mLength);
    return mData[mPosition];
  }
  void Skip() { ++mPosition; }
  void Skip(size_t aCount) {
    HLV_RELEASE_ASSERT(aCount <= mLength - mPosition);
    mPosition += aCount;
  }
  // The next aCount bytes, or null when fewer remain.
  const uint8_t* PeekSpan(size_t aCount) const {
    return mLength - mPosition >= aCount ? mData + mPosition : nullptr;
  }
  uint8_t Consume() {
    uint8_t byte = Peek();
    ++mPosition;
    return byte;
  }
  // Consumes the run of ASCII bytes ahead, up to aMax of them, and returns its start.
  const uint8_t* ConsumeASCII(size_t aMax, size_t* aCount) {
    const uint8_t* start = mData + mPosition;
    size_t limit = std::min(aMax, mLength - mPosition);
    size_t n = 0;
    while (n + 8 <= limit) {
      uint64_t word;
      memcpy(&word, start + n, 8);
      if (word & 0x8080808080808080ull) {
        break;
      }
      n += 8;
    }
    while (n < limit && start[n] < 0x80) {
      ++n;
    }
    mPosition += n;
    *aCount = n;
    return start;
  }

 private:
  const uint8_t* mData;
  size_t mLength;
  size_t mPosition = 0;
};

constexpr char32_t kReplacement = 0xFFFD;

// One code point of UTF-8 as the Encoding Standard decodes it: a malformed sequence yields
// U+FFFD once for its longest valid prefix, and the byte that broke it starts the next one.
char32_t DecodeUtf8(ByteReader& aReader, bool* aErr) {
  uint8_t lead = aReader.Consume();
  if (lead < 0x80) {
    return lead;
  }
  uint32_t needed;
  char32_t cp;
  uint8_t lower = 0x80;
  uint8_t upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    lower = lead == 0xE0 ? 0xA0 : 0x80;
    upper = lead == 0xED ? 0x9F : 0xBF;
    needed = 2;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    lower = lead == 0xF0 ? 0x90 : 0x80;
    upper = lead == 0xF4 ? 0x8F : 0xBF;
    needed = 3;
    cp = lead & 0x07;
  } else {
    *aErr = true;
    return kReplacement;
  }
  for (uint32_t i = 0; i < needed; ++i) {
    if (aReader.AtEnd()) {
      *aErr = true;
      return kReplacement;
    }
    uint8_t byte = aReader.Peek();
    if (byte < lower || byte > upper) {
      *aErr = true;
      return kReplacement;
    }
    aReader.Skip();
    cp = (cp << 6) | (byte & 0x3F);
    lower = 0x80;
    upper = 0xBF;
  }
  return cp;
}

// One code point of UTF-16 text; an unpaired surrogate yields U+FFFD and consumes one unit.
char32_t DecodeUtf16(const char16_t* aSrc, size_t aLength, size_t* aPos, bool* aErr) {
  char16_t unit = aSrc[*aPos];
  ++*aPos;
  if (unit < 0xD800 || unit > 0xDFFF) {
    return unit;
  }
  if (unit <= 0xDBFF && *aPos < aLength && aSrc[*aPos] >= 0xDC00 && aSrc[*aPos] <= 0xDFFF) {
    char16_t low = aSrc[*aPos];
    ++*aPos;
    return 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
  }
  *aErr = true;
  return kReplacement;
}

size_t Utf8Length(char32_t aCodePoint) {
  return aCodePoint < 0x80 ? 1 : aCodePoint < 0x800 ? 2 : aCodePoint < 0x10000 ? 3 : 4;
}

void EncodeUtf8(char32_t aCodePoint, char* aDest) {
  auto* out = reinterpret_cast<uint8_t*>(aDest);
  if (aCodePoint < 0x80) {
    out[0] = uint8_t(aCodePoint);
  } else if (aCodePoint < 0x800) {
    out[0] = uint8_t(0xC0 | (aCodePoint >> 6));
    out[1] = uint8_t(0x80 | (aCodePoint & 0x3F));
  } else if (aCodePoint < 0x10000) {
    out[0] = uint8_t(0xE0 | (aCodePoint >> 12));
    out[1] = uint8_t(0x80 | ((aCodePoint >> 6) & 0x3F));
    out[2] = uint8_t(0x80 | (aCodePoint & 0x3F));
  } else {
    out[0] = uint8_t(0xF0 | (aCodePoint >> 18));
    out[1] = uint8_t(0x80 | ((aCodePoint >> 12) & 0x3F));
    out[2] = uint8_t(0x80 | ((aCodePoint >> 6) & 0x3F));
    out[3] = uint8_t(0x80 | (aCodePoint & 0x3F));
  }
}

constexpr uint64_t k2To32 = uint64_t(1) << 32;

// Buffer preparation as the appends use it: the capacity, or all ones when it fails.
template <typename T>
uint32_t Prepare(bqTSubstring<T>& aStr, uint64_t aCapacity, uint64_t aKeep, ShrinkPolicy aShrink) {
  if (aCapacity >= k2To32) {
    return 0xFFFFFFFFu;
  }
  uint32_t capacity;
  if (BQ_FAILED(aStr.PrepareWriteBuffer(aCapacity, uint32_t(aKeep), aShrink, &capacity))) {
    return 0xFFFFFFFFu;
  }
  return capacity;
}

enum class ShrinkAtFinish : bool { kNo = false, kYes = true };

template <typename T>
void FinishAppend(bqTSubstring<T>& aStr, uint32_t aCapacity, uint64_t aLength,
                  ShrinkAtFinish aShrink) {
  if (aLength > aCapacity) {
    halvane::CrashWithReason("assertion failed: length <= self.capacity");
  }
  if (aLength == 0) {
    (void)aStr.SetLengthFallible(0);
    return;
  }
  if (aShrink == ShrinkAtFinish::kYes && aLength > 64) {
    uint32_t ignored;
    (void)aStr.PrepareWriteBuffer(aLength, uint32_t(aLength), ShrinkPolicy::kAllowShrinking,
                                  &ignored);
  }
  aStr.FinishWrite(uint32_t(aLength));
}

// What a failed second preparation of an optimistic append leaves behind.
void ReplaceWithMarker(bqACString& aStr) {
  uint32_t capacity = aStr.Capacity();
  char* data = aStr.BulkWriteData();
  if (capacity >= 3) {
    data[0] = char(0xEF);
    data[1] = char(0xBF);
    data[2] = char(0xBD);
    aStr.FinishWrite(3);
  } else if (capacity >= 1) {
    data[0] = char(0x1A);
    aStr.FinishWrite(1);
  } else {
    aStr.MakeEmpty();
  }
}

// Whether a stretch at the start of aSrc of 128 - (address mod 64) bytes is all ASCII: the
// sign that the text is probably ASCII throughout.
template <typename T>
bool StartLooksASCII(const T* aSrc, size_t aLength) {
  size_t bytes = 128 - (uintptr_t(aSrc) % 64);
  size_t count = std::min(aLength, bytes / sizeof(T));
  for (size_t i = 0; i < count; ++i) {
    if (uint32_t(aSrc[i]) > 0x7F) {
      return false;
    }
  }
  return true;
}

using PartialConverter = size_t (*)(const void*, size_t, char*, size_t, size_t*);

size_t PartialUtf16(const void* aSrc, size_t aLength, char* aDest, size_t aRoom, size_t* aRead) {
  return halvane::detail::ConvertUtf16ToUtf8Partial(static_cast<const char16_t*>(aSrc), aLength,
                                                    aDest, aRoom, aRead);
}
size_t PartialLatin1(const void* aSrc, size_t aLength, char* aDest, size_t aRoom, size_t* aRead) {
  return halvane::detail::ConvertLatin1ToUtf8Partial(static_cast<const char*>(aSrc), aLength, aDest,
                                                     aRoom, aRead);
}

// The append into UTF-8 shared by the UTF-16 and Latin-1 sources: reserve the worst case
// (aFactor bytes per unit) when it is cheap, else guess ASCII and grow once.
template <typename S>
bool AppendAsUtf8(bqACString& aDest, const S* aSrc, size_t aSrcLength, size_t aOldLength,
                  size_t aFactor, size_t aSmallLimit, PartialConverter aConvert,
                  const char* aWorstCaseMessage) {
  HLV_RELEASE_ASSERT(aOldLength <= aDest.Length());
  const uint64_t worst = uint64_t(aOldLength) + uint64_t(aFactor) * aSrcLength;
  bool useWorst = aSrcLength <= aSmallLimit ||
                  uint64_t(aDest.InlineCapacity()) >= uint64_t(aFactor) * aSrcLength ||
                  !StartLooksASCII(aSrc, aSrcLength);
  if (useWorst) {
    uint32_t capacity = Prepare(aDest, worst, aOldLength, ShrinkPolicy::kKeepCapacity);
    if (capacity == 0xFFFFFFFFu && worst != 0) {
      return false;
    }
    if (uint64_t(capacity) - aOldLength < uint64_t(aFactor) * aSrcLength) {
      halvane::CrashWithReason(aWorstCaseMessage);
    }
    size_t read;
    size_t written = aConvert(aSrc, aSrcLength, aDest.BulkWriteData() + aOldLength,
                              capacity - aOldLength, &read);
    FinishAppend(aDest, capacity, uint64_t(aOldLength) + written, ShrinkAtFinish::kYes);
    return true;
  }

  uint32_t capacity =
      Prepare(aDest, uint64_t(aOldLength) + aSrcLength, aOldLength, ShrinkPolicy::kKeepCapacity);
  if (capacity == 0xFFFFFFFFu) {
    return false;
  }
  size_t read;
  size_t written =
      aConvert(aSrc, aSrcLength, aDest.BulkWriteData() + aOldLength, capacity - aOldLength, &read);
  if (read == aSrcLength) {
    FinishAppend(aDest, capacity, uint64_t(aOldLength) + written, ShrinkAtFinish::kYes);
    return true;
  }
  const uint64_t kept = uint64_t(aOldLength) + written;
  const uint64_t needed = kept + uint64_t(aFactor) * (aSrcLength - read);
  capacity = Prepare(aDest, needed, kept, ShrinkPolicy::kKeepCapacity);
  if (capacity == 0xFFFFFFFFu) {
    ReplaceWithMarker(aDest);
    return false;
  }
  size_t readRest;
  size_t writtenRest = aConvert(aSrc + read, aSrcLength - read, aDest.BulkWriteData() + kept,
                                capacity - kept, &readRest);
  FinishAppend(aDest, capacity, kept + writtenRest, ShrinkAtFinish::kYes);
  return true;
}

[[noreturn]] void CrashUnableToAllocate() { HLV_CRASH("Unable to allocate memory"); }

template <typename T>
T* AllocateChars(size_t aCount) {
  return static_cast<T*>(StringMalloc(aCount * sizeof(T)));
}

}  // namespace

namespace halvane::detail {

size_t ConvertUtf8ToUtf16(const char* aSrc, size_t aSrcLength, char16_t* aDest) {
  ByteReader reader(aSrc, aSrcLength);
  char16_t* out = aDest;
  bool err = false;
  while (!reader.AtEnd()) {
    size_t count;
    const uint8_t* ascii = reader.ConsumeASCII(aSrcLength, &count);
    for (size_t i = 0; i < count; ++i) {
      out[i] = ascii[i];
    }
    out += count;
    if (reader.AtEnd()) {
      break;
    }
    // Well-formed two- and three-byte sequences directly; everything else by the full decoder.
    if (const uint8_t* b = reader.PeekSpan(3)) {
      if (b[0] >= 0xC2 && b[0] <= 0xDF && (b[1] & 0xC0) == 0x80) {
        *out++ = char16_t(((b[0] & 0x1F) << 6) | (b[1] & 0x3F));
        reader.Skip(2);
        continue;
      }
      if ((b[0] & 0xF0) == 0xE0 && (b[1] & 0xC0) == 0x80 && (b[2] & 0xC0) == 0x80) {
        char16_t unit = char16_t(((b[0] & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F));
        // Overlong forms and surrogates are not well-formed.
        if (unit >= 0x800 && (unit < 0xD800 || unit > 0xDFFF)) {
          *out++ = unit;
          reader.Skip(3);
          continue;
        }
      }
    }
    char32_t cp = DecodeUtf8(reader, &err);
    if (cp >= 0x10000) {
      *out++ = char16_t((cp >> 10) + 0xD7C0);
      *out++ = char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      *out++ = char16_t(cp);
    }
  }
  return size_t(out - aDest);
}

size_t ConvertUtf16ToUtf8Partial(const char16_t* aSrc, size_t aSrcLength, char* aDest, size_t aRoom,
                                 size_t* aRead) {
  size_t pos = 0;
  size_t written = 0;
  bool err = false;
  while (pos < aSrcLength) {
    char16_t unit = aSrc[pos];
    if (unit < 0x80) {
      if (written == aRoom) {
        break;
      }
      aDest[written++] = char(unit);
      ++pos;
      continue;
    }
    size_t next = pos;
    char32_t cp = DecodeUtf16(aSrc, aSrcLength, &next, &err);
    size_t bytes = Utf8Length(cp);
    if (aRoom - written < bytes) {
      break;
    }
    EncodeUtf8(cp, aDest + written);
    written += bytes;
    pos = next;
  }
  *aRead = pos;
  return written;
}

size_t ConvertLatin1ToUtf8Partial(const char* aSrc, size_t aSrcLength, char* aDest, size_t aRoom,
                                  size_t* aRead) {
  size_t pos = 0;
  size_t written = 0;
  for (; pos < aSrcLength; ++pos) {
    uint8_t byte = uint8_t(aSrc[pos]);
    if (byte < 0x80) {
      if (written == aRoom) {
        break;
      }
      aDest[written++] = char(byte);
    } else {
      if (aRoom - written < 2) {
        break;
      }
      EncodeUtf8(byte, aDest + written);
      written += 2;
    }
  }
  *aRead = pos;
  return written;
}

}  // namespace halvane::detail

// ---------------------------------------------------------------------------------------------
// Appends

bool AppendUtf8AsUtf16Impl(bqAString& aDest, const char* aSrc, size_t aSrcLength,
                           size_t aOldLength) {
  HLV_RELEASE_ASSERT(aOldLength <= aDest.Length());
  // Each input byte gives at most one unit, so the decoder needs no room beyond the input's
  // length; the limit still counts the terminator.
  uint64_t needed = uint64_t(aSrcLength) + aOldLength;
  if (needed + 1 >= k2To32) {
    return true;
  }
  uint32_t capacity = Prepare(aDest, needed, aOldLength, ShrinkPolicy::kKeepCapacity);
  if (capacity == 0xFFFFFFFFu) {
    return true;
  }
  size_t written =
      halvane::detail::ConvertUtf8ToUtf16(aSrc, aSrcLength, aDest.BulkWriteData() + aOldLength);
  FinishAppend(aDest, capacity, uint64_t(aOldLength) + written, ShrinkAtFinish::kYes);
  return false;
}

bool AppendUtf8AsUtf16(bqAString& aDest, const char* aSrc, size_t aSrcLength, size_t aOldLength) {
  return !AppendUtf8AsUtf16Impl(aDest, aSrc, aSrcLength, aOldLength);
}

bool AppendUtf16AsUtf8(bqACString& aDest, const char16_t* aSrc, size_t aSrcLength,
                       size_t aOldLength) {
  return AppendAsUtf8(aDest, aSrc, aSrcLength, aOldLength, 3, 64, &PartialUtf16,
                      "assertion failed: dst.len() >= src.len() * 3");
}

bool AppendLatin1AsUtf8Impl(bqACString& aDest, const char* aSrc, size_t aSrcLength,
                            size_t aOldLength, size_t aAsciiPrefix) {
  if (aAsciiPrefix == size_t(-1)) {
    return !AppendAsUtf8(aDest, aSrc, aSrcLength, aOldLength, 2, 64, &PartialLatin1,
                         "assertion failed: dst.len() >= src.len() * 2");
  }
  HLV_RELEASE_ASSERT(aOldLength <= aDest.Length() && aAsciiPrefix <= aSrcLength);
  uint64_t needed = uint64_t(aOldLength) + aAsciiPrefix + 2 * uint64_t(aSrcLength - aAsciiPrefix);
  uint32_t capacity = Prepare(aDest, needed, aOldLength, ShrinkPolicy::kKeepCapacity);
  if (capacity == 0xFFFFFFFFu) {
    return true;
  }
  char* out = aDest.BulkWriteData() + aOldLength;
  if (aAsciiPrefix) {
    memcpy(out, aSrc, aAsciiPrefix);
  }
  size_t room = capacity - aOldLength - aAsciiPrefix;
  size_t rest = aSrcLength - aAsciiPrefix;
  if (room < 2 * rest) {
    halvane::CrashWithReason("assertion failed: dst.len() >= src.len() * 2");
  }
  size_t read;
  size_t written = halvane::detail::ConvertLatin1ToUtf8Partial(aSrc + aAsciiPrefix, rest,
                                                               out + aAsciiPrefix, room, &read);
  FinishAppend(aDest, capacity, uint64_t(aOldLength) + aAsciiPrefix + written,
               ShrinkAtFinish::kYes);
  return false;
}

bool AppendLatin1AsUtf8(bqACString& aDest, const bqACString& aSrc, size_t aOldLength) {
  if (aOldLength != 0) {
    return !AppendLatin1AsUtf8Impl(aDest, aSrc.Data(), aSrc.Length(), aOldLength);
  }
  const char* src = aSrc.Data();
  size_t prefix = 0;
  while (prefix < aSrc.Length() && uint8_t(src[prefix]) < 0x80) {
    ++prefix;
  }
  if (prefix == aSrc.Length()) {
    return aDest.AssignStringFallible(aSrc);
  }
  return !AppendLatin1AsUtf8Impl(aDest, src, aSrc.Length(), 0, prefix);
}

bool AppendLatin1AsUtf16(bqAString& aDest, const char* aSrc, size_t aSrcLength, size_t aOldLength,
                         ShrinkPolicy aShrink) {
  HLV_RELEASE_ASSERT(aOldLength <= aDest.Length());
  uint64_t needed = uint64_t(aOldLength) + aSrcLength;
  ShrinkPolicy policy = (aShrink == ShrinkPolicy::kAllowShrinking && needed > 64)
                            ? ShrinkPolicy::kAllowShrinking
                            : ShrinkPolicy::kKeepCapacity;
  uint32_t capacity = Prepare(aDest, needed, aOldLength, policy);
  if (capacity == 0xFFFFFFFFu) {
    return false;
  }
  char16_t* out = aDest.BulkWriteData() + aOldLength;
  for (size_t i = 0; i < aSrcLength; ++i) {
    out[i] = char16_t(uint8_t(aSrc[i]));
  }
  FinishAppend(aDest, capacity, needed, ShrinkAtFinish::kNo);
  return true;
}

bool AppendUtf16AsLatin1(bqACString& aDest, const char16_t* aSrc, size_t aSrcLength,
                         size_t aOldLength, ShrinkPolicy aShrink) {
  HLV_RELEASE_ASSERT(aOldLength <= aDest.Length());
  uint64_t needed = uint64_t(aOldLength) + aSrcLength;
  ShrinkPolicy policy = (aShrink == ShrinkPolicy::kAllowShrinking && needed > 64)
                            ? ShrinkPolicy::kAllowShrinking
                            : ShrinkPolicy::kKeepCapacity;
  uint32_t capacity = Prepare(aDest, needed, aOldLength, policy);
  if (capacity == 0xFFFFFFFFu) {
    return false;
  }
  char* out = aDest.BulkWriteData() + aOldLength;
  for (size_t i = 0; i < aSrcLength; ++i) {
    out[i] = char(uint8_t(aSrc[i]));
  }
  FinishAppend(aDest, capacity, needed, ShrinkAtFinish::kNo);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Copies out

char* CopyToNewCStringFallible(const bqACString& aStr) {
  char* block = AllocateChars<char>(size_t(aStr.Length()) + 1);
  if (block) {
    memcpy(block, aStr.Data(), aStr.Length());
    block[aStr.Length()] = 0;
  }
  return block;
}

char* CopyToNewCString(const bqACString& aStr) {
  char* block = CopyToNewCStringFallible(aStr);
  if (!block) {
    CrashUnableToAllocate();
  }
  return block;
}

char16_t* CopyToNewWideStringFallible(const bqAString& aStr) {
  char16_t* block = AllocateChars<char16_t>(size_t(aStr.Length()) + 1);
  if (block) {
    memcpy(block, aStr.Data(), size_t(aStr.Length()) * 2);
    block[aStr.Length()] = 0;
  }
  return block;
}

char16_t* CopyToNewWideString(const bqAString& aStr) {
  char16_t* block = CopyToNewWideStringFallible(aStr);
  if (!block) {
    CrashUnableToAllocate();
  }
  return block;
}

char* LossyCopyToNewCStringFallible(const bqAString& aStr) {
  char* block = AllocateChars<char>(size_t(aStr.Length()) + 1);
  if (block) {
    const char16_t* src = aStr.Data();
    for (uint32_t i = 0; i < aStr.Length(); ++i) {
      block[i] = char(uint8_t(src[i]));
    }
    block[aStr.Length()] = 0;
  }
  return block;
}

char* LossyCopyToNewCString(const bqAString& aStr) {
  char* block = LossyCopyToNewCStringFallible(aStr);
  if (!block) {
    CrashUnableToAllocate();
  }
  return block;
}

char16_t* WidenToNewWideStringFallible(const bqACString& aStr) {
  char16_t* block = AllocateChars<char16_t>(size_t(aStr.Length()) + 1);
  if (block) {
    const char* src = aStr.Data();
    for (uint32_t i = 0; i < aStr.Length(); ++i) {
      block[i] = char16_t(uint8_t(src[i]));
    }
    block[aStr.Length()] = 0;
  }
  return block;
}

char16_t* WidenToNewWideString(const bqACString& aStr) {
  char16_t* block = WidenToNewWideStringFallible(aStr);
  if (!block) {
    CrashUnableToAllocate();
  }
  return block;
}

char* CopyToNewUTF8String(const bqAString& aStr, uint32_t* aUTF8Count) {
  uint32_t room;
  if (__builtin_mul_overflow(aStr.Length(), 3u, &room) || room + 1 == 0) {
    CrashUnableToAllocate();
  }
  char* block = AllocateChars<char>(size_t(room) + 1);
  if (!block) {
    CrashUnableToAllocate();
  }
  size_t read;
  size_t written =
      halvane::detail::ConvertUtf16ToUtf8Partial(aStr.Data(), aStr.Length(), block, room, &read);
  block[written] = 0;
  if (aUTF8Count) {
    *aUTF8Count = uint32_t(written);
  }
  return block;
}

char16_t* UTF8ToNewWideString(const bqACString& aStr, uint32_t* aUTF16Count) {
  char16_t* block = AllocateChars<char16_t>(size_t(aStr.Length()) + 2);
  if (!block) {
    CrashUnableToAllocate();
  }
  size_t written = halvane::detail::ConvertUtf8ToUtf16(aStr.Data(), aStr.Length(), block);
  block[written] = 0;
  if (aUTF16Count) {
    *aUTF16Count = uint32_t(written);
  }
  return block;
}

char16_t* CopyWideCharsOut(const bqAString& aStr, uint32_t aOffset, char16_t* aDest,
                           uint32_t aCount) {
  if (aCount) {
    memcpy(aDest, aStr.Data() + aOffset, size_t(aCount) * 2);
  }
  return aDest;
}

AutoCStringFromUTF16::AutoCStringFromUTF16(const char16_t* aData, size_t aLength) {
  if (!AppendUtf16AsUtf8(*this, aData, aLength, 0)) {
    halvane::AbortOnOutOfMemory(aLength + Length());
  }
}

AutoStringFromUTF8::AutoStringFromUTF8(const bqACString& aStr) {
  if (!AppendUtf8AsUtf16(*this, aStr.Data(), aStr.Length(), 0)) {
    halvane::AbortOnOutOfMemory((size_t(aStr.Length()) + Length()) * 2);
  }
}

void AssignUtf8AsUtf16(bqAString& aDest, std::span<const char> aSrc) {
  if (!AppendUtf8AsUtf16(aDest, aSrc.data(), aSrc.size(), 0)) {
    halvane::AbortOnOutOfMemory(aSrc.size() * 2);
  }
}

int32_t CompareUTF8WithUTF16(const bqACString& aUTF8, const bqAString& aUTF16, bool* aErr) {
  bool err = false;
  ByteReader reader(aUTF8.Data(), aUTF8.Length());
  const char16_t* units = aUTF16.Data();
  size_t unitCount = aUTF16.Length();
  size_t pos = 0;
  while (!reader.AtEnd()) {
    if (pos == unitCount) {
      if (err && aErr) {
        *aErr = true;
      }
      return 1;
    }
    char32_t a = DecodeUtf8(reader, &err);
    char32_t b = DecodeUtf16(units, unitCount, &pos, &err);
    if (a != b) {
      if (err && aErr) {
        *aErr = true;
      }
      return a < b ? -1 : 1;
    }
  }
  if (err && aErr) {
    *aErr = true;
  }
  return pos == unitCount ? 0 : -1;
}
