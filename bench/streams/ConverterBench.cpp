// The converter input stream against the obvious peer: converting the same UTF-8 bytes in one
// call with the string converter. The gap is the cost of streaming (refills, the copy out of the
// character buffer) and of checking every byte in a state machine.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kelcom/streams/bqConverterInputStream.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/strings/bqEncoding.h"

namespace {

constexpr size_t kTotal = 4 * 1024 * 1024;

std::string MakeText(bool aAscii) {
  std::string text;
  text.reserve(kTotal + 16);
  while (text.size() < kTotal) {
    text += aAscii ? "The quick brown fox jumps over the lazy dog. "
                   : "Gr\xC3\xBC\xC3\x9F"
                     "e \xE2\x82\xAC \xF0\x9F\x98\x80 caf\xC3\xA9 ";
  }
  return text;
}

void BM_ConverterStream(benchmark::State& aState) {
  const std::string text = MakeText(aState.range(0) != 0);
  std::vector<char16_t> buf(8192);
  for (auto _ : aState) {
    RefPtr<bqIInputStream> bytes;
    (void)BQ_NewByteInputStream(getter_AddRefs(bytes), text.data(), text.size(),
                                bqAssignmentType::Depend);
    RefPtr<bqIUnicharInputStream> chars;
    (void)BQ_NewUnicharInputStream(bytes, getter_AddRefs(chars));
    size_t units = 0;
    uint32_t read = 0;
    while (BQ_SUCCEEDED(chars->Read(buf.data(), uint32_t(buf.size()), &read)) && read) {
      units += read;
    }
    benchmark::DoNotOptimize(units);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(text.size()));
}

void BM_OneShotConversion(benchmark::State& aState) {
  const std::string text = MakeText(aState.range(0) != 0);
  for (auto _ : aState) {
    bqString out;
    benchmark::DoNotOptimize(AppendUtf8AsUtf16(out, text.data(), text.size(), 0));
    benchmark::DoNotOptimize(out.Length());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(text.size()));
}

BENCHMARK(BM_ConverterStream)->Arg(1)->Arg(0)->ArgName("ascii")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneShotConversion)->Arg(1)->Arg(0)->ArgName("ascii")->Unit(benchmark::kMillisecond);

}  // namespace
