// JSON.parse and JSON.stringify of three 1 MiB documents made here from a fixed seed (object
// heavy, a number array, string heavy) against jsoncpp on the same text, reported as bytes per
// second; and the default-order sort of 100,000 int32s, doubles and strings against
// std::stable_sort with the same order.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/json/GeneratedText.h"
#include "bench/jsshell/InProcessEngine.h"
#include "js/src/builtin/Array.h"
#include "js/src/builtin/JSON.h"
#include "js/src/gc/Heap.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NumberText.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCompare.h"
#include "js/src/vm/StringCreation.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/diagnostics/Logging.h"

#if VORNIX_BENCH_JSONCPP
#include <json/json.h>
#endif

namespace {

// Times the engine's JSON parser, JSON writer and default sort through direct C++ calls, with no
// script in between, next to peers working on the same input. The engine side shares the context
// of one process-wide engine, which the first call here creates. Document supplies the text for
// the JSON benchmarks and FillSortValues the values for both sorts, in each case outside the timed
// part. The benchmark argument picks the kind of input, and a step that fails aborts the program
// through BENCH_REQUIRE.
JSContext* Context() { return bench_shell::TheEngine().cx(); }

using bench_json::Next;
using bench_json::Word;

// A lower bound: the size is tested before an element is added, so a document ends a little past
// this, by at most one element and the closing bracket.
constexpr size_t kTarget = 1 << 20;

// 0: objects, 1: numbers, 2: strings.
const std::string& Document(int aKind) {
  static std::string docs[3];
  std::string& doc = docs[aKind];
  if (!doc.empty()) return doc;
  uint64_t state = 12345 + uint64_t(aKind);
  doc = "[";
  while (doc.size() < kTarget) {
    // A size of 1 means only the opening bracket is there, so the first element gets no comma.
    if (doc.size() > 1) doc += ",";
    char buf[64];
    switch (aKind) {
      case 0:
        snprintf(buf, sizeof buf, "%llu", (unsigned long long)(Next(&state) % 100000));
        doc += "{\"id\":" + std::string(buf) + ",\"name\":\"" + Word(&state) +
               "\",\"ok\":true,\"tags\":[\"" + Word(&state) + "\",null],\"pos\":{\"x\":1.5,\"y\":-2}}";
        break;
      case 1:
        // The quotients run from 0 to 142857, so six significant digits never need an exponent:
        // 100 / 7.0 is written as 14.2857.
        snprintf(buf, sizeof buf, "%.6g", double(Next(&state) % 1000000) / 7.0);
        doc += buf;
        break;
      default:
        // The doubled backslash puts the two characters \n into the text, so every string holds an
        // escape to decode.
        doc += "\"" + Word(&state) + " " + Word(&state) + "\\n" + Word(&state) + "\"";
        break;
    }
  }
  doc += "]";
  return doc;
}

// The generated text is pure ASCII, so its bytes can be passed unchanged as Latin-1 characters.
bool ParseOurs(const std::string& aText, JS::Value* aOut) {
  return js::JsonParseWithReviver(Context(), reinterpret_cast<const Latin1Char*>(aText.data()),
                                  aText.size(), JS::UndefinedValue(), aOut);
}

void BM_JsonParse_Ours(benchmark::State& aState) {
  const std::string& text = Document(int(aState.range(0)));
  for (auto _ : aState) {
    JS::Value v;
    BENCH_REQUIRE(ParseOurs(text, &v));
    benchmark::DoNotOptimize(v);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse_Ours)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_JsonStringify_Ours(benchmark::State& aState) {
  const std::string& text = Document(int(aState.range(0)));
  // Rooted because the parsed tree must survive whatever the loop's allocations trigger in the
  // collector.
  js::Rooted<JS::Value> value(Context()->runtime(), js::RootKind::Value);
  BENCH_REQUIRE(ParseOurs(text, &value.get()));
  size_t bytes = 0;
  for (auto _ : aState) {
    js::StringBuilder sb(Context());
    JS::Value v = value.get();
    BENCH_REQUIRE(js::JsonStringify(Context(), &v, nullptr, JS::UndefinedValue(), sb,
                                    js::JsonStringifyMode::Normal));
    // The rate counts the characters written, not the source text's size; the output is ASCII, so
    // characters equal bytes.
    bytes = sb.Length();
    benchmark::DoNotOptimize(bytes);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations() * bytes));
}
BENCHMARK(BM_JsonStringify_Ours)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

#if VORNIX_BENCH_JSONCPP
void BM_JsonParse_Jsoncpp(benchmark::State& aState) {
  const std::string& text = Document(int(aState.range(0)));
  for (auto _ : aState) {
    Json::Value root;
    Json::Reader reader;
    // The false tells jsoncpp not to collect comments.
    BENCH_REQUIRE(reader.parse(text, root, false));
    benchmark::DoNotOptimize(root);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse_Jsoncpp)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_JsonStringify_Jsoncpp(benchmark::State& aState) {
  const std::string& text = Document(int(aState.range(0)));
  Json::Value root;
  Json::Reader reader;
  BENCH_REQUIRE(reader.parse(text, root, false));
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  size_t bytes = 0;
  for (auto _ : aState) {
    std::ostringstream out;
    writer->write(root, &out);
    bytes = out.str().size();
    benchmark::DoNotOptimize(bytes);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations() * bytes));
}
BENCHMARK(BM_JsonStringify_Jsoncpp)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
#endif

constexpr size_t kSortCount = 100000;

// 0: int32s, 1: doubles, 2: strings.
void FillSortValues(JSContext* aCx, int aKind, js::RootedValueBuffer& aValues) {
  uint64_t state = 99;
  aValues.values.Clear();
  for (size_t i = 0; i < kSortCount; ++i) {
    JS::Value v;
    // Drawn for strings too, where it goes unused; dropping it there would change every word.
    uint64_t r = Next(&state);
    if (aKind == 0) {
      // Gives -1000000 to 999999: a remainder of 5 becomes -999995.
      v = JS::Int32Value(int32_t(r % 2000000) - 1000000);
    } else if (aKind == 1) {
      double d = double(r % 1000000) / 3.0;
      uint64_t bits;
      memcpy(&bits, &d, sizeof bits);
      // The double's own bits become the value, so a whole quotient such as 3 / 3.0 is not turned
      // into an int32.
      v = JS::Value::FromRawBits(bits);
    } else {
      std::string w = Word(&state);
      v = JS::StringValue(js::NewStringCopyLatin1(
          aCx, reinterpret_cast<const Latin1Char*>(w.data()), w.size(), js::InitialHeap::Default));
    }
    BENCH_REQUIRE(aValues.values.Append(v));
  }
}

void BM_ArraySort_Ours(benchmark::State& aState) {
  JSContext* cx = Context();
  js::RootedValueBuffer values(cx);
  for (auto _ : aState) {
    // The previous pass left the buffer sorted, so it is refilled with the clock stopped.
    aState.PauseTiming();
    FillSortValues(cx, int(aState.range(0)), values);
    aState.ResumeTiming();
    BENCH_REQUIRE(js::SortValues(cx, values, JS::UndefinedValue()));
  }
  aState.SetItemsProcessed(int64_t(aState.iterations() * kSortCount));
}
BENCHMARK(BM_ArraySort_Ours)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The same default order: the values' decimal or string texts compared as strings.
void BM_ArraySort_StdStableSort(benchmark::State& aState) {
  JSContext* cx = Context();
  js::RootedValueBuffer values(cx);
  FillSortValues(cx, int(aState.range(0)), values);
  // Made before the loop, so the peer's time leaves out turning numbers into text. As texts, 10
  // sorts before 9.
  std::vector<std::string> texts;
  for (const JS::Value& v : values.values) {
    if (v.IsString()) {
      std::string s;
      // Narrowing to char loses nothing, since the words hold only a to z.
      for (size_t i = 0; i < v.ToString()->Length(); ++i) s += char(v.ToString()->CharAt(i));
      texts.push_back(s);
    } else {
      char buf[js::kNumberCStringSize];
      texts.push_back(js::NumberToCString(buf, v.ToNumber()));
    }
  }
  for (auto _ : aState) {
    aState.PauseTiming();
    // Each pass needs the unsorted order again, and the copying is not timed.
    std::vector<std::string> copy = texts;
    aState.ResumeTiming();
    std::stable_sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
  aState.SetItemsProcessed(int64_t(aState.iterations() * kSortCount));
}
BENCHMARK(BM_ArraySort_StdStableSort)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
