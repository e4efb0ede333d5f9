// Enumeration of the visible records, the inter-process value text, and the glue between the
// file parser and the store.
#include <set>

#include "modules/libpref/store/PrefIpcText.h"
#include "modules/libpref/store/PrefTable.h"
#include "modules/libpref/store/tests/PrefsTestSupport.h"

namespace prefs_test {
namespace {

class EnumerationTest : public PrefsTest {};

TEST_F(EnumerationTest, VisitsEveryVisibleRecordOnce) {
  std::set<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    std::string name = "e." + std::to_string(i);
    ASSERT_EQ(SetInt(name.c_str(), i, PrefValueKind::Default), BQ_OK);
    expected.insert(name);
  }
  // Removed slots and placeholder records are not visited.
  for (int i = 0; i < 300; i += 3) {
    std::string name = "e." + std::to_string(i);
    Preferences::Table()->Remove(name.c_str());
    expected.erase(name);
  }
  ASSERT_NE(pref_LookupOrCreateRecord("placeholder"), nullptr);

  std::multiset<std::string> seen;
  for (PrefEnumerator it(*Preferences::Table()); !it.Done(); it.Next()) {
    seen.insert(it.Current().Name());
  }
  EXPECT_EQ(seen, std::multiset<std::string>(expected.begin(), expected.end()));
}

TEST_F(EnumerationTest, EmptyWalks) {
  ASSERT_TRUE(Preferences::InitStaticMembers());
  EXPECT_TRUE(PrefEnumerator(*Preferences::Table()).Done());
  ASSERT_NE(pref_LookupOrCreateRecord("only.placeholder"), nullptr);
  EXPECT_TRUE(PrefEnumerator(*Preferences::Table()).Done());
}

TEST(PrefIpcText, WritesAndReadsValues) {
  struct {
    PrefType mType;
    PrefValue mValue;
    const char* mText;
  } const kCases[] = {
      {PrefType::String, PrefValue::FromString("ab"), "2/ab"},
      {PrefType::String, PrefValue::FromString(""), "0/"},
      {PrefType::String, PrefValue::FromString("1/2/3"), "5/1/2/3"},
      {PrefType::Int, PrefValue::FromInt(-5), "-5"},
      {PrefType::Int, PrefValue::FromInt(INT32_MIN), "-2147483648"},
      {PrefType::Bool, PrefValue::FromBool(true), "T"},
      {PrefType::Bool, PrefValue::FromBool(false), "F"},
  };
  for (const auto& row : kCases) {
    bqCString text;
    PrefValueAppendIpcText(row.mValue, row.mType, text);
    EXPECT_STREQ(text.get(), row.mText);
    // Followed by more of the line, the reader stops right after the value.
    std::string line = std::string(row.mText) + ":rest";
    std::optional<PrefIpcValue> value;
    EXPECT_EQ(PrefValueParseIpcText(row.mType, std::span(line.data(), line.size()), 0, value),
              strlen(row.mText));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->mType, row.mType);
  }
}

TEST(PrefIpcText, MalformedTextIsRefused) {
  struct {
    PrefType mType;
    const char* mText;
  } const kCases[] = {
      {PrefType::String, "3/ab"},          // length past the end
      {PrefType::String, "2ab"},           // no separator
      {PrefType::String, " 2/ab"},         // white space
      {PrefType::String, "+2/ab"},         // sign
      {PrefType::String, "-1/ab"},         // negative length
      {PrefType::String, "99999999999/"},  // too large
      {PrefType::String, "/ab"},
      {PrefType::Int, "2147483648"},
      {PrefType::Int, "-2147483649"},
      {PrefType::Int, "-"},
      {PrefType::Int, "x"},
      {PrefType::Bool, ""},
  };
  for (const auto& row : kCases) {
    std::optional<PrefIpcValue> value;
    EXPECT_FALSE(PrefValueTryParseIpcText(row.mType, std::span(row.mText, strlen(row.mText)), 0,
                                          value))
        << row.mText;
    EXPECT_FALSE(value) << row.mText;
  }
}

TEST(PrefIpcTextDeathTest, MalformedHandOverStops) {
  const char text[] = "k:9/short";
  std::optional<PrefIpcValue> value;
  EXPECT_DEATH(PrefValueParseIpcText(PrefType::String, std::span(text, sizeof(text) - 1), 2,
                                     value),
               "Malformed preference value text at position 2");
}

class ParseGlueTest : public PrefsTest {};

TEST_F(ParseGlueTest, FileDefinitionsEnterTheStoreAsStartupValues) {
  ASSERT_TRUE(Preferences::InitStaticMembers());
  const char defaults[] = "pref('a', 1);\nsticky_pref('b', 'x');\npref('c', true, locked);\n";
  EXPECT_EQ(ParsePrefsFromText("defaults.js", PrefValueKind::Default, defaults,
                               sizeof(defaults) - 1),
            BQ_OK);
  const char user[] = "user_pref('a', 1);\nuser_pref('c', false);\n";
  EXPECT_EQ(ParsePrefsFromText("prefs.js", PrefValueKind::User, user, sizeof(user) - 1), BQ_OK);
  // From start-up loading, a user value equal to the default is kept.
  EXPECT_TRUE(Preferences::HasUserValue("a"));
  EXPECT_TRUE(Preferences::IsLocked("c"));
  EXPECT_TRUE(Preferences::GetBoolOr("c", false));
  bqCString text;
  EXPECT_EQ(Preferences::GetCStringInto("b", text), BQ_OK);
  EXPECT_STREQ(text.get(), "x");
}

TEST_F(ParseGlueTest, ErrorsAreReportedAndOnlyTheFirstReachesTelemetry) {
  ASSERT_TRUE(Preferences::InitStaticMembers());
  const char broken[] = "pref('a', 1) pref('b', 2);\npref('c', 3);\n/x;";
  testing::internal::CaptureStderr();
  EXPECT_EQ(ParsePrefsFromText("broken.js", PrefValueKind::Default, broken, sizeof(broken) - 1),
            BQ_ERROR_FILE_CORRUPTED);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("broken.js:1: prefs parse error: expected ';' after ')'\n"),
            std::string::npos);
  EXPECT_NE(printed.find("broken.js:3: prefs parse error: expected '/' or '*' after '/'\n"),
            std::string::npos);
  EXPECT_EQ(gParseErrorMetrics, (std::vector<std::string>{"expected ';' after ')'"}));
  EXPECT_EQ(Preferences::GetIntOr("c", 0), 3);
}

}  // namespace
}  // namespace prefs_test
