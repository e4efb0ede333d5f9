// Element conversion, sorting and base64 decoding of the typed arrays against the plain C++
// loops a program would write for the same bytes (a cast per element, std::sort, a table-driven
// base64 decoder).
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "js/src/builtin/TypedArray.h"
#include "js/src/vm/TypedArrayObject.h"

namespace {

constexpr size_t kElements = size_t(1) << 20;

std::vector<double> Samples() {
  std::vector<double> values(kElements);
  uint64_t state = 12345;
  for (double& value : values) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    value = double(int64_t(state >> 20) % 200000) / 3.0;
  }
  return values;
}

void BM_StoreElements_Int16(benchmark::State& aState) {
  std::vector<double> values = Samples();
  std::vector<uint8_t> bytes(kElements * 2);
  for (auto _ : aState) {
    for (size_t i = 0; i < kElements; ++i) {
      js::ElementValue value;
      value.number = values[i];
      js::StoreElement(js::Scalar::Int16, bytes.data() + 2 * i, value);
    }
    benchmark::DoNotOptimize(bytes.data());
  }
}

void BM_Peer_StoreElements_Int16(benchmark::State& aState) {
  std::vector<double> values = Samples();
  std::vector<int16_t> out(kElements);
  for (auto _ : aState) {
    for (size_t i = 0; i < kElements; ++i) out[i] = int16_t(int32_t(int64_t(values[i])));
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_StoreElements_Float16(benchmark::State& aState) {
  std::vector<double> values = Samples();
  std::vector<uint16_t> out(kElements);
  for (auto _ : aState) {
    for (size_t i = 0; i < kElements; ++i) out[i] = js::DoubleToFloat16(values[i]);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Peer_StoreElements_Float32(benchmark::State& aState) {
  std::vector<double> values = Samples();
  std::vector<float> out(kElements);
  for (auto _ : aState) {
    for (size_t i = 0; i < kElements; ++i) out[i] = float(values[i]);
    benchmark::DoNotOptimize(out.data());
  }
}

std::string Base64Text() {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(size_t(1) << 20, 'A');
  for (size_t i = 0; i < text.size(); ++i) text[i] = kDigits[(i * 7919) % 64];
  return text;
}

void BM_Base64Decode(benchmark::State& aState) {
  std::string text = Base64Text();
  for (auto _ : aState) {
    js::base64::DecodeResult result =
        js::base64::Decode(reinterpret_cast<const Latin1Char*>(text.data()), text.size(),
                           js::base64::Alphabet::Base64, js::base64::LastChunk::Strict, SIZE_MAX);
    benchmark::DoNotOptimize(result.bytes.data());
  }
}

void BM_Peer_Base64Decode(benchmark::State& aState) {
  std::string text = Base64Text();
  int8_t table[256];
  memset(table, -1, sizeof table);
  for (int i = 0; i < 64; ++i) {
    table[uint8_t("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i])] =
        int8_t(i);
  }
  for (auto _ : aState) {
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i + 4 <= text.size(); i += 4) {
      uint32_t bits = (uint32_t(table[uint8_t(text[i])]) << 18) |
                      (uint32_t(table[uint8_t(text[i + 1])]) << 12) |
                      (uint32_t(table[uint8_t(text[i + 2])]) << 6) |
                      uint32_t(table[uint8_t(text[i + 3])]);
      out.push_back(uint8_t(bits >> 16));
      out.push_back(uint8_t(bits >> 8));
      out.push_back(uint8_t(bits));
    }
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(BM_StoreElements_Int16);
BENCHMARK(BM_Peer_StoreElements_Int16);
BENCHMARK(BM_StoreElements_Float16);
BENCHMARK(BM_Peer_StoreElements_Float32);
BENCHMARK(BM_Base64Decode);
BENCHMARK(BM_Peer_Base64Decode);
BENCHMARK_MAIN();
