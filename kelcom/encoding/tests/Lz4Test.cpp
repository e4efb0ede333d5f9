// The LZ4 block calls and frame writer/reader: round trips, corruption, truncation and limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/encoding/Lz4.h"

using halvane::Lz4Block;
using halvane::Lz4ContentChecksum;
using halvane::Lz4FrameReader;
using halvane::Lz4FrameWriter;
using halvane::Lz4StableDestination;
using halvane::Lz4StableSource;

namespace {

std::string SampleText(size_t aLength) {
  std::string text;
  uint32_t seed = 12345;
  while (text.size() < aLength) {
    seed = seed * 1103515245 + 12345;
    text += (seed >> 16) % 4 ? "the quick brown fox " : "jumps over the lazy dog ";
    text += char('a' + (seed >> 8) % 26);
  }
  text.resize(aLength);
  return text;
}

TEST(Lz4Block, RoundTripsAndRejectsShortOutput) {
  for (size_t length : {size_t(0), size_t(1), size_t(100), size_t(70000)}) {
    SCOPED_TRACE(length);
    const std::string text = SampleText(length);
    std::vector<char> compressed(Lz4Block::CompressBound(length));
    const size_t compressedSize = Lz4Block::Compress(text.data(), length, compressed.data());
    ASSERT_GT(compressedSize, 0u);
    if (length == 0) {
      // The empty block is a single token byte.
      ASSERT_EQ(compressedSize, 1u);
      EXPECT_EQ(compressed[0], 0);
    }
    std::vector<char> out(length + 1);
    size_t outSize = 99;
    ASSERT_TRUE(
        Lz4Block::Decompress(compressed.data(), compressedSize, out.data(), out.size(), &outSize));
    EXPECT_EQ(std::string(out.data(), outSize), text);

    if (length > 1) {
      // Too small a maximum fails as a whole; the partial form returns the first bytes.
      const size_t half = length / 2;
      EXPECT_FALSE(
          Lz4Block::Decompress(compressed.data(), compressedSize, out.data(), half, &outSize));
      EXPECT_EQ(outSize, 0u);
      ASSERT_TRUE(Lz4Block::DecompressPartial(compressed.data(), compressedSize, out.data(), half,
                                              &outSize));
      EXPECT_EQ(std::string(out.data(), outSize), text.substr(0, half));
    }
  }
}

TEST(Lz4Block, RejectsMalformedBlocksWithinBounds) {
  const std::string text = SampleText(5000);
  std::vector<char> compressed(Lz4Block::CompressBound(text.size()));
  const size_t size = Lz4Block::Compress(text.data(), text.size(), compressed.data());
  std::vector<char> out(text.size());
  size_t outSize;
  // Truncated: every prefix either fails or yields less; never reads past the given length
  // (the copy has exactly that length, so AddressSanitizer would see an overrun).
  for (size_t cut : {size_t(0), size_t(1), size / 2, size - 1}) {
    std::vector<char> truncated(compressed.begin(), compressed.begin() + cut);
    EXPECT_FALSE(
        Lz4Block::Decompress(truncated.data(), truncated.size(), out.data(), out.size(), &outSize))
        << cut;
  }
  // A match offset pointing before the output start.
  const char kBadOffset[] = {0x1F, 'a', char(0xFF), char(0xFF), 0x00};
  EXPECT_FALSE(
      Lz4Block::Decompress(kBadOffset, sizeof(kBadOffset), out.data(), out.size(), &outSize));
  EXPECT_EQ(outSize, 0u);
}

TEST(Lz4Block, LargestSizesPassTheCheck) {
  // The library gives up on an input this large without reading it.
  const char tiny[1] = {0};
  char dest[16];
  EXPECT_EQ(Lz4Block::Compress(tiny, size_t(INT32_MAX), dest), 0u);
  // A maximum output of 2^31 - 1 is allowed; the content decides what is written.
  const char kHello[] = {0x50, 'h', 'e', 'l', 'l', 'o'};
  size_t outSize = 0;
  ASSERT_TRUE(Lz4Block::Decompress(kHello, sizeof(kHello), dest, size_t(INT32_MAX), &outSize));
  EXPECT_EQ(std::string(dest, outSize), "hello");
}

TEST(Lz4BlockDeathTest, SizesOfTwoToTheThirtyFirstStop) {
  const char tiny[1] = {0};
  char dest[16];
  size_t outSize;
  EXPECT_DEATH(Lz4Block::Compress(tiny, size_t(1) << 31, dest),
               "HLV_RELEASE_ASSERT\\(inputSizeChecked.isValid\\(\\)\\)");
  EXPECT_DEATH(Lz4Block::Decompress(tiny, size_t(1) << 31, dest, size_t(1) << 31, &outSize),
               "HLV_RELEASE_ASSERT\\(maxOutputSizeChecked.isValid\\(\\)\\)");
  EXPECT_DEATH(Lz4Block::DecompressPartial(tiny, size_t(1) << 31, dest, 16, &outSize),
               "HLV_RELEASE_ASSERT\\(inputSizeChecked.isValid\\(\\)\\)");
}

// Writes aText as one frame in chunks of aChunk bytes.
std::vector<char> WriteFrame(const std::string& aText, size_t aChunk,
                             Lz4ContentChecksum aChecksum) {
  Lz4FrameWriter writer(1, aChunk, aChecksum, Lz4StableSource::kNo);
  std::vector<char> buffer(writer.RequiredWriteBufferLength());
  std::vector<char> frame;
  const auto take = [&frame](const auto& aResult) {
    EXPECT_TRUE(aResult.isOk()) << aResult.ErrorName();
    frame.insert(frame.end(), aResult.Value().begin(), aResult.Value().end());
  };
  take(writer.BeginFrame(buffer));
  for (size_t at = 0; at < aText.size(); at += aChunk) {
    take(writer.CompressChunk(
        std::span<const char>(aText.data() + at, std::min(aChunk, aText.size() - at))));
  }
  take(writer.EndFrame());
  return frame;
}

struct ReadOutcome {
  std::string mText;
  bool mFinished = false;
  bool mError = false;
};

// Feeds aFrame to a reader aFeed bytes at a time into a small output buffer.
ReadOutcome ReadFrame(const std::vector<char>& aFrame, size_t aFeed) {
  Lz4FrameReader reader(Lz4StableDestination::kNo);
  ReadOutcome outcome;
  std::vector<char> out(4096);
  size_t at = 0;
  while (!outcome.mFinished) {
    const size_t feed = std::min(aFeed, aFrame.size() - at);
    auto result = reader.DecompressChunk(out, std::span<const char>(aFrame.data() + at, feed));
    if (result.isErr()) {
      outcome.mError = true;
      break;
    }
    at += result.Value().mBytesRead;
    outcome.mText.append(out.data(), result.Value().mBytesWritten);
    outcome.mFinished = result.Value().mFinished;
    if (feed == 0 && result.Value().mBytesWritten == 0) {
      break;  // input exhausted before the end mark
    }
  }
  return outcome;
}

TEST(Lz4Frame, RoundTripsInChunksWithAndWithoutChecksum) {
  const std::string text = SampleText(300000);
  for (Lz4ContentChecksum checksum : {Lz4ContentChecksum::kNo, Lz4ContentChecksum::kYes}) {
    for (size_t feed : {size_t(7), size_t(65536), size_t(1) << 20}) {
      SCOPED_TRACE(feed);
      const std::vector<char> frame = WriteFrame(text, 16384, checksum);
      const ReadOutcome outcome = ReadFrame(frame, feed);
      EXPECT_FALSE(outcome.mError);
      EXPECT_TRUE(outcome.mFinished);
      EXPECT_EQ(outcome.mText, text);
    }
  }
  const ReadOutcome empty = ReadFrame(WriteFrame("", 1024, Lz4ContentChecksum::kYes), 100);
  EXPECT_TRUE(empty.mFinished);
  EXPECT_EQ(empty.mText, "");
}

TEST(Lz4Frame, RejectsCorruptedAndTruncatedFrames) {
  const std::string text = SampleText(20000);
  const std::vector<char> frame = WriteFrame(text, 8192, Lz4ContentChecksum::kYes);

  std::vector<char> badChecksum = frame;
  badChecksum[badChecksum.size() - 1] ^= 0x01;  // the content checksum is the last 4 bytes
  EXPECT_TRUE(ReadFrame(badChecksum, 1 << 20).mError);

  std::vector<char> badMagic = frame;
  badMagic[0] ^= 0x40;
  EXPECT_TRUE(ReadFrame(badMagic, 1 << 20).mError);

  // A truncated frame never reports the end, and reads only the bytes it was given (exact-size
  // copy under AddressSanitizer).
  std::vector<char> truncated(frame.begin(), frame.begin() + frame.size() / 2);
  const ReadOutcome outcome = ReadFrame(truncated, 1 << 20);
  EXPECT_FALSE(outcome.mFinished);
  EXPECT_LT(outcome.mText.size(), text.size());
  EXPECT_EQ(outcome.mText, text.substr(0, outcome.mText.size()));
}

TEST(Lz4Frame, WriterRefusesTooSmallABuffer) {
  Lz4FrameWriter writer(1, 65536, Lz4ContentChecksum::kNo, Lz4StableSource::kNo);
  std::vector<char> small(8);  // less than a frame header
  EXPECT_TRUE(writer.BeginFrame(small).isErr());
  // Chunks before a frame began have no room to go to.
  const std::string text = SampleText(100);
  EXPECT_TRUE(writer.CompressChunk(text).isErr());
}

}  // namespace
