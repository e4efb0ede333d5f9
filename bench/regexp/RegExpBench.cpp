// The regular-expression engine against ICU's RegexMatcher and std::regex (ECMAScript grammar)
// finding every match of the same pattern in the same 1 MiB text, in the same run: a literal
// search, an alternation of 20 words, an e-mail shape, a date with named groups, a
// case-insensitive class loop and a backtracking-heavy pattern. Ours runs on the Latin-1 text and
// on its UTF-16 widening; ICU on UTF-16, std::regex on the Latin-1 bytes. Each benchmark reports
// the number of matches, which must be the same for all.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unicode/regex.h>

#include <regex>
#include <string>

#include "js/src/irregexp/RegExpAPI.h"

namespace {

using namespace js::irregexp;

// One pattern in two spellings. ICU also takes the first one, so it must be valid for both
// engines, and both spellings must match the same text or the reported counts differ.
struct Case {
  const char* name;
  const char* ours;  // our pattern
  const char* peer;  // the same pattern for std::regex (no named groups)
  RegExpFlags flags;
};

const Case kCases[] = {
    {"literal", "needle", "needle", 0},
    {"alternation20",
     "alpha|bravo|charlie|delta|echo|foxtrot|golf|hotel|india|juliet|kilo|lima|mike|november|"
     "oscar|papa|quebec|romeo|sierra|tango",
     "alpha|bravo|charlie|delta|echo|foxtrot|golf|hotel|india|juliet|kilo|lima|mike|november|"
     "oscar|papa|quebec|romeo|sierra|tango",
     0},
    {"email", "\\w+@\\w+\\.com", "\\w+@\\w+\\.com", 0},
    {"date_named", "(?<y>\\d{4})-(?<m>\\d{2})-(?<d>\\d{2})", "(\\d{4})-(\\d{2})-(\\d{2})", 0},
    {"caseless_class", "[a-z]+ing", "[a-z]+ing", kIgnoreCase},
    {"backtracking", "(a|ab)*c", "(a|ab)*c", 0},
};

// Builds the text once, from a fixed seed, so all engines and all runs search identical input.
const std::string& Text() {
  static const std::string sText = [] {
    std::string text;
    const char* words[] = {"alpha",   "lorem",      "ipsum",   "Running", "aabababx", "needle",
                           "x@y.com", "2024-05-17", "singing", "tango",   "dolor",    "sit amet"};
    uint32_t seed = 12345;
    while (text.size() < (1u << 20)) {
      // A linear congruential step that wraps modulo 2^32. The word is picked from bit 16 upward
      // and the separator from bit 8.
      seed = seed * 1103515245 + 12345;
      text += words[(seed >> 16) % (sizeof(words) / sizeof(words[0]))];
      text += (seed & 0x100) ? ' ' : '\n';
    }
    // The loop stops at or just past 1 MiB; this cuts the text to exactly that size, possibly in
    // the middle of a word.
    text.resize(1u << 20);
    return text;
  }();
  return sText;
}

const std::u16string& WideText() {
  // The words are ASCII, so each byte becomes one UTF-16 unit and both texts have the same length
  // and offsets.
  static const std::u16string sWide(Text().begin(), Text().end());
  return sWide;
}

std::u16string Widen(const char* aText) { return std::u16string(aText, aText + strlen(aText)); }

// Compiles the pattern and then finds all matches in every pass, so compile time is part of the
// result, as it is for the two peers.
void Ours(benchmark::State& aState, const Case& aCase, bool aLatin1) {
  js::LifoAlloc alloc(4096);
  Isolate isolate(&alloc, 0);
  const std::u16string pattern = Widen(aCase.ours);
  RegExpInput input;
  // Counted in characters, so one value serves both widths. Only the pointer for the chosen width
  // is set, and the program must be compiled with the same aLatin1.
  input.length = uint32_t(Text().size());
  if (aLatin1) {
    input.latin1 = reinterpret_cast<const uint8_t*>(Text().data());
  } else {
    input.twoByte = WideText().data();
  }
  int64_t matches = 0;
  for (auto _ : aState) {
    RegExpShared shared(pattern.data(), uint32_t(pattern.size()), aCase.flags);
    RegExpError error;
    if (!CompileRegExpProgram(&isolate, &shared, aLatin1, &error)) {
      fprintf(stderr, "compile failed: %s\n", aCase.name);
      abort();
    }
    // Sized after compiling, because the number of capture pairs is read from the compiled
    // pattern. Each pair takes two 32-bit offsets.
    std::string pairs(size_t(2 * shared.capturePairCount) * sizeof(int32_t), '\0');
    auto* p = reinterpret_cast<int32_t*>(pairs.data());
    matches = 0;
    uint32_t start = 0;
    // The end of the text is itself a valid start, because an empty match may sit there.
    while (start <= input.length) {
      const int32_t status = RunRegExpProgram(&isolate, &shared, input, start, p);
      // Negative means failure and zero means no further match; any other status is a match with
      // its bounds in p[0] and p[1].
      if (status < 0) abort();
      if (status == 0) break;
      matches++;
      // Goes on from the end of the match: bounds 7 and 12 give 12. An empty match at 7 gives 8,
      // since staying at 7 would find it forever.
      start = uint32_t(p[1] > p[0] ? p[1] : p[1] + 1);
    }
    benchmark::DoNotOptimize(matches);
  }
  aState.counters["matches"] = double(matches);
  // The Latin-1 size is used for the UTF-16 runs too, which keeps the rates comparable per
  // character, not per byte of memory read.
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(Text().size()));
}

