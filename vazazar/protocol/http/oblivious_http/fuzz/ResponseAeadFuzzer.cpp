// The response key schedule over a random encapsulated key and response nonce, then one opening
// of a random response under it: success or crypto errors only.
#include <string.h>

#include "vazazar/protocol/http/oblivious_http/fuzz/FuzzSupport.h"

using namespace halvane::oblivious_http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  (void)ohttp_fuzz::Key();
  ohttp_fuzz::Reader reader(aData, aSize);
  const uint16_t aead = static_cast<uint16_t>(1 + reader.Byte() % 3);
  std::span<const uint8_t> secretBytes = reader.Field();
  std::span<const uint8_t> enc = reader.Field();
  std::span<const uint8_t> nonce = reader.Field();
  std::span<const uint8_t> aad = reader.Field();
  std::span<const uint8_t> ciphertext = reader.Rest();
  uint8_t secret[32] = {};
  memcpy(secret, secretBytes.data(), secretBytes.size() < 32 ? secretBytes.size() : 32);
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  WLItem secretItem{secret, aead == HPKE_AEAD_AES_128_GCM ? 16u : 32u};
  PK11SymKey* key = PK11_ImportSymKey(slot, WL_MECHANISM_HKDF_SHA256, WL_ORIGIN_UNWRAP,
                                      WL_ATTRIBUTE_DECRYPT, &secretItem, nullptr);
  PK11_FreeSlot(slot);
  if (!key) abort();
  ResponseAead state;
  OhttpResult result =
      make_response_aead(AeadMode::kOpen, HPKE_KDF_HKDF_SHA256, aead, key, enc, nonce, &state);
  ohttp_fuzz::RequireCryptoErrorOrSuccess(result);
  if (result.ok() && ciphertext.size() >= 16) {
    std::vector<uint8_t> out(ciphertext.size());
    uint8_t tag[16];
    memcpy(tag, ciphertext.data() + ciphertext.size() - 16, 16);
    // A forged response fails its tag; both outcomes are fine.
    (void)PK11_AEADOp(state.context, state.nonce, 12, aad.data(), static_cast<uint32_t>(aad.size()),
                      out.data(), tag, 16, ciphertext.data(),
                      static_cast<uint32_t>(ciphertext.size() - 16));
  }
  PK11_FreeSymKey(key);
  return 0;
}
