// The racer's marker payloads: their exact bytes, the properties they are written as, the gate,
// the type tags, and the stops on payloads that cannot have been written here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vazazar/protocol/http/happy_eyeballs_glue/HappyEyeballsMarkers.h"

namespace halvane::net::happyeyeballs {
namespace {

// Joins the properties into one string in call order, so a single comparison checks names, values
// and order together.
class RecordingWriter final : public MarkerJSONWriter {
 public:
  void StringProperty(std::string_view aName, std::string_view aValue) override {
    mOut += std::string(aName) + "=" + std::string(aValue) + ";";
  }
  void UniqueStringProperty(std::string_view aName, std::string_view aValue) override {
    // The u: prefix keeps unique strings apart from plain ones, so a property written through the
    // wrong method fails the comparison.
    mOut += std::string(aName) + "=u:" + std::string(aValue) + ";";
  }
  void BoolProperty(std::string_view aName, bool aValue) override {
    mOut += std::string(aName) + "=" + (aValue ? "true" : "false") + ";";
  }
  std::string mOut;
};

// Two digits for each byte, high half first, so the expected text reads in memory order.
std::string Hex(std::span<const uint8_t> aBytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : aBytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// Pins the exact layout. The record takes 39 bytes (8 flow, 10 origin, 9 record type, 4 outcome, 8
// for the empty response's length), which fits inline.
TEST(HappyEyeballsMarkers, DnsPayloadBytesAndProperties) {
  DnsMarker marker{0x1A2B, "ab", "A", MarkerOutcome::Failure, ""};
  MarkerPayload payload;
  SerializeMarker(marker, payload);
  EXPECT_FALSE(payload.OnHeap());
  EXPECT_EQ(Hex(payload.Bytes()),
            "2b1a000000000000"  // flow
            "0200000000000000"
            "6162"  // origin
            "0100000000000000"
            "41"                  // record type
            "01000000"            // outcome
            "0000000000000000");  // empty response
  RecordingWriter writer;
  WriteDnsMarkerJSON(payload.Bytes(), writer);
  EXPECT_EQ(writer.mOut,
            "origin=ab;record_type=u:A;outcome=u:failure;response=;flow=u:0000000000001a2b;");
}

TEST(HappyEyeballsMarkers, ConnectionAndLifetimeProperties) {
  // This payload comes to 71 bytes. The first 54, up to and including the address length, fit
  // inline, and the 17 address bytes force the move to the heap, so the round trip also covers
  // carrying the inline bytes over.
  ConnectionMarker connection{
      7,    "example.com",      MarkerOutcome::Cancelled, "H3", MarkerIpVersion::V6,
      true, "[2001:db8::1]:443"};
  MarkerPayload payload;
  SerializeMarker(connection, payload);
  RecordingWriter writer;
  WriteConnectionMarkerJSON(payload.Bytes(), writer);
  EXPECT_EQ(writer.mOut,
            "origin=example.com;outcome=u:cancelled;http_version=u:H3;ip_version=u:v6;"
            "address=[2001:db8::1]:443;has_ech=true;flow=u:0000000000000007;");

  // The 100-character origin passes the 64-byte limit after only 16 bytes, so nearly all fields
  // are appended to the heap. The all-ones flow checks that every digit is written.
  LifetimeMarker lifetime{0xFFFFFFFFFFFFFFFFull,        std::string(100, 'o'), "DualStackPreferV6",
                          "H3 alt.example.com:443, H2", "H1, H2, H3",          false};
  MarkerPayload longPayload;
  SerializeMarker(lifetime, longPayload);
  EXPECT_TRUE(longPayload.OnHeap());
  RecordingWriter lifetimeWriter;
  WriteLifetimeMarkerJSON(longPayload.Bytes(), lifetimeWriter);
  EXPECT_EQ(lifetimeWriter.mOut, "origin=" + std::string(100, 'o') +
                                     ";ip_preference=u:DualStackPreferV6;alt_svc=u:H3 "
                                     "alt.example.com:443, H2;http_versions=u:H1, H2, H3;"
                                     "ech_enabled=false;flow=u:ffffffffffffffff;");
}

// The word 0x80000000 opens the gate only with the thread's feature, while 0x10000000 and
// 0x08000000 each open it without. 0xC0000000 lies one above the signed limit and stays closed
// even with the feature.
TEST(HappyEyeballsMarkers, Gate) {
  struct Case {
    uint32_t mWord;
    bool mThread;
    bool mOpen;
  } cases[] = {
      {0, true, false},           {0x80000000u, true, true},  {0x80000000u, false, false},
      {0xC0000000u, true, false}, {0x10000000u, false, true}, {0x08000000u, false, true},
      {0x20000000u, true, false}, {0xBFFFFFFFu, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MarkerGateOpen(c.mWord, c.mThread), c.mOpen) << std::hex << c.mWord << c.mThread;
  }
}

// The registry lasts for the whole process, so tags are compared with the first one obtained here
// rather than with fixed numbers. The DNS and connection types must not have been registered
// earlier in the process, or the steps of one would not hold.
TEST(HappyEyeballsMarkers, TagsInOrderOfFirstUse) {
  const MarkerTypeId other = {1, 2};
  const uint8_t first = CompanionMarkerTag(other, kLifetimeMarkerFunctions);
  const uint8_t dns = CompanionMarkerTag(kDnsMarkerType, kDnsMarkerFunctions);
  EXPECT_EQ(dns, first + 1);
  // A second registration returns the old tag and uses up none, which the next expectation relies
  // on.
  EXPECT_EQ(CompanionMarkerTag(kDnsMarkerType, kDnsMarkerFunctions), dns);
  EXPECT_EQ(CompanionMarkerTag(kConnectionMarkerType, kConnectionMarkerFunctions), dns + 1);
  EXPECT_EQ(CompanionMarkerFunctions(dns).mName(), "HappyEyeballsDnsMarker");
  EXPECT_EQ(CompanionMarkerFunctions(0).mName, nullptr);
  EXPECT_EQ(CompanionMarkerFunctions(255).mWriteJSON, nullptr);
}

// Each case damages one place in a valid payload. EXPECT_DEATH runs the statement in a child
// process, so the test itself goes on after each stop.
TEST(HappyEyeballsMarkersDeathTest, PayloadsThatCannotHaveBeenWrittenStop) {
  DnsMarker marker{1, "o", "A", MarkerOutcome::Success, "1.2.3.4"};
  MarkerPayload payload;
  SerializeMarker(marker, payload);
  std::vector<uint8_t> bytes(payload.Bytes().begin(), payload.Bytes().end());
  RecordingWriter writer;
  // Without its last byte the response still claims 7 bytes but only 6 remain, so the string's
  // length check stops the read.
  const std::vector<uint8_t> shortBytes(bytes.begin(), bytes.end() - 1);
  EXPECT_DEATH(WriteDnsMarkerJSON(shortBytes, writer), "marker payload is too short");
  std::vector<uint8_t> badOutcome = bytes;
  // Offset 26 is the outcome's low byte, after the flow, the origin (8 + 1) and the record type (8
  // + 1). The value 3 is the first past Cancelled.
  badOutcome[8 + 8 + 1 + 8 + 1] = 3;
  EXPECT_DEATH(WriteDnsMarkerJSON(badOutcome, writer), "invalid outcome");
  ConnectionMarker connection{1,     "o", MarkerOutcome::Success, "H2", MarkerIpVersion::V4,
                              false, "a"};
  MarkerPayload connectionPayload;
  SerializeMarker(connection, connectionPayload);
  std::vector<uint8_t> badBool(connectionPayload.Bytes().begin(), connectionPayload.Bytes().end());
  // Offset 35 is the ECH bool: flow 8, origin 9, outcome 4, HTTP version 10 and IP version 4 come
  // before it.
  badBool[8 + 8 + 1 + 4 + 8 + 2 + 4] = 2;
  EXPECT_DEATH(WriteConnectionMarkerJSON(badBool, writer), "invalid bool");
}

}  // namespace
}  // namespace halvane::net::happyeyeballs
