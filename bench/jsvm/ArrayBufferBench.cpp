// ArrayBuffers of 1 MiB: creating (zeroed), slicing the whole buffer and transferring it,
// against malloc + memcpy doing the same allocations and copies (calloc for the zeroed
// creation; a transfer of a malloced buffer moves its block, the peer copies it); ratio
// ours / peer.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include "bench/jsvm/BenchEngine.h"
#include "js/src/vm/ArrayBufferObject.h"

namespace {

using bench::jsvm::Engine;
using js::ArrayBufferObject;

constexpr size_t kBytes = 1 << 20;

JS::Value CallNative(JSContext* aCx, bool (*aNative)(JSContext*, unsigned, JS::Value*),
                     JSObject* aThis, const JS::Value& aArg, unsigned aArgc) {
  JS::Value vp[4] = {JS::UndefinedValue(), JS::ObjectValue(aThis), aArg, JS::UndefinedValue()};
  BENCH_REQUIRE(aNative(aCx, aArgc, vp));
  return vp[0];
}

void BM_Create_Ours(benchmark::State& aState) {
  Engine engine;
  for (auto _ : aState) {
    ArrayBufferObject* buffer = ArrayBufferObject::CreateZeroed(engine.cx(), kBytes);
    BENCH_REQUIRE(buffer);
    benchmark::DoNotOptimize(buffer->dataPointer());
    ArrayBufferObject::Detach(engine.cx(), buffer);
  }
  js::DestroyViewTable(engine.cx());
}
BENCHMARK(BM_Create_Ours);

void BM_Create_Peer(benchmark::State& aState) {
  for (auto _ : aState) {
    void* block = calloc(kBytes, 1);
    BENCH_REQUIRE(block);
    benchmark::DoNotOptimize(block);
    free(block);
  }
}
BENCHMARK(BM_Create_Peer);

void BM_Slice_Ours(benchmark::State& aState) {
  Engine engine;
  ArrayBufferObject* source = ArrayBufferObject::CreateZeroed(engine.cx(), kBytes);
  BENCH_REQUIRE(source);
  memset(source->dataPointer(), 1, kBytes);
  for (auto _ : aState) {
    JS::Value result = CallNative(engine.cx(), js::ArrayBufferSlice, source, JS::Int32Value(0), 1);
    auto* slice = static_cast<ArrayBufferObject*>(result.ToObjectOrNull()->asNative());
    benchmark::DoNotOptimize(slice->dataPointer());
    ArrayBufferObject::Detach(engine.cx(), slice);
  }
  js::DestroyViewTable(engine.cx());
}
BENCHMARK(BM_Slice_Ours);

void BM_Slice_Peer(benchmark::State& aState) {
  void* source = malloc(kBytes);
  BENCH_REQUIRE(source);
  memset(source, 1, kBytes);
  for (auto _ : aState) {
    // The slice is a zeroed block that the bytes are then copied into.
    void* copy = calloc(kBytes, 1);
    BENCH_REQUIRE(copy);
    memcpy(copy, source, kBytes);
    benchmark::DoNotOptimize(copy);
    free(copy);
  }
  free(source);
}
BENCHMARK(BM_Slice_Peer);

void BM_Transfer_Ours(benchmark::State& aState) {
  Engine engine;
  ArrayBufferObject* buffer = ArrayBufferObject::CreateZeroed(engine.cx(), kBytes);
  BENCH_REQUIRE(buffer);
  for (auto _ : aState) {
    JS::Value result =
        CallNative(engine.cx(), js::ArrayBufferTransfer, buffer, JS::UndefinedValue(), 0);
    buffer = static_cast<ArrayBufferObject*>(result.ToObjectOrNull()->asNative());
    benchmark::DoNotOptimize(buffer->dataPointer());
  }
  js::DestroyViewTable(engine.cx());
}
// A fixed count: every transfer leaves a detached cell behind and no collection runs here.
BENCHMARK(BM_Transfer_Ours)->Iterations(20000);

void BM_Transfer_Peer(benchmark::State& aState) {
  void* block = malloc(kBytes);
  BENCH_REQUIRE(block);
  memset(block, 1, kBytes);
  for (auto _ : aState) {
    void* moved = malloc(kBytes);
    BENCH_REQUIRE(moved);
    memcpy(moved, block, kBytes);
    free(block);
    block = moved;
    benchmark::DoNotOptimize(block);
  }
  free(block);
}
BENCHMARK(BM_Transfer_Peer)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
