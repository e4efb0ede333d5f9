// The Snappy framed streams: the exact frame layout, round trips in uneven pieces, and
// rejection of corrupt, truncated and unsupported frames.
#include <gtest/gtest.h>
#include <snappy.h>

#include <string>

#include "kelcom/encoding/Crc32c.h"
#include "kelcom/encoding/SnappyFrameStreams.h"
#include "kelcom/encoding/tests/TestStreams.h"

using encoding_test::MemoryInputStream;
using encoding_test::MemoryOutputStream;
using halvane::SnappyFrameInputStream;
using halvane::SnappyFrameOutputStream;

namespace {

// The length is passed explicitly because the literal holds zero bytes; built from the bare
// pointer, the string would stop after two bytes. Its layout is type 0xFF, the three-byte length
// 6, lowest byte first, then the six text bytes.
const std::string kIdentifier("\xFF\x06\x00\x00sNaPpY", 10);

// The fixed seed makes the bytes the same on each run, and a shorter sample is a prefix of a
// longer one. Each round adds a run of 1 to 16 equal letters from 'a' to 'g' (seed >> 28 is 0 to
// 15) and one arbitrary byte.
std::string SampleData(size_t aLength) {
  std::string data;
  uint32_t seed = 7;
  while (data.size() < aLength) {
    seed = seed * 1664525 + 1013904223;
    // Compressible runs with some noise.
    data.append(1 + (seed >> 28), char('a' + (seed >> 8) % 7));
    data.push_back(char(seed >> 16));
  }
  // The last round can overshoot the length, so the surplus is cut off.
  data.resize(aLength);
  return data;
}

// Passes aData to the writer in a single Write and returns what the sink holds after Close.
// aWritePiece caps what the sink accepts per call; the writer must still report the full count, so
// it has to repeat short writes itself.
std::string Compress(const std::string& aData, size_t aBlockSize = 65536,
                     uint32_t aWritePiece = UINT32_MAX) {
  RefPtr<MemoryOutputStream> sink = new MemoryOutputStream(aWritePiece);
  RefPtr<SnappyFrameOutputStream> out = new SnappyFrameOutputStream(sink, aBlockSize);
  uint32_t written = 0;
  EXPECT_EQ(out->Write(aData.data(), uint32_t(aData.size()), &written), BQ_OK);
  EXPECT_EQ(written, aData.size());
  EXPECT_EQ(out->Close(), BQ_OK);
  EXPECT_TRUE(sink->Closed());
  return sink->Data();
}

// Reads the whole decompressed stream in reads of aPiece bytes; the result code of the first
// failing read goes to *aResult.
std::string Decompress(const std::string& aFrame, uint32_t aBasePiece, uint32_t aPiece,
                       bqresult* aResult) {
  RefPtr<MemoryInputStream> base = new MemoryInputStream(aFrame, aBasePiece);
  RefPtr<SnappyFrameInputStream> in = new SnappyFrameInputStream(base);
  std::string result;
  // aPiece must not be zero: a read of nothing would look like the end of the stream.
  std::string buffer(aPiece, '\0');
  *aResult = BQ_OK;
  for (;;) {
    uint32_t read = 0;
    bqresult rv = in->Read(buffer.data(), aPiece, &read);
    if (BQ_FAILED(rv)) {
      *aResult = rv;
      break;
    }
    // Success with zero bytes marks the end. After a failure, the bytes from earlier reads are
    // still returned, so callers must look at the result code as well.
    if (read == 0) {
      break;
    }
    result.append(buffer.data(), read);
  }
  return result;
}

// Splits a frame into its chunks: {type, data}.
std::vector<std::pair<uint8_t, std::string>> Chunks(const std::string& aFrame) {
  std::vector<std::pair<uint8_t, std::string>> chunks;
  size_t at = 0;
  while (at + 4 <= aFrame.size()) {
    // The length is three bytes, lowest first, and leaves out the four header bytes: 88 13 00
    // gives 0x1388 = 5000. The casts to uint8_t keep bytes from 0x80 up from being sign-extended
    // where char is signed.
    const size_t length =
        uint8_t(aFrame[at + 1]) | (uint8_t(aFrame[at + 2]) << 8) | (uint8_t(aFrame[at + 3]) << 16);
    chunks.push_back({uint8_t(aFrame[at]), aFrame.substr(at + 4, length)});
    at += 4 + length;
  }
  // Catches both kinds of bad ending: one to three stray bytes leave the position short of the
  // size, while a chunk cut off in its data, which substr silently shortens, pushes it past.
  EXPECT_EQ(at, aFrame.size());
  return chunks;
}

// The checksum covers the uncompressed bytes. The CRC starts from 0xFFFFFFFF, is rotated right by
// 15 bits and then has the constant added, wrapping at 32 bits; no inversion is applied to it
// here.
uint32_t MaskedChecksum(const std::string& aBlock) {
  const uint32_t crc =
      UpdateCrc32c(0xFFFFFFFF, reinterpret_cast<const uint8_t*>(aBlock.data()), aBlock.size());
  return ((crc << 17) | (crc >> 15)) + 0xA282EAD8u;
}

// The length field counts aData alone and has 24 bits, so data of 16 MiB or more would not be
// described correctly.
std::string Chunk(uint8_t aType, const std::string& aData) {
  std::string chunk(1, char(aType));
  chunk.push_back(char(aData.size() & 0xFF));
  chunk.push_back(char((aData.size() >> 8) & 0xFF));
  chunk.push_back(char((aData.size() >> 16) & 0xFF));
  return chunk + aData;
}

// Builds the expected chunk independently of the writer: checksum of the plain block, lowest byte
// first, then the Snappy bytes. Tests compare it byte for byte, so they also require the writer to
// get the same compressed bytes as snappy::Compress gives here.
std::string CompressedChunk(const std::string& aBlock) {
  std::string compressed;
  snappy::Compress(aBlock.data(), aBlock.size(), &compressed);
  const uint32_t sum = MaskedChecksum(aBlock);
  std::string data;
  for (int i = 0; i < 4; ++i) {
    data.push_back(char((sum >> (8 * i)) & 0xFF));
  }
  return Chunk(0x00, data + compressed);
}

// Even with no data, Close has to emit the identifier and a chunk for an empty block, so that the
// result is a complete frame that decodes to nothing.
TEST(SnappyFrame, EmptyWriterProducesIdentifierAndOneEmptyChunk) {
  const std::string frame = Compress("");
  ASSERT_EQ(frame.substr(0, 10), kIdentifier);
  const auto chunks = Chunks(frame);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].first, 0x00);
  EXPECT_EQ(frame, kIdentifier + CompressedChunk(""));

  bqresult rv;
  EXPECT_EQ(Decompress(frame, UINT32_MAX, 100, &rv), "");
  EXPECT_EQ(rv, BQ_OK);
}

