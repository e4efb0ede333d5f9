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
// AES-GCM: a 16-, 24- or 32-byte key, a 12-byte nonce and a 16-byte tag.
#define WL_MECHANISM_AES_GCM 0x1087u
// ChaCha20-Poly1305 (RFC 8439): a 32-byte key, a 12-byte nonce and a 16-byte tag.
#define WL_MECHANISM_CHACHA20_POLY1305 0x4021u
// HKDF with SHA-256 (RFC 5869): derives a key from a base key with WLHkdfParams.
#define WL_MECHANISM_HKDF_SHA256 0x402Au
// HKDF with SHA-256, steps chosen by WLHkdfStepParams: derives a key (CKM_HKDF_DERIVE) or a data
// object whose bytes PK11_ExtractKeyValue reads (CKM_HKDF_DATA, also the target of such a derive).
#define WL_MECHANISM_HKDF_DERIVE 0x8000402Au
#define WL_MECHANISM_HKDF_DATA 0x8000402Bu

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
typedef struct WLPublicKey WLPublicKey;
typedef struct WLPrivateKey WLPrivateKey;
typedef struct HpkeContext HpkeContext;

// The salt and info of an HKDF derivation; either may be null or empty.
typedef struct WLHkdfParams {
  const WLItem* salt;
  const WLItem* info;
} WLHkdfParams;

// The steps of a WL_MECHANISM_HKDF_DERIVE or WL_MECHANISM_HKDF_DATA derivation: extract only (the
// result is the 32-byte pseudo-random key), expand only (the base key is taken as that key), or
// both. Salt is used by the extract step, info by the expand step; either may be null or empty.
typedef struct WLHkdfStepParams {
  int32_t extract;
  int32_t expand;
  const WLItem* salt;
  const WLItem* info;
} WLHkdfStepParams;

// ---- Library state --------------------------------------------------------------------------

// Starts the services (crypto engine and the system's random source). Repeated calls succeed.
// No flag is defined yet; any other value fails.
WARDLOCK_API WLStatus Wardlock_Init(uint32_t aFlags);
// Stops them; fails when they were not running.
WARDLOCK_API WLStatus Wardlock_Shutdown(void);
// Wardlock_Init(0) for a process that keeps no key database: the directory is unused here (no
// database exists in this library) and may be null.
WARDLOCK_API WLStatus Wardlock_NoDB_Init(const char* aConfigDir);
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

// A raw key: AES (16, 24 or 32 bytes) for WL_MECHANISM_AES_ECB and WL_MECHANISM_AES_GCM, 32 bytes
// for WL_MECHANISM_CHACHA20_POLY1305, 1-32 bytes of base secret for WL_MECHANISM_HKDF_SHA256. A key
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

// A message-mode context for aKey in one direction (WL_ATTRIBUTE_ENCRYPT or WL_ATTRIBUTE_DECRYPT):
// ChaCha20-Poly1305 or AES-GCM, the key's own mechanism; the key is copied. Null on failure.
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

// A new key of aKeySize bytes (1-32) for aTarget, derived from aBaseKey (imported or derived for
// WL_MECHANISM_HKDF_SHA256). aMechanism WL_MECHANISM_HKDF_SHA256 extracts and expands with the
// WLHkdfParams in aParams; WL_MECHANISM_HKDF_DERIVE and WL_MECHANISM_HKDF_DATA run the steps of
// the WLHkdfStepParams in aParams (extract only gives 32 bytes; a data derivation's target is
// WL_MECHANISM_HKDF_DATA). Null on failure.
WARDLOCK_API PK11SymKey* PK11_Derive(PK11SymKey* aBaseKey, WLMechanism aMechanism,
                                     const void* aParams, WLMechanism aTarget,
                                     WLAttribute aOperation, int32_t aKeySize);
// Copies the raw bytes of aKey to aOut (at most aMaxOut; fails when they do not fit).
WARDLOCK_API WLStatus PK11_ExtractKeyValue(PK11SymKey* aKey, uint8_t* aOut, uint32_t* aOutLength,
                                           uint32_t aMaxOut);

// ---- HPKE (RFC 9180, base mode) -------------------------------------------------------------

