/*
 * Rebuilds the bytes that each signature of a COSE_Sign structure covers and passes them to a
 * callback with the certificates and the signature value. verify_cose_signature copies its inputs,
 * decodes the structure into a CborValue tree and checks the outer shape, then DecodeSignature
 * fills one DecodedSignature per entry. The callbacks start only after every entry has decoded, so
 * a malformed last entry means that none runs. What the callback receives points into the copies
 * and the decoded entries, which are gone once the function returns.
 */
#include "security/cose/CoseVerify.h"

#include <optional>
#include <string_view>
#include <vector>

#include "security/cose/CborReader.h"

namespace halvane::cose {

namespace {

constexpr uint64_t kCoseSignTag = 98;
constexpr int64_t kHeaderAlgorithm = 1;
constexpr int64_t kHeaderKeyId = 4;

// One signature, ready for the callback. Only mSigStructure owns its bytes; the certificate
// pointers and the two spans lead into the decoded input. mCerts and mCertLengths run in parallel
// and must grow together.
struct DecodedSignature {
  std::vector<uint8_t> mSigStructure;
  std::vector<const uint8_t*> mCerts;
  std::vector<size_t> mCertLengths;
  std::span<const uint8_t> mSignerCert;
  std::span<const uint8_t> mSignature;
  CoseAlgorithm mAlgorithm;
};

// Writes a CBOR head in its shortest form: major 4 with 5 gives 85, major 2 with 300 gives 59 01
// 2C.
void AppendHead(std::vector<uint8_t>& aOut, uint8_t aMajor, uint64_t aValue) {
  const uint8_t major = uint8_t(aMajor << 5);
  if (aValue < 24) {
    aOut.push_back(uint8_t(major | aValue));
    return;
  }
  size_t size;
  uint8_t info;
  if (aValue <= 0xFF) {
    size = 1;
    info = 24;
  } else if (aValue <= 0xFFFF) {
    size = 2;
    info = 25;
  } else if (aValue <= 0xFFFFFFFFu) {
    size = 4;
    info = 26;
  } else {
    size = 8;
    info = 27;
  }
  aOut.push_back(uint8_t(major | info));
  // Most significant byte first. The test looks at i before the decrement, so the body sees size -
  // 1 down to 0 and the unsigned index ends the loop properly.
  for (size_t i = size; i-- > 0;) aOut.push_back(uint8_t(aValue >> (8 * i)));
}

void AppendBytes(std::vector<uint8_t>& aOut, std::span<const uint8_t> aBytes) {
  AppendHead(aOut, 2, aBytes.size());
  aOut.insert(aOut.end(), aBytes.begin(), aBytes.end());
}

// A code outside these four gives no value, and DecodeSignature then refuses the entry, and with
// it the whole structure.
std::optional<CoseAlgorithm> AlgorithmFromCose(int64_t aValue) {
  switch (aValue) {
    case -7:
      return CoseAlgorithm::ES256;
    case -35:
      return CoseAlgorithm::ES384;
    case -36:
      return CoseAlgorithm::ES512;
    case -37:
      return CoseAlgorithm::PS256;
    default:
      return std::nullopt;
  }
}

// A protected header: a byte string holding an encoded map, or empty for no parameters.
bool DecodeProtectedHeader(const CborValue& aHeader, CborValue& aMap) {
  if (aHeader.mKind != CborValue::Kind::Bytes) return false;
  // An empty string becomes an empty map, so lookups simply find nothing. For the body that means
  // no certificates; for a signature the absent algorithm then leads to a refusal.
  if (aHeader.mBytes.empty()) {
    aMap = CborValue();
    aMap.mKind = CborValue::Kind::Map;
    return true;
  }
  // The string is decoded as an item of its own and must be filled by it. The views in aMap still
  // lead into the outer input, since aHeader.mBytes is itself a view of it.
  return DecodeCborItem(aHeader.mBytes, aMap) && aMap.mKind == CborValue::Kind::Map;
}

bool DecodeSignature(const CborValue& aSignature, const CborValue& aBodyProtected,
                     const CborValue& aBodyHeader, std::span<const uint8_t> aPayload,
                     DecodedSignature& aOut) {
  if (aSignature.mKind != CborValue::Kind::Array || aSignature.mItems.size() != 3) return false;
  const CborValue& protectedHeader = aSignature.mItems[0];
  const CborValue& unprotectedHeader = aSignature.mItems[1];
  const CborValue& value = aSignature.mItems[2];
  CborValue header;
  if (!DecodeProtectedHeader(protectedHeader, header) ||
      unprotectedHeader.mKind != CborValue::Kind::Map || !unprotectedHeader.mItems.empty() ||
      value.mKind != CborValue::Kind::Bytes) {
    return false;
  }
  // Algorithm and signer certificate are taken from the protected header only, whose bytes go into
  // the signed structure below, so the signature covers both.
  const CborValue* algorithm = header.MapLookup(kHeaderAlgorithm);
  int64_t code;
  if (!algorithm || !algorithm->AsInt64(&code)) return false;
  const std::optional<CoseAlgorithm> known = AlgorithmFromCose(code);
  if (!known) return false;
  const CborValue* signer = header.MapLookup(kHeaderKeyId);
  if (!signer || signer->mKind != CborValue::Kind::Bytes) return false;

  aOut.mCerts.clear();
  aOut.mCertLengths.clear();
  // The certificates come from the body, so each signature receives the same list. An absent entry
  // is allowed, but one that is not an array of byte strings is refused.
  if (const CborValue* certs = aBodyHeader.MapLookup(kHeaderKeyId)) {
    if (certs->mKind != CborValue::Kind::Array) return false;
    for (const CborValue& cert : certs->mItems) {
      if (cert.mKind != CborValue::Kind::Bytes) return false;
      aOut.mCerts.push_back(cert.mBytes.data());
      aOut.mCertLengths.push_back(cert.mBytes.size());
    }
  }
  aOut.mSignerCert = signer->mBytes;
  aOut.mSignature = value.mBytes;
  aOut.mAlgorithm = *known;

  // Sig_structure = ["Signature", body_protected, sign_protected, external_aad, payload].
  static constexpr std::string_view kContext = "Signature";
  std::vector<uint8_t>& sig = aOut.mSigStructure;
  sig.clear();
  AppendHead(sig, 4, 5);
  AppendHead(sig, 3, kContext.size());
  sig.insert(sig.end(), kContext.begin(), kContext.end());
  // Both protected headers go in as the content bytes received, not rebuilt from the decoded maps:
  // another valid encoding of the same map would change the signed bytes and the signature would
  // no longer match.
  AppendBytes(sig, aBodyProtected.mBytes);
  AppendBytes(sig, protectedHeader.mBytes);
  // The empty external_aad still takes its place in the array of five, as the single byte 40.
  AppendBytes(sig, {});
  AppendBytes(sig, aPayload);
  return true;
}

}  // namespace

}  // namespace halvane::cose

