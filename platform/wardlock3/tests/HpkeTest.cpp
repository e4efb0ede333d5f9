// HPKE against the known answers of RFC 9180 appendix A (base mode, DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256) and the HKDF steps and AES-GCM contexts it shares with the engine's callers.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/wardlock3/kerntime.h"
#include "platform/wardlock3/pk11pub.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits per byte, so "0b0c" gives 0x0b, 0x0c. An odd last digit is dropped without an
// error.
Bytes FromHex(const char* aHex) {
  Bytes out;
  for (size_t i = 0; aHex[i] && aHex[i + 1]; i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(aHex + i, 2), nullptr, 16)));
  }
  return out;
}

// Writes lower-case digits, high half first (0x4f becomes "4f"), because the results are compared
// as text with the lower-case vectors.
std::string Hex(const Bytes& aBytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : aBytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Bytes FromText(const char* aText) {
  return Bytes(reinterpret_cast<const uint8_t*>(aText),
               reinterpret_cast<const uint8_t*>(aText) + strlen(aText));
}

// The item only points into aBytes, which must outlive it and must not be resized while the item
// is in use. Taking a non-const reference keeps temporaries out.
WLItem Item(Bytes& aBytes) { return WLItem{aBytes.data(), static_cast<uint32_t>(aBytes.size())}; }

// Copies the key's value out, so the result stays usable after the key is freed. The buffer sets a
// limit of 32 bytes, which just fits the longest keys read here, the exported secrets and the
// extracted HKDF key.
Bytes KeyBytes(PK11SymKey* aKey) {
  uint8_t out[32];
  uint32_t length = 0;
  EXPECT_EQ(PK11_ExtractKeyValue(aKey, out, &length, sizeof(out)), WL_SUCCESS);
  return Bytes(out, out + length);
}

// Both texts are hexadecimal. A null aad marks an unused entry, which the test skips.
struct Encryption {
  const char* aad;
  const char* ct;
};

struct Export {
  const char* context;
  const char* value;
};

// One published run: the sender's one-time key pair, the recipient's pair, and what they must
// produce. The encryptions must stay in order, since each message is sealed under the next
// sequence number of one context.
struct Vector {
  const char* name;
  uint16_t aead;
  const char* skEm;
  const char* pkEm;
  const char* skRm;
  const char* pkRm;
  Encryption encryptions[2];
  Export exports[3];
};

constexpr const char* kInfo = "4f6465206f6e2061204772656369616e2055726e";
constexpr const char* kPlaintext = "4265617574792069732074727574682c20747275746820626561757479";

const Vector kVectors[] = {
    {"A.1 AES-128-GCM",
     HPKE_AEAD_AES_128_GCM,
     "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736",
     "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431",
     "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8",
     "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d",
     {{"436f756e742d30",
       "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"},
      {"436f756e742d31",
       "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84"}},
     {{"", "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee"},
      {"00", "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5"},
      {"54657374436f6e74657874", "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"}}},
    {"A.2 ChaCha20-Poly1305",
     HPKE_AEAD_CHACHA20_POLY1305,
     "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600",
     "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a",
     "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb",
     "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a",
     {{"436f756e742d30",
       "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28"},
      {nullptr, nullptr}},
     {{"", "4bbd6243b8bb54cec311fac9df81841b6fd61f56538a775e7c80a9f40160606e"},
      {"00", "8c1df14732580e5501b00f82b10a1647b40713191b7c1240ac80e2b68808ba69"},
      {"54657374436f6e74657874", "5acb09211139c43b3090489a9da433e8a30ee7188ba8b0a9a1ccf0c229283e53"}}},
};

class HpkeTest : public ::testing::Test {
 protected:
  // This runs before each test, and nothing shuts the library down in between, so initialising it
  // again in the same process has to succeed as well.
  void SetUp() override { ASSERT_EQ(Wardlock_NoDB_Init(nullptr), WL_SUCCESS); }
};

// Holds an imported private key and the public key computed from it, and releases both at the end
// of the scope. If the import fails, both stay null, which the callers that need the pair detect
// by testing pub. Copying such an object would release the same keys twice.
struct Keys {
  WLPrivateKey* priv = nullptr;
  WLPublicKey* pub = nullptr;
  explicit Keys(const char* aHex) {
    Bytes raw = FromHex(aHex);
    priv = PK11_ImportX25519PrivateKey(raw.data(), static_cast<uint32_t>(raw.size()));
    pub = priv ? SECKEY_ConvertToPublicKey(priv) : nullptr;
  }
  ~Keys() {
    SECKEY_DestroyPublicKey(pub);
    SECKEY_DestroyPrivateKey(priv);
  }
};

Bytes Serialized(const WLPublicKey* aKey) {
  uint8_t out[100];
  uint32_t length = 0;
  EXPECT_EQ(PK11_HPKE_Serialize(aKey, out, &length, sizeof(out)), WL_SUCCESS);
  return Bytes(out, out + length);
}

// Runs each vector through a sender and a receiver that share only the encapsulated key and the
// info. Passing in the published one-time key pair makes the sender's output repeatable; a random
// pair could not be compared with a known answer.
TEST_F(HpkeTest, KnownAnswersOfTheBaseMode) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    Keys ephemeral(v.skEm), recipient(v.skRm);
    ASSERT_TRUE(ephemeral.pub && recipient.pub);
    // The vector stores both halves of each pair, so this checks the public key computed from the
    // private one before anything is built on it.
    EXPECT_EQ(Hex(Serialized(ephemeral.pub)), v.pkEm);
    EXPECT_EQ(Hex(Serialized(recipient.pub)), v.pkRm);

    Bytes info = FromHex(kInfo);
    WLItem infoItem = Item(info);
    HpkeContext* sender =
        PK11_HPKE_NewContext(HPKE_KEM_X25519_SHA256, HPKE_KDF_HKDF_SHA256, v.aead, nullptr, nullptr);
    HpkeContext* receiver =
        PK11_HPKE_NewContext(HPKE_KEM_X25519_SHA256, HPKE_KDF_HKDF_SHA256, v.aead, nullptr, nullptr);
    ASSERT_TRUE(sender && receiver);
    // There is no encapsulated key until the sender is set up.
    EXPECT_EQ(PK11_HPKE_GetEncapPubKey(sender), nullptr);
    ASSERT_EQ(PK11_HPKE_SetupS(sender, ephemeral.pub, ephemeral.priv, recipient.pub, &infoItem),
              WL_SUCCESS);
    // The item is not released here, and the sender is kept alive until the receiver has finished
    // with it.
    const WLItem* enc = PK11_HPKE_GetEncapPubKey(sender);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(Bytes(enc->data, enc->data + enc->len), FromHex(v.pkEm));
    ASSERT_EQ(PK11_HPKE_SetupR(receiver, recipient.pub, recipient.priv, enc, &infoItem),
              WL_SUCCESS);
    // Set up once only.
    EXPECT_EQ(PK11_HPKE_SetupR(receiver, recipient.pub, recipient.priv, enc, &infoItem),
              WL_FAILURE);

    Bytes plaintext = FromHex(kPlaintext);
    WLItem ptItem = Item(plaintext);
    // Sender and receiver each count their messages, and the nonce depends on that count. Both
    // must therefore go through the entries in the same order, with one seal matched by one open.
    for (const Encryption& e : v.encryptions) {
      if (!e.aad) continue;
      Bytes aad = FromHex(e.aad);
      WLItem aadItem = Item(aad);
      // The sealed form is the plaintext followed by a 16-byte tag: 29 + 16 = 45 bytes, well
      // within the buffer.
      uint8_t sealed[128];
      uint32_t sealedLength = 0;
      ASSERT_EQ(PK11_HPKE_Seal(sender, &aadItem, &ptItem, sealed, &sealedLength, sizeof(sealed)),
                WL_SUCCESS);
      EXPECT_EQ(Hex(Bytes(sealed, sealed + sealedLength)), e.ct);
      // The receiver is given the published ciphertext rather than the sender's output, so a
      // mistake made alike on both sides cannot cancel itself out.
      Bytes ct = FromHex(e.ct);
      WLItem ctItem = Item(ct);
      uint8_t opened[128];
      uint32_t openedLength = 0;
      ASSERT_EQ(PK11_HPKE_Open(receiver, &aadItem, &ctItem, opened, &openedLength, sizeof(opened)),
                WL_SUCCESS);
      EXPECT_EQ(Bytes(opened, opened + openedLength), plaintext);
    }
    for (const Export& x : v.exports) {
      Bytes context = FromHex(x.context);
      WLItem contextItem = Item(context);
      // Both sides must export the same secret. Exports do not depend on the message count, so it
      // does not matter that messages were exchanged first.
      for (HpkeContext* side : {sender, receiver}) {
        PK11SymKey* exported = nullptr;
        // Each export creates a new key that the caller has to free.
        ASSERT_EQ(PK11_HPKE_ExportSecret(side, &contextItem, 32, &exported), WL_SUCCESS);
        EXPECT_EQ(Hex(KeyBytes(exported)), x.value);
        PK11_FreeSymKey(exported);
      }
    }
    PK11_HPKE_DestroyContext(sender);
    PK11_HPKE_DestroyContext(receiver);
  }
}

