/*
 * Converts byte data to Base64 text and back, and to hexadecimal, for strings, raw buffers and
 * arrays. The Base64 encoders work out the padded size first, make or check the room, and let
 * Base64EncodeInto fill it. The decoders strip the padding their variant permits, then pass the
 * remaining characters to DecodeBody with the standard or URL table. String encoders and HexEncode
 * first copy an input that lies in their own destination. The tables are constants, so calls share
 * no mutable state.
 */
#include "kelcom/encoding/Base64.h"

#include <stdlib.h>
#include <string.h>

#include <array>

#include "kelcom/encoding/Base64Internal.h"

namespace halvane::detail {

namespace {

// Inverts an alphabet: table[character] is its position, so 'B' at index 1 gives table[66] = 1.
// aAlphabet must supply 64 characters below 0x80, since each one indexes a table of 128 entries.
constexpr std::array<uint8_t, 128> MakeDecodeTable(const char* aAlphabet) {
  std::array<uint8_t, 128> table{};
  // The zeros from value-initialisation would read as the sextet of 'A', so unused entries need
  // the invalid mark. '=' keeps that mark too, which is how stray padding gets rejected later.
  for (auto& entry : table) {
    entry = kBase64Invalid;
  }
  for (uint8_t i = 0; i < 64; ++i) {
    table[uint8_t(aAlphabet[i])] = i;
  }
  return table;
}

constexpr std::array<uint8_t, 128> kStandardDecode = MakeDecodeTable(kBase64Alphabet);
constexpr std::array<uint8_t, 128> kURLDecode = MakeDecodeTable(kBase64URLAlphabet);

// The 6-bit value of one character, or kBase64Invalid. 16-bit units are classified by their low
// byte.
template <typename T>
inline uint8_t Sextet(T aChar, const std::array<uint8_t, 128>& aTable) {
  const uint8_t c = uint8_t(aChar);
  // The cast above turns a negative char into 128 to 255, and this test keeps those values from
  // indexing past the table.
  return c < 0x80 ? aTable[c] : kBase64Invalid;
}

// Decodes aLength characters (padding already removed) into at most aCapacity units at aDest.
// Returns false on a character outside the alphabet or a one-character tail.
template <typename In, typename Out>
bool DecodeBody(const In* aSrc, uint32_t aLength, Out* aDest, uint32_t aCapacity,
                const std::array<uint8_t, 128>& aTable, uint32_t* aWritten) {
  const uint32_t groups = aLength / 4;
  const uint32_t tail = aLength % 4;
  // One left-over character carries 6 bits, too few for a byte.
  if (tail == 1) {
    return false;
  }
  // Two left-over characters give one byte and three give two: 6 characters need 3 + 1 = 4 units.
  const uint64_t needed = uint64_t(groups) * 3 + (tail ? tail - 1 : 0);
  // Too small a buffer is the caller's error rather than bad text, so it stops the program before
  // the first write.
  HLV_RELEASE_ASSERT(needed <= aCapacity, "base64 output buffer too small");

  Out* out = aDest;
  const In* in = aSrc;
  for (uint32_t g = 0; g < groups; ++g, in += 4) {
    const uint8_t a = Sextet(in[0], aTable);
    const uint8_t b = Sextet(in[1], aTable);
    const uint8_t c = Sextet(in[2], aTable);
    const uint8_t d = Sextet(in[3], aTable);
    // Valid sextets stay below 64 and kBase64Invalid has the top bit set, so one test on the OR
    // covers all four. Earlier groups are already at aDest on this return, so callers must discard
    // the output.
    if ((a | b | c | d) & 0x80) {
      return false;
    }
    // "TWFu" gives sextets 19, 22, 5 and 46, which join to 0x4D616E, the bytes of "Man".
    const uint32_t bits = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | d;
    *out++ = Out(uint8_t(bits >> 16));
    *out++ = Out(uint8_t(bits >> 8));
    *out++ = Out(uint8_t(bits));
  }
  if (tail) {
    const uint8_t a = Sextet(in[0], aTable);
    const uint8_t b = Sextet(in[1], aTable);
    // Zero stands in for an absent third character and passes the validity test. "TQ" gives 19 and
    // 16, so the top eight bits are 19 x 4 + 1 = 77, 'M'.
    const uint8_t c = tail == 3 ? Sextet(in[2], aTable) : 0;
    if ((a | b | c) & 0x80) {
      return false;
    }
    const uint32_t bits = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
    *out++ = Out(uint8_t(bits >> 16));
    if (tail == 3) {
      *out++ = Out(uint8_t(bits >> 8));
    }
  }
  *aWritten = uint32_t(out - aDest);
  return true;
}

// The standard decoder's padding rule: only on a length that is a multiple of four, at most two.
template <typename T>
uint32_t StripStandardPadding(const T* aSrc, uint32_t aLength) {
  // The length test comes first so that empty input never reads before aSrc. "TQ==" becomes 2
  // characters; "TQ=" stays at 3, and its '=' then fails in DecodeBody.
  if (aLength && aLength % 4 == 0 && aSrc[aLength - 1] == T('=')) {
    --aLength;
    if (aSrc[aLength - 1] == T('=')) {
      --aLength;
    }
  }
  return aLength;
}

// Whether [aData, aData + aLength) lies inside aStr's characters, so that writing aStr would
// pull the input out from under the encoder.
template <typename T>
bool PointsInto(const void* aData, uint32_t aLength, const bqTSubstring<T>& aStr) {
  if (!aLength || aStr.IsEmpty()) {
    return false;
  }
  const char* p = static_cast<const char*>(aData);
  const char* begin = reinterpret_cast<const char*>(aStr.BeginReading());
  const char* end = reinterpret_cast<const char*>(aStr.EndReading());
  // Half-open ranges overlap when each starts before the other ends. With the string at 100 to
  // 110, input at 108 to 112 overlaps and input starting at 110 does not.
  return p < end && p + aLength > begin;
}

template <typename In, typename T>
bqresult EncodeAppendImpl(const In* aBinary, uint32_t aBinaryLen, bqTSubstring<T>& aBase64,
                          uint32_t aKeep) {
  uint32_t encodedLength;
  if (!Base64EncodedLength(aBinaryLen, &encodedLength)) {
    return BQ_ERROR_FAILURE;
  }
  // The sum is formed in 64 bits so that it cannot wrap before the comparison. Keeping 4
  // characters and adding 5 bytes gives 4 + 8 = 12.
  const uint64_t total = uint64_t(aKeep) + encodedLength;
  if (total > UINT32_MAX) {
    return BQ_ERROR_FAILURE;
  }
  bqresult rv;
  aBase64.OpenBulkWrite(total, aKeep, ShrinkPolicy::kKeepCapacity, &rv);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  Base64EncodeInto(aBinary, aBinaryLen, aBase64.BulkWriteData() + aKeep, kBase64Alphabet,
                   Base64Padding::kPad);
  aBase64.CloseBulkWrite(uint32_t(total));
  return BQ_OK;
}

// Appends (aReplace false) or replaces; an input that lives in the destination is copied first.
template <typename In, typename T>
bqresult EncodeString(const In* aBinary, uint32_t aBinaryLen, bqTSubstring<T>& aBase64,
                      bool aReplace) {
  if (aBinaryLen == 0) {
    if (aReplace) {
      aBase64.Truncate();
    }
    return BQ_OK;
  }
  // Opening the string for writing could move or overwrite the input. The copy has its own
  // storage, so the nested call does not come back here.
  if (PointsInto(aBinary, aBinaryLen * uint32_t(sizeof(In)), aBase64)) {
    bqTString<In> copy;
    if (!copy.AssignChars(aBinary, aBinaryLen, halvane::fallible)) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    return EncodeString(copy.Data(), copy.Length(), aBase64, aReplace);
  }
  // The kept length decides between the modes: 0 writes from the start, Length() writes after the
  // present text.
  return EncodeAppendImpl(aBinary, aBinaryLen, aBase64, aReplace ? 0 : aBase64.Length());
}

template <typename In, typename Out>
bqresult DecodeString(const bqTSubstring<In>& aBase64, bqTSubstring<Out>& aBinary) {
  // Must come before Truncate, which would empty the input when both arguments are the same
  // string.
  if (static_cast<const void*>(&aBase64) == static_cast<const void*>(&aBinary)) {
    bqTString<In> copy;
    if (!copy.AssignStringFallible(aBase64)) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    return DecodeString(copy, aBinary);
  }
  aBinary.Truncate();
  const uint32_t length = aBase64.Length();
  if (length > kBase64MaxDecodeInput) {
    return BQ_ERROR_FAILURE;
  }
  if (length == 0) {
    return BQ_OK;
  }
  // Padding is counted as if it were data, so this is an upper bound: "TQ==" reserves 3 units and
  // writes 1.
  const uint32_t capacity = uint32_t(uint64_t(length) * 3 / 4);
  if (capacity == 0) {
    return BQ_ERROR_INVALID_ARG;  // a single character
  }
  bqresult rv;
  aBinary.OpenBulkWrite(capacity, 0, ShrinkPolicy::kAllowShrinking, &rv);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  uint32_t written = 0;
  if (!Base64DecodeCore(aBase64.Data(), length, aBinary.BulkWriteData(), capacity, &written)) {
    // Drops the units of any groups decoded before the bad character.
    aBinary.CloseBulkWrite(0);
    return BQ_ERROR_INVALID_ARG;
  }
  aBinary.CloseBulkWrite(written);
  return BQ_OK;
}

}  // namespace

template <typename In, typename Out>
bool Base64DecodeCore(const In* aSrc, uint32_t aLength, Out* aDest, uint32_t aCapacity,
                      uint32_t* aWritten) {
  *aWritten = 0;
  if (aLength == 0) {
    return true;
  }
  return DecodeBody(aSrc, StripStandardPadding(aSrc, aLength), aDest, aCapacity, kStandardDecode,
                    aWritten);
}

// The template body is in this source and not in the header, so each character pairing used
// elsewhere needs an instantiation here.
template bool Base64DecodeCore(const char*, uint32_t, char*, uint32_t, uint32_t*);
template bool Base64DecodeCore(const char16_t*, uint32_t, char*, uint32_t, uint32_t*);
template bool Base64DecodeCore(const char16_t*, uint32_t, char16_t*, uint32_t, uint32_t*);

}  // namespace halvane::detail

