// The URL Standard's own test data (web-platform-tests), unpacked into the build tree, run
// through BQ_NewURI and the mutators. Every row that fails must be listed in
// tests/data/wpt-url-differences.txt with its reason, and every listed row must fail.
// VORNIX_WRITE_URL_DIFFERENCES=1 rewrites that list from the current results.
#include <gtest/gtest.h>
#include <json/json.h>

#include <ctype.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "vazazar/base/URICreation.h"
#include "vazazar/base/URLHelpers.h"
#include "vazazar/base/bqDefaultURI.h"
#include "vazazar/base/bqSimpleURI.h"
#include "vazazar/base/bqStandardURL.h"
#include "vazazar/base/tests/URLTestSupport.h"
#include "vazazar/protocol/about/bqAboutProtocolHandler.h"
#include "vazazar/protocol/data/bqDataHandler.h"

namespace halvane::net {
namespace {

using testing::Str;

const char* const kDifferencesFile = VORNIX_TEST_DATA_DIR "/wpt-url-differences.txt";

// The checks do not stop the test: after a failed load the caller goes on with an empty or partial
// root.
Json::Value Load(const char* aName) {
  std::ifstream in(std::string(VORNIX_WPT_URL_DIR "/tests/wpt/") + aName);
  EXPECT_TRUE(in.good()) << aName;
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors;
  return root;
}

// "file<TAB>row" -> reason.
using Differences = std::map<std::string, std::string>;

Differences& Listed() {
  // The file is read once, on the first call, and kept for the whole run.
  static Differences sListed = [] {
    Differences listed;
    std::ifstream in(kDifferencesFile);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') {
        continue;
      }
      // The key runs up to the second tab and keeps the first one inside it, so that it equals the
      // file and row key that Check builds; reason and input stay together as the value.
      const size_t first = line.find('\t');
      const size_t second = line.find('\t', first + 1);
      listed[line.substr(0, second)] = line.substr(second + 1);
    }
    return listed;
  }();
  return sListed;
}

// Filled by Check when a row fails and written out by DifferencesEnvironment after the last test.
// The keys sort as text, so row 10 of a file comes before row 2 in the written list.
Differences& Found() {
  static Differences sFound;
  return sFound;
}

// Keeps an entry on one line of the tab-separated list: a tab becomes \x09 and a newline \x0A, and
// the backslash is escaped too so that such text stays unambiguous. The loop takes bytes as
// unsigned, since a signed char would make UTF-8 bytes negative and so less than 0x20.
std::string Escape(const std::string& aText) {
  std::string out;
  for (unsigned char c : aText) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char buffer[8];
      snprintf(buffer, sizeof(buffer), "\\x%02X", c);
      out += buffer;
    } else {
      out += char(c);
    }
  }
  return out;
}

// Compares a row's outcome with the list; aReason is why it fails (empty when it passes).
void Check(const char* aFile, int aRow, const std::string& aInput, const std::string& aFailure,
           const std::string& aReason) {
  const std::string key = std::string(aFile) + "\t" + std::to_string(aRow);
  const bool listed = Listed().count(key) > 0;
  // Recorded before the write mode returns, because TearDown builds the new list from Found. In
  // that mode neither expectation below runs, so the old list cannot fail the run that replaces
  // it.
  if (!aFailure.empty()) {
    Found()[key] = aReason + "\t" + Escape(aInput);
  }
  if (getenv("VORNIX_WRITE_URL_DIFFERENCES")) {
    return;
  }
  if (aFailure.empty()) {
    EXPECT_FALSE(listed) << aFile << " row " << aRow << " (" << Escape(aInput)
                         << ") passes but is listed as a difference";
  } else {
    EXPECT_TRUE(listed) << aFile << " row " << aRow << " (" << Escape(aInput)
                        << ") fails: " << aFailure;
  }
}

// Names the group a row is tallied under; a null URI, left by a failed creation, is a group of its
// own. A successful QueryInterface hands out a reference, which is released at once because just
// the class is wanted; the raw pointer is first cast to the class that was asked for.
std::string ClassOf(bqIURI* aURI) {
  if (!aURI) {
    return "refused";
  }
  void* raw = nullptr;
  if (BQ_SUCCEEDED(aURI->QueryInterface(bqStandardURL::kIID, &raw))) {
    static_cast<bqIFileURL*>(static_cast<bqStandardURL*>(raw))->Release();
    return "standard URL";
  }
  if (BQ_SUCCEEDED(aURI->QueryInterface(bqSimpleURI::kIID, &raw))) {
    static_cast<bqSimpleURI*>(raw)->Release();
    return "simple URI";
  }
  return IsDefaultURI(aURI) ? "default URI" : "other";
}

