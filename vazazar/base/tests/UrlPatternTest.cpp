// URL patterns compiled and matched with their regular expressions on a started script engine:
// the URL Pattern standard's own test data (web-platform-tests) as one table, where every row
// that fails must be listed in tests/data/urlpattern-differences.tsv with its reason, and the
// glue's own behaviour (flags, inputs of a result, groups that did not take part, failures).
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "js/src/builtin/RegExp.h"
#include "js/src/gc/GCDriver.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/tests/EngineFixture.h"
#include "vazazar/base/UrlPatternGlue.h"
#include "vazazar/base/tests/URLTestSupport.h"
#include "vazazar/protocol/about/bqAboutProtocolHandler.h"
#include "vazazar/protocol/data/bqDataHandler.h"

namespace halvane::net {
namespace {

namespace up = companion::urlpattern;

// The order is shared by index with up::Component, kGetters and the field tables in GlueInit and
// RunRow. Moving a name here without moving its partner there would compare one component with
// another, for example port with pathname.
constexpr const char* kComponents[] = {"protocol", "username", "password", "hostname",
                                       "port",     "pathname", "search",   "hash"};

std::string Str(const bqACString& aText) { return std::string(aText.Data(), aText.Length()); }

up::Init InitFrom(const Json::Value& aObject) {
  up::Init init;
  for (size_t i = 0; i < up::kComponentCount; ++i) {
    if (aObject.isMember(kComponents[i])) {
      init.Field(up::Component(i)) = aObject[kComponents[i]].asString();
    }
  }
  if (aObject.isMember("baseURL")) init.baseURL = aObject["baseURL"].asString();
  return init;
}

// Builds the input side of a match, where InitFrom builds the pattern side. Text and presence are
// separate fields here, so {"search": ""} gives an empty string with mPresent true, while {}
// leaves mPresent untouched.
UrlPatternInit GlueInit(const Json::Value& aObject) {
  UrlPatternInit init;
  UrlPatternOptionalString* fields[] = {&init.mProtocol, &init.mUsername, &init.mPassword,
                                        &init.mHostname, &init.mPort,     &init.mPathname,
                                        &init.mSearch,   &init.mHash};
  for (size_t i = 0; i < up::kComponentCount; ++i) {
    if (aObject.isMember(kComponents[i])) {
      fields[i]->mString.AssignChars(aObject[kComponents[i]].asCString());
      fields[i]->mPresent = true;
    }
  }
  if (aObject.isMember("baseURL")) {
    init.mBaseURL.mString.AssignChars(aObject["baseURL"].asCString());
    init.mBaseURL.mPresent = true;
  }
  return init;
}

std::unique_ptr<UrlPattern> Compile(const Json::Value& aArgs, std::string* aError) {
  // The constructor's two forms: (input, options) and (input, base URL, options); a dictionary
  // in the base URL's place is converted to the string "[object Object]".
  up::Options options;
  const Json::Value* base = nullptr;
  const Json::Value kObjectText("[object Object]");
  const Json::Value* optionsArg = nullptr;
  // With two arguments the type of the second decides: an object such as {"ignoreCase": true} is
  // the options and leaves no base, while a string is the base and leaves the options at their
  // defaults. With three, the second is the base whatever its type and the third is the options.
  if (aArgs.size() == 2 && aArgs[1].isObject()) {
    optionsArg = &aArgs[1];
  } else if (aArgs.size() >= 2) {
    base = aArgs[1].isString() ? &aArgs[1] : &kObjectText;
    if (aArgs.size() >= 3) optionsArg = &aArgs[2];
  }
  if (optionsArg && optionsArg->isObject() && optionsArg->isMember("ignoreCase")) {
    options.ignoreCase = (*optionsArg)["ignoreCase"].asBool();
  }
  // A dictionary input, or no input at all, is an init and cannot be joined by a base URL
  // argument; its base belongs in the baseURL member. No arguments at all gives an empty init.
  if (aArgs.empty() || aArgs[0].isObject()) {
    if (base) {
      *aError = "a base URL with an init";
      return nullptr;
    }
    return UrlPattern::Create(aArgs.empty() ? up::Init() : InitFrom(aArgs[0]), options, aError);
  }
  const std::string baseText = base ? base->asString() : std::string();
  return UrlPattern::Create(aArgs[0].asString(), base ? &baseText : nullptr, options, aError);
}

bqAutoCStringN<64> (*const kGetters[])(const UrlPattern*) = {
    UrlPatternGetProtocol, UrlPatternGetUsername, UrlPatternGetPassword, UrlPatternGetHostname,
    UrlPatternGetPort,     UrlPatternGetPathname, UrlPatternGetSearch,   UrlPatternGetHash};

// A row without the member passes a null value here; looping over that visits nothing, so the
// answer is false.
bool Listed(const Json::Value& aArray, const char* aName) {
  for (const Json::Value& value : aArray) {
    if (value.asString() == aName) return true;
  }
  return false;
}

// The component string a row expects when it does not say: what the test data's own harness
// derives from the constructor's arguments.
std::string DefaultExpected(const Json::Value& aRow, size_t aIndex) {
  const char* name = kComponents[aIndex];
  const Json::Value& args = aRow["pattern"];
  // The order of the checks sets their priority: exactly empty, then the pattern's own non-empty
  // text, then a wildcard after an earlier given component, then the base URL's part, then a
  // wildcard.
  if (Listed(aRow["exactly_empty_components"], name)) return "";
  const bool object = !args.empty() && args[0].isObject();
  if (object && args[0].isMember(name) && !args[0][name].asString().empty()) {
    return args[0][name].asString();
  }
  // For each component, the ones whose presence in the init stops it inheriting from the base URL.
  // An init with pathname "/a" and a base URL takes protocol, hostname and port from the base, but
  // search and hash become "*" because pathname comes before them.
  static const std::map<std::string, std::vector<std::string>> kEarlier = {
      {"protocol", {}},
      {"username", {}},
      {"password", {}},
      {"hostname", {"protocol"}},
      {"port", {"protocol", "hostname"}},
      {"pathname", {"protocol", "hostname", "port"}},
      {"search", {"protocol", "hostname", "port", "pathname"}},
      {"hash", {"protocol", "hostname", "port", "pathname", "search"}}};
  if (object) {
    for (const std::string& earlier : kEarlier.at(name)) {
      if (args[0].isMember(earlier)) return "*";
    }
  }
  std::string base;
  if (object && args[0].isMember("baseURL")) {
    base = args[0]["baseURL"].asString();
  } else if (args.size() > 1 && args[1].isString()) {
    base = args[1].asString();
  }
  // Indexes 1 and 2 are username and password, which are not taken from the base URL and fall
  // through to "*". A base that cannot be processed falls through as well.
  if (!base.empty() && aIndex != 1 && aIndex != 2) {
    const std::optional<up::ComponentStrings> parts = up::ProcessMatchInput(base, nullptr);
    if (parts) return (*parts)[aIndex];
  }
  return "*";
}

// An unordered_map has no fixed order, so the groups are sorted by name before they become text
// that can be compared with ExpectedGroupsText. The quotes keep a group that took no part apart
// from an empty one: {bar: undefined, } against {bar: '', }.
std::string GroupsText(const std::unordered_map<std::string, std::optional<std::string>>& aGroups) {
  std::map<std::string, std::string> sorted;
  for (const auto& [name, value] : aGroups) sorted[name] = value ? "'" + *value + "'" : "undefined";
  std::string out = "{";
  for (const auto& [name, value] : sorted) out += name + ": " + value + ", ";
  return out + "}";
}

// Has to write the same format as GroupsText, down to the trailing comma and space, since RunRow
// compares the two strings.
std::string ExpectedGroupsText(const Json::Value& aGroups) {
  std::map<std::string, std::string> sorted;
  for (const std::string& name : aGroups.getMemberNames()) {
    sorted[name] = aGroups[name].isNull() ? "undefined" : "'" + aGroups[name].asString() + "'";
  }
  std::string out = "{";
  for (const auto& [name, value] : sorted) out += name + ": " + value + ", ";
  return out + "}";
}

// Runs one row; the first difference from what it expects, or "" when it passes.
std::string RunRow(const Json::Value& aRow) {
  // Goes from the outside in: compile, pattern strings, test and exec outcome, the inputs of the
  // result, then the component results. The first difference returns, so a listed row may have
  // further differences behind the reported one.
  std::string error;
  std::unique_ptr<UrlPattern> pattern = Compile(aRow["pattern"], &error);
  const Json::Value& expectedObj = aRow["expected_obj"];
  if (expectedObj.isString() && expectedObj.asString() == "error") {
    return pattern ? "the pattern compiles but should fail" : "";
  }
  if (!pattern) return "the pattern fails: " + error;
  for (size_t i = 0; i < up::kComponentCount; ++i) {
    const std::string want = expectedObj.isMember(kComponents[i])
                                 ? expectedObj[kComponents[i]].asString()
                                 : DefaultExpected(aRow, i);
    const std::string got = Str(kGetters[i](pattern.get()));
    if (got != want) {
      return std::string(kComponents[i]) + " pattern: got '" + got + "', want '" + want + "'";
    }
  }
  const Json::Value& inputs = aRow["inputs"];
  const Json::Value& expected = aRow["expected_match"];
  UrlPatternInput input;
  std::string baseText;
  const bool hasBase = inputs.size() > 1 && inputs[1].isString();
  if (hasBase) baseText = inputs[1].asString();
  if (inputs.empty() || inputs[0].isObject()) {
    input = UrlPatternInput(GlueInit(inputs.empty() ? Json::Value(Json::objectValue) : inputs[0]));
  } else {
    input = UrlPatternInput(bqCString(inputs[0].asCString()));
  }
  if (expected.isString() && expected.asString() == "error") {
    // The one refused call shape: an init with a separate base URL (a TypeError of the binding).
    return input.mKind == UrlPatternInput::kInit && hasBase ? "" : "expected an error";
  }
  bqCString base(baseText.c_str());
  const bqACString* basePtr = hasBase ? &base : nullptr;
  // test() and exec() are separate entry points, so both are run and held to the same expectation;
  // an object in expected_match means a match, and null means none.
  const bool tested = UrlPatternTest(pattern.get(), input, basePtr);
  const std::optional<UrlPatternResult> result = UrlPatternExec(pattern.get(), input, basePtr);
  const bool want = expected.isObject();
  if (tested != want) return std::string("test() gives ") + (tested ? "a match" : "no match");
  if (result.has_value() != want)
    return std::string("exec() gives ") + (result ? "a match" : "no match");
  if (!want) return "";
  const Json::Value& wantInputs = expected.isMember("inputs") ? expected["inputs"] : inputs;
  if (result->mInputs.size() != wantInputs.size()) return "exec() inputs: wrong count";
  for (Json::ArrayIndex i = 0; i < wantInputs.size(); ++i) {
    const UrlPatternInput& got = result->mInputs[i];
    if (wantInputs[i].isString()) {
      if (got.mKind != UrlPatternInput::kString || Str(got.mString) != wantInputs[i].asString()) {
        return "exec() inputs[" + std::to_string(i) + "] differs";
      }
      continue;
    }
    const UrlPatternOptionalString* fields[] = {
        &got.mInit.mProtocol, &got.mInit.mUsername, &got.mInit.mPassword, &got.mInit.mHostname,
        &got.mInit.mPort,     &got.mInit.mPathname, &got.mInit.mSearch,   &got.mInit.mHash};
    for (size_t c = 0; c < up::kComponentCount; ++c) {
      const bool present = wantInputs[i].isMember(kComponents[c]);
      if (fields[c]->mPresent != present ||
          (present && Str(fields[c]->mString) != wantInputs[i][kComponents[c]].asString())) {
        return "exec() inputs[" + std::to_string(i) + "]." + kComponents[c] + " differs";
      }
    }
  }
  const std::optional<UrlPatternComponentResult>* slots[] = {
      &result->mProtocol, &result->mUsername, &result->mPassword, &result->mHostname,
      &result->mPort,     &result->mPathname, &result->mSearch,   &result->mHash};
  for (size_t c = 0; c < up::kComponentCount; ++c) {
    const char* name = kComponents[c];
    std::string wantInput;
    std::string wantGroups;
    if (expected.isMember(name)) {
      wantInput = expected[name]["input"].asString();
      wantGroups = ExpectedGroupsText(expected[name]["groups"]);
    } else {
      // A component the row leaves out must have matched an empty input. A "*" pattern then
      // captures the empty string as group 0, while an exactly empty pattern has no groups. The
      // literals follow the format of GroupsText.
      wantGroups = Listed(aRow["exactly_empty_components"], name) ? "{}" : "{0: '', }";
    }
    if (!slots[c]->has_value()) return std::string("exec() has no ") + name;
    const UrlPatternComponentResult& got = **slots[c];
    if (Str(got.mInput) != wantInput) {
      return std::string("exec() ") + name + ".input: got '" + Str(got.mInput) + "', want '" +
             wantInput + "'";
    }
    if (GroupsText(got.mGroups) != wantGroups) {
      return std::string("exec() ") + name + ".groups: got " + GroupsText(got.mGroups) + ", want " +
             wantGroups;
    }
  }
  return "";
}

std::map<int, std::string> ListedDifferences() {
  std::map<int, std::string> out;
  std::ifstream in(VORNIX_URLPATTERN_DIFFERENCES);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    // Keyed by the number before the first tab, the zero-based row index that StandardTestData
    // looks up; the rest of the line is the reason. A line whose first field does not start with a
    // number makes stoi throw.
    out[std::stoi(line.substr(0, tab))] = line.substr(tab + 1);
  }
  return out;
}

// The data file holds lone surrogates as escapes, which the JSON reader refuses; a script string
// holding one reaches the engine as U+FFFD, so the escape becomes that.
std::string ReplaceLoneSurrogateEscapes(const std::string& aText) {
  auto unitAt = [&](size_t aAt, uint32_t* aUnit) {
    if (aAt + 6 > aText.size() || aText[aAt] != '\\' || aText[aAt + 1] != 'u') return false;
    char* end = nullptr;
    const std::string hex = aText.substr(aAt + 2, 4);
    *aUnit = uint32_t(strtoul(hex.c_str(), &end, 16));
    return end == hex.c_str() + 4;
  };
  std::string out;
  for (size_t i = 0; i < aText.size();) {
    uint32_t unit = 0;
    // Other escapes are copied as a pair. Without this, the second backslash of an escaped
    // backslash followed by the plain text ud800 would be taken for the start of a surrogate
    // escape.
    if (aText[i] == '\\' && i + 1 < aText.size() && aText[i + 1] != 'u') {
      out.append(aText, i, 2);
      i += 2;
      continue;
    }
    if (!unitAt(i, &unit) || unit < 0xD800 || unit > 0xDFFF) {
      out += aText[i++];
      continue;
    }
    uint32_t low = 0;
    // A high surrogate directly followed by a low one is a valid pair and its twelve characters
    // stay: D83D then DE00 is kept. With D83D followed by another D83D, the first is replaced
    // alone and the second is looked at afresh, so it can still pair with what follows. A low one
    // on its own exceeds DBFF and is replaced too.
    if (unit <= 0xDBFF && unitAt(i + 6, &low) && low >= 0xDC00 && low <= 0xDFFF) {
      out.append(aText, i, 12);
      i += 12;
      continue;
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

class UrlPatternGlueTest : public js::EngineFixture {};

TEST_F(UrlPatternGlueTest, StandardTestData) {
  if (std::string(VORNIX_WPT_URL_DIR).empty()) {
    GTEST_SKIP() << "the URL test data archive is not there";
  }
  std::ifstream in(std::string(VORNIX_WPT_URL_DIR "/tests/wpt/urlpatterntestdata.json"));
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = ReplaceLoneSurrogateEscapes(text.str());
  Json::Value rows;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  ASSERT_TRUE(reader->parse(json.data(), json.data() + json.size(), &rows, &errors)) << errors;
  // The about: and data: URLs of the rows are made by their protocol handlers' URI factories.
  URIFactoryHooks hooks = GetURIFactoryHooks();
  hooks.about = bqAboutProtocolHandler::NewURI;
  hooks.data = bqDataHandler::NewURI;
  ScopedURIFactoryHooks factories(hooks);
  const std::map<int, std::string> listed = ListedDifferences();
  // Setting the variable, whatever its value, turns the run into a report: the failing rows are
  // printed with their index first, the form ListedDifferences reads, and no row is checked
  // against the list.
  const bool write = getenv("VORNIX_WRITE_URLPATTERN_DIFFERENCES") != nullptr;
  int passed = 0;
  for (Json::ArrayIndex i = 0; i < rows.size(); ++i) {
    const std::string failure = RunRow(rows[i]);
    Json::StreamWriterBuilder writer;
    // Without indentation the writer puts a value on a single line, which the line-based list
    // needs.
    writer["indentation"] = "";
    const std::string text = Json::writeString(writer, rows[i]["pattern"]) + " " +
                             Json::writeString(writer, rows[i]["inputs"]);
    if (failure.empty()) ++passed;
    if (write) {
      if (!failure.empty()) printf("%u\t%s\t%s\n", i, failure.c_str(), text.c_str());
      continue;
    }
    // The list is checked both ways: a row that starts to pass has to be removed from it, and one
    // that starts to fail has to be added.
    if (failure.empty()) {
      EXPECT_EQ(listed.count(int(i)), 0u) << "row " << i << " passes but is listed: " << text;
    } else {
      EXPECT_EQ(listed.count(int(i)), 1u) << "row " << i << " " << text << ": " << failure;
    }
  }
  printf("urlpatterntestdata.json: %d of %u rows pass\n", passed, rows.size());
}

// A failed compile is recorded with EXPECT, which does not stop the test, and returns null;
// callers therefore ASSERT on the pointer before using it.
std::unique_ptr<UrlPattern> MustCompile(const up::Init& aInit, bool aIgnoreCase = false) {
  up::Options options;
  options.ignoreCase = aIgnoreCase;
  std::string error;
  std::unique_ptr<UrlPattern> pattern = UrlPattern::Create(aInit, options, &error);
  EXPECT_TRUE(pattern) << error;
  return pattern;
}

up::Init PathnameInit(const char* aPathname) {
  up::Init init;
  init.pathname = aPathname;
  return init;
}

UrlPatternInput URLInput(const char* aURL) { return UrlPatternInput(bqCString(aURL)); }

TEST_F(UrlPatternGlueTest, RegExpFlags) {
  struct Row {
    const char* what;
    const char* pathname;
    bool ignoreCase;
    const char* url;
    bool matches;
  };
  // The last two rows use the same pattern: the class is a to z minus the vowels, so b matches and
  // a does not. Together they show that -- really subtracts and does not merely compile.
  static const Row kRows[] = {
      {"case kept without ignoreCase", "/foo", false, "https://a.test/FOO", false},
      {"ignoreCase compiles with i", "/foo", true, "https://a.test/FOO", true},
      {"set difference needs the v flag", "/([[a-z]--[aeiou]])", false, "https://a.test/b", true},
      {"set difference excludes", "/([[a-z]--[aeiou]])", false, "https://a.test/a", false},
  };
  for (const Row& row : kRows) {
    std::unique_ptr<UrlPattern> pattern = MustCompile(PathnameInit(row.pathname), row.ignoreCase);
    ASSERT_TRUE(pattern) << row.what;
    const UrlPatternInput input = URLInput(row.url);
    EXPECT_EQ(UrlPatternTest(pattern.get(), input, nullptr), row.matches) << row.what;
    EXPECT_EQ(UrlPatternExec(pattern.get(), input, nullptr).has_value(), row.matches) << row.what;
  }
}

TEST_F(UrlPatternGlueTest, ExecInputsAndAbsentGroups) {
  std::unique_ptr<UrlPattern> pattern = MustCompile(PathnameInit("/foo/:bar?"));
  ASSERT_TRUE(pattern);
  const bqCString base("https://example.com/");
  // "foo" is resolved against the base to the pathname /foo. The result has to echo the raw input
  // and the base, not the resolved URL, hence two entries.
  const std::optional<UrlPatternResult> result =
      UrlPatternExec(pattern.get(), URLInput("foo"), &base);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->mInputs.size(), 2u);
  EXPECT_EQ(Str(result->mInputs[0].mString), "foo");
  EXPECT_EQ(Str(result->mInputs[1].mString), "https://example.com/");
  ASSERT_TRUE(result->mPathname);
  EXPECT_EQ(Str(result->mPathname->mInput), "/foo");
  // The group has to be in the map without a value: a missing key and a group that took no part
  // are different results.
  ASSERT_EQ(result->mPathname->mGroups.count("bar"), 1u);
  EXPECT_FALSE(result->mPathname->mGroups.at("bar").has_value());

  UrlPatternInit init;
  init.mPathname.mString.AssignChars("/foo/x");
  init.mPathname.mPresent = true;
  const std::optional<UrlPatternResult> fromInit =
      UrlPatternExec(pattern.get(), UrlPatternInput(init), nullptr);
  ASSERT_TRUE(fromInit);
  ASSERT_EQ(fromInit->mInputs.size(), 1u);
  EXPECT_EQ(fromInit->mInputs[0].mKind, UrlPatternInput::kInit);
  EXPECT_EQ(fromInit->mPathname->mGroups.at("bar"), std::optional<std::string>("x"));
}

TEST_F(UrlPatternGlueTest, RegExpsSurviveCollections) {
  std::unique_ptr<UrlPattern> pattern = MustCompile(PathnameInit("/books/:id(\\d+)"));
  ASSERT_TRUE(pattern);
  // A full shrinking collection can free or move a script object that is not rooted. Matching
  // after each round, with an input that fits and one that does not, shows that the compiled
  // expressions still work.
  for (int round = 0; round < 3; ++round) {
    JS::PrepareForFullGC(cx());
    JS::NonIncrementalGC(cx(), JS::GCOptions::Shrink, JS::GCReason::API);
    const std::optional<UrlPatternResult> result =
        UrlPatternExec(pattern.get(), URLInput("https://a.test/books/42"), nullptr);
    ASSERT_TRUE(result) << round;
    EXPECT_EQ(result->mPathname->mGroups.at("id"), std::optional<std::string>("42"));
    EXPECT_FALSE(UrlPatternTest(pattern.get(), URLInput("https://a.test/books/x"), nullptr));
  }
}

TEST_F(UrlPatternGlueTest, InputsThatDoNotProcessFail) {
  // An empty init gives a pattern without constraints, so a false answer in these rows comes from
  // the input failing to process and not from a mismatch.
  std::unique_ptr<UrlPattern> pattern = MustCompile(up::Init());
  ASSERT_TRUE(pattern);
  const bqCString badBase("not a url");
  UrlPatternInit badPort;
  badPort.mPort.mString.AssignChars("port");
  badPort.mPort.mPresent = true;
  struct Row {
    const char* what;
    UrlPatternInput input;
    const bqACString* base;
  };
  const Row kRows[] = {
      {"relative URL without a base", URLInput("/relative"), nullptr},
      {"base URL that does not parse", URLInput("/relative"), &badBase},
      {"init whose port does not canonicalise", UrlPatternInput(badPort), nullptr},
  };
  for (const Row& row : kRows) {
    EXPECT_FALSE(UrlPatternTest(pattern.get(), row.input, row.base)) << row.what;
    EXPECT_FALSE(UrlPatternExec(pattern.get(), row.input, row.base)) << row.what;
  }
}

// A script exception left pending on the context would surface in whatever script runs next, so a
// failed compile must not leave one. The check is made through Create and then on the glue
// function directly.
TEST_F(UrlPatternGlueTest, BadRegExpLeavesNoPendingException) {
  std::string error;
  EXPECT_FALSE(UrlPattern::Create(PathnameInit("/([a-)"), up::Options(), &error));
  EXPECT_FALSE(cx()->IsExceptionPending());
  const std::u16string source = u"(";
  EXPECT_EQ(UrlPatternCompileRegExp(source.data(), source.size(), u"v", 1), nullptr);
  EXPECT_FALSE(cx()->IsExceptionPending());
  UrlPatternFreeRegExp(nullptr);
}

TEST_F(UrlPatternGlueTest, NoScriptContextOnTheThreadFails) {
  // Starts as true so that a body that never runs fails the test. The inner block joins the thread
  // before created is read, which is why a plain bool is enough.
  bool created = true;
  {
    testing::TestThread thread([&] {
      std::string error;
      created = UrlPattern::Create(PathnameInit("/a"), up::Options(), &error) != nullptr;
    });
  }
  EXPECT_FALSE(created);
}

using UrlPatternGlueDeathTest = UrlPatternGlueTest;

TEST_F(UrlPatternGlueDeathTest, HugeInputStops) {
  // The started engine has helper threads; the child starts afresh rather than from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::u16string source = u"a";
  void* regexp = UrlPatternCompileRegExp(source.data(), source.size(), u"v", 1);
  ASSERT_NE(regexp, nullptr);
  const char input[] = "a";
  bool matched = false;
  up::Captures captures;
  // The buffer has two bytes while the length claims 2147483647, so the size check has to stop the
  // process before the input is read. The parent does not execute the statement, which leaves its
  // own regexp to be freed below.
  EXPECT_DEATH((void)UrlPatternMatchRegExp(regexp, input, 0x7FFFFFFF, true, &matched, &captures),
               "string is too large");
  UrlPatternFreeRegExp(regexp);
}

}  // namespace
}  // namespace halvane::net
