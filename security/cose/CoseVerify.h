// The COSE signature entry of signed archives: decodes a detached COSE_Sign structure (RFC 8152,
// tag 98) and hands each signature, with the Sig_structure it signs and the certificates carried
// with it, to the caller's verification callback. The cryptography is the callback's. A plain
// entry point of the companion library: nothing is kept after it returns. Any thread.
//
// The signature decoding follows the archive-signing profile: the body's protected header may
// carry the further (intermediate) certificates as an array of byte strings under "kid" (4);
// each signature's protected header carries its algorithm (1) and its end-entity certificate
// under "kid" (4); unprotected headers are empty.
#ifndef SECURITY_COSE_COSEVERIFY_H_
#define SECURITY_COSE_COSEVERIFY_H_

#include <stddef.h>
#include <stdint.h>

namespace halvane::cose {

// The algorithm codes handed to the callback.
enum class CoseAlgorithm : uint8_t { ES256 = 0, ES384 = 1, ES512 = 2, PS256 = 3 };

}  // namespace halvane::cose

extern "C" {

// Arguments: the signed bytes (the Sig_structure) and their length; the carried certificates as
// an array of pointers, their count and an array of their lengths; the end-entity certificate and
// its length; the signature value and its length; the algorithm code; the caller's context.
typedef bool (*VerifyCoseSignatureCallback)(const uint8_t* aSignedData, size_t aSignedDataLength,
                                            const uint8_t* const* aCerts, size_t aCertCount,
                                            const size_t* aCertLengths, const uint8_t* aSignerCert,
                                            size_t aSignerCertLength, const uint8_t* aSignature,
                                            size_t aSignatureLength, uint8_t aAlgorithm,
                                            void* aContext);

// True when the structure is well formed and every callback returned true; the first false
// callback ends the walk.
bool verify_cose_signature(const uint8_t* aPayload, size_t aPayloadLength,
                           const uint8_t* aCoseSignature, size_t aCoseSignatureLength,
                           void* aContext, VerifyCoseSignatureCallback aCallback);

}  // extern "C"

#endif  // SECURITY_COSE_COSEVERIFY_H_
