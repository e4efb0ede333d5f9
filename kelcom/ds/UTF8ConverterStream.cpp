/*
 * Turns a byte stream into UTF-16 units and passes them to a writer callback. ReadSegments calls
 * Fill once its units are used up; Fill reads bytes in behind any undecoded tail, and Decode
 * converts them and moves the new tail to the front. The encoding is settled from the first bytes
 * and then kept. Decode merely flags malformed input, and Fill reports it once the good units
 * before it have been delivered.
 */
#include "kelcom/ds/UTF8ConverterStream.h"

#include <string.h>

#include <algorithm>

namespace halvane::ds_detail {

namespace {

constexpr uint32_t kConverterBufferSize = 8192;

// Whether aBytes (aLength of them, fewer than a mark's length) could still begin a byte-order
// mark.
bool MayBeginMark(const uint8_t* aBytes, uint32_t aLength) {
  static constexpr uint8_t kUtf8Mark[] = {0xEF, 0xBB, 0xBF};
  return aLength < 3 && memcmp(aBytes, kUtf8Mark, aLength) == 0;
}

}  // namespace

UTF8ConverterStream::UTF8ConverterStream(bqIInputStream* aSource, uint32_t aBufferSize)
    : mSource(aSource) {
  // The buffers get their full size here and are not grown later; mByteLength and mUnitLength say
  // how much of them is in use.
  const uint32_t size = aBufferSize ? aBufferSize : kConverterBufferSize;
  mBytes.AppendElements(size);
  // UTF-8 gives at most one unit per byte, UTF-16 one per two.
  mUnits.AppendElements(size);
}

UTF8ConverterStream::~UTF8ConverterStream() = default;

void UTF8ConverterStream::Decode(bool aLast) {
  const uint8_t* bytes = mBytes.Elements();
  uint32_t pos = 0;
  // Looked at only until the encoding is known, so the same bytes later in the stream are decoded
  // as an ordinary U+FEFF.
  if (mEncoding == Encoding::Unknown) {
    if (mByteLength >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
      mEncoding = Encoding::UTF16LE;
      pos = 2;
    } else if (mByteLength >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
      mEncoding = Encoding::UTF16BE;
      pos = 2;
    } else if (mByteLength >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
      mEncoding = Encoding::UTF8;
      pos = 3;
    } else if (!aLast && MayBeginMark(bytes, mByteLength)) {
      // The bytes stay where they are and no units are produced, which makes Fill read more before
      // the choice is made.
      return;
    } else {
      mEncoding = Encoding::UTF8;
    }
  }

  char16_t* out = mUnits.Elements();
  uint32_t units = 0;
  const uint32_t end = mByteLength;
  if (mEncoding == Encoding::UTF8) {
    while (pos < end) {
      const uint8_t lead = bytes[pos];
      if (lead < 0x80) {
        out[units++] = lead;
        ++pos;
        continue;
      }
      uint32_t length;
      uint32_t codePoint;
      // Limits for the second byte only. They shut out overlong forms (after 0xE0 and 0xF0),
      // surrogates (after 0xED) and values above U+10FFFF (after 0xF4).
      uint8_t low = 0x80, high = 0xBF;
      if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
      } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
      } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
      } else {
        mMalformed = true;
        break;
      }
      bool valid = true;
      uint32_t i = 1;
      for (; i < length && pos + i < end; ++i) {
        const uint8_t next = bytes[pos + i];
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
          valid = false;
          break;
        }
        // Each further byte adds six bits: for E2 82 AC the value goes 0x2, 0x82, 0x20AC.
        codePoint = (codePoint << 6) | (next & 0x3F);
      }
      // Tested before the length, so a wrong byte is an error at once even when the buffer ends
      // inside the sequence.
      if (!valid) {
        mMalformed = true;
        break;
      }
      if (i < length) {
        // The sequence goes on in the next read, unless there is none.
        mMalformed = aLast;
        break;
      }
      if (codePoint >= 0x10000) {
        // Splits the value into a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D and
        // 0xDE00.
        codePoint -= 0x10000;
        out[units++] = char16_t(0xD800 | (codePoint >> 10));
        out[units++] = char16_t(0xDC00 | (codePoint & 0x3FF));
      } else {
        out[units++] = char16_t(codePoint);
      }
      pos += length;
    }
  } else {
    const bool little = mEncoding == Encoding::UTF16LE;
    while (pos + 1 < end) {
      const char16_t unit = little ? char16_t(bytes[pos] | (bytes[pos + 1] << 8))
                                   : char16_t((bytes[pos] << 8) | bytes[pos + 1]);
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        mMalformed = true;
        break;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // pos stays on the high surrogate, so it is kept and paired after the next read; at the
        // end of the input it is an error.
        if (pos + 3 >= end) {
          mMalformed = aLast;
          break;
        }
        const char16_t next = little ? char16_t(bytes[pos + 2] | (bytes[pos + 3] << 8))
                                     : char16_t((bytes[pos + 2] << 8) | bytes[pos + 3]);
        if (next < 0xDC00 || next > 0xDFFF) {
          mMalformed = true;
          break;
        }
        out[units++] = unit;
        out[units++] = next;
        pos += 4;
        continue;
      }
      out[units++] = unit;
      pos += 2;
    }
    // A single odd byte left at the end of the input is malformed too.
    if (aLast && pos < end && !mMalformed) {
      mMalformed = true;
    }
  }

  if (mMalformed) {
    // The remaining bytes are dropped, but the units decoded before the error are still published
    // below.
    mByteLength = 0;
  } else {
    mByteLength = end - pos;
    // The tail is at most three bytes. It may overlap its destination, hence memmove.
    memmove(mBytes.Elements(), bytes + pos, mByteLength);
  }
  mUnitOffset = 0;
  mUnitLength = units;
}

