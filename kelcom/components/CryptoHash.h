// bqICryptoHash and BQ_NewCryptoHash: a one-shot digest object over the security library's
// digest contexts, for callers that want a hash without the component manager. The algorithm
// numbers are the interface's constants; Finish ends the digest (Init starts a new one). One
// object belongs to one thread.
#ifndef KELCOM_COMPONENTS_CRYPTOHASH_H_
#define KELCOM_COMPONENTS_CRYPTOHASH_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqICryptoHash : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x1e5b7c43, 0x4688, 0x45ce, {0x92, 0xe1, 0x77, 0xed, 0x93, 0x1e, 0x3b, 0xbe}})

  static constexpr uint32_t MD5 = 2;
  static constexpr uint32_t SHA1 = 3;
  static constexpr uint32_t SHA256 = 4;
  static constexpr uint32_t SHA384 = 5;
  static constexpr uint32_t SHA512 = 6;

  // BQ_ERROR_INVALID_ARG for an unknown algorithm.
  virtual bqresult Init(uint32_t aAlgorithm) = 0;
  // The algorithm by name: "md5", "sha1", "sha256", "sha384", "sha512" (any case).
  virtual bqresult InitWithString(const bqACString& aAlgorithm) = 0;
  // BQ_ERROR_NOT_INITIALIZED before Init or after Finish.
  virtual bqresult Update(const uint8_t* aData, uint32_t aLength) = 0;
  // The digest as raw bytes, or as Base64 text when aBase64 is set.
  virtual bqresult Finish(bool aBase64, bqACString& aDigest) = 0;

 protected:
  ~bqICryptoHash() = default;
};

bqresult BQ_NewCryptoHash(uint32_t aAlgorithm, bqICryptoHash** aResult);
bqresult BQ_NewCryptoHash(const bqACString& aAlgorithm, bqICryptoHash** aResult);

#endif  // KELCOM_COMPONENTS_CRYPTOHASH_H_
