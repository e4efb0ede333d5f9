// The Base64 kernels shared by the string, buffer and stream encoders of this family.
#ifndef KELCOM_ENCODING_BASE64INTERNAL_H_
#define KELCOM_ENCODING_BASE64INTERNAL_H_

#include <stdint.h>

namespace halvane::detail {

inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char kBase64URLAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
inline constexpr uint8_t kBase64Invalid = 255;
// Above this many characters the decoded size no longer fits the 32-bit length arithmetic.
inline constexpr uint32_t kBase64MaxDecodeInput = 0x55555555;

enum class Base64Padding : bool { kNoPad = false, kPad = true };

// 4 x ceil(n / 3) in *aLength; false when the text would not fit 32 bits.
inline bool Base64EncodedLength(uint32_t aBinaryLen, uint32_t* aLength) {
  if (aBinaryLen >= 0xFFFFFFFEu) {
    return false;
  }
  const uint32_t groups = (aBinaryLen + 2) / 3;
  if (groups > 0x3FFFFFFFu) {
    return false;
  }
  *aLength = groups * 4;
  return true;
}

inline uint32_t Base64Group(uint8_t aA, uint8_t aB, uint8_t aC) {
  return (uint32_t(aA) << 16) | (uint32_t(aB) << 8) | aC;
}

// Encodes aLength input units (each unit's low byte) at aDest; returns the characters written.
// aDest must hold 4 x ceil(aLength / 3) characters.
template <typename In, typename Out>
uint32_t Base64EncodeInto(const In* aSrc, uint32_t aLength, Out* aDest, const char* aAlphabet,
                          Base64Padding aPadding) {
  Out* out = aDest;
  uint32_t i = 0;
  for (; aLength - i >= 3; i += 3) {
    const uint32_t bits = Base64Group(uint8_t(aSrc[i]), uint8_t(aSrc[i + 1]), uint8_t(aSrc[i + 2]));
    *out++ = Out(aAlphabet[(bits >> 18) & 0x3F]);
    *out++ = Out(aAlphabet[(bits >> 12) & 0x3F]);
    *out++ = Out(aAlphabet[(bits >> 6) & 0x3F]);
    *out++ = Out(aAlphabet[bits & 0x3F]);
  }
  const uint32_t rest = aLength - i;
  if (rest) {
    const uint32_t bits =
        Base64Group(uint8_t(aSrc[i]), rest == 2 ? uint8_t(aSrc[i + 1]) : uint8_t(0), 0);
    *out++ = Out(aAlphabet[(bits >> 18) & 0x3F]);
    *out++ = Out(aAlphabet[(bits >> 12) & 0x3F]);
    if (rest == 2) {
      *out++ = Out(aAlphabet[(bits >> 6) & 0x3F]);
    } else if (aPadding == Base64Padding::kPad) {
      *out++ = Out('=');
    }
    if (aPadding == Base64Padding::kPad) {
      *out++ = Out('=');
    }
  }
  return uint32_t(out - aDest);
}

// The standard decoder: removes the padding the standard form allows, then decodes into at most
// aCapacity units. False on malformed text. Instantiated for char and char16_t input.
template <typename In, typename Out>
bool Base64DecodeCore(const In* aSrc, uint32_t aLength, Out* aDest, uint32_t aCapacity,
                      uint32_t* aWritten);

}  // namespace halvane::detail

#endif  // KELCOM_ENCODING_BASE64INTERNAL_H_
