// eval run by the engine from source: a function that evaluates the same short text at one
// direct-eval call site 100,000 times (after the first call every evaluation reuses the cached
// script), and indirect evals of JSON-looking text (the JSON shortcut). Against node --jitless in
// a child process that times only its loop. Ratio ours / peer.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/jsshell/InProcessEngine.h"

namespace {

constexpr int kEvals = 100000;

std::string RepeatedDirectEval() {
  return "function f(x) { return eval('x + 1'); } var s = 0;"
         "for (var i = 0; i < " +
         std::to_string(kEvals) + "; i++) s += f(i);";
}

std::string JsonLookingEval() {
  return "var e = eval; var n = 0;"
         "for (var i = 0; i < " +
         std::to_string(kEvals) + "; i++) n += e('[1, 2, 3]').length;";
}

using bench_shell::RunNode;
using bench_shell::RunOurs;

void BM_RepeatedDirectEval_Ours(benchmark::State& aState) { RunOurs(aState, RepeatedDirectEval()); }
void BM_JsonLookingEval_Ours(benchmark::State& aState) { RunOurs(aState, JsonLookingEval()); }
void BM_RepeatedDirectEval_Node(benchmark::State& aState) { RunNode(aState, RepeatedDirectEval()); }
void BM_JsonLookingEval_Node(benchmark::State& aState) { RunNode(aState, JsonLookingEval()); }
BENCHMARK(BM_RepeatedDirectEval_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLookingEval_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedDirectEval_Node)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLookingEval_Node)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
