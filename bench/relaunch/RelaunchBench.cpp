// StartProcess (the command line joined, the Windows process start over posix_spawn, a pidfd)
// against posix_spawn of the same program; CompareCompatibilityVersions against strverscmp.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/win/kernel32.h"
#include "toolkit/vre/Relaunch.h"

// POSIX leaves this declaration to the program. It is passed on so that the spawned child gets the
// same environment as the benchmark.
extern char** environ;

namespace {

constexpr char kTrue[] = "/bin/true";

void BM_StartProcess(benchmark::State& aState) {
  const char16_t* args[] = {u"true"};
  for (auto _ : aState) {
    HANDLE process = nullptr;
    if (!halvane::StartProcess(u"C:\\bin\\true", 1, args, nullptr, &process)) {
      aState.SkipWithError("StartProcess failed");
      return;
    }
    // Waiting for the exit makes a pass cover the whole life of the child, as waitpid does in the
    // peer, and keeps children from piling up.
    if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
      aState.SkipWithError("wait failed");
      return;
    }
    CloseHandle(process);
  }
}
// Wall-clock time is used because the benchmark mostly blocks while the child runs, and CPU time
// would miss that.
BENCHMARK(BM_StartProcess)->UseRealTime();

void BM_PosixSpawn(benchmark::State& aState) {
  char* argv[] = {const_cast<char*>("true"), nullptr};
  for (auto _ : aState) {
    pid_t pid = 0;
    // posix_spawn returns the error number directly, so anything but zero is a failure.
    if (posix_spawn(&pid, kTrue, nullptr, nullptr, argv, environ) != 0) {
      aState.SkipWithError("posix_spawn failed");
      return;
    }
    int status = 0;
    // Reaps the child; without it each pass would leave a zombie.
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_PosixSpawn)->UseRealTime();

// Compatibility versions as "compatibility.ini" records them.
constexpr const char* kPairs[][2] = {
    {"9.0_20250101000000/20250101000000", "10.0_20250201000000/20250201000000"},
    {"10.0.1_20250101000000/20250101000000", "10.2_20250201000000/20250201000000"},
    {"153.7.0_20251201000000/20251201000000", "152.0_20251101000000/20251101000000"},
    {"Safe Mode", "153.7.0_20251201000000/20251201000000"},
};

// One iteration compares all four pairs, here and in the strverscmp peer.
void BM_CompareCompatibilityVersions(benchmark::State& aState) {
  for (auto _ : aState) {
    for (const auto& pair : kPairs) {
      benchmark::DoNotOptimize(halvane::CompareCompatibilityVersions(pair[0], pair[1]));
    }
  }
}
BENCHMARK(BM_CompareCompatibilityVersions);

void BM_Strverscmp(benchmark::State& aState) {
  for (auto _ : aState) {
    for (const auto& pair : kPairs) {
      // strverscmp is a GNU extension that orders digit runs by value, so "9.0" sorts before
      // "10.0".
      benchmark::DoNotOptimize(strverscmp(pair[0], pair[1]));
    }
  }
}
BENCHMARK(BM_Strverscmp);

}  // namespace

BENCHMARK_MAIN();
