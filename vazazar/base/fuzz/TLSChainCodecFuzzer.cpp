// The certificate-chain reader of TLS session tokens over arbitrary bytes: reading never goes
// past the input, a failed read leaves the earlier value, and what was read encodes back to the
// bytes it came from (a presence byte other than 0 is written back as 1).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <optional>
#include <vector>

#include "vazazar/base/SSLTokensCacheCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  using namespace halvane::net;
  PayloadReader reader(aData, aSize);
  for (;;) {
    const size_t start = reader.Position();
    std::optional<CertChain> chain = CertChain{{0x42}};
    const std::optional<CertChain> before = chain;
    if (!reader.ReadOptionalCertChain(chain)) {
      if (chain != before) __builtin_trap();
      break;
    }
    if (reader.Position() > aSize) __builtin_trap();
    std::vector<uint8_t> encoded;
    if (!WriteOptionalCertChain(encoded, chain)) __builtin_trap();
    if (encoded.size() != reader.Position() - start) __builtin_trap();
    if (memcmp(encoded.data() + 1, aData + start + 1, encoded.size() - 1) != 0) __builtin_trap();
    if ((encoded[0] == 0) != (aData[start] == 0)) __builtin_trap();
  }
  return 0;
}
