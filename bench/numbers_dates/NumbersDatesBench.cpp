// Shortest number text and text to number over a table of a million doubles, and the local
// calendar fields of a million instants (what a Date's local getters compute on a cache miss).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "double-conversion/double-conversion.h"
#include "js/src/builtin/Date.h"
#include "js/src/vm/DateTimeInfo.h"
#include "js/src/vm/NumberText.h"

namespace {

// Three lazily built tables feed the benchmarks: Doubles for formatting, Texts for parsing and
// Instants for calendar fields. Texts is derived from Doubles, so the parsers read the numbers the
// formatters write. Each benchmark fetches its table before the timed loop, which keeps building
// it out of the result. The random generators have fixed seeds, so runs see the same input.
constexpr size_t kCount = 1000000;

const std::vector<double>& Doubles() {
  static const std::vector<double> values = [] {
    std::mt19937_64 rng(105);
    std::vector<double> v;
    v.reserve(kCount);
    for (size_t i = 0; i < kCount; ++i) {
      // Taking the index modulo 4 gives each kind of number exactly 250,000 entries and
      // interleaves them, so the kind changes from one value to the next.
      switch (i % 4) {
        case 0:  // integers
          // The cast to int64_t comes before the subtraction because unsigned arithmetic would
          // wrap below zero. The range is -1,000,000 to 999,999.
          v.push_back(double(int64_t(rng() % 2000000) - 1000000));
          break;
        case 1:  // short decimals
          // Converting to double first makes this a floating-point division: 12345 gives 123.45.
          // Values run from 0 to 999.99.
          v.push_back(double(rng() % 100000) / 100);
          break;
        case 2: {  // any finite bit pattern
          uint64_t bits = rng();
          double d;
          memcpy(&d, &bits, sizeof d);
          // A random pattern can be an infinity or a NaN, which would take a trivial path through
          // the formatters, so 1.5 stands in for those.
          v.push_back(std::isfinite(d) ? d : 1.5);
          break;
        }
        default:
          // Shifting by 11 leaves 53 bits, which a double holds exactly. The cast to int lets the
          // exponent go negative, from -100 to 99.
          v.push_back(std::ldexp(double(rng() >> 11), int(rng() % 200) - 100));
      }
    }
    return v;
  }();
  return values;
}

const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    t.reserve(kCount);
    char buffer[js::kNumberCStringSize];
    // Each text is copied into the vector before the next conversion can reuse the buffer.
    for (double d : Doubles()) t.emplace_back(js::NumberToCString(buffer, d));
    return t;
  }();
  return texts;
}

void BM_ToShortest_Ours(benchmark::State& aState) {
  const auto& values = Doubles();
  char buffer[js::kNumberCStringSize];
  for (auto _ : aState) {
    for (double d : values) benchmark::DoNotOptimize(js::NumberToCString(buffer, d));
  }
  aState.SetItemsProcessed(int64_t(aState.iterations() * values.size()));
}
BENCHMARK(BM_ToShortest_Ours)->Unit(benchmark::kMillisecond);

void BM_ToShortest_DoubleConversion(benchmark::State& aState) {
  const auto& values = Doubles();
  const auto& conv = double_conversion::DoubleToStringConverter::EcmaScriptConverter();
  char buffer[64];
  for (auto _ : aState) {
    for (double d : values) {
      // The builder is made anew for each value and writes from the start of the same buffer.
      // Finalize adds the terminator and returns the text.
      double_conversion::StringBuilder builder(buffer, sizeof buffer);
      conv.ToShortest(d, &builder);
      benchmark::DoNotOptimize(builder.Finalize());
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations() * values.size()));
}
BENCHMARK(BM_ToShortest_DoubleConversion)->Unit(benchmark::kMillisecond);

void BM_ToShortest_ToChars(benchmark::State& aState) {
  const auto& values = Doubles();
  char buffer[64];
  for (auto _ : aState) {
    for (double d : values) {
      // Gives the shortest text that reads back as the same double, choosing between fixed and
      // exponent form by length, so its spelling can differ from JavaScript's: 100000 becomes
      // 1e+05. No terminator is written; ptr marks the end.
      auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
      benchmark::DoNotOptimize(result.ptr);
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations() * values.size()));
}
BENCHMARK(BM_ToShortest_ToChars)->Unit(benchmark::kMillisecond);