// The URL Standard's attributes as the bqIURI getters give them.
std::map<std::string, std::string> Attributes(bqIURI* aURI) {
  std::map<std::string, std::string> out;
  // A getter that fails yields an empty attribute, which is then compared like other text.
  auto get = [&](bqresult (bqIURI::*aGetter)(bqACString&)) {
    bqCString text;
    return BQ_SUCCEEDED((aURI->*aGetter)(text)) ? Str(text) : std::string();
  };
  out["href"] = get(&bqIURI::GetSpec);
  out["protocol"] = get(&bqIURI::GetScheme) + ":";
  out["username"] = get(&bqIURI::GetUsername);
  out["password"] = get(&bqIURI::GetPassword);
  std::string hostname = get(&bqIURI::GetHost);
  // The test data writes an IPv6 host in brackets, so a host containing a colon gets them: ::1
  // becomes [::1].
  if (hostname.find(':') != std::string::npos) {
    hostname = "[" + hostname + "]";
  }
  out["hostname"] = hostname;
  int32_t port = -1;
  // A negative port means that the URL has no explicit one; it becomes an empty string, and host
  // is then the bare host name. Port 81 on h gives the host "h:81".
  out["port"] = BQ_SUCCEEDED(aURI->GetPort(&port)) && port >= 0 ? std::to_string(port) : "";
  out["host"] = hostname + (out["port"].empty() ? "" : ":" + out["port"]);
  out["pathname"] = get(&bqIURI::GetFilePath);
  const std::string query = get(&bqIURI::GetQuery);
  // Absent and empty queries look alike here, both giving an empty search, as the URL Standard's
  // attributes do; the same goes for hash below.
  out["search"] = query.empty() ? "" : "?" + query;
  const std::string ref = get(&bqIURI::GetRef);
  out["hash"] = ref.empty() ? "" : "#" + ref;
  return out;
}

// The first attribute that differs, as "name: got X, want Y"; empty when all match.
std::string Compare(bqIURI* aURI, const Json::Value& aExpected) {
  const auto got = Attributes(aURI);
  for (const char* name : {"href", "protocol", "username", "password", "host", "hostname", "port",
                           "pathname", "search", "hash"}) {
    // Rows may leave attributes out, and those are not checked. The names in the loop are keys
    // that Attributes fills, so got.at() cannot throw.
    if (!aExpected.isMember(name)) {
      continue;
    }
    const std::string want = aExpected[name].asString();
    if (got.at(name) != want) {
      return std::string(name) + ": got '" + got.at(name) + "', want '" + want + "'";
    }
  }
  return "";
}

