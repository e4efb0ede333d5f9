// Script shells as child processes, timed from spawn to exit: an empty script (start-up and
// shutdown of the engine) and a small arithmetic loop. Ours is "orlest -kbrshell"; the peers are
// the command-line shells of duktape ("duk"), mujs and node with its JIT switched off. A peer that
// is not installed is skipped with an error, so its pairs show as missing.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/jsshell/ShellProcess.h"

namespace {

using bench_shell::Measure;

const std::string kOrlest = std::string(VORNIX_DIST_DIR) + "/orlest";

// The loop: a million additions, multiplications and remainders, then one line of output
// (through whichever printing function the shell has).
const char kLoopScript[] =
    "var s = 0;\n"
    "for (var i = 0; i < 1000000; i++) { s = (s + i * 3) % 1000003; }\n"
    "if (typeof print === 'function') print(s); else console.log(s);\n";

// The scripts of one benchmark run, in a directory of their own.
struct Scripts {
  Scripts() {
    char pattern[] = "/tmp/bench-jsshell-XXXXXX";
    if (!mkdtemp(pattern)) {
      perror("mkdtemp");
      abort();
    }
    dir = pattern;
    empty = Write("empty.js", "");
    loop = Write("loop.js", kLoopScript);
  }
  ~Scripts() {
    unlink(empty.c_str());
    unlink(loop.c_str());
    rmdir(dir.c_str());
  }
  std::string Write(const char* aLeaf, const char* aText) {
    std::string path = dir + "/" + aLeaf;
    FILE* file = fopen(path.c_str(), "w");
    if (!file || fputs(aText, file) < 0 || fclose(file) != 0) abort();
    return path;
  }
  std::string dir;
  std::string empty;
  std::string loop;
};

const Scripts& TheScripts() {
  static Scripts sScripts;
  return sScripts;
}

enum class Work { Empty, Loop };

std::vector<std::string> OurShell(Work aWork) {
  if (aWork == Work::Empty) return {kOrlest, "-kbrshell", "-e", ""};
  return {kOrlest, "-kbrshell", TheScripts().loop};
}
std::vector<std::string> Duktape(Work aWork) {
  if (aWork == Work::Empty) return {"duk", "-e", ""};
  return {"duk", TheScripts().loop};
}
std::vector<std::string> Mujs(Work aWork) {
  return {"mujs", aWork == Work::Empty ? TheScripts().empty : TheScripts().loop};
}
std::vector<std::string> NodeJitless(Work aWork) {
  if (aWork == Work::Empty) return {"node", "--jitless", "-e", ""};
  return {"node", "--jitless", TheScripts().loop};
}

void BM_StartupExit_Ours(benchmark::State& aState) { Measure(aState, OurShell(Work::Empty)); }
void BM_StartupExit_Duktape(benchmark::State& aState) { Measure(aState, Duktape(Work::Empty)); }
void BM_StartupExit_Mujs(benchmark::State& aState) { Measure(aState, Mujs(Work::Empty)); }
void BM_StartupExit_NodeJitless(benchmark::State& aState) {
  Measure(aState, NodeJitless(Work::Empty));
}
void BM_ArithmeticLoop_Ours(benchmark::State& aState) { Measure(aState, OurShell(Work::Loop)); }
void BM_ArithmeticLoop_Duktape(benchmark::State& aState) { Measure(aState, Duktape(Work::Loop)); }
void BM_ArithmeticLoop_Mujs(benchmark::State& aState) { Measure(aState, Mujs(Work::Loop)); }
void BM_ArithmeticLoop_NodeJitless(benchmark::State& aState) {
  Measure(aState, NodeJitless(Work::Loop));
}

BENCHMARK(BM_StartupExit_Ours)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupExit_Duktape)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupExit_Mujs)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupExit_NodeJitless)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArithmeticLoop_Ours)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArithmeticLoop_Duktape)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArithmeticLoop_Mujs)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArithmeticLoop_NodeJitless)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
