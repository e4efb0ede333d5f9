// ChaCha20-Poly1305 contexts and HKDF-SHA256 derivation over OpenSSL's EVP interfaces.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <string.h>

#include <new>

#include "platform/wardlock3/detail/Pk11Keys.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/wardlock3/pk11pub.h"

struct PK11AEADContext {
  EVP_CIPHER_CTX* mCipher;
  bool mEncrypt;
};

namespace {

constexpr uint32_t kNonceLength = 12;
constexpr uint32_t kTagLength = 16;

void Fail(KTErrorCode aCode) { KT_SetError(aCode, 0); }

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
  if (aMechanism != WL_MECHANISM_CHACHA20_POLY1305 ||
      aKey->mMechanism != WL_MECHANISM_CHACHA20_POLY1305 || aKey->mKeyLength != 32) {
    Fail(WL_ERROR_INVALID_ALGORITHM);
    return nullptr;
  }
  PK11AEADContext* context = new (std::nothrow) PK11AEADContext;
  if (!context) {
    Fail(WL_ERROR_NO_MEMORY);
    return nullptr;
  }
  context->mEncrypt = aOperation == WL_ATTRIBUTE_ENCRYPT;
  context->mCipher = EVP_CIPHER_CTX_new();
  // The key is set once; each message only sets its nonce.
  if (!context->mCipher ||
      EVP_CipherInit_ex(context->mCipher, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr,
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
  if (aNonceLength != kNonceLength || aTagLength != kTagLength || aLength > INT32_MAX ||
      aAadLength > INT32_MAX) {
    Fail(WL_ERROR_BAD_DATA_LENGTH);
    return WL_FAILURE;
  }
  EVP_CIPHER_CTX* cipher = aContext->mCipher;
  int produced = 0;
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

PK11SymKey* PK11_Derive(PK11SymKey* aBaseKey, WLMechanism aMechanism, const WLHkdfParams* aParams,
                        WLMechanism aTarget, WLAttribute aOperation, int32_t aKeySize) {
  if (!Wardlock_IsInitialized()) {
    Fail(WL_ERROR_NOT_INITIALIZED);
    return nullptr;
  }
  if (!aBaseKey || aKeySize < 1 || aKeySize > 32 ||
      (aOperation != WL_ATTRIBUTE_ENCRYPT && aOperation != WL_ATTRIBUTE_DECRYPT)) {
    Fail(WL_ERROR_INVALID_ARGS);
    return nullptr;
  }
  if (aMechanism != WL_MECHANISM_HKDF_SHA256 || aBaseKey->mMechanism != WL_MECHANISM_HKDF_SHA256 ||
      (aTarget != WL_MECHANISM_AES_ECB && aTarget != WL_MECHANISM_CHACHA20_POLY1305 &&
       aTarget != WL_MECHANISM_HKDF_SHA256) ||
      (aTarget == WL_MECHANISM_CHACHA20_POLY1305 && aKeySize != 32)) {
    Fail(WL_ERROR_INVALID_ALGORITHM);
    return nullptr;
  }
  const WLItem* salt = aParams ? aParams->salt : nullptr;
  const WLItem* info = aParams ? aParams->info : nullptr;
  if ((salt && salt->len > 0 && !salt->data) || (info && info->len > 0 && !info->data)) {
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
  OSSL_PARAM params[5];
  size_t count = 0;
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[count++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, aBaseKey->mKey, aBaseKey->mKeyLength);
  if (salt && salt->len > 0) {
    params[count++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt->data, salt->len);
  }
  if (info && info->len > 0) {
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
  if (aMaxOut < aKey->mKeyLength) {
    Fail(WL_ERROR_OUTPUT_LEN);
    return WL_FAILURE;
  }
  memcpy(aOut, aKey->mKey, aKey->mKeyLength);
  *aOutLength = aKey->mKeyLength;
  return WL_SUCCESS;
}

}  // extern "C"
