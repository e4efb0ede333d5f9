// Cloning connections, attaching databases, and the encryption decisions of opening, run
// against a fake key store and a stand-in for the encrypting layer.
#include <gtest/gtest.h>

#include <string>

#include "kelcom/chrome/bqIFileURL.h"
#include "storage/StorageHooks.h"
#include "storage/tests/StorageTestSupport.h"

namespace halvane::storage::testing {
namespace {

// Opens a source connection, clones it and compares what the clone can see with what the source
// had: settings, temporary objects, attached databases and write access. The synchronous clone is
// returned directly, while the asynchronous one arrives through a completion. Connections that did
// asynchronous work are closed with AsyncClose and the others with Close.
class CloneTest : public StorageTest {};

TEST_F(CloneTest, CloneCopiesSettingsTemporaryObjectsAndFunctions) {
  // Unshared: a read-only clone in the source's shared cache would write through it.
  RefPtr<hlvIStorageConnection> source;
  ASSERT_EQ(mService->OpenUnsharedDatabase(File("clone.sqlite"), 0, getter_AddRefs(source)),
            BQ_OK);
  // Sets up one of each thing to look for: a setting, a timeout, a temporary view, and a temporary
  // table with an index. The one row has a = 1, so the view must yield b = 2.
  ASSERT_EQ(source->ExecuteSimpleSQL(bqCString(
                "CREATE TABLE t (a); INSERT INTO t VALUES (1); PRAGMA foreign_keys = ON;"
                "PRAGMA busy_timeout = 1234; CREATE TEMP VIEW v AS SELECT a * 2 AS b FROM t;"
                "CREATE TEMP TABLE tt (x); CREATE INDEX temp.i ON tt (x)")),
            BQ_OK);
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
      EXPECT_EQ(QueryColumn(clone, "SELECT b FROM v"), std::vector<std::string>{"2"});
      // Finding v in the temporary schema, with type view, shows that it was created again as a
      // temporary view and not as a table or as part of the file.
      EXPECT_EQ(QueryColumn(clone, "SELECT type FROM sqlite_temp_master WHERE name = 'v'"),
                std::vector<std::string>{"view"});
      EXPECT_EQ(QueryColumn(clone, "PRAGMA busy_timeout"), std::vector<std::string>{"1234"});
    } else {
      // The refusal comes from the clone's own mode, since the same file is writable through the
      // source.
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
    // The second database is filled and closed within this block, so no other connection has it
    // open when it is attached.
    RefPtr<hlvIStorageConnection> other = OpenFile("other.sqlite");
    ASSERT_EQ(other->ExecuteSimpleSQL(bqCString("CREATE TABLE o (x); INSERT INTO o VALUES (5)")),
              BQ_OK);
    ASSERT_EQ(other->Close(), BQ_OK);
  }
  RefPtr<RecordingCallback> attached = new RecordingCallback();
  RefPtr<hlvIStoragePendingStatement> pending;
  // A schema name that would end the statement if it were pasted in unquoted.
  ASSERT_EQ(source->AttachDatabase(bqCString(WindowsPath(Path("other.sqlite")).c_str()),
                                   bqCString("odd name; DROP TABLE x"), attached,
                                   getter_AddRefs(pending)),
            BQ_OK);
  // Attaching runs asynchronously; a clone made earlier might not find the second database yet.
  ASSERT_TRUE(SpinUntil([&] { return attached->mCompletions == 1; }));
  EXPECT_EQ(attached->mReason, hlvIStorageStatementCallback::REASON_FINISHED);
  RefPtr<hlvIStorageConnection> clone;
  ASSERT_EQ(source->Clone(false, getter_AddRefs(clone)), BQ_OK);
  // The clone can read the row only if it attached the file again under the very same name, quotes
  // and semicolon handling included.
  EXPECT_EQ(QueryColumn(clone, "SELECT x FROM \"odd name; DROP TABLE x\".o"),
            std::vector<std::string>{"5"});
  EXPECT_EQ(clone->Close(), BQ_OK);
  RefPtr<RecordingCompletion> closed = new RecordingCompletion();
  // The attach ran on the source's execution thread, so the source needs the asynchronous close;
  // the clone above had no such work.
  ASSERT_EQ(source->AsyncClose(closed), BQ_OK);
  EXPECT_TRUE(SpinUntil([&] { return closed->mCalls == 1; }));
}

TEST_F(CloneTest, AsyncCloneOfFilesOnly) {
  RefPtr<hlvIStorageConnection> memory = OpenMemory();
  // A memory database is refused by the return value, so no callback is needed.
  EXPECT_EQ(memory->AsyncClone(false, nullptr), BQ_ERROR_UNEXPECTED);

  RefPtr<hlvIStorageConnection> source = OpenFile("async-clone.sqlite");
  ASSERT_EQ(source->ExecuteSimpleSQL(bqCString("CREATE TABLE t (a)")), BQ_OK);
  RefPtr<RecordingCompletion> cloned = new RecordingCompletion();
  ASSERT_EQ(source->AsyncClone(true, cloned), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return cloned->mCalls == 1; }));
  EXPECT_EQ(cloned->mStatus, BQ_OK);
  RefPtr<hlvIStorageAsyncConnection> clone;
  ASSERT_EQ(CallQueryInterface(cloned->mValue.get(), getter_AddRefs(clone)), BQ_OK);
  // Leaves the local pointer as the test's only reference to the clone before it is closed.
  cloned->mValue = nullptr;
  // The cast gives both list elements the same pointer type, without which the braced list could
  // not be deduced.
  for (hlvIStorageAsyncConnection* connection :
       {clone.get(), static_cast<hlvIStorageAsyncConnection*>(source.get())}) {
    RefPtr<RecordingCompletion> closed = new RecordingCompletion();
    ASSERT_EQ(connection->AsyncClose(closed), BQ_OK);
    EXPECT_TRUE(SpinUntil([&] { return closed->mCalls == 1; }));
  }
}

