// The security services over OpenSSL's libcrypto: library state, the internal slot, raw keys
// (AES for ECB blocks, ChaCha20-Poly1305 and HKDF base secrets) and message digests.
#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <atomic>
#include <new>

#include "platform/wardlock3/detail/Pk11Keys.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/wardlock3/pk11pub.h"

// Wraps libcrypto and the kernel's random source in a C interface that reports failure by status
// or null, with the cause recorded through KT_SetError. Wardlock_Init sets a shared flag, without
// which neither the slot nor a digest context is handed out. The slot is needed to draw random
// bytes and to import a key, and an imported key then goes to PK11_Encrypt or PK11_Decrypt, which
// share CryptBlocks. Digests run through a context: creating it begins the first message, data is
// added, and finishing it requires a new begin before more data. Callers own the keys and contexts
// they receive and release them with the matching function.
struct PK11SlotInfo {
  std::atomic<int32_t> mRefCount;
};

// State of one digest. mDigest belongs to the context and is null until PK11_DigestBegin allocates
// it. mBegun is true between a successful begin and the following final, and data is accepted just
// in that span.
struct PK11Context {
  WLHashAlgorithm mAlgorithm;
  EVP_MD_CTX* mDigest;
  bool mBegun;
};

namespace {

// Written with release and read with acquire, so a thread that sees true also sees what
// Wardlock_Init did before setting it.
std::atomic<bool> sInitialized{false};

// The one internal slot; references only count, it is never freed.
PK11SlotInfo sInternalSlot{0};

// For errors without a system error code; where errno explains the failure, KT_SetError is called
// directly with it.
void Fail(KTErrorCode aCode) { KT_SetError(aCode, 0); }

const EVP_MD* DigestFor(WLHashAlgorithm aAlgorithm) {
  switch (aAlgorithm) {
    case WL_HASH_MD5:
      return EVP_md5();
    case WL_HASH_SHA1:
      return EVP_sha1();
    case WL_HASH_SHA256:
      return EVP_sha256();
    case WL_HASH_SHA384:
      return EVP_sha384();
    case WL_HASH_SHA512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

uint32_t DigestLength(WLHashAlgorithm aAlgorithm) {
  const EVP_MD* md = DigestFor(aAlgorithm);
  return md ? static_cast<uint32_t>(EVP_MD_get_size(md)) : 0;
}

// The key length alone selects the AES variant. KeyLengthFits relies on the null for other lengths
// to tell valid AES keys from invalid ones.
const EVP_CIPHER* EcbCipherFor(uint32_t aKeyLength) {
  switch (aKeyLength) {
    case 16:
      return EVP_aes_128_ecb();
    case 24:
      return EVP_aes_192_ecb();
    case 32:
      return EVP_aes_256_ecb();
    default:
      return nullptr;
  }
}

// Encrypts or decrypts whole blocks. aOutLength is written on success alone, while aOut may
// already hold some output when a later step fails.
WLStatus CryptBlocks(PK11SymKey* aKey, WLMechanism aMechanism, const WLItem* aParam, uint8_t* aOut,
                     uint32_t* aOutLength, uint32_t aMaxOut, const uint8_t* aData,
                     uint32_t aDataLength, bool aEncrypt) {
  if (!aKey || !aOut || !aOutLength || !aData) {
    Fail(WL_ERROR_INVALID_ARGS);
    return WL_FAILURE;
  }
  // The key must have been imported for ECB too: a 32-byte ChaCha20-Poly1305 key has a length AES
  // would accept, and this check is what turns it away. ECB has no parameter, so aParam must be
  // null or empty.
  if (aMechanism != WL_MECHANISM_AES_ECB || aKey->mMechanism != WL_MECHANISM_AES_ECB ||
      (aParam && aParam->len != 0)) {
    Fail(WL_ERROR_INVALID_ALGORITHM);
    return WL_FAILURE;
  }
  // No padding is added, so the input must be whole 16-byte blocks: 48 bytes pass, 40 do not. The
  // upper limit is there because EVP_CipherUpdate takes its length as an int.
  if (aDataLength == 0 || aDataLength % 16 != 0 || aDataLength > INT32_MAX) {
    Fail(WL_ERROR_BAD_DATA_LENGTH);
    return WL_FAILURE;
  }
  if (aMaxOut < aDataLength) {
    Fail(WL_ERROR_OUTPUT_LEN);
    return WL_FAILURE;
  }
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (!context) {
    Fail(WL_ERROR_NO_MEMORY);
    return WL_FAILURE;
  }
  int produced = 0;
  int finalProduced = 0;
  // Runs until the first step that fails. Padding is on by default in EVP and has to be turned off
  // before the data is finished: encrypting 32 bytes would otherwise yield 48, beyond what aMaxOut
  // was checked for.
  bool ok = EVP_CipherInit_ex(context, EcbCipherFor(aKey->mKeyLength), nullptr, aKey->mKey, nullptr,
                              aEncrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
            EVP_CipherUpdate(context, aOut, &produced, aData, static_cast<int>(aDataLength)) == 1 &&
            EVP_CipherFinal_ex(context, aOut + produced, &finalProduced) == 1;
  // Released before the result is examined, so success and failure both free it.
  EVP_CIPHER_CTX_free(context);
  if (!ok || static_cast<uint32_t>(produced + finalProduced) != aDataLength) {
    Fail(WL_ERROR_LIBRARY_FAILURE);
    return WL_FAILURE;
  }
  *aOutLength = aDataLength;
  return WL_SUCCESS;
}

// Besides matching key and algorithm, this bounds the length at 32 bytes for NewSymKey, which
// copies without a check of its own.
bool KeyLengthFits(WLMechanism aMechanism, uint32_t aLength) {
  switch (aMechanism) {
    case WL_MECHANISM_AES_ECB:
    case WL_MECHANISM_AES_GCM:
      return EcbCipherFor(aLength) != nullptr;
    case WL_MECHANISM_CHACHA20_POLY1305:
      return aLength == 32;
    case WL_MECHANISM_HKDF_SHA256:
      return aLength >= 1 && aLength <= 32;
    default:
      return false;
  }
}

}  // namespace

namespace wardlock::detail {

// Copies aLength bytes into the key, so callers must have checked that they fit mKey. The rest of
// the buffer is zero. Returns null when memory runs out and leaves recording the error to the
// caller.
PK11SymKey* NewSymKey(WLMechanism aMechanism, const uint8_t* aBytes, uint32_t aLength) {
  PK11SymKey* key = new (std::nothrow) PK11SymKey;
  if (!key) {
    return nullptr;
  }
  key->mNext = nullptr;
  key->mMechanism = aMechanism;
  key->mKeyLength = aLength;
  memset(key->mKey, 0, sizeof(key->mKey));
  memcpy(key->mKey, aBytes, aLength);
  return key;
}

}  // namespace wardlock::detail

extern "C" {

// aFlags must be 0. Calling it again while initialized repeats the checks and leaves the flag set.
WLStatus Wardlock_Init(uint32_t aFlags) {
  if (aFlags != 0) {
    Fail(WL_ERROR_INVALID_ARGS);
    return WL_FAILURE;
  }
  if (OPENSSL_init_crypto(0, nullptr) != 1) {
    Fail(WL_ERROR_LIBRARY_FAILURE);
    return WL_FAILURE;
  }
  // Make sure the random source answers before claiming to be ready.
  uint8_t probe;
  // With flags 0, getrandom waits until the kernel's random pool has been seeded, so early in boot
  // this call may block.
  if (getrandom(&probe, 1, 0) != 1) {
    KT_SetError(WL_ERROR_RANDOM_FAILED, errno);
    return WL_FAILURE;
  }
  sInitialized.store(true, std::memory_order_release);
  return WL_SUCCESS;
}

WLStatus Wardlock_NoDB_Init(const char* aConfigDir) {
  (void)aConfigDir;  // no key database exists here to be kept in it
  return Wardlock_Init(0);
}

WLStatus Wardlock_Shutdown(void) {
  // The exchange lets just one of several concurrent callers succeed; the others find the flag
  // already cleared and get WL_ERROR_NOT_INITIALIZED. Keys and contexts still held are not
  // released here.
  if (!sInitialized.exchange(false, std::memory_order_acq_rel)) {
    Fail(WL_ERROR_NOT_INITIALIZED);
    return WL_FAILURE;
  }
  return WL_SUCCESS;
}

int32_t Wardlock_IsInitialized(void) {
  return sInitialized.load(std::memory_order_acquire) ? 1 : 0;
}

// Both spellings are in use by the engine; they are one function.
int32_t WARDLOCK_IsInitialized(void) __attribute__((alias("Wardlock_IsInitialized")));

void SSL_ClearSessionCache(void) {
  // No TLS is implemented yet, so no session is ever cached: there is nothing to clear.
}

// Pair it with PK11_FreeSlot to keep the count balanced. Relaxed ordering is enough because no
// decision hangs on the count.
PK11SlotInfo* PK11_GetInternalSlot(void) {
  if (!Wardlock_IsInitialized()) {
    Fail(WL_ERROR_NOT_INITIALIZED);
    return nullptr;
  }
  sInternalSlot.mRefCount.fetch_add(1, std::memory_order_relaxed);
  return &sInternalSlot;
}

void PK11_FreeSlot(PK11SlotInfo* aSlot) {
  if (aSlot) {
    aSlot->mRefCount.fetch_sub(1, std::memory_order_relaxed);
  }
}

// A length of 0 succeeds, even with a null aData. After a failure part of the buffer may already
// be filled.
WLStatus PK11_GenerateRandomOnSlot(PK11SlotInfo* aSlot, uint8_t* aData, int32_t aLength) {
  if (!aSlot || aLength < 0 || (!aData && aLength > 0)) {
    Fail(WL_ERROR_INVALID_ARGS);
    return WL_FAILURE;
  }
  size_t filled = 0;
  size_t wanted = static_cast<size_t>(aLength);
  while (filled < wanted) {
    // getrandom may return fewer bytes than asked for, notably on large requests cut short by a
    // signal, so the loop goes on from where it stopped. EINTR means nothing was delivered and the
    // call is repeated.
    ssize_t got = getrandom(aData + filled, wanted - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      KT_SetError(WL_ERROR_RANDOM_FAILED, errno);
      return WL_FAILURE;
    }
    filled += static_cast<size_t>(got);
  }
  return WL_SUCCESS;
}

// The key bytes are copied, so aKey can be released after the call. aOperation has to be encrypt
// or decrypt but is not stored in the key, and aOrigin has no influence on the result.
PK11SymKey* PK11_ImportSymKey(PK11SlotInfo* aSlot, WLMechanism aMechanism, WLKeyOrigin aOrigin,
                              WLAttribute aOperation, const WLItem* aKey, void*) {
  if (!aSlot || !aKey || !aKey->data) {
    Fail(WL_ERROR_INVALID_ARGS);
    return nullptr;
  }
  if (aMechanism != WL_MECHANISM_AES_ECB && aMechanism != WL_MECHANISM_AES_GCM &&
      aMechanism != WL_MECHANISM_CHACHA20_POLY1305 && aMechanism != WL_MECHANISM_HKDF_SHA256) {
    Fail(WL_ERROR_INVALID_ALGORITHM);
    return nullptr;
  }
  if (aOperation != WL_ATTRIBUTE_ENCRYPT && aOperation != WL_ATTRIBUTE_DECRYPT) {
    Fail(WL_ERROR_INVALID_ARGS);
    return nullptr;
  }
  (void)aOrigin;
  if (!KeyLengthFits(aMechanism, aKey->len)) {
    Fail(WL_ERROR_INVALID_KEY);
    return nullptr;
  }
  PK11SymKey* key = wardlock::detail::NewSymKey(aMechanism, aKey->data, aKey->len);
  if (!key) {
    Fail(WL_ERROR_NO_MEMORY);
  }
  return key;
}

// PK11_FreeSymKey releases a single key and does not follow mNext, so when walking a list fetch
// the next key before freeing the current one.
PK11SymKey* PK11_GetNextSymKey(PK11SymKey* aKey) { return aKey ? aKey->mNext : nullptr; }

void PK11_FreeSymKey(PK11SymKey* aKey) {
  if (!aKey) {
    return;
  }
  // A plain memset just before delete could be dropped by the compiler as a dead store;
  // OPENSSL_cleanse is made not to be.
  OPENSSL_cleanse(aKey->mKey, sizeof(aKey->mKey));
  delete aKey;
}

WLStatus PK11_Encrypt(PK11SymKey* aKey, WLMechanism aMechanism, const WLItem* aParam, uint8_t* aOut,
                      uint32_t* aOutLength, uint32_t aMaxOut, const uint8_t* aData,
                      uint32_t aDataLength) {
  return CryptBlocks(aKey, aMechanism, aParam, aOut, aOutLength, aMaxOut, aData, aDataLength, true);
}

WLStatus PK11_Decrypt(PK11SymKey* aKey, WLMechanism aMechanism, const WLItem* aParam, uint8_t* aOut,
                      uint32_t* aOutLength, uint32_t aMaxOut, const uint8_t* aData,
                      uint32_t aDataLength) {
  return CryptBlocks(aKey, aMechanism, aParam, aOut, aOutLength, aMaxOut, aData, aDataLength,
                     false);
}

PK11Context* PK11_CreateDigestContext(WLHashAlgorithm aAlgorithm) {
  if (!Wardlock_IsInitialized()) {
    Fail(WL_ERROR_NOT_INITIALIZED);
    return nullptr;
  }
  // Rejecting unknown algorithms here means PK11_DigestBegin can rely on DigestFor returning a
  // digest for mAlgorithm.
  if (!DigestFor(aAlgorithm)) {
    Fail(WL_ERROR_INVALID_ALGORITHM);
    return nullptr;
  }
  PK11Context* context = new (std::nothrow) PK11Context;
  if (!context) {
    Fail(WL_ERROR_NO_MEMORY);
    return nullptr;
  }
  context->mAlgorithm = aAlgorithm;
  // Null tells PK11_DigestBegin to allocate, and lets PK11_DestroyContext run on a context whose
  // allocation failed, since EVP_MD_CTX_free accepts null.
  context->mDigest = nullptr;
  context->mBegun = false;
  if (PK11_DigestBegin(context) != WL_SUCCESS) {
    PK11_DestroyContext(context, 1);
    return nullptr;
  }
  return context;
}

// Starts a new message, reusing the EVP context if there is one. Called in the middle of a
// message, it discards the data added so far.
WLStatus PK11_DigestBegin(PK11Context* aContext) {
  if (!aContext) {
    Fail(WL_ERROR_INVALID_ARGS);
    return WL_FAILURE;
  }
  if (!aContext->mDigest) {
    aContext->mDigest = EVP_MD_CTX_new();
    if (!aContext->mDigest) {
      Fail(WL_ERROR_NO_MEMORY);
      return WL_FAILURE;
    }
  }
  if (EVP_DigestInit_ex(aContext->mDigest, DigestFor(aContext->mAlgorithm), nullptr) != 1) {
    aContext->mBegun = false;
    Fail(WL_ERROR_LIBRARY_FAILURE);
    return WL_FAILURE;
  }
  aContext->mBegun = true;
  return WL_SUCCESS;
}

WLStatus PK11_DigestOp(PK11Context* aContext, const uint8_t* aData, uint32_t aLength) {
  if (!aContext || (!aData && aLength > 0)) {
    Fail(WL_ERROR_INVALID_ARGS);
    return WL_FAILURE;
  }
  if (!aContext->mBegun) {
    Fail(WL_ERROR_BAD_STATE);
    return WL_FAILURE;
  }
  // Adding nothing is a success and skips the library call, so aData may be null when aLength is
  // 0.
  if (aLength > 0 && EVP_DigestUpdate(aContext->mDigest, aData, aLength) != 1) {
    Fail(WL_ERROR_LIBRARY_FAILURE);
    return WL_FAILURE;
  }
  return WL_SUCCESS;
}

WLStatus PK11_DigestFinal(PK11Context* aContext, uint8_t* aOut, uint32_t* aOutLength,
                          uint32_t aMaxOut) {
  if (!aContext || !aOut || !aOutLength) {
    Fail(WL_ERROR_INVALID_ARGS);
    return WL_FAILURE;
  }
  if (!aContext->mBegun) {
    Fail(WL_ERROR_BAD_STATE);
    return WL_FAILURE;
  }
  uint32_t length = DigestLength(aContext->mAlgorithm);
  // Tested before the digest is touched, so a caller with too small a buffer can try again with a
  // larger one and lose nothing. SHA-256, for example, needs 32 bytes.
  if (aMaxOut < length) {
    Fail(WL_ERROR_OUTPUT_LEN);
    return WL_FAILURE;
  }
  unsigned int written = 0;
  // Cleared ahead of the final call, so even a failed one leaves the context needing
  // PK11_DigestBegin.
  aContext->mBegun = false;
  if (EVP_DigestFinal_ex(aContext->mDigest, aOut, &written) != 1 || written != length) {
    Fail(WL_ERROR_LIBRARY_FAILURE);
    return WL_FAILURE;
  }
  *aOutLength = written;
  return WL_SUCCESS;
}

// With aFree 0 the structure survives and keeps its algorithm; as mDigest is null again,
// PK11_DigestBegin can bring it back into use.
void PK11_DestroyContext(PK11Context* aContext, int32_t aFree) {
  if (!aContext) {
    return;
  }
  EVP_MD_CTX_free(aContext->mDigest);
  aContext->mDigest = nullptr;
  aContext->mBegun = false;
  if (aFree) {
    delete aContext;
  }
}

}  // extern "C"
