// HPKE (RFC 9180) in base mode with DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and the three AEADs,
// over OpenSSL's X25519, HKDF and the library's own message-mode AEAD contexts.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <string.h>

#include <new>
#include <vector>

#include "platform/wardlock3/detail/Pk11Keys.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/wardlock3/pk11pub.h"

// Lets two parties agree on keys by X25519 and then protect a numbered run of messages. A context
// comes from PK11_HPKE_NewContext, takes one successful PK11_HPKE_SetupS or PK11_HPKE_SetupR, then
// seals on the sender's side or opens on the receiver's, and ends in PK11_HPKE_DestroyContext.
// Either setup computes a Diffie-Hellman result, which SharedSecret turns into a shared secret and
// Schedule into an AEAD context, a base nonce and an exporter secret. Each side counts its
// messages by itself, so opens must follow the order of the seals.
struct WLPublicKey {
  EVP_PKEY* mKey;
};

struct WLPrivateKey {
  EVP_PKEY* mKey;
};

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kHashLength = 32;
constexpr uint32_t kNonceLength = 12;

void Fail(KTErrorCode aCode) { KT_SetError(aCode, 0); }

// Erases its bytes when it goes away: every secret of the schedule lives in one.
struct Secret {
  Bytes mBytes;
  ~Secret() {
    if (!mBytes.empty()) OPENSSL_cleanse(mBytes.data(), mBytes.size());
  }
};

void Append(Bytes& aOut, const void* aData, size_t aLength) {
  const auto* bytes = static_cast<const uint8_t*>(aData);
  aOut.insert(aOut.end(), bytes, bytes + aLength);
}

void AppendText(Bytes& aOut, const char* aText) { Append(aOut, aText, strlen(aText)); }

void AppendU16(Bytes& aOut, uint32_t aValue) {
  aOut.push_back(static_cast<uint8_t>(aValue >> 8));
  aOut.push_back(static_cast<uint8_t>(aValue));
}

void AppendItem(Bytes& aOut, const WLItem* aItem) {
  if (aItem && aItem->len > 0) Append(aOut, aItem->data, aItem->len);
}

bool ItemUsable(const WLItem* aItem) { return !aItem || aItem->len == 0 || aItem->data; }

// One HKDF step; aExtract picks extract (salt, key material) over expand (key, info).
bool Hkdf(bool aExtract, const Bytes& aSaltOrKey, const Bytes& aIkmOrInfo, size_t aLength,
          Bytes& aOut) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (!context) return false;
  char digest[] = "SHA256";
  char extractOnly[] = "EXTRACT_ONLY";
  char expandOnly[] = "EXPAND_ONLY";
  // OpenSSL wants a key buffer even when it is empty.
  uint8_t empty = 0;
  OSSL_PARAM params[5];
  size_t count = 0;
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[count++] =
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, aExtract ? extractOnly : expandOnly, 0);
  if (aExtract) {
    params[count++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, aIkmOrInfo.empty() ? &empty : const_cast<uint8_t*>(aIkmOrInfo.data()),
        aIkmOrInfo.size());
    if (!aSaltOrKey.empty()) {
      params[count++] = OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(aSaltOrKey.data()), aSaltOrKey.size());
    }
    aLength = kHashLength;
  } else {
    params[count++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(aSaltOrKey.data()), aSaltOrKey.size());
    if (!aIkmOrInfo.empty()) {
      params[count++] = OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(aIkmOrInfo.data()), aIkmOrInfo.size());
    }
  }
  params[count] = OSSL_PARAM_construct_end();
  // aOut is overwritten here while the parameters already point at the inputs, so it must not be
  // the same object as either of them.
  aOut.assign(aLength, 0);
  const bool ok = EVP_KDF_derive(context, aOut.data(), aLength, params) == 1;
  EVP_KDF_CTX_free(context);
  return ok;
}

// AES-256-GCM and ChaCha20-Poly1305 both take 32 bytes. An unknown id would get 32 as well, so
// PK11_HPKE_ValidateParameters has to come first.
uint32_t KeyLengthOf(uint16_t aAead) { return aAead == HPKE_AEAD_AES_128_GCM ? 16 : 32; }

