// The http-state parser suite: every row's Set-Cookie lines go through the request path of a
// first-party top-level load, then the Cookie header of the row's result URL must list the
// expected cookies in order. Rows where the cookie rules depart from RFC 6265 are listed with
// their reason in tests/data/http-state-differences.tsv.
#include <json/json.h>

#include <fstream>
#include <set>
#include <sstream>

#include "vazazar/cookie/tests/CookieRequestSupport.h"

namespace halvane::net::testing {
namespace {

std::set<std::string> ExpectedDifferences() {
  std::set<std::string> names;
  std::ifstream in(VORNIX_HTTP_STATE_DIFFERENCES);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    names.insert(line.substr(0, line.find('\t')));
  }
  return names;
}

class HttpStateTest : public CookieRequestTest {};

TEST_F(HttpStateTest, ParserRows) {
  if (std::string(VORNIX_HTTP_STATE_DIR).empty()) GTEST_SKIP() << "no http-state test data";
  std::ifstream in(std::string(VORNIX_HTTP_STATE_DIR) + "/tests/data/parser.json");
  ASSERT_TRUE(in);
  Json::Value rows;
  Json::CharReaderBuilder builder;
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(builder, in, &rows, &errors)) << errors;
  ASSERT_TRUE(rows.isArray());
  const std::set<std::string> differences = ExpectedDifferences();
  // Before the expiry dates the suite writes (2019), so that they lie in the future.
  sNow = 1262304000000000;  // 2010-01-01

  int passed = 0, run = 0;
  std::vector<std::string> unexpectedFailures, unexpectedPasses;
  for (const Json::Value& row : rows) {
    const std::string test = row["test"].asString();
    if (test.starts_with("DISABLED_")) continue;
    ++run;
    CookieService::ResetForTesting();
    mService = CookieService::GetSingleton();
    ASSERT_TRUE(mService);
    std::string lowered = test;
    for (char& c : lowered) c = char(tolower(static_cast<unsigned char>(c)));

    const std::string setSpec = "http://home.example.org:8888/cookie-parser?" + lowered;
    for (const Json::Value& received : row["received"]) {
      SetCookie(setSpec.c_str(), received.asString());
    }
    const std::string base = "http://home.example.org:8888/cookie-parser-result?" + lowered;
    std::string sentTo = base;
    if (row.isMember("sent-to")) {
      bqCString resolved;
      ASSERT_EQ(URI(base.c_str())->Resolve(bqCString(row["sent-to"].asString().c_str()), resolved),
                BQ_OK);
      sentTo.assign(resolved.BeginReading(), resolved.Length());
    }
    std::string expected;
    for (const Json::Value& sent : row["sent"]) {
      if (!expected.empty()) expected += "; ";
      const std::string name = sent["name"].asString();
      expected += name.empty() ? sent["value"].asString() : name + "=" + sent["value"].asString();
    }
    const std::string actual = GetCookie(sentTo.c_str());
    const bool pass = actual == expected;
    passed += pass;
    const bool listed = differences.count(test) != 0;
    if (!pass && !listed) {
      unexpectedFailures.push_back(test + ": sent \"" + actual + "\", expected \"" + expected +
                                   "\"");
    }
    if (pass && listed) unexpectedPasses.push_back(test);
  }
  std::printf("http-state parser rows: %d of %d pass\n", passed, run);
  std::ostringstream report;
  for (const std::string& failure : unexpectedFailures) report << "\n  " << failure;
  EXPECT_TRUE(unexpectedFailures.empty()) << "unlisted failures:" << report.str();
  std::ostringstream passes;
  for (const std::string& name : unexpectedPasses) passes << " " << name;
  EXPECT_TRUE(unexpectedPasses.empty()) << "listed rows that pass:" << passes.str();
}

}  // namespace
}  // namespace halvane::net::testing