uint32_t UTF8ConverterStream::Fill() {
  if (!mSource) {
    mLastResult = BQ_BASE_STREAM_CLOSED;
    return 0;
  }
  // Failures are sticky: after one, the source is not read again.
  if (BQ_FAILED(mLastResult)) {
    return 0;
  }
  mUnitOffset = 0;
  mUnitLength = 0;
  // Loops because a read may bring only part of a mark or character, which yields no units yet is
  // not the end.
  for (;;) {
    if (mMalformed) {
      mLastResult = BQ_ERROR_UDEC_ILLEGALINPUT;
      return 0;
    }
    if (mEnded && mByteLength == 0) {
      // mLastResult is still BQ_OK here, so ReadSegments reports success with 0 units, its sign
      // for the end.
      return 0;
    }
    if (!mEnded) {
      uint32_t got = 0;
      const bqresult rv = mSource->Read(reinterpret_cast<char*>(mBytes.Elements()) + mByteLength,
                                        mBytes.Length() - mByteLength, &got);
      if (BQ_FAILED(rv)) {
        mLastResult = rv;
        return 0;
      }
      // The end still goes through Decode, which then treats an incomplete sequence in the tail as
      // malformed.
      if (got == 0) {
        mEnded = true;
      }
      mByteLength += got;
    }
    Decode(mEnded);
    if (mUnitLength > 0) {
      return mUnitLength;
    }
    if (mEnded && !mMalformed) {
      // Whatever is left is an incomplete mark or nothing at all.
      mByteLength = 0;
    }
  }
}

bqresult UTF8ConverterStream::ReadSegments(UnicharSegmentWriter aWriter, void* aClosure,
                                           uint32_t aCount, uint32_t* aReadCount) {
  *aReadCount = 0;
  if (mUnitOffset == mUnitLength && Fill() == 0) {
    return mLastResult;
  }
  uint32_t offered = std::min(aCount, mUnitLength - mUnitOffset);
  uint32_t taken = 0;
  while (taken < offered) {
    uint32_t wrote = 0;
    const bqresult rv =
        aWriter(aClosure, mUnits.Elements() + mUnitOffset, taken, offered - taken, &wrote);
    // The writer's failure is not passed on: the call returns BQ_OK with the units taken so far,
    // and the rest stay buffered for the next call.
    if (BQ_FAILED(rv) || wrote == 0) {
      break;
    }
    // A writer claiming more than it was offered would otherwise push mUnitOffset past
    // mUnitLength.
    wrote = std::min(wrote, offered - taken);
    mUnitOffset += wrote;
    taken += wrote;
  }
  *aReadCount = taken;
  return BQ_OK;
}

bqresult NewUTF8ConverterInputStream(bqIInputStream* aSource,
                                     std::unique_ptr<UTF8ConverterStream>* aResult) {
  if (!aSource || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = std::make_unique<UTF8ConverterStream>(aSource, kConverterBufferSize);
  return BQ_OK;
}

}  // namespace halvane::ds_detail
