// Enumeration of the visible records, the inter-process value text, and the glue between the
// file parser and the store.
#include <algorithm>
#include <set>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "modules/libpref/store/PrefIpcText.h"
#include "modules/libpref/store/PrefTable.h"
#include "modules/libpref/store/tests/PrefsTestSupport.h"

namespace prefs_test {
namespace {

// Checks the store from several sides: walks over its table, the text form of single values, the
// entry of parsed files, and helpers for comparing writes, sorting files and logging. The fixtures
// add nothing to PrefsTest; the text tests touch no table and so use no fixture. Values are
// written to text, compared with fixed strings and read back, while the parse tests feed literal
// file texts to ParsePrefsFromText and look at the outcome through the public getters, the
// captured stderr and the recorded metrics.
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
    // The indexes 0, 3, ... 297 take out 100 of the 300 names, so the walk has to find the other
    // 200.
    std::string name = "e." + std::to_string(i);
    Preferences::Table()->Remove(name.c_str());
    expected.erase(name);
  }
  ASSERT_NE(pref_LookupOrCreateRecord("placeholder"), nullptr);

  // A multiset keeps duplicates, so a record visited twice makes the comparison fail; a plain set
  // would hide it.
  std::multiset<std::string> seen;
  for (PrefEnumerator it(*Preferences::Table()); !it.Done(); it.Next()) {
    seen.insert(it.Current().Name());
  }
  EXPECT_EQ(seen, std::multiset<std::string>(expected.begin(), expected.end()));
}

TEST_F(EnumerationTest, EmptyWalks) {
  // Nothing has been written yet, so the table has to be created here before it is dereferenced.
  ASSERT_TRUE(Preferences::InitStaticMembers());
  EXPECT_TRUE(PrefEnumerator(*Preferences::Table()).Done());
  ASSERT_NE(pref_LookupOrCreateRecord("only.placeholder"), nullptr);
  // A table holding just an untyped record has to look as empty as a new one: the walk is done
  // before the first Next().
  EXPECT_TRUE(PrefEnumerator(*Preferences::Table()).Done());
}

TEST(PrefIpcText, WritesAndReadsValues) {
  // A string is written as its length, a slash and its bytes, so "1/2/3" with 5 bytes becomes
  // "5/1/2/3". The length alone marks the end, which is why slashes inside the value need no
  // escaping. Ints and bools carry no length.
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
    // The result is the position just after the value: for "2/ab:rest" it is 4, where the colon
    // stands. A caller can go on reading the line from there.
    EXPECT_EQ(PrefValueParseIpcText(row.mType, std::span(line.data(), line.size()), 0, value),
              strlen(row.mText));
    // Fatal on purpose, as the next line dereferences the optional and must not do so when it is
    // empty.
    ASSERT_TRUE(value);
    EXPECT_EQ(value->mType, row.mType);
  }
}

TEST(PrefIpcText, MalformedTextIsRefused) {
  // The two long Int rows lie one step outside the 32-bit range of -2147483648 to 2147483647. The
  // string rows break the length or its slash, and the last row has no text at all.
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
    // Fresh for each row, so that a value found after the call can only come from that call. A
    // refusal has to return false and also leave the optional empty.
    std::optional<PrefIpcValue> value;
    EXPECT_FALSE(
        PrefValueTryParseIpcText(row.mType, std::span(row.mText, strlen(row.mText)), 0, value))
        << row.mText;
    EXPECT_FALSE(value) << row.mText;
  }
}

TEST(PrefIpcTextDeathTest, MalformedHandOverStops) {
  // Reading starts at position 2, behind "k:". The length 9 asks for more than the five bytes of
  // "short" that follow the slash, and the message names the start of the value, not the place
  // where reading failed.
  const char text[] = "k:9/short";
  std::optional<PrefIpcValue> value;
  // sizeof counts the closing zero of the literal, so one is taken off to keep it out of the span.
  EXPECT_DEATH(PrefValueParseIpcText(PrefType::String, std::span(text, sizeof(text) - 1), 2, value),
               "Malformed preference value text at position 2");
}