// Seals one message, then tries to open it with the wrong context and after single-bit changes.
// The two kinds of failure must be told apart by their error codes.
TEST_F(HpkeTest, OpenRefusesChangedMessagesAndWrongSides) {
  Keys recipient(kVectors[0].skRm);
  HpkeContext* sender = PK11_HPKE_NewContext(HPKE_KEM_X25519_SHA256, HPKE_KDF_HKDF_SHA256,
                                             HPKE_AEAD_AES_256_GCM, nullptr, nullptr);
  ASSERT_NE(sender, nullptr);
  // Without a key pair from the caller, the context makes its own one-time pair. The output then
  // differs from run to run, so this test checks behaviour and not fixed bytes.
  ASSERT_EQ(PK11_HPKE_SetupS(sender, nullptr, nullptr, recipient.pub, nullptr), WL_SUCCESS);
  Bytes message = FromText("attack at dawn");
  WLItem messageItem = Item(message);
  uint8_t sealed[64];
  uint32_t sealedLength = 0;
  ASSERT_EQ(PK11_HPKE_Seal(sender, nullptr, &messageItem, sealed, &sealedLength, sizeof(sealed)),
            WL_SUCCESS);
  uint8_t out[64];
  uint32_t outLength = 0;
  // The item points at the sealed buffer itself, so the bit flips below show through it without
  // building a new item.
  WLItem sealedItem{sealed, sealedLength};
  // A context set up for sending cannot open, not even its own untouched message. The error speaks
  // of the state and not of the data.
  EXPECT_EQ(PK11_HPKE_Open(sender, nullptr, &sealedItem, out, &outLength, sizeof(out)),
            WL_FAILURE);
  EXPECT_EQ(KT_GetError(), WL_ERROR_BAD_STATE);

  // Position 0 lies in the ciphertext and the last position in the tag. With a 14-byte message and
  // a 16-byte tag these are bytes 0 and 29 of 30.
  for (uint32_t flip : {0u, sealedLength - 1}) {
    SCOPED_TRACE(flip);
    // A fresh receiver for each change expects the first message, so the changed bit is the only
    // reason for the failure.
    HpkeContext* receiver = PK11_HPKE_NewContext(HPKE_KEM_X25519_SHA256, HPKE_KDF_HKDF_SHA256,
                                                 HPKE_AEAD_AES_256_GCM, nullptr, nullptr);
    ASSERT_EQ(PK11_HPKE_SetupR(receiver, recipient.pub, recipient.priv,
                               PK11_HPKE_GetEncapPubKey(sender), nullptr),
              WL_SUCCESS);
    sealed[flip] ^= 1;
    EXPECT_EQ(PK11_HPKE_Open(receiver, nullptr, &sealedItem, out, &outLength, sizeof(out)),
              WL_FAILURE);
    EXPECT_EQ(KT_GetError(), WL_ERROR_BAD_DATA);
    // Undoes the flip, so that the next round again differs from the sealed message in one bit
    // only.
    sealed[flip] ^= 1;
    PK11_HPKE_DestroyContext(receiver);
  }
  PK11_HPKE_DestroyContext(sender);
}

