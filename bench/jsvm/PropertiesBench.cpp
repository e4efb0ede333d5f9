// Plain objects from property lists and key collection against their peers in the same run:
// 10,000 objects of 8 properties built from one property list (the realm's shape cache gives
// every object after the first its final shape at once) against duktape's duk_push_object and
// duk_put_prop_string loop, and the own keys of a 64-property object collected in order against
// a std::vector copy of the same keys; ratio ours / peer.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/jsvm/BenchEngine.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/KeyEnumeration.h"
#include "js/src/vm/ObjectCreation.h"

#ifdef VORNIX_BENCH_DUKTAPE
#include <duktape.h>
#endif

namespace {

using bench::jsvm::Engine;

constexpr int kObjects = 10000;
constexpr int kListProperties = 8;
constexpr int kKeyedProperties = 64;

std::vector<std::string> Names(int aCount) {
  std::vector<std::string> names;
  for (int i = 0; i < aCount; ++i) names.push_back("field" + std::to_string(i));
  return names;
}

// The realm's Object prototype, for the plain objects' default shapes.
js::NativeObject* gObjectProto = nullptr;

struct RealmEngine {
  RealmEngine() {
    gObjectProto = engine.objectWith({});
    js::GlobalObjectHooks hooks = js::GetGlobalObjectHooks();
    hooks.standardPrototype = [](JSContext*, uint32_t) -> JSObject* { return gObjectProto; };
    override.emplace(js::GlobalObjectSeam(), hooks);
  }
  Engine engine;
  std::optional<halvane::AutoSeamOverride<js::GlobalObjectHooks>> override;
};

void BM_PropertyListObjects_Ours(benchmark::State& aState) {
  std::vector<std::string> names = Names(kListProperties);
  for (auto _ : aState) {
    // A fresh heap per round keeps every round's allocation the same; set-up is not timed.
    aState.PauseTiming();
    auto realm = std::make_unique<RealmEngine>();
    std::vector<js::IdValuePair> pairs;
    for (int i = 0; i < kListProperties; ++i) {
      pairs.push_back({JS::Int32Value(i), realm->engine.key(names[i])});
    }
    aState.ResumeTiming();
    for (int n = 0; n < kObjects; ++n) {
      js::NativeObject* object =
          js::NewPlainObjectWithUniqueNames(realm->engine.cx(), pairs.data(), pairs.size());
      BENCH_REQUIRE(object);
      benchmark::DoNotOptimize(object);
    }
    aState.PauseTiming();
    realm.reset();
    aState.ResumeTiming();
  }
  aState.SetItemsProcessed(aState.iterations() * kObjects);
}

void BM_KeyCollection_Ours(benchmark::State& aState) {
  RealmEngine realm;
  std::vector<js::PropertyKey> keys;
  for (const std::string& name : Names(kKeyedProperties)) keys.push_back(realm.engine.key(name));
  js::NativeObject* object = realm.engine.objectWith(keys);
  js::PropertyKeyVector out;
  for (auto _ : aState) {
    out.Clear();
    BENCH_REQUIRE(js::CollectPropertyKeys(realm.engine.cx(), object, js::kCollectOwnOnly, &out));
    benchmark::DoNotOptimize(out.Begin());
  }
  BENCH_REQUIRE(out.Length() == keys.size());
  aState.SetItemsProcessed(aState.iterations() * kKeyedProperties);
}

void BM_KeyCollection_VectorCopy(benchmark::State& aState) {
  RealmEngine realm;
  std::vector<js::PropertyKey> keys;
  for (const std::string& name : Names(kKeyedProperties)) keys.push_back(realm.engine.key(name));
  std::vector<js::PropertyKey> out;
  for (auto _ : aState) {
    out.clear();
    out.insert(out.end(), keys.begin(), keys.end());
    benchmark::DoNotOptimize(out.data());
  }
  aState.SetItemsProcessed(aState.iterations() * kKeyedProperties);
}

#ifdef VORNIX_BENCH_DUKTAPE
void BM_PropertyListObjects_Duktape(benchmark::State& aState) {
  std::vector<std::string> names = Names(kListProperties);
  for (auto _ : aState) {
    aState.PauseTiming();
    duk_context* ctx = duk_create_heap_default();
    BENCH_REQUIRE(ctx);
    // The objects stay alive in an array, as ours do in their heap.
    duk_idx_t array = duk_push_array(ctx);
    aState.ResumeTiming();
    for (int n = 0; n < kObjects; ++n) {
      duk_idx_t object = duk_push_object(ctx);
      for (int i = 0; i < kListProperties; ++i) {
        duk_push_int(ctx, i);
        duk_put_prop_string(ctx, object, names[i].c_str());
      }
      duk_put_prop_index(ctx, array, duk_uarridx_t(n));
    }
    aState.PauseTiming();
    duk_destroy_heap(ctx);
    aState.ResumeTiming();
  }
  aState.SetItemsProcessed(aState.iterations() * kObjects);
}
#endif

}  // namespace

BENCHMARK(BM_PropertyListObjects_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyCollection_Ours);
BENCHMARK(BM_KeyCollection_VectorCopy);
#ifdef VORNIX_BENCH_DUKTAPE
BENCHMARK(BM_PropertyListObjects_Duktape)->Unit(benchmark::kMicrosecond);
#endif
