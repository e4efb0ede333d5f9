// Ours (statements of a storage connection) against raw SQLite calls, same schema, same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "storage/hlvStorageService.h"
#include "toolkit/vre/BootstrapImpl.h"

namespace {

using namespace halvane;
using namespace halvane::storage;

// Compares the storage service's connections and statements with direct SQLite calls for
// inserting, for selecting row by row and, on our side alone, for an asynchronous select. Env sets
// up the process once and hands out both kinds of connection in one temporary directory, so a leaf
// name given to Open and to OpenRaw means the same host file. The select benchmarks have Fill
// write the rows over a raw connection before the timed loop. The asynchronous one gets its rows
// through SummingCallback and spins the event loop until the callback has noted completion.
constexpr int kRows = 10000;
// IF NOT EXISTS matters because the files stay in the directory between entries of a benchmark
// function, and the library may enter one several times.
const char kSchema[] = "CREATE TABLE IF NOT EXISTS t (id INTEGER, name TEXT, score REAL)";

// The process as start-up leaves it: SQLite set up, a main thread, the storage service.
struct Environment {
  Environment() {
    LogModuleManager::Init(0, nullptr);
    MarkCurrentThreadAsMain();
    (void)bqThreadManager::get().Init();
    static AutoSQLiteLifetime* sLifetime = new AutoSQLiteLifetime();
    (void)sLifetime;
    service = Service::GetOrCreate();
    char pattern[] = "/tmp/storage_bench.XXXXXX";
    dir = mkdtemp(pattern);
  }
  // The engine's file object is given a Windows path: leaf x in /tmp/storage_bench.ab12cd becomes
  // C:\tmp\storage_bench.ab12cd\x. OpenRaw uses the host path of the same file.
  RefPtr<hlvIStorageConnection> Open(const char* aLeaf) {
    std::string path = "C:" + dir + "/" + aLeaf;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    RefPtr<bqIFile> file;
    (void)BQ_NewLocalFileFromUTF8(bqCString(path.c_str()), getter_AddRefs(file));
    RefPtr<hlvIStorageConnection> connection;
    (void)service->OpenDatabase(file, 0, getter_AddRefs(connection));
    return connection;
  }
  sqlite3* OpenRaw(const char* aLeaf) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir + "/" + aLeaf).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                    "unix");
    // The same settings as a storage connection.
    sqlite3_exec(db, "PRAGMA page_size = 32768; PRAGMA cache_size = -2048; "
                     "PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
    return db;
  }
  RefPtr<Service> service;
  std::string dir;
};

// Built on the first call and never deleted, so the service is not torn down during static
// destruction.
Environment& Env() {
  static Environment* sEnvironment = new Environment();
  return *sEnvironment;
}

void Fill(sqlite3* aDb) {
  sqlite3_exec(aDb, kSchema, nullptr, nullptr, nullptr);
  sqlite3_exec(aDb, "DELETE FROM t", nullptr, nullptr, nullptr);
  // The recursion yields 1 to 10000, one row each; i = 3 gives (3, 'name 3', 1.5). The limit is
  // written out in the SQL, so a change of kRows has to be made here too. The DELETE above keeps
  // the count at 10000 when an existing file is filled again.
  sqlite3_exec(aDb,
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
               "INSERT INTO t SELECT i, 'name ' || i, i * 0.5 FROM n",
               nullptr, nullptr, nullptr);
}

void BM_Insert_Ours(benchmark::State& aState) {
  RefPtr<hlvIStorageConnection> connection = Env().Open("insert-ours.sqlite");
  (void)connection->ExecuteSimpleSQL(bqCString(kSchema));
  // The statement is prepared once, outside the timed loop, as in the raw benchmark, so preparing
  // it is not measured on either side.
  RefPtr<hlvIStorageStatement> insert;
  (void)connection->CreateStatement(bqCString("INSERT INTO t VALUES (?1, ?2, ?3)"),
                                    getter_AddRefs(insert));
  const bqCString name("a name");
  for (auto _ : aState) {
    (void)connection->ExecuteSimpleSQL(bqCString("DELETE FROM t"));
    (void)connection->BeginTransaction();
    // Indexes count from 0 here and from 1 in the raw calls: index 0 fills ?1.
    for (int i = 0; i < kRows; ++i) {
      (void)insert->BindInt64ByIndex(0, i);
      (void)insert->BindUTF8StringByIndex(1, name);
      (void)insert->BindDoubleByIndex(2, i * 0.5);
      (void)insert->Execute();
    }
    (void)connection->CommitTransaction();
  }
  (void)insert->Finalize();
  (void)connection->Close();
}
BENCHMARK(BM_Insert_Ours)->Unit(benchmark::kMillisecond);

