/*
 * Decides whether an origin-trial token is acceptable and which trial it enables. ValidateTokenAt
 * first checks the fixed 69-byte header, then ParsePayload reads the JSON behind it into a
 * Payload, whose fields drive the remaining checks and the origin callback. The signature callback
 * comes last and gets a rebuilt copy of the signed bytes. Since the payload is read before the
 * signature is verified, the parsing code has to cope with arbitrary bytes. The flat entry point
 * only adds the current time in seconds.
 */
#include "dom/origin-trials/OriginTrialToken.h"

#include <json/json.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>

#include "kelcom/base/JsonNesting.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::origintrials {

namespace {

// 1 + 64 + 4 bytes; the payload starts at this offset.
constexpr size_t kHeaderLength = 69;  // version, signature, payload length
constexpr size_t kSignatureOffset = 1;
constexpr size_t kSignatureLength = 64;
constexpr size_t kLengthOffset = 65;

// The initial values stand for optional members that the token leaves out. The expiry is in
// seconds since 1970.
struct Payload {
  std::string origin;
  std::string feature;
  uint64_t expiry = 0;
  bool isSubdomain = false;
  bool isThirdParty = false;
  bool usageSubset = false;
};

bool IsUtf8(const uint8_t* aText, size_t aLength) {
  size_t i = 0;
  while (i < aLength) {
    const uint8_t lead = aText[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t count;
    // min is the smallest value that needs this many bytes; a smaller result is an overlong form.
    // C0 80, for example, decodes to 0, which is below 0x80.
    uint32_t min;
    uint32_t cp;
    if ((lead & 0xE0) == 0xC0) {
      count = 1, min = 0x80, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      count = 2, min = 0x800, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      count = 3, min = 0x10000, cp = lead & 0x07;
    } else {
      return false;
    }
    // count leaves out the lead byte, so at least count + 1 bytes must remain. Subtracting from
    // aLength avoids an overflow in i + count.
    if (aLength - i <= count) {
      return false;
    }
    for (size_t k = 1; k <= count; ++k) {
      const uint8_t next = aText[i + k];
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += count + 1;
  }
  return true;
}

// "expiry": an integer written without fraction or exponent, not negative.
bool ReadExpiry(const Json::Value& aValue, uint64_t* aExpiry) {
  // A non-negative integer can be held as either JSON integer type, so both are accepted. 1e10 and
  // 5.0 arrive as real values and are refused.
  if (aValue.type() == Json::uintValue) {
    *aExpiry = aValue.asUInt64();
    return true;
  }
  if (aValue.type() == Json::intValue && aValue.asInt64() >= 0) {
    *aExpiry = uint64_t(aValue.asInt64());
    return true;
  }
  return false;
}

// Only the empty string and "subset" are known values; any other text makes the whole payload
// malformed.
bool ReadUsage(const Json::Value& aValue, bool* aSubset) {
  if (!aValue.isString()) {
    return false;
  }
  const std::string usage = aValue.asString();
  if (usage.empty()) {
    *aSubset = false;
    return true;
  }
  if (usage == "subset") {
    *aSubset = true;
    return true;
  }
  return false;
}

// The six members by position: origin, feature, expiry, then the optional ones.
bool ReadMember(const Json::Value& aValue, size_t aPosition, Payload* aPayload) {
  switch (aPosition) {
    case 0:
    case 1:
      if (!aValue.isString()) return false;
      (aPosition == 0 ? aPayload->origin : aPayload->feature) = aValue.asString();
      return true;
    case 2:
      return ReadExpiry(aValue, &aPayload->expiry);
    case 3:
    case 4:
      if (!aValue.isBool()) return false;
      (aPosition == 3 ? aPayload->isSubdomain : aPayload->isThirdParty) = aValue.asBool();
      return true;
    case 5:
      return ReadUsage(aValue, &aPayload->usageSubset);
  }
  return false;
}

// The order must match the cases of ReadMember and the places in the array form, and the required
// names must come first, because ParsePayload compares the index with kRequiredMembers.
constexpr const char* kMemberNames[] = {"origin",      "feature",      "expiry",
                                        "isSubdomain", "isThirdParty", "usage"};
constexpr size_t kRequiredMembers = 3;

bool ParsePayload(const uint8_t* aText, size_t aLength, Payload* aPayload) {
  if (!IsUtf8(aText, aLength)) {
    return false;
  }
  // One strict reader per thread (duplicate keys and extra input refused); making one is dearer
  // than most parses.
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["allowSpecialFloats"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  Json::Value root;
  std::string errors;
  const char* begin = reinterpret_cast<const char*>(aText);
  // The nesting is measured before the parser runs, so deeply nested input is refused without the
  // parser descending into it.
  if (halvane::JsonNestingDepth(std::string_view(begin, aLength)) > halvane::kJsonMaxNesting ||
      !reader->parse(begin, begin + aLength, &root, &errors)) {
    return false;
  }
  if (root.isObject()) {
    for (size_t i = 0; i < 6; ++i) {
      const Json::Value* member =
          root.find(kMemberNames[i], kMemberNames[i] + strlen(kMemberNames[i]));
      // Only a missing member may be skipped. A member that is present but null still goes to
      // ReadMember and fails there on its type.
      if (!member) {
        if (i < kRequiredMembers) return false;
        continue;
      }
      if (!ReadMember(*member, i, aPayload)) return false;
    }
    return true;
  }
  if (root.isArray()) {
    // The array form has no names, so its length must be 3 to 6 and omitted optional members can
    // only be the last ones. Unknown members of an object are ignored, while a seventh array
    // element is refused.
    if (root.size() < kRequiredMembers || root.size() > 6) {
      return false;
    }
    for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
      if (!ReadMember(root[i], i, aPayload)) return false;
    }
    return true;
  }
  return false;
}

// Matches the exact, case-sensitive name. 0 means not found, which works because the trial values
// start at 1.
uint8_t TrialOf(const std::string& aFeature) {
  static const struct {
    const char* name;
    uint8_t trial;
  } kTrials[] = {{"TestTrial", kOriginTrialTestTrial},
                 {"CoepCredentialless", kOriginTrialCoepCredentialless},
                 {"PrivateAttributionV2", kOriginTrialPrivateAttributionV2},
                 {"MLS", kOriginTrialMLS}};
  for (const auto& entry : kTrials) {
    if (aFeature == entry.name) return entry.trial;
  }
  return 0;
}

void Fail(TokenCheckResult* aResult, uint8_t aStatus) { aResult->status = aStatus; }

}  // namespace

void ValidateTokenAt(TokenCheckResult* aResult, const uint8_t* aToken, size_t aTokenLength,
                     const TokenCheckCallbacks* aCallbacks, int64_t aNowSeconds) {
  *aResult = TokenCheckResult{};
  // A token of exactly 69 bytes has a header but no payload and also counts as too short. Past
  // this check the header can be read and the subtraction below cannot wrap.
  if (!aToken || aTokenLength <= kHeaderLength) {
    return Fail(aResult, kTokenTooShort);
  }
  // Big-endian: the bytes 00 00 01 02 give 258. Widening each byte first keeps the shift by 24 out
  // of the sign bit of int.
  const uint64_t stated =
      (uint64_t(aToken[kLengthOffset]) << 24) | (uint64_t(aToken[kLengthOffset + 1]) << 16) |
      (uint64_t(aToken[kLengthOffset + 2]) << 8) | uint64_t(aToken[kLengthOffset + 3]);
  const uint64_t actual = aTokenLength - kHeaderLength;
  if (stated != actual) {
    aResult->statedLength = stated;
    aResult->actualLength = actual;
    return Fail(aResult, kTokenLengthMismatch);
  }
  const uint8_t version = aToken[0];
  if (version != 2 && version != 3) {
    return Fail(aResult, kTokenUnknownVersion);
  }
  Payload payload;
  if (!ParsePayload(aToken + kHeaderLength, actual, &payload)) {
    return Fail(aResult, kTokenMalformedPayload);
  }
  if (payload.isThirdParty && version == 2) {
    return Fail(aResult, kTokenThirdPartyInVersion2);
  }
  if (!payload.isThirdParty && payload.usageSubset) {
    return Fail(aResult, kTokenUsageWithoutThirdParty);
  }
  // The expiry second itself is already too late: expiry 1700000100 is accepted at 1700000099 and
  // refused at 1700000100. The sign is tested before the cast, which would turn -1 into a huge
  // number.
  if (aNowSeconds < 0 || uint64_t(aNowSeconds) >= payload.expiry) {
    return Fail(aResult, kTokenExpired);
  }
  const uint8_t trial = TrialOf(payload.feature);
  if (!trial) {
    return Fail(aResult, kTokenUnknownTrial);
  }
  // A missing callback counts as a refusal, here and for the signature below.
  if (!aCallbacks || !aCallbacks->matchesOrigin ||
      !aCallbacks->matchesOrigin(payload.origin.data(), payload.origin.size(), payload.isSubdomain,
                                 payload.isThirdParty, payload.usageSubset, aCallbacks->data)) {
    return Fail(aResult, kTokenOriginRejected);
  }
  // The signed data: the version byte, the stored length bytes and the payload.
  std::string signedData;
  signedData.reserve(5 + actual);
  signedData.push_back(char(version));
  // The length bytes are copied from the token as they stand, and the signature between version
  // and length is left out.
  signedData.append(reinterpret_cast<const char*>(aToken + kLengthOffset), 4);
  signedData.append(reinterpret_cast<const char*>(aToken + kHeaderLength), actual);
  if (!aCallbacks->verifySignature ||
      !aCallbacks->verifySignature(aToken + kSignatureOffset, kSignatureLength,
                                   reinterpret_cast<const uint8_t*>(signedData.data()),
                                   signedData.size(), aCallbacks->data)) {
    return Fail(aResult, kTokenBadSignature);
  }
  // The trial is set only here, so after any failure it is still 0.
  aResult->status = kTokenValid;
  aResult->trial = trial;
}

}  // namespace halvane::origintrials

extern "C" void validate_origin_trial_token(TokenCheckResult* aResult, const uint8_t* aToken,
                                            size_t aTokenLength,
                                            const TokenCheckCallbacks* aCallbacks) {
  // Whole seconds since 1970, rounded down (also before 1970, which then counts as expired).
  const KTTime now = KT_Now();
  // Division truncates toward zero, so a negative time is rounded by hand: -1 microsecond becomes
  // -1 second, where plain division would give 0, and -1000001 becomes -2.
  const int64_t seconds = now >= 0 ? now / 1000000 : -((-now + 999999) / 1000000);
  halvane::origintrials::ValidateTokenAt(aResult, aToken, aTokenLength, aCallbacks, seconds);
}
