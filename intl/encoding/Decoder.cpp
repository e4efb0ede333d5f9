// The decoders of the Encoding Standard. Each encoding's handler takes one byte at a time as the
// standard writes it: it may emit code points or errors and may put bytes back in front of the
// stream. Emitted items wait in a short queue until the destination has room, and bytes put back
// wait in another, so that a call can stop anywhere and the next call goes on exactly there;
// split points therefore never change the output. Runs of ASCII (and of single-byte text) skip
// the handlers while nothing is pending.
#include <string.h>

#include <algorithm>

#include "intl/encoding/Encoding.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::encoding {

namespace {

using namespace tables;

// Stands for an error among the emitted items. It is negative, so it can't collide with a code
// point, and Run turns it into U+FFFD or into a Malformed result.
constexpr int32_t kError = -1;
// Room for anything a decoder can hold back: put-back bytes, a byte-order mark being sniffed,
// lead bytes and emitted items.
constexpr size_t kSlack = 16;

// The first four states say how the next ordinary byte is read, and TrailByte means that a lead
// byte waits in mFirst. EscapeStart follows the byte 0x1B; Escape follows 0x24 or 0x28, which also
// waits in mFirst.
enum class Iso2022State : uint8_t {
  Ascii,
  Roman,
  Katakana,
  LeadByte,
  TrailByte,
  EscapeStart,
  Escape
};

bool IsAscii(uint8_t aByte) { return aByte < 0x80; }

// Maps a four-byte gb18030 pointer to its code point, or to 0 when there is none. The two excluded
// spans are the gap below the supplementary planes and what lies past their end: with U+10000 at
// 189000, U+10FFFF falls at 189000 + 0xFFFFF = 1237575.
uint32_t Gb18030RangesCodePoint(uint32_t aPointer) {
  if ((aPointer > 39419 && aPointer < 189000) || aPointer > 1237575) {
    return 0;
  }
  if (aPointer == 7457) {
    return 0xE7C7;
  }
  // The last range whose pointer is not above aPointer.
  const uint32_t* end = kGb18030RangesPointer + kGb18030RangesCount;
  // upper_bound finds the first start above aPointer, so the entry before it holds the range. With
  // starts 0, 36 and 38, pointer 37 stops at 38, steps back to 36 and adds an offset of 1. The
  // table must be sorted and begin at 0, or the subtraction would wrap.
  const uint32_t* next = std::upper_bound(kGb18030RangesPointer, end, aPointer);
  size_t at = size_t(next - kGb18030RangesPointer) - 1;
  return kGb18030RangesCodePoint[at] + (aPointer - kGb18030RangesPointer[at]);
}

// Writes UTF-16 into the caller's buffer. Both sinks offer the same members so that the templates
// can use either, and both keep mLength at or below mCapacity. Put writes a whole character or
// returns false with nothing written, so the caller can retry the same item later.
struct Utf16Sink {
  // Units of the widest BMP character.
  static constexpr size_t kBmpWidth = 1;
  char16_t* mData;
  size_t mCapacity;
  size_t mLength = 0;

  bool Put(char32_t aCodePoint) {
    if (aCodePoint < 0x10000) {
      if (mLength == mCapacity) {
        return false;
      }
      mData[mLength++] = char16_t(aCodePoint);
      return true;
    }
    if (mCapacity - mLength < 2) {
      return false;
    }
    // U+1F600 becomes 0xF600 here; its upper ten bits 0x3D give 0xD83D and its lower ten 0x200
    // give 0xDE00.
    aCodePoint -= 0x10000;
    mData[mLength++] = char16_t(0xD800 + (aCodePoint >> 10));
    mData[mLength++] = char16_t(0xDC00 + (aCodePoint & 0x3FF));
    return true;
  }
  size_t Room() const { return mCapacity - mLength; }
  // The caller must have seen Room() above zero and must pass a byte below 0x80.
  void PutAsciiUnchecked(uint8_t aByte) { mData[mLength++] = aByte; }
};

struct Utf8Sink {
  // Bytes from U+0800 to U+FFFF, the longest form below the supplementary planes. Run divides the
  // room by this to learn whether a whole run fits.
  static constexpr size_t kBmpWidth = 3;
  char* mData;
  size_t mCapacity;
  size_t mLength = 0;

