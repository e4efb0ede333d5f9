// The cipher strategy of encrypted storage files: authenticated decryption of one block's
// payload with its 32-byte cipher prefix under a 32-byte key, and the key's serialised form.
// It belongs to the quota manager; until that exists the decryption refuses.
#ifndef DOM_QUOTA_CIPHERSTRATEGY_H_
#define DOM_QUOTA_CIPHERSTRATEGY_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <optional>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"

namespace halvane::quota {

constexpr size_t kCipherKeyLength = 32;
constexpr size_t kCipherPrefixLength = 32;
using CipherKey = std::array<uint8_t, kCipherKeyLength>;

struct CipherStrategyHooks {
  // Decrypts aLength bytes of aInput into aOutput with the block's prefix under aKey; a failure
  // (a block that does not authenticate) is returned. Default: BQ_ERROR_NOT_IMPLEMENTED, there is
  // no cipher without the quota manager.
  bqresult (*decrypt)(const CipherKey& aKey, const uint8_t* aPrefix, const uint8_t* aInput,
                      size_t aLength, uint8_t* aOutput);
  // The key as the bytes that travel to another process. Default: the 32 key bytes.
  std::vector<uint8_t> (*serializeKey)(const CipherKey& aKey);
  // The key back from those bytes, or nothing when they are not a key. Default: exactly 32
  // bytes.
  std::optional<CipherKey> (*deserializeKey)(const std::vector<uint8_t>& aBytes);
};
halvane::Seam<CipherStrategyHooks>& CipherStrategySeam();
inline const CipherStrategyHooks& GetCipherStrategyHooks() { return CipherStrategySeam().Get(); }

}  // namespace halvane::quota

#endif  // DOM_QUOTA_CIPHERSTRATEGY_H_
