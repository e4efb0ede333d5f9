// Formatting and collation against the ICU calls they wrap, on the same inputs: 100,000 doubles
// through the number formatter against unumf_formatDouble with the same skeleton; 100,000 dates
// through the date format against udat_format with the same pattern; 100,000 title pairs through
// the "locale" collation against ucol_strcollUTF8 with the same collator settings.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unicode/ucol.h>
#include <unicode/udat.h>
#include <unicode/unumberformatter.h>

#include <string>
#include <vector>

#include "intl/components/AppCollator.h"
#include "intl/components/DateTimeFormat.h"
#include "intl/components/NumberFormat.h"

using namespace halvane::intl;

namespace {

// Measures the formatting and collation wrappers and, beside each, direct ICU calls with matching
// settings. Sample data is generated by fixed rules, so both sides of a pair work through the same
// values. Formatters, collators and statements are made before the timed loop, and each iteration
// handles the whole sample. Collation is timed through an in-memory SQLite database on both sides,
// so the cost of binding and stepping is in both results. A step that fails its check aborts the
// program.
constexpr int kCount = 100000;

// U_FAILURE lets warnings through, such as the one ICU sets when a locale falls back to its parent
// or the default.
void CheckIcu(UErrorCode aStatus, const char* aText) {
  if (U_FAILURE(aStatus)) {
    fprintf(stderr, "benchmark step failed (%s): %s\n", u_errorName(aStatus), aText);
    abort();
  }
}
void Check(bool aOk, const char* aText) {
  if (!aOk) {
    fprintf(stderr, "benchmark step failed: %s\n", aText);
    abort();
  }
}

std::vector<double> SampleDoubles() {
  std::vector<double> values;
  uint64_t seed = 1;
  for (int i = 0; i < kCount; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // 53 bits remain after the shift, as many as a double holds exactly. Dividing by 2^40 gives 0
    // up to 8192, so values run from -4000 to just under 4192.
    values.push_back(double(seed >> 11) / double(1ull << 40) - 4000.0);
  }
  return values;
}

NumberFormatOptions SampleOptions() {
  NumberFormatOptions options;
  options.mFractionDigits = NumberFormatOptions::DigitRange{0, 2};
  return options;
}

void BM_NumbersOurs(benchmark::State& aState) {
  std::vector<double> values = SampleDoubles();
  ICUError error;
  std::unique_ptr<NumberFormat> format = NumberFormat::TryCreate("de", SampleOptions(), &error);
  Check(bool(format), "NumberFormat::TryCreate");
  for (auto _ : aState) {
    size_t total = 0;
    for (double v : values) {
      std::u16string_view text;
      Check(format->Format(v, &text).isOk(), "NumberFormat::Format");
      total += text.size();
    }
    benchmark::DoNotOptimize(total);
  }
}

void BM_NumbersIcu(benchmark::State& aState) {
  std::vector<double> values = SampleDoubles();
  NumberFormatterSkeleton skeleton(SampleOptions());
  UErrorCode status = U_ZERO_ERROR;
  UNumberFormatter* formatter = unumf_openForSkeletonAndLocale(
      reinterpret_cast<const UChar*>(skeleton.Chars()), int32_t(skeleton.Length()), "de", &status);
  UFormattedNumber* result = unumf_openResult(&status);
  // One check covers both calls above, since an ICU function given a failed status returns without
  // doing its work.
  CheckIcu(status, "unumf_openForSkeletonAndLocale");
  for (auto _ : aState) {
    size_t total = 0;
    for (double v : values) {
      unumf_formatDouble(formatter, v, result, &status);
      int32_t length = 0;
      const UChar* text = ufmtval_getString(unumf_resultAsValue(result, &status), &length, &status);
      CheckIcu(status, "unumf_formatDouble");
      benchmark::DoNotOptimize(text);
      total += size_t(length);
    }
    benchmark::DoNotOptimize(total);
  }
  unumf_closeResult(result);
  unumf_close(formatter);
}

constexpr char16_t kPattern[] = u"EEEE, d. MMMM y HH:mm:ss";

void BM_DatesOurs(benchmark::State& aState) {
  ICUError error;
  std::unique_ptr<IntlDateTimeFormat> format =
      IntlDateTimeFormat::CreateFromPattern("de", kPattern, u"Europe/Berlin", &error);
  Check(bool(format), "IntlDateTimeFormat::CreateFromPattern");
  bqString out;
  for (auto _ : aState) {
    size_t total = 0;
    for (int i = 0; i < kCount; ++i) {
      // A step is a seventh of a day, about 3 h 26 min, so the sample covers some 39 years, with
      // summer and winter time.
      Check(format->Format(1.6e12 + double(i) * 86400000.0 / 7, out).isOk(), "Format");
      total += out.Length();
    }
    benchmark::DoNotOptimize(total);
  }
}

void BM_DatesIcu(benchmark::State& aState) {
  UErrorCode status = U_ZERO_ERROR;
  // UDAT_PATTERN in both style places makes ICU use the pattern; -1 says that a string ends at its
  // zero.
  UDateFormat* format = udat_open(UDAT_PATTERN, UDAT_PATTERN, "de", u"Europe/Berlin", -1,
                                  kPattern, -1, &status);
  CheckIcu(status, "udat_open");
  UChar buffer[128];
  for (auto _ : aState) {
    size_t total = 0;
    for (int i = 0; i < kCount; ++i) {
      // The return value is the full length, even when the text does not fit; more than 128 units
      // set an error status, which the check below turns into an abort.
      total += size_t(udat_format(format, 1.6e12 + double(i) * 86400000.0 / 7, buffer, 128,
                                  nullptr, &status));
      CheckIcu(status, "udat_format");
    }
    benchmark::DoNotOptimize(total);
  }
  udat_close(format);
}

std::vector<std::pair<std::string, std::string>> SamplePairs() {
  const char* words[] = {"R\xC3\xA9sum\xC3\xA9", "resume", "Bookmarks", "bookmark",
                         "\xC3\x84pfel",          "Apfel",  "Chapter 10", "chapter 9",
                         "Zebra",                 "zebra"};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < kCount; ++i) {
    // 7 and 10 have no common factor, so the right side also goes through all ten words, and never
    // the same word as the left. Index 1 pairs "resume 1" with "Résumé 1", which differ only in
    // accents and case.
    pairs.emplace_back(std::string(words[i % 10]) + " " + std::to_string(i % 97),
                       std::string(words[(i * 7 + 3) % 10]) + " " + std::to_string(i % 89));
  }
  return pairs;
}

