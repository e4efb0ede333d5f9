// The start-up cache's two paths against the obvious peers: a warm start that takes 1,000 blobs
// from the cache file against reading them from 1,000 separate files, and the cache's write
// against compressing the same blobs as LZ4 frames into one file with the library alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lz4frame.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqIRunnable.h"
#include "kelcom/threads/tests/TimerDouble.h"
#include "toolkit/startupcache/StartupCache.h"
#include "toolkit/startupcache/StartupCacheHooks.h"

namespace {

using halvane::StartupCache;
using halvane::StartupCacheBuffer;

constexpr int kBlobs = 1000;

// A timer that never fires: the benchmark writes at shutdown only.
class IdleTimer final : public halvane::testing::TimerDouble {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqresult Cancel() override { return BQ_OK; }
  // Reports success without keeping the callback, so nothing can call it later.
  bqresult InitWithNamedFuncCallback(bqTimerCallbackFunc, void*, uint32_t, uint32_t,
                                     const char*) override {
    return BQ_OK;
  }

 private:
  ~IdleTimer() = default;
};
BQ_IMPL_ISUPPORTS(IdleTimer, bqITimer)

// Script-like blobs of 1 to 5 KB.
const std::vector<std::string>& Blobs() {
  // Built once and shared, so the cache and its peers work on the same bytes. The generator starts
  // from a fixed value, which makes the blobs the same in every run.
  static const std::vector<std::string> sBlobs = [] {
    std::vector<std::string> blobs;
    uint32_t x = 7;
    for (int i = 0; i < kBlobs; ++i) {
      std::string blob;
      // Lengths run from 1,024 up to at most 5,119 bytes: blob 0 has 1,024, blob 110 has 1,024 +
      // 4,070 = 5,094, and blob 111 wraps round to 1,024 + 11 = 1,035.
      const size_t length = 1024 + (i * 37) % 4096;
      while (blob.size() < length) {
        // Unsigned arithmetic, so the overflow wraps modulo 2^32 by definition.
        x = x * 1103515245u + 12345u;
        blob += "function f" + std::to_string(x % 1000) + "(a, b) { return a + b * ";
        blob += std::to_string(x >> 16) + "; }\n";
      }
      // The loop adds whole lines and can overshoot, so the last line is cut to reach the exact
      // length.
      blob.resize(length);
      blobs.push_back(blob);
    }
    return blobs;
  }();
  return sBlobs;
}

std::string Key(int aIndex) { return "resource://app/modules/m" + std::to_string(aIndex) + ".js"; }

struct Setup {
  std::string mDir;
  std::string mCachePath;
  // Optional, because the override can be made only after the constructor has filled in the hooks.
  // It then lasts as long as the Setup, which TheSetup keeps until the program exits.
  std::optional<halvane::AutoSeamOverride<halvane::StartupCacheHooks>> mOverride;
  Setup() {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
    char pattern[] = "/tmp/startup-cache-bench-XXXXXX";
    mDir = mkdtemp(pattern);
    mCachePath = mDir + "/cache.little";
    // The variable holds a Windows path: drive C: lies over the host root.
    std::string windows = "C:" + mCachePath;
    // Turns "C:/tmp/x/cache.little" into "C:\tmp\x\cache.little".
    for (char& c : windows) c = c == '/' ? '\\' : c;
    setenv("HLV_STARTUP_CACHE", windows.c_str(), 1);
    // Starts from the current hooks and replaces only those set below; the others keep their
    // behaviour.
    halvane::StartupCacheHooks hooks = halvane::GetStartupCacheHooks();
    hooks.isParentProcess = [] { return true; };
    hooks.inBackgroundTaskMode = [] { return false; };
    hooks.accumulateRequest = [](uint32_t) {};
    hooks.newTimer = [](bqITimer** aResult) {
      // forget hands the reference to the caller, so the timer is not released when this function
      // returns.
      RefPtr<bqITimer> timer(new IdleTimer());
      *aResult = timer.forget();
      return BQ_OK;
    };
    // Prefetch and write run at once, so that each iteration times the whole work.
    hooks.dispatchBackgroundTask = [](RefPtr<bqIRunnable>&& aTask, uint32_t) {
      return aTask->Run();
    };
    mOverride.emplace(halvane::StartupCacheSeam(), hooks);
  }
};

Setup& TheSetup() {
  static Setup sSetup;
  return sSetup;
}

void WriteCache() {
  // Drops any instance left by an earlier call, so that Instance below begins anew.
  StartupCache::Shutdown();
  StartupCache::ResetStaticsForTesting();
  // The old file is removed so that the new instance finds nothing to load. TheSetup also runs
  // here on first use, which puts the path variable and the hooks in place before Instance is
  // called.
  unlink(TheSetup().mCachePath.c_str());
  StartupCache* cache = StartupCache::Instance();
  if (!cache) abort();
  for (int i = 0; i < kBlobs; ++i) {
    const std::string& blob = Blobs()[i];
    // Each blob is copied into a malloc block of its own for the buffer type to hold, since the
    // shared blobs must stay intact for later iterations.
    StartupCacheBuffer buffer(static_cast<char*>(malloc(blob.size())));
    memcpy(buffer.get(), blob.data(), blob.size());
    BENCH_CHECK(cache->StoreBuffer(bqCString(Key(i).c_str()), buffer, uint32_t(blob.size())));
  }
  cache->OnShutdownConfirmed();
  // Without this check, a shutdown that wrote nothing would be timed as a very fast write.
  if (!cache->WroteToDiskCache()) abort();
  StartupCache::Shutdown();
}

void BM_StartupCache_LoadAndTakeEach(benchmark::State& aState) {
  // Leaves a complete cache file on disk and no live instance, which is the state a warm start
  // begins from.
  WriteCache();
  std::vector<bqCString> keys;
  for (int i = 0; i < kBlobs; ++i) keys.emplace_back(Key(i).c_str());
  for (auto _ : aState) {
    // Clears the static state so that Instance opens the cache file again in every iteration.
    StartupCache::ResetStaticsForTesting();
    StartupCache* cache = StartupCache::Instance();
    for (const bqCString& key : keys) {
      const char* data = nullptr;
      uint32_t length = 0;
      BENCH_CHECK(cache->GetBuffer(key, &data, &length));
      // Uses one byte from the middle of the blob, as the separate-file peer does, so that the
      // result counts as needed.
      benchmark::DoNotOptimize(data[length / 2]);
    }
    // Dropped without a write: every blob was used, so none would happen.
    StartupCache::Shutdown();
  }
}
BENCHMARK(BM_StartupCache_LoadAndTakeEach)->Unit(benchmark::kMillisecond);

void BM_Peer_ReadSeparateFiles(benchmark::State& aState) {
  const std::string dir = TheSetup().mDir + "/files";
  // The library may call this function several times. The directory then exists already, and
  // O_TRUNC lets the files be written afresh.
  mkdir(dir.c_str(), 0700);
  std::vector<std::string> paths;
  for (int i = 0; i < kBlobs; ++i) {
    paths.push_back(dir + "/m" + std::to_string(i) + ".bin");
    const int fd = open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, Blobs()[i].data(), Blobs()[i].size()) != ssize_t(Blobs()[i].size())) {
      abort();
    }
    close(fd);
  }
  for (auto _ : aState) {
    for (const std::string& path : paths) {
      const int fd = open(path.c_str(), O_RDONLY);
      struct stat info;
      if (fd < 0 || fstat(fd, &info) != 0) abort();
      // The block takes its size from fstat, so one read has to fetch the whole file; a short read
      // aborts.
      char* data = static_cast<char*>(malloc(size_t(info.st_size)));
      if (read(fd, data, size_t(info.st_size)) != info.st_size) abort();
      benchmark::DoNotOptimize(data[info.st_size / 2]);
      free(data);
      close(fd);
    }
  }
}
BENCHMARK(BM_Peer_ReadSeparateFiles)->Unit(benchmark::kMillisecond);