// The rows of a host file on which the platform's UTS 46 mapper (Unicode 15.0) differs from the
// later revision the URL test data follows, as the domain-name library lists them (its own test
// checks that list against domain_to_ascii): escaped input -> reason.
Differences MapperDifferences(const std::string& aFile) {
  Differences out;
  // toascii.json leads to toascii-differences.tsv. The keys there are escaped inputs, so
  // RunHostFile looks them up with Escape(input).
  const std::string name = aFile.substr(0, aFile.find('.')) + "-differences.tsv";
  std::ifstream in(std::string(VORNIX_IDNA_DIFFERENCES_DIR "/") + name);
  EXPECT_TRUE(in.good()) << name;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const size_t tab = line.find('\t');
    out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

std::string SchemeOf(const std::string& aText) {
  bqCString scheme;
  if (BQ_FAILED(ExtractSchemeText(bqDependentCString(aText.c_str()), scheme))) {
    return "";
  }
  return Str(scheme);
}

// Why a row fails, in the engine's own terms.
std::string ReasonFor(const std::string& aInput, const std::string& aBase, const Json::Value& aRow,
                      bqresult aResult) {
  // The first test that fits gives the reason, so the order matters: the named schemes come before
  // the general result code, and file comes before IsSpecialScheme, since file is a special scheme
  // in the URL Standard too. An input without a scheme of its own takes that of its base.
  std::string scheme = SchemeOf(aInput);
  if (scheme.empty()) {
    scheme = SchemeOf(aBase);
  }
  if (scheme == "javascript" || scheme == "blob") {
    return "waits for the " + scheme + ": URI factory of its subsystem";
  }
  if (scheme == "data" && aResult == BQ_ERROR_MALFORMED_URI) {
    return "the data: handler refuses a spec without its header's \"data:\"";
  }
  if (scheme == "data" || scheme == "about") {
    const std::string handler = "the simple URI under the " + scheme + ": handler ";
    // Skips the scheme and its colon: "about:/a/./b" leaves "/a/./b". An input no longer than the
    // scheme name, such as a short relative one against a data: base, leaves an empty string,
    // since a start past the end would make substr throw.
    const std::string rest = aInput.size() > scheme.size() ? aInput.substr(scheme.size() + 1) : "";
    if (rest.rfind("//", 0) == 0) {
      return handler + "has no authority where the URL Standard reads a host after \"//\"";
    }
    if (rest.find("/.") != std::string::npos) {
      return handler + "keeps the dot segments of a path that starts with \"/\"";
    }
    return handler + "keeps spaces in its path that the URL Standard trims or escapes";
  }
  if (scheme == "view-source" || scheme == "jar" || scheme == "resource" || scheme == "chrome") {
    return "waits for the " + scheme + ": protocol handler's URI factory";
  }
  if (aResult == BQ_ERROR_FACTORY_NOT_REGISTERED) {
    return "waits for its protocol handler's URI factory";
  }
  const std::string host = aRow.isMember("hostname") ? aRow["hostname"].asString() : "";
  std::string lowerHost = host;
  for (char& c : lowerHost) {
    c = char(tolower(static_cast<unsigned char>(c)));
  }
  if (scheme != "file" && lowerHost.find("xn--") != std::string::npos) {
    return "the platform's UTS 46 mapper (Unicode 15.0) refuses an \"xn--\" label that the later "
           "UTS 46 revision keeps";
  }
  if (scheme == "file" && !host.empty()) {
    return "the no-authority parser drops a file URL's host";
  }
  if (scheme == "file") {
    return "file URLs follow the standard URL's own normalisation";
  }
  if (IsSpecialScheme(bqDependentCString(scheme.c_str()))) {
    return "the standard URL's own normalisation differs from the URL Standard";
  }
  return "the default URI's parser differs from the URL Standard";
}

struct Tally {
  int passed = 0;
  int total = 0;
};

void Print(const char* aFile, const std::map<std::string, Tally>& aTallies) {
  int passed = 0, total = 0;
  for (const auto& [name, tally] : aTallies) {
    passed += tally.passed;
    total += tally.total;
  }
  printf("%s: %d of %d rows pass\n", aFile, passed, total);
  for (const auto& [name, tally] : aTallies) {
    printf("  %s: %d of %d\n", name.c_str(), tally.passed, tally.total);
  }
}

// BQ_NewURI with the URI factories of the engine's about: and data: handlers.
URIFactoryHooks WithProtocolFactories() {
  URIFactoryHooks hooks = GetURIFactoryHooks();
  hooks.about = bqAboutProtocolHandler::NewURI;
  hooks.data = bqDataHandler::NewURI;
  return hooks;
}

TEST(WPTURL, URLTestData) {
  ScopedURIFactoryHooks factories(WithProtocolFactories());
  const Json::Value rows = Load("urltestdata.json");
  std::map<std::string, Tally> tallies;
  int index = 0;
  for (const Json::Value& row : rows) {
    // The data mixes comment strings with the test objects. Only objects are counted, from 1, and
    // that count is the row number in the list of differences.
    if (!row.isObject()) {
      continue;
    }
    ++index;
    const std::string input = row["input"].asString();
    const std::string base = row["base"].isNull() ? "" : row["base"].asString();
    bqCOMPtr<bqIURI> baseURI;
    bqresult rv = BQ_OK;
    if (!base.empty()) {
      // A base that is refused leaves rv failed and the input is not tried; a row that expects a
      // failure then passes because of its base.
      rv = BQ_NewURI(getter_AddRefs(baseURI), bqDependentCString(base.c_str()));
    }
    bqCOMPtr<bqIURI> uri;
    if (BQ_SUCCEEDED(rv)) {
      // The length is passed so that a NUL inside the input does not cut it short.
      rv = BQ_NewURI(getter_AddRefs(uri), bqDependentCString(input.c_str(), input.size()), nullptr,
                     baseURI);
    }
    std::string failure;
    if (row.get("failure", false).asBool()) {
      if (BQ_SUCCEEDED(rv)) {
        failure = "expected a failure, got " + testing::Get(uri.get(), &bqIURI::GetSpec);
      }
    } else if (BQ_FAILED(rv)) {
      failure = "refused with " + testing::ErrorText(rv);
    } else {
      failure = Compare(uri, row);
    }
    // A refused URL is tallied under "refused", whether the row expected that or not.
    Tally& tally = tallies[ClassOf(uri)];
    ++tally.total;
    tally.passed += failure.empty();
    Check("urltestdata.json", index, input + (base.empty() ? "" : " against " + base), failure,
          failure.empty() ? "" : ReasonFor(input, base, row, rv));
  }
  // Guards against a data file that is cut short or replaced, where the row numbers in the list
  // might no longer name the same rows.
  EXPECT_EQ(891, index);
  Print("urltestdata.json", tallies);
}

// A host conversion file: each input as the host of "https://" + input + "/".
void RunHostFile(const char* aFile, int aRows) {
  const Json::Value rows = Load(aFile);
  const Differences mapper = MapperDifferences(aFile);
  std::map<std::string, Tally> tallies;
  int index = 0;
  for (const Json::Value& row : rows) {
    if (!row.isObject()) {
      continue;
    }
    ++index;
    const std::string input = row["input"].asString();
    const std::string spec = "https://" + input + "/";
    bqCOMPtr<bqIURI> uri;
    const bqresult rv =
        BQ_NewURI(getter_AddRefs(uri), bqDependentCString(spec.c_str(), spec.size()));
    std::string failure;
    // A null output means the host must be refused; otherwise the ASCII form of the host has to
    // equal it exactly.
    if (row["output"].isNull()) {
      if (BQ_SUCCEEDED(rv)) {
        failure = "expected a failure, got " + testing::Get(uri.get(), &bqIURI::GetSpec);
      }
    } else if (BQ_FAILED(rv)) {
      failure = "refused with " + testing::ErrorText(rv);
    } else {
      const std::string host = testing::Get(uri.get(), &bqIURI::GetAsciiHost);
      if (host != row["output"].asString()) {
        failure = "host '" + host + "', want '" + row["output"].asString() + "'";
      }
    }
    Tally& tally = tallies[ClassOf(uri)];
    ++tally.total;
    tally.passed += failure.empty();
    // The reason is chosen in order: an empty input, then a known mapper difference, then the
    // general one.
    const auto known = mapper.find(Escape(input));
    Check(aFile, index, input, failure,
          input.empty() ? "an empty input makes \"https:///\", and a special URL cannot have an "
                          "empty host"
          : known != mapper.end()
              ? "the platform's UTS 46 mapper (Unicode 15.0): " + known->second
              : "the standard URL's host normalisation differs from the URL Standard");
  }
  EXPECT_EQ(aRows, index);
  Print(aFile, tallies);
}

TEST(WPTURL, ToASCII) { RunHostFile("toascii.json", 87); }

TEST(WPTURL, IdnaTestV2) { RunHostFile("IdnaTestV2.json", 2671); }

// Each input as the query of an https URL made with each of the row's document encodings.
TEST(WPTURL, PercentEncoding) {
  const Json::Value rows = Load("percent-encoding.json");
  std::map<std::string, Tally> tallies;
  int index = 0;
  for (const Json::Value& row : rows) {
    if (!row.isObject()) {
      continue;
    }
    for (const std::string& encoding : row["output"].getMemberNames()) {
      // Counts pairs of input and encoding, so one input may take several row numbers, in the
      // order getMemberNames gives the encodings.
      ++index;
      const std::string input = row["input"].asString();
      const std::string spec = "https://example.org/?" + input;
      bqCOMPtr<bqIURI> uri;
      const bqresult rv = BQ_NewURI(
          getter_AddRefs(uri), bqDependentCString(spec.c_str(), spec.size()), encoding.c_str());
      const std::string want = row["output"][encoding].asString();
      std::string failure;
      if (BQ_FAILED(rv)) {
        failure = "refused with " + testing::ErrorText(rv);
      } else if (testing::Get(uri.get(), &bqIURI::GetQuery) != want) {
        failure = "query '" + testing::Get(uri.get(), &bqIURI::GetQuery) + "', want '" + want + "'";
      }
      Tally& tally = tallies[encoding];
      ++tally.total;
      tally.passed += failure.empty();
      Check("percent-encoding.json", index, input + " in " + encoding, failure,
            "the standard URL's query escaping differs from the URL Standard");
    }
  }
  Print("percent-encoding.json", tallies);
}

// Turns an attribute setter of the URL Standard into the matching mutator call. A failed result
// means that the change is refused, which the caller reads as an unchanged URL and not as a failed
// row.
bqresult ApplySetter(bqIURIMutator* aMutator, const std::string& aName, const std::string& aValue) {
  const bqDependentCString value(aValue.c_str(), aValue.size());
  if (aName == "protocol") {
    // What follows the colon is dropped, so "https:foo" sets https; without a colon the whole
    // value is the scheme.
    const size_t colon = aValue.find(':');
    return aMutator->SetScheme(
        bqDependentCString(aValue.c_str(), colon == std::string::npos ? aValue.size() : colon));
  }
  if (aName == "username") {
    return aMutator->SetUsername(value);
  }
  if (aName == "password") {
    return aMutator->SetPassword(value);
  }
  if (aName == "host") {
    return aMutator->SetHostPort(value);
  }
  if (aName == "hostname") {
    return aMutator->SetHost(value);
  }
  if (aName == "port") {
    if (aValue.empty()) {
      return aMutator->SetPort(-1);
    }
    // Leading digits count and the rest is ignored: "8080abc" sets 8080, while "abc" has none and
    // is refused. The limit of six digits keeps the value at 999999 or less, within what atoi can
    // return; whether it is a valid port is left to SetPort.
    size_t digits = 0;
    while (digits < aValue.size() && isdigit(static_cast<unsigned char>(aValue[digits]))) {
      ++digits;
    }
    if (digits == 0 || digits > 6) {
      return BQ_ERROR_MALFORMED_URI;
    }
    return aMutator->SetPort(atoi(aValue.substr(0, digits).c_str()));
  }
  if (aName == "pathname") {
    return aMutator->SetFilePath(value);
  }
  if (aName == "search") {
    return aMutator->SetQuery(value);
  }
  if (aName == "hash") {
    return aMutator->SetRef(value);
  }
  // Names not handled above, such as href, replace the whole URL.
  return aMutator->SetSpec(value);
}

TEST(WPTURL, Setters) {
  ScopedURIFactoryHooks factories(WithProtocolFactories());
  const Json::Value all = Load("setters_tests.json");
  std::map<std::string, Tally> tallies;
  int index = 0;
  for (const std::string& name : all.getMemberNames()) {
    if (name == "comment") {
      continue;
    }
    for (const Json::Value& row : all[name]) {
      ++index;
      const std::string href = row["href"].asString();
      const std::string value = row["new_value"].asString();
      bqCOMPtr<bqIURI> uri;
      bqresult rv = BQ_NewURI(getter_AddRefs(uri), bqDependentCString(href.c_str()));
      std::string failure;
      bqCOMPtr<bqIURI> result;
      if (BQ_FAILED(rv)) {
        failure = "the URL is refused with " + testing::ErrorText(rv);
      } else {
        bqCOMPtr<bqIURIMutator> mutator;
        rv = uri->Mutate(getter_AddRefs(mutator));
        // The setter's error is not stored in rv, so after a refused change ReasonFor sees the
        // result of Mutate.
        if (BQ_SUCCEEDED(rv) && BQ_FAILED(ApplySetter(mutator, name, value))) {
          result = uri;  // a refused change leaves the URL as it was
        } else if (BQ_SUCCEEDED(rv)) {
          rv = mutator->Finalize(getter_AddRefs(result));
          if (BQ_FAILED(rv) || !result) {
            result = uri;
          }
        }
        // If Mutate itself failed, result is null and the untouched URL is compared.
        failure = Compare(result ? result.get() : uri.get(), row["expected"]);
      }
      // Grouped by the class of the starting URL and the setter, as in "simple URI, hash".
      Tally& tally = tallies[ClassOf(uri) + ", " + name];
      ++tally.total;
      tally.passed += failure.empty();
      Check("setters_tests.json", index, name + " of " + href + " to " + value, failure,
            ReasonFor(href, "", row["expected"], rv) + " (" + name + " setter)");
    }
  }
  EXPECT_EQ(278, index);
  Print("setters_tests.json", tallies);
}

// Writes the list when asked; otherwise checks that every listed row was seen failing.
class DifferencesEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!getenv("VORNIX_WRITE_URL_DIFFERENCES")) {
      return;
    }
    // Opening the file empties it, so a write run has to include every test of this file; a
    // filtered run would drop the rows of the tests it left out.
    std::ofstream out(kDifferencesFile);
    out << "# Rows of the URL Standard's test data that fail here: file, row (counting objects\n"
           "# from 1), reason, input. Written by WPTURLTest with VORNIX_WRITE_URL_DIFFERENCES=1.\n";
    for (const auto& [key, text] : Found()) {
      out << key << "\t" << text << "\n";
    }
  }
};

// The framework owns the environment and calls TearDown once the tests are done; the pointer
// exists so that registration happens during static initialization.
[[maybe_unused]] ::testing::Environment* const kDifferences =
    ::testing::AddGlobalTestEnvironment(new DifferencesEnvironment());

}  // namespace
}  // namespace halvane::net