// Both AES suites map to one mechanism; the key length from KeyLengthOf, 16 or 32, is what makes
// AeadCipherFor pick AES-128 or AES-256.
WLMechanism MechanismOf(uint16_t aAead) {
  return aAead == HPKE_AEAD_CHACHA20_POLY1305 ? WL_MECHANISM_CHACHA20_POLY1305
                                              : WL_MECHANISM_AES_GCM;
}

bool RawPublic(EVP_PKEY* aKey, uint8_t (&aOut)[HPKE_X25519_KEY_LENGTH]) {
  size_t length = HPKE_X25519_KEY_LENGTH;
  return EVP_PKEY_get_raw_public_key(aKey, aOut, &length) == 1 &&
         length == HPKE_X25519_KEY_LENGTH;
}

// X25519 between a private and a public key; fails on the all-zero result of a small-order key.
bool Dh(EVP_PKEY* aPrivate, EVP_PKEY* aPublic, Secret& aOut) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(aPrivate, nullptr);
  size_t length = HPKE_X25519_KEY_LENGTH;
  aOut.mBytes.assign(length, 0);
  const bool ok = context && EVP_PKEY_derive_init(context) == 1 &&
                  EVP_PKEY_derive_set_peer(context, aPublic) == 1 &&
                  EVP_PKEY_derive(context, aOut.mBytes.data(), &length) == 1 &&
                  length == HPKE_X25519_KEY_LENGTH;
  EVP_PKEY_CTX_free(context);
  return ok;
}

EVP_PKEY* PublicFromRaw(const uint8_t* aRaw, uint32_t aLength) {
  if (!aRaw || aLength != HPKE_X25519_KEY_LENGTH) return nullptr;
  return EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, aRaw, aLength);
}

}  // namespace

// Must not be copied or moved: mEncItem points into the object's own mEnc, and mAead_ is a plain
// owning pointer that PK11_HPKE_DestroyContext releases, not the delete itself. The three
// algorithm ids have no initial value; PK11_HPKE_NewContext fills them in after validating them.
// mAead is the id of the algorithm, mAead_ the working cipher context.
struct HpkeContext {
  uint16_t mKem;
  uint16_t mKdf;
  uint16_t mAead;
  // Set as the last act of Schedule, so a failed setup leaves the context closed to messages but
  // open to another setup.
  bool mSetUp = false;
  bool mSender = false;
  uint64_t mSequence = 0;
  // Set when mSequence wraps to 0 after 2^64 messages; going on would repeat nonces.
  bool mExhausted = false;
  uint8_t mEnc[HPKE_X25519_KEY_LENGTH];
  WLItem mEncItem = {nullptr, 0};
  Secret mBaseNonce;
  Secret mExporterSecret;
  // Ten bytes, "HPKE" and three 2-byte ids, which tie each derived value to the chosen algorithms.
  // The KEM's own derivations use the 5-byte KemSuiteId instead, which keeps the two stages apart.
  Bytes SuiteId() const {
    Bytes id;
    AppendText(id, "HPKE");
    AppendU16(id, mKem);
    AppendU16(id, mKdf);
    AppendU16(id, mAead);
    return id;
  }

  static Bytes KemSuiteId() {
    Bytes id;
    AppendText(id, "KEM");
    AppendU16(id, HPKE_KEM_X25519_SHA256);
    return id;
  }

  // The joined input is held in a Secret because aIkm can be the Diffie-Hellman result. The label
  // keeps one use of HKDF apart from another; changing a label or the order of the parts on one
  // side alone would give the two parties different keys.
  static bool LabeledExtract(const Bytes& aSuite, const Bytes& aSalt, const char* aLabel,
                             const Bytes& aIkm, Bytes& aOut) {
    Secret labeled;
    AppendText(labeled.mBytes, "HPKE-v1");
    Append(labeled.mBytes, aSuite.data(), aSuite.size());
    AppendText(labeled.mBytes, aLabel);
    Append(labeled.mBytes, aIkm.data(), aIkm.size());
    return Hkdf(true, aSalt, labeled.mBytes, kHashLength, aOut);
  }

