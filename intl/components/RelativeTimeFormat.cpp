/*
 * Turns a signed amount and a unit into localized text through ICU's relative date-time formatter.
 * TryCreate builds the two ICU objects an instance owns, a formatter and a result, and returns the
 * instance only when both exist. FormatToParts writes into that one result on each call and passes
 * it on with the caller's parts and text, so two calls on one instance must not overlap.
 */
#include "intl/components/RelativeTimeFormat.h"

#include <math.h>
#include <string.h>

namespace halvane::intl {

RelativeTimeFormat::~RelativeTimeFormat() {
  // Either handle is null when TryCreate gave up part way, so each is checked before it is closed.
  if (mResult) ureldatefmt_closeResult(mResult);
  if (mFormatter) ureldatefmt_close(mFormatter);
}

std::unique_ptr<RelativeTimeFormat> RelativeTimeFormat::TryCreate(
    const char* aLocale, const RelativeTimeFormatOptions& aOptions, ICUError* aError) {
  std::unique_ptr<RelativeTimeFormat> format(new RelativeTimeFormat());
  format->mNumeric = aOptions.mNumeric;
  UErrorCode status = U_ZERO_ERROR;
  format->mResult = ureldatefmt_openResult(&status);
  if (U_FAILURE(status)) {
    *aError = ToICUError(status);
    return nullptr;
  }
  const char* locale = strcmp(aLocale, "und") == 0 ? "" : aLocale;
  UNumberFormat* number = unum_open(UNUM_DECIMAL, nullptr, 0, locale, nullptr, &status);
  if (U_FAILURE(status)) {
    *aError = ToICUError(status);
    return nullptr;
  }
  // At least one integer digit and at most three fraction digits: 0.5 keeps its zero, 2 gets no
  // decimals, and 1.23456 is written as 1.235.
  unum_setAttribute(number, UNUM_MIN_INTEGER_DIGITS, 1);
  unum_setAttribute(number, UNUM_MIN_FRACTION_DIGITS, 0);
  unum_setAttribute(number, UNUM_MAX_FRACTION_DIGITS, 3);
  unum_setAttribute(number, UNUM_GROUPING_USED, 1);
  unum_setAttribute(number, UNUM_MINIMUM_GROUPING_DIGITS, -2);
  UDateRelativeDateTimeFormatterStyle width =
      aOptions.mStyle == RelativeTimeFormatOptions::Style::Short    ? UDAT_STYLE_SHORT
      : aOptions.mStyle == RelativeTimeFormatOptions::Style::Narrow ? UDAT_STYLE_NARROW
                                                                    : UDAT_STYLE_LONG;
  // The formatter takes the number format over, also when it fails.
  format->mFormatter = ureldatefmt_open(locale, number, width,
                                        UDISPCTX_CAPITALIZATION_FOR_STANDALONE, &status);
  // The number format is not closed here because the open call already took it. Dropping the
  // unique_ptr closes the result.
  if (U_FAILURE(status)) {
    *aError = ToICUError(status);
    return nullptr;
  }
  return format;
}

ICUResult RelativeTimeFormat::FormatToParts(double aAmount, RelativeTimeFormatUnit aUnit,
                                            NumberPartVector& aParts,
                                            std::u16string_view* aText) {
  URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
  switch (aUnit) {
    case RelativeTimeFormatUnit::Second: unit = UDAT_REL_UNIT_SECOND; break;
    case RelativeTimeFormatUnit::Minute: unit = UDAT_REL_UNIT_MINUTE; break;
    case RelativeTimeFormatUnit::Hour: unit = UDAT_REL_UNIT_HOUR; break;
    case RelativeTimeFormatUnit::Day: unit = UDAT_REL_UNIT_DAY; break;
    case RelativeTimeFormatUnit::Week: unit = UDAT_REL_UNIT_WEEK; break;
    case RelativeTimeFormatUnit::Month: unit = UDAT_REL_UNIT_MONTH; break;
    case RelativeTimeFormatUnit::Quarter: unit = UDAT_REL_UNIT_QUARTER; break;
    case RelativeTimeFormatUnit::Year: unit = UDAT_REL_UNIT_YEAR; break;
  }
  UErrorCode status = U_ZERO_ERROR;
  // Auto lets ICU use a word where the locale has one, so -1 day can give "yesterday"; the numeric
  // call keeps the number, as in "1 day ago".
  if (mNumeric == RelativeTimeFormatOptions::Numeric::Auto) {
    ureldatefmt_formatToResult(mFormatter, aAmount, unit, mResult, &status);
  } else {
    ureldatefmt_formatNumericToResult(mFormatter, aAmount, unit, mResult, &status);
  }
  if (U_FAILURE(status)) return ToICUError(status);
  const UFormattedValue* value = ureldatefmt_resultAsValue(mResult, &status);
  if (U_FAILURE(status)) return ToICUError(status);
  // signbit also catches -0.0, which a comparison with zero would miss. NaN is excluded because
  // its sign bit carries no meaning.
  bool negative = !isnan(aAmount) && std::signbit(aAmount);
  return FormatResultToParts(value, std::nullopt, negative, false, aParts, aText);
}

}  // namespace halvane::intl