// ---- Encryption decisions -------------------------------------------------------------------

struct FakeKeyStore {
  static inline bqresult sDecision = BQ_OK;
  static inline bool sEncrypt = true;
  static inline bool sSecurityServices = true;
  static bqresult ShouldEncrypt(const bqACString&, bool* aEncrypt) {
    *aEncrypt = sEncrypt;
    // The answer is filled in even when a failure is returned, so the caller has to go by the
    // result.
    return sDecision;
  }
  // Files whose name holds "nokey" have no key.
  static bqresult Key(const bqAString& aPath, bool, bqACString& aKey) {
    // Written as i + 5 <= length because the length is unsigned: length - 5 would wrap round for a
    // path of 3 characters, while 0 + 5 <= 3 just ends the loop.
    for (uint32_t i = 0; i + 5 <= aPath.Length(); ++i) {
      if (bqString(aPath.BeginReading() + i, 5).EqualsString(bqString(u"nokey"))) {
        return BQ_ERROR_NOT_AVAILABLE;
      }
    }
    aKey.AssignChars("k1");
    return BQ_OK;
  }
  // Turns a Windows path into the path part of a file URI: C:\a\b.sqlite becomes /C:/a/b.sqlite.
  static bqresult UriPath(const bqAString& aPath, bqACString& aUri) {
    aUri.Truncate();
    for (uint32_t i = 0; i < aPath.Length(); ++i) {
      aUri.AppendChar(aPath[i] == u'\\' ? '/' : char(aPath[i]));
    }
    aUri.InsertChar('/', 0);
    return BQ_OK;
  }
  static bool SecurityServices() { return sSecurityServices; }
};

// Stands in for the encrypting layer: records the key of every main database it opens.
std::string sLastKey;
// The real layer that RecordingOpen passes on to. It must be set before the recording layer is
// registered and used.
sqlite3_vfs* sRecordingLower = nullptr;
int RecordingOpen(sqlite3_vfs*, const char* aName, sqlite3_file* aFile, int aFlags, int* aOut) {
  // Temporary files may come without a name, and journals would repeat the database's parameters,
  // so only named main databases are looked at.
  if ((aFlags & SQLITE_OPEN_MAIN_DB) && aName) {
    const char* key = sqlite3_uri_parameter(aName, "key");
    // A database without a key parameter gives null, which a std::string cannot be assigned from.
    sLastKey = key ? key : "";
  }
  // The lower layer gets its own pointer and not the recording one, since its open function
  // belongs to that object.
  return sRecordingLower->xOpen(sRecordingLower, aName, aFile, aFlags, aOut);
}

