// The per-language caches of form-control number formatters and parsers.
#include "intl/locale/LocalizedNumbers.h"

#include <math.h>

#include <memory>

#include "intl/components/NumberFormat.h"
#include "intl/locale/LocaleService.h"
#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "modules/libpref/store/StaticPrefList.h"

namespace halvane::intl {

namespace {

// Formats numbers for form controls and parses them back, trying languages in the order
// LanguageTagIterator gives them until one works. Both directions keep one ICU object per language
// in a cache keyed by the atom's address, made on first use and freed at the final shutdown phase.
// The caches are globals without locks, so calls need to stay on one thread.
template <class T>
struct CacheEntry {
  RefPtr<InternedAtom> mLanguage;  // keeps the key alive
  std::unique_ptr<T> mObject;      // null: this language failed once and is not tried again
  // Tells a fresh entry from one whose creation failed, as mObject is null in both.
  bool mMade = false;
};

template <class T>
using Cache = bqBaseHashtable<bqPtrHashKey<InternedAtom>, CacheEntry<T>>;

std::unique_ptr<Cache<NumberFormat>> sFormatters;
std::unique_ptr<Cache<NumberParser>> sParsers;

// Points at the owning global, not at the cache, so after the reset the global is null. Running it
// again, or after a test reset, does no harm.
template <class T>
class CacheClearer final : public ShutdownListEntry {
 public:
  explicit CacheClearer(std::unique_ptr<Cache<T>>* aCache) : mCache(aCache) {}
  void Shutdown() override { mCache->reset(); }

 private:
  std::unique_ptr<Cache<T>>* mCache;
};

template <class T>
Cache<T>& EnsureCache(std::unique_ptr<Cache<T>>& aCache) {
  if (!aCache) {
    // Registered first: past the phase the clearer runs at once and must find nothing to free.
    AddToShutdownPhaseList(new CacheClearer<T>(&aCache), ShutdownPhase::KelcomShutdownFinal);
    aCache = std::make_unique<Cache<T>>(8);
  }
  return *aCache;
}

// The atom's name for ICU; false when it holds a NUL.
bool LanguageName(InternedAtom* aLanguage, bqCString& aName) {
  aLanguage->ToUTF8String(aName);
  // The name is passed on as a C string, which would end at the NUL and select the wrong language.
  return aName.IndexOfChar('\0') == bqACString::kNotFound;
}

NumberFormatOptions FormOptions() {
  NumberFormatOptions options;
  // No padding and at most 16 decimals: 1.5 stays as it is, and 0.30000000000000004 comes out as
  // 0.3.
  options.mFractionDigits = NumberFormatOptions::DigitRange{0, 16};
  options.mGrouping = StaticPrefMirrors::dom_forms_number_grouping()
                          ? NumberFormatOptions::Grouping::Always
                          : NumberFormatOptions::Grouping::Never;
  return options;
}

}  // namespace

// Each state is left before its source is asked, so no source is asked twice. A source without a
// language falls through to the next within the same call, and after the app locale comes null.
RefPtr<InternedAtom> LanguageTagIterator::Next() {
  if (mState == 0x80) {
    mState = 0;
    if (RefPtr<InternedAtom> language = mSource.ElementLanguage()) return language;
  }
  if (mState == 0) {
    mState = 1;
    if (RefPtr<InternedAtom> language = mSource.DocumentContentLanguage()) return language;
  }
  if (mState == 1) {
    mState = 2;
    bqCString locale("en-US");
    // Under resistance "en-US" stays, so the real app locale does not show in the output.
    if (!mSource.ShouldResistFingerprinting()) {
      (void)LocaleService::GetInstance()->GetAppLocaleAsBCP47(locale);  // always succeeds
    }
    return AtomizeCString(locale);
  }
  return nullptr;
}

bool LocalizeNumber(double aValue, LanguageTagIterator& aLanguages, bqAString& aResult) {
  Cache<NumberFormat>& cache = EnsureCache(sFormatters);
  while (RefPtr<InternedAtom> language = aLanguages.Next()) {
    CacheEntry<NumberFormat>& entry = cache.LookupOrInsert(language.get());
    if (!entry.mMade) {
      // Set before the attempt, so a failure is remembered as well.
      entry.mMade = true;
      entry.mLanguage = language;
      bqCString name;
      if (LanguageName(language, name)) {
        ICUError error;
        entry.mObject = NumberFormat::TryCreate(name.get(), FormOptions(), &error);
      }
    }
    if (!entry.mObject) continue;
    std::u16string_view text;
    if (entry.mObject->Format(aValue, &text).isOk()) {
      aResult.AssignChars(text.data(), text.size());
      return true;
    }
    aResult.Truncate();
  }
  return false;
}

double ParseLocalizedNumber(const bqAString& aText, LanguageTagIterator& aLanguages) {
  if (aText.IsEmpty()) return NAN;
  Cache<NumberParser>& cache = EnsureCache(sParsers);
  while (RefPtr<InternedAtom> language = aLanguages.Next()) {
    CacheEntry<NumberParser>& entry = cache.LookupOrInsert(language.get());
    if (!entry.mMade) {
      entry.mMade = true;
      entry.mLanguage = language;
      bqCString name;
      if (LanguageName(language, name)) {
        ICUError error;
        entry.mObject =
            NumberParser::TryCreate(name.get(), StaticPrefMirrors::dom_forms_number_grouping(),
                                    &error);
      }
    }
    if (!entry.mObject) continue;
    double value = 0;
    int32_t parsed = 0;
    // The whole text must be used up. If a parser stops at the comma of "1,5", it has read 1 of 3
    // characters, and the next language gets its turn.
    if (entry.mObject->ParseDouble({aText.BeginReading(), aText.Length()}, &value, &parsed).isOk() &&
        uint32_t(parsed) == aText.Length()) {
      return value;
    }
  }
  // NaN equals nothing, itself included, so callers have to test for it with isnan.
  return NAN;
}

// Languages that failed count too, since their entries stay in the cache.
uint32_t LocalizedNumberFormatterCountForTesting() { return sFormatters ? sFormatters->Count() : 0; }
uint32_t LocalizedNumberParserCountForTesting() { return sParsers ? sParsers->Count() : 0; }

void ResetLocalizedNumbersForTesting() {
  sFormatters.reset();
  sParsers.reset();
}

}  // namespace halvane::intl