using namespace halvane::detail;

// aBinary must not overlap aBase64: the terminator is stored before the input is read, and no copy
// is made.
bqresult Base64EncodeToBuffer(const void* aBinary, uint32_t aBinaryLen, char* aBase64,
                              uint32_t aBase64Len) {
  if (aBase64Len == 0) {
    halvane::detail::InvalidArrayIndex_CRASH(0, 0);
  }
  // Stored first so that the early returns below leave a valid empty text.
  aBase64[0] = '\0';
  if (aBinaryLen == 0) {
    return BQ_OK;
  }
  uint32_t encodedLength;
  if (!Base64EncodedLength(aBinaryLen, &encodedLength)) {
    return BQ_ERROR_FAILURE;
  }
  if (uint64_t(encodedLength) + 1 > aBase64Len) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  const uint32_t written = Base64EncodeInto(static_cast<const char*>(aBinary), aBinaryLen, aBase64,
                                            kBase64Alphabet, Base64Padding::kPad);
  aBase64[written] = '\0';
  return BQ_OK;
}

bqresult Base64EncodeAppend(const char* aBinary, uint32_t aBinaryLen, bqACString& aBase64) {
  return EncodeString(aBinary, aBinaryLen, aBase64, false);
}
bqresult Base64EncodeAppend(const char* aBinary, uint32_t aBinaryLen, bqAString& aBase64) {
  return EncodeString(aBinary, aBinaryLen, aBase64, false);
}
bqresult Base64EncodeAppend(const bqACString& aBinary, bqACString& aBase64) {
  return EncodeString(aBinary.Data(), aBinary.Length(), aBase64, false);
}
bqresult Base64EncodeAppend(const bqACString& aBinary, bqAString& aBase64) {
  return EncodeString(aBinary.Data(), aBinary.Length(), aBase64, false);
}

