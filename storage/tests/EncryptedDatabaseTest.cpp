// Encrypted databases through the storage service and the encrypting layer: the bytes on disk,
// refusals, key inheritance by journals and logs, checkpoints, corrupt pages, and the keys kept
// out of every text.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "kelcom/io/bqDirectoryService.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "storage/ChaChaPolyCipher.h"
#include "storage/ObfuscatingVFS.h"
#include "storage/tests/EncryptionTestSupport.h"

namespace halvane::storage::testing {
namespace {

const char kMarker[] = "MARKER-e7c1-never-in-clear";

size_t Count(const std::string& aHaystack, const std::string& aNeedle) {
  size_t count = 0;
  for (size_t at = aHaystack.find(aNeedle); at != std::string::npos;
       at = aHaystack.find(aNeedle, at + 1)) {
    ++count;
  }
  return count;
}

void Exec(hlvIStorageConnection* aConnection, const std::string& aSql) {
  ASSERT_EQ(aConnection->ExecuteSimpleSQL(bqCString(aSql.c_str())), BQ_OK) << aSql;
}

// A raw handle through the encrypting layer, as a component that names no layer gets one.
int RawOpen(const std::string& aName, sqlite3** aDb, int aFlags = 0) {
  return sqlite3_open_v2(aName.c_str(), aDb,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | aFlags,
                         encryptingVfsName());
}

int RawExec(sqlite3* aDb, const std::string& aSql) {
  return sqlite3_exec(aDb, aSql.c_str(), nullptr, nullptr, nullptr);
}

std::string Hex64(char aDigit, size_t aLength = 64) { return std::string(aLength, aDigit); }

class EncryptedDatabaseTest : public EncryptedStorageTest {};

TEST_F(EncryptedDatabaseTest, NewDatabaseKeepsTheHeaderGeometryAndHidesItsContents) {
  RefPtr<hlvIStorageConnection> db = OpenProfileFile("places.sqlite");
  ASSERT_TRUE(db);
  Exec(db, "PRAGMA page_size = 4096");
  Exec(db, "CREATE TABLE t (v TEXT)");
  Exec(db, std::string("INSERT INTO t VALUES ('") + kMarker + "')");
  EXPECT_EQ(QueryColumn(db, "PRAGMA page_size"), std::vector<std::string>{"8192"});
  ASSERT_EQ(db->Close(), BQ_OK);

  const std::string path = ProfilePath("places.sqlite");
  std::string bytes = ReadFileBytes(path);
  ASSERT_GE(bytes.size(), 2u * 8192);
  EXPECT_EQ(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(bytes.substr(16, 2), std::string("\x20\x00", 2));
  EXPECT_EQ(bytes[20], 32);
  EXPECT_EQ(Count(bytes, kMarker), 0u);

  // Every rewrite of a page draws a new nonce (page 2 is the pointer map, the row is on 3).
  const std::string trailerBefore = bytes.substr(2 * 8192 + 8160, 32);
  db = OpenProfileFile("places.sqlite");
  Exec(db, "INSERT INTO t VALUES ('second')");
  ASSERT_EQ(db->Close(), BQ_OK);
  bytes = ReadFileBytes(path);
  EXPECT_NE(bytes.substr(2 * 8192 + 8160, 32), trailerBefore);

  db = OpenProfileFile("places.sqlite");
  EXPECT_EQ(QueryColumn(db, "SELECT v FROM t"), (std::vector<std::string>{kMarker, "second"}));
  // Bytes 52-55 lie in the encrypted part of page 1; SQLite reads them decrypted.
  EXPECT_EQ(QueryColumn(db, "PRAGMA auto_vacuum"), std::vector<std::string>{"1"});
  sqlite3_file* file = nullptr;
  char* name = nullptr;
  sqlite3* raw = AsConnection(db)->nativeDb();
  ASSERT_EQ(sqlite3_file_control(raw, "main", SQLITE_FCNTL_VFSNAME, &name), SQLITE_OK);
  EXPECT_EQ(std::string(name).rfind("obfs/", 0), 0u) << name;
  sqlite3_free(name);
  // SQLite's 16-byte look at page 1 gets the decrypted change counter and page count.
  ASSERT_EQ(sqlite3_file_control(raw, "main", SQLITE_FCNTL_FILE_POINTER, &file), SQLITE_OK);
  uint8_t fields[16];
  ASSERT_EQ(file->pMethods->xRead(file, fields, 16, 24), SQLITE_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(fields), 8), bytes.substr(24, 8));
  const uint32_t pages = uint32_t(fields[4]) << 24 | fields[5] << 16 | fields[6] << 8 | fields[7];
  EXPECT_EQ(pages, bytes.size() / 8192);
  ASSERT_EQ(db->Close(), BQ_OK);
}

// Journal and log pages are encrypted too, and pages a checkpoint copies still decrypt.
TEST_F(EncryptedDatabaseTest, JournalsAndLogsHideTheMarkerAndCheckpointsKeepPagesReadable) {
  struct Row {
    const char* mMode;
    const char* mSuffix;
  } rows[] = {{"PERSIST", "-journal"}, {"WAL", "-wal"}};
  for (const Row& row : rows) {
    const std::string leaf = std::string("j-") + row.mMode + ".sqlite";
    RefPtr<hlvIStorageConnection> db = OpenProfileFile(leaf);
    ASSERT_TRUE(db);
    Exec(db, std::string("PRAGMA journal_mode = ") + row.mMode);
    Exec(db, "PRAGMA wal_autocheckpoint = 0");
    Exec(db, "CREATE TABLE t (v TEXT)");
    Exec(db, std::string("INSERT INTO t VALUES ('") + kMarker + "')");
    Exec(db, "UPDATE t SET v = v || ''");
    const std::string side = ReadFileBytes(ProfilePath(leaf) + row.mSuffix);
    EXPECT_GT(side.size(), 8192u) << row.mMode;
    EXPECT_EQ(Count(side, kMarker), 0u) << row.mMode;
    Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_EQ(db->Close(), BQ_OK);
    EXPECT_EQ(Count(ReadFileBytes(ProfilePath(leaf)), kMarker), 0u) << row.mMode;
    db = OpenProfileFile(leaf);
    EXPECT_EQ(QueryColumn(db, "SELECT v FROM t"), std::vector<std::string>{kMarker}) << row.mMode;
    EXPECT_EQ(QueryColumn(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    ASSERT_EQ(db->Close(), BQ_OK);
  }
}

// A journal or log takes its database's URI key, or else repeats the policy under the database's
// name; either way no page of it is in clear.
TEST_F(EncryptedDatabaseTest, JournalsAndLogsInheritTheKeyOrRepeatThePolicy) {
  struct Row {
    const char* mName;
    bool mUriKey;
    bool mOutsideProfile;  // the policy alone would say plaintext
    const char* mMode;
    const char* mSuffix;
  } rows[] = {
      {"URI key, journal", true, true, "PERSIST", "-journal"},
      {"URI key, log", true, true, "WAL", "-wal"},
      {"policy, journal", false, false, "PERSIST", "-journal"},
      {"policy, log", false, false, "WAL", "-wal"},
  };
  for (const Row& row : rows) {
    const std::string leaf = std::string("inherit-") + std::to_string(&row - rows) + ".sqlite";
    const std::string host = row.mOutsideProfile ? Path(leaf) : ProfilePath(leaf);
    std::string name = "file:" + WindowsPath(host);
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    name.insert(5, "/");
    if (row.mUriKey) {
      name += "?key=" + Hex64('a');
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(RawOpen(name, &db), SQLITE_OK) << row.mName << " " << name;
    ASSERT_EQ(RawExec(db, std::string("PRAGMA journal_mode = ") + row.mMode), SQLITE_OK);
    ASSERT_EQ(RawExec(db, "PRAGMA wal_autocheckpoint = 0"), SQLITE_OK);
    ASSERT_EQ(RawExec(db, "CREATE TABLE t (v TEXT)"), SQLITE_OK) << sqlite3_errmsg(db);
    ASSERT_EQ(RawExec(db, std::string("INSERT INTO t VALUES ('") + kMarker + "')"), SQLITE_OK);
    ASSERT_EQ(RawExec(db, "UPDATE t SET v = v || ''"), SQLITE_OK);
    const std::string side = ReadFileBytes(host + row.mSuffix);
    EXPECT_GT(side.size(), 8192u) << row.mName;
    EXPECT_EQ(Count(side, kMarker), 0u) << row.mName;
    EXPECT_EQ(Count(ReadFileBytes(host), kMarker), 0u) << row.mName;
    sqlite3_close(db);
  }
}

TEST_F(EncryptedDatabaseTest, ExemptNamesOpenInClear) {
  for (const char* leaf : {"lockstore.keys.sqlite", "key4.db", "cert9.db", "key3.db", "cert8.db"}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(RawOpen(WindowsPath(ProfilePath(leaf)), &db), SQLITE_OK) << leaf;
    ASSERT_EQ(RawExec(db, std::string("CREATE TABLE t (v); INSERT INTO t VALUES ('") + kMarker +
                              "')"),
              SQLITE_OK)
        << leaf;
    char* name = nullptr;
    ASSERT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_VFSNAME, &name), SQLITE_OK);
    EXPECT_NE(std::string(name ? name : "").rfind("obfs/", 0), 0u) << leaf;
    sqlite3_free(name);
    sqlite3_close(db);
    EXPECT_EQ(Count(ReadFileBytes(ProfilePath(leaf)), kMarker), 1u) << leaf;
  }
  EXPECT_TRUE(FakeLockstoreKeys(mProfile).empty()) << "no key was made for them";
}

// Each refusal has its text on "SQLiteEncryption", never opens the file and leaves it as it was.
TEST_F(EncryptedDatabaseTest, RefusalsAndTheirTexts) {
  // An encrypted database, a copy of it outside the profile, a plain one inside.
  {
    RefPtr<hlvIStorageConnection> db = OpenProfileFile("enc.sqlite");
    Exec(db, "CREATE TABLE t (v)");
    ASSERT_EQ(db->Close(), BQ_OK);
  }
  WriteFileBytes(Path("copied.sqlite"), ReadFileBytes(ProfilePath("enc.sqlite")));
  {
    sqlite3* plain = nullptr;
    ASSERT_EQ(sqlite3_open_v2(WindowsPath(ProfilePath("plain.sqlite")).c_str(), &plain,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "win32"),
              SQLITE_OK);
    ASSERT_EQ(RawExec(plain, "CREATE TABLE t (v)"), SQLITE_OK);
    sqlite3_close(plain);
  }
  ASSERT_EQ(mkdir(ProfilePath("dir.sqlite").c_str(), 0700), 0);

  struct Row {
    const char* mName;
    std::string mOpen;
    int mExpected;
    const char* mText;  // null: none
    std::string mFile;  // host path that must stay unchanged, or empty
  } rows[] = {
      {"plaintext policy, encrypted header", WindowsPath(Path("copied.sqlite")),
       SQLITE_CANTOPEN_FULLPATH,
       "obfsOpen: policy says plaintext but on-disk header is encrypted for ",
       Path("copied.sqlite")},
      {"encrypt policy, plain header", WindowsPath(ProfilePath("plain.sqlite")),
       SQLITE_CANTOPEN_FULLPATH,
       "obfsOpen: policy says encrypted but on-disk header is plaintext SQLite for ",
       ProfilePath("plain.sqlite")},
      {"a key for a plain database",
       "file:/" + WindowsPath(ProfilePath("plain.sqlite")) + "?key=" + Hex64('1'),
       SQLITE_CANTOPEN_FULLPATH,
       "obfsOpen: policy says encrypted but on-disk header is plaintext SQLite for ",
       ProfilePath("plain.sqlite")},
      {"63 digits", "file:/" + WindowsPath(Path("k63.sqlite")) + "?key=" + Hex64('1', 63),
       SQLITE_CANTOPEN, nullptr, ""},
      {"not hex", "file:/" + WindowsPath(Path("kx.sqlite")) + "?key=" + Hex64('1', 63) + "g",
       SQLITE_CANTOPEN, nullptr, ""},
      {"header cannot be inspected", WindowsPath(ProfilePath("dir.sqlite")), SQLITE_CANTOPEN,
       "obfsOpen: could not inspect on-disk header for ", ""},
  };
  for (Row& row : rows) {
    for (char& c : row.mOpen) {
      if (row.mOpen.rfind("file:", 0) == 0 && c == '\\') c = '/';
    }
    const std::string before = row.mFile.empty() ? "" : ReadFileBytes(row.mFile);
    sqlite3* db = nullptr;
    int rc = RawOpen(row.mOpen, &db);
    if (rc == SQLITE_OK) {
      rc = RawExec(db, "SELECT count(*) FROM sqlite_master");  // the first read
    }
    EXPECT_EQ(sqlite3_extended_errcode(db), row.mExpected) << row.mName;
    EXPECT_NE(rc, SQLITE_OK) << row.mName;
    sqlite3_close(db);
    if (row.mText) {
      EXPECT_NE(CapturedLog().find(row.mText), std::string::npos) << row.mName;
    }
    if (!row.mFile.empty()) {
      EXPECT_EQ(ReadFileBytes(row.mFile), before) << row.mName;
    }
  }

  // Without a profile path the policy cannot be looked up; a refused key is the other text.
  ASSERT_EQ(bqDirectoryService::gService->Undefine("ProfD"), BQ_OK);
  DatabaseKeyStore::ResetForTesting();
  sqlite3* db = nullptr;
  EXPECT_NE(RawOpen(WindowsPath(ProfilePath("enc.sqlite")), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_extended_errcode(db), SQLITE_CANTOPEN);
  sqlite3_close(db);
  EXPECT_NE(CapturedLog().find("obfsOpen: policy lookup failed (0x"), std::string::npos);
  UseProfile(mProfile);
  {
    halvane::AutoSeamOverride<KeyStoreStartupHooks> failing(
        KeyStoreStartupSeam(), {.writeEncryptedDatabasesMarker = [] { return BQ_ERROR_FAILURE; }});
    UseProfile(mProfile);
  }
  db = nullptr;
  EXPECT_NE(RawOpen(WindowsPath(ProfilePath("new.sqlite")), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_extended_errcode(db), SQLITE_CANTOPEN);
  sqlite3_close(db);
  EXPECT_NE(CapturedLog().find("obfsOpen: GetEncryptionKey 0x"), std::string::npos);
  EXPECT_FALSE(FileExists(ProfilePath("new.sqlite")));
}

// Turning the preference on for a profile with plaintext databases refuses them.
TEST_F(EncryptedDatabaseTest, PlaintextDatabasesOfAProfileAreRefusedOnceThePreferenceIsOn) {
  SetEncryptionPreference(false);
  {
    RefPtr<hlvIStorageConnection> db = OpenProfileFile("old.sqlite");
    Exec(db, "CREATE TABLE t (v)");
    ASSERT_EQ(db->Close(), BQ_OK);
  }
  SetEncryptionPreference(true);
  const std::string before = ReadFileBytes(ProfilePath("old.sqlite"));
  RefPtr<hlvIStorageConnection> db;
  EXPECT_EQ(mService->OpenDatabase(ProfileFile("old.sqlite"), 0, getter_AddRefs(db)),
            BQ_ERROR_FAILURE)
      << "the service asks for the key of an existing database first";
  EXPECT_NE(CapturedLog().find("missing DEK for an existing encrypted database; failing the open"),
            std::string::npos);
  sqlite3* raw = nullptr;
  EXPECT_NE(RawOpen(WindowsPath(ProfilePath("old.sqlite")), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_extended_errcode(raw), SQLITE_CANTOPEN_FULLPATH);
  sqlite3_close(raw);
  EXPECT_EQ(ReadFileBytes(ProfilePath("old.sqlite")), before);
}

TEST_F(EncryptedDatabaseTest, AFlippedByteFailsTheReadAndChangesNothing) {
  {
    RefPtr<hlvIStorageConnection> db = OpenProfileFile("c.sqlite");
    Exec(db, "CREATE TABLE t (v TEXT)");
    Exec(db, std::string("INSERT INTO t VALUES ('") + kMarker + "')");
    ASSERT_EQ(db->Close(), BQ_OK);
  }
  const std::string original = ReadFileBytes(ProfilePath("c.sqlite"));
  ASSERT_EQ(original.size(), 3u * 8192);
  struct Row {
    uint32_t mPage;  // 2: the pointer map, 3: the table
    uint32_t mOffset;
    const char* mSql;
  } rows[] = {{2, 100, "CREATE TABLE u (x)"},  // a new page updates the map
              {3, 4000, "SELECT v FROM t"},
              {3, 8170, "SELECT v FROM t"},   // the nonce
              {3, 8190, "SELECT v FROM t"}};  // the tag
  for (const Row& row : rows) {
    std::string bytes = original;
    bytes[(row.mPage - 1) * 8192 + row.mOffset] ^= 0x01;
    WriteFileBytes(ProfilePath("c.sqlite"), bytes);
    RefPtr<hlvIStorageConnection> db = OpenProfileFile("c.sqlite");
    ASSERT_TRUE(db);
    RefPtr<hlvIStorageStatement> statement;
    ASSERT_EQ(db->CreateStatement(bqCString(row.mSql), getter_AddRefs(statement)), BQ_OK);
    bool hasRow = false;
    EXPECT_EQ(statement->ExecuteStep(&hasRow), BQ_ERROR_STORAGE_IOERR) << row.mPage << row.mSql;
    int32_t error = 0;
    EXPECT_EQ(db->GetLastError(&error), BQ_OK);
    EXPECT_EQ(error & 0xFF, SQLITE_IOERR);
    ASSERT_EQ(statement->Finalize(), BQ_OK);
    ASSERT_EQ(db->Close(), BQ_OK);
    EXPECT_EQ(ReadFileBytes(ProfilePath("c.sqlite")), bytes);
  }
}

// A file cut short is no new database: its pages fail to read and never reach SQLite raw (SQLite
// itself may first find the page count of the header beyond the end: corrupt).
TEST_F(EncryptedDatabaseTest, ATruncatedFileFailsItsReads) {
  {
    RefPtr<hlvIStorageConnection> db = OpenProfileFile("cut.sqlite");
    Exec(db, "CREATE TABLE t (v TEXT)");
    Exec(db, std::string("INSERT INTO t VALUES ('") + kMarker + "')");
    ASSERT_EQ(db->Close(), BQ_OK);
  }
  const std::string original = ReadFileBytes(ProfilePath("cut.sqlite"));
  for (size_t length : {size_t(8), size_t(100), size_t(8192 + 5000), size_t(2 * 8192 + 100)}) {
    WriteFileBytes(ProfilePath("cut.sqlite"), original.substr(0, length));
    RefPtr<hlvIStorageConnection> db;
    const bqresult opened =
        mService->OpenDatabase(ProfileFile("cut.sqlite"), 0, getter_AddRefs(db));
    if (BQ_SUCCEEDED(opened)) {
      RefPtr<hlvIStorageStatement> statement;
      bqresult rv = db->CreateStatement(bqCString("SELECT v FROM t"), getter_AddRefs(statement));
      if (BQ_SUCCEEDED(rv)) {
        bool hasRow = false;
        rv = statement->ExecuteStep(&hasRow);
        ASSERT_EQ(statement->Finalize(), BQ_OK);
      }
      EXPECT_EQ(rv, BQ_ERROR_STORAGE_IOERR) << length;
      ASSERT_EQ(db->Close(), BQ_OK);
    } else {
      EXPECT_TRUE(opened == BQ_ERROR_STORAGE_IOERR || opened == BQ_ERROR_FILE_CORRUPTED)
          << length;
    }
    EXPECT_EQ(ReadFileBytes(ProfilePath("cut.sqlite")), original.substr(0, length)) << length;
  }
}

// The page key is not the stored data key: a copy of the profile, lockstore included, decrypts
// nothing without the user's credential store.
TEST_F(EncryptedDatabaseTest, ACopiedProfileWithoutTheCredentialStoreOpensNothing) {
  ASSERT_EQ(mkdir(ProfilePath("sub").c_str(), 0700), 0);
  {
    RefPtr<hlvIStorageConnection> db = OpenProfileFile("sub/hist.sqlite");
    ASSERT_TRUE(db);
    Exec(db, "CREATE TABLE t (v TEXT)");
    Exec(db, std::string("INSERT INTO t VALUES ('") + kMarker + "')");
    ASSERT_EQ(db->Close(), BQ_OK);
  }
  const std::map<std::string, std::string> keys = FakeLockstoreKeys(mProfile);
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(keys.count("sub/hist.sqlite"), 1u);
  const std::string& dataKey = keys.at("sub/hist.sqlite");
  ASSERT_EQ(dataKey.size(), 64u);
  const std::string bytes = ReadFileBytes(ProfilePath("sub/hist.sqlite"));

  // The stored data key fails the tag of page 2; the handed-out key passes it.
  auto decrypts = [&](const std::string& aHex) {
    uint8_t key[32];
    EXPECT_TRUE(DecodeHexKey(aHex.c_str(), key));
    ChaChaPolyCipher cipher;
    EXPECT_EQ(cipher.Init(ChaChaPolyCipher::kDecrypt, std::span<const uint8_t>(key, 32)), BQ_OK);
    std::string page = bytes.substr(8192, 8192);
    auto* data = reinterpret_cast<uint8_t*>(page.data());
    return BQ_SUCCEEDED(cipher.Cipher(std::span<uint8_t, 32>(data + 8160, 32),
                                      std::span<const uint8_t>(data, 8160),
                                      std::span<uint8_t>(data, 8160)));
  };
  bqCString pageKey;
  ASSERT_EQ(DatabaseKeyStore::GetEncryptionKey(
                bqCString(WindowsPath(ProfilePath("sub/hist.sqlite")).c_str()), true, pageKey),
            BQ_OK);
  EXPECT_TRUE(decrypts(std::string(pageKey.get())));
  EXPECT_FALSE(decrypts(dataKey));

  // The copy, opened by a user with an empty credential store.
  const std::string copy = mDir + "/copy";
  ASSERT_EQ(mkdir(copy.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((copy + "/sub").c_str(), 0700), 0);
  for (const char* file : {"sub/hist.sqlite", "fake-lockstore.keys"}) {
    WriteFileBytes(copy + "/" + file, ReadFileBytes(ProfilePath(file)));
  }
  winpal::SetRegistryFilePath(mDir + "/other-user/registry.dat");
  UseProfile(copy);
  RefPtr<bqIFile> copied;
  ASSERT_EQ(BQ_NewLocalFileFromUTF8(bqCString(WindowsPath(copy + "/sub/hist.sqlite").c_str()),
                                    getter_AddRefs(copied)),
            BQ_OK);
  RefPtr<hlvIStorageConnection> db;
  EXPECT_NE(mService->OpenDatabase(copied, 0, getter_AddRefs(db)), BQ_OK);
  EXPECT_FALSE(db);
  EXPECT_EQ(ReadFileBytes(copy + "/sub/hist.sqlite"), bytes);
  EXPECT_EQ(FakeLockstoreKeys(copy), keys);

  // Back with the user's own store the original reads back; a store that cannot be read fails.
  winpal::SetRegistryFilePath(mDir + "/user/registry.dat");
  UseProfile(mProfile);
  db = OpenProfileFile("sub/hist.sqlite");
  ASSERT_TRUE(db);
  EXPECT_EQ(QueryColumn(db, "SELECT v FROM t"), std::vector<std::string>{kMarker});
  ASSERT_EQ(db->Close(), BQ_OK);
  UseProfile(mProfile);
  winpal::InjectFault("CredReadA", ERROR_ACCESS_DENIED);
  db = nullptr;
  EXPECT_EQ(mService->OpenDatabase(ProfileFile("sub/hist.sqlite"), 0, getter_AddRefs(db)),
            BQ_ERROR_FAILURE);
  winpal::ClearInjectedFaults();
}

// No key text leaves the storage code: not in the trace, not in an attach error, not in the last
// error text, not in an error of an asynchronous statement.
TEST_F(EncryptedDatabaseTest, KeysStayOutOfEveryText) {
  std::vector<std::string> keys;
  for (const char* leaf : {"main.sqlite", "other.sqlite", "gone.sqlite"}) {
    RefPtr<hlvIStorageConnection> db = OpenProfileFile(leaf);
    ASSERT_TRUE(db);
    Exec(db, "CREATE TABLE t (v)");
    ASSERT_EQ(db->Close(), BQ_OK);
    bqCString key;
    ASSERT_EQ(DatabaseKeyStore::GetEncryptionKey(
                  bqCString(WindowsPath(ProfilePath(leaf)).c_str()), true, key),
              BQ_OK);
    keys.push_back(key.get());
  }
  // The key of "gone.sqlite" is still handed out, but the file became a directory.
  ASSERT_EQ(unlink(ProfilePath("gone.sqlite").c_str()), 0);
  ASSERT_EQ(mkdir(ProfilePath("gone.sqlite").c_str(), 0700), 0);

  std::vector<std::string> texts;
  RefPtr<hlvIStorageConnection> db = OpenProfileFile("main.sqlite");
  ASSERT_TRUE(db);
  Exec(db, "INSERT INTO t VALUES (1)");
  for (const char* leaf : {"other.sqlite", "gone.sqlite"}) {
    RefPtr<RecordingCallback> callback = new RecordingCallback();
    RefPtr<hlvIStoragePendingStatement> pending;
    ASSERT_EQ(db->AttachDatabase(bqCString(WindowsPath(ProfilePath(leaf)).c_str()),
                                 bqCString(leaf[0] == 'o' ? "other" : "gone"), callback,
                                 getter_AddRefs(pending)),
              BQ_OK);
    ASSERT_TRUE(SpinUntil([&] { return callback->mCompletions == 1; }));
    texts.insert(texts.end(), callback->mErrorMessages.begin(), callback->mErrorMessages.end());
  }
  EXPECT_FALSE(texts.empty()) << "the attach of a directory fails";
  EXPECT_EQ(QueryColumn(db, "SELECT count(*) FROM other.t"), std::vector<std::string>{"0"});
  std::string uri = "file:/" + WindowsPath(ProfilePath("gone.sqlite"));
  for (char& c : uri) {
    if (c == '\\') c = '/';
  }
  uri += "?key=" + keys[2];
  EXPECT_NE(db->ExecuteSimpleSQL(bqCString(("ATTACH DATABASE '" + uri + "' AS g").c_str())),
            BQ_OK);
  bqCString last;
  ASSERT_EQ(db->GetLastErrorString(last), BQ_OK);
  texts.push_back(last.get());
  EXPECT_NE(texts.back().find("key=[redacted]"), std::string::npos) << texts.back();
  RefPtr<RecordingCompletion> closed = new RecordingCompletion();
  ASSERT_EQ(db->AsyncClose(closed), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return closed->mCalls == 1; }));
  texts.push_back(CapturedLog());
  EXPECT_NE(texts.back().find("TRACE_STMT"), std::string::npos) << "the trace ran";
  for (const std::string& text : texts) {
    for (const std::string& key : keys) {
      EXPECT_EQ(text.find(key), std::string::npos) << text;
    }
  }
}

// Temporary tables, sorter spills and VACUUM's copy stay in memory on an encrypted connection.
TEST_F(EncryptedDatabaseTest, NoPlaintextTemporaryFiles) {
  const std::string temp = mDir + "/tmp";
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  char* savedTemp = sqlite3_temp_directory;
  sqlite3_temp_directory = sqlite3_mprintf("%s", temp.c_str());
  RefPtr<hlvIStorageConnection> db = OpenProfileFile("big.sqlite");
  ASSERT_TRUE(db);
  EXPECT_EQ(QueryColumn(db, "PRAGMA temp_store"), std::vector<std::string>{"2"});
  Exec(db, "PRAGMA cache_size = 8");
  Exec(db, "CREATE TABLE t (v TEXT)");
  Exec(db, std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                       "3000) INSERT INTO t SELECT '") +
               kMarker + "' || i || hex(randomblob(40)) FROM n");
  EXPECT_EQ(QueryColumn(db, "SELECT count(*) FROM (SELECT v FROM t ORDER BY random())"),
            std::vector<std::string>{"3000"});
  Exec(db, "CREATE TEMP TABLE spill AS SELECT * FROM t");
  Exec(db, "VACUUM");
  RefPtr<hlvIStorageConnection> clone;
  ASSERT_EQ(db->Clone(true, getter_AddRefs(clone)), BQ_OK);
  EXPECT_EQ(QueryColumn(clone, "PRAGMA temp_store"), std::vector<std::string>{"2"});
  ASSERT_EQ(clone->Close(), BQ_OK);
  ASSERT_EQ(db->Close(), BQ_OK);
  std::string found;
  std::function<void(const std::string&)> scan = [&](const std::string& aDir) {
    DIR* dir = opendir(aDir.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat info;
      const std::string child = aDir + "/" + name;
      if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        scan(child);
      } else if (ReadFileBytes(child).find(kMarker) != std::string::npos) {
        found = child;
      }
    }
    closedir(dir);
  };
  scan(temp);
  sqlite3_free(sqlite3_temp_directory);
  sqlite3_temp_directory = savedTemp;
  EXPECT_EQ(found, "");
  EXPECT_EQ(Count(ReadFileBytes(ProfilePath("big.sqlite")), kMarker), 0u);
}

// Asynchronous statements on an encrypted connection run on its execution thread.
TEST_F(EncryptedDatabaseTest, AsynchronousStatementsOnAnEncryptedConnection) {
  RefPtr<hlvIStorageConnection> db = OpenProfileFile("async.sqlite");
  ASSERT_TRUE(db);
  Exec(db, "CREATE TABLE t (v INTEGER)");
  for (int round = 0; round < 3; ++round) {
    RefPtr<RecordingCallback> callback = new RecordingCallback();
    RefPtr<hlvIStoragePendingStatement> pending;
    ASSERT_EQ(db->ExecuteSimpleSQLAsync(
                  bqCString(("INSERT INTO t VALUES (" + std::to_string(round) + ")").c_str()),
                  callback, getter_AddRefs(pending)),
              BQ_OK);
    ASSERT_TRUE(SpinUntil([&] { return callback->mCompletions == 1; }));
    EXPECT_EQ(callback->mReason, hlvIStorageStatementCallback::REASON_FINISHED);
  }
  RefPtr<RecordingCallback> reader = new RecordingCallback();
  RefPtr<hlvIStoragePendingStatement> pending;
  ASSERT_EQ(db->ExecuteSimpleSQLAsync(bqCString("SELECT v FROM t ORDER BY v"), reader,
                                      getter_AddRefs(pending)),
            BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return reader->mCompletions == 1; }));
  ASSERT_EQ(reader->mFirstColumn.size(), 1u);
  EXPECT_EQ(reader->mFirstColumn[0], (std::vector<int64_t>{0, 1, 2}));
  RefPtr<RecordingCompletion> closed = new RecordingCompletion();
  ASSERT_EQ(db->AsyncClose(closed), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return closed->mCalls == 1; }));
}

}  // namespace
}  // namespace halvane::storage::testing
