// The function machinery run by the engine from source: a loop that binds a function and calls
// the bound function, a loop of calls that read their arguments object, and a generator driven
// by for-of through 10^6 yields. The first two run against duktape (duk_peval_string) and mujs
// (js_dostring) in process and against node --jitless in a child process; the generator loop
// against node --jitless alone (the other two have no generators). Node times only its loop
// (process.hrtime around it, printed on stdout) so that its start-up is not counted. Ratio
// ours / peer.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "bench/jsshell/InProcessEngine.h"

#if VORNIX_BENCH_HAVE_MUJS
#include <mujs.h>
#endif

namespace {

constexpr int kCalls = 100000;
constexpr int kYields = 1000000;

std::string BindLoop() {
  return "var f = function (a, b) { return a + b + this.k; }; var o = {k: 1}; var s = 0;"
         "for (var i = 0; i < " +
         std::to_string(kCalls) + "; i++) { var g = f.bind(o, i); s += g(1); }";
}

std::string ArgumentsLoop() {
  return "function h() { var t = 0; for (var j = 0; j < arguments.length; j++) t += arguments[j];"
         " return t; } var s = 0; for (var i = 0; i < " +
         std::to_string(kCalls) + "; i++) s += h(i, 1, 2);";
}

std::string GeneratorLoop() {
  return "function* gen(n) { for (var i = 0; i < n; i++) yield i; } var s = 0;"
         "for (var v of gen(" +
         std::to_string(kYields) + ")) s += v;";
}

using bench_shell::RunNode;
using bench_shell::RunOurs;

void BM_BindCall_Ours(benchmark::State& aState) { RunOurs(aState, BindLoop()); }
void BM_ArgumentsRead_Ours(benchmark::State& aState) { RunOurs(aState, ArgumentsLoop()); }
void BM_GeneratorYields_Ours(benchmark::State& aState) { RunOurs(aState, GeneratorLoop()); }
BENCHMARK(BM_BindCall_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArgumentsRead_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratorYields_Ours)->Unit(benchmark::kMillisecond);

#if VORNIX_BENCH_HAVE_DUKTAPE
using bench_shell::RunDuktape;
void BM_BindCall_Duktape(benchmark::State& aState) { RunDuktape(aState, BindLoop()); }
void BM_ArgumentsRead_Duktape(benchmark::State& aState) { RunDuktape(aState, ArgumentsLoop()); }
BENCHMARK(BM_BindCall_Duktape)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArgumentsRead_Duktape)->Unit(benchmark::kMillisecond);
#endif

#if VORNIX_BENCH_HAVE_MUJS
void RunMujs(benchmark::State& aState, const std::string& aText) {
  js_State* js = js_newstate(nullptr, nullptr, 0);
  BENCH_REQUIRE(js);
  for (auto _ : aState) BENCH_REQUIRE(js_dostring(js, aText.c_str()) == 0);
  js_freestate(js);
}
void BM_BindCall_Mujs(benchmark::State& aState) { RunMujs(aState, BindLoop()); }
void BM_ArgumentsRead_Mujs(benchmark::State& aState) { RunMujs(aState, ArgumentsLoop()); }
BENCHMARK(BM_BindCall_Mujs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArgumentsRead_Mujs)->Unit(benchmark::kMillisecond);
#endif

void BM_BindCall_Node(benchmark::State& aState) { RunNode(aState, BindLoop()); }
void BM_ArgumentsRead_Node(benchmark::State& aState) { RunNode(aState, ArgumentsLoop()); }
void BM_GeneratorYields_Node(benchmark::State& aState) { RunNode(aState, GeneratorLoop()); }
BENCHMARK(BM_BindCall_Node)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArgumentsRead_Node)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratorYields_Node)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
