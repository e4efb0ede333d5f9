// The encoders of the Encoding Standard. A character's bytes are made in a small buffer and
// written only when they fit whole; otherwise the encoder's state is put back and the call stops
// with OutputFull, so a character (or its numeric character reference) is never split.
#include <string.h>

#include <algorithm>

#include "intl/encoding/Encoding.h"

namespace halvane::encoding {

namespace {

using namespace tables;

// Lies above U+10FFFF, so no input can produce it. The end goes through EncodeOne like a
// character, which puts the closing escape under the same check for room.
constexpr char32_t kEndOfStream = 0xFFFFFFFF;

// Binary search, so the entries must be sorted by code point. Absence is -1 because 0 is a valid
// pointer.
int32_t FindPointer(const ReverseEntry* aEntries, size_t aCount, char32_t aCodePoint) {
  const ReverseEntry* end = aEntries + aCount;
  const ReverseEntry* found = std::lower_bound(
      aEntries, end, aCodePoint,
      [](const ReverseEntry& aEntry, char32_t aKey) { return aEntry.mCodePoint < aKey; });
  if (found == end || found->mCodePoint != aCodePoint) {
    return -1;
  }
  return found->mPointer;
}

// The inverse of the decoder's range lookup, with the same exception for U+E7C7. The caller must
// pass a code point not below the first range, or the step back by one would wrap.
uint32_t Gb18030RangesPointer(char32_t aCodePoint) {
  if (aCodePoint == 0xE7C7) {
    return 7457;
  }
  const uint32_t* end = kGb18030RangesCodePoint + kGb18030RangesCount;
  const uint32_t* next = std::upper_bound(kGb18030RangesCodePoint, end, uint32_t(aCodePoint));
  size_t at = size_t(next - kGb18030RangesCodePoint) - 1;
  return kGb18030RangesPointer[at] + (aCodePoint - kGb18030RangesCodePoint[at]);
}

}  // namespace

// The output of one character. The longest is an ISO-2022-JP escape of 3 bytes and a reference
// such as &#1114111; of 10, so 13 of the 16 bytes; Put doesn't check.
struct Encoder::Bytes {
  uint8_t mData[16];
  uint8_t mLength = 0;
  void Put(uint8_t aByte) { mData[mLength++] = aByte; }
  void Put(std::initializer_list<uint8_t> aBytes) {
    for (uint8_t b : aBytes) Put(b);
  }
};

// From here on the class works with the result of OutputEncoding(), not with aEncoding itself.
Encoder::Encoder(const Encoding* aEncoding) : mEncoding(aEncoding->OutputEncoding()) {}

Encoder::~Encoder() = default;

std::optional<size_t> Encoder::MaxBufferLengthFromUtf16WithoutReplacement(size_t aUnits) const {
  // Bytes per unit at most, and bytes for a held-back surrogate and the end of the stream.
  size_t perUnit = 2, extra = 4;
  switch (mEncoding->Id()) {
    case EncodingId::UTF_8:
      // A surrogate pair needs four bytes for two units and stays within this.
      perUnit = 3;
      break;
    case EncodingId::GB18030:
      perUnit = 4;
      break;
    // A switch into jis0208 and one character, or a switch back and one ASCII byte.
    case EncodingId::ISO_2022_JP:
      // Three bytes of escape and two of character.
      perUnit = 5;
      extra = 8;
      break;
    default:
      if (mEncoding->IsSingleByte() || mEncoding->Id() == EncodingId::X_USER_DEFINED) {
        perUnit = 1;
      }
      break;
  }
  size_t total;
  if (__builtin_mul_overflow(aUnits, perUnit, &total) ||
      __builtin_add_overflow(total, extra, &total)) {
    return std::nullopt;
  }
  return total;
}

// Appends the bytes of one character to aOut, or returns false when it has none. Even then an
// ISO-2022-JP escape may have been appended and mIso2022State changed, so the caller must either
// write aOut or restore the state.
bool Encoder::EncodeOne(char32_t aCodePoint, Bytes& aOut) {
  const EncodingId id = mEncoding->Id();
  if (aCodePoint == kEndOfStream) {
    if (id == EncodingId::ISO_2022_JP && mIso2022State != 0) {
      mIso2022State = 0;
      aOut.Put({0x1B, 0x28, 0x42});
    }
    return true;
  }
  if (id == EncodingId::ISO_2022_JP) {
    // The standard's prepend-and-return steps become a loop over the same character.
    for (;;) {
      // State 0 is ASCII, 1 is Roman and 2 is jis0208. In state 2 these controls first fall
      // through to the switch back to ASCII and are refused on the next turn.
      if (mIso2022State != 2 && (aCodePoint == 0x0E || aCodePoint == 0x0F || aCodePoint == 0x1B)) {
        return false;  // encoded as the reference of U+FFFD by the caller
      }
      if (mIso2022State == 0 && aCodePoint < 0x80) {
        aOut.Put(uint8_t(aCodePoint));
        return true;
      }
      // Roman differs from ASCII in two places: 0x5C is the yen sign and 0x7E the overline. Those
      // two ASCII characters need a switch, and U+00A5 and U+203E can be written here.
      if (mIso2022State == 1 && ((aCodePoint < 0x80 && aCodePoint != 0x5C && aCodePoint != 0x7E) ||
                                 aCodePoint == 0xA5 || aCodePoint == 0x203E)) {
        aOut.Put(aCodePoint < 0x80 ? uint8_t(aCodePoint) : aCodePoint == 0xA5 ? 0x5C : 0x7E);
        return true;
      }
      if (aCodePoint < 0x80) {
        mIso2022State = 0;
        aOut.Put({0x1B, 0x28, 0x42});
        continue;
      }
      if (aCodePoint == 0xA5 || aCodePoint == 0x203E) {
        mIso2022State = 1;
        aOut.Put({0x1B, 0x28, 0x4A});
        continue;
      }
      // The minus sign is looked up as its full-width form, and half-width katakana, which this
      // encoder has no state for, through a table of replacements.
      char32_t c = aCodePoint == 0x2212 ? 0xFF0D : aCodePoint;
      if (c >= 0xFF61 && c <= 0xFF9F) {
        c = kISO_2022_JP_KATAKANA[c - 0xFF61];
      }
      int32_t pointer = FindPointer(kJis0208Reverse, kJis0208ReverseCount, c);
      if (pointer < 0) {
        // Goes back to ASCII so that a numeric reference written next isn't read as jis0208 pairs.
        // Roman can stay, since the characters of a reference are the same there.
        if (mIso2022State == 2) {
          mIso2022State = 0;
          aOut.Put({0x1B, 0x28, 0x42});
        }
        return false;
      }
      if (mIso2022State != 2) {
        mIso2022State = 2;
        aOut.Put({0x1B, 0x24, 0x42});
      }
      // Pointer 283 is row 3, column 1, and gives 24 22.
      aOut.Put({uint8_t(pointer / 94 + 0x21), uint8_t(pointer % 94 + 0x21)});
      return true;
    }
  }
  if (aCodePoint < 0x80) {
    aOut.Put(uint8_t(aCodePoint));
    return true;
  }
  if (const char16_t* index = kSingleByteIndex[size_t(id)]) {
    (void)index;  // the reverse table is what encodes
    const ReverseTable& table = kSingleByteReverse[size_t(id)];
    int32_t pointer = FindPointer(table.mEntries, table.mCount, aCodePoint);
    if (pointer < 0) return false;
    // The pointer counts from 0x80, the first byte outside ASCII.
    aOut.Put(uint8_t(pointer + 0x80));
    return true;
  }
  switch (id) {
    case EncodingId::UTF_8:
      if (aCodePoint < 0x800) {
        aOut.Put({uint8_t(0xC0 | (aCodePoint >> 6)), uint8_t(0x80 | (aCodePoint & 0x3F))});
      } else if (aCodePoint < 0x10000) {
        aOut.Put({uint8_t(0xE0 | (aCodePoint >> 12)), uint8_t(0x80 | ((aCodePoint >> 6) & 0x3F)),
                  uint8_t(0x80 | (aCodePoint & 0x3F))});
      } else {
        aOut.Put({uint8_t(0xF0 | (aCodePoint >> 18)), uint8_t(0x80 | ((aCodePoint >> 12) & 0x3F)),
                  uint8_t(0x80 | ((aCodePoint >> 6) & 0x3F)), uint8_t(0x80 | (aCodePoint & 0x3F))});
      }
      return true;
    case EncodingId::X_USER_DEFINED:
      if (aCodePoint >= 0xF780 && aCodePoint <= 0xF7FF) {
        aOut.Put(uint8_t(aCodePoint - 0xF780 + 0x80));
        return true;
      }
      return false;
    case EncodingId::GBK:
    case EncodingId::GB18030: {
      const bool gbk = id == EncodingId::GBK;
      // Refused outright; otherwise gb18030 would go on to give it a four-byte form from the
      // ranges.
      if (aCodePoint == 0xE5E5) return false;
      if (gbk && aCodePoint == 0x20AC) {
        aOut.Put(0x80);
        return true;
      }
      int32_t pointer = FindPointer(kGb18030Reverse, kGb18030ReverseCount, aCodePoint);
      if (pointer >= 0) {
        uint8_t trail = uint8_t(pointer % 190);
        // Column 62 gives trail 0x7E and column 63 gives 0x80, which skips 0x7F.
        aOut.Put({uint8_t(pointer / 190 + 0x81), uint8_t(trail + (trail < 0x3F ? 0x40 : 0x41))});
        return true;
      }
      // GBK has no four-byte form, so a character outside the table is unmappable there.
      if (gbk) return false;
      uint32_t p = Gb18030RangesPointer(aCodePoint);
      // Takes the pointer apart in the decoder's mixed base. 189000 / 12600 = 15 with nothing left
      // over, so U+10000 becomes 90 30 81 30.
      uint8_t b1 = uint8_t(p / (10 * 126 * 10));
      p %= 10 * 126 * 10;
      uint8_t b2 = uint8_t(p / (10 * 126));
      p %= 10 * 126;
      aOut.Put(
          {uint8_t(b1 + 0x81), uint8_t(b2 + 0x30), uint8_t(p / 10 + 0x81), uint8_t(p % 10 + 0x30)});
      return true;
    }
    case EncodingId::BIG5: {
      int32_t pointer = FindPointer(kBig5Reverse, kBig5ReverseCount, aCodePoint);
      if (pointer < 0) return false;
      uint8_t trail = uint8_t(pointer % 157);
      // Column 63 jumps to trail 0xA1, past the bytes that can't be trails.
      aOut.Put({uint8_t(pointer / 157 + 0x81), uint8_t(trail + (trail < 0x3F ? 0x40 : 0x62))});
      return true;
    }
    case EncodingId::EUC_JP: {
      if (aCodePoint == 0xA5) {
        aOut.Put(0x5C);
        return true;
      }
      if (aCodePoint == 0x203E) {
        aOut.Put(0x7E);
        return true;
      }
      if (aCodePoint >= 0xFF61 && aCodePoint <= 0xFF9F) {
        aOut.Put({0x8E, uint8_t(aCodePoint - 0xFF61 + 0xA1)});
        return true;
      }
      char32_t c = aCodePoint == 0x2212 ? 0xFF0D : aCodePoint;
      int32_t pointer = FindPointer(kJis0208Reverse, kJis0208ReverseCount, c);
      if (pointer < 0) return false;
      aOut.Put({uint8_t(pointer / 94 + 0xA1), uint8_t(pointer % 94 + 0xA1)});
      return true;
    }
    case EncodingId::SHIFT_JIS: {
      if (aCodePoint == 0x80) {
        aOut.Put(0x80);
        return true;
      }
      if (aCodePoint == 0xA5) {
        aOut.Put(0x5C);
        return true;
      }
      if (aCodePoint == 0x203E) {
        aOut.Put(0x7E);
        return true;
      }
      if (aCodePoint >= 0xFF61 && aCodePoint <= 0xFF9F) {
        aOut.Put(uint8_t(aCodePoint - 0xFF61 + 0xA1));
        return true;
      }
      char32_t c = aCodePoint == 0x2212 ? 0xFF0D : aCodePoint;
      int32_t pointer = FindPointer(kShiftJisReverse, kShiftJisReverseCount, c);
      if (pointer < 0) return false;
      uint8_t lead = uint8_t(pointer / 188);
      uint8_t trail = uint8_t(pointer % 188);
      // Pointer 283 is lead 1, column 95, and gives 82 A0. From lead 31 on, the second base starts
      // at 0xE0.
      aOut.Put({uint8_t(lead + (lead < 0x1F ? 0x81 : 0xC1)),
                uint8_t(trail + (trail < 0x3F ? 0x40 : 0x41))});
      return true;
    }
    case EncodingId::EUC_KR: {
      int32_t pointer = FindPointer(kEucKrReverse, kEucKrReverseCount, aCodePoint);
      if (pointer < 0) return false;
      aOut.Put({uint8_t(pointer / 190 + 0x81), uint8_t(pointer % 190 + 0x41)});
      return true;
    }
    default:
      return false;
  }
}

// Takes one code point per turn, encodes it into Bytes and commits read, written and the state
// only if everything fits. Unpaired surrogates are encoded as U+FFFD. After OutputFull the caller
// passes the input again from read.
EncodeResult Encoder::Run(std::span<const char16_t> aSrc, std::span<char> aDst, bool aLast,
                          bool aReplace) {
  size_t read = 0, written = 0;
  bool hadReplacements = false;
  for (;;) {
    char32_t codePoint;
    size_t units;
    if (mHighSurrogate != 0) {
      // A high surrogate held back from the previous call.
      if (read < aSrc.size() && aSrc[read] >= 0xDC00 && aSrc[read] <= 0xDFFF) {
        codePoint = 0x10000 + ((char32_t(mHighSurrogate) - 0xD800) << 10) + (aSrc[read] - 0xDC00);
        units = 1;
      } else if (read < aSrc.size() || aLast) {
        // The held surrogate has no partner. No unit is consumed, because it was counted in the
        // call that held it back and the current unit must still be encoded.
        codePoint = 0xFFFD;
        units = 0;
      } else {
        return {CoderResult::InputEmpty, read, written, hadReplacements, 0};
      }
    } else if (read < aSrc.size()) {
      char16_t unit = aSrc[read];
      // ASCII needs no state in any encoder but ISO-2022-JP's.
      if (unit < 0x80 && (mEncoding != ISO_2022_JP_ENCODING || mIso2022State == 0) &&
          unit != 0x0E && unit != 0x0F && unit != 0x1B) {
        if (written == aDst.size()) {
          return {CoderResult::OutputFull, read, written, hadReplacements, 0};
        }
        aDst[written++] = char(unit);
        read++;
        continue;
      }
      units = 1;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // The partner may come with the next call, so the surrogate is counted as read and kept.
        // On the last call it becomes U+FFFD instead.
        if (read + 1 == aSrc.size() && !aLast) {
          mHighSurrogate = unit;
          read++;
          continue;
        }
        if (read + 1 < aSrc.size() && aSrc[read + 1] >= 0xDC00 && aSrc[read + 1] <= 0xDFFF) {
          codePoint = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (aSrc[read + 1] - 0xDC00);
          units = 2;
        } else {
          codePoint = 0xFFFD;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        codePoint = 0xFFFD;
      } else {
        codePoint = unit;
      }
    } else if (aLast) {
      codePoint = kEndOfStream;
      units = 0;
    } else {
      return {CoderResult::InputEmpty, read, written, hadReplacements, 0};
    }

    // EncodeOne changes the state before it is known whether its bytes fit. Without this copy, a
    // retry would leave out the escape.
    uint8_t savedState = mIso2022State;
    Bytes bytes;
    bool mapped = EncodeOne(codePoint, bytes);
    if (!mapped && aReplace) {
      // ISO-2022-JP's controls that would change state become the reference of U+FFFD.
      char32_t shown = (mEncoding == ISO_2022_JP_ENCODING &&
                        (codePoint == 0x0E || codePoint == 0x0F || codePoint == 0x1B))
                           ? 0xFFFD
                           : codePoint;
      // Seven digits are the most, for 1114111. They come out lowest first and are copied in
      // reverse.
      char digits[8];
      int n = 0;
      for (char32_t v = shown; v != 0 || n == 0; v /= 10) digits[n++] = char('0' + v % 10);
      bytes.Put({'&', '#'});
      while (n > 0) bytes.Put(uint8_t(digits[--n]));
      bytes.Put(';');
    }
    if (aDst.size() - written < bytes.mLength) {
      mIso2022State = savedState;
      return {CoderResult::OutputFull, read, written, hadReplacements, 0};
    }
    memcpy(aDst.data() + written, bytes.mData, bytes.mLength);
    written += bytes.mLength;
    // Cleared only after the bytes are written, so that OutputFull leaves the surrogate in place
    // for the retry.
    if (mHighSurrogate != 0) {
      mHighSurrogate = 0;
    }
    read += units;
    if (codePoint == kEndOfStream) {
      return {CoderResult::InputEmpty, read, written, hadReplacements, 0};
    }
    if (!mapped) {
      if (!aReplace) {
        // The character is already counted in read, and any escape that returned to ASCII is
        // written, so the caller can put its own substitute here and go on.
        return {CoderResult::Unmappable, read, written, hadReplacements, codePoint};
      }
      hadReplacements = true;
    }
  }
}

EncodeResult Encoder::EncodeFromUtf16(std::span<const char16_t> aSrc, std::span<char> aDst,
                                      bool aLast) {
  return Run(aSrc, aDst, aLast, true);
}

EncodeResult Encoder::EncodeFromUtf16WithoutReplacement(std::span<const char16_t> aSrc,
                                                        std::span<char> aDst, bool aLast) {
  return Run(aSrc, aDst, aLast, false);
}

}  // namespace halvane::encoding