TEST(SnappyFrame, BlocksSplitAtTheBlockSize) {
  struct Case {
    size_t mLength;
    size_t mBlockSize;
    std::vector<size_t> mBlocks;
  };
  const Case kCases[] = {
      {65536, 65536, {65536}},
      {65537, 65536, {65536, 1}},
      {200000, 1000000, {65536, 65536, 65536, 3392}},  // clamped to 64 KiB
      {2500, 1000, {1000, 1000, 500}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mLength);
    const std::string data = SampleData(c.mLength);
    const std::string frame = Compress(data, c.mBlockSize);
    const auto chunks = Chunks(frame);
    // The extra chunk is the identifier, which is why block i is found at chunk i + 1 below.
    ASSERT_EQ(chunks.size(), c.mBlocks.size() + 1);
    size_t at = 0;
    for (size_t i = 0; i < c.mBlocks.size(); ++i) {
      const std::string block = data.substr(at, c.mBlocks[i]);
      // Putting the header back on lets one comparison cover the type, checksum and compressed
      // bytes together.
      EXPECT_EQ(Chunk(chunks[i + 1].first, chunks[i + 1].second), CompressedChunk(block));
      at += c.mBlocks[i];
    }
  }
  RefPtr<MemoryOutputStream> sink = new MemoryOutputStream();
  RefPtr<SnappyFrameOutputStream> big = new SnappyFrameOutputStream(sink, 1000000);
  EXPECT_EQ(big->BlockSize(), 65536u);
}

TEST(SnappyFrame, RoundTripsThroughUnevenPieces) {
  const std::string data = SampleData(150001);
  // The base sink takes 7 bytes per write, so every chunk needs repeated writes.
  const std::string frame = Compress(data, 65536, 7);
  // Base pieces of 1 and 3 bytes are shorter than the four-byte chunk header, so the reader must
  // gather even a header over several base reads. The 150001 bytes make blocks of 65536, 65536 and
  // 18929, and the largest read size exceeds the whole text.
  for (uint32_t basePiece : {1u, 3u, 4096u, UINT32_MAX}) {
    for (uint32_t piece : {1u, 333u, 65536u, 1u << 20}) {
      if (basePiece == 1 && piece == 1) {
        continue;  // slow and adds nothing over the other small pieces
      }
      SCOPED_TRACE(testing::Message() << basePiece << " " << piece);
      bqresult rv;
      EXPECT_EQ(Decompress(frame, basePiece, piece, &rv), data);
      EXPECT_EQ(rv, BQ_OK);
    }
  }
}

