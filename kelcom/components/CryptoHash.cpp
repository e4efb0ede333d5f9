/*
 * Wraps the PK11 digest functions in a reference-counted hash object. Init selects an algorithm
 * and opens a context, Update feeds it any number of times, and Finish writes the digest and
 * closes the context, after which Init is needed again. The two factory functions return an object
 * that is already initialised, by number or by name.
 */
#include "kelcom/components/CryptoHash.h"

#include <string.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/encoding/Base64.h"
#include "platform/wardlock3/pk11pub.h"

namespace {

class bqCryptoHash final : public bqICryptoHash {
  BQ_DECL_ISUPPORTS

 public:
  bqresult Init(uint32_t aAlgorithm) override;
  bqresult InitWithString(const bqACString& aAlgorithm) override;
  bqresult Update(const uint8_t* aData, uint32_t aLength) override;
  bqresult Finish(bool aBase64, bqACString& aDigest) override;

 private:
  ~bqCryptoHash() { Reset(); }
  // Clears the pointer after destroying the context, so repeated calls, including the one from the
  // destructor, do nothing more.
  void Reset() {
    if (mContext) {
      PK11_DestroyContext(mContext, 1);
      mContext = nullptr;
    }
  }

  // Null means "not initialised"; Update and Finish refuse to work in that state.
  PK11Context* mContext = nullptr;
};

BQ_IMPL_ISUPPORTS(bqCryptoHash, bqICryptoHash)

bqresult bqCryptoHash::Init(uint32_t aAlgorithm) {
  WLHashAlgorithm algorithm;
  switch (aAlgorithm) {
    case MD5:
      algorithm = WL_HASH_MD5;
      break;
    case SHA1:
      algorithm = WL_HASH_SHA1;
      break;
    case SHA256:
      algorithm = WL_HASH_SHA256;
      break;
    case SHA384:
      algorithm = WL_HASH_SHA384;
      break;
    case SHA512:
      algorithm = WL_HASH_SHA512;
      break;
    default:
      return BQ_ERROR_INVALID_ARG;
  }
  // Comes after the switch, so an unknown algorithm leaves a digest in progress untouched, while a
  // known one discards it and starts afresh.
  Reset();
  mContext = PK11_CreateDigestContext(algorithm);
  return mContext ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult bqCryptoHash::InitWithString(const bqACString& aAlgorithm) {
  static const struct {
    const char* mName;
    uint32_t mAlgorithm;
  } kNames[] = {{"md5", MD5}, {"sha1", SHA1}, {"sha256", SHA256}, {"sha384", SHA384},
                {"sha512", SHA512}};
  for (const auto& name : kNames) {
    // ASCII case is ignored but the spelling must match: "SHA256" is found, "sha-256" is not.
    if (aAlgorithm.EqualsFoldingASCIICase(name.mName, strlen(name.mName))) {
      return Init(name.mAlgorithm);
    }
  }
  return BQ_ERROR_INVALID_ARG;
}

bqresult bqCryptoHash::Update(const uint8_t* aData, uint32_t aLength) {
  if (!mContext) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  return PK11_DigestOp(mContext, aData, aLength) == WL_SUCCESS ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult bqCryptoHash::Finish(bool aBase64, bqACString& aDigest) {
  if (!mContext) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  uint8_t digest[WL_MAX_DIGEST_LENGTH];
  uint32_t length = 0;
  const WLStatus status = PK11_DigestFinal(mContext, digest, &length, sizeof(digest));
  // Runs before the status is examined, so the context is released on failure too and a second
  // Finish reports BQ_ERROR_NOT_INITIALIZED.
  Reset();
  if (status != WL_SUCCESS) {
    return BQ_ERROR_FAILURE;
  }
  // The text form is longer than the digest: the 32 bytes of SHA-256 become 44 Base64 characters.
  if (aBase64) {
    return Base64Encode(reinterpret_cast<const char*>(digest), length, aDigest);
  }
  // The length is passed explicitly because a raw digest may contain zero bytes.
  aDigest.AssignChars(reinterpret_cast<const char*>(digest), length);
  return BQ_OK;
}

// Callers spell out Algorithm because for names it is a reference type, const bqACString&, which
// deduction from aAlgorithm would not produce.
template <class Algorithm>
bqresult NewCryptoHash(const Algorithm& aAlgorithm, bqICryptoHash** aResult,
                       bqresult (bqICryptoHash::*aInit)(Algorithm)) {
  RefPtr<bqICryptoHash> hash = new bqCryptoHash();
  const bqresult rv = (hash.get()->*aInit)(aAlgorithm);
  // On failure the RefPtr frees the new object and aResult is not written, so callers must check
  // the result before using it.
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = hash.forget();
  return BQ_OK;
}

}  // namespace

bqresult BQ_NewCryptoHash(uint32_t aAlgorithm, bqICryptoHash** aResult) {
  return NewCryptoHash<uint32_t>(aAlgorithm, aResult, &bqICryptoHash::Init);
}

bqresult BQ_NewCryptoHash(const bqACString& aAlgorithm, bqICryptoHash** aResult) {
  return NewCryptoHash<const bqACString&>(aAlgorithm, aResult, &bqICryptoHash::InitWithString);
}
