// The certificate-chain encoding of TLS session tokens and its bounded reader.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "vazazar/base/SSLTokensCacheCodec.h"

namespace halvane::net {
namespace {

using Bytes = std::vector<uint8_t>;

// The expected bytes spell out the layout: one presence byte, one count byte, then for each
// certificate a four-byte little-endian length and its bytes. So {'b', 'c'} becomes 2, 0, 0, 0,
// 'b', 'c', while an absent chain is a single 0 and differs from an empty one, 1, 0.
TEST(SocketTLSChainCodec, EncodesAbsentEmptyAndFullChains) {
  struct Row {
    const char* name;
    std::optional<CertChain> chain;
    Bytes encoded;
  };
  const Row rows[] = {
      {"absent", std::nullopt, {0}},
      {"empty", CertChain{}, {1, 0}},
      {"three",
       CertChain{{'a'}, {'b', 'c'}, {'d', 'e', 'f'}},
       {1, 3, 1, 0, 0, 0, 'a', 2, 0, 0, 0, 'b', 'c', 3, 0, 0, 0, 'd', 'e', 'f'}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes payload = {0xee};  // appended after what is there
    ASSERT_TRUE(WriteOptionalCertChain(payload, row.chain));
    EXPECT_EQ(Bytes(payload.begin() + 1, payload.end()), row.encoded);
    PayloadReader reader(row.encoded.data(), row.encoded.size());
    // The target starts out holding a chain, so the absent row passes only if the reader clears
    // it.
    std::optional<CertChain> read = CertChain{{9}};
    ASSERT_TRUE(reader.ReadOptionalCertChain(read));
    EXPECT_EQ(read, row.chain);
    EXPECT_EQ(reader.Position(), row.encoded.size());
  }
}

TEST(SocketTLSChainCodec, RefusesMalformedPayloadsAndKeepsTheEarlierValue) {
  Bytes big(65536, 'x');
  // The length 00 00 01 00 is little-endian, which gives 1 << 16 = 65,536.
  Bytes largest = {1, 1, 0x00, 0x00, 0x01, 0x00};  // 65,536 bytes: the largest accepted
  largest.insert(largest.end(), big.begin(), big.end());
  Bytes tooLarge = {1, 1, 0x01, 0x00, 0x01, 0x00};  // claims 65,537 bytes
  tooLarge.insert(tooLarge.end(), big.begin(), big.end());
  // The payload really holds the 65,537th byte, so the refusal comes from the size limit and not
  // from running out of data.
  tooLarge.push_back('x');
  struct Row {
    const char* name;
    Bytes payload;
    bool ok;
  };
  const Row rows[] = {
      {"nothing", {}, false},
      {"ends after the presence byte", {1}, false},
      {"ends inside a length", {1, 1, 2, 0}, false},
      {"ends inside the certificate", {1, 1, 3, 0, 0, 0, 'a', 'b'}, false},
      {"second certificate missing", {1, 2, 1, 0, 0, 0, 'a'}, false},
      {"a certificate of 65,537 bytes", tooLarge, false},
      {"a certificate of 65,536 bytes", largest, true},
      {"any non-zero presence", {7, 0}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PayloadReader reader(row.payload.data(), row.payload.size());
    std::optional<CertChain> chain = CertChain{{9}};
    EXPECT_EQ(reader.ReadOptionalCertChain(chain), row.ok);
    if (!row.ok) {
      EXPECT_EQ(chain, (std::optional<CertChain>{CertChain{{9}}})) << "no partial record";
    }
  }
}

TEST(SocketTLSChainCodec, ChainsOfMoreThan255AreNotWritten) {
  // The count has to fit in one byte, so 256 certificates are refused before anything is appended
  // and 255 are the most that can be written.
  CertChain chain(256, Bytes{1});
  Bytes payload = {5};
  EXPECT_FALSE(WriteOptionalCertChain(payload, chain));
  EXPECT_EQ(payload, Bytes{5}) << "nothing appended";
  chain.pop_back();
  EXPECT_TRUE(WriteOptionalCertChain(payload, chain));
  // Index 0 is the 5 that was there before and index 1 the presence byte, which puts the count at
  // index 2.
  EXPECT_EQ(payload[2], 255);
}

TEST(SocketTLSChainCodec, ReaderBytesStayInBounds) {
  const Bytes payload = {1, 2, 3};
  PayloadReader reader(payload.data(), payload.size());
  Bytes out = {9};
  EXPECT_FALSE(reader.ReadBytes(out, 4));
  EXPECT_EQ(out, Bytes{9});
  // The refused read of four bytes did not move the position: this one still starts at the first
  // byte.
  ASSERT_TRUE(reader.ReadBytes(out, 2));
  EXPECT_EQ(out, (Bytes{1, 2}));
  uint8_t byte = 0;
  ASSERT_TRUE(reader.ReadByte(&byte));
  EXPECT_EQ(byte, 3);
  EXPECT_FALSE(reader.ReadByte(&byte));
}

}  // namespace
}  // namespace halvane::net
