// Ours (the permission manager) against raw SQLite calls and std::unordered_map, same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchCheck.h"
#include "extensions/permissions/PermissionManager.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "toolkit/vre/BootstrapImpl.h"

namespace {

using namespace halvane;
using namespace halvane::permissions;

// Both add benchmarks write this many rows per timed pass, so their per-iteration times compare
// directly. The lookup and remove-since pairs share kStored in the same way.
constexpr int kAdds = 1000;
constexpr int kStored = 10000;

// The process as start-up leaves it, with a scratch profile.
struct Environment {
  // Order counts here: the preference store is set up before permissions.memory_only is written to
  // it, and both that preference and the ProfD entry are in place before the manager is created.
  Environment() {
    LogModuleManager::Init(0, nullptr);
    MarkCurrentThreadAsMain();
    (void)bqThreadManager::get().Init();
    (void)bqTimerImpl::Startup();
    BENCH_CHECK(bqComponentManager::InitGlobal());
    // Nothing deletes this object, so its destructor cannot run at exit while the equally
    // undeleted environment still holds the manager.
    static AutoSQLiteLifetime* sLifetime = new AutoSQLiteLifetime();
    (void)sLifetime;
    (void)Preferences::InitStaticMembers();
    StaticPrefMirrors::InitDefaults();
    StaticPrefMirrors::RegisterAlwaysMirrors();
    // Both sides write to in-memory databases: the run measures the manager's work and
    // SQLite's, not the disk's flushes (which dominate file databases on a busy machine).
    BENCH_CHECK(Preferences::SetBoolValue("permissions.memory_only", true));
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/permissions_bench.XXXXXX";
    dir = mkdtemp(pattern);
    std::string path = "C:" + dir;
    // Turns the host path into a drive path: /tmp/permissions_bench.Ab12Cd becomes
    // C:\tmp\permissions_bench.Ab12Cd.
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    RefPtr<bqIFile> profile;
    BENCH_CHECK(BQ_NewLocalFileFromUTF8(bqCString(path.c_str()), getter_AddRefs(profile)));
    bqDirectoryService::Create();
    BENCH_CHECK(bqDirectoryService::gService->Set("ProfD", profile));
    manager = PermissionManager::GetOrCreateInstance();
    if (!manager) abort();
  }
  // Makes the manager's asynchronous flush blocking. The callbacks are delivered on the main
  // thread, which is the one waiting, so it has to spin its event loop rather than sleep. They
  // also write to the local done by reference, so this must not return before the promise settles.
  // Rejection ends the wait just as resolution does.
  void Flush() {
    RefPtr<GenericPromise> promise;
    BENCH_CHECK(manager->TestFlushPendingWrites(&promise));
    bqCOMPtr<bqIThread> main;
    BENCH_CHECK(GetMainThreadInto(getter_AddRefs(main)));
    bool done = false;
    promise->Then(
        main, "bench", [&](bool) { done = true; }, [&](bqresult) { done = true; });
    if (!SpinEventLoopUntil("bench", [&] { return done; })) abort();
  }
  // Every open of ":memory:" gives a separate, empty database, so the raw benchmarks do not see
  // each other's rows. The caller owns the handle and must close it.
  sqlite3* OpenRaw() {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
        sqlite3_exec(db,
                     "CREATE TABLE hlv_perms ( id INTEGER PRIMARY KEY,origin TEXT,type TEXT,"
                     "permission INTEGER,expireType INTEGER,expireTime INTEGER,"
                     "modificationTime INTEGER)",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      abort();
    }
    return db;
  }
  std::string dir;
  RefPtr<PermissionManager> manager;
};

// Built on the first call, ahead of the caller's timing loop, and kept until the process ends. All
// callers share one manager, so a benchmark must clear what earlier ones stored before it adds its
// own entries.
Environment& Env() {
  static Environment* sEnv = new Environment();
  return *sEnv;
}

std::vector<bqCOMPtr<bqIPrincipal>> Principals(int aCount, const char* aPrefix) {
  std::vector<bqCOMPtr<bqIPrincipal>> out;
  for (int i = 0; i < aCount; ++i) {
    bqCOMPtr<bqIPrincipal> p;
    const std::string spec = std::string("https://") + aPrefix + std::to_string(i) + ".example";
    BENCH_CHECK(CreateContentPrincipalFromSpec(spec, OriginAttributes(), getter_AddRefs(p)));
    out.push_back(p);
  }
  return out;
}

// Prepares the statement once and reuses it for each row. It opens no transaction: unless the
// caller has issued BEGIN, SQLite commits every insert separately.
void InsertRaw(sqlite3* aDb, int aCount, int64_t aTime) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(aDb,
                         "INSERT INTO hlv_perms (id, origin, type, permission, expireType, "
                         "expireTime, modificationTime) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    abort();
  }
  for (int i = 0; i < aCount; ++i) {
    const std::string origin = "https://raw" + std::to_string(i) + ".example";
    // Ids restart at 1 on every call, so the table must be empty beforehand; a leftover id would
    // break the primary key and end in the abort below.
    sqlite3_bind_int64(stmt, 1, i + 1);
    // SQLITE_TRANSIENT makes SQLite copy the text, as origin is destroyed at the end of each pass.
    // The literal "geo" outlives the statement, so SQLITE_STATIC will do there.
    sqlite3_bind_text(stmt, 2, origin.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, "geo", -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, 4, 1);
    sqlite3_bind_int(stmt, 5, 0);
    sqlite3_bind_int64(stmt, 6, 0);
    sqlite3_bind_int64(stmt, 7, aTime);
    if (sqlite3_step(stmt) != SQLITE_DONE) abort();
    // A stepped statement has to be reset before new values can be bound for the next row.
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
}

void BM_AddAndFlush_Ours(benchmark::State& aState) {
  Environment& env = Env();
  const auto principals = Principals(kAdds, "add");
  for (auto _ : aState) {
    aState.PauseTiming();
    // Clearing and flushing while the clock is stopped keeps the removal's pending writes out of
    // the timed adds.
    BENCH_CHECK(env.manager->RemoveAll());
    env.Flush();
    aState.ResumeTiming();
    for (const auto& p : principals) {
      BENCH_CHECK(env.manager->AddFromPrincipal(p, bqDependentCString("geo"), 1, 0, 0));
    }
    // Part of the measured work: the adds count as finished only when their pending writes have
    // settled.
    env.Flush();
  }
}
BENCHMARK(BM_AddAndFlush_Ours)->Unit(benchmark::kMillisecond);

void BM_AddAndFlush_RawSQLite(benchmark::State& aState) {
  sqlite3* db = Env().OpenRaw();
  for (auto _ : aState) {
    aState.PauseTiming();
    // Needed before each pass because InsertRaw reuses ids 1 to 1000.
    sqlite3_exec(db, "DELETE FROM hlv_perms", nullptr, nullptr, nullptr);
    aState.ResumeTiming();
    InsertRaw(db, kAdds, 1);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_AddAndFlush_RawSQLite)->Unit(benchmark::kMillisecond);

void BM_TestPermission_Ours(benchmark::State& aState) {
  Environment& env = Env();
  BENCH_CHECK(env.manager->RemoveAll());
  const auto principals = Principals(kStored, "test");
  for (const auto& p : principals) {
    BENCH_CHECK(env.manager->AddFromPrincipal(p, bqDependentCString("camera"), 1, 0, 0));
  }
  // Settles the setup's writes first, so that they do not run alongside the timed lookups.
  env.Flush();
  size_t i = 0;
  for (auto _ : aState) {
    uint32_t capability = 0;
    // The index wraps round, so lookup 10,000 asks for principal 0 again and the queries cycle
    // through the whole stored set.
    BENCH_CHECK(env.manager->TestPermissionFromPrincipal(
        principals[i++ % principals.size()], bqDependentCString("camera"), &capability));
    benchmark::DoNotOptimize(capability);
  }
}
BENCHMARK(BM_TestPermission_Ours);

void BM_TestPermission_UnorderedMap(benchmark::State& aState) {
  std::unordered_map<std::string, uint32_t> map;
  // Keys are prepared up front so that the loop times hashing and comparison, not string building.
  std::vector<std::string> keys;
  for (int i = 0; i < kStored; ++i) {
    keys.push_back("https://test" + std::to_string(i) + ".example");
    map[keys.back()] = 1;
  }
  size_t i = 0;
  for (auto _ : aState) {
    auto it = map.find(keys[i++ % keys.size()]);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_TestPermission_UnorderedMap);

void BM_RemoveAllSince_Ours(benchmark::State& aState) {
  Environment& env = Env();
  const auto principals = Principals(kStored, "since");
  for (auto _ : aState) {
    aState.PauseTiming();
    // Each pass consumes its entries, so all 10,000 are put back and flushed with the clock
    // stopped.
    BENCH_CHECK(env.manager->RemoveAll());
    for (const auto& p : principals) {
      BENCH_CHECK(env.manager->AddFromPrincipal(p, bqDependentCString("geo"), 1, 0, 0));
    }
    env.Flush();
    aState.ResumeTiming();
    BENCH_CHECK(env.manager->RemoveAllSince(0));
    env.Flush();
  }
}
// The count is fixed because the library otherwise repeats until enough timed work has built up,
// and every repeat would bring a long untimed refill.
BENCHMARK(BM_RemoveAllSince_Ours)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RemoveAllSince_RawSQLite(benchmark::State& aState) {
  sqlite3* db = Env().OpenRaw();
  for (auto _ : aState) {
    aState.PauseTiming();
    sqlite3_exec(db, "DELETE FROM hlv_perms", nullptr, nullptr, nullptr);
    // One transaction around the refill avoids 10,000 separate commits. The timed DELETE runs
    // after COMMIT, in a transaction of its own.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    InsertRaw(db, kStored, 5);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    aState.ResumeTiming();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "DELETE FROM hlv_perms WHERE modificationTime >= ?", -1, &stmt, nullptr);
    // Rows were stored with modification time 5, so a cutoff of 0 matches all of them (5 >= 0).
    sqlite3_bind_int64(stmt, 1, 0);
    if (sqlite3_step(stmt) != SQLITE_DONE) abort();
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_RemoveAllSince_RawSQLite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
