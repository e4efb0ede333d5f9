/*
 * Builds tokens byte by byte and checks the status, the trial and what the callbacks receive.
 * Token and Plain make the input, CallbacksFor ties both callbacks to a Calls record, and Check
 * runs the validation at a fixed time. No real signature is involved: the callback answers as the
 * record says, which lets each test choose the outcome of the last check. Only the final test goes
 * through the flat entry point and the system clock.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dom/origin-trials/OriginTrialToken.h"

namespace halvane::origintrials {
namespace {

// A fixed time keeps the expiry rows independent of the day the tests run.
constexpr int64_t kNow = 1700000000;

// Lays out version, signature, big-endian length and payload. A negative aStatedLength means the
// true payload size; any other value is written as given, to make tokens whose length is wrong.
std::vector<uint8_t> Token(uint8_t aVersion, const std::string& aPayload,
                           int64_t aStatedLength = -1) {
  std::vector<uint8_t> token;
  token.push_back(aVersion);
  // Bytes A0 to DF all differ, so a signature passed from a wrong offset would not compare equal.
  for (int i = 0; i < 64; ++i) token.push_back(uint8_t(0xA0 + i));  // the "signature"
  const uint32_t length = aStatedLength >= 0 ? uint32_t(aStatedLength) : uint32_t(aPayload.size());
  token.push_back(uint8_t(length >> 24));
  token.push_back(uint8_t(length >> 16));
  token.push_back(uint8_t(length >> 8));
  token.push_back(uint8_t(length));
  token.insert(token.end(), aPayload.begin(), aPayload.end());
  return token;
}

std::string Object(const std::string& aMembers) { return "{" + aMembers + "}"; }
// The three required members without braces, so a test can append optional ones before Object
// closes the text. The default expiry is 1700000100, still ahead of kNow.
std::string Plain(const char* aFeature = "TestTrial", int64_t aExpiry = kNow + 100) {
  return "\"origin\": \"https://a.test\", \"feature\": \"" + std::string(aFeature) +
         "\", \"expiry\": " + std::to_string(aExpiry);
}

// Records what the callbacks saw, and answers as told.
struct Calls {
  // Both answers accept by default, so a test sets one only to make that check fail.
  bool signatureAnswer = true;
  bool originAnswer = true;
  int signatureCalls = 0;
  int originCalls = 0;
  std::string origin;
  bool isSubdomain = false, isThirdParty = false, usageSubset = false;
  // Copies, because the signed data is a temporary buffer of ValidateTokenAt that is gone once it
  // returns.
  std::vector<uint8_t> signedData;
  std::vector<uint8_t> signature;
};

// The lambdas capture nothing, as they must convert to plain function pointers; the record reaches
// them through the data pointer. aCalls has to outlive the returned callbacks.
TokenCheckCallbacks CallbacksFor(Calls* aCalls) {
  return TokenCheckCallbacks{[](const uint8_t* aSignature, size_t aSignatureLength,
                                const uint8_t* aSigned, size_t aSignedLength, void* aData) {
                               auto* calls = static_cast<Calls*>(aData);
                               ++calls->signatureCalls;
                               calls->signature.assign(aSignature, aSignature + aSignatureLength);
                               calls->signedData.assign(aSigned, aSigned + aSignedLength);
                               return calls->signatureAnswer;
                             },
                             [](const char* aOrigin, size_t aLength, bool aIsSubdomain,
                                bool aIsThirdParty, bool aUsageSubset, void* aData) {
                               auto* calls = static_cast<Calls*>(aData);
                               ++calls->originCalls;
                               calls->origin.assign(aOrigin, aLength);
                               calls->isSubdomain = aIsSubdomain;
                               calls->isThirdParty = aIsThirdParty;
                               calls->usageSubset = aUsageSubset;
                               return calls->originAnswer;
                             },
                             aCalls};
}

TokenCheckResult Check(const std::vector<uint8_t>& aToken, Calls* aCalls, int64_t aNow = kNow) {
  TokenCheckCallbacks callbacks = CallbacksFor(aCalls);
  TokenCheckResult result;
  // Filled with a nonzero pattern so that a field the validation forgets to reset shows up as EE
  // bytes and not as a lucky zero.
  memset(&result, 0xEE, sizeof(result));
  ValidateTokenAt(&result, aToken.data(), aToken.size(), &callbacks, aNow);
  return result;
}

// Each row names a token, the status expected for it and, where needed, the callback answers. The
// row that is both expired and badly signed expects kTokenExpired, which pins the order of these
// two checks.
TEST(OriginTrialToken, StatusTable) {
  struct Row {
    const char* what;
    std::vector<uint8_t> token;
    uint8_t status;
    // Rows that give only the first three values keep these defaults, so both callbacks accept.
    bool signatureOk = true;
    bool originOk = true;
  } rows[] = {
      {"valid", Token(2, Object(Plain())), kTokenValid},
      {"version 3", Token(3, Object(Plain())), kTokenValid},
      {"version 1", Token(1, Object(Plain())), kTokenUnknownVersion},
      {"version 4", Token(4, Object(Plain())), kTokenUnknownVersion},
      {"no expiry", Token(2, R"({"origin": "o", "feature": "TestTrial"})"), kTokenMalformedPayload},
      {"expiry now", Token(2, Object(Plain("TestTrial", kNow))), kTokenExpired},
      {"expiry past", Token(2, Object(Plain("TestTrial", kNow - 1))), kTokenExpired},
      {"expired, bad signature", Token(2, Object(Plain("TestTrial", kNow - 1))), kTokenExpired,
       false},
      {"third party in 2", Token(2, Object(Plain() + ", \"isThirdParty\": true")),
       kTokenThirdPartyInVersion2},
      {"third party subset in 3",
       Token(3, Object(Plain() + ", \"isThirdParty\": true, \"usage\": \"subset\"")), kTokenValid},
      {"subset without third party", Token(3, Object(Plain() + ", \"usage\": \"subset\"")),
       kTokenUsageWithoutThirdParty},
      {"empty usage", Token(3, Object(Plain() + ", \"usage\": \"\"")), kTokenValid},
      {"other usage", Token(3, Object(Plain() + ", \"isThirdParty\": true, \"usage\": \"all\"")),
       kTokenMalformedPayload},
      {"feature case", Token(2, Object(Plain("testtrial"))), kTokenUnknownTrial},
      {"MLS", Token(2, Object(Plain("MLS"))), kTokenValid},
      {"duplicate member", Token(2, Object(Plain() + ", \"feature\": \"MLS\"")),
       kTokenMalformedPayload},
      {"trailing data", Token(2, Object(Plain()) + " x"), kTokenMalformedPayload},
      {"surrounding space", Token(2, "  \n" + Object(Plain()) + " \t"), kTokenValid},
      {"expiry 1e10", Token(2, R"({"origin": "o", "feature": "TestTrial", "expiry": 1e10})"),
       kTokenMalformedPayload},
      {"expiry 5.0", Token(2, R"({"origin": "o", "feature": "TestTrial", "expiry": 5.0})"),
       kTokenMalformedPayload},
      {"negative expiry", Token(2, R"({"origin": "o", "feature": "TestTrial", "expiry": -5})"),
       kTokenMalformedPayload},
      {"string origin only", Token(2, R"({"origin": 5, "feature": "TestTrial", "expiry": 2e9})"),
       kTokenMalformedPayload},
      {"bool subdomain only", Token(2, Object(Plain() + ", \"isSubdomain\": 1")),
       kTokenMalformedPayload},
      {"other members ignored", Token(2, Object(Plain() + ", \"extra\": [1, {}]")), kTokenValid},
      {"array form", Token(3, "[\"https://a.test\", \"TestTrial\", 1700000100, true, false, \"\"]"),
       kTokenValid},
      {"short array", Token(3, "[\"https://a.test\", \"TestTrial\"]"), kTokenMalformedPayload},
      {"long array", Token(3, "[\"o\", \"TestTrial\", 1700000100, true, false, \"\", 1]"),
       kTokenMalformedPayload},
      {"not an object", Token(2, "\"TestTrial\""), kTokenMalformedPayload},
      {"not JSON", Token(2, "{origin}"), kTokenMalformedPayload},
      {"bad UTF-8", Token(2, Object(Plain() + ", \"x\": \"\xC3\x28\"")), kTokenMalformedPayload},
      {"origin refused", Token(2, Object(Plain())), kTokenOriginRejected, true, false},
      {"signature refused", Token(2, Object(Plain())), kTokenBadSignature, false, true},
  };
  for (Row& row : rows) {
    // A fresh record for each row keeps the call counts from adding up across rows.
    Calls calls;
    calls.signatureAnswer = row.signatureOk;
    calls.originAnswer = row.originOk;
    const TokenCheckResult result = Check(row.token, &calls);
    EXPECT_EQ(result.status, row.status) << row.what;
    EXPECT_LE(calls.signatureCalls, 1) << row.what;
    EXPECT_LE(calls.originCalls, 1) << row.what;
    if (row.status == kTokenValid) {
      EXPECT_EQ(calls.signatureCalls, 1) << row.what;
      // A valid token must also name a trial; 0 would mean that none was set.
      EXPECT_NE(result.trial, 0) << row.what;
    }
    // The origin is asked only once every earlier check passed, the signature last.
    if (row.status != kTokenValid && row.status != kTokenBadSignature) {
      // Only a valid token and one with a refused signature get as far as the signature callback.
      EXPECT_EQ(calls.signatureCalls, 0) << row.what;
    }
  }
}

// The short, empty and mismatched tokens here also break later rules, yet the length status must
// win and neither callback may run.
TEST(OriginTrialToken, LengthsAreCheckedFirst) {
  Calls calls;
  // 69 bytes are a whole header with an empty payload, one byte less than the shortest token that
  // passes this check.
  EXPECT_EQ(Check(std::vector<uint8_t>(69, 2), &calls).status, kTokenTooShort);
  EXPECT_EQ(Check(std::vector<uint8_t>(), &calls).status, kTokenTooShort);
  const TokenCheckResult mismatch = Check(Token(2, "x", 2), &calls);  // 70 bytes saying 2
  EXPECT_EQ(mismatch.status, kTokenLengthMismatch);
  EXPECT_EQ(mismatch.statedLength, 2u);
  EXPECT_EQ(mismatch.actualLength, 1u);
  // A bad version with a bad length still reports the length.
  EXPECT_EQ(Check(Token(9, "{}", 5), &calls).status, kTokenLengthMismatch);
  // calls is shared by all the checks above, so one sum covers them together.
  EXPECT_EQ(calls.originCalls + calls.signatureCalls, 0);
}

// Uses version 3 with every optional member set, so each flag has to arrive as true and cannot
// pass by keeping its default.
TEST(OriginTrialToken, TheCallbacksSeeTheOriginAndTheSignedBytes) {
  Calls calls;
  const std::string payload =
      Object(Plain("CoepCredentialless") +
             ", \"isSubdomain\": true, \"isThirdParty\": true, \"usage\": \"subset\"");
  const std::vector<uint8_t> token = Token(3, payload);
  const TokenCheckResult result = Check(token, &calls);
  ASSERT_EQ(result.status, kTokenValid);
  EXPECT_EQ(result.trial, kOriginTrialCoepCredentialless);
  EXPECT_EQ(calls.origin, "https://a.test");
  EXPECT_TRUE(calls.isSubdomain);
  EXPECT_TRUE(calls.isThirdParty);
  EXPECT_TRUE(calls.usageSubset);
  // Bytes 1 to 64 are the signature, after the version byte and before the length at 65.
  EXPECT_EQ(calls.signature, std::vector<uint8_t>(token.begin() + 1, token.begin() + 65));
  std::vector<uint8_t> expected = {token[0]};
  // The signed bytes are the token with its signature cut out: byte 0, then everything from the
  // length at offset 65 to the end.
  expected.insert(expected.end(), token.begin() + 65, token.end());
  EXPECT_EQ(calls.signedData, expected);
}

// The same token with expiry 5 is refused at -1 and accepted at 4, so the refusal comes from the
// clock and not from the small expiry.
TEST(OriginTrialToken, AClockBefore1970CountsAsExpired) {
  Calls calls;
  EXPECT_EQ(Check(Token(2, Object(Plain("TestTrial", 5))), &calls, -1).status, kTokenExpired);
  EXPECT_EQ(Check(Token(2, Object(Plain("TestTrial", 5))), &calls, 4).status, kTokenValid);
}

// The clock cannot be set here, so the two expiries lie far on either side of the present.
TEST(OriginTrialToken, TheFlatEntryReadsTheSystemClock) {
  Calls calls;
  TokenCheckCallbacks callbacks = CallbacksFor(&calls);
  TokenCheckResult result;
  // This expiry does not fit in 32 bits, so the row also shows that it is read and compared at
  // full width.
  const std::vector<uint8_t> future = Token(2, Object(Plain("TestTrial", 32503680000)));  // 3000
  validate_origin_trial_token(&result, future.data(), future.size(), &callbacks);
  EXPECT_EQ(result.status, kTokenValid);
  const std::vector<uint8_t> past = Token(2, Object(Plain("TestTrial", 946684800)));  // 2000
  validate_origin_trial_token(&result, past.data(), past.size(), &callbacks);
  EXPECT_EQ(result.status, kTokenExpired);
}

}  // namespace
}  // namespace halvane::origintrials