using namespace halvane::cose;

extern "C" bool verify_cose_signature(const uint8_t* aPayload, size_t aPayloadLength,
                                      const uint8_t* aCoseSignature, size_t aCoseSignatureLength,
                                      void* aContext, VerifyCoseSignatureCallback aCallback) {
  if (!aPayload || !aCoseSignature || aPayloadLength == 0 || aCoseSignatureLength == 0 ||
      !aCallback) {
    return false;
  }
  // Private copies: the caller's buffers may change while the callbacks run.
  const std::vector<uint8_t> payload(aPayload, aPayload + aPayloadLength);
  // The tree, the body header and the decoded entries all hold views into this vector, so it has
  // to outlive them.
  const std::vector<uint8_t> signatureBytes(aCoseSignature, aCoseSignature + aCoseSignatureLength);
  CborValue root;
  if (!DecodeCborItem(signatureBytes, root)) return false;
  if (root.mKind != CborValue::Kind::Tag || root.mNumber != kCoseSignTag) return false;
  // A tag that decoded successfully has exactly one child, so this index is valid.
  const CborValue& body = root.mItems[0];
  if (body.mKind != CborValue::Kind::Array || body.mItems.size() != 4) return false;
  const CborValue& bodyProtected = body.mItems[0];
  const CborValue& unprotectedHeader = body.mItems[1];
  const CborValue& embeddedPayload = body.mItems[2];
  const CborValue& signatures = body.mItems[3];
  // The payload slot must be null because the payload comes as a separate argument. An empty
  // signature array is refused here; otherwise the callback loop would run zero times and the
  // function would return true.
  if (unprotectedHeader.mKind != CborValue::Kind::Map || !unprotectedHeader.mItems.empty() ||
      embeddedPayload.mKind != CborValue::Kind::Null ||
      signatures.mKind != CborValue::Kind::Array || signatures.mItems.empty()) {
    return false;
  }
  CborValue bodyHeader;
  if (!DecodeProtectedHeader(bodyProtected, bodyHeader)) return false;
  std::vector<DecodedSignature> decoded(signatures.mItems.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (!DecodeSignature(signatures.mItems[i], bodyProtected, bodyHeader, payload, decoded[i])) {
      return false;
    }
  }
  for (const DecodedSignature& signature : decoded) {
    // An empty non-null array for no certificates.
    static const uint8_t* const kNoCerts[1] = {nullptr};
    // data() of an empty vector may be null. The count passed along is still 0, so these single
    // slots serve only as addresses.
    static const size_t kNoLengths[1] = {0};
    const bool accepted = aCallback(
        signature.mSigStructure.data(), signature.mSigStructure.size(),
        signature.mCerts.empty() ? kNoCerts : signature.mCerts.data(), signature.mCerts.size(),
        signature.mCertLengths.empty() ? kNoLengths : signature.mCertLengths.data(),
        signature.mSignerCert.data(), signature.mSignerCert.size(), signature.mSignature.data(),
        signature.mSignature.size(), uint8_t(signature.mAlgorithm), aContext);
    if (!accepted) return false;
  }
  return true;
}
