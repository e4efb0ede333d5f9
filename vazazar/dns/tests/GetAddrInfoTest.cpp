// The native address lookup on this host: literals and loopback names through the runtime's
// getaddrinfo, the preferences that bend it, and the override table in front of it.
#include <gtest/gtest.h>

#include "modules/libpref/store/Preferences.h"
#include "vazazar/dns/DNSFlags.h"
#include "vazazar/dns/GetAddrInfo.h"
#include "vazazar/dns/NativeDNSResolverOverride.h"
#include "vazazar/dns/tests/DnsTestSupport.h"

namespace halvane::net {
namespace {

class DnsNativeLookupTest : public testing::DnsTest {
 protected:
  // Runs one lookup, checks its status against aExpected and returns the addresses as text in the
  // order the result holds them. The status is checked here, so callers compare only the list.
  std::vector<std::string> Lookup(const char* aHost, uint16_t aFamily, uint32_t aFlags,
                                  bqresult aExpected, std::string* aCanonical = nullptr) {
    RefPtr<AddrInfo> result;
    EXPECT_EQ(GetAddrInfo(aHost, aFamily, aFlags, &result, WantTTL::No), aExpected) << aHost;
    std::vector<std::string> texts;
    // A failed lookup is expected to leave no result, which is why the failure cases compare with
    // an empty list. A result without addresses is reported by the next check, so it cannot pass
    // for a failure.
    if (!result) return texts;
    EXPECT_FALSE(result->Addresses().empty());
    for (const NetAddr& addr : result->Addresses()) {
      std::string text;
      EXPECT_TRUE(addr.ToAddressString(text));
      texts.push_back(text);
    }
    // Written only when there is a result; after a failed lookup the caller's string keeps its old
    // value.
    if (aCanonical) *aCanonical = result->CanonicalHostname();
    return texts;
  }
};

using Addrs = std::vector<std::string>;

TEST_F(DnsNativeLookupTest, LiteralsFamiliesAndNameCollision) {
  // The second argument is the family: 0 takes either, 2 is IPv4 and 23 is IPv6.
  EXPECT_EQ(Lookup("192.0.2.1", 0, 0, BQ_OK), Addrs{"192.0.2.1"});
  EXPECT_EQ(Lookup("192.0.2.1", 2, 0, BQ_OK), Addrs{"192.0.2.1"});
  EXPECT_EQ(Lookup("::1", 0, 0, BQ_OK), Addrs{"::1"});
  EXPECT_EQ(Lookup("::1", 23, 0, BQ_OK), Addrs{"::1"});
  // IPv6-only lookups ask for every family and drop what is IPv4.
  EXPECT_EQ(Lookup("192.0.2.1", 23, 0, BQ_ERROR_UNKNOWN_HOST), Addrs{});
  // This loopback address is the well-known signal for a name collision. It counts as an unknown
  // host unless the flag lets it through, so the next line differs only in the flag.
  EXPECT_EQ(Lookup("127.0.53.53", 0, 0, BQ_ERROR_UNKNOWN_HOST), Addrs{});
  EXPECT_EQ(Lookup("127.0.53.53", 0, RESOLVE_ALLOW_NAME_COLLISION, BQ_OK), Addrs{"127.0.53.53"});

  // The out pointer is filled in beforehand, and each of the two calls has just one bad argument:
  // first the empty host, then the null result.
  RefPtr<AddrInfo> result = new AddrInfo("x", ResolverType::Native, 0, {}, kNoTTL);
  EXPECT_EQ(GetAddrInfo("", 0, 0, &result, WantTTL::No), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(GetAddrInfo("192.0.2.1", 0, 0, nullptr, WantTTL::No), BQ_ERROR_INVALID_ARG);
}

TEST_F(DnsNativeLookupTest, PreferencesBendTheLookup) {
  ASSERT_EQ(Preferences::SetBoolValue("network.dns.native-is-localhost", true), BQ_OK);
  RefPtr<AddrInfo> result;
  // Asks for a name that is not localhost and for IPv6; the preference replaces both, so the
  // result is named "localhost" and holds IPv4 loopback addresses.
  ASSERT_EQ(GetAddrInfo("www.example.test", 23, 0, &result, WantTTL::No), BQ_OK);
  EXPECT_EQ(result->Hostname(), "localhost");
  for (const NetAddr& addr : result->Addresses()) {
    EXPECT_EQ(addr.Family(), NetAddr::kFamilyInet) << "asked as IPv4";
    EXPECT_TRUE(addr.IsLoopback());
  }
  // Switched off first, so that the failure below comes from the disabled preference alone. That
  // one stops even a literal, which needs no name server.
  ASSERT_EQ(Preferences::SetBoolValue("network.dns.native-is-localhost", false), BQ_OK);
  ASSERT_EQ(Preferences::SetBoolValue("network.dns.disabled", true), BQ_OK);
  EXPECT_EQ(Lookup("192.0.2.1", 0, 0, BQ_ERROR_UNKNOWN_HOST), Addrs{});
}

TEST_F(DnsNativeLookupTest, OverrideTable) {
  RefPtr<NativeDNSResolverOverride> table = NativeDNSResolverOverride::GetOverrideSingleton();
  // Adding a second address for the same host appends to its entry; the lookups below expect both,
  // in the order they were added.
  ASSERT_EQ(table->AddIPOverride(bqCString("both.test"), bqCString("192.0.2.9")), BQ_OK);
  ASSERT_EQ(table->AddIPOverride(bqCString("both.test"), bqCString("2001:db8::9")), BQ_OK);
  // "N/A" is not parsed as an address: it gives the host an entry without addresses, and the
  // lookup reports an unknown host.
  ASSERT_EQ(table->AddIPOverride(bqCString("gone.test"), bqCString("N/A")), BQ_OK);
  ASSERT_EQ(table->SetCnameOverride(bqCString("both.test"), bqCString("alias.test")), BQ_OK);
  // An empty alias is refused and leaves the earlier one in place, as the "alias.test" check below
  // shows.
  EXPECT_EQ(table->SetCnameOverride(bqCString("both.test"), bqCString("")), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(table->AddIPOverride(bqCString("bad.test"), bqCString("300.1.1.1")),
            BQ_ERROR_UNEXPECTED);

  std::string canonical;
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the comma
  // inside the braces.
  EXPECT_EQ(Lookup("both.test", 0, 0, BQ_OK, &canonical), (Addrs{"192.0.2.9", "2001:db8::9"}));
  EXPECT_EQ(canonical, "") << "the CNAME only when asked";
  EXPECT_EQ(Lookup("both.test", 0, RESOLVE_CANONICAL_NAME, BQ_OK, &canonical),
            (Addrs{"192.0.2.9", "2001:db8::9"}));
  EXPECT_EQ(canonical, "alias.test");
  // The entry holds both families, and the requested family filters it.
  EXPECT_EQ(Lookup("both.test", 2, 0, BQ_OK), Addrs{"192.0.2.9"});
  EXPECT_EQ(Lookup("both.test", 23, 0, BQ_OK), Addrs{"2001:db8::9"});
  EXPECT_EQ(Lookup("BOTH.test", 0, 0, BQ_ERROR_UNKNOWN_HOST), Addrs{}) << "keys are exact";
  EXPECT_EQ(Lookup("gone.test", 0, 0, BQ_ERROR_UNKNOWN_HOST), Addrs{});
  EXPECT_EQ(Lookup("192.0.2.44", 0, 0, BQ_OK), Addrs{"192.0.2.44"}) << "no entry: the system";

  const uint8_t message[] = {0, 0, 0x80, 0};
  ASSERT_EQ(table->AddHTTPSRecordOverride(bqCString("both.test"), message, sizeof(message)), BQ_OK);
  // Clearing a host that has no entry is a success, not an error.
  ASSERT_EQ(table->ClearHostOverride(bqCString("never-added.test")), BQ_OK);
  ASSERT_EQ(table->ClearOverrides(), BQ_OK);
  EXPECT_EQ(Lookup("gone.test", 0, 0, BQ_ERROR_UNKNOWN_HOST), Addrs{})
      << "a cleared host goes to the system, which does not know it";
  std::vector<uint8_t> kept;
  EXPECT_TRUE(NativeDNSResolverOverride::CopyHTTPSRecordOverride("both.test", &kept))
      << "HTTPS-record overrides outlive ClearOverrides";
  EXPECT_EQ(kept.size(), sizeof(message));
}

}  // namespace
}  // namespace halvane::net
