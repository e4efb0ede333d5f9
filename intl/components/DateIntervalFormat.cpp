/*
 * Formats a pair of times as one date range through ICU's C interface and splits the text into
 * typed parts. Create opens the interval format and two calendars; FormatRange moves those
 * calendars to the two times and writes into a FormattedDateInterval supplied by the caller.
 * RangeToParts and RangeText then read that same holder, so FormatRange must have succeeded on it
 * first. FormatRange is const but changes the shared calendars, so calls on one format must not
 * overlap.
 */
#include "intl/components/DateIntervalFormat.h"

#include <unicode/uformattedvalue.h>
#include <unicode/uloc.h>

#include "intl/components/CalendarBridge.h"

namespace halvane::intl {

FormattedDateInterval::FormattedDateInterval() : mResult(udtitvfmt_openResult(&mStatus)) {}

// mResult is null when opening the result failed in the constructor.
FormattedDateInterval::~FormattedDateInterval() {
  if (mResult) udtitvfmt_closeResult(mResult);
}

IntlDateIntervalFormat::~IntlDateIntervalFormat() {
  if (mFormat) udtitvfmt_close(mFormat);
}

std::unique_ptr<IntlDateIntervalFormat> IntlDateIntervalFormat::Create(
    std::string_view aLocale, std::u16string_view aSkeleton, std::u16string_view aTimeZone,
    ICUError* aError) {
  std::u16string_view zone = ReplaceLegacyTimeZone(aTimeZone);
  // The copy supplies the terminating null that uloc_forLanguageTag needs and a string_view does
  // not promise. "und" becomes an empty tag, which skips the conversion.
  std::string tag(aLocale == "und" ? std::string_view() : aLocale);
  char id[ULOC_FULLNAME_CAPACITY] = "";
  UErrorCode status = U_ZERO_ERROR;
  if (!tag.empty()) uloc_forLanguageTag(tag.c_str(), id, sizeof id, nullptr, &status);
  if (U_FAILURE(status)) {
    *aError = ToICUError(status);
    return nullptr;
  }
  // Owned from here on, so each early return below also closes whatever has been opened.
  std::unique_ptr<IntlDateIntervalFormat> format(new IntlDateIntervalFormat());
  format->mFormat = udtitvfmt_open(id, reinterpret_cast<const UChar*>(aSkeleton.data()),
                                   int32_t(aSkeleton.size()),
                                   reinterpret_cast<const UChar*>(zone.data()), int32_t(zone.size()),
                                   &status);
  if (U_FAILURE(status)) {
    *aError = ToICUError(status);
    return nullptr;
  }
  // The two ends are formatted from calendars of our own, made proleptic, instead of the
  // calendar inside ICU's interval format.
  std::u16string zoneText(zone);
  format->mStart = IntlCalendar::Create(id, zoneText, aError);
  // The end calendar is attempted only after the start succeeded, so aError keeps the first
  // failure and the single null check below covers both.
  format->mEnd = format->mStart ? IntlCalendar::Create(id, zoneText, aError) : nullptr;
  if (!format->mEnd) return nullptr;
  // Both calendars get the same rule; otherwise the two ends of one range could be dated by
  // different calendar rules.
  for (IntlCalendar* calendar : {format->mStart.get(), format->mEnd.get()}) {
    ICUResult replaced = calendar->ApplyReplacementRule();
    if (replaced.isErr()) {
      *aError = replaced.unwrapErr();
      return nullptr;
    }
  }
  return format;
}

ICUResult IntlDateIntervalFormat::FormatRange(double aStart, double aEnd,
                                              FormattedDateInterval& aResult,
                                              bool* aPracticallyEqual) const {
  ICUResult held = aResult.Status();
  if (held.isErr()) return held;
  UErrorCode status = U_ZERO_ERROR;
  // ICU calls do nothing when the status already holds a failure, so one check after both is
  // enough.
  ucal_setMillis(mStart->Raw(), aStart, &status);
  ucal_setMillis(mEnd->Raw(), aEnd, &status);
  if (U_FAILURE(status)) return ToICUError(status);
  udtitvfmt_formatCalendarToResult(mFormat, mStart->Raw(), mEnd->Raw(), aResult.Raw(), &status);
  if (U_FAILURE(status)) return ToICUError(status);
  for (const IntlCalendar* end : {mStart.get(), mEnd.get()}) {
    // A bridge calendar's hooks can fail while ICU still reports success. Without this check, text
    // built from their placeholder zeros would be returned as a good result.
    UErrorCode kept = calendar::TakeBridgeError(end->Raw());
    if (U_FAILURE(kept)) return ToICUError(kept);
  }
  const UFormattedValue* value = udtitvfmt_resultAsValue(aResult.Raw(), &status);
  int32_t length = 0;
  const UChar* text = U_SUCCESS(status) ? ufmtval_getString(value, &length, &status) : nullptr;
  if (U_SUCCESS(status) && text) {
    // The text lives in the result, which this holder owns.
    UChar* writable = const_cast<UChar*>(text);
    for (int32_t i = 0; i < length; ++i) {
      // Narrow no-break and thin spaces become plain spaces. Each is one UTF-16 unit replaced by
      // one unit, so the length and the field positions ICU recorded stay valid for RangeToParts.
      if (writable[i] == u'\u202F' || writable[i] == u'\u2009') writable[i] = u' ';
    }
  }
  status = U_ZERO_ERROR;
  value = udtitvfmt_resultAsValue(aResult.Raw(), &status);
  if (U_FAILURE(status) || !value) return ICUError::InternalError;
  UConstrainedFieldPosition* position = ucfpos_open(&status);
  if (U_FAILURE(status)) return ToICUError(status);
  // ICU marks the two ends with span fields only when it writes a real range. Two times on the
  // same day, formatted without a time of day, give a single date and no span, which is reported
  // as practically equal.
  ucfpos_constrainCategory(position, UFIELD_CATEGORY_DATE_INTERVAL_SPAN, &status);
  bool span = U_SUCCESS(status) && ufmtval_nextPosition(value, position, &status);
  // Closed before the status check, so that a failure does not leak the position.
  ucfpos_close(position);
  if (U_FAILURE(status)) return ToICUError(status);
  *aPracticallyEqual = !span;
  return ICUResult::Ok();
}

namespace {

DateTimePartType TypeOfDateField(int32_t aField) {
  // The table of the single-date formatter, through its parts conversion.
  switch (aField) {
    case UDAT_ERA_FIELD: return DateTimePartType::Era;
    case UDAT_YEAR_FIELD: case UDAT_YEAR_WOY_FIELD: case UDAT_EXTENDED_YEAR_FIELD:
      return DateTimePartType::Year;
    case UDAT_MONTH_FIELD: case UDAT_STANDALONE_MONTH_FIELD: return DateTimePartType::Month;
    case UDAT_DATE_FIELD: case UDAT_JULIAN_DAY_FIELD: return DateTimePartType::Day;
    case UDAT_HOUR_OF_DAY1_FIELD: case UDAT_HOUR_OF_DAY0_FIELD: case UDAT_HOUR1_FIELD:
    case UDAT_HOUR0_FIELD:
      return DateTimePartType::Hour;
    case UDAT_MINUTE_FIELD: return DateTimePartType::Minute;
    case UDAT_SECOND_FIELD: return DateTimePartType::Second;
    case UDAT_FRACTIONAL_SECOND_FIELD: return DateTimePartType::FractionalSecond;
    case UDAT_DAY_OF_WEEK_FIELD: case UDAT_DAY_OF_WEEK_IN_MONTH_FIELD: case UDAT_DOW_LOCAL_FIELD:
    case UDAT_STANDALONE_DAY_FIELD:
      return DateTimePartType::Weekday;
    case UDAT_AM_PM_FIELD: case UDAT_FLEXIBLE_DAY_PERIOD_FIELD: return DateTimePartType::DayPeriod;
    case UDAT_TIMEZONE_FIELD: case UDAT_TIMEZONE_GENERIC_FIELD:
    case UDAT_TIMEZONE_LOCALIZED_GMT_OFFSET_FIELD:
      return DateTimePartType::TimeZoneName;
    case UDAT_YEAR_NAME_FIELD: return DateTimePartType::YearName;
    case UDAT_RELATED_YEAR_FIELD: return DateTimePartType::RelatedYear;
  }
  // Fields without a case above, such as the quarter, end up here.
  return DateTimePartType::Unknown;
}

}  // namespace

// Each part stores only its end; it begins where the one before ended. For "10 – 12" with spans 0
// to 2 and 5 to 7, the parts are Day ending at 2 from the start, a shared Literal ending at 5, and
// Day ending at 7 from the end. Parts are appended, and some may already be there when an error is
// returned.
ICUResult IntlDateIntervalFormat::RangeToParts(const FormattedDateInterval& aResult,
                                               DateTimePartVector& aParts) const {
  ICUResult held = aResult.Status();
  if (held.isErr()) return held;
  UErrorCode status = U_ZERO_ERROR;
  const UFormattedValue* value = udtitvfmt_resultAsValue(aResult.Raw(), &status);
  if (U_FAILURE(status) || !value) return ICUError::InternalError;
  UConstrainedFieldPosition* position = ucfpos_open(&status);
  if (U_FAILURE(status)) return ToICUError(status);
  size_t lastEnd = 0;
  DateTimePartSource source = DateTimePartSource::Shared;
  size_t spanEnd = 0;
  while (ufmtval_nextPosition(value, position, &status) && U_SUCCESS(status)) {
    int32_t category = ucfpos_getCategory(position, &status);
    int32_t field = ucfpos_getField(position, &status);
    int32_t begin = 0, limit = 0;
    ucfpos_getIndexes(position, &begin, &limit, &status);
    if (category == UFIELD_CATEGORY_DATE) {
      // ICU reports only fields, so a gap before one is literal text and gets a part of its own.
      if (lastEnd < size_t(begin)) {
        aParts.AppendElement(DateTimePart{size_t(begin), DateTimePartType::Literal, source});
      }
      aParts.AppendElement(DateTimePart{size_t(limit), TypeOfDateField(field), source});
      lastEnd = size_t(limit);
      // The field that closes a span also ends its source: the separator after it belongs to both
      // dates.
      if (size_t(limit) == spanEnd) source = DateTimePartSource::Shared;
    } else if (category == UFIELD_CATEGORY_DATE_INTERVAL_SPAN) {
      // A span is visited before the fields inside it, so the text leading up to it must be
      // emitted while source still has its old value.
      if (lastEnd < size_t(begin)) {
        aParts.AppendElement(DateTimePart{size_t(begin), DateTimePartType::Literal, source});
        lastEnd = size_t(begin);
      }
      source = field == 0 ? DateTimePartSource::StartRange : DateTimePartSource::EndRange;
      spanEnd = size_t(limit);
    }
  }
  ucfpos_close(position);
  if (U_FAILURE(status)) return ToICUError(status);
  std::u16string_view text = RangeText(aResult);
  // Text after the last field has no position to trigger it, so it is added here.
  if (lastEnd < text.size()) {
    aParts.AppendElement(DateTimePart{text.size(), DateTimePartType::Literal, source});
  }
  return ICUResult::Ok();
}

// The view points into aResult and must not outlive it or a later format into it. A failure gives
// an empty view.
std::u16string_view IntlDateIntervalFormat::RangeText(const FormattedDateInterval& aResult) const {
  UErrorCode status = U_ZERO_ERROR;
  const UFormattedValue* value = udtitvfmt_resultAsValue(aResult.Raw(), &status);
  int32_t length = 0;
  const UChar* text = U_SUCCESS(status) ? ufmtval_getString(value, &length, &status) : nullptr;
  if (!text || U_FAILURE(status)) return {};
  return {reinterpret_cast<const char16_t*>(text), size_t(length)};
}

}  // namespace halvane::intl
