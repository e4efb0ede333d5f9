// Encoding conversion: the kernels, the appends onto engine strings and the copies out.
#include "kelcom/strings/bqEncoding.h"

#include <stdlib.h>
#include <string.h>

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using halvane::detail::StringMalloc;

// Every read of UTF-8 input goes through this reader, so no decoder step can run past the end.
class ByteReader {
 public:
  // The reader only refers to the bytes and holds no copy, so they must outlive it. Bytes are held
  // as uint8_t so that range comparisons work where char is signed.
  ByteReader(const char* aData, size_t aLength)
      : mData(reinterpret_cast<const uint8_t*>(aData)), mLength(aLength) {}
  bool AtEnd() const { return mPosition >= mLength; }
  size_t Position() const { return mPosition; }
  uint8_t Peek() const {
    HLV_RELEASE_ASSERT(mPosition < mLength);
    return mData[mPosition];
  }
  // This form does no check of its own; DecodeUtf8 calls it right after a Peek, which has already
  // asserted that a byte is there.
  void Skip() { ++mPosition; }
  void Skip(size_t aCount) {
    // mPosition does not exceed mLength, so the subtraction cannot wrap, whereas adding aCount to
    // mPosition first might.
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
  // Widens the run of ASCII bytes ahead into aDest, consumes it and returns its length. Blocks
  // of 16 bytes are widened before they are checked, so up to 15 units past the run may be
  // written: aDest needs room for one unit per remaining byte.
  size_t ConsumeASCIIWidened(char16_t* aDest) {
    // The room rule holds because each byte consumed so far gave at most one unit: with 16 or more
    // bytes left, at least 16 units of the destination are free too. Units written past the run
    // are overwritten by later output or lie beyond the final length.
    const uint8_t* start = mData + mPosition;
    const size_t limit = mLength - mPosition;
    size_t n = 0;
    while (limit - n >= 16) {
#if defined(__SSE2__)
      // Interleaving the bytes with zeros turns each of them into a 16-bit unit of the same value,
      // eight from the low half and eight from the high half.
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start + n));
      const __m128i zero = _mm_setzero_si128();
      _mm_storeu_si128(reinterpret_cast<__m128i*>(aDest + n), _mm_unpacklo_epi8(bytes, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(aDest + n + 8), _mm_unpackhi_epi8(bytes, zero));
      // The mask collects the top bit of each byte, and its lowest set bit marks the first
      // non-ASCII byte. If that is byte 5, all 16 units have been stored but only 5 are counted
      // and consumed.
      if (const uint32_t high = uint32_t(_mm_movemask_epi8(bytes))) {
        n += size_t(std::countr_zero(high));
        mPosition += n;
        return n;
      }
#else
      uint64_t low;
      uint64_t high;
      // memcpy reads the words without requiring any alignment of the input.
      memcpy(&low, start + n, 8);
      memcpy(&high, start + n + 8, 8);
      for (size_t i = 0; i < 16; ++i) {
        aDest[n + i] = start[n + i];
      }
      if ((low | high) & kHighBits) {
        n += (low & kHighBits) ? FirstHighByte(low) : 8 + FirstHighByte(high);
        mPosition += n;
        return n;
      }
#endif
      n += 16;
    }
    // Handles the last bytes, fewer than 16, one at a time and checks each before storing it. It
    // is not reached when a block ended the run.
    while (n < limit && start[n] < 0x80) {
      aDest[n] = start[n];
      ++n;
    }
    mPosition += n;
    return n;
  }

 private:
  const uint8_t* mData;
  size_t mLength;
#if !defined(__SSE2__)
  static constexpr uint64_t kHighBits = 0x8080808080808080ull;
  // The index of the first byte of aWord (in memory order) with its high bit set; one must be.
  static size_t FirstHighByte(uint64_t aWord) {
    // Only the top bit of each byte is left, so the zero count divided by 8 is the byte's index.
    // On little-endian, byte 2 has its top bit at position 23, and 23 / 8 is 2; on big-endian the
    // first byte in memory is the highest one, so counting starts from the other end.
    uint64_t high = aWord & kHighBits;
    if constexpr (std::endian::native == std::endian::little) {
      return size_t(std::countr_zero(high)) / 8;
    } else {
      return size_t(std::countl_zero(high)) / 8;
    }
  }
#endif

  size_t mPosition = 0;
};

