/*
 * Times the conversion of 1 MB of two-byte script text to UTF-8 against ICU's converter on the
 * same text. Both sides build the text before timing, fill a new destination in each iteration and
 * report throughput in bytes of UTF-16 input, so their rates compare directly.
 */
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "js/kelbridge/ScriptStringView.h"
#include "js/kelbridge/tests/ScriptStringTestSupport.h"

namespace {

// 1 MB of two-byte text mixing ASCII, Latin, CJK and surrogate pairs.
std::u16string MixedText() {
  // The last character lies above U+FFFF, so it takes two UTF-16 units and four UTF-8 bytes.
  const std::u16string piece = u"plain ascii, caf\u00E9 na\u00EFve, \u4E2D\u6587 \U0001F600 ";
  std::u16string text;
  while (text.size() * 2 < (1 << 20)) text += piece;
  return text;
}

void BM_AssignJSStringToUTF8(benchmark::State& aState) {
  const std::u16string text = MixedText();
  kbr::testing::TestStringCell cell(0, text.data(), uint32_t(text.size()));
  kbr::testing::TestContext cx;
  const kbr::LinearJSStringView view(cell.String(), kbr::testing::TestContext::Report, &cx);
  for (auto _ : aState) {
    bqCString dest;
    if (!kbr::AssignJSStringToUTF8(view, dest)) abort();
    benchmark::DoNotOptimize(dest.Data());
  }
  aState.SetBytesProcessed(aState.iterations() * text.size() * 2);
}
BENCHMARK(BM_AssignJSStringToUTF8)->Unit(benchmark::kMicrosecond);

// The peer: ICU into a buffer of the same worst-case size, shrunk to the result.
void BM_IcuStrToUTF8(benchmark::State& aState) {
  const std::u16string text = MixedText();
  for (auto _ : aState) {
    // Three bytes per unit is the worst case: a single unit needs at most three, and a surrogate
    // pair needs four for two.
    std::string dest(text.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(dest.data(), int32_t(dest.size()), &length,
                reinterpret_cast<const UChar*>(text.data()), int32_t(text.size()), &status);
    if (U_FAILURE(status)) abort();
    dest.resize(size_t(length));
    benchmark::DoNotOptimize(dest.data());
  }
  aState.SetBytesProcessed(aState.iterations() * text.size() * 2);
}
BENCHMARK(BM_IcuStrToUTF8)->Unit(benchmark::kMicrosecond);

}  // namespace
