/*
 * Turns UTF-8 or UTF-16 bytes into UTF-16 units, in chunks that may split a sequence anywhere.
 * Start sets the encoding the label gave; Decode then feeds bytes through Step, which first holds
 * back a possible byte-order mark and afterwards runs the state machine of the chosen encoding.
 * Well-formed UTF-8 takes a faster path that leaves the state machine untouched. Incomplete input
 * stays in the members until the next call, or until the last one flushes it as an error.
 */
#include "kelcom/streams/TextDecoder.h"

#include <string.h>

namespace halvane::detail {
namespace {

// One input byte writes at most this many units: U+FFFD for a broken sequence plus the byte
// itself, or a surrogate pair, or the up to three bytes held back while sniffing a mark.
constexpr uint32_t kMaxUnitsPerByte = 4;

struct LabelRow {
  const char* mLabel;
  TextEncoding mEncoding;
};

// Rows must be in lower case, because the lookup folds only the caller's label.
constexpr LabelRow kLabels[] = {
    {"unicode-1-1-utf-8", TextEncoding::UTF8},
    {"unicode11utf8", TextEncoding::UTF8},
    {"unicode20utf8", TextEncoding::UTF8},
    {"utf-8", TextEncoding::UTF8},
    {"utf8", TextEncoding::UTF8},
    {"x-unicode20utf8", TextEncoding::UTF8},
    {"unicodefffe", TextEncoding::UTF16BE},
    {"utf-16be", TextEncoding::UTF16BE},
    {"csunicode", TextEncoding::UTF16LE},
    {"iso-10646-ucs-2", TextEncoding::UTF16LE},
    {"ucs-2", TextEncoding::UTF16LE},
    {"unicode", TextEncoding::UTF16LE},
    {"unicodefeff", TextEncoding::UTF16LE},
    {"utf-16", TextEncoding::UTF16LE},
    {"utf-16le", TextEncoding::UTF16LE},
};

bool IsLabelSpace(char aChar) {
  return aChar == '\t' || aChar == '\n' || aChar == '\f' || aChar == '\r' || aChar == ' ';
}

char ToLowerASCII(char aChar) { return aChar >= 'A' && aChar <= 'Z' ? char(aChar + 32) : aChar; }

}  // namespace

// Trims by moving two indexes, without copying: for a label of a space, "UTF-8" and a newline,
// begin is 1 and end is 6, and the 5 characters match "utf-8". A blank label has length 0, which
// no row has, so it gives None.
TextEncoding LookUpEncodingLabel(const char* aLabel) {
  size_t begin = 0;
  size_t end = strlen(aLabel);
  while (begin < end && IsLabelSpace(aLabel[begin])) {
    ++begin;
  }
  while (end > begin && IsLabelSpace(aLabel[end - 1])) {
    --end;
  }
  for (const LabelRow& row : kLabels) {
    const size_t length = strlen(row.mLabel);
    if (length != end - begin) {
      continue;
    }
    size_t i = 0;
    while (i < length && ToLowerASCII(aLabel[begin + i]) == row.mLabel[i]) {
      ++i;
    }
    if (i == length) {
      return row.mEncoding;
    }
  }
  return TextEncoding::None;
}

bool TextDecoder::MaxUTF16Length(uint32_t aByteCount, uint32_t* aUnits) {
  // Every byte yields at most one unit, except that bytes held over from the previous call
  // (an incomplete sequence or a partial byte-order mark) may complete in this one.
  const uint64_t units = uint64_t(aByteCount) + kMaxUnitsPerByte;
  // The sum is made in 64 bits so that a count near the 32-bit limit is refused instead of
  // wrapping; 10 bytes give 14 units.
  if (units > UINT32_MAX) {
    return false;
  }
  *aUnits = uint32_t(units);
  return true;
}

// Replacing the whole object drops any state left from an earlier stream. The label's encoding is
// stored twice because a byte-order mark may override mEncoding, while mLabelEncoding remains the
// fallback when no mark is found.
void TextDecoder::Start(TextEncoding aEncoding) {
  *this = TextDecoder();
  mEncoding = aEncoding;
  mLabelEncoding = aEncoding;
  mSniffing = true;
}

// Code points above U+FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
// bits give D83D and lower ten bits DE00.
void TextDecoder::Emit(uint32_t aCodePoint) {
  if (aCodePoint > 0xFFFF) {
    aCodePoint -= 0x10000;
    mOut[mOutLength++] = char16_t(0xD800 + (aCodePoint >> 10));
    mOut[mOutLength++] = char16_t(0xDC00 + (aCodePoint & 0x3FF));
    return;
  }
  mOut[mOutLength++] = char16_t(aCodePoint);
}

// In Replace mode decoding goes on after the U+FFFD. Otherwise mMalformed stays set across calls,
// so later Decode calls read nothing until Start is called.
void TextDecoder::Error() {
  if (mMode == DecodeMode::Replace) {
    mOut[mOutLength++] = u'\uFFFD';
  } else {
    mMalformed = true;
  }
}

void TextDecoder::ResetUTF8() {
  mCodePoint = 0;
  mBytesNeeded = 0;
  mBytesSeen = 0;
  mLowerBoundary = 0x80;
  mUpperBoundary = 0xBF;
}

// Collects one sequence byte by byte, six bits per continuation byte. E2 82 AC goes from 0x2
// through 0x82 to 0x20AC, which is emitted when mBytesSeen reaches mBytesNeeded.
void TextDecoder::StepUTF8(uint8_t aByte) {
  if (mBytesNeeded == 0) {
    if (aByte < 0x80) {
      mOut[mOutLength++] = aByte;
    } else if (aByte >= 0xC2 && aByte <= 0xDF) {
      mBytesNeeded = 1;
      mCodePoint = aByte & 0x1F;
    } else if (aByte >= 0xE0 && aByte <= 0xEF) {
      // E0 would start an overlong form below A0; ED A0..BF would be a surrogate.
      if (aByte == 0xE0) {
        mLowerBoundary = 0xA0;
      } else if (aByte == 0xED) {
        mUpperBoundary = 0x9F;
      }
      mBytesNeeded = 2;
      mCodePoint = aByte & 0x0F;
    } else if (aByte >= 0xF0 && aByte <= 0xF4) {
      // F0 below 90 is overlong; F4 above 8F is past U+10FFFF.
      if (aByte == 0xF0) {
        mLowerBoundary = 0x90;
      } else if (aByte == 0xF4) {
        mUpperBoundary = 0x8F;
      }
      mBytesNeeded = 3;
      mCodePoint = aByte & 0x07;
    } else {
      // Reached by a stray continuation byte, by C0 and C1, which could only start overlong forms,
      // and by F5 to FF.
      Error();
    }
    return;
  }
  if (aByte < mLowerBoundary || aByte > mUpperBoundary) {
    // The sequence so far is one maximal subpart; the byte starts afresh.
    ResetUTF8();
    Error();
    // The recursion is one level deep, since the reset has cleared mBytesNeeded. In Replace mode
    // E2 41 gives U+FFFD and then "A".
    if (!mMalformed) {
      StepUTF8(aByte);
    }
    return;
  }
  // The narrowed range holds for the second byte of a sequence only; later bytes may be anything
  // from 80 to BF.
  mLowerBoundary = 0x80;
  mUpperBoundary = 0xBF;
  mCodePoint = (mCodePoint << 6) | (aByte & 0x3F);
  if (++mBytesSeen != mBytesNeeded) {
    return;
  }
  // Copied first because ResetUTF8 clears mCodePoint.
  const uint32_t codePoint = mCodePoint;
  ResetUTF8();
  Emit(codePoint);
}

// Must be entered between sequences. Returns the index of the first byte not consumed, which is
// the lead byte of whatever it could not decode.
uint32_t TextDecoder::DecodeWholeUTF8(const uint8_t* aSrc, uint32_t aIndex, uint32_t aLength,
                                      uint32_t aDstCapacity) {
  // Complete, well-formed sequences decode here without the state machine; anything else (a
  // malformed byte, a sequence cut by the end of the buffer) is left to it, so the result is
  // the same either way.
  uint32_t i = aIndex;
  // Two free units are required because a four-byte sequence writes a surrogate pair.
  while (i < aLength && aDstCapacity - mOutLength >= 2) {
    const uint8_t lead = aSrc[i];
    if (lead < 0x80) {
      // The run is bounded by both buffers: with 100 units free and 20 ASCII bytes left, room is
      // 20, taken as two rounds of eight and four single bytes.
      uint32_t room = aDstCapacity - mOutLength;
      if (room > aLength - i) {
        room = aLength - i;
      }
      const uint32_t start = i;
      const uint8_t* __restrict src = aSrc;
      char16_t* __restrict out = mOut + mOutLength;
      // Eight bytes at a time while they are all ASCII.
      while (i + 8 <= start + room) {
        uint64_t word;
        memcpy(&word, src + i, sizeof word);
        // A set top bit in any of the eight bytes means non-ASCII; the test does not depend on
        // byte order.
        if (word & 0x8080808080808080ull) {
          break;
        }
        for (uint32_t k = 0; k < 8; ++k) {
          out[k] = src[i + k];
        }
        out += 8;
        i += 8;
      }
      while (i < start + room && src[i] < 0x80) {
        *out++ = src[i++];
      }
      mOutLength += i - start;
      continue;
    }
    const uint32_t left = aLength - i;
    if (lead >= 0xC2 && lead <= 0xDF) {
      // Leaving before i moves lets StepUTF8 see the sequence from its lead byte, so it can report
      // the error or hold the part until the next call.
      if (left < 2 || (aSrc[i + 1] & 0xC0) != 0x80) {
        break;
      }
      mOut[mOutLength++] = char16_t(((lead & 0x1F) << 6) | (aSrc[i + 1] & 0x3F));
      i += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      // These limits must agree with those in StepUTF8, or the two paths would accept different
      // input.
      const uint8_t lower = lead == 0xE0 ? 0xA0 : 0x80;
      const uint8_t upper = lead == 0xED ? 0x9F : 0xBF;
      if (left < 3 || aSrc[i + 1] < lower || aSrc[i + 1] > upper || (aSrc[i + 2] & 0xC0) != 0x80) {
        break;
      }
      mOut[mOutLength++] =
          char16_t(((lead & 0x0F) << 12) | ((aSrc[i + 1] & 0x3F) << 6) | (aSrc[i + 2] & 0x3F));
      i += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      const uint8_t lower = lead == 0xF0 ? 0x90 : 0x80;
      const uint8_t upper = lead == 0xF4 ? 0x8F : 0xBF;
      if (left < 4 || aSrc[i + 1] < lower || aSrc[i + 1] > upper || (aSrc[i + 2] & 0xC0) != 0x80 ||
          (aSrc[i + 3] & 0xC0) != 0x80) {
        break;
      }
      Emit(((lead & 0x07u) << 18) | ((aSrc[i + 1] & 0x3Fu) << 12) | ((aSrc[i + 2] & 0x3Fu) << 6) |
           (aSrc[i + 3] & 0x3Fu));
      i += 4;
    } else {
      break;
    }
  }
  return i;
}

// A lead surrogate is held, even across calls, until the next unit shows whether it forms a pair.
// In Replace mode D800 0041 gives U+FFFD and "A"; after D800 D800 the second one is held in turn.
void TextDecoder::UTF16Unit(uint16_t aUnit) {
  if (mLeadSurrogate != 0) {
    const uint16_t lead = mLeadSurrogate;
    mLeadSurrogate = 0;
    if (aUnit >= 0xDC00 && aUnit <= 0xDFFF) {
      mOut[mOutLength++] = char16_t(lead);
      mOut[mOutLength++] = char16_t(aUnit);
      return;
    }
    // A lone lead surrogate; the unit after it stands on its own.
    Error();
    if (mMalformed) {
      return;
    }
  }
  if (aUnit >= 0xD800 && aUnit <= 0xDBFF) {
    mLeadSurrogate = aUnit;
  } else if (aUnit >= 0xDC00 && aUnit <= 0xDFFF) {
    Error();
  } else {
    mOut[mOutLength++] = char16_t(aUnit);
  }
}

void TextDecoder::StepUTF16(uint8_t aByte) {
  // Minus one marks that no byte is held, as 0 is a valid byte. The bytes 41 00 make 0x0041 in
  // little-endian order and 0x4100 in big-endian.
  if (mLeadByte < 0) {
    mLeadByte = aByte;
    return;
  }
  const uint8_t lead = uint8_t(mLeadByte);
  mLeadByte = -1;
  UTF16Unit(mEncoding == TextEncoding::UTF16BE ? uint16_t((lead << 8) | aByte)
                                               : uint16_t((aByte << 8) | lead));
}

void TextDecoder::Step(uint8_t aByte) {
  if (mSniffing) {
    Sniff(aByte);
  } else if (mEncoding == TextEncoding::UTF8) {
    StepUTF8(aByte);
  } else {
    StepUTF16(aByte);
  }
}

// Sniffing is switched off before the replay, because Step would otherwise send the held bytes
// back to Sniff. Without replay the held bytes are a mark and are left out of the output.
void TextDecoder::EndSniffing(TextEncoding aEncoding, bool aReplay) {
  mSniffing = false;
  mEncoding = aEncoding;
  const uint8_t held = mSniffedLength;
  mSniffedLength = 0;
  for (uint8_t i = 0; aReplay && i < held && !mMalformed; ++i) {
    Step(mSniffed[i]);
  }
}

// Holds bytes only while they can still be a mark: EF BB BF, FE FF or FF FE. A complete mark wins
// over the label, so FE FF selects big-endian UTF-16 even for a stream labelled UTF-8. At most
// three bytes are ever held.
void TextDecoder::Sniff(uint8_t aByte) {
  mSniffed[mSniffedLength++] = aByte;
  const uint8_t* s = mSniffed;
  if (s[0] == 0xEF) {
    if (mSniffedLength >= 2 && s[1] != 0xBB) {
      EndSniffing(mLabelEncoding, true);
    } else if (mSniffedLength == 3) {
      const bool mark = s[2] == 0xBF;
      EndSniffing(mark ? TextEncoding::UTF8 : mLabelEncoding, !mark);
    }
    return;
  }
  if (s[0] == 0xFE || s[0] == 0xFF) {
    if (mSniffedLength == 2) {
      const uint8_t other = s[0] == 0xFE ? 0xFF : 0xFE;
      const bool mark = s[1] == other;
      EndSniffing(
          mark ? (s[0] == 0xFE ? TextEncoding::UTF16BE : TextEncoding::UTF16LE) : mLabelEncoding,
          !mark);
    }
    return;
  }
  EndSniffing(mLabelEncoding, true);
}

void TextDecoder::Flush() {
  if (mSniffing) {
    // A stream may end inside a possible mark. With a UTF-8 label a lone EF BB is replayed as an
    // unfinished sequence and then reported below as one error.
    EndSniffing(mLabelEncoding, true);
    if (mMalformed) {
      return;
    }
  }
  if (mEncoding == TextEncoding::UTF8) {
    if (mBytesNeeded != 0) {
      ResetUTF8();
      Error();
    }
  } else if (mLeadByte >= 0 || mLeadSurrogate != 0) {
    // A held byte and a held lead surrogate together count as one error.
    mLeadByte = -1;
    mLeadSurrogate = 0;
    Error();
  }
}

DecodeResult TextDecoder::Decode(const uint8_t* aSrc, uint32_t aSrcLength, char16_t* aDst,
                                 uint32_t aDstCapacity, bool aLast, DecodeMode aMode) {
  DecodeResult result;
  mMode = aMode;
  mOut = aDst;
  mOutLength = 0;
  uint32_t i = 0;
  while (i < aSrcLength && !mMalformed) {
    // Whole sequences can be taken only between sequences and after sniffing. When that path stops
    // at a byte it cannot handle, Step takes over and the fast path resumes once no sequence is
    // pending.
    if (!mSniffing && mEncoding == TextEncoding::UTF8 && mBytesNeeded == 0) {
      i = DecodeWholeUTF8(aSrc, i, aSrcLength, aDstCapacity);
      if (i == aSrcLength) {
        break;
      }
    }
    // Checked before the byte is read, so one step cannot overrun the output. The caller continues
    // from mRead with a fresh buffer, which needs at least four units to be sure of progress.
    if (aDstCapacity - mOutLength < kMaxUnitsPerByte) {
      break;
    }
    Step(aSrc[i++]);
  }
  // The end is flushed only when all input is read and there is room for what it may write.
  // Otherwise the caller has to call again with the remaining bytes, possibly none, and more room.
  if (aLast && i == aSrcLength && !mMalformed && aDstCapacity - mOutLength >= kMaxUnitsPerByte) {
    Flush();
    result.mFinished = !mMalformed;
  }
  result.mRead = i;
  result.mWritten = mOutLength;
  result.mMalformed = mMalformed;
  mOut = nullptr;
  return result;
}

}  // namespace halvane::detail