constexpr char32_t kReplacement = 0xFFFD;

// Units narrowed to bytes per step of the UTF-16 to UTF-8 ASCII path.
constexpr size_t kNarrowBlock = 8;

// Narrows kNarrowBlock units into aDest and returns how many of them, from the first, are ASCII
// (at least one: aSrc[0] must be). All kNarrowBlock bytes are written, so aDest needs that room
// even when fewer count.
size_t NarrowASCIIBlock(const char16_t* aSrc, char* aDest) {
#if defined(__SSE2__)
  // The pack saturates, so units above 0xFF leave meaningless bytes in the output. They lie after
  // the counted prefix, and the caller writes over them as it goes on from there.
  const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aSrc));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(aDest), _mm_packus_epi16(units, units));
  const __m128i nonASCII = _mm_and_si128(units, _mm_set1_epi16(short(0xFF80)));
  // Two mask bits per unit, set where the unit is ASCII.
  const uint32_t ascii =
      uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi16(nonASCII, _mm_setzero_si128())));
  // Counting ones from the bottom stops at the first non-ASCII unit. Three ASCII units followed by
  // another give six ones and a result of 3; a fully ASCII block gives 16 ones and 8.
  return size_t(std::countr_one(ascii)) / 2;
#else
  size_t count = 0;
  while (count < kNarrowBlock && aSrc[count] < 0x80) {
    aDest[count] = char(aSrc[count]);
    ++count;
  }
  return count;
#endif
}

// One code point of UTF-8 as the Encoding Standard decodes it: a malformed sequence yields
// U+FFFD once for its longest valid prefix, and the byte that broke it starts the next one.
char32_t DecodeUtf8(ByteReader& aReader, bool* aErr) {
  // At least one byte must remain. Each call consumes one or more bytes, so loops over the reader
  // always advance. aErr is only ever set, never cleared, so the caller must initialise it.
  uint8_t lead = aReader.Consume();
  if (lead < 0x80) {
    return lead;
  }
  uint32_t needed;
  char32_t cp;
  // These bounds apply to the second byte only and are reset to 0x80..0xBF after it. The narrower
  // ones shut out overlong forms (after E0 and F0), surrogates (after ED) and values above
  // U+10FFFF (after F4).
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
    // The byte is looked at before it is consumed, so one that does not fit remains for the next
    // call. E2 82 41 consumes E2 and 82, returns one U+FFFD, and 41 is then decoded as 'A'.
    uint8_t byte = aReader.Peek();
    if (byte < lower || byte > upper) {
      *aErr = true;
      return kReplacement;
    }
    aReader.Skip();
    // Each continuation byte adds six bits. For E2 82 AC cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (byte & 0x3F);
    lower = 0x80;
    upper = 0xBF;
  }
  return cp;
}

// One code point of UTF-16 text; an unpaired surrogate yields U+FFFD and consumes one unit.
char32_t DecodeUtf16(const char16_t* aSrc, size_t aLength, size_t* aPos, bool* aErr) {
  // *aPos must be below aLength. As in DecodeUtf8, the error flag is only ever set here.
  char16_t unit = aSrc[*aPos];
  ++*aPos;
  if (unit < 0xD800 || unit > 0xDFFF) {
    return unit;
  }
  // The bound is tested before the second unit is read, so a high surrogate at the end of the text
  // counts as unpaired. When the next unit is not a low surrogate it is left for the next call.
  if (unit <= 0xDBFF && *aPos < aLength && aSrc[*aPos] >= 0xDC00 && aSrc[*aPos] <= 0xDFFF) {
    char16_t low = aSrc[*aPos];
    ++*aPos;
    // Each half supplies ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is
    // U+1F600.
    return 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
  }
  *aErr = true;
  return kReplacement;
}

// Its ranges have to match those of EncodeUtf8, because callers check the room and advance by this
// number while EncodeUtf8 does the writing without any check.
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
  // Larger sizes are refused here, before they are cut to 32 bits. aKeep is at most aCapacity in
  // all calls, so its cast below loses nothing.
  if (aCapacity >= k2To32) {
    return 0xFFFFFFFFu;
  }
  uint32_t capacity;
  if (BQ_FAILED(aStr.PrepareWriteBuffer(aCapacity, uint32_t(aKeep), aShrink, &capacity))) {
    return 0xFFFFFFFFu;
  }
  return capacity;
}