bqresult Base64Encode(const char* aBinary, uint32_t aBinaryLen, bqACString& aBase64) {
  return EncodeString(aBinary, aBinaryLen, aBase64, true);
}
bqresult Base64Encode(const char* aBinary, uint32_t aBinaryLen, bqAString& aBase64) {
  return EncodeString(aBinary, aBinaryLen, aBase64, true);
}
bqresult Base64Encode(const bqACString& aBinary, bqACString& aBase64) {
  return EncodeString(aBinary.Data(), aBinary.Length(), aBase64, true);
}
bqresult Base64Encode(const bqACString& aBinary, bqAString& aBase64) {
  return EncodeString(aBinary.Data(), aBinary.Length(), aBase64, true);
}
bqresult Base64Encode(const bqAString& aBinary, bqAString& aBase64) {
  return EncodeString(aBinary.Data(), aBinary.Length(), aBase64, true);
}

bqresult Base64Decode(const char* aBase64, uint32_t aBase64Len, char** aBinary,
                      uint32_t* aBinaryLen) {
  *aBinary = nullptr;
  *aBinaryLen = 0;
  if (aBase64Len > kBase64MaxDecodeInput) {
    return BQ_ERROR_FAILURE;
  }
  const uint32_t capacity = uint32_t(uint64_t(aBase64Len) * 3 / 4);
  // The extra byte holds the terminator, so empty input also yields a real block and success.
  char* buffer = static_cast<char*>(malloc(size_t(capacity) + 1));
  if (!buffer) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  uint32_t written = 0;
  // The results are handed out only after this succeeds, so a failure frees the block and leaves
  // the out parameters at null and 0.
  if (!Base64DecodeCore(aBase64, aBase64Len, buffer, capacity, &written)) {
    free(buffer);
    return BQ_ERROR_INVALID_ARG;
  }
  buffer[written] = '\0';
  *aBinary = buffer;
  *aBinaryLen = written;
  return BQ_OK;
}

