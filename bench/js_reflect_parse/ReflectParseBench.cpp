// Reflect.parse of a generated script of 1 MiB, and a loop of direct evals of one short string
// (every eval after the first is an eval-cache hit). The peer is node with its JIT switched off:
// for the parse, a JSON round trip (stringify and parse) of the syntax tree our parse gives,
// the nearest tree-building work node offers; for eval, the same loop. Node times its own work
// and reports milliseconds, so that its start is not counted. A peer that is not installed is
// skipped with an error.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "js/src/builtin/ReflectParse.h"
#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Roots.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/fuzz/FuzzEngine.h"
#include "platform/hlvglue/Assertions.h"

namespace {

// Functions with declarations, loops, conditions, literals and calls, repeated to 1 MiB.
const std::string& GeneratedScript() {
  static const std::string sText = [] {
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i) {
      std::string n = std::to_string(i);
      text += "function f" + n + "(a, b) { var x = a + b * " + n +
              "; if (x > 10) { return [x, {k: 'v" + n +
              "', m() { return this.k; }}]; } for (let j = 0; j < 3; j++) x += j; "
              "return g(x, `t${x}`) ?? null; }\n";
    }
    return text;
  }();
  return sText;
}

const char kEvalLoop[] =
    "(function () { var x = 1, s = 0; for (var i = 0; i < 100000; i++) s += eval('x + i'); "
    "return s; })()";

JSContext* Context() {
  static JSContext* sCx = [] {
    JSContext* cx = js::fuzz::StartedEngineContext(1 << 20);
    HLV_RELEASE_ASSERT(js::NewRealmWithGlobal(cx));
    HLV_RELEASE_ASSERT(JS_InitReflectParse(cx, js::CurrentGlobal(cx)));
    const std::string& text = GeneratedScript();
    JSString* source =
        js::NewStringCopyLatin1(cx, reinterpret_cast<const Latin1Char*>(text.data()), text.size());
    HLV_RELEASE_ASSERT(source);
    HLV_RELEASE_ASSERT(
        JS::SetObjectPropertyByName(cx, js::CurrentGlobal(cx), "src", JS::StringValue(source)));
    return cx;
  }();
  return sCx;
}

bool Evaluate(JSContext* aCx, const char* aSource, JS::Value* aResult) {
  JS::CompileOptions options;
  options.fileName = "bench.js";
  options.lineno = 1;
  return JS::EvaluateUtf8(aCx, options, aSource, strlen(aSource), aResult);
}

void Collect(JSContext* aCx) {
  JS::PrepareForFullGC(aCx);
  JS::NonIncrementalGC(aCx, JS::GCOptions::Normal, JS::GCReason::API);
}

void BM_ReflectParse_Ours(benchmark::State& aState) {
  JSContext* cx = Context();
  for (auto _ : aState) {
    JS::Value tree;
    if (!Evaluate(cx, "Reflect.parse(src, {loc: false})", &tree) || !tree.IsObject()) {
      aState.SkipWithError("Reflect.parse failed");
      return;
    }
    benchmark::DoNotOptimize(tree);
    aState.PauseTiming();
    Collect(cx);
    aState.ResumeTiming();
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(GeneratedScript().size()));
}

void BM_Eval_Ours(benchmark::State& aState) {
  JSContext* cx = Context();
  for (auto _ : aState) {
    JS::Value sum;
    if (!Evaluate(cx, kEvalLoop, &sum)) {
      aState.SkipWithError("the eval loop failed");
      return;
    }
    benchmark::DoNotOptimize(sum);
  }
  Collect(cx);
}

// Runs node on the script, which prints the milliseconds of one round of its work.
void RunNode(benchmark::State& aState, const std::string& aScript) {
  char path[] = "/tmp/bench_reflect_parse_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    aState.SkipWithError("no temporary file");
    return;
  }
  bool written = write(fd, aScript.data(), aScript.size()) == ssize_t(aScript.size());
  close(fd);
  std::string command = std::string("node --jitless ") + path + " 2>/dev/null";
  for (auto _ : aState) {
    double ms = -1;
    if (written) {
      FILE* pipe = popen(command.c_str(), "r");
      if (!pipe || fscanf(pipe, "%lf", &ms) != 1) ms = -1;
      if (pipe) pclose(pipe);
    }
    if (ms < 0) {
      aState.SkipWithError("node is not installed or failed");
      break;
    }
    aState.SetIterationTime(ms / 1000);
  }
  unlink(path);
}

// The tree of our parse as JSON text, which node rebuilds and writes out again.
void BM_ReflectParse_NodeJitlessJsonRoundTrip(benchmark::State& aState) {
  JSContext* cx = Context();
  JS::Value json;
  if (!Evaluate(cx, "JSON.stringify(Reflect.parse(src, {loc: false}))", &json) ||
      !json.IsString()) {
    aState.SkipWithError("the tree could not be made");
    return;
  }
  std::string text = js::StringToUtf8(json.ToString());
  Collect(cx);
  std::string script = "const tree = " + text +
                       ";\n"
                       "const round = () => JSON.parse(JSON.stringify(tree)); round();\n"
                       "const n = 5; const t = process.hrtime.bigint();\n"
                       "for (let i = 0; i < n; ++i) round();\n"
                       "console.log(Number(process.hrtime.bigint() - t) / 1e6 / n);\n";
  RunNode(aState, script);
}

void BM_Eval_NodeJitless(benchmark::State& aState) {
  std::string script = std::string("const loop = () => ") + kEvalLoop +
                       ";\nloop(); const n = 5; const t = process.hrtime.bigint();\n"
                       "for (let i = 0; i < n; ++i) loop();\n"
                       "console.log(Number(process.hrtime.bigint() - t) / 1e6 / n);\n";
  RunNode(aState, script);
}

BENCHMARK(BM_ReflectParse_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReflectParse_NodeJitlessJsonRoundTrip)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Eval_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Eval_NodeJitless)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