  // Picks the length by the size of the code point and checks the room before the first byte is
  // stored, so a sequence is never cut. U+20AC takes the three-byte branch and becomes E2 82 AC.
  bool Put(char32_t aCodePoint) {
    size_t room = mCapacity - mLength;
    char* out = mData + mLength;
    if (aCodePoint < 0x80) {
      if (room < 1) return false;
      out[0] = char(aCodePoint);
      mLength += 1;
    } else if (aCodePoint < 0x800) {
      if (room < 2) return false;
      out[0] = char(0xC0 | (aCodePoint >> 6));
      out[1] = char(0x80 | (aCodePoint & 0x3F));
      mLength += 2;
    } else if (aCodePoint < 0x10000) {
      if (room < 3) return false;
      out[0] = char(0xE0 | (aCodePoint >> 12));
      out[1] = char(0x80 | ((aCodePoint >> 6) & 0x3F));
      out[2] = char(0x80 | (aCodePoint & 0x3F));
      mLength += 3;
    } else {
      if (room < 4) return false;
      out[0] = char(0xF0 | (aCodePoint >> 18));
      out[1] = char(0x80 | ((aCodePoint >> 12) & 0x3F));
      out[2] = char(0x80 | ((aCodePoint >> 6) & 0x3F));
      out[3] = char(0x80 | (aCodePoint & 0x3F));
      mLength += 4;
    }
    return true;
  }
  size_t Room() const { return mCapacity - mLength; }
  void PutAsciiUnchecked(uint8_t aByte) { mData[mLength++] = char(aByte); }
};

// Decodes the complete, valid UTF-8 sequences at the start of aSrc while they fit; returns the
// bytes used. The state machine takes over at the first other byte.
template <class Sink>
size_t DecodeValidUtf8(const uint8_t* aSrc, size_t aLength, Sink& aSink) {
  // Stays on a sequence boundary: it moves only after a whole character has been written. Whatever
  // is left, such as a sequence cut off by the end of aSrc, is therefore read from its first byte
  // by StepUtf8.
  size_t i = 0;
  while (i < aLength) {
    uint8_t b = aSrc[i];
    if (b < 0x80) {
      if (aSink.Room() == 0) break;
      aSink.PutAsciiUnchecked(b);
      i++;
      continue;
    }
    char32_t c;
    size_t n;
    // Leads 0xC0 and 0xC1 could only start overlong forms and are left out. C3 A9 gives (3 << 6) |
    // 0x29 = U+00E9.
    if (b >= 0xC2 && b <= 0xDF && i + 1 < aLength && (aSrc[i + 1] & 0xC0) == 0x80) {
      c = (char32_t(b & 0x1F) << 6) | (aSrc[i + 1] & 0x3F);
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF && i + 2 < aLength) {
      uint8_t b1 = aSrc[i + 1], b2 = aSrc[i + 2];
      // The second byte has a narrower range after two leads: below 0xA0 after 0xE0 would be
      // overlong, and above 0x9F after 0xED would be a surrogate. StepUtf8 keeps the same limits
      // in mLowerBoundary and mUpperBoundary, and the two must agree.
      uint8_t lower = b == 0xE0 ? 0xA0 : 0x80, upper = b == 0xED ? 0x9F : 0xBF;
      if (b1 < lower || b1 > upper || (b2 & 0xC0) != 0x80) break;
      c = (char32_t(b & 0xF) << 12) | (char32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
      n = 3;
    } else if (b >= 0xF0 && b <= 0xF4 && i + 3 < aLength) {
      uint8_t b1 = aSrc[i + 1], b2 = aSrc[i + 2], b3 = aSrc[i + 3];
      // After 0xF0 a second byte below 0x90 would be overlong, and after 0xF4 one above 0x8F would
      // pass U+10FFFF.
      uint8_t lower = b == 0xF0 ? 0x90 : 0x80, upper = b == 0xF4 ? 0x8F : 0xBF;
      if (b1 < lower || b1 > upper || (b2 & 0xC0) != 0x80 || (b3 & 0xC0) != 0x80) break;
      c = (char32_t(b & 0x7) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(b2 & 0x3F) << 6) |
          (b3 & 0x3F);
      n = 4;
    } else {
      break;
    }
    // Without room for the character, i still points at its lead byte, so nothing is lost.
    if (!aSink.Put(c)) break;
    i += n;
  }
  return i;
}

// The code point of a complete two-byte sequence of a double-byte encoding in its simplest
// form, or 0 when the state machine has to decide (errors, Big5's pairs, gb18030's four bytes).
char32_t DecodePair(EncodingId aId, uint8_t aLead, uint8_t aTrail) {
  // Each case checks both bytes before it forms an index, since the tables themselves are read
  // without a bounds check. Returning 0 is never an error in itself: the same bytes then go
  // through the encoding's Step method, which decides.
  switch (aId) {
    case EncodingId::SHIFT_JIS: {
      if (!((aLead >= 0x81 && aLead <= 0x9F) || (aLead >= 0xE0 && aLead <= 0xFC))) return 0;
      if (!((aTrail >= 0x40 && aTrail <= 0x7E) || (aTrail >= 0x80 && aTrail <= 0xFC))) return 0;
      // Trail 0x7F is unused, so trails above it move down by one and a lead has 63 + 125 = 188
      // columns. Leads jump from 0x9F to 0xE0, hence the second base. 82 A0 gives 1 * 188 + 95 =
      // 283.
      size_t pointer = size_t(aLead - (aLead < 0xA0 ? 0x81 : 0xC1)) * 188 + aTrail -
                       (aTrail < 0x7F ? 0x40 : 0x41);
      // These pointers are computed by StepShiftJis and not looked up, so they are left to it.
      return (pointer >= 8836 && pointer <= 10715) ? 0 : kJIS0208[pointer];
    }
    case EncodingId::EUC_KR:
      if (aLead < 0x81 || aLead > 0xFE || aTrail < 0x41 || aTrail > 0xFE) return 0;
      return kEUC_KR[size_t(aLead - 0x81) * 190 + (aTrail - 0x41)];
    case EncodingId::GBK:
    case EncodingId::GB18030:
      if (aLead < 0x81 || aLead > 0xFE) return 0;
      if (!((aTrail >= 0x40 && aTrail <= 0x7E) || (aTrail >= 0x80 && aTrail <= 0xFE))) return 0;
      return kGB18030[size_t(aLead - 0x81) * 190 + (aTrail - (aTrail < 0x7F ? 0x40 : 0x41))];
    case EncodingId::BIG5: {
      if (aLead < 0x81 || aLead > 0xFE) return 0;
      if (!((aTrail >= 0x40 && aTrail <= 0x7E) || (aTrail >= 0xA1 && aTrail <= 0xFE))) return 0;
      // Trail 0x7E is column 62 and trail 0xA1 is 0xA1 - 0x62 = 63, so the two trail ranges join
      // without a hole.
      size_t pointer = size_t(aLead - 0x81) * 157 + (aTrail - (aTrail < 0x7F ? 0x40 : 0x62));
      if (pointer == 1133 || pointer == 1135 || pointer == 1164 || pointer == 1166) return 0;
      return kBIG5[pointer];
    }
    case EncodingId::EUC_JP:
      // Leads 0x8E and 0x8F fail this test, which sends half-width katakana and three-byte
      // characters to StepEucJp.
      if (aLead < 0xA1 || aLead > 0xFE || aTrail < 0xA1 || aTrail > 0xFE) return 0;
      return kJIS0208[size_t(aLead - 0xA1) * 94 + aTrail - 0xA1];
    default:
      return 0;
  }
}

// ASCII and complete valid pairs at the start of aSrc while they fit; returns the bytes used.
template <class Sink>
size_t DecodeValidPairs(EncodingId aId, const uint8_t* aSrc, size_t aLength, Sink& aSink) {
  size_t i = 0;
  while (i < aLength) {
    uint8_t b = aSrc[i];
    if (b < 0x80) {
      if (aSink.Room() == 0) break;
      aSink.PutAsciiUnchecked(b);
      i++;
      continue;
    }
    // A lead byte at the very end of the input is left for the handler, which keeps it in mFirst
    // until the next call.
    if (i + 1 == aLength) break;
    char32_t c = DecodePair(aId, b, aSrc[i + 1]);
    // On either failure the pair stays unread. If it was only short of room, the handler decodes
    // it again and its result waits in mOut.
    if (c == 0 || !aSink.Put(c)) break;
    i += 2;
  }
  return i;
}

}  // namespace

// Everything that must survive between two calls. The Step methods only change this state and
// queue items; they never see the destination, so lack of room can't interrupt them halfway.
struct Decoder::State {
  const Encoding* mEncoding;
  EncodingId mId;
  // The table for bytes 0x80 to 0xFF, indexed from 0x80, with 0 for an unmapped byte. It is null
  // for encodings that are decoded by their own handler.
  const char16_t* mSingleByte;
  BomHandling mBom;
  bool mSniffing;
  // Set once the end has been handled, so that a caller who got OutputFull on the last call can
  // repeat it without the end being handled twice.
  bool mEnded = false;