TEST_F(HpkeTest, OnlyTheImplementedSuitesAndTheBaseModeAreAccepted) {
  struct Case {
    uint16_t kem, kdf, aead;
    bool valid;
  };
  // Each refused row differs from some accepted row in a single number, so a check left out for
  // any of the three is noticed.
  const Case cases[] = {
      {0x0020, 1, 1, true},  {0x0020, 1, 2, true},  {0x0020, 1, 3, true},
      {0x0020, 1, 0, false}, {0x0020, 1, 4, false}, {0x0020, 2, 1, false},
      {0x0010, 1, 1, false}, {0x0021, 1, 3, false}, {0x0020, 3, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kem << "/" << c.kdf << "/" << c.aead);
    // Validation and creation have to agree: a suite that one accepts and the other refuses fails
    // here.
    EXPECT_EQ(PK11_HPKE_ValidateParameters(c.kem, c.kdf, c.aead) == WL_SUCCESS, c.valid);
    HpkeContext* context = PK11_HPKE_NewContext(c.kem, c.kdf, c.aead, nullptr, nullptr);
    EXPECT_EQ(context != nullptr, c.valid);
    // For a refused suite this passes null, so destroying a null context has to be harmless.
    PK11_HPKE_DestroyContext(context);
  }
  Bytes psk = FromText("a pre-shared key of 32 bytes....");
  WLItem pskItem = Item(psk);
  // The suite is one accepted above, which leaves the pre-shared key as the reason for the
  // refusal.
  EXPECT_EQ(PK11_HPKE_NewContext(0x0020, 1, 1, &pskItem, &pskItem), nullptr);
  EXPECT_EQ(KT_GetError(), WL_ERROR_INVALID_ARGS);
  HpkeContext* context = PK11_HPKE_NewContext(0x0020, 1, 1, nullptr, nullptr);
  WLPublicKey* key = nullptr;
  // One byte short of the 32 that an X25519 public key takes. The refusal must also leave the
  // output pointer null.
  uint8_t shortKey[31] = {};
  EXPECT_EQ(PK11_HPKE_Deserialize(context, shortKey, sizeof(shortKey), &key), WL_FAILURE);
  EXPECT_EQ(key, nullptr);
  PK11_HPKE_DestroyContext(context);
}

