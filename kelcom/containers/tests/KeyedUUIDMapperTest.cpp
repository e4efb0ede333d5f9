// Mapping identifiers to keyed UUID text and back.
#include <gtest/gtest.h>

#include "kelcom/containers/KeyedUUIDMapper.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "platform/wardlock3/pk11pub.h"

namespace {

// Initialises the security library once for the suite, before a mapper is given a key. Each test
// then gets its own mapper with the same fixed key, so nothing a test does to its mapper reaches
// the next one.
class KeyedUUIDMapperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(Wardlock_Init(0), WL_SUCCESS); }
  void SetUp() override {
    mMapper = new bqKeyedUUIDMapper();
    for (uint8_t i = 0; i < 16; ++i) {
      // Gives 3, 20, 37 and so on up to 241; the last value, 15 * 17 + 3 = 258, wraps to 2. The
      // sixteen bytes all differ, so a key used in the wrong byte order would not go unnoticed.
      mKey.AppendElement(uint8_t(i * 17 + 3));
    }
    ASSERT_EQ(mMapper->Init(mKey), BQ_OK);
  }
  bqTArray<uint8_t> mKey;
  RefPtr<bqKeyedUUIDMapper> mMapper;
};

TEST_F(KeyedUUIDMapperTest, RoundTripsTheIdentifierRange) {
  const uint64_t ids[] = {0, 1, (uint64_t(1) << 31) - 1, bqIKeyedUUIDMapper::kMaxIdentifier};
  for (uint64_t id : ids) {
    bqCString text;
    ASSERT_EQ(mMapper->ToUUID(id, text), BQ_OK);
    ASSERT_EQ(text.Length(), 36u);
    EXPECT_EQ(text[8], '-');
    EXPECT_EQ(text[23], '-');
    bqCString again;
    ASSERT_EQ(mMapper->ToUUID(id, again), BQ_OK);
    EXPECT_TRUE(text.EqualsString(again));
    // Starts at a value that is not in the list, so that a call which leaves it unwritten cannot
    // pass, not even for identifier 0.
    uint64_t back = 12345;
    ASSERT_EQ(mMapper->FromUUID(text, &back), BQ_OK);
    EXPECT_EQ(back, id);
  }
  bqCString text;
  // Starts with the first value past the limit. INT64_MIN becomes 2^63 as unsigned, the case of a
  // negative number passed by mistake.
  for (uint64_t id : {bqIKeyedUUIDMapper::kMaxIdentifier + 1, uint64_t(INT64_MAX), UINT64_MAX,
                      uint64_t(INT64_MIN)}) {
    EXPECT_EQ(mMapper->ToUUID(id, text), BQ_ERROR_INVALID_ARG) << id;
  }
}

// The text is the AES block of the big-endian identifier and eight zero bytes (as the security
// library encrypts it), read as an identifier with big-endian fields: its hex digits are the
// cipher bytes in order.
TEST_F(KeyedUUIDMapperTest, TextIsTheAesBlockOfTheIdentifier) {
  const uint64_t id = 0x0012345678abcdefull;
  uint8_t plain[16] = {};
  for (int i = 0; i < 8; ++i) {
    // Most significant byte first: i = 0 shifts by 56 and gives 0x00, i = 1 shifts by 48 and gives
    // 0x12, i = 7 shifts by 0 and gives 0xef. Bytes 8 to 15 keep their zeros.
    plain[i] = uint8_t(id >> (56 - 8 * i));
  }
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  ASSERT_NE(slot, nullptr);
  WLItem keyItem = {mKey.Elements(), 16};
  PK11SymKey* key = PK11_ImportSymKey(slot, WL_MECHANISM_AES_ECB, WL_ORIGIN_UNWRAP,
                                      WL_ATTRIBUTE_DECRYPT, &keyItem, nullptr);
  ASSERT_NE(key, nullptr);
  uint8_t cipher[16];
  uint32_t outLength = 0;
  ASSERT_EQ(PK11_Encrypt(key, WL_MECHANISM_AES_ECB, nullptr, cipher, &outLength, 16, plain, 16),
            WL_SUCCESS);
  PK11_FreeSymKey(key);
  PK11_FreeSlot(slot);
  ASSERT_EQ(outLength, 16u);
  std::string expected;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 group the digits 8-4-4-4-12; 32 digits and 4 hyphens
    // make the 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      expected += '-';
    }
    expected += kHex[cipher[i] >> 4];
    expected += kHex[cipher[i] & 15];
  }
  bqCString text;
  ASSERT_EQ(mMapper->ToUUID(id, text), BQ_OK);
  EXPECT_EQ(std::string(text.get()), expected);
}