void Icu(benchmark::State& aState, const Case& aCase) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString pattern(aCase.ours);
  // This constructor aliases the buffer instead of copying it, and false says that no terminator
  // is promised. The static wide text outlives it.
  icu::UnicodeString text(false, reinterpret_cast<const UChar*>(WideText().data()),
                          int32_t(WideText().size()));
  int64_t matches = 0;
  for (auto _ : aState) {
    // Building the matcher from the pattern compiles it, so that cost is inside the loop.
    icu::RegexMatcher matcher(pattern, text,
                              (aCase.flags & kIgnoreCase) ? UREGEX_CASE_INSENSITIVE : 0, status);
    if (U_FAILURE(status)) abort();
    matches = 0;
    while (matcher.find(status)) matches++;
    benchmark::DoNotOptimize(matches);
  }
  aState.counters["matches"] = double(matches);
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(Text().size()));
}

void StdRegex(benchmark::State& aState, const Case& aCase) {
  auto flags = std::regex::ECMAScript;
  if (aCase.flags & kIgnoreCase) flags |= std::regex::icase;
  int64_t matches = 0;
  for (auto _ : aState) {
    std::regex re(aCase.peer, flags);
    matches = 0;
    // The iterator steps past empty matches by itself, so no manual advance is needed here.
    for (auto it = std::sregex_iterator(Text().begin(), Text().end(), re);
         it != std::sregex_iterator(); ++it) {
      matches++;
    }
    benchmark::DoNotOptimize(matches);
  }
  aState.counters["matches"] = double(matches);
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(Text().size()));
}

// Runs during static initialization, before main() starts the benchmarks, and registers four for
// each of the six cases. The lambdas hold references to elements of kCases, which stay valid
// because the array has static storage.
const bool sRegistered = [] {
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark((std::string("Ours_Latin1/") + c.name).c_str(),
                                 [&c](benchmark::State& s) { Ours(s, c, true); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Ours_UTF16/") + c.name).c_str(),
                                 [&c](benchmark::State& s) { Ours(s, c, false); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("IcuRegexMatcher/") + c.name).c_str(),
                                 [&c](benchmark::State& s) { Icu(s, c); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("StdRegex/") + c.name).c_str(),
                                 [&c](benchmark::State& s) { StdRegex(s, c); })
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
