// ChaCha20-Poly1305 and AES-GCM contexts and HKDF-SHA256 derivation over OpenSSL's EVP interfaces.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <string.h>

#include <new>

#include "platform/wardlock3/detail/Pk11Keys.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/wardlock3/pk11pub.h"

// Runs AEAD encryption and decryption and derives keys with HKDF-SHA256. PK11_CreateAEADContext
// picks a cipher from the key's mechanism and length and loads the key; PK11_AEADOp then reuses
// that EVP context, restarting it with a nonce for each message, until PK11_DestroyAEADContext
// frees it. The direction is fixed at creation, and each message changes the cipher state, so two
// operations must not run on one context at the same time. PK11_Derive turns an HKDF base key into
// a new typed key, which can go on to PK11_CreateAEADContext if its target is an AEAD.
struct PK11AEADContext {
  EVP_CIPHER_CTX* mCipher;
  bool mEncrypt;
};

namespace {

constexpr uint32_t kNonceLength = 12;
constexpr uint32_t kTagLength = 16;

void Fail(KTErrorCode aCode) { KT_SetError(aCode, 0); }

// Null means that the mechanism and key length have no cipher together. A 24-byte key, for
// instance, gives AES-192-GCM under WL_MECHANISM_AES_GCM but null under ChaCha20-Poly1305, which
// takes 32 bytes only.
const EVP_CIPHER* AeadCipherFor(const PK11SymKey& aKey) {
  switch (aKey.mMechanism) {
    case WL_MECHANISM_CHACHA20_POLY1305:
      return aKey.mKeyLength == 32 ? EVP_chacha20_poly1305() : nullptr;
    case WL_MECHANISM_AES_GCM:
      switch (aKey.mKeyLength) {
        case 16:
          return EVP_aes_128_gcm();
        case 24:
          return EVP_aes_192_gcm();
        case 32:
          return EVP_aes_256_gcm();
        default:
          return nullptr;
      }
    default:
      return nullptr;
  }
}

bool IsDeriveTarget(WLMechanism aTarget) {
  return aTarget == WL_MECHANISM_AES_ECB || aTarget == WL_MECHANISM_AES_GCM ||
         aTarget == WL_MECHANISM_CHACHA20_POLY1305 || aTarget == WL_MECHANISM_HKDF_SHA256;
}

bool ItemUsable(const WLItem* aItem) { return !aItem || aItem->len == 0 || aItem->data; }

}  // namespace