  // The bytes seen while sniffing. Three are enough, because the longest mark has three bytes and
  // Sniff stops at a match or at the first mismatch.
  uint8_t mBomBuffer[3];
  uint8_t mBomLength = 0;

  // Bytes put back in front of the stream; mQueue[0] comes next.
  uint8_t mQueue[kSlack];
  uint8_t mQueueLength = 0;
  // Emitted code points and errors not yet written.
  int32_t mOut[kSlack];
  // Index of the oldest unwritten item. Run sets it back to 0 when the queue empties, so a handler
  // has all of mOut to write into.
  uint8_t mOutStart = 0;
  uint8_t mOutLength = 0;

  // UTF-8
  uint32_t mCodePoint = 0;
  uint8_t mBytesSeen = 0;
  uint8_t mBytesNeeded = 0;
  // The limits for the next continuation byte. They are narrowed only after the leads 0xE0, 0xED,
  // 0xF0 and 0xF4 and go back to 0x80 and 0xBF after one byte.
  uint8_t mLowerBoundary = 0x80;
  uint8_t mUpperBoundary = 0xBF;
  // UTF-16: a lead byte (+1, 0 for none) and a lead surrogate
  uint16_t mLeadByte = 0;
  // Zero means none, which is unambiguous because a lead surrogate is at least 0xD800.
  uint16_t mLeadSurrogate = 0;
  // gb18030, Big5, EUC-JP, Shift_JIS, EUC-KR, ISO-2022-JP
  uint8_t mFirst = 0;
  // Like mThird, used only by gb18030 and only nonzero while mFirst is.
  uint8_t mSecond = 0;
  uint8_t mThird = 0;
  // True while the lead in mFirst came after 0x8F, which selects kJIS0212 for the next trail byte.
  bool mJis0212 = false;
  Iso2022State mIsoState = Iso2022State::Ascii;
  // The character set chosen by the last complete escape. A broken escape falls back to it.
  Iso2022State mIsoOutputState = Iso2022State::Ascii;
  // Despite its name, true when a known escape has been read and no character or error has
  // followed it yet.
  bool mIsoOutput = false;
  // replacement
  bool mReplacementDone = false;

  State(const Encoding* aEncoding, BomHandling aBom) : mBom(aBom) {
    SetEncoding(aEncoding);
    EncodingId id = aEncoding->Id();
    bool unicode =
        id == EncodingId::UTF_8 || id == EncodingId::UTF_16LE || id == EncodingId::UTF_16BE;
    // Sniff looks for a mark whatever the encoding is. Remove needs it only for the three
    // encodings that have one; for others the first byte can go straight to Step.
    mSniffing = aBom == BomHandling::Sniff || (aBom == BomHandling::Remove && unicode);
  }

  // Keeps the three members in step. It also runs in the middle of a stream, when Sniff finds the
  // mark of another encoding, and GetEncoding reports the new one from then on.
  void SetEncoding(const Encoding* aEncoding) {
    mEncoding = aEncoding;
    mId = aEncoding->Id();
    mSingleByte = kSingleByteIndex[size_t(mId)];
  }

  // True when the next input byte starts a new character and nothing waits before it, which is
  // what the fast paths in Run need. mSecond, mThird and mJis0212 need no test, as they are set
  // only while mFirst is. The ISO-2022-JP state isn't looked at, so that encoding must stay out of
  // the fast paths.
  bool Idle() const {
    return mQueueLength == 0 && mOutLength == 0 && !mSniffing && mBytesNeeded == 0 &&
           mLeadByte == 0 && mLeadSurrogate == 0 && mFirst == 0;
  }

  void Emit(int32_t aItem) {
    HLV_RELEASE_ASSERT(mOutStart + mOutLength < int(kSlack));
    mOut[mOutStart + mOutLength++] = aItem;
  }
  void Error() { Emit(kError); }
  // Puts aBytes before what is already queued, in the order given, so they are read next and the
  // older bytes follow. A handler must clear its pending state before Run steps them, or they
  // would be taken as a continuation.
  void Prepend(std::initializer_list<uint8_t> aBytes) {
    HLV_RELEASE_ASSERT(mQueueLength + aBytes.size() <= kSlack);
    memmove(mQueue + aBytes.size(), mQueue, mQueueLength);
    memcpy(mQueue, aBytes.begin(), aBytes.size());
    mQueueLength += uint8_t(aBytes.size());
  }

