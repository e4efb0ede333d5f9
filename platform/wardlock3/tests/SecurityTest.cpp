/*
 * Checks the security calls against published test vectors and against input they must refuse.
 * Most tests share a fixture that initialises the library, takes the internal slot, and gives both
 * back in reverse order. Keys are imported from raw bytes through that slot and then used for AES
 * blocks, ChaCha20-Poly1305 contexts or HKDF derivation, while digests need only a context.
 * Refusals are checked by return value and, in most cases, by the error code left behind.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/wardlock3/kerntime.h"
#include "platform/wardlock3/pk11pub.h"

namespace {

// Reads two digits at a time and ignores a single digit left at the end. A pair that does not
// start with a hex digit makes std::stoi throw, which fails the test.
std::vector<uint8_t> FromHex(const char* aHex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; aHex[i] && aHex[i + 1]; i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(aHex + i, 2), nullptr, 16)));
  }
  return bytes;
}

// Writes lower case, which the expected strings must also use, as they are compared as text.
std::string ToHex(const uint8_t* aData, size_t aLength) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < aLength; ++i) {
    hex += kDigits[aData[i] >> 4];
    hex += kDigits[aData[i] & 0xF];
  }
  return hex;
}

// Initialises and shuts down around every test, so each starts with a fresh library and the state
// test, which expects an uninitialised one, does not depend on the order in which the tests run.
class WardlockTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Wardlock_Init(0), WL_SUCCESS);
    mSlot = PK11_GetInternalSlot();
    ASSERT_NE(mSlot, nullptr);
  }
  void TearDown() override {
    // The slot is released while the library is still initialised, so it must come before the
    // shutdown.
    PK11_FreeSlot(mSlot);
    Wardlock_Shutdown();
  }

  // Returns a key that the caller must free, or null when the import is refused. The item only
  // points at aKey's bytes, and callers pass temporaries, so the tests rely on the key keeping its
  // own copy. The const_cast is needed because WLItem has a non-const pointer.
  PK11SymKey* Import(const std::vector<uint8_t>& aKey) {
    WLItem item{const_cast<uint8_t*>(aKey.data()), static_cast<uint32_t>(aKey.size())};
    return PK11_ImportSymKey(mSlot, WL_MECHANISM_AES_ECB, WL_ORIGIN_UNWRAP, WL_ATTRIBUTE_DECRYPT,
                             &item, nullptr);
  }

  PK11SlotInfo* mSlot = nullptr;
};

TEST(WardlockState, InitAndShutdown) {
  EXPECT_EQ(Wardlock_IsInitialized(), 0);
  // Before initialisation, calls that hand out objects return null, and shutting down is itself a
  // failure.
  EXPECT_EQ(PK11_GetInternalSlot(), nullptr);
  EXPECT_EQ(KT_GetError(), WL_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(PK11_CreateDigestContext(WL_HASH_SHA256), nullptr);
  EXPECT_EQ(Wardlock_Shutdown(), WL_FAILURE);
  EXPECT_EQ(Wardlock_Init(1), WL_FAILURE);  // no flag is defined
  EXPECT_EQ(Wardlock_IsInitialized(), 0);

  ASSERT_EQ(Wardlock_Init(0), WL_SUCCESS);
  EXPECT_EQ(Wardlock_Init(0), WL_SUCCESS);
  EXPECT_NE(Wardlock_IsInitialized(), 0);
  EXPECT_NE(WARDLOCK_IsInitialized(), 0);
  // Initialisation is not counted: two successful calls to Wardlock_Init are undone by this one
  // shutdown, as the next line shows.
  EXPECT_EQ(Wardlock_Shutdown(), WL_SUCCESS);
  EXPECT_EQ(WARDLOCK_IsInitialized(), 0);
  // Called after the shutdown to show that it returns in that state as well; it gives no result to
  // check.
  SSL_ClearSessionCache();
}

TEST_F(WardlockTest, RandomBytes) {
  uint8_t a[16] = {};
  uint8_t b[16] = {};
  ASSERT_EQ(PK11_GenerateRandomOnSlot(mSlot, a, sizeof(a)), WL_SUCCESS);
  ASSERT_EQ(PK11_GenerateRandomOnSlot(mSlot, b, sizeof(b)), WL_SUCCESS);
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);  // a 2^-128 chance of a false alarm
  // One MiB in a single call, to show that large requests are filled and not refused.
  std::vector<uint8_t> large(1 << 20);
  EXPECT_EQ(PK11_GenerateRandomOnSlot(mSlot, large.data(), static_cast<int32_t>(large.size())),
            WL_SUCCESS);
  // The length is signed, so a negative one can be passed and must be refused.
  EXPECT_EQ(PK11_GenerateRandomOnSlot(mSlot, a, -1), WL_FAILURE);
  EXPECT_EQ(PK11_GenerateRandomOnSlot(nullptr, a, 16), WL_FAILURE);
}

TEST_F(WardlockTest, AesEcbKnownAnswers) {
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
  } kCases[] = {
      // FIPS-197 appendix C.1, appendix B, and the AES-256 example of appendix C.3.
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& c : kCases) {
    PK11SymKey* key = Import(FromHex(c.key));
    ASSERT_NE(key, nullptr);
    // A single imported key is not part of a list, so there is no next one.
    EXPECT_EQ(PK11_GetNextSymKey(key), nullptr);
    std::vector<uint8_t> plain = FromHex(c.plain);
    uint8_t out[16];
    uint32_t outLength = 0;
    // ECB takes no IV, so the parameter is null. The output capacity is exactly one block, which
    // shows that no extra room for padding is required.
    ASSERT_EQ(PK11_Encrypt(key, WL_MECHANISM_AES_ECB, nullptr, out, &outLength, sizeof(out),
                           plain.data(), 16),
              WL_SUCCESS);
    EXPECT_EQ(outLength, 16u);
    EXPECT_EQ(ToHex(out, 16), c.cipher);
    uint8_t back[16];
    ASSERT_EQ(
        PK11_Decrypt(key, WL_MECHANISM_AES_ECB, nullptr, back, &outLength, sizeof(back), out, 16),
        WL_SUCCESS);
    // Decryption uses the same key object, although Import asked only for the decrypt attribute;
    // both directions work with it.
    EXPECT_EQ(ToHex(back, 16), c.plain);
    PK11_FreeSymKey(key);
  }
}

TEST_F(WardlockTest, AesRefusesWhatItCannotDo) {
  // Five bytes, while AES keys have 16, 24 or 32.
  EXPECT_EQ(Import(FromHex("0001020304")), nullptr);
  EXPECT_EQ(KT_GetError(), WL_ERROR_INVALID_KEY);
  std::vector<uint8_t> raw = FromHex("000102030405060708090a0b0c0d0e0f");
  WLItem item{raw.data(), 16};
  EXPECT_EQ(
      PK11_ImportSymKey(mSlot, 0x1082, WL_ORIGIN_UNWRAP, WL_ATTRIBUTE_DECRYPT, &item, nullptr),
      nullptr);
  EXPECT_EQ(KT_GetError(), WL_ERROR_INVALID_ALGORITHM);

  PK11SymKey* key = Import(raw);
  ASSERT_NE(key, nullptr);
  uint8_t data[32] = {};
  uint8_t out[32];
  uint32_t outLength = 0;
  // Each row breaks one rule. The input must be a non-zero multiple of 16 bytes, so 15, 0 and 17
  // fail on the data length; 16 bytes are valid input, but need 16 bytes of room, not 15.
  const struct {
    uint32_t dataLength;
    uint32_t maxOut;
    KTErrorCode error;
  } kCases[] = {
      {15, 32, WL_ERROR_BAD_DATA_LENGTH},
      {0, 32, WL_ERROR_BAD_DATA_LENGTH},
      {17, 32, WL_ERROR_BAD_DATA_LENGTH},
      {16, 15, WL_ERROR_OUTPUT_LEN},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(PK11_Encrypt(key, WL_MECHANISM_AES_ECB, nullptr, out, &outLength, c.maxOut, data,
                           c.dataLength),
              WL_FAILURE);
    EXPECT_EQ(KT_GetError(), c.error) << c.dataLength << "/" << c.maxOut;
  }
  uint8_t iv[16] = {};
  WLItem param{iv, 16};
  // An IV given to ECB is refused and not silently ignored.
  EXPECT_EQ(PK11_Decrypt(key, WL_MECHANISM_AES_ECB, &param, out, &outLength, 32, data, 16),
            WL_FAILURE);
  // Two blocks are two independent ECB blocks.
  ASSERT_EQ(PK11_Encrypt(key, WL_MECHANISM_AES_ECB, nullptr, out, &outLength, 32, data, 32),
            WL_SUCCESS);
  EXPECT_EQ(outLength, 32u);
  // Both input blocks are the same zero bytes, so equal output shows that neither block influenced
  // the other.
  EXPECT_EQ(memcmp(out, out + 16, 16), 0);
  PK11_FreeSymKey(key);
}

TEST_F(WardlockTest, Digests) {
  const struct {
    WLHashAlgorithm algorithm;
    uint32_t length;
    const char* empty;
    const char* abc;
  } kCases[] = {
      {WL_HASH_MD5, 16, "d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72"},
      {WL_HASH_SHA1, 20, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {WL_HASH_SHA256, 32, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {WL_HASH_SHA384, 48,
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da"
       "274edebfe76f65fbd51ad2f14898b95b",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
       "8086072ba1e7cc2358baeca134c825a7"},
      {WL_HASH_SHA512, 64,
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.algorithm);
    PK11Context* context = PK11_CreateDigestContext(c.algorithm);
    ASSERT_NE(context, nullptr);
    uint8_t out[WL_MAX_DIGEST_LENGTH];
    uint32_t length = 0;
    // Finishing with nothing fed in gives the digest of the empty message. It also shows that a
    // new context is already started and needs no PK11_DigestBegin.
    ASSERT_EQ(PK11_DigestFinal(context, out, &length, sizeof(out)), WL_SUCCESS);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(ToHex(out, length), c.empty);

    // Fed in pieces, after a restart.
    ASSERT_EQ(PK11_DigestBegin(context), WL_SUCCESS);
    const uint8_t* abc = reinterpret_cast<const uint8_t*>("abc");
    ASSERT_EQ(PK11_DigestOp(context, abc, 1), WL_SUCCESS);
    // An empty piece with a null pointer is allowed and must not change the result.
    ASSERT_EQ(PK11_DigestOp(context, nullptr, 0), WL_SUCCESS);
    ASSERT_EQ(PK11_DigestOp(context, abc + 1, 2), WL_SUCCESS);
    ASSERT_EQ(PK11_DigestFinal(context, out, &length, sizeof(out)), WL_SUCCESS);
    EXPECT_EQ(ToHex(out, length), c.abc);
    PK11_DestroyContext(context, 1);
  }
}

TEST_F(WardlockTest, DigestFailuresLeaveANegativeError) {
  EXPECT_EQ(PK11_CreateDigestContext(194), nullptr);
  EXPECT_EQ(KT_GetError(), WL_ERROR_INVALID_ALGORITHM);

  PK11Context* context = PK11_CreateDigestContext(WL_HASH_SHA384);
  ASSERT_NE(context, nullptr);
  uint8_t out[WL_MAX_DIGEST_LENGTH];
  uint32_t length = 0;
  // Asking with too little room must not end the digest: the same context succeeds right after
  // with a large enough buffer.
  EXPECT_EQ(PK11_DigestFinal(context, out, &length, 47), WL_FAILURE);  // 48 needed
  EXPECT_EQ(KT_GetError(), WL_ERROR_OUTPUT_LEN);
  ASSERT_EQ(PK11_DigestFinal(context, out, &length, sizeof(out)), WL_SUCCESS);
  // Clears the last error, so the code read below must come from the refused update.
  KT_SetError(0, 0);
  EXPECT_EQ(PK11_DigestOp(context, out, 1), WL_FAILURE);  // ended
  EXPECT_LT(KT_GetError(), 0);
  EXPECT_EQ(KT_GetError(), WL_ERROR_BAD_STATE);

  // Not freeing keeps the context for another round.
  PK11_DestroyContext(context, 0);
  // The context survives the call but is still in its ended state. It takes data again only after
  // PK11_DigestBegin.
  EXPECT_EQ(PK11_DigestOp(context, out, 1), WL_FAILURE);
  ASSERT_EQ(PK11_DigestBegin(context), WL_SUCCESS);
  EXPECT_EQ(PK11_DigestOp(context, out, 1), WL_SUCCESS);
  PK11_DestroyContext(context, 1);
}

// RFC 8439, 2.8.2: the sealed text and tag, the tag check, and one in-place round trip.
TEST_F(WardlockTest, ChaChaPolySealsAndOpensTheRfcExample) {
  const std::vector<uint8_t> keyBytes =
      FromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::vector<uint8_t> nonce = FromHex("070000004041424344454647");
  const std::vector<uint8_t> aad = FromHex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  WLItem item{const_cast<uint8_t*>(keyBytes.data()), 32};
  PK11SymKey* key = PK11_ImportSymKey(mSlot, WL_MECHANISM_CHACHA20_POLY1305, WL_ORIGIN_UNWRAP,
                                      WL_ATTRIBUTE_ENCRYPT, &item, nullptr);
  ASSERT_NE(key, nullptr);
  PK11AEADContext* sealer = PK11_CreateAEADContext(key, WL_MECHANISM_CHACHA20_POLY1305,
                                                   WL_ATTRIBUTE_ENCRYPT);
  PK11AEADContext* opener = PK11_CreateAEADContext(key, WL_MECHANISM_CHACHA20_POLY1305,
                                                   WL_ATTRIBUTE_DECRYPT);
  PK11_FreeSymKey(key);  // the contexts keep their own copy
  ASSERT_NE(sealer, nullptr);
  ASSERT_NE(opener, nullptr);
  // Input and output are the same buffer in the seal below, so the text is replaced by its cipher
  // text. The original stays in text for the comparison after opening.
  std::vector<uint8_t> buffer(text.begin(), text.end());
  uint8_t tag[16];
  ASSERT_EQ(PK11_AEADOp(sealer, nonce.data(), 12, aad.data(), 12, buffer.data(), tag, 16,
                        buffer.data(), buffer.size()),
            WL_SUCCESS);
  // Only the first 16 bytes of cipher text are compared here; the round trip below covers the
  // rest.
  EXPECT_EQ(ToHex(buffer.data(), 16), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(ToHex(tag, 16), "1ae10b594f09e26a7e902ecbd0600691");

  std::vector<uint8_t> opened(buffer.size());
  ASSERT_EQ(PK11_AEADOp(opener, nonce.data(), 12, aad.data(), 12, opened.data(), tag, 16,
                        buffer.data(), buffer.size()),
            WL_SUCCESS);
  EXPECT_EQ(std::string(opened.begin(), opened.end()), text);

  // Each row flips one bit in just one of the three authenticated parts, with SIZE_MAX for the
  // parts left as they are. A row that opened would show that its part is not covered by the tag.
  struct Tamper {
    const char* mName;
    size_t mCipherByte;  // SIZE_MAX: none
    size_t mTagByte;
    size_t mAadByte;
  } rows[] = {
      {"cipher text", 40, SIZE_MAX, SIZE_MAX},
      {"tag", SIZE_MAX, 15, SIZE_MAX},
      {"associated data", SIZE_MAX, SIZE_MAX, 0},
  };
  for (const Tamper& row : rows) {
    // Works on copies, because the attempt decrypts in place and the untouched buffer, aad and tag
    // are needed again by later rows and by the final open.
    std::vector<uint8_t> sealed = buffer;
    std::vector<uint8_t> data = aad;
    uint8_t badTag[16];
    memcpy(badTag, tag, 16);
    if (row.mCipherByte != SIZE_MAX) sealed[row.mCipherByte] ^= 1;
    if (row.mTagByte != SIZE_MAX) badTag[row.mTagByte] ^= 1;
    if (row.mAadByte != SIZE_MAX) data[row.mAadByte] ^= 1;
    EXPECT_EQ(PK11_AEADOp(opener, nonce.data(), 12, data.data(), 12, sealed.data(), badTag, 16,
                          sealed.data(), sealed.size()),
              WL_FAILURE)
        << row.mName;
    EXPECT_EQ(KT_GetError(), WL_ERROR_BAD_DATA) << row.mName;
  }
  // The context still opens after a refused message.
  ASSERT_EQ(PK11_AEADOp(opener, nonce.data(), 12, aad.data(), 12, opened.data(), tag, 16,
                        buffer.data(), buffer.size()),
            WL_SUCCESS);
  // The nonce must be 12 bytes. With 8 the call fails on length before it can count as a bad
  // message, so the error differs from the one for a wrong tag.
  uint8_t shortNonce[8] = {};
  EXPECT_EQ(PK11_AEADOp(sealer, shortNonce, 8, nullptr, 0, opened.data(), tag, 16, buffer.data(),
                        buffer.size()),
            WL_FAILURE);
  EXPECT_EQ(KT_GetError(), WL_ERROR_BAD_DATA_LENGTH);
  PK11_DestroyAEADContext(sealer);
  PK11_DestroyAEADContext(opener);
}

TEST_F(WardlockTest, ChaChaPolyKeysAreThirtyTwoBytes) {
  uint8_t bytes[32] = {};
  // 16 bytes would do for AES, so the length check depends on the mechanism the key is imported
  // for.
  WLItem shortKey{bytes, 16};
  EXPECT_EQ(PK11_ImportSymKey(mSlot, WL_MECHANISM_CHACHA20_POLY1305, WL_ORIGIN_UNWRAP,
                              WL_ATTRIBUTE_ENCRYPT, &shortKey, nullptr),
            nullptr);
  EXPECT_EQ(KT_GetError(), WL_ERROR_INVALID_KEY);
  WLItem aesKey{bytes, 32};
  PK11SymKey* aes = PK11_ImportSymKey(mSlot, WL_MECHANISM_AES_ECB, WL_ORIGIN_UNWRAP,
                                      WL_ATTRIBUTE_ENCRYPT, &aesKey, nullptr);
  ASSERT_NE(aes, nullptr);
  // The AES key has the right length of 32 bytes, so the refusal is about its mechanism: a key
  // serves only the algorithm it was made for. That is why the error is the algorithm one and not
  // the invalid key one.
  EXPECT_EQ(PK11_CreateAEADContext(aes, WL_MECHANISM_CHACHA20_POLY1305, WL_ATTRIBUTE_ENCRYPT),
            nullptr);
  EXPECT_EQ(KT_GetError(), WL_ERROR_INVALID_ALGORITHM);
  PK11_FreeSymKey(aes);
}

// RFC 5869, test case 1 (the first 32 bytes of its output), and the same without salt or info.
TEST_F(WardlockTest, HkdfDerivesTheRfcKeys) {
  std::vector<uint8_t> ikm(22, 0x0b);
  std::vector<uint8_t> salt = FromHex("000102030405060708090a0b0c");
  std::vector<uint8_t> info = FromHex("f0f1f2f3f4f5f6f7f8f9");
  WLItem base{ikm.data(), uint32_t(ikm.size())};
  PK11SymKey* baseKey = PK11_ImportSymKey(mSlot, WL_MECHANISM_HKDF_SHA256, WL_ORIGIN_UNWRAP,
                                          WL_ATTRIBUTE_ENCRYPT, &base, nullptr);
  ASSERT_NE(baseKey, nullptr);
  WLItem saltItem{salt.data(), uint32_t(salt.size())};
  WLItem infoItem{info.data(), uint32_t(info.size())};
  struct Case {
    const WLItem* mSalt;
    const WLItem* mInfo;
    const char* mOkm;
  } cases[] = {
      {&saltItem, &infoItem, "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
      // RFC 5869, test case 3 (no salt, no info).
      {nullptr, nullptr, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
  };
  // The RFC's outputs are 42 bytes long, but HKDF builds its output from the front in blocks of 32
  // with SHA-256, so asking for 32 bytes gives the same first 32.
  for (const Case& c : cases) {
    WLHkdfParams params{c.mSalt, c.mInfo};
    // Names two mechanisms: the first says how to derive, the second what the new key is for. The
    // base key stays usable and is derived from again in the next round.
    PK11SymKey* derived = PK11_Derive(baseKey, WL_MECHANISM_HKDF_SHA256, &params,
                                      WL_MECHANISM_CHACHA20_POLY1305, WL_ATTRIBUTE_ENCRYPT, 32);
    ASSERT_NE(derived, nullptr);
    uint8_t out[32];
    uint32_t length = 0;
    // One byte too little room must be refused outright, not answered with a shortened key, and
    // the key can still be extracted afterwards.
    EXPECT_EQ(PK11_ExtractKeyValue(derived, out, &length, 31), WL_FAILURE);
    EXPECT_EQ(KT_GetError(), WL_ERROR_OUTPUT_LEN);
    ASSERT_EQ(PK11_ExtractKeyValue(derived, out, &length, sizeof(out)), WL_SUCCESS);
    EXPECT_EQ(ToHex(out, length), c.mOkm);
    // The derived key serves the cipher it was made for.
    PK11AEADContext* context =
        PK11_CreateAEADContext(derived, WL_MECHANISM_CHACHA20_POLY1305, WL_ATTRIBUTE_ENCRYPT);
    EXPECT_NE(context, nullptr);
    PK11_DestroyAEADContext(context);
    PK11_FreeSymKey(derived);
  }
  EXPECT_EQ(PK11_Derive(baseKey, WL_MECHANISM_HKDF_SHA256, nullptr, WL_MECHANISM_CHACHA20_POLY1305,
                        WL_ATTRIBUTE_ENCRYPT, 16),
            nullptr);
  EXPECT_EQ(KT_GetError(), WL_ERROR_INVALID_ALGORITHM);
  PK11_FreeSymKey(baseKey);
}

}  // namespace