// mCallStart is the size of mData when the current ReadSegments call began; the difference is the
// offset the next segment should carry.
struct Collector {
  std::string mData;
  size_t mCallStart = 0;
};

bqresult CollectSegment(bqIInputStream*, void* aClosure, const char* aSegment, uint32_t aOffset,
                        uint32_t aCount, uint32_t* aWritten) {
  auto* collector = static_cast<Collector*>(aClosure);
  // Offsets run on within one ReadSegments call, also across blocks.
  EXPECT_EQ(aOffset, collector->mData.size() - collector->mCallStart);
  collector->mData.append(aSegment, aCount);
  *aWritten = aCount;
  return BQ_OK;
}

// The 70000 bytes form blocks of 30000, 30000 and 10000. Since 7000 does not divide 30000, the
// reads do not line up with the block ends.
TEST(SnappyFrame, ReadSegmentsAndAvailable) {
  const std::string data = SampleData(70000);
  RefPtr<MemoryInputStream> base = new MemoryInputStream(Compress(data, 30000));
  RefPtr<SnappyFrameInputStream> in = new SnappyFrameInputStream(base);
  uint64_t available = 0;
  // Asked before any read, Available has to decode the first block to have an answer.
  ASSERT_EQ(in->Available(&available), BQ_OK);
  EXPECT_EQ(available, 30000u);  // one block decoded
  Collector collector;
  uint32_t read = 0;
  do {
    // Offsets restart at zero with each call, so the mark must move before the call, not after it.
    collector.mCallStart = collector.mData.size();
    ASSERT_EQ(in->ReadSegments(CollectSegment, &collector, 7000, &read), BQ_OK);
    EXPECT_EQ(read, collector.mData.size() - collector.mCallStart);
  } while (read);
  EXPECT_EQ(collector.mData, data);
  // At the end of the data the stream is still open and reports zero bytes with success; the
  // closed code appears only after Close.
  ASSERT_EQ(in->Available(&available), BQ_OK);
  EXPECT_EQ(available, 0u);
  EXPECT_EQ(in->Close(), BQ_OK);
  EXPECT_TRUE(base->Closed());
  // The null buffer is acceptable because a closed stream must answer before it touches the
  // buffer.
  EXPECT_EQ(in->Read(nullptr, 1, &read), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(in->Available(&available), BQ_BASE_STREAM_CLOSED);
}

TEST(SnappyFrame, RejectsMalformedFrames) {
  const std::string block = SampleData(5000);
  // Offsets used below: bytes 0 to 9 are the identifier, 10 the chunk type, 11 to 13 its length,
  // 14 to 17 the checksum, and the Snappy data starts at 18.
  const std::string good = kIdentifier + CompressedChunk(block);
  std::string flippedData = good;
  // The tenth byte from the end lies in the Snappy data. Whether the change breaks the decoding or
  // just alters the text, the checksum leaves the same expected result.
  flippedData[good.size() - 10] ^= 0x20;
  std::string flippedChecksum = good;
  flippedChecksum[14] ^= 0x01;
  std::string lengthTooLarge = good;
  lengthTooLarge[13] = char(0x02);  // data length 0x02xxxx, beyond the 76,494-byte limit
  std::string badIdentifier = good;
  badIdentifier[4] = 'S';

  // A chunk that claims more than 64 KiB of output.
  std::string huge;
  // A run of one byte compresses far below the chunk length limit, so it is the decoded size of
  // 70000 that is out of range. The expected code differs from the one for corrupt content.
  snappy::Compress(std::string(70000, 'x').data(), 70000, &huge);
  const std::string hugeChunk = Chunk(0x00, std::string(4, '\0') + huge);

  struct Case {
    const char* mName;
    std::string mFrame;
    bqresult mResult;
  };
  // Damage and truncation give the corrupted code, while chunk types the reader does not handle,
  // padding included, give not implemented. Cuts at 12 and 14 bytes end inside the chunk header
  // and right after it.
  const Case kCases[] = {
      {"first byte not 0xFF", std::string(1, '\0') + good.substr(1), BQ_ERROR_CORRUPTED_CONTENT},
      {"identifier text", badIdentifier, BQ_ERROR_CORRUPTED_CONTENT},
      {"identifier length", std::string("\xFF\x05\x00\x00sNaPpYx", 11) + good.substr(10),
       BQ_ERROR_CORRUPTED_CONTENT},
      {"ends after 12 bytes", good.substr(0, 12), BQ_ERROR_CORRUPTED_CONTENT},
      {"ends after 1 byte", good.substr(0, 1), BQ_ERROR_CORRUPTED_CONTENT},
      {"changed compressed byte", flippedData, BQ_ERROR_CORRUPTED_CONTENT},
      {"changed checksum", flippedChecksum, BQ_ERROR_CORRUPTED_CONTENT},
      {"truncated chunk", good.substr(0, good.size() - 1), BQ_ERROR_CORRUPTED_CONTENT},
      {"header without data", good.substr(0, 14), BQ_ERROR_CORRUPTED_CONTENT},
      {"partial header", good + std::string("\x00\x10", 2), BQ_ERROR_CORRUPTED_CONTENT},
      {"chunk too short for a checksum", kIdentifier + Chunk(0x00, "abc"),
       BQ_ERROR_CORRUPTED_CONTENT},
      {"length beyond the buffer", lengthTooLarge, BQ_ERROR_CORRUPTED_CONTENT},
      {"block beyond 64 KiB", kIdentifier + hugeChunk, BQ_ERROR_NOT_AVAILABLE},
      {"padding chunk", kIdentifier + Chunk(0xFE, "pad"), BQ_ERROR_NOT_IMPLEMENTED},
      {"uncompressed chunk", kIdentifier + Chunk(0x01, std::string("\0\0\0\0data", 8)),
       BQ_ERROR_NOT_IMPLEMENTED},
      {"reserved chunk", kIdentifier + Chunk(0x80, "x"), BQ_ERROR_NOT_IMPLEMENTED},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mName);
    // The verdict must not depend on how the bytes arrive. The returned text is ignored, since a
    // good first block may be delivered before the error.
    for (uint32_t basePiece : {3u, UINT32_MAX}) {
      bqresult rv;
      Decompress(c.mFrame, basePiece, 4096, &rv);
      EXPECT_EQ(rv, c.mResult);
    }
  }
  // Empty base stream: an empty stream, no error.
  bqresult rv;
  EXPECT_EQ(Decompress("", UINT32_MAX, 10, &rv), "");
  EXPECT_EQ(rv, BQ_OK);
  // A second identifier chunk later on is allowed.
  EXPECT_EQ(Decompress(good + kIdentifier + CompressedChunk("tail"), UINT32_MAX, 4096, &rv),
            block + "tail");
  EXPECT_EQ(rv, BQ_OK);
}

