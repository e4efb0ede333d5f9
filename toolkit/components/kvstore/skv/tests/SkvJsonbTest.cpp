/*
 * Checks the JSONB encoder and decoder directly, and the SQL functions json, jsonb and
 * octet_length on a connection set up by ConfigureConnection. The fixture opens two in-memory
 * databases: a configured one for the functions under test, and a plain one whose json() supplies
 * the expected minified text. Blobs are compared as hex strings, and SQL results as the text that
 * Query makes of a row, a NULL or an error.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "toolkit/components/kvstore/skv/SkvConnection.h"
#include "toolkit/components/kvstore/skv/SkvJsonb.h"

namespace halvane::skv::testing {
namespace {

std::string Hex(const std::string& aBytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : aBytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The first column of the first row of aSql as text, "NULL", or "error: " and the message.
std::string Query(sqlite3* aDb, const char* aSql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(aDb, aSql, -1, &statement, nullptr) != SQLITE_OK) {
    return std::string("error: ") + sqlite3_errmsg(aDb);
  }
  std::string out;
  const int rv = sqlite3_step(statement);
  if (rv == SQLITE_ROW) {
    // SQLite owns this text and frees it on finalize, so it is copied into out first. A SQL NULL
    // gives a null pointer, which becomes the word NULL.
    const unsigned char* text = sqlite3_column_text(statement, 0);
    out = text ? reinterpret_cast<const char*>(text) : "NULL";
  } else {
    // A statement that ends without a row lands here too, not just a failing one.
    out = std::string("error: ") + sqlite3_errmsg(aDb);
  }
  sqlite3_finalize(statement);
  return out;
}

class SkvJsonbTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body but TearDown still runs; the handles start as null,
  // which sqlite3_close accepts as a no-op.
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &mOurs), SQLITE_OK);
    ASSERT_EQ(ConfigureConnection(mOurs), SQLITE_OK);
    ASSERT_EQ(sqlite3_open(":memory:", &mBuiltIn), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(mOurs);
    sqlite3_close(mBuiltIn);
  }
  sqlite3* mOurs = nullptr;
  sqlite3* mBuiltIn = nullptr;
};

TEST_F(SkvJsonbTest, EncodesTheFormat) {
  struct Row {
    const char* mJson;
    const char* mHex;
  } rows[] = {
      {R"({"a":1,"b":[1.0,-2,"x"]})", "CC101761133117629B35312E30232D321778"},
      {"null", "00"},
      {"true", "01"},
      {"false", "02"},
      {R"("a\nb")", "48615C6E62"},
      {"[]", "0B"},
      {" { } ", "0C"},
      {"123456789012", "C30C313233343536373839303132"},
      {"1e5", "3531653"
              "5"},
  };
  // The low four bits of a header byte are the type, the high four the payload size up to 11; 12
  // means the size is in the next byte. So CC10 is an object of 16 bytes, 1761 the text "a", 1331
  // the integer 1, and 9B an array of 9 bytes: 4 for 1.0, 3 for -2, 2 for "x".
  for (const Row& row : rows) {
    std::string blob;
    ASSERT_TRUE(JsonTextToJsonb(row.mJson, &blob)) << row.mJson;
    EXPECT_EQ(Hex(blob), row.mHex) << row.mJson;
  }
  const std::string sql = "SELECT hex(jsonb('{\"a\":1,\"b\":[1.0,-2,\"x\"]}'))";
  EXPECT_EQ(Query(mOurs, sql.c_str()), "CC101761133117629B35312E30232D321778");
}

TEST_F(SkvJsonbTest, RoundTripsEqualTheBuiltInMinifiedText) {
  const char* texts[] = {
      R"({"a":1,"b":[1.0,-2,"x"]})",
      R"( { "k" : [ true , false , null ] , "e" : {} } )",
      R"("esc\"aped \u00e9 \\ \/")",
      R"([1e10, -0.5E-3, 0, "é"])",
      R"({"nested":{"deeper":{"deepest":[[[]]]}}})",
  };
  for (const char* text : texts) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(mBuiltIn, "SELECT json(?)", -1, &statement, nullptr), SQLITE_OK);
    sqlite3_bind_text(statement, 1, text, -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const std::string expected = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);

    std::string blob, back;
    ASSERT_TRUE(JsonTextToJsonb(text, &blob)) << text;
    ASSERT_TRUE(JsonbToJsonText(blob, &back)) << text;
    EXPECT_EQ(back, expected) << text;
  }
}

TEST_F(SkvJsonbTest, MalformedInputIsRefused) {
  for (const char* text : {"", "{", "[1,]", "01", "1.", "\"a", "\"\x01\"", "tru", "1 2",
                           "{\"a\" 1}", "\"\\x\"", "[1}", "NaN", "-"}) {
    std::string blob;
    EXPECT_FALSE(JsonTextToJsonb(text, &blob)) << text;
  }
  // Broken in turn: nothing at all, a missing payload, a missing size byte, an array of 9 bytes
  // with 2 present, a member that overruns its object, a key without a value, and a reserved type.
  for (const char* hex : {"", "13", "C1", "9B3531", "1C61", "2C1761", "0D"}) {
    std::string blob;
    for (size_t i = 0; i + 1 < strlen(hex); i += 2) {
      blob.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    std::string text;
    EXPECT_FALSE(JsonbToJsonText(blob, &text)) << hex;
  }
  EXPECT_EQ(Query(mOurs, "SELECT json(x'13')"), "error: malformed JSON");
  EXPECT_EQ(Query(mOurs, "SELECT jsonb('{')"), "error: malformed JSON");
}

TEST_F(SkvJsonbTest, SqlFunctionsOnTheStoresConnections) {
  struct Row {
    const char* mSql;
    const char* mExpected;
  } rows[] = {
      {"SELECT json(jsonb('[1, 2]'))", "[1,2]"},
      {"SELECT json('[1, 2]')", "[1,2]"},
      {"SELECT json(NULL)", "NULL"},
      {"SELECT octet_length('é')", "2"},
      {"SELECT octet_length(x'0001')", "2"},
      {"SELECT octet_length(12.5)", "4"},
      {"SELECT octet_length(-7)", "2"},
      {"SELECT octet_length(NULL)", "NULL"},
      {"SELECT octet_length(jsonb('{\"a\":1}'))", "5"},
      {"PRAGMA journal_mode", "memory"},  // in-memory databases keep their own journal
      {"PRAGMA foreign_keys", "1"},
  };
  // octet_length counts the bytes of a number's text, so 12.5 gives 4. The blob for {"a":1} is
  // 4C17611331, hence 5.
  for (const Row& row : rows) EXPECT_EQ(Query(mOurs, row.mSql), row.mExpected) << row.mSql;
}

}  // namespace
}  // namespace halvane::skv::testing