// Runs the service against the fake key store and a recording layer, so that a test can set the
// answers and then read which key reached the file layer. Hooks, layer and recorded key are
// process-wide, so SetUp installs or resets them and TearDown takes hooks and layer out again.
class EncryptionTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    sqlite3_vfs* lower = sqlite3_vfs_find("win32");
    ASSERT_TRUE(lower);
    // A copy of the win32 layer in which just the name and the open function change, so files are
    // really read and written, without encryption.
    mVfs = *lower;
    mVfs.zName = "obfsvfs";
    sRecordingLower = lower;
    mVfs.xOpen = RecordingOpen;
    // The zero keeps it from becoming the default layer, so only opens that ask for it by name are
    // recorded.
    ASSERT_EQ(sqlite3_vfs_register(&mVfs, 0), SQLITE_OK);
    // Starts from the default hooks so that those not replaced below keep working.
    StorageHooks hooks = DefaultStorageHooks();
    hooks.shouldEncryptDatabase = FakeKeyStore::ShouldEncrypt;
    hooks.getEncryptionKey = FakeKeyStore::Key;
    hooks.toSqliteUriPath = FakeKeyStore::UriPath;
    hooks.ensureSecurityServicesInitialized = FakeKeyStore::SecurityServices;
    mHooks = new AutoStorageHooks(hooks);
    FakeKeyStore::sDecision = BQ_OK;
    FakeKeyStore::sEncrypt = true;
    FakeKeyStore::sSecurityServices = true;
    sLastKey.clear();
  }
  void TearDown() override {
    // Deleting the object ends the replacement of the hooks.
    delete mHooks;
    sqlite3_vfs_unregister(&mVfs);
    StorageTest::TearDown();
  }
  // SQLite keeps the pointer it was given at registration and makes no copy, so this has to stay
  // in place until TearDown unregisters it.
  sqlite3_vfs mVfs;
  AutoStorageHooks* mHooks = nullptr;
};

// Encryption needs the preference, a positive decision and the security services together. With
// the preference off, the decision is not followed; a failing decision or missing services make
// the open fail instead of falling back to a plain file.
TEST_F(EncryptionTest, DecisionsOfAFileOpen) {
  struct Row {
    const char* mName;
    bool mPreference;
    bqresult mDecision;
    bool mEncrypt;
    bool mSecurityServices;
    bqresult mExpected;
    // Tells the two kinds of file apart: 8192 for encrypted, 32768 for plain. The 0 of the failing
    // cases is never compared, because they give no connection.
    int32_t mPageSize;
    const char* mKey;
  } rows[] = {
      {"preference off", false, BQ_OK, true, true, BQ_OK, 32768, ""},
      {"encrypted", true, BQ_OK, true, true, BQ_OK, 8192, "k1"},
      {"plain decision", true, BQ_OK, false, true, BQ_OK, 32768, ""},
      {"key store fails", true, BQ_ERROR_FAILURE, true, true, BQ_ERROR_FAILURE, 0, ""},
      {"no security services", true, BQ_OK, true, false, BQ_ERROR_FAILURE, 0, ""},
  };
  for (const Row& row : rows) {
    GetStoragePrefs().mEncryption = row.mPreference;
    FakeKeyStore::sDecision = row.mDecision;
    FakeKeyStore::sEncrypt = row.mEncrypt;
    FakeKeyStore::sSecurityServices = row.mSecurityServices;
    sLastKey.clear();
    // The distance from the start of the array is the row's index, giving enc-0.sqlite to
    // enc-4.sqlite. Each case needs a new file, since an existing database keeps the page size it
    // was created with.
    const std::string leaf = std::string("enc-") + std::to_string(&row - rows) + ".sqlite";
    RefPtr<hlvIStorageConnection> connection;
    EXPECT_EQ(mService->OpenDatabase(File(leaf), 0, getter_AddRefs(connection)), row.mExpected)
        << row.mName;
    EXPECT_EQ(sLastKey, row.mKey) << row.mName;
    if (connection) {
      int32_t pageSize = 0;
      EXPECT_EQ(connection->GetDefaultPageSize(&pageSize), BQ_OK);
      EXPECT_EQ(pageSize, row.mPageSize) << row.mName;
      EXPECT_EQ(connection->Close(), BQ_OK);
    }
  }
  GetStoragePrefs().mEncryption = false;
}