class ParseGlueTest : public PrefsTest {};

TEST_F(ParseGlueTest, FileDefinitionsEnterTheStoreAsStartupValues) {
  ASSERT_TRUE(Preferences::InitStaticMembers());
  // Three forms of default: a plain one, a sticky one and a locked one. The user file below then
  // sets a to the same value and tries to turn c off.
  const char defaults[] = "pref('a', 1);\nsticky_pref('b', 'x');\npref('c', true, locked);\n";
  EXPECT_EQ(
      ParsePrefsFromText("defaults.js", PrefValueKind::Default, defaults, sizeof(defaults) - 1),
      BQ_OK);
  const char user[] = "user_pref('a', 1);\nuser_pref('c', false);\n";
  EXPECT_EQ(ParsePrefsFromText("prefs.js", PrefValueKind::User, user, sizeof(user) - 1), BQ_OK);
  // From start-up loading, a user value equal to the default is kept.
  EXPECT_TRUE(Preferences::HasUserValue("a"));
  EXPECT_TRUE(Preferences::IsLocked("c"));
  // The user file asked for false, but c is locked and so reads as its default, true.
  EXPECT_TRUE(Preferences::GetBoolOr("c", false));
  bqCString text;
  EXPECT_EQ(Preferences::GetCStringInto("b", text), BQ_OK);
  EXPECT_STREQ(text.get(), "x");
}

TEST_F(ParseGlueTest, ErrorsAreReportedAndOnlyTheFirstReachesTelemetry) {
  ASSERT_TRUE(Preferences::InitStaticMembers());
  // The first line lacks a semicolon between two definitions and the third has a slash that opens
  // no comment. The second line is sound and has to survive both errors.
  const char broken[] = "pref('a', 1) pref('b', 2);\npref('c', 3);\n/x;";
  // The errors go to stderr, so the capture has to begin before the parse.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ParsePrefsFromText("broken.js", PrefValueKind::Default, broken, sizeof(broken) - 1),
            BQ_ERROR_FILE_CORRUPTED);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("broken.js:1: prefs parse error: expected ';' after ')'\n"),
            std::string::npos);
  EXPECT_NE(printed.find("broken.js:3: prefs parse error: expected '/' or '*' after '/'\n"),
            std::string::npos);
  EXPECT_EQ(gParseErrorMetrics, (std::vector<std::string>{"expected ';' after ')'"}));
  // The parser picked up again after the first error: c is stored although the call as a whole
  // reported a corrupted file.
  EXPECT_EQ(Preferences::GetIntOr("c", 0), 3);
}

}  // namespace
}  // namespace prefs_test

