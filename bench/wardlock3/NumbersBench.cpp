// KT_dtoa and KT_strtod against the C library's snprintf and strtod.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/wardlock3/kerntime.h"

namespace {

// The benchmarks step through these with i++ % 8, so the divisor must follow the length of the
// array.
const double kValues[] = {0.1, 1.0 / 3, 123456.789, 2.5e-300, 6.02214076e23, 0.125, 1e21, 42.0};

void BM_KTDtoaMode2(benchmark::State& aState) {
  char buffer[256];
  int32_t decpt, sign;
  char* end;
  size_t i = 0;
  for (auto _ : aState) {
    // Mode 2 asks for up to 15 significant digits. The counterpart below prints %.14e, one digit
    // before the point and 14 after it, which is also 15.
    KT_dtoa(kValues[i++ % 8], 2, 15, &decpt, &sign, &end, buffer, sizeof(buffer));
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_KTDtoaMode2);

void BM_SnprintfE(benchmark::State& aState) {
  char buffer[256];
  size_t i = 0;
  for (auto _ : aState) {
    snprintf(buffer, sizeof(buffer), "%.14e", kValues[i++ % 8]);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_SnprintfE);

void BM_KTDtoaMode3(benchmark::State& aState) {
  char buffer[256];
  int32_t decpt, sign;
  char* end;
  size_t i = 0;
  for (auto _ : aState) {
    // Mode 3 counts digits after the decimal point, so 6 here pairs with %.6f in the next
    // benchmark.
    KT_dtoa(kValues[i++ % 8], 3, 6, &decpt, &sign, &end, buffer, sizeof(buffer));
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_KTDtoaMode3);

void BM_SnprintfF(benchmark::State& aState) {
  char buffer[512];
  size_t i = 0;
  for (auto _ : aState) {
    snprintf(buffer, sizeof(buffer), "%.6f", kValues[i++ % 8]);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_SnprintfF);

// Inputs for both parsers, stepped through with i++ % 5; a text added here is not reached unless
// that divisor changes too.
const char* const kTexts[] = {"0.1", "123456.789", "-2.5e-300", "6.02214076e23", "42"};

void BM_KTStrtod(benchmark::State& aState) {
  size_t i = 0;
  char* end;
  for (auto _ : aState) {
    // The parsed value goes straight into DoNotOptimize, so the call cannot be dropped as unused.
    benchmark::DoNotOptimize(KT_strtod(kTexts[i++ % 5], &end));
  }
}
BENCHMARK(BM_KTStrtod);

void BM_Strtod(benchmark::State& aState) {
  size_t i = 0;
  char* end;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(strtod(kTexts[i++ % 5], &end));
  }
}
BENCHMARK(BM_Strtod);

}  // namespace
