// The cryptographic building blocks of Oblivious HTTP (RFC 9458) over wardlock3: the library's
// one-time start, key configurations, opening a sealed request and the response key schedule.
// Request and response framing, suite choice and the per-message AEAD calls are the caller's.
#ifndef VAZAZAR_PROTOCOL_HTTP_OBLIVIOUS_HTTP_OBLIVIOUSHTTPCRYPTO_H_
#define VAZAZAR_PROTOCOL_HTTP_OBLIVIOUS_HTTP_OBLIVIOUSHTTPCRYPTO_H_

#include <stdint.h>

#include <span>
#include <vector>

#include "platform/wardlock3/pk11pub.h"

namespace halvane::oblivious_http {

enum class OhttpStatus : uint8_t {
  kOk,
  kTooManySymmetricSuites,
  kCryptoError,
};

// The fixed message of a status.
const char* OhttpStatusMessage(OhttpStatus aStatus);

struct OhttpResult {
  OhttpStatus status = OhttpStatus::kOk;
  // KT_GetError's code for kCryptoError, else 0.
  int32_t code = 0;

  bool ok() const { return status == OhttpStatus::kOk; }
};

struct SymmetricSuite {
  uint16_t kdf;
  uint16_t aead;
};

struct KeyConfig {
  uint8_t key_id = 0;
  const WLPublicKey* public_key = nullptr;
  std::span<const SymmetricSuite> suites;
};

enum class AeadMode : uint8_t { kSeal = 0, kOpen = 1 };

// The AEAD of one encapsulated response: a message-mode context on the response key, the base
// nonce and the sequence number of the next message.
class ResponseAead {
 public:
  ResponseAead() = default;
  ResponseAead(const ResponseAead&) = delete;
  ResponseAead& operator=(const ResponseAead&) = delete;
  ResponseAead(ResponseAead&& aOther) noexcept;
  ResponseAead& operator=(ResponseAead&& aOther) noexcept;
  ~ResponseAead();

  PK11AEADContext* context = nullptr;
  uint8_t nonce[12] = {};
  uint64_t sequence = 0;
  uint16_t aead = 0;
  AeadMode mode = AeadMode::kSeal;
};

// Starts wardlock3 without a key database unless it runs already, once per process; a failure
// stops the process. wardlock_initialised_here() tells whether this process's call started it.
void ensure_wardlock_initialised();
bool wardlock_initialised_here();

// The key configuration's encoding (RFC 9458 section 3.1) into *aOut.
OhttpResult encode_key_config(const KeyConfig& aConfig, std::vector<uint8_t>* aOut);

// Opens one message on a recipient's HPKE context.
OhttpResult hpke_open(HpkeContext* aContext, std::span<const uint8_t> aAad,
                      std::span<const uint8_t> aCiphertext, std::vector<uint8_t>* aPlaintext);

// The response key schedule (RFC 9458 section 4.4) from the secret exported from the request's
// HPKE context. Only the KDF HKDF-SHA256 is implemented: another stops the process.
OhttpResult make_response_aead(AeadMode aMode, uint16_t aKdf, uint16_t aAead,
                               PK11SymKey* aExportedSecret, std::span<const uint8_t> aEnc,
                               std::span<const uint8_t> aResponseNonce, ResponseAead* aOut);

}  // namespace halvane::oblivious_http

#endif  // VAZAZAR_PROTOCOL_HTTP_OBLIVIOUS_HTTP_OBLIVIOUSHTTPCRYPTO_H_