// RFC 5869 test case 1, step by step: extract alone, then expand alone as a key and as data.
TEST_F(HpkeTest, HkdfStepsMatchRfc5869) {
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  Bytes ikm = FromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  Bytes salt = FromHex("000102030405060708090a0b0c");
  Bytes info = FromHex("f0f1f2f3f4f5f6f7f8f9");
  WLItem ikmItem = Item(ikm), saltItem = Item(salt), infoItem = Item(info);
  // The input key material is imported as a key for HKDF, since the derivations below start from a
  // key object and not from bytes.
  PK11SymKey* base = PK11_ImportSymKey(slot, WL_MECHANISM_HKDF_SHA256, WL_ORIGIN_UNWRAP,
                                       WL_ATTRIBUTE_ENCRYPT, &ikmItem, nullptr);
  // Extraction alone takes the salt and no info; its result is the pseudorandom key, as long as a
  // SHA-256 digest, 32 bytes.
  WLHkdfStepParams extract{1, 0, &saltItem, nullptr};
  PK11SymKey* prk = PK11_Derive(base, WL_MECHANISM_HKDF_DERIVE, &extract,
                                WL_MECHANISM_HKDF_SHA256, WL_ATTRIBUTE_ENCRYPT, 32);
  ASSERT_NE(prk, nullptr);
  EXPECT_EQ(KeyBytes(prk),
            FromHex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  // Expansion alone takes the info and no salt, and starts from the key extracted above.
  WLHkdfStepParams expand{0, 1, nullptr, &infoItem};
  PK11SymKey* data = PK11_Derive(prk, WL_MECHANISM_HKDF_DATA, &expand, WL_MECHANISM_HKDF_DATA,
                                 WL_ATTRIBUTE_ENCRYPT, 12);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(KeyBytes(data), FromHex("3cb25f25faacd57a90434f64"));
  // Same key and same info as the data derivation, so the shorter output is a prefix of this one:
  // the first 12 of these 16 bytes equal the data above. Only the length and the kind of object
  // differ.
  PK11SymKey* gcm = PK11_Derive(prk, WL_MECHANISM_HKDF_DERIVE, &expand, WL_MECHANISM_AES_GCM,
                                WL_ATTRIBUTE_ENCRYPT, 16);
  ASSERT_NE(gcm, nullptr);
  EXPECT_EQ(KeyBytes(gcm), FromHex("3cb25f25faacd57a90434f64d0362f2a"));
  // Extracting alone gives the whole key; a data derivation makes data only.
  EXPECT_EQ(PK11_Derive(base, WL_MECHANISM_HKDF_DERIVE, &extract, WL_MECHANISM_HKDF_SHA256,
                        WL_ATTRIBUTE_ENCRYPT, 16),
            nullptr);
  EXPECT_EQ(PK11_Derive(prk, WL_MECHANISM_HKDF_DATA, &expand, WL_MECHANISM_AES_GCM,
                        WL_ATTRIBUTE_ENCRYPT, 16),
            nullptr);
  // A data object is no key for a cipher.
  EXPECT_EQ(PK11_CreateAEADContext(data, WL_MECHANISM_AES_GCM, WL_ATTRIBUTE_ENCRYPT), nullptr);
  // The refused derivations returned null, so only these objects and the slot are left to release.
  PK11_FreeSymKey(gcm);
  PK11_FreeSymKey(data);
  PK11_FreeSymKey(prk);
  PK11_FreeSymKey(base);
  PK11_FreeSlot(slot);
}

// AES-128-GCM known answer (the published test case 2): zero key, zero nonce, one zero block.
TEST_F(HpkeTest, AesGcmContextsSealAndOpen) {
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  Bytes raw(16, 0);
  WLItem rawItem = Item(raw);
  PK11SymKey* key = PK11_ImportSymKey(slot, WL_MECHANISM_AES_GCM, WL_ORIGIN_UNWRAP,
                                      WL_ATTRIBUTE_ENCRYPT, &rawItem, nullptr);
  ASSERT_NE(key, nullptr);
  // Each context is bound to one direction, so sealing and opening need two contexts over the same
  // key.
  PK11AEADContext* seal = PK11_CreateAEADContext(key, WL_MECHANISM_AES_GCM, WL_ATTRIBUTE_ENCRYPT);
  PK11AEADContext* open = PK11_CreateAEADContext(key, WL_MECHANISM_AES_GCM, WL_ATTRIBUTE_DECRYPT);
  ASSERT_TRUE(seal && open);
  // The key was imported for AES-GCM, and its 16 bytes are also too few for ChaCha20-Poly1305,
  // which takes 32.
  EXPECT_EQ(PK11_CreateAEADContext(key, WL_MECHANISM_CHACHA20_POLY1305, WL_ATTRIBUTE_ENCRYPT),
            nullptr);
  uint8_t nonce[12] = {};
  uint8_t block[16] = {};
  uint8_t out[16], tag[16];
  // The caller supplies the nonce for each operation and the tag has a buffer of its own, whereas
  // the HPKE calls above count messages themselves and append the tag. When opening, the same tag
  // argument is an input.
  ASSERT_EQ(PK11_AEADOp(seal, nonce, 12, nullptr, 0, out, tag, 16, block, 16), WL_SUCCESS);
  EXPECT_EQ(Bytes(out, out + 16), FromHex("0388dace60b6a392f328c2b971b2fe78"));
  EXPECT_EQ(Bytes(tag, tag + 16), FromHex("ab6e47d42cec13bdf53a67b21257bddf"));
  uint8_t back[16];
  ASSERT_EQ(PK11_AEADOp(open, nonce, 12, nullptr, 0, back, tag, 16, out, 16), WL_SUCCESS);
  EXPECT_EQ(Bytes(back, back + 16), Bytes(block, block + 16));
  PK11_DestroyAEADContext(seal);
  PK11_DestroyAEADContext(open);
  PK11_FreeSymKey(key);
  PK11_FreeSlot(slot);
}

}  // namespace
