// Feeds arbitrary buffers to the compressed-container decoder: the first byte picks the magic,
// the rest is the container. A decode must answer with a result and read nothing outside the
// buffer; a payload it accepts must encode and decode back to itself.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <span>
#include <string_view>

#include "kelcom/encoding/Lz4Container.h"

namespace {

void Check(bool aHolds) {
  if (!aHolds) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) {
    return 0;
  }
  const std::string_view magic =
      aData[0] & 1 ? std::string_view("hlvJSSCLz40v001") : halvane::kLz4ContainerMagic;
  const std::span<const char> buffer(reinterpret_cast<const char*>(aData) + 1, aSize - 1);
  bqTArray<uint8_t> payload;
  const bqresult rv = halvane::DecodeLz4Container(buffer, magic, payload);
  if (BQ_FAILED(rv)) {
    Check(rv == BQ_ERROR_UNEXPECTED && payload.IsEmpty());
    return 0;
  }
  bqTArray<uint8_t> packed;
  Check(halvane::EncodeLz4Container(
            std::span<const char>(reinterpret_cast<const char*>(payload.Elements()),
                                  payload.Length()),
            magic, packed) == BQ_OK);
  bqTArray<uint8_t> again;
  Check(halvane::DecodeLz4Container(std::span<const uint8_t>(packed.Elements(), packed.Length()),
                                    magic, again) == BQ_OK);
  Check(again.Length() == payload.Length() &&
        (payload.IsEmpty() || memcmp(again.Elements(), payload.Elements(), payload.Length()) == 0));
  return 0;
}
