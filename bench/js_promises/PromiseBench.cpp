// Promise jobs in script shells run as child processes, timed from spawn to exit: a chain of
// 100,000 then reactions and an async function awaiting 100,000 times. Ours is
// "orlest -kbrshell"; the peer is node with its JIT switched off (duktape has no promises). A
// peer that is not installed is skipped with an error, so its pairs show as missing.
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

const char kThenChainScript[] =
    "var out = typeof print === 'function' ? print : console.log;\n"
    "var p = Promise.resolve(0);\n"
    "for (var i = 0; i < 100000; i++) p = p.then(function(v) { return v + 1; });\n"
    "p.then(function(v) { out(v); });\n";

const char kAwaitLoopScript[] =
    "var out = typeof print === 'function' ? print : console.log;\n"
    "async function loop() { var s = 0; for (var i = 0; i < 100000; i++) s += await i; out(s); }\n"
    "loop();\n";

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
