// Native objects against their peers in the same run: own-property get and set on an object of
// 4 and of 32 properties (every property once per iteration), and a read/write loop over 1024
// dense elements, ours (the native property protocol) against the same operations through
// duktape's C API (duk_get_prop_string, duk_put_prop_string, duk_get_prop_index,
// duk_put_prop_index) and against std::unordered_map<std::u16string, double>; ratio ours / peer.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "js/src/gc/Heap.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/EngineCellHooks.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "bench/jsvm/BenchEngine.h"

#ifdef VORNIX_BENCH_DUKTAPE
#include <duktape.h>
#endif

namespace {

// An item in the dense benchmarks is one read plus one write of an element, because their loops do
// both but count 1024 items per iteration. Their rates therefore can't be compared with the get
// and set benchmarks, where an item is a single access.
constexpr uint32_t kDenseCount = 1024;

// Gives distinct names, so an object built from them has exactly the requested number of
// properties: a count of 4 yields prop0, prop1, prop2 and prop3.
std::vector<std::string> Names(int aCount) {
  std::vector<std::string> names;
  for (int i = 0; i < aCount; ++i) names.push_back("prop" + std::to_string(i));
  return names;
}

using bench::jsvm::Engine;

// ---- Ours -------------------------------------------------------------------------------------

void BM_Objects_Get_Ours(benchmark::State& aState) {
  Engine engine;
  std::vector<js::PropertyKey> keys;
  // The keys are made before timing, so the loop measures access by a ready PropertyKey. The
  // duktape peer passes a C string on each call and pays for turning it into a key inside the
  // timed loop.
  for (const std::string& name : Names(int(aState.range(0)))) keys.push_back(engine.key(name));
  js::NativeObject* object = engine.objectWith(keys);
  // The receiver is the object itself, which makes this a plain own-property access.
  JS::Value receiver = JS::ObjectValue(object);
  for (auto _ : aState) {
    for (js::PropertyKey key : keys) {
      JS::Value value;
      BENCH_REQUIRE(js::NativeGetProperty(engine.cx(), object, receiver, key, &value));
      // Marks the value as used; without this the compiler could drop work whose result nobody
      // reads.
      benchmark::DoNotOptimize(value);
    }
  }
  // Counting properties rather than passes puts both sizes on one scale: 1,000 iterations over 32
  // keys report 32,000 items.
  aState.SetItemsProcessed(aState.iterations() * int64_t(keys.size()));
}

void BM_Objects_Set_Ours(benchmark::State& aState) {
  Engine engine;
  std::vector<js::PropertyKey> keys;
  for (const std::string& name : Names(int(aState.range(0)))) keys.push_back(engine.key(name));
  js::NativeObject* object = engine.objectWith(keys);
  JS::Value receiver = JS::ObjectValue(object);
  // The counter runs on across iterations, so each write stores a value different from the one
  // already there. With 4 keys the first pass writes 1 to 4 and the second writes 5 to 8.
  int32_t n = 0;
  for (auto _ : aState) {
    for (js::PropertyKey key : keys) {
      js::ObjectOpResult result;
      BENCH_REQUIRE(
          js::NativeSetProperty(engine.cx(), object, key, JS::Int32Value(++n), receiver, &result));
      // The return value and the result object report separately, so a set counts as done only
      // when both agree.
      BENCH_REQUIRE(result.ok());
    }
  }
  aState.SetItemsProcessed(aState.iterations() * int64_t(keys.size()));
}

void BM_Objects_Dense_Ours(benchmark::State& aState) {
  Engine engine;
  js::NativeObject* array = js::NewArrayObject(engine.cx(), nullptr, 0);
  BENCH_REQUIRE(array);
  JS::Value receiver = JS::ObjectValue(array);
  // Filling happens before timing and in ascending order, through the same set operation that is
  // measured. Every index the timed loop touches then already exists, so that loop overwrites
  // elements and never grows the array.
  for (uint32_t i = 0; i < kDenseCount; ++i) {
    js::ObjectOpResult result;
    BENCH_REQUIRE(js::NativeSetProperty(engine.cx(), array, js::PropertyKey::Int(i),
                                        JS::Int32Value(int32_t(i)), receiver, &result));
    BENCH_REQUIRE(result.ok());
  }
  for (auto _ : aState) {
    // Each pass raises every element by one, so after k passes element i holds i + k: element 5
    // holds 8 after three passes. The write depends on the value just read, which keeps the read
    // from being skipped.
    for (uint32_t i = 0; i < kDenseCount; ++i) {
      JS::Value value;
      BENCH_REQUIRE(
          js::NativeGetProperty(engine.cx(), array, receiver, js::PropertyKey::Int(i), &value));
      js::ObjectOpResult result;
      BENCH_REQUIRE(js::NativeSetProperty(engine.cx(), array, js::PropertyKey::Int(i),
                                          JS::Int32Value(value.ToInt32() + 1), receiver, &result));
    }
  }
  aState.SetItemsProcessed(aState.iterations() * kDenseCount);
}

// ---- std::unordered_map -----------------------------------------------------------------------

std::vector<std::u16string> WideNames(int aCount) {
  std::vector<std::u16string> names;
  // Widens char by char through the iterator pair, which is correct because the names are pure
  // ASCII: "prop7" becomes five UTF-16 units.
  for (const std::string& name : Names(aCount)) names.emplace_back(name.begin(), name.end());
  return names;
}

void BM_Objects_Get_UnorderedMap(benchmark::State& aState) {
  std::vector<std::u16string> names = WideNames(int(aState.range(0)));
  std::unordered_map<std::u16string, double> map;
  for (size_t i = 0; i < names.size(); ++i) map[names[i]] = double(i);
  for (auto _ : aState) {
    // The iterator is dereferenced without a test against end(), which is valid only because every
    // name looked up was inserted above.
    for (const std::u16string& name : names) benchmark::DoNotOptimize(map.find(name)->second);
  }
  aState.SetItemsProcessed(aState.iterations() * int64_t(names.size()));
}

void BM_Objects_Set_UnorderedMap(benchmark::State& aState) {
  std::vector<std::u16string> names = WideNames(int(aState.range(0)));
  std::unordered_map<std::u16string, double> map;
  for (size_t i = 0; i < names.size(); ++i) map[names[i]] = double(i);
  double n = 0;
  for (auto _ : aState) {
    // Uses find rather than operator[], so the loop can only overwrite existing entries, matching
    // the set on existing properties in the other two benchmarks.
    for (const std::u16string& name : names) map.find(name)->second = ++n;
  }
  // Makes the finished map count as used, so the stores in the loop can't be discarded as dead.
  benchmark::DoNotOptimize(map);
  aState.SetItemsProcessed(aState.iterations() * int64_t(names.size()));
}

void BM_Objects_Dense_UnorderedMap(benchmark::State& aState) {
  // This peer has no integer keys, so index 17 is looked up as the text u"17". The texts are made
  // in advance to keep number formatting out of the timed loop.
  std::vector<std::u16string> names;
  for (uint32_t i = 0; i < kDenseCount; ++i) {
    std::string text = std::to_string(i);
    names.emplace_back(text.begin(), text.end());
  }
  std::unordered_map<std::u16string, double> map;
  for (uint32_t i = 0; i < kDenseCount; ++i) map[names[i]] = i;
  for (auto _ : aState) {
    for (const std::u16string& name : names) {
      // One lookup serves both the read and the write here, whereas the other dense benchmarks
      // make two separate calls per element.
      auto it = map.find(name);
      it->second = it->second + 1;
    }
  }
  benchmark::DoNotOptimize(map);
  aState.SetItemsProcessed(aState.iterations() * kDenseCount);
}

// ---- duktape ----------------------------------------------------------------------------------

#ifdef VORNIX_BENCH_DUKTAPE
class Duk {
 public:
  // Owns one duktape heap for the length of a benchmark. duk_create_heap_default returns null on
  // failure, so the pointer is checked before use.
  Duk() : mCtx(duk_create_heap_default()) { BENCH_REQUIRE(mCtx); }
  // Destroying the heap frees every object and string made in it, so the benchmarks leave their
  // objects on the value stack without cleaning up.
  ~Duk() { duk_destroy_heap(mCtx); }
  // The context is borrowed and stays valid only while this object lives.
  duk_context* ctx() const { return mCtx; }

