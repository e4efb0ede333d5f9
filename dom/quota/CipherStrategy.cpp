/*
 * Holds the current cipher hooks in a single seam and supplies the defaults: decryption refuses,
 * and a key is serialised as its 32 raw bytes.
 */
#include "dom/quota/CipherStrategy.h"

#include <string.h>

namespace halvane::quota {

namespace {

bqresult NoCipher(const CipherKey&, const uint8_t*, const uint8_t*, size_t, uint8_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

std::vector<uint8_t> RawKeyBytes(const CipherKey& aKey) {
  return std::vector<uint8_t>(aKey.begin(), aKey.end());
}

std::optional<CipherKey> RawKey(const std::vector<uint8_t>& aBytes) {
  // The size is checked before the copy: 31 or 33 bytes give no key, and memcpy cannot read past
  // aBytes.
  if (aBytes.size() != kCipherKeyLength) return std::nullopt;
  CipherKey key;
  memcpy(key.data(), aBytes.data(), kCipherKeyLength);
  return key;
}

constinit halvane::Seam<CipherStrategyHooks> sCipherStrategySeam({.decrypt = NoCipher,
                                                                  .serializeKey = RawKeyBytes,
                                                                  .deserializeKey = RawKey});

}  // namespace

halvane::Seam<CipherStrategyHooks>& CipherStrategySeam() { return sCipherStrategySeam; }

}  // namespace halvane::quota