  // Sniffs a byte-order mark one byte at a time; the bytes that turn out not to be one are put
  // into the queue.
  void Sniff(uint8_t aByte) {
    mBomBuffer[mBomLength++] = aByte;
    static const struct {
      uint8_t mBytes[3];
      uint8_t mLength;
      EncodingId mId;
    } kBoms[] = {{{0xEF, 0xBB, 0xBF}, 3, EncodingId::UTF_8},
                 {{0xFE, 0xFF, 0}, 2, EncodingId::UTF_16BE},
                 {{0xFF, 0xFE, 0}, 2, EncodingId::UTF_16LE}};
    bool prefix = false;
    for (const auto& bom : kBoms) {
      // Under Remove only the mark of the decoder's own encoding counts; the marks of others are
      // ordinary bytes.
      if (mBom == BomHandling::Remove && bom.mId != mId) {
        continue;
      }
      // Compares only the bytes both have so far. After EF alone the UTF-8 mark matches on one
      // byte, which makes it a prefix and keeps the sniffing going.
      if (memcmp(bom.mBytes, mBomBuffer, std::min<size_t>(mBomLength, bom.mLength)) != 0) {
        continue;
      }
      if (mBomLength == bom.mLength) {
        SetEncoding(Encoding::ForId(bom.mId));
        mSniffing = false;
        mBomLength = 0;
        return;
      }
      prefix = true;
    }
    if (!prefix) {
      EndSniffing();
    }
  }
  // Also called by Run when the stream ends inside a possible mark: a lone EF is then queued and
  // decoded like any other byte.
  void EndSniffing() {
    mSniffing = false;
    memmove(mQueue + mBomLength, mQueue, mQueueLength);
    memcpy(mQueue, mBomBuffer, mBomLength);
    mQueueLength += mBomLength;
    mBomLength = 0;
  }

  void Step(uint8_t aByte);
  // Handles the end of the stream; false when it must be handled again after the queue.
  bool End();

  void StepUtf8(uint8_t aByte);
  void StepUtf16(uint8_t aByte, bool aBigEndian);
  void StepGb18030(uint8_t aByte);
  void StepBig5(uint8_t aByte);
  void StepEucJp(uint8_t aByte);
  void StepIso2022Jp(uint8_t aByte);
  void StepShiftJis(uint8_t aByte);
  void StepEucKr(uint8_t aByte);
};

// With mBytesNeeded at 0 the byte starts a character; otherwise it must continue one. The lead
// stores its payload bits and each continuation byte shifts in six more.
void Decoder::State::StepUtf8(uint8_t aByte) {
  if (mBytesNeeded == 0) {
    if (aByte < 0x80) {
      Emit(aByte);
    } else if (aByte >= 0xC2 && aByte <= 0xDF) {
      mBytesNeeded = 1;
      mCodePoint = aByte & 0x1F;
    } else if (aByte >= 0xE0 && aByte <= 0xEF) {
      if (aByte == 0xE0) mLowerBoundary = 0xA0;
      if (aByte == 0xED) mUpperBoundary = 0x9F;
      mBytesNeeded = 2;
      mCodePoint = aByte & 0xF;
    } else if (aByte >= 0xF0 && aByte <= 0xF4) {
      if (aByte == 0xF0) mLowerBoundary = 0x90;
      if (aByte == 0xF4) mUpperBoundary = 0x8F;
      mBytesNeeded = 3;
      mCodePoint = aByte & 0x7;
    } else {
      Error();
    }
    return;
  }
  // The byte doesn't fit, so the sequence so far counts as one error and the byte is read again as
  // a possible start. E2 82 41 gives an error and then the letter A.
  if (aByte < mLowerBoundary || aByte > mUpperBoundary) {
    mCodePoint = mBytesNeeded = mBytesSeen = 0;
    mLowerBoundary = 0x80;
    mUpperBoundary = 0xBF;
    Prepend({aByte});
    Error();
    return;
  }
  mLowerBoundary = 0x80;
  mUpperBoundary = 0xBF;
  mCodePoint = (mCodePoint << 6) | (aByte & 0x3F);
  if (++mBytesSeen != mBytesNeeded) {
    return;
  }
  Emit(int32_t(mCodePoint));
  mCodePoint = mBytesNeeded = mBytesSeen = 0;
}

// Joins two bytes into a unit, then units into a code point. Both halves may wait across calls, a
// byte in mLeadByte and a unit in mLeadSurrogate.
void Decoder::State::StepUtf16(uint8_t aByte, bool aBigEndian) {
  if (mLeadByte == 0) {
    // Stored plus one so that a lead byte of 0x00 differs from no lead byte.
    mLeadByte = uint16_t(aByte) + 1;
    return;
  }
  uint8_t lead = uint8_t(mLeadByte - 1);
  mLeadByte = 0;
  uint16_t unit = aBigEndian ? uint16_t((lead << 8) | aByte) : uint16_t((aByte << 8) | lead);
  if (mLeadSurrogate != 0) {
    uint16_t leadSurrogate = mLeadSurrogate;
    mLeadSurrogate = 0;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      Emit(0x10000 + ((leadSurrogate - 0xD800) << 10) + (unit - 0xDC00));
      return;
    }
    // The unit after an unpaired lead surrogate goes back in stream byte order, so that the next
    // two steps build the same unit again. It may be a lead surrogate itself and start a new pair.
    uint8_t high = uint8_t(unit >> 8), low = uint8_t(unit);
    if (aBigEndian) {
      Prepend({high, low});
    } else {
      Prepend({low, high});
    }
    Error();
    return;
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    mLeadSurrogate = unit;
  } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
    Error();
  } else {
    Emit(unit);
  }
}

