/*
 * Times the reflection layer's method invoker, its interface lookups and its variant number
 * conversions, most of them beside a plain C++ or C library equivalent. Each benchmark prepares
 * its objects before the timed loop, and most check the outcome after it, aborting on a wrong
 * value so that a broken path cannot pass for a fast one. The benchmarks share no state except the
 * table of interface names, which the two lookups by name walk in the same order.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bench/BenchCheck.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/reflect/bqKELTInfo.h"
#include "kelcom/reflect/bqKELTInvoke.h"
#include "kelcom/reflect/bqSupportsPrimitives.h"
#include "kelcom/reflect/bqVariant.h"

namespace {

// ---- A call through the invoker against the same call made directly ----

void BM_DirectVirtualCall(benchmark::State& aState) {
  RefPtr<bqSupportsKTInt32> box = new bqSupportsKTInt32();
  bqISupportsKTInt32* face = box.get();
  int32_t value = 0;
  for (auto _ : aState) {
    // The pointer is hidden from the compiler each time, so the call stays a virtual call.
    benchmark::DoNotOptimize(face);
    // Storing a new value each pass lets the check after the loop prove that the last call took
    // effect. BENCH_CHECK is inside the loop here and in the invoker benchmark, so its cost falls
    // on both.
    BENCH_CHECK(face->SetData(++value));
    benchmark::ClobberMemory();
  }
  int32_t stored = 0;
  BENCH_CHECK(box->GetData(&stored));
  if (stored != value) abort();
}
BENCHMARK(BM_DirectVirtualCall);

void BM_CallMethodByIndex(benchmark::State& aState) {
  RefPtr<bqSupportsKTInt32> box = new bqSupportsKTInt32();
  bqISupportsKTInt32* face = box.get();
  // Zeroed first, then described as one 32-bit input parameter. The same argument is reused in
  // every pass, with only its value changing.
  bqKELTCallArgument argument = {};
  argument.mType = {bqKELTType::Int32 | bqKELTType::kIn, 0, 0};
  // Slot 5 of bqISupportsKTInt32 is SetData.
  for (auto _ : aState) {
    ++argument.mVal.i32;
    BENCH_CHECK(BQ_CallMethodByIndex(face, 5, 1, &argument));
  }
  int32_t stored = 0;
  BENCH_CHECK(box->GetData(&stored));
  if (stored != argument.mVal.i32) abort();
}
BENCHMARK(BM_CallMethodByIndex);

// ---- Interface lookups ----

const char* const kNames[] = {"bqISupports",        "bqIRunnable",         "bqIVariant",
                              "bqISupportsKTInt32", "bqIStringEnumerator", "bqINotThere"};

// Cycles through the six names, so hits and the one miss are averaged into a single figure.
void BM_FindByName(benchmark::State& aState) {
  size_t i = 0;
  size_t found = 0;
  for (auto _ : aState) {
    const bqKELTInterfaceRecord* record = bqKELTInterfaceRecord::FindByName(kNames[i++ % 6]);
    found += record != nullptr;
    benchmark::DoNotOptimize(record);
  }
  // Five of the six names are interfaces.
  if (found != i / 6 * 5 + std::min<size_t>(i % 6, 5)) abort();
}
BENCHMARK(BM_FindByName);

void BM_UnorderedMapByName(benchmark::State& aState) {
  // Keyed by views of the names in the tables, so a lookup builds no string.
  std::unordered_map<std::string_view, const bqKELTInterfaceRecord*> map;
  const bqKELTTableSet& tables = bqKELTTableSet::Engine();
  for (uint16_t i = 0; i < tables.mInterfaceCount; ++i) {
    // The keys point at the names inside the table set, so the tables must outlive the map.
    // Filling it happens before the timed loop.
    map.emplace(tables.mInterfaces[i].Name(), &tables.mInterfaces[i]);
  }
  size_t i = 0;
  size_t found = 0;
  for (auto _ : aState) {
    // The peer is handed a C string too, as the callers of FindByName are.
    auto it = map.find(std::string_view(kNames[i++ % 6]));
    found += it != map.end();
    benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second);
  }
  // For i = 8 the formula gives 5 for the full round plus 2 for the names begun after it, 7 in
  // all. The missing name comes last in each round, hence the cap at 5.
  if (found != i / 6 * 5 + std::min<size_t>(i % 6, 5)) abort();
}
BENCHMARK(BM_UnorderedMapByName);

void BM_FindByID(benchmark::State& aState) {
  const bqIID ids[] = {bqISupports::kIID, bqIVariant::kIID, bqISupportsKTInt32::kIID,
                       bqISupportsString::kIID};
  size_t i = 0;
  for (auto _ : aState) {
    const bqKELTInterfaceRecord* record = bqKELTInterfaceRecord::FindByID(ids[i++ % 4]);
    // Unlike the name lookup, all four identifiers must be found, so a single miss aborts.
    if (!record) abort();
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_FindByID);

// ---- Number conversions ----

void BM_VariantStringToInt32(benchmark::State& aState) {
  RefPtr<bqVariant> v = new bqVariant();
  BENCH_CHECK(v->SetAsString("12345"));
  int32_t value = 0;
  for (auto _ : aState) {
    // The variant keeps its string, so each pass converts the text again.
    BENCH_CHECK(v->GetAsInt32(&value));
    benchmark::DoNotOptimize(value);
  }
  if (value != 12345) abort();
}
BENCHMARK(BM_VariantStringToInt32);

void BM_StrtodToInt32(benchmark::State& aState) {
  char* text = strdup("12345");
  int32_t value = 0;
  for (auto _ : aState) {
    double d = strtod(text, nullptr);
    // The cast drops any fraction and does no range check, which is enough for this fixed text.
    value = static_cast<int32_t>(d);
    benchmark::DoNotOptimize(value);
  }
  if (value != 12345) abort();
  free(text);
}
BENCHMARK(BM_StrtodToInt32);

void BM_VariantDoubleToInt16(benchmark::State& aState) {
  RefPtr<bqVariant> v = new bqVariant();
  BENCH_CHECK(v->SetAsDouble(-1234.5));
  int16_t value = 0;
  for (auto _ : aState) {
    BENCH_CHECK(v->GetAsInt16(&value));
    benchmark::DoNotOptimize(value);
  }
  // The fraction is cut toward zero: -1234.5 gives -1234, where rounding down would give -1235.
  if (value != -1234) abort();
}
BENCHMARK(BM_VariantDoubleToInt16);

}  // namespace
