// The benchmarks' in-process engine: one context with a realm for the whole program, and the
// loop that times a script in it.
#ifndef BENCH_JSSHELL_INPROCESSENGINE_H_
#define BENCH_JSSHELL_INPROCESSENGINE_H_

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/EngineCells.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/diagnostics/Logging.h"

#if VORNIX_BENCH_HAVE_DUKTAPE
#include <duktape.h>
#endif

// A step that fails stops the program with its text instead of timing the failure.
#define BENCH_REQUIRE(aExpr)                                  \
  do {                                                        \
    if (!(aExpr)) {                                           \
      fprintf(stderr, "benchmark step failed: %s\n", #aExpr); \
      abort();                                                \
    }                                                         \
  } while (0)

namespace bench_shell {

// One engine with a realm, for the whole program.
class Engine {
 public:
  Engine() {
    halvane::LogModuleManager::Init(0, nullptr);
    BENCH_REQUIRE(js::GetEngineLifecycleState() == js::EngineLifecycleState::Running ||
                  JS::detail::InitEngineReportingFailure(false, JS::detail::FrontendOnly::No) ==
                      nullptr);
    if (!js::SharedImmutableStringsCache::hasSingleton()) {
      BENCH_REQUIRE(js::SharedImmutableStringsCache::initSingleton());
    }
    halvane::WireComponentManagerNeighbours();
    mCx = JS::CreateContext(0, nullptr);
    BENCH_REQUIRE(mCx);
    mCx->SetNativeStackQuota(1 << 20, 1 << 20, 1 << 20);
    BENCH_REQUIRE(js::gc::InitRuntimeHeap(mCx->runtime()));
    BENCH_REQUIRE(JS::InitSelfHostedCode(mCx, nullptr, 0, nullptr));
    // Entered, so that its global stays alive across collections.
    BENCH_REQUIRE(js::NewRealmWithGlobal(mCx));
    // The helper threads wait on a static lock: they stop before static destruction does.
    atexit([] { JS::ShutDownEngine(); });
  }
  JSContext* cx() const { return mCx; }
  bool Run(const std::string& aText) {
    JS::CompileOptions options;
    options.fileName = "bench.js";
    JS::Value result;
    return JS::EvaluateUtf8(mCx, options, aText.data(), aText.size(), &result);
  }

 private:
  JSContext* mCx = nullptr;
};

inline Engine& TheEngine() {
  static Engine* engine = new Engine();
  return *engine;
}

inline void RunOurs(benchmark::State& aState, const std::string& aText) {
  Engine& engine = TheEngine();
  for (auto _ : aState) BENCH_REQUIRE(engine.Run(aText));
}

// node --jitless runs the script once per iteration and prints the script's own time in
// seconds, so that its start-up is not counted (manual time).
inline void RunNode(benchmark::State& aState, const std::string& aText) {
  std::string script = "var t0 = process.hrtime.bigint(); " + aText +
                       " console.log(Number(process.hrtime.bigint() - t0) / 1e9);";
  std::string path = std::string(P_tmpdir) + "/bench-jsshell-node-XXXXXX";
  int fd = mkstemp(path.data());
  BENCH_REQUIRE(fd >= 0);
  FILE* file = fdopen(fd, "w");
  BENCH_REQUIRE(file && fputs(script.c_str(), file) >= 0 && fclose(file) == 0);
  std::string command = "node --jitless " + path;
  for (auto _ : aState) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
      aState.SkipWithError("node is not available");
      break;
    }
    double seconds = -1;
    int scanned = fscanf(pipe, "%lf", &seconds);
    if (pclose(pipe) != 0 || scanned != 1) {
      aState.SkipWithError("node --jitless failed");
      break;
    }
    aState.SetIterationTime(seconds);
  }
  remove(path.c_str());
}

#if VORNIX_BENCH_HAVE_DUKTAPE
// The same script in one duktape heap for the whole run.
inline void RunDuktape(benchmark::State& aState, const std::string& aText) {
  duk_context* ctx = duk_create_heap_default();
  BENCH_REQUIRE(ctx);
  for (auto _ : aState) {
    BENCH_REQUIRE(duk_peval_string(ctx, aText.c_str()) == 0);
    duk_pop(ctx);
  }
  duk_destroy_heap(ctx);
}
#endif

}  // namespace bench_shell

#endif  // BENCH_JSSHELL_INPROCESSENGINE_H_