// mFirst, mSecond and mThird fill in that order, and the tests run from the last to the first to
// find how far the sequence has come. GBK is decoded here too.
void Decoder::State::StepGb18030(uint8_t aByte) {
  if (mThird != 0) {
    if (aByte < 0x30 || aByte > 0x39) {
      uint8_t second = mSecond, third = mThird;
      mFirst = mSecond = mThird = 0;
      // Only the first byte is given up. In 81 30 81 41 the error stands for the first 81, then 30
      // is read as a digit and 81 41 as a two-byte pair.
      Prepend({second, third, aByte});
      Error();
      return;
    }
    // The digits count in mixed base: 10 last bytes, 126 third bytes, 10 second bytes. 81 35 F4 37
    // gives 5 * 1260 + 115 * 10 + 7 = 7457.
    uint32_t pointer = (uint32_t(mFirst - 0x81) * (10 * 126 * 10)) +
                       (uint32_t(mSecond - 0x30) * (10 * 126)) + (uint32_t(mThird - 0x81) * 10) +
                       aByte - 0x30;
    mFirst = mSecond = mThird = 0;
    uint32_t codePoint = Gb18030RangesCodePoint(pointer);
    if (codePoint == 0) {
      Error();
    } else {
      Emit(int32_t(codePoint));
    }
    return;
  }
  if (mSecond != 0) {
    if (aByte >= 0x81 && aByte <= 0xFE) {
      mThird = aByte;
      return;
    }
    uint8_t second = mSecond;
    mFirst = mSecond = 0;
    Prepend({second, aByte});
    Error();
    return;
  }
  if (mFirst != 0) {
    // A digit can't be a two-byte trail, so it marks the four-byte form.
    if (aByte >= 0x30 && aByte <= 0x39) {
      mSecond = aByte;
      return;
    }
    uint8_t lead = mFirst;
    mFirst = 0;
    uint8_t offset = aByte < 0x7F ? 0x40 : 0x41;
    if ((aByte >= 0x40 && aByte <= 0x7E) || (aByte >= 0x80 && aByte <= 0xFE)) {
      char16_t codePoint = kGB18030[(lead - 0x81) * 190 + (aByte - offset)];
      if (codePoint != 0) {
        Emit(codePoint);
        return;
      }
    }
    // An ASCII byte is read again by itself, so that a stray lead byte can't swallow a character
    // such as a quote or an angle bracket. A non-ASCII trail is consumed with the error.
    if (IsAscii(aByte)) {
      Prepend({aByte});
    }
    Error();
    return;
  }
  if (IsAscii(aByte)) {
    Emit(aByte);
  } else if (aByte == 0x80) {
    Emit(0x20AC);
  } else if (aByte >= 0x81 && aByte <= 0xFE) {
    mFirst = aByte;
  } else {
    Error();
  }
}

// Reads one lead and one trail byte. This is the one handler that may emit two items for a step,
// and Run writes both before it steps again.
void Decoder::State::StepBig5(uint8_t aByte) {
  if (mFirst != 0) {
    uint8_t lead = mFirst;
    mFirst = 0;
    uint8_t offset = aByte < 0x7F ? 0x40 : 0x62;
    if ((aByte >= 0x40 && aByte <= 0x7E) || (aByte >= 0xA1 && aByte <= 0xFE)) {
      size_t pointer = size_t(lead - 0x81) * 157 + (aByte - offset);
      // The four pointers that stand for a letter and a combining mark.
      switch (pointer) {
        case 1133:
          // 88 62 gives 7 * 157 + 34 = 1133. One table entry can't hold two code points, so the
          // letter and its mark are emitted here.
          Emit(0xCA);
          Emit(0x304);
          return;
        case 1135:
          Emit(0xCA);
          Emit(0x30C);
          return;
        case 1164:
          Emit(0xEA);
          Emit(0x304);
          return;
        case 1166:
          Emit(0xEA);
          Emit(0x30C);
          return;
        default:
          break;
      }
      uint32_t codePoint = kBIG5[pointer];
      if (codePoint != 0) {
        Emit(int32_t(codePoint));
        return;
      }
    }
    if (IsAscii(aByte)) {
      Prepend({aByte});
    }
    Error();
    return;
  }
  if (IsAscii(aByte)) {
    Emit(aByte);
  } else if (aByte >= 0x81 && aByte <= 0xFE) {
    mFirst = aByte;
  } else {
    Error();
  }
}

// 0x8E and 0x8F are kept in mFirst like any lead, and the first two tests give them their meaning.
// 8E B1 gives 0xFF61 - 0xA1 + 0xB1 = U+FF71.
void Decoder::State::StepEucJp(uint8_t aByte) {
  if (mFirst == 0x8E && aByte >= 0xA1 && aByte <= 0xDF) {
    mFirst = 0;
    Emit(0xFF61 - 0xA1 + aByte);
    return;
  }
  if (mFirst == 0x8F && aByte >= 0xA1 && aByte <= 0xFE) {
    mJis0212 = true;
    // The second byte of three takes the place of 0x8F and acts as the lead for the next one.
    mFirst = aByte;
    return;
  }
  if (mFirst != 0) {
    uint8_t lead = mFirst;
    mFirst = 0;
    char16_t codePoint = 0;
    // The lead may still be 0x8E or 0x8F when its follower was out of range. The test keeps those
    // from forming an index and lets them end as an error.
    if (lead >= 0xA1 && lead <= 0xFE && aByte >= 0xA1 && aByte <= 0xFE) {
      size_t pointer = size_t(lead - 0xA1) * 94 + aByte - 0xA1;
      codePoint = mJis0212 ? kJIS0212[pointer] : kJIS0208[pointer];
    }
    mJis0212 = false;
    if (codePoint != 0) {
      Emit(codePoint);
      return;
    }
    if (IsAscii(aByte)) {
      Prepend({aByte});
    }
    Error();
    return;
  }
  if (IsAscii(aByte)) {
    Emit(aByte);
  } else if (aByte == 0x8E || aByte == 0x8F || (aByte >= 0xA1 && aByte <= 0xFE)) {
    mFirst = aByte;
  } else {
    Error();
  }
}