void BM_StartupCache_Write(benchmark::State& aState) {
  // Times the whole of WriteCache: removing the old file, copying and storing the blobs, and the
  // write at shutdown.
  for (auto _ : aState) WriteCache();
}
BENCHMARK(BM_StartupCache_Write)->Unit(benchmark::kMillisecond);

void BM_Peer_Lz4FramesIntoOneFile(benchmark::State& aState) {
  const std::string path = TheSetup().mDir + "/frames.bin";
  LZ4F_preferences_t prefs{};
  // No blob is larger than 5,119 bytes, so each fits in a single block of its frame.
  prefs.frameInfo.blockSizeID = LZ4F_max256KB;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  prefs.compressionLevel = 6;
  std::vector<char> out;
  for (auto _ : aState) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) abort();
    for (const std::string& blob : Blobs()) {
      // The bound depends on the preferences, so it is computed with the same ones as the
      // compression, which fails if the output buffer is too small.
      out.resize(LZ4F_compressFrameBound(blob.size(), &prefs));
      const size_t n = LZ4F_compressFrame(out.data(), out.size(), blob.data(), blob.size(), &prefs);
      // An error comes back as a size_t too, so it is tested before n is used as a byte count.
      if (LZ4F_isError(n) || write(fd, out.data(), n) != ssize_t(n)) abort();
    }
    close(fd);
  }
}
BENCHMARK(BM_Peer_Lz4FramesIntoOneFile)->Unit(benchmark::kMillisecond);

}  // namespace
