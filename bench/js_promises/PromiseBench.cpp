// Promise jobs in script shells run as child processes, timed from spawn to exit: a chain of
// 100,000 then reactions and an async function awaiting 100,000 times. Ours is
// "orlest -kbrshell"; the peer is node with its JIT switched off (duktape has no promises). A
// peer that is not installed is skipped with an error, so its pairs show as missing.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

const std::string kOrlest = std::string(VORNIX_DIST_DIR) + "/orlest";

const char kThenChainScript[] =
    "var out = typeof print === 'function' ? print : console.log;\n"
    "var p = Promise.resolve(0);\n"
    "for (var i = 0; i < 100000; i++) p = p.then(function(v) { return v + 1; });\n"
    "p.then(function(v) { out(v); });\n";

const char kAwaitLoopScript[] =
    "var out = typeof print === 'function' ? print : console.log;\n"
    "async function loop() { var s = 0; for (var i = 0; i < 100000; i++) s += await i; out(s); }\n"
    "loop();\n";

double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The scripts of one benchmark run, in a directory of their own.
struct Scripts {
  Scripts() {
    char pattern[] = "/tmp/bench-jspromises-XXXXXX";
    if (!mkdtemp(pattern)) {
      perror("mkdtemp");
      abort();
    }
    dir = pattern;
    thenChain = Write("then.js", kThenChainScript);
    awaitLoop = Write("await.js", kAwaitLoopScript);
  }
  ~Scripts() {
    unlink(thenChain.c_str());
    unlink(awaitLoop.c_str());
    rmdir(dir.c_str());
  }
  std::string Write(const char* aLeaf, const char* aText) {
    std::string path = dir + "/" + aLeaf;
    FILE* file = fopen(path.c_str(), "w");
    if (!file || fputs(aText, file) < 0 || fclose(file) != 0) abort();
    return path;
  }
  std::string dir;
  std::string thenChain;
  std::string awaitLoop;
};

const Scripts& TheScripts() {
  static Scripts sScripts;
  return sScripts;
}

bool IsInstalled(const std::string& aProgram) {
  if (aProgram.find('/') != std::string::npos) return access(aProgram.c_str(), X_OK) == 0;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + aProgram;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Seconds from the spawn of aArgs to the child's exit; -1 when it did not end with exit code 0
// (its standard error is printed).
double Run(const std::vector<std::string>& aArgs) {
  std::vector<std::string> storage(aArgs);
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const double start = Now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    perror("posix_spawn");
    abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(err[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, size_t(n));
  }
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double end = Now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s failed (status %d):\n%s\n", argv[0], status, text.c_str());
    return -1;
  }
  return end - start;
}

void Measure(benchmark::State& aState, const std::vector<std::string>& aArgs) {
  if (!IsInstalled(aArgs.front())) {
    aState.SkipWithError((aArgs.front() + " is not installed").c_str());
    return;
  }
  for (auto _ : aState) {
    double seconds = Run(aArgs);
    if (seconds < 0) {
      aState.SkipWithError("the shell failed");
      return;
    }
    aState.SetIterationTime(seconds);
  }
}

enum class Work { ThenChain, AwaitLoop };

const std::string& Script(Work aWork) {
  return aWork == Work::ThenChain ? TheScripts().thenChain : TheScripts().awaitLoop;
}
std::vector<std::string> OurShell(Work aWork) { return {kOrlest, "-kbrshell", Script(aWork)}; }
std::vector<std::string> NodeJitless(Work aWork) { return {"node", "--jitless", Script(aWork)}; }

void BM_ThenChain_Ours(benchmark::State& aState) { Measure(aState, OurShell(Work::ThenChain)); }
void BM_ThenChain_NodeJitless(benchmark::State& aState) {
  Measure(aState, NodeJitless(Work::ThenChain));
}
void BM_AwaitLoop_Ours(benchmark::State& aState) { Measure(aState, OurShell(Work::AwaitLoop)); }
void BM_AwaitLoop_NodeJitless(benchmark::State& aState) {
  Measure(aState, NodeJitless(Work::AwaitLoop));
}

BENCHMARK(BM_ThenChain_Ours)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThenChain_NodeJitless)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AwaitLoop_Ours)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AwaitLoop_NodeJitless)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
