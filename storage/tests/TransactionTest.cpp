// Transaction scopes and the texts the connection issues itself.
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/hlvStorageHelper.h"
#include "storage/tests/StatementTraceSupport.h"
#include "storage/tests/StorageTestSupport.h"

namespace halvane::storage::testing {
namespace {

class TransactionTest : public StorageTest {};

// Whether aTexts holds aExpected in this order (other texts may lie between them).
bool InOrder(const std::vector<std::string>& aTexts, const std::vector<std::string>& aExpected) {
  // Each search begins where the last match ended, which makes this a subsequence test: {"A", "B"}
  // is found in {"A", "X", "B"} but not in {"B", "A"}.
  auto at = aTexts.begin();
  for (const std::string& expected : aExpected) {
    at = std::find(at, aTexts.end(), expected);
    if (at == aTexts.end()) {
      return false;
    }
    // Steps past the match, so a text expected twice has to occur twice.
    ++at;
  }
  return true;
}

TEST_F(TransactionTest, PragmasTheConnectionIssuesNameTheirSource) {
  StatementTrace trace;
  RefPtr<hlvIStorageConnection> connection = OpenFile("pragma.sqlite");
  ASSERT_TRUE(connection);
  int pragmas = 0;
  for (const std::string& text : trace.texts()) {
    if (text.find("PRAGMA page_size") != std::string::npos ||
        text.find("PRAGMA cache_size") != std::string::npos) {
      ++pragmas;
      EXPECT_EQ(text.rfind("/* storage/hlvStorageConnection */ ", 0), 0u) << text;
    }
  }
  // The exact count keeps the loop from passing on a trace that caught nothing.
  EXPECT_EQ(pragmas, 2);
}

TEST_F(TransactionTest, NestedScopesUseSavepoints) {
  StatementTrace trace;
  RefPtr<hlvIStorageConnection> connection = OpenMemory();
  ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString("CREATE TABLE t (a)")), BQ_OK);
  {
    hlvStorageTransaction outer(connection, false);
    ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString("INSERT INTO t VALUES (1)")), BQ_OK);
    {
      // The second level of nesting is a savepoint, since SQLite has no BEGIN inside a
      // transaction.
      hlvStorageTransaction inner(connection, false);
      EXPECT_EQ(outer.Commit(), BQ_ERROR_NOT_AVAILABLE) << "an inner scope is still open";
      ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString("INSERT INTO t VALUES (2)")), BQ_OK);
      EXPECT_EQ(inner.Rollback(), BQ_OK);
    }
    {
      hlvStorageTransaction inner(connection, true);
      ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString("INSERT INTO t VALUES (3)")), BQ_OK);
      EXPECT_EQ(inner.Commit(), BQ_OK);
    }
    EXPECT_EQ(outer.Commit(), BQ_OK);
  }
  // Row 2 went with the first inner scope's savepoint; rows 1 and 3 became permanent with the
  // outer commit.
  EXPECT_EQ(QueryColumn(connection, "SELECT a FROM t ORDER BY a"),
            (std::vector<std::string>{"1", "3"}));
  // sqlite3_exec runs "ROLLBACK TO sp2; RELEASE sp2" as its two statements.
  const std::vector<std::string> texts = trace.texts();
  // Both inner scopes sit at depth two, so the second takes the name sp2 again once the first has
  // released it.
  EXPECT_TRUE(InOrder(texts, {"BEGIN DEFERRED", "SAVEPOINT sp2", "ROLLBACK TO sp2;", "RELEASE sp2",
                              "SAVEPOINT sp2", "RELEASE sp2", "COMMIT"}))
      << ::testing::PrintToString(texts);
  EXPECT_EQ(connection->TransactionDepth(), 0u);
}

TEST_F(TransactionTest, ScopeEndsAsConstructedAndNullConnectionDoesNothing) {
  RefPtr<hlvIStorageConnection> connection = OpenMemory();
  ASSERT_EQ(connection->SetDefaultTransactionType(
                hlvIStorageAsyncConnection::TRANSACTION_IMMEDIATE),
            BQ_OK);
  ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString("CREATE TABLE t (a)")), BQ_OK);
  StatementTrace trace;
  // The connection was open before this trace existed, so its handle is attached by hand. The
  // CREATE TABLE above stays out of the record.
  StatementTrace::Attach(AsConnection(connection)->nativeDb());
  {
    // With false, a scope left without a commit rolls back, so row 1 disappears. The next scope
    // passes true and commits row 2 by leaving.
    hlvStorageTransaction scope(connection, false);
    ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString("INSERT INTO t VALUES (1)")), BQ_OK);
  }
  {
    hlvStorageTransaction scope(connection, true);
    ASSERT_EQ(connection->ExecuteSimpleSQL(bqCString("INSERT INTO t VALUES (2)")), BQ_OK);
  }
  EXPECT_EQ(QueryColumn(connection, "SELECT a FROM t"), std::vector<std::string>{"2"});
  EXPECT_TRUE(InOrder(trace.texts(), {"BEGIN IMMEDIATE", "ROLLBACK", "BEGIN IMMEDIATE", "COMMIT"}));

  // Without a connection every call reports success, so code that may have none needs no branch of
  // its own. The destructor gets the same null connection when the test ends, here with commit as
  // its default.
  hlvStorageTransaction none(nullptr, true);
  EXPECT_EQ(none.Start(), BQ_OK);
  EXPECT_EQ(none.Commit(), BQ_OK);
  EXPECT_EQ(none.Rollback(), BQ_OK);
}

}  // namespace
}  // namespace halvane::storage::testing
