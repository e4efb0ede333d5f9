/*
 * Supplies the cryptographic steps of Oblivious HTTP on top of the Wardlock library: encoding a
 * key configuration, opening an HPKE message and deriving the AEAD state that protects a response.
 * Failures come back as an OhttpResult carrying the library's error code, while a failed library
 * start or an unsupported KDF stops the process. ResponseAead owns its AEAD context and passes it
 * on by move. The library has to be initialised before the other functions use it, which
 * ensure_wardlock_initialised does once per process.
 */
#include "vazazar/protocol/http/oblivious_http/ObliviousHttpCrypto.h"

#include <string.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/hlvglue/Assertions.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::oblivious_http {

namespace {

std::once_flag sInitOnce;
// Stays false when the library was already running at the first call, so it tells who did the
// initialisation, not whether it was done.
std::atomic<bool> sInitialisedHere{false};

// Reads the library's current error, so it has to be called before another library call can
// replace it. In a return statement the code is captured before local key holders release their
// keys.
OhttpResult CryptoError() { return OhttpResult{OhttpStatus::kCryptoError, KT_GetError()}; }

// Writes the high byte first and drops anything above 16 bits, so callers must keep the value in
// range: 65532 becomes ff fc.
void AppendU16(std::vector<uint8_t>& aOut, uint32_t aValue) {
  aOut.push_back(static_cast<uint8_t>(aValue >> 8));
  aOut.push_back(static_cast<uint8_t>(aValue));
}

// Borrows the bytes, which must outlive the item. The size is narrowed to 32 bits, so callers
// check it beforehand. The const_cast is there because the item type takes a mutable pointer; the
// items made here serve as inputs.
WLItem ItemOf(std::span<const uint8_t> aBytes) {
  return WLItem{const_cast<uint8_t*>(aBytes.data()), static_cast<uint32_t>(aBytes.size())};
}

// Releases a derived key on every path.
struct KeyHolder {
  // Owned by this holder. A copied holder would release the same key twice, so holders stay local
  // and are not copied.
  PK11SymKey* key = nullptr;
  ~KeyHolder() { PK11_FreeSymKey(key); }
};

}  // namespace

const char* OhttpStatusMessage(OhttpStatus aStatus) {
  switch (aStatus) {
    case OhttpStatus::kOk:
      return "success";
    case OhttpStatus::kTooManySymmetricSuites:
      return "too many symmetric suites";
    case OhttpStatus::kCryptoError:
      return "crypto error";
  }
  return "unknown";
}

// Assignment first destroys the context this object holds, so that member needs its initial value
// before the body runs.
ResponseAead::ResponseAead(ResponseAead&& aOther) noexcept { *this = std::move(aOther); }

ResponseAead& ResponseAead::operator=(ResponseAead&& aOther) noexcept {
  // Without this check a self-move would destroy the context and then keep nothing.
  if (this != &aOther) {
    PK11_DestroyAEADContext(context);
    // Clearing the source leaves exactly one owner, so the two destructors do not destroy the same
    // context.
    context = std::exchange(aOther.context, nullptr);
    memcpy(nonce, aOther.nonce, sizeof(nonce));
    sequence = aOther.sequence;
    aead = aOther.aead;
    mode = aOther.mode;
  }
  return *this;
}

ResponseAead::~ResponseAead() { PK11_DestroyAEADContext(context); }

// Threads that call at the same time wait until the first has finished, so on return the library
// is ready for each of them. An initialisation done elsewhere is accepted as it is.
void ensure_wardlock_initialised() {
  std::call_once(sInitOnce, [] {
    if (Wardlock_IsInitialized()) {
      return;
    }
    if (Wardlock_NoDB_Init(nullptr) != WL_SUCCESS) {
      HLV_CRASH_UNSAFE_PRINTF("Wardlock_NoDB_Init failed: %d", static_cast<int>(KT_GetError()));
    }
    sInitialisedHere.store(true, std::memory_order_release);
  });
}

bool wardlock_initialised_here() { return sInitialisedHere.load(std::memory_order_acquire); }

// Writes key id, KEM id, public key, suite list length and then four bytes per suite. With a
// 32-byte key and one suite that is 1 + 2 + 32 + 2 + 4 = 41 bytes. The KEM id is fixed, so the
// public key must be an X25519 one. On failure the output is left empty.
OhttpResult encode_key_config(const KeyConfig& aConfig, std::vector<uint8_t>* aOut) {
  aOut->clear();
  // The suites' length must fit in 16 bits.
  if (aConfig.suites.size() >= 16384) {
    // 16383 suites take 65532 bytes, the most that fits; 16384 would take 65536.
    return OhttpResult{OhttpStatus::kTooManySymmetricSuites, 0};
  }
  uint8_t key[100];
  uint32_t keyLength = 0;
  if (PK11_HPKE_Serialize(aConfig.public_key, key, &keyLength, sizeof(key)) != WL_SUCCESS) {
    return CryptoError();
  }
  aOut->reserve(1 + 2 + keyLength + 2 + 4 * aConfig.suites.size());
  aOut->push_back(aConfig.key_id);
  AppendU16(*aOut, HPKE_KEM_X25519_SHA256);
  aOut->insert(aOut->end(), key, key + keyLength);
  AppendU16(*aOut, static_cast<uint32_t>(4 * aConfig.suites.size()));
  for (const SymmetricSuite& suite : aConfig.suites) {
    AppendU16(*aOut, suite.kdf);
    AppendU16(*aOut, suite.aead);
  }
  return OhttpResult{};
}

