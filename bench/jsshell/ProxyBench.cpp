// Property reads and writes through proxies run by the engine from source: a get-and-set loop
// through a Proxy with an empty handler (every operation forwarded to the target) and through a
// handler with get and set traps. Against duktape (duk_peval_string) in process and node
// --jitless in a child process that times only its loop. Ratio ours / peer.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "bench/jsshell/InProcessEngine.h"


namespace {

constexpr int kAccesses = 100000;

std::string EmptyHandlerLoop() {
  return "var p = new Proxy({x: 0}, {}); var s = 0;"
         "for (var i = 0; i < " +
         std::to_string(kAccesses) + "; i++) { p.x = i; s += p.x; }";
}

std::string TrapHandlerLoop() {
  return "var h = { get: function (t, k, r) { return t[k]; },"
         " set: function (t, k, v, r) { t[k] = v; return true; } };"
         "var p = new Proxy({x: 0}, h); var s = 0;"
         "for (var i = 0; i < " +
         std::to_string(kAccesses) + "; i++) { p.x = i; s += p.x; }";
}

using bench_shell::RunNode;
using bench_shell::RunOurs;

void BM_ProxyEmptyHandler_Ours(benchmark::State& aState) { RunOurs(aState, EmptyHandlerLoop()); }
void BM_ProxyTraps_Ours(benchmark::State& aState) { RunOurs(aState, TrapHandlerLoop()); }
BENCHMARK(BM_ProxyEmptyHandler_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyTraps_Ours)->Unit(benchmark::kMillisecond);

#if VORNIX_BENCH_HAVE_DUKTAPE
using bench_shell::RunDuktape;
void BM_ProxyEmptyHandler_Duktape(benchmark::State& aState) {
  RunDuktape(aState, EmptyHandlerLoop());
}
void BM_ProxyTraps_Duktape(benchmark::State& aState) { RunDuktape(aState, TrapHandlerLoop()); }
BENCHMARK(BM_ProxyEmptyHandler_Duktape)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyTraps_Duktape)->Unit(benchmark::kMillisecond);
#endif

void BM_ProxyEmptyHandler_Node(benchmark::State& aState) { RunNode(aState, EmptyHandlerLoop()); }
void BM_ProxyTraps_Node(benchmark::State& aState) { RunNode(aState, TrapHandlerLoop()); }
BENCHMARK(BM_ProxyEmptyHandler_Node)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyTraps_Node)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