// A key already in the URL is used even with the preference off. Otherwise the stored key is
// added, after ? when the URL has no query and after & when it has one, such as a=b.
TEST_F(EncryptionTest, KeyInTheUrlOrAppendedToIt) {
  struct Row {
    const char* mName;
    bool mPreference;
    const char* mQuery;
    const char* mKey;
  } rows[] = {
      {"key in the URL, preference off", false, "key=given", "given"},
      {"appended with ?", true, "", "k1"},
      {"appended with &", true, "a=b", "k1"},
  };
  for (const Row& row : rows) {
    GetStoragePrefs().mEncryption = row.mPreference;
    sLastKey.clear();
    const std::string leaf = std::string("url-") + std::to_string(&row - rows) + ".sqlite";
    RefPtr<bqIFileURL> url;
    ASSERT_EQ(BQ_NewFileURLFromFile(File(leaf), bqCString(row.mQuery), getter_AddRefs(url)),
              BQ_OK);
    RefPtr<hlvIStorageConnection> connection;
    ASSERT_EQ(
        mService->OpenDatabaseWithFileURL(url, bqCString("t"), 0, getter_AddRefs(connection)),
        BQ_OK)
        << row.mName;
    EXPECT_EQ(sLastKey, row.mKey) << row.mName;
    int32_t pageSize = 0;
    EXPECT_EQ(connection->GetDefaultPageSize(&pageSize), BQ_OK);
    // The encrypted page size applies in every case, including the one with the preference off, so
    // it depends on the key and not on the preference.
    EXPECT_EQ(pageSize, 8192) << row.mName;
    EXPECT_EQ(connection->Close(), BQ_OK);
  }
  GetStoragePrefs().mEncryption = false;
}

TEST_F(EncryptionTest, CloneOfAnEncryptedConnectionNeedsTheKeysOfItsAttachments) {
  GetStoragePrefs().mEncryption = true;
  RefPtr<hlvIStorageConnection> source;
  ASSERT_EQ(mService->OpenDatabase(File("source.sqlite"), 0, getter_AddRefs(source)), BQ_OK);
  {
    // The file is created without encryption, because the fake store has no key for a name with
    // "nokey" in it and the open would fail.
    FakeKeyStore::sEncrypt = false;
    RefPtr<hlvIStorageConnection> plain;
    ASSERT_EQ(mService->OpenDatabase(File("nokey.sqlite"), 0, getter_AddRefs(plain)), BQ_OK);
    ASSERT_EQ(plain->ExecuteSimpleSQL(bqCString("CREATE TABLE o (x)")), BQ_OK);
    ASSERT_EQ(plain->Close(), BQ_OK);
  }
  RefPtr<RecordingCallback> attached = new RecordingCallback();
  RefPtr<hlvIStoragePendingStatement> pending;
  ASSERT_EQ(source->AttachDatabase(bqCString(WindowsPath(Path("nokey.sqlite")).c_str()),
                                   bqCString("other"), attached, getter_AddRefs(pending)),
            BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return attached->mCompletions == 1; }));
  ASSERT_EQ(attached->mReason, hlvIStorageStatementCallback::REASON_FINISHED);

  // From here on every file is to be encrypted, so the clone asks for the attachment's key and
  // gets BQ_ERROR_NOT_AVAILABLE, which Clone returns.
  FakeKeyStore::sEncrypt = true;
  // Counted inside a lambda so that the references in the array are released before the clone is
  // tried.
  const uint32_t connectionsBefore = [&] {
    bqTArray<RefPtr<Connection>> connections;
    mService->getConnections(connections);
    return connections.Length();
  }();
  RefPtr<hlvIStorageConnection> clone;
  EXPECT_EQ(source->Clone(false, getter_AddRefs(clone)), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_FALSE(clone);
  bqTArray<RefPtr<Connection>> connections;
  mService->getConnections(connections);
  EXPECT_EQ(connections.Length(), connectionsBefore) << "the failed clone is closed and gone";
  // The array holds strong references to all connections, the source among them, and gives them up
  // before the close.
  connections.Clear();
  RefPtr<RecordingCompletion> closed = new RecordingCompletion();
  ASSERT_EQ(source->AsyncClose(closed), BQ_OK);
  EXPECT_TRUE(SpinUntil([&] { return closed->mCalls == 1; }));
  GetStoragePrefs().mEncryption = false;
}

}  // namespace
}  // namespace halvane::storage::testing
