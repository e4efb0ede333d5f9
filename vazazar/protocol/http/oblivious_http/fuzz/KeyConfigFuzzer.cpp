// Random suite lists: the encoding has the documented layout, or the too-many-suites error.
#include <string.h>

#include "vazazar/protocol/http/oblivious_http/fuzz/FuzzSupport.h"

using namespace halvane::oblivious_http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const ohttp_fuzz::ServerKey& key = ohttp_fuzz::Key();
  if (aSize < 1) return 0;
  // The first byte repeats the list that far, so the 16-bit limit is reached from small inputs.
  const size_t repeat = 1 + aData[0];
  std::vector<SymmetricSuite> suites;
  for (size_t r = 0; r < repeat; ++r) {
    for (size_t i = 1; i + 4 <= aSize; i += 4) {
      suites.push_back({static_cast<uint16_t>(aData[i] << 8 | aData[i + 1]),
                        static_cast<uint16_t>(aData[i + 2] << 8 | aData[i + 3])});
    }
  }
  std::vector<uint8_t> encoded;
  OhttpResult result = encode_key_config(KeyConfig{aData[0], key.pub, suites}, &encoded);
  if (suites.size() >= 16384) {
    if (result.status != OhttpStatus::kTooManySymmetricSuites || !encoded.empty()) abort();
    return 0;
  }
  if (!result.ok() || encoded.size() != 37 + 4 * suites.size() || encoded[0] != aData[0] ||
      encoded[1] != 0x00 || encoded[2] != 0x20 ||
      size_t(encoded[35] << 8 | encoded[36]) != 4 * suites.size()) {
    abort();
  }
  for (size_t i = 0; i < suites.size(); ++i) {
    const uint8_t* at = encoded.data() + 37 + 4 * i;
    if ((at[0] << 8 | at[1]) != suites[i].kdf || (at[2] << 8 | at[3]) != suites[i].aead) abort();
  }
  return 0;
}
