// The byte form of an optional certificate chain inside a TLS session token's payload, and the
// bounded reader that takes payloads apart. Little-endian; a chain is a presence byte (0 absent),
// a one-byte count and, per certificate, a 4-byte length (at most 65,536) and the bytes.
#ifndef VAZAZAR_BASE_SSLTOKENSCACHECODEC_H_
#define VAZAZAR_BASE_SSLTOKENSCACHECODEC_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <vector>

namespace halvane::net {

using CertChain = std::vector<std::vector<uint8_t>>;

constexpr size_t kMaxChainCertificates = 255;
constexpr uint32_t kMaxCertificateLength = 65536;

// Appends the chain's encoding. False (and nothing appended) for a chain of more than 255
// certificates: the token is then not stored, rather than stored with part of its chain.
bool WriteOptionalCertChain(std::vector<uint8_t>& aPayload, const std::optional<CertChain>& aChain);

// A cursor over a received payload; no read goes past its end. A false answer means the payload
// is malformed and nothing further is read from it.
class PayloadReader {
 public:
  PayloadReader(const uint8_t* aData, size_t aSize) : mSize(aSize), mData(aData) {}

  bool ReadByte(uint8_t* aByte);
  bool ReadBytes(std::vector<uint8_t>& aBytes, size_t aLength);
  // On false aChain keeps its previous value.
  bool ReadOptionalCertChain(std::optional<CertChain>& aChain);
  size_t Position() const { return mPosition; }

 private:
  bool ReadLE32(uint32_t* aValue);
  size_t Left() const { return mSize - mPosition; }

  const size_t mSize;
  const uint8_t* const mData;
  size_t mPosition = 0;
};

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_SSLTOKENSCACHECODEC_H_
