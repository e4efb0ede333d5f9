// The SQL functions every connection has.
#include <gtest/gtest.h>

#include <string>

#include "storage/hlvStorageAsyncStatement.h"
#include "storage/hlvStorageSQLFunctions.h"
#include "storage/tests/StorageTestSupport.h"

namespace halvane::storage::testing {
namespace {

class SQLFunctionsTest : public StorageTest {
 protected:
  // The base SetUp comes first because OpenMemory belongs to it; TearDown goes the other way and
  // lets go of the connection before the base cleans up.
  void SetUp() override {
    StorageTest::SetUp();
    mConnection = OpenMemory();
  }
  void TearDown() override {
    mConnection = nullptr;
    StorageTest::TearDown();
  }
  RefPtr<hlvIStorageConnection> mConnection;
};

TEST_F(SQLFunctionsTest, Table) {
  // Several rows differ from SQLite's built-in functions: case is ignored beyond ASCII, and
  // lower(NULL) is an empty string instead of NULL. A % that is also the escape character still
  // works as a wildcard, so 'a%b' matches 'a123b'. From 'flaw' to 'lawn' takes two edits, dropping
  // f and adding n. The emoji counts as 2 because UTF-16 stores it as a surrogate pair.
  struct Row {
    const char* mSql;
    const char* mExpected;
  } rows[] = {
      {"SELECT 'ab' LIKE 'a_'", "1"},
      {"SELECT 'a' LIKE 'a_'", "0"},
      {"SELECT 'abc' LIKE '%c'", "1"},
      {"SELECT '' LIKE '%'", "1"},
      {"SELECT 'x' LIKE ''", "0"},
      {"SELECT 'ABC' LIKE 'abc'", "1"},
      {"SELECT 'ÉTÉ' LIKE 'été'", "1"},
      {"SELECT '10%' LIKE '10\\%' ESCAPE '\\'", "1"},
      {"SELECT '100' LIKE '10\\%' ESCAPE '\\'", "0"},
      {"SELECT 'a123b' LIKE 'a%b' ESCAPE '%'", "1"},
      {"SELECT 'x' LIKE NULL IS NULL", "1"},
      {"SELECT lower('ÀÉÎ')", "àéî"},
      {"SELECT upper('straße')", "STRAßE"},
      {"SELECT lower(NULL) = ''", "1"},
      {"SELECT levenshteinDistance('flaw', 'lawn')", "2"},
      {"SELECT levenshteinDistance('', 'abc')", "3"},
      {"SELECT levenshteinDistance('abc', NULL) IS NULL", "1"},
      {"SELECT utf16Length('😀')", "2"},
      {"SELECT utf16Length(NULL)", "0"},
  };
  for (const Row& row : rows) {
    // Values are compared as text, so numeric results are written as strings in the table.
    const std::vector<std::string> values = QueryColumn(mConnection, row.mSql);
    ASSERT_EQ(values.size(), 1u) << row.mSql;
    EXPECT_EQ(values[0], row.mExpected) << row.mSql;
  }
}

TEST_F(SQLFunctionsTest, PatternLengthLimit) {
  // A new limit of -1 leaves the setting unchanged and returns the current value.
  const int limit = sqlite3_limit(AsConnection(mConnection)->nativeDb(),
                                  SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  // Tests both sides of the boundary: a pattern of exactly the limit runs, one character more
  // fails. Binding succeeds in both cases, and the error appears at the step. Each % is one byte,
  // so characters and bytes agree.
  for (int extra : {0, 1}) {
    RefPtr<hlvIStorageStatement> statement;
    ASSERT_EQ(mConnection->CreateStatement(bqCString("SELECT 'a' LIKE ?1"),
                                           getter_AddRefs(statement)),
              BQ_OK);
    ASSERT_EQ(statement->BindUTF8StringByIndex(0, bqCString(std::string(size_t(limit + extra), '%').c_str())),
              BQ_OK);
    bool hasRow = false;
    const bqresult rv = statement->ExecuteStep(&hasRow);
    if (extra == 0) {
      EXPECT_EQ(rv, BQ_OK);
    } else {
      EXPECT_TRUE(BQ_FAILED(rv));
      bqCString message;
      EXPECT_EQ(mConnection->GetLastErrorString(message), BQ_OK);
      EXPECT_STREQ(message.get(), "LIKE or GLOB pattern too complex");
    }
  }
}

// A long pattern on the execution thread (a small stack) must not recurse per wildcard.
TEST_F(SQLFunctionsTest, LongPatternRunsOnTheExecutionThread) {
  std::string pattern;
  // Ends at exactly 50000 characters, 25000 times "%a". The text has 30000 letters, enough for
  // every a in the pattern, and the wildcards absorb the other 5000, so the result is 1.
  while (pattern.size() < 50000) {
    pattern += "%a";
  }
  RefPtr<hlvIStorageAsyncStatement> statement;
  ASSERT_EQ(mConnection->CreateAsyncStatement(bqCString("SELECT ?1 LIKE ?2"),
                                              getter_AddRefs(statement)),
            BQ_OK);
  ASSERT_EQ(statement->BindUTF8StringByIndex(0, bqCString(std::string(30000, 'a').c_str())),
            BQ_OK);
  ASSERT_EQ(statement->BindUTF8StringByIndex(1, bqCString(pattern.c_str())), BQ_OK);
  RefPtr<RecordingCallback> callback = new RecordingCallback();
  RefPtr<hlvIStoragePendingStatement> pending;
  ASSERT_EQ(statement->ExecuteAsync(callback, getter_AddRefs(pending)), BQ_OK);
  // The result arrives through the event loop, so the test has to keep it running until the
  // completion comes.
  ASSERT_TRUE(SpinUntil([&] { return callback->mCompletions == 1; }));
  EXPECT_EQ(callback->mReason, hlvIStorageStatementCallback::REASON_FINISHED);
  ASSERT_EQ(callback->mFirstColumn.size(), 1u);
  EXPECT_EQ(callback->mFirstColumn[0], std::vector<int64_t>{1});
  // The statement ran asynchronously, so the connection is closed the same way, and the test waits
  // for the end before TearDown drops it.
  RefPtr<RecordingCompletion> closed = new RecordingCompletion();
  ASSERT_EQ(mConnection->AsyncClose(closed), BQ_OK);
  EXPECT_TRUE(SpinUntil([&] { return closed->mCalls == 1; }));
}

TEST(MatchLikePatternTest, EscapeEdgeCases) {
  // An mEscape of 0 means there is no escape character. A lone escape at the end of the pattern is
  // harmless after a literal that used up the text, but gives no match after %. In "%_%_" each
  // underscore needs a character of its own, so the single "a" fails, while "_%_" fits "ab" with %
  // matching nothing.
  struct Row {
    const char16_t* mPattern;
    const char16_t* mText;
    char16_t mEscape;
    int mExpected;
  } rows[] = {
      {u"%\\", u"a", u'\\', 0},
      {u"a\\", u"a", u'\\', 1},
      {u"\\_", u"_", u'\\', 1},
      {u"\\_", u"x", u'\\', 0},
      {u"_%_", u"ab", 0, 1},
      {u"%_%_", u"a", 0, 0},
      {u"a%b%c", u"aXbYc", 0, 1},
      {u"a%b%c", u"aXcYb", 0, 0},
  };
  for (const Row& row : rows) {
    const std::u16string pattern = row.mPattern;
    const std::u16string text = row.mText;
    // Calls the matcher directly, without a connection, and passes lengths in UTF-16 units.
    EXPECT_EQ(matchLikePattern(pattern.data(), pattern.size(), text.data(), text.size(),
                               row.mEscape),
              row.mExpected);
  }
}

}  // namespace
}  // namespace halvane::storage::testing