TEST_F(KeyedUUIDMapperTest, ForeignKeysAndMalformedTextAreRefused) {
  bqCString text;
  ASSERT_EQ(mMapper->ToUUID(42, text), BQ_OK);
  RefPtr<bqKeyedUUIDMapper> other = new bqKeyedUUIDMapper();
  bqTArray<uint8_t> otherKey;
  ASSERT_EQ(other->GenerateKey(otherKey), BQ_OK);
  ASSERT_EQ(otherKey.Length(), 16u);
  ASSERT_EQ(other->Init(otherKey), BQ_OK);
  bqCString otherText;
  ASSERT_EQ(other->ToUUID(42, otherText), BQ_OK);
  EXPECT_FALSE(text.EqualsString(otherText));
  uint64_t id = 7;
  // Decrypted under another key, the block has its eight zero bytes only by a negligible chance,
  // so the text is refused.
  EXPECT_EQ(mMapper->FromUUID(otherText, &id), BQ_ERROR_INVALID_ARG);

  const std::string braced = "{" + std::string(text.get()) + "}";
  // An embedded NUL needs the view with an explicit length below; as a C string the text would end
  // after three characters.
  std::string nul(text.get());
  nul[3] = '\0';
  // In order: braces around a good text, no text, a digit that is not hexadecimal, no hyphens, and
  // a last group two digits short.
  const char* bad[] = {braced.c_str(), "", "00000000-0000-0000-0000-00000000000g",
                       "0000000000000000000000000000000000000", "00000000-0000-0000-0000-0000000000"};
  for (const char* row : bad) {
    EXPECT_EQ(mMapper->FromUUID(bqDependentCString(row), &id), BQ_ERROR_INVALID_ARG) << row;
  }
  EXPECT_EQ(mMapper->FromUUID(SubstringView<char>(nul.data(), nul.size()), &id),
            BQ_ERROR_INVALID_ARG);
  // None of the refusals may write to the out value.
  EXPECT_EQ(id, 7u);
}

TEST_F(KeyedUUIDMapperTest, KeysOfTheWrongLengthKeepThePreviousKey) {
  bqCString before;
  ASSERT_EQ(mMapper->ToUUID(9, before), BQ_OK);
  // One byte short, one byte long, and empty.
  for (size_t length : {size_t(15), size_t(17), size_t(0)}) {
    bqTArray<uint8_t> key;
    key.SetLength(length);
    EXPECT_EQ(mMapper->Init(key), BQ_ERROR_INVALID_ARG);
  }
  bqCString after;
  ASSERT_EQ(mMapper->ToUUID(9, after), BQ_OK);
  EXPECT_TRUE(before.EqualsString(after));

  RefPtr<bqKeyedUUIDMapper> fresh = new bqKeyedUUIDMapper();
  uint64_t id = 0;
  EXPECT_EQ(fresh->ToUUID(1, after), BQ_ERROR_NOT_INITIALIZED);
  // The text is well formed, so the refusal comes from the missing key.
  EXPECT_EQ(fresh->FromUUID(before, &id), BQ_ERROR_NOT_INITIALIZED);
}

}  // namespace
