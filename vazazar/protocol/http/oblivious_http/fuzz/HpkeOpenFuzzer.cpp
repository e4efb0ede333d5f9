// A random encapsulated key, associated data and ciphertext opened by the server: success or a
// crypto error carrying a library error, never anything else.
#include "vazazar/protocol/http/oblivious_http/fuzz/FuzzSupport.h"

using namespace halvane::oblivious_http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const ohttp_fuzz::ServerKey& key = ohttp_fuzz::Key();
  ohttp_fuzz::Reader reader(aData, aSize);
  const uint16_t aead = static_cast<uint16_t>(1 + reader.Byte() % 3);
  std::span<const uint8_t> enc = reader.Field();
  std::span<const uint8_t> aad = reader.Field();
  std::span<const uint8_t> ciphertext = reader.Rest();
  HpkeContext* context =
      PK11_HPKE_NewContext(HPKE_KEM_X25519_SHA256, HPKE_KDF_HKDF_SHA256, aead, nullptr, nullptr);
  if (!context) abort();
  WLItem encItem{const_cast<uint8_t*>(enc.data()), static_cast<uint32_t>(enc.size())};
  if (PK11_HPKE_SetupR(context, key.pub, key.priv, &encItem, nullptr) == WL_SUCCESS) {
    std::vector<uint8_t> plaintext;
    ohttp_fuzz::RequireCryptoErrorOrSuccess(hpke_open(context, aad, ciphertext, &plaintext));
  }
  PK11_HPKE_DestroyContext(context);
  return 0;
}
