// Cloning connections and attaching databases.
#include <gtest/gtest.h>

#include <string>

#include "kelcom/chrome/bqIFileURL.h"
#include "storage/StorageHooks.h"
#include "storage/tests/StorageTestSupport.h"

namespace halvane::storage::testing {
namespace {

// Checks what a cloned connection takes over from its source and what it leaves behind. Each test
// opens a source, changes its state through SQL or an attach, clones it and then examines the
// clone rather than the source. Plain clones arrive through an out parameter, while attaching,
// asynchronous cloning and asynchronous closing report to recording objects, which the tests wait
// on with SpinUntil before they go on.
class CloneTest : public StorageTest {};

TEST_F(CloneTest, CloneCopiesSettingsTemporaryObjectsAndFunctions) {
  // Unshared: a read-only clone in the source's shared cache would write through it.
  RefPtr<hlvIStorageConnection> source;
  ASSERT_EQ(mService->OpenUnsharedDatabase(File("clone.sqlite"), 0, getter_AddRefs(source)),
            BQ_OK);
  ASSERT_EQ(source->ExecuteSimpleSQL(bqCString(
                "CREATE TABLE t (a); INSERT INTO t VALUES (1); PRAGMA foreign_keys = ON;"
                "PRAGMA busy_timeout = 1234; CREATE TEMP VIEW v AS SELECT a * 2 AS b FROM t;"
                "CREATE TEMP TABLE tt (x); CREATE INDEX temp.i ON tt (x)")),
            BQ_OK);
  // What must differ between the two forms of clone: the writable one has foreign_keys at 1 and
  // the temporary table, the read-only one has foreign_keys at 0 and no temporary table.
  struct Row {
    bool mReadOnly;
    const char* mForeignKeys;
    bool mTemporary;
  } rows[] = {{false, "1", true}, {true, "0", false}};
  for (const Row& row : rows) {
    RefPtr<hlvIStorageConnection> clone;
    ASSERT_EQ(source->Clone(row.mReadOnly, getter_AddRefs(clone)), BQ_OK);
    EXPECT_EQ(QueryColumn(clone, "PRAGMA foreign_keys"),
              std::vector<std::string>{row.mForeignKeys});
    bool exists = false;
    EXPECT_EQ(clone->TableExists(bqCString("tt"), &exists), BQ_OK);
    EXPECT_EQ(exists, row.mTemporary);
    if (row.mTemporary) {
      // The source row is 1 and the view doubles it, so 2 shows that the copied view works against
      // the clone's own t.
      EXPECT_EQ(QueryColumn(clone, "SELECT b FROM v"), std::vector<std::string>{"2"});
      // Only temporary objects are listed in sqlite_temp_master, so this rules out a view created
      // permanently in the file.
      EXPECT_EQ(QueryColumn(clone, "SELECT type FROM sqlite_temp_master WHERE name = 'v'"),
                std::vector<std::string>{"view"});
      EXPECT_EQ(QueryColumn(clone, "PRAGMA busy_timeout"), std::vector<std::string>{"1234"});
    } else {
      EXPECT_EQ(clone->ExecuteSimpleSQL(bqCString("INSERT INTO t VALUES (2)")),
                BQ_ERROR_FILE_READ_ONLY);
    }
    EXPECT_EQ(clone->Close(), BQ_OK);
  }
  EXPECT_EQ(source->Close(), BQ_OK);
}

TEST_F(CloneTest, AttachedDatabasesFollowUnderQuotedNames) {
  RefPtr<hlvIStorageConnection> source = OpenFile("main.sqlite");
  {
    RefPtr<hlvIStorageConnection> other = OpenFile("other.sqlite");
    ASSERT_EQ(other->ExecuteSimpleSQL(bqCString("CREATE TABLE o (x); INSERT INTO o VALUES (5)")),
              BQ_OK);
    // Closed before the attach, so the table is complete in the file and no other connection holds
    // it.
    ASSERT_EQ(other->Close(), BQ_OK);
  }
  RefPtr<RecordingCallback> attached = new RecordingCallback();
  RefPtr<hlvIStoragePendingStatement> pending;
  // A schema name that would end the statement if it were pasted in unquoted.
  ASSERT_EQ(source->AttachDatabase(bqCString(WindowsPath(Path("other.sqlite")).c_str()),
                                   bqCString("odd name; DROP TABLE x"), attached,
                                   getter_AddRefs(pending)),
            BQ_OK);
  // AttachDatabase only starts the work. The clone can be expected to have the schema only once
  // the attach has completed.
  ASSERT_TRUE(SpinUntil([&] { return attached->mCompletions == 1; }));
  EXPECT_EQ(attached->mReason, hlvIStorageStatementCallback::REASON_FINISHED);
  RefPtr<hlvIStorageConnection> clone;
  ASSERT_EQ(source->Clone(false, getter_AddRefs(clone)), BQ_OK);
  // Double quotes make the whole text one identifier. Reading 5 through it shows that the clone
  // attached the same file under the same name.
  EXPECT_EQ(QueryColumn(clone, "SELECT x FROM \"odd name; DROP TABLE x\".o"),
            std::vector<std::string>{"5"});
  EXPECT_EQ(clone->Close(), BQ_OK);
  RefPtr<RecordingCompletion> closed = new RecordingCompletion();
  ASSERT_EQ(source->AsyncClose(closed), BQ_OK);
  EXPECT_TRUE(SpinUntil([&] { return closed->mCalls == 1; }));
}

TEST_F(CloneTest, AsyncCloneOfFilesOnly) {
  RefPtr<hlvIStorageConnection> memory = OpenMemory();
  // The refusal comes from the call itself, so no completion object is needed to see it.
  EXPECT_EQ(memory->AsyncClone(false, nullptr), BQ_ERROR_UNEXPECTED);

  RefPtr<hlvIStorageConnection> source = OpenFile("async-clone.sqlite");
  ASSERT_EQ(source->ExecuteSimpleSQL(bqCString("CREATE TABLE t (a)")), BQ_OK);
  RefPtr<RecordingCompletion> cloned = new RecordingCompletion();
  ASSERT_EQ(source->AsyncClone(true, cloned), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return cloned->mCalls == 1; }));
  EXPECT_EQ(cloned->mStatus, BQ_OK);
  RefPtr<hlvIStorageAsyncConnection> clone;
  // The clone is delivered as the completion's value, so it has to be queried for the connection
  // interface.
  ASSERT_EQ(CallQueryInterface(cloned->mValue.get(), getter_AddRefs(clone)), BQ_OK);
  // Drops the recorder's reference, which would otherwise outlast the close below.
  cloned->mValue = nullptr;
  // The cast gives both list elements one type, without which the list's type could not be
  // deduced.
  for (hlvIStorageAsyncConnection* connection :
       {clone.get(), static_cast<hlvIStorageAsyncConnection*>(source.get())}) {
    RefPtr<RecordingCompletion> closed = new RecordingCompletion();
    ASSERT_EQ(connection->AsyncClose(closed), BQ_OK);
    EXPECT_TRUE(SpinUntil([&] { return closed->mCalls == 1; }));
  }
}

}  // namespace
}  // namespace halvane::storage::testing
