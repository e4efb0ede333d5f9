// The cost of launching a child through the child-process host until WaitUntilConnected: the
// channel set-up on the IPC I/O thread, the command line on the "IPC Launch" thread, the spawn
// and the child's hello. The child is the host test child, started as the host's same-program
// child; the peer is a plain spawn and wait of "orlest --version" (the launcher and the engine's
// loading) in the same program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <string>

#include "bench/BenchCheck.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/OstrelChildProcessHost.h"
#include "ipc/glue/tests/ChildHostTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32.h"

extern char** environ;

namespace {

using namespace halvane::ipc;

double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void Setup() {
  static bool sReady = [] {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
    BENCH_CHECK(halvane::bqThreadManager::get().Init());
    StartIpcIoThreadParent();
    winpal::SetProgramPath(std::string(BENCH_CHILD_PROGRAM));
    return true;
  }();
  (void)sReady;
}

void BM_HostLaunchUntilConnected(benchmark::State& aState) {
  Setup();
  for (auto _ : aState) {
    double start = Now();
    auto* host = new OstrelChildProcessHost(halvane::PROCESS_TYPE_RORURIUNITTEST);
    if (!host->LaunchAndWaitConnected({}, 0)) {
      fprintf(stderr, "the child did not connect\n");
      abort();
    }
    aState.SetIterationTime(Now() - start);
    test::WaitedPort port(host->TakeInitialPort());
    (void)port.Send(test::Request(test::kHostQuit));
    if (WaitForSingleObject(host->ChildHandle(), 60000) != WAIT_OBJECT_0) abort();
    port = test::WaitedPort();
    host->Destroy();
  }
}
BENCHMARK(BM_HostLaunchUntilConnected)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SpawnAndWaitVersion(benchmark::State& aState) {
  const std::string program = std::string(VORNIX_DIST_DIR) + "/orlest";
  for (auto _ : aState) {
    std::string name = program;
    std::string flag = "--version";
    char* argv[] = {name.data(), flag.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    double start = Now();
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) abort();
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) abort();
    aState.SetIterationTime(Now() - start);
    posix_spawn_file_actions_destroy(&actions);
  }
}
BENCHMARK(BM_SpawnAndWaitVersion)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
