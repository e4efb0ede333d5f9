// The security services the engine imports: library start and stop, the internal token slot with
// its random-number generator, raw AES keys with block encryption, ChaCha20-Poly1305 contexts,
// HKDF-SHA256 key derivation, and message digests.
// Failures leave a negative security-library error (never 0) in KT_GetError.
#ifndef WARDLOCK3_PK11PUB_H_
#define WARDLOCK3_PK11PUB_H_

#include <stdint.h>

#include "platform/wardlock3/WardlockExport.h"

WARDLOCK_BEGIN_EXTERN_C

typedef int32_t WLStatus;
#define WL_SUCCESS 0
#define WL_FAILURE (-1)

// Security-library error numbers. The engine turns a number n into (-n) | 0x805A0000, so every
// one of them fits in 16 bits once negated.
#define WL_ERROR_BASE (-0x3000)
#define WL_ERROR_LIBRARY_FAILURE (WL_ERROR_BASE - 1)
#define WL_ERROR_NOT_INITIALIZED (WL_ERROR_BASE - 2)
#define WL_ERROR_INVALID_ARGS (WL_ERROR_BASE - 3)
#define WL_ERROR_INVALID_ALGORITHM (WL_ERROR_BASE - 4)
#define WL_ERROR_INVALID_KEY (WL_ERROR_BASE - 5)
#define WL_ERROR_BAD_DATA_LENGTH (WL_ERROR_BASE - 6)
#define WL_ERROR_OUTPUT_LEN (WL_ERROR_BASE - 7)
#define WL_ERROR_NO_MEMORY (WL_ERROR_BASE - 8)
#define WL_ERROR_BAD_STATE (WL_ERROR_BASE - 9)
#define WL_ERROR_RANDOM_FAILED (WL_ERROR_BASE - 10)
#define WL_ERROR_BAD_DATA (WL_ERROR_BASE - 11)
#define WL_ERROR_LAST (WL_ERROR_BASE - 11)

// A byte range handed to or from the library.
typedef struct WLItem {
  uint8_t* data;
  uint32_t len;
} WLItem;

typedef uint32_t WLMechanism;
#define WL_MECHANISM_AES_ECB 0x1081u
// ChaCha20-Poly1305 (RFC 8439): a 32-byte key, a 12-byte nonce and a 16-byte tag.
#define WL_MECHANISM_CHACHA20_POLY1305 0x4021u
// HKDF with SHA-256 (RFC 5869): derives a key from a base key with WLHkdfParams.
#define WL_MECHANISM_HKDF_SHA256 0x402Au

typedef uint32_t WLAttribute;
#define WL_ATTRIBUTE_ENCRYPT 0x104u
#define WL_ATTRIBUTE_DECRYPT 0x105u

typedef uint32_t WLKeyOrigin;
#define WL_ORIGIN_UNWRAP 4u

// Digest algorithms. SHA-256, -384 and -512 are 191, 192 and 193: the engine computes them as
// its hash-algorithm value plus 191.
typedef uint32_t WLHashAlgorithm;
#define WL_HASH_MD5 189u
#define WL_HASH_SHA1 190u
#define WL_HASH_SHA256 191u
#define WL_HASH_SHA384 192u
#define WL_HASH_SHA512 193u
#define WL_MAX_DIGEST_LENGTH 64u

typedef struct PK11SlotInfo PK11SlotInfo;
typedef struct PK11SymKey PK11SymKey;
typedef struct PK11Context PK11Context;
typedef struct PK11AEADContext PK11AEADContext;

// The salt and info of an HKDF derivation; either may be null or empty.
typedef struct WLHkdfParams {
  const WLItem* salt;
  const WLItem* info;
} WLHkdfParams;

// ---- Library state --------------------------------------------------------------------------

// Starts the services (crypto engine and the system's random source). Repeated calls succeed.
// No flag is defined yet; any other value fails.
WARDLOCK_API WLStatus Wardlock_Init(uint32_t aFlags);
// Stops them; fails when they were not running.
WARDLOCK_API WLStatus Wardlock_Shutdown(void);
// Non-zero while the services are running. WARDLOCK_IsInitialized is the same function.
WARDLOCK_API int32_t Wardlock_IsInitialized(void);
WARDLOCK_API int32_t WARDLOCK_IsInitialized(void);

// Drops cached TLS sessions.
WARDLOCK_API void SSL_ClearSessionCache(void);

// ---- Slot and random numbers ----------------------------------------------------------------

// The internal token slot with a reference for the caller, or null when the services are not
// running. Each one is given back with PK11_FreeSlot.
WARDLOCK_API PK11SlotInfo* PK11_GetInternalSlot(void);
WARDLOCK_API void PK11_FreeSlot(PK11SlotInfo* aSlot);
// aLength bytes from the operating system's generator.
WARDLOCK_API WLStatus PK11_GenerateRandomOnSlot(PK11SlotInfo* aSlot, uint8_t* aData,
                                                int32_t aLength);

