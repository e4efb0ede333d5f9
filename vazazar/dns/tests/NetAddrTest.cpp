/*
 * Pins down how network addresses are parsed, classified, printed, compared and filtered, and how
 * DNS skip reasons are named. Most tests walk a table of literals, turn each into an address
 * through one shared helper and compare the answers, with rows placed on both sides of a range's
 * edge. IPv4 addresses mapped into IPv6 get rows of their own, because not every predicate looks
 * through the mapping.
 */
#include <gtest/gtest.h>

#include <string>

#include "vazazar/dns/NetAddr.h"
#include "vazazar/dns/TRRSkippedReason.h"

namespace halvane::net {
namespace {

// A failed parse is recorded but does not stop the test, since a helper that returns a value
// cannot use ASSERT; the caller then goes on with a default address.
NetAddr Parse(const char* aText, uint16_t aPort = 0) {
  NetAddr addr;
  EXPECT_EQ(ParseNetAddr(aText, aPort, &addr), BQ_OK) << aText;
  return addr;
}

TEST(NetAddrTest, PredicatesAndAddressSpaces) {
  struct Row {
    const char* text;
    bool loopback, loopbackNoMapping, local, shared, unspecified;
    AddressSpace space;
  } rows[] = {
      {"127.0.0.1", true, true, false, false, false, AddressSpace::Local},
      {"127.0.0.2", true, true, false, false, false, AddressSpace::Local},
      {"::1", true, true, false, false, false, AddressSpace::Local},
      {"::2", false, false, false, false, false, AddressSpace::Public},
      {"::ffff:127.0.0.1", true, false, false, false, false, AddressSpace::Local},
      {"::ffff:127.0.0.2", false, false, false, false, false, AddressSpace::Public},
      {"::ffff:10.1.2.3", false, false, true, false, false, AddressSpace::Private},
      {"10.0.0.1", false, false, true, false, false, AddressSpace::Private},
      {"172.16.0.1", false, false, true, false, false, AddressSpace::Private},
      {"172.32.0.1", false, false, false, false, false, AddressSpace::Public},
      {"169.254.1.1", false, false, true, false, false, AddressSpace::Private},
      {"192.168.1.1", false, false, true, false, false, AddressSpace::Private},
      {"100.64.0.1", false, false, false, true, false, AddressSpace::Private},
      {"100.128.0.1", false, false, false, false, false, AddressSpace::Public},
      {"0.0.0.0", false, false, true, false, true, AddressSpace::Local},
      {"::", false, false, true, false, true, AddressSpace::Local},
      {"::ffff:0.0.0.0", false, false, true, false, true, AddressSpace::Local},
      {"fe80::1", false, false, true, false, false, AddressSpace::Private},
      {"fd00::1", false, false, true, false, false, AddressSpace::Private},
      {"1.2.3.4", false, false, false, false, false, AddressSpace::Public},
      {"2001:db8::1", false, false, false, false, false, AddressSpace::Public},
  };
  for (const Row& row : rows) {
    const NetAddr addr = Parse(row.text);
    EXPECT_EQ(addr.IsLoopback(), row.loopback) << row.text;
    EXPECT_EQ(addr.IsLoopbackNoMapping(), row.loopbackNoMapping) << row.text;
    EXPECT_EQ(addr.IsLocalRange(), row.local) << row.text;
    EXPECT_EQ(addr.IsSharedRange(), row.shared) << row.text;
    EXPECT_EQ(addr.IsUnspecified(), row.unspecified) << row.text;
    EXPECT_EQ(addr.ClassifyAddressSpace(), row.space) << row.text;
  }
  EXPECT_TRUE(Parse("198.19.0.1").IsBenchmarkRange());
  EXPECT_TRUE(Parse("::ffff:198.18.0.1").IsBenchmarkRange());
  EXPECT_FALSE(Parse("198.20.0.1").IsBenchmarkRange());
  EXPECT_EQ(NetAddr().ClassifyAddressSpace(), AddressSpace::Unknown);
}

TEST(NetAddrTest, ParsingAndText) {
  NetAddr addr;
  const NetAddr untouched = Parse("9.9.9.9");
  // The target starts with a known address and port 0, so a failed parse that wrote even port 80
  // would break the equality check below.
  addr = untouched;
  for (const char* bad :
       {"localhost", "", "1.2.3", "1.2.3.4.5", "::g", "1.2.3.4 ", "fe80::1%", "fe80::1%eth0"}) {
    EXPECT_EQ(ParseNetAddr(bad, 80, &addr), BQ_ERROR_FAILURE) << bad;
    EXPECT_EQ(addr, untouched) << bad;
  }
  // The explicit length of 9 keeps the NUL and the x after it; a parser that stopped at the NUL
  // would wrongly accept 1.2.3.4.
  ASSERT_EQ(ParseNetAddr(std::string("1.2.3.4\0x", 9), 0, &addr), BQ_ERROR_FAILURE);
  addr = Parse("::1", 8080);
  EXPECT_EQ(addr.Family(), NetAddr::kFamilyInet6);
  uint16_t port = 0;
  ASSERT_EQ(addr.PortHostOrder(&port), BQ_OK);
  EXPECT_EQ(port, 8080);
  // A numeric zone is stored as the scope id, whereas the empty zone and eth0 were refused above.
  EXPECT_EQ(Parse("fe80::1%7").inet6.scope_id, 7u);
  // With no family set, the host-order getter reports an error, while the network-order one has no
  // error channel and returns 0.
  EXPECT_EQ(NetAddr().PortHostOrder(&port), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(NetAddr().PortNetworkOrder(), 0);

  std::string text;
  Parse("192.168.10.20", 443).ToAddressPortString(text);
  EXPECT_EQ(text, "192.168.10.20:443");
  // The port is joined with a colon for IPv6 too, without brackets, so the last 1 is the port.
  Parse("2001:db8::5", 1).ToAddressPortString(text);
  EXPECT_EQ(text, "2001:db8::5:1");

  char buffer[70];
  // The capacity check depends on the family, not on the actual text: ::1 needs 4 bytes with its
  // terminator, yet 64 is refused and 65 accepted.
  EXPECT_FALSE(Parse("255.255.255.255").WriteAddressText(buffer, 21));
  EXPECT_TRUE(Parse("255.255.255.255").WriteAddressText(buffer, 22));
  EXPECT_FALSE(Parse("::1").WriteAddressText(buffer, 64));
  EXPECT_TRUE(Parse("::1").WriteAddressText(buffer, 65));
  // Failure also clears the output, which still held the IPv6 text from above.
  EXPECT_FALSE(NetAddr().ToAddressString(text));
  EXPECT_EQ(text, "");
}

// Case is ignored, a single trailing dot is allowed, and a prefix must end at a dot, which is why
// notlocalhost fails.
TEST(NetAddrTest, LocalhostNames) {
  struct Row {
    const char* host;
    bool localhost;
  } rows[] = {
      {"localhost", true},          {"LOCALHOST.", true},
      {"a.localhost", true},        {"a.b.LocalHost.", true},
      {"localhost.example", false}, {"notlocalhost", false},
      {"localhost..", false},       {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(IsLocalhostName(row.host), row.localhost) << row.host;
}

TEST(NetAddrTest, EqualityAndOrdering) {
  EXPECT_EQ(Parse("1.2.3.4", 80), Parse("1.2.3.4", 80));
  EXPECT_NE(Parse("1.2.3.4", 80), Parse("1.2.3.4", 81));
  EXPECT_NE(Parse("::1", 80), Parse("::1", 81));
  // Since such a value differs even from itself, a search by equality cannot find it.
  NetAddr local;
  local.local.family = NetAddr::kFamilyLocal;
  EXPECT_NE(local, local) << "local-family values are never equal";
  // IPv4 before IPv6 (family 2 < 23); IPv4 addresses by their bytes read first-byte-lowest.
  EXPECT_LT(Parse("9.9.9.9"), Parse("::1"));
  EXPECT_LT(Parse("2.0.0.0"), Parse("1.0.0.1"));
  EXPECT_LT(Parse("::1"), Parse("::2"));
  std::vector<NetAddr> addrs = {Parse("1.1.1.1"), Parse("::5"), Parse("2.2.2.2"), Parse("::6")};
  // This sort puts IPv6 first, the reverse of operator<, and keeps the input order within each
  // family.
  StableSortByFamily(addrs);
  std::vector<std::string> order;
  for (const NetAddr& addr : addrs) {
    std::string text;
    ASSERT_TRUE(addr.ToAddressString(text));
    order.push_back(text);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"::5", "::6", "1.1.1.1", "2.2.2.2"}));
}

TEST(NetAddrTest, OperatingSystemListsAreFiltered) {
  struct Row {
    const char* host;
    AddrInfo::DropIPv4 drop;
    AddrInfo::FilterNameCollision filter;
    size_t kept;
  } rows[] = {
      {"127.0.53.53", AddrInfo::DropIPv4::No, AddrInfo::FilterNameCollision::Yes, 0},
      {"127.0.53.53", AddrInfo::DropIPv4::No, AddrInfo::FilterNameCollision::No, 1},
      {"1.2.3.4", AddrInfo::DropIPv4::No, AddrInfo::FilterNameCollision::Yes, 1},
      {"1.2.3.4", AddrInfo::DropIPv4::Yes, AddrInfo::FilterNameCollision::Yes, 0},
      {"::1", AddrInfo::DropIPv4::Yes, AddrInfo::FilterNameCollision::Yes, 1},
  };
  for (const Row& row : rows) {
    KTAddrInfo* list = KT_GetAddrInfoByName(row.host, KT_AF_UNSPEC, KT_AI_NOCANONNAME);
    ASSERT_NE(list, nullptr) << row.host;
    RefPtr<AddrInfo> info = new AddrInfo(row.host, list, row.drop, row.filter, "");
    // The list is freed before the addresses are read, so AddrInfo must hold its own copies.
    KT_FreeAddrInfo(list);
    EXPECT_EQ(info->Addresses().size(), row.kept) << row.host;
    EXPECT_EQ(info->TTL(), kNoTTL);
  }
}

// The rows share one name string and depend on their order: 50 and 0xFFFFFFFF return BQ_OK without
// writing, so they still show the name left by 49.
TEST(DnsSkipReasonTest, NamesAndRelevance) {
  std::string name = "kept";
  struct Row {
    uint32_t reason;
    const char* name;
  } rows[] = {{0, "TRR_UNSET"},
              {23, "TRR_NET_INADEQ_SEQURITY"},
              {26, "TRR_EXCLUDED"},
              {49, "TRR_SYSTEM_SLEEP_MODE"},
              {50, "TRR_SYSTEM_SLEEP_MODE"},  // out of range: the earlier name stays
              {0xFFFFFFFFu, "TRR_SYSTEM_SLEEP_MODE"}};
  for (const Row& row : rows) {
    EXPECT_EQ(GetTRRSkipReasonName(row.reason, name), BQ_OK);
    EXPECT_EQ(name, row.name) << row.reason;
  }
  // The loop runs past 49, the last named reason, so unnamed values such as 50 are expected to
  // count as relevant.
  for (uint32_t reason = 0; reason < 60; ++reason) {
    EXPECT_EQ(IsRelevantSkipReason(reason), reason != 5 && reason != 10 && reason != 26) << reason;
  }
}

}  // namespace
}  // namespace halvane::net