extern "C" {

PK11AEADContext* PK11_CreateAEADContext(PK11SymKey* aKey, WLMechanism aMechanism,
                                        WLAttribute aOperation) {
  if (!Wardlock_IsInitialized()) {
    Fail(WL_ERROR_NOT_INITIALIZED);
    return nullptr;
  }
  if (!aKey || (aOperation != WL_ATTRIBUTE_ENCRYPT && aOperation != WL_ATTRIBUTE_DECRYPT)) {
    Fail(WL_ERROR_INVALID_ARGS);
    return nullptr;
  }
  const EVP_CIPHER* algorithm = AeadCipherFor(*aKey);
  // The caller's mechanism must agree with the one stored in the key. A key typed
  // WL_MECHANISM_HKDF_SHA256 fails here too, since AeadCipherFor has no cipher for it.
  if (aMechanism != aKey->mMechanism || !algorithm) {
    Fail(WL_ERROR_INVALID_ALGORITHM);
    return nullptr;
  }
  PK11AEADContext* context = new (std::nothrow) PK11AEADContext;
  if (!context) {
    Fail(WL_ERROR_NO_MEMORY);
    return nullptr;
  }
  context->mEncrypt = aOperation == WL_ATTRIBUTE_ENCRYPT;
  // mCipher is assigned before any step that can fail, so PK11_DestroyAEADContext below finds
  // either null or a context to free. The cipher goes in first because the nonce length is a
  // setting of the chosen cipher; the final -1 keeps the direction already set.
  context->mCipher = EVP_CIPHER_CTX_new();
  // The key is set once; each message only sets its nonce.
  if (!context->mCipher ||
      EVP_CipherInit_ex(context->mCipher, algorithm, nullptr, nullptr, nullptr,
                        context->mEncrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(context->mCipher, EVP_CTRL_AEAD_SET_IVLEN, kNonceLength, nullptr) != 1 ||
      EVP_CipherInit_ex(context->mCipher, nullptr, nullptr, aKey->mKey, nullptr, -1) != 1) {
    PK11_DestroyAEADContext(context);
    Fail(WL_ERROR_LIBRARY_FAILURE);
    return nullptr;
  }
  return context;
}

WLStatus PK11_AEADOp(PK11AEADContext* aContext, const uint8_t* aNonce, uint32_t aNonceLength,
                     const uint8_t* aAad, uint32_t aAadLength, uint8_t* aOut, uint8_t* aTag,
                     uint32_t aTagLength, const uint8_t* aIn, uint32_t aLength) {
  if (!aContext || !aNonce || !aTag || (aLength > 0 && (!aIn || !aOut)) ||
      (aAadLength > 0 && !aAad)) {
    Fail(WL_ERROR_INVALID_ARGS);
    return WL_FAILURE;
  }
  // EVP_CipherUpdate takes its length as an int, so larger values are refused before the casts
  // below: 3,000,000,000 would turn into -1,294,967,296.
  if (aNonceLength != kNonceLength || aTagLength != kTagLength || aLength > INT32_MAX ||
      aAadLength > INT32_MAX) {
    Fail(WL_ERROR_BAD_DATA_LENGTH);
    return WL_FAILURE;
  }
  EVP_CIPHER_CTX* cipher = aContext->mCipher;
  int produced = 0;
  // Passing only a nonce restarts the context for a new message and keeps its key and direction.
  // Choosing a nonce that was not used before under the key is the caller's duty when encrypting;
  // HpkeContext::NextNonce does it with a counter.
  if (EVP_CipherInit_ex(cipher, nullptr, nullptr, nullptr, aNonce, -1) != 1) {
    Fail(WL_ERROR_LIBRARY_FAILURE);
    return WL_FAILURE;
  }
  if (aAadLength > 0 &&
      EVP_CipherUpdate(cipher, nullptr, &produced, aAad, static_cast<int>(aAadLength)) != 1) {
    Fail(WL_ERROR_LIBRARY_FAILURE);
    return WL_FAILURE;
  }
  if (!aContext->mEncrypt &&
      EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_SET_TAG, kTagLength, aTag) != 1) {
    Fail(WL_ERROR_LIBRARY_FAILURE);
    return WL_FAILURE;
  }
  if (aLength > 0 &&
      EVP_CipherUpdate(cipher, aOut, &produced, aIn, static_cast<int>(aLength)) != 1) {
    Fail(WL_ERROR_LIBRARY_FAILURE);
    return WL_FAILURE;
  }
  int finalProduced = 0;
  // When decrypting, this is where the tag is checked, hence WL_ERROR_BAD_DATA for a mismatch. The
  // update above has by then written plaintext to aOut, so a caller must discard that buffer on
  // failure; PK11_HPKE_Open erases it.
  if (EVP_CipherFinal_ex(cipher, aOut + produced, &finalProduced) != 1) {
    Fail(aContext->mEncrypt ? WL_ERROR_LIBRARY_FAILURE : WL_ERROR_BAD_DATA);
    return WL_FAILURE;
  }
  if (aContext->mEncrypt &&
      EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_GET_TAG, kTagLength, aTag) != 1) {
    Fail(WL_ERROR_LIBRARY_FAILURE);
    return WL_FAILURE;
  }
  return WL_SUCCESS;
}

void PK11_DestroyAEADContext(PK11AEADContext* aContext) {
  if (!aContext) {
    return;
  }
  EVP_CIPHER_CTX_free(aContext->mCipher);  // cleanses the key schedule
  delete aContext;
}

