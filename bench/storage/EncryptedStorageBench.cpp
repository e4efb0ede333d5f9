// The encrypting layer against the plain base layer and raw SQLite on its own host layer: 10,000
// INSERTs in one transaction and a full read, same schema, 8192-byte pages, same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "bench/BenchCheck.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "storage/ObfuscatingVFS.h"
#include "storage/hlvStorageService.h"
#include "toolkit/vre/BootstrapImpl.h"

namespace {

using namespace halvane;
using namespace halvane::storage;

// Times writing and reading one table through three SQLite VFS choices: the encrypting one, the
// base one and SQLite's own "unix" one. Open makes a new database for the chosen layer in a
// temporary directory, Insert refills its table in one transaction, and the two benchmarks time
// either that refill or a scan of the closed file. Env has to run before a named layer is used,
// because creating the service registers the layers; Open gets this by asking Env for the
// directory first. A failed SQLite step aborts the process through Check.
constexpr int kRows = 10000;

struct Environment {
  Environment() {
    LogModuleManager::Init(0, nullptr);
    MarkCurrentThreadAsMain();
    BENCH_CHECK(bqThreadManager::get().Init());
    static AutoSQLiteLifetime* sLifetime = new AutoSQLiteLifetime();
    (void)sLifetime;
    service = Service::GetOrCreate();  // registers the engine's layers
    if (!service) abort();
    char pattern[] = "/tmp/storage_encrypted_bench.XXXXXX";
    dir = mkdtemp(pattern);
  }
  RefPtr<Service> service;
  std::string dir;
};

Environment& Env() {
  static Environment* sEnvironment = new Environment();
  return *sEnvironment;
}

void Check(int aRc, sqlite3* aDb, const char* aWhat) {
  if (aRc != SQLITE_OK && aRc != SQLITE_DONE && aRc != SQLITE_ROW) {
    fprintf(stderr, "benchmark step failed (%d %s): %s\n", aRc, aDb ? sqlite3_errmsg(aDb) : "",
            aWhat);
    abort();
  }
}

enum Layer { kObfs, kBase, kRaw };

sqlite3* Open(Layer aLayer, const char* aLeaf) {
  const std::string host = Env().dir + "/" + aLeaf;
  // The library may enter a benchmark function several times while it settles the iteration count,
  // and the three layers share the leaf names. A file left by an earlier entry would make CREATE
  // TABLE fail and would keep its old page size.
  for (const char* suffix : {"", "-journal"}) {
    unlink((host + suffix).c_str());
  }
  sqlite3* db = nullptr;
  int rc;
  if (aLayer == kRaw) {
    rc = sqlite3_open_v2(host.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix");
  } else {
    // host starts with a slash, so this gives for instance
    // file:/C:/tmp/storage_encrypted_bench.ab12cd/insert.sqlite: a drive path for the engine's
    // layers, while unlink above works on the host path.
    std::string uri = "file:/C:" + host;
    if (aLayer == kObfs) {
      uri += "?key=" + std::string(64, '5');
    }
    rc = sqlite3_open_v2(uri.c_str(), &db,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                         aLayer == kObfs ? encryptingVfsName() : "base-vfs");
  }
  Check(rc, db, "open");
  // The encrypted geometry for all three, so only the layer differs.
  Check(sqlite3_exec(db,
                     "PRAGMA page_size = 8192; PRAGMA cache_size = -2048; "
                     "PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY; "
                     "CREATE TABLE t (id INTEGER, name TEXT, score REAL)",
                     nullptr, nullptr, nullptr),
        db, "schema");
  return db;
}

void Insert(sqlite3* aDb) {
  // The DELETE runs before BEGIN and so commits by itself. The table is empty when the inserts
  // start, and in BM_Insert the cost of emptying it is part of each timed round.
  Check(sqlite3_exec(aDb, "DELETE FROM t; BEGIN", nullptr, nullptr, nullptr), aDb, "begin");
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(aDb, "INSERT INTO t VALUES (?1, ?2, ?3)", -1, &insert, nullptr), aDb,
        "prepare");
  for (int i = 0; i < kRows; ++i) {
    const std::string name = "name " + std::to_string(i);
    sqlite3_bind_int64(insert, 1, i);
    // A binding survives sqlite3_reset, but name ends with this pass of the loop, so
    // SQLITE_TRANSIENT makes SQLite take its own copy.
    sqlite3_bind_text(insert, 2, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 3, i * 0.5);
    Check(sqlite3_step(insert), aDb, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Check(sqlite3_exec(aDb, "COMMIT", nullptr, nullptr, nullptr), aDb, "commit");
}

void BM_Insert(benchmark::State& aState, Layer aLayer) {
  sqlite3* db = Open(aLayer, "insert.sqlite");
  for (auto _ : aState) {
    Insert(db);
  }
  aState.SetItemsProcessed(aState.iterations() * kRows);
  sqlite3_close(db);
}

void BM_FullRead(benchmark::State& aState, Layer aLayer) {
  sqlite3* db = Open(aLayer, "read.sqlite");
  Insert(db);
  sqlite3_close(db);
  const std::string host = Env().dir + "/read.sqlite";
  // Without the file: prefix SQLite takes the string as a plain path, even though the reader is
  // opened with SQLITE_OPEN_URI. The encrypted case needs the same key that Open wrote the file
  // with.
  std::string uri = aLayer == kRaw ? host : "file:/C:" + host;
  if (aLayer == kObfs) uri += "?key=" + std::string(64, '5');
  for (auto _ : aState) {
    // A fresh handle each round, so that every page is read (and decrypted) from the file.
    sqlite3* reader = nullptr;
    Check(sqlite3_open_v2(uri.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                          aLayer == kRaw ? "unix" : aLayer == kObfs ? encryptingVfsName()
                                                                   : "base-vfs"),
          reader, "open reader");
    sqlite3_stmt* select = nullptr;
    Check(sqlite3_prepare_v2(reader, "SELECT id, name, score FROM t", -1, &select, nullptr),
          reader, "prepare");
    int64_t sum = 0;
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
      sum += sqlite3_column_int64(select, 0) + sqlite3_column_bytes(select, 1);
    }
    // The loop stops on an error as well as after the last row, and Check tells the two apart.
    Check(rc, reader, "read");
    benchmark::DoNotOptimize(sum);
    sqlite3_finalize(select);
    sqlite3_close(reader);
  }
  aState.SetItemsProcessed(aState.iterations() * kRows);
}

BENCHMARK_CAPTURE(BM_Insert, Obfsvfs, kObfs)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Insert, BaseVfs, kBase)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Insert, RawSqlite, kRaw)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullRead, Obfsvfs, kObfs)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullRead, BaseVfs, kBase)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullRead, RawSqlite, kRaw)->Unit(benchmark::kMillisecond);

}  // namespace
