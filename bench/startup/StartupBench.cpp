// The cost of a headless start of orlest, measured as a child process from spawn to exit, and
// from spawn to the "final-ui-startup" notification line; the peers are "orlest --version" of the
// same program (the launcher and the engine's loading without starting the browser) and "python3 -c pass".
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

// VORNIX_DIST_DIR has to be defined by the build as a string literal naming the folder that holds
// the program.
const std::string kOrlest = std::string(VORNIX_DIST_DIR) + "/orlest";

// Seconds on the monotonic clock, which setting the wall clock does not move; only differences
// between two calls mean anything.
double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A home folder of its own for the runs of one benchmark.
std::string MakeHome() {
  char pattern[] = "/tmp/bench-startup-XXXXXX";
  if (!mkdtemp(pattern)) {
    perror("mkdtemp");
    abort();
  }
  return pattern;
}

void RemoveTree(const std::string& aPath) {
  // The quotes hold only while the path has no single quote in it. With -f a missing path is not
  // an error, so Headless can clear folders that do not exist yet.
  const std::string command = "rm -rf '" + aPath + "'";
  if (system(command.c_str()) != 0) abort();
}

// Runs the program; the seconds from the spawn to aLine on standard error (null: to the exit).
// Every run must end with exit code 0.
double Run(const std::string& aProgram, const std::vector<std::string>& aArgs,
           const std::vector<std::string>& aEnvironment, const char* aLine) {
  std::vector<std::string> argStorage = {aProgram};
  argStorage.insert(argStorage.end(), aArgs.begin(), aArgs.end());
  std::vector<char*> argv;
  // argv points into the strings of argStorage, so that vector must not change between here and
  // the spawn. The same holds for envp and envStorage.
  for (std::string& arg : argStorage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStorage(aEnvironment);
  for (char** entry = environ; *entry; ++entry) {
    // The caller's own HLV_, XDG_ and HOME settings are dropped, so the child sees only those
    // passed in aEnvironment. Everything else, such as PATH, is inherited.
    if (strncmp(*entry, "HLV_", 4) != 0 && strncmp(*entry, "XDG_", 4) != 0 &&
        strncmp(*entry, "HOME=", 5) != 0) {
      envStorage.emplace_back(*entry);
    }
  }
  std::vector<char*> envp;
  for (std::string& entry : envStorage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int err[2];
  // Both ends close on exec; the child keeps only the copy that adddup2 makes as its standard
  // error.
  if (pipe2(err, O_CLOEXEC) != 0) abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const double start = Now();
  pid_t pid;
  if (posix_spawnp(&pid, aProgram.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    perror("posix_spawn");
    abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to be closed, or read would never report the end of the output.
  close(err[1]);
  double seen = 0;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(err[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, size_t(n));
    // Searches all the text so far, so a line split between two reads is still found. Reading goes
    // on afterwards, so the child cannot block on a full pipe and its exit can be checked.
    if (aLine && !seen && text.find(aLine) != std::string::npos) seen = Now();
  }
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double end = Now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || (aLine && !seen)) {
    fprintf(stderr, "%s failed (status %d):\n%s\n", aProgram.c_str(), status, text.c_str());
    abort();
  }
  return (aLine ? seen : end) - start;
}

void Headless(benchmark::State& aState, bool aFirstRun, const char* aLine) {
  const std::string home = MakeHome();
  std::vector<std::string> environment = {"HOME=" + home};
  // The awaited line is a log message, so logging is switched on only when there is a line to wait
  // for; runs timed to the exit do not pay for it.
  if (aLine) environment.push_back("HLV_LOG=timestamp,ObserverService:4");
  // An untimed run first, so that the home folder already holds what a first start creates.
  if (!aFirstRun) (void)Run(kOrlest, {"--headless"}, {"HOME=" + home}, nullptr);
  for (auto _ : aState) {
    // Clears what the previous run left in the home folder, so every iteration is a first start.
    // The reported time is the value given to SetIterationTime, which covers Run alone.
    if (aFirstRun) {
      aState.PauseTiming();
      RemoveTree(home + "/.config");
      RemoveTree(home + "/.cache");
      aState.ResumeTiming();
    }
    aState.SetIterationTime(Run(kOrlest, {"--headless"}, environment, aLine));
  }
  RemoveTree(home);
}

void BM_HeadlessExistingProfile(benchmark::State& aState) { Headless(aState, false, nullptr); }
BENCHMARK(BM_HeadlessExistingProfile)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HeadlessFirstRun(benchmark::State& aState) { Headless(aState, true, nullptr); }
BENCHMARK(BM_HeadlessFirstRun)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HeadlessExistingProfileToFinalUI(benchmark::State& aState) {
  Headless(aState, false, "NotifyObservers(final-ui-startup)");
}
BENCHMARK(BM_HeadlessExistingProfileToFinalUI)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HeadlessFirstRunToFinalUI(benchmark::State& aState) {
  Headless(aState, true, "NotifyObservers(final-ui-startup)");
}
BENCHMARK(BM_HeadlessFirstRunToFinalUI)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Version(benchmark::State& aState) {
  for (auto _ : aState) aState.SetIterationTime(Run(kOrlest, {"--version"}, {}, nullptr));
}
BENCHMARK(BM_Version)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PythonPass(benchmark::State& aState) {
  for (auto _ : aState) aState.SetIterationTime(Run("python3", {"-c", "pass"}, {}, nullptr));
}
BENCHMARK(BM_PythonPass)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
