// The wire forms of the DNS records, as golden bytes and round trips, and the readers' refusals.
#include <gtest/gtest.h>

#include <memory>

#include "ipc/duvurova/src/common/tests/ParamTestSupport.h"
#include "vazazar/ipc/DNSRecordParams.h"

namespace halvane::net {
namespace {

using Bytes = std::vector<uint8_t>;
// The message layer's filler of the unused bytes of a 4-byte slot.
constexpr uint8_t P = 0xBF;
using IPC::testing::MessageWithPayload;
using IPC::testing::Payload;
using IPC::testing::ReportCollector;

// Runs aWrite on a writer over a fresh message and returns only the payload, which lets one helper
// serve all the differently named write functions.
template <class F>
Bytes Written(F&& aWrite) {
  IPC::Message message(1, 1);
  IPC::MessageWriter writer(message);
  aWrite(&writer);
  return Payload(message);
}

// EXPECT_EQ does not stop the caller, so a literal that fails to parse is reported with its text
// and the test goes on with whatever address resulted.
NetAddr Address(const char* aText, uint16_t aPort = 0) {
  NetAddr addr;
  EXPECT_EQ(BQ_OK, ParseNetAddr(aText, aPort, &addr)) << aText;
  return addr;
}

TEST(DNSRecordParams, NetAddrGoldenBytes) {
  NetAddr unspec;
  unspec.raw.family = NetAddr::kFamilyUnspec;
  // An unspecified address still carries its 14 raw bytes. With the 2-byte family and the 14 bytes
  // each padded to a multiple of 4, that makes 4 + 16 = 20 bytes.
  for (int i = 0; i < 14; ++i) unspec.raw.data[i] = char(i + 1);
  NetAddr v4 = Address("192.0.2.1", 80);
  struct Case {
    NetAddr addr;
    Bytes bytes;
  } cases[] = {
      {unspec, {0, 0, P, P, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, P, P}},
      // Port and address as held (network order), without conversion.
      {v4, {2, 0, P, P, 0, 80, P, P, 192, 0, 2, 1}},
  };
  for (const Case& c : cases) {
    // Each case is checked in both directions: the writer must give the golden bytes, and the
    // reader is fed those same golden bytes rather than the writer's output.
    EXPECT_EQ(c.bytes, Written([&](IPC::MessageWriter* w) { IPC::WriteNetAddrParam(w, c.addr); }));
    std::unique_ptr<IPC::Message> message(MessageWithPayload(c.bytes));
    IPC::MessageReader reader(*message);
    NetAddr read;
    ASSERT_TRUE(IPC::ReadNetAddrParam(&reader, &read));
    // Compares the family and the 14 bytes behind it. For IPv4 only the port and the 4 address
    // bytes of those were sent, so the remainder has to agree in both objects already.
    EXPECT_EQ(0, memcmp(&read, &c.addr, sizeof(uint16_t) + 14));
  }
  // IPv6 is checked apart from the table because its address and scope reach beyond the 16 bytes
  // compared there.
  NetAddr v6 = Address("2001:db8::7", 443);
  v6.inet6.scope_id = 3;
  Bytes bytes = Written([&](IPC::MessageWriter* w) { IPC::WriteNetAddrParam(w, v6); });
  // Family and port take a 4-byte slot each, then come one more 4-byte field, the 16 address bytes
  // and the scope: 32 in all. The address therefore starts at offset 12, where its first four
  // bytes are checked below.
  ASSERT_EQ(4u + 4 + 4 + 16 + 4, bytes.size());
  EXPECT_EQ(23, bytes[0]);
  EXPECT_EQ(Bytes({0x20, 0x01, 0x0d, 0xb8}), Bytes(bytes.begin() + 12, bytes.begin() + 16));
  std::unique_ptr<IPC::Message> message(MessageWithPayload(bytes));
  IPC::MessageReader reader(*message);
  NetAddr read;
  ASSERT_TRUE(IPC::ReadNetAddrParam(&reader, &read));
  EXPECT_EQ(0, memcmp(read.inet6.ip, v6.inet6.ip, 16));
  EXPECT_EQ(3u, read.inet6.scope_id);
  EXPECT_EQ(v6.inet6.port, read.inet6.port);
}

TEST(DNSRecordParams, AnUnknownFamilyIsRefused) {
  // The family is present and readable as 1, so it is the value that gets refused, not a missing
  // field.
  std::unique_ptr<IPC::Message> message(MessageWithPayload({1, 0, 0, 0, 0, 0, 0, 0}));
  IPC::MessageReader reader(*message);
  NetAddr read;
  EXPECT_FALSE(IPC::ReadNetAddrParam(&reader, &read));
}

TEST(DNSRecordParamsDeath, WritingAnUnknownFamilyStops) {
  NetAddr local;
  local.raw.family = NetAddr::kFamilyLocal;
  // Reading an unsupported family just returns false, since the bytes come from another process,
  // while writing one ends the process. EXPECT_DEATH runs the statement in a child process, so the
  // test run itself survives.
  EXPECT_DEATH(Written([&](IPC::MessageWriter* w) { IPC::WriteNetAddrParam(w, local); }),
               "Unknown socket family");
}

// One parameter for each shape of value the wire has to carry: a string list, a bare key, a
// number, an address list, a flag and a raw string. The golden bytes below depend on these values
// and on their order.
SVCB Service() {
  SVCB record;
  record.priority = 1;
  record.target = "svc.test";
  record.hasIPHints = true;
  SvcParamValue alpn;
  alpn.key = SvcParamKeyAlpn;
  // The empty second entry shows that list elements are kept even when they have no characters.
  alpn.alpn = {"h2", ""};
  SvcParamValue noDefault;
  noDefault.key = SvcParamKeyNoDefaultAlpn;
  SvcParamValue port;
  port.key = SvcParamKeyPort;
  port.port = 8443;
  SvcParamValue hints;
  hints.key = SvcParamKeyIpv4Hint;
  hints.ipHints = {Address("192.0.2.9")};
  SvcParamValue mandatory;
  mandatory.key = SvcParamKeyMandatory;
  SvcParamValue odoh;
  odoh.key = SvcParamKeyODoHConfig;
  odoh.raw = "cfg";
  record.values = {alpn, noDefault, port, hints, mandatory, odoh};
  return record;
}

TEST(DNSRecordParams, SVCBGoldenBytesAndRoundTrip) {
  Bytes bytes = Written([](IPC::MessageWriter* w) { IPC::WriteSVCBParam(w, Service()); });
  const Bytes golden = {
      1,   0, P, P,                                                            // priority
      0,   0, 0, 0, 8,    0,    0, 0, 's', 'v', 'c', '.', 't', 'e', 's', 't',  // target
      0,   0, 0, 0, 0,    0,    0, 0,                    // ECH: not void, empty
      0,   0, 0, 0, 0,    0,    0, 0,                    // ODoH: not void, empty
      1,   0, 0, 0, 0,    0,    0, 0,                    // has IP hints, has ECH
      6,   0, 0, 0,                                      // parameters
      1,   P, P, P, 2,    0,    0, 0,                    // alpn: 2 strings
      0,   0, 0, 0, 2,    0,    0, 0, 'h', '2', P,   P,  //   "h2"
      0,   0, 0, 0, 0,    0,    0, 0,                    //   "" (not void)
      2,   P, P, P,                                      // no-default-alpn: nothing after the tag
      3,   P, P, P, 0xfb, 0x20, P, P,                    // port 8443
      4,   P, P, P, 1,    0,    0, 0, 2,   0,   P,   P,   0,   0,   P,   P,
      192, 0, 2, 9,                                                          // one IPv4 hint
      0,   P, P, P, 0,    0,    0, 0,                                        // tag 0 with its bool
      7,   P, P, P, 0,    0,    0, 0, 3,   0,   0,   0,   'c', 'f', 'g', P,  // ODoH configuration
  };
  // Each parameter starts with a one-byte tag padded to 4, followed by its value. Port 8443 is
  // 0x20fb, so it appears as fb 20, low byte first, while the address hint is a count of 1 and
  // then a full address with family 2 and port 0.
  EXPECT_EQ(golden, bytes);
  std::unique_ptr<IPC::Message> message(MessageWithPayload(bytes));
  IPC::MessageReader reader(*message);
  SVCB read;
  ASSERT_TRUE(IPC::ReadSVCBParam(&reader, &read));
  EXPECT_EQ("svc.test", read.target);
  // The order of the parameters is kept, so the indices below match the order in Service().
  ASSERT_EQ(6u, read.values.size());
  EXPECT_EQ((std::vector<std::string>{"h2", ""}), read.values[0].alpn);
  EXPECT_EQ(8443, read.values[2].port);
  ASSERT_EQ(1u, read.values[3].ipHints.size());
  // The golden bytes hold tag 7 for this parameter, and reading it must give the key back along
  // with the raw text.
  EXPECT_EQ(uint16_t(SvcParamKeyODoHConfig), read.values[5].key);
  EXPECT_EQ("cfg", read.values[5].raw);
}

TEST(DNSRecordParams, VoidAndEmptyStringsStayApart) {
  bqCString empty("");
  bqCString voided;
  voided.SetVoid(true);
  const bqCString strings[] = {voided, empty};
  Bytes bytes = Written([&](IPC::MessageWriter* w) { IPC::WriteCStringArrayParam(w, strings, 2); });
  // The count 2 comes first, then the void string as a lone flag of 1, then the empty one as flag
  // 0 and length 0: 4 + 4 + 8 = 16 bytes.
  EXPECT_EQ(Bytes({2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), bytes);
  std::unique_ptr<IPC::Message> message(MessageWithPayload(bytes));
  IPC::MessageReader reader(*message);
  uint32_t count = 0;
  // The writer puts the count on the wire, but the array reader takes it as an argument, so the
  // caller has to read it first.
  ASSERT_TRUE(reader.ReadUInt32(&count));
  std::vector<bqCString> read;
  ASSERT_TRUE(IPC::ReadCStringArrayParam(&reader, &read, count));
  ASSERT_EQ(2u, read.size());
  EXPECT_TRUE(read[0].IsVoid());
  EXPECT_FALSE(read[1].IsVoid());
  EXPECT_TRUE(read[1].IsEmpty());
}

TEST(DNSRecordParams, BadTagsFailTheWholeRecord) {
  // An SVCB with one parameter of tag 8.
  Bytes svcb = Written([](IPC::MessageWriter* w) {
    SVCB record;
    record.target = "t";
    IPC::WriteSVCBParam(w, record);
  });
  // With no parameters the record ends in its 4-byte count of 0. Setting the low byte of that
  // count makes the reader expect one parameter, which the bytes appended next supply.
  svcb[svcb.size() - 4] = 1;  // one parameter
  const Bytes badTag = {8, 0, 0, 0, 0, 0, 0, 0};
  svcb.insert(svcb.end(), badTag.begin(), badTag.end());
  {
    std::unique_ptr<IPC::Message> message(MessageWithPayload(svcb));
    IPC::MessageReader reader(*message);
    SVCB read;
    EXPECT_FALSE(IPC::ReadSVCBParam(&reader, &read));
  }
  // A by-type record with a result tag of 3.
  std::unique_ptr<IPC::Message> message(MessageWithPayload({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  IPC::MessageReader reader(*message);
  IPCTypeRecord record;
  EXPECT_FALSE(IPC::ReadIPCTypeRecordParam(&reader, &record));
}

// The golden payload is tag 1 for TXT, a count of 1, the string as flag, length 3 and padded text,
// then the TTL and the flag in 4 bytes each: 4 + 4 + 12 + 4 + 4 = 28.
TEST(DNSRecordParams, TypeRecordsKeepTheirTTLAndTRRFlag) {
  IPCTypeRecord record;
  record.results.kind = ByTypeResults::Kind::TXT;
  record.results.txt = {"v=1"};
  record.ttl = 77;
  record.isTRR = true;
  Bytes bytes = Written([&](IPC::MessageWriter* w) { IPC::WriteIPCTypeRecordParam(w, record); });
  EXPECT_EQ(Bytes({1, P, P,   P,   1,   0, 0,  0, 0, 0, 0, 0, 3, 0,
                   0, 0, 'v', '=', '1', P, 77, 0, 0, 0, 1, 0, 0, 0}),
            bytes);
  std::unique_ptr<IPC::Message> message(MessageWithPayload(bytes));
  IPC::MessageReader reader(*message);
  IPCTypeRecord read;
  // The target starts out holding another kind with two entries, so the read must switch the kind
  // and also clear what was left over, as the empty https list below confirms.
  read.results.kind = ByTypeResults::Kind::HTTPS;
  read.results.https.resize(2);
  ASSERT_TRUE(IPC::ReadIPCTypeRecordParam(&reader, &read));
  EXPECT_EQ(ByTypeResults::Kind::TXT, read.results.kind);
  EXPECT_EQ(std::vector<std::string>{"v=1"}, read.results.txt);
  EXPECT_TRUE(read.results.https.empty());
  EXPECT_EQ(77u, read.ttl);
  EXPECT_TRUE(read.isTRR);
  // The trailing fields are required.
  bytes.resize(bytes.size() - 4);
  std::unique_ptr<IPC::Message> cut(MessageWithPayload(bytes));
  IPC::MessageReader cutReader(*cut);
  EXPECT_FALSE(IPC::ReadIPCTypeRecordParam(&cutReader, &read));
}

TEST(DNSRecordParams, AMissingCountIsReported) {
  ReportCollector reports;
  std::unique_ptr<IPC::Message> message(MessageWithPayload({2}));
  // The reader gets an actor here, unlike in the other tests, because that is where the collector
  // picks up error reports.
  IPC::MessageReader reader(*message, reports.Actor());
  // One byte is too short for a 4-byte count, so no value comes back. Comparing the whole report
  // list also checks that the failure is reported exactly once.
  EXPECT_FALSE(IPC::ReadByTypeResultParam(&reader, 2).has_value());
  EXPECT_EQ(std::vector<std::string>{"failed to read byte length in ReadSequenceParam"},
            reports.mReports);
}

}  // namespace
}  // namespace halvane::net
