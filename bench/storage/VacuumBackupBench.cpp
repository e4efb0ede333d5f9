// asyncVacuum of a 50 MB database with half its pages free against "VACUUM" on a raw connection,
// and backupToFileAsync with every page in one step against raw sqlite3_backup_step(-1): the
// same files, the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "bench/BenchCheck.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "storage/hlvStorageService.h"
#include "toolkit/vre/BootstrapImpl.h"

namespace {

using namespace halvane;
using namespace halvane::storage;

// Times a vacuum and a whole-database backup through a storage connection and through plain
// SQLite. MakeHalfFree builds the input file: each vacuum round gets a new one, while the backups
// build it once before their loop and read it again and again. The asynchronous calls report to a
// Done object, and Wait runs this thread's events until Done has been completed, so the measured
// time covers the whole operation and not just its dispatch. Closing is waited for in the same
// way.
constexpr int kRows = 12800;  // 4 KiB each: 50 MB

struct Environment {
  Environment() {
    LogModuleManager::Init(0, nullptr);
    MarkCurrentThreadAsMain();
    BENCH_CHECK(bqThreadManager::get().Init());
    BENCH_CHECK(bqTimerImpl::Startup());
    static AutoSQLiteLifetime* sLifetime = new AutoSQLiteLifetime();
    (void)sLifetime;
    service = Service::GetOrCreate();
    if (!service) abort();
    char pattern[] = "/tmp/storage_vacuum_bench.XXXXXX";
    dir = mkdtemp(pattern);
  }
  // Turns the host path into the drive path the engine's file object is given: /tmp/d/x becomes
  // C:\tmp\d\x.
  RefPtr<bqIFile> File(const char* aLeaf) {
    std::string path = "C:" + dir + "/" + aLeaf;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    RefPtr<bqIFile> file;
    BENCH_CHECK(BQ_NewLocalFileFromUTF8(bqCString(path.c_str()), getter_AddRefs(file)));
    return file;
  }
  RefPtr<Service> service;
  std::string dir;
};

Environment& Env() {
  static Environment* sEnvironment = new Environment();
  return *sEnvironment;
}

void Check(int aRc, sqlite3* aDb) {
  if (aRc != SQLITE_OK && aRc != SQLITE_DONE) {
    fprintf(stderr, "benchmark step failed: %d %s\n", aRc, sqlite3_errmsg(aDb));
    abort();
  }
}

// 50 MB of rows, the second half deleted (so that half the pages are free) and every other row
// of the first half (so that a vacuum also has pages to pack).
void MakeHalfFree(const std::string& aHostPath) {
  unlink(aHostPath.c_str());
  sqlite3* db = nullptr;
  Check(sqlite3_open(aHostPath.c_str(), &db), db);
  // A 32768-byte page holds eight 4000-byte rows. Deleting the rows above 6400 therefore empties
  // whole pages, while deleting the even ones leaves the remaining pages about half full. Of 12800
  // rows the odd ones from 1 to 6399 stay, 3200 in all.
  Check(sqlite3_exec(db,
                     "PRAGMA page_size = 32768; CREATE TABLE t (v BLOB); BEGIN; "
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                     "12800) INSERT INTO t SELECT randomblob(4000) FROM n; "
                     "DELETE FROM t WHERE rowid % 2 = 0 OR rowid > 6400; COMMIT",
                     nullptr, nullptr, nullptr),
        db);
  sqlite3_close(db);
}

class Done final : public hlvIStorageCompletionCallback {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Complete(bqresult aStatus, bqISupports*) override {
    BENCH_CHECK(aStatus);
    mDone = true;
    return BQ_OK;
  }
  bool mDone = false;

