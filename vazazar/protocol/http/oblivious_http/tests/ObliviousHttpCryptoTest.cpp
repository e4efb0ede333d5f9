/*
 * Checks key configuration encoding, request opening and the response key schedule against one
 * worked exchange, then at their limits and failures. The fixture gives each test a fresh server
 * key pair, and ServerContext turns the leading bytes of an encapsulated request into a receiving
 * HPKE context. The full exchange keeps the protocol's order: open the request, export a secret
 * from that same context, derive the response AEAD from the secret, the request's enc and the
 * response nonce, then open and reseal the response. Tests free their contexts and symmetric keys
 * by hand.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/wardlock3/kerntime.h"
#include "vazazar/protocol/http/oblivious_http/ObliviousHttpCrypto.h"

namespace {

using namespace halvane::oblivious_http;
using Bytes = std::vector<uint8_t>;

// Takes two digits per byte, so "0140c8" gives 01 40 c8; an odd last digit is dropped. The first
// half of the condition stops at the terminator before the second half could read past it.
Bytes FromHex(const char* aHex) {
  Bytes out;
  for (size_t i = 0; aHex[i] && aHex[i + 1]; i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(aHex + i, 2), nullptr, 16)));
  }
  return out;
}

// Writes the high nibble first and in lower case, as the constants below are written, so results
// can be compared as plain strings.
std::string Hex(const uint8_t* aData, size_t aLength) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < aLength; ++i) {
    out.push_back(kDigits[aData[i] >> 4]);
    out.push_back(kDigits[aData[i] & 15]);
  }
  return out;
}

std::string Hex(const Bytes& aBytes) { return Hex(aBytes.data(), aBytes.size()); }

// The example of RFC 9458 appendix A.
constexpr const char* kServerPrivateKey =
    "3c168975674b2fa8e465970b79c8dcf09f1c741626480bd4c6162fc5b6a98e1a";
// Reads as key id 01, KEM 0020, 32 bytes of public key, then 0008, the length of the suite list in
// bytes and not its count: two suites of four bytes, 0001 0001 and 0001 0003.
constexpr const char* kKeyConfig =
    "01002031e1f05a740102115220e9af918f738674aec95f54db6e04eb705aae8e79815500080001000100010003";
// Bytes 0 to 6 are the header (key id, KEM, KDF, AEAD: 1 + 2 + 2 + 2), bytes 7 to 38 the enc, and
// the sealed request with its tag starts at 39. The offsets 7 and 39 in the tests come from this
// layout.
constexpr const char* kEncapsulatedRequest =
    "010020000100014b28f881333e7c164ffc499ad9796f877f4e1051ee6d31bad19dec96c208b4726374e46913"
    "5906992e1268c594d2a10c695d858c40a026e7965e7d86b83dd440b2c0185204b4d63525";
constexpr const char* kRequest = "00034745540568747470730b6578616d706c652e636f6d012f";
// A 16-byte response nonce, then 19 sealed bytes: 3 of ciphertext and a 16-byte tag.
constexpr const char* kEncapsulatedResponse =
    "c789e7151fcba46158ca84b04464910d86f9013e404feea014e7be4a441f234f857fbd";
constexpr const char* kResponse = "0140c8";

class ObliviousHttpTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since the key import in SetUp already needs the
  // library running.
  static void SetUpTestSuite() { ensure_wardlock_initialised(); }

  void SetUp() override {
    Bytes raw = FromHex(kServerPrivateKey);
    mPrivate = PK11_ImportX25519PrivateKey(raw.data(), static_cast<uint32_t>(raw.size()));
    ASSERT_NE(mPrivate, nullptr);
    // Derived from the private key so that the two halves match; PK11_HPKE_SetupR is given both.
    mPublic = SECKEY_ConvertToPublicKey(mPrivate);
    ASSERT_NE(mPublic, nullptr);
  }
  void TearDown() override {
    SECKEY_DestroyPublicKey(mPublic);
    SECKEY_DestroyPrivateKey(mPrivate);
  }

  // The server's context for the example request: header, then enc, then the sealed request.
  HpkeContext* ServerContext(const Bytes& aRequest) {
    const Bytes header(aRequest.begin(), aRequest.begin() + 7);
    Bytes info;
    const char* label = "message/bhttp request";
    // The + 1 copies the terminating zero too, because the info string is label, zero byte,
    // header: 21 + 1 + 7 = 29 bytes. Without it the key schedule would differ and the request
    // would not open.
    info.insert(info.end(), label, label + strlen(label) + 1);
    info.insert(info.end(), header.begin(), header.end());
    WLItem infoItem{info.data(), static_cast<uint32_t>(info.size())};
    // Borrows the request's bytes, which must reach at least to offset 39; the cast only satisfies
    // the item's non-const pointer.
    WLItem enc{const_cast<uint8_t*>(aRequest.data()) + 7, 32};
    HpkeContext* context = PK11_HPKE_NewContext(HPKE_KEM_X25519_SHA256, HPKE_KDF_HKDF_SHA256,
                                                HPKE_AEAD_AES_128_GCM, nullptr, nullptr);
    EXPECT_NE(context, nullptr);
    // EXPECT and not ASSERT, as a fatal assertion cannot return from a function with a result. The
    // caller owns the context and destroys it.
    EXPECT_EQ(PK11_HPKE_SetupR(context, mPublic, mPrivate, &enc, &infoItem), WL_SUCCESS);
    return context;
  }

  WLPrivateKey* mPrivate = nullptr;
  WLPublicKey* mPublic = nullptr;
};

TEST_F(ObliviousHttpTest, InitialisesOnceAndRecordsWhetherItDid) {
  // The suite's set-up made the first call; wardlock3 was not running in this process before.
  EXPECT_TRUE(Wardlock_IsInitialized());
  EXPECT_TRUE(wardlock_initialised_here());
  // A repeated call must leave the record of the first one standing.
  ensure_wardlock_initialised();
  EXPECT_TRUE(wardlock_initialised_here());
}

TEST_F(ObliviousHttpTest, KeyConfigurationOfTheExample) {
  const SymmetricSuite suites[] = {{1, 1}, {1, 3}};
  std::vector<uint8_t> encoded;
  OhttpResult result = encode_key_config(KeyConfig{1, mPublic, suites}, &encoded);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(Hex(encoded), kKeyConfig);
}

TEST_F(ObliviousHttpTest, KeyConfigurationLimitsAndErrors) {
  // The largest list whose byte length fits 16 bits: 4 * 16383 = 65532, or 0xFFFC, the two bytes
  // checked below. One more suite makes 65536.
  std::vector<SymmetricSuite> suites(16383, SymmetricSuite{1, 1});
  std::vector<uint8_t> encoded;
  ASSERT_TRUE(encode_key_config(KeyConfig{7, mPublic, suites}, &encoded).ok());
  EXPECT_EQ(encoded.size(), 1u + 2 + 32 + 2 + 4 * 16383);
  EXPECT_EQ(encoded[35], 0xFF);
  EXPECT_EQ(encoded[36], 0xFC);
  suites.push_back({1, 3});
  OhttpResult tooMany = encode_key_config(KeyConfig{7, mPublic, suites}, &encoded);
  EXPECT_EQ(tooMany.status, OhttpStatus::kTooManySymmetricSuites);
  EXPECT_STREQ(OhttpStatusMessage(tooMany.status), "too many symmetric suites");
  // The vector still held the previous encoding before this call, so being empty shows that the
  // failure clears it.
  EXPECT_TRUE(encoded.empty());
  OhttpResult noKey = encode_key_config(KeyConfig{7, nullptr, {}}, &encoded);
  EXPECT_EQ(noKey.status, OhttpStatus::kCryptoError);
  EXPECT_EQ(noKey.code, WL_ERROR_INVALID_ARGS);
}

TEST_F(ObliviousHttpTest, RequestAndResponseOfTheExample) {
  const Bytes request = FromHex(kEncapsulatedRequest);
  HpkeContext* context = ServerContext(request);
  ASSERT_NE(context, nullptr);
  std::vector<uint8_t> plaintext;
  ASSERT_TRUE(hpke_open(context, {}, std::span(request).subspan(39), &plaintext).ok());
  EXPECT_EQ(Hex(plaintext), kRequest);

  const char* label = "message/bhttp response";
  // Here the label goes in without its terminating zero, unlike in the request's info.
  WLItem exporterContext{reinterpret_cast<uint8_t*>(const_cast<char*>(label)),
                         static_cast<uint32_t>(strlen(label))};
  PK11SymKey* secret = nullptr;
  // max(Nn, Nk) for AES-128-GCM.
  ASSERT_EQ(PK11_HPKE_ExportSecret(context, &exporterContext, 16, &secret), WL_SUCCESS);
  const Bytes response = FromHex(kEncapsulatedResponse);
  // The nonce is as long as the exported secret, max(12, 16) = 16 bytes for this AEAD.
  const std::span<const uint8_t> responseNonce = std::span(response).first(16);
  ResponseAead aead;
  ASSERT_TRUE(make_response_aead(AeadMode::kOpen, HPKE_KDF_HKDF_SHA256, HPKE_AEAD_AES_128_GCM,
                                 secret, std::span(request).subspan(7, 32), responseNonce, &aead)
                  .ok());
  EXPECT_EQ(aead.sequence, 0u);
  EXPECT_EQ(aead.mode, AeadMode::kOpen);
  EXPECT_EQ(Hex(aead.nonce, sizeof(aead.nonce)), "f6bf1aeb88d6df87007fa263");

  // The first response message is sealed under the base nonce; opening it proves key and nonce.
  const std::span<const uint8_t> sealed = std::span(response).subspan(16);
  // The AEAD call takes the tag apart from the ciphertext, so the last 16 of the 19 sealed bytes
  // are copied out and 3 remain to open.
  uint8_t tag[16];
  memcpy(tag, sealed.data() + sealed.size() - 16, 16);
  uint8_t opened[16];
  ASSERT_EQ(PK11_AEADOp(aead.context, aead.nonce, 12, nullptr, 0, opened, tag, 16, sealed.data(),
                        static_cast<uint32_t>(sealed.size() - 16)),
            WL_SUCCESS);
  EXPECT_EQ(Hex(opened, sealed.size() - 16), kResponse);

  // The server's side seals the same bytes.
  ResponseAead seal;
  ASSERT_TRUE(make_response_aead(AeadMode::kSeal, HPKE_KDF_HKDF_SHA256, HPKE_AEAD_AES_128_GCM,
                                 secret, std::span(request).subspan(7, 32), responseNonce, &seal)
                  .ok());
  Bytes body = FromHex(kResponse);
  uint8_t out[3], sealTag[16];
  ASSERT_EQ(PK11_AEADOp(seal.context, seal.nonce, 12, nullptr, 0, out, sealTag, 16, body.data(), 3),
            WL_SUCCESS);
  // Sealing is deterministic for a given key, nonce and text, so the same secret, enc and response
  // nonce must reproduce ciphertext and tag exactly.
  EXPECT_EQ(Hex(out, 3) + Hex(sealTag, 16), Hex(Bytes(sealed.begin(), sealed.end())));
  PK11_FreeSymKey(secret);
  PK11_HPKE_DestroyContext(context);
}

TEST_F(ObliviousHttpTest, OpeningAChangedByteIsACryptoError) {
  const Bytes request = FromHex(kEncapsulatedRequest);
  // One change hits the first ciphertext byte, the other the last tag byte. Header and enc stay
  // intact, so the context still sets up and the failure comes from the opening.
  for (size_t at : {size_t(39), request.size() - 1}) {
    SCOPED_TRACE(at);
    Bytes changed = request;
    changed[at] ^= 0x40;
    HpkeContext* context = ServerContext(changed);
    std::vector<uint8_t> plaintext;
    OhttpResult result = hpke_open(context, {}, std::span(changed).subspan(39), &plaintext);
    EXPECT_EQ(result.status, OhttpStatus::kCryptoError);
    EXPECT_EQ(result.code, WL_ERROR_BAD_DATA);
    // Compared before the context is destroyed, since a later library call may replace the current
    // error.
    EXPECT_EQ(result.code, KT_GetError());
    EXPECT_TRUE(plaintext.empty());
    PK11_HPKE_DestroyContext(context);
  }
}

TEST_F(ObliviousHttpTest, ResponseKeyLengthsFollowTheAead) {
  const Bytes request = FromHex(kEncapsulatedRequest);
  HpkeContext* context = ServerContext(request);
  PK11SymKey* secret = nullptr;
  // 32 bytes is the longest secret and nonce the three AEADs call for, so one pair serves the
  // whole loop.
  ASSERT_EQ(PK11_HPKE_ExportSecret(context, nullptr, 32, &secret), WL_SUCCESS);
  Bytes nonce(32, 7);
  for (uint16_t id : {HPKE_AEAD_AES_128_GCM, HPKE_AEAD_AES_256_GCM, HPKE_AEAD_CHACHA20_POLY1305}) {
    SCOPED_TRACE(id);
    ResponseAead aead;
    EXPECT_TRUE(make_response_aead(AeadMode::kSeal, 1, id, secret, std::span(request).subspan(7, 32),
                                   nonce, &aead)
                    .ok());
    EXPECT_NE(aead.context, nullptr);
    EXPECT_EQ(aead.aead, id);
  }
  // AEAD id 4 is outside the three above. It comes back as an error, whereas an unsupported KDF
  // ends the process.
  ResponseAead unknown;
  OhttpResult result = make_response_aead(AeadMode::kSeal, 1, 4, secret,
                                          std::span(request).subspan(7, 32), nonce, &unknown);
  EXPECT_EQ(result.status, OhttpStatus::kCryptoError);
  EXPECT_EQ(result.code, WL_ERROR_INVALID_ALGORITHM);
  PK11_FreeSymKey(secret);
  PK11_HPKE_DestroyContext(context);
}

TEST_F(ObliviousHttpTest, AnUnsupportedKdfStopsTheProcess) {
  // The threadsafe style starts the test binary anew for the child, which reruns this test up to
  // the death statement instead of continuing in a fork of a possibly threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Bytes request = FromHex(kEncapsulatedRequest);
  HpkeContext* context = ServerContext(request);
  PK11SymKey* secret = nullptr;
  ASSERT_EQ(PK11_HPKE_ExportSecret(context, nullptr, 16, &secret), WL_SUCCESS);
  Bytes nonce(16, 1);
  // Only the child dies, with a message on stderr matching the pattern; the parent still owns
  // secret and context and frees them below.
  EXPECT_DEATH(
      {
        ResponseAead aead;
        (void)make_response_aead(AeadMode::kOpen, 2, 1, secret, std::span(request).subspan(7, 32),
                                 nonce, &aead);
      },
      "not implemented");
  PK11_FreeSymKey(secret);
  PK11_HPKE_DestroyContext(context);
}

}  // namespace
