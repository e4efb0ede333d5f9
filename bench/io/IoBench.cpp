/*
 * Measures path normalisation and file queries on the engine's file objects. One pair of
 * benchmarks resolves the same path, through a file object and through std::filesystem. The other
 * pair creates an object for the working directory before timing, then asks it again and again for
 * its size or its existence.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench/BenchCheck.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "platform/win/core/Paths.h"

namespace {

// The two ".." steps cancel "Local" and "abc.default" and the "." drops out, leaving
// ...\AppData\Roaming\Halvane\Profiles\xyz.default\cache2\entries.
const char16_t kPath[] =
    u"C:\\Users\\someone\\.\\AppData\\Local\\..\\Roaming\\Halvane\\Profiles"
    u"\\abc.default\\..\\xyz.default\\cache2\\entries\\";

void BM_LocalFileNormalize(benchmark::State& aState) {
  for (auto _ : aState) {
    bqCOMPtr<bqIFile> file;
    BENCH_CHECK(BQ_NewLocalFile(bqString(kPath), getter_AddRefs(file)));
    BENCH_CHECK(file->Normalize());
    bqString path;
    BENCH_CHECK(file->GetPath(path));
    benchmark::DoNotOptimize(path.Length());
  }
}
BENCHMARK(BM_LocalFileNormalize);

void BM_StdLexicallyNormal(benchmark::State& aState) {
  std::string path;
  for (const char16_t* p = kPath; *p; ++p) {
    // On a POSIX host std::filesystem splits only at "/", so unconverted backslashes would leave a
    // single component with nothing to resolve. The narrowing is lossless because the path is
    // ASCII.
    path.push_back(*p == u'\\' ? '/' : char(*p));
  }
  for (auto _ : aState) {
    std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    benchmark::DoNotOptimize(normal.native().size());
  }
}
BENCHMARK(BM_StdLexicallyNormal);

// Repeated getters on a clean file cost no system call; Exists always stats afresh.
void BM_CachedFileSize(benchmark::State& aState) {
  char cwd[4096];
  const std::u16string dir = winpal::HostPathToWindows(getcwd(cwd, sizeof(cwd)));
  bqCOMPtr<bqIFile> file;
  // Created outside the loop, so that the iterations query one and the same object.
  BENCH_CHECK(BQ_NewLocalFile(bqString(dir.data(), dir.size()), getter_AddRefs(file)));
  for (auto _ : aState) {
    int64_t size = 0;
    BENCH_CHECK(file->GetFileSize(&size));
    benchmark::DoNotOptimize(size);
  }
}
BENCHMARK(BM_CachedFileSize);

void BM_FreshStat(benchmark::State& aState) {
  char cwd[4096];
  const std::u16string dir = winpal::HostPathToWindows(getcwd(cwd, sizeof(cwd)));
  bqCOMPtr<bqIFile> file;
  BENCH_CHECK(BQ_NewLocalFile(bqString(dir.data(), dir.size()), getter_AddRefs(file)));
  for (auto _ : aState) {
    bool exists = false;
    BENCH_CHECK(file->Exists(&exists));
    benchmark::DoNotOptimize(exists);
  }
}
BENCHMARK(BM_FreshStat);

}  // namespace