bqresult Base64Decode(const bqACString& aBase64, bqACString& aBinary) {
  return DecodeString(aBase64, aBinary);
}
bqresult Base64Decode(const bqAString& aBase64, bqAString& aBinary) {
  return DecodeString(aBase64, aBinary);
}
bqresult Base64Decode(const bqAString& aBase64, bqACString& aBinary) {
  return DecodeString(aBase64, aBinary);
}

bqresult Base64URLEncodeString(uint32_t aBinaryLen, const uint8_t* aBinary,
                               Base64URLEncodePaddingPolicy aPaddingPolicy, bqACString& aBase64) {
  if (aBinaryLen == 0) {
    aBase64.Truncate();
    return BQ_OK;
  }
  uint32_t encodedLength;
  if (!Base64EncodedLength(aBinaryLen, &encodedLength)) {
    return BQ_ERROR_FAILURE;
  }
  const Base64Padding padding = aPaddingPolicy == Base64URLEncodePaddingPolicy::IncludePadding
                                    ? Base64Padding::kPad
                                    : Base64Padding::kNoPad;
  if (PointsInto(aBinary, aBinaryLen, aBase64)) {
    bqCString copy;
    if (!copy.AssignChars(reinterpret_cast<const char*>(aBinary), aBinaryLen, halvane::fallible)) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    return Base64URLEncodeString(aBinaryLen, reinterpret_cast<const uint8_t*>(copy.Data()),
                                 aPaddingPolicy, aBase64);
  }
  bqresult rv;
  // The padded size is an upper bound for both policies: without padding, 1 byte reserves 4
  // characters and writes 2.
  aBase64.OpenBulkWrite(encodedLength, 0, ShrinkPolicy::kAllowShrinking, &rv);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  const uint32_t written =
      Base64EncodeInto(aBinary, aBinaryLen, aBase64.BulkWriteData(), kBase64URLAlphabet, padding);
  aBase64.CloseBulkWrite(written);
  return BQ_OK;
}

bqresult Base64URLDecode(const bqACString& aBase64, Base64URLDecodePaddingPolicy aPaddingPolicy,
                         bqTArray<uint8_t>& aBinary) {
  uint32_t length = aBase64.Length();
  const char* text = aBase64.Data();
  if (length == 0) {
    aBinary.Clear();
    return BQ_OK;
  }
  if (length > kBase64MaxDecodeInput) {
    return BQ_ERROR_FAILURE;
  }
  const auto stripPadding = [&] {
    for (int i = 0; i < 2 && length && text[length - 1] == '='; ++i) {
      --length;
    }
  };
  // "TQ==" passes RequirePadding and IgnorePadding, while "TQ" passes IgnorePadding and
  // RejectPadding. "TQ=" fails under all three, because its length is not a multiple of four and
  // the '=' stays in place.
  switch (aPaddingPolicy) {
    case Base64URLDecodePaddingPolicy::RequirePadding:
      if (length % 4 != 0) {
        return BQ_ERROR_INVALID_ARG;
      }
      stripPadding();
      break;
    case Base64URLDecodePaddingPolicy::IgnorePadding:
      if (length % 4 == 0) {
        stripPadding();
      }
      break;
    default:
      break;  // any '=' is then an invalid character
  }
  // Permitted padding is gone by now, so this is the exact decoded size, unless one character is
  // left over, which DecodeBody rejects.
  const uint32_t capacity = uint32_t(uint64_t(length) * 3 / 4);
  if (!aBinary.SetLength(capacity, halvane::fallible)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  uint32_t written = 0;
  if (!DecodeBody(text, length, aBinary.Elements(), capacity, kURLDecode, &written)) {
    return BQ_ERROR_INVALID_ARG;
  }
  aBinary.SetLength(written);
  return BQ_OK;
}

void HexEncode(std::span<const uint8_t> aBytes, bqACString& aHex, HexCase aCase) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* digits = aCase == HexCase::kUpper ? kUpper : kLower;
  // Each byte turns into two digits, so writing in place would overwrite input bytes not read yet.
  if (PointsInto(aBytes.data(), uint32_t(aBytes.size()), aHex)) {
    bqCString copy;
    copy.AssignChars(reinterpret_cast<const char*>(aBytes.data()), aBytes.size());
    HexEncode(std::span(reinterpret_cast<const uint8_t*>(copy.Data()), copy.Length()), aHex, aCase);
    return;
  }
  aHex.SetLength(uint64_t(aBytes.size()) * 2);
  char* out = aHex.BeginWriting();
  for (uint8_t byte : aBytes) {
    *out++ = digits[byte >> 4];
    *out++ = digits[byte & 0xF];
  }
}
