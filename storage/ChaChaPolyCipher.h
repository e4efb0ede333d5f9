// One direction of ChaCha20-Poly1305 under a 32-byte key, for blocks that carry their own nonce
// and tag in a 32-byte trailer: bytes 0-11 the nonce, 12-15 filler, 16-31 the tag. Encrypting
// fills bytes 0-15 with fresh random bytes first. No associated data.
#ifndef STORAGE_CHACHAPOLYCIPHER_H_
#define STORAGE_CHACHAPOLYCIPHER_H_

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "kelcom/base/bqError.h"

struct PK11AEADContext;

namespace halvane::storage {

class ChaChaPolyCipher {
 public:
  enum Mode : uint8_t { kEncrypt = 0, kDecrypt = 1 };
  static constexpr size_t kKeyLength = 32;
  static constexpr size_t kBlockLength = 32;

  ChaChaPolyCipher() = default;
  ~ChaChaPolyCipher();
  ChaChaPolyCipher(const ChaChaPolyCipher&) = delete;
  ChaChaPolyCipher& operator=(const ChaChaPolyCipher&) = delete;

  // Starts the security services when needed (a process that cannot stops); BQ_ERROR_FAILURE
  // when the key or the context cannot be made.
  bqresult Init(Mode aMode, std::span<const uint8_t> aKey);
  // aInput into aOutput (equal lengths; the same buffer is allowed) with the trailer aBlock.
  // A failed tag check is BQ_ERROR_FAILURE-class (the library's error).
  bqresult Cipher(std::span<uint8_t, kBlockLength> aBlock, std::span<const uint8_t> aInput,
                  std::span<uint8_t> aOutput);
  // Drops the context and its key.
  void Release();

 private:
  Mode mMode = kEncrypt;
  PK11AEADContext* mContext = nullptr;
};

// The engine's result code for the security library's last error.
bqresult SecurityErrorResult();

}  // namespace halvane::storage

#endif  // STORAGE_CHACHAPOLYCIPHER_H_
