/*
 * Drives the key-value service through its asynchronous interface and checks answers, error texts,
 * stored JSON, and what close and shutdown do to pending work. An operation takes an Answer as its
 * callback; Do() starts it, runs the event loop until it settles and returns it, and helpers such
 * as Put and Get build on that. Tests about timing install HeldJobs, which collects database jobs
 * to be run in a chosen order or dropped. RawQuery looks at the database file, or alters it, past
 * the service. Two tests use no fixture: one compares error texts, the other closes a Store under
 * two running threads.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/lifecycle/AsyncShutdown.h"
#include "kelcom/reflect/bqVariant.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "storage/vaulk/SafeModeEnvironment.h"
#include "storage/vaulk/VaulkValue.h"
#include "toolkit/components/kvstore/skv/SkvImporter.h"
#include "toolkit/components/kvstore/skv/SkvService.h"
#include "toolkit/components/kvstore/skv/tests/SkvTestSupport.h"

namespace halvane::skv::testing {
namespace {

using halvane::testing::RunEventsFor;
using halvane::testing::RunEventsUntil;
using halvane::testing::TasksTest;

// Records the one answer of any operation.
class Answer final : public bqIKeyValueDatabaseCallback,
                     public bqIKeyValueVoidCallback,
                     public bqIKeyValueVariantCallback,
                     public bqIKeyValueEnumeratorCallback {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Resolve(bqIKeyValueDatabase* aDatabase) override {
    mDatabase = aDatabase;
    return Settle("resolved");
  }
  bqresult Resolve() override { return Settle("resolved"); }
  bqresult Resolve(bqIVariant* aValue) override {
    mValue = aValue;
    return Settle("resolved");
  }
  bqresult Resolve(bqIKeyValueEnumerator* aEnumerator) override {
    mEnumerator = aEnumerator;
    return Settle("resolved");
  }
  bqresult Reject(const bqACString& aMessage) override {
    mMessage.assign(aMessage.Data(), aMessage.Length());
    return Settle("rejected");
  }
  // Answers arrive through the event loop, so the test has to run it here instead of blocking.
  // Returns false if the limit passes without an answer.
  bool Wait() {
    return RunEventsUntil([&] { return mAnswers > 0; }, 60000);
  }
  // "resolved" or "rejected: <message>".
  std::string Result() const { return mOutcome == "rejected" ? "rejected: " + mMessage : mOutcome; }

  // Counted, not just flagged, so that a test can tell a second answer from the first. A later
  // answer would overwrite the outcome.
  int mAnswers = 0;
  std::string mOutcome = "unanswered", mMessage;
  RefPtr<bqIKeyValueDatabase> mDatabase;
  RefPtr<bqIVariant> mValue;
  RefPtr<bqIKeyValueEnumerator> mEnumerator;

 private:
  // Private because the reference count decides when the object goes; hold it in a RefPtr, not on
  // the stack.
  ~Answer() = default;
  bqresult Settle(const char* aOutcome) {
    ++mAnswers;
    mOutcome = aOutcome;
    return BQ_OK;
  }
};
BQ_IMPL_ISUPPORTS(Answer, bqIKeyValueDatabaseCallback, bqIKeyValueVoidCallback,
                  bqIKeyValueVariantCallback, bqIKeyValueEnumeratorCallback)

class TestPair final : public bqIKeyValuePair {
 public:
  BQ_DECL_ISUPPORTS
  TestPair(std::string aKey, RefPtr<bqIVariant> aValue)
      : mKey(std::move(aKey)), mValue(std::move(aValue)) {}
  // Copied by length, so a key may contain a NUL byte.
  bqresult GetKey(bqACString& aKey) override {
    aKey.AssignCountedChars(mKey.data(), mKey.size());
    return BQ_OK;
  }
  // The caller receives a reference of its own through forget() on a temporary copy, so mValue
  // stays set and the pair can be asked again.
  bqresult GetValue(bqIVariant** aValue) override {
    *aValue = RefPtr<bqIVariant>(mValue).forget();
    return BQ_OK;
  }

 private:
  ~TestPair() = default;
  std::string mKey;
  RefPtr<bqIVariant> mValue;
};
BQ_IMPL_ISUPPORTS(TestPair, bqIKeyValuePair)

RefPtr<bqIVariant> Int(int64_t aValue) {
  RefPtr<bqVariant> variant = new bqVariant();
  EXPECT_EQ(variant->SetAsInt64(aValue), BQ_OK);
  return variant;
}
RefPtr<bqIVariant> Int32(int32_t aValue) {
  RefPtr<bqVariant> variant = new bqVariant();
  EXPECT_EQ(variant->SetAsInt32(aValue), BQ_OK);
  return variant;
}
RefPtr<bqIVariant> Double(double aValue) {
  RefPtr<bqVariant> variant = new bqVariant();
  EXPECT_EQ(variant->SetAsDouble(aValue), BQ_OK);
  return variant;
}
RefPtr<bqIVariant> Void() {
  RefPtr<bqVariant> variant = new bqVariant();
  EXPECT_EQ(variant->SetAsVoid(), BQ_OK);
  return variant;
}
RefPtr<bqIVariant> Wide(const std::u16string& aText) {
  RefPtr<bqVariant> variant = new bqVariant();
  bqString text;
  text.AssignCountedChars(aText.data(), aText.size());
  EXPECT_EQ(variant->SetAsAString(text), BQ_OK);
  return variant;
}
bqCString C(const std::string& aText) {
  bqCString out;
  out.AssignCountedChars(aText.data(), aText.size());
  return out;
}
bqString W(const std::u16string& aText) {
  bqString out;
  out.AssignCountedChars(aText.data(), aText.size());
  return out;
}

// A variant's type and value as text: "int64 -5", "double 1", "null", "string a".
std::string Describe(bqIVariant* aValue) {
  // "none" means that no variant was given, as when a missing key is read without a default. A
  // variant that holds null reads "null", so the two cases stay apart in the expectations.
  if (!aValue) return "none";
  switch (aValue->GetDataType()) {
    case bqIDataType::DATA_INT64: {
      int64_t value = 0;
      EXPECT_EQ(aValue->GetAsInt64(&value), BQ_OK);
      return "int64 " + std::to_string(value);
    }
    case bqIDataType::DATA_DOUBLE: {
      double value = 0;
      EXPECT_EQ(aValue->GetAsDouble(&value), BQ_OK);
      char text[64];
      // %g drops trailing zeros, so 1.0 prints as "double 1"; the leading word is what tells it
      // from an integer.
      snprintf(text, sizeof text, "double %g", value);
      return text;
    }
    case bqIDataType::DATA_BOOL: {
      bool value = false;
      EXPECT_EQ(aValue->GetAsBool(&value), BQ_OK);
      return value ? "bool true" : "bool false";
    }
    case bqIDataType::DATA_EMPTY:
    case bqIDataType::DATA_VOID:
      return "null";
    // Types not listed above also end here and are labelled "string", a 32-bit integer among them.
    // The service's integers are expected to come back as 64-bit, so a narrower one would show up
    // as a mismatch.
    default: {
      bqCString text;
      EXPECT_EQ(aValue->GetAsAUTF8String(text), BQ_OK);
      return "string " + std::string(text.Data(), text.Length());
    }
  }
}

// Holds the jobs back so that a test decides when each one runs.
class HeldJobs {
 public:
  HeldJobs() {
    detail::SetJobDispatcherForTesting([this](const char* aName, RefPtr<bqIRunnable>& aJob) {
      // Returning false declines the job and leaves it to the normal dispatch. Just names that
      // begin with this prefix are held, which lets other work, such as the shutdown blocker's
      // job, proceed.
      if (std::string_view(aName).rfind("skv:KeyValueDatabase:", 0) != 0) return false;
      mJobs.push_back(std::move(aJob));
      return true;
    });
  }
  // The dispatcher captures this, so it has to be removed before the members go. Destroying mJobs
  // afterwards releases jobs that were not run, which AJobDroppedWithoutRunningStillAnswers relies
  // on.
  ~HeldJobs() { detail::SetJobDispatcherForTesting(nullptr); }
  // Runs the job on the calling thread and keeps it in the list, so the indexes of the others do
  // not shift. It leaves mNextToRun alone: RunAll after Run(0) would run job 0 again.
  void Run(size_t aIndex) { EXPECT_EQ(mJobs.at(aIndex)->Run(), BQ_OK); }
  void RunAll() {
    // The size is read afresh on each pass, so jobs dispatched by a running job are run as well.
    for (size_t i = mNextToRun; i < mJobs.size(); ++i) Run(i);
    mNextToRun = mJobs.size();
  }
  size_t Size() const { return mJobs.size(); }

 private:
  std::vector<RefPtr<bqIRunnable>> mJobs;
  size_t mNextToRun = 0;
};

class SkvServiceTest : public TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    ASSERT_EQ(BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
    mService = NewService();
  }
  // Undoes SetUp in reverse. Clients are released and references dropped first, then the loop runs
  // briefly while the background pools still exist, and the pools stop before the base class tears
  // down. ClientKeysCountFromOne expects key 1 for a test's first service, even when other tests
  // ran earlier in the process.
  void TearDown() override {
    for (auto& service : mServices) Coordinator::Get().Release(service->Client().mKey);
    mServices.clear();
    mService = nullptr;
    RunEventsFor(5);
    BackgroundEventTarget::ShutdownBackgroundPools();
    halvane::detail::ResetAsyncShutdownForTesting();
    TasksTest::TearDown();
  }
  RefPtr<KeyValueService> NewService() {
    RefPtr<KeyValueService> service;
    EXPECT_EQ(KeyValueService::Create(BQ_GET_IID(bqIKeyValueService),
                                      reinterpret_cast<void**>(getter_AddRefs(service))),
              BQ_OK);
    // Kept in the list so that TearDown can release the client of each service made during the
    // test, not just that of mService.
    mServices.push_back(service);
    return service;
  }
  RefPtr<bqIKeyValueDatabase> Open(const std::u16string& aDir, const std::string& aName = "db",
                                   KeyValueService* aService = nullptr) {
    RefPtr<Answer> answer = new Answer();
    EXPECT_EQ((aService ? aService : mService.get())->GetOrCreate(answer, W(aDir), C(aName)),
              BQ_OK);
    // These are EXPECTs, so a failed open does not stop the test, and the returned pointer is then
    // null.
    EXPECT_TRUE(answer->Wait());
    EXPECT_EQ(answer->Result(), "resolved");
    return answer->mDatabase;
  }
  template <class F>
  RefPtr<Answer> Do(F&& aStart) {
    RefPtr<Answer> answer = new Answer();
    EXPECT_EQ(aStart(answer.get()), BQ_OK);
    EXPECT_TRUE(answer->Wait());
    EXPECT_EQ(answer->mAnswers, 1);
    return answer;
  }
  std::string Put(bqIKeyValueDatabase* aDb, const std::string& aKey, bqIVariant* aValue) {
    return Do([&](Answer* a) { return aDb->Put(a, C(aKey), aValue); })->Result();
  }
  // Takes a vector of pairs, not a map, because the order of pairs and repeated keys are part of
  // what is tested.
  std::string WriteMany(bqIKeyValueDatabase* aDb,
                        std::vector<std::pair<std::string, RefPtr<bqIVariant>>> aPairs) {
    bqTArray<RefPtr<bqIKeyValuePair>> pairs;
    for (auto& [key, value] : aPairs) pairs.AppendElement(new TestPair(key, value));
    return Do([&](Answer* a) { return aDb->WriteMany(a, pairs); })->Result();
  }
  std::string Get(bqIKeyValueDatabase* aDb, const std::string& aKey) {
    // The null default makes a missing key resolve without a value, which Describe turns into
    // "none".
    auto answer = Do([&](Answer* a) { return aDb->Get(a, C(aKey), nullptr); });
    if (answer->mOutcome != "resolved") return answer->Result();
    return Describe(answer->mValue);
  }
  // The range includes aFrom and excludes aTo, and an empty aTo leaves it open at the end. A
  // rejected enumeration has no enumerator and gives an empty list.
  std::vector<std::string> Keys(bqIKeyValueDatabase* aDb, const std::string& aFrom,
                                const std::string& aTo) {
    auto answer = Do([&](Answer* a) { return aDb->Enumerate(a, C(aFrom), C(aTo)); });
    std::vector<std::string> keys;
    bool more = false;
    while (answer->mEnumerator && answer->mEnumerator->HasMoreElements(&more) == BQ_OK && more) {
      RefPtr<bqIKeyValuePair> pair;
      EXPECT_EQ(answer->mEnumerator->GetNext(getter_AddRefs(pair)), BQ_OK);
      bqCString key;
      EXPECT_EQ(pair->GetKey(key), BQ_OK);
      keys.emplace_back(key.Data(), key.Length());
    }
    return keys;
  }

  ScratchDir mDir;
  RefPtr<KeyValueService> mService;
  std::vector<RefPtr<KeyValueService>> mServices;
};

// Each layer puts its own prefix before the text of the error it wraps: a full disk reported by
// SQLite becomes "database: sqlite: database is full". Callers see these strings in Reject, so
// other tests here compare against them too.
TEST(SkvErrors, Texts) {
  KeyValueError coordinator = KeyValueError::Of(KeyValueError::Coordinator);
  coordinator.mClientName = "skv:KeyValueService";
  KeyValueError busy =
      KeyValueError::FromStore(KeyValueError::Database, StoreError::Of(StoreError::Busy));
  KeyValueError sqlite = KeyValueError::FromStore(
      KeyValueError::Database,
      StoreError::FromSqlite(StoreError::Sqlite, {SQLITE_FULL, SQLITE_FULL, "database is full"}));
  KeyValueError variant = KeyValueError::Of(KeyValueError::UnsupportedVariant);
  variant.mVariant = {4, BQ_ERROR_CANNOT_CONVERT_DATA};
  KeyValueError code = KeyValueError::Of(KeyValueError::ResultCode);
  code.mCode = BQ_ERROR_FAILURE;
  ImporterError unnamed;
  unnamed.mKind = ImporterError::UnnamedDatabase;
  StoreError maintenance = StoreError::Of(StoreError::Maintenance);
  maintenance.mMaintenance = StoreError::QuickCheck;
  const struct {
    KeyValueError mError;
    const char* mText;
  } kCases[] = {
      {coordinator, "coordinator: `skv:KeyValueService` invalidated"},
      {KeyValueError::Of(KeyValueError::Aborted), "operation aborted"},
      {busy, "database: store: busy"},
      {sqlite, "database: sqlite: database is full"},
      {KeyValueError::FromStore(KeyValueError::Store, maintenance),
       "store: maintenance: quick check"},
      {KeyValueError::Of(KeyValueError::Value), "value: to variant"},
      {variant, "from variant of type 4: BQ_ERROR_CANNOT_CONVERT_DATA"},
      {KeyValueError::FromImporter(unnamed), "importer: unnamed database"},
      {code, "error code: BQ_ERROR_FAILURE"},
  };
  for (const auto& test : kCases) EXPECT_EQ(test.mError.Text(), test.mText);
}

// notify(x): true; the first call signals the test that the statement is running.
struct Running {
  halvane::detail::MutexImpl mLock;
  halvane::detail::ConditionVariableImpl mCond;
  bool mStarted = false;
  void Wait() {
    // The flag is tested under the lock, so a signal sent before Wait() is not lost and a spurious
    // wakeup does not end the wait.
    halvane::detail::MutexAutoLock held(mLock);
    while (!mStarted) mCond.wait(mLock);
  }
  static void Notify(sqlite3_context* aContext, int, sqlite3_value**) {
    auto* self = static_cast<Running*>(sqlite3_user_data(aContext));
    {
      halvane::detail::MutexAutoLock held(self->mLock);
      self->mStarted = true;
      self->mCond.notify_all();
    }
    // A result of 1 keeps the WHERE condition true, so the function does not itself cut the
    // recursion short.
    sqlite3_result_int(aContext, 1);
  }
};

// Closing a store has to stop a running read but let a running write complete. Store and SQLite
// calls here return an optional error, so a false result means success.
TEST(SkvStoreClose, InterruptsReadsAndLetsWritesFinish) {
  StorageLocation location;
  ASSERT_FALSE(ResolveStorageLocation(u":memory:", &location));
  Store store(location);
  ASSERT_FALSE(store.Write("db", {{"k", JsonValue::MakeInteger(1)}}, {}));
  Running reading, writing;
  SqliteResult readResult, writeResult;
  Lease reader, writer;
  ASSERT_FALSE(store.AcquireLease(&reader));
  ASSERT_FALSE(store.AcquireLease(&writer));
  // A SQL function belongs to one connection, so notify is registered on the reader's and the
  // writer's separately, each with its own Running object.
  for (auto [connection, running] :
       {std::pair{&reader.Reader(), &reading}, std::pair{&writer.Writer(), &writing}}) {
    Connection::Locked db(*connection);
    ASSERT_EQ(sqlite3_create_function_v2(db->Raw(), "notify", 1, SQLITE_UTF8, running,
                                         Running::Notify, nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  // A read that would run for hours, and a bounded write.
  halvane::testing::TestThread readThread([&] {
    {
      // The inner scope gives the connection lock back before the lease ends. Close waits for the
      // leases, so a thread that did not call End() would leave it waiting.
      Connection::Locked db(reader.Reader());
      readResult = db->Exec(
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE notify(x) AND "
          "x < 1000000000000) SELECT count(*) FROM c");
    }
    reader.End();
  });
  halvane::testing::TestThread writeThread([&] {
    {
      Connection::Locked db(writer.Writer());
      writeResult = db->Exec(
          "CREATE TABLE scratch(x); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
          "FROM c WHERE notify(x) AND x < 200000) INSERT INTO scratch SELECT x FROM c");
    }
    writer.End();
  });
  // Both statements must have started before Close is called; otherwise it could find nothing to
  // interrupt and the test would prove nothing.
  reading.Wait();
  writing.Wait();
  store.Close();  // returns once both leases ended
  // The threads write their results through references to local variables, so these are read after
  // the joins.
  readThread.Join();
  writeThread.Join();
  ASSERT_TRUE(readResult);
  EXPECT_EQ(readResult->mCode, SQLITE_INTERRUPT);
  // No error means that all 200000 rows went in, although Close was called while the insert was
  // running.
  EXPECT_FALSE(writeResult) << writeResult->mMessage;
  int64_t count;
  EXPECT_EQ(store.Count("db", &count)->Text(), "closed");
}

// Bad arguments are reported by the return code, and the callback is not called. A void name
// differs from an empty one, the variants with options are refused for both values tried, and the
// importer type is matched with its case.
TEST_F(SkvServiceTest, EntryPointArguments) {
  RefPtr<Answer> answer = new Answer();
  bqCString voidName;
  voidName.SetVoid(true);
  EXPECT_EQ(mService->GetOrCreate(answer, W(u":memory:"), voidName), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mService->GetOrCreateWithOptions(answer, W(u":memory:"), C("db"), 0),
            BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(mService->GetOrCreateWithOptions(answer, W(u":memory:"), C("db"), 9),
            BQ_ERROR_NOT_IMPLEMENTED);
  // Gives a stray answer time to arrive before the count is checked.
  RunEventsFor(5);
  EXPECT_EQ(answer->mAnswers, 0);
  RefPtr<bqIKeyValueImporter> importer;
  EXPECT_EQ(
      mService->CreateImporter(C("Vaulk-Safe-Mode"), W(mDir.Windows()), getter_AddRefs(importer)),
      BQ_ERROR_INVALID_ARG);
  ASSERT_EQ(
      mService->CreateImporter(C("vaulk-safe-mode"), W(mDir.Windows()), getter_AddRefs(importer)),
      BQ_OK);
  bqString path;
  ASSERT_EQ(importer->GetPath(path), BQ_OK);
  EXPECT_EQ(std::u16string(path.Data(), path.Length()), mDir.Windows());
}

// Opening resolves while the directory is still empty. The first write is what creates the file
// and the database's row in dbs.
TEST_F(SkvServiceTest, OpeningCreatesNoFileAndTheFirstOperationDoes) {
  RefPtr<bqIKeyValueDatabase> db = Open(mDir.Windows());
  EXPECT_TRUE(DirectoryEntries(mDir.Host()).empty());
  EXPECT_EQ(Put(db, "k", Int(1)), "resolved");
  EXPECT_EQ(RawQuery(mDir.File("kvstore.sqlite"), "SELECT name FROM dbs"),
            std::vector<std::string>{"db"});
}

TEST_F(SkvServiceTest, OpenFailuresReject) {
  RefPtr<Answer> answer = new Answer();
  // A missing directory is not an argument error: the call returns BQ_OK and the failure comes
  // through Reject. Just the start of the message is compared, and the directory must not have
  // been created.
  ASSERT_EQ(mService->GetOrCreate(answer, W(ScratchDir::ToWindows(mDir.File("missing"))), C("db")),
            BQ_OK);
  ASSERT_TRUE(answer->Wait());
  EXPECT_EQ(answer->Result().rfind("rejected: store: storage dir: ", 0), 0u) << answer->Result();
  EXPECT_TRUE(DirectoryEntries(mDir.Host()).empty());
}

TEST_F(SkvServiceTest, DatabasesShareStoresByDirectoryOnly) {
  // Two opens of :memory: give separate stores even under the same name, so the second does not
  // see the first one's key.
  RefPtr<bqIKeyValueDatabase> first = Open(u":memory:");
  RefPtr<bqIKeyValueDatabase> second = Open(u":memory:");
  EXPECT_EQ(Put(first, "k", Int(1)), "resolved");
  EXPECT_EQ(Get(second, "k"), "none");
  RefPtr<bqIKeyValueDatabase> a = Open(mDir.Windows(), "a");
  // The added \. names the same directory in another spelling. Both databases keep their own value
  // for k, 1 and 2, and b must go on working after a is closed.
  RefPtr<bqIKeyValueDatabase> b = Open(mDir.Windows() + u"\\.", "b");
  EXPECT_EQ(Put(a, "k", Int(1)), "resolved");
  EXPECT_EQ(Put(b, "k", Int(2)), "resolved");
  // Closing one leaves the store to the other.
  EXPECT_EQ(Do([&](Answer* x) { return a->Close(x); })->Result(), "resolved");
  EXPECT_EQ(Get(b, "k"), "int64 2");
  // Its client is gone: what it starts now is aborted at once.
  EXPECT_EQ(Put(a, "k", Int(3)), "rejected: put: aborted");
}

TEST_F(SkvServiceTest, Operations) {
  RefPtr<bqIKeyValueDatabase> db = Open(u":memory:");
  EXPECT_EQ(
      WriteMany(db, {{"a", Int(1)}, {"b", Int(1)}, {"c", Int(1)}, {"c1", Int(1)}, {"d", Int(1)}}),
      "resolved");
  // The upper bound is left out: from b up to d gives b, c and c1, since c1 sorts after c and
  // before d. A reversed range is empty, not an error.
  EXPECT_EQ(Keys(db, "b", "d"), (std::vector<std::string>{"b", "c", "c1"}));
  EXPECT_EQ(Keys(db, "d", "b"), std::vector<std::string>{});
  EXPECT_EQ(Keys(db, "c", ""), (std::vector<std::string>{"c", "c1", "d"}));
  EXPECT_EQ(Do([&](Answer* x) { return db->DeleteRange(x, C("b"), C("d")); })->Result(),
            "resolved");
  EXPECT_EQ(Keys(db, "", ""), (std::vector<std::string>{"a", "d"}));

  // A variant that holds an interface has no JSON form, so it serves as the value that makes a
  // whole batch fail.
  RefPtr<bqVariant> refused = new bqVariant();
  ASSERT_EQ(refused->SetAsInterface(BQ_GET_IID(bqISupports), db.get()), BQ_OK);
  const struct {
    const char* mName;
    std::vector<std::pair<std::string, RefPtr<bqIVariant>>> mPairs;
    std::string mResult, mValue;
  } kWrites[] = {
      {"store then remove", {{"k", Int(1)}, {"k", Void()}}, "resolved", "none"},
      {"remove then store", {{"k", Void()}, {"k", Int(1)}}, "resolved", "none"},
      {"twice", {{"k", Int(1)}, {"k", Int(2)}}, "resolved", "int64 2"},
      {"empty", {}, "resolved", "int64 2"},
      {"an unaccepted third pair",
       {{"k", Int(7)}, {"x", Int(1)}, {"y", RefPtr<bqIVariant>(refused.get())}},
       "rejected: from variant of type 18: BQ_ERROR_CANNOT_CONVERT_DATA",
       "int64 2"},
  };
  // The rows share key k, so each starts from what the one before left. A void value removes the
  // key wherever it stands in the batch, which is why both mixed rows end in "none". Among two
  // stores the later wins, giving 2, and the empty batch keeps that 2. The refused third pair
  // discards the whole batch, so k does not become 7.
  for (const auto& test : kWrites) {
    EXPECT_EQ(WriteMany(db, test.mPairs), test.mResult) << test.mName;
    EXPECT_EQ(Get(db, "k"), test.mValue) << test.mName;
  }
  // Pair x came before the refused one and could have been stored; its absence shows that the
  // batch is all or nothing.
  EXPECT_EQ(Get(db, "x"), "none");

  RefPtr<bqIKeyValueDatabase> unwritten = Open(u":memory:", "never");
  EXPECT_EQ(Describe(Do([&](Answer* x) { return unwritten->Size(x); })->mValue), "int64 0");
  EXPECT_EQ(Describe(Do([&](Answer* x) { return unwritten->Count(x); })->mValue), "int64 0");
  EXPECT_EQ(Describe(Do([&](Answer* x) { return unwritten->IsEmpty(x); })->mValue), "bool true");

  EXPECT_EQ(Do([&](Answer* x) { return db->Clear(x); })->Result(), "resolved");
  EXPECT_EQ(Describe(Do([&](Answer* x) { return db->Has(x, C("a")); })->mValue), "bool false");
  EXPECT_EQ(Put(db, "a", Int(4)), "resolved");
  EXPECT_EQ(Get(db, "a"), "int64 4");

  RefPtr<bqIVariant> fallback = Int(42);
  auto missing = Do([&](Answer* x) { return db->Get(x, C("missing"), fallback); });
  // Compares pointers, not values: the default is handed back as the same object.
  EXPECT_EQ(missing->mValue.get(), fallback.get());
}

TEST_F(SkvServiceTest, EnumeratorsHandOutEachPairOnce) {
  RefPtr<bqIKeyValueDatabase> db = Open(mDir.Windows());
  EXPECT_EQ(WriteMany(db, {{"a", Int(1)}, {"b", Int(2)}}), "resolved");
  // Replaces b with a JSON array, which has no variant form, behind the service's back. The
  // enumeration still resolves; the failure is confined to reading that one value. An UPDATE
  // yields no rows, hence the empty result.
  EXPECT_TRUE(
      RawQuery(mDir.File("kvstore.sqlite"), "UPDATE data SET value = jsonb('[1]') WHERE key = 'b'")
          .empty());
  auto answer = Do([&](Answer* x) { return db->Enumerate(x, C(""), C("")); });
  ASSERT_TRUE(answer->mEnumerator);
  RefPtr<bqIKeyValuePair> first, second, none;
  ASSERT_EQ(answer->mEnumerator->GetNext(getter_AddRefs(first)), BQ_OK);
  RefPtr<bqIVariant> one, again;
  ASSERT_EQ(first->GetValue(getter_AddRefs(one)), BQ_OK);
  ASSERT_EQ(first->GetValue(getter_AddRefs(again)), BQ_OK);
  // Each GetValue call builds a new variant, equal in content, so callers do not share one object.
  EXPECT_NE(one.get(), again.get());
  EXPECT_EQ(Describe(one), Describe(again));
  ASSERT_EQ(answer->mEnumerator->GetNext(getter_AddRefs(second)), BQ_OK);
  RefPtr<bqIVariant> array;
  EXPECT_EQ(second->GetValue(getter_AddRefs(array)), BQ_ERROR_FAILURE);
  EXPECT_EQ(answer->mEnumerator->GetNext(getter_AddRefs(none)), BQ_ERROR_FAILURE);
  // Starts as true so that a false afterwards can have come just from the call.
  bool more = true;
  ASSERT_EQ(answer->mEnumerator->HasMoreElements(&more), BQ_OK);
  EXPECT_FALSE(more);
  // The pairs outlive their database.
  EXPECT_EQ(Do([&](Answer* x) { return db->Close(x); })->Result(), "resolved");
  bqCString key;
  ASSERT_EQ(second->GetKey(key), BQ_OK);
  EXPECT_EQ(std::string(key.Data(), key.Length()), "b");
}

TEST_F(SkvServiceTest, ValueConversion) {
  RefPtr<bqIKeyValueDatabase> db = Open(mDir.Windows());
  RefPtr<bqVariant> type4 = new bqVariant();
  ASSERT_EQ(type4->SetAsUint8(4), BQ_OK);
  // Doubles keep their decimal point in storage, so 1.0 comes back as a double and 1 as an
  // integer. JSON has no NaN or infinity, and both become null. A lone surrogate becomes U+FFFD,
  // the bytes EF BF BD; its literals are split because the hex escape would otherwise take in the
  // following "a".
  const struct {
    const char* mName;
    RefPtr<bqIVariant> mValue;
    std::string mStored, mRead;
  } kCases[] = {
      {"negative 32-bit", Int32(-5), "-5", "int64 -5"},
      {"double one", Double(1.0), "1.0", "double 1"},
      {"integer one", Int(1), "1", "int64 1"},
      {"NaN", Double(std::nan("")), "null", "null"},
      {"infinity", Double(INFINITY), "null", "null"},
      {"lone high surrogate", Wide(std::u16string(1, char16_t(0xd800)) + u"a"),
       "\"\xef\xbf\xbd"
       "a\"",
       "string \xef\xbf\xbd"
       "a"},
  };
  for (const auto& test : kCases) {
    ASSERT_EQ(Put(db, test.mName, test.mValue), "resolved") << test.mName;
    // The case name serves as the key and is pasted into the SQL, so it must not contain an
    // apostrophe.
    EXPECT_EQ(
        RawQuery(mDir.File("kvstore.sqlite"),
                 std::string("SELECT json(value) FROM data WHERE key = '") + test.mName + "'"),
        std::vector<std::string>{test.mStored})
        << test.mName;
    EXPECT_EQ(Get(db, test.mName), test.mRead) << test.mName;
  }
  EXPECT_EQ(Put(db, "type 4", type4),
            "rejected: from variant of type 4: BQ_ERROR_CANNOT_CONVERT_DATA");
  // All three are valid JSON but have no variant form. The number is 2^63, one more than the
  // largest 64-bit signed integer, and is rejected instead of being rounded to a double.
  for (const char* stored : {"[1]", "{\"a\":1}", "9223372036854775808"}) {
    EXPECT_TRUE(
        RawQuery(mDir.File("kvstore.sqlite"), std::string("UPDATE data SET value = jsonb('") +
                                                  stored + "') WHERE key = 'integer one'")
            .empty());
    EXPECT_EQ(Get(db, "integer one"), "rejected: value: to variant") << stored;
  }
}

TEST_F(SkvServiceTest, ClientKeysCountFromOne) {
  RefPtr<KeyValueService> second = NewService();
  EXPECT_EQ(mService->Client().mKey, ClientKey{1});
  EXPECT_EQ(second->Client().mKey, ClientKey{2});
  RefPtr<bqIKeyValueDatabase> first = Open(u":memory:");
  RefPtr<bqIKeyValueDatabase> next = Open(u":memory:");
  // A database's key extends that of its service with a counter of its own: the second database of
  // service 1 gets {1, 2}.
  EXPECT_EQ(static_cast<KeyValueDatabase*>(first.get())->Client().mKey, (ClientKey{1, 1}));
  EXPECT_EQ(static_cast<KeyValueDatabase*>(next.get())->Client().mKey, (ClientKey{1, 2}));
}

// Size is job 0 and Close is job 1. Running the close first shows that the pending call is
// answered by the abort itself, without waiting for its own job.
TEST_F(SkvServiceTest, APendingOperationIsAbortedByClose) {
  RefPtr<bqIKeyValueDatabase> db = Open(mDir.Windows());
  HeldJobs jobs;
  RefPtr<Answer> size = new Answer(), closed = new Answer();
  ASSERT_EQ(db->Size(size), BQ_OK);
  ASSERT_EQ(db->Close(closed), BQ_OK);
  ASSERT_EQ(jobs.Size(), 2u);
  jobs.Run(1);  // the close
  ASSERT_TRUE(closed->Wait());
  ASSERT_TRUE(size->Wait());
  EXPECT_EQ(size->Result(), "rejected: size: aborted");
  jobs.Run(0);  // cancelled: it never reaches the store
  // Time for a second, wrong answer to show up. The directory must still be empty, since any
  // operation reaching the store would have created the file.
  RunEventsFor(2);
  EXPECT_EQ(size->mAnswers, 1);
  EXPECT_TRUE(DirectoryEntries(mDir.Host()).empty());
}

TEST_F(SkvServiceTest, AnAbortAfterTheJobFinishedDeliversTheResult) {
  RefPtr<bqIKeyValueDatabase> db = Open(u":memory:");
  HeldJobs jobs;
  RefPtr<Answer> count = new Answer(), closed = new Answer();
  ASSERT_EQ(db->Count(count), BQ_OK);
  ASSERT_EQ(db->Close(closed), BQ_OK);
  // The jobs run back to back with no events between them, so the close arrives when the count is
  // done but the test has not yet received its answer. The finished result must win over the
  // abort.
  jobs.Run(0);
  jobs.Run(1);
  ASSERT_TRUE(count->Wait());
  ASSERT_TRUE(closed->Wait());
  EXPECT_EQ(count->Result(), "resolved");
  EXPECT_EQ(Describe(count->mValue), "int64 0");
}

TEST_F(SkvServiceTest, AJobDroppedWithoutRunningStillAnswers) {
  RefPtr<bqIKeyValueDatabase> db = Open(u":memory:");
  RefPtr<Answer> count = new Answer();
  {
    // Leaving this scope destroys the held job without running it. The caller must still hear
    // back, here with a rejection, or it would wait for good.
    HeldJobs jobs;
    ASSERT_EQ(db->Count(count), BQ_OK);
  }
  ASSERT_TRUE(count->Wait());
  EXPECT_EQ(count->Result(), "rejected: error code: BQ_ERROR_NOT_AVAILABLE");
}

TEST_F(SkvServiceTest, AQueuedWriteManyAbortedWritesNothing) {
  RefPtr<bqIKeyValueDatabase> db = Open(mDir.Windows());
  // A committed value to compare with: after the abort, first must still be there while k is not.
  EXPECT_EQ(Put(db, "first", Int(1)), "resolved");
  RefPtr<Answer> write = new Answer(), closed = new Answer();
  {
    HeldJobs jobs;
    bqTArray<RefPtr<bqIKeyValuePair>> pairs;
    pairs.AppendElement(new TestPair("k", Int(1)));
    ASSERT_EQ(db->WriteMany(write, pairs), BQ_OK);
    ASSERT_EQ(db->Close(closed), BQ_OK);
    jobs.Run(1);
    ASSERT_TRUE(write->Wait());
    // Runs the write after it was already answered as aborted. The scope has to end after this,
    // because the Open and Get calls below need their jobs to run normally.
    jobs.Run(0);
  }
  EXPECT_EQ(write->Result(), "rejected: writeMany: aborted");
  ASSERT_TRUE(closed->Wait());
  RefPtr<bqIKeyValueDatabase> again = Open(mDir.Windows());
  EXPECT_EQ(Get(again, "k"), "none");
  EXPECT_EQ(Get(again, "first"), "int64 1");
}

TEST_F(SkvServiceTest, ShutdownAbortsEveryDatabaseAndClosesTheStoresFirst) {
  bqCOMPtr<bqIAsyncShutdownService> shutdown = GetNativeAsyncShutdownService();
  ASSERT_TRUE(shutdown);
  bqCOMPtr<bqIAsyncShutdownClient> client;
  ASSERT_EQ(shutdown->GetProfileBeforeChange(getter_AddRefs(client)), BQ_OK);
  bqCOMPtr<bqIAsyncShutdownBarrier> barrier;
  ASSERT_EQ(client->QueryInterface(bqIAsyncShutdownBarrier::kIID,
                                   reinterpret_cast<void**>(getter_AddRefs(barrier))),
            BQ_OK);
  // The blocker may be registered a little after the service is created, so the test runs events
  // until it is there; waiting on the barrier earlier would test nothing.
  ASSERT_TRUE(RunEventsUntil([&] { return barrier->BlockerCount() == 1; }, 60000));

  // A second directory gives a second store, so shutdown has more than one to close.
  ScratchDir other;
  RefPtr<bqIKeyValueDatabase> a = Open(mDir.Windows(), "a");
  RefPtr<bqIKeyValueDatabase> b = Open(other.Windows(), "b");
  EXPECT_EQ(Put(a, "k", Int(1)), "resolved");
  EXPECT_EQ(Put(b, "k", Int(1)), "resolved");
  // Makes sure that the log exists now, so that its absence later is a sign of closing. SQLite
  // deletes the file when the last connection to the database closes cleanly.
  ASSERT_EQ(access(mDir.File("kvstore.sqlite-wal").c_str(), F_OK), 0);
  RefPtr<Answer> sizeA = new Answer(), sizeB = new Answer();
  {
    HeldJobs jobs;
    ASSERT_EQ(a->Size(sizeA), BQ_OK);
    ASSERT_EQ(b->Size(sizeB), BQ_OK);
    ASSERT_EQ(barrier->Wait(), BQ_OK);  // runs the blocker's own job past the held ones
    // The blocker went only once both stores were closed: their logs are gone.
    EXPECT_NE(access(mDir.File("kvstore.sqlite-wal").c_str(), F_OK), 0);
    EXPECT_NE(access(other.File("kvstore.sqlite-wal").c_str(), F_OK), 0);
    EXPECT_EQ(barrier->BlockerCount(), 0u);
    ASSERT_TRUE(sizeA->Wait());
    ASSERT_TRUE(sizeB->Wait());
    // The cancelled jobs run after their stores are closed and must leave the answers as they
    // were.
    jobs.RunAll();
  }
  EXPECT_EQ(sizeA->Result(), "rejected: size: aborted");
  EXPECT_EQ(sizeB->Result(), "rejected: size: aborted");
  RefPtr<Answer> after = new Answer();
  // The service object outlives its registration: the call itself returns BQ_OK, and the refusal
  // comes through the callback.
  ASSERT_EQ(mService->GetOrCreate(after, W(mDir.Windows()), C("db")), BQ_OK);
  ASSERT_TRUE(after->Wait());
  EXPECT_EQ(after->Result(), "rejected: coordinator: `skv:KeyValueService` invalidated");
}

}  // namespace
}  // namespace halvane::skv::testing
