// The import-map parser over a started engine and the real URL parser: thrown errors with their
// numbers and texts, warnings in order, and the normalised, ordered maps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js/loader/ImportMap.h"
#include "js/src/public/ErrorAPI.h"
#include "js/src/public/ExceptionAPI.h"
#include "js/src/public/JSONAPI.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/tests/RealmFixture.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqConsoleService.h"
#include "kelcom/services/bqIScriptError.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "vazazar/base/URICreation.h"

namespace JS::loader {
namespace {

// Outside the range of real message numbers, so a case that expects no error compares equal to a
// PendingError left at its defaults.
constexpr int kNoError = -1;

// The parser logs from the first map on.
class LoggingEnvironment : public testing::Environment {
 public:
  // Runs once, before the first test of the program, so the log modules are ready when the first
  // map is parsed.
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
// The variable exists for its initializer, which registers the environment before main starts the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] testing::Environment* const sLogging =
    testing::AddGlobalTestEnvironment(new LoggingEnvironment);

// Lets expectations compare as plain UTF-8 strings; a failed conversion is recorded as a test
// failure but does not stop the test.
std::string Utf8(const bqAString& aText) {
  bqCString out;
  EXPECT_TRUE(AppendUtf16AsUtf8(out, aText.BeginReading(), aText.Length(), 0));
  return std::string(out.BeginReading(), out.Length());
}

// The parser takes UTF-16, while the test texts are written as UTF-8 literals, so each one passes
// through here first.
std::u16string Utf16(const std::string& aText) {
  bqString out;
  AssignUtf8AsUtf16(out, std::span<const char>(aText.data(), aText.size()));
  return std::u16string(out.BeginReading(), out.Length());
}

// Each warning as "Name" or "Name(param|param)".
class RecordingReporter final : public ImportMapWarningReporter {
 public:
  // The first parameter opens the bracket and later ones are joined with a bar: the parameters
  // "pkg/" and "u" give "Name(pkg/|u)". Without parameters the bare name is kept, with no
  // brackets.
  void ReportWarning(const char* aMessageName, const bqTArray<bqString>& aParams) override {
    std::string line = aMessageName;
    for (uint32_t i = 0; i < aParams.Length(); ++i) {
      line += (i == 0 ? "(" : "|") + Utf8(aParams[i]);
    }
    if (!aParams.IsEmpty()) {
      line += ")";
    }
    warnings.push_back(line);
  }
  // Kept in the order of the reports, because the tests check the order of warnings as well as
  // their texts.
  std::vector<std::string> warnings;
};

// Each entry as "key => url" or "key => blocked".
std::vector<std::string> Describe(const SpecifierMap& aMap) {
  // Follows the order of the entries in the map, so comparing the result also checks the sorting.
  // A null url is how a map marks a blocked specifier.
  std::vector<std::string> out;
  for (const SpecifierMap::Entry& entry : aMap.Entries()) {
    std::string url = "blocked";
    if (entry.url) {
      bqCString spec;
      URISpecOrFailureText(entry.url, spec);
      url = std::string(spec.BeginReading(), spec.Length());
    }
    out.push_back(Utf8(entry.key) + " => " + url);
  }
  return out;
}

// Plain copies of the report's fields, so an expectation can look at them after the exception has
// been cleared and the report released.
struct PendingError {
  int number = kNoError;
  int kind = -1;
  std::string message;
};

class ImportMapTest : public js::test::RealmTest {
 protected:
  // The URL parser reaches its services through the component manager.
  void SetUp() override {
    // The thread is marked before the component manager starts, and both come before the realm and
    // the first URL. ASSERT_EQ ends the set-up at once if the manager does not start.
    halvane::MarkCurrentThreadAsMain();
    ASSERT_EQ(bqComponentManager::InitGlobal(), BQ_OK);
    RealmTest::SetUp();
    NewGlobal();
    ASSERT_EQ(
        BQ_NewURI(getter_AddRefs(mBase), bqDependentCString("https://example.com/app/index.html")),
        BQ_OK);
  }

  // Uses the fixture's base URL, whose directory is /app/. On failure the result is null and the
  // exception stays pending, so a test calls TakeError before it parses again.
  std::unique_ptr<ImportMap> Parse(const std::string& aText, RecordingReporter* aReporter) {
    std::u16string text = Utf16(aText);
    return ImportMap::ParseFromText(mCx, text.data(), uint32_t(text.size()), mBase, aReporter);
  }

