/*
 * Generates, prints and parses 128-bit identifiers in the usual hyphenated hex form. Random
 * identifiers draw their bytes from one process-wide source that tests can replace. Printing goes
 * through a table of digit pairs, while parsing writes straight into the fields as it advances a
 * text pointer.
 */
#include "kelcom/containers/bqID.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/base/ProcessStops.h"
#include "platform/hlvglue/HlvMemory.h"
#include "platform/hlvglue/RandomNum.h"

namespace {

bool OSRandomBytes(void* aBuffer, size_t aLength) {
  return halvane::GenerateRandomBytesFromOS(aBuffer, aLength);
}

detail::RandomBytesSource sRandomSource = OSRandomBytes;

// "00" to "ff", indexed by byte value.
struct HexPairs {
  char mPairs[256][2];
  constexpr HexPairs() : mPairs() {
    const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
      mPairs[i][0] = digits[i >> 4];
      mPairs[i][1] = digits[i & 0xF];
    }
  }
};
constexpr HexPairs kHexPairs;

char* PutByte(char* aOut, uint8_t aByte) {
  aOut[0] = kHexPairs.mPairs[aByte][0];
  aOut[1] = kHexPairs.mPairs[aByte][1];
  return aOut + 2;
}

// The terminating null also gives -1, which is what stops a parse of text that is too short.
int HexValue(char aChar) {
  if (aChar >= '0' && aChar <= '9') {
    return aChar - '0';
  }
  if (aChar >= 'a' && aChar <= 'f') {
    return aChar - 'a' + 10;
  }
  if (aChar >= 'A' && aChar <= 'F') {
    return aChar - 'A' + 10;
  }
  return -1;
}

// Reads aDigits hex digits into *aValue, accumulating from zero; stops at the first non-digit.
template <class T>
bool ReadHex(const char*& aText, int aDigits, T* aValue) {
  *aValue = 0;
  for (int i = 0; i < aDigits; ++i) {
    const int digit = HexValue(*aText);
    if (digit < 0) {
      return false;
    }
    *aValue = static_cast<T>((*aValue << 4) | digit);
    ++aText;
  }
  return true;
}

bool ReadDash(const char*& aText) {
  if (*aText != '-') {
    return false;
  }
  ++aText;
  return true;
}

}  // namespace

detail::RandomBytesSource detail::SetRandomBytesSourceForTesting(RandomBytesSource aSource) {
  RandomBytesSource previous = sRandomSource;
  // Null puts the system source back.
  sRandomSource = aSource ? aSource : OSRandomBytes;
  return previous;
}

void bqID::SetZero() { memset(this, 0, sizeof(*this)); }

bqresult bqID::GenerateRandomInPlace() {
  if (!sRandomSource(this, sizeof(*this))) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // Sets the version nibble to 4 and the top two bits of m3[0] to binary 10, as in a random UUID:
  // 0xABCD becomes 0x4BCD and 0xFF becomes 0xBF.
  m2 = static_cast<uint16_t>((m2 & 0x0FFF) | 0x4000);
  m3[0] = static_cast<uint8_t>((m3[0] & 0x3F) | 0x80);
  return BQ_OK;
}

bqID bqID::GenerateRandom() {
  bqID id;
  const bqresult rv = id.GenerateRandomInPlace();
  // A caller that has to handle a failed random source uses GenerateRandomInPlace instead.
  HLV_RELEASE_ASSERT_SUCCEEDED(rv);
  return id;
}

bqID* bqID::CopyToHeap() const {
  auto* copy = static_cast<bqID*>(hlv_xmalloc(sizeof(bqID)));
  *copy = *this;
  return copy;
}

// aBuffer must hold 39 chars: 32 digits, 4 dashes, 2 braces and the terminator. The wider fields
// are taken high byte first by shifting, so the text does not depend on the machine's byte order.
char* bqID::FormatBracedTo(char* aBuffer) const {
  char* out = aBuffer;
  *out++ = '{';
  out = PutByte(out, uint8_t(m0 >> 24));
  out = PutByte(out, uint8_t(m0 >> 16));
  out = PutByte(out, uint8_t(m0 >> 8));
  out = PutByte(out, uint8_t(m0));
  *out++ = '-';
  out = PutByte(out, uint8_t(m1 >> 8));
  out = PutByte(out, uint8_t(m1));
  *out++ = '-';
  out = PutByte(out, uint8_t(m2 >> 8));
  out = PutByte(out, uint8_t(m2));
  *out++ = '-';
  out = PutByte(out, m3[0]);
  out = PutByte(out, m3[1]);
  *out++ = '-';
  for (int i = 2; i < 8; ++i) {
    out = PutByte(out, m3[i]);
  }
  *out++ = '}';
  *out = '\0';
  return aBuffer;
}

void bqID::FormatBraced(BracedBuffer& aBuffer) const { FormatBracedTo(aBuffer); }

bool bqID::ParseBraced(const char* aText) {
  if (!aText) {
    return false;
  }
  const bool braced = *aText == '{';
  if (braced) {
    ++aText;
  }
  // The chain stops at the first mismatch, so nothing past the terminator is read. Fields parsed
  // before that are already overwritten, so after a false return the identifier may mix old and
  // new values.
  if (!ReadHex(aText, 8, &m0) || !ReadDash(aText) || !ReadHex(aText, 4, &m1) || !ReadDash(aText) ||
      !ReadHex(aText, 4, &m2) || !ReadDash(aText) || !ReadHex(aText, 2, &m3[0]) ||
      !ReadHex(aText, 2, &m3[1]) || !ReadDash(aText)) {
    return false;
  }
  for (int i = 2; i < 8; ++i) {
    if (!ReadHex(aText, 2, &m3[i])) {
      return false;
    }
  }
  return !braced || *aText == '}';
}
