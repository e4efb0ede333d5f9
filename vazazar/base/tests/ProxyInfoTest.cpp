// The proxy record, PAC result strings and the factory operations.
#include <gtest/gtest.h>

#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/base/bqProxyInfo.h"
#include "vazazar/base/tests/ProxyTestSupport.h"

namespace halvane::net::testing {
namespace {

// Something that is a bqIProxyInfo but not one of ours.
class ForeignProxyInfo final : public bqIProxyInfo {
  BQ_DECL_ISUPPORTS
 public:
  // The methods report BQ_OK without writing their out-parameters, so a test may pass this object
  // around but must not read a value back from it.
  bqresult GetHost(bqACString&) override { return BQ_OK; }
  bqresult GetPort(int32_t*) override { return BQ_OK; }
  bqresult GetType(bqACString&) override { return BQ_OK; }
  bqresult GetFlags(uint32_t*) override { return BQ_OK; }
  bqresult GetResolveFlags(uint32_t*) override { return BQ_OK; }
  bqresult GetUsername(bqACString&) override { return BQ_OK; }
  bqresult GetPassword(bqACString&) override { return BQ_OK; }
  bqresult GetFailoverTimeout(uint32_t*) override { return BQ_OK; }
  bqresult GetFailoverProxy(bqIProxyInfo**) override { return BQ_OK; }
  bqresult SetFailoverProxy(bqIProxyInfo*) override { return BQ_OK; }
  bqresult GetSourceId(bqACString&) override { return BQ_OK; }
  bqresult SetSourceId(const bqACString&) override { return BQ_OK; }
  bqresult GetProxyAuthorizationHeader(bqACString&) override { return BQ_OK; }
  bqresult GetConnectionIsolationKey(bqACString&) override { return BQ_OK; }
  bqresult GetMasqueTemplate(bqACString&) override { return BQ_OK; }
  bqresult SetMasqueTemplate(const bqACString&) override { return BQ_OK; }

