// The fixed server key of the fuzzers and a reader that splits the input into fields.
#ifndef VAZAZAR_PROTOCOL_HTTP_OBLIVIOUS_HTTP_FUZZ_FUZZSUPPORT_H_
#define VAZAZAR_PROTOCOL_HTTP_OBLIVIOUS_HTTP_FUZZ_FUZZSUPPORT_H_

#include <stdint.h>
#include <stdlib.h>

#include <span>

#include "vazazar/protocol/http/oblivious_http/ObliviousHttpCrypto.h"

namespace ohttp_fuzz {

struct ServerKey {
  WLPrivateKey* priv;
  WLPublicKey* pub;
};

inline const ServerKey& Key() {
  static const ServerKey sKey = [] {
    halvane::oblivious_http::ensure_wardlock_initialised();
    uint8_t raw[32];
    for (int i = 0; i < 32; ++i) raw[i] = static_cast<uint8_t>(0x3c + 7 * i);
    ServerKey key{PK11_ImportX25519PrivateKey(raw, sizeof(raw)), nullptr};
    key.pub = SECKEY_ConvertToPublicKey(key.priv);
    if (!key.priv || !key.pub) abort();
    return key;
  }();
  return sKey;
}

// Takes a one-byte length and that many bytes (fewer at the end of the input).
class Reader {
 public:
  Reader(const uint8_t* aData, size_t aSize) : mRest(aData, aSize) {}
  uint8_t Byte() {
    if (mRest.empty()) return 0;
    uint8_t b = mRest[0];
    mRest = mRest.subspan(1);
    return b;
  }
  std::span<const uint8_t> Field() {
    size_t length = Byte();
    if (length > mRest.size()) length = mRest.size();
    std::span<const uint8_t> field = mRest.first(length);
    mRest = mRest.subspan(length);
    return field;
  }
  std::span<const uint8_t> Rest() const { return mRest; }

 private:
  std::span<const uint8_t> mRest;
};

inline void RequireCryptoErrorOrSuccess(const halvane::oblivious_http::OhttpResult& aResult) {
  using halvane::oblivious_http::OhttpStatus;
  if (aResult.status != OhttpStatus::kOk &&
      (aResult.status != OhttpStatus::kCryptoError || aResult.code >= 0)) {
    abort();
  }
}

}  // namespace ohttp_fuzz

#endif  // VAZAZAR_PROTOCOL_HTTP_OBLIVIOUS_HTTP_FUZZ_FUZZSUPPORT_H_
