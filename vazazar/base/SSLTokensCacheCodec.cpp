/*
 * Turns an optional certificate chain into bytes and back. The writer appends to a payload that
 * may already hold other fields, and PayloadReader walks such a payload with one position that its
 * reads move forward, so fields must be read in the order they were written.
 */
#include "vazazar/base/SSLTokensCacheCodec.h"

#include <utility>

namespace halvane::net {

bool WriteOptionalCertChain(std::vector<uint8_t>& aPayload,
                            const std::optional<CertChain>& aChain) {
  if (!aChain) {
    aPayload.push_back(0);
    return true;
  }
  // Tested before the first append so that a refusal leaves the payload as it was; the count must
  // also fit its single byte.
  if (aChain->size() > kMaxChainCertificates) return false;
  aPayload.push_back(1);
  aPayload.push_back(uint8_t(aChain->size()));
  for (const std::vector<uint8_t>& cert : *aChain) {
    const uint32_t length = uint32_t(cert.size());
    // Lowest byte first: a length of 300 is written as 44, 1, 0, 0.
    for (int shift = 0; shift < 32; shift += 8) aPayload.push_back(uint8_t(length >> shift));
    aPayload.insert(aPayload.end(), cert.begin(), cert.end());
  }
  return true;
}

bool PayloadReader::ReadByte(uint8_t* aByte) {
  if (Left() < 1) return false;
  *aByte = mData[mPosition++];
  return true;
}

bool PayloadReader::ReadLE32(uint32_t* aValue) {
  if (Left() < 4) return false;
  uint32_t value = 0;
  // Starts from the highest byte, so 44, 1, 0, 0 builds up as 0, 0, 1 and then 256 + 44 = 300.
  for (int i = 3; i >= 0; --i) value = (value << 8) | mData[mPosition + size_t(i)];
  mPosition += 4;
  *aValue = value;
  return true;
}

bool PayloadReader::ReadBytes(std::vector<uint8_t>& aBytes, size_t aLength) {
  // Checked against what is left first, so the allocation is never larger than the payload.
  if (Left() < aLength) return false;
  aBytes.assign(mData + mPosition, mData + mPosition + aLength);
  mPosition += aLength;
  return true;
}

bool PayloadReader::ReadOptionalCertChain(std::optional<CertChain>& aChain) {
  uint8_t presence = 0;
  if (!ReadByte(&presence)) return false;
  if (presence == 0) {
    aChain.reset();
    return true;
  }
  uint8_t count = 0;
  if (!ReadByte(&count)) return false;
  // Collected in a local and moved out only when complete, so a truncated payload cannot leave
  // half a chain in aChain. A count of 0 gives a present but empty chain, distinct from an absent
  // one.
  CertChain chain;
  for (uint8_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    if (!ReadLE32(&length) || length > kMaxCertificateLength) return false;
    std::vector<uint8_t> cert;
    if (!ReadBytes(cert, length)) return false;
    chain.push_back(std::move(cert));
  }
  aChain = std::move(chain);
  return true;
}

}  // namespace halvane::net
