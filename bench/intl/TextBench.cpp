// The text services against the obvious direct peer in the same run: line breaking 1 MB of mixed
// text against ICU's line break iterator, upper-casing it against u_strToUpper, bundle lookups
// against a hash map of the same properties, and hyphenation against the textbook pattern walk
// over a hash map of the same patterns.
#include <benchmark/benchmark.h>
#include <unicode/ubrk.h>
#include <unicode/ustring.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchCheck.h"
#include "intl/hyphenation/HyphenationCompiler.h"
#include "intl/hyphenation/HyphenationTable.h"
#include "intl/hyphenation/tests/TextbookHyphenator.h"
#include "intl/lwbrk/Segmentation.h"
#include "intl/strres/StringBundle.h"
#include "intl/unicharutil/CaseMapping.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace {

using namespace halvane;

// About 1 MB (as UTF-16) of Latin, Greek, CJK and Arabic words with spaces and punctuation.
const std::u16string& MixedText() {
  // The lambda runs once, on the first call, and later calls share the string. Callers fetch it
  // before their timing loop.
  static const std::u16string text = [] {
    const std::u16string words[] = {u"Hyphenation",
                                    u"of",
                                    u"words,",
                                    u"\u03BA\u03B1\u03BB\u03B7\u03BC\u03AD\u03C1\u03B1",
                                    u"\u4E16\u754C\u4F60\u597D\u3002",
                                    u"\u0645\u0631\u062D\u0628\u0627",
                                    u"caf\u00E9-au-lait.",
                                    u"\u00DCBER",
                                    u"(test)"};
    std::u16string out;
    // The limit is in UTF-16 units: 512 * 1024 units of two bytes are 1 MiB. The last word may run
    // slightly past it.
    for (size_t i = 0; out.size() < 512 * 1024; ++i) {
      // The 9 has to match the number of entries in words.
      out += words[i % 9];
      out += u' ';
    }
    return out;
  }();
  return text;
}

void BM_LineBreakPositions(benchmark::State& aState) {
  const std::u16string& text = MixedText();
  // One byte per UTF-16 unit, the same layout that the ICU benchmark fills, so both produce a
  // comparable result.
  std::vector<uint8_t> breaks(text.size());
  for (auto _ : aState) {
    intl::ComputeBreakPositions(text.data(), uint32_t(text.size()), intl::WordBreakRule::Normal,
                                intl::LineBreakRule::Auto, false, breaks.data());
    benchmark::DoNotOptimize(breaks.data());
  }
  // Two bytes per UTF-16 unit.
  aState.SetBytesProcessed(int64_t(aState.iterations()) * text.size() * 2);
}
BENCHMARK(BM_LineBreakPositions);

void BM_IcuLineBreak(benchmark::State& aState) {
  const std::u16string& text = MixedText();
  std::vector<uint8_t> breaks(text.size());
  for (auto _ : aState) {
    UErrorCode status = U_ZERO_ERROR;
    // Opening and closing the iterator happen in the loop, so ICU's setup for a new text is part
    // of its time.
    UBreakIterator* it =
        ubrk_open(UBRK_LINE, "@lb=strict", reinterpret_cast<const UChar*>(text.data()),
                  int32_t(text.size()), &status);
    if (U_FAILURE(status)) abort();
    // The loop below writes only ones, so marks from the previous iteration have to be cleared
    // first.
    std::fill(breaks.begin(), breaks.end(), 0);
    // ubrk_first returns 0, so the start of the text is marked as well. The last boundary equals
    // the text length, which has no slot in breaks, and the size test stops there. The sign test
    // comes first because UBRK_DONE is -1 and would become a huge value in the cast.
    for (int32_t pos = ubrk_first(it); pos >= 0 && size_t(pos) < text.size(); pos = ubrk_next(it)) {
      breaks[pos] = 1;
    }
    ubrk_close(it);
    benchmark::DoNotOptimize(breaks.data());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * text.size() * 2);
}
BENCHMARK(BM_IcuLineBreak);

void BM_ToUpperCase(benchmark::State& aState) {
  const std::u16string& text = MixedText();
  // The copy into the engine's string type is made before timing.
  bqString source(text.data(), text.size());
  bqString upper;
  for (auto _ : aState) {
    unicode::ToUpperCase(source, upper);
    benchmark::DoNotOptimize(upper.get());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * text.size() * 2);
}
BENCHMARK(BM_ToUpperCase);

void BM_IcuStrToUpper(benchmark::State& aState) {
  const std::u16string& text = MixedText();
  // Upper-casing can lengthen text, as when a sharp s becomes SS, so the buffer has twice the
  // input length. If it were too small, ICU would report an overflow and the run would abort.
  std::vector<UChar> out(text.size() * 2);
  for (auto _ : aState) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length =
        u_strToUpper(out.data(), int32_t(out.size()), reinterpret_cast<const UChar*>(text.data()),
                     int32_t(text.size()), "", &status);
    if (U_FAILURE(status)) abort();
    benchmark::DoNotOptimize(length);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * text.size() * 2);
}
BENCHMARK(BM_IcuStrToUpper);

