// Language tags: parse, canonicalise and serialise 10,000 tags with ours and with ICU's
// uloc_forLanguageTag + uloc_canonicalize + uloc_toLanguageTag on the same tags; negotiation of
// 10 requested against 100 available locales with ours and with uloc_acceptLanguage.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unicode/uenum.h>
#include <unicode/uloc.h>

#include <string>
#include <vector>

#include "intl/components/Locale.h"
#include "intl/locale/LocaleNegotiation.h"
#include "kelcom/strings/bqString.h"

using namespace halvane::intl;

namespace {

// U_FAILURE is true only for error codes. ICU's warnings have negative values and pass.
void CheckIcu(UErrorCode aStatus, const char* aText) {
  if (U_FAILURE(aStatus)) {
    fprintf(stderr, "benchmark step failed (%s): %s\n", u_errorName(aStatus), aText);
    abort();
  }
}

// Tags of the kinds the engine meets: plain, with script and region, legacy aliases, variants
// and extensions, in mixed case.
std::vector<std::string> SampleTags() {
  const char* languages[] = {"en", "de", "FR", "zh", "sr", "iw", "ja", "pt", "tgl", "es"};
  const char* rests[] = {"",         "-US",          "-Hant-TW",     "-Latn-RS",
                         "-419",     "-u-ca-gregory", "-1996",       "-UK",
                         "-Cyrl",    "-x-private",    "-DE-u-nu-latn", "-172"};
  std::vector<std::string> tags;
  // The language changes with each step and the rest after each round of 10, so there are 120
  // combinations, repeated until the list is full. For example, i = 23 takes language 3 and rest 2
  // and gives "zh-Hant-TW".
  for (size_t i = 0; tags.size() < 10000; ++i) {
    tags.push_back(std::string(languages[i % std::size(languages)]) +
                   rests[(i / std::size(languages)) % std::size(rests)]);
  }
  return tags;
}

void BM_TagsOurs(benchmark::State& aState) {
  std::vector<std::string> tags = SampleTags();
  bqCString out;
  for (auto _ : aState) {
    size_t total = 0;
    for (const std::string& text : tags) {
      Locale tag;
      // The parser fills tag in place, and canonicalisation runs only if parsing succeeded. Either
      // failure ends the program, so a tag added to the samples has to be one that both steps
      // accept.
      if (LocaleParser::TryParse(std::span<const char>(text.data(), text.size()), tag).isErr() ||
          tag.Canonicalize().isErr()) {
        fprintf(stderr, "benchmark step failed: %s\n", text.c_str());
        abort();
      }
      tag.ToString(out);
      // Adding up the lengths makes the total depend on each result, so one DoNotOptimize after
      // the loop is enough.
      total += out.Length();
    }
    benchmark::DoNotOptimize(total);
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * int64_t(tags.size()));
}

void BM_TagsIcu(benchmark::State& aState) {
  std::vector<std::string> tags = SampleTags();
  // The capacity includes the terminating NUL. These are char arrays, so sizeof gives the same
  // number as the element count.
  char id[ULOC_FULLNAME_CAPACITY];
  char canonical[ULOC_FULLNAME_CAPACITY];
  char out[ULOC_FULLNAME_CAPACITY];
  for (auto _ : aState) {
    size_t total = 0;
    for (const std::string& text : tags) {
      // One status runs through all three calls. ICU functions do nothing once it holds a failure,
      // so the single check at the end still reports the first error.
      UErrorCode status = U_ZERO_ERROR;
      // Turns the tag into ICU's own form, for example "zh-Hant-TW" into "zh_Hant_TW", which is
      // what the canonicalising step works on.
      uloc_forLanguageTag(text.c_str(), id, sizeof id, nullptr, &status);
      uloc_canonicalize(id, canonical, sizeof canonical, &status);
      // Passing false for strict makes ICU leave out fields it cannot express in a tag instead of
      // failing.
      total += size_t(uloc_toLanguageTag(canonical, out, sizeof out, false, &status));
      CheckIcu(status, "uloc_forLanguageTag + uloc_canonicalize + uloc_toLanguageTag");
    }
    benchmark::DoNotOptimize(total);
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * int64_t(tags.size()));
}

// Both lists are plain strings that each benchmark converts to its own library's form before its
// timing loop.
struct Lists {
  std::vector<std::string> mRequested;
  std::vector<std::string> mAvailable;
};

// 10 requested and 100 available tags, with matches that need ranges and likely subtags.
Lists SampleLists() {
  Lists lists;
  lists.mRequested = {"sv-FI", "de-CH", "fr-CA", "pt", "zh-HK", "es-MX", "ja", "ko-KR", "en-GB",
                      "it"};
  const char* languages[] = {"af", "ar", "bg", "ca", "cs", "da", "de", "el", "en", "es",
                             "et", "fi", "fr", "he", "hi", "hu", "id", "it", "ja", "ko",
                             "lt", "lv", "nb", "nl", "pl", "pt", "ro", "ru", "sk", "sl",
                             "sr", "sv", "th", "tr", "uk", "vi", "zh", "ms", "hr", "is"};
  const char* regions[] = {"", "-BR", "-TW", "-US", "-CN", "-419", "-AT", "-FR", "-IN", "-MX"};
  // Forty is a multiple of ten, so without the shift of 3 per round a language would get the same
  // region each time. Language 4 shows the effect: i = 4 gives "cs-CN", i = 44 gives "cs-FR" and i
  // = 84 gives plain "cs". The first 20 languages appear three times and the others twice, without
  // duplicates.
  for (size_t i = 0; lists.mAvailable.size() < 100; ++i) {
    lists.mAvailable.push_back(std::string(languages[i % std::size(languages)]) +
                               regions[(i / std::size(languages) * 3 + i) % std::size(regions)]);
  }
  return lists;
}

void BM_NegotiateOurs(benchmark::State& aState) {
  Lists lists = SampleLists();
  bqTArray<bqCString> requested, available;
  for (const std::string& s : lists.mRequested) requested.AppendElement(bqCString(s.c_str()));
  for (const std::string& s : lists.mAvailable) available.AppendElement(bqCString(s.c_str()));
  bqCString defaultLocale("en-US");
  for (auto _ : aState) {
    // A fresh array starts each iteration empty, and its allocation and release are part of the
    // time.
    bqTArray<bqCString> result;
    negotiate_locale_lists(&requested, &available, &defaultLocale, 0, &result);
    // The lists share languages such as German and French, so an empty answer means that
    // negotiation did not work.
    if (result.IsEmpty()) abort();
    benchmark::DoNotOptimize(result.Length());
  }
}

void BM_NegotiateIcu(benchmark::State& aState) {
  Lists lists = SampleLists();
  std::vector<const char*> available;
  std::vector<std::string> ids;
  for (const std::string& s : lists.mAvailable) {
    char id[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    // Tags become ICU locale IDs, "zh-HK" turning into "zh_HK" for example. The requested list
    // below gets the same treatment, so that both sides are compared in one form.
    uloc_forLanguageTag(s.c_str(), id, sizeof id, nullptr, &status);
    CheckIcu(status, "uloc_forLanguageTag");
    ids.push_back(id);
  }
  // The pointers are taken only after ids is complete. A push_back that reallocates moves the
  // strings, and short ones keep their characters inside the object, so earlier pointers would
  // dangle.
  for (const std::string& id : ids) available.push_back(id.c_str());
  std::vector<std::string> requestedIds;
  for (const std::string& s : lists.mRequested) {
    char id[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    uloc_forLanguageTag(s.c_str(), id, sizeof id, nullptr, &status);
    CheckIcu(status, "uloc_forLanguageTag");
    requestedIds.push_back(id);
  }
  std::vector<const char*> requested;
  for (const std::string& id : requestedIds) requested.push_back(id.c_str());
  for (auto _ : aState) {
    UErrorCode status = U_ZERO_ERROR;
    // uloc_acceptLanguage walks the enumeration, so each iteration opens a new one and its cost is
    // measured too. The enumeration refers to the caller's strings, which must outlive it.
    UEnumeration* availableList =
        uenum_openCharStringsEnumeration(available.data(), int32_t(available.size()), &status);
    char result[ULOC_FULLNAME_CAPACITY];
    UAcceptResult outcome;
    int32_t length = uloc_acceptLanguage(result, sizeof result, &outcome, requested.data(),
                                         int32_t(requested.size()), availableList, &status);
    // A failure in opening the enumeration also shows up here, because the second call leaves a
    // failed status as it is.
    CheckIcu(status, "uloc_acceptLanguage");
    uenum_close(availableList);
    benchmark::DoNotOptimize(length);
  }
}

}  // namespace

BENCHMARK(BM_TagsOurs);
BENCHMARK(BM_TagsIcu);
BENCHMARK(BM_NegotiateOurs);
BENCHMARK(BM_NegotiateIcu);
BENCHMARK_MAIN();