void BM_FromText_Ours(benchmark::State& aState) {
  const auto& texts = Texts();
  for (auto _ : aState) {
    for (const std::string& s : texts) {
      benchmark::DoNotOptimize(
          js::ParseNumberLatin1(reinterpret_cast<const js::NumberLatin1Char*>(s.data()), s.size()));
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations() * texts.size()));
}
BENCHMARK(BM_FromText_Ours)->Unit(benchmark::kMillisecond);

void BM_FromText_DoubleConversion(benchmark::State& aState) {
  const auto& texts = Texts();
  // The 0.0 is the result for empty input and the NaN the result for text that is not a number.
  // Neither case occurs here, since the table holds the texts of finite numbers.
  double_conversion::StringToDoubleConverter conv(
      double_conversion::StringToDoubleConverter::ALLOW_LEADING_SPACES |
          double_conversion::StringToDoubleConverter::ALLOW_TRAILING_SPACES,
      0.0, std::numeric_limits<double>::quiet_NaN(), "Infinity", "NaN");
  for (auto _ : aState) {
    for (const std::string& s : texts) {
      int processed;
      benchmark::DoNotOptimize(conv.StringToDouble(s.data(), int(s.size()), &processed));
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations() * texts.size()));
}
BENCHMARK(BM_FromText_DoubleConversion)->Unit(benchmark::kMillisecond);

void BM_FromText_FromChars(benchmark::State& aState) {
  const auto& texts = Texts();
  for (auto _ : aState) {
    for (const std::string& s : texts) {
      double d;
      // from_chars takes neither leading spaces nor a leading plus sign, and the table has
      // neither. It leaves d unset on failure, so d is meaningful because the texts parse.
      std::from_chars(s.data(), s.data() + s.size(), d);
      benchmark::DoNotOptimize(d);
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations() * texts.size()));
}
BENCHMARK(BM_FromText_FromChars)->Unit(benchmark::kMillisecond);

const std::vector<int64_t>& Instants() {
  static const std::vector<int64_t> instants = [] {
    // The zone has to be in the environment before tzset and ForceTimeZoneReset run, so that the C
    // library and the engine both compute with New York rules. The change applies to the whole
    // process.
    setenv("TZ", "America/New_York", 1);
    tzset();
    js::ForceTimeZoneReset();
    std::mt19937_64 rng(7);
    std::vector<int64_t> v;
    // The start value is midnight UTC on 1 January 1900. The span is 73,049 days of 86,400,000 ms,
    // which is 200 years with 49 leap days, so the last possible instant falls just before 2100.
    v.reserve(kCount);
    // 1900 to 2100.
    for (size_t i = 0; i < kCount; ++i)
      v.push_back(-2208988800000 + int64_t(rng() % 6311433600000));
    return v;
  }();
  return instants;
}

void BM_LocalFields_Ours(benchmark::State& aState) {
  const auto& instants = Instants();
  for (auto _ : aState) {
    for (int64_t t : instants) {
      // The offset is looked up for the UTC instant and added to it, and the sum is then split as
      // if it were UTC. At t = 0 New York is at -18,000,000 ms, which gives 19:00 on 31 December
      // 1969.
      int64_t local = t + js::LocalOffsetMilliseconds(t, js::DateTimeInfo::TimeKind::Utc);
      benchmark::DoNotOptimize(js::CivilDateFromMillis(local));
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations() * instants.size()));
}
BENCHMARK(BM_LocalFields_Ours)->Unit(benchmark::kMillisecond);

void BM_LocalFields_Localtime(benchmark::State& aState) {
  const auto& instants = Instants();
  for (auto _ : aState) {
    for (int64_t t : instants) {
      // localtime_r works in whole seconds, so the milliseconds are dropped: 1500 becomes 1.
      time_t seconds = time_t(t / 1000);
      struct tm fields;
      benchmark::DoNotOptimize(localtime_r(&seconds, &fields));
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations() * instants.size()));
}
BENCHMARK(BM_LocalFields_Localtime)->Unit(benchmark::kMillisecond);

}  // namespace
