// Origin-trial tokens: a page opts into an experimental feature by presenting a signed token.
// The token is a version byte (2 or 3), a 64-byte signature, a big-endian payload length and a
// JSON payload naming the origin, the feature and the expiry. validate_origin_trial_token checks
// length, version, payload, embedding rules, expiry, trial name, then the caller's origin check,
// then the caller's signature check, in that order, and reports the first failure. The signature
// scheme and key are the caller's. Synchronous; calls each callback at most once and keeps no
// pointer of the caller after returning.
#ifndef DOM_ORIGIN_TRIALS_ORIGINTRIALTOKEN_H_
#define DOM_ORIGIN_TRIALS_ORIGINTRIALTOKEN_H_

#include <stddef.h>
#include <stdint.h>

extern "C" {

enum OriginTrial : uint8_t {
  kOriginTrialTestTrial = 1,
  kOriginTrialCoepCredentialless = 2,
  kOriginTrialPrivateAttributionV2 = 3,
  kOriginTrialMLS = 4,
};

enum TokenCheckStatus : uint8_t {
  kTokenValid = 0,
  kTokenTooShort = 1,
  kTokenLengthMismatch = 2,
  kTokenBadSignature = 3,
  kTokenUnknownVersion = 4,
  kTokenThirdPartyInVersion2 = 5,
  kTokenUsageWithoutThirdParty = 6,
  kTokenMalformedPayload = 7,
  kTokenExpired = 8,
  kTokenUnknownTrial = 9,
  kTokenOriginRejected = 10,
};

struct TokenCheckResult {
  uint8_t status;
  uint8_t trial;          // with status 0
  uint64_t statedLength;  // with status 2: the length the token gives
  uint64_t actualLength;  // with status 2: the payload bytes present
};

struct TokenCheckCallbacks {
  // True when aSignature (64 bytes) is valid for the signed data: the version byte, the four
  // length bytes as stored and the payload.
  bool (*verifySignature)(const uint8_t* aSignature, size_t aSignatureLength,
                          const uint8_t* aSignedData, size_t aSignedDataLength, void* aData);
  // True when the calling document may use a token for this origin.
  bool (*matchesOrigin)(const char* aOrigin, size_t aOriginLength, bool aIsSubdomain,
                        bool aIsThirdParty, bool aUsageSubset, void* aData);
  void* data;
};

void validate_origin_trial_token(TokenCheckResult* aResult, const uint8_t* aToken,
                                 size_t aTokenLength, const TokenCheckCallbacks* aCallbacks);

}  // extern "C"

namespace halvane::origintrials {

// The same at a given time (seconds since 1970; a clock before 1970 is given as a negative
// number and counts as expired).
void ValidateTokenAt(TokenCheckResult* aResult, const uint8_t* aToken, size_t aTokenLength,
                     const TokenCheckCallbacks* aCallbacks, int64_t aNowSeconds);

}  // namespace halvane::origintrials

#endif  // DOM_ORIGIN_TRIALS_ORIGINTRIALTOKEN_H_