namespace prefs_test {
namespace {

class RecordOpsTest : public PrefsTest {};

TEST_F(RecordOpsTest, ModifyPredicate) {
  // The last two arguments are sticky and locked, so the stored state is a sticky, unlocked
  // default of 4.
  ASSERT_EQ(SetInt("m", 4, PrefValueKind::Default, true, false), BQ_OK);
  FoundPref found = *LookupPref("m");
  PrefValue four = PrefValue::FromInt(4);
  // The first row repeats the stored state and is the only one that would change nothing. The
  // others each depart from it in one respect: the lock, the sticky flag, the value, the type
  // together with its value, and the kind.
  struct {
    PrefValueKind mKind;
    PrefType mType;
    PrefValue mValue;
    bool mSticky;
    bool mLocked;
    bool mChanges;
  } const kCases[] = {
      {PrefValueKind::Default, PrefType::Int, four, true, false, false},
      {PrefValueKind::Default, PrefType::Int, four, true, true, true},
      {PrefValueKind::Default, PrefType::Int, four, false, false, true},
      {PrefValueKind::Default, PrefType::Int, PrefValue::FromInt(5), true, false, true},
      {PrefValueKind::Default, PrefType::Bool, PrefValue::FromBool(true), true, false, true},
      {PrefValueKind::User, PrefType::Int, four, true, false, true},  // no user value
  };
  for (const auto& row : kCases) {
    EXPECT_EQ(
        PrefWriteWouldChange(found, row.mKind, row.mType, row.mValue, row.mSticky, row.mLocked),
        row.mChanges);
  }
}

TEST_F(RecordOpsTest, IpcValueOfEachType) {
  // The same object takes every conversion in turn, so each call has to set the member for its
  // type whatever the call before left there.
  PrefIpcValue value;
  PrefValueToIpcValue(PrefValue::FromString("s"), PrefType::String, value);
  EXPECT_EQ(value.mType, PrefType::String);
  EXPECT_STREQ(value.mString.get(), "s");
  PrefValueToIpcValue(PrefValue::FromInt(-3), PrefType::Int, value);
  EXPECT_EQ(value.mInt, -3);
  PrefValueToIpcValue(PrefValue::FromBool(true), PrefType::Bool, value);
  EXPECT_TRUE(value.mBool);
  // A value of type None has no form to hand over, so the conversion stops the process instead of
  // returning something empty.
  EXPECT_DEATH(PrefValueToIpcValue(PrefValue(), PrefType::None, value), "HLV_CRASH\\(\\)");
}

TEST_F(RecordOpsTest, DefaultsDirectoryFilesSortByDescendingName) {
  std::vector<bqCOMPtr<bqIFile>> files;
  for (const char* path :
       {"C:\\defaults\\b.js", "C:\\defaults\\a.js", "C:\\defaults\\c.js", "C:\\defaults\\ab.js"}) {
    bqCOMPtr<bqIFile> file;
    // The test creates no files at these paths; they only supply leaf names to sort.
    ASSERT_EQ(BQ_NewLocalFileFromUTF8(bqDependentCString(path), getter_AddRefs(file)), BQ_OK);
    files.push_back(file);
  }
  // Comparing with zero turns the three-way result into the strict ordering that std::sort
  // requires; "<= 0" would break it for equal names.
  std::sort(files.begin(), files.end(), [](const auto& aLeft, const auto& aRight) {
    return CompareLeafNamesDescending(aLeft.get(), aRight.get()) < 0;
  });
  std::vector<std::string> names;
  for (const auto& file : files) {
    bqCString name;
    ASSERT_EQ(file->GetNativeLeafName(name), BQ_OK);
    names.push_back(name.get());
  }
  // ab.js comes before a.js because the order is descending and 'b' has a higher character code
  // than the '.' it is compared with.
  EXPECT_EQ(names, (std::vector<std::string>{"c.js", "b.js", "ab.js", "a.js"}));
}

// Fills the callback argument where only the log output matters.
void Ignore(const char*, void*) {}

TEST_F(RecordOpsTest, NotificationIsLoggedAtDebugLevel) {
  // The null pointer ends the list. Static storage keeps the array valid for as long as a
  // registration may refer to it.
  static const char* const kList[] = {"log.pref", nullptr};
  halvane::LazyLogModuleHandle log("Preferences");
  log->SetLevel(halvane::LogLevel::Debug);
  ASSERT_EQ(Preferences::RegisterCallback(Ignore, bqDependentCString("log."), nullptr,
                                          CallbackMatch::Prefix),
            BQ_OK);
  ASSERT_EQ(Preferences::RegisterCallbacks(Ignore, kList, nullptr, CallbackMatch::Exact), BQ_OK);
  testing::internal::CaptureStderr();
  ASSERT_EQ(SetInt("log.pref", 1, PrefValueKind::User), BQ_OK);
  std::string printed = testing::internal::GetCapturedStderr();
  // The level belongs to the module and not to this handle, so it is lowered again for later
  // tests.
  log->SetLevel(halvane::LogLevel::Disabled);
  EXPECT_NE(printed.find("NotifyCallbacks: pref='log.pref' -> domain='log.'"), std::string::npos)
      << printed;
  // A registration made from a list has no single domain to show, so the log prints "(multi)". The
  // one write above thus yields two lines, one for each registration.
  EXPECT_NE(printed.find("NotifyCallbacks: pref='log.pref' -> domain='(multi)'"), std::string::npos)
      << printed;
}

}  // namespace
}  // namespace prefs_test