void BM_Insert_RawSQLite(benchmark::State& aState) {
  sqlite3* db = Env().OpenRaw("insert-raw.sqlite");
  sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?2, ?3)", -1, &insert, nullptr);
  for (auto _ : aState) {
    sqlite3_exec(db, "DELETE FROM t", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRows; ++i) {
      sqlite3_bind_int64(insert, 1, i);
      sqlite3_bind_text(insert, 2, "a name", 6, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 3, i * 0.5);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      // sqlite3_reset keeps the bound values, so dropping them takes a call of its own. Each row
      // binds all three parameters again.
      sqlite3_clear_bindings(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}
BENCHMARK(BM_Insert_RawSQLite)->Unit(benchmark::kMillisecond);

void BM_Select_Ours(benchmark::State& aState) {
  RefPtr<hlvIStorageConnection> connection = Env().Open("select-ours.sqlite");
  {
    // The rows come over a second connection to the same file. It has to finish before the
    // statement is created, because on the first entry table t does not exist until Fill has run.
    sqlite3* db = Env().OpenRaw("select-ours.sqlite");
    Fill(db);
    sqlite3_close(db);
  }
  RefPtr<hlvIStorageStatement> select;
  (void)connection->CreateStatement(bqCString("SELECT id, name, score FROM t"),
                                    getter_AddRefs(select));
  for (auto _ : aState) {
    int64_t sum = 0;
    bool hasRow = false;
    bqCString name;
    while (BQ_SUCCEEDED(select->ExecuteStep(&hasRow)) && hasRow) {
      int64_t id = 0;
      double score = 0;
      (void)select->GetInt64(0, &id);
      (void)select->GetUTF8String(1, name);
      (void)select->GetDouble(2, &score);
      // Using all three columns keeps the reads from being dropped. The row (3, 'name 3', 1.5)
      // adds 3 + 6 + 1 = 10, as the cast cuts 1.5 to 1.
      sum += id + int64_t(name.Length()) + int64_t(score);
    }
    (void)select->Reset();
    benchmark::DoNotOptimize(sum);
  }
  (void)select->Finalize();
  (void)connection->Close();
}
BENCHMARK(BM_Select_Ours)->Unit(benchmark::kMillisecond);

void BM_Select_RawSQLite(benchmark::State& aState) {
  sqlite3* db = Env().OpenRaw("select-raw.sqlite");
  Fill(db);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, name, score FROM t", -1, &select, nullptr);
  for (auto _ : aState) {
    int64_t sum = 0;
    std::string name;
    while (sqlite3_step(select) == SQLITE_ROW) {
      const int64_t id = sqlite3_column_int64(select, 0);
      // The column's text is valid only until the next step, so it is copied; name keeps its
      // capacity from row to row.
      name.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)),
                  size_t(sqlite3_column_bytes(select, 1)));
      const double score = sqlite3_column_double(select, 2);
      sum += id + int64_t(name.size()) + int64_t(score);
    }
    // Rewinds the statement, so that the next round starts at the first row again.
    sqlite3_reset(select);
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
}
BENCHMARK(BM_Select_RawSQLite)->Unit(benchmark::kMillisecond);

// Sums the rows of every batch and notes the completion.
class SummingCallback final : public hlvIStorageStatementCallback {
 public:
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    *aResult = nullptr;
    if (aIID.Equals(hlvIStorageStatementCallback::kIID) || aIID.Equals(bqISupports::kIID)) {
      AddRef();
      *aResult = this;
      return BQ_OK;
    }
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++mRefCnt; }
  uint32_t Release() override {
    // The count is held in a local because the member is gone once the object has deleted itself.
    const uint32_t count = --mRefCnt;
    if (count == 0) delete this;
    return count;
  }
  bqresult HandleResult(hlvIStorageResultSet* aResultSet) override {
    RefPtr<hlvIStorageRow> row;
    bqCString name;
    // A null row marks the end of the batch. mSum is not cleared here, so it adds up over however
    // many batches one execution delivers.
    while (BQ_SUCCEEDED(aResultSet->GetNextRow(getter_AddRefs(row))) && row) {
      int64_t id = 0;
      double score = 0;
      (void)row->GetInt64(0, &id);
      (void)row->GetUTF8String(1, name);
      (void)row->GetDouble(2, &score);
      mSum += id + int64_t(name.Length()) + int64_t(score);
    }
    return BQ_OK;
  }
  bqresult HandleError(hlvIStorageError*) override { return BQ_OK; }
  bqresult HandleCompletion(uint16_t) override {
    mDone = true;
    return BQ_OK;
  }
  std::atomic<uint32_t> mRefCnt{0};
  int64_t mSum = 0;
  bool mDone = false;
};

void BM_SelectAsync_Ours(benchmark::State& aState) {
  RefPtr<hlvIStorageConnection> connection = Env().Open("select-async.sqlite");
  {
    sqlite3* db = Env().OpenRaw("select-async.sqlite");
    Fill(db);
    sqlite3_close(db);
  }
  RefPtr<hlvIStorageAsyncStatement> select;
  (void)connection->CreateAsyncStatement(bqCString("SELECT id, name, score FROM t"),
                                         getter_AddRefs(select));
  for (auto _ : aState) {
    // Each round needs a new callback: mDone is never set back to false, so a used one would end
    // the wait at once, and mSum would go on growing.
    RefPtr<SummingCallback> callback = new SummingCallback();
    RefPtr<hlvIStoragePendingStatement> pending;
    (void)select->ExecuteAsync(callback, getter_AddRefs(pending));
    (void)SpinEventLoopUntil("bench", [&] { return callback->mDone; });
    benchmark::DoNotOptimize(callback->mSum);
  }
  (void)select->Finalize();
  (void)connection->SpinningSynchronousClose();
}
BENCHMARK(BM_SelectAsync_Ours)->Unit(benchmark::kMillisecond);

}  // namespace