// The output is cleared first, so it is empty on failure and neither input may point into it.
OhttpResult hpke_open(HpkeContext* aContext, std::span<const uint8_t> aAad,
                      std::span<const uint8_t> aCiphertext, std::vector<uint8_t>* aPlaintext) {
  aPlaintext->clear();
  if (aCiphertext.size() > UINT32_MAX || aAad.size() > UINT32_MAX) {
    KT_SetError(WL_ERROR_BAD_DATA_LENGTH, 0);
    return CryptoError();
  }
  WLItem aad = ItemOf(aAad);
  WLItem ciphertext = ItemOf(aCiphertext);
  // Opening never yields more bytes than the ciphertext has, so its size is enough; the buffer is
  // cut to the real length afterwards.
  std::vector<uint8_t> plaintext(aCiphertext.size());
  uint32_t length = 0;
  if (PK11_HPKE_Open(aContext, &aad, &ciphertext, plaintext.data(), &length,
                     static_cast<uint32_t>(plaintext.size())) != WL_SUCCESS) {
    return CryptoError();
  }
  plaintext.resize(length);
  *aPlaintext = std::move(plaintext);
  return OhttpResult{};
}

// Derives the response key and nonce with HKDF: extract from the exported secret, salted with aEnc
// followed by the response nonce, then expand once with the label "key" and once with "nonce".
// Both sides must supply the same inputs to reach the same key. *aOut is assigned only on success.
OhttpResult make_response_aead(AeadMode aMode, uint16_t aKdf, uint16_t aAead,
                               PK11SymKey* aExportedSecret, std::span<const uint8_t> aEnc,
                               std::span<const uint8_t> aResponseNonce, ResponseAead* aOut) {
  if (aKdf != HPKE_KDF_HKDF_SHA256) {
    HLV_CRASH("not implemented");
  }
  if (aAead != HPKE_AEAD_AES_128_GCM && aAead != HPKE_AEAD_AES_256_GCM &&
      aAead != HPKE_AEAD_CHACHA20_POLY1305) {
    KT_SetError(WL_ERROR_INVALID_ALGORITHM, 0);
    return CryptoError();
  }
  // Subtracting from the limit avoids overflow in the sum, and the joined salt is then sure to fit
  // the item's 32-bit length.
  if (aEnc.size() > UINT32_MAX || aResponseNonce.size() > UINT32_MAX - aEnc.size()) {
    KT_SetError(WL_ERROR_BAD_DATA_LENGTH, 0);
    return CryptoError();
  }
  std::vector<uint8_t> saltBytes(aEnc.begin(), aEnc.end());
  saltBytes.insert(saltBytes.end(), aResponseNonce.begin(), aResponseNonce.end());
  WLItem salt = ItemOf(saltBytes);
  const WLAttribute operation =
      aMode == AeadMode::kSeal ? WL_ATTRIBUTE_ENCRYPT : WL_ATTRIBUTE_DECRYPT;

  KeyHolder prk;
  // The first two members select the step: extract here, expand in the two parameter sets below.
  // Running them separately lets both expansions share one extracted key.
  WLHkdfStepParams extract{1, 0, &salt, nullptr};
  prk.key = PK11_Derive(aExportedSecret, WL_MECHANISM_HKDF_DERIVE, &extract,
                        WL_MECHANISM_HKDF_SHA256, operation, 32);
  if (!prk.key) {
    return CryptoError();
  }
  const WLMechanism mechanism =
      aAead == HPKE_AEAD_CHACHA20_POLY1305 ? WL_MECHANISM_CHACHA20_POLY1305 : WL_MECHANISM_AES_GCM;
  uint8_t keyLabel[] = {'k', 'e', 'y'};
  WLItem keyInfo{keyLabel, sizeof(keyLabel)};
  WLHkdfStepParams expandKey{0, 1, nullptr, &keyInfo};
  KeyHolder key;
  // AES-128-GCM takes a 16-byte key; AES-256-GCM and ChaCha20-Poly1305 take 32 bytes.
  key.key = PK11_Derive(prk.key, WL_MECHANISM_HKDF_DERIVE, &expandKey, mechanism, operation,
                        aAead == HPKE_AEAD_AES_128_GCM ? 16 : 32);
  if (!key.key) {
    return CryptoError();
  }
  uint8_t nonceLabel[] = {'n', 'o', 'n', 'c', 'e'};
  WLItem nonceInfo{nonceLabel, sizeof(nonceLabel)};
  WLHkdfStepParams expandNonce{0, 1, nullptr, &nonceInfo};
  KeyHolder nonceKey;
  // Derived as data instead of a cipher key, since its 12 raw bytes are read out next.
  nonceKey.key = PK11_Derive(prk.key, WL_MECHANISM_HKDF_DATA, &expandNonce,
                             WL_MECHANISM_HKDF_DATA, operation, 12);
  if (!nonceKey.key) {
    return CryptoError();
  }
  ResponseAead state;
  uint32_t nonceLength = 0;
  if (PK11_ExtractKeyValue(nonceKey.key, state.nonce, &nonceLength, sizeof(state.nonce)) !=
      WL_SUCCESS) {
    return CryptoError();
  }
  if (nonceLength != sizeof(state.nonce)) {
    KT_SetError(WL_ERROR_BAD_DATA_LENGTH, 0);
    return CryptoError();
  }
  state.context = PK11_CreateAEADContext(key.key, mechanism, operation);
  if (!state.context) {
    return CryptoError();
  }
  state.sequence = 0;
  state.aead = aAead;
  state.mode = aMode;
  *aOut = std::move(state);
  return OhttpResult{};
}

}  // namespace halvane::oblivious_http
