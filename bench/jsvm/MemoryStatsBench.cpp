// Memory statistics over a heap of 100,000 objects and 10,000 strings (5,000 texts twice, so
// grouping by content has work to do): ours (JS::CollectMemoryStats, fine-grained, with notable
// extraction) against the same walk done plainly in the same run: gc::IterateHeap with a callback
// that adds thing sizes by kind, buckets objects by class name and strings by content in
// std::unordered_map (the string's characters copied into a std::u16string key). Ratio ours / peer.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "bench/jsshell/InProcessEngine.h"
#include "js/src/gc/HeapIteration.h"
#include "js/src/vm/MemoryStats.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/StringCells.h"
#include "platform/hlvglue/HlvMemory.h"

namespace {

size_t UsableSize(const void* aBlock) { return hlv_malloc_usable_size(aBlock); }

// The shared engine, its heap filled once.
JSContext* FilledContext() {
  static JSContext* cx = [] {
    bench_shell::Engine& engine = bench_shell::TheEngine();
    BENCH_REQUIRE(engine.Run(
        "var objects = []; for (let i = 0; i < 100000; i++) objects.push({i});\n"
        "var strings = []; for (let i = 0; i < 5000; i++) {\n"
        "  strings.push('string number ' + i + ' '.repeat(i % 40));\n"
        "  strings.push(('string number ' + i + ' '.repeat(i % 40)).split('').join(''));\n"
        "}\n"));
    // Dead cells of the fill are swept first, so that both walks see the same live heap.
    JS::PrepareForFullGC(engine.cx());
    JS::NonIncrementalGC(engine.cx(), JS::GCOptions::Normal, JS::GCReason::API);
    return engine.cx();
  }();
  return cx;
}

void BM_MemoryStats_Ours(benchmark::State& aState) {
  JSContext* cx = FilledContext();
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
  JSContext* cx = FilledContext();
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
