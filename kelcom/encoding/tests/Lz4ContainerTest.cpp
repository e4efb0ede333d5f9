// The compressed JSON container: round trips with both magics, and every malformed shape refused
// with the same code. Each input sits in a heap buffer of exactly its size, so a read past the end
// is caught by the address sanitizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/encoding/Lz4.h"
#include "kelcom/encoding/Lz4Container.h"

namespace halvane {
namespace {

// Packs text into containers and unpacks it, where a container is a magic, a zero byte, a
// four-byte little-endian length and one LZ4 block. Header and Block build these pieces by hand,
// so a case can declare a false length or damage the block, and the encoder's own header is
// compared with an independent one. Decode reduces each outcome to the payload text or "error",
// which lets one table hold accepted and refused shapes. The last test calls the header reader
// directly to see which fault it names.
constexpr std::string_view kBlobMagic = "hlvJSSCLz40v001";

// Builds repeatable text of exactly aLength bytes. It looks like JSON but need not parse, since
// the last entry may be cut anywhere. Length 0 gives an empty string.
std::string SampleJSON(size_t aLength) {
  std::string text = "{";
  uint32_t seed = 7;
  while (text.size() + 1 < aLength) {
    // Unsigned arithmetic wraps modulo 2^32, so each run produces the same sequence.
    seed = seed * 1103515245 + 12345;
    text += "\"k" + std::to_string((seed >> 8) % 1000) + "\":" + std::to_string(seed >> 20) + ",";
  }
  // The loop stops at aLength - 1 bytes or more, so this only ever cuts, leaving room for the
  // closing brace.
  text.resize(aLength ? aLength - 1 : 0);
  if (aLength) text += "}";
  return text;
}

std::string Header(std::string_view aMagic, uint32_t aLength) {
  std::string out(aMagic);
  // The string view does not include a terminator, so the zero byte is added here. The
  // 15-character kBlobMagic therefore gives a header of 15 + 1 + 4 = 20 bytes.
  out.push_back('\0');
  // Lowest byte first: a length of 200 is written as C8 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(char(aLength >> (8 * i)));
  return out;
}

std::string Block(const std::string& aPlain) {
  // Sized for the worst case, since a block can come out larger than its input; the returned count
  // then trims it.
  std::vector<char> out(Lz4Block::CompressBound(aPlain.size()));
  const size_t n = Lz4Block::Compress(aPlain.data(), aPlain.size(), out.data());
  // An EXPECT because the ASSERT macros return without a value and cannot be used in a function
  // that returns a string.
  EXPECT_GT(n, 0u);
  return std::string(out.data(), n);
}

// Decodes from an exact-size copy; the payload as text, or "error".
std::string Decode(const std::string& aBytes, std::string_view aMagic) {
  std::vector<char> exact(aBytes.begin(), aBytes.end());
  bqTArray<uint8_t> payload;
  const bqresult rv =
      DecodeLz4Container(std::span<const char>(exact.data(), exact.size()), aMagic, payload);
  if (BQ_FAILED(rv)) {
    EXPECT_EQ(rv, BQ_ERROR_UNEXPECTED);
    // A refused container must leave no partial output behind, even if the block failed midway.
    EXPECT_TRUE(payload.IsEmpty());
    return "error";
  }
  return std::string(reinterpret_cast<const char*>(payload.Elements()), payload.Length());
}

TEST(Lz4Container, RoundTripsWithBothMagics) {
  for (std::string_view magic : {kLz4ContainerMagic, kBlobMagic}) {
    for (size_t length : {size_t(0), size_t(200), size_t(16) << 20}) {
      SCOPED_TRACE(std::string(magic) + " " + std::to_string(length));
      const std::string plain = SampleJSON(length);
      bqTArray<uint8_t> packed;
      ASSERT_EQ(
          EncodeLz4Container(std::span<const char>(plain.data(), plain.size()), magic, packed),
          BQ_OK);
      const std::string bytes(reinterpret_cast<const char*>(packed.Elements()), packed.Length());
      // Strictly greater, also for length 0: empty text still produces a block of at least one
      // byte.
      ASSERT_GT(bytes.size(), Lz4ContainerHeaderSize(magic));
      EXPECT_EQ(bytes.substr(0, Lz4ContainerHeaderSize(magic)), Header(magic, uint32_t(length)));
      // Short text is not required to shrink; the 16 MiB sample is.
      if (length > 1000) {
        EXPECT_LT(bytes.size(), length);  // the block really is compressed
      }
      EXPECT_EQ(Decode(bytes, magic), plain);
      // The other magic does not open it.
      EXPECT_EQ(Decode(bytes, magic == kBlobMagic ? kLz4ContainerMagic : kBlobMagic), "error");
    }
  }
}

TEST(Lz4Container, DecodesOrRefusesEachShape) {
  const std::string text = "{\"app-system-defaults\":{}}";
  const std::string block = Block(text);
  std::string wrongEighth = Header(kLz4ContainerMagic, uint32_t(text.size())) + block;
  // Changes the byte at index 7, right where a seven-character magic has its zero byte, to show
  // that this byte is compared as well.
  wrongEighth[7] = '1';
  std::string truncatedBlock = Header(kLz4ContainerMagic, uint32_t(text.size())) + block;
  truncatedBlock.pop_back();
  // The declared length is an upper bound, not an exact count. The text has 26 bytes: declaring 76
  // still decodes to those 26, while declaring 25 is refused because the block would overrun it. A
  // declared length of 0 needs a block too, and the single byte 0x00 is the one that decodes to
  // nothing.
  struct Case {
    const char* mName;
    std::string mBytes;
    std::string mExpected;
  } cases[] = {
      {"empty buffer", "", "error"},
      {"11 bytes", Header(kLz4ContainerMagic, 0).substr(0, 11), "error"},
      {"wrong eighth byte", wrongEighth, "error"},
      {"wrong magic text", Header("hlvLz41", uint32_t(text.size())) + block, "error"},
      {"header alone, length 0", Header(kLz4ContainerMagic, 0), "error"},
      {"header, length 0, block 0x00", Header(kLz4ContainerMagic, 0) + std::string(1, '\0'), ""},
      {"block shorter than declared",
       Header(kLz4ContainerMagic, uint32_t(text.size()) + 50) + block, text},
      {"block longer than declared", Header(kLz4ContainerMagic, uint32_t(text.size()) - 1) + block,
       "error"},
      {"declared above the largest string", Header(kLz4ContainerMagic, 0x7FFFFFFFu) + block,
       "error"},
      {"declared 4 GiB - 1", Header(kLz4ContainerMagic, 0xFFFFFFFFu) + block, "error"},
      // More than any block of this size can hold: refused before a gigabyte is reserved.
      {"declared 1 GiB over a short block", Header(kLz4ContainerMagic, 1u << 30) + block, "error"},
      {"truncated block", truncatedBlock, "error"},
      {"block of garbage", Header(kLz4ContainerMagic, 100) + "\xF0\xFF\xFF\xFF", "error"},
      {"exact", Header(kLz4ContainerMagic, uint32_t(text.size())) + block, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mName);
    EXPECT_EQ(Decode(c.mBytes, kLz4ContainerMagic), c.mExpected);
  }
}

TEST(Lz4Container, HeaderReaderNamesTheFault) {
  Lz4ContainerHeader header;
  Lz4ContainerHeaderError error;
  const std::string shortBytes = "hlvLz40";
  EXPECT_FALSE(ReadLz4ContainerHeader(std::span<const char>(shortBytes.data(), shortBytes.size()),
                                      kLz4ContainerMagic, &header, &error));
  EXPECT_EQ(error, Lz4ContainerHeaderError::kTooSmall);
  // At 23 bytes this is long enough for either check to get past the size, so the failure below is
  // about the magic. Decoding folds such faults into one code; the reader keeps them apart.
  const std::string blob = Header(kBlobMagic, 3) + "abc";
  EXPECT_FALSE(ReadLz4ContainerHeader(std::span<const char>(blob.data(), blob.size()),
                                      kLz4ContainerMagic, &header, &error));
  EXPECT_EQ(error, Lz4ContainerHeaderError::kWrongMagic);
  // Succeeds although "abc" was never compressed: the reader splits off the header and reports the
  // declared length, and does not decode the block.
  ASSERT_TRUE(ReadLz4ContainerHeader(std::span<const char>(blob.data(), blob.size()), kBlobMagic,
                                     &header, &error));
  EXPECT_EQ(header.mDeclaredLength, 3u);
  EXPECT_EQ(std::string(header.mBlock.data(), header.mBlock.size()), "abc");
}

}  // namespace
}  // namespace halvane
