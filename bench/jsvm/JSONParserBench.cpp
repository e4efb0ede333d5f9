// The JSON parser on a 5 MB document made here from a fixed seed (objects, numbers and strings
// mixed): parsing into engine values against jsoncpp parsing into Json::Value, and the syntax
// check (no values made) against the same jsoncpp parse.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "bench/json/GeneratedText.h"
#include "bench/jsshell/InProcessEngine.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSONParser.h"

#if VORNIX_BENCH_JSONCPP
#include <json/json.h>
#endif

namespace {

using bench_json::Next;
using bench_json::Word;

// Builds one JSON array of slightly over 5,000,000 bytes and times how fast it is parsed or
// checked, reported as bytes per second. The text is made on the first call and kept in a static,
// so later benchmarks read the same string. They fetch it before their timed loops, which keeps
// its construction out of the results.
const std::string& Document() {
  static std::string doc;
  if (!doc.empty()) return doc;
  uint64_t state = 20261220;
  doc = "[";
  while (doc.size() < 5 * 1000 * 1000) {
    // A size of 1 means only the bracket is there, so the first element gets no comma.
    if (doc.size() > 1) doc += ",";
    char number[64];
    // Values end at 999999 / 7 = 142857, so %.6g does not switch to exponent form.
    snprintf(number, sizeof number, "%.6g", double(Next(&state) % 1000000) / 7.0);
    doc += "{\"id\":" + std::to_string(Next(&state) % 100000) + ",\"name\":\"" + Word(&state) +
           "\",\"text\":\"" + Word(&state) + " " + Word(&state) + "\\n\\u00e9" + "\",\"ok\":true," +
           "\"tags\":[\"" + Word(&state) + "\",null," + number + "],\"pos\":{\"x\":1.5,\"y\":-2}}";
  }
  doc += "]";
  return doc;
}

const Latin1Char* Chars(const std::string& aText) {
  return reinterpret_cast<const Latin1Char*>(aText.data());
}

void BM_JSONParseValues_Ours(benchmark::State& aState) {
  const std::string& text = Document();
  JSContext* cx = bench_shell::TheEngine().cx();
  for (auto _ : aState) {
    JS::Value value;
    BENCH_REQUIRE(
        js::ParseJSONValue(cx, Chars(text), text.size(), js::JSONParseMode::Standard, &value));
    benchmark::DoNotOptimize(value);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations() * text.size()));
}
BENCHMARK(BM_JSONParseValues_Ours)->Unit(benchmark::kMillisecond);

void BM_JSONValidity_Ours(benchmark::State& aState) {
  const std::string& text = Document();
  for (auto _ : aState) {
    BENCH_REQUIRE(JS::IsValidJSONText(Chars(text), uint32_t(text.size())));
  }
  aState.SetBytesProcessed(int64_t(aState.iterations() * text.size()));
}
BENCHMARK(BM_JSONValidity_Ours)->Unit(benchmark::kMillisecond);

#if VORNIX_BENCH_JSONCPP
void BM_JSONParseValues_Jsoncpp(benchmark::State& aState) {
  const std::string& text = Document();
  for (auto _ : aState) {
    Json::Value root;
    Json::Reader reader;
    // The false tells jsoncpp not to collect comments.
    BENCH_REQUIRE(reader.parse(text, root, false));
    benchmark::DoNotOptimize(root);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations() * text.size()));
}
BENCHMARK(BM_JSONParseValues_Jsoncpp)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