// ---- Symmetric keys -------------------------------------------------------------------------

// A raw key: AES (16, 24 or 32 bytes) for WL_MECHANISM_AES_ECB, 32 bytes for
// WL_MECHANISM_CHACHA20_POLY1305, 1-32 bytes of base secret for WL_MECHANISM_HKDF_SHA256. A key
// imported for decryption also encrypts. aContext is unused. Null on failure.
WARDLOCK_API PK11SymKey* PK11_ImportSymKey(PK11SlotInfo* aSlot, WLMechanism aMechanism,
                                           WLKeyOrigin aOrigin, WLAttribute aOperation,
                                           const WLItem* aKey, void* aContext);
// The next key of a chain, null at its end. An imported key is a chain of one.
WARDLOCK_API PK11SymKey* PK11_GetNextSymKey(PK11SymKey* aKey);
// Erases the key bytes and frees the key.
WARDLOCK_API void PK11_FreeSymKey(PK11SymKey* aKey);

// AES-ECB over whole 16-byte blocks, no padding and no parameters (aParam null or empty).
WARDLOCK_API WLStatus PK11_Encrypt(PK11SymKey* aKey, WLMechanism aMechanism, const WLItem* aParam,
                                   uint8_t* aOut, uint32_t* aOutLength, uint32_t aMaxOut,
                                   const uint8_t* aData, uint32_t aDataLength);
WARDLOCK_API WLStatus PK11_Decrypt(PK11SymKey* aKey, WLMechanism aMechanism, const WLItem* aParam,
                                   uint8_t* aOut, uint32_t* aOutLength, uint32_t aMaxOut,
                                   const uint8_t* aData, uint32_t aDataLength);

// ---- Authenticated encryption and key derivation -------------------------------------------

// A ChaCha20-Poly1305 context for aKey (imported for WL_MECHANISM_CHACHA20_POLY1305) in one
// direction (WL_ATTRIBUTE_ENCRYPT or WL_ATTRIBUTE_DECRYPT); the key is copied. Null on failure.
WARDLOCK_API PK11AEADContext* PK11_CreateAEADContext(PK11SymKey* aKey, WLMechanism aMechanism,
                                                     WLAttribute aOperation);
// One message: aLength bytes from aIn to aOut (the same buffer is allowed) under the 12-byte
// nonce and the associated data (null for none). Encrypting writes the 16-byte tag to aTag;
// decrypting checks it and fails with WL_ERROR_BAD_DATA on a mismatch, aOut then undefined.
WARDLOCK_API WLStatus PK11_AEADOp(PK11AEADContext* aContext, const uint8_t* aNonce,
                                  uint32_t aNonceLength, const uint8_t* aAad, uint32_t aAadLength,
                                  uint8_t* aOut, uint8_t* aTag, uint32_t aTagLength,
                                  const uint8_t* aIn, uint32_t aLength);
// Erases the key and frees the context.
WARDLOCK_API void PK11_DestroyAEADContext(PK11AEADContext* aContext);

// A new key of aKeySize bytes (1-32) for aTarget, derived from aBaseKey (imported for
// WL_MECHANISM_HKDF_SHA256) with aMechanism WL_MECHANISM_HKDF_SHA256 and the WLHkdfParams in
// aParams. Null on failure.
WARDLOCK_API PK11SymKey* PK11_Derive(PK11SymKey* aBaseKey, WLMechanism aMechanism,
                                     const WLHkdfParams* aParams, WLMechanism aTarget,
                                     WLAttribute aOperation, int32_t aKeySize);
// Copies the raw bytes of aKey to aOut (at most aMaxOut; fails when they do not fit).
WARDLOCK_API WLStatus PK11_ExtractKeyValue(PK11SymKey* aKey, uint8_t* aOut, uint32_t* aOutLength,
                                           uint32_t aMaxOut);

// ---- Digests --------------------------------------------------------------------------------

// A digest context for one of the WL_HASH_ algorithms, already begun; null on failure.
WARDLOCK_API PK11Context* PK11_CreateDigestContext(WLHashAlgorithm aAlgorithm);
// Starts the digest over, dropping any bytes fed so far.
WARDLOCK_API WLStatus PK11_DigestBegin(PK11Context* aContext);
WARDLOCK_API WLStatus PK11_DigestOp(PK11Context* aContext, const uint8_t* aData, uint32_t aLength);
// Writes the digest (at most aMaxOut bytes; fails when it does not fit) and ends the context
// until the next PK11_DigestBegin.
WARDLOCK_API WLStatus PK11_DigestFinal(PK11Context* aContext, uint8_t* aOut, uint32_t* aOutLength,
                                       uint32_t aMaxOut);
// aFree non-zero frees the context; zero only drops its state (begin it again to reuse it, or
// destroy it later with aFree set).
WARDLOCK_API void PK11_DestroyContext(PK11Context* aContext, int32_t aFree);

WARDLOCK_END_EXTERN_C

#endif  // WARDLOCK3_PK11PUB_H_