// Algorithm identifiers of the HPKE registries.
#define HPKE_KEM_X25519_SHA256 0x0020u
#define HPKE_KDF_HKDF_SHA256 0x0001u
#define HPKE_AEAD_AES_128_GCM 0x0001u
#define HPKE_AEAD_AES_256_GCM 0x0002u
#define HPKE_AEAD_CHACHA20_POLY1305 0x0003u
#define HPKE_X25519_KEY_LENGTH 32u
#define HPKE_TAG_LENGTH 16u

// X25519 keys: a private key from its 32 raw bytes, its public key, and their release.
WARDLOCK_API WLPrivateKey* PK11_ImportX25519PrivateKey(const uint8_t* aRaw, uint32_t aLength);
WARDLOCK_API WLPublicKey* SECKEY_ConvertToPublicKey(const WLPrivateKey* aKey);
WARDLOCK_API void SECKEY_DestroyPublicKey(WLPublicKey* aKey);
WARDLOCK_API void SECKEY_DestroyPrivateKey(WLPrivateKey* aKey);

// WL_SUCCESS when the suite is one this library runs, else WL_FAILURE (WL_ERROR_INVALID_ALGORITHM).
WARDLOCK_API WLStatus PK11_HPKE_ValidateParameters(uint16_t aKem, uint16_t aKdf, uint16_t aAead);
// A context for one suite. Only the base mode is implemented: a pre-shared key or its identifier
// fails with WL_ERROR_INVALID_ARGS. Null on failure.
WARDLOCK_API HpkeContext* PK11_HPKE_NewContext(uint16_t aKem, uint16_t aKdf, uint16_t aAead,
                                               const WLItem* aPsk, const WLItem* aPskId);
WARDLOCK_API void PK11_HPKE_DestroyContext(HpkeContext* aContext);
// The sender's set-up towards aRecipient. The ephemeral pair is generated unless both aEphemeral
// keys are given (known-answer tests). A context is set up once.
WARDLOCK_API WLStatus PK11_HPKE_SetupS(HpkeContext* aContext, const WLPublicKey* aEphemeralPublic,
                                       const WLPrivateKey* aEphemeralPrivate,
                                       const WLPublicKey* aRecipient, const WLItem* aInfo);
// The recipient's set-up from the encapsulated key aEnc.
WARDLOCK_API WLStatus PK11_HPKE_SetupR(HpkeContext* aContext, const WLPublicKey* aRecipientPublic,
                                       const WLPrivateKey* aRecipientPrivate, const WLItem* aEnc,
                                       const WLItem* aInfo);
// The encapsulated key of a set-up context (the sender's or the one given to SetupR); null before.
WARDLOCK_API const WLItem* PK11_HPKE_GetEncapPubKey(const HpkeContext* aContext);
// Seals the next message (plaintext + HPKE_TAG_LENGTH bytes out) on a sender's context, or opens
// it (ciphertext - HPKE_TAG_LENGTH bytes out) on a recipient's; WL_ERROR_BAD_DATA when the tag
// does not check. aOut holds at most aMaxOut bytes.
WARDLOCK_API WLStatus PK11_HPKE_Seal(HpkeContext* aContext, const WLItem* aAad, const WLItem* aPt,
                                     uint8_t* aOut, uint32_t* aOutLength, uint32_t aMaxOut);
WARDLOCK_API WLStatus PK11_HPKE_Open(HpkeContext* aContext, const WLItem* aAad, const WLItem* aCt,
                                     uint8_t* aOut, uint32_t* aOutLength, uint32_t aMaxOut);
// An exported secret of aLength bytes (1-32 here) as a WL_MECHANISM_HKDF_SHA256 base key.
WARDLOCK_API WLStatus PK11_HPKE_ExportSecret(HpkeContext* aContext, const WLItem* aExporterContext,
                                             uint32_t aLength, PK11SymKey** aOut);
// The public key's encoding (32 raw bytes) into aOut, and a public key back from it.
WARDLOCK_API WLStatus PK11_HPKE_Serialize(const WLPublicKey* aKey, uint8_t* aOut,
                                          uint32_t* aOutLength, uint32_t aMaxOut);
WARDLOCK_API WLStatus PK11_HPKE_Deserialize(const HpkeContext* aContext, const uint8_t* aEncoded,
                                            uint32_t aLength, WLPublicKey** aOut);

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
