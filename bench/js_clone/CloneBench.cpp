// Structured clone of three values, written and read back in one engine: a graph of 100,000
// small objects, a 16 MiB ArrayBuffer and a Map of 100,000 entries. The peer is node with its JIT
// switched off, serialising the same values with v8.serialize/v8.deserialize and with
// structuredClone; node times its own loop and reports milliseconds per copy, so that its start
// is not counted. A peer that is not installed is skipped with an error.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Roots.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/StructuredClone.h"
#include "js/src/vm/fuzz/FuzzEngine.h"
#include "platform/hlvglue/Assertions.h"

namespace {

const char* const kValues[] = {
    "(() => { const a = []; for (let i = 0; i < 100000; ++i) a.push({i: i, s: 'k' + i}); "
    "return a; })()",
    "new ArrayBuffer(16 * 1024 * 1024)",
    "(() => { const m = new Map(); for (let i = 0; i < 100000; ++i) m.set(i, 'v' + i); "
    "return m; })()",
};

JSContext* Context() {
  static JSContext* sCx = [] {
    JSContext* cx = js::fuzz::StartedEngineContext(1 << 20);
    HLV_RELEASE_ASSERT(js::NewRealmWithGlobal(cx));
    return cx;
  }();
  return sCx;
}

void BM_Clone_Ours(benchmark::State& aState) {
  JSContext* cx = Context();
  const char* source = kValues[aState.range(0)];
  JS::CompileOptions options;
  options.fileName = "bench.js";
  options.lineno = 1;
  js::PersistentRooted<JS::Value> value(cx->runtime(), js::RootKind::Value);
  std::string script = std::string("globalThis.v = ") + source + ";";
  JS::Value ignored;
  if (!JS::EvaluateUtf8(cx, options, script.c_str(), script.size(), &ignored) ||
      !JS::GetObjectPropertyByName(cx, js::CurrentGlobal(cx), "v", &value.get()) ||
      !value.get().IsObject()) {
    aState.SkipWithError("the value could not be made");
    return;
  }
  for (auto _ : aState) {
    JSStructuredCloneData data;
    JS::Value copy;
    if (!JS::WriteStructuredClone(cx, value.get(), &data,
                                  JS::StructuredCloneScope::DifferentProcess, JS::CloneDataPolicy(),
                                  nullptr, nullptr, JS::UndefinedValue()) ||
        !JS::ReadStructuredClone(cx, data, js::kStructuredCloneVersion,
                                 JS::StructuredCloneScope::DifferentProcess, &copy,
                                 JS::CloneDataPolicy(), nullptr, nullptr)) {
      aState.SkipWithError("clone failed");
      return;
    }
    benchmark::DoNotOptimize(copy);
  }
  JS::PrepareForFullGC(cx);
  JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
}

// Node copies the value a number of times and prints the milliseconds of one copy.
void NodeCopy(benchmark::State& aState, const char* aCopy) {
  std::string script = std::string("const v8 = require('v8'); const value = ") +
                       kValues[aState.range(0)] + "; const copy = () => " + aCopy +
                       "; copy(); const n = 5; const t = process.hrtime.bigint(); "
                       "for (let i = 0; i < n; ++i) copy(); "
                       "console.log(Number(process.hrtime.bigint() - t) / 1e6 / n);";
  std::string command = "node --jitless -e \"" + script + "\" 2>/dev/null";
  for (auto _ : aState) {
    FILE* pipe = popen(command.c_str(), "r");
    double ms = -1;
    if (!pipe || fscanf(pipe, "%lf", &ms) != 1) ms = -1;
    if (pipe) pclose(pipe);
    if (ms < 0) {
      aState.SkipWithError("node is not installed or failed");
      return;
    }
    aState.SetIterationTime(ms / 1000);
  }
}

void BM_Clone_NodeJitlessV8Serialize(benchmark::State& aState) {
  NodeCopy(aState, "v8.deserialize(v8.serialize(value))");
}
void BM_Clone_NodeJitlessStructuredClone(benchmark::State& aState) {
  NodeCopy(aState, "structuredClone(value)");
}

BENCHMARK(BM_Clone_Ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clone_NodeJitlessV8Serialize)
    ->DenseRange(0, 2)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clone_NodeJitlessStructuredClone)
    ->DenseRange(0, 2)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