PK11SymKey* PK11_Derive(PK11SymKey* aBaseKey, WLMechanism aMechanism, const void* aParams,
                        WLMechanism aTarget, WLAttribute aOperation, int32_t aKeySize) {
  if (!Wardlock_IsInitialized()) {
    Fail(WL_ERROR_NOT_INITIALIZED);
    return nullptr;
  }
  // The upper limit of 32 is the size of the derived buffer below and the length of one SHA-256
  // output.
  if (!aBaseKey || aKeySize < 1 || aKeySize > 32 ||
      (aOperation != WL_ATTRIBUTE_ENCRYPT && aOperation != WL_ATTRIBUTE_DECRYPT)) {
    Fail(WL_ERROR_INVALID_ARGS);
    return nullptr;
  }
  bool extract = true;
  bool expand = true;
  const WLItem* salt = nullptr;
  const WLItem* info = nullptr;
  bool targetFits = false;
  if (aMechanism == WL_MECHANISM_HKDF_SHA256) {
    const auto* params = static_cast<const WLHkdfParams*>(aParams);
    salt = params ? params->salt : nullptr;
    info = params ? params->info : nullptr;
    targetFits = IsDeriveTarget(aTarget);
  } else if (aMechanism == WL_MECHANISM_HKDF_DERIVE || aMechanism == WL_MECHANISM_HKDF_DATA) {
    const auto* params = static_cast<const WLHkdfStepParams*>(aParams);
    if (!params || (!params->extract && !params->expand)) {
      Fail(WL_ERROR_INVALID_ARGS);
      return nullptr;
    }
    extract = params->extract != 0;
    expand = params->expand != 0;
    salt = params->salt;
    info = params->info;
    targetFits = aMechanism == WL_MECHANISM_HKDF_DATA ? aTarget == WL_MECHANISM_HKDF_DATA
                                                      : IsDeriveTarget(aTarget);
    // Extracting alone yields the whole pseudo-random key.
    if (!expand && aKeySize != 32) {
      Fail(WL_ERROR_INVALID_ARGS);
      return nullptr;
    }
  }
  // The lengths checked here match those in AeadCipherFor, so a key derived for either AEAD finds
  // a cipher there. A 20-byte AES-GCM request, say, fails now rather than in
  // PK11_CreateAEADContext.
  if (!targetFits || aBaseKey->mMechanism != WL_MECHANISM_HKDF_SHA256 ||
      (aTarget == WL_MECHANISM_CHACHA20_POLY1305 && aKeySize != 32) ||
      (aTarget == WL_MECHANISM_AES_GCM && aKeySize != 16 &&
       aKeySize != 24 && aKeySize != 32)) {
    Fail(WL_ERROR_INVALID_ALGORITHM);
    return nullptr;
  }
  if (!ItemUsable(salt) || !ItemUsable(info)) {
    Fail(WL_ERROR_INVALID_ARGS);
    return nullptr;
  }
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (!context) {
    Fail(WL_ERROR_LIBRARY_FAILURE);
    return nullptr;
  }
  char digest[] = "SHA256";
  char extractOnly[] = "EXTRACT_ONLY";
  char expandOnly[] = "EXPAND_ONLY";
  // Six slots suffice for digest, key, mode, salt, info and the end marker. Mode is left out when
  // both steps run, as extract-then-expand is OpenSSL's default.
  OSSL_PARAM params[6];
  size_t count = 0;
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[count++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, aBaseKey->mKey, aBaseKey->mKeyLength);
  if (!expand) {
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, extractOnly, 0);
  } else if (!extract) {
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, expandOnly, 0);
  }
  // A salt matters only to the extract step and info only to the expand step, so each is dropped
  // when its step is skipped. HKDF treats an absent salt as 32 zero bytes.
  if (extract && salt && salt->len > 0) {
    params[count++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt->data, salt->len);
  }
  if (expand && info && info->len > 0) {
    params[count++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info->data, info->len);
  }
  params[count] = OSSL_PARAM_construct_end();
  uint8_t derived[32];
  const bool ok = EVP_KDF_derive(context, derived, static_cast<size_t>(aKeySize), params) == 1;
  EVP_KDF_CTX_free(context);
  if (!ok) {
    OPENSSL_cleanse(derived, sizeof(derived));
    Fail(WL_ERROR_LIBRARY_FAILURE);
    return nullptr;
  }
  PK11SymKey* key =
      wardlock::detail::NewSymKey(aTarget, derived, static_cast<uint32_t>(aKeySize));
  // Erased whether or not the key could be made, so the derived bytes do not stay on the stack.
  OPENSSL_cleanse(derived, sizeof(derived));
  if (!key) {
    Fail(WL_ERROR_NO_MEMORY);
  }
  return key;
}

WLStatus PK11_ExtractKeyValue(PK11SymKey* aKey, uint8_t* aOut, uint32_t* aOutLength,
                              uint32_t aMaxOut) {
  if (!aKey || !aOut || !aOutLength) {
    Fail(WL_ERROR_INVALID_ARGS);
    return WL_FAILURE;
  }
  // A short buffer leaves aOut and *aOutLength untouched; the needed length is not reported back.
  if (aMaxOut < aKey->mKeyLength) {
    Fail(WL_ERROR_OUTPUT_LEN);
    return WL_FAILURE;
  }
  memcpy(aOut, aKey->mKey, aKey->mKeyLength);
  *aOutLength = aKey->mKeyLength;
  return WL_SUCCESS;
}

}  // extern "C"
