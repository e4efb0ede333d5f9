// Memory statistics over a heap of 100,000 objects and 10,000 strings (each string twice, so
// grouping by content has work to do): ours (JS::CollectMemoryStats, fine-grained, with notable
// extraction) against the same walk done plainly in the same run: gc::IterateHeap with a callback
// that adds thing sizes by kind, buckets objects by class name and strings by content in
// std::unordered_map (the string's characters copied into a std::u16string key). Ratio ours / peer.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <unordered_map>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/HeapIteration.h"
#include "js/src/gc/Marking.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/MemoryStats.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringCells.h"
#include "kelcom/build/NeighbourWiring.h"
#include "platform/hlvglue/HlvMemory.h"

namespace {

#define BENCH_REQUIRE(aExpr)                                  \
  do {                                                        \
    if (!(aExpr)) {                                           \
      fprintf(stderr, "benchmark step failed: %s\n", #aExpr); \
      abort();                                                \
    }                                                         \
  } while (0)

size_t UsableSize(const void* aBlock) { return hlv_malloc_usable_size(aBlock); }

// One engine for the whole run, its heap filled once.
class Heap {
 public:
  Heap() {
    BENCH_REQUIRE(JS::detail::InitEngineReportingFailure(false, JS::detail::FrontendOnly::No) ==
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
    js::Realm* realm = nullptr;
    BENCH_REQUIRE(js::NewGlobalObject(mCx, nullptr, nullptr, {}, &realm));
    mCx->SetRealm(realm);
    const char kFill[] =
        "var objects = []; for (let i = 0; i < 100000; i++) objects.push({i});\n"
        "var strings = []; for (let i = 0; i < 5000; i++) {\n"
        "  strings.push('string number ' + i + ' '.repeat(i % 40));\n"
        "  strings.push(('string number ' + i + ' '.repeat(i % 40)).split('').join(''));\n"
        "}\n";
    JS::CompileOptions options;
    options.fileName = "fill.js";
    options.lineno = 1;
    JS::Value ignored;
    BENCH_REQUIRE(JS::EvaluateUtf8(mCx, options, kFill, sizeof kFill - 1, &ignored));
  }
  JSContext* cx() const { return mCx; }

 private:
  JSContext* mCx = nullptr;
};

Heap& TheHeap() {
  static Heap* heap = new Heap();
  return *heap;
}

void BM_MemoryStats_Ours(benchmark::State& aState) {
  JSContext* cx = TheHeap().cx();
  for (auto _ : aState) {
    JS::MemoryStats stats(UsableSize);
    BENCH_REQUIRE(JS::CollectMemoryStats(cx, &stats, nullptr, false));
    benchmark::DoNotOptimize(stats.gcHeapGCThings);
  }
}
BENCHMARK(BM_MemoryStats_Ours)->Unit(benchmark::kMillisecond);

struct PlainWalk {
  size_t byKind[16] = {};
  std::unordered_map<std::string, size_t> classes;
  std::unordered_map<std::u16string, size_t> strings;
};

void BM_MemoryStats_Peer(benchmark::State& aState) {
  JSContext* cx = TheHeap().cx();
  for (auto _ : aState) {
    PlainWalk walk;
    js::gc::IterateHeap(
        cx->runtime(), &walk, [](JSRuntime*, void*, JS::Zone*) {}, nullptr,
        [](JSRuntime*, void*, js::gc::Arena*, JS::TraceKind, size_t) {},
        [](JSRuntime*, void* aData, JS::GCCellPtr aCell, size_t aSize) {
          auto* w = static_cast<PlainWalk*>(aData);
          w->byKind[size_t(aCell.kind())] += aSize;
          if (aCell.kind() == JS::TraceKind::Object) {
            auto* obj = reinterpret_cast<JSObject*>(aCell.asCell());
            w->classes[obj->getClass()->name] += aSize;
          } else if (aCell.kind() == JS::TraceKind::String) {
            auto* str = reinterpret_cast<JSString*>(aCell.asCell());
            if (!str->IsLinear()) return;
            std::u16string key;
            key.reserve(str->Length());
            for (size_t i = 0; i < str->Length(); ++i) key.push_back(str->CharAt(i));
            w->strings[key] += aSize + (str->IsInline() ? 0 : UsableSize(str->RawChars()));
          }
        });
    benchmark::DoNotOptimize(walk.strings.size());
  }
}
BENCHMARK(BM_MemoryStats_Peer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
