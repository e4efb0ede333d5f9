// Log calls against their obvious peers: a disabled call against no call at all, and an enabled
// line into a log file against fprintf of the same text into a file of its own.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kelcom/diagnostics/Logging.h"

namespace {

// Kept in a plain buffer: the clean-up at exit runs after static objects are gone.
char sBenchDir[4096];

void RemoveBenchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(sBenchDir, ignored);
}

std::filesystem::path BenchDirectory() {
  if (!sBenchDir[0]) {
    std::string pattern = (std::filesystem::temp_directory_path() / "logbenchXXXXXX").string();
    if (pattern.size() >= sizeof(sBenchDir) || !mkdtemp(pattern.data())) {
      abort();
    }
    memcpy(sBenchDir, pattern.c_str(), pattern.size() + 1);
    std::atexit(RemoveBenchDirectory);
  }
  return std::filesystem::path(sBenchDir);
}

void InitLogging() {
  static bool sDone = [] {
    static std::string sModules = "HLV_LOG=bench:3";
    static std::string sFile = "HLV_LOG_FILE=" + (BenchDirectory() / "bench").string();
    putenv(sModules.data());
    putenv(sFile.data());
    halvane::LogModuleManager::Init(0, nullptr);
    return true;
  }();
  (void)sDone;
}

halvane::LazyLogModuleHandle sBenchLog("bench");

void BM_DisabledLogCall(benchmark::State& aState) {
  InitLogging();
  int value = 0;
  for (auto _ : aState) {
    HLV_LOG(sBenchLog, halvane::LogLevel::Debug, "value %d", value);
    benchmark::DoNotOptimize(++value);
  }
}
BENCHMARK(BM_DisabledLogCall);

void BM_NoLogCall(benchmark::State& aState) {
  int value = 0;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(++value);
  }
}
BENCHMARK(BM_NoLogCall);

void BM_EnabledLogLine(benchmark::State& aState) {
  InitLogging();
  int value = 0;
  for (auto _ : aState) {
    HLV_LOG(sBenchLog, halvane::LogLevel::Info, "request %d done in %s", ++value, "12ms");
  }
}
BENCHMARK(BM_EnabledLogLine);

void BM_EnabledLogLineFmt(benchmark::State& aState) {
  InitLogging();
  int value = 0;
  for (auto _ : aState) {
    HLV_LOG_FMT(sBenchLog, halvane::LogLevel::Info, "request {} done in {}", ++value, "12ms");
  }
}
BENCHMARK(BM_EnabledLogLineFmt);

void BM_Fprintf(benchmark::State& aState) {
  FILE* file = fopen((BenchDirectory() / "fprintf.txt").c_str(), "w");
  if (!file) {
    aState.SkipWithError("cannot open the peer file");
    return;
  }
  int value = 0;
  for (auto _ : aState) {
    fprintf(file, "[Parent %ld: %s]: %s/%s request %d done in %s\n", 1234L, "Main Thread", "I",
            "bench", ++value, "12ms");
  }
  fclose(file);
}
BENCHMARK(BM_Fprintf);

}  // namespace