// Escapes change the character set and emit nothing. Every branch that yields a character or an
// error clears mIsoOutput, apart from the trail byte's, whose lead has cleared it already.
void Decoder::State::StepIso2022Jp(uint8_t aByte) {
  switch (mIsoState) {
    case Iso2022State::Ascii:
      if (aByte == 0x1B) {
        mIsoState = Iso2022State::EscapeStart;
      } else if (aByte <= 0x7F && aByte != 0x0E && aByte != 0x0F) {
        mIsoOutput = false;
        Emit(aByte);
      } else {
        mIsoOutput = false;
        Error();
      }
      return;
    case Iso2022State::Roman:
      if (aByte == 0x1B) {
        mIsoState = Iso2022State::EscapeStart;
      } else if (aByte == 0x5C) {
        mIsoOutput = false;
        Emit(0xA5);
      } else if (aByte == 0x7E) {
        mIsoOutput = false;
        Emit(0x203E);
      } else if (aByte <= 0x7F && aByte != 0x0E && aByte != 0x0F) {
        mIsoOutput = false;
        Emit(aByte);
      } else {
        mIsoOutput = false;
        Error();
      }
      return;
    case Iso2022State::Katakana:
      if (aByte == 0x1B) {
        mIsoState = Iso2022State::EscapeStart;
      } else if (aByte >= 0x21 && aByte <= 0x5F) {
        mIsoOutput = false;
        Emit(0xFF61 - 0x21 + aByte);
      } else {
        mIsoOutput = false;
        Error();
      }
      return;
    case Iso2022State::LeadByte:
      if (aByte == 0x1B) {
        mIsoState = Iso2022State::EscapeStart;
      } else if (aByte >= 0x21 && aByte <= 0x7E) {
        mIsoOutput = false;
        mFirst = aByte;
        mIsoState = Iso2022State::TrailByte;
      } else {
        mIsoOutput = false;
        Error();
      }
      return;
    case Iso2022State::TrailByte: {
      uint8_t lead = mFirst;
      mFirst = 0;
      // An escape cuts the character in half: the lead is an error, but the escape itself still
      // counts.
      if (aByte == 0x1B) {
        mIsoState = Iso2022State::EscapeStart;
        Error();
        return;
      }
      mIsoState = Iso2022State::LeadByte;
      if (aByte >= 0x21 && aByte <= 0x7E) {
        char16_t codePoint = kJIS0208[size_t(lead - 0x21) * 94 + aByte - 0x21];
        if (codePoint != 0) {
          Emit(codePoint);
          return;
        }
      }
      Error();
      return;
    }
    case Iso2022State::EscapeStart:
      if (aByte == 0x24 || aByte == 0x28) {
        mFirst = aByte;
        mIsoState = Iso2022State::Escape;
        return;
      }
      // After a wrong byte only the 0x1B is an error. The byte is read again in the character set
      // that was active before.
      Prepend({aByte});
      mIsoOutput = false;
      mIsoState = mIsoOutputState;
      Error();
      return;
    case Iso2022State::Escape: {
      uint8_t lead = mFirst;
      mFirst = 0;
      bool known = true;
      Iso2022State state = Iso2022State::Ascii;
      if (lead == 0x28 && aByte == 0x42) {
        state = Iso2022State::Ascii;
      } else if (lead == 0x28 && aByte == 0x4A) {
        state = Iso2022State::Roman;
      } else if (lead == 0x28 && aByte == 0x49) {
        state = Iso2022State::Katakana;
      } else if (lead == 0x24 && (aByte == 0x40 || aByte == 0x42)) {
        state = Iso2022State::LeadByte;
      } else {
        known = false;
      }
      if (known) {
        // Both are set, so a later broken escape returns to this set.
        mIsoState = mIsoOutputState = state;
        bool output = mIsoOutput;
        mIsoOutput = true;
        // Two escapes in a row hide nothing but are still an error.
        if (output) {
          Error();
        }
        return;
      }
      // The two bytes after 0x1B go back in order and are read as text of the previous set.
      Prepend({lead, aByte});
      mIsoOutput = false;
      mIsoState = mIsoOutputState;
      Error();
      return;
    }
  }
}

void Decoder::State::StepShiftJis(uint8_t aByte) {
  if (mFirst != 0) {
    uint8_t lead = mFirst;
    mFirst = 0;
    uint8_t offset = aByte < 0x7F ? 0x40 : 0x41;
    // 31 leads lie from 0x81 to 0x9F, and 0xE0 - 0xC1 = 31 goes on from there.
    uint8_t leadOffset = lead < 0xA0 ? 0x81 : 0xC1;
    if ((aByte >= 0x40 && aByte <= 0x7E) || (aByte >= 0x80 && aByte <= 0xFC)) {
      size_t pointer = size_t(lead - leadOffset) * 188 + aByte - offset;
      // The user-defined area.
      if (pointer >= 8836 && pointer <= 10715) {
        // Pointer 8836 is 47 * 188, the bytes F0 40, and gives U+E000; 10715, the bytes F9 FC,
        // gives U+E757.
        Emit(int32_t(0xE000 - 8836 + pointer));
        return;
      }
      char16_t codePoint = kJIS0208[pointer];
      if (codePoint != 0) {
        Emit(codePoint);
        return;
      }
    }
    if (IsAscii(aByte)) {
      Prepend({aByte});
    }
    Error();
    return;
  }
  // 0x80 passes through as U+0080 here, unlike in the other double-byte handlers.
  if (aByte <= 0x80) {
    Emit(aByte);
  } else if (aByte >= 0xA1 && aByte <= 0xDF) {
    Emit(0xFF61 - 0xA1 + aByte);
  } else if ((aByte >= 0x81 && aByte <= 0x9F) || (aByte >= 0xE0 && aByte <= 0xFC)) {
    mFirst = aByte;
  } else {
    Error();
  }
}