// kYes is for conversions that reserve by an upper bound and learn the real length only
// afterwards; appends that know the exact length in advance use kNo.
enum class ShrinkAtFinish : bool { kNo = false, kYes = true };

template <typename T>
void FinishAppend(bqTSubstring<T>& aStr, uint32_t aCapacity, uint64_t aLength,
                  ShrinkAtFinish aShrink) {
  // By now the bytes have been written, so a length beyond the capacity would mean memory past the
  // buffer was overwritten. Going on is not an option.
  if (aLength > aCapacity) {
    halvane::CrashWithReason("assertion failed: length <= self.capacity");
  }
  if (aLength == 0) {
    (void)aStr.SetLengthFallible(0);
    return;
  }
  // A worst-case reservation can be up to three times the final length, so a longer result gets a
  // chance to give up the excess. The whole length is passed as the part to keep, and the outcome
  // is ignored because the trim is optional.
  if (aShrink == ShrinkAtFinish::kYes && aLength > 64) {
    uint32_t ignored;
    (void)aStr.PrepareWriteBuffer(aLength, uint32_t(aLength), ShrinkPolicy::kAllowShrinking,
                                  &ignored);
  }
  // The length is set last, after any reallocation, and covers the kept prefix as well as the new
  // text.
  aStr.FinishWrite(uint32_t(aLength));
}

// What a failed second preparation of an optimistic append leaves behind.
void ReplaceWithMarker(bqACString& aStr) {
  // Everything in the string is replaced, the text before the append included. With room for three
  // bytes the marker is U+FFFD in UTF-8, with less it is a single control byte, and with none the
  // string is just emptied.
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
  // The sample ends on a 64-byte boundary and covers 65 to 128 bytes. An address 48 past a
  // boundary gives 80 bytes, which is 40 units of 16-bit text. Empty input counts as ASCII.
  size_t bytes = 128 - (uintptr_t(aSrc) % 64);
  size_t count = std::min(aLength, bytes / sizeof(T));
  for (size_t i = 0; i < count; ++i) {
    // A negative char turns into a huge unsigned value, so one comparison finds non-ASCII input
    // whether char is signed or not.
    if (uint32_t(aSrc[i]) > 0x7F) {
      return false;
    }
  }
  return true;
}

using PartialConverter = size_t (*)(const void*, size_t, char*, size_t, size_t*);

