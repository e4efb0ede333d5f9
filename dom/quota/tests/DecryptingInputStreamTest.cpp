// The decrypting stream over files written with a test cipher (each byte XORed with the key and
// the block's prefix): sizes, reads, seeks, damaged blocks and the trip through its params.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dom/quota/CipherStrategy.h"
#include "dom/quota/DecryptingInputStream.h"
#include "kelcom/streams/InputStreamParams.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqICloneableInputStream.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "kelcom/streams/bqStringInputStream.h"

namespace halvane::quota {
namespace {

constexpr uint32_t kBlockSize = 4096;
// 4096 - 48 = 4048 plain bytes fit a block, so two full blocks hold 8096; the positions in the
// tests rest on this.
constexpr uint32_t kPayload = kBlockSize - kBlockHeaderLength;

// XOR is its own inverse, so EncryptedFile applies the same operation to write what this reads. It
// never fails, so the corruption errors expected below come from the stream's own checks.
bqresult TestCipher(const CipherKey& aKey, const uint8_t* aPrefix, const uint8_t* aInput,
                    size_t aLength, uint8_t* aOutput) {
  for (size_t i = 0; i < aLength; ++i) aOutput[i] = aInput[i] ^ aKey[i % 32] ^ aPrefix[i % 32];
  return BQ_OK;
}

CipherKey Key() {
  CipherKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + 1);
  return key;
}

char PlainByte(size_t aIndex) { return char('a' + aIndex % 23); }

// A file of the plain bytes 0 to aPlainSize, or the blocks as given (actual lengths).
std::string EncryptedFile(const std::vector<uint32_t>& aActualLengths) {
  std::string file;
  size_t plainIndex = 0;
  const CipherKey key = Key();
  for (size_t block = 0; block < aActualLengths.size(); ++block) {
    std::string bytes(kBlockSize, '\0');
    // The given length is stored as it is, so 0 or 4049 produces a damaged block.
    bytes[0] = char(aActualLengths[block] & 0xFF);
    bytes[1] = char(aActualLengths[block] >> 8);
    uint8_t prefix[32];
    // Blocks 0 and 1 start their prefixes at 0 and 31, so decrypting with the other block's prefix
    // would give wrong text.
    for (int i = 0; i < 32; ++i) prefix[i] = uint8_t(block * 31 + i);
    memcpy(&bytes[kCipherPrefixOffset], prefix, 32);
    // The cap at kPayload keeps a length of 4049 from writing past the block. Bytes after the
    // length stay zero; the stream may decrypt some of them as padding but does not hand them out.
    for (uint32_t i = 0; i < aActualLengths[block] && i < kPayload; ++i) {
      bytes[kBlockHeaderLength + i] = char(PlainByte(plainIndex++) ^ key[i % 32] ^ prefix[i % 32]);
    }
    file += bytes;
  }
  return file;
}

std::string Plain(size_t aLength) {
  std::string text;
  for (size_t i = 0; i < aLength; ++i) text += PlainByte(i);
  return text;
}

class DecryptingInputStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting from the current hooks keeps the default key functions, which the params test
    // needs.
    CipherStrategyHooks hooks = GetCipherStrategyHooks();
    hooks.decrypt = TestCipher;
    mCipher.emplace(CipherStrategySeam(), hooks);
  }
  RefPtr<bqIInputStream> Open(const std::string& aFile) {
    RefPtr<bqIInputStream> base;
    // The copy matters: callers pass temporary strings that are gone before the stream is read.
    EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(base), aFile.data(), aFile.size(),
                                    bqAssignmentType::Copy),
              BQ_OK);
    return NewDecryptingFileInputStream(base, kBlockSize, Key());
  }
  static std::string ReadAll(bqIInputStream* aStream, bqresult* aStatus = nullptr) {
    std::string bytes;
    for (;;) {
      // 1000 does not divide 4048, so reads cross block borders: the fifth takes 48 bytes from
      // block 0 and 952 from block 1.
      char chunk[1000];
      uint32_t read = 0;
      const bqresult rv = aStream->Read(chunk, sizeof(chunk), &read);
      if (aStatus) *aStatus = rv;
      if (BQ_FAILED(rv) || read == 0) return bytes;
      bytes.append(chunk, read);
    }
  }
  template <class T>
  static RefPtr<T> As(bqISupports* aObject) {
    RefPtr<T> result;
    EXPECT_EQ(CallQueryInterface(aObject, getter_AddRefs(result)), BQ_OK);
    return result;
  }
  // An optional lets the override start in SetUp; it is destroyed with the fixture.
  std::optional<AutoSeamOverride<CipherStrategyHooks>> mCipher;
};