  // The requested length is part of the hashed input, so a shorter output is not a prefix of a
  // longer one. For an AES-128 key the input is 2 bytes of length (00 10), 7 of version text, 10
  // of suite, 3 of label and 65 of schedule context, 87 in all.
  static bool LabeledExpand(const Bytes& aSuite, const Bytes& aPrk, const char* aLabel,
                            const Bytes& aInfo, uint32_t aLength, Bytes& aOut) {
    Bytes labeled;
    AppendU16(labeled, aLength);
    AppendText(labeled, "HPKE-v1");
    Append(labeled, aSuite.data(), aSuite.size());
    AppendText(labeled, aLabel);
    Append(labeled, aInfo.data(), aInfo.size());
    return Hkdf(false, aPrk, labeled, aLength, aOut);
  }

  // The DHKEM's ExtractAndExpand over the Diffie-Hellman result and the two public keys.
  static bool SharedSecret(const Secret& aDh, const uint8_t* aEnc, const uint8_t* aRecipient,
                           Secret& aOut) {
    Bytes kemContext;
    // The sender's key goes first and the recipient's second, on both sides; swapping them in one
    // setup would give the two parties different secrets.
    Append(kemContext, aEnc, HPKE_X25519_KEY_LENGTH);
    Append(kemContext, aRecipient, HPKE_X25519_KEY_LENGTH);
    Secret prk;
    const Bytes suite = KemSuiteId();
    return LabeledExtract(suite, Bytes(), "eae_prk", aDh.mBytes, prk.mBytes) &&
           LabeledExpand(suite, prk.mBytes, "shared_secret", kemContext, kHashLength,
                         aOut.mBytes);
  }

  // The key schedule of the base mode; leaves the context ready to seal or open.
  bool Schedule(const Secret& aShared, const WLItem* aInfo, const uint8_t* aEnc, bool aSender) {
    const Bytes suite = SuiteId();
    Bytes pskIdHash, infoHash, info;
    AppendItem(info, aInfo);
    // Base mode has no pre-shared key, so its id is hashed as an empty input. The hash still has
    // to be there, because the schedule context has a fixed layout of 1 + 32 + 32 = 65 bytes.
    if (!LabeledExtract(suite, Bytes(), "psk_id_hash", Bytes(), pskIdHash) ||
        !LabeledExtract(suite, Bytes(), "info_hash", info, infoHash)) {
      return false;
    }
    Bytes context;
    context.push_back(0);  // base mode
    Append(context, pskIdHash.data(), pskIdHash.size());
    Append(context, infoHash.data(), infoHash.size());
    Secret secret, key;
    if (!LabeledExtract(suite, aShared.mBytes, "secret", Bytes(), secret.mBytes) ||
        !LabeledExpand(suite, secret.mBytes, "key", context, KeyLengthOf(mAead), key.mBytes) ||
        !LabeledExpand(suite, secret.mBytes, "base_nonce", context, kNonceLength,
                       mBaseNonce.mBytes) ||
        !LabeledExpand(suite, secret.mBytes, "exp", context, kHashLength,
                       mExporterSecret.mBytes)) {
      return false;
    }
    PK11SymKey* aeadKey = wardlock::detail::NewSymKey(MechanismOf(mAead), key.mBytes.data(),
                                                      static_cast<uint32_t>(key.mBytes.size()));
    if (!aeadKey) return false;
    mAead_ = PK11_CreateAEADContext(aeadKey, MechanismOf(mAead),
                                    aSender ? WL_ATTRIBUTE_ENCRYPT : WL_ATTRIBUTE_DECRYPT);
    // PK11_CreateAEADContext has loaded the key into its cipher and keeps no pointer to it, so the
    // temporary key can go whether or not that call succeeded.
    PK11_FreeSymKey(aeadKey);
    if (!mAead_) return false;
    memcpy(mEnc, aEnc, HPKE_X25519_KEY_LENGTH);
    mEncItem = {mEnc, HPKE_X25519_KEY_LENGTH};
    mSender = aSender;
    mSetUp = true;
    return true;
  }