// Gives the converter the signature of PartialConverter, so that one template can call either
// source's kernel through a pointer. The untyped pointer must really point to 16-bit units, and
// the lengths count units, not bytes.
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
  // The sum is computed in 64 bits, so that Prepare can see and refuse sizes that would wrap in
  // 32.
  const uint64_t worst = uint64_t(aOldLength) + uint64_t(aFactor) * aSrcLength;
  // The worst case is taken at once when the input is short, when the string's inline capacity
  // covers it anyway, or when the sample shows non-ASCII text, for which the optimistic guess
  // would probably need a second allocation.
  bool useWorst = aSrcLength <= aSmallLimit ||
                  uint64_t(aDest.InlineCapacity()) >= uint64_t(aFactor) * aSrcLength ||
                  !StartLooksASCII(aSrc, aSrcLength);
  if (useWorst) {
    uint32_t capacity = Prepare(aDest, worst, aOldLength, ShrinkPolicy::kKeepCapacity);
    if (capacity == 0xFFFFFFFFu && worst != 0) {
      return false;
    }
    // The converter runs over the whole input only if the room is really there, so a smaller
    // capacity than requested stops the program instead of silently cutting the text.
    if (uint64_t(capacity) - aOldLength < uint64_t(aFactor) * aSrcLength) {
      halvane::CrashWithReason(aWorstCaseMessage);
    }
    size_t read;
    size_t written = aConvert(aSrc, aSrcLength, aDest.BulkWriteData() + aOldLength,
                              capacity - aOldLength, &read);
    FinishAppend(aDest, capacity, uint64_t(aOldLength) + written, ShrinkAtFinish::kYes);
    return true;
  }

  // The guess is one byte per unit. Wrong guesses are harmless, since the converter stops at the
  // first character that does not fit and reports how far it got.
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
  // Only the unread remainder is reserved at the worst case. With 1000 units of which the last
  // needs two bytes, and a room of exactly 1000, the first pass reads 999 and writes 999, and the
  // second asks for the kept bytes plus 3.
  const uint64_t needed = kept + uint64_t(aFactor) * (aSrcLength - read);
  // kept, not aOldLength, is the part to preserve: if the buffer moves, the output of the first
  // pass has to move with it.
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
  // aDest needs one unit for each input byte. That covers all cases: a four-byte sequence gives
  // two units, shorter ones give one, and each U+FFFD stands for at least one byte.
  ByteReader reader(aSrc, aSrcLength);
  char16_t* out = aDest;
  bool err = false;
  while (!reader.AtEnd()) {
    // Taking the ASCII run first means that the code below starts at a non-ASCII byte.
    out += reader.ConsumeASCIIWidened(out);
    if (reader.AtEnd()) {
      break;
    }
    // Well-formed sequences directly; everything else by the full decoder.
    if (const uint8_t* b = reader.PeekSpan(2)) {
      // Lead bytes C0 and C1 could only start overlong forms, so they are left out here and end up
      // in the full decoder.
      if (b[0] >= 0xC2 && b[0] <= 0xDF && (b[1] & 0xC0) == 0x80) {
        *out++ = char16_t(((b[0] & 0x1F) << 6) | (b[1] & 0x3F));
        reader.Skip(2);
        continue;
      }
      // The longer spans are requested step by step, so a sequence cut off by the end of the input
      // gets a null span and is also left to the full decoder.
      if (const uint8_t* b3 = reader.PeekSpan(3);
          b3 && (b[0] & 0xF0) == 0xE0 && (b[1] & 0xC0) == 0x80 && (b3[2] & 0xC0) == 0x80) {
        char16_t unit = char16_t(((b[0] & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b3[2] & 0x3F));
        // Overlong forms and surrogates are not well-formed.
        if (unit >= 0x800 && (unit < 0xD800 || unit > 0xDFFF)) {
          *out++ = unit;
          reader.Skip(3);
          continue;
        }
      }
      if (const uint8_t* b4 = reader.PeekSpan(4); b4 && (b[0] & 0xF8) == 0xF0 &&
                                                  (b[1] & 0xC0) == 0x80 && (b4[2] & 0xC0) == 0x80 &&
                                                  (b4[3] & 0xC0) == 0x80) {
        char32_t cp = (char32_t(b[0] & 0x07) << 18) | (char32_t(b[1] & 0x3F) << 12) |
                      (char32_t(b4[2] & 0x3F) << 6) | char32_t(b4[3] & 0x3F);
        // Overlong forms and values above U+10FFFF are not well-formed.
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
          // 0xD7C0 is 0xD800 minus (0x10000 >> 10), which folds the usual subtraction into the
          // constant. U+1F600 gives 0x7D + 0xD7C0 = D83D and then DE00.
          out[0] = char16_t((cp >> 10) + 0xD7C0);
          out[1] = char16_t(0xDC00 + (cp & 0x3FF));
          out += 2;
          reader.Skip(4);
          continue;
        }
      }
    }
    // Malformed or truncated input arrives here and becomes U+FFFD. The error flag is not passed
    // on, so callers cannot tell replaced input from a real U+FFFD.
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

namespace {

// The whole of aSrc into aDest, which holds at least three bytes a unit (the most a unit can
// take), so that no step checks the room.
size_t ConvertUtf16ToUtf8WithRoom(const char16_t* aSrc, size_t aSrcLength, char* aDest) {
  const char16_t* src = aSrc;
  const char16_t* const end = aSrc + aSrcLength;
  auto* out = reinterpret_cast<uint8_t*>(aDest);
  bool err = false;
  while (src < end) {
    const char16_t unit = *src;
    if (unit < 0x80) {
      // The block helper writes eight bytes whatever it counts. With eight units left the
      // destination still has at least 24 bytes, and since the current unit is ASCII the count is
      // at least 1, so the loop advances.
      if (size_t(end - src) >= kNarrowBlock) {
        const size_t count = NarrowASCIIBlock(src, reinterpret_cast<char*>(out));
        src += count;
        out += count;
      } else {
        *out++ = uint8_t(unit);
        ++src;
      }
      continue;
    }
    if (unit < 0x800) {
      out[0] = uint8_t(0xC0 | (unit >> 6));
      out[1] = uint8_t(0x80 | (unit & 0x3F));
      out += 2;
      ++src;
      continue;
    }
    if (unit < 0xD800 || unit > 0xDFFF) {
      out[0] = uint8_t(0xE0 | (unit >> 12));
      out[1] = uint8_t(0x80 | ((unit >> 6) & 0x3F));
      out[2] = uint8_t(0x80 | (unit & 0x3F));
      out += 3;
      ++src;
      continue;
    }
    // Only surrogates remain at this point. A pair takes four bytes for two units and an unpaired
    // one three bytes for its U+FFFD, both within three bytes a unit.
    size_t next = size_t(src - aSrc);
    const char32_t cp = DecodeUtf16(aSrc, aSrcLength, &next, &err);
    EncodeUtf8(cp, reinterpret_cast<char*>(out));
    out += Utf8Length(cp);
    src = aSrc + next;
  }
  return size_t(out - reinterpret_cast<uint8_t*>(aDest));
}

}  // namespace

size_t ConvertUtf16ToUtf8Partial(const char16_t* aSrc, size_t aSrcLength, char* aDest, size_t aRoom,
                                 size_t* aRead) {
  // Dividing the room avoids the overflow that multiplying the length could cause. When the test
  // holds, the whole input is certain to fit and the loop without room checks can be used.
  if (aRoom / 3 >= aSrcLength) {
    *aRead = aSrcLength;
    return ConvertUtf16ToUtf8WithRoom(aSrc, aSrcLength, aDest);
  }
  size_t pos = 0;
  size_t written = 0;
  bool err = false;
  while (pos < aSrcLength) {
    char16_t unit = aSrc[pos];
    if (unit < 0x80) {
      // Both sides need a full block: eight units to read and eight bytes to write, even if fewer
      // of them count. Near the end of either, units are handled singly.
      if (aSrcLength - pos >= kNarrowBlock && aRoom - written >= kNarrowBlock) {
        size_t count = NarrowASCIIBlock(aSrc + pos, aDest + written);
        pos += count;
        written += count;
        continue;
      }
      if (written == aRoom) {
        break;
      }
      aDest[written++] = char(unit);
      ++pos;
      continue;
    }
    // Units of the Basic Multilingual Plane outside the surrogates encode on their own.
    if (unit < 0x800) {
      // When a character does not fit, the loop stops in front of it. The output therefore always
      // ends on a whole character, and the caller can resume at *aRead.
      if (aRoom - written < 2) {
        break;
      }
      aDest[written] = char(0xC0 | (unit >> 6));
      aDest[written + 1] = char(0x80 | (unit & 0x3F));
      written += 2;
      ++pos;
      continue;
    }
    if (unit < 0xD800 || unit > 0xDFFF) {
      if (aRoom - written < 3) {
        break;
      }
      aDest[written] = char(0xE0 | (unit >> 12));
      aDest[written + 1] = char(0x80 | ((unit >> 6) & 0x3F));
      aDest[written + 2] = char(0x80 | (unit & 0x3F));
      written += 3;
      ++pos;
      continue;
    }
    // The decoder advances a copy of pos. If a surrogate pair does not fit, pos still points at
    // its first half and the pair is not split between two calls.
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
  // Latin-1 bytes are code points of the same value, so those from 0x80 up take exactly two bytes:
  // E9 becomes C3 A9. As with UTF-16, the conversion stops before a character that does not fit,
  // and *aRead tells where.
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
  // The new text starts at aOldLength and whatever followed that position is lost, so passing 0
  // replaces the contents. The return value is inverted compared with AppendUtf8AsUtf16: true
  // means failure.
  HLV_RELEASE_ASSERT(aOldLength <= aDest.Length());
  // Each input byte gives at most one unit, so the decoder needs no room beyond the input's
  // length; the limit still counts the terminator.
  uint64_t needed = uint64_t(aSrcLength) + aOldLength;
  // The length plus terminator has to stay below 2^32. This is checked before the string is
  // touched, so too large an input leaves it as it was.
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

// Turns the failure flag of the Impl function into the convention of the other appends, where true
// means success.
bool AppendUtf8AsUtf16(bqAString& aDest, const char* aSrc, size_t aSrcLength, size_t aOldLength) {
  return !AppendUtf8AsUtf16Impl(aDest, aSrc, aSrcLength, aOldLength);
}

// Three bytes a unit is the worst case, since the four bytes of a supplementary character are
// spread over two units. Inputs of up to 64 units reserve it without sampling the text.
bool AppendUtf16AsUtf8(bqACString& aDest, const char16_t* aSrc, size_t aSrcLength,
                       size_t aOldLength) {
  return AppendAsUtf8(aDest, aSrc, aSrcLength, aOldLength, 3, 64, &PartialUtf16,
                      "assertion failed: dst.len() >= src.len() * 3");
}

bool AppendLatin1AsUtf8Impl(bqACString& aDest, const char* aSrc, size_t aSrcLength,
                            size_t aOldLength, size_t aAsciiPrefix) {
  // An all-ones prefix means that the caller has not measured the ASCII start, so the shared
  // append decides how to reserve. The negation is needed because this function returns true on
  // failure and AppendAsUtf8 true on success.
  if (aAsciiPrefix == size_t(-1)) {
    return !AppendAsUtf8(aDest, aSrc, aSrcLength, aOldLength, 2, 64, &PartialLatin1,
                         "assertion failed: dst.len() >= src.len() * 2");
  }
  HLV_RELEASE_ASSERT(aOldLength <= aDest.Length() && aAsciiPrefix <= aSrcLength);
  // The known prefix needs one byte per character and the rest at most two: 12 characters with a
  // prefix of 10 reserve 10 + 2 * 2 = 14 bytes after the old text.
  uint64_t needed = uint64_t(aOldLength) + aAsciiPrefix + 2 * uint64_t(aSrcLength - aAsciiPrefix);
  uint32_t capacity = Prepare(aDest, needed, aOldLength, ShrinkPolicy::kKeepCapacity);
  if (capacity == 0xFFFFFFFFu) {
    return true;
  }
  char* out = aDest.BulkWriteData() + aOldLength;
  if (aAsciiPrefix) {
    memcpy(out, aSrc, aAsciiPrefix);
  }
  // The prefix has been copied as it is, so the converter gets only the remaining input and the
  // room behind the prefix.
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
  // The shortcut below replaces the whole destination, which is allowed only when none of its old
  // text is to be kept.
  if (aOldLength != 0) {
    return !AppendLatin1AsUtf8Impl(aDest, aSrc.Data(), aSrc.Length(), aOldLength);
  }
  const char* src = aSrc.Data();
  size_t prefix = 0;
  while (prefix < aSrc.Length() && uint8_t(src[prefix]) < 0x80) {
    ++prefix;
  }
  // ASCII text has the same bytes in Latin-1 and UTF-8, so the source can be assigned without
  // conversion. An empty source takes this path as well.
  if (prefix == aSrc.Length()) {
    return aDest.AssignStringFallible(aSrc);
  }
  // The prefix just counted is passed on, so those characters are copied in one go and reserved at
  // one byte each.
  return !AppendLatin1AsUtf8Impl(aDest, src, aSrc.Length(), 0, prefix);
}

bool AppendLatin1AsUtf16(bqAString& aDest, const char* aSrc, size_t aSrcLength, size_t aOldLength,
                         ShrinkPolicy aShrink) {
  HLV_RELEASE_ASSERT(aOldLength <= aDest.Length());
  // Every byte becomes exactly one unit, so this is the final length and not a bound, and
  // FinishAppend has nothing to trim.
  uint64_t needed = uint64_t(aOldLength) + aSrcLength;
  // Shrinking needs both the caller's permission and a result longer than 64 units; for short
  // results the existing buffer is kept.
  ShrinkPolicy policy = (aShrink == ShrinkPolicy::kAllowShrinking && needed > 64)
                            ? ShrinkPolicy::kAllowShrinking
                            : ShrinkPolicy::kKeepCapacity;
  uint32_t capacity = Prepare(aDest, needed, aOldLength, policy);
  if (capacity == 0xFFFFFFFFu) {
    return false;
  }
  char16_t* out = aDest.BulkWriteData() + aOldLength;
  halvane::detail::WidenBytes(aSrc, aSrcLength, out);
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
    // Only the low byte of each unit survives, so the conversion is exact up to U+00FF and lossy
    // beyond: U+0141 becomes 0x41, an 'A'.
    out[i] = char(uint8_t(aSrc[i]));
  }
  FinishAppend(aDest, capacity, needed, ShrinkAtFinish::kNo);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Copies out

char* CopyToNewCStringFallible(const bqACString& aStr) {
  // The caller owns the returned block. The size is computed in size_t, with one more for the
  // terminator, and null is returned if the allocation fails. Zeros inside the text are copied
  // too, so a reader that stops at the first one sees less than the whole.
  char* block = AllocateChars<char>(size_t(aStr.Length()) + 1);
  if (block) {
    memcpy(block, aStr.Data(), aStr.Length());
    block[aStr.Length()] = 0;
  }
  return block;
}

// The variants without Fallible in their names never return null: they end the program when memory
// runs out, so callers need no check.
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
      // Keeps the low byte of each unit, as AppendUtf16AsLatin1 does. The result has one char per
      // unit, and a unit such as 0x0100 turns into a zero inside the text.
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
    halvane::detail::WidenBytes(src, aStr.Length(), block);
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
  // room must fit 32 bits with one to spare for the terminator. A length of 1431655765 gives
  // exactly 0xFFFFFFFF, so room + 1 wraps to 0 and is refused; one less is the longest text
  // accepted.
  if (__builtin_mul_overflow(aStr.Length(), 3u, &room) || room + 1 == 0) {
    CrashUnableToAllocate();
  }
  char* block = AllocateChars<char>(size_t(room) + 1);
  if (!block) {
    CrashUnableToAllocate();
  }
  size_t read;
  // The room is three bytes a unit, so the converter always finishes and read needs no check.
  size_t written =
      halvane::detail::ConvertUtf16ToUtf8Partial(aStr.Data(), aStr.Length(), block, room, &read);
  block[written] = 0;
  // The count is optional and leaves out the terminator. The block keeps its worst-case size, so
  // the count says nothing about how much was allocated.
  if (aUTF8Count) {
    *aUTF8Count = uint32_t(written);
  }
  return block;
}

char16_t* UTF8ToNewWideString(const bqACString& aStr, uint32_t* aUTF16Count) {
  // A byte of UTF-8 never yields more than one unit, so the length in bytes bounds the output and
  // the terminator still has its place after it.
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
  // No range is checked here: aOffset + aCount must lie within the string and aDest must hold
  // aCount units. No terminator is added.
  if (aCount) {
    memcpy(aDest, aStr.Data() + aOffset, size_t(aCount) * 2);
  }
  return aDest;
}

AutoCStringFromUTF16::AutoCStringFromUTF16(const char16_t* aData, size_t aLength) {
  // A constructor has no result to report failure with, so it aborts. Once constructed, the object
  // holds the complete converted text.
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
  // An old length of 0 makes the append a replacement of whatever aDest held.
  if (!AppendUtf8AsUtf16(aDest, aSrc.data(), aSrc.size(), 0)) {
    halvane::AbortOnOutOfMemory(aSrc.size() * 2);
  }
}

// Compares by code point, not by unit, so U+FF5E sorts before U+1F600 although the latter's first
// UTF-16 unit is smaller. Malformed parts of either text count as U+FFFD and are equal to a real
// one.
int32_t CompareUTF8WithUTF16(const bqACString& aUTF8, const bqAString& aUTF16, bool* aErr) {
  bool err = false;
  ByteReader reader(aUTF8.Data(), aUTF8.Length());
  const char16_t* units = aUTF16.Data();
  size_t unitCount = aUTF16.Length();
  size_t pos = 0;
  while (!reader.AtEnd()) {
    // The UTF-8 side has text left while the UTF-16 side has ended, so the former is greater. The
    // test also protects DecodeUtf16, which reads a unit without checking for the end.
    if (pos == unitCount) {
      if (err && aErr) {
        *aErr = true;
      }
      return 1;
    }
    char32_t a = DecodeUtf8(reader, &err);
    char32_t b = DecodeUtf16(units, unitCount, &pos, &err);
    if (a != b) {
      // *aErr is set to true when needed but never reset, so the caller initialises it. It covers
      // only what was decoded up to the first difference; errors further on stay unnoticed.
      if (err && aErr) {
        *aErr = true;
      }
      return a < b ? -1 : 1;
    }
  }
  if (err && aErr) {
    *aErr = true;
  }
  // All UTF-8 characters matched. Remaining units make the UTF-8 text a proper prefix and so the
  // smaller one: "ab" against "abc" gives -1.
  return pos == unitCount ? 0 : -1;
}