void Decoder::State::StepEucKr(uint8_t aByte) {
  if (mFirst != 0) {
    uint8_t lead = mFirst;
    mFirst = 0;
    if (aByte >= 0x41 && aByte <= 0xFE) {
      // Trails run from 0x41 to 0xFE without a gap, 190 columns. B0 A1 gives 47 * 190 + 96 = 9026.
      char16_t codePoint = kEUC_KR[size_t(lead - 0x81) * 190 + (aByte - 0x41)];
      if (codePoint != 0) {
        Emit(codePoint);
        return;
      }
    }
    if (IsAscii(aByte)) {
      Prepend({aByte});
    }
    Error();
    return;
  }
  if (IsAscii(aByte)) {
    Emit(aByte);
  } else if (aByte >= 0x81 && aByte <= 0xFE) {
    mFirst = aByte;
  } else {
    Error();
  }
}

// Feeds one byte to the current encoding's handler. The encoding may have changed since the
// decoder was made, so it is looked up for each byte. Run calls this only when mOut is empty.
void Decoder::State::Step(uint8_t aByte) {
  if (mSingleByte) {
    if (IsAscii(aByte)) {
      Emit(aByte);
    } else if (char16_t codePoint = mSingleByte[aByte - 0x80]) {
      Emit(codePoint);
    } else {
      Error();
    }
    return;
  }
  switch (mId) {
    case EncodingId::UTF_8:
      StepUtf8(aByte);
      return;
    case EncodingId::UTF_16BE:
      StepUtf16(aByte, true);
      return;
    case EncodingId::UTF_16LE:
      StepUtf16(aByte, false);
      return;
    case EncodingId::GBK:
    case EncodingId::GB18030:
      StepGb18030(aByte);
      return;
    case EncodingId::BIG5:
      StepBig5(aByte);
      return;
    case EncodingId::EUC_JP:
      StepEucJp(aByte);
      return;
    case EncodingId::ISO_2022_JP:
      StepIso2022Jp(aByte);
      return;
    case EncodingId::SHIFT_JIS:
      StepShiftJis(aByte);
      return;
    case EncodingId::EUC_KR:
      StepEucKr(aByte);
      return;
    case EncodingId::REPLACEMENT:
      // The whole stream yields a single error at its first byte; later bytes are dropped.
      if (!mReplacementDone) {
        mReplacementDone = true;
        Error();
      }
      return;
    case EncodingId::X_USER_DEFINED:
      // The upper half maps to U+F780 to U+F7FF, so 0xFF gives U+F7FF.
      Emit(IsAscii(aByte) ? aByte : 0xF780 + aByte - 0x80);
      return;
    default:
      HLV_CRASH("no decoder for a single-byte encoding without its table");
  }
}

bool Decoder::State::End() {
  if (mId == EncodingId::ISO_2022_JP) {
    switch (mIsoState) {
      // Returning false makes Run call End again. The state is LeadByte by then, which ends the
      // stream.
      case Iso2022State::TrailByte:
        mFirst = 0;
        mIsoState = Iso2022State::LeadByte;
        Error();
        return false;
      case Iso2022State::EscapeStart:
        mIsoOutput = false;
        mIsoState = mIsoOutputState;
        Error();
        return false;
      case Iso2022State::Escape: {
        uint8_t lead = mFirst;
        mFirst = 0;
        // Only the byte after 0x1B is put back. Run steps it as text before it calls End again.
        Prepend({lead});
        mIsoOutput = false;
        mIsoState = mIsoOutputState;
        Error();
        return false;
      }
      default:
        return true;
    }
  }
  // However many bytes are pending, a cut-off character is one error. It must be noted before the
  // fields are cleared.
  bool pending = mBytesNeeded != 0 || mLeadByte != 0 || mLeadSurrogate != 0 || mFirst != 0;
  mCodePoint = mBytesNeeded = mBytesSeen = 0;
  mLowerBoundary = 0x80;
  mUpperBoundary = 0xBF;
  mLeadByte = mLeadSurrogate = 0;
  mFirst = mSecond = mThird = 0;
  mJis0212 = false;
  if (pending) {
    Error();
  }
  return true;
}

Decoder::Decoder(const Encoding* aEncoding, BomHandling aBom)
    : mState(std::make_unique<State>(aEncoding, aBom)) {}

Decoder::~Decoder() = default;

const Encoding* Decoder::GetEncoding() const { return mState->mEncoding; }

std::optional<size_t> Decoder::MaxUtf16BufferLength(size_t aByteLength) const {
  size_t total;
  // The slack covers what earlier calls held back. A sum that overflows gives nullopt, not a size
  // that is too small.
  if (__builtin_add_overflow(aByteLength, kSlack, &total)) {
    return std::nullopt;
  }
  return total;
}

std::optional<size_t> Decoder::MaxUtf8BufferLength(size_t aByteLength) const {
  // Every unit of UTF-16 output is at most three bytes of UTF-8 (a pair four).
  size_t units, total;
  if (__builtin_add_overflow(aByteLength, kSlack, &units) ||
      __builtin_mul_overflow(units, size_t(3), &total)) {
    return std::nullopt;
  }
  return total;
}