 private:
  // The destructor is private, so a Done cannot live on the stack; it is held by RefPtr and goes
  // with its last reference.
  ~Done() = default;
};
BQ_IMPL_ISUPPORTS(Done, hlvIStorageCompletionCallback)

void Wait(Done* aDone) {
  // An event that is handled here may be some other one, so the flag is looked at again after
  // each.
  while (!aDone->mDone) {
    (void)ProcessNextEventOn(nullptr, true);  // the completion is the event waited for
  }
}

void BM_Vacuum_Ours(benchmark::State& aState) {
  const std::string path = Env().dir + "/vacuum-ours.sqlite";
  for (auto _ : aState) {
    aState.PauseTiming();
    // A vacuum packs the file, so a second one would find nothing left to do. The file is rebuilt
    // for each round, with the timer stopped.
    MakeHalfFree(path);
    RefPtr<hlvIStorageConnection> db;
    BENCH_CHECK(Env().service->OpenDatabase(Env().File("vacuum-ours.sqlite"), 0,
                                            getter_AddRefs(db)));
    aState.ResumeTiming();
    RefPtr<Done> done = new Done();
    BENCH_CHECK(db->AsyncVacuum(done, false, 0));
    Wait(done);
    aState.PauseTiming();
    RefPtr<Done> closed = new Done();
    BENCH_CHECK(db->AsyncClose(closed));
    // The close has to be complete before the next round, which unlinks this file and builds
    // another under the same name.
    Wait(closed);
    aState.ResumeTiming();
  }
}

void BM_Vacuum_Raw(benchmark::State& aState) {
  const std::string path = Env().dir + "/vacuum-raw.sqlite";
  for (auto _ : aState) {
    aState.PauseTiming();
    MakeHalfFree(path);
    sqlite3* db = nullptr;
    Check(sqlite3_open(path.c_str(), &db), db);
    aState.ResumeTiming();
    Check(sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr), db);
    aState.PauseTiming();
    sqlite3_close(db);
    // The timer must be running when the loop comes round, because the next pass begins with
    // PauseTiming.
    aState.ResumeTiming();
  }
}

void BM_Backup_Ours(benchmark::State& aState) {
  const std::string source = Env().dir + "/backup-source.sqlite";
  MakeHalfFree(source);
  RefPtr<hlvIStorageConnection> db;
  BENCH_CHECK(Env().service->OpenDatabase(Env().File("backup-source.sqlite"), 0,
                                          getter_AddRefs(db)));
  for (auto _ : aState) {
    RefPtr<Done> done = new Done();
    BENCH_CHECK(db->BackupToFileAsync(Env().File("backup-ours.sqlite"), done, 0x7fffffff, 1));
    Wait(done);
  }
  RefPtr<Done> closed = new Done();
  BENCH_CHECK(db->AsyncClose(closed));
  Wait(closed);
}

void BM_Backup_Raw(benchmark::State& aState) {
  const std::string source = Env().dir + "/backup-source.sqlite";
  MakeHalfFree(source);
  sqlite3* db = nullptr;
  Check(sqlite3_open(source.c_str(), &db), db);
  const std::string destination = Env().dir + "/backup-raw.sqlite";
  for (auto _ : aState) {
    // The same work as ours: a temporary file, one step, then the rename.
    sqlite3* copy = nullptr;
    // The rename below takes the temporary name away, so each round copies into a new, empty
    // database.
    Check(sqlite3_open((destination + ".tmp").c_str(), &copy), copy);
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db, "main");
    if (!backup) abort();
    // With -1 the step copies all the remaining pages and returns SQLITE_DONE, which Check
    // accepts; a busy or locked database aborts.
    Check(sqlite3_backup_step(backup, -1), copy);
    Check(sqlite3_backup_finish(backup), copy);
    sqlite3_close(copy);
    if (rename((destination + ".tmp").c_str(), destination.c_str()) != 0) abort();
  }
  sqlite3_close(db);
}

// A fixed count spares the library's search for one, which would repeat the slow building of the
// 50 MB file.
BENCHMARK(BM_Vacuum_Ours)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Vacuum_Raw)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Backup_Ours)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Backup_Raw)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
