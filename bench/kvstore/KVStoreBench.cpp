// Ours (puts and gets through the key-value service, each answered on the main thread) against
// the obvious peers, same run: the same file bytes written with WriteFile, FlushFileBuffers and
// MoveFileExW per commit; one INSERT OR REPLACE per transaction into a plain SQLite table in WAL
// mode; a std::map lookup.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>

#include "bench/BenchCheck.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/reflect/bqVariant.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "storage/vaulk/SafeModeEnvironment.h"
#include "toolkit/components/kvstore/KVService.h"

namespace {

using namespace halvane;
using namespace halvane::kvstore;

// A fixed count matters because the stores grow with every put: the average cost of a commit
// depends on how many came before, so all sides must do the same number.
constexpr int kOps = 1000;

// Turns the service's asynchronous answers into a blocking call. It can be passed as any of the
// three callback kinds; an answer sets mDone, and Wait runs the main thread's events until that
// happens. With one flag for all answers, only one operation may be outstanding at a time.
class Waiter final : public bqIKeyValueDatabaseCallback,
                     public bqIKeyValueVoidCallback,
                     public bqIKeyValueVariantCallback {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Resolve(bqIKeyValueDatabase* aDatabase) override {
    // Keeps a reference, so the database is still there when the opener reads it after waiting.
    mDatabase = aDatabase;
    mDone = true;
    return BQ_OK;
  }
  bqresult Resolve() override {
    mDone = true;
    return BQ_OK;
  }
  // The value itself is ignored, since only the arrival of the answer is timed.
  bqresult Resolve(bqIVariant*) override {
    mDone = true;
    return BQ_OK;
  }
  // A rejected operation ends the program, so a failure can't pass as a fast success.
  bqresult Reject(const bqACString&) override {
    fprintf(stderr, "a key-value operation was rejected\n");
    abort();
  }
  void Wait() {
    while (!mDone) {
      // Asks for an event without blocking and naps when there is none. An answer arriving during
      // the nap is noticed only after it, so the measured times include up to that delay.
      if (!ProcessNextEventOn(nullptr, false)) usleep(20);
    }
    // Clears the flag so the same waiter can serve the next operation. If the answer came before
    // Wait was called, the loop is skipped and the flag is still cleared here.
    mDone = false;
  }
  RefPtr<bqIKeyValueDatabase> mDatabase;

 private:
  // Private, so a waiter can't live on the stack and is destroyed only through its reference
  // count.
  ~Waiter() = default;
  bool mDone = false;
};
BQ_IMPL_ISUPPORTS(Waiter, bqIKeyValueDatabaseCallback, bqIKeyValueVoidCallback,
                  bqIKeyValueVariantCallback)

struct Process {
  // Brings up what the service relies on before creating it: logging, the main-thread mark, the
  // thread manager, then the background pools. The thread that makes the first call becomes the
  // main thread.
  Process() {
    LogModuleManager::Init(0, nullptr);
    MarkCurrentThreadAsMain();
    (void)bqThreadManager::get().Init();
    BENCH_CHECK(BackgroundEventTarget::StartBackgroundPools());
    BENCH_CHECK(KVService::Create(BQ_GET_IID(bqIKeyValueService),
                                  reinterpret_cast<void**>(getter_AddRefs(service))));
  }
  std::string NewDir() {
    // A writable array, not a literal, because mkdtemp replaces the X characters in place. The
    // result is copied into the returned string before the array goes away.
    char pattern[] = "/tmp/kvstore_bench.XXXXXX";
    return mkdtemp(pattern);
  }
  // Turns a host path into a Windows one, so "/tmp/a" becomes "C:\tmp\a". The char-by-char
  // widening suits ASCII paths only.
  static std::u16string Windows(const std::string& aHost) {
    std::u16string out = u"C:";
    for (char c : aHost) out.push_back(c == '/' ? u'\\' : char16_t(c));
    return out;
  }
  RefPtr<bqIKeyValueService> service;
};

Process& GetProcess() {
  // Created on first use and never deleted, so no destructor runs at exit; main releases the
  // service explicitly instead.
  static Process* sProcess = new Process();
  return *sProcess;
}

bqCString Key(int aIndex) {
  bqCString key;
  const std::string text = "key" + std::to_string(aIndex);
  key.AssignCountedChars(text.data(), text.size());
  return key;
}

// Blocks until the database is open. The returned reference keeps it alive after the waiter is
// gone.
RefPtr<bqIKeyValueDatabase> OpenDatabase(const std::string& aDir) {
  RefPtr<Waiter> waiter = new Waiter();
  const std::u16string dir = Process::Windows(aDir);
  bqString wide;
  wide.AssignCountedChars(dir.data(), dir.size());
  BENCH_CHECK(GetProcess().service->GetOrCreate(waiter, wide, bqCString("db")));
  waiter->Wait();
  return waiter->mDatabase;
}

void BM_ServicePutCommitted(benchmark::State& aState) {
  RefPtr<bqIKeyValueDatabase> db = OpenDatabase(GetProcess().NewDir());
  RefPtr<Waiter> waiter = new Waiter();
  RefPtr<bqVariant> value = new bqVariant();
  BENCH_CHECK(value->SetAsInt64(42));
  int i = 0;
  for (auto _ : aState) {
    // Each iteration uses a new key, key0 to key999, so every put adds an entry. Waiting before
    // the next put keeps the puts from being gathered and makes the time run up to the answer.
    BENCH_CHECK(db->Put(waiter, Key(i++), value));
    waiter->Wait();
  }
  aState.SetItemsProcessed(aState.iterations());
}
BENCHMARK(BM_ServicePutCommitted)->Iterations(kOps)->Unit(benchmark::kMicrosecond);

// The file steps of the same commits by hand: the growing file encoded, written, flushed and
// renamed over the data file with write-through.
void BM_PeerWriteFlushRename(benchmark::State& aState) {
  const std::string dir = GetProcess().NewDir();
  const std::u16string temp = Process::Windows(dir + "/data.safe.tmp");
  const std::u16string target = Process::Windows(dir + "/data.safe.bin");
  vaulk::DecodedFile file;
  // Encoded once outside the loop, as the value is the same for every key.
  const std::string value = vaulk::EncodeValue(vaulk::Value::I64(42));
  int i = 0;
  for (auto _ : aState) {
    file[std::string("db")].mMap["key" + std::to_string(i++)] = value;
    // The whole map is encoded again for each commit, so the bytes written grow with the number of
    // keys.
    const std::string bytes = vaulk::EncodeSafeModeFile(file);
    HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(temp.c_str()), GENERIC_WRITE, 0,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) abort();
    DWORD wrote = 0;
    // The order matters: the data is flushed before the rename puts it in place, so the target
    // name never refers to unflushed contents. The handle must be closed first, since it was
    // opened without sharing and would block the move.
    if (!WriteFile(handle, bytes.data(), DWORD(bytes.size()), &wrote, nullptr) ||
        !FlushFileBuffers(handle) || !CloseHandle(handle) ||
        !MoveFileExW(reinterpret_cast<LPCWSTR>(temp.c_str()),
                     reinterpret_cast<LPCWSTR>(target.c_str()),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      abort();
    }
  }
  aState.SetItemsProcessed(aState.iterations());
}
BENCHMARK(BM_PeerWriteFlushRename)->Iterations(kOps)->Unit(benchmark::kMicrosecond);

void BM_PeerSqliteInsertPerTransaction(benchmark::State& aState) {
  const std::string path = GetProcess().NewDir() + "/peer.sqlite";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) abort();
  // With synchronous = FULL in WAL mode, SQLite syncs the log at each commit, which makes this
  // peer durable per put like the flush in the file peer.
  if (sqlite3_exec(db,
                   "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                   "CREATE TABLE data (key TEXT PRIMARY KEY, value BLOB)",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    abort();
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO data (key, value) VALUES (?, ?)", -1, &insert,
                     nullptr);
  const std::string value = vaulk::EncodeValue(vaulk::Value::I64(42));
  int i = 0;
  for (auto _ : aState) {
    const std::string key = "key" + std::to_string(i++);
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the binding doesn't depend on the key
    // string, which lives for one iteration only.
    sqlite3_bind_text(insert, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, value.data(), int(value.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) abort();
    // The prepared statement must be reset before it can be bound and run again.
    sqlite3_reset(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
  }
  // Finalized before the close, because sqlite3_close refuses to close a connection that still has
  // statements.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  aState.SetItemsProcessed(aState.iterations());
}
BENCHMARK(BM_PeerSqliteInsertPerTransaction)->Iterations(kOps)->Unit(benchmark::kMicrosecond);

void BM_ServiceGet(benchmark::State& aState) {
  RefPtr<bqIKeyValueDatabase> db = OpenDatabase(GetProcess().NewDir());
  RefPtr<Waiter> waiter = new Waiter();
  RefPtr<bqVariant> value = new bqVariant();
  BENCH_CHECK(value->SetAsInt64(42));
  // All keys are stored before timing, so every timed get finds its entry.
  for (int i = 0; i < kOps; ++i) {
    BENCH_CHECK(db->Put(waiter, Key(i), value));
    waiter->Wait();
  }
  int i = 0;
  for (auto _ : aState) {
    // The modulus keeps the index within the stored keys; with kOps iterations each key is read
    // exactly once.
    BENCH_CHECK(db->Get(waiter, Key(i++ % kOps), nullptr));
    waiter->Wait();
  }
  aState.SetItemsProcessed(aState.iterations());
}
BENCHMARK(BM_ServiceGet)->Iterations(kOps)->Unit(benchmark::kMicrosecond);

void BM_PeerMapGet(benchmark::State& aState) {
  std::map<std::string, std::string> map;
  for (int i = 0; i < kOps; ++i) map["key" + std::to_string(i)] = "42";
  int i = 0;
  for (auto _ : aState) {
    // Building the key text is part of the measured time, as it is in the service benchmark.
    auto found = map.find("key" + std::to_string(i++ % kOps));
    benchmark::DoNotOptimize(found);
  }
  aState.SetItemsProcessed(aState.iterations());
}
BENCHMARK(BM_PeerMapGet)->Iterations(kOps)->Unit(benchmark::kMicrosecond);

}  // namespace

// The pools and the main thread end while the main thread's own state still exists.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The service goes first, while the pools and the thread manager still run. If a filter selected
  // no benchmark, this call is also what starts them, so the steps below have something to end.
  GetProcess().service = nullptr;
  BackgroundEventTarget::ShutdownBackgroundPools();
  bqThreadManager& manager = bqThreadManager::get();
  manager.Shutdown();
  manager.FinishMainThread();
  manager.DropMainThread();
  return 0;
}