// Each turn does the first thing that applies: write an emitted item, step a put-back byte, read
// input, handle the end. That order keeps the output in stream order. The counts returned cover
// this call only, and read may include bytes whose output still waits in the state.
template <class Sink>
DecodeResult Decoder::Run(std::span<const uint8_t> aSrc, Sink& aSink, bool aLast, bool aReplace) {
  State& s = *mState;
  size_t read = 0;
  bool hadReplacements = false;
  for (;;) {
    while (s.mOutLength != 0) {
      int32_t item = s.mOut[s.mOutStart];
      char32_t codePoint = char32_t(item);
      if (item == kError) {
        if (!aReplace) {
          // The error is removed before returning, so the next call goes on after it. Items still
          // queued keep their place.
          s.mOutStart++;
          s.mOutLength--;
          if (s.mOutLength == 0) s.mOutStart = 0;
          return {CoderResult::Malformed, read, aSink.mLength, false};
        }
        codePoint = 0xFFFD;
      }
      // The item stays at mOutStart and is tried first in the next call.
      if (!aSink.Put(codePoint)) {
        return {CoderResult::OutputFull, read, aSink.mLength, hadReplacements};
      }
      hadReplacements |= item == kError;
      s.mOutStart++;
      if (--s.mOutLength == 0) {
        s.mOutStart = 0;
      }
    }
    if (s.mQueueLength != 0) {
      uint8_t byte = s.mQueue[0];
      memmove(s.mQueue, s.mQueue + 1, --s.mQueueLength);
      s.Step(byte);
      continue;
    }
    if (read < aSrc.size()) {
      if (s.Idle()) {
        // Runs that need no handler: ASCII, valid UTF-8, and any mapped byte of a single-byte
        // encoding.
        const size_t available = aSrc.size() - read;
        const uint8_t* p = aSrc.data() + read;
        size_t i = 0;
        // Table entries are single char16_t values, so none needs more than kBmpWidth. Ten bytes
        // going to UTF-8 take this path when at least 30 bytes are free.
        if (s.mSingleByte && aSink.Room() / Sink::kBmpWidth >= available) {
          // Room for every byte at its widest: no checks per byte.
          for (; i < available; i++) {
            uint8_t byte = p[i];
            if (byte < 0x80) {
              aSink.PutAsciiUnchecked(byte);
              continue;
            }
            char16_t codePoint = s.mSingleByte[byte - 0x80];
            if (codePoint == 0) break;
            (void)aSink.Put(codePoint);  // fits: room was checked for the whole run
          }
        } else if (s.mSingleByte) {
          // At least one unit is needed per byte, so n can't exceed the room. With 4 bytes free
          // and a first character of two bytes, n drops from 4 to 0 + 1 + 2 = 3.
          size_t n = std::min(available, aSink.Room());
          for (; i < n; i++) {
            uint8_t byte = p[i];
            char16_t codePoint = byte < 0x80 ? byte : s.mSingleByte[byte - 0x80];
            if (byte >= 0x80 && (codePoint == 0 || !aSink.Put(codePoint))) {
              break;
            }
            if (byte < 0x80) {
              aSink.PutAsciiUnchecked(byte);
            }
            // A wide character used more than one unit of room.
            n = std::min(n, i + 1 + aSink.Room());
          }
        } else if (s.mId == EncodingId::UTF_8) {
          i = DecodeValidUtf8(p, available, aSink);
        } else if (s.mId == EncodingId::SHIFT_JIS || s.mId == EncodingId::EUC_KR ||
                   s.mId == EncodingId::GBK || s.mId == EncodingId::GB18030 ||
                   s.mId == EncodingId::BIG5 || s.mId == EncodingId::EUC_JP) {
          i = DecodeValidPairs(s.mId, p, available, aSink);
        } else if (s.mId != EncodingId::ISO_2022_JP && s.mId != EncodingId::UTF_16BE &&
                   s.mId != EncodingId::UTF_16LE && s.mId != EncodingId::REPLACEMENT) {
          size_t n = std::min(available, aSink.Room());
          for (; i < n && p[i] < 0x80; i++) {
            aSink.PutAsciiUnchecked(p[i]);
          }
        }
        read += i;
        if (read == aSrc.size()) {
          continue;
        }
        // Stops before a byte is taken when nothing could be written. With some room left, the
        // byte that stopped the run goes to its handler.
        if (aSink.Room() == 0) {
          return {CoderResult::OutputFull, read, aSink.mLength, hadReplacements};
        }
      }
      uint8_t byte = aSrc[read++];
      if (s.mSniffing) {
        s.Sniff(byte);
      } else {
        s.Step(byte);
      }
      continue;
    }
    if (!aLast || s.mEnded) {
      return {CoderResult::InputEmpty, read, aSink.mLength, hadReplacements};
    }
    // The stream ended inside a possible mark. Its bytes must be decoded before End runs, so the
    // loop starts over.
    if (s.mSniffing) {
      s.EndSniffing();
      continue;
    }
    if (s.End()) {
      s.mEnded = true;
    }
  }
}

DecodeResult Decoder::DecodeToUtf16(std::span<const uint8_t> aSrc, std::span<char16_t> aDst,
                                    bool aLast) {
  Utf16Sink sink{aDst.data(), aDst.size()};
  return Run(aSrc, sink, aLast, true);
}

DecodeResult Decoder::DecodeToUtf16WithoutReplacement(std::span<const uint8_t> aSrc,
                                                      std::span<char16_t> aDst, bool aLast) {
  Utf16Sink sink{aDst.data(), aDst.size()};
  return Run(aSrc, sink, aLast, false);
}

DecodeResult Decoder::DecodeToUtf8(std::span<const uint8_t> aSrc, std::span<char> aDst,
                                   bool aLast) {
  Utf8Sink sink{aDst.data(), aDst.size()};
  return Run(aSrc, sink, aLast, true);
}

DecodeResult Decoder::DecodeToUtf8WithoutReplacement(std::span<const uint8_t> aSrc,
                                                     std::span<char> aDst, bool aLast) {
  Utf8Sink sink{aDst.data(), aDst.size()};
  return Run(aSrc, sink, aLast, false);
}

}  // namespace halvane::encoding
