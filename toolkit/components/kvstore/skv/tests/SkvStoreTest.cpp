/*
 * Tests the SQLite key-value store directly through its C++ calls: what lands in the file, how
 * paths resolve, which keys a range covers and how damage is handled. A StoreResult holds a value
 * on failure and is empty on success, so ASSERT_FALSE around a call means that it succeeded.
 * Constructing a Store reports no error; schema and damage errors come out of the first operation.
 * The maintenance tests record made-up failures in a store, run one ordinary operation to set off
 * the pass, and compare the statements that a static observer saw.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/win/core/FaultInjection.h"
#include "toolkit/components/kvstore/skv/SkvStore.h"
#include "toolkit/components/kvstore/skv/tests/SkvTestSupport.h"

namespace halvane::skv::testing {
namespace {

using Pairs = std::vector<std::pair<std::string, JsonValue>>;

// Two calls on one directory give separate Store objects over the same file, which the reopening
// tests rely on. A failed resolve is recorded as a test failure but does not stop the test.
std::unique_ptr<Store> OpenStoreIn(const ScratchDir& aDir) {
  StorageLocation location;
  EXPECT_FALSE(ResolveStorageLocation(aDir.Windows(), &location));
  return std::make_unique<Store>(location);
}

// Resolves ":memory:" anew on each call, so two stores made here do not see each other's data.
std::unique_ptr<Store> InMemoryStore() {
  StorageLocation location;
  EXPECT_FALSE(ResolveStorageLocation(u":memory:", &location));
  return std::make_unique<Store>(location);
}

JsonValue Int(int64_t aValue) { return JsonValue::MakeInteger(aValue); }

// Keeps the order in which Enumerate delivered the pairs, so comparing the result checks the sort
// order as well as the contents.
std::vector<std::string> Keys(Store& aStore, const std::string& aName, const KeyRange& aRange) {
  Pairs pairs;
  EXPECT_FALSE(aStore.Enumerate(aName, aRange, &pairs));
  std::vector<std::string> keys;
  for (auto& [key, value] : pairs) keys.push_back(key);
  return keys;
}

// Turns success into "ok", so one comparison can cover both outcomes and a failed check prints the
// store's own message.
std::string Text(const StoreResult& aResult) { return aResult ? aResult->Text() : "ok"; }

TEST(SkvStoreFile, FreshDirectoryGetsTheSchemaAndTheDatabaseRowComesWithTheFirstWrite) {
  ScratchDir dir;
  auto store = OpenStoreIn(dir);
  // Starts at -1 so that the 0 checked below must have been written by Count.
  int64_t count = -1;
  ASSERT_FALSE(store->Count("db", &count));
  EXPECT_EQ(count, 0);
  const std::string file = dir.File("kvstore.sqlite");
  EXPECT_EQ(RawQuery(file, "PRAGMA user_version"), std::vector<std::string>{"1"});
  EXPECT_EQ(RawQuery(file, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(RawQuery(file, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"data", "dbs", "meta"}));
  // Count on an unknown name answered 0 without adding a row for that name.
  EXPECT_TRUE(RawQuery(file, "SELECT name FROM dbs").empty());
  // A write of deletes only creates nothing either.
  ASSERT_FALSE(store->Write("db", {}, {"k"}));
  EXPECT_TRUE(RawQuery(file, "SELECT name FROM dbs").empty());
  ASSERT_FALSE(store->Write("db", {{"k", Int(1)}}, {}));
  ASSERT_FALSE(store->Write("other", {{"k", Int(2)}}, {}));
  EXPECT_EQ(RawQuery(file, "SELECT name FROM dbs ORDER BY name"),
            (std::vector<std::string>{"db", "other"}));
  // The integer 1 is stored as two JSONB bytes, a header 13 and the ASCII digit 31; the integer 2
  // ends in 32. Ordering by db_id puts "db" first because it was written first.
  EXPECT_EQ(RawQuery(file, "SELECT hex(value) FROM data ORDER BY db_id"),
            (std::vector<std::string>{"1331", "1332"}));
  // Clearing a database removes its pairs through the cascade.
  ASSERT_FALSE(store->Clear("db"));
  // The one row left is the pair of "other".
  EXPECT_EQ(RawQuery(file, "SELECT count(*) FROM data"), std::vector<std::string>{"1"});
}

TEST(SkvStoreFile, ANewerSchemaIsRefusedAndLeftAlone) {
  ScratchDir dir;
  const std::string file = dir.File("kvstore.sqlite");
  {
    // Builds the file through plain SQLite before a Store touches it, and closes that connection
    // so that the store meets a finished file at version 7.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE future(x); PRAGMA user_version = 7;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto store = OpenStoreIn(dir);
  int64_t count;
  // The refusal comes from the first operation, not from the constructor. The count is left unread
  // because the call fails.
  EXPECT_EQ(Text(store->Count("db", &count)), "schema: unsupported schema version: 7");
  EXPECT_EQ(RawQuery(file, "PRAGMA user_version"), std::vector<std::string>{"7"});
  EXPECT_EQ(RawQuery(file, "SELECT name FROM sqlite_schema"), std::vector<std::string>{"future"});
  // A refused schema leaves the store in Created, unlike damage that gives it up and puts it in
  // Corrupt.
  EXPECT_EQ(store->StateForTesting(), Store::State::Created);
}

TEST(SkvStoreFile, AVersionOneFileKeepsItsData) {
  ScratchDir dir;
  {
    // The inner block destroys the first store, so the value read afterwards has to come from the
    // file and not from its memory.
    auto store = OpenStoreIn(dir);
    ASSERT_FALSE(store->Write("db", {{"k", Int(5)}}, {}));
  }
  auto store = OpenStoreIn(dir);
  std::optional<JsonValue> value;
  ASSERT_FALSE(store->Get("db", "k", &value));
  ASSERT_TRUE(value);
  EXPECT_EQ(WriteJsonText(*value), "5");
}

TEST(SkvStoreLocation, MemoryRequestsAreSeparateAndSpellingsOfADirectoryAreOne) {
  auto first = InMemoryStore();
  auto second = InMemoryStore();
  EXPECT_FALSE(first->Location() == second->Location());
  ASSERT_FALSE(first->Write("db", {{"k", Int(1)}}, {}));
  // Set to the opposite of the expected answer, here and before the later checks, so a call that
  // left it untouched would fail the test.
  bool has = true;
  ASSERT_FALSE(second->Has("db", "k", &has));
  EXPECT_FALSE(has);
  ASSERT_FALSE(first->Has("db", "k", &has));
  EXPECT_TRUE(has);

  ScratchDir dir;
  // The directory has to exist before it is resolved, because a missing one is an error. The three
  // requests then reach it by its name, through a symbolic link and through a ".." step.
  ASSERT_EQ(mkdir(dir.File("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.File("real").c_str(), dir.File("link").c_str()), 0);
  StorageLocation a, b, c;
  ASSERT_FALSE(ResolveStorageLocation(ScratchDir::ToWindows(dir.File("real")), &a));
  ASSERT_FALSE(ResolveStorageLocation(ScratchDir::ToWindows(dir.File("link")), &b));
  ASSERT_FALSE(ResolveStorageLocation(ScratchDir::ToWindows(dir.File("real/../real")), &c));
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a == c);
  // The path is built on the real directory even when the request named the link, which is why a
  // and b compare equal.
  EXPECT_EQ(a.HostPath(), dir.File("real") + "/kvstore.sqlite");
}

TEST(SkvStoreLocation, AMissingDirectoryIsAStorageDirError) {
  ScratchDir dir;
  StorageLocation location;
  StoreResult error = ResolveStorageLocation(ScratchDir::ToWindows(dir.File("missing")), &location);
  ASSERT_TRUE(error);
  // rfind with position 0 matches only at the start of the text, so this is a prefix test. The
  // next check requires some detail after the prefix.
  EXPECT_EQ(error->Text().rfind("storage dir: ", 0), 0u) << error->Text();
  EXPECT_GT(error->Text().size(), strlen("storage dir: "));
  // Resolving must not create the missing directory as a side effect.
  EXPECT_TRUE(DirectoryEntries(dir.Host()).empty());
}

// Gives each test its own in-memory store with five keys in "db". The key "c1" sorts between "c"
// and "d", which shows that bounds compare whole keys and not first letters.
class SkvStoreOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    mStore = InMemoryStore();
    Pairs puts;
    for (const char* key : {"a", "b", "c", "c1", "d"}) puts.emplace_back(key, Int(1));
    ASSERT_FALSE(mStore->Write("db", puts, {}));
  }
  std::unique_ptr<Store> mStore;
};

TEST_F(SkvStoreOperations, EnumerationRanges) {
  // The start is included, the end is excluded, and an empty string leaves that side open. So b..d
  // yields b, c and c1, while c1..c1 and the reversed d..b yield nothing and are not errors.
  const struct {
    const char* mFrom;
    const char* mTo;
    std::vector<std::string> mKeys;
  } kCases[] = {
      {"", "", {"a", "b", "c", "c1", "d"}},
      {"b", "d", {"b", "c", "c1"}},
      {"d", "b", {}},
      {"c", "", {"c", "c1", "d"}},
      {"", "b", {"a"}},
      {"c1", "c1", {}},
  };
  for (const auto& test : kCases) {
    EXPECT_EQ(Keys(*mStore, "db", KeyRange::FromTo(test.mFrom, test.mTo)), test.mKeys)
        << test.mFrom << ".." << test.mTo;
  }
  // A name that was never written enumerates as empty and does not fail.
  EXPECT_TRUE(Keys(*mStore, "never", KeyRange()).empty());
}

TEST_F(SkvStoreOperations, KeysOrderByTheirBytes) {
  // Byte order puts "B" (42) before "a" (61) and "z" (7a), and the two-byte UTF-8 letter starting
  // with c3 last. A locale or case-blind order would give another list.
  ASSERT_FALSE(mStore->Write(
      "order", {{"z", Int(1)}, {"\xc3\xa9", Int(2)}, {"B", Int(3)}, {"a", Int(4)}}, {}));
  EXPECT_EQ(Keys(*mStore, "order", KeyRange()),
            (std::vector<std::string>{"B", "a", "z", "\xc3\xa9"}));
}

TEST_F(SkvStoreOperations, DeleteRangeKeepsTheBounds) {
  // The same half-open rule as for enumeration, seen from what remains: b..d removes b, c and c1
  // and keeps d. Two empty bounds remove everything.
  const struct {
    const char* mFrom;
    const char* mTo;
    std::vector<std::string> mLeft;
  } kCases[] = {
      {"b", "d", {"a", "d"}},
      {"d", "b", {"a", "b", "c", "c1", "d"}},
      {"", "c", {"c", "c1", "d"}},
      {"c", "", {"a", "b"}},
      {"", "", {}},
  };
  for (const auto& test : kCases) {
    // Replaces the store with a freshly filled one, since the previous case has deleted keys from
    // it.
    SetUp();
    ASSERT_FALSE(mStore->DeleteRange("db", KeyRange::FromTo(test.mFrom, test.mTo)));
    EXPECT_EQ(Keys(*mStore, "db", KeyRange()), test.mLeft) << test.mFrom << ".." << test.mTo;
  }
}

TEST_F(SkvStoreOperations, GeneralRangeConditions) {
  // The kind of bound picks the operator, and the key text stays out of the SQL as :start and
  // :end. With no bound on either side the condition is the constant 1, which is true for any row.
  const struct {
    KeyRange::Bound mStart, mEnd;
    const char* mCondition;
  } kCases[] = {
      {KeyRange::Included, KeyRange::Included, "(k BETWEEN :start AND :end)"},
      {KeyRange::Included, KeyRange::Excluded, "(k >= :start AND k < :end)"},
      {KeyRange::Included, KeyRange::None, "(k >= :start)"},
      {KeyRange::Excluded, KeyRange::Included, "(k > :start AND k <= :end)"},
      {KeyRange::Excluded, KeyRange::Excluded, "(k > :start AND k < :end)"},
      {KeyRange::Excluded, KeyRange::None, "(k > :start)"},
      {KeyRange::None, KeyRange::Included, "(k <= :end)"},
      {KeyRange::None, KeyRange::Excluded, "(k < :end)"},
      {KeyRange::None, KeyRange::None, "1"},
  };
  for (const auto& test : kCases) {
    KeyRange range;
    range.mStartBound = test.mStart;
    range.mEndBound = test.mEnd;
    // Both keys are filled in even for cases with a None bound, so the table also shows that such
    // a key is ignored.
    range.mStart = "b";
    range.mEnd = "c1";
    EXPECT_EQ(RangeCondition(range, "k"), test.mCondition);
  }
  // Runs one range with an excluded start and an included end: after "b" up to and including "c1"
  // gives c and c1.
  KeyRange range;
  range.mStartBound = KeyRange::Excluded;
  range.mStart = "b";
  range.mEndBound = KeyRange::Included;
  range.mEnd = "c1";
  EXPECT_EQ(Keys(*mStore, "db", range), (std::vector<std::string>{"c", "c1"}));
}

TEST_F(SkvStoreOperations, WritesStoreBeforeTheyRemove) {
  // The same key is put and deleted in one call. The puts go first, so the delete wins and the key
  // is gone.
  ASSERT_FALSE(mStore->Write("w", {{"k", Int(1)}}, {"k"}));
  bool has = true;
  ASSERT_FALSE(mStore->Has("w", "k", &has));
  EXPECT_FALSE(has);
  // When a key occurs twice among the puts, the later one stays, here 2.
  ASSERT_FALSE(mStore->Write("w", {{"k", Int(1)}, {"k", Int(2)}}, {}));
  std::optional<JsonValue> value;
  ASSERT_FALSE(mStore->Get("w", "k", &value));
  ASSERT_TRUE(value);
  EXPECT_EQ(WriteJsonText(*value), "2");
  // A write with nothing in it succeeds.
  ASSERT_FALSE(mStore->Write("w", {}, {}));
}

TEST_F(SkvStoreOperations, UnwrittenNamesAndClear) {
  int64_t size = -1, count = -1;
  bool empty = false;
  ASSERT_FALSE(mStore->Size("never", &size));
  ASSERT_FALSE(mStore->Count("never", &count));
  ASSERT_FALSE(mStore->IsEmpty("never", &empty));
  EXPECT_EQ(size, 0);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(empty);
  // Five one-byte keys with the two-byte JSONB form of 1.
  ASSERT_FALSE(mStore->Size("db", &size));
  // The keys take 6 bytes, as "c1" has two, and the values 10, so the expected size is 16.
  EXPECT_EQ(size, 1 + 1 + 1 + 2 + 1 + 5 * 2);
  ASSERT_FALSE(mStore->Clear("db"));
  bool has = true;
  ASSERT_FALSE(mStore->Has("db", "a", &has));
  EXPECT_FALSE(has);
  // A cleared name can be written again and then counts just the new pair.
  ASSERT_FALSE(mStore->Write("db", {{"a", Int(3)}}, {}));
  ASSERT_FALSE(mStore->Count("db", &count));
  EXPECT_EQ(count, 1);
}

TEST_F(SkvStoreOperations, AfterCloseOperationsFail) {
  // Close is final for the operations: the next call reports "closed" and does not open the store
  // again.
  mStore->Close();
  int64_t count;
  EXPECT_EQ(Text(mStore->Count("db", &count)), "closed");
}

TEST(SkvStoreFailures, Classification) {
  // For generic result codes the message decides whether the schema is damaged. The same words
  // under SQLITE_BUSY or SQLITE_CONSTRAINT give no kind, because those codes describe a conflict
  // and not a broken file.
  const struct {
    int mExtended;
    const char* mMessage;
    std::optional<FailureKind> mKind;
  } kCases[] = {
      {SQLITE_CORRUPT, "database disk image is malformed", FailureKind::Corrupt},
      {SQLITE_CORRUPT_VTAB, "", FailureKind::Corrupt},
      {SQLITE_CORRUPT_INDEX, "", FailureKind::CorruptIndex},
      {SQLITE_ERROR, "no such table: data", FailureKind::SchemaDamage},
      {SQLITE_FORMAT, "foreign key mismatch - x", FailureKind::SchemaDamage},
      {SQLITE_EMPTY, "no such table: dbs", FailureKind::SchemaDamage},
      {SQLITE_NOTICE, "no such table: dbs", FailureKind::SchemaDamage},
      {SQLITE_ERROR, "syntax error", std::nullopt},
      {SQLITE_ERROR, "", std::nullopt},
      {SQLITE_BUSY, "no such table: dbs", std::nullopt},
      {SQLITE_CONSTRAINT, "foreign key mismatch", std::nullopt},
  };
  for (const auto& test : kCases) {
    // The low byte of an extended code is its primary code: SQLITE_CORRUPT_INDEX is 779, and 779 &
    // 0xff is 11, SQLITE_CORRUPT.
    SqliteError error{test.mExtended & 0xff, test.mExtended, test.mMessage};
    EXPECT_EQ(ClassifyFailure(error), test.mKind) << test.mExtended << " " << test.mMessage;
  }
}

// Failures to record in a healthy store, one for each kind that ClassifyFailure can return in the
// table above.
const SqliteError kCorrupt{SQLITE_CORRUPT, SQLITE_CORRUPT, "database disk image is malformed"};
const SqliteError kCorruptIndex{SQLITE_CORRUPT, SQLITE_CORRUPT_INDEX, "corrupt index"};
const SqliteError kSchemaDamage{SQLITE_ERROR, SQLITE_ERROR, "no such table: data"};

// Collects the SQL of maintenance passes in mStatements. When mProbe is set, the observer also
// asks that store for a lease in the middle of the pass and keeps the answer in mDuring.
class SkvStoreMaintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    Store::SetMaintenanceObserverForTesting([this](const char* aSql) {
      mStatements.push_back(aSql);
      if (mProbe) {
        Lease lease;
        mDuring = Text(mProbe->AcquireLease(&lease));
      }
    });
  }
  // The observer is static and captures this fixture, so it has to be removed before the fixture
  // is destroyed.
  void TearDown() override { Store::SetMaintenanceObserverForTesting(nullptr); }
  std::vector<std::string> mStatements;
  Store* mProbe = nullptr;
  std::string mDuring;
};

TEST_F(SkvStoreMaintenance, InjectedFailuresChooseThePass) {
  // The kinds add up differently: four schema damages start nothing and a fifth starts the
  // foreign-key check, while two corruptions are enough for a quick check. An index corruption
  // among them leads to REINDEX and the full integrity check instead.
  const struct {
    const char* mName;
    std::vector<SqliteError> mFailures;
    std::vector<std::string> mStatements;
  } kCases[] = {
      {"four schema damages", {kSchemaDamage, kSchemaDamage, kSchemaDamage, kSchemaDamage}, {}},
      {"five schema damages",
       {kSchemaDamage, kSchemaDamage, kSchemaDamage, kSchemaDamage, kSchemaDamage},
       {"PRAGMA foreign_key_check"}},
      {"two corrupt", {kCorrupt, kCorrupt}, {"PRAGMA quick_check(1)"}},
      {"corrupt and corrupt index",
       {kCorrupt, kCorruptIndex},
       {"REINDEX", "PRAGMA integrity_check(1)"}},
      {"corrupt and schema damages",
       {kCorrupt, kSchemaDamage, kSchemaDamage},
       {"PRAGMA quick_check(1)", "PRAGMA foreign_key_check"}},
  };
  for (const auto& test : kCases) {
    // The observer keeps appending across cases, so the list is emptied for each new store.
    mStatements.clear();
    auto store = InMemoryStore();
    ASSERT_FALSE(store->Write("db", {{"k", Int(1)}}, {}));
    for (const SqliteError& failure : test.mFailures) store->RecordWriterFailureForTesting(failure);
    bool has = false;
    // Has sets off the pass. The database is in fact sound, so the checks succeed, the store stays
    // open and the same call still finds its key.
    EXPECT_EQ(Text(store->Has("db", "k", &has)), "ok") << test.mName;
    EXPECT_TRUE(has) << test.mName;
    EXPECT_EQ(mStatements, test.mStatements) << test.mName;
    EXPECT_EQ(store->StateForTesting(), Store::State::Open) << test.mName;
  }
}

TEST_F(SkvStoreMaintenance, FourSchemaDamagesStayRecordedUntilAFifth) {
  auto store = InMemoryStore();
  ASSERT_FALSE(store->Write("db", {{"k", Int(1)}}, {}));
  for (int i = 0; i < 4; ++i) store->RecordWriterFailureForTesting(kSchemaDamage);
  bool has;
  // This successful read neither starts a pass nor resets the count, so one more damage reaches
  // five.
  ASSERT_FALSE(store->Has("db", "k", &has));
  EXPECT_TRUE(mStatements.empty());
  store->RecordWriterFailureForTesting(kSchemaDamage);
  ASSERT_FALSE(store->Has("db", "k", &has));
  EXPECT_EQ(mStatements, std::vector<std::string>{"PRAGMA foreign_key_check"});
  // The record was emptied by the pass.
  ASSERT_FALSE(store->Has("db", "k", &has));
  EXPECT_EQ(mStatements.size(), 1u);
}

TEST_F(SkvStoreMaintenance, OperationsDuringAPassAreBusy) {
  auto store = InMemoryStore();
  ASSERT_FALSE(store->Write("db", {{"k", Int(1)}}, {}));
  // The probe is set after the write and before the failures, so the lease attempt happens inside
  // the pass that Has starts. It is turned away with "busy", while Has itself completes.
  mProbe = store.get();
  store->RecordWriterFailureForTesting(kCorrupt);
  store->RecordWriterFailureForTesting(kCorrupt);
  bool has = false;
  ASSERT_FALSE(store->Has("db", "k", &has));
  EXPECT_EQ(mDuring, "busy");
  EXPECT_TRUE(has);
}

TEST_F(SkvStoreMaintenance, SevenCorruptionsGiveTheStoreUpAndMoveItsFilesAside) {
  ScratchDir dir;
  auto store = OpenStoreIn(dir);
  ASSERT_FALSE(store->Write("db", {{"k", Int(1)}}, {}));
  // The write-ahead log must exist beforehand, otherwise the test could not show that it leaves
  // its old name.
  ASSERT_TRUE(access(dir.File("kvstore.sqlite-wal").c_str(), F_OK) == 0);
  for (int i = 0; i < 7; ++i) store->RecordWriterFailureForTesting(kCorrupt);
  bool has;
  // At seven corruptions the store gives up without running a check, and later calls repeat the
  // same answer.
  EXPECT_EQ(Text(store->Has("db", "k", &has)), "corrupt");
  EXPECT_TRUE(mStatements.empty());
  EXPECT_EQ(Text(store->Has("db", "k", &has)), "corrupt");
  EXPECT_EQ(store->StateForTesting(), Store::State::Corrupt);
  const std::vector<std::string> names = DirectoryEntries(dir.Host());
  // The log and shared-memory files may be gone by now, so one entry is the least to expect.
  ASSERT_GE(names.size(), 1u);
  std::string stamp;
  for (const std::string& name : names) {
    const size_t at = name.find(".corrupt-");
    ASSERT_NE(at, std::string::npos) << name;
    const std::string base = name.substr(0, at);
    EXPECT_TRUE(base == "kvstore.sqlite" || base == "kvstore.sqlite-wal" ||
                base == "kvstore.sqlite-shm")
        << name;
    const std::string suffix = name.substr(at + strlen(".corrupt-"));
    EXPECT_EQ(suffix.size(), 14u) << name;
    EXPECT_TRUE(std::all_of(suffix.begin(), suffix.end(), ::isdigit)) << name;
    // The first name sets the suffix that the others must share, so files moved together can be
    // recognised as one set.
    if (stamp.empty()) stamp = suffix;
    EXPECT_EQ(suffix, stamp);
  }
  EXPECT_TRUE(std::count(names.begin(), names.end(), "kvstore.sqlite.corrupt-" + stamp));
  // A later store on the location starts afresh.
  auto fresh = OpenStoreIn(dir);
  ASSERT_FALSE(fresh->Has("db", "k", &has));
  EXPECT_FALSE(has);
}

TEST_F(SkvStoreMaintenance, AFailedPassGivesTheStoreUp) {
  auto store = InMemoryStore();
  ASSERT_FALSE(store->Write("db", {{"k", Int(1)}}, {}));
  // A row whose database does not exist fails the foreign-key check.
  {
    Lease lease;
    ASSERT_FALSE(store->AcquireLease(&lease));
    Connection::Locked db(lease.Writer());
    // With enforcement on, SQLite would refuse this row, so it is switched off for the insert. The
    // block then ends the lock and the lease before the next operation.
    ASSERT_FALSE(
        db->Exec("PRAGMA foreign_keys = OFF;"
                 "INSERT INTO data VALUES (99, 'x', jsonb('1'));"
                 "PRAGMA foreign_keys = ON;"));
  }
  for (int i = 0; i < 5; ++i) store->RecordWriterFailureForTesting(kSchemaDamage);
  bool has;
  // The call that ran the pass names the check that failed; calls after it just report "corrupt".
  EXPECT_EQ(Text(store->Has("db", "k", &has)), "maintenance: foreign key check");
  EXPECT_EQ(Text(store->Has("db", "k", &has)), "corrupt");
}

TEST(SkvStoreDamage, AGarbageFileIsMovedAsideAtTheFirstOpen) {
  ScratchDir dir;
  // The content lacks the SQLite header, so the file cannot be opened as a database.
  vaulk::testing::WriteHostFile(dir.File("kvstore.sqlite"),
                                std::string(8192, 'g') + "not a database at all");
  auto store = OpenStoreIn(dir);
  // The move and the fresh start happen within this one call, which succeeds as if the file had
  // never been there.
  ASSERT_FALSE(store->Write("db", {{"k", Int(1)}}, {}));
  bool has = false;
  ASSERT_FALSE(store->Has("db", "k", &has));
  EXPECT_TRUE(has);
  const auto names = DirectoryEntries(dir.Host());
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& aName) {
                            return aName.rfind("kvstore.sqlite.corrupt-", 0) == 0;
                          }),
            1)
      << ::testing::PrintToString(names);
}

TEST(SkvStoreDamage, ADamagedFileThatCannotBeMovedLeavesNothingNew) {
  ScratchDir dir;
  vaulk::testing::WriteHostFile(dir.File("kvstore.sqlite"), std::string(8192, 'g'));
  auto store = OpenStoreIn(dir);
  // Set before the first operation, because that is when the store finds the damage and tries to
  // move the file.
  winpal::InjectFault("MoveFileExW", 5 /* ERROR_ACCESS_DENIED */);
  int64_t count;
  EXPECT_EQ(Text(store->Count("db", &count)), "corrupt");
  winpal::ClearInjectedFaults();
  // The failed attempt must leave the original bytes under the original name, with no half-made
  // new database beside them.
  EXPECT_EQ(DirectoryEntries(dir.Host()), std::vector<std::string>{"kvstore.sqlite"});
  EXPECT_EQ(vaulk::testing::ReadHostFile(dir.File("kvstore.sqlite")), std::string(8192, 'g'));
  // The next attempt moves it and starts afresh.
  ASSERT_FALSE(store->Count("db", &count));
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace halvane::skv::testing
