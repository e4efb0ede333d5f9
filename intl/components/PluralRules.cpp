/*
 * Picks the plural category of a number or a range from its formatted form rather than its bare
 * value, since visible digits matter: English has "1 day" but "1.0 days". TryCreate builds a
 * number formatter and a range formatter with the same digit options, plus ICU's rules for the
 * locale. Each selection first formats, which fills the formatter's result, then passes that
 * result to ICU and turns the returned keyword into a category. The formatters' results are
 * overwritten by each call, so one object must not select on two threads at once.
 */
#include "intl/components/PluralRules.h"

#include <unicode/uenum.h>

namespace halvane::intl {

namespace {

// Copies just the options that can change the digits a rule sees. Style, sign and grouping keep
// their defaults. It also takes a range record, through its base type.
void CopyDigitOptions(const PluralRulesOptions& aFrom, NumberFormatOptions& aTo) {
  aTo.mFractionDigits = aFrom.mFractionDigits;
  aTo.mMinIntegerDigits = aFrom.mMinIntegerDigits;
  aTo.mSignificantDigits = aFrom.mSignificantDigits;
  aTo.mStripTrailingZero = aFrom.mStripTrailingZero;
  aTo.mNotation = aFrom.mNotation;
  aTo.mRoundingIncrement = aFrom.mRoundingIncrement;
  aTo.mRoundingMode = aFrom.mRoundingMode;
  aTo.mRoundingPriority = aFrom.mRoundingPriority;
}

// Exactly the length of "other", the longest keyword. No room is left for a terminator, which ICU
// reports as a warning and not a failure, so callers build their views from the returned length.
constexpr int32_t kKeywordCapacity = 5;

}  // namespace

// Any unknown keyword counts as Other, the category that every language has.
PluralCategory PluralCategoryForKeyword(std::u16string_view aKeyword) {
  if (aKeyword == u"few") return PluralCategory::Few;
  if (aKeyword == u"many") return PluralCategory::Many;
  if (aKeyword == u"one") return PluralCategory::One;
  if (aKeyword == u"two") return PluralCategory::Two;
  if (aKeyword == u"zero") return PluralCategory::Zero;
  return PluralCategory::Other;
}

PluralRules::~PluralRules() {
  if (mRules) uplrules_close(mRules);
  mRangeFormat.reset();
  mNumberFormat.reset();
}

std::unique_ptr<PluralRules> PluralRules::TryCreate(const char* aLocale,
                                                    const PluralRulesOptions& aOptions,
                                                    ICUError* aError) {
  std::unique_ptr<PluralRules> rules(new PluralRules());
  NumberFormatOptions numberOptions;
  CopyDigitOptions(aOptions, numberOptions);
  rules->mNumberFormat = NumberFormat::TryCreate(aLocale, numberOptions, aError);
  if (!rules->mNumberFormat) return nullptr;
  NumberRangeFormatOptions rangeOptions;
  CopyDigitOptions(aOptions, rangeOptions);
  // Without collapsing, and with equal ends still printed as a range, the result holds both
  // numbers in full, even for 1 to 1.
  rangeOptions.mRangeCollapse = NumberRangeFormatOptions::RangeCollapse::None;
  rangeOptions.mRangeIdentityFallback = NumberRangeFormatOptions::RangeIdentityFallback::Range;
  rules->mRangeFormat = NumberRangeFormat::TryCreate(aLocale, rangeOptions, aError);
  if (!rules->mRangeFormat) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  rules->mRules = uplrules_openForType(
      aLocale, aOptions.mType == PluralRulesOptions::Type::Ordinal ? UPLURAL_TYPE_ORDINAL
                                                                   : UPLURAL_TYPE_CARDINAL,
      &status);
  if (U_FAILURE(status)) {
    *aError = ToICUError(status);
    return nullptr;
  }
  return rules;
}

// Reads the result of the last Format call, so a Select must have formatted successfully just
// before.
ICUResult PluralRules::SelectFormatted(PluralCategory* aCategory) {
  char16_t keyword[kKeywordCapacity];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = uplrules_selectFormatted(mRules, mNumberFormat->Result(),
                                            reinterpret_cast<UChar*>(keyword), kKeywordCapacity,
                                            &status);
  if (U_FAILURE(status)) return ToICUError(status);
  *aCategory = PluralCategoryForKeyword({keyword, size_t(length)});
  return ICUResult::Ok();
}

ICUResult PluralRules::Select(double aNumber, PluralCategory* aCategory) {
  std::u16string_view text;
  // The text itself isn't used; the call is made to fill the formatter's result.
  ICUResult formatted = mNumberFormat->Format(aNumber, &text);
  if (formatted.isErr()) return formatted;
  return SelectFormatted(aCategory);
}

// For numbers given as decimal text, whose digits a double might not hold.
ICUResult PluralRules::Select(std::string_view aDecimal, PluralCategory* aCategory) {
  std::u16string_view text;
  ICUResult formatted = mNumberFormat->Format(aDecimal, &text);
  if (formatted.isErr()) return formatted;
  return SelectFormatted(aCategory);
}

// Lets ICU combine the categories of both ends by the locale's rules for ranges.
ICUResult PluralRules::SelectRange(double aStart, double aEnd, PluralCategory* aCategory) {
  std::u16string_view text;
  ICUResult formatted = mRangeFormat->Format(aStart, aEnd, &text);
  if (formatted.isErr()) return formatted;
  char16_t keyword[kKeywordCapacity];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = uplrules_selectForRange(mRules, mRangeFormat->Result(),
                                           reinterpret_cast<UChar*>(keyword), kKeywordCapacity,
                                           &status);
  if (U_FAILURE(status)) return ToICUError(status);
  *aCategory = PluralCategoryForKeyword({keyword, size_t(length)});
  return ICUResult::Ok();
}

// Gathers the locale's keywords into a bit set and writes it only on success, so a failed call
// leaves the caller's set alone.
ICUResult PluralRules::Categories(PluralCategorySet* aCategories) const {
  UErrorCode status = U_ZERO_ERROR;
  UEnumeration* keywords = uplrules_getKeywords(mRules, &status);
  if (U_FAILURE(status)) return ToICUError(status);
  PluralCategorySet set = 0;
  for (;;) {
    int32_t length = 0;
    const char* keyword = uenum_next(keywords, &length, &status);
    // Leaves the loop instead of returning, so that the enumeration is closed; the status is
    // checked again afterwards.
    if (U_FAILURE(status)) break;
    if (!keyword) break;
    // Keywords are plain ASCII, so widening each char gives correct UTF-16.
    std::u16string wide(keyword, keyword + length);
    // One bit for each category, at the position of its enumerator value; a repeated category
    // changes nothing.
    set |= PluralCategorySet(1u << uint8_t(PluralCategoryForKeyword(wide)));
  }
  uenum_close(keywords);
  if (U_FAILURE(status)) return ToICUError(status);
  *aCategories = set;
  return ICUResult::Ok();
}

}  // namespace halvane::intl
