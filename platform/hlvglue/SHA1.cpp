/*
 * Computes SHA-1 by folding 64-byte blocks into five 32-bit state words. update completes a partly
 * filled mBlock first, hashes whole blocks straight from the caller's memory and keeps the tail in
 * mBlock; finish pads that tail, adds the length in bits and writes the state out big-endian.
 * Between calls, mSize % 64 tells how many bytes wait in mBlock.
 */
#include "platform/hlvglue/SHA1.h"

#include <string.h>

#include "platform/hlvglue/Assertions.h"

namespace halvane {

namespace {

inline uint32_t Rotl(uint32_t aValue, int aBits) {
  return (aValue << aBits) | (aValue >> (32 - aBits));
}

}  // namespace

SHA1Sum::SHA1Sum()
    : mState{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u}, mBlock{} {}

void SHA1Sum::processBlock(const uint8_t* aBlock) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = uint32_t(aBlock[4 * i]) << 24 | uint32_t(aBlock[4 * i + 1]) << 16 |
           uint32_t(aBlock[4 * i + 2]) << 8 | uint32_t(aBlock[4 * i + 3]);
  }
  for (int i = 16; i < 80; ++i) {
    w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  }
  uint32_t a = mState[0], b = mState[1], c = mState[2], d = mState[3], e = mState[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  mState[0] += a;
  mState[1] += b;
  mState[2] += c;
  mState[3] += d;
  mState[4] += e;
}

void SHA1Sum::update(const void* aData, size_t aLength) {
  HLV_RELEASE_ASSERT(!mDone, "a finished sum takes no more data");
  if (aLength == 0) {
    return;
  }
  const auto* data = static_cast<const uint8_t*>(aData);
  // Taken before mSize grows. With 60 bytes waiting and 10 arriving, 4 complete the block and 6
  // stay for the next call.
  size_t used = size_t(mSize % 64);
  mSize += aLength;
  if (used) {
    size_t take = 64 - used < aLength ? 64 - used : aLength;
    memcpy(mBlock + used, data, take);
    data += take;
    aLength -= take;
    if (used + take < 64) {
      return;
    }
    processBlock(mBlock);
  }
  while (aLength >= 64) {
    processBlock(data);
    data += 64;
    aLength -= 64;
  }
  memcpy(mBlock, data, aLength);
}

void SHA1Sum::finish(Hash& aHashOut) {
  HLV_RELEASE_ASSERT(!mDone, "a finished sum takes no more data");
  uint64_t bits = mSize * 8;
  size_t used = size_t(mSize % 64);
  mBlock[used++] = 0x80;
  // The length needs the last 8 bytes, so marker and zeros must end by byte 56. With 56 bytes
  // waiting, used is now 57: this block is zero-filled and hashed, and a second one carries the
  // length. With 55 waiting, used is 56 and one block is enough.
  if (used > 56) {
    memset(mBlock + used, 0, 64 - used);
    processBlock(mBlock);
    used = 0;
  }
  memset(mBlock + used, 0, 56 - used);
  for (int i = 0; i < 8; ++i) {
    mBlock[56 + i] = uint8_t(bits >> (56 - 8 * i));
  }
  processBlock(mBlock);
  for (int i = 0; i < 5; ++i) {
    aHashOut[4 * i] = uint8_t(mState[i] >> 24);
    aHashOut[4 * i + 1] = uint8_t(mState[i] >> 16);
    aHashOut[4 * i + 2] = uint8_t(mState[i] >> 8);
    aHashOut[4 * i + 3] = uint8_t(mState[i]);
  }
  mDone = true;
}

}  // namespace halvane
