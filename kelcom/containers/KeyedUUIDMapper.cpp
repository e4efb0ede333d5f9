/*
 * Turns a number up to 2^53 - 1 into UUID text and back by encrypting one 16-byte block with AES.
 * Init must import a key into mKey before ToUUID or FromUUID will work; GenerateKey only fills the
 * caller's array and does not install the key. The block helpers fix the byte order, so the text
 * does not depend on the machine. The same key and number give the same text each time, so stored
 * text can be read back only while its key is kept.
 */
#include "kelcom/containers/KeyedUUIDMapper.h"

#include <string.h>

#include "kelcom/containers/bqID.h"
#include "platform/hlvglue/RandomNum.h"
#include "platform/wardlock3/pk11pub.h"

BQ_IMPL_ISUPPORTS(bqKeyedUUIDMapper, bqIKeyedUUIDMapper)

namespace {

constexpr size_t kKeyLength = 16;
constexpr size_t kTextLength = 36;

// Fills from the last byte backwards, taking the low eight bits each time: 0x0102 in 4 bytes
// becomes 00 00 01 02.
void StoreBigEndian(uint8_t* aOut, uint64_t aValue, int aBytes) {
  for (int i = aBytes - 1; i >= 0; --i) {
    aOut[i] = uint8_t(aValue);
    aValue >>= 8;
  }
}

uint64_t LoadBigEndian(const uint8_t* aIn, int aBytes) {
  uint64_t value = 0;
  for (int i = 0; i < aBytes; ++i) {
    value = (value << 8) | aIn[i];
  }
  return value;
}

// Block bytes 00 11 22 33 44 55 66 77 become 0x00112233, 0x4455 and 0x6677. IDToBlock must stay
// the exact inverse, or FromUUID decrypts a different block.
bqID BlockToID(const uint8_t* aBlock) {
  bqID id;
  id.m0 = uint32_t(LoadBigEndian(aBlock, 4));
  id.m1 = uint16_t(LoadBigEndian(aBlock + 4, 2));
  id.m2 = uint16_t(LoadBigEndian(aBlock + 6, 2));
  memcpy(id.m3, aBlock + 8, 8);
  return id;
}

void IDToBlock(const bqID& aID, uint8_t* aBlock) {
  StoreBigEndian(aBlock, aID.m0, 4);
  StoreBigEndian(aBlock + 4, aID.m1, 2);
  StoreBigEndian(aBlock + 6, aID.m2, 2);
  memcpy(aBlock + 8, aID.m3, 8);
}

}  // namespace

bqKeyedUUIDMapper::~bqKeyedUUIDMapper() { FreeKey(); }

void bqKeyedUUIDMapper::FreeKey() {
  while (mKey) {
    // The successor has to be read before the current key is freed. The loop ends with mKey null,
    // so a second call does nothing.
    PK11SymKey* next = PK11_GetNextSymKey(mKey);
    PK11_FreeSymKey(mKey);
    mKey = next;
  }
}

bqresult bqKeyedUUIDMapper::GenerateKey(bqTArray<uint8_t>& aKey) {
  aKey.SetLength(kKeyLength);
  if (!halvane::GenerateRandomBytesFromOS(aKey.Elements(), kKeyLength)) {
    aKey.Clear();
    return BQ_ERROR_FAILURE;
  }
  return BQ_OK;
}

bqresult bqKeyedUUIDMapper::Init(const bqTArray<uint8_t>& aKey) {
  if (aKey.Length() != kKeyLength) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (!Wardlock_IsInitialized()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  if (!slot) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  uint8_t bytes[kKeyLength];
  memcpy(bytes, aKey.Elements(), kKeyLength);
  WLItem item = {bytes, kKeyLength};
  PK11SymKey* key = PK11_ImportSymKey(slot, WL_MECHANISM_AES_ECB, WL_ORIGIN_UNWRAP,
                                      WL_ATTRIBUTE_DECRYPT, &item, nullptr);
  memset(bytes, 0, sizeof(bytes));
  PK11_FreeSlot(slot);
  // The old key goes once an import has been tried, whatever its result. After a failed import
  // mKey is null, and both conversions answer BQ_ERROR_NOT_INITIALIZED until a later Init
  // succeeds.
  FreeKey();
  mKey = key;
  return mKey ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult bqKeyedUUIDMapper::ToUUID(uint64_t aIdentifier, bqACString& aText) {
  if (!mKey) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (aIdentifier > kMaxIdentifier) {
    return BQ_ERROR_INVALID_ARG;
  }
  uint8_t plain[16] = {};
  StoreBigEndian(plain, aIdentifier, 8);
  uint8_t cipher[16];
  uint32_t length = 0;
  if (PK11_Encrypt(mKey, WL_MECHANISM_AES_ECB, nullptr, cipher, &length, sizeof(cipher), plain,
                   sizeof(plain)) != WL_SUCCESS ||
      length != sizeof(cipher)) {
    return BQ_ERROR_UNEXPECTED;
  }
  // No UUID version or variant bits are forced into the block, since changing any bit would make
  // it undecryptable to the same number. Starting at braced + 1 and taking 36 characters leaves
  // out both braces.
  bqID::BracedBuffer braced;
  BlockToID(cipher).FormatBraced(braced);
  aText.AssignChars(braced + 1, kTextLength);
  return BQ_OK;
}

bqresult bqKeyedUUIDMapper::FromUUID(const bqACString& aText, uint64_t* aIdentifier) {
  if (!mKey) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (aText.Length() != kTextLength) {
    return BQ_ERROR_INVALID_ARG;
  }
  const bqCString text(aText);
  bqID id;
  // A NUL inside the text ends the parse early and fails it.
  if (!id.ParseBraced(text.get())) {
    return BQ_ERROR_INVALID_ARG;
  }
  uint8_t cipher[16];
  IDToBlock(id, cipher);
  uint8_t plain[16];
  uint32_t length = 0;
  if (PK11_Decrypt(mKey, WL_MECHANISM_AES_ECB, nullptr, plain, &length, sizeof(plain), cipher,
                   sizeof(cipher)) != WL_SUCCESS ||
      length != sizeof(plain)) {
    return BQ_ERROR_UNEXPECTED;
  }
  // Identifier 1 was encrypted as seven zero bytes, 01 and eight more zeros. Text made under
  // another key almost surely fails here.
  for (size_t i = 8; i < 16; ++i) {
    if (plain[i] != 0) {
      return BQ_ERROR_INVALID_ARG;
    }
  }
  const uint64_t identifier = LoadBigEndian(plain, 8);
  if (identifier > kMaxIdentifier) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aIdentifier = identifier;
  return BQ_OK;
}
