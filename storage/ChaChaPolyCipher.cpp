/*
 * Wraps one AEAD context of the security library, which encrypts or decrypts spans that have their
 * trailer beside them. Init imports the key for one direction and must succeed before Cipher; a
 * later Init replaces both key and direction. SecurityErrorResult turns the library's last error
 * into the result code for Cipher's failures.
 */
#include "storage/ChaChaPolyCipher.h"

#include "kelcom/base/ProcessStops.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/wardlock3/pk11pub.h"
#include "security/manager/LockstoreHooks.h"

namespace halvane::storage {

bqresult SecurityErrorResult() {
  // Library errors are negative, and the low 16 bits of the negated value become the code, so
  // -8000 gives 8000; zero or above carries no such code.
  const int32_t error = KT_GetError();
  if (error >= 0) {
    return BQ_ERROR_FAILURE;
  }
  return BQ_ERROR_GENERATE_FAILURE(BQ_ERROR_MODULE_SECURITY, uint32_t(-error) & 0xFFFF);
}

ChaChaPolyCipher::~ChaChaPolyCipher() { Release(); }

void ChaChaPolyCipher::Release() {
  PK11_DestroyAEADContext(mContext);
  mContext = nullptr;
}

bqresult ChaChaPolyCipher::Init(Mode aMode, std::span<const uint8_t> aKey) {
  HLV_RELEASE_ASSERT(EnsureWardlockInitializedChromeOrContent(), "Could not initialize Wardlock.");
  // Comes before the length check, so a failed Init leaves no old key behind and Cipher answers
  // BQ_ERROR_NOT_INITIALIZED.
  Release();
  if (aKey.size() != kKeyLength) {
    return BQ_ERROR_FAILURE;
  }
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  if (!slot) {
    return BQ_ERROR_FAILURE;
  }
  WLItem item{const_cast<uint8_t*>(aKey.data()), uint32_t(aKey.size())};
  PK11SymKey* key = PK11_ImportSymKey(slot, WL_MECHANISM_CHACHA20_POLY1305, WL_ORIGIN_UNWRAP,
                                      aMode == kEncrypt ? WL_ATTRIBUTE_ENCRYPT
                                                        : WL_ATTRIBUTE_DECRYPT,
                                      &item, nullptr);
  PK11_FreeSlot(slot);
  if (!key) {
    return BQ_ERROR_FAILURE;
  }
  mContext = PK11_CreateAEADContext(
      key, WL_MECHANISM_CHACHA20_POLY1305,
      aMode == kEncrypt ? WL_ATTRIBUTE_ENCRYPT : WL_ATTRIBUTE_DECRYPT);
  PK11_FreeSymKey(key);  // erases the imported copy
  if (!mContext) {
    return BQ_ERROR_FAILURE;
  }
  mMode = aMode;
  return BQ_OK;
}

bqresult ChaChaPolyCipher::Cipher(std::span<uint8_t, kBlockLength> aBlock,
                                  std::span<const uint8_t> aInput, std::span<uint8_t> aOutput) {
  if (!mContext) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (aInput.size() != aOutput.size() || aInput.size() > UINT32_MAX) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (mMode == kEncrypt) {
    // The nonce must be new for each encryption under one key, so without fresh random bytes
    // nothing is encrypted.
    PK11SlotInfo* slot = PK11_GetInternalSlot();
    const bool filled =
        slot && PK11_GenerateRandomOnSlot(slot, aBlock.data(), 16) == WL_SUCCESS;
    PK11_FreeSlot(slot);
    if (!filled) {
      return SecurityErrorResult();
    }
  }
  if (PK11_AEADOp(mContext, aBlock.data(), 12, nullptr, 0, aOutput.data(), aBlock.data() + 16,
                  16, aInput.data(), uint32_t(aInput.size())) != WL_SUCCESS) {
    return SecurityErrorResult();
  }
  return BQ_OK;
}

}  // namespace halvane::storage
