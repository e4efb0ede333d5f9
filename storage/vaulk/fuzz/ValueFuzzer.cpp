// decode_value: any bytes decode or fail without overrun, and what decodes encodes back to the
// same leading bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "storage/vaulk/VaulkValue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string_view bytes(reinterpret_cast<const char*>(aData), aSize);
  halvane::vaulk::Value value;
  if (auto error = halvane::vaulk::DecodeValue(bytes, &value)) {
    (void)error->Debug();
    return 0;
  }
  const std::string encoded = halvane::vaulk::EncodeValue(value);
  if (bytes.substr(0, encoded.size()) != encoded) abort();
  return 0;
}
