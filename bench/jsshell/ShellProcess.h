// Script shells run as child processes for the shell benchmarks: timed from spawn to exit, with
// their output discarded and a failing run's standard error printed.
#ifndef BENCH_JSSHELL_SHELLPROCESS_H_
#define BENCH_JSSHELL_SHELLPROCESS_H_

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

namespace bench_shell {

inline double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Whether aProgram (a path, or a name looked up on PATH) can be run.
inline bool IsInstalled(const std::string& aProgram) {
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
inline double Run(const std::vector<std::string>& aArgs) {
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

// Times aArgs for every iteration; skips with an error when the program is missing or fails.
inline void Measure(benchmark::State& aState, const std::vector<std::string>& aArgs) {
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

}  // namespace bench_shell

#endif  // BENCH_JSSHELL_SHELLPROCESS_H_