  // The pending error (cleared), or kNoError when nothing is pending.
  PendingError TakeError() {
    PendingError error;
    JS::Value exception;
    if (!JS::FetchPendingException(mCx, &exception)) {
      return error;
    }
    // The holder owns the report, so the message is copied into a std::string before the holder
    // goes out of scope. An exception without a report is still cleared, but leaves the number at
    // kNoError.
    JS::ErrorReportHolder holder;
    if (exception.IsObject() &&
        JS::ErrorReportFromErrorObject(mCx, exception.ToObjectOrNull(), &holder) &&
        holder.report()) {
      error.number = int(holder.report()->errorNumber);
      error.kind = holder.report()->exceptionType;
      error.message = holder.report()->message ? holder.report()->message : "";
    }
    JS::ClearPendingException(mCx);
    return error;
  }

  void TearDown() override {
    // The URL is released first, while the component manager still runs. The realm goes next, then
    // the queued events are run, and only then is the manager shut down.
    mBase = nullptr;
    RealmTest::TearDown();
    halvane::ProcessPendingMainThreadEvents();
    bqComponentManager::ShutdownGlobal();
    // The flag is process-wide, so it is reset here for the set-up of the next test. The thread is
    // unmarked last.
    halvane::components::SetKelcomShuttingDown(false);
    halvane::detail::UnmarkCurrentThreadAsMain();
  }

