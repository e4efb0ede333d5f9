// The DNS message codec against byte tables: queries, names, answers, SVCB parameters and the
// ways a forged or truncated response must fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/libpref/store/Preferences.h"
#include "vazazar/dns/DNSPacket.h"
#include "vazazar/dns/tests/DnsTestSupport.h"

namespace halvane::net {
namespace {

using Bytes = std::vector<uint8_t>;

// A tiny message writer for the tables below.
struct Message {
  // The message so far; every writer appends here and returns the same object, so the order of a
  // call chain is the order on the wire.
  Bytes bytes;
  Message& u8(uint8_t aValue) {
    bytes.push_back(aValue);
    return *this;
  }
  // High byte first, as DNS sends its numbers: 443 becomes 0x01 0xBB. u32 builds on this and so
  // keeps the same order.
  Message& u16(uint16_t aValue) { return u8(uint8_t(aValue >> 8)).u8(uint8_t(aValue)); }
  Message& u32(uint32_t aValue) { return u16(uint16_t(aValue >> 16)).u16(uint16_t(aValue)); }
  // Writes the name uncompressed. A failed encoding is reported with EXPECT because ASSERT's bare
  // return does not compile in a function that returns a value.
  Message& name(const std::string& aName) {
    std::string encoded;
    EXPECT_EQ(DNSPacket::EncodeName(encoded, aName), BQ_OK);
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    return *this;
  }
  // Adds no length, so a table can hold bytes whose inner lengths are deliberately wrong.
  Message& raw(const Bytes& aBytes) {
    bytes.insert(bytes.end(), aBytes.begin(), aBytes.end());
    return *this;
  }
  // Header with the given counts, ID 0, response bit, RCODE aRcode.
  static Message Header(uint16_t aQd, uint16_t aAn, uint16_t aNs, uint16_t aAr,
                        uint8_t aRcode = 0) {
    Message m;
    // aRcode shares its byte with flag bits and must stay below 16. The counts are written as
    // given and not updated by record(), so each caller has to match them to the records it
    // appends.
    m.u16(0).u8(0x81).u8(0x80 | aRcode).u16(aQd).u16(aAn).u16(aNs).u16(aAr);
    return m;
  }
  // The data length is taken from aData, so the outer record is well formed and a malformed row
  // has to carry its error inside aData or in the type or class.
  Message& record(const std::string& aOwner, uint16_t aType, uint32_t aTTL, const Bytes& aData,
                  uint16_t aClass = 1) {
    return name(aOwner).u16(aType).u16(aClass).u32(aTTL).u16(uint16_t(aData.size())).raw(aData);
  }
};

// Everything one decode produces. ttl goes in as well as out: it starts at the caller's value and
// is read back after decoding.
struct Decoded {
  bqresult rv;
  std::string cname;
  DOHresp addrs;
  ByTypeResults typed;
  AdditionalRecords additional;
  uint32_t ttl;
};

Decoded Decode(const Bytes& aMessage, const std::string& aHost, uint16_t aType,
               bool aAllowRFC1918 = false, bool aNative = false, uint32_t aTTL = 0xFFFFFFFF) {
  DNSPacket packet;
  packet.SetNativePacket(aNative);
  // Loading must succeed even for an empty or cut message; such input is expected to fail in
  // DohDecode instead.
  EXPECT_EQ(packet.FillFrom(aMessage.data(), aMessage.size()), BQ_OK);
  // Filled by position, so a change to the field order of Decoded must be repeated here.
  Decoded out{BQ_OK, "", {}, {}, {}, aTTL};
  out.rv = packet.DohDecode(aHost, aType, out.cname, aAllowRFC1918, out.addrs, out.typed,
                            out.additional, out.ttl);
  // The packet must remember the same result that the call returned, on failure as well as on
  // success.
  EXPECT_EQ(packet.Status(), out.rv);
  return out;
}

// Keeps the order of the decoded addresses, so comparing with a list checks order and count too.
std::vector<std::string> Texts(const DOHresp& aResp) {
  std::vector<std::string> texts;
  for (const NetAddr& addr : aResp.addresses) {
    std::string text;
    EXPECT_TRUE(addr.ToAddressString(text));
    texts.push_back(text);
  }
  return texts;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class DNSPacketTest : public testing::DnsTest {};

TEST_F(DNSPacketTest, QueriesArePaddedToWholeBlocks) {
  DNSPacket packet;
  std::string body;
  ASSERT_EQ(packet.BuildQuery(body, "example.com", 1, false), BQ_OK);  // 13-byte QNAME
  // 12 header bytes, 13 of name and 4 of type and class make 29; the OPT record's fixed part
  // brings that to 40 and the padding option's header to 44, leaving 128 - 44 = 84 (0x54) padding
  // bytes.
  ASSERT_EQ(body.size(), 128u);
  // The explicit length is needed because a string built from a bare literal would stop at the
  // first zero byte. The last byte, 1, counts the OPT record as an additional record.
  EXPECT_EQ(body.substr(0, 12), std::string("\0\0\x01\0\0\x01\0\0\0\0\0\x01", 12));
  EXPECT_EQ(body.substr(25, 4), std::string("\0\x01\0\x01", 4)) << "type and class";
  EXPECT_EQ(body.substr(29, 9), std::string("\0\0\x29\x10\0\0\0\0\0", 9));
  EXPECT_EQ(body.substr(40, 4), std::string("\0\x0c\0\x54", 4)) << "padding option, 84 bytes";
  EXPECT_EQ(body.substr(44), std::string(84, '\0'));

  // Stays off for the rest of this test, so the sizes below are those of the bare message.
  ASSERT_EQ(Preferences::SetBoolValue("network.trr.padding", false), BQ_OK);
  ASSERT_EQ(packet.BuildQuery(body, "example.com", 1, false), BQ_OK);
  EXPECT_EQ(body.size(), 29u);
  EXPECT_EQ(body[11], '\0') << "no OPT record";
  ASSERT_EQ(packet.BuildQuery(body, "example.com", 1, true), BQ_OK);
  // 29 bytes of question, 11 of OPT record and an 8-byte client-subnet option. Its prefix length
  // is 0, so no address bytes follow.
  ASSERT_EQ(body.size(), 48u);
  EXPECT_EQ(body.substr(38), std::string("\0\x08\0\x08\0\x04\0\x01\0\0", 10));

  std::string same;
  // Empty labels and the final dot are dropped, so both spellings must give identical bytes.
  ASSERT_EQ(packet.BuildQuery(body, "a..b.", 1, false), BQ_OK);
  ASSERT_EQ(packet.BuildQuery(same, "a.b", 1, false), BQ_OK);
  EXPECT_EQ(body, same);
  // 63 is the longest label: the top two bits of a length byte mark compression pointers, which
  // leaves six bits for the length.
  EXPECT_EQ(packet.BuildQuery(body, std::string(64, 'x') + ".test", 1, false),
            BQ_ERROR_ILLEGAL_VALUE);
  EXPECT_EQ(packet.BuildQuery(body, std::string(63, 'x') + ".test", 1, false), BQ_OK);
}

TEST_F(DNSPacketTest, NamesAreBoundedAndLoopsEnd) {
  // Raw bytes rather than Message, because these names include pointers and broken lengths. The
  // name field is compared only for rows that succeed.
  struct Row {
    const char* what;
    Bytes bytes;
    bqresult expected;
    const char* name;
  } rows[] = {
      {"plain", {3, 'a', 'B', 'c', 0}, BQ_OK, "aBc"},
      {"pointer back", {1, 'x', 0, 3, 'w', 'w', 'w', 0xC0, 0}, BQ_OK, "x"},
      {"label past the end", {5, 'a', 'b'}, BQ_ERROR_ILLEGAL_VALUE, ""},
      {"no terminator", {1, 'a'}, BQ_ERROR_ILLEGAL_VALUE, ""},
      {"self pointer", {0xC0, 0}, BQ_ERROR_ILLEGAL_VALUE, ""},
      {"half pointer", {0xC0}, BQ_ERROR_ILLEGAL_VALUE, ""},
      {"reserved bits 01", {0x41, 'a', 0}, BQ_ERROR_ILLEGAL_VALUE, ""},
      {"reserved bits 10", {0x81, 'a', 0}, BQ_ERROR_ILLEGAL_VALUE, ""},
      {"empty", {}, BQ_ERROR_ILLEGAL_VALUE, ""},
  };
  for (const Row& row : rows) {
    std::string name;
    uint32_t index = 0;
    EXPECT_EQ(DNSPacket::ReadName(name, index, row.bytes.data(), uint32_t(row.bytes.size())),
              row.expected)
        << row.what;
    if (row.expected == BQ_OK) {
      EXPECT_EQ(name, row.name) << row.what;
    }
  }
  // "pointer back" read from its second name continues after the pointer.
  const Bytes back = {1, 'x', 0, 3, 'w', 'w', 'w', 0xC0, 0};
  std::string name;
  // Offset 3 is the length byte of "www". The label ends at 6 and the pointer fills 7 and 8, so
  // reading must resume at 9, not after the "x" it jumped to.
  uint32_t index = 3;
  ASSERT_EQ(DNSPacket::ReadName(name, index, back.data(), uint32_t(back.size())), BQ_OK);
  EXPECT_EQ(name, "www.x");
  EXPECT_EQ(index, 9u);

  // 127 one-letter labels take 127 * 2 + 1 = 255 bytes, the DNS limit for a whole name; 128 would
  // take 257.
  for (int labels : {127, 128}) {
    Bytes many;
    for (int i = 0; i < labels; ++i) many.insert(many.end(), {1, 'a'});
    many.push_back(0);
    // ReadName moves the index past the name it read, so it has to be reset for each round.
    index = 0;
    EXPECT_EQ(DNSPacket::ReadName(name, index, many.data(), uint32_t(many.size())),
              labels == 127 ? BQ_OK : BQ_ERROR_ILLEGAL_VALUE)
        << labels;
  }
}

TEST_F(DNSPacketTest, ResponsesAndRcodes) {
  // One byte short of the 12-byte header.
  EXPECT_EQ(Decode(Bytes(11, 0), "a.test", 1).rv, BQ_ERROR_ILLEGAL_VALUE);
  for (uint8_t rcode = 0; rcode < 16; ++rcode) {
    const Bytes empty = Message::Header(0, 0, 0, 0, rcode).bytes;
    EXPECT_EQ(Decode(empty, "a.test", 1).rv, BQ_ERROR_UNKNOWN_HOST) << int(rcode);
    // Without answers an address lookup fails whatever the RCODE, which would hide its effect;
    // type 2 accepts an empty answer, so here the RCODE alone decides.
    EXPECT_EQ(Decode(empty, "a.test", 2).rv, rcode ? BQ_ERROR_UNKNOWN_HOST : BQ_OK) << int(rcode);
  }
  Bytes withId = Message::Header(0, 0, 0, 0).bytes;
  // Low byte of the ID, making it 7.
  withId[1] = 7;
  EXPECT_EQ(Decode(withId, "a.test", 2).rv, BQ_ERROR_ILLEGAL_VALUE) << "DoH answers have ID 0";
  EXPECT_EQ(Decode(withId, "a.test", 2, false, true).rv, BQ_OK) << "native packets may not";

  // The question is skipped; answers by owner name, ignoring case and the host's last dot.
  const Bytes answers =
      Message::Header(1, 4, 0, 0)
          .name("Host.Test")
          .u16(1)
          .u16(1)
          .record("HOST.test", 1, 300, {192, 0, 2, 1})
          .record("host.test", 28, 200, {0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})
          .record("www.host.test", 1, 10, {192, 0, 2, 9})
          .record("host.test", 16, 5, {2, 'h', 'i'})
          .bytes;
  Decoded d = Decode(answers, "host.test.", 1);
  ASSERT_EQ(d.rv, BQ_OK);
  EXPECT_EQ(Texts(d.addrs), std::vector<std::string>{"192.0.2.1"}) << "AAAA was not asked for";
  // 300 is the matching record's own TTL; the lower 200, 10 and 5 belong to records of another
  // type or owner and must not count.
  EXPECT_EQ(d.addrs.ttl, 300u);
  d = Decode(answers, "host.test", 28);
  EXPECT_EQ(Texts(d.addrs), std::vector<std::string>{"2001:db8::1"});

  // TXT: two records give two strings; the TTL is the lowest.
  const Bytes txt = Message::Header(0, 2, 0, 0)
                        .record("t.test", 16, 50, {3, 'o', 'n', 'e', 1, '!'})
                        .record("t.test", 16, 40, {3, 't', 'w', 'o', 9, 'x'})
                        .bytes;
  // The passed-in 45 lies between the two records' TTLs; the result must be 40, the lowest of 45,
  // 50 and 40.
  d = Decode(txt, "t.test", 16, false, false, 45);
  ASSERT_EQ(d.rv, BQ_OK);
  ASSERT_EQ(d.typed.kind, ByTypeResults::Kind::TXT);
  // Strings within one record are joined, "one" and "!" here. In the second record a length of 9
  // has a single byte behind it, so that piece is lost but "two" stays.
  EXPECT_EQ(d.typed.txt, (std::vector<std::string>{"one!", "two"})) << "malformed tail dropped";
  EXPECT_EQ(d.ttl, 40u);

  // CNAME: lower-cased, the first one wins.
  const Bytes cname = Message::Header(0, 2, 0, 0)
                          .record("c.test", 5, 60, {5, 'O', 't', 'h', 'e', 'r', 0})
                          .record("c.test", 5, 60, {1, 'z', 0})
                          .bytes;
  d = Decode(cname, "c.test", 1);
  // A CNAME alone is a successful answer to an address query, although no address came with it.
  EXPECT_EQ(d.rv, BQ_OK);
  EXPECT_EQ(d.cname, "other");
}

TEST_F(DNSPacketTest, ForgedAndTruncatedAnswersFail) {
  const Bytes good = Message::Header(0, 1, 0, 0).record("f.test", 1, 60, {192, 0, 2, 1}).bytes;
  ASSERT_EQ(Decode(good, "f.test", 1).rv, BQ_OK);
  // Every truncation of a good answer fails, and none reads past the message (ASan watches).
  for (size_t cut = 0; cut < good.size(); ++cut) {
    const Bytes part(good.begin(), good.begin() + cut);
    // Checks only that decoding fails, since the error may differ with the place of the cut.
    EXPECT_NE(Decode(part, "f.test", 1).rv, BQ_OK) << cut;
  }
  // A private address fails the message when it is the answer but is merely skipped among the
  // additional records. Bytes left after the counted records are an error too. In the OPT rows,
  // option 15 carries the extended error: codes 4 and 17 make the failure definitive, 3 does not.
  struct Row {
    const char* what;
    Bytes bytes;
    bool allowLocal;
    bqresult expected;
  } rows[] = {
      {"private answer", Message::Header(0, 1, 0, 0).record("f.test", 1, 60, {10, 0, 0, 1}).bytes,
       false, BQ_ERROR_FAILURE},
      {"private answer allowed",
       Message::Header(0, 1, 0, 0).record("f.test", 1, 60, {10, 0, 0, 1}).bytes, true, BQ_OK},
      {"private additional",
       Message::Header(0, 1, 0, 1)
           .record("f.test", 1, 60, {192, 0, 2, 1})
           .record("f.test", 1, 60, {10, 0, 0, 1})
           .bytes,
       false, BQ_OK},
      {"A of 5 bytes", Message::Header(0, 1, 0, 0).record("f.test", 1, 60, {1, 2, 3, 4, 5}).bytes,
       false, BQ_ERROR_UNEXPECTED},
      {"class CH", Message::Header(0, 1, 0, 0).record("f.test", 1, 60, {1, 2, 3, 4}, 3).bytes,
       false, BQ_ERROR_UNEXPECTED},
      {"trailing byte", Message{good}.u8(0).bytes, false, BQ_ERROR_ILLEGAL_VALUE},
      {"authority skipped",
       Message::Header(0, 1, 1, 0)
           .record("f.test", 1, 60, {192, 0, 2, 1})
           .record("test", 2, 60, {2, 'n', 's', 0})
           .bytes,
       false, BQ_OK},
      {"forged, extended error 4",
       Message::Header(0, 0, 0, 1).record("", 41, 0, {0, 15, 0, 2, 0, 4}).bytes, false,
       BQ_ERROR_DEFINITIVE_UNKNOWN_HOST},
      {"filtered, extended error 17",
       Message::Header(0, 0, 0, 1).record("", 41, 0, {0, 15, 0, 3, 0, 17, 'x'}).bytes, false,
       BQ_ERROR_DEFINITIVE_UNKNOWN_HOST},
      {"other extended error",
       Message::Header(0, 0, 0, 1).record("", 41, 0, {0, 15, 0, 2, 0, 3}).bytes, false,
       BQ_ERROR_UNKNOWN_HOST},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Decode(row.bytes, "f.test", 1, row.allowLocal).rv, row.expected) << row.what;
  }
  // Picks "private additional" by position, so a row inserted above it would change what is
  // tested.
  Decoded d = Decode(rows[2].bytes, "f.test", 1);
  // Must come before the lookup below, because operator[] would create a missing entry and make
  // the count meaningless.
  EXPECT_EQ(d.additional.count("f.test"), 1u);
  EXPECT_TRUE(d.additional["f.test"].addresses.empty()) << "the private address was skipped";
}

TEST_F(DNSPacketTest, HttpsRecordsAndTheirParameters) {
  // Builds the record data: priority, target name, then the parameters as raw bytes. An empty
  // target is written as the root name.
  auto https = [](uint16_t aPriority, const std::string& aTarget, const Bytes& aParams) {
    Message m;
    m.u16(aPriority).name(aTarget).raw(aParams);
    return m.bytes;
  };
  // Each parameter is a two-byte key, a two-byte length and the value. The first row reads as key
  // 1 with "h2", key 3 with 0x01BB (port 443) and the unknown key 0xFDE8 with no data; the unknown
  // one is skipped, leaving 2 values.
  struct Row {
    const char* what;
    Bytes params;
    bqresult expected;
    // Counts stored values only: a mandatory list is checked but adds none.
    size_t values;
  } rows[] = {
      {"alpn, port, unknown key",
       {0, 1, 0, 3, 2, 'h', '2', 0, 3, 0, 2, 0x01, 0xBB, 0xFD, 0xE8, 0, 0},
       BQ_OK,
       2},
      {"keys repeated", {0, 1, 0, 3, 2, 'h', '2', 0, 1, 0, 3, 2, 'h', '3'}, BQ_ERROR_UNEXPECTED, 0},
      {"mandatory unknown key", {0, 0, 0, 2, 0xFD, 0xE8}, BQ_ERROR_UNEXPECTED, 0},
      {"mandatory known keys", {0, 0, 0, 4, 0, 1, 0, 3}, BQ_OK, 0},
      {"port of 3 bytes", {0, 3, 0, 3, 1, 2, 3}, BQ_ERROR_UNEXPECTED, 0},
      {"alpn id too long", {0, 1, 0, 2, 5, 'h'}, BQ_ERROR_UNEXPECTED, 0},
      {"value past the record", {0, 1, 0, 9, 2, 'h', '2'}, BQ_ERROR_UNEXPECTED, 0},
      {"ipv4 hints, private dropped", {0, 4, 0, 8, 192, 0, 2, 1, 10, 0, 0, 1}, BQ_OK, 1},
  };
  for (const Row& row : rows) {
    const Bytes message =
        Message::Header(0, 1, 0, 0).record("s.test", 65, 30, https(1, "", row.params)).bytes;
    Decoded d = Decode(message, "s.test", 65);
    EXPECT_EQ(d.rv, row.expected) << row.what;
    if (row.expected != BQ_OK) continue;
    ASSERT_EQ(d.typed.kind, ByTypeResults::Kind::HTTPS) << row.what;
    // Fatal, because the lines below index the first record.
    ASSERT_EQ(d.typed.https.size(), 1u);
    EXPECT_EQ(d.typed.https[0].target, "s.test") << "'.' is the owner";
    EXPECT_EQ(d.typed.https[0].values.size(), row.values) << row.what;
  }
  // Alias form becomes the CNAME; service records sort by priority, ECH first.
  const Bytes mixed = Message::Header(0, 3, 0, 0)
                          .record("m.test", 65, 30, https(2, "b.test", {}))
                          .record("m.test", 65, 30, https(3, "c.test", {0, 5, 0, 2, 0xAB, 0xCD}))
                          .record("m.test", 65, 30, https(1, "a.test", {}))
                          .bytes;
  Decoded d = Decode(mixed, "m.test", 65);
  ASSERT_EQ(d.rv, BQ_OK);
  ASSERT_EQ(d.typed.https.size(), 3u);
  // ECH outranks priority: c.test comes first with priority 3, then a.test with 1 and b.test with
  // 2.
  EXPECT_EQ(d.typed.https[0].target, "c.test");
  EXPECT_EQ(d.typed.https[1].target, "a.test");
  EXPECT_EQ(d.typed.https[2].target, "b.test");
  const Bytes alias =
      Message::Header(0, 1, 0, 0).record("m.test", 65, 30, https(0, "Target.TEST", {})).bytes;
  d = Decode(alias, "m.test", 65);
  EXPECT_EQ(d.rv, BQ_OK);
  // Priority 0 marks the alias form. Its target is lower-cased like a CNAME, and no HTTPS record
  // is kept.
  EXPECT_EQ(d.cname, "target.test");
  EXPECT_EQ(d.typed.kind, ByTypeResults::Kind::None);
}

TEST_F(DNSPacketTest, FillBufferRefusesBodiesOverTheMaximum) {
  DNSPacket packet;
  const Bytes big(DNSPacket::MAX_SIZE + 1, 0);
  EXPECT_EQ(packet.FillFrom(big.data(), big.size()), BQ_ERROR_UNEXPECTED);
  // The callback writes nothing and only reports a count, so the returned number itself must be
  // checked. The literal has to stay above MAX_SIZE for this to hold.
  EXPECT_EQ(packet.FillBuffer([](uint8_t*, uint32_t) -> int64_t { return 3201; }),
            BQ_ERROR_UNEXPECTED);
  // A negative count is the callback's way to report a failed read.
  EXPECT_EQ(packet.FillBuffer([](uint8_t*, uint32_t) -> int64_t { return -1; }),
            BQ_ERROR_UNEXPECTED);
  // The limit is inclusive: a body of exactly MAX_SIZE bytes is accepted.
  const Bytes exact(DNSPacket::MAX_SIZE, 0);
  EXPECT_EQ(packet.FillFrom(exact.data(), exact.size()), BQ_OK);
}

}  // namespace
}  // namespace halvane::net