void BM_CollationOurs(benchmark::State& aState) {
  bqCString locale("de");
  app_collator_init(&locale);
  sqlite3* db = nullptr;
  Check(sqlite3_open(":memory:", &db) == SQLITE_OK, "sqlite3_open");
  Check(RegisterLocaleCollations(db) == SQLITE_OK, "RegisterLocaleCollations");
  // The "locale" collation's comparison, called as SQLite calls it.
  sqlite3_stmt* stmt = nullptr;
  // The result is 1 or 0; COLLATE after the right operand sets the collation for the whole
  // comparison.
  Check(sqlite3_prepare_v2(db, "SELECT ?1 < ?2 COLLATE locale", -1, &stmt, nullptr) == SQLITE_OK,
        "sqlite3_prepare_v2");
  std::vector<std::pair<std::string, std::string>> pairs = SamplePairs();
  for (auto _ : aState) {
    int less = 0;
    for (const auto& [a, b] : pairs) {
      // SQLITE_STATIC means SQLite keeps the pointer without copying, so pairs must stay unchanged
      // until the statement is finalized or bound again.
      sqlite3_bind_text(stmt, 1, a.data(), int(a.size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, b.data(), int(b.size()), SQLITE_STATIC);
      Check(sqlite3_step(stmt) == SQLITE_ROW, "sqlite3_step");
      less += sqlite3_column_int(stmt, 0);
      // Needed before the next bind: SQLite refuses to bind to a statement that has been stepped
      // and not reset.
      sqlite3_reset(stmt);
    }
    benchmark::DoNotOptimize(less);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

void BM_CollationIcu(benchmark::State& aState) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open("de", &status);
  CheckIcu(status, "ucol_open");
  // At primary strength accents and case do not count: "resume 1" and "Résumé 1" are equal and "<"
  // yields 0.
  ucol_setStrength(collator, UCOL_PRIMARY);
  sqlite3* db = nullptr;
  Check(sqlite3_open(":memory:", &db) == SQLITE_OK, "sqlite3_open");
  // The collator goes in as the context pointer, and the null destructor leaves its ownership
  // here.
  Check(sqlite3_create_collation_v2(
            db, "icu", SQLITE_UTF8, collator,
            [](void* c, int la, const void* a, int lb, const void* b) {
              UErrorCode s = U_ZERO_ERROR;
              // ICU's less, equal and greater are -1, 0 and 1, the signs SQLite expects. The
              // lengths are passed on because the text need not end in a zero.
              return int(ucol_strcollUTF8(static_cast<UCollator*>(c), static_cast<const char*>(a),
                                          la, static_cast<const char*>(b), lb, &s));
            },
            nullptr) == SQLITE_OK,
        "sqlite3_create_collation_v2");
  sqlite3_stmt* stmt = nullptr;
  Check(sqlite3_prepare_v2(db, "SELECT ?1 < ?2 COLLATE icu", -1, &stmt, nullptr) == SQLITE_OK,
        "sqlite3_prepare_v2");
  std::vector<std::pair<std::string, std::string>> pairs = SamplePairs();
  for (auto _ : aState) {
    int less = 0;
    for (const auto& [a, b] : pairs) {
      sqlite3_bind_text(stmt, 1, a.data(), int(a.size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, b.data(), int(b.size()), SQLITE_STATIC);
      Check(sqlite3_step(stmt) == SQLITE_ROW, "sqlite3_step");
      less += sqlite3_column_int(stmt, 0);
      sqlite3_reset(stmt);
    }
    benchmark::DoNotOptimize(less);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // Comes after sqlite3_close, because the registered collation holds this pointer.
  ucol_close(collator);
}

}  // namespace

BENCHMARK(BM_NumbersOurs);
BENCHMARK(BM_NumbersIcu);
BENCHMARK(BM_DatesOurs);
BENCHMARK(BM_DatesIcu);
BENCHMARK(BM_CollationOurs);
BENCHMARK(BM_CollationIcu);
BENCHMARK_MAIN();