  bqCOMPtr<bqIURI> mBase;
};

TEST_F(ImportMapTest, TextsGiveTheirErrorsWarningsAndImports) {
  struct Case {
    const char* name;
    const char* text;
    int error;
    std::vector<std::string> warnings;
    std::vector<std::string> imports;  // empty with hasImports false: no "imports" map
    bool hasImports;
  } cases[] = {
      {"array", "[1, 2]", JSMSG_IMPORT_MAPS_NOT_A_MAP, {}, {}, false},
      {"number", "42", JSMSG_IMPORT_MAPS_NOT_A_MAP, {}, {}, false},
      {"string", "\"imports\"", JSMSG_IMPORT_MAPS_NOT_A_MAP, {}, {}, false},
      {"null", "null", JSMSG_IMPORT_MAPS_NOT_A_MAP, {}, {}, false},
      {"empty object", "{}", kNoError, {}, {}, false},
      {"imports array", R"({"imports": []})", JSMSG_IMPORT_MAPS_IMPORTS_NOT_A_MAP, {}, {}, false},
      {"imports null", R"({"imports": null})", JSMSG_IMPORT_MAPS_IMPORTS_NOT_A_MAP, {}, {}, false},
      {"imports number", R"({"imports": 3})", JSMSG_IMPORT_MAPS_IMPORTS_NOT_A_MAP, {}, {}, false},
      {"scopes array", R"({"scopes": []})", JSMSG_IMPORT_MAPS_SCOPES_NOT_A_MAP, {}, {}, false},
      {"integrity string",
       R"({"integrity": "x"})",
       JSMSG_IMPORT_MAPS_INTEGRITY_NOT_A_MAP,
       {},
       {},
       false},
      {"scope value",
       R"({"scopes": {"/s/": 1}})",
       JSMSG_IMPORT_MAPS_SCOPE_VALUE_NOT_A_MAP,
       {},
       {},
       false},
      {"empty imports", R"({"imports": {}})", kNoError, {}, {}, true},
      {"empty key",
       R"({"imports": {"": "/a.js", "x": "/x.js"}})",
       kNoError,
       {"ImportMapEmptySpecifierKeys"},
       {"x => https://example.com/x.js"},
       true},
      {"number address",
       R"({"imports": {"a": 1}})",
       kNoError,
       {"ImportMapAddressesNotStrings"},
       {"a => blocked"},
       true},
      {"object address",
       R"({"imports": {"a": {}}})",
       kNoError,
       {"ImportMapAddressesNotStrings"},
       {"a => blocked"},
       true},
      {"invalid address",
       R"({"imports": {"a": "not a url"}})",
       kNoError,
       {"ImportMapInvalidAddress(not a url)"},
       {"a => blocked"},
       true},
      {"slash key without slash address",
       R"({"imports": {"pkg/": "/lib/main.js"}})",
       kNoError,
       {"ImportMapAddressNotEndsWithSlash(pkg/|https://example.com/lib/main.js)"},
       {"pkg/ => blocked"},
       true},
      {"slash key with slash address",
       R"({"imports": {"pkg/": "/lib/"}})",
       kNoError,
       {},
       {"pkg/ => https://example.com/lib/"},
       true},
      {"relative and bare keys",
       R"({"imports": {"./a.js": "/b.js", "../up.js": "./u.js", "moment": "https://cdn.test/m.js"}})",
       kNoError,
       {},
       {"moment => https://cdn.test/m.js",
        "https://example.com/up.js => https://example.com/app/u.js",
        "https://example.com/app/a.js => https://example.com/b.js"},
       true},
      {"absolute key",
       R"({"imports": {"https://a.test/x": "/y"}})",
       kNoError,
       {},
       {"https://a.test/x => https://example.com/y"},
       true},
      {"descending order",
       R"({"imports": {"a": "/a", "ab": "/ab", "b": "/b"}})",
       kNoError,
       {},
       {"b => https://example.com/b", "ab => https://example.com/ab", "a => https://example.com/a"},
       true},
      {"same normalised key: later wins",
       R"({"imports": {"./x": "/first", "https://example.com/app/x": "/second"}})",
       kNoError,
       {},
       {"https://example.com/app/x => https://example.com/second"},
       true},
      {"unknown top-level keys after the members' warnings",
       R"({"foo": 1, "imports": {"": "/x", "q": 2}, "Scopes": {}})",
       kNoError,
       {"ImportMapEmptySpecifierKeys", "ImportMapAddressesNotStrings",
        "ImportMapInvalidTopLevelKey(foo)", "ImportMapInvalidTopLevelKey(Scopes)"},
       {"q => blocked"},
       true},
      {"index keys in the engine's order",
       R"({"imports": {}, "2": 0, "1": 0})",
       kNoError,
       {"ImportMapInvalidTopLevelKey(1)", "ImportMapInvalidTopLevelKey(2)"},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingReporter reporter;
    std::unique_ptr<ImportMap> map = Parse(c.text, &reporter);
    // Taken straight after the parse, so a thrown error cannot leak into the next case. When
    // nothing is pending the number is kNoError, which is also what the successful cases expect.
    PendingError error = TakeError();
    EXPECT_EQ(error.number, c.error);
    EXPECT_EQ(reporter.warnings, c.warnings);
    // A failing text must give no map at all, not a partial one, and the structural errors in this
    // table are TypeErrors.
    if (c.error != kNoError) {
      EXPECT_EQ(map, nullptr);
      EXPECT_EQ(error.kind, JSEXN_TYPEERR);
      continue;
    }
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->Imports().has_value(), c.hasImports);
    if (map->Imports()) {
      EXPECT_EQ(Describe(*map->Imports()), c.imports);
    }
    // No successful case in the table has a "scopes" or "integrity" member; "Scopes" with a
    // capital is merely an unknown key. Absent members must stay absent rather than become empty
    // maps.
    EXPECT_FALSE(map->Scopes().has_value());
    EXPECT_FALSE(map->Integrity().has_value());
  }
}

TEST_F(ImportMapTest, InvalidJsonThrowsTheParseErrorWithTheParsersMessage) {
  // The texts cover an unclosed object, a missing value, empty input, single quotes and a trailing
  // comma.
  for (const char* text : {"{", "{\"imports\": }", "", "{'a': 1}", "[1,]"}) {
    SCOPED_TRACE(text);
    std::u16string chars = Utf16(text);
    JS::Value ignored;
    // The plain JSON parser runs first on the same text. Its message is then the expected tail of
    // the import-map error, so the test does not fix the parser's wording.
    ASSERT_FALSE(JS::ParseJSONText(mCx, chars.data(), uint32_t(chars.size()), &ignored));
    // Also clears the exception, so the import-map parse below starts with nothing pending.
    PendingError parser = TakeError();
    ASSERT_EQ(parser.kind, JSEXN_SYNTAXERR);
    ASSERT_FALSE(parser.message.empty());

    RecordingReporter reporter;
    EXPECT_EQ(Parse(text, &reporter), nullptr);
    PendingError error = TakeError();
    EXPECT_EQ(error.number, JSMSG_IMPORT_MAPS_PARSE_FAILED);
    EXPECT_EQ(error.kind, JSEXN_SYNTAXERR);
    // The import-map error keeps the SyntaxError kind but has its own number, and its message is a
    // fixed prefix followed by the parser's own text.
    EXPECT_EQ(error.message, "Failed to parse import map: Invalid JSON format. " + parser.message);
    EXPECT_TRUE(reporter.warnings.empty());
  }
}

TEST_F(ImportMapTest, ErrorsCarryTheirTexts) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[]", "the top-level value needs to be a JSON object"},
      {R"({"imports": []})", "the imports top-level key needs to be a JSON object"},
      {R"({"scopes": 1})", "the scopes top-level key needs to be a JSON object"},
      {R"({"scopes": {"/p/": "x"}})",
       "the value of the scope with prefix '/p/' needs to be a JSON object"},
      {R"({"integrity": null})", "the integrity top-level key needs to be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A null reporter is passed, so these error paths must also work without one.
    EXPECT_EQ(Parse(c.text, nullptr), nullptr);
    EXPECT_EQ(TakeError().message, c.message);
  }
}

// The single warning comes from "y/", whose address has no final slash. The bare key and the
// number value under "integrity" are dropped without a warning, which leaves one integrity entry
// out of three.
TEST_F(ImportMapTest, ScopesAndIntegrityAreNormalised) {
  RecordingReporter reporter;
  std::unique_ptr<ImportMap> map = Parse(R"({
    "scopes": {
      "/a/": {"x": "/ax.js", "y/": "/no-slash"},
      "/a/b/": {"x": "./bx.js"},
      "https://other.test/": {}
    },
    "integrity": {
      "./m.js": "sha384-abc",
      "bare": "sha384-dropped",
      "/n.js": 5
    }
  })",
                                         &reporter);
  // The pending message is printed when the map is missing, so a failure shows why the parse was
  // refused.
  ASSERT_NE(map, nullptr) << TakeError().message;
  EXPECT_FALSE(map->Imports().has_value());
  EXPECT_EQ(reporter.warnings,
            std::vector<std::string>{
                "ImportMapAddressNotEndsWithSlash(y/|https://example.com/no-slash)"});