TEST(SnappyFrame, FailedFlushKeepsTheWriterOpen) {
  RefPtr<MemoryOutputStream> sink = new MemoryOutputStream();
  // With a limit of zero the sink refuses even the first write.
  sink->FailAfter(0, BQ_ERROR_FILE_NO_DEVICE_SPACE);
  RefPtr<SnappyFrameOutputStream> out = new SnappyFrameOutputStream(sink, 65536);
  uint32_t written = 0;
  // Three bytes do not fill a block, so the write is only buffered and the sink's failure surfaces
  // at Flush.
  ASSERT_EQ(out->Write("abc", 3, &written), BQ_OK);
  EXPECT_EQ(out->Flush(), BQ_ERROR_FILE_NO_DEVICE_SPACE);
  EXPECT_EQ(out->Close(), BQ_ERROR_FILE_NO_DEVICE_SPACE);
  EXPECT_FALSE(sink->Closed());
  // Once the sink recovers, the buffered bytes still arrive.
  sink->FailAfter(SIZE_MAX, BQ_OK);
  EXPECT_EQ(out->Close(), BQ_OK);
  // The exact match shows that the failed attempts neither lost nor repeated the identifier or the
  // block.
  EXPECT_EQ(sink->Data(), kIdentifier + CompressedChunk("abc"));
  EXPECT_EQ(out->Write("x", 1, &written), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(out->Flush(), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(out->StreamStatus(), BQ_BASE_STREAM_CLOSED);
  // Closing again after a successful Close is harmless and reports success.
  EXPECT_EQ(out->Close(), BQ_OK);
}

// A base stream that cannot flush or close loses the frame's tail: the writer says so.
TEST(SnappyFrame, BaseStreamFlushAndCloseFailuresReachTheWriter) {
  // Unlike a failed write, which keeps the writer open for another try, a failing base flush or
  // close still ends with both streams closed. mExpectedClose is the flush error if there is one,
  // otherwise the close error.
  struct Row {
    const char* mName;
    bqresult mFlush;
    bqresult mClose;
    bqresult mExpectedClose;
  };
  const Row kRows[] = {
      {"both succeed", BQ_OK, BQ_OK, BQ_OK},
      {"flush fails", BQ_ERROR_FILE_NO_DEVICE_SPACE, BQ_OK, BQ_ERROR_FILE_NO_DEVICE_SPACE},
      {"close fails", BQ_OK, BQ_ERROR_FILE_ACCESS_DENIED, BQ_ERROR_FILE_ACCESS_DENIED},
      {"both fail: the first counts", BQ_ERROR_FILE_NO_DEVICE_SPACE, BQ_ERROR_FILE_ACCESS_DENIED,
       BQ_ERROR_FILE_NO_DEVICE_SPACE},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.mName);
    RefPtr<MemoryOutputStream> sink = new MemoryOutputStream();
    RefPtr<SnappyFrameOutputStream> out = new SnappyFrameOutputStream(sink, 65536);
    uint32_t written = 0;
    ASSERT_EQ(out->Write("abc", 3, &written), BQ_OK);
    sink->FailFlushAndClose(row.mFlush, row.mClose);
    EXPECT_EQ(out->Flush(), row.mFlush);
    EXPECT_EQ(out->Close(), row.mExpectedClose);
    EXPECT_TRUE(sink->Closed()) << "the base stream is closed even when its flush fails";
    EXPECT_EQ(out->StreamStatus(), BQ_BASE_STREAM_CLOSED);
  }
}

TEST(SnappyFrame, DestroyingAnOpenWriterFinishesTheFrame) {
  RefPtr<MemoryOutputStream> sink = new MemoryOutputStream();
  {
    // The inner scope drops the last reference to the writer without a Close, so its destruction
    // must write the buffered bytes and close the sink.
    RefPtr<SnappyFrameOutputStream> out = new SnappyFrameOutputStream(sink, 65536);
    uint32_t written = 0;
    ASSERT_EQ(out->Write("hello", 5, &written), BQ_OK);
    // The refused call must leave the buffered "hello" untouched, as the decoded text confirms
    // afterwards.
    EXPECT_EQ(out->WriteFrom(nullptr, 1, &written), BQ_ERROR_NOT_IMPLEMENTED);
  }
  EXPECT_TRUE(sink->Closed());
  bqresult rv;
  EXPECT_EQ(Decompress(sink->Data(), UINT32_MAX, 100, &rv), "hello");
  EXPECT_EQ(rv, BQ_OK);
}

// mAt is both the next byte to hand out and the offset expected from the writer, which works
// because a single WriteSegments call drains the source.
struct Source {
  std::string mData;
  size_t mAt = 0;
};

bqresult FillFromSource(bqIOutputStream*, void* aClosure, char* aSegment, uint32_t aOffset,
                        uint32_t aCount, uint32_t* aFilled) {
  auto* source = static_cast<Source*>(aClosure);
  EXPECT_EQ(aOffset, source->mAt);
  // Offers at most 10000 bytes at a time, which does not divide the 65536-byte block, so a block
  // takes several fills. Once the source is empty this yields zero with success, the signal to
  // stop.
  const size_t n = std::min<size_t>({aCount, 10000, source->mData.size() - source->mAt});
  memcpy(aSegment, source->mData.data() + source->mAt, n);
  source->mAt += n;
  *aFilled = uint32_t(n);
  return BQ_OK;
}

TEST(SnappyFrame, WriteSegmentsPullsFromTheReader) {
  Source source{SampleData(100000)};
  RefPtr<MemoryOutputStream> sink = new MemoryOutputStream();
  RefPtr<SnappyFrameOutputStream> out = new SnappyFrameOutputStream(sink, 65536);
  uint32_t written = 0;
  ASSERT_EQ(out->WriteSegments(FillFromSource, &source, 200000, &written), BQ_OK);
  EXPECT_EQ(written, 100000u);  // stops when the reader yields nothing
  ASSERT_EQ(out->Close(), BQ_OK);
  // Pulling in pieces must give the same frame as one large Write, with blocks of 65536 and 34464
  // bytes: short fills must not end a block early.
  EXPECT_EQ(sink->Data(), Compress(source.mData));
}

}  // namespace