  // XORs the counter into the last eight bytes, lowest byte last; the first four stay as derived.
  // Sequence 0 gives the base nonce itself, and sequence 258 (0x0102) XORs 0x02 into aNonce[11]
  // and 0x01 into aNonce[10]. The counter is not advanced here: PK11_HPKE_Seal and PK11_HPKE_Open
  // do that after success.
  void NextNonce(uint8_t (&aNonce)[kNonceLength]) const {
    memcpy(aNonce, mBaseNonce.mBytes.data(), kNonceLength);
    for (int i = 0; i < 8; ++i) {
      aNonce[kNonceLength - 1 - i] ^= static_cast<uint8_t>(mSequence >> (8 * i));
    }
  }

  PK11AEADContext* mAead_ = nullptr;  // the message-mode context of the schedule's key
};

extern "C" {

WLPrivateKey* PK11_ImportX25519PrivateKey(const uint8_t* aRaw, uint32_t aLength) {
  if (!aRaw || aLength != HPKE_X25519_KEY_LENGTH) {
    Fail(WL_ERROR_INVALID_KEY);
    return nullptr;
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, aRaw, aLength);
  if (!key) {
    Fail(WL_ERROR_INVALID_KEY);
    return nullptr;
  }
  auto* result = new (std::nothrow) WLPrivateKey{key};
  if (!result) {
    EVP_PKEY_free(key);
    Fail(WL_ERROR_NO_MEMORY);
  }
  return result;
}

WLPublicKey* SECKEY_ConvertToPublicKey(const WLPrivateKey* aKey) {
  uint8_t raw[HPKE_X25519_KEY_LENGTH];
  if (!aKey || !RawPublic(aKey->mKey, raw)) {
    Fail(WL_ERROR_INVALID_KEY);
    return nullptr;
  }
  // Rebuilding the key from its raw public bytes gives a result that holds no private part and
  // lives independently of aKey.
  EVP_PKEY* key = PublicFromRaw(raw, sizeof(raw));
  auto* result = key ? new (std::nothrow) WLPublicKey{key} : nullptr;
  if (!result) {
    EVP_PKEY_free(key);
    Fail(WL_ERROR_NO_MEMORY);
  }
  return result;
}

void SECKEY_DestroyPublicKey(WLPublicKey* aKey) {
  if (!aKey) return;
  EVP_PKEY_free(aKey->mKey);
  delete aKey;
}

void SECKEY_DestroyPrivateKey(WLPrivateKey* aKey) {
  if (!aKey) return;
  EVP_PKEY_free(aKey->mKey);  // cleanses the key
  delete aKey;
}

WLStatus PK11_HPKE_ValidateParameters(uint16_t aKem, uint16_t aKdf, uint16_t aAead) {
  if (aKem != HPKE_KEM_X25519_SHA256 || aKdf != HPKE_KDF_HKDF_SHA256 ||
      (aAead != HPKE_AEAD_AES_128_GCM && aAead != HPKE_AEAD_AES_256_GCM &&
       aAead != HPKE_AEAD_CHACHA20_POLY1305)) {
    Fail(WL_ERROR_INVALID_ALGORITHM);
    return WL_FAILURE;
  }
  return WL_SUCCESS;
}

HpkeContext* PK11_HPKE_NewContext(uint16_t aKem, uint16_t aKdf, uint16_t aAead,
                                  const WLItem* aPsk, const WLItem* aPskId) {
  if (!Wardlock_IsInitialized()) {
    Fail(WL_ERROR_NOT_INITIALIZED);
    return nullptr;
  }
  if ((aPsk && aPsk->len > 0) || (aPskId && aPskId->len > 0)) {
    Fail(WL_ERROR_INVALID_ARGS);
    return nullptr;
  }
  if (PK11_HPKE_ValidateParameters(aKem, aKdf, aAead) != WL_SUCCESS) {
    return nullptr;
  }
  auto* context = new (std::nothrow) HpkeContext;
  if (!context) {
    Fail(WL_ERROR_NO_MEMORY);
    return nullptr;
  }
  context->mKem = aKem;
  context->mKdf = aKdf;
  context->mAead = aAead;
  return context;
}

void PK11_HPKE_DestroyContext(HpkeContext* aContext) {
  if (!aContext) return;
  // The AEAD context is still null if no setup succeeded, which PK11_DestroyAEADContext accepts.
  // The delete then erases the base nonce and the exporter secret through their Secret members.
  PK11_DestroyAEADContext(aContext->mAead_);
  delete aContext;
}

WLStatus PK11_HPKE_SetupS(HpkeContext* aContext, const WLPublicKey* aEphemeralPublic,
                          const WLPrivateKey* aEphemeralPrivate, const WLPublicKey* aRecipient,
                          const WLItem* aInfo) {
  // The ephemeral pair must be given whole or not at all; with neither half, a fresh key is
  // generated below. Negating both pointers turns them into truth values that can be compared.
  if (!aContext || !aRecipient || !ItemUsable(aInfo) ||
      (!aEphemeralPublic != !aEphemeralPrivate)) {
    Fail(WL_ERROR_INVALID_ARGS);
    return WL_FAILURE;
  }
  // A second setup would overwrite mAead_ without freeing the first AEAD context, and mSequence
  // would not start again from 0.
  if (aContext->mSetUp) {
    Fail(WL_ERROR_BAD_STATE);
    return WL_FAILURE;
  }
  EVP_PKEY* ephemeral = nullptr;
  if (aEphemeralPrivate) {
    ephemeral = aEphemeralPrivate->mKey;
    // The extra reference lets the single EVP_PKEY_free below serve a caller's key and a generated
    // one alike.
    EVP_PKEY_up_ref(ephemeral);
  } else {
    EVP_PKEY_CTX* generator = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    if (!generator || EVP_PKEY_keygen_init(generator) != 1 ||
        EVP_PKEY_keygen(generator, &ephemeral) != 1) {
      ephemeral = nullptr;
    }
    EVP_PKEY_CTX_free(generator);
    if (!ephemeral) {
      Fail(WL_ERROR_RANDOM_FAILED);
      return WL_FAILURE;
    }
  }
  uint8_t enc[HPKE_X25519_KEY_LENGTH];
  uint8_t recipient[HPKE_X25519_KEY_LENGTH];
  Secret dh, shared;
  // enc, the bytes the receiver will need, is computed from the private half, so it belongs to the
  // key that is used for the exchange.
  const bool ok = RawPublic(ephemeral, enc) && RawPublic(aRecipient->mKey, recipient) &&
                  Dh(ephemeral, aRecipient->mKey, dh);
  EVP_PKEY_free(ephemeral);
  if (!ok) {
    Fail(WL_ERROR_INVALID_KEY);
    return WL_FAILURE;
  }
  if (!HpkeContext::SharedSecret(dh, enc, recipient, shared) ||
      !aContext->Schedule(shared, aInfo, enc, true)) {
    Fail(WL_ERROR_LIBRARY_FAILURE);
    return WL_FAILURE;
  }
  return WL_SUCCESS;
}

WLStatus PK11_HPKE_SetupR(HpkeContext* aContext, const WLPublicKey* aRecipientPublic,
                          const WLPrivateKey* aRecipientPrivate, const WLItem* aEnc,
                          const WLItem* aInfo) {
  if (!aContext || !aRecipientPublic || !aRecipientPrivate || !aEnc || !ItemUsable(aInfo)) {
    Fail(WL_ERROR_INVALID_ARGS);
    return WL_FAILURE;
  }
  if (aContext->mSetUp) {
    Fail(WL_ERROR_BAD_STATE);
    return WL_FAILURE;
  }
  // Mirrors the sender: the ephemeral public key meets the recipient's private key, and X25519
  // gives both sides the same result. Null data or a wrong length in aEnc makes PublicFromRaw
  // return null, so aEnc->data is a full key wherever it is read below.
  EVP_PKEY* ephemeral = PublicFromRaw(aEnc->data, aEnc->len);
  uint8_t recipient[HPKE_X25519_KEY_LENGTH];
  Secret dh, shared;
  const bool ok = ephemeral && RawPublic(aRecipientPublic->mKey, recipient) &&
                  Dh(aRecipientPrivate->mKey, ephemeral, dh);
  EVP_PKEY_free(ephemeral);
  if (!ok) {
    Fail(WL_ERROR_INVALID_KEY);
    return WL_FAILURE;
  }
  if (!HpkeContext::SharedSecret(dh, aEnc->data, recipient, shared) ||
      !aContext->Schedule(shared, aInfo, aEnc->data, false)) {
    Fail(WL_ERROR_LIBRARY_FAILURE);
    return WL_FAILURE;
  }
  return WL_SUCCESS;
}

const WLItem* PK11_HPKE_GetEncapPubKey(const HpkeContext* aContext) {
  if (!aContext || !aContext->mSetUp) {
    Fail(WL_ERROR_BAD_STATE);
    return nullptr;
  }
  // Points into the context: valid until PK11_HPKE_DestroyContext and not for the caller to free.
  return &aContext->mEncItem;
}

WLStatus PK11_HPKE_Seal(HpkeContext* aContext, const WLItem* aAad, const WLItem* aPt,
                        uint8_t* aOut, uint32_t* aOutLength, uint32_t aMaxOut) {
  if (!aContext || !aPt || !ItemUsable(aPt) || !ItemUsable(aAad) || !aOut || !aOutLength) {
    Fail(WL_ERROR_INVALID_ARGS);
    return WL_FAILURE;
  }
  if (!aContext->mSetUp || !aContext->mSender || aContext->mExhausted) {
    Fail(WL_ERROR_BAD_STATE);
    return WL_FAILURE;
  }
  // Without the first test, a length near UINT32_MAX would wrap the sum to a small number and pass
  // the second.
  if (aPt->len > UINT32_MAX - HPKE_TAG_LENGTH || aMaxOut < aPt->len + HPKE_TAG_LENGTH) {
    Fail(WL_ERROR_OUTPUT_LEN);
    return WL_FAILURE;
  }
  uint8_t nonce[kNonceLength];
  aContext->NextNonce(nonce);
  // The tag goes straight after the ciphertext in the same buffer, so with a 16-byte tag 100 bytes
  // of plaintext give 116 bytes of output, the tag at offset 100.
  if (PK11_AEADOp(aContext->mAead_, nonce, kNonceLength, aAad ? aAad->data : nullptr,
                  aAad ? aAad->len : 0, aOut, aOut + aPt->len, HPKE_TAG_LENGTH, aPt->data,
                  aPt->len) != WL_SUCCESS) {
    return WL_FAILURE;
  }
  *aOutLength = aPt->len + HPKE_TAG_LENGTH;
  // The counter moves only after success. It wraps to 0 once the message numbered 2^64 - 1 is
  // done, so that last nonce is still used, but none after it.
  if (++aContext->mSequence == 0) aContext->mExhausted = true;
  return WL_SUCCESS;
}

WLStatus PK11_HPKE_Open(HpkeContext* aContext, const WLItem* aAad, const WLItem* aCt,
                        uint8_t* aOut, uint32_t* aOutLength, uint32_t aMaxOut) {
  if (!aContext || !aCt || !ItemUsable(aCt) || !ItemUsable(aAad) || !aOutLength ||
      (!aOut && aCt->len > HPKE_TAG_LENGTH)) {
    Fail(WL_ERROR_INVALID_ARGS);
    return WL_FAILURE;
  }
  if (!aContext->mSetUp || aContext->mSender || aContext->mExhausted) {
    Fail(WL_ERROR_BAD_STATE);
    return WL_FAILURE;
  }
  if (aCt->len < HPKE_TAG_LENGTH) {
    Fail(WL_ERROR_BAD_DATA);
    return WL_FAILURE;
  }
  const uint32_t length = aCt->len - HPKE_TAG_LENGTH;
  if (aMaxOut < length) {
    Fail(WL_ERROR_OUTPUT_LEN);
    return WL_FAILURE;
  }
  uint8_t nonce[kNonceLength];
  aContext->NextNonce(nonce);
  uint8_t tag[HPKE_TAG_LENGTH];
  // Undoes the layout of PK11_HPKE_Seal: the last HPKE_TAG_LENGTH bytes are the tag, and what
  // precedes them is ciphertext.
  memcpy(tag, aCt->data + length, HPKE_TAG_LENGTH);
  uint8_t scratch = 0;
  if (PK11_AEADOp(aContext->mAead_, nonce, kNonceLength, aAad ? aAad->data : nullptr,
                  aAad ? aAad->len : 0, aOut ? aOut : &scratch, tag, HPKE_TAG_LENGTH, aCt->data,
                  length) != WL_SUCCESS) {
    // Erases plaintext that was written before the tag was found wrong. aOut cannot be null here,
    // as a null aOut with any ciphertext was refused above. mSequence stays where it was, so a
    // forged or damaged message does not stop the genuine one from being opened next.
    if (length > 0) OPENSSL_cleanse(aOut, length);
    return WL_FAILURE;
  }
  *aOutLength = length;
  if (++aContext->mSequence == 0) aContext->mExhausted = true;
  return WL_SUCCESS;
}

// Either side may call this after setup and gets the same bytes for the same exporter context and
// length, however many messages have passed, since mSequence plays no part. The result is typed as
// an HKDF key: it can be the base key of PK11_Derive but not go directly into
// PK11_CreateAEADContext.
WLStatus PK11_HPKE_ExportSecret(HpkeContext* aContext, const WLItem* aExporterContext,
                                uint32_t aLength, PK11SymKey** aOut) {
  if (!aContext || !aOut || !ItemUsable(aExporterContext) || aLength < 1 || aLength > 32) {
    Fail(WL_ERROR_INVALID_ARGS);
    return WL_FAILURE;
  }
  *aOut = nullptr;
  if (!aContext->mSetUp) {
    Fail(WL_ERROR_BAD_STATE);
    return WL_FAILURE;
  }
  Bytes exporterContext;
  AppendItem(exporterContext, aExporterContext);
  Secret exported;
  if (!HpkeContext::LabeledExpand(aContext->SuiteId(), aContext->mExporterSecret.mBytes, "sec",
                                  exporterContext, aLength, exported.mBytes)) {
    Fail(WL_ERROR_LIBRARY_FAILURE);
    return WL_FAILURE;
  }
  *aOut = wardlock::detail::NewSymKey(WL_MECHANISM_HKDF_SHA256, exported.mBytes.data(), aLength);
  if (!*aOut) {
    Fail(WL_ERROR_NO_MEMORY);
    return WL_FAILURE;
  }
  return WL_SUCCESS;
}

WLStatus PK11_HPKE_Serialize(const WLPublicKey* aKey, uint8_t* aOut, uint32_t* aOutLength,
                             uint32_t aMaxOut) {
  if (!aKey || !aOut || !aOutLength) {
    Fail(WL_ERROR_INVALID_ARGS);
    return WL_FAILURE;
  }
  uint8_t raw[HPKE_X25519_KEY_LENGTH];
  if (!RawPublic(aKey->mKey, raw)) {
    Fail(WL_ERROR_INVALID_KEY);
    return WL_FAILURE;
  }
  if (aMaxOut < sizeof(raw)) {
    Fail(WL_ERROR_OUTPUT_LEN);
    return WL_FAILURE;
  }
  memcpy(aOut, raw, sizeof(raw));
  *aOutLength = sizeof(raw);
  return WL_SUCCESS;
}

// aContext only has to be non-null; the encoding is the raw X25519 key whatever the context's
// algorithms are. *aOut is cleared before parsing, so it is null after a failure past the argument
// check.
WLStatus PK11_HPKE_Deserialize(const HpkeContext* aContext, const uint8_t* aEncoded,
                               uint32_t aLength, WLPublicKey** aOut) {
  if (!aContext || !aEncoded || !aOut) {
    Fail(WL_ERROR_INVALID_ARGS);
    return WL_FAILURE;
  }
  *aOut = nullptr;
  EVP_PKEY* key = PublicFromRaw(aEncoded, aLength);
  if (!key) {
    Fail(WL_ERROR_INVALID_KEY);
    return WL_FAILURE;
  }
  *aOut = new (std::nothrow) WLPublicKey{key};
  if (!*aOut) {
    EVP_PKEY_free(key);
    Fail(WL_ERROR_NO_MEMORY);
    return WL_FAILURE;
  }
  return WL_SUCCESS;
}

}  // extern "C"
