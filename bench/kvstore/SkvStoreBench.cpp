// The SQLite key-value store against raw SQLite, same run: puts, gets and an enumeration of 1,000
// keys through the store's operations, against the same statements by plain SQLite calls on a
// plain table with the same connection settings; and the whole round trip of a put and a get from
// the service's entry point to its answer on the main thread.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "bench/BenchCheck.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/reflect/bqVariant.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "toolkit/components/kvstore/skv/SkvConnection.h"
#include "toolkit/components/kvstore/skv/SkvService.h"
#include "toolkit/components/kvstore/skv/SkvStore.h"

namespace {

using namespace halvane;
using namespace halvane::skv;

// Serves as key count and as iteration count, so a benchmark that cycles through the keys touches
// each one exactly once.
constexpr int kKeys = 1000;

std::string NewDir() {
  // mkdtemp fills in the X characters in place, so the pattern has to be a writable array. A new
  // directory per call gives each benchmark an empty database of its own.
  char pattern[] = "/tmp/skv_bench.XXXXXX";
  return mkdtemp(pattern);
}

// Maps "/tmp/a" to "C:\tmp\a", the form the storage code is given; it suits ASCII paths only.
std::u16string Windows(const std::string& aHost) {
  std::u16string out = u"C:";
  for (char c : aHost) out.push_back(c == '/' ? u'\\' : char16_t(c));
  return out;
}

// Takes an already evaluated result, so the step runs in every build, and a failure stops the
// program instead of being timed.
void Check(bool aOk, const char* aWhat) {
  if (!aOk) {
    fprintf(stderr, "benchmark step failed: %s\n", aWhat);
    abort();
  }
}

std::string Key(int aIndex) { return "key" + std::to_string(aIndex); }

std::unique_ptr<Store> NewStore() {
  StorageLocation location;
  // This call and the store's operations return a value that tests true on failure, hence the
  // negation in these checks.
  Check(!ResolveStorageLocation(Windows(NewDir()), &location), "resolve");
  return std::make_unique<Store>(location);
}

void BM_StorePut(benchmark::State& aState) {
  auto store = NewStore();
  int i = 0;
  for (auto _ : aState) {
    // One pair per Write call, so the cost of a whole write falls on each put. As the iterations
    // equal the keys, every put here inserts and none replaces.
    Check(!store->Write("db", {{Key(i++ % kKeys), JsonValue::MakeInteger(42)}}, {}), "write");
  }
  aState.SetItemsProcessed(aState.iterations());
}
BENCHMARK(BM_StorePut)->Iterations(kKeys)->Unit(benchmark::kMicrosecond);

std::unique_ptr<Store> FilledStore() {
  auto store = NewStore();
  std::vector<std::pair<std::string, JsonValue>> puts;
  for (int i = 0; i < kKeys; ++i) puts.emplace_back(Key(i), JsonValue::MakeInteger(i));
  // All pairs go in through a single call, which spares the set-up a thousand separate writes.
  Check(!store->Write("db", puts, {}), "fill");
  return store;
}

void BM_StoreGet(benchmark::State& aState) {
  auto store = FilledStore();
  int i = 0;
  for (auto _ : aState) {
    std::optional<JsonValue> value;
    // Both tests are needed: the call can succeed and still leave the value empty.
    Check(!store->Get("db", Key(i++ % kKeys), &value) && value, "get");
  }
  aState.SetItemsProcessed(aState.iterations());
}
BENCHMARK(BM_StoreGet)->Iterations(kKeys)->Unit(benchmark::kMicrosecond);

void BM_StoreEnumerate(benchmark::State& aState) {
  auto store = FilledStore();
  for (auto _ : aState) {
    std::vector<std::pair<std::string, JsonValue>> pairs;
    // The default range must cover the whole database, which the size check confirms on each pass.
    Check(!store->Enumerate("db", KeyRange(), &pairs) && pairs.size() == kKeys, "enumerate");
  }
  // Counts pairs, not passes, so the rate is per key, as in the raw enumeration.
  aState.SetItemsProcessed(aState.iterations() * kKeys);
}
// No fixed count here: enumeration changes nothing, so the library may choose the number of
// passes. It may call the function again to find it, and each call fills a new store.
BENCHMARK(BM_StoreEnumerate)->Unit(benchmark::kMicrosecond);

// The peer: one plain table, the store's connection settings, the same statement shapes.
struct RawDb {
  RawDb() {
    const std::string path = NewDir() + "/raw.sqlite";
    Check(sqlite3_open(path.c_str(), &mDb) == SQLITE_OK, "open");
    // Calls the store's own configuration function instead of repeating its settings, so the two
    // sides stay alike if those settings change.
    Check(ConfigureConnection(mDb) == SQLITE_OK, "configure");
    // WITHOUT ROWID keeps the rows in the primary key's own tree, so a lookup by key reaches the
    // value in one search.
    Check(sqlite3_exec(mDb,
                       "CREATE TABLE data (key TEXT PRIMARY KEY, value BLOB NOT NULL) "
                       "WITHOUT ROWID",
                       nullptr, nullptr, nullptr) == SQLITE_OK,
          "create");
  }
  // Unlike sqlite3_close, this form accepts statements that are still open and finishes closing
  // once they are finalized.
  ~RawDb() { sqlite3_close_v2(mDb); }
  // The caller owns the statement and must finalize it. The persistent flag tells SQLite that it
  // will be kept and reused, and the SQL text doubles as the failure message.
  sqlite3_stmt* Prepare(const char* aSql) {
    sqlite3_stmt* stmt = nullptr;
    Check(sqlite3_prepare_v3(mDb, aSql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) == SQLITE_OK,
          aSql);
    return stmt;
  }
  // One transaction per put, so each call pays for a full commit. BEGIN IMMEDIATE takes the write
  // lock at the start rather than at the first write.
  void Put(sqlite3_stmt* aInsert, const std::string& aKey, const char* aJson) {
    Check(sqlite3_exec(mDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
    sqlite3_bind_text(aInsert, 1, aKey.data(), int(aKey.size()), SQLITE_TRANSIENT);
    // SQLITE_STATIC means no copy is made, so the text must stay valid and unchanged while it is
    // bound; the callers' string literal meets that. The key is a temporary and is therefore
    // copied.
    sqlite3_bind_text(aInsert, 2, aJson, -1, SQLITE_STATIC);
    Check(sqlite3_step(aInsert) == SQLITE_DONE, "insert");
    sqlite3_reset(aInsert);
    Check(sqlite3_exec(mDb, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  }
  sqlite3* mDb = nullptr;
};

// Writing a key twice leaves one row with the second value. The value is stored in SQLite's binary
// JSON form, which is why the reading statements convert it back with json().
constexpr char kRawInsert[] =
    "INSERT INTO data(key, value) VALUES(:key, jsonb(:value)) ON CONFLICT DO UPDATE SET value = "
    "excluded.value";

void BM_RawPut(benchmark::State& aState) {
  RawDb raw;
  sqlite3_stmt* insert = raw.Prepare(kRawInsert);
  int i = 0;
  for (auto _ : aState) raw.Put(insert, Key(i++ % kKeys), "42");
  sqlite3_finalize(insert);
  aState.SetItemsProcessed(aState.iterations());
}
BENCHMARK(BM_RawPut)->Iterations(kKeys)->Unit(benchmark::kMicrosecond);

// Puts all rows into one transaction, so the set-up pays for a single commit. The value of key i
// is the number i as JSON text, the same data FilledStore writes.
void FillRaw(RawDb& aRaw) {
  sqlite3_stmt* insert = aRaw.Prepare(kRawInsert);
  Check(sqlite3_exec(aRaw.mDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK, "b");
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = Key(i), value = std::to_string(i);
    sqlite3_bind_text(insert, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
    // Both strings live for one round of the loop only, so SQLite has to copy them.
    sqlite3_bind_text(insert, 2, value.data(), int(value.size()), SQLITE_TRANSIENT);
    Check(sqlite3_step(insert) == SQLITE_DONE, "fill");
    sqlite3_reset(insert);
  }
  Check(sqlite3_exec(aRaw.mDb, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "c");
  sqlite3_finalize(insert);
}

void BM_RawGet(benchmark::State& aState) {
  RawDb raw;
  FillRaw(raw);
  sqlite3_stmt* get = raw.Prepare("SELECT json(value) AS value FROM data WHERE key = :key");
  int i = 0;
  for (auto _ : aState) {
    const std::string key = Key(i++ % kKeys);
    sqlite3_bind_text(get, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
    Check(sqlite3_step(get) == SQLITE_ROW, "get");
    // The text belongs to the statement and is valid only until the reset that follows, so it must
    // be used before that.
    benchmark::DoNotOptimize(sqlite3_column_text(get, 0));
    sqlite3_reset(get);
  }
  sqlite3_finalize(get);
  aState.SetItemsProcessed(aState.iterations());
}
BENCHMARK(BM_RawGet)->Iterations(kKeys)->Unit(benchmark::kMicrosecond);

void BM_RawEnumerate(benchmark::State& aState) {
  RawDb raw;
  FillRaw(raw);
  // The table is already kept in key order, so no separate sort is needed. The order is that of
  // text, which puts key10 before key2.
  sqlite3_stmt* all = raw.Prepare("SELECT key, json(value) AS value FROM data ORDER BY key ASC");
  for (auto _ : aState) {
    int rows = 0;
    while (sqlite3_step(all) == SQLITE_ROW) {
      // Copied because the column pointers become invalid at the next step; the copies also match
      // the store, which hands back owned strings.
      std::string key(reinterpret_cast<const char*>(sqlite3_column_text(all, 0)));
      std::string value(reinterpret_cast<const char*>(sqlite3_column_text(all, 1)));
      benchmark::DoNotOptimize(key);
      benchmark::DoNotOptimize(value);
      ++rows;
    }
    // Ends the read and rewinds the statement, so the next pass starts again at the first row.
    sqlite3_reset(all);
    Check(rows == kKeys, "rows");
  }
  sqlite3_finalize(all);
  aState.SetItemsProcessed(aState.iterations() * kKeys);
}
BENCHMARK(BM_RawEnumerate)->Unit(benchmark::kMicrosecond);

// ---- The whole round trip ----------------------------------------------------------------------

class Waiter final : public bqIKeyValueDatabaseCallback,
                     public bqIKeyValueVoidCallback,
                     public bqIKeyValueVariantCallback {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Resolve(bqIKeyValueDatabase* aDatabase) override {
    // Held by reference so the opener can take the database after Wait returns.
    mDatabase = aDatabase;
    mDone = true;
    return BQ_OK;
  }
  bqresult Resolve() override {
    mDone = true;
    return BQ_OK;
  }
  bqresult Resolve(bqIVariant*) override {
    // Only the arrival of the answer matters; the value is not looked at.
    mDone = true;
    return BQ_OK;
  }
  bqresult Reject(const bqACString& aMessage) override {
    // The length is passed along with the text, so printing doesn't depend on a terminating zero.
    fprintf(stderr, "a key-value operation was rejected: %.*s\n", int(aMessage.Length()),
            aMessage.Data());
    abort();
  }
  // Runs the calling thread's events until an answer sets mDone, then clears it for reuse. Because
  // all answers share that flag, a second operation must not start before the first has been
  // waited for.
  void Wait() {
    while (!mDone) {
      // Polls without blocking and sleeps briefly when idle, so a round trip can appear longer by
      // up to that nap.
      if (!ProcessNextEventOn(nullptr, false)) usleep(20);
    }
    mDone = false;
  }
  RefPtr<bqIKeyValueDatabase> mDatabase;

 private:
  // Private, so that a waiter is destroyed only by its last reference.
  ~Waiter() = default;
  bool mDone = false;
};
BQ_IMPL_ISUPPORTS(Waiter, bqIKeyValueDatabaseCallback, bqIKeyValueVoidCallback,
                  bqIKeyValueVariantCallback)

RefPtr<bqIKeyValueDatabase> OpenServiceDatabase() {
  // The set-up runs on the first call only, and later calls reuse the service. The order counts:
  // the calling thread is marked as main and the thread manager and pools are started before the
  // service is created.
  static RefPtr<KeyValueService> sService = [] {
    LogModuleManager::Init(0, nullptr);
    MarkCurrentThreadAsMain();
    (void)bqThreadManager::get().Init();
    BENCH_CHECK(BackgroundEventTarget::StartBackgroundPools());
    RefPtr<KeyValueService> service;
    BENCH_CHECK(KeyValueService::Create(BQ_GET_IID(bqIKeyValueService),
                                        reinterpret_cast<void**>(getter_AddRefs(service))));
    return service;
  }();
  RefPtr<Waiter> waiter = new Waiter();
  // Every call uses a new directory, so benchmarks sharing the one service still don't see each
  // other's keys.
  const std::u16string dir = Windows(NewDir());
  bqString wide;
  wide.AssignCountedChars(dir.data(), dir.size());
  BENCH_CHECK(sService->GetOrCreate(waiter, wide, bqCString("db")));
  waiter->Wait();
  return waiter->mDatabase;
}

bqCString CKey(int aIndex) {
  bqCString key;
  const std::string text = Key(aIndex);
  key.AssignCountedChars(text.data(), text.size());
  return key;
}

void BM_ServicePutRoundTrip(benchmark::State& aState) {
  RefPtr<bqIKeyValueDatabase> db = OpenServiceDatabase();
  RefPtr<Waiter> waiter = new Waiter();
  RefPtr<bqVariant> value = new bqVariant();
  BENCH_CHECK(value->SetAsInt64(42));
  int i = 0;
  for (auto _ : aState) {
    // The time spans the call, the work behind it and the return of the answer to this thread.
    // Comparing it with BM_StorePut shows what the service adds to the store's own write.
    BENCH_CHECK(db->Put(waiter, CKey(i++ % kKeys), value));
    waiter->Wait();
  }
  aState.SetItemsProcessed(aState.iterations());
}
BENCHMARK(BM_ServicePutRoundTrip)->Iterations(kKeys)->Unit(benchmark::kMicrosecond);

void BM_ServiceGetRoundTrip(benchmark::State& aState) {
  RefPtr<bqIKeyValueDatabase> db = OpenServiceDatabase();
  RefPtr<Waiter> waiter = new Waiter();
  RefPtr<bqVariant> value = new bqVariant();
  BENCH_CHECK(value->SetAsInt64(42));
  // Stores the single key that every timed get reads, and waits for it, so no get can run before
  // the entry exists. BM_StoreGet differs in cycling through all keys.
  BENCH_CHECK(db->Put(waiter, CKey(0), value));
  waiter->Wait();
  for (auto _ : aState) {
    BENCH_CHECK(db->Get(waiter, CKey(0), nullptr));
    waiter->Wait();
  }
  aState.SetItemsProcessed(aState.iterations());
}
BENCHMARK(BM_ServiceGetRoundTrip)->Iterations(kKeys)->Unit(benchmark::kMicrosecond);

}  // namespace
