// Appending, assigning, copying, finding (both widths) and UTF-8/UTF-16 conversion: the engine
// strings against std::string / std::u16string, and the converters against ICU's.
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <string>

#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqString.h"

namespace {

const char kChunk[] = "sixteen-byte-txt";
// The array's size counts its terminating zero: 17 - 1 = 16 bytes, so 1000 appends build a
// 16,000-byte string.
constexpr size_t kChunkLength = sizeof(kChunk) - 1;

void BM_Append_bqCString(benchmark::State& aState) {
  for (auto _ : aState) {
    // Made anew in each pass, so the time includes growth from empty and the destructor; the
    // std::string twin does the same.
    bqCString s;
    for (int i = 0; i < 1000; ++i) {
      s.AppendChars(kChunk, kChunkLength);
    }
    benchmark::DoNotOptimize(s.Data());
  }
}
BENCHMARK(BM_Append_bqCString);

void BM_Append_stdstring(benchmark::State& aState) {
  for (auto _ : aState) {
    std::string s;
    for (int i = 0; i < 1000; ++i) {
      s.append(kChunk, kChunkLength);
    }
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_Append_stdstring);

const std::string kText100(100, 'q');

void BM_AssignChars_bqCString(benchmark::State& aState) {
  // Lives outside the loop, so from the second pass on each assignment overwrites a string that
  // already holds the same 100 characters, unlike the append benchmarks, which start from empty.
  bqCString s;
  for (auto _ : aState) {
    s.AssignChars(kText100.data(), kText100.size());
    benchmark::DoNotOptimize(s.Data());
  }
}
BENCHMARK(BM_AssignChars_bqCString);

void BM_AssignChars_stdstring(benchmark::State& aState) {
  std::string s;
  for (auto _ : aState) {
    s.assign(kText100.data(), kText100.size());
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_AssignChars_stdstring);

void BM_Copy_bqCString(benchmark::State& aState) {
  bqCString src(std::string(aState.range(0), 'c').c_str());
  for (auto _ : aState) {
    bqCString copy(src);
    benchmark::DoNotOptimize(copy.Data());
  }
}
BENCHMARK(BM_Copy_bqCString)->Arg(100)->Arg(10000);

void BM_Copy_stdstring(benchmark::State& aState) {
  std::string src(aState.range(0), 'c');
  for (auto _ : aState) {
    std::string copy(src);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_Copy_stdstring)->Arg(100)->Arg(10000);

std::string Haystack() {
  std::string text;
  // Each repetition is 56 bytes, so the loop stops after 1171 of them at 65,576 bytes, and the
  // needle starts at that index. The filler has an n twice per repetition but never ne, so a
  // search meets false starts and finds its only match at the very end.
  while (text.size() < 65536) {
    text += "lorem ipsum dolor sit amet, consectetur adipiscing elit ";
  }
  return text + "needle";
}

void BM_Find_bqCString(benchmark::State& aState) {
  std::string text = Haystack();
  bqCString hay(text.data(), text.size());
  bqDependentCString needle("needle");
  for (auto _ : aState) {
    benchmark::DoNotOptimize(hay.IndexOfString(needle));
  }
}
BENCHMARK(BM_Find_bqCString);

void BM_Find_stdstring(benchmark::State& aState) {
  std::string hay = Haystack();
  for (auto _ : aState) {
    benchmark::DoNotOptimize(hay.find("needle"));
  }
}
BENCHMARK(BM_Find_stdstring);

// 16-bit text: a unit and a pattern near the end of 32 Ki units.
std::u16string WideHaystack() {
  std::u16string text;
  // 586 repetitions of 56 units make 32,816, so needle starts there and the single unit U+00E9
  // sits at 32,822. Neither occurs in the filler, so both searches have to cross all of it.
  while (text.size() < 32768) {
    text += u"lorem ipsum dolor sit amet, consectetur adipiscing elit ";
  }
  return text + u"needle\u00E9";
}

void BM_FindWide_bqString(benchmark::State& aState) {
  std::u16string text = WideHaystack();
  bqString hay(text.data(), text.size());
  bqDependentString needle(u"needle");
  for (auto _ : aState) {
    benchmark::DoNotOptimize(hay.IndexOfString(needle));
    benchmark::DoNotOptimize(hay.IndexOfChar(u'\u00E9'));
  }
}
BENCHMARK(BM_FindWide_bqString);

void BM_FindWide_stdu16string(benchmark::State& aState) {
  std::u16string hay = WideHaystack();
  for (auto _ : aState) {
    benchmark::DoNotOptimize(hay.find(u"needle"));
    benchmark::DoNotOptimize(hay.find(u'\u00E9'));
  }
}
BENCHMARK(BM_FindWide_stdu16string);

void BM_AppendChar_bqCString(benchmark::State& aState) {
  for (auto _ : aState) {
    bqCString s;
    for (int i = 0; i < 1000; ++i) {
      s.AppendChar(char('a' + i % 26));
    }
    benchmark::DoNotOptimize(s.Data());
  }
}
BENCHMARK(BM_AppendChar_bqCString);

void BM_AppendChar_stdstring(benchmark::State& aState) {
  for (auto _ : aState) {
    std::string s;
    for (int i = 0; i < 1000; ++i) {
      s.push_back(char('a' + i % 26));
    }
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_AppendChar_stdstring);

std::string MixedUtf8() {
  std::string text;
  while (text.size() < 16384) {
    // One repetition is 44 bytes and holds sequences of one, two, three and four bytes; it becomes
    // 36 UTF-16 units, as the four-byte one needs a surrogate pair. 373 repetitions give 16,412
    // bytes. A hex escape runs on through any hex digits that follow, so the next character must
    // not be one; the v here is not.
    text +=
        "plain ascii words, caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 ";
  }
  return text;
}

std::u16string AsciiUtf16() { return std::u16string(16384, u'a'); }

void BM_Utf8ToUtf16_bq(benchmark::State& aState) {
  std::string src = MixedUtf8();
  bqString dest;
  for (auto _ : aState) {
    AppendUtf8AsUtf16(dest, src.data(), src.size(), 0);
    benchmark::DoNotOptimize(dest.Data());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Utf8ToUtf16_bq);

void BM_Utf8ToUtf16_icu(benchmark::State& aState) {
  std::string src = MixedUtf8();
  std::u16string dest;
  for (auto _ : aState) {
    // UTF-16 never needs more units than UTF-8 has bytes, and one more leaves room for the
    // terminator, so no sizing call is needed. The resize below shrinks the string, so each later
    // pass zero-fills the regrown tail within the timed loop.
    dest.resize(src.size() + 1);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(dest.data(), int32_t(dest.size()), &length, src.data(),
                         int32_t(src.size()), 0xFFFD, nullptr, &status);
    dest.resize(size_t(length));
    benchmark::DoNotOptimize(dest.data());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Utf8ToUtf16_icu);

template <bool kAscii>
void BM_Utf16ToUtf8_bq(benchmark::State& aState) {
  std::u16string src;
  if constexpr (kAscii) {
    src = AsciiUtf16();
  } else {
    // The engine's converter makes the mixed input for this benchmark and for the ICU one, before
    // timing, so both encode the same units.
    bqString wide;
    std::string utf8 = MixedUtf8();
    AppendUtf8AsUtf16(wide, utf8.data(), utf8.size(), 0);
    src.assign(wide.Data(), wide.Length());
  }
  bqCString dest;
  for (auto _ : aState) {
    AppendUtf16AsUtf8(dest, src.data(), src.size(), 0);
    benchmark::DoNotOptimize(dest.Data());
  }
  // A UTF-16 unit is two bytes, so the ASCII input counts as 16,384 * 2 = 32,768 bytes per pass.
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(src.size() * 2));
}
BENCHMARK(BM_Utf16ToUtf8_bq<false>)->Name("BM_Utf16ToUtf8_bq/mixed");
BENCHMARK(BM_Utf16ToUtf8_bq<true>)->Name("BM_Utf16ToUtf8_bq/ascii");

template <bool kAscii>
void BM_Utf16ToUtf8_icu(benchmark::State& aState) {
  std::u16string src;
  if constexpr (kAscii) {
    src = AsciiUtf16();
  } else {
    bqString wide;
    std::string utf8 = MixedUtf8();
    AppendUtf8AsUtf16(wide, utf8.data(), utf8.size(), 0);
    src.assign(wide.Data(), wide.Length());
  }
  std::string dest;
  for (auto _ : aState) {
    // One unit encodes to at most three bytes, and a surrogate pair to four for two units, so
    // three per unit plus a terminator suffices. For the ASCII input that is 49,153 bytes, of
    // which 16,384 are kept.
    dest.resize(src.size() * 3 + 1);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(dest.data(), int32_t(dest.size()), &length, src.data(), int32_t(src.size()),
                       0xFFFD, nullptr, &status);
    dest.resize(size_t(length));
    benchmark::DoNotOptimize(dest.data());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(src.size() * 2));
}
BENCHMARK(BM_Utf16ToUtf8_icu<false>)->Name("BM_Utf16ToUtf8_icu/mixed");
BENCHMARK(BM_Utf16ToUtf8_icu<true>)->Name("BM_Utf16ToUtf8_icu/ascii");

}  // namespace