  ASSERT_TRUE(map->Scopes().has_value());
  const bqTArray<ScopeMap::Entry>& scopes = map->Scopes()->Entries();
  ASSERT_EQ(scopes.Length(), 3u);
  // Descending: the longer prefix of the same origin before the shorter one.
  EXPECT_EQ(Utf8(scopes[0].prefix), "https://other.test/");
  EXPECT_EQ(Utf8(scopes[1].prefix), "https://example.com/a/b/");
  EXPECT_EQ(Utf8(scopes[2].prefix), "https://example.com/a/");
  // Addresses resolve against the map's base URL, not the scope.
  EXPECT_EQ(Describe(scopes[1].map),
            std::vector<std::string>{"x => https://example.com/app/bx.js"});
  // "y/" sorts before "x" in descending order, and a blocked entry keeps its place in the map.
  EXPECT_EQ(Describe(scopes[2].map),
            (std::vector<std::string>{"y/ => blocked", "x => https://example.com/ax.js"}));
  // A scope with an empty object is kept as an empty map, not left out.
  EXPECT_EQ(scopes[0].map.Length(), 0u);

  ASSERT_TRUE(map->Integrity().has_value());
  const bqTArray<IntegrityMap::Entry>& integrity = map->Integrity()->Entries();
  ASSERT_EQ(integrity.Length(), 1u);
  EXPECT_EQ(Utf8(integrity[0].url), "https://example.com/app/m.js");
  EXPECT_EQ(Utf8(integrity[0].integrity), "sha384-abc");
}