TEST_F(DecryptingInputStreamTest, PlainSizesFollowTheLastBlocksActualLength) {
  const struct {
    const char* mName;
    std::vector<uint32_t> mBlocks;
    uint64_t mPlainSize;
  } cases[] = {
      {"empty", {}, 0},
      {"two full blocks", {kPayload, kPayload}, 8096},
      {"a last block of one byte", {kPayload, 1}, kPayload + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mName);
    RefPtr<bqIInputStream> stream = Open(EncryptedFile(c.mBlocks));
    // Starts at 7 so that the empty file shows Available really writes 0.
    uint64_t available = 7;
    ASSERT_EQ(stream->Available(&available), BQ_OK);
    EXPECT_EQ(available, c.mPlainSize);
    // Reading after Available also checks that working out the size put the base back at the
    // start.
    EXPECT_EQ(ReadAll(stream), Plain(c.mPlainSize));
  }
}

TEST_F(DecryptingInputStreamTest, SeeksLandInsideBlocksAndAtTheEnd) {
  RefPtr<bqIInputStream> stream = Open(EncryptedFile({kPayload, kPayload}));
  RefPtr<bqISeekableStream> seekable = As<bqISeekableStream>(stream);
  // 8096 / 4048 is 2 and there is no block 2, so Seek falls back to the end of block 1.
  ASSERT_EQ(seekable->Seek(BQ_SEEK_SET, 8096), BQ_OK);
  int64_t position = 0;
  ASSERT_EQ(seekable->Tell(&position), BQ_OK);
  EXPECT_EQ(position, 8096);
  EXPECT_EQ(ReadAll(stream), "");

  // Block 1, bytes 4048 to 8095, is still loaded, so this seek only sets mNextByte to 2.
  ASSERT_EQ(seekable->Seek(BQ_SEEK_SET, 4050), BQ_OK);
  char two[2];
  uint32_t read = 0;
  ASSERT_EQ(stream->Read(two, 2, &read), BQ_OK);
  EXPECT_EQ(std::string(two, read), Plain(4052).substr(4050));
  // Within the current block only the position moves: the file is not read again.
  ASSERT_EQ(seekable->Seek(BQ_SEEK_CUR, -100), BQ_OK);
  ASSERT_EQ(seekable->Tell(&position), BQ_OK);
  // 4052 - 100 = 3952 lies before byte 4048, where block 1 starts, so this position is in block 0.
  EXPECT_EQ(position, 3952);
  ASSERT_EQ(stream->Read(two, 2, &read), BQ_OK);
  EXPECT_EQ(std::string(two, read), Plain(3954).substr(3952));
  // This is byte 8095, the last one, at offset 4047 of block 1.
  ASSERT_EQ(seekable->Seek(BQ_SEEK_END, -1), BQ_OK);
  EXPECT_EQ(ReadAll(stream), Plain(8096).substr(8095));
  EXPECT_EQ(seekable->Seek(BQ_SEEK_SET, 8097), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(seekable->Seek(7, 0), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(seekable->SetEOF(), BQ_ERROR_NOT_IMPLEMENTED);
}

TEST_F(DecryptingInputStreamTest, DamagedBlocksAndAClosedStreamAreReported) {
  std::string cut = EncryptedFile({kPayload, kPayload});
  // Block 0 stays whole and is read; the 100 bytes left of block 1 are more than 0 but fewer than
  // 4096, which ReadFully reports as corruption.
  cut.resize(kBlockSize + 100);
  const struct {
    const char* mName;
    std::string mFile;
  } damaged[] = {
      {"a block cut to 100 bytes", cut},
      {"an actual length of 0", EncryptedFile({0})},
      {"an actual length above the payload", EncryptedFile({kPayload + 1})},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.mName);
    RefPtr<bqIInputStream> stream = Open(d.mFile);
    bqresult status = BQ_OK;
    (void)ReadAll(stream, &status);
    EXPECT_EQ(status, BQ_ERROR_CORRUPTED_CONTENT);
  }
  // This file is undamaged, so the errors below come from Close alone.
  RefPtr<bqIInputStream> stream = Open(EncryptedFile({10}));
  ASSERT_EQ(stream->Close(), BQ_OK);
  uint64_t available = 0;
  EXPECT_EQ(stream->Available(&available), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(stream->StreamStatus(), BQ_BASE_STREAM_CLOSED);
}

TEST_F(DecryptingInputStreamTest, ACloneReadsFromTheStartAndParamsRebuildTheStream) {
  RefPtr<bqIInputStream> stream = Open(EncryptedFile({kPayload, 20}));
  char skip[10];
  uint32_t read = 0;
  // Moves the original off the start, so that the clone's full text shows it does not take over
  // the position.
  ASSERT_EQ(stream->Read(skip, sizeof(skip), &read), BQ_OK);
  RefPtr<bqIInputStream> clone;
  ASSERT_EQ(As<bqICloneableInputStream>(stream)->Clone(getter_AddRefs(clone)), BQ_OK);
  EXPECT_EQ(ReadAll(clone), Plain(kPayload + 20));

  InputStreamParams params;
  uint32_t used = 0;
  As<bqISerializableInputStream>(stream)->Serialize(params, 1 << 20, &used);
  ASSERT_EQ(params.type(), InputStreamParams::Type::EncryptedFileInputStreamParams);
  const auto* encrypted = params.get_if<EncryptedFileInputStreamParams>();
  EXPECT_EQ(encrypted->blockSize, kBlockSize);
  EXPECT_EQ(encrypted->key.size(), 32u);
  RefPtr<bqIInputStream> rebuilt = NewDecryptingFileInputStreamForDeserialization();
  ASSERT_TRUE(As<bqISerializableInputStream>(rebuilt)->Deserialize(params));
  EXPECT_EQ(ReadAll(rebuilt), Plain(kPayload + 20));

  // Params from another process are checked: a block size that leaves no payload is refused.
  for (uint32_t blockSize : {0u, 48u, 65536u}) {
    EncryptedFileInputStreamParams bad;
    bad.inputStreamParams = std::make_unique<InputStreamParams>();
    *bad.inputStreamParams = StringInputStreamParams{bqCString("x")};
    bad.key = encrypted->key;
    bad.blockSize = blockSize;
    InputStreamParams wrapped;
    wrapped = std::move(bad);
    RefPtr<bqIInputStream> refused = NewDecryptingFileInputStreamForDeserialization();
    EXPECT_FALSE(As<bqISerializableInputStream>(refused)->Deserialize(wrapped)) << blockSize;
  }
}

// A plain TEST has no fixture override, so the default cipher is in place. The block itself is
// well formed, which lets the read get as far as the decrypt hook and return its error.
TEST(DecryptingInputStreamDefaults, WithoutTheQuotaManagersCipherReadingRefuses) {
  std::string file = EncryptedFile({5});
  RefPtr<bqIInputStream> base;
  ASSERT_EQ(
      BQ_NewByteInputStream(getter_AddRefs(base), file.data(), file.size(), bqAssignmentType::Copy),
      BQ_OK);
  RefPtr<bqIInputStream> stream = NewDecryptingFileInputStream(base, kBlockSize, Key());
  char chunk[8];
  uint32_t read = 0;
  EXPECT_EQ(stream->Read(chunk, sizeof(chunk), &read), BQ_ERROR_NOT_IMPLEMENTED);
}

}  // namespace
}  // namespace halvane::quota
