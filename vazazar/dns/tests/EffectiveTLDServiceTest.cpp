/*
 * Checks the effective TLD service in two ways: against the test rows that ship with the public
 * suffix list, and against hand-written tables of edge cases. The fixture fetches the service for
 * every test, and its Base and Suffix helpers fold status and answer into one string, so a table
 * can expect a domain or an error code in the same column. The list rows are read from an
 * installed package at run time and weighed against a local file of hosts that are expected to
 * differ. Later tests cover the shared cache entry of dotted and undotted names, the known-suffix
 * and root-domain queries, and memory reporting.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "intl/idna/DomainNames.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "vazazar/dns/EffectiveTLDService.h"

namespace halvane::net {
namespace {

bqDependentCString S(const char* aText) { return bqDependentCString(aText); }
// Builds from pointer and length, so the result does not depend on a terminating null.
std::string Str(const bqACString& aText) { return std::string(aText.Data(), aText.Length()); }

class EffectiveTLDServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    LogModuleManager::Init(0, nullptr);
    // The out parameter is untyped, so the interface id and the type of mService have to name the
    // same interface. A failure here is fatal in SetUp, and gtest then skips the test body, so no
    // test runs with a null service.
    ASSERT_EQ(BQ_OK,
              EffectiveTLDService::GetOrCreate(bqIEffectiveTLDService::kIID,
                                               reinterpret_cast<void**>(getter_AddRefs(mService))));
  }

  // The base domain, or the failure as "error 0x...".
  std::string Base(const char* aHost, int32_t aExtra = 0) {
    // aExtra asks for that many labels beyond the base domain: for "a.b.c.com", 0 gives "c.com"
    // and 1 gives "b.c.com".
    bqCString result;
    const bqresult rv = mService->GetBaseDomainFromHost(S(aHost), aExtra, result);
    return BQ_FAILED(rv) ? Error(rv) : Str(result);
  }
  std::string Suffix(const char* aHost) {
    bqCString result;
    const bqresult rv = mService->GetPublicSuffixFromHost(S(aHost), result);
    return BQ_FAILED(rv) ? Error(rv) : Str(result);
  }
  static std::string Error(bqresult aResult) {
    // The longest text is "error 0x" plus eight hex digits and the null, 17 bytes, so it fits. The
    // zero padding and capital digits must stay as they are, since the expected columns compare
    // the text exactly.
    char text[32];
    snprintf(text, sizeof(text), "error 0x%08X", unsigned(aResult));
    return text;
  }

  RefPtr<bqIEffectiveTLDService> mService;
};

// The list's own test: checkPublicSuffix('host', 'base' or null).
TEST_F(EffectiveTLDServiceTest, PublicSuffixListTestRows) {
  // Hosts whose rows are expected to fail, one per line. A line is kept whole, so a stray space
  // would keep it from matching its host.
  std::set<std::string> differences;
  {
    std::ifstream list(VORNIX_TEST_DATA_DIR "/psl-differences.txt");
    ASSERT_TRUE(list.good());
    std::string line;
    while (std::getline(list, line)) {
      if (!line.empty() && line[0] != '#') {
        differences.insert(line);
      }
    }
  }
  std::ifstream rows("/usr/share/doc/publicsuffix/examples/test_psl.txt");
  ASSERT_TRUE(rows.good()) << "the publicsuffix package is missing (tools/setup installs it)";
  std::string line;
  int count = 0;
  int passed = 0;
  int disabled = 0;
  while (std::getline(rows, line)) {
    const size_t open = line.find("checkPublicSuffix(");
    if (open == std::string::npos) {
      continue;
    }
    // Tested only after the call text was found, so plain comment lines in the list do not count
    // as disabled rows.
    if (line.compare(0, 2, "//") == 0) {
      ++disabled;  // rows the list itself leaves out
      continue;
    }
    // Reads one argument at the cursor and leaves the cursor just behind it, so calling it twice
    // yields host, then base. For ('a.com', null) the first call skips the parenthesis, returns
    // {true, "a.com"} and stops after the closing quote; the second skips comma and space and
    // returns {false, ""}. The flag tells null from an empty string.
    auto argument = [&](size_t& aAt) -> std::pair<bool, std::string> {
      while (line[aAt] == ' ' || line[aAt] == ',' || line[aAt] == '(') {
        ++aAt;
      }
      if (line.compare(aAt, 4, "null") == 0) {
        aAt += 4;
        return {false, ""};
      }
      const size_t close = line.find('\'', aAt + 1);
      std::string text = line.substr(aAt + 1, close - aAt - 1);
      aAt = close + 1;
      return {true, text};
    };
    // Points at the opening parenthesis, which argument() skips itself.
    size_t at = open + strlen("checkPublicSuffix");
    const auto [hasHost, host] = argument(at);
    const auto [hasBase, base] = argument(at);
    ++count;
    // A null host is asked as an empty one, which the service answers with an error.
    const std::string got = Base(hasHost ? host.c_str() : "");
    // The list writes base domains in Unicode; the service answers in the ASCII form.
    bqCString asciiBase;
    const bqCString unicodeBase(base.c_str());
    // A row with a null base passes on any error code; only the "error" prefix is compared. A row
    // with a base passes only if the conversion to ASCII worked as well.
    const bool ok = hasBase ? BQ_SUCCEEDED(domain_to_ascii(&unicodeBase, true, &asciiBase)) &&
                                  got == std::string(asciiBase.Data(), asciiBase.Length())
                            : got.rfind("error", 0) == 0;
    const bool listed = differences.count(host) > 0;
    if (ok) {
      ++passed;
    }
    // Works in both directions: an unlisted row must pass, and a listed row must fail. A
    // difference that disappears therefore breaks the test until its line is taken out of the
    // file.
    EXPECT_EQ(ok, !listed) << host << " gave " << got << (listed ? " (listed)" : "");
  }
  // Pins the number of rows found, so rows dropped by a change in the list or in the parsing above
  // do not go unnoticed.
  EXPECT_EQ(82, count + disabled);
  printf(
      "checkPublicSuffix: %d of %d rows pass (%d more are disabled in the list), %zu listed as "
      "differences\n",
      passed, count, disabled, differences.size());
}

TEST_F(EffectiveTLDServiceTest, EdgeCases) {
  struct Row {
    const char* host;
    int32_t extra;
    const char* base;
    const char* suffix;
  } rows[] = {
      {"a.b.c.com", 0, "c.com", "com"},
      {"a.b.c.com", 1, "b.c.com", "com"},
      {"www.example.co.uk", 0, "example.co.uk", "co.uk"},
      {"example.co.uk", 0, "example.co.uk", "co.uk"},
      {"a.b.ck", 0, "a.b.ck", "b.ck"},  // "*.ck"
      {"www.ck", 0, "www.ck", "ck"},    // "!www.ck"
      {"example.com.", 0, "example.com.", "com."},
      {".", 0, "error 0x80070057", "error 0x80070057"},
      {"a..com", 0, "error 0x80070057", "error 0x80070057"},
      {".example.com", 0, "error 0x80070057", "error 0x80070057"},
      {"", 0, "error 0x804B0050", "error 0x804B0050"},
      {"127.0.0.1", 0, "error 0x804B0051", "error 0x804B0051"},
      {"::1", 0, "error 0x804B0051", "error 0x804B0051"},
      {"com", 0, "error 0x804B0050", "com"},
      {"example.notarule", 0, "example.notarule", "notarule"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    // The helper returns std::string, so the comparison is by content and not by pointer.
    EXPECT_EQ(row.base, Base(row.host, row.extra));
    EXPECT_EQ(row.suffix, Suffix(row.host));
  }
  bqCString result;
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, mService->GetBaseDomainFromHost(S("a.com"), -1, result));
  // Unlike GetPublicSuffixFromHost, which answers "notarule" for this host, the known variant
  // succeeds with an empty string, so a caller has to look at the result and not just the status.
  EXPECT_EQ(BQ_OK, mService->GetKnownPublicSuffixFromHost(S("example.notarule"), result));
  EXPECT_EQ("", Str(result));
  // Drops the leftmost label, but does not go below the base domain: "a.b.c.com" becomes
  // "b.c.com", while "c.com" has nothing left to give up.
  EXPECT_EQ(BQ_OK, mService->GetNextSubDomain(S("a.b.c.com"), result));
  EXPECT_EQ("b.c.com", Str(result));
  EXPECT_EQ(BQ_ERROR_INSUFFICIENT_DOMAIN_LEVELS, mService->GetNextSubDomain(S("c.com"), result));
  // An IPv6 literal is no error here, as it is for the base domain; it comes back in brackets.
  EXPECT_EQ(BQ_OK, mService->GetSchemelessSiteFromHost(S("::1"), result));
  EXPECT_EQ("[::1]", Str(result));
  EXPECT_EQ(BQ_ERROR_FAILURE, mService->GetSchemelessSiteFromHost(S(""), result));
}

// Asks for one name without, with and again without the final dot. The third call shows that the
// dotted query left no dot behind in the shared entry.
TEST_F(EffectiveTLDServiceTest, TrailingDotSharesTheCacheEntry) {
  // The second and third answers come from the cache the first one filled.
  EXPECT_EQ("example.org", Base("www.example.org"));
  EXPECT_EQ("example.org.", Base("www.example.org."));
  EXPECT_EQ("example.org", Base("www.example.org"));
  // Asked twice because an IP address must give the same error on a repeated query as on the
  // first.
  EXPECT_EQ("error 0x804B0051", Base("10.0.0.1"));
  EXPECT_EQ("error 0x804B0051", Base("10.0.0.1"));
}

TEST_F(EffectiveTLDServiceTest, KnownSuffixesAndRootDomains) {
  // The expected values alternate between true and false, so a call that succeeds without writing
  // its answer would leave the previous value and be caught.
  bool result = false;
  EXPECT_EQ(BQ_OK, mService->HasKnownPublicSuffixFromHost(S("a.example.com"), &result));
  EXPECT_TRUE(result);
  EXPECT_EQ(BQ_OK, mService->HasKnownPublicSuffixFromHost(S("a.b.notarule"), &result));
  EXPECT_FALSE(result);
  // Ten unknown labels stop the search before the known "com".
  EXPECT_EQ(BQ_OK, mService->HasKnownPublicSuffixFromHost(S("a.b.c.d.e.f.g.h.i.j.com"), &result));
  EXPECT_TRUE(result);
  EXPECT_EQ(BQ_OK, mService->HasKnownPublicSuffixFromHost(S("x.a.b.c.d.e.f.g.h.i.j.zz"), &result));
  EXPECT_FALSE(result);
  EXPECT_EQ(BQ_ERROR_INSUFFICIENT_DOMAIN_LEVELS,
            mService->HasKnownPublicSuffixFromHost(S("."), &result));
  EXPECT_EQ(BQ_OK, mService->HasRootDomain(S("a.b.com"), S("b.com"), &result));
  EXPECT_TRUE(result);
  // "ab.com" ends in the text "b.com", but a match has to begin at a label, so it does not count.
  EXPECT_EQ(BQ_OK, mService->HasRootDomain(S("ab.com"), S("b.com"), &result));
  EXPECT_FALSE(result);
  // The two names are equal, so the null out pointer is the only cause for the failure.
  EXPECT_EQ(BQ_ERROR_FAILURE, mService->HasRootDomain(S("a"), S("a"), nullptr));
}

TEST_F(EffectiveTLDServiceTest, MemoryReport) {
  EffectiveTLDService* service = static_cast<EffectiveTLDService*>(mService.get());
  EXPECT_STREQ("explicit/network/effective-TLD-service", EffectiveTLDService::kReportPath);
  EXPECT_STREQ("Memory used by the effective TLD service.",
               EffectiveTLDService::kReportDescription);
  // The size callback reports sizeof(EffectiveTLDService) for whatever pointer it gets. The total
  // equals one such size only if a single block is measured, so measuring a further allocation
  // means changing this expectation.
  EXPECT_EQ(sizeof(EffectiveTLDService),
            service->SizeOfIncludingThis([](const void*) { return sizeof(EffectiveTLDService); }));
}

}  // namespace
}  // namespace halvane::net