// 1,000 keys in a ".properties" file, read through a bundle and through a hash map.
struct Properties {
  std::string mPath;
  std::vector<std::string> mKeys;
  std::unordered_map<std::string, std::u16string> mMap;
};
const Properties& ThousandKeys() {
  static const Properties properties = [] {
    Properties p;
    // The process ID keeps benchmark runs that overlap in time from writing to the same file.
    p.mPath = "/tmp/vornix_bench_strings_" + std::to_string(getpid()) + ".properties";
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      std::string key = "bench.key." + std::to_string(i);
      std::string value = "Value number " + std::to_string(i) + " of the bundle";
      text += key + "=" + value + "\n";
      p.mKeys.push_back(key);
      // Copying char by char into UTF-16 is correct only because the values are plain ASCII.
      p.mMap.emplace(key, std::u16string(value.begin(), value.end()));
    }
    FILE* file = fopen(p.mPath.c_str(), "w");
    if (!file) abort();
    fwrite(text.data(), 1, text.size(), file);
    // Closing flushes the buffered text, so a bundle that opens the path later finds it on disk.
    fclose(file);
    return p;
  }();
  return properties;
}

void BM_GetStringFromName(benchmark::State& aState) {
  // The library may call a benchmark function several times while it settles on an iteration
  // count. The static makes this setup happen only once.
  static bool initialised = [] {
    MarkCurrentThreadAsMain();
    LogModuleManager::Init(0, nullptr);
    return true;
  }();
  (void)initialised;
  const Properties& properties = ThousandKeys();
  void* raw = nullptr;
  BENCH_CHECK(intl::StringBundleService::Create(bqIStringBundleService::kIID, &raw));
  // The void pointer holds the interface that was asked for, so it is cast back to that interface
  // first and only then down to the class; a direct cast would skip any pointer adjustment between
  // the two. dont_AddRef takes over the reference from Create without adding another.
  RefPtr<intl::StringBundleService> service = RefPtr<intl::StringBundleService>::dont_AddRef(
      static_cast<intl::StringBundleService*>(static_cast<bqIStringBundleService*>(raw)));
  bqCOMPtr<bqIStringBundle> bundle;
  const std::string url = "file:///C:" + properties.mPath;
  BENCH_CHECK(service->CreateBundle(url.c_str(), getter_AddRefs(bundle)));
  bqString value;
  // One lookup ahead of the loop keeps any work that is put off until first use out of the time.
  BENCH_CHECK(bundle->GetStringFromName(properties.mKeys[0].c_str(), value));
  for (auto _ : aState) {
    for (const std::string& key : properties.mKeys) {
      BENCH_CHECK(bundle->GetStringFromName(key.c_str(), value));
      benchmark::DoNotOptimize(value.get());
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * 1000);
}
BENCHMARK(BM_GetStringFromName);

void BM_UnorderedMapLookup(benchmark::State& aState) {
  const Properties& properties = ThousandKeys();
  std::u16string value;
  for (auto _ : aState) {
    for (const std::string& key : properties.mKeys) {
      // The assignment copies the value, as a counterpart to the bundle call that fills in the
      // caller's string. The at call would throw for an unknown key, but the keys come from the
      // same list as the map.
      value = properties.mMap.at(key);
      benchmark::DoNotOptimize(value.data());
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * 1000);
}
BENCHMARK(BM_UnorderedMapLookup);

const char kPatterns[] = "/usr/share/hyphen/hyph_en_US.dic";

const std::vector<std::string>& TenThousandWords() {
  static const std::vector<std::string> words = [] {
    const char* stems[] = {"hyphenation", "computer",     "algorithm",     "international",
                           "dictionary",  "segmentation", "bidirectional", "recognize",
                           "pattern",     "table"};
    const char* suffixes[] = {"", "s", "ing", "ed", "ly", "ness", "ation", "er", "ism", "ful"};
    std::vector<std::string> out;
    for (int i = 0; i < 10000; ++i) {
      // The three indexes move at different speeds, which gives 300 distinct words. For example, i
      // = 123 takes stem 3, suffix 2 and one extra letter: "internationalinga".
      out.push_back(std::string(stems[i % 10]) + suffixes[(i / 10) % 10] +
                    std::string(size_t(i / 100 % 3), 'a'));
    }
    return out;
  }();
  return words;
}

void BM_HyphenateWords(benchmark::State& aState) {
  // The patterns are compiled once, before timing. Without a table the benchmark is reported as
  // skipped, and the return keeps the code below from using the empty optional.
  std::optional<std::vector<uint8_t>> table = hyphenation::CompileFile(kPatterns, false);
  if (!table) {
    aState.SkipWithError("hyphen-en-us is not installed");
    return;
  }
  const std::vector<std::string>& words = TenThousandWords();
  // The longest word has 20 letters (13 of stem, 5 of suffix and 2 extra), so 64 values are ample.
  // The buffer is reused for all words.
  std::vector<uint8_t> values(64);
  for (auto _ : aState) {
    for (const std::string& word : words) {
      int32_t count = hyphenation::FindHyphenValuesChecked(table->data(), table->size(),
                                                           word.data(), uint32_t(word.size()),
                                                           values.data(), uint32_t(values.size()));
      benchmark::DoNotOptimize(count);
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * words.size());
}
BENCHMARK(BM_HyphenateWords);

void BM_TextbookPatternWalk(benchmark::State& aState) {
  hyphenation::TextbookHyphenator reference(kPatterns);
  // A pattern count of zero is taken to mean that the file is not there.
  if (reference.PatternCount() == 0) {
    aState.SkipWithError("hyphen-en-us is not installed");
    return;
  }
  const std::vector<std::string>& words = TenThousandWords();
  for (auto _ : aState) {
    for (const std::string& word : words) {
      // Each call returns a new vector, so its allocation is part of the time, unlike the reused
      // buffer in BM_HyphenateWords.
      std::vector<uint8_t> values = reference.Values(word);
      benchmark::DoNotOptimize(values.data());
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * words.size());
}
BENCHMARK(BM_TextbookPatternWalk);

}  // namespace