 private:
  duk_context* mCtx;
};

void BM_Objects_Get_Duktape(benchmark::State& aState) {
  Duk duk;
  duk_context* ctx = duk.ctx();
  std::vector<std::string> names = Names(int(aState.range(0)));
  // The returned index counts from the bottom of the value stack, so it still names the object
  // after other values are pushed on top.
  duk_idx_t object = duk_push_object(ctx);
  for (size_t i = 0; i < names.size(); ++i) {
    duk_push_number(ctx, double(i));
    // Storing a property pops the value pushed just before, so the stack holds only the object
    // again after each round.
    duk_put_prop_string(ctx, object, names[i].c_str());
  }
  for (auto _ : aState) {
    for (const std::string& name : names) {
      duk_get_prop_string(ctx, object, name.c_str());
      benchmark::DoNotOptimize(duk_get_number(ctx, -1));
      // The get pushed its result, so it has to be popped; otherwise the value stack would grow by
      // one entry per read until it ran out of reserved space.
      duk_pop(ctx);
    }
  }
  aState.SetItemsProcessed(aState.iterations() * int64_t(names.size()));
}

void BM_Objects_Set_Duktape(benchmark::State& aState) {
  Duk duk;
  duk_context* ctx = duk.ctx();
  std::vector<std::string> names = Names(int(aState.range(0)));
  duk_idx_t object = duk_push_object(ctx);
  for (size_t i = 0; i < names.size(); ++i) {
    duk_push_number(ctx, double(i));
    duk_put_prop_string(ctx, object, names[i].c_str());
  }
  double n = 0;
  for (auto _ : aState) {
    for (const std::string& name : names) {
      duk_push_number(ctx, ++n);
      // No pop is needed after a put, as the call itself consumes the pushed number.
      duk_put_prop_string(ctx, object, name.c_str());
    }
  }
  aState.SetItemsProcessed(aState.iterations() * int64_t(names.size()));
}

void BM_Objects_Dense_Duktape(benchmark::State& aState) {
  Duk duk;
  duk_context* ctx = duk.ctx();
  duk_idx_t array = duk_push_array(ctx);
  for (uint32_t i = 0; i < kDenseCount; ++i) {
    duk_push_number(ctx, i);
    duk_put_prop_index(ctx, array, i);
  }
  for (auto _ : aState) {
    for (uint32_t i = 0; i < kDenseCount; ++i) {
      // Stack depth through one round: the get pushes the element, the pop removes it once its
      // number is copied out, the push adds the new value and the put consumes it. Only the array
      // is left for the next index.
      duk_get_prop_index(ctx, array, i);
      double value = duk_get_number(ctx, -1);
      duk_pop(ctx);
      duk_push_number(ctx, value + 1);
      duk_put_prop_index(ctx, array, i);
    }
  }
  aState.SetItemsProcessed(aState.iterations() * kDenseCount);
}
#endif

}  // namespace

// The argument reaches the benchmark as aState.range(0), the property count. All peers are
// registered with the same two sizes, so each result has a counterpart to divide by.
BENCHMARK(BM_Objects_Get_Ours)->Arg(4)->Arg(32);
BENCHMARK(BM_Objects_Set_Ours)->Arg(4)->Arg(32);
// Takes no argument because the element count is fixed by kDenseCount.
BENCHMARK(BM_Objects_Dense_Ours);
BENCHMARK(BM_Objects_Get_UnorderedMap)->Arg(4)->Arg(32);
BENCHMARK(BM_Objects_Set_UnorderedMap)->Arg(4)->Arg(32);
BENCHMARK(BM_Objects_Dense_UnorderedMap);
#ifdef VORNIX_BENCH_DUKTAPE
BENCHMARK(BM_Objects_Get_Duktape)->Arg(4)->Arg(32);
BENCHMARK(BM_Objects_Set_Duktape)->Arg(4)->Arg(32);
BENCHMARK(BM_Objects_Dense_Duktape);
#endif