TEST_F(ImportMapTest, UrlLikeSpecifiers) {
  // "/x", "./x" and "../x" resolve against the base, and a full URL stands for itself. "x", ".x"
  // and the empty string are none of these, so they must give null rather than a relative URL.
  struct Case {
    const char* specifier;
    const char* resolved;  // null: no URL
  } cases[] = {
      {"/x", "https://example.com/x"},
      {"./x", "https://example.com/app/x"},
      {"../x", "https://example.com/x"},
      {"https://b.test/y", "https://b.test/y"},
      {"x", nullptr},
      {".x", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.specifier);
    bqString specifier;
    AssignUtf8AsUtf16(specifier, std::span<const char>(c.specifier, strlen(c.specifier)));
    // Called directly, without a map, so a wrong answer here points at the resolver and not at the
    // map building.
    bqCOMPtr<bqIURI> url = ResolveUrlLikeSpecifier(specifier, mBase);
    if (!c.resolved) {
      EXPECT_EQ(url.get(), nullptr);
      continue;
    }
    ASSERT_NE(url.get(), nullptr);
    bqCString spec;
    URISpecOrFailureText(url, spec);
    EXPECT_EQ(std::string(spec.BeginReading(), spec.Length()), c.resolved);
  }
}

// Needs the component manager for the console service but no realm, so it derives from the plain
// test class.
class ConsoleReporterTest : public testing::Test {
 protected:
  void SetUp() override {
    halvane::MarkCurrentThreadAsMain();
    ASSERT_EQ(bqComponentManager::InitGlobal(), BQ_OK);
  }
  void TearDown() override {
    halvane::ProcessPendingMainThreadEvents();
    bqComponentManager::ShutdownGlobal();
    halvane::components::SetKelcomShuttingDown(false);
    // The test below counts the console's messages exactly, so the service is reset and messages
    // from one test do not reach another.
    halvane::services::detail::ResetConsoleServiceForTesting();
    halvane::detail::UnmarkCurrentThreadAsMain();
  }
};

TEST_F(ConsoleReporterTest, WarningsBecomeScriptWarningsOnTheConsole) {
  bqString source;
  // The literal is 34 characters long; the count must change together with the text.
  AssignUtf8AsUtf16(source, std::span<const char>("https://example.com/app/index.html", 34));
  ConsoleImportMapWarningReporter reporter(source);
  bqTArray<bqString> params;
  // Two parameters show the separator between them, and the second report, with an empty list,
  // shows that the text is then the bare message name without a colon.
  params.AppendElement(bqString(u"pkg/"));
  params.AppendElement(bqString(u"https://example.com/x"));
  reporter.ReportWarning("ImportMapAddressNotEndsWithSlash", params);
  reporter.ReportWarning("ImportMapEmptySpecifierKeys", bqTArray<bqString>());

  bqCOMPtr<bqIConsoleService> console;
  ASSERT_EQ(CallGetService(BQ_CONSOLESERVICE_CONTRACTID, getter_AddRefs(console)), BQ_OK);
  bqTArray<bqCOMPtr<bqIConsoleMessage>> messages;
  ASSERT_EQ(console->GetMessageArray(&messages), BQ_OK);
  ASSERT_EQ(messages.Length(), 2u);
  const char* expected[][2] = {
      {"ImportMapAddressNotEndsWithSlash",
       "ImportMapAddressNotEndsWithSlash: pkg/, https://example.com/x"},
      {"ImportMapEmptySpecifierKeys", "ImportMapEmptySpecifierKeys"},
  };
  for (uint32_t i = 0; i < 2; ++i) {
    bqCOMPtr<bqIScriptError> error;
    // The console hands out general messages; asking for the script-error interface proves that
    // the warnings arrive as script errors with a source name, flags and a category.
    ASSERT_EQ(CallQueryInterface(messages[i].get(), getter_AddRefs(error)), BQ_OK);
    bqString text, name, sourceName;
    uint32_t flags = 0;
    bqCString category;
    ASSERT_EQ(error->GetErrorMessage(text), BQ_OK);
    ASSERT_EQ(error->GetErrorMessageName(name), BQ_OK);
    ASSERT_EQ(error->GetSourceName(sourceName), BQ_OK);
    ASSERT_EQ(error->GetFlags(&flags), BQ_OK);
    ASSERT_EQ(error->GetCategory(category), BQ_OK);
    EXPECT_EQ(Utf8(name), expected[i][0]);
    EXPECT_EQ(Utf8(text), expected[i][1]);
    EXPECT_EQ(Utf8(sourceName), "https://example.com/app/index.html");
    EXPECT_EQ(flags, bqIScriptError::warningFlag);
    EXPECT_EQ(std::string(category.BeginReading(), category.Length()), "ImportMap");
  }
}

}  // namespace
}  // namespace JS::loader
