// Feeds arbitrary bytes to Uint8Array's base64 and hex decoders. The first byte picks the
// options: bit 0 the width (Latin-1 text, or 16-bit little-endian pairs), bit 1 the alphabet,
// bits 2 and 3 the last-chunk handling (3 counts as loose), bits 4 to 7 a byte limit (15: none).
// The oracle is a plain decoder written from the algorithm step by step over the whole string;
// both must accept and reject alike and give the same bytes and read count.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "js/src/builtin/TypedArray.h"
#include "platform/hlvglue/Assertions.h"

namespace {

using js::base64::Alphabet;
using js::base64::LastChunk;

// When failed is set, bytes and read may hold partial progress, and the caller compares neither.
struct Reference {
  std::vector<uint8_t> bytes;
  size_t read = 0;
  bool failed = false;
};

bool IsSpace(char16_t aUnit) {
  return aUnit == 9 || aUnit == 10 || aUnit == 12 || aUnit == 13 || aUnit == 32;
}

// Gives the digit's value from 0 to 63, or -1 for anything else, '=' included. Units above 127
// cannot match, because both alphabets are ASCII.
int Digit(char16_t aUnit, Alphabet aAlphabet) {
  static const char kStandard[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* digits = aAlphabet == Alphabet::Base64 ? kStandard : kUrl;
  for (int i = 0; i < 64; ++i) {
    if (char16_t(digits[i]) == aUnit) return i;
  }
  return -1;
}

// The bytes of a chunk of two to four digits; false when strict finds spare bits set.
bool DecodeChunk(const std::vector<int>& aChunk, bool aStrict, std::vector<uint8_t>* aOut) {
  std::vector<int> padded = aChunk;
  while (padded.size() < 4) padded.push_back(0);
  // Four 6-bit digits make 24 bits. "QQ" has digits 16 and 16, padded to 0x410000, so the bytes
  // are 0x41, 0, 0.
  uint32_t bits = uint32_t(padded[0] << 18 | padded[1] << 12 | padded[2] << 6 | padded[3]);
  uint8_t all[3] = {uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)};
  // Two digits keep one byte and three keep two; the spare bits land in the first byte not kept.
  // "QR" gives 0x411000, whose second byte is 0x10, so strict refuses it while the other modes
  // return 0x41.
  size_t keep = aChunk.size() - 1;
  if (aStrict && keep < 3 && all[keep] != 0) return false;
  aOut->insert(aOut->end(), all, all + keep);
  return true;
}

// Here i runs ahead over the text, while out.read moves only when a chunk completes or the whole
// text is used. An early return therefore reports the end of the last full chunk. A limit of zero
// accepts any text unread.
Reference ReferenceDecode(const std::u16string& aText, Alphabet aAlphabet, LastChunk aLast,
                          size_t aMax) {
  Reference out;
  if (aMax == 0) return out;
  std::vector<int> chunk;
  size_t i = 0;
  auto skip = [&] {
    while (i < aText.size() && IsSpace(aText[i])) ++i;
  };
  for (;;) {
    skip();
    if (i == aText.size()) {
      if (!chunk.empty()) {
        if (aLast == LastChunk::StopBeforePartial) return out;
        // A lone digit carries six bits, too few for a byte, so it fails in loose mode too.
        if (aLast == LastChunk::Strict || chunk.size() == 1) {
          out.failed = true;
          return out;
        }
        DecodeChunk(chunk, false, &out.bytes);
      }
      out.read = aText.size();
      return out;
    }
    char16_t unit = aText[i++];
    if (unit == '=') {
      if (chunk.size() < 2) {
        out.failed = true;
        return out;
      }
      skip();
      if (chunk.size() == 2) {
        // "QQ=" ends between its two padding signs: stop-before-partial accepts it with the chunk
        // unread, and the other modes fail.
        if (i == aText.size()) {
          if (aLast != LastChunk::StopBeforePartial) out.failed = true;
          return out;
        }
        if (aText[i] == '=') {
          ++i;
          skip();
        }
      }
      // Only whitespace may follow the padding. A two-digit chunk whose second '=' is missing also
      // fails here when other text stands in its place.
      if (i < aText.size() || !DecodeChunk(chunk, aLast == LastChunk::Strict, &out.bytes)) {
        out.failed = true;
        return out;
      }
      out.read = aText.size();
      return out;
    }
    int digit = Digit(unit, aAlphabet);
    if (digit < 0) {
      out.failed = true;
      return out;
    }
    size_t room = aMax - out.bytes.size();
    // Stops before a digit that would make the chunk too big for the room left. With a limit of 1,
    // "QUJD" stops at 'J' and returns no bytes and a read count of 0, while "QQ==" still fits. An
    // invalid unit has already failed above, whatever the room.
    if ((room == 1 && chunk.size() == 2) || (room == 2 && chunk.size() == 3)) return out;
    chunk.push_back(digit);
    if (chunk.size() == 4) {
      DecodeChunk(chunk, false, &out.bytes);
      chunk.clear();
      out.read = i;
      if (out.bytes.size() == aMax) return out;
    }
  }
}

Reference ReferenceHex(const std::u16string& aText, size_t aMax) {
  Reference out;
  // Odd length fails before the limit is looked at, so it fails even with a limit of zero. It also
  // keeps the read of the second digit below in range.
  if (aText.size() % 2) {
    out.failed = true;
    return out;
  }
  auto value = [](char16_t aUnit) {
    if (aUnit >= '0' && aUnit <= '9') return int(aUnit - '0');
    if (aUnit >= 'a' && aUnit <= 'f') return int(aUnit - 'a' + 10);
    if (aUnit >= 'A' && aUnit <= 'F') return int(aUnit - 'A' + 10);
    return -1;
  };
  // Digits beyond the limit are not examined, so a bad one there does not cause a failure.
  while (out.read < aText.size() && out.bytes.size() < aMax) {
    int high = value(aText[out.read]);
    int low = value(aText[out.read + 1]);
    if (high < 0 || low < 0) {
      out.failed = true;
      return out;
    }
    out.bytes.push_back(uint8_t(high * 16 + low));
    out.read += 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) return 0;
  uint8_t options = aData[0];
  bool wide = options & 1;
  Alphabet alphabet = (options & 2) ? Alphabet::Base64Url : Alphabet::Base64;
  uint32_t mode = (options >> 2) & 3;
  // Modes 0 to 2 are cast straight to LastChunk, so this depends on the order of its enumerators.
  // An options byte of 0x36 means Latin-1, the URL alphabet, mode 1 and a limit of 3.
  LastChunk last = mode == 3 ? LastChunk::Loose : LastChunk(mode);
  uint32_t limit = options >> 4;
  size_t max = limit == 15 ? SIZE_MAX : limit;
  std::u16string text;
  std::vector<Latin1Char> narrow;
  if (wide) {
    // An odd last byte is dropped.
    for (size_t i = 1; i + 1 < aSize; i += 2) text.push_back(char16_t(aData[i] | aData[i + 1] << 8));
  } else {
    for (size_t i = 1; i < aSize; ++i) {
      // The reference reads the 16-bit copy for both widths, and the decoder under test gets the
      // narrow one.
      text.push_back(char16_t(aData[i]));
      narrow.push_back(Latin1Char(aData[i]));
    }
  }
  js::base64::DecodeResult got =
      wide ? js::base64::Decode(text.data(), text.size(), alphabet, last, max)
           : js::base64::Decode(narrow.data(), narrow.size(), alphabet, last, max);
  Reference want = ReferenceDecode(text, alphabet, last, max);
  bool failed = got.error != js::base64::DecodeError::None;
  HLV_RELEASE_ASSERT(failed == want.failed, "base64 accept/reject differs from the reference");
  if (!failed) {
    HLV_RELEASE_ASSERT(got.bytes == want.bytes && got.read == want.read,
                       "base64 bytes differ from the reference");
  }
  js::base64::HexResult hex = wide ? js::base64::DecodeHex(text.data(), text.size(), max)
                                   : js::base64::DecodeHex(narrow.data(), narrow.size(), max);
  Reference wantHex = ReferenceHex(text, max);
  bool hexFailed = hex.oddLength || hex.badDigit;
  HLV_RELEASE_ASSERT(hexFailed == wantHex.failed, "hex accept/reject differs from the reference");
  if (!hexFailed) {
    HLV_RELEASE_ASSERT(hex.bytes == wantHex.bytes && hex.read == wantHex.read,
                       "hex bytes differ from the reference");
  }
  return 0;
}