 private:
  // A private destructor keeps the object off the stack and out of a plain delete; hold it in a
  // RefPtr.
  ~ForeignProxyInfo() = default;
};
BQ_IMPL_ISUPPORTS(ForeignProxyInfo, bqIProxyInfo)

RefPtr<bqProxyInfo> Record(const char* aType, const char* aHost, int32_t aPort, uint32_t aFlags = 0,
                           uint32_t aResolveFlags = 0) {
  // The 30 and "auth" are read back as timeout and proxyAuthorizationHeader by the clone test
  // below, so changing them here means changing them there.
  return bqProxyInfo::FromValues(bqCString(aType), bqCString(aHost), aPort, bqCString(),
                                 bqCString(), aFlags, 30, aResolveFlags, bqCString("auth"),
                                 bqCString("iso"), bqCString());
}

// Matching is case-sensitive: "socks5" keeps its own literal, while "SOCKS5" falls back to
// "direct". "masque" counts as HTTPS. "proxy" is a known type for which all four predicates are
// false, so IsDirect() must not be read as "none of the others".
TEST(ProxyInfoRecord, TypeStringsMatchExactlyAndOthersAreDirect) {
  const struct {
    const char* mType;
    const char* mLiteral;
    bool mHttp, mHttps, mSocks, mDirect;
  } kCases[] = {
      {"http", "http", true, false, false, false},
      {"https", "https", false, true, false, false},
      {"masque", "masque", false, true, false, false},
      {"socks", "socks", false, false, true, false},
      {"socks4", "socks4", false, false, true, false},
      {"socks5", "socks5", false, false, true, false},
      {"proxy", "proxy", false, false, false, false},
      {"SOCKS5", "direct", false, false, false, true},
      {"HTTP", "direct", false, false, false, true},
      {"", "direct", false, false, false, true},
  };
  for (const auto& row : kCases) {
    RefPtr<bqProxyInfo> info = Record(row.mType, "h", 1);
    EXPECT_STREQ(row.mLiteral, info->Type()) << row.mType;
    EXPECT_EQ(row.mHttp, info->IsHttp()) << row.mType;
    EXPECT_EQ(row.mHttps, info->IsHttps()) << row.mType;
    EXPECT_EQ(row.mSocks, info->IsSocks()) << row.mType;
    EXPECT_EQ(row.mDirect, info->IsDirect()) << row.mType;
  }
}

// The tunnel flag goes in as aFlags but is read back from the resolve flags. With aResolveFlags 0
// the result is 16; without the tunnel flag, a resolve flag of 4 comes back as 4 with nothing
// added.
TEST(ProxyInfoRecord, AlwaysTunnelAddsTheTunnelResolveFlag) {
  uint32_t flags = 0;
  ASSERT_EQ(BQ_OK,
            Record("http", "a", 1, bqIProxyInfo::ALWAYS_TUNNEL_VIA_PROXY)->GetResolveFlags(&flags));
  EXPECT_EQ(16u, flags);
  ASSERT_EQ(BQ_OK, Record("http", "a", 1, 0, 4)->GetResolveFlags(&flags));
  EXPECT_EQ(4u, flags);
}

TEST(ProxyInfoRecord, SetFailoverProxyRefusesForeignObjects) {
  RefPtr<bqProxyInfo> head = Record("http", "a", 1);
  RefPtr<bqProxyInfo> next = Record("socks", "b", 2);
  ASSERT_EQ(BQ_OK, head->SetFailoverProxy(next));
  RefPtr<ForeignProxyInfo> foreign = new ForeignProxyInfo();
  // A refused call must leave the earlier link alone, which is why the chain is described again
  // afterwards and still ends in "socks b:2".
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, head->SetFailoverProxy(foreign));
  EXPECT_EQ("http a:1, socks b:2", DescribeChain(head));
  // From() answers null for an object of another class, so callers have to check its result before
  // using it.
  EXPECT_EQ(nullptr, bqProxyInfo::From(foreign));
}

TEST(ProxyInfoRecord, CloneArgsRoundTripAndCloneDropsSourceIds) {
  // The last two arguments differ on purpose: 1 is the flags and 2 the resolve flags, so mixing
  // them up would show in the checks below.
  RefPtr<bqProxyInfo> head = Record("https", "a", 443, 1, 2);
  RefPtr<bqProxyInfo> tail = Record("masque", "m", 8443);
  ASSERT_EQ(BQ_OK, tail->SetMasqueTemplate(bqCString("/{target_host}")));
  ASSERT_EQ(BQ_OK, head->SetSourceId(bqCString("ext")));
  head->SetNext(tail);

  bqTArray<ProxyInfoCloneArgs> args;
  // The chain is flattened head first, one entry for each record, so args[0] is the https record
  // and args[1] its failover.
  bqProxyInfo::ToCloneArgs(head, args);
  ASSERT_EQ(2u, args.Length());
  EXPECT_TRUE(args[0].type.EqualsLiteral("https"));
  EXPECT_TRUE(args[0].proxyAuthorizationHeader.EqualsLiteral("auth"));
  EXPECT_EQ(30u, args[0].timeout);
  EXPECT_EQ(2u, args[0].resolveFlags);
  EXPECT_TRUE(args[1].masqueTemplate.EqualsLiteral("/{target_host}"));
  RefPtr<bqProxyInfo> copy = bqProxyInfo::FromCloneArgs(args);
  bqTArray<ProxyInfoCloneArgs> again;
  bqProxyInfo::ToCloneArgs(copy, again);
  ASSERT_EQ(2u, again.Length());
  // Comparing a second flattening with the first shows that the rebuilt chain kept both its order
  // and its values.
  EXPECT_TRUE(args[0] == again[0]);
  EXPECT_TRUE(args[1] == again[1]);
  // An empty array stands for no chain and gives null, not an empty record.
  EXPECT_EQ(nullptr, bqProxyInfo::FromCloneArgs(bqTArray<ProxyInfoCloneArgs>()));

  RefPtr<bqProxyInfo> flagged = bqProxyInfo::CloneWithResolveFlags(head, 12);
  // Starting from a non-empty string shows that GetSourceId really cleared it and did not just
  // leave it untouched.
  bqCString source("unchanged");
  ASSERT_EQ(BQ_OK, flagged->GetSourceId(source));
  EXPECT_TRUE(source.IsEmpty());
  // The new value replaces the old ones in the whole chain: 12 stands where the head had 2 and the
  // tail had 0.
  EXPECT_EQ(12u, flagged->ResolveFlags());
  EXPECT_EQ(12u, flagged->Next()->ResolveFlags());
  // Cloning works on copies, so the original head still has its source id.
  ASSERT_EQ(BQ_OK, head->GetSourceId(source));
  EXPECT_TRUE(source.EqualsLiteral("ext"));

  // Only the type of the masque record changes; its host, port and place in the chain stay.
  RefPtr<bqProxyInfo> https = bqProxyInfo::CloneWithMasqueAsHttps(head);
  EXPECT_EQ("https a:443, https m:8443", DescribeChain(https));
}

using ProxyPACResult = ProxyServiceTest;

TEST_F(ProxyPACResult, StringsBecomeChains) {
  // Preferences are set before the service starts. Without proxy_over_tls the "HTTPS a" row would
  // give an empty chain, as the next test shows.
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.proxy.proxy_over_tls", true));
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.proxy.socks5_remote_dns", false));
  StartProxyService();
  // Keywords ignore case and must match as whole words, so "PROXYX" and "DIRECTLY" are skipped. An
  // entry that is not understood does not end the parse: "FOO a; PROXY b:1" still gives b. A
  // missing port comes from the type: 80 for PROXY, 443 for HTTPS, 1080 for SOCKS. SOCKS5 is
  // described as "socks", and plain SOCKS as "socks4".
  const struct {
    const char* mText;
    const char* mChain;
  } kCases[] = {
      {"PROXY a:3128; DIRECT", "http a:3128, direct"},
      {"proxy a", "http a:80"},
      {"HTTP a:81", "http a:81"},
      {"HTTPS a", "https a:443"},
      {"SOCKS a:1080", "socks4 a:1080"},
      {"SOCKS5 a", "socks a:1080"},
      {"socks4 b", "socks4 b:1080"},
      {"PROXY http://a:8080", "http a:8080"},
      {"PROXY a:8080", "http a:8080"},
      {"FOO a; PROXY b:1", "http b:1"},
      {";;  PROXY b:1", "http b:1"},
      {"PROXYX a; PROX a; DIRECTLY", ""},
      {"", ""},
      {"MASQUE a", ""},
      {"DIRECT\tfoo", "direct foo:1080"},
      {"PROXY", "http"},
  };
  for (const auto& row : kCases) {
    RefPtr<bqProxyInfo> chain = mProxy->ParsePACResult(bqCString(row.mText), 0);
    EXPECT_EQ(row.mChain, DescribeChain(chain)) << row.mText;
  }
  RefPtr<bqProxyInfo> direct = mProxy->ParsePACResult(bqCString("DIRECT"), 0);
  ASSERT_TRUE(direct);
  // A direct record without a host has no port, which is stored as -1.
  EXPECT_EQ(-1, direct->Port());
  // No failover_timeout is set here, so this is the default of 1800; the next test sets 60 and
  // reads 60.
  EXPECT_EQ(1800u, direct->Timeout());
}

TEST_F(ProxyPACResult, SettingsShapeTheRecords) {
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.proxy.proxy_over_tls", false));
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.proxy.socks5_remote_dns", true));
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.failover_timeout", 60));
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.proxy.default_pac_script_socks_version", 5));
  StartProxyService();
  // With proxy_over_tls off an HTTPS entry is dropped by itself; the entries after it survive, as
  // the next line shows.
  EXPECT_EQ("", DescribeChain(mProxy->ParsePACResult(bqCString("HTTPS a"), 0)));
  EXPECT_EQ("direct", DescribeChain(mProxy->ParsePACResult(bqCString("HTTPS a; DIRECT"), 0)));
  // The socks version 5 set above turns plain SOCKS into "socks" where the previous test got
  // "socks4". The second argument, 7, ends up as the record's resolve flags.
  RefPtr<bqProxyInfo> socks = mProxy->ParsePACResult(bqCString("SOCKS a"), 7);
  ASSERT_TRUE(socks);
  EXPECT_STREQ("socks", socks->Type());
  EXPECT_EQ(bqIProxyInfo::TRANSPARENT_PROXY_RESOLVES_HOST, socks->Flags());
  EXPECT_EQ(7u, socks->ResolveFlags());
  EXPECT_EQ(60u, socks->Timeout());
  // The remote-DNS setting applies to every type, HTTP included.
  EXPECT_EQ(1u, mProxy->ParsePACResult(bqCString("PROXY a"), 0)->Flags());
}

// The factories ignore case, unlike FromValues, but accept fewer types: "socks5", "masque" and
// "proxy" are refused here even though a record can have them. A username is taken for "socks" and
// answered with BQ_ERROR_NOT_IMPLEMENTED for "http".
TEST_F(ProxyPACResult, FactoriesCheckTypesCredentialsAndFailover) {
  StartProxyService();
  const struct {
    const char* mType;
    const char* mUser;
    bqresult mResult;
    const char* mChain;
  } kCases[] = {
      {"HTTP", "", BQ_OK, "http h:-1"},
      {"Socks4", "", BQ_OK, "socks4 h:-1"},
      {"direct", "", BQ_OK, "direct h:-1"},
      {"socks5", "", BQ_ERROR_INVALID_ARG, ""},
      {"masque", "", BQ_ERROR_INVALID_ARG, ""},
      {"proxy", "", BQ_ERROR_INVALID_ARG, ""},
      {"http", "bob", BQ_ERROR_NOT_IMPLEMENTED, ""},
      {"socks", "bob", BQ_OK, "socks h:-1"},
  };
  for (const auto& row : kCases) {
    bqCOMPtr<bqIProxyInfo> info;
    // Port 0 is passed and shows up as -1 in the chains. A failed call leaves info null, which
    // DescribeChain turns into "".
    EXPECT_EQ(row.mResult, mProxy->NewProxyInfoWithAuth(bqCString(row.mType), bqCString("h"), 0,
                                                        bqCString(row.mUser), bqCString(),
                                                        bqCString(), bqCString(), 0, 0xFFFFFFFF,
                                                        nullptr, getter_AddRefs(info)))
        << row.mType;
    EXPECT_EQ(row.mChain, DescribeChain(info)) << row.mType;
  }
  bqCOMPtr<bqIProxyInfo> info;
  // A timeout of 0xFFFFFFFF asks for the configured default, read back below as 1800.
  ASSERT_EQ(BQ_OK, mProxy->NewProxyInfo(bqCString("http"), bqCString("a"), 8080, bqCString(),
                                        bqCString(), bqIProxyInfo::ALWAYS_TUNNEL_VIA_PROXY,
                                        0xFFFFFFFF, nullptr, getter_AddRefs(info)));
  uint32_t value = 0;
  ASSERT_EQ(BQ_OK, info->GetFailoverTimeout(&value));
  EXPECT_EQ(1800u, value);
  ASSERT_EQ(BQ_OK, info->GetResolveFlags(&value));
  EXPECT_EQ(16u, value);
  bqCOMPtr<bqIProxyInfo> chained;
  // The existing record is passed as the failover, so the new masque record goes in front of it.
  ASSERT_EQ(BQ_OK, mProxy->NewMASQUEProxyInfo(bqCString("m"), 443, bqCString("/t"), bqCString(),
                                              bqCString(), 0, 5, info, getter_AddRefs(chained)));
  EXPECT_EQ("masque m:443, http a:8080", DescribeChain(chained));
  RefPtr<ForeignProxyInfo> foreign = new ForeignProxyInfo();
  bqCOMPtr<bqIProxyInfo> refused;
  EXPECT_EQ(BQ_ERROR_INVALID_ARG,
            mProxy->NewProxyInfo(bqCString("http"), bqCString("a"), 1, bqCString(), bqCString(), 0,
                                 0, foreign, getter_AddRefs(refused)));
  // After a refused failover the out-parameter is null, so no half-built record reaches the
  // caller.
  EXPECT_EQ(nullptr, refused.get());
}

}  // namespace
}  // namespace halvane::net::testing
